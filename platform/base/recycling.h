// Caches of memory that threads give back and take again (command-buffer memory, the buffers that commands are
// written into, encoder records). Memory that one core wrote last has to move over to another core, line by line, as
// soon as that one writes it again, so a thread that takes an entry gets the newest one that it gave back itself, and
// only when there is none the newest of all.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>

namespace Platform {

// Memory that different threads write is kept this far apart: a cache line, and the line next to it, which the
// processor fetches with it. Cached entries that go from thread to thread start on such a boundary and fill whole
// spans.
inline constexpr size_t kThreadSeparation = 128;

// The thread that gave an entry back, as a number that no other thread of the process is ever given: a thread's own
// system id may come back for a thread that starts after it has ended, and would then count the memory of the one
// that ended as its own. Numbers go to threads in the order in which they first ask, from 1; 0 is nobody. They are
// wide enough that a process that starts threads without end never runs out of them.
using Giver = uint64_t;

inline Giver thisGiver() {
    // Only the uniqueness of each number matters, which the read-modify-write gives in any memory order.
    static std::atomic<Giver> last{0};
    thread_local const Giver number = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return number;
}

// Of the newest entries of a cache that is kept oldest first and is not empty, the newest that this thread gave back,
// or else the newest of all. Only so many are looked at, so that a long cache costs no more than a short one.
template <class Iterator, class GiverOf>
Iterator newestGivenBackHere(Iterator oldest, Iterator end, GiverOf giverOf) {
    constexpr std::iter_difference_t<Iterator> kSearched = 16;
    const Iterator first = end - std::min(end - oldest, kSearched);
    const Giver self = thisGiver();
    for (Iterator entry = end; entry != first;) {
        if (std::invoke(giverOf, *--entry) == self) return entry;
    }
    return std::prev(end);
}

}  // namespace Platform
