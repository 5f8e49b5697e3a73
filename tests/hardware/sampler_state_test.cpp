/*
 * Checks how a sampler descriptor becomes a key and how the key becomes hardware words: one word
 * for filtering, addressing and level limits, and two more for a custom border colour. The colour
 * is stored in the form of the pixel format it will be used with. The last test checks the
 * ordering of keys, which a set relies on to find duplicates.
 */
#include "hardware/zvka_sampler_state.h"

#include <cmath>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <nuvra/sampler.h>

#include "hardware/zvka_sampler_descriptor.h"

namespace ZVK {
namespace {

using namespace SamplerStateEncoderGen4;
using Filter = NVXSamplerMinMagFilter;
using Mip = NVXSamplerMipFilter;
using Mode = NVXSamplerAddressMode;

uint64_t wordOf(const NVXSamplerDescriptor& api) { return SamplerStateFields(SamplerDescriptor::from(api)).word0; }

// Both ends are inclusive. Starting the mask from 2 rather than 1 keeps the shift below 64 even
// for the whole word, where 2 shifted by 63 wraps to 0 and the subtraction gives all ones.
uint64_t bits(uint64_t word, unsigned first, unsigned last) { return word >> first & ((2ull << (last - first)) - 1); }

TEST(SamplerState, KeyPacksEveryField) {
    const SamplerDescriptor key = SamplerDescriptor::from({.minFilter = Filter::Linear,
                                                           .magFilter = Filter::Bicubic,
                                                           .mipFilter = Mip::Linear,
                                                           .maxAnisotropy = 16,
                                                           .sAddressMode = Mode::MirrorClampToEdge,
                                                           .tAddressMode = Mode::Repeat,
                                                           .rAddressMode = Mode::ClampToBorderColor,
                                                           .reductionMode = NVXSamplerReductionMode::Maximum,
                                                           .compareFunction = NVXCompareFunction::Equal,
                                                           .forceSeamsOnCubemapFiltering = true,
                                                           .lodAverage = true,
                                                           .borderColor = NVXSamplerBorderColor::OpaqueBlack,
                                                           .customBorderColorValue = {1, 2, 3, 4},
                                                           .supportArgumentBuffers = true});
    EXPECT_EQ(key.ss, 0b0'1110'0110);
    // The lowest five bits are the anisotropy, 16, followed by three bits for each address mode:
    // 1, 2 and 5.
    EXPECT_EQ(key.packed_state, 0b10'1'0'01'1'10'01'1'1'101'010'001'10000u);
    // The border colour isn't Custom, so the value given is left out of the key. Samplers that
    // differ only in an unused colour can then share one.
    EXPECT_EQ(key.custom_border_color[0], 0u);
}

TEST(SamplerState, WholeWords) {
    // 896 is the upper level limit, 14 levels in steps of 1/64. Bit 38 marks coordinates in
    // texels.
    EXPECT_EQ(SamplerStateFields(SamplerDescriptor::deviceDefault()).word0, 896 << 10 | 1ull << 38 | 6ull << 39);
    EXPECT_EQ(wordOf({}), 896 << 10 | 7ull << 39 | 1ull << 42);
    EXPECT_EQ(_ZvkTexSamplerWord0::withQoSOverride(0, 5), 0x003E780000000000u);
    // The override replaces the 11 bits from 43 to 53 and keeps all the others: an argument of
    // zero clears just those in a word of ones.
    EXPECT_EQ(_ZvkTexSamplerWord0::withQoSOverride(~0ull, 0), ~0x003FF80000000000u);
}

// Level limits are cut down to 1/64 steps, so 0.51 gives 32. A lower limit above the upper one is
// pulled down to it, and NaN gives 0. Anisotropy is stored as a power of two, rounded up: 3 gives
// 2. Texel coordinates drop both anisotropy and the mip filter. A bicubic filter on one side sets
// both.
TEST(SamplerState, Fields) {
    const struct {
        NVXSamplerDescriptor api;
        unsigned first, last;
        uint64_t expected;
    } cases[] = {
        {{.label = "clamps", .lodMinClamp = 0.51f, .lodMaxClamp = 1000}, 0, 19, 896 << 10 | 32},
        {{.label = "crossed clamps", .lodMinClamp = 2.5f, .lodMaxClamp = 1}, 0, 19, 64 << 10 | 64},
        {{.label = "no numbers", .lodMinClamp = -1, .lodMaxClamp = NAN}, 0, 19, 0},
        {{.label = "anisotropy 3", .maxAnisotropy = 3}, 20, 22, 2},
        {{.label = "anisotropy 16", .maxAnisotropy = 16}, 20, 22, 4},
        {{.label = "texels", .mipFilter = Mip::Linear, .maxAnisotropy = 16, .normalizedCoordinates = false},
         20,
         38,
         1 << 18},
        {{.label = "linear min", .minFilter = Filter::Linear}, 23, 26, 0b01'00},
        {{.label = "linear mag", .magFilter = Filter::Linear}, 23, 26, 0b00'01},
        {{.label = "bicubic", .magFilter = Filter::Bicubic}, 23, 26, 0b10'10},
        {{.label = "nearest level", .mipFilter = Mip::Nearest}, 27, 28, 1},
        {{.label = "trilinear", .mipFilter = Mip::Linear}, 27, 28, 2},
        {{.label = "seams", .forceSeamsOnCubemapFiltering = true, .borderColor = NVXSamplerBorderColor::OpaqueWhite},
         54,
         63,
         0b1'10'0},
    };
    for (const auto& [api, first, last, expected] : cases)
        EXPECT_EQ(bits(wordOf(api), first, last), expected) << api.label;
}

TEST(SamplerState, AddressModesAndCompareFunctions) {
    // Indexed by address mode. In texels, modes 2 and 3, Repeat and MirrorRepeat, fall back to
    // code 0, the one for ClampToEdge; the others keep their codes.
    constexpr uint64_t kNormalized[] = {0, 5, 1, 2, 3, 3, 4, 4}, kInTexels[] = {0, 5, 0, 0, 3, 3, 4, 4};
    constexpr uint64_t kCompare[] = {7, 2, 4, 0, 3, 5, 1, 6};
    for (uint64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(bits(wordOf({.sAddressMode = Mode{i}}), 29, 37), kNormalized[i]);
        EXPECT_EQ(bits(wordOf({.tAddressMode = Mode{i}}), 29, 37), kNormalized[i] << 3);
        EXPECT_EQ(bits(wordOf({.rAddressMode = Mode{i}, .normalizedCoordinates = false}), 29, 37), kInTexels[i] << 6);
        // The added 8 is bit 42, which accompanies the compare code in samplers made from a
        // descriptor.
        EXPECT_EQ(bits(wordOf({.compareFunction = NVXCompareFunction{i}}), 39, 42), 8 | kCompare[i]);
    }
}

TEST(SamplerState, CustomBorderColorsTakeTheFormatsWidthsAndOrder) {
    using enum NVXPixelFormat;
    using Words = std::array<uint32_t, 4>;
    // The descriptor takes the colour as four raw 32-bit words, so floats are passed by their bit
    // patterns.
    const auto floats = [](float r, float g, float b, float a) { return std::bit_cast<Words>(std::array{r, g, b, a}); };
    const struct {
        NVXPixelFormat format;
        Words color, stored;
    } cases[] = {
        {RGBA8Unorm, floats(2, 0.5f, -1, NAN), {255, 127, 0, 0}},
        {BGRA8Unorm, floats(1, 0.5f, 0, 1), {0, 127, 255, 255}},
        {RGBA8Unorm_sRGB, floats(1, 0.5f, 0, 1), {4095, 2047, 0, 255}},
        {A8Unorm, floats(1, 1, 1, 0.25f), {63, 0, 0, 0}},
        {RGB10A2Unorm, floats(1, 0.5f, 0, 1), {1023, 511, 0, 3}},
        {RGBA8Snorm, floats(1, -3, -0.5f, 0), {127, 0x81, 0xC1, 0}},
        {RGBA16Uint, {0x12345, 1, 2, 3}, {0x2345, 1, 2, 3}},
        {RGBA8Sint, {0x80000001, 0xFF, 0xFFFFFFFF, 5}, {0x81, 0x7F, 0xFF, 5}},
        {RGBA32Sint, {0x80000001, 0xFF, 0xFFFFFFFF, 5}, {0x80000001, 0xFF, 0xFFFFFFFF, 5}},
        {RGBA16Float, floats(1, -2, 0.5f, 1e9f), {0x3C00, 0xC000, 0x3800, 0x7C00}},
        {RGBA16Float, floats(NAN, -INFINITY, 0x1.8p-25f, 0x1.8p-24f), {0x7E00, 0xFC00, 1, 2}},
        {RGBA32Float, floats(1, -2, 0.1f, 0), floats(1, -2, 0.1f, 0)},
    };
    for (const auto& [format, color, stored] : cases) {
        const SamplerBorderColorFields fields(SamplerDescriptor::from(
            {.borderColor = NVXSamplerBorderColor::Custom, .customBorderColorValue = color, .pixelFormat = format}));
        EXPECT_EQ(std::bit_cast<Words>(std::array{fields.word0, fields.word1}), stored) << rawValue(format);
    }
}

TEST(SamplerState, ANaNMatchesOnlyAnotherNaN) {
    std::set<SamplerDescriptor> keys;
    for (const float bias : {NAN, 0.0f, 1.0f, NAN, -0.0f}) {
        for (const char* label : {"", "other"}) keys.insert({.lod_bias = bias, .label = label});
    }
    // The ten inserts leave three biases for each of two labels: both NaNs count as one, and -0
    // equals 0. Without a fixed place for NaN the set's ordering would not be consistent.
    EXPECT_EQ(keys.size(), 6u);
}

}  // namespace
}  // namespace ZVK
