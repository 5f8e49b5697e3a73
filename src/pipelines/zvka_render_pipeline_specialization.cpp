// Linking a fragment function with open framebuffer access to the render targets that its pipeline knows of.
#include <algorithm>

#include "compiler/zvka_framebuffer_compiler_config.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_shader_pass_info.h"
#include "pipelines/zvka_framebuffer_function.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_fragment_pass_info.h"
#include "programs/zvka_fragment_variant.h"

namespace ZVK {

namespace {

_ZVCDrawBufferState drawBufferStateOf(const SpecializableRenderPipelineState& attachments) {
    FramebufferCompilerConfig config;
    config.initialize(attachments, _ZVCStatelessPSOOverride::Off, _LateBoundRenderTargetOverride::Off);
    config.buildDrawBufferState();
    return config.drawBufferState;
}

bool isLayoutKnown(const _ZVCDrawBufferState& drawBuffers) {
    using Summary = _ZVCDrawBufferStateInternal;
    return !drawBuffers.anyFunction(&_ZVCDrawBufferState::isRtFormatUnknown) &&
           !drawBuffers.anyFunction(&_ZVCDrawBufferState::isRtPartitionOffsetUnknown) &&
           Summary::kOutputPartitionSize.get(drawBuffers.state) != Summary::kUnknownSize;
}

std::array<uint32_t, kMaxDrawBuffers> tileOffsetsOf(const _ZVCDrawBufferState& drawBuffers) {
    std::array<uint32_t, kMaxDrawBuffers> offsets{};
    forEachSetBit(drawBuffers.enabledBits(), [&](unsigned target) {
        offsets[target] = ZVCDrawBuffer::kOutputPartitionOffset.get(drawBuffers.encoded[target]);
    });
    return offsets;
}

}  // namespace

// Whatever is still open counts as its default, so that the pipeline can draw before it is specialized.
void RenderPipeline::linkSpecialization(Device& device) {
    SpecializableRenderPipelineState attachments = *specializableState;
    attachments.unspecializedToDefault();
    const _ZVCDrawBufferState drawBuffers = drawBufferStateOf(attachments);

    logical_input_mrt_mask = logical_output_mrt_mask = 0;
    for (unsigned target = 0; target < kMaxDrawBuffers; ++target) {
        if (drawBuffers.isRtFormatUnknown(target)) continue;
        loadNonDestructiveStatelessPSO(device, drawBuffers, attachments, target);
    }

    if (isLayoutKnown(drawBuffers)) {
        isp_state.setFragmentState(fragmentISPStateFor(drawBuffers, logical_input_mrt_mask, logical_output_mrt_mask));
    } else {
        must_derive_mrt_masks_late = true;
    }
    if (attachments.colorAttachmentMappingKind != ColorAttachmentMappingKind::LateBound) {
        stateful_or_specialized_draw_buffer_offsets = tileOffsetsOf(drawBuffers);
    }
}

// A function that knows its formats calls no library, but the libraries still tell which channels it touches.
void RenderPipeline::loadNonDestructiveStatelessPSO(Device& device, const _ZVCDrawBufferState& drawBuffers,
                                                    const SpecializableRenderPipelineState& attachments,
                                                    unsigned target) {
    using LinkerState = SpecializableRenderPipelineLinkerState;
    const FragmentFunctionInfo& function = fragment_variant->function();
    const FramebufferAccessInfo& access = function.framebufferAccess;

    const auto load = [&](FramebufferDirection direction, unsigned slot) {
        const auto key = framebufferFunctionKey(direction, target, access, drawBuffers, attachments);
        const auto [library, inputMask, outputMask] = device.driverPrograms().getStatelessPSODynamicLibrary(key);
        logical_input_mrt_mask |= (inputMask & 0xF) << 4 * target;
        logical_output_mrt_mask |= (outputMask & 0xF) << 4 * target;
        if (!function.formatsAreLate) return;

        DynamicLibraryUse& use = specializableLinkerState->libraries[slot];
        use = DynamicLibraryUse(ZVKW9XFamilyDynamicLibrary::implOf(*library));
        specializableLinkerState->functionAddresses[slot] = use->addressOfFunction(framebufferFunctionName(key));
    };
    if (access.reads.mask >> target & 1) load(FramebufferDirection::Read, LinkerState::readSlot(target));
    if (access.writes.mask >> target & 1) load(FramebufferDirection::Write, LinkerState::writeSlot(target));
}

FragmentISPState RenderPipeline::fragmentISPStateFor(const _ZVCDrawBufferState& drawBuffers, uint32_t inputMask,
                                                     uint32_t outputMask) const {
    const FragmentPassInputs& pass = fragment_variant->function().pass;
    const uint32_t shift = pass.shiftsTagSortData ? kExplicitLayoutPassBits : 0;
    const ShaderPassInfo info =
        drawBuffers.anyFunction(&_ZVCDrawBufferState::isRtFormatUnknown)
            ? ShaderPassInfo{}
            : zvksGetShaderPassInfo(kShaderPassBits - shift, drawBuffers, inputMask, outputMask);
    const PassType type = passTypeFor(pass.passKind, pass.forcesTranslucentPass, info.isTranslucent);
    return pass.ispStateFor({info.mask << shift, type}, pass.specializedSampleMaskSelect,
                            drawBuffers.sampleCount() > 1);
}

RenderPipeline::FramebufferLinkage RenderPipeline::framebufferLinkageOf(RenderStage stage) const {
    FramebufferLinkage linkage;
    if (stage != RenderStage::Fragment) return linkage;

    const FragmentFunctionInfo& function = fragment_variant->function();
    DylibBuiltinState::MainBuiltinPsoState& builtin = linkage.builtinState.emplace();
    builtin.builtinWords = {function.sampleCount, function.colorSampleCount};
    if (!function.formatsAreLate) return linkage;

    builtin.framebufferFunctions = specializableLinkerState->functionAddresses;
    std::ranges::copy(stateful_or_specialized_draw_buffer_offsets, builtin.tileBufferOffsets.begin());
    for (const DynamicLibraryUse& library : specializableLinkerState->getReferencedDylibs()) {
        linkage.modules.push_back(library->moduleInfo());
    }
    return linkage;
}

}  // namespace ZVK
