/*
 * Checks narrowing from float to half for the finite halves, the midpoints between neighbours and
 * a table of edge values.
 */
#include "base/half.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/half_values.h"

namespace Platform {
namespace {

TEST(Half, NarrowingRoundsToTheNearestEven) {
    const auto valueOf = [](int half) {
        // Below 1024 halves are subnormal; 1024 itself gives 1024 * 2^-24 = 2^-14.
        return half < 1024 ? std::ldexp(float(half), -24) : std::ldexp(float(1024 + half % 1024), half / 1024 - 25);
    };
    // The last step, 0x7BFF, has its tie at 65520, which must become 0x7C00, infinity.
    for (int half = 0; half < 0x7C00; ++half) {
        const float tie = (valueOf(half) + valueOf(half + 1)) / 2;
        ASSERT_EQ(halfFromFloat(-valueOf(half)), half | 0x8000);
        ASSERT_EQ(halfFromFloat(std::nextafter(tie, 0.0f)), half);
        // Ties go to the even neighbour: 1 becomes 2, and 2 stays 2.
        ASSERT_EQ(halfFromFloat(tie), half + half % 2);
        ASSERT_EQ(halfFromFloat(std::nextafter(tie, INFINITY)), half + 1);
    }
    for (const auto& [value, half] : Testing::kHalfNarrowingEdges) EXPECT_EQ(halfFromFloat(value), half) << value;
}

}  // namespace
}  // namespace Platform
