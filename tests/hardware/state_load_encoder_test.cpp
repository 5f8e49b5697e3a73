/*
 * Checks the small programs that load shader state, both as the encoder builds them and as they
 * are copied out for a draw or dispatch. An encoder collects load words, takes its shader entry
 * and register counts through patchLdshdr, and is closed by finish, after which spill sizes and
 * code addresses can still be patched in place. emitUscStateLoad then copies the finished bytes,
 * fills in addresses from tables and applies a transform to the copy, leaving the encoder as it
 * was. Loads are compared as 64-bit words and closing sequences as halfwords.
 */
#include <gmock/gmock.h>

#include <set>

#include "hardware/zvka_state_load_encoder.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using Encoder = ESLStateLoadEncoderGen1;
using Type = ProgramVariantType;

// Reads through loadUnaligned because a byte span promises no alignment for wider words. Bytes at
// the end that don't fill a whole word are left out, so tests that care about the exact length
// check size() as well.
template <class Word>
std::vector<Word> wordsOf(std::span<const uint8_t> bytes) {
    std::vector<Word> words;
    for (size_t at = 0; at + sizeof(Word) <= bytes.size(); at += sizeof(Word)) {
        words.push_back(loadUnaligned<Word>(&bytes[at]));
    }
    return words;
}

std::vector<uint16_t> halfwordsOf(const Encoder& encoder) { return wordsOf<uint16_t>(encoder.bytes()); }

// Gives the encoder its entry and temporaries but doesn't close it, so that a test can still set
// trailer, code range or local memory before it calls finish.
Encoder startedAt(uint64_t entry, Type type, uint32_t temporaries, LoadShaderEmitType form = LoadShaderEmitType::Full) {
    Encoder encoder(type, form);
    encoder.patchLdshdr(temporaries, entry, 130, 0, false);
    return encoder;
}

template <class Transform = LdShdrTransformNone>
std::vector<uint8_t> emit(const Encoder& encoder, const StateLoadPatches& patches = {},
                          const StateLoadAddresses& addresses = {}, const Transform& transform = {}) {
    // The buffer is exactly as long as the program and is filled with a pattern, so a word that
    // emission skips stays visible. The returned pointer must be the end of the program, as
    // callers append from there.
    std::vector<uint8_t> bytes(encoder.size(), 0xEE);
    EXPECT_EQ(encoder.emitUscStateLoad(bytes.data(), patches, addresses, transform), bytes.data() + bytes.size());
    return bytes;
}

TEST(StateLoadEncoder, SplitsLoadsAtTheWidestCount) {
    Encoder encoder(Type::Compute);
    // A load of no entries emits nothing but still raises the image count to its start index, 9.
    // The counts are the highest end seen, not the sum of the loads.
    EXPECT_EQ(encoder.addImageStateDMA(9, 0, 0), 0u);
    EXPECT_EQ(encoder.imageStateCount, 9);
    // An image load holds at most 64 entries, so 65 need two. The second starts at entry 66 and at
    // address 0x1000 + 64 * 24 = 0x1600. In the first word the count field is 0, which stands for
    // 64. The image count becomes 2 + 65 = 67.
    EXPECT_EQ(encoder.addImageStateDMA(2, 65, 0x1000), 2u);
    encoder.addSamplerStateDMA(3, 2, 0xFF00000008);
    // A uniform load holds at most 32 registers, so 40 become 32 and 8. The second load starts 32
    // registers further on and 32 * 4 = 128 bytes later in memory.
    EXPECT_EQ(encoder.addUniformDMA(0x70, 40, 0x20), 2u);

    EXPECT_THAT(wordsOf<uint64_t>(encoder.bytes()),
                ElementsAre(0x10000002DD, 0x16001042DD, 0xFF0000000820039D, 0x2000E01D, 0xA100203D));
    EXPECT_EQ(encoder.imageStateCount, 67);
    EXPECT_EQ(encoder.samplerStateCount, 5);
}

TEST(StateLoadEncoder, ScattersTheFieldsOfEmulatedLoads) {
    Encoder encoder(Type::Compute);
    // Starting at 0x5F makes the second register carry out of its low field: 0xF9 in the first
    // halfword falls back to 0x01, and the carry shows in the second, 0x4B46 to 0x4B56. Each load
    // takes four halfwords, and 0x0138 follows once after both.
    encoder.addEmulatedIndirectUniformDMA(0x5F, 2, 0x2B, 4 * 0x1234);
    EXPECT_THAT(halfwordsOf(encoder), ElementsAre(0xF905, 0x4B46, 0x9253, 0x1212,  //
                                                  0x0105, 0x4B56, 0x9353, 0x1212, 0x0138));
}

// The closing sequence depends on the kind of program and on how much of the LdShdr is emitted.
// The padding zeros bring a program to a multiple of eight bytes.
TEST(StateLoadEncoder, ClosesEachKindOfProgram) {
    // The entry 0x112345678 is longer than its field and not aligned. Only 32 bits are kept and
    // the low six are cleared, which leaves 0x5640 and 0x1234. A vertex program gets 2 register
    // granules although 3 temporaries would fit in one.
    Encoder vertex = startedAt(0x112345678, Type::Vertex, 3);
    vertex.finish();
    EXPECT_THAT(halfwordsOf(vertex), ElementsAre(0x904D, 0, 0x080D, 0x5640, 0x1234, 0x028D, 0x100, 0x88));

    // The short form leaves out the first two halfwords, those that hold the local memory. Five
    // halfwords then come before the trailer, hence its offset of 10 bytes.
    Encoder fragment = startedAt(0x40, Type::Fragment, 0, LoadShaderEmitType::Short);
    fragment.finish();
    EXPECT_THAT(halfwordsOf(fragment), ElementsAre(0x080D, 0x40, 0, 0x018D, 0x100, 0x58, 0, 0x88));
    EXPECT_EQ(fragment.trailerOffset(), 10);

    // With no LdShdr in the program, only the trailer and the link to further code are emitted.
    // The trailer value keeps ten bits, so 0x7FF comes out as 0xFF and 3. The code address loses
    // its low bit, and 0x38 takes the place of the usual 0x88 because more code follows.
    Encoder kernel = startedAt(0x40, Type::Compute, 128, LoadShaderEmitType::None);
    kernel.trailerValue = 0x7FF;
    kernel.codeRange.code.gpuAddress = 0xABCD0011;
    kernel.finish();
    EXPECT_THAT(halfwordsOf(kernel), ElementsAre(0xFF58, 3, 0x38, 0xC080, 0x10, 0xABCD, 0, 0));
    // The LdShdr is still kept up to date inside the encoder when it isn't emitted. 128
    // temporaries are 32 granules, which wrap to 0 in a field of five bits.
    EXPECT_EQ(kernel.ldShdr.halfwords[5], 0x008D);

    Encoder deferred = startedAt(0x40, Type::DeferredAttributes, 1);
    deferred.finish();
    // Patching a program that emitted nothing must not write anywhere, so the size stays 0.
    deferred.patchLdshdrTempSpillSize(40, 40);
    EXPECT_EQ(deferred.size(), 0u);
}

TEST(StateLoadEncoder, EachVariantTypeHasItsProgramTypeAndClosingRules) {
    // ProgramType by variant type, and whether the type is vertex-like; types above 20 are both vertex ones.
    constexpr uint32_t kProgramTypes[] = {1, 2, 1, 2, 7, 3, 8, 3, 3, 4, 5, 2, 6, 1, 2, 3, 1, 1, 1, 2, 2, 1, 1};
    const std::set<uint32_t> vertexLike = {0, 2, 13, 16, 17, 18, 21, 22};
    for (uint32_t value = 0; value < std::size(kProgramTypes); ++value) {
        const Type type{value};
        EXPECT_EQ(toUnderlying(programTypeOf(type)), kProgramTypes[value]) << value;

        Encoder encoder = startedAt(0x40, type, 0);
        encoder.finish();
        if (type == Type::DeferredAttributes) {
            // Such a program gets no closing sequence at all, so there are no halfwords to
            // compare.
            EXPECT_EQ(encoder.size(), 0u);
            continue;
        }
        // With no temporaries asked for, a vertex-like program is still given two granules and
        // other programs one.
        const uint16_t registers = (vertexLike.contains(value) ? 2 : 1) << 8 | 0x8D;
        std::vector<uint16_t> expected = {0x904D, 0, 0x080D, 0x40, 0, registers, 0x100, 0x88};
        // Only Type::Fragment carries the trailer 0x58, 0. It makes ten halfwords, and two zeros
        // then fill the program up to a multiple of eight bytes.
        if (type == Type::Fragment) expected = {0x904D, 0, 0x080D, 0x40, 0, registers, 0x100, 0x58, 0, 0x88, 0, 0};
        EXPECT_EQ(halfwordsOf(encoder), expected) << value;
    }
}

TEST(StateLoadEncoder, APatchAfterFinishRewritesOnlyTheFormThatTheProgramCarries) {
    Encoder fragment = startedAt(0x40, Type::Fragment, 0, LoadShaderEmitType::Short);
    fragment.finish();
    // In the short form the register halfword stands two places earlier than in the full form, so
    // the patch has to find it by form. 9 temporaries round up to 3 granules, and the trailer
    // behind it must not change.
    fragment.patchLdshdrTempSpillSize(9, 32);
    EXPECT_THAT(halfwordsOf(fragment), ElementsAre(0x080D, 0x40, 0, 0x038D, 0x104, 0x58, 0, 0x88));

    Encoder kernel = startedAt(0x40, Type::Compute, 8, LoadShaderEmitType::None);
    kernel.finish();
    // The program holds no LdShdr, so the patch changes only the encoder's own record: 40
    // temporaries become 10 granules, 0x0A, and its bytes stay as they were. Writing at the usual
    // offset would overrun these eight bytes.
    kernel.patchLdshdrTempSpillSize(40, 40);
    EXPECT_THAT(halfwordsOf(kernel), ElementsAre(0x88, 0, 0, 0));
    EXPECT_EQ(kernel.ldShdr.halfwords[LdShdr::kRegisters], 0x0A8D);
    EXPECT_EQ(kernel.ldShdr.halfwords[LdShdr::kSpill], 0x108);

    // A program that is never closed has no LdShdr to rewrite: its loads stay as they are.
    Encoder deferred(Type::DeferredAttributes);
    deferred.addImageStateDMA(0, 2, 0x1000);
    deferred.patchLdshdr(1, 0x40, 130, 0, false);
    deferred.finish();
    deferred.patchLdshdrTempSpillSize(40, 40);
    EXPECT_THAT(wordsOf<uint64_t>(deferred.bytes()), ElementsAre(0x10002000DDu));
}

TEST(StateLoadEncoder, PatchesAFinishedProgramInPlace) {
    Encoder encoder = startedAt(0x40, Type::BlitVertex, 20);
    // Both the start and the address are 0x10, an offset that moveToCode below turns into a real
    // address. It must be set before finish, which decides from it that the program ends in a link
    // instead of 0x88.
    encoder.codeRange = {.start = 0x10, .code = {.gpuAddress = 0x10}};
    encoder.finish();

    // Sizes are rounded up to a class: 32 still fits the first one and 33 doesn't, and 16385
    // shares its class with 65536. Above 131072 the field is 0x100, the same as for no spill.
    const std::pair<uint32_t, uint16_t> spills[] = {{32, 0x104},    {33, 0x108},     {16385, 0x138},
                                                    {65536, 0x138}, {131072, 0x13C}, {131073, 0x100}};
    for (const auto& [spill, field] : spills) {
        encoder.patchLdshdrTempSpillSize(1, spill);
        // In the full form the spill field is halfword 6. The same program is patched again and
        // again, so each patch must replace the old field and not add to it.
        EXPECT_EQ(halfwordsOf(encoder)[6], field) << spill;
    }

    uint8_t code[0x80];
    // Once the code has its place, both addresses are rebuilt from its base: the entry is
    // 0x70009000 + 0x40 and the link 0x70009000 + 0x10. The registers and spill field keep what
    // the last patch of the loop gave them, 2 granules and 0x100.
    encoder.moveToCode({0x70009000, code, sizeof code}, 0x40);
    EXPECT_THAT(halfwordsOf(encoder),
                ElementsAre(0x904D, 0, 0x080D, 0x9040, 0x7000, 0x028D, 0x100, 0x38, 0xC080, 0x9010, 0x7000, 0));
}

TEST(StateLoadEmission, PutsEachAddressWhereItsPatchSays) {
    Encoder encoder(Type::DeferredAttributes);
    // The patch lists use up these words in order. The first four are the prefix of 32 bytes, then
    // come one relocatable word, three table words, one double-table word and a pair for the
    // immediate. The last, 0x77, belongs to no list and must be copied unchanged.
    encoder.append(std::array<uint64_t, 12>{0x20005D, 0x20025D, 0x8162, 0x8562, 0x800001D, 0x1D, 0x1D, 0x1D, 0x1D,
                                            0x8162, 0x8562, 0x77});
    encoder.finish();
    const std::vector<uint8_t> before(encoder.bytes().begin(), encoder.bytes().end());

    // The third argument is itself the address of a table, which lets a double-table patch follow
    // it and read 0x500 from entry 1. It must stay alive until the emission has run.
    const uint64_t inner[] = {0, 0x500};
    const uint64_t arguments[] = {0, 0, reinterpret_cast<uintptr_t>(inner), 0x12AABBCC00};
    const uint64_t driver[] = {0, 0x34DDEEFF00, 0, 0x300};
    // The high bits of an index choose its source: 3 reads the driver table, 0x20000003 entry 3 of
    // the arguments, and 0x40000002 follows the table that argument 2 points to. The index
    // 0x1FFFFFFF leaves its word alone. The second number of a prefix entry is its byte offset, so
    // 16 means words 2 and 3.
    const StateLoadPatches patches{.prefixBytes = 32,
                                   .heapBases = {{1, 0}},
                                   .argumentTableBases = {{0x20000003, 16}},
                                   .relocatableWords = 1,
                                   .tableWords = {3, 0x20000003, 0x1FFFFFFF},
                                   .doubleTableWords = {{0x40000002, 1}},
                                   .immediates = {{1, 0}}};

    // An address longer than 32 bits is split over two words in the paired forms: 0x34DDEEFF00
    // puts 0xDDEEFF00 in the first and 0x34 in the second. A single table word takes the address
    // whole, from bit 24 up. The relocatable word adds the base 0x1000 to the offset 8 it already
    // holds.
    EXPECT_THAT(
        wordsOf<uint64_t>(emit(encoder, patches, {0x1000, GatherSource::of(arguments), GatherSource::of(driver)})),
        ElementsAre(0xDDEEFF0020005D, 0x3420025D, 0xAABBCC008162, 0x128562, 0x100800001D, 0x30000001D,
                    0x12AABBCC0000001D, 0x1D, 0x50000001D, 0xDDEEFF008162, 0x348562, 0x77));
    // Emission works on the copy only, so one encoder can serve many draws with different
    // addresses.
    EXPECT_THAT(encoder.bytes(), testing::ElementsAreArray(before));
}

TEST(StateLoadEmission, LoadsLinkedSamplersThroughThePlaceholder) {
    Encoder encoder(Type::Compute);
    encoder.addUniformDMA(0, 1, 0);
    // Reserves one word for a sampler load whose count and address are known only after linking.
    // The 5 is the sampler index where that load will begin.
    encoder.addLinkPlaceholder(5);
    encoder.finish();
    auto bytes = emit(encoder);
    // With no linked samplers the reserved word is filled with four halfwords of 0x0008, so
    // nothing is loaded from the address.
    encoder.fillLinkPlaceholder(bytes.data(), 0, 0x800);
    EXPECT_EQ(wordsOf<uint64_t>(bytes)[1], 0x0008000800080008u);
    // Fills the same word again, which shows that the whole word is replaced. The result has the
    // form of an ordinary sampler load: address 0x800 from bit 24 up, 3 samplers, starting at
    // index 5.
    encoder.fillLinkPlaceholder(bytes.data(), 3, 0x800);
    EXPECT_EQ(wordsOf<uint64_t>(bytes)[1], 0x80030059Du);
}

TEST(StateLoadEmission, AFragmentPassOnlyRaisesTheRegisters) {
    const struct {
        // The larger of the two counts wins and is rounded up to granules of four: 9 gives 3, and
        // 40 stays at 10. A full count of 128 is stored as 0, and the row {128, 9, 0} makes sure
        // that this 0 isn't taken for less than 3.
        uint32_t own, pass, granules;
    } cases[] = {{8, 0, 2}, {8, 9, 3}, {124, 128, 0}, {128, 9, 0}, {40, 9, 10}};
    for (const auto& [own, pass, granules] : cases) {
        Encoder encoder = startedAt(0x40, Type::Fragment, own);
        encoder.finish();
        // The first two halfwords are replaced by the word from the pass, while the entry address
        // that follows is left alone.
        const auto words = wordsOf<uint16_t>(emit(encoder, {}, {}, LdShdrTransformFragment{0x1234564D, pass}));
        EXPECT_THAT(std::span(words).first(6), ElementsAre(0x564D, 0x1234, 0x080D, 0x40, 0, granules << 8 | 0x8D));
    }

    // The short form has neither the local memory word nor a register raise to apply, so the
    // transform must leave its bytes exactly as encoded, even for 99 registers.
    Encoder indirect = startedAt(0x40, Type::Fragment, 8, LoadShaderEmitType::Short);
    indirect.finish();
    EXPECT_THAT(emit(indirect, {}, {}, LdShdrTransformFragment{0, 99}), testing::ElementsAreArray(indirect.bytes()));
}

TEST(StateLoadEmission, ADispatchSetsItsLocalMemory) {
    const std::pair<LdShdrTransformCompute, uint32_t> cases[] = {
        {{1, 0, 3, 5, 0}, 0x01102D4D},     {{1, 1, 0, 5, 300}, 0x0200914D},  {{0, 0, 0, 0, 0}, 0x0000904D},
        {{0, 0, 0, 0, 65536}, 0x0000914D}, {{3, 4, 32, 16, 1}, 0x8122FD4D},  {{2, 4, 1, 2, 0}, 0x0213914D},
        {{2, 1, 2, 1, 0}, 0x0112914D},     {{2, 1, 1, 1024, 0}, 0x2010A14D},
    };
    Encoder encoder = startedAt(0x40, Type::Compute, 8);
    // Gives the program a local memory size of its own, which the transform must replace. The row
    // of zeros proves it, as it expects 0x0000904D, the word of a program that never had a size
    // set. It has to be set before finish closes the program.
    encoder.ldShdr.setThreadgroupMemory(4096);
    encoder.finish();
    for (const auto& [transform, word] : cases) {
        EXPECT_EQ(wordsOf<uint32_t>(emit(encoder, {}, {}, transform))[0], word) << std::hex << word;
    }

    // Through the word it gave last: the same pass state again, then another, then another program.
    RememberedComputeTransform::Last last;
    Encoder other = startedAt(0x40, Type::Compute, 8);
    other.finish();
    // Makes the second program differ from the first in one kept bit, so the same transform must
    // give 0x0200934D here and not the remembered 0x0200914D.
    other.ldShdr.halfwords[LdShdr::kLocalMemoryLow] |= 0x200;  // a bit that the transform keeps
    // The steps cover a repeat that may use the remembered word, then a change of transform, and
    // then a change of program under an equal transform. The last would go wrong if the remembered
    // word were matched by transform alone.
    for (const auto& [encoded, transform, word] : {std::tuple{&encoder, cases[0].first, cases[0].second},
                                                   {&encoder, cases[0].first, cases[0].second},
                                                   {&encoder, cases[1].first, cases[1].second},
                                                   {&other, cases[1].first, 0x0200934Du}}) {
        // The wrapper is built anew for each emission but refers to the same record, so what is
        // remembered lives in that record and has to outlive the wrappers.
        const RememberedComputeTransform remembered{transform, last};
        EXPECT_EQ(wordsOf<uint32_t>(emit(*encoded, {}, {}, remembered))[0], word) << std::hex << word;
    }
}

}  // namespace
}  // namespace ZVK
