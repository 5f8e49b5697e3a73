#pragma once

#include <array>
#include <cstdint>
#include <forward_list>

#include "base/lock.h"

namespace ZVK {

// One bit for each of 1,024 consecutive fence indices.
struct FenceGroup {
    FenceGroup* nextFree;
    std::array<uint64_t, 16> words;
};

// The groups of all fence lists of one device. Owned by the device core; thread-safe.
class FenceGroupPool {
public:
    // An empty group.
    FenceGroup* take();
    void giveBack(FenceGroup*);

private:
    using Slab = std::array<FenceGroup, 8>;

    FenceGroup* popFree();

    Platform::UnfairLock _lock;
    FenceGroup* _free = nullptr;
    std::forward_list<Slab> _slabs;
};

}  // namespace ZVK
