#include "device/core/zvka_mempool_template.h"

#include <algorithm>

#include "device/core/zvka_sparse_table_heap.h"
#include "resources/zvka_buffer.h"
#include "runtime/resource_list.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {

RangeAllocation::~RangeAllocation() {
    if (index && !directly_assigned) pool->release(index, size);
}

Mempool::Mempool(KervoNuvraDevice& device, const MempoolLayout& layout, Epoch& epoch)
    : _device(device), _layout(layout), _epoch(epoch) {}

Mempool::~Mempool() = default;

bool Mempool::isSparse() const {
    std::lock_guard guard(_lock);
    return _sparse != nullptr;
}

uint8_t* Mempool::entry(uint32_t index, size_t table) {
    if (_sparse) return _sparse->entry(index, table);
    return _tables[table]->cpuAddress() + size_t{index} * _layout.entryBytes[table];
}

bool Mempool::isBacked(uint64_t index) const { return index < (_sparse ? _sparse->mappedCount() : _count.load()); }

uint32_t Mempool::maxCount() const {
    if (_sparse) return _layout.maxSparseCount;
    return _layout.growable ? UINT32_MAX : _layout.initialCount;
}

uint64_t Mempool::countAbove(uint64_t index) const {
    const uint32_t current = _count.load();
    uint64_t count = current ? current : _layout.initialCount;
    while (count <= index) count *= 2;
    return count;
}

bool Mempool::growToInitialCount() {
    std::lock_guard guard(_lock);
    return ensureFirstTable();
}

bool Mempool::ensureFirstTable() {
    if (_count) return true;
    return (!_sparse || _sparse->mapThrough(0)) && grow(_layout.initialCount, true);
}

// Under sparse backing this touches no memory: pages are mapped when their indices are taken.
bool Mempool::grow(uint64_t wantedCount, bool pushFree) {
    _lock.assertOwner();
    const uint32_t oldCount = _count.load(std::memory_order_relaxed);
    const auto newCount = static_cast<uint32_t>(std::min<uint64_t>(wantedCount, maxCount()));
    if (newCount <= oldCount || (!_sparse && !replaceTables(newCount))) return false;
    _count.store(newCount, std::memory_order_release);
    if (pushFree) pushFreeRange(std::max(oldCount, 1u), newCount - 1);
    return true;
}

void Mempool::pushFreeRange(uint32_t first, uint32_t last) {
    const auto begin = std::ranges::lower_bound(_reservedAhead, first);
    const auto end = std::ranges::upper_bound(begin, _reservedAhead.end(), last);
    for (auto reserved = begin; reserved != end; ++reserved) {
        if (*reserved > first) _free.push(first, *reserved - 1);
        first = *reserved + 1;
    }
    if (first <= last) _free.push(first, last);
    _reservedAhead.erase(begin, end);
}

bool Mempool::replaceTables(uint32_t newCount) {
    Tables tables;
    for (size_t table = 0; table < _layout.tableCount(); ++table) {
        const uint64_t entryBytes = _layout.entryBytes[table];
        tables[table] = makeRef<ZVKBuffer>();
        if (!tables[table]->initUntrackedInternalBufferWithDevice(_device, newCount * entryBytes, {},
                                                                  InternalBufferType::IndexPoolTable)) {
            return false;
        }
        tables[table]->setOwnedByDevice();
        if (_count) std::memcpy(tables[table]->cpuAddress(), _tables[table]->cpuAddress(), _count * entryBytes);
    }
    _tables = std::move(tables);
    _shadow.resize(size_t{newCount} * _layout.shadowBytes);
    _epoch.advance();
    return true;
}

RangeAllocation Mempool::allocate(uint32_t count, uint64_t fixedIndex) {
    std::lock_guard guard(_lock);
    uint32_t first = 0;
    if (count && ensureFirstTable()) first = fixedIndex ? takeFixedRun(fixedIndex, count) : takeFreeRun(count);
    if (first) _highWaterMark = std::max(_highWaterMark.load(), first + count - 1);
    ++_allocationCount;
    return {*this, first, first ? count : 0, fixedIndex != 0};
}

uint32_t Mempool::takeFreeRun(uint32_t count) {
    uint32_t first = _free.pop(count);
    // Indices reserved ahead of the table can fill a whole growth, which then frees nothing.
    while (!first && grow(countAbove(uint64_t{_count} + count), true)) first = _free.pop(count);
    if (first && _sparse && !_sparse->mapThrough(first + count - 1)) {
        _free.push(first, first + count - 1);
        return 0;
    }
    return first;
}

uint32_t Mempool::takeFixedRun(uint64_t first, uint32_t count) {
    // A run beyond the count grows the pool over it, so that no later growth frees its indices. Sparse backing grows
    // without memory; tables grow only for reserved indices, whose table may have been refused then and be had now.
    if (!rangeFits(first, count, maxCount())) return 0;
    const uint64_t last = first + count - 1;
    if (last >= _count && (_sparse || isReservedAhead(first, last))) grow(countAbove(last), true);
    if (!rangeFits(first, count, _sparse ? _layout.maxSparseCount : _count.load())) return 0;
    const auto index = static_cast<uint32_t>(first);
    if (_sparse && !_sparse->mapThrough(index + count - 1)) return 0;
    // An index that was not reserved is still on the free list, where the next allocation would find it again.
    _free.take(index, index + count - 1);
    return index;
}

void Mempool::release(uint32_t first, uint32_t count) {
    std::lock_guard guard(_lock);
    _free.push(first, first + count - 1);
}

void Mempool::reserve(std::span<const uint64_t> indices) {
    std::vector<uint64_t> sorted(indices.begin(), indices.end());
    std::ranges::sort(sorted);

    std::lock_guard guard(_lock);
    const uint32_t mark = _highWaterMark;
    if (_allocationCount != 0 || (mark != 0 && mark != UINT32_MAX)) {
        reportFailure(ZVK_HERE, "reserve() must be called before any allocation takes place");
        return;
    }
    if (!sorted.empty() && sorted.back() <= UINT32_MAX) reserveSorted(sorted);
    // A failure here shows when one of the indices is named, which maps again.
    if (_sparse) (void)_sparse->mapThrough(_highWaterMark);
}

void Mempool::reserveSorted(std::span<const uint64_t> indices) {
    if (indices.back() >= _count) grow(countAbove(indices.back()), false);

    _free.clear();
    _reservedAhead.clear();
    uint32_t previous = 0;
    for (const uint64_t wideIndex : indices) {
        if (wideIndex >= maxCount()) break;  // beyond what the pool can grow to
        const auto index = static_cast<uint32_t>(wideIndex);
        if (index >= _count) {
            if (_reservedAhead.empty() || _reservedAhead.back() != index) _reservedAhead.push_back(index);
        } else {
            if (index > previous + 1) _free.push(previous + 1, index - 1);
            previous = index;
        }
    }
    if (previous + 1 < _count) _free.push(previous + 1, _count - 1);
    _highWaterMark = _reservedAhead.empty() ? previous : _reservedAhead.back();
}

bool Mempool::addToResourceList(std::span<ChunkInfo> chunks, NVXResourceList* resources) {
    std::lock_guard guard(_lock);
    if (_count == 0) return false;

    bool changed = false;
    for (size_t table = 0; table < _layout.tableCount(); ++table) {
        const Ref<ZVKBuffer>& buffer = _tables[table];
        const uint64_t address = _sparse ? _sparse->tableAddress(table) : buffer->gpuAddress();
        if (chunks[table].gpuAddress == address && chunks[table].buffer == buffer) continue;
        chunks[table] = {address, buffer};
        if (buffer) NVXResourceListAddResource(resources, buffer.get());
        changed = true;
    }
    return changed;
}

bool Mempool::switchToSparseBacking(std::unique_ptr<SparsePageSource> source) {
    std::lock_guard guard(_lock);
    if (_sparse) return true;
    if (_count > _layout.maxSparseCount) return false;

    auto sparse = std::make_unique<SparseHeap>(_layout, std::move(source));
    if (_count) {
        if (!sparse->mapThrough(_count - 1)) return false;
        for (size_t table = 0; table < _layout.tableCount(); ++table) {
            sparse->copyIn(table, _tables[table]->cpuAddress(), _count);
        }
    }
    _sparse = std::move(sparse);
    _tables = {};
    _epoch.advance();
    return true;
}

}  // namespace ZVK
