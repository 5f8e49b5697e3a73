#pragma once

#include <atomic>

#include "base/queue.h"

namespace Platform {

// What an event source shares with whoever delivers its events.
class Subscription {
public:
    Subscription(SerialQueue handlerQueue, std::function<void(uint64_t)> handler)
        : queue(std::move(handlerQueue)), _handler(std::move(handler)) {}

    // On `queue`.
    void handle(uint64_t value) const {
        if (!cancelled) _handler(value);
    }

    const SerialQueue queue;
    std::atomic<bool> cancelled{false};

private:
    const std::function<void(uint64_t)> _handler;
};

}  // namespace Platform
