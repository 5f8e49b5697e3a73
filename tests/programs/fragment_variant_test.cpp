/*
 * Checks the fragment and tile program variants by editing a compile reply by hand, building a
 * variant from it and reading back the words, flags and argument plan it prepared. The fragment
 * tests share a fixture with one reply and one key: a test changes them, then calls build() to see
 * the effect. A variant whose function calls function pointers waits for finalize(), and
 * updateWithRuntimeState() then brings in what linked libraries need. Clones are made before or
 * after finalisation and compared with their source, which has to stay as it was.
 */
#include "programs/zvka_fragment_variant.h"

#include "compiler/zvka_stage_keys.h"
#include "programs/zvka_tile_variant.h"
#include "stage_fixture.h"
#include "variant_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using ::testing::ElementsAre;

// The channel count starts at bit 5 of an encoded target, so four channels give 0x80.
constexpr uint32_t kFourChannels = 4 << 5, kUnknownFormat = 23;

class FragmentVariantTest : public StageFixture {
protected:
    // One render target of four channels, which the function writes.
    FragmentVariantTest() {
        key.ds.encoded[0] = kFourChannels;
        key.ds.state = 1;
        edit(reply.link.passMasks).outputMask = 0b0111;
    }

    // Sets the type on its own copy of the description, so callers name only what differs from a
    // plain fragment function.
    static Reply function(NVXFunctionDescription description) {
        description.type = NVXFunctionType::Fragment;
        return compile(_ZVCStreamToken::Fragment, description);
    }

    FragmentProgramVariant build() { return {sourceOf(reply, ProgramType::Fragment), key}; }

    FragmentProgramKey key;
    Reply reply = bareReply();
    // Looks the table up in the reply at each call, so it still reaches the right one after a test
    // has replaced the whole reply.
    ZVCCodeGenerator::FragmentShaderInfoT& fragment() { return edit(reply.backend.fragment); }
};

// Kind 1 gives 0x44000000 while the target is not read and 0x60000000 once it is: bit 29 comes on
// and bit 26 goes. In these rows the pass flag is the inverse of bit 29, so 0x64000000 has it
// clear. Kinds 3 and -1 end at zero even with reading, forcing and multisampling turned on
// together.
TEST_F(FragmentVariantTest, ThePassTypeDecidesTheISPWordAndThePassFlag) {
    const struct {
        int8_t kind;
        bool readsTarget, forced, multisampled;
        uint32_t control;
        bool passFlag;
    } cases[] = {
        {0, false, true, false, 0x00000000, true},  {0, true, false, true, 0x20000000, false},
        {1, false, false, false, 0x44000000, true}, {1, true, false, false, 0x60000000, false},
        {2, false, true, true, 0x64000000, false},  {3, true, true, true, 0x00000000, true},
        {-1, true, true, true, 0x00000000, true},
    };
    fragment().overlapsPasses = true;
    for (const auto& c : cases) {
        // The pointer difference is the row's index, which names the failing row.
        SCOPED_TRACE(&c - cases);
        fragment().passKind = c.kind;
        reply.link.passMasks->inputMask = c.readsTarget;
        reply.link.passMasks->depthMode = 1;
        edit(reply.link.fragment).forcesTranslucentPass = c.forced;
        key.ds.state = c.multisampled ? 0x201 : 0x001;

        const FragmentProgramVariant variant = build();
        EXPECT_EQ(variant.function().ispState.control, c.control);
        EXPECT_EQ(variant.function().ispState.passInfo, 0b0111u);
        // The reply asks for depth mode 1 in each row, yet it comes through for kind 2 alone; the
        // others report 3.
        EXPECT_EQ(variant.function().depthMode(), c.kind == 2 ? 1 : 3);
        EXPECT_EQ(ldShdrOf(variant)[2] >> 9 & 1, c.passFlag);
    }
}

// A layout slot sets its bit when the function writes part of its mask, and the fixture's output
// mask 0b0111 moves up to bit 8: writing 0x00F touches slot 0 and gives 0x701. The control word
// turns translucent when a slot is written in part, as 0x003 of 0x0F, or when a written slot is
// also read. Reading 0x0F0 while writing 0x00F stays opaque because the masks fall in different
// slots.
TEST_F(FragmentVariantTest, AnExplicitLayoutTakesTheLowPassBits) {
    const struct {
        uint64_t written, writtenHigh, read;
        uint32_t bits;
        bool isTranslucent;
    } cases[] = {{0x00F, 0, 0x0F0, 0x701, false}, {0x003, 0, 0, 0x701, true}, {0x0F0, 1, 0, 0x702, false},
                 {0x0F0, 0, 0, 0x702, true},      {0x00F, 0, 1, 0x701, true}, {0xF00, 0, 0xF00, 0x700, false}};
    auto& layout = edit(edit(reply.architecture.fragment).explicitLayout);
    // Slot 1 spans both halves, 0xF0 low and bit 0 high, so writing 0x0F0 without the high bit
    // covers it in part. The 0xF00 of the last row belongs to neither slot.
    layout.lowMasks = {0x0F, 0xF0};
    layout.highMasks = {0, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        fragment().imageblockWriteMask = c.written;
        fragment().imageblockWriteMaskHigh = c.writtenHigh;
        fragment().imageblockReadMask = c.read;

        const FragmentProgramVariant variant = build();
        EXPECT_EQ(variant.function().ispState.passInfo, c.bits);
        EXPECT_EQ(variant.stateLoad().pass.shader_pass_info, c.bits);
        EXPECT_EQ(variant.function().ispState.control, c.isTranslucent ? 0x20000000u : 0);
    }
}

TEST_F(FragmentVariantTest, OpenFormatsLeaveTheISPStateForLater) {
    fragment().passKind = 1;
    const FragmentProgramKey closed = key;
    // Builds with the key as the test just changed it, checks that the control word and output
    // mask are both zero exactly when the formats are late, then restores the closed key. Without
    // the restore, each change would add to the one before. The fixture's output mask is 0b0111,
    // so a zero mask means that it was left out.
    const auto isLate = [&] {
        const FragmentFunctionInfo info = build().function();
        EXPECT_EQ(info.ispState.control == 0 && info.pass.outputMask == 0, info.formatsAreLate);
        key = closed;
        return std::pair(info.formatsAreLate, info.partitionOffsetsAreLate);
    };
    key.ds.encoded[5] = kUnknownFormat;
    // Has to come before isLate(), which puts the closed key back.
    EXPECT_EQ(build().stateLoad().pass.shader_pass_info, 0u);
    EXPECT_EQ(isLate(), std::pair(true, false));
    key.cs.blendState[7] = 1 << 27;
    EXPECT_EQ(isLate(), std::pair(true, false));
    key.cs.colorMaskState = uint64_t{4} << 32;
    EXPECT_EQ(isLate(), std::pair(true, false));
    // This opens the partition offsets but not the formats, so the ISP state is filled in at once.
    key.ds.encoded[3] = 0xFF << 12;
    EXPECT_EQ(isLate(), std::pair(false, true));
}

// Each listed input sets bit 16. Kind 6 adds bit 21, and kind 8 adds bit 22 for source 0 or bit 23
// for source 1, while source 2 adds nothing. Kind 7 has no bit of its own here and is told apart
// by hasPrimId.
TEST_F(FragmentVariantTest, InputsSetTheRenderStateBits) {
    const struct {
        int8_t kind;
        int32_t source;
        uint32_t bits;
    } cases[] = {{3, 0, 0x010000}, {6, 0, 0x210000}, {7, 0, 0x010000},
                 {8, 0, 0x410000}, {8, 1, 0x810000}, {8, 2, 0x010000}};
    EXPECT_EQ(build().function().renderStateBits, 0u);
    for (const auto& c : cases) {
        // The iterations accumulate, so the previous row's input has to go first.
        fragment().iterations.clear();
        addIteration(reply.backend.fragment, c.kind, c.source);
        EXPECT_EQ(build().function().renderStateBits, c.bits);
        EXPECT_EQ(build().function().hasPrimId, c.kind == 7);
    }
}

// The five iterations of the first table stand in bits 16 to 23 of the resources word, hence
// 0x0005 above 0x1004. With a second table they move to bits 24 to 31 and its own three take their
// place, giving 0x0503.
TEST_F(FragmentVariantTest, ASecondPassShowsInTheWordsAndTheLdShdr) {
    auto& shader = edit(reply.backend.shader);
    shader.temporaryRegisterCount = 126;
    shader.sharedRegisterCount = 33;
    shader.launchFlags = 0x35;
    fragment().tileMemoryBytes = 16;
    for (int i = 0; i < 5; ++i) addIteration(reply.backend.fragment, 0);
    EXPECT_THAT(wordsOf(bytesOf(build().stateLoad().fragment_shader_words)),
                ElementsAre(0x800000, 0x00051004, 0, 0, 5));
    // 126 registers make 32 granules of four, which the five-bit field at bit 8 holds as 0.
    EXPECT_EQ(ldShdrOf(build())[5], 0x208D);

    auto& second = edit(reply.second.emplace().fragment);
    second.temporaryRegisterCount = 124;
    second.extraTileMemoryBytes = 8;
    for (int i = 0; i < 3; ++i) addIteration(reply.second->fragment, 0);
    const FragmentProgramVariant variant = build();
    EXPECT_EQ(variant.stateLoad().fragment_shader_words.resources, 0x05031004u);
    EXPECT_EQ(variant.function().ispState.control, 1u << 22);
    EXPECT_EQ(ldShdrOf(variant)[2], 0x090D);
    EXPECT_EQ(ldShdrOf(variant)[5], 0xE08D);
    EXPECT_EQ(ldShdrOf(variant)[6], 0x0103);
    // Without spilling, the larger of the two passes' counts holds, 126 over 124.
    EXPECT_EQ(variant.function().registerCount, 126u);

    shader.spillBytes = 16;
    // Once the shader spills, the count falls to the second pass's 124.
    EXPECT_EQ(build().function().registerCount, 124u);
    // The first pass's 16 bytes plus the 8 extra bytes of the second.
    EXPECT_EQ(build().function().tileMemoryBytes, 24u);

    // A section without the pass's table is no second pass: it lowers no register count to nothing.
    reply.second.emplace().trailer = 7;
    // The new section has replaced the earlier one, so its 124 registers and 8 bytes no longer
    // count, though the spill is still set. The trailer is read all the same.
    const FragmentProgramVariant single = build();
    EXPECT_EQ(std::pair(single.function().registerCount, single.function().tileMemoryBytes), std::pair(126u, 16u));
    EXPECT_EQ(single.function().ispState.control, 0u);
    EXPECT_EQ(single.function().trailerValue, 7u);
}

TEST_F(FragmentVariantTest, TheExecuteIndirectProgramStartsTheShaderAsTheMainOneDoes) {
    auto& shader = edit(reply.backend.shader);
    shader.temporaryRegisterCount = 40;
    shader.launchFlags = 0x35;
    fragment().tileMemoryBytes = 16;
    for (int i = 0; i < 5; ++i) addIteration(reply.backend.fragment, 0);
    edit(reply.second.emplace().fragment).temporaryRegisterCount = 124;
    for (int i = 0; i < 3; ++i) addIteration(reply.second->fragment, 0);
    key.supportIndirectCommandBuffers = true;
    FragmentProgramVariant variant = build();
    variant.finalize();

    const FragmentProgramVariantESLState& state = variant.stateLoad();
    ASSERT_TRUE(state.executeIndirect);
    // The short form carries the LdShdr from its third halfword on, with the flags of the pass.
    const std::span<const uint8_t> program = state.executeIndirect.program.bytes();
    const uint32_t at = state.executeIndirect.encoder->ldShdrOffset();
    // The offset counts bytes and need not suit a halfword's alignment, so the five halfwords are
    // copied out.
    const auto placed = loadUnaligned<std::array<uint16_t, 5>>(&program[at]);
    const auto main = ldShdrOf(variant);
    EXPECT_EQ(placed, (std::array<uint16_t, 5>{main[2], main[3], main[4], main[5], main[6]}));
    EXPECT_EQ(state.executeIndirect.ldShdr.halfwords, state.executeIndirect.encoder->ldShdr.halfwords);

    const FragmentShaderWords& words = state.ei_fragment_shader_words;
    EXPECT_EQ(words.header, 0x800000u);
    EXPECT_EQ(words.resources >> 16, 0x0503u);  // the second set's count, then the first set's
    const uint32_t length = state.executeIndirect.encoder->size();
    // The length counts in units of 64 bytes, and from 256 bytes on the word holds 0: 192 bytes
    // give 3.
    EXPECT_EQ(words.program, length < 256 ? length / 64 : 0);
    EXPECT_EQ(words.varyings, 0u);
    EXPECT_EQ(words.flags, 5u);

    // Libraries that need more registers change the placed program where it lies.
    const uint64_t address = state.executeIndirect.program.gpuAddress();
    variant.updateWithRuntimeState(linked(100));
    EXPECT_EQ(state.executeIndirect.program.gpuAddress(), address);
    EXPECT_EQ(granulesOf(variant), 25u);
    // Byte 6 is the fourth halfword of the short form, which is halfword 5 of the main LdShdr
    // because the short form starts at halfword 2. The span taken before the update still serves,
    // as the address has not changed.
    EXPECT_EQ(loadUnaligned<uint16_t>(&program[at + 6]), ldShdrOf(variant)[5]);
}

TEST_F(FragmentVariantTest, ThePlanGathersAPositionForEachSample) {
    reply = function({.buffers = {{0}}, .driverValues = {{0x4B, 8}, {0x70}}});
    key.ds.state = 0x101;
    FragmentDriverArgumentTable table;
    // With 1.0 in all the table's positions, the zeros in words 4 to 7 cannot come from there:
    // under state 0x101 the plan fills four of the eight position words and leaves the rest at
    // zero. The ninth word is the provoking vertex flag.
    table.samplePositions.fill(1.0f);
    table.provokingVertexIsLast = 1;

    // The bits of 1.0f, since gathered words are compared as integers.
    constexpr uint32_t kOne = 0x3F800000;
    const FragmentProgramVariant variant = build();
    EXPECT_THAT(gather(variant.gatherPlan().driverArguments, table),
                ElementsAre(kOne, kOne, kOne, kOne, 0, 0, 0, 0, 1));
    EXPECT_EQ(variant.stateLoad().bindingFlags, uint64_t{0b10101} << 39);
}

// The application's words and the driver's lie in one table, which the plan addresses in 64-bit and 32-bit words.
TEST_F(FragmentVariantTest, ThePlanAddressesTheCombinedTable) {
    FunctionSource source;
    source.texture(inTable(0, 4));  // read from its argument table, and so the first positions go to the next
    source.texture(2);
    source.texture(1, true);
    source.sampler(3);
    source.buffer(5);
    source.buffer(40);  // the driver's
    source.buffer(61);  // through which linked code reaches the global binding table
    source.shader().globalThreadgroupBufferMask = 0b100;
    const std::tuple<uint8_t, uint32_t, uint32_t> values[] = {{0x2B, 3, 0}, {0x62, 3, 1},        {0x6D, 5, 3},
                                                              {0x83, 7, 4}, {0x5D, 0x400001, 5}, {0x0B, 2, 6}};
    // The index is the argument's first word in the driver's block. Kind 0x62 takes two words, so
    // the next begins at 3, and 0x0B takes four from 6 on, which makes ten words, the 40 bytes set
    // below.
    for (const auto& [kind, code, index] : values) source.driverArgument(kind, code).index = index;
    source.shader().driverArgumentBytes = 40;

    const FragmentProgramVariant variant(sourceOf(source, ProgramType::Fragment, /*wideSamplers=*/true), key);
    // A code's top bits choose a table and its low bits a word in it; the combined offset adds the
    // place where that table begins. 0x40000024 is word 36 of a table at 305, hence 341. The
    // driver's plan counts in 32-bit words, so there the same table begins at 610 and 0x4000003C
    // lands at 670.
    const ArgumentGatherPlan& plan = variant.gatherPlan();
    // The texture in the argument table has no entry. Texture 2 leads with three words, and the
    // driver's buffers come last at their slot less 25: 40 gives 15 and 61 gives 36.
    EXPECT_THAT(codesOf(plan.arguments),
                ElementsAre(0x40000024, 0x40000025, 0x40000026, 0x40000019, 0x4000001A, 0x4000001B, 0x6000000D,
                            0x6000000E, 0x6000000F, 0x20000005, 15, 36));
    EXPECT_THAT(plan.arguments.combinedOffsets(),
                ElementsAre(341, 342, 343, 330, 331, 332, 2110, 2111, 2112, 248, 15, 36));
    EXPECT_THAT(codesOf(plan.driverArguments), ElementsAre(187, 0x60000018, 0x60000019, 0xC000000A, 0x80000007, 0,
                                                           0x4000003C, 0x4000003D, 0x4000003E, 0x4000003F));
    EXPECT_THAT(plan.driverArguments.combinedOffsets(),
                ElementsAre(187, 4218, 4219, 4394, 4329, 0, 670, 671, 672, 673));
    // Bit 2 of the threadgroup mask reads word 186, just before the word 187 that kind 0x2B reads
    // with code 3.
    EXPECT_THAT(codesOf(plan.globalTable.gatherer), ElementsAre(186));
    EXPECT_EQ(plan.globalTable.precedingDriverWords, 10u);
    EXPECT_THAT(slotsOf(variant.writtenTextures()), ElementsAre(1));
}

TEST_F(FragmentVariantTest, ACloneHasItsOwnVaryingTable) {
    reply = function({.samplers = {{0}, {1}}, .fragment = {.inputs = {{"color"}}}, .callsFunctionPointers = true});
    FragmentProgramVariant source = build();
    source.finalize();
    const auto before = std::tuple(ldShdrOf(source), source.stateLoad().fragment_shader_words.resources);

    FragmentProgramVariant clone(source);
    clone.updateWithRuntimeState(linked(64, 0x7F));
    const ProgramVaryingTable &original = source.stateLoad().varying_table, &copy = clone.stateLoad().varying_table;
    // The clone's table lies elsewhere but holds the same words, and the clone's resource list has
    // to name the copy.
    EXPECT_NE(copy.regionAddress(0), original.regionAddress(0));
    EXPECT_EQ(wordsOf(copy.allocation().bytes()), wordsOf(original.allocation().bytes()));
    EXPECT_EQ(clone.stateLoad().resources[8], copy.resource());
    EXPECT_EQ(entryOf(clone), uint32_t(clone.code().gpuAddress + source.figures().entryOffset));
    // Bits 9 to 11 hold the sampler class. The seven library samplers of 0x7F beside the
    // function's own two bring it to 3; the other bits stay.
    EXPECT_EQ(clone.stateLoad().fragment_shader_words.resources, (std::get<1>(before) & ~0xE00u) | 3 << 9);
    EXPECT_EQ(std::tuple(ldShdrOf(source), source.stateLoad().fragment_shader_words.resources), before);
}

// A pipeline may be cloned while its programs still wait for their libraries: the clone is finalised and updated on
// its own, and only its own programs change.
TEST_F(FragmentVariantTest, ACloneMadeBeforeLinkingFinalisesAndUpdatesOnlyItsOwnPrograms) {
    reply = function({.fragment = {.inputs = {{"color"}}}, .callsFunctionPointers = true});
    key.supportIndirectCommandBuffers = true;
    FragmentProgramVariant source = build();
    ASSERT_FALSE(source.isFinalized());
    ASSERT_TRUE(source.stateLoad().executeIndirect);
    // Copies the bytes out, since a span over the program would follow later writes and hide a
    // change to the source.
    const auto indirectOf = [](const FragmentProgramVariant& variant) {
        const ExecuteIndirectState& indirect = variant.stateLoad().executeIndirect;
        const std::span<const uint8_t> program = indirect.program.bytes();
        return std::vector<uint8_t>(program.begin(), program.end());
    };
    const auto sourceProgram = indirectOf(source);

    FragmentProgramVariant clone(source);
    clone.finalize();
    const FragmentProgramVariantESLState& state = clone.stateLoad();
    const uint32_t indirectWord = state.ei_fragment_shader_words.resources;
    clone.updateWithRuntimeState(linked(100, 0x1FF));

    EXPECT_EQ(state.fragment_shader_words.header, 0x800000u);
    // Finalising writes the header, so the source, which still waits, has 0.
    EXPECT_EQ(source.stateLoad().fragment_shader_words.header, 0u);
    EXPECT_EQ(indirectOf(source), sourceProgram);

    // Nine library samplers take the main words to class 3; the execute-indirect words keep theirs.
    EXPECT_EQ(samplerClassIn(state.fragment_shader_words.resources), 3u);
    EXPECT_EQ(state.ei_fragment_shader_words.resources, indirectWord);

    const auto program = indirectOf(clone);
    const uint32_t at = state.executeIndirect.encoder->ldShdrOffset();
    // Bytes 2 to 5 of the short form are the low 32 bits of the entry address, which has to lie in
    // the clone's code. Bits 8 to 12 of the halfword at byte 6 are the granule count.
    EXPECT_EQ(loadUnaligned<uint32_t>(&program[at + 2]),
              uint32_t(clone.code().gpuAddress + source.figures().entryOffset));
    EXPECT_EQ(loadUnaligned<uint16_t>(&program[at + 6]) >> 8 & 31, 25u);
    EXPECT_EQ(granulesOf(clone), 25u);
}

class TileVariantTest : public StageFixture {
protected:
    TileProgramVariant build(const Reply& reply, uint32_t descriptorLimit = 0) {
        return {sourceOf(reply, ProgramType::Fragment), descriptorLimit};
    }
};

// The limit rounds down to a multiple of 64: 1023 gives 960, 70 gives 64 and 3 gives 0. A stated
// number goes before the descriptor's, and a stated 0 leaves the choice to the registers, so 52
// registers give 1024 in spite of the descriptor's 100. An empty optional differs from 0: the
// descriptor's limit then applies.
TEST_F(TileVariantTest, TheThreadLimitIsTheLargestTileThatFits) {
    const struct {
        uint32_t registers;
        std::optional<uint32_t> stated;
        uint32_t descriptor, threads;
    } cases[] = {{52, 0, 100, 1024}, {64, 0, 0, 832},   {64, 384, 100, 384},
                 {0, 3, 0, 0},       {0, 1023, 0, 960}, {0, {}, 70, 64}};
    for (const auto& c : cases) {
        // A new reply for each row, so that a limit stated for one does not remain for the row
        // without one.
        Reply reply = bareReply();
        edit(reply.backend.shader).temporaryRegisterCount = c.registers;
        if (c.stated) edit(reply.architecture.tile).maxTotalThreadsPerThreadgroup = *c.stated;
        EXPECT_EQ(build(reply, c.descriptor).function().maxTotalThreadsPerThreadgroup, c.threads) << &c - cases;
    }
}

TEST_F(TileVariantTest, ThePlanAddressesTheTileTables) {
    Reply reply =
        compile(_ZVCStreamToken::Tile,
                {.buffers = {{2}, {40}, {61}}, .threadgroupBuffers = {3}, .driverValues = {{54}, {0x83, 1, 1}}});
    reply.backend.shader->globalThreadgroupBufferMask = 0b100;
    const TileProgramVariant source = build(reply);
    // The plan is read from a clone, so the test also shows that copying keeps it intact.
    const TileProgramVariant variant(source);

    const ArgumentGatherPlan& plan = variant.gatherPlan();
    // Buffers 40 and 61 get the words 15 and 36 as in a fragment program, while the application's
    // buffers begin at 233 and not at 243.
    EXPECT_THAT(plan.arguments.combinedOffsets(), ElementsAre(233 + 2, 15, 36));
    EXPECT_THAT(plan.driverArguments.combinedOffsets(), ElementsAre(464, 4302 + 1, 171));
    TileDriverArgumentTable table;
    table.threadgroupOffsets[2] = 22;
    EXPECT_THAT(gather(plan.globalTable.gatherer, table), ElementsAre(22));
}

}  // namespace
}  // namespace ZVK
