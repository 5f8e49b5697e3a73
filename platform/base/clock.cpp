/*
 * Keeps one clock for the process that runs in one of two modes. In real time a watcher thread
 * sleeps until the earliest alarm and posts the timer's handler to that timer's queue. Once taken
 * over, time is a stored number, and `advance` runs the due handlers itself, on the calling
 * thread. Both modes share the alarm list under `_lock`, which is not held while a handler runs.
 * `waitFor` reads the same clock, so time-outs follow a manual clock too.
 */
#include "base/clock.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

#include "base/sources.h"
#include "base/state.h"
#include "base/subscription.h"

namespace Platform {
namespace {

using namespace std::chrono_literals;

// The comparison comes before the addition because signed overflow is undefined. `a` must not be
// negative, or `kNever - a` would itself overflow.
Duration saturatingAdd(Duration a, Duration b) { return b > kNever - a ? kNever : a + b; }

// The time, and the timers that wait for it. Real time is watched by one thread, started with the first timer.
class Clock {
public:
    ~Clock() {
        if (!_watcher) return;
        // A forked child has neither the thread nor anyone to wake.
        if (_watcherProcess != getpid()) {
            // Destroying a `std::thread` that is still joinable ends the process, so the child
            // gives up the pointer without destroying the watcher.
            std::ignore = _watcher.release();
            return;
        }
        {
            // Set under the lock, so that the watcher cannot test `_stopped`, miss the change and
            // then go to sleep.
            std::lock_guard guard(_lock);
            _stopped = true;
        }
        _watcher->changed.notify_one();
        _watcher->thread.join();
    }

    bool isManual() const { return _manual.load(std::memory_order_acquire); }
    std::atomic<size_t>& waits() { return _waits; }
    TimeBase base() const { return _base.load(); }
    Duration now() const {
        return isManual() ? _manualTime.load() : std::chrono::steady_clock::now().time_since_epoch();
    }

    Duration systemTime() const {
        return isManual() ? _manualTime.load() + _systemOffset.load()
                          : std::chrono::system_clock::now().time_since_epoch();
    }

    // `_manual` is set last: until then `now` and `systemTime` still read the real clocks, and a
    // reader that sees it set also sees the other values. On a clock already taken over, the time
    // stays as it was and only the base changes.
    void takeOver(TimeBase base) {
        std::lock_guard guard(_lock);
        _manualTime = now();
        _systemOffset = systemTime() - _manualTime.load();
        _base = base;
        _manual = true;
    }

    // Runs due timers in order of deadline, each with the clock at its own time. From 10 s, a step
    // of 10 s with an alarm due at 12 s and an interval of 5 s runs the handler at 12 s and 17 s;
    // the next, at 22 s, lies beyond the end, and the clock stops at 20 s.
    void advance(Duration step) {
        if (!isManual()) takeOver({});
        const Duration end = saturatingAdd(now(), step);
        std::unique_lock guard(_lock);
        while (nextDeadline() <= end) {
            // An alarm may be overdue already, and the clock must not go back to its deadline.
            _manualTime = std::max(now(), nextDeadline());
            const std::shared_ptr<Subscription> timer = takeNext();
            // The handler may schedule timers, which takes this lock. The loop then looks at the
            // list afresh, so new alarms up to `end` run as well.
            guard.unlock();
            if (timer) timer->queue.sync([&] { timer->handle(0); });
            guard.lock();
        }
        _manualTime = end;
    }

    void schedule(const std::shared_ptr<Subscription>& timer, Duration delay, Duration interval) {
        std::lock_guard guard(_lock);
        // A timer has at most one alarm, so scheduling replaces the earlier one, and a delay of
        // `kNever` just cancels it.
        std::erase_if(_alarms,
                      [&](const Alarm& alarm) { return alarm.identity == timer.get() || alarm.timer.expired(); });
        if (delay == kNever) return;
        _alarms.push_back({timer, timer.get(), saturatingAdd(now(), delay), interval});
        if (isManual()) return;
        if (!_watcher) {
            _watcher = std::make_unique<Watcher>();
            _watcherProcess = getpid();
            _watcher->thread = std::thread([this] { watchRealTime(); });
        }
        // The new alarm may be due before the one that the watcher sleeps for.
        _watcher->changed.notify_one();
    }

private:
    struct Alarm {
        std::weak_ptr<Subscription> timer;
        // Only compared, never followed, so it may outlive the timer.
        const Subscription* identity;
        Duration deadline, interval;
    };

    struct Watcher {
        std::thread thread;
        std::condition_variable changed;
    };

    auto earliest() { return std::ranges::min_element(_alarms, {}, &Alarm::deadline); }
    Duration nextDeadline() { return _alarms.empty() ? kNever : earliest()->deadline; }

    // Moves the earliest alarm on to its next time, and gives its timer if that still exists.
    std::shared_ptr<Subscription> takeNext() {
        const auto alarm = earliest();
        std::shared_ptr<Subscription> timer = alarm->timer.lock();
        if (!timer || timer->cancelled || alarm->interval == kNever) {
            _alarms.erase(alarm);
        } else {
            // Counted from now and not from the old deadline: an alarm due at 10 s but taken at 13
            // s, with an interval of 5 s, is next due at 18 s.
            alarm->deadline = saturatingAdd(now(), alarm->interval);
        }
        return timer;
    }

    void watchRealTime() {
        std::unique_lock guard(_lock);
        while (!_stopped) {
            const Duration remaining = isManual() ? kNever : nextDeadline() - now();
            if (remaining > 0ns) {
                // The cap keeps `kNever` from overflowing when the wait adds it to a clock's time.
                // Waking early is harmless, as the loop works out the remainder again.
                _watcher->changed.wait_for(guard, std::min<Duration>(remaining, 24h));
            } else if (std::shared_ptr<Subscription> timer = takeNext()) {
                // Copied first, because the move below leaves `timer` null. `async` only queues
                // the work, so the handler does not run under `_lock`.
                const SerialQueue queue = timer->queue;
                queue.async([timer = std::move(timer)] { timer->handle(0); });
            }
        }
    }

    std::atomic<bool> _manual{false};
    std::atomic<size_t> _waits{0};
    std::atomic<Duration> _manualTime{}, _systemOffset{};
    alignas(8) std::atomic<TimeBase> _base{};

    std::mutex _lock;
    std::vector<Alarm> _alarms;
    std::unique_ptr<Watcher> _watcher;
    pid_t _watcherProcess = 0;
    bool _stopped = false;
};

}  // namespace

TimeBase timeBase() { return state<Clock>().base(); }

// Divides before multiplying, so that a large time does not overflow. With a base of 125/3, 1100
// ns is 8 x 3 ticks for the whole part and 100 x 3 / 125 = 2 for the rest, 26 in all. The
// numerator must not be zero.
uint64_t absoluteTime() {
    const TimeBase base = timeBase();
    const auto nanoseconds = static_cast<uint64_t>(monotonicTime().count());
    return nanoseconds / base.numerator * base.denominator +
           nanoseconds % base.numerator * base.denominator / base.numerator;
}

Duration monotonicTime() { return state<Clock>().now(); }

uint64_t systemTimeMicroseconds() { return static_cast<uint64_t>(state<Clock>().systemTime() / 1us); }

Duration deadlineAfter(Duration delay) { return saturatingAdd(monotonicTime(), delay); }

// The caller holds `guard`, and `isDone` is called with it held. After the last nap `isDone` is
// asked once more before the time-out counts.
bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& guard, Duration timeout,
             const std::function<bool()>& isDone) {
    const Duration deadline = deadlineAfter(timeout);
    std::atomic<size_t>& waits = state<Clock>().waits();
    ++waits;
    // Lowers the count on every way out, an exception from `isDone` included.
    const struct Leave {
        std::atomic<size_t>& waits;
        ~Leave() { --waits; }
    } leave{waits};
    while (!isDone()) {
        const Duration remaining = deadline - monotonicTime();
        if (remaining <= 0ns) return false;
        // Nothing signals the condition when a test moves the clock, so look again soon.
        const Duration longestNap = state<Clock>().isManual() ? Duration(1ms) : Duration(1s);
        condition.wait_for(guard, std::min(remaining, longestNap));
    }
    return true;
}

void takeOverClock(TimeBase base) { state<Clock>().takeOver(base); }

void advanceClock(Duration step) { state<Clock>().advance(step); }

size_t waitsInProgress() { return state<Clock>().waits().load(); }

Timer::Timer(SerialQueue queue, Work handler)
    : EventSource(std::move(queue), [handler = std::move(handler)](uint64_t) { handler(); }) {}

void Timer::schedule(Duration delay, Duration interval) { state<Clock>().schedule(_subscription, delay, interval); }

}  // namespace Platform
