/*
 * Packs clear colours into texels and compares the bytes with values worked out by hand, then
 * compares texel sizes with the driver's format table. Both tests go through one helper, which
 * also catches writes past the end of the texel. A format that cannot be packed gives no bytes,
 * and the size comparison skips it.
 */
#include "runtime/pack_color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hardware/zvka_texture_format.h"

namespace {

using Bytes = std::vector<uint8_t>;
using enum NVXPixelFormat;

Bytes packed(NVXPixelFormat format, NVXClearColor color) {
    std::array<uint8_t, kNVXMaxPackedColorBytes> texel;
    // Every byte gets a marker value first, so a write beyond the reported size is seen below.
    texel.fill(0xAA);
    const size_t size = NVXPackColor(format, color, texel);
    for (size_t i = size; i < texel.size(); ++i) EXPECT_EQ(texel[i], 0xAA) << "wrote past the texel";
    return {texel.begin(), texel.begin() + size};
}

// Unorm values clamp and round: 0.5 * 255 = 127.5 gives 128, and NaN gives 0. Integer formats
// clamp and then drop the fraction, so 300.7 becomes 255 and 7.9 becomes 7. The XR formats store
// value * 510 + 384 in ten bits: 0 gives 384, 1 gives 894, and -1 would be -126 and clamps to 0.
// In the small floats a large finite value stops at the greatest finite one, while infinity stays
// infinite.
TEST(PackColor, GivesTheTexelsBytes) {
    const struct {
        NVXPixelFormat format;
        NVXClearColor color;
        Bytes expected;
    } cases[] = {
        {RGBA8Unorm, {1, 0.5, -1, 2}, {255, 128, 0, 255}},
        {BGRA8Unorm, {1, 0.2, 0, NAN}, {0, 51, 255, 0}},
        {ARGB8Unorm_sRGB, {0.5, 0.002, 1, 0.5}, {128, 188, 7, 255}},  // alpha stays linear
        {A8Unorm, {1, 1, 1, 0.2}, {51}},
        {RGBX8Unorm, {0, 0, 1, 0}, {0, 0, 255, 255}},
        {RG8Snorm, {-2, 0.5}, {0x81, 64}},
        {RG8Uint, {300.7, 7.9}, {255, 7}},
        {RG16Sint, {-40000, -2.9}, {0x00, 0x80, 0xFE, 0xFF}},
        {RG32Uint, {5e9, -1}, {255, 255, 255, 255, 0, 0, 0, 0}},
        {RG16Float, {1, -2}, {0x00, 0x3C, 0x00, 0xC0}},
        {RG16BFloat, {1.00390625, 1.01171875}, {0x80, 0x3F, 0x82, 0x3F}},  // both ties go to even
        {RGBA32Float, {1, 2, 0, -1}, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x80, 0xBF}},
        {RGB565Unorm, {1, 0, 0, 0}, {0x00, 0xF8}},
        {RGB5A1Unorm, {0, 0, 1, 1}, {0x3F, 0x00}},
        {A1RGB5Unorm, {0, 0, 1, 1}, {0x1F, 0x80}},
        {RGB10A2Uint, {1, 2, 3, 9}, {0x01, 0x08, 0x30, 0xC0}},
        {RG11B10Float, {1, -1, 1e9}, {0xC0, 0x03, 0xC0, 0xF7}},
        {RG11B10Float, {std::ldexp(1, -20), INFINITY, 1.99}, {0x01, 0x00, 0x3E, 0x80}},
        {RGB9E5Float, {1, 0.5, 0}, {0x00, 0x01, 0x01, 0x80}},
        {RGB9E5Float, {0.9999, 0, 0}, {0x00, 0x01, 0x00, 0x80}},  // rounding raises the exponent
        {BGR10_XR, {1, 0, -1, 0}, {0x00, 0x00, 0xE6, 0xF7}},
        {BGRA10_XR, {2, 1, 0, 1}, {0x00, 0x60, 0x80, 0xDF, 0xC0, 0xFF, 0x80, 0xDF}},
        {R12X4Unorm, {1}, {0xF0, 0xFF}},
        {Invalid, {}, {}},
        {BC1_RGBA, {}, {}},
        {Depth32Float, {}, {}},
        {YCbCr8_420_2Plane, {}, {}},
    };
    for (const auto& [format, color, expected] : cases) EXPECT_EQ(packed(format, color), expected) << rawValue(format);
}

TEST(PackColor, AgreesWithTheDriverOnTexelSizes) {
    // The range is walked by raw value, whether or not the enum names it, and each packable format
    // also gets the overrun check.
    for (uint64_t value = 0; value < 700; ++value) {
        const NVXPixelFormat format{value};
        const size_t size = packed(format, {}).size();
        if (size == 0) continue;
        // The result is dereferenced directly, so the driver's table must know each format that
        // the packer gives a size for.
        EXPECT_EQ(size, ZVK::W9X::TextureFormatTable::chooseTextureFormat(format)->bytesPerElement) << value;
    }
}

}  // namespace
