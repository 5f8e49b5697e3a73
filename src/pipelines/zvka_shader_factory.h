// The shader factories, which turn an application's functions into compiled code.
#pragma once

#include <nuvra/device.h>
#include <nuvra/library.h>

#include <functional>

#include "compiler/zvka_compiler.h"
#include "pipelines/zvka_stage_result.h"

class NVXComputePipelineReflection;
class NVXComputePipelineState;
struct NVXTileRenderPipelineDescriptor;

namespace ZVK {

class ComputeProgramVariant;
class TileProgramVariant;
template <class State, class Reflection>
struct PipelineDelivery;
struct PipelineRequest;
struct StageInputs;
struct UserProgramKeyFactory;

using ComputePipelineDelivery = PipelineDelivery<NVXComputePipelineState, NVXComputePipelineReflection>;
using RenderPipelineDelivery = PipelineDelivery<NVXRenderPipelineState, NVXRenderPipelineReflection>;

namespace W9X {
class Device;
}

// What all factories have. The device core owns those of the classic API, a compiler object of the fourth its own;
// a request in flight has a copy of its factory, and keeps its device alive.
class UserShaderFactory {
public:
    UserShaderFactory(W9X::Device& device, bool useOIRNTInterfaces, uint64_t traceID)
        : _device(device), _useOIRNTInterfaces(useOIRNTInterfaces), _traceID(traceID) {}

    W9X::Device& device() const { return _device; }
    bool useOIRNTInterfaces() const { return _useOIRNTInterfaces; }
    // The first argument of the trace events of its requests.
    uint64_t traceID() const { return _traceID; }
    UserProgramKeyFactory keyFactory(const PipelineRequest&, const StageInputs&) const;

protected:
    W9X::Device& _device;
    const bool _useOIRNTInterfaces;
    const uint64_t _traceID;
};

// Makes everything but tile pipelines.
class UserCommonShaderFactory : public UserShaderFactory {
public:
    using UserShaderFactory::UserShaderFactory;

    void createComputePipeline(const NVXComputePipelineDescriptor*, PipelineRequest, ComputePipelineDelivery) const;
    // The descriptor is valid, and is needed only for the time of the call.
    void createComputeProgramVariant(const NVXComputePipelineDescriptor&, const PipelineRequest&, const StageInputs&,
                                     StageCompletion<ComputeProgramVariant>) const;

    void createRenderPipeline(const NVXRenderPipelineDescriptor*, PipelineRequest, RenderPipelineDelivery) const;
    void createRenderPipeline(const NVXMeshRenderPipelineDescriptor*, PipelineRequest, RenderPipelineDelivery) const;

    struct VisibleFunctionRequest {
        Ref<NVXFunction> function;
        const NVXFunctionDescriptor& descriptor;
        NVXBinaryArchive* destinationArchive = nullptr;
        CompileTiming timing = CompileTiming::Synchronous;
        NVX4CompilerTask* task = nullptr;
    };
    // Called once, with null on success: before a synchronous request returns, else on the compiler's thread.
    using VisibleFunctionCompletion = std::function<void(Ref<NVXError>)>;

    // Compiles a function apart and gives it its library, so that pipelines can link it.
    void createDynamicLibraryForFunction(const VisibleFunctionRequest&, VisibleFunctionCompletion) const;
    // Compiles it only for the request's archive. The function gets no library.
    void addVisibleFunctionToArchive(const VisibleFunctionRequest&, VisibleFunctionCompletion) const;

    struct DynamicLibraryRequest {
        Ref<NVXLibrary> library;
        const NVXDictionary* driverCompilerOptions = nullptr;  // a compute pipeline descriptor's
        uint64_t pipelineOptions = 0;
        NVX4CompilerTask* task = nullptr;
    };
    using DynamicLibraryHandler = std::function<void(Ref<NVXDynamicLibrary>, Ref<NVXError>)>;

    // Compile every function of a valid descriptor into `archive`, synchronously, and make no pipeline. False, with
    // the error of the first stage that failed; a library that cannot be loaded fails a compute addition at once.
    bool addComputePipelineFunctionsToArchive(const NVXComputePipelineDescriptor&, NVXPipelineOption, NVXBinaryArchive&,
                                              Ref<NVXError>* error) const;
    bool addRenderPipelineFunctionsToArchive(const NVXRenderPipelineDescriptor&, NVXPipelineOption, NVXBinaryArchive&,
                                             Ref<NVXError>* error) const;
    bool addRenderPipelineFunctionsToArchive(const NVXMeshRenderPipelineDescriptor&, NVXPipelineOption,
                                             NVXBinaryArchive&, Ref<NVXError>* error) const;

    Ref<NVXDynamicLibrary> createDynamicLibrary(const DynamicLibraryRequest&, Ref<NVXError>* error) const;
    void createDynamicLibrary(const DynamicLibraryRequest&, DynamicLibraryHandler) const;

private:
    void compileVisibleFunction(const VisibleFunctionRequest&, NVXCompiler::BinaryHandler) const;
    void compileDynamicLibrary(const DynamicLibraryRequest&, CompileTiming, DynamicLibraryHandler) const;
};

// Makes tile pipelines and the variants of their functions.
class UserTileShaderFactory : public UserShaderFactory {
public:
    using UserShaderFactory::UserShaderFactory;

    void createTileRenderPipeline(const NVXTileRenderPipelineDescriptor*, PipelineRequest,
                                  RenderPipelineDelivery) const;
    // As the additions of the common factory, for the tile function.
    bool addTileRenderPipelineFunctionsToArchive(const NVXTileRenderPipelineDescriptor&, NVXPipelineOption,
                                                 NVXBinaryArchive&, Ref<NVXError>* error) const;
    // The descriptor is valid, and is needed only for the time of the call.
    void createTileProgramVariant(const NVXTileRenderPipelineDescriptor&, const PipelineRequest&, const StageInputs&,
                                  StageCompletion<TileProgramVariant>) const;
};

}  // namespace ZVK
