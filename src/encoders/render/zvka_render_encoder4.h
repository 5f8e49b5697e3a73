// The fourth generation's render encoder, whose stages take their bindings from argument tables and whose memory comes
// from the command allocator.
#pragma once

#include "command/zvka_command_allocator.h"
#include "command/zvka_command_buffer4.h"
#include "encoders/render/zvka_render_encoder_block.h"
#include "encoders/render/zvka_render_encoder_front.h"

class NVX4ArgumentTable;

// Both blocks come from its allocator. An encoder that neither suspends nor resumes ends its pass in `endEncoding` and
// gives them back. One that does leaves its pass open and hands both blocks to its command buffer at creation, so
// that the queue can merge the pass at commit; from then on it keeps borrowed pointers until it ends.
class ZVKW9XFamilyRenderContext_nvxnext
    : public ZVK::RenderEncoderFront<ZVK::RenderEncoder4, ZVKW9XFamilyRenderContext_nvxnext> {
public:
    ~ZVKW9XFamilyRenderContext_nvxnext() override;

    // False when the pass has no size or there is no memory.
    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext&, const NVXRenderPassDescriptor&,
                               NVX4RenderEncoderOptions, bool captureProgramAddressTable);
    ZVK::MergeableRender takeMergeableRender() override;

    void setArgumentTable(NVX4ArgumentTable*, NVXRenderStages) override;
    void setToolsDispatchBufferSPI(NVXGPUAddress, uint32_t index, NVXRenderStages) override;
    void setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) override;

    using NVX4RenderCommandEncoder::drawIndexedPrimitives;
    using NVX4RenderCommandEncoder::drawPrimitives;
    void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                        uint64_t baseInstance) override;
    void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, NVXGPUAddress indexBuffer,
                               uint64_t indexBufferLength, uint64_t instanceCount, int64_t baseVertex,
                               uint64_t baseInstance) override;
    void drawPrimitives(NVXPrimitiveType, NVXGPUAddress indirectBuffer) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXRange range) override;
    void executeCommandsInBuffer(NVXIndirectCommandBuffer*, NVXGPUAddress indirectRangeBuffer) override;
    void drawIndexedPrimitives(NVXPrimitiveType, NVXIndexType, NVXGPUAddress indexBuffer, uint64_t indexBufferLength,
                               NVXGPUAddress indirectBuffer) override;
    void drawMeshThreadgroupsWithIndirectBuffer(NVXGPUAddress indirectBuffer, NVXSize objectThreadgroup,
                                                NVXSize meshThreadgroup) override;

    void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages, NVX4VisibilityOptions) override;
    void barrierAfterStages(NVXStages after, NVXStages beforeQueueStages, NVX4VisibilityOptions) override;
    void barrierAfterEncoderStages(NVXStages after, NVXStages beforeEncoderStages, NVX4VisibilityOptions) override;
    void updateFence(NVXFence*, NVXStages afterEncoderStages) override;
    void waitForFence(NVXFence*, NVXStages beforeEncoderStages) override;
    void writeTimestampWithGranularity(NVX4TimestampGranularity, NVXRenderStages, NVX4CounterHeap*,
                                       uint64_t index) override;

    bool isMergeable() const override { return _mergeable; }
    uint32_t commandBatchIdOffset() const override {
        return _partBatchIdOffset ? _partBatchIdOffset->load(std::memory_order_relaxed) : _user_draw_token_offset;
    }

    void endEncoding() override;
    virtual void destroyImpl();
    // Released while still open: no command end is written for what it had begun, save by a part of a suspended pass,
    // which is left for the merge as its end leaves it.
    void abandonOpenCommand();

    // Null once the encoder has ended, or its command buffer has let go of its blocks.
    ZVK::RenderContext* context() const {
        ZVK::RenderEncoderBlock* const block = openBlock();
        return block ? &block->render : nullptr;
    }
    ZVK::Framebuffer* framebuffer() const { return _framebuffer; }

private:
    bool fail();
    bool isGrouped() const { return _mergeable; }
    // What ending a part of a suspended pass does: the pass stays open for the merge, which ends it.
    void leaveGroupedPassOpen();
    // A part's blocks are its command buffer's, which lets go of them when it merges the pass or begins again: from
    // then on the part's pointers lead nowhere, and it has nothing left to end.
    bool isPartLetGo() const;
    // What the encoder still encodes into: null once it has ended or been let go of, and then its methods do nothing,
    // so that nothing reaches the pass of a part that was given the same blocks.
    ZVK::RenderEncoderBlock* openBlock() const { return _impl && !isPartLetGo() ? _impl : nullptr; }

    uint64_t _options = 0;
    ZVKW9XFamilyCommandBuffer_nvxnext* _command_buffer = nullptr;  // not retained
    ZVK::RenderEncoderBlock* _impl = nullptr;
    ZVK::Framebuffer* _framebuffer = nullptr;
    ZVK::EncoderBlockPtr<ZVK::RenderEncoderBlock> _impl_wrapper;
    ZVK::EncoderBlockPtr<ZVK::Framebuffer> _framebuffer_wrapper;
    bool _mergeable = false;
    uint32_t _user_draw_token_offset = 0;
    // A part of a suspended pass reports its offset from here, where the merge gives it again.
    std::shared_ptr<std::atomic<uint32_t>> _partBatchIdOffset;
    // Kept alive while bound: vertex, fragment, tile, object, mesh.
    std::array<Ref<NVX4ArgumentTable>, 5> _argumentTables;
};
