#include "programs/zvka_mesh_variant.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_thread_limits.h"
#include "programs/zvka_execute_indirect_program.h"
#include "programs/zvka_stage_metadata.h"

namespace ZVK {

using ZVCCodeTranslator::MeshInfo;
using ZVCMetadata::orEmpty;

namespace {

const MeshInfo& meshInfoOf(const ZVCDeserializedReply& reply) { return orEmpty(orEmpty(reply.linkMetadata()).mesh()); }

// The function builds its output in threadgroup memory.
uint32_t threadgroupMemoryBytesOf(const ZVCDeserializedReply& reply) {
    const MeshInfo& mesh = meshInfoOf(reply);
    return 4 * threadgroupMemoryWordsOf(reply) + mesh.threadgroupOutputBytes() + mesh.threadgroupIndexBytes() +
           mesh.threadgroupBytesPerView() * mesh.viewCount();
}

std::optional<OutputLocations> outputLocationsOf(const MeshInfo& mesh) {
    const auto& perView = orEmpty(mesh.amplifiedVaryingCounts());
    if (!perView.linear() && !hasVaryingsBesidesLinear(perView)) return std::nullopt;
    return namedOutputLocations(mesh);
}

VariantSource passthroughSource(const VariantSource& mesh, const ProgramBindingRemap& remap) {
    return {.device = mesh.device,
            .reply = mesh.reply,
            .remap = remap,
            .label = kPassthroughVertexSymbol,
            .layouts = mesh.layouts,
            .supportsIndirectCommandBuffers = mesh.supportsIndirectCommandBuffers,
            .function = ReplyFunction::Auxiliary};
}

}  // namespace

MeshFunctionInfo::MeshFunctionInfo(const ZVCDeserializedReply& reply) {
    const MeshInfo& mesh = meshInfoOf(reply);

    threadgroupSize = dimensionsOf(mesh.threadgroupSize());
    topology = mesh.topology() <= 1 ? MeshTopology{mesh.topology()} : MeshTopology::Triangles;
    maxVertices = mesh.maxVertices();
    maxPrimitives = mesh.maxPrimitives();
    vertexOutputs = {mesh.outputCount(), mesh.amplifiedOutputCount()};
    primitiveOutputs = {mesh.primitiveOutputCount(), mesh.amplifiedPrimitiveOutputCount()};
    threadgroupOutputBytes = mesh.threadgroupOutputBytes();
    threadgroupBytesPerView = mesh.threadgroupBytesPerView();
    threadgroupMemoryWords = alignUp(threadgroupMemoryWordsOf(reply), 4);
    declaredMaxTotalThreads = mesh.maxTotalThreadsPerThreadgroup();
    maxTotalThreadsPerThreadgroup =
        maxTotalThreads(declaredMaxTotalThreads, reply.shaderInfo().temporaryRegisterCount());
    needsThreadgroupCounts = mesh.needsThreadgroupCounts();
    needsObjectGridPosition = mesh.needsObjectGridPosition();
    usesTelemetryFeature = mesh.usesTelemetryFeature();
}

MeshProgramVariantESLState::MeshProgramVariantESLState(const VariantSource& source, const BufferView& code)
    : ProgramVariantESLState(W9X::UserMeshArgumentTableLayout, source, code),
      outputLocations(outputLocationsOf(meshInfoOf(source.reply))) {
    const auto& shader = source.reply.shaderInfo();
    setThreadgroupMemory(threadgroupMemoryBytesOf(source.reply));
    if (supportsIndirectCommandBuffers) {
        setupExecuteIndirectESL(*this, source, {unassignedEIOffsets(shader), LoadShaderEmitType::Full});
    }
    addBindingFlags(source.remap, orEmpty(shader.loadRanges()).size() != 0);
}

MeshProgramVariantESLState::MeshProgramVariantESLState(const MeshProgramVariantESLState& source,
                                                       const BufferView& copiedCode)
    : ProgramVariantESLState(source, copiedCode), outputLocations(source.outputLocations) {}

void MeshProgramVariantESLState::addBindingFlags(const ProgramBindingRemap& remap, bool hasLoads) {
    masks.merge(remap);
    const uint64_t groups = ArgumentGroupFlags::of(masks.getDirtyArguments());
    bindingFlags |= kArgumentGroups(groups) | (groups || hasLoads ? kLoadsArguments : 0) | kAlwaysUsed;
}

void MeshProgramVariantESLState::finalize(const ProgramBindingRemap& remap) {
    finalizeProgram();
    addBindingFlags(remap, true);
}

MeshSWProgramVariant::MeshSWProgramVariant(const VariantSource& source, const ProgramBindingRemap& passthroughRemap,
                                           const W9X::VsStateConfig& config, Ref<NVXData> instrumentationData)
    : StageProgramVariant(W9X::UserMeshArgumentTableLayout, source, instrumentationData),
      _state(source, code()),
      _function(source.reply),
      _outputControl(VertexOutputControl::from(config)),
      _compute(source, KernelInfo::Origin::Application, instrumentationData),
      _vertex(passthroughSource(source, passthroughRemap), config, instrumentationData) {
    const MeshInfo& mesh = meshInfoOf(source.reply);
    _record =
        std::make_shared<VertexRecord>(device().heaps().generic, mesh.varyingCounts(), mesh.amplifiedVaryingCounts());
    _state.setResource(ProgramVariantESLState::kVertexRecordSlot, _record->allocation());
    attach(_state, source.reply);
    finalizeUnlessAwaitingLink();
}

MeshSWProgramVariant::MeshSWProgramVariant(const MeshSWProgramVariant& source)
    : StageProgramVariant(source),
      _state(source._state, code()),
      _function(source._function),
      _outputControl(source._outputControl),
      _record(source._record),
      _compute(source._compute),
      _vertex(source._vertex) {
    cloneProgramInfo(_state);
}

void MeshSWProgramVariant::finalizeStage(const ProgramBindingRemap& remap, const ProgramBindingsAndDMAList&) {
    _state.finalize(remap);
    _compute.finalize();
    _vertex.finalize();
}

// The pass-through function calls no library.
void MeshSWProgramVariant::updateStage(const DynamicLoader::RuntimeState& runtime) {
    _compute.updateWithRuntimeState(runtime);
    _state.updateWithRuntimeState(runtime);
}

}  // namespace ZVK
