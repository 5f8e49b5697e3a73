#pragma once

#include <span>

#include <nuvra/function_table.h>
#include <nuvra/program_address_table.h>

class NVX4BinaryFunction;
class NVX4FunctionDescriptor;
class NVXComputePipelineReflection;
class NVXDebugInstrumentationData;
class NVXError;
class NVXFunction;
class NVXFunctionReflection;

enum class NVXRenderStages : uint64_t { None = 0, Vertex = 1, Fragment = 2, Tile = 4, Object = 8, Mesh = 16 };
NVX_FLAGS(NVXRenderStages);

// Made from a render, mesh or tile pipeline descriptor.
class NVXRenderPipelineState : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::RenderPipeline; }

    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }

    // As the descriptor gave them; false or 0 for a pipeline of another kind.
    virtual bool supportIndirectCommandBuffers() const = 0;
    virtual bool threadgroupSizeMatchesTileSize() const = 0;
    virtual NVXSize requiredThreadsPerTileThreadgroup() const = 0;
    virtual NVXSize requiredThreadsPerObjectThreadgroup() const = 0;
    virtual NVXSize requiredThreadsPerMeshThreadgroup() const = 0;
    virtual uint64_t maxTotalThreadgroupsPerMeshGrid() const = 0;

    // Of one stage. Null unless the pipeline was made for shader validation.
    virtual Ref<NVXDebugInstrumentationData> debugInstrumentationData(NVXRenderStages) const = 0;
};

class NVXComputePipelineState : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::ComputePipeline; }

    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }

    // As the descriptor gave them.
    virtual bool supportIndirectCommandBuffers() const = 0;
    virtual NVXSize requiredThreadsPerThreadgroup() const = 0;

    virtual uint64_t threadExecutionWidth() const = 0;
    virtual uint64_t maxTotalThreadsPerThreadgroup() const = 0;
    virtual uint64_t staticThreadgroupMemoryLength() const = 0;
    virtual uint64_t imageblockMemoryLengthForDimensions(NVXSize) const = 0;
    uint64_t imageBlockMemoryLengthForDimensions(NVXSize size) const {
        return imageblockMemoryLengthForDimensions(size);
    }

    virtual uint64_t uniqueIdentifier() const = 0;

    // Null for a function that the pipeline has not linked. A handle lasts as long as the pipeline.
    virtual NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*) const = 0;
    virtual NVXFunctionHandle* functionHandleWithName(const std::string& name) const = 0;
    virtual NVXFunctionHandle* functionHandleWithBinaryFunction(const NVX4BinaryFunction*) const = 0;
    virtual Ref<NVXVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(
        const NVXVisibleFunctionTableDescriptor&) = 0;
    virtual Ref<NVXIntersectionFunctionTable> newIntersectionFunctionTableWithDescriptor(
        const NVXIntersectionFunctionTableDescriptor&) = 0;

    // A pipeline that can also call these functions, which have been compiled apart. Nothing is compiled.
    virtual Ref<NVXComputePipelineState> newComputePipelineStateWithAdditionalBinaryFunctions(
        const std::vector<Ref<NVXFunction>>&, std::span<const uint64_t> resourceIndices, Ref<NVXError>* error) = 0;
    Ref<NVXComputePipelineState> newComputePipelineStateWithAdditionalBinaryFunctions(
        const std::vector<Ref<NVXFunction>>& functions, Ref<NVXError>* error) {
        return newComputePipelineStateWithAdditionalBinaryFunctions(functions, {}, error);
    }
    virtual Ref<NVXComputePipelineState> newComputePipelineStateWithBinaryFunctions(
        const std::vector<Ref<NVX4BinaryFunction>>&, Ref<NVXError>* error) = 0;

    // For tools.
    virtual Ref<NVXComputePipelineReflection> reflection() const = 0;
    virtual Ref<NVXFunctionReflection> functionReflectionWithFunctionDescriptor(NVX4FunctionDescriptor*) const = 0;
    virtual NVXBinariesByLabel pipelineBinaries() const = 0;
    virtual uint32_t getComputeKernelTelemetryID() const = 0;
    // Null unless the pipeline was made for shader validation.
    virtual Ref<NVXDebugInstrumentationData> debugInstrumentationData() const = 0;
};
