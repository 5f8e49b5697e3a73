// A twiddled texture whose sides are not powers of two leaves whole pages of its Morton space unused. A page-tiled
// texture has no memory behind those: its large levels are packed tile by tile.
#include "resources/zvka_texture_page_tiles.h"

#include "base/settings.h"
#include "kernel/page.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

// Stored in each plane's record next to the sizes that depend on it.
constexpr uint8_t kLayoutGeneration = 3;
// Neither side of an ASTC tile is shorter than 32 blocks. With 4 KiB pages and 16-byte blocks the
// page alone would give 16 x 16; the minimum raises that to 32 x 32, and the tile then spans four
// pages.
constexpr unsigned kMinimumASTCTileLog2 = 5;
constexpr uint32_t kMinimumDepthStencilSize = 64;

// Texels become blocks first, rounded up, and a tile that is only partly used counts in full.
uint64_t packedLevelBytes(const zvksTwiddledBlockInfo& plane, uint32_t level) {
    const uint32_t columns = divideRoundingUp(Texture::sizeAtLevel(plane.width, level), plane.blockWidth);
    const uint32_t rows = divideRoundingUp(Texture::sizeAtLevel(plane.height, level), plane.blockHeight);
    const uint32_t width = pageTiledRowWidth(columns, rows, plane.widthAlignLog2);
    // The height goes through the same rounding as the width, with the two sides swapped.
    const uint32_t height = pageTiledRowWidth(rows, columns, plane.widthAlignLog2);

    // Padded addressing halves level 0's Morton space once per level; otherwise the space comes
    // from the level's own aligned size.
    const TileShape addressing = plane.paddedAddressing ? paddedLevelShape({plane.widthLog2, plane.heightLog2}, level)
                                                        : TileShape::covering(width, height);
    const TileShape tile = reshapePageTile(plane.tileShape(), addressing);
    return uint64_t{tile.tilesAcross(width)} * tile.tilesDown(height) * plane.tileBytes();
}

TileShape pageTileShape(uint32_t pageSize, uint32_t elementBytes, bool isASTC) {
    // Elements of 3, 6 or 12 bytes get a tile of three pages, which keeps the element count a
    // power of two: 3 * 16384 / 12 = 4096, a tile of 64 x 64. An odd bit goes to the height here,
    // unlike in `sparseTileShape`: 8-byte elements in 16 KiB give 11 bits, so 32 x 64.
    const unsigned bits = ceilLog2((elementBytes % 3 == 0 ? 3 * pageSize : pageSize) / elementBytes);
    const unsigned minimum = isASTC ? kMinimumASTCTileLog2 : 0;
    return {std::max(bits / 2, minimum), std::max(bits - bits / 2, minimum)};
}

}  // namespace

// Sums the levels before `level`, so level 0 lies at 0 and the number of levels gives the size of
// the whole chain.
uint64_t pageTiledLevelOffset(const zvksTwiddledBlockInfo& plane, uint32_t level) {
    uint64_t offset = 0;
    bool isInTail = false;
    for (uint32_t earlier = 0; earlier < level; ++earlier) {
        const uint64_t twiddled = alignUp(
            twiddledLevelBytes({plane.widthLog2, plane.heightLog2}, earlier, plane.bytesPerElement), kLevelAlignment);
        // Each further twiddled level takes about a quarter of the one before, hence the 4/3.
        // Where the tiles take 16 KiB, a level of 8 KiB twiddled starts the tail (10 KiB fits),
        // one of 16 KiB does not (21 KiB). Once set, the flag holds for all later levels.
        const uint64_t packed = packedLevelBytes(plane, earlier);
        // The tail starts where the rest of the chain, twiddled, would fit in this level's tiles.
        isInTail = isInTail || twiddled * 4 / 3 <= packed;
        offset += isInTail ? twiddled : packed;
    }
    return offset;
}

bool Texture::initSparseNPOT() {
    if (!isTwiddled() || dimension == TextureDimension::One) return false;
    // Sides that are both powers of two fill their Morton space, so there is nothing to save. 1280
    // x 512 blocks would leave 768 x 512 of 2048 x 512 unused.
    if (std::has_single_bit(widthInBlocks()) && std::has_single_bit(heightInBlocks())) return false;
    if (format->hasDepth() && format->hasStencil() && std::min(width, height) < kMinimumDepthStencilSize) return false;

    for (uint32_t plane = 0; plane < format->planeCount; ++plane) {
        // A refused plane may already have its record written, so only the return value tells
        // whether the records apply.
        if (!initPageTileRecord(plane)) return false;
    }
    return true;
}

// False when the plane is too small to gain from page tiles.
bool Texture::initPageTileRecord(uint32_t plane) {
    // The record keeps 16 bits of the page size. An alignment of 64 KiB becomes 0 here and is
    // refused below.
    const uint32_t pageSize = static_cast<uint16_t>(surfaceAlignment);
    const uint32_t bytes = elementBytes(plane);
    const uint64_t levelBytes = uint64_t{widthInBlocks()} * heightInBlocks() * bytes;
    if (pageSize == 0 || pageSize > kHxPageSize || levelBytes < kHxPageSize) return false;

    const TileShape padded = TileShape::covering(widthInBlocks(), heightInBlocks());
    const TileShape tile = pageTileShape(pageSize, bytes, isASTC);
    sparseNPOTRecords[plane] = {
        .width = static_cast<uint16_t>(width),
        .height = static_cast<uint16_t>(height),
        .depthOrLayers = static_cast<uint16_t>(is3D() ? depth : getNumSlices()),
        .pageSize = static_cast<uint16_t>(pageSize),
        .levelCount = static_cast<uint8_t>(mipChainLength),
        .pagesPerTile = static_cast<uint8_t>(twiddledLevelBytes(tile, 0, bytes) / pageSize),
        .widthLog2 = static_cast<uint8_t>(padded.widthLog2),
        .heightLog2 = static_cast<uint8_t>(padded.heightLog2),
        .tileWidthLog2 = static_cast<uint8_t>(tile.widthLog2),
        .tileHeightLog2 = static_cast<uint8_t>(tile.heightLog2),
        .bytesPerElement = static_cast<uint8_t>(bytes),
        .widthAlignLog2 = format->formatClass,
        .paddedAddressing = static_cast<uint8_t>(isASTC ? 1 + isCube() : 0),
        .layoutGeneration = kLayoutGeneration,
        .blockWidth = static_cast<uint8_t>(blockWidth),
        .blockHeight = static_cast<uint8_t>(blockHeight),
        .isCube = isCube(),
        .is3D = is3D(),
    };
    // At least one whole tile has to fit each way, however many bytes the level has: 1000 x 40
    // elements are too low for a tile of 64 x 64.
    return widthInBlocks() >= tile.width() && heightInBlocks() >= tile.height();
}

}  // namespace ZVK
