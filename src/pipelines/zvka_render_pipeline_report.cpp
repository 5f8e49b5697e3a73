// What a new render or mesh pipeline tells tools: statistics, reflection and instrumentation data.
#include <algorithm>
#include <vector>

#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_pipeline_statistics.h"
#include "pipelines/zvka_render_pipeline_builder.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

using Option = NVXPipelineOption;

void addStageStatistics(NVXDictionary& pipeline, const char* stageKey, const Ref<NVXDictionary>& statistics,
                        const ProgramVariant* variant) {
    if (!statistics) return;
    pipeline.set(stageKey, statistics);
    if (variant) addCodeCounts(*statistics, *variant);
}

uint32_t flagsOf(const MeshSWProgramVariant& mesh) {
    return RenderReflectionFlags::ofGeometry(mesh.figures().spillBytes, mesh.figures().threadInvariantSpillBytes,
                                             mesh.outputControl().selects);
}

// Sorted, and each once.
std::vector<ProgramVariant::MemoryRange> constantSamplersOf(const ProgramVariant* fragment,
                                                            const ProgramVariant* vertex) {
    std::vector<ProgramVariant::MemoryRange> samplers;
    for (const ProgramVariant* variant : {fragment, vertex}) {
        if (variant) samplers.insert(samplers.end(), variant->memoryRanges().begin(), variant->memoryRanges().end());
    }
    std::ranges::sort(samplers);
    samplers.erase(std::unique(samplers.begin(), samplers.end()), samplers.end());
    return samplers;
}

}  // namespace

Ref<NVXRenderPipelineReflection> RenderPipelineBuilder::report(bool wantsReflection) {
    const Ref<NVXDictionary> statistics =
        _request.has(Option::CompileTimeStatistics) ? reportCompileStatistics() : nullptr;
    Ref<NVXRenderPipelineReflection> reflection;
    if (wantsReflection) {
        gatherStageReflections();
        reflection = newReflection(statistics.get());
    }
    if (_request.has(Option::ShaderValidation)) attachDebugInstrumentationData();
    return reflection;
}

// Null when every function came from a cache.
Ref<NVXDictionary> RenderPipelineBuilder::reportCompileStatistics() const {
    const Ref<NVXDictionary>& geometry =
        _stages.info.mesh.function ? _stages.mesh.statistics : _stages.vertex.statistics;
    if (!geometry && !_stages.fragment.statistics) return nullptr;

    auto statistics = makeRef<NVXDictionary>();
    addStageStatistics(*statistics, NVXPipelinePerformanceKeyVertexShader, geometry, _stages.vertex.variant);
    addStageStatistics(*statistics, NVXPipelinePerformanceKeyFragmentShader, _stages.fragment.statistics,
                       _stages.fragment.variant);
    fileCompileStatistics(*statistics, _request, NVXCompileTimeStatisticsKeyPipelinesRender);
    return statistics;
}

void RenderPipelineBuilder::gatherStageReflections() {
    const auto gather = [this](RenderStage stage, const auto& result, const StageInputs& inputs) {
        _reflections[stage] = {result.getReflectionData(),
                               _linkedLibraries[stage].newFilteredLinkedDynamicLibraries(inputs.libraries)};
        _pipeline->setReflectionData(stage, _reflections[stage].data);
    };
    gather(RenderStage::Vertex, _stages.vertex, _stages.info.vertex);
    gather(RenderStage::Fragment, _stages.fragment, _stages.info.fragment);
    gather(RenderStage::Object, _stages.object, _stages.info.object);
    gather(RenderStage::Mesh, _stages.mesh, _stages.info.mesh);
}

Ref<NVXRenderPipelineReflection> RenderPipelineBuilder::newReflection(const NVXDictionary* compileStatistics) const {
    const bool describesMeshStages = _reflections[RenderStage::Object].data || _reflections[RenderStage::Mesh].data;
    if (!describesMeshStages && !_reflections[RenderStage::Vertex].data && !_reflections[RenderStage::Fragment].data)
        return nullptr;

    const FragmentProgramVariant* const fragment = _stages.fragment.variant;
    const VertexProgramVariant* const vertex = _stages.vertex.variant;
    auto reflection = makeRef<NVXRenderPipelineReflection>();
    startReflection(*reflection, &_device.object(), _request.options);
    reflection->flags = getRenderPipelineFlags(fragment, vertex);
    reflection->fragment = _reflections[RenderStage::Fragment];
    if (describesMeshStages) {
        reflection->object = _reflections[RenderStage::Object];
        reflection->mesh = _reflections[RenderStage::Mesh];
        reflection->flags |= flagsOf(*_stages.mesh.variant);
    } else {
        reflection->vertex = _reflections[RenderStage::Vertex];
        reflection->serializedVertexDescriptor = _stages.info.vertex.frameworkData;
    }

    if (_request.has(Option::PerformanceStatistics) && (fragment || vertex)) {
        reflection->performanceStatistics = getRenderPipelinePerformanceStatistics(fragment, vertex, compileStatistics);
        if (compileStatistics && !_request.isAsynchronous()) {
            reflection->performanceStatistics->set(NVXCompileTimeStatisticsKeyPipelineTotal,
                                                   compileStatistics->get(NVXCompileTimeStatisticsKeyPipelineTotal));
        }
    }
    if (_request.has(Option::ConstantSamplerInfo))
        setConstantSamplerBitmasksOnReflection(constantSamplersOf(fragment, vertex), *reflection);
    return reflection;
}

void RenderPipelineBuilder::attachDebugInstrumentationData() {
    for (RenderStage stage : kRenderStages) {
        const StageProgramVariant* const variant = core().variantOf(stage);
        if (!variant || !variant->instrumentationData()) continue;
        _pipeline->setDebugInstrumentationData(
            NVXRenderStages{uint64_t{1} << toUnderlying(stage)},
            makeRef<NVXDebugInstrumentationData>(variant->instrumentationData(), _reflections[stage].dynamicLibraries));
    }
}

}  // namespace ZVK
