#include <gmock/gmock.h>

#include <bit>
#include <vector>

#include "hardware/zvka_indirect_execution_programs.h"
#include "indirect/zvka_render_indirect_execution.h"
#include "support/zvks_bytes.h"
#include "tests/command/command_fixture.h"

namespace ZVK {
namespace {

using namespace IndirectExecutionCommonGen4;

std::vector<uint8_t> emitted(ABI abi, const ABIAddresses& addresses, std::optional<uint32_t> leading, uint64_t next) {
    std::vector<uint8_t> program(128, 0xEE);
    const uint8_t* end = emitABIStateLoadProgram(abi, program.data(), addresses, leading, next);
    program.resize(end - program.data());
    return program;
}

TEST(IndirectExecutionPrograms, StateLoadProgramsLoadThePresentAddressesInOrder) {
    const ABIAddresses second{.commandArguments = 0x12'3456'7890};
    EXPECT_THAT(emitted(ABI::Pipeline, second, std::nullopt, kNoProgram),
                testing::ElementsAre(0x62, 0x89, 0x90, 0x78, 0x56, 0x34, 0, 0, 0x62, 0x8D, 0x12, 0, 0, 0, 0, 0,  //
                                     0x62, 0x81, 0, 0, 0, 0, 0, 0, 0x72, 0x29, 0x20, 0, 0x04, 0x14));
    const std::vector<uint8_t> led = emitted(ABI::Pipeline, second, 0x904D, kNoProgram);
    ASSERT_EQ(led.size(), 34u);
    EXPECT_EQ(loadUnaligned<uint32_t>(led.data()), 0x904Du);

    const std::vector<uint8_t> inherited = emitted(ABI::Inherited, second, std::nullopt, kNoProgram);
    ASSERT_EQ(inherited.size(), 24u);
    EXPECT_EQ(loadUnaligned<uint64_t>(inherited.data() + 16), 0x140400A40A42297Eu);

    // Each of the six sources has its own op; a branch ends the program.
    const ABIAddresses all{1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> full = emitted(ABI::Pipeline, all, std::nullopt, 0xABCD1235);
    ASSERT_EQ(full.size(), 6 * 16 + 14 + 6u);
    std::vector<uint8_t> ops;
    for (size_t record = 0; record < 6; ++record) ops.push_back(full[16 * record + 1]);
    EXPECT_THAT(ops, testing::ElementsAre(0x99, 0x89, 0xA1, 0x91, 0xB1, 0xB9));
    EXPECT_THAT((std::vector<uint8_t>(full.end() - 6, full.end())),
                testing::ElementsAre(0x80, 0xC0, 0x34, 0x12, 0xCD, 0xAB));
    EXPECT_EQ(emitted(ABI::Inherited, {}, std::nullopt, 0x40).size(), 6u);
}

constexpr DataBufferConfigs kSideStreams = [] {
    DataBufferConfigs configs = kTestConfigs;
    for (Pool pool : {Pool::IndirectRenderPatchStream, Pool::IndirectRenderRangeStream}) {
        configs.set(pool, {8192, 512, 28, 1});
    }
    return configs;
}();

struct SideStreamContext : ContextCommon {
    explicit SideStreamContext(ZVKW9XFamilyCommandBuffer& owner)
        : ContextCommon({owner, owner.impl(), kSideStreams, nullptr}) {}
};

using IndirectExecution = CommandFixture;

TEST_F(IndirectExecution, ClosingARangeLinksTheSideStreamsAndEndsEachWithABarrier) {
    const auto commandBuffer = newCommandBuffer();
    SideStreamContext context(*commandBuffer);
    DataBufferAllocator& pools = context.allocator;
    RenderIndirectExecutionContextGen4 execution(core(), pools, DriverPipelines::Generation::Classic);
    const bool l2s = core().constants().hasMultipleNonCoherentL2s;
    const uint32_t barrier = l2s ? 0x2100017C : 0x21000160, lastBarrier = l2s ? 0x2100097C : 0x21000960;
    const auto link = [](uint64_t target) {
        return std::array<uint32_t, 2>{0x80000000 | high32(target), low32(target)};
    };
    using Words = std::array<uint32_t, 3>;
    const auto tail = [](uint32_t word, std::array<uint32_t, 2> link) { return Words{word, link[0], link[1]}; };

    uint64_t placeholder = 0;
    uint32_t barriers = 0;
    execution.patchStreamStart = 0x12'0000'1000;
    const uint8_t* patchEnd = pools.getPointer(Pool::IndirectRenderPatchStream);
    const uint8_t* rangeEnd = pools.getPointer(Pool::IndirectRenderRangeStream);
    execution.patchVDMControlStreamAndReset(reinterpret_cast<uint8_t*>(&placeholder), 0x34'0000'2000, barriers);
    EXPECT_EQ(barriers, 1u);
    EXPECT_EQ(placeholder, std::bit_cast<uint64_t>(link(0x12'0000'1000)));
    EXPECT_EQ(loadUnaligned<Words>(patchEnd), tail(lastBarrier, link(0x34'0000'2000)));
    EXPECT_EQ(pools.getPointer(Pool::IndirectRenderRangeStream), rangeEnd);
    EXPECT_FALSE(execution.hasOpenSideStreams());

    std::array<uint32_t, 4> draw{};  // the range draw, whose vertex count the close fills in
    execution.rangeStreamStart = 0x56'0000'3000;
    execution.patchStreamStart = 0x12'0000'4000;
    execution.rangeDraw = reinterpret_cast<uint8_t*>(&draw);
    execution.rangeRecordCount = 7;
    patchEnd = pools.getPointer(Pool::IndirectRenderPatchStream);
    execution.patchVDMControlStreamAndReset(reinterpret_cast<uint8_t*>(&placeholder), 0x34'0000'5000, barriers);
    EXPECT_EQ(barriers, 3u);
    EXPECT_EQ(placeholder, std::bit_cast<uint64_t>(link(0x56'0000'3000)));
    EXPECT_EQ(loadUnaligned<Words>(rangeEnd), tail(barrier, link(0x12'0000'4000)));
    EXPECT_EQ(loadUnaligned<Words>(patchEnd), tail(lastBarrier, link(0x34'0000'5000)));
    EXPECT_EQ(draw[1], 7u);
    EXPECT_TRUE(execution.rangeStreamStart == 0 && execution.rangeDraw == nullptr && execution.rangeRecordCount == 0);
}

}  // namespace
}  // namespace ZVK
