/*
 * Copies regions of uncompressed tiled surfaces by cutting them twice, first into tiles and then
 * into subblocks, and giving each piece to the element walk. `read` and `write` share
 * `convertSubblocks`, which checks the whole layout before it touches memory, so an unsuitable
 * plane leaves both sides unchanged.
 */
#include "texture_access/zvks_interchange_access.h"

#include "texture_access/zvks_element_walk.h"

namespace ZVK::InterchangeTiledMemory {
namespace {

constexpr TileShape kSubblock{3, 2};
constexpr MortonSpace kSubblockSpace = MortonSpace::columnFirst(kSubblock.widthLog2, kSubblock.heightLog2);
constexpr uint32_t kMaxElementBytes = 8;

// Zero is tested on its own because it would pass the remainder test.
bool isMadeOfSubblocks(const MacroblockInfo& macroblock) {
    return macroblock.tileWidth != 0 && macroblock.tileWidth % kSubblock.width() == 0 && macroblock.tileHeight != 0 &&
           macroblock.tileHeight % kSubblock.height() == 0;
}

template <CopyDirection Direction>
ElementWalk<Direction> findSubblockWalk(const MacroblockInfo& macroblock) {
    // A subblock row of 32 bytes means elements of 4. Sizes 16 and up have a walk but are refused
    // here; 0 and 3 get null from `findElementWalk`.
    const uint32_t elementBytes = macroblock.subblockRowBytes / kSubblock.width();
    if (macroblock.subblockRowBytes % kSubblock.width() != 0 || elementBytes > kMaxElementBytes) return nullptr;
    return findElementWalk<Direction>(elementBytes);
}

template <CopyDirection Direction>
void convertSubblocks(TexturePointer<Direction> texels, const Plane& plane, const Region2D& region,
                      LinearRows<Direction> rows) {
    const MacroblockInfo& macroblock = plane.macroblock;
    const ElementWalk<Direction> walk = findSubblockWalk<Direction>(macroblock);
    if (!texels || !rows.first || !walk || !isMadeOfSubblocks(macroblock)) return;

    const size_t elementBytes = macroblock.subblockRowBytes / kSubblock.width();
    // With 4 bytes per element a subblock takes 128 bytes, so a tile of 32 by 8 needs 4 times 2 of
    // them, 1024 bytes.
    const size_t subblockBytes = macroblock.subblockRowBytes * kSubblock.height();
    const size_t subblocksAcross = kSubblock.tilesAcross(macroblock.tileWidth);
    // Tiles that were sized for a lossy footprint cannot hold their pixels raw.
    if (subblocksAcross * kSubblock.tilesDown(macroblock.tileHeight) * subblockBytes > plane.tileBytes) return;

    forEachTilePart(region, macroblock.tileWidth, macroblock.tileHeight, [&](const TilePart& tile) {
        const auto tileStart = texels + tile.row * plane.tileRowBytes + tile.column * plane.tileBytes;
        // The shift to the tile's part and the later one to the subblock add up, since the inner
        // positions count from the part's corner.
        const auto tileRows = rows.from(tile.regionX, tile.regionY, elementBytes);
        forEachTilePart(tile.inTile, kSubblock.width(), kSubblock.height(), [&](const TilePart& subblock) {
            // With 4 subblocks across, row 1 and column 2 is subblock 6.
            walk(tileStart + (subblock.row * subblocksAcross + subblock.column) * subblockBytes, kSubblockSpace,
                 subblock.inTile, tileRows.from(subblock.regionX, subblock.regionY, elementBytes));
        });
    });
}

}  // namespace

void read(const uint8_t* texels, const Plane& plane, const Region2D& region, LinearRows<CopyDirection::Load> rows) {
    convertSubblocks(texels, plane, region, rows);
}

void write(uint8_t* texels, const Plane& plane, const Region2D& region, LinearRows<CopyDirection::Store> rows) {
    convertSubblocks(texels, plane, region, rows);
}

}  // namespace ZVK::InterchangeTiledMemory
