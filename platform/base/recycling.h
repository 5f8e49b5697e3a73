// Caches of memory that threads give back and take again (command-buffer memory, the buffers that commands are
// written into, encoder records). Memory that one core wrote last has to move over to another core, line by line, as
// soon as that one writes it again, so a thread that takes an entry gets the newest one that it gave back itself, and
// only when there is none the newest of all.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>

namespace Platform {

// The thread that gave an entry back.
using Giver = std::thread::id;

inline Giver thisGiver() { return std::this_thread::get_id(); }

// A small number of this thread's own, given to threads in the order in which they first ask, for a cache that keeps
// a place for each thread.
inline uint32_t threadNumber() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t number = next.fetch_add(1, std::memory_order_relaxed);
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
