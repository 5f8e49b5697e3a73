#pragma once

#include <nuvra/command_queue.h>

#include <atomic>
#include <memory>

#include "base/lock.h"

class KervoNuvraDevice;
class KervoNuvraEvent;

namespace ZVK {

class Mempool;

// The queue on which the driver maps pages of its own sparse buffers. Every commit flushes it first, so that no work
// reads a page before it is there. Owned by the device core; the queue itself is made at first need.
class InternalSparseQueue {
public:
    using Operation = NVX4UpdateSparseBufferMappingOperation;

    explicit InternalSparseQueue(KervoNuvraDevice& device) : _device(device) {}

    // Moves a pool's tables, for good, into pages that this queue maps. False when there is no memory for it.
    bool giveSparseBacking(Mempool&);
    // What keeps those pages resident; null before.
    NVXResidencySet* residencySet() const { return _residencySet.load(std::memory_order_acquire); }

    void updateMappings(NVXBuffer&, NVXHeap&, std::vector<Operation>);
    void flushAndSubmitAllMappings();
    // The value the last flush asked the queue to signal.
    uint64_t lastSignalledValue() const {
        std::lock_guard guard(_lock);
        return _eventValue;
    }

private:
    class PageSource;

    struct Request {
        Ref<NVXBuffer> buffer;
        Ref<NVXHeap> heap;
        std::vector<Operation> operations;
    };

    bool createQueue();

    KervoNuvraDevice& _device;
    Platform::UnfairLock _setupLock;
    Ref<NVX4CommandQueue> _queue;
    Ref<KervoNuvraEvent> _event;
    std::atomic<NVXResidencySet*> _residencySet{nullptr};  // the pool owns it

    mutable Platform::UnfairLock _lock;
    std::atomic<bool> _isPending{false};
    bool _isReady = true;
    uint64_t _eventValue = 0;
    std::vector<Request> _recordedRequests;
};

}  // namespace ZVK
