#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZVK {

// Tells whether an encoder depends on those that were coalesced into its command before it.
class ComputeCoalescingResourceTracker {
public:
    // For the current encoder. The usage is the kernel resource list's.
    void addResource(uint32_t resourceID, uint32_t usage);
    // For the current encoder: a residency set, read whatever it holds once the work runs, so any resource at all.
    void addResidencySet() { _currentReadsAll = true; }
    // The current encoder becomes one of the earlier ones.
    void merge();
    void clear();
    // Whether it and an earlier one use a resource that either writes.
    bool hasConflict() const;

    uint8_t* barrierPosition = nullptr;  // of the word before the current encoder's work

private:
    // Beside the usage bits: a resource used with none of them is still used.
    static constexpr uint8_t kUsed = 0x80;
    struct Entry {
        uint32_t resourceID = 0;          // 0 for a free entry
        uint8_t current = 0, merged = 0;  // 0 where the encoders named do not use it
    };

    Entry& entryFor(uint32_t resourceID);
    void grow();
    bool writes(uint8_t Entry::*side) const;

    bool _currentReadsAll = false, _mergedReadsAll = false;  // a residency set was declared

    std::vector<Entry> _entries;  // open addressing, never more than half full
    size_t _count = 0;
};

}  // namespace ZVK
