// Work queues and wait groups.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Platform {

using Work = std::function<void()>;

// Runs the work on the global concurrent queue. The queue grows when its work blocks, so work may wait for other
// work. What has not started when the process exits never runs.
void dispatchAsync(Work work);

// For tests: returns when the global queue has nothing left to run.
void waitForGlobalQueue();

// A named queue whose work runs on the global concurrent queue, many pieces at once. It owns no thread.
class ConcurrentQueue {
public:
    explicit ConcurrentQueue(std::string label) : _label(std::move(label)) {}

    void async(Work work) const { dispatchAsync(std::move(work)); }
    const std::string& label() const { return _label; }

private:
    std::string _label;
};

// Runs one piece of work at a time, in order, and owns no thread. Copies name the same queue.
class SerialQueue {
public:
    explicit SerialQueue(std::string label = {});

    // Runs the work on the calling thread, after all that was submitted before, and gives its result.
    // From the queue's own work it runs at once. The work may destroy the queue's owner.
    template <class Body>
    decltype(auto) sync(Body&& body) const {
        const Turn turn(_state);
        return body();
    }

    void async(Work work) const;

    // Returns when all that was submitted has run.
    void drain() const {
        sync([] {});
    }

    bool isCurrent() const;
    const std::string& label() const;

private:
    struct State;

    // The calling thread's hold on the queue.
    class Turn {
    public:
        explicit Turn(const std::shared_ptr<State>&);
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        std::shared_ptr<State> _state;  // null when the thread held the queue already
    };

    std::shared_ptr<State> _state;
};

// Counts unfinished work, and can be used again once empty. What a thread wrote before `leave` is visible to waiters
// and to notifications. Copies name the same group.
class WaitGroup {
public:
    WaitGroup();

    void enter() const;
    void leave() const;
    void wait() const;
    bool isEmpty() const;

    // Submits the work when the group is empty, so at once if it is empty now.
    void notify(Work work) const;  // to the global queue
    void notify(const SerialQueue& queue, Work work) const;

private:
    struct State;

    void whenEmpty(Work submit) const;

    std::shared_ptr<State> _state;
};

}  // namespace Platform
