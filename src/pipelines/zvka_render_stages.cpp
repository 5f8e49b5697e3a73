#include "pipelines/zvka_render_stages.h"

#include "device/core/zvka_device.h"
#include "pipelines/zvka_stage_road.h"

namespace ZVK {

RenderStageChain::RenderStageChain(const UserShaderFactory& factory, RasterDescriptor descriptor,
                                   PipelineRequest request, RenderPipelineDescriptorInfo info, End end)
    : _stages{.info = std::move(info)},
      _factory(factory),
      _descriptor(descriptor),
      _request(std::move(request)),
      _end(std::move(end)) {}

void RenderStageChain::run(const UserShaderFactory& factory, RasterDescriptor descriptor, PipelineRequest request,
                           RenderPipelineDescriptorInfo info, End end) {
    std::make_shared<RenderStageChain>(factory, descriptor, std::move(request), std::move(info), std::move(end))
        ->start();
}

template <class Variant>
StageCompletion<Variant> RenderStageChain::then(void (RenderStageChain::*step)(const StageResult<Variant>&)) {
    return [chain = shared_from_this(), step](const StageResult<Variant>& result) {
        if (result.error == NVXCompilerError::NoError) return (*chain.*step)(result);
        chain->_end(chain->_stages, makePipelineError(pipelineErrorFor(result.error), result.message.value_or("")));
    };
}

template <class Variant>
void RenderStageChain::didAnalyze(const StageResult<Variant>& analysis) {
    createFragmentProgramVariant(analysis.variant->varyings(), then(&RenderStageChain::didCreateFragment));
}

void RenderStageChain::start() {
    if (!_stages.info.fragment.function) {
        createGeometryStage();
    } else if (_stages.info.mesh.function) {
        createMeshProgramAnalysis(then(&RenderStageChain::didAnalyze<MeshProgramAnalysis>));
    } else if (_factory.device().has(CreationFlag::FlatVaryingAnalysis)) {
        createVertexProgramAnalysis(then(&RenderStageChain::didAnalyze<VertexProgramVariant>));
    } else {
        createFragmentProgramVariant({}, then(&RenderStageChain::didCreateFragment));
    }
}

void RenderStageChain::didCreateFragment(const StageResult<FragmentProgramVariant>& fragment) {
    _stages.fragment = fragment;
    createGeometryStage();
}

void RenderStageChain::createGeometryStage() {
    if (_stages.info.mesh.function) return createMeshProgramVariant(then(&RenderStageChain::didCreateMesh));
    createVertexProgramVariant(then(&RenderStageChain::didCreateVertex));
}

void RenderStageChain::didCreateVertex(const StageResult<VertexProgramVariant>& vertex) {
    _stages.vertex = vertex;
    if (!vertex.variant->meshStage()) return _end(_stages, nullptr);

    _stages.vertex.variant = nullptr;
    _stages.mesh = {.variant = vertex.variant->meshStage(), .program = vertex.program};
    then (&RenderStageChain::didCreateObject)(
        createTessellationObjectProgramVariant(_factory.device(), vertex.variant->tessellation().hasQuadPatches()));
}

void RenderStageChain::didCreateMesh(const StageResult<MeshSWProgramVariant>& mesh) {
    _stages.mesh = mesh;
    createUserOrPassthroughObjectProgramVariant(then(&RenderStageChain::didCreateObject));
}

void RenderStageChain::didCreateObject(const StageResult<ObjectSWProgramVariant>& object) {
    _stages.object = object;
    _end(_stages, nullptr);
}

StageRequest RenderStageChain::stageRequest(const StageInputs& inputs, const NVXLinkedFunctions& linkedFunctions,
                                            Ref<NVXData> archiverId) const {
    return {.pipeline = _request,
            .descriptor = _descriptor.raster,
            .inputs = inputs,
            .linkedFunctions = linkedFunctions,
            .newPipelineScript = [this] { return _descriptor.newPipelineScript(); },
            .archiverId = std::move(archiverId)};
}

FragmentProgramVaryings RenderStageChain::fragmentVaryings() const {
    return _stages.fragment.variant ? _stages.fragment.variant->function().varyings : FragmentProgramVaryings{};
}

bool RenderStageChain::fragmentHasPrimId() const {
    return _stages.fragment.variant && _stages.fragment.variant->function().hasPrimId;
}

}  // namespace ZVK
