/*
 * Completes the hardware words that depend on several pieces of encoder state at once: the
 * primitive class, the pipeline, the attachment map and the framebuffer. Pipeline words are either
 * copied or derived here from the mapped colour channels, and the last derivation is remembered so
 * that an unchanged one is skipped. A change of the map flows from the mapping to the derived
 * words and then to the metadata block, which waits until a draw writes it. Most changes to the
 * words also set dirty bits, by which the encoder knows what to emit again.
 */
#include "encoders/render/zvka_fixed_function_state.h"

#include <bit>
#include <cmath>

#include "command/zvka_data_buffer_allocator.h"
#include "device/core/zvka_device.h"
#include "encoders/common/zvka_framebuffer.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

using Face = ISPToken::Face;

// Of a pipeline's face words these are the encoder's.
constexpr uint32_t kEncoderFaceBits = Face::kObjtype.kMask | Face::kDcmpmode.kMask | Face::kDwritedisable.kMask;

constexpr uint32_t kChannelsPerAttachment = 4;

// Moves each group of four channel bits to its physical attachment: 0xF0 belongs to logical 1, and
// if that maps to 3 the result is 0xF000. Logical attachments without a physical one lose their
// bits. Other entries must be below kMaxDrawBuffers, which updateVirtualMapping ensures.
uint32_t remapChannels(uint32_t logicalChannels, const ColorAttachmentMap& mapping) {
    uint32_t channels = 0;
    for (unsigned logical = 0; logical < kMaxDrawBuffers; ++logical) {
        if (mapping[logical] == kNoAttachment) continue;
        const uint32_t own = logicalChannels >> kChannelsPerAttachment * logical & lowBits(kChannelsPerAttachment);
        channels |= own << kChannelsPerAttachment * mapping[logical];
    }
    return channels;
}

}  // namespace

auto FixedFunctionState::Options::of(const W9X::Device& device) -> Options {
    return {.ignoresQualifiedDepth = device.creationFlags().has(CreationFlag::DisableConservativeDepth)};
}

void FixedFunctionState::changePrimitiveClass(PrimitiveClass drawn) {
    setOnBothFaces(Face::kObjtype, drawn);
    const bool drawsLinesOrPoints = !isTriangleClass(drawn) || drawn == PrimitiveClass::TriangleAsLines;
    FragmentISPState::kTriMergeDisable.set(isp.ctl, drawsLinesOrPoints);
    // This must follow the new object type, from which it reads the class to choose the front-face
    // direction. It also marks the words dirty.
    restoreFaceState();
}

void FixedFunctionState::restoreFaceState() {
    _fragmentTable.facing = 0;
    // Only the reference field is replaced in the control word, so that the point or line width
    // set there survives.
    isp.front = {Face::kSref.with(isp.front.ctl, stencilReferences[0]), stencilWords[0]};
    isp.back = {Face::kSref.with(isp.back.ctl, stencilReferences[1]), stencilWords[1]};
    CullToken::Control::kCullmode.set(cull.ctl, cullMode);
    CullToken::Control::kFrontFaceDir.set(cull.ctl, isTriangleClass(primitiveClass()) ? toUnderlying(winding) : 0);
    _dirty.word |= RenderDirty::kISPState | RenderDirty::kCullState;
}

void FixedFunctionState::updateFragmentShaderISPState(const RenderPipeline& pipeline) {
    if (pipeline.must_derive_mrt_masks_late) {
        deriveFragmentISPState(pipeline);
    } else {
        takePipelineISPWords(pipeline);
    }
    // This comes last because both paths replace the words that it adjusts. It also sets the dirty
    // bit, which the derivation leaves to it.
    updateDepthBehavior(pipeline.fragment_variant);
}

void FixedFunctionState::takePipelineISPWords(const RenderPipeline& pipeline) {
    ISPTokenIndirect words = pipeline.isp_state;
    // The object type, depth comparison and depth-write bits belong to the encoder and must
    // outlive a pipeline change; the rest of each face word is the pipeline's.
    words.fa = (pipelineISP.fa & kEncoderFaceBits) | (words.fa & ~kEncoderFaceBits);
    words.ba = (pipelineISP.ba & kEncoderFaceBits) | (words.ba & ~kEncoderFaceBits);
    pipelineISP = words;
    // The words no longer come from a derivation. Were the old pipeline still remembered,
    // returning to it would match and leave these words in place.
    _derivedPipeline = nullptr;
    _dirty.word |= RenderDirty::kISPState;
}

void FixedFunctionState::deriveFragmentISPState(const RenderPipeline& pipeline) {
    const ChannelMasks channels = mappedChannelsOf(pipeline);
    // The framebuffer's state is fixed, so the pipeline and its mapped channels identify the
    // result.
    if (&pipeline == _derivedPipeline && channels == _derivedChannels) return;
    _derivedPipeline = &pipeline;
    _derivedChannels = channels;

    FragmentISPState fragment =
        pipeline.fragmentISPStateFor(_framebuffer.drawBufferState(), channels.inputs, channels.outputs);
    // Tag writes that the pipeline disables stay disabled, whatever the derived state says.
    fragment.control |= pipeline.isp_state.ctl & FragmentISPState::kTagwritedisable.kMask;
    // The whole control word comes first, since the fragment state has its own bits in it, which a
    // later copy would overwrite.
    pipelineISP.ctl = pipeline.isp_state.ctl;
    pipelineISP.setFragmentState(fragment);
    pipeline.applyVisibilityGroup(pipelineISP);
}

auto FixedFunctionState::mappedChannelsOf(const RenderPipeline& pipeline) const -> ChannelMasks {
    return {remapChannels(pipeline.logical_input_mrt_mask, _mapping),
            remapChannels(pipeline.logical_output_mrt_mask, _mapping)};
}

void FixedFunctionState::clearFragmentShaderISPState() {
    pipelineISP.setFragmentState({.control = FragmentISPState::kTagwritedisable(true)});
    // The fragment state was just replaced, so a later return to the remembered pipeline must
    // derive it again.
    _derivedPipeline = nullptr;
    amplification.setFragmentInputs(0);
    updateDepthBehavior(nullptr);
}

void FixedFunctionState::updateDepthBehavior(const FragmentProgramVariant* fragment) {
    constexpr uint32_t kAnyDirection = 0, kGreater = 1, kLess = 2;
    const uint32_t mode = fragment ? fragment->function().depthMode() : FragmentFunctionInfo::kNoDepthOutput;
    // Only the two promised directions are dropped; a function with no depth output, or with
    // another mode, keeps its own.
    const bool isIgnored = _options.ignoresQualifiedDepth && (mode == kGreater || mode == kLess);
    pipelineISP.setDepthDirection(isIgnored ? kAnyDirection : mode);
    _dirty.word |= RenderDirty::kISPState;
}

void FixedFunctionState::updateVirtualMapping(bool forced, const RenderPipeline* pipeline) {
    // The framebuffer keeps the attachments that it was made with, so the mapping changes only with the map.
    if (!_mappedFrom || !sameLeadingBytes<sizeof(ColorAttachmentMap)>(&*_mappedFrom, &colorAttachmentMap)) {
        for (unsigned logical = 0; logical < kMaxDrawBuffers; ++logical) {
            // An entry that is out of range or names an attachment the framebuffer lacks becomes
            // kNoAttachment: with only attachment 2 present, a map that begins 2, 9 gives 2, 255.
            const uint8_t physical = colorAttachmentMap[logical];
            _mapping[logical] =
                physical < kMaxDrawBuffers && _framebuffer.attachment(physical) ? physical : kNoAttachment;
        }
        _mappedFrom = colorAttachmentMap;
    }
    if (forced) _derivedPipeline = nullptr;

    if (pipeline && pipeline->must_derive_mrt_masks_late && pipeline->fragment_variant) {
        // The check spares an unchanged pipeline the update, which would mark the ISP state dirty
        // in any case.
        const bool isCurrent = pipeline == _derivedPipeline && mappedChannelsOf(*pipeline) == _derivedChannels;
        if (!isCurrent) updateFragmentShaderISPState(*pipeline);
    }
    // The block holds the mapping, so it is made after the mapping is settled.
    bindStatelessPsoMetadataArgumentBuffer();
}

void FixedFunctionState::bindStatelessPsoMetadataArgumentBuffer() {
    // The formats and the draw-buffer state are the framebuffer's, which it keeps, so a block of the same mapping and
    // blend colour is the block made last: whether it is pending stays as that one left it.
    const auto blendColor = std::bit_cast<decltype(_metadata.blendColor)>(_fragmentTable.blendColor);
    if (_isMetadataMade && sameLeadingBytes<sizeof(ColorAttachmentMap)>(&_metadata.mapping, &_mapping) &&
        sameLeadingBytes<sizeof blendColor>(&_metadata.blendColor, &blendColor))
        return;
    _isMetadataMade = true;
    for (unsigned logical = 0; logical < kMaxDrawBuffers; ++logical) {
        const Texture* texture =
            _mapping[logical] == kNoAttachment ? nullptr : _framebuffer.attachment(_mapping[logical]).texture;
        _metadata.pixelFormats[logical] = texture ? static_cast<uint16_t>(texture->pixelFormat) : 0;
    }
    _metadata.blendColor = blendColor;
    _metadata.mapping = _mapping;
    _metadata.drawBuffers = _framebuffer.drawBufferState();
    // Comparing with the written block lets a change cancel itself: if colour A was written and B
    // is set and then A again before a draw, nothing is pending. After a loss even an equal block
    // must be written, and with none written yet the comparison is always unequal.
    _isMetadataPending = _isWrittenMetadataLost || _metadata != _writtenMetadata;
}

// Call this once the pending block has been copied out; later changes are compared with what is
// recorded here.
void FixedFunctionState::noteMetadataWritten() {
    _writtenMetadata = _metadata;
    _isMetadataPending = _isWrittenMetadataLost = false;
}

void FixedFunctionState::encodePointLineWidth(const FragmentProgramVariant* fragment, ZVK3DCommandCommonRec& record) {
    const bool isAskedFor = _options.alwaysUsesPointOrLineSize || (fragment && fragment->function().feedsDepthBack());
    // The flag is only ever set here, and the front face alone decides it.
    if (isAskedFor && Face::kDcmpmode.get(isp.front.ctl) == 0) record.kUsesPointOrLineSize.set(record.passFlags, true);

    constexpr float kLargestPoint = 1023.5f, kWidestLine = 256;
    // The fill mode chooses between the two sizes, not the primitive type.
    const uint32_t code = fillMode == NVXTriangleFillMode::Points ? pointLineWidthCode(pointSize, kLargestPoint)
                                                                  : pointLineWidthCode(lineWidth, kWidestLine);
    Face::kPointlinewidth.set(isp.front.ctl, code);
    Face::kPointlinewidth.set(isp.back.ctl, code);
}

IPFEncoderGen4::DepthBiasBits FixedFunctionState::depthBiasBits() const {
    constexpr float kUnorm16Step = 1.0f / 65535;
    IPFEncoderGen4::DepthBiasBits bits = depthBias;
    // The added step points away from zero: a bias of 2 becomes 3 / 65,535 and -2 becomes -3 /
    // 65,535. The stored bias stays unscaled, so repeated calls agree.
    if (_options.scalesDepthBias) bits.bias = bits.bias * kUnorm16Step + std::copysign(kUnorm16Step, bits.bias);
    return bits;
}

}  // namespace ZVK
