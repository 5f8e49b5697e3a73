/*
 * Checks how a serialized module becomes a LinkInfo and what linking then writes into its
 * sections. A test fills a ModuleSource, read() turns it into a LinkInfo, and place() also assigns
 * addresses and applies the internal relocations, after which words in the placed bytes are
 * compared. Modules placed on one device draw their table slots from a shared range, so the order
 * of the place() calls decides the slot numbers.
 */
#include "programs/zvka_link_info.h"

#include "resources/zvka_sampler.h"
#include "tests/programs/link_fixture.h"

namespace ZVK::DynamicLoader {
namespace {

using namespace Testing;
using testing::Each;
using testing::Key;
using testing::UnorderedElementsAre;
using enum RelocationType;

using LinkInfoTest = LinkFixture;

TEST_F(LinkInfoTest, SymbolsAreFiledByLinkageWithOffsetsInTheirSections) {
    ModuleSource source;
    auto& function = source.defineFunction("f", 64);
    function.temporaryRegisterCount = 20;
    function.spillBytes = 48;
    function.hasTextureStores = true;
    // Register 3 is also in the list of "plain", which ends with reads_tgsrs false, so it is not
    // what sets the flag for "f".
    function.systemRegisters = {3, 48};
    source.defineFunction("plain", 72).systemRegisters = {3, 7, 11, 54, 64};
    source.defineConstructor(96).hasAtomics = true;
    // The second "f" is dropped in favour of the one at 64: the address below is 0x1000 + 64 =
    // 0x1040, not 0x1050. Neither "zvc.main.aux" nor "local" lands in a map.
    source.symbols.insert(source.symbols.end(), {{"f", Reply::kCode, 80, Linkage::Exported},
                                                 {"zvc.main.aux", Reply::kCode, 8, Linkage::Exported},
                                                 {"local", Reply::kCode, 16, Linkage::Local},
                                                 {"table", Reply::kConstants, 8, Linkage::Exported},
                                                 {"hidden", Reply::kCommon, 16, Linkage::Private}});
    const LinkInfo& info = read(source).info;

    EXPECT_THAT(info.exported_symbols,
                UnorderedElementsAre(Key("f"), Key("plain"), Key("table"), Key("zvc.global_sampler_unique_id_table")));
    EXPECT_THAT(info.private_symbols, UnorderedElementsAre(Key("hidden")));
    EXPECT_EQ(info.private_symbols.at("hidden").offset, 16u);
    EXPECT_EQ(info.addressForSymbol("f", 0x1000), 0x1040u);
    EXPECT_EQ(info.addressForSymbol("table", 0x1000), 0x1008u);
    EXPECT_EQ(info.addressForSymbol("hidden", 0x1000), ~uint64_t{0});

    const ExternalSymbolInfo& f = info.exported_symbols.at("f");
    EXPECT_EQ(std::pair(f.temporary_register_count, f.spill_bytes), std::pair(20u, 48u));
    EXPECT_TRUE(f.has_side_effects && f.has_texture_stores && f.reads_tgsrs);
    EXPECT_FALSE(info.exported_symbols.at("plain").reads_tgsrs);
    EXPECT_FALSE(info.has_side_effects) << "no function is linkable";
    EXPECT_EQ(info.global_constructor.offset, 96u);
    EXPECT_FALSE(info.global_constructor.has_side_effects);
}

TEST_F(LinkInfoTest, ALibrarysThreadLimitFollowsItsLinkableFunctions) {
    const struct {
        uint32_t registers, declared, limit;
    } cases[] = {{52, 0, 1024}, {56, 0, 896}, {128, 0, 384}, {128, 640, 640}};
    for (const auto& [registers, declared, limit] : cases) {
        ModuleSource source;
        auto& function = source.defineFunction("f", 64);
        function.linkable = true;
        function.temporaryRegisterCount = registers;
        source.table().maxThreadsPerThreadgroup = declared;
        append(source.table().visibleFunctions).name = "f";
        // The summary's 200 differs from the shader's own count, so the expectations tell the two
        // apart: the requirements take 200, while the thread limit follows the shader's registers
        // unless a limit is declared.
        edit(source.functionMetadata["f"].summary).temporaryRegisterCount = 200;

        const LinkInfo& info = read(source).info;
        EXPECT_EQ(info.max_threads_per_threadgroup, limit) << registers;
        EXPECT_EQ(info.visible_function_requirements.temporary_register_count, 200u);
        EXPECT_EQ(read(source, "", ModuleKind::Program).info.max_threads_per_threadgroup, 0u);
    }
}

TEST_F(LinkInfoTest, ModulesTakeDisjointRangesOfAlignedSlots) {
    ModuleSource source;
    const int32_t wide = source.refer(TableSlot64, "a"), narrow = source.refer(TableSlot16, "b");
    const int32_t call = source.call("c"), again = source.refer(TableSlot32, "c"), last = source.call("d");

    EXPECT_EQ(place(ModuleSource(), 0).info.got_offset, 152u);
    // The first slot is eight bytes at 152, the next two bytes at 160, and 162 is rounded up to
    // 164 for "c", whose two references share one slot. The slot of "d" ends at 172, so the next
    // module's eight-byte slot starts at 176. A field holds the offset divided by four, or by two
    // for a 16-bit slot.
    const PlacedModule& first = place(source, 0);
    EXPECT_EQ(first.field(wide), 152u / 4);
    EXPECT_EQ(first.field(narrow), 160u / 2);
    EXPECT_EQ(first.field(call), 164u / 4);
    EXPECT_EQ(first.field(again), 164u / 4);
    EXPECT_EQ(first.field(last), 168u / 4);
    EXPECT_EQ(place(source, 0).field(wide), 176u / 4);
}

TEST_F(LinkInfoTest, SectionBasesCarryAndSurviveAMove) {
    const struct {
        Reply::Ordinal section;
        RelocationType type;
        uint32_t placed, moved;
    } cases[] = {
        // The code lies at 0x1F'FFFFEFF8, so the constants begin 8 bytes below a carry.
        {Reply::kCode, Address, 0xFFFFF008, 0x10},     {Reply::kCode, RelocationType(13), 0xFFFFF008, 0x10},
        {Reply::kCode, AddressLow, 0xFFFFF008, 0x10},  {Reply::kCode, AddressHigh, 0x2F, 0x13},
        {Reply::kConstants, AddressLow, 0x8, 0x1010},  {Reply::kConstants, AddressHigh, 0x20, 3},
        {Reply::kStrings, AddressLow, 0x1008, 0x2010}, {Reply::kStrings, AddressHigh, 0x20, 3},
        {Reply::kData, AddressLow, 0x2008, 0x3010},    {Reply::kData, AddressHigh, 0x20, 3},
        {Reply::kCommon, AddressLow, 0x3008, 0x4010},  {Reply::kCommon, AddressHigh, 0x20, 3},
        {Reply::kConstants, Address, 0x10, 0x10},      {Reply::kMetadata, AddressLow, 0x10, 0x10},
    };
    ModuleSource source;
    // Sites run 4, 8, 12 and so on in table order, which the loops below rely on. For the
    // constants, 0x10 is added to the full address before it is split: 0x1F'FFFFFFF8 + 0x10 =
    // 0x20'00000008. The high half of a code address instead gets the field added directly: 0x1F +
    // 0x10 = 0x2F.
    for (const auto& c : cases) source.referToSection(c.type, c.section, 0x10);
    // The first site is now listed twice but must get its base once: 0xFFFFF008, where a second
    // addition would leave 0xFFFFE000.
    source.codeRelocations.insert(source.codeRelocations.begin(), source.codeRelocations.front());
    // A word at 126 would end at 130, and one at -4 starts before the code, so both are passed
    // over.
    source.codeRelocations.push_back({.site = 126, .type = AddressLow, .section = Reply::kData});
    source.codeRelocations.push_back({.site = -4, .type = AddressLow, .section = Reply::kData});
    source.data[8] = 0x40;
    // Site 13 falls inside the word at 8, which gets the code's base plus its 0x40. The reference
    // from data to data leaves its word at zero.
    source.dataRelocations = {{.site = 13, .section = Reply::kCode}, {.site = 16, .section = Reply::kData}};

    PlacedModule& module = place(source, 0x1F'FFFFEFF8);
    for (int32_t site = 0; const auto& c : cases) EXPECT_EQ(module.field(site += 4), c.placed) << site;
    EXPECT_EQ(module.field(124), 0u);
    EXPECT_EQ(module.dataWord(8), 0x1F'FFFFF038u);
    EXPECT_EQ(module.dataWord(16), 0u);

    PlacedModule copy = module;
    // The move must come first: until then the copy's views point at the bytes of the source
    // module, and relocateCopy() would be handed those.
    copy.moveTo(0x3'00000000);
    copy.info.relocateCopy(copy.sections);
    for (int32_t site = 0; const auto& c : cases) EXPECT_EQ(copy.field(site += 4), c.moved) << site;
    EXPECT_EQ(copy.bytes[3], module.bytes[3]) << "the data section is the source's";

    module.info.revertInternalRelocations(module.sections);
    EXPECT_EQ(module.bytes[0], source.code);
    EXPECT_EQ(module.bytes[3], source.data);
}

TEST_F(LinkInfoTest, MetadataSitesCountFromTheConstantData) {
    ModuleSource source;
    const std::vector<uint8_t> marker(24, 0xA5);
    edit(source.backend.shader).constantData = marker;
    const std::vector<uint8_t> metadata = source.objectFile().sections[Reply::kMetadata - 1].bytes;
    // Metadata sites are offsets into the whole metadata section, so the place of the constant
    // data in it has to be found first. Taking it away again leaves 8 and 16, the offsets expected
    // below.
    const auto start = int32_t(std::ranges::search(metadata, marker).begin() - metadata.begin());
    source.metadataRelocations = {{.site = start + 8, .section = Reply::kCode}, {.site = start + 16, .symbol = "f"}};

    const PlacedModule& module = place(source, 0x5000);
    EXPECT_EQ(module.dataWord(8), 0x5000u);
    EXPECT_EQ(module.info.external_relocations.at(0).kind, RelocationKind::SymbolInData);
    EXPECT_EQ(module.info.external_relocations.at(0).offset, 16);
}

TEST_F(LinkInfoTest, TheApplicationsValuesGoOnlyWhereTheyFit) {
    ModuleSource source;
    // "both" lies in two sections, and the value goes to the common one. For "last", eight bytes
    // at 28 would end at 36, past the 32 of the constants, so it stays zero until the four-byte
    // call below, which ends at exactly 32.
    source.symbols.insert(source.symbols.end(), {{"both", Reply::kConstants, 0, Linkage::Exported},
                                                 {"both", Reply::kCommon, 8, Linkage::Private},
                                                 {"last", Reply::kConstants, 28, Linkage::Exported},
                                                 {"variable", Reply::kData, 0, Linkage::Exported}});
    const PlacedModule& module = place(source, 0);
    for (const char* name : {"both", "last", "variable", "unknown"}) {
        module.info.applySPIRelocation(name, 0x1122334455667788, module.sections);
    }
    EXPECT_EQ(loadUnaligned<uint64_t>(&module.bytes[4][8]), 0x1122334455667788u);
    EXPECT_THAT(module.bytes[1], Each(0));
    EXPECT_THAT(module.bytes[3], Each(0));

    module.info.applySPIConstantRelocation("last", bytesOf(uint32_t{7}), module.sections);
    EXPECT_EQ(module.bytes[1][28], 7);
}

TEST_F(LinkInfoTest, ConstantSamplersBecomeSymbolsWhenCodeCanReachThem) {
    ModuleSource source;
    auto& sampler = append(source.table().constantSamplers);
    sampler.identifier = 0xAB;
    sampler.secondIdentifier = 0xC;
    // A program takes up the sampler once its code refers to it, which it does not do yet. A
    // library takes it up without such a reference.
    EXPECT_TRUE(read(source, "", ModuleKind::Program).info.constant_samplers.empty());

    const LinkInfo& library = read(source).info;
    const uint64_t identifier = library.constant_samplers.at(0)->resourceIndex() + 28;
    EXPECT_EQ(library.addressForSymbol("_zvk_const_ss.00000000000000ab", 0), identifier);
    EXPECT_EQ(library.addressForSymbol("zvc.const_sampler_heap_index_00000000000000ab_000000000000000c", 0),
              identifier);

    source.refer(TableSlot16, "_zvk_const_ss.00000000000000ab");
    EXPECT_EQ(read(source, "", ModuleKind::Program).info.constant_samplers, library.constant_samplers);
}

}  // namespace
}  // namespace ZVK::DynamicLoader
