/*
 * Delivers named notifications, with memory pressure as one of them, to handlers on their own
 * serial queues. Making a source registers its subscription under a name. A post stores the new
 * state, copies the listeners and then runs the live ones in turn, each on its queue.
 */
#include "base/sources.h"

#include <map>
#include <vector>

#include "base/state.h"
#include "base/subscription.h"

namespace Platform {
namespace {

constexpr const char* kMemoryPressure = "system.memory-pressure";

struct Notifications {
    struct Channel {
        uint64_t state = 0;
        std::vector<std::weak_ptr<Subscription>> listeners;
    };

    std::mutex lock;
    std::map<std::string, Channel> channels;
};

void listen(const std::string& name, const std::shared_ptr<Subscription>& subscription) {
    auto& notifications = state<Notifications>();
    std::lock_guard guard(notifications.lock);
    auto& listeners = notifications.channels[name].listeners;
    // Channels hold weak references, so a destroyed source leaves an expired entry behind; the
    // entries of a name are pruned when the next source joins it.
    std::erase_if(listeners, [](const auto& listener) { return listener.expired(); });
    listeners.push_back(subscription);
}

}  // namespace

EventSource::EventSource(SerialQueue queue, std::function<void(uint64_t)> handler)
    : _subscription(std::make_shared<Subscription>(std::move(queue), std::move(handler))) {}

// Only sets the flag that `Subscription::handle` reads just before it calls the handler.
void EventSource::cancel() { _subscription->cancelled = true; }

MemoryPressureSource::MemoryPressureSource(SerialQueue queue, std::function<void(MemoryPressure)> handler)
    : EventSource(std::move(queue),
                  [handler = std::move(handler)](uint64_t level) { handler(static_cast<MemoryPressure>(level)); }) {
    listen(kMemoryPressure, _subscription);
}

NotificationSource::NotificationSource(const std::string& name, SerialQueue queue,
                                       std::function<void(uint64_t)> handler)
    : EventSource(std::move(queue), std::move(handler)) {
    listen(name, _subscription);
}

uint64_t notificationState(const std::string& name) {
    auto& notifications = state<Notifications>();
    std::lock_guard guard(notifications.lock);
    // An unknown name gets a channel here, whose state starts at 0.
    return notifications.channels[name].state;
}

void postNotification(const std::string& name, uint64_t value) {
    auto& notifications = state<Notifications>();
    std::unique_lock guard(notifications.lock);
    notifications.channels[name].state = value;
    // Copied so that the lock is free while handlers run: one that asks for a state or makes a
    // source takes the same lock and would deadlock.
    const auto listeners = notifications.channels[name].listeners;
    guard.unlock();

    for (const auto& listener : listeners) {
        // The strong reference keeps the subscription alive through the call, even if its source
        // is destroyed meanwhile.
        if (const auto subscription = listener.lock()) subscription->queue.sync([&] { subscription->handle(value); });
    }
}

void postMemoryPressure(MemoryPressure level) { postNotification(kMemoryPressure, static_cast<uint64_t>(level)); }

}  // namespace Platform
