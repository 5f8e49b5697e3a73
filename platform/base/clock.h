// The clock behind every timer and time-out. It is real until a test takes it over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Platform {

using Duration = std::chrono::nanoseconds;
inline constexpr Duration kNever = Duration::max();

// Nanoseconds are ticks x numerator / denominator.
struct TimeBase {
    uint32_t numerator = 1;
    uint32_t denominator = 1;
};

TimeBase timeBase();
uint64_t absoluteTime();  // monotonic, in ticks
Duration monotonicTime();
uint64_t systemTimeMicroseconds();

// The monotonic time `delay` from now; `kNever` if that is out of range.
Duration deadlineAfter(Duration delay);

// Waits on the condition until `isDone` holds or the time-out has passed on this clock. Gives `isDone`'s last answer.
bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, Duration timeout,
             const std::function<bool()>& isDone);

// For tests: time stands still from here on, except in `advanceClock`.
void takeOverClock(TimeBase = {});

// Moves the clock. Each timer that falls due has run, at its own time, when this returns.
void advanceClock(Duration);

// For tests: how many threads are in `waitFor` now, each with its deadline already taken from the clock, so that a
// test moves the clock only once the waits it means to time out have begun.
size_t waitsInProgress();

}  // namespace Platform
