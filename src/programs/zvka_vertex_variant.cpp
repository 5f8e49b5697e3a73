#include "programs/zvka_vertex_variant.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "compiler/zvka_vs_state_config.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_shader_resource_word.h"
#include "programs/zvka_execute_indirect_program.h"
#include "programs/zvka_stage_metadata.h"

namespace ZVK {

using ZVCCodeTranslator::VertexInfo;
using ZVCMetadata::orEmpty;

namespace {

const VertexInfo& vertexInfoOf(const ZVCDeserializedReply& reply) {
    return orEmpty(orEmpty(reply.linkMetadata()).vertex());
}

std::optional<OutputLocations> outputLocationsOf(const VertexInfo& vertex) {
    // The count of linear outputs does not decide this for the vertex stage.
    if (!hasVaryingsBesidesLinear(orEmpty(vertex.amplifiedVaryingCounts()))) return std::nullopt;
    return namedOutputLocations(vertex);
}

}  // namespace

VertexProgramVaryings outputVaryingsOf(const ZVCDeserializedReply& reply) {
    const auto& varyings = orEmpty(orEmpty(reply.linkMetadata()).varyings());
    if (!varyings.semantics()) return {};
    return {varyings.semantics()->str(), std::string(orEmpty(varyings.types()))};
}

VertexProgramVariantESLState::VertexProgramVariantESLState(const VariantSource& source, const BufferView& code,
                                                           const W9X::VsStateConfig& config)
    : ProgramVariantESLState(W9X::UserVertexArgumentTableLayout, source, code),
      config(config),
      outputLocations(outputLocationsOf(vertexInfoOf(source.reply))) {
    if (supportsIndirectCommandBuffers) buildExecuteIndirectProgram(source);
    setBindingFlags(*this, source);
    buildUniqueResourceMask();
}

VertexProgramVariantESLState::VertexProgramVariantESLState(const VertexProgramVariantESLState& source,
                                                           const BufferView& copiedCode)
    : ProgramVariantESLState(source, copiedCode),
      config(source.config),
      tokens(source.tokens),
      indirectTokens(source.indirectTokens),
      outputLocations(source.outputLocations) {}

void VertexProgramVariantESLState::buildExecuteIndirectProgram(const VariantSource& source) {
    const auto offsets = kVertexDriverValues.executeIndirectOffsets(shaderInfoOf(source.reply, source.function));
    if (!setupExecuteIndirectESL(*this, source, {offsets, LoadShaderEmitType::Full})) return;
    W9X::VsStateConfig indirectConfig = config;
    indirectConfig.registerCount = executeIndirect.sharedRegisterCount;
    indirectTokens = VDMEncoderGen4::makeVsStateTokens(*executeIndirect.encoder, indirectConfig, wideSamplers);
}

void VertexProgramVariantESLState::setBindingFlags(ProgramVariantESLState& state, const VariantSource& source) {
    state.masks.merge(source.remap);
    const uint32_t groups = ArgumentGroupFlags::of(state.masks.getDirtyArguments());
    const bool hasLoads = orEmpty(shaderInfoOf(source.reply, source.function).loadRanges()).size() != 0;
    state.bindingFlags = kArgumentGroups(groups) | (groups || hasLoads ? kLoadsArguments : 0) | kAlwaysUsed;
}

void VertexProgramVariantESLState::finalize(const ProgramBindingRemap& remap) {
    finalizeProgram();
    tokens = VDMEncoderGen4::makeVsStateTokens(encoder, config, wideSamplers);
    masks.merge(remap);
}

// Indirect commands load no samplers for libraries, so `indirectTokens` keep the class that they were built with.
void VertexProgramVariantESLState::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime) {
    ProgramVariantESLState::updateWithRuntimeState(runtime);
    for (auto& token : tokens)
        ShaderResourceWord::updateSamplerClass(token.resources, linkedSamplerStateCount(), wideSamplers);
}

VertexProgramVariant::VertexProgramVariant(const VariantSource& source, const W9X::VsStateConfig& config,
                                           Ref<NVXData> instrumentationData)
    : StageProgramVariant(W9X::UserVertexArgumentTableLayout, source, std::move(instrumentationData)),
      _state(source, code(), config),
      _outputControl(VertexOutputControl::from(config)),
      _varyings(outputVaryingsOf(source.reply)) {
    const VertexInfo& vertex = vertexInfoOf(source.reply);
    _tessellation = {.mode = vertex.tessellationMode(),
                     .patchType = vertex.patchType(),
                     .factorStepFunction = vertex.factorStepFunction(),
                     .flag = vertex.tessellationFlag()};
    _record = std::make_shared<VertexRecord>(device().heaps().generic, vertex.varyingCounts(),
                                             vertex.amplifiedVaryingCounts());
    _state.setResource(ProgramVariantESLState::kVertexRecordSlot, _record->allocation());
    attach(_state, source.reply);
    finalizeUnlessAwaitingLink();
}

VertexProgramVariant::VertexProgramVariant(const VariantSource& source, std::shared_ptr<MeshSWProgramVariant> meshStage)
    : VertexProgramVariant(source, VsStateConfigGen2(source.reply)) {
    const auto& emulation = orEmpty(orEmpty(source.reply.linkMetadata()).mesh());
    _tessellation.patchType = emulation.patchType();
    _tessellation.controlPointCount = emulation.controlPointCount();
    _tessellation.factorStepFunction = emulation.factorStepFunction();
    _tessellation.flag = emulation.tessellationFlag();
    _meshStage = std::move(meshStage);
}

VertexProgramVariant::VertexProgramVariant(const VertexProgramVariant& source)
    : StageProgramVariant(source),
      _state(source._state, code()),
      _outputControl(source._outputControl),
      _varyings(source._varyings),
      _tessellation(source._tessellation),
      _record(source._record),
      _meshStage(source._meshStage) {
    cloneProgramInfo(_state);
}

uint32_t VertexProgramVariant::allocatedSize() const {
    return StageProgramVariant::allocatedSize() + low32(_record->allocation().size());
}

void VertexProgramVariant::finalizeStage(const ProgramBindingRemap& remap, const ProgramBindingsAndDMAList& bindings) {
    _state.finalize(remap);
    planDriverArguments(kVertexDriverValues, remap, bindings);
}

void VertexProgramVariant::updateStage(const DynamicLoader::RuntimeState& runtime) {
    mergeGlobalBindings(runtime.global_binding_table_layout);
    _state.updateWithRuntimeState(runtime);
}

}  // namespace ZVK
