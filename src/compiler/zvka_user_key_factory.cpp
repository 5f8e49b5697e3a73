/*
 * Builds the key of each pipeline stage from a descriptor, the device and the factory's options.
 * `newUnlinkedKey` fills in what all stages share, `newKey` adds framework data and the identities
 * of linked code, and the `Create` methods then describe the stage itself. The analysis keys stop
 * at the unlinked form and carry a flag of their own. The stage descriptions assign `cs.flags`
 * outright, so bits that are added with `|=` have to come after them.
 */
#include "compiler/zvka_user_key_factory.h"

#include "base/lock.h"
#include "base/state.h"
#include "hardware/zvka_sampler_descriptor.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

using Attachment = NVXRenderPipelineColorAttachmentDescriptor;
using FragmentContext = _ZVCFragmentContextStateZVP;

// The pipeline options that change the code.
constexpr NVXPipelineOption kKeyOptions =
    NVXPipelineOption::PerformanceStatistics | NVXPipelineOption::ResourcePatching | NVXPipelineOption::ResourceUsage;
// Used for vertex, mesh and object keys. A post-vertex dump therefore separates the variants of
// those stages but not those of compute, tile or fragment functions.
constexpr NVXPipelineOption kGeometryKeyOptions = kKeyOptions | NVXPipelineOption::PostVertexDump;

// One stage of a descriptor, with what the whole descriptor says about it.
struct StageSource {
    // Either the explicit request or a non-empty list is enough. The answer goes into the common
    // options word and, for compute, tile, fragment and vertex keys, into the stage's flags as
    // well.
    bool hasBinaryFunctions() const {
        return stage.supportAddingBinaryFunctions || !stage.linkedFunctions.binaryFunctions.empty();
    }

    // Held by value, because the callers pass the temporary that the descriptor's stage method may
    // return.
    NVXPipelineStage stage;
    // Borrowed from the descriptor, which must outlive this source. It stays null for tile
    // functions.
    const NVXDictionary* driverCompilerOptions = nullptr;
    bool supportIndirectCommandBuffers = false;
};

template <class Descriptor>
StageSource sourceOf(const Descriptor& descriptor, const NVXPipelineStage& stage) {
    return {stage, descriptor.driverCompilerOptions.get(), descriptor.supportIndirectCommandBuffers};
}

// Missing data and empty data both give an empty string, so keys do not tell them apart.
std::string copyOf(const NVXData* data) {
    return data ? std::string(data->bytes().begin(), data->bytes().end()) : std::string();
}

// What the descriptor and the options say. An analysis key has no device, and needs no more.
template <class Key>
Key newUnlinkedKey(const StageSource& source, const DeviceKeyState* device, NVXPipelineOption options,
                   NVXPipelineOption keyOptions) {
    Key key;
    key.cs.mutableBuffers = mutableBufferMask(source.stage.buffers);
    // The options word is given all pipeline options, not just those kept in the key. Supporting
    // indirect command buffers rules out bounds checks.
    key.cs.common = compileOptionsWord({.device = device,
                                        .driverCompilerOptions = source.driverCompilerOptions,
                                        .pipelineOptions = options,
                                        .mayLinkBinaryFunctions = source.hasBinaryFunctions(),
                                        .allowsBoundsChecks = !source.supportIndirectCommandBuffers});
    key.supportIndirectCommandBuffers = source.supportIndirectCommandBuffers;
    // Options outside the mask are dropped, since keys are compared by this field and would
    // otherwise differ for the same code.
    key.non_reflection_pipeline_options = options & keyOptions;
    return key;
}

template <class Key>
Key newKey(const UserProgramKeyFactory& factory, const StageSource& source, NVXPipelineOption keyOptions,
           bool takesFrameworkData = true) {
    Key key = newUnlinkedKey<Key>(source, &factory.device, factory.options, keyOptions);
    // Keys are compared by framework data too. Stages that leave it out can share a variant
    // between factories whose data differ.
    if (takesFrameworkData) key.frameworkData = copyOf(factory.frameworkData);
    // Once a dynamic library, a linked function or a private function is present, the key equals
    // no other. Binary functions are not counted here; they show only through
    // `hasBinaryFunctions`.
    key.linkedCode = LinkedCodeIdentities(factory.dynamicLibraries, source.stage.linkedFunctions);
    return key;
}

// This option is not among those kept in the key, so the trace buffer flag in `cs` is what
// separates the variants.
bool wantsTraceBuffer(NVXPipelineOption options) { return hasAny(options, NVXPipelineOption::ConstantSamplerInfo); }

NVXTextureWriteRoundingMode roundingModeOf(const NVXPipelineDescriptor& descriptor) {
    const NVXTextureWriteRoundingMode mode = descriptor.textureWriteRoundingMode;
    // Values past the last known mode fall back to the default, so that they cannot spill into the
    // flags word.
    return mode <= NVXTextureWriteRoundingMode::ToNearestEven ? mode : NVXTextureWriteRoundingMode::Default;
}

// Colour attachments.

uint64_t colorMaskBits(unsigned attachment, NVXColorWriteMask mask) {
    using State = _ZVCColorMaskState;
    // Each channel has its own group with one bit per attachment. For attachment 2 with red and
    // alpha, bit 2 (0x4) is set in the red and alpha groups and the other two stay 0.
    const auto bitIf = [&](NVXColorWriteMask channel) { return uint32_t{hasAny(mask, channel)} << attachment; };
    // An open mask sets only the unknown bit. The channel bits stay 0 whatever else the mask
    // holds, so all open masks of an attachment look alike.
    if (hasAny(mask, NVXColorWriteMask::Unspecialized)) return State::kMaskUnknown(1u << attachment);
    return State::kRedEnableBits(bitIf(NVXColorWriteMask::Red)) |
           State::kGreenEnableBits(bitIf(NVXColorWriteMask::Green)) |
           State::kBlueEnableBits(bitIf(NVXColorWriteMask::Blue)) |
           State::kAlphaEnableBits(bitIf(NVXColorWriteMask::Alpha));
}

// A stateless function leaves blending to linked code, and with the full override its write masks too.
void describeAttachments(FragmentContext& cs, const NVXRasterPipelineDescriptor& descriptor,
                         _ZVCStatelessPSOOverride stateless) {
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        // A copy, so that the overrides below do not reach the descriptor.
        Attachment attachment = descriptor.colorAttachments[index];
        // An attachment without a format keeps a zero blend word and no mask bits, so leftover
        // blend settings on it do not split keys.
        if (attachment.pixelFormat == NVXPixelFormat::Invalid) continue;
        // Any override opens the blending state, but only `Call` opens the write mask too. This
        // has to happen before the blend word and the mask bits are derived.
        if (stateless != _ZVCStatelessPSOOverride::Off) attachment.blendingState = NVXBlendingState::Unspecialized;
        if (stateless == _ZVCStatelessPSOOverride::Call) attachment.writeMask = NVXColorWriteMask::Unspecialized;
        cs.blendState[index] = blendWord(ZVKBlendState::of(attachment));
        cs.colorMaskState |= colorMaskBits(index, attachment.writeMask);
    }
}

uint32_t remapOf(NVXColorAttachmentMappingState mapping) {
    // `Unspecialized` itself is treated as identity. Only `Inherited` and values beyond
    // `Unspecialized` give the unknown remap.
    const bool isLateBound =
        mapping == NVXColorAttachmentMappingState::Inherited || mapping > NVXColorAttachmentMappingState::Unspecialized;
    return isLateBound ? _ZVCLogicalToPhysicalRemap::kUnknown : _ZVCLogicalToPhysicalRemap::kIdentity;
}

_ZVCDrawBufferState drawBufferStateOf(const NVXRasterPipelineDescriptor& descriptor,
                                      const FragmentOverrides& overrides) {
    // The pipeline state starts open and takes what the descriptor fixes. The overrides go to the
    // configuration instead, so the state still describes the descriptor alone.
    SpecializableRenderPipelineState pipeline;
    pipeline.specialize(descriptor);
    FramebufferCompilerConfig config;
    config.initialize(pipeline, overrides.stateless, overrides.lateBound);
    // Has to follow `initialize`, as it derives the returned state from the configuration.
    config.buildDrawBufferState();
    return config.drawBufferState;
}

_ZVCDrawBufferState drawBufferStateOf(const NVXTileRenderPipelineDescriptor& descriptor) {
    FramebufferCompilerConfig config;
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        config.setColorFormat(index, descriptor.colorAttachments[index].pixelFormat);
    }
    const auto rasterSamples = static_cast<uint8_t>(descriptor.rasterSampleCount);
    // A colour sample count of 0 means the raster count. With 4 raster samples and a colour count
    // of 0, both become 4.
    config.colorSampleCount =
        descriptor.colorSampleCount ? static_cast<uint8_t>(descriptor.colorSampleCount) : rasterSamples;
    // A kernel is not rasterised: it sees only the samples that are stored.
    const bool isKernel = descriptor.tileFunction && descriptor.tileFunction->functionType() == NVXFunctionType::Kernel;
    // With 4 raster and 2 colour samples, a kernel gets 2 and 2, while a fragment function gets 4
    // and 2. The colour count must be settled first. Without a tile function the raster count is
    // kept.
    config.rasterSampleCount = isKernel ? config.colorSampleCount : rasterSamples;
    config.buildDrawBufferState();
    return config.drawBufferState;
}

// Rasterisation.

struct PRIDStrategyWarnings {
    // Two flags, so that giving one warning does not silence the other.
    Platform::Once withTargets, withoutTargets;
};

// The translator strategies cannot multisample.
_ZVCPRIDAllocationStrategy usablePRIDStrategy(_ZVCPRIDAllocationStrategy wanted, const _ZVCDrawBufferState& ds) {
    using enum RenderTargetMode;
    // Either count is enough: 1 raster sample with 4 colour samples is multisampled as well.
    // Strategies other than the two translator ones pass through unchanged.
    const bool isMultisampled = ds.sampleCount() > 1 || ds.colorSampleCount() > 1;
    if (!isMultisampled || (wanted != Translator && wanted != OverlapTranslator)) return wanted;

    PRIDStrategyWarnings& warnings = Platform::state<PRIDStrategyWarnings>();
    // The replacement depends on whether there is an attachment to protect: conservative acquire
    // with one, none without. The warning is given once, but the switch is made on every call.
    if (ds.enabledBits() != 0) {
        warnings.withTargets.run([] {
            warn("WARNING: MSAA & logical translator PRID strategy requested, switching to conservative acquire\n\n");
        });
        return Conservative;
    }
    warnings.withoutTargets.run([] {
        warn(
            "WARNING: MSAA & logical translator PRID strategy requested & no render targets, switching to default\n\n");
    });
    return None;
}

uint32_t coverageBits(const NVXRasterPipelineDescriptor& descriptor) {
    using Word = _ZVCFragmentState;
    // Inversion counts only in OpenGL mode; elsewhere the descriptor's setting is ignored and does
    // not affect the key.
    const bool inverts = descriptor.openGLModeEnabled && descriptor.sampleCoverageInvert;
    // All samples are covered when the 32-bit mask is full and the coverage is exactly 1, or
    // exactly 0 when inverted. A full mask with a coverage of 0.5 sets the sample coverage bit,
    // and so does a coverage of 1 that is inverted.
    const bool coversAll =
        descriptor.sampleMask == ~uint32_t{0} && descriptor.sampleCoverage == (inverts ? 0.0f : 1.0f);
    return Word::kAlphaToCoverage(descriptor.alphaToCoverageEnabled) | Word::kAlphaToOne(descriptor.alphaToOneEnabled) |
           Word::kSampleCoverage(!coversAll) | Word::kSampleCoverageInvert(inverts);
}

uint32_t fixedFunctionBits(const NVXRasterPipelineDescriptor& descriptor) {
    using Word = _ZVCFragmentState;
    // Smooth points set two bits, as the point size has to be output along with the smoothing.
    uint32_t word =
        Word::kSmoothPoints(descriptor.pointSmoothEnabled) | Word::kOutputPointSize(descriptor.pointSmoothEnabled);
    // The operation is recorded only while it is enabled. Pipelines that have it off but name
    // different operations get the same word, and the alpha test below is handled likewise.
    if (descriptor.logicOperationEnabled) {
        word |= Word::kLogicOp(true) | Word::kLogicOpState(logicOperationCode(descriptor.logicOperation));
    }
    if (descriptor.alphaTestEnabled) {
        word |= Word::kAlphaTest(true) | Word::kAlphaTestFunc(compareCodeOf(descriptor.alphaTestFunction));
    }
    return word;
}

// Geometry stages.

void describeVertexStage(_ZVCVertexContextStateZVP& cs, const NVXRenderPipelineDescriptor& descriptor,
                         const StageSource& source) {
    // A default point size is asked for only when points reach the rasterizer. With rasterization
    // off, the topology makes no difference to this bit.
    const bool drawsPoints =
        descriptor.rasterizationEnabled && descriptor.inputPrimitiveTopology == NVXPrimitiveTopologyClass::Point;
    cs.depthCompareClampMask = descriptor.vertexDepthCompareClampMask;
    // Assigns the whole word, which would wipe bits set earlier. Position invariance, the trace
    // buffer and the analysis flag are therefore added by the callers afterwards.
    cs.flags = cs.kClipDistanceEnableMask(descriptor.clipDistanceEnableMask) |
               cs.kPartitionMode(descriptor.tessellationPartitionMode) |
               cs.kStepFunction(descriptor.tessellationFactorStepFunction) |
               cs.kTessFactorFormat(descriptor.tessellationFactorFormat) |
               cs.kVertexAmplificationMode(descriptor.vertexAmplificationMode) |
               cs.kMaxVertexAmplificationCount(descriptor.maxVertexAmplificationCount) |
               cs.kCustomBorderColor(descriptor.needsCustomBorderColorSamplers) | cs.kAddDefaultPointSize(drawsPoints) |
               cs.kSupportExternalVisibleFunctions(source.hasBinaryFunctions());
}

void describeMeshStage(_ZVCMeshContextStateZVP& cs, const MeshStagesDescriptor& descriptor) {
    cs.maxTotalThreadsPerThreadgroup = low32(descriptor.raster.maxTotalThreadsPerMeshThreadgroup);
    // The object key takes its payload length from the same descriptor field, so the two stages
    // agree on it.
    cs.payloadMemoryLength = low32(descriptor.payloadMemoryLength);
    // Also replaces the whole word; the object shader and analysis bits follow later.
    cs.flags = cs.kMaxVertexAmplificationCount(descriptor.raster.maxVertexAmplificationCount) |
               cs.kCustomBorderColor(descriptor.raster.needsCustomBorderColorSamplers);
}

template <class Key>
void feedFragmentStage(Key& key, FragmentProgramVaryings varyings, bool hasPrimId) {
    // Reads the varyings before the next line moves them away. The bit is added to flags that the
    // stage description has already assigned, so this step comes last in the vertex and mesh
    // methods.
    key.cs.flags |= key.cs.kManufactureUnlinkedVaryings(varyings.manufacture_unlinked_varyings);
    key.fv = std::move(varyings);
    key.hasPrimId = hasPrimId;
}

}  // namespace

ComputeProgramKey UserProgramKeyFactory::CreateComputeProgramKey(const NVXComputePipelineDescriptor& descriptor) const {
    const StageSource source = sourceOf(descriptor, descriptor.computeStage());
    auto key = newKey<ComputeProgramKey>(*this, source, kKeyOptions);
    _ZVCComputeStateZVP& cs = key.cs;
    cs.maxTotalThreadsPerThreadgroup = low32(descriptor.maxTotalThreadsPerThreadgroup);
    // The device's creation flags go into the key along with the descriptor's settings, so devices
    // created with different ones do not share variants.
    cs.flags = cs.kCustomBorderColor(descriptor.needsCustomBorderColorSamplers) |
               cs.kTextureWriteFPRoundingMode(roundingModeOf(descriptor)) |
               cs.kSupportExternalVisibleFunctions(source.hasBinaryFunctions()) |
               cs.kDisableLicm(isCompilerOptionOn(source.driverCompilerOptions, "zvk_disable_licm")) |
               cs.kSupportComputeSplitDispatch(device.flags.has(CreationFlag::ComputeSplitDispatch)) |
               cs.kEnableConservativeLMFencing(device.flags.has(CreationFlag::CompatSimdBarrier)) |
               cs.kEnableRTZFloatCastWA(device.flags.has(CreationFlag::ComputeProgramWorkaround)) |
               cs.kDebugTraceBufferEnabled(wantsTraceBuffer(options));
    return key;
}

TileProgramKey UserProgramKeyFactory::CreateTileProgramKey(const NVXTileRenderPipelineDescriptor& descriptor) const {
    // The driver compiler options do not reach tile functions.
    const StageSource source{descriptor.tileStage()};
    // Without driver options or an indirect command buffer setting in the source, the common word
    // rests on the device, the pipeline options and the binary functions.
    auto key = newKey<TileProgramKey>(*this, source, kKeyOptions, /*takesFrameworkData=*/false);
    key.ds = drawBufferStateOf(descriptor);
    // A tile descriptor gives only formats here, so each attachment that has one is taken as fully
    // writable. With formats on attachments 0 and 2, each of the four channel groups holds 0x5.
    // The blend words stay 0.
    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        if (descriptor.colorAttachments[index].pixelFormat == NVXPixelFormat::Invalid) continue;
        key.cs.colorMaskState |= colorMaskBits(index, NVXColorWriteMask::All);
    }
    key.cs.flags = FragmentContext::kTextureWriteFPRoundingMode(roundingModeOf(descriptor)) |
                   FragmentContext::kSupportExternalVisibleFunctions(source.hasBinaryFunctions());
    key.ts = {.maxTotalThreadsPerThreadgroup = low32(descriptor.maxTotalThreadsPerThreadgroup),
              .flags = _ZVCTileState::kDispatchSizeMatchesTileSize(descriptor.threadgroupSizeMatchesTileSize)};
    return key;
}

FragmentProgramKey UserProgramKeyFactory::CreateFragmentProgramKey(const NVXRasterPipelineDescriptor& descriptor,
                                                                   VertexProgramVaryings varyings,
                                                                   const FragmentOverrides& overrides) const {
    const StageSource source = sourceOf(descriptor, descriptor.fragmentStage());
    // Framework data is taken only in OpenGL mode; other fragment keys stay alike when it changes.
    auto key =
        newKey<FragmentProgramKey>(*this, source, kKeyOptions, /*takesFrameworkData=*/descriptor.openGLModeEnabled);
    key.vv = std::move(varyings);
    // Must precede the fragment state below, because the PRID strategy is chosen from the sample
    // counts and enabled attachments found here.
    key.ds = drawBufferStateOf(descriptor, overrides);

    FragmentContext& cs = key.cs;
    // Fills only the blend words and the write masks, so the assignment to `cs.flags` further down
    // loses nothing.
    describeAttachments(cs, descriptor, overrides.stateless);
    // The three parts set separate fields of one word and can be combined in any order.
    cs.fragmentState = coverageBits(descriptor) | fixedFunctionBits(descriptor) |
                       _ZVCFragmentState::kPRIDAllocationStrategy(usablePRIDStrategy(overrides.pridStrategy, key.ds));
    cs.depthCompareClampMask = descriptor.fragmentDepthCompareClampMask;
    cs.remap = remapOf(descriptor.colorAttachmentMappingState);
    // Both overrides are recorded here as well as in the draw buffer state, so keys differ by them
    // even when the attachments come out the same.
    cs.flags = cs.kOpenGLMode(descriptor.openGLModeEnabled) | cs.kUsesMeshShader(descriptor.usesMeshShader()) |
               cs.kCustomBorderColor(descriptor.needsCustomBorderColorSamplers) |
               cs.kTextureWriteFPRoundingMode(roundingModeOf(descriptor)) |
               cs.kSupportExternalVisibleFunctions(source.hasBinaryFunctions()) |
               cs.kEnableHLSLDiscardSemantics(device.flags.has(CreationFlag::CompatDiscard)) |
               cs.kDebugTraceBufferEnabled(wantsTraceBuffer(options)) | cs.kStatelessPSOOverride(overrides.stateless) |
               cs.kLBRTOverride(overrides.lateBound);
    return key;
}

VertexProgramKey UserProgramKeyFactory::CreateVertexProgramKey(const NVXRenderPipelineDescriptor& descriptor,
                                                               FragmentProgramVaryings varyings, bool hasPrimId) const {
    const StageSource source = sourceOf(descriptor, descriptor.vertexStage());
    auto key = newKey<VertexProgramKey>(*this, source, kGeometryKeyOptions);
    _ZVCVertexContextStateZVP& cs = key.cs;
    // Comes before the device and option bits, since it assigns the flags that they are added to.
    describeVertexStage(cs, descriptor, source);
    cs.flags |= cs.kPositionInvariance(device.flags.has(CreationFlag::CompatInvariant)) |
                cs.kEnableFMAFold(device.flags.has(CreationFlag::EnableFMAFold)) |
                cs.kDebugTraceBufferEnabled(wantsTraceBuffer(options));
    feedFragmentStage(key, std::move(varyings), hasPrimId);
    return key;
}

// Depends on the descriptor alone: no device, no pipeline options, no framework data and no linked
// code. The varyings are left empty, so one key serves whatever fragment function is paired with
// the vertex function.
VertexProgramKey UserProgramKeyFactory::CreateVertexAnalysisKey(const NVXRenderPipelineDescriptor& descriptor) {
    const StageSource source = sourceOf(descriptor, descriptor.vertexStage());
    auto key = newUnlinkedKey<VertexProgramKey>(source, nullptr, NVXPipelineOption::None, kGeometryKeyOptions);
    describeVertexStage(key.cs, descriptor, source);
    // Keeps this key from equalling that of an ordinary vertex variant with the same settings.
    key.cs.flags |= key.cs.kFlatVaryingAnalysis(true);
    return key;
}

MeshProgramKey UserProgramKeyFactory::CreateMeshProgramKey(const MeshStagesDescriptor& descriptor,
                                                           FragmentProgramVaryings varyings, bool hasPrimId) const {
    const NVXRasterPipelineDescriptor& raster = descriptor.raster;
    auto key = newKey<MeshProgramKey>(*this, sourceOf(raster, raster.meshStage()), kGeometryKeyOptions);
    describeMeshStage(key.cs, descriptor);
    // Whether an object function exists changes the mesh variant, so a mesh function used both
    // with and without one gets two keys.
    key.cs.flags |= key.cs.kNoObjectShader(!raster.objectFunction);
    feedFragmentStage(key, std::move(varyings), hasPrimId);
    return key;
}

MeshProgramKey UserProgramKeyFactory::CreateMeshAnalysisKey(const MeshStagesDescriptor& descriptor) const {
    const NVXRasterPipelineDescriptor& raster = descriptor.raster;
    // Unlike the vertex analysis key, this one takes the factory's options and framework data, and
    // so varies with the factory. The device and the linked code are still left out.
    auto key =
        newUnlinkedKey<MeshProgramKey>(sourceOf(raster, raster.meshStage()), nullptr, options, kGeometryKeyOptions);
    key.frameworkData = copyOf(frameworkData);
    describeMeshStage(key.cs, descriptor);
    key.cs.flags |= key.cs.kRunAnalysis(true);
    return key;
}

ObjectProgramKey UserProgramKeyFactory::CreateObjectProgramKey(const MeshStagesDescriptor& descriptor,
                                                               bool meshNeedsTGCounts,
                                                               bool meshNeedsOSGridPosition) const {
    const NVXRasterPipelineDescriptor& raster = descriptor.raster;
    auto key = newKey<ObjectProgramKey>(*this, sourceOf(raster, raster.objectStage()), kGeometryKeyOptions);
    _ZVCObjectContextStateZVP& cs = key.cs;
    // The object stage has its own threadgroup limit, separate from the one that
    // `describeMeshStage` reads.
    cs.maxTotalThreadsPerThreadgroup = low32(raster.maxTotalThreadsPerObjectThreadgroup);
    cs.payloadMemoryLength = low32(descriptor.payloadMemoryLength);
    // The first two bits describe what the mesh function needs from this stage. The caller has to
    // know them beforehand, as nothing here derives them from the descriptor.
    cs.flags = cs.kMeshNeedsTGCounts(meshNeedsTGCounts) | cs.kMeshNeedsOSGridPosition(meshNeedsOSGridPosition) |
               cs.kMaxVertexAmplificationCount(raster.maxVertexAmplificationCount);
    return key;
}

}  // namespace ZVK
