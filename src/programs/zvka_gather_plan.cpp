/*
 * Works out where each word of a variant's argument block comes from and where the block's
 * sections start. planArguments runs first: it turns direct bindings into gather entries, lists
 * the source words of global textures and samplers, and sizes the driver arguments, which are
 * finalized separately once filled. updateGlobalBindingTableInfo then adds the global binding
 * table, relying on the sampler width and driver word count that planning stored. The offset
 * methods compute from the current counts on each call, while `sizes` is a snapshot that must be
 * refreshed when a count changes.
 */
#include "programs/zvka_gather_plan.h"

namespace ZVK {
namespace {

using Code = DriverArgumentOffset;

// A sampler's state, then the two words of its border colour, which only applications' tables have.
std::array<uint32_t, 3> samplerWords(const ArgumentTableLayout& layout, uint32_t slot) {
    const uint32_t state = layout.samplerWord(slot);
    const uint32_t borderColor = layout.isUser ? state + 1 : ArgumentTableLayout::kNoWord;
    return {state, borderColor, borderColor + 1};
}

}  // namespace

void ArgumentGatherPlan::planArguments(const ArgumentTableLayout& layout, const ProgramBindingRemap& remap,
                                       const ProgramBindingsAndDMAList& bindings) {
    wideSamplers = remap.wideSamplers;
    // The indirect words are not in this count; driverWordsOffset adds them.
    argumentWords = remap.directWords() + remap.globalWords() + remap.secondSamplerCount;
    planDirectBindings(layout, remap, bindings);
    planGlobalBindings(layout, remap);

    driverArgumentWords = bindings.driverArgumentWords();
    driverArguments.entries.resize(driverArgumentWords);
    if (remap.usesGlobalBindingTable) {
        globalTable.precedingDriverWords = driverArgumentWords;
        globalTable.copyStart = layout.globalBindingTableStart;
    }

    indirect = remap.indirect;
    if (layout.keepsGatherTableOffsets) indirect.offsets = remap.gatherTableOffsets;
    hasGatherTable = remap.hasGatherTable;
    // Comes last because it reads the finalized argument entries, the driver word count and the
    // indirect lists.
    finalizeGatherSizes(remap);
}

void ArgumentGatherPlan::planDirectBindings(const ArgumentTableLayout& layout, const ProgramBindingRemap& remap,
                                            const ProgramBindingsAndDMAList& bindings) {
    constexpr uint32_t kKindForWriting = 6;
    arguments.entries.resize(remap.directWords());
    for (const BindingRecord& texture : bindings.textures) {
        if (texture.code.isInArgumentTable()) continue;
        // The three position lookups take different units: a word index for textures, the plain
        // index for samplers, and half the index for buffers, so buffer indices 6 and 7 both look
        // up 3.
        const uint32_t position = remap.texturePosition(remap.kWordsPerTexture * texture.index);
        const uint32_t word = layout.textureWord(texture.code.slot(), texture.kind == kKindForWriting);
        for (uint32_t i = 0; i < remap.kWordsPerTexture; ++i) {
            arguments.set(position + i, Code::in(GatherSegment::Textures, word + i));
        }
    }
    for (const BindingRecord& sampler : bindings.samplers) {
        if (sampler.code.isInArgumentTable()) continue;
        // A placeholder does not widen the samplers' range: outside it, its position is another binding's.
        if (sampler.code.isPlaceholder() && !remap.samplerRange.contains(remap.wordsPerSampler() * sampler.index))
            continue;
        const auto words = samplerWords(layout, sampler.code.slot());
        for (uint32_t i = 0; i < remap.wordsPerSampler(); ++i) {
            arguments.set(remap.samplerPosition(sampler.index) + i, Code::in(GatherSegment::Samplers, words[i]));
        }
    }
    for (const BindingRecord& buffer : bindings.buffers) {
        if (buffer.code.isInArgumentTable()) continue;
        arguments.set(remap.bufferPosition(buffer.index / 2), layout.bufferCode(buffer.code.slot()));
    }
    // Runs once all three loops have set their entries; finalizeGatherSizes later takes the entry
    // count from the result.
    arguments.finalizeForOptimizedGather(layout.combinedBases, sizeof(uint64_t));
}

// Appends source words in the order of the block's sections: textures for reading, textures for
// writing, samplers. Nothing is cleared first, so the plan must be fresh. The pass for writing
// lists all global textures, not only those in `writtenGlobalTextures`.
void ArgumentGatherPlan::planGlobalBindings(const ArgumentTableLayout& layout, const ProgramBindingRemap& remap) {
    const auto addTextures = [&](bool forWriting) {
        remap.globalTextures.forEach([&](uint32_t slot) {
            const uint32_t word = layout.textureWord(slot, forWriting);
            driverSlotOffsets.insert(driverSlotOffsets.end(), {word, word + 1, word + 2});
        });
    };
    if (remap.globalReadWords()) addTextures(false);
    if (remap.globalWriteWords()) addTextures(true);

    const uint32_t wordsPerSampler = layout.isUser ? 1 : remap.wordsPerSampler();
    remap.globalSamplers.forEach([&](uint32_t slot) {
        const auto words = samplerWords(layout, slot);
        driverSlotOffsets.insert(driverSlotOffsets.end(), words.begin(), words.begin() + wordsPerSampler);
    });

    hasGlobalTextures = remap.globalTextures.any();
    globalTextures = remap.globalTextures;
    writtenGlobalTextures = remap.writtenGlobalTextures;
    hasGlobalSamplers = remap.globalSamplerWords || remap.secondSamplerCount;
    noteSectionsReadThroughDriverTable();
}

void ArgumentGatherPlan::noteSectionsReadThroughDriverTable() {
    readsSectionsThroughDriverTable = hasGlobalTextures || hasGlobalSamplers || globalTable.hasBindingWords();
}

void ArgumentGatherPlan::finalizeDriverArguments(const ArgumentTableLayout& layout) {
    driverArguments.finalizeForOptimizedGather(layout.combinedBases, sizeof(uint32_t));
}

// Sections follow each other at 8 bytes a word. With 5 direct, 6 read, 3 written and 2 sampler
// words, reads start at 40, writes at 88 and samplers at 112, and `samplersEnd` is 128.
void ArgumentGatherPlan::finalizeGatherSizes(const ProgramBindingRemap& remap) {
    sizes.blockBytes = blockBytes();
    sizes.readTexturesOffset = 8 * remap.directWords();
    sizes.writtenTexturesOffset = sizes.readTexturesOffset + 8 * remap.globalReadWords();
    sizes.samplersOffset = sizes.writtenTexturesOffset + 8 * remap.globalWriteWords();
    sizes.samplersEnd = sizes.samplersOffset + 8 * remap.globalSamplerWords;
    sizes.gatheredEnd = 8 * arguments.entryCount();
    sizes.indirectGatheredEnd = sizes.gatheredEnd + 8 * indirectWords();
    sizes.driverArgumentsEnd = sizes.indirectGatheredEnd + 4 * driverArgumentWords;
    sizes.globalTextureWords = remap.globalReadWords() + remap.globalWriteWords();
    sizes.globalSamplerWords = remap.globalSamplerWords;
    sizes.secondSamplerWords = remap.secondSamplerCount;
}

// Sampler states lie on 8-byte boundaries.
uint32_t ArgumentGatherPlan::globalTablePadding() const {
    // The driver words start on an 8-byte boundary, so only an odd count needs a padding word: 3
    // words end at byte 12, and one more moves the states to 16.
    return globalTable.samplerWords.empty() ? 0 : globalTable.precedingDriverWords % 2;
}

uint32_t ArgumentGatherPlan::driverWordsOffset() const { return 8 * (argumentWords + indirectWords()); }

uint32_t ArgumentGatherPlan::globalTableOffset() const {
    return driverWordsOffset() + 4 * (globalTable.precedingDriverWords + globalTablePadding());
}

// With 3 driver words at byte 64 and 2 sampler words, the table starts at 64 + 4 * (3 + 1) = 80
// and its 32-bit words at 96. Without sampler words there is no padding, and they follow the
// driver words at 76.
uint32_t ArgumentGatherPlan::bindingWordsOffset() const {
    const size_t samplerWords = globalTable.samplerWords.size();
    return samplerWords ? globalTableOffset() + 8 * static_cast<uint32_t>(samplerWords)
                        : driverWordsOffset() + 4 * driverArgumentWords;
}

uint32_t ArgumentGatherPlan::blockBytes() const {
    // The same example with 4 copied words, 2 gathered and no indirect ones has 3 + 1 + 4 + 2 = 10
    // narrow words, so the block takes 64 + 16 + 40 = 120 bytes.
    const size_t narrowWords = driverArgumentWords + indirect.gathers[1].size() + globalTablePadding() +
                               globalTable.copyWords + globalTable.entryCount;
    return static_cast<uint32_t>(driverWordsOffset() + 8 * globalTable.samplerWords.size() + 4 * narrowWords);
}

void ArgumentGatherPlan::updateGlobalBindingTableInfo(const ArgumentTableLayout& layout,
                                                      const DynamicLoader::GlobalBindingMasks& masks) {
    using namespace UserArgumentTableWords;
    SegmentedArgumentGatherer gatherer;
    // Splits a 64-bit identifier into two 32-bit entries: wide word 10 becomes words 20 and 21.
    const auto addIdentifier = [&](GatherSegment segment, uint32_t wideWord) {
        const uint32_t code = Code::in(segment, 2 * wideWord & 0xFFFF);
        gatherer.entries.insert(gatherer.entries.end(), {code, code + 1});
    };

    // The gatherer is built anew on each call, but these states would pile up if they were not
    // cleared.
    globalTable.samplerWords.clear();
    masks.global_binding_textures.forEach(
        [&](uint32_t slot) { addIdentifier(GatherSegment::Textures, kTextureRecord * slot + kTextureIdentifier); });
    masks.global_binding_samplers.forEach([&](uint32_t slot) {
        addIdentifier(GatherSegment::Samplers, kSamplerRecord * slot);
        const auto words = samplerWords(layout, slot);
        globalTable.samplerWords.insert(globalTable.samplerWords.end(), words.begin(),
                                        words.begin() + (wideSamplers ? 3 : 1));
    });
    // Without a threadgroup offsets word a 0 is still added, so that each index in the mask has
    // its entry.
    masks.global_binding_tgbuffers.forEach([&](uint32_t index) {
        gatherer.entries.push_back(layout.threadgroupOffsetsWord ? *layout.threadgroupOffsetsWord + index : 0);
    });
    gatherer.finalizeForOptimizedGather();

    globalTable.copyWords = 2 * masks.global_binding_buffers.extent();
    globalTable.buffers = masks.global_binding_buffers;
    globalTable.textures = masks.global_binding_textures;
    // Must be read before the move on the next line empties the local gatherer of its meaning.
    globalTable.entryCount = gatherer.entryCount();
    globalTable.gatherer = std::move(gatherer);
    // The block size is the only one of the sizes that depends on the table.
    sizes.blockBytes = blockBytes();
    noteSectionsReadThroughDriverTable();
}

}  // namespace ZVK
