// Files of compiled functions. Both API generations read and write the same files.
#pragma once

#include <nuvra/library.h>
#include <nuvra/pipeline_options.h>

struct NVXComputePipelineDescriptor;
struct NVXMeshRenderPipelineDescriptor;
struct NVXRenderPipelineDescriptor;
struct NVXTileRenderPipelineDescriptor;

namespace Platform {
class FunctionStore;
}

inline constexpr char NVXBinaryArchiveDomain[] = "NVXBinaryArchiveDomain";
enum class NVXBinaryArchiveError : int64_t { InvalidFile = 1, UnexpectedElement, CompilationFailure, InternalError };

struct NVXBinaryArchiveDescriptor {
    std::string url;  // the path of a file to start from; empty for an empty archive
};

// Pipelines whose descriptors list an archive take their functions from it. Any thread may call it.
class NVXBinaryArchive : public NVXLabeledObject {
public:
    // Each compiles the descriptor's functions into the archive.
    virtual bool addComputePipelineFunctionsWithDescriptor(const NVXComputePipelineDescriptor*, NVXPipelineOption,
                                                           Ref<NVXError>* error) = 0;
    virtual bool addRenderPipelineFunctionsWithDescriptor(const NVXRenderPipelineDescriptor*, NVXPipelineOption,
                                                          Ref<NVXError>* error) = 0;
    virtual bool addMeshRenderPipelineFunctionsWithDescriptor(const NVXMeshRenderPipelineDescriptor*, NVXPipelineOption,
                                                              Ref<NVXError>* error) = 0;
    virtual bool addTileRenderPipelineFunctionsWithDescriptor(const NVXTileRenderPipelineDescriptor*, NVXPipelineOption,
                                                              Ref<NVXError>* error) = 0;

    bool addComputePipelineFunctionsWithDescriptor(const NVXComputePipelineDescriptor* descriptor,
                                                   Ref<NVXError>* error) {
        return addComputePipelineFunctionsWithDescriptor(descriptor, NVXPipelineOption::None, error);
    }
    bool addRenderPipelineFunctionsWithDescriptor(const NVXRenderPipelineDescriptor* descriptor, Ref<NVXError>* error) {
        return addRenderPipelineFunctionsWithDescriptor(descriptor, NVXPipelineOption::None, error);
    }
    bool addTileRenderPipelineFunctionsWithDescriptor(const NVXTileRenderPipelineDescriptor* descriptor,
                                                      Ref<NVXError>* error) {
        return addTileRenderPipelineFunctionsWithDescriptor(descriptor, NVXPipelineOption::None, error);
    }

    // Replaces the file atomically.
    virtual bool serializeToURL(const std::string& path, Ref<NVXError>* error) const = 0;

    // For the runtime's compiler.
    virtual Platform::FunctionStore& functionStore() = 0;
};
