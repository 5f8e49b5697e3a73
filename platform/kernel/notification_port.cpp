/*
 * Passes kernel notifications to a client's queue and runs them in order. `deliver` appends to
 * `_pending` and submits one job per delivery, but a job runs the oldest delivery, not its own, so
 * the order does not depend on the queue's. `_handlerLock` is taken before `_lock`.
 */
#include "kernel/notification_port.h"

#include "kernel/kernel.h"

Ref<HxNotificationPort> HxNotificationPortCreate() {
    return HxKernel::shared().admitCall() == kHxSuccess ? makeRef<HxNotificationPort>() : nullptr;
}

void HxNotificationPortSetDispatchQueue(HxNotificationPort* port, HxDispatchQueue queue) {
    if (port) port->setQueue(std::move(queue));
}

HxWakePort HxNotificationPortGetWakePort(HxNotificationPort* port) { return port; }

void HxNotificationPortDestroy(HxNotificationPort* port) { HxNotificationPortSetDispatchQueue(port, nullptr); }

void HxNotificationPort::setQueue(HxDispatchQueue queue) {
    std::lock_guard handlerGuard(_handlerLock);
    std::lock_guard guard(_lock);
    _queue = std::move(queue);
    // Jobs already submitted then find nothing pending and return.
    if (!_queue) _pending.clear();
}

bool HxNotificationPort::deliver(std::function<void()> delivery) {
    HxDispatchQueue queue;
    {
        std::lock_guard guard(_lock);
        if (!_queue) return false;
        _pending.push_back(std::move(delivery));
        queue = _queue;
    }
    // Called without `_lock`, as the queue may run the job at once. The reference keeps the port
    // alive until then.
    queue([port = Ref(this)] { port->runOldestDelivery(); });
    return true;
}

void HxNotificationPort::runOldestDelivery() {
    std::lock_guard handlerGuard(_handlerLock);
    std::function<void()> delivery;
    {
        std::lock_guard guard(_lock);
        if (_pending.empty()) return;
        delivery = std::move(_pending.front());
        _pending.erase(_pending.begin());
    }
    delivery();
}
