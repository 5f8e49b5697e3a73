// The family's archive of the fourth API generation.
#pragma once

#include <nuvra/reflection.h>

#include <memory>
#include <mutex>

#include "base/lock.h"
#include "runtime/binary_archive.h"

class ZVKW9XFamilyArchive_nvxnext;

namespace ZVK {

class UserCommonShaderFactory;
class UserTileShaderFactory;

// Makes the pipelines and binary functions of one archive through the device's own shader factories, which take
// every function from the archive. All of it runs on the calling thread.
class ArchivePipelineFactory {
public:
    ArchivePipelineFactory(const UserCommonShaderFactory&, const UserTileShaderFactory&, ZVKW9XFamilyArchive_nvxnext&);

    // The same file as a classic archive, for compiler requests that list this archive and for binary functions.
    // It is made on first use, from the file loaded by then, and never again; null, with the error, if the device
    // could not make it.
    struct ClassicArchive {
        Ref<NVXBinaryArchive> archive;
        Ref<NVXError> error;
    };
    const ClassicArchive& getOrCreateBinaryArchive();

    Ref<NVXComputePipelineState> lookupComputePipeline(const NVX4ComputePipelineDescriptor&,
                                                       const NVX4PipelineStageDynamicLinkingDescriptor*,
                                                       Ref<NVXComputePipelineReflection>* reflection,
                                                       Ref<NVXError>* error) const;
    Ref<NVXRenderPipelineState> lookupRenderPipeline(const NVX4AnyRenderPipelineDescriptor&,
                                                     const NVX4RenderPipelineDynamicLinkingDescriptor*,
                                                     Ref<NVXRenderPipelineReflection>* reflection,
                                                     Ref<NVXError>* error) const;
    Ref<NVX4BinaryFunction> lookupBinaryFunction(const NVX4BinaryFunctionDescriptor&, Ref<NVXError>* error);

private:
    template <class Descriptor, class Linking, class Result, class Reflection>
    Result lookup(const Descriptor&, const Linking*, Reflection* reflection, Ref<NVXError>* error) const;

    const UserCommonShaderFactory& _commonShaderFactory;
    const UserTileShaderFactory& _tileShaderFactory;
    ZVKW9XFamilyArchive_nvxnext& _owner;
    Platform::Once _once;
    ClassicArchive _classicArchive;
};

}  // namespace ZVK

// Made by the device from a file. It keeps the device alive.
class ZVKW9XFamilyArchive_nvxnext final : public _NVX4Archive {
public:
    ~ZVKW9XFamilyArchive_nvxnext() override;
    bool initWithDevice(NVXDevice*, Ref<NVXError>* error);
    bool loadFromURL(const std::string& path, Ref<NVXError>* error);

    // The file last loaded; empty before.
    std::string url() const;
    ZVK::ArchivePipelineFactory& pipelineFactory() { return *_archive_pipeline_factory; }

    using NVX4Archive::newComputePipelineStateWithDescriptor;
    using NVX4Archive::newRenderPipelineStateWithDescriptor;
    Ref<NVXComputePipelineState> newComputePipelineStateWithName(const std::string& name,
                                                                 Ref<NVXError>* error) override;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithName(const std::string& name, Ref<NVXError>* error) override;
    Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(const NVX4ComputePipelineDescriptor&,
                                                                       const NVX4PipelineStageDynamicLinkingDescriptor*,
                                                                       Ref<NVXError>* error) override;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(const NVX4AnyRenderPipelineDescriptor&,
                                                                     const NVX4RenderPipelineDynamicLinkingDescriptor*,
                                                                     Ref<NVXError>* error) override;
    Ref<NVX4BinaryFunction> newBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&,
                                                            Ref<NVXError>* error) override;

private:
    mutable std::mutex _lock;
    std::string _url;
    std::unique_ptr<ZVK::ArchivePipelineFactory> _archive_pipeline_factory;
};
