// The fourth generation's render encoder: its construction on the command allocator, its end, and the methods that
// forward to the context.
#include "encoders/render/zvka_render_encoder4.h"

#include <nuvra/argument_table.h>
#include <nuvra/counters.h>

#include "command/zvka_encoder_factories.h"
#include "command/zvka_nvx_counters.h"
#include "device/core/zvka_device.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "indirect/zvka_argument_table.h"
#include "indirect/zvka_indirect_command_buffer.h"

using namespace ZVK;

namespace {

bool has(NVXRenderStages stages, NVXRenderStages some) { return (stages & some) != NVXRenderStages::None; }

NVXRenderStages renderStagesOf(NVXStages stages) {
    return static_cast<NVXRenderStages>(static_cast<uint64_t>(stages) & 0x1F);
}

}  // namespace

ZVKW9XFamilyRenderContext_nvxnext::~ZVKW9XFamilyRenderContext_nvxnext() {
    abandonOpenCommand();
    destroyImpl();
}

void ZVKW9XFamilyRenderContext_nvxnext::abandonOpenCommand() {
    if (!commandBuffer() || !openBlock()) return;
    // A part of a suspended pass is its command buffer's from the start, and the merge ends it: let go of, it is left
    // as its end leaves it, and nothing that it began is dropped.
    if (isGrouped()) {
        _impl->common.barriers.foldDeferredBarriers();
        leaveGroupedPassOpen();
        return;
    }
    _impl->common.abandonOpenCommand(_impl->common.isCommandOpen() && _impl->render.leavesFenceUpdates());
}

bool ZVKW9XFamilyRenderContext_nvxnext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                                              const NVXRenderPassDescriptor& descriptor,
                                                              NVX4RenderEncoderOptions options,
                                                              bool captureProgramAddressTable) {
    uint64_t width = 0, height = 0;
    const bool isValid = descriptor.validate(commandBuffer.device(), &width, &height);
    ZVKW9XFamilyCommandAllocator_nvxnext& allocator = commandBuffer.allocator();
    if (!initWithCommandAllocator(allocator)) return false;
    setCommandBuffer(&commandBuffer);
    _options = static_cast<uint64_t>(options);
    _command_buffer = &commandBuffer;
    _mergeable = (_options & 3) != 0;
    const std::optional<Framebuffer::PassSize> size = isValid ? Framebuffer::passSizeOf(width, height) : std::nullopt;
    if (!size) return fail();

    // Blocks that must outlive the encoder until the merge come from the lists that have any number of them.
    W9X::Device& device = commandBuffer.core();
    _framebuffer_wrapper = allocator.make<Framebuffer>(
        _mergeable ? EncoderBlock::MergeableFramebuffer : EncoderBlock::Framebuffer, &commandBuffer, device);
    _framebuffer = _framebuffer_wrapper.get();
    if (!_framebuffer) return fail();
    const FramebufferDriverConfig config(descriptor, eZVKLoadStorePatchMode::of(device.creationFlags()));
    if (!_framebuffer->init(commandBuffer.impl(), config, size->width, size->height)) return fail();

    const bool suspending = _options & 1, resuming = _options & 2;
    const RenderContext::Config contextConfig{
        .group = {.grouped = _mergeable, .isFirst = suspending && !resuming, .isLast = resuming && !suspending},
        .capturesProgramAddresses = captureProgramAddressTable,
        .encoding = CommandEncoding::Next};
    _impl_wrapper = allocator.make<RenderEncoderBlock>(
        _mergeable ? EncoderBlock::MergeableRender : EncoderBlock::Implementation, &commandBuffer, commandBuffer,
        commandBuffer.impl(), *this, globalTraceObjectID(), descriptor, *_framebuffer, contextConfig);
    _impl = _impl_wrapper.get();
    if (!_impl) return fail();
    // The pass began in the part that this one resumes, whose first command takes the starts. A part that heads a group
    // of its own would take them again over that command's and leave out the work before it.
    if (resuming) _impl->render.counterSampling.leaveStartsToAnotherPart();
    return true;
}

bool ZVKW9XFamilyRenderContext_nvxnext::fail() {
    destroyImpl();
    return false;
}

MergeableRender ZVKW9XFamilyRenderContext_nvxnext::takeMergeableRender() {
    if (!_mergeable) return {};
    _partBatchIdOffset = std::make_shared<std::atomic<uint32_t>>(_user_draw_token_offset);
    return {std::move(_impl_wrapper), std::move(_framebuffer_wrapper), this, _partBatchIdOffset};
}

// Bindings

void ZVKW9XFamilyRenderContext_nvxnext::setArgumentTable(NVX4ArgumentTable* table, NVXRenderStages stages) {
    RenderEncoderBlock* const block = openBlock();
    if (!block) return;
    RenderContext& render = block->render;
    const ArgumentTable* const impl = table ? &ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table) : nullptr;
    // In the order of the stages' bits; the emulated stages' compute contexts gather from the table as dispatches do.
    constexpr std::array kStages{NVXRenderStages::Vertex, NVXRenderStages::Fragment, NVXRenderStages::Tile,
                                 NVXRenderStages::Object, NVXRenderStages::Mesh};
    static_assert(kStages.size() == std::tuple_size_v<decltype(_argumentTables)>);
    for (size_t stage = 0; stage < kStages.size(); ++stage) {
        if (!has(stages, kStages[stage])) continue;
        // The emulated stages keep their tables in the geometry context, which binding one creates.
        const bool isEmulated = kStages[stage] == NVXRenderStages::Object || kStages[stage] == NVXRenderStages::Mesh;
        SWGeometryPipelineContext* const geometry = isEmulated ? render.geometry() : nullptr;
        if (isEmulated && !geometry) continue;
        Ref<NVX4ArgumentTable>& bound = _argumentTables[stage];
        if (bound.get() == table) continue;
        bound = table;
        switch (kStages[stage]) {
            case NVXRenderStages::Vertex: render.setArgumentTable(RenderBindingStage::Vertex, impl); break;
            case NVXRenderStages::Fragment: render.setArgumentTable(RenderBindingStage::Fragment, impl); break;
            case NVXRenderStages::Tile: render.tileDispatch.setArgumentTable(impl); break;
            case NVXRenderStages::Object: geometry->service(GeometryStage::Object).setArgumentTable(impl); break;
            default: geometry->service(GeometryStage::Mesh).setArgumentTable(impl); break;
        }
    }
}

void ZVKW9XFamilyRenderContext_nvxnext::setToolsDispatchBufferSPI(NVXGPUAddress address, uint32_t index,
                                                                  NVXRenderStages stages) {
    if (RenderEncoderBlock* const block = openBlock()) block->render.setToolsDispatchBuffer(address, index, stages);
}

void ZVKW9XFamilyRenderContext_nvxnext::setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) {
    RenderEncoderBlock* const block = openBlock();
    if (!block) return;
    if (SWGeometryPipelineContext* const geometry = block->render.geometry())
        geometry->setThreadgroupMemoryLength(ZVK::GeometryStage::Object, length, index);
}

// Draws. Index and argument buffers are addresses, which residency sets make resident.

void ZVKW9XFamilyRenderContext_nvxnext::drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart,
                                                       uint64_t vertexCount, uint64_t instanceCount,
                                                       uint64_t baseInstance) {
    encodeDraw([=](RenderContext& render) {
        if (!fitsDrawWords(vertexStart, vertexCount, instanceCount, baseInstance)) return;
        render.drawPrimitives(type, low32(vertexStart), low32(vertexCount), low32(instanceCount), low32(baseInstance));
    });
}

void ZVKW9XFamilyRenderContext_nvxnext::drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount,
                                                              NVXIndexType indexType, NVXGPUAddress indexBuffer,
                                                              uint64_t indexBufferLength, uint64_t instanceCount,
                                                              int64_t baseVertex, uint64_t baseInstance) {
    encodeDraw([=](RenderContext& render) {
        if (!fitsDrawWords(indexCount, instanceCount, baseInstance) || !fitsDrawWords(baseVertex)) return;
        render.drawIndexedPrimitives(type, low32(indexCount), {indexType, nullptr, indexBuffer, indexBufferLength},
                                     low32(instanceCount), static_cast<int32_t>(baseVertex), low32(baseInstance));
    });
}

void ZVKW9XFamilyRenderContext_nvxnext::drawPrimitives(NVXPrimitiveType type, NVXGPUAddress indirectBuffer) {
    encodeDraw([=](RenderContext& render) { render.drawPrimitivesIndirect(type, nullptr, indirectBuffer); });
}

void ZVKW9XFamilyRenderContext_nvxnext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    executeRange(buffer, range);
}

// The range record's memory is made resident by the application's residency sets.
void ZVKW9XFamilyRenderContext_nvxnext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer,
                                                                NVXGPUAddress indirectRangeBuffer) {
    executeRangeAt(buffer, nullptr, indirectRangeBuffer);
}

void ZVKW9XFamilyRenderContext_nvxnext::drawIndexedPrimitives(NVXPrimitiveType type, NVXIndexType indexType,
                                                              NVXGPUAddress indexBuffer, uint64_t indexBufferLength,
                                                              NVXGPUAddress indirectBuffer) {
    encodeDraw([=](RenderContext& render) {
        render.drawIndexedPrimitivesIndirect(type, {indexType, nullptr, indexBuffer, indexBufferLength}, nullptr,
                                             indirectBuffer);
    });
}

// The application's residency sets keep the arguments resident.
void ZVKW9XFamilyRenderContext_nvxnext::drawMeshThreadgroupsWithIndirectBuffer(NVXGPUAddress indirectBuffer,
                                                                               NVXSize objectThreadgroup,
                                                                               NVXSize meshThreadgroup) {
    encodeDraw([=](RenderContext& render) {
        if (SWGeometryPipelineContext* const geometry = render.existingGeometry())
            geometry->drawMeshThreadgroupsWithIndirectBuffer(indirectBuffer, objectThreadgroup, meshThreadgroup);
    });
}

// Ordering

void ZVKW9XFamilyRenderContext_nvxnext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages,
                                                                NVX4VisibilityOptions options) {
    if (RenderEncoderBlock* const block = openBlock())
        block->render.barrierAfterQueueStages(static_cast<uint64_t>(after), static_cast<uint64_t>(beforeStages),
                                              static_cast<uint64_t>(options));
}

void ZVKW9XFamilyRenderContext_nvxnext::barrierAfterStages(NVXStages after, NVXStages beforeQueueStages,
                                                           NVX4VisibilityOptions options) {
    if (RenderEncoderBlock* const block = openBlock())
        block->common.barriers.addFrontFacingBarrier(
            static_cast<uint64_t>(after), static_cast<uint64_t>(beforeQueueStages), static_cast<uint64_t>(options));
}

void ZVKW9XFamilyRenderContext_nvxnext::barrierAfterEncoderStages(NVXStages after, NVXStages beforeEncoderStages,
                                                                  NVX4VisibilityOptions options) {
    if (RenderEncoderBlock* const block = openBlock())
        block->render.barrierAfterEncoderStages(renderStagesOf(after), renderStagesOf(beforeEncoderStages),
                                                static_cast<uint64_t>(options));
}

void ZVKW9XFamilyRenderContext_nvxnext::updateFence(NVXFence* fence, NVXStages afterEncoderStages) {
    RenderEncoderBlock* const block = openBlock();
    if (block && fence) block->render.addFence(*fence, renderStagesOf(afterEncoderStages), true);
}

void ZVKW9XFamilyRenderContext_nvxnext::waitForFence(NVXFence* fence, NVXStages beforeEncoderStages) {
    RenderEncoderBlock* const block = openBlock();
    if (block && fence) block->render.addFence(*fence, renderStagesOf(beforeEncoderStages), false);
}

// The granularity is the hardware's own: a timestamp is taken at the start or the end of the command.
void ZVKW9XFamilyRenderContext_nvxnext::writeTimestampWithGranularity(NVX4TimestampGranularity, NVXRenderStages stages,
                                                                      NVX4CounterHeap* heap, uint64_t index) {
    RenderEncoderBlock* const block = openBlock();
    if (!block || !ZVKTimestampCounterHeap::hasSlot(heap, index)) return;
    block->render.writeTimestamp(stages, {&ZVKTimestampCounterHeap::backingOf(*heap), low32(index)});
}

// End

void ZVKW9XFamilyRenderContext_nvxnext::endEncoding() {
    if (openBlock()) {
        RenderContext& render = _impl->render;
        _impl->common.barriers.foldDeferredBarriers();
        if (!isGrouped()) {
            const bool partial = render.continuesChain();
            render.endRenderPassCommon(partial, true, false, true);
            render.commitCommon();
            // A partial end's fences go with the pass's next command.
            if (!partial) render.encodeFencesOfSkippedEnd();
        } else {
            leaveGroupedPassOpen();
        }
        // The driver draws that were jumped over: the application's draws are counted by their tokens.
        _user_draw_token_offset = render.skippedDriverDraws;
        if (_partBatchIdOffset) _partBatchIdOffset->store(_user_draw_token_offset, std::memory_order_relaxed);
    }
    // The command buffer that the end lets go of takes the synchronising pass of the teardown.
    const Ref<KervoNuvra4CommandBuffer> ended{commandBuffer()};
    KervoNuvra4RenderCommandEncoder::endEncoding();
    destroyImpl();
    // A grouped encoder's blocks are its command buffer's, which ends the pass when it merges it.
    _impl = nullptr;
    _framebuffer = nullptr;
}

bool ZVKW9XFamilyRenderContext_nvxnext::isPartLetGo() const {
    return isGrouped() && (!_command_buffer || _command_buffer->mergeableRender().encoder != this);
}

void ZVKW9XFamilyRenderContext_nvxnext::leaveGroupedPassOpen() {
    RenderContext& render = _impl->render;
    // While the part can still begin a command of its own.
    render.placePendingVisibilityClearEntries();
    // Nothing more is drawn into the part, so the driver draws it jumps over are known now, for its offset.
    render.settleDriverDraws();
    _impl->common.detachEncoder();
}

void ZVKW9XFamilyRenderContext_nvxnext::destroyImpl() {
    if (_framebuffer_wrapper) {
        _framebuffer_wrapper.reset();
        _framebuffer = nullptr;
    }
    if (!_impl_wrapper) return;
    const BarrierTracker& tracker = _impl->common.barriers;
    const bool hasSingleL2 = !_impl->common.device.constants().hasMultipleNonCoherentL2s;
    const StageBarrier pending = tracker.deferredBackFacing;
    _impl_wrapper.reset();
    _impl = nullptr;
    _argumentTables = {};
    // Aliased resources that later work may touch get a synchronising pass of their own.
    if (hasSingleL2 && !pending.empty() && _command_buffer)
        _command_buffer->encodeSyncComputeWithBackFacingBarrierSrcMask(pending, pending);
}

// Creation

namespace ZVK {

Ref<RenderEncoder4> newRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                     const NVXRenderPassDescriptor& descriptor, NVX4RenderEncoderOptions options) {
    const auto encoder = makeRef<ZVKW9XFamilyRenderContext_nvxnext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, options, false) ? encoder : nullptr;
}

}  // namespace ZVK
