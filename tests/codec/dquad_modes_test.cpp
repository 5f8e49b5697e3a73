/*
 * Pins down how a DQuadPlan shares out the bits of a slot among the channels of a format. widths
 * turns one plan into a short text, so that a table of formats, footprints and modes can be held
 * against known results. countPlans walks through the combinations of modes of a format and adds
 * up what a given test says of each plan; overfullPlans and the last test put their own conditions
 * on top of it. Each combination gets a fresh plan, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include "codec/zvks_dquad_modes.h"

namespace ZVK::OrvaneCompressionGen2 {
namespace {

using enum PixelFormat;

// "base/delta ... gap slot"
template <PixelFormat kFormat>
std::string widths(uint8_t footprint, typename DQuadPlan<kFormat>::Modes modes) {
    const DQuadPlan<kFormat> plan(modes, ZVKTextureFootprint{footprint});
    std::string text;
    for (const auto& channel : plan.channels) {
        // For RG8 at footprint 3 with modes 9 and 3 the text is "6/4 8/1 3 5": the deltas take 4 +
        // 1 bits, which is the whole slot of 5, and 3 gap bits remain beside it.
        text += std::to_string(channel.baseBits) + "/" + std::to_string(channel.deltaBits) + " ";
    }
    return text + std::to_string(plan.gapBits) + " " + std::to_string(plan.slotBits);
}

// The deltas may stay below the slot: RG16 at footprint 1 with modes 0 and 0 spends 5 + 5 of its
// 20 bits. One mode can also mean other widths at another footprint: 13 and 13 give 12-bit bases
// at footprint 1 but 10-bit bases at footprint 2.
TEST(DQuadPlan, GivesTheKnownWidths) {
    const std::pair<std::string, const char*> rows[] = {
        {widths<R8>(2, {2}), "8/2 3 3"},
        {widths<R8>(1, {6}), "7/5 0 5"},
        {widths<R10X6>(2, {2}), "10/4 2 4"},
        {widths<R12X4>(1, {7}), "10/8 0 8"},
        {widths<R12X4>(2, {3}), "12/6 2 6"},
        {widths<R16>(2, {5}), "16/8 1 8"},
        {widths<R32>(3, {0}), "32/2 5 12"},
        {widths<RG8>(3, {9, 3}), "6/4 8/1 3 5"},
        {widths<RG8>(1, {0, 9}), "0/0 8/8 0 11"},
        {widths<RG8>(3, {0, 9}), "0/0 8/6 3 6"},
        {widths<RG8>(1, {8, 8}), "7/5 7/5 0 10"},
        {widths<RG8>(3, {8, 8}), "5/3 5/3 0 6"},
        {widths<RG10X12>(1, {2, 9}), "10/5 10/8 3 13"},
        {widths<RG16>(1, {0, 15}), "16/4 16/16 6 20"},
        {widths<RG16>(1, {0, 0}), "16/5 16/5 6 20"},
        {widths<RG16>(1, {13, 13}), "12/11 12/11 0 22"},
        {widths<RG16>(2, {0, 0}), "16/3 16/3 2 16"},
        {widths<RG16>(2, {5, 13}), "16/7 11/10 0 17"},
        {widths<RG16>(1, {5, 13}), "16/9 13/12 2 21"},
        {widths<RG16>(1, {8, 12}), "16/9 16/11 6 20"},
        {widths<RG16>(2, {13, 13}), "10/9 10/9 0 18"},
        {widths<RG16>(2, {15, 0}), "15/14 16/2 3 16"},
        {widths<RG16>(3, {5, 9}), "14/5 16/7 0 12"},
        {widths<RG32>(3, {0, 15}), "32/1 26/25 2 26"},
        {widths<RGBA8>(3, {0, 9, 9, 9}), "0/0 6/4 6/4 6/4 3 12"},
        {widths<RGBA8>(3, {0, 0, 6, 6}), "0/0 0/0 8/6 8/6 6 12"},
        {widths<RGBA8>(1, {1, 1, 1, 9}), "8/0 8/0 8/0 8/8 6 19"},
        {widths<RGBA8>(1, {6, 6, 6, 6}), "7/5 7/5 7/5 7/5 0 20"},
        {widths<RGBA8>(1, {9, 9, 9, 9}), "7/5 7/5 7/5 7/5 0 20"},
        {widths<BGRA10XR>(1, {0, 9, 9, 9}), "0/0 10/9 10/8 10/8 0 29"},
        {widths<BGRA10XR>(2, {8, 8, 8, 8}), "7/5 7/5 7/5 7/5 0 20"},
        {widths<RGBA16>(1, {0, 0, 0, 0}), "16/4 16/7 16/6 16/7 5 41"},
        {widths<RGBA16>(1, {15, 15, 15, 15}), "12/11 12/11 12/11 12/11 0 44"},
        {widths<RGBA16>(2, {13, 13, 13, 13}), "10/9 10/9 10/9 10/9 0 36"},
        {widths<RGBA16>(3, {15, 15, 15, 15}), "8/7 8/7 8/7 8/7 0 28"},
        {widths<RGBA16>(1, {0, 0, 0, 15}), "16/4 16/4 16/5 16/16 5 41"},
        {widths<RGBA16>(1, {5, 13, 0, 2}), "16/13 16/16 16/4 16/6 5 41"},
        {widths<RGBA16>(2, {0, 4, 8, 12}), "16/2 16/6 16/9 16/13 4 32"},
        {widths<RGBA16>(3, {0, 0, 0, 0}), "16/0 16/3 16/2 16/3 6 23"},
        {widths<RGBA16>(3, {5, 13, 0, 2}), "16/9 13/12 16/0 16/2 2 24"},
        {widths<RGBA16>(3, {0, 15, 15, 15}), "16/0 10/9 9/8 10/9 4 26"},
        {widths<RGBA32>(3, {0, 0, 0, 0}), "32/1 32/6 32/5 32/5 6 50"},
        {widths<RGBA32>(3, {0, 15, 0, 0}), "32/1 32/32 32/1 32/2 6 50"},
        {widths<RGB10A2>(1, {0, 0, 0, 1}), "0/0 0/0 0/0 2/2 0 29"},
        {widths<RGB10A2>(1, {0, 0, 0, 0}), "0/0 0/0 0/0 2/0 3 29"},
        {widths<RGB10A2>(1, {1, 1, 1, 0}), "10/0 10/0 10/0 2/0 1 25"},
        {widths<RGB10A2>(1, {9, 9, 9, 0}), "9/7 9/7 9/7 2/0 1 25"},
        {widths<RGB10A2>(2, {9, 9, 9, 0}), "7/5 7/5 7/5 2/0 6 16"},
        {widths<RGB10A2>(3, {9, 9, 9, 0}), "6/4 6/4 6/4 2/0 5 12"},
        {widths<RGB10A2>(1, {9, 2, 0, 0}), "10/10 10/5 0/0 2/0 0 26"},
        {widths<RGB10A2>(1, {2, 2, 2, 1}), "10/5 10/5 10/5 2/2 3 23"},
        {widths<RGB10A2>(2, {5, 5, 5, 0}), "10/4 10/4 10/4 2/0 4 15"},
        {widths<RGB10A2>(3, {3, 9, 9, 0}), "10/2 7/5 6/4 2/0 0 12"},
        {widths<RGB10A2>(3, {6, 3, 1, 0}), "8/6 10/2 10/0 2/0 3 11"},
    };
    // The first half of a pair is a std::string, so this compares characters and not pointers.
    for (const auto& [derived, expected] : rows) EXPECT_EQ(derived, expected);
}

// Counts like an odometer whose fastest wheel is channel 0. With maxima of 1 and 1 the modes run
// (0, 0), (1, 0), (0, 1), (1, 1), which makes four plans. The work is the product of the channels'
// ranges.
template <PixelFormat kFormat, class Test>
unsigned countPlans(uint8_t footprint, Test test) {
    using Plan = DQuadPlan<kFormat>;
    unsigned count = 0;
    for (typename Plan::Modes modes{};;) {
        // A test that answers with a bool adds 1 or 0.
        count += test(Plan(modes, ZVKTextureFootprint{footprint}));
        unsigned c = 0;
        // Channels at their maximum fall back to 0 and carry into the next one. A carry out of the
        // last channel means that all combinations have had their turn, and this is the loop's one
        // exit.
        for (; c < modes.size() && modes[c] == Plan::kFormats[c]->maxMode; ++c) modes[c] = 0;
        if (c == modes.size()) return count;
        ++modes[c];
    }
}

template <PixelFormat... kFormat>
unsigned overfullPlans(uint8_t footprint) {
    // Generic because each format makes a plan type of its own. Plans that starve a two-bit
    // channel do not count, even if their deltas exceed the slot.
    const auto isOverfull = [](const auto& plan) { return !plan.deltasFitSlots() && !plan.starvesTwoBitChannel(); };
    return (countPlans<kFormat>(footprint, isOverfull) + ...);
}

TEST(DQuadPlan, EveryCombinationOfModesFitsExceptInRG8AtFootprintTwo) {
    for (uint8_t footprint : {1, 2, 3}) {
        // The inner parentheses keep the macro from taking the commas of the template list as its
        // own.
        EXPECT_EQ((overfullPlans<R8, R10X6, R12X4, R16, RG10X12, RG12X8, RG16>(footprint)), 0u);
        EXPECT_EQ((overfullPlans<RGBA8, RGB10A2, BGRA10XR, RGBA16>(footprint)), 0u);
        // An exact count for RG8, so that a change in either direction shows.
        EXPECT_EQ(overfullPlans<RG8>(footprint), footprint == 2 ? 79u : 0u);
    }
    // Footprint 3 is the one at which the layout table of macroblock_test.cpp gives these formats
    // lossy bytes.
    EXPECT_EQ((overfullPlans<R32, RG32, RGBA32>(3)), 0u);
}

// One number that depends on every case and tie of the four-channel sharing.
TEST(DQuadPlan, SharingFillsTheKnownNumberOfSlots) {
    // Full means that no slot bit is left over. Modes of all 0 give RGBA32 deltas of 1 + 6 + 5 + 5
    // = 17 in a slot of 50, so that plan does not count.
    const auto isFull = [](const auto& plan) {
        unsigned bits = 0;
        for (const auto& channel : plan.channels) bits += channel.deltaBits;
        return bits == plan.slotBits;
    };
    EXPECT_EQ(countPlans<RGBA32>(3, isFull), 39879u);
}

}  // namespace
}  // namespace ZVK::OrvaneCompressionGen2
