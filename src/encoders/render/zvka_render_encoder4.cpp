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
#include "pipelines/zvka_render_pipeline_object.h"
#include "resources/zvka_depth_stencil.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

bool has(NVXRenderStages stages, NVXRenderStages some) { return (stages & some) != NVXRenderStages::None; }

NVXRenderStages renderStagesOf(NVXStages stages) {
    return static_cast<NVXRenderStages>(static_cast<uint64_t>(stages) & 0x1F);
}

}  // namespace

ZVKW9XFamilyRenderContext_nvxnext::~ZVKW9XFamilyRenderContext_nvxnext() { destroyImpl(); }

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
    if (!isValid || width == 0 || height == 0) return fail();

    // Blocks that must outlive the encoder until the merge come from the lists that have any number of them.
    W9X::Device& device = commandBuffer.core();
    _framebuffer_wrapper = allocator.make<Framebuffer>(
        _mergeable ? EncoderBlock::MergeableFramebuffer : EncoderBlock::Framebuffer, device);
    _framebuffer = _framebuffer_wrapper.get();
    if (!_framebuffer) return fail();
    const FramebufferDriverConfig config(descriptor, eZVKLoadStorePatchMode::of(device.creationFlags()));
    if (!_framebuffer->init(commandBuffer.impl(), config, low32(width), low32(height))) return fail();

    const bool suspending = _options & 1, resuming = _options & 2;
    const RenderContext::Config contextConfig{
        .group = {.grouped = _mergeable, .isFirst = suspending && !resuming, .isLast = resuming && !suspending},
        .capturesProgramAddresses = captureProgramAddressTable,
        .encoding = CommandEncoding::Next};
    _impl_wrapper = allocator.make<RenderEncoderBlock>(
        _mergeable ? EncoderBlock::MergeableRender : EncoderBlock::Implementation, commandBuffer, commandBuffer.impl(),
        *this, globalTraceObjectID(), descriptor, *_framebuffer, contextConfig);
    _impl = _impl_wrapper.get();
    if (!_impl) return fail();
    if (_impl->render.loads() && !_framebuffer->allocateDatabufferResources(_impl->common.allocator))
        _impl->common.skipCommand();
    return true;
}

bool ZVKW9XFamilyRenderContext_nvxnext::fail() {
    destroyImpl();
    return false;
}

MergeableRender ZVKW9XFamilyRenderContext_nvxnext::takeMergeableRender() {
    if (!_mergeable) return {};
    return {std::move(_impl_wrapper), std::move(_framebuffer_wrapper)};
}

// Bindings

void ZVKW9XFamilyRenderContext_nvxnext::setRenderPipelineState(NVXRenderPipelineState* pipeline) {
    if (!_impl || !pipeline) return;
    _impl->common.addToAPIList(pipeline);
    _impl->render.setRenderPipelineStateCommon(ZVKW9XFamilyRenderPipeline::implOf(*pipeline));
}

void ZVKW9XFamilyRenderContext_nvxnext::setArgumentTable(NVX4ArgumentTable* table, NVXRenderStages stages) {
    if (!_impl) return;
    const ArgumentTable* const impl = table ? &ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table) : nullptr;
    for (const auto& [stage, bit] : {std::pair{RenderBindingStage::Vertex, NVXRenderStages::Vertex},
                                     std::pair{RenderBindingStage::Fragment, NVXRenderStages::Fragment}}) {
        if (!has(stages, bit)) continue;
        Ref<NVX4ArgumentTable>& bound = _argumentTables[toUnderlying(stage)];
        if (bound.get() == table) continue;
        bound = table;
        _impl->render.setArgumentTable(stage, impl);
    }
    if (has(stages, NVXRenderStages::Tile)) ZVK_TODO("argument tables of tile stages");
    // The emulated stages' compute contexts gather from the table as dispatches do.
    for (const auto& [stage, bit] : {std::pair{GeometryStage::Object, NVXRenderStages::Object},
                                     std::pair{GeometryStage::Mesh, NVXRenderStages::Mesh}}) {
        if (!has(stages, bit)) continue;
        Ref<NVX4ArgumentTable>& bound = _geometryTables[toUnderlying(stage)];
        if (bound.get() == table) continue;
        bound = table;
        _impl->render.geometry().service(stage).setArgumentTable(impl);
    }
}

void ZVKW9XFamilyRenderContext_nvxnext::setToolsDispatchBufferSPI(NVXGPUAddress address, uint32_t index,
                                                                  NVXRenderStages stages) {
    if (_impl) _impl->render.setToolsDispatchBuffer(address, index, stages);
}

// Fixed-function state

void ZVKW9XFamilyRenderContext_nvxnext::setViewports(std::span<const NVXViewport> viewports) {
    if (_impl) _impl->render.setViewports(viewports);
}
void ZVKW9XFamilyRenderContext_nvxnext::setScissorRects(std::span<const NVXScissorRect> rects) {
    if (_impl) _impl->render.setScissors(rects);
}
void ZVKW9XFamilyRenderContext_nvxnext::setFrontFacingWinding(NVXWinding winding) {
    if (_impl) _impl->render.setFrontFacingWinding(winding);
}
void ZVKW9XFamilyRenderContext_nvxnext::setCullMode(NVXCullMode mode) {
    if (_impl) _impl->render.setCullMode(mode);
}
void ZVKW9XFamilyRenderContext_nvxnext::setDepthClipMode(NVXDepthClipMode mode) {
    if (_impl) _impl->render.setDepthClipMode(mode);
}
void ZVKW9XFamilyRenderContext_nvxnext::setDepthBias(float depthBias, float slopeScale, float clamp) {
    if (_impl) _impl->render.setDepthBias(depthBias, slopeScale, clamp);
}
void ZVKW9XFamilyRenderContext_nvxnext::setTriangleFillMode(NVXTriangleFillMode mode) {
    if (_impl) _impl->render.setTriangleFillMode(mode);
}
void ZVKW9XFamilyRenderContext_nvxnext::setBlendColor(float red, float green, float blue, float alpha) {
    if (_impl) _impl->render.setBlendColor(red, green, blue, alpha);
}
void ZVKW9XFamilyRenderContext_nvxnext::setDepthStencilState(NVXDepthStencilState* state) {
    if (!_impl) return;
    if (state) {
        _impl->common.addToAPIList(state);
        _impl->render.setDepthStencilState(ZVKW9XFamilyDepthStencilState::implOf(*state));
    } else {
        _impl->render.setDepthStencilState(
            DepthStencilState(DepthStencilStateDescriptorGen2::from(NVXDepthStencilDescriptor{})));
    }
}
void ZVKW9XFamilyRenderContext_nvxnext::setStencilReferenceValues(uint32_t front, uint32_t back) {
    if (_impl) _impl->render.setStencilReferences(front, back);
}
void ZVKW9XFamilyRenderContext_nvxnext::setVisibilityResultMode(NVXVisibilityResultMode mode, uint64_t offset) {
    if (_impl) _impl->render.setVisibilityResultMode(mode, offset);
}

void ZVKW9XFamilyRenderContext_nvxnext::setColorAttachmentMap(NVXLogicalToPhysicalColorAttachmentMap* map) {
    if (!_impl) return;
    if (!map) return _impl->render.setColorAttachmentMap(nullptr);
    ColorAttachmentMap physical;
    for (unsigned logical = 0; logical < physical.size(); ++logical)
        physical[logical] = static_cast<uint8_t>(map->getPhysicalIndexForLogicalIndex(logical));
    _impl->render.setColorAttachmentMap(&physical);
}

// Draws. Index and argument buffers are addresses, which residency sets make resident.

void ZVKW9XFamilyRenderContext_nvxnext::drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart,
                                                       uint64_t vertexCount, uint64_t instanceCount,
                                                       uint64_t baseInstance) {
    if (_impl)
        _impl->render.drawPrimitives(type, low32(vertexStart), low32(vertexCount), low32(instanceCount),
                                     low32(baseInstance));
}

void ZVKW9XFamilyRenderContext_nvxnext::drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount,
                                                              NVXIndexType indexType, NVXGPUAddress indexBuffer,
                                                              uint64_t indexBufferLength, uint64_t instanceCount,
                                                              int64_t baseVertex, uint64_t baseInstance) {
    if (_impl)
        _impl->render.drawIndexedPrimitives(
            type, low32(indexCount), {indexType, nullptr, indexBuffer, low32(indexBufferLength)}, low32(instanceCount),
            static_cast<int32_t>(baseVertex), low32(baseInstance));
}

void ZVKW9XFamilyRenderContext_nvxnext::drawPrimitives(NVXPrimitiveType type, NVXGPUAddress indirectBuffer) {
    if (_impl) _impl->render.drawPrimitivesIndirect(type, nullptr, indirectBuffer);
}

void ZVKW9XFamilyRenderContext_nvxnext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    if (_impl && buffer)
        _impl->render.executeCommandsInBuffer(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), range);
}

// The range record's memory is made resident by the application's residency sets.
void ZVKW9XFamilyRenderContext_nvxnext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer,
                                                                NVXGPUAddress indirectRangeBuffer) {
    if (_impl && buffer)
        _impl->render.executeCommandsInBuffer(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), nullptr,
                                              indirectRangeBuffer);
}

void ZVKW9XFamilyRenderContext_nvxnext::drawIndexedPrimitives(NVXPrimitiveType type, NVXIndexType indexType,
                                                              NVXGPUAddress indexBuffer, uint64_t indexBufferLength,
                                                              NVXGPUAddress indirectBuffer) {
    if (_impl)
        _impl->render.drawIndexedPrimitivesIndirect(type, {indexType, nullptr, indexBuffer, low32(indexBufferLength)},
                                                    nullptr, indirectBuffer);
}

// Ordering

void ZVKW9XFamilyRenderContext_nvxnext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages,
                                                                NVX4VisibilityOptions options) {
    if (_impl)
        _impl->render.barrierAfterQueueStages(static_cast<uint64_t>(after), renderStagesOf(beforeStages),
                                              static_cast<uint64_t>(options));
}

void ZVKW9XFamilyRenderContext_nvxnext::barrierAfterStages(NVXStages after, NVXStages beforeQueueStages,
                                                           NVX4VisibilityOptions options) {
    if (_impl)
        _impl->common.barriers.addFrontFacingBarrier(
            static_cast<uint64_t>(after), static_cast<uint64_t>(beforeQueueStages), static_cast<uint64_t>(options));
}

void ZVKW9XFamilyRenderContext_nvxnext::barrierAfterEncoderStages(NVXStages after, NVXStages beforeEncoderStages,
                                                                  NVX4VisibilityOptions options) {
    if (_impl)
        _impl->render.barrierAfterEncoderStages(renderStagesOf(after), renderStagesOf(beforeEncoderStages),
                                                static_cast<uint64_t>(options));
}

void ZVKW9XFamilyRenderContext_nvxnext::updateFence(NVXFence* fence, NVXStages afterEncoderStages) {
    if (_impl && fence) _impl->render.addFence(*fence, renderStagesOf(afterEncoderStages), true);
}

void ZVKW9XFamilyRenderContext_nvxnext::waitForFence(NVXFence* fence, NVXStages beforeEncoderStages) {
    if (_impl && fence) _impl->render.addFence(*fence, renderStagesOf(beforeEncoderStages), false);
}

// The granularity is the hardware's own: a timestamp is taken at the start or the end of the command.
void ZVKW9XFamilyRenderContext_nvxnext::writeTimestampWithGranularity(NVX4TimestampGranularity, NVXRenderStages stages,
                                                                      NVX4CounterHeap* heap, uint64_t index) {
    if (!_impl || !heap || index > UINT32_MAX || index >= heap->count()) return;
    _impl->render.writeTimestamp(stages, {&ZVKTimestampCounterHeap::backingOf(*heap), low32(index)});
}

// Counters and tools

void ZVKW9XFamilyRenderContext_nvxnext::filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch,
                                                                         uint32_t) {
    if (!_impl) return;
    _impl->common.firstCountedBatch = firstBatch;
    _impl->common.lastCountedBatch = lastBatch;
}

bool ZVKW9XFamilyRenderContext_nvxnext::commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) {
    return _impl && _impl->common.userDrawTokenIndex(minimum, maximum);
}

void ZVKW9XFamilyRenderContext_nvxnext::insertSplit() {
    if (_impl) _impl->render.insertSplit();
}

bool ZVKW9XFamilyRenderContext_nvxnext::isMemorylessRender() const {
    return _impl && _impl->render.isMemorylessRender();
}

// End

void ZVKW9XFamilyRenderContext_nvxnext::endEncoding() {
    if (_impl) {
        RenderContext& render = _impl->render;
        _impl->common.barriers.foldDeferredBarriers();
        if (!isGrouped()) {
            render.endRenderPassCommon(!render.isFinal() && render.isInSplitEnd(), true, false, true);
            render.commitCommon();
        } else {
            _impl->common.detachEncoder();
        }
        _user_draw_token_offset = _impl->common.userDrawToken;
    }
    KervoNuvra4RenderCommandEncoder::endEncoding();
    destroyImpl();
    // A grouped encoder's blocks are its command buffer's, which ends the pass when it merges it.
    _impl = nullptr;
    _framebuffer = nullptr;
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
    _geometryTables = {};
    // Aliased resources that later work may touch get a synchronising pass of their own.
    if (hasSingleL2 && !pending.empty() && _command_buffer) _command_buffer->encodeSyncCompute(pending, pending);
}

// Creation

namespace ZVK {

Ref<RenderEncoder4> newRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                     const NVXRenderPassDescriptor& descriptor, NVX4RenderEncoderOptions options) {
    const auto encoder = makeRef<ZVKW9XFamilyRenderContext_nvxnext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, options, false) ? encoder : nullptr;
}

}  // namespace ZVK
