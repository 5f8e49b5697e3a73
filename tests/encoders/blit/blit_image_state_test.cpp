#include "encoders/blit/zvka_blit_image_state.h"

#include <gtest/gtest.h>

namespace {

using namespace ZVK;

TEST(BlitImageState, PointsAtTheSliceAndLimitsToOneLevel) {
    const TextureStateWords words{0x0123456789ABCDEF, 0xFFFFFFFFFFFFFFFF, 7};
    const uint64_t address = 0x12'3456'7890;

    // Word 1 keeps bits 0-1 and 39-63; bits 2-37 take address bits 4-39, and bit 38 says whether there are levels.
    const TextureStateWords one = blitImageState(words, address, false, 5);
    EXPECT_EQ(one[0], 0x5523456789ABCDEFu);
    EXPECT_EQ(one[1], 0xFFFFFF8000000003u | address >> 2);
    EXPECT_EQ(one[2], 7u);

    const TextureStateWords mipmapped = blitImageState({0, 0, 0}, 0xFF'FFFF'FFF0, true, 0);
    EXPECT_EQ(mipmapped[0], 0u);
    EXPECT_EQ(mipmapped[1], (uint64_t{1} << 38) | 0x3F'FFFF'FFFC);
}

TEST(BlitImageState, LinearAndNearestSamplersDiffer) { EXPECT_NE(blitSamplerState(true), blitSamplerState(false)); }

}  // namespace
