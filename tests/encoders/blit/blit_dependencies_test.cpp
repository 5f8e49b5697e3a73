/*
 * Checks when a blit has to wait for the ones before it, with bare address ranges and no device. A
 * check answers for the blit at hand and also records its ranges, so each answer depends on the
 * calls since the last dependency or clear(), and their order is part of the case. Some tests also
 * look into the read and write sets, to see how ranges join and when the sets restart.
 */
#include <gtest/gtest.h>

#include <vector>

#include "encoders/blit/zvka_blit_dependencies.h"

namespace {

using ZVK::BlitDependencyTracker;
using Range = ZVK::GPUVirtualAddressRange;

// One compute blit: what it reads and what it writes, and whether it must wait for the blits before it.
struct Blit {
    // A range is a start address and a length: {16, 16} covers bytes 16 to 31. An empty one stands
    // for no access, as the source of a fill does.
    Range source, destination, sourceMetadata = {}, destinationMetadata = {};
    bool dependent;
};

struct Sequence {
    const char* name;
    std::vector<Blit> blits;
};

TEST(DependentBlits, ABarrierComesOnlyBeforeABlitThatTouchesWhatAnEarlierOneWrote) {
    const Sequence sequences[] = {
        {"disjoint fills, then a copy that reads the first",
         {{{}, {0, 16}, {}, {}, false}, {{}, {32, 16}, {}, {}, false}, {{0, 16}, {100, 16}, {}, {}, true}}},
        {"writes that touch merge and stay independent",
         {{{}, {0, 16}, {}, {}, false}, {{}, {16, 16}, {}, {}, false}, {{}, {31, 1}, {}, {}, true}}},
        {"reads may overlap reads",
         {{{0, 64}, {1000, 16}, {}, {}, false},
          {{32, 64}, {2000, 16}, {}, {}, false},
          {{90, 2}, {3000, 8}, {}, {}, false}}},
        {"a write over an earlier read", {{{0, 64}, {1000, 16}, {}, {}, false}, {{}, {63, 4}, {}, {}, true}}},
        {"a copy within one buffer that overlaps itself", {{{0, 64}, {32, 64}, {}, {}, true}}},
        {"a destination's metadata over an earlier read",
         {{{0, 64}, {1000, 16}, {}, {}, false}, {{}, {2000, 16}, {}, {60, 8}, true}}},
        {"a source's metadata that an earlier blit wrote",
         {{{}, {500, 16}, {}, {}, false}, {{0, 16}, {2000, 16}, {508, 4}, {}, true}}},
        {"after a barrier only the blit behind it counts",
         {{{}, {0, 16}, {}, {}, false},
          {{0, 16}, {100, 16}, {}, {}, true},
          {{0, 16}, {200, 16}, {}, {}, false},
          {{}, {100, 4}, {}, {}, true}}},
    };
    for (const Sequence& sequence : sequences) {
        BlitDependencyTracker tracker;
        for (size_t i = 0; i < sequence.blits.size(); ++i) {
            const Blit& blit = sequence.blits[i];
            EXPECT_EQ(tracker.checkDependentBlits(blit.source, blit.destination, blit.sourceMetadata,
                                                  blit.destinationMetadata),
                      blit.dependent)
                << sequence.name << ", blit " << i;
        }
    }
}

// Without their ends, the reads are 0x1000 to 0x1040, 0x1020 to 0x1060 and 0x0FF0 to 0x1000, which
// join into 0x0FF0 to 0x1060. The writes at 0, 16 and 32 lie end to end and join too.
TEST(DependentBlits, TouchingWritesAndOverlappingReadsKeepOneNode) {
    BlitDependencyTracker tracker;
    EXPECT_FALSE(tracker.checkDependentBlits({0x1000, 64}, {0, 16}, {}, {}));
    EXPECT_FALSE(tracker.checkDependentBlits({0x1020, 64}, {16, 16}, {}, {}));
    EXPECT_FALSE(tracker.checkDependentBlits({0x0FF0, 16}, {32, 16}, {}, {}));
    EXPECT_EQ(tracker.writes().count(), 1u);
    EXPECT_EQ(tracker.reads().count(), 1u);
    // overlaps() takes a start and an excluded end, not a length: these are the first and the last
    // byte of the joined range.
    EXPECT_TRUE(tracker.reads().overlaps(0x0FF0, 0x0FF1) && tracker.reads().overlaps(0x105F, 0x1060));
    EXPECT_FALSE(tracker.reads().overlaps(0x1060, 0x2000));
}

TEST(DependentBlits, AFullSetCountsAsADependencyAndTheSetsRestartWithThatBlit) {
    for (const bool fillReads : {false, true}) {
        BlitDependencyTracker tracker;
        const auto blit = [&](uint64_t i) {
            // Gaps keep the ranges apart; the other set's ranges touch, so that they stay one node.
            const Range apart{i * 64, 16}, touching{0x100000 + i * 16, 16};
            return fillReads ? tracker.checkDependentBlits(apart, touching, {}, {})
                             : tracker.checkDependentBlits(touching, apart, {}, {});
        };
        // Blits 0 to 95 fill one set with 96 separate ranges. Blit 96 overlaps nothing, yet it
        // counts as dependent because its range finds no room.
        for (uint64_t i = 0; i < 96; ++i) ASSERT_FALSE(blit(i)) << i;
        EXPECT_TRUE(blit(96)) << fillReads;
        // Each set now holds that blit's range alone, so the next one finds room again.
        EXPECT_EQ(tracker.reads().count(), 1u);
        EXPECT_EQ(tracker.writes().count(), 1u);
        EXPECT_FALSE(blit(97)) << fillReads;
    }
}

TEST(DependentBlits, ClearingForgetsEverything) {
    BlitDependencyTracker tracker;
    EXPECT_FALSE(tracker.checkDependentBlits({0, 16}, {64, 16}, {}, {}));
    tracker.clear();
    // Without clear() this would depend on the first blit twice: it reads what that wrote and
    // writes what that read.
    EXPECT_FALSE(tracker.checkDependentBlits({64, 16}, {0, 16}, {}, {}));
}

}  // namespace
