// The classic render encoder: its construction from a pass descriptor, and its deferred end.
#include "encoders/render/zvka_render_encoder.h"

#include <nuvra/buffer.h>
#include <nuvra/error.h>

#include "base/settings.h"
#include "command/zvka_command_buffer.h"
#include "encoders/common/zvka_counter_sampling_sdk.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_encoder_block.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/residency_set.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_texture.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

namespace ZVK {

ZVKW9XFamilyRenderContext::~ZVKW9XFamilyRenderContext() {
    abandonOpenCommand();
    destroyImpl();
}

void ZVKW9XFamilyRenderContext::abandonOpenCommand() {
    if (_impl && commandBuffer())
        _impl->common.abandonOpenCommand(_impl->common.isCommandOpen() && _impl->render.leavesFenceUpdates());
}

bool ZVKW9XFamilyRenderContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                      const NVXRenderPassDescriptor& descriptor, SubRenderPass part) {
    W9X::Device& device = commandBuffer.core();
    uint64_t width = 0, height = 0;
    if (!part.framebuffer && !descriptor.validate(commandBuffer.device(), &width, &height)) return false;
    if (!KervoNuvraRenderCommandEncoder::initWithCommandBuffer(commandBuffer)) return false;
    _commandBuffer = &commandBuffer;
    // A pass may ask that the process stop reporting; a report under way is waited for.
    if (descriptor.disableTelemetry) device.telemetry().disableTelemetry();
    _isParallelSubEncoder = part.framebuffer != nullptr;

    Framebuffer* framebuffer = part.framebuffer;
    if (!framebuffer) {
        const std::optional<Framebuffer::PassSize> size = Framebuffer::passSizeOf(width, height);
        if (!size) return fail();
        _framebuffer = device.blockPools().framebuffers.make<Framebuffer>(device);
        if (!_framebuffer) return fail();
        const FramebufferDriverConfig config(descriptor, eZVKLoadStorePatchMode::of(device.creationFlags()));
        if (!_framebuffer->init(commandBuffer.impl(), config, size->width, size->height)) return fail();
        framebuffer = _framebuffer.get();
    }
    const RenderContext::Config config{.group = {.grouped = _isParallelSubEncoder,
                                                 .isFirst = _isParallelSubEncoder && part.subEncoderIndex == 0,
                                                 .isLast = false},
                                       .capturesProgramAddresses = commandBuffer.captureProgramAddressTable(),
                                       .framebufferLock = part.framebufferLock};
    _impl = device.blockPools().encoders.make<RenderEncoderBlock>(
        commandBuffer, commandBuffer.impl(), *this, globalTraceObjectID(), descriptor, *framebuffer, config);
    if (!_impl) return fail();
    // Every sub-encoder has the pass descriptor's samples, and the pass begins in the first one's command. A later
    // command that took the starts again would overwrite them and leave out the work before it.
    if (_isParallelSubEncoder && part.subEncoderIndex != 0) _impl->render.counterSampling.leaveStartsToAnotherPart();
    return true;
}

bool ZVKW9XFamilyRenderContext::fail() {
    endEncoding();
    return false;
}

RenderContext* ZVKW9XFamilyRenderContext::context() const { return _impl ? &_impl->render : nullptr; }

RenderContext* ZVKW9XFamilyRenderContext::heldContext() const { return _parkedImpl ? &_parkedImpl->render : context(); }

void ZVKW9XFamilyRenderContext::endEncoding() {
    if (!commandBuffer()) {
        NVXReportFailure("-[ZVKW9XFamilyRenderContext endEncoding]", 255, "endEncoding has already been called");
    } else if (_impl && !_isParallelSubEncoder) {
        if (_commandBuffer->disableDeferredEndEncoding() || _commandBuffer->captureProgramAddressTable()) {
            deferredEndEncoding(nullptr);
        } else {
            _commandBuffer->setPreviousRenderCommandEncoder(this);
            // Ended for the application: what it asks of the encoder now leaves the pass as it is.
            _parkedImpl = std::move(_impl);
        }
    } else if (_impl) {
        // While the sub-encoder can still begin a command of its own: its parallel encoder's end begins none.
        _impl->render.placePendingVisibilityClearEntries();
        _parkedImpl = std::move(_impl);
    }
    KervoNuvraRenderCommandEncoder::endEncoding();
}

void ZVKW9XFamilyRenderContext::deferredEndEncoding(const NVXRenderPassDescriptor* nextPass) {
    if (!_impl) _impl = std::move(_parkedImpl);
    if (!_impl) return;
    RenderContext& render = _impl->render;
    if (_framebuffer) decideOpenStores(nextPass);
    const bool partial = render.continuesChain();
    render.endRenderPassCommon(partial, true, false, true);
    render.commitCommon();
    // A sub-encoder's fences go with its group, and a partial end's with the pass's next command. A whole end ended
    // the pass's last command: samples still waiting for one are lost.
    if (!partial && !_isParallelSubEncoder) {
        render.encodeFencesOfSkippedEnd();
        _impl->common.reportSamplesLeftAtEnd("render");
    }
    destroyImpl();
}

// Stores that the pass left open are kept where the next pass renders into the same texture.
void ZVKW9XFamilyRenderContext::decideOpenStores(const NVXRenderPassDescriptor* nextPass) {
    Framebuffer& framebuffer = *_framebuffer;
    const uint32_t pending = framebuffer.undecidedStores();
    if (pending == 0) return;

    const CreationFlags flags = _commandBuffer->core().creationFlags();
    const bool defaultKeep = flags.has(CreationFlag::CompatStoreAction);
    const bool nextDecides = nextPass && (flags.has(CreationFlag::RuntimeAttachmentAction0) ||
                                          flags.has(CreationFlag::RuntimeAttachmentAction2));
    const bool hasNextColor =
        nextDecides && std::any_of(nextPass->colorAttachments.begin(), nextPass->colorAttachments.end(),
                                   [](const auto& attachment) { return attachment.texture != nullptr; });
    const auto isTextureOf = [](const Ref<NVXTexture>& object, const Texture* texture) {
        return texture && object && &ZVKTexture::implOf(*object) == texture;
    };
    const auto nextRendersInto = [&](const Texture* texture) {
        return std::any_of(nextPass->colorAttachments.begin(), nextPass->colorAttachments.end(),
                           [&](const auto& attachment) { return isTextureOf(attachment.texture, texture); });
    };

    for (unsigned attachment = 0; attachment < kAttachmentCount; ++attachment) {
        if (!(pending >> attachment & 1)) continue;
        bool keep = defaultKeep;
        if (framebuffer.usesNativeConventions()) {
            keep = false;
        } else if (nextDecides) {
            const Texture* const texture = framebuffer.attachment(attachment).texture;
            if (attachment == kDepthAttachment) {
                keep = isTextureOf(nextPass->depthAttachment.texture, texture);
            } else if (attachment == kStencilAttachment) {
                keep = isTextureOf(nextPass->stencilAttachment.texture, texture);
            } else {
                keep = hasNextColor && nextRendersInto(texture);
            }
        }
        framebuffer.decideStore(attachment, keep);
    }
}

// A parallel encoder's sub-encoders end here too, when their parallel encoder has ended their pass.
void ZVKW9XFamilyRenderContext::destroyImpl() {
    if (!_impl) _impl = std::move(_parkedImpl);
    // The driver draws that were jumped over: the application's draws are counted by their tokens.
    if (_impl) _userDrawTokenOffset = _impl->render.skippedDriverDraws;
    _impl.reset();
    _framebuffer.reset();
}

// Methods that forward to the context

// Bindings

using enum RenderBindingStage;

void ZVKW9XFamilyRenderContext::setVertexBytes(const void* bytes, uint64_t length, uint64_t attributeStride,
                                               uint64_t index) {
    if (_impl) _impl->render.setBytes(Vertex, index, bytes, length, attributeStride);
}

void ZVKW9XFamilyRenderContext::setVertexBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t attributeStride,
                                                uint64_t index) {
    if (_impl) _impl->render.setBuffer(Vertex, index, buffer, offset, attributeStride);
}

void ZVKW9XFamilyRenderContext::setVertexBuffers(std::span<NVXBuffer* const> buffers, std::span<const uint64_t> offsets,
                                                 std::span<const uint64_t> attributeStrides, uint64_t firstIndex) {
    if (_impl) _impl->render.setBuffers(Vertex, firstIndex, buffers, offsets, attributeStrides);
}

void ZVKW9XFamilyRenderContext::setVertexBufferOffset(uint64_t offset, uint64_t attributeStride, uint64_t index) {
    if (_impl) _impl->render.setBufferOffset(Vertex, index, offset, attributeStride);
}

void ZVKW9XFamilyRenderContext::setVertexVisibleFunctionTable(NVXVisibleFunctionTable* table, uint64_t bufferIndex) {
    if (_impl) _impl->render.setVisibleFunctionTable(Vertex, bufferIndex, table);
}

void ZVKW9XFamilyRenderContext::setVertexVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables,
                                                               uint64_t first) {
    if (!_impl) return;
    for (NVXVisibleFunctionTable* table : tables) _impl->render.setVisibleFunctionTable(Vertex, first++, table);
}

void ZVKW9XFamilyRenderContext::setVertexAccelerationStructure(NVXAccelerationStructure* structure,
                                                               uint64_t bufferIndex) {
    if (_impl) _impl->render.setAccelerationStructure(Vertex, bufferIndex, structure);
}

void ZVKW9XFamilyRenderContext::setVertexIntersectionFunctionTable(NVXIntersectionFunctionTable* table,
                                                                   uint64_t bufferIndex) {
    if (_impl) _impl->render.setIntersectionFunctionTable(Vertex, bufferIndex, table);
}

void ZVKW9XFamilyRenderContext::setVertexIntersectionFunctionTables(
    std::span<NVXIntersectionFunctionTable* const> tables, uint64_t first) {
    if (!_impl) return;
    for (NVXIntersectionFunctionTable* table : tables)
        _impl->render.setIntersectionFunctionTable(Vertex, first++, table);
}

void ZVKW9XFamilyRenderContext::setVertexTextures(std::span<NVXTexture* const> textures, uint64_t firstIndex) {
    if (_impl) _impl->render.setTextures(Vertex, firstIndex, textures);
}

void ZVKW9XFamilyRenderContext::setVertexTexture(NVXTexture* texture, uint64_t index) {
    if (_impl) _impl->render.setTextures(Vertex, index, {&texture, 1});
}

void ZVKW9XFamilyRenderContext::setVertexSamplerStates(std::span<NVXSamplerState* const> samplers,
                                                       uint64_t firstIndex) {
    if (_impl) _impl->render.setSamplers(Vertex, firstIndex, samplers);
}

void ZVKW9XFamilyRenderContext::setVertexSamplerStates(std::span<NVXSamplerState* const> samplers,
                                                       std::span<const float> lodMinClamps,
                                                       std::span<const float> lodMaxClamps, uint64_t firstIndex) {
    if (_impl) _impl->render.setSamplers(Vertex, firstIndex, samplers, lodMinClamps, lodMaxClamps);
}

void ZVKW9XFamilyRenderContext::setVertexSamplerState(NVXSamplerState* sampler, uint64_t index) {
    if (_impl) _impl->render.setSamplers(Vertex, index, {&sampler, 1});
}

void ZVKW9XFamilyRenderContext::setVertexSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp,
                                                      uint64_t index) {
    if (_impl) _impl->render.setSamplers(Vertex, index, {&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1});
}

void ZVKW9XFamilyRenderContext::setFragmentBytes(const void* bytes, uint64_t length, uint64_t index) {
    if (_impl) _impl->render.setBytes(Fragment, index, bytes, length);
}

void ZVKW9XFamilyRenderContext::setFragmentBuffers(std::span<NVXBuffer* const> buffers,
                                                   std::span<const uint64_t> offsets, uint64_t firstIndex) {
    if (_impl) _impl->render.setBuffers(Fragment, firstIndex, buffers, offsets);
}

void ZVKW9XFamilyRenderContext::setFragmentBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    if (_impl) _impl->render.setBuffers(Fragment, index, {&buffer, 1}, {&offset, 1});
}

void ZVKW9XFamilyRenderContext::setFragmentBufferOffset(uint64_t offset, uint64_t index) {
    if (_impl) _impl->render.setBufferOffset(Fragment, index, offset);
}

void ZVKW9XFamilyRenderContext::setFragmentVisibleFunctionTable(NVXVisibleFunctionTable* table, uint64_t bufferIndex) {
    if (_impl) _impl->render.setVisibleFunctionTable(Fragment, bufferIndex, table);
}

void ZVKW9XFamilyRenderContext::setFragmentVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables,
                                                                 uint64_t first) {
    if (!_impl) return;
    for (NVXVisibleFunctionTable* table : tables) _impl->render.setVisibleFunctionTable(Fragment, first++, table);
}

void ZVKW9XFamilyRenderContext::setFragmentAccelerationStructure(NVXAccelerationStructure* structure,
                                                                 uint64_t bufferIndex) {
    if (_impl) _impl->render.setAccelerationStructure(Fragment, bufferIndex, structure);
}

void ZVKW9XFamilyRenderContext::setFragmentIntersectionFunctionTable(NVXIntersectionFunctionTable* table,
                                                                     uint64_t bufferIndex) {
    if (_impl) _impl->render.setIntersectionFunctionTable(Fragment, bufferIndex, table);
}

void ZVKW9XFamilyRenderContext::setFragmentIntersectionFunctionTables(
    std::span<NVXIntersectionFunctionTable* const> tables, uint64_t first) {
    if (!_impl) return;
    for (NVXIntersectionFunctionTable* table : tables)
        _impl->render.setIntersectionFunctionTable(Fragment, first++, table);
}

void ZVKW9XFamilyRenderContext::setFragmentTextures(std::span<NVXTexture* const> textures, uint64_t firstIndex) {
    if (_impl) _impl->render.setTextures(Fragment, firstIndex, textures);
}

void ZVKW9XFamilyRenderContext::setFragmentTexture(NVXTexture* texture, uint64_t index) {
    if (_impl) _impl->render.setTextures(Fragment, index, {&texture, 1});
}

void ZVKW9XFamilyRenderContext::setFragmentTexture(NVXTexture* texture, uint64_t textureIndex, NVXSamplerState* sampler,
                                                   uint64_t samplerIndex) {
    if (_impl) _impl->render.setFragmentTextureAndSampler(texture, textureIndex, sampler, samplerIndex);
}

void ZVKW9XFamilyRenderContext::setFragmentSamplerStates(std::span<NVXSamplerState* const> samplers,
                                                         uint64_t firstIndex) {
    if (_impl) _impl->render.setSamplers(Fragment, firstIndex, samplers);
}

void ZVKW9XFamilyRenderContext::setFragmentSamplerStates(std::span<NVXSamplerState* const> samplers,
                                                         std::span<const float> lodMinClamps,
                                                         std::span<const float> lodMaxClamps, uint64_t firstIndex) {
    if (_impl) _impl->render.setSamplers(Fragment, firstIndex, samplers, lodMinClamps, lodMaxClamps);
}

void ZVKW9XFamilyRenderContext::setFragmentSamplerState(NVXSamplerState* sampler, uint64_t index) {
    if (_impl) _impl->render.setSamplers(Fragment, index, {&sampler, 1});
}

void ZVKW9XFamilyRenderContext::setFragmentSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp,
                                                        uint64_t index) {
    if (_impl) _impl->render.setSamplers(Fragment, index, {&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1});
}

// Fixed-function state

void ZVKW9XFamilyRenderContext::setPointSize(float size) {
    if (_impl) _impl->render.setPointSize(size);
}
void ZVKW9XFamilyRenderContext::setAlphaTestReferenceValue(float reference) {
    if (_impl) _impl->render.setAlphaTestReferenceValue(reference);
}
void ZVKW9XFamilyRenderContext::setViewportTransformEnabled(bool enabled) {
    if (_impl) _impl->render.setViewportTransformEnabled(enabled);
}
void ZVKW9XFamilyRenderContext::setProvokingVertexMode(uint64_t mode) {
    if (_impl) _impl->render.setProvokingVertexMode(mode);
}
void ZVKW9XFamilyRenderContext::setPrimitiveRestartEnabled(bool enabled, uint32_t index) {
    if (_impl) _impl->render.setPrimitiveRestart(enabled, index);
}

// Stores and resolves. A resolve target that names a slice, level or depth plane its texture lacks is ignored: the
// resolve would store past the texture, or, past 32 bits, into another of its images.

void ZVKW9XFamilyRenderContext::setColorResolveTexture(NVXTexture* texture, uint64_t slice, uint64_t depthPlane,
                                                       uint64_t level, uint64_t colorAttachmentIndex) {
    if (_impl && texture && colorAttachmentIndex < kMaxDrawBuffers &&
        AttachmentImage::exists(*texture, slice, level, depthPlane))
        _impl->render.setColorResolveTexture(low32(colorAttachmentIndex),
                                             AttachmentImage::of(*texture, slice, level, depthPlane), std::nullopt);
}
void ZVKW9XFamilyRenderContext::setColorResolveTexture(NVXTexture* texture, uint64_t slice, uint64_t depthPlane,
                                                       uint64_t level, bool yInvert, uint64_t colorAttachmentIndex) {
    if (_impl && texture && colorAttachmentIndex < kMaxDrawBuffers &&
        AttachmentImage::exists(*texture, slice, level, depthPlane))
        _impl->render.setColorResolveTexture(low32(colorAttachmentIndex),
                                             AttachmentImage::of(*texture, slice, level, depthPlane), yInvert);
}
void ZVKW9XFamilyRenderContext::setDepthResolveTexture(NVXTexture* texture, uint64_t slice, uint64_t depthPlane,
                                                       uint64_t level) {
    if (_impl && texture && AttachmentImage::exists(*texture, slice, level, depthPlane))
        _impl->render.setDepthStencilResolveTexture(kDepthPlane,
                                                    AttachmentImage::of(*texture, slice, level, depthPlane));
}
void ZVKW9XFamilyRenderContext::setStencilResolveTexture(NVXTexture* texture, uint64_t slice, uint64_t depthPlane,
                                                         uint64_t level) {
    if (_impl && texture && AttachmentImage::exists(*texture, slice, level, depthPlane))
        _impl->render.setDepthStencilResolveTexture(kStencilPlane,
                                                    AttachmentImage::of(*texture, slice, level, depthPlane));
}
// Depth and stencil resolves keep the pass's orientation: the flip is ignored.
void ZVKW9XFamilyRenderContext::setDepthResolveTexture(NVXTexture* texture, uint64_t slice, uint64_t depthPlane,
                                                       uint64_t level, bool) {
    setDepthResolveTexture(texture, slice, depthPlane, level);
}
void ZVKW9XFamilyRenderContext::setStencilResolveTexture(NVXTexture* texture, uint64_t slice, uint64_t depthPlane,
                                                         uint64_t level, bool) {
    setStencilResolveTexture(texture, slice, depthPlane, level);
}
void ZVKW9XFamilyRenderContext::setDepthCleared() {
    if (_impl) _impl->render.setCleared(kDepthPlane);
}
void ZVKW9XFamilyRenderContext::setStencilCleared() {
    if (_impl) _impl->render.setCleared(kStencilPlane);
}

// Ordering and residency

void ZVKW9XFamilyRenderContext::textureBarrier() {
    if (_impl) _impl->render.memoryBarrier(NVXRenderStages::Fragment, NVXRenderStages::Vertex);
}
void ZVKW9XFamilyRenderContext::memoryBarrierWithScope(NVXBarrierScope scope, NVXRenderStages after,
                                                       NVXRenderStages before) {
    if (!_impl) return;
    if (scope == NVXBarrierScope::RenderTargets) {
        _impl->render.memoryBarrier(NVXRenderStages::Fragment, NVXRenderStages::Fragment);
    } else {
        _impl->render.memoryBarrier(after, before);
    }
}
void ZVKW9XFamilyRenderContext::memoryBarrierWithResources(std::span<NVXResource* const>, NVXRenderStages after,
                                                           NVXRenderStages before) {
    if (_impl) _impl->render.memoryBarrier(after, before);
}
void ZVKW9XFamilyRenderContext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) {
    if (_impl) _impl->render.barrierAfterQueueStages(rawValue(after), rawValue(beforeStages));
}
// The condition has no effect here; these forms leave the draw-token window as it was.
void ZVKW9XFamilyRenderContext::dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXTileCondition&) {
    encodeDraw<false>([=](RenderContext& context) {
        const NVXRegion whole{.size = {context.framebufferWidth(), context.framebufferHeight(), 1}};
        context.dispatchThreadsImpl(threadsPerTile, {&whole, 1}, std::nullopt);
    });
}

void ZVKW9XFamilyRenderContext::dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion& region,
                                                       uint64_t renderTargetArrayIndex, const NVXTileCondition&) {
    if (high32(renderTargetArrayIndex) != 0) return;  // no pass has that many layers
    encodeDraw<false>([=](RenderContext& context) {
        context.dispatchWarpedThreads(threadsPerTile, region, low32(renderTargetArrayIndex));
    });
}

void ZVKW9XFamilyRenderContext::updateFence(NVXFence* fence, NVXRenderStages afterStages) {
    if (_impl && fence) _impl->render.addFence(*fence, afterStages, true);
}
void ZVKW9XFamilyRenderContext::waitForFence(NVXFence* fence, NVXRenderStages beforeStages) {
    if (_impl && fence) _impl->render.addFence(*fence, beforeStages, false);
}
void ZVKW9XFamilyRenderContext::useResources(std::span<NVXResource* const> resources, NVXResourceUsage usage,
                                             NVXRenderStages stages) {
    if (_impl) _impl->render.useResources(resources, usage, stages);
}
void ZVKW9XFamilyRenderContext::useResources(std::span<NVXResource* const> resources, NVXResourceUsage usage) {
    if (_impl) _impl->render.useResources(resources, usage, std::nullopt);
}
void ZVKW9XFamilyRenderContext::useHeaps(std::span<NVXHeap* const> heaps, NVXRenderStages stages) {
    if (_impl) _impl->render.useHeaps(heaps, stages);
}
void ZVKW9XFamilyRenderContext::useHeaps(std::span<NVXHeap* const> heaps) {
    if (_impl) _impl->render.useHeaps(heaps, std::nullopt);
}
void ZVKW9XFamilyRenderContext::sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t, bool) {
    if (Platform::settings().sdkVersion < kSampleCountersReportedFromSDK) return;
    NVXReportFailure("-[ZVKW9XFamilyRenderContext sampleCountersInBuffer:atSampleIndex:withBarrier:]", __LINE__,
                     "NVXRenderCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on "
                     "this device");
}

bool ZVKW9XFamilyRenderContext::setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer*, uint64_t, uint64_t,
                                                                      bool) {
    reportFailure({"zvka_render_encoder", __LINE__, __func__},
                  "Please use "
                  "setNVXCounterSampleLocationWithBuffer:vertexStartIndex:vertexEndIndex:fragmentStartIndex:"
                  "fragmentEndIndex:");
    throw NVXException("NVXInvalidArgumentException",
                       "-[ZVKW9XFamilyRenderContext setNVXCounterSampleLocationWithBuffer:startIndex:endIndex:dm:]: "
                       "unrecognized selector sent to instance");
}

bool ZVKW9XFamilyRenderContext::setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer* samples,
                                                                      uint64_t vertexStartIndex,
                                                                      uint64_t vertexEndIndex,
                                                                      uint64_t fragmentStartIndex,
                                                                      uint64_t fragmentEndIndex) {
    if (!_impl || !samples) return false;
    RenderCounterSamplingContextGen1& sampling = _impl->render.counterSampling;
    if (!sampling.sampleAt(*samples, {{sampling.vertexStartIndex, vertexStartIndex},
                                      {sampling.vertexEndIndex, vertexEndIndex},
                                      {sampling.fragmentStartIndex, fragmentStartIndex},
                                      {sampling.fragmentEndIndex, fragmentEndIndex}}))
        return false;
    sampling.isPlacedByEncoder = true;
    _impl->common.addResource(sampling.sampleBuffer->kervoResource(), ResourceUsage::kCounterSamples);
    return true;
}

// Draws

void ZVKW9XFamilyRenderContext::drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount,
                                               uint64_t instanceCount, uint64_t baseInstance) {
    encodeDraw([=](RenderContext& render) {
        if (!fitsDrawWords(vertexStart, vertexCount, instanceCount, baseInstance)) return;
        render.drawPrimitives(type, low32(vertexStart), low32(vertexCount), low32(instanceCount), low32(baseInstance));
    });
}

void ZVKW9XFamilyRenderContext::drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount,
                                                      NVXIndexType indexType, NVXBuffer* indexBuffer,
                                                      uint64_t indexBufferOffset, uint64_t instanceCount,
                                                      int64_t baseVertex, uint64_t baseInstance) {
    encodeDraw([=](RenderContext& render) {
        if (indexBuffer && fitsDrawWords(indexCount, instanceCount, baseInstance) && fitsDrawWords(baseVertex))
            render.drawIndexedPrimitives(type, low32(indexCount), indicesOf(indexType, *indexBuffer, indexBufferOffset),
                                         low32(instanceCount), static_cast<int32_t>(baseVertex), low32(baseInstance));
    });
}

void ZVKW9XFamilyRenderContext::drawPrimitivesIndirectBuffer(NVXPrimitiveType type, NVXBuffer* indirectBuffer,
                                                             uint64_t indirectBufferOffset) {
    encodeDraw([=](RenderContext& render) {
        if (holdsRecord<NVXDrawPrimitivesIndirectArguments>(indirectBuffer, indirectBufferOffset))
            render.drawPrimitivesIndirect(type, indirectBuffer, indirectBuffer->gpuAddress() + indirectBufferOffset);
    });
}

void ZVKW9XFamilyRenderContext::useResidencySets(std::span<NVXResidencySet* const> sets) {
    if (!_impl) return;
    ContextCommon& common = _impl->render.common;
    for (NVXResidencySet* set : sets) {
        if (set) common.useResidencySet(static_cast<KervoNuvraResidencySet&>(*set), ResourceUsage::kResidencySet);
    }
}

void ZVKW9XFamilyRenderContext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    executeRange(buffer, range);
}

void ZVKW9XFamilyRenderContext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer,
                                                        NVXBuffer* indirectRangeBuffer, uint64_t offset) {
    if (!holdsRecord<NVXIndirectCommandBufferExecutionRange>(indirectRangeBuffer, offset)) return encodeNothing();
    executeRangeAt(buffer, indirectRangeBuffer, indirectRangeBuffer->gpuAddress() + offset);
}

void ZVKW9XFamilyRenderContext::drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset,
                                                                       NVXSize objectThreadgroup,
                                                                       NVXSize meshThreadgroup) {
    encodeDraw([=](RenderContext& render) {
        SWGeometryPipelineContext* const geometry = render.existingGeometry();
        if (geometry && holdsRecord<NVXDispatchThreadgroupsIndirectArguments>(buffer, offset))
            geometry->drawMeshThreadgroupsWithIndirectBuffer(*buffer, offset, objectThreadgroup, meshThreadgroup);
    });
}

void ZVKW9XFamilyRenderContext::drawIndexedPrimitives(NVXPrimitiveType type, NVXIndexType indexType,
                                                      NVXBuffer* indexBuffer, uint64_t indexBufferOffset,
                                                      NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) {
    encodeDraw([=](RenderContext& render) {
        if (indexBuffer && holdsRecord<NVXDrawIndexedPrimitivesIndirectArguments>(indirectBuffer, indirectBufferOffset))
            render.drawIndexedPrimitivesIndirect(type, indicesOf(indexType, *indexBuffer, indexBufferOffset),
                                                 indirectBuffer, indirectBuffer->gpuAddress() + indirectBufferOffset);
    });
}

// The whole offset counts, and the limit from the word that holds the first index.
RenderContext::IndexBuffer ZVKW9XFamilyRenderContext::indicesOf(NVXIndexType type, NVXBuffer& buffer, uint64_t offset) {
    return {type, &buffer, buffer.gpuAddress() + offset, bytesFromWordAt(limitLength(buffer.length()), offset)};
}

void ZVKW9XFamilyRenderContext::setToolsDispatchBufferSPI(NVXGPUAddress address, uint32_t index,
                                                          NVXRenderStages stages) {
    if (_impl) _impl->render.setToolsDispatchBuffer(address, index, stages);
}

void ZVKW9XFamilyRenderContext::addSplitHandler(SplitHandler handler) {
    if (!_impl || !handler) return;
    _impl->render.addSplitHandler([this, handler = std::move(handler)](uint64_t reasons) { handler(*this, reasons); });
}

// Creation

Ref<NVXRenderCommandEncoder> newRenderEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                              const NVXRenderPassDescriptor& descriptor, SubRenderPass part) {
    const Ref<ZVKW9XFamilyRenderContext> encoder = makeRef<ZVKW9XFamilyRenderContext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, part) ? encoder : nullptr;
}

}  // namespace ZVK
