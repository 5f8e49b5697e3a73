#include <map>
#include <set>

#include "command/zvka_data_buffer_allocator.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "hardware/zvka_compute_command.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using Testing::RecordKind;

constexpr uint64_t kLess = 1, kEqual = 2, kGreater = 4;

class ComputeControlFlow : public Testing::ComputeFixture {
protected:
    void SetUp() override {
        ComputeFixture::SetUp();
        _kernel = pipeline();
        _condition = newBuffer();
    }

    NVXComputeCommandEncoder& begin(uint32_t substreams = 0, NVXDispatchType type = NVXDispatchType::Serial) {
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(type, substreams);
        _encoder->setComputePipelineState(_kernel.get());
        return *_encoder;
    }
    void dispatch(uint32_t width) { _encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1}); }

    // Ways for a pass to begin with a command that is skipped: a misplaced call, a nest that fails and a refused block.
    using Opening = std::pair<const char*, std::function<void(NVXComputeCommandEncoder&)>>;
    std::vector<Opening> failedOpenings() {
        return {
            {"an else with no if", [](auto& encoder) { encoder.encodeStartElse(); }},
            {"a nest that fails",
             [this](auto& encoder) {
                 encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
                 dispatch(2);
                 encoder.encodeEndWhile();
                 EXPECT_FALSE(encoder.encodeEndIf());
             }},
            {"an if without a buffer",
             [this](auto& encoder) {
                 encoder.encodeStartIf(nullptr, 0, kEqual, 1);
                 dispatch(2);
                 EXPECT_FALSE(encoder.encodeEndIf());
             }},
        };
    }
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
    // The widths of each command that runs, in order, and how many commands are skipped.
    struct Kept {
        std::vector<std::vector<uint32_t>> widths;
        size_t skipped = 0;
    };
    static Kept kept(const Testing::Submission& submission) {
        Kept kept;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++kept.skipped;
            } else {
                kept.widths.push_back(widths(command));
            }
        }
        return kept;
    }
    static size_t count(const Testing::Command& command, RecordKind kind) {
        return command.stream.recordsOf(kind).size();
    }
    static uint64_t addressOf(const Testing::Command& command, const Testing::Launch& launch) {
        return command.stream.records.at(launch.record).address;
    }
    static const Testing::Launch& launchOfWidth(const Testing::Command& command, uint32_t width) {
        const auto found = std::ranges::find_if(command.stream.launches, [&](const Testing::Launch& launch) {
            return launch.grid == Testing::Size3{32 * width, 1, 1};
        });
        if (found == command.stream.launches.end()) throw std::runtime_error("no such launch");
        return *found;
    }

    // What a predicate launch reads: its driver buffers, in their order, are its first register pairs.
    struct PredicateArguments {
        uint64_t value, reference, trueTarget, falseTarget, link;
    };
    static PredicateArguments argumentsOf(const Testing::Command& command, const Testing::Launch& predicate) {
        const Testing::StateLoadProgram* program = command.stream.programAt(predicate.stateLoadProgram);
        if (!program) throw std::runtime_error("the predicate has no state-load program");
        const auto pair = [&](uint32_t index) { return program->pairAt(2 * index).value_or(0); };
        return {pair(0), pair(1), pair(2), pair(3), pair(4)};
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

TEST_F(ComputeControlFlow, ThePredicateComparesTheConditionAndItsSlotsNameBothWays) {
    NVXComputeCommandEncoder& encoder = begin();
    encoder.encodeStartIf(_condition.get(), 12, kGreater, 7);
    dispatch(2);
    encoder.encodeStartElse();
    dispatch(3);
    EXPECT_TRUE(encoder.encodeEndIf());
    encoder.encodeStartWhile(_condition.get(), 20, kLess, 9);
    dispatch(5);
    EXPECT_TRUE(encoder.encodeEndWhile());
    dispatch(6);
    const Testing::Submission submission = finish();
    // The while's nest begins a command of its own.
    ASSERT_EQ(submission.commands.size(), 2u);
    const auto read32 = [&](uint64_t address) { return submission.read(address, 4).at<uint32_t>(0); };
    const auto read64 = [&](uint64_t address) { return submission.read(address, 8).at<uint64_t>(0); };
    // The walk reaches the jump that follows a record's words, or the jump to a link slot, as its own record.
    const Testing::Command* command = &submission.commands[0];
    const auto jumpAfter = [&](uint64_t address, RecordKind kind) {
        const auto& records = command->stream.records;
        const auto found = std::ranges::find_if(records, [&](const Testing::StreamRecord& record) {
            return record.kind == kind && record.address > address;
        });
        if (found == records.end()) throw std::runtime_error("no jump after the launch");
        return *found;
    };

    // If: the predicate reads the value at 12 and a word that holds 7; until the GPU runs it, the link slot holds the
    // placeholder jump.
    const Testing::Launch& ifPredicate = command->stream.launches.at(0);
    EXPECT_EQ(ifPredicate.grid, (Testing::Size3{1, 1, 1}));
    const PredicateArguments ifArguments = argumentsOf(*command, ifPredicate);
    EXPECT_EQ(ifArguments.value, _condition->gpuAddress() + 12);
    EXPECT_EQ(read32(ifArguments.reference), 7u);
    EXPECT_EQ(read32(ifArguments.link), 0x200000DEu);
    EXPECT_EQ(read32(ifArguments.link + 4), 0xADE17D00u);
    const Testing::StreamRecord ifBranch = jumpAfter(addressOf(*command, ifPredicate), RecordKind::Branch);
    EXPECT_EQ(ifBranch.words,
              (std::vector<uint32_t>{0x20000000 | uint32_t(ifArguments.link >> 32), uint32_t(ifArguments.link)}));
    // True: the words of the if, right after the jump to the slot; false: the else's, right after its link, which
    // jumps to what follows the block.
    EXPECT_EQ(read64(ifArguments.trueTarget), ifBranch.address + 8);
    EXPECT_EQ(read64(ifArguments.trueTarget), addressOf(*command, launchOfWidth(*command, 2)));
    const Testing::StreamRecord elseLink = jumpAfter(addressOf(*command, launchOfWidth(*command, 2)), RecordKind::Jump);
    EXPECT_EQ(read64(ifArguments.falseTarget), elseLink.address + 8);
    EXPECT_EQ(read64(ifArguments.falseTarget), addressOf(*command, launchOfWidth(*command, 3)));
    const auto end = std::ranges::find(command->stream.records, RecordKind::End, &Testing::StreamRecord::kind);
    ASSERT_NE(end, command->stream.records.end());
    EXPECT_EQ(elseLink.target, end->address) << "the if's end closes its command, for the while's nest";

    // While: true runs the body, whose link goes back to the barrier before the predicate; false leaves past the link.
    command = &submission.commands[1];
    const Testing::Launch& whilePredicate = command->stream.launches.at(0);
    EXPECT_EQ(whilePredicate.grid, (Testing::Size3{1, 1, 1}));
    const PredicateArguments whileArguments = argumentsOf(*command, whilePredicate);
    EXPECT_EQ(whileArguments.value, _condition->gpuAddress() + 20);
    EXPECT_EQ(read32(whileArguments.reference), 9u);
    EXPECT_EQ(read64(whileArguments.trueTarget), addressOf(*command, launchOfWidth(*command, 5)));
    const Testing::StreamRecord loop = jumpAfter(addressOf(*command, launchOfWidth(*command, 5)), RecordKind::Jump);
    const Testing::StreamRecord& start = command->stream.records.at(whilePredicate.record - 1);
    EXPECT_EQ(start.kind, RecordKind::Barrier);
    EXPECT_EQ(loop.target, start.address);
    EXPECT_EQ(read64(whileArguments.falseTarget), loop.address + 8);
    EXPECT_EQ(read64(whileArguments.falseTarget), addressOf(*command, launchOfWidth(*command, 6)));
}

// The API's comparison names the program; the end of a do-while runs the program of its negation.
TEST_F(ComputeControlFlow, EachComparisonRunsItsPredicateProgram) {
    compiler().startLog();
    NVXComputeCommandEncoder& encoder = begin();
    const uint64_t comparisons[] = {1, 2, 3, 4, 5, 6, 0, 7};
    for (const uint64_t comparison : comparisons) {
        encoder.encodeStartIf(_condition.get(), 0, comparison, 1);
        EXPECT_TRUE(encoder.encodeEndIf());
    }
    for (const uint64_t comparison : comparisons) {
        encoder.encodeStartDoWhile();
        EXPECT_TRUE(encoder.encodeEndDoWhile(_condition.get(), 0, comparison, 1));
    }
    dispatch(1);
    const Testing::Submission submission = finish();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];

    // Each program is compiled once, at its first use.
    std::vector<uint32_t> compiled;
    for (const auto& request : compiler().requests(_ZVCStreamToken::ControlFlowPredicate))
        compiled.push_back(request.keyWords.at(2));
    EXPECT_EQ(compiled, (std::vector<uint32_t>{1, 2, 3, 4, 5, 0}));

    // Told apart by their shaders: the ifs' selectors, then the do-whiles'.
    const std::vector<uint32_t> selectors{1, 2, 3, 4, 5, 0, 0, 0, 0, 5, 4, 3, 2, 1, 1, 1};
    ASSERT_EQ(command.stream.launches.size(), selectors.size() + 1);
    std::map<uint32_t, uint64_t> shaderOf;
    for (size_t i = 0; i < selectors.size(); ++i) {
        SCOPED_TRACE(i);
        const Testing::StateLoadProgram* program =
            command.stream.programAt(command.stream.launches[i].stateLoadProgram);
        ASSERT_TRUE(program && program->shaderAddress);
        const auto [known, isNew] = shaderOf.emplace(selectors[i], *program->shaderAddress);
        EXPECT_EQ(known->second, *program->shaderAddress);
        if (!isNew) continue;
        for (const auto& [selector, shader] : shaderOf) {
            if (selector != selectors[i]) {
                EXPECT_NE(shader, *program->shaderAddress) << selector;
            }
        }
    }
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

// The predicate and the links leave the substreams; only the true way and an else's words begin with the select word.
// The end of an if and the start of a do-while write no words, so the way that skips an if to its end, the way from an
// if's words past its else and the way back to the start of a do-while reach the next launch itself.
TEST_F(ComputeControlFlow, TheWaysThatJumpPastABlockSelectNoSubstream) {
    enum class Block { If, IfElse, DoWhile };
    for (const Block block : {Block::If, Block::IfElse, Block::DoWhile}) {
        SCOPED_TRACE(static_cast<int>(block));
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.setSubstream(1);
        if (block == Block::DoWhile) {
            encoder.encodeStartDoWhile();
            dispatch(5);
            EXPECT_TRUE(encoder.encodeEndDoWhile(_condition.get(), 0, kLess, 9));
        } else {
            encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
            dispatch(5);
            if (block == Block::IfElse) {
                encoder.encodeStartElse();
                dispatch(7);
            }
            EXPECT_TRUE(encoder.encodeEndIf());
        }
        dispatch(6);
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        const auto& records = command.stream.records;
        uint64_t way = 0;
        if (block == Block::IfElse) {
            // The if's words end in the link that jumps past the else.
            const auto link = std::ranges::find_if(records, [&](const Testing::StreamRecord& record) {
                return record.kind == RecordKind::Jump &&
                       record.address > addressOf(command, launchOfWidth(command, 5));
            });
            ASSERT_NE(link, records.end());
            way = link->target;
        } else {
            const Testing::Launch& predicate = command.stream.launches.at(block == Block::DoWhile ? 1 : 0);
            ASSERT_EQ(predicate.grid, (Testing::Size3{1, 1, 1}));
            way = submission.read(argumentsOf(command, predicate).falseTarget, 8).at<uint64_t>(0);
        }
        EXPECT_EQ(way, addressOf(command, launchOfWidth(command, block == Block::DoWhile ? 5 : 6)));
    }
}

// The link that ends an if's words or a while's body leaves the substreams, and the words right after it, which the
// predicate's false way reaches, select the current one again: an else's words and what follows a while run on it.
TEST_F(ComputeControlFlow, TheElsesWordsAndTheWhilesExitSelectTheSubstreamAgain) {
    for (const bool isWhile : {false, true}) {
        SCOPED_TRACE(isWhile ? "while" : "else");
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.setSubstream(1);
        if (isWhile) {
            encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
            dispatch(5);
            EXPECT_TRUE(encoder.encodeEndWhile());
        } else {
            encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
            dispatch(5);
            encoder.encodeStartElse();
            dispatch(7);
            EXPECT_TRUE(encoder.encodeEndIf());
        }
        dispatch(6);
        const Testing::Submission submission = finish();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        const auto& records = command.stream.records;
        const Testing::Launch& predicate = command.stream.launches.at(0);
        ASSERT_EQ(predicate.grid, (Testing::Size3{1, 1, 1}));
        const uint64_t way = submission.read(argumentsOf(command, predicate).falseTarget, 8).at<uint64_t>(0);
        const auto target = std::ranges::find(records, way, &Testing::StreamRecord::address);
        ASSERT_NE(target, records.end());
        EXPECT_EQ(target->words, std::vector{0xA0000002u}) << "the false way runs outside the substream";
        ASSERT_NE(target + 1, records.end());
        EXPECT_EQ((target + 1)->address, addressOf(command, launchOfWidth(command, isWhile ? 6 : 7)));
    }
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

// A condition's 32-bit value is read by the GPU at its offset: one whose value does not lie wholly within its buffer
// fails the pass as one without a buffer does; one that ends at the buffer's end is sound.
TEST_F(ComputeControlFlow, AConditionPastItsBufferFailsThePass) {
    const uint64_t length = _condition->length();
    const std::pair<const char*, std::function<bool(NVXComputeCommandEncoder&, uint64_t)>> blocks[] = {
        {"if",
         [&](auto& encoder, uint64_t offset) {
             encoder.encodeStartIf(_condition.get(), offset, kEqual, 1);
             dispatch(2);
             return encoder.encodeEndIf();
         }},
        {"while",
         [&](auto& encoder, uint64_t offset) {
             encoder.encodeStartWhile(_condition.get(), offset, kEqual, 1);
             dispatch(2);
             return encoder.encodeEndWhile();
         }},
        {"do-while",
         [&](auto& encoder, uint64_t offset) {
             encoder.encodeStartDoWhile();
             dispatch(2);
             return encoder.encodeEndDoWhile(_condition.get(), offset, kEqual, 1);
         }},
    };
    for (const auto& [name, encode] : blocks) {
        for (const uint64_t offset : {length - 4, length - 3, length, ~uint64_t{0} - 1}) {
            SCOPED_TRACE(testing::Message() << name << " at " << offset);
            NVXComputeCommandEncoder& encoder = begin();
            dispatch(1);
            EXPECT_EQ(encode(encoder, offset), offset == length - 4);
            EXPECT_THAT(finish().problems, testing::IsEmpty());
        }
    }
}

// A do-while whose end is refused for its condition is closed all the same: only its nest fails, and the work after
// it keeps a command of its own.
TEST_F(ComputeControlFlow, ARefusedEndOfADoWhileLosesOnlyItsNest) {
    const uint64_t length = _condition->length();
    for (NVXBuffer* const condition : {static_cast<NVXBuffer*>(nullptr), _condition.get()}) {
        SCOPED_TRACE(condition ? "past its buffer" : "without a buffer");
        NVXComputeCommandEncoder& encoder = begin();
        dispatch(1);
        encoder.encodeStartDoWhile();
        dispatch(2);
        EXPECT_FALSE(encoder.encodeEndDoWhile(condition, length, kEqual, 1));
        dispatch(3);
        encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
        dispatch(4);
        EXPECT_TRUE(encoder.encodeEndIf()) << "a later nest is not failed by the refused end";
        const Testing::Submission submission = finish();
        EXPECT_THAT(submission.problems, testing::IsEmpty());

        const Kept ran = kept(submission);
        EXPECT_EQ(ran.skipped, 1u) << "the failed nest";
        EXPECT_EQ(ran.widths, (std::vector<std::vector<uint32_t>>{{1}, {3}, {0, 4}}));
    }
}

// A block refused for its condition inside a nest is closed by its own end, not by the block around it: the whole nest
// fails, and nothing placed in the outer block runs outside it.
TEST_F(ComputeControlFlow, ABlockRefusedInsideANestIsClosedByItsOwnEnd) {
    const std::pair<const char*, std::function<void(NVXComputeCommandEncoder&, NVXBuffer*)>> inner[] = {
        {"if",
         [&](auto& encoder, NVXBuffer* condition) {
             encoder.encodeStartIf(condition, _condition->length(), kEqual, 1);
             dispatch(3);
             EXPECT_FALSE(encoder.encodeEndIf());
         }},
        {"if with else",
         [&](auto& encoder, NVXBuffer* condition) {
             encoder.encodeStartIf(condition, _condition->length(), kEqual, 1);
             dispatch(3);
             encoder.encodeStartElse();
             dispatch(4);
             EXPECT_FALSE(encoder.encodeEndIf());
         }},
        {"while",
         [&](auto& encoder, NVXBuffer* condition) {
             encoder.encodeStartWhile(condition, _condition->length(), kEqual, 1);
             dispatch(3);
             EXPECT_FALSE(encoder.encodeEndWhile());
         }},
    };
    for (const auto& [name, encodeInner] : inner) {
        for (NVXBuffer* const condition : {static_cast<NVXBuffer*>(nullptr), _condition.get()}) {
            SCOPED_TRACE(testing::Message() << name << (condition ? " past its buffer" : " without a buffer"));
            NVXComputeCommandEncoder& encoder = begin();
            dispatch(1);
            encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
            dispatch(2);
            encodeInner(encoder, condition);
            dispatch(5);
            EXPECT_FALSE(encoder.encodeEndWhile());
            dispatch(6);
            const Testing::Submission submission = finish();
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            EXPECT_EQ(kept(submission).widths, (std::vector<std::vector<uint32_t>>{{1}, {6}}));
        }
    }
}

// A section of virtual substreams records its words in memory that the GPU never sees, so no block may take an
// address inside one as a target: a block whose start or end lies in a section fails the pass, with its report, and
// nothing in the command jumps into the recording.
TEST_F(ComputeControlFlow, ABlockThatCrossesASectionFailsThePass) {
    const std::vector<std::pair<const char*, std::function<bool(NVXComputeCommandEncoder&)>>> cases{
        {"the end of an if",
         [&](auto& encoder) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             encoder.beginVirtualSubstream();
             dispatch(2);
             const bool ended = encoder.encodeEndIf();
             dispatch(3);
             encoder.endVirtualSubstream();
             return ended;
         }},
        {"the end of an if after its else",
         [&](auto& encoder) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             dispatch(2);
             encoder.encodeStartElse();
             encoder.beginVirtualSubstream();
             dispatch(3);
             const bool ended = encoder.encodeEndIf();
             encoder.endVirtualSubstream();
             return ended;
         }},
        {"the start of a do-while",
         [&](auto& encoder) {
             encoder.beginVirtualSubstream();
             encoder.encodeStartDoWhile();
             dispatch(2);
             encoder.endVirtualSubstream();
             return encoder.encodeEndDoWhile(_condition.get(), 0, kEqual, 1);
         }},
        {"the end of a while",
         [&](auto& encoder) {
             encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
             encoder.beginVirtualSubstream();
             dispatch(2);
             const bool ended = encoder.encodeEndWhile();
             encoder.endVirtualSubstream();
             return ended;
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        Platform::startRecordingEvents();
        NVXComputeCommandEncoder& encoder = begin(2);
        dispatch(1);
        EXPECT_FALSE(encode(encoder));
        const Testing::Submission submission = finish();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto reports = Platform::takeRecordedEvents().failureReports;
        EXPECT_TRUE(std::ranges::any_of(reports, [](const auto& report) {
            return report.message == "control flow inside virtual substreams fails the pass";
        }));
    }
}

// Outside any nest a misplaced call fails a nest of its own: it reports false, and the work before it and after it
// keeps its command.
TEST_F(ComputeControlFlow, AMisplacedCallOutsideANestLosesNoWork) {
    const std::vector<std::pair<const char*, std::function<bool(NVXComputeCommandEncoder&)>>> cases{
        {"an else with no if",
         [](auto& encoder) {
             encoder.encodeStartElse();
             return false;
         }},
        {"the end of an if with no if", [](auto& encoder) { return encoder.encodeEndIf(); }},
        {"the end of a while with no while", [](auto& encoder) { return encoder.encodeEndWhile(); }},
        {"the end of a do-while with no do-while",
         [&](auto& encoder) { return encoder.encodeEndDoWhile(_condition.get(), 0, kEqual, 1); }},
        {"the end of a do-while without a buffer",
         [](auto& encoder) { return encoder.encodeEndDoWhile(nullptr, 0, kEqual, 1); }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        NVXComputeCommandEncoder& encoder = begin();
        dispatch(1);
        EXPECT_FALSE(encode(encoder));
        dispatch(3);
        encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
        dispatch(4);
        EXPECT_TRUE(encoder.encodeEndIf()) << "a later nest is not failed by the misplaced call";
        const Testing::Submission submission = finish();

        std::vector<uint32_t> kept;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                EXPECT_THAT(widths(command), testing::IsEmpty()) << "a skipped command held work";
                continue;
            }
            for (const uint32_t width : widths(command)) kept.push_back(width);
        }
        EXPECT_EQ(kept, (std::vector<uint32_t>{1, 3, 0, 4}));
    }
}

// A block refused for its condition at the top is a nest of its own that fails, as it is one level deeper: its body
// never runs, with or without an else, and the work before and after it keeps its command.
TEST_F(ComputeControlFlow, ABlockRefusedAtTheTopRunsNoneOfItsBody) {
    const std::pair<const char*, std::function<bool(NVXComputeCommandEncoder&, NVXBuffer*, uint64_t)>> blocks[] = {
        {"if",
         [&](auto& encoder, NVXBuffer* condition, uint64_t offset) {
             encoder.encodeStartIf(condition, offset, kEqual, 1);
             dispatch(2);
             return encoder.encodeEndIf();
         }},
        {"if with else",
         [&](auto& encoder, NVXBuffer* condition, uint64_t offset) {
             encoder.encodeStartIf(condition, offset, kEqual, 1);
             dispatch(2);
             encoder.encodeStartElse();
             dispatch(3);
             return encoder.encodeEndIf();
         }},
        {"while",
         [&](auto& encoder, NVXBuffer* condition, uint64_t offset) {
             encoder.encodeStartWhile(condition, offset, kEqual, 1);
             dispatch(2);
             return encoder.encodeEndWhile();
         }},
    };
    for (const auto& [name, encode] : blocks) {
        for (NVXBuffer* const condition : {static_cast<NVXBuffer*>(nullptr), _condition.get()}) {
            for (const bool workBefore : {true, false}) {
                SCOPED_TRACE(testing::Message() << name << (condition ? " past its buffer" : " without a buffer")
                                                << (workBefore ? ", after work" : ", first in the pass"));
                NVXComputeCommandEncoder& encoder = begin();
                if (workBefore) dispatch(1);
                EXPECT_FALSE(encode(encoder, condition, _condition->length()));
                dispatch(4);
                encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
                dispatch(5);
                EXPECT_TRUE(encoder.encodeEndIf()) << "a later nest is not failed by the refused block";
                const Testing::Submission submission = finish();
                EXPECT_THAT(submission.problems, testing::IsEmpty());

                const Kept ran = kept(submission);
                EXPECT_EQ(ran.skipped, 1u) << "the refused block's own command";
                std::vector<std::vector<uint32_t>> expected{{4}, {0, 5}};
                if (workBefore) expected.insert(expected.begin(), {1});
                EXPECT_EQ(ran.widths, expected);
            }
        }
    }
}

// Under every pressure setting a refused block still runs none of its body, at the top and with blocks nested under
// it, on a substream, in a section and left open at the end of its encoder; and whatever the refusals skip, the first
// command that runs carries the first-command mark.
TEST_F(ComputeControlFlow, ARefusedBlockRunsNoneOfItsBodyUnderEveryPressure) {
    const auto shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    // Widths apart from the shaping kernel's, which runs where the indirect dispatches of a batch lie.
    constexpr uint32_t kBefore = 101, kBody = 102, kElse = 103, kAfter = 104, kSection = 105, kInSection = 106,
                       kLeftOpen = 107;
    size_t launchesAfter = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        std::vector<Ref<NVXBuffer>> buffers;
        const auto next = [&] { return buffers.emplace_back(newBuffer()).get(); };
        const auto fence = device().newFence();
        const auto commandBuffer = queue()->commandBuffer();
        for (int e = 0; e < 4; ++e) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(
                {.dispatchType = e % 2 ? NVXDispatchType::Concurrent : NVXDispatchType::Serial,
                 .substreamCount = e >= 2 ? 2u : 0u});
            const auto launch = [&](uint32_t width) { encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1}); };
            const auto shapedLaunch = [&] {
                encoder->setComputePipelineState(shaped.get());
                encoder->dispatchThreadsWithIndirectBuffer(next(), 0);
                encoder->setComputePipelineState(_kernel.get());
            };
            encoder->waitForFence(fence.get());
            encoder->setComputePipelineState(_kernel.get());
            launch(kBefore);
            if (e >= 2) encoder->setSubstream(1);
            encoder->encodeStartIf(nullptr, 0, kEqual, 1);
            launch(kBody);
            encoder->encodeStartWhile(next(), 0, kEqual, 1);
            shapedLaunch();
            encoder->encodeEndWhile();
            encoder->encodeStartElse();
            launch(kElse);
            EXPECT_FALSE(encoder->encodeEndIf());
            shapedLaunch();
            NVXBuffer* const condition = next();
            encoder->encodeStartWhile(condition, condition->length(), kEqual, 1);
            launch(kBody);
            EXPECT_FALSE(encoder->encodeEndWhile());
            launch(kAfter);
            if (e == 3) {
                encoder->beginVirtualSubstream();
                launch(kSection);
                encoder->encodeStartIf(nullptr, 0, kEqual, 1);
                launch(kInSection);
                EXPECT_FALSE(encoder->encodeEndIf());
                encoder->endVirtualSubstream();
            }
            encoder->encodeStartIf(nullptr, 0, kEqual, 1);
            launch(kLeftOpen);
            encoder->updateFence(fence.get());
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        failPooledBuffer(0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool seenRunning = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
            for (const uint32_t width : widths(command)) {
                EXPECT_THAT(width, testing::Not(testing::AnyOf(kBody, kElse, kInSection, kLeftOpen)));
                if (width == kAfter) ++launchesAfter;
            }
        }
    }
    EXPECT_GT(launchesAfter, 0u) << "work after the refused blocks runs";
}

// A nest that is well formed costs the work around it nothing under any pressure: what runs before and after it runs
// where it runs without the nest, and the nest's body runs both ways or not at all. Serial and concurrent passes, a
// hardware substream and the sampled encoder each take the predicate's words their own way.
TEST_F(ComputeControlFlow, AWellFormedNestLosesNoWorkAroundItUnderEveryPressure) {
    const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
    constexpr uint32_t kBefore = 101, kBody = 102, kElse = 103, kAfter = 104, kLoop = 105;
    enum Encoder { kSerial, kConcurrent, kSubstream, kSampled };
    for (const Encoder kind : {kSerial, kConcurrent, kSubstream, kSampled}) {
        size_t nestsRun = 0;
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            std::map<bool, std::multiset<uint32_t>> around;
            for (const bool withNest : {false, true}) {
                SCOPED_TRACE(testing::Message() << "encoder " << kind << ", setting " << setting
                                                << (withNest ? ", with the nest" : ", alone"));
                applyPressure(setting);
                std::vector<Ref<NVXBuffer>> buffers;
                const auto next = [&] { return buffers.emplace_back(newBuffer()).get(); };
                std::vector<uint8_t> ring(64 * 24);
                const auto commandBuffer = queue()->commandBuffer();
                const Ref<NVXComputeCommandEncoder> encoder =
                    kind == kSampled
                        ? commandBuffer->sampledComputeCommandEncoderWithProgramInfoBuffer({ring.data(), 64})
                        : commandBuffer->computeCommandEncoderWithDispatchType(
                              kind == kConcurrent ? NVXDispatchType::Concurrent : NVXDispatchType::Serial,
                              kind == kSubstream ? 2 : 0);
                if (kind == kSubstream) encoder->setSubstream(1);
                encoder->setComputePipelineState(reader.get());
                const auto launch = [&](uint32_t width) {
                    encoder->setBuffer(next(), 0, 0);
                    encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1});
                };
                launch(kBefore);
                launch(kBefore);
                if (withNest) {
                    encoder->encodeStartIf(next(), 0, kEqual, 1);
                    launch(kBody);
                    encoder->encodeStartWhile(next(), 0, kLess, 3);
                    launch(kLoop);
                    encoder->encodeEndWhile();
                    encoder->encodeStartElse();
                    launch(kElse);
                    encoder->encodeEndIf();
                    encoder->encodeStartDoWhile();
                    launch(kLoop);
                    encoder->encodeEndDoWhile(next(), 0, kLess, 3);
                }
                launch(kAfter);
                launch(kAfter);
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                failPooledBuffer(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    const std::vector<uint32_t> run = widths(command);
                    const bool body = std::ranges::count(run, kBody) != 0;
                    EXPECT_EQ(body, std::ranges::count(run, kElse) != 0) << "both ways of the if, or neither";
                    nestsRun += body;
                    for (const uint32_t width : run) {
                        if (width == kBefore || width == kAfter) around[withNest].insert(width);
                    }
                }
            }
            EXPECT_EQ(around[true], around[false]) << "encoder " << kind << ", setting " << setting;
        }
        EXPECT_GT(nestsRun, kPressureSettings / 2) << "encoder " << kind << ": most settings run the nest";
    }
}

// A nest begins a command of its own only when the pass already holds work: the shaping kernel that a concurrent pass
// opens with is not work.
TEST_F(ComputeControlFlow, OnlyANestAfterWorkBeginsANewCommand) {
    const struct {
        const char* name;
        bool dispatchFirst;
        size_t commands;
    } cases[] = {
        {"a nest that begins the pass", false, 1},
        {"a nest after a dispatch", true, 2},
    };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << (type == NVXDispatchType::Serial ? "serial, " : "concurrent, ") << c.name);
            NVXComputeCommandEncoder& encoder = begin(0, type);
            if (c.dispatchFirst) dispatch(1);
            encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
            dispatch(2);
            EXPECT_TRUE(encoder.encodeEndIf());
            const Testing::Submission submission = finish();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), c.commands);
            for (const Testing::Command& command : submission.commands) EXPECT_FALSE(command.isSkipped);
            EXPECT_THAT(widths(submission.commands.back()), testing::Contains(2u)) << "the nest's dispatch runs";
        }
    }
}

// A failed nest that begins the pass is skipped with the encoder's first command: the fences that the encoder waits
// for go on to the first command that runs.
TEST_F(ComputeControlFlow, ASkippedFirstCommandHandsItsFenceWaitsOn) {
    const std::vector<Opening> cases = failedOpenings();
    const auto waited = device().newFence();
    const uint32_t fence = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        NVXComputeCommandEncoder& encoder = begin();
        encoder.waitForFence(waited.get());
        encode(encoder);
        dispatch(3);
        const Testing::Submission submission = finish();
        const auto ran = std::ranges::find(submission.commands, false, &Testing::Command::isSkipped);
        ASSERT_NE(ran, submission.commands.end());
        EXPECT_EQ(widths(*ran), std::vector{3u});
        EXPECT_THAT(ran->fences.waitsBeforeFirst, testing::ElementsAre(fence));
    }
}

// The same holds for the pass's counter samples, and a split before any work leaves a skipped first command too: the
// first command that runs takes the start of the pass's samples.
TEST_F(ComputeControlFlow, ASkippedFirstCommandHandsItsCounterSamplesOn) {
    using Sample = std::array<uint32_t, 3>;
    constexpr size_t kSample = offsetof(ZVKComputeCommandRec, counterSample);
    std::vector<Opening> cases = failedOpenings();
    cases.emplace_back("a split before any work", [](auto& encoder) { encoder.insertSplit(); });
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        NVXComputePassDescriptor pass;
        const auto samples = device().newCounterSampleBufferWithDescriptor(
            {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
        pass.sampleBufferAttachments[0] = {samples, 3, 7};
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDescriptor(pass);
        _encoder->setComputePipelineState(_kernel.get());
        encode(*_encoder);
        dispatch(3);
        const Testing::Submission submission = finish();
        const auto ran = std::ranges::find(submission.commands, false, &Testing::Command::isSkipped);
        ASSERT_NE(ran, submission.commands.end());
        EXPECT_EQ(widths(*ran), std::vector{3u});
        const auto sample = ran->body.at<Sample>(kSample);
        EXPECT_NE(sample[0], 0xFFFFFFFFu);
        EXPECT_EQ(sample[1], 3u);
        EXPECT_EQ(sample[2], 7u);
    }
}

// A concurrent pass shares one shaping kernel among the indirect dispatches of a batch. A batch opened inside a
// block's body runs only on that way through it, so no dispatch on another way, or after the block, may join it; and a
// loop's body may change the arguments that its dispatches read the next time round, so its dispatches are shaped
// inside it: each shaped dispatch's nearest shaping kernel before it lies in exactly the bodies that hold the dispatch.
TEST_F(ComputeControlFlow, AShapedDispatchNeverReliesOnAShapingKernelOfAnotherWay) {
    const auto shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    const std::vector<std::pair<const char*, std::function<void(NVXComputeCommandEncoder&, NVXBuffer*)>>> cases{
        {"in the else of an if whose body opened the batch",
         [&](auto& encoder, NVXBuffer* arguments) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers);
             encoder.encodeStartElse();
             encoder.dispatchThreadsWithIndirectBuffer(arguments, 0);
             EXPECT_TRUE(encoder.encodeEndIf());
         }},
        {"after an if whose body opened the batch",
         [&](auto& encoder, NVXBuffer* arguments) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers);
             EXPECT_TRUE(encoder.encodeEndIf());
             encoder.dispatchThreadsWithIndirectBuffer(arguments, 0);
         }},
        {"in a loop's body",
         [&](auto& encoder, NVXBuffer* arguments) {
             encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
             encoder.dispatchThreadsWithIndirectBuffer(arguments, 0);
             EXPECT_TRUE(encoder.encodeEndWhile());
         }},
        {"in a do-while loop's body",
         [&](auto& encoder, NVXBuffer* arguments) {
             encoder.encodeStartDoWhile();
             encoder.dispatchThreadsWithIndirectBuffer(arguments, 0);
             EXPECT_TRUE(encoder.encodeEndDoWhile(_condition.get(), 0, kEqual, 1));
         }},
        {"after a loop whose body opened the batch",
         [&](auto& encoder, NVXBuffer* arguments) {
             encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
             encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers);
             EXPECT_TRUE(encoder.encodeEndWhile());
             encoder.dispatchThreadsWithIndirectBuffer(arguments, 0);
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        const auto arguments = newBuffer();
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        _encoder->setComputePipelineState(shaped.get());
        encode(*_encoder, arguments.get());
        _encoder->endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The nest begins the pass, in its first command.
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];

        // The bodies: of an if or a while from the predicate's true target to its false one; of a do-while from its
        // false target, the loop's start, to the true one.
        std::vector<std::pair<uint64_t, uint64_t>> bodies;
        std::vector<uint64_t> kernels;
        const Testing::Launch* dispatch = nullptr;
        for (const Testing::Launch& launch : command.stream.launches) {
            if (launch.grid == Testing::Size3{1, 1, 1} && launch.threadgroup == Testing::Size3{1, 1, 1}) {
                const PredicateArguments slots = argumentsOf(command, launch);
                const uint64_t onTrue = submission.read(slots.trueTarget, 8).at<uint64_t>(0);
                const uint64_t onFalse = submission.read(slots.falseTarget, 8).at<uint64_t>(0);
                bodies.emplace_back(std::min(onTrue, onFalse), std::max(onTrue, onFalse));
            } else if (launch.grid == Testing::Size3{96, 1, 1}) {
                kernels.push_back(addressOf(command, launch));
            } else if (launch.indirectAddress) {
                dispatch = &launch;
            }
        }
        ASSERT_TRUE(dispatch);
        ASSERT_EQ(bodies.size(), 1u);
        if (dispatch->indirectAddress == arguments->gpuAddress()) continue;  // not shaped
        const uint64_t at = addressOf(command, *dispatch);
        uint64_t nearest = 0;
        for (const uint64_t kernel : kernels) {
            if (kernel < at) nearest = std::max(nearest, kernel);
        }
        ASSERT_NE(nearest, 0u) << "a shaped dispatch with no shaping kernel before it";
        for (const auto& [body, end] : bodies) {
            const bool holdsKernel = nearest >= body && nearest < end;
            const bool holdsDispatch = at >= body && at < end;
            EXPECT_FALSE(holdsKernel && !holdsDispatch) << "the dispatch's record is shaped only on another way";
            EXPECT_FALSE(holdsDispatch && !holdsKernel) << "each time round, the record is shaped before the body";
        }
    }
}

// The patch programs of a concurrent pass's indirect command executions run where the stream jumps to them, once for
// the executions up to the next barrier. That jump must lie on every way to an execution whose slices it rewrites: in
// exactly the bodies that hold the execution.
TEST_F(ComputeControlFlow, EveryIndirectExecutionIsPatchedOnItsOwnWay) {
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 16, {});
    using Encode = std::function<void(NVXComputeCommandEncoder&, NVXRange, NVXRange)>;
    const std::vector<std::pair<const char*, Encode>> cases{
        {"in an if and its else",
         [&](auto& encoder, NVXRange first, NVXRange second) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             encoder.executeCommandsInBuffer(commands.get(), first);
             encoder.encodeStartElse();
             encoder.executeCommandsInBuffer(commands.get(), second);
             EXPECT_TRUE(encoder.encodeEndIf());
         }},
        {"in an if and after it",
         [&](auto& encoder, NVXRange first, NVXRange second) {
             encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
             encoder.executeCommandsInBuffer(commands.get(), first);
             EXPECT_TRUE(encoder.encodeEndIf());
             encoder.executeCommandsInBuffer(commands.get(), second);
         }},
        {"in a loop and after it",
         [&](auto& encoder, NVXRange first, NVXRange second) {
             encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
             encoder.executeCommandsInBuffer(commands.get(), first);
             EXPECT_TRUE(encoder.encodeEndWhile());
             encoder.executeCommandsInBuffer(commands.get(), second);
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        _commandBuffer = queue()->commandBuffer();
        _encoder = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        _encoder->setComputePipelineState(_kernel.get());
        encode(*_encoder, NVXRange{0, 2}, NVXRange{4, 3});
        const Testing::Submission submission = finish();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Testing::Command& command = submission.commands.back();
        const std::vector<Testing::StreamRecord>& records = command.stream.records;

        std::vector<std::pair<uint64_t, uint64_t>> bodies;
        for (const Testing::Launch& launch : command.stream.launches) {
            if (launch.grid != Testing::Size3{1, 1, 1} || launch.threadgroup != Testing::Size3{1, 1, 1}) continue;
            const PredicateArguments slots = argumentsOf(command, launch);
            const uint64_t onTrue = submission.read(slots.trueTarget, 8).at<uint64_t>(0);
            const uint64_t onFalse = submission.read(slots.falseTarget, 8).at<uint64_t>(0);
            bodies.emplace_back(std::min(onTrue, onFalse), std::max(onTrue, onFalse));
        }
        ASSERT_EQ(bodies.size(), 1u);

        // The jump into the side stream that holds each range's patch program: the nearest one before it that lies in
        // the pass's own stream, away from the side stream's buffer.
        std::map<uint32_t, uint64_t> patchedAt;
        for (const Testing::Launch& launch : command.stream.launches) {
            if (launch.grid[0] != 2 && launch.grid[0] != 3) continue;
            const uint64_t sideStream = records[launch.record].address;
            const auto inStream = [&](uint64_t address) {
                return (address > sideStream ? address - sideStream : sideStream - address) > 0x1000;
            };
            for (size_t i = launch.record; i-- > 0;) {
                if (records[i].kind == RecordKind::Jump && inStream(records[i].address)) {
                    patchedAt[launch.grid[0]] = records[i].address;
                    break;
                }
            }
        }
        const auto& [body, end] = bodies[0];
        const auto inBody = [&](uint64_t address) { return address >= body && address < end; };
        // Which execution is which: the first range's call comes first in the stream.
        std::vector<uint64_t> callsAt;
        for (const Testing::StreamRecord& call : records) {
            if (call.kind == RecordKind::IndirectCall) callsAt.push_back(call.address);
        }
        std::ranges::sort(callsAt);
        ASSERT_EQ(callsAt.size(), 2u);
        ASSERT_EQ(patchedAt.size(), 2u);
        EXPECT_EQ(inBody(patchedAt[2]), inBody(callsAt[0])) << "the first range is patched on another way";
        EXPECT_EQ(inBody(patchedAt[3]), inBody(callsAt[1])) << "the second range is patched on another way";
    }
}

// The end of an if that closes a while fails its nest, whose command is skipped, but closes it: the work before the
// nest and after it survives.
TEST_F(ComputeControlFlow, TheEndOfAnIfThatClosesAWhileLosesOnlyTheNest) {
    NVXComputeCommandEncoder& encoder = begin();
    dispatch(1);
    encoder.encodeStartWhile(_condition.get(), 0, kEqual, 1);
    dispatch(2);
    EXPECT_FALSE(encoder.encodeEndIf());
    dispatch(3);
    encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
    dispatch(4);
    EXPECT_TRUE(encoder.encodeEndIf());
    const Testing::Submission submission = finish();

    const Kept ran = kept(submission);
    EXPECT_EQ(ran.skipped, 1u) << "the failed nest";
    EXPECT_EQ(ran.widths, (std::vector<std::vector<uint32_t>>{{1}, {3}, {0, 4}}));
}

// A block cannot restart its pass: a dispatch in it whose grid record finds no room fails the nest, and its command is
// skipped and said to have lost work, although the dispatch wrote nothing before it was refused.
TEST_F(ComputeControlFlow, ADispatchRefusedInsideABlockIsReportedLost) {
    NVXComputeCommandEncoder& encoder = begin();
    testing::internal::CaptureStderr();
    encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
    // The shader-data pool, where the grid record goes, keeps less room than the record needs, and cannot grow.
    DataBufferAllocator& pools = static_cast<ZVKW9XFamilyComputeContext&>(encoder).context().common.allocator;
    const uint64_t left = pools.bytesLeft(Pool::ShaderData);
    const bool filled = left > 8 && pools.allocate(Pool::ShaderData, left - 8).cpuAddress;
    failPooledBuffer(1);
    dispatch(2);
    failPooledBuffer(0);
    const bool ended = encoder.encodeEndIf();
    dispatch(3);
    const Testing::Submission submission = finish();
    const std::string said = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(filled);
    EXPECT_FALSE(ended);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    constexpr std::string_view kReport = "could not hold all of its work";
    const size_t at = said.find(kReport);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(kReport, at + 1), std::string::npos) << said;
    EXPECT_EQ(kept(submission).widths, (std::vector<std::vector<uint32_t>>{{3}}))
        << "only the work after the nest runs";
}

// Bytes that find no room inside a block fail the nest, whose command is skipped. The dispatches after the nest run in
// a new command, with what the application bound last: the refused bytes, at an offset given since, or what replaced
// them.
TEST_F(ComputeControlFlow, BytesRefusedInsideABlockReachTheDispatchesAfterTheNest) {
    // Slot 40 is also where a stage-in region is bound.
    _kernel = pipeline({.name = "b", .buffers = {{.index = 2}, {.index = ComputeSlot::kStageInRegion}}});
    constexpr uint64_t kEarlier = 0x1111, kRefused[] = {0x2222, 0x4444}, kLater = 0x3333;
    const Ref<NVXBuffer> later = newBuffer();
    *static_cast<uint64_t*>(later->contents()) = kLater;
    const struct {
        const char* name;
        uint32_t slot;
        std::function<void(NVXComputeCommandEncoder&)> after;
        uint64_t read;
    } cases[] = {
        {"refused last", 2, [](NVXComputeCommandEncoder&) {}, kRefused[0]},
        {"an offset into them", 2, [](NVXComputeCommandEncoder& encoder) { encoder.setBufferOffset(8, 2); },
         kRefused[1]},
        {"bytes set again", 2, [&](NVXComputeCommandEncoder& encoder) { encoder.setBytes(&kLater, sizeof kLater, 2); },
         kLater},
        {"a buffer set in their place", 2,
         [&](NVXComputeCommandEncoder& encoder) { encoder.setBuffer(later.get(), 0, 2); }, kLater},
        // The tools index of user slot 2.
        {"a tools buffer set in their place", 2,
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.useResource(later.get(), NVXResourceUsage::Read);
             encoder.setToolsDispatchBufferSPI(later->gpuAddress(), 2 - 68);
         },
         kLater},
        {"refused last at the stage-in slot", ComputeSlot::kStageInRegion, [](NVXComputeCommandEncoder&) {},
         kRefused[0]},
        {"a stage-in buffer set in their place", ComputeSlot::kStageInRegion,
         [&](NVXComputeCommandEncoder& encoder) { encoder.setStageInRegionWithIndirectBuffer(later.get(), 0); },
         kLater},
        // Its first two words are the origin's x and y.
        {"a stage-in region set in their place", ComputeSlot::kStageInRegion,
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.setStageInRegion({{kLater, 0, 0}, {1, 1, 1}});
         },
         kLater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVXComputeCommandEncoder& encoder = begin();
        ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(encoder).context();
        encoder.setBytes(&kEarlier, sizeof kEarlier, c.slot);
        dispatch(1);
        encoder.encodeStartIf(_condition.get(), 0, kEqual, 1);
        // The pool that holds the copies keeps less room than they need, and cannot grow once.
        DataBufferAllocator& pools = context.common.allocator;
        const uint64_t left = pools.bytesLeft(Pool::ShaderData);
        ASSERT_TRUE(left > 8 && pools.allocate(Pool::ShaderData, left - 8).cpuAddress);
        failPooledBuffer(1);
        encoder.setBytes(kRefused, sizeof kRefused, c.slot);
        failPooledBuffer(0);
        c.after(encoder);
        EXPECT_FALSE(encoder.encodeEndIf());
        dispatch(3);
        const uint64_t read = c.slot == 2 ? context.bindings.userTable()->bufferAddresses[2]
                                          : context.driverTable.buffers.address(c.slot);
        const Testing::Submission submission = finish();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(kept(submission).widths, (std::vector<std::vector<uint32_t>>{{1}, {3}}));
        EXPECT_EQ(submission.read(read, sizeof(uint64_t)).at<uint64_t>(0), c.read);
    }
}

// A nest of blocks runs in one command, which a split would cut in two: the request is reported and passed over, and
// every way through the nest still reaches its launches and the end of its own command.
TEST_F(ComputeControlFlow, ASplitInsideABlockIsPassedOver) {
    Platform::startRecordingEvents();
    NVXComputeCommandEncoder& encoder = begin();
    dispatch(1);
    encoder.encodeStartIf(_condition.get(), 0, kEqual, 7);
    dispatch(2);
    encoder.insertSplit();
    dispatch(3);
    EXPECT_TRUE(encoder.encodeEndIf());
    encoder.insertSplit();
    dispatch(4);
    const Testing::Submission submission = finish();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 3u);
    EXPECT_EQ(widths(submission.commands[0]), std::vector{1u});
    const Testing::Command& nest = submission.commands[1];
    EXPECT_FALSE(nest.isSkipped);
    EXPECT_EQ(widths(nest), (std::vector<uint32_t>{0, 2, 3})) << "the split outside the nest still splits";
    EXPECT_EQ(widths(submission.commands[2]), std::vector{4u});
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].message, testing::HasSubstr("insertSplit"));
}

// Blocks still open at the end of an encoder have no end to jump to: their nest is reported and fails alone, and the
// next encoder, coalesced into the same command or not, goes on in a pass of its own that can still be split.
TEST_F(ComputeControlFlow, BlocksLeftOpenAtTheEndOfAnEncoderLoseOnlyTheirNest) {
    constexpr uint32_t kNext = 300;
    shrinkResourceList(256);
    const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
    for (const bool withElse : {false, true}) {
        SCOPED_TRACE(withElse);
        Platform::startRecordingEvents();
        NVXComputeCommandEncoder& encoder = begin();
        dispatch(1);
        encoder.encodeStartIf(_condition.get(), 0, kEqual, 7);
        dispatch(2);
        if (withElse) encoder.encodeStartElse();
        dispatch(3);
        encoder.endEncoding();

        const auto next = _commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        next->setComputePipelineState(reader.get());
        std::vector<Ref<NVXBuffer>> inputs;
        for (uint32_t width = 10; width < 10 + kNext; ++width) {
            inputs.push_back(newBuffer());
            next->setBuffer(inputs.back().get(), 0, 0);
            next->dispatchThreadgroups({width, 1, 1}, {32, 1, 1});
        }
        next->endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);

        std::vector<uint32_t> kept;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const uint32_t width : widths(command)) kept.push_back(width);
        }
        std::vector<uint32_t> expected{1};
        for (uint32_t width = 10; width < 10 + kNext; ++width) expected.push_back(width);
        EXPECT_EQ(kept, expected);
        EXPECT_GT(submission.commands.size(), 3u) << "the next encoder's list is split";
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_THAT(reports[0].message, testing::HasSubstr("endEncoding"));
    }
}

}  // namespace
}  // namespace ZVK
