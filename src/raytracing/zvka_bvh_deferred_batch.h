// The deferred work of a GPU builder encoder: commands gathered into batches by the memory that they read and write,
// so that a batch holds only commands that may run side by side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "raytracing/zvka_acceleration_structure.h"
#include "raytracing/zvka_bvh_builder_steps.h"
#include "raytracing/zvka_bvh_descriptor.h"

namespace ZVK {

using GPUStructure = ZVKW9XFamilyRayTracingAccelerationStructure;

enum class BVHCommandType : uint32_t { Build, Refit, CompactedSizeWrite, Copy, CopyAndCompact };

// A byte range of the buffer at `base`. Ranges are compared only with ranges of the same base.
struct BufferRange {
    uint64_t base = 0, offset = 0, size = 0;

    static BufferRange of(const KervoNuvraAccelerationStructure&);
    // Whether this range, when added, meets `other`, already recorded: it starts before `other` ends and does not
    // end before `other` starts. A range that ends exactly where `other` starts counts as meeting it.
    bool overlaps(const BufferRange& other) const {
        return offset < other.offset + other.size && !(offset + size < other.offset);
    }
};

// The scratch addresses of triangle pairing, in the order in which the pairing areas are laid out.
struct TrianglePairingAddresses {
    uint64_t perGeometryWords = 0;  // a buffer of its own, zero-filled
    uint64_t a = 0, b = 0, c = 0, d = 0;
    uint64_t pairedIndices = 0;
    uint64_t e = 0;
};

// The records that the build and refit encoders take. A record owns its structures until it has been encoded.
struct SmallBuild {
    BuilderBuffer paramsBuffer;     // the bottom-up parameter block, bound at 7
    BuilderBuffer auxiliaryBuffer;  // 128 bytes the build kernels start from
    TrianglePairingAddresses pairingAddresses;
    BVHDescriptor descriptor;
    Ref<GPUStructure> structure;
    SharedBuilderBuffer sharedBuffer;  // the geometry records
    BuilderBuffer debugLog;
    BuilderBuffer scratch;  // its resource goes with every indirect launch
};
struct MediumBuild {
    BuilderBuffer paramsBuffer;
    TrianglePairingAddresses pairingAddresses;
    BVHDescriptor descriptor;
    Ref<GPUStructure> structure;
    SharedBuilderBuffer sharedBuffer;
    BuilderBuffer debugLog;
    BuilderBuffer scratch;
};
struct TopDownBuild {
    BVHDescriptor descriptor;
    Ref<GPUStructure> structure;
    BuilderBuffer paramsBuffer;  // the top-down parameter block, bound at 0
    BuilderBuffer instanceBuffer;
    BuilderBuffer encodeParamsBuffer;
    BuilderBuffer counterBuffer;  // GPU-written counts
    SharedBuilderBuffer sharedBuffer;
    BuilderBuffer prefixSumDataA, prefixSumDataB, prefixSumScratchA, prefixSumScratchB;
    BuilderBuffer stridedCopySource0, stridedCopySource1;
    BuilderBuffer wideParamsBuffer, wideArgsBuffer;
    BufferRange indirectArgsRange;  // base and size
    TrianglePairingAddresses pairingAddresses;
};
struct Refit {
    BVHDescriptor descriptor;
    Ref<GPUStructure> source, target;
    BuilderBuffer parameterBuffer;  // all zero without a parameter block
    SharedBuilderBuffer resourceBuffer;
    uint32_t flags = 0;
};
struct CopyAndCompact {
    Ref<GPUStructure> source, destination;
};

// The small builds' kernel variants.
constexpr size_t kSmallBuildConfigs = 3;

class DeferredBatch {
public:
    DeferredBatch() = default;
    DeferredBatch(DeferredBatch&&) = default;
    DeferredBatch& operator=(DeferredBatch&&) = default;
    // Members go in the reverse of their order, each array's elements from the back.
    ~DeferredBatch();

    void insertRead(const BufferRange& range) { _reads[range.base].push_back(range); }
    void insertReads(std::span<const BufferRange> ranges) {
        for (const BufferRange& range : ranges) insertRead(range);
    }
    void insertWrite(const BufferRange& range) { _writes[range.base].push_back(range); }
    bool containsOverlappingRead(const BufferRange& range) const { return containsOverlap(_reads, range); }
    bool containsOverlappingWrite(const BufferRange& range) const { return containsOverlap(_writes, range); }
    // Once encoded: the command arrays are empty, the ranges and the stop flag cleared.
    void reset();

    std::vector<TopDownBuild> topDownBuilds;
    std::vector<MediumBuild> mediumBuilds;
    std::array<std::vector<SmallBuild>, kSmallBuildConfigs> smallBuilds;
    std::vector<Refit> refits;
    std::vector<Ref<GPUStructure>> copySources, copyDestinations;  // by index, pairs
    std::vector<CopyAndCompact> copyAndCompacts;
    std::vector<uint64_t> compactedSizeWrites;  // GPU addresses of the size blocks
    bool stop = false;                          // commands recorded later may not join

private:
    using RangeMap = std::unordered_map<uint64_t, std::vector<BufferRange>>;
    static bool containsOverlap(const RangeMap&, const BufferRange&);

    RangeMap _reads, _writes;
};

// Empties `items` from the back, as the references they hold are released.
template <class T>
void releaseFromBack(std::vector<T>& items) {
    while (!items.empty()) items.pop_back();
}

}  // namespace ZVK
