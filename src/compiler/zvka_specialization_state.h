// The colour-attachment state of a render pipeline, parts of which may be left open until it is specialized.
#pragma once

#include <nuvra/blending.h>

#include <array>
#include <optional>

#include "hardware/zvka_draw_buffer_state.h"

struct NVXRasterPipelineDescriptor;

namespace ZVK {

// The compiler's numbering of blend factors, blend operations and logic operations. 0 stands for one that is open.
uint32_t blendFactorCode(NVXBlendFactor);
uint32_t blendOperationCode(NVXBlendOperation);
uint32_t logicOperationCode(NVXLogicOperation);

// The API's write mask with red in bit 0 and alpha in bit 3.
uint32_t channelMaskOf(NVXColorWriteMask);

struct ZVKBlendState {
    // The codes are there even when blending is off.
    static ZVKBlendState of(const NVXRenderPipelineColorAttachmentDescriptor&);

    bool hasAllCodes() const { return src && dst && srcA && dstA && equation && equationA; }
    // Each code that is open takes the other's.
    void fillOpenCodes(const ZVKBlendState& other);

    bool operator==(const ZVKBlendState&) const = default;

    NVXBlendingState blendingState = NVXBlendingState::Unspecialized;
    uint32_t src = 0, dst = 0, srcA = 0, dstA = 0;
    uint32_t equation = 0, equationA = 0;
};

// As the compiler is told: `_ZVCBlendState`.
uint32_t blendWord(const ZVKBlendState&);

enum class ColorAttachmentMappingKind : uint32_t { Identity, Remapped, LateBound, Unspecialized };

// For each output of the fragment function, the attachment that it writes.
using ColorAttachmentMap = std::array<uint8_t, kMaxDrawBuffers>;
inline constexpr ColorAttachmentMap kIdentityColorAttachmentMap = {0, 1, 2, 3, 4, 5, 6, 7};
inline constexpr uint8_t kNoColorAttachment = 0xFF;

// Starts with everything open, and what is once fixed never changes. Owned by its pipeline.
struct SpecializableRenderPipelineState {
    using PixelFormats = std::array<NVXPixelFormat, kMaxDrawBuffers>;

    SpecializableRenderPipelineState();

    // Fixes whatever is still open and the descriptor gives. The sample counts are always taken.
    void specialize(const NVXRasterPipelineDescriptor&);
    void specialize(const NVXRenderPipelineColorAttachmentDescriptorArray&, NVXColorAttachmentMappingState,
                    uint64_t rasterSamples, uint64_t colorSamples);
    void unspecializedToDefault();

    bool hasAnyUnspecialized() const;
    void reconstructColorAttachments(NVXRenderPipelineColorAttachmentDescriptorArray&) const;

    bool operator==(const SpecializableRenderPipelineState&) const = default;

    uint32_t writeMask(unsigned attachment) const { return writeMasks >> 4 * attachment & 0xF; }
    bool isWriteMaskUnspecialized(unsigned attachment) const { return unspecializedWriteMasks >> attachment & 1; }

    PixelFormats colorPixelFormats;
    ColorAttachmentMappingKind colorAttachmentMappingKind = ColorAttachmentMappingKind::Unspecialized;
    PixelFormats mappedColorPixelFormats;  // these count instead when the attachments are remapped
    ColorAttachmentMap colorAttachmentMap = kIdentityColorAttachmentMap;
    std::array<ZVKBlendState, kMaxDrawBuffers> blendStates;
    uint32_t writeMasks = 0;  // a channel mask in each nibble
    uint8_t unspecializedWriteMasks = 0xFF;
    uint8_t rasterSampleCount = 0;
    uint8_t colorSampleCount = 0;
    std::optional<uint32_t> logicOp;

private:
    void specializeAttachment(unsigned index, const NVXRenderPipelineColorAttachmentDescriptor&);
    void specializeMapping(NVXColorAttachmentMappingState);
    void fixWriteMask(unsigned attachment, uint32_t channels);
};

}  // namespace ZVK
