/*
 * Keeps the memory ranges of a batch's commands by buffer address, so that a new command can be
 * tested against those already gathered. Emptying a batch, by reset or destruction, drops both its
 * commands and its ranges.
 */
#include "raytracing/zvka_bvh_deferred_batch.h"

#include <algorithm>

namespace ZVK {

BufferRange BufferRange::of(const KervoNuvraAccelerationStructure& structure) {
    const KervoNuvraBuffer* buffer = structure.backingBuffer();
    // Without a backing buffer the base is 0, so such structures all share one key in the range
    // maps.
    return {buffer ? buffer->gpuAddress() : 0, structure.bufferOffset(), structure.size()};
}

DeferredBatch::~DeferredBatch() {
    _writes.clear();
    _reads.clear();
    compactedSizeWrites.clear();
    releaseFromBack(copyAndCompacts);
    releaseFromBack(copyDestinations);
    releaseFromBack(copySources);
    releaseFromBack(refits);
    for (auto builds = smallBuilds.rbegin(); builds != smallBuilds.rend(); ++builds) releaseFromBack(*builds);
    releaseFromBack(mediumBuilds);
    releaseFromBack(topDownBuilds);
}

void DeferredBatch::reset() {
    topDownBuilds.clear();
    mediumBuilds.clear();
    for (auto& builds : smallBuilds) builds.clear();
    refits.clear();
    copySources.clear();
    copyDestinations.clear();
    copyAndCompacts.clear();
    compactedSizeWrites.clear();
    _reads.clear();
    _writes.clear();
    stop = false;
}

bool DeferredBatch::containsOverlap(const RangeMap& map, const BufferRange& range) {
    const auto recorded = map.find(range.base);
    // Argument order matters, since the test is not symmetric. With 0 to 256 recorded, a new range
    // from 256 passes; with 256 to 512 recorded, a new 0 to 256 counts as meeting it.
    return recorded != map.end() &&
           std::ranges::any_of(recorded->second, [&](const BufferRange& other) { return range.overlaps(other); });
}

}  // namespace ZVK
