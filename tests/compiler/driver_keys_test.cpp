/*
 * Compares the word streams that identify the driver's own programs with literal words, and checks
 * when two keys are equal and which are precompiled to the pipeline cache. A stream begins with a
 * token word and ends with 96. Any records between them start with a header whose low byte is the
 * record type and whose upper part is the index, from the start of the stream, of the word after
 * the record. The same record therefore has a different header at another position.
 */
#include "compiler/zvka_compiler.h"
#include "compiler/zvka_driver_keys.h"

#include "key_test_support.h"

namespace {

using namespace ZVK;

template <class Key>
void expectOneWordKey(uint32_t token, uint32_t record, bool isPrecompiled) {
    SCOPED_TRACE(token);
    const Key key(0x1234);
    // Token 15 with record 71 gives 0x10F, 0x347, 0x1234, 96: the 3 in the header is the index of
    // the end word.
    EXPECT_EQ(streamOf(key), (Words{0x100 | token, 0x300 | record, 0x1234, 96}));
    EXPECT_EQ(key.isPrecompiledToPipelineCache(), isPrecompiled);
    EXPECT_EQ(key.getSupportIndirectCommandBuffers(), token == 104);
    EXPECT_TRUE(key == Key(0x1234));
    EXPECT_FALSE(key == Key(0x1235));
}

TEST(DriverKeys, OneWordKeys) {
    expectOneWordKey<BlitVertexProgramKey>(15, 71, false);
    expectOneWordKey<BlitSparseProgramKey>(17, 73, true);
    expectOneWordKey<BlitFastClearProgramKey>(18, 74, true);
    expectOneWordKey<BVHBuilderProgramKey>(24, 85, true);
    expectOneWordKey<TileDispatchVertexProgramKey>(25, 87, true);
    expectOneWordKey<ComputeControlFlowPredicateProgramKey>(42, 86, false);
    expectOneWordKey<BlitVertexFastClearProgramKey>(95, 74, true);
    expectOneWordKey<UberBlitProgramKey>(101, 100, true);
    expectOneWordKey<TensorBlitProgramKey>(103, 102, false);
    expectOneWordKey<TessellationObjectProgramKey>(104, 105, true);
    // A predicate key is its 5-bit comparison code: equal (4 inside the driver) is program 2.
    EXPECT_EQ(streamOf(ComputeControlFlowPredicateProgramKey::forComparison(4)), (Words{0x12A, 0x356, 2, 0x60}));
    // 0x22 is 100010 in binary, and its low five bits are 2.
    EXPECT_TRUE(ComputeControlFlowPredicateProgramKey(2) == ComputeControlFlowPredicateProgramKey(0x22));
    EXPECT_FALSE(ComputeControlFlowPredicateProgramKey(2) == ComputeControlFlowPredicateProgramKey(3));
    // Bit 30 takes a builder key out of the precompiled ones; bit 31 does not.
    EXPECT_FALSE(BVHBuilderProgramKey(1u << 30).isPrecompiledToPipelineCache());
    EXPECT_TRUE(BVHBuilderProgramKey(1u << 31).isPrecompiledToPipelineCache());
}

// The programs that prepare and run a range of indirect render commands have no state: their key is the token and
// the end word.
TEST(DriverKeys, TheIndirectRenderProgramsAreKeyedByTheirTokenAlone) {
    for (const auto& [token, word] : {std::pair{_ZVCStreamToken::IndirectRenderPatchUp, 0x114u},
                                      std::pair{_ZVCStreamToken::IndirectRenderRange, 0x115u}}) {
        const Ref<NVXData> data = rawKeyData(token);
        Words words(data->size() / 4);
        std::memcpy(words.data(), data->data(), data->size());
        EXPECT_EQ(words, (Words{word, 0x60}));
    }
}

TEST(DriverKeys, LongerRecordsArePaddedAndCountWordsFromTheStart) {
    const _ZVCDrawBufferState ds{{1, 2, 3, 4, 5, 6, 7, 8}, 9, 10};
    // The 64-bit state is written low word first, 0xA then 0xB. A zero pads the record to word 4,
    // so its header says 5. The ten words of ds and their padding fill 6 to 16, so the next header
    // says 0x11, which is 17. The padding keeps headers at odd indexes and their contents on
    // 8-byte boundaries.
    EXPECT_EQ(streamOf(BackgroundObjectProgramKey{.ds = ds, .state = 0xB0000000A}),
              (Words{0x10D, 0x544, 0xA, 0xB, 0, 0x1142, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 96}));

    BlitFragmentProgramKey fragment;
    BlitComputeProgramKey compute;
    fragment.ds = compute.ds = ds;
    fragment.state = compute.state = 77;
    // Here ds comes first, so its record ends before word 13 and its header is 0xD42 where it was
    // 0x1142 above.
    EXPECT_EQ(streamOf(fragment), (Words{0x10E, 0xD42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0xF46, 77, 96}));
    EXPECT_EQ(streamOf(compute), (Words{0x110, 0xD42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0xF48, 77, 96}));

    // The record's contents fill words 2 to 22. Word 21 is the upper half of the 64-bit flags,
    // where bit 57 appears as bit 25, 0x2000000.
    Words endOfTile(24);
    endOfTile[0] = 0x113, endOfTile[1] = 0x1745, endOfTile[2] = 0x2000001, endOfTile[21] = 0x2000000,
    endOfTile[23] = 96;
    EXPECT_EQ(streamOf(EndOfTileProgramKey::enumerateUberKeys()[3]), endOfTile);
    EXPECT_EQ(recordOf(StatelessPSODynamicLibraryKey(), _ZVCRecordType::StatelessLibrary), Words(6));
}

TEST(DriverKeys, OnlyTheComputeBlitIgnoresDisabledTargets) {
    BlitFragmentProgramKey fragment;
    BlitComputeProgramKey compute;
    // No bit of ds.state is set, so no target is enabled, and the compute key disregards the 5 as
    // well as _unused.
    fragment.ds = compute.ds = {.encoded = {0, 5}, ._unused = 1};
    EXPECT_FALSE(fragment == BlitFragmentProgramKey());
    EXPECT_TRUE(compute == BlitComputeProgramKey());

    BlitComputeProgramKey other;
    // Bit 1 enables target 1 in both keys, so its values 5 and 0 now count.
    compute.ds.state = other.ds.state = 0b10;
    EXPECT_FALSE(compute == other);
}

TEST(DriverKeys, WhichBackgroundObjectsArePrecompiled) {
    constexpr uint64_t kUber = uint64_t{1} << 40;
    // A key with nothing set apart from _unused is precompiled. Otherwise it takes kUber in state
    // together with 0x400000 in ds.state, where the bits of 0x10000C00 may be added but 0x100 may
    // not. Any encoded target or a further bit in state, as tried here, rules the key out.
    const struct {
        BackgroundObjectProgramKey key;
        bool isPrecompiled;
    } cases[] = {
        {{.ds = {._unused = 1}}, true},
        {{.ds = {.state = 0x400000}, .state = kUber}, true},
        {{.ds = {.state = 0x10400C00}, .state = kUber}, true},
        {{.state = kUber}, false},
        {{.ds = {.state = 0x400000}}, false},
        {{.ds = {.state = 0x400100}, .state = kUber}, false},
        {{.ds = {.state = 0x400000}, .state = kUber | 1}, false},
        {{.ds = {.encoded = {0, 0, 1}, .state = 0x400000}, .state = kUber}, false},
    };
    for (const auto& [key, isPrecompiled] : cases) {
        EXPECT_EQ(key.isPrecompiledToPipelineCache(), isPrecompiled) << testing::PrintToString(streamOf(key));
    }
}

TEST(DriverKeys, WhichEndOfTileProgramsArePrecompiled) {
    constexpr uint64_t kUber = uint64_t{1} << 57;
    // As above, _unused does not count. With kUber the first word may be 0x2000001 but not 2, and
    // a value in the second word, in targets or in another flag rules the key out. A first word of
    // 1 without kUber does so too.
    const struct {
        EndOfTileProgramKey key;
        bool isPrecompiled;
    } cases[] = {
        {{.state = {._unused = 1}}, true},
        {{.state = {.words = {0x2000001}, .flags = kUber}}, true},
        {{.state = {.words = {1}}}, false},
        {{.state = {.words = {2}, .flags = kUber}}, false},
        {{.state = {.words = {0, 1}, .flags = kUber}}, false},
        {{.state = {.flags = kUber | 1}}, false},
        {{.state = {.flags = kUber}, .targets = {0, 0, 1}}, false},
    };
    for (const auto& [key, isPrecompiled] : cases) {
        EXPECT_EQ(key.isPrecompiledToPipelineCache(), isPrecompiled) << testing::PrintToString(streamOf(key));
    }
}

TEST(DriverKeys, NameComponents) {
    std::string name = "n";
    // The last argument is the number of components less one: 3 gives v4, 1 gives v2, and 0 leaves
    // the prefix out. The first flag chooses f over i and the second 32 bits over 16.
    _ZVCStatelessPSODynamicLibraryStateZVP::appendNameComponent(name, true, true, 3);
    _ZVCStatelessPSODynamicLibraryStateZVP::appendNameComponent(name, false, false, 0);
    _ZVCStatelessPSODynamicLibraryStateZVP::appendNameComponent(name, true, false, 1);
    EXPECT_EQ(name, "n.v4f32.i16.v2f16");
}

}  // namespace
