// The setters of a render encoder's fixed-function state. They fill the words that the next draw copies, and mark them.
#include <algorithm>
#include <bit>

#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_depth_stencil_state.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

using Control = CullToken::Control;
using Face = ISPToken::Face;
using Visibility = ISPToken::Control;

// In the stages' state words.
constexpr uint16_t kBlendColor = 1 << 0, kAlphaTestReference = 1 << 3, kProvokingVertex = 1 << 10;
constexpr uint16_t kAmplificationValues = 1 << 7;

// The vertex driver slot of the view mappings.
constexpr uint32_t kViewMappingSlot = 58;

constexpr uint32_t kMaxStencilReference = 255;

// What the GPU writes for each visibility offset.
constexpr uint64_t kVisibilityResultBytes = 8;

// The bits of the depth-stencil state's words that the encoder's own words take.
constexpr uint32_t kVisibilityBitsOfState = 0x000C0000;  // bits 18 and 19
constexpr uint32_t kFaceBitsOfState = 0x07200000;        // bits 21 and 24-26

}  // namespace

void RenderContext::setViewports(std::span<const NVXViewport> viewports) {
    clipRects.setViewports(viewports, _framebuffer.usesNativeConventions());
    dirty.word |= RenderDirty::kClipState | RenderDirty::kRasterToken | RenderDirty::kDepthRangeTable;
    if (viewports.size() >= 2) telemetryUsage.set(TelemetryFeature::MultiViewport);
}

void RenderContext::setScissors(std::span<const NVXScissorRect> scissors) {
    clipRects.setScissors(scissors);
    dirty.word |= RenderDirty::kClipState;
}

void RenderContext::setFrontFacingWinding(NVXWinding winding) {
    fixedFunction.winding = winding;
    // Lines and points have no faces.
    if (!isTriangleClass(fixedFunction.primitiveClass())) return;
    fixedFunction.restoreFaceState();
}

void RenderContext::setCullMode(NVXCullMode mode) {
    fixedFunction.cullMode = mode;
    Control::kCullmode.set(fixedFunction.cull.ctl, toUnderlying(mode) & 3);
    Control::kFrontFaceDir.set(fixedFunction.cull.ctl, toUnderlying(fixedFunction.winding) & 1);
    dirty.word |= RenderDirty::kCullState;
}

void RenderContext::setDepthClipMode(NVXDepthClipMode mode) {
    // The fragment stage's depth-range table holds no ranges under clip, and ranges under any other mode, so it is
    // written again when a mode that the hardware does not name takes the place of clip or gives way to it.
    const bool clips = mode == NVXDepthClipMode::Clip;
    if (clips != (fixedFunction.depthClipMode == NVXDepthClipMode::Clip)) dirty.word |= RenderDirty::kDepthRangeTable;
    fixedFunction.depthClipMode = mode;
    // Clip is 1 and clamp 2; a mode that the hardware does not name gives 0.
    const uint64_t code = toUnderlying(mode);
    Control::kClipMode.set(fixedFunction.cull.ctl, code < 2 ? 1u << code : 0u);
    const bool clamps = mode == NVXDepthClipMode::Clamp;
    if (clamps != clipRects.isDepthClamped) {
        clipRects.isDepthClamped = clamps;
        dirty.word |= RenderDirty::kClipState | RenderDirty::kDepthClamp | RenderDirty::kDepthRangeTable;
    }
    dirty.word |= RenderDirty::kCullState;
    telemetryUsage.set(TelemetryFeature::DepthClipClamp, clamps);
}

void RenderContext::setDepthBias(float bias, float slopeScale, float clamp) {
    IPFEncoderGen4::DepthBiasBits& stored = fixedFunction.depthBias;
    // A NaN never compares equal, so it is always stored.
    if (stored.bias == bias && stored.slopeScale == slopeScale && stored.clamp == clamp) return;
    stored = {bias, slopeScale, clamp};
    if (bias == 0 && slopeScale == 0) {
        dirty.word &= ~RenderDirty::kDepthBias;
    } else {
        dirty.word |= RenderDirty::kDepthBias;
        telemetryUsage.set(TelemetryFeature::DepthBias);
    }
}

void RenderContext::setTriangleFillMode(NVXTriangleFillMode mode) {
    if (mode != fixedFunction.fillMode) dirty.word |= RenderDirty::kISPState;
    fixedFunction.fillMode = mode;
    Face::kFillModeOverride.set(fixedFunction.isp.front.ctl, toUnderlying(mode) & 3);
    Face::kFillModeOverride.set(fixedFunction.isp.back.ctl, toUnderlying(mode) & 3);
    telemetryUsage.set(TelemetryFeature::FillModeLines, mode == NVXTriangleFillMode::Lines);
}

void RenderContext::setLineWidth(float width) {
    if (width == fixedFunction.lineWidth) return;
    fixedFunction.lineWidth = width;
    dirty.word |= RenderDirty::kISPState;
}

void RenderContext::setPointSize(float size) {
    if (size == fixedFunction.pointSize) return;
    fixedFunction.pointSize = size;
    dirty.word |= RenderDirty::kISPState;
}

void RenderContext::setBlendColor(float red, float green, float blue, float alpha) {
    fragmentDriver.blendColor = {red, green, blue, alpha};
    dirty.word |= RenderDirty::kFragmentArguments;
    dirty.fragmentValues |= kBlendColor;
    fixedFunction.bindStatelessPsoMetadataArgumentBuffer();
}

void RenderContext::setAlphaTestReferenceValue(float reference) {
    fragmentDriver.alphaTestReference = reference;
    dirty.word |= RenderDirty::kFragmentArguments;
    dirty.fragmentValues |= kAlphaTestReference;
}

void RenderContext::setViewportTransformEnabled(bool enabled) {
    Control::kPretransform.set(fixedFunction.cull.ctl, !enabled);
    dirty.word |= RenderDirty::kCullState;
}

void RenderContext::setProvokingVertexMode(uint64_t mode) {
    const uint32_t code = mode == 0 ? 0 : mode == 1 ? 2 : 1;
    fixedFunction.provokingVertexCode = code;
    Control::kFlatshadeVtx.set(fixedFunction.cull.ctl, (code + 1) & 3);
    fragmentDriver.provokingVertexIsLast = mode == 2;
    dirty.word |= RenderDirty::kVertexState | RenderDirty::kCullState;
    if (_fragment) {
        dirty.word |= RenderDirty::kFragmentState | RenderDirty::kFragmentArguments;
        dirty.fragmentValues |= kProvokingVertex;
    }
}

void RenderContext::setPrimitiveRestart(bool enabled, uint32_t index) {
    isPrimitiveRestartEnabled = enabled;
    primitiveRestartIndex = index;
}

void RenderContext::setDepthStencilState(const DepthStencilState& state) {
    ISPToken& isp = fixedFunction.isp;
    fixedFunction.stencilWords = {state.stencil_isp_bits.fb, state.stencil_isp_bits.bb};
    isp.ctl = (isp.ctl & ~kVisibilityBitsOfState) | (state.depthstencil_isp_bits.ctl & kVisibilityBitsOfState);
    for (ISPToken::FaceWords* face : {&isp.front, &isp.back})
        face->ctl = (face->ctl & ~kFaceBitsOfState) | (state.depthstencil_isp_bits.ispa & kFaceBitsOfState);
    isp.front.stencil = state.stencil_isp_bits.fb;
    isp.back.stencil = state.stencil_isp_bits.bb;
    fixedFunction.updateDepthBehavior(_fragment);
    dirty.word |= RenderDirty::kISPState;

    const uint16_t access = static_cast<uint16_t>(state.desc.load_store_needs & 0xF);
    depthStencilAccess |= access;
    currentDepthStencilAccess = access | uint32_t{state.desc.dss_info} << 16;
}

void RenderContext::setStencilReferences(uint32_t front, uint32_t back) {
    fixedFunction.stencilReferences = {std::min(front, kMaxStencilReference), std::min(back, kMaxStencilReference)};
    Face::kSref.set(fixedFunction.isp.front.ctl, fixedFunction.stencilReferences[0]);
    Face::kSref.set(fixedFunction.isp.back.ctl, fixedFunction.stencilReferences[1]);
    dirty.word |= RenderDirty::kISPState;
}

void RenderContext::setVisibilityResultMode(NVXVisibilityResultMode mode, uint64_t offset) {
    constexpr BitField<17, 15> kVisibilityIndex{};
    ISPToken& isp = fixedFunction.isp;
    const uint32_t index = low32(offset / 8);
    // The GPU counts into the result that the word names in the pass's result buffer, and the clear zeroes it: a result
    // that the word cannot name, or that lies past the buffer's end or in no buffer, is not counted at all.
    const NVXBuffer* const results = _framebuffer.visibilitySource();
    if (offset / 8 > kVisibilityIndex.kMax || !results ||
        !rangeFits(offset / 8 * kVisibilityResultBytes, kVisibilityResultBytes, results->length())) {
        mode = NVXVisibilityResultMode::Disabled;
    }
    Visibility::kVistest.set(isp.ctl, mode != NVXVisibilityResultMode::Disabled);
    Visibility::kVisbool.set(isp.ctl, mode == NVXVisibilityResultMode::Boolean);
    kVisibilityIndex.set(isp.vis_query_tag_flush, index & kVisibilityIndex.kMax);
    dirty.word |= RenderDirty::kISPState;
    // Listed first: a command whose list refuses the results ends before it counts into them or clears them, and the
    // clear entry goes with the command that lists them.
    if (dirty.flags & RenderDirtyBits::kVisibilityResources) {
        // Refused only by a full list, which splits any pass, past the lost commands' data where the split's command
        // was begun behind it.
        if (!listVisibilityResources() &&
            !retryInFreshCommand([&] { return listVisibilityResources() ? Retried::Held : Retried::Lost; },
                                 kSplitForWhatFollows))
            failCommand();
        dirty.flags &= ~RenderDirtyBits::kVisibilityResources;
    }
    // Before the entry: a command that it moves the pass into lists the results that its clear writes.
    visibilityResultsUsed = true;
    if (mode != NVXVisibilityResultMode::Disabled && clearsVisibilityResults()) {
        telemetryUsage.set(TelemetryFeature::OcclusionQuery);
        appendVisibilityClearEntry(static_cast<uint16_t>(index * 2));
    }
}

bool RenderContext::listVisibilityResources() {
    // Another sub-encoder of the pass may place the framebuffer's blocks in a command that it begins meanwhile.
    const auto held = lockFramebuffer();
    _framebuffer.addGPUResources(common.kernelResourceList, common.resourceGroupUsage,
                                 Framebuffer::kVisibilityResources);
    return !common.isResourceListFull();
}

// Vertex amplification

void RenderContext::setVertexAmplificationMode(uint64_t mode, uint64_t value) {
    uint32_t count = 0, mask = 0;
    if (mode == 1) {
        mask = static_cast<uint32_t>(value & 0xFFFF);
        count = static_cast<uint32_t>(std::popcount(mask));
    } else {
        count = low32(value);
        mask = ~(~0u << (count & 31));
    }
    vertexDriver.amplificationCount = count;
    vertexDriver.viewMask = mask;
    dirty.word |= RenderDirty::kVertexArguments;
    dirty.vertexValues |= kAmplificationValues;
    updateAmplificationWords();
}

void RenderContext::setVertexAmplificationCount(uint32_t count, const NVXVertexAmplificationViewMapping* mappings) {
    // The table has room for the views that the device can amplify, and no more.
    const uint32_t mapped = std::min(count, kMaxAmplifiedViews);
    if (mappings) {
        std::copy_n(mappings, mapped, _viewMappings.begin());
    } else {
        _viewMappings = {};
    }
    _viewMappingCount = mapped;
    uploadViewMappings();
    vertexDriver.amplificationCount = count;
    dirty.vertexValues |= kAmplificationValues;
    dirty.flags &= ~RenderDirtyBits::kDefaultViewMappings;
    updateAmplificationWords();
}

// Mappings that find no room even in a new command stay pending: the next draw uploads them before it runs.
bool RenderContext::uploadViewMappings() {
    const uint64_t length = uint64_t{_viewMappingCount} * sizeof(NVXVertexAmplificationViewMapping);
    const DataBuffer upload = copyBytes(Pool::ShaderData, _viewMappings.data(), length);
    _areViewMappingsPending = !upload;
    if (!upload) return false;
    vertexBindings.setDriverBuffer(kViewMappingSlot, upload);
    dirty.word |= RenderDirty::kVertexArguments;
    return true;
}

void RenderContext::updateAmplificationWords() {
    const uint32_t count = vertexDriver.amplificationCount;
    if (_vertex) {
        fixedFunction.amplification.setVertexOutputs(_vertex->outputControl(), count);
        // The vertex program's record names the last view too, and is written only with the program: without it the
        // next draw would run under the record of the count before.
        dirty.word |= RenderDirty::kAmplification | RenderDirty::kVertexArguments | RenderDirty::kISPState |
                      RenderDirty::kVertexState;
    }
    if (_geometry) _geometry->setAmplificationCount(count);
}

}  // namespace ZVK
