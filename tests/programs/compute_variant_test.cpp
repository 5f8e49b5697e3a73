#include "programs/zvka_compute_variant.h"

#include <thread>

#include "device/core/zvka_utility_programs.h"
#include "stage_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using ::testing::ElementsAre;

class ComputeVariantTest : public StageFixture {
protected:
    static Reply kernel(const NVXFunctionDescription& function = {}) {
        return compile(_ZVCStreamToken::Compute, function);
    }

    ComputeProgramVariant build(const Reply& reply, KernelInfo::Origin origin = KernelInfo::Origin::Application) {
        return {sourceOf(reply, ProgramType::Compute), origin};
    }

    static std::vector<uint8_t> codeOf(const ProgramVariant& variant) {
        return {variant.code().cpuAddress, variant.code().cpuAddress + variant.code().size};
    }

    static std::array<uint32_t, 4> controlWords(const ComputeProgramVariant& variant) {
        const auto& tokens = variant.stateLoad().tokens;
        return {tokens.direct.control, tokens.improved.control, tokens.indirectGrid.control,
                tokens.indirectSizes.control};
    }
};

TEST_F(ComputeVariantTest, TheContextSwitchJumpsPrecedeTheEntry) {
    const Reply reply = kernel();
    const uint32_t entry = reply.link.function->entryOffset;
    const ComputeProgramVariant variant = build(reply);

    const uint64_t restore = core().utilityPrograms().contextRestoreAddress;
    const uint64_t save = core().utilityPrograms().contextSaveAddress;
    std::vector<uint8_t> expected = reply.code;
    storeUnaligned(&expected.at(entry - 12), std::array<uint16_t, 6>{0xC080, uint16_t(restore), uint16_t(restore >> 16),
                                                                     0xC080, uint16_t(save), uint16_t(save >> 16)});
    EXPECT_EQ(codeOf(variant), expected);
    EXPECT_EQ(entryOf(variant), uint32_t(variant.code().gpuAddress + entry));
}

TEST_F(ComputeVariantTest, AnEntryWithoutRoomForThemGetsNone) {
    Reply reply = kernel();
    for (uint32_t entry : {8u, uint32_t(reply.code.size() + 4)}) {
        reply.link.function->entryOffset = entry;
        EXPECT_EQ(codeOf(build(reply)), reply.code);
    }
}

TEST_F(ComputeVariantTest, ThreadLimitsFollowTheRegisters) {
    const struct {
        uint32_t registers, declared, maxTotal, registerLimited;
    } cases[] = {{0, 0, 1024, 3072},  {16, 0, 1024, 3072}, {17, 0, 1024, 2624},
                 {52, 0, 1024, 1024}, {53, 0, 896, 896},   {128, 512, 512, 384}};
    for (const auto& c : cases) {
        Reply reply = kernel({.maxTotalThreadsPerThreadgroup = c.declared});
        reply.backend.shader->temporaryRegisterCount = c.registers;
        const KernelInfo info = build(reply).kernel();
        EXPECT_EQ(info.maxTotalThreadsPerThreadgroup, c.maxTotal) << c.registers;
        EXPECT_EQ(info.registerLimitedThreads, c.registerLimited) << c.registers;
    }
}

TEST_F(ComputeVariantTest, AKernelWithoutMetadataHasNoSizesAndTheDefaultLimits) {
    const ComputeProgramVariant variant = build(bareReply());
    const KernelInfo& info = variant.kernel();
    EXPECT_EQ(std::tuple(info.threadgroupMemoryWords, info.staticThreadgroupMemoryLength, info.declaredMaxTotalThreads),
              std::tuple(0u, 0u, 0u));
    EXPECT_EQ(std::pair(info.maxTotalThreadsPerThreadgroup, info.registerLimitedThreads), std::pair(1024u, 3072u));
    EXPECT_TRUE(variant.isFinalized());
    EXPECT_FALSE(variant.hasExecuteIndirectProgram());
}

TEST_F(ComputeVariantTest, ThreadgroupMemoryReachesTheLdShdr) {
    const struct {
        uint32_t bytes, words, reported;
        uint16_t low, high;
    } cases[] = {{0, 0, 0, 0x904D, 0}, {20, 8, 32, 0x914D, 0x100}, {65536, 16384, 65536, 0x914D, 0}};
    for (const auto& c : cases) {
        const ComputeProgramVariant variant = build(kernel({.threadgroupMemoryLength = c.bytes}));
        EXPECT_EQ(variant.kernel().threadgroupMemoryWords, c.words);
        EXPECT_EQ(variant.kernel().staticThreadgroupMemoryLength, c.reported);
        EXPECT_EQ(ldShdrOf(variant)[0], c.low);
        EXPECT_EQ(ldShdrOf(variant)[1], c.high);
    }
}

TEST_F(ComputeVariantTest, OnlyApplicationKernelsAndUberBlitsHaveImageBlocks) {
    Reply reply = kernel({.imageblockSampleLength = 24, .allowsThreadgroupSizeOptimization = true});
    const auto valuesFor = [&](KernelInfo::Origin origin) {
        const KernelInfo info = build(reply, origin).kernel();
        return std::pair(info.imageblockBytes, info.allowsThreadgroupSizeOptimization);
    };
    EXPECT_EQ(valuesFor(KernelInfo::Origin::Application), std::pair(24u, true));
    EXPECT_EQ(valuesFor(KernelInfo::Origin::UberBlit), std::pair(24u, true));
    EXPECT_EQ(valuesFor(KernelInfo::Origin::Driver), std::pair(0u, false));
    edit(reply.auxiliaryBackend.emplace().shader);
    EXPECT_EQ(valuesFor(KernelInfo::Origin::Application), std::pair(0u, false));
    EXPECT_EQ(valuesFor(KernelInfo::Origin::UberBlit), std::pair(0u, false));
}

TEST_F(ComputeVariantTest, EachFormOfDispatchHasItsToken) {
    Reply reply = kernel({.textures = {{0}}, .samplers = {{0}}});
    reply.backend.shader->sharedRegisterCount = 33;
    reply.backend.shader->launchFlags = 2;
    const ComputeProgramVariant variant = build(reply);

    EXPECT_THAT(controlWords(variant), ElementsAre(0x008A1214, 0x008A1214, 0x088A1214, 0x108A1214));
    EXPECT_THAT(wordsOf(bytesOf(variant.stateLoad().tokens.indirectSizes)),
                ElementsAre(0x108A1214, 0, 0, 0x40000000, 0, 0));
}

TEST_F(ComputeVariantTest, ThePlanGathersTheEncodersValues) {
    const ComputeProgramVariant variant = build(kernel({.buffers = {{2, true}, {38, true}},
                                                        .threadgroupBuffers = {5, 1, 5},
                                                        .driverValues = {{0x24}, {0x2D}, {0x76, 2}}}));
    ComputeDriverArgumentTable table;
    table.threadsPerThreadgroup = {8, 4, 2};
    table.totalThreadsPerThreadgroup = 64;
    table.threadsPerPlane = 32;
    table.geometryDrawRecord = 0x700000006;
    table.threadgroupOffsets[5] = 50;
    table.threadgroupOffsets[1] = 10;
    table.buffers.address(38) = 0x38;

    const ArgumentGatherPlan& plan = variant.gatherPlan();
    EXPECT_THAT(gather(plan.driverArguments, table), ElementsAre(4, 0x200040, 6, 7, 50, 10, 50));
    EXPECT_THAT(variant.threadgroupArguments(), ElementsAre(5, 1));
    EXPECT_EQ(plan.sizes.blockBytes, 2 * 8 + 7 * 4u);
    EXPECT_EQ(variant.writtenBuffers(), ArgumentMask<128>::of(2));

    std::array<uint64_t, 2> addresses;
    plan.arguments.gatherArguments<uint64_t>(reinterpret_cast<uint8_t*>(addresses.data()), {GatherSource::of(table)});
    EXPECT_EQ(addresses[1], 0x38u);
}

TEST_F(ComputeVariantTest, LinkingListsEachThreadgroupArgumentOnce) {
    Reply reply = kernel({.buffers = {{63}}, .threadgroupBuffers = {3}, .callsFunctionPointers = true});
    reply.backend.shader->globalThreadgroupBufferMask = 0b1001;
    ComputeProgramVariant variant = build(reply);
    EXPECT_FALSE(variant.isFinalized());
    variant.finalize();
    const uint32_t programBytes = variant.stateLoad().encoder.size();
    variant.finalize();
    EXPECT_EQ(variant.stateLoad().encoder.size(), programBytes);
    EXPECT_THAT(variant.threadgroupArguments(), ElementsAre(3, 0));

    auto runtime = linked(0);
    runtime.global_binding_table_layout.global_binding_tgbuffers = {{~uint64_t{0}}};
    variant.updateWithRuntimeState(runtime);
    variant.updateWithRuntimeState(runtime);
    EXPECT_EQ(variant.threadgroupArguments().size(), 35u);
    EXPECT_EQ(variant.threadgroupArguments().back(), 34u);
}

TEST_F(ComputeVariantTest, LibrariesThatStoreToTexturesMarkTheIndirectOnes) {
    Reply reply = kernel({.registerCount = 6});
    reply.link.function->indirectlyWrittenTextures32 = 2;
    ComputeProgramVariant variant = build(reply);
    auto runtime = linked(4);
    variant.updateWithRuntimeState(runtime);
    EXPECT_FALSE(variant.writtenTextures().any());
    EXPECT_EQ(variant.stateLoad().temporaryRegisterCount, 8u);

    runtime.has_texture_stores = true;
    variant.updateWithRuntimeState(runtime);
    EXPECT_EQ(variant.writtenTextures(), ArgumentMask<128>::of(33));
}

TEST_F(ComputeVariantTest, PipelinesOnTwoThreadsLeaveTheLargerFigures) {
    ComputeProgramVariant variant = build(kernel({.samplers = {{0}, {1}}, .callsFunctionPointers = true}));
    const auto link = [&](DynamicLoader::RuntimeState runtime) {
        variant.finalize();
        variant.updateWithRuntimeState(runtime);
    };
    std::thread other(link, linked(64, 0x0F));
    link(linked(20, 0x70));
    other.join();
    link(linked(0));

    EXPECT_EQ(granulesOf(variant), 16u);
    for (uint32_t word : controlWords(variant)) EXPECT_EQ(samplerClassIn(word), 3u);  // its own two and seven more
}

TEST_F(ComputeVariantTest, ACloneLeavesItsSourceAlone) {
    const ComputeProgramVariant source = build(kernel({.threadgroupBuffers = {4}, .constantData = {1, 2, 3, 4}}));
    const auto before = std::tuple(codeOf(source), ldShdrOf(source), controlWords(source));
    {
        ComputeProgramVariant clone(source);
        EXPECT_NE(clone.code().gpuAddress, source.code().gpuAddress);
        EXPECT_EQ(entryOf(clone), uint32_t(clone.code().gpuAddress + source.figures().entryOffset));
        EXPECT_EQ(codeOf(clone), codeOf(source));
        EXPECT_EQ(controlWords(clone), controlWords(source));
        EXPECT_THAT(clone.threadgroupArguments(), ElementsAre(4));

        clone.updateWithRuntimeState(linked(100, 0xFF));
        EXPECT_EQ(granulesOf(clone), 25u);
    }
    EXPECT_EQ(std::tuple(codeOf(source), ldShdrOf(source), controlWords(source)), before);
}

// Both state-load programs of a clone start its own code, and end in a jump to its own constant program.
TEST_F(ComputeVariantTest, ACloneJumpsToItsOwnConstantProgram) {
    Reply reply = kernel({.buffers = {{1}}});
    const uint32_t entry = reply.link.function->entryOffset;
    ASSERT_GE(entry, 32u);
    edit(reply.link.function).constantProgramOffsets = {16};
    append(edit(reply.backend.shader).constantPrograms).temporaryRegisterCount = 4;
    VariantSource source = sourceOf(reply, ProgramType::Compute);
    source.supportsIndirectCommandBuffers = true;
    const ComputeProgramVariant original(source, KernelInfo::Origin::Application);
    ASSERT_TRUE(original.isFinalized() && original.hasExecuteIndirectProgram());

    const auto jumpsTo = [](std::span<const uint8_t> program, uint64_t target) {
        const auto jump = ESLWord::jump(target);
        return !std::ranges::search(program, bytesOf(jump)).empty();
    };
    const ComputeProgramVariant clone(original);
    const auto& state = clone.stateLoad();
    const uint64_t constants = clone.code().gpuAddress + 16;
    EXPECT_TRUE(jumpsTo(state.encoder.bytes(), constants));
    EXPECT_TRUE(jumpsTo(state.executeIndirect.program.bytes(), constants));
    EXPECT_FALSE(jumpsTo(state.executeIndirect.program.bytes(), original.code().gpuAddress + 16));
    EXPECT_EQ(state.encoder.codeRange.code.cpuAddress, clone.code().cpuAddress + 16);
    const auto& indirect = *state.executeIndirect.encoder;
    EXPECT_EQ(loadUnaligned<uint32_t>(&state.executeIndirect.program.bytes()[indirect.ldShdrOffset() + 2]),
              uint32_t(clone.code().gpuAddress + entry));
    EXPECT_TRUE(jumpsTo(original.stateLoad().encoder.bytes(), original.code().gpuAddress + 16));
}

}  // namespace
}  // namespace ZVK
