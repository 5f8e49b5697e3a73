// Seeded random sequences of valid calls, with a small resource list: every launch and draw reaches the kernel once,
// in order, with the state that was set, and every buffer that it uses is listed in its command. The calls are enough
// to make each pool that they write into take a further buffer.
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "tests/system/whole_driver.h"

namespace {

using namespace WholeDriver;
using Testing::Command;
using Testing::CommandKind;
using Testing::DrawKind;
using Testing::Size3;

constexpr uint64_t kBufferBytes = 65536;  // an allocation of its own
// A render command lists some twenty resources of the driver's own before any of the application's; a draw here
// brings up to four more.
constexpr uint32_t kSmallResourceList = 30;
constexpr uint32_t kLargePass = 6000;

// What a shader finds in one of its buffer slots: an application's buffer, which its command must list, or bytes
// that were set, whose copy lies in the driver's own memory.
struct Binding {
    uint64_t address = 0;  // of a buffer, with its offset
    std::vector<uint8_t> bytes;
};

struct ExpectedLaunch {
    Size3 grid, threadgroup;
    std::array<Binding, 3> buffers;
};

struct ExpectedDraw {
    DrawKind kind;
    uint32_t primitiveCode, count, instanceCount, start;
    uint64_t indexAddress = 0;
    uint32_t indexBytes = 0;
    std::array<Binding, 2> vertexBuffers;
    Binding fragmentBuffer;
};

struct PrimitiveRow {
    NVXPrimitiveType type;
    uint32_t code;
};
constexpr PrimitiveRow kPrimitives[] = {{NVXPrimitiveType::Point, 0},
                                        {NVXPrimitiveType::Line, 1},
                                        {NVXPrimitiveType::LineStrip, 3},
                                        {NVXPrimitiveType::Triangle, 6},
                                        {NVXPrimitiveType::TriangleStrip, 9}};

class RandomCalls : public Testing::DeviceFixture {
protected:
    void setUpDevice(NVXFamilyMember member) {
        ASSERT_TRUE(createDevice(member));
        _compute = newComputePipeline(device());
        _render = newRenderPipeline(device());
        _target = newRenderTarget(device());
        _queue = device().newCommandQueue();
        ASSERT_TRUE(_compute && _render && _target && _queue);
        for (int i = 0; i < 48; ++i) _buffers.push_back(device().newBufferWithLength(kBufferBytes, {}));
    }

    uint32_t pick(uint32_t count) { return static_cast<uint32_t>(_random() % count); }
    NVXBuffer* anyBuffer() { return _buffers[pick(static_cast<uint32_t>(_buffers.size()))].get(); }

    // Up to 32 random bytes, a whole number of words.
    std::vector<uint8_t> anyBytes() {
        std::vector<uint8_t> bytes(4 * (1 + pick(8)));
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(_random());
        return bytes;
    }

    Binding bindComputeBuffer(NVXComputeCommandEncoder& encoder, uint32_t index) {
        if (index == 1 && (_heavy || pick(3) == 0)) {
            Binding binding{.bytes = anyBytes()};
            encoder.setBytes(binding.bytes.data(), binding.bytes.size(), ~0ull, index);
            return binding;
        }
        NVXBuffer* buffer = anyBuffer();
        const uint64_t offset = 256 * pick(16);
        encoder.setBuffer(buffer, offset, ~0ull, index);
        return {.address = buffer->gpuAddress() + offset};
    }

    void encodeCompute(NVXCommandBuffer& commandBuffer, uint32_t operations) {
        const Ref<NVXComputeCommandEncoder> encoder = commandBuffer.computeCommandEncoder();
        ASSERT_TRUE(encoder);
        encoder->setComputePipelineState(_compute.get());
        std::array<Binding, 3> bound{};
        for (uint32_t index = 0; index < 3; ++index) bound[index] = bindComputeBuffer(*encoder, index);
        const uint64_t limit = _compute->maxTotalThreadsPerThreadgroup();
        for (uint32_t operation = 0; operation < operations; ++operation) {
            if (pick(_heavy ? 2 : 3) == 0) {
                const uint32_t index = _heavy ? 1 : pick(3);
                bound[index] = bindComputeBuffer(*encoder, index);
                continue;
            }
            const uint32_t widths[] = {1, 8, 32, 64, 128};
            Size3 threadgroup{widths[pick(5)], 1u + pick(4), 1};
            while (uint64_t{threadgroup[0]} * threadgroup[1] > limit) threadgroup[1] = 1;
            ExpectedLaunch launch{.threadgroup = threadgroup, .buffers = bound};
            const NVXSize group{threadgroup[0], threadgroup[1], 1};
            if (pick(2)) {
                const Size3 groups{1u + pick(40), 1u + pick(6), 1u + pick(2)};
                launch.grid = {groups[0] * threadgroup[0], groups[1] * threadgroup[1], groups[2]};
                encoder->dispatchThreadgroups({groups[0], groups[1], groups[2]}, group);
            } else {
                launch.grid = {1u + pick(5000), 1u + pick(30), 1u + pick(3)};
                encoder->dispatchThreads({launch.grid[0], launch.grid[1], launch.grid[2]}, group);
            }
            _launches.push_back(std::move(launch));
        }
        encoder->endEncoding();
    }

    void encodeRender(NVXCommandBuffer& commandBuffer, uint32_t operations) {
        const Ref<NVXRenderCommandEncoder> encoder =
            commandBuffer.renderCommandEncoderWithDescriptor(passInto(_target));
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(_render.get());
        std::array<Binding, 3> bound{};  // vertex 0 and 1, fragment 0
        const auto bind = [&](uint32_t slot) {
            if (slot > 0 && (_heavy || pick(4) == 0)) {
                bound[slot] = {.bytes = anyBytes()};
                const std::vector<uint8_t>& bytes = bound[slot].bytes;
                if (slot == 1) {
                    encoder->setVertexBytes(bytes.data(), bytes.size(), ~0ull, 1);
                } else {
                    encoder->setFragmentBytes(bytes.data(), bytes.size(), 0);
                }
                return;
            }
            NVXBuffer* buffer = anyBuffer();
            const uint64_t offset = 64 * pick(64);
            if (slot < 2) {
                encoder->setVertexBuffer(buffer, offset, ~0ull, slot);
            } else {
                encoder->setFragmentBuffer(buffer, offset, 0);
            }
            bound[slot] = {.address = buffer->gpuAddress() + offset};
        };
        for (uint32_t slot = 0; slot < 3; ++slot) bind(slot);
        for (uint32_t operation = 0; operation < operations; ++operation) {
            if (pick(_heavy ? 2 : 4) == 0) {
                bind(_heavy ? 1 + pick(2) : pick(3));
                continue;
            }
            const PrimitiveRow& primitive = kPrimitives[pick(std::size(kPrimitives))];
            ExpectedDraw draw{.kind = DrawKind::Vertices,
                              .primitiveCode = primitive.code,
                              .count = 6 * (1 + pick(50)),
                              .instanceCount = 1 + pick(4),
                              .start = pick(1000),
                              .vertexBuffers = {bound[0], bound[1]},
                              .fragmentBuffer = bound[2]};
            if (pick(2)) {
                NVXBuffer* indices = anyBuffer();
                const bool wide = pick(2);
                const uint64_t offset = 4 * pick(1024);
                draw.kind = DrawKind::Indexed;
                draw.indexBytes = wide ? 4 : 2;
                draw.indexAddress = indices->gpuAddress() + offset;
                draw.start = pick(100);
                encoder->drawIndexedPrimitives(primitive.type, draw.count,
                                               wide ? NVXIndexType::UInt32 : NVXIndexType::UInt16, indices, offset,
                                               draw.instanceCount, int64_t{draw.start}, 0);
            } else {
                encoder->drawPrimitives(primitive.type, draw.start, draw.count, draw.instanceCount);
            }
            _draws.push_back(std::move(draw));
        }
        encoder->endEncoding();
    }

    // The compiler gives a function's buffers register pairs in the order that it describes them: buffer k is loaded
    // into registers 2k and 2k + 1. The pair holds the buffer's address, or where the copy of the bytes lies, and what
    // lies there must be the bytes that were set for this call, while its command buffer is still alive.
    void expectBinding(const Testing::Submission& submission, const Command& command,
                       const Testing::StateLoadProgram* program, uint32_t slot, const Binding& wanted,
                       const std::string& where, const char* bytesKind) {
        ASSERT_NE(program, nullptr) << where << ": no state-load program";
        const std::optional<uint64_t> held = program->pairAt(2 * slot);
        ASSERT_TRUE(held) << where << ": buffer " << slot << " is not loaded";
        if (wanted.bytes.empty()) {
            EXPECT_EQ(*held, wanted.address) << where << ": buffer " << slot;
            EXPECT_TRUE(command.usageOf(wanted.address)) << where << std::hex << ": 0x" << wanted.address;
            return;
        }
        hold(bytesKind, submission, *held);
        std::vector<uint8_t> got;
        try {
            got = submission.read(*held, wanted.bytes.size()).bytes;
        } catch (const std::exception&) {
            ADD_FAILURE() << where << ": the bytes of buffer " << slot << std::hex << " at 0x" << *held
                          << " lie in no memory";
            return;
        }
        EXPECT_EQ(got, wanted.bytes) << where << ": bytes of buffer " << slot << std::hex << " at 0x" << *held;
    }

    // Notes which allocation holds something that the driver wrote into one of its pools. A command buffer starts each
    // pool in one buffer, so each further allocation that holds the same kind of thing in one submission is a growth.
    void hold(const char* kind, const Testing::Submission& submission, uint64_t address) {
        for (const HxSegment& segment : submission.raw.segments) {
            for (const HxListedResource& listed : segment.resources) {
                if (listed.allocation->contains(address)) {
                    _holders[kind].insert(listed.allocation.get());
                    return;
                }
            }
        }
        ADD_FAILURE() << kind << std::hex << " at 0x" << address << " lie in no listed allocation";
    }
    void countGrowth() {
        for (auto& [kind, allocations] : _holders) {
            _growth[kind] += allocations.size() - 1;
        }
        _holders.clear();
    }

    // Compares what the kernel received with what was encoded, in order.
    void check(const std::vector<Testing::Submission>& submissions) {
        for (const Testing::Submission& submission : submissions) {
            for (const std::string& problem : submission.problems) ADD_FAILURE() << problem;
            for (const Command& command : submission.commands) {
                if (command.isSkipped) continue;
                _jumps += command.stream.recordsOf(Testing::RecordKind::Jump).size();
                ++_commands;
                const bool isCompute = command.kind == CommandKind::Compute;
                for (const Testing::StreamRecord& record : command.stream.records) {
                    hold(isCompute ? "compute stream" : "vertex stream", submission, record.address);
                }
                for (const Testing::Launch& got : command.stream.launches) {
                    ASSERT_LT(_launch, _launches.size()) << "a launch more than was encoded";
                    const ExpectedLaunch& wanted = _launches[_launch++];
                    const std::string where = "launch " + std::to_string(_launch - 1);
                    EXPECT_EQ(got.grid, wanted.grid) << where;
                    EXPECT_EQ(got.threadgroup, wanted.threadgroup) << where;
                    const Testing::StateLoadProgram* program = command.stream.programAt(got.stateLoadProgram);
                    hold("launch state-load programs", submission, got.stateLoadProgram);
                    for (uint32_t slot = 0; slot < 3; ++slot) {
                        expectBinding(submission, command, program, slot, wanted.buffers[slot], where,
                                      "bytes of launches");
                    }
                }
                for (const Testing::Draw& got : command.stream.draws) {
                    ASSERT_LT(_draw, _draws.size()) << "a draw more than was encoded";
                    const ExpectedDraw& wanted = _draws[_draw++];
                    const std::string where = "draw " + std::to_string(_draw - 1);
                    EXPECT_EQ(got.kind, wanted.kind) << where;
                    EXPECT_EQ(got.primitiveCode, wanted.primitiveCode) << where;
                    EXPECT_EQ(got.count, wanted.count) << where;
                    EXPECT_EQ(got.instanceCount, wanted.instanceCount) << where;
                    EXPECT_EQ(got.start, wanted.start) << where;
                    EXPECT_EQ(got.bufferAddress, wanted.indexAddress) << where;
                    EXPECT_EQ(got.indexBytes, wanted.indexBytes) << where;
                    if (wanted.indexAddress) {
                        EXPECT_TRUE(command.usageOf(wanted.indexAddress))
                            << where << std::hex << ": indices at 0x" << wanted.indexAddress;
                    }
                    const Testing::StreamRecord* vertexProgram = command.stream.vertexProgramAt(got);
                    ASSERT_NE(vertexProgram, nullptr) << where;
                    const Testing::StateLoadProgram* program = command.stream.programAt(vertexProgram->target);
                    hold("vertex state-load programs", submission, vertexProgram->target);
                    for (uint32_t slot = 0; slot < 2; ++slot) {
                        expectBinding(submission, command, program, slot, wanted.vertexBuffers[slot], where,
                                      "vertex bytes");
                    }
                    const Testing::StateLoadProgram* fragmentProgram = command.stream.fragmentProgramAt(got);
                    if (fragmentProgram) hold("fragment state-load programs", submission, fragmentProgram->address);
                    expectBinding(submission, command, fragmentProgram, 0, wanted.fragmentBuffer, where + ", fragment",
                                  "fragment bytes");
                }
            }
            countGrowth();
        }
    }

    void run(uint32_t seed) {
        _random.seed(seed);
        constexpr NVXFamilyMember kMembers[] = {NVXFamilyMember::W9A, NVXFamilyMember::W9B, NVXFamilyMember::W9E};
        setUpDevice(kMembers[seed % 3]);
        if (HasFatalFailure()) return;
        for (int round = 0; round < 8; ++round) {
            // First one large pass of each kind, rebinding often and mostly to bytes, so that streams, programs and
            // bytes outgrow their pools' first buffers. Then lists with room for little more than one call's
            // resources, so that passes restart and split often.
            _heavy = round == 0;
            if (round == 1) shrinkResourceList(kSmallResourceList);
            const Ref<NVXCommandBuffer> commandBuffer = _queue->commandBuffer();
            const uint32_t encoders = round == 0 ? 2 : 1 + pick(4);
            for (uint32_t encoder = 0; encoder < encoders; ++encoder) {
                const uint32_t operations = round == 0 ? kLargePass : 1 + pick(120);
                ++_encoders;
                const bool compute = round == 0 ? encoder == 0 : pick(2) == 0;
                if (compute) {
                    encodeCompute(*commandBuffer, operations);
                } else {
                    encodeRender(*commandBuffer, operations);
                }
                if (HasFatalFailure()) return;
            }
            commandBuffer->commit();
            commandBuffer->waitUntilCompleted();
            EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
            // While the command buffer lives, its pools hold what its calls were given.
            check(takeSubmissions());
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(_launch, _launches.size()) << "launches lost";
        EXPECT_EQ(_draw, _draws.size()) << "draws lost";
    }

    std::mt19937 _random;
    bool _heavy = false;
    Ref<NVXComputePipelineState> _compute;
    Ref<NVXRenderPipelineState> _render;
    Ref<NVXTexture> _target;
    Ref<NVXCommandQueue> _queue;
    std::vector<Ref<NVXBuffer>> _buffers;
    std::vector<ExpectedLaunch> _launches;
    std::vector<ExpectedDraw> _draws;
    size_t _launch = 0, _draw = 0;  // the next expected to arrive
    size_t _jumps = 0, _commands = 0, _encoders = 0;
    std::map<std::string, std::set<const HxAllocation*>> _holders;  // of the submission being checked
    std::map<std::string, size_t> _growth;                          // further buffers, over all submissions
};

class RandomCallsWithSeed : public RandomCalls, public testing::WithParamInterface<uint32_t> {};

TEST_P(RandomCallsWithSeed, EveryLaunchAndDrawArrivesOnceWithItsStateAndListedBuffers) {
    const uint32_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    run(seed);
    // The large passes went on in further blocks, and the small lists made passes restart or split.
    EXPECT_GT(_jumps, 0u);
    EXPECT_GT(_commands, _encoders + 10);
    // Each pool that the calls wrote into took a further buffer at least once.
    constexpr const char* kPools[] = {"compute stream",
                                      "vertex stream",
                                      "launch state-load programs",
                                      "vertex state-load programs",
                                      "fragment state-load programs",
                                      "bytes of launches",
                                      "vertex bytes",
                                      "fragment bytes"};
    std::ostringstream growth;
    for (const auto& [kind, count] : _growth) growth << kind << ": " << count << "; ";
    for (const char* pool : kPools) EXPECT_GT(_growth[pool], 0u) << pool << " never grew (" << growth.str() << ")";
    RecordProperty("growth", growth.str());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCallsWithSeed, testing::Values(1u, 2u, 3u, 17u, 2024u, 90210u));

}  // namespace
