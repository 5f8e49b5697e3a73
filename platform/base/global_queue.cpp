#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/queue.h"

namespace Platform {
namespace {

using namespace std::chrono_literals;

// Threads start one after another for as long as work is waiting, so blocked work never holds up the rest.
class ThreadPool {
public:
    void submit(Work work) {
        std::lock_guard guard(_lock);
        _pending.push_back(std::move(work));
        findWorker();
    }

    void waitUntilIdle() {
        std::unique_lock guard(_lock);
        _finished.wait(guard, [this] { return _running == 0 && _pending.empty(); });
    }

    // Gives running work a moment to end before the process's statics go; it may be blocked for good.
    void stop() {
        std::unique_lock guard(_lock);
        _stopped = true;
        _finished.wait_for(guard, kExitGrace, [this] { return _running == 0; });
    }

private:
    static constexpr auto kIdleLifetime = 5s;
    static constexpr auto kExitGrace = 1s;

    bool hasWork() const { return !_stopped && !_pending.empty(); }

    void findWorker() {
        if (!hasWork()) return;
        if (_idle > 0) return _submitted.notify_one();
        ++_idle;
        std::thread([this] { work(); }).detach();
    }

    void work() {
        std::unique_lock guard(_lock);
        while (_submitted.wait_for(guard, kIdleLifetime, [this] { return hasWork(); })) {
            Work next = std::move(_pending.front());
            _pending.pop_front();
            --_idle;
            ++_running;
            findWorker();

            guard.unlock();
            next();
            next = nullptr;
            guard.lock();

            ++_idle;
            if (--_running == 0) _finished.notify_all();
        }
        --_idle;
    }

    std::mutex _lock;
    std::condition_variable _submitted, _finished;
    std::deque<Work> _pending;
    size_t _idle = 0;  // with the threads that are still starting
    size_t _running = 0;
    bool _stopped = false;
};

ThreadPool& pool() {
    static ThreadPool* const immortal = [] {
        std::atexit([] { pool().stop(); });
        // A forked child has none of the threads.
        pthread_atfork(nullptr, nullptr, [] { std::construct_at(&pool()); });
        return new ThreadPool;
    }();
    return *immortal;
}

}  // namespace

void dispatchAsync(Work work) { pool().submit(std::move(work)); }

void waitForGlobalQueue() { pool().waitUntilIdle(); }

}  // namespace Platform
