#pragma once

#include <span>

#include <nuvra/function_table.h>
#include <nuvra/pipeline_descriptor4.h>
#include <nuvra/program_address_table.h>

class NVX4BinaryFunction;
class NVX4FunctionDescriptor;
class NVXComputePipelineReflection;
class NVXDebugInstrumentationData;
class NVXError;
class NVXFunction;
class NVXFunctionReflection;
class NVXRenderPipelineReflection;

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

    // Each limit is 0 without its stage; the first is the tile stage's.
    virtual uint64_t maxTotalThreadsPerThreadgroup() const = 0;
    virtual uint64_t maxTotalThreadsPerObjectThreadgroup() const = 0;
    virtual uint64_t maxTotalThreadsPerMeshThreadgroup() const = 0;
    virtual uint64_t objectThreadExecutionWidth() const = 0;
    virtual uint64_t meshThreadExecutionWidth() const = 0;
    virtual uint64_t staticThreadgroupMemoryLength() const = 0;
    virtual uint64_t maxTileStorageLength() const = 0;
    virtual uint64_t imageblockSampleLength() const = 0;
    virtual uint64_t imageblockMemoryLengthForDimensions(NVXSize) const = 0;
    uint64_t imageBlockSampleLength() const { return imageblockSampleLength(); }
    uint64_t imageBlockMemoryLengthForDimensions(NVXSize size) const {
        return imageblockMemoryLengthForDimensions(size);
    }
    virtual uint64_t uniqueIdentifier() const = 0;

    // These are null unless they are given exactly one stage. A handle lasts as long as the pipeline.
    virtual NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*, NVXRenderStages) const = 0;
    virtual NVXFunctionHandle* functionHandleWithName(const std::string& name, NVXRenderStages) const = 0;
    virtual NVXFunctionHandle* functionHandleWithBinaryFunction(const NVX4BinaryFunction*, NVXRenderStages) const = 0;
    virtual Ref<NVXVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(const NVXVisibleFunctionTableDescriptor&,
                                                                               NVXRenderStages) = 0;
    virtual Ref<NVXIntersectionFunctionTable> newIntersectionFunctionTableWithDescriptor(
        const NVXIntersectionFunctionTableDescriptor&, NVXRenderStages) = 0;

    // The same, by the stage's name.
    NVXFunctionHandle* vertexFunctionHandleWithFunction(const NVXFunction* function) const {
        return functionHandleWithFunction(function, NVXRenderStages::Vertex);
    }
    NVXFunctionHandle* fragmentFunctionHandleWithFunction(const NVXFunction* function) const {
        return functionHandleWithFunction(function, NVXRenderStages::Fragment);
    }
    NVXFunctionHandle* tileFunctionHandleWithFunction(const NVXFunction* function) const {
        return functionHandleWithFunction(function, NVXRenderStages::Tile);
    }
    NVXFunctionHandle* objectFunctionHandleWithFunction(const NVXFunction* function) const {
        return functionHandleWithFunction(function, NVXRenderStages::Object);
    }
    NVXFunctionHandle* meshFunctionHandleWithFunction(const NVXFunction* function) const {
        return functionHandleWithFunction(function, NVXRenderStages::Mesh);
    }
    Ref<NVXVisibleFunctionTable> newVisibleFunctionTableFromVertexStageWithDescriptor(
        const NVXVisibleFunctionTableDescriptor& descriptor) {
        return newVisibleFunctionTableWithDescriptor(descriptor, NVXRenderStages::Vertex);
    }
    Ref<NVXVisibleFunctionTable> newVisibleFunctionTableFromFragmentStageWithDescriptor(
        const NVXVisibleFunctionTableDescriptor& descriptor) {
        return newVisibleFunctionTableWithDescriptor(descriptor, NVXRenderStages::Fragment);
    }
    Ref<NVXVisibleFunctionTable> newVisibleFunctionTableFromTileStageWithDescriptor(
        const NVXVisibleFunctionTableDescriptor& descriptor) {
        return newVisibleFunctionTableWithDescriptor(descriptor, NVXRenderStages::Tile);
    }

    // A pipeline that can also call these functions, which have been compiled apart. Nothing is compiled, and the
    // functions for stages that the pipeline lacks are ignored.
    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithAdditionalBinaryFunctions(
        const NVXRenderPipelineFunctionsDescriptor&, Ref<NVXError>* error) = 0;
    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithBinaryFunctions(
        const NVX4RenderPipelineBinaryFunctionsDescriptor&, Ref<NVXError>* error) = 0;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithAdditionalBinaryFunctions(const NVXFunctions& vertex,
                                                                                    const NVXFunctions& fragment,
                                                                                    Ref<NVXError>* error) {
        NVXRenderPipelineFunctionsDescriptor functions;
        functions.vertexAdditionalBinaryFunctions = vertex;
        functions.fragmentAdditionalBinaryFunctions = fragment;
        return newRenderPipelineStateWithAdditionalBinaryFunctions(functions, error);
    }
    Ref<NVXRenderPipelineState> newTileRenderPipelineStateWithAdditionalBinaryFunctions(const NVXFunctions& tile,
                                                                                        Ref<NVXError>* error) {
        NVXRenderPipelineFunctionsDescriptor functions;
        functions.tileAdditionalBinaryFunctions = tile;
        return newRenderPipelineStateWithAdditionalBinaryFunctions(functions, error);
    }

    // Of the pipeline's kind. If the pipeline leaves anything open, it shows the colour attachments as they stand.
    virtual NVX4AnyRenderPipelineDescriptor newRenderPipelineDescriptorForSpecialization() const = 0;

    // For tools.
    virtual Ref<NVXRenderPipelineReflection> reflection() const = 0;
    virtual Ref<NVXFunctionReflection> functionReflectionWithFunctionDescriptor(NVX4FunctionDescriptor*,
                                                                                NVXRenderStages) const = 0;
    virtual NVXBinariesByLabel pipelineBinaries() const = 0;
    virtual uint32_t getVertexShaderTelemetryID() const = 0;
    virtual uint32_t getFragmentShaderTelemetryID() const = 0;
    // One stage's object file, if the device keeps those, or else its machine code. Null without the stage.
    virtual Ref<NVXData> newShaderDebugInfo(NVXRenderStages) const = 0;
    Ref<NVXData> newVertexShaderDebugInfo() const { return newShaderDebugInfo(NVXRenderStages::Vertex); }
    Ref<NVXData> newFragmentShaderDebugInfo() const { return newShaderDebugInfo(NVXRenderStages::Fragment); }
    Ref<NVXData> newTileShaderDebugInfo() const { return newShaderDebugInfo(NVXRenderStages::Tile); }
    Ref<NVXData> newObjectShaderDebugInfo() const { return newShaderDebugInfo(NVXRenderStages::Object); }
    Ref<NVXData> newMeshShaderDebugInfo() const { return newShaderDebugInfo(NVXRenderStages::Mesh); }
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
