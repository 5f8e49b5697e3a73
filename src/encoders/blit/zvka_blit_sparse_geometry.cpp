/*
 * Works out which page-table entries belong to each level and slice of a sparse texture, and turns
 * a region of tiles into the record fields that name those entries. A geometry is built first: it
 * finds the level at which the packed tail begins and sums the entries level by level. A request
 * then carries that tail level into the fill of a record, which picks a tile shape, a base index
 * and a clipped region. The functions that give entry offsets and byte ranges read only such a
 * filled record, so the fill must come before them. Tail lookups go straight from the geometry to
 * an entry address and an offset.
 */
#include "encoders/blit/zvka_blit_sparse_geometry.h"

#include <algorithm>

#include "resources/zvka_texture_core.h"
#include "resources/zvka_texture_page_tiles.h"
#include "support/zvks_bits.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// A slice's entry count is rounded up to this, so that each slice starts at a group boundary.
constexpr uint32_t kEntryGroup = 256;
constexpr uint64_t kTailLevelAlignment = 128;

// Stops at 0 where a level is smaller than a page, so that the shifts built on it still give one
// entry.
uint32_t saturatingSubtract(uint32_t value, uint32_t amount) { return value > amount ? value - amount : 0; }

// Shifting a 32-bit value by 32 or more is undefined, hence the test. The result can be 0, as for
// a size of 4 at level 3, so the caller raises it to 1 before it counts tiles.
uint32_t blocksAtLevel(uint32_t size, uint32_t level, uint32_t blockSize) {
    return divideRoundingUp(level < 32 ? size >> level : 0, blockSize);
}

// Takes one bit of each coordinate in turn from bit 0 up; once one runs out the other's bits follow.
uint32_t mortonIndex(const ZVKSparseTextureConstInputs& record, uint32_t x, uint32_t y) {
    // With xBits 2, yBits 1 and x first, the bits from 0 up are x0, y0, x1: tile (2, 0) gets index
    // 4 and tile (3, 1) index 7. Coordinate bits beyond the counts are dropped.
    uint32_t index = 0;
    uint32_t xLeft = std::min(record.xBits, 32u), yLeft = std::min(record.yBits, 32u), xAt = 0, yAt = 0;
    bool xTurn = record.xFirst != 0;
    for (uint32_t bit = 0; (xLeft || yLeft) && bit < 32; ++bit) {
        const bool fromX = (xTurn && xLeft) || !yLeft;
        if (fromX) {
            index |= (x >> xAt++ & 1) << bit;
            --xLeft;
        } else {
            index |= (y >> yAt++ & 1) << bit;
            --yLeft;
        }
        xTurn = !fromX;
    }
    return index;
}

// Entries keep their place within a group of 256, while the group's start is doubled: index 300 is
// 44 in group 1 and becomes 44 + 512 = 556.
constexpr uint32_t entryGroupOf(uint32_t index, uint32_t highMask) { return (index & 0xFF) + (index & highMask) * 2; }

TileShape paddedShapeOf(const SparsePageTableGeometry::Shape& shape) {
    return TileShape::covering(divideRoundingUp(shape.width, shape.blockWidth),
                               divideRoundingUp(shape.height, shape.blockHeight));
}

}  // namespace

SparsePageTableGeometry::SparsePageTableGeometry(const Shape& shape) : SparsePageTableGeometry(shape, kFindTheTail) {}

SparsePageTableGeometry::SparsePageTableGeometry(const Shape& shape, uint32_t hardwareTailLevel)
    : _shape(shape), _tile(sparseTileShape(shape.pageSize, shape.elementBytes)), _padded(paddedShapeOf(shape)) {
    const uint32_t levels = std::min(shape.levelCount, kMaxLevels);
    // Capped because the entry table has kMaxLevels + 1 places and the loop below also fills the
    // one for the tail level. The search reads the padded shape, which is already initialised
    // here.
    _firstTailLevel =
        std::min(hardwareTailLevel == kFindTheTail ? firstLevelSmallerThanAPage() : hardwareTailLevel, kMaxLevels);
    // The sums run through the tail level, which adds one entry even though it is smaller than a
    // page. Levels of 256, 64, 16, 4 and 1 pages before a tail give 256, 320, 336, 340, 341 and
    // 342.
    uint32_t total = 0;
    for (uint32_t level = 0; level <= _firstTailLevel; ++level) {
        const TileShape page = pageTile(level);
        total += uint32_t{1} << saturatingSubtract(levelWidthLog2(level) + levelHeightLog2(level),
                                                   page.widthLog2 + page.heightLog2);
        _entries[level] = total;
    }
    // The tail ends where a level after the last one would begin.
    if (levels >= 2 && _firstTailLevel < levels) _tailSize = bytesBeforeInTail(levels);
    // A lone level has no tail, so only its own entries count. In the example above, 342 becomes
    // 512 entries per slice.
    _entriesPerSlice = alignUp(levels < 2 ? _entries[0] : _entries[_firstTailLevel], kEntryGroup);
}

// A single level is never in the tail, nor is a chain without a level smaller than a page.
uint32_t SparsePageTableGeometry::firstLevelSmallerThanAPage() const {
    const uint32_t levels = std::min(_shape.levelCount, kMaxLevels);
    if (levels == 1) return 1;
    // The comparison is strict: with 16 KiB pages, a level of exactly 16 KiB keeps its own entry.
    // Stored lossy, the same level counts as 8 KiB and begins the tail.
    for (uint32_t level = 0; level < levels; ++level) {
        if (levelBytes(level) < _shape.pageSize) return level;
    }
    return 1;
}

SparsePageTableGeometry SparsePageTableGeometry::of(const Texture& texture) {
    // The layout halves the levels that it stores lossy, so their pages are found as it finds them.
    const bool isLossy = texture.compressionSettings.isLossy();
    const SparsePageTableGeometry geometry({.pageSize = texture.sparsePageSize,
                                            .width = texture.width,
                                            .height = texture.height,
                                            .blockWidth = texture.blockWidth,
                                            .blockHeight = texture.blockHeight,
                                            .elementBytes = texture.elementBytes(),
                                            .levelCount = texture.mipChainLength,
                                            .lossyLevels = isLossy ? texture.compressedLevelCount() : 0});
    return geometry;
}

TileShape SparsePageTableGeometry::levelShape(uint32_t level) const { return paddedLevelShape(_padded, level); }

TileShape SparsePageTableGeometry::pageTile(uint32_t level) const {
    // Elements of half the bytes: twice as many to a page.
    return isLevelLossy(level) ? sparseTileShape(2 * _shape.pageSize, _shape.elementBytes) : _tile;
}

// The lossy test serves as the shift amount, 1 or 0, so 32 KiB becomes 16 KiB for a lossy level.
uint64_t SparsePageTableGeometry::levelBytes(uint32_t level) const {
    return twiddledLevelBytes(_padded, level, _shape.elementBytes) >> isLevelLossy(level);
}

// Asked for the level after the last, the sum is the size of the tail. Tail levels of 4096, 1024
// and 64 bytes start at 0, 4096 and 5120, and the tail ends at 5248.
uint64_t SparsePageTableGeometry::bytesBeforeInTail(uint32_t level) const {
    uint64_t offset = 0;
    for (uint32_t earlier = _firstTailLevel; earlier < level; ++earlier) {
        offset += alignUp(levelBytes(earlier), kTailLevelAlignment);
    }
    return offset;
}

// Takes the full element size and no lossy count, so halved levels do not move this tail as they
// may move the hardware one. The two levels must therefore be kept apart.
uint32_t SparsePageTableGeometry::apiTailLevel(uint32_t requestedPageSize) const {
    return firstSparseTailLevel(_padded, std::min(_shape.levelCount, kMaxLevels), _shape.elementBytes,
                                requestedPageSize, true);
}

SparseInputsRequest sparseInputsRequest(const Texture& texture, uint32_t slice, uint32_t level, uint32_t x, uint32_t y,
                                        uint32_t width, uint32_t height, bool clip) {
    // Found once here so that the request carries the layout's tail level, and the record's fill
    // need not search for it again.
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
    return {.pageSize = texture.sparsePageSize,
            .width = texture.width,
            .height = texture.height,
            .blockWidth = texture.blockWidth,
            .blockHeight = texture.blockHeight,
            .elementBytes = texture.elementBytes(),
            .levelCount = texture.mipChainLength,
            .hardwareTailLevel = geometry.hardwareTailLevel(),
            .apiTailLevel = texture.firstMipInTail(true),
            .slice = slice,
            .level = level,
            .isASTC = texture.isASTC,
            .x = x,
            .y = y,
            .regionWidth = width,
            .regionHeight = height,
            .lossyLevels = geometry.shape().lossyLevels,
            .clip = clip};
}

void zvkCalcSparseInputs(const SparseInputsRequest& request, ZVKSparseTextureConstInputs& record) {
    const SparsePageTableGeometry geometry({.pageSize = request.pageSize,
                                            .width = request.width,
                                            .height = request.height,
                                            .blockWidth = request.blockWidth,
                                            .blockHeight = request.blockHeight,
                                            .elementBytes = request.elementBytes,
                                            .levelCount = request.levelCount,
                                            .lossyLevels = request.lossyLevels},
                                           request.hardwareTailLevel);
    const uint32_t defaultWidth = geometry.defaultTileWidthLog2(), defaultHeight = geometry.defaultTileHeightLog2();
    const uint32_t tailLevel = geometry.hardwareTailLevel();
    // All levels of the packed tail share the entries of its first level: with a tail from level
    // 5, a request for level 7 works on level 5. The requested level is still needed below to
    // compare with the API's tail.
    const uint32_t level = std::min(request.level, tailLevel);

    const uint32_t blocksX = blocksAtLevel(request.width, level, request.blockWidth);
    const uint32_t blocksY = blocksAtLevel(request.height, level, request.blockHeight);
    // ASTC levels follow the padded level 0, others their own size rounded up. At width 260 with
    // blocks 4 wide, level 3 has 8 blocks and so 3 bits, while 65 blocks padded to 128 and halved
    // three times make 16, or 4 bits.
    const uint32_t lx = request.isASTC ? geometry.levelWidthLog2(level) : ceilLog2(blocksX);
    const uint32_t ly = request.isASTC ? geometry.levelHeightLog2(level) : ceilLog2(blocksY);

    const TileShape tile = reshapePageTile(geometry.pageTile(level), {lx, ly});
    const uint32_t tileWidth = tile.widthLog2, tileHeight = tile.heightLog2;

    // The extra x bit lets tile 1 reach the tail's second entry; without it the interleaving would
    // drop that bit and name the first entry twice.
    const bool inTwoPageTail = tailLevel <= request.level && geometry.hasTwoTailPages();
    record.xBits = saturatingSubtract(lx, tileWidth) + (inTwoPageTail ? 1 : 0);
    record.yBits = saturatingSubtract(ly, tileHeight);
    record.xFirst = tileWidth == tileHeight;
    record.tileWidthLog2 = tileWidth;
    record.tileHeightLog2 = tileHeight;
    // With 512 entries per slice and 320 before level 2, that level of slice 2 starts at 2 * 512 +
    // 320 = 1344.
    record.baseIndex = geometry.entriesPerSlice() * request.slice + geometry.entriesBefore(level);
    record.elementBytes = static_cast<uint8_t>(request.elementBytes);

    // At least one block, so that even a level shifted down to nothing has one tile.
    const uint32_t levelBlocksX = request.isASTC ? uint32_t{1} << lx : std::max(blocksX, 1u);
    const uint32_t levelBlocksY = request.isASTC ? uint32_t{1} << ly : std::max(blocksY, 1u);
    const uint32_t tilesX = divideRoundingUp(levelBlocksX, uint32_t{1} << tileWidth);
    const uint32_t tilesY = divideRoundingUp(levelBlocksY, uint32_t{1} << tileHeight);

    // A clipped request takes the packed tail whole, also where halved levels begin it before the API's tail. An
    // unclipped one names pages of the tail only from the API's tail level on, where its region is a run of them; a
    // level before that is one of the caller's levels, though the packed tail may hold it, and its tiles are cut to it.
    if (request.clip && level >= geometry.firstWholeLevel(request.apiTailLevel)) {
        record.originX = record.originY = 0;
        record.width = tilesX;
        record.height = tilesY;
    } else if (!request.clip && request.level >= request.apiTailLevel) {
        record.originX = request.x;
        record.originY = request.y;
        record.width = request.regionWidth;
        record.height = request.regionHeight;
    } else {
        // In 64 bits, so that neither origin plus size nor the shifts below can wrap.
        uint64_t x0 = request.x, y0 = request.y;
        uint64_t endX = x0 + request.regionWidth, endY = y0 + request.regionHeight;
        // The region arrives in default tiles and must cover at least the same blocks in the
        // level's own. The origin rounds down and the end up: from tiles 64 wide to 128 wide, x 1
        // with width 2 spans blocks 64 to 192 and becomes tiles 0 and 1.
        if (tile != geometry.defaultTile()) {
            x0 = (x0 << defaultWidth) >> tileWidth;
            y0 = (y0 << defaultHeight) >> tileHeight;
            endX = ((endX << defaultWidth) + (uint64_t{1} << tileWidth) - 1) >> tileWidth;
            endY = ((endY << defaultHeight) + (uint64_t{1} << tileHeight) - 1) >> tileHeight;
        }
        // The origin is bounded first, since it is the lower limit for the end. An origin of 10 in
        // a level of 4 tiles gives 4 for both, an empty region rather than a negative size.
        x0 = std::min<uint64_t>(x0, tilesX);
        y0 = std::min<uint64_t>(y0, tilesY);
        endX = std::clamp<uint64_t>(endX, x0, tilesX);
        endY = std::clamp<uint64_t>(endY, y0, tilesY);
        record.originX = static_cast<uint32_t>(x0);
        record.originY = static_cast<uint32_t>(y0);
        record.width = static_cast<uint32_t>(endX - x0);
        record.height = static_cast<uint32_t>(endY - y0);
    }
    // Both entries of a tail of two pages.
    if (inTwoPageTail && request.clip) ++record.width;
}

// The result counts 4-byte entries with the gaps between groups included, so it is multiplied by 4
// for bytes and not passed through the group spacing again.
uint32_t get_pte_offset(const ZVKSparseTextureConstInputs& record, uint16_t x, uint16_t y, uint16_t) {
    const uint32_t index = mortonIndex(record, record.originX + x, record.originY + y) + record.baseIndex;
    return entryGroupOf(index, ~0xFFu);
}

// The index grows with either coordinate, so the two corners bound the region, though entries of
// other tiles may lie between them. With 2 bits each, x first and base 0, a 2 by 2 region at (1,
// 0) has corners 1 and 6, which gives bytes 4 to 28.
void get_sstt_gpu_va_region_offset(const ZVKSparseTextureConstInputs& record, uint64_t* start, uint64_t* end) {
    constexpr uint32_t kRegionMask = 0x1FFFFF00;
    // An empty region still names its first entry, rather than wrapping round to a huge range.
    const uint32_t lastX = record.originX + std::max(record.width, 1u) - 1;
    const uint32_t lastY = record.originY + std::max(record.height, 1u) - 1;
    *start =
        4 * uint64_t{entryGroupOf(mortonIndex(record, record.originX, record.originY) + record.baseIndex, kRegionMask)};
    *end = 4 * uint64_t{entryGroupOf(mortonIndex(record, lastX, lastY) + record.baseIndex, kRegionMask)} + 4;
}

namespace BlitUtil {

uint64_t CalcSparseBlockCompressedMiptailParams(const Texture& texture, uint32_t slice, uint32_t level,
                                                uint32_t& offset) {
    if (!texture.isSparse()) {
        offset = 0;
        // The slice asked for, also where the texture has no page table; of a volume, the depth plane.
        if (texture.textureType == NVXTextureType::Type3D) return texture.getGPUVirtualAddress(0, level, slice, 0);
        return texture.getGPUVirtualAddress(slice, level, 0, 0);
    }
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
    const uint32_t pageSize = texture.sparsePageSize;
    uint64_t bytes = geometry.bytesBeforeInTail(level);
    uint32_t index = geometry.tailEntry(slice);
    // A tail can run past its first page: 20480 bytes in with 16 KiB pages means the next entry
    // and offset 4096.
    if (bytes >= pageSize) {
        index += static_cast<uint32_t>(bytes / pageSize);
        bytes %= pageSize;
    }
    offset = static_cast<uint32_t>(bytes);
    // For a sparse texture the GPU address is where its page table starts, so this points at an
    // entry and not at texels.
    return texture.gpuAddress + pageTableEntryOffset(index);
}

}  // namespace BlitUtil

}  // namespace ZVK
