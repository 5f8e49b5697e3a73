/*
 * Keeps the machine-wide state of the emulated kernel and decides whether each request made to it
 * succeeds. Tests set up failures, refusals, a narrowing or a hold; the layers above then ask
 * before they act, and asking itself uses up the countdowns, the runs and the narrowing. `_lock`
 * guards the accelerator, the connection list, the method failures, the observer and the held
 * completions, while the counters are atomic and each refusal run has its own lock. Callbacks are
 * copied or moved out and run without `_lock`, so they may call back in.
 */
#include "kernel/kernel.h"

#include "base/state.h"
#include "kernel/connection.h"

namespace {

// Connections and allocations hold the kernel too, so they may outlive a replaced platform state.
struct RunningKernel {
    Ref<HxKernel> kernel = makeRef<HxKernel>();
};

// True for the step that takes a running count to zero.
bool countDown(std::atomic<uint64_t>& count) {
    uint64_t left = count.load(std::memory_order_relaxed);
    // A failed exchange reloads `left`, so callers on several threads take different steps. From
    // 3, the calls see 3, 2 and 1, and the third alone returns true. At 0 the loop ends at once,
    // so an idle counter never wraps.
    while (left != 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

}  // namespace

HxKernel& HxKernel::shared() { return *Platform::state<RunningKernel>().kernel; }

Ref<HxConnection> HxKernel::connect(uint32_t acceleratorPort) {
    // Port 0 is tested first, so it does not use up a step of the `failCall` countdown.
    if (acceleratorPort == 0 || admitCall() != kHxSuccess) return nullptr;
    // `accelerator()` takes `_lock`, which is not recursive, so the connection is built before the
    // guard below.
    Ref<HxConnection> connection = makeRef<HxConnection>(*this, accelerator());
    std::lock_guard guard(_lock);
    _connections.emplace_back(connection);
    return connection;
}

void HxKernel::setAccelerator(HxAccelerator accelerator) {
    std::lock_guard guard(_lock);
    _accelerator = std::move(accelerator);
}

HxAccelerator HxKernel::accelerator() const {
    std::lock_guard guard(_lock);
    return _accelerator;
}

std::vector<Ref<HxConnection>> HxKernel::connections() const {
    std::vector<Ref<HxConnection>> open;
    std::lock_guard guard(_lock);
    for (const Weak<HxConnection>& weak : _connections) {
        if (Ref<HxConnection> connection = weak.lock()) open.push_back(std::move(connection));
    }
    return open;
}

void HxKernel::failCall(uint64_t nth, HxReturn result) {
    // The result goes in before the count, so that the call which ends the countdown finds the
    // result that belongs to it.
    _callFailure = result;
    _callsUntilFailure = nth;
}

void HxKernel::failMethod(uint32_t selector, HxReturn result) {
    std::lock_guard guard(_lock);
    // `kHxSuccess` replaces the entry instead of erasing it; `admitMethod` then finds it and
    // returns success.
    _methodFailures[selector] = result;
}

HxReturn HxKernel::admitCall() { return countDown(_callsUntilFailure) ? _callFailure.load() : kHxSuccess; }

HxReturn HxKernel::admitMethod(uint32_t selector) {
    // Each method call takes a step of the call countdown, even when its selector is set to fail,
    // and the countdown's result wins.
    if (const HxReturn result = admitCall(); result != kHxSuccess) return result;
    std::lock_guard guard(_lock);
    const auto failure = _methodFailures.find(selector);
    return failure == _methodFailures.end() ? kHxSuccess : failure->second;
}

void HxKernel::RefusalRun::set(uint64_t nth, uint64_t count) {
    std::lock_guard guard(_lock);
    _untilFirst = nth;
    // With `nth` 0 the count is ignored and the run is disarmed.
    _left = nth == 0 ? 0 : count;
    _armed.store(_left != 0, std::memory_order_release);
}

bool HxKernel::RefusalRun::refuses() {
    // Until the countdown ends, requests pass; the one that ends it begins the run, and the run then takes one of its
    // length per request until none is left. A request that finds no run goes before any run being set meanwhile.
    if (!_armed.load(std::memory_order_acquire)) return false;
    std::lock_guard guard(_lock);
    // After `set(3, 2)`, two requests pass here, the third and fourth are refused, and the fourth
    // clears the flag.
    if (_untilFirst > 1) {
        --_untilFirst;
        return false;
    }
    _untilFirst = 0;
    // Another thread may have used up the run between the flag's test and the lock.
    if (_left == 0) return false;
    if (_left != kUntilToldOtherwise) --_left;
    if (_left == 0) _armed.store(false, std::memory_order_relaxed);
    return true;
}

bool HxKernel::refusesAllocation() { return _allocationRefusals.refuses(); }

bool HxKernel::refusesPooledBuffer() { return _pooledBufferRefusals.refuses(); }

void HxKernel::failPoolClassBuffer(uint32_t poolClass, uint64_t nth, uint64_t count) {
    // Ends the old run before the class changes, so that requests of the new class cannot be
    // refused by it.
    _poolClassRefusals.set(0, 0);
    _refusedPoolClass.store(poolClass, std::memory_order_relaxed);
    _poolClassRefusals.set(nth, count);
}

bool HxKernel::refusesPoolClassBuffer(uint32_t poolClass) {
    // The class is compared first, so requests for other classes do not count towards the run.
    return _refusedPoolClass.load(std::memory_order_relaxed) == poolClass && _poolClassRefusals.refuses();
}

void HxKernel::narrowPoolClassBuffer(uint32_t poolClass, uint64_t bytesFree) {
    // Stored before the class is released; the acquiring exchange in `takeNarrowing` that sees the
    // class therefore sees these bytes too.
    _narrowedBytesFree.store(bytesFree, std::memory_order_relaxed);
    _narrowedPoolClass.store(poolClass, std::memory_order_release);
}

std::optional<uint64_t> HxKernel::takeNarrowing(uint32_t poolClass) {
    uint32_t expected = poolClass;
    // Swapping the class out makes the narrowing work once: of several takers, one gets it.
    if (!_narrowedPoolClass.compare_exchange_strong(expected, kNoPoolClass, std::memory_order_acquire)) {
        return std::nullopt;
    }
    return _narrowedBytesFree.load(std::memory_order_relaxed);
}

void HxKernel::setSubmissionObserver(SubmissionObserver observer) {
    std::lock_guard guard(_lock);
    // The old observer ends up in the parameter and is destroyed after the lock is released.
    _observer.swap(observer);
}

HxKernel::SubmissionObserver HxKernel::submissionObserver() const {
    std::lock_guard guard(_lock);
    return _observer;
}

void HxKernel::holdCompletions(bool hold) {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard guard(_lock);
        _holdsCompletions = hold;
        if (!hold) released.swap(_heldCompletions);
    }
    // Run without `_lock`, since a resumed completion may come back to `defersCompletion`.
    for (const auto& resume : released) resume();
}

bool HxKernel::defersCompletion(std::function<void()> resume) {
    std::lock_guard guard(_lock);
    // The test and the append share one lock with the release, so no completion can slip in after
    // the list was emptied and be stranded. On false, `resume` is neither kept nor run.
    if (_holdsCompletions) _heldCompletions.push_back(std::move(resume));
    return _holdsCompletions;
}
