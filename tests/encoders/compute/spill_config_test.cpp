/*
 * Checks that mergeFrom keeps the larger value field by field, and that it returns true when a
 * field of the receiver grew and false when none did.
 */
#include <gmock/gmock.h>

#include "encoders/common/zvka_spill_config.h"

namespace ZVK {
namespace {

TEST(SpillConfig, MergeKeepsTheLargerOfEachFieldAndTellsOfGrowth) {
    SpillConfig config;
    config.fields[0] = 64;
    config.fields[15] = 3;
    SpillConfig smaller;
    smaller.fields[0] = 32;
    EXPECT_FALSE(config.mergeFrom(smaller));
    EXPECT_EQ(config.fields[0], 64u);

    SpillConfig larger;
    larger.fields[15] = 4;
    EXPECT_TRUE(config.mergeFrom(larger));
    EXPECT_EQ(config.fields[0], 64u);
    EXPECT_EQ(config.fields[15], 4u);
}

}  // namespace
}  // namespace ZVK
