/*
 * Turns a macroblock's column and row into byte offsets for its slot and its headers. The private
 * constructor fixes the header order from the level's size alone; setTiles then supplies the slot
 * order and the tile strides, and each factory calls it before it hands a placement out, since a
 * Cursor reads both. The memory orders differ in the tile they pass: the whole level, a tile of
 * fixed or page size, or a single macroblock.
 */
#include "codec_regions/zvks_macroblock_placement.h"

namespace ZVK {
namespace {

bool holds(TileShape outer, TileShape inner) { return inner.clippedTo(outer) == inner; }

// The space that holds `pixels`, counted in macroblocks.
TileShape inMacroblocks(TileShape pixels, TileShape macroblock) {
    // Taking off only the common part keeps the exponents from going below zero. Under a
    // macroblock 16 wide, a level 128 wide gives 7 - 4 = 3, eight macroblocks, and one 8 wide
    // gives 3 - 3 = 0, a single one.
    const TileShape common = pixels.clippedTo(macroblock);
    return {pixels.widthLog2 - common.widthLog2, pixels.heightLog2 - common.heightLog2};
}

}  // namespace

MacroblockPlacement::MacroblockPlacement(const Codec& codec, uint32_t width, uint32_t height)
    : _levelWidth(width),
      _levelHeight(height),
      _slotBytes(codec.slotBytes),
      _headerBytes(codec.headerBytes),
      _macroblock(TileShape::covering(codec.width, codec.height)) {
    const TileShape grid = inMacroblocks(TileShape::covering(width, height), _macroblock);
    _headerOrder = MortonSpace::columnFirst(grid.widthLog2, grid.heightLog2);
}

// Slots continue the Morton order of the pixels. A two-sample macroblock takes one more column bit than row bits,
// so the next bit is the row's.
void MacroblockPlacement::setTiles(TileShape pixels, uint64_t tileBytes, uint64_t tileRowBytes) {
    _tile = inMacroblocks(pixels, _macroblock);
    _slotOrder = _macroblock.widthLog2 > _macroblock.heightLog2
                     ? MortonSpace::rowFirst(_tile.widthLog2, _tile.heightLog2)
                     : MortonSpace::columnFirst(_tile.widthLog2, _tile.heightLog2);
    _tileBytes = tileBytes;
    _tileRowBytes = tileRowBytes;
}

MacroblockPlacement MacroblockPlacement::twiddled(const Codec& codec, uint32_t width, uint32_t height) {
    MacroblockPlacement placement(codec, width, height);
    // The tile spans the whole level, so no column or row reaches a second tile and both strides
    // can be zero.
    placement.setTiles(TileShape::covering(width, height), 0, 0);
    return placement;
}

MacroblockPlacement MacroblockPlacement::tiled(const Codec& codec, uint32_t width, uint32_t height) {
    // A lossy slot has half the bits for each pixel, and so a tile of twice the area.
    const TileShape tile = tiledOrderTileShapeOfBits(8 * codec.slotBytes / (codec.width * codec.height));
    MacroblockPlacement placement(codec, width, height);
    placement.setTiles(tile, kTileBytes, uint64_t{tile.tilesAcross(width)} * kTileBytes);
    return placement;
}

std::optional<MacroblockPlacement> MacroblockPlacement::pageTiled(const Codec& codec, uint32_t width, uint32_t height,
                                                                  const zvksTwiddledBlockInfo& pages) {
    const TileShape level = TileShape::covering(width, height);
    const TileShape tile = reshapePageTile(pages.tileShape(), level);
    if (!holds(level, tile)) return twiddled(codec, width, height);

    MacroblockPlacement placement(codec, width, height);
    // Checked before setTiles, because a tile narrower or lower than a macroblock would be clipped
    // to one macroblock there and its byte size would no longer match its slots.
    if (!holds(tile, placement._macroblock)) return std::nullopt;
    const uint32_t tilesAcross = tile.tilesAcross(pageTiledRowWidth(width, height, pages.widthAlignLog2));
    placement.setTiles(tile, pages.tileBytes(), tilesAcross * pages.tileBytes());
    return placement;
}

std::optional<MacroblockPlacement> MacroblockPlacement::strided(const Codec& codec, uint32_t width, uint32_t height,
                                                                uint64_t stride) {
    // A level 100 wide with macroblocks 16 wide and slots of 1024 bytes has 7 slots in a row, so a
    // stride below 7168 is refused.
    if (stride < uint64_t{divideRoundingUp(width, codec.width)} * codec.slotBytes) return std::nullopt;
    MacroblockPlacement placement(codec, width, height);
    // With a tile of one macroblock the slot order has no bits: the dilated column stays 0, so
    // every moveRight steps by one slot, and each row of macroblocks starts a stride further.
    placement.setTiles(placement._macroblock, codec.slotBytes, stride);
    return placement;
}

// The high bits of column and row choose the tile, the low ones the slot in it: with tiles 4
// macroblocks wide, column 5 is slot column 1 of tile 1. The cursor keeps a pointer, so the
// placement must outlive it.
MacroblockPlacement::Cursor::Cursor(const MacroblockPlacement& placement, uint32_t column, uint32_t row)
    : _placement(&placement),
      _tileOffset((row >> placement._tile.heightLog2) * placement._tileRowBytes +
                  (column >> placement._tile.widthLog2) * placement._tileBytes),
      _slotX(dilate(column, placement._slotOrder.xMask)),
      _slotY(dilate(row, placement._slotOrder.yMask)),
      _headerX(dilate(column, placement._headerOrder.xMask)),
      _headerY(dilate(row, placement._headerOrder.yMask)) {}

}  // namespace ZVK
