#include "support/zvks_half.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ZVK::floatFromHalf;
using ZVK::halfFromFloat;

// The value of a finite half, from its fields.
double valueOf(uint32_t bits) {
    const int exponent = bits >> 10 & 0x1F;
    const int mantissa = bits & 0x3FF;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return bits & 0x8000 ? -magnitude : magnitude;
}

TEST(Half, EveryHalfWidensExactly) {
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        const float widened = floatFromHalf(static_cast<uint16_t>(bits));
        EXPECT_EQ(std::signbit(widened), (bits & 0x8000) != 0) << bits;
        if ((bits >> 10 & 0x1F) == 31) {
            EXPECT_EQ(std::isnan(widened), (bits & 0x3FF) != 0) << bits;
            continue;
        }
        EXPECT_EQ(static_cast<double>(widened), valueOf(bits)) << bits;
    }
    EXPECT_TRUE(std::isinf(floatFromHalf(0xFC00)));
    EXPECT_EQ(std::bit_cast<uint32_t>(floatFromHalf(0x7D01)), 0x7FE02000u);  // quiet, payload kept
}

// Between two neighbours the tie goes to the even one, and anything off the midpoint to the nearer.
TEST(Half, NarrowingRoundsToTheNearestAndTiesToEven) {
    for (uint32_t bits = 0; bits < 0x7BFF; ++bits) {
        const double low = valueOf(bits), high = valueOf(bits + 1);
        const auto midpoint = static_cast<float>((low + high) / 2);
        const uint16_t even = static_cast<uint16_t>(bits & 1 ? bits + 1 : bits);
        ASSERT_EQ(halfFromFloat(static_cast<float>(low)), bits);
        ASSERT_EQ(halfFromFloat(midpoint), even) << bits;
        ASSERT_EQ(halfFromFloat(std::nextafter(midpoint, INFINITY)), bits + 1) << bits;
        ASSERT_EQ(halfFromFloat(std::nextafter(midpoint, 0.0f)), bits) << bits;
        ASSERT_EQ(halfFromFloat(-midpoint), even | 0x8000) << bits;
    }
}

TEST(Half, NarrowingKeepsInfinityNaNAndTheEnds) {
    const struct {
        float value;
        uint16_t half;
    } rows[] = {
        {65504.0f, 0x7BFF},   {65519.99f, 0x7BFF},  {65520.0f, 0x7C00}, {1e30f, 0x7C00},   {-1e30f, 0xFC00},
        {INFINITY, 0x7C00},   {-INFINITY, 0xFC00},  {0.0f, 0x0000},     {-0.0f, 0x8000},   {0x1p-25f, 0x0000},
        {0x1.0p-24f, 0x0001}, {0x1.8p-25f, 0x0001}, {1e-30f, 0x0000},   {-1e-30f, 0x8000},
    };
    for (const auto& row : rows) EXPECT_EQ(halfFromFloat(row.value), row.half) << row.value;
    EXPECT_EQ(halfFromFloat(std::bit_cast<float>(0x7FE02000u)), 0x7F01);
    EXPECT_EQ(halfFromFloat(std::bit_cast<float>(0x7F800001u)) & 0x7E00, 0x7E00);  // a NaN that would lose its payload
}

}  // namespace
