// Sparse backing for an index pool: its tables lie in one huge buffer whose pages are mapped as they are needed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device/core/zvka_mempool_template.h"

namespace ZVK {

constexpr uint64_t kSparseTablePageBytes = 256 * 1024;

// Makes and keeps the objects behind a `SparseHeap`: a placement-sparse buffer, placement heaps, and the residency set
// that holds them all on the device's internal sparse queue. All have pages of `kSparseTablePageBytes`.
class SparsePageSource {
public:
    struct PageHeap {
        uint32_t number;  // the source's own name for it
        uint8_t* cpuAddress;
    };
    struct Region {
        uint64_t heapPage, bufferPage, pageCount;
        bool operator==(const Region&) const = default;
    };

    virtual ~SparsePageSource() = default;

    // Creates the buffer and the residency set, and gives the buffer's GPU address.
    virtual std::optional<uint64_t> createBuffer(uint64_t length) = 0;
    // Creates a heap in shared storage and adds it to the residency set.
    virtual std::optional<PageHeap> createHeap(uint64_t size) = 0;
    virtual void updateMappings(const PageHeap&, std::span<const Region>) = 0;
    virtual void commitResidency() = 0;
};

// Owned by its pool, and guarded by the pool's lock. Tiles are mapped in order and never unmapped.
class SparseHeap {
public:
    static constexpr uint32_t kSlotsPerTile = 32768;

    SparseHeap(const MempoolLayout&, std::unique_ptr<SparsePageSource>);

    // Backs every slot up to this one. False when memory runs out; what was mapped stays mapped.
    [[nodiscard]] bool mapThrough(uint32_t slot);
    uint64_t mappedCount() const { return _pageTable.size() * kSlotsPerTile; }

    uint8_t* entry(uint32_t slot, size_t table) const {
        return _pageTable[slot / kSlotsPerTile][table] + slot % kSlotsPerTile * _layout.entryBytes[table];
    }
    uint64_t tableAddress(size_t table) const { return _bufferAddress + tableOffset(table); }

    // Fills the first `count` slots of a table.
    void copyIn(size_t table, const uint8_t* entries, uint32_t count);

private:
    uint64_t tableOffset(size_t table) const;
    uint64_t pagesPerTile(size_t table) const;
    uint64_t pagesPerTile() const;
    bool setupDeferred();
    bool mapPagesForTiles(uint32_t tileCount);
    bool mapNextTiles(uint32_t wanted);
    std::optional<SparsePageSource::PageHeap> createHeap(uint32_t tiles);
    void mapBatch(const SparsePageSource::PageHeap&, uint64_t heapPage, uint32_t tiles);

    const MempoolLayout _layout;
    const std::unique_ptr<SparsePageSource> _source;
    uint64_t _bufferAddress = 0;
    SparsePageSource::PageHeap _currentHeap{};
    uint32_t _currentHeapTiles = 0;
    uint32_t _currentHeapTilesLeft = 0;
    std::vector<std::array<uint8_t*, kMaxMempoolTables>> _pageTable;  // per mapped tile
};

}  // namespace ZVK
