// The geometry that level layout, the tiling converters and the compressed-region walk must agree on.
#pragma once

#include <algorithm>
#include <cstdint>

#include "support/zvks_bits.h"
#include "support/zvks_math.h"

namespace ZVK {

// Spreads the low bits of `value` over the set bits of `mask`, lowest first. Bits beyond the mask are dropped.
constexpr uint64_t dilate(uint64_t value, uint64_t mask) {
    uint64_t dilated = 0;
    for (; value != 0 && mask != 0; value >>= 1, mask &= mask - 1) {
        if (value & 1) dilated |= mask & -mask;
    }
    return dilated;
}

// The dilated coordinate after `dilated`. It wraps to 0 at the end of the space.
constexpr uint64_t nextDilated(uint64_t dilated, uint64_t mask) { return (dilated - mask) & mask; }

// A bit-interleaved space: which bits of an index hold the column and which the row. The two alternate while both
// sides have bits, and the rest of the longer side goes on top.
struct MortonSpace {
    uint64_t xMask = 0, yMask = 0;

    // The twiddled order of textures.
    static constexpr MortonSpace columnFirst(unsigned widthLog2, unsigned heightLog2) {
        const uint64_t paired = lowBits(2 * std::min(widthLog2, heightLog2));
        const uint64_t unpaired = lowBits(widthLog2 + heightLog2) & ~paired;
        return {(paired & 0x5555555555555555) | (widthLog2 > heightLog2 ? unpaired : 0),
                (paired & 0xAAAAAAAAAAAAAAAA) | (heightLog2 > widthLog2 ? unpaired : 0)};
    }

    static constexpr MortonSpace rowFirst(unsigned widthLog2, unsigned heightLog2) {
        const MortonSpace transposed = columnFirst(heightLog2, widthLog2);
        return {transposed.yMask, transposed.xMask};
    }

    constexpr uint64_t index(uint32_t x, uint32_t y) const { return dilate(x, xMask) | dilate(y, yMask); }
};

// A rectangle of elements whose sides are powers of two: a tile, or the space over which a level is interleaved.
struct TileShape {
    unsigned widthLog2 = 0, heightLog2 = 0;

    // The smallest shape that holds `width` x `height`.
    static constexpr TileShape covering(uint32_t width, uint32_t height) { return {ceilLog2(width), ceilLog2(height)}; }

    constexpr uint32_t width() const { return 1u << widthLog2; }
    constexpr uint32_t height() const { return 1u << heightLog2; }
    constexpr uint32_t tilesAcross(uint32_t levelWidth) const { return divideRoundingUp(levelWidth, width()); }
    constexpr uint32_t tilesDown(uint32_t levelHeight) const { return divideRoundingUp(levelHeight, height()); }

    constexpr TileShape clippedTo(TileShape other) const {
        return {std::min(widthLog2, other.widthLog2), std::min(heightLog2, other.heightLog2)};
    }

    friend constexpr bool operator==(TileShape, TileShape) = default;
};

// The tiled memory order cuts a level into tiles of this size, row by row.
inline constexpr uint32_t kTileBytes = 16384;

constexpr bool isTileableElementSize(uint32_t elementBytes) {
    return std::has_single_bit(elementBytes) && elementBytes <= 128;
}

// The tile of the tiled order, for elements of 4 to 1,024 bits. An odd bit goes to the width, unlike in page tiles.
constexpr TileShape tiledOrderTileShapeOfBits(uint32_t elementBits) {
    const unsigned areaLog2 = floorLog2(8 * kTileBytes / elementBits);
    return {areaLog2 - areaLog2 / 2, areaLog2 / 2};
}

constexpr TileShape tiledOrderTileShape(uint32_t elementBytes) { return tiledOrderTileShapeOfBits(8 * elementBytes); }

// A level that is narrower than a page tile and taller than one gets tiles of its own width, with as many elements
// as before; likewise a short and wide level.
constexpr TileShape reshapePageTile(TileShape tile, TileShape addressing) {
    const unsigned bits = tile.widthLog2 + tile.heightLog2;
    if (addressing.widthLog2 < tile.widthLog2 && addressing.heightLog2 > tile.heightLog2) {
        return {addressing.widthLog2, bits - addressing.widthLog2};
    }
    if (addressing.widthLog2 > tile.widthLog2 && addressing.heightLog2 < tile.heightLog2) {
        return {bits - addressing.heightLog2, addressing.heightLog2};
    }
    return tile;
}

// The width from which a row's page tiles are counted. Depth and stencil formats round it up, but only in levels
// whose sides both reach the alignment.
constexpr uint32_t pageTiledRowWidth(uint32_t levelWidth, uint32_t levelHeight, unsigned widthAlignLog2) {
    const uint32_t alignment = 1u << widthAlignLog2;
    return levelWidth >= alignment && levelHeight >= alignment ? alignUp(levelWidth, alignment) : levelWidth;
}

// How one plane of a page-tiled texture is cut up. The texture fills it at construction.
struct zvksTwiddledBlockInfo {
    uint16_t width = 0, height = 0;  // of level 0, in texels
    uint16_t depthOrLayers = 0;
    uint16_t pageSize = 0;
    uint8_t levelCount = 0;
    uint8_t pagesPerTile = 0;
    uint8_t widthLog2 = 0, heightLog2 = 0;          // of level 0, in blocks, rounded up
    uint8_t tileWidthLog2 = 0, tileHeightLog2 = 0;  // in elements, before a level reshapes the tile
    uint8_t bytesPerElement = 0;                    // all samples of one pixel, or one block
    uint8_t widthAlignLog2 = 0;
    uint8_t paddedAddressing = 0;  // non-zero: level sizes follow the power-of-two addressing sizes
    uint8_t layoutGeneration = 0;
    uint8_t blockWidth = 0, blockHeight = 0;
    bool sparse = false;
    bool isCube = false;
    bool is3D = false;

    constexpr TileShape tileShape() const { return {tileWidthLog2, tileHeightLog2}; }
    constexpr uint64_t tileBytes() const { return uint64_t{pagesPerTile} * pageSize; }
};

}  // namespace ZVK
