#include <gmock/gmock.h>

#include <functional>

#include "base/state.h"
#include "kernel/kernel.h"
#include "testing/submission.h"

namespace Testing {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Submissions written by hand, with no driver.
class Decoder : public testing::Test {
protected:
    Decoder() { raw.addressSpace = makeRef<HxAddressSpace>(HxKernel::shared()); }

    uint64_t memory(const std::vector<uint32_t>& words) {
        const Ref<HxAllocation> allocation = raw.addressSpace->allocate({.size = 256, .inAperture = true});
        listed.push_back({allocation, 1});
        write(allocation->gpuAddress(), words);
        return allocation->gpuAddress();
    }

    void write(uint64_t address, const std::vector<uint32_t>& words) {
        std::memcpy(raw.addressSpace->bytesAt(address, 4 * words.size()), words.data(), 4 * words.size());
    }

    template <class T>
    void put(size_t offset, T value) {
        std::memcpy(&raw.commands[offset], &value, sizeof value);
    }

    void command(CommandKind kind, uint32_t bodySize, uint64_t stream) {
        raw.commands.assign(200 + bodySize, 0);
        put(0, 0x00010000u);
        put(4, 200 + bodySize);
        put(164, bodySize);
        put(168, kind);
        put(200, stream);
    }

    // A launch, a link to a second buffer, an indirect launch, the end.
    void computeCommand() {
        program = low(memory({0x88}));
        arguments = memory({1, 2, 3});
        second = memory({0x100A0000, program, 0, 0x40000000, 0, low(arguments), 0x40000000});
        first =
            memory({0x000A0000, program | 1, 0, 0x40000001, 64, 2, 1, 32, 1, 1, 0x60000160, 0x20000000, low(second)});
        command(CommandKind::Compute, 624, first);
        put(200 + 0x60, second + 24);
    }

    Submission decode() {
        raw.segments = {{0, static_cast<uint32_t>(raw.commands.size()), 0, false, listed}};
        return decodeSubmission(raw);
    }

    static uint32_t low(uint64_t address) { return static_cast<uint32_t>(address); }

    HxSubmission raw;
    std::vector<HxListedResource> listed;
    uint32_t program = 0;
    uint64_t arguments = 0, first = 0, second = 0;
};

TEST_F(Decoder, FollowsAComputeStreamAcrossBuffers) {
    computeCommand();
    raw.sideband = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 70, 0, 9, 0, 0, 0};
    put(144, 24u);
    put(148, 4u);

    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const std::vector<Launch> launches = submission.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].stateLoadProgram, program);
    EXPECT_EQ(launches[1].indirectAddress, arguments);
    EXPECT_THAT(submission.commands[0].fences.waitsBeforeFirst, ElementsAre(5, 70));
    EXPECT_THAT(submission.commands[0].fences.updatesAfterFirst, ElementsAre(9));
    EXPECT_THAT(listing(submission), HasSubstr("launch 64 x 2 x 1 threads in groups of 32 x 1 x 1\n"));
}

TEST_F(Decoder, RejectsWhatTheGPUCouldNotRun) {
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"begins no record", [&] { write(second + 24, {0}); }},
        {"lies in no allocation",
         [&] {
             write(first + 44, {0x200000EE, 0x1000});
         }},
        {"is not listed", [&] { raw.residencySets.clear(); }},
        {"runs past its allocation", [&] { write(second + 20, {low(arguments) + 248}); }},
        {"loops and never ends",
         [&] {
             write(second + 24, {0x20000000, low(first)});
         }},
        {"does not end where", [&] { put(200 + 0x60, second); }},
        {"follows no call", [&] { write(second + 24, {0x80000000}); }},
        {"runs past its segment", [&] { put(4, 832u); }},
        {"outside the sideband", [&] { put(144, 24u); }},
        {"tail does not fill", [&] { put(152, 2u); }},
    };
    for (const auto& [problem, damage] : faults) {
        listed.clear();
        computeCommand();
        const Ref<HxAllocation> onlyResident = listed[1].allocation;
        listed.erase(listed.begin() + 1);
        raw.residencySets = {{onlyResident}};
        ASSERT_THAT(decode().problems, IsEmpty());

        damage();
        EXPECT_THAT(decode().problems, Contains(HasSubstr(problem)));
    }
}

TEST_F(Decoder, IgnoresTheStreamOfASkippedCommand) {
    command(CommandKind::Compute, 624, 0xBAD000);
    put(140, 1u);
    EXPECT_THAT(decode().problems, IsEmpty());
}

TEST_F(Decoder, WalksBothWaysOfABranch) {
    computeCommand();
    const uint64_t linkSlot = memory({0x200000DE, 0xADE17D00}), stream = memory({0});
    const uint64_t slots = memory({low(stream) + 16, 0, low(first), 0, 0x80000000});
    write(stream, {0x30000000, low(slots) + 16, 0x20000000, low(linkSlot), 0x20000000, low(second)});
    put(200, stream);

    const Submission submission = decode();
    EXPECT_THAT(submission.problems, IsEmpty());
    ASSERT_EQ(submission.launches().size(), 2u);
    EXPECT_EQ(submission.launches()[1].grid, (Size3{64, 2, 1}));
}

TEST_F(Decoder, GivesEachDrawItsState) {
    const uint32_t vertexProgram = low(memory({0x88})), indices = low(memory({0}));
    const uint32_t blocks = low(memory({0x200000, 1, 0x200000, 2}));
    command(
        CommandKind::Render, 2472,
        memory({0x4000002E, 0,          vertexProgram | 2, 0,      0,          0,       0x200, blocks, 0x61C40600, 3,
                1,          7,  //
                0x200,      blocks + 8, 0x40000001,        0xFFFF, 0x61F30900, indices, 6,     2,      4,          63,
                0xC0000000}));

    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const Stream& stream = submission.commands[0].stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    EXPECT_EQ(stream.stateBlockAt(stream.draws[0], 0x200000)->block[1], 1u);
    EXPECT_EQ(stream.stateBlockAt(stream.draws[1], 0x200000)->block[1], 2u);
    EXPECT_EQ(stream.vertexProgramAt(stream.draws[1])->target, vertexProgram);
    EXPECT_EQ(stream.draws[1].restartIndex, 0xFFFFu);
    EXPECT_EQ(stream.draws[1].indexLimit, 63u);
    EXPECT_THAT(listing(submission), HasSubstr("draw triangles: 3 vertices from 7\n"));
    EXPECT_THAT(listing(submission), HasSubstr("draw triangle strip: 6 indices from 4, 2 instances, 16-bit indices"));
}

}  // namespace
}  // namespace Testing
