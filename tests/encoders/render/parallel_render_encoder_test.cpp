// One render pass encoded through several sub-encoders, read back from the parent command buffer's submission.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/settings.h"
#include "command/zvka_command_buffer.h"
#include "command/zvka_resource_group.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/render/zvka_parallel_render_encoder.h"
#include "hardware/zvka_depth_stencil_registers.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_render_command.h"
#include "programs/zvka_tile_variant.h"
#include "resources/zvka_texture.h"
#include "runtime/device_flags.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;

namespace {

class ParallelRenderEncoderTest : public RenderPassFixture {
protected:
    ParallelRenderEncoderTest() { EXPECT_TRUE(openParallelPass()); }
    // Opens the pass in parallel on a new command buffer; false when the parallel pass cannot be made.
    bool openParallelPass() {
        commandBuffer = device().newCommandQueue()->commandBuffer();
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        return parallel != nullptr;
    }
    // Ends the parallel pass and commits it, with nothing reported: the render commands of `joined`.
    std::vector<const Command*> commitParallelPass() {
        parallel->endEncoding();
        joined = commit();
        EXPECT_THAT(joined.problems, testing::IsEmpty());
        return renderCommands(joined);
    }
    Ref<NVXRenderCommandEncoder> subEncoder() {
        Ref<NVXRenderCommandEncoder> encoder = parallel->renderCommandEncoder();
        EXPECT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        return encoder;
    }
    // Which encoder of a pass does the work: the render encoder of a plain pass, the sole sub-encoder of a parallel
    // one, or the second of two sub-encoders.
    enum class Writer { RenderEncoder, SoleSubEncoder, Follower };
    static constexpr std::array kWriters{Writer::RenderEncoder, Writer::SoleSubEncoder, Writer::Follower};
    // Opens the pass on `commandBuffer` with the encoders that `writer` asks for, the one that works last; empty when
    // the parallel pass cannot be made.
    std::vector<Ref<NVXRenderCommandEncoder>> encodersFor(Writer writer) {
        if (writer == Writer::RenderEncoder) return {begin()};
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(parallel);
        if (!parallel) return {};
        std::vector<Ref<NVXRenderCommandEncoder>> encoders{subEncoder()};
        if (writer == Writer::Follower) encoders.push_back(subEncoder());
        return encoders;
    }
    static constexpr uint32_t kTileDispatchPrimitive = 0xD;
    // Ends the pass with `refusals` buffers of the depth-bias pool refused from its next one on, and checks that the
    // pass took two commands, a group of its own for the last sub-encoder, in which the first sub-encoder's draw of 3
    // and one dispatch over tiles (the last one's, or the pass's end of tile) each ran once, with nothing reported.
    void endWithDepthBiasBuffersRefusedInTwoGroups(uint64_t refusals);
    // The draws that run in the commands of `submission` that are not skipped: tile dispatches under
    // `kTileDispatchPrimitive`, every other draw under its vertex count.
    static std::map<uint32_t, size_t> drawsAndTileDispatchesRun(const Submission& submission) {
        std::map<uint32_t, size_t> drawn;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws)
                ++drawn[draw.primitiveCode == kTileDispatchPrimitive ? kTileDispatchPrimitive : draw.count];
        }
        return drawn;
    }
    // Opens a parallel pass that clears both multisampled attachments and leaves the store of the one to resolve
    // (depth, or else colour) undecided; the other is dropped.
    void beginResolvingPass(bool depth, const ResolvedTarget& color, const ResolvedTarget& depthTarget) {
        pass.colorAttachments[0].texture = color.samples;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[0].storeAction = depth ? NVXStoreAction::DontCare : NVXStoreAction::Unknown;
        pass.depthAttachment.texture = depthTarget.samples;
        pass.depthAttachment.loadAction = NVXLoadAction::Clear;
        pass.depthAttachment.storeAction = depth ? NVXStoreAction::Unknown : NVXStoreAction::DontCare;
        ASSERT_TRUE(openParallelPass());
    }
    // Sub-encoder i draws one triangle list of 3 × (i + 1) vertices, with a scissor of its own.
    void drawInEach(size_t count, std::optional<size_t> split = {}) {
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        for (size_t index = 0; index < count; ++index) encoders.push_back(subEncoder());
        // They may be used in any order once made.
        for (size_t index = count; index-- > 0;) {
            NVXRenderCommandEncoder& encoder = *encoders[index];
            encoder.setScissorRect({index, 0, 16, 16});
            if (split == index) {
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
                encoder.insertSplit();
            }
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
            encoder.endEncoding();
        }
        parallel->endEncoding();
    }
    std::vector<uint32_t> drawCounts(const std::vector<const Command*>& commands) {
        std::vector<uint32_t> counts;
        for (const Command* command : commands) {
            for (const Draw& draw : command->stream.draws) counts.push_back(draw.count);
        }
        return counts;
    }

    // A 4× colour pass into `color`, committed with a resource list of `entries` entries. Of two sub-encoders, the
    // second draws and splits; the first gives the resolve target after that split, or while the second's first
    // command is still open when `targetBeforeSplit`, and then draws.
    Submission commitResolveGivenElsewhere(const ResolvedTarget& color, uint32_t entries, bool targetBeforeSplit) {
        pass.colorAttachments[0].texture = color.samples;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
        shrinkResourceList(entries);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(parallel);
        if (!parallel) return {};
        const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
        const auto splitSecond = [&] {
            second->insertSplit();
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        };
        second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (!targetBeforeSplit) splitSecond();
        parallel->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
        first->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0);
        if (targetBeforeSplit) splitSecond();
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        first->endEncoding();
        second->endEncoding();
        parallel->endEncoding();

        // Refused entries are told on stderr.
        testing::internal::CaptureStderr();
        Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        return submission;
    }

    // Two sub-encoders: the head waits for `waited` at the vertex stage and updates `vertexUpdated` there when given,
    // the follower updates `updated` at the fragment stage. The pass ends and commits with the nth allocation and the
    // count - 1 after it refused. Gives the submission and what was told on stderr.
    std::pair<Submission, std::string> commitHeadAndFollower(NVXFence& waited, NVXFence* vertexUpdated,
                                                             NVXFence& updated, uint64_t nth, uint64_t count) {
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(parallel);
        if (!parallel) return {};
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        head->waitForFence(&waited, NVXRenderStages::Vertex);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (vertexUpdated) head->updateFence(vertexUpdated, NVXRenderStages::Vertex);
        head->endEncoding();
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        follower->updateFence(&updated, NVXRenderStages::Fragment);
        follower->endEncoding();
        failAllocation(nth, count);
        testing::internal::CaptureStderr();
        parallel->endEncoding();
        Submission submission = commit();
        std::string told = testing::internal::GetCapturedStderr();
        failAllocation(0);
        return {std::move(submission), std::move(told)};
    }

    // Ends the fixture's own pass and gives the next passes a descriptor that samples vertex work into indices 0 and 1
    // and fragment work into 2 and 3.
    void sampleThePassesFromTheirDescriptor() {
        parallel->endEncoding();
        commit();
        const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
        ASSERT_TRUE(samples);
    }

    Ref<NVXParallelRenderCommandEncoder> parallel;
    Submission joined;
};

void ParallelRenderEncoderTest::endWithDepthBiasBuffersRefusedInTwoGroups(uint64_t refusals) {
    failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, refusals);
    testing::internal::CaptureStderr();
    parallel->endEncoding();
    const std::string reported = testing::internal::GetCapturedStderr();
    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    const Submission submission = commit();

    EXPECT_EQ(reported, "");
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(renderCommands(submission).size(), 2u) << "a group of its own for the last sub-encoder";
    std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submission);
    EXPECT_EQ(drawn[3], 1u) << "the first sub-encoder's draw";
    EXPECT_EQ(drawn[kTileDispatchPrimitive], 1u) << "the last sub-encoder's dispatch over tiles, or the end of tile";
}

TEST_F(ParallelRenderEncoderTest, SubEncodersWithinTheLimitsGiveOneCommandInTheirOrder) {
    drawInEach(3);
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0]->isFirst);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsWholePass), 1);
    EXPECT_EQ(drawCounts(commands), (std::vector<uint32_t>{3, 6, 9}));
    EXPECT_EQ(commands[0]->stream.recordsOf(RecordKind::End).size(), 1u);
}

TEST_F(ParallelRenderEncoderTest, ASplitSubEncoderStartsAGroupOfItsOwn) {
    drawInEach(3, 1);
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    // The first sub-encoder alone, the split one's first command, then the rest of the pass.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0]->isFirst);
    EXPECT_FALSE(commands[1]->isFirst);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kReloadsTiles), 0);
    EXPECT_EQ(commands[1]->body.at<uint8_t>(kReloadsTiles), 1);
    EXPECT_EQ(commands[2]->body.at<uint8_t>(kReloadsTiles), 1);
    EXPECT_EQ(drawCounts(commands), (std::vector<uint32_t>{3, 6, 6, 9}));
}

// While the GPU is traced, each sub-encoder handed out is reported with the parallel encoder's identity and its own.
TEST_F(ParallelRenderEncoderTest, EachSubEncoderIsTracedWithThePassesIdentity) {
    constexpr uint32_t kSubEncoderTracePoint = 0x85300008;
    const Ref<NVXRenderCommandEncoder> untraced = subEncoder();
    Platform::startTracing();
    Platform::takeRecordedEvents();
    const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
    std::vector<std::array<uint64_t, 4>> reported;
    for (const Platform::TracePoint& point : Platform::takeRecordedEvents().tracePoints) {
        if (point.code == kSubEncoderTracePoint) reported.push_back(point.arguments);
    }
    const auto idOf = [](const NVXRenderCommandEncoder& encoder) {
        return static_cast<const ZVKW9XFamilyRenderContext&>(encoder).globalTraceObjectID();
    };
    const uint64_t pass = static_cast<const ZVKW9XFamilyThreadedRenderPass&>(*parallel).globalTraceObjectID();
    EXPECT_NE(idOf(*first), idOf(*second));
    EXPECT_THAT(reported, testing::ElementsAre(std::array<uint64_t, 4>{pass, idOf(*first), 0, 0},
                                               std::array<uint64_t, 4>{pass, idOf(*second), 0, 0}));
    for (NVXRenderCommandEncoder* encoder : {untraced.get(), first.get(), second.get()}) encoder->endEncoding();
    parallel->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

TEST_F(ParallelRenderEncoderTest, APassWithoutSubEncodersStillHasItsCommand) {
    parallel->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0]->stream.draws.empty());
    EXPECT_EQ(commands[0]->stream.records.back().kind, RecordKind::End);
}

TEST_F(ParallelRenderEncoderTest, ASampledSubEncoderRecordsItsDrawsLikeAnyOther) {
    std::vector<uint8_t> ring(8 * 24, 0xEE);
    const Ref<NVXRenderCommandEncoder> plain = subEncoder();
    const Ref<NVXRenderCommandEncoder> sampled =
        parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({ring.data(), 8});
    ASSERT_TRUE(sampled);
    sampled->setRenderPipelineState(pipeline.get());
    plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    sampled->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    plain->endEncoding();
    sampled->endEncoding();
    parallel->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(drawCounts(commands), (std::vector<uint32_t>{3, 6}));
    // The pass's two programs, then the draw's vertex and fragment programs.
    EXPECT_EQ(ring[2 * 24], 1);
    EXPECT_EQ(ring[3 * 24], 2);
    EXPECT_EQ(ring[4 * 24], 0xEE);
}

// On a device that samples nothing, a sampled sub-encoder is still made, and the misuse is reported under the
// application's call and the line of that call in its method, as the command buffer's own sampled factory reports it.
TEST_F(ParallelRenderEncoderTest, ASampledSubEncoderOnADeviceWithoutSamplingIsReportedUnderTheApplicationsCall) {
    using Open = std::function<Ref<NVXRenderCommandEncoder>()>;
    const struct {
        const char* call;
        Open open;
        unsigned line;  // of the call in the driver's method that the application called
    } rows[] = {
        {"sampledRenderCommandEncoderWithProgramInfoBuffer",
         [&] {
             parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
             return parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({});
         },
         122},
        {"sampledRenderCommandEncoderWithDescriptor",
         [&] { return commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {}); }, 282},
    };
    parallel->endEncoding();
    commit();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        parallel = nullptr;
        Platform::startRecordingEvents();
        const Ref<NVXRenderCommandEncoder> encoder = row.open();
        ASSERT_TRUE(encoder);
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].method, row.call);
        EXPECT_EQ(reports[0].line, row.line);
        EXPECT_EQ(reports[0].message, "Sampling not enabled on RenderCommand.device");
        encoder->endEncoding();
        if (parallel) parallel->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
    EXPECT_TRUE(openParallelPass());
}

// Sampled encoders of command buffers that capture program addresses: one on its own, and one sub-encoder of a
// parallel pass, each drawing one triangle with the same pipeline.
class CapturingSampledSubEncoderTest : public ParallelRenderEncoderTest {
protected:
    CapturingSampledSubEncoderTest() {
        parallel->endEncoding();
        commit();
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        const Ref<NVXRenderCommandEncoder> alone =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8});
        EXPECT_TRUE(alone);
        if (alone) aloneTable = draw(*alone);
        commit();

        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        const Ref<NVXRenderCommandEncoder> sub =
            parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({ring.data(), 8});
        EXPECT_TRUE(sub);
        if (sub) subTable = draw(*sub);
        parallel->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
    _NVXProgramAddressTable draw(NVXRenderCommandEncoder& encoder) {
        encoder.setRenderPipelineState(pipeline.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        return dynamic_cast<NVXProgramAddressTableSource&>(encoder).endEncodingAndRetrieveProgramAddressTable();
    }
    static std::vector<std::string> typesOf(const NVXMappedBinaries& mappings) {
        std::vector<std::string> types;
        for (const auto& mapping : mappings) types.push_back(mapping.type);
        std::sort(types.begin(), types.end());
        return types;
    }
    static std::vector<std::string> labelsOf(const _NVXProgramAddressTable& table) {
        std::vector<std::string> labels;
        for (const auto& [label, binaries] : table.internalMappings) labels.push_back(label);
        return labels;
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(8 * 24, 0xEE);
    _NVXProgramAddressTable aloneTable, subTable;
};

// What the sub-encoder knows by its own end: the pass's programs, with their code, and the draw's copy.
TEST_F(CapturingSampledSubEncoderTest, ReportsThePassProgramsAndEachDrawsCopy) {
    EXPECT_THAT(typesOf(subTable.encoderMappings), testing::IsSupersetOf({"bgo", "eot"}));
    EXPECT_THAT(labelsOf(subTable), testing::IsSupersetOf({"bgo", "eot"}));
    ASSERT_EQ(subTable.perInvocationMappings.size(), 1u);
    ASSERT_EQ(aloneTable.perInvocationMappings.size(), 1u);
    EXPECT_EQ(typesOf(subTable.perInvocationMappings[0]), typesOf(aloneTable.perInvocationMappings[0]));
}

// The driver programs that the parallel pass's end records (the end-of-tile program's loads among them) reach the
// sub-encoder's table, which was handed out before the pass ended.
TEST_F(CapturingSampledSubEncoderTest, TheProgramsOfThePassEndReachTheSubEncodersTable) {
    EXPECT_EQ(typesOf(subTable.encoderMappings), typesOf(aloneTable.encoderMappings));
    EXPECT_EQ(labelsOf(subTable), labelsOf(aloneTable));
}

// Whatever size the kernel's resource list has, sub-encoders that count visibility results and split run no command
// with memory that it does not list.
TEST_F(ParallelRenderEncoderTest, EveryListSizeListsWhatEachCommandUses) {
    parallel->endEncoding();
    commit();
    const Ref<NVXBuffer> results = device().newBufferWithLength(1 << 20, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        shrinkResourceList(entries);
        ASSERT_TRUE(openParallelPass());
        for (uint64_t part = 0; part < 2; ++part) {
            const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
            for (uint64_t draw = 0; draw < 3; ++draw) {
                encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * (3 * part + draw));
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                if (draw == 1) encoder->insertSplit();
            }
            encoder->endEncoding();
        }
        parallel->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
}

}  // namespace

// A sub-encoder's command that its resource list could not hold is passed over; the mark of the first command goes on
// to the next command of the command buffer.
TEST_F(ParallelRenderEncoderTest, ASkippedCommandHandsTheFirstCommandMarkOn) {
    shrinkResourceList(1);
    drawInEach(2);
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    const Ref<NVXRenderCommandEncoder> after = begin();
    after->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    after->endEncoding();
    const Submission submission = commit();

    ASSERT_GE(submission.commands.size(), 2u);
    const Command& last = submission.commands.back();
    EXPECT_FALSE(last.isSkipped);
    for (const Command& command : submission.commands) {
        EXPECT_EQ(command.isSkipped, &command != &last);
        EXPECT_EQ(command.isFirst, &command == &last);
    }
}

// The parent lists a copied command's resources in a command of its own, begun as the pass ends. Where that list cannot
// take them, the copy must not run reaching memory that it does not list: it is passed over and reported, and the
// first-command mark goes on to the next command that runs. Its fences go on to a command after it, or are reported
// lost where that command finds no room either.
TEST_F(ParallelRenderEncoderTest, ACopyWhoseResourcesTheParentCannotListIsPassedOver) {
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const std::array<std::pair<uint32_t, bool>, 8> rows{
        {{1, false}, {8, false}, {16, false}, {20, false}, {1, true}, {8, true}, {16, true}, {20, true}}};
    for (const auto& [entries, rendersNothing] : rows) {
        SCOPED_TRACE(testing::Message() << entries << " entries, renders nothing " << rendersNothing);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setSkipRender(rendersNothing);
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
        encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
        encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        Platform::takeRecordedEvents();
        shrinkResourceList(entries);
        parallel->endEncoding();
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        std::string reported;
        for (const Platform::LogLine& line : Platform::takeRecordedEvents().log) reported += line.text + "\n";
        const Ref<NVXRenderCommandEncoder> after = begin();
        after->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        after->endEncoding();
        const Submission submission = commit();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_TRUE(commands[0]->isSkipped);
        EXPECT_FALSE(commands[1]->isSkipped);
        EXPECT_EQ(commands[1]->stream.draws.size(), 1u);
        // A command buffer that renders nothing loses nothing that it wants.
        if (rendersNothing) {
            EXPECT_THAT(reported, testing::Not(testing::HasSubstr("the command is skipped")));
            continue;
        }
        EXPECT_THAT(reported,
                    testing::HasSubstr("a render command could not list all of its resources; the command is skipped"));
        std::vector<uint16_t> fences;
        const Command* first = nullptr;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            if (command.isFirst) {
                EXPECT_EQ(first, nullptr) << "two commands carry the first-command mark";
                first = &command;
            }
            for (const auto* list : {&command.fences.waitsBeforeFirst, &command.fences.waitsBeforeSecond,
                                     &command.fences.updatesAfterFirst, &command.fences.updatesAfterSecond})
                fences.insert(fences.end(), list->begin(), list->end());
        }
        EXPECT_NE(first, nullptr);
        if (reported.find("Could not place 2 fences of a render encoder") == std::string::npos) {
            EXPECT_THAT(fences, testing::IsSupersetOf({indexOf(waited), indexOf(updated)}));
        }
    }
}

// A sub-encoder's tile dispatch names its own scissor record, which the join moves behind the head's.
TEST_F(ParallelRenderEncoderTest, AJoinedTileDispatchNamesItsScissorPastTheHeadsRecords) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    for (uint64_t draw = 0; draw < 2; ++draw) {
        head->setScissorRect({draw, draw, 8, 8});
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    head->endEncoding();
    follower->setRenderPipelineState(tile.get());
    follower->dispatchThreadsPerTile({8, 8, 1});
    follower->endEncoding();
    parallel->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 3u);
    std::vector<uint32_t> firstScissors;
    for (const Draw& draw : stream.draws) {
        const StreamRecord* indices = stream.stateBlockAt(draw, ZVK::ISPIndexToken{}.header);
        ASSERT_NE(indices, nullptr);
        firstScissors.push_back(indices->block.at(1) & 0xFFFF);
    }
    // The head's default scissor and one for each draw; then the follower's default and its dispatch's.
    EXPECT_THAT(firstScissors, testing::ElementsAre(1u, 2u, 4u));
}

// A follower's tile program with inputs names its varying table in its state block; the joined command that runs the
// follower's stream lists that table.
TEST_F(ParallelRenderEncoderTest, AJoinedTileDispatchOfAProgramWithInputsKeepsItsVaryingTableListed) {
    const Ref<NVXRenderPipelineState> tile =
        tilePipeline({.name = "t", .fragment = {.writtenColorAttachments = 1, .readsDepth = true}});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    follower->setRenderPipelineState(tile.get());
    follower->dispatchThreadsPerTile({8, 8, 1});
    const uint64_t address = contextOf(*follower).tileDispatch.variant()->stateLoad().varying_table.regionAddress(0);
    ASSERT_NE(address, 0u);
    follower->endEncoding();

    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const StreamRecord* state = stream.stateBlockAt(stream.draws[1], FragmentShaderWords::kHeader);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->block.size(), FragmentShaderWords::kWords);
    EXPECT_EQ(state->block[3], ZVK::low32(address) & ~3u);
    EXPECT_EQ(commands[0]->usageOf(address), ResourceUsage::kDriverInternal);
}

// Sub-encoders whose depth-bias records fit one command join; one that would take it past the 65,535 records that an
// index can name starts a command of its own. Either way each draw reads its own record.
TEST_F(ParallelRenderEncoderTest, EachJoinedDrawReadsItsOwnDepthBiasRecord) {
    constexpr size_t kDepthBiasArray = kFragmentPart + 0xE8;
    struct Case {
        std::vector<uint32_t> draws;  // of each sub-encoder, each with a depth bias of its own
        size_t commands;
    };
    for (const Case& test : {Case{{2, 1, 2}, 1}, Case{{65000, 600}, 2}}) {
        SCOPED_TRACE(test.commands);
        ASSERT_TRUE(openParallelPass());
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        for (size_t index = 0; index < test.draws.size(); ++index) encoders.push_back(subEncoder());
        uint32_t bias = 0;
        for (size_t index = 0; index < test.draws.size(); ++index) {
            for (uint32_t draw = 0; draw < test.draws[index]; ++draw) {
                encoders[index]->setDepthBias(static_cast<float>(bias++), 1, 0);
                encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoders[index]->endEncoding();
        }
        parallel->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), test.commands);
        float next = 0;
        for (const Command* command : commands) {
            EXPECT_FALSE(command->isSkipped);
            for (const Draw& draw : command->stream.draws) {
                const StreamRecord* indices = command->stream.stateBlockAt(draw, ZVK::ISPIndexToken{}.header);
                ASSERT_NE(indices, nullptr);
                const uint64_t record = command->body.at<uint64_t>(kDepthBiasArray) + 12 * (indices->block.at(1) >> 16);
                ASSERT_EQ(submission.read(record, 12).at<float>(0), next++);
            }
        }
        EXPECT_EQ(next, static_cast<float>(bias));
    }
}

// A last sub-encoder that only dispatches over tiles names the depth-bias record past the copies, which after a first
// one of 65,535 records would be index 0xFFFF: it runs in a command of its own, on its own record 0.
TEST_F(ParallelRenderEncoderTest, ATileOnlySubEncoderThatWouldNameTheDepthBiasRecordPastTheLimitRunsApart) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
    for (uint32_t draw = 0; draw < ZVK::ISPIndexToken::kMaxRecords; ++draw) {
        first->setDepthBias(static_cast<float>(draw), 1, 0);
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    first->endEncoding();
    second->setRenderPipelineState(tile.get());
    second->dispatchThreadsPerTile({8, 8, 1});
    second->endEncoding();
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_FALSE(commands[0]->isSkipped);
    EXPECT_EQ(commands[0]->stream.draws.size(), ZVK::ISPIndexToken::kMaxRecords);
    EXPECT_FALSE(commands[1]->isSkipped);
    const Stream& stream = commands[1]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    EXPECT_EQ(stream.draws[0].primitiveCode, kTileDispatchPrimitive);
    const StreamRecord* indices = stream.stateBlockAt(stream.draws[0], ZVK::ISPIndexToken{}.header);
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(indices->block.at(1) >> 16, 0u);
}

// Only the head's command runs, so it carries the scratch of the most that any joined sub-encoder's programs spill: the
// same descriptors as a pass that draws with the spilling pipeline alone.
TEST_F(ParallelRenderEncoderTest, TheJoinedCommandHasTheScratchOfTheFollowersThatSpill) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    constexpr size_t kFragmentSpill = offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common) +
                                      offsetof(ZVK3DCommandCommonRec, spill);
    vertexFunction.spillBytes = 512;
    fragmentFunction.spillBytes = 256;
    const Ref<NVXRenderPipelineState> spills = newPipeline();
    ASSERT_TRUE(spills);
    const auto descriptorsOf = [&](const Command& command) {
        std::vector<uint8_t> bytes;
        for (const size_t at : {kVertexSpill, kFragmentSpill}) {
            const auto spill = command.body.at<std::array<uint8_t, sizeof(ZVKSpillDesc)>>(at);
            bytes.insert(bytes.end(), spill.begin(), spill.end());
        }
        return bytes;
    };
    const Ref<NVXRenderCommandEncoder> alone = begin();
    alone->setRenderPipelineState(spills.get());
    alone->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    alone->endEncoding();
    const Submission reference = commit();
    ASSERT_EQ(renderCommands(reference).size(), 1u);
    const std::vector<uint8_t> expected = descriptorsOf(*renderCommands(reference)[0]);
    ASSERT_NE(expected, std::vector<uint8_t>(expected.size()));

    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder(), last = subEncoder();
    for (NVXRenderCommandEncoder* encoder : {head.get(), follower.get(), last.get()}) {
        if (encoder == follower.get()) encoder->setRenderPipelineState(spills.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(descriptorsOf(*commands[0]), expected);
}

// Only the head's command runs, so it carries what a follower's work tells the hardware: that its tile program writes a
// compressed texture, or that its vertex or fragment program stores to textures.
TEST_F(ParallelRenderEncoderTest, TheJoinedCommandCarriesTheMarksOfAFollowersWork) {
    enum class Work { CompressedTileWrite, VertexStores, FragmentStores };
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    NVXFunctionDescription storing{.name = "s"};
    storing.textures = {{.index = 2, .written = true}};
    const Ref<NVXRenderPipelineState> tile = tilePipeline(storing);
    ASSERT_TRUE(tile);
    const NVXFunctionDescription plainVertex = vertexFunction, plainFragment = fragmentFunction;
    vertexFunction.textures = storing.textures;
    const Ref<NVXRenderPipelineState> vertexStores = newPipeline();
    vertexFunction = plainVertex;
    fragmentFunction.textures = storing.textures;
    const Ref<NVXRenderPipelineState> fragmentStores = newPipeline();
    fragmentFunction = plainFragment;
    ASSERT_TRUE(vertexStores && fragmentStores);
    for (const auto& [work, at] :
         {std::pair{Work::CompressedTileWrite, offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures)},
          {Work::VertexStores, offsetof(ZVKRenderCommandRec, vertex.programFlag)},
          {Work::FragmentStores, offsetof(ZVKRenderCommandRec, fragment.common.programFlag)}}) {
        SCOPED_TRACE(static_cast<int>(work));
        commandBuffer = device().newCommandQueue()->commandBuffer();
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        if (work == Work::CompressedTileWrite) {
            follower->setRenderPipelineState(tile.get());
            follower->useResource(texture.get(), NVXResourceUsage::Write, NVXRenderStages::Tile);
            follower->dispatchThreadsPerTile({8, 8, 1});
        } else {
            follower->setRenderPipelineState(work == Work::VertexStores ? vertexStores.get() : fragmentStores.get());
            follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        follower->endEncoding();
        const auto commands = commitParallelPass();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(at), 1u);
    }
}

// Only the head's pass ends, so the merged command's tile memory word is sized for the largest pending tile-dispatch
// arguments of any sub-encoder: 9 units of 8 bytes take two units of 64.
TEST_F(ParallelRenderEncoderTest, TheJoinedCommandSizesTileMemoryForTheLargestPendingDispatchArguments) {
    constexpr size_t kTileMemoryWord = 1128;
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*head).tileDispatch.pendingArgumentUnits = 3;
    head->endEncoding();
    follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*follower).tileDispatch.pendingArgumentUnits = 9;
    follower->endEncoding();
    parallel->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->body.at<uint64_t>(kTileMemoryWord) >> 6 & 31, 2u);
}

// A sub-encoder's pass never ends by itself: the side streams that prepare its indirect commands are closed as its
// stream joins the chain, so that its placeholder leads into them and they come back after it.
TEST_F(ParallelRenderEncoderTest, EachSubEncodersIndirectCommandsArePreparedBeforeTheyAreCalled) {
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw};
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(descriptor, 4, {});
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    for (NVXRenderCommandEncoder* encoder : {head.get(), follower.get()}) {
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(commands.get(), NVXRange{0, 2});
        encoder->endEncoding();
    }
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto render = renderCommands(submission);
    ASSERT_EQ(render.size(), 1u);
    // Each sub-encoder's patch draw runs, then its call.
    size_t patchDraws = 0;
    for (const Draw& draw : render[0]->stream.draws) patchDraws += draw.primitiveCode == 0 ? 1 : 0;
    EXPECT_EQ(patchDraws, 2u);
}

// A residency set that a sub-encoder uses is one entry in the kernel list of each parent command that holds the
// sub-encoder's work: the head's, when the follower merges into it, or the follower's own two when it was split. It is
// no set of the whole command buffer.
TEST_F(ParallelRenderEncoderTest, ASubEncodersResidencySetGoesWithTheCommandsOfItsWork) {
    const Ref<NVXResidencySet> set = device().newResidencySetWithDescriptor({}, nullptr);
    const Ref<NVXBuffer> data = device().newBufferWithLength(1 << 20, {});
    set->addAllocation(data.get());
    set->commit();
    parallel->endEncoding();
    commit();
    using Usages = std::vector<std::vector<uint32_t>>;
    for (const auto& [splitsFollower, expected] : {std::pair{false, Usages{{21}}}, {true, Usages{{}, {21}, {21}}}}) {
        SCOPED_TRACE(splitsFollower);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        NVXResidencySet* const sets[] = {set.get(), nullptr, set.get()};
        follower->useResidencySets(sets);
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (splitsFollower) {
            follower->insertSplit();
            follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        follower->endEncoding();
        parallel->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_TRUE(submission.raw.residencySets.empty());
        Usages usages;
        for (const Command* command : renderCommands(submission)) usages.push_back(command->usagesOf(*set));
        EXPECT_EQ(usages, expected);
    }
}

// The parallel encoder's store setters set the framebuffer that every sub-encoder shares; an index beyond the colour
// attachments changes nothing.
TEST_F(ParallelRenderEncoderTest, StoreActionsGoToTheSharedFramebuffer) {
    parallel->endEncoding();
    commit();
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
    const Framebuffer& shared = contextOf(*first).framebuffer();
    std::array<NVXStoreAction, kAttachmentCount> before;
    for (unsigned attachment = 0; attachment < kAttachmentCount; ++attachment)
        before[attachment] = shared.storeAction(attachment);
    parallel->setColorStoreAction(NVXStoreAction::DontCare, 0);
    parallel->setColorStoreAction(NVXStoreAction::Store, 8);
    for (NVXRenderCommandEncoder* encoder : {first.get(), second.get()}) {
        const Framebuffer& framebuffer = contextOf(*encoder).framebuffer();
        EXPECT_EQ(&framebuffer, &shared);
        EXPECT_EQ(framebuffer.storeAction(0), NVXStoreAction::DontCare);
        for (unsigned attachment = 1; attachment < kAttachmentCount; ++attachment)
            EXPECT_EQ(framebuffer.storeAction(attachment), before[attachment]) << attachment;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    parallel->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

// A resolve target that one sub-encoder gives after another one's command began, here after a split of the last
// sub-encoder: the command that stores the pass and resolves into the target lists it.
TEST_F(ParallelRenderEncoderTest, AResolveTargetGivenInOneSubEncoderIsListedByTheCommandThatResolves) {
    parallel->endEncoding();
    commit();
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    for (const bool depth : {false, true})
        for (const bool split : {false, true}) {
            SCOPED_TRACE(testing::Message() << (depth ? "depth" : "colour") << (split ? ", split" : ""));
            const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
            const ResolvedTarget depthTarget = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
            ASSERT_NO_FATAL_FAILURE(beginResolvingPass(depth, color, depthTarget));
            const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (split) second->insertSplit();
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (depth) {
                parallel->setDepthStoreAction(NVXStoreAction::MultisampleResolve);
                first->setDepthResolveTexture(depthTarget.resolved.get(), 0, 0, 0);
            } else {
                parallel->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
                first->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0);
            }
            first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            first->endEncoding();
            second->endEncoding();
            const auto commands = commitParallelPass();
            ASSERT_FALSE(commands.empty());
            EXPECT_FALSE(commands.back()->isSkipped);
            const NVXTexture& resolved = depth ? *depthTarget.resolved : *color.resolved;
            const std::optional<uint32_t> usage = commands.back()->usageOf(ZVKTexture::implOf(resolved).gpuAddress);
            ASSERT_TRUE(usage.has_value()) << commands.size() << " commands";
            EXPECT_EQ(*usage & 12, 12u);
        }
}

// The same at every size of the command's list: the command that resolves lists the target, or it does not run.
TEST_F(ParallelRenderEncoderTest, ACommandThatCannotListAResolveTargetGivenElsewhereDoesNotRun) {
    parallel->endEncoding();
    commit();
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    ASSERT_TRUE(pipeline);
    bool refused = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        const Submission submission = commitResolveGivenElsewhere(color, entries, false);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_FALSE(commands.empty());
        if (commands.back()->isSkipped) {
            refused = true;
            continue;
        }
        const std::optional<uint32_t> usage = commands.back()->usageOf(ZVKTexture::implOf(*color.resolved).gpuAddress);
        ASSERT_TRUE(usage.has_value());
        EXPECT_EQ(*usage & 12, 12u);
    }
    EXPECT_TRUE(refused) << "no list size refused the target";
}

// A sub-encoder whose command began before another one gave a resolve target, and that splits after it: the end of
// tile of the ended command names the target too, so that command lists it or does not run, at every list size.
TEST_F(ParallelRenderEncoderTest, ACommandThatASplitEndsAfterATargetIsGivenElsewhereListsIt) {
    parallel->endEncoding();
    commit();
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterSampleCount = 4; });
    ASSERT_TRUE(pipeline);
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        const Submission submission = commitResolveGivenElsewhere(color, entries, true);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // With room: the first sub-encoder's command, and the second's two.
        if (entries == 40) {
            EXPECT_EQ(renderCommands(submission).size(), 3u);
        }
    }
}

// Depth that one sub-encoder writes while its fragment program samples it goes through the device's buffer, whichever
// sub-encoder that is and whether the sub-encoders join one command or not: no command loses the depth written before.
TEST_F(ParallelRenderEncoderTest, DepthThatASubEncoderSamplesAndWritesIsBouncedAndReachesTheNextCommand) {
    parallel->endEncoding();
    commit();
    const Ref<NVXDepthStencilState> writes = useSampledAndWrittenDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVXTexture> depth = pass.depthAttachment.texture;
    struct Case {
        const char* name;
        size_t sampler;
        bool joined;  // else the second sub-encoder splits, and each has a command of its own
    };
    for (const Case& c : {Case{"joined, the head samples", 0, true}, Case{"joined, the follower samples", 1, true},
                          Case{"apart, the first samples", 0, false}, Case{"apart, the last samples", 1, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openParallelPass());
        const std::array<Ref<NVXRenderCommandEncoder>, 2> encoders{subEncoder(), subEncoder()};
        for (size_t index = 0; index < encoders.size(); ++index) {
            NVXRenderCommandEncoder& encoder = *encoders[index];
            encoder.setDepthStencilState(writes.get());
            encoder.setFragmentTexture(index == c.sampler ? depth.get() : nullptr, 0);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (!c.joined && index == 1) encoder.insertSplit();
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        const Ref<NVXBuffer> bounce = contextOf(*encoders[c.sampler]).depthReadWrite.buffer;
        ASSERT_TRUE(bounce);
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
        parallel->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<const Command*> commands;
        for (const Command& command : submission.commands) commands.push_back(&command);
        expectDepthBouncedThroughThePass(commands, bounce->gpuAddress());
        EXPECT_EQ(drawCounts(renderCommands(submission)), (std::vector<uint32_t>{3, 3, 3, 3}));
        // Joined: the one command, and its copy.
        if (c.joined) {
            ASSERT_EQ(submission.commands.size(), 2u);
            EXPECT_EQ(submission.commands[1].kind, CommandKind::FastRender);
        }
    }
}

// The copy back of a sub-encoder's bounced depth releases a waiter on that sub-encoder's fragment work: no command
// before it updates the fence, neither the joined command nor a part of its own that does not store.
TEST_F(ParallelRenderEncoderTest, TheCopyBackOfASubEncodersDepthCarriesItsFragmentUpdates) {
    parallel->endEncoding();
    commit();
    const Ref<NVXDepthStencilState> writes = useSampledAndWrittenDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVXTexture> depth = pass.depthAttachment.texture;
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t fence = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    struct Case {
        size_t sampler;
        bool joined;           // else the second sub-encoder splits, and each has a command of its own
        const char* expected;  // per command, R render or C copy back, and how often it updates the fence
    };
    for (const Case& c : {Case{0, true, "R0 C1"}, Case{1, true, "R0 C1"}, Case{0, false, "R0 C1 R0 R0"},
                          Case{1, false, "R0 R0 R0 C1"}}) {
        SCOPED_TRACE(testing::Message() << "joined " << c.joined << ", sampler " << c.sampler);
        ASSERT_TRUE(openParallelPass());
        const std::array<Ref<NVXRenderCommandEncoder>, 2> encoders{subEncoder(), subEncoder()};
        for (size_t index = 0; index < encoders.size(); ++index) {
            NVXRenderCommandEncoder& encoder = *encoders[index];
            encoder.setDepthStencilState(writes.get());
            encoder.setFragmentTexture(index == c.sampler ? depth.get() : nullptr, 0);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (!c.joined && index == 1) encoder.insertSplit();
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (index == c.sampler) encoder.updateFence(updated.get(), NVXRenderStages::Fragment);
        }
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
        parallel->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(kindsAndUpdates(submission, fence), c.expected);
    }
}

// The joined command of the sub-encoders starts the redirection of the depth that one of them samples and writes: when
// it is skipped as it ends (its fence table finds no room), no copy back puts the buffer that nothing wrote into the
// texture.
TEST_F(ParallelRenderEncoderTest, ASkippedJoinedCommandLeavesNothingToCopyBack) {
    parallel->endEncoding();
    commit();
    const Ref<NVXDepthStencilState> writes = useSampledAndWrittenDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVXTexture> depth = pass.depthAttachment.texture;
    const Ref<NVXFence> updated = device().newFence();
    size_t reached = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 6; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            ASSERT_TRUE(openParallelPass());
            const std::array<Ref<NVXRenderCommandEncoder>, 2> encoders{subEncoder(), subEncoder()};
            for (size_t index = 0; index < encoders.size(); ++index) {
                NVXRenderCommandEncoder& encoder = *encoders[index];
                encoder.setDepthStencilState(writes.get());
                encoder.setFragmentTexture(index == 1 ? depth.get() : nullptr, 0);
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder.updateFence(updated.get(), NVXRenderStages::Vertex);
            }
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
            failAllocation(nth, count);
            testing::internal::CaptureStderr();
            parallel->endEncoding();
            failAllocation(0);
            const Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            if (!commands[0]->isSkipped) continue;
            ++reached;
            expectNoCopyBackRuns(submission);
        }
    }
    EXPECT_GT(reached, 0u) << "no setting skipped the joined command as it ended";
}

// A parallel pass's head that ends the pass writes its software end of tile as the group is built, and may split
// there: when the command that then follows is lost, the command that the split ended ran, and the depth that it
// stored into the buffer is still copied back.
TEST_F(ParallelRenderEncoderTest, AHeadsCommandLostAfterItsEndOfTileSplitKeepsTheCopyBackOfTheCommandBeforeIt) {
    parallel->endEncoding();
    commit();
    const Ref<NVXTexture> depth = useEndOfTileTargetAndMultisampledDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVXDepthStencilState> writes =
        device().newDepthStencilStateWithDescriptor({"depth", NVXCompareFunction::Less, true});
    size_t lost = 0;
    for (const uint64_t refused : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << refused << " pool buffers refused");
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
        encoder->setDepthStencilState(writes.get());
        encoder->setFragmentTexture(depth.get(), 0);
        // The end of tile then needs a new buffer for the stream.
        drawToTheStreamsGrowthEdge(contextOf(*encoder).common.allocator,
                                   [&] { encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); });
        const Ref<NVXBuffer> bounce = contextOf(*encoder).depthReadWrite.buffer;
        ASSERT_TRUE(bounce);
        const uint64_t word = DepthStencilSurface::addressWord(bounce->gpuAddress());
        encoder->endEncoding();
        failPooledBuffer(1, refused);
        testing::internal::CaptureStderr();
        parallel->endEncoding();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        failPooledBuffer(0);

        lost += expectTheSplitsCopyBack(submission, word);
    }
    EXPECT_GT(lost, 0u) << "no setting lost the command after the split";
}

// A sub-encoder's cleared hint drops the pass's depth load only when no draw of the pass before it has read depth, the
// draws of the sub-encoders before it included: they come first in the command that loads.
TEST_F(ParallelRenderEncoderTest, AClearedHintKeepsTheLoadOfDepthThatAnEarlierSubEncoderRead) {
    parallel->endEncoding();
    commit();
    attachLoadedDepth(NVXTextureUsage::RenderTarget);
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    const Ref<NVXDepthStencilState> reads =
        device().newDepthStencilStateWithDescriptor({.depthCompareFunction = NVXCompareFunction::Less});
    const Ref<NVXDepthStencilState> ignores =
        device().newDepthStencilStateWithDescriptor({.depthCompareFunction = NVXCompareFunction::Always});
    constexpr size_t kDepthControl = offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common) +
                                     offsetof(ZVK3DCommandCommonRec, depthStencil) +
                                     offsetof(DepthStencilRegisters, control);
    // The joined command's depth and stencil controls. Sub-encoder `reader` draws reading depth, the other not; the
    // hint, in sub-encoder `hinted` if any, comes before that sub-encoder binds the state it draws with.
    const auto encode = [&](size_t reader, std::optional<size_t> hinted) {
        commandBuffer = device().newCommandQueue()->commandBuffer();
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(parallel);
        const std::array<Ref<NVXRenderCommandEncoder>, 2> encoders{subEncoder(), subEncoder()};
        for (size_t index = 0; index < encoders.size(); ++index) {
            encoders[index]->setDepthStencilState(ignores.get());
            if (hinted == index) encoders[index]->setDepthCleared();
            if (index == reader) encoders[index]->setDepthStencilState(reads.get());
            encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoders[index]->endEncoding();
        }
        const auto commands = commitParallelPass();
        EXPECT_EQ(commands.size(), 1u);
        return commands.empty() ? uint64_t{0} : commands[0]->body.at<uint64_t>(kDepthControl);
    };
    const struct {
        size_t reader, hinted;
        bool keepsLoad;
    } cases[] = {
        // Read after the hint, in the same sub-encoder or a later one: the hint holds.
        {0, 0, false},
        {1, 0, false},
        {1, 1, false},
        // The first sub-encoder's draw read depth before the second one's hint.
        {0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "reader " << c.reader << ", hint in " << c.hinted);
        const uint64_t loaded = encode(c.reader, std::nullopt);
        EXPECT_EQ(encode(c.reader, c.hinted) == loaded, c.keepsLoad);
    }
}

// A storing command that cannot list a resolve target given elsewhere is skipped as it ends: it takes no counter
// samples. Only a later group's command stores so, and the pass's first command has taken the starts: the trailing
// resolve command takes none again, whichever sub-encoder gives the target and however the list cuts the pass.
TEST_F(ParallelRenderEncoderTest, AStoringCommandSkippedForAResolveTargetTakesNoSamplesAndThePassTakesEachStartOnce) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904, kResolveSample = 904;
    ASSERT_NO_FATAL_FAILURE(sampleThePassesFromTheirDescriptor());
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterSampleCount = 4;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    size_t skippedBeforeTheResolve = 0;
    for (const bool followerGivesTarget : {false, true}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(std::to_string(entries) + " entries" +
                         (followerGivesTarget ? ", target in the follower" : ""));
            const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
            pass.colorAttachments[0].texture = nullptr;
            pass.depthAttachment.texture = depth.samples;
            pass.depthAttachment.loadAction = NVXLoadAction::Clear;
            pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
            shrinkResourceList(entries);
            ASSERT_TRUE(openParallelPass());
            const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
            NVXRenderCommandEncoder& giver = followerGivesTarget ? *second : *first;
            NVXRenderCommandEncoder& drawer = followerGivesTarget ? *first : *second;
            drawer.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            parallel->setDepthStoreAction(NVXStoreAction::StoreAndMultisampleResolve);
            giver.setDepthResolveTexture(depth.resolved.get(), 0, 0, 0);
            giver.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            first->endEncoding();
            second->endEncoding();
            testing::internal::CaptureStderr();
            parallel->endEncoding();
            const Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            const auto commands = renderCommands(submission);
            const auto resolve = std::ranges::find(submission.commands, CommandKind::FastRender, &Command::kind);
            // A skipped command leaves the starts of its samples to the next command.
            size_t vertexStarts = 0, fragmentStarts = 0;
            for (const Command* command : commands) {
                if (!command->isSkipped) {
                    vertexStarts += command->body.at<uint32_t>(kVertexSample + 4) == 0;
                    fragmentStarts += command->body.at<uint32_t>(kFragmentSample + 4) == 2;
                    continue;
                }
                EXPECT_EQ(command->body.at<uint32_t>(kVertexSample + 4), 0xFFFFFFFFu);
                EXPECT_EQ(command->body.at<uint32_t>(kFragmentSample + 4), 0xFFFFFFFFu);
            }
            const bool resolveRuns = resolve != submission.commands.end() && !resolve->isSkipped;
            if (resolveRuns) fragmentStarts += resolve->body.at<uint32_t>(kResolveSample + 4) == 2;
            EXPECT_LE(vertexStarts, 1u);
            EXPECT_LE(fragmentStarts, 1u);
            skippedBeforeTheResolve += !commands.empty() && commands.back()->isSkipped && resolveRuns;
        }
    }
    EXPECT_GT(skippedBeforeTheResolve, 0u) << "no storing command was skipped before a resolve that runs";
}

// A sub-encoder's samples are its own, placed by tools after its first draw: when its last command's full list refuses
// the sample buffer, no command of the group takes them, and the sub-encoder's end says they are lost, with a second
// sub-encoder after it or without.
TEST_F(ParallelRenderEncoderTest, ASubEncoderWhoseLastCommandCannotListTheSampleBufferReportsTheSamplesLost) {
    parallel->endEncoding();
    commit();
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    size_t lostInARunningCommand = 0;
    for (const bool another : {false, true}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (another ? ", another sub-encoder" : ""));
            shrinkResourceList(entries);
            ASSERT_TRUE(openParallelPass());
            testing::internal::CaptureStderr();
            const Ref<NVXRenderCommandEncoder> sampled = subEncoder();
            const Ref<NVXRenderCommandEncoder> next = another ? subEncoder() : nullptr;
            sampled->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            sampled->setNVXCounterSampleLocationWithBuffer(samples.get(), 5, 6, 2, 3);
            sampled->endEncoding();
            if (next) {
                next->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                next->endEncoding();
            }
            parallel->endEncoding();
            const Submission submission = commit();
            const std::string reported = testing::internal::GetCapturedStderr();
            shrinkResourceList(100000);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            lostInARunningCommand += expectSamplesLostOnlyWhereNoCommandTookThem(submission, reported);
        }
    }
    EXPECT_GT(lostInARunningCommand, 0u);
}

// The command that ends a sub-encoder's work carries the samples it placed. A follower that joins the head's command
// ends none: the head's takes the head's samples alone, so the follower's are said to be lost, never dropped unsaid.
// One that a split sent into a group of its own ends that group's command, which takes them. A command buffer that
// renders nothing by request means its samples to go untaken, so nothing is said of them there.
TEST_F(ParallelRenderEncoderTest, AFollowerThatJoinsTheHeadsCommandReportsTheSamplesItPlacedLost) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    constexpr const char* kLost =
        "the counter samples of a render encoder found no command to take them; they are lost";
    parallel->endEncoding();
    commit();
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    struct Case {
        const char* name;
        size_t sampler;
        bool splitFollower, rendersNothing, taken, reported;
    };
    for (const Case& c :
         {Case{"the head", 0, false, false, true, false}, Case{"a joined follower", 1, false, false, false, true},
          Case{"a follower in a group of its own", 1, true, false, true, false},
          Case{"a joined follower, rendering nothing", 1, false, true, false, false}}) {
        SCOPED_TRACE(c.name);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setSkipRender(c.rendersNothing);
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const std::array<Ref<NVXRenderCommandEncoder>, 2> encoders{subEncoder(), subEncoder()};
        for (size_t index = 0; index < encoders.size(); ++index) {
            NVXRenderCommandEncoder& encoder = *encoders[index];
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (index == c.sampler) {
                EXPECT_TRUE(encoder.setNVXCounterSampleLocationWithBuffer(samples.get(), 5, 6, 2, 3));
            }
            if (index == 1 && c.splitFollower) {
                encoder.insertSplit();
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder.endEncoding();
        }
        testing::internal::CaptureStderr();
        parallel->endEncoding();
        const Submission submission = commit();
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const std::vector<const Command*> commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), c.splitFollower ? 3u : 1u);
        const bool taken = std::ranges::any_of(commands, [&](const Command* command) {
            return !command->isSkipped && command->body.at<uint32_t>(kVertexSample + 8) == 6u &&
                   command->body.at<uint32_t>(kFragmentSample + 8) == 3u;
        });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(reported.find(kLost) != std::string::npos, c.reported) << reported;
    }
}

// The pass descriptor's samples are the pass's: its first command takes the start samples, and each command that runs
// the end ones, however many commands the sub-encoders' groups and splits make and however short the list or refused
// the allocations. A later group that took the starts again would overwrite them, and leave out the work before it.
TEST_F(ParallelRenderEncoderTest, OnlyThePassesFirstCommandTakesTheStartSamplesOfItsDescriptor) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    ASSERT_NO_FATAL_FAILURE(sampleThePassesFromTheirDescriptor());
    // A split head goes on in the joined command; a split follower ends its first command alone and heads a group.
    const std::pair<std::optional<size_t>, size_t> cases[] = {{{}, 1}, {0, 2}, {1, 3}, {2, 3}};
    for (const auto& [split, commandCount] : cases) {
        for (uint32_t pressure = 0; pressure <= 40 + 12; ++pressure) {
            // A short list, or else the nth allocation from the pass's first refused.
            const uint32_t entries = pressure <= 40 ? pressure : 0, refused = pressure <= 40 ? 0 : pressure - 40;
            SCOPED_TRACE((split ? "sub-encoder " + std::to_string(*split) + " splits, " : "no split, ") +
                         (entries ? std::to_string(entries) + " entries" : "allocation " + std::to_string(refused)));
            shrinkResourceList(entries ? entries : 100000);
            ASSERT_TRUE(openParallelPass());
            testing::internal::CaptureStderr();
            failAllocation(refused);
            drawInEach(3, split);
            const Submission submission = commit();
            failAllocation(0);
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const std::vector<const Command*> commands = renderCommands(submission);
            if (pressure == 0) {
                ASSERT_EQ(commands.size(), commandCount);
            }
            for (size_t index = 0; index < commands.size(); ++index) {
                SCOPED_TRACE("command " + std::to_string(index));
                const Command& command = *commands[index];
                // A skipped command takes no samples.
                const bool takesStarts = !command.isSkipped && index == 0;
                EXPECT_EQ(command.body.at<uint32_t>(kVertexSample + 4), takesStarts ? 0u : 0xFFFFFFFFu);
                EXPECT_EQ(command.body.at<uint32_t>(kFragmentSample + 4), takesStarts ? 2u : 0xFFFFFFFFu);
                if (!command.isSkipped) {
                    EXPECT_EQ(command.body.at<uint32_t>(kVertexSample + 8), 1u);
                    EXPECT_EQ(command.body.at<uint32_t>(kFragmentSample + 8), 3u);
                }
            }
        }
    }
    shrinkResourceList(100000);
}

// A skipped command takes no samples, so when the first sub-encoder's command is skipped, the next group, which cannot
// join it, begins the pass's samples: in the first of its commands that runs, though a split ended it before the pass
// did. Without end samples that command lists no sample buffer, and the starts it cannot take are reported lost rather
// than taken by a later command.
TEST_F(ParallelRenderEncoderTest, TheStartSamplesOfASkippedFirstSubEncoderGoToTheFirstCommandThatRuns) {
    // The commands that end after the first that ran move the bytes that it was written into.
    kernel().setMovesCommandMemory(true);
    ASSERT_NO_FATAL_FAILURE(sampleThePassesFromTheirDescriptor());
    for (const SkippedFirstPartRow& row : skippedFirstPartRows()) {
        SCOPED_TRACE(testing::Message() << (row.splits ? "splits" : "one command")
                                        << (row.sampledAtEnd ? "" : ", no end samples"));
        sampleThePassAtItsEnd(row.sampledAtEnd);
        ASSERT_TRUE(openParallelPass());
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        for (size_t index = 0; index < 3; ++index) encoders.push_back(subEncoder());
        for (size_t index = 0; index < 3; ++index) {
            encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (index == 0) static_cast<ZVKW9XFamilyRenderContext&>(*encoders[index]).context()->skipCurrentCommand();
            if (index == 1 && row.splits) {
                encoders[index]->insertSplit();
                encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            }
            encoders[index]->endEncoding();
        }
        testing::internal::CaptureStderr();
        parallel->endEncoding();
        const Submission submission = commit();
        const std::string reported = testing::internal::GetCapturedStderr();
        const std::vector<const Command*> commands = renderCommands(submission);
        expectSamplesOfRow(commands, reported, row);
    }
}

// A first sub-encoder whose command is lost before it draws would leave the pass's clear to no command, for the next
// group reloads its tiles: the pass begins again in a fresh command, which clears, and which the others join. A pass
// into targets that keep nothing between commands cannot begin again: its clear is lost, and that is said.
TEST_F(ParallelRenderEncoderTest, AnEmptyFirstSubEncoderWhoseCommandIsLostLeavesTheClearToTheJoinedCommand) {
    parallel->endEncoding();
    commit();
    const NVXRenderPassDescriptor plain = pass;
    for (const bool memoryless : {false, true}) {
        SCOPED_TRACE(testing::Message() << "memoryless " << memoryless);
        pass = plain;
        if (memoryless) useMemorylessColorTarget();
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        ASSERT_TRUE(openParallelPass());
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        testing::internal::CaptureStderr();
        // The first sub-encoder's command finds no context-state buffer as it begins.
        narrowPoolClassBuffer(toUnderlying(Pool::ContextState), 0);
        failPoolClassBuffer(toUnderlying(Pool::ContextState), 2);
        encoders.push_back(subEncoder());
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        for (size_t index = 1; index < 3; ++index) encoders.push_back(subEncoder());
        for (size_t index = 0; index < 3; ++index) {
            if (index > 0) encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoders[index]->endEncoding();
        }
        parallel->endEncoding();
        const std::string reported = testing::internal::GetCapturedStderr();
        const std::vector<Submission> submissions{commit()};
        const std::vector<const Command*> running = runningAndLost(submissions).running;
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0]->stream.draws.size(), 2u);
        EXPECT_EQ(skipReportsIn(reported), memoryless ? 1u : 0u) << reported;
        if (memoryless) continue;
        EXPECT_TRUE(startsWithTheLoadActions(*running[0]));
        EXPECT_EQ(running[0]->body.at<uint8_t>(kReloadsTiles), 0);
    }
}

// A first sub-encoder whose command is lost after it drew is said once, as its command ends, whether or not the pass
// may begin again: its targets may keep nothing between commands, or its pipeline may fix the object tags.
TEST_F(ParallelRenderEncoderTest, AFirstSubEncoderLostAfterItDrewIsReportedOnce) {
    enum class Why { Plain, Memoryless, ISPIdentity };
    parallel->endEncoding();
    commit();
    const NVXRenderPassDescriptor plain = pass;
    const Ref<NVXRenderPipelineState> tagged =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
    ASSERT_TRUE(tagged);
    for (const Why why : {Why::Plain, Why::Memoryless, Why::ISPIdentity}) {
        SCOPED_TRACE(testing::Message() << "case " << int(why));
        pass = plain;
        if (why == Why::Memoryless) useMemorylessColorTarget();
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
        if (why == Why::ISPIdentity) first->setRenderPipelineState(tagged.get());
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        static_cast<ZVKW9XFamilyRenderContext&>(*first).context()->skipCurrentCommand();
        first->endEncoding();
        second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        second->endEncoding();
        testing::internal::CaptureStderr();
        parallel->endEncoding();
        const std::string reported = testing::internal::GetCapturedStderr();
        const std::vector<Submission> submissions{commit()};
        const std::vector<const Command*> running = runningAndLost(submissions).running;
        ASSERT_EQ(running.size(), 1u);
        ASSERT_EQ(running[0]->stream.draws.size(), 1u);
        EXPECT_EQ(running[0]->stream.draws[0].count, 6u);
        EXPECT_EQ(skipReportsIn(reported), 1u) << reported;
    }
}

// A pipeline that fixes the object tags does so for the whole pass, whichever sub-encoder binds it: the joined command
// says so, and reloads its tiles where a later sub-encoder's pipeline fixes other tags, or none.
TEST_F(ParallelRenderEncoderTest, TheJoinedCommandTakesTheObjectTagsOfAPipelineThatAnySubEncoderBinds) {
    constexpr size_t kObjectTags = 0x480;
    parallel->endEncoding();
    commit();
    const Ref<NVXRenderPipelineState> five =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
    const Ref<NVXRenderPipelineState> six =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 6; });
    ASSERT_TRUE(five && six);
    const struct {
        const char* name;
        std::array<NVXRenderPipelineState*, 2> parts;  // null keeps the default pipeline
        uint64_t objectTags;
        uint8_t reloads;
    } rows[] = {
        {"none", {nullptr, nullptr}, 0x100000, 0},
        {"the follower", {nullptr, five.get()}, 0x11FFFF, 0},
        {"the head, then none", {five.get(), nullptr}, 0x11FFFF, 1},
        {"both alike", {five.get(), five.get()}, 0x11FFFF, 1},
        {"both apart", {five.get(), six.get()}, 0x11FFFF, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> first = subEncoder(), second = subEncoder();
        for (size_t part = 0; part < row.parts.size(); ++part) {
            NVXRenderCommandEncoder& encoder = part == 0 ? *first : *second;
            if (row.parts[part]) encoder.setRenderPipelineState(row.parts[part]);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder.endEncoding();
        }
        const std::vector<const Command*> commands = commitParallelPass();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint64_t>(kObjectTags), row.objectTags);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kReloadsTiles), row.reloads);
    }
}

// Sub-encoders of a pass with visibility results that none of them counts: each jumps over its clear, the head's at the
// end of the pass and each follower's where it joins the head's command.
TEST_F(ParallelRenderEncoderTest, EachSubEncoderCountsTheClearItSkips) {
    parallel->endEncoding();
    commit();
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    ASSERT_TRUE(openParallelPass());
    std::vector<Ref<NVXRenderCommandEncoder>> encoders;
    for (int index = 0; index < 3; ++index) {
        encoders.push_back(subEncoder());
        encoders.back()->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoders.back()->endEncoding();
    }
    parallel->endEncoding();
    for (const auto& encoder : encoders) EXPECT_EQ(encoder->commandBatchIdOffset(), 1u);

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(renderCommands(submission).size(), 1u);
}

namespace {

// A device whose options ask that contents a pass would leave undefined be kept. They are read as the device is made.
class PatchModeTest : public DeviceFixture {
protected:
    PatchModeTest() { Platform::setEnvironmentVariable("NVX_COMPAT_LOAD_ACTION", "1"); }
    ~PatchModeTest() override { Platform::setEnvironmentVariable("NVX_COMPAT_LOAD_ACTION", std::nullopt); }
    static const AttachmentMasks& masksOf(NVXRenderCommandEncoder& encoder) {
        return static_cast<ZVKW9XFamilyRenderContext&>(encoder).context()->framebuffer().masks();
    }
};

// The render encoder patches the pass; a parallel render encoder's pass is built without patching.
TEST_F(PatchModeTest, TheParallelRenderEncoderDoesNotPatchUndefinedContents) {
    NVXRenderPassDescriptor descriptor;
    descriptor.colorAttachments[0].texture =
        device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                           .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                           .width = 64,
                                           .height = 64,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .usage = NVXTextureUsage::RenderTarget});
    descriptor.colorAttachments[0].loadAction = NVXLoadAction::DontCare;
    descriptor.colorAttachments[0].storeAction = NVXStoreAction::DontCare;
    const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();

    const Ref<NVXRenderCommandEncoder> render = commandBuffer->renderCommandEncoderWithDescriptor(descriptor);
    ASSERT_TRUE(render);
    EXPECT_EQ(masksOf(*render).load, 1u);
    EXPECT_EQ(masksOf(*render).unknownStore, 1u);
    render->endEncoding();

    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(descriptor);
    ASSERT_TRUE(parallel);
    const Ref<NVXRenderCommandEncoder> sub = parallel->renderCommandEncoder();
    ASSERT_TRUE(sub);
    EXPECT_EQ(masksOf(*sub).load, 0u);
    EXPECT_EQ(masksOf(*sub).unknownStore, 0u);
    sub->endEncoding();
    parallel->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    takeSubmission();
}

}  // namespace

namespace {

// Under any size of the kernel's list, a sub-encoder's draw runs only in a command that lists every set the sub-encoder
// used before it: the head's, when the follower's entries fit beside the head's, else the follower's own, which may be
// split or skipped. Sets used again before a split are listed again in the command after it.
TEST_F(ParallelRenderEncoderTest, ASubEncodersDrawRunsOnlyWhereEverySetUsedBeforeItIsListed) {
    parallel->endEncoding();
    commit();
    constexpr size_t kSets = 8;
    std::vector<Ref<NVXBuffer>> buffers;
    std::vector<Ref<NVXResidencySet>> sets;
    std::vector<NVXResidencySet*> used;
    for (size_t index = 0; index < kSets; ++index) {
        buffers.push_back(device().newBufferWithLength(1 << 16, {}));
        sets.push_back(device().newResidencySetWithDescriptor({}, nullptr));
        sets.back()->addAllocation(buffers.back().get());
        sets.back()->commit();
        used.push_back(sets.back().get());
    }
    bool joined = false, alone = false;
    for (const bool splits : {false, true}) {
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, split " << splits);
            shrinkResourceList(entries);
            ASSERT_TRUE(openParallelPass());
            const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            head->endEncoding();
            follower->useResidencySets(used);
            follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            if (splits) {
                follower->useResidencySets(used);
                follower->insertSplit();
                follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
            }
            follower->endEncoding();
            parallel->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const Draw& draw : command->stream.draws) {
                    if (draw.count == 3) continue;
                    (command->stream.draws.front().count == 3 ? joined : alone) = true;
                    for (size_t index = 0; index < kSets; ++index) {
                        EXPECT_EQ(command->usagesOf(*sets[index]), std::vector<uint32_t>{21}) << draw.count;
                        EXPECT_TRUE(submission.reaches(*command, buffers[index]->gpuAddress())) << draw.count;
                    }
                }
            }
        }
    }
    // The follower's draws ran both in the head's command and in commands of their own.
    EXPECT_TRUE(joined);
    EXPECT_TRUE(alone);
}

}  // namespace

namespace {

// What a submission runs, command by command: "dispatch" for one thread, "map" for the 32 × 32 launch that maps a
// sparse texture's first 128 × 128 texels, "fill" for a buffer fill of 64 bytes, "draw n" for a draw of n vertices.
std::vector<std::string> workOf(const Submission& submission) {
    std::vector<std::string> work;
    for (const Command& command : submission.commands) {
        if (command.isSkipped) continue;
        for (const Launch& launch : command.stream.launches)
            work.push_back(launch.grid[0] == 1 ? "dispatch" : launch.grid[0] == 32 ? "map" : "fill");
        for (const Draw& draw : command.stream.draws) work.push_back("draw " + std::to_string(draw.count));
    }
    return work;
}

// An encoder made on the parent while the pass is open is reported, and given. Whatever it encodes, the submission
// stays whole and runs all of the work. The pass's commands go in at its end, after those of an encoder that has ended
// beside it. An encoder that still holds a command open there goes first, and work that follows the pass, even of the
// same kind, comes after the pass.
TEST_F(ParallelRenderEncoderTest, AnEncoderMadeBesideThePassLosesNoWork) {
    parallel->endEncoding();
    commit();
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(1 << 16, {});
    NVXComputePipelineDescriptor compute;
    compute.computeFunction =
        device().newLibraryWithDescription({{{.name = "k"}}})->newFunctionWithDescriptor({.name = "k"}, nullptr);
    Ref<NVXError> error;
    const Ref<NVXComputePipelineState> kernel =
        device().newComputePipelineStateWithDescriptor(&compute, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(kernel);
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    const Ref<NVXTexture> sparse =
        heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 1024,
                                        .height = 1024,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const auto fill = [&](uint64_t offset) {
        const Ref<NVXBlitCommandEncoder> blit = commandBuffer->blitCommandEncoder();
        blit->fillBuffer(buffer.get(), {offset, 64}, 1);
        blit->endEncoding();
    };
    const auto dispatch = [&] {
        const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreads({1, 1, 1}, {1, 1, 1});
        encoder->endEncoding();
    };
    // Makes the other encoder, and gives what encodes its work and what ends it.
    using Other = std::pair<std::function<void()>, std::function<void()>>;
    const std::function<Other()> others[] = {
        [&] {
            const Ref<NVXBlitCommandEncoder> blit = commandBuffer->blitCommandEncoder();
            return Other{[=, &buffer] { blit->fillBuffer(buffer.get(), {64, 64}, 2); }, [=] { blit->endEncoding(); }};
        },
        [&] {
            const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
            return Other{[=, &kernel] {
                             encoder->setComputePipelineState(kernel.get());
                             encoder->dispatchThreads({1, 1, 1}, {1, 1, 1});
                         },
                         [=] { encoder->endEncoding(); }};
        },
        [&] {
            const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
            return Other{[=, this] {
                             encoder->setRenderPipelineState(pipeline.get());
                             encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 12);
                         },
                         [=] { encoder->endEncoding(); }};
        },
        [&] {
            const Ref<NVXResourceStateCommandEncoder> encoder = commandBuffer->resourceStateCommandEncoder();
            return Other{[=, &sparse] {
                             encoder->updateTextureMapping(sparse.get(), NVXSparseMappingMode::Map,
                                                           NVXRegionMake2D(0, 0, 128, 128), 0, 0);
                         },
                         [=] { encoder->endEncoding(); }};
        },
        [&] {
            const Ref<NVXParallelRenderCommandEncoder> other =
                commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            return Other{[=, this] {
                             const Ref<NVXRenderCommandEncoder> sub = other->renderCommandEncoder();
                             sub->setRenderPipelineState(pipeline.get());
                             sub->drawPrimitives(NVXPrimitiveType::Triangle, 0, 12);
                             sub->endEncoding();
                         },
                         [=] { other->endEncoding(); }};
        },
    };
    // When the other encoder encodes its work and when it ends, against the pass's end.
    enum Timing { BothBeforeAnySubEncoder, BothWhileASubEncoderIsOpen, BothAfter, WorkBeforeEndAfter };
    using Work = std::array<std::vector<std::string>, 5>;
    // The other encoder has ended before the pass does.
    const Work endedFirst{{{"fill", "fill", "draw 3", "fill", "dispatch"},
                           {"fill", "dispatch", "draw 3", "dispatch", "fill"},
                           {"fill", "draw 12", "draw 3", "dispatch", "fill"},
                           {"fill", "map", "draw 3", "dispatch", "fill"},
                           {"fill", "draw 12", "draw 3", "dispatch", "fill"}}};
    const Work expected[] = {
        endedFirst,
        endedFirst,
        // A blit or a mapping begins its command at its first operation, and the next blit continues it; the others
        // begin theirs as they are made.
        {{{"fill", "draw 3", "fill", "fill", "dispatch"},
          {"fill", "dispatch", "draw 3", "dispatch", "fill"},
          {"fill", "draw 12", "draw 3", "dispatch", "fill"},
          {"fill", "draw 3", "map", "dispatch", "fill"},
          {"fill", "draw 3", "draw 12", "dispatch", "fill"}}},
        {{{"fill", "fill", "draw 3", "fill", "dispatch"},
          {"fill", "dispatch", "draw 3", "dispatch", "fill"},
          {"fill", "draw 12", "draw 3", "dispatch", "fill"},
          {"fill", "map", "draw 3", "dispatch", "fill"},
          {"fill", "draw 3", "draw 12", "dispatch", "fill"}}},
    };
    for (const Timing timing : {BothBeforeAnySubEncoder, BothWhileASubEncoderIsOpen, BothAfter, WorkBeforeEndAfter}) {
        for (size_t kind = 0; kind < std::size(others); ++kind) {
            SCOPED_TRACE(testing::Message() << "timing " << timing << ", encoder " << kind);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            fill(0);
            parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            Ref<NVXRenderCommandEncoder> sub;
            if (timing == BothWhileASubEncoderIsOpen) sub = subEncoder();
            const auto [work, end] = others[kind]();
            std::vector<std::string> messages;
            for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
            EXPECT_THAT(messages, testing::ElementsAre("A command encoder is already encoding to this command buffer"));
            if (timing != BothAfter) work();
            if (timing < BothAfter) end();
            if (!sub) sub = subEncoder();
            sub->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            sub->endEncoding();
            parallel->endEncoding();
            if (timing == BothAfter) work();
            if (timing >= BothAfter) end();
            // An encoder of the other's kind comes first, so that a parked one is asked to coalesce.
            if (kind == 0) {
                fill(128);
                dispatch();
            } else {
                dispatch();
                fill(128);
            }
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(workOf(submission), expected[timing].at(kind));
        }
    }
}

// The pass's commands that wait for an encoder made beside it take the first-command mark when that encoder's command
// is passed over, and leave it to that command when it runs.
TEST_F(ParallelRenderEncoderTest, TheFirstCommandMarkFindsTheFirstCommandThatRunsBesideAWaitingPass) {
    parallel->endEncoding();
    commit();
    NVXComputePipelineDescriptor compute;
    compute.computeFunction =
        device().newLibraryWithDescription({{{.name = "k"}}})->newFunctionWithDescriptor({.name = "k"}, nullptr);
    Ref<NVXError> error;
    const Ref<NVXComputePipelineState> kernel =
        device().newComputePipelineStateWithDescriptor(&compute, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(kernel);
    for (const bool dispatches : {false, true}) {
        SCOPED_TRACE(dispatches);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        // Its command begins at once, ahead of the pass's, and an empty one is passed over.
        const Ref<NVXComputeCommandEncoder> beside = commandBuffer->computeCommandEncoder();
        if (dispatches) {
            beside->setComputePipelineState(kernel.get());
            beside->dispatchThreads({1, 1, 1}, {1, 1, 1});
        }
        const Ref<NVXRenderCommandEncoder> sub = subEncoder();
        sub->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        sub->insertSplit();
        sub->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        sub->endEncoding();
        parallel->endEncoding();
        beside->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<std::pair<CommandKind, bool>> run;
        for (const Command& command : submission.commands) {
            if (!command.isSkipped) run.emplace_back(command.kind, command.isFirst);
        }
        if (dispatches) {
            EXPECT_THAT(
                run, testing::ElementsAre(std::pair(CommandKind::Compute, true), std::pair(CommandKind::Render, false),
                                          std::pair(CommandKind::Render, false)));
        } else {
            EXPECT_THAT(
                run, testing::ElementsAre(std::pair(CommandKind::Render, true), std::pair(CommandKind::Render, false)));
        }
    }
}

// A device on which the runtime leaves unknown stores to the driver, kept unless the next pass decides otherwise.
class RuntimeStoresTest : public DeviceFixture {
protected:
    RuntimeStoresTest() {
        NVXOverrideDeviceCreationFlags(
            CreationFlags::of({CreationFlag::RuntimeAttachmentAction0, CreationFlag::CompatStoreAction}).word);
        Platform::startRecordingEvents();
        Platform::startTracing();
    }
    ~RuntimeStoresTest() override { NVXOverrideDeviceCreationFlags(std::nullopt); }
    NVXRenderPassDescriptor passInto(NVXStoreAction store) {
        NVXRenderPassDescriptor pass;
        pass.colorAttachments[0].texture =
            device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                               .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                               .width = 64,
                                               .height = 64,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                               .usage = NVXTextureUsage::RenderTarget});
        pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
        pass.colorAttachments[0].storeAction = store;
        return pass;
    }
};

// A render pass made beside a parallel pass, and parked after that pass has ended, runs before the parallel pass's
// commands. The render pass made next comes after them, so it does not decide the parked pass's stores, which are kept
// as those of a render pass that a parallel pass follows.
TEST_F(RuntimeStoresTest, AStoreThatAParallelPassMayLoadIsKept) {
    constexpr uint32_t kColorActions = 323;
    const NVXRenderPassDescriptor beside = passInto(NVXStoreAction::Unknown), after = passInto(NVXStoreAction::Store);
    NVXRenderPassDescriptor parallelPass = beside;
    parallelPass.colorAttachments[0].storeAction = NVXStoreAction::Store;
    const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(parallelPass);
    ASSERT_TRUE(parallel);
    const Ref<NVXRenderCommandEncoder> render = commandBuffer->renderCommandEncoderWithDescriptor(beside);
    ASSERT_TRUE(render);
    parallel->endEncoding();
    render->endEncoding();
    commandBuffer->renderCommandEncoderWithDescriptor(after)->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());

    const uint64_t encoderID = static_cast<ZVKW9XFamilyRenderContext&>(*render).globalTraceObjectID();
    std::vector<uint64_t> stores;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.code == kColorActions && event.arguments[1] == encoderID) stores.push_back(event.arguments[3]);
    }
    EXPECT_THAT(stores, testing::ElementsAre(1u));
}

// Sub-encoders, one of which splits or one of which draws nothing, with every pool buffer refused from some point on,
// or a long run of them: nothing ends the process, the commands that run are well formed, and a lost command hands the
// first-command mark on. A sub-encoder that draws nothing joins the group even when its command could not begin, so
// its stream may have had no buffer to link from or into, even where a later request got one.
TEST_F(ParallelRenderEncoderTest, EveryPoolBufferRefusedFromSomePointOnGivesAWellFormedSubmission) {
    parallel->endEncoding();
    commit();
    const std::function<void()> arrangements[] = {
        [&] { drawInEach(4, 1); },
        [&] {
            std::vector<Ref<NVXRenderCommandEncoder>> encoders;
            for (size_t index = 0; index < 4; ++index) encoders.push_back(subEncoder());
            for (size_t index = 0; index < 4; ++index) {
                if (index != 2) encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoders[index]->endEncoding();
            }
            parallel->endEncoding();
        },
    };
    for (size_t arrangement = 0; arrangement < std::size(arrangements); ++arrangement) {
        for (const uint64_t count : {HxKernel::kUntilToldOtherwise, uint64_t{40}}) {
            for (uint64_t nth = 1; nth <= 64; ++nth) {
                SCOPED_TRACE(testing::Message()
                             << "arrangement " << arrangement << ", " << count << " pool buffers refused from " << nth);
                failPooledBuffer(nth, count);
                ASSERT_TRUE(openParallelPass());
                arrangements[arrangement]();
                const Submission submission = commit();
                failPooledBuffer(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                bool seenRunning = false;
                for (const Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    EXPECT_EQ(command.isFirst, !seenRunning);
                    seenRunning = true;
                }
            }
        }
    }
}

// A sub-encoder whose command could not begin has nothing to link into or from, and the merged command would lose the
// draws of the sub-encoders beside it: it stands alone, wherever it is, and the pass goes on around it as it does
// around a limit.
TEST_F(ParallelRenderEncoderTest, ASubEncoderThatCouldNotBeginLosesNoDrawOfTheOthers) {
    parallel->endEncoding();
    commit();
    for (size_t lost = 0; lost < 3; ++lost) {
        SCOPED_TRACE(testing::Message() << "sub-encoder " << lost << " could not begin");
        ASSERT_TRUE(openParallelPass());
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        std::vector<uint32_t> drawn;
        for (size_t index = 0; index < 3; ++index) {
            if (index == lost) failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
            encoders.push_back(subEncoder());
            failPooledBuffer(0);
            if (index == lost) continue;
            const uint32_t count = 3 * static_cast<uint32_t>(index + 1);
            encoders.back()->drawPrimitives(NVXPrimitiveType::Triangle, 0, count);
            drawn.push_back(count);
        }
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
        parallel->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<const Command*> running;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, running.empty());
            running.push_back(&command);
        }
        EXPECT_EQ(drawCounts(running), drawn);
    }
}

}  // namespace

namespace {

// With a mutable rate map the GPU patches each scissor record that a draw reads; a follower's draws read the copies
// of its records in the joined command, so its patches must reach those.
TEST_F(ParallelRenderEncoderTest, AJoinedFollowersRatePatchesReachTheScissorsItsDrawsRead) {
    pass.rasterizationRateMap = mutableRateMap();
    ASSERT_TRUE(pass.rasterizationRateMap);
    parallel->endEncoding();
    commit();
    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    std::vector<uint64_t> patches;
    for (NVXRenderCommandEncoder* encoder : {head.get(), follower.get()}) {
        DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
        const uint8_t* const before = allocator.getPointer(Pool::RatePatches);
        encoder->setScissorRect({encoder == head.get() ? 0u : 4u, 4, 16, 16});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, encoder == head.get() ? 3 : 6);
        std::ranges::copy(scissorPatchesSince(allocator, before), std::back_inserter(patches));
        encoder->endEncoding();
    }
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::set<uint64_t> patched = patchTargets(submission, patches);
    size_t drawn = 0;
    for (const Draw& draw : commands[0]->stream.draws) {
        if (draw.primitiveCode == 0) continue;
        ++drawn;
        EXPECT_TRUE(patched.contains(scissorReadBy(*commands[0], draw))) << draw.count;
    }
    EXPECT_EQ(drawn, 2u);
}

}  // namespace

namespace {

// The parent's sideband, nearly full of an earlier pass's fence tables, must grow to take the parallel pass's, and
// the growth is refused: the pass's commands cannot run as encoded, so they are skipped, and the rest goes on.
TEST_F(ParallelRenderEncoderTest, ARefusedSidebandGrowthSkipsTheCopiedCommands) {
    parallel->endEncoding();
    commit();
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 493; ++index) fences.push_back(device().newFence());
    size_t refused = 0;
    for (uint64_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> plain = begin();
        for (size_t index = 0; index < 492; ++index) plain->waitForFence(fences[index].get(), NVXRenderStages::Vertex);
        plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        plain->endEncoding();
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const Ref<NVXRenderCommandEncoder> sub = subEncoder();
        sub->waitForFence(fences.back().get(), NVXRenderStages::Vertex);
        sub->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        sub->endEncoding();
        failAllocation(nth, 1);
        parallel->endEncoding();
        failAllocation(0);
        const Submission submission = commit();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_FALSE(commands[0]->isSkipped);
        EXPECT_TRUE(commands[0]->isFirst);
        EXPECT_FALSE(commands[1]->isFirst);
        refused += commands[1]->isSkipped;
    }
    // One of the refusals falls on the sideband's growth.
    EXPECT_EQ(refused, 1u);
}

}  // namespace

namespace {

// A parallel pass whose last sub-encoder's command is lost still stores and resolves, in a fresh command that reloads
// what the sub-encoders before it stored.
TEST_F(ParallelRenderEncoderTest, APassWhoseLastSubEncoderIsLostStillStoresInACommandThatRuns) {
    // A command that ends a split runs the split's end-of-tile programs; the one that ends the pass, its own.
    constexpr size_t kEndOfTile = offsetof(ZVKRenderCommandRec, fragment.common.programs.endOfTile);
    constexpr size_t kSplitEndOfTile = offsetof(ZVKRenderCommandRec, fragment.splitPrograms.endOfTile);
    constexpr size_t kEndOfTileBytes = sizeof(ZVKRenderCommandRec{}.fragment.common.programs.endOfTile);
    parallel->endEncoding();
    commit();
    useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
    ASSERT_TRUE(pipeline);

    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> first = subEncoder();
    failPooledBuffer(1, HxKernel::kUntilToldOtherwise);
    const Ref<NVXRenderCommandEncoder> lost = subEncoder();
    lost->endEncoding();
    failPooledBuffer(0);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    parallel->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<uint32_t> drawn;
    size_t storing = 0;
    for (const Command* command : renderCommands(submission)) {
        if (command->isSkipped) continue;
        storing += std::memcmp(command->body.bytes.data() + kEndOfTile, command->body.bytes.data() + kSplitEndOfTile,
                               kEndOfTileBytes) != 0;
        for (const Draw& draw : command->stream.draws) drawn.push_back(draw.count);
    }
    EXPECT_EQ(storing, 1u) << "the pass's store actions run once";
    EXPECT_EQ(drawn, std::vector<uint32_t>{3});
}

// Each sub-encoder that is lost after the first ran ends a group of its own, and a group learns from the one before it
// that a command of the pass ran, which it hands on: a pass of three sub-encoders is still resolved where every command
// of the second and the third is lost, for the first stored its samples. Every pool buffer is refused from the nth that
// the second sub-encoder takes on; the resolve command is encoded exactly when a render command ran (it runs only
// where its own pools are given).
TEST_F(ParallelRenderEncoderTest, APassIsResolvedWhereOnlyItsFirstSubEncoderRan) {
    parallel->endEncoding();
    commit();
    bool lostAfterTheFirstRan = false;
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE(testing::Message() << "pool buffers from " << nth);
        useResolvedDepthOnlyTarget();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(openParallelPass());
        for (uint32_t index = 0; index < 3; ++index) {
            if (index == 1) failPooledBuffer(nth, 1000);
            const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        parallel->endEncoding();
        const Submission submission = commit();
        failPooledBuffer(0);
        expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, testing::internal::GetCapturedStderr());
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_FALSE(commands.empty());
        const bool anyRan = std::ranges::any_of(commands, [](const Command* c) { return !c->isSkipped; });
        const bool resolveEncoded = std::ranges::any_of(
            submission.commands, [](const Command& c) { return c.kind == CommandKind::FastRender; });
        EXPECT_EQ(resolveEncoded, anyRan);
        // The first sub-encoder's command runs alone, and those of the two after it, in groups of their own, are lost.
        lostAfterTheFirstRan |=
            commands.size() >= 3 && !commands[0]->isSkipped &&
            std::all_of(commands.begin() + 1, commands.end(), [](const Command* c) { return c->isSkipped; });
    }
    EXPECT_TRUE(lostAfterTheFirstRan);
}

// The joined command's hint that its fragments sample only linear memory holds for what every sub-encoder bound.
TEST_F(ParallelRenderEncoderTest, TheJoinedCommandsTextureHintCountsWhatEverySubEncoderSamples) {
    constexpr size_t kTextureHints = 0x7F9;
    parallel->endEncoding();
    commit();
    fragmentFunction.textures = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    NVXTextureDescriptor sampled{.textureType = NVXTextureType::Type2D,
                                 .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                 .width = 64,
                                 .height = 64,
                                 .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> twiddled = device().newTextureWithDescriptor(sampled);
    const Ref<NVXBuffer> memory = device().newBufferWithLength(64 * 256, {});
    const Ref<NVXTexture> linear = memory->newTextureWithDescriptor(sampled, 0, 256);
    ASSERT_TRUE(twiddled && linear);
    struct Case {
        NVXTexture *head, *follower;
        uint8_t hint;
    };
    for (const Case& c : {Case{linear.get(), twiddled.get(), 0}, Case{twiddled.get(), linear.get(), 0},
                          Case{linear.get(), linear.get(), 2}, Case{nullptr, linear.get(), 2}}) {
        SCOPED_TRACE(testing::Message() << (c.head == linear.get()) << " " << (c.follower == linear.get()));
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        for (const auto& [encoder, texture] : {std::pair(head.get(), c.head), std::pair(follower.get(), c.follower)}) {
            encoder->setFragmentTexture(texture, 0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        parallel->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureHints), c.hint);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureHints + 1), c.hint);
    }
}

// A follower that draws nothing under a mutable rate map gives its patch draw no record: the joined stream jumps
// over it, and the follower counts the draw it skipped.
TEST_F(ParallelRenderEncoderTest, AnEmptyFollowersPatchDrawIsJumpedOver) {
    parallel->endEncoding();
    commit();
    pass.rasterizationRateMap = mutableRateMap();
    ASSERT_TRUE(pass.rasterizationRateMap);
    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    follower->endEncoding();
    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), 1u);
    std::vector<uint32_t> patchCounts;
    for (const Draw& draw : commands[0]->stream.draws)
        if (draw.primitiveCode == 0) patchCounts.push_back(draw.count);
    // The head's, with its scissor and viewport records.
    EXPECT_THAT(patchCounts, testing::ElementsAre(testing::Gt(0u)));
    EXPECT_EQ(head->commandBatchIdOffset(), 0u);
    EXPECT_EQ(follower->commandBatchIdOffset(), 1u);
}

}  // namespace

namespace {
using ParallelVisibilityClearTest = RenderPassFixture;

// An offset whose entry finds the visibility pool refused, in the open command and again in the one that the split
// begins, is cleared when its sub-encoder ends with no draw after it: the sub-encoder begins a command for it while it
// can, which the next sub-encoder then goes on from. A sub-encoder that its thread never ended is still joined into the
// pass, and the parallel end clears its offset as its own end would have.
TEST_F(ParallelVisibilityClearTest, ASubEncoderClearsAnOffsetWhoseEntryWasRefused) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    for (const bool ended : {true, false})
        for (const uint64_t refusals : {1, 2, 6}) {
            SCOPED_TRACE(testing::Message() << refusals << " refused" << (ended ? "" : ", never ended"));
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const Ref<NVXParallelRenderCommandEncoder> parallel =
                commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            const Ref<NVXRenderCommandEncoder> first = parallel->renderCommandEncoder();
            const Ref<NVXRenderCommandEncoder> second = parallel->renderCommandEncoder();
            first->setRenderPipelineState(pipeline.get());
            second->setRenderPipelineState(pipeline.get());
            first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            contextOf(*first).common.allocator.retireBuffer(Pool::Visibility);
            failPooledBuffer(1, refusals);
            first->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
            failPooledBuffer(0);
            if (ended) first->endEncoding();
            second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            second->endEncoding();
            parallel->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint16_t> cleared;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const StreamRecord& record : command->stream.records) {
                    if (record.words.size() < 3 || (record.words[0] & 0xFFFFFF00) != 0x61F30300) continue;
                    const uint64_t entries = (uint64_t{record.words[0] & 0xFF} << 32) | record.words[1];
                    const Record bytes = submission.read(entries, 2 * record.words[2]);
                    for (uint32_t entry = 0; entry < record.words[2]; ++entry)
                        cleared.push_back(bytes.at<uint16_t>(2 * entry));
                }
            }
            EXPECT_THAT(cleared, testing::Contains(10));
        }
}
}  // namespace

namespace {

// A group whose command is skipped as the parallel end joins it (its fence table, or a pool, refused) must still
// release the waiters of every sub-encoder in it, after their waits. So must the copied commands when the parent
// refuses room for their tables, where by then the fences exist: a command of their own after the copy carries them.
TEST_F(ParallelRenderEncoderTest, TheFencesOfASkippedGroupReachOneThatRunsAfterItsWaits) {
    parallel->endEncoding();
    commit();
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    size_t skipped = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const auto [submission, told] =
                commitHeadAndFollower(*waited, vertexUpdated.get(), *fragmentUpdated, nth, count);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) skipped += command->isSkipped;
            const std::set<uint16_t> run = updatesAfterWaits(submission, w);
            EXPECT_TRUE(run.contains(v) && run.contains(f)) << told;
            EXPECT_THAT(told, testing::Not(testing::HasSubstr("Could not place")));
        }
    }
    EXPECT_GT(skipped, 0u);
}

// However small the resource list, or whichever pool buffer is refused, the fences of every sub-encoder of a joined
// pass run after its waits, or the loss is told: also when the group's command is skipped as the last part joins.
TEST_F(ParallelRenderEncoderTest, TheFencesOfEveryPartOfAJoinedPassRunOrAreToldUnderPressure) {
    parallel->endEncoding();
    commit();
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(testing::Message() << "setting " << setting);
        testing::internal::CaptureStderr();
        applyPressure(setting);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), middle = subEncoder(), last = subEncoder();
        head->waitForFence(waited.get(), NVXRenderStages::Vertex);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        middle->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        middle->updateFence(vertexUpdated.get(), NVXRenderStages::Vertex);
        middle->endEncoding();
        last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        last->updateFence(fragmentUpdated.get(), NVXRenderStages::Fragment);
        last->endEncoding();
        parallel->endEncoding();
        parallel = nullptr;
        const Submission submission = commit();
        failPooledBuffer(0);
        shrinkResourceList(16384);
        const std::string told = testing::internal::GetCapturedStderr();
        expectUpdatesAfterWaitsOrTold(submission, told, w, v, f);
    }
}

// Tile dispatches of each form in both sub-encoders of a joined pass, under every pressure of the sweep: the follower's
// dispatch runs once, after a patch draw of the command that holds it, or what is lost is reported.
TEST_F(ParallelRenderEncoderTest, EveryFormOfTileDispatchUnderPressureRunsOnceOrIsReported) {
    parallel->endEncoding();
    commit();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .driverValues = {{0x36}, {0x37}, {0x38}}});
    ASSERT_TRUE(tile);
    expectTileDispatchesUnderPressureToRunOnceOrBeReported([&](TileDispatchForm form) {
        std::vector<Submission> submissions;
        commandBuffer = device().newCommandQueue()->commandBuffer();
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        EXPECT_TRUE(parallel);
        if (!parallel) return submissions;
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->setRenderPipelineState(tile.get());
        dispatchTiles(*head, form);
        head->endEncoding();
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        follower->setRenderPipelineState(tile.get());
        dispatchTiles(*follower, form);
        follower->endEncoding();
        parallel->endEncoding();
        parallel = nullptr;
        submissions.push_back(commit());
        commandBuffer = nullptr;
        return submissions;
    });
}

// A command buffer that renders nothing passes over every command, fences and all, and means to: when the parent
// refuses room for the copied tables, no command is made for their fences and none is told lost.
TEST_F(ParallelRenderEncoderTest, ACommandBufferThatRendersNothingReportsNoFenceTheCopyLost) {
    parallel->endEncoding();
    commit();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    size_t skipped = 0;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(testing::Message() << "allocations " << nth << "+" << count);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setSkipRender(true);
            const auto [submission, told] = commitHeadAndFollower(*waited, nullptr, *updated, nth, count);
            EXPECT_THAT(told, testing::Not(testing::HasSubstr("Could not place")));
            const auto commands = renderCommands(submission);
            EXPECT_EQ(commands.size(), submission.commands.size()) << "a command besides the pass's";
            for (const Command* command : commands) skipped += command->isSkipped;
        }
    }
    EXPECT_GT(skipped, 0u);
}

// A joined sub-encoder never commits by itself: what it used reaches the device through the command it joined.
TEST_F(ParallelRenderEncoderTest, AJoinedSubEncodersFeatureUsageReachesTheDevice) {
    parallel->endEncoding();
    commit();
    const Ref<NVXBuffer> results = device().newBufferWithLength(1 << 16, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    ZVK::ZVKATelemetry& telemetry = ZVK::Device::of(device()).telemetry();
    ASSERT_FALSE(telemetry.usage().has(ZVK::TelemetryFeature::OcclusionQuery));
    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    follower->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
    follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    follower->endEncoding();
    parallel->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(renderCommands(submission).size(), 1u);
    EXPECT_TRUE(telemetry.usage().has(ZVK::TelemetryFeature::OcclusionQuery));
}

// Each sub-encoder is used by a thread of its own: one gives the pass's store actions and a cleared hint while the
// other draws and splits, each of its commands reading what the framebuffer holds. The thread sanitizer sees every
// read and change of the shared framebuffer's masks and late store programs ordered.
TEST_F(ParallelRenderEncoderTest, ThreadsThatGiveStoreActionsAndSplitShareTheFramebufferInTurn) {
    parallel->endEncoding();
    commit();
    attachLoadedDepth(NVXTextureUsage::RenderTarget);
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
    });
    ASSERT_TRUE(pipeline);
    ASSERT_TRUE(openParallelPass());
    const Ref<NVXRenderCommandEncoder> setter = subEncoder(), splitter = subEncoder();
    constexpr size_t kRounds = 8;
    std::thread stores([&] {
        setter->setDepthCleared();
        for (size_t round = 0; round < kRounds; ++round) {
            setter->setColorStoreAction(round % 2 ? NVXStoreAction::Store : NVXStoreAction::DontCare, 0);
            setter->setDepthStoreAction(round % 2 ? NVXStoreAction::Store : NVXStoreAction::DontCare);
            setter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        setter->setColorStoreAction(NVXStoreAction::Store, 0);
        setter->setDepthStoreAction(NVXStoreAction::Store);
        setter->endEncoding();
    });
    std::thread splits([&] {
        for (size_t round = 0; round < kRounds; ++round) {
            splitter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            splitter->insertSplit();
        }
        splitter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        splitter->endEncoding();
    });
    stores.join();
    splits.join();
    const auto commands = commitParallelPass();
    EXPECT_EQ(commands.size(), kRounds + 2);
    EXPECT_EQ(drawCounts(commands).size(), 2 * kRounds + 1);
}

// The first sub-encoder gives a cleared hint or a resolve target again and again, taking nothing else between them,
// while another sub-encoder's commands end on its thread, each reading the loads, pending resolves and resolve targets
// that these change. The pass's last command resolves into a target given so.
TEST_F(ParallelRenderEncoderTest, ThreadsThatGiveClearedHintsOrResolveTargetsWhileAnotherSplitsShareTheFramebuffer) {
    parallel->endEncoding();
    commit();
    enum class Given { ClearedHint, ColorResolve, DepthResolve };
    constexpr size_t kRounds = 8;
    for (const Given given : {Given::ClearedHint, Given::ColorResolve, Given::DepthResolve}) {
        SCOPED_TRACE(static_cast<int>(given));
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
        pass.colorAttachments[0].texture = color.samples;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pass.depthAttachment.storeAction = NVXStoreAction::MultisampleResolve;
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> giver = subEncoder(), splitter = subEncoder();
        std::atomic<bool> splitting = false, done = false;
        std::thread gives([&] {
            while (!splitting.load()) std::this_thread::yield();
            do {
                if (given == Given::ClearedHint) giver->setDepthCleared();
                if (given == Given::ColorResolve) giver->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0);
                if (given == Given::DepthResolve) giver->setDepthResolveTexture(depth.resolved.get(), 0, 0, 0);
            } while (!done.load());
            giver->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            giver->endEncoding();
        });
        std::thread splits([&] {
            for (size_t round = 0; round < kRounds; ++round) {
                splitter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                splitter->insertSplit();
                splitting.store(true);
            }
            splitter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            done.store(true);
            splitter->endEncoding();
        });
        gives.join();
        splits.join();
        const auto commands = commitParallelPass();
        ASSERT_EQ(commands.size(), kRounds + 2);
        EXPECT_FALSE(commands.back()->isSkipped);
        if (given == Given::ClearedHint) continue;
        const NVXTexture& resolved = given == Given::DepthResolve ? *depth.resolved : *color.resolved;
        const std::optional<uint32_t> usage = commands.back()->usageOf(ZVKTexture::implOf(resolved).gpuAddress);
        ASSERT_TRUE(usage.has_value());
        EXPECT_EQ(*usage & 12, 12u);
    }
}

// The parallel encoder's own store setters, on the thread that made it, and a sub-encoder's resolve target, on its
// thread, change the shared framebuffer while another sub-encoder's commands end on a third. The pass's last command
// resolves into the target and lists it.
TEST_F(ParallelRenderEncoderTest, ThreadsThatGiveResolveTargetsWhileTheParallelStoresAndSplitsShareTheFramebuffer) {
    parallel->endEncoding();
    commit();
    constexpr size_t kRounds = 8;
    for (const bool depth : {false, true}) {
        SCOPED_TRACE(depth ? "depth" : "colour");
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        const ResolvedTarget depthTarget = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
        ASSERT_NO_FATAL_FAILURE(beginResolvingPass(depth, color, depthTarget));
        const Ref<NVXRenderCommandEncoder> resolver = subEncoder(), splitter = subEncoder();
        std::thread resolves([&] {
            if (depth) {
                resolver->setDepthResolveTexture(depthTarget.resolved.get(), 0, 0, 0);
            } else {
                resolver->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0);
            }
            resolver->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            resolver->endEncoding();
        });
        std::thread splits([&] {
            for (size_t round = 0; round < kRounds; ++round) {
                splitter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                splitter->insertSplit();
            }
            splitter->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            splitter->endEncoding();
        });
        for (size_t round = 0; round <= kRounds; ++round) {
            const NVXStoreAction action =
                round % 2 ? NVXStoreAction::StoreAndMultisampleResolve : NVXStoreAction::MultisampleResolve;
            if (depth) {
                parallel->setDepthStoreAction(action);
                parallel->setStencilStoreAction(action);
            } else {
                parallel->setColorStoreAction(action, 0);
            }
        }
        resolves.join();
        splits.join();
        const auto commands = commitParallelPass();
        ASSERT_EQ(commands.size(), kRounds + 2);
        EXPECT_FALSE(commands.back()->isSkipped);
        const NVXTexture& resolved = depth ? *depthTarget.resolved : *color.resolved;
        const std::optional<uint32_t> usage = commands.back()->usageOf(ZVKTexture::implOf(resolved).gpuAddress);
        ASSERT_TRUE(usage.has_value());
        EXPECT_EQ(*usage & 12, 12u);
    }
}

// A sub-encoder's thread gives a resolve target and store actions while the thread that made it makes more plain and
// sampled sub-encoders, each of which reads the framebuffer as it begins. The sub-encoders join into one command that
// resolves into the target.
TEST_F(ParallelRenderEncoderTest, ThreadsThatGiveResolveTargetsWhileSubEncodersAreMadeShareTheFramebuffer) {
    parallel->endEncoding();
    commit();
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    pass.colorAttachments[0].texture = color.samples;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    ASSERT_TRUE(openParallelPass());
    constexpr size_t kMade = 4, kRounds = 8;
    const Ref<NVXRenderCommandEncoder> first = subEncoder();
    std::thread stores([&] {
        first->setColorResolveTexture(color.resolved.get(), 0, 0, 0, 0);
        for (size_t round = 0; round <= kRounds; ++round) {
            first->setColorStoreAction(
                round % 2 ? NVXStoreAction::StoreAndMultisampleResolve : NVXStoreAction::MultisampleResolve, 0);
        }
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        first->endEncoding();
    });
    std::vector<std::vector<uint8_t>> rings(kMade, std::vector<uint8_t>(8 * 24, 0xEE));
    for (size_t index = 0; index < kMade; ++index) {
        const Ref<NVXRenderCommandEncoder> made =
            index % 2 ? parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({rings[index].data(), 8})
                      : parallel->renderCommandEncoder();
        ASSERT_TRUE(made);
        made->setRenderPipelineState(pipeline.get());
        made->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        made->endEncoding();
    }
    stores.join();
    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(drawCounts(commands), std::vector<uint32_t>(kMade + 1, 3));
    const std::optional<uint32_t> usage = commands[0]->usageOf(ZVKTexture::implOf(*color.resolved).gpuAddress);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage & 12, 12u);
}

// The pass's store programs were chosen at its start for a resolve target on a sparse heap, whose page queue they use.
// Whichever sub-encoder, plain or sampled, gives a target during the pass, the one framebuffer refuses one without a
// queue, and the command that resolves, begun after the target was given, lists the queue that its programs are given;
// another target on a sparse heap is taken.
TEST_F(ParallelRenderEncoderTest, AResolveTargetWithoutThePageQueueThatThePassesStoresUseIsRefusedInEverySubEncoder) {
    parallel->endEncoding();
    commit();
    const SparseResolvePass targets = useSparseResolveTarget();
    ASSERT_TRUE(targets.sparse && targets.otherSparse && pipeline);

    std::vector<uint8_t> ring(8 * 24, 0xEE);
    for (const bool sampled : {false, true}) {
        for (const auto& [late, taken] : targets.lateTargets()) {
            SCOPED_TRACE(testing::Message() << (sampled ? "sampled, " : "plain, ") << taken);
            Platform::takeRecordedEvents();
            ASSERT_TRUE(openParallelPass());
            const Ref<NVXRenderCommandEncoder> head = subEncoder();
            const Ref<NVXRenderCommandEncoder> giver =
                sampled ? parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({ring.data(), 8})
                        : parallel->renderCommandEncoder();
            ASSERT_TRUE(giver);
            giver->setRenderPipelineState(pipeline.get());
            const auto pageQueue = [&] {
                return contextOf(*giver).framebuffer().endOfTileArguments().pageQueueAddresses[8];
            };
            const uint64_t firstQueue = pageQueue();
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            head->endEncoding();
            giver->setColorResolveTexture(late.get(), 0, 0, 0, 0);
            giver->insertSplit();
            giver->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            const uint64_t lastQueue = pageQueue();
            giver->endEncoding();
            const auto commands = commitParallelPass();
            ASSERT_FALSE(commands.empty());
            EXPECT_EQ(lastQueue != firstQueue, taken);
            EXPECT_TRUE(commands.back()->usageOf(lastQueue).has_value());
            EXPECT_EQ(commands.back()->usageOf(ZVKTexture::implOf(*late).gpuAddress).has_value(), taken);
            EXPECT_EQ(takeResolveTargetRefusal(), !taken);
        }
    }
}

// Each sub-encoder lists what its indirect commands load: their records name a linked pipeline's offset table, patch
// index buffers, tool values and attribute strides.
TEST_F(ParallelRenderEncoderTest, EachSubEncoderListsWhatItsIndirectCommandsLoad) {
    const RecordLoadingCommands made = newRecordLoadingCommands(4);
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
    for (NVXRenderCommandEncoder* encoder : {head.get(), follower.get()}) {
        for (const auto& used : {made.patchIndices, made.factors, made.tools, made.vertices}) {
            encoder->useResource(used.get(), NVXResourceUsage(1), NVXRenderStages::Vertex);
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->executeCommandsInBuffer(made.buffer.get(), NVXRange{0, 4});
        encoder->endEncoding();
    }
    parallel->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    size_t executed = 0;
    for (const Command* command : renderCommands(submission)) executed += command->stream.indirectDraws.size();
    EXPECT_EQ(executed, 8u);
}

}  // namespace

namespace RenderTesting {
namespace {

// Sub-encoders that execute ranges in GPU memory and on the CPU, under every list size and with each pool buffer
// refused in turn: each sub-encoder's side streams close as its stream joins the chain, and the submission is whole.
TEST_F(ParallelRenderEncoderTest, SubEncodersIndirectExecutionsUnderPressureGiveWellFormedSubmissions) {
    NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true};
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(descriptor, 4, {});
    const Ref<NVXBuffer> ranges = device().newBufferWithLength(1 << 16, {});
    parallel->endEncoding();
    (void)commit();
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), middle = subEncoder(), follower = subEncoder();
        for (NVXRenderCommandEncoder* encoder : {head.get(), middle.get(), follower.get()}) {
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setVertexBuffer(ranges.get(), 0, 2);
            encoder->executeCommandsInBuffer(commands.get(), ranges.get(), 0);
            encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
            encoder->executeCommandsInBuffer(commands.get(), ranges.get(), 8);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        parallel->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
}

// A 4x colour pass of three layers, whose store is decided as a resolve only while it is encoded.
class LateLayeredResolveTest : public ParallelRenderEncoderTest {
protected:
    static constexpr size_t kLayerMask = 928;
    LateLayeredResolveTest() {
        parallel->endEncoding();
        commit();
        resolved = useLayeredMultisampleTarget(3);
        pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
        EXPECT_TRUE(pipeline);
    }
    void resolveLate(NVXRenderCommandEncoder& encoder) {
        parallel->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
        encoder.setColorResolveTexture(resolved.get(), 0, 0, 0, 0);
    }
    // The pass's last command names all three layers in a mask that it lists for the fragments.
    static uint64_t expectLayersNamed(const Submission& submission, const Command& last) {
        const uint64_t layers = last.body.at<uint64_t>(kLayerMask);
        EXPECT_NE(layers, 0u);
        if (!layers) return 0;
        EXPECT_EQ(submission.read(layers, 16).at<uint64_t>(0), 0x7u);
        EXPECT_EQ(last.usageOf(layers).value_or(0) & 0x4, 0x4u);
        return layers;
    }

    Ref<NVXTexture> resolved;
};

// A resolve given while a layered parallel pass is encoded needs its layer mask in the pass's last command. Where the
// head's pool has no room for it, the pass goes on in a fresh command, which takes the mask and the sub-encoders' draws
// that were not yet in the head's; the head's own draws run in the command that it ends.
TEST_F(LateLayeredResolveTest, ALateResolveWithoutRoomForItsLayerMaskLosesNoDraw) {
    for (const size_t parts : {1u, 2u}) {
        SCOPED_TRACE(parts);
        ASSERT_TRUE(openParallelPass());
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        for (size_t index = 0; index < parts; ++index) encoders.push_back(subEncoder());
        for (size_t index = 0; index < parts; ++index)
            encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
        resolveLate(*encoders[0]);
        DataBufferAllocator& allocator = contextOf(*encoders[0]).common.allocator;
        ASSERT_TRUE(allocator.allocate(Pool::FragmentData, allocator.bytesLeft(Pool::FragmentData) - 8).cpuAddress);
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
        failPooledBuffer(1);
        parallel->endEncoding();
        const Submission submission = commit();
        failPooledBuffer(0);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        for (const Command* command : commands) EXPECT_FALSE(command->isSkipped);
        EXPECT_EQ(commands[0]->body.at<uint64_t>(kLayerMask), 0u);
        const std::vector<uint32_t> drawn = parts == 1 ? std::vector<uint32_t>{3} : std::vector<uint32_t>{3, 6};
        EXPECT_EQ(drawCounts(commands), drawn);
        expectLayersNamed(submission, *commands.back());
    }
}

// Where lost mesh draws left the shader data nearly full, the fresh command that a late layer mask sends the pass into
// may be lost as it opens, only for the data block that it was begun behind: one begun where the pools now stand
// stores and resolves the pass, with the mask, as it does without the mesh draws; alone or as a parallel pass's head.
TEST_F(LateLayeredResolveTest, ALateLayerMaskAfterLostMeshDrawsIsPlacedAsWithoutThem) {
    NVXFunctionDescription meshFunction{
        .name = "m", .type = NVXFunctionType::Mesh, .outputs = {{{"color"}}}, .mesh = {.maxPrimitives = 5}};
    constexpr uint32_t kWideSlots = 30;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) meshFunction.buffers.push_back({.index = slot});
    NVXMeshRenderPipelineDescriptor descriptor;
    descriptor.meshFunction = newFunction(meshFunction);
    descriptor.fragmentFunction = newFunction(fragmentFunction);
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.rasterSampleCount = 4;
    Ref<NVXError> error;
    const Ref<NVXRenderPipelineState> wideMesh =
        device().newRenderPipelineStateWithMeshDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(wideMesh);
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    // Whether the pass's last command runs and names the layers, and the draws that run.
    const auto encode = [&](bool inParallel, int meshDraws) {
        testing::internal::CaptureStderr();
        Ref<NVXRenderCommandEncoder> encoder;
        if (inParallel) {
            EXPECT_TRUE(openParallelPass());
            encoder = subEncoder();
        } else {
            commandBuffer = device().newCommandQueue()->commandBuffer();
            encoder = begin();
        }
        for (uint32_t slot = 0; slot < kWideSlots; ++slot) encoder->setMeshBuffer(buffers[slot].get(), 0, slot);
        encoder->setRenderPipelineState(wideMesh.get());
        for (int draw = 0; draw < meshDraws; ++draw) encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (inParallel) {
            resolveLate(*encoder);
        } else {
            encoder->setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
            encoder->setColorResolveTexture(resolved.get(), 0, 0, 0, 0);
        }
        DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
        if (allocator.bytesLeft(Pool::FragmentData) > 8)
            (void)allocator.allocate(Pool::FragmentData, allocator.bytesLeft(Pool::FragmentData) - 8);
        encoder->endEncoding();
        if (inParallel) parallel->endEncoding();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        std::vector<uint32_t> drawn;
        for (const Command* command : commands) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) drawn.push_back(draw.count);
        }
        const bool stores =
            !commands.empty() && !commands.back()->isSkipped && commands.back()->body.at<uint64_t>(kLayerMask) != 0;
        return std::make_pair(stores, drawn);
    };
    for (const bool inParallel : {false, true}) {
        bool storedAlone = false;
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << (inParallel ? "parallel, " : "alone, ") << entries << " entries");
            shrinkResourceList(entries);
            const auto withoutMeshDraws = encode(inParallel, 0);
            storedAlone |= withoutMeshDraws.first;
            EXPECT_EQ(encode(inParallel, 4), withoutMeshDraws);
        }
        EXPECT_TRUE(storedAlone);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Where a split sub-encoder cuts the pass into groups, the first group's head must leave the late layer mask to the
// group that ends the pass: there it lies in that command's own pool, which costs its resource list no entry, and a
// full list cannot lose the last group's draws for it. Nor can the late resolve target, which the last command lists
// as it ends, where it can no longer split: a join must leave it its entry.
TEST_F(LateLayeredResolveTest, ALateLayerMaskLiesInThePoolOfTheCommandThatEndsThePass) {
    struct Row {
        uint32_t entries;  // of the resource list, or as it comes
        size_t lastHead;   // the sub-encoder whose command ends the pass
        size_t commands;
        bool firstSplitsAfterTheResolve = false;
    };
    // At 24 entries the last sub-encoder's list cannot join the others', and it ends the pass alone. Where the first
    // splits too, at 41 entries the last one's list fits beside the split one's but not with the resolve target, and
    // it ends the pass alone as at 40.
    for (const Row& row :
         {Row{0, 1, 3}, Row{24, 2, 4}, Row{42, 1, 3}, Row{40, 2, 5, true}, Row{41, 2, 5, true}, Row{42, 1, 4, true}}) {
        SCOPED_TRACE(testing::Message() << row.entries << " entries");
        if (row.entries) shrinkResourceList(row.entries);
        ASSERT_TRUE(openParallelPass());
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        for (size_t index = 0; index < 3; ++index) encoders.push_back(subEncoder());
        for (size_t index = 0; index < 3; ++index) {
            encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
            if (index == 1) {
                encoders[index]->insertSplit();
                encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
            }
        }
        resolveLate(*encoders[0]);
        if (row.firstSplitsAfterTheResolve) {
            encoders[0]->insertSplit();
            encoders[0]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        DataBufferAllocator& lastHead = contextOf(*encoders[row.lastHead]).common.allocator;
        const uint64_t poolStart = lastHead.getGPUAddress(Pool::FragmentData);
        const uint64_t poolEnd = poolStart + lastHead.bytesLeft(Pool::FragmentData);
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
        parallel->endEncoding();
        const Submission submission = commit();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), row.commands);
        for (const Command* command : commands) EXPECT_FALSE(command->isSkipped);
        const std::vector<uint32_t> drawn =
            row.firstSplitsAfterTheResolve ? std::vector<uint32_t>{3, 3, 6, 6, 9} : std::vector<uint32_t>{3, 6, 6, 9};
        EXPECT_EQ(drawCounts(commands), drawn);
        const uint64_t layers = expectLayersNamed(submission, *commands.back());
        EXPECT_GE(layers, poolStart);
        EXPECT_LT(layers, poolEnd);
    }
}

}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// A resolve target that a later sub-encoder gives is listed by that sub-encoder's command, but the command of the group
// that ends the pass must list it too as it ends, where it can no longer split. No join, a middle sub-encoder's as much
// as the last one's, may take the entry that the target needs. A head that cannot list it at all is skipped, and its
// wait goes on to a command that runs ahead of every update of the pass.
TEST_F(LateLayeredResolveTest, EveryJoinLeavesTheLateResolveTargetItsEntryAndNoWaitIsLost) {
    for (const size_t resolver : {1u, 2u}) {
        for (uint32_t entries = 23; entries <= 96; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << "resolve given by sub-encoder " << resolver << ", " << entries << " entries");
            shrinkResourceList(entries);
            const StageFences fences = newStageFences();
            ASSERT_TRUE(openParallelPass());
            std::vector<Ref<NVXRenderCommandEncoder>> encoders;
            for (size_t index = 0; index < 3; ++index) encoders.push_back(subEncoder());
            encoders[0]->waitForFence(fences.waited.get(), NVXRenderStages::Vertex);
            for (size_t index = 0; index < 3; ++index)
                encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
            encoders[0]->updateFence(fences.vertexUpdated.get(), NVXRenderStages::Vertex);
            encoders[2]->updateFence(fences.fragmentUpdated.get(), NVXRenderStages::Fragment);
            resolveLate(*encoders[resolver]);
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
            testing::internal::CaptureStderr();
            parallel->endEncoding();
            const Submission submission = commit();
            const std::string told = testing::internal::GetCapturedStderr();

            const size_t skipped = expectUpdatesAfterWaitsOrTold(submission, told, fences.w, fences.v, fences.f);
            if (skipped) {
                EXPECT_THAT(told, testing::HasSubstr("the command is skipped"));
            }
            // From 24 entries on, the head's own list has room for the target.
            if (entries < 24) continue;
            EXPECT_EQ(skipped, 0u);
            const auto commands = renderCommands(submission);
            EXPECT_EQ(drawCounts(commands), (std::vector<uint32_t>{3, 6, 9}));
            if (!commands.empty()) expectLayersNamed(submission, *commands.back());
        }
    }
    shrinkResourceList(16384);
}

// A sub-encoder that only dispatches over tiles wrote no depth-bias record, yet its dispatch names its first one: after
// the chain that is the record past the first sub-encoder's, which lies in the joined command's memory though the
// first one's buffer had room for its own record alone.
TEST_F(ParallelRenderEncoderTest, ASubEncoderThatOnlyDispatchesOverTilesNamesARecordInsideTheJoinedArray) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 12);
    {
        const Ref<NVXRenderCommandEncoder> first = subEncoder();
        first->setDepthBias(1, 1, 0);
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        first->endEncoding();
    }
    {
        const Ref<NVXRenderCommandEncoder> second = subEncoder();
        second->setRenderPipelineState(tile.get());
        second->dispatchThreadsPerTile({8, 8, 1});
        second->endEncoding();
    }
    parallel->endEncoding();
    const Submission submission = commit();
    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const auto& draws = commands[0]->stream.draws;
    ASSERT_EQ(draws.size(), 2u);
    const StreamRecord* const indices = commands[0]->stream.stateBlockAt(draws[1], ISPIndexToken{}.header);
    ASSERT_TRUE(indices);
    EXPECT_EQ(indices->block.at(1) >> 16, 1u) << "the record past the first sub-encoder's one";
}

// The record past the copies is kept only where a sub-encoder names it: when the first one's buffer holds the second's
// record exactly and cannot grow, the joined command still runs both draws.
TEST_F(ParallelRenderEncoderTest, AJoinWhoseLastSubEncoderWroteRecordsNeedsNoRoomPastThem) {
    // The first one's record, and room for one more.
    narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 24);
    for (const float bias : {1.0f, 2.0f}) {
        const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
        encoder->setDepthBias(bias, 1, 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, 100);
    parallel->endEncoding();
    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_FALSE(commands[0]->isSkipped);
    EXPECT_THAT(drawnDepthBiases(submission, *commands[0]), testing::ElementsAre(1.0f, 2.0f));
}

// The last sub-encoder writes the pass's software end of tile into the first one's command, whose array keeps the
// record that the end of tile names: one with no draws whose own depth-bias buffer was full as it began, and cannot
// grow, still joins, whether or not the list is short, and nothing is skipped.
TEST_F(ParallelRenderEncoderTest, ALastSubEncoderWithNoRoomOfItsOwnStoresThePassesTilesInTheFirstsCommand) {
    parallel->endEncoding();
    commit();
    // A four-sample R32Float target, whose pass ends with a software end of tile.
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    for (const uint32_t entries : {16384u, 48u}) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> first = subEncoder();
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 0);
        const Ref<NVXRenderCommandEncoder> last = subEncoder();
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        for (uint32_t draw = 0; draw < 3; ++draw) {
            first->setScissorRect({draw, 0, 16, 16});
            first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        }
        first->endEncoding();
        last->endEncoding();
        failPoolClassBuffer(toUnderlying(Pool::DepthBiases), 1, 100);
        testing::internal::CaptureStderr();
        parallel->endEncoding();
        const std::string reported = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const Submission submission = commit();

        EXPECT_EQ(reported, "");
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(renderCommands(submission).size(), 1u);
        std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submission);
        EXPECT_EQ(drawn[6], 3u);
        EXPECT_EQ(drawn[kTileDispatchPrimitive], 1u);
    }
    shrinkResourceList(16384);
}

// A last sub-encoder that only dispatches over tiles names the depth-bias record past the copies. When the first one's
// buffer holds its own record exactly and cannot grow, the group is cut before the last one rather than the joined
// command being lost: both the draw and the dispatch run, and nothing is skipped.
TEST_F(ParallelRenderEncoderTest, ATileOnlyLastSubEncoderThatTheFirstCannotTakeIsCutBeforeRatherThanLosingTheFirst) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 12);
    const Ref<NVXRenderCommandEncoder> first = subEncoder();
    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    const Ref<NVXRenderCommandEncoder> last = subEncoder();
    first->setDepthBias(1.0f, 1, 0);
    first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    first->endEncoding();
    last->setRenderPipelineState(tile.get());
    last->dispatchThreadsPerTile({8, 8, 1});
    last->endEncoding();
    endWithDepthBiasBuffersRefusedInTwoGroups(100);
}

// The last sub-encoder writes its software end of tile on the first one's room for the record the end of tile names,
// and the join is then refused: the first one's buffer holds its own record exactly and its one growth is refused. The
// last sub-encoder ends the pass in a command of its own, which keeps the record in its own pool, so its end of tile
// names memory of its command, after middle sub-encoders or none.
TEST_F(ParallelRenderEncoderTest, ALastSubEncoderCutAfterItsEndOfTileKeepsTheRecordItNamesInItsOwnCommand) {
    parallel->endEncoding();
    commit();
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    for (const uint32_t middles : {0u, 1u, 62u}) {
        SCOPED_TRACE(middles);
        ASSERT_TRUE(openParallelPass());
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 12);
        const Ref<NVXRenderCommandEncoder> first = subEncoder();
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        std::vector<Ref<NVXRenderCommandEncoder>> rest;
        for (uint32_t middle = 0; middle < middles; ++middle) rest.push_back(subEncoder());
        narrowPoolClassBuffer(toUnderlying(Pool::DepthBiases), 0);
        rest.push_back(subEncoder());
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        first->setDepthBias(1.0f, 1, 0);
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        first->endEncoding();
        for (const Ref<NVXRenderCommandEncoder>& encoder : rest) encoder->endEncoding();
        endWithDepthBiasBuffersRefusedInTwoGroups(1);
    }
}

// The parallel twin: three sub-encoders, the last storing through a software end of tile, under every list size and
// with each pool buffer refused in turn.
TEST_F(ParallelRenderEncoderTest, AJoinedPassUnderPressureRunsEachSubEncoderOnceOrReportsWhatItSkips) {
    parallel->endEncoding();
    commit();
    useResolvedMultisampledTarget(NVXPixelFormat::R32Float);
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    struct Shape {
        const char* name;
        bool middleDispatches, middleDraws, lastDraws;
    };
    constexpr Shape kShapes[] = {
        {"a middle one that dispatches over tiles and draws, a last one that draws", true, true, true},
        {"a middle one that draws, an empty last one", false, true, false},
        {"a middle one that only dispatches over tiles, an empty last one", true, false, false},
    };
    size_t whole = 0;
    for (const Shape& shape : kShapes) {
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            SCOPED_TRACE(testing::Message() << shape.name << ", setting " << setting);
            testing::internal::CaptureStderr();
            applyPressure(setting);
            ASSERT_TRUE(openParallelPass());
            const Ref<NVXRenderCommandEncoder> first = subEncoder(), middle = subEncoder(), last = subEncoder();
            first->setDepthBias(1.0f, 1, 0);
            first->setScissorRect({1, 0, 16, 16});
            first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            first->endEncoding();
            if (shape.middleDispatches) {
                middle->setRenderPipelineState(tile.get());
                middle->dispatchThreadsPerTile({8, 8, 1});
                middle->setRenderPipelineState(pipeline.get());
            }
            if (shape.middleDraws) {
                middle->setScissorRect({2, 0, 16, 16});
                middle->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            }
            middle->endEncoding();
            if (shape.lastDraws) {
                last->setDepthBias(2.0f, 1, 0);
                last->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
            }
            last->endEncoding();
            parallel->endEncoding();
            const Submission submission = commit();
            const std::string reported = testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, reported);
            std::map<uint32_t, size_t> drawn = drawsAndTileDispatchesRun(submission);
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

// The start of each range that `command` reports written.
std::vector<uint64_t> writtenStarts(const Command& command) {
    std::vector<uint64_t> starts;
    for (const auto& range : command.writeRanges) starts.push_back(range.at<uint64_t>(0));
    return starts;
}

// The groups are the command buffer's, and the pass's commands are in it: a sub-encoder that writes a grouped buffer,
// by a draw or over tiles, reports its group and its range alone, whether it heads the joined command or follows.
TEST_F(ParallelRenderEncoderTest, EverySubEncoderReportsTheGroupsOfTheCommandBuffer) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3, .written = true}}});
    ASSERT_TRUE(pipeline && tile);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    const struct {
        const char* name;
        size_t count;
        bool overTiles;
    } rows[] = {{"a sole sub-encoder's draw", 1, false},
                {"a follower's draw", 2, false},
                {"a follower's dispatch over tiles", 2, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        for (size_t index = 0; index < row.count; ++index) encoders.push_back(subEncoder());
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) {
            if (encoder != encoders.back()) {
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else if (row.overTiles) {
                encoder->setRenderPipelineState(tile.get());
                encoder->setTileBuffer(grouped.get(), 0, 3);
                encoder->dispatchThreadsPerTile({8, 8, 1});
            } else {
                encoder->setFragmentBuffer(grouped.get(), 0, 3);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder->endEncoding();
        }
        const auto commands = commitParallelPass();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_THAT(commands[0]->resourceGroups, testing::ElementsAre(0u));
        EXPECT_THAT(writtenStarts(*commands[0]), testing::ElementsAre(grouped->gpuAddress()));
        ASSERT_EQ(commands[0]->writeRanges.size(), 1u);
        EXPECT_EQ(commands[0]->writeRanges[0].at<uint16_t>(22), 0u);
    }
}

// Ending groups while a pass is open is misuse: it is reported, the records follow every command of the pass, and the
// pass loses none of its draws.
TEST_F(ParallelRenderEncoderTest, GroupsEndedWhileAPassIsOpenAreRecordedAfterItsCommands) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    for (const bool isParallel : {false, true}) {
        SCOPED_TRACE(isParallel ? "a parallel pass" : "a render pass");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        Ref<NVXRenderCommandEncoder> encoder;
        if (isParallel) {
            parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            encoder = subEncoder();
        } else {
            encoder = begin();
        }
        ASSERT_TRUE(encoder);
        Platform::takeRecordedEvents();
        encoder->setFragmentBuffer(grouped.get(), 0, 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        commandBuffer->dropResourceGroups(std::array{group.get()});
        commandBuffer->encodeDashboardFinalizeForResourceGroup(group.get(), 0, 77, 5);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
        if (isParallel) parallel->endEncoding();
        std::vector<std::string> messages;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
        constexpr char kOpen[] = "A command encoder is already encoding to this command buffer";
        EXPECT_THAT(messages, testing::ElementsAre(kOpen, kOpen));

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(drawCounts(renderCommands(submission)), (std::vector<uint32_t>{3, 6}));
        const auto& records = submission.kernelRecords;
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, 0x10002u);
        EXPECT_EQ(records[1].kind, 0x10003u);
        for (const auto& record : records) EXPECT_EQ(record.commandsBefore, submission.commands.size());
    }
}

// A commit while the pass is open is misuse: it is reported and refused, as with any encoder left open, in place of
// completing without the pass's draw. The late end submits nothing more.
TEST_F(ParallelRenderEncoderTest, ACommitWhileThePassIsOpenIsRefused) {
    const Ref<NVXCommandBuffer> committed = commandBuffer;
    const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    Platform::takeRecordedEvents();
    const Submission submission = commit();
    EXPECT_EQ(committed->status(), NVXCommandBufferStatus::Error);
    EXPECT_TRUE(submission.commands.empty());
    std::vector<std::string> messages;
    for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
    EXPECT_THAT(messages, testing::Contains("The command buffer has an open command encoder"));

    parallel->endEncoding();
    EXPECT_THAT(takeSubmissions(), testing::IsEmpty());
    EXPECT_EQ(committed->status(), NVXCommandBufferStatus::Error);
    takeProblems();
}

// A joined command wrote what every sub-encoder in it wrote, and says so, as one encoder drawing it all would.
TEST_F(ParallelRenderEncoderTest, AJoinedCommandReportsWhatItsFollowersWrote) {
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // Spacers between them, so that no two ranges touch.
    const Ref<NVXBuffer> first = device().newBufferWithLength(4096, {}),
                         spacer = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> second = device().newBufferWithLength(8192, {}), gap = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> third = device().newBufferWithLength(4096, {});
    const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder(), last = subEncoder();
    head->setFragmentBuffer(first.get(), 0, 3);
    follower->setFragmentBuffer(second.get(), 0, 3);
    last->setFragmentBuffer(third.get(), 0, 3);
    for (NVXRenderCommandEncoder* encoder : {head.get(), follower.get(), last.get()}) {
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
    }
    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_THAT(writtenStarts(*commands[0]),
                testing::IsSupersetOf({first->gpuAddress(), second->gpuAddress(), third->gpuAddress()}));
    for (const auto& range : commands[0]->writeRanges) EXPECT_EQ(range.at<uint16_t>(22), 256u);
}

// A group may be declared while a pass is open: a draw bound after the declaration reports the group and the range,
// whichever sub-encoder draws it and whenever that sub-encoder was made, as a render encoder's draw does.
TEST_F(ParallelRenderEncoderTest, AGroupDeclaredWhileThePassIsOpenReachesEverySubEncoder) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    enum class Writer { RenderEncoder, SoleSubEncoder, Head, Follower };
    for (const Writer writer : {Writer::RenderEncoder, Writer::SoleSubEncoder, Writer::Head, Writer::Follower}) {
        SCOPED_TRACE(static_cast<int>(writer));
        commandBuffer = device().newCommandQueue()->commandBuffer();
        std::vector<Ref<NVXRenderCommandEncoder>> encoders;
        if (writer == Writer::RenderEncoder) {
            encoders.push_back(begin());
        } else {
            parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            encoders.push_back(subEncoder());
        }
        commandBuffer->setResourceGroups(std::array{group.get()});
        if (writer == Writer::Head || writer == Writer::Follower) encoders.push_back(subEncoder());
        for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) {
            encoder->setRenderPipelineState(pipeline.get());
            if (encoder == (writer == Writer::Follower ? encoders.back() : encoders.front()))
                encoder->setFragmentBuffer(grouped.get(), 0, 3);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        if (writer != Writer::RenderEncoder) parallel->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_THAT(commands[0]->resourceGroups, testing::ElementsAre(0u));
        EXPECT_THAT(writtenStarts(*commands[0]), testing::ElementsAre(grouped->gpuAddress()));
        for (const auto& range : commands[0]->writeRanges) EXPECT_EQ(range.at<uint16_t>(22), 0u);
    }
}

// A group declared while a command is under way takes in what the command did before: a slot set before the
// declaration and drawn or dispatched through after it, by a draw or over tiles, a slot drawn through before it and
// not after, the pass's render target, which the pass places as it begins, and a resource declared read. Each is
// reported with its group, whichever encoder of the pass did it, and also when another group was in play already.
TEST_F(ParallelRenderEncoderTest, AGroupDeclaredAfterTheWorkBeganTakesInWhatCameBefore) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3, .written = true}}});
    ASSERT_TRUE(pipeline && tile);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(4096, {}),
                         other = device().newBufferWithLength(4096, {});
    NVXTexture* const target = pass.colorAttachments[0].texture.get();
    ASSERT_TRUE(target);
    enum class Before { SlotSet, TileSlotSet, Target, Drawn, UsedForReading };
    for (const auto& [before, anotherGroup] :
         std::initializer_list<std::pair<Before, bool>>{{Before::SlotSet, false},
                                                        {Before::TileSlotSet, false},
                                                        {Before::Target, false},
                                                        {Before::Drawn, false},
                                                        {Before::UsedForReading, false},
                                                        {Before::SlotSet, true},
                                                        {Before::Target, true},
                                                        {Before::Drawn, true},
                                                        {Before::UsedForReading, true}}) {
        for (const Writer writer : kWriters) {
            SCOPED_TRACE(testing::Message() << "before " << static_cast<int>(before) << ", another group "
                                            << anotherGroup << ", writer " << static_cast<int>(writer));
            const Ref<NVXResourceGroup> earlier =
                device().newResourceGroupFromResources(std::array<NVXResource*, 1>{other.get()});
            NVXResource* const grouped = before == Before::Target ? static_cast<NVXResource*>(target) : buffer.get();
            const Ref<NVXResourceGroup> group =
                device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped});
            ASSERT_TRUE(earlier && group);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            if (anotherGroup) commandBuffer->setResourceGroups(std::array{earlier.get()});
            const std::vector<Ref<NVXRenderCommandEncoder>> encoders = encodersFor(writer);
            ASSERT_FALSE(encoders.empty());
            NVXRenderCommandEncoder& work = *encoders.back();
            if (before == Before::TileSlotSet) {
                work.setRenderPipelineState(tile.get());
                work.setTileBuffer(buffer.get(), 0, 3);
            } else if (before == Before::UsedForReading) {
                work.useResource(buffer.get(), NVXResourceUsage::Read, NVXRenderStages::Fragment);
            } else if (before != Before::Target) {
                work.setRenderPipelineState(pipeline.get());
                work.setFragmentBuffer(buffer.get(), 0, 3);
                if (before == Before::Drawn) work.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            commandBuffer->setResourceGroups(std::array{group.get()});
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) {
                if (before == Before::TileSlotSet && encoder.get() == &work) {
                    encoder->dispatchThreadsPerTile({8, 8, 1});
                } else if (before != Before::Drawn) {
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                }
                encoder->endEncoding();
            }
            if (writer != Writer::RenderEncoder) parallel->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            // The group made second; the earlier group's buffer is touched by nothing.
            constexpr uint16_t index = 1;
            EXPECT_THAT(commands[0]->resourceGroups, testing::ElementsAre(index));
            // What is only read is in no range.
            const size_t ranges = before == Before::UsedForReading ? 0 : 1;
            EXPECT_EQ(commands[0]->writeRanges.size(), ranges);
            if (commands[0]->writeRanges.size() != 1) continue;
            if (before != Before::Target) {
                EXPECT_EQ(commands[0]->writeRanges[0].at<uint64_t>(0), buffer->gpuAddress());
            }
            EXPECT_EQ(commands[0]->writeRanges[0].at<uint16_t>(22), index);
        }
    }
}

// A follower's writes reach the joined command in the form that its report reads, whatever was declared when the
// follower made them: a write made before its group was declared is reported with the group, and one made in a group
// that was dropped before the pass ended (misuse, which is reported) as a write of no group. A write made late while
// another group was in play, which the follower held for want of a group, is taken up the same way.
TEST_F(ParallelRenderEncoderTest, AFollowersWritesAreReportedWhateverWasDeclaredWhenItMadeThem) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    constexpr uint16_t kNoGroup = 256;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(65536, {}),
                         elsewhere = device().newBufferWithLength(65536, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    const Ref<NVXResourceGroup> another =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{elsewhere.get()});
    ASSERT_TRUE(group && another);
    for (const auto& [declaredLate, anotherInPlay] :
         std::initializer_list<std::pair<bool, bool>>{{true, false}, {true, true}, {false, false}}) {
        SCOPED_TRACE(declaredLate ? "declared after the follower wrote" : "dropped after the follower wrote");
        SCOPED_TRACE(anotherInPlay ? "another group in play" : "no other group");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        if (!declaredLate) commandBuffer->setResourceGroups(std::array{group.get()});
        if (anotherInPlay) commandBuffer->setResourceGroups(std::array{another.get()});
        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        follower->setFragmentBuffer(grouped.get(), 0, 3);
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        follower->endEncoding();
        if (declaredLate) {
            commandBuffer->setResourceGroups(std::array{group.get()});
        } else {
            commandBuffer->dropResourceGroups(std::array{group.get()});
        }
        const auto commands = commitParallelPass();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_THAT(writtenStarts(*commands[0]), testing::Contains(grouped->gpuAddress()));
        for (const auto& range : commands[0]->writeRanges) {
            if (range.at<uint64_t>(0) == grouped->gpuAddress()) {
                EXPECT_EQ(range.at<uint16_t>(22), declaredLate ? 0u : kNoGroup);
            }
        }
        EXPECT_EQ(commands[0]->resourceGroups, declaredLate ? std::vector<uint16_t>{0} : std::vector<uint16_t>{});
    }
}

// The groups are declared on one thread while a sub-encoder draws and splits on another: every command reads the
// declarations that are there when it binds, and none of those made meanwhile touches what it wrote. Halfway, the
// drawing thread waits for a group of a buffer that it writes: the commands after that report it. The thread sanitizer
// sees the declarations and their reads ordered.
TEST_F(ParallelRenderEncoderTest, GroupsDeclaredOnAnotherThreadReachASubEncoderThatDraws) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}, {.index = 4, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const auto newGroupedBuffer = [&](Ref<NVXResourceGroup>& group) {
        Ref<NVXBuffer> buffer = device().newBufferWithLength(65536, {});
        group = device().newResourceGroupFromResources(std::array<NVXResource*, 1>{buffer.get()});
        return buffer;
    };
    Ref<NVXResourceGroup> group, lateGroup;
    const Ref<NVXBuffer> grouped = newGroupedBuffer(group), late = newGroupedBuffer(lateGroup);
    ASSERT_TRUE(group && lateGroup);
    std::vector<Ref<NVXBuffer>> others;
    std::vector<Ref<NVXResourceGroup>> otherGroups(8);
    for (Ref<NVXResourceGroup>& other : otherGroups) {
        others.push_back(newGroupedBuffer(other));
        ASSERT_TRUE(other);
    }
    commandBuffer = device().newCommandQueue()->commandBuffer();
    commandBuffer->setResourceGroups(std::array{group.get()});
    parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
    constexpr size_t kRounds = 8, kLateRound = kRounds / 2;
    std::atomic<bool> halfway = false, lateDeclared = false;
    std::thread draws([&] {
        for (size_t round = 0; round <= kRounds; ++round) {
            if (round == kLateRound) {
                halfway = true;
                while (!lateDeclared) std::this_thread::yield();
            }
            encoder->setFragmentBuffer(grouped.get(), 0, 3);
            encoder->setFragmentBuffer(late.get(), 0, 4);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (round < kRounds) encoder->insertSplit();
        }
        encoder->endEncoding();
    });
    for (size_t round = 0; round < 4 * kRounds; ++round) {
        NVXResourceGroup* const other = otherGroups[round % otherGroups.size()].get();
        if (round % 3 == 2) {
            commandBuffer->encodeDashboardTagForResourceGroup(other);
        } else {
            commandBuffer->encodeCacheHintTag(round % 3 ? NVXCacheHint::Drop : NVXCacheHint::Keep, std::array{other});
        }
    }
    while (!halfway) std::this_thread::yield();
    commandBuffer->setResourceGroups(std::array{lateGroup.get()});
    lateDeclared = true;
    draws.join();
    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), kRounds + 1);
    const auto lateIndex = static_cast<uint16_t>(static_cast<ZVKW9XFamilyResourceGroup&>(*lateGroup).index());
    for (size_t index = 0; index < commands.size(); ++index) {
        SCOPED_TRACE(index);
        if (index < kLateRound) {
            EXPECT_THAT(commands[index]->resourceGroups, testing::ElementsAre(0u));
            EXPECT_THAT(writtenStarts(*commands[index]), testing::ElementsAre(grouped->gpuAddress()));
        } else {
            EXPECT_THAT(commands[index]->resourceGroups, testing::ElementsAre(lateIndex, 0u));
            EXPECT_THAT(writtenStarts(*commands[index]),
                        testing::UnorderedElementsAre(grouped->gpuAddress(), late->gpuAddress()));
        }
    }
}

// A pass that the resource list cuts into several commands: each command that runs reports the buffers that the draws
// in it wrote, whichever sub-encoders they came from, and none that another command's draws wrote.
TEST_F(ParallelRenderEncoderTest, EachCommandOfACutPassReportsWhatItsOwnDrawsWrote) {
    parallel->endEncoding();
    commit();
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // Spacers between them, so that no two ranges touch; sub-encoder i draws 3 (i + 1) vertices into buffer i.
    std::vector<Ref<NVXBuffer>> written, spacers;
    for (size_t index = 0; index < 3; ++index) {
        written.push_back(device().newBufferWithLength(4096 * (index + 1), {}));
        spacers.push_back(device().newBufferWithLength(4096, {}));
    }
    std::set<size_t> commandCounts;
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        testing::internal::CaptureStderr();
        shrinkResourceList(entries);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> encoders[] = {subEncoder(), subEncoder(), subEncoder()};
        for (size_t index = 0; index < 3; ++index) {
            encoders[index]->setFragmentBuffer(written[index].get(), 0, 3);
            encoders[index]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (index + 1));
            encoders[index]->endEncoding();
        }
        parallel->endEncoding();
        const Submission submission = commit();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t ran = 0;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped || command->stream.draws.empty()) continue;
            ++ran;
            std::set<uint64_t> drawnInto, reported;
            for (const Draw& draw : command->stream.draws)
                drawnInto.insert(written.at(draw.count / 3 - 1)->gpuAddress());
            for (const uint64_t start : writtenStarts(*command)) {
                for (const Ref<NVXBuffer>& buffer : written)
                    if (start == buffer->gpuAddress()) reported.insert(start);
            }
            EXPECT_EQ(reported, drawnInto);
        }
        if (ran) commandCounts.insert(ran);
    }
    // The sizes reach a pass of three commands, one of two and one joined command.
    EXPECT_THAT(commandCounts, testing::ElementsAre(1u, 2u, 3u));
}

// The pass's own sample location, in either form, is refused and places nothing: samples are the sub-encoders'.
TEST_F(ParallelRenderEncoderTest, ThePassRefusesASampleLocationOfItsOwn) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    EXPECT_FALSE(parallel->setNVXCounterSampleLocationWithBuffer(samples.get(), 0, 1));
    EXPECT_FALSE(parallel->setNVXCounterSampleLocationWithBuffer(samples.get(), 0, 1, 2, 3));
    const Ref<NVXRenderCommandEncoder> encoder = subEncoder();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const auto commands = commitParallelPass();
    ASSERT_EQ(commands.size(), 1u);
    for (const size_t sample : {kVertexSample, kFragmentSample}) {
        for (const size_t word : {0u, 4u, 8u}) EXPECT_EQ(commands[0]->body.at<uint32_t>(sample + word), 0xFFFFFFFFu);
    }
}

}  // namespace
}  // namespace RenderTesting

// A buffer written by a draw while it is only in a group of the other hint, and then put in a drop group declared
// before the pass ends, is reported with the drop group, whichever encoder of the pass wrote it: the draw after the
// declaration only uses the range that the first draw made. So is the render target, which the pass placed as it
// began.
TEST_F(ParallelRenderEncoderTest, AWriteMadeUnderOneGroupTakesTheDropGroupDeclaredAfterIt) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> written = device().newBufferWithLength(4096, {});
    NVXTexture* const target = pass.colorAttachments[0].texture.get();
    ASSERT_TRUE(target);
    for (const bool ofTarget : {false, true}) {
        for (const Writer writer : kWriters) {
            SCOPED_TRACE(testing::Message()
                         << (ofTarget ? "target" : "buffer") << ", writer " << static_cast<int>(writer));
            NVXResource* const grouped = ofTarget ? static_cast<NVXResource*>(target) : written.get();
            const Ref<NVXResourceGroup> kept = device().newResourceGroupFromResources(std::array{grouped});
            const Ref<NVXResourceGroup> dropped = device().newResourceGroupFromResources(std::array{grouped});
            ASSERT_TRUE(kept && dropped);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            commandBuffer->encodeCacheHintTag(NVXCacheHint::Keep, std::array{kept.get()});
            const std::vector<Ref<NVXRenderCommandEncoder>> encoders = encodersFor(writer);
            ASSERT_FALSE(encoders.empty());
            NVXRenderCommandEncoder& work = *encoders.back();
            if (!ofTarget) {
                work.setRenderPipelineState(pipeline.get());
                work.setFragmentBuffer(written.get(), 0, 3);
                work.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            commandBuffer->setResourceGroups(std::array{dropped.get()});
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) {
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->endEncoding();
            }
            if (writer != Writer::RenderEncoder) parallel->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            // The group made second, the higher of the two.
            constexpr uint16_t index = 1;
            EXPECT_THAT(commands[0]->resourceGroups, testing::ElementsAre(index));
            ASSERT_EQ(commands[0]->writeRanges.size(), 1u);
            if (!ofTarget) {
                EXPECT_EQ(commands[0]->writeRanges[0].at<uint64_t>(0), written->gpuAddress());
            }
            EXPECT_EQ(commands[0]->writeRanges[0].at<uint16_t>(22), index);
        }
    }
}

// The flag of a command's group tail: set when it reports a write of no group.
static bool reportsWritesOfNoGroup(const Command& command) {
    return command.record.at<uint8_t>(200 + command.body.bytes.size() + 8) != 0;
}

// A write whose group is dropped after the sub-encoders ended and before the pass ended (misuse, which is reported) is
// a write of no group, whichever sub-encoder made it: its range is reported with group 256 and the tail's flag, when
// the last group ended as when another group stays declared.
TEST_F(ParallelRenderEncoderTest, AWriteWhoseGroupIsDroppedBeforeThePassEndsIsAWriteOfNoGroup) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    constexpr uint16_t kNoGroup = 256;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(65536, {}),
                         other = device().newBufferWithLength(65536, {});
    for (const bool anotherStays : {false, true}) {
        for (const bool headWrites : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << (headWrites ? "head" : "follower") << " writes, another group stays " << anotherStays);
            const Ref<NVXResourceGroup> group =
                device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
            const Ref<NVXResourceGroup> stays =
                device().newResourceGroupFromResources(std::array<NVXResource*, 1>{other.get()});
            ASSERT_TRUE(group && stays);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            commandBuffer->setResourceGroups(std::array{group.get()});
            if (anotherStays) commandBuffer->setResourceGroups(std::array{stays.get()});
            parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
            (headWrites ? head : follower)->setFragmentBuffer(grouped.get(), 0, 3);
            for (NVXRenderCommandEncoder* encoder : {head.get(), follower.get()}) {
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->endEncoding();
            }
            commandBuffer->dropResourceGroups(std::array{group.get()});
            const auto commands = commitParallelPass();
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_THAT(writtenStarts(*commands[0]), testing::Contains(grouped->gpuAddress()));
            for (const auto& range : commands[0]->writeRanges) EXPECT_EQ(range.at<uint16_t>(22), kNoGroup);
            EXPECT_THAT(commands[0]->resourceGroups, testing::IsEmpty());
            if (!commands[0]->writeRanges.empty()) {
                EXPECT_TRUE(reportsWritesOfNoGroup(*commands[0]));
            }
        }
    }
}

// Each command of a split pass reports what its own work wrote, and what stays bound for the work after it: the first
// command's buffer, unbound before the split, is not in the second's report, and the second's is not in the first's.
// A buffer that stays bound, the render target and the visibility results are in both, with their group when they
// have one, whichever encoder splits.
TEST_F(ParallelRenderEncoderTest, EachCommandOfASplitReportsItsOwnWrites) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}, {.index = 4, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    // Spacers between them, so that no two ranges touch.
    const Ref<NVXBuffer> first = device().newBufferWithLength(4096, {}), gap = device().newBufferWithLength(4096, {}),
                         second = device().newBufferWithLength(4096, {}), gap2 = device().newBufferWithLength(4096, {}),
                         kept = device().newBufferWithLength(4096, {}), gap3 = device().newBufferWithLength(4096, {}),
                         visibility = device().newBufferWithLength(4096, {});
    NVXTexture* const target = pass.colorAttachments[0].texture.get();
    pass.visibilityResultBuffer = visibility;
    for (const bool grouped : {false, true}) {
        for (const Writer writer : kWriters) {
            SCOPED_TRACE(testing::Message() << "grouped " << grouped << ", writer " << static_cast<int>(writer));
            const Ref<NVXResourceGroup> group = device().newResourceGroupFromResources(
                std::array<NVXResource*, 5>{first.get(), second.get(), kept.get(), target, visibility.get()});
            ASSERT_TRUE(group);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            if (grouped) commandBuffer->setResourceGroups(std::array{group.get()});
            const std::vector<Ref<NVXRenderCommandEncoder>> encoders = encodersFor(writer);
            ASSERT_FALSE(encoders.empty());
            NVXRenderCommandEncoder& work = *encoders.back();
            work.setRenderPipelineState(pipeline.get());
            work.setVisibilityResultMode(NVXVisibilityResultMode::Boolean, 0);
            work.setFragmentBuffer(first.get(), 0, 3);
            work.setFragmentBuffer(kept.get(), 0, 4);
            work.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            work.setFragmentBuffer(nullptr, 0, 3);
            work.insertSplit();
            work.setFragmentBuffer(second.get(), 0, 3);
            work.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            for (const Ref<NVXRenderCommandEncoder>& encoder : encoders) encoder->endEncoding();
            if (writer != Writer::RenderEncoder) parallel->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_GE(commands.size(), 2u);
            const std::array split{commands[commands.size() - 2], commands.back()};
            for (size_t i = 0; i < split.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_THAT(writtenStarts(*split[i]),
                            testing::IsSupersetOf({(i == 0 ? first : second)->gpuAddress(), kept->gpuAddress(),
                                                   visibility->gpuAddress()}));
                EXPECT_THAT(writtenStarts(*split[i]),
                            testing::Not(testing::Contains((i == 0 ? second : first)->gpuAddress())));
                EXPECT_EQ(split[i]->writeRanges.size(), 4u);
                for (const auto& range : split[i]->writeRanges) EXPECT_EQ(range.at<uint16_t>(22), grouped ? 0u : 256u);
                EXPECT_EQ(split[i]->resourceGroups, grouped ? std::vector<uint16_t>{0} : std::vector<uint16_t>{});
            }
        }
    }
}

// A command that is skipped ran none of its work, and wrote nothing: what it wrote stays with it, and the commands
// after it report only their own writes. Over the list sizes, no command that the split begins, or that begins after
// it, reports the buffer that only the draw before the split wrote; at some sizes the command before is skipped and
// the one that the split begins runs, where no draw follows the split.
TEST_F(ParallelRenderEncoderTest, TheWritesOfASkippedCommandStayWithIt) {
    parallel->endEncoding();
    commit();
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> first = device().newBufferWithLength(4096, {}), gap = device().newBufferWithLength(4096, {}),
                         second = device().newBufferWithLength(4096, {});
    for (const bool inParallel : {false, true}) {
        SCOPED_TRACE(inParallel ? "sub-encoder" : "render encoder");
        bool followsASkippedCommand = false;
        for (const bool drawsAfter : {true, false})
            for (uint32_t entries = 1; entries <= 32; ++entries) {
                SCOPED_TRACE(std::to_string(entries) + " entries" + (drawsAfter ? "" : ", no draw after the split"));
                testing::internal::CaptureStderr();
                shrinkResourceList(entries);
                commandBuffer = device().newCommandQueue()->commandBuffer();
                Ref<NVXRenderCommandEncoder> encoder;
                if (inParallel) {
                    parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
                    ASSERT_TRUE(parallel);
                    encoder = subEncoder();
                } else {
                    encoder = begin();
                }
                encoder->setLabel("before");
                encoder->setRenderPipelineState(pipeline.get());
                encoder->setFragmentBuffer(first.get(), 0, 3);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->setFragmentBuffer(nullptr, 0, 3);
                encoder->insertSplit();
                // Every command that ends from here on began with the split or after it.
                encoder->setLabel("after");
                encoder->setFragmentBuffer(second.get(), 0, 3);
                if (drawsAfter) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                encoder->endEncoding();
                if (inParallel) parallel->endEncoding();
                const Submission submission = commit();
                testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto commands = renderCommands(submission);
                for (size_t i = 0; i < commands.size(); ++i) {
                    if (commands[i]->label != "after" || commands[i]->isSkipped) continue;
                    EXPECT_THAT(writtenStarts(*commands[i]), testing::Not(testing::Contains(first->gpuAddress()))) << i;
                    followsASkippedCommand |= i > 0 && commands[i - 1]->isSkipped && commands[i - 1]->label == "before";
                }
            }
        EXPECT_TRUE(followsASkippedCommand);
    }
}

// While one group is in play, a draw uses 17 buffers that are in no declared group yet, each of which a group declared
// after the draw takes in. Every group is reported when they are only read; when they are written, the first 16 in the
// order of binding are reported, each with its range, and the seventeenth, whose range finds no room, adds no group.
TEST_F(ParallelRenderEncoderTest, EveryUseHeldForAGroupDeclaredLaterIsTakenUpInTheOrderOfBinding) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    constexpr uint32_t kCount = 17;
    const Ref<NVXBuffer> elsewhere = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> earlier =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{elsewhere.get()});
    ASSERT_TRUE(earlier);
    // Each larger than the one bound before it, so that the last bound are the largest; with spacers between them, so
    // that no two ranges touch.
    std::vector<Ref<NVXBuffer>> buffers, gaps;
    std::vector<Ref<NVXResourceGroup>> groups;
    for (uint32_t i = 0; i < kCount; ++i) {
        buffers.push_back(device().newBufferWithLength(4096 * (i + 1), {}));
        gaps.push_back(device().newBufferWithLength(4096, {}));
        groups.push_back(device().newResourceGroupFromResources(std::array<NVXResource*, 1>{buffers.back().get()}));
        ASSERT_TRUE(groups.back());
    }
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written" : "read");
        fragmentFunction.buffers.clear();
        for (uint32_t i = 0; i < kCount; ++i) fragmentFunction.buffers.push_back({.index = i, .written = written});
        pipeline = newPipeline();
        ASSERT_TRUE(pipeline);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{earlier.get()});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(pipeline.get());
        for (uint32_t i = 0; i < kCount; ++i) encoder->setFragmentBuffer(buffers[i].get(), 0, i);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (const Ref<NVXResourceGroup>& group : groups) commandBuffer->setResourceGroups(std::array{group.get()});
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        // The groups are made after `earlier`, the buffer of index i in group i + 1; they come in descending order.
        const uint32_t reported = written ? uint32_t{ZVK::kMaxWriteRanges} : kCount;
        std::vector<uint16_t> expected;
        for (uint32_t group = reported; group >= 1; --group) expected.push_back(static_cast<uint16_t>(group));
        EXPECT_EQ(commands[0]->resourceGroups, expected);
        std::vector<uint64_t> starts;
        if (written) {
            for (uint32_t i = 0; i < ZVK::kMaxWriteRanges; ++i) starts.push_back(buffers[i]->gpuAddress());
        }
        EXPECT_THAT(writtenStarts(*commands[0]), testing::UnorderedElementsAreArray(starts));
    }
}

namespace ZVK {
namespace {
// A pass's barriers and fences hold whichever encoder gives them: a barrier between vertex stages is a word in the
// command that holds the draws around it, counted in that command whether or not it joined another; a texture barrier
// splits; the waits go with the first command of the writer's work and the updates of both sides with every one.
TEST_F(ParallelRenderEncoderTest, BarriersAndFencesHoldForEveryEncoderOfThePass) {
    constexpr size_t kVertexBarrierCount = 0x234;
    using testing::ElementsAre;
    using Stages = NVXRenderStages;
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const uint16_t waitIndex = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    const uint16_t updateIndex = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    for (const bool splits : {false, true}) {
        for (const Writer writer : kWriters) {
            SCOPED_TRACE(testing::Message() << "writer " << static_cast<int>(writer) << (splits ? ", split" : ""));
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const std::vector<Ref<NVXRenderCommandEncoder>> encoders = encodersFor(writer);
            ASSERT_FALSE(encoders.empty());
            if (writer != Writer::RenderEncoder) {
                for (const auto& sub : encoders) sub->setRenderPipelineState(pipeline.get());
            }
            NVXRenderCommandEncoder& encoder = *encoders.back();
            std::vector<uint64_t> reasons;
            encoder.addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t mask) { reasons.push_back(mask); });
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder.waitForFence(waited.get(), Stages::Vertex | Stages::Object);
            encoder.updateFence(updated.get(), Stages::Fragment | Stages::Vertex);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers, Stages::Vertex, Stages::Vertex);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
            if (splits) encoder.textureBarrier();
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 12);
            for (const auto& each : encoders) each->endEncoding();
            if (parallel) parallel->endEncoding();
            parallel = nullptr;
            EXPECT_EQ(reasons, splits ? std::vector<uint64_t>{16} : std::vector<uint64_t>{});

            const Submission submission = commit();
            std::vector<const Command*> working;
            for (const Command* command : renderCommands(submission)) {
                EXPECT_FALSE(command->isSkipped);
                EXPECT_EQ(command->body.at<uint32_t>(kVertexBarrierCount),
                          command->stream.recordsOf(RecordKind::Barrier).size());
                if (!command->stream.draws.empty()) working.push_back(command);
            }
            using Draws = std::vector<std::vector<uint32_t>>;
            Draws draws;
            std::vector<uint32_t> barrierCounts;
            for (const Command* command : working) {
                draws.emplace_back();
                for (const Draw& draw : command->stream.draws) draws.back().push_back(draw.count);
                barrierCounts.push_back(command->body.at<uint32_t>(kVertexBarrierCount));
            }
            const Draws expectedDraws = splits ? Draws{{3, 6, 9}, {12}} : Draws{{3, 6, 9, 12}};
            const std::vector<uint32_t> expectedBarriers =
                splits ? std::vector<uint32_t>{1, 0} : std::vector<uint32_t>{1};
            EXPECT_EQ(draws, expectedDraws);
            EXPECT_EQ(barrierCounts, expectedBarriers);
            ASSERT_FALSE(working.empty());
            EXPECT_THAT(working[0]->fences.waitsBeforeFirst, ElementsAre(waitIndex));
            for (size_t index = 0; index < working.size(); ++index) {
                if (index > 0) {
                    EXPECT_THAT(working[index]->fences.waitsBeforeFirst, ElementsAre());
                }
                EXPECT_THAT(working[index]->fences.updatesAfterFirst, ElementsAre(updateIndex));
                EXPECT_THAT(working[index]->fences.updatesAfterSecond, ElementsAre(updateIndex));
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace {

// The pass runs in the first sub-encoder's command: that command waits for what the queue barrier of any sub-encoder
// names, as the one command of a pass in one render encoder does.
TEST_F(ParallelRenderEncoderTest, ThePassesCommandCarriesTheQueueBarriersOfEverySubEncoder) {
    constexpr ZVK::StageBarrier kDispatchBeforeVertex{1, 8}, kBlitBeforeFragment{2, 16};
    const struct {
        const char* name;
        bool inHead, inFollower;
        ZVK::StageBarrier expected;
    } cases[] = {
        {"in the first", true, false, kDispatchBeforeVertex},
        {"in the second", false, true, kBlitBeforeFragment},
        {"in both", true, true, {3, 24}},
    };
    for (const auto& [name, inHead, inFollower, expected] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(openParallelPass());
        const Ref<NVXRenderCommandEncoder> head = subEncoder(), follower = subEncoder();
        if (inHead) head->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Vertex);
        head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        head->endEncoding();
        if (inFollower) follower->barrierAfterQueueStages(NVXStages::Blit, NVXStages::Fragment);
        follower->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        follower->endEncoding();
        const auto commands = commitParallelPass();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(drawCounts(commands), (std::vector<uint32_t>{3, 6}));
        EXPECT_EQ(commands[0]->record.at<ZVK::StageBarrier>(Testing::kBackFacingBarrier), expected);
    }
}

}  // namespace
