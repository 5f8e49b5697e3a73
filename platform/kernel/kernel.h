// The stand-in kernel's machine-wide state, and the controls that tests have over it.
#pragma once

#include <nuvra/object.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/accelerator.h"
#include "kernel/result.h"

class HxConnection;
struct HxSubmission;

class HxKernel : public NVXObject {
public:
    using SubmissionObserver = std::function<void(const HxSubmission&)>;

    static constexpr uint32_t kDefaultResourceListCapacity = 16384;
    static constexpr uint64_t kUntilToldOtherwise = UINT64_MAX;

    // The kernel of the current platform state.
    static HxKernel& shared();

    // Null for port 0.
    Ref<HxConnection> connect(uint32_t acceleratorPort);
    // Never 0, and within 57 bits.
    uint64_t nextGlobalTraceID() { return _nextTraceID.fetch_add(1, std::memory_order_relaxed); }

    // The GPU that later connections see.
    void setAccelerator(HxAccelerator);
    HxAccelerator accelerator() const;
    // The open connections, oldest first.
    std::vector<Ref<HxConnection>> connections() const;
    size_t liveAllocations() const { return _liveAllocations; }

    // Of the resource lists begun from now on.
    void setResourceListCapacity(uint32_t entries) { _resourceListCapacity = entries; }
    uint32_t resourceListCapacity() const { return _resourceListCapacity; }

    // Whether growing a command buffer's kernel commands from now on moves them, as a real framework's may.
    void setMovesCommandMemory(bool moves) { _movesCommandMemory = moves; }
    bool movesCommandMemory() const { return _movesCommandMemory; }

    // The n-th GPU allocation from now fails, and so do the `count` - 1 after it; 1 is the next and 0 none. A count
    // of `kUntilToldOtherwise` refuses every one from the n-th until this is called again.
    void failAllocation(uint64_t nth, uint64_t count = 1) { _allocationRefusals.set(nth, count); }
    // The same for the buffers that command buffers take from their resource pools, whether a take would reuse one
    // that an earlier command buffer gave back or make a new one.
    void failPooledBuffer(uint64_t nth, uint64_t count = 1) { _pooledBufferRefusals.set(nth, count); }
    // Names no class: given to either call below, it ends what the call set.
    static constexpr uint32_t kNoPoolClass = UINT32_MAX;
    // The same for one class of a command buffer's pools alone: its n-th buffer from now, and the `count` - 1 after
    // it, are refused. One class at a time; setting another ends the run of the one before.
    void failPoolClassBuffer(uint32_t poolClass, uint64_t nth, uint64_t count = 1);
    // The next buffer that starts the class in a command buffer is handed over with only `bytesFree` bytes behind
    // its write position, as if the rest had been written, so that the class fills within its first command. As
    // written data would, it leaves the position aligned, and what the taker keeps back at the end free. A buffer
    // taken to replace the class's buffer comes whole, as a real storage's does, and leaves the narrowing waiting.
    void narrowPoolClassBuffer(uint32_t poolClass, uint64_t bytesFree);
    // The same for the other calls: connecting, methods, creating ports and queues, group updates and submissions.
    void failCall(uint64_t nth, HxReturn result = kHxError);
    // Every call of a method fails, until this is given `kHxSuccess`.
    void failMethod(uint32_t selector, HxReturn result);

    // Runs on the committing thread, before the work can complete. Without an observer nothing is recorded.
    void setSubmissionObserver(SubmissionObserver);
    SubmissionObserver submissionObserver() const;
    // While completions are held, submitted work waits. Letting go completes it on the calling thread.
    void holdCompletions(bool hold);

    // For the layers above: the outcome of a call that is about to be made.
    HxReturn admitCall();
    HxReturn admitMethod(uint32_t selector);
    bool refusesAllocation();
    bool refusesPooledBuffer();
    bool refusesPoolClassBuffer(uint32_t poolClass);
    // The bytes to leave free in a buffer that is being taken for the class; none when it is not narrowed.
    std::optional<uint64_t> takeNarrowing(uint32_t poolClass);
    // True when completions are held; `resume` then runs when they no longer are.
    bool defersCompletion(std::function<void()> resume);

private:
    friend class HxAddressSpace;

    // A run of refused requests: the n-th from now and the ones that follow it, as many as the run is long. Its two
    // counts change together, so that a request made on another thread while a run is set counts towards it or goes
    // before it, and is never refused ahead of its turn. Without a run, which is the case outside tests, a request
    // reads one flag and takes no lock.
    class RefusalRun {
    public:
        void set(uint64_t nth, uint64_t count);
        bool refuses();

    private:
        // Set, under the lock, after the counts of a run; cleared, under the lock, once the run is over.
        std::atomic<bool> _armed{false};
        std::mutex _lock;
        uint64_t _untilFirst = 0;
        uint64_t _left = 0;
    };

    std::atomic<uint64_t> _nextTraceID{0x1000};
    std::atomic<size_t> _liveAllocations{0};
    std::atomic<uint32_t> _resourceListCapacity{kDefaultResourceListCapacity};
    RefusalRun _allocationRefusals;
    RefusalRun _pooledBufferRefusals;
    std::atomic<uint32_t> _refusedPoolClass{kNoPoolClass};
    RefusalRun _poolClassRefusals;
    std::atomic<uint32_t> _narrowedPoolClass{kNoPoolClass};
    std::atomic<uint64_t> _narrowedBytesFree{0};
    std::atomic<bool> _movesCommandMemory{false};
    std::atomic<uint64_t> _callsUntilFailure{0};
    std::atomic<HxReturn> _callFailure{kHxError};

    mutable std::mutex _lock;
    HxAccelerator _accelerator;
    std::vector<Weak<HxConnection>> _connections;
    std::map<uint32_t, HxReturn> _methodFailures;
    SubmissionObserver _observer;
    bool _holdsCompletions = false;
    std::vector<std::function<void()>> _heldCompletions;
};
