// Render passes through the fourth generation's encoder, alone and suspended over several command buffers.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include <nuvra/argument_table.h>
#include <nuvra/counters.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/residency_set.h>
#include "base/host_memory.h"

#include "command/zvka_barrier_tracker.h"
#include "command/zvka_command_allocator.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_render_command.h"
#include "indirect/zvka_argument_table.h"
#include "kervo/command_buffer4.h"
#include "kervo/synchronization.h"
#include "programs/zvka_tile_variant.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/common/pressure_sweep.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;
using testing::ElementsAre;

namespace {

constexpr size_t kBarrierCount = 0x234;
constexpr char kPassGoesOnPastTheCommit[] = "A render pass that suspends is committed without the pass that resumes it";
constexpr uint32_t kVertexBarrier = 0x21000960, kAliasBarrier = 0x2100097E, kQueueBarrier = 0x2100017E;

class RenderEncoder4Test : public RenderPassFixture {
protected:
    Ref<NVX4CommandBuffer> newCommandBuffer() {
        Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        return commandBuffer;
    }
    Ref<NVX4RenderCommandEncoder> begin4(NVX4CommandBuffer& commandBuffer, NVX4RenderEncoderOptions options = {}) {
        Ref<NVX4RenderCommandEncoder> encoder = commandBuffer.renderCommandEncoderWithDescriptor(pass, options);
        EXPECT_TRUE(encoder);
        if (encoder) encoder->setRenderPipelineState(pipeline.get());
        return encoder;
    }
    // For one of `parts` encoders that carry one pass: each but the last suspends it, each but the first resumes it.
    static NVX4RenderEncoderOptions optionsOfPart(size_t part, size_t parts) {
        NVX4RenderEncoderOptions options{};
        if (part + 1 < parts) options |= NVX4RenderEncoderOptions::Suspending;
        if (part > 0) options |= NVX4RenderEncoderOptions::Resuming;
        return options;
    }
    // The command buffers of a pass in `parts` parts, one part each: owned, and as a commit takes them.
    struct PassParts {
        std::vector<Ref<NVX4CommandBuffer>> owned;
        std::vector<NVX4CommandBuffer*> raw;
    };
    // Encodes such a pass: `encode` writes part `part` into its encoder, which is ended after it.
    template <typename Encode>
    PassParts encodePassParts(size_t parts, Encode encode) {
        PassParts encoded;
        for (size_t part = 0; part < parts; ++part) {
            encoded.raw.push_back(encoded.owned.emplace_back(newCommandBuffer()).get());
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*encoded.owned.back(), optionsOfPart(part, parts));
            if (!encoder) continue;
            encode(part, *encoder);
            encoder->endEncoding();
        }
        return encoded;
    }
    // Encodes a pass with `encode`, given 256 bytes of resident memory to draw from: of its draws, only the one of 6
    // vertices may reach the pass's command.
    template <typename Encode>
    void expectOnlyTheDrawOfSixRuns(Encode encode) {
        const Ref<NVXBuffer> memory = device().newBufferWithLength(256, {});
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        makeResident(*commandBuffer, *memory);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encode(*encoder, memory->gpuAddress());
        encoder->endEncoding();

        expectOneDrawOf(commit4({commandBuffer.get()}), 6);
    }
    // Expects `submission` to have no problem and one render command, which holds one draw, of `vertices`: gives that
    // command, or null where the submission holds no such command.
    static const Command* expectOneDrawOf(const Submission& submission, uint64_t vertices) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1) return nullptr;
        EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
        if (commands[0]->stream.draws.size() != 1) return nullptr;
        EXPECT_EQ(commands[0]->stream.draws[0].count, vertices);
        return commands[0];
    }
    // The fourth generation leaves what an argument table names to the application to make resident.
    void makeResident(NVX4CommandBuffer& commandBuffer, NVXAllocation& allocation) {
        const Ref<NVXResidencySet>& set =
            residencySets.emplace_back(device().newResidencySetWithDescriptor({}, nullptr));
        set->addAllocation(&allocation);
        set->commit();
        commandBuffer.useResidencySet(set.get());
    }
    Submission commit4(std::vector<NVX4CommandBuffer*> commandBuffers) {
        for (NVX4CommandBuffer* commandBuffer : commandBuffers) commandBuffer->endCommandBuffer();
        queue->commit(commandBuffers);
        return takeSubmission();
    }
    // Every submission is well formed, and the pass's resolve command is encoded exactly where a render command of the
    // pass ran.
    static void expectResolvedExactlyWhereARenderCommandRan(const std::vector<Submission>& submissions) {
        bool anyRan = false, resolveEncoded = false;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command& command : submission.commands) {
                anyRan |= command.kind == CommandKind::Render && !command.isSkipped;
                resolveEncoded |= command.kind == CommandKind::FastRender;
            }
        }
        EXPECT_EQ(resolveEncoded, anyRan);
    }
    // Each command buffer that is submitted is one submission.
    std::vector<Submission> commitEach(std::vector<NVX4CommandBuffer*> commandBuffers) {
        for (NVX4CommandBuffer* commandBuffer : commandBuffers) commandBuffer->endCommandBuffer();
        queue->commit(commandBuffers);
        return takeSubmissions();
    }
    // A pass of three parts whose first part's command is skipped, the second split or not; `firstPart` encodes into
    // the first part before and after its draw. What was submitted, the render commands in order and what was reported.
    struct SkippedFirstPartPass {
        std::vector<Submission> submissions;
        std::vector<const Command*> commands;
        std::string reported;
    };
    // On command buffers that render nothing by request when `rendersNothing`.
    SkippedFirstPartPass encodeSkippedFirstPartPass(
        bool splits, const std::function<void(NVX4RenderCommandEncoder&, bool)>& firstPart,
        bool rendersNothing = false) {
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
        std::vector<NVX4CommandBuffer*> raw;
        for (size_t part = 0; part < 3; ++part) {
            raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
            static_cast<KervoNuvra4CommandBuffer&>(*commandBuffers.back()).setSkipRender(rendersNothing);
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), optionsOfPart(part, 3));
            if (part == 0) firstPart(*encoder, false);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (part == 0) {
                firstPart(*encoder, true);
                static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->skipCurrentCommand();
            }
            if (part == 1 && splits) {
                encoder->insertSplit();
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            }
            encoder->endEncoding();
        }
        SkippedFirstPartPass result;
        testing::internal::CaptureStderr();
        result.submissions = commitEach(raw);
        result.reported = testing::internal::GetCapturedStderr();
        for (const Submission& submission : result.submissions)
            std::ranges::copy(renderCommands(submission), std::back_inserter(result.commands));
        return result;
    }
    std::vector<Ref<NVXResidencySet>> residencySets;
    // A pass whose part in each command buffer draws `draws[i]` triangles.
    Submission encodeSuspendedPass(std::vector<unsigned> draws) {
        const PassParts parts = encodePassParts(draws.size(), [&](size_t part, NVX4RenderCommandEncoder& encoder) {
            for (unsigned draw = 0; draw < draws[part]; ++draw) {
                encoder.setScissorRect({part, draw, 8, 8});
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
            }
        });
        return commit4(parts.raw);
    }
    // The misuse reports since the last call.
    static std::vector<std::string> takeReports() {
        std::vector<std::string> messages;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
        return messages;
    }
    // A pass of `draws` draws of `count` vertices, each with a scissor record of its own; with `patches`, the scissor
    // patch records that a mutable rate map gives them are gathered there.
    void drawScissored(NVX4CommandBuffer& commandBuffer, NVX4RenderEncoderOptions options, uint32_t draws,
                       uint32_t count, std::vector<uint64_t>* patches = nullptr) {
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(commandBuffer, options);
        ASSERT_TRUE(encoder);
        DataBufferAllocator& allocator = allocatorOf(*encoder);
        for (uint32_t draw = 0; draw < draws; ++draw) {
            const uint8_t* const before = allocator.getPointer(Pool::RatePatches);
            drawScissoredOnce(*encoder, draw % 2, count);
            if (patches) std::ranges::copy(scissorPatchesSince(allocator, before), std::back_inserter(*patches));
        }
        encoder->endEncoding();
    }
    static DataBufferAllocator& allocatorOf(NVX4RenderCommandEncoder& encoder) {
        return static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(encoder).context()->common.allocator;
    }
    static void drawScissoredOnce(NVX4RenderCommandEncoder& encoder, uint32_t x, uint32_t count) {
        encoder.setScissorRect({x, 0, 16, 16});
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, count);
    }
    static constexpr uint32_t kTileDispatchPrimitive = 0xD;
    // Takes the submissions (or looks at those given), expecting no problem in any, and counts the draws of the
    // commands that run: tile dispatches under `kTileDispatchPrimitive`, every other draw under its vertex count.
    std::map<uint32_t, size_t> drawsAndTileDispatchesRun() { return drawsAndTileDispatchesRun(takeSubmissions()); }
    static std::map<uint32_t, size_t> drawsAndTileDispatchesRun(const std::vector<Submission>& submissions) {
        std::map<uint32_t, size_t> drawn;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws)
                    ++drawn[draw.primitiveCode == kTileDispatchPrimitive ? kTileDispatchPrimitive : draw.count];
            }
        }
        return drawn;
    }
    static std::vector<uint32_t> barrierWords(const Command& command) {
        std::vector<uint32_t> words;
        for (const StreamRecord& record : command.stream.recordsOf(RecordKind::Barrier))
            words.push_back(record.words[0]);
        return words;
    }
    // How many queue barrier words the commands among `commands` that run hold between them.
    static size_t queueBarriersThatRun(std::span<const Command* const> commands) {
        size_t words = 0;
        for (const Command* command : commands)
            words += command->isSkipped ? 0 : std::ranges::count(barrierWords(*command), kQueueBarrier);
        return words;
    }
    // What the kernel received from one command buffer encoded under pressure, and what was said from the pressure on.
    struct Pressured {
        Submission submission;
        std::string said;
    };
    // Applies `pressure`, then `encode` writes into a fresh command buffer; the pressure is lifted to a resource list
    // of 64 entries before the commit.
    template <typename Encode>
    Pressured commitUnderPressure(const std::function<void()>& pressure, Encode encode) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        pressure();
        encode(*commandBuffer);
        Testing::liftPressure(64);
        Pressured pressured{commit4({commandBuffer.get()}), {}};
        pressured.said = testing::internal::GetCapturedStderr();
        return pressured;
    }
    // How a pass's first part may be lost: the case each test names for itself, where the pass may begin again in a
    // fresh command, then the two where it may not (its targets keep nothing between commands, or its pipeline fixes
    // the object tags).
    enum class LostFirstPart { MayBeginAgain, Memoryless, ISPIdentity };
    // Runs `body` for each case over a pass that clears, once in a pair of command buffers that render and once in a
    // pair that renders nothing; `body` gets the case, whether the pair renders nothing, the pair, and the pipeline
    // that the first part binds (nil where it keeps the default).
    template <typename Body>
    void forEachLostFirstPart(Body body) {
        const NVXRenderPassDescriptor plain = pass;
        const Ref<NVXRenderPipelineState> tagged =
            newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
        ASSERT_TRUE(tagged);
        for (const LostFirstPart why :
             {LostFirstPart::MayBeginAgain, LostFirstPart::Memoryless, LostFirstPart::ISPIdentity}) {
            pass = plain;
            if (why == LostFirstPart::Memoryless) useMemorylessColorTarget();
            pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
            for (const bool rendersNothing : {false, true}) {
                SCOPED_TRACE(testing::Message() << "case " << int(why) << ", renders nothing " << rendersNothing);
                const Ref<NVX4CommandBuffer> first = newCommandBuffer(), second = newCommandBuffer();
                for (NVX4CommandBuffer* commandBuffer : {first.get(), second.get()})
                    static_cast<KervoNuvra4CommandBuffer&>(*commandBuffer).setSkipRender(rendersNothing);
                body(why, rendersNothing, *first, *second, why == LostFirstPart::ISPIdentity ? tagged.get() : nullptr);
            }
        }
    }

    Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
};

// A pass whose last command is skipped because its fence table finds no room must still release its waiters; when even
// the command that then carries them cannot run, the failure is told.
// An encoder released without any end leaves the command it had open to nothing; the next encoder runs whole.
TEST_F(RenderEncoder4Test, AnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    const Ref<NVXFence> fence = device().newFence();
    for (const auto& [sampled, updates] : {std::pair(false, false), std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(testing::Message() << (sampled ? "sampled" : "plain") << (updates ? ", updating a fence" : ""));
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        Platform::startRecordingEvents();
        {
            const Ref<NVX4RenderCommandEncoder> released =
                sampled ? commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass) : begin4(*commandBuffer);
            ASSERT_TRUE(released);
            released->setRenderPipelineState(pipeline.get());
            released->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (updates) released->updateFence(fence.get(), NVXStages::Fragment);
        }
        // The fence that it was to update is updated by nothing, which is reported.
        const auto reports = Platform::takeRecordedEvents().failureReports;
        EXPECT_EQ(
            std::ranges::count_if(reports,
                                  [](const auto& report) {
                                      return report.message.find("so are the fence updates that were to follow it") !=
                                             std::string::npos;
                                  }),
            updates ? 1 : 0);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        std::vector<std::string> errors;
        const NVX4CommitOptions options{{[&](const NVX4CommitFeedback& feedback) {
            if (feedback.error) errors.push_back(feedback.error->localizedDescription());
        }}};
        queue->commit(std::array{commandBuffer.get()}, &options);
        const Submission submission = takeSubmission();

        EXPECT_THAT(errors, testing::IsEmpty());
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> draws;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) draws.push_back(draw.count);
        }
        EXPECT_THAT(draws, testing::ElementsAre(6u));
    }
}

// A part of a suspended pass belongs to its command buffer once begun, which ends the pass when it merges it; so a part
// that is let go of without its end is merged as an ended one is, with its draws and its fence updates.
TEST_F(RenderEncoder4Test, APartOfASuspendedPassReleasedWithoutItsEndIsMergedWhole) {
    const Ref<NVXFence> updated = device().newFence();
    for (const auto& [parts, released] : {std::pair(2, 0), std::pair(2, 1), std::pair(3, 1)}) {
        SCOPED_TRACE(testing::Message() << "part " << released << " of " << parts << " released");
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
        std::vector<NVX4CommandBuffer*> raw;
        Platform::startRecordingEvents();
        for (int part = 0; part < parts; ++part) {
            NVX4RenderEncoderOptions options{};
            if (part + 1 < parts) options |= NVX4RenderEncoderOptions::Suspending;
            if (part > 0) options |= NVX4RenderEncoderOptions::Resuming;
            raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options);
            ASSERT_TRUE(encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
            if (part == released)
                encoder->updateFence(updated.get(), NVXStages::Fragment);
            else
                encoder->endEncoding();
        }
        EXPECT_THAT(takeReports(), testing::IsEmpty());
        const Submission submission = commit4(raw);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(commands[0]->isSkipped);
        std::vector<uint32_t> draws;
        for (const Draw& draw : commands[0]->stream.draws) draws.push_back(draw.count);
        const std::vector<uint32_t> expected{3u, 6u, 9u};
        EXPECT_EQ(draws, std::vector<uint32_t>(expected.begin(), expected.begin() + parts));
        EXPECT_THAT(commands[0]->fences.updatesAfterSecond,
                    ElementsAre(static_cast<KervoNuvraFence&>(*updated)._fenceIndex));
    }
}

// A command buffer that begins again lets go of the blocks of a part left open in it, and a new part may be given the
// same blocks: the old part, released later, touches none of the new one's pass, which is encoded as it is alone.
TEST_F(RenderEncoder4Test, APartReleasedAfterItsCommandBufferBeganAgainLeavesTheNextPartWhole) {
    std::vector<std::vector<uint32_t>> seen;
    for (const bool withOld : {false, true}) {
        SCOPED_TRACE(withOld ? "after a part left open" : "alone");
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        Ref<NVX4RenderCommandEncoder> old;
        if (withOld) {
            old = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
            old->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            commandBuffers[0]->beginCommandBufferWithAllocator(allocator.get());
        }
        takeReports();
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        old = nullptr;
        head->setLabel("head");
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        head->endEncoding();
        const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
        follower->endEncoding();
        const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> draws;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) draws.push_back(draw.count);
        }
        seen.push_back(draws);
        ASSERT_FALSE(renderCommands(submission).empty());
        EXPECT_EQ(renderCommands(submission)[0]->label, "head");
        EXPECT_THAT(takeReports(), testing::IsEmpty());
    }
    EXPECT_EQ(seen[0], seen[1]);
}

// A command buffer may be committed while its part of a suspended pass is still open: the merge ends the pass with the
// part's work, and lets go of its blocks, which the next part may be given. The old part, ended or released after the
// commit, then touches nothing of that part's pass.
TEST_F(RenderEncoder4Test, APartStillOpenAtTheCommitIsMergedAndEndsNothingAfterIt) {
    const Ref<NVXFence> updated = device().newFence();
    const auto drawsOf = [](const Command& command) {
        std::vector<uint32_t> draws;
        for (const Draw& draw : command.stream.draws) draws.push_back(draw.count);
        return draws;
    };
    for (const auto& [parts, open] : {std::pair(2, 0), std::pair(2, 1), std::pair(3, 1), std::pair(3, 2)}) {
        for (const bool endsAfter : {false, true}) {
            SCOPED_TRACE(testing::Message() << "part " << open << " of " << parts << " open at the commit"
                                            << (endsAfter ? ", ended after it" : ", released after it"));
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
            std::vector<NVX4CommandBuffer*> raw;
            Ref<NVX4RenderCommandEncoder> left;
            Platform::startRecordingEvents();
            for (int part = 0; part < parts; ++part) {
                raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
                const Ref<NVX4RenderCommandEncoder> encoder =
                    begin4(*commandBuffers.back(), optionsOfPart(part, parts));
                ASSERT_TRUE(encoder);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
                if (part == open) {
                    encoder->updateFence(updated.get(), NVXStages::Fragment);
                    left = encoder;
                } else {
                    encoder->endEncoding();
                }
            }
            const Submission submission = commit4(raw);
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_FALSE(commands[0]->isSkipped);
            const std::vector<uint32_t> expected{3u, 6u, 9u};
            EXPECT_EQ(drawsOf(*commands[0]), std::vector<uint32_t>(expected.begin(), expected.begin() + parts));
            EXPECT_THAT(commands[0]->fences.updatesAfterSecond,
                        ElementsAre(static_cast<KervoNuvraFence&>(*updated)._fenceIndex));

            // The next pass's head takes the blocks that the merge let go of.
            const Ref<NVX4CommandBuffer> nextHead = newCommandBuffer(), nextLast = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> head = begin4(*nextHead, optionsOfPart(0, 2));
            if (endsAfter) left->endEncoding();
            left = nullptr;
            head->setLabel("next");
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 12);
            head->endEncoding();
            const Ref<NVX4RenderCommandEncoder> last = begin4(*nextLast, optionsOfPart(1, 2));
            last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 15);
            last->endEncoding();
            const Submission next = commit4({nextHead.get(), nextLast.get()});
            EXPECT_THAT(takeReports(), testing::IsEmpty());
            EXPECT_THAT(next.problems, testing::IsEmpty());
            const auto nextCommands = renderCommands(next);
            ASSERT_EQ(nextCommands.size(), 1u);
            EXPECT_EQ(nextCommands[0]->label, "next");
            EXPECT_EQ(drawsOf(*nextCommands[0]), (std::vector<uint32_t>{12u, 15u}));
        }
    }
}

// A part whose command buffer has let go of its blocks, by beginning again or by committing its pass, encodes nothing
// more: what it is still sent must not reach the pass of the part that was given the same blocks.
TEST_F(RenderEncoder4Test, APartLetGoOfByItsCommandBufferEncodesNothingIntoTheNextPart) {
    const Ref<NVXFence> fence = device().newFence(), waited = device().newFence();
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    for (const bool byCommit : {false, true}) {
        SCOPED_TRACE(byCommit ? "its pass committed" : "its command buffer begun again");
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        // A resuming part ends its pass, which a commit of its command buffer alone merges.
        Ref<NVX4RenderCommandEncoder> old = begin4(*commandBuffers[0], optionsOfPart(byCommit ? 1 : 0, 2));
        old->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        commandBuffers[0]->endCommandBuffer();
        if (byCommit) {
            queue->commit(std::vector<NVX4CommandBuffer*>{commandBuffers[0].get()});
            (void)takeSubmission();
        }
        commandBuffers[0]->beginCommandBufferWithAllocator(allocator.get());
        takeReports();
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], optionsOfPart(0, 2));
        head->setLabel("head");
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        old->drawPrimitives(NVXPrimitiveType::Triangle, 0, 99);
        old->updateFence(fence.get(), NVXStages::Fragment);
        old->waitForFence(waited.get(), NVXStages::Vertex);
        old->writeTimestampWithGranularity({}, NVXRenderStages::Vertex | NVXRenderStages::Fragment, heap.get(), 0);
        old = nullptr;
        head->endEncoding();
        const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], optionsOfPart(1, 2));
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
        follower->endEncoding();
        const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<uint32_t> draws;
        for (const Draw& draw : commands[0]->stream.draws) draws.push_back(draw.count);
        EXPECT_EQ(draws, (std::vector<uint32_t>{6u, 9u}));
        EXPECT_THAT(commands[0]->fences.updatesAfterSecond, testing::IsEmpty());
        EXPECT_THAT(commands[0]->fences.waitsBeforeFirst, testing::IsEmpty());
        for (const auto& samples : commands[0]->timestamps) EXPECT_THAT(samples, testing::IsEmpty());
        EXPECT_EQ(commands[0]->label, "head");
        takeReports();
    }
}

TEST_F(RenderEncoder4Test, TheUpdatesOfASkippedLastCommandReachOneThatRuns) {
    const Ref<NVXFence> vertexUpdated = device().newFence(), fragmentUpdated = device().newFence();
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    for (const uint64_t count : {1, 2, 3, 4}) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->updateFence(vertexUpdated.get(), NVXStages::Vertex);
            encoder->updateFence(fragmentUpdated.get(), NVXStages::Fragment);
            failAllocation(nth, count);
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            failAllocation(0);
            const bool told = testing::internal::GetCapturedStderr().find(
                                  "Could not place 2 fences of a render encoder") != std::string::npos;
            const Submission submission = commit4({commandBuffer.get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::set<uint16_t> updates;
            for (const Command& command : submission.commands) {
                if (command.isSkipped) continue;
                updates.insert(command.fences.updatesAfterFirst.begin(), command.fences.updatesAfterFirst.end());
                updates.insert(command.fences.updatesAfterSecond.begin(), command.fences.updatesAfterSecond.end());
            }
            const bool bothRun = updates.contains(indexOf(vertexUpdated)) && updates.contains(indexOf(fragmentUpdated));
            EXPECT_NE(bothRun, told);
        }
    }
}

// As in the first generation: when a resolved pass's last command is skipped, no update runs before a command that
// runs has waited for the pass's waits, and none is lost untold.
TEST_F(RenderEncoder4Test, NoUpdateOfAResolvedPassWhoseLastCommandIsSkippedRunsBeforeItsWaits) {
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    size_t renderSkipped = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            useResolvedDepthOnlyTarget();
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->waitForFence(waited.get(), NVXStages::Vertex);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->updateFence(vertexUpdated.get(), NVXStages::Vertex);
            encoder->updateFence(fragmentUpdated.get(), NVXStages::Fragment);
            failAllocation(nth, count);
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            failAllocation(0);
            const std::string told = testing::internal::GetCapturedStderr();
            const Submission submission = commit4({commandBuffer.get()});
            renderSkipped += expectUpdatesAfterWaitsOrTold(submission, told, w, v, f);
        }
    }
    EXPECT_GT(renderSkipped, 0u);
}

// A command buffer that renders nothing passes over the resolve command: the pass's command carries its fragment
// updates then.
TEST_F(RenderEncoder4Test, ACommandBufferThatRendersNothingStillUpdatesTheFencesOfAResolvedPass) {
    const Ref<NVXFence> vertexUpdated = device().newFence(), fragmentUpdated = device().newFence();
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "renders nothing" : "renders");
        useResolvedDepthOnlyTarget();
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        static_cast<KervoNuvra4CommandBuffer&>(*commandBuffer).setSkipRender(skip);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->updateFence(vertexUpdated.get(), NVXStages::Vertex);
        encoder->updateFence(fragmentUpdated.get(), NVXStages::Fragment);
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::set<uint16_t> run;
        for (const auto& [fence, afterWait] : updatesInOrder(submission, 0)) run.insert(fence);
        EXPECT_THAT(run, testing::UnorderedElementsAre(indexOf(vertexUpdated), indexOf(fragmentUpdated)));
    }
}

// A suspended pass whose first part ran is resolved after its resumed part, even where every command of that part is
// lost and it ends the pass alone: the first part stored its samples. Every pool buffer is refused from the nth that
// the resumed part's command buffer takes on; the resolve command is encoded exactly when a render command ran.
TEST_F(RenderEncoder4Test, ASuspendedPassIsResolvedAfterItsFirstPartRanAndEveryCommandOfTheLastIsLost) {
    bool lostAfterTheFirstRan = false;
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE(testing::Message() << "pool buffers from " << nth);
        useResolvedDepthOnlyTarget();
        testing::internal::CaptureStderr();
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer()};
        const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        first->endEncoding();
        failPooledBuffer(nth, 1000);
        commandBuffers.push_back(newCommandBuffer());
        const Ref<NVX4RenderCommandEncoder> last = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        last->endEncoding();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        failPooledBuffer(0);
        expectEachLossReportedAndTheMarkHandedOn(submissions, testing::internal::GetCapturedStderr());
        expectResolvedExactlyWhereARenderCommandRan(submissions);
        const auto lastCommands = renderCommands(submissions.back());
        lostAfterTheFirstRan |= submissions.size() == 2 && !renderCommands(submissions[0]).at(0)->isSkipped &&
                                std::ranges::all_of(lastCommands, [](const Command* c) { return c->isSkipped; }) &&
                                passEndOf(submissions.back()).resolveRuns;
    }
    EXPECT_TRUE(lostAfterTheFirstRan);
}

// Each part that is lost after the first ran ends a group of its own, and a group learns from the one before it that a
// command of the pass ran, which it hands on: a pass in three parts is still resolved where every command of the second
// and the third part is lost, for the first part stored its samples. Every pool buffer is refused from the nth that the
// second part's command buffer takes on; the resolve command is encoded exactly when a render command ran (it runs
// only where its own pools are given).
TEST_F(RenderEncoder4Test, APassInThreePartsIsResolvedWhereOnlyItsFirstPartRan) {
    bool lostAfterTheFirstRan = false;
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE(testing::Message() << "pool buffers from " << nth);
        useResolvedDepthOnlyTarget();
        testing::internal::CaptureStderr();
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
        for (size_t part = 0; part < 3; ++part) {
            if (part == 1) failPooledBuffer(nth, 1000);
            commandBuffers.push_back(newCommandBuffer());
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), optionsOfPart(part, 3));
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        const std::vector<Submission> submissions =
            commitEach({commandBuffers[0].get(), commandBuffers[1].get(), commandBuffers[2].get()});
        failPooledBuffer(0);
        expectEachLossReportedAndTheMarkHandedOn(submissions, testing::internal::GetCapturedStderr());
        expectResolvedExactlyWhereARenderCommandRan(submissions);
        // The first part's command runs alone, and the two parts after it end in groups of their own, all lost.
        if (submissions.size() == 3 && !renderCommands(submissions[0]).at(0)->isSkipped) {
            const auto lost = [](const Submission& submission) {
                return std::ranges::all_of(renderCommands(submission), [](const Command* c) { return c->isSkipped; });
            };
            lostAfterTheFirstRan |= lost(submissions[1]) && lost(submissions[2]);
        }
    }
    EXPECT_TRUE(lostAfterTheFirstRan);
}

// A suspended pass is joined at commit: when the joined command is skipped, the fences of both parts still reach a
// command that runs, after the waits; or the failure is told.
TEST_F(RenderEncoder4Test, TheFencesOfASkippedMergedGroupReachOneThatRunsAfterItsWaits) {
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    size_t skipped = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
            const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
            head->waitForFence(waited.get(), NVXStages::Vertex);
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            head->updateFence(vertexUpdated.get(), NVXStages::Vertex);
            head->endEncoding();
            const Ref<NVX4RenderCommandEncoder> follower =
                begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
            follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            follower->updateFence(fragmentUpdated.get(), NVXStages::Fragment);
            follower->endEncoding();
            failAllocation(nth, count);
            testing::internal::CaptureStderr();
            const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
            const std::string told = testing::internal::GetCapturedStderr();
            failAllocation(0);
            skipped += expectUpdatesAfterWaitsOrTold(submission, told, w, v, f);
        }
    }
    EXPECT_GT(skipped, 0u);
}

// The same for a group of three, under every pressure of the sweep as the parts are encoded, and with each allocation
// and then each pool buffer refused in turn as they are merged: the fences that the later parts update run after the
// head's wait, whichever commands the pass becomes, or their loss is told.
TEST_F(RenderEncoder4Test, TheFencesOfEveryPartOfAGroupOfThreeRunOrAreTold) {
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    for (uint32_t setting = 0; setting < kPressureSettings + 24; ++setting) {
        SCOPED_TRACE(testing::Message() << "setting " << setting);
        const bool atCommit = setting >= kPressureSettings;
        testing::internal::CaptureStderr();
        if (!atCommit) applyPressure(setting);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer(), newCommandBuffer()};
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->waitForFence(waited.get(), NVXStages::Vertex);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        const Ref<NVX4RenderCommandEncoder> middle =
            begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Suspending | NVX4RenderEncoderOptions::Resuming);
        middle->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        middle->updateFence(vertexUpdated.get(), NVXStages::Vertex);
        middle->endEncoding();
        const Ref<NVX4RenderCommandEncoder> last = begin4(*commandBuffers[2], NVX4RenderEncoderOptions::Resuming);
        last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        last->updateFence(fragmentUpdated.get(), NVXStages::Fragment);
        last->endEncoding();
        if (atCommit) {
            const uint64_t nth = setting - kPressureSettings;
            if (nth < 12)
                failAllocation(nth + 1);
            else
                failPooledBuffer(nth - 11);
        }
        const std::vector<Submission> submissions =
            commitEach({commandBuffers[0].get(), commandBuffers[1].get(), commandBuffers[2].get()});
        failAllocation(0);
        failPooledBuffer(0);
        shrinkResourceList(16384);
        const std::string told = testing::internal::GetCapturedStderr();
        // The submissions run in order: an update counts once the wait has run in this one or an earlier one.
        std::set<uint16_t> run;
        bool waitRan = false;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command& command : submission.commands) {
                if (command.isSkipped) continue;
                const FenceTable& fences = command.fences;
                waitRan |=
                    std::ranges::count(fences.waitsBeforeFirst, w) + std::ranges::count(fences.waitsBeforeSecond, w) !=
                    0;
                for (const auto* list : {&fences.updatesAfterFirst, &fences.updatesAfterSecond}) {
                    for (const uint16_t fence : *list) {
                        EXPECT_TRUE(waitRan) << "update " << fence << " runs before the wait";
                        run.insert(fence);
                    }
                }
            }
        }
        EXPECT_TRUE((run.contains(v) && run.contains(f)) || told.find("Could not place") != std::string::npos) << told;
    }
}

TEST_F(RenderEncoder4Test, APassThatNeitherSuspendsNorResumesEndsWithItsEncoder) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXResidencySet> residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(indices.get());
    residency->commit();
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    commandBuffer->useResidencySet(residency.get());
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    EXPECT_FALSE(encoder->isMergeable());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt16, indices->gpuAddress() + 64, 14);
    encoder->endEncoding();
    // Only skipped driver draws move the offset.
    EXPECT_EQ(encoder->commandBatchIdOffset(), 0u);

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsWholePass), 1);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    EXPECT_EQ(stream.draws[1].bufferAddress, indices->gpuAddress() + 64);
    // Fourteen bytes reach into the fourth 4-byte word.
    EXPECT_EQ(stream.draws[1].indexLimit, 3u);
    EXPECT_EQ(stream.records.back().kind, RecordKind::End);
}

// The draws that take addresses share the control tables: a type that a table has no word for draws nothing.
TEST_F(RenderEncoder4Test, ADrawOfATypeWithoutAControlWordDrawsNothing) {
    expectOnlyTheDrawOfSixRuns([](NVX4RenderCommandEncoder& encoder, uint64_t address) {
        for (const uint64_t type : {uint64_t{10}, uint64_t{255}, ~uint64_t{0}})
            encoder.drawPrimitives(NVXPrimitiveType(type), 0, 3);
        for (const uint64_t type : {uint64_t{9}, uint64_t{255}}) {
            encoder.drawIndexedPrimitives(NVXPrimitiveType(type), 6, NVXIndexType::UInt16, address, 64);
            encoder.drawPrimitives(NVXPrimitiveType(type), address + 128);
            encoder.drawIndexedPrimitives(NVXPrimitiveType(type), NVXIndexType::UInt32, address, 64, address + 128);
        }
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    });
}

// The draws that take addresses hold their counts, starts and bases in 32 bits too: one with a value past them draws
// nothing.
TEST_F(RenderEncoder4Test, ADrawWithAValuePast32BitsDrawsNothing) {
    expectOnlyTheDrawOfSixRuns([](NVX4RenderCommandEncoder& encoder, uint64_t address) {
        constexpr uint64_t kPast = (uint64_t{1} << 32) + 3;
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, kPast, 3, 1, 0);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, kPast, 1, 0);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, kPast, 0);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, kPast);
        encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, kPast, NVXIndexType::UInt16, address, 64, 1, 0, 0);
        encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, address, 64, kPast, 0, 0);
        encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, address, 64, 1,
                                      int64_t{1} << 31, 0);
        encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, address, 64, 1, 0, kPast);
        encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt16, address, 64, 1, -1, 0);
    });
}

// The short forms of the direct draws draw the instances they are given, from the first vertex and instance.
TEST_F(RenderEncoder4Test, TheShortDrawFormsTakeTheirInstanceCount) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    ASSERT_TRUE(indices);
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *indices);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 4, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 4, 6, 5);
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 9, NVXIndexType::UInt16, indices->gpuAddress(), 64);
    encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 12, NVXIndexType::UInt16, indices->gpuAddress(), 64, 7);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<std::array<uint32_t, 3>> draws;  // count, instances, first vertex or base vertex
    for (const Draw& draw : submission.draws()) draws.push_back({draw.count, draw.instanceCount, draw.start});
    EXPECT_THAT(draws, ElementsAre(std::array<uint32_t, 3>{3, 1, 4}, std::array<uint32_t, 3>{6, 5, 4},
                                   std::array<uint32_t, 3>{9, 1, 0}, std::array<uint32_t, 3>{12, 7, 0}));
}

// The index limit names the last word of the given length as the record's 32-bit word reaches: a length of 4 GiB or
// more is not cut to its low bits, which made a draw of exactly 4 GiB draw nothing and bounded a longer one to a part
// of its indices, or one word.
TEST_F(RenderEncoder4Test, AnIndexLimitOfALengthPastFourGiBIsTheLastWordThatItsWordCanName) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength((uint64_t{17} << 30) + 4, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    ASSERT_TRUE(indices && arguments);
    constexpr OffsetAndLimit kCases[] = {{14, 3},
                                         {uint64_t{1} << 32, 0x3FFFFFFF},
                                         {(uint64_t{1} << 32) + 64, 0x4000000F},
                                         {(uint64_t{16} << 30) + 4, 0xFFFFFFFF},
                                         {(uint64_t{17} << 30) + 4, 0xFFFFFFFF}};
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *indices);
    makeResident(*commandBuffer, *arguments);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    for (const auto& [length, limit] : kCases) {
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt16, indices->gpuAddress(),
                                       length);
        encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt32, indices->gpuAddress(), length,
                                       arguments->gpuAddress());
    }
    encoder->endEncoding();

    for (const Draw& draw : expectTwoDrawsForEachIndexLimit(commit4({commandBuffer.get()}), kCases))
        EXPECT_EQ(draw.bufferAddress, indices->gpuAddress());
}

// An execution without its commands encodes nothing, and answers no batch range, not that of the draw before it.
TEST_F(RenderEncoder4Test, AnExecutionWithoutItsCommandsDoesNotAnswerWithTheRangeOfTheDrawBefore) {
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    const std::pair<const char*, std::function<void(NVX4RenderCommandEncoder&)>> rows[] = {
        {"range",
         [](NVX4RenderCommandEncoder& e) {
             e.executeCommandsInBuffer(nullptr, NVXRange{0, 1});
         }},
        {"range in memory",
         [&](NVX4RenderCommandEncoder& e) { e.executeCommandsInBuffer(nullptr, ranges->gpuAddress()); }},
    };
    for (const auto& [name, execute] : rows) {
        SCOPED_TRACE(name);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        execute(*encoder);
        uint32_t first = 0, last = 0;
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
        encoder->endEncoding();
        commit4({commandBuffer.get()});
    }
}

// A pass that never counts jumps over its visibility clear, which still takes a draw token, in each of its commands:
// the application's draws do not move the offset, a split does.
TEST_F(RenderEncoder4Test, TheBatchIdOffsetCountsTheSkippedVisibilityClearOfEveryCommand) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split in two" : "one command");
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (split) encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const size_t commandCount = split ? 2 : 1;
        EXPECT_EQ(encoder->commandBatchIdOffset(), commandCount);

        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), commandCount);
        for (const Command* command : commands) EXPECT_EQ(command->stream.records.front().kind, RecordKind::Jump);
    }
}

// Plain encoders one after another use the allocator's own pair of blocks; the parts of a suspended pass, which outlive
// their encoders until the commit, each take a block from both lists, which the commit gives back for the next pass.
TEST_F(RenderEncoder4Test, TheAllocatorsBlocksServeOneEncoderAfterAnother) {
    // What the allocator counts for its encoders' blocks, beside the command memory that its command buffers use.
    auto& own = static_cast<ZVKW9XFamilyCommandAllocator_nvxnext&>(*allocator);
    const auto blockBytes = [&] { return own.allocatedSize() - own.KervoNuvra4CommandAllocator::allocatedSize(); };
    const uint64_t before = blockBytes();
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    for (int pass = 0; pass < 2; ++pass) {
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    EXPECT_EQ(renderCommands(commit4({commandBuffer.get()})).size(), 2u);
    EXPECT_EQ(blockBytes(), before);

    EXPECT_EQ(renderCommands(encodeSuspendedPass({1, 1, 1})).size(), 1u);
    const uint64_t threeParts = blockBytes();
    ASSERT_GT(threeParts, before);
    const uint64_t perPart = (threeParts - before) / 3;
    EXPECT_EQ(threeParts - before, 3 * perPart);
    EXPECT_EQ(renderCommands(encodeSuspendedPass({1, 1, 1})).size(), 1u);
    EXPECT_EQ(blockBytes(), threeParts);
    EXPECT_EQ(renderCommands(encodeSuspendedPass({1, 1, 1, 1})).size(), 1u);
    EXPECT_EQ(blockBytes(), threeParts + perPart);
}

TEST_F(RenderEncoder4Test, AnEditedArgumentTableIsGatheredAgain) {
    vertexFunction.buffers = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    table->setAddress(0x1000'0000, 0);

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);  // the same table changes nothing
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    table->setAddress(0x2000'0000, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const Stream& stream = renderCommands(submission).at(0)->stream;
    ASSERT_EQ(stream.draws.size(), 3u);
    EXPECT_EQ(recordsBefore(stream, 1), 0u);
    EXPECT_GT(recordsBefore(stream, 2), 0u);
    EXPECT_NE(stream.vertexProgramAt(stream.draws[2]), stream.vertexProgramAt(stream.draws[1]));
}

// Unbinding a stage's table gathers the stage again: the draw after it reads none of the table's bindings.
TEST_F(RenderEncoder4Test, UnbindingAStagesTableGathersItAgain) {
    vertexFunction.buffers = {{.index = 0}};
    fragmentFunction.buffers = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    table->setAddress(buffer->gpuAddress(), 0);
    using enum NVXRenderStages;

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *buffer);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setArgumentTable(table.get(), Vertex | Fragment);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setArgumentTable(nullptr, Vertex);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setArgumentTable(nullptr, Fragment);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Stream& stream = renderCommands(submission).at(0)->stream;
    ASSERT_EQ(stream.draws.size(), 3u);
    // Whether each stage's program at each draw reads the buffer.
    std::vector<std::pair<bool, bool>> reads;
    for (const Draw& draw : stream.draws) {
        const StreamRecord* const vertex = stream.vertexProgramAt(draw);
        const StateLoadProgram* const vertexProgram = vertex ? stream.programAt(vertex->target) : nullptr;
        const StateLoadProgram* const fragmentProgram = stream.fragmentProgramAt(draw);
        reads.emplace_back(vertexProgram && vertexProgram->loads(buffer->gpuAddress()),
                           fragmentProgram && fragmentProgram->loads(buffer->gpuAddress()));
    }
    EXPECT_THAT(reads, ElementsAre(std::pair{true, true}, std::pair{false, true}, std::pair{false, false}));
}

// A stage whose table was taken away reads none of its bindings until a table is bound again, in the command that a
// split begins too; binding the same table again, or after an edit, gathers it whole.
TEST_F(RenderEncoder4Test, AStageWhoseTableWasTakenAwayReadsItAgainOnlyOnceItIsBound) {
    vertexFunction.buffers = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> first = device().newBufferWithLength(256, {}), second = device().newBufferWithLength(256, {});
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    table->setAddress(first->gpuAddress(), 0);

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *first);
    makeResident(*commandBuffer, *second);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    const auto draw = [&] { encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); };
    encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
    draw();
    encoder->setArgumentTable(nullptr, NVXRenderStages::Vertex);
    encoder->setArgumentTable(nullptr, NVXRenderStages::Vertex);
    draw();
    encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
    draw();
    encoder->setArgumentTable(nullptr, NVXRenderStages::Vertex);
    draw();
    table->setAddress(second->gpuAddress(), 0);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
    draw();
    encoder->setArgumentTable(nullptr, NVXRenderStages::Vertex);
    draw();
    encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});  // splits
    draw();
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    // Per draw, in order: which buffer the vertex program at it reads, 0 for neither.
    std::vector<int> reads;
    for (const Command* command : commands) {
        for (const Draw& each : command->stream.draws) {
            const StreamRecord* const vertex = command->stream.vertexProgramAt(each);
            const StateLoadProgram* const program = vertex ? command->stream.programAt(vertex->target) : nullptr;
            reads.push_back(!program                               ? -1
                            : program->loads(first->gpuAddress())  ? 1
                            : program->loads(second->gpuAddress()) ? 2
                                                                   : 0);
        }
    }
    EXPECT_THAT(reads, ElementsAre(1, 0, 1, 0, 2, 0, 0));
}

TEST_F(RenderEncoder4Test, TileDispatchesGatherTheTileStagesTableAsItIsThen) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 0}}});
    ASSERT_TRUE(tile);
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    const ArgumentTable& tableImpl = ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table);

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setRenderPipelineState(tile.get());
    encoder->setArgumentTable(table.get(), NVXRenderStages::Tile);
    table->setAddress(0x1000'0000, 0);
    EXPECT_EQ(tableImpl.generation(), 0u) << "nothing has gathered the table yet";
    const RenderTileDispatchContext& tileStage =
        static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->tileDispatch;
    EXPECT_EQ(tileStage.programTables()[GatherSegment::Buffers].at<uint64_t>(0), 0x1000'0000u);
    encoder->dispatchThreadsPerTile({encoder->tileWidth(), encoder->tileHeight(), 1});
    // Edits after a gather move the generation on, once until the next gather.
    table->setAddress(0x2000'0000, 0);
    table->setAddress(0x3000'0000, 0);
    EXPECT_EQ(tableImpl.generation(), 1u);
    encoder->dispatchThreadsPerTile({8, 8, 1});
    table->setAddress(0x4000'0000, 0);
    EXPECT_EQ(tableImpl.generation(), 2u);
    encoder->setArgumentTable(nullptr, NVXRenderStages::Tile);
    EXPECT_EQ(tileStage.programTables()[GatherSegment::Buffers].at<uint64_t>(0), 0u);
    encoder->dispatchThreadsPerTile({8, 8, 1});
    table->setAddress(0x5000'0000, 0);
    EXPECT_EQ(tableImpl.generation(), 2u) << "an unbound table is not gathered";
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<uint32_t> counts;
    for (const Draw& draw : renderCommands(submission).at(0)->stream.draws) counts.push_back(draw.count);
    // A whole tile is one triangle; 8 × 8 threads over a 256 × 128 target take 3 vertices per 32 × 32 tile.
    EXPECT_THAT(counts, ElementsAre(3u, 3u * 8 * 4, 3u * 8 * 4));
}

// The tile stage's textures come from its argument table: a tile program that writes one that the table binds marks
// the command's fragment part as writing textures, and a table that binds only others leaves it unmarked.
TEST_F(RenderEncoder4Test, ATileProgramThatWritesATableTextureMarksTheCommand) {
    constexpr size_t kTextureWrites = offsetof(ZVKRenderCommandRec, fragment.common.programFlag);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .textures = {{.index = 1, .written = true}}});
    ASSERT_TRUE(tile);
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        passTarget(NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite));
    const struct {
        std::vector<uint64_t> slots;
        uint8_t marked;
    } rows[] = {{{}, 0}, {{0}, 0}, {{1}, 1}, {{0, 1}, 1}};
    for (const auto& [slots, marked] : rows) {
        SCOPED_TRACE(testing::Message() << slots.size() << " textures bound, the last at "
                                        << (slots.empty() ? 0 : slots.back()));
        const Ref<NVX4ArgumentTable> table =
            device().newArgumentTableWithDescriptor({.maxTextureBindCount = 4}, nullptr);
        for (const uint64_t slot : slots) table->setTexture(texture->gpuResourceID(), slot);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        makeResident(*commandBuffer, *texture);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->setRenderPipelineState(tile.get());
        encoder->setArgumentTable(table.get(), NVXRenderStages::Tile);
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->endEncoding();

        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        EXPECT_EQ(render[0]->body.at<uint8_t>(kTextureWrites), marked);
    }
}

// Vertex, fragment and tile stages from slot 67 on; the emulated stages at slot 68, the last of their tables.
TEST_F(RenderEncoder4Test, ObjectThreadgroupMemoryGoesToTheObjectStagesTableByIndex) {
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    RenderContext& context = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
    EXPECT_EQ(context.existingGeometry(), nullptr);
    Platform::takeRecordedEvents();
    encoder->setObjectThreadgroupMemoryLength(4096, 1);
    encoder->setObjectThreadgroupMemoryLength(512, kMaxThreadgroupArguments - 1);
    encoder->setObjectThreadgroupMemoryLength(64, kMaxThreadgroupArguments);

    ASSERT_NE(context.existingGeometry(), nullptr);
    const auto& object = context.geometry()->service(GeometryStage::Object).driverTable.threadgroupLengths;
    const auto& mesh = context.geometry()->service(GeometryStage::Mesh).driverTable.threadgroupLengths;
    EXPECT_EQ(object[0], 0u);
    EXPECT_EQ(object[1], 4096u);
    EXPECT_EQ(object[kMaxThreadgroupArguments - 1], 512u);
    EXPECT_EQ(mesh[1], 0u);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "setObjectThreadgroupMemoryLength");
    EXPECT_EQ(reports[0].message, "index is beyond the threadgroup memory arguments");
    encoder->endEncoding();
    EXPECT_THAT(commit4({commandBuffer.get()}).problems, testing::IsEmpty());
}

// As the classic encoder's, what is asked of the encoder after its end is ignored without a report.
TEST_F(RenderEncoder4Test, CallsAfterTheEndAreIgnoredQuietly) {
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    ASSERT_TRUE(table);
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    ASSERT_EQ(static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context(), nullptr);
    Platform::startRecordingEvents();
    encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex | NVXRenderStages::Object);
    encoder->setObjectThreadgroupMemoryLength(64, 1000);
    encoder->setThreadgroupMemoryLength(64, 0, 1000);
    encoder->setToolsDispatchBufferSPI(0x1000, 0, NVXRenderStages::Fragment);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    EXPECT_THAT(Platform::takeRecordedEvents().failureReports, testing::IsEmpty());
    expectOneDrawOf(commit4({commandBuffer.get()}), 3);
}

// Binding a table for the emulated stages makes them; without memory for them the encoder leaves their bindings out and
// says so, for the rest of the encoder, and its other work stays.
TEST_F(RenderEncoder4Test, WithoutMemoryForTheEmulatedStagesTheirBindingsAreLeftOutAndReported) {
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    RenderContext& context = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
    testing::internal::CaptureStderr();
    Platform::failZeroedAllocation(1);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Object | NVXRenderStages::Vertex);
    Platform::failZeroedAllocation(0);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Mesh);
    encoder->setObjectThreadgroupMemoryLength(4096, 1);
    EXPECT_EQ(context.existingGeometry(), nullptr);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    encoder->endEncoding();
    const std::string said = testing::internal::GetCapturedStderr();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->kind, CommandKind::Render);
    EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
    EXPECT_THAT(said, testing::HasSubstr("*** no memory for the object and mesh stages of a render encoder"));
}

TEST_F(RenderEncoder4Test, ToolsBuffersGoToTheToolsSlotsOfEachStageNamed) {
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    RenderContext& render = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
    using enum NVXRenderStages;
    encoder->setToolsDispatchBufferSPI(0x1000, 1, Vertex | Tile);
    encoder->setToolsDispatchBufferSPI(0x2000, 2, Fragment);
    encoder->setToolsDispatchBufferSPI(0x3000, 0, Object | Mesh);

    EXPECT_EQ(render.vertexDriver.buffers.address(68), 0x1000u);
    EXPECT_EQ(render.vertexDriver.buffers.address(37), 0u);
    EXPECT_EQ(render.tileDispatch.driver.common.buffers.address(68), 0x1000u);
    EXPECT_THAT(render.tileDispatch.driver.toolsDispatchBuffers, ElementsAre(0u, 0x1000u));
    EXPECT_EQ(render.fragmentDriver.common.buffers.address(69), 0x2000u);
    EXPECT_EQ(render.fragmentDriver.common.buffers.address(68), 0u);
    ASSERT_NE(render.existingGeometry(), nullptr);
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh})
        EXPECT_EQ(render.existingGeometry()->service(stage).driverTable.buffers.address(68), 0x3000u);
    encoder->endEncoding();
    EXPECT_THAT(commit4({commandBuffer.get()}).problems, testing::IsEmpty());
}

// An index so large that the tools slot would wrap around onto another slot names no slot: every stage keeps what
// it had, and the misuse is reported.
TEST_F(RenderEncoder4Test, AToolsIndexPastTheDriverSlotsWritesNoSlot) {
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    RenderContext& render = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
    using enum NVXRenderStages;
    encoder->setToolsDispatchBufferSPI(0x3000, 0, Object | Mesh);
    const auto snapshot = [&] {
        std::vector<uint64_t> addresses;
        for (uint32_t slot = kFirstDriverBufferSlot; slot < StageBindings::kMaxBufferSlots; ++slot) {
            addresses.push_back(render.vertexDriver.buffers.address(slot));
            addresses.push_back(render.fragmentDriver.common.buffers.address(slot));
            addresses.push_back(render.tileDispatch.driver.common.buffers.address(slot));
            for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh})
                addresses.push_back(render.existingGeometry()->service(stage).driverTable.buffers.address(slot));
        }
        return addresses;
    };
    const std::vector<uint64_t> before = snapshot();
    takeReports();
    // Nor does it tell the stages' programs of a changed length.
    render.dirty.word = 0;
    // 67 + index and 68 + index wrap to slots 58 and 59, the view mappings' and a linking table's.
    encoder->setToolsDispatchBufferSPI(0xBAD000, 0xFFFFFFF7u, Vertex | Fragment | Tile | Object | Mesh);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(render.dirty.word, 0u);
    EXPECT_THAT(render.tileDispatch.driver.toolsDispatchBuffers, ElementsAre(0u, 0u));
    EXPECT_FALSE(takeReports().empty());
    encoder->endEncoding();
    EXPECT_THAT(commit4({commandBuffer.get()}).problems, testing::IsEmpty());
}

// Under any run of refused pool buffers, from the pass's begin on, a frame of draws, barriers, fences and timestamps
// gives a submission whose commands are whole or skipped: nothing ends the process, the begin's per-group block
// included.
TEST_F(RenderEncoder4Test, EveryRunOfRefusedPoolBuffersGivesAWellFormedSubmission) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVXFence> fence = device().newFence();
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        for (const uint64_t count : {1, 2, 3, 5}) {
            SCOPED_TRACE(testing::Message() << count << " refused from the " << nth << "th");
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            failPooledBuffer(nth, count);
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            ASSERT_TRUE(encoder);
            for (uint32_t draw = 1; draw <= 6; ++draw) {
                encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 0);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * draw);
                encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex,
                                                   NVX4VisibilityOptions::ResourceAlias);
                encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});  // splits
                encoder->updateFence(fence.get(), NVXStages::Fragment);
                encoder->setScissorRect({0, 0, 8, 8});
            }
            encoder->endEncoding();
            failPooledBuffer(0);
            EXPECT_THAT(commit4({commandBuffer.get()}).problems, testing::IsEmpty());
        }
    }
}

struct EncoderStageBarrier {
    NVXStages after, before;
    NVX4VisibilityOptions options;
    size_t commands;
    std::vector<uint32_t> words;
};

class EncoderStageBarriers : public RenderEncoder4Test, public testing::WithParamInterface<EncoderStageBarrier> {};

TEST_P(EncoderStageBarriers, SplitWriteAWordOrDoNothing) {
    const EncoderStageBarrier& row = GetParam();
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->barrierAfterEncoderStages(row.after, row.before, row.options);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), row.commands);
    EXPECT_EQ(barrierWords(*commands[0]), row.words);
    EXPECT_EQ(commands[0]->body.at<uint32_t>(kBarrierCount), row.words.size());
}

using enum NVXStages;
INSTANTIATE_TEST_SUITE_P(
    RenderEncoder4, EncoderStageBarriers,
    testing::Values(EncoderStageBarrier{Fragment, Vertex, {}, 2, {}},
                    EncoderStageBarrier{Vertex, Vertex | Fragment, {}, 1, {kVertexBarrier}},
                    EncoderStageBarrier{Vertex, Fragment, {}, 1, {}},
                    EncoderStageBarrier{Vertex, Vertex, NVX4VisibilityOptions::ResourceAlias, 1, {kAliasBarrier}},
                    EncoderStageBarrier{Vertex, Object, {}, 2, {}}, EncoderStageBarrier{Dispatch, Vertex, {}, 1, {}},
                    // The emulated stages order their work in their own streams.
                    EncoderStageBarrier{Object, Object, {}, 1, {}},
                    EncoderStageBarrier{Mesh, Mesh, NVX4VisibilityOptions::ResourceAlias, 1, {}},
                    EncoderStageBarrier{Mesh, Object, {}, 2, {}},
                    // Vertex work before mesh or object work splits, whatever else either side holds; only the
                    // vertex stage among the hardware stages counts as vertex work, mesh beside it or not.
                    EncoderStageBarrier{Vertex, Mesh, {}, 2, {}}, EncoderStageBarrier{Vertex, Vertex | Mesh, {}, 2, {}},
                    EncoderStageBarrier{Vertex | Object, Object, {}, 2, {}},
                    EncoderStageBarrier{Vertex | Mesh, Vertex, {}, 1, {kVertexBarrier}},
                    // Tile work splits as fragment work does; with fragment beside it, vertex work is not vertex only,
                    // so the alias takes no word.
                    EncoderStageBarrier{Tile, Vertex, {}, 2, {}},
                    EncoderStageBarrier{Vertex | Fragment, Vertex, NVX4VisibilityOptions::ResourceAlias, 2, {}},
                    // With the alias option, vertex work writes its word into the command that the split then ends.
                    EncoderStageBarrier{Vertex, Object, NVX4VisibilityOptions::ResourceAlias, 2, {kAliasBarrier}},
                    EncoderStageBarrier{Vertex, Mesh, NVX4VisibilityOptions::ResourceAlias, 2, {kAliasBarrier}}));

// The command that joins the parts of a suspended pass counts the vertex barriers of every part, the later parts' too.
TEST_F(RenderEncoder4Test, AJoinedPassCountsTheVertexBarriersOfEachPart) {
    const PassParts parts = encodePassParts(3, [](size_t part, NVX4RenderCommandEncoder& encoder) {
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (part > 0) encoder.barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, {});
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    });

    const Submission submission = commit4(parts.raw);
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(barrierWords(*commands[0]), (std::vector{kVertexBarrier, kVertexBarrier}));
    EXPECT_EQ(commands[0]->body.at<uint32_t>(kBarrierCount), 2u);
}

// A draw or a vertex barrier whose stream cannot grow moves on to a fresh command, or loses only the command it is in,
// whatever run of buffers is refused: the draw before it still runs, the draws after the refusals run, and a barrier
// word stands before the draw after it wherever that runs.
TEST_F(RenderEncoder4Test, AVertexStreamWhoseGrowthIsRefusedLosesNothingBeforeIt) {
    constexpr uint64_t kFillTo = 12;
    const struct {
        const char* name;
        std::function<void(NVX4RenderCommandEncoder&)> barrier;
        uint32_t word;
    } barriers[] = {
        {"draw", [](NVX4RenderCommandEncoder&) {}, kVertexBarrier},
        {"stage",
         [](NVX4RenderCommandEncoder& e) { e.barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, {}); },
         kVertexBarrier},
        {"alias",
         [](NVX4RenderCommandEncoder& e) {
             e.barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, NVX4VisibilityOptions::ResourceAlias);
         },
         kAliasBarrier},
        {"queue",
         [](NVX4RenderCommandEncoder& e) {
             e.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex, NVX4VisibilityOptions::ResourceAlias);
         },
         kQueueBarrier},
    };
    for (const auto& [name, barrier, word] : barriers) {
        for (const uint64_t refusals : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << name << ", " << refusals << " refused");
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            RenderContext& render = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            // Barrier words fill the stream's buffer, so that the barrier's word needs a fresh one.
            DataBufferAllocator& allocator = render.common.allocator;
            while (allocator.bytesLeft(Pool::VertexStream) >= kFillTo)
                encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, {});
            failPooledBuffer(1, refusals);
            barrier(*encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            EXPECT_FALSE(kernel().refusesPooledBuffer()) << "the barrier and the draw did not meet every refusal";
            failPooledBuffer(0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
            encoder->endEncoding();

            const Submission submission = commit4({commandBuffer.get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            // The draws and the barrier word in the order the GPU meets them, each command that runs after the
            // other; 0 stands for the barrier.
            std::vector<uint32_t> order;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                auto draw = command->stream.draws.begin();
                for (size_t index = 0; index < command->stream.records.size(); ++index) {
                    const StreamRecord& record = command->stream.records[index];
                    if (record.kind == RecordKind::Barrier && record.words[0] == word) order.push_back(0);
                    for (; draw != command->stream.draws.end() && draw->record == index; ++draw)
                        order.push_back(draw->count);
                }
            }
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.front(), 3u) << testing::PrintToString(order);
            EXPECT_EQ(order.back(), 9u) << testing::PrintToString(order);
            const auto six = std::ranges::find(order, 6u);
            if (six != order.end()) {
                EXPECT_NE(std::find(order.begin(), six, 0u), six) << "the draw after the barrier runs behind it";
            }
        }
    }
}

// Commands prepared by an earlier execution must be ready before a vertex barrier holds later draws back, so the
// barrier ends the open side stream and the next execution opens one of its own.
TEST_F(RenderEncoder4Test, VertexBarriersCloseTheSideStreamOfAnEarlierExecution) {
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw,
                                                  .maxVertexBufferBindCount = 2};
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(descriptor, 16, {});
    for (const NVX4VisibilityOptions options : {NVX4VisibilityOptions{}, NVX4VisibilityOptions::ResourceAlias}) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
        encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, options);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{4, 4});
        encoder->endEncoding();

        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Stream& stream = renderCommands(submission).at(0)->stream;
        // The application's barrier, and one that ends each of the two side streams.
        EXPECT_EQ(stream.recordsOf(RecordKind::Barrier).size(), 3u);
        std::vector<size_t> calls;
        for (size_t index = 0; index < stream.records.size(); ++index) {
            if (stream.records[index].kind == RecordKind::IndirectCall) calls.push_back(index);
        }
        ASSERT_EQ(calls.size(), 2u);
        ASSERT_EQ(stream.draws.size(), 2u);
        // The second execution's patch draw comes after the first call.
        EXPECT_GT(stream.draws[1].record, calls[0]);
        EXPECT_LT(stream.draws[1].record, calls[1]);
    }
}

// An execution takes nothing of the bound tables' textures; a written compressed texture that a table gained before it
// still marks the command at the next draw.
TEST_F(RenderEncoder4Test, ATableTextureBoundBeforeAnExecutionMarksTheDrawAfterIt) {
    constexpr size_t kFragmentFlag = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    fragmentFunction.textures = {{.index = 2, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxTextureBindCount = 4}, nullptr);
    table->setTexture(texture->gpuResourceID(), 2);
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw,
                                                  .maxVertexBufferBindCount = 2};
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(descriptor, 4, {});

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *texture);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Fragment);
    encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const std::vector<const Command*> render = renderCommands(submission);
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0]->body.at<uint8_t>(kFragmentFlag), 1u);
}

// Commands that inherit buffers find the strides of the bound vertex table through a block whose address the
// encoder's program for them always loads: the table's strides when it carries them, else an empty block, also where
// no table is bound or the bound one holds no buffers.
TEST_F(RenderEncoder4Test, CommandsThatInheritBuffersAreAlwaysGivenAStrideBlock) {
    // The temporaries that the program loads the copy of the driver table and the strides into.
    constexpr uint32_t kDriverTableCopy = 4, kStrides = 14;
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true, .maxVertexBufferBindCount = 2}, 4, {});
    ASSERT_TRUE(commands);
    const Ref<NVXBuffer> data = device().newBufferWithLength(4096, {});
    struct Case {
        const char* name;
        std::optional<NVX4ArgumentTableDescriptor> table;
    };
    const Case cases[] = {{"no table", std::nullopt},
                          {"a table without buffers", NVX4ArgumentTableDescriptor{.maxTextureBindCount = 2}},
                          {"a table without strides", NVX4ArgumentTableDescriptor{.maxBufferBindCount = 4}},
                          {"a table with strides",
                           NVX4ArgumentTableDescriptor{.maxBufferBindCount = 4, .supportAttributeStrides = true}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Ref<NVX4ArgumentTable> table;
        if (test.table) {
            table = device().newArgumentTableWithDescriptor(*test.table, nullptr);
            ASSERT_TRUE(table);
            for (uint32_t index = 0; index < test.table->maxBufferBindCount; ++index) {
                if (test.table->supportAttributeStrides) {
                    table->setAddress(data->gpuAddress() + 256 * index, 16 * (index + 1), index);
                } else {
                    table->setAddress(data->gpuAddress() + 256 * index, index);
                }
            }
        }
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        makeResident(*commandBuffer, *data);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        ASSERT_TRUE(encoder);
        if (table) encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> render = renderCommands(submission);
        ASSERT_EQ(render.size(), 1u);
        size_t programs = 0;
        for (const auto& [address, program] : render[0]->stream.programs) {
            if (!program.loadRecords.contains(kDriverTableCopy)) continue;
            ++programs;
            EXPECT_TRUE(program.loadRecords.contains(kStrides));
            if (!program.loadRecords.contains(kStrides)) continue;
            const uint64_t strides = program.loadRecords.at(kStrides);
            EXPECT_TRUE(render[0]->usageOf(strides).has_value());
            if (test.table && test.table->supportAttributeStrides) {
                const Record block = submission.read(strides, 16);
                EXPECT_THAT((std::array{block.at<uint32_t>(0), block.at<uint32_t>(4), block.at<uint32_t>(8),
                                        block.at<uint32_t>(12)}),
                            ElementsAre(16u, 32u, 48u, 64u));
            }
        }
        // The vertex program alone loads strides; the fragment program is named by a state block.
        EXPECT_EQ(programs, 1u);
    }
}

// A written compressed texture that a bound table gains between two draws marks the command at the second.
TEST_F(RenderEncoder4Test, ATextureThatABoundTableGainsMarksTheCommandsCompressedWrites) {
    constexpr size_t kFragmentFlag = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    fragmentFunction.textures = {{.index = 2, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxTextureBindCount = 4}, nullptr);

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *texture);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setArgumentTable(table.get(), NVXRenderStages::Fragment);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    table->setTexture(texture->gpuResourceID(), 2);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const std::vector<const Command*> render = renderCommands(submission);
    ASSERT_EQ(render.size(), 1u);
    EXPECT_EQ(render[0]->body.at<uint8_t>(kFragmentFlag), 1u);
}

// The tracker takes every queue stage that the barrier names, not only the render stages.
TEST_F(RenderEncoder4Test, AQueueBarrierHandsItsStagesOverAsGiven) {
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    RenderContext& context = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Fragment | NVXStages::Blit, {});
    EXPECT_EQ(context.common.barriers.backFacing.after, InternalStage::kDispatch);
    EXPECT_EQ(context.common.barriers.backFacing.before, InternalStage::kFragment | InternalStage::kBlit);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    commit4({commandBuffer.get()});
}

// Binding a table to an emulated stage, even nil, begins the geometry stages that keep it.
TEST_F(RenderEncoder4Test, BindingAnObjectOrMeshTableCreatesTheGeometryContext) {
    for (const NVXRenderStages stage : {NVXRenderStages::Object, NVXRenderStages::Mesh}) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        RenderContext& context = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
        encoder->setArgumentTable(nullptr, NVXRenderStages::Vertex);
        EXPECT_EQ(context.existingGeometry(), nullptr);
        encoder->setArgumentTable(nullptr, stage);
        EXPECT_NE(context.existingGeometry(), nullptr);
        encoder->endEncoding();
        commit4({commandBuffer.get()});
    }
}

TEST_F(RenderEncoder4Test, AnAliasingQueueBarrierIsWrittenOnce) {
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex, NVX4VisibilityOptions::ResourceAlias);
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex, NVX4VisibilityOptions::ResourceAlias);
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex, {});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(barrierWords(*commands[0]), std::vector{kQueueBarrier});
}

// Aliased resources that work after the pass may touch get a synchronising compute pass of their own, as after a
// compute encoder, also when the command that carried the barrier was followed by another.
TEST_F(RenderEncoder4Test, AnAliasedQueueBarrierGetsASynchronisingPassAfterTheEncoder) {
    constexpr uint32_t kAllStagesBarrier = 0x600201FE;
    for (const bool aliased : {false, true}) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(testing::Message() << (aliased ? "aliased" : "plain") << (split ? ", split" : ""));
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex,
                                             aliased ? NVX4VisibilityOptions::ResourceAlias : NVX4VisibilityOptions{});
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (split) {
                encoder->insertSplit();
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder->endEncoding();

            const Submission submission = commit4({commandBuffer.get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const size_t renders = split ? 2 : 1;
            EXPECT_EQ(renderCommands(submission).size(), renders);
            ASSERT_EQ(submission.commands.size(), renders + (aliased ? 1 : 0));
            if (!aliased) continue;
            const Command& sync = submission.commands.back();
            EXPECT_NE(sync.kind, CommandKind::Render);
            EXPECT_EQ(sync.stream.launches.size(), 0u);
            EXPECT_EQ(barrierWords(sync), std::vector{kAllStagesBarrier});
        }
    }
}

// An aliased barrier that makes later work of the queue wait for the pass is carried by the pass's command: nothing
// after the encoder orders that work for it.
TEST_F(RenderEncoder4Test, TheCommandOfThePassCarriesItsAliasedBarrierForLaterWork) {
    constexpr uint32_t kDispatch = 1, kVertex = 8;
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->barrierAfterStages(NVXStages::Vertex, NVXStages::Dispatch, NVX4VisibilityOptions::ResourceAlias);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const StageBarrier front = commands[0]->record.at<StageBarrier>(Testing::kFrontFacingBarrier);
    EXPECT_EQ(front.after & kVertex, kVertex);
    EXPECT_EQ(front.before & kDispatch, kDispatch);
}

// An encoder released without an end drops its work, but not the synchronising pass of its aliased barriers: later
// work may still touch the aliased resources, as after a compute encoder released the same way.
TEST_F(RenderEncoder4Test, AnEncoderReleasedWithoutAnEndStillAsksForItsSynchronisingPass) {
    constexpr uint32_t kAllStagesBarrier = 0x600201FE;
    for (const bool aliased : {false, true}) {
        SCOPED_TRACE(aliased ? "aliased" : "plain");
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex,
                                         aliased ? NVX4VisibilityOptions::ResourceAlias : NVX4VisibilityOptions{});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        testing::internal::CaptureStderr();
        encoder.reset();
        (void)testing::internal::GetCapturedStderr();

        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<const Command*> others;
        for (const Command& command : submission.commands)
            if (command.kind != CommandKind::Render) others.push_back(&command);
        ASSERT_EQ(others.size(), aliased ? 1u : 0u);
        if (!aliased) continue;
        EXPECT_EQ(&submission.commands.back(), others[0]);
        EXPECT_EQ(others[0]->stream.launches.size(), 0u);
        EXPECT_EQ(barrierWords(*others[0]), std::vector{kAllStagesBarrier});
    }
}

// The synchronising pass after an encoder with aliased barriers holds up later work of the queue, which no other
// command does for it: under any pressure it either runs, its barrier word and masks whole, or its loss is reported.
// Earlier work is kept either way.
TEST_F(RenderEncoder4Test, TheSynchronisingPassRunsOrIsReportedUnderPressure) {
    constexpr uint32_t kAllStagesBarrier = 0x600201FE;
    constexpr uint32_t kDispatch = 1, kVertex = 8, kFragment = 16;
    struct Row {
        const char* name;
        bool render;
        bool ends;
        uint32_t after, before;  // the aliased barrier's internal stages
    };
    constexpr Row kRows[] = {
        {"compute", false, true, kDispatch, kFragment},
        {"compute released unended", false, false, kDispatch, kFragment},
        {"render", true, true, kDispatch, kVertex},
        {"render released unended", true, false, kDispatch, kVertex},
    };
    size_t ran = 0, reported = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        const bool listShrunk = name.starts_with("setting ") && std::stoul(name.substr(8)) < 64;
        for (const Row& row : kRows) {
            SCOPED_TRACE(testing::Message() << name << ", " << row.name);
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            testing::internal::CaptureStderr();
            if (row.render) {
                Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
                encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex,
                                                 NVX4VisibilityOptions::ResourceAlias);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                pressure();
                if (row.ends) encoder->endEncoding();
                encoder.reset();
            } else {
                Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
                encoder->barrierAfterStages(NVXStages::Dispatch, NVXStages::Fragment,
                                            NVX4VisibilityOptions::ResourceAlias);
                pressure();
                if (row.ends) encoder->endEncoding();
                encoder.reset();
            }
            Testing::liftPressure(64);
            const Submission submission = commit4({commandBuffer.get()});
            const std::string said = testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            if (row.render && row.ends) {
                const auto renders = renderCommands(submission);
                ASSERT_EQ(renders.size(), 1u);
                EXPECT_FALSE(renders[0]->isSkipped);
            }
            ASSERT_FALSE(submission.commands.empty());
            const Command& sync = submission.commands.back();
            const bool runs = sync.kind == CommandKind::Compute && !sync.isSkipped && sync.stream.launches.empty() &&
                              barrierWords(sync) == std::vector{kAllStagesBarrier};
            if (runs) {
                ++ran;
                // Back-facing after and before, then front-facing after and before, then the stages they name.
                std::array<uint32_t, 5> masks;
                for (size_t i = 0; i < masks.size(); ++i) masks[i] = sync.record.at<uint32_t>(172 + 4 * i);
                EXPECT_THAT(masks, ElementsAre(row.after, row.before, row.after, row.before, row.after | row.before));
            } else {
                ++reported;
                EXPECT_THAT(said, testing::HasSubstr("a compute command could not hold all of its work"))
                    << "the synchronising pass is lost in silence";
                // A refused buffer leaves a fresh command to ask the pools again; only a list too short for any
                // command loses the pass.
                EXPECT_TRUE(listShrunk) << "a fresh command could have run the pass";
            }
        }
    };
    Testing::sweepPressure(run);
    EXPECT_GT(ran, 900u) << "too few settings let the pass run";
    EXPECT_GT(reported, 0u) << "no pressure reaches a loss of the pass";
}

// An aliased barrier that waits for earlier work comes to face both ways at the end of a compute encoder: even with no
// work of its own, its command orders later work of the queue after earlier work, which no other command does for it.
// A plain barrier in an encoder without work orders nothing, and its command may be passed over. A fence update goes
// with the barriers into the command that a skipped end leaves them, which loses nothing.
TEST_F(RenderEncoder4Test, AComputeCommandWhoseAliasedBarriersOrderLaterWorkRunsOrIsReported) {
    constexpr uint32_t kDispatch = 1, kBlit = 2, kAllStagesBarrier = 0x600201FE;
    struct Row {
        const char* name;
        NVX4VisibilityOptions back, front;
        bool updatesFence;
        bool ordersLaterWork;
    };
    constexpr auto kAlias = NVX4VisibilityOptions::ResourceAlias;
    constexpr Row kRows[] = {
        {"aliased both ways", kAlias, kAlias, false, true},
        {"aliased back-facing", kAlias, {}, false, true},
        {"aliased back-facing, with a fence update", kAlias, {}, true, true},
        {"plain", {}, {}, false, false},
    };
    const Ref<NVXFence> fence = device().newFence();
    size_t ran = 0, reported = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        const bool listShrunk = name.starts_with("setting ") && std::stoul(name.substr(8)) < 64;
        for (const Row& row : kRows) {
            SCOPED_TRACE(testing::Message() << name << ", " << row.name);
            const auto [submission, said] = commitUnderPressure(pressure, [&](NVX4CommandBuffer& commandBuffer) {
                const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer.computeCommandEncoder();
                encoder->barrierAfterQueueStages(NVXStages::Blit, NVXStages::Dispatch, row.back);
                encoder->barrierAfterStages(NVXStages::Dispatch, NVXStages::Blit, row.front);
                if (row.updatesFence) encoder->updateFence(fence.get(), NVXStages::Dispatch);
                encoder->endEncoding();
            });

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            if (!row.ordersLaterWork) {
                EXPECT_THAT(said, testing::IsEmpty()) << "a barrier without work loses nothing";
                continue;
            }
            // Earlier blits before this command, and this command before later dispatches, behind the word that an
            // aliased barrier asks for, as in the command that would have carried them.
            const auto carries = [](const Command& command) {
                const auto mask = [&](uint32_t offset) { return command.record.at<uint32_t>(offset); };
                return command.kind == CommandKind::Compute && !command.isSkipped && mask(172) == kBlit &&
                       mask(176) == kDispatch && (mask(180) & kBlit) && (mask(184) & kDispatch);
            };
            const auto carrier = std::ranges::find_if(submission.commands, carries);
            const bool carried = carrier != submission.commands.end();
            if (carried) {
                EXPECT_THAT(barrierWords(*carrier), testing::Contains(kAllStagesBarrier))
                    << "the barrier for aliased resources is weakened";
            }
            if (carried) {
                ++ran;
                // Only the synchronising pass after an aliased front-facing barrier may have been lost.
                if (row.front != kAlias) {
                    EXPECT_THAT(said, testing::IsEmpty()) << "nothing was lost";
                }
            } else {
                ++reported;
                // Each loss is told: the fence's waiters and the ordering of later work are lost together.
                EXPECT_THAT(said,
                            testing::HasSubstr("the barriers of a compute encoder found no command to carry them"))
                    << "the ordering is lost in silence";
                EXPECT_EQ(said.find("Could not place 1 fences of a compute encoder") != std::string::npos,
                          row.updatesFence)
                    << said;
                EXPECT_TRUE(listShrunk) << "a fresh command could have carried the ordering";
            }
        }
    };
    Testing::sweepPressure(run);
    EXPECT_GT(ran, 700u) << "too few settings let the command run";
    EXPECT_GT(reported, 0u) << "no pressure reaches a loss of the command";
}

TEST_F(RenderEncoder4Test, TimestampsGoBeforeOrAfterThePassWorkByStage) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex | NVXRenderStages::Fragment, heap.get(), 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 4);  // beyond the heap
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const Command& command = *renderCommands(submission).at(0);
    std::array<size_t, 4> counts;
    for (size_t list = 0; list < 4; ++list) counts[list] = command.timestamps[list].size();
    // Vertex before and after, fragment before and after.
    EXPECT_THAT(counts, ElementsAre(1u, 0u, 1u, 1u));
}

// A sample before any work of the pass is taken as its first command begins: a later command of a split pass that took
// it again would overwrite it with a time after the earlier commands' work. Samples after the work are taken again by
// every command, so that the last one gives the pass's end.
TEST_F(RenderEncoder4Test, ASplitPassSamplesItsStartOnlyInItsFirstCommand) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex | NVXRenderStages::Fragment, heap.get(), 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    std::array<std::array<size_t, 4>, 2> counts;
    for (size_t command = 0; command < 2; ++command) {
        for (size_t list = 0; list < 4; ++list) counts[command][list] = commands[command]->timestamps[list].size();
    }
    // Vertex before and after, fragment before and after.
    EXPECT_THAT(counts[0], ElementsAre(1u, 0u, 1u, 1u));
    EXPECT_THAT(counts[1], ElementsAre(0u, 0u, 0u, 1u));
}

// Each command of a split pass reports what it writes, and no command buffer of this generation declares groups: both
// commands report the render target and the visibility results, attributed to no group.
TEST_F(RenderEncoder4Test, EachCommandOfASplitPassReportsTheAttachmentsItWrites) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(4096, {});
    pass.visibilityResultBuffer = results;
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Boolean, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        std::vector<uint64_t> starts;
        for (const auto& range : command->writeRanges) {
            starts.push_back(range.at<uint64_t>(0));
            EXPECT_EQ(range.at<uint16_t>(22), 256u);
        }
        // The render target's and the results'.
        EXPECT_EQ(starts.size(), 2u);
        EXPECT_THAT(starts, testing::Contains(results->gpuAddress()));
        EXPECT_THAT(command->resourceGroups, testing::IsEmpty());
    }
}

// A tile dispatch is work of the pass as a draw is: a fragment timestamp after it samples after the work.
TEST_F(RenderEncoder4Test, ATimestampAfterATileDispatchComesAfterThePassWork) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 0);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    const Command& command = *renderCommands(submission).at(0);
    std::array<size_t, 4> counts;
    for (size_t list = 0; list < 4; ++list) counts[list] = command.timestamps[list].size();
    EXPECT_THAT(counts, ElementsAre(0u, 0u, 0u, 1u));
}

// A commit that holds a pass whose resuming part is missing submits nothing; committing again with that part merges
// the pass as if the refused commit had never been made.
TEST_F(RenderEncoder4Test, ACommitAfterARefusedMergeCountsEachPartOnce) {
    constexpr size_t kIsSmall = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, isSmall);
    // 1 + 40 + 1 triangles is a small pass; with the middle part counted twice it is not.
    const uint32_t vertices[] = {3, 120, 3};
    const NVX4RenderEncoderOptions options[] = {
        NVX4RenderEncoderOptions::Suspending,
        NVX4RenderEncoderOptions::Suspending | NVX4RenderEncoderOptions::Resuming,
        NVX4RenderEncoderOptions::Resuming,
    };
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    std::vector<NVX4CommandBuffer*> raw;
    for (size_t part = 0; part < 3; ++part) {
        commandBuffers.push_back(newCommandBuffer());
        raw.push_back(commandBuffers.back().get());
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options[part]);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, vertices[part]);
        encoder->endEncoding();
        commandBuffers.back()->endCommandBuffer();
    }
    queue->commit(std::vector<NVX4CommandBuffer*>{raw[0], raw[1]});
    EXPECT_FALSE(takeReports().empty());
    queue->commit(raw);

    const Submission submission = takeSubmission();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->stream.draws.size(), 3u);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsSmall), 1u);
}

TEST_F(RenderEncoder4Test, APassSuspendedOverThreeCommandBuffersBecomesOneCommand) {
    const Submission submission = encodeSuspendedPass({2, 1, 3});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsWholePass), 1);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 6u);
    const std::vector<uint32_t> counts{3, 3, 6, 9, 9, 9};
    for (size_t draw = 0; draw < counts.size(); ++draw) EXPECT_EQ(stream.draws[draw].count, counts[draw]);
    EXPECT_EQ(stream.recordsOf(RecordKind::End).size(), 1u);
    EXPECT_EQ(stream.records.back().kind, RecordKind::End);
}

// A pipeline that fixes the object tags does so for the whole pass, whichever part binds it: the merged command says
// so as the command of a pass encoded in one encoder would, and reloads its tiles where that pass's bindings, in order,
// changed the tags: a later pipeline with other tags, or with none.
TEST_F(RenderEncoder4Test, AMergedPassTakesTheObjectTagsOfAPipelineThatAnyPartBinds) {
    constexpr size_t kVertexMemoryless = 0x240, kObjectTags = 0x480, kFragmentMemoryless = 0x7B8;
    const Ref<NVXRenderPipelineState> five =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
    const Ref<NVXRenderPipelineState> six =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 6; });
    ASSERT_TRUE(five && six);
    NVXRenderPipelineState* const none = pipeline.get();
    const struct {
        const char* name;
        std::array<NVXRenderPipelineState*, 3> parts;  // the one pipeline that each part binds
        bool changed;
    } rows[] = {
        {"none", {none, none, none}, false},
        {"the head, then none", {five.get(), none, none}, true},
        {"a follower, then none", {none, five.get(), none}, true},
        {"the last part", {none, none, five.get()}, false},
        {"all alike", {five.get(), five.get(), five.get()}, false},
        {"the followers alike", {none, five.get(), five.get()}, false},
        {"two parts apart", {five.get(), six.get(), six.get()}, true},
        {"two followers apart", {none, five.get(), six.get()}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PassParts parts;
        for (size_t part = 0; part < row.parts.size(); ++part) {
            parts.raw.push_back(parts.owned.emplace_back(newCommandBuffer()).get());
            const Ref<NVX4RenderCommandEncoder> encoder =
                parts.owned.back()->renderCommandEncoderWithDescriptor(pass, optionsOfPart(part, row.parts.size()));
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(row.parts[part]);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        const Submission submission = commit4(parts.raw);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const bool tagged = std::ranges::any_of(row.parts, [&](auto* part) { return part != none; });
        EXPECT_EQ(commands[0]->body.at<uint64_t>(kObjectTags), tagged ? 0x11FFFFu : 0x100000u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kVertexMemoryless), tagged ? 1u : 0u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kFragmentMemoryless), tagged ? 1u : 0u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kReloadsTiles), row.changed ? 1u : 0u);
    }
}

// Each draw set a scissor of its own, which its ISP index block names; the followers' records come after the head's.
// Each part's visibility clear is settled as the pass's own would be: one that never counts is jumped over.
TEST_F(RenderEncoder4Test, EachPartOfASuspendedPassSettlesItsVisibilityClear) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    const Submission submission = encodeSuspendedPass({1, 1, 1});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->stream.draws.size(), 3u);
    // The two links from part to part, and a jump over each part's clear.
    EXPECT_EQ(commands[0]->stream.recordsOf(RecordKind::Jump).size(), 5u);
}

TEST_F(RenderEncoder4Test, MergedScissorIndicesPointPastTheHeadsRecords) {
    const Submission submission = encodeSuspendedPass({2, 2});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 4u);
    const uint32_t header = ZVK::ISPIndexToken{}.header;
    std::vector<uint32_t> firstScissors;
    for (const Draw& draw : stream.draws) {
        const StreamRecord* indices = stream.stateBlockAt(draw, header);
        ASSERT_NE(indices, nullptr);
        firstScissors.push_back(indices->block.at(1) & 0xFFFF);
    }
    // Each command reserves its default scissor first: the head's are 0 to 2, the follower's 3 to 5.
    EXPECT_THAT(firstScissors, ElementsAre(1u, 2u, 4u, 5u));
}

// A follower's draw beyond the target, still scissored, names the follower's default record 0; after the merge it
// names that record among the head's, at the head's count before the copy.
TEST_F(RenderEncoder4Test, AMergedFollowersDefaultScissorIsNamedPastTheHeadsRecords) {
    const Ref<NVX4CommandBuffer> first = newCommandBuffer(), second = newCommandBuffer();
    drawScissored(*first, NVX4RenderEncoderOptions::Suspending, 2, 3);
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*second, NVX4RenderEncoderOptions::Resuming);
    ASSERT_TRUE(follower);
    drawScissoredOnce(*follower, 1, 3);
    follower->setViewport({.width = 300, .height = 150, .znear = 0, .zfar = 1});
    follower->setScissorRect({0, 0, 300, 150});
    follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    follower->endEncoding();
    const Submission submission = commit4({first.get(), second.get()});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 4u);
    std::vector<uint32_t> firstScissors;
    for (const Draw& draw : stream.draws) {
        const StreamRecord* indices = stream.stateBlockAt(draw, ZVK::ISPIndexToken{}.header);
        ASSERT_NE(indices, nullptr);
        firstScissors.push_back(indices->block.at(1) & 0xFFFF);
    }
    // The head's default and its two draws' records are 0 to 2; the follower's default is 3, its draw's 4.
    EXPECT_THAT(firstScissors, ElementsAre(1u, 2u, 4u, 3u));
}

// A follower's tile dispatch names its own scissor record too: after the merge it names it among the head's.
TEST_F(RenderEncoder4Test, AMergedTileDispatchNamesItsScissorPastTheHeadsRecords) {
    constexpr uint32_t kTileDispatchPrimitive = 0xD;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);

    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    for (uint64_t draw = 0; draw < 2; ++draw) {
        head->setScissorRect({draw, draw, 8, 8});
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    head->endEncoding();
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    follower->setRenderPipelineState(tile.get());
    follower->dispatchThreadsPerTile({8, 8, 1});
    follower->endEncoding();

    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    const uint32_t header = ZVK::ISPIndexToken{}.header;
    std::vector<uint32_t> firstScissors;
    for (const Draw& draw : stream.draws) {
        const StreamRecord* indices = stream.stateBlockAt(draw, header);
        ASSERT_NE(indices, nullptr);
        firstScissors.push_back(indices->block.at(1) & 0xFFFF);
    }
    ASSERT_EQ(stream.draws.size(), 3u);
    EXPECT_EQ(stream.draws[2].primitiveCode, kTileDispatchPrimitive);
    // The head's records are its default scissor and one for each draw; the follower's default comes next.
    EXPECT_THAT(firstScissors, ElementsAre(1u, 2u, 4u));
}

// A follower's tile program with inputs names its varying table in its state block; the merged command that runs the
// follower's stream lists that table.
TEST_F(RenderEncoder4Test, AMergedTileDispatchOfAProgramWithInputsKeepsItsVaryingTableListed) {
    constexpr uint32_t kTileDispatchPrimitive = 0xD;
    const Ref<NVXRenderPipelineState> tile =
        tilePipeline({.name = "t", .fragment = {.writtenColorAttachments = 1, .readsDepth = true}});
    ASSERT_TRUE(tile);

    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    follower->setRenderPipelineState(tile.get());
    follower->dispatchThreadsPerTile({8, 8, 1});
    const uint64_t address = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*follower)
                                 .context()
                                 ->tileDispatch.variant()
                                 ->stateLoad()
                                 .varying_table.regionAddress(0);
    ASSERT_NE(address, 0u);
    follower->endEncoding();

    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    EXPECT_EQ(stream.draws[1].primitiveCode, kTileDispatchPrimitive);
    const StreamRecord* state = stream.stateBlockAt(stream.draws[1], FragmentShaderWords::kHeader);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->block.size(), FragmentShaderWords::kWords);
    EXPECT_EQ(state->block[3], ZVK::low32(address) & ~3u);
    EXPECT_EQ(commands[0]->usageOf(address), ResourceUsage::kDriverInternal);
}

// A resumed encoder's pass does not end by itself: its indirect commands are prepared when it joins the merge.
TEST_F(RenderEncoder4Test, AMergedFollowersIndirectCommandsArePreparedBeforeTheyAreCalled) {
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw};
    const Ref<NVXIndirectCommandBuffer> indirect = device().newIndirectCommandBufferWithDescriptor(descriptor, 4, {});
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    follower->executeCommandsInBuffer(indirect.get(), NVXRange{0, 2});
    follower->endEncoding();

    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    size_t patchDraws = 0;
    for (const Draw& draw : commands[0]->stream.draws) patchDraws += draw.primitiveCode == 0 ? 1 : 0;
    EXPECT_EQ(patchDraws, 1u);
}

// A first part that draws nothing, and whose command is lost as it begins, would leave the pass's load actions to no
// command: the part after it, which goes on in a group of its own, reloads tiles that nobody cleared. The merge begins
// the pass again for it in a fresh command, which runs the load actions and which the next part joins; that command
// ends the pass with the store actions of the whole chain.
TEST_F(RenderEncoder4Test, AnEmptyFirstPartLostAsItBeginsLeavesItsLoadActionsToTheMergedCommand) {
    constexpr size_t kDepthStore = 1008;
    constexpr uint32_t kPool = toUnderlying(Pool::ContextState);
    const Ref<NVXTexture> resolved = useLayeredMultisampleTarget(3);
    const Ref<NVXTexture> depthResolved = useLayeredMultisampleDepth(3);
    ASSERT_TRUE(depthResolved);
    pass.colorAttachments[0].loadAction = pass.depthAttachment.loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].resolveTexture = resolved;
    pass.depthAttachment.resolveTexture = depthResolved;
    pass.colorAttachments[0].storeAction = pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& pipeline) {
        pipeline.rasterSampleCount = 4;
        pipeline.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);

    for (const bool loseFirst : {false, true}) {
        SCOPED_TRACE(loseFirst ? "first command lost" : "no loss");
        const Ref<NVX4CommandBuffer> first = newCommandBuffer(), second = newCommandBuffer();
        testing::internal::CaptureStderr();
        if (loseFirst) {
            narrowPoolClassBuffer(kPool, 0);
            failPoolClassBuffer(kPool, 2);
        }
        begin4(*first, NVX4RenderEncoderOptions::Suspending)->endEncoding();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Ref<NVX4RenderCommandEncoder> last = begin4(*second, NVX4RenderEncoderOptions::Resuming);
        last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        last->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
        last->setDepthStoreAction(NVXStoreAction::MultisampleResolve);
        last->endEncoding();
        const std::vector<Submission> submissions = commitEach({first.get(), second.get()});
        // The lost command held nothing, so it is passed over in silence.
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reported.find("the command is skipped"), std::string::npos) << reported;

        EXPECT_EQ(submissions.size(), 1u);
        const auto [running, lost] = runningAndLost(submissions);
        EXPECT_EQ(lost, loseFirst ? 1u : 0u);
        ASSERT_EQ(running.size(), 1u);
        const Command& merged = *running[0];
        EXPECT_EQ(merged.stream.draws.size(), 1u);
        EXPECT_TRUE(startsWithTheLoadActions(merged));
        EXPECT_EQ(merged.body.at<uint8_t>(kReloadsTiles), 0);
        EXPECT_EQ(merged.body.at<uint8_t>(kIsWholePass), 1);
        EXPECT_EQ(merged.body.at<uint64_t>(kDepthStore), ZVKTexture::implOf(*depthResolved).gpuAddress);
    }
}

// When the fresh command that would clear in place of a lost empty first part is lost as well, or the pass may not
// begin again (its targets keep nothing between commands, or its pipeline fixed the object tags), the clear is lost and
// the next part reloads tiles that nobody cleared: that is reported, though the lost command ends as a split does. A
// command buffer that renders nothing loses nothing that it wants, and hears nothing of it.
TEST_F(RenderEncoder4Test, ALostFirstPartWhoseClearFindsNoFreshCommandIsReported) {
    constexpr uint32_t kPool = toUnderlying(Pool::ContextState);
    forEachLostFirstPart([&](LostFirstPart why, bool rendersNothing, NVX4CommandBuffer& first,
                             NVX4CommandBuffer& second, NVXRenderPipelineState* pipeline) {
        testing::internal::CaptureStderr();
        narrowPoolClassBuffer(kPool, 0);
        failPoolClassBuffer(kPool, 2);
        const Ref<NVX4RenderCommandEncoder> head = begin4(first, NVX4RenderEncoderOptions::Suspending);
        if (pipeline) head->setRenderPipelineState(pipeline);
        head->endEncoding();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Ref<NVX4RenderCommandEncoder> last = begin4(second, NVX4RenderEncoderOptions::Resuming);
        last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        last->endEncoding();
        // Where the pass may begin again, the merge's fresh command finds no context-state buffer either.
        if (why == LostFirstPart::MayBeginAgain) failPoolClassBuffer(kPool, 1, 8);
        const std::vector<Submission> submissions = commitEach({&first, &second});
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const std::string reported = testing::internal::GetCapturedStderr();

        const std::vector<const Command*> running = runningAndLost(submissions).running;
        ASSERT_EQ(running.size(), 1u);
        EXPECT_FALSE(startsWithTheLoadActions(*running[0]));
        EXPECT_EQ(skipReportsIn(reported), rendersNothing ? 0u : 1u) << reported;
    });
}

// A first part whose command is lost after it took work is said once, as its command ends, whether or not the pass may
// begin again: its clear and its draw go with the one command.
TEST_F(RenderEncoder4Test, ALostFirstPartThatHeldWorkIsReportedOnce) {
    forEachLostFirstPart([&](LostFirstPart, bool rendersNothing, NVX4CommandBuffer& first, NVX4CommandBuffer& second,
                             NVXRenderPipelineState* pipeline) {
        testing::internal::CaptureStderr();
        const Ref<NVX4RenderCommandEncoder> head = begin4(first, NVX4RenderEncoderOptions::Suspending);
        if (pipeline) head->setRenderPipelineState(pipeline);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*head).context()->skipCurrentCommand();
        head->endEncoding();
        const Ref<NVX4RenderCommandEncoder> last = begin4(second, NVX4RenderEncoderOptions::Resuming);
        last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        last->endEncoding();
        const std::vector<Submission> submissions = commitEach({&first, &second});
        const std::string reported = testing::internal::GetCapturedStderr();

        const auto [running, lost] = runningAndLost(submissions);
        ASSERT_EQ(running.size(), 1u);
        ASSERT_EQ(running[0]->stream.draws.size(), 1u);
        EXPECT_EQ(running[0]->stream.draws[0].count, 6u);
        EXPECT_EQ(skipReportsIn(reported), rendersNothing ? 0u : 1u) << reported;
    });
}

TEST_F(RenderEncoder4Test, ASplitFollowerStartsAGroupOfItsOwn) {
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    second->insertSplit();
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    second->endEncoding();

    const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
    ASSERT_EQ(submissions.size(), 2u);
    const auto commands = renderCommands(submissions[0]), followers = renderCommands(submissions[1]);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(followers.size(), 2u);
    // The first group ends as a split does; the follower's own commands reload.
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kReloadsTiles), 0);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsWholePass), 0);
    EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
    for (const Command* command : followers) {
        EXPECT_EQ(command->body.at<uint8_t>(kReloadsTiles), 1);
        EXPECT_EQ(command->stream.draws.size(), 1u);
    }
}

// The first part of a suspended pass whose first command is lost as it begins goes on in a fresh command, which the
// next part joins: that command begins the pass with its load actions, as the pass's only command does without the
// loss, and does not reload tiles that no command stored. The lost command held nothing and is passed over without a
// word.
TEST_F(RenderEncoder4Test, AMergedCommandInPlaceOfALostFirstOneRunsTheLoadActions) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    constexpr uint32_t kPool = toUnderlying(Pool::ContextState);
    for (const bool loseFirst : {false, true}) {
        SCOPED_TRACE(loseFirst ? "first command lost" : "no loss");
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        testing::internal::CaptureStderr();
        if (loseFirst) {
            // The first buffer of the pool is handed over full and the one after it refused; the draw's own room check
            // then finds a third.
            narrowPoolClassBuffer(kPool, 0);
            failPoolClassBuffer(kPool, 2);
        }
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Ref<NVX4RenderCommandEncoder> tail = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        tail->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        tail->endEncoding();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reported.find("the command is skipped"), std::string::npos) << reported;
        const auto [running, lost] = runningAndLost(submissions);
        EXPECT_EQ(lost, loseFirst ? 1u : 0u);
        ASSERT_EQ(running.size(), 1u);
        const Command& merged = *running[0];
        EXPECT_EQ(merged.stream.draws.size(), 2u);
        EXPECT_TRUE(startsWithTheLoadActions(merged));
        EXPECT_EQ(merged.body.at<uint8_t>(kReloadsTiles), 0);
        EXPECT_EQ(merged.body.at<uint8_t>(kIsWholePass), 1);
    }
}

// A part of a suspended pass whose command could have no buffers at all is lost alone: it joins no other part's
// command, and no part goes on from its stream, which may have no buffer to link from. The parts after it start a
// group of their own, and their draws run.
TEST_F(RenderEncoder4Test, APartOfAPassWhoseCommandIsLostLosesOnlyItsOwnDraws) {
    const std::array<uint32_t, 3> counts{3, 6, 9};
    for (const size_t lost : {0u, 1u, 2u}) {
        for (const bool lostPartDraws : {false, true}) {
            SCOPED_TRACE(testing::Message() << "part " << lost << (lostPartDraws ? " draws" : " draws nothing"));
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
            std::vector<uint32_t> expected;
            for (size_t part = 0; part < counts.size(); ++part) {
                NVX4RenderEncoderOptions options{};
                if (part + 1 < counts.size()) options |= NVX4RenderEncoderOptions::Suspending;
                if (part > 0) options |= NVX4RenderEncoderOptions::Resuming;
                commandBuffers.push_back(newCommandBuffer());
                if (part == lost) failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
                const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options);
                if (part != lost || lostPartDraws) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, counts[part]);
                encoder->endEncoding();
                failPooledBuffer(0);
                if (part != lost) expected.push_back(counts[part]);
            }

            std::vector<uint32_t> drawn;
            std::vector<NVX4CommandBuffer*> raw;
            for (const Ref<NVX4CommandBuffer>& commandBuffer : commandBuffers) raw.push_back(commandBuffer.get());
            for (const Submission& submission : commitEach(raw)) {
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) continue;
                    for (const Draw& draw : command->stream.draws) drawn.push_back(draw.count);
                }
            }
            EXPECT_EQ(drawn, expected);
        }
    }
}

// A pass whose last part's command is lost still stores and resolves in a command that runs: the lost part's store
// actions go to a fresh command that reloads what the earlier parts stored, whether the resolve is the hardware's or
// the software end of tile's.
TEST_F(RenderEncoder4Test, APassWhoseLastPartIsLostStillResolvesInACommandThatRuns) {
    constexpr uint32_t kTileDispatchPrimitive = 0xD;
    // A command that ends a split runs the split's end-of-tile programs; the one that ends the pass, its own.
    constexpr size_t kEndOfTile = offsetof(ZVKRenderCommandRec, fragment.common.programs.endOfTile);
    constexpr size_t kSplitEndOfTile = offsetof(ZVKRenderCommandRec, fragment.splitPrograms.endOfTile);
    constexpr size_t kEndOfTileBytes = sizeof(ZVKRenderCommandRec{}.fragment.common.programs.endOfTile);
    struct Row {
        NVXPixelFormat format;
        size_t softwareStores;  // tile dispatches that the software end of tile runs
    };
    for (const Row row : {Row{NVXPixelFormat::RGBA8Unorm, 0}, Row{NVXPixelFormat::R32Float, 1}}) {
        NVXTextureDescriptor samples{.textureType = NVXTextureType::Type2DMultisample,
                                     .pixelFormat = row.format,
                                     .width = 256,
                                     .height = 128,
                                     .sampleCount = 4,
                                     .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                     .usage = NVXTextureUsage::RenderTarget};
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(samples);
        samples.textureType = NVXTextureType::Type2D;
        samples.sampleCount = 1;
        pass.colorAttachments[0].resolveTexture = device().newTextureWithDescriptor(samples);
        pass.colorAttachments[0].storeAction = NVXStoreAction::StoreAndMultisampleResolve;
        pipeline = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.colorAttachments[0].pixelFormat = row.format;
            descriptor.rasterSampleCount = 4;
        });
        ASSERT_TRUE(pipeline);
        for (const uint32_t parts : {2u, 3u}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(row.format) << ", " << parts << " parts");
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
            std::vector<NVX4CommandBuffer*> raw;
            std::vector<uint32_t> expected;
            for (uint32_t part = 0; part < parts; ++part) {
                NVX4RenderEncoderOptions options{};
                if (part + 1 < parts) options |= NVX4RenderEncoderOptions::Suspending;
                if (part > 0) options |= NVX4RenderEncoderOptions::Resuming;
                commandBuffers.push_back(newCommandBuffer());
                raw.push_back(commandBuffers.back().get());
                const bool lost = part + 1 == parts;
                if (lost) failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
                const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options);
                if (!lost) {
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
                    expected.push_back(3 * (part + 1));
                }
                encoder->endEncoding();
                failPooledBuffer(0);
            }
            std::vector<uint32_t> drawn;
            size_t storing = 0, softwareStores = 0;
            for (const Submission& submission : commitEach(raw)) {
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) continue;
                    storing += std::memcmp(command->body.bytes.data() + kEndOfTile,
                                           command->body.bytes.data() + kSplitEndOfTile, kEndOfTileBytes) != 0;
                    for (const Draw& draw : command->stream.draws) {
                        if (draw.primitiveCode == kTileDispatchPrimitive)
                            ++softwareStores;
                        else
                            drawn.push_back(draw.count);
                    }
                }
            }
            EXPECT_EQ(storing, 1u) << "the pass's store actions run once";
            EXPECT_EQ(softwareStores, row.softwareStores);
            EXPECT_EQ(drawn, expected);
        }
    }
}

// A follower's own residency sets join the head's command buffer with its work, as long as the merged command buffer
// holds no more sets than any command buffer may; the follower that would pass the limit starts a group of its own.
TEST_F(RenderEncoder4Test, AMergedFollowersResidencySetsGoWithItsWork) {
    constexpr size_t kHeadSets = 16, kLimit = 32;
    std::vector<Ref<NVXResidencySet>> sets;
    std::vector<Ref<NVXBuffer>> members;
    const auto useSets = [&](NVX4CommandBuffer& commandBuffer, size_t count) {
        for (size_t index = 0; index < count; ++index) {
            members.push_back(device().newBufferWithLength(256, {}));
            sets.push_back(device().newResidencySetWithDescriptor({}, nullptr));
            sets.back()->addAllocation(members.back().get());
            sets.back()->commit();
            commandBuffer.useResidencySet(sets.back().get());
        }
    };
    for (const size_t followerSets : {kLimit - kHeadSets, kLimit - kHeadSets + 1}) {
        SCOPED_TRACE(followerSets);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        useSets(*commandBuffers[0], kHeadSets);
        useSets(*commandBuffers[1], followerSets);
        // The follower's indices are resident only through the last of its sets.
        const uint64_t indices = members.back()->gpuAddress();
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        follower->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt16, indices, 12);
        follower->endEncoding();

        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        std::vector<size_t> setCounts;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            setCounts.push_back(submission.raw.residencySets.size());
        }
        if (kHeadSets + followerSets <= kLimit) {
            EXPECT_EQ(setCounts, std::vector<size_t>{kHeadSets + followerSets}) << "one merged command buffer";
        } else {
            EXPECT_EQ(setCounts, (std::vector<size_t>{kHeadSets, followerSets})) << "the follower on its own";
        }
    }
}

TEST_F(RenderEncoder4Test, CommandBuffersWithoutSuspendedPassesAreCommittedAsTheyAre) {
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    for (const Ref<NVX4CommandBuffer>& commandBuffer : commandBuffers) {
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
    ASSERT_EQ(submissions.size(), 2u);
    for (const Submission& submission : submissions) EXPECT_EQ(renderCommands(submission).size(), 1u);
}

// A fence given for a stage goes with the side of the pass that runs the stage: the object and mesh stages run before
// the vertex stage's tiling, the tile stage with the fragments. A fence named for two stages of one side counts once.
TEST_F(RenderEncoder4Test, FencesOfEachStageGoWithItsSideOfThePass) {
    using enum NVXStages;
    const NVXStages stages[] = {Vertex, Fragment, Tile, Object, Mesh};
    std::vector<Ref<NVXFence>> updated, waited;
    for (size_t i = 0; i < std::size(stages); ++i) {
        updated.push_back(device().newFence());
        waited.push_back(device().newFence());
    }
    const Ref<NVXFence> twice = device().newFence();
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    for (size_t i = 0; i < std::size(stages); ++i) {
        encoder->updateFence(updated[i].get(), stages[i]);
        encoder->waitForFence(waited[i].get(), stages[i]);
    }
    encoder->updateFence(twice.get(), Vertex | Mesh);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit4({commandBuffer.get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const auto sorted = [](std::vector<uint16_t> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const FenceTable& fences = commands[0]->fences;
    EXPECT_EQ(fences.updatesAfterFirst,
              sorted({indexOf(updated[0]), indexOf(updated[3]), indexOf(updated[4]), indexOf(twice)}));
    EXPECT_EQ(fences.updatesAfterSecond, sorted({indexOf(updated[1]), indexOf(updated[2])}));
    EXPECT_EQ(fences.waitsBeforeFirst, sorted({indexOf(waited[0]), indexOf(waited[3]), indexOf(waited[4])}));
    EXPECT_EQ(fences.waitsBeforeSecond, sorted({indexOf(waited[1]), indexOf(waited[2])}));
}

TEST_F(RenderEncoder4Test, FencesOfEveryPartGoWithTheMergedCommand) {
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    first->waitForFence(waited.get(), NVXStages::Vertex);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    second->updateFence(updated.get(), NVXStages::Fragment | NVXStages::Tile);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    second->endEncoding();

    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_THAT(commands[0]->fences.waitsBeforeFirst, ElementsAre(static_cast<KervoNuvraFence&>(*waited)._fenceIndex));
    EXPECT_THAT(commands[0]->fences.updatesAfterSecond,
                ElementsAre(static_cast<KervoNuvraFence&>(*updated)._fenceIndex));
}

// A command buffer ended and committed while its encoder is still open holds a command without its end: the kernel
// refuses that command buffer, the commit says so, and the command buffers committed with it run whole.
TEST_F(RenderEncoder4Test, ACommandBufferCommittedWithAnOpenEncoderIsRefusedAloneInItsCommit) {
    for (const bool openFirst : {true, false}) {
        SCOPED_TRACE(openFirst ? "open first" : "open last");
        const auto openAllocator = device().newCommandAllocator(), wholeAllocator = device().newCommandAllocator();
        const auto open = device().newCommandBuffer(), whole = device().newCommandBuffer();
        open->beginCommandBufferWithAllocator(openAllocator.get());
        whole->beginCommandBufferWithAllocator(wholeAllocator.get());
        const Ref<NVX4RenderCommandEncoder> unended = begin4(*open);
        unended->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Ref<NVX4RenderCommandEncoder> ended = begin4(*whole);
        ended->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        ended->endEncoding();
        open->endCommandBuffer();
        whole->endCommandBuffer();
        std::vector<std::string> errors;
        const NVX4CommitOptions options{{[&](const NVX4CommitFeedback& feedback) {
            if (feedback.error) errors.push_back(feedback.error->localizedDescription());
        }}};
        if (openFirst) {
            queue->commit(std::array{open.get(), whole.get()}, &options);
        } else {
            queue->commit(std::array{whole.get(), open.get()}, &options);
        }
        unended->endEncoding();
        std::vector<uint32_t> draws;
        for (const Submission& submission : takeSubmissions()) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                for (const Draw& draw : command->stream.draws) draws.push_back(draw.count);
            }
        }
        EXPECT_THAT(draws, ElementsAre(6u));
        EXPECT_THAT(errors, ElementsAre(testing::HasSubstr("refused the command buffer")));
    }
}

TEST_F(RenderEncoder4Test, APassThatGoesOnPastTheCommitSubmitsNothing) {
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> whole = begin4(*commandBuffers[0]);
    whole->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    whole->endEncoding();
    const Ref<NVX4RenderCommandEncoder> suspending = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Suspending);
    EXPECT_TRUE(suspending->isMergeable());
    suspending->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    suspending->endEncoding();
    takeReports();
    EXPECT_TRUE(commitEach({commandBuffers[0].get(), commandBuffers[1].get()}).empty());
    EXPECT_THAT(takeReports(), ElementsAre(kPassGoesOnPastTheCommit));
}

// A pass that suspends where the next command buffer resumes nothing is left unfinished too: its part is kept, stored
// for a pass that goes on, and runs with the rest, and the commit says that the pass is not resumed. So is one whose
// next command buffer begins a pass of its own, which the merge takes into the same command all the same.
TEST_F(RenderEncoder4Test, APassThatSuspendsBeforeACommandBufferThatResumesNothingIsReported) {
    enum class Next { OrdinaryPass, NoPass, PassThatBegins };
    for (const Next next : {Next::OrdinaryPass, Next::NoPass, Next::PassThatBegins}) {
        SCOPED_TRACE(static_cast<int>(next));
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        std::vector<NVX4CommandBuffer*> raw{commandBuffers[0].get(), commandBuffers[1].get()};
        const auto encodePart = [&](NVX4CommandBuffer& commandBuffer, NVX4RenderEncoderOptions options,
                                    uint32_t count) {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(commandBuffer, options);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, count);
            encoder->endEncoding();
        };
        encodePart(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending, 3);
        std::vector<uint32_t> expected{3};
        if (next == Next::OrdinaryPass) {
            encodePart(*commandBuffers[1], {}, 6);
            expected.push_back(6);
        } else if (next == Next::PassThatBegins) {
            encodePart(*commandBuffers[1], NVX4RenderEncoderOptions::Suspending, 6);
            raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
            encodePart(*commandBuffers[2], NVX4RenderEncoderOptions::Resuming, 9);
            expected.insert(expected.end(), {6, 9});
        }
        takeReports();
        std::vector<uint32_t> drawn;
        for (const Submission& submission : commitEach(raw)) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                EXPECT_FALSE(command->isSkipped);
                for (const Draw& draw : command->stream.draws) drawn.push_back(draw.count);
            }
        }
        EXPECT_EQ(drawn, expected);
        EXPECT_THAT(takeReports(), ElementsAre(kPassGoesOnPastTheCommit));
    }
}

// A command buffer committed alone is merged as any other: a pass that ends in it ends, and one that goes on is kept
// back as when others are committed with it.
TEST_F(RenderEncoder4Test, APassThatSuspendsOrResumesCommittedAloneEndsOrIsKeptBack) {
    for (const NVX4RenderEncoderOptions options :
         {NVX4RenderEncoderOptions::Resuming, NVX4RenderEncoderOptions::Suspending,
          NVX4RenderEncoderOptions::Suspending | NVX4RenderEncoderOptions::Resuming}) {
        SCOPED_TRACE(static_cast<uint64_t>(options));
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer, options);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
        takeReports();
        const std::vector<Submission> submissions = commitEach({commandBuffer.get()});
        const std::vector<std::string> reports = takeReports();
        if (options != NVX4RenderEncoderOptions::Resuming) {
            EXPECT_TRUE(submissions.empty());
            EXPECT_THAT(reports, ElementsAre(kPassGoesOnPastTheCommit));
            continue;
        }
        EXPECT_THAT(reports, testing::IsEmpty());
        ASSERT_EQ(submissions.size(), 1u);
        EXPECT_THAT(submissions[0].problems, testing::IsEmpty());
        const auto commands = renderCommands(submissions[0]);
        ASSERT_EQ(commands.size(), 1u);
        const Stream& stream = commands[0]->stream;
        ASSERT_EQ(stream.draws.size(), 1u);
        EXPECT_EQ(stream.draws[0].count, 6u);
        ASSERT_FALSE(stream.records.empty());
        EXPECT_EQ(stream.records.back().kind, RecordKind::End);
    }
}

// A pass kept back belongs to the commands that the command buffer leaves when it begins again.
TEST_F(RenderEncoder4Test, ACommandBufferBegunAgainForgetsAPassKeptBack) {
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> suspending = begin4(*commandBuffer, NVX4RenderEncoderOptions::Suspending);
    suspending->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    suspending->endEncoding();
    EXPECT_TRUE(commitEach({commandBuffer.get()}).empty());

    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> whole = begin4(*commandBuffer);
    ASSERT_TRUE(whole);
    whole->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    whole->endEncoding();
    const Ref<NVX4CommandBuffer> other = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> next = begin4(*other);
    next->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    next->endEncoding();
    std::vector<uint32_t> counts;
    for (const Submission& submission : commitEach({commandBuffer.get(), other.get()})) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Draw& draw : submission.draws()) counts.push_back(draw.count);
    }
    EXPECT_THAT(counts, ElementsAre(6u, 9u));
}

TEST_F(RenderEncoder4Test, AMergedCommandTakesEachTimestampOnce) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 1);
    first->endEncoding();
    const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    second->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 3);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    second->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 1);
    second->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 2);
    second->endEncoding();

    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    const Command& command = *renderCommands(submission).at(0);
    std::array<size_t, 4> counts;
    for (size_t list = 0; list < 4; ++list) counts[list] = command.timestamps[list].size();
    // A follower's timestamps all come after the head's work.
    EXPECT_THAT(counts, ElementsAre(0u, 2u, 0u, 1u));
}

// A group that a split part cuts short ends in a command of its own: the timestamps that its parts wrote are taken by
// that command, the followers' before their work among those after the head's, and none waits for the pass's end. The
// part that split takes its own.
TEST_F(RenderEncoder4Test, AGroupCutShortBySplitPartTakesItsPartsTimestamps) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 32}, nullptr);
    constexpr NVXRenderStages kBoth = NVXRenderStages::Vertex | NVXRenderStages::Fragment;
    const PassParts parts = encodePassParts(3, [&](size_t part, NVX4RenderCommandEncoder& encoder) {
        const uint32_t first = 10 * static_cast<uint32_t>(part);
        encoder.writeTimestampWithGranularity({}, kBoth, heap.get(), first);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (part == 2) {
            encoder.insertSplit();
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        }
        encoder.writeTimestampWithGranularity({}, kBoth, heap.get(), first + 1);
    });
    const std::vector<Submission> submissions = commitEach(parts.raw);
    using Lists = std::array<std::vector<uint32_t>, 4>;  // vertex before and after, fragment before and after
    std::vector<Lists> taken;
    for (const Submission& submission : submissions) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command* command : renderCommands(submission)) {
            EXPECT_FALSE(command->isSkipped);
            Lists& lists = taken.emplace_back();
            for (size_t list = 0; list < 4; ++list) {
                for (const TimestampSample& sample : command->timestamps[list]) lists[list].push_back(sample.index);
                std::ranges::sort(lists[list]);
            }
        }
    }
    ASSERT_EQ(taken.size(), 3u);
    const std::vector<uint32_t> none, before{0}, after{1, 10, 11}, splitBefore{20}, splitAfter{21};
    EXPECT_EQ(taken[0], (Lists{before, after, before, after}));
    EXPECT_EQ(taken[1], (Lists{splitBefore, none, splitBefore, none}));
    EXPECT_EQ(taken[2], (Lists{none, splitAfter, none, splitAfter}));
}

TEST_F(RenderEncoder4Test, AFragmentTableThatHoldsTheDepthBeingWrittenCopiesDepthBack) {
    NVXTextureDescriptor depth =
        passTarget(NVXPixelFormat::Depth32Float, NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead);
    pass.depthAttachment.texture = device().newTextureWithDescriptor(depth);
    pass.depthAttachment.loadAction = NVXLoadAction::Load;
    pass.depthAttachment.storeAction = NVXStoreAction::Store;
    const Ref<NVXTexture> other = device().newTextureWithDescriptor(depth);
    fragmentFunction.textures = {{0}};
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    const Ref<NVXDepthStencilState> writes =
        device().newDepthStencilStateWithDescriptor({"depth", NVXCompareFunction::Less, true});

    for (const bool samplesTheAttachment : {true, false}) {
        SCOPED_TRACE(samplesTheAttachment);
        const Ref<NVX4ArgumentTable> table =
            device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
        const Ref<NVXTexture>& sampled = samplesTheAttachment ? pass.depthAttachment.texture : other;
        table->setTexture(sampled->gpuResourceID(), 0);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        makeResident(*commandBuffer, *sampled);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->setDepthStencilState(writes.get());
        encoder->setArgumentTable(table.get(), NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<CommandKind> kinds;
        for (const Command& command : submission.commands) kinds.push_back(command.kind);
        std::vector<CommandKind> expected{CommandKind::Render};
        if (samplesTheAttachment) expected.push_back(CommandKind::FastRender);
        EXPECT_EQ(kinds, expected);
    }
}

// A suspended pass of which one part samples the depth that it writes, whether the parts join one command or the
// second splits and each ends alone: no command loses the depth written before it.
TEST_F(RenderEncoder4Test, DepthThatAPartSamplesAndWritesIsBouncedAndReachesTheNextCommand) {
    const Ref<NVXDepthStencilState> writes = useSampledAndWrittenDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVX4ArgumentTable> sampling =
        device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
    sampling->setTexture(pass.depthAttachment.texture->gpuResourceID(), 0);
    const Ref<NVX4ArgumentTable> empty = device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
    struct Case {
        const char* name;
        size_t sampler;
        bool joined;  // else the second part splits, and the first ends a group of its own
    };
    for (const Case& c : {Case{"joined, the head samples", 0, true}, Case{"joined, the follower samples", 1, true},
                          Case{"apart, the first samples", 0, false}, Case{"apart, the last samples", 1, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        Ref<NVXBuffer> bounce;
        for (size_t part = 0; part < commandBuffers.size(); ++part) {
            const Ref<NVX4RenderCommandEncoder> encoder =
                begin4(*commandBuffers[part],
                       part == 0 ? NVX4RenderEncoderOptions::Suspending : NVX4RenderEncoderOptions::Resuming);
            ASSERT_TRUE(encoder);
            encoder->setDepthStencilState(writes.get());
            encoder->setArgumentTable((part == c.sampler ? sampling : empty).get(), NVXRenderStages::Fragment);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (!c.joined && part == 1) encoder->insertSplit();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (part == c.sampler)
                bounce = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->depthReadWrite.buffer;
            encoder->endEncoding();
        }
        ASSERT_TRUE(bounce);
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        std::vector<const Command*> commands;
        size_t draws = 0;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command& command : submission.commands) commands.push_back(&command);
            for (const Command* command : renderCommands(submission)) draws += command->stream.draws.size();
        }
        expectDepthBouncedThroughThePass(commands, bounce->gpuAddress());
        EXPECT_EQ(draws, 4u);
        if (c.joined) {
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_EQ(commands[1]->kind, CommandKind::FastRender);
        }
    }
}

// As in the classic encoder: when the software end of tile splits the pass inside its end and the new command is lost,
// the command that the split ended ran, and the depth that it stored into the buffer is copied back.
TEST_F(RenderEncoder4Test, ACommandLostAfterASplitInsideTheEndKeepsTheCopyBackOfTheCommandBeforeIt) {
    const Ref<NVXTexture> depth = useEndOfTileTargetAndMultisampledDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVXDepthStencilState> writes =
        device().newDepthStencilStateWithDescriptor({"depth", NVXCompareFunction::Less, true});
    const Ref<NVX4ArgumentTable> sampling =
        device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
    sampling->setTexture(depth->gpuResourceID(), 0);

    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    makeResident(*commandBuffer, *depth);
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    encoder->setDepthStencilState(writes.get());
    encoder->setArgumentTable(sampling.get(), NVXRenderStages::Fragment);
    // The end of tile then needs a new buffer for the stream.
    drawToTheStreamsGrowthEdge(allocatorOf(*encoder),
                               [&] { encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); });
    const Ref<NVXBuffer> bounce =
        static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->depthReadWrite.buffer;
    ASSERT_TRUE(bounce);
    const uint64_t word = DepthStencilSurface::addressWord(bounce->gpuAddress());
    failPooledBuffer(1, 2);
    testing::internal::CaptureStderr();
    encoder->endEncoding();
    (void)testing::internal::GetCapturedStderr();
    failPooledBuffer(0);
    const Submission submission = commit4({commandBuffer.get()});

    EXPECT_TRUE(expectTheSplitsCopyBack(submission, word)) << "the command after the split was not lost";
}

// The copy back puts the pass's depth into the texture, so it, and not the render command before it, releases a waiter
// on the fragment work. Nor does a command that is skipped as it ends start the redirection: no copy back then puts a
// buffer that nothing wrote into the texture.
TEST_F(RenderEncoder4Test, TheCopyBackCarriesTheFragmentUpdatesAndFollowsOnlyACommandThatRuns) {
    const Ref<NVXDepthStencilState> writes = useSampledAndWrittenDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVX4ArgumentTable> sampling =
        device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
    sampling->setTexture(pass.depthAttachment.texture->gpuResourceID(), 0);
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t fence = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    const auto encode = [&](NVXStages stage, uint64_t nth, uint64_t count) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        EXPECT_TRUE(encoder);
        encoder->setDepthStencilState(writes.get());
        encoder->setArgumentTable(sampling.get(), NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_TRUE(static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->depthReadWrite.buffer);
        encoder->updateFence(updated.get(), stage);
        failAllocation(nth, count);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        failAllocation(0);
        Submission submission = commit4({commandBuffer.get()});
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    };

    const Submission runs = encode(NVXStages::Fragment, 0, 0);
    ASSERT_EQ(runs.commands.size(), 2u);
    ASSERT_EQ(runs.commands[1].kind, CommandKind::FastRender);
    EXPECT_EQ(updatesOf(runs.commands[0], fence), 0u) << "the render command releases waiters before the copy back";
    EXPECT_EQ(updatesOf(runs.commands[1], fence), 1u);

    size_t reached = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            const Submission submission = encode(NVXStages::Vertex, nth, count);
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            if (!commands[0]->isSkipped) continue;
            ++reached;
            expectNoCopyBackRuns(submission);
        }
    }
    EXPECT_GT(reached, 0u) << "no setting skipped the render command as it ended";
}

// A suspended pass of which one part samples the depth that it writes: whether the parts join one command or each ends
// alone, no command before the copy back of that depth updates the part's fragment fence, not even the command of a
// part that does not store.
TEST_F(RenderEncoder4Test, TheCopyBackOfAPartsDepthCarriesItsFragmentUpdates) {
    const Ref<NVXDepthStencilState> writes = useSampledAndWrittenDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVX4ArgumentTable> sampling =
        device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
    sampling->setTexture(pass.depthAttachment.texture->gpuResourceID(), 0);
    const Ref<NVX4ArgumentTable> empty = device().newArgumentTableWithDescriptor({.maxTextureBindCount = 2}, nullptr);
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t fence = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    struct Case {
        size_t sampler;
        bool joined;  // else the second part splits, and the first ends a group of its own
        const char*
            expected;  // per command buffer, each command: R render or C copy back, and its updates of the fence
    };
    for (const auto& [sampler, joined, expected] :
         {Case{0, true, "R0 C1 | "}, Case{1, true, "R0 C1 | "}, Case{0, false, "R0 C1 | R0 R0 | "},
          Case{1, false, "R0 | R0 R0 C1 | "}}) {
        SCOPED_TRACE(testing::Message() << "joined " << joined << ", sampler " << sampler);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        for (size_t part = 0; part < commandBuffers.size(); ++part) {
            const Ref<NVX4RenderCommandEncoder> encoder =
                begin4(*commandBuffers[part],
                       part == 0 ? NVX4RenderEncoderOptions::Suspending : NVX4RenderEncoderOptions::Resuming);
            ASSERT_TRUE(encoder);
            encoder->setDepthStencilState(writes.get());
            encoder->setArgumentTable((part == sampler ? sampling : empty).get(), NVXRenderStages::Fragment);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (!joined && part == 1) encoder->insertSplit();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (part == sampler) encoder->updateFence(updated.get(), NVXStages::Fragment);
            encoder->endEncoding();
        }
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        for (const Submission& submission : submissions) EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::string order;
        for (const Submission& submission : submissions) order += kindsAndUpdates(submission, fence) + " | ";
        EXPECT_EQ(order, expected);
    }
}
}  // namespace

namespace {

// Stores that the pass left open, the line width and the memoryless answer go through the same code as in the
// classic encoder, so each call gives the same outcome in both generations.
TEST_F(RenderEncoder4Test, OpenStoresLineWidthAndMemorylessPassesAreTheClassicEncodersOwn) {
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    // The state blocks of the pass's stream, and the attachments stored as the pass ends.
    struct Outcome {
        std::vector<std::vector<uint32_t>> blocks;
        uint32_t stores;
    };
    const auto blocksOf = [](const Submission& submission) {
        std::vector<std::vector<uint32_t>> blocks;
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        for (const StreamRecord& record : commands.at(0)->stream.recordsOf(RecordKind::StateBlock))
            blocks.push_back(record.block);
        return blocks;
    };
    const auto encodeLines = [](auto& encoder, NVXStoreAction action, float width) {
        EXPECT_FALSE(encoder.isMemorylessRender());
        encoder.setLineWidth(width);
        encoder.drawPrimitives(NVXPrimitiveType::Line, 0, 2);
        encoder.setColorStoreAction(action, 0);
        // Beyond the attachments: nothing happens.
        encoder.setColorStoreAction(NVXStoreAction::Store, 8);
    };
    const auto classic = [&](NVXStoreAction action, float width) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encodeLines(*encoder, action, width);
        const uint32_t stores = contextOf(*encoder).framebuffer().masks().store;
        encoder->endEncoding();
        return Outcome{blocksOf(commit()), stores};
    };
    const auto fourth = [&](NVXStoreAction action, float width) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encodeLines(*encoder, action, width);
        const uint32_t stores = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).framebuffer()->masks().store;
        encoder->endEncoding();
        return Outcome{blocksOf(commit4({commandBuffer.get()})), stores};
    };

    // A store keeps attachment 0; a don't-care does not.
    for (const auto& [action, stored] :
         {std::pair(NVXStoreAction::Store, 1u), std::pair(NVXStoreAction::DontCare, 0u)}) {
        EXPECT_EQ(classic(action, 1).stores, stored) << static_cast<int>(action);
        EXPECT_EQ(fourth(action, 1).stores, stored) << static_cast<int>(action);
    }

    // The width reaches bits 8-17 of the front and back face words as sixteenths of a pixel less one. In the classic
    // encoder only that block changes with it; the fourth generation's pass writes the same block. (Its other blocks
    // hold addresses of the allocator's memory, which differ from one command buffer to the next.)
    const auto changedBlocks = [](const Outcome& thin, const Outcome& wide) {
        std::vector<std::vector<uint32_t>> changed;
        EXPECT_EQ(thin.blocks.size(), wide.blocks.size());
        for (size_t i = 0; i < std::min(thin.blocks.size(), wide.blocks.size()); ++i)
            if (thin.blocks[i] != wide.blocks[i]) changed.push_back(wide.blocks[i]);
        return changed;
    };
    const auto classicChanged = changedBlocks(classic(NVXStoreAction::Store, 1), classic(NVXStoreAction::Store, 4));
    ASSERT_EQ(classicChanged.size(), 1u);
    const std::vector<uint32_t>& faces = classicChanged[0];
    ASSERT_GE(faces.size(), 5u);
    for (const size_t face : {2, 4}) EXPECT_EQ((faces[face] >> 8) & 0x3FF, 16u * 4 - 1) << face;
    EXPECT_THAT(changedBlocks(fourth(NVXStoreAction::Store, 1), fourth(NVXStoreAction::Store, 4)),
                testing::Contains(faces));

    // A pass into a memoryless target keeps nothing.
    useMemorylessColorTarget();
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
    EXPECT_TRUE(encoder->isMemorylessRender());
    encoder->endEncoding();
    EXPECT_FALSE(encoder->isMemorylessRender());
    commit4({commandBuffer.get()});
}

}  // namespace

namespace {

// A depth or stencil whose store the pass leaves open is stored as it ends, with or without draws: a pass that draws
// nothing is not turned into fast clears of its colour alone, which would never write the plane's clear.
TEST_F(RenderEncoder4Test, AnEmptyPassStoresTheDepthOrStencilThatItLeftOpen) {
    constexpr size_t kControl = 936, kFastClear = 0x249, kSkipsFragmentWork = 0x626;
    constexpr uint64_t kStoresDepth = 1 << 19;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].clearColor = {1, 0, 0, 1};
    ASSERT_NE(ZVKTexture::implOf(*pass.colorAttachments[0].texture).getMacroblockDimensions().width, 0u);
    for (const bool isDepth : {true, false})
        for (const bool draws : {false, true}) {
            SCOPED_TRACE(testing::Message() << (isDepth ? "depth" : "stencil") << (draws ? ", one draw" : ""));
            const Ref<NVXTexture> plane = device().newTextureWithDescriptor(
                {.textureType = NVXTextureType::Type2D,
                 .pixelFormat = isDepth ? NVXPixelFormat::Depth32Float : NVXPixelFormat::Stencil8,
                 .width = 256,
                 .height = 128,
                 .resourceOptions = NVXResourceOptions::StorageModePrivate,
                 .usage = NVXTextureUsage::RenderTarget,
                 .allowGPUOptimizedContents = false});
            NVXRenderPassAttachmentDescriptor& attachment =
                isDepth ? static_cast<NVXRenderPassAttachmentDescriptor&>(pass.depthAttachment)
                        : pass.stencilAttachment;
            pass.depthAttachment.texture = nullptr;
            pass.stencilAttachment.texture = nullptr;
            attachment.texture = plane;
            attachment.loadAction = NVXLoadAction::Clear;
            attachment.storeAction = NVXStoreAction::Unknown;

            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            if (draws) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit4({commandBuffer.get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0]->body.at<uint8_t>(kFastClear), 0);
            EXPECT_EQ(commands[0]->body.at<uint8_t>(kSkipsFragmentWork), 0);
            if (isDepth) {
                EXPECT_NE(commands[0]->body.at<uint64_t>(kControl) & kStoresDepth, 0u);
            }
        }
}

// A memoryless depth whose store the pass leaves open lies in no memory, so the store decided for it keeps nothing of
// it there: with a resolve target it is resolved as the command stores, and no resolve command reads it back.
TEST_F(RenderEncoder4Test, AMemorylessDepthLeftOpenIsNeverStoredToItsOwnAddress) {
    constexpr size_t kControl = 936, kDepthStoreBase = 1008;
    constexpr uint64_t kStoresDepth = 1 << 19, kMemorylessAddress = 0xEEEE0000;
    for (const bool resolves : {false, true}) {
        SCOPED_TRACE(resolves ? "resolved" : "single sample");
        NVXTextureDescriptor descriptor = passTarget(NVXPixelFormat::Depth32Float, NVXTextureUsage::RenderTarget,
                                                     NVXResourceOptions::StorageModeMemoryless);
        Ref<NVXRenderPipelineState> drawing = pipeline;
        Ref<NVXTexture> resolved;
        ResolvedTarget color;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
        if (resolves) {
            color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
            pass.colorAttachments[0].texture = color.samples;
            pass.colorAttachments[0].resolveTexture = color.resolved;
            pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
            pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
            descriptor.textureType = NVXTextureType::Type2DMultisample;
            descriptor.sampleCount = 4;
            drawing = newPipeline([](NVXRenderPipelineDescriptor& d) {
                d.rasterSampleCount = 4;
                d.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
            });
            descriptor.textureType = NVXTextureType::Type2D;
            descriptor.sampleCount = 1;
            descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
            resolved = device().newTextureWithDescriptor(descriptor);
            descriptor.textureType = NVXTextureType::Type2DMultisample;
            descriptor.sampleCount = 4;
            descriptor.resourceOptions = NVXResourceOptions::StorageModeMemoryless;
        }
        pass.depthAttachment.texture = device().newTextureWithDescriptor(descriptor);
        pass.depthAttachment.resolveTexture = resolved;
        ASSERT_TRUE(pass.depthAttachment.texture && drawing);
        pass.depthAttachment.loadAction = NVXLoadAction::Clear;
        pass.depthAttachment.storeAction = NVXStoreAction::Unknown;

        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->setRenderPipelineState(drawing.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(submission.commands.size(), 1u) << "a resolve command of its own";
        const uint64_t control = commands[0]->body.at<uint64_t>(kControl);
        EXPECT_EQ((control & kStoresDepth) != 0, resolves);
        if (control & kStoresDepth) {
            EXPECT_NE(commands[0]->body.at<uint64_t>(kDepthStoreBase), kMemorylessAddress);
        }
    }
}

// Depth bounds and the corrupt-data mode are kept for old callers and must leave a pass exactly as it was, in either
// generation: same records, same state blocks, same draws.
TEST_F(RenderEncoder4Test, DepthBoundsAndTheCorruptDataModeLeaveThePassAsItWas) {
    struct Outcome {
        std::vector<RecordKind> kinds;
        std::vector<std::vector<uint32_t>> blocks;
        std::vector<uint32_t> counts;
    };
    const auto outcomeOf = [](const Submission& submission) {
        Outcome outcome;
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        if (commands.empty()) return outcome;
        for (const StreamRecord& record : commands[0]->stream.records) {
            outcome.kinds.push_back(record.kind);
            if (record.kind == RecordKind::StateBlock) outcome.blocks.push_back(record.block);
        }
        for (const Draw& draw : commands[0]->stream.draws) outcome.counts.push_back(draw.count);
        return outcome;
    };
    const auto encode = [](auto& encoder, bool withOldCalls) {
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (withOldCalls) {
            encoder.setDepthTestMinBound(0.25f, 0.75f);
            encoder.setCommandDataCorruptModeSPI(1);
        }
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    };
    const auto classic = [&](bool withOldCalls) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encode(*encoder, withOldCalls);
        encoder->endEncoding();
        return outcomeOf(commit());
    };
    const auto fourth = [&](bool withOldCalls) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encode(*encoder, withOldCalls);
        encoder->endEncoding();
        return outcomeOf(commit4({commandBuffer.get()}));
    };

    const Outcome plain = classic(false), old = classic(true);
    EXPECT_EQ(old.kinds, plain.kinds);
    EXPECT_EQ(old.blocks, plain.blocks);
    EXPECT_EQ(old.counts, (std::vector<uint32_t>{3, 6}));
    // The fourth generation's blocks hold addresses of the allocator's memory, which differ between command buffers.
    const Outcome plain4 = fourth(false), old4 = fourth(true);
    EXPECT_EQ(old4.kinds, plain4.kinds);
    EXPECT_EQ(old4.blocks.size(), plain4.blocks.size());
    EXPECT_EQ(old4.counts, (std::vector<uint32_t>{3, 6}));
}

// Whatever size the kernel's resource list has, a pass that counts visibility results and splits at a barrier runs no
// command with memory that it does not list.
TEST_F(RenderEncoder4Test, EveryListSizeListsWhatEachCommandUses) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1 << 20, {});
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        pass.visibilityResultBuffer = results;
        pass.visibilityResultType = NVXVisibilityResultType::Reset;
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (uint64_t draw = 0; draw < 4; ++draw) {
            encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * draw);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (draw == 1)
                encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, NVX4VisibilityOptions::None);
        }
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
}

// The GPU writes a command's timestamps into the heap's buffer: under any list size a command that runs lists it, or
// takes no samples and says so, unless the command buffer renders nothing by request.
TEST_F(RenderEncoder4Test, EveryListSizeListsTheTimestampBufferOfEachCommandThatSamples) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    size_t sampled = 0, dropped = 0;
    for (const bool rendersNothing : {false, true}) {
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(std::to_string(entries) + " entries" + (rendersNothing ? ", renders nothing" : ""));
            shrinkResourceList(entries);
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            static_cast<KervoNuvra4CommandBuffer&>(*commandBuffer).setSkipRender(rendersNothing);
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex | NVXRenderStages::Fragment, heap.get(),
                                                   0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, NVX4VisibilityOptions::None);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            const Submission submission = commit4({commandBuffer.get()});
            const bool reported = testing::internal::GetCapturedStderr().find(
                                      "Could not list the timestamp sample buffers") != std::string::npos;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            if (rendersNothing) {
                EXPECT_FALSE(reported);
                continue;
            }
            dropped += reported;
            for (const Command* command : renderCommands(submission)) {
                sampled += !command->isSkipped &&
                           std::ranges::any_of(command->timestamps, [](const auto& list) { return !list.empty(); });
            }
        }
    }
    EXPECT_GT(sampled, 0u);
    EXPECT_GT(dropped, 0u);
}

// A command skipped as it ends (its fence table found no room) hands the start timestamps on and keeps the end ones,
// so it drops none: whatever the list size, a drop is told exactly when the first command that runs cannot take the
// start one, or the last the end one.
TEST_F(RenderEncoder4Test, ACommandSkippedAsItEndsDropsNoTimestampUntold) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVXFence> waited = device().newFence();
    // Only the first command runs the indirect commands, so only its list holds them.
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw};
    const Ref<NVXIndirectCommandBuffer> indirect = device().newIndirectCommandBufferWithDescriptor(descriptor, 8, {});
    size_t handedOn = 0;
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        for (const uint64_t count : {0, 2}) {
            SCOPED_TRACE(testing::Message() << entries << " entries, " << count << " refused");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->waitForFence(waited.get(), NVXStages::Vertex);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->executeCommandsInBuffer(indirect.get(), NVXRange{1, 2});
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
            if (count) failAllocation(1, count);
            encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, NVX4VisibilityOptions::None);
            failAllocation(0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit4({commandBuffer.get()});
            const bool reported = testing::internal::GetCapturedStderr().find(
                                      "Could not list the timestamp sample buffers") != std::string::npos;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            // The first command that runs takes the start one; the last takes the end one, whichever earlier command
            // took it too.
            std::vector<const Command*> ran;
            std::ranges::copy_if(commands, std::back_inserter(ran),
                                 [](const Command* command) { return !command->isSkipped; });
            const auto holds = [](const std::vector<TimestampSample>& list, uint32_t index) {
                return list.size() == 1 && list[0].index == index;
            };
            const bool dropped =
                !ran.empty() && (!holds(ran.front()->timestamps[0], 0) || !holds(ran.back()->timestamps[3], 1));
            EXPECT_EQ(reported, dropped);
            handedOn += count && commands.size() == 2 && commands[0]->isSkipped && !commands[1]->isSkipped &&
                        commands[1]->timestamps[0].size() == 1;
        }
    }
    EXPECT_GT(handedOn, 0u);
}

// An execution of indirect commands under any list size either reaches them from a command that lists what they
// read, or is dropped with its command.
TEST_F(RenderEncoder4Test, EveryListSizeListsWhatAnIndirectExecutionUses) {
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw};
    const Ref<NVXIndirectCommandBuffer> indirect = device().newIndirectCommandBufferWithDescriptor(descriptor, 8, {});
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(64, {});
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(indirect.get(), NVXRange{1, 2});
        encoder->executeCommandsInBuffer(indirect.get(), ranges->gpuAddress());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
}

// The pass's command stays open until the merge, which empties the command buffers after the head: an encoder after it
// in its command buffer is refused, and the pass is merged whole.
TEST_F(RenderEncoder4Test, NoEncoderFollowsAPassThatSuspendsOrResumesInItsCommandBuffer) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    using Encoders = std::function<Ref<NVX4CommandEncoder>(NVX4CommandBuffer&)>;
    const std::vector<std::pair<const char*, Encoders>> encoders{
        {"compute",
         [&](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             const auto encoder = commandBuffer.computeCommandEncoder();
             if (encoder) encoder->fillBuffer(buffer.get(), {0, 64}, 1);
             return encoder;
         }},
        {"render",
         [&](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             const auto encoder = commandBuffer.renderCommandEncoderWithDescriptor(pass);
             if (encoder) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
             return encoder;
         }},
        {"suspending render",
         [&](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             return commandBuffer.renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::Suspending);
         }},
        {"machine learning",
         [](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             return commandBuffer.machineLearningCommandEncoder();
         }},
        {"sampled compute",
         [](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             return commandBuffer.sampledComputeCommandEncoder();
         }},
        {"sampled render",
         [&](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             return commandBuffer.sampledRenderCommandEncoderWithDescriptor(pass);
         }},
        // The command buffer's own work between encoders goes into encoders of its own.
        {"timestamp",
         [&](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             commandBuffer.writeTimestampIntoHeap(heap.get(), 0);
             return nullptr;
         }},
        {"counter resolve",
         [&](NVX4CommandBuffer& commandBuffer) -> Ref<NVX4CommandEncoder> {
             commandBuffer.resolveCounterHeap(heap.get(), {0, 2}, buffer.get(), 0, nullptr, nullptr);
             return nullptr;
         }},
    };
    for (const auto& [kind, newEncoder] : encoders) {
        for (const bool afterHead : {true, false}) {
            SCOPED_TRACE(testing::Message() << kind << (afterHead ? " after the head" : " after the follower"));
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
            // Refused with a report, and nothing is encoded.
            const auto expectRefused = [&](NVX4CommandBuffer& commandBuffer) {
                takeReports();
                EXPECT_FALSE(newEncoder(commandBuffer));
                EXPECT_THAT(takeReports(),
                            ElementsAre("A render pass that suspends or resumes must be the last encoder of "
                                        "its command buffer"));
            };
            const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            head->endEncoding();
            if (afterHead) expectRefused(*commandBuffers[0]);
            const Ref<NVX4RenderCommandEncoder> follower =
                begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
            follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            follower->endEncoding();
            if (!afterHead) expectRefused(*commandBuffers[1]);

            const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            std::vector<uint32_t> counts;
            for (const Draw& draw : submission.commands[0].stream.draws) counts.push_back(draw.count);
            EXPECT_THAT(counts, ElementsAre(3u, 6u));
        }
    }
}

// Work that comes before a grouped pass in its command buffer runs before it. The head's command buffer is submitted
// whole; a follower's is emptied by the merge, so a follower with earlier work starts a group of its own.
TEST_F(RenderEncoder4Test, WorkBeforeAPassThatSuspendsOrResumesRunsBeforeIt) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    struct Case {
        bool beforeHead, beforeFollower;
        // Each command: "fill", or the counts of its draws and whether it goes on with tiles stored before.
        std::vector<std::vector<std::string>> submitted;
    };
    const std::vector<Case> cases{
        {true, false, {{"fill", "3 6"}}},
        {false, true, {{"3"}, {"fill", "6 reloads"}}},
        {true, true, {{"fill", "3"}, {"fill", "6 reloads"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.beforeHead << test.beforeFollower);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        const auto fill = [&](NVX4CommandBuffer& commandBuffer) {
            const Ref<NVX4ComputeCommandEncoder> compute = commandBuffer.computeCommandEncoder();
            compute->fillBuffer(buffer.get(), {0, 64}, 1);
            compute->endEncoding();
        };
        if (test.beforeHead) fill(*commandBuffers[0]);
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        if (test.beforeFollower) fill(*commandBuffers[1]);
        const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        follower->endEncoding();

        std::vector<std::vector<std::string>> submitted;
        for (const Submission& submission : commitEach({commandBuffers[0].get(), commandBuffers[1].get()})) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<std::string>& commands = submitted.emplace_back();
            for (const Command& command : submission.commands) {
                if (command.kind != CommandKind::Render) {
                    commands.push_back(command.stream.launches.empty() ? "empty" : "fill");
                    continue;
                }
                std::string counts;
                for (const Draw& draw : command.stream.draws)
                    counts += (counts.empty() ? "" : " ") + std::to_string(draw.count);
                commands.push_back(counts + (command.body.at<uint8_t>(kReloadsTiles) ? " reloads" : ""));
            }
        }
        EXPECT_EQ(submitted, test.submitted);
    }
}

}  // namespace

// A pass split in its first part, and suspended over two more command buffers, under each run of refused pool buffers
// or allocations: the process goes on, and every command that runs reaches only what it lists.
TEST_F(RenderEncoder4Test, EveryRunOfRefusalsGivesWellFormedSubmissions) {
    for (const bool pooled : {true, false}) {
        for (uint64_t nth = 1; nth <= 60; ++nth) {
            for (const uint64_t count : {1, 2, 3, 8}) {
                SCOPED_TRACE(testing::Message() << (pooled ? "pool buffers " : "allocations ") << nth << ", " << count);
                // The allocator keeps every command buffer begun on it until it is reset, and this loop begins
                // more than a thousand.
                allocator->reset();
                pooled ? failPooledBuffer(nth, count) : failAllocation(nth, count);
                std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
                for (const auto options : {NVX4RenderEncoderOptions{}, NVX4RenderEncoderOptions::Suspending,
                                           NVX4RenderEncoderOptions::Resuming}) {
                    commandBuffers.push_back(newCommandBuffer());
                    const Ref<NVX4RenderCommandEncoder> encoder =
                        commandBuffers.back()->renderCommandEncoderWithDescriptor(pass, options);
                    if (!encoder) continue;
                    encoder->setRenderPipelineState(pipeline.get());
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    if (options == NVX4RenderEncoderOptions{}) encoder->insertSplit();
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    encoder->endEncoding();
                }
                pooled ? failPooledBuffer(0) : failAllocation(0);
                std::vector<NVX4CommandBuffer*> committed;
                for (const auto& commandBuffer : commandBuffers) committed.push_back(commandBuffer.get());
                for (const Submission& submission : commitEach(committed))
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
            }
        }
    }
}

namespace {

// The rate map's arguments are placed once for a pass; every command of it reads them, the commands of a part that
// resumes the pass in a group of its own too.
TEST_F(RenderEncoder4Test, EveryCommandOfASuspendedPassReadsTheRateMapArguments) {
    constexpr size_t kVertexArguments = 528, kFragmentArguments = 2000;
    const NVXRasterizationRateLayerDescriptor layer{{1, 0.5f}, {1, 1}};
    pass.rasterizationRateMap =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {layer, layer}});
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    second->insertSplit();
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    second->endEncoding();

    const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
    ASSERT_EQ(submissions.size(), 2u);
    size_t commands = 0;
    for (const Submission& submission : submissions) {
        for (const Command* command : renderCommands(submission)) {
            SCOPED_TRACE(commands++);
            for (const size_t offset : {kVertexArguments, kFragmentArguments}) {
                const uint64_t address = command->body.at<uint64_t>(offset);
                ASSERT_NE(address, 0u) << offset;
                // Its first word says that the map has layers.
                EXPECT_EQ(submission.read(address, 8).at<uint64_t>(0), 2u) << offset;
            }
        }
    }
    EXPECT_EQ(commands, 3u);
}

// A layered pass that resolves names its layers at its last command: one of a part that resumes the pass in a group
// of its own too.
TEST_F(RenderEncoder4Test, TheLastCommandOfALayeredPassNamesItsLayersInEveryGroup) {
    constexpr size_t kLayerMask = 928;
    pass.colorAttachments[0].resolveTexture = useLayeredMultisampleTarget(2);
    pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
    ASSERT_TRUE(pipeline);

    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    second->insertSplit();
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    second->endEncoding();

    const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
    ASSERT_EQ(submissions.size(), 2u);
    const auto followers = renderCommands(submissions[1]);
    ASSERT_EQ(followers.size(), 2u);
    EXPECT_EQ(followers[0]->body.at<uint64_t>(kLayerMask), 0u);
    const uint64_t layers = followers[1]->body.at<uint64_t>(kLayerMask);
    ASSERT_NE(layers, 0u);
    EXPECT_EQ(submissions[1].read(layers, 8).at<uint64_t>(0), 3u);
}

// With a mutable rate map, a merge that grows the head's scissor pool moves the head's records, and copies the
// follower's after them: the patches of both follow, and every draw's scissor is still patched.
TEST_F(RenderEncoder4Test, ScissorPatchesFollowTheRecordsThatAMergeMovesAndCopies) {
    const Ref<NVXRasterizationRateMap> map = mutableRateMap();
    ASSERT_TRUE(map);
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    std::vector<uint64_t> patches;
    // The first pass leaves the head's scissor pool too full to take the follower's records in place.
    drawScissored(*commandBuffers[0], {}, 12000, 3);
    pass.rasterizationRateMap = map;
    drawScissored(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending, 50000, 6, &patches);
    drawScissored(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming, 5000, 9, &patches);

    std::map<uint32_t, size_t> drawn, unpatched;
    for (const Submission& submission : commitEach({commandBuffers[0].get(), commandBuffers[1].get()})) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::set<uint64_t> patched = patchTargets(submission, patches);
        for (const Command* command : renderCommands(submission)) {
            for (const Draw& draw : command->stream.draws) {
                if (draw.primitiveCode == 0 || draw.count == 3) continue;
                ++drawn[draw.count];
                unpatched[draw.count] += !patched.contains(scissorReadBy(*command, draw));
            }
        }
    }
    EXPECT_EQ(drawn, (std::map<uint32_t, size_t>{{6, 50000}, {9, 5000}}));
    EXPECT_EQ(unpatched, (std::map<uint32_t, size_t>{{6, 0}, {9, 0}}));
}

}  // namespace

namespace {

// A chain broken by a command buffer without a pass ends there; the store actions of each later chain are its own.
TEST_F(RenderEncoder4Test, AChainAfterABrokenOneAppliesItsOwnStoreActions) {
    constexpr uint32_t kColorActions = 323;
    Platform::startTracing();
    struct Part {
        NVX4RenderEncoderOptions options;
        NVXStoreAction store;
        bool hasPass;
    };
    const Part parts[] = {
        {NVX4RenderEncoderOptions::Suspending, NVXStoreAction::DontCare, true},
        {{}, NVXStoreAction::DontCare, false},
        {NVX4RenderEncoderOptions::Resuming, NVXStoreAction::DontCare, true},
        {NVX4RenderEncoderOptions::Suspending, NVXStoreAction::Unknown, true},
        {NVX4RenderEncoderOptions::Resuming, NVXStoreAction::Store, true},
    };
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    std::vector<NVX4CommandBuffer*> raw;
    for (const Part& part : parts) {
        commandBuffers.push_back(newCommandBuffer());
        raw.push_back(commandBuffers.back().get());
        if (!part.hasPass) continue;
        pass.colorAttachments[0].storeAction = part.store;
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), part.options);
        ASSERT_TRUE(encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    Platform::takeRecordedEvents();
    commitEach(raw);
    std::vector<uint64_t> stores;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.code == kColorActions) stores.push_back(event.arguments[3]);
    }
    // The first chain's part before the break does not care; the last chain stores colour 0.
    EXPECT_EQ(stores, (std::vector<uint64_t>{0, 1}));
}

}  // namespace

namespace {

// The head's scissor pool must grow to take the follower's records at the merge, and every pool buffer is refused
// from then on: the follower cannot join, and the head's own draws still run in a group of their own.
TEST_F(RenderEncoder4Test, AFollowerWhoseRecordsFindNoRoomLeavesTheHeadsDrawsToRun) {
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    // The first pass leaves the head's scissor pool too full to take the follower's records in place.
    drawScissored(*commandBuffers[0], {}, 12000, 3);
    drawScissored(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending, 50000, 6);
    drawScissored(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming, 5000, 9);
    for (auto& commandBuffer : commandBuffers) commandBuffer->endCommandBuffer();
    failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
    queue->commit(std::vector<NVX4CommandBuffer*>{commandBuffers[0].get(), commandBuffers[1].get()});
    failPooledBuffer(0);

    std::map<uint32_t, size_t> drawn;
    for (const Submission& submission : takeSubmissions()) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) ++drawn[draw.count];
        }
    }
    EXPECT_EQ(drawn[3], 12000u);
    EXPECT_EQ(drawn[6], 50000u);
    // The follower's records stay in its own pools, so its group runs too.
    EXPECT_EQ(drawn[9], 5000u);
}

// The software end of tile that the part ending the pass writes is counted with its records when it joins: when the
// head's scissor pool has room for the follower's draws' records but not for the end of tile's as well, and cannot
// grow, the follower runs in a group of its own and the head's draws still run.
TEST_F(RenderEncoder4Test, AFollowerWhoseEndOfTileFindsNoRoomLeavesTheHeadsDrawsToRun) {
    // A four-sample R32Float target, whose pass ends with a software end of tile.
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    // The first pass leaves part of the scissor pool's buffer used, so that the head fills it within its own limit.
    drawScissored(*commandBuffers[0], {}, 12000, 3);
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    for (uint32_t draw = 0; draw < 2; ++draw) drawScissoredOnce(*follower, draw, 9);
    const uint64_t followerBytes = scissorRecordCount(allocatorOf(*follower)) * sizeof(IPFEncoderGen4::ScissorBits);
    follower->endEncoding();
    // The head leaves its buffer room for exactly the follower's records.
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    DataBufferAllocator& headAllocator = allocatorOf(*head);
    uint32_t headDraws = 0;
    for (; headDraws < 60000 && headAllocator.bytesLeft(Pool::Scissors) > followerBytes; ++headDraws)
        drawScissoredOnce(*head, headDraws % 2, 6);
    ASSERT_EQ(headAllocator.bytesLeft(Pool::Scissors), followerBytes);
    head->endEncoding();
    for (auto& commandBuffer : commandBuffers) commandBuffer->endCommandBuffer();
    failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
    queue->commit(std::vector<NVX4CommandBuffer*>{commandBuffers[0].get(), commandBuffers[1].get()});
    failPooledBuffer(0);

    std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun();
    EXPECT_EQ(drawn[6], headDraws);
    EXPECT_EQ(drawn[9], 2u);
    EXPECT_EQ(drawn[kTileDispatchPrimitive], 2u)
        << "the first pass's software end of tile and the follower's, once each";
}

// A follower whose software end of tile finds no room before it joins does not join: the head's command, which it has
// not entered, runs the head's draws, and the follower ends its pass in a group of its own.
TEST_F(RenderEncoder4Test, AFollowerWhoseOwnEndOfTileFindsNoRoomLeavesTheHeadsCommandWhole) {
    // A four-sample R32Float target, whose pass ends with a software end of tile.
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    for (uint32_t draw = 0; draw < 3; ++draw) drawScissoredOnce(*head, draw, 6);
    head->endEncoding();
    // The follower's draws fill its index pool's buffer, so that its end of tile needs the pool to grow.
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    DataBufferAllocator& followerAllocator = allocatorOf(*follower);
    uint32_t followerDraws = 0;
    for (; followerDraws < 60000 && followerAllocator.bytesLeft(Pool::ISPIndices) >= 8; ++followerDraws)
        drawScissoredOnce(*follower, followerDraws % 2, 9);
    ASSERT_LT(followerAllocator.bytesLeft(Pool::ISPIndices), 8u) << followerDraws;
    follower->endEncoding();
    for (auto& commandBuffer : commandBuffers) commandBuffer->endCommandBuffer();
    // Only the first growth is refused: the part's own end of the pass finds its room.
    failPooledBuffer(1);
    queue->commit(std::vector<NVX4CommandBuffer*>{commandBuffers[0].get(), commandBuffers[1].get()});
    failPooledBuffer(0);

    std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun();
    EXPECT_EQ(drawn[6], 3u) << "the head's draws run in its own command";
    EXPECT_EQ(drawn[9], followerDraws);
    EXPECT_EQ(drawn[kTileDispatchPrimitive], 1u);
}

}  // namespace

namespace {
// Every entry that the command's visibility clears zero.
std::vector<uint16_t> clearedEntries(const Submission& submission, const Command& command) {
    std::vector<uint16_t> cleared;
    for (const StreamRecord& record : command.stream.records) {
        if (record.words.size() < 3 || (record.words[0] & 0xFFFFFF00) != 0x61F30300) continue;
        const uint64_t entries = (uint64_t{record.words[0] & 0xFF} << 32) | record.words[1];
        const Record bytes = submission.read(entries, 2 * record.words[2]);
        for (uint32_t entry = 0; entry < record.words[2]; ++entry) cleared.push_back(bytes.at<uint16_t>(2 * entry));
    }
    return cleared;
}
// Each part of a suspended pass clears the offsets that it counts, in the one command of the pass, and the command
// names the results even when only a part that resumes counts into them.
TEST_F(RenderEncoder4Test, TheMergedCommandClearsWhatEachPartCounts) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    struct Case {
        std::array<uint64_t, 3> offsets;  // counted by each part; 0 counts nothing
        std::vector<uint16_t> cleared;
    };
    for (const Case& c : {Case{{8, 0, 24}, {2, 2, 6, 6}}, Case{{0, 0, 24}, {6, 6}}}) {
        SCOPED_TRACE(c.offsets[0]);
        const PassParts parts = encodePassParts(c.offsets.size(), [&](size_t part, NVX4RenderCommandEncoder& encoder) {
            if (c.offsets[part]) encoder.setVisibilityResultMode(NVXVisibilityResultMode::Counting, c.offsets[part]);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        });
        const Submission submission = commit4(parts.raw);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(clearedEntries(submission, *commands[0]), c.cleared);
        EXPECT_EQ(commands[0]->body.at<uint64_t>(offsetof(ZVKRenderCommandRec, fragment.visibilityBuffer)),
                  results->gpuAddress() & ((uint64_t{1} << 40) - 1));
    }
}

// An offset whose entry finds the visibility pool refused, in the open command and again in the one that the split
// begins, is cleared when a part that suspends ends with no draw after it: the part begins a command for it while it
// can, which the part that resumes then goes on from.
TEST_F(RenderEncoder4Test, APartThatSuspendsClearsAnOffsetWhoseEntryWasRefused) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    for (const uint64_t refusals : {1, 2, 6}) {
        SCOPED_TRACE(testing::Message() << refusals << " refused");
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*head).context()->common.allocator.retireBuffer(
            Pool::Visibility);
        failPooledBuffer(1, refusals);
        head->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        failPooledBuffer(0);
        head->endEncoding();
        const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        follower->endEncoding();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        std::vector<uint16_t> cleared;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const uint16_t entry : clearedEntries(submission, *command)) cleared.push_back(entry);
            }
        }
        EXPECT_THAT(cleared, testing::Contains(10));
    }
}

// An offset enabled once the open command has failed (its view mappings refused there and in the command that the
// split begins) is cleared by a command that runs, the next draw's or, with no draw after, the end's.
TEST_F(RenderEncoder4Test, AnOffsetEnabledInAFailedCommandIsClearedByACommandThatRuns) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    const std::array<NVXVertexAmplificationViewMapping, 2> mappings{{{1, 2}, {3, 4}}};
    for (const bool laterDraw : {true, false})
        for (const uint64_t refusals : {5, 6, 7, 8}) {
            SCOPED_TRACE(testing::Message() << refusals << " refused" << (laterDraw ? "" : ", no draw after"));
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            RenderContext& render = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            render.common.allocator.retireBuffer(Pool::ShaderData);
            render.common.allocator.retireBuffer(Pool::Visibility);
            failPooledBuffer(1, refusals);
            encoder->setVertexAmplificationCount(2, mappings.data());
            encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
            failPooledBuffer(0);
            if (laterDraw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            encoder->endEncoding();
            const Submission submission = commit4({commandBuffer.get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint16_t> cleared;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const uint16_t entry : clearedEntries(submission, *command)) cleared.push_back(entry);
            }
            EXPECT_THAT(cleared, testing::Contains(10));
        }
}
}  // namespace

namespace {

// A resuming part that joins the suspending one never commits by itself: what it used reaches the device through the
// command it joined.
TEST_F(RenderEncoder4Test, AResumingPartsFeatureUsageReachesTheDevice) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1 << 16, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    ZVK::ZVKATelemetry& telemetry = ZVK::Device::of(device()).telemetry();
    ASSERT_FALSE(telemetry.usage().has(ZVK::TelemetryFeature::OcclusionQuery));
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    follower->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
    follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    follower->endEncoding();
    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(renderCommands(submission).size(), 1u);
    EXPECT_TRUE(telemetry.usage().has(ZVK::TelemetryFeature::OcclusionQuery));
}

}  // namespace

namespace {

// Parts of a suspended pass with visibility results that none of them counts: each jumps over its clear, the head's at
// the end of the pass and each follower's where it joins the head's command, and each counts the clear it skips.
TEST_F(RenderEncoder4Test, EachPartOfASuspendedPassCountsTheClearItSkips) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
    follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    follower->endEncoding();
    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(renderCommands(submission).size(), 1u);
    EXPECT_EQ(head->commandBatchIdOffset(), 1u);
    EXPECT_EQ(follower->commandBatchIdOffset(), 1u);
}

// The fourth generation too: what indirect commands load is listed or resident under every list size and with each
// pool buffer refused in turn.
TEST_F(RenderEncoder4Test, TheRecordsThatIndirectCommandsLoadAreListedUnderPressure) {
    const RecordLoadingCommands made = newRecordLoadingCommands(4);
    size_t executed = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        for (const auto& used : {made.patchIndices, made.factors, made.tools, made.vertices}) {
            makeResident(*commandBuffer, *used);
        }
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{0, 4});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{1, 2});
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command* command : renderCommands(submission)) {
            if (!command->isSkipped) executed += command->stream.indirectDraws.size();
        }
    }
    EXPECT_GT(executed, 300u);
}

}  // namespace

namespace RenderTesting {
namespace {

// Executions of ranges in GPU memory and on the CPU, with inherited buffers from a table with strides and a vertex
// barrier between them, under every list size and with each pool buffer refused in turn: the submissions are whole.
TEST_F(RenderEncoder4Test, IndirectExecutionsUnderPressureGiveWellFormedSubmissions) {
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true, .maxVertexBufferBindCount = 2}, 8, {});
    ASSERT_TRUE(commands);
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(1 << 16, {});
    const Ref<NVX4ArgumentTable> table =
        device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4, .supportAttributeStrides = true}, nullptr);
    table->setAddress(ranges->gpuAddress(), 16, 0);
    size_t calls = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        makeResident(*commandBuffer, *ranges);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        ASSERT_TRUE(encoder);
        encoder->setArgumentTable(table.get(), NVXRenderStages::Vertex);
        for (uint32_t draw = 1; draw <= 4; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * draw);
        encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{2, 3});
        encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress() + 8);
        encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex, {});
        encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress() + 16);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        shrinkResourceList(64);
        failPooledBuffer(0);
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const StreamRecord& record : command->stream.records)
                calls += record.kind == RecordKind::IndirectCall || record.kind == RecordKind::Call ? 1 : 0;
        }
    }
    EXPECT_GT(calls, 100u);
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// Each API generation's render encoders make their own two programs that prepare indirect commands, once: the first
// encoder of each generation on the device compiles them, later ones of either generation compile nothing.
TEST_F(RenderEncoder4Test, EachGenerationsFirstRenderEncoderMakesItsOwnPreparingPrograms) {
    std::mutex lock;
    std::vector<_ZVCStreamToken> compiled;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply&) {
        const std::lock_guard guard(lock);
        compiled.push_back(request.token());
    });
    const auto expectCompiled = [&](long times) {
        const std::lock_guard guard(lock);
        for (const _ZVCStreamToken token :
             {_ZVCStreamToken::IndirectRenderPatchUp, _ZVCStreamToken::IndirectRenderRange})
            EXPECT_EQ(std::count(compiled.begin(), compiled.end(), token), times);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Ref<NVXRenderCommandEncoder> classic = begin();
        classic->endEncoding();
        (void)commit();
        expectCompiled(1 + (round > 0 ? 1 : 0));
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> fourth = begin4(*commandBuffer);
        ASSERT_TRUE(fourth);
        fourth->endEncoding();
        (void)commit4({commandBuffer.get()});
        expectCompiled(2);
    }
    compiler().intercept(nullptr);
}

// A pool buffer refused at the begin of either part of a suspended layered pass with a rate map costs that command
// alone: every draw lands in a command that runs, which reads the map's arguments and lists them, and the pass's last
// command names its layers.
TEST_F(RenderEncoder4Test, ABufferRefusedAtEitherPartsBeginKeepsTheDrawsAndTheFramebufferBlocks) {
    constexpr size_t kLayerMask = 928, kVertexArguments = 528, kFragmentArguments = 2000;
    const NVXRasterizationRateLayerDescriptor layer{{1, 0.5f}, {1, 1}};
    size_t skipped = 0;
    for (const bool atSecond : {false, true})
        for (const uint32_t refused : {0u, 1u, 2u, 3u, 4u, 5u}) {
            SCOPED_TRACE(testing::Message() << (atSecond ? "second" : "first") << " refused " << refused);
            pass.colorAttachments[0].resolveTexture = useLayeredMultisampleTarget(2);
            pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
            pass.rasterizationRateMap =
                device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {layer, layer}});
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
            if (!atSecond) failPooledBuffer(refused);
            const Ref<NVX4RenderCommandEncoder> first =
                begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
            failPooledBuffer(0);
            first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            first->endEncoding();
            if (atSecond) failPooledBuffer(refused);
            const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
            failPooledBuffer(0);
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            second->insertSplit();
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
            second->endEncoding();

            const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
            ASSERT_EQ(submissions.size(), 2u);
            std::vector<uint32_t> counts;
            const Command* last = nullptr;
            for (const Submission& submission : submissions) {
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Command* command : renderCommands(submission)) {
                    skipped += command->isSkipped;
                    if (command->isSkipped) continue;
                    last = command;
                    for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
                    for (const size_t offset : {kVertexArguments, kFragmentArguments}) {
                        const uint64_t address = command->body.at<uint64_t>(offset);
                        ASSERT_NE(address, 0u) << offset;
                        EXPECT_TRUE(command->usageOf(address).has_value()) << offset;
                        EXPECT_EQ(submission.read(address, 8).at<uint64_t>(0), 2u) << offset;
                    }
                }
            }
            EXPECT_EQ(counts, (std::vector<uint32_t>{3, 6, 9}));
            ASSERT_NE(last, nullptr);
            const uint64_t layers = last->body.at<uint64_t>(kLayerMask);
            ASSERT_NE(layers, 0u);
            EXPECT_EQ(submissions[1].read(layers, 8).at<uint64_t>(0), 3u);
            EXPECT_TRUE(last->usageOf(layers).has_value());
        }
    EXPECT_GT(skipped, 0u);  // some refusal landed at a begin
}

// A layered pass that resolves, in three parts of which the middle one splits, with the layer mask's pool refused at
// any part's begin or at the split's: the buffer refused outright, or one that fills wherever the begin's blocks give
// out, with its growth refused. A part whose command cannot place the mask goes on in a fresh command, at its next
// draw or as its group ends, so every draw runs in a command that runs, the lost command is passed over without a
// word, and the pass's last command names its layers in a block that it lists. Whether the resolve is given with the
// pass or decided by a part.
TEST_F(RenderEncoder4Test, AMaskPoolRefusedAtAnyBeginOfASuspendedLayeredPassLosesNoDrawAndNoLayer) {
    constexpr size_t kLayerMask = 928;
    const Ref<NVXTexture> resolved = useLayeredMultisampleTarget(2);
    ASSERT_TRUE(pipeline);
    constexpr size_t kSplit = 3;  // a moment after the parts' begins: the middle part's split
    struct Pressure {
        size_t moment;  // the begin of that part, or the split
        bool fills;     // the pool holds only `bytesFree` more and cannot grow, else its next buffer is refused
        uint64_t bytesFree;
    };
    std::vector<Pressure> pressures;
    for (size_t moment = 0; moment <= kSplit; ++moment) {
        pressures.push_back({moment, false, 0});
        for (uint64_t bytesFree = 0; bytesFree <= 4096; bytesFree += 64) pressures.push_back({moment, true, bytesFree});
    }
    size_t skipped = 0;
    for (const bool decidedLate : {false, true})
        for (const bool lastDraws : {true, false})
            for (const auto& [moment, fills, bytesFree] : pressures) {
                SCOPED_TRACE(testing::Message() << (decidedLate ? "decided late" : "with the pass")
                                                << (lastDraws ? "" : ", the last part draws nothing") << ", moment "
                                                << moment << ", fills " << fills << ", free " << bytesFree);
                pass.colorAttachments[0].resolveTexture = resolved;
                pass.colorAttachments[0].storeAction =
                    decidedLate ? NVXStoreAction::Unknown : NVXStoreAction::MultisampleResolve;
                const auto refuse = [&, fills = fills, bytesFree = bytesFree] {
                    if (fills) narrowPoolClassBuffer(toUnderlying(Pool::FragmentData), bytesFree);
                    failPoolClassBuffer(toUnderlying(Pool::FragmentData), fills ? 2 : 1);
                };
                const auto stopRefusing = [] {
                    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                };
                testing::internal::CaptureStderr();
                std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
                std::vector<NVX4CommandBuffer*> raw;
                for (size_t part = 0; part < 3; ++part) {
                    raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
                    if (moment == part) refuse();
                    const Ref<NVX4RenderCommandEncoder> encoder =
                        begin4(*commandBuffers.back(), optionsOfPart(part, 3));
                    stopRefusing();
                    if (part < 2 || lastDraws) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
                    if (part == 1) {
                        if (moment == kSplit) {
                            DataBufferAllocator& pool = allocatorOf(*encoder);
                            if (fills && pool.bytesLeft(Pool::FragmentData) > bytesFree)
                                (void)pool.allocate(Pool::FragmentData, pool.bytesLeft(Pool::FragmentData) - bytesFree);
                            failPoolClassBuffer(toUnderlying(Pool::FragmentData), 1);
                        }
                        encoder->insertSplit();
                        stopRefusing();
                        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
                    }
                    if (part == 2 && decidedLate) encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
                    encoder->endEncoding();
                }
                const std::vector<Submission> submissions = commitEach(raw);
                const std::string told = testing::internal::GetCapturedStderr();

                std::vector<uint32_t> counts;
                const Command* last = nullptr;
                const Submission* lastSubmission = nullptr;
                bool anySkipped = false;
                for (const Submission& submission : submissions) {
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    for (const Command* command : renderCommands(submission)) {
                        anySkipped |= command->isSkipped;
                        if (command->isSkipped) continue;
                        if (last) {
                            EXPECT_EQ(last->body.at<uint64_t>(kLayerMask), 0u);
                        }
                        last = command;
                        lastSubmission = &submission;
                        for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
                    }
                }
                skipped += anySkipped;
                // A command lost as it begins holds nothing: its work goes on in the fresh command, unsaid.
                EXPECT_THAT(told, testing::Not(testing::HasSubstr("the command is skipped")));
                EXPECT_EQ(counts, (lastDraws ? std::vector<uint32_t>{3, 6, 9, 9} : std::vector<uint32_t>{3, 6, 9}));
                ASSERT_NE(last, nullptr);
                const uint64_t layers = last->body.at<uint64_t>(kLayerMask);
                ASSERT_NE(layers, 0u);
                EXPECT_EQ(lastSubmission->read(layers, 8).at<uint64_t>(0), 3u);
                EXPECT_EQ(last->usageOf(layers).value_or(0) & ResourceUsage::kFragmentRead,
                          ResourceUsage::kFragmentRead);
            }
    EXPECT_GT(skipped, 0u) << "no refusal cost a command";
}

}  // namespace
}  // namespace RenderTesting

// A suspended pass begins in its first part: only that part's first command takes the start samples of the pass
// descriptor, however the parts after it are cut into groups of their own (a part that splits, or whose command buffer
// holds earlier work, cannot join a group); every command that runs takes the ends, so that the last one's stand.
TEST_F(RenderEncoder4Test, OnlyTheFirstCommandOfASuspendedPassTakesTheStartSamplesOfItsDescriptor) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
    ASSERT_TRUE(samples);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    // The part of three that splits, if any, the part whose command buffer holds earlier work, if any, and the render
    // commands the pass then becomes.
    struct Case {
        std::optional<size_t> split, workBefore;
        size_t commandCount;
    };
    const Case cases[] = {{{}, {}, 1}, {0, {}, 2}, {1, {}, 3}, {2, {}, 3}, {{}, 1, 2}, {{}, 2, 2}};
    for (const auto& [split, workBefore, commandCount] : cases) {
        SCOPED_TRACE((split ? "part " + std::to_string(*split) + " splits" : "no split") +
                     (workBefore ? ", work before part " + std::to_string(*workBefore) : ""));
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
        std::vector<NVX4CommandBuffer*> raw;
        for (size_t part = 0; part < 3; ++part) {
            const NVX4RenderEncoderOptions options = optionsOfPart(part, 3);
            raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
            if (workBefore == part) {
                const Ref<NVX4ComputeCommandEncoder> compute = commandBuffers.back()->computeCommandEncoder();
                compute->fillBuffer(buffer.get(), {0, 64}, 1);
                compute->endEncoding();
            }
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (split == part) encoder->insertSplit();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            encoder->endEncoding();
        }
        std::vector<const Command*> commands;
        const std::vector<Submission> submissions = commitEach(raw);
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::ranges::copy(renderCommands(submission), std::back_inserter(commands));
        }
        ASSERT_EQ(commands.size(), commandCount);
        for (size_t index = 0; index < commands.size(); ++index) {
            SCOPED_TRACE("command " + std::to_string(index));
            const Command& command = *commands[index];
            EXPECT_FALSE(command.isSkipped);
            EXPECT_EQ(command.body.at<uint32_t>(kVertexSample + 4), index == 0 ? 0u : 0xFFFFFFFFu);
            EXPECT_EQ(command.body.at<uint32_t>(kFragmentSample + 4), index == 0 ? 2u : 0xFFFFFFFFu);
            EXPECT_EQ(command.body.at<uint32_t>(kVertexSample + 8), 1u);
            EXPECT_EQ(command.body.at<uint32_t>(kFragmentSample + 8), 3u);
        }
    }
}

// A part that joins the head's command takes the samples of its own pass descriptor only where they are the head's:
// others find no command to write them, and are reported lost rather than dropped quietly.
TEST_F(RenderEncoder4Test, AJoinedPartsOwnDescriptorSamplesAreTakenOrReportedLost) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
    const Ref<NVXCounterSampleBuffer> otherSamples = newSampleBuffer();
    ASSERT_TRUE(samples && otherSamples);
    struct Row {
        const char* name;
        NVXRenderPassSampleBufferAttachment follower;
        bool lost;
    };
    const NVXRenderPassSampleBufferAttachment head = pass.sampleBufferAttachments[0];
    NVXRenderPassSampleBufferAttachment otherEnds = head, otherBuffer = head, none;
    otherEnds.endOfFragmentSampleIndex = 5;
    otherBuffer.sampleBuffer = otherSamples;
    const Row rows[] = {{"the head's", head, false},
                        {"other ends", otherEnds, true},
                        {"another buffer", otherBuffer, true},
                        {"none", none, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        pass.sampleBufferAttachments[0] = head;
        const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        first->endEncoding();
        pass.sampleBufferAttachments[0] = row.follower;
        const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        second->endEncoding();
        testing::internal::CaptureStderr();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        std::vector<const Command*> commands;
        for (const Submission& submission : submissions)
            std::ranges::copy(renderCommands(submission), std::back_inserter(commands));
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(commands[0]->isSkipped);
        EXPECT_EQ(commands[0]->body.at<uint32_t>(kVertexSample + 8), 1u);
        EXPECT_EQ(commands[0]->body.at<uint32_t>(kFragmentSample + 8), 3u);
        EXPECT_EQ(
            reported.find("the counter samples of a render encoder found no command to take them; they are lost") !=
                std::string::npos,
            row.lost);
    }
    pass.sampleBufferAttachments[0] = head;
}

// A command that is skipped takes none of the samples, which wait for the next command that runs: when the first part
// of a suspended pass is skipped, the part that goes on in a group of its own takes the starts in the first of its
// commands that runs, though a split ended it before the merge. Without end samples that command lists no sample
// buffer, and the starts it cannot take are reported lost rather than taken by a later command.
TEST_F(RenderEncoder4Test, TheStartSamplesOfASkippedFirstPartGoToTheFirstCommandThatRuns) {
    // The commands that end after the first that ran move the bytes that it was written into.
    kernel().setMovesCommandMemory(true);
    const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
    ASSERT_TRUE(samples);
    for (const bool rendersNothing : {false, true}) {
        for (const SkippedFirstPartRow& row : skippedFirstPartRows()) {
            SCOPED_TRACE(testing::Message()
                         << (row.splits ? "splits" : "one command") << (row.sampledAtEnd ? "" : ", no end samples")
                         << (rendersNothing ? ", rendering nothing" : ""));
            sampleThePassAtItsEnd(row.sampledAtEnd);
            const SkippedFirstPartPass encoded = encodeSkippedFirstPartPass(
                row.splits, [](NVX4RenderCommandEncoder&, bool) {}, rendersNothing);
            expectSamplesOfRow(encoded.commands, encoded.reported, row, rendersNothing);
        }
    }
}

// The timestamps of a first part whose command is skipped go on with the pass, as a skipped split's do: those after the
// work to the command that ends it, those before it to the first command that runs. Where that command has ended before
// the merge, a later one would give a time after its work, so they are reported lost.
TEST_F(RenderEncoder4Test, TheTimestampsOfASkippedFirstPartGoOnWithThePass) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    using Counts = std::array<size_t, 4>;  // vertex before and after, fragment before and after
    struct Row {
        bool splits;
        std::vector<Counts> counts;  // of each command after the skipped one
        bool rendersNothing, lost;
    };
    const Row rows[] = {{false, {{1, 0, 1, 1}}, false, false},
                        {true, {{0, 0, 0, 0}, {0, 0, 0, 1}}, false, true},
                        {true, {{0, 0, 0, 0}, {0, 0, 0, 1}}, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.splits ? "splits" : "one command")
                                        << (row.rendersNothing ? ", rendering nothing" : ""));
        const SkippedFirstPartPass encoded = encodeSkippedFirstPartPass(
            row.splits,
            [&](NVX4RenderCommandEncoder& encoder, bool afterDraw) {
                if (afterDraw) {
                    encoder.writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
                } else {
                    encoder.writeTimestampWithGranularity({}, NVXRenderStages::Vertex | NVXRenderStages::Fragment,
                                                          heap.get(), 0);
                }
            },
            row.rendersNothing);
        const std::vector<const Command*>& commands = encoded.commands;
        ASSERT_EQ(commands.size(), 1 + row.counts.size());
        EXPECT_TRUE(commands[0]->isSkipped);
        std::vector<Counts> counts;
        for (const Command* command : std::span(commands).subspan(1)) {
            EXPECT_FALSE(command->isSkipped);
            Counts& sizes = counts.emplace_back();
            for (size_t list = 0; list < 4; ++list) sizes[list] = command->timestamps[list].size();
        }
        EXPECT_EQ(counts, row.counts);
        EXPECT_EQ(
            encoded.reported.find("the timestamps of a render encoder found no command to take them; they are lost") !=
                std::string::npos,
            row.lost);
        // The pass samples no counters.
        EXPECT_EQ(encoded.reported.find("the counter samples of a render encoder"), std::string::npos);
    }
}

// A part whose command ran wrote its timestamps there; a part that goes on with the pass in a group of its own, for its
// command buffer holds earlier work, takes none of them again.
TEST_F(RenderEncoder4Test, TheTimestampsOfAPartWhoseCommandRanStayInIt) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> first = begin4(*commandBuffers[0], optionsOfPart(0, 2));
    first->writeTimestampWithGranularity({}, NVXRenderStages::Vertex | NVXRenderStages::Fragment, heap.get(), 0);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
    first->endEncoding();
    const Ref<NVX4ComputeCommandEncoder> compute = commandBuffers[1]->computeCommandEncoder();
    compute->fillBuffer(buffer.get(), {0, 64}, 1);
    compute->endEncoding();
    const Ref<NVX4RenderCommandEncoder> second = begin4(*commandBuffers[1], optionsOfPart(1, 2));
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    second->endEncoding();

    std::vector<const Command*> commands;
    const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
    for (const Submission& submission : submissions) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::ranges::copy(renderCommands(submission), std::back_inserter(commands));
    }
    ASSERT_EQ(commands.size(), 2u);
    using Counts = std::array<size_t, 4>;  // vertex before and after, fragment before and after
    std::vector<Counts> counts;
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        Counts& sizes = counts.emplace_back();
        for (size_t list = 0; list < 4; ++list) sizes[list] = command->timestamps[list].size();
    }
    EXPECT_EQ(counts, (std::vector<Counts>{{1, 0, 1, 1}, {0, 0, 0, 0}}));
}

// A skipped first part of a suspended pass leaves its start samples to the first command that runs. When that command
// draws meshes, its payload grows the command as it ends and may move the command memory: the starts still land in it.
TEST_F(RenderEncoder4Test, StartsOfASkippedFirstPartReachAMeshCommandThatRanWhereverItsMemoryMoved) {
    NVXMeshRenderPipelineDescriptor descriptor;
    descriptor.meshFunction = newFunction(
        {.name = "m", .type = NVXFunctionType::Mesh, .outputs = {{{"color"}}}, .mesh = {.maxPrimitives = 5}});
    descriptor.fragmentFunction = newFunction(fragmentFunction);
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    Ref<NVXError> error;
    const Ref<NVXRenderPipelineState> mesh =
        device().newRenderPipelineStateWithMeshDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(mesh);
    for (const bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "moving command memory" : "in place");
        kernel().setMovesCommandMemory(moves);
        const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
        ASSERT_TRUE(samples);
        const PassParts parts = encodePassParts(2, [&](size_t part, NVX4RenderCommandEncoder& encoder) {
            if (part == 0) {
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(encoder).context()->skipCurrentCommand();
            } else {
                encoder.setRenderPipelineState(mesh.get());
                encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
                encoder.insertSplit();
                encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            }
        });
        testing::internal::CaptureStderr();
        const std::vector<Submission> submissions = commitEach(parts.raw);
        (void)testing::internal::GetCapturedStderr();
        expectTheStartsInTheFirstOfTwoCommandsThatRan(submissions);
    }
}

namespace {

// The application may let go of a command buffer while its encoder is open, and end or release the encoder later, even
// after committing the command buffer with the encoder still open: the encoder's end, and its barrier work for aliased
// resources, still find the command buffer.
TEST_F(RenderEncoder4Test, AnEncoderOutlivingItsCommandBufferEndsOrGoesSafely) {
    for (const bool commits : {false, true}) {
        for (const bool ends : {true, false}) {
            SCOPED_TRACE(testing::Message() << (commits ? "committed, " : "") << (ends ? "ended" : "never ended"));
            Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            ASSERT_TRUE(encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->barrierAfterQueueStages(NVXStages::Fragment, NVXStages::Vertex,
                                             NVX4VisibilityOptions::ResourceAlias);
            if (commits) {
                commandBuffer->endCommandBuffer();
                queue->commit(std::array{commandBuffer.get()});
            }
            commandBuffer.reset();
            if (ends) encoder->endEncoding();
            encoder.reset();
            EXPECT_EQ(takeSubmissions().size(), commits ? 1u : 0u);
            takeProblems();
        }
    }
}

}  // namespace

// A follower's draws name their depth-bias records by an index in the high half of the index block: after the merge
// they name the copies among the head's, past the head's own records.
TEST_F(RenderEncoder4Test, MergedDepthBiasIndicesPointPastTheHeadsRecords) {
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    const std::vector<std::vector<float>> parts{{1, 2}, {3}, {4, 5}};
    for (size_t part = 0; part < parts.size(); ++part) {
        NVX4RenderEncoderOptions options{};
        if (part + 1 < parts.size()) options |= NVX4RenderEncoderOptions::Suspending;
        if (part > 0) options |= NVX4RenderEncoderOptions::Resuming;
        commandBuffers.push_back(newCommandBuffer());
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options);
        ASSERT_TRUE(encoder);
        for (const float bias : parts[part]) {
            encoder->setDepthBias(bias, 1, 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
    }
    const Submission submission = commit4({commandBuffers[0].get(), commandBuffers[1].get(), commandBuffers[2].get()});
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_THAT(drawnDepthBiases(submission, *commands[0]), ElementsAre(1.0f, 2.0f, 3.0f, 4.0f, 5.0f));
}

// A follower that only dispatches over tiles wrote no depth-bias record, yet its dispatch names its first one: after
// the merge that is the record past the head's, which lies in the merged command's memory however full the head's
// buffer was.
TEST_F(RenderEncoder4Test, AFollowerThatOnlyDispatchesOverTilesNamesARecordInsideTheMergedArray) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    for (const uint64_t bytesFree : {0u, 12u, 24u}) {
        SCOPED_TRACE(testing::Message() << bytesFree << " bytes free");
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), bytesFree);
        const Ref<NVX4CommandBuffer> head = newCommandBuffer(), follower = newCommandBuffer();
        {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*head, NVX4RenderEncoderOptions::Suspending);
            ASSERT_TRUE(encoder);
            encoder->setDepthBias(1, 1, 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*follower, NVX4RenderEncoderOptions::Resuming);
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
            encoder->endEncoding();
        }
        const Submission submission = commit4({head.get(), follower.get()});
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(commands[0]->isSkipped);
        const auto& draws = commands[0]->stream.draws;
        ASSERT_EQ(draws.size(), 2u);
        const StreamRecord* const indices = commands[0]->stream.stateBlockAt(draws[1], ISPIndexToken{}.header);
        ASSERT_TRUE(indices);
        EXPECT_EQ(indices->block.at(1) >> 16, 1u) << "the record past the head's one";
    }
}

// A follower whose depth-bias records would take the group past the 65,535 that an index can name starts a group of
// its own, and its draws read their own records there; one that brings it to 65,535 joins.
TEST_F(RenderEncoder4Test, AFollowerPastTheDepthBiasLimitStartsAGroupOfItsOwn) {
    constexpr uint32_t kHeadDraws = 65000;
    for (const auto& [followerDraws, groups] : {std::pair{535u, 1u}, std::pair{536u, 2u}}) {
        SCOPED_TRACE(followerDraws);
        const Ref<NVX4CommandBuffer> first = newCommandBuffer(), second = newCommandBuffer();
        for (const auto& [commandBuffer, options, from, draws] :
             {std::tuple{first.get(), NVX4RenderEncoderOptions::Suspending, 0u, kHeadDraws},
              std::tuple{second.get(), NVX4RenderEncoderOptions::Resuming, kHeadDraws, followerDraws}}) {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer, options);
            ASSERT_TRUE(encoder);
            for (uint32_t draw = from; draw < from + draws; ++draw) {
                encoder->setDepthBias(static_cast<float>(draw), 1, 0);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder->endEncoding();
        }
        // Each group's head is submitted with its command.
        const std::vector<Submission> submissions = commitEach({first.get(), second.get()});
        ASSERT_EQ(submissions.size(), groups);
        float next = 0;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_FALSE(commands[0]->isSkipped);
            for (const float bias : drawnDepthBiases(submission, *commands[0])) ASSERT_EQ(bias, next++);
        }
        EXPECT_EQ(next, static_cast<float>(kHeadDraws + followerDraws));
    }
}

// A follower that writes no depth-bias record of its own names the one past the copies. After a head of 65,534 records
// that is index 0xFFFE, the last that an index can name, and the follower joins; after one of 65,535 it would be
// 0xFFFF, so the follower starts a group of its own, whether it only dispatches over tiles or only stores the pass's
// tiles in software, and names its own record 0 there.
TEST_F(RenderEncoder4Test, AFollowerThatWouldNameTheDepthBiasRecordPastTheLimitStartsAGroupOfItsOwn) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    struct Case {
        uint32_t headRecords;
        size_t groups;
        uint32_t named;  // by the follower's dispatch
    };
    for (const bool endOfTile : {false, true}) {
        SCOPED_TRACE(endOfTile ? "a software end of tile" : "a tile dispatch");
        if (endOfTile) useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
        ASSERT_TRUE(pipeline);
        for (const Case& expected : {Case{ISPIndexToken::kMaxRecords - 1, 1, ISPIndexToken::kMaxRecords - 1},
                                     Case{ISPIndexToken::kMaxRecords, 2, 0}}) {
            SCOPED_TRACE(expected.headRecords);
            const Ref<NVX4CommandBuffer> first = newCommandBuffer(), second = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> head = begin4(*first, NVX4RenderEncoderOptions::Suspending);
            for (uint32_t draw = 0; draw < expected.headRecords; ++draw) {
                head->setDepthBias(static_cast<float>(draw), 1, 0);
                head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            head->endEncoding();
            const Ref<NVX4RenderCommandEncoder> follower = begin4(*second, NVX4RenderEncoderOptions::Resuming);
            if (!endOfTile) {
                follower->setRenderPipelineState(tile.get());
                follower->dispatchThreadsPerTile({8, 8, 1});
            }
            follower->endEncoding();

            const std::vector<Submission> submissions = commitEach({first.get(), second.get()});
            ASSERT_EQ(submissions.size(), expected.groups);
            size_t tileDispatches = 0;
            for (const Submission& submission : submissions) {
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Command* command : renderCommands(submission)) {
                    EXPECT_FALSE(command->isSkipped);
                    for (const Draw& draw : command->stream.draws) {
                        const StreamRecord* indices = command->stream.stateBlockAt(draw, ISPIndexToken{}.header);
                        ASSERT_TRUE(indices);
                        ASSERT_LT(indices->block.at(1) >> 16, ISPIndexToken::kMaxRecords);
                        if (draw.primitiveCode == kTileDispatchPrimitive) {
                            ++tileDispatches;
                            EXPECT_EQ(indices->block.at(1) >> 16, expected.named);
                        }
                    }
                }
            }
            EXPECT_EQ(tileDispatches, 1u);
        }
    }
}

// The record past the copies is kept only where a follower names it. When the head's buffer holds the followers'
// records exactly and cannot grow, a merge whose last follower wrote records of its own still runs, a follower that
// only dispatches over tiles included.
TEST_F(RenderEncoder4Test, AMergeWhoseFollowersNameNoRecordPastTheirCopiesNeedsNoRoomForOne) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    for (const bool tileFollowerFirst : {false, true}) {
        SCOPED_TRACE(tileFollowerFirst ? "a tile-only follower, then one that draws" : "one follower that draws");
        // The head's record, and room for one more.
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 24);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
        const auto encode = [&](NVX4RenderEncoderOptions options, std::optional<float> bias) {
            commandBuffers.push_back(newCommandBuffer());
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), options);
            ASSERT_TRUE(encoder);
            if (bias) {
                encoder->setDepthBias(*bias, 1, 0);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                encoder->setRenderPipelineState(tile.get());
                encoder->dispatchThreadsPerTile({8, 8, 1});
            }
            encoder->endEncoding();
        };
        encode(NVX4RenderEncoderOptions::Suspending, 1.0f);
        if (tileFollowerFirst) encode(NVX4RenderEncoderOptions::Suspending | NVX4RenderEncoderOptions::Resuming, {});
        encode(NVX4RenderEncoderOptions::Resuming, 2.0f);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, 100);
        std::vector<NVX4CommandBuffer*> list;
        for (const Ref<NVX4CommandBuffer>& commandBuffer : commandBuffers) list.push_back(commandBuffer.get());
        const Submission submission = commit4(list);
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(commands[0]->isSkipped);
        // The tile dispatch names the first record copied after it.
        const std::vector<float> biases = tileFollowerFirst ? std::vector{1.0f, 2.0f, 2.0f} : std::vector{1.0f, 2.0f};
        EXPECT_EQ(drawnDepthBiases(submission, *commands[0]), biases);
    }
}

// The part that ends a merged pass writes its software end of tile into the head's command, whose array keeps the
// record that the end of tile names. A follower with no draws whose own depth-bias buffer is full and cannot grow
// still joins, and the pass's tiles are stored once, with nothing skipped.
TEST_F(RenderEncoder4Test, AFollowerWithNoRoomOfItsOwnStoresThePassesTilesInTheHeadsCommand) {
    // A four-sample R32Float target, whose pass ends with a software end of tile.
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
    const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
    for (uint32_t draw = 0; draw < 3; ++draw) drawScissoredOnce(*head, draw, 6);
    head->endEncoding();
    narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 0);
    begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming)->endEncoding();
    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, 100);
    testing::internal::CaptureStderr();
    const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
    const std::string reported = testing::internal::GetCapturedStderr();
    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);

    EXPECT_EQ(reported, "");
    ASSERT_EQ(submissions.size(), 1u) << "the follower joins the head";
    std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submissions);
    EXPECT_EQ(drawn[6], 3u);
    EXPECT_EQ(drawn[kTileDispatchPrimitive], 1u);
}

// A last follower that only dispatches over tiles names the depth-bias record past the copies, which the head's array
// keeps too. When the head's buffer holds its own record exactly and cannot grow, the group is cut before the follower
// rather than the joined command being lost: the head's draw runs, and the follower's dispatch runs in a group of its
// own. With room for one more record the two join.
TEST_F(RenderEncoder4Test, ATileOnlyLastFollowerThatTheHeadCannotTakeIsCutBeforeRatherThanLosingTheHead) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    for (const auto& [headFree, groups] : {std::pair{12u, 2u}, std::pair{24u, 1u}}) {
        SCOPED_TRACE(headFree);
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), headFree);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->setDepthBias(1.0f, 1, 0);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Ref<NVX4RenderCommandEncoder> follower = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        follower->setRenderPipelineState(tile.get());
        follower->dispatchThreadsPerTile({8, 8, 1});
        follower->endEncoding();
        failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, 100);
        testing::internal::CaptureStderr();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);

        EXPECT_EQ(reported, "");
        EXPECT_EQ(submissions.size(), groups);
        std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submissions);
        EXPECT_EQ(drawn[3], 1u) << "the head's draw";
        EXPECT_EQ(drawn[kTileDispatchPrimitive], 1u) << "the follower's dispatch";
    }
}

// The last follower writes its software end of tile on the head's room for the record the end of tile names, and the
// join is then refused: the head's buffer holds its own record exactly and its one growth is refused. The follower
// heads a group of its own, whose command keeps the record in the follower's own pool, so its end of tile names memory
// of its command, whether or not that pool had room to spare.
TEST_F(RenderEncoder4Test, AFollowerCutAfterItsEndOfTileKeepsTheRecordItNamesInItsOwnCommand) {
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    for (const uint32_t followerFree : {0u, 100u}) {
        SCOPED_TRACE(followerFree);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 12);
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->setDepthBias(1.0f, 1, 0);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), followerFree);
        begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming)->endEncoding();
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1);
        testing::internal::CaptureStderr();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);

        EXPECT_EQ(reported, "");
        ASSERT_EQ(submissions.size(), 2u) << "the group is cut before the follower";
        for (const Submission& submission : submissions) EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submissions);
        EXPECT_EQ(drawn[3], 1u) << "the head's draw";
        EXPECT_EQ(drawn[kTileDispatchPrimitive], 1u) << "the pass's end of tile";
    }
}

// A follower cut after its end of tile stores the pass's tiles as any pass end does, in a fresh command of its own
// group, and restarts once more when that one has no room: with the follower's own pool refused twice or three times
// the tiles are stored all the same. Refused throughout, the store is lost and reported, and the head's draw runs.
TEST_F(RenderEncoder4Test, AFollowerCutAfterItsEndOfTileStoresInTheFirstCommandOfItsGroupWithRoom) {
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    for (const auto& [refusals, stored] : {std::pair{2u, true}, std::pair{3u, true}, std::pair{100u, false}}) {
        SCOPED_TRACE(refusals);
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer()};
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 12);
        const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
        head->setDepthBias(1.0f, 1, 0);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 0);
        begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming)->endEncoding();
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, refusals);
        testing::internal::CaptureStderr();
        const std::vector<Submission> submissions = commitEach({commandBuffers[0].get(), commandBuffers[1].get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);

        EXPECT_THAT(reported, testing::HasSubstr("the command is skipped"));
        ASSERT_EQ(submissions.size(), 2u);
        for (const Submission& submission : submissions) EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submissions);
        EXPECT_EQ(drawn[3], 1u) << "the head's draw";
        EXPECT_EQ(drawn[kTileDispatchPrimitive], stored ? 1u : 0u) << "the pass's end of tile";
    }
}

// Tile dispatches of each form between draws, under every pressure of the sweep, on the fourth generation.
TEST_F(RenderEncoder4Test, EveryFormOfTileDispatchUnderPressureRunsOnceOrIsReported) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .driverValues = {{0x36}, {0x37}, {0x38}}});
    ASSERT_TRUE(tile);
    expectTileDispatchesUnderPressureToRunOnceOrBeReported([&](TileDispatchForm form) {
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        drawAndDispatchTilesTwice(*encoder, *tile, form);
        return commitEach({commandBuffer.get()});
    });
}

// A pass merged from three parts, whose last part stores through a software end of tile, under every list size and
// with each pool buffer refused in turn: no part's draw or dispatch runs twice, every command that is skipped is
// reported and hands on the first-command mark, and where nothing is reported everything runs once.
TEST_F(RenderEncoder4Test, AMergedPassUnderPressureRunsEachPartOnceOrReportsWhatItSkips) {
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    struct Shape {
        const char* name;
        bool middleDispatches, middleDraws, lastDraws;
    };
    constexpr Shape kShapes[] = {
        {"a middle part that dispatches over tiles and draws, a last part that draws", true, true, true},
        {"a middle part that draws, an empty last part", false, true, false},
        {"a middle part that only dispatches over tiles, an empty last part", true, false, false},
    };
    size_t whole = 0;
    for (const Shape& shape : kShapes) {
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            SCOPED_TRACE(testing::Message() << shape.name << ", setting " << setting);
            testing::internal::CaptureStderr();
            applyPressure(setting);
            std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer(), newCommandBuffer(),
                                                               newCommandBuffer()};
            const Ref<NVX4RenderCommandEncoder> head = begin4(*commandBuffers[0], NVX4RenderEncoderOptions::Suspending);
            head->setDepthBias(1.0f, 1, 0);
            drawScissoredOnce(*head, 1, 3);
            head->endEncoding();
            const Ref<NVX4RenderCommandEncoder> middle =
                begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Suspending | NVX4RenderEncoderOptions::Resuming);
            if (shape.middleDispatches) {
                middle->setRenderPipelineState(tile.get());
                middle->dispatchThreadsPerTile({8, 8, 1});
                middle->setRenderPipelineState(pipeline.get());
            }
            if (shape.middleDraws) drawScissoredOnce(*middle, 2, 6);
            middle->endEncoding();
            const Ref<NVX4RenderCommandEncoder> last = begin4(*commandBuffers[2], NVX4RenderEncoderOptions::Resuming);
            if (shape.lastDraws) {
                last->setDepthBias(2.0f, 1, 0);
                drawScissoredOnce(*last, 3, 9);
            }
            last->endEncoding();
            const std::vector<Submission> submissions =
                commitEach({commandBuffers[0].get(), commandBuffers[1].get(), commandBuffers[2].get()});
            const std::string reported = testing::internal::GetCapturedStderr();

            expectEachLossReportedAndTheMarkHandedOn(submissions, reported);
            std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submissions);
            const std::map<uint32_t, size_t> asked{{3, 1},
                                                   {6, shape.middleDraws ? 1 : 0},
                                                   {9, shape.lastDraws ? 1 : 0},
                                                   {kTileDispatchPrimitive, shape.middleDispatches ? 2 : 1}};
            for (const auto& [kind, count] : drawn) EXPECT_LE(count, asked.at(kind)) << kind;
            if (reported.empty()) {
                ++whole;
                for (const auto& [kind, count] : asked) EXPECT_EQ(drawn[kind], count) << kind;
            }
        }
    }
    EXPECT_GT(whole, kPressureSettings) << "too few settings let the whole pass run";
}

namespace RenderTesting {
namespace {

// A render command that is lost as it begins (after a split, or as a part resumes the pass) and meets no work after it
// still ends the pass: it loses the store actions, and says so. The timestamps left for its start, or for the end of
// the work before it, are lost with it and never in silence, wherever the pressure comes: before the encoder is made,
// or after the work that comes first.
TEST_F(RenderEncoder4Test, TheTimestampsOfALostLastCommandAreTakenOrReported) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVXFence> fence = device().newFence();
    enum class Shape { Alone, SplitThenNothing, SplitThenAFence, ResumedWithNothing };
    constexpr NVXRenderStages kBoth = NVXRenderStages::Vertex | NVXRenderStages::Fragment;
    // Encodes the shape, calls `midway` after the first work, and commits; each command buffer is one submission.
    const auto encode = [&](Shape shape, const std::function<void()>& midway) {
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers{newCommandBuffer()};
        const bool resumes = shape == Shape::ResumedWithNothing;
        Ref<NVX4RenderCommandEncoder> encoder =
            begin4(*commandBuffers[0], resumes ? NVX4RenderEncoderOptions::Suspending : NVX4RenderEncoderOptions{});
        if (shape != Shape::Alone) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->writeTimestampWithGranularity({}, kBoth, heap.get(), 1);
        if (resumes) {
            encoder->endEncoding();
            commandBuffers.push_back(newCommandBuffer());
        }
        midway();
        if (resumes) encoder = begin4(*commandBuffers[1], NVX4RenderEncoderOptions::Resuming);
        if (shape == Shape::SplitThenNothing || shape == Shape::SplitThenAFence)
            encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, NVX4VisibilityOptions::None);
        if (shape != Shape::Alone) encoder->writeTimestampWithGranularity({}, kBoth, heap.get(), 2);
        if (shape == Shape::SplitThenAFence) encoder->updateFence(fence.get(), NVXStages::Fragment);
        encoder->endEncoding();
        std::vector<NVX4CommandBuffer*> raw;
        for (const Ref<NVX4CommandBuffer>& commandBuffer : commandBuffers) raw.push_back(commandBuffer.get());
        return commitEach(raw);
    };
    size_t whole = 0, lastLost = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        for (const bool midway : {false, true}) {
            for (const Shape shape :
                 {Shape::Alone, Shape::SplitThenNothing, Shape::SplitThenAFence, Shape::ResumedWithNothing}) {
                SCOPED_TRACE(testing::Message()
                             << name << (midway ? " midway" : " first") << ", shape " << static_cast<int>(shape));
                if (!midway) pressure();
                testing::internal::CaptureStderr();
                const std::vector<Submission> submissions = encode(
                    shape, midway ? pressure : [] {});
                const std::string said = testing::internal::GetCapturedStderr();
                Testing::liftPressure(64);
                std::set<uint32_t> taken;
                std::vector<const Command*> renders;
                for (const Submission& submission : submissions) {
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    std::ranges::copy(renderCommands(submission), std::back_inserter(renders));
                    for (const Command& command : submission.commands) {
                        if (command.isSkipped) continue;
                        for (const auto& list : command.timestamps)
                            for (const TimestampSample& sample : list) taken.insert(sample.index);
                    }
                }
                const bool isWhole =
                    taken == (shape == Shape::Alone ? std::set<uint32_t>{1} : std::set<uint32_t>{1, 2});
                whole += isWhole;
                EXPECT_TRUE(isWhole || !said.empty()) << "a timestamp is lost in silence";
                lastLost += renders.size() >= 2 && renders.back()->isSkipped && !renders.front()->isSkipped;
            }
        }
    };
    sweepPressure(run);
    EXPECT_GT(whole, 1000u) << "too few settings let the timestamps through";
    EXPECT_GT(lastLost, 0u) << "no pressure loses the last command of a pass after one that ran";
}

}  // namespace
}  // namespace RenderTesting

// A render pass of any kind opened while another encoder of its command buffer is open would write its command into the
// open one's. It is refused and reported, and opens once that encoder has ended; a suspended pass then runs whole.
// A merge takes the commands of the command buffer that resumes a pass. Until that command buffer is begun again it
// has nowhere to encode: an encoder is refused and reported; begun again, it encodes.
TEST_F(RenderEncoder4Test, ACommandBufferWhoseCommandsAMergeTookEncodesOnlyOnceBegunAgain) {
    const Ref<NVX4CommandBuffer> head = newCommandBuffer(), follower = newCommandBuffer();
    const Ref<NVX4RenderCommandEncoder> first = begin4(*head, NVX4RenderEncoderOptions::Suspending);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    const Ref<NVX4RenderCommandEncoder> last = begin4(*follower, NVX4RenderEncoderOptions::Resuming);
    last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    last->endEncoding();
    EXPECT_THAT(commit4({head.get(), follower.get()}).problems, testing::IsEmpty());

    Platform::takeRecordedEvents();
    EXPECT_FALSE(follower->computeCommandEncoder());
    std::vector<std::string> reports;
    for (const auto& report : Platform::takeRecordedEvents().failureReports) reports.push_back(report.message);
    EXPECT_THAT(reports, ElementsAre("The command buffer has not been begun"));

    follower->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> again = begin4(*follower);
    ASSERT_TRUE(again);
    again->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    again->endEncoding();
    expectOneDrawOf(commit4({follower.get()}), 9);
}

TEST_F(RenderEncoder4Test, ARenderPassOpenedWhileAnotherEncoderIsOpenIsRefused) {
    const std::pair<const char*, NVX4RenderEncoderOptions> cases[] = {
        {"a pass that cannot be merged", NVX4RenderEncoderOptions{}},
        {"a pass that suspends", NVX4RenderEncoderOptions::Suspending},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const Ref<NVX4CommandBuffer> first = newCommandBuffer();
        const Ref<NVX4ComputeCommandEncoder> compute = first->computeCommandEncoder();
        compute->barrierAfterEncoderStages(NVXStages::Dispatch, NVXStages::Dispatch, {});
        Platform::takeRecordedEvents();
        EXPECT_FALSE(first->renderCommandEncoderWithDescriptor(pass, options));
        std::vector<std::string> reports;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) reports.push_back(report.message);
        EXPECT_THAT(reports, ElementsAre("A command encoder is already encoding to this command buffer"));
        compute->endEncoding();

        const Ref<NVX4RenderCommandEncoder> render = begin4(*first, options);
        ASSERT_TRUE(render);
        render->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        render->endEncoding();
        std::vector<NVX4CommandBuffer*> commandBuffers{first.get()};
        Ref<NVX4CommandBuffer> second;
        if (options == NVX4RenderEncoderOptions::Suspending) {
            second = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> last = begin4(*second, NVX4RenderEncoderOptions::Resuming);
            last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            last->endEncoding();
            commandBuffers.push_back(second.get());
        }
        const Submission submission = commit4(commandBuffers);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        std::vector<uint64_t> vertexCounts;
        for (const auto& draw : commands[0]->stream.draws) vertexCounts.push_back(draw.count);
        const std::vector<uint64_t> expected = second ? std::vector<uint64_t>{3, 6} : std::vector<uint64_t>{3};
        EXPECT_EQ(vertexCounts, expected);
    }
}

namespace ZVK {
namespace {

// A render command passed over runs none of its vertex stream: the command that draws in its place is ordered as the
// one command of an unpressured pass is, by the queue barrier and by the aliased masks facing both ways.
TEST_F(RenderEncoder4Test, AnAliasedQueueBarrierOfASkippedCommandOrdersTheCommandThatDrawsInItsPlace) {
    constexpr uint32_t kDispatch = 1, kVertex = 8;
    size_t moved = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        SCOPED_TRACE(name);
        const auto [submission, said] = commitUnderPressure(pressure, [&](NVX4CommandBuffer& commandBuffer) {
            if (const Ref<NVX4RenderCommandEncoder> encoder = begin4(commandBuffer)) {
                encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex,
                                                 NVX4VisibilityOptions::ResourceAlias);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->endEncoding();
            }
        });

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        const auto draws = std::ranges::find_if(
            commands, [](const Command* command) { return !command->isSkipped && !command->stream.draws.empty(); });
        if (draws == commands.end()) {
            EXPECT_THAT(said, testing::Not(testing::IsEmpty())) << "the draw is lost in silence";
            return;
        }
        const Command& drawing = **draws;
        moved += draws != commands.begin();
        EXPECT_EQ(queueBarriersThatRun(commands), 1u) << "the queue barrier runs once, in the command of the draw";
        EXPECT_THAT(barrierWords(drawing), testing::Contains(kQueueBarrier));
        EXPECT_EQ(drawing.record.at<StageBarrier>(Testing::kBackFacingBarrier), (StageBarrier{kDispatch, kVertex}));
        EXPECT_EQ(drawing.record.at<StageBarrier>(Testing::kFrontFacingBarrier), (StageBarrier{kDispatch, kVertex}));
        EXPECT_EQ(drawing.record.at<StageBarrier>(Testing::kCommandState).after & (kDispatch | kVertex),
                  kDispatch | kVertex);
    };
    run("no pressure", [] {});
    Testing::sweepPressure(run);
    EXPECT_GT(moved, 0u) << "no setting moves the draw past a skipped command any more";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A pass that goes on in a fresh command goes on behind its aliased queue barrier, whatever splits it after the
// barrier's word has run: the word runs once, and each command from the word's on that draws carries the masks of an
// unpressured pass's one command, facing both ways.
TEST_F(RenderEncoder4Test, APassThatGoesOnInAFreshCommandGoesOnBehindItsAliasedQueueBarrier) {
    constexpr StageBarrier kOrdered{1 /* dispatch */, 8 /* vertex */};
    using Between = std::function<void(NVX4RenderCommandEncoder&)>;
    // The vertex stream grows as the draw after the barrier goes in: its new buffer is one more entry of the list.
    std::vector<std::function<void()>> listSizes;
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        listSizes.emplace_back([entries] {
            shrinkResourceList(entries);
            narrowPoolClassBuffer(toUnderlying(Pool::VertexStream), 1920);
        });
    }
    const std::vector<std::function<void()>> noPressure{[] {}};
    const struct {
        const char* cause;
        const std::vector<std::function<void()>>& pressures;
        Between between;
    } causes[] = {
        {"the resource list full", listSizes, [](NVX4RenderCommandEncoder&) {}},
        {"a render memory barrier", noPressure,
         [](NVX4RenderCommandEncoder& encoder) {
             encoder.barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
         }},
    };
    for (const auto& [cause, pressures, between] : causes) {
        SCOPED_TRACE(cause);
        size_t goesOn = 0;
        for (size_t setting = 0; setting < pressures.size(); ++setting) {
            SCOPED_TRACE(testing::Message() << "setting " << setting);
            const auto [submission, said] =
                commitUnderPressure(pressures[setting], [&](NVX4CommandBuffer& commandBuffer) {
                    if (const Ref<NVX4RenderCommandEncoder> encoder = begin4(commandBuffer)) {
                        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex,
                                                         NVX4VisibilityOptions::ResourceAlias);
                        between(*encoder);
                        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                        encoder->endEncoding();
                    }
                });

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<const Command*> running;
            size_t draws = 0;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                running.push_back(command);
                draws += command->stream.draws.size();
            }
            if (draws < 2) {
                EXPECT_THAT(said, testing::Not(testing::IsEmpty())) << "a draw is lost in silence";
                continue;
            }
            ASSERT_EQ(queueBarriersThatRun(running), 1u);
            const auto word = std::ranges::find_if(running, [](const Command* command) {
                return std::ranges::count(barrierWords(*command), kQueueBarrier) != 0;
            });
            for (auto command = word; command != running.end(); ++command) {
                if ((*command)->stream.draws.empty()) continue;
                SCOPED_TRACE(testing::Message() << "command " << command - running.begin());
                EXPECT_EQ((*command)->record.at<StageBarrier>(Testing::kBackFacingBarrier), kOrdered);
                EXPECT_EQ((*command)->record.at<StageBarrier>(Testing::kFrontFacingBarrier), kOrdered);
                goesOn += command != word;
            }
        }
        EXPECT_GT(goesOn, 0u) << "no setting moves the pass on after the word any more";
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A suspended pass runs in the head part's command: that command carries the queue barriers of every part, whichever
// part recorded them, and the stages that its aliased ones name in its state word, as the one command of a pass in one
// encoder does.
TEST_F(RenderEncoder4Test, AMergedPassCarriesTheQueueBarriersOfEachPart) {
    constexpr StageBarrier kOrdered{1 /* dispatch */, 8 /* vertex */};
    const struct {
        size_t part;
        NVX4VisibilityOptions options;
        StageBarrier frontFacing;
    } cases[] = {
        {0, NVX4VisibilityOptions::ResourceAlias, kOrdered},
        {1, NVX4VisibilityOptions::ResourceAlias, kOrdered},
        {1, {}, {}},
    };
    for (const auto& [barrierPart, options, frontFacing] : cases) {
        SCOPED_TRACE(testing::Message() << "in part " << barrierPart << ", options " << toUnderlying(options));
        const PassParts parts = encodePassParts(2, [&](size_t part, NVX4RenderCommandEncoder& encoder) {
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (part == barrierPart) encoder.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex, options);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        });
        const Submission submission = commit4(parts.raw);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const Command& merged = *commands[0];
        EXPECT_EQ(merged.stream.draws.size(), 4u);
        EXPECT_EQ(std::ranges::count(barrierWords(merged), kQueueBarrier), frontFacing.empty() ? 0 : 1);
        EXPECT_EQ(merged.record.at<StageBarrier>(Testing::kBackFacingBarrier), kOrdered);
        EXPECT_EQ(merged.record.at<StageBarrier>(Testing::kFrontFacingBarrier), frontFacing);
        if (!frontFacing.empty()) {
            const StageBarrier state = merged.record.at<StageBarrier>(Testing::kCommandState);
            EXPECT_EQ(state.after & (kOrdered.after | kOrdered.before), kOrdered.after | kOrdered.before);
            EXPECT_EQ(state.before & (kOrdered.after | kOrdered.before), kOrdered.after | kOrdered.before);
        }
    }
}

// A pass that suspends before a command buffer that holds no commands, one never begun or one whose commands an earlier
// merge took, ends in its own command and is reported; the empty command buffer is reported as not ended, and its
// missing storage is never touched.
TEST_F(RenderEncoder4Test, APassThatSuspendsBeforeACommandBufferWithoutCommandsRunsAlone) {
    for (const bool mergedAway : {false, true}) {
        SCOPED_TRACE(mergedAway ? "merged away" : "never begun");
        Ref<NVX4CommandBuffer> empty = device().newCommandBuffer();
        if (mergedAway) {
            const Ref<NVX4CommandBuffer> head = newCommandBuffer();
            empty = newCommandBuffer();
            begin4(*head, NVX4RenderEncoderOptions::Suspending)->endEncoding();
            begin4(*empty, NVX4RenderEncoderOptions::Resuming)->endEncoding();
            commitEach({head.get(), empty.get()});
        }
        const Ref<NVX4CommandBuffer> suspended = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*suspended, NVX4RenderEncoderOptions::Suspending);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        suspended->endCommandBuffer();
        takeReports();
        queue->commit(std::vector<NVX4CommandBuffer*>{suspended.get(), empty.get()});
        const Submission submission = takeSubmission();
        const Command* const command = expectOneDrawOf(submission, 3);
        ASSERT_TRUE(command);
        EXPECT_FALSE(command->isSkipped);
        EXPECT_THAT(takeReports(),
                    ElementsAre(kPassGoesOnPastTheCommit, "A command buffer must be ended before it is committed"));
    }
}

// A part whose command buffer holds earlier work joins no group: emptying its command buffer would lose that work, and
// joining the head would run its pass before it. The work runs in its place, the group before ends as a split does and
// the part goes on with the pass in a group of its own, which the part after it joins.
TEST_F(RenderEncoder4Test, APartAfterEarlierWorkInItsCommandBufferKeepsThatWorkBeforeItsPass) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    std::vector<NVX4CommandBuffer*> raw;
    for (size_t part = 0; part < 3; ++part) {
        raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
        if (part == 1) {
            const Ref<NVX4ComputeCommandEncoder> compute = commandBuffers.back()->computeCommandEncoder();
            compute->fillBuffer(buffer.get(), {0, 64}, 1);
            compute->endEncoding();
        }
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffers.back(), optionsOfPart(part, 3));
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * static_cast<uint32_t>(part + 1));
        encoder->endEncoding();
    }
    const std::vector<Submission> submissions = commitEach(raw);
    ASSERT_EQ(submissions.size(), 2u);
    std::vector<std::vector<CommandKind>> kinds;
    std::vector<std::vector<uint32_t>> draws;
    std::vector<const Command*> renders;
    for (const Submission& submission : submissions) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<CommandKind>& submitted = kinds.emplace_back();
        for (const Command& command : submission.commands) {
            EXPECT_FALSE(command.isSkipped);
            submitted.push_back(command.kind);
        }
        for (const Command* command : renderCommands(submission)) {
            renders.push_back(command);
            std::vector<uint32_t>& counts = draws.emplace_back();
            for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
        }
    }
    using enum CommandKind;
    EXPECT_EQ(kinds, (std::vector<std::vector<CommandKind>>{{Render}, {Compute, Render}}));
    EXPECT_EQ(draws, (std::vector<std::vector<uint32_t>>{{3}, {6, 9}}));
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(renders[0]->body.at<uint8_t>(kReloadsTiles), 0);
    EXPECT_EQ(renders[1]->body.at<uint8_t>(kReloadsTiles), 1);
    for (const Command* command : renders) EXPECT_EQ(command->body.at<uint8_t>(kIsWholePass), 0);
}

// The scissor records' twin of the depth-bias limit: every command begins with its default record, so a head of 65,000
// scissored draws holds 65,001 records, and a follower of 533 draws brings the group to 65,535 and joins; one more draw
// starts a group of its own. Each draw names its own record, the head's default being 0.
TEST_F(RenderEncoder4Test, AFollowerPastTheScissorLimitStartsAGroupOfItsOwn) {
    constexpr uint32_t kHeadDraws = 65000;
    for (const auto& [followerDraws, groups] : {std::pair{533u, 1u}, std::pair{534u, 2u}}) {
        SCOPED_TRACE(followerDraws);
        const Ref<NVX4CommandBuffer> first = newCommandBuffer(), second = newCommandBuffer();
        drawScissored(*first, NVX4RenderEncoderOptions::Suspending, kHeadDraws, 3);
        drawScissored(*second, NVX4RenderEncoderOptions::Resuming, followerDraws, 6);
        const std::vector<Submission> submissions = commitEach({first.get(), second.get()});
        ASSERT_EQ(submissions.size(), groups);
        std::vector<std::vector<uint32_t>> named;
        for (const Submission& submission : submissions) {
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_FALSE(commands[0]->isSkipped);
            std::vector<uint32_t>& indices = named.emplace_back();
            for (const Draw& draw : commands[0]->stream.draws) {
                const StreamRecord* block = commands[0]->stream.stateBlockAt(draw, ZVK::ISPIndexToken{}.header);
                ASSERT_NE(block, nullptr);
                indices.push_back(block->block.at(1) & 0xFFFF);
            }
        }
        // A joined follower's default record comes right after the head's records, and its draws' after that.
        std::vector<std::vector<uint32_t>> expected(1);
        for (uint32_t draw = 0; draw < kHeadDraws; ++draw) expected[0].push_back(draw + 1);
        if (groups == 2) expected.emplace_back();
        const uint32_t followerFirst = groups == 1 ? kHeadDraws + 2 : 1;
        for (uint32_t draw = 0; draw < followerDraws; ++draw) expected.back().push_back(followerFirst + draw);
        EXPECT_EQ(named, expected);
    }
}

}  // namespace
}  // namespace ZVK

namespace {

// One record of store actions serves a suspended pass: a part that leaves a store action open keeps the one given
// before it, and a later part's action wins over an earlier one. The merged command takes it where its first part left
// the action open; an action that the first part gave stands, as it would for a late store action of any pass.
TEST_F(RenderEncoder4Test, AMergedPassStoresAsTheLastPartThatGaveAStoreActionSays) {
    constexpr uint32_t kColorActions = 323;
    using enum NVXStoreAction;
    struct Row {
        std::array<NVXStoreAction, 3> parts;
        uint64_t stores;  // of colour 0
    };
    const Row rows[] = {
        {{Unknown, Store, Unknown}, 1},
        {{Unknown, DontCare, Store}, 1},
        {{Unknown, Store, DontCare}, 0},
        // Given by the first part.
        {{Store, DontCare, Unknown}, 1},
        {{DontCare, Unknown, Store}, 0},
    };
    Platform::startTracing();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.parts));
        std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
        std::vector<NVX4CommandBuffer*> raw;
        for (size_t part = 0; part < row.parts.size(); ++part) {
            raw.push_back(commandBuffers.emplace_back(newCommandBuffer()).get());
            pass.colorAttachments[0].storeAction = row.parts[part];
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*raw.back(), optionsOfPart(part, row.parts.size()));
            ASSERT_TRUE(encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        Platform::takeRecordedEvents();
        const std::vector<Submission> submissions = commitEach(raw);
        std::vector<uint64_t> stores;
        for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
            if (event.code == kColorActions) stores.push_back(event.arguments[3]);
        }
        EXPECT_EQ(submissions.size(), 1u);
        EXPECT_EQ(stores, std::vector<uint64_t>{row.stores});
    }
}

}  // namespace

namespace ZVK {
namespace {

// A command that already failed runs none of its stream: the command that goes on in its place writes the aliased
// queue barrier's word at its start, once, and counts it once, however it comes to be begun. The first command fails
// at its begin, and its vertex stream has no room to spare: a word that needs another buffer finds none where it is
// refused.
TEST_F(RenderEncoder4Test, TheCommandAfterAFailedOneHoldsItsAliasedQueueBarrierOnce) {
    constexpr StageBarrier kOrdered{1 /* dispatch */, 8 /* vertex */};
    const struct {
        const char* name;
        uint64_t refusedStreamBuffer;  // the vertex stream's n-th buffer from the barrier on; 0 for none
        std::function<void(NVX4RenderCommandEncoder&)> after;
    } cases[] = {
        {"the word finds no room", 1, [](NVX4RenderCommandEncoder&) {}},
        {"a render memory barrier splits the pass after the word", 0,
         [](NVX4RenderCommandEncoder& encoder) {
             encoder.barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, {});
         }},
        {"the draw goes on in a fresh command", 0, [](NVX4RenderCommandEncoder&) {}},
    };
    for (const auto& [name, refusedStreamBuffer, after] : cases) {
        SCOPED_TRACE(name);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        failPoolClassBuffer(toUnderlying(Pool::ContextState), 1);
        narrowPoolClassBuffer(toUnderlying(Pool::VertexStream), 0);
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        if (refusedStreamBuffer) failPoolClassBuffer(toUnderlying(Pool::VertexStream), refusedStreamBuffer);
        encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex, NVX4VisibilityOptions::ResourceAlias);
        after(*encoder);
        Testing::liftPressure(64);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        (void)testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_TRUE(commands[0]->isSkipped);
        const Command& drawing = *commands[1];
        ASSERT_FALSE(drawing.isSkipped);
        EXPECT_EQ(drawing.stream.draws.size(), 1u);
        EXPECT_EQ(barrierWords(drawing), std::vector{kQueueBarrier});
        EXPECT_EQ(drawing.body.at<uint32_t>(kBarrierCount), 1u);
        EXPECT_EQ(drawing.record.at<StageBarrier>(Testing::kBackFacingBarrier), kOrdered);
        EXPECT_EQ(drawing.record.at<StageBarrier>(Testing::kFrontFacingBarrier), kOrdered);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The aliased queue barrier orders what comes after it: a command that its word finds no room in ends before it and
// neither holds the word nor carries its masks, as its work all came before the barrier. Ordinary vertex barriers after
// the first draw use up the stream's room a word at a time, so that some count leaves none for the word. Wherever the
// word or an aliased vertex barrier after it goes, the queue word runs once, each running command counts the barrier
// words it holds, and each command that draws after the barrier is ordered by its masks. The aliased vertex barrier
// orders work that runs before it: it runs once wherever that work does.
TEST_F(RenderEncoder4Test, AnAliasedBarrierWordThatFindsNoRoomRunsOnceInTheCommandAfterTheWorkBeforeIt) {
    constexpr StageBarrier kOrdered{1 /* dispatch */, 8 /* vertex */};
    for (const bool encoderStageBarrier : {false, true}) {
        size_t wordMovedPastWork = 0;
        for (const bool failedAtBegin : {false, true}) {
            for (uint32_t fillers = 0; fillers <= 32; ++fillers) {
                SCOPED_TRACE(testing::Message()
                             << (encoderStageBarrier ? "an aliased vertex barrier after it" : "alone")
                             << (failedAtBegin ? ", failed at its begin" : "") << ", " << fillers
                             << " vertex barriers before it");
                const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
                testing::internal::CaptureStderr();
                // The stream's first buffer has little room, and its growth is refused once.
                if (failedAtBegin) {
                    failPoolClassBuffer(toUnderlying(Pool::ContextState), 1);
                } else {
                    failPoolClassBuffer(toUnderlying(Pool::VertexStream), 2);
                }
                narrowPoolClassBuffer(toUnderlying(Pool::VertexStream), 1856);
                const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
                ASSERT_TRUE(encoder);
                if (failedAtBegin) failPoolClassBuffer(toUnderlying(Pool::VertexStream), 1);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                for (uint32_t filler = 0; filler < fillers; ++filler)
                    encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex | NVXStages::Fragment, {});
                encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex,
                                                 NVX4VisibilityOptions::ResourceAlias);
                if (encoderStageBarrier)
                    encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex,
                                                       NVX4VisibilityOptions::ResourceAlias);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                encoder->endEncoding();
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const Submission submission = commit4({commandBuffer.get()});
                (void)testing::internal::GetCapturedStderr();

                EXPECT_THAT(submission.problems, testing::IsEmpty());
                std::vector<uint32_t> ran;
                bool wordSeen = false, drawnBefore = false, drawnAfter = false;
                const Command* before = nullptr;
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) continue;
                    const std::vector<uint32_t> held = barrierWords(*command);
                    EXPECT_EQ(command->body.at<uint32_t>(kBarrierCount), held.size());
                    ran.insert(ran.end(), held.begin(), held.end());
                    const bool holdsWord = std::ranges::count(held, kQueueBarrier) != 0;
                    if (!wordSeen && !holdsWord) {
                        EXPECT_TRUE(command->record.at<StageBarrier>(Testing::kBackFacingBarrier).empty());
                        EXPECT_TRUE(command->record.at<StageBarrier>(Testing::kFrontFacingBarrier).empty());
                        before = command;
                    }
                    // The word that found no room leads its command, after a command that holds the work before it.
                    if (holdsWord && held.front() == kQueueBarrier && before && !before->stream.draws.empty() &&
                        std::ranges::count(barrierWords(*before), kVertexBarrier) == fillers)
                        ++wordMovedPastWork;
                    for (const Draw& draw : command->stream.draws) {
                        drawnBefore = drawnBefore || (!wordSeen && !holdsWord && draw.count == 3);
                        drawnAfter = drawnAfter || draw.count == 6;
                    }
                    wordSeen = wordSeen || holdsWord;
                    if (wordSeen && !command->stream.draws.empty()) {
                        EXPECT_EQ(command->record.at<StageBarrier>(Testing::kBackFacingBarrier), kOrdered);
                        EXPECT_EQ(command->record.at<StageBarrier>(Testing::kFrontFacingBarrier), kOrdered);
                    }
                }
                EXPECT_EQ(std::ranges::count(ran, kQueueBarrier), 1);
                if (encoderStageBarrier && drawnBefore) {
                    EXPECT_EQ(std::ranges::count(ran, kAliasBarrier), 1);
                    EXPECT_EQ(ran.back(), kAliasBarrier);
                }
                EXPECT_TRUE(drawnAfter);
            }
        }
        EXPECT_GT(wordMovedPastWork, 0u) << "no count of vertex barriers leaves the word no room";
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A timestamp recorded while the command has room keeps its place there, though later draws fill the resource list and
// split the pass: one before the pass's work is taken as the first command begins, one after the first draw at the
// end of the command that holds that draw, and again by later commands that can list the heap.
TEST_F(RenderEncoder4Test, ATimestampKeepsItsCommandWhenLaterDrawsFillTheResourceList) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    for (const bool afterADraw : {false, true}) {
        SCOPED_TRACE(afterADraw ? "after a draw" : "before the pass's work");
        shrinkResourceList(40);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            if (afterADraw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
            // Each buffer that the stream grows into takes an entry.
            for (int draw = 0; draw < 100000; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        shrinkResourceList(64);
        const Submission submission = commit4({commandBuffer.get()});
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_GT(commands.size(), 1u) << "the list no longer fills";
        ASSERT_FALSE(commands[0]->isSkipped);
        // Vertex before and after, fragment before and after.
        std::array<size_t, 4> counts;
        for (size_t list = 0; list < 4; ++list) counts[list] = commands[0]->timestamps[list].size();
        EXPECT_THAT(counts, afterADraw ? ElementsAre(0u, 0u, 0u, 1u) : ElementsAre(0u, 0u, 1u, 0u));
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Recording a timestamp claims no room of the command: at every list size, a pass with one between its draws has the
// commands of the same pass without it, though the list is full as the timestamp is recorded.
TEST_F(RenderEncoder4Test, ATimestampNeverSplitsThePass) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    size_t full = 0;
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        std::array<size_t, 2> commandCounts{};
        for (const bool stamps : {false, true}) {
            shrinkResourceList(entries);
            const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            full += stamps && static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder)
                                      .context()
                                      ->common.kernelResourceList.freeCount() == 0;
            if (stamps) encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit4({commandBuffer.get()});
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            commandCounts[stamps] = renderCommands(submission).size();
        }
        EXPECT_EQ(commandCounts[1], commandCounts[0]);
    }
    EXPECT_GT(full, 0u) << "no list size fills the list before the timestamp";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A command that a split ends and that cannot list the heap takes none of its timestamps, yet loses only those before
// the pass's work: every command of the pass takes those after it again, so the last one's time stands. Draws that fill
// each command's list split the pass; the drop is told exactly when the pass's last command cannot take the timestamp
// either.
TEST_F(RenderEncoder4Test, ATimestampAfterTheWorkIsToldLostOnlyWhereTheLastCommandCannotTakeIt) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    size_t middlesRefused = 0;
    for (const uint32_t entries : {23u, 40u}) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
            // Each buffer that the stream grows into takes an entry.
            for (int draw = 0; draw < 100000; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        const Submission submission = commit4({commandBuffer.get()});
        const bool reported = testing::internal::GetCapturedStderr().find(
                                  "Could not list the timestamp sample buffers") != std::string::npos;
        shrinkResourceList(64);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_GT(commands.size(), 2u) << "the list no longer fills";
        for (const Command* command : commands) ASSERT_FALSE(command->isSkipped);
        const auto takes = [](const Command* command) {
            return command->timestamps[3].size() == 1 && command->timestamps[3][0].index == 1u;
        };
        middlesRefused += std::ranges::any_of(std::span(commands).subspan(1, commands.size() - 2),
                                              [&](const Command* command) { return !takes(command); });
        EXPECT_EQ(reported, !takes(commands.back()));
    }
    EXPECT_GT(middlesRefused, 0u) << "no command that a split ends is refused the heap";
}

// A command that a split ends leaves the timestamp after the work to the commands after it; when none of those that run
// takes it either (they are skipped, or cannot list the heap), no command writes it, and that is told once. A pass
// whose commands are all skipped loses it with its work, and says so too: the report of the work does not speak for it.
TEST_F(RenderEncoder4Test, ATimestampThatASplitLeavesToSkippedCommandsIsToldLostOnce) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    size_t leftToSkipped = 0;
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
            encoder->barrierAfterEncoderStages(NVXStages::Fragment, NVXStages::Vertex, NVX4VisibilityOptions::None);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        const Submission submission = commit4({commandBuffer.get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        shrinkResourceList(64);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto occurrences = [&](const std::string& text) {
            size_t count = 0;
            for (size_t at = reported.find(text); at != std::string::npos; at = reported.find(text, at + 1)) ++count;
            return count;
        };
        const size_t told =
            occurrences("Could not list the timestamp sample buffers") +
            occurrences("the timestamps of a render encoder found no command to take them; they are lost");
        std::vector<const Command*> ran;
        std::ranges::copy_if(renderCommands(submission), std::back_inserter(ran),
                             [](const Command* command) { return !command->isSkipped; });
        // The time of the last command that runs stands.
        const bool lost = ran.empty() || ran.back()->timestamps[3].size() != 1;
        EXPECT_EQ(told, lost ? 1u : 0u);
        leftToSkipped += !ran.empty() && lost && renderCommands(submission).back()->isSkipped;
    }
    EXPECT_GT(leftToSkipped, 0u) << "no pass leaves the timestamp from a command that runs to skipped ones";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A part that suspends its pass, before a command buffer that holds no part to resume it, ends its pass with no part
// after it to take what it left: the timestamp after its work that its skipped command did not write is lost, and told
// once. One whose command ran wrote it.
TEST_F(RenderEncoder4Test, TheTimestampOfASkippedPartThatNoPartResumesIsToldLost) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    for (const bool skipped : {true, false}) {
        SCOPED_TRACE(skipped ? "skipped" : "ran");
        std::vector<Ref<NVX4CommandBuffer>> owned{newCommandBuffer(), newCommandBuffer(), newCommandBuffer()};
        for (const size_t part : {0u, 2u}) {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(
                *owned[part], part == 0 ? NVX4RenderEncoderOptions::Suspending : NVX4RenderEncoderOptions::Resuming);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (part == 0) {
                encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 1);
                if (skipped) static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->skipCurrentCommand();
            }
            encoder->endEncoding();
        }
        testing::internal::CaptureStderr();
        const std::vector<Submission> submissions = commitEach({owned[0].get(), owned[1].get(), owned[2].get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        std::vector<const Command*> commands;
        for (const Submission& submission : submissions)
            std::ranges::copy(renderCommands(submission), std::back_inserter(commands));
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->isSkipped, skipped);
        EXPECT_EQ(commands[0]->timestamps[3].size(), skipped ? 0u : 1u);
        EXPECT_THAT(commands[1]->timestamps, testing::Each(testing::IsEmpty()));
        size_t told = 0;
        const std::string text = "the timestamps of a render encoder found no command to take them; they are lost";
        for (size_t at = reported.find(text); at != std::string::npos; at = reported.find(text, at + 1)) ++told;
        EXPECT_EQ(told, skipped ? 1u : 0u);
    }
}

}  // namespace
}  // namespace ZVK
namespace ZVK {
namespace {

// The timestamp before the work is taken only by the first command that runs; a pass whose only command is skipped
// leaves it to none, and the report of its work does not speak for it: it is told lost once.
TEST_F(RenderEncoder4Test, ATimestampBeforeTheWorkOfASkippedPassIsToldLostOnce) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    for (const bool skipped : {true, false}) {
        SCOPED_TRACE(skipped ? "skipped" : "ran");
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        {
            const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Fragment, heap.get(), 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (skipped) static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder).context()->skipCurrentCommand();
            encoder->endEncoding();
        }
        const Submission submission = commit4({commandBuffer.get()});
        const std::string reported = testing::internal::GetCapturedStderr();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->isSkipped, skipped);
        EXPECT_EQ(commands[0]->timestamps[2].size(), skipped ? 0u : 1u);
        size_t told = 0;
        const std::string text = "the timestamps of a render encoder found no command to take them; they are lost";
        for (size_t at = reported.find(text); at != std::string::npos; at = reported.find(text, at + 1)) ++told;
        EXPECT_EQ(told, skipped ? 1u : 0u);
    }
}

// Draws and tile dispatches whose programs read the state tables, moved by a full list: each reaches only memory that
// the command holding it lists, at any list length.
TEST_F(RenderEncoder4Test, DrawsAndTileDispatchesThatAFullListMovesListTheStateTablesTheyRead) {
    const auto reader = tableReadingPipeline();
    const Ref<NVXRenderPipelineState> tile = tableReadingTilePipeline();
    ASSERT_TRUE(reader && tile);
    const auto live = Testing::texturesThatOutgrowTheImageStates(device());
    size_t moved = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        const Ref<NVX4CommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVX4RenderCommandEncoder> encoder = begin4(*commandBuffer);
        for (int i = 0; i < 400; ++i) {
            encoder->setRenderPipelineState(reader.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
        }
        encoder->endEncoding();
        const Submission submission = commit4({commandBuffer.get()});
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        for (size_t command = 1; command < commands.size(); ++command)
            moved += commands[command]->isSkipped ? 0 : commands[command]->stream.draws.size();
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(moved, 0u);
}

// Parts of a suspended pass that count into the same offset: the merged command runs the second part's stream after the
// first part's draws, so a clear of that offset there would zero what the first counted. Only the first part's clear
// holds entries; the second's is jumped over.
TEST_F(RenderEncoder4Test, PartsOfAPassThatCountIntoOneOffsetClearItOnce) {
    pass.visibilityResultBuffer = device().newBufferWithLength(1024, {});
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    const PassParts parts = encodePassParts(2, [&](size_t part, NVX4RenderCommandEncoder& encoder) {
        encoder.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, part ? 6 : 3);
    });
    const Submission submission = commit4(parts.raw);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    size_t clears = 0;
    for (const StreamRecord& record : commands[0]->stream.records)
        clears += !record.words.empty() && (record.words[0] & 0xFFFFFF00) == 0x61F30300;
    EXPECT_EQ(clears, 1u);
}

// Where two parts of one pass count into one offset, only the first part's clear holds it and the second's is jumped
// over, which that part's batch ids shift by, whichever encoder carries the parts. A part of a suspended pass ends
// before the merge does this: its offset is given again at the commit, and neither its encoder nor its command buffer
// need outlive the other.
TEST_F(RenderEncoder4Test, APartWhoseClearTheMergeJumpsOverCountsItInItsBatchIdOffset) {
    pass.visibilityResultBuffer = device().newBufferWithLength(1024, {});
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    enum class Parts { SplitPass, SubEncoders, Suspended, SuspendedCommandBuffersGoFirst, SuspendedEncoderGoesFirst };
    struct Row {
        const char* name;
        Parts parts;
        std::vector<uint32_t> offsets;  // of the encoders still held after the commit
    };
    const Row rows[] = {
        {"a plain pass split between them", Parts::SplitPass, {1}},
        {"two sub-encoders of a parallel pass", Parts::SubEncoders, {0, 1}},
        {"a suspending and a resuming part", Parts::Suspended, {0, 1}},
        {"the same, their command buffers released first", Parts::SuspendedCommandBuffersGoFirst, {0, 1}},
        {"the same, the resuming encoder released before the commit", Parts::SuspendedEncoderGoesFirst, {0}},
    };
    const auto countInto40 = [](auto& encoder, uint32_t vertices) {
        encoder.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, vertices);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint32_t> offsets;
        Submission submission;
        if (row.parts == Parts::SplitPass || row.parts == Parts::SubEncoders) {
            std::vector<Ref<NVXRenderCommandEncoder>> encoders;
            Ref<NVXParallelRenderCommandEncoder> parallel;
            if (row.parts == Parts::SplitPass) {
                encoders.push_back(begin());
                countInto40(*encoders[0], 3);
                encoders[0]->insertSplit();
                countInto40(*encoders[0], 6);
            } else {
                commandBuffer = device().newCommandQueue()->commandBuffer();
                parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
                ASSERT_TRUE(parallel);
                for (uint32_t part = 0; part < 2; ++part) {
                    encoders.push_back(parallel->renderCommandEncoder());
                    ASSERT_TRUE(encoders.back());
                    encoders.back()->setRenderPipelineState(pipeline.get());
                    countInto40(*encoders.back(), part ? 6 : 3);
                }
            }
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
            if (parallel) parallel->endEncoding();
            submission = commit();
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders)
                offsets.push_back(encoder->commandBatchIdOffset());
        } else {
            std::vector<Ref<NVX4CommandBuffer>> owned;
            std::vector<NVX4CommandBuffer*> raw;
            std::vector<Ref<NVX4RenderCommandEncoder>> encoders;
            for (size_t part = 0; part < 2; ++part) {
                raw.push_back(owned.emplace_back(newCommandBuffer()).get());
                encoders.push_back(begin4(*owned.back(), optionsOfPart(part, 2)));
                ASSERT_TRUE(encoders.back());
                countInto40(*encoders.back(), part ? 6 : 3);
                encoders.back()->endEncoding();
                // Ended, but not yet merged: nothing was jumped over yet.
                EXPECT_EQ(encoders.back()->commandBatchIdOffset(), 0u);
            }
            if (row.parts == Parts::SuspendedEncoderGoesFirst) encoders.pop_back();
            submission = commit4(raw);
            if (row.parts == Parts::SuspendedCommandBuffersGoFirst) {
                raw.clear();
                owned.clear();
            }
            for (const Ref<NVX4RenderCommandEncoder>& encoder : encoders)
                offsets.push_back(encoder->commandBatchIdOffset());
        }
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        size_t clears = 0;
        for (const Command* command : commands) {
            EXPECT_FALSE(command->isSkipped);
            for (const StreamRecord& record : command->stream.records)
                clears += !record.words.empty() && (record.words[0] & 0xFFFFFF00) == 0x61F30300;
        }
        EXPECT_EQ(clears, 1u);
        EXPECT_EQ(offsets, row.offsets);
    }
}

}  // namespace
}  // namespace ZVK
