/*
 * Packs a sampler's custom border colour into two descriptor words, in the bit layout of the
 * chosen pixel format. The format decides the width of each channel and the order in which
 * channels are stored. Each stored position then looks up its source channel, and that channel's
 * raw word is converted according to the component type.
 */
#include <algorithm>
#include <cmath>

#include "hardware/zvka_sampler_descriptor.h"
#include "hardware/zvka_sampler_state.h"
#include "hardware/zvka_texture_format.h"
#include "support/zvks_half.h"

namespace ZVK::SamplerStateEncoderGen4 {
namespace {

using Swizzle = eZVKTextureFormatSwizzle;

// Widths are indexed by colour channel, red first, not by stored position. A width of zero makes
// normalized and integer channels zero.
struct ChannelWidths {
    std::array<unsigned, 4> bits{};
    unsigned scaleShift = 0;  // normalized values get this many fraction bits
};

ChannelWidths channelWidthsOf(const TextureFormat& format) {
    // clang-format off
    switch (format.hardwareFormat) {
        case 0: case 1: case 10: case 40: case 116: case 117: case 118:
            // The border is given after the transfer function, where 8 bits are too few.
            if (format.gammaEncoding != eZVKTextureFormatGammaEncoding::Linear) return {{12, 12, 12, 8}};
            return {{8, 8, 8, 8}};
        case 9: case 17: case 35: case 37: case 39: case 50: return {{16, 16, 16, 16}};
        case 11: return {{5, 6, 5, 0}};
        case 12: return {{4, 4, 4, 4}};
        case 13: return {{1, 5, 5, 5}};
        case 14: return {{5, 5, 5, 1}};
        case 33: case 49: case 56: return {{32, 32, 32, 32}};
        case 38: return {{10, 10, 10, 2}};
        case 119: case 120: return {{8, 8, 8, 8}, 6};
        default: return {};
    }
    // clang-format on
}

// Which of the colour's channels each stored channel takes.
Swizzle storageOrderOf(Swizzle sampleSwizzle) {
    // The left side is how sampling rearranges the stored channels, the right side its inverse.
    // For "000R" the one stored channel is read as alpha, so the first position has to take the
    // colour's alpha.
    static constexpr std::pair<Swizzle, Swizzle> kOrders[] = {
        {Swizzle("0001"), Swizzle("RGBA")}, {Swizzle("R001"), Swizzle("RGBA")}, {Swizzle("RG01"), Swizzle("RGBA")},
        {Swizzle("RRR1"), Swizzle("RGBA")}, {Swizzle("RGB1"), Swizzle("RGBA")}, {Swizzle("RRRR"), Swizzle("RGBA")},
        {Swizzle("RGRR"), Swizzle("RGBA")}, {Swizzle("RGBR"), Swizzle("RGBA")}, {Swizzle("RGBG"), Swizzle("RGBA")},
        {Swizzle("RGBA"), Swizzle("RGBA")}, {Swizzle("BGR1"), Swizzle("BGRA")}, {Swizzle("BGRR"), Swizzle("BGRA")},
        {Swizzle("BGRA"), Swizzle("BGRA")}, {Swizzle("000R"), Swizzle("A000")}, {Swizzle("ABGR"), Swizzle("ABGR")},
        {Swizzle("RRRG"), Swizzle("RA00")}, {Swizzle("ARGB"), Swizzle("GBAR")}};
    for (const auto& [sampled, stored] : kOrders) {
        if (sampled == sampleSwizzle) return stored;
    }
    return {};
}

uint32_t normalized(float value, bool isSigned, unsigned width, unsigned shift) {
    // NaN has to be caught here, since `std::clamp` lets it through and converting it to an
    // integer is undefined.
    if (width == 0 || std::isnan(value)) return 0;
    // A signed value gives up one bit for the sign, so 8 bits scale by 127 and -1 becomes 0x81.
    // With a shift of 6, an unsigned 1.0 becomes 255 << 6 = 16320, which takes 14 bits. The
    // fraction is cut off, not rounded.
    const auto scale = static_cast<float>(lowBits(width - isSigned) << shift);
    const auto scaled = static_cast<int64_t>(std::clamp(value, isSigned ? -1.0f : 0.0f, 1.0f) * scale);
    return low32(static_cast<uint64_t>(scaled) & lowBits(width + shift));
}

uint32_t convertChannel(uint32_t word, eZVKTextureFormatComponentType type, unsigned width, unsigned shift) {
    using enum eZVKTextureFormatComponentType;
    const auto value = std::bit_cast<float>(word);
    switch (type) {
        case UnsignedNormalized: return normalized(value, false, width, shift);
        case SignedNormalized: return normalized(value, true, width, shift);
        case UnsignedInteger: return word & low32(lowBits(width));
        // Joins the sign bit to the low bits: -3 at width 8 is 0x80 | 0x7D = 0xFD. Values out of
        // range are not saturated. The test for zero keeps `width - 1` from wrapping into an
        // invalid shift.
        case SignedInteger: return width ? word >> 31 << (width - 1) | (word & low32(lowBits(width - 1))) : 0;
        // 32-bit floats keep their exact bits; any other width is encoded as a half.
        case Float: return width == 32 ? word : halfFromFloat(value);
        default: return 0;
    }
}

}  // namespace

SamplerBorderColorFields::SamplerBorderColorFields(const SamplerDescriptor& key) {
    if (!key.hasCustomBorderColor()) return;
    const TextureFormat& format =
        *W9X::TextureFormatTable::chooseTextureFormat(key.pixel_format_for_custom_border_color);
    const ChannelWidths widths = channelWidthsOf(format);
    const Swizzle order = storageOrderOf(format.sampleSwizzle);

    const auto stored = [&](unsigned position) -> uint32_t {
        // A constant zero has no colour channel, so it must return before the subtraction forms an
        // index.
        if (order.source(position) == Swizzle::kZero) return 0;
        const unsigned channel = order.source(position) - Swizzle::kRed;
        return convertChannel(key.custom_border_color[channel], format.componentType, widths.bits[channel],
                              widths.scaleShift);
    };
    word0 = kBordercolorc0(stored(0)) | kBordercolorc1(stored(1));
    word1 = kBordercolorc2(stored(2)) | kBordercolorc3(stored(3));
}

}  // namespace ZVK::SamplerStateEncoderGen4
