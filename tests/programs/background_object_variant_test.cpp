/*
 * Builds background object variants from hand-made compiler replies and checks the argument
 * gathering plan and the packed control and program words. Gathering tests run the plan over
 * filled tables and look at which words it picks. Word tests begin with the packing alone, then
 * compare an exact variant, whose pass bits are fixed by its reply, with an uber variant, which
 * derives them from the key passed with each call.
 */
#include "programs/zvka_background_object_variant.h"

#include "hardware/zvka_tile_program_tables.h"
#include "tests/programs/driver_variant_fixture.h"

namespace {

using namespace ZVK;
using namespace Testing;
using testing::ElementsAre;
using MaskType = PassControlMaskType;

class BackgroundObjectVariant : public DriverVariantFixture {
protected:
    // The braces construct the variant directly in the caller's object, so it need not be copied
    // or moved.
    BackgroundObjectProgramVariant build(const Reply& reply, const BackgroundObjectProgramKey& key = {}) {
        return {core(), parse(reply), key};
    }

    template <class Word>
    static std::vector<Word> gather(const SegmentedArgumentGatherer& gatherer) {
        return gathered<Word, BackgroundObjectDriverArgumentTable, BackgroundObjectArgumentTable>(gatherer);
    }

    // Two attachments of four channels.
    static BackgroundObjectProgramKey passKey(uint64_t clearMask, uint64_t loadMask) {
        // An encoded attachment has its channel count above the low five bits, which hold the
        // format. The low bits of the state enable two attachments, while the clear mask starts at
        // bit 24 and the load mask at bit 32.
        return {.ds = {.encoded = {4 << 5, 4 << 5}, .state = 0x400003}, .state = clearMask << 24 | loadMask << 32};
    }
};

TEST_F(BackgroundObjectVariant, EachKindOfRequestReadsItsDriverWords) {
    // The index can move the start: kind 0 reads four words from 2 for index 0 and from 6 for
    // index 1. Rows with an empty list name no driver words.
    const ValueRow rows[] = {
        {0, 0, run(2, 4)},       {0, 1, run(6, 4)},        {1, 3, {0x69}},
        {2, 7, run(0x4C, 6)},    {0x40, 0, {0x52, 0x53}},  {0x69, 0, {0x54, 0x55}},
        {0x6A, 0, {0x56}},       {0x6B, 0, {0x57}},        {0x79, 5, run(2, 32)},
        {0x7A, 0, run(0x66, 8)}, {0x7B, 0, run(0x22, 48)}, {0x7C, 0, run(0x5A, 10)},
        {0x7D, 0, {0x64, 0x65}}, {0x8C, 0, {0x58}},        {0x41, 0, {}},
        {0x0C, 1, {}},
    };
    for (const ValueRow& row : rows) {
        const auto variant = build(replyAsking(row));
        EXPECT_EQ(gather<uint32_t>(variant.gatherPlan().driverArguments), expectedWords(row)) << int(row.kind);
    }
}

TEST_F(BackgroundObjectVariant, WordsBeyondTheAnnouncedAreaAreLeftOut) {
    const auto variant = build(replyAsking({0x79, 0, {2}}));
    // This kind reads 32 words from 2 in the table above; here the request is cut short and only 2
    // and 3 remain. Three words of four bytes make the 12-byte block.
    EXPECT_THAT(gather<uint32_t>(variant.gatherPlan().driverArguments), ElementsAre(0, 2, 3));
    EXPECT_EQ(variant.gatherPlan().sizes.blockBytes, 12u);
}

TEST_F(BackgroundObjectVariant, BindingsReadTheirTableWords) {
    Reply reply = replyAsking({0x40, 0, {0x52, 0x53}});
    addTexture(reply, 2);
    addTexture(reply, 5, /*kind=*/6);
    addSampler(reply, 1);
    addBuffers(reply, {0x31, 0x3E, 7, 0x3D, 0x80100000});
    auto& link = edit(reply.link.function);
    // Each mask has a different bit set, so mixing them up would change the result.
    link.globalReadTexturesLow = 0b1000;
    link.globalWrittenTexturesLow = 0b10;
    link.globalSamplers = 0b100;

    const auto variant = build(reply);
    const ArgumentGatherPlan& plan = variant.gatherPlan();
    EXPECT_THAT(gather<uint64_t>(plan.arguments),
                ElementsAre(0x1006, 0x1007, 0x1008, 0x1000, 0x1001, 0x1002, 0x1049, 0x104B, 0, 0x104C, 0x104C));
    EXPECT_THAT(plan.driverSlotOffsets, ElementsAre(3, 4, 5, 9, 10, 11, 0, 1, 2, 0, 1, 2, 0x4A));
    EXPECT_EQ(plan.globalTable.copyStart, 0x98u);
    // Eleven arguments and thirteen driver slots of eight bytes come to 192, and four words of
    // four bytes bring the block to 208.
    EXPECT_EQ(plan.sizes.blockBytes, 8 * (11 + 13) + 4 * 4u);
}

TEST(USCWords, PackWhatTheStateLoadProgramNeeds) {
    struct Row {
        uint32_t sharedRegisters;
        uint8_t images, samplers, preamble;
        uint32_t loadBytes;
        uint64_t control, program;
    };
    // The rows sit around rounding steps and field limits. 32 shared registers give 2 in the
    // lowest control digit and 33 give 4, while 256 overflow the field to 0. Preamble registers
    // count in groups of eight, at least one: 9 make two groups, and 128 make sixteen, which wraps
    // to 0.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0x002, 0x04},      {33, 9, 4, 9, 48, 0x224, 0x09},  {32, 8, 5, 128, 176, 0x412, 0x03},
        {256, 0, 16, 8, 240, 0x600, 0x04}, {0, 0, 20, 120, 0, 0x802, 0x3C}, {0, 255, 21, 0, 0, 0xA02, 0x04},
    };
    for (const Row& row : rows) {
        ESLStateLoadEncoderGen1 encoder(ProgramVariantType::BackgroundObject);
        // Each append adds eight bytes. With the 16 from finish(), 48 make 64, which the program
        // word stores as 1; a total of 256 wraps to 0.
        for (uint32_t i = 0; i < row.loadBytes; i += 8) encoder.append(uint64_t{0});
        encoder.imageStateCount = row.images;
        encoder.samplerStateCount = row.samplers;
        encoder.preambleRegisterNeed = row.preamble;
        encoder.finish();  // 16 more bytes
        EXPECT_EQ(USCWords::of(encoder, row.sharedRegisters), (USCWords{row.control, row.program})) << row.control;
    }
}

TEST_F(BackgroundObjectVariant, AnExactVariantCarriesThePassBitsOfItsReply) {
    Reply reply = cannedReply(_ZVCStreamToken::BackgroundObject);
    // The mask covers one attachment of four channels. The key passed below clears two, so using
    // it by mistake would give 0xFF.
    edit(reply.link.passMasks).outputMask = 0x0F;
    const auto variant = build(reply, passKey(1, 0));
    ASSERT_FALSE(variant.isUber());
    ASSERT_TRUE(variant.stateLoad().encoder.isFinished());

    // 106 driver words, eight images and one sampler. The pass's key plays no part.
    const auto words = [&](MaskType type) { return variant.uscWords(0x12'3456'7840, type, passKey(3, 0)); };
    // 106 words round up to four groups of 32, which gives 8; eight images add 0x10 and the
    // sampler 0x200.
    EXPECT_EQ(words(MaskType::None).control, 0x218u);
    EXPECT_EQ(words(MaskType::AllBits).control, 0x218u | 0xF << 15);
    EXPECT_EQ(words(MaskType::AboveExplicitLayout).control, 0x218u | 0xF << 23);
    // The address is a multiple of 64, so its low six bits are free for the preamble count and the
    // size.
    EXPECT_EQ(words(MaskType::None).program, 0x12'3456'7844u | variant.stateLoad().encoder.size() / 64);

    EXPECT_EQ(build(bareReply(), passKey(1, 0)).uscWords(0, MaskType::AllBits), (USCWords{2, 4}));
}

TEST_F(BackgroundObjectVariant, AnUberVariantTakesThePassBitsFromThePass) {
    const auto variant = build(bareReply(), BackgroundObjectProgramKey::uberKey(1));
    ASSERT_TRUE(variant.isUber());
    const auto control = [&](MaskType type, const auto& key) { return variant.uscWords(0, type, key).control; };

    // Attachment 0 has four channels and is cleared, so the lowest nibble of the mask is set.
    EXPECT_EQ(control(MaskType::AllBits, passKey(1, 0)), 2u | 0xF << 15);
    EXPECT_EQ(control(MaskType::AllBits, passKey(1, 2)), 0xFFFF8002u);  // the highest bit repeats
    // Loading attachment 1 gives 0xF0. Shifted to bit 23 that fills bits 27 to 30, and the
    // repeated top bit fills 31.
    EXPECT_EQ(control(MaskType::AboveExplicitLayout, passKey(0, 2)), 0xF8000002u);
    EXPECT_EQ(control(MaskType::AllBits, passKey(4, 0)), 2u);  // not an enabled attachment
    EXPECT_EQ(control(MaskType::None, passKey(3, 0)), 2u);

    // Five channels on the first attachment are added to the second's nibble, and carry into the third's: the mask is
    // 0x10F, which leaves the pass field 0xF.
    auto wide = passKey(3, 0);
    wide.ds.encoded[0] = 5 << 5;
    // The sum is 0x1F + 0xF0 = 0x10F; combining the two with OR would give 0xFF instead.
    EXPECT_EQ(control(MaskType::AllBits, wide), 2u | 0xF << 15);

    auto unknownFormat = passKey(3, 0);
    // The low five bits now hold format 23, and this one attachment clears the whole mask,
    // although the first is still valid.
    unknownFormat.ds.encoded[1] |= 23;
    EXPECT_EQ(control(MaskType::AllBits, unknownFormat), 2u);
    // The uber variant keeps only the low 32 bits of the address, whereas the exact variant above
    // keeps the bits beyond them.
    EXPECT_EQ(variant.uscWords(0x12'3456'7840, MaskType::None, {}).program, 0x3456'7844u);
}

}  // namespace
