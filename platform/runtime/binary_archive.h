// The bases of the driver's archives.
#pragma once

#include <nuvra/binary_archive.h>
#include <nuvra/compiler4.h>
#include <nuvra/pipeline_descriptor4.h>

#include "runtime/device_object.h"
#include "runtime/function_store.h"

// It holds and saves compiled functions. Adding a pipeline's functions takes the driver: here it fails.
class _NVXBinaryArchive : public NVXDeviceObject<NVXBinaryArchive> {
public:
    enum class PipelineKind { Compute, Render, MeshRender, TileRender };

    // Not the descriptor itself, which may name this archive and would keep it from ever going.
    struct RecordedDescriptor {
        PipelineKind kind;
        std::optional<std::string> label;  // nothing for a nil descriptor
    };

    bool initWithDevice(NVXDevice*, const NVXBinaryArchiveDescriptor&, Ref<NVXError>* error);

    bool addComputePipelineFunctionsWithDescriptor(const NVXComputePipelineDescriptor*, NVXPipelineOption,
                                                   Ref<NVXError>* error) override;
    bool addRenderPipelineFunctionsWithDescriptor(const NVXRenderPipelineDescriptor*, NVXPipelineOption,
                                                  Ref<NVXError>* error) override;
    bool addMeshRenderPipelineFunctionsWithDescriptor(const NVXMeshRenderPipelineDescriptor*, NVXPipelineOption,
                                                      Ref<NVXError>* error) override;
    bool addTileRenderPipelineFunctionsWithDescriptor(const NVXTileRenderPipelineDescriptor*, NVXPipelineOption,
                                                      Ref<NVXError>* error) override;

    bool serializeToURL(const std::string& path, Ref<NVXError>* error) const override;
    Platform::FunctionStore& functionStore() override { return _functions; }

    void storeComputePipelineDescriptor(const NVXComputePipelineDescriptor*);
    void storeRenderPipelineDescriptor(const NVXRenderPipelineDescriptor*);
    void storeMeshRenderPipelineDescriptor(const NVXMeshRenderPipelineDescriptor*);
    void storeTileRenderPipelineDescriptor(const NVXTileRenderPipelineDescriptor*);
    std::vector<RecordedDescriptor> recordedDescriptors() const;

private:
    void record(PipelineKind, const NVXPipelineDescriptor*);

    Platform::FunctionStore _functions;
    mutable std::mutex _lock;
    std::vector<RecordedDescriptor> _recorded;
};

struct NVXArchiveReply {
    bool isError = false;
    std::string errorMessage;
    NVXFunctionType type{};
    Ref<NVXData> binary;
    Ref<NVXData> reflectionBlock;
};

// Borrows a descriptor of any kind. The pointer is never null.
using NVX4PipelineDescriptorPointer =
    std::variant<const NVX4ComputePipelineDescriptor*, const NVX4RenderPipelineDescriptor*,
                 const NVX4MeshRenderPipelineDescriptor*, const NVX4TileRenderPipelineDescriptor*>;

class _NVX4Archive : public NVXDeviceObject<NVX4Archive> {
public:
    bool initWithDevice(NVXDevice*);
    bool loadFromURL(const std::string& path, Ref<NVXError>* error);

    // The compiled function of one stage of the pipeline. A tile stage is asked for as a kernel.
    NVXArchiveReply newArchiveReplyForPipelineFunctionWithDescriptor(NVX4PipelineDescriptorPointer, NVXFunctionType,
                                                                     const NVXUINT256_t& functionId) const;

private:
    Platform::FunctionStore _functions;
};
