/*
 * Builds the state-load state of fragment-like programs: facts about the pass, the varying table
 * and the shader words that a control stream points at. Construction reads the pass facts, places
 * the varying table and, where indirect command buffers are supported, builds the execute-indirect
 * program with words of its own. finalize() later completes the encoder and makes the ordinary
 * words from it, and updateWithRuntimeState() patches these again after linking. A clone copies
 * the words and facts but binds its own varying table.
 */
#include "programs/zvka_fragment_state_load.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_shader_resource_word.h"
#include "programs/zvka_execute_indirect_program.h"
#include "programs/zvka_fragment_pass_info.h"
#include "programs/zvka_stage_variant.h"
#include "support/zvks_update.h"

namespace ZVK {

using ZVCMetadata::orEmpty;

namespace {

// States of any device raise it, from any thread that builds a variant.
constinit std::atomic<uint32_t> gatherSizeWatermark{0};

FragmentProgramVariantESLState::PassFacts passFactsOf(const ZVCDeserializedReply& reply,
                                                      const _ZVCDrawBufferState& drawBuffers) {
    const auto& fragment = orEmpty(orEmpty(reply.backendMetadata()).fragment());
    const auto* secondPass = orEmpty(reply.secondMetadata()).fragment();
    const auto& architecture = orEmpty(reply.architectureMetadata());
    const auto* tile = architecture.tile();
    const auto& explicitLayout = orEmpty(architecture.fragment());

    // A translucent pass is ordered with the passes before it anyway.
    const FragmentPassInfo info = getShaderPassInfo(drawBuffers, reply, explicitPassBitsOf(reply));
    // The translucency exemption covers the fragment flag only; a tile program that overlaps
    // passes keeps the flag whatever the pass type. The type already accounts for the draw
    // buffers, so the same reply can give different flags for different formats.
    const bool overlaps = orEmpty(tile).overlapsPasses() || (fragment.overlapsPasses() && !isTranslucent(info.type));
    return {
        .shader_pass_info = info.bits,
        .launchFlags = reply.shaderInfo().launchFlags(),
        .ldShdrFlags = {.usesTileMemory = fragment.tileMemoryBytes() != 0,
                        .overlapsPasses = overlaps,
                        .secondPassTemporaries = orEmpty(secondPass).temporaryRegisterCount()},
        .has_second_iteration_list = secondPass != nullptr,
        .usesImageblock = orEmpty(tile).usesImageblock(),
        .imageblockSampleLength = tile ? tile->imageblockSampleLength() : explicitLayout.imageblockSampleLength(),
        .imageblockDataBytes = tile ? tile->imageblockDataBytes() : explicitLayout.imageblockDataBytes(),
    };
}

}  // namespace

// The base comes first because `supportsIndirectCommandBuffers` is its member and selects the heap
// of the varying table. `pass` must be ready before the body runs, since the execute-indirect
// program takes its load flags and launch flags from there.
FragmentProgramVariantESLState::FragmentProgramVariantESLState(const VariantSource& source, const BufferView& code,
                                                               const _ZVCDrawBufferState& drawBuffers)
    : ProgramVariantESLState(W9X::UserFragmentArgumentTableLayout, source, code),
      pass(passFactsOf(source.reply, drawBuffers)),
      varying_table(source.device.heaps().codeHeap(supportsIndirectCommandBuffers), source.reply) {
    allocatedBytes += low32(varying_table.allocation().size());
    if (supportsIndirectCommandBuffers) buildExecuteIndirectProgram(source, drawBuffers.sampleCount());
    setBindingFlags(source.remap, orEmpty(source.reply.shaderInfo().loadRanges()).size() != 0);
    adoptVaryingTable();
}

FragmentProgramVariantESLState::FragmentProgramVariantESLState(const FragmentProgramVariantESLState& source,
                                                               const BufferView& copiedCode)
    : ProgramVariantESLState(source, copiedCode),
      pass(source.pass),
      varying_table(source.varying_table),
      fragment_shader_words(source.fragment_shader_words),
      ei_fragment_shader_words(source.ei_fragment_shader_words) {
    // The slot has to name this object's table, not that of the source, which may have a different
    // lifetime.
    adoptVaryingTable();
}

// Called by both constructors once the table exists. The resource mask is rebuilt after the slot
// is set so that it takes in the new allocation.
void FragmentProgramVariantESLState::adoptVaryingTable() {
    setResource(kVaryingTableSlot, varying_table.allocation());
    buildUniqueResourceMask();
}

void FragmentProgramVariantESLState::buildExecuteIndirectProgram(const VariantSource& source, uint32_t sampleCount) {
    // Kept in a local because the options hold a span, which owns nothing and must stay valid
    // throughout the setup call.
    const auto offsets = kFragmentDriverValues.executeIndirectOffsets(source.reply.shaderInfo(), sampleCount);
    // On failure there is no encoder to dereference, so the watermark and the words are left as
    // they were.
    if (!setupExecuteIndirectESL(*this, source, {offsets, LoadShaderEmitType::Short, pass.ldShdrFlags})) return;
    raiseAtomically(gatherSizeWatermark, executeIndirect.promotedResourceGatherBytes);
    ei_fragment_shader_words = {*executeIndirect.encoder, executeIndirect.sharedRegisterCount, wideSamplers,
                                pass.launchFlags};
}

// Runs at construction and again in finalize(), and only adds bits, so flags from the first call
// persist. Groups of 0b0101, for instance, set bits 39 and 41, and bit 43 too, even when
// `hasLoads` is false.
void FragmentProgramVariantESLState::setBindingFlags(const ProgramBindingRemap& remap, bool hasLoads) {
    masks.merge(remap);
    const uint32_t groups = ArgumentGroupFlags::of(masks.getDirtyArguments());
    bindingFlags |= kArgumentGroups(groups) | kLoadsArguments(groups || hasLoads);
}

void FragmentProgramVariantESLState::finalize(const ProgramBindingRemap& remap) {
    // The flags must be in the encoder before finalizeProgram(), and the words are made from the
    // encoder only after it.
    pass.ldShdrFlags.applyTo(encoder.ldShdr);
    finalizeProgram();

    fragment_shader_words = {encoder, sharedRegisterCount, wideSamplers, pass.launchFlags};
    // Follows the assignment above, which replaces the whole object and would drop counts set
    // earlier.
    fragment_shader_words.setVaryingCounts(varying_table.entryCount(), varying_table.secondEntryCount());
    if (supportsIndirectCommandBuffers) {
        ei_fragment_shader_words.setVaryingCounts(varying_table.entryCount(), varying_table.secondEntryCount());
    }
    setBindingFlags(remap, /*hasLoads=*/true);
}

void FragmentProgramVariantESLState::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime) {
    ProgramVariantESLState::updateWithRuntimeState(runtime);
    // Only the sampler class is rewritten; the other fields stay as finalize() left them. An
    // update made before finalize() would be lost, because that assigns the words anew.
    ShaderResourceWord::updateSamplerClass(fragment_shader_words.resources, linkedSamplerStateCount(), wideSamplers);
}

}  // namespace ZVK
