#include "device/core/zvka_device.h"
#include "pipelines/zvka_override_windows.h"
#include "pipelines/zvka_render_stages.h"
#include "pipelines/zvka_stage_road.h"

namespace ZVK {
namespace {

constexpr StageRow kFragmentStage{
    .lookupType = NVXFunctionType::Fragment,
    .programType = ProgramType::Fragment,
    .traceCode = 192,
    .alwaysTracesAsAsynchronous = true,
    .rejectsSecondaryMetadata = false,  // that is how a second pass is described
    .indirectCommandsMessage = "Fragment shader cannot be used with indirect command buffers",
    .stackMessage = "Fragment function exceeds available stack space",
};

ZVKATelemetryUsage usageOf(const FragmentProgramVariant& variant) {
    const FragmentFunctionInfo& function = variant.function();
    ZVKATelemetryUsage usage{TelemetryFeature::FragmentCompile};
    usage.set(TelemetryFeature::SampleMaskWrite, function.writesSampleMask);
    usage.set(TelemetryFeature::ShaderDepthWrite, function.feedsDepthBack());
    usage.set(TelemetryFeature::PostDepthCoverage, function.usesTelemetryFeature);
    usage.set(TelemetryFeature::RenderImageWrite, variant.writtenTextures().any());
    return usage;
}

BuiltVariant<FragmentProgramVariant> buildFragmentVariant(const StageReply& stage, const FragmentProgramKey& key) {
    auto variant =
        std::make_unique<FragmentProgramVariant>(stage.source(stage.remap()), key, stage.instrumentationData);
    if (const char* failure = stage.checkStack(*variant)) return failure;
    if (const char* failure = stage.checkExecuteIndirect(*variant)) return failure;
    stage.device.telemetry().record(usageOf(*variant));
    return variant;
}

}  // namespace

void RenderStageChain::createFragmentProgramVariant(const VertexProgramVaryings& geometryOutputs,
                                                    StageCompletion<FragmentProgramVariant> completion) const {
    const NVXRasterPipelineDescriptor& descriptor = _descriptor.raster;
    const StageInputs& inputs = _stages.info.fragment;
    const FragmentOverrides overrides = OverrideWindows::shared().takeRequest(_factory.device().settings());
    const FragmentProgramKey key =
        _factory.keyFactory(_request, inputs).CreateFragmentProgramKey(descriptor, geometryOutputs, overrides);

    StageRequest request = stageRequest(inputs, descriptor.fragmentLinkedFunctions);
    request.isOpenGLMode = descriptor.openGLModeEnabled;
    requestStageVariant(_factory, kFragmentStage, request,
                        vendorObjectOf<ZVKW9XFamilyComputeOrFragmentOrTileProgram>(*inputs.function)->fragment(), key,
                        buildFragmentVariant, std::move(completion));
}

}  // namespace ZVK
