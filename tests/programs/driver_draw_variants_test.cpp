/*
 * Builds variants of the driver's own vertex and fragment programs from hand-made compiler
 * replies, then checks the words they gather, their layout and their state words. A test edits a
 * bare reply, the fixture parses it into a variant for one kind or key, and the gather plan runs
 * over tables whose words name their own place. The result therefore shows where a plan looks, not
 * just how much it copies. Where a test reuses a reply, its edits add up, and a new variant is
 * built after each change.
 */
#include "compiler/zvka_driver_keys.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "tests/programs/driver_variant_fixture.h"

namespace {

using namespace ZVK;
using namespace Testing;
using testing::ElementsAre;
using Kind = DriverVertexKind;
using Token = _ZVCStreamToken;
using Entries = std::vector<uint32_t>;

class DriverDrawVariants : public DriverVariantFixture {
protected:
    DriverVertexProgramVariant vertex(Kind kind, const Reply& reply) { return {core(), parse(reply), kind}; }
    BlitFragmentProgramVariant blitFragment(const Reply& reply, const _ZVCDrawBufferState& drawBuffers = {}) {
        BlitFragmentProgramKey key;
        key.ds = drawBuffers;
        return {core(), parse(reply), key};
    }

    // Gathers from tables in which each word holds its own code. What has no source reads as `kNothing`.
    static constexpr uint32_t kNothing = 0xFFFFFFFF;
    // A code has its segment from bit 29 up and its word number below, so 0x40000001 is word 1 of
    // segment 2. A driver word that nothing asks for reads as code 0, the same as word 0 of
    // segment 0.
    static Entries codesOf(const SegmentedArgumentGatherer& gatherer) {
        std::array<std::array<uint32_t, 64>, kGatherSegmentCount> tables;
        GatherSources sources;
        for (uint32_t segment = 0; segment < kGatherSegmentCount; ++segment) {
            // The complement keeps two cases apart: code 0 is stored as 0xFFFFFFFF, so a 0 in the
            // gathered words can only mean that no table word was read, and it turns into
            // `kNothing` below.
            for (uint32_t word = 0; word < 64; ++word) tables[segment][word] = ~(segment << 29 | word);
            sources[segment] = GatherSource::of(tables[segment]);
        }
        Entries codes(gatherer.entryCount());
        gatherer.gatherArguments<uint32_t>(reinterpret_cast<uint8_t*>(codes.data()), sources);
        for (uint32_t& code : codes) code = ~code;
        return codes;
    }

    // A texture to read and one to write, a sampler, an ordinary buffer and the three regions.
    static Reply replyWithEveryBinding() {
        // Makes eleven argument entries of 8 bytes: three for each texture, one for the sampler
        // and one for each of the four buffers, or 48 + 8 + 32 bytes. The buffers thus begin at
        // entry 7.
        Reply reply = bareReply();
        addTexture(reply, 2);
        addTexture(reply, 3, /*kind=*/6);
        addSampler(reply, 1);
        addBuffers(reply, {3, 0x31, 0x32, 0x35});
        return reply;
    }
};

TEST_F(DriverDrawVariants, EachVertexKindFindsItsDriverValues) {
    // A row is a binding kind, its code and the codes that must answer it. For kind 22, FastClear
    // takes the code as the first word to read, so code 5 gives words 5 and 6 of segment 1;
    // ClearVisibility answers the same request with words 0 and 1 of segment 0.
    const std::pair<Kind, std::vector<ValueRow>> kinds[] = {
        {Kind::Blit,
         {{0x33, 0, {0, 1}},
          {0x34, 0, {2, 3}},
          {0x43, 0, {7}},
          {0x45, 0, {6}},
          {0x47, 0, {8}},
          {0x67, 0, {9}},
          {0x68, 0, {10}},
          {0x44, 0, {0}}}},
        {Kind::FastClear, {{22, 0, {0x20000000, 0x20000001}}, {22, 5, {0x20000005, 0x20000006}}, {0x34, 0, {0, 0}}}},
        {Kind::TileDispatch,
         {{53, 0, {15}},
          {54, 0, {2, 3}},
          {55, 0, {4, 5}},
          {56, 0, {6, 7}},
          {57, 0, {8, 9}},
          {64, 0, {16, 17}},
          {95, 0, {0}},
          {96, 0, {1}},
          {115, 0, {10, 11}},
          {116, 0, {12, 13}},
          {117, 0, {14}},
          {60, 0, {0}}}},
        {Kind::ClearVisibility, {{22, 5, {0, 1}}}},
        {Kind::Passthrough, {{22, 0, {0, 0}}}},
    };
    for (const auto& [kind, rows] : kinds) {
        for (const ValueRow& row : rows) {
            // Each row gets a reply of its own, so no request can hide another. For {0x34, 0, {2,
            // 3}} the reply has four driver words, which must gather as 0, 2, 3, 0. The row's kind
            // is printed as an int because a uint8_t would stream as a character.
            EXPECT_EQ(codesOf(vertex(kind, replyAsking(row)).gatherPlan().driverArguments), expectedWords(row))
                << int(kind) << ": " << int(row.kind);
        }
    }
}

TEST_F(DriverDrawVariants, EachVertexKindFindsItsBindings) {
    // The first entry of each texture and the sampler's entry find no source in these kinds, and
    // both textures read the same two words of segment 2.
    const auto withoutStates = [](Entries buffers) {
        Entries entries{kNothing, 0x40000000, 0x40000001, kNothing, 0x40000000, 0x40000001, kNothing};
        entries.insert(entries.end(), buffers.begin(), buffers.end());
        return entries;
    };
    // The last four entries answer buffer codes 3, 0x31, 0x32 and 0x35 in that order. Blit finds
    // just the second and the fourth, FastClear uses the code itself as the word number, and
    // TileDispatch finds none. ClearVisibility and Passthrough send all four to word 0, of segment
    // 0 and segment 1.
    const std::pair<Kind, Entries> rows[] = {
        {Kind::Blit,
         {0x40000000, 0x40000001, 0x40000002, 0x40000000, 0x40000001, 0x40000002, 0x60000003, kNothing, 0x20000006,
          kNothing, 0x20000007}},
        {Kind::FastClear, withoutStates({0x20000003, 0x20000031, 0x20000032, 0x20000035})},
        {Kind::TileDispatch, withoutStates(Entries(4, kNothing))},
        {Kind::ClearVisibility, withoutStates(Entries(4, 0))},
        {Kind::Passthrough, withoutStates(Entries(4, 0x20000000))},
    };
    for (const auto& [kind, entries] : rows) {
        EXPECT_EQ(codesOf(vertex(kind, replyWithEveryBinding()).gatherPlan().arguments), entries) << int(kind);
    }
}

// Driver textures at slots 1 and 3, one of them written, a driver sampler, and a buffer at the slot that asks for the
// table of bindings: each kind has its own table words for them and its own first word for that table.
TEST_F(DriverDrawVariants, EachKindNamesTheDriversBindingsInItsTable) {
    Reply reply = bareReply();
    addBuffers(reply, {0x3D});
    auto& link = edit(reply.link.function);
    // Bit n of these masks is slot n, so 0b1000 is the texture read at slot 3 and 0b10 the one
    // written at slot 1.
    link.globalReadTexturesLow = 0b1000;
    link.globalWrittenTexturesLow = 0b10;
    link.globalSamplers = 0b100;
    // Ten bytes are not a whole number of words; they round up to the three preceding driver words
    // that every row expects.
    edit(reply.backend.shader).driverArgumentBytes = 10;

    // Lays the words down four times. With the one that `then` adds, that makes 13 entries, as
    // many as the blit fragment row spells out.
    const auto twice = [](Entries words) {
        Entries entries;
        for (int i = 0; i < 4; ++i) entries.insert(entries.end(), words.begin(), words.end());
        return entries;
    };
    const auto then = [](Entries entries, uint32_t word) {
        entries.push_back(word);
        return entries;
    };
    const Entries withoutStates = then(twice({kNothing, 0, 1}), kNothing);
    const struct {
        std::optional<Kind> kind;  // the blit fragment program without
        Entries slotWords;
        uint32_t tableStart;
    } rows[] = {
        {Kind::Blit, then(twice({0, 1, 2}), 3), 0x3FFFFFFE},
        {Kind::FastClear, withoutStates, 0},
        {Kind::TileDispatch, withoutStates, 0x3FFFFFFE},
        {Kind::ClearVisibility, withoutStates, 0},
        {std::nullopt, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 6}, 14},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tableStart);
        // The plan is held by value because the variant it comes from is a temporary that ends
        // with this statement.
        const ArgumentGatherPlan plan =
            row.kind ? vertex(*row.kind, reply).gatherPlan() : blitFragment(reply).gatherPlan();
        EXPECT_EQ(plan.driverSlotOffsets, row.slotWords);
        EXPECT_EQ(plan.globalTable.copyStart, row.tableStart);
        EXPECT_EQ(plan.globalTable.precedingDriverWords, 3u);
    }
}

TEST_F(DriverDrawVariants, TheVertexKindsDifferInTheirRecordsTokensAndFlags) {
    Reply reply = bareReply();
    auto& info = edit(reply.link.vertex);
    info.outputCount = 9;
    info.clipDistanceCount = 3;
    auto& counts = edit(info.varyingCounts);
    // The record packs three counts to a word, one byte each with smooth lowest. Of flat's 0x102
    // only the low byte 2 remains, which gives 0x030201; the half counts give 0x060504.
    counts.smooth = 1, counts.flat = 0x102, counts.linear = 3;
    counts.smoothHalf = 4, counts.flatHalf = 5, counts.linearHalf = 6;
    // This 7 must not show in the record words checked below, which come from the plain counts.
    edit(info.amplifiedVaryingCounts).smooth = 7;
    append(info.outputs).location = 8;

    const struct {
        Kind kind;
        uint32_t type;
        bool hasVaryings, tokenFlag, hasBindingFlags;
    } rows[] = {
        {Kind::Blit, 13, true, false, false},        {Kind::FastClear, 16, false, false, true},
        {Kind::TileDispatch, 2, false, true, false}, {Kind::ClearVisibility, 17, false, false, true},
        {Kind::Passthrough, 18, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        const auto variant = vertex(row.kind, reply);
        const auto& record = variant.vertexRecord().allocation();
        EXPECT_EQ(uint32_t(variant.layout().variantType), row.type);
        // The reply has the same counts for every kind, so a kind without varyings must write
        // zeros in spite of them.
        EXPECT_THAT(wordsOf(record.bytes().first(20)),
                    ElementsAre(0x100C0000, row.hasVaryings ? 0x060504 : 0, row.hasVaryings ? 0x030201 : 0, 0, 0));
        // The reply has one output, so the flag doubles as the expected number: 1 or 0.
        EXPECT_EQ(variant.outputs().size(), size_t{row.hasVaryings});
        EXPECT_EQ(variant.stateLoad().resources[0], record.resource());
        EXPECT_EQ(variant.stateLoad().uniqueResourceMask & 5, 5u);
        EXPECT_EQ(variant.stateLoad().bindingFlags, row.hasBindingFlags ? 0x8000u : 0u);
        EXPECT_EQ(variant.outputControl().selects, 7u);
        EXPECT_EQ(variant.outputControl().sizes, 9u);
        EXPECT_EQ(entryOf(variant), low32(variant.code().gpuAddress));

        // The expected token borrows the variant's own encoder. What the comparison pins is the
        // two linkage counts, the reply's 9 and 3, and the flag that depends on the kind.
        const VDMEncoderGen4::VsStateToken token(
            variant.stateLoad().encoder, {.firstLinkageCount = 9, .secondLinkageCount = 3}, row.tokenFlag, 0, false);
        EXPECT_EQ(wordsOf(bytesOf(variant.token())), wordsOf(bytesOf(token)));
    }
}

TEST_F(DriverDrawVariants, TheBlitFragmentProgramFindsItsArguments) {
    const auto canned = blitFragment(cannedReply(Token::BlitFragment));
    EXPECT_EQ(codesOf(canned.gatherPlan().driverArguments), run(0, 13));
    // Each texture has its own three words here, 0 to 2 and 3 to 5 of segment 2, whereas the blit
    // vertex program reads the same three for both.
    EXPECT_THAT(codesOf(blitFragment(replyWithEveryBinding()).gatherPlan().arguments),
                ElementsAre(0x40000000, 0x40000001, 0x40000002, 0x40000003, 0x40000004, 0x40000005, 0x60000006,
                            0x20000007, 0x2000000B, 0x2000000C, 0x2000000D));
}

TEST_F(DriverDrawVariants, TheSecondPassOfABlitHasItsVaryingTableFirst) {
    Reply reply = bareReply();
    addIteration(reply.backend.fragment, 0);
    {
        const auto variant = blitFragment(reply);
        EXPECT_FALSE(variant.varyingTables());
        EXPECT_THAT(wordsOf(bytesOf(variant.shaderWords())), ElementsAre(0x800000, 0x1002, 0, 0, 0));
    }

    // Becomes 0x01041D: the slot at bit 16, the source plus one at bit 8, and 0x1C plus the
    // components less one in the low byte.
    addIteration(reply.backend.fragment, 1, /*source=*/3, /*components=*/2, /*slot=*/1);
    addIteration(reply.backend.fragment, 1, 5, 1, 3);
    // An iteration made with 2 gets no table word, just as the one made with 0 above, so the
    // second program still has no table.
    addIteration(reply.second.emplace().fragment, 2);
    {
        const auto variant = blitFragment(reply);
        EXPECT_THAT(wordsOf(variant.varyingTables().bytes().first(12)), ElementsAre(0x307, 0x01041D, 0x03061C));
        EXPECT_EQ(variant.shaderWords().resources >> 16, 2u);
        EXPECT_EQ(variant.shaderWords().varyings, low32(variant.varyingTables().gpuAddress()));
        EXPECT_EQ(variant.stateLoad().resources[8], variant.varyingTables().resource());
    }

    addIteration(reply.second->fragment, 1, 0, 4, 0);
    {
        const auto variant = blitFragment(reply);
        // The second program's table, 0x405 and one iteration word, now comes first, and the three
        // words from before follow unchanged.
        EXPECT_THAT(wordsOf(variant.varyingTables().bytes().first(20)),
                    ElementsAre(0x405, 0x11F, 0x307, 0x01041D, 0x03061C));
        // The low byte counts the iterations of the table that comes first and the next byte those
        // of the table after it, here 1 and 2. Above, the main program's 2 was in the low byte
        // because its table was the only one.
        EXPECT_EQ(variant.shaderWords().resources >> 16, 0x0201u);
    }

    for (int i = 0; i < 200; ++i) addIteration(reply.backend.fragment, 1, 0, 1, 0);
    // The main program now has 202 such iterations, and the count stops at 127. Keeping just the
    // low seven bits would give 74.
    EXPECT_EQ(blitFragment(reply).shaderWords().resources >> 24, 127u);
}

TEST_F(DriverDrawVariants, ABlitsPassWordFollowsItsProgramAndItsTargets) {
    constexpr uint32_t kFourChannels = 4 << 5 | 3, kUnknownFormat = 23, kMultisampled = 0x200;
    // In the first row passKind 0 gives a control word of 0 although the translucent flag is set.
    // The last two rows differ in both format and samples, so together those account for the extra
    // 0x04000000 and the empty mask.
    const struct {
        int8_t passKind;
        bool isTranslucent;
        uint32_t target, samples, control, mask;
    } rows[] = {
        {0, true, kFourChannels, 0, 0, 0x1FFFF},
        {2, false, kFourChannels, 0, 0x44000000, 0x1FFFF},
        {1, true, kFourChannels, 0, 0x60000000, 0x1FFFF},
        {1, true, kUnknownFormat, kMultisampled, 0x64000000, 0},
    };
    for (const auto& row : rows) {
        Reply reply = bareReply();
        edit(reply.backend.fragment).passKind = row.passKind;
        edit(reply.link.fragment).forcesTranslucentPass = row.isTranslucent;
        edit(reply.link.passMasks).outputMask = 0xF;
        const auto variant = blitFragment(reply, {.encoded = {row.target}, .state = 1 | row.samples});
        EXPECT_EQ(variant.ispState().control, row.control);
        EXPECT_EQ(variant.ispState().passInfo, row.mask);
    }
}

TEST_F(DriverDrawVariants, RegistersLimitABlitsThreads) {
    // 52 and 53 registers lie on either side of the first step down, from 1024 threads to 896. The
    // first pair fixes the element type that the other braces convert to.
    for (const auto& [registers, threads] : {std::pair{0u, 1024u}, {52, 1024}, {53, 896}, {256, 192}}) {
        Reply reply = bareReply();
        edit(reply.backend.shader).temporaryRegisterCount = registers;
        EXPECT_EQ(blitFragment(reply).maxThreads(), threads);
    }
}

TEST_F(DriverDrawVariants, TheDummyFeedbackProgramHasFixedPassWords) {
    Reply reply = bareReply();
    edit(reply.backend.fragment).tileMemoryBytes = 4;
    edit(reply.backend.shader).launchFlags = 0x35;
    edit(reply.backend.shader).driverArgumentBytes = 8;
    addBinding(reply.backend.shader->driverArguments, 22, 0, 0);
    const DummyFeedbackFragmentProgramVariant variant(core(), parse(reply));
    // It names no driver words, and its list of them is never made ready to gather.
    const SegmentedArgumentGatherer& driverWords = variant.gatherPlan().driverArguments;
    // The entries are read directly, since `codesOf` would have to gather from a list that is not
    // finalized. Both words of the 8 bytes stay 0 although the reply has a binding for the first.
    EXPECT_EQ(driverWords.entries, Entries(2, 0));
    EXPECT_FALSE(driverWords.isFinalized());
    EXPECT_EQ(variant.gatherPlan().sizes.driverArgumentsEnd, 8u);
    EXPECT_THAT(wordsOf(bytesOf(variant.shaderWords())), ElementsAre(0x800000, 0x1002, 0, 0, 5));
    EXPECT_THAT(wordsOf(bytesOf(variant.ispState())), ElementsAre(0x60000000, 0));
    EXPECT_EQ(variant.kRenderStateBits, 0x10000u);

    const auto ldShdr = ldShdrOf(variant);
    EXPECT_EQ(ldShdr[2] >> 8 & 3, 1);
    // The field spans two words: word 5 from bit 13 up has its low part, and the low two bits of
    // word 6 go in above that, at bits 3 and 4.
    EXPECT_EQ(ldShdr[5] >> 13 | (ldShdr[6] & 3) << 3, 1);
}

}  // namespace
