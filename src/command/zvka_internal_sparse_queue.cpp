/*
 * Maps heap pages into sparse buffers on a driver-internal queue and can make a caller wait until
 * that work is done. Setup creates the queue and hands the pool a page source, through which the
 * pool gets its buffer, heaps and mappings. Each mapping request marks work as pending; a flush
 * signals an event behind that work and waits for it. One lock covers setup, and another the
 * requests, the pending flag and the event value.
 */
#include "command/zvka_internal_sparse_queue.h"

#include "command/zvka_command_queue4.h"
#include "command/zvka_residency_set.h"
#include "device/core/zvka_sparse_table_heap.h"
#include "kervo/device.h"
#include "kervo/synchronization.h"
#include "resources/zvka_user_heap.h"

namespace ZVK {
namespace {

constexpr uint64_t kFlushTimeoutMilliseconds = 5000;
constexpr NVXSparsePageSize kTablePageSize = NVXSparsePageSize::Size256;

// Null when `initialise` fails.
template <class Object, class Initialise>
Ref<Object> makeOwnedByDevice(Initialise initialise) {
    auto object = makeRef<Object>();
    if (!initialise(*object)) return nullptr;
    object->setOwnedByDevice();
    return object;
}

}  // namespace

// Holds the references that keep the buffer, the heaps and the residency set alive. It refers to
// the queue without owning it, so the queue must outlive it.
class InternalSparseQueue::PageSource final : public SparsePageSource {
public:
    PageSource(InternalSparseQueue& queue, Ref<NVXResidencySet> set) : _owner(queue), _set(std::move(set)) {}

    std::optional<uint64_t> createBuffer(uint64_t length) override {
        constexpr auto kOptions =
            NVXResourceOptions::StorageModePrivate | NVXResourceOptions::HazardTrackingModeUntracked;
        _buffer = makeOwnedByDevice<ZVKBuffer>([&](ZVKBuffer& buffer) {
            return buffer.initWithDevicePlacementSparse(_owner._device, {length, kOptions, kSparseTablePageBytes},
                                                        kTablePageSize);
        });
        if (!_buffer) return std::nullopt;
        _set->addAllocation(_buffer.get());
        return _buffer->gpuAddress();
    }

    std::optional<PageHeap> createHeap(uint64_t size) override {
        const auto heap = makeOwnedByDevice<ZVKW9XFamilyHeap>([&](ZVKW9XFamilyHeap& made) {
            return made.initWithDevice(_owner._device, {.type = NVXHeapType::Placement,
                                                        .size = size,
                                                        .resourceOptions = NVXResourceOptions::StorageModeShared,
                                                        .maxCompatiblePlacementSparsePageSize = kTablePageSize});
        });
        if (!heap) return std::nullopt;
        _set->addAllocation(heap.get());
        _heaps.push_back(heap);
        // The number is the heap's index in `_heaps`, 0 for the first one. `updateMappings` looks
        // the heap up by it, so entries must keep their places.
        return PageHeap{low32(_heaps.size() - 1), heap->resource()->cpuAddress()};
    }

    void updateMappings(const PageHeap& heap, std::span<const Region> regions) override {
        std::vector<Operation> operations;
        for (const Region& region : regions) {
            // A region with buffer page 4, page count 2 and heap page 0 becomes a Map operation on
            // buffer range {4, 2} at heap page 0.
            operations.push_back({NVXSparseMappingMode::Map, {region.bufferPage, region.pageCount}, region.heapPage});
        }
        _owner.updateMappings(*_buffer, *_heaps[heap.number], std::move(operations));
    }

    void commitResidency() override { _set->commit(); }

private:
    InternalSparseQueue& _owner;
    const Ref<NVXResidencySet> _set;
    Ref<ZVKBuffer> _buffer;
    std::vector<Ref<NVXHeap>> _heaps;
};

bool InternalSparseQueue::giveSparseBacking(Mempool& pool) {
    // Mapping takes `_lock`, not this one, so the page source can map pages while the pool is
    // still switching.
    std::lock_guard guard(_setupLock);
    if (pool.isSparse()) return true;
    if (!createQueue()) return false;
    const auto set =
        makeOwnedByDevice<ZVKW9XFamilyResidencySet>([&](auto& made) { return made.initWithDevice(_device, {}); });
    if (!set || !pool.switchToSparseBacking(std::make_unique<PageSource>(*this, set))) return false;
    // Reached only once the pool has switched. The release store pairs with the acquire load in
    // `residencySet`.
    _queue->addResidencySet(set.get());
    _residencySet.store(set.get(), std::memory_order_release);
    return true;
}

bool InternalSparseQueue::createQueue() {
    // Both members outlast a failed attempt, so a retry makes only what is missing. Without an
    // event no queue is made, since a flush needs both.
    if (!_event)
        _event = makeOwnedByDevice<KervoNuvraEvent>([&](auto& event) { return event.initWithDevice(_device); });
    if (_event && !_queue) {
        _queue = makeOwnedByDevice<ZVKW9XFamilyCommandQueue_nvxnext>(
            [&](auto& queue) { return queue.initWithDevice(_device, nullptr, /*isDriverInternal=*/true); });
    }
    return bool(_queue);
}

void InternalSparseQueue::updateMappings(NVXBuffer& buffer, NVXHeap& heap, std::vector<Operation> operations) {
    std::lock_guard guard(_lock);
    if (_isReady) {
        _queue->updateBufferMappings(&buffer, &heap, operations);
    } else {
        _recordedRequests.push_back({&buffer, &heap, std::move(operations)});
    }
    _isPending = true;
}

void InternalSparseQueue::flushAndSubmitAllMappings() {
    // The unlocked look spares the usual caller the lock; the second, under it, catches a flush
    // that another thread has just finished.
    if (!_isPending) return;
    std::lock_guard guard(_lock);
    if (!_isPending) return;

    for (const Request& request : std::exchange(_recordedRequests, {})) {
        _queue->updateBufferMappings(request.buffer.get(), request.heap.get(), request.operations);
    }
    _queue->signalEvent(_event.get(), ++_eventValue);
    // The lock stays held during the wait, so no mapping can slip in and have its pending flag
    // cleared. After a timeout the flag stays set: if value 1 timed out, the next flush signals 2
    // and waits again.
    if (_event->waitUntilSignaledValue(_eventValue, kFlushTimeoutMilliseconds)) _isPending = false;
}

}  // namespace ZVK
