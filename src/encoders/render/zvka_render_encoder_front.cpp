/*
 * Forwards the render encoder calls common to both encoder generations to the `RenderContext` that
 * does the encoding. Each method asks `render()` for the context or hands a callable to a helper
 * such as `encodeDraw` or `encodeExecution`, which supplies it. State setters act on the context
 * at once and do nothing when it is null, while tile dispatches, mesh draws and indirect
 * executions take the callable route. What the methods share is kept in the context and its
 * `common` part, so no state lives in this layer.
 */
#include "encoders/render/zvka_render_encoder_front.h"

#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_encoder.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "resources/zvka_depth_stencil.h"
#include "runtime/failure.h"

namespace ZVK {

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setRenderPipelineState(NVXRenderPipelineState* pipeline) {
    RenderContext* const context = render();
    // A null pipeline is ignored and whatever was set before stays in force, unlike a null
    // depth-stencil state, which resets to the default.
    if (!context || !pipeline) return;
    context->common.addToAPIList(pipeline);
    context->setRenderPipelineStateCommon(ZVKW9XFamilyRenderPipeline::implOf(*pipeline));
}

// Fixed-function state

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setViewports(std::span<const NVXViewport> viewports) {
    // This setter and the ones down to the blend colour pass their values on as given. A change to
    // how such a value is checked or stored belongs in the context, where both encoder generations
    // get it.
    if (RenderContext* const context = render()) context->setViewports(viewports);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setScissorRects(std::span<const NVXScissorRect> rects) {
    if (RenderContext* const context = render()) context->setScissors(rects);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setFrontFacingWinding(NVXWinding winding) {
    if (RenderContext* const context = render()) context->setFrontFacingWinding(winding);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setCullMode(NVXCullMode mode) {
    if (RenderContext* const context = render()) context->setCullMode(mode);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setDepthClipMode(NVXDepthClipMode mode) {
    if (RenderContext* const context = render()) context->setDepthClipMode(mode);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setDepthBias(float depthBias, float slopeScale, float clamp) {
    if (RenderContext* const context = render()) context->setDepthBias(depthBias, slopeScale, clamp);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setTriangleFillMode(NVXTriangleFillMode mode) {
    if (RenderContext* const context = render()) context->setTriangleFillMode(mode);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setLineWidth(float width) {
    if (RenderContext* const context = render()) context->setLineWidth(width);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setBlendColor(float red, float green, float blue, float alpha) {
    if (RenderContext* const context = render()) context->setBlendColor(red, green, blue, alpha);
}
// Null restores the default state.
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setDepthStencilState(NVXDepthStencilState* state) {
    RenderContext* const context = render();
    if (!context) return;
    if (state) {
        context->common.addToAPIList(state);
        context->setDepthStencilState(ZVKW9XFamilyDepthStencilState::implOf(*state));
    } else {
        // With no application object there is nothing to put on the API list. The default state is
        // a temporary that dies at the end of this statement, so a pointer to it must not be kept.
        context->setDepthStencilState(
            DepthStencilState(DepthStencilStateDescriptorGen2::from(NVXDepthStencilDescriptor{})));
    }
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setStencilReferenceValues(uint32_t front, uint32_t back) {
    if (RenderContext* const context = render()) context->setStencilReferences(front, back);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setVisibilityResultMode(NVXVisibilityResultMode mode, uint64_t offset) {
    if (RenderContext* const context = render()) context->setVisibilityResultMode(mode, offset);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setVertexAmplificationMode(uint64_t mode, uint64_t value) {
    if (RenderContext* const context = render()) context->setVertexAmplificationMode(mode, value);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setVertexAmplificationCount(uint64_t count,
                                                                    const NVXVertexAmplificationViewMapping* mappings) {
    if (RenderContext* const context = render()) context->setVertexAmplificationCount(low32(count), mappings);
}
// Null restores the identity.
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setColorAttachmentMap(NVXLogicalToPhysicalColorAttachmentMap* map) {
    RenderContext* const context = render();
    if (!context) return;
    if (!map) return context->setColorAttachmentMap(nullptr);
    ColorAttachmentMap physical;
    // Walks the whole array, so every entry is written before the map is handed on. If the
    // application maps logical 0 to physical 2, `physical[0]` becomes 2.
    for (unsigned logical = 0; logical < physical.size(); ++logical)
        physical[logical] = static_cast<uint8_t>(map->getPhysicalIndexForLogicalIndex(logical));
    // The map is a local, so its address holds only for the length of this call and the context
    // has to copy what it needs.
    context->setColorAttachmentMap(&physical);
}

// Stores

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setColorStoreAction(NVXStoreAction action, uint64_t colorAttachmentIndex) {
    RenderContext* const context = render();
    // The index is compared at its full 64 bits before it is narrowed. Narrowed first, 0x100000000
    // would turn into 0 and change the first attachment's store action; here it is ignored, like
    // any index from `kMaxDrawBuffers` up.
    if (context && colorAttachmentIndex < kMaxDrawBuffers)
        context->setColorStoreAction(action, low32(colorAttachmentIndex));
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setDepthStoreAction(NVXStoreAction action) {
    if (RenderContext* const context = render()) context->setDepthStoreAction(action);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setStencilStoreAction(NVXStoreAction action) {
    if (RenderContext* const context = render()) context->setStencilStoreAction(action);
}
template <class Base, class Encoder>
bool RenderEncoderFront<Base, Encoder>::isMemorylessRender() const {
    const RenderContext* const context = render();
    return context && context->isMemorylessRender();
}

// Tile dispatches, each a window of draw tokens of its own

template <class Base, class Encoder>
uint64_t RenderEncoderFront<Base, Encoder>::tileWidth() const {
    const RenderContext* const context = render();
    // Zero stands for having no context, so a caller that divides by the tile size has to test for
    // it first.
    return context ? context->tileWidth() : 0;
}
template <class Base, class Encoder>
uint64_t RenderEncoderFront<Base, Encoder>::tileHeight() const {
    const RenderContext* const context = render();
    return context ? context->tileHeight() : 0;
}

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::dispatchThreadsPerTile(NVXSize threadsPerTile) {
    encodeDraw([=](RenderContext& context) {
        ContextCommon& common = context.common;
        // The window runs from the token before the dispatch to the token after it, so this read
        // has to come before the dispatch and the one for the end after it. If the token is 7 here
        // and the dispatch moves it to 8, the window is 7 to 8.
        common.tokenWindowStart = common.userDrawToken;
        // No origin is named, so it takes its default, and the region spans the framebuffer at a
        // depth of 1: a 1920 by 1080 framebuffer gives 1920 by 1080 by 1.
        const NVXRegion whole{.size = {context.framebufferWidth(), context.framebufferHeight(), 1}};
        // The region goes in as a list of one, with no layer chosen. A refused dispatch leaves
        // through `dropDraw` before the window's end is written.
        if (!context.dispatchThreadsImpl(threadsPerTile, {&whole, 1}, std::nullopt)) return context.dropDraw();
        common.tokenWindowEnd = common.userDrawToken;
    });
}

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion& region) {
    encodeDraw([=](RenderContext& context) {
        ContextCommon& common = context.common;
        common.tokenWindowStart = common.userDrawToken;
        // The caller's region takes the warped path instead of the whole-framebuffer one;
        // `std::nullopt` again means that no layer was named.
        if (!context.dispatchWarpedThreads(threadsPerTile, region, std::nullopt)) return context.dropDraw();
        common.tokenWindowEnd = common.userDrawToken;
    });
}

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion& region,
                                                               uint64_t renderTargetArrayIndex) {
    encodeDraw([=](RenderContext& context) {
        // Tested before narrowing, since index 0x100000003 would otherwise pass as layer 3.
        // Returning this early also leaves the previous token window untouched.
        if (high32(renderTargetArrayIndex) != 0) return;  // no pass has that many layers
        ContextCommon& common = context.common;
        common.tokenWindowStart = common.userDrawToken;
        if (!context.dispatchWarpedThreads(threadsPerTile, region, low32(renderTargetArrayIndex)))
            return context.dropDraw();
        common.tokenWindowEnd = common.userDrawToken;
    });
}

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::setThreadgroupMemoryLength(uint64_t length, uint64_t offset, uint64_t index) {
    // Only a refusal by a live context is reported. With no context the call is silent, like the
    // other setters.
    if (RenderContext* const context = render(); context && !context->setThreadgroupMemoryLength(length, offset, index))
        NVXReportFailure(__func__, __LINE__, "index is beyond the threadgroup memory arguments");
}

// Counters and splits

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch,
                                                                         uint32_t) {
    if (RenderContext* const context = render()) {
        // Each call replaces both bounds, so ranges do not add up. The third parameter is unnamed
        // because nothing here uses it.
        context->common.firstCountedBatch = firstBatch;
        context->common.lastCountedBatch = lastBatch;
    }
}
// Mesh draws

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::drawMeshThreadgroups(NVXSize threadgroups, NVXSize objectThreadgroup,
                                                             NVXSize meshThreadgroup) {
    encodeDraw([=](RenderContext& context) {
        // `existingGeometry` only looks the geometry context up and does not create it, so a mesh
        // draw with none made yet encodes no mesh work.
        if (SWGeometryPipelineContext* const geometry = context.existingGeometry())
            geometry->drawMeshThreadgroups(threadgroups, objectThreadgroup, meshThreadgroup);
    });
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::drawMeshThreads(NVXSize threads, NVXSize objectThreadgroup,
                                                        NVXSize meshThreadgroup) {
    encodeDraw([=](RenderContext& context) {
        if (SWGeometryPipelineContext* const geometry = context.existingGeometry())
            geometry->drawMeshThreads(threads, objectThreadgroup, meshThreadgroup);
    });
}

template <class Base, class Encoder>
bool RenderEncoderFront<Base, Encoder>::commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) {
    RenderContext* const context = render();
    // Without a context this returns false and leaves both outputs unwritten, so callers must
    // check the result before they read them.
    return context && context->common.userDrawTokenIndex(minimum, maximum);
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::insertSplit() {
    if (RenderContext* const context = render()) context->insertSplit();
}

template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::executeRange(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    // Tested before the cast, because the buffer's shape is read below. A null buffer still goes
    // through `encodeNothing` and is not merely skipped.
    if (!buffer) return encodeNothing();
    auto& commands = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer);
    // The flag is worked out before anything is encoded, and the range is consulted only if the
    // buffer inherits its pipeline. The callable captures locals by reference, so it must run
    // before this method returns.
    encodeExecution(commands.shape().inheritsPipeline && RenderContext::mayRunCommands(commands, range),
                    [&](RenderContext& render) { render.executeCommandsInBuffer(commands, range); });
}
template <class Base, class Encoder>
void RenderEncoderFront<Base, Encoder>::executeRangeAt(NVXIndirectCommandBuffer* buffer, NVXBuffer* rangeHolder,
                                                       uint64_t rangeAddress) {
    if (!buffer) return encodeNothing();
    auto& commands = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer);
    // The range lies in memory at an address and is not known here, so `mayRunCommands` judges the
    // buffer without one. `rangeHolder` may be null: the fourth generation's encoder passes the
    // address alone.
    encodeExecution(
        commands.shape().inheritsPipeline && RenderContext::mayRunCommands(commands),
        [&](RenderContext& render) { render.executeCommandsInBuffer(commands, rangeHolder, rangeAddress); });
}

// The template bodies are visible only in this source, so these two instantiations are what other
// sources link against. They compile every method for both encoders, so a new method must suit
// both, and a further encoder class needs a line of its own.
template class RenderEncoderFront<ParkableRenderEncoder, ZVKW9XFamilyRenderContext>;
template class RenderEncoderFront<RenderEncoder4, ZVKW9XFamilyRenderContext_nvxnext>;

}  // namespace ZVK
