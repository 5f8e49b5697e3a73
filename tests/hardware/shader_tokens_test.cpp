/*
 * Builds state-load encoders with known resource needs, packs them into launch tokens, vertex
 * state tokens and shader pass masks, and compares the results bit for bit. The encoder carries
 * the input: the tests set its public counts directly or add loads through programOf, then hand it
 * to a token constructor or to ShaderResourceWord::pack. Whole tokens are compared as arrays of
 * 32-bit words, so a field that moves or spills into a neighbour shows up even when its accessor
 * would still agree. The pass-info cases work on draw buffer state instead and need no encoder.
 */
#include <gmock/gmock.h>

#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_launch_token.h"
#include "hardware/zvka_shader_pass_info.h"
#include "hardware/zvka_shader_resource_word.h"
#include "hardware/zvka_state_load_encoder.h"
#include "hardware/zvka_vs_state_token.h"

namespace ZVK {
namespace {

using testing::ElementsAre;

// Asks for 32 registers per word because a uniform load covers at most 32 registers and takes one
// 64-bit word. The argument is therefore the length of the program in load words, so programOf(25)
// is 200 bytes long.
ESLStateLoadEncoderGen1 programOf(uint32_t words) {
    ESLStateLoadEncoderGen1 encoder(ProgramVariantType::Compute);
    encoder.addUniformDMA(0, 32 * words, 0);
    return encoder;
}

// The array length comes from the size of the token, and std::bit_cast compiles only when both
// sizes match, so a token whose size is not a multiple of four is rejected at compile time.
template <class Token>
auto wordsOf(const Token& token) {
    return std::bit_cast<std::array<uint32_t, sizeof token / 4>>(token);
}

TEST(ShaderResourceWord, ClassesRoundUpAndWrap) {
    auto encoder = programOf(0);
    EXPECT_EQ(ShaderResourceWord::pack(encoder, 0, false), 0x1002u);
    // A second argument of 256 no longer fits the low class and wraps to 0, where 0 itself gives
    // 2. The flag selects the wide sampler class, and 6 << 9 is the 0xC00 added to 0x1000.
    EXPECT_EQ(ShaderResourceWord::pack(encoder, 256, true), 0x1C00u);

    // These counts feed separate digits of the word: 9 images make the 0x20, and 17 temporaries
    // lift the top digit from 1 to 3. The low digit 4 comes from the 40 uniform registers, which
    // outweigh the 3 passed in.
    encoder.uniformRegisterNeed = 40;
    encoder.imageStateCount = 9;
    encoder.codeRange.temporaryRegisterCount = 17;
    encoder.preambleRegisterNeed = 4;
    EXPECT_EQ(ShaderResourceWord::pack(encoder, 3, false), 0x3024u);
    // A preamble need of 128 now outweighs the 17 temporaries and wraps the top digit to 0, while
    // 65 outweighs the 40 uniform registers and lifts the low digit from 4 to 6.
    encoder.preambleRegisterNeed = 128;
    EXPECT_EQ(ShaderResourceWord::pack(encoder, 65, false), 0x0026u);

    // Each row is a count, its narrow class and its wide class. The counts sit on both sides of
    // the steps: the narrow class changes after 4, 8, 16 and 20, the wide one only after 8.
    const uint32_t classes[][3] = {{0, 0, 6},  {4, 1, 6},  {5, 2, 6},  {8, 2, 6}, {9, 3, 7},
                                   {16, 3, 7}, {17, 4, 7}, {20, 4, 7}, {21, 5, 7}};
    for (const auto& [count, narrow, wide] : classes) {
        EXPECT_EQ(ShaderResourceWord::samplerClass(count, false), narrow) << count;
        EXPECT_EQ(ShaderResourceWord::samplerClass(count, true), wide) << count;
    }
}

// The same encoder goes through two token types, so the differences between the two expected
// arrays come from the arguments: 33 raises the low digit of the control word from 2 to 4, and the
// flags add the top bits and the wide sampler class.
TEST(LaunchToken, HoldsTheKernelsNeedsAndFollowsAPipelineChange) {
    auto encoder = programOf(25);
    encoder.samplerStateCount = 5;
    CDMEncoderGen5_2::InstanceTokenEI token(encoder, {33, true, true, true});
    EXPECT_THAT(wordsOf(token), ElementsAre(0x8A1C04, 3, 0, 0xC0000000, 0, 0, 0, 0, 0, 0));

    // Sets bits above the low ones that the program length fills. The patch must replace only
    // those low bits: 25 words gave 3 and 32 words give 0, so 0xABC3 has to become 0xABC0.
    token.program |= 0xABC0;
    token.patchPipelineParams(programOf(32), 0);
    // The upper part 0x8A survives from construction, while the lower half is packed afresh from
    // the new program. That program has no samplers, which leaves 0x1002, the value an empty
    // encoder gives.
    EXPECT_EQ(token.control, 0x8A1002u);
    EXPECT_EQ(token.program, 0xABC0u);
    EXPECT_THAT(wordsOf(CDMEncoderGen5_2::InstanceToken(encoder, {})),
                ElementsAre(0x0A1402, 3, 0, 0x40000000, 0, 0, 0, 0, 0, 0));
}

// One configuration yields six tokens that are told apart by their selection word. The second half
// builds a single token directly, so that every linkage flag can be tried by itself.
TEST(VsStateToken, CombinesTheConfigurationWithEachSelection) {
    W9X::VsStateConfig config{.registerCount = 40, .firstLinkageCount = 5, .thirdLinkageCount = 3};
    const auto tokens = VDMEncoderGen4::makeVsStateTokens(programOf(8), config, false);
    // The two linkage counts share the fourth word, the third count in the upper half and the
    // first in the lower, so 3 and 5 give 0x030005. Below, 18 and 20 give 0x120414 in the same
    // way.
    EXPECT_THAT(wordsOf(tokens[0]), ElementsAre(0x4000002E, 0x1004, 1, 0x030005, 0x30, 0));
    std::vector<uint32_t> selections;
    for (const auto& token : tokens) selections.push_back(token.selection);
    // The tokens come in pairs for the indices 0, 1 and 2, with 0x30 set in the first of each pair
    // and clear in the second. Code that picks a token by position depends on this order.
    EXPECT_THAT(selections, ElementsAre(0x30, 0, 0x31, 1, 0x32, 2));

    config = {.spillBytes = 64, .metadataFlag = true, .firstLinkageCount = 20, .thirdLinkageCount = 18};
    // Sets one flag at a time, so a flag that reached a wrong bit could not hide behind another.
    // Bits 2, 3 and 4 each set the top bit of the second word, and bits 0, 1 and 5 leave no trace
    // in the token.
    for (uint32_t bit = 0; bit < 6; ++bit) {
        config.linkageFlags = uint8_t(1 << bit);
        const uint32_t views = bit >= 2 && bit <= 4 ? 0x80000000 : 0;
        EXPECT_THAT(wordsOf(VDMEncoderGen4::VsStateToken(programOf(0), config, true, 2, true)),
                    ElementsAre(0x4000002E, 0x1C02 | views, 0, 0x120414, 6, 0));
    }
}

// Channels that outnumber the positions are merged in stages. First the second and third (or last)
// channels of a target share a position, then its colour channels do, then the whole target has
// one, and at last targets share. Three targets of four channels need 12 positions, and the first
// stage brings them to the 9 available. Five such targets still need 10 after the second stage, so
// each is reduced to one position.
TEST(ShaderPassInfo, MergesChannelsUntilTheyFit) {
    const struct {
        uint32_t positions;
        std::vector<uint32_t> channels;  // 0 for a disabled target
        // Both masks hold four bits per target, whether or not the target uses them. For channels
        // {2, 0, 3} and output 0x2FD, the bits that count are 0 and 1, then 8 to 10, which read 1,
        // 0, 0, 1, 0. Packed without gaps they give 0x009.
        uint64_t input, output;
        // A pass is translucent when a written channel is also in the input, or when a position
        // covers both written and unwritten channels. Output 0x43 with input 0x02 overlaps in bit
        // 1, with input 0x04 it does not. Left-over positions repeat the last channel: eight
        // channels in nine positions turn bit 7 of 0x83 into bits 7 and 8 of 0x183. With two
        // positions for three targets, the third shares position 0 with the first.
        ShaderPassInfo expected;
    } cases[] = {
        {9, {}, 0xF, 0xF, {0, false}},
        {9, {4, 4}, 0, 0x83, {0x183, false}},
        {9, {4, 4}, 0x04, 0x43, {0x043, false}},
        {9, {4, 4}, 0x02, 0x43, {0x043, true}},
        {9, {2, 0, 3}, 0, 0x2FD, {0x009, false}},
        {9, {4, 4, 4}, 0, 0x96F, {0x157, false}},
        {9, {4, 4, 4}, 0, 0x002, {0x002, true}},
        {9, {4, 4, 4}, 0x002, 0x060, {0x010, false}},
        {9, {4, 3, 3, 2}, 0, 0x1168, {0x0B4, false}},
        {9, {4, 4, 4, 4}, 0, 0x0F87, {0x039, false}},
        {9, {4, 4, 4, 2}, 0, 0x1000, {0x1C0, true}},
        {9, {4, 4, 4, 4, 4}, 0, 0xF00FF, {0x1F3, false}},
        {9, {4, 4, 4, 4, 4}, 0, 0x00007, {0x001, true}},
        {2, {1, 1, 1}, 0, 0x101, {0x1, false}},
        {2, {1, 1, 1}, 0, 0x110, {0x3, true}},
    };
    for (const auto& test : cases) {
        _ZVCDrawBufferState targets;
        for (size_t i = 0; i < test.channels.size(); ++i) {
            // The channel count goes into the encoded word from bit 5 up, and a target takes part
            // only if its bit in state is set. A count of 0 therefore leaves a hole between
            // enabled targets.
            targets.encoded[i] = test.channels[i] << 5;
            targets.state |= uint32_t{test.channels[i] != 0} << i;
        }
        const ShaderPassInfo info = zvksGetShaderPassInfo(test.positions, targets, test.input, test.output);
        // The loop variable is a reference into the array, so the pointer difference is the index
        // of the failing row.
        EXPECT_EQ(info.mask, test.expected.mask) << &test - cases;
        EXPECT_EQ(info.isTranslucent, test.expected.isTranslucent) << &test - cases;
    }
}

}  // namespace
}  // namespace ZVK
