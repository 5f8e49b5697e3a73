/*
 * Builds serial queues and wait groups on top of the global queue. A serial queue is a list of
 * pending work and a lock for the turn: `async` adds to the list and sends one task to the global
 * queue, and whichever thread next takes the turn, by that task or by `sync`, runs the list. A
 * wait group is a count whose return to zero wakes waiters and submits the stored notifications.
 * Handles share their state by pointer, so it lives on while a task needs it.
 */
#include "base/queue.h"

#include <condition_variable>
#include <list>
#include <vector>

#include "base/lock.h"

namespace Platform {

struct SerialQueue::State {
    explicit State(std::string name) : label(std::move(name)) {}

    // Whoever takes a turn first runs what was submitted before it.
    void runPending() {
        if (!hasPending.load(std::memory_order_acquire)) return;
        std::list<Work> batch;
        {
            std::lock_guard guard(pendingLock);
            // Taken out whole, so that the work runs without `pendingLock` and can submit more.
            // With the flag cleared, such an addition sends a task of its own.
            batch.swap(pending);
            hasPending.store(false, std::memory_order_relaxed);
        }
        // Each piece is destroyed before the next one runs, still within the turn.
        for (; !batch.empty(); batch.pop_front()) batch.front()();
    }

    const std::string label;
    UnfairLock turn;
    std::mutex pendingLock;
    std::list<Work> pending;
    std::atomic<bool> hasPending{false};
};

SerialQueue::SerialQueue(std::string label) : _state(std::make_shared<State>(std::move(label))) {}

SerialQueue::Turn::Turn(const std::shared_ptr<State>& state) {
    // The turn's lock is not recursive. `_state` stays null here, so the inner turn does not
    // unlock what the outer one holds.
    if (state->turn.isHeldByThisThread()) return;
    _state = state;
    _state->turn.lock();
    _state->runPending();
}

SerialQueue::Turn::~Turn() {
    if (_state) _state->turn.unlock();
}

void SerialQueue::async(Work work) const {
    const std::shared_ptr<State> state = _state;  // the work may destroy this handle as soon as it is queued
    {
        std::lock_guard guard(state->pendingLock);
        state->pending.push_back(std::move(work));
        // The flag was set already, so a task is on its way: three calls in a row before any work
        // runs send just one.
        if (state->hasPending.exchange(true, std::memory_order_release)) return;
    }
    dispatchAsync([state] { const Turn turn(state); });
}

bool SerialQueue::isCurrent() const { return _state->turn.isHeldByThisThread(); }

const std::string& SerialQueue::label() const { return _state->label; }

struct WaitGroup::State {
    std::mutex lock;
    std::condition_variable emptied;
    size_t count = 0;
    uint64_t timesEmptied = 0;  // so that a waiter is let go even if the group fills again at once
    std::vector<Work> notifications;
};

WaitGroup::WaitGroup() : _state(std::make_shared<State>()) {}

void WaitGroup::enter() const {
    std::lock_guard guard(_state->lock);
    ++_state->count;
}

void WaitGroup::leave() const {
    const std::shared_ptr<State> state = _state;  // a waiter may destroy this handle as soon as it wakes
    std::vector<Work> notifications;
    {
        std::lock_guard guard(state->lock);
        if (state->count == 0) crash("a wait group was left more often than entered");
        if (--state->count > 0) return;
        ++state->timesEmptied;
        notifications.swap(state->notifications);
        state->emptied.notify_all();
    }
    // Run after the lock is released, so that submitting cannot block on this group.
    for (Work& submit : notifications) submit();
}

void WaitGroup::wait() const {
    const std::shared_ptr<State> state = _state;
    std::unique_lock guard(state->lock);
    const uint64_t before = state->timesEmptied;
    state->emptied.wait(guard, [&] { return state->count == 0 || state->timesEmptied != before; });
}

bool WaitGroup::isEmpty() const {
    std::lock_guard guard(_state->lock);
    return _state->count == 0;
}

void WaitGroup::notify(Work work) const {
    whenEmpty([work = std::move(work)]() mutable { dispatchAsync(std::move(work)); });
}

void WaitGroup::notify(const SerialQueue& queue, Work work) const {
    whenEmpty([queue, work = std::move(work)]() mutable { queue.async(std::move(work)); });
}

void WaitGroup::whenEmpty(Work submit) const {
    {
        // The count is tested and the work stored under one lock, or the last `leave` could slip
        // in between and the notification would be left behind.
        std::lock_guard guard(_state->lock);
        if (_state->count > 0) return _state->notifications.push_back(std::move(submit));
    }
    submit();
}

}  // namespace Platform
