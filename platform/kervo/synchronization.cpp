#include "kervo/synchronization.h"

#include <vector>

#include "base/clock.h"
#include "kernel/kernel.h"
#include "kervo/device.h"

KervoNuvraFence::~KervoNuvraFence() {
    if (deviceRef()) deviceRef()->returnFenceIndex(_fenceIndex);
}

bool KervoNuvraFence::initWithDevice(KervoNuvraDevice& device) {
    const std::optional<uint16_t> index = device.deviceRef()->takeFenceIndex();
    if (!index) return false;
    attachToDevice(device);
    _fenceIndex = *index;
    return true;
}

bool KervoNuvraEvent::initWithDevice(KervoNuvraDevice& device) {
    if (device.deviceRef()->kernel().admitCall() != kHxSuccess) return false;
    attachToDevice(device);
    return true;
}

uint64_t KervoNuvraEvent::signaledValue() const {
    std::lock_guard guard(_lock);
    return _value;
}

void KervoNuvraEvent::setSignaledValue(uint64_t value) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(_lock);
        if (value <= _value) return;
        _value = value;
        while (!_waiters.empty() && _waiters.begin()->first <= value) {
            due.push_back(std::move(_waiters.extract(_waiters.begin()).mapped()));
        }
        _signaled.notify_all();
    }
    for (const auto& resume : due) resume();
}

bool KervoNuvraEvent::waitUntilSignaledValue(uint64_t value, uint64_t timeoutMilliseconds) {
    using std::chrono::milliseconds;
    constexpr uint64_t kLongestTimeout = std::chrono::duration_cast<milliseconds>(Platform::kNever).count();
    const Platform::Duration timeout =
        timeoutMilliseconds < kLongestTimeout ? milliseconds(timeoutMilliseconds) : Platform::kNever;
    std::unique_lock guard(_lock);
    return Platform::waitFor(_signaled, guard, timeout, [&] { return _value >= value; });
}

bool KervoNuvraEvent::defersUntil(uint64_t value, std::function<void()> resume) {
    std::lock_guard guard(_lock);
    if (_value < value) _waiters.emplace(value, std::move(resume));
    return _value < value;
}

uint32_t KervoNuvraEvent::_encodeKervoKernelWaitEventCommandArgs(KervoEventCommandArgs* args, uint64_t value,
                                                                 uint32_t timeout) {
    *args = {eventName(), timeout, value};
    return kKervoCommandWaitEvent;
}

uint32_t KervoNuvraEvent::_encodeKervoKernelSignalEventCommandArgs(KervoEventCommandArgs* args, uint64_t value) {
    *args = {eventName(), 0, value};
    return kKervoCommandSignalEvent;
}

uint32_t KervoNuvraEvent::_encodeKervoKernelSignalEventAgentCommandArgs(KervoEventCommandArgs* args, uint64_t value,
                                                                        uint32_t agentMask) {
    *args = {eventName(), agentMask, value};
    return kKervoCommandSignalEventAgent;
}
