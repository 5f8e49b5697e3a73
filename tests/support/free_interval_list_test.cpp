/*
 * Checks the list of free index intervals and the epoch counter, both of which reserve 0. A pop
 * returns the first index of the run it hands out, or 0 when no interval is long enough, so 0
 * cannot itself be a free index.
 */
#include "support/zvks_free_interval_list.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/zvks_epoch.h"

namespace ZVK {
namespace {

TEST(FreeIntervalList, TakesFromTheSmallestIntervalThatFits) {
    FreeIntervalList list;
    list.push(20, 21);
    list.push(7, 9);
    list.push(12, 13);
    list.push(30, 30);
    EXPECT_EQ(list.pop(4), 0u);
    EXPECT_EQ(list.pop(1), 30u);
    EXPECT_EQ(list.pop(2), 12u);
    // What is left is 20-21 and 7-9. Single pops use up the shorter interval first, although its
    // indices are higher, and then return 0.
    for (const uint32_t index : {20, 21, 7, 8, 9, 0}) EXPECT_EQ(list.pop(1), index);
}

TEST(FreeIntervalList, JoinsNeighboursOnEitherSide) {
    FreeIntervalList list;
    // Pushing 5 closes the gap between 4 and 6, and then 3 and 7 extend the interval at its ends.
    // The result is 3-7, with 9 left apart because 8 is missing.
    for (const uint32_t index : {4, 6, 5, 3, 7, 9}) list.push(index, index);
    EXPECT_EQ(list.pop(6), 0u);
    EXPECT_EQ(list.pop(5), 3u);
    EXPECT_EQ(list.pop(1), 9u);
    EXPECT_EQ(list.pop(1), 0u);
}

TEST(FreeIntervalList, TakingIndicesSplitsTheIntervalsThatHoldThem) {
    const struct {
        uint32_t first, last;
        std::vector<uint32_t> left;  // what single pops hand out afterwards
    } cases[] = {
        {5, 5, {3, 4, 6, 7, 10, 11}},     // inside an interval
        {3, 3, {4, 5, 6, 7, 10, 11}},     // at its start
        {7, 7, {3, 4, 5, 6, 10, 11}},     // at its end
        {6, 10, {3, 4, 5, 11}},           // across a gap
        {1, 20, {}},                      // everything
        {8, 9, {3, 4, 5, 6, 7, 10, 11}},  // nothing free
    };
    for (const auto& c : cases) {
        FreeIntervalList list;
        list.push(3, 7);
        list.push(10, 11);
        list.take(c.first, c.last);
        std::vector<uint32_t> popped;
        while (const uint32_t index = list.pop(1)) popped.push_back(index);
        // Pops come in order of interval length, not of index, so they are sorted before the
        // comparison.
        std::ranges::sort(popped);
        EXPECT_EQ(popped, c.left) << c.first << " to " << c.last;
    }
}

TEST(Epoch, SkipsZeroWhenItWraps) {
    Epoch epoch(UINT32_MAX);
    epoch.advance();
    EXPECT_EQ(epoch.value(), 1u);
}

}  // namespace
}  // namespace ZVK
