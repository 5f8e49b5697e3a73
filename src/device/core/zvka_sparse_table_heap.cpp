/*
 * Grows a sparse buffer of parallel tables as slots are needed. The buffer is created at first use
 * with address space for the largest count, while memory comes in tiles of kSlotsPerTile slots,
 * backed in every table at once. Tiles are cut from heaps, and the page table records the CPU
 * address of each tile in each table. Slots must be mapped through mapThrough before copyIn writes
 * to them.
 */
#include "device/core/zvka_sparse_table_heap.h"

#include <algorithm>
#include <cstring>

namespace ZVK {
namespace {

constexpr uint32_t kMaxDoubledHeapTiles = 16;

}  // namespace

SparseHeap::SparseHeap(const MempoolLayout& layout, std::unique_ptr<SparsePageSource> source)
    : _layout(layout), _source(std::move(source)) {}

// Each table has room for the pool's largest count.
uint64_t SparseHeap::tableOffset(size_t table) const {
    uint64_t bytesPerSlot = 0;
    for (size_t before = 0; before < table; ++before) bytesPerSlot += _layout.entryBytes[before];
    return bytesPerSlot * _layout.maxSparseCount;
}

uint64_t SparseHeap::pagesPerTile(size_t table) const {
    // A tile must fill whole pages in each table, as the division drops any rest.
    return uint64_t{kSlotsPerTile} * _layout.entryBytes[table] / kSparseTablePageBytes;
}

uint64_t SparseHeap::pagesPerTile() const {
    uint64_t pages = 0;
    for (size_t table = 0; table < _layout.tableCount(); ++table) pages += pagesPerTile(table);
    return pages;
}

bool SparseHeap::mapThrough(uint32_t slot) {
    // Tiles are mapped without gaps, so the count asked for includes those before the slot's own.
    return slot < mappedCount() || (setupDeferred() && mapPagesForTiles(slot / kSlotsPerTile + 1));
}

bool SparseHeap::setupDeferred() {
    // Zero means no buffer yet, so a failed creation is tried again on the next call.
    if (!_bufferAddress) _bufferAddress = _source->createBuffer(tableOffset(_layout.tableCount())).value_or(0);
    return _bufferAddress != 0;
}

bool SparseHeap::mapPagesForTiles(uint32_t tileCount) {
    while (_pageTable.size() < tileCount && mapNextTiles(tileCount - static_cast<uint32_t>(_pageTable.size()))) {
    }
    // Runs after a failure too, as the tiles mapped before it stay in the page table.
    _source->commitResidency();
    return _pageTable.size() == tileCount;
}

// Maps as many of the wanted tiles as one heap can give.
bool SparseHeap::mapNextTiles(uint32_t wanted) {
    // Wanting 20 with 3 left uses those 3, then takes one heap of exactly 17. Wanting 5 from
    // nothing makes heaps of 1, 2 and 4 tiles and leaves 2 spare.
    if (_currentHeapTilesLeft == 0) {
        if (wanted > kMaxDoubledHeapTiles) {
            const auto exactHeap = createHeap(wanted);
            if (exactHeap) mapBatch(*exactHeap, 0, wanted);
            return exactHeap.has_value();
        }
        const uint32_t tiles = std::clamp(2 * _currentHeapTiles, 1u, kMaxDoubledHeapTiles);
        const auto heap = createHeap(tiles);
        if (!heap) return false;
        _currentHeap = *heap;
        _currentHeapTiles = _currentHeapTilesLeft = tiles;
    }
    const uint32_t tiles = std::min(wanted, _currentHeapTilesLeft);
    mapBatch(_currentHeap, (_currentHeapTiles - _currentHeapTilesLeft) * pagesPerTile(), tiles);
    _currentHeapTilesLeft -= tiles;
    return true;
}

std::optional<SparsePageSource::PageHeap> SparseHeap::createHeap(uint32_t tiles) {
    return _source->createHeap(tiles * pagesPerTile() * kSparseTablePageBytes);
}

// A batch's pages lie table by table in the heap, so that each table needs one region.
void SparseHeap::mapBatch(const SparsePageSource::PageHeap& heap, uint64_t heapPage, uint32_t tiles) {
    const size_t firstTile = _pageTable.size();
    _pageTable.resize(firstTile + tiles);

    std::array<SparsePageSource::Region, kMaxMempoolTables> regions{};
    // With tables of 1 and 4 pages per tile, two tiles from heap page 0 put the first table in
    // pages 0 and 1 and the second in 2 to 9, its second tile at 6.
    for (size_t table = 0; table < _layout.tableCount(); ++table) {
        const uint64_t pages = pagesPerTile(table);
        regions[table] = {.heapPage = heapPage,
                          .bufferPage = tableOffset(table) / kSparseTablePageBytes + firstTile * pages,
                          .pageCount = tiles * pages};
        for (size_t tile = firstTile; tile < _pageTable.size(); ++tile, heapPage += pages) {
            _pageTable[tile][table] = heap.cpuAddress + heapPage * kSparseTablePageBytes;
        }
    }
    _source->updateMappings(heap, std::span(regions).first(_layout.tableCount()));
}

void SparseHeap::copyIn(size_t table, const uint8_t* entries, uint32_t count) {
    const size_t entryBytes = _layout.entryBytes[table];
    // Neighbouring tiles adjoin in the buffer but need not in CPU memory, so the copy stops at
    // each tile's end.
    for (uint32_t slot = 0; slot < count; slot += kSlotsPerTile) {
        std::memcpy(entry(slot, table), entries + slot * entryBytes,
                    std::min(count - slot, kSlotsPerTile) * entryBytes);
    }
}

}  // namespace ZVK
