#pragma once

#include <atomic>
#include <mutex>

#include "base/crash.h"

namespace Platform {

// A lock that knows its owner. It works with `std::lock_guard` and `std::unique_lock`.
class UnfairLock {
public:
    void lock() {
        _mutex.lock();
        _owner.store(pthread_self(), std::memory_order_relaxed);
    }

    bool try_lock() {
        if (!_mutex.try_lock()) return false;
        _owner.store(pthread_self(), std::memory_order_relaxed);
        return true;
    }

    void unlock() {
        _owner.store({}, std::memory_order_relaxed);
        _mutex.unlock();
    }

    bool isHeldByThisThread() const { return _owner.load(std::memory_order_relaxed) == pthread_self(); }

    void assertOwner() const {
        if (!isHeldByThisThread()) crash("lock is not held by this thread");
    }

private:
    std::mutex _mutex;
    std::atomic<pthread_t> _owner{};
};

// Runs one piece of work, once. Callers that arrive meanwhile wait for it; later ones pay one load.
class Once {
public:
    template <class Body>
    void run(Body&& body) {
        if (isDone()) [[likely]]
            return;
        std::lock_guard guard(_lock);
        if (isDone()) return;
        body();
        _done.store(true, std::memory_order_release);
    }

    bool isDone() const { return _done.load(std::memory_order_acquire); }

private:
    std::mutex _lock;
    std::atomic<bool> _done{false};
};

}  // namespace Platform
