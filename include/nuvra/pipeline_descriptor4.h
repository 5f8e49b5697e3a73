// The pipeline descriptors of the fourth API generation.
#pragma once

#include <variant>

#include <nuvra/function_descriptor4.h>
#include <nuvra/render_pipeline_descriptor.h>

// Plain value types carry the settings for making compute, render, mesh and tile pipelines.
// Settings common to all four sit in one base; render and mesh add a second shared layer for
// rasterization, while tile and compute build on the base directly.
// NVX4AnyRenderPipelineDescriptor holds one of the three render kinds by value, so code must visit
// it or ask for the exact alternative, as the shared layers are not alternatives themselves.
// Copying a descriptor copies its Ref members as references, so both copies name the same function
// descriptors and dictionaries.
class NVX4Archive;

// The two values are separate bits, so asking for both gives 1 | 2 = 3. They equal BindingInfo and
// BufferTypeInfo of NVXPipelineOption; its other reflection bits have no counterpart here.
enum class NVX4ShaderReflection : uint64_t { None = 0, BindingInfo = 1, BufferTypeInfo = 2 };
NVX_FLAGS(NVX4ShaderReflection);

// Three states rather than a bool, so that a descriptor that expresses no choice stays distinct
// from one that turns validation off.
enum class NVXShaderValidation : uint64_t { Default, Enabled, Disabled };

// For alpha to coverage, alpha to one and indirect command buffers.
enum class NVX4FeatureState : uint64_t { Disabled, Enabled };

struct NVXShaderValidationConfiguration {
    bool enableBoundsChecking = false;
    bool enableThreadgroupMemoryChecks = false;
    bool enableTextureChecks = false;
    bool enableResourceUsageValidation = false;
    bool enableStackOverflow = false;
};

struct NVX4PipelineOptions {
    NVX4ShaderReflection shaderReflection = NVX4ShaderReflection::None;
    NVXShaderValidation shaderValidation = NVXShaderValidation::Default;
    // Absent differs from present with every check false: a default-constructed configuration
    // still makes the optional engaged.
    std::optional<NVXShaderValidationConfiguration> shaderValidationConfig;
    uint64_t maxNumRegisters = 0;  // 0: no limit
    Ref<NVXDictionary> pluginData;

    bool enablePerformanceStatistics = false;
    bool enablePostVertexDump = false;
    uint64_t postVertexDumpBufferIndex = 0;
    bool enablePostMeshDump = false;
    bool enableAccelerationStructureViewerInstrumentation = false;
    bool enableResourcePatchingInstrumentation = false;
    bool enableResourceUsageInstrumentation = false;
};

struct NVX4CompilerTaskOptions {
    std::vector<Ref<NVX4Archive>> lookupArchives;  // searched before anything is compiled
};

// The one named option is bit 1, with value 2; bit 0 has no name here.
enum class NVX4BinaryFunctionOptions : uint64_t { None = 0, PipelineIndependent = 2 };
NVX_FLAGS(NVX4BinaryFunctionOptions);

struct NVX4BinaryFunctionDescriptor {
    std::string name;
    Ref<NVX4FunctionDescriptor> functionDescriptor;
    NVX4BinaryFunctionOptions options = NVX4BinaryFunctionOptions::None;
    NVX4PipelineOptions pipelineOptions;
};

// There is no virtual destructor and no kind tag, so copying a derived descriptor into this type
// slices off its stages, and the kind cannot be recovered from a reference to the base.
struct NVX4PipelineDescriptor {
    std::string label;
    NVX4PipelineOptions options;
};

struct NVX4ComputePipelineDescriptor : NVX4PipelineDescriptor {
    Ref<NVX4FunctionDescriptor> computeFunctionDescriptor;
    NVX4StaticLinkingDescriptor staticLinkingDescriptor;
    bool supportBinaryLinking = false;

    uint64_t maxTotalThreadsPerThreadgroup = 0;
    NVXSize requiredThreadsPerThreadgroup;
    bool threadGroupSizeIsMultipleOfThreadExecutionWidth = false;
    // A scoped enum, unlike the bool of the classic descriptor, so it does not convert in a
    // condition and has to be compared with Enabled.
    NVX4FeatureState supportIndirectCommandBuffers = NVX4FeatureState::Disabled;

    uint64_t resourceIndex = 0;
    bool forceResourceIndex = false;
};

// What render and mesh pipelines share. The depth and stencil formats are those of the pass.
struct NVX4RasterPipelineDescriptor : NVX4PipelineDescriptor {
    Ref<NVX4FunctionDescriptor> fragmentFunctionDescriptor;
    NVX4StaticLinkingDescriptor fragmentStaticLinkingDescriptor;
    bool supportFragmentBinaryLinking = false;

    NVXRenderPipelineColorAttachmentDescriptorArray colorAttachments;
    NVXColorAttachmentMappingState colorAttachmentMappingState = NVXColorAttachmentMappingState::Identity;

    bool rasterizationEnabled = true;
    uint64_t rasterSampleCount = 1;
    // With rasterSampleCount 4 and 0 here, the colour samples are 4 as well; a reader has to
    // resolve the 0 before using it as a count.
    uint64_t colorSampleCount = 0;  // 0: as many as the raster samples
    NVX4FeatureState alphaToCoverageState = NVX4FeatureState::Disabled;
    NVX4FeatureState alphaToOneState = NVX4FeatureState::Disabled;
    uint64_t maxVertexAmplificationCount = 1;
    NVX4FeatureState supportIndirectCommandBuffers = NVX4FeatureState::Disabled;

    uint64_t resourceIndex = 0;
    bool forceResourceIndex = false;
};

// As the first alternative of NVX4AnyRenderPipelineDescriptor, this is what a default-constructed
// variant holds: a render descriptor with null functions, not an empty state.
struct NVX4RenderPipelineDescriptor : NVX4RasterPipelineDescriptor {
    Ref<NVX4FunctionDescriptor> vertexFunctionDescriptor;
    NVX4StaticLinkingDescriptor vertexStaticLinkingDescriptor;
    bool supportVertexBinaryLinking = false;

    std::optional<NVXVertexDescriptor> vertexDescriptor;
    NVXPrimitiveTopologyClass inputPrimitiveTopology = NVXPrimitiveTopologyClass::Unspecified;
};

struct NVX4MeshRenderPipelineDescriptor : NVX4RasterPipelineDescriptor {
    Ref<NVX4FunctionDescriptor> objectFunctionDescriptor;
    NVX4StaticLinkingDescriptor objectStaticLinkingDescriptor;
    bool supportObjectBinaryLinking = false;
    uint64_t maxTotalThreadsPerObjectThreadgroup = 0;
    NVXSize requiredThreadsPerObjectThreadgroup;
    bool objectThreadgroupSizeIsMultipleOfThreadExecutionWidth = false;

    Ref<NVX4FunctionDescriptor> meshFunctionDescriptor;
    NVX4StaticLinkingDescriptor meshStaticLinkingDescriptor;
    bool supportMeshBinaryLinking = false;
    uint64_t maxTotalThreadsPerMeshThreadgroup = 0;
    NVXSize requiredThreadsPerMeshThreadgroup;
    bool meshThreadgroupSizeIsMultipleOfThreadExecutionWidth = false;

    uint64_t payloadMemoryLength = 0;
    uint64_t maxTotalThreadgroupsPerMeshGrid = 0;
};

// Not a raster descriptor, so a field added to NVX4RasterPipelineDescriptor does not reach it; its
// sample count and colour attachments are its own, the latter of a different array type.
struct NVX4TileRenderPipelineDescriptor : NVX4PipelineDescriptor {
    Ref<NVX4FunctionDescriptor> tileFunctionDescriptor;
    NVX4StaticLinkingDescriptor staticLinkingDescriptor;
    bool supportBinaryLinking = false;

    NVXTileRenderPipelineColorAttachmentDescriptorArray colorAttachments;
    uint64_t rasterSampleCount = 1;

    uint64_t maxTotalThreadsPerThreadgroup = 0;
    NVXSize requiredThreadsPerThreadgroup;
    bool threadgroupSizeMatchesTileSize = false;
};

// Any descriptor that makes a render pipeline state.
using NVX4AnyRenderPipelineDescriptor =
    std::variant<NVX4RenderPipelineDescriptor, NVX4MeshRenderPipelineDescriptor, NVX4TileRenderPipelineDescriptor>;
