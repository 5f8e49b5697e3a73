// Where the page-table entries of a sparse texture lie, and the record from which the driver's sparse programs learn
// which entries a request edits, copies or reads. The programs read the record's bytes at fixed offsets.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "support/zvks_tiling_geometry.h"

namespace ZVK {

class Texture;

// Little-endian, 8-byte aligned, zero before it is filled.
struct ZVKSparseTextureConstInputs {
    uint64_t destinationRecord = 0;  // of a move: the destination's record
    uint64_t tileCounter = 0;        // of the first record of a map batch
    uint32_t originX = 0, originY = 0;
    uint32_t baseIndex = 0;  // the first entry of the level and slice
    uint32_t xBits = 0, yBits = 0;
    uint32_t tileWidthLog2 = 0, tileHeightLog2 = 0;  // in blocks
    uint32_t width = 0, height = 0;                  // in tiles of the level's shape
    uint8_t threadsPerElement = 0;
    uint8_t elementBytes = 0;
    uint8_t isMap = 0;
    uint8_t isMove = 0;
    uint8_t resetCounters = 0;
    uint8_t xFirst = 0;
    uint8_t wholeLevel = 0;
    std::array<uint8_t, 5> padding{};
    uint64_t pageTable = 0;
    // The counters' output, the heap's page queue, or a move's destination texture.
    uint64_t secondAddress = 0;
    uint32_t placementEntry = 0;
    uint32_t placementPages = 0;  // in 16 KiB units
    uint8_t overlapOrder = 0;     // of a copy within one texture: 0 none, 1 forwards, 2 backwards
    uint8_t isAPITailLevel = 0;
    std::array<uint8_t, 6> morePadding{};
};
static_assert(sizeof(ZVKSparseTextureConstInputs) == 96);
static_assert(offsetof(ZVKSparseTextureConstInputs, originX) == 0x10);
static_assert(offsetof(ZVKSparseTextureConstInputs, width) == 0x2C);
static_assert(offsetof(ZVKSparseTextureConstInputs, threadsPerElement) == 0x34);
static_assert(offsetof(ZVKSparseTextureConstInputs, wholeLevel) == 0x3A);
static_assert(offsetof(ZVKSparseTextureConstInputs, pageTable) == 0x40);
static_assert(offsetof(ZVKSparseTextureConstInputs, placementEntry) == 0x50);
static_assert(offsetof(ZVKSparseTextureConstInputs, overlapOrder) == 0x58);

// The entry of a page that a placement mapping points at.
constexpr uint32_t placementPageEntry(uint64_t heapAddress) {
    return static_cast<uint32_t>((heapAddress >> 14) & 0x3FFFFFF) | 0xC0000000u;
}

// The mip chain of a sparse texture as its page table sees it. Sizes are in blocks, as powers of two. The table has
// entries for every level that the texture's layout holds, which is the whole chain even where the texture shows
// only its first levels. A level stored lossy takes half its bytes, in the layout and so in the pages that the GPU
// reads it from: its page holds twice the elements, and the tail may begin a level sooner.
class SparsePageTableGeometry {
public:
    static constexpr uint32_t kMaxLevels = 32;

    struct Shape {
        uint32_t pageSize;  // the effective one
        uint32_t width, height;
        uint32_t blockWidth, blockHeight;
        uint32_t elementBytes;
        uint32_t levelCount;       // in memory
        uint32_t lossyLevels = 0;  // from level 0, stored at half their bytes
    };

    static constexpr uint32_t kFindTheTail = UINT32_MAX;

    explicit SparsePageTableGeometry(const Shape&);
    // With the hardware tail level given rather than found.
    SparsePageTableGeometry(const Shape&, uint32_t hardwareTailLevel);
    // Of a texture with a non-zero effective page size, with the tail where the texture's layout puts it.
    static SparsePageTableGeometry of(const Texture&);

    const Shape& shape() const { return _shape; }
    uint32_t blocksPerPageLog2() const { return _tile.widthLog2 + _tile.heightLog2; }
    // The tile in which requests give their regions.
    TileShape defaultTile() const { return _tile; }
    // The elements of one page of `level`, before it is reshaped to the level.
    TileShape pageTile(uint32_t level) const;
    uint32_t defaultTileWidthLog2() const { return _tile.widthLog2; }
    uint32_t defaultTileHeightLog2() const { return _tile.heightLog2; }
    uint32_t levelWidthLog2(uint32_t level) const { return levelShape(level).widthLog2; }
    uint32_t levelHeightLog2(uint32_t level) const { return levelShape(level).heightLog2; }
    uint64_t levelBytes(uint32_t level) const;
    bool isLevelLossy(uint32_t level) const { return level < _shape.lossyLevels; }

    // The first level whose pages the table packs into the tail entry.
    uint32_t hardwareTailLevel() const { return _firstTailLevel; }
    // The first level that the API counts as part of the tail, for the page size that the texture was made with.
    uint32_t apiTailLevel(uint32_t requestedPageSize) const;
    // The first level that a request takes whole: the API's tail, or the packed tail where halved levels begin it
    // sooner.
    uint32_t firstWholeLevel(uint32_t apiTailLevel) const { return std::min(apiTailLevel, _firstTailLevel); }
    uint64_t tailSize() const { return _tailSize; }
    // The bytes of the tail before `level`, each level rounded to 128 bytes; 0 for levels before the tail.
    uint64_t bytesBeforeInTail(uint32_t level) const;
    bool hasTwoTailPages() const { return _tailSize > _shape.pageSize; }

    // The entries before level `level`, which may be at most the hardware tail level; the tail owns one.
    uint32_t entriesBefore(uint32_t level) const { return level == 0 ? 0 : _entries[level - 1]; }
    uint32_t entriesPerSlice() const { return _entriesPerSlice; }
    // The tail's first entry in a slice.
    uint32_t tailEntry(uint32_t slice) const { return _entriesPerSlice * slice + entriesBefore(_firstTailLevel); }

private:
    TileShape levelShape(uint32_t level) const;
    uint32_t firstLevelSmallerThanAPage() const;

    Shape _shape;
    TileShape _tile;    // of a page, in blocks
    TileShape _padded;  // level 0, in blocks
    uint32_t _firstTailLevel = 0;
    uint64_t _tailSize = 0;
    uint32_t _entriesPerSlice;
    std::array<uint32_t, kMaxLevels + 1> _entries{};  // cumulative, through the hardware tail level
};

// The byte offset of entry `index` from the page table's start: entries lie in groups of 256 at a stride of 2 KiB.
constexpr uint64_t pageTableEntryOffset(uint32_t index) {
    return 4 * (uint64_t{index & 0xFFu} + uint64_t{index & ~0xFFu} * 2);
}

struct SparseInputsRequest {
    uint32_t pageSize;  // the effective one
    uint32_t width, height;
    uint32_t blockWidth, blockHeight;
    uint32_t elementBytes;
    uint32_t levelCount;  // in memory
    uint32_t hardwareTailLevel, apiTailLevel;
    uint32_t slice, level;
    bool isASTC;
    uint32_t x, y, regionWidth, regionHeight;  // in tiles of the default shape
    uint32_t lossyLevels = 0;
    // Every request but a placement mapping is clipped to the level.
    bool clip = true;
};

// Fills the tile fields of a record (bytes 0x10 to 0x35 and 0x39), and nothing else.
void zvkCalcSparseInputs(const SparseInputsRequest&, ZVKSparseTextureConstInputs&);

// The same for a level and slice of a sparse texture, with its region in default tiles.
SparseInputsRequest sparseInputsRequest(const Texture&, uint32_t slice, uint32_t level, uint32_t x, uint32_t y,
                                        uint32_t width, uint32_t height, bool clip);

// The entry of tile (x0 + x, y0 + y) of the record's level, in entries from the page table's start. z is ignored.
uint32_t get_pte_offset(const ZVKSparseTextureConstInputs&, uint16_t x, uint16_t y, uint16_t z);

// The bytes of the page table, from its start, from the region's first entry to one past its last.
void get_sstt_gpu_va_region_offset(const ZVKSparseTextureConstInputs&, uint64_t* start, uint64_t* end);

namespace BlitUtil {
// The address of the page-table entry of the tail page that holds `level` of `slice`, and the level's offset in
// that page. A texture that is not sparse gives the level's own address and offset 0. The slice of a volume is its
// depth plane.
uint64_t CalcSparseBlockCompressedMiptailParams(const Texture&, uint32_t slice, uint32_t level, uint32_t& offset);
}  // namespace BlitUtil

}  // namespace ZVK
