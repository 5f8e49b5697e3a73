// Index pools: GPU-visible tables whose entry i belongs to the object with the resource identifier i.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <nuvra/object.h>

#include "base/lock.h"
#include "support/zvks_bytes.h"
#include "support/zvks_epoch.h"
#include "support/zvks_free_interval_list.h"

class KervoNuvraDevice;
class NVXResourceList;
class ZVKBuffer;

namespace ZVK {

class Mempool;
class SparseHeap;
class SparsePageSource;

constexpr size_t kMaxMempoolTables = 3;

// What tells one pool from another. An index names one entry in each of the pool's parallel tables.
struct MempoolLayout {
    uint32_t initialCount;
    std::array<uint32_t, kMaxMempoolTables> entryBytes;  // 0 for tables that the pool lacks
    bool growable = true;
    uint32_t shadowBytes = 0;     // per entry, in an array that only the CPU sees
    uint32_t maxSparseCount = 0;  // 0 when the pool cannot switch to sparse backing

    constexpr size_t tableCount() const { return (entryBytes[0] != 0) + (entryBytes[1] != 0) + (entryBytes[2] != 0); }
};

// A run of indices, which goes back to its pool with the handle. It must not outlive the pool.
class RangeAllocation {
public:
    RangeAllocation() = default;
    RangeAllocation(RangeAllocation&& other) noexcept { swap(other); }
    RangeAllocation& operator=(RangeAllocation other) noexcept {
        swap(other);
        return *this;
    }
    ~RangeAllocation();

    // Names indices that something else keeps out of the free list.
    static RangeAllocation borrowed(Mempool& pool, uint32_t index, uint32_t size = 1) {
        return {pool, index, size, true};
    }

    // False for an empty handle and for a failed allocation; both have index 0.
    explicit operator bool() const { return index != 0; }

    uint32_t index = 0;
    uint32_t size = 0;
    Mempool* pool = nullptr;
    bool directly_assigned = false;  // the caller chose the index, and the free list never had it

private:
    friend class Mempool;

    RangeAllocation(Mempool& owner, uint32_t first, uint32_t count, bool fixed)
        : index(first), size(count), pool(&owner), directly_assigned(fixed) {}

    void swap(RangeAllocation& other) noexcept {
        std::swap(index, other.index);
        std::swap(size, other.size);
        std::swap(pool, other.pool);
        std::swap(directly_assigned, other.directly_assigned);
    }
};

// What an encoder last registered for one table.
struct ChunkInfo {
    uint64_t gpuAddress = 0;
    Ref<ZVKBuffer> buffer;  // null under sparse backing, which a residency set keeps resident
};

// Owned by the device core, or by a cloned pipeline. It does not keep the device alive. Thread-safe.
class Mempool {
public:
    // Holds the pool's lock, so that the tables cannot move while their entries are used.
    class Entries {
    public:
        // The index is 0, or one that was allocated or reserved.
        uint8_t* at(uint32_t index, size_t table = 0) const { return _pool.entry(index, table); }
        uint8_t* shadow(uint32_t index) const { return &_pool._shadow[size_t{index} * _pool._layout.shadowBytes]; }
        // Whether `at` may be asked for an index that came from outside the driver.
        bool contains(uint64_t index) const { return _pool.isBacked(index); }

    private:
        friend class Mempool;
        explicit Entries(Mempool& pool) : _pool(pool), _guard(pool._lock) {}

        Mempool& _pool;
        std::lock_guard<Platform::UnfairLock> _guard;
    };

    // The pool starts without a table. `epoch` moves whenever the tables do.
    Mempool(KervoNuvraDevice&, const MempoolLayout&, Epoch& epoch);
    ~Mempool();

    // Gives the pool its first table unless it has one. False when there is no memory for it.
    [[nodiscard]] bool growToInitialCount();

    // Takes `count` consecutive indices: those from `fixedIndex`, which should have been reserved, or any free run when
    // that is 0. Fails when the pool is exhausted or cannot grow, and for fixed indices beyond the table.
    [[nodiscard]] RangeAllocation allocate(uint32_t count = 1, uint64_t fixedIndex = 0);

    // Keeps these indices for callers that will name them. Allowed once, before any allocation.
    void reserve(std::span<const uint64_t> indices);

    Entries lockEntries() { return Entries(*this); }

    template <class T>
    void write(uint32_t index, const T& value, size_t table = 0) {
        storeUnaligned(lockEntries().at(index, table), value);
    }

    template <class T>
    T read(uint32_t index, size_t table = 0) {
        return loadUnaligned<T>(lockEntries().at(index, table));
    }

    // Brings `chunks`, one per table, up to date and lists the buffers that are new to them. On true the caller adds
    // each chunk's buffer to the kernel's resource list, and emits the new addresses.
    bool addToResourceList(std::span<ChunkInfo> chunks, NVXResourceList*);

    // Moves the entries, for good, into pages that never move again. False, with nothing changed, without memory.
    [[nodiscard]] bool switchToSparseBacking(std::unique_ptr<SparsePageSource>);
    bool isSparse() const;

    // Read without the lock, since encoders ask on every draw; a count that the lock guarded could change as soon as it
    // was read all the same.
    uint32_t count() const { return _count.load(std::memory_order_acquire); }
    uint32_t highWaterMark() const { return _highWaterMark.load(); }
    // Never decreases, so encoders use it as a change signal.
    uint32_t allocationCount() const { return _allocationCount.load(); }
    // The number of entries that the hardware is told of.
    uint32_t usedCount() const {
        const uint32_t mark = highWaterMark();
        return mark ? mark + 1 : 0;
    }

private:
    friend class RangeAllocation;
    using Tables = std::array<Ref<ZVKBuffer>, kMaxMempoolTables>;

    uint8_t* entry(uint32_t index, size_t table);
    bool isBacked(uint64_t index) const;
    uint32_t maxCount() const;
    uint64_t countAbove(uint64_t index) const;
    bool ensureFirstTable();
    bool grow(uint64_t newCount, bool pushFree);
    bool replaceTables(uint32_t newCount);
    uint32_t takeFreeRun(uint32_t count);
    uint32_t takeFixedRun(uint64_t first, uint32_t count);
    void reserveSorted(std::span<const uint64_t> indices);
    // Frees `first` to `last`, both included, but for the reserved indices among them.
    void pushFreeRange(uint32_t first, uint32_t last);
    // Whether an index from `first` to `last`, both included, is reserved beyond the tables.
    bool isReservedAhead(uint64_t first, uint64_t last) const {
        const auto reserved = std::ranges::lower_bound(_reservedAhead, first);
        return reserved != _reservedAhead.end() && *reserved <= last;
    }
    void release(uint32_t first, uint32_t count);

    KervoNuvraDevice& _device;
    const MempoolLayout _layout;
    Epoch& _epoch;

    mutable Platform::UnfairLock _lock;
    Tables _tables;  // commands in flight keep the ones these replaced
    std::vector<uint8_t> _shadow;
    std::unique_ptr<SparseHeap> _sparse;  // takes the place of `_tables`
    std::atomic<uint32_t> _count{0};      // written under `_lock`, after the tables it counts
    FreeIntervalList _free;
    // Reserved indices beyond the tables, ascending: a growth that the reservation asked for was refused, and the one
    // that makes room for them keeps them out of the free list.
    std::vector<uint32_t> _reservedAhead;
    std::atomic<uint32_t> _highWaterMark{0};
    std::atomic<uint32_t> _allocationCount{0};
};

}  // namespace ZVK
