/*
 * Turns a colour into the bytes of one texel, driven by a table that gives each format's channel
 * order, widths and encoding. NVXPackColor finds the table row and hands it to pack, which walks
 * the channels from the lowest bits up. For each channel, channelValue picks the number and
 * applies the sRGB curve, encodeChannel turns it into an integer code, and pack masks that code
 * and places it in a 128-bit integer. The shared-exponent format takes its own path, because its
 * channels cannot be encoded separately. The low bytes of the integer are then copied out.
 */
#include "runtime/pack_color.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/half.h"

namespace {

enum class Encoding { Unorm, Snorm, Uint, Sint, Float, BFloat, ExtendedRange, SharedExponent };
enum class Gamma { Linear, SRGB };

struct TexelLayout {
    NVXPixelFormat format;
    std::string_view channels;  // from the lowest bits up; X is padding, which holds one
    // Entries past the number of channels are ignored, so k8 serves one, two or four channels
    // alike.
    std::array<uint8_t, 4> bits;
    Encoding encoding;
    Gamma gamma = Gamma::Linear;
    // The width in bits includes these. A 16-bit channel with 6 unused bits holds a 10-bit code in
    // bits 6 to 15.
    uint8_t unusedLowBits = 0;  // of each channel
};

using Format = NVXPixelFormat;
using enum Encoding;
using enum Gamma;

constexpr std::array<uint8_t, 4> k8{8, 8, 8, 8}, k16{16, 16, 16, 16}, k32{32, 32, 32, 32}, k1010102{10, 10, 10, 2};

// A format without a row here makes NVXPackColor give 0. Channel names run from the lowest bits,
// so RGB565 reads "BGR": blue in bits 0 to 4, green in 5 to 10, red in 11 to 15.
constexpr TexelLayout kLayouts[] = {
    {Format::A8Unorm, "A", k8, Unorm},
    {Format::R8Unorm, "R", k8, Unorm},
    {Format::R8Unorm_sRGB, "R", k8, Unorm, SRGB},
    {Format::R8Snorm, "R", k8, Snorm},
    {Format::R8Uint, "R", k8, Uint},
    {Format::R8Sint, "R", k8, Sint},
    {Format::RG8Unorm, "RG", k8, Unorm},
    {Format::RG8Unorm_sRGB, "RG", k8, Unorm, SRGB},
    {Format::RG8Snorm, "RG", k8, Snorm},
    {Format::RG8Uint, "RG", k8, Uint},
    {Format::RG8Sint, "RG", k8, Sint},
    {Format::RGBA8Unorm, "RGBA", k8, Unorm},
    {Format::RGBA8Unorm_sRGB, "RGBA", k8, Unorm, SRGB},
    {Format::RGBA8Snorm, "RGBA", k8, Snorm},
    {Format::RGBA8Uint, "RGBA", k8, Uint},
    {Format::RGBA8Sint, "RGBA", k8, Sint},
    {Format::BGRA8Unorm, "BGRA", k8, Unorm},
    {Format::BGRA8Unorm_sRGB, "BGRA", k8, Unorm, SRGB},
    {Format::ARGB8Unorm, "ARGB", k8, Unorm},
    {Format::ARGB8Unorm_sRGB, "ARGB", k8, Unorm, SRGB},
    {Format::RGBX8Unorm, "RGBX", k8, Unorm},
    {Format::RGBX8Unorm_sRGB, "RGBX", k8, Unorm, SRGB},
    {Format::RGBX8Snorm, "RGBX", k8, Snorm},
    {Format::RGBX8Uint, "RGBX", k8, Uint},
    {Format::RGBX8Sint, "RGBX", k8, Sint},

    {Format::R16Unorm, "R", k16, Unorm},
    {Format::R16Snorm, "R", k16, Snorm},
    {Format::R16Uint, "R", k16, Uint},
    {Format::R16Sint, "R", k16, Sint},
    {Format::R16Float, "R", k16, Float},
    {Format::R16BFloat, "R", k16, BFloat},
    {Format::RG16Unorm, "RG", k16, Unorm},
    {Format::RG16Snorm, "RG", k16, Snorm},
    {Format::RG16Uint, "RG", k16, Uint},
    {Format::RG16Sint, "RG", k16, Sint},
    {Format::RG16Float, "RG", k16, Float},
    {Format::RG16BFloat, "RG", k16, BFloat},
    {Format::RGBA16Unorm, "RGBA", k16, Unorm},
    {Format::RGBA16Snorm, "RGBA", k16, Snorm},
    {Format::RGBA16Uint, "RGBA", k16, Uint},
    {Format::RGBA16Sint, "RGBA", k16, Sint},
    {Format::RGBA16Float, "RGBA", k16, Float},
    {Format::RGBA16BFloat, "RGBA", k16, BFloat},
    {Format::RGBX16Uint, "RGBX", k16, Uint},
    {Format::RGBX16Sint, "RGBX", k16, Sint},
    {Format::RGBX16Float, "RGBX", k16, Float},

    {Format::R32Uint, "R", k32, Uint},
    {Format::R32Sint, "R", k32, Sint},
    {Format::R32Float, "R", k32, Float},
    {Format::RG32Uint, "RG", k32, Uint},
    {Format::RG32Sint, "RG", k32, Sint},
    {Format::RG32Float, "RG", k32, Float},
    {Format::RGBA32Uint, "RGBA", k32, Uint},
    {Format::RGBA32Sint, "RGBA", k32, Sint},
    {Format::RGBA32Float, "RGBA", k32, Float},
    {Format::RGBX32Uint, "RGBX", k32, Uint},
    {Format::RGBX32Sint, "RGBX", k32, Sint},
    {Format::RGBX32Float, "RGBX", k32, Float},

    {Format::RGB565Unorm, "BGR", {5, 6, 5}, Unorm},
    {Format::RGB5A1Unorm, "ABGR", {1, 5, 5, 5}, Unorm},
    {Format::RGBA4Unorm, "ABGR", {4, 4, 4, 4}, Unorm},
    {Format::A1RGB5Unorm, "BGRA", {5, 5, 5, 1}, Unorm},
    {Format::BGRA4Unorm, "BGRA", {4, 4, 4, 4}, Unorm},
    {Format::RGB10A2Unorm, "RGBA", k1010102, Unorm},
    {Format::RGB10A2Unorm_sRGB, "RGBA", k1010102, Unorm, SRGB},
    {Format::BGR10A2Unorm, "BGRA", k1010102, Unorm},
    {Format::BGR10A2Unorm_sRGB, "BGRA", k1010102, Unorm, SRGB},
    {Format::RGB10A2Uint, "RGBA", k1010102, Uint},
    {Format::RG11B10Float, "RGB", {11, 11, 10}, Float},
    {Format::RGB9E5Float, "RGB", {9, 9, 9}, SharedExponent},

    {Format::BGR10_XR, "BGRX", k1010102, ExtendedRange},
    {Format::BGRA10_XR, "BGRA", k16, ExtendedRange, Linear, 6},
    {Format::R10X6Unorm, "R", k16, Unorm, Linear, 6},
    {Format::RG10X12Unorm, "RG", k16, Unorm, Linear, 6},
    {Format::BGR10_XR_sRGB, "BGRX", k1010102, ExtendedRange, SRGB},
    {Format::BGRA10_XR_sRGB, "BGRA", k16, ExtendedRange, SRGB, 6},
    {Format::R10X6Unorm_sRGB, "R", k16, Unorm, SRGB, 6},
    {Format::RG10X12Unorm_sRGB, "RG", k16, Unorm, SRGB, 6},
    {Format::R12X4Unorm, "R", k16, Unorm, Linear, 4},
    {Format::RG12X8Unorm, "RG", k16, Unorm, Linear, 4},
};

// NaN needs its own case: std::clamp would hand it back, and it has no integer value to convert
// to.
double clampNumber(double value, double low, double high) {
    return std::isnan(value) ? 0 : std::clamp(value, low, high);
}

// Mirrored about 0, for the extended-range formats.
double srgbFromLinear(double value) {
    const double magnitude = std::abs(value);
    // The curve is a straight line near 0 and a power above it. A linear 0.5 becomes about 0.7354,
    // which is code 188 in 8 bits.
    const double curved = magnitude <= 0.0031308 ? 12.92 * magnitude : 1.055 * std::pow(magnitude, 1 / 2.4) - 0.055;
    return std::copysign(curved, value);
}

uint32_t brainFloatBits(float value) {
    constexpr uint32_t kQuietNaN = 0x7FC0;
    const auto bits = std::bit_cast<uint32_t>(value);
    // Rounds to nearest, ties to even, by adding just under half, plus one if the lowest kept bit
    // is set: 0x3F808000 gives 0x3F80, but 0x3F818000 gives 0x3F82. NaN stays out of the sum,
    // where 0x7F800001 would turn into infinity.
    return std::isnan(value) ? kQuietNaN : (bits + 0x7FFF + (bits >> 16 & 1)) >> 16;
}

// Five exponent bits and no sign. Finite values stop at the largest finite one.
uint32_t unsignedFloatBits(double value, int fractionBits) {
    constexpr int kMinExponent = -14;
    const uint32_t infinity = 31u << fractionBits;
    if (std::isnan(value)) return infinity | 1u << (fractionBits - 1);
    // Without a sign bit, negative values become 0, negative infinity included.
    if (value <= 0) return 0;
    if (std::isinf(value)) return infinity;

    // The significand's leading one, and a carry out of rounding it, both add to the exponent field.
    const int exponent = std::max(std::ilogb(value), kMinExponent);
    // Below the smallest normal exponent the scaled value stays under 1 << fractionBits, so the
    // exponent field stays 0 and the result is a denormal.
    const auto significand = static_cast<uint32_t>(std::nearbyint(std::ldexp(value, fractionBits - exponent)));
    // For 1.0 with 6 fraction bits this is (14 << 6) + 64 = 960, which is exponent field 15 and
    // fraction 0. A finite value too large, such as 1e6, stops at 1983, one below infinity.
    return std::min((static_cast<uint32_t>(exponent - kMinExponent) << fractionBits) + significand, infinity - 1);
}

uint32_t floatBits(double value, int bits) {
    if (bits == 32) return std::bit_cast<uint32_t>(static_cast<float>(value));
    if (bits == 16) return Platform::halfFromFloat(static_cast<float>(value));
    return unsignedFloatBits(value, bits - 5);
}

// Bits above the channel's width may be set.
int64_t encodeChannel(double value, Encoding encoding, int bits) {
    const double unsignedMax = std::ldexp(1, bits) - 1;
    const double signedMax = std::ldexp(1, bits - 1) - 1;
    switch (encoding) {
        case Unorm: return std::llround(clampNumber(value, 0, 1) * unsignedMax);
        // The lowest code is not used: in 8 bits, -1 gives -127, not -128.
        case Snorm: return std::llround(clampNumber(value, -1, 1) * signedMax);
        // The integer encodings drop the fraction, so 2.9 gives 2.
        case Uint: return static_cast<int64_t>(clampNumber(value, 0, unsignedMax));
        case Sint: return static_cast<int64_t>(clampNumber(value, -signedMax - 1, signedMax));
        case BFloat: return brainFloatBits(static_cast<float>(value));
        case ExtendedRange: {
            constexpr double kCodeOfZero = 384, kCodesPerUnit = 510;
            // Clamps the code, not the value, so numbers below 0 and above 1 survive. In 10 bits,
            // 0 gives 384, 1 gives 894, and the range is about -0.75 to 1.25.
            return std::llround(clampNumber(value * kCodesPerUnit + kCodeOfZero, 0, unsignedMax));
        }
        default: return floatBits(value, bits);
    }
}

// Three 9-bit significands under the 5-bit exponent of the largest.
uint32_t packSharedExponent(const NVXClearColor& color) {
    constexpr int kSignificandBits = 9, kBias = 15;
    // The largest significand under the largest exponent: 511 * 2^(31 - 15 - 9) = 65408. Clamping
    // to it keeps the exponent within 5 bits.
    constexpr double kLargest = 65408;
    const double red = clampNumber(color.red, 0, kLargest);
    const double green = clampNumber(color.green, 0, kLargest);
    const double blue = clampNumber(color.blue, 0, kLargest);

    int exponent = 0;
    // Captures the exponent by reference, so calls after the steps below use the adjusted one.
    const auto significand = [&](double value) {
        return static_cast<uint32_t>(std::llround(std::ldexp(value, kBias + kSignificandBits - exponent)));
    };
    const double largest = std::max({red, green, blue});
    // Black keeps exponent 0, as ilogb has no useful result for 0.
    if (largest > 0) exponent = std::max(std::ilogb(largest) + 1 + kBias, 0);
    // Rounding can carry the largest significand to 512, which needs a tenth bit. For 0.9999 the
    // exponent 15 gives 512, so it becomes 16 and the significand 256.
    if (significand(largest) >> kSignificandBits) ++exponent;
    return significand(red) | significand(green) << 9 | significand(blue) << 18 | static_cast<uint32_t>(exponent) << 27;
}

double channelValue(const NVXClearColor& color, char channel, Gamma gamma) {
    // Alpha returns before the gamma step, so it stays linear in sRGB formats too.
    if (channel == 'A') return color.alpha;
    if (channel == 'X') return 1;
    const double value = channel == 'R' ? color.red : channel == 'G' ? color.green : color.blue;
    return gamma == SRGB ? srgbFromLinear(value) : value;
}

// Wide enough for four 32-bit channels. While pack runs, bits is also the position of the next
// channel.
struct Texel {
    unsigned __int128 value = 0;
    int bits = 0;
};

Texel pack(const TexelLayout& layout, const NVXClearColor& color) {
    if (layout.encoding == SharedExponent) return {packSharedExponent(color), 32};

    Texel texel;
    for (size_t i = 0; i < layout.channels.size(); ++i) {
        const int bits = layout.bits[i] - layout.unusedLowBits;
        const int64_t code =
            encodeChannel(channelValue(color, layout.channels[i], layout.gamma), layout.encoding, bits);
        // The mask cuts off the sign bits of a negative code, which would otherwise overwrite the
        // channels above: -1 in 8 bits becomes 0xFF. The field is widened before it is shifted,
        // since offsets can pass 64.
        const decltype(Texel::value) field = static_cast<uint64_t>(code) & ((uint64_t{1} << bits) - 1);
        // The unused low bits stay 0, so 1.0 in R10X6Unorm gives 1023 << 6 = 0xFFC0.
        texel.value |= field << (texel.bits + layout.unusedLowBits);
        texel.bits += layout.bits[i];
    }
    return texel;
}

}  // namespace

size_t NVXPackColor(NVXPixelFormat format, const NVXClearColor& color,
                    std::span<uint8_t, kNVXMaxPackedColorBytes> bytes) {
    const auto* layout = std::ranges::find(kLayouts, format, &TexelLayout::format);
    if (layout == std::end(kLayouts)) return 0;

    const Texel texel = pack(*layout, color);
    const size_t size = texel.bits / 8;
    // Copies from the integer's first byte, which is its lowest on a little-endian host.
    std::memcpy(bytes.data(), &texel.value, size);
    return size;
}
