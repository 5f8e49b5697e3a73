/*
 * Turns the descriptor's counts into consecutive aligned ranges. It is pure arithmetic: nothing is
 * allocated, so a caller must move its own offset to the returned end.
 */
#include "raytracing/zvka_bvh_scratch.h"

#include "support/zvks_math.h"

namespace ZVK {

TrianglePairingAreas layOutTrianglePairing(const BVHDescriptor& descriptor, uint64_t start) {
    const uint64_t largest = descriptor.largestGeometryPrimitiveCount;

    TrianglePairingAreas areas{.perGeometryWordsBytes = 4 * uint64_t{descriptor.geometryCount}};
    uint64_t next = start;
    const auto take = [&](uint64_t size) {
        // From start 100 with a largest geometry of 3 primitives, a is 48 bytes at 128 and b
        // starts at 192.
        const ScratchArea area{alignUp(next, TrianglePairingAreas::kAlignment), size};
        next = area.offset + size;
        return area;
    };
    areas.a = take(16 * largest);
    areas.b = take(36 * largest);
    areas.c = take(8 * uint64_t{descriptor.primitiveCount});
    areas.d = take(8 * uint64_t{descriptor.geometryCount});
    areas.pairedIndices = take(descriptor.pairedIndexSize);
    areas.e = take(4 * largest);
    areas.end = next;
    return areas;
}

}  // namespace ZVK
