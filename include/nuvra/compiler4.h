// The compiler object and the archive of the fourth API generation, and what they hand out.
#pragma once

#include <nuvra/binary_archive.h>
#include <nuvra/pipeline_descriptor4.h>

#include <functional>

class NVXComputePipelineState;
class NVXRenderPipelineState;

// A function that is compiled apart, to be linked into pipelines.
class NVX4BinaryFunction : public NVXObject {
public:
    virtual std::string name() const = 0;
    virtual NVXFunctionType functionType() const = 0;
    virtual std::vector<NVXRelocation> relocations() const = 0;
    virtual void setRelocations(std::vector<NVXRelocation>) = 0;
};

// Collects all that the compilers which name it are asked for, and all that they compile.
class NVX4PipelineDataSetSerializer : public NVXObject {
public:
    // The labels of the pipelines and the names of the binary functions, in the order of their requests.
    virtual std::vector<std::string> pipelineLabels() const = 0;
    virtual std::vector<std::string> binaryFunctionNames() const = 0;

    virtual bool serializeAsArchiveAndFlushToURL(const std::string& path, Ref<NVXError>* error) const = 0;
};

struct NVX4CompilerDescriptor {
    std::string label;
    Ref<NVX4PipelineDataSetSerializer> pipelineDataSetSerializer;
};

class NVX4CompilerTask;

// Each is called exactly once, with null for the result or for the error.
using NVX4ComputePipelineHandler = std::function<void(Ref<NVXComputePipelineState>, Ref<NVXError>)>;
using NVX4RenderPipelineHandler = std::function<void(Ref<NVXRenderPipelineState>, Ref<NVXError>)>;
using NVX4BinaryFunctionHandler = std::function<void(Ref<NVX4BinaryFunction>, Ref<NVXError>)>;
using NVX4DynamicLibraryHandler = std::function<void(Ref<NVXDynamicLibrary>, Ref<NVXError>)>;

// Makes pipelines, binary functions and dynamic libraries from fourth-generation descriptors. What it compiles goes
// into the archive of its descriptor's serializer, if it names one. Any thread may call it.
//
// A form with an error returns after all is done. A form with a handler returns a task at once, and calls the handler
// later, on some other thread; it keeps the compiler alive until then. Pipelines that have a label are known to tools.
class NVX4Compiler : public NVXLabeledObject {
public:
    virtual Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(
        const NVX4ComputePipelineDescriptor*, const NVX4PipelineStageDynamicLinkingDescriptor*,
        const NVX4CompilerTaskOptions&, Ref<NVXError>* error) = 0;
    virtual Ref<NVX4CompilerTask> newComputePipelineStateWithDescriptor(
        const NVX4ComputePipelineDescriptor*, const NVX4PipelineStageDynamicLinkingDescriptor*,
        const NVX4CompilerTaskOptions&, NVX4ComputePipelineHandler) = 0;
    Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(const NVX4ComputePipelineDescriptor* descriptor,
                                                                       const NVX4CompilerTaskOptions& options,
                                                                       Ref<NVXError>* error) {
        return newComputePipelineStateWithDescriptor(descriptor, nullptr, options, error);
    }
    Ref<NVX4CompilerTask> newComputePipelineStateWithDescriptor(const NVX4ComputePipelineDescriptor* descriptor,
                                                                const NVX4CompilerTaskOptions& options,
                                                                NVX4ComputePipelineHandler handler) {
        return newComputePipelineStateWithDescriptor(descriptor, nullptr, options, std::move(handler));
    }

    // For render, mesh and tile descriptors alike.
    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor*, const NVX4RenderPipelineDynamicLinkingDescriptor*,
        const NVX4CompilerTaskOptions&, Ref<NVXError>* error) = 0;
    virtual Ref<NVX4CompilerTask> newRenderPipelineStateWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor*, const NVX4RenderPipelineDynamicLinkingDescriptor*,
        const NVX4CompilerTaskOptions&, NVX4RenderPipelineHandler) = 0;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(const NVX4AnyRenderPipelineDescriptor* descriptor,
                                                                     const NVX4CompilerTaskOptions& options,
                                                                     Ref<NVXError>* error) {
        return newRenderPipelineStateWithDescriptor(descriptor, nullptr, options, error);
    }
    Ref<NVX4CompilerTask> newRenderPipelineStateWithDescriptor(const NVX4AnyRenderPipelineDescriptor* descriptor,
                                                               const NVX4CompilerTaskOptions& options,
                                                               NVX4RenderPipelineHandler handler) {
        return newRenderPipelineStateWithDescriptor(descriptor, nullptr, options, std::move(handler));
    }

    // A pipeline that gives what the pipeline left open. Nothing is compiled, so the handler has run on return.
    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateBySpecializationWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor&, NVXRenderPipelineState* pipeline, Ref<NVXError>* error) = 0;
    virtual Ref<NVX4CompilerTask> newRenderPipelineStateBySpecializationWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor&, NVXRenderPipelineState* pipeline, NVX4RenderPipelineHandler) = 0;

    virtual Ref<NVX4BinaryFunction> newBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&,
                                                                    const NVX4CompilerTaskOptions&,
                                                                    Ref<NVXError>* error) = 0;
    virtual Ref<NVX4CompilerTask> newBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&,
                                                                  const NVX4CompilerTaskOptions&,
                                                                  NVX4BinaryFunctionHandler) = 0;

    virtual Ref<NVXDynamicLibrary> newDynamicLibrary(NVXLibrary*, Ref<NVXError>* error) = 0;
    virtual Ref<NVX4CompilerTask> newDynamicLibrary(NVXLibrary*, NVX4DynamicLibraryHandler) = 0;
};

enum class NVX4CompilerTaskStatus : uint64_t { None, Scheduled, Compiling, Finished };

// An asynchronous request to a compiler.
class NVX4CompilerTask : public NVXObject {
public:
    virtual NVX4Compiler* compiler() const = 0;
    virtual NVX4CompilerTaskStatus status() const = 0;

    // Returns after the request's completion handler has, so that handler must not call it.
    virtual void waitUntilCompleted() const = 0;
};

// A file of compiled functions, from which pipelines and binary functions are made without compiling. A compiler
// request that lists it among its lookup archives searches it too. Any thread may call it.
class NVX4Archive : public NVXLabeledObject {
public:
    // Pipelines are found by their descriptors, never by name: these give null and leave the error alone.
    virtual Ref<NVXComputePipelineState> newComputePipelineStateWithName(const std::string& name,
                                                                         Ref<NVXError>* error) = 0;
    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithName(const std::string& name,
                                                                       Ref<NVXError>* error) = 0;

    virtual Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(
        const NVX4ComputePipelineDescriptor&, const NVX4PipelineStageDynamicLinkingDescriptor*,
        Ref<NVXError>* error) = 0;
    Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(const NVX4ComputePipelineDescriptor& descriptor,
                                                                       Ref<NVXError>* error) {
        return newComputePipelineStateWithDescriptor(descriptor, nullptr, error);
    }
    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(
        const NVX4AnyRenderPipelineDescriptor&, const NVX4RenderPipelineDynamicLinkingDescriptor*,
        Ref<NVXError>* error) = 0;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(const NVX4AnyRenderPipelineDescriptor& descriptor,
                                                                     Ref<NVXError>* error) {
        return newRenderPipelineStateWithDescriptor(descriptor, nullptr, error);
    }

    // Fails when the archive lacks the function.
    virtual Ref<NVX4BinaryFunction> newBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&,
                                                                    Ref<NVXError>* error) = 0;
};
