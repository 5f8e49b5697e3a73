#include "device/core/zvka_fence_group_pool.h"

#include <utility>

namespace ZVK {

FenceGroup* FenceGroupPool::take() {
    FenceGroup* group = popFree();
    group->words = {};
    return group;
}

FenceGroup* FenceGroupPool::popFree() {
    std::lock_guard guard(_lock);
    if (!_free) {
        for (FenceGroup& group : _slabs.emplace_front()) group.nextFree = std::exchange(_free, &group);
    }
    return std::exchange(_free, _free->nextFree);
}

void FenceGroupPool::giveBack(FenceGroup* group) {
    std::lock_guard guard(_lock);
    group->nextFree = std::exchange(_free, group);
}

}  // namespace ZVK
