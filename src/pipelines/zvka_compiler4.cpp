#include "pipelines/zvka_compiler4.h"

#include "device/core/zvka_device.h"
#include "device/core/zvka_pipeline_labels.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"

using namespace ZVK;

namespace {

using Status = NVX4CompilerTaskStatus;

// Hands the result to the application's handler, once, and lets the task's waiters go.
template <class Result>
void finish(_NVX4CompilerTask& task, const std::function<void(Ref<Result>, Ref<NVXError>)>& handler, Ref<Result> result,
            Ref<NVXError> error) {
    task.setStatus(Status::Finished);
    if (handler) handler(std::move(result), std::move(error));
    task.setHasNoPendingCompletionHandlers();
}

void setReflection(const Ref<NVXComputePipelineState>& pipeline, Ref<NVXComputePipelineReflection> reflection) {
    if (pipeline) static_cast<ZVKW9XFamilyComputePipeline&>(*pipeline).setReflection(std::move(reflection));
}

void setReflection(const Ref<NVXRenderPipelineState>& pipeline, Ref<NVXRenderPipelineReflection> reflection) {
    if (pipeline) static_cast<ZVKW9XFamilyRenderPipeline&>(*pipeline).setReflection(std::move(reflection));
}

void store(NVXDevice& device, const Ref<NVXComputePipelineState>& pipeline) {
    storeComputePipelineState(device, pipeline);
}

void store(NVXDevice& device, const Ref<NVXRenderPipelineState>& pipeline) {
    storeRenderPipelineState(device, pipeline);
}

const NVX4PipelineDescriptor* basePartOf(const NVX4AnyRenderPipelineDescriptor* descriptor) {
    if (!descriptor) return nullptr;
    return std::visit([](const NVX4PipelineDescriptor& any) { return &any; }, *descriptor);
}

}  // namespace

ZVKW9XFamilyCompiler::~ZVKW9XFamilyCompiler() = default;

bool ZVKW9XFamilyCompiler::initWithDevice(NVXDevice* device, const NVX4CompilerDescriptor& descriptor) {
    if (!_NVX4Compiler::initWithDevice(device, descriptor)) return false;
    Device& core = Device::of(*device);
    _dylib_factory = std::make_unique<UserBinaryFunctionFactory>(core);
    _pipeline_factory = std::make_unique<UserPipelineFactory>(core);
    _binary_function_factory = std::make_unique<UserBinaryFunctionFactory>(core);
    _harvesting_archive = destinationBinaryArchive();
    return true;
}

void ZVKW9XFamilyCompiler::record(const NVX4PipelineDescriptor* descriptor) const {
    if (auto* serializer = pipelineDataSetSerializer(); serializer && descriptor)
        serializer->addPipelineWithDescriptor(*descriptor);
}

void ZVKW9XFamilyCompiler::record(const NVX4BinaryFunctionDescriptor& descriptor) const {
    if (auto* serializer = pipelineDataSetSerializer()) serializer->addBinaryFunctionWithDescriptor(descriptor);
}

Ref<_NVX4CompilerTask> ZVKW9XFamilyCompiler::newTask() { return makeRef<_NVX4CompilerTask>(Ref<NVX4Compiler>(this)); }

Ref<NVXComputePipelineState> ZVKW9XFamilyCompiler::newComputePipelineStateWithDescriptor(
    const NVX4ComputePipelineDescriptor* descriptor, const NVX4PipelineStageDynamicLinkingDescriptor* linking,
    const NVX4CompilerTaskOptions& options, Ref<NVXError>* error) {
    record(descriptor);
    Ref<NVXComputePipelineReflection> reflection;
    Ref<NVXComputePipelineState> pipeline = _pipeline_factory->createComputePipeline(
        descriptor, linking, options, _harvesting_archive, nullptr, {nullptr, &reflection, error});
    setReflection(pipeline, std::move(reflection));
    store(*device(), pipeline);
    return pipeline;
}

Ref<NVX4CompilerTask> ZVKW9XFamilyCompiler::newComputePipelineStateWithDescriptor(
    const NVX4ComputePipelineDescriptor* descriptor, const NVX4PipelineStageDynamicLinkingDescriptor* linking,
    const NVX4CompilerTaskOptions& options, NVX4ComputePipelineHandler handler) {
    record(descriptor);
    const Ref<_NVX4CompilerTask> task = newTask();
    _pipeline_factory->createComputePipeline(
        descriptor, linking, options, _harvesting_archive, task,
        {.handler = [compiler = Ref<ZVKW9XFamilyCompiler>(this), task, handler = std::move(handler)](
                        Ref<NVXComputePipelineState> pipeline, Ref<NVXComputePipelineReflection> reflection,
                        Ref<NVXError> error) {
            setReflection(pipeline, std::move(reflection));
            store(*compiler->device(), pipeline);
            finish(*task, handler, std::move(pipeline), std::move(error));
        }});
    return task;
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyCompiler::newRenderPipelineStateWithDescriptor(
    const NVX4AnyRenderPipelineDescriptor* descriptor, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    const NVX4CompilerTaskOptions& options, Ref<NVXError>* error) {
    record(basePartOf(descriptor));
    Ref<NVXRenderPipelineReflection> reflection;
    Ref<NVXRenderPipelineState> pipeline = _pipeline_factory->createRenderPipeline(
        descriptor, linking, options, _harvesting_archive, nullptr, {nullptr, &reflection, error});
    setReflection(pipeline, std::move(reflection));
    store(*device(), pipeline);
    return pipeline;
}

Ref<NVX4CompilerTask> ZVKW9XFamilyCompiler::newRenderPipelineStateWithDescriptor(
    const NVX4AnyRenderPipelineDescriptor* descriptor, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    const NVX4CompilerTaskOptions& options, NVX4RenderPipelineHandler handler) {
    record(basePartOf(descriptor));
    const Ref<_NVX4CompilerTask> task = newTask();
    _pipeline_factory->createRenderPipeline(
        descriptor, linking, options, _harvesting_archive, task,
        {.handler = [compiler = Ref<ZVKW9XFamilyCompiler>(this), task, handler = std::move(handler)](
                        Ref<NVXRenderPipelineState> pipeline, Ref<NVXRenderPipelineReflection> reflection,
                        Ref<NVXError> error) {
            setReflection(pipeline, std::move(reflection));
            store(*compiler->device(), pipeline);
            finish(*task, handler, std::move(pipeline), std::move(error));
        }});
    return task;
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyCompiler::newRenderPipelineStateBySpecializationWithDescriptor(
    const NVX4AnyRenderPipelineDescriptor& descriptor, NVXRenderPipelineState* pipeline, Ref<NVXError>* error) {
    Ref<NVXRenderPipelineState> specialized =
        ZVKW9XFamilyRenderPipeline::newRenderPipelineStateBySpecializationWithDescriptor(descriptor, pipeline, error);
    store(*device(), specialized);
    return specialized;
}

Ref<NVX4CompilerTask> ZVKW9XFamilyCompiler::newRenderPipelineStateBySpecializationWithDescriptor(
    const NVX4AnyRenderPipelineDescriptor& descriptor, NVXRenderPipelineState* pipeline,
    NVX4RenderPipelineHandler handler) {
    const Ref<_NVX4CompilerTask> task = newTask();
    Ref<NVXRenderPipelineState> specialized =
        ZVKW9XFamilyRenderPipeline::newRenderPipelineStateBySpecializationWithDescriptor(descriptor, pipeline, nullptr);
    store(*device(), specialized);
    // A failed specialization is told as a null pipeline alone.
    finish<NVXRenderPipelineState>(*task, handler, std::move(specialized), nullptr);
    return task;
}

Ref<NVX4BinaryFunction> ZVKW9XFamilyCompiler::newBinaryFunctionWithDescriptor(
    const NVX4BinaryFunctionDescriptor& descriptor, const NVX4CompilerTaskOptions& options, Ref<NVXError>* error) {
    record(descriptor);
    return _binary_function_factory->createBinaryFunction(descriptor, _harvesting_archive, options, error, nullptr,
                                                          nullptr);
}

Ref<NVX4CompilerTask> ZVKW9XFamilyCompiler::newBinaryFunctionWithDescriptor(
    const NVX4BinaryFunctionDescriptor& descriptor, const NVX4CompilerTaskOptions& options,
    NVX4BinaryFunctionHandler handler) {
    record(descriptor);
    const Ref<_NVX4CompilerTask> task = newTask();
    _binary_function_factory->createBinaryFunction(
        descriptor, _harvesting_archive, options, nullptr, task,
        [task, handler = std::move(handler)](Ref<NVX4BinaryFunction> function, Ref<NVXError> error) {
            finish(*task, handler, std::move(function), std::move(error));
        });
    return task;
}

Ref<NVXDynamicLibrary> ZVKW9XFamilyCompiler::newDynamicLibrary(NVXLibrary* library, Ref<NVXError>* error) {
    return _dylib_factory->commonShaderFactory().createDynamicLibrary({.library = library}, error);
}

Ref<NVX4CompilerTask> ZVKW9XFamilyCompiler::newDynamicLibrary(NVXLibrary* library, NVX4DynamicLibraryHandler handler) {
    const Ref<_NVX4DispatchGroupCompilerTask> task = makeRef<_NVX4DispatchGroupCompilerTask>(Ref<NVX4Compiler>(this));
    _dylib_factory->commonShaderFactory().createDynamicLibrary(
        {.library = library, .task = task.get()},
        [task, handler = std::move(handler)](Ref<NVXDynamicLibrary> made, Ref<NVXError> error) {
            finish(*task, handler, std::move(made), std::move(error));
        });
    return task;
}
