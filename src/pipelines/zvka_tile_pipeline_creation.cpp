// From a tile descriptor to a tile pipeline with its statistics and reflection.
#include <memory>

#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_pipeline_statistics.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "pipelines/zvka_shader_factory.h"
#include "pipelines/zvka_stage_inputs.h"
#include "programs/zvka_tile_variant.h"

namespace ZVK {
namespace {

using Option = NVXPipelineOption;
using TileStage = StageResult<TileProgramVariant>;

// The reflection is always given binding and buffer-type information.

// A creation that waits for its variant.
struct TilePipelineCreation {
    void complete(const TileStage&) const;
    bool link(ZVKW9XFamilyTileRenderPipeline&, const TileStage&, DynamicLoader::DynamicLibraryFilter&,
              std::string* message) const;
    void fileCompileStatistics(const TileStage&) const;
    Ref<NVXRenderPipelineReflection> reflect(ZVKW9XFamilyTileRenderPipeline&, const TileStage&,
                                             const NVXDynamicLibraries& linkedLibraries) const;

    NVXDevice& device;
    NVXTileRenderPipelineDescriptor descriptor;
    PipelineRequest request;
    StageInputs inputs;
    RenderPipelineDelivery delivery;
};

void TilePipelineCreation::complete(const TileStage& stage) const {
    if (!stage.variant) return delivery.fail(pipelineErrorFor(stage.error), stage.message.value_or(""));

    auto pipeline = makeRef<ZVKW9XFamilyTileRenderPipeline>();
    if (!pipeline->initWithDeviceAndTileDesc(&device, descriptor))
        return delivery.fail(PipelineError::Failed, "Internal error during tile pipeline creation");
    pipeline->keepProgram(stage.program);
    RenderPipeline& core = pipeline->impl();
    core.setTileVariant(stage.variant, low32(descriptor.maxCallStackDepth));

    DynamicLoader::DynamicLibraryFilter linkedLibraries;
    if (std::string message; !link(*pipeline, stage, linkedLibraries, &message)) {
        pipeline.reset();
        return delivery.fail(pipelineErrorFor(stage.error),
                             message.empty() ? "Internal error during tile pipeline creation" : std::move(message));
    }
    core.finalize(Device::of(device), descriptor);

    Ref<NVXRenderPipelineReflection> reflection;
    if (request.options != Option::None) {
        if (request.has(Option::CompileTimeStatistics) && stage.statistics) fileCompileStatistics(stage);
        const NVXDynamicLibraries libraries = linkedLibraries.newFilteredLinkedDynamicLibraries(inputs.libraries);
        if (delivery.wantsReflection(request)) reflection = reflect(*pipeline, stage, libraries);
        if (request.has(Option::ShaderValidation)) {
            const Ref<NVXData>& data = stage.variant->instrumentationData();
            pipeline->setDebugInstrumentationData(
                NVXRenderStages::Tile, data ? makeRef<NVXDebugInstrumentationData>(data, libraries) : nullptr);
        }
    }
    delivery.succeed(std::move(pipeline), std::move(reflection));
}

bool TilePipelineCreation::link(ZVKW9XFamilyTileRenderPipeline& pipeline, const TileStage& stage,
                                DynamicLoader::DynamicLibraryFilter& linkedLibraries, std::string* message) const {
    const std::vector<NVXRelocation> relocations = inputs.function->relocations();
    const StageLinkInputs linkInputs{descriptor.linkedFunctions, inputs.libraries, relocations};
    if (!LinkedStage::needsLinking(*stage.variant, linkInputs)) return true;
    return pipeline.impl().load(RenderStage::Tile, linkInputs, &linkedLibraries, message);
}

// The tile stage's figures are filed with those of compute pipelines.
void TilePipelineCreation::fileCompileStatistics(const TileStage& stage) const {
    ZVK::fileCompileStatistics(*stage.statistics, request, NVXCompileTimeStatisticsKeyPipelinesCompute);
}

Ref<NVXRenderPipelineReflection> TilePipelineCreation::reflect(ZVKW9XFamilyTileRenderPipeline& pipeline,
                                                               const TileStage& stage,
                                                               const NVXDynamicLibraries& linkedLibraries) const {
    const Ref<NVXData> data = stage.getReflectionData();
    if (!data) return nullptr;

    auto reflection = makeRef<NVXRenderPipelineReflection>();
    startReflection(*reflection, &device, request.options);
    reflection->flags = 0;
    reflection->tile = {data, linkedLibraries};
    reflection->tileFunctionType = inputs.function->functionType();
    const TileProgramVariant& variant = *stage.variant;
    if (request.has(Option::PerformanceStatistics)) {
        reflection->performanceStatistics = stagePerformanceStatistics(variant, "TileBufferPrefetch", stage.statistics);
    }
    if (request.has(Option::ConstantSamplerInfo))
        setConstantSamplerBitmasksOnReflection(variant.memoryRanges(), *reflection);
    pipeline.setReflectionData(RenderStage::Tile, data);
    return reflection;
}

}  // namespace

void UserTileShaderFactory::createTileRenderPipeline(const NVXTileRenderPipelineDescriptor* descriptor,
                                                     PipelineRequest request, RenderPipelineDelivery delivery) const {
    NVXDevice& device = _device.object();
    if (!delivery.begin(request, descriptor, device)) return;

    StageInputs inputs{.function = descriptor->tileFunction,
                       .frameworkData = newSerializedTileData(*descriptor),
                       .libraries = loadDynamicLibrariesForFunctions(device, descriptor->tileStage(), delivery.error)};
    const auto creation = std::make_shared<const TilePipelineCreation>(
        TilePipelineCreation{device, *descriptor, std::move(request), std::move(inputs), std::move(delivery)});
    createTileProgramVariant(creation->descriptor, creation->request, creation->inputs,
                             [creation](const TileStage& stage) { creation->complete(stage); });
}

}  // namespace ZVK
