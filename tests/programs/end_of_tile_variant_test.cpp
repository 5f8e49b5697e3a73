/*
 * Builds end-of-tile program variants from replies and checks the argument block they gather, the
 * resources they place and the state they load. build parses a reply into a variant of the chosen
 * form, and gather has it fill a block from a driver table of numbered words, so that a number in
 * the block tells which table word was read. Further tests cover the compile signpost and, for the
 * software form, its thread limit and the targets it has to store.
 */
#include "programs/zvka_end_of_tile_variant.h"

#include "base/events.h"
#include "base/settings.h"
#include "device/core/zvka_signpost.h"
#include "hardware/zvka_tile_program_tables.h"
#include "programs/zvka_software_end_of_tile_variant.h"
#include "tests/programs/driver_variant_fixture.h"

namespace {

using namespace ZVK;
using namespace Testing;
using testing::ElementsAre;

class EndOfTileVariant : public DriverVariantFixture {
protected:
    // The block is gathered into a vector but told that it lies here, so its own addresses can be
    // told from table words.
    static constexpr uint64_t kBlock = 0x7'0000'1000;

    template <class Variant = EndOfTileProgramVariant>
    Variant build(const Reply& reply, const EndOfTileProgramKey& key = {}) {
        return {core(), parse(reply), key};
    }

    template <class Word>
    static std::vector<Word> gather(const EndOfTileProgramVariantBase& variant) {
        // The numbering goes by the size of Word, so expected numbers hold just for the word size
        // that a test gathers with.
        auto table = numbered<Word, EndOfTileDriverArgumentTable>();
        std::vector<Word> block(variant.argumentBlockBytes() / sizeof(Word));
        variant.gatherArguments(table, reinterpret_cast<uint8_t*>(block.data()), kBlock);
        return block;
    }
};

TEST_F(EndOfTileVariant, EachKindOfRequestReadsItsDriverWords) {
    // Kind 0x40 yields an address and not a table word: kBlock + 8, with the low half 0x1008 first
    // and then 7.
    const ValueRow rows[] = {
        {0, 0, {}},
        {1, 2, {0x84}},
        {2, 1, run(0x1E0, 6)},
        {3, 0, run(0x17A, 6)},
        {5, 15, {0x81}},
        {0x3F, 0, {278}},
        {0x40, 0, {0x1008, 7}},
        {0x63, 1, {0x28, 0x29}},
        {0x64, 2, {0x4A, 0x4B}},
        {0x69, 0, {0x66, 0x67}},
        {0x6A, 0, {0x68}},
        {0x6B, 0, {0x69}},
        {0x7A, 0, run(0x82, 16)},
        {0x7E, 0, run(0x72, 16)},
        {0x7F, 0, run(0x46, 16, 2)},
        {0x80, 0, run(0x26, 16, 2)},
        {0x81, 0, run(0x102, 20)},
        {0x84, 1, {0xC3}},
        {0x85, 1, {0x93}},
        {0x86, 1, {0xA3}},
        {0x87, 1, {0xD3}},
        {0x88, 1, {0xE3}},
        {0x89, 3, {12, 13}},
        {0x8A, 1, {0xB3}},
        {0x8C, 0, {0x6A}},
        {0x8D, 1, {0xF3}},
        {0x8E, 0, run(0xF2, 16)},
        {0x79, 0, {}},
    };
    for (const ValueRow& row : rows) {
        EXPECT_EQ(gather<uint32_t>(build(replyAsking(row))), expectedWords(row)) << int(row.kind);
    }
    EXPECT_THAT(gather<uint32_t>(build<SWEndOfTileProgramVariant>(replyAsking({0x3F, 0, {279}}))),
                ElementsAre(0, 279, 0));
}

TEST_F(EndOfTileVariant, TheBlockHoldsTheAddressesOfItsOwnRegions) {
    Reply reply = bareReply();
    addTexture(reply, 9);
    addTexture(reply, 0x80000001);  // in an argument table
    addBuffers(reply, {0x31, 0x32, 0x35, 0x33});
    // An image takes three words. Bit 2 selects the third group, which starts at 0x8D + 2 * 3 =
    // 0x93 in the first region, and a written image has an entry in the second region too.
    edit(reply.link.function).globalWrittenTexturesLow = 0b100;
    edit(reply.link.function).globalSamplers = 0b1011;
    edit(reply.backend.shader).driverArgumentBytes = 8;
    addBinding(reply.backend.shader->driverArguments, 0x40, 0, 0);

    // Three texture words and four buffer words put the first region at 56. Each region of three
    // words adds 24, which gives 80, 104 and, for the driver words, 128.
    EXPECT_THAT(gather<uint64_t>(build(reply)), ElementsAre(0xD8, 0xD9, 0xDA,                           // the texture
                                                            kBlock + 56, kBlock + 80, kBlock + 104, 0,  // the buffers
                                                            0x93, 0x94, 0x95, 0xC3, 0xC4, 0xC5,  // both image regions
                                                            0x8C, 0, 0,                          // the samplers
                                                            kBlock + 128 + 8));
}

// A texture or a sampler from an argument table also needs argument buffer 0; a buffer from one needs only its table.
TEST_F(EndOfTileVariant, ResourcesFromAnArgumentTableMarkTheirTableAndTheirExtraBuffer) {
    const struct {
        void (*add)(Reply&, uint32_t);
        std::vector<uint32_t> buffers;
    } cases[] = {
        {[](Reply& reply, uint32_t code) { addTexture(reply, code); }, {0, 3}},
        {[](Reply& reply, uint32_t code) { addSampler(reply, code); }, {0, 3}},
        {[](Reply& reply, uint32_t code) { addBuffers(reply, {code}); }, {3}},
    };
    for (const auto& row : cases) {
        Reply reply = bareReply();
        row.add(reply, 0x80300001);
        std::vector<uint32_t> marked;
        // The variant is a temporary that lives until the end of this statement, so the slots are
        // copied out within it.
        build(reply).stateLoad().masks.bindings.buffers.forEach([&](uint32_t slot) { marked.push_back(slot); });
        EXPECT_EQ(marked, row.buffers);
    }
}

TEST_F(EndOfTileVariant, AbsentRegionsTakeNoRoom) {
    Reply reply = bareReply();
    addBuffers(reply, {0x31, 0x32, 0x35, 1, 2, 3});
    edit(reply.link.function).globalReadTexturesLow = 1;
    // 37 bytes are rounded up to 40. With six buffer words and three image words the block has 48
    // + 24 + 40 = 112 bytes.
    edit(reply.backend.shader).driverArgumentBytes = 37;

    const auto variant = build(reply);
    EXPECT_EQ(variant.argumentBlockBytes(), 112u);
    // With no written images, 0x32 still gets 72, the place where their region would begin.
    // Without samplers, 0x35 gets a table word and no address in the block.
    EXPECT_THAT(gather<uint64_t>(variant),
                ElementsAre(kBlock + 48, kBlock + 72, 0x38, 0, 0, 0, 0x8D, 0x8E, 0x8F, 0, 0, 0, 0, 0));
}

TEST_F(EndOfTileVariant, PlacesOnlyCodeAndConstants) {
    Reply reply = cannedReply(_ZVCStreamToken::EndOfTile);
    reply.constants.assign(24, 0xC5);
    reply.strings.assign(8, 's');
    reply.commonBytes = 16;

    const auto variant = build(reply);
    const ProgramVariantESLState& state = variant.stateLoad();
    EXPECT_THAT(variant.placement().constants.bytes(), testing::ElementsAreArray(reply.constants));
    EXPECT_EQ(state.uniqueResourceMask, 0b1100u);
    // The strings and the common bytes get no memory, so they are missing from the sum.
    EXPECT_EQ(state.allocatedBytes, reply.code.size() + 24);
    EXPECT_EQ(state.encoder.type(), ProgramVariantType::EndOfTile);
    // 107 driver words and sixteen images.
    EXPECT_EQ(variant.uscWords(0x12'3456'7840), (USCWords{0x28, 0x12'3456'7844u | state.encoder.size() / 64}));
}

TEST_F(EndOfTileVariant, IsAnnouncedOnInternalBuildsOnly) {
    Reply reply = bareReply();
    edit(reply.link.function).reportsCompileEvent = true;
    Platform::startRecordingEvents();
    for (bool isInternal : {false, true}) {
        Platform::settings().internalBuild = isInternal;
        // The device is made anew under the changed setting, and the events of its creation are
        // dropped before build so that they don't count.
        createDevice();
        signpost_logging_enabled = true;
        Platform::takeRecordedEvents();
        build(reply);
        signpost_logging_enabled = false;
        EXPECT_EQ(
            std::ranges::count(Platform::takeRecordedEvents().signposts, "FunctionCompiled", &Platform::Signpost::name),
            isInternal ? 1 : 0);
    }
}

TEST_F(EndOfTileVariant, TheSoftwareFormKnowsItsThreadLimit) {
    // The limit falls in steps: 52 registers still allow 1024 threads, and one more brings it down
    // to 896.
    for (auto [registers, threads] : {std::pair{0u, 1024u}, {52, 1024}, {53, 896}, {64, 832}, {128, 384}}) {
        Reply reply = cannedReply(_ZVCStreamToken::EndOfTile);
        edit(reply.backend.shader).temporaryRegisterCount = registers;
        const auto variant = build<SWEndOfTileProgramVariant>(reply);
        EXPECT_EQ(variant.maxTotalThreads(), threads);
        EXPECT_TRUE(variant.stateLoad().encoder.isFinished());
        EXPECT_EQ(variant.stateLoad().resources[2], variant.placement().code.resource());
    }
}

TEST_F(EndOfTileVariant, TheSoftwareFormRunsForSettledTargetsAndForLateStores) {
    const auto variantFor = [&](uint16_t written, uint16_t unknown) {
        return build<SWEndOfTileProgramVariant>(bareReply(), {.targets = {written, 0xFFFF, unknown}});
    };
    // A written target counts if it is settled or named as a late store. Here 0x0201 without the
    // unknown 0x0200 leaves 0x0001, so no late store is needed; with 0x0200 alone, the argument
    // must name that very bit.
    EXPECT_TRUE(variantFor(0x0201, 0x0200).hasTargetToStore(0));
    EXPECT_TRUE(variantFor(0x0200, 0x0200).hasTargetToStore(0x0200));
    EXPECT_FALSE(variantFor(0x0200, 0x0200).hasTargetToStore(0x0001));
}

}  // namespace
