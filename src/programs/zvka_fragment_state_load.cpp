#include "programs/zvka_fragment_state_load.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_shader_resource_word.h"
#include "programs/zvka_execute_indirect_program.h"
#include "programs/zvka_fragment_pass_info.h"
#include "programs/zvka_stage_variant.h"

namespace ZVK {

using ZVCMetadata::orEmpty;

namespace {

FragmentProgramVariantESLState::PassFacts passFactsOf(const ZVCDeserializedReply& reply,
                                                      const _ZVCDrawBufferState& drawBuffers) {
    const auto& fragment = orEmpty(orEmpty(reply.backendMetadata()).fragment());
    const auto* secondPass = orEmpty(reply.secondMetadata()).fragment();
    const auto& architecture = orEmpty(reply.architectureMetadata());
    const auto* tile = architecture.tile();
    const auto& explicitLayout = orEmpty(architecture.fragment());

    // A translucent pass is ordered with the passes before it anyway.
    const FragmentPassInfo info = getShaderPassInfo(drawBuffers, reply, explicitPassBitsOf(reply));
    const bool overlaps = orEmpty(tile).overlapsPasses() || (fragment.overlapsPasses() && !isTranslucent(info.type));
    return {
        .shaderPassInfo = info.bits,
        .launchFlags = reply.shaderInfo().launchFlags(),
        .ldShdrFlags = {.usesTileMemory = fragment.tileMemoryBytes() != 0,
                        .overlapsPasses = overlaps,
                        .secondPassTemporaries = orEmpty(secondPass).temporaryRegisterCount()},
        .hasSecondPass = secondPass != nullptr,
        .usesImageblock = orEmpty(tile).usesImageblock(),
        .imageblockSampleLength = tile ? tile->imageblockSampleLength() : explicitLayout.imageblockSampleLength(),
        .imageblockDataBytes = tile ? tile->imageblockDataBytes() : explicitLayout.imageblockDataBytes(),
    };
}

}  // namespace

FragmentProgramVariantESLState::FragmentProgramVariantESLState(const VariantSource& source, const BufferView& code,
                                                               const _ZVCDrawBufferState& drawBuffers)
    : ProgramVariantESLState(W9X::UserFragmentArgumentTableLayout, source, code),
      pass(passFactsOf(source.reply, drawBuffers)),
      varyingTable(source.device.heaps().codeHeap(supportsIndirectCommandBuffers), source.reply) {
    allocatedBytes += low32(varyingTable.allocation().size());
    if (supportsIndirectCommandBuffers) buildExecuteIndirectProgram(source, drawBuffers.sampleCount());
    setBindingFlags(source.remap, orEmpty(source.reply.shaderInfo().loadRanges()).size() != 0);
    adoptVaryingTable();
}

FragmentProgramVariantESLState::FragmentProgramVariantESLState(const FragmentProgramVariantESLState& source,
                                                               const BufferView& copiedCode)
    : ProgramVariantESLState(source, copiedCode),
      pass(source.pass),
      varyingTable(source.varyingTable),
      shaderWords(source.shaderWords),
      indirectShaderWords(source.indirectShaderWords) {
    adoptVaryingTable();
}

void FragmentProgramVariantESLState::adoptVaryingTable() {
    setResource(kVaryingTableSlot, varyingTable.allocation());
    buildUniqueResourceMask();
}

void FragmentProgramVariantESLState::buildExecuteIndirectProgram(const VariantSource& source, uint32_t sampleCount) {
    const auto offsets = kFragmentDriverValues.executeIndirectOffsets(source.reply.shaderInfo(), sampleCount);
    if (!setupExecuteIndirectESL(*this, source, {offsets, LoadShaderEmitType::Short, pass.ldShdrFlags})) return;
    indirectShaderWords = {*executeIndirect.encoder, executeIndirect.sharedRegisterCount, wideSamplers,
                           pass.launchFlags};
}

void FragmentProgramVariantESLState::setBindingFlags(const ProgramBindingRemap& remap, bool hasLoads) {
    masks.merge(remap);
    const uint32_t groups = ArgumentGroupFlags::of(masks.getDirtyArguments());
    bindingFlags |= kArgumentGroups(groups) | kLoadsArguments(groups || hasLoads);
}

void FragmentProgramVariantESLState::finalize(const ProgramBindingRemap& remap) {
    pass.ldShdrFlags.applyTo(encoder.ldShdr);
    finalizeProgram();

    shaderWords = {encoder, sharedRegisterCount, wideSamplers, pass.launchFlags};
    shaderWords.setVaryingCounts(varyingTable.entryCount(), varyingTable.secondEntryCount());
    if (supportsIndirectCommandBuffers) {
        indirectShaderWords.setVaryingCounts(varyingTable.entryCount(), varyingTable.secondEntryCount());
    }
    setBindingFlags(remap, /*hasLoads=*/true);
}

void FragmentProgramVariantESLState::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime) {
    ProgramVariantESLState::updateWithRuntimeState(runtime);
    ShaderResourceWord::updateSamplerClass(shaderWords.resources, linkedSamplerStateCount(), wideSamplers);
}

}  // namespace ZVK
