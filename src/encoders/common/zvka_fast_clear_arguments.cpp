#include "encoders/common/zvka_fast_clear_arguments.h"

#include <nuvra/sarvel.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "hardware/zvka_interchange_geometry.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK::BlitDispatchParametersGen2_2 {
namespace {

constexpr uint32_t kWideTileWidth = 32;
constexpr uint32_t kPackedTexelBytes = 5;
constexpr uint16_t kUncompressedMode = 8;

// Four 10-bit channels in 40 bits.
bool isPacked40(uint32_t format) { return format == 552 || format == 553 || (format >= 630 && format <= 641); }

// Lossy formats whose lightest footprint has a mode of its own.
bool hasOwnLightMode(uint32_t format) {
    constexpr uint32_t kFormats[] = {90, 91, 94, 554, 555, 586, 587, 628, 629};
    return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

uint32_t formatCode(const Texture& texture) { return static_cast<uint32_t>(texture.pixelFormat); }

uint32_t elementBytesOf(const Texture& texture, uint32_t plane) { return texture.format->planeBytesPerElement[plane]; }

uint16_t compressionModeOf(const Texture& texture, uint32_t absoluteLevel, uint32_t plane) {
    if (!texture.compressionMetadata || absoluteLevel >= texture.compressedLevelCount()) return kUncompressedMode;
    switch (texture.layoutSettings.footprintOfPlane(plane)) {
        case ZVKTextureFootprint(3): return 4;
        case ZVKTextureFootprint(2): return 5;
        case ZVKTextureFootprint(1): return hasOwnLightMode(formatCode(texture)) ? 7 : 6;
        default: return kUncompressedMode;
    }
}

template <class T>
void put(uint8_t* block, size_t offset, T value) {
    storeUnaligned(block + offset, value);
}

void writeClearValue(uint8_t* block, const uint8_t* value, uint32_t e, uint32_t t, bool wide) {
    uint8_t* const field = block + offsetof(FastClearArguments, clearValue);
    constexpr size_t kFieldBytes = sizeof(FastClearArguments::clearValue);
    if (wide) {
        // Four copies side by side, as far as they fit into the field; a plane without element bytes has none.
        const size_t bytes = e == 0 ? 0 : std::min<size_t>(4 * (t / 4), kFieldBytes);
        for (size_t at = 0; at < bytes; ++at) field[at] = value[at % e];
    } else if (t >= 1 && t <= 3) {
        for (uint32_t at = 0; at < 4; at += t) std::memcpy(field + at, value, std::min<size_t>(t, kFieldBytes - at));
    } else if (t == kPackedTexelBytes) {
        uint64_t packed = 0;
        for (unsigned channel = 0; channel < 4; ++channel) {
            const uint64_t component = loadUnaligned<uint16_t>(value + 2 * channel) >> 6;
            packed |= component << (10 * channel);
        }
        for (size_t copy = 0; copy < 2; ++copy) {
            put(field + 5 * copy, 0, low32(packed));
            field[5 * copy + 4] = static_cast<uint8_t>(packed >> 32);
        }
    } else {
        std::memcpy(field, value, std::min<size_t>(4 * (t / 4), kFieldBytes));
    }
}

uint32_t tileRowPitch(const Texture& texture, uint32_t absoluteLevel, uint32_t e, uint32_t t, bool wide,
                      uint16_t mode) {
    uint32_t b = e;
    if (wide) {
        b = 4 * e;
    } else if (mode == 4 && t != kPackedTexelBytes) {
        b = std::max(e, 2u) / 2;
    } else if (mode == 6 && t == kPackedTexelBytes) {
        b = 4;
    }
    const uint32_t n = b * texture.sampleCount;
    const uint32_t log = n ? static_cast<uint32_t>(std::bit_width(n) - 1) : 0;
    const uint32_t tileWidth = 128 >> (log / 2), tileHeight = 128 >> ((log + 1) / 2);
    const uint32_t unit = mode == 4 && t == 1 ? 256 : tileWidth;
    const uint32_t levelWidth = Texture::sizeAtLevel(texture.width, absoluteLevel);
    return tileHeight * texture.sampleCount * unit * divideRoundingUp(levelWidth, unit);
}

}  // namespace

bool hasWideTiles(const Texture& texture) {
    if (!texture.compressionMetadata || !texture.isInterchange()) return false;
    const uint32_t width =
        texture.surface
            ? SarvelGetCompressedTileWidthOfPlane(texture.surface, texture.surfacePlane)
            : InterchangeTiledMemory::getPlaneInfo(0, texture.pixelFormat, texture.format->bytesPerElement).tileWidth;
    return width == kWideTileWidth;
}

uint32_t getFastClearShaderTexelSize(const Texture& texture, uint32_t plane) {
    if (isPacked40(formatCode(texture))) return kPackedTexelBytes;
    const uint32_t e = elementBytesOf(texture, plane);
    return hasWideTiles(texture) ? 4 * e : e;
}

void setupFastClearArguments(uint8_t* block, uint32_t& threadsPerTexel, const uint8_t* clearValue,
                             const Texture& texture, uint32_t level, uint32_t plane, uint32_t firstColumn,
                             uint32_t firstRow, uint32_t levelWidth, uint32_t levelHeight) {
    const uint32_t e = elementBytesOf(texture, plane);
    const bool wide = hasWideTiles(texture);
    const uint32_t t = getFastClearShaderTexelSize(texture, plane);
    const uint32_t absoluteLevel = texture.firstLevel + level;

    const bool swaps = texture.isInterchange() && texture.rotation == eZVKTextureRotation::Transpose;
    put(block, offsetof(FastClearArguments, levelWidth), swaps ? levelHeight : levelWidth);
    put(block, offsetof(FastClearArguments, levelHeight), swaps ? levelWidth : levelHeight);
    put(block, offsetof(FastClearArguments, firstColumn), swaps ? firstRow : firstColumn);
    put(block, offsetof(FastClearArguments, firstRow), swaps ? firstColumn : firstRow);
    put(block, offsetof(FastClearArguments, sampleCount), texture.sampleCount);
    put<uint8_t>(block, offsetof(FastClearArguments, isTiled), texture.isTiled());

    writeClearValue(block, clearValue, e, t, wide);
    put<uint8_t>(block, offsetof(FastClearArguments, hasWideTiles), wide);
    const uint16_t mode = compressionModeOf(texture, absoluteLevel, plane);
    put(block, offsetof(FastClearArguments, compressionMode), mode);
    if (texture.isTiled())
        put(block, offsetof(FastClearArguments, tileRowPitch), tileRowPitch(texture, absoluteLevel, e, t, wide, mode));

    // The code is one byte, repeated: a plane without element bytes, whose size is no texel size, gets 0xFF.
    const uint32_t s = wide ? t / 4 - 1 : t - 1;
    const auto code = static_cast<uint8_t>(s == 0 ? 0x60 : e == 16 ? 7 : s);
    put(block, offsetof(FastClearArguments, texelSizeCode), code * 0x01010101u);
    threadsPerTexel = (t + 1) / 2;
}

}  // namespace ZVK::BlitDispatchParametersGen2_2
