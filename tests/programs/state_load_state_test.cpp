/*
 * Checks the start program that a variant builds for its bindings: the addresses it loads from,
 * the slots and registers it fills, and the bindings its masks report. A test describes a function
 * through FunctionSource, builds a variant and copies its program out with chosen addresses; Loads
 * then decodes the words into maps from destination to address. Where bindings are gathered, the
 * gather plan also runs over tables of numbered markers, so following a loaded address into the
 * block shows which table word arrives there. Sources and remaps are edited before the build,
 * because the variant takes its state from them as it is constructed.
 */
#include <numeric>

#include "resources/zvka_indirect_argument_layout.h"
#include "resources/zvka_sampler_registry.h"
#include "tests/programs/variant_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;

class StateLoadState : public VariantFixture {};

// Runs the DMA words of a program that has no prefix, and notes from where each slot and register is loaded.
struct Loads {
    explicit Loads(std::span<const uint8_t> program) {
        // Only the byte 0x4D at a multiple of 8 ends the loop, so the program must contain it. A
        // prefix would be taken for DMA words.
        for (size_t at = 0; program[at] != 0x4D; at += 8) {
            const auto word = loadUnaligned<uint64_t>(&program[at]);
            // Bits 26 to 63 hold the address without its two low bits, so it is a multiple of 4
            // below 2^40.
            const uint64_t address = word >> 26 << 2;
            // A count field of 0 stands for the largest count, 64 here and 32 for registers below:
            // 0 gives 63 % 64 + 1 = 64, and 1 gives 1. The modulo also drops the address bits
            // above the field.
            const uint32_t slot = word >> 8 & 0xFF, states = ((word >> 20) + 63) % 64 + 1;
            // The register number is split: bits 9 to 15 hold its low seven bits and bit 5 its top
            // bit. Register 200 is 128 + 72, so the field holds 72 and bit 5 is set. The switch
            // therefore masks bit 5 out.
            const uint32_t uniform = uint32_t((word >> 9 & 0x7F) | (word & 0x20) << 2);
            switch (word & 0xDF) {
                case 0xDD: note(images, slot, states, address, 24); break;
                case 0x9D: note(samplers, slot, states, address, 8); break;
                case 0x1D: note(registers, uniform, ((word >> 21) + 31) % 32 + 1, address, 4); break;
                // Bits 24 to 55 are the value itself, not an address. A second immediate for the
                // same register replaces the first unnoticed, unlike a load that goes through
                // note().
                case 0x5D: immediates[uniform] = uint32_t(word >> 24); break;
                default: ADD_FAILURE() << std::hex << word;
            }
        }
    }

    // The first three map to addresses, the last to values. Looking up a missing key with [] adds
    // it as 0 and so changes size().
    std::map<uint32_t, uint64_t> images, samplers, registers, immediates;

private:
    static void note(auto& loads, uint32_t first, uint32_t count, uint64_t address, uint32_t stride) {
        // emplace() refuses a key that is already there, so loading a slot twice fails the test.
        // Two images from slot 4 are noted as slot 4 at the address and slot 5 at the address +
        // 24.
        for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(loads.emplace(first + i, address + i * stride).second);
    }
};

std::vector<uint8_t> emitted(const PlainVariant& variant, const StateLoadAddresses& addresses) {
    // emit() is given no length, so the buffer must be as long as the encoded program.
    std::vector<uint8_t> program(variant.state.encoder.size());
    variant.state.emit(program.data(), addresses);
    return program;
}

// Consecutive numbers let a gathered word name its origin: 4021 is word 21 of the table that
// starts at 4000. The first numbers must lie further apart than the tables are long.
template <size_t Count>
std::array<uint64_t, Count> markers(uint64_t first) {
    std::array<uint64_t, Count> words;
    std::iota(words.begin(), words.end(), first);
    return words;
}

TEST_F(StateLoadState, EachBindingIsGatheredToWhereTheProgramLoadsIt) {
    for (const bool wide : {false, true}) {
        FunctionSource source;
        source.texture(9);
        source.texture(70, true);
        // This code takes position 0, which the first sampler load covers, yet nothing is loaded
        // for it: only slots 1 and 7 are expected below.
        source.sampler(0x400000);
        source.sampler(5);
        source.sampler(2);
        // Slots go in falling order, so slot s has position 39 - s and its registers start at 100
        // + 2 * (39 - s), the 178 - 2 * slot checked below.
        for (uint32_t i = 0; i < 40; ++i) source.buffer(39 - i);
        source.driverArgument(0x20);
        source.driverArgument(0x21);
        source.table().globalReadTexturesLow = 0x11;
        source.load(LoadKind::Textures, 4, 2);
        source.load(LoadKind::Samplers, 0, 2);
        // Start 2 is the third position, which sampler 2 holds.
        source.load(LoadKind::Samplers, 7, 1, 2);
        source.load(LoadKind::Buffers, 100, 80);
        source.load(LoadKind::DriverArguments, 6, 1, 1);
        const auto variant = build(source, {.wideSamplers = wide});
        const ArgumentGatherPlan& plan = variant->gatherPlan();

        const auto driver = markers<64>(1000), buffers = markers<64>(2000), samplers = markers<64>(4000);
        // A texture slot spans 14 words of its table, and a sampler slot 4.
        const auto textures = markers<14 * 128>(10000);
        std::vector<uint8_t> block(plan.sizes.blockBytes);
        plan.arguments.gatherArguments<uint64_t>(
            block.data(), {GatherSource::of(driver), GatherSource::of(buffers), GatherSource::of(textures),
                           GatherSource::of(samplers)});
        constexpr uint64_t kBase = 0x1234567800;
        // Turns a loaded address back into an offset in the block. block.at() throws for an offset
        // outside it, also when a missing load has left the address at 0.
        const auto at = [&](uint64_t address) { return loadUnaligned<uint64_t>(&block.at(address - kBase)); };

        Loads loads(emitted(*variant, {.argumentBlock = kBase, .argumentTable = {}, .driverTable = {}}));
        // One word for the two images, two for sampler slots 1 and 7, three for the 80 buffer
        // registers at 32 or fewer a word, and one for the driver argument.
        EXPECT_EQ(variant->state.patches.relocatableWords, 7u);
        // Slot 9 starts at word 14 * 9 = 126, and its image begins with word 8 of the slot. The
        // written texture uses other words: the third word of its image, 16 bytes in, is word 13
        // of slot 70.
        EXPECT_EQ(at(loads.images[4]), 10000u + 14 * 9 + 8);
        EXPECT_EQ(at(loads.images[5] + 16), 10000u + 14 * 70 + 13);
        EXPECT_EQ(loads.samplers.size(), 2u);
        // Word 1 of sampler slot 5: 4000 + 4 * 5 + 1.
        EXPECT_EQ(at(loads.samplers[1]), 4021u);
        // Word 1 of slot 2 is 4009. With wide samplers, word 3 of the same slot, 4011, lies 16
        // bytes further on in the block.
        EXPECT_EQ(at(loads.samplers[7] + (wide ? 16 : 0)), wide ? 4011u : 4009u);
        for (uint32_t slot = 0; slot < 40; ++slot) {
            // From slot 31 on, buffers come from the driver table at word slot - 26, so slot 39
            // reads 1013.
            EXPECT_EQ(at(loads.registers[178 - 2 * slot]), slot < 31 ? 2000 + slot : 1000 + slot - 26);
        }
        // Start 1 picks the second of two driver argument words, and these end the block.
        EXPECT_EQ(loads.registers[6], kBase + block.size() - 4);
        EXPECT_EQ(loads.registers.size(), 81u);
    }
}

// A position that no binding takes reads as slot 0. Where a table's first binding does not take position 0, that slot
// lies outside the block, so the position loads nothing; the bindings beside it load from where the plan gathers them.
TEST_F(StateLoadState, PositionsWithoutABindingLoadNothingFromOutsideTheBlock) {
    FunctionSource source;
    ZVCCodeGenerator::ShaderInfoT& shader = source.shader();
    // A position is worked out from the table's size so far, so raising the size by one entry
    // skips a position. Texture 9 gets position 1 here, and texture 70 position 3.
    shader.textureTableBytes = 24;
    source.texture(9);
    shader.textureTableBytes += 24;
    source.texture(70);
    shader.samplerTableBytes = 8;
    source.sampler(5);
    shader.bufferTableBytes = 8;
    source.buffer(4);
    source.load(LoadKind::Textures, 0, 4);
    source.load(LoadKind::Samplers, 0, 2);
    source.load(LoadKind::Buffers, 10, 4);
    const auto variant = build(source);
    const ArgumentGatherPlan& plan = variant->gatherPlan();

    const auto driver = markers<64>(1000), buffers = markers<64>(2000), samplers = markers<64>(4000);
    const auto textures = markers<14 * 128>(10000);
    std::vector<uint8_t> block(plan.sizes.blockBytes);
    plan.arguments.gatherArguments<uint64_t>(block.data(), {GatherSource::of(driver), GatherSource::of(buffers),
                                                            GatherSource::of(textures), GatherSource::of(samplers)});
    constexpr uint64_t kBase = 0x1234567800;
    const auto at = [&](uint64_t address) { return loadUnaligned<uint64_t>(&block.at(address - kBase)); };

    Loads loads(emitted(*variant, {.argumentBlock = kBase, .argumentTable = {}, .driverTable = {}}));
    ASSERT_EQ(loads.images.size(), 2u);
    EXPECT_EQ(at(loads.images.at(1)), 10000u + 14 * 9 + 8);
    EXPECT_EQ(at(loads.images.at(3)), 10000u + 14 * 70 + 8);
    ASSERT_EQ(loads.samplers.size(), 1u);
    EXPECT_EQ(at(loads.samplers.at(1)), 4021u);
    // Buffer 4 has position 1, so its two halves go to registers 12 and 13; registers 10 and 11
    // stay without a load.
    ASSERT_EQ(loads.registers.size(), 2u);
    EXPECT_EQ(at(loads.registers.at(12)), 2004u);
    EXPECT_EQ(loads.registers.at(13), loads.registers.at(12) + 4);
    // Images 1 and 3 are not adjacent and need a word each; the sampler and the register pair take
    // the other two.
    EXPECT_EQ(variant->state.patches.relocatableWords, 4u);
    // The counts reach up to the last slot of the ranges, including the slots that nothing is
    // loaded into.
    EXPECT_EQ(std::pair(variant->state.encoder.imageStateCount, variant->state.encoder.samplerStateCount),
              std::pair(uint8_t{4}, uint8_t{2}));
}

TEST_F(StateLoadState, AValueRecordOfOneRegisterLoadsOnlyThatRegister) {
    FunctionSource source;
    source.buffer(3);
    source.buffer(4);
    source.load(LoadKind::Buffers, 10, 1);
    // Start counts registers, not values, so 2 is the low half of the second value.
    source.load(LoadKind::Buffers, 11, 2, 2);
    const auto variant = build(source);

    constexpr uint64_t kBase = 0x1234567800;
    const Loads loads(emitted(*variant, {.argumentBlock = kBase, .argumentTable = {}, .driverTable = {}}));
    // The low word of the first value, then both words of the one after it.
    const uint64_t first = loads.registers.at(10);
    EXPECT_THAT(loads.registers,
                ElementsAre(FieldsAre(10, first), FieldsAre(11, first + 8), FieldsAre(12, first + 12)));
}

TEST_F(StateLoadState, TableAndConstantLoadsFindTheirOwnAddresses) {
    FunctionSource source;
    source.buffer(inTable(2, 5));
    source.buffer(inTable(2, 6));
    source.sampler(inTable(3, 1));
    source.shader().constantData.resize(12);
    // The 12 bytes of constants are padded to 16, so the samplers start at data + 16.
    source.shader().constantSamplerBytes = 16;
    source.shader().hasBufferStores = source.shader().hasTextureStores = true;
    source.load(LoadKind::ConstantData, 20, 2, 1);
    // Counts and starts of this kind are in 32-bit words: four words are two samplers, for slots 4
    // and 5.
    source.load(LoadKind::ConstantSamplers, 4, 4);
    // Selector 1 makes this an image load. Start 2 is 8 bytes into the samplers, hence data + 24,
    // and nine words hold only one whole image of six.
    source.load(LoadKind::ConstantSamplers, 2, 9, 2, 1);
    source.load(LoadKind::ConstantDataAddress, 30, 2);
    source.load(LoadKind::Zero, 200, 1);
    source.load(LoadKind::Buffers, 0, 4);
    source.load(LoadKind::Samplers, 1, 1);
    // The selector names the table and the start a word in it: word 3 of table 33 is 0x7000 + 12.
    source.load(LoadKind::ArgumentTableWords, 10, 1, 3, 33);
    source.load(LoadKind::ReservedImageSlots, 8, 4);
    const auto variant = build(source, {.layout = &W9X::UserComputeArgumentTableLayout});

    std::array<uint64_t, 200> driver{};
    // The compute layout finds table 33 at driver word 33 + 0x80; the vertex layout in the next
    // test finds it at 33 - 26.
    driver[33 + 0x80] = 0x7000;
    const uint64_t tables[] = {0, 0, 0x2000, 0x3000};
    const Loads loads(emitted(*variant, {0x9000, GatherSource::of(tables), GatherSource::of(driver)}));
    const uint64_t data = variant->state.dataBlock->allocation().gpuAddress();
    using Map = std::map<uint32_t, uint64_t>;
    EXPECT_EQ(loads.registers,
              (Map{{0, 0x2028}, {1, 0x202C}, {2, 0x2030}, {3, 0x2034}, {10, 0x700C}, {20, data + 4}, {21, data + 8}}));
    EXPECT_EQ(loads.samplers, (Map{{1, 0x3008}, {4, data + 16}, {5, data + 24}}));
    EXPECT_EQ(loads.images, (Map{{2, data + 24}}));
    EXPECT_EQ(loads.immediates, (Map{{30, low32(data)}, {31, 0x9000FF00 | high32(data)}, {200, 0}}));
    // The reserved slots 8 to 11 load nothing but still raise the count to 12.
    EXPECT_EQ(variant->state.encoder.imageStateCount, 12);
    EXPECT_THAT(slotsOf(variant->state.masks.bindings.buffers), ElementsAre(2, 3, 33, 47));
}

// Tables below 31 are the application's; later ones lie in the driver's table, where each stage places them.
TEST_F(StateLoadState, ArgumentTableWordsComeFromTheTableThatTheStageMaps) {
    FunctionSource source;
    source.load(LoadKind::ArgumentTableWords, 10, 1, 3, 30);
    source.load(LoadKind::ArgumentTableWords, 11, 1, 1, 33);
    source.load(LoadKind::ArgumentTableWords, 12, 1);
    source.load(LoadKind::ArgumentTableWords, 13, 1, 0, inTable(2, 0));  // read through its own table
    const auto variant = build(source);

    std::array<uint64_t, 8> driver{};
    driver[33 - 26] = 0x7000;
    std::array<uint64_t, 31> tables{};
    tables[0] = 0x1000, tables[30] = 0x3000;
    const Loads loads(emitted(*variant, {0, GatherSource::of(tables), GatherSource::of(driver)}));
    // Register 13 has no load, and table 2 is not in the mask below either, because that range's
    // selector is a table entry rather than a table.
    EXPECT_EQ(loads.registers, (std::map<uint32_t, uint64_t>{{10, 0x300C}, {11, 0x7004}, {12, 0x1000}}));
    EXPECT_THAT(slotsOf(variant->state.masks.bindings.buffers), ElementsAre(0, 30, 33));
}

// Each stage keeps its own driver buffers out of the direct bindings, and binds the other stage's like any.
TEST_F(StateLoadState, OnlyTheStagesOwnDriverBuffersAreLeftUnbound) {
    FunctionSource source;
    for (uint32_t slot : {44u, 45u, 48u, 49u, 50u, 53u}) source.buffer(slot);
    // The vertex layout leaves out 49, 50 and 53, and the compute layout below leaves out 44, 45
    // and 48.
    EXPECT_THAT(slotsOf(build(source)->state.masks.direct.buffers), ElementsAre(44, 45, 48));
    EXPECT_THAT(slotsOf(build(source, {.layout = &W9X::UserComputeArgumentTableLayout})->state.masks.direct.buffers),
                ElementsAre(49, 50, 53));
}

TEST_F(StateLoadState, TexturesInArgumentTablesAreLoadedByThePrefix) {
    FunctionSource source;
    source.texture(inTable(1, 0), true);
    source.texture(inTable(0, 9));
    source.texture(inTable(0, 4));
    source.load(LoadKind::Textures, 10, 3);
    // The only layout belongs to table 0 and gives the offsets of its entries 9 and 4. Table 1 has
    // none.
    const W9X::IndirectArgumentLayout layout{.fields = {{9, {0x48}}, {4, {0x20}}}};
    const W9X::IndirectArgumentLayout* layouts[] = {&layout};
    const auto variant = build(source, {.layout = &W9X::UserFragmentArgumentTableLayout, .layouts = layouts});

    std::vector<uint8_t> expected;
    // Each argument adds as many bytes as its type has, so the suffixes and the uint16_t casts
    // below are part of the expected encoding.
    const auto put = [&](auto... words) {
        (expected.insert(expected.end(), bytesOf(words).begin(), bytesOf(words).end()), ...);
    };
    const auto putTexture = [&](uint64_t entryLoad, uint64_t heapLoad) {
        put(entryLoad, uint16_t{0x138}, 0x000000A44284090Eull, 0x001000A44000090Eull, heapLoad);
    };
    // Four immediates put driver words 0x17 and 0x16 into registers 0 to 3, low halves first. The
    // address of table 0 follows once for both of its textures, and that of table 1 comes later.
    put(0x170020005Dull, 0x20025Dull, 0x160020045Dull, 0x20065Dull, uint16_t{0x38}, 0xA0008162ull, 0x8562ull);
    putTexture(0x0012900043801105, 0x0400000010100CED);
    putTexture(0x0012900143201105, 0x0400000010100BED);
    put(0xB0008162ull, 0x8562ull);
    putTexture(0x0012900043001105, 0x0000000010100AED);

    std::array<uint64_t, 24> driver{};
    driver[0x16] = 0x1600, driver[0x17] = 0x1700;
    const uint64_t tables[] = {0xA000, 0xB000};
    auto program = emitted(*variant, {0, GatherSource::of(tables), GatherSource::of(driver)});
    // Cuts off what follows the prefix, which is compared on its own.
    program.resize(variant->state.patches.prefixBytes);
    EXPECT_EQ(program, expected);

    const auto& encoder = variant->state.encoder;
    // No DMA words stand in between, since the prefix loads all three textures.
    EXPECT_EQ(encoder.ldShdrOffset(), expected.size());
    // Images fill slots 10 to 12, hence 13; the uniform registers are the four set by the
    // immediates.
    EXPECT_EQ(std::tuple(encoder.imageStateCount, encoder.preambleRegisterNeed, encoder.uniformRegisterNeed),
              std::tuple(13, 4, 4u));
    EXPECT_THAT(slotsOf(variant->state.masks.bindings.buffers), ElementsAre(0, 1, 47, 48, 52));

    // With only the first texture left, the prefix is 68 bytes of code, filled up to 72 with two
    // halfwords of 0x0008.
    source.shader().loadRanges[0]->count = 1;
    const auto padded = build(source);
    EXPECT_EQ(padded->state.patches.prefixBytes, 72u);
    EXPECT_EQ(loadUnaligned<uint32_t>(&padded->state.encoder.bytes()[68]), 0x00080008u);
}

TEST_F(StateLoadState, DataBlockHoldsConstantsAndSamplersThatFollowTheDevice) {
    FunctionSource source;
    // The data block object exists even when there is nothing to hold; only its allocation is
    // empty.
    EXPECT_FALSE(build(source)->state.dataBlock->allocation());

    source.shader().constantData = {1, 2, 3, 4, 5};
    source.shader().constantSamplerBytes = 12;
    append(source.table().constantSamplers).magFilter = 1;
    append(source.shader().constantSamplerSlots) = {{}, 0x12, 0, 0};
    // The last field counts entries of the slot's own size. This one is 4 bytes, so 2 means byte 8
    // of the area, or byte 16 of the block. The next is 8 bytes, so 1 would end at byte 16 of an
    // area of 12.
    append(source.shader().constantSamplerSlots) = {{}, 0x72, 0, 2};
    append(source.shader().constantSamplerSlots) = {{}, 0x12, 0, 1};  // reaches past the area
    append(source.shader().constantSamplerSlots) = {{}, 0x12, 7, 0};  // names no sampler
    core().setupDeferred();
    auto variant = build(source);
    const Heap::Allocation& block = variant->state.dataBlock->allocation();

    ASSERT_EQ(block.size(), 20u);
    // Five constant bytes are followed by three zero bytes, which puts the samplers at byte 8: 8 +
    // 12 = 20 in all.
    EXPECT_EQ(loadUnaligned<uint64_t>(block.cpuAddress()), 0x0504030201u);
    // Reads the memory anew on each call, so that a change made in place shows.
    const auto samplerWord = [&] { return loadUnaligned<uint64_t>(block.cpuAddress() + 8); };
    const uint64_t word = samplerWord();
    EXPECT_EQ(word >> 23 & 3, 1u);
    EXPECT_GT(loadUnaligned<uint32_t>(block.cpuAddress() + 16), 28u);
    EXPECT_EQ(variant->state.resources[6], block.resource());

    core().samplers().setQoSOverride(1);
    // The override rewrites the sampler in the existing block and changes no bits but these.
    EXPECT_EQ(samplerWord() ^ word, uint64_t{0x7CF} << 43);

    const auto indirect = build(source, {.indirect = true});
    const StateLoadDataBlock& data = *indirect->state.dataBlock;
    EXPECT_EQ(data.allocation().heap(), &core().heaps().indirectCode);
    // The 8 in the sum is the offset of the samplers in the block, as above.
    EXPECT_EQ(data.constantSamplersAddress(), data.allocation().gpuAddress() + 0x1100000008);
    EXPECT_EQ(indirect->state.resources[6], nullptr);

    // After this, `block` and samplerWord() refer to freed memory and must not be used.
    variant.reset();
    core().samplers().setQoSOverride(0);  // must not reach the freed list
}

TEST_F(StateLoadState, GatherTableAndSecondSamplersFollowTheConstants) {
    FunctionSource source;
    source.shader().constantData = {7, 0};
    append(source.table().constantSamplers).magFilter = 1;
    const auto variant = build(source, {.editRemap = [](ProgramBindingRemap& remap) {
                                   remap.hasGatherTable = true;
                                   remap.indirect.gathers = {{{{1, 2}}, {{3, 4}, {5, 6}}}};
                                   remap.gatherTableOffsets[1] = {9, 8, 7};
                                   remap.secondSamplerCount = 1;
                               }});
    const StateLoadDataBlock& data = *variant->state.dataBlock;
    // 2 bytes of constants and 26 of gather table make 28; the second sampler is aligned to 32 and
    // takes 8.
    ASSERT_EQ(data.allocation().size(), 40u);
    // After the constant 7 and four leading halfwords, the gathers lie flat as 1 to 6, and the
    // offsets 9, 8, 7 come last.
    EXPECT_THAT((loadUnaligned<std::array<uint16_t, 14>>(data.allocation().cpuAddress())),
                ElementsAre(7, 1, 2, 1, 3, 1, 2, 3, 4, 5, 6, 9, 8, 7));
    EXPECT_EQ(data.gatherTableAddress(), data.allocation().gpuAddress() + 2);
    EXPECT_EQ(data.secondSamplersAddress(), data.allocation().gpuAddress() + 32);
    EXPECT_EQ(loadUnaligned<uint64_t>(data.allocation().cpuAddress() + 32) >> 23 & 3, 1u);
}

TEST_F(StateLoadState, MasksSayWhichBindingsMatter) {
    FunctionSource source;
    source.texture(70);
    source.sampler(3);
    for (uint32_t slot : {44u, 49u, inTable(65, 0)}) source.buffer(slot);
    source.driverArgument(0x0C, 5);
    source.driverArgument(0x0C, 0x400000);
    source.driverArgument(0x62, 6);
    source.driverArgument(0x71, inTable(8, 0));
    source.driverArgument(0x6E, 7);
    source.driverArgument(0x8B, 9);
    source.driverArgument(0x3D);
    source.driverArgument(0x77);
    source.table().globalWrittenTexturesLow = 2;
    source.table().globalSamplers = 1;

    // Copied, because the variant is destroyed at the end of this statement.
    const BindingMasks vertex = build(source)->state.masks;
    // Slot 9 comes from a driver argument. Slot 49 is the stage's own driver buffer, and table 65
    // is reached through a table, so neither is direct.
    EXPECT_THAT(slotsOf(vertex.direct.buffers), ElementsAre(9, 44));
    EXPECT_THAT(slotsOf(vertex.direct.textures), ElementsAre(1, 70));
    // The global mask gives 0, the binding 3 and the driver argument of kind 0x62 gives 6.
    EXPECT_THAT(slotsOf(vertex.bindings.samplers), ElementsAre(0, 3, 6));
    EXPECT_THAT(vertex.dma,
                FieldsAre(ArgumentMask<128>::of(7), ArgumentMask<128>::of(5), ArgumentMask<128>::of(6), 0x1020));
    // Tables count here as well: 8 from a driver argument and 65 from a buffer binding.
    EXPECT_THAT(slotsOf(vertex.combinedBuffers), ElementsAre(7, 8, 9, 44, 65));
    EXPECT_THAT(vertex.getDirtyArguments(), FieldsAre(true, true, true, false, false));

    const BindingMasks kernel =
        build(source,
              {.layout = &W9X::UserComputeArgumentTableLayout,
               .editRemap =
                   [](ProgramBindingRemap& remap) { remap.folding = {.textures = true, .driverArguments = true}; }})
            ->state.masks;
    EXPECT_THAT(slotsOf(kernel.direct.buffers), ElementsAre(9, 49));
    EXPECT_THAT(slotsOf(kernel.direct.textures), IsEmpty());
    // Folding moves the textures from the direct mask to this one.
    EXPECT_THAT(slotsOf(kernel.executeIndirectDirect.textures), ElementsAre(1, 70));
    EXPECT_THAT(kernel.getDirtyArguments(), FieldsAre(true, true, false, true, true));
}

TEST_F(StateLoadState, AuxiliaryFunctionHasItsOwnEntryAndConstantProgram) {
    FunctionSource source;
    source.table().entryOffset = 32;
    source.table().constantProgramOffsets = {8, 96};
    source.symbols.push_back({"zvc.main.aux.passthrough_vertex", Reply::kCode, 64, Linkage::Exported});
    append(source.shader().constantPrograms).temporaryRegisterCount = 9;
    append(edit(source.auxiliaryBackend.emplace().shader).constantPrograms).temporaryRegisterCount = 20;

    const auto main = build(source), auxiliary = build(source, {.function = ReplyFunction::Auxiliary});
    const auto rangeOf = [](const PlainVariant& variant, uint8_t temporaries, uint32_t start, uint64_t length) {
        const BufferView code = variant.code();
        return FieldsAre(temporaries, start, FieldsAre(code.gpuAddress + start, code.cpuAddress + start, length));
    };
    // The constant program runs from 8 to the entry at 32, which makes 24 bytes.
    EXPECT_THAT(main->state.encoder.codeRange, rangeOf(*main, 9, 8, 24));
    // The auxiliary function takes the second offset and its own shader's register count, 20
    // rather than 9.
    EXPECT_THAT(auxiliary->state.encoder.codeRange, rangeOf(*auxiliary, 20, 96, 32));
    // The entry address starts at byte 6 of the instruction and points at the auxiliary symbol,
    // offset 64.
    EXPECT_EQ(loadUnaligned<uint32_t>(&auxiliary->state.encoder.bytes()[6]), low32(auxiliary->code().gpuAddress + 64));
}

TEST_F(StateLoadState, DeferredAttributesBringTheirOwnLoads) {
    FunctionSource source;
    source.load(LoadKind::Zero, 1, 1);
    append(source.defineFunction("zvc.deferred_attributes", 64).loadRanges) = {{}, uint8_t(LoadKind::Zero), 0, 1, 2, 0};
    static constexpr auto kLayout = userArgumentTableLayout<0>(ProgramVariantType::DeferredAttributes);
    // One immediate word is the whole program: byte 4 encodes register 2, the deferred function's
    // load. The main function's load of register 1 is absent.
    EXPECT_THAT(build(source, {.layout = &kLayout})->state.encoder.bytes(), ElementsAre(0x5D, 4, 0x20, 0, 0, 0, 0, 0));
}

}  // namespace
}  // namespace ZVK
