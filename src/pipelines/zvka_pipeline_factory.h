// The factories of a fourth-generation compiler object: pipelines, binary functions and dynamic libraries.
#pragma once

#include <nuvra/compiler4.h>
#include <nuvra/reflection.h>

#include <memory>

#include "base/queue.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_shader_factory.h"

namespace ZVK {

// The classic creation of each kind of descriptor that a conversion gives.
struct ClassicShaderFactories {
    void create(const NVXRenderPipelineDescriptor*, PipelineRequest, RenderPipelineDelivery) const;
    void create(const NVXMeshRenderPipelineDescriptor*, PipelineRequest, RenderPipelineDelivery) const;
    void create(const NVXTileRenderPipelineDescriptor*, PipelineRequest, RenderPipelineDelivery) const;
    void create(const NVXComputePipelineDescriptor*, PipelineRequest, ComputePipelineDelivery) const;

    const UserCommonShaderFactory& common;
    const UserTileShaderFactory& tile;
};

// Converts fourth-generation pipeline descriptors and hands them to its own shader factories. An asynchronous
// request converts what needs compiling on the queue, and starts the classic creation there once all of it exists.
class UserPipelineFactory {
public:
    explicit UserPipelineFactory(W9X::Device&);

    // A null descriptor makes nothing: without a handler it sets no error.
    Ref<NVXRenderPipelineState> createRenderPipeline(const NVX4AnyRenderPipelineDescriptor*,
                                                     const NVX4RenderPipelineDynamicLinkingDescriptor*,
                                                     const NVX4CompilerTaskOptions&, NVXBinaryArchive* harvest,
                                                     Ref<NVX4CompilerTask>, RenderPipelineDelivery) const;
    Ref<NVXComputePipelineState> createComputePipeline(const NVX4ComputePipelineDescriptor*,
                                                       const NVX4PipelineStageDynamicLinkingDescriptor*,
                                                       const NVX4CompilerTaskOptions&, NVXBinaryArchive* harvest,
                                                       Ref<NVX4CompilerTask>, ComputePipelineDelivery) const;

private:
    template <class Descriptor, class Linking, class Delivery>
    auto create(const Descriptor&, const Linking*, const NVX4CompilerTaskOptions&, NVXBinaryArchive* harvest,
                Ref<NVX4CompilerTask>, Delivery) const;

    W9X::Device& _device;
    const Platform::SerialQueue _queue;
    const std::shared_ptr<const UserCommonShaderFactory> _commonShaderFactory;
    const std::shared_ptr<const UserTileShaderFactory> _tileShaderFactory;
};

// Makes binary functions: converts the function descriptor, on the queue when the request is asynchronous, and
// compiles the function apart.
class UserBinaryFunctionFactory {
public:
    explicit UserBinaryFunctionFactory(W9X::Device&);

    // With a handler the result is null and only the handler hears of the outcome.
    Ref<NVX4BinaryFunction> createBinaryFunction(const NVX4BinaryFunctionDescriptor&, NVXBinaryArchive* destination,
                                                 const NVX4CompilerTaskOptions&, Ref<NVXError>* error,
                                                 Ref<NVX4CompilerTask>, NVX4BinaryFunctionHandler) const;

    const UserCommonShaderFactory& commonShaderFactory() const { return *_commonShaderFactory; }

private:
    W9X::Device& _device;
    const Platform::SerialQueue _queue;
    const std::shared_ptr<const UserCommonShaderFactory> _commonShaderFactory;
};

// The binary function that a function compiled apart makes; null without its code.
Ref<NVX4BinaryFunction> makeBinaryFunction(Ref<NVXFunction>);

}  // namespace ZVK
