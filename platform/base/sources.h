// Events that are delivered to a handler on a serial queue. Each source stops when it is cancelled or destroyed: no
// handler starts after that, but one that has started runs on, so an owner drains the queue before it goes.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/queue.h"

namespace Platform {

// A handler with its queue.
class Subscription;

class EventSource {
public:
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Never blocks, and may be called from the handler.
    void cancel();

protected:
    EventSource(SerialQueue, std::function<void(uint64_t)> handler);
    ~EventSource() { cancel(); }

    const std::shared_ptr<Subscription> _subscription;
};

// Made disarmed.
class Timer : public EventSource {
public:
    Timer(SerialQueue, Work handler);

    // Fires after `delay`, then every `interval`, in place of any earlier schedule. A delay of `kNever` disarms.
    void schedule(Duration delay, Duration interval = kNever);
};

enum class MemoryPressure : uint32_t { Normal = 1, Warning = 2, Critical = 4 };

class MemoryPressureSource : public EventSource {
public:
    MemoryPressureSource(SerialQueue, std::function<void(MemoryPressure)> handler);
};

// Hears a named system notification, which carries a 64-bit state.
class NotificationSource : public EventSource {
public:
    NotificationSource(const std::string& name, SerialQueue, std::function<void(uint64_t state)> handler);
};

// 0 until the first post.
uint64_t notificationState(const std::string& name);

// The system's side, which tests play. The handlers have run when these return.
void postNotification(const std::string& name, uint64_t state);
void postMemoryPressure(MemoryPressure);

}  // namespace Platform
