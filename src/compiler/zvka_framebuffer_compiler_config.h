// Lays the colour attachments out in tile memory. Passes and pipelines both come here, so they agree on the layout.
#pragma once

#include "compiler/zvka_specialization_state.h"
#include "device/core/zvka_device_settings.h"

namespace ZVK {

struct TextureFormat;

using _ZVCStatelessPSOOverride = StatelessPipelineMode;
using _ZVCPRIDAllocationStrategy = RenderTargetMode;
enum class _LateBoundRenderTargetOverride : bool { Off, On };

struct FramebufferCompilerConfig {
    // The attachment masks have a bit for each colour attachment, then bit 8 for depth and bit 9 for stencil.
    static constexpr uint32_t kColorBits = 0xFF;

    // For a pipeline. Passes fill the members themselves.
    void initialize(const SpecializableRenderPipelineState&, _ZVCStatelessPSOOverride, _LateBoundRenderTargetOverride);
    // `Invalid` is no attachment, and `Unspecialized` one whose format is not known.
    void setColorFormat(unsigned attachment, NVXPixelFormat);

    // `imageblockSampleLength` is the bytes for each sample that a pass asks for; the block is never smaller than what
    // the attachments take.
    void buildDrawBufferState(uint32_t imageblockSampleLength = 0);

    uint32_t presentMask = 0;
    uint8_t formatsSpecifiedMask = 0;                             // a pass has all eight bits, present or not
    std::array<const TextureFormat*, kMaxDrawBuffers> formats{};  // null without a format
    ColorAttachmentMap colorIndexMap = kIdentityColorAttachmentMap;
    ColorAttachmentMappingKind mappingMode = ColorAttachmentMappingKind::Identity;
    uint8_t rasterSampleCount = 1;
    uint8_t colorSampleCount = 1;
    bool largeImageblock = false;

    // A pass keeps these here too. They have no bearing on the layout.
    uint32_t resolvePresentMask = 0;
    uint32_t storeDontCareMask = 0;
    uint32_t clearMask = 0;
    uint32_t loadMask = 0;
    uint32_t storeMask = 0;
    uint32_t resolveStoreMask = 0;
    uint32_t storeUnknownMask = 0;
    uint32_t renderTargetArrayLength = 0;

    // What `buildDrawBufferState` finds.
    _ZVCDrawBufferState drawBufferState;
    uint32_t packed1010102Mask = 0;  // the `Uint1010102` attachments that stay packed in four bytes
    uint32_t imageblockBytes = 0;    // for each sample, in tile memory
    uint32_t spillBytes = 0;         // for each sample, of the attachments that do not fit there
};

using FramebufferCompilerConfigGen3 = FramebufferCompilerConfig;

}  // namespace ZVK
