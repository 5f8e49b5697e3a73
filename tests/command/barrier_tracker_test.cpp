/*
 * Checks how stage masks turn into internal stage bits and how a barrier tracker sorts barriers
 * into those it applies at once and those it defers. The tests share one worked mapping: dispatch
 * becomes 1, blit 2 and vertex 8. A deferred barrier stays out of both facing masks until a fold,
 * and later commands still carry it after that.
 */
#include "command/zvka_barrier_tracker.h"

#include <map>

#include <gtest/gtest.h>

namespace ZVK {
namespace {

constexpr uint64_t kDispatch = 1 << 27, kBlit = 1 << 28, kVertex = 1;
constexpr uint64_t kAliased = 2;

TEST(BarrierTracker, ConvertsEachStageBit) {
    std::map<unsigned, uint32_t> known = {{0, 8},    {1, 16}, {2, 32}, {3, 64}, {4, 128},
                                          {26, 256}, {27, 1}, {28, 2}, {29, 4}, {30, 512}};
    // Stages missing from the map read as 0, since operator[] inserts a zero, so these bits must
    // convert to nothing.
    for (unsigned bit = 0; bit < 64; ++bit) EXPECT_EQ(internalStages(uint64_t{1} << bit), known[bit]) << bit;
    EXPECT_EQ(internalStages(0x7FFFFFFFFFFFFFFF), 1023u);
}

TEST(BarrierTracker, DefersOnlyAliasBarriersAndOnlyWhenEnabled) {
    BarrierTracker tracker;
    EXPECT_FALSE(tracker.addBackFacingBarrier(kDispatch, kBlit, kAliased));
    tracker.deferralEnabled = true;
    EXPECT_FALSE(tracker.addBackFacingBarrier(kVertex, 0, 1));
    EXPECT_EQ(tracker.addFrontFacingBarrier(kBlit, kVertex, 1), 8u);
    // The back-facing masks are ORed: 1 from the first call and 8 from the second give 9.
    EXPECT_EQ(tracker.backFacing, (StageBarrier{9, 2}));
    EXPECT_EQ(tracker.frontFacing, (StageBarrier{2, 8}));
    EXPECT_TRUE(tracker.deferredBackFacing.empty() && tracker.deferredFrontFacing.empty());
}

TEST(BarrierTracker, DeferredBarriersComeToFaceBothWays) {
    BarrierTracker tracker{.deferredUnion = {InternalStage::kMachineLearning, 0}, .deferralEnabled = true};
    EXPECT_TRUE(tracker.addBackFacingBarrier(kDispatch, kBlit, kAliased));
    EXPECT_FALSE(tracker.addBackFacingBarrier(kDispatch, kBlit, kAliased));
    tracker.addFrontFacingBarrier(kVertex, 0, kAliased);
    EXPECT_TRUE(tracker.backFacing.empty() && tracker.frontFacing.empty());

    tracker.foldDeferredBarriers();
    EXPECT_EQ(tracker.backFacing, (StageBarrier{9, 2}));
    // 512 was there at the start; 1, 2 and 8 join from both sides of the barriers, giving 512 + 11
    // = 523 and 11.
    EXPECT_EQ(tracker.deferredUnion, (StageBarrier{523, 11}));

    // A command record has them: the deferred back-facing ones hold for the encoder's later commands, whose records
    // carry them facing both ways, but their stream barrier has run.
    tracker.clearBackFacingBarriers();
    EXPECT_TRUE(tracker.backFacing.empty());
    EXPECT_EQ(tracker.frontFacing, (StageBarrier{9, 2}));
    const BarrierTracker::CommandBarriers next = tracker.forCommand();
    EXPECT_EQ(next.backFacing, (StageBarrier{1, 2}));
    EXPECT_EQ(next.frontFacing, (StageBarrier{9, 2}));
    EXPECT_EQ(next.state, (StageBarrier{523, 11}));
    EXPECT_TRUE(tracker.addBackFacingBarrier(kDispatch, kBlit, kAliased));
}

}  // namespace
}  // namespace ZVK
