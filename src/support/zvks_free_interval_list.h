#pragma once

#include <cstdint>
#include <set>

namespace ZVK {

// The free indices of a pool, as intervals that never touch. Index 0 is never free, so it stands for "none".
class FreeIntervalList {
public:
    // Frees `first` to `last`, both included.
    void push(uint32_t first, uint32_t last);
    // Takes a run from the start of the smallest interval that holds it, the lowest among equals.
    uint32_t pop(uint32_t count);
    // Takes `first` to `last`, both included, out of the free intervals that hold them.
    void take(uint32_t first, uint32_t last);
    void clear();

private:
    struct Interval {
        uint32_t start, count;
    };
    struct IntervalIndexComparator {
        bool operator()(Interval a, Interval b) const { return a.start < b.start; }
    };
    struct IntervalRangeComparator {
        bool operator()(Interval a, Interval b) const {
            return a.count != b.count ? a.count < b.count : a.start < b.start;
        }
    };

    void insert(Interval);
    void erase(Interval);

    std::set<Interval, IntervalIndexComparator> _byStart;
    std::set<Interval, IntervalRangeComparator> _bySize;
};

}  // namespace ZVK
