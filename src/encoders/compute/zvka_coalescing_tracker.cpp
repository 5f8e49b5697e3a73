/*
 * Finds out whether the work being gathered touches resources in a way that clashes with work
 * already merged. Uses collect on the current side, hasConflict compares the two sides, and merge
 * folds the current one into the other. A conflict must be asked for before merge, which empties
 * the current side.
 */
#include "encoders/compute/zvka_coalescing_tracker.h"

#include <algorithm>
#include <utility>

#include "command/zvka_resource_usage.h"

namespace ZVK {

using Tracker = ComputeCoalescingResourceTracker;

Tracker::Entry& Tracker::entryFor(uint32_t resourceID) {
    // The mask needs a size that is a power of two and not zero, so grow() must have run first. ID
    // 1 starts at slot 121 of 128.
    const size_t mask = _entries.size() - 1;
    size_t index = (resourceID * 0x9E3779B1u >> 8) & mask;
    while (_entries[index].resourceID != 0 && _entries[index].resourceID != resourceID) index = (index + 1) & mask;
    return _entries[index];
}

void Tracker::grow() {
    constexpr size_t kInitialSize = 128;
    const auto old = std::exchange(_entries, std::vector<Entry>(std::max(kInitialSize, 2 * _entries.size())));
    // An entry's slot depends on the table's size, so each one is placed afresh.
    for (const Entry& entry : old) {
        if (entry.resourceID) entryFor(entry.resourceID) = entry;
    }
}

void Tracker::addResource(uint32_t resourceID, uint32_t usage) {
    if (resourceID == 0) return;  // it has no memory
    // At least half the slots stay free, which lets every probe end.
    if (2 * _count >= _entries.size()) grow();
    Entry& entry = entryFor(resourceID);
    _count += std::exchange(entry.resourceID, resourceID) == 0;
    entry.current |= kUsed | (usage & ResourceUsage::kReadWrite);
}

void Tracker::merge() {
    for (Entry& entry : _entries) entry.merged |= std::exchange(entry.current, 0);
    _mergedReadsAll |= std::exchange(_currentReadsAll, false);
}

void Tracker::clear() {
    std::ranges::fill(_entries, Entry{});
    _count = 0;
    _currentReadsAll = _mergedReadsAll = false;
}

bool Tracker::writes(uint8_t Entry::*side) const {
    return std::ranges::any_of(_entries, [side](const Entry& entry) { return entry.*side & ResourceUsage::kWrite; });
}

// A residency set on one side meets every write on the other, whether or not the set held that resource when it was
// declared.
bool Tracker::hasConflict() const {
    if (_currentReadsAll && writes(&Entry::merged)) return true;
    if (_mergedReadsAll && writes(&Entry::current)) return true;
    // Two reads pass; a write on either side of a shared resource conflicts.
    return std::ranges::any_of(_entries, [](const Entry& entry) {
        return entry.current && entry.merged && (entry.current | entry.merged) & ResourceUsage::kWrite;
    });
}

}  // namespace ZVK
