/*
 * Keeps each free interval in two sets, one ordered by start and one by size. The first finds
 * neighbours and overlaps, the second the best fit, and changes go through insert() and erase() so
 * that both stay equal.
 */
#include "support/zvks_free_interval_list.h"

#include <iterator>

namespace ZVK {

void FreeIntervalList::push(uint32_t first, uint32_t last) {
    Interval merged{first, last - first + 1};
    const auto next = _byStart.lower_bound(merged);
    if (next != _byStart.begin()) {
        // Pushing 8 to 9 between 5 to 7 and 10 to 11 joins all three into start 5, count 7. Only
        // touching neighbours are looked for, so the pushed range must not be free already.
        if (const Interval previous = *std::prev(next); previous.start + previous.count == first) {
            merged = {previous.start, previous.count + merged.count};
            erase(previous);
        }
    }
    if (next != _byStart.end() && next->start == last + 1) {
        merged.count += next->count;
        erase(*next);
    }
    insert(merged);
}

uint32_t FreeIntervalList::pop(uint32_t count) {
    // Start 0 sorts before any real interval of the same count, so the search finds the lowest of
    // the smallest that fit.
    const auto smallest = _bySize.lower_bound({0, count});
    if (smallest == _bySize.end()) return 0;
    const Interval taken = *smallest;
    erase(taken);
    if (taken.count > count) insert({taken.start + count, taken.count - count});
    return taken.start;
}

void FreeIntervalList::take(uint32_t first, uint32_t last) {
    auto overlapping = _byStart.upper_bound({first, 0});
    if (overlapping != _byStart.begin()) --overlapping;
    while (overlapping != _byStart.end() && overlapping->start <= last) {
        // Copied and stepped past first, because erase() invalidates the iterator to the held
        // interval. Taking 6 to 8 out of 5 to 11 leaves 5 alone and 9 to 11.
        const Interval held = *overlapping++;
        const uint64_t end = uint64_t{held.start} + held.count;  // one past the interval
        if (end <= first) continue;
        erase(held);
        if (held.start < first) insert({held.start, first - held.start});
        if (end > uint64_t{last} + 1) insert({last + 1, static_cast<uint32_t>(end - last - 1)});
    }
}

void FreeIntervalList::clear() {
    _byStart.clear();
    _bySize.clear();
}

void FreeIntervalList::insert(Interval interval) {
    _byStart.insert(interval);
    _bySize.insert(interval);
}

void FreeIntervalList::erase(Interval interval) {
    _byStart.erase(interval);
    _bySize.erase(interval);
}

}  // namespace ZVK
