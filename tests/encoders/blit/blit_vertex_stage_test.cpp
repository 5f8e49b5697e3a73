// Vertex-stage blits of the legacy back end: copies and resets of indirect commands, and copies of multisampled
// textures into buffer rows that no texture can be laid over.
#include <nuvra/blit_encoder.h>
#include <nuvra/indirect_command_buffer.h>

#include <array>
#include <functional>
#include <set>
#include <string>

#include "encoders/blit/zvka_blit_encoder.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_render_command.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "resources/zvka_buffer.h"
#include "tests/command/command_fixture.h"
#include "tests/encoders/common/overlapping_command_copies.h"
#include "tests/encoders/common/pressure_sweep.h"

namespace {

using Testing::CommandKind;
using Testing::RecordKind;

TEST(VertexStageBlitKeys, TextureToBufferKeysFollowTheSourceTypeSamplesAndOrigin) {
    struct Case {
        NVXTextureType type;
        uint32_t samples, elementBytes, format;
        bool offset;
        uint32_t key;
    };
    const Case cases[] = {
        {NVXTextureType::Type2D, 1, 1, 0, false, 2},
        {NVXTextureType::Type2D, 1, 4, 3, false, 2 | 2 << 8 | 3 * 8},
        {NVXTextureType::Type2DArray, 1, 8, 31, true, 3 | 3 << 8 | 31 * 8 | 0x2000000},
        {NVXTextureType::Type3D, 1, 2, 33, false, 3 | 1 << 8 | 1 * 8},  // the format keeps 5 bits
        {NVXTextureType::TypeCube, 1, 4, 0, false, 0 | 2 << 8},
        {NVXTextureType::Type2DMultisample, 4, 4, 0, false, 2 | 4 << 8 | 2 << 23},
        {NVXTextureType::Type2DMultisample, 2, 3, 1, true, 2 | 3 << 8 | 1 << 23 | 8 | 0x2000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blitTextureToBufferVertexKey(c.type, c.samples, c.elementBytes, c.format, c.offset), c.key)
            << static_cast<int>(c.type) << " " << c.samples << " x " << c.elementBytes;
    }
}

TEST(VertexStageBlitKeys, IndirectCommandKeysSayCopyOrResetAndComputeCommands) {
    EXPECT_EQ(indirectCommandsVertexKey(false, true), 0x08000004u);
    EXPECT_EQ(indirectCommandsVertexKey(false, false), 4u);
    EXPECT_EQ(indirectCommandsVertexKey(true, false), 5u);
    EXPECT_EQ(indirectCommandsVertexKey(true, true), 0x08000005u);
}

class VertexStageBlits : public CommandFixture {
protected:
    // The render record, from its vertex part.
    static constexpr size_t kPerGroupBlock = 552, kPerGroupValid = 560, kSkipsVertexWork = 572, kIsSmall = 583,
                            kIsBlit = 586, kVertexCounters = 588, kSkipsFragmentWork = 1574, kFragmentCounters = 1592,
                            kSplitPrograms = 1696, kPrograms = 816;

    Testing::Submission encode(const std::function<void(NVXBlitCommandEncoder&)>& body) {
        const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        body(*encoder);
        encoder->endEncoding();
        return commit(commandBuffer);
    }
    // A 32 by 32 RGBA8 texture of four samples a texel.
    Ref<NVXTexture> newMultisampledTexture() {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = NVXTextureType::Type2DMultisample;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 32;
        descriptor.sampleCount = 4;
        return device().newTextureWithDescriptor(descriptor);
    }
    Ref<NVXIndirectCommandBuffer> newCommands(NVXIndirectCommandType type) {
        return device().newIndirectCommandBufferWithDescriptor({.commandTypes = type,
                                                                .maxVertexBufferBindCount = 2,
                                                                .maxFragmentBufferBindCount = 2,
                                                                .maxKernelBufferBindCount = 2},
                                                               6000, {});
    }
    static uint64_t backing(const Ref<NVXIndirectCommandBuffer>& buffer) {
        return static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).backingBuffer().gpuAddress();
    }

    // The words that the vertex program of the command's one draw loads, register by register.
    static std::vector<uint32_t> uniformsOf(const Testing::Command& command) {
        const Testing::Stream& stream = command.stream;
        if (stream.draws.size() != 1) return {};
        const Testing::StreamRecord* record = stream.vertexProgramAt(stream.draws[0]);
        const Testing::StateLoadProgram* program = record ? stream.programAt(record->target) : nullptr;
        std::vector<uint32_t> words;
        if (program) {
            for (const auto& [reg, word] : program->uniforms) words.push_back(word);
        }
        return words;
    }

    // One render command that draws `vertices` x `instances` points under the blits' fixed state, and is ended.
    static void expectVertexStageCommand(const Testing::Command& command, uint32_t vertices, uint32_t instances) {
        ASSERT_EQ(command.kind, CommandKind::Render);
        ASSERT_EQ(command.stream.draws.size(), 1u);
        const Testing::Draw& draw = command.stream.draws[0];
        EXPECT_EQ(draw.count, vertices);
        EXPECT_EQ(draw.instanceCount, instances);
        EXPECT_EQ(draw.primitiveCode, 0u);
        EXPECT_NE(command.stream.vertexProgramAt(draw), nullptr);
        for (const uint32_t first : {0x0200004Au, 0x010000B5u, 0x00000C00u, 0x00410000u, 0x00200000u}) {
            EXPECT_NE(command.stream.stateBlockAt(draw, first), nullptr) << std::hex << first;
        }
        const Testing::StreamRecord* viewport = command.stream.stateBlockAt(draw, 0x00000C00u);
        ASSERT_NE(viewport, nullptr);
        ASSERT_EQ(viewport->block.size(), 10u);
        const std::vector<float> expected{0.5f, 0.5f, 0.5f, -0.5f, 0.0f, 1.0f};
        for (size_t i = 0; i < expected.size(); ++i) {
            float value;
            std::memcpy(&value, &viewport->block[4 + i], sizeof value);
            EXPECT_EQ(value, expected[i]) << i;
        }
        EXPECT_EQ(command.stream.recordsOf(RecordKind::End).size(), 1u);

        const Testing::Record& body = command.body;
        EXPECT_NE(body.at<uint64_t>(kPerGroupBlock), 0u);
        EXPECT_EQ(body.at<uint32_t>(kPerGroupValid), 1u);
        EXPECT_EQ(body.at<uint8_t>(kSkipsVertexWork), 0u);
        EXPECT_EQ(body.at<uint8_t>(kIsBlit), 1u);
        EXPECT_EQ(body.at<uint8_t>(kSkipsFragmentWork), 1u);
        EXPECT_EQ(body.at<uint8_t>(kIsSmall), uint64_t{vertices} * instances < 63 ? 1u : 0u);
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(body.at<uint8_t>(kVertexCounters + i), 0xFF) << i;
            EXPECT_EQ(body.at<uint8_t>(kFragmentCounters + i), 0xFF) << i;
        }
        // Only the first 48 bytes of the program slots are copied: the end-of-tile words stay the pass's own.
        for (size_t i = 0; i < 48; i += 8)
            EXPECT_EQ(body.at<uint64_t>(kSplitPrograms + i), body.at<uint64_t>(kPrograms + i));
        for (size_t i = 48; i < 96; i += 8) EXPECT_EQ(body.at<uint64_t>(kSplitPrograms + i), 0u) << i;
    }
};

TEST_F(VertexStageBlits, ACopyOfIndirectCommandsDrawsOneVertexPerCommand) {
    const Ref<NVXIndirectCommandBuffer> source = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXIndirectCommandBuffer> destination = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    ASSERT_TRUE(source && destination);
    const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyIndirectCommandBuffer(source.get(), {2, 10}, destination.get(), 7);
    });
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    expectVertexStageCommand(command, 10, 1);
    EXPECT_EQ(command.usageOf(backing(source)), 1u);
    EXPECT_EQ(command.usageOf(backing(destination)), 3u);
}

TEST_F(VertexStageBlits, AResetReadsNothingAndALongOneIsNoSmallCommand) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    const Ref<NVXIndirectCommandBuffer> other = newCommands(NVXIndirectCommandType::Draw);
    ASSERT_TRUE(commands && other);
    const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.resetCommandsInBuffer(commands.get(), {100, 5000});
        encoder.resetCommandsInBuffer(commands.get(), {0, 3});
    });
    EXPECT_TRUE(submission.problems.empty());
    // Each blit ends the command before it.
    ASSERT_EQ(submission.commands.size(), 2u);
    expectVertexStageCommand(submission.commands[0], 5000, 1);
    expectVertexStageCommand(submission.commands[1], 3, 1);
    EXPECT_EQ(submission.commands[0].usageOf(backing(commands)), 3u);
    EXPECT_FALSE(submission.commands[0].usageOf(backing(other)).has_value());
}

// The vertices of one draw run in no order, so a copy onto an overlapping range of the same buffer goes in pieces no
// longer than the shift, each a command of its own after the one before, the piece whose source would be overwritten
// first going first. Ranges that only touch, a copy onto itself and a copy into another buffer stay one draw.
TEST_F(VertexStageBlits, ACopyOfCommandsOntoAnOverlappingRangeOfTheirBufferReadsEachBeforeItIsOverwritten) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXIndirectCommandBuffer> other = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    ASSERT_TRUE(commands && other);
    // Each command's draw is one piece: as many vertices as commands.
    for (const Testing::CommandCopyCase& c : Testing::overlappingCommandCopies()) {
        SCOPED_TRACE(c.name);
        const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyIndirectCommandBuffer(commands.get(), {c.first, c.count},
                                              c.sameBuffer ? commands.get() : other.get(), c.destination);
        });
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<Testing::CommandCopyPiece> drawn;
        for (const Testing::Command& command : submission.commands) {
            expectVertexStageCommand(command, command.stream.draws.empty() ? 0 : command.stream.draws[0].count, 1);
            const std::vector<uint32_t> words = uniformsOf(command);
            ASSERT_EQ(words.size(), 9u);
            // The program's last two words: source index, destination index.
            drawn.push_back({words[8], words[7], command.stream.draws[0].count});
            // Each piece writes the buffer that it reads.
            EXPECT_EQ(command.usageOf(backing(commands)), c.sameBuffer ? 3u : 1u);
        }
        EXPECT_EQ(drawn, c.pieces);
    }
}

// One vertex per command that exists: a range past the buffer's commands, or past the room in the destination of a
// copy, is cut to them.
TEST_F(VertexStageBlits, IndirectCommandRangesAreCutToTheCommandsThatExist) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    const Ref<NVXIndirectCommandBuffer> copies = newCommands(NVXIndirectCommandType::Draw);
    ASSERT_TRUE(commands && copies);
    const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.resetCommandsInBuffer(commands.get(), {5990, 100});
        encoder.resetCommandsInBuffer(commands.get(), {0, (uint64_t{1} << 32) + 1});
        encoder.copyIndirectCommandBuffer(commands.get(), {5995, 10}, copies.get(), 7);
        encoder.copyIndirectCommandBuffer(commands.get(), {0, 100}, copies.get(), 5980);
    });
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 4u);
    expectVertexStageCommand(submission.commands[0], 10, 1);
    expectVertexStageCommand(submission.commands[1], 6000, 1);
    expectVertexStageCommand(submission.commands[2], 5, 1);
    expectVertexStageCommand(submission.commands[3], 20, 1);
}

// Compute and render commands have different headers and records, and the copy program is told one kind for both
// buffers: between buffers of different kinds there is nothing to copy, as there is past the end of a buffer or in an
// empty range. A blit with nothing to do encodes nothing, not even a command that draws nothing.
TEST_F(VertexStageBlits, ABlitOfNoIndirectCommandsEncodesNothing) {
    const Ref<NVXIndirectCommandBuffer> compute = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXIndirectCommandBuffer> render = newCommands(NVXIndirectCommandType::Draw);
    ASSERT_TRUE(compute && render);
    const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyIndirectCommandBuffer(compute.get(), {2, 10}, render.get(), 7);
        encoder.copyIndirectCommandBuffer(render.get(), {2, 10}, compute.get(), 7);
        encoder.copyIndirectCommandBuffer(render.get(), {6000, 10}, render.get(), 0);
        encoder.copyIndirectCommandBuffer(render.get(), {3, 0}, render.get(), 0);
        encoder.resetCommandsInBuffer(render.get(), {3, 0});
        encoder.resetCommandsInBuffer(compute.get(), {6000, 5});
    });
    EXPECT_TRUE(submission.problems.empty());
    EXPECT_TRUE(submission.commands.empty());
}

// The vertex program loads the driver table's addresses and indices: the addresses of indirect command buffers in the
// form that code running from them uses, the destination of texels with its offset, and the source origin packed with
// the row pitch in elements.
TEST_F(VertexStageBlits, TheProgramLoadsTheDriverTableOfEachOperation) {
    constexpr uint64_t kIndirectWindow = 0x11'0000'0000;
    const Ref<NVXIndirectCommandBuffer> source = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXIndirectCommandBuffer> destination = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXTexture> texture = newMultisampledTexture();
    const Ref<NVXBuffer> buffer = newBuffer();
    ASSERT_TRUE(source && destination && texture && buffer);
    const uint64_t from = backing(source) + kIndirectWindow, to = backing(destination) + kIndirectWindow;
    const uint64_t rows = buffer->gpuAddress() + 8;
    const auto low = [](uint64_t address) { return static_cast<uint32_t>(address); };
    const auto high = [](uint64_t address) { return static_cast<uint32_t>(address >> 32); };
    struct Case {
        const char* name;
        std::function<void(NVXBlitCommandEncoder&)> blit;
        // Source and destination address, source x and y, row pitch, source slice, source and destination index.
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"copy",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.copyIndirectCommandBuffer(source.get(), {2, 10}, destination.get(), 7);
         },
         {low(from), high(from), low(to), high(to), 0, 0, 0, 2, 7}},
        {"reset",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.resetCommandsInBuffer(destination.get(), {5, 3});
         },
         {0, 0, low(to), high(to), 0, 0, 0, 0, 5}},
        {"texels",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.copyFromTexture(texture.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
         },
         {0, 0, low(rows), high(rows), 1 | 2 << 16, 256 / 4, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::Submission submission = encode(c.blit);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(uniformsOf(submission.commands[0]), c.words);
    }
}

TEST_F(VertexStageBlits, AMultisampledTextureGoesIntoUnalignedRowsTexelByTexel) {
    const Ref<NVXTexture> texture = newMultisampledTexture();
    const Ref<NVXBuffer> buffer = newBuffer();
    ASSERT_TRUE(texture && buffer);
    // Rows that start 8 bytes into the buffer are no texture's.
    const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyFromTexture(texture.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
    });
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    expectVertexStageCommand(command, 4, 3);
    EXPECT_EQ(command.usageOf(buffer->gpuAddress()), 3u);
    EXPECT_EQ(command.usageOf(static_cast<NVXResource&>(*texture).kervoResource()._res.gpuAddress), 1u);
}

// The vertex program steps from row to row by a pitch in whole elements. Rows of a multisampled texture written at a
// pitch of no whole number of elements would land short of their places, so they go one at a time, each a draw of one
// row into its own place in the buffer. Whole elements take one draw.
TEST_F(VertexStageBlits, RowsOfNoWholeNumberOfElementsAreWrittenOneAtATime) {
    const Ref<NVXTexture> texture = newMultisampledTexture();
    const Ref<NVXBuffer> buffer = newBuffer();
    ASSERT_TRUE(texture && buffer);
    // Rows that start 8 bytes into the buffer are no texture's, so the vertex stage writes them.
    const uint64_t rows = buffer->gpuAddress() + 8;
    for (const uint64_t pitch : {256, 258}) {
        SCOPED_TRACE(pitch);
        const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromTexture(texture.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, pitch, 0);
        });
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const size_t rowsEach = pitch == 256 ? 3 : 1;
        ASSERT_EQ(submission.commands.size(), 3 / rowsEach);
        for (size_t r = 0; r < submission.commands.size(); ++r) {
            const Testing::Command& command = submission.commands[r];
            expectVertexStageCommand(command, 4, uint32_t(rowsEach));
            const std::vector<uint32_t> words = uniformsOf(command);
            const uint64_t to = rows + r * pitch;
            // Destination, source x and y of the row, and the pitch in elements, which one row never steps by.
            ASSERT_EQ(words.size(), 9u);
            EXPECT_EQ(words[2] | uint64_t{words[3]} << 32, to);
            EXPECT_EQ(words[4], 1u | uint32_t(2 + r) << 16);
            if (rowsEach > 1) {
                EXPECT_EQ(words[5], pitch / 4);
            }
        }
    }
}

// Rows written one at a time are each a command of their own: under pressure a refused row loses only itself, and is
// reported, while the rows after it still go to their own places; the first command that runs carries the command
// buffer's first-command mark.
TEST_F(VertexStageBlits, UnderPressureARowWrittenOnItsOwnLosesOnlyItself) {
    const Ref<NVXTexture> texture = newMultisampledTexture();
    const Ref<NVXBuffer> buffer = newBuffer();
    ASSERT_TRUE(texture && buffer);
    constexpr uint64_t kPitch = 258, kRows = 6;
    const uint64_t rows = buffer->gpuAddress() + 8;
    const std::vector<Testing::NamedPressure> pressures = Testing::settingsAndRefusedBufferRuns(30);
    bool seenSomeLost = false;
    for (const auto& [name, pressure] : pressures) {
        SCOPED_TRACE(name);
        const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
        pressure();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        encoder->copyFromTexture(texture.get(), 0, 0, {1, 0, 0}, {4, kRows, 1}, buffer.get(), 8, kPitch, 0);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        const std::string reported = testing::internal::GetCapturedStderr();
        failPooledBuffer(0);
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::set<uint32_t> written;
        bool seenRunning = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
            const std::vector<uint32_t> words = uniformsOf(command);
            ASSERT_EQ(words.size(), 9u);
            const uint32_t row = words[4] >> 16;
            EXPECT_EQ(words[2] | uint64_t{words[3]} << 32, rows + row * kPitch) << row;
            EXPECT_TRUE(written.insert(row).second) << row;
        }
        const bool lost = written.size() < kRows;
        seenSomeLost |= lost && !written.empty();
        EXPECT_EQ(reported.find("a blit command could not hold all of its work") != std::string::npos, lost)
            << reported;
    }
    EXPECT_TRUE(seenSomeLost) << "no setting refused a row while others ran";
}

// Tools see each vertex-stage blit begin and end, told by the command buffer's and the encoder's identifiers.
TEST_F(VertexStageBlits, EachBlitIsTracedOnceWithTheCommandBufferAndTheEncoder) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    ASSERT_TRUE(commands);
    const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
    Platform::startTracing();
    encoder->resetCommandsInBuffer(commands.get(), {0, 3});
    // A copy within the buffer is one blit, however many pieces it goes in.
    encoder->copyIndirectCommandBuffer(commands.get(), {0, 5}, commands.get(), 2);
    std::vector<uint32_t> codes;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.code != 67 && event.code != 68) continue;
        codes.push_back(event.code);
        EXPECT_EQ(event.arguments[0], commandBuffer->globalTraceObjectID());
        EXPECT_EQ(event.arguments[1], static_cast<ZVKW9XFamilyBlitContext&>(*encoder).globalTraceObjectID());
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{67, 68, 67, 68}));
    encoder->endEncoding();
    commit(commandBuffer);
}

// A render command takes its waits before the vertex stage and its updates after the fragment stage.
TEST_F(VertexStageBlits, WaitsGoBeforeTheVertexStageAndUpdatesAfterTheFragmentStage) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.waitForFence(waited.get());
        encoder.updateFence(updated.get());
        encoder.resetCommandsInBuffer(commands.get(), {0, 3});
    });
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    ASSERT_EQ(command.kind, CommandKind::Render);
    const auto index = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    EXPECT_THAT(command.fences.waitsBeforeFirst, ElementsAre(index(waited)));
    EXPECT_THAT(command.fences.waitsBeforeSecond, testing::IsEmpty());
    EXPECT_THAT(command.fences.updatesAfterFirst, testing::IsEmpty());
    EXPECT_THAT(command.fences.updatesAfterSecond, ElementsAre(index(updated)));
}

}  // namespace

namespace {

// A state area that cannot be had skips the blit's command; the encoder goes on, nothing ends the process, and the
// first command that runs carries the first-command mark.
TEST_F(VertexStageBlits, AStateAreaThatCannotBeHadSkipsTheCommand) {
    // With eight clusters the vertex side's area is more than a command's pool is sure to hold.
    kernel().setAccelerator({.firstCoreMask = {0xFF'FFFF'FFFF, 0}, .coreCount = 40, .clusterCount = 8});
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    ASSERT_TRUE(commands);
    size_t skipped = 0;
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        shrinkResourceList(entries);
        const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        for (int i = 0; i < 40; ++i) encoder->resetCommandsInBuffer(commands.get(), {0, 3});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << entries;
        ASSERT_EQ(submission.commands.size(), 40u) << entries;
        const Testing::Command* running = nullptr;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++skipped;
            } else if (!running) {
                running = &command;
            }
        }
        EXPECT_TRUE(!running || running->isFirst) << entries;
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(skipped, 0u);
}

}  // namespace

namespace {

// Under a refused pool buffer, a refused allocation or a short resource list, each vertex-stage and render blit is
// its own command: a refusal costs no blit, which is drawn again in a fresh command, what runs lists what it
// touches, and the first command that runs carries the first-command mark.
TEST_F(VertexStageBlits, RefusalsCostNoBlit) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXIndirectCommandBuffer> copies = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXTexture> texture = newMultisampledTexture();
    const Ref<NVXTexture> other = newMultisampledTexture();
    const Ref<NVXBuffer> buffer = newBuffer();
    ASSERT_TRUE(commands && copies && texture && other && buffer);
    enum class Refusal { PoolBuffer, Allocation, ListEntries };
    for (const Refusal refusal : {Refusal::PoolBuffer, Refusal::Allocation, Refusal::ListEntries}) {
        for (uint32_t nth = 1; nth <= 60; ++nth) {
            SCOPED_TRACE(testing::Message() << "refusal " << static_cast<int>(refusal) << " at " << nth);
            if (refusal == Refusal::PoolBuffer) failPooledBuffer(nth);
            if (refusal == Refusal::Allocation) failAllocation(nth);
            if (refusal == Refusal::ListEntries) shrinkResourceList(nth);
            // Two vertex-stage blits of indirect commands, a copy of commands within their buffer in three pieces,
            // two blits of texels and two render blits.
            const Testing::Submission submission = encode([&](NVXBlitCommandEncoder& encoder) {
                encoder.copyIndirectCommandBuffer(commands.get(), {2, 10}, copies.get(), 7);
                encoder.copyIndirectCommandBuffer(commands.get(), {0, 5}, commands.get(), 2);
                encoder.copyFromTexture(texture.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
                encoder.resetCommandsInBuffer(commands.get(), {0, 3});
                encoder.copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, other.get(), 0, 0, {4, 4, 0});
                encoder.copyFromTexture(texture.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
                encoder.copyFromTexture(other.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, texture.get(), 0, 0, {4, 4, 0});
            });
            failPooledBuffer(0);
            failAllocation(0);
            shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            // A command that a refused buffer left incomplete is passed over before the blit's fresh one.
            EXPECT_LE(submission.commands.size(), 10u);
            size_t running = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                EXPECT_EQ(command.isFirst, running == 0);
                ++running;
                if (command.kind == CommandKind::Render) {
                    EXPECT_EQ(command.stream.draws.size(), 1u);
                }
            }
            if (refusal != Refusal::ListEntries) {
                EXPECT_EQ(running, 9u);
            } else if (nth >= 40) {
                EXPECT_EQ(running, 9u);
            }
        }
    }
}

// A blit drawn again in a fresh command counts once: the batch range of the second of two resets is its own one draw,
// whichever pool buffer was refused on the way.
TEST_F(VertexStageBlits, ABlitDrawnAgainCountsOnce) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    ASSERT_TRUE(commands);
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE("pool " + std::to_string(poolClass) + " buffer " + std::to_string(nth));
            const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
            failPoolClassBuffer(poolClass, nth);
            const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
            encoder->resetCommandsInBuffer(commands.get(), {0, 3});
            encoder->resetCommandsInBuffer(commands.get(), {3, 3});
            uint32_t minimum = 0, maximum = 0;
            EXPECT_TRUE(encoder->commandBatchIdRangeMin(&minimum, &maximum));
            EXPECT_EQ(minimum, 1u);
            EXPECT_EQ(maximum, 1u);
            encoder->endEncoding();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t drawn = 0;
            for (const Testing::Command& command : submission.commands) drawn += command.isSkipped ? 0 : 1;
            EXPECT_EQ(drawn, 2u);
        }
    }
}

// Under content protection the fragment context pool is another one; the dummy target that a vertex-stage blit renders
// into is taken from that pool, whose buffer the command lists, as in any other mode.
TEST_F(VertexStageBlits, UnderEveryProtectionModeTheDummyTargetLiesInAListedBuffer) {
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::Draw);
    for (const uint64_t options : {0, 1, 3, 7}) {
        SCOPED_TRACE(testing::Message() << "protection options " << options);
        const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
        commandBuffer->setProtectionOptions(options);
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        encoder->resetCommandsInBuffer(commands.get(), {0, 3});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        ASSERT_TRUE(command.tilePrograms.has_value());
        ASSERT_EQ(command.tilePrograms->colourTargets.size(), 1u);
        EXPECT_TRUE(command.usageOf(command.tilePrograms->colourTargets[0].address).has_value());
    }
}

}  // namespace

namespace {

// A command that a refused pool buffer leaves incomplete is passed over, and its blit drawn again in a fresh one: all
// that the passed-over command was to carry goes to the commands that run. The wait reaches the first command that
// draws, the update the last, the end sample the last that runs, each running command reports what it writes, and
// only a blit that runs nowhere is reported lost. Refused twice in a row, the fresh command fails as well.
TEST_F(VertexStageBlits, WhatAPassedOverCommandWasToCarryGoesOn) {
    using Sample = std::array<uint32_t, 3>;
    const Ref<NVXIndirectCommandBuffer> commands = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXIndirectCommandBuffer> copies = newCommands(NVXIndirectCommandType::ConcurrentDispatch);
    const Ref<NVXTexture> texture = newMultisampledTexture();
    const Ref<NVXTexture> other = newMultisampledTexture();
    const Ref<NVXBuffer> buffer = newBuffer();
    Ref<NVXError> error;
    const Ref<NVXCounterSampleBuffer> samples = device().newCounterSampleBufferWithLength(32, "", &error);
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    ASSERT_TRUE(commands && copies && texture && other && buffer && samples && waited && updated);
    const uint16_t w = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    const auto endSampleOf = [](const Testing::Command& command) {
        const size_t at =
            command.kind == CommandKind::FastRender
                ? offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, counterSample)
                : offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, counterSample);
        return command.body.at<Sample>(at)[2];
    };
    // The write ranges of each command that draws, as the frame without pressure has them.
    std::vector<std::vector<std::vector<uint8_t>>> whole;
    bool seenLost = false;
    for (const uint64_t count : {0, 1, 2}) {
        for (uint32_t poolClass = 0; poolClass < (count == 0 ? 1 : 44); ++poolClass) {
            for (uint64_t nth = 1; nth <= (count == 0 ? 1 : 4); ++nth) {
                SCOPED_TRACE(testing::Message() << "pool " << poolClass << " buffers " << nth << "+" << count);
                const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
                failPoolClassBuffer(count == 0 ? HxKernel::kNoPoolClass : poolClass, nth, count);
                testing::internal::CaptureStderr();
                NVXBlitPassDescriptor pass;
                pass.sampleBufferAttachments[0] = {samples, 1, 3};
                const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
                encoder->waitForFence(waited.get());
                encoder->copyIndirectCommandBuffer(commands.get(), {2, 10}, copies.get(), 7);
                encoder->copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, other.get(), 0, 0, {4, 4, 0});
                encoder->copyFromTexture(texture.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
                encoder->copyFromTexture(other.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, texture.get(), 0, 0, {4, 4, 0});
                encoder->updateFence(updated.get());
                encoder->endEncoding();
                const Testing::Submission submission = commit(commandBuffer);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const std::string reported = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());

                std::vector<std::vector<std::vector<uint8_t>>> ranges;
                size_t drawn = 0, marked = 0;
                bool waitBeforeWork = false, waitSeen = false;
                const Testing::Command* last = nullptr;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    marked += command.isFirst;
                    EXPECT_EQ(command.isFirst, last == nullptr);
                    const bool waits = std::ranges::count(command.fences.waitsBeforeFirst, w) +
                                           std::ranges::count(command.fences.waitsBeforeSecond, w) !=
                                       0;
                    const bool draws = command.kind == CommandKind::FastRender || !command.stream.draws.empty();
                    if (draws && !waitSeen) waitBeforeWork = waits;
                    waitSeen |= waits;
                    if (draws) {
                        ++drawn;
                        EXPECT_FALSE(command.writeRanges.empty());
                        auto& own = ranges.emplace_back();
                        for (const Testing::Record& range : command.writeRanges) own.push_back(range.bytes);
                    }
                    last = &command;
                }
                const bool lost = drawn < 4;
                seenLost |= lost;
                if (count == 0) whole = ranges;
                if (count <= 1) {
                    EXPECT_EQ(drawn, 4u);
                    EXPECT_EQ(ranges, whole);
                }
                EXPECT_EQ(reported.find("a blit command could not hold all of its work") != std::string::npos, lost)
                    << reported;
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(marked, 1u);
                EXPECT_TRUE(waitBeforeWork);
                EXPECT_NE(std::ranges::count(last->fences.updatesAfterFirst, u) +
                              std::ranges::count(last->fences.updatesAfterSecond, u),
                          0);
                EXPECT_EQ(endSampleOf(*last), 3u);
            }
        }
    }
    EXPECT_TRUE(seenLost);
}

}  // namespace
