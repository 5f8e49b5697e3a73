#include "encoders/compute/zvka_compute_encoder.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using Testing::RecordKind;

constexpr uint64_t kLess = 1, kEqual = 2;

class ComputeControlFlow : public Testing::ComputeFixture {
protected:
    void SetUp() override {
        ComputeFixture::SetUp();
        _kernel = pipeline();
        _condition = newBuffer();
    }

    NVXComputeCommandEncoder& begin(uint32_t substreams = 0) {
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial, substreams);
        _encoder->setComputePipelineState(_kernel.get());
        return *_encoder;
    }
    void dispatch(uint32_t width) { _encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1}); }
    Testing::Submission finish() {
        _encoder->endEncoding();
        return commit(_commandBuffer);
    }
    // Of the launches in the order in which the walk reaches them; the predicate's single thread gives 0.
    static std::vector<uint32_t> widths(const Testing::Command& command) {
        std::vector<uint32_t> widths;
        for (const Testing::Launch& launch : command.stream.launches) widths.push_back(launch.grid[0] / 32);
        return widths;
    }
    static size_t count(const Testing::Command& command, RecordKind kind) {
        return command.stream.recordsOf(kind).size();
    }

    Ref<NVXComputePipelineState> _kernel;
    Ref<NVXBuffer> _condition;
    Ref<NVXCommandBuffer> _commandBuffer;
    Ref<NVXComputeCommandEncoder> _encoder;
};

TEST_F(ComputeControlFlow, BothWaysOfNestedBlocksReachTheirLaunchesAndTheEnd) {
    NVXComputeCommandEncoder& encoder = begin();
    dispatch(1);
    encoder.encodeStartIf(_condition.get(), 0, kEqual, 7);
    dispatch(2);
    encoder.encodeStartElse();
    encoder.encodeStartWhile(_condition.get(), 4, kLess, 3);
    dispatch(3);
    EXPECT_TRUE(encoder.encodeEndWhile());
    EXPECT_TRUE(encoder.encodeEndIf());
    dispatch(4);
    const Testing::Submission submission = finish();

    // The nest begins a command of its own.
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_EQ(widths(submission.commands[0]), std::vector{1u});
    const Testing::Command& nest = submission.commands[1];
    EXPECT_FALSE(nest.isSkipped);
    // The if holds: 2, then on to 4. It fails: the while's predicate, 3 and back; when that fails, on to 4 again.
    EXPECT_EQ(widths(nest), (std::vector<uint32_t>{0, 2, 4, 0, 3}));
    EXPECT_EQ(count(nest, RecordKind::Branch), 2u);
    EXPECT_EQ(count(nest, RecordKind::End), 1u);
    EXPECT_EQ(nest.stream.launches[0].threadgroup, (Testing::Size3{1, 1, 1}));
    EXPECT_EQ(nest.usageOf(_condition->gpuAddress()).value_or(0) & 1u, 1u) << "the condition is read";
}

TEST_F(ComputeControlFlow, ADoWhileLoopsBackWhenItsConditionHolds) {
    NVXComputeCommandEncoder& encoder = begin();
    encoder.encodeStartDoWhile();
    dispatch(5);
    EXPECT_TRUE(encoder.encodeEndDoWhile(_condition.get(), 0, kLess, 9));
    dispatch(6);
    const Testing::Submission submission = finish();
    // Nothing was encoded before the loop, so the pass goes on in its command.
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(widths(command), (std::vector<uint32_t>{5, 0, 6}));
    const std::vector<Testing::StreamRecord> branches = command.stream.recordsOf(RecordKind::Branch);
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0].target, command.stream.records.front().address) << "the false way goes back to the start";
}

TEST_F(ComputeControlFlow, WithAHardwareSubstreamThePredicateLeavesItAndSelectsItAgain) {
    NVXComputeCommandEncoder& encoder = begin(2);
    encoder.setSubstream(1);
    encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
    dispatch(1);
    EXPECT_TRUE(encoder.encodeEndIf());
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    const std::vector<Testing::StreamRecord>& records = submission.commands[0].stream.records;
    const auto branch = std::ranges::find(records, RecordKind::Branch, &Testing::StreamRecord::kind);
    ASSERT_NE(branch, records.end());
    ASSERT_NE(branch + 1, records.end());
    EXPECT_EQ((branch + 1)->words, std::vector{0xA0000002u});
    const auto predicate = std::ranges::find(records, RecordKind::Launch, &Testing::StreamRecord::kind);
    ASSERT_GE(predicate - records.begin(), 2);
    EXPECT_EQ((predicate - 2)->words, std::vector{0xA0000000u});
}

TEST_F(ComputeControlFlow, MisplacedBlocksFailThePass) {
    const std::vector<std::pair<const char*, std::function<bool(NVXComputeCommandEncoder&)>>> cases{
        {"an else with no if",
         [](auto& encoder) {
             encoder.encodeStartElse();
             return encoder.encodeEndIf();
         }},
        {"the end of a while in an if",
         [&](auto& encoder) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             encoder.encodeEndWhile();
             return encoder.encodeEndIf();
         }},
        {"an if among virtual substreams",
         [&](auto& encoder) {
             encoder.beginVirtualSubstream();
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             const bool ended = encoder.encodeEndIf();
             encoder.endVirtualSubstream();
             return ended;
         }},
        {"an if without a buffer",
         [](auto& encoder) {
             encoder.encodeStartIf(nullptr, 0, kEqual, 1);
             return encoder.encodeEndIf();
         }},
        {"the end of a do-while without a buffer",
         [](auto& encoder) {
             encoder.encodeStartDoWhile();
             return encoder.encodeEndDoWhile(nullptr, 0, kEqual, 1);
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        NVXComputeCommandEncoder& encoder = begin();
        dispatch(1);
        EXPECT_FALSE(encode(encoder));
        finish();
    }
}

}  // namespace
}  // namespace ZVK
