// The device's binary archives, which compile the functions of the pipelines that they are given.
#pragma once

#include "runtime/binary_archive.h"

// Every addition validates its descriptor, then compiles each of its functions synchronously with this archive as
// the destination. It returns false, with the error of the first function that failed, and makes no pipeline.
class ZVKW9XFamilyBinaryArchive final : public _NVXBinaryArchive {
public:
    using NVXBinaryArchive::addComputePipelineFunctionsWithDescriptor;
    using NVXBinaryArchive::addRenderPipelineFunctionsWithDescriptor;
    using NVXBinaryArchive::addTileRenderPipelineFunctionsWithDescriptor;

    bool addComputePipelineFunctionsWithDescriptor(const NVXComputePipelineDescriptor*, NVXPipelineOption,
                                                   Ref<NVXError>* error) override;
    bool addRenderPipelineFunctionsWithDescriptor(const NVXRenderPipelineDescriptor*, NVXPipelineOption,
                                                  Ref<NVXError>* error) override;
    bool addMeshRenderPipelineFunctionsWithDescriptor(const NVXMeshRenderPipelineDescriptor*, NVXPipelineOption,
                                                      Ref<NVXError>* error) override;
    bool addTileRenderPipelineFunctionsWithDescriptor(const NVXTileRenderPipelineDescriptor*, NVXPipelineOption,
                                                      Ref<NVXError>* error) override;
};
