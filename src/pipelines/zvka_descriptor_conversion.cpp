/*
 * Turns the descriptors of the NVX4 interface into the classic ones that the rest of the pipeline
 * code takes. Each create function fills in the plain fields and the dynamic linking at once, then
 * starts the conversion of functions and static linking, whose results arrive through callbacks.
 * The callbacks share ownership of the result, write to it under its lock and note errors in its
 * `failure`. A returned descriptor may therefore still be incomplete. Compiler options are
 * converted apart from this, by the overloads at the end, which return option bits and edit a
 * given descriptor.
 */
#include "pipelines/zvka_descriptor_conversion.h"

namespace ZVK::Nuvra4To3ConversionUtility {
namespace {

using Option = NVXPipelineOption;

// Whether a stage may be left out. Such a stage's function, once named, must be made; a required stage without its
// function fails the classic descriptor's validation.
enum class Stage : bool { Required, Optional };

// The result is shared because each pending callback holds on to it, so it survives even if the
// caller lets go first. An empty label leaves the classic default in place.
template <class Classic>
ConvertedDescriptorRef<Classic> startConversion(const NVX4PipelineDescriptor& source,
                                                const ConversionContext& context) {
    auto converted = std::make_shared<ConvertedDescriptor<Classic>>();
    converted->descriptor.binaryArchives = context.archives;
    if (!source.label.empty()) converted->descriptor.label = source.label;
    return converted;
}

// Starts the making of one stage's function and stores it in `field` when it arrives. `Holder` is
// separate from `Classic` because a pointer to an inherited member has the type of the base class
// that declares it.
template <class Classic, class Holder>
void convertFunction(const Ref<NVX4FunctionDescriptor>& source, Ref<NVXFunction> Holder::*field, Stage stage,
                     const ConvertedDescriptorRef<Classic>& converted, const ConversionContext& context) {
    createFunction(source.get(), context, [converted, field, stage](Ref<NVXFunction> function, Ref<NVXError> error) {
        // The classic descriptor accepts a null function for an optional stage, so without this
        // record a fragment function that failed to compile would pass for a stage that was left
        // out. The compiler's own error is preferred to the general one.
        if (!function && stage == Stage::Optional) converted->failure.record(error ? error : missingFunctionError());
        std::lock_guard guard(converted->lock);
        converted->descriptor.*field = std::move(function);
    });
}

// Works like the conversion of a single function, but one callback delivers all the statically
// linked functions and groups of a stage.
template <class Classic, class Holder>
void convertLinkedFunctions(const NVX4StaticLinkingDescriptor& source, NVXLinkedFunctions Holder::*field,
                            const ConvertedDescriptorRef<Classic>& converted, const ConversionContext& context) {
    createLinkedFunctions(source, context,
                          [converted, field](NVXFunctions functions, NVXFunctions privateFunctions,
                                             NVXFunctionGroups groups, Ref<NVXError> failure) {
                              // Runs on success too, so a null failure must count as none.
                              converted->failure.record(std::move(failure));
                              std::lock_guard guard(converted->lock);
                              // The three fields are set one by one. Assigning a whole new
                              // structure would wipe the binary functions that the dynamic linking
                              // has already put into the same one.
                              NVXLinkedFunctions& linked = converted->descriptor.*field;
                              linked.functions = std::move(functions);
                              linked.privateFunctions = std::move(privateFunctions);
                              linked.groups = std::move(groups);
                          });
}

// Copies one stage's dynamic linking. It writes without the lock, so it has to run before any
// callback for this descriptor can be pending.
void applyLinking(const NVX4PipelineStageDynamicLinkingDescriptor& source, uint64_t& maxCallStackDepth,
                  NVXDynamicLibraries& preloadedLibraries, NVXLinkedFunctions& linked, FirstError& failure) {
    maxCallStackDepth = source.maxCallStackDepth;
    preloadedLibraries = source.preloadedLibraries;
    std::optional<NVXFunctions> binaries = getBinaryFunctions(source.binaryLinkedFunctions);
    // The call stack depth and the libraries are already set at this point; only the binary
    // functions stay as they were. The descriptor is marked as failed, so they are not silently
    // dropped.
    if (!binaries) return failure.record(missingFunctionError());
    linked.binaryFunctions = std::move(*binaries);
}

// Uses the source's indices on both arrays, so the target must have at least as many slots as the
// source.
void convertColorAttachments(const NVXRenderPipelineColorAttachmentDescriptorArray& source,
                             NVXRenderPipelineColorAttachmentDescriptorArray& target) {
    for (size_t i = 0; i < source.size(); ++i) {
        const NVXRenderPipelineColorAttachmentDescriptor& from = source[i];
        NVXRenderPipelineColorAttachmentDescriptor& to = target[i];
        to.pixelFormat = from.pixelFormat;
        to.writeMask = from.writeMask;
        to.blendingState = from.blendingState;
        // The factors and operations mean nothing without blending, so the target keeps its
        // defaults. Any state other than Disabled has them copied, even one that is not settled
        // yet.
        if (from.blendingState == NVXBlendingState::Disabled) continue;
        to.rgbBlendOperation = from.rgbBlendOperation;
        to.sourceRGBBlendFactor = from.sourceRGBBlendFactor;
        to.destinationRGBBlendFactor = from.destinationRGBBlendFactor;
        to.alphaBlendOperation = from.alphaBlendOperation;
        to.sourceAlphaBlendFactor = from.sourceAlphaBlendFactor;
        to.destinationAlphaBlendFactor = from.destinationAlphaBlendFactor;
    }
}

// What render and mesh descriptors share, up to the fields that each converts itself.
void convertRaster(const NVX4RasterPipelineDescriptor& source, NVXRasterPipelineDescriptor& target) {
    target.rasterSampleCount = source.rasterSampleCount;
    // The classic fields are plain bools, so any state other than Enabled becomes false.
    target.alphaToCoverageEnabled = source.alphaToCoverageState == NVX4FeatureState::Enabled;
    target.alphaToOneEnabled = source.alphaToOneState == NVX4FeatureState::Enabled;
    target.rasterizationEnabled = source.rasterizationEnabled;
    target.maxVertexAmplificationCount = source.maxVertexAmplificationCount;
    convertColorAttachments(source.colorAttachments, target.colorAttachments);
}

// The pass gives these.
void leaveDepthAndStencilOpen(NVXRasterPipelineDescriptor& target) {
    target.depthAttachmentPixelFormat = NVXPixelFormat::UnspecializedDepth;
    target.stencilAttachmentPixelFormat = NVXPixelFormat::UnspecializedStencil;
}

// A new dictionary, so that other descriptors that share the old one keep it. Null stays null if nothing is added.
Ref<NVXDictionary> copyOf(const Ref<NVXDictionary>& dictionary) {
    return dictionary ? makeRef<NVXDictionary>(dictionary->entries) : makeRef<NVXDictionary>();
}
// Avoids handing on an empty dictionary where there was none. If the original existed but was
// empty, the copy is returned, so that what was set does not turn into null.
Ref<NVXDictionary> unlessEmptyAndNew(Ref<NVXDictionary> copy, const Ref<NVXDictionary>& original) {
    return copy->entries.empty() && !original ? nullptr : copy;
}

// Splits the options in two: those with a classic option bit go into the returned value, those
// that the compiler knows by name go into the dictionary. The post-mesh dump needs both. The bits
// follow the options alone, whatever kind of pipeline the target describes.
NVXPipelineOption convertCommonOptions(const NVX4PipelineOptions& source, NVXPipelineDescriptor& target) {
    Option bits = Option::None;
    if (hasAny(source.shaderReflection, NVX4ShaderReflection::BindingInfo)) bits |= Option::BindingInfo;
    if (hasAny(source.shaderReflection, NVX4ShaderReflection::BufferTypeInfo)) bits |= Option::BufferTypeInfo;
    if (source.shaderValidation == NVXShaderValidation::Enabled) bits |= Option::ShaderValidation;
    if (source.enablePerformanceStatistics) bits |= Option::PerformanceStatistics;
    if (source.enablePostVertexDump) bits |= Option::PostVertexDump;
    if (source.enablePostMeshDump) bits |= Option::PostMeshDump;
    if (source.enableResourcePatchingInstrumentation) bits |= Option::ResourcePatching;
    if (source.enableResourceUsageInstrumentation) bits |= Option::ResourceUsage;

    // The additions go into a copy, on top of the entries that the descriptor already had.
    const Ref<NVXDictionary> options = copyOf(target.gpuCompilerSPIOptions);
    const auto add = [&](const char* entry) { options->set(entry, NVXValue()); };
    if (source.enablePostMeshDump) add("enable-post-mesh-dump-instrumentation");
    if (source.enableAccelerationStructureViewerInstrumentation)
        add("enable-acceleration-structure-viewer-intersect-instrumentation");
    // Read whether or not validation is enabled above, as the two settings are independent here.
    // Without a configuration none of these entries is added.
    if (const auto& checks = source.shaderValidationConfig) {
        // The disabling entry stands for a configuration with all five checks off, so it never
        // joins an enabling one from the same configuration. With only bounds and texture checks
        // on, the dictionary gains exactly those two entries.
        if (!checks->enableBoundsChecking && !checks->enableThreadgroupMemoryChecks && !checks->enableTextureChecks &&
            !checks->enableResourceUsageValidation && !checks->enableStackOverflow) {
            add("disable-shader-validation");
        }
        if (checks->enableBoundsChecking) add("enable-bounds-checking");
        if (checks->enableThreadgroupMemoryChecks) add("enable-threadgroup-memory-checks");
        if (checks->enableTextureChecks) add("enable-texture-checks");
        if (checks->enableResourceUsageValidation) add("enable-resource-usage-validation");
        if (checks->enableStackOverflow) add("enable-stack-overflow");
    }
    target.gpuCompilerSPIOptions = unlessEmptyAndNew(options, target.gpuCompilerSPIOptions);
    target.pluginData = source.pluginData;
    return bits;
}

// Zero means that no limit was asked for. It adds nothing, and a limit that the descriptor's
// dictionary already holds stays in force; any other value replaces it.
void convertRegisterLimit(const NVX4PipelineOptions& source, NVXPipelineDescriptor& target) {
    const Ref<NVXDictionary> options = copyOf(target.driverCompilerOptions);
    if (source.maxNumRegisters != 0) options->set("maxNumRegisters", source.maxNumRegisters);
    target.driverCompilerOptions = unlessEmptyAndNew(options, target.driverCompilerOptions);
}

}  // namespace

// `linking` may be null; the call stack depths, preloaded libraries and binary functions then keep
// the classic defaults.
ConvertedDescriptorRef<NVXRenderPipelineDescriptor> createNVXRenderPipelineDescriptor(
    const NVX4RenderPipelineDescriptor& source, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    const ConversionContext& context) {
    using Classic = NVXRenderPipelineDescriptor;
    auto converted = startConversion<Classic>(source, context);
    Classic& target = converted->descriptor;
    target.vertexDescriptor = source.vertexDescriptor;
    convertRaster(source, target);
    target.inputPrimitiveTopology = source.inputPrimitiveTopology;
    target.supportIndirectCommandBuffers = source.supportIndirectCommandBuffers != NVX4FeatureState::Disabled;
    target.resourceIndex = source.resourceIndex;
    target.forceResourceIndex = source.forceResourceIndex;
    target.supportAddingVertexBinaryFunctions = source.supportVertexBinaryLinking;
    target.supportAddingFragmentBinaryFunctions = source.supportFragmentBinaryLinking;
    // Has to come before the static linking below, whose callbacks write to the same
    // linked-function structures.
    if (linking) {
        applyLinking(linking->vertexLinkingDescriptor, target.maxVertexCallStackDepth, target.vertexPreloadedLibraries,
                     target.vertexLinkedFunctions, converted->failure);
        applyLinking(linking->fragmentLinkingDescriptor, target.maxFragmentCallStackDepth,
                     target.fragmentPreloadedLibraries, target.fragmentLinkedFunctions, converted->failure);
    }
    target.colorAttachmentMappingState = source.colorAttachmentMappingState;
    leaveDepthAndStencilOpen(target);

    // From here on callbacks may write to the descriptor, so each field that is set without the
    // lock is set above. The fragment stage is optional because a render pipeline may do without
    // one.
    convertFunction(source.vertexFunctionDescriptor, &Classic::vertexFunction, Stage::Required, converted, context);
    convertFunction(source.fragmentFunctionDescriptor, &Classic::fragmentFunction, Stage::Optional, converted, context);
    convertLinkedFunctions(source.vertexStaticLinkingDescriptor, &Classic::vertexLinkedFunctions, converted, context);
    convertLinkedFunctions(source.fragmentStaticLinkingDescriptor, &Classic::fragmentLinkedFunctions, converted,
                           context);
    return converted;
}

// Follows the same order as the render conversion: plain fields, then dynamic linking, then
// whatever finishes by callback.
ConvertedDescriptorRef<NVXMeshRenderPipelineDescriptor> createNVXMeshRenderPipelineDescriptor(
    const NVX4MeshRenderPipelineDescriptor& source, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    const ConversionContext& context) {
    using Classic = NVXMeshRenderPipelineDescriptor;
    auto converted = startConversion<Classic>(source, context);
    Classic& target = converted->descriptor;
    convertRaster(source, target);
    target.payloadMemoryLength = source.payloadMemoryLength;
    // The source gives only a total, while the classic field has three dimensions. A total of 1024
    // becomes 1024 by 1 by 1, which has the same product. Zero becomes zero in all three, so that
    // an unset limit still looks unset.
    const uint64_t grid = source.maxTotalThreadgroupsPerMeshGrid;
    target.maxThreadgroupsPerMeshGrid = grid == 0 ? NVXSize{0, 0, 0} : NVXSize{grid, 1, 1};
    target.maxTotalThreadsPerMeshThreadgroup = source.maxTotalThreadsPerMeshThreadgroup;
    target.maxTotalThreadsPerObjectThreadgroup = source.maxTotalThreadsPerObjectThreadgroup;
    target.requiredThreadsPerMeshThreadgroup = source.requiredThreadsPerMeshThreadgroup;
    target.requiredThreadsPerObjectThreadgroup = source.requiredThreadsPerObjectThreadgroup;
    target.meshThreadgroupSizeIsMultipleOfThreadExecutionWidth =
        source.meshThreadgroupSizeIsMultipleOfThreadExecutionWidth;
    target.objectThreadgroupSizeIsMultipleOfThreadExecutionWidth =
        source.objectThreadgroupSizeIsMultipleOfThreadExecutionWidth;
    target.supportIndirectCommandBuffers = source.supportIndirectCommandBuffers == NVX4FeatureState::Enabled;
    target.resourceIndex = source.resourceIndex;
    target.forceResourceIndex = source.forceResourceIndex;
    target.supportAddingMeshBinaryFunctions = source.supportMeshBinaryLinking;
    target.supportAddingObjectBinaryFunctions = source.supportObjectBinaryLinking;
    target.supportAddingFragmentBinaryFunctions = source.supportFragmentBinaryLinking;
    // Three stages can be linked here. The vertex and tile parts of the same linking descriptor
    // are not read.
    if (linking) {
        applyLinking(linking->meshLinkingDescriptor, target.maxMeshCallStackDepth, target.meshPreloadedLibraries,
                     target.meshLinkedFunctions, converted->failure);
        applyLinking(linking->objectLinkingDescriptor, target.maxObjectCallStackDepth, target.objectPreloadedLibraries,
                     target.objectLinkedFunctions, converted->failure);
        applyLinking(linking->fragmentLinkingDescriptor, target.maxFragmentCallStackDepth,
                     target.fragmentPreloadedLibraries, target.fragmentLinkedFunctions, converted->failure);
    }
    target.colorAttachmentMappingState = source.colorAttachmentMappingState;
    leaveDepthAndStencilOpen(target);

    // Only the mesh function is required. A missing object or fragment function is an error just
    // when its descriptor named one that could not be made.
    convertFunction(source.meshFunctionDescriptor, &Classic::meshFunction, Stage::Required, converted, context);
    convertFunction(source.objectFunctionDescriptor, &Classic::objectFunction, Stage::Optional, converted, context);
    convertFunction(source.fragmentFunctionDescriptor, &Classic::fragmentFunction, Stage::Optional, converted, context);
    convertLinkedFunctions(source.meshStaticLinkingDescriptor, &Classic::meshLinkedFunctions, converted, context);
    convertLinkedFunctions(source.objectStaticLinkingDescriptor, &Classic::objectLinkedFunctions, converted, context);
    convertLinkedFunctions(source.fragmentStaticLinkingDescriptor, &Classic::fragmentLinkedFunctions, converted,
                           context);
    return converted;
}

// A tile pipeline has a single stage, so its linking goes into the descriptor's unprefixed fields.
ConvertedDescriptorRef<NVXTileRenderPipelineDescriptor> createNVXTileRenderPipelineDescriptor(
    const NVX4TileRenderPipelineDescriptor& source, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    const ConversionContext& context) {
    using Classic = NVXTileRenderPipelineDescriptor;
    auto converted = startConversion<Classic>(source, context);
    Classic& target = converted->descriptor;
    target.threadgroupSizeMatchesTileSize = source.threadgroupSizeMatchesTileSize;
    target.maxTotalThreadsPerThreadgroup = source.maxTotalThreadsPerThreadgroup;
    target.requiredThreadsPerThreadgroup = source.requiredThreadsPerThreadgroup;
    target.rasterSampleCount = source.rasterSampleCount;
    // Only the formats are carried over; write masks and blending are not part of this conversion.
    for (size_t i = 0; i < source.colorAttachments.size(); ++i)
        target.colorAttachments[i].pixelFormat = source.colorAttachments[i].pixelFormat;
    target.supportAddingBinaryFunctions = source.supportBinaryLinking;
    // The linking descriptor is the one that render pipelines use, of which only the tile part
    // matters here.
    if (linking) {
        applyLinking(linking->tileLinkingDescriptor, target.maxCallStackDepth, target.preloadedLibraries,
                     target.linkedFunctions, converted->failure);
    }
    convertFunction(source.tileFunctionDescriptor, &Classic::tileFunction, Stage::Required, converted, context);
    convertLinkedFunctions(source.staticLinkingDescriptor, &Classic::linkedFunctions, converted, context);
    return converted;
}

// Here `linking` describes the one compute stage directly, not a set of stages as for the render
// kinds. Null leaves the classic defaults.
ConvertedDescriptorRef<NVXComputePipelineDescriptor> createNVXComputePipelineDescriptor(
    const NVX4ComputePipelineDescriptor& source, const NVX4PipelineStageDynamicLinkingDescriptor* linking,
    const ConversionContext& context) {
    using Classic = NVXComputePipelineDescriptor;
    auto converted = startConversion<Classic>(source, context);
    Classic& target = converted->descriptor;
    target.threadGroupSizeIsMultipleOfThreadExecutionWidth = source.threadGroupSizeIsMultipleOfThreadExecutionWidth;
    target.maxTotalThreadsPerThreadgroup = source.maxTotalThreadsPerThreadgroup;
    target.requiredThreadsPerThreadgroup = source.requiredThreadsPerThreadgroup;
    target.supportIndirectCommandBuffers = source.supportIndirectCommandBuffers == NVX4FeatureState::Enabled;
    target.resourceIndex = source.resourceIndex;
    target.forceResourceIndex = source.forceResourceIndex;
    target.supportAddingBinaryFunctions = source.supportBinaryLinking;
    if (linking)
        applyLinking(*linking, target.maxCallStackDepth, target.preloadedLibraries, target.linkedFunctions,
                     converted->failure);
    // No failure is recorded here if the function cannot be made. The field stays null, and
    // validation of the classic descriptor reports it.
    convertFunction(source.computeFunctionDescriptor, &Classic::computeFunction, Stage::Required, converted, context);
    convertLinkedFunctions(source.staticLinkingDescriptor, &Classic::linkedFunctions, converted, context);
    return converted;
}

// The caller must use the returned bits as well as the edited descriptor, since neither holds all
// the options.
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions& source, NVXRenderPipelineDescriptor& target) {
    const Option bits = convertCommonOptions(source, target);
    convertRegisterLimit(source, target);
    // The index has a meaning only with the dump. Otherwise the descriptor keeps the index that it
    // had.
    if (source.enablePostVertexDump) target.postVertexDumpBufferIndex = source.postVertexDumpBufferIndex;
    return bits;
}

NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions& source, NVXMeshRenderPipelineDescriptor& target) {
    const Option bits = convertCommonOptions(source, target);
    convertRegisterLimit(source, target);
    return bits;
}

// Unlike the other overloads, this one does not pass on a register limit.
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions& source, NVXTileRenderPipelineDescriptor& target) {
    return convertCommonOptions(source, target);
}

// Compute takes the common options and the register limit, and has no fields of its own to fill.
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions& source, NVXComputePipelineDescriptor& target) {
    const Option bits = convertCommonOptions(source, target);
    convertRegisterLimit(source, target);
    return bits;
}

}  // namespace ZVK::Nuvra4To3ConversionUtility
