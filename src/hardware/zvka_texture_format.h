// What the GPU knows about each pixel format.
#pragma once

#include <nuvra/pixel_format.h>

#include <cstdint>

#include "support/zvks_texture_coding.h"

namespace ZVK {

// How channels are stored, also in tile memory.
enum class eZVKTextureFormatEncoding : uint32_t {
    Invalid,
    SRGBUnorm8,
    Snorm8,
    Unorm8,
    Sint8,
    Uint8,
    Snorm16,
    Unorm16,
    Sint16,
    Uint16,
    Sint32,
    Uint32,
    F16,
    F16SignedClamped,
    F16UnsignedClamped,
    XR10,
    XRF16,
    F32,
    Uint1010102,
    Unorm1010102,
    F9e5,
    F111110,
    SRGBXR10,
};

// Which stored channels pass through a non-linear transfer function.
enum class eZVKTextureFormatGammaEncoding : uint32_t { Linear, First, FirstTwo, FirstThree, LastThree };

enum class eZVKTextureFormatYUVType : uint32_t { None, Chroma444, Chroma422, Chroma420 };

enum class TextureDepthKind : uint32_t { None, Unorm16, Float32 };

// Where red, green, blue and alpha come from. The word is a table of three-bit sources, indexed by source.
struct eZVKTextureFormatSwizzle {
    // The values of the API's swizzle.
    enum Source : uint32_t { kZero, kOne, kRed, kGreen, kBlue, kAlpha };

    uint32_t word = 0;

    constexpr eZVKTextureFormatSwizzle() = default;
    // From the four sources, as in "BGR1".
    consteval eZVKTextureFormatSwizzle(const char (&sources)[5]) {
        for (unsigned channel = 0; channel < 4; ++channel) {
            uint32_t source = kZero;
            while ("01RGBA"[source] != sources[channel]) ++source;
            setSource(channel, source);
        }
    }

    constexpr uint32_t source(unsigned channel) const { return resolve(kRed + channel); }
    constexpr void setSource(unsigned channel, uint32_t source) { word |= source << 3 * (kRed + channel); }

    // What a view that asks for `wanted` gets. The two constants stand for themselves.
    constexpr uint32_t resolve(uint32_t wanted) const {
        return wanted == kOne ? kOne : wanted <= kAlpha ? word >> 3 * wanted & 7 : kZero;
    }

    friend constexpr bool operator==(eZVKTextureFormatSwizzle, eZVKTextureFormatSwizzle) = default;
};

// A texture's own swizzle is a key of one source for each channel, red in the low byte.
inline constexpr uint32_t kIdentitySwizzleKey = 0x05040302;

constexpr uint32_t swizzleKeySource(uint32_t key, unsigned channel) { return key >> 8 * channel & 0xFF; }

struct BlockDimensions {
    uint32_t width, height;
    friend constexpr bool operator==(BlockDimensions, BlockDimensions) = default;
};

// In texels, by `TextureFormat::blockSize`.
inline constexpr BlockDimensions kBlockDimensions[] = {
    {1, 1}, {4, 2}, {4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 4},   {8, 5},
    {8, 6}, {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};

// One row of the format table. Rows are static: keep the pointer, and compare rows by address.
struct TextureFormat {
    enum Capability : uint32_t { kColor = 0x3, kDepth = 0x4, kStencil = 0x8 };

    uint32_t hardwareFormat = 0;
    eZVKTextureFormatComponentType componentType{};
    uint32_t planeCount = 1;
    uint32_t channelCount = 0;
    eZVKTextureFormatEncoding encoding{};
    uint32_t codeA = 0, codeB = 0;  // hardware codes that the driver has no use for
    uint8_t formatClass = 0;        // log2 of the width alignment of large levels
    uint8_t bytesPerElement = 0;    // of a texel or a block; 0 where samples are not whole bytes
    uint8_t planeBytesPerElement[2] = {};
    uint32_t blockSize = 0;
    uint32_t capabilities = 0;
    eZVKTextureFormatSwizzle sampleSwizzle{};
    eZVKTextureFormatSwizzle writeSwizzle{};
    eZVKTextureFormatYUVType chromaSubsampling{};
    uint32_t outputMapping = 0;  // for the compiler's render-target description
    TextureDepthKind depthKind{};
    eZVKTextureFormatGammaEncoding gammaEncoding{};

    constexpr BlockDimensions blockDimensions() const { return kBlockDimensions[blockSize]; }
    constexpr bool isBlockCompressed() const { return blockSize != 0; }
    constexpr bool isColor() const { return capabilities & kColor; }
    constexpr bool hasDepth() const { return capabilities & kDepth; }
    constexpr bool hasStencil() const { return capabilities & kStencil; }
    constexpr bool isDepthOrStencil() const { return hasDepth() || hasStencil(); }

    // State words carry the second plane's address. A stencil plane is reached through a view instead.
    constexpr bool hasSeparateSecondPlane() const { return planeCount >= 2 && depthKind == TextureDepthKind::None; }
    // Depth in the first plane, stencil in the second.
    constexpr bool hasSeparateStencilPlane() const { return planeCount >= 2 && depthKind != TextureDepthKind::None; }

    constexpr bool halvesWidthOfPlane(uint32_t plane) const {
        return halvesHeightOfPlane(plane) || (plane == 1 && chromaSubsampling == eZVKTextureFormatYUVType::Chroma422);
    }
    constexpr bool halvesHeightOfPlane(uint32_t plane) const {
        return plane == 1 && chromaSubsampling == eZVKTextureFormatYUVType::Chroma420;
    }
};

// The 16-bit float formats, by the hardware code that a row and an image state both carry. 0x11 is the one-channel
// layout of the interchange order: an image state of such a texture holds it where its pixel format's row has 0x09.
constexpr bool isHalfFloatFormat(eZVKTextureFormatComponentType type, uint32_t hardwareFormat) {
    return type == eZVKTextureFormatComponentType::Float &&
           (hardwareFormat == 0x09 || hardwareFormat == 0x11 || hardwareFormat == 0x23 || hardwareFormat == 0x32);
}

// The row of every format that this GPU does not have.
extern const TextureFormat texFormatUnsupported;

namespace W9X {

// Neither lookup returns null.
struct TextureFormatTable {
    static const TextureFormat* chooseTextureFormat(NVXPixelFormat);

    // The row for the interchange order. `narrowTiles`: the plane's compressed tiles are not 16 x 16.
    static const TextureFormat* chooseInterchangeFormat(NVXPixelFormat, bool narrowTiles);
};

}  // namespace W9X
}  // namespace ZVK
