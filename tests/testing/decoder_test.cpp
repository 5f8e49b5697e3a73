#include <gmock/gmock.h>

#include <functional>

#include "base/state.h"
#include "kernel/kernel.h"
#include "testing/stream_walker.h"
#include "testing/submission.h"

namespace Testing {
namespace {

using testing::AllOf;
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
        if (words.empty()) return;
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

// The GPU reads an indirect call's whole argument record: 16 bytes for a draw, 20 for an indexed draw, 24 for a launch
// that takes its threadgroup from memory. A record that ends at its allocation's end is sound; one 4 bytes further
// runs past it.
TEST_F(Decoder, RequiresTheWholeRecordOfAnIndirectCall) {
    const struct {
        const char* name;
        uint32_t recordBytes;
        bool launch;
        uint32_t control;  // of a draw
    } rows[] = {
        {"draw", 16, false, 0x64040600},
        {"indexed draw", 20, false, 0x64340600},
        {"launch of threads", 24, true, 0},
    };
    for (const auto& [name, recordBytes, launch, control] : rows) {
        for (const uint32_t past : {0u, 4u}) {
            SCOPED_TRACE(testing::Message() << name << " " << past);
            listed.clear();
            if (launch) {
                computeCommand();
                write(second + 20, {low(arguments) + 256 - recordBytes + past});
            } else {
                const uint64_t record = memory({}) + 256 - recordBytes + past;
                const uint32_t high = uint32_t(record >> 32) & 0xFF, low32 = low(record);
                const uint32_t indices = low(memory({0}));
                std::vector<uint32_t> stream{control, high, low32, 0xC0000000};
                if (recordBytes == 20) stream = {0x40000001, 0xFFFF, control, indices, high, low32, 63, 0xC0000000};
                command(CommandKind::Render, 2472, memory(stream));
            }
            const Submission submission = decode();
            if (past) {
                EXPECT_THAT(submission.problems, Contains(HasSubstr("runs past its allocation")));
            } else {
                EXPECT_THAT(submission.problems, IsEmpty());
            }
        }
    }
}

// The last word of an indexed or patch draw names the last 4-byte word of its buffer that the GPU may read, counted
// from the word that holds the address; the buffer must hold at least a byte of it.
TEST_F(Decoder, RequiresTheWordsThatADrawMayReadFromItsBuffer) {
    const struct {
        const char* name;
        uint32_t offset, lastWord;
        bool runsPast;
    } rows[] = {
        {"indices to the end", 0, 63, false},
        {"one word further", 0, 64, true},
        {"from the word that holds the address", 6, 62, false},
        {"from the word after it", 6, 63, true},
    };
    for (const bool patches : {false, true}) {
        for (const auto& [name, offset, lastWord, runsPast] : rows) {
            SCOPED_TRACE(testing::Message() << (patches ? "patches, " : "indices, ") << name);
            listed.clear();
            const uint64_t buffer = memory({}) + offset;
            const uint32_t high = uint32_t(buffer >> 32) & 0xFF, low32 = low(buffer);
            const std::vector<uint32_t> stream =
                patches ? std::vector<uint32_t>{0xB2F00C00 | high, low32, 1, 1, 0, 0, 0, lastWord, 0xC0000000}
                        : std::vector<uint32_t>{0x40000001, 0xFFFF, 0x61F20600 | high, low32,     3,
                                                1,          0,      lastWord,          0xC0000000};
            command(CommandKind::Render, 2472, memory(stream));
            const Submission submission = decode();
            if (runsPast) {
                EXPECT_THAT(submission.problems, Contains(HasSubstr("runs past its allocation")));
            } else {
                EXPECT_THAT(submission.problems, IsEmpty());
            }
        }
    }
}

// A residency set in a command's own list makes what it holds then resident for that command.
TEST_F(Decoder, ACommandReachesWhatTheResidencySetsInItsListHold) {
    computeCommand();
    const Ref<HxAllocation> onlyInSet = listed[1].allocation;
    listed.erase(listed.begin() + 1);
    const auto set = makeRef<HxResourceGroup>(*raw.addressSpace);
    const Ref<HxAllocation> added[] = {onlyInSet};
    set->update(added, {});
    EXPECT_THAT(decode().problems, Contains(HasSubstr("is not listed")));

    listed.push_back({.usage = 21, .residencySet = set});
    EXPECT_THAT(decode().problems, IsEmpty());
    const uint32_t removed[] = {onlyInSet->resourceID()};
    set->update({}, removed);
    EXPECT_THAT(decode().problems, Contains(HasSubstr("is not listed")));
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

// The fragment part names the device's sampler table, which the texture unit reads, as a compute command does.
TEST_F(Decoder, RequiresTheSamplerTableOfARenderCommand) {
    for (const CommandKind kind : {CommandKind::Compute, CommandKind::Render}) {
        listed.clear();
        if (kind == CommandKind::Compute) {
            computeCommand();
        } else {
            command(kind, 2472, memory({0xC0000000}));
        }
        const size_t field = 200 + (kind == CommandKind::Compute ? 0x98 : 0x808);
        const uint64_t table = memory({});
        put(field, table + 0x50);
        ASSERT_THAT(decode().problems, IsEmpty());

        const Ref<HxAllocation> unlisted = listed.back().allocation;
        listed.pop_back();
        EXPECT_THAT(decode().problems, ElementsAre(AllOf(HasSubstr("the sampler table"), HasSubstr("is not listed"))));
    }
}

// Besides its streams a render command names memory that the kernel or the GPU reads: the rate map's tables and
// arguments, the layer mask, the split programs and the partial-reload bases (with their flag bits).
TEST_F(Decoder, RequiresWhatARenderRecordNames) {
    constexpr size_t kFragment = 200 + 688;
    const std::pair<size_t, const char*> fields[] = {
        {200 + 0x1F0, "the rate map's horizontal functions"},
        {200 + 0x208, "the rate map's vertical tiles"},
        {200 + 0x210, "the rate map's arguments for the tiler"},
        {kFragment + 240, "the layer mask"},
        {kFragment + 1312, "the rate map's arguments for the fragment stage"},
        {kFragment + 1048, "a state-load program"},
        {kFragment + 1080, "a state-load program"},
        {kFragment + 1232, "the depth or stencil that a partial render reloads"},
        {kFragment + 1256, "the depth or stencil that a partial render reloads"},
    };
    constexpr size_t kRateMapWords[] = {200 + 0x1F0,      200 + 0x1F8,      200 + 0x210,
                                        kFragment + 1296, kFragment + 1304, kFragment + 1312};
    for (const auto& [offset, name] : fields) {
        {
            listed.clear();
            command(CommandKind::Render, 2472, memory({0xC0000000}));
            // A rate map is named whole.
            if (std::string_view(name).starts_with("the rate map")) {
                const uint64_t map = memory({0x88});
                for (const size_t word : kRateMapWords) put(word, map);
            }
            const uint64_t target = memory({0x88});
            put(offset, target | (std::string_view(name).starts_with("the depth") ? 0x5F : 0));
            ASSERT_THAT(decode().problems, IsEmpty()) << name;

            const Ref<HxAllocation> unlisted = listed.back().allocation;
            listed.pop_back();
            EXPECT_THAT(decode().problems, ElementsAre(AllOf(HasSubstr(name), HasSubstr("is not listed")))) << name;
        }
    }
}

// A render command names its scissor and depth-bias arrays by their start, and each draw its records in them by the
// indices of the index block in force. An array that holds no entries may begin at the very end of its buffer, which
// must still be listed; a record that a draw names must lie in listed memory.
TEST_F(Decoder, RequiresTheRecordsThatADrawNames) {
    constexpr size_t kScissorArray = 200 + 0x390, kDepthBiasArray = 200 + 0x398;
    constexpr uint32_t kNoDraw = 0xFFFFFFFF;
    struct Case {
        uint64_t scissorOffset, depthBiasOffset;  // of each array's start in its 256-byte buffer
        uint32_t scissor, depthBias;              // the indices that the draw names, or none without a draw
        bool listed;
        const char* problem;  // or null
    };
    const Case cases[] = {
        {256, 256, kNoDraw, kNoDraw, true, nullptr},
        {256, 0, kNoDraw, kNoDraw, false, "the scissor array at"},
        {0, 256, kNoDraw, kNoDraw, false, "the depth-bias array at"},
        {0, 0, 15, 20, true, nullptr},
        {16, 0, 15, 0, true, "a draw's scissor record"},
        {0, 16, 0, 20, true, "a draw's depth-bias record"},
        {256, 0, 0, 0, true, "a draw's scissor record"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.scissorOffset << " " << test.depthBiasOffset << " " << test.scissor
                                        << " " << test.depthBias << " " << test.listed);
        listed.clear();
        std::vector<uint32_t> stream{0xC0000000};
        if (test.scissor != kNoDraw) {
            const uint32_t indices = low(memory({0x100, test.depthBias << 16 | test.scissor}));
            stream = {0x200, indices, 0x61C40600, 3, 1, 0, 0xC0000000};
        }
        command(CommandKind::Render, 2472, memory(stream));
        const uint64_t scissors = memory({}), depthBiases = memory({});
        put(kScissorArray, scissors + test.scissorOffset);
        put(kDepthBiasArray, depthBiases + test.depthBiasOffset);
        if (!test.listed) {
            const uint64_t unlisted = test.scissorOffset == 256 ? scissors : depthBiases;
            std::erase_if(listed,
                          [&](const HxListedResource& entry) { return entry.allocation->gpuAddress() == unlisted; });
        }
        if (test.problem) {
            EXPECT_THAT(decode().problems, ElementsAre(HasSubstr(test.problem)));
        } else {
            EXPECT_THAT(decode().problems, IsEmpty());
        }
    }
}

// A rate map is named whole or not at all: functions without the copies of the arguments, or the copy for one stage
// alone, is reported, though all that is named is listed.
TEST_F(Decoder, ReportsARateMapNamedInPart) {
    constexpr size_t kFragment = 200 + 688;
    constexpr size_t kWords[] = {200 + 0x1F0,      200 + 0x1F8,      200 + 0x210,
                                 kFragment + 1296, kFragment + 1304, kFragment + 1312};
    for (const size_t missing : kWords) {
        listed.clear();
        command(CommandKind::Render, 2472, memory({0xC0000000}));
        const uint64_t map = memory({0x88});
        for (const size_t word : kWords) put(word, map);
        ASSERT_THAT(decode().problems, IsEmpty());
        put(missing, uint64_t{0});
        EXPECT_THAT(decode().problems, ElementsAre(HasSubstr("a rate map's words without all"))) << missing;
    }
}

// A spill descriptor that asks for scratch space names the utility program, which must be listed; one that asks for
// none is not read, whatever it names.
TEST_F(Decoder, RequiresTheProgramOfEachSpillDescriptor) {
    const std::tuple<CommandKind, uint32_t, size_t, const char*> descriptors[] = {
        {CommandKind::Compute, 624, 0xE0, "the spill program"},
        {CommandKind::FastRender, 1160, 520, "the fragment stage's spill program"},
        {CommandKind::Render, 2472, 0xC8, "the vertex stage's spill program"},
        {CommandKind::Render, 2472, 0x4B8, "the fragment stage's spill program"},
    };
    for (const auto& [kind, bodySize, offset, name] : descriptors) {
        listed.clear();
        if (kind == CommandKind::Compute) {
            computeCommand();
        } else {
            command(kind, bodySize, kind == CommandKind::Render ? memory({0xC0000000}) : 0);
        }
        const size_t program = 200 + offset + 8, slots = 200 + offset + 52;
        put(program, uint64_t{0xBAD000});
        ASSERT_THAT(decode().problems, IsEmpty()) << name;

        put(slots + 4 * 3, 97u);  // of size class 3
        EXPECT_THAT(decode().problems, ElementsAre(AllOf(HasSubstr(name), HasSubstr("lies in no allocation")))) << name;
        put(program, memory({}));
        EXPECT_THAT(decode().problems, IsEmpty()) << name;
        const Ref<HxAllocation> unlisted = listed.back().allocation;
        listed.pop_back();
        EXPECT_THAT(decode().problems, ElementsAre(AllOf(HasSubstr(name), HasSubstr("is not listed")))) << name;
    }
}

// Only a block of five words whose header is that of the fragment shader words names a fragment program; its program
// is read, and must be listed like any other.
TEST_F(Decoder, TakesTheFragmentProgramFromItsBlock) {
    const uint32_t fragmentProgram = low(memory({0x88})), elsewhere = low(memory({0x88}));
    const uint32_t blocks = low(memory({0x800000, 0, fragmentProgram | 2, 0, 0, 0x400000, 0, elsewhere | 2, 0, 0}));
    command(CommandKind::Render, 2472,
            memory({0x500, blocks, 0x61C40600, 3, 1, 7, 0x500, blocks + 20, 0x61C40600, 3, 1, 7, 0xC0000000}));
    std::erase_if(listed, [&](const HxListedResource& entry) { return entry.allocation->gpuAddress() == elsewhere; });

    Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const Stream& stream = submission.commands[0].stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    EXPECT_EQ(stream.fragmentProgramAt(stream.draws[0]), stream.programAt(fragmentProgram));
    EXPECT_EQ(stream.fragmentProgramAt(stream.draws[1]), stream.programAt(fragmentProgram));
    EXPECT_FALSE(stream.programAt(elsewhere));

    write(blocks + 20, {0x800000});
    EXPECT_THAT(decode().problems, ElementsAre(HasSubstr("a state-load program at")));
}

// A launch whose program loads a buffer's address into a register pair and one image state of a texture.
class StateLoads : public Decoder {
protected:
    static uint64_t loadWord(uint8_t opcode, uint64_t fields, uint64_t source) {
        return opcode | fields | source >> 2 << 26;
    }

    void build() {
        listed.clear();
        texture = memory({});
        const Ref<HxAllocation> above4GiB = raw.addressSpace->allocate({.size = 256});
        listed.push_back({above4GiB, 1});
        bound = above4GiB->gpuAddress();
        // The texture's address in bits 2 to 37, between bits of the state's own.
        const uint64_t textureWord = texture >> 4 << 2 | 0x3 | uint64_t{1} << 38 | uint64_t{1} << 41;
        states = memory({0, 0, low(textureWord), uint32_t(textureWord >> 32), 0, 0});
        arguments = memory({7, low(bound), uint32_t(bound >> 32), 9});
        // Four uniform words into registers 3 to 6, so that the address fills the pair 4 and 5; one image state; two
        // sampler states; the instruction that starts the shader; the end.
        const uint64_t uniforms = loadWord(0x1D, 3 << 9 | 4 << 21, arguments);
        const uint64_t images = loadWord(0xDD, 1 << 20, states);
        const uint64_t samplers = loadWord(0x9D, 2 << 20, states);  // two 8-byte states
        shader = low(memory({0}));
        program = low(memory({low(uniforms), uint32_t(uniforms >> 32), low(images), uint32_t(images >> 32),
                              low(samplers), uint32_t(samplers >> 32), 0x904D, 0x0000000D | (shader & 0xFFC0) << 16,
                              0x018D0000 | shader >> 16, 0x00880100}));
        stream = memory({0x000A0000, program, 0, 0, 64, 1, 1, 32, 1, 1, 0x40000000});
        command(CommandKind::Compute, 624, stream);
        put(200 + 0x60, stream + 40);
    }

    // An indirect command's program, which the launch now names: its local-memory word, a load record of `recorded`
    // into temporaries 6 and 7, and the inherited-pipeline tail with a jump into the program of `build`.
    uint64_t chain(uint64_t recorded) {
        std::vector<uint8_t> bytes;
        const auto append = [&](uint64_t value, size_t size) {
            for (size_t i = 0; i < size; ++i) bytes.push_back(uint8_t(value >> 8 * i));
        };
        append(0x904D, 4);
        append(0x9962 | uint64_t{low(recorded)} << 16, 8);
        append(0x9D62 | recorded >> 32 << 16, 8);
        append(0x8162, 8);
        append(0x140400202972, 6);
        append(0xC080 | uint64_t{program} << 16, 6);
        std::vector<uint32_t> words((bytes.size() + 3) / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        const uint32_t chained = low(memory(words));
        write(stream + 4, {chained});
        return chained;
    }

    // The allocation stays, but the command no longer names it.
    void unlist(uint64_t address) {
        std::erase_if(listed, [&](const HxListedResource& entry) {
            if (entry.allocation->gpuAddress() != address) return false;
            unlisted.push_back(entry.allocation);
            return true;
        });
    }

    std::vector<Ref<HxAllocation>> unlisted;
    uint64_t texture = 0, bound = 0, states = 0, stream = 0;
    uint32_t shader = 0;
};

TEST_F(StateLoads, GivesWhatTheProgramLoads) {
    build();
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const StateLoadProgram* loaded = submission.commands[0].stream.programAt(program);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->isDecoded);
    EXPECT_EQ(loaded->uniforms.at(3), 7u);
    EXPECT_EQ(loaded->uniforms.at(6), 9u);
    EXPECT_EQ(loaded->pairAt(4), bound);
    EXPECT_TRUE(loaded->loads(bound));
    ASSERT_EQ(loaded->imageStates.size(), 1u);
    EXPECT_EQ(imageStateAddress(loaded->imageStates[0]), texture);
    EXPECT_THAT(loaded->samplerSources, ElementsAre(states));
    EXPECT_EQ(loaded->shaderAddress, shader);
}

TEST_F(StateLoads, RejectWhatTheShaderCouldNotReach) {
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"register 4 of the program at", [&] { unlist(bound); }},
        {"the uniform words of a state-load program at", [&] { unlist(arguments); }},
        {"the image states of a state-load program at", [&] { unlist(states); }},
        {"a texture that a state-load program reads or writes at", [&] { unlist(texture); }},
        {"the sampler states of a state-load program at", [&] { unlist(states); }},
        {"the shader that a state-load program starts at", [&] { unlist(shader); }},
        {"runs past its memory", [&] { write(program, std::vector<uint32_t>(64, 0x00080008)); }},
    };
    for (const auto& [problem, damage] : faults) {
        build();
        damage();
        EXPECT_THAT(decode().problems, Contains(HasSubstr(problem))) << problem;
    }
}

// An address may begin at an odd register; its high word then begins no other.
TEST_F(StateLoads, FindAnAddressAtAnOddRegister) {
    build();
    const uint64_t uniforms = loadWord(0x1D, 4 << 9 | 4 << 21, arguments);
    write(program, {low(uniforms), uint32_t(uniforms >> 32)});
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    EXPECT_EQ(submission.commands[0].stream.programAt(program)->pairAt(5), bound);

    unlist(bound);
    EXPECT_THAT(decode().problems, ElementsAre(HasSubstr("register 5 of the program at")));
}

// An extended state names the texture's second plane or compression metadata in its third word; a linear array keeps
// other fields there.
TEST_F(StateLoads, FollowATexturesCompanion) {
    build();
    const uint64_t companion = memory({});
    const uint64_t textureWord = texture >> 4 << 2 | uint64_t{1} << 63;
    write(states + 8, {low(textureWord), uint32_t(textureWord >> 32), low(companion >> 4), 0});
    ASSERT_THAT(decode().problems, IsEmpty());
    EXPECT_EQ(companionAddress(decode().commands[0].stream.programAt(program)->imageStates.at(0)), companion);

    unlist(companion);
    EXPECT_THAT(decode().problems,
                ElementsAre(HasSubstr("the companion of a texture that a state-load program reads or writes at")));
    write(states, {3, 0});  // the kind of a linear array, in the linear order
    EXPECT_THAT(decode().problems, IsEmpty());
}

// Every word is read: one that the shader core would not know is a fault, not the end of what is checked.
TEST_F(StateLoads, RejectAWordThatTheyDoNotKnow) {
    build();
    write(program + 16, {0x000000F3, 0});
    EXPECT_THAT(decode().problems, ElementsAre(HasSubstr("holds the unknown word 0x00000000000000f3 at offset 16")));
}

// An indirect command's program hands addresses over in temporaries and goes on into the pipeline's program.
TEST_F(StateLoads, FollowAChainToItsEnd) {
    build();
    const uint64_t chained = chain(bound);
    Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const StateLoadProgram* loaded = submission.commands[0].stream.programAt(chained);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->isDecoded);
    EXPECT_EQ(loaded->temporaries.at(6), low(bound));
    EXPECT_EQ(loaded->temporaries.at(7), bound >> 32);
    EXPECT_EQ(loaded->pairAt(4), bound);  // from the program that it jumps to
    EXPECT_EQ(loaded->shaderAddress, shader);

    build();
    chain(bound);
    unlist(states);  // read only by the program jumped to
    EXPECT_THAT(decode().problems, Contains(HasSubstr("the image states of a state-load program at")));

    build();
    chain(texture);
    unlist(texture);
    EXPECT_THAT(decode().problems, Contains(HasSubstr("temporary 6 of the program at")));

    // Without the jump, the tail ends the program; so does the end word of a program that goes on into no other.
    for (const std::vector<uint32_t>& end : {std::vector<uint32_t>{0}, {0x0A42297E, 0x140400A4}}) {
        build();
        const uint64_t ended = chain(bound);
        write(end.size() == 1 ? ended + 34 : ended + 20, end);
        submission = decode();
        EXPECT_THAT(submission.problems, IsEmpty());
        EXPECT_TRUE(submission.commands[0].stream.programAt(ended)->isDecoded);
        EXPECT_FALSE(submission.commands[0].stream.programAt(ended)->pairAt(4));
    }
}

// The program of a render command that brings its pipeline: a load record of `recorded` into temporaries 2 and 3, the
// end word, and after it the jump into the program of `build`; the rest of the record is filler.
TEST_F(StateLoads, FollowTheEndWordIntoAJump) {
    build();
    std::vector<uint8_t> bytes;
    const auto append = [&](uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i) bytes.push_back(uint8_t(value >> 8 * i));
    };
    append(0x8962 | uint64_t{low(bound)} << 16, 8);
    append(0x8D62 | bound >> 32 << 16, 8);
    append(0x140400A40A42297E, 8);
    append(0xC080 | uint64_t{program} << 16, 6);
    while (bytes.size() < 128) append(0x0018, 2);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    const uint32_t record = low(memory(words));
    write(stream + 4, {record});
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const StateLoadProgram* loaded = submission.commands[0].stream.programAt(record);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->isDecoded);
    EXPECT_EQ(loaded->temporaries.at(2), low(bound));
    EXPECT_EQ(loaded->temporaries.at(3), bound >> 32);
    EXPECT_EQ(loaded->pairAt(4), bound);  // from the program that it jumps to
    EXPECT_EQ(loaded->shaderAddress, shader);
}

// The filler of an indirect command's program record is stepped over, as the shorter one is; a word beside it that
// the shader core would not know is still a fault.
TEST_F(StateLoads, StepOverTheRecordFiller) {
    build();
    const uint64_t chained = chain(bound);
    write(chained + 20, {0x00180018, 0x00180018});  // in place of the move into temporary 0
    Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const StateLoadProgram* loaded = submission.commands[0].stream.programAt(chained);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->isDecoded);
    EXPECT_EQ(loaded->pairAt(4), bound);
    EXPECT_EQ(loaded->shaderAddress, shader);

    build();
    write(chain(bound) + 20, {0x00180018, 0x00000118, 0});
    EXPECT_THAT(decode().problems, ElementsAre(HasSubstr("holds the unknown word 0x0000000000000118 at offset 24")));
}

// A value in a register pair that names no memory, or lies below 4 GiB, is taken for constants, and a pair split
// across two loads is not a pair.
TEST_F(StateLoads, LeaveConstantsAlone) {
    build();
    unlist(bound);
    write(arguments, {7, 0x00001000, 0x7F, 9});
    EXPECT_THAT(decode().problems, IsEmpty());

    build();
    const uint64_t below4GiB = memory({});
    unlist(below4GiB);
    write(arguments, {7, low(below4GiB), 0, 9});  // in memory, but below 4 GiB
    EXPECT_THAT(decode().problems, IsEmpty());

    build();
    unlist(bound);
    const uint64_t first = loadWord(0x1D, 3 << 9 | 2 << 21, arguments),
                   second = loadWord(0x1D, 5 << 9 | 2 << 21, arguments + 8);
    write(program, {low(first), uint32_t(first >> 32), low(second), uint32_t(second >> 32), 0x00000088});
    EXPECT_THAT(decode().problems, IsEmpty());
}

// A call into two compute commands of an indirect command buffer, each a barrier, a launch and a barrier, and the
// return after the last.
class IndirectCommands : public Decoder {
protected:
    void build() {
        listed.clear();
        program = low(memory({0x88}));
        const std::vector<uint32_t> slice = {0x60000000, 0x000A0000, program | 4, 0, 0x40000000, 64,
                                             1,          1,          32,          1, 1,          0x60000000};
        std::vector<uint32_t> words = slice;
        words.insert(words.end(), slice.begin(), slice.end());
        words[12 + 5] = 96;
        words.push_back(0x80000000);
        commands = memory(words);
        const uint64_t stream = memory({0x30000000 | uint32_t(commands >> 32), low(commands), 0x40000000});
        command(CommandKind::Compute, 624, stream);
        put(200 + 0x60, stream + 8);
    }

    uint64_t commands = 0;
};

TEST_F(IndirectCommands, AreReadWithWhatTheirLaunchesName) {
    build();
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const Stream& stream = submission.commands[0].stream;
    EXPECT_THAT(stream.launches, IsEmpty());
    ASSERT_EQ(stream.recordsOf(RecordKind::IndirectCall).size(), 1u);
    ASSERT_EQ(stream.indirectLaunches.size(), 2u);
    EXPECT_EQ(stream.indirectLaunches[0].grid, (Size3{64, 1, 1}));
    EXPECT_EQ(stream.indirectLaunches[1].grid, (Size3{96, 1, 1}));
    EXPECT_EQ(stream.indirectLaunches[1].threadgroup, (Size3{32, 1, 1}));
    EXPECT_EQ(stream.indirectLaunches[1].stateLoadProgram, program);
    EXPECT_TRUE(stream.programAt(program));
    EXPECT_THAT(listing(submission), HasSubstr("    indirect launch 96 x 1 x 1 threads in groups of 32 x 1 x 1\n"));
}

TEST_F(IndirectCommands, RejectWhatTheGPUCouldNotRun) {
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"a state-load program at", [&] { listed.erase(listed.begin()); }},
        {"is not a barrier, a launch and a barrier", [&] { write(commands + 4 * 13, {0x12345678}); }},
        {"is not a barrier, a launch and a barrier", [&] { write(commands + 4 * 24, {0}); }},  // no return
    };
    for (const auto& [problem, damage] : faults) {
        build();
        damage();
        EXPECT_THAT(decode().problems, Contains(HasSubstr(problem))) << problem;
    }
}

// A call from a vertex stream into the render commands of an indirect command buffer, at the alias in the aperture
// window: two draw records, each a link to its stage state, its draw and the barrier words that fill the rest, and the
// return after the last.
class IndirectDraws : public Decoder {
protected:
    void build() {
        listed.clear();
        stage = memory({0x00200000, 1, 0, 0, 0});
        indices = memory({0});
        commands =
            memory({0x500,     low(stage), 0x20000000, 0x20000000, 0x61C40600,   3, 1, 0, 0x20000000, 0x20000000,  //
                    0x500,     low(stage), 0x20000000, 0x61F30600, low(indices), 6, 2, 4, 63,         0x20000000,  //
                    0x28000000});
        const uint64_t called = commands + kHxApertureWindow;
        command(CommandKind::Render, 2472, memory({0x90000000 | uint32_t(called >> 32), low(called), 0xC0000000}));
    }

    uint64_t stage = 0, indices = 0, commands = 0;
};

TEST_F(IndirectDraws, AreReadWithWhatTheyName) {
    build();
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    const Stream& stream = submission.commands[0].stream;
    EXPECT_THAT(stream.draws, IsEmpty());
    ASSERT_EQ(stream.recordsOf(RecordKind::IndirectCall).size(), 1u);
    ASSERT_EQ(stream.indirectDraws.size(), 2u);
    EXPECT_EQ(stream.indirectDraws[0].count, 3u);
    EXPECT_EQ(stream.indirectDraws[1].kind, DrawKind::Indexed);
    EXPECT_EQ(stream.indirectDraws[1].bufferAddress, indices);
    EXPECT_EQ(stream.indirectDraws[1].count, 6u);
    EXPECT_THAT(listing(submission), HasSubstr("    indirect draw triangles: 6 indices from 4, 2 instances"));
}

TEST_F(IndirectDraws, RejectWhatTheGPUCouldNotRun) {
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"a state block", [&] { std::erase_if(listed, [&](const auto& l) { return l.allocation->contains(stage); }); }},
        {"a draw's index or factor buffer",
         [&] { std::erase_if(listed, [&](const auto& l) { return l.allocation->contains(indices); }); }},
        {"begins no record", [&] { write(commands + 4 * 20, {0x12345678}); }},  // no return
    };
    for (const auto& [problem, damage] : faults) {
        build();
        const std::vector<HxListedResource> all = listed;  // keeps what is taken off alive
        damage();
        EXPECT_THAT(decode().problems, Contains(HasSubstr(problem))) << problem;
    }
}

// A fast render command that loads and stores depth through its load-store registers.
class DepthStencil : public Decoder {
protected:
    void build() {
        listed.clear();
        depth = memory({});
        command(CommandKind::FastRender, 1160, 0);
        registers(0, 1u << 15 | 1u << 19);  // depth load and store
        registers(3, 99 | 49 << 15);
        registers(4, depth | 0x5F);  // the low bits are not the address's
        registers(9, depth);
    }
    void registers(size_t word, uint64_t value) { put(200 + 248 + 8 * word, value); }

    uint64_t depth = 0;
};

TEST_F(DepthStencil, AttachmentsAreReadFromTheLoadStoreRegisters) {
    build();
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    ASSERT_TRUE(submission.commands[0].depthStencil);
    const DepthStencilTargets& targets = *submission.commands[0].depthStencil;
    EXPECT_TRUE(targets.depth.isLoaded);
    EXPECT_TRUE(targets.depth.isStored);
    EXPECT_EQ(targets.depth.loadBase, depth);
    EXPECT_EQ(targets.depth.storeBase, depth);
    EXPECT_FALSE(targets.stencil.isLoaded || targets.stencil.isStored);
    EXPECT_EQ(targets.width, 100u);
    EXPECT_EQ(targets.height, 50u);
    EXPECT_FALSE(targets.isDepth16Unorm);

    // A memoryless stencil attachment lies in no allocation, and a base that nothing loads or stores is not read.
    registers(0, 1u << 14 | 1u << 18 | 1u << 26);
    registers(14, 0xEEEE0000);
    registers(19, 0xEEEE0000);
    registers(9, 0xBAD000);
    const Submission memoryless = decode();
    EXPECT_THAT(memoryless.problems, IsEmpty());
    EXPECT_TRUE(memoryless.commands[0].depthStencil->isDepth16Unorm);
}

TEST_F(DepthStencil, RejectAttachmentsThatAreNotListed) {
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"the depth attachment that is loaded at", [&] { listed.clear(); }},
        {"the depth attachment that is stored at 0xbad000 lies in no allocation", [&] { registers(9, 0xBAD000); }},
        {"the stencil attachment that is stored",
         [&] {
             registers(0, 1u << 18);
             registers(19, 0xBAD000);
         }},
        {"the depth attachment that is loaded at 0xbad000",  // its compression metadata
         [&] {
             registers(0, 1u << 15 | 1u << 2);
             registers(7, 0xBAD000);
         }},
    };
    for (const auto& [problem, damage] : faults) {
        build();
        damage();
        EXPECT_THAT(decode().problems, Contains(HasSubstr(problem))) << problem;
    }
}

// A fast render command whose background program loads the image state of one attachment, and whose end-of-tile
// program loads the pixel back-end words of one colour target and an empty slot.
class TileProgramsTest : public Decoder {
protected:
    static uint64_t imageStates(uint64_t count, uint64_t source) { return 0xDD | count << 20 | source >> 2 << 26; }

    void build() {
        listed.clear();
        attachment = memory({});
        target = memory({});
        const uint64_t imageWord = attachment >> 4 << 2;
        const uint64_t pbe0 = 40 << 6 | uint64_t{99} << 24 | uint64_t{49} << 38;
        const uint64_t pbe1 = target >> 4 | uint64_t{3} << 36 | uint64_t{8} << 40;
        loads = memory({0, 0, low(imageWord), uint32_t(imageWord >> 32), 0, 0});
        stores = memory({low(pbe0), uint32_t(pbe0 >> 32), low(pbe1), uint32_t(pbe1 >> 32), 0, 0, 0, 0, 0, 0, 0, 0});
        const uint64_t background = imageStates(1, loads), endOfTile = imageStates(2, stores);
        const uint64_t programs = memory({low(background), uint32_t(background >> 32), 0x88, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0,                                            //
                                          low(endOfTile), uint32_t(endOfTile >> 32), 0x88});
        command(CommandKind::FastRender, 1160, 0);
        put(200 + 168, programs | 5);
        put(200 + 200, (programs + 64) | 5);
    }

    std::vector<uint32_t> peekWords(uint64_t address, size_t count) {
        std::vector<uint32_t> words(count);
        std::memcpy(words.data(), raw.addressSpace->bytesAt(address, 4 * count), 4 * count);
        return words;
    }

    uint64_t attachment = 0, target = 0, stores = 0, loads = 0;
    Ref<HxAllocation> unlisted;
};

TEST_F(TileProgramsTest, GiveTheAttachmentsAndColourTargets) {
    build();
    const Submission submission = decode();
    ASSERT_THAT(submission.problems, IsEmpty());
    ASSERT_TRUE(submission.commands[0].tilePrograms);
    const TilePrograms& programs = *submission.commands[0].tilePrograms;
    EXPECT_THAT(programs.attachmentAddresses, ElementsAre(attachment));
    ASSERT_EQ(programs.colourTargets.size(), 1u);
    const ColourTarget& colour = programs.colourTargets[0];
    EXPECT_EQ(colour.slot, 0u);
    EXPECT_EQ(colour.address, target);
    EXPECT_EQ(colour.format, 40u);
    EXPECT_EQ(colour.width, 100u);
    EXPECT_EQ(colour.height, 50u);
    EXPECT_EQ(colour.level, 3u);
    EXPECT_EQ(colour.levelCount, 9u);

    // A memoryless target lies in no allocation.
    write(stores + 8, {0xEEEE0000 >> 4, 0});
    EXPECT_THAT(decode().problems, IsEmpty());
}

TEST_F(TileProgramsTest, RejectMemoryThatIsNotListed) {
    // The compression metadata of each, in a third allocation that the damage leaves off the list.
    const auto compressed = [&](uint64_t states, size_t word) {
        unlisted = raw.addressSpace->allocate({.size = 256});
        const uint64_t metadata = unlisted->gpuAddress();
        const std::vector<uint32_t> words = peekWords(states + 8 * word, 2);
        write(states + 8 * word, {words[0], words[1] | 0x80000000u, low(metadata >> 4), uint32_t(metadata >> 36)});
    };
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"an attachment that a tile loads", [&] { listed.erase(listed.begin()); }},
        {"a colour target that a tile stores", [&] { listed.erase(listed.begin() + 1); }},
        {"the companion of an attachment that a tile loads", [&] { compressed(loads, 1); }},
        {"the companion of a colour target that a tile stores", [&] { compressed(stores, 1); }},
    };
    for (const auto& [problem, damage] : faults) {
        build();
        damage();
        EXPECT_THAT(decode().problems, Contains(HasSubstr(problem))) << problem;
    }
}

}  // namespace
}  // namespace Testing
