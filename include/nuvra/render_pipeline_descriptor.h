// The classic descriptors of render, mesh and tile pipelines.
#pragma once

#include <nuvra/blending.h>
#include <nuvra/pipeline_descriptor.h>

enum class NVXPrimitiveTopologyClass : uint64_t { Unspecified, Point, Line, Triangle };

enum class NVXVertexAmplificationMode : uint64_t { Auto, Instancing };

enum class NVXTessellationPartitionMode : uint64_t { Pow2, Integer, FractionalOdd, FractionalEven };

enum class NVXTessellationFactorStepFunction : uint64_t { Constant, PerPatch, PerInstance, PerPatchAndPerInstance };

enum class NVXTessellationFactorFormat : uint64_t { Half, Float };

enum class NVXTessellationControlPointIndexType : uint64_t { None, UInt16, UInt32 };

inline constexpr uint64_t kNVXNoVisibilityGroup = ~uint64_t{0};

// What render and mesh pipelines share: rasterization, and the object, mesh and fragment stages.
struct NVXRasterPipelineDescriptor : NVXPipelineDescriptor {
    Ref<NVXFunction> objectFunction;
    NVXPipelineBufferDescriptorArray objectBuffers;
    NVXLinkedFunctions objectLinkedFunctions;
    NVXDynamicLibraries objectPreloadedLibraries;
    uint64_t maxObjectCallStackDepth = 1;
    bool supportAddingObjectBinaryFunctions = false;
    uint64_t maxTotalThreadsPerObjectThreadgroup = 0;  // 0: whatever the function allows

    Ref<NVXFunction> meshFunction;
    NVXPipelineBufferDescriptorArray meshBuffers;
    NVXLinkedFunctions meshLinkedFunctions;
    NVXDynamicLibraries meshPreloadedLibraries;
    uint64_t maxMeshCallStackDepth = 1;
    bool supportAddingMeshBinaryFunctions = false;
    uint64_t maxTotalThreadsPerMeshThreadgroup = 0;

    Ref<NVXFunction> fragmentFunction;
    NVXPipelineBufferDescriptorArray fragmentBuffers;
    NVXLinkedFunctions fragmentLinkedFunctions;
    NVXDynamicLibraries fragmentPreloadedLibraries;
    uint64_t maxFragmentCallStackDepth = 1;
    bool supportAddingFragmentBinaryFunctions = false;
    uint32_t fragmentDepthCompareClampMask = 0;  // bit i: sampler i clamps its reference value

    NVXRenderPipelineColorAttachmentDescriptorArray colorAttachments;
    NVXColorAttachmentMappingState colorAttachmentMappingState = NVXColorAttachmentMappingState::Identity;
    NVXPixelFormat depthAttachmentPixelFormat = NVXPixelFormat::Invalid;
    NVXPixelFormat stencilAttachmentPixelFormat = NVXPixelFormat::Invalid;

    bool rasterizationEnabled = true;
    uint64_t rasterSampleCount = 1;
    uint64_t colorSampleCount = 0;  // 0: as many as the raster samples
    uint32_t sampleMask = 0xFFFFFFFF;
    float sampleCoverage = 1;
    bool alphaToCoverageEnabled = false;
    bool alphaToOneEnabled = false;

    uint64_t maxVertexAmplificationCount = 1;
    NVXVertexAmplificationMode vertexAmplificationMode = NVXVertexAmplificationMode::Auto;
    uint8_t clipDistanceEnableMask = 0xFF;
    bool supportIndirectCommandBuffers = false;
    uint64_t explicitVisibilityGroupID = kNVXNoVisibilityGroup;

    // Fixed-function state for layers that put older APIs on top of this one.
    bool openGLModeEnabled = false;
    bool sampleCoverageInvert = false;
    bool pointSmoothEnabled = false;
    bool logicOperationEnabled = false;
    NVXLogicOperation logicOperation = NVXLogicOperation::Clear;
    bool alphaTestEnabled = false;
    NVXCompareFunction alphaTestFunction = NVXCompareFunction::Never;

    bool usesMeshShader() const { return bool(meshFunction); }
    NVXPipelineStage objectStage() const {
        return {objectFunction.get(),     objectBuffers,           objectLinkedFunctions,
                objectPreloadedLibraries, maxObjectCallStackDepth, supportAddingObjectBinaryFunctions};
    }
    NVXPipelineStage meshStage() const {
        return {meshFunction.get(),     meshBuffers,           meshLinkedFunctions,
                meshPreloadedLibraries, maxMeshCallStackDepth, supportAddingMeshBinaryFunctions};
    }
    NVXPipelineStage fragmentStage() const {
        return {fragmentFunction.get(),     fragmentBuffers,           fragmentLinkedFunctions,
                fragmentPreloadedLibraries, maxFragmentCallStackDepth, supportAddingFragmentBinaryFunctions};
    }

    // For the driver: opaque bytes that follow what the compiler needs beyond the driver's key, and nothing else.
    // `flags` is the driver's own word. Object data exists even without an object function.
    Ref<NVXData> newSerializedObjectDataWithFlags(uint64_t flags, NVXPipelineOption, Ref<NVXError>* error) const;
    Ref<NVXData> newSerializedMeshDataWithFlags(uint64_t flags, NVXPipelineOption, Ref<NVXError>* error) const;
    Ref<NVXData> newSerializedFragmentDataWithFlags(uint64_t flags, NVXPipelineOption) const;
};

// With a mesh function, that takes the vertex function's place.
struct NVXRenderPipelineDescriptor : NVXRasterPipelineDescriptor {
    Ref<NVXFunction> vertexFunction;
    NVXPipelineBufferDescriptorArray vertexBuffers;
    NVXLinkedFunctions vertexLinkedFunctions;
    NVXDynamicLibraries vertexPreloadedLibraries;
    uint64_t maxVertexCallStackDepth = 1;
    bool supportAddingVertexBinaryFunctions = false;
    uint32_t vertexDepthCompareClampMask = 0;
    std::optional<NVXVertexDescriptor> vertexDescriptor;
    NVXPrimitiveTopologyClass inputPrimitiveTopology = NVXPrimitiveTopologyClass::Unspecified;
    uint64_t postVertexDumpBufferIndex = 0;

    uint64_t maxTessellationFactor = 16;
    bool tessellationFactorScaleEnabled = false;
    NVXTessellationPartitionMode tessellationPartitionMode = NVXTessellationPartitionMode::Pow2;
    NVXTessellationFactorFormat tessellationFactorFormat = NVXTessellationFactorFormat::Half;
    NVXTessellationFactorStepFunction tessellationFactorStepFunction = NVXTessellationFactorStepFunction::Constant;
    NVXTessellationControlPointIndexType tessellationControlPointIndexType = NVXTessellationControlPointIndexType::None;
    NVXWinding tessellationOutputWindingOrder = NVXWinding::Clockwise;

    // The limits of a mesh stage: its grid and its payload. 0 leaves them to the object function.
    NVXSize maxPipelineChildren;
    uint64_t pipelineMemoryLength = 0;

    NVXPipelineStage vertexStage() const {
        return {vertexFunction.get(),     vertexBuffers,           vertexLinkedFunctions,
                vertexPreloadedLibraries, maxVertexCallStackDepth, supportAddingVertexBinaryFunctions};
    }

    // The rest is for the driver.
    bool validateWithDevice(const NVXDevice*, Ref<NVXError>* error) const;
    // Null, with an error, when the vertex descriptor is not sound.
    Ref<NVXData> newSerializedVertexDataWithFlags(uint64_t flags, NVXPipelineOption, Ref<NVXError>* error) const;
    Ref<NVXData> newPipelineScript() const;
};

struct NVXMeshRenderPipelineDescriptor : NVXRasterPipelineDescriptor {
    // 0 leaves these to the object function.
    NVXSize maxThreadgroupsPerMeshGrid;
    uint64_t payloadMemoryLength = 0;

    NVXSize requiredThreadsPerObjectThreadgroup;
    NVXSize requiredThreadsPerMeshThreadgroup;
    bool objectThreadgroupSizeIsMultipleOfThreadExecutionWidth = false;
    bool meshThreadgroupSizeIsMultipleOfThreadExecutionWidth = false;

    uint64_t maxTotalThreadgroupsPerMeshGrid() const {
        return maxThreadgroupsPerMeshGrid.width * maxThreadgroupsPerMeshGrid.height * maxThreadgroupsPerMeshGrid.depth;
    }

    // The rest is for the driver.
    bool validateWithDevice(const NVXDevice*, Ref<NVXError>* error) const;
    Ref<NVXData> newPipelineScript() const;
};

struct NVXTileRenderPipelineDescriptor : NVXPipelineDescriptor {
    Ref<NVXFunction> tileFunction;  // a kernel or a fragment function
    NVXPipelineBufferDescriptorArray tileBuffers;
    NVXLinkedFunctions linkedFunctions;
    NVXDynamicLibraries preloadedLibraries;
    uint64_t maxCallStackDepth = 1;
    bool supportAddingBinaryFunctions = false;

    NVXTileRenderPipelineColorAttachmentDescriptorArray colorAttachments;
    uint64_t rasterSampleCount = 1;
    uint64_t colorSampleCount = 0;  // 0: as many as the raster samples

    uint64_t maxTotalThreadsPerThreadgroup = 0;  // 0: whatever the function allows
    NVXSize requiredThreadsPerThreadgroup;
    bool threadgroupSizeMatchesTileSize = false;

    NVXPipelineStage tileStage() const {
        return {tileFunction.get(), tileBuffers,       linkedFunctions,
                preloadedLibraries, maxCallStackDepth, supportAddingBinaryFunctions};
    }

    // The rest is for the driver.
    bool validateWithDevice(const NVXDevice*, Ref<NVXError>* error) const;
    Ref<NVXData> newSerializedTileDataWithFlags(uint64_t flags, NVXPipelineOption, Ref<NVXError>* error) const;
    Ref<NVXData> newPipelineScript() const;
};

// The binary functions to add to each stage of a pipeline that exists.
struct NVXRenderPipelineFunctionsDescriptor {
    NVXFunctions vertexAdditionalBinaryFunctions;
    NVXFunctions fragmentAdditionalBinaryFunctions;
    NVXFunctions tileAdditionalBinaryFunctions;
    NVXFunctions objectAdditionalBinaryFunctions;
    NVXFunctions meshAdditionalBinaryFunctions;

    // The slot for each function's handle. This GPU family has no use for them.
    std::vector<uint64_t> vertexAdditionalBinaryFunctionResourceIndices;
    std::vector<uint64_t> fragmentAdditionalBinaryFunctionResourceIndices;
    std::vector<uint64_t> tileAdditionalBinaryFunctionResourceIndices;
    std::vector<uint64_t> objectAdditionalBinaryFunctionResourceIndices;
    std::vector<uint64_t> meshAdditionalBinaryFunctionResourceIndices;
};
