#include "raytracing/zvka_bvh_scratch.h"

#include "support/zvks_math.h"

namespace ZVK {

TrianglePairingAreas layOutTrianglePairing(const BVHDescriptor& descriptor, std::span<const uint64_t> triangleCounts,
                                           uint32_t outputIndexWidth, uint64_t start) {
    constexpr uint64_t kIndexOutputAlignment = 32;
    const uint64_t largest = descriptor.largestGeometryPrimitiveCount;
    uint64_t pairedIndexBytes = 0;
    for (const uint64_t count : triangleCounts)
        pairedIndexBytes += alignUp(4 * count * outputIndexWidth, kIndexOutputAlignment);

    TrianglePairingAreas areas{.perGeometryWordsBytes = 4 * uint64_t{descriptor.geometryCount}};
    uint64_t next = start;
    const auto take = [&](uint64_t size) {
        const ScratchArea area{alignUp(next, TrianglePairingAreas::kAlignment), size};
        next = area.offset + size;
        return area;
    };
    areas.a = take(16 * largest);
    areas.b = take(36 * largest);
    areas.c = take(8 * uint64_t{descriptor.primitiveCount});
    areas.d = take(8 * uint64_t{descriptor.geometryCount});
    areas.pairedIndices = take(pairedIndexBytes);
    areas.e = take(4 * largest);
    areas.end = next;
    return areas;
}

}  // namespace ZVK
