// Fences and events.
#pragma once

#include <nuvra/synchronization.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "kervo/device_child.h"

class KervoNuvraFence : public KervoObject<NVXFence> {
public:
    ~KervoNuvraFence() override;

    // Fails while 65,535 fences of the device live.
    bool initWithDevice(KervoNuvraDevice&);

    uint16_t _fenceIndex = 0;
};

// The kinds of the kernel commands that the framework writes, each followed by a `KervoEventCommandArgs`.
enum KervoKernelCommandKind : uint32_t {
    kKervoCommandSignalEvent = 3,
    kKervoCommandWaitEvent = 4,
    kKervoCommandSignalEventAgent = 5,
};

struct KervoEventCommandArgs {
    uint32_t eventName;
    uint32_t timeoutOrAgentMask;
    uint64_t value;
};

// Every event is one of these, shared or not. Its value never falls.
class KervoNuvraEvent : public KervoObject<NVXSharedEvent> {
public:
    bool initWithDevice(KervoNuvraDevice&);

    // The kernel's name for the event, which is also its port.
    uint32_t eventName() const { return static_cast<uint32_t>(globalTraceObjectID()); }

    uint64_t signaledValue() const override;
    void setSignaledValue(uint64_t value) override;
    bool waitUntilSignaledValue(uint64_t value, uint64_t timeoutMilliseconds) override;

    // False when the value has been reached. Otherwise `resume` runs, on the signalling thread, when it is.
    bool defersUntil(uint64_t value, std::function<void()> resume);

    // Each fills the arguments of a kernel command and gives its kind.
    virtual uint32_t _encodeKervoKernelWaitEventCommandArgs(KervoEventCommandArgs*, uint64_t value, uint32_t timeout);
    virtual uint32_t _encodeKervoKernelSignalEventCommandArgs(KervoEventCommandArgs*, uint64_t value);
    virtual uint32_t _encodeKervoKernelSignalEventAgentCommandArgs(KervoEventCommandArgs*, uint64_t value,
                                                                   uint32_t agentMask);

private:
    mutable std::mutex _lock;
    std::condition_variable _signaled;
    uint64_t _value = 0;
    std::multimap<uint64_t, std::function<void()>> _waiters;
};

// An event whose waits the kernel evaluates as late as it can. The driver says how such a wait is encoded.
class KervoNuvraLateEvalEvent : public KervoNuvraEvent {};
