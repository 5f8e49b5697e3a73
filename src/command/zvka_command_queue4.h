#pragma once

#include <array>
#include <vector>

#include "kervo/command_queue.h"

enum class NVXStoreAction : uint64_t;
class ZVKW9XFamilyCommandBuffer_nvxnext;

namespace ZVK {
// The store actions of a merged pass: the colour attachments', then those of depth and stencil.
using StoreActionGroup = std::array<NVXStoreAction, kNVXMaxColorAttachments + 2>;
}  // namespace ZVK

// The fourth generation's queue.
class ZVKW9XFamilyCommandQueue_nvxnext final : public KervoNuvra4CommandQueue {
public:
    // The descriptor may be null. The driver's own queue is the one that maps the device's sparse tables.
    bool initWithDevice(KervoNuvraDevice&, const NVX4CommandQueueDescriptor*, bool isDriverInternal = false);

    using KervoNuvra4CommandQueue::commit;
    void commit(std::span<NVX4CommandBuffer* const>, const NVX4CommitOptions*) override;
    void noMergeCommit(std::span<NVX4CommandBuffer* const>, KervoCommitFeedback*);

    // Residency-map textures get records for the kernel; page-table textures are left to the GPU's mapping work.
    void updateTextureMappings(NVXTexture*, NVXHeap*,
                               std::span<const NVX4UpdateSparseTextureMappingOperation>) override;
    void copyTextureMappings(NVXTexture* source, NVXTexture* destination,
                             std::span<const NVX4CopySparseTextureMappingOperation>) override;

    // The working lists of a merge, kept for their capacity.
    std::vector<NVX4CommandBuffer*> post_merge_command_buffers;
    std::vector<ZVK::StoreActionGroup> store_action_groups;

private:
    Ref<KervoNuvra4CommandBuffer> newMappingCommandBuffer() override;
    Ref<KervoNuvra4CommandAllocator> newMappingCommandAllocator() override;
    // Under the mapping lock. Null when the mapping command buffer cannot be made.
    ZVKW9XFamilyCommandBuffer_nvxnext* mappingCommandBuffer();

    bool _isDriverInternal = false;
};
