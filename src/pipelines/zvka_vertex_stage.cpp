#include "compiler/metadata.h"
#include "compiler/zvka_vs_state_config.h"
#include "device/core/zvka_device.h"
#include "pipelines/zvka_render_stages.h"
#include "pipelines/zvka_stage_road.h"

namespace ZVK {
namespace {

constexpr StageRow kVertexStage{
    .lookupType = NVXFunctionType::Vertex,
    .programType = ProgramType::Vertex,
    .traceCode = 128,
    .indirectCommandsMessage = "Vertex shader cannot be used with indirect command buffers",
    .stackMessage = "Vertex function exceeds available stack space",
};

constexpr StageRow kVertexAnalysis{
    .form = StageRow::Form::BareAnalysis,
    .lookupType = NVXFunctionType::Vertex,
    .programType = ProgramType::Driver,
    .traceCode = kVertexStage.traceCode,
    .rejectsSecondaryMetadata = false,
};

// A variant that is never bound, but only asked about its function.
template <class... Arguments>
std::unique_ptr<VertexProgramVariant> newUnboundVariant(const StageReply& stage, Arguments&&... arguments) {
    const ProgramBindingRemap remap(stage.reply);
    return std::make_unique<VertexProgramVariant>(VariantSource{stage.device, stage.reply, remap},
                                                  std::forward<Arguments>(arguments)...);
}

BuiltVariant<VertexProgramVariant> buildHardwareVariant(const StageReply& stage, bool fragmentHasPrimId) {
    auto variant = std::make_unique<VertexProgramVariant>(
        stage.source(stage.remap()), vsStateConfigFor(stage.reply, fragmentHasPrimId), stage.instrumentationData);
    if (const char* failure = stage.checkStack(*variant)) return failure;
    if (const char* failure = stage.checkExecuteIndirect(*variant)) return failure;
    if (stage.supportsIndirectCommandBuffers && variant->tessellation().isPostTessellation())
        return "Post-tessellation vertex shader cannot be used with indirect command buffers";

    ZVKATelemetryUsage usage{TelemetryFeature::VertexCompile};
    usage.set(TelemetryFeature::RenderImageWrite, variant->writtenTextures().any());
    stage.device.telemetry().record(usage);
    return variant;
}

BuiltVariant<VertexProgramVariant> buildEmulatedVariant(const StageReply& stage, bool fragmentHasPrimId) {
    BuiltVariant<MeshSWProgramVariant> mesh = buildMeshVariant(stage, fragmentHasPrimId);
    if (mesh.failure) return mesh.failure;
    return newUnboundVariant(stage, std::shared_ptr(std::move(mesh.variant)));
}

// It is the compiler that decides whether the function runs as a mesh stage.
BuiltVariant<VertexProgramVariant> buildVertexVariant(const StageReply& stage, const VertexProgramKey& key) {
    const bool runsAsMeshStage = ZVCMetadata::orEmpty(stage.reply.linkMetadata()).mesh() != nullptr;
    return runsAsMeshStage ? buildEmulatedVariant(stage, key.hasPrimId) : buildHardwareVariant(stage, key.hasPrimId);
}

BuiltVariant<VertexProgramVariant> buildAnalysis(const StageReply& stage, const VertexProgramKey&) {
    return newUnboundVariant(stage, VsStateConfigGen2(stage.reply));
}

}  // namespace

W9X::VsStateConfig vsStateConfigFor(const ZVCDeserializedReply& reply, bool fragmentHasPrimId) {
    W9X::VsStateConfig config = VsStateConfigGen2(reply);
    if (fragmentHasPrimId) config.linkageFlags |= W9X::VsStateConfig::kSelectorFlag;
    return config;
}

void RenderStageChain::createVertexProgramVariant(StageCompletion<VertexProgramVariant> completion) const {
    const NVXRenderPipelineDescriptor& descriptor = *_descriptor.render;
    const StageInputs& inputs = _stages.info.vertex;
    const VertexProgramKey key = _factory.keyFactory(_request, inputs)
                                     .CreateVertexProgramKey(descriptor, fragmentVaryings(), fragmentHasPrimId());
    requestStageVariant(
        _factory, kVertexStage, stageRequest(inputs, descriptor.vertexLinkedFunctions, _stages.fragment.archiverId),
        *vendorObjectOf<ZVKW9XFamilyVertexProgram>(*inputs.function), key, buildVertexVariant, std::move(completion));
}

void RenderStageChain::createVertexProgramAnalysis(StageCompletion<VertexProgramVariant> completion) const {
    const NVXRenderPipelineDescriptor& descriptor = *_descriptor.render;
    const StageInputs& inputs = _stages.info.vertex;
    requestStageVariant(_factory, kVertexAnalysis, stageRequest(inputs, descriptor.vertexLinkedFunctions),
                        *vendorObjectOf<ZVKW9XFamilyVertexProgram>(*inputs.function),
                        UserProgramKeyFactory::CreateVertexAnalysisKey(descriptor), buildAnalysis,
                        std::move(completion));
}

}  // namespace ZVK
