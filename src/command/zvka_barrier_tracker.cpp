/*
 * Collects an encoder's barriers as pairs of stage masks, in ordinary and deferred sets for each
 * facing. Adding a barrier translates the API stages and merges them into one set; forCommand
 * gives what a command record carries, and clearBackFacingBarriers follows once the record has it.
 * The fold functions turn deferred barriers into ones that face both ways.
 */
#include "command/zvka_barrier_tracker.h"

#include <utility>

namespace ZVK {

bool BarrierTracker::addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options) {
    const bool deferred = defers(options);
    const StageBarrier barrier{internalStages(afterStages), internalStages(beforeStages)};
    (deferred ? deferredBackFacing : backFacing) |= barrier;
    // The exchange runs only for a deferred barrier, so an ordinary one leaves the flag alone. Of
    // two deferred ones in a row, the first returns true and the second false.
    return deferred && !std::exchange(deferredBackFacingPending, true);
}

uint32_t BarrierTracker::addFrontFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options) {
    const StageBarrier barrier{internalStages(afterStages), internalStages(beforeStages)};
    (defers(options) ? deferredFrontFacing : frontFacing) |= barrier;
    return barrier.before;
}

namespace {

void fold(BarrierTracker& tracker, const StageBarrier& deferred) {
    tracker.backFacing |= deferred;
    tracker.frontFacing |= deferred;
    const uint32_t stages = deferred.after | deferred.before;
    tracker.deferredUnion |= {stages, stages};
}

}  // namespace

void BarrierTracker::foldDeferredBarriers() {
    StageBarrier deferred = deferredBackFacing;
    deferred |= deferredFrontFacing;
    fold(*this, deferred);
}

void BarrierTracker::foldDeferredBackFacingBarriers() { fold(*this, deferredBackFacing); }

BarrierTracker::CommandBarriers BarrierTracker::forCommand() const {
    // Folds into a copy, so the tracker's own sets stay as they are and repeated calls give the
    // same result.
    BarrierTracker folded = *this;
    fold(folded, deferredBackFacing);
    return {folded.backFacing, folded.frontFacing, folded.deferredUnion};
}

void BarrierTracker::merge(const BarrierTracker& other) {
    backFacing |= other.backFacing;
    frontFacing |= other.frontFacing;
    deferredBackFacing |= other.deferredBackFacing;
    deferredFrontFacing |= other.deferredFrontFacing;
    deferredUnion |= other.deferredUnion;
}

void BarrierTracker::clearBackFacingBarriers() {
    backFacing = {};
    deferredBackFacingPending = false;
}

}  // namespace ZVK
