#include "programs/zvka_blit_compute_variant.h"

#include "hardware/zvka_blit_compute_tables.h"
#include "tests/programs/driver_variant_fixture.h"

namespace {

using namespace ZVK;
using namespace Testing;
using testing::ElementsAre;

class BlitComputeVariant : public DriverVariantFixture {
protected:
    BlitComputeProgramVariant build(const Reply& reply) { return {core(), parse(reply)}; }

    template <class Word>
    static std::vector<Word> gather(const SegmentedArgumentGatherer& gatherer) {
        return gathered<Word, BlitComputeDriverTable, BlitComputeArgumentTable>(gatherer);
    }
};

TEST_F(BlitComputeVariant, EachKindOfRequestReadsItsDriverWords) {
    const ValueRow rows[] = {
        {13, 0, {28}},     {35, 0, {3}},   {36, 0, {4}},  {37, 0, {5}},  {43, 2, {30}}, {51, 0, {24, 25}},
        {52, 0, {26, 27}}, {67, 0, {15}},  {69, 0, {10}}, {71, 0, {17}}, {77, 0, {16}}, {86, 0, {11}},
        {87, 0, {18}},     {88, 0, {12}},  {89, 0, {19}}, {90, 0, {20}}, {91, 0, {21}}, {101, 0, {14}},
        {102, 0, {13}},    {111, 0, {29}}, {14, 0, {}},   {0, 0, {}},
    };
    for (const ValueRow& row : rows) {
        const auto variant = build(replyAsking(row));
        EXPECT_EQ(gather<uint32_t>(variant.gatherPlan().driverArguments), expectedWords(row)) << int(row.kind);
    }
}

TEST_F(BlitComputeVariant, BindingsReadTheirTableWords) {
    Reply reply = bareReply();
    addTexture(reply, 0);
    addTexture(reply, 0, /*kind=*/6);
    addTexture(reply, 9);
    addSampler(reply, 4);
    addBuffers(reply, {2, 44, 45, 48, 20, 21, 0x3D});  // the last two lie beyond the table
    edit(reply.link.function).globalReadTexturesLow = 0b1;
    edit(reply.link.function).globalWrittenTexturesLow = 0b101;
    edit(reply.link.function).globalSamplers = 0b10;

    const auto variant = build(reply);
    EXPECT_THAT(gather<uint64_t>(variant.gatherPlan().arguments),
                ElementsAre(0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100F,
                            0x1011, 0x1012, 0x1013, 0x1021, 0, 0));
    EXPECT_THAT(variant.gatherPlan().driverSlotOffsets, ElementsAre(0, 1, 2, 6, 7, 8, 3, 4, 5, 3, 4, 5, 9));
    EXPECT_EQ(variant.gatherPlan().globalTable.copyStart, 26u);
}

TEST_F(BlitComputeVariant, RoundsItsMemoryNeedsAndTellsTheLdShdr) {
    struct Row {
        uint32_t words, staticBytes, roundedWords, roundedBytes, ldShdrWord;
    };
    for (const Row& row : {Row{0, 0, 0, 0, 0x0000904D}, Row{1, 1, 4, 16, 0x0100914D}, Row{65, 17, 68, 32, 0x0200914D},
                           Row{16384, 16, 16384, 16, 0x0000914D}}) {
        Reply reply = bareReply();
        edit(reply.backend.dispatch).threadgroupMemoryWords = row.words;
        edit(reply.backend.shader).staticThreadgroupBytes = row.staticBytes;
        edit(reply.architecture.stage).imageblockBytes = row.staticBytes + 3;

        const auto variant = build(reply);
        const ESLStateLoadEncoderGen1& encoder = variant.stateLoad().encoder;
        EXPECT_EQ(variant.localMemoryWords(), row.roundedWords);
        EXPECT_EQ(variant.staticThreadgroupBytes(), row.roundedBytes);
        EXPECT_EQ(variant.imageBlockSampleBytes(), row.staticBytes + 3);
        EXPECT_EQ(loadUnaligned<uint32_t>(&encoder.bytes()[encoder.ldShdrOffset()]), row.ldShdrWord);
    }
}

TEST_F(BlitComputeVariant, TheCompilersKernelIsReadyToLaunch) {
    Reply reply = cannedReply(_ZVCStreamToken::BlitCompute);
    edit(reply.backend.shader).launchFlags = 1;
    const auto variant = build(reply);

    // Six buffers and 21 driver words take 33 registers; three images, one sampler.
    EXPECT_EQ(variant.instanceToken().control & 0x80FFFE, 0x801214u);
    EXPECT_EQ(variant.gatherPlan().sizes.blockBytes, 8 * (9 + 1 + 6) + 4 * 21u);
    EXPECT_EQ(variant.stateLoad().uniqueResourceMask, 1u << 2);
    EXPECT_EQ(variant.stateLoad().resources[2], variant.placement().code.resource());
    EXPECT_EQ(build(reply).uniqueIdentifier(), variant.uniqueIdentifier() + 1);
}

}  // namespace
