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

namespace ZVK {

using GPUStructure = ZVKW9XFamilyRayTracingAccelerationStructure;

enum class BVHCommandType : uint32_t { Build, Refit, CompactedSizeWrite, Copy, CopyAndCompact };

// A byte range of the buffer at `base`. Ranges are compared only with ranges of the same base.
struct BufferRange {
    uint64_t base = 0, offset = 0, size = 0;

    static BufferRange of(const KervoNuvraAccelerationStructure&);
    bool overlaps(const BufferRange& other) const {
        return offset < other.offset + other.size && offset + size > other.offset;
    }
};

// The records that the build and refit encoders take. A record owns its structures until it has been encoded.
struct SmallBuild {
    Ref<GPUStructure> structure;
};
struct MediumBuild {
    Ref<GPUStructure> structure;
};
struct TopDownBuild {
    Ref<GPUStructure> structure;
};
struct Refit {
    Ref<GPUStructure> source, target;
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
