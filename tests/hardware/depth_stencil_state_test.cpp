/*
 * Checks the two steps from a depth and stencil descriptor to hardware state: the descriptor is
 * packed into a key, and the state's words and load/store needs are then built from that key
 * alone.
 */
#include "hardware/zvka_depth_stencil_state.h"

#include <gtest/gtest.h>
#include <nuvra/depth_stencil.h>

namespace ZVK {
namespace {

using enum NVXCompareFunction;
using enum NVXStencilOperation;

// Compare code 7, Always, at bits 25 to 27, with the operations and both masks zero.
constexpr uint32_t kDisabledFace = 0x0E000000;

TEST(DepthStencilState, KeyPacksBothFaces) {
    const auto key = DepthStencilStateDescriptorGen2::from(
        {"", Greater, true, {Less, Replace, IncrementClamp, Invert, 0x111, 0x22}, {Always, Zero, Keep, Keep, 0x33, 0}});
    // From the low bits: Less 1, Replace 2, IncrementClamp 3, Invert 5, then a flag that is 1 here
    // but 0 for the idle back face. Masks keep eight bits, so 0x111 packs as 0x11.
    EXPECT_EQ(key.dword, 0x00'33'22'11ull << 32 | 0b1'100'0'000'000'001'111'1'101'011'010'001);
}

TEST(DepthStencilState, WordsAndNeeds) {
    const struct {
        NVXDepthStencilDescriptor api;
        uint32_t ctl, ispa, front, back, needs;
    } cases[] = {
        {{"default"}, 0, 0x07200000, kDisabledFace, kDisabledFace, 0},
        {{"depth write", Always, true}, 0, 0x07000000, kDisabledFace, kDisabledFace, 0b0011},
        {{"depth test", Less}, 0, 0x01200000, kDisabledFace, kDisabledFace, 0b0001},
        {{"never passes", Never, false, {Never}}, 0xC0000, 0x00200000, 0xFFFF, kDisabledFace, 0},
        {{"stencil test", Always, false, {}, {Equal}}, 0xC0000, 0x07200000, kDisabledFace, 0x0400FFFF, 0b0100},
        {{"masked off", Always, false, {Always, Zero, Zero, Zero, 1, 0x100}, {Equal, Keep, Keep, Keep, 0, 1}},
         0xC0000,
         0x07200000,
         kDisabledFace,
         0x04000001,
         0},
        {{"stencil write", Always, false, {Always, Zero, Replace, Invert, 0x12, 0x34}},
         0xC0000,
         0x07200000,
         0b111'001'010'101 << 16 | 0x1234,
         kDisabledFace,
         0b1100},
    };
    for (const auto& [api, ctl, ispa, front, back, needs] : cases) {
        SCOPED_TRACE(api.label);
        const DepthStencilState state(DepthStencilStateDescriptorGen2::from(api));
        EXPECT_EQ(state.depthstencil_isp_bits.ctl, ctl);
        EXPECT_EQ(state.depthstencil_isp_bits.ispa, ispa);
        EXPECT_EQ(state.stencil_isp_bits.fb, front);
        EXPECT_EQ(state.stencil_isp_bits.bb, back);
        // Bits 0 and 1 are for depth, 2 and 3 for stencil. A depth write sets both depth bits even
        // when the comparison is Always.
        EXPECT_EQ(state.desc.load_store_needs, needs);
    }
}

}  // namespace
}  // namespace ZVK
