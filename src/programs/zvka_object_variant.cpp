#include "programs/zvka_object_variant.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "hardware/zvka_thread_limits.h"
#include "programs/zvka_execute_indirect_program.h"
#include "programs/zvka_stage_metadata.h"

namespace ZVK {

using ZVCMetadata::orEmpty;

ObjectFunctionInfo::ObjectFunctionInfo(const ZVCDeserializedReply& reply) {
    const auto& object = orEmpty(orEmpty(reply.linkMetadata()).object());
    const auto& shader = reply.shaderInfo();

    threadgroupSize = dimensionsOf(object.threadgroupSize());
    maxMeshGrid = dimensionsOf(object.maxMeshGrid());
    payloadLength = object.payloadLength();
    payloadAlignment = object.payloadAlignment();
    threadgroupMemoryWords = alignUp(threadgroupMemoryWordsOf(reply), 4);
    staticThreadgroupMemoryLength = alignUp(shader.staticThreadgroupBytes(), 16);
    declaredMaxTotalThreads = object.maxTotalThreadsPerThreadgroup();
    maxTotalThreadsPerThreadgroup = maxTotalThreads(declaredMaxTotalThreads, shader.temporaryRegisterCount());
    writesPayload = orEmpty(orEmpty(reply.backendMetadata()).dispatch()).writesPayload();
    usesTelemetryFeature = object.usesTelemetryFeature();
}

ObjectSWProgramVariant::ObjectSWProgramVariant(const VariantSource& source, Ref<NVXData> instrumentationData)
    : StageProgramVariant(W9X::UserObjectArgumentTableLayout, source, instrumentationData),
      _state(layout(), source, code()),
      _function(source.reply),
      _compute(source, KernelInfo::Origin::Application, std::move(instrumentationData)) {
    _state.setThreadgroupMemory(threadgroupMemoryWordsOf(source.reply) * sizeof(uint32_t));
    if (source.supportsIndirectCommandBuffers) {
        setupExecuteIndirectESL(_state, source,
                                {unassignedEIOffsets(source.reply.shaderInfo()), LoadShaderEmitType::Short});
    }
    _state.masks.merge(source.remap);
    attach(_state, source.reply);
    finalizeUnlessAwaitingLink();
}

ObjectSWProgramVariant::ObjectSWProgramVariant(const ObjectSWProgramVariant& source)
    : StageProgramVariant(source),
      _state(source._state, code()),
      _function(source._function),
      _compute(source._compute) {
    cloneProgramInfo(_state);
}

void ObjectSWProgramVariant::finalizeStage(const ProgramBindingRemap& remap, const ProgramBindingsAndDMAList&) {
    _state.finalizeProgram();
    _state.masks.merge(remap);
    _compute.finalize();
}

void ObjectSWProgramVariant::updateStage(const DynamicLoader::RuntimeState& runtime) {
    _compute.updateWithRuntimeState(runtime);
    _state.updateWithRuntimeState(runtime);
}

}  // namespace ZVK
