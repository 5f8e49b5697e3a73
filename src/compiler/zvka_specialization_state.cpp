#include "compiler/zvka_specialization_state.h"

#include <nuvra/render_pipeline_descriptor.h>

#include <algorithm>

#include "compiler/zvka_context_states.h"

namespace ZVK {
namespace {

using Attachment = NVXRenderPipelineColorAttachmentDescriptor;

// By the API's values.
constexpr std::array<uint32_t, 5> kBlendOperationCodes = {3, 4, 5, 1, 2};
constexpr std::array<uint32_t, 16> kLogicOperationCodes = {1, 15, 4, 12, 16, 10, 2, 14, 7, 8, 6, 9, 3, 5, 11, 13};

constexpr uint32_t kAllChannels = 0xF;

uint32_t reversedChannels(uint64_t mask) {
    return static_cast<uint32_t>((mask & 1) << 3 | (mask & 2) << 1 | (mask & 4) >> 1 | (mask & 8) >> 3);
}

NVXBlendFactor blendFactorOf(uint32_t code) { return code ? NVXBlendFactor(code - 1) : NVXBlendFactor::Unspecialized; }

// `Unspecialized` follows the operations that have a code.
NVXBlendOperation blendOperationOf(uint32_t code) {
    return NVXBlendOperation(std::ranges::find(kBlendOperationCodes, code) - kBlendOperationCodes.begin());
}

void describeBlending(const ZVKBlendState& blend, Attachment& attachment) {
    attachment.blendingState = blend.blendingState;
    if (blend.blendingState == NVXBlendingState::Disabled) return;
    attachment.sourceRGBBlendFactor = blendFactorOf(blend.src);
    attachment.destinationRGBBlendFactor = blendFactorOf(blend.dst);
    attachment.sourceAlphaBlendFactor = blendFactorOf(blend.srcA);
    attachment.destinationAlphaBlendFactor = blendFactorOf(blend.dstA);
    attachment.rgbBlendOperation = blendOperationOf(blend.equation);
    attachment.alphaBlendOperation = blendOperationOf(blend.equationA);
}

bool isOpen(const ZVKBlendState& blend) {
    return blend.blendingState == NVXBlendingState::Unspecialized ||
           (blend.blendingState == NVXBlendingState::Enabled && !blend.hasAllCodes());
}

}  // namespace

uint32_t blendFactorCode(NVXBlendFactor factor) {
    return factor < NVXBlendFactor::Unspecialized ? static_cast<uint32_t>(factor) + 1 : 0;
}

uint32_t blendOperationCode(NVXBlendOperation operation) {
    return rawValue(operation) < kBlendOperationCodes.size() ? kBlendOperationCodes[rawValue(operation)] : 0;
}

uint32_t logicOperationCode(NVXLogicOperation operation) {
    return rawValue(operation) < kLogicOperationCodes.size() ? kLogicOperationCodes[rawValue(operation)] : 0;
}

uint32_t channelMaskOf(NVXColorWriteMask mask) { return reversedChannels(rawValue(mask)); }

ZVKBlendState ZVKBlendState::of(const Attachment& attachment) {
    const bool isKnownState = attachment.blendingState <= NVXBlendingState::Unspecialized;
    return {.blendingState = isKnownState ? attachment.blendingState : NVXBlendingState::Disabled,
            .src = blendFactorCode(attachment.sourceRGBBlendFactor),
            .dst = blendFactorCode(attachment.destinationRGBBlendFactor),
            .srcA = blendFactorCode(attachment.sourceAlphaBlendFactor),
            .dstA = blendFactorCode(attachment.destinationAlphaBlendFactor),
            .equation = blendOperationCode(attachment.rgbBlendOperation),
            .equationA = blendOperationCode(attachment.alphaBlendOperation)};
}

void ZVKBlendState::fillOpenCodes(const ZVKBlendState& other) {
    using Self = ZVKBlendState;
    for (const auto code : {&Self::src, &Self::dst, &Self::srcA, &Self::dstA, &Self::equation, &Self::equationA}) {
        if (this->*code == 0) this->*code = other.*code;
    }
}

uint32_t blendWord(const ZVKBlendState& blend) {
    using Word = _ZVCBlendState;
    if (blend.blendingState == NVXBlendingState::Disabled) return 0;
    if (blend.blendingState == NVXBlendingState::Unspecialized || !blend.hasAllCodes()) {
        return Word::kEnable(true) | Word::kUnknown(true);
    }
    return Word::kEnable(true) | Word::kSrc(blend.src) | Word::kDst(blend.dst) | Word::kSrcA(blend.srcA) |
           Word::kDstA(blend.dstA) | Word::kEquation(blend.equation) | Word::kEquationA(blend.equationA);
}

SpecializableRenderPipelineState::SpecializableRenderPipelineState() {
    colorPixelFormats.fill(NVXPixelFormat::Unspecialized);
    mappedColorPixelFormats.fill(NVXPixelFormat::Unspecialized);
}

void SpecializableRenderPipelineState::specialize(const NVXRasterPipelineDescriptor& descriptor) {
    specialize(descriptor.colorAttachments, descriptor.colorAttachmentMappingState, descriptor.rasterSampleCount,
               descriptor.colorSampleCount);
    if (descriptor.logicOperationEnabled) logicOp = logicOperationCode(descriptor.logicOperation);
}

void SpecializableRenderPipelineState::specialize(const NVXRenderPipelineColorAttachmentDescriptorArray& attachments,
                                                  NVXColorAttachmentMappingState mapping, uint64_t rasterSamples,
                                                  uint64_t colorSamples) {
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) specializeAttachment(index, attachments[index]);
    if (colorAttachmentMappingKind == ColorAttachmentMappingKind::Unspecialized) specializeMapping(mapping);
    rasterSampleCount = static_cast<uint8_t>(rasterSamples);
    colorSampleCount = static_cast<uint8_t>(colorSamples ? colorSamples : rasterSamples);
}

void SpecializableRenderPipelineState::specializeAttachment(unsigned index, const Attachment& attachment) {
    NVXPixelFormat& format = colorPixelFormats[index];
    if (format == NVXPixelFormat::Unspecialized) format = attachment.pixelFormat;

    ZVKBlendState& blend = blendStates[index];
    const ZVKBlendState given = ZVKBlendState::of(attachment);
    if (blend.blendingState == NVXBlendingState::Unspecialized) blend.blendingState = given.blendingState;
    if (blend.blendingState == NVXBlendingState::Enabled) blend.fillOpenCodes(given);

    if (isWriteMaskUnspecialized(index) && !hasAny(attachment.writeMask, NVXColorWriteMask::Unspecialized)) {
        const bool isAbsent = format == NVXPixelFormat::Invalid && attachment == Attachment();
        fixWriteMask(index, isAbsent ? 0 : channelMaskOf(attachment.writeMask));
    }
}

void SpecializableRenderPipelineState::specializeMapping(NVXColorAttachmentMappingState mapping) {
    switch (mapping) {
        case NVXColorAttachmentMappingState::Identity:
            colorAttachmentMappingKind = ColorAttachmentMappingKind::Identity;
            break;
        case NVXColorAttachmentMappingState::Remapped:
            colorAttachmentMappingKind = ColorAttachmentMappingKind::Remapped;
            colorAttachmentMap = kIdentityColorAttachmentMap;
            break;
        case NVXColorAttachmentMappingState::Unspecialized:
            mappedColorPixelFormats.fill(NVXPixelFormat::Unspecialized);
            break;
        default: colorAttachmentMappingKind = ColorAttachmentMappingKind::LateBound;
    }
}

void SpecializableRenderPipelineState::fixWriteMask(unsigned attachment, uint32_t channels) {
    writeMasks = (writeMasks & ~(kAllChannels << 4 * attachment)) | channels << 4 * attachment;
    unspecializedWriteMasks &= static_cast<uint8_t>(~(1u << attachment));
}

void SpecializableRenderPipelineState::unspecializedToDefault() {
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        NVXPixelFormat& format = colorPixelFormats[index];
        if (format == NVXPixelFormat::Unspecialized) format = NVXPixelFormat::Invalid;
        const bool isPresent = format != NVXPixelFormat::Invalid;

        ZVKBlendState& blend = blendStates[index];
        if (isPresent && blend.blendingState == NVXBlendingState::Enabled) {
            blend.fillOpenCodes(ZVKBlendState::of(Attachment()));
        } else {
            blend.blendingState = NVXBlendingState::Disabled;
        }
        if (isWriteMaskUnspecialized(index)) fixWriteMask(index, isPresent ? kAllChannels : 0);
    }
    if (colorAttachmentMappingKind == ColorAttachmentMappingKind::Unspecialized) {
        colorAttachmentMappingKind = ColorAttachmentMappingKind::LateBound;
    }
}

bool SpecializableRenderPipelineState::hasAnyUnspecialized() const {
    if (colorAttachmentMappingKind == ColorAttachmentMappingKind::Unspecialized) return true;
    if (colorAttachmentMappingKind == ColorAttachmentMappingKind::Remapped &&
        std::ranges::count(mappedColorPixelFormats, NVXPixelFormat::Unspecialized) != 0) {
        return true;
    }
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        const NVXPixelFormat format = colorPixelFormats[index];
        if (format == NVXPixelFormat::Invalid) continue;
        if (format == NVXPixelFormat::Unspecialized || isOpen(blendStates[index])) return true;
    }
    return unspecializedWriteMasks != 0;
}

void SpecializableRenderPipelineState::reconstructColorAttachments(
    NVXRenderPipelineColorAttachmentDescriptorArray& attachments) const {
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        Attachment& attachment = attachments[index];
        attachment.pixelFormat = colorPixelFormats[index];
        if (attachment.pixelFormat == NVXPixelFormat::Invalid) continue;
        describeBlending(blendStates[index], attachment);
        attachment.writeMask = isWriteMaskUnspecialized(index) ? NVXColorWriteMask::Unspecialized
                                                               : NVXColorWriteMask(reversedChannels(writeMask(index)));
    }
}

}  // namespace ZVK
