// Fences order work within a queue; events order it between queues, and with the CPU.
#pragma once

#include <nuvra/labeled_object.h>

class NVXFence : public NVXLabeledObject {};

class NVXEvent : public NVXLabeledObject {};

// An event that the CPU can read, signal and wait for.
class NVXSharedEvent : public NVXEvent {
public:
    virtual uint64_t signaledValue() const = 0;
    virtual void setSignaledValue(uint64_t value) = 0;
    // False when the time ran out before the event reached `value`.
    virtual bool waitUntilSignaledValue(uint64_t value, uint64_t timeoutMilliseconds) = 0;
};
