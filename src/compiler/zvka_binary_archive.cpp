#include "compiler/zvka_binary_archive.h"

#include "device/core/zvka_device.h"
#include "pipelines/zvka_pipeline_error.h"
#include "pipelines/zvka_shader_factory.h"

using namespace ZVK;

namespace {

// The common start of every addition, after the descriptor has been recorded. False, with the error given to the
// caller, for a descriptor that is null or not valid.
template <class Descriptor>
bool acceptsDescriptor(const Descriptor* descriptor, const NVXDevice& device, Ref<NVXError>* error) {
    if (error) error->reset();
    Ref<NVXError> invalid;
    if (descriptor && descriptor->validateWithDevice(&device, &invalid)) return true;
    if (error) {
        *error = makePipelineError(PipelineError::Failed,
                                   descriptor ? invalid->localizedDescription() : "pipeline descriptor is nil");
    }
    return false;
}

}  // namespace

bool ZVKW9XFamilyBinaryArchive::addComputePipelineFunctionsWithDescriptor(
    const NVXComputePipelineDescriptor* descriptor, NVXPipelineOption options, Ref<NVXError>* error) {
    storeComputePipelineDescriptor(descriptor);
    if (!acceptsDescriptor(descriptor, *device(), error)) return false;
    return Device::of(*device()).commonShaderFactory().addComputePipelineFunctionsToArchive(*descriptor, options, *this,
                                                                                            error);
}

bool ZVKW9XFamilyBinaryArchive::addRenderPipelineFunctionsWithDescriptor(const NVXRenderPipelineDescriptor* descriptor,
                                                                         NVXPipelineOption options,
                                                                         Ref<NVXError>* error) {
    storeRenderPipelineDescriptor(descriptor);
    if (!acceptsDescriptor(descriptor, *device(), error)) return false;
    return Device::of(*device()).commonShaderFactory().addRenderPipelineFunctionsToArchive(*descriptor, options, *this,
                                                                                           error);
}

bool ZVKW9XFamilyBinaryArchive::addMeshRenderPipelineFunctionsWithDescriptor(
    const NVXMeshRenderPipelineDescriptor* descriptor, NVXPipelineOption options, Ref<NVXError>* error) {
    storeMeshRenderPipelineDescriptor(descriptor);
    if (!acceptsDescriptor(descriptor, *device(), error)) return false;
    return Device::of(*device()).commonShaderFactory().addRenderPipelineFunctionsToArchive(*descriptor, options, *this,
                                                                                           error);
}

bool ZVKW9XFamilyBinaryArchive::addTileRenderPipelineFunctionsWithDescriptor(
    const NVXTileRenderPipelineDescriptor* descriptor, NVXPipelineOption options, Ref<NVXError>* error) {
    storeTileRenderPipelineDescriptor(descriptor);
    if (!acceptsDescriptor(descriptor, *device(), error)) return false;
    return Device::of(*device()).tileShaderFactory().addTileRenderPipelineFunctionsToArchive(*descriptor, options,
                                                                                             *this, error);
}
