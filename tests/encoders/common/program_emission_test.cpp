#include "encoders/common/zvka_program_emission.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <memory>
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

// The 64-bit words of a block, walked for plans that differ in their indexed textures, samplers and constants. Every
// column of an application's table holds words that name their column: 0x1xxxx buffer addresses, 0x2xxxx textures,
// 0x3xxxx samplers, and so on, with the word's index below.
struct LayoutFixture : testing::Test {
    static constexpr uint64_t kUnwritten = 0xEEEEEEEE'EEEEEEEE;
    static constexpr uint64_t kTextureWords = 0x20000, kSamplerWords = 0x30000;

    template <class Column>
    static void name(Column& column, uint64_t first) {
        for (uint64_t i = 0; i < sizeof column / 8; ++i) {
            const uint64_t word = first + i;
            std::memcpy(reinterpret_cast<uint8_t*>(&column) + 8 * i, &word, sizeof word);
        }
    }

    LayoutFixture() {
        for (uint64_t i = 0; i < driver.size(); ++i) driver[i] = 0xD000 + i;
        name(table->bufferAddresses, 0x10000);
        name(table->textures, kTextureWords);
        name(table->samplers, kSamplerWords);
        name(table->secondAddresses, 0x50000);
        for (uint32_t i = 0; i < kUserBufferSlots; ++i) {
            table->attributeStrides[i] = 0x40000 + i;
            table->bufferBounds[i] = {0x60000 + 2 * i, 0x60001 + 2 * i};
        }
        tables.setArgumentTable(*table);

        // Section in bits 29-31, element in bits 0-28: buffer address 2, driver word 1, texture word 7.
        plan.arguments.entries = {0x20000002, 0x00000001, 0x40000007};
        plan.arguments.finalizeForOptimizedGather();
        plan.bindingPositions = {{1, 0x80000000}, {2, 0x100}};
        plan.hasGlobalTextures = plan.hasGlobalSamplers = true;
    }

    // The first `words` 64-bit words of the block.
    std::vector<uint64_t> gather(uint32_t words) {
        plan.sizes.blockBytes = 8 * words;
        std::vector<uint8_t> block(plan.sizes.blockBytes, 0xEE);
        gatherArgumentBlock(plan, tables, {kBlock, block.data(), block.size()});
        std::vector<uint64_t> wide(words);
        std::memcpy(wide.data(), block.data(), block.size());
        return wide;
    }

    std::array<uint64_t, 8> driver{};
    std::unique_ptr<UserArgumentColumns> table = std::make_unique<UserArgumentColumns>();
    ProgramTables tables{GatherSource::of(driver)};
    ArgumentGatherPlan plan;
};

// The gathered words, with the upper half of the first and a bit of the second's lower half ORed in.
constexpr uint64_t kG0 = 0x80000000'00010002, kG1 = 0xD101, kG2 = 0x20007;

TEST_F(LayoutFixture, IndexedStatesTakeWholeTriplesAndTheirFlagsAndConstantsEndThe64BitWords) {
    constexpr uint64_t U = kUnwritten, A = kTextureWords + 10, B = A + 1, C = A + 2;
    constexpr uint64_t S5 = kSamplerWords + 5, S9 = kSamplerWords + 9;
    struct Case {
        const char* name;
        uint32_t textureWords;  // T
        bool textures, samplers;
        std::vector<uint32_t> indices;  // T, then S = 2
        std::vector<uint64_t> constants;
        std::vector<uint64_t> expected;  // N64 words: C64 + T + S + K
    };
    const Case cases[] = {
        {"no textures", 0, true, true, {5, 9}, {}, {kG0, kG1, kG2, S5, S9}},
        {"two texture words: no whole triple", 2, true, true, {30, 31, 5, 9}, {}, {kG0, kG1, kG2, U, U, S5, S9}},
        {"one triple", 3, true, true, {10, 11, 12, 5, 9}, {}, {kG0, kG1, kG2, A, B, C, S5, S9}},
        {"a triple from its first index", 3, true, true, {10, 40, 41, 5, 9}, {}, {kG0, kG1, kG2, A, B, C, S5, S9}},
        {"one triple and a word", 4, true, true, {10, 11, 12, 30, 5, 9}, {}, {kG0, kG1, kG2, A, B, C, U, S5, S9}},
        {"two triples",
         6,
         true,
         true,
         {10, 11, 12, 20, 21, 22, 5, 9},
         {},
         {kG0, kG1, kG2, A, B, C, kTextureWords + 20, kTextureWords + 21, kTextureWords + 22, S5, S9}},
        {"textures off", 3, false, true, {10, 11, 12, 5, 9}, {}, {kG0, kG1, kG2, S5, S9, U, U, U}},
        {"samplers off", 3, true, false, {10, 11, 12, 5, 9}, {}, {kG0, kG1, kG2, A, B, C, U, U}},
        {"two constants",
         3,
         true,
         true,
         {10, 11, 12, 5, 9},
         {0xC0, 0xC1},
         {kG0, kG1, kG2, A, B, C, S5, S9, 0xC0, 0xC1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plan.sizes.globalTextureWords = c.textureWords;
        plan.sizes.globalSamplerWords = 2;
        plan.hasGlobalTextures = c.textures;
        plan.hasGlobalSamplers = c.samplers;
        plan.driverSlotOffsets = c.indices;
        plan.constants = c.constants;
        plan.argumentWords = static_cast<uint32_t>(c.expected.size());
        EXPECT_THAT(gather(plan.argumentWords), testing::ElementsAreArray(c.expected));
    }
}

TEST_F(LayoutFixture, WhenConstantsAreAllThe64BitWordsNothingIsGatheredBeforeThem) {
    plan.driverSlotOffsets = {10, 11, 12, 5, 9};
    plan.sizes.globalTextureWords = 3;
    plan.sizes.globalSamplerWords = 2;
    plan.constants = {0xC0, 0xC1};
    plan.argumentWords = 2;
    EXPECT_THAT(gather(8), testing::ElementsAre(0xC0, 0xC1, kUnwritten, kUnwritten, kUnwritten, kUnwritten, kUnwritten,
                                                kUnwritten));
}

// After the 64-bit words: the driver words (a section past the table's reads 0), the sampler states that the global
// table lists after an odd count of driver words, then its copied and gathered words. The words that indirect commands
// gather on the GPU lie before the driver words, where the state-load program looks for them, and are not written.
TEST_F(LayoutFixture, DriverWordsSamplerStatesAndTheTrailingRunFollowThe64BitWords) {
    plan.argumentWords = 3;
    plan.bindingPositions.clear();
    plan.driverArgumentWords = 3;
    // The uniform region's lower half, an attribute stride, and a section that no table has.
    plan.driverArguments.entries = {0x00000004, 0x80000005, 0xE0000000};
    plan.driverArguments.finalizeForOptimizedGather();
    plan.globalTable.precedingDriverWords = 3;
    plan.globalTable.samplerWords = {1, 5};
    plan.globalTable.copyStart = 6;  // the lower half of buffer address 3
    plan.globalTable.copyWords = 2;
    plan.globalTable.entryCount = 1;
    plan.globalTable.gatherer.entries = {0xC0000003};  // the base word of buffer bound 1
    plan.globalTable.gatherer.finalizeForOptimizedGather();
    tables.selfAddresses = {.uniformRegion = &driver[2], .globalBindingTable = &table->bufferAddresses[30]};

    for (const uint32_t gpuWords : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << gpuWords << " words gathered on the GPU");
        plan.indirect.gathers[0].resize(gpuWords);
        const uint32_t driverWords = 8 * (3 + gpuWords), samplers = driverWords + 16, trailing = samplers + 16;
        const std::vector<uint64_t> wide = gather(trailing / 8 + 2);
        std::vector<uint8_t> block(8 * wide.size());
        std::memcpy(block.data(), wide.data(), block.size());

        std::vector<uint64_t> wideWords{0x10002, 0xD001, 0x20007};
        wideWords.resize(3 + gpuWords, kUnwritten);
        EXPECT_THAT(std::vector<uint64_t>(wide.begin(), wide.begin() + 3 + gpuWords),
                    testing::ElementsAreArray(wideWords));
        EXPECT_EQ(driver[2], kBlock + driverWords + 8);
        EXPECT_EQ(wordAt<uint32_t>(block, driverWords), kBlock + driverWords + 8);
        EXPECT_EQ(wordAt<uint32_t>(block, driverWords + 4), 0x40005u);
        EXPECT_EQ(wordAt<uint32_t>(block, driverWords + 8), 0u);
        EXPECT_EQ(wordAt<uint32_t>(block, driverWords + 12), 0xEEEEEEEEu) << "the padding before the sampler states";
        EXPECT_EQ(wordAt<uint64_t>(block, samplers), kSamplerWords + 1);
        EXPECT_EQ(wordAt<uint64_t>(block, samplers + 8), kSamplerWords + 5);
        EXPECT_EQ(table->bufferAddresses[30], kBlock + trailing);
        EXPECT_EQ(wordAt<uint32_t>(block, trailing), 0x10003u);
        EXPECT_EQ(wordAt<uint32_t>(block, trailing + 4), 0u);
        EXPECT_EQ(wordAt<uint32_t>(block, trailing + 8), 0x60003u);
        EXPECT_EQ(wordAt<uint32_t>(block, trailing + 12), 0xEEEEEEEEu);
    }
}

}  // namespace
}  // namespace ZVK
