// The texture codec as the region routines see it: one macroblock of linear pixels to its headers and slot, and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/zvks_texture_coding.h"

namespace ZVK::OrvaneCompressionGen2 {

// How a sample divides into channels. Formats that differ only in channel order or meaning share a layout.
enum class PixelFormat : uint8_t {
    R8 = 0,
    R10X6 = 1,
    R12X4 = 2,
    R16 = 3,
    RG8 = 4,
    RG10X12 = 5,
    RG12X8 = 6,
    B5G6R5 = 7,
    ABGR4 = 8,
    BGR5A1 = 9,
    A1BGR5 = 10,
    RG16 = 11,
    RG11B10F = 12,
    RGB10A2 = 13,
    RGB9E5 = 14,
    RGBA8 = 15,
    R32 = 16,
    RG32 = 17,
    RGBA16 = 18,
    BGRA10XR = 19,
    RGBA32 = 20,
};
inline constexpr unsigned kPixelFormatCount = 21;

// Which subblocks make a macroblock, and in which order they are stored.
enum class SubblockOrder : uint8_t {
    Gpu = 0,          // Twiddled and tiled textures: 8 subblocks, in two halves of four.
    SharedSmall = 1,  // Shared surfaces: 2 x 4 subblocks in rows, 16 x 16 pixels.
    SharedLarge = 2,  // Shared surfaces: 4 x 8 subblocks in rows, 32 x 32 pixels.
};

// One instance of the codec. Its operations keep no state, allocate nothing and take no lock.
struct MacroblockCodec {
    uint32_t width, height;  // pixels
    uint32_t pixelBytes;     // all samples of one pixel
    uint32_t headerBytes, slotBytes;
    // Reads only the valid pixels. Writes every header, and nothing outside the slot.
    void (*compressMacroblock)(const uint8_t* pixels, size_t bytesPerRow, uint8_t* slot, uint8_t* headers,
                               uint8_t validWidth, uint8_t validHeight, eZVKTextureFormatComponentType);
    // Writes the whole macroblock. Reads nothing outside the slot, whatever the headers say.
    void (*decompressMacroblock)(uint8_t* pixels, size_t bytesPerRow, const uint8_t* slot, const uint8_t* headers,
                                 eZVKTextureFormatComponentType);
};

// Null when the format has no such instance.
const MacroblockCodec* findMacroblockCodec(PixelFormat, unsigned samples, bool storeRaw, SubblockOrder,
                                           ZVKTextureFootprint);

}  // namespace ZVK::OrvaneCompressionGen2
