// A region that moves between the client's rows and texture memory, and how a grid of tiles cuts it up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ZVK {

enum class CopyDirection : bool {
    Load,   // from the texture into the client's rows
    Store,  // from the client's rows into the texture
};

// Each side of a copy is writable only when it is the destination.
template <CopyDirection Direction>
struct TwiddleTypes {
    using twid_ptr_type = std::conditional_t<Direction == CopyDirection::Store, uint8_t*, const uint8_t*>;
    using lin_ptr_type = std::conditional_t<Direction == CopyDirection::Store, const uint8_t*, uint8_t*>;
};
template <CopyDirection Direction>
using TexturePointer = typename TwiddleTypes<Direction>::twid_ptr_type;
template <CopyDirection Direction>
using LinearPointer = typename TwiddleTypes<Direction>::lin_ptr_type;

struct Region2D {
    uint32_t x = 0, y = 0, width = 0, height = 0;

    constexpr bool empty() const { return width == 0 || height == 0; }
};

// The client's side of a copy.
template <CopyDirection Direction>
struct LinearRows {
    LinearPointer<Direction> first = nullptr;  // the region's top-left element
    size_t bytesPerRow = 0;

    constexpr LinearRows from(uint32_t column, uint32_t row, size_t elementBytes) const {
        return {first + row * bytesPerRow + column * elementBytes, bytesPerRow};
    }
};

// The depth slices of a box. Each is a two-dimensional image of its own.
struct SliceRange {
    uint32_t z = 0, depth = 1;
    size_t bytesPerImage = 0;  // between the client's images
    size_t sliceStride = 0;    // between the texture's slices: one whole mip chain
};

// The part of a region that lies in one tile.
struct TilePart {
    uint32_t column, row;       // of the tile
    Region2D inTile;            // counted from the tile's corner
    uint32_t regionX, regionY;  // where the part starts, counted from the region's corner
};

// Visits the tiles that `region` touches, row by row.
template <class Visit>
void forEachTilePart(const Region2D& region, uint32_t tileWidth, uint32_t tileHeight, Visit&& visit) {
    if (region.empty()) return;
    const uint32_t firstColumn = region.x / tileWidth, firstX = region.x % tileWidth;
    uint32_t row = region.y / tileHeight, y = region.y % tileHeight;
    for (uint32_t regionY = 0; regionY < region.height; ++row, y = 0) {
        const uint32_t height = std::min(tileHeight - y, region.height - regionY);
        for (uint32_t regionX = 0, column = firstColumn, x = firstX; regionX < region.width; ++column, x = 0) {
            const uint32_t width = std::min(tileWidth - x, region.width - regionX);
            visit(TilePart{column, row, {x, y, width, height}, regionX, regionY});
            regionX += width;
        }
        regionY += height;
    }
}

}  // namespace ZVK
