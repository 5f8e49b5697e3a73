#include "encoders/common/zvka_program_emission.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <vector>

namespace ZVK {
namespace {

using Code = DriverArgumentOffset;

constexpr uint64_t kBlock = 0x100000;

template <class Word>
Word wordAt(const std::vector<uint8_t>& block, size_t byte) {
    Word word;
    std::memcpy(&word, block.data() + byte, sizeof word);
    return word;
}

// A block with every part: gathered words, two driver textures and two driver samplers (one without a source),
// driver words, the global table's two samplers after an odd count of driver words, and its copied and gathered
// words. The offsets of the parts are those of the layout, worked out by hand.
struct GatherFixture : testing::Test {
    GatherFixture() {
        for (uint64_t i = 0; i < driver.size(); ++i) driver[i] = 0xD000 + i;
        for (uint64_t i = 0; i < arguments.size(); ++i) arguments[i] = 0xA000 + i;

        // X = 3; the second reads the table's own word for the first texture region.
        plan.arguments.entries = {Code::in(GatherSegment::Buffers, 1), Code::in(GatherSegment::Buffers, 20),
                                  Code::in(GatherSegment::Driver, 3)};
        plan.arguments.finalizeForOptimizedGather();
        plan.bindingPositions = {{1, 0x80000000}};
        plan.hasGlobalTextures = plan.hasGlobalSamplers = true;
        plan.driverSlotOffsets = {4, 5, 6, 7, 8, 9, 10, 0xFFFFFFFF};
        plan.sizes.globalTextureWords = 6;
        plan.sizes.globalSamplerWords = 2;
        plan.sizes.readTexturesOffset = 24;
        plan.sizes.writtenTexturesOffset = 48;
        plan.sizes.samplersOffset = 72;
        plan.argumentWords = 11;  // N

        // Word 4 is the low half of the uniform-region field, which must be set before it is read.
        plan.driverArgumentWords = 3;
        plan.driverArguments.entries = {Code::in(GatherSegment::Driver, 0), Code::in(GatherSegment::Driver, 4),
                                        Code::in(GatherSegment::Driver, Code::kNoSource)};
        plan.driverArguments.finalizeForOptimizedGather();

        plan.globalTable.precedingDriverWords = 3;
        plan.globalTable.samplerWords = {11, 12};
        plan.globalTable.copyStart = 26;  // the low half of table word 13
        plan.globalTable.copyWords = 2;
        plan.globalTable.entryCount = 1;
        plan.globalTable.gatherer.entries = {Code::in(GatherSegment::Buffers, 28)};
        plan.globalTable.gatherer.finalizeForOptimizedGather();
        plan.sizes.blockBytes = 132;  // 8 x (11 + 2) + 4 x (3 + 1 + 2 + 1)
    }

    std::vector<uint8_t> gather() {
        std::vector<uint8_t> block(plan.sizes.blockBytes, 0xEE);
        const SelfAddressFields fields{.readTextures = &arguments[20],
                                       .writtenTextures = &arguments[21],
                                       .samplers = &arguments[22],
                                       .uniformRegion = &driver[2],
                                       .globalBindingTable = &arguments[23]};
        const ProgramTables tables(GatherSource::of(driver), GatherSource::of(arguments), fields);
        gatherArgumentBlock(plan, tables, {kBlock, block.data(), block.size()});
        return block;
    }

    std::array<uint64_t, 8> driver{};
    std::array<uint64_t, 32> arguments{};
    ArgumentGatherPlan plan;
};

TEST_F(GatherFixture, EveryPartOfTheBlockLiesWhereTheLayoutPutsIt) {
    const std::vector<uint8_t> block = gather();
    std::vector<uint64_t> wide(11);
    std::memcpy(wide.data(), block.data(), 88);
    EXPECT_THAT(wide, testing::ElementsAre(0x80000000'0000A001, kBlock + 24, 0xD003,        //
                                           0xA004, 0xA005, 0xA006, 0xA007, 0xA008, 0xA009,  // two texture triples
                                           0xA00A, 0))
        << "gathered, ORed, then the driver textures and samplers";

    EXPECT_EQ(wordAt<uint32_t>(block, 88), 0xD000u);
    EXPECT_EQ(wordAt<uint32_t>(block, 92), kBlock + 8 * 11 + 8) << "the uniform region, gathered after it was set";
    EXPECT_EQ(wordAt<uint32_t>(block, 96), 0u) << "a driver word without a source";
    EXPECT_EQ(wordAt<uint32_t>(block, 100), 0xEEEEEEEEu) << "the padding before the samplers is not written";

    EXPECT_EQ(wordAt<uint64_t>(block, 104), 0xA00Bu);
    EXPECT_EQ(wordAt<uint64_t>(block, 112), 0xA00Cu);
    EXPECT_EQ(wordAt<uint64_t>(block, 120), 0xA00Du) << "two words copied as they lie";
    EXPECT_EQ(wordAt<uint32_t>(block, 128), 0xA00Eu) << "then the gathered one";
}

TEST_F(GatherFixture, TheTablesLearnWhereTheBlocksPartsLie) {
    gather();
    EXPECT_EQ(arguments[20], kBlock + 24);
    EXPECT_EQ(arguments[21], kBlock + 48);
    EXPECT_EQ(arguments[22], kBlock + 72);
    EXPECT_EQ(driver[2], kBlock + 96);
    EXPECT_EQ(arguments[23], kBlock + 120);
}

TEST_F(GatherFixture, WithoutDriverTexturesTheSamplersComeFirstAndTheRegionsAreLeftAlone) {
    plan.hasGlobalTextures = false;
    plan.driverSlotOffsets = {10, 0xFFFFFFFF};
    plan.sizes.globalTextureWords = 0;
    plan.sizes.samplersOffset = 24;
    const std::vector<uint8_t> block = gather();
    EXPECT_EQ(wordAt<uint64_t>(block, 24), 0xA00Au);
    EXPECT_EQ(wordAt<uint64_t>(block, 32), 0u);
    EXPECT_EQ(arguments[21], 0xA015u) << "no texture region to point at";
    EXPECT_EQ(arguments[22], kBlock + 24);
}

}  // namespace
}  // namespace ZVK
