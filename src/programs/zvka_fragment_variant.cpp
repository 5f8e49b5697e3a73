/*
 * Turns a compile reply and a program key into an application's fragment variant.
 * FragmentFunctionInfo gathers what the reply and key say about inputs, registers, framebuffer
 * access and the pass, and builds the hidden-surface words at once if the key settles formats,
 * write masks and blending. The variant holds this constant record beside its state-load state,
 * and passes finalising and runtime updates on to that state. Cloning copies both members and ties
 * the new state to the clone's code.
 */
#include "programs/zvka_fragment_variant.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "compiler/zvka_stage_keys.h"

namespace ZVK {

using ZVCCodeGenerator::IterationKind;
using ZVCMetadata::orEmpty;

namespace {

const ZVCCodeGenerator::FragmentShaderInfo& fragmentInfoOf(const ZVCDeserializedReply& reply) {
    return orEmpty(orEmpty(reply.backendMetadata()).fragment());
}

const ZVCCodeTranslator::FragmentInfo& fragmentLinkOf(const ZVCDeserializedReply& reply) {
    return orEmpty(orEmpty(reply.linkMetadata()).fragment());
}

const ZVCCodeTranslator::PassMasks& passMasksOf(const ZVCDeserializedReply& reply) {
    return orEmpty(orEmpty(reply.linkMetadata()).passMasks());
}

// Each Access is filled by position with mask, float mask, wide mask and sizes. All four have the
// same type, so swapped arguments would still compile. The tests against 0 are needed because
// braces do not allow an integer to narrow to bool.
FramebufferAccessInfo framebufferAccessOf(const ZVCCodeTranslator::FragmentInfo& link) {
    return {
        .reads = {link.readMask(), link.readFloatMask(), link.readWideMask(), link.readSizes()},
        .writes = {link.writeMask(), link.writeFloatMask(), link.writeWideMask(), link.writeSizes()},
        .secondWrites = {link.secondWriteMask(), link.secondWriteFloatMask(), link.secondWriteWideMask(),
                         link.secondWriteSizes()},
        .undefinedResultMask = link.undefinedResultMask(),
        .discardMask = link.discardMask(),
        .roundingModes = link.roundingModes(),
        .depthOutputMask = link.depthOutputMask(),
        .stencilOutputMask = link.stencilOutputMask(),
        .coverageOutputMask = link.coverageOutputMask(),
        .usesGLConvention = link.glConvention() != 0,
        .usesFastMath = link.fastMath() != 0,
        .hasFixedSampleCount = link.fixedSampleCount() != 0,
    };
}

// The input and output masks are left at 0 here; deriveISPState() fills them when the formats are
// known.
FragmentPassInputs passInputsOf(const ZVCDeserializedReply& reply) {
    const auto& architecture = orEmpty(orEmpty(reply.architectureMetadata()).fragment());
    return {
        .passKind = fragmentInfoOf(reply).passKind(),
        .forcesTranslucentPass = fragmentLinkOf(reply).forcesTranslucentPass(),
        .shiftsTagSortData = fragmentLinkOf(reply).shiftsTagSortData(),
        .hasExplicitImageblockLayout = architecture.explicitLayout() != nullptr,
        .hasSecondPass = orEmpty(reply.secondMetadata()).fragment() != nullptr,
        .sampleMaskSelect = architecture.sampleMaskSelect(),
        .specializedSampleMaskSelect = architecture.specializedSampleMaskSelect(),
        .disablesTriangleMerging = passMasksOf(reply).disablesTriangleMerging(),
    };
}

// One unknown among the formats, the colour mask or the blend states is enough. An unknown
// partition offset does not count, as it is recorded separately and does not hold back the
// hidden-surface words.
bool leavesFormatsOpen(const FragmentProgramKey& key) {
    return key.ds.anyFunction(&_ZVCDrawBufferState::isRtFormatUnknown) ||
           _ZVCColorMaskState::kMaskUnknown.get(key.cs.colorMaskState) ||
           std::ranges::any_of(key.cs.blendState, [](uint32_t blend) { return _ZVCBlendState::kUnknown.get(blend); });
}

// Changes the caller's source in place and returns it, so that the key's choice can be applied
// inside an initialiser list, before the base class reads the source.
const VariantSource& withSupportOf(const FragmentProgramKey& key, VariantSource& source) {
    source.supportsIndirectCommandBuffers = key.getSupportIndirectCommandBuffers();
    return source;
}

}  // namespace

FragmentFunctionInfo::FragmentFunctionInfo(const ZVCDeserializedReply& reply, const FragmentProgramKey& key)
    : framebufferAccess(framebufferAccessOf(fragmentLinkOf(reply))), pass(passInputsOf(reply)) {
    const auto& link = fragmentLinkOf(reply);
    // The strings are copies, so the varyings do not depend on the reply's buffer.
    varyings = {{std::string(orEmpty(link.varyingSemantics())), std::string(orEmpty(link.varyingTypes()))},
                link.manufactureUnlinkedVaryings()};
    tagWriteDisable = link.tagWriteDisable();
    usesDiscard = link.usesDiscard();
    writesSampleMask = link.writesSampleMask();
    usesTelemetryFeature = link.usesTelemetryFeature();
    usesRasterOrderGroups = reply.shaderInfo().usesRasterOrderGroups();
    rawDepthMode = passMasksOf(reply).depthMode();
    trailerValue = orEmpty(reply.secondMetadata()).trailer();
    readInputs(reply);
    readRegisters(reply);

    // Has to be set before deriveISPState(), which reads it to tell whether the pass is
    // multisampled.
    sampleCount = static_cast<uint8_t>(key.ds.sampleCount());
    colorSampleCount = static_cast<uint8_t>(key.ds.colorSampleCount());
    primitiveIdAllocationStrategy = _ZVCFragmentState::kPRIDAllocationStrategy.get(key.cs.fragmentState);
    formatsAreLate = leavesFormatsOpen(key);
    partitionOffsetsAreLate = key.ds.anyFunction(&_ZVCDrawBufferState::isRtPartitionOffsetUnknown);
    if (!formatsAreLate) deriveISPState(reply, key.ds);
}

void FragmentFunctionInfo::readInputs(const ZVCDeserializedReply& reply) {
    using Bits = FragmentRenderStateBits;
    // Starts the word by assignment, so later bits must be added with OR. Depth is set if either
    // the link data or an iteration asks for it.
    renderStateBits = Bits::kDepth(fragmentLinkOf(reply).readsDepth());
    for (const auto* input : orEmpty(fragmentInfoOf(reply).iterations())) {
        const IterationKind kind{input->kind()};
        const bool isBarycentric = kind == IterationKind::Barycentrics;
        // Any iteration at all marks the function as having varyings, even one for depth or
        // barycentrics. Barycentric source 0 is perspective and 1 is linear; another source sets
        // neither bit.
        renderStateBits |= Bits::kHasVaryings(true) | Bits::kDepth(kind == IterationKind::Depth) |
                           Bits::kPerspectiveBarycentrics(isBarycentric && input->source() == 0) |
                           Bits::kLinearBarycentrics(isBarycentric && input->source() == 1);
        hasPrimId |= kind == IterationKind::PrimitiveId;
    }
}

// Without a second pass, or without spilling, the figures are those of the main program. Otherwise
// the smaller register count wins and the extra memory is added: 40 and 24 registers give 24, and
// 16 bytes with 32 extra give 48.
void FragmentFunctionInfo::readRegisters(const ZVCDeserializedReply& reply) {
    registerCount = reply.shaderInfo().temporaryRegisterCount();
    tileMemoryBytes = fragmentInfoOf(reply).tileMemoryBytes();

    const auto* secondPass = orEmpty(reply.secondMetadata()).fragment();
    if (!secondPass || reply.shaderInfo().spillBytes() == 0) return;
    registerCount = std::min(registerCount, secondPass->temporaryRegisterCount());
    tileMemoryBytes += static_cast<uint32_t>(secondPass->extraTileMemoryBytes());
}

FragmentISPState FragmentPassInputs::ispStateFor(const FragmentPassInfo& info, bool selectsSampleMask,
                                                 bool isMultisampled) const {
    using ISP = FragmentISPState;
    // Either reason suffices: the compiler's request, which holds for every pass type, or a rule
    // that depends on the type and on multisampling. The result can therefore differ between
    // specialisations of one function.
    const bool keepsTrianglesApart = disablesTriangleMerging || forbidsTriangleMerging(info.type, isMultisampled);
    return {.control = ISP::kTwoPassFbOpa(hasSecondPass) | ISP::kSampleMaskSelect(selectsSampleMask) |
                       ISP::kTriMergeDisable(keepsTrianglesApart) | ISP::kPasstype(info.type),
            .passInfo = ISP::kTagSortFlushData(info.bits)};
}

// Runs only when the formats are known, so deriveShaderPassInfo() does not skip the target bits.
// That function is called directly, without the check in getShaderPassInfo(), so a reply without
// pass masks still gets its type from the pass kind. The unspecialised sample-mask choice is used.
void FragmentFunctionInfo::deriveISPState(const ZVCDeserializedReply& reply, const _ZVCDrawBufferState& drawBuffers) {
    pass.inputMask = passMasksOf(reply).inputMask();
    pass.outputMask = passMasksOf(reply).outputMask();
    ispState = pass.ispStateFor(deriveShaderPassInfo(drawBuffers, reply, explicitPassBitsOf(reply)),
                                pass.sampleMaskSelect, sampleCount > 1);
}

// The base is built first and sets the support flag in `source`, which `_state` and `_function`
// then read; the source must therefore not be moved from on the way. `_state` also needs code()
// from the base. Finalising waits for the body, when both members exist for finalizeStage() to
// use.
FragmentProgramVariant::FragmentProgramVariant(VariantSource source, const FragmentProgramKey& key,
                                               Ref<NVXData> instrumentationData)
    : StageProgramVariant(W9X::UserFragmentArgumentTableLayout, withSupportOf(key, source),
                          std::move(instrumentationData)),
      _state(source, code(), key.ds),
      _function(source.reply, key) {
    attach(_state, source.reply);
    finalizeUnlessAwaitingLink();
}

// The state is given this object's code(), not the source's. Its words are copied as they stand,
// so the clone is not finalised here.
FragmentProgramVariant::FragmentProgramVariant(const FragmentProgramVariant& source)
    : StageProgramVariant(source), _state(source._state, code()), _function(source._function) {
    cloneProgramInfo(_state);
}

void FragmentProgramVariant::finalizeStage(const ProgramBindingRemap& remap,
                                           const ProgramBindingsAndDMAList& bindings) {
    _state.finalize(remap);
    // This sample count comes from the same draw-buffer state as the one used for the
    // execute-indirect offsets, so both programs get driver values for the same count.
    planDriverArguments(kFragmentDriverValues, remap, bindings, _function.sampleCount);
}

void FragmentProgramVariant::updateStage(const DynamicLoader::RuntimeState& runtime) {
    mergeGlobalBindings(runtime.global_binding_table_layout);
    _state.updateWithRuntimeState(runtime);
}

}  // namespace ZVK
