// The mesh stage, and the two kinds of object stage in front of it.
#include "device/core/zvka_device.h"
#include "pipelines/zvka_render_stages.h"
#include "pipelines/zvka_stage_road.h"
#include "programs/zvka_driver_programs.h"

namespace ZVK {
namespace {

constexpr StageRow kMeshStage{
    .lookupType = NVXFunctionType::Mesh,
    .programType = ProgramType::Mesh,
    .traceCode = 704,
    .indirectCommandsMessage = "Mesh shader cannot be used with indirect command buffers",
    .stackMessage = "Mesh function exceeds available stack space",
};

constexpr StageRow kMeshAnalysis{
    .form = StageRow::Form::Analysis,
    .lookupType = NVXFunctionType::Mesh,
    .programType = ProgramType::Mesh,
    .traceCode = kMeshStage.traceCode,
};

constexpr StageRow kObjectStage{
    .lookupType = NVXFunctionType::Object,
    .programType = ProgramType::Object,
    .traceCode = 640,
    .indirectCommandsMessage = "Object shader cannot be used with indirect command buffers",
    .stackMessage = "Object function exceeds available stack space",
};

// Gives a variant that passes its checks, and records its use.
template <class Variant>
BuiltVariant<Variant> accept(std::unique_ptr<Variant> variant, const StageReply& stage, const StageRow& row,
                             TelemetryFeature compiled) {
    // A vertex function's reply has the vertex stage's row, whose message does not apply.
    if (stage.checkStack(*variant)) return row.stackMessage;
    if (const char* failure = stage.checkExecuteIndirect(*variant)) return failure;

    ZVKATelemetryUsage usage{compiled};
    usage.set(TelemetryFeature::SimdgroupMatrix, variant->function().usesTelemetryFeature);
    usage.set(TelemetryFeature::RenderImageWrite, variant->writtenTextures().any());
    stage.device.telemetry().record(usage);
    return variant;
}

BuiltVariant<MeshProgramAnalysis> buildMeshAnalysis(const StageReply& stage, const MeshProgramKey&) {
    return std::make_unique<MeshProgramAnalysis>(stage.reply);
}

BuiltVariant<ObjectSWProgramVariant> buildObjectVariant(const StageReply& stage, const ObjectProgramKey&) {
    return accept(std::make_unique<ObjectSWProgramVariant>(stage.source(stage.remap()), stage.instrumentationData),
                  stage, kObjectStage, TelemetryFeature::ObjectCompile);
}

}  // namespace

BuiltVariant<MeshSWProgramVariant> buildMeshVariant(const StageReply& stage, bool fragmentHasPrimId) {
    const ProgramBindingRemap remap = stage.remap(ProgramType::Mesh);
    const ProgramBindingRemap passthroughRemap =
        stage.reply.hasSecondaryMetadata() ? stage.remap(ProgramType::Mesh, ReplyFunction::Auxiliary) : remap;
    return accept(std::make_unique<MeshSWProgramVariant>(stage.source(remap), passthroughRemap,
                                                         vsStateConfigFor(stage.reply, fragmentHasPrimId),
                                                         stage.instrumentationData),
                  stage, kMeshStage, TelemetryFeature::MeshCompile);
}

void RenderStageChain::createMeshProgramVariant(StageCompletion<MeshSWProgramVariant> completion) const {
    const StageInputs& inputs = _stages.info.mesh;
    const MeshProgramKey key = _factory.keyFactory(_request, inputs)
                                   .CreateMeshProgramKey(_descriptor, fragmentVaryings(), fragmentHasPrimId());
    requestStageVariant(
        _factory, kMeshStage, stageRequest(inputs, _descriptor.raster.meshLinkedFunctions, _stages.fragment.archiverId),
        *vendorObjectOf<ZVKW9XFamilyMeshProgram>(*inputs.function), key,
        [](const StageReply& stage, const MeshProgramKey& built) { return buildMeshVariant(stage, built.hasPrimId); },
        std::move(completion));
}

void RenderStageChain::createMeshProgramAnalysis(StageCompletion<MeshProgramAnalysis> completion) const {
    const StageInputs& inputs = _stages.info.mesh;
    requestStageVariant(_factory, kMeshAnalysis, stageRequest(inputs, _descriptor.raster.meshLinkedFunctions),
                        vendorObjectOf<ZVKW9XFamilyMeshProgram>(*inputs.function)->analyses(),
                        _factory.keyFactory(_request, inputs).CreateMeshAnalysisKey(_descriptor), buildMeshAnalysis,
                        std::move(completion));
}

void RenderStageChain::createUserOrPassthroughObjectProgramVariant(
    StageCompletion<ObjectSWProgramVariant> completion) const {
    const StageInputs& inputs = _stages.info.object;
    if (!inputs.function) return completion({});

    const auto& mesh = _stages.mesh.variant->function();
    const ObjectProgramKey key =
        _factory.keyFactory(_request, inputs)
            .CreateObjectProgramKey(_descriptor, mesh.needsThreadgroupCounts, mesh.needsObjectGridPosition);
    requestStageVariant(
        _factory, kObjectStage, stageRequest(inputs, _descriptor.raster.objectLinkedFunctions, _stages.mesh.archiverId),
        *vendorObjectOf<ZVKW9XFamilyObjectProgram>(*inputs.function), key, buildObjectVariant, std::move(completion));
}

StageResult<ObjectSWProgramVariant> createTessellationObjectProgramVariant(Device& device, bool hasQuadPatches) {
    const VariantOutcome<ObjectSWProgramVariant>& outcome =
        device.driverPrograms().findOrCreateTessellationObjectProgramVariant(
            TessellationObjectProgramKey(hasQuadPatches));
    return {.variant = outcome.variant.get(), .error = outcome.error, .message = outcome.message};
}

}  // namespace ZVK
