#include "support/zvks_free_interval_list.h"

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
    for (const uint32_t index : {20, 21, 7, 8, 9, 0}) EXPECT_EQ(list.pop(1), index);
}

TEST(FreeIntervalList, JoinsNeighboursOnEitherSide) {
    FreeIntervalList list;
    for (const uint32_t index : {4, 6, 5, 3, 7, 9}) list.push(index, index);
    EXPECT_EQ(list.pop(6), 0u);
    EXPECT_EQ(list.pop(5), 3u);
    EXPECT_EQ(list.pop(1), 9u);
    EXPECT_EQ(list.pop(1), 0u);
}

TEST(Epoch, SkipsZeroWhenItWraps) {
    Epoch epoch(UINT32_MAX);
    epoch.advance();
    EXPECT_EQ(epoch.value(), 1u);
}

}  // namespace
}  // namespace ZVK
