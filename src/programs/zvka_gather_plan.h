// How an encoder assembles the argument block of one variant. The block holds, in this order:
//   64-bit words  direct textures, samplers and buffers; global textures for reading, for writing; global samplers
//   32-bit words  driver arguments
//   the global binding table: 64-bit sampler states; buffer addresses, copied; 32-bit words, gathered
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "programs/zvka_argument_gatherer.h"
#include "programs/zvka_argument_table_layout.h"

namespace ZVK {

// The part of the block through which linked libraries reach the stage's bindings.
struct GlobalBindingTableInfo {
    uint32_t precedingDriverWords = 0;  // 0 unless the function uses the table
    uint32_t copyStart = 0;             // the 32-bit words that are copied from the argument table as they lie
    uint32_t copyWords = 0;
    uint32_t entryCount = 0;
    SegmentedArgumentGatherer gatherer;  // of 32-bit words
    std::vector<uint32_t> samplerWords;  // 64-bit words of the sampler segment
    // The slots whose buffers and textures the linked functions read through the table.
    ArgumentMask<64> buffers;
    ArgumentMask<128> textures;

    // Whether the block holds the table's words, whose address the stage's table slot is then told.
    bool hasBindingWords() const { return copyWords + entryCount != 0; }
};

// In bytes from the start of the block.
struct GatherSizes {
    uint32_t blockBytes = 0;  // 0 for no block
    uint32_t readTexturesOffset = 0;
    uint32_t writtenTexturesOffset = 0;
    uint32_t gatheredEnd = 0;
    uint32_t indirectGatheredEnd = 0;
    uint32_t driverArgumentsEnd = 0;
    uint32_t samplersOffset = 0;
    uint32_t samplersEnd = 0;

    // In 64-bit words.
    uint32_t globalTextureWords = 0, globalSamplerWords = 0, secondSamplerWords = 0;
};

struct ArgumentGatherPlan {
    // Plans all 64-bit words, and sizes `driverArguments` for the variant to fill.
    void planArguments(const ArgumentTableLayout&, const ProgramBindingRemap&, const ProgramBindingsAndDMAList&);
    void finalizeDriverArguments(const ArgumentTableLayout&);
    void finalizeGatherSizes(const ProgramBindingRemap&);
    void updateGlobalBindingTableInfo(const ArgumentTableLayout&, const DynamicLoader::GlobalBindingMasks&);

    // The layout of the block, in bytes from its start: the 64-bit words (gathered arguments, the states of indexed
    // textures and samplers, the indirect words), then the 32-bit driver words, then the global binding table: its
    // sampler states on an 8-byte boundary, and its 32-bit words.
    uint32_t driverWordsOffset() const;
    uint32_t globalTableOffset() const;
    uint32_t bindingWordsOffset() const;

    uint32_t argumentWords = 0;  // all 64-bit words
    SegmentedArgumentGatherer arguments;
    // Values to OR into the gathered words, by 32-bit word in rising order: the upper halves of buffer addresses.
    // A flat list, since every draw and dispatch walks it.
    std::vector<std::pair<uint32_t, uint32_t>> bindingPositions;
    // For the global textures and samplers: words of the texture segment, then of the sampler segment.
    std::vector<uint32_t> driverSlotOffsets;
    bool hasGlobalTextures = false, hasGlobalSamplers = false;
    // The application's texture slots whose states the block holds, and those of them that the program writes.
    ArgumentMask<128> globalTextures, writtenGlobalTextures;
    bool wideSamplers = false;
    // Values that end the 64-bit words, as they stand.
    std::vector<uint64_t> constants;

    uint32_t driverArgumentWords = 0;
    SegmentedArgumentGatherer driverArguments;

    IndirectGatherLists indirect;
    bool hasGatherTable = false;
    GlobalBindingTableInfo globalTable;
    // Whether the program reads a section of its block through an address that the block's placement leaves in the
    // driver table: its texture states, its sampler states or its global binding table. Every placement asks.
    bool readsSectionsThroughDriverTable = false;
    GatherSizes sizes;

private:
    void planDirectBindings(const ArgumentTableLayout&, const ProgramBindingRemap&, const ProgramBindingsAndDMAList&);
    void planGlobalBindings(const ArgumentTableLayout&, const ProgramBindingRemap&);
    void noteSectionsReadThroughDriverTable();
    uint32_t indirectWords() const { return static_cast<uint32_t>(indirect.gathers[0].size()); }
    uint32_t globalTablePadding() const;
    uint32_t blockBytes() const;
};

}  // namespace ZVK
