/*
 * Turns a pipeline descriptor into the inputs of its stages: for each one its function, its
 * serialized data and the dynamic libraries it imports. Descriptors take the mesh path or the
 * vertex path, and both serialize the geometry stages first, since a failure there ends the work
 * before a library is loaded. Library loading comes after and merely leaves its error, so the
 * returned bool, and not `error`, tells whether the inputs can be used.
 */
#include "pipelines/zvka_stage_inputs.h"

#include <nuvra/device.h>

#include <algorithm>

#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_pipeline_error.h"

namespace ZVK {
namespace {

bool contains(const NVXDynamicLibraries& libraries, const Ref<NVXDynamicLibrary>& library) {
    return std::ranges::find(libraries, library) != libraries.end();
}

void appendOnce(NVXDynamicLibraries& libraries, const Ref<NVXDynamicLibrary>& library) {
    if (!contains(libraries, library)) libraries.push_back(library);
}

// Dereferences the stage's function, so the caller has to rule out a stage without one. The result
// is in order of discovery: the imports of the stage's own function, then those of its linked
// functions.
NVXDynamicLibraries collectImports(NVXDevice& device, const NVXPipelineStage& stage, Ref<NVXError>* error) {
    NVXDynamicLibraries collected;
    const auto collect = [&](const NVXFunction& function) {
        for (const auto& library : device.loadDynamicLibrariesForFunction(function, stage.preloadedLibraries, error)) {
            appendOnce(collected, library);
        }
    };
    collect(*stage.function);
    const NVXLinkedFunctions& linked = stage.linkedFunctions;
    for (const NVXFunctions* functions : {&linked.functions, &linked.binaryFunctions, &linked.privateFunctions}) {
        for (const Ref<NVXFunction>& function : *functions) collect(*function);
    }
    return collected;
}

void gatherStage(StageInputs& inputs, const NVXPipelineStage& stage, NVXDevice& device, Ref<NVXError>* error) {
    inputs.function = stage.function;
    inputs.libraries = loadDynamicLibrariesForFunctions(device, stage, error);
}

void gatherFragmentStage(StageInputs& inputs, const NVXRasterPipelineDescriptor& descriptor, NVXPipelineOption options,
                         NVXDevice& device, Ref<NVXError>* error) {
    inputs.frameworkData = descriptor.newSerializedFragmentDataWithFlags(kStageSerializationFlags, options);
    gatherStage(inputs, descriptor.fragmentStage(), device, error);
}

bool populateMeshPipeline(RenderPipelineDescriptorInfo& info, const NVXRasterPipelineDescriptor& descriptor,
                          NVXPipelineOption options, NVXDevice& device, Ref<NVXError>* error) {
    // Mesh and object data do not depend on the request's options, which on this path reach only
    // the fragment data. Vertex data, on the other path, does take them.
    constexpr auto kNoOptions = NVXPipelineOption::None;
    info.mesh.frameworkData = descriptor.newSerializedMeshDataWithFlags(kStageSerializationFlags, kNoOptions, error);
    if (!info.mesh.frameworkData) return false;
    // Object data is required even when the descriptor has no object function. Such a stage only
    // ends up with a null function and no libraries.
    info.object.frameworkData =
        descriptor.newSerializedObjectDataWithFlags(kStageSerializationFlags, kNoOptions, error);
    if (!info.object.frameworkData) return false;

    gatherFragmentStage(info.fragment, descriptor, options, device, error);
    gatherStage(info.mesh, descriptor.meshStage(), device, error);
    gatherStage(info.object, descriptor.objectStage(), device, error);
    return true;
}

}  // namespace

NVXDynamicLibraries loadDynamicLibrariesForFunctions(NVXDevice& device, const NVXPipelineStage& stage,
                                                     Ref<NVXError>* error) {
    if (!stage.function) return {};
    const NVXDynamicLibraries collected = collectImports(device, stage, error);

    // Preloaded A, B, C with imports found as C, D, A give A, C, D: first the preloaded libraries
    // that something imports, in the stage's order, then the rest. B is dropped, because no
    // function asked for it.
    NVXDynamicLibraries ordered;
    for (const auto& library : stage.preloadedLibraries) {
        if (contains(collected, library)) appendOnce(ordered, library);
    }
    for (const auto& library : collected) appendOnce(ordered, library);

    ZVKATelemetry& telemetry = Device::of(device).telemetry();
    // Records whether the stage links any library at all. A stage without a function has returned
    // above and is not counted.
    if (telemetry.isEnabled()) telemetry.record(TelemetryFeature::DynamicLibraryLink, !ordered.empty());
    return ordered;
}

bool populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo& info,
                                          const NVXRenderPipelineDescriptor& descriptor, NVXPipelineOption options,
                                          NVXDevice& device, Ref<NVXError>* error) {
    // This kind of descriptor can use mesh shaders too, and `info.vertex` then stays untouched.
    if (descriptor.usesMeshShader()) return populateMeshPipeline(info, descriptor, options, device, error);

    info.vertex.frameworkData = descriptor.newSerializedVertexDataWithFlags(kStageSerializationFlags, options, error);
    if (!info.vertex.frameworkData) return false;
    gatherFragmentStage(info.fragment, descriptor, options, device, error);
    gatherStage(info.vertex, descriptor.vertexStage(), device, error);
    return true;
}

bool populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo& info,
                                          const NVXMeshRenderPipelineDescriptor& descriptor, NVXPipelineOption options,
                                          NVXDevice& device, Ref<NVXError>* error) {
    if (descriptor.usesMeshShader()) return populateMeshPipeline(info, descriptor, options, device, error);
    if (error) *error = makePipelineError(PipelineError::Failed, "mesh function is nil");
    return false;
}

}  // namespace ZVK
