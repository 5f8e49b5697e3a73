#include "programs/zvka_execute_indirect_program.h"

#include "tests/programs/variant_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr uint16_t kWait = 0x0138;

// The bytes that a program should begin with.
struct Expected {
    Expected& operator<<(uint64_t word) {
        append(word, 8);
        return *this;
    }
    Expected& wait() {
        append(kWait, 2);
        return *this;
    }
    void append(uint64_t value, size_t count) {
        for (size_t i = 0; i < count; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
    }

    std::vector<uint8_t> bytes;
};

// A direct load of N uniform registers from address A.
constexpr uint64_t directLoad(uint32_t first, uint32_t count, uint64_t address) {
    return 0x1D | uint64_t{first} << 9 | uint64_t{count % 32} << 21 | (address >> 2) << 26;
}
// A word of an address into a temporary.
constexpr uint64_t toTemporary(uint32_t temporary, uint32_t value) {
    return 0x8162 | uint64_t{temporary} << 10 | uint64_t{value} << 16;
}

class ExecuteIndirectProgram : public VariantFixture {
protected:
    struct Options {
        std::vector<DriverEIOffset> driverOffsets;
        const ArgumentTableLayout* layout = &W9X::UserVertexArgumentTableLayout;
    };

    // Builds a variant for indirect command buffers and then its execute-indirect program.
    std::unique_ptr<PlainVariant> build(const Reply& source) { return build(source, Options()); }
    std::unique_ptr<PlainVariant> build(const Reply& source, const Options& options) {
        const ParsedReply reply(source);
        const ProgramBindingRemap remap(reply, {.type = programTypeOf(options.layout->variantType)});
        const VariantSource variantSource{core(), reply, remap, "label", {}, true};
        auto variant = std::make_unique<PlainVariant>(*options.layout, variantSource);
        made =
            setupExecuteIndirectESL(variant->state, variantSource, {options.driverOffsets, LoadShaderEmitType::Short});
        return variant;
    }

    static std::vector<uint8_t> prefix(const PlainVariant& variant, size_t length) {
        const std::span<const uint8_t> program = variant.state.executeIndirect.program.bytes();
        return {program.begin(), program.begin() + std::min(length, program.size())};
    }

    // Where the program reads the constant data: the block in the code heap, seen through the data aperture.
    uint64_t constants(const PlainVariant& variant) {
        const Heap::Allocation& block = variant.state.dataBlock->allocation();
        EXPECT_EQ(block.heap(), &core().heaps().indirectCode);
        return kHxApertureWindow + block.gpuAddress();
    }

    bool made = false;
};

TEST_F(ExecuteIndirectProgram, InputsMoveToFreePairsAndTablesLoadThroughThem) {
    FunctionSource source;
    source.buffer(39);  // a driver buffer of the first update frequency
    source.buffer(47);  // one of the third
    source.load(LoadKind::Buffers, 8, 2, 0);
    source.load(LoadKind::Buffers, 10, 2, 2);
    source.load(LoadKind::ArgumentTableWords, 16, 4, 0, 3);
    const auto variant = build(source);
    ASSERT_TRUE(made);

    const auto expected = (Expected() << 0x00F08000798030C5  // slot A's input, temporaries 6-7, into registers 4-5
                                      << 0x00F08000794010C5  // slot B's, 2-3 into 2-3
                                      << 0x00F0800079C020C5  // slot D's, 4-5 into 6-7
                           )
                              .wait()
                          << 0x140000006041002D   // table 3 from slot A's table into pair 0
                          << 0x0C0000008040102D   // eight bytes at 32 from slot B's table
                          << 0x1C0000018040142D;  // at 96 from slot D's
    auto tail = Expected();
    tail.wait();
    tail << 0x000000D0000001AE << 0x000000000080202D;  // the offset into the scratch temporary; four registers
    std::vector<uint8_t> bytes = expected.bytes;
    bytes.insert(bytes.end(), tail.bytes.begin(), tail.bytes.end());
    EXPECT_EQ(prefix(*variant, bytes.size()), bytes);

    const ExecuteIndirectState& indirect = variant->state.executeIndirect;
    EXPECT_EQ(indirect.sharedRegisterCount, 8u);
    EXPECT_EQ(indirect.encoder->preambleRegisterNeed, 18u);
    EXPECT_THAT(indirect.program.bytes(), ElementsAreArray(indirect.encoder->bytes()));
}

TEST_F(ExecuteIndirectProgram, ATextureLoadsItsEntryAndThenItsStateThroughTheTableBlock) {
    FunctionSource source;
    source.texture(inTable(2, 0));
    source.load(LoadKind::Textures, 0, 1);
    const auto variant = build(source);
    ASSERT_TRUE(made);

    const auto expected = (Expected() << 0x00F08001790030C5 << 0x00F0800079C010C5 << 0x00F08001794020C5).wait()
                          << 0x240000004041042D   // table 2 into pair 1, through slot A
                          << 0x2C0000018041082D;  // the read states' table into pair 2, through slot D
    auto loads = Expected();
    loads.wait();
    loads << 0x001290004B040105;  // the entry, into the scratch temporary
    loads.wait();
    loads << 0x000000A40280010E << 0x001000A40000010E << 0x10000000001000ED;
    std::vector<uint8_t> bytes = expected.bytes;
    bytes.insert(bytes.end(), loads.bytes.begin(), loads.bytes.end());
    EXPECT_EQ(prefix(*variant, bytes.size()), bytes);
    EXPECT_EQ(variant->state.executeIndirect.encoder->imageStateCount, 1u);
    EXPECT_EQ(variant->state.executeIndirect.sharedRegisterCount, 12u);
}

TEST_F(ExecuteIndirectProgram, TheTableBlockTakesTheFirstFreePairsInARowWhenTheOtherRequestsFitBeside) {
    const auto sourceWith = [](bool texture) {
        FunctionSource source;
        source.load(LoadKind::Zero, 2, 2);                 // registers 2-3 in use
        source.load(LoadKind::ReservedImageSlots, 8, 56);  // and 8 on: pairs 0, 2 and 3 are free
        source.load(LoadKind::ArgumentTableWords, 8, 1, 0, 1);
        source.load(LoadKind::ArgumentTableWords, 9, 1, 0, 2);
        if (texture) {
            source.texture(inTable(1, 0));
            source.load(LoadKind::Textures, 10, 1);
        }
        return source;
    };

    const auto variant = build(sourceWith(false));
    ASSERT_TRUE(made);
    Expected expected;
    (expected << 0x00F08000790030C5).wait();  // slot A into pair 0
    expected << 0x040000002041082D            // table 1 into pair 2
             << 0x0400000040410C2D            // table 2 into pair 3
             << 0x000000000020045D;           // zero into register 2
    expected.wait();
    expected << 0x000000D0800001AE << 0x100000000020102D  // pair 2 into the scratch temporary; the load through it
             << 0x000000D0C00001AE << 0x180000000020122D;
    EXPECT_EQ(prefix(*variant, expected.bytes.size()), expected.bytes);

    // Slots B, A and D, the table pair and two tables want five pairs of the three; no run gives up one.
    build(sourceWith(true));
    EXPECT_FALSE(made);
}

TEST_F(ExecuteIndirectProgram, EachInputGoesToItsOwnPairAndAValueOfTheLastFrequencyIsCopiedFromItsInput) {
    FunctionSource source;
    source.buffer(61);  // a driver buffer of the last update frequency
    source.driverArgument(0x20);
    source.load(LoadKind::Buffers, 4, 2);
    source.load(LoadKind::DriverArguments, 8, 1);
    const auto variant = build(source, {.driverOffsets = {0x40000005}});  // word 5 of the first frequency's table
    ASSERT_TRUE(made);

    Expected expected;
    (expected << 0x00F08000794030C5   // slot A: temporaries 6-7 into registers 2-3
              << 0x00F08000790010C5   // B: 2-3 into 0-1
              << 0x00F0800079C040C5   // C: 8-9 into 6-7
              << 0x00F08001798070C5   // E: 14-15 into 12-13
              << 0x00F08001794020C5)  // D: 4-5 into 10-11
        .wait();
    expected << 0x00F08000798030C5   // the 64-bit value, straight from slot A's input
             << 0x040000005020102D;  // the driver word, at 20 in slot B's table
    EXPECT_EQ(prefix(*variant, expected.bytes.size()), expected.bytes);
    EXPECT_EQ(variant->state.executeIndirect.sharedRegisterCount, 14u);
}

TEST_F(ExecuteIndirectProgram, AValueRecordOfOneRegisterLoadsOnlyThatRegister) {
    FunctionSource source;
    source.buffer(39);  // of the first update frequency
    source.buffer(61);  // of the last
    source.load(LoadKind::Buffers, 8, 1, 0);
    source.load(LoadKind::Buffers, 10, 1, 2);
    const auto variant = build(source);
    ASSERT_TRUE(made);

    Expected expected;
    (expected << 0x00F08000794030C5   // slot A: temporaries 6-7 into registers 2-3
              << 0x00F08000790010C5)  // B: 2-3 into 0-1
        .wait();
    expected << 0x040000008020102D   // one word at 32 from slot B's table into register 8
             << 0x00308001794030C5;  // the low half of slot A's input into register 10
    EXPECT_EQ(prefix(*variant, expected.bytes.size()), expected.bytes);
}

TEST_F(ExecuteIndirectProgram, AComputeProgramFindsTheDriverTablesInTheirUpdateFrequencies) {
    FunctionSource source;
    source.load(LoadKind::ArgumentTableWords, 16, 2, 0, 68);  // the first frequency's table 0
    source.load(LoadKind::ArgumentTableWords, 20, 2, 2, 37);  // the third frequency's table 2
    const auto variant = build(source, {.layout = &W9X::UserComputeArgumentTableLayout});
    ASSERT_TRUE(made);

    Expected expected;
    (expected << 0x00F08000798010C5   // slot B: temporaries 2-3 into registers 4-5
              << 0x00F0800079C040C5   // C: 8-9 into 6-7
              << 0x00F08001790020C5)  // D: 4-5 into 8-9
        .wait();
    expected << 0x140000000041002D   // table 68 from entry 0 of slot B's table into pair 0
             << 0x240000004041042D;  // table 37 from entry 2 of slot D's table into pair 1
    expected.wait();
    expected << 0x000000D0000001AE << 0x000000000040202D   // pair 0 into the scratch temporary; two registers
             << 0x000000D0400801AE << 0x080000000040282D;  // pair 1 at 8; two more
    EXPECT_EQ(prefix(*variant, expected.bytes.size()), expected.bytes);
}

TEST_F(ExecuteIndirectProgram, WithEveryPairInUseLoadedRegistersGiveUpTheirsAndGetTheirValuesLast) {
    FunctionSource source;
    source.shader().constantData.resize(256);
    source.buffer(39);
    source.load(LoadKind::ConstantData, 0, 20, 0);
    source.load(LoadKind::ConstantData, 20, 2, 20);  // the first run of two: it gives its pair to slot B
    source.load(LoadKind::ConstantData, 22, 4, 22);
    source.load(LoadKind::Buffers, 26, 2, 0);
    source.load(LoadKind::ConstantData, 28, 36, 26);
    const auto variant = build(source);
    ASSERT_TRUE(made);

    const uint64_t data = constants(*variant);
    const uint64_t displaced = data + 4 * 20;
    Expected expected;
    (expected << 0x00F08002798010C5).wait();  // slot B's input into registers 20-21
    expected << directLoad(0, 20, data);
    // The displaced range is loaded into temporaries 0 and 1, through the address in the scratch temporaries 2-3.
    (expected << toTemporary(2, low32(displaced)) << toTemporary(3, high32(displaced)) << 0x0012900043040105
              << 0x0012900043140905)
        .wait();
    expected << directLoad(22, 4, data + 4 * 22) << 0x540000008040342D << directLoad(28, 32, data + 4 * 26)
             << directLoad(60, 4, data + 4 * 26 + 128);
    (expected << 0x00308002798000C5 << 0x0030800279A008C5).wait();
    EXPECT_EQ(prefix(*variant, expected.bytes.size()), expected.bytes);
    EXPECT_EQ(variant->state.executeIndirect.sharedRegisterCount, 22u);
    EXPECT_EQ(variant->state.executeIndirect.encoder->preambleRegisterNeed, 18u);
}

TEST_F(ExecuteIndirectProgram, ConstantsAndConstantSamplersAreReadThroughTheDataAperture) {
    FunctionSource source;
    source.shader().constantData.resize(12);
    source.shader().constantSamplerBytes = 16;
    source.load(LoadKind::ConstantData, 20, 2, 1);
    source.load(LoadKind::ConstantSamplers, 4, 4);
    source.load(LoadKind::ConstantSamplers, 2, 1, 2, 1);
    source.load(LoadKind::ConstantDataAddress, 30, 2);
    const auto variant = build(source);
    ASSERT_TRUE(made);

    const uint64_t data = constants(*variant), samplers = data + 16;  // the constants are padded to 8 bytes
    const auto stateLoad = [](uint8_t opcode, uint32_t slot, uint32_t count, uint64_t address) {
        return opcode | uint64_t{slot} << 8 | uint64_t{count} << 20 | (address >> 2) << 26;
    };
    const auto immediate = [](uint32_t uniform, uint32_t value) {
        return 0x20005D | uint64_t{uniform} << 9 | uint64_t{value} << 24;
    };
    const auto expected = Expected() << directLoad(20, 2, data + 4) << stateLoad(0x9D, 4, 2, samplers)
                                     << stateLoad(0xDD, 2, 1, samplers + 8) << immediate(30, low32(data))
                                     << immediate(31, high32(data));
    EXPECT_EQ(prefix(*variant, expected.bytes.size()), expected.bytes);
}

TEST_F(ExecuteIndirectProgram, FunctionsThatCannotRunIndirectlyGetNoProgram) {
    const struct {
        const char* name;
        std::function<void(FunctionSource&)> edit;
        std::vector<DriverEIOffset> driverOffsets;
        const char* message;
    } cases[] = {
        {"a sampler through an argument table",
         [](auto& s) {
             s.sampler(inTable(1, 0));
             s.load(LoadKind::Samplers, 0, 1);
         },
         {},
         "ZVK: Unexpected type BufferTypeSamplerState passed to UniformABI.\n"},
        {"a driver word in a second-level table",
         [](auto& s) {
             s.driverArgument(0x20);
             s.load(LoadKind::DriverArguments, 4, 1);
         },
         {0x80000005},
         "ZVK: second-level indirections not handled in EI uniform ABI\n"},
        {"a negative argument table",
         [](auto& s) { s.load(LoadKind::ArgumentTableWords, 4, 1, 0, 0xFFFFFFFF); },
         {},
         "ZVK: second-level indirections not handled in EI uniform ABI\n"},
        // A position that no binding takes reads as slot 0 of the block, which an indirect command does not have.
        {"a texture position that no binding takes",
         [](auto& s) {
             s.shader().textureTableBytes = 24;
             s.texture(inTable(1, 0));
             s.load(LoadKind::Textures, 0, 2);
         },
         {},
         ""},
        {"a value position that no binding takes",
         [](auto& s) {
             s.shader().bufferTableBytes = 8;
             s.buffer(3);
             s.load(LoadKind::Buffers, 8, 4);
         },
         {},
         "ZVK: second-level indirections not handled in EI uniform ABI\n"},
        {"an unsupported kind", [](auto& s) { s.load(LoadKind(4), 4, 1); }, {}, ""},
        {"no pair left to give",
         [](auto& s) {
             s.buffer(39);
             s.load(LoadKind::ReservedImageSlots, 0, 64);
             s.load(LoadKind::Buffers, 62, 2);
         },
         {},
         ""},
        {"too many shared registers", [](auto& s) { s.shader().sharedRegisterCount = 257; }, {}, ""},
    };
    for (const auto& [name, edit, offsets, message] : cases) {
        SCOPED_TRACE(name);
        FunctionSource source;
        edit(source);
        testing::internal::CaptureStderr();
        auto variant = build(source, {.driverOffsets = offsets});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        EXPECT_FALSE(made);
        EXPECT_FALSE(variant->state.executeIndirect);
        EXPECT_FALSE(variant->state.executeIndirect.program);
        EXPECT_TRUE(variant->state.encoder.isFinished());
    }
    core().heaps().shrink();
    core().heaps().indirectCode.forEachResource([](auto&) { ADD_FAILURE() << "a block remains"; });
}

TEST_F(ExecuteIndirectProgram, TheLimitOfSharedRegistersIsInclusiveAndTheProgramStartsTheEntry) {
    FunctionSource source;
    source.shader().sharedRegisterCount = 256;
    source.table().entryOffset = 64;
    source.load(LoadKind::Zero, 3, 1);
    const auto variant = build(source);
    ASSERT_TRUE(made);
    const ExecuteIndirectState& indirect = variant->state.executeIndirect;
    EXPECT_EQ(indirect.sharedRegisterCount, 256u);
    const uint8_t* program = indirect.program.cpuAddress();
    EXPECT_EQ(loadUnaligned<uint64_t>(program), 0x000000000020065Dull);  // zero into register 3
    EXPECT_EQ(loadUnaligned<uint32_t>(program + 8 + 2), low32(variant->code().gpuAddress + 64));
    EXPECT_EQ(variant->state.allocatedBytes, variant->state.dataBlock->allocation().size() +
                                                 variant->placement().allocatedBytes() + indirect.program.size());
}

TEST_F(ExecuteIndirectProgram, ThePromotedResourceTableCountsOnlyTheBindingsThatItHolds) {
    FunctionSource source;
    auto variant = build(source);
    Heap& heap = core().heaps().indirectCode;
    const auto tableOf = [&](const std::array<std::vector<IndirectGather>, 2>& lists) {
        variant->state.executeIndirect.promotedResourceTable.reset();
        buildPromotedResourceTable(variant->state, lists, heap);
        const auto& table = variant->state.executeIndirect.promotedResourceTable;
        if (!table) return std::vector<uint8_t>{};
        return std::vector<uint8_t>(table->bytes().begin(), table->bytes().end());
    };

    EXPECT_THAT(tableOf({}), IsEmpty());
    EXPECT_THAT(tableOf({{{}, {{0x8003, 5}}}}), ElementsAre(0, 0, 1, 0, 3, 0, 5, 0));
    EXPECT_EQ(variant->state.executeIndirect.promotedResourceGatherBytes, 4u);
    // A first-list kind other than 2 or 3 keeps its offset under code 0; a second-list 4 is left out.
    EXPECT_THAT(tableOf({{{{0x0002, 7}, {0x0005, 9}}, {{0x0004, 1}, {0x0006, 2}}}}),
                ElementsAre(2, 0, 1, 0, 0x00, 0x40, 7, 0, 0, 0, 9, 0, 0x00, 0x20, 2, 0, 0, 0, 0, 0));
    EXPECT_EQ(variant->state.executeIndirect.promotedResourceGatherBytes, 24u);
}

}  // namespace
}  // namespace ZVK
