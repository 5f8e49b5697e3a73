// What a fourth-generation command buffer needs of the encoders that it keeps, or uses for work of its own.
#pragma once

#include <nuvra/command_queue.h>

#include <atomic>
#include <memory>
#include <span>

#include "command/zvka_command_allocator.h"
#include "hardware/zvka_command_records.h"
#include "kervo/command_encoder4.h"

namespace ZVK {

class Framebuffer;
struct RenderEncoderBlock;

// What is left of a render encoder whose pass may be joined with another at commit. The context goes last.
struct MergeableRender {
    explicit operator bool() const { return context != nullptr; }

    EncoderBlockPtr<RenderEncoderBlock> context;
    EncoderBlockPtr<Framebuffer> framebuffer;
    // Whose blocks they are: a later part may be given the same blocks once these are let go of.
    const void* encoder = nullptr;
    // The batch id offset that the part's encoder reports. The merge ends the pass after the encoder has ended, and may
    // jump over more of the part's driver draws: it gives the offset again. Shared, for either may go first.
    std::shared_ptr<std::atomic<uint32_t>> batchIdOffset;
};

class RenderEncoder4 : public KervoNuvra4RenderCommandEncoder {
public:
    // Empty unless the encoder is mergeable. One that is goes on with borrowed pointers.
    virtual MergeableRender takeMergeableRender() = 0;
};

class ComputeEncoder4 : public KervoNuvra4ComputeCommandEncoder {
public:
    // Makes the encoder's command carry these barriers, in the GPU's stage masks.
    virtual void encodeSyncComputeWithBackFacingBarrierSrcMask(StageBarrier backFacing, StageBarrier frontFacing) = 0;
    // The offset and the size count bytes. The resource may be null.
    virtual void internalResolveCounterHeap(NVX4CounterHeap&, uint64_t offset, uint64_t size, uint64_t destAddress,
                                            NVXBuffer* destResource) = 0;

    // The steps of a timestamp between encoders. The marker gives the command work to do; its identifiers are 0.
    virtual void sampleTimestampsAtEndOfEncoder() = 0;
    virtual void dispatchAnonymousProgressMarker() = 0;
    virtual void appendEndOfEncoderTimestamp(NVX4CounterHeap&, uint32_t index) = 0;

    // For the encoder of a queue's sparse mappings, which is never ended as the others are. The heap may be null when
    // every operation unmaps.
    virtual void updateTextureMappings(NVXTexture&, NVXHeap*,
                                       std::span<const NVX4UpdateSparseTextureMappingOperation>) = 0;
    virtual void copyTextureMappingsFromTexture(NVXTexture& source, NVXTexture& destination,
                                                std::span<const NVX4CopySparseTextureMappingOperation>) = 0;
    virtual void endBlitCommandAndOrphanedFences() = 0;
    virtual void destroyImpl() = 0;
};

}  // namespace ZVK
