// How the fourth API generation names functions: by recipes that the compiler follows when it needs the function.
#pragma once

#include <nuvra/library.h>

class NVX4BinaryFunction;
class NVX4LibraryFunctionDescriptor;
class NVX4SpecializedFunctionDescriptor;
class NVX4StitchedFunctionDescriptor;

// Unlike other descriptors these are immutable objects, because they nest and because groups name them by identity.
class NVX4FunctionDescriptor : public NVXObject {
public:
    // Null unless the descriptor is of that kind.
    virtual const NVX4LibraryFunctionDescriptor* asLibraryFunction() const { return nullptr; }
    virtual const NVX4SpecializedFunctionDescriptor* asSpecializedFunction() const { return nullptr; }
    virtual const NVX4StitchedFunctionDescriptor* asStitchedFunction() const { return nullptr; }

    // Whether both are the same recipe over the same libraries.
    virtual bool isEqual(const NVX4FunctionDescriptor& other) const { return this == &other; }
};

using NVX4FunctionDescriptors = std::vector<Ref<NVX4FunctionDescriptor>>;

class NVX4LibraryFunctionDescriptor final : public NVX4FunctionDescriptor {
public:
    NVX4LibraryFunctionDescriptor(Ref<NVXLibrary> library, std::string name)
        : library(std::move(library)), name(std::move(name)) {}

    const NVX4LibraryFunctionDescriptor* asLibraryFunction() const override { return this; }
    bool isEqual(const NVX4FunctionDescriptor&) const override;

    const Ref<NVXLibrary> library;
    const std::string name;
};

class NVX4SpecializedFunctionDescriptor final : public NVX4FunctionDescriptor {
public:
    NVX4SpecializedFunctionDescriptor(Ref<NVX4FunctionDescriptor> function, NVXFunctionConstantValues values,
                                      std::string name = {})
        : functionDescriptor(std::move(function)),
          constantValues(std::move(values)),
          specializedName(std::move(name)) {}

    const NVX4SpecializedFunctionDescriptor* asSpecializedFunction() const override { return this; }
    bool isEqual(const NVX4FunctionDescriptor&) const override;

    const Ref<NVX4FunctionDescriptor> functionDescriptor;
    const NVXFunctionConstantValues constantValues;
    const std::string specializedName;  // empty keeps the name
};

class NVX4StitchedFunctionDescriptor final : public NVX4FunctionDescriptor {
public:
    NVX4StitchedFunctionDescriptor(NVXFunctionStitchingGraph graph, NVX4FunctionDescriptors functions)
        : functionGraph(std::move(graph)), functionDescriptors(std::move(functions)) {}

    const NVX4StitchedFunctionDescriptor* asStitchedFunction() const override { return this; }
    bool isEqual(const NVX4FunctionDescriptor&) const override;

    const NVXFunctionStitchingGraph functionGraph;
    const NVX4FunctionDescriptors functionDescriptors;
};

// The functions that are compiled into a stage.
struct NVX4StaticLinkingDescriptor {
    NVX4FunctionDescriptors functionDescriptors;
    NVX4FunctionDescriptors privateFunctionDescriptors;
    std::map<std::string, NVX4FunctionDescriptors> groups;
};

using NVX4BinaryFunctions = std::vector<Ref<NVX4BinaryFunction>>;

// The compiled code that is linked to a stage.
struct NVX4PipelineStageDynamicLinkingDescriptor {
    uint64_t maxCallStackDepth = 1;
    NVX4BinaryFunctions binaryLinkedFunctions;
    NVXDynamicLibraries preloadedLibraries;
};

struct NVX4RenderPipelineDynamicLinkingDescriptor {
    NVX4PipelineStageDynamicLinkingDescriptor vertexLinkingDescriptor;
    NVX4PipelineStageDynamicLinkingDescriptor fragmentLinkingDescriptor;
    NVX4PipelineStageDynamicLinkingDescriptor tileLinkingDescriptor;
    NVX4PipelineStageDynamicLinkingDescriptor objectLinkingDescriptor;
    NVX4PipelineStageDynamicLinkingDescriptor meshLinkingDescriptor;
};

// The binary functions to add to each stage of a pipeline that exists.
struct NVX4RenderPipelineBinaryFunctionsDescriptor {
    NVX4BinaryFunctions vertexAdditionalBinaryFunctions;
    NVX4BinaryFunctions fragmentAdditionalBinaryFunctions;
    NVX4BinaryFunctions tileAdditionalBinaryFunctions;
    NVX4BinaryFunctions objectAdditionalBinaryFunctions;
    NVX4BinaryFunctions meshAdditionalBinaryFunctions;
};
