#include <gmock/gmock.h>

#include "encoders/compute/zvka_threadgroup_shape.h"

namespace ZVK {
namespace {

struct ShapeCase {
    Extent threadgroup, grid;
    uint32_t capacity, largest;
    Extent expected;
};

TEST(ThreadgroupShape, GrowsUntilTheCoresAreFilledWithWholeSIMDGroups) {
    const ShapeCase cases[] = {
        {{64, 1, 1}, {4096, 1, 1}, 1024, 1024, {64, 1, 1}},   // already good
        {{3, 3, 1}, {4096, 4096, 1}, 1024, 1024, {8, 4, 1}},  // through (4, 3, 1) and (4, 4, 1)
        {{1, 1, 1}, {100000, 1, 1}, 1024, 1024, {32, 1, 1}},  // doubling along the grid
        {{1, 1, 1}, {100000, 1, 1}, 1024, 16, {16, 1, 1}},    // stops below the largest allowed
        {{1, 1, 1}, {1, 4096, 1}, 1024, 1024, {1, 32, 1}},    // an axis that the grid has no room on is left
        {{32, 1, 1}, {32, 4096, 1}, 8192, 1024, {32, 3, 1}},  // grows by 32 threads at a time
        {{1, 1, 1}, {65536, 1, 1}, 1024, 1024, {32, 1, 1}},   // the grid's extents are compared whole
        // Larger than the core holds, so growing never lowers the occupancy; with a limit that no marker total
        // exceeds, the shape stops at the grid's edge instead of growing past it for ever.
        {{400, 1, 1}, {400, 1, 1}, 384, 0xFFFF, {400, 1, 1}},
        {{400, 1, 1}, {400, 1, 1}, 384, 100000, {400, 1, 1}},
        {{400, 1, 1}, {4096, 1, 1}, 384, 100000, {416, 1, 1}},  // still grows while the grid has room
    };
    for (const ShapeCase& c : cases) {
        EXPECT_EQ(directTGSizeOptimization(c.threadgroup, c.grid, c.capacity, c.largest), c.expected)
            << c.threadgroup[0] << "x" << c.threadgroup[1] << "x" << c.threadgroup[2];
    }
}

TEST(ThreadgroupShape, DivisionConstantsDivideExactly) {
    const auto pair = [](uint32_t d) {
        const DivisionConstants c = divisionConstants(d);
        return std::pair<int, int>{c.shift, c.multiplier};
    };
    EXPECT_EQ(pair(1), (std::pair{0, 0xFFFF}));
    EXPECT_EQ(pair(2), (std::pair{0, 32767}));
    EXPECT_EQ(pair(3), (std::pair{1, 43690}));
    EXPECT_EQ(pair(5), (std::pair{2, 52428}));
    EXPECT_EQ(pair(32), (std::pair{4, 32767}));
    for (uint32_t d = 1; d <= 1024; ++d) {
        const DivisionConstants c = divisionConstants(d);
        for (uint32_t n = 0; n <= 1024; ++n) {
            ASSERT_EQ((n * (c.multiplier + 1u)) >> (16 + c.shift), n / d) << n << " / " << d;
        }
    }
}

// Dispatches mostly repeat their threadgroup, and the constants of the last divisor are kept; any other divisor,
// the first one included, gets its own.
TEST(ThreadgroupShape, LastDivisionFollowsEachNewDivisor) {
    LastDivision last;
    for (uint32_t d : {1u, 3u, 3u, 2u, 1u, 3u, 0x10003u}) {
        const DivisionConstants kept = last(d), fresh = divisionConstants(d);
        EXPECT_EQ(std::pair(kept.shift, kept.multiplier), std::pair(fresh.shift, fresh.multiplier)) << d;
    }
}

}  // namespace
}  // namespace ZVK
