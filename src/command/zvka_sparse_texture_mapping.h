// The kernel maps the pages of residency-map sparse textures from records that list runs of 16 KiB pages. These
// build them from the queue's mapping operations.
#pragma once

#include <nuvra/command_queue.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "resources/zvka_texture_core.h"

namespace ZVK {

inline constexpr uint32_t kUpdateMappingRecordKind = 16;
inline constexpr uint32_t kCopyMappingRecordKind = 17;
inline constexpr uint32_t kMappingRecordHeaderBytes = 20;
inline constexpr uint32_t kMappingEntryBytes = 16;

// How the 16 KiB pages of one sparse page lie: so many across and down.
struct SparsePageArrangement {
    uint32_t across = 1, down = 1;
    uint64_t sparsePageBytes = 0;
};

// Empty for a page-size code other than the three.
std::optional<SparsePageArrangement> sparsePageArrangement(NVXSparsePageSize, bool isTailLevel, bool isOneDimensional);

// Where one level of a texture keeps its 16 KiB pages. Rows and columns of sparse pages, of 16 KiB page tiles, and
// the level's layers, as the operation names them.
struct SparseLevelPages {
    SparsePageArrangement arrangement;
    uint64_t sparsePagesAcross = 0, sparsePagesDown = 0;
    uint64_t tilesAcross = 0, tilesDown = 0;
    uint64_t rowLength = 0;  // the page tiles of a row; those of the tail on the tail level
    uint64_t levelBase = 0;  // the level's first page
    // The page past the level's last one, in its layer; none for the tail, whose row has its own end.
    uint64_t levelEnd = std::numeric_limits<uint64_t>::max();
    uint64_t layerPages = 0;
    uint64_t firstLayer = 0, endLayer = 0;
    // A level narrower or shorter than a page tile is interleaved over its own size, so that one page holds the rows
    // of 2^rowShift page tiles of a column, or the columns of 2^columnShift tiles of a row. 0 for whole page tiles.
    unsigned rowShift = 0, columnShift = 0;

    uint64_t layerCount() const { return endLayer - firstLayer; }
    bool isPacked() const { return rowShift != 0 || columnShift != 0; }
    // The page of a layer that holds the page tile at (column, row).
    uint64_t pageOf(uint64_t column, uint64_t row) const {
        return levelBase + (row >> rowShift) * tilesAcross + (column >> columnShift);
    }
    // The pages of a run from `page` of a layer that lie in the level: none when it begins past the level.
    std::optional<uint64_t> pagesFrom(uint64_t page, uint64_t count) const;
};

// The memory's level that an operation names through a view, whose levels are its memory's from its first one on.
// The tail and the pages of every level are the memory's. Past 32 bits it stays past every level.
uint64_t sparseMemoryLevel(const Texture&, uint64_t level);
// Whether the level that an operation names is the texture's mip tail.
bool isSparseTailLevel(const Texture&, uint64_t level);

// Where a view's layers lie in its memory: the memory's slice that the view's slice 0 is, and the pages between one
// of the memory's layers and the next (a view of one slice of an array has no layers of its own to space them).
struct SparseViewSlices {
    uint64_t first = 0;
    uint64_t layerPages = 0;
};

// The pages between one layer of the texture and the next; 0 when it has one layer.
uint64_t sparseLayerPages(const Texture&);

// Empty when the operation does not fit the texture: a level outside the chain or past the tail, a slice beyond the
// layers, or an arrangement that `sparsePageArrangement` does not give. `level` and `slice` count from the texture's
// first ones; its pages lie in the memory's layers that `memorySlices` gives.
std::optional<SparseLevelPages> sparseLevelPages(const Texture&, NVXSparsePageSize, uint64_t level, uint64_t slice,
                                                 const SparseViewSlices& memorySlices, uint64_t originZ, uint64_t depth,
                                                 std::optional<SparsePageArrangement> sourceArrangement = {});

// The part of a region of sparse pages that lies in the level.
struct SparsePageWindow {
    uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;

    static SparsePageWindow clamp(const SparseLevelPages&, uint64_t x, uint64_t y, uint64_t width, uint64_t height);
    uint64_t columns() const { return x1 - x0; }
    uint64_t rows() const { return y1 - y0; }
};

// A record being filled in reserved space, whose entry count goes in at the end.
class SparseMappingRecordWriter {
public:
    SparseMappingRecordWriter(uint8_t* record, uint32_t kind, uint64_t maxEntries, uint32_t firstResource,
                              uint32_t secondResource);

    static uint64_t sizeFor(uint64_t maxEntries) { return kMappingRecordHeaderBytes + kMappingEntryBytes * maxEntries; }

    // The first word is written only when `mapBit` is given.
    void add(std::optional<bool> mapBit, uint64_t firstPage, uint64_t pageCount, uint64_t targetPage);
    // Adds one page, to the last entry when both of its runs go on to it.
    void addJoining(std::optional<bool> mapBit, uint64_t firstPage, uint64_t targetPage);
    // Writes the entry count.
    void finish();

private:
    uint8_t* _record;
    uint32_t _entries = 0;
};

// Each writes the entries of one operation, and gives their count. `maxUpdateEntries` and `maxCopyEntries` bound it.
uint64_t maxUpdateEntries(const SparseLevelPages&, const SparsePageWindow&);
void writeUpdateEntries(const SparseLevelPages&, const SparsePageWindow&, bool map, uint64_t heapOffset,
                        SparseMappingRecordWriter&);
// Whether every heap page that a map from `heapOffset` (in sparse pages) takes can be named in an entry's 32 bits: past
// them, a page would be taken for one near the heap's start.
bool heapPagesFitEntries(const SparseLevelPages&, const SparsePageWindow&, uint64_t heapOffset);
uint64_t maxCopyEntries(const SparseLevelPages& source, const SparsePageWindow& sourceWindow,
                        const SparseLevelPages& destination);
void writeCopyEntries(const SparseLevelPages& source, const SparsePageWindow& sourceWindow,
                      const SparseLevelPages& destination, const SparsePageWindow& destinationWindow,
                      SparseMappingRecordWriter&);

}  // namespace ZVK
