#include "command/zvka_barrier_tracker.h"

#include <utility>

namespace ZVK {

bool BarrierTracker::addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options) {
    const bool deferred = defers(options);
    (deferred ? deferredBackFacing : backFacing) |= {internalStages(afterStages), internalStages(beforeStages)};
    return deferred && !std::exchange(deferredBackFacingPending, true);
}

uint32_t BarrierTracker::addFrontFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options) {
    const StageBarrier barrier{internalStages(afterStages), internalStages(beforeStages)};
    (defers(options) ? deferredFrontFacing : frontFacing) |= barrier;
    return barrier.before;
}

void BarrierTracker::foldDeferredBarriers() {
    StageBarrier deferred = deferredBackFacing;
    deferred |= deferredFrontFacing;
    backFacing |= deferred;
    frontFacing |= deferred;
    const uint32_t stages = deferred.after | deferred.before;
    deferredUnion |= {stages, stages};
}

void BarrierTracker::clearBackFacingBarriers() {
    backFacing = deferredBackFacing = {};
    deferredBackFacingPending = false;
}

}  // namespace ZVK
