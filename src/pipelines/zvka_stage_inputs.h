// What is gathered from a descriptor, once, before its stages are compiled.
#pragma once

#include <nuvra/render_pipeline_descriptor.h>

namespace ZVK {

// The flags with which a descriptor is asked for the data of a render or tile stage.
inline constexpr uint64_t kStageSerializationFlags = 0x21c;

// A tile function's data is the same whatever the request's options.
inline Ref<NVXData> newSerializedTileData(const NVXTileRenderPipelineDescriptor& descriptor) {
    return descriptor.newSerializedTileDataWithFlags(kStageSerializationFlags, NVXPipelineOption::None, nullptr);
}

// The function holds its program objects, and keeps the device alive.
struct StageInputs {
    Ref<NVXFunction> function;  // null for a stage that the pipeline lacks
    Ref<NVXData> frameworkData;
    NVXDynamicLibraries libraries;
};

struct RenderPipelineDescriptorInfo {
    StageInputs fragment, vertex, mesh, object;
};

// What the stage's functions import: the preloaded libraries among that first, and each library once. It never fails,
// but a library that cannot be loaded leaves its error.
NVXDynamicLibraries loadDynamicLibrariesForFunctions(NVXDevice&, const NVXPipelineStage&, Ref<NVXError>* error);

// False, with an error, when a geometry stage's data cannot be made, and for a mesh descriptor without a mesh function.
bool populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo&, const NVXRenderPipelineDescriptor&,
                                          NVXPipelineOption, NVXDevice&, Ref<NVXError>* error);
bool populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo&, const NVXMeshRenderPipelineDescriptor&,
                                          NVXPipelineOption, NVXDevice&, Ref<NVXError>* error);

}  // namespace ZVK
