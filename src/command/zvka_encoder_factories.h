// How command buffers create the encoders that are built on them. Each encoder's folder defines its functions, which
// give null when the encoder's initialiser fails. The command buffer has made its checks and ended its parked encoders.
#pragma once

#include <nuvra/command_buffer.h>
#include <nuvra/command_queue.h>

#include <mutex>

class KervoCommitFeedback;
class KervoNuvraCommandBufferStorage;
class ZVKW9XFamilyCommandBuffer;
class ZVKW9XFamilyCommandBuffer_nvxnext;
class ZVKW9XFamilyCommandQueue_nvxnext;

namespace ZVK {

class ComputeEncoder4;
struct EncoderComputeServiceConfigA;
class Framebuffer;
class RenderEncoder4;

// One thread's part of a parallel pass, whose framebuffer it borrows. Without a framebuffer it is a whole pass.
struct SubRenderPass {
    uint32_t subEncoderIndex = 0;
    Framebuffer* framebuffer = nullptr;
    // Held by whoever reads or changes the borrowed framebuffer while the other parts may run on their threads.
    std::recursive_mutex* framebufferLock = nullptr;
};

// Classic. A descriptor that is passed by pointer may be null.
Ref<NVXBlitCommandEncoder> newBlitEncoder(ZVKW9XFamilyCommandBuffer&, const NVXBlitPassDescriptor*);
Ref<NVXResourceStateCommandEncoder> newResourceStateEncoder(ZVKW9XFamilyCommandBuffer&,
                                                            const NVXResourceStatePassDescriptor*);
Ref<NVXComputeCommandEncoder> newComputeEncoder(ZVKW9XFamilyCommandBuffer&, const EncoderComputeServiceConfigA&);
Ref<NVXComputeCommandEncoder> newSampledComputeEncoder(ZVKW9XFamilyCommandBuffer&, const EncoderComputeServiceConfigA&,
                                                       NVXProgramInfoBuffer);
Ref<NVXRenderCommandEncoder> newRenderEncoder(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&,
                                              SubRenderPass);
Ref<NVXRenderCommandEncoder> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&,
                                                     SubRenderPass, NVXProgramInfoBuffer);
Ref<NVXParallelRenderCommandEncoder> newParallelRenderEncoder(ZVKW9XFamilyCommandBuffer&,
                                                              const NVXRenderPassDescriptor&);
// Copies the commands of one of a parallel pass's sub command buffers, with their lists and sideband data, to the
// command buffer's write position. No command may be open there.
void copyParallelPassCommands(ZVKW9XFamilyCommandBuffer&, KervoNuvraCommandBufferStorage& source);
Ref<NVXAccelerationStructureCommandEncoder> newRayTracingGPUBuilder(ZVKW9XFamilyCommandBuffer&,
                                                                    const NVXAccelerationStructurePassDescriptor*);

// Fourth generation, on the command buffer's allocator. Only sampled encoders capture program address tables.
Ref<ComputeEncoder4> newComputeEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&);
Ref<ComputeEncoder4> newSampledComputeEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&);
// The command buffer will own it, so it must not own the command buffer.
Ref<ComputeEncoder4> newQueueSparseOperationEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&);
Ref<RenderEncoder4> newRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&, const NVXRenderPassDescriptor&,
                                     NVX4RenderEncoderOptions);
Ref<RenderEncoder4> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&, const NVXRenderPassDescriptor&);
Ref<NVX4MachineLearningCommandEncoder> newMachineLearningEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&);

// Joins the render passes that go on from one command buffer into the next, and commits what is left.
void mergeRenderEncoders(ZVKW9XFamilyCommandQueue_nvxnext&, std::span<NVX4CommandBuffer* const>, KervoCommitFeedback*);

}  // namespace ZVK
