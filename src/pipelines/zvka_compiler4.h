// The family's compiler object of the fourth API generation.
#pragma once

#include <memory>

#include "pipelines/zvka_pipeline_factory.h"
#include "runtime/compiler4.h"

// Hands every request to one of its factories, which have their own queues, and does the bookkeeping of the API:
// requests are recorded with the serializer, what they compile goes to its archive, pipelines get their reflection
// and are known to the device. The runtime creates and releases it; a request in flight keeps it alive.
class ZVKW9XFamilyCompiler final : public _NVX4Compiler {
public:
    ~ZVKW9XFamilyCompiler() override;
    bool initWithDevice(NVXDevice*, const NVX4CompilerDescriptor&);

    using NVX4Compiler::newComputePipelineStateWithDescriptor;
    using NVX4Compiler::newRenderPipelineStateWithDescriptor;
    Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(const NVX4ComputePipelineDescriptor*,
                                                                       const NVX4PipelineStageDynamicLinkingDescriptor*,
                                                                       const NVX4CompilerTaskOptions&,
                                                                       Ref<NVXError>* error) override;
    Ref<NVX4CompilerTask> newComputePipelineStateWithDescriptor(const NVX4ComputePipelineDescriptor*,
                                                                const NVX4PipelineStageDynamicLinkingDescriptor*,
                                                                const NVX4CompilerTaskOptions&,
                                                                NVX4ComputePipelineHandler) override;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(const NVX4AnyRenderPipelineDescriptor*,
                                                                     const NVX4RenderPipelineDynamicLinkingDescriptor*,
                                                                     const NVX4CompilerTaskOptions&,
                                                                     Ref<NVXError>* error) override;
    Ref<NVX4CompilerTask> newRenderPipelineStateWithDescriptor(const NVX4AnyRenderPipelineDescriptor*,
                                                               const NVX4RenderPipelineDynamicLinkingDescriptor*,
                                                               const NVX4CompilerTaskOptions&,
                                                               NVX4RenderPipelineHandler) override;
    Ref<NVXRenderPipelineState> newRenderPipelineStateBySpecializationWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor&, NVXRenderPipelineState* pipeline, Ref<NVXError>* error) override;
    Ref<NVX4CompilerTask> newRenderPipelineStateBySpecializationWithDescriptor(const NVX4AnyRenderPipelineDescriptor&,
                                                                               NVXRenderPipelineState* pipeline,
                                                                               NVX4RenderPipelineHandler) override;
    Ref<NVX4BinaryFunction> newBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&,
                                                            const NVX4CompilerTaskOptions&,
                                                            Ref<NVXError>* error) override;
    Ref<NVX4CompilerTask> newBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&,
                                                          const NVX4CompilerTaskOptions&,
                                                          NVX4BinaryFunctionHandler) override;
    Ref<NVXDynamicLibrary> newDynamicLibrary(NVXLibrary*, Ref<NVXError>* error) override;
    Ref<NVX4CompilerTask> newDynamicLibrary(NVXLibrary*, NVX4DynamicLibraryHandler) override;

private:
    // With the serializer, if there is one.
    void record(const NVX4PipelineDescriptor*) const;
    void record(const NVX4BinaryFunctionDescriptor&) const;
    Ref<_NVX4CompilerTask> newTask();

    // Destroyed in the reverse order.
    std::unique_ptr<ZVK::UserBinaryFunctionFactory> _dylib_factory;
    std::unique_ptr<ZVK::UserPipelineFactory> _pipeline_factory;
    std::unique_ptr<ZVK::UserBinaryFunctionFactory> _binary_function_factory;
    // The serializer's, which keeps it.
    NVXBinaryArchive* _harvesting_archive = nullptr;
};
