/*
 * Sets up fourth-generation queues and sends each commit down one of two paths. Several buffers,
 * or a single one with a mergeable render pass, go to the render merge; the rest are committed
 * directly. The queue also supplies command buffers and allocators for mappings.
 */
#include "command/zvka_command_queue4.h"

#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue.h"
#include "command/zvka_encoder_factories.h"
#include "device/core/zvka_device.h"
#include "kervo/command_buffer4.h"

using namespace ZVK;

bool ZVKW9XFamilyCommandQueue_nvxnext::initWithDevice(KervoNuvraDevice& device,
                                                      const NVX4CommandQueueDescriptor* descriptor,
                                                      bool isDriverInternal) {
    _isDriverInternal = isDriverInternal;
    // All but one setting are fixed for this generation. Only the parameter buffer lock comes from
    // the descriptor, and a null descriptor leaves it off.
    const KervoQueueArgs args =
        queueCreationRecord({.disableCrossQueueHazardTracking = true,
                             .disableIOFencing = true,
                             .enableLowLatencySignalSharedEvent = true,
                             .enableLowLatencyWaitSharedEvent = true,
                             .lockParameterBufferSizeToMax = descriptor && descriptor->lockParameterBufferSizeToMax});
    return KervoNuvra4CommandQueue::initWithDevice(device, descriptor, args);
}

void ZVKW9XFamilyCommandQueue_nvxnext::commit(std::span<NVX4CommandBuffer* const> commandBuffers,
                                              const NVX4CommitOptions* options) {
    // This reference keeps the feedback alive through the commit, since both paths receive a bare
    // pointer.
    const Ref<KervoCommitFeedback> feedback = preCommit(commandBuffers, options);
    // A pass that suspends or resumes has left its command open for the merge to end, even when it is committed alone.
    const bool holdsMergeableRender =
        commandBuffers.size() == 1 &&
        static_cast<const ZVKW9XFamilyCommandBuffer_nvxnext&>(*commandBuffers.front()).mergeableRender();
    // The size test above guards `front()`, so an empty span is never read and takes the direct
    // path.
    if (commandBuffers.size() >= 2 || holdsMergeableRender) {
        mergeRenderEncoders(*this, commandBuffers, feedback.get());
    } else {
        noMergeCommit(commandBuffers, feedback.get());
    }
}

void ZVKW9XFamilyCommandQueue_nvxnext::noMergeCommit(std::span<NVX4CommandBuffer* const> commandBuffers,
                                                     KervoCommitFeedback* feedback) {
    // Pending mappings are flushed ahead of the buffers being committed. A queue that is internal
    // to the driver skips this step.
    if (!_isDriverInternal) Device::of(*device()).flushPendingSparseMappings();
    _commit(commandBuffers, feedback);
}

Ref<KervoNuvra4CommandBuffer> ZVKW9XFamilyCommandQueue_nvxnext::newMappingCommandBuffer() {
    return staticRefCast<KervoNuvra4CommandBuffer>(device()->newCommandBuffer());
}

Ref<KervoNuvra4CommandAllocator> ZVKW9XFamilyCommandQueue_nvxnext::newMappingCommandAllocator() {
    return staticRefCast<KervoNuvra4CommandAllocator>(device()->newDevicePoolAliasedCommandAllocator());
}
