// Sizes of tiles and levels that the texture core's layout and its sparse set-up share.
#pragma once

#include <cstdint>
#include <optional>

#include "support/zvks_tiling_geometry.h"

namespace ZVK {

// The 16 KiB tile of the tiled order, if such elements have one. Lossy elements take half their bytes.
constexpr std::optional<TileShape> tileShapeOfElement(uint32_t elementBytes, bool isLossy) {
    if (!isTileableElementSize(elementBytes)) return std::nullopt;
    return tiledOrderTileShapeOfBits(elementBytes * (isLossy ? 4 : 8));
}

// The tile of a sparse texture, in elements. An odd bit goes to the width.
constexpr TileShape sparseTileShape(uint32_t pageSize, uint64_t elementBytes) {
    const unsigned bits = ceilLog2(elementBytes ? pageSize / elementBytes : 0);
    return {bits - bits / 2, bits / 2};
}

// The Morton space of a level, from that of level 0.
constexpr TileShape paddedLevelShape(TileShape padded, uint32_t level) {
    return {padded.widthLog2 - std::min(padded.widthLog2, level),
            padded.heightLog2 - std::min(padded.heightLog2, level)};
}

constexpr uint64_t twiddledLevelBytes(TileShape padded, uint32_t level, uint32_t elementBytes) {
    const TileShape shape = paddedLevelShape(padded, level);
    return uint64_t{elementBytes} << (shape.widthLog2 + shape.heightLog2);
}

// The first level of a sparse mip tail among `levelCount` levels, level 0's Morton space being `padded`. By shape it
// is the first level narrower or lower than a page's tile, by size the first level smaller than a page, which a
// single level never is. A chain without such a level has only one level, so its tail is the empty one behind it.
constexpr uint32_t firstSparseTailLevel(TileShape padded, uint32_t levelCount, uint32_t elementBytes, uint32_t pageSize,
                                        bool byShape) {
    if (!byShape && levelCount == 1) return 1;
    const TileShape tile = sparseTileShape(pageSize, elementBytes);
    for (uint32_t level = 0; level < levelCount; ++level) {
        const bool inTail = byShape ? tile.clippedTo(paddedLevelShape(padded, level)) != tile
                                    : twiddledLevelBytes(padded, level, elementBytes) < pageSize;
        if (inTail) return level;
    }
    return 1;
}

// Where a level lies in the memory of a page-tiled plane.
uint64_t pageTiledLevelOffset(const zvksTwiddledBlockInfo&, uint32_t level);

}  // namespace ZVK
