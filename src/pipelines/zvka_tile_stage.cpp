// The tile stage's share of the stage road.
#include "compiler/zvka_user_key_factory.h"
#include "device/core/zvka_device.h"
#include "pipelines/zvka_stage_road.h"
#include "programs/zvka_tile_variant.h"

namespace ZVK {
namespace {

// A tile request names no pipeline library or timeout, and its reply is checked neither for a second pass nor for
// indirect command buffers.
constexpr StageRow kTileStage{
    .lookupType = NVXFunctionType::Kernel,
    .programType = ProgramType::Fragment,
    .traceCode = 448,
    .usesPipelineLibraryAndTimeout = false,
    .usesCustomBorderColors = false,
    .rejectsSecondaryMetadata = false,
    .stackMessage = "Tile function exceeds available stack space",
};

BuiltVariant<TileProgramVariant> buildTileVariant(const StageReply& stage, const TileProgramKey& key) {
    auto variant = std::make_unique<TileProgramVariant>(
        stage.source(stage.remap()), key.ts.maxTotalThreadsPerThreadgroup, stage.instrumentationData);
    if (const char* failure = stage.checkStack(*variant)) return failure;

    ZVKATelemetryUsage usage{TelemetryFeature::TileCompile};
    usage.set(TelemetryFeature::SimdgroupMatrix, variant->function().usesTelemetryFeature);
    stage.device.telemetry().record(usage);
    return variant;
}

}  // namespace

void UserTileShaderFactory::createTileProgramVariant(const NVXTileRenderPipelineDescriptor& descriptor,
                                                     const PipelineRequest& request, const StageInputs& inputs,
                                                     StageCompletion<TileProgramVariant> completion) const {
    const auto programs = vendorObjectOf<ZVKW9XFamilyComputeOrFragmentOrTileProgram>(*inputs.function);
    requestStageVariant(
        *this, kTileStage,
        {request, descriptor, inputs, descriptor.linkedFunctions, [&] { return descriptor.newPipelineScript(); }},
        programs->tile(), keyFactory(request, inputs).CreateTileProgramKey(descriptor), buildTileVariant,
        std::move(completion));
}

}  // namespace ZVK
