/*
 * Checks what a program variant sets up from a compiled reply and how it changes when a pipeline
 * links it. Building places the sections in the device's heaps, relocates them and plans how
 * arguments are gathered. Some layouts leave the variant unfinished until finalize(), after which
 * updateWithRuntimeState() fits it to a RuntimeState. Sources are edited between builds, and heaps
 * and identifiers belong to the device, so the order of steps within a test matters.
 */
#include <thread>

#include "base/events.h"
#include "device/core/zvka_signpost.h"
#include "tests/programs/variant_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::FieldsAre;

class ProgramVariantBase : public VariantFixture {
protected:
    static uint32_t fieldAt(const PlainVariant& variant, int32_t site) {
        return loadUnaligned<uint32_t>(variant.code().cpuAddress + site);
    }
    static std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

    // The samplers argument is a mask with one bit per sampler, and the linked count reaches up to
    // the highest bit: a mask of 4 gives 3, and 0xC gives 4.
    static DynamicLoader::RuntimeState runtimeWith(uint32_t temporaries, uint32_t spill, uint64_t samplers) {
        DynamicLoader::RuntimeState runtime;
        runtime.max_temporary_register_count = temporaries;
        runtime.total_spill_buffer_bytes = spill;
        runtime.tls_alloc_size = 16;
        runtime.global_binding_table_layout.global_binding_samplers = {{samplers}};
        return runtime;
    }
};

TEST_F(ProgramVariantBase, PlacesAndRelocatesItsSections) {
    FunctionSource source;
    source.strings.clear();
    source.constants.assign(32, 7);
    source.table().entryOffset = 64;
    source.shader().constantData.resize(8);
    append(source.table().visibleFunctions) = {{}, "callee", 0x20};
    const int32_t site = source.referToSection(RelocationType::AddressLow, Reply::kConstants, 8);
    // Leaves 0xEE in freed 32-byte blocks, so the zeros expected in the common data have to be
    // written by the build and are not just those of fresh memory.
    for (int i = 0; i < 4; ++i) std::ranges::fill(core().heaps().generic.allocateImpl(32).bytes(), 0xEE);

    // Declarators are initialized from left to right, so the indirect variant is built second and
    // its identifier is one higher.
    const auto variant = build(source), indirect = build(source, {.indirect = true});
    const ProgramPlacement& placement = variant->placement();
    EXPECT_EQ(fieldAt(*variant, site), low32(placement.constants.gpuAddress() + 8));
    EXPECT_EQ(copyOf(placement.constants.bytes()), source.constants);
    EXPECT_THAT(placement.common.bytes(), testing::Each(0));
    EXPECT_FALSE(placement.strings);
    EXPECT_EQ(variant->visibleFunctions().getVisibleFunctionOffset("callee"), variant->code().gpuAddress + 0x20);
    EXPECT_EQ(variant->state.allocatedBytes, 128u + 32 + 32 + 8);
    EXPECT_EQ(variant->state.uniqueResourceMask, 0b1100u);

    EXPECT_EQ(placement.code.heap(), &core().heaps().code);
    EXPECT_EQ(indirect->placement().code.heap(), &core().heaps().indirectCode);
    EXPECT_EQ(indirect->placement().constants.heap(), &core().heaps().generic);
    EXPECT_EQ(indirect->uniqueIdentifier(), variant->uniqueIdentifier() + 1);
}

// A copy keeps all its sections in the heap of the source's code, with the bytes they hold when it is made.
TEST_F(ProgramVariantBase, ACopyPlacesEverySectionInTheHeapOfTheCode) {
    FunctionSource source;
    source.constants.assign(16, 7);
    const auto variant = build(source, {.indirect = true});
    const ProgramPlacement& original = variant->placement();
    ASSERT_TRUE(original.constants && original.strings && original.common);
    ASSERT_EQ(original.constants.heap(), &core().heaps().generic);
    // The common data is marked after the build, so the copy shows whether it takes the present
    // bytes or starts again from zeros.
    std::ranges::fill(original.common.bytes(), 0x3C);

    const ProgramPlacement copy(original);
    for (const Heap::Allocation* section : {&copy.code, &copy.constants, &copy.strings, &copy.common}) {
        EXPECT_EQ(section->heap(), &core().heaps().indirectCode);
    }
    EXPECT_NE(copy.constants.gpuAddress(), original.constants.gpuAddress());
    EXPECT_EQ(copyOf(copy.constants.bytes()), source.constants);
    EXPECT_THAT(copy.common.bytes(), testing::Each(0x3C));
}

// Freed blocks of one size are handed out again last freed first, so the order of the returns shows.
TEST_F(ProgramVariantBase, ReturnsItsSectionsCodeFirstAndCommonDataLast) {
    // One size for all three sections makes their blocks interchangeable. The code lies in another
    // heap and does not disturb the order.
    constexpr uint32_t kBytes = 88;
    FunctionSource source;
    source.constants.assign(kBytes, 7);
    source.strings.assign(kBytes, 'a');
    source.commonBytes = kBytes;
    auto variant = build(source);
    const ProgramPlacement& placement = variant->placement();
    // The addresses are copied out because the placement is gone after the reset. Common data is
    // freed last and so comes back first, ahead of the strings and the constants.
    const std::array placed{placement.common.gpuAddress(), placement.strings.gpuAddress(),
                            placement.constants.gpuAddress()};
    variant.reset();

    Heap& heap = core().heaps().generic;
    // The array keeps the earlier blocks allocated while the later ones are taken; otherwise the
    // same block could come back three times.
    const std::array again{heap.allocateImpl(kBytes), heap.allocateImpl(kBytes), heap.allocateImpl(kBytes)};
    EXPECT_THAT(placed, ElementsAre(again[0].gpuAddress(), again[1].gpuAddress(), again[2].gpuAddress()));
}

TEST_F(ProgramVariantBase, CommonDataStartsZeroedEvenWhereTheReplyCarriesBytes) {
    FunctionSource source;
    source.commonBytes = 0;
    Platform::CompilerCore::ObjectFile file = source.objectFile();
    file.add({.segment = "__DATA_COMMON", .name = "__common", .bytes = std::vector<uint8_t>(24, 0x5A)});
    const Ref<NVXData> object = makeRef<NVXData>(file.write());
    ZVCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(object->data(), object->size()));
    ASSERT_NE(reply.section(ZVCSection::DataCommon).data, nullptr);

    const ProgramPlacement placement(core().heaps(), reply);
    EXPECT_EQ(placement.common.bytes().size(), 24u);
    EXPECT_THAT(placement.common.bytes(), testing::Each(0));
}

// Identifiers count from 1 on each device.
TEST_F(ProgramVariantBase, TheFirstVariantsOfADeviceAreNumberedFromOne) {
    const FunctionSource source;
    const auto first = build(source), second = build(source);
    EXPECT_EQ(std::pair(first->uniqueIdentifier(), second->uniqueIdentifier()), std::pair(uint64_t{1}, uint64_t{2}));
}

TEST_F(ProgramVariantBase, SectionsWithoutBytesGetNoMemory) {
    FunctionSource source;
    source.strings.clear();
    source.constants.clear();
    source.commonBytes = 0;
    const auto variant = build(source);
    const ProgramPlacement& placement = variant->placement();
    EXPECT_TRUE(placement.code);
    EXPECT_FALSE(placement.constants || placement.strings || placement.common);
    EXPECT_EQ(variant->state.uniqueResourceMask & 0b111000u, 0u);
}

// Codes from 0x100000 up name no slot; codes of 128 or more fold into the second word.
TEST_F(ProgramVariantBase, UsedSlotCodesMarkTheirSlotsInTwoWords) {
    FunctionSource source;
    // Codes 63 and 64 stay as they are, at the end of the first word and the start of the second.
    // 200 is 8 modulo 64 and marks 64 + 8 = 72. 0xFFFFF, the largest code that names a slot, is 63
    // modulo 64 and marks 127.
    source.shader().usedSlotCodes = {0x100000, 63, 64, 200, 0xFFFFF};
    EXPECT_THAT(slotsOf(build(source)->writtenTextures()), ElementsAre(63, 64, 72, 127));
}

// The vertex table: a wide sampler takes three words, and buffer slots from 31 on lie 26 words lower.
TEST_F(ProgramVariantBase, AVertexFunctionGathersWideSamplersAndHighBufferSlots) {
    FunctionSource source;
    source.sampler(5);
    // Slot 30 is still gathered as 0x2000001E, while 31 and 40 become 31 - 26 = 5 and 40 - 26 =
    // 14.
    for (uint32_t slot : {30u, 31u, 40u}) source.buffer(slot);
    const auto variant = build(source, {.wideSamplers = true});
    EXPECT_THAT(codesOf(variant->gatherPlan().arguments),
                ElementsAre(0x60000015, 0x60000016, 0x60000017, 0x2000001E, 5, 14));
}

TEST_F(ProgramVariantBase, CountersReplaceTheShadersOwnStatistics) {
    FunctionSource source;
    source.shader().instructionCount = 10;
    source.shader().branchCount = 2;
    // There are two names but one value, so the second value is filled in as zero.
    source.telemetry = {{}, {"a", "b"}, {5}};
    source.remarks = "note";
    const CompileStatistics plain = build(source)->statistics();
    EXPECT_EQ(std::pair(plain.instructionCount, plain.branchCount), std::pair(10u, 2u));
    EXPECT_THAT(plain.telemetryValues, ElementsAre(5, 0));
    // The length of 5 counts the terminating null, which is part of the stored remarks.
    EXPECT_EQ(plain.remarks, std::string("note", 5));

    // Counters are not merged with the shader's figures: just the instructions are filled in here,
    // so the branch count drops from 2 to 0.
    source.counters.emplace().instructionCount = 30;
    const CompileStatistics counted = build(source)->statistics();
    EXPECT_EQ(std::pair(counted.instructionCount, counted.branchCount), std::pair(30u, 0u));
}

TEST_F(ProgramVariantBase, AnnouncesOnlyFunctionsThatAskForIt) {
    FunctionSource source;
    source.table().name = "main0";
    source.table().type = "vertex";
    source.table().requestHash = "hash";
    source.table().functionId = 7;
    core();
    Platform::startRecordingEvents();
    signpost_logging_enabled = true;
    // This build has not asked for the event, so it must add no signpost to the single one
    // expected below.
    build(source);
    source.table().reportsCompileEvent = true;
    const auto variant = build(source);
    signpost_logging_enabled = false;

    auto signposts = Platform::takeRecordedEvents().signposts;
    std::erase_if(signposts, [](const auto& signpost) { return signpost.name != "FunctionCompiled"; });
    ASSERT_EQ(signposts.size(), 1u);
    EXPECT_THAT(signposts[0].values,
                ElementsAre("main0", "label", "vertex", "7", std::to_string(variant->uniqueIdentifier()), "hash",
                            std::to_string(variant->code().gpuAddress), "128"));
}

TEST_F(ProgramVariantBase, PlansGlobalBindingsAndKnowsWhatItWrites) {
    FunctionSource source;
    source.texture(3, true);
    source.sampler(1);
    source.buffer(30).written = true;
    source.buffer(31);
    source.driverArgument(0x8B, 12).written = true;
    source.driverArgument(0x5D, 3);
    source.shader().hasTextureStores = true;
    // The written textures below have four sources: 3 is the texture itself, 64 comes from this
    // list, 32 from bit 0 of the indirect mask and 66 from bit 2 of the high global mask. The mask
    // of global reads adds none, and 0x100001 names no slot.
    source.shader().usedSlotCodes = {64, 0x100001};
    source.table().indirectlyWrittenTextures32 = 1;
    source.table().globalReadTexturesLow = 2;
    source.table().globalWrittenTexturesHigh = 4;
    source.table().globalSamplers = 9;
    append(source.table().argumentIndexMap) = {{}, 30, 0x500};
    append(source.table().argumentIndexMap) = {{}, 31, 0x600};

    const auto variant = build(source, {.layout = &W9X::UserComputeArgumentTableLayout});
    const ArgumentGatherPlan& plan = variant->gatherPlan();
    EXPECT_THAT(codesOf(plan.arguments), ElementsAre(0x40000035, 0x40000036, 0x40000037, 0x60000005, 0x2000001E, 0x9F));
    EXPECT_THAT(plan.arguments.combinedOffsets(), ElementsAre(0x183, 0x184, 0x185, 0x853, 0x12E, 0x9F));
    EXPECT_THAT(plan.driverSlotOffsets, ElementsAre(22, 23, 24, 932, 933, 934, 25, 26, 27, 935, 936, 937, 1, 13));
    EXPECT_THAT(plan.sizes, FieldsAre(168, 48, 96, 48, 48, 56, 144, 160, 12, 2, 0));
    EXPECT_THAT(plan.bindingPositions, ElementsAre(std::pair(9u, 0x500u), std::pair(11u, 0x600u)));
    EXPECT_THAT(slotsOf(variant->writtenTextures()), ElementsAre(3, 32, 64, 66));
    EXPECT_THAT(slotsOf(variant->writtenBuffers()), ElementsAre(12, 30));

    // Buffer 2 now follows buffers 30 and 31, and the build is expected to end the process.
    // EXPECT_DEATH runs it in a child process, so the test itself goes on.
    source.buffer(2);
    EXPECT_DEATH(build(source), "");
}

// A placeholder sampler is gathered like any other at its own position, but only inside the samplers' range, which
// it does not widen: a position outside belongs to another binding.
TEST_F(ProgramVariantBase, APlaceholderSamplerIsGatheredFromItsSlotInsideTheSamplersRange) {
    FunctionSource source;
    source.sampler(1);
    source.sampler(0x400000 | 2);
    source.sampler(3);
    // Sampler n is gathered from word 4n + 1, so 1, 2 and 3 give 5, 9 and 0xD. The ordinary
    // samplers span 1 to 3, which leaves this placeholder at 7 out.
    source.sampler(0x400000 | 7);
    const auto variant = build(source, {.layout = &W9X::UserComputeArgumentTableLayout});
    EXPECT_THAT(codesOf(variant->gatherPlan().arguments), ElementsAre(0x60000005, 0x60000009, 0x6000000D));
}

TEST_F(ProgramVariantBase, DriverProgramIsPlannedAtOnceFromItsLayout) {
    static constexpr ArgumentTableLayout kLayout{
        .variantType = ProgramVariantType::FastClearVertex,
        .textureWord = [](uint32_t, bool) { return ArgumentTableLayout::kNoWord; },
        .samplerWord = [](uint32_t) { return 6u; },
        .bufferCode = [](uint32_t slot) { return 0x20000000 + slot; },
        .globalBindingTableStart = 26,
    };
    FunctionSource source;
    source.texture(0);
    source.sampler(0);
    source.buffer(59);
    source.buffer(61);
    source.shader().driverArgumentBytes = 13;
    append(source.shader().constantPrograms);

    const auto variant = build(source, {.layout = &kLayout});
    const ArgumentGatherPlan& plan = variant->gatherPlan();
    // The texture takes three words counted on from kNoWord, and the count wraps within the low 29
    // bits: 0x5FFFFFFF is followed by 0x40000000 and 0x40000001.
    EXPECT_THAT(codesOf(plan.arguments),
                ElementsAre(0x5FFFFFFF, 0x40000000, 0x40000001, 0x60000006, 0x2000003B, 0x2000003D));
    EXPECT_THAT(plan.sizes, FieldsAre(64, 48, 48, 48, 48, 64, 48, 48, 0, 0, 0));
    // The 13 bytes of driver arguments round up to 4 words, and the copy starts at the layout's
    // own 26.
    EXPECT_EQ(std::pair(plan.globalTable.precedingDriverWords, plan.globalTable.copyStart), std::pair(4u, 26u));
    EXPECT_FALSE(variant->state.encoder.hasLinkPlaceholder());
    EXPECT_TRUE(variant->state.encoder.codeRange);
}

TEST_F(ProgramVariantBase, WaitsForLinkingAndThenGrowsItsGlobalTable) {
    FunctionSource source;
    source.buffer(56);
    source.buffer(63);
    source.driverArgument(0x20);
    source.load(LoadKind::Samplers, 0, 2);
    source.shader().globalBufferMask = 5;
    source.shader().globalTextureMaskHigh = 1;
    source.shader().globalThreadgroupBufferMask = 8;
    EXPECT_TRUE(build(source)->isFinalized());

    const auto variant = build(source, {.layout = &W9X::UserComputeArgumentTableLayout, .wideSamplers = true});
    EXPECT_FALSE(variant->isFinalized());
    variant->finalize();
    const uint32_t size = variant->state.encoder.size();
    // A second finalize() must change nothing, because pipelines that share a variant may each
    // call it, as the threads in the next test do.
    variant->finalize();
    EXPECT_EQ(variant->state.encoder.size(), size);
    EXPECT_EQ(variant->state.temporaryRegisterCount, 8u);
    // The plan is a reference into the variant, so the expectations after the update read the
    // grown plan: its block goes from 16 + 40 = 56 bytes to 24 + 24 + 44 = 92.
    const ArgumentGatherPlan& plan = variant->gatherPlan();
    EXPECT_EQ(plan.sizes.blockBytes, 16u + 4 * (1 + 6 + 3));

    variant->updateWithRuntimeState(runtimeWith(0, 0, 4));
    EXPECT_THAT(codesOf(plan.globalTable.gatherer), ElementsAre(0x4000070E, 0x4000070F, 0x60000010, 0x60000011, 0x1DD));
    EXPECT_THAT(plan.globalTable.samplerWords, ElementsAre(9, 10, 11));
    EXPECT_EQ(plan.globalTableOffset(), 24u);
    EXPECT_EQ(plan.sizes.blockBytes, 24u + 24 + 4 * (6 + 5));
    EXPECT_EQ(variant->state.linkedSamplerStateCount(), 3u);
}

TEST_F(ProgramVariantBase, PipelinesOnManyThreadsLeaveTheLargerFigures) {
    FunctionSource source;
    source.buffer(59);
    const auto variant = build(source);
    {
        // Leaving the scope joins the threads, so the reads below see their finished work. No
        // single runtime has both larger figures, 40 registers and 17 spill bytes, so the variant
        // has to combine them in whatever order the threads run.
        std::vector<std::jthread> pipelines;
        for (const auto& runtime : {runtimeWith(40, 0, 0x3), runtimeWith(4, 17, 0xC), runtimeWith(0, 0, 0)}) {
            // The runtime is captured by value because the list it comes from is gone before the
            // threads are joined.
            pipelines.emplace_back([&variant, runtime] {
                variant->finalize();
                variant->updateWithRuntimeState(runtime);
            });
        }
    }
    const auto& encoder = variant->state.encoder;
    EXPECT_EQ(loadUnaligned<uint32_t>(&encoder.bytes()[encoder.ldShdrOffset() + 10u]), 0x01080A8Du);
    EXPECT_EQ(variant->state.linkedSamplerStateCount(), 4u);
}

TEST_F(ProgramVariantBase, CloneHasItsOwnCodeAndLeavesItsSourceAlone) {
    FunctionSource source;
    source.table().entryOffset = 64;
    source.shader().constantData.resize(8);
    const int32_t site = source.referToSection(RelocationType::AddressLow, Reply::kCommon, 4);
    auto original = build(source, {.indirect = true});
    ExecuteIndirectState& indirect = original->state.executeIndirect;
    // Gives the source a second program that also names the entry point, so the clone has two to
    // adjust. Its ldShdr has to be set before finish() and place().
    indirect.encoder.emplace(ProgramVariantType::Vertex, LoadShaderEmitType::Short).ldShdr =
        original->state.encoder.ldShdr;
    indirect.encoder->finish();
    indirect.place(core().heaps().indirectCode);
    // The lambda reads state that lives inside the original, so it must not be called once the
    // original is reset.
    const auto sourceBytes = [&] {
        return std::array{copyOf(original->placement().code.bytes()), copyOf(indirect.program.bytes()),
                          copyOf(original->state.encoder.bytes()),
                          copyOf(original->state.dataBlock->allocation().bytes())};
    };
    const auto before = sourceBytes();

    auto clone = std::make_unique<PlainVariant>(*original);
    clone->updateWithRuntimeState(runtimeWith(40, 0, 0));
    // The encoder's bytes and the indirect program both hold the entry address, which is the
    // code's address plus the entry offset of 64. In the clone both have to name its own code.
    const uint32_t entry = low32(clone->code().gpuAddress + 64);
    const uint8_t* program = clone->state.executeIndirect.program.cpuAddress();
    EXPECT_NE(clone->code().gpuAddress, original->code().gpuAddress);
    EXPECT_EQ(fieldAt(*clone, site), low32(clone->placement().common.gpuAddress() + 4));
    EXPECT_EQ(loadUnaligned<uint32_t>(&clone->state.encoder.bytes()[6]), entry);
    EXPECT_EQ(loadUnaligned<uint32_t>(program + 2), entry);
    EXPECT_EQ(loadUnaligned<uint16_t>(program + 6), 0x0A8D);
    EXPECT_EQ(clone->state.allocatedBytes, original->state.allocatedBytes);
    // The clone is destroyed before the comparison, so that also covers what its destruction does
    // to the source's memory.
    clone.reset();
    EXPECT_EQ(sourceBytes(), before);

    original.reset();
    // Both variants are gone by now, and shrink() has to release their emptied blocks before the
    // heap is searched for leftovers.
    core().heaps().shrink();
    core().heaps().indirectCode.forEachResource([](auto&) { ADD_FAILURE() << "a block remains"; });
}

}  // namespace
}  // namespace ZVK
