#include "compiler/zvka_vs_state_config.h"
#include "resources/zvka_indirect_argument_layout.h"
#include "tests/programs/variant_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::FieldsAre;

std::vector<uint32_t> wordsOf(const std::vector<BindingWord>& table) {
    std::vector<uint32_t> words;
    for (BindingWord entry : table) words.push_back(entry.word);
    return words;
}

TEST(BindingRemap, MapsDirectBindingsToPositionsAndOthersToTheirTables) {
    FunctionSource source;
    source.texture(inTable(1, 7), true);
    source.texture(40);
    source.texture(inTable(1, 8));
    source.sampler(0x400005);
    source.sampler(inTable(3, 9));
    source.sampler(11);
    source.buffer(inTable(2, 5));
    source.buffer(inTable(2, 5)).kind = 1;
    source.driverArgument(0x20);
    source.driverArgument(0x21);
    source.load(LoadKind::Samplers, 0, 3);
    source.load(LoadKind::ConstantSamplers, 3, 12);
    const W9X::IndirectArgumentLayout layout{.fields = {{7, {0x3A00000000000028}}}};
    const W9X::IndirectArgumentLayout* layouts[] = {nullptr, &layout};

    const ProgramBindingRemap remap(ParsedReply(source), {.wideSamplers = true, .layouts = layouts});
    EXPECT_THAT(wordsOf(remap.textures),
                ElementsAre(0x80100005, 0x80100006, 0x80100007, 3, 4, 5, 0x80100000, 0x80100001, 0x80100002));
    EXPECT_THAT(remap.isTextureForWriting, ElementsAre(1, 1, 1, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(wordsOf(remap.samplers), ElementsAre(0x400000, 0x80300009, 2));
    EXPECT_THAT(wordsOf(remap.buffers), ElementsAre(0x80200005, 0x80200000));
    EXPECT_THAT(wordsOf(remap.driverArguments), ElementsAre(0, 1));
    EXPECT_THAT(remap.textureRange, FieldsAre(3, 6));
    EXPECT_THAT(remap.samplerRange, FieldsAre(6, 9));
    EXPECT_THAT(remap.bufferRange, FieldsAre(0, 0));
    EXPECT_EQ(remap.samplerSlotsEnd, 5u);
}

TEST(BindingRemap, DriverSlotsDependOnTheStage) {
    FunctionSource source;
    source.buffer(44);
    source.buffer(61);
    const ParsedReply reply(source);
    const ProgramBindingRemap mesh(reply, {.type = ProgramType::Mesh}), vertex(reply, {.type = ProgramType::Vertex});
    EXPECT_TRUE(mesh.readsGlobalTextures && !mesh.usesGlobalBindingTable);
    EXPECT_TRUE(!vertex.readsGlobalTextures && vertex.usesGlobalBindingTable);
}

TEST(BindingRemap, IndirectStyleNamesTheTablesOfTheCommand) {
    FunctionSource source;
    for (uint32_t code : {0u, 34u, 36u, 48u, 53u, 56u, 61u, 63u}) source.buffer(code);
    for (uint8_t kind : std::initializer_list<uint8_t>{1, 1, 1, 1, 1, 0x40, 1}) source.driverArgument(kind);
    append(source.shader().driverArguments) = {{}, 0x40, 0, 99, false};
    const ParsedReply reply(source);
    const DriverEIOffset offsets[] = {5, 0xFFFFFFFF, 0x40000002, 0x80000003, 0xC0000004, 0x12, 0x13};
    RemapOptions options{
        .type = ProgramType::Fragment, .style = RemapStyle::ExecuteIndirect, .executeIndirectOffsets = offsets};

    const ProgramBindingRemap fragment(reply, options);
    EXPECT_THAT(wordsOf(fragment.buffers),
                ElementsAre(0x200000, 0x200022, 0x600001, 0x60000D, 53, 0x600015, 0xC00000, 0x60001C));
    EXPECT_THAT(wordsOf(fragment.driverArguments),
                ElementsAre(0x600000 | 75, 0x400000, 0x300002, 0xA00003, 0xB00004, 0x800012, 0x800012));

    options.type = ProgramType::Compute;
    const ProgramBindingRemap kernel(reply, options);
    EXPECT_THAT(wordsOf(kernel.buffers),
                ElementsAre(0x200000, 0x200022, 0x300002, 48, 0x600012, 0x500000, 0x60001A, 0xC00000));
    EXPECT_EQ(kernel.driverArguments[0].word, 0x600000u | 73);

    options.executeIndirectOffsets = std::span(offsets).first(3);
    EXPECT_DEATH(ProgramBindingRemap(reply, options), "");

    using enum ZVKBindPointUpdateFrequency;
    EXPECT_THAT(BindPoints::remapBindPoint(39, ProgramType::Object), FieldsAre(Frequency1, 4));
    EXPECT_THAT(BindPoints::remapBindPoint(39, ProgramType::Mesh), FieldsAre(Frequency2, 4));
    EXPECT_THAT(BindPoints::remapBindPoint(62, ProgramType::Mesh), FieldsAre(Frequency0, 7));
}

TEST(BindingRemap, OnlyFunctionsWithoutBoundStatesRunIndirectly) {
    const struct {
        void (*edit)(FunctionSource&);
        bool asRender, asCompute;
    } cases[] = {
        {[](auto& f) { f.texture(inTable(0, 1)), f.sampler(0x400000), f.buffer(3), f.driverArgument(0x5D, 0x400000); },
         true, true},
        {[](auto& f) { f.texture(0); }, false, false},
        {[](auto& f) { f.sampler(0); }, false, false},
        {[](auto& f) { f.driverArgument(113, 2); }, false, false},
        {[](auto& f) { f.buffer(45); }, true, false},
        {[](auto& f) { f.buffer(49); }, false, true},
        {[](auto& f) { f.buffer(53); }, true, true},
        {[](auto& f) { f.buffer(53), f.table().globalSamplers = 1; }, false, true},
    };
    for (const auto& test : cases) {
        FunctionSource source;
        test.edit(source);
        const ParsedReply reply(source);
        EXPECT_EQ(ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, false), test.asRender) << &test - cases;
        EXPECT_EQ(ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, true), test.asCompute) << &test - cases;
    }
}

TEST(BindingRemap, RunsCrossHolesAndStopAtBreaksAndAtTheTablesEnd) {
    ProgramBindingRemap remap{ParsedReply(FunctionSource())};
    remap.buffers = {{9}, {4}, {BindingWord::kHole}, {6}, {8}, {0x80000009}};
    EXPECT_THAT(bindingRuns(remap, {.kind = 3, .count = 0xFFFFFFFF, .destination = 20, .start = 2}),
                ElementsAre(FieldsAre(BindingWord{4}, 2, 6, 20), FieldsAre(BindingWord{8}, 8, 2, 26),
                            FieldsAre(BindingWord{0x80000009}, 10, 2, 28)));
}

TEST(ArgumentGatherer, GathersRunByRunAndTakesZeroForNoSource) {
    SegmentedArgumentGatherer gatherer;
    gatherer.entries = {0x40000001, 0x40000002, 0x60000000, 0x40000000, 0x1FFFFFFF};
    gatherer.finalizeForOptimizedGather(CombinedTableBases{0, 0, 1, 4}, 4);
    EXPECT_THAT(gatherer.segments(), ElementsAre(FieldsAre(2, ElementsAre(1, 2)), FieldsAre(3, ElementsAre(0)),
                                                 FieldsAre(2, ElementsAre(0)), FieldsAre(0, ElementsAre(0x1FFFFFFF))));

    const uint32_t table[] = {1, 20, 21, 22, 30};
    std::array<uint32_t, 5> separate{}, combined{};
    gatherer.gatherArguments<uint32_t>(reinterpret_cast<uint8_t*>(separate.data()),
                                       {{{table, 4}, {}, {table + 1, 12}, {table + 4, 4}}});
    gatherer.gatherFromCombinedTable<uint32_t>(reinterpret_cast<uint8_t*>(combined.data()), GatherSource::of(table));
    EXPECT_THAT(separate, ElementsAre(21, 22, 30, 20, 0));
    EXPECT_EQ(combined, separate);
}

TEST(VsStateConfig, ComesFromTheVertexTableOrElseFromTheMeshTable) {
    FunctionSource source;
    source.shader().sharedRegisterCount = 12;
    source.shader().hasAtomics = true;
    const auto read = [&]() -> W9X::VsStateConfig { return VsStateConfigGen2(ParsedReply(source)); };
    EXPECT_THAT(read(), FieldsAre(12, 0, false, 0, 0, 0, 0));

    source.shader().hasOtherSideEffects = true;
    auto& mesh = edit(source.link.mesh);
    mesh.outputCount = 8, mesh.clipDistanceCount = 2, mesh.amplifiedOutputCount = 3;
    mesh.writesLayer = mesh.targetsPerView = mesh.readsViewCount = true;
    EXPECT_THAT(read(), FieldsAre(12, 0, true, 8, 2, 3, 0x19));

    auto& vertex = edit(source.link.vertex);
    vertex.outputCount = 5, vertex.clipDistanceCount = 1, vertex.amplifiedOutputCount = 4;
    vertex.writesPointSize = true;
    EXPECT_THAT(read(), FieldsAre(12, 0, true, 5, 1, 4, 0x80));
    edit(source.architecture.stage) = {{}, 0, true, true, false, false, true};
    EXPECT_EQ(read().linkageFlags, 0xA6);
}

}  // namespace
}  // namespace ZVK
