/*
 * Builds small Mach-O object files in memory, reads them with ZVCDeserializedReply and checks
 * which section, symbol and metadata the lookups give. A test starts from an ObjectFile, changes
 * its sections or symbols, or pokes the written bytes at offsets fixed by the format, and hands
 * the result to Parsed, which owns the bytes while the reply points into them. A refused file
 * shows as false from deserialize; unreadable metadata in an accepted file shows as null or as
 * empty tables. The last test puts cut and bit-flipped copies of a compiled kernel through the
 * same lookups.
 */
#include "compiler/zvka_compile_reply.h"

#include <gmock/gmock.h>

#include <cstring>

#include "compiler/compiler_core.h"
#include "compiler/zvka_visible_functions_map.h"
#include "support/zvks_bytes.h"

namespace {

using namespace Platform::CompilerCore;
using Bytes = std::vector<uint8_t>;
using ZVK::loadUnaligned;
using ZVK::storeUnaligned;

// Places in a file, from the format alone.
constexpr size_t kSegmentAt = 32, kFirstSectionAt = kSegmentAt + 72, kSectionHeaderBytes = 80;

// The segment command comes first, and its length, stored at byte 4, leads to the symbol table
// command behind it. With two sections that length is 72 + 2 * 80 = 232, so the result is 264.
size_t symbolCommandAt(const Bytes& file) { return kSegmentAt + loadUnaligned<uint32_t>(&file[kSegmentAt + 4]); }

// Section ordinals count from 1, so the next section added to this file gets 2. The symbol lies 8
// bytes into the code.
ObjectFile codeOnly() { return {.sections = {{"__TEXT", "__text", Bytes(16, 0xC0)}}, .symbols = {{"zvc.main", 1, 8}}}; }

// Code, one symbol and a metadata section that is not empty are enough for deserialize. The 0xFF
// bytes are no readable FlatBuffer, which shows later, when a getter looks at them.
ObjectFile minimal() {
    ObjectFile file = codeOnly();
    file.add({"__GPU_METADATA", "__main", Bytes(8, 0xFF)});
    return file;
}

struct Parsed {
    explicit Parsed(Bytes file) : bytes(std::move(file)), ok(reply.deserialize(bytes.data(), bytes.size())) {}

    // Members are initialised in the order declared here: ok calls deserialize on reply with
    // bytes, so it has to come after both.
    const Bytes bytes;
    ZVCDeserializedReply reply;
    const bool ok;
};

Bytes linkedKernel() {
    // The 40 registers let a test recognise the helper's metadata when it looks it up by name.
    const NVXFunctionDescription helper{.name = "helper", .type = NVXFunctionType::Visible, .registerCount = 40};
    const NVXFunctionDescription kernel{
        .name = "k", .buffers = {{1}}, .instructionCount = 1, .imports = {"far"}, .externalConstants = {"c"}};
    return compileFunction(kernel, KeyData::blank(_ZVCStreamToken::Compute), {{&helper}}).objectFile().write();
}

TEST(CompileReply, FilesEachSectionUnderItsName) {
    const std::pair<const char*, const char*> names[kZVCSectionCount] = {
        {"__TEXT", "__text"},      {"__TEXT", "__const"},         {"__TEXT", "__cstring"},
        {"__DATA", "__other"},     {"__DATA", "__common"},        {"__GPU_METADATA", "a"},
        {"__GPU_METADATA_2", "a"}, {"__GPU_STATS", "__counters"}, {"__GPU_STATS", "__telemetry"},
        {"__GPU_VIDMALIST", "a"},  {"__GPU_REMARKS_MD", "a"},     {"__GPU_LD_MD", "a"},
        {"__GPU_ARCH_LD_MD", "a"}, {"__GPU_STATS_MD", "a"},
    };
    ObjectFile file{.symbols = {{"zvc.main", 1}, {"inConstants", 2, 1}}};
    for (uint8_t i = 0; i < kZVCSectionCount; ++i) file.add({names[i].first, names[i].second, Bytes(8, i)});
    // Index 4 is __DATA,__common, ordinal 5. It claims 1 MiB without having those bytes in the
    // file, so the loop below must not compare its contents.
    file.sections[4].zeroFilledSize = 1 << 20;

    const Parsed parsed(file.write());
    ASSERT_TRUE(parsed.ok);
    for (uint8_t i = 0; i < kZVCSectionCount; ++i) {
        const auto& section = parsed.reply.section(ZVCSection(i));
        EXPECT_EQ(section.ordinal, i + 1u);
        EXPECT_EQ(parsed.reply.sectionWithOrdinal(i + 1), ZVCSection(i));
        if (ZVCSection(i) == ZVCSection::DataCommon) continue;
        EXPECT_THAT(Bytes(section.data, section.data + section.size), Bytes(8, i));
    }
    EXPECT_EQ(parsed.reply.section(ZVCSection::DataCommon).size, 1u << 20);
    // Three sections of 8 bytes come before ordinal 4.
    EXPECT_EQ(parsed.reply.sectionOffset(4), 24u);
    EXPECT_EQ(parsed.reply.sectionOffset(5), 13 * 8u) << "its address, since it has no place in the file";
    // Section 2 starts at 8 and the symbol is 1 byte into it: the result counts from the start of
    // the first section, not from the symbol's own.
    EXPECT_EQ(parsed.reply.findSymbol(ZVCSection::TextConst, "inConstants"), 9u);
    EXPECT_EQ(parsed.reply.findSymbol(ZVCSection::Text, "inConstants"), std::nullopt);
}

TEST(CompileReply, ChoosesAmongMetadataSections) {
    // The code is ordinal 1, so these sections start at 2. A section named __helpers is primary
    // only if there is no other. Otherwise the first of the others is primary and the last of them
    // secondary: a, b, c gives 2 and 4, and b is passed over.
    const struct {
        std::vector<const char*> sections;
        uint32_t primary, secondary;  // ordinals
    } cases[] = {
        {{"__helpers"}, 2, 0}, {{"__helpers", "a"}, 3, 0}, {{"a", "__helpers"}, 2, 0},
        {{"a", "b"}, 2, 3},    {{"a", "b", "c"}, 2, 4},    {{"__helpers", "a", "b"}, 3, 4},
    };
    for (const auto& expected : cases) {
        ObjectFile file = codeOnly();
        for (const char* name : expected.sections) {
            file.symbols.push_back({name, file.add({"__GPU_METADATA", name, Bytes(8)})});
        }
        const Parsed parsed(file.write());
        ASSERT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.reply.section(ZVCSection::Metadata).ordinal, expected.primary);
        EXPECT_EQ(parsed.reply.secondaryMetadataSection().ordinal, expected.secondary);
        EXPECT_EQ(parsed.reply.hasSecondaryMetadata(), expected.secondary != 0);
        for (std::string_view name : expected.sections) {
            // Symbols of __helpers are listed even when another section is primary, while those of
            // a secondary or passed-over section are not.
            EXPECT_EQ(parsed.reply.symbols(ZVCSection::Metadata).contains(name), name == "a" || name == "__helpers");
        }
    }
}

TEST(CompileReply, DumpsTheFileForAnUnknownSectionButNotForDebugSections) {
    ObjectFile file = minimal();
    file.add({"__DWARF", "__info", Bytes(8)});
    testing::internal::CaptureStderr();
    const Parsed quiet(file.write());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The ignored section keeps its ordinal, 3, and its place after 16 bytes of code and 8 of
    // metadata.
    EXPECT_EQ(quiet.reply.sectionOffset(3), 24u);

    // An unknown name in a known segment is reported, but the file stays usable.
    file.add({"__GPU_STATS", "__other", Bytes(8)});
    testing::internal::CaptureStderr();
    const Parsed loud(file.write());
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loud.ok);
    EXPECT_THAT(dump, testing::StartsWith("cf fa ed fe 00 "));
    // A byte takes two digits and a space, and a line holds 32 bytes: 3 * 32 = 96.
    EXPECT_EQ(dump.find('\n'), 96u);
    // Only a full line ends in a line break, so 100 bytes would give 300 + 3 characters.
    EXPECT_EQ(dump.size(), 3 * loud.bytes.size() + loud.bytes.size() / 32);
}

TEST(CompileReply, StopsAtFifteenNamedSectionsButNotAtManyIgnoredOnes) {
    ObjectFile file = minimal();
    for (int i = 0; i < 300; ++i) file.add({"__DWARF", "__info"});
    for (int i = 0; i < 14; ++i) file.add({"__DATA", "__data", Bytes(8)});
    // The code and metadata sections take two of the fifteen places and the debug sections none,
    // so 13 of the 14 data sections are read. The last one read replaces those before it, which
    // gives ordinal 315 and not 316.
    EXPECT_EQ(Parsed(file.write()).reply.section(ZVCSection::Data).ordinal, 2 + 300 + 13u);
}

TEST(CompileReply, KeepsTheFirstOfTwoSymbolsAndOnlyThoseDefinedInASection) {
    ObjectFile file = minimal();
    file.symbols.push_back({"zvc.main", 1, 12});
    file.symbols.push_back({"absolute", 1, 4});
    Bytes bytes = file.write();
    // Byte 8 of the symbol table command holds the file offset of the table, whose entries are 16
    // bytes long with the type at byte 4. This changes the type of the third entry so that it no
    // longer means "defined in a section", though its section number is still 1.
    bytes[loadUnaligned<uint32_t>(&bytes[symbolCommandAt(bytes) + 8]) + 2 * 16 + 4] = 0x0A;
    EXPECT_THAT(Parsed(bytes).reply.symbols(ZVCSection::Text), testing::ElementsAre(testing::Pair("zvc.main", 8)));
}

TEST(CompileReply, RefusesUnusableFiles) {
    // Changes one 32-bit field and leaves the rest of the file valid, so a refusal can be put down
    // to that field.
    const auto poked = [](size_t offset, uint32_t value) {
        Bytes bytes = minimal().write();
        storeUnaligned(&bytes[offset], value);
        return bytes;
    };
    const Bytes good = minimal().write();
    const size_t symbols = symbolCommandAt(good);
    Bytes symbolsFirst = good;
    // Puts the 24-byte symbol table command in front of the segment command. Both commands stay
    // intact, so the order alone is the reason to refuse the file.
    std::rotate(&symbolsFirst[kSegmentAt], &symbolsFirst[symbols], &symbolsFirst[symbols + 24]);

    ASSERT_TRUE(Parsed(good).ok);
    // Some of these values look harmless if bounds are computed in 32 bits: code at 0xFFFFFFF8
    // plus its 16 bytes ends at 8, 0x20000000 relocations of 8 bytes take 0 bytes, and 0x10000001
    // symbols of 16 bytes take 16, just like the one real symbol.
    const std::pair<const char*, Bytes> cases[] = {
        {"magic", poked(0, 0xFEEDFACE)},
        {"no commands", poked(16, 0)},
        {"empty command", poked(kSegmentAt + 4, 0)},
        {"too many sections", poked(kSegmentAt + 64, 3)},
        {"empty code", poked(kFirstSectionAt + 40, 0)},
        {"code outside", poked(kFirstSectionAt + 48, 0xFFFFFFF8)},
        {"relocations outside", poked(kFirstSectionAt + 60, 0x20000000)},
        {"no metadata", poked(kFirstSectionAt + kSectionHeaderBytes + 40, 0)},
        {"no symbol", poked(symbols + 12, 0)},
        {"symbols outside", poked(symbols + 12, 0x10000001)},
        {"strings outside", poked(symbols + 16, 0xFFFFFFFF)},
        {"external run outside", poked(symbols + 24 + 20, 2)},
        {"symbols before the segment", symbolsFirst},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(Parsed(bytes).ok) << what;
}

TEST(CompileReply, FindsMetadataByNameAndGivesNullForDamagedMetadata) {
    const Parsed parsed(linkedKernel());
    ASSERT_TRUE(parsed.ok);
    // A null name asks for the kernel's own metadata. That of a helper is found under its name
    // with "@md" added, not under the bare name.
    EXPECT_FALSE(parsed.reply.getBackendMetadataFBPtr(nullptr)->shader()->linkable());
    EXPECT_EQ(parsed.reply.getBackendMetadataFBPtr("helper@md")->summary()->temporaryRegisterCount(), 40u);
    EXPECT_EQ(parsed.reply.getBackendMetadataFBPtr("helper"), nullptr);

    const Parsed damaged(minimal().write());
    EXPECT_EQ(damaged.reply.getBackendMetadataFBPtr(nullptr), nullptr);
    // Unlike the pointer getter, shaderInfo and functionInfo give a table even when nothing can be
    // read, with 0 for numbers. Missing vectors and strings still need orEmpty.
    EXPECT_EQ(damaged.reply.shaderInfo().temporaryRegisterCount(), 0u);
    EXPECT_EQ(ZVCMetadata::orEmpty(damaged.reply.shaderInfo().buffers()).size(), 0u);
    EXPECT_EQ(ZVCMetadata::orEmpty(damaged.reply.functionInfo().name()), "");
}

// The metadata is read wherever its section starts: FlatBuffers data is aligned only from its own start.
TEST(CompileReply, ReadsMetadataThatDoesNotStartOnAnEightByteAddress) {
    const Bytes file = linkedKernel();
    // The division drops up to 7 bytes and the shift adds 4, so at most 11 bytes are to be made
    // up, and two more words hold 16.
    std::vector<uint64_t> storage(file.size() / 8 + 2);
    auto* const shifted = reinterpret_cast<uint8_t*>(storage.data()) + 4;
    std::memcpy(shifted, file.data(), file.size());
    ZVCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(shifted, file.size()));
    // Makes sure that the metadata really is off by 4; on an aligned address the checks below
    // would prove nothing.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(reply.section(ZVCSection::Metadata).data) % 8, 4u);
    ASSERT_TRUE(reply.backendMetadata());
    EXPECT_FALSE(reply.backendMetadata()->shader()->linkable());
    ASSERT_TRUE(reply.linkMetadata());
    EXPECT_EQ(ZVCMetadata::orEmpty(reply.functionInfo().name()), "k");
    const auto* helper = reply.getBackendMetadataFBPtr("helper@md");
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->summary()->temporaryRegisterCount(), 40u);
}

// Names are compared with their padding: what follows the first NUL counts.
TEST(CompileReply, ComparesSectionNamesOverAllSixteenCharacters) {
    const auto parsed = [](const char* segment, std::string section) {
        section.resize(16, '\0');
        // "__const" becomes 7 letters, five NULs, an x and three NULs. A comparison that stops at
        // the first NUL would still take it for "__const".
        section[12] = 'x';
        ObjectFile file = minimal();
        file.add({segment, section, Bytes(8, 7)});
        return std::make_unique<Parsed>(file.write());
    };
    const auto constants = parsed("__TEXT", "__const");
    ASSERT_TRUE(constants->ok);
    EXPECT_FALSE(constants->reply.section(ZVCSection::TextConst));
    EXPECT_EQ(constants->reply.section(ZVCSection::Text).ordinal, 3u) << "any other section of the code segment";
    const auto common = parsed("__DATA", "__common");
    EXPECT_FALSE(common->reply.section(ZVCSection::DataCommon));
    EXPECT_EQ(common->reply.section(ZVCSection::Data).ordinal, 3u);
}

TEST(VisibleFunctionsMap, AddsTheBaseAndKeepsTheLaterOfTwoNames) {
    Reply built = compileFunction({"k"}, KeyData::blank(_ZVCStreamToken::Compute));
    for (const auto& [name, offset] : {std::pair{"f", 0x10}, {"", 0x20}, {"f", 0x40}}) {
        auto& function = append(built.link.function->visibleFunctions);
        function.name = name;
        function.offset = offset;
    }
    VisibleFunctionsMap map;
    // The parsed file is a temporary that ends with this statement, so the lookups below cannot
    // lean on names in its buffer. The later f wins: 0x1000 + 0x40.
    map.populate(Parsed(built.objectFile().write()).reply, 0x1000);
    EXPECT_EQ(map.getVisibleFunctionOffset("f"), 0x1040u);
    EXPECT_EQ(map.getVisibleFunctionOffset("g"), UINT64_MAX);
    EXPECT_EQ(map.getVisibleFunctionOffset(nullptr), UINT64_MAX);
}

// Under the address sanitizer this also shows that no read leaves the buffer.
TEST(CompileReply, SurvivesEveryCutAndEveryDamagedByte) {
    const Bytes good = linkedKernel();
    // Even a file that lacks just its last byte is refused. The copy has exactly the cut size, so
    // a read past the cut is a read past the allocation.
    for (size_t size = 0; size < good.size(); ++size) {
        EXPECT_FALSE(Parsed(Bytes(good.begin(), good.begin() + size)).ok) << size;
    }
    // Damage to a section name can make it unknown, and then the whole file is dumped to standard
    // error.
    testing::internal::CaptureStderr();
    for (size_t at = 0; at < good.size(); ++at) {
        Bytes bytes = good;
        // Flips bits 3 and 7, so that a small number turns into a larger one: 0x08 becomes 0x80.
        bytes[at] ^= 0x88;
        const Parsed parsed(bytes);
        if (!parsed.ok) continue;
        const ZVCDeserializedReply& reply = parsed.reply;
        const auto& code = reply.section(ZVCSection::Text);
        EXPECT_LE(code.data + code.size, parsed.bytes.data() + parsed.bytes.size());
        // The results here and below are dropped. What counts is the reading itself, since counts,
        // symbol numbers and offsets may now come from the damaged byte.
        for (uint32_t i = 0; i < code.relocationCount; ++i) {
            if (code.relocation(i).isExternal()) reply.symbolName(reply.symbol(code.relocation(i).target()));
        }
        for (const auto* buffer : ZVCMetadata::orEmpty(reply.shaderInfo().buffers())) buffer->code();
        ZVCMetadata::orEmpty(reply.getBackendMetadataFBPtr("helper@md")).summary();
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
