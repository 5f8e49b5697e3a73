/*
 * Turns one clear value and a rectangle of macroblocks into the argument block that the fast-clear
 * program reads. Small helpers classify the texture by format, tile width and lossy footprint. The
 * texel size that follows from them steers how the value is repeated, the size code and the thread
 * count. The compression mode has to be settled before the tile-row pitch, which depends on it. No
 * state is kept between calls.
 */
#include "encoders/blit/zvka_blit_fast_clear_arguments.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hardware/zvka_interchange_geometry.h"
#include "resources/zvka_compression_metadata.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Four 10-bit components in 40 bits.
bool isPacked40(uint64_t format) { return format == 552 || format == 553 || (format >= 630 && format <= 641); }

// Lossy formats whose 75 % footprint has a mode of its own.
bool hasOwnThreeQuarterMode(uint64_t format) {
    switch (format) {
        case 90:
        case 91:
        case 94:
        case 554:
        case 555:
        case 586:
        case 587:
        case 628:
        case 629: return true;
        default: return false;
    }
}

uint32_t elementBytesOf(const Texture& texture, uint32_t plane) { return texture.format->planeBytesPerElement[plane]; }

// Shared-surface compression whose tiles are 32 pixels wide.
bool hasWideTiles(const Texture& texture, uint32_t plane) {
    if (!texture.compressionMetadata || !texture.isInterchange()) return false;
    // A texture backed by a surface takes the tile width from that surface; otherwise it is worked
    // out from the plane's pixel format and element size.
    const uint32_t tileWidth = texture.surface ? surfaceTileSize(texture.surface, texture.surfacePlane).width
                                               : InterchangeTiledMemory::getPlaneInfo(plane, texture.pixelFormat,
                                                                                      elementBytesOf(texture, plane))
                                                     .tileWidth;
    return tileWidth == 32;
}

uint16_t compressionModeOf(const Texture& texture, uint32_t level) {
    const CompressionMetadataGen2* metadata = texture.compressionMetadata.get();
    // Mode 8 stands for no lossy footprint: it is given without metadata, for levels past the
    // compressed ones, and for footprints not listed below.
    if (!metadata || level >= metadata->compressedLevelCount) return 8;
    switch (texture.compressionSettings.footprint) {
        case ZVKTextureFootprint::Lossy50: return 4;
        case ZVKTextureFootprint::Lossy62: return 5;
        case ZVKTextureFootprint::Lossy75:
            return hasOwnThreeQuarterMode(static_cast<uint64_t>(texture.pixelFormat)) ? 7 : 6;
        default: return 8;
    }
}

}  // namespace

uint32_t BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(const Texture& texture, uint32_t plane) {
    // The packed formats come first, so they get 5 whatever their plane's element size is. With
    // wide tiles one program texel covers four elements: 4-byte elements give 16.
    if (isPacked40(static_cast<uint64_t>(texture.pixelFormat))) return 5;
    const uint32_t elementBytes = elementBytesOf(texture, plane);
    return hasWideTiles(texture, plane) ? 4 * elementBytes : elementBytes;
}

uint32_t BlitDispatchParametersGen2_2::setupFastClearArguments(FastClearArguments& arguments, const uint8_t* value,
                                                               const Texture& texture, uint32_t level, uint32_t plane,
                                                               const Rectangle& rectangle) {
    const uint32_t elementBytes = elementBytesOf(texture, plane);
    const bool wide = hasWideTiles(texture, plane);
    const uint32_t texelSize = getFastClearShaderTexelSize(texture, plane);

    // A transposed interchange surface has its rows and columns exchanged in memory, so extent and
    // origin must swap together. A 10 by 6 level with its origin at column 2, row 1 becomes 6 by
    // 10 at column 1, row 2.
    const bool swapped = texture.isInterchange() && texture.rotation == eZVKTextureRotation::Transpose;
    arguments.levelWidth = swapped ? rectangle.levelHeight : rectangle.levelWidth;
    arguments.levelHeight = swapped ? rectangle.levelWidth : rectangle.levelHeight;
    arguments.firstColumn = swapped ? rectangle.firstRow : rectangle.firstColumn;
    arguments.firstRow = swapped ? rectangle.firstColumn : rectangle.firstRow;
    arguments.sampleCount = texture.sampleCount;
    arguments.tiled = texture.isTiled();

    // Cleared first because the branches below may fill only part of the field; the bytes they
    // leave stay zero.
    arguments.value = {};
    arguments.wideTiles = wide;
    if (wide) {
        // Four copies side by side, as far as the field holds them.
        const uint32_t bytes = std::min<uint32_t>(4 * (texelSize / 4), arguments.value.size());
        // The modulo restarts the element: 4-byte elements fill all 16 bytes with four copies,
        // while 8-byte ones would need 32 and stop after two.
        for (uint32_t at = 0; at < bytes; ++at) arguments.value[at] = value[at % elementBytes];
    } else if (texelSize <= 3) {
        // Small texels are repeated until at least four bytes are filled: four copies of 1 byte,
        // two of 2 bytes. Three-byte texels start at 0 and 3, so they write six bytes, which the
        // field has room for.
        for (uint32_t at = 0; at < 4; at += texelSize) std::memcpy(&arguments.value[at], value, texelSize);
    } else if (texelSize == 5) {
        uint64_t packed = 0;
        for (uint32_t component = 0; component < 4; ++component) {
            // Keeps the top ten bits of each 16-bit component, so 0xFFFF becomes 0x3FF; component
            // 1 lands in bits 10 to 19 and component 3 ends at bit 39.
            packed |= static_cast<uint64_t>(loadUnaligned<uint16_t>(value + 2 * component) >> 6) << (10 * component);
        }
        for (uint32_t copy = 0; copy < 2; ++copy) {
            // Each copy is stored as four low bytes and then the fifth, giving two texels in bytes
            // 0 to 9.
            storeUnaligned(&arguments.value[5 * copy], static_cast<uint32_t>(packed));
            arguments.value[5 * copy + 4] = static_cast<uint8_t>(packed >> 32);
        }
    } else {
        std::memcpy(arguments.value.data(), value, std::min<size_t>(4 * (texelSize / 4), arguments.value.size()));
    }
    arguments.compressionMode = compressionModeOf(texture, level);

    if (texture.isTiled()) {
        uint32_t tilingBytes = elementBytes;
        if (wide) {
            tilingBytes = 4 * elementBytes;
        } else if (arguments.compressionMode == 4 && texelSize != 5) {
            // Mode 4 tiles as if elements had half their size. The lower bound of 2 keeps a 1-byte
            // element at 1, since zero would have no logarithm below.
            tilingBytes = std::max(elementBytes, 2u) / 2;
        } else if (arguments.compressionMode == 6 && texelSize == 5) {
            tilingBytes = 4;
        }
        // Width and height halve in turn as the bytes per pixel double, so a tile stays at 16384
        // bytes. Four bytes with one sample give 64 by 64, eight give 64 by 32.
        const uint32_t log2Bytes = std::bit_width(tilingBytes * texture.sampleCount) - 1;
        const uint32_t tileWidth = 128 >> (log2Bytes / 2), tileHeight = 128 >> ((log2Bytes + 1) / 2);
        const uint32_t rowUnit = arguments.compressionMode == 4 && texelSize == 1 ? 256 : tileWidth;
        const uint32_t levelWidth = Texture::sizeAtLevel(texture.width, texture.firstLevel + level);
        // The pitch counts samples, not bytes, over a whole row of tiles. A level 100 wide with 64
        // by 64 tiles and one sample needs two tiles: 64 * 1 * 64 * 2 = 8192.
        arguments.tileRowPitch = tileHeight * texture.sampleCount * rowUnit * divideRoundingUp(levelWidth, rowUnit);
    }

    const uint32_t steps = wide ? texelSize / 4 - 1 : texelSize - 1;
    // One less than the size, with two exceptions: a size of one gives 0x60, and 16-byte elements
    // give 7 instead of 15. The multiplication copies the code into all four bytes, so 4-byte
    // texels yield 0x03030303.
    const uint32_t code = steps == 0 ? 0x60 : elementBytes == 16 ? 7 : steps;
    arguments.texelSizeCode = code * 0x01010101u;
    // One thread for every two bytes of texel, rounded up: 1 gives 1, 5 gives 3 and 16 gives 8.
    return (texelSize + 1) / 2;
}

}  // namespace ZVK
