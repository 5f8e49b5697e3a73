/*
 * Translates a commit's added and removed allocations into two lists of kernel identifiers and
 * submits them in one call. Resources and heaps go straight into the lists. What pipelines use is
 * reference-counted across commits, so a shared resource joins with its first user and leaves with
 * its last.
 */
#include "command/zvka_residency_set.h"

#include <memory_resource>

#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "resources/zvka_user_heap.h"
#include "support/zvks_failure.h"

namespace {

// Takes nothing from the heap for its first 256 identifiers.
template <class Identifier>
class IdentifierList {
public:
    // Reserving everything at once matters, because a monotonic resource does not reuse what a
    // growing vector gives back. The 257th identifier makes the vector move to memory from the
    // default resource.
    IdentifierList() { items.reserve(kInlineCount); }

private:
    static constexpr size_t kInlineCount = 256;

    std::array<Identifier, kInlineCount> _storage;
    std::pmr::monotonic_buffer_resource _memory{_storage.data(), sizeof _storage};

public:
    // Declared after the storage and the memory resource, so that it is built after them and
    // destroyed before them.
    std::pmr::vector<Identifier> items{&_memory};
};

KervoNuvraResource& backingOf(NVXHeap& heap) {
    // A sparse heap keeps its pages in a resource of its own, so it must be told apart before the
    // cast to the common heap class.
    if (heap.type() == NVXHeapType::Sparse) return static_cast<ZVK::SparseTextureHeap&>(heap).sparsePagesResource();
    return *static_cast<KervoNuvraHeap&>(heap).resource();
}

// Calls `visitOwn` with the allocation's own resource, or `visitShared` with each one that a pipeline uses.
template <class VisitOwn, class VisitShared>
void enumerate(NVXAllocation& allocation, VisitOwn visitOwn, VisitShared visitShared) {
    switch (allocation.allocationType()) {
        case NVXAllocationType::Resource:
            // Memoryless resources are skipped on adding and on removal alike, so the two lists
            // stay consistent.
            if (auto& resource = static_cast<NVXResource&>(allocation);
                resource.storageMode() != NVXStorageMode::Memoryless) {
                visitOwn(resource.kervoResource());
            }
            return;
        case NVXAllocationType::RenderPipeline:
            return ZVKW9XFamilyRenderPipeline::implOf(static_cast<NVXRenderPipelineState&>(allocation))
                .enumResources(visitShared);
        case NVXAllocationType::ComputePipeline:
            return ZVKW9XFamilyComputePipeline::implOf(static_cast<NVXComputePipelineState&>(allocation))
                .enumResources(visitShared);
        case NVXAllocationType::MachineLearningPipeline: return;
        // Everything not named above is cast to a heap, so an allocation type that is not one
        // needs its own case.
        default: return visitOwn(backingOf(static_cast<NVXHeap&>(allocation)));
    }
}

}  // namespace

bool ZVKW9XFamilyResidencySet::_commitAddedAllocations(std::span<NVXAllocation* const> added,
                                                       std::span<NVXAllocation* const> removed) {
    IdentifierList<uint32_t> joining;
    const auto join = [&](const KervoNuvraResource& resource) { joining.items.push_back(resource.resourceID()); };
    // Additions are counted before removals. If one pipeline leaves and another that shares its
    // chunk arrives in the same commit, the count goes 1, 2, 1 and the chunk enters neither list.
    for (NVXAllocation* allocation : added) {
        enumerate(*allocation, join, [&](const KervoNuvraResource& resource) {
            if (++_subResourceRefCounts[&resource] == 1) join(resource);
        });
    }

    IdentifierList<uint64_t> leaving;
    const auto leave = [&](const KervoNuvraResource& resource) {
        // Removal names a resource by its 64-bit trace identifier, while joining uses the 32-bit
        // resource identifier; the two must not be swapped.
        leaving.items.push_back(resource.globalTraceObjectID());
    };
    for (NVXAllocation* allocation : removed) {
        enumerate(*allocation, leave, [&](const KervoNuvraResource& resource) {
            const auto count = _subResourceRefCounts.find(&resource);
            if (count == _subResourceRefCounts.end() || --count->second > 0) return;
            // The map is keyed by address and holds no reference, so an entry must not outlast its
            // last user.
            _subResourceRefCounts.erase(count);
            leave(resource);
        });
    }
    return KervoResourceGroupUpdateResources(joining.items, leaving.items) == kHxSuccess;
}
