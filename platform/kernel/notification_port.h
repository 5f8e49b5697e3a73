// The port through which the kernel's notifications reach a client.
#pragma once

#include <nuvra/object.h>

#include <functional>
#include <mutex>
#include <vector>

#include "kernel/result.h"

using HxNotificationHandler = void (*)(void* context, HxReturn result, uint64_t type, uint64_t value);

class HxNotificationPort;
using HxWakePort = HxNotificationPort*;
using HxDispatchQueue = std::function<void(std::function<void()>)>;

// Null when the kernel refuses.
Ref<HxNotificationPort> HxNotificationPortCreate();
// `Platform::dispatchAsync` is the global queue.
void HxNotificationPortSetDispatchQueue(HxNotificationPort*, HxDispatchQueue);
HxWakePort HxNotificationPortGetWakePort(HxNotificationPort*);
// Waits for a handler that runs on another thread; none starts afterwards.
void HxNotificationPortDestroy(HxNotificationPort*);

// Runs deliveries one at a time and in order, once it has a queue and until it is destroyed.
class HxNotificationPort : public NVXObject {
public:
    void setQueue(HxDispatchQueue);
    // False when the port has no queue, or no longer has one.
    bool deliver(std::function<void()> delivery);

private:
    void runOldestDelivery();

    std::recursive_mutex _handlerLock;  // held while a handler runs, which may destroy the port
    std::mutex _lock;
    HxDispatchQueue _queue;
    std::vector<std::function<void()>> _pending;
};
