// The device's requests for pipelines.
#include <nuvra/reflection.h>

#include "device/zvka_device_template.h"
#include "pipelines/zvka_archive4.h"
#include "pipelines/zvka_compiler4.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_pipeline_statistics.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "pipelines/zvka_shader_factory.h"

namespace {

// Serves render and mesh descriptors alike, for both kinds of delivery: pointers to fill or a
// handler to call. Tile descriptors go to another factory and do not pass here.
template <class Descriptor>
void createRenderPipeline(ZVK::Device& core, const Descriptor* descriptor, NVXPipelineOption options,
                          ZVK::RenderPipelineDelivery delivery) {
    // A count of 1 means no amplification and is not recorded. The null test protects this read
    // alone; a null descriptor still goes on to the factory.
    if (descriptor && descriptor->maxVertexAmplificationCount > 1)
        core.telemetry().record(ZVK::TelemetryFeature::VertexAmplification);
    core.commonShaderFactory().createRenderPipeline(descriptor, {options}, std::move(delivery));
}

}  // namespace

template <class Pipeline, class State>
void ZVKW9XFamilyDevice::storePipelineState(const Ref<State>& pipeline) {
    // A null pipeline, from a failed request, is skipped, and the test must come first because the
    // label is read through the pointer. Outside internal builds nothing is added, so the table
    // stays empty there.
    if (pipeline && core().settings().isInternalBuild && !pipeline->label().empty()) {
        // The cast is unchecked: the caller names the concrete class in `Pipeline`, and the object
        // must really be of that class.
        _pipelineStates.add(static_cast<Pipeline&>(*pipeline));
    }
}

void ZVKW9XFamilyDevice::_storeRenderPipelineState(const Ref<NVXRenderPipelineState>& pipeline) {
    storePipelineState<ZVKW9XFamilyRenderPipeline>(pipeline);
}

void ZVKW9XFamilyDevice::_storeComputePipelineState(const Ref<NVXComputePipelineState>& pipeline) {
    storePipelineState<ZVKW9XFamilyComputePipeline>(pipeline);
}

void ZVK::storeRenderPipelineState(NVXDevice& device, const Ref<NVXRenderPipelineState>& pipeline) {
    // For code that holds just the runtime's device type. The cast is unchecked, so the device
    // must belong to this family.
    static_cast<ZVKW9XFamilyDevice&>(device)._storeRenderPipelineState(pipeline);
}

void ZVK::storeComputePipelineState(NVXDevice& device, const Ref<NVXComputePipelineState>& pipeline) {
    static_cast<ZVKW9XFamilyDevice&>(device)._storeComputePipelineState(pipeline);
}

// A request in flight keeps the device alive.
template <class Pipeline, class Handler>
auto ZVKW9XFamilyDevice::storingHandler(Handler handler) {
    // The pipeline is stored first because the next step moves it away; in the other order the
    // store would see an empty reference and skip it. An empty caller's handler still leaves the
    // pipeline stored.
    return [this, handler = std::move(handler)](auto pipeline, auto reflection, Ref<NVXError> error) {
        this->storePipelineState<Pipeline>(pipeline);
        if (handler) handler(std::move(pipeline), std::move(reflection), std::move(error));
    };
}

Ref<NVXComputePipelineState> ZVKW9XFamilyDevice::newComputePipelineStateWithDescriptor(
    const NVXComputePipelineDescriptor* descriptor, NVXPipelineOption options,
    Ref<NVXComputePipelineReflection>* reflection, Ref<NVXError>* error) {
    Ref<NVXComputePipelineState> pipeline;
    // The factory writes into the local through its address. The value is used on the next line,
    // so this kind of delivery must be complete when the call returns.
    core().commonShaderFactory().createComputePipeline(descriptor, {options}, {&pipeline, reflection, error});
    // After a failure the local is still null; the store ignores it, and the caller gets null
    // along with whatever was written to `error`.
    storePipelineState<ZVKW9XFamilyComputePipeline>(pipeline);
    return pipeline;
}

void ZVKW9XFamilyDevice::newComputePipelineStateWithDescriptor(const NVXComputePipelineDescriptor* descriptor,
                                                               NVXPipelineOption options,
                                                               NVXComputePipelineReflectionHandler handler) {
    // Nothing is returned here: the pipeline reaches both the store and the caller through the
    // wrapped handler.
    core().commonShaderFactory().createComputePipeline(
        descriptor, {options}, {.handler = storingHandler<ZVKW9XFamilyComputePipeline>(std::move(handler))});
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyDevice::newRenderPipelineStateWithDescriptor(
    const NVXRenderPipelineDescriptor* descriptor, NVXPipelineOption options,
    Ref<NVXRenderPipelineReflection>* reflection, Ref<NVXError>* error) {
    Ref<NVXRenderPipelineState> pipeline;
    // Goes through the helper rather than straight to the factory, so that vertex amplification is
    // counted.
    createRenderPipeline(core(), descriptor, options, {&pipeline, reflection, error});
    storePipelineState<ZVKW9XFamilyRenderPipeline>(pipeline);
    return pipeline;
}

void ZVKW9XFamilyDevice::newRenderPipelineStateWithDescriptor(const NVXRenderPipelineDescriptor* descriptor,
                                                              NVXPipelineOption options,
                                                              NVXRenderPipelineReflectionHandler handler) {
    // Amplification is counted now, at the request, while the pipeline is stored later, when the
    // handler runs.
    createRenderPipeline(core(), descriptor, options,
                         {.handler = storingHandler<ZVKW9XFamilyRenderPipeline>(std::move(handler))});
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyDevice::newRenderPipelineStateWithMeshDescriptor(
    const NVXMeshRenderPipelineDescriptor* descriptor, NVXPipelineOption options,
    Ref<NVXRenderPipelineReflection>* reflection, Ref<NVXError>* error) {
    Ref<NVXRenderPipelineState> pipeline;
    // The helper's descriptor type is deduced, so a mesh descriptor must also have
    // `maxVertexAmplificationCount`.
    createRenderPipeline(core(), descriptor, options, {&pipeline, reflection, error});
    storePipelineState<ZVKW9XFamilyRenderPipeline>(pipeline);
    return pipeline;
}

void ZVKW9XFamilyDevice::newRenderPipelineStateWithMeshDescriptor(const NVXMeshRenderPipelineDescriptor* descriptor,
                                                                  NVXPipelineOption options,
                                                                  NVXRenderPipelineReflectionHandler handler) {
    createRenderPipeline(core(), descriptor, options,
                         {.handler = storingHandler<ZVKW9XFamilyRenderPipeline>(std::move(handler))});
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyDevice::newRenderPipelineStateWithTileDescriptor(
    const NVXTileRenderPipelineDescriptor* descriptor, NVXPipelineOption options,
    Ref<NVXRenderPipelineReflection>* reflection, Ref<NVXError>* error) {
    Ref<NVXRenderPipelineState> pipeline;
    // Tile pipelines have their own factory, and no vertex amplification is recorded for them. The
    // finished pipeline is stored as the same class as the render and mesh ones.
    core().tileShaderFactory().createTileRenderPipeline(descriptor, {options}, {&pipeline, reflection, error});
    storePipelineState<ZVKW9XFamilyRenderPipeline>(pipeline);
    return pipeline;
}

void ZVKW9XFamilyDevice::newRenderPipelineStateWithTileDescriptor(const NVXTileRenderPipelineDescriptor* descriptor,
                                                                  NVXPipelineOption options,
                                                                  NVXRenderPipelineReflectionHandler handler) {
    // The wrapper is the one used for render pipelines, so a labelled tile pipeline ends up in the
    // same table.
    core().tileShaderFactory().createTileRenderPipeline(
        descriptor, {options}, {.handler = storingHandler<ZVKW9XFamilyRenderPipeline>(std::move(handler))});
}

Ref<NVX4Compiler> ZVKW9XFamilyDevice::newCompilerWithDescriptor(const NVX4CompilerDescriptor& descriptor,
                                                                Ref<NVXError>*) {
    auto compiler = makeRef<ZVKW9XFamilyCompiler>();
    // A failure shows as a null result; the `error` argument is left as it was.
    return compiler->initWithDevice(this, descriptor) ? compiler : nullptr;
}

Ref<NVX4Archive> ZVKW9XFamilyDevice::newArchiveWithURL(const std::string& path, Ref<NVXError>* error) {
    auto archive = makeRef<ZVKW9XFamilyArchive_nvxnext>();
    // Loading needs an initialised archive, so `||` stops at the first step that fails, and that
    // step has been given `error`.
    if (!archive->initWithDevice(this, error) || !archive->loadFromURL(path, error)) return nullptr;
    return archive;
}

void ZVKW9XFamilyDevice::deserializeCompileTimeStats(const NVXData* statistics, NVXDictionary& dictionary) const {
    // Null statistics leave the dictionary as it was.
    if (statistics) ZVK::addCompileTimes(dictionary, *statistics);
}
