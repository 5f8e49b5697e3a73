/*
 * Tests conversion between 16-bit and 32-bit floats against values worked out independently in
 * double precision. Widening is tried on all 65536 bit patterns, and narrowing on the steps
 * between neighbouring finite halves.
 */
#include "support/zvks_half.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/half_values.h"

namespace {

using ZVK::floatFromHalf;
using ZVK::halfFromFloat;

// The value of a finite half, from its fields.
double valueOf(uint32_t bits) {
    const int exponent = bits >> 10 & 0x1F;
    const int mantissa = bits & 0x3FF;
    // Exponent 0 means zero or a subnormal, without the implied leading 1024. Otherwise 0x3C00,
    // with exponent 15 and mantissa 0, gives 1024 * 2^-10 = 1.
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return bits & 0x8000 ? -magnitude : magnitude;
}

TEST(Half, EveryHalfWidensExactly) {
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        const float widened = floatFromHalf(static_cast<uint16_t>(bits));
        EXPECT_EQ(std::signbit(widened), (bits & 0x8000) != 0) << bits;
        // Exponent 31 is infinity or NaN, which valueOf() does not cover.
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
    // Stops before 0x7BFF, the largest finite half, so that bits + 1 is still finite.
    for (uint32_t bits = 0; bits < 0x7BFF; ++bits) {
        const double low = valueOf(bits), high = valueOf(bits + 1);
        // The midpoint needs one bit more than a half has, so a float holds it exactly and the tie
        // is a real one.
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
    for (const auto& [value, half] : Testing::kHalfNarrowingEdges) EXPECT_EQ(halfFromFloat(value), half) << value;
}

}  // namespace
