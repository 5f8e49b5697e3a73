// Compiling a descriptor's functions into an archive, stage after stage, without making a pipeline.
#include <nuvra/binary_archive.h>

#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_render_stages.h"
#include "pipelines/zvka_shader_factory.h"
#include "pipelines/zvka_stage_inputs.h"
#include "programs/zvka_compute_variant.h"
#include "programs/zvka_tile_variant.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

// Every stage of an addition is compiled at once, for the archive, and is never looked up in one.
PipelineRequest additionRequest(NVXPipelineOption options, NVXBinaryArchive& archive) {
    return {.options = options, .destinationArchive = &archive, .timing = CompileTiming::Synchronous};
}

// The completion of the single stage of a compute or tile addition. The request is synchronous, so it has run when
// the factory returns.
template <class Variant>
StageCompletion<Variant> recordFailure(bool& isAdded, Ref<NVXError>* error) {
    return [&isAdded, error](const StageResult<Variant>& stage) {
        if (stage.variant) return;
        isAdded = false;
        if (error) *error = makePipelineError(pipelineErrorFor(stage.error), stage.message.value_or(""));
    };
}

// The libraries of the stage, or null, with the loader's error given to the caller, when one fails to load.
std::optional<NVXDynamicLibraries> loadLibraries(NVXDevice& device, const NVXPipelineStage& stage,
                                                 Ref<NVXError>* error) {
    Ref<NVXError> failure;
    NVXDynamicLibraries libraries = loadDynamicLibrariesForFunctions(device, stage, &failure);
    if (!failure) return libraries;
    if (error) *error = std::move(failure);
    return std::nullopt;
}

template <class Descriptor>
bool addRenderPipelineFunctionsToArchive_impl(const UserShaderFactory& factory, const Descriptor& descriptor,
                                              NVXPipelineOption options, NVXBinaryArchive& archive,
                                              Ref<NVXError>* error) {
    RenderPipelineDescriptorInfo info;
    Ref<NVXError> failure;
    if (!populateRenderPipelineDescriptorInfo(info, descriptor, options, factory.device().object(), &failure)) {
        if (error) *error = std::move(failure);
        return false;
    }

    bool hasEnded = false;
    RenderStageChain::run(factory, descriptor, additionRequest(options, archive), std::move(info),
                          [&](const RenderStages&, Ref<NVXError> stageError) {
                              hasEnded = true;
                              failure = std::move(stageError);
                          });
    stopUnless(hasEnded, "a synchronous stage chain returned before its end");
    if (error) *error = failure;
    return !failure;
}

}  // namespace

bool UserCommonShaderFactory::addComputePipelineFunctionsToArchive(const NVXComputePipelineDescriptor& descriptor,
                                                                   NVXPipelineOption options, NVXBinaryArchive& archive,
                                                                   Ref<NVXError>* error) const {
    NVXDevice& device = _device.object();
    std::optional<NVXDynamicLibraries> libraries = loadLibraries(device, descriptor.computeStage(), error);
    if (!libraries) return false;

    const StageInputs inputs{.function = descriptor.computeFunction,
                             .frameworkData = descriptor.newSerializedComputeData(),
                             .libraries = std::move(*libraries)};
    bool isAdded = true;
    createComputeProgramVariant(descriptor, additionRequest(options, archive), inputs,
                                recordFailure<ComputeProgramVariant>(isAdded, error));
    return isAdded;
}

bool UserCommonShaderFactory::addRenderPipelineFunctionsToArchive(const NVXRenderPipelineDescriptor& descriptor,
                                                                  NVXPipelineOption options, NVXBinaryArchive& archive,
                                                                  Ref<NVXError>* error) const {
    return addRenderPipelineFunctionsToArchive_impl(*this, descriptor, options, archive, error);
}

bool UserCommonShaderFactory::addRenderPipelineFunctionsToArchive(const NVXMeshRenderPipelineDescriptor& descriptor,
                                                                  NVXPipelineOption options, NVXBinaryArchive& archive,
                                                                  Ref<NVXError>* error) const {
    return addRenderPipelineFunctionsToArchive_impl(*this, descriptor, options, archive, error);
}

bool UserTileShaderFactory::addTileRenderPipelineFunctionsToArchive(const NVXTileRenderPipelineDescriptor& descriptor,
                                                                    NVXPipelineOption options,
                                                                    NVXBinaryArchive& archive,
                                                                    Ref<NVXError>* error) const {
    NVXDevice& device = _device.object();
    std::optional<NVXDynamicLibraries> libraries = loadLibraries(device, descriptor.tileStage(), error);
    if (!libraries) return false;

    const StageInputs inputs{.function = descriptor.tileFunction,
                             .frameworkData = newSerializedTileData(descriptor),
                             .libraries = std::move(*libraries)};
    bool isAdded = true;
    createTileProgramVariant(descriptor, additionRequest(options, archive), inputs,
                             recordFailure<TileProgramVariant>(isAdded, error));
    return isAdded;
}

}  // namespace ZVK
