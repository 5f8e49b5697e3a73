// Mesh draws, whose object and mesh stages run as compute work that the render command carries.
#include <nuvra/synchronization.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "base/host_memory.h"
#include "base/settings.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_compute_stream_words.h"
#include "hardware/zvka_render_command.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/command_buffer_base.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;

namespace {

// Offsets in a mesh draw's record, as the emulation's kernels read it.
constexpr size_t kHasObjectStage = 28, kThreadgroupCount = 32, kIndirectArguments = 40, kIsIndirect = 48,
                 kOutputLayout = 56, kIndexBytes = 64, kVertexBytes = 66, kPrimitiveBytes = 68, kSubStream = 88,
                 kSubStreamEnd = 96, kMeshThreadgroups = 72;
constexpr size_t kDrawRecordBytes = 104, kRecordsPerChunk = 288;
// The render body, then the payload.
constexpr size_t kRenderBodyBytes = 2472, kPayloadBytes = 2464;

class MeshEmulationTest : public RenderPassFixture {
protected:
    // An emulated render command carries its object, mesh and render stages, each ended.
    static void expectEndedStages(const Command& command) {
        ASSERT_EQ(command.emulation.size(), 3u);
        for (const Command& stage : command.emulation) {
            ASSERT_FALSE(stage.stream.records.empty());
            EXPECT_EQ(stage.stream.records.back().kind, RecordKind::End);
        }
    }
    Ref<NVXRenderPipelineState> meshPipeline(bool withObjectStage, uint64_t maxViews = 1) {
        NVXMeshRenderPipelineDescriptor descriptor;
        descriptor.maxVertexAmplificationCount = maxViews;
        descriptor.meshFunction = newFunction(meshFunction);
        if (withObjectStage) descriptor.objectFunction = newFunction(objectFunction);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        Ref<NVXRenderPipelineState> state =
            device().newRenderPipelineStateWithMeshDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        EXPECT_TRUE(state);
        return state;
    }
    // Draws of a mesh pipeline that reads 30 wide buffers, in its mesh stage or in its object stage: a short list loses
    // them, and they leave the shader-data block nearly full for the work after them.
    struct WideMeshDraws {
        static constexpr uint32_t kSlots = 30;
        Ref<NVXRenderPipelineState> pipeline;
        std::vector<Ref<NVXBuffer>> buffers;
        bool inObjectStage = false;
        void encode(NVXRenderCommandEncoder& e, int draws) const {
            for (uint32_t i = 0; i < kSlots; ++i) {
                if (inObjectStage) {
                    e.setObjectBuffer(buffers[i].get(), 0, i);
                } else {
                    e.setMeshBuffer(buffers[i].get(), 0, i);
                }
            }
            e.setRenderPipelineState(pipeline.get());
            for (int i = 0; i < draws; ++i) e.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        }
    };
    WideMeshDraws wideMeshDraws(bool inObjectStage = false) {
        WideMeshDraws made{.inObjectStage = inObjectStage};
        if (inObjectStage) {
            const std::vector<NVXShaderBinding> kept = objectFunction.buffers;
            for (uint32_t i = 0; i < WideMeshDraws::kSlots; ++i) objectFunction.buffers.push_back({.index = i});
            made.pipeline = meshPipeline(true);
            objectFunction.buffers = kept;
        } else {
            for (uint32_t i = 0; i < WideMeshDraws::kSlots; ++i) meshFunction.buffers.push_back({.index = i});
            made.pipeline = meshPipeline(false);
        }
        for (uint32_t i = 0; i < WideMeshDraws::kSlots; ++i)
            made.buffers.push_back(device().newBufferWithLength(1 << 16, {}));
        return made;
    }
    // Over lists of 1 to 40 entries, the work that `run(meshDraws, turns)` encodes after each of `turns` turns of 4
    // lost wide mesh draws runs `turns` times as often as it runs alone in one turn, and it runs alone somewhere.
    void expectWorkRunsAfterLostMeshDrawsWhereItRunsAlone(const std::function<size_t(int, uint32_t)>& run,
                                                          uint32_t turns) {
        bool ranAlone = false;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            shrinkResourceList(entries);
            const size_t alone = run(0, 1);
            ranAlone |= alone > 0;
            for (uint32_t turn = 1; turn <= turns; ++turn) EXPECT_EQ(run(4, turn), turn * alone) << turn << " turns";
        }
        EXPECT_TRUE(ranAlone);
    }
    // Of a pass of `kind` that `encode` gives its work: the draws and launches that run, and whether its last render
    // command, which stores and resolves, runs. The pass reports no fault of the application's, and each lost command
    // once.
    struct WorkRun {
        size_t work = 0;
        bool lastCommandRuns = false;
    };
    WorkRun passWorkThatRuns(EncoderKind kind, const std::function<void(NVXRenderCommandEncoder&)>& encode) {
        const Submission submission = encodeCheckedOfKind(kind, encode);
        WorkRun run;
        for (const Command& command : submission.commands) {
            if (!command.isSkipped) run.work += command.stream.draws.size() + command.stream.launches.size();
            if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation)
                run.lastCommandRuns = !command.isSkipped;
        }
        return run;
    }
    size_t workThatRuns(EncoderKind kind, const std::function<void(NVXRenderCommandEncoder&)>& encode) {
        return passWorkThatRuns(kind, encode).work;
    }
    // A fourth-generation mesh pass that waits for the last fence, after a pass that waits for `earlierWaits` of the
    // others: the room that they leave the setup stage's fence table decides whether a command is skipped after its
    // tail.
    struct FourthGenerationMeshPass {
        Ref<NVX4CommandAllocator> allocator;
        Ref<NVX4CommandQueue> queue;
        Ref<NVX4CommandBuffer> commandBuffer;
        Ref<NVX4RenderCommandEncoder> encoder;
    };
    FourthGenerationMeshPass beginFourthGenerationMeshPass(std::span<const Ref<NVXFence>> fences, size_t earlierWaits,
                                                           NVX4RenderEncoderOptions options = {}) {
        FourthGenerationMeshPass started{.allocator = device().newCommandAllocator(),
                                         .queue = device().newNVX4CommandQueue(),
                                         .commandBuffer = device().newCommandBuffer()};
        started.commandBuffer->beginCommandBufferWithAllocator(started.allocator.get());
        const Ref<NVX4RenderCommandEncoder> plain = started.commandBuffer->renderCommandEncoderWithDescriptor(pass, {});
        EXPECT_TRUE(plain);
        if (!plain) return started;
        plain->setRenderPipelineState(pipeline.get());
        for (size_t index = 0; index < earlierWaits; ++index)
            plain->waitForFence(fences[index].get(), NVXStages::Vertex);
        plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        plain->endEncoding();
        started.encoder = started.commandBuffer->renderCommandEncoderWithDescriptor(pass, options);
        EXPECT_TRUE(started.encoder);
        if (!started.encoder) return started;
        started.encoder->setRenderPipelineState(mesh.get());
        started.encoder->waitForFence(fences.back().get(), NVXStages::Vertex);
        return started;
    }
    Submission commitFourthGeneration(FourthGenerationMeshPass& started) {
        started.commandBuffer->endCommandBuffer();
        NVX4CommandBuffer* const committed = started.commandBuffer.get();
        started.queue->commit({&committed, 1});
        return takeSubmission();
    }
    Ref<NVXRenderCommandEncoder> beginMesh(bool withObjectStage) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        mesh = meshPipeline(withObjectStage);
        encoder->setRenderPipelineState(mesh.get());
        return encoder;
    }
    static SWGeometryPipelineContext& geometryOf(NVXRenderCommandEncoder& encoder) {
        return *contextOf(encoder).existingGeometry();
    }
    static std::vector<const Command*> commandsOf(const Submission& submission, CommandKind kind) {
        std::vector<const Command*> commands;
        for (const Command& command : submission.commands) {
            if (command.kind == kind) commands.push_back(&command);
        }
        return commands;
    }
    // The draw records that the vertex stream calls, in order. The record's own unpatched call has no target.
    static std::vector<uint64_t> calledRecords(const Command& command) {
        std::vector<uint64_t> records;
        for (const StreamRecord& call : command.stream.recordsOf(RecordKind::Call)) {
            if (call.target) records.push_back(call.target - kSubStream);
        }
        return records;
    }
    // The threadgroup counts of the draws that the commands that run call.
    static std::set<uint64_t> threadgroupCountsThatRun(const Submission& submission) {
        std::set<uint64_t> counts;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const uint64_t record : calledRecords(command))
                counts.insert(submission.read(record + kThreadgroupCount, 8).at<uint64_t>(0));
        }
        return counts;
    }
    // The header record that a command's emulated pass hands its setup kernel.
    static uint64_t headerRecordOf(const Submission& submission, const Command& command) {
        if (command.emulation.empty() || command.emulation[0].stream.launches.empty()) return 0;
        const Stream& setup = command.emulation[0].stream;
        const StateLoadProgram* program = setup.programAt(setup.launches[0].stateLoadProgram);
        const std::optional<uint64_t> cell = program ? program->pairAt(0) : std::nullopt;
        return cell ? submission.read(*cell, 8).at<uint64_t>(0) : 0;
    }
    // Record n lies at place n mod 288 of chunk n / 288; the 8 bytes after a full chunk give the next one.
    // Draws `before` meshes, splits the pass when there are any, then draws `draws` more and commits. `header` is the
    // pass header of the last command.
    Submission drawMeshesAfterASplit(size_t before, size_t draws, uint64_t& header) {
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        for (size_t draw = 0; draw < before; ++draw) encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        if (before > 0) encoder->insertSplit();
        for (size_t draw = 0; draw < draws; ++draw) encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        header = geometryOf(*encoder).headerRecordAddress();
        encoder->endEncoding();
        return commit();
    }
    // Encodes one fourth-generation pass with the mesh pipeline bound, in a command buffer of its own, and commits it.
    template <typename Encode>
    Submission drawOnTheFourthGeneration(Encode encode) {
        const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
        const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
        const Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const Ref<NVX4RenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass, {});
        EXPECT_TRUE(encoder);
        if (encoder) {
            mesh = meshPipeline(true);
            encoder->setRenderPipelineState(mesh.get());
            encode(*encoder);
            encoder->endEncoding();
        }
        commandBuffer->endCommandBuffer();
        std::vector<NVX4CommandBuffer*> commandBuffers{commandBuffer.get()};
        queue->commit(commandBuffers);
        return takeSubmission();
    }
    static void expectRecordsInChunks(const Submission& submission, uint64_t header,
                                      const std::vector<uint64_t>& called) {
        uint64_t chunk = submission.read(header, 8).at<uint64_t>(0);
        for (size_t draw = 0; draw < called.size(); ++draw) {
            if (draw != 0 && draw % kRecordsPerChunk == 0)
                chunk = submission.read(chunk + kRecordsPerChunk * kDrawRecordBytes, 8).at<uint64_t>(0);
            ASSERT_EQ(chunk + draw % kRecordsPerChunk * kDrawRecordBytes, called[draw]) << draw;
        }
    }
    // Twelve draws of the bound mesh pipeline `mesh` on `made`, the pass split after every fourth. On a plain or
    // parallel encoder `beforeEach` runs with the pipeline bound ahead of each draw; `afterEach` runs after each draw
    // and split.
    void drawMeshesSplittingEveryFourth(EncoderOfKind& made,
                                        const std::function<void(NVXRenderCommandEncoder&, uint32_t)>& beforeEach,
                                        const std::function<void()>& afterEach = {}) {
        for (uint32_t draw = 0; draw < 12; ++draw) {
            if (made.encoder4) {
                made.encoder4->setRenderPipelineState(mesh.get());
                made.encoder4->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                if (draw % 4 == 3) made.encoder4->insertSplit();
            } else {
                made.encoder->setRenderPipelineState(mesh.get());
                beforeEach(*made.encoder, draw);
                made.encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                if (draw % 4 == 3) made.encoder->insertSplit();
            }
            if (afterEach) afterEach();
        }
    }
    static std::vector<Size3> grids(const Command& compute) {
        std::vector<Size3> grids;
        for (const Launch& launch : compute.stream.launches) grids.push_back(launch.grid);
        return grids;
    }

    NVXFunctionDescription meshFunction{
        .name = "m", .type = NVXFunctionType::Mesh, .outputs = {{{"color"}}}, .mesh = {.maxPrimitives = 5}};
    NVXFunctionDescription objectFunction{
        .name = "o", .type = NVXFunctionType::Object, .object = {.payloadLength = 48, .maxMeshGrid = {8, 1, 1}}};
    Ref<NVXRenderPipelineState> mesh;
};

// Object and mesh bytes whose pool is refused buffers, in the open command and in the one that the split begins, still
// reach the next mesh draw that runs, after a split of the application's too, or after a draw of another pipeline that
// places them: the slot never goes back to the buffer that it held before. What the application sets at the slot while
// they wait holds: an offset moves into them, a buffer takes their place.
TEST_F(MeshEmulationTest, BytesWhosePoolWasRefusedReachTheNextMeshDraw) {
    const Ref<NVXBuffer> earlier = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> later = device().newBufferWithLength(256, {});
    enum class Then { Nothing, Split, Offset, Buffer, PlainDraw };
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh})
        for (const Then then : {Then::Nothing, Then::Split, Then::Offset, Then::Buffer, Then::PlainDraw})
            for (const uint64_t refusals : {1, 4, 8, 100}) {
                SCOPED_TRACE(testing::Message() << static_cast<int>(stage) << ", then " << static_cast<int>(then)
                                                << ", " << refusals << " refused");
                const bool object = stage == GeometryStage::Object;
                const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
                object ? encoder->setObjectBuffer(earlier.get(), 0, 3) : encoder->setMeshBuffer(earlier.get(), 0, 3);
                encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                contextOf(*encoder).common.allocator.retireBuffer(Pool::ShaderData);
                const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14};
                failPooledBuffer(1, refusals);
                object ? encoder->setObjectBytes(bytes.data(), bytes.size(), 3)
                       : encoder->setMeshBytes(bytes.data(), bytes.size(), 3);
                failPooledBuffer(0);
                if (then == Then::Split) encoder->insertSplit();
                if (then == Then::Offset)
                    object ? encoder->setObjectBufferOffset(8, 3) : encoder->setMeshBufferOffset(8, 3);
                if (then == Then::Buffer)
                    object ? encoder->setObjectBuffer(later.get(), 16, 3) : encoder->setMeshBuffer(later.get(), 16, 3);
                if (then == Then::PlainDraw) {
                    encoder->setRenderPipelineState(pipeline.get());
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    encoder->setRenderPipelineState(mesh.get());
                }
                encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                const uint64_t address = geometryOf(*encoder).service(stage).bindings.userTable()->bufferAddresses[3];
                encoder->endEncoding();

                const Submission submission = commit();
                EXPECT_NE(address, earlier->gpuAddress()) << "the draw reads the slot's earlier buffer";
                expectTheSlotHoldsWhatWasBoundLast(
                    submission, commandsOf(submission, CommandKind::RenderWithEmulation), address,
                    then == Then::Buffer ? std::optional(later->gpuAddress() + 16) : std::nullopt,
                    std::span(bytes).subspan(then == Then::Offset ? 8 : 0));
            }
}

// A tools buffer set at the tools slot, where object or mesh bytes wait for the next draw, is what that draw reads.
TEST_F(MeshEmulationTest, AToolsBufferSetAfterRefusedStageBytesIsWhatTheNextMeshDrawReads) {
    constexpr uint64_t kTools = 0x0000'0012'3456'7800;
    constexpr uint64_t kSlot = ComputeSlot::kTools;
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh}) {
        SCOPED_TRACE(static_cast<int>(stage));
        const bool object = stage == GeometryStage::Object;
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        contextOf(*encoder).common.allocator.retireBuffer(Pool::ShaderData);
        const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
        failPooledBuffer(1, 100);
        object ? encoder->setObjectBytes(bytes.data(), bytes.size(), kSlot)
               : encoder->setMeshBytes(bytes.data(), bytes.size(), kSlot);
        failPooledBuffer(0);
        encoder->setToolsDispatchBufferSPI(kTools, 0, object ? NVXRenderStages::Object : NVXRenderStages::Mesh);
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        EXPECT_EQ(geometryOf(*encoder).service(stage).driverTable.buffers.address(kSlot), kTools);
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// Whatever the application binds at a slot whose object or mesh bytes wait for the next draw takes their place there:
// bytes set later, a buffer range over the slot, a visible or intersection function table, a dispatch-private address.
// That address takes only the slot's address: a new offset after it moves the slot back into the bytes.
TEST_F(MeshEmulationTest, WhatIsBoundOverWaitingStageBytesIsWhatTheNextMeshDrawReads) {
    constexpr uint64_t kPrivate = 0x0000'0012'3456'7800;
    const Ref<NVXBuffer> later = device().newBufferWithLength(256, {});
    const std::array<uint8_t, 20> refused{7, 6, 5, 4, 3}, laterBytes{21, 22, 23, 24, 25, 26};
    enum class Then { Bytes, Buffers, FunctionTable, IntersectionTable, DispatchPrivate, DispatchPrivateThenOffset };
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh})
        for (const Then then : {Then::Bytes, Then::Buffers, Then::FunctionTable, Then::IntersectionTable,
                                Then::DispatchPrivate, Then::DispatchPrivateThenOffset}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(stage) << ", then " << static_cast<int>(then));
            const bool object = stage == GeometryStage::Object;
            const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
            const Ref<NVXVisibleFunctionTable> functions =
                mesh->newVisibleFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Fragment);
            const Ref<NVXIntersectionFunctionTable> intersections =
                mesh->newIntersectionFunctionTableWithDescriptor({.functionCount = 4}, NVXRenderStages::Fragment);
            ASSERT_TRUE(functions && intersections);
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            contextOf(*encoder).common.allocator.retireBuffer(Pool::ShaderData);
            failPooledBuffer(1, 100);
            object ? encoder->setObjectBytes(refused.data(), refused.size(), 3)
                   : encoder->setMeshBytes(refused.data(), refused.size(), 3);
            failPooledBuffer(0);
            uint64_t expected = 0;
            switch (then) {
                case Then::Bytes:
                    object ? encoder->setObjectBytes(laterBytes.data(), laterBytes.size(), 3)
                           : encoder->setMeshBytes(laterBytes.data(), laterBytes.size(), 3);
                    break;
                case Then::Buffers: {
                    const std::array<NVXBuffer*, 3> buffers{nullptr, later.get(), nullptr};
                    const std::array<uint64_t, 3> offsets{0, 16, 0};
                    object ? encoder->setObjectBuffers(buffers, offsets, 2)
                           : encoder->setMeshBuffers(buffers, offsets, 2);
                    expected = later->gpuAddress() + 16;
                    break;
                }
                case Then::FunctionTable:
                    object ? encoder->setObjectVisibleFunctionTable(functions.get(), 3)
                           : encoder->setMeshVisibleFunctionTable(functions.get(), 3);
                    expected = static_cast<uint32_t>(functions->resourceIndex());
                    break;
                case Then::IntersectionTable:
                    object ? encoder->setObjectIntersectionFunctionTable(intersections.get(), 3)
                           : encoder->setMeshIntersectionFunctionTable(intersections.get(), 3);
                    expected = static_cast<uint32_t>(intersections->resourceIndex());
                    break;
                case Then::DispatchPrivate:
                    geometryOf(*encoder).setDispatchPrivateBuffer(stage, kPrivate, 3 - 68);
                    expected = kPrivate;
                    break;
                case Then::DispatchPrivateThenOffset:
                    geometryOf(*encoder).setDispatchPrivateBuffer(stage, kPrivate, 3 - 68);
                    object ? encoder->setObjectBufferOffset(2, 3) : encoder->setMeshBufferOffset(2, 3);
                    break;
            }
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            const uint64_t address = geometryOf(*encoder).service(stage).bindings.userTable()->bufferAddresses[3];
            encoder->endEncoding();

            const Submission submission = commit();
            const bool readsBytes = then == Then::Bytes || then == Then::DispatchPrivateThenOffset;
            expectTheSlotHoldsWhatWasBoundLast(
                submission, commandsOf(submission, CommandKind::RenderWithEmulation), address,
                readsBytes ? std::nullopt : std::optional(expected),
                then == Then::Bytes ? std::span(laterBytes) : std::span(refused).subspan(2));
        }
}
TEST_F(MeshEmulationTest, APassWithMeshDrawsIsOneCommandOfKindFiveWithItsComputeCommands) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->drawMeshThreads({100, 1, 1}, {32, 1, 1}, {32, 1, 1});
    const uint64_t header = geometryOf(*encoder).headerRecordAddress();
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commandsOf(submission, CommandKind::Render).empty());
    const Command& command = *commands[0];
    ASSERT_GE(command.body.bytes.size(), kRenderBodyBytes + kPayloadBytes);
    ASSERT_EQ(command.emulation.size(), 3u);
    for (const Command& compute : command.emulation) {
        EXPECT_EQ(compute.kind, CommandKind::Compute);
        EXPECT_FALSE(compute.isSkipped);
        EXPECT_EQ(compute.stream.records.back().kind, RecordKind::End);
    }
    // Where the kernels' state block lies: a listed buffer's handle and an offset aligned as the block is.
    EXPECT_NE(command.body.at<uint32_t>(kRenderBodyBytes), 0u);
    EXPECT_EQ(command.body.at<uint64_t>(kRenderBodyBytes + 4) % 64, 0u);

    const std::vector<uint64_t> records = calledRecords(command);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(submission.read(header, 8).at<uint64_t>(0), records[0]);
    EXPECT_EQ(submission.read(header + 8, 8).at<uint32_t>(0), 2u);
    EXPECT_EQ(submission.read(header + 12, 4).at<uint32_t>(0), kRecordsPerChunk);

    const Record first = submission.read(records[0], kDrawRecordBytes);
    EXPECT_EQ(first.at<uint8_t>(kHasObjectStage), 1);
    EXPECT_EQ(first.at<uint64_t>(kThreadgroupCount), 6u);
    EXPECT_EQ(first.at<uint8_t>(kIsIndirect), 0);
    EXPECT_EQ(first.at<uint64_t>(kOutputLayout), 0x0000068400100C04 | uint64_t{48} << 48);
    // Three indices for each of five triangles, in whole words.
    EXPECT_EQ(first.at<uint16_t>(kIndexBytes), 16);
    EXPECT_EQ(first.at<uint64_t>(kSubStream), 0x90000000u);
    EXPECT_EQ(first.at<uint32_t>(kSubStreamEnd), 0x28000000u);
    // A thread grid with an object stage counts whole object threadgroups, rounded up.
    EXPECT_EQ(submission.read(records[1], kDrawRecordBytes).at<uint64_t>(kThreadgroupCount), 4u);

    // The object kernels: one of whole threadgroups, one of 100 threads.
    const std::vector<Size3> objects = grids(command.emulation[1]);
    EXPECT_NE(std::find(objects.begin(), objects.end(), Size3{64, 3, 1}), objects.end());
    EXPECT_NE(std::find(objects.begin(), objects.end(), Size3{100, 1, 1}), objects.end());
}

TEST_F(MeshEmulationTest, SixHundredDrawsAreReachedThroughTheChunksAndTheObjectStreamsJumps) {
    constexpr size_t kDraws = 600;
    uint64_t header = 0;
    const Submission submission = drawMeshesAfterASplit(0, kDraws, header);
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<uint64_t> called = calledRecords(*commands[0]);
    ASSERT_EQ(called.size(), kDraws);
    ASSERT_EQ(submission.read(header + 8, 4).at<uint32_t>(0), kDraws);

    expectRecordsInChunks(submission, header, called);

    // Every object dispatch, then the kernel that follows them once, then the end.
    const Stream& objects = commands[0]->emulation[1].stream;
    std::string order;
    for (const Launch& launch : objects.launches) {
        if (launch.grid == Size3{64, 3, 1}) order += 'o';
        if (launch.grid == Size3{32, 1, 1}) order += 'p';
    }
    EXPECT_EQ(order, std::string(kDraws, 'o') + "p");
    EXPECT_EQ(objects.records.back().kind, RecordKind::End);
}

// Without memory for the emulated stages an encoder leaves its object and mesh work out and says so, and goes on: the
// draws before and after stay in an ordinary render command. Stages made later would lack the pipeline and bindings
// set before them, so none are made.
TEST_F(MeshEmulationTest, WithoutMemoryForTheEmulatedStagesTheirWorkIsLeftOutAndReported) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    mesh = meshPipeline(true);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    testing::internal::CaptureStderr();
    Platform::failZeroedAllocation(1);
    encoder->setRenderPipelineState(mesh.get());
    Platform::failZeroedAllocation(0);
    encoder->setObjectBuffer(buffer.get(), 0, 3);
    const std::array<uint8_t, 16> bytes{1, 2, 3};
    encoder->setMeshBytes(bytes.data(), bytes.size(), 2);
    encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Object, NVXRenderStages::Object);
    EXPECT_EQ(contextOf(*encoder).existingGeometry(), nullptr);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    encoder->endEncoding();
    const std::string said = testing::internal::GetCapturedStderr();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_TRUE(commandsOf(submission, CommandKind::RenderWithEmulation).empty());
    const auto commands = commandsOf(submission, CommandKind::Render);
    ASSERT_EQ(commands.size(), 1u);
    std::vector<uint32_t> counts;
    for (const Draw& draw : commands[0]->stream.draws) counts.push_back(draw.count);
    EXPECT_THAT(counts, testing::ElementsAre(3u, 6u));
    EXPECT_THAT(said, testing::HasSubstr("*** no memory for the object and mesh stages of a render encoder; its "
                                         "object and mesh work is left out"));
}

TEST_F(MeshEmulationTest, WithoutAnObjectStageThePostObjectKernelRunsInPlace) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(false);
    // Without an object stage, a thread grid is cut down to whole mesh threadgroups.
    encoder->drawMeshThreads({200, 1, 1}, {32, 1, 1}, {64, 1, 1});
    encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {64, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<uint64_t> records = calledRecords(*commands[0]);
    ASSERT_EQ(records.size(), 2u);
    const Record first = submission.read(records[0], kDrawRecordBytes);
    EXPECT_EQ(first.at<uint8_t>(kHasObjectStage), 0);
    EXPECT_EQ(first.at<uint64_t>(kThreadgroupCount), 3u);

    const Stream& objects = commands[0]->emulation[1].stream;
    EXPECT_TRUE(objects.recordsOf(RecordKind::Jump).empty());
    EXPECT_EQ(grids(commands[0]->emulation[1]), (std::vector<Size3>{{32, 1, 1}}));
    // The kernel before the first mesh work runs once, ahead of it.
    EXPECT_EQ(grids(commands[0]->emulation[2]), (std::vector<Size3>{{32, 1, 1}, {192, 1, 1}, {128, 1, 1}}));
}

TEST_F(MeshEmulationTest, DrawsThatDrawNothingLeaveAnOrdinaryRenderCommand) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    // Binding the pipeline made the open pass one with emulated stages at once.
    ASSERT_NE(contextOf(*encoder).existingGeometry(), nullptr);
    EXPECT_NE(geometryOf(*encoder).headerRecordAddress(), 0u);
    encoder->drawMeshThreadgroups({0, 4, 1}, {32, 1, 1}, {32, 1, 1});
    // A grid without its stages' threadgroup sizes.
    encoder->drawMeshThreadgroups({2, 3, 1});
    // Above the mesh function's limit.
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {2048, 1, 1});
    // Above either limit whatever their product wraps to: 2^32 x 2^32 threads are not 0.
    constexpr uint64_t kWide = uint64_t{1} << 32;
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {kWide, kWide, 1});
    encoder->drawMeshThreadgroups({1, 1, 1}, {kWide, 1, kWide}, {32, 1, 1});
    encoder->drawMeshThreads({64, 1, 1}, {1, kWide, kWide}, {32, 1, 1});
    // Without a buffer there are no arguments to read, not even at the offset.
    encoder->drawMeshThreadgroupsWithIndirectBuffer(nullptr, 16, {32, 1, 1}, {32, 1, 1});
    EXPECT_EQ(geometryOf(*encoder).passDrawCount(), 0u);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_TRUE(commandsOf(submission, CommandKind::RenderWithEmulation).empty());
    const auto commands = commandsOf(submission, CommandKind::Render);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(calledRecords(*commands[0]).empty());
    EXPECT_TRUE(commands[0]->emulation.empty());
}

// Once a pass has emulated geometry stages, a draw's room in the vertex stream takes in the 8 bytes of the call that a
// mesh draw appends: with fewer than 184 bytes left the stream moves on to a new buffer before the draw.
TEST_F(MeshEmulationTest, ADrawWithTheGeometryStagesKeepsRoomForTheCallInTheVertexStream) {
    for (const uint64_t left : {170u, 176u, 183u, 184u, 200u}) {
        SCOPED_TRACE(left);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(false);
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
        const uint64_t used = allocator.bytesLeft(Pool::VertexStream) - left;
        ASSERT_TRUE(allocator.reserve(Pool::VertexStream, used));
        // The stream jumps over the bytes taken.
        const BufferView gap = allocator.take(Pool::VertexStream, used);
        storeUnaligned(gap.cpuAddress, VDMEncoderGen4::link(gap.gpuAddress + used));
        const KervoNuvraPooledResource* const before = allocator.resourceOf(Pool::VertexStream);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_EQ(allocator.resourceOf(Pool::VertexStream) != before, left < 184);
        encoder->endEncoding();
        commit();
    }
}

// A count that its 32-bit launch word cannot hold draws nothing, rather than the low bits of it: an axis past 32 bits,
// or a grid whose threads pass 32 bits on an axis (its spill check would take the wrapped count for the whole grid).
TEST_F(MeshEmulationTest, AGridPastItsLaunchWordsDrawsNothingInEitherGeneration) {
    constexpr uint64_t kWide = uint64_t{1} << 32;
    const auto drawPastTheWords = [&](auto& encoder) {
        encoder.drawMeshThreadgroups({kWide + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.drawMeshThreads({1, kWide + 64, 1}, {1, 32, 1}, {1, 32, 1});
        encoder.drawMeshThreadgroups({1, 1, (kWide >> 5) + 1}, {1, 1, 32}, {1, 1, 32});
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 0, kWide});
    };
    for (const bool withObjectStage : {true, false}) {
        SCOPED_TRACE(withObjectStage);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(withObjectStage);
        drawPastTheWords(*encoder);
        EXPECT_EQ(geometryOf(*encoder).passDrawCount(), 0u);
        encoder->endEncoding();
        EXPECT_TRUE(commandsOf(commit(), CommandKind::RenderWithEmulation).empty());
    }
    const Submission fourth = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
        drawPastTheWords(encoder);
        // The largest grid whose threads fit is drawn.
        encoder.drawMeshThreadgroups({(kWide >> 5) - 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    });
    const auto commands = commandsOf(fourth, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(calledRecords(*commands[0]).size(), 1u);
    EXPECT_EQ(grids(commands[0]->emulation[1]).front(), (Size3{uint32_t(kWide - 32), 1, 1}));
}

// The grid's threads are formed with the threadgroup of the stage that is launched on it: the object stage's when there
// is one (its mesh stage then reads its threadgroup counts from memory), else the mesh stage's; a thread grid needs
// only its own axes to fit. 2^26 threadgroups of 32 threads fit their words, of 64 threads do not.
TEST_F(MeshEmulationTest, AGridIsCheckedWithTheThreadgroupOfTheStageLaunchedOnIt) {
    constexpr uint64_t kRows = uint64_t{1} << 26, kLargestAxis = (uint64_t{1} << 32) - 1;
    struct Row {
        const char* name;
        bool withObjectStage, inThreads;
        NVXSize grid, objectThreadgroup, meshThreadgroup;
        bool drawn;
    };
    const Row rows[] = {
        {"object threads past their words", true, false, {kRows, 1, 1}, {64, 1, 1}, {32, 1, 1}, false},
        {"mesh threadgroups from memory", true, false, {kRows, 1, 1}, {32, 1, 1}, {64, 1, 1}, true},
        {"mesh threads past their words", false, false, {kRows, 1, 1}, {32, 1, 1}, {64, 1, 1}, false},
        {"object threadgroup unused", false, false, {kRows, 1, 1}, {64, 1, 1}, {32, 1, 1}, true},
        {"thread grid with an object stage", true, true, {kLargestAxis, 1, 1}, {32, 1, 1}, {32, 1, 1}, true},
        {"thread grid of the mesh stage", false, true, {1, kLargestAxis, 1}, {1, 32, 1}, {1, 32, 1}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(row.withObjectStage);
        if (row.inThreads) {
            encoder->drawMeshThreads(row.grid, row.objectThreadgroup, row.meshThreadgroup);
        } else {
            encoder->drawMeshThreadgroups(row.grid, row.objectThreadgroup, row.meshThreadgroup);
        }
        EXPECT_EQ(geometryOf(*encoder).passDrawCount(), row.drawn ? 1u : 0u);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        EXPECT_EQ(commands.size(), row.drawn ? 1u : 0u);
        if (!row.drawn || commands.size() != 1) continue;
        // The stage launched on the application's grid runs all of it: the object stage first in its stream, the
        // mesh stage after the pass's first kernel, in whole threadgroups.
        const std::vector<Size3> launches = grids(commands[0]->emulation[row.withObjectStage ? 1 : 2]);
        const Size3 expected = !row.inThreads        ? Size3{uint32_t(kRows * 32), 1, 1}
                               : row.withObjectStage ? Size3{uint32_t(kLargestAxis), 1, 1}
                                                     : Size3{1, uint32_t(kLargestAxis - 31), 1};
        EXPECT_EQ(row.withObjectStage ? launches.front() : launches.back(), expected);
    }
}

// Only a zero axis makes a grid empty: one whose threadgroups multiply to 2^64 runs them all.
TEST_F(MeshEmulationTest, AGridWhoseThreadgroupsMultiplyPastSixtyFourBitsIsNotEmpty) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(false);
    encoder->drawMeshThreadgroups({uint64_t{1} << 26, uint64_t{1} << 31, 128}, {32, 1, 1}, {32, 1, 1});
    EXPECT_EQ(geometryOf(*encoder).passDrawCount(), 1u);
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(grids(commands[0]->emulation[2]).back(), (Size3{uint32_t{1} << 31, uint32_t{1} << 31, 128}));
}

TEST_F(MeshEmulationTest, WaitsBeforeTheGeometryStagesMoveToTheSetupCommand) {
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->waitForFence(fence.get(), NVXRenderStages::Vertex);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0]->fences.waitsBeforeFirst.empty());
    EXPECT_EQ(commands[0]->emulation[0].fences.waitsBeforeFirst.size(), 1u);
}

// The classic encoder's queue barrier has no alias visibility: it writes no barrier into the setup stream.
TEST_F(MeshEmulationTest, AClassicQueueBarrierBeforeTheGeometryStagesWritesNothingIntoTheSetupStream) {
    const auto setupBarriers = [](const Command& command) {
        std::vector<uint32_t> words;
        for (const StreamRecord& barrier : command.emulation[0].stream.recordsOf(RecordKind::Barrier))
            words.push_back(barrier.words[0]);
        return words;
    };
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Mesh);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    const auto before = setupBarriers(*commands[0]), after = setupBarriers(*commands[1]);
    EXPECT_EQ(std::count(before.begin(), before.end(), 0x600201FEu), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), 0x600201FEu), 0);
}

// A barrier that also orders aliased resources has a word of its own in the stage's stream; an ordinary one does not.
// A stage's barrier reaches every L2 cache of a member that has several that are not coherent; the all-stages word is
// the same on every member.
TEST_F(MeshEmulationTest, AnAllStagesBarrierOnAStageWritesTheAllStagesWord) {
    constexpr uint32_t kAllStages = 0x600201FE;
    const auto barrierWords = [](const Command& compute) {
        std::vector<uint32_t> words;
        for (const StreamRecord& barrier : compute.stream.recordsOf(RecordKind::Barrier))
            words.push_back(barrier.words[0]);
        return words;
    };
    for (const auto& [member, barrier] :
         {std::pair{NVXFamilyMember::W9A, 0x60000160u}, {NVXFamilyMember::W9B, 0x6000017Cu}}) {
        SCOPED_TRACE(static_cast<int>(member));
        ASSERT_TRUE(createDevice(member));
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm));
        commandBuffer = nullptr;
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        geometryOf(*encoder).barrier(GeometryStage::Mesh, eZVKBarrierVisibility::AllStages);
        geometryOf(*encoder).barrier(GeometryStage::Object, eZVKBarrierVisibility::Dispatches);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        const auto mesh = barrierWords(commands[0]->emulation[2]), object = barrierWords(commands[0]->emulation[1]);
        EXPECT_EQ(std::count(mesh.begin(), mesh.end(), kAllStages), 1);
        EXPECT_EQ(std::count(object.begin(), object.end(), kAllStages), 0);
        for (const Command& stage : commands[0]->emulation) {
            for (const uint32_t word : barrierWords(stage)) EXPECT_TRUE(word == barrier || word == kAllStages) << word;
        }
        EXPECT_NE(std::count(object.begin(), object.end(), barrier), 0);
    }
}

TEST_F(MeshEmulationTest, AnIndirectDrawReadsItsArgumentsInPlace) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(4096, {});
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<uint64_t> records = calledRecords(*commands[0]);
    ASSERT_EQ(records.size(), 1u);
    const Record record = submission.read(records[0], kDrawRecordBytes);
    EXPECT_EQ(record.at<uint8_t>(kIsIndirect), 1);
    EXPECT_EQ(record.at<uint64_t>(kThreadgroupCount), 0u);
    EXPECT_EQ(record.at<uint64_t>(kIndirectArguments), arguments->gpuAddress() + 16);
    EXPECT_EQ(commands[0]->usageOf(arguments->gpuAddress()).value_or(0) & 1, 1u);
}

// The arguments lie at the offset in the buffer: a draw whose record does not lie wholly within it draws nothing and
// lists nothing; one whose record ends at the buffer's end draws.
TEST_F(MeshEmulationTest, AnIndirectDrawWhoseArgumentsLiePastItsBufferDrawsNothing) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(4096, {});
    for (const uint64_t offset : {uint64_t{4084}, uint64_t{4088}, uint64_t{4096}, ~uint64_t{0} - 7}) {
        SCOPED_TRACE(offset);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), offset, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const bool draws = offset == 4084;
        size_t records = 0;
        bool listed = false;
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
            records += calledRecords(*command).size();
            listed = listed || command->usageOf(arguments->gpuAddress()).has_value();
        }
        EXPECT_EQ(records, draws ? 1u : 0u);
        EXPECT_EQ(listed, draws);
    }
}

// An object program whose threadgroups the GPU may shape reads the grid that the shaping kernel writes: that kernel
// runs before it, not in the post-object part of the stream, which runs after all object work.
TEST_F(MeshEmulationTest, AShapedObjectDispatchRunsBehindItsShapingKernel) {
    constexpr Size3 kShapingGrid{96, 1, 1}, kShapingThreadgroup{32, 1, 1};
    objectFunction.allowsThreadgroupSizeOptimization = true;
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(4096, {});
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    for (int draw = 0; draw < 2; ++draw)
        encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->emulation.size(), 3u);
    // In the order in which the GPU reaches them.
    const std::vector<Launch>& launches = commands[0]->emulation[1].stream.launches;
    const auto isShaping = [&](const Launch& launch) {
        return launch.grid == kShapingGrid && launch.threadgroup == kShapingThreadgroup;
    };
    // The grid records that the entries of the shaping kernels reached so far will have written: each entry names the
    // application's arguments, then the record. The kernel finds its block among the addresses that it loads, and how
    // many of its entries are in use in another of them.
    constexpr size_t kEntryBytes = 48;
    std::set<uint64_t> written;
    const auto noteEntries = [&](const Launch& kernel) {
        const StateLoadProgram* program = commands[0]->emulation[1].stream.programAt(kernel.stateLoadProgram);
        ASSERT_TRUE(program);
        std::set<uint16_t> counts;
        size_t entries = 0;
        for (const auto& [reg, value] : program->uniforms) {
            const std::optional<uint64_t> block = program->pairAt(reg);
            if (!block || !commands[0]->usageOf(*block)) continue;
            counts.insert(submission.read(*block, sizeof(uint16_t)).at<uint16_t>(0));
            // The entries in use lie one after another from the start of the block.
            for (uint64_t entry = *block;; entry += kEntryBytes) {
                const Record fields = submission.read(entry, kEntryBytes);
                if (fields.at<uint64_t>(0) != arguments->gpuAddress() + 16) break;
                written.insert(fields.at<uint64_t>(8));
                ++entries;
            }
        }
        // Entries that the kernel's count leaves out are never shaped.
        if (entries != 0) {
            EXPECT_TRUE(counts.contains(static_cast<uint16_t>(entries))) << entries;
        }
    };
    size_t shaped = 0;
    for (const Launch& launch : launches) {
        if (isShaping(launch)) noteEntries(launch);
        // The object dispatches read a grid record of the driver's, not the application's arguments.
        if (launch.indirectAddress == 0 || launch.indirectAddress == arguments->gpuAddress() + 16) continue;
        ++shaped;
        EXPECT_TRUE(written.contains(launch.indirectAddress)) << std::hex << launch.indirectAddress;
    }
    EXPECT_EQ(shaped, 2u);
}

TEST_F(MeshEmulationTest, MeshDrawsNoteWhetherTheirPipelineHasAnObjectStage) {
    for (const bool withObjectStage : {true, false}) {
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(withObjectStage);
        const ZVKATelemetryUsage& usage = contextOf(*encoder).telemetryUsage;
        EXPECT_FALSE(usage.has(TelemetryFeature::ObjectDispatch) || usage.has(TelemetryFeature::MeshDispatch));
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        EXPECT_EQ(usage.has(TelemetryFeature::ObjectDispatch), withObjectStage);
        EXPECT_EQ(usage.has(TelemetryFeature::MeshDispatch), !withObjectStage);
        encoder->endEncoding();
        commit();
    }
}

// A mesh draw that finds a geometry context is noted whether or not it then runs: without a mesh pipeline bound it runs
// nothing, and the note follows the stages that the context holds.
TEST_F(MeshEmulationTest, AMeshDrawIsNotedWhenItsContextHasNoMeshPipelineBound) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(4096, {});
    const struct { bool meshPipelineBoundBefore, objectDispatch; } rows[] = {{false, false}, {true, true}};
    for (const auto& row : rows) {
        const Ref<NVXRenderCommandEncoder> encoder = row.meshPipelineBoundBefore ? beginMesh(true) : begin();
        if (row.meshPipelineBoundBefore) encoder->setRenderPipelineState(pipeline.get());
        encoder->setObjectBuffer(buffer.get(), 0, 0);
        const ZVKATelemetryUsage& usage = contextOf(*encoder).telemetryUsage;
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        EXPECT_EQ(geometryOf(*encoder).passDrawCount(), 0u);
        EXPECT_EQ(usage.has(TelemetryFeature::ObjectDispatch), row.objectDispatch) << row.meshPipelineBoundBefore;
        EXPECT_EQ(usage.has(TelemetryFeature::MeshDispatch), !row.objectDispatch) << row.meshPipelineBoundBefore;
        encoder->endEncoding();
        commit();
    }
}

// The object and mesh stages take their buffers from the tables bound to them; a draw after a stage's table is taken
// away reads none of its bindings.
TEST_F(MeshEmulationTest, AnEmulatedStageWhoseTableWasTakenAwayReadsNoneOfItsBindings) {
    objectFunction.buffers = {{.index = 0}};
    meshFunction.buffers = {{.index = 0}};
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVX4ArgumentTable> table = device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr);
    table->setAddress(buffer->gpuAddress(), 0);
    const Submission submission = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
        encoder.setArgumentTable(table.get(), NVXRenderStages::Object | NVXRenderStages::Mesh);
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.setArgumentTable(nullptr, NVXRenderStages::Object);
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.setArgumentTable(nullptr, NVXRenderStages::Mesh);
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    });
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->emulation.size(), 3u);
    // The object stage's table is gone after the first draw, the mesh stage's after the second. The emulation's own
    // kernels, on the same streams, read no table.
    const auto launchesReading = [&](const Command& stage) {
        return std::ranges::count_if(stage.stream.launches, [&](const Launch& launch) {
            const StateLoadProgram* const program = stage.stream.programAt(launch.stateLoadProgram);
            return program && program->loads(buffer->gpuAddress());
        });
    };
    EXPECT_EQ(launchesReading(commands[0]->emulation[1]), 1);
    EXPECT_EQ(launchesReading(commands[0]->emulation[2]), 2);
}

// The fourth generation draws meshes as the classic encoder does; its indirect arguments are an address.
TEST_F(MeshEmulationTest, AFourthGenerationPassDrawsMeshesToo) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(4096, {});
    const Submission submission = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
        encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.drawMeshThreads({100, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.drawMeshThreadgroupsWithIndirectBuffer(arguments->gpuAddress() + 16, {32, 1, 1}, {32, 1, 1});
    });
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<uint64_t> records = calledRecords(*commands[0]);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(submission.read(records[0], kDrawRecordBytes).at<uint64_t>(kThreadgroupCount), 6u);
    EXPECT_EQ(submission.read(records[1], kDrawRecordBytes).at<uint64_t>(kThreadgroupCount), 4u);
    const Record indirect = submission.read(records[2], kDrawRecordBytes);
    EXPECT_EQ(indirect.at<uint8_t>(kIsIndirect), 1);
    EXPECT_EQ(indirect.at<uint64_t>(kIndirectArguments), arguments->gpuAddress() + 16);
}

// The aliasing barrier before the geometry stages holds for the rest of the pass: every command that ends after it
// closes its setup stream with the all-stages word, the first and those after a split alike.
TEST_F(MeshEmulationTest, AnAliasingQueueBarrierBeforeTheGeometryStagesHoldsInEveryLaterCommandOfThePass) {
    const auto setupBarriers = [](const Command& command) {
        std::vector<uint32_t> words;
        for (const StreamRecord& barrier : command.emulation[0].stream.recordsOf(RecordKind::Barrier))
            words.push_back(barrier.words[0]);
        return words;
    };
    const Submission submission = drawOnTheFourthGeneration([](NVX4RenderCommandEncoder& encoder) {
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Mesh, NVX4VisibilityOptions::ResourceAlias);
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Object, NVX4VisibilityOptions::None);  // splits
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    });
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    for (size_t index = 0; index < commands.size(); ++index) {
        const auto words = setupBarriers(*commands[index]);
        EXPECT_EQ(std::count(words.begin(), words.end(), 0x600201FEu), 1) << "command " << index;
    }
}

// So do its masks: each command from the barrier's on, and each stage command that it carries, waits for the work that
// the barrier names and holds up later work behind it, as the one command of a pass that nothing splits does.
TEST_F(MeshEmulationTest, EveryLaterCommandOfAPassAndItsStageCommandsCarryItsAliasingQueueBarrier) {
    constexpr StageBarrier kDispatchBeforeMesh{1, 128};
    const Submission submission = drawOnTheFourthGeneration([](NVX4RenderCommandEncoder& encoder) {
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Mesh, NVX4VisibilityOptions::ResourceAlias);
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Object, NVX4VisibilityOptions::None);  // splits
        encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    });
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    for (size_t index = 0; index < commands.size(); ++index) {
        SCOPED_TRACE(testing::Message() << "command " << index);
        std::vector<const Command*> carriers{commands[index]};
        for (const Command& stage : commands[index]->emulation) carriers.push_back(&stage);
        for (size_t carrier = 0; carrier < carriers.size(); ++carrier) {
            SCOPED_TRACE(carrier == 0 ? "the render command" : "stage command");
            EXPECT_EQ(carriers[carrier]->record.at<StageBarrier>(Testing::kBackFacingBarrier), kDispatchBeforeMesh);
            EXPECT_EQ(carriers[carrier]->record.at<StageBarrier>(Testing::kFrontFacingBarrier), kDispatchBeforeMesh);
        }
    }
}

// The aliasing barrier is written as the command ends, when the pass can no longer split: the setup stream keeps room
// for it from the request on, and in each command that a split begins, so that no command that runs the draws after it
// goes without it, however little room its setup stream had and whether or not that stream could grow. Where it finds
// no room, a pass that may not be split (its target is memoryless, or a pipeline with an ISP identity was bound) is not
// split for it: the command that holds the request is lost, and says so. A pass lost as its geometry began is not begun
// again for it.
TEST_F(MeshEmulationTest, AnAliasingQueueBarrierBeforeTheGeometryStagesIsNeverDroppedForWantOfRoom) {
    enum class Pass { Stored, Memoryless, IspIdentity };
    struct Shape {
        const char* name;
        Pass pass;
        bool drawsBeforeTheRequest;  // else the request comes first, and a split follows the first draw
        bool maySplit() const { return pass == Pass::Stored; }
    };
    const Ref<NVXRenderPipelineState> identified =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
    struct Outcome {
        Submission submission;
        std::vector<std::pair<CommandKind, bool>> render;  // kind and skip of each render command
        size_t reports = 0;
    };
    const auto encode = [&](const Shape& shape, int64_t bytesFree, bool withRequest) {
        testing::internal::CaptureStderr();
        narrowPoolClassBuffer(toUnderlying(Pool::GeometrySetupStream), bytesFree);
        failPoolClassBuffer(toUnderlying(Pool::GeometrySetupStream), 2, 1000);
        Outcome outcome;
        outcome.submission = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
            const auto request = [&] {
                if (withRequest)
                    encoder.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Mesh,
                                                    NVX4VisibilityOptions::ResourceAlias);
            };
            if (shape.pass == Pass::IspIdentity) {
                encoder.setRenderPipelineState(identified.get());
                encoder.setRenderPipelineState(mesh.get());
            }
            if (!shape.drawsBeforeTheRequest) request();
            encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            if (shape.drawsBeforeTheRequest) {
                request();
            } else {
                encoder.insertSplit();
            }
            encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        });
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        const std::string said = testing::internal::GetCapturedStderr();
        outcome.reports += skipReportsIn(said);
        for (const Command& command : outcome.submission.commands) {
            if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation)
                outcome.render.emplace_back(command.kind, command.isSkipped);
        }
        return outcome;
    };
    // No command ran a mesh draw: the pass was lost as its geometry began, before the request.
    const auto isLostFromTheStart = [](const Outcome& outcome) {
        return std::none_of(outcome.render.begin(), outcome.render.end(), [](const auto& command) {
            return command.first == CommandKind::RenderWithEmulation && !command.second;
        });
    };
    for (const Shape& shape : {Shape{"the request first, then a split", Pass::Stored, false},
                               Shape{"draws around the request", Pass::Stored, true},
                               Shape{"draws around the request, ISP identity", Pass::IspIdentity, true},
                               Shape{"draws around the request, memoryless", Pass::Memoryless, true}}) {
        SCOPED_TRACE(shape.name);
        if (shape.pass == Pass::Memoryless) useMemorylessColorTarget();
        size_t ran = 0, lostForRoom = 0;
        for (int64_t bytesFree = 0; bytesFree <= 2048; bytesFree += 4) {
            SCOPED_TRACE(bytesFree);
            const Outcome outcome = encode(shape, bytesFree, true);
            const Submission& submission = outcome.submission;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            bool seenRunning = false, splitAtTheRequest = false;
            for (const Command& command : submission.commands) {
                if (command.isSkipped) continue;
                // A skipped command hands the first-command mark on (any command of this generation carries it).
                if (!seenRunning) {
                    EXPECT_TRUE(command.isFirst);
                }
                seenRunning = true;
                if (command.kind != CommandKind::RenderWithEmulation) continue;
                ++ran;
                size_t aliasBarriers = 0;
                for (const StreamRecord& barrier : command.emulation[0].stream.recordsOf(RecordKind::Barrier))
                    aliasBarriers += barrier.words[0] == 0x600201FEu;
                // A command that the request ends for want of room holds only draws from before it.
                if (aliasBarriers == 0 && shape.maySplit() && shape.drawsBeforeTheRequest && !splitAtTheRequest &&
                    &command == &submission.commands.front()) {
                    splitAtTheRequest = true;
                    continue;
                }
                EXPECT_EQ(aliasBarriers, 1u);
            }
            // The same pass without the request: what the request may change of it.
            const Outcome without = encode(shape, bytesFree, false);
            if (isLostFromTheStart(without)) {
                // Lost before the request: nothing more is begun, skipped or said.
                EXPECT_EQ(outcome.render, without.render);
                EXPECT_EQ(outcome.reports, without.reports);
            } else if (!shape.maySplit()) {
                // Never split: the one command either runs with the word, or is lost for want of room and says so.
                EXPECT_EQ(without.render.size(), 1u);
                if (outcome.render.size() != 1u) {
                    ADD_FAILURE() << "the request split a pass that may not split";
                    continue;
                }
                EXPECT_EQ(outcome.render[0].first, without.render[0].first);
                const bool lost = outcome.render[0].second;
                lostForRoom += lost;
                EXPECT_EQ(outcome.reports, lost ? 1u : 0u);
            }
        }
        EXPECT_GT(ran, 0u);
        if (!shape.maySplit()) {
            EXPECT_GT(lostForRoom, 0u) << "no setting left the setup stream without room";
        }
    }
}

// The fourth generation's stage barriers: between emulated stages the waiting stage's compute stream gets a barrier,
// one that reaches every stage where the resources alias; an object or mesh stage that alone comes first orders its
// own stream for aliased resources whatever waits for it; where an emulated stage waits for the hardware's vertex
// stage, or an object stage for a mesh stage, the pass splits.
TEST_F(MeshEmulationTest, FourthGenerationStageBarriersOrderTheEmulatedStreamsOrSplit) {
    using S = NVXStages;
    constexpr auto kAlias = NVX4VisibilityOptions::ResourceAlias, kNone = NVX4VisibilityOptions::None;
    // The barrier words of the object and the mesh stream of each command.
    using Words = std::vector<std::vector<uint32_t>>;
    const auto encode = [&](std::optional<std::tuple<S, S, NVX4VisibilityOptions>> barrier) {
        const Submission submission = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
            encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            if (barrier) {
                const auto [after, before, options] = *barrier;
                encoder.barrierAfterEncoderStages(after, before, options);
            }
            encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        });
        Words words;
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
            for (size_t stream = 1; stream <= 2; ++stream) {
                words.emplace_back();
                for (const StreamRecord& record : command->emulation.at(stream).stream.recordsOf(RecordKind::Barrier))
                    words.back().push_back(record.words[0]);
            }
        }
        return words;
    };
    const Words base = encode(std::nullopt);
    ASSERT_EQ(base.size(), 2u);
    // The words that a stream holds beyond those of the pass without the barrier.
    const auto addedTo = [&](const Words& words, size_t stream) {
        std::vector<uint32_t> added = words[stream];
        for (const uint32_t word : base[stream]) {
            const auto found = std::find(added.begin(), added.end(), word);
            if (found != added.end()) added.erase(found);
        }
        return added;
    };
    constexpr uint32_t kAllStages = CDMWord::kAllStagesBarrier;
    const Words plain = encode(std::tuple{S::Object, S::Object, kNone});
    ASSERT_EQ(plain.size(), 2u);
    const std::vector<uint32_t> plainWord = addedTo(plain, 0);
    ASSERT_EQ(plainWord.size(), 1u);
    EXPECT_NE(plainWord[0], kAllStages);
    EXPECT_THAT(addedTo(plain, 1), testing::IsEmpty());

    enum Barrier { None, Plain, Aliasing };
    const struct {
        S after, before;
        NVX4VisibilityOptions options;
        size_t commands;
        Barrier object, mesh;
    } cases[] = {
        {S::Object, S::Object, kAlias, 1, Aliasing, None},
        {S::Mesh, S::Mesh, kNone, 1, None, Plain},
        {S::Mesh, S::Mesh, kAlias, 1, None, Aliasing},
        {S::Object, S::Vertex, kAlias, 1, Aliasing, None},
        {S::Object, S::Vertex, kNone, 1, None, None},
        {S::Mesh, S::Fragment, kAlias, 1, None, Aliasing},
        {S::Object, S::Mesh, kNone, 1, None, None},
        // Of the stages that are not the object stage, the mesh stage alone comes first.
        {S::Object | S::Mesh, S::Mesh, kNone, 1, None, Plain},
        {S::Object | S::Mesh, S::Object, kNone, 2, None, None},
        {S::Vertex | S::Object, S::Object, kNone, 2, None, None},
        {S::Vertex, S::Mesh, kNone, 2, None, None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << rawValue(c.after) << " before " << rawValue(c.before) << " options "
                                        << rawValue(c.options));
        const Words words = encode(std::tuple{c.after, c.before, c.options});
        ASSERT_EQ(words.size(), 2 * c.commands);
        if (c.commands != 1) continue;
        const auto expected = [&](Barrier barrier) {
            if (barrier == None) return std::vector<uint32_t>{};
            return barrier == Plain ? plainWord : std::vector<uint32_t>{kAllStages};
        };
        EXPECT_EQ(addedTo(words, 0), expected(c.object)) << "object stream";
        EXPECT_EQ(addedTo(words, 1), expected(c.mesh)) << "mesh stream";
    }
}

TEST_F(MeshEmulationTest, StageBindingsAreListedInEveryCommandOfThePass) {
    meshFunction.buffers = {{.index = 2}};
    objectFunction.buffers = {{.index = 0, .written = true}};
    const Ref<NVXBuffer> meshInput = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> objectOutput = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->setMeshBuffer(meshInput.get(), 256, 2);
    encoder->setObjectBuffer(objectOutput.get(), 0, 0);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_EQ(command->usageOf(meshInput->gpuAddress()).value_or(0) & 3, 1u);
        EXPECT_EQ(command->usageOf(objectOutput->gpuAddress()).value_or(0) & 3, 3u);
    }
}

// Each sub-encoder of a parallel pass binds its emulated stages for itself: the commands that hold its draws list what
// it bound, and nothing reaches memory that no command lists. A sub-encoder that draws meshes never joins the command
// before it, split or not.
TEST_F(MeshEmulationTest, ASubEncodersStageBindingsAreListedWhereItsDrawsRun) {
    meshFunction.buffers = {{.index = 2}};
    objectFunction.buffers = {{.index = 0, .written = true}};
    mesh = meshPipeline(true);
    for (const bool secondSplits : {false, true}) {
        SCOPED_TRACE(secondSplits);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXParallelRenderCommandEncoder> parallel =
            commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        std::vector<Ref<NVXBuffer>> inputs, outputs;
        for (int index = 0; index < 2; ++index) {
            inputs.push_back(device().newBufferWithLength(1 << 16, {}));
            outputs.push_back(device().newBufferWithLength(1 << 16, {}));
            const Ref<NVXRenderCommandEncoder> encoder = parallel->renderCommandEncoder();
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(mesh.get());
            encoder->setMeshBuffer(inputs.back().get(), 256, 2);
            encoder->setObjectBuffer(outputs.back().get(), 0, 0);
            encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            if (index == 1 && secondSplits) encoder->insertSplit();
            encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        parallel->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The first sub-encoder's pass is one command, the second's one more for its split.
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), secondSplits ? 3u : 2u);
        for (size_t command = 0; command < commands.size(); ++command) {
            SCOPED_TRACE(command);
            const size_t index = command == 0 ? 0 : 1;
            EXPECT_EQ(commands[command]->usageOf(inputs[index]->gpuAddress()).value_or(0) & 3, 1u);
            EXPECT_EQ(commands[command]->usageOf(outputs[index]->gpuAddress()).value_or(0) & 3, 3u);
        }
    }
}

// After a split the next draw must emit what every bound stage needs, the emulated ones included.
TEST_F(MeshEmulationTest, ASplitMarksWhatTheObjectAndMeshStagesNeedAtTheirNextDraw) {
    constexpr uint64_t kRedirtyBase = 0xFFFFF0701C0701FE, kObjectState = 1 << 4, kMeshState = 1 << 5;
    for (const bool withObjectStage : {false, true}) {
        SCOPED_TRACE(withObjectStage);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(withObjectStage);
        RenderContext& context = contextOf(*encoder);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->insertSplit();

        const SWGeometryPipelineContext& geometry = geometryOf(*encoder);
        ASSERT_NE(geometry.meshVariant(), nullptr);
        ASSERT_EQ(geometry.objectVariant() != nullptr, withObjectStage);
        uint64_t expected =
            kRedirtyBase | RenderDirty::kVertexState | context.vertexVariant()->stateLoad().bindingFlags |
            context.fragmentVariant()->stateLoad().bindingFlags | geometry.meshVariant()->stateLoad().bindingFlags;
        if (withObjectStage) {
            expected |= geometry.objectVariant()->stateLoad().bindingFlags;
        } else {
            expected &= ~kObjectState;
        }
        EXPECT_EQ(context.dirty.word, expected);
        EXPECT_NE(geometry.meshVariant()->stateLoad().bindingFlags & ~kRedirtyBase, 0u);
        EXPECT_EQ(context.dirty.word & kMeshState, kMeshState);
        encoder->endEncoding();
        commit();
    }
}

// Between emulated stages a barrier goes into the waiting stage's compute stream; where the hardware stages would
// have to wait for an emulated one, or an object for a mesh stage, the pass splits.
TEST_F(MeshEmulationTest, BarriersThatReachTheEmulatedStagesOrderTheirStreamsOrSplit) {
    using S = NVXRenderStages;
    const auto encode = [&](std::optional<std::pair<S, S>> barrier) {
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        if (barrier) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, barrier->first, barrier->second);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        size_t barriers = 0;
        for (const Command* command : commands) {
            for (const Command& compute : command->emulation)
                barriers += compute.stream.recordsOf(RecordKind::Barrier).size();
        }
        return std::pair{commands.size(), barriers};
    };
    const auto [baseCommands, baseBarriers] = encode(std::nullopt);
    ASSERT_EQ(baseCommands, 1u);
    const struct {
        S after, before;
        size_t commands, addedBarriers;
    } cases[] = {
        {S::Object, S::Object, 1, 1}, {S::Mesh, S::Mesh, 1, 1},   {S::Vertex, S::Mesh, 2, 0},
        {S::Vertex, S::Object, 2, 0}, {S::Mesh, S::Object, 2, 0}, {S::Object, S::Vertex, 1, 0},
    };
    for (const auto& c : cases) {
        const auto [commands, barriers] = encode(std::pair{c.after, c.before});
        EXPECT_EQ(commands, c.commands) << rawValue(c.after) << " " << rawValue(c.before);
        if (commands == 1) {
            EXPECT_EQ(barriers, baseBarriers + c.addedBarriers) << rawValue(c.after);
        }
    }
}

// The checked encoding counts a mesh pass's first command, which carries the emulated stages, among the pass's render
// commands: where a barrier splits the pass after mesh draws and a plain draw runs in the next command, the first
// command holds the command buffer's first-command mark, and no command that runs is taken for one without it.
TEST_F(MeshEmulationTest, TheCheckedEncodingFindsTheMarkOnTheFirstCommandOfASplitMeshPass) {
    using S = NVXRenderStages;
    const Ref<NVXRenderPipelineState> withObjects = meshPipeline(true);
    ASSERT_TRUE(withObjects);
    for (const auto& [after, before] : {std::pair{S::Vertex, S::Object}, std::pair{S::Mesh, S::Object}}) {
        SCOPED_TRACE(testing::Message() << rawValue(after) << " before " << rawValue(before));
        const Submission submission = encodeCheckedOfKind(EncoderKind::Plain, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(withObjects.get());
            e.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            e.memoryBarrierWithScope(NVXBarrierScope::Buffers, after, before);
            e.setRenderPipelineState(pipeline.get());
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        });
        ASSERT_EQ(submission.commands.size(), 2u);
        EXPECT_EQ(submission.commands[0].kind, CommandKind::RenderWithEmulation);
        EXPECT_TRUE(submission.commands[0].isFirst && !submission.commands[0].isSkipped);
        EXPECT_EQ(submission.commands[1].kind, CommandKind::Render);
        EXPECT_FALSE(submission.commands[1].isSkipped);
    }
}

// A command that a split begins needs more of the list before its first mesh draw than the pass's first command: with
// 31 entries, the draws that fill the first command run in the commands that the pass splits into for them, where those
// hold them, and the rest are lost once no fresh command holds them. The draws that run keep their order, each with its
// arguments listed, and the commands skipped do not grow with the draws.
TEST_F(MeshEmulationTest, UnderAFullListTheDrawsThatAFreshCommandHoldsRunAndTheSkippedCommandsStayBounded) {
    // Each draw reads arguments of its own, which every fresh command lists again: the fresh commands fill, until two
    // in a row hold none of the draw moved to them and the pass splits no more.
    const auto encode = [&](size_t draws, std::vector<Ref<NVXBuffer>>& arguments) {
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        for (size_t draw = 0; draw < draws; ++draw) {
            arguments.push_back(device().newBufferWithLength(1 << 16, {}));
            encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.back().get(), 0, {32, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        return commit();
    };
    shrinkResourceList(31);
    std::map<size_t, size_t> skippedFor;
    for (const size_t draws : {30, 60}) {
        SCOPED_TRACE(draws);
        std::vector<Ref<NVXBuffer>> arguments;
        testing::internal::CaptureStderr();
        const Submission submission = encode(draws, arguments);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_FALSE(submission.commands.empty());
        EXPECT_TRUE(submission.commands.front().isFirst);
        ASSERT_FALSE(submission.commands.front().isSkipped);
        // The draws that run, in order, each once, each in a command that lists its arguments.
        std::vector<size_t> run;
        size_t skipped = 0, running = 0;
        bool runsInALaterCommand = false;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) {
                ++skipped;
                continue;
            }
            for (const uint64_t record : calledRecords(command)) {
                const uint64_t address = submission.read(record, kDrawRecordBytes).at<uint64_t>(kIndirectArguments);
                EXPECT_TRUE(command.usageOf(address).has_value());
                const auto found = std::ranges::find_if(
                    arguments, [&](const Ref<NVXBuffer>& buffer) { return buffer->gpuAddress() == address; });
                ASSERT_NE(found, arguments.end());
                const size_t draw = static_cast<size_t>(found - arguments.begin());
                // Until a command is lost, every draw runs, in the order encoded.
                if (skipped == 0) {
                    EXPECT_EQ(draw, run.size()) << "a draw before the first loss is not run";
                } else {
                    EXPECT_GT(draw, run.back()) << "a draw is drawn twice or out of order";
                }
                run.push_back(draw);
                runsInALaterCommand |= running != 0;
            }
            ++running;
        }
        ASSERT_FALSE(run.empty());
        EXPECT_LT(run.size(), draws);
        EXPECT_TRUE(runsInALaterCommand) << "no draw runs in a command that the pass split into for it";
        skippedFor[draws] = skipped;
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_EQ(skippedFor[60], skippedFor[30]) << "the skipped commands grow with the draws";
}

// A mesh draw whose command earlier draws lost goes on in a fresh command where one can hold it: after wide draws that
// no command held, a draw bound to fewer resources runs as it does alone. Draws that no fresh command holds skip as
// many commands for 40 of them as for 2.
TEST_F(MeshEmulationTest, AMeshDrawThatAFreshCommandHoldsRunsAfterLostOnes) {
    constexpr uint32_t kSlots = 30;
    for (uint32_t i = 0; i < kSlots; ++i) meshFunction.buffers.push_back({.index = i});
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t i = 0; i <= kSlots; ++i) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    struct Counts {
        size_t commands = 0, skipped = 0, run = 0;
    };
    bool runsWhereWideCannot = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool objectStage : {true, false}) {
            const Ref<NVXRenderPipelineState> state = meshPipeline(objectStage);
            for (const bool indirect : {false, true}) {
                const auto draw = [&](NVXRenderCommandEncoder& e) {
                    if (indirect) {
                        e.drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1}, {32, 1, 1});
                    } else {
                        e.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                    }
                };
                const auto bindWide = [&](NVXRenderCommandEncoder& e) {
                    for (uint32_t i = 0; i < kSlots; ++i) e.setMeshBuffer(buffers[i].get(), 0, i);
                };
                const auto bindNarrow = [&](NVXRenderCommandEncoder& e) {
                    for (uint32_t i = 0; i < kSlots; ++i) e.setMeshBuffer(buffers[kSlots].get(), 0, i);
                };
                const auto encode = [&](const std::function<void(NVXRenderCommandEncoder&)>& body) {
                    testing::internal::CaptureStderr();
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    EXPECT_TRUE(made.encoder);
                    if (!made.encoder) return Counts{};
                    made.encoder->setRenderPipelineState(state.get());
                    body(*made.encoder);
                    const Submission submission = endAndCommit(made);
                    testing::internal::GetCapturedStderr();
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    // The skipped commands hand the first-command mark on to the first that runs.
                    bool seenRunning = false;
                    Counts counts;
                    for (const Command& command : submission.commands) {
                        if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation) {
                            ++counts.commands;
                            counts.skipped += command.isSkipped;
                        }
                        if (command.isSkipped) continue;
                        EXPECT_EQ(command.isFirst, !seenRunning);
                        seenRunning = true;
                        if (command.kind == CommandKind::RenderWithEmulation)
                            counts.run += calledRecords(command).size();
                    }
                    return counts;
                };
                const auto wideDraws = [&](int count) {
                    return encode([&](NVXRenderCommandEncoder& e) {
                        bindWide(e);
                        for (int i = 0; i < count; ++i) draw(e);
                    });
                };
                for (uint32_t entries = 1; entries <= 64; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind " << static_cast<int>(kind)
                                 << (objectStage ? ", object stage" : ", mesh stage only")
                                 << (indirect ? ", indirect, " : ", direct, ") << entries << " entries");
                    shrinkResourceList(entries);
                    const Counts wide = wideDraws(4);
                    const Counts after = encode([&](NVXRenderCommandEncoder& e) {
                        bindWide(e);
                        for (int i = 0; i < 4; ++i) draw(e);
                        bindNarrow(e);
                        draw(e);
                    });
                    // Whether a command that a split opens holds the draw at once, with no split of its own: the
                    // lost command stands for the draw's first try, and the fresh one for its one retry. Where only
                    // the pass's first command holds it, as its data block moves in the next, it is lost.
                    const Counts split = encode([&](NVXRenderCommandEncoder& e) {
                        bindNarrow(e);
                        e.insertSplit();
                        draw(e);
                    });
                    const bool freshHolds = split.commands == 2 && split.run == 1;
                    EXPECT_EQ(after.run, wide.run + (freshHolds ? 1 : 0)) << "the narrow draw after the wide ones";
                    EXPECT_LE(after.skipped, wide.skipped + 1);
                    runsWhereWideCannot |= wide.run == 0 && after.run == 1;
                    const Counts many = wideDraws(40), two = wideDraws(2);
                    if (two.run < 2) {
                        EXPECT_EQ(many.skipped, two.skipped) << "skipped commands for 40 draws and for 2";
                    }
                }
                shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
            }
        }
    }
    EXPECT_TRUE(runsWhereWideCannot);
}

// Lost mesh draws can leave the shader-data block nearly full: the command that the retry of later work opens begins in
// that block, moves past it and lists both, or begins in the next block and lists the ended one beside it. A command
// begun after it lists the newer block alone, so plain work after the lost mesh draws (a draw, a draw that first
// copies the tools dispatch buffer's address or the application's bytes into that block (also bytes set while the mesh
// pipeline is still bound), a draw, direct, indexed or of patches, whose vertex program reads the first vertex and
// instance from that block, an indirect one, of primitives or patches, that reads its first vertex from a zero word
// there for an application linked before base vertices, a tile dispatch with and without buffers of its own or with
// bytes set before it, and work that lists a buffer of its own: an indirect draw, an execution, an indirect patch
// draw) runs wherever it runs alone, one call or several, and after a second turn of lost mesh draws too: a block that
// waits for the draw's command keeps no entry there for the copy that it replaces.
TEST_F(MeshEmulationTest, PlainWorkAfterLostMeshDrawsRunsWhereItRunsAlone) {
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    // Its two buffers take the entries that leave the dispatch only the command begun past the ended data block.
    const Ref<NVXRenderPipelineState> readingTile =
        tilePipeline({.name = "t", .buffers = {{.index = 0}, {.index = 1}}});
    ASSERT_TRUE(tile && readingTile);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> factors = device().newBufferWithLength(4096, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 1, {});
    ASSERT_TRUE(commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    vertexFunction.buffers = {{.index = 62}};
    const Ref<NVXRenderPipelineState> readsToolsWord = newPipeline();
    vertexFunction.buffers = {{.index = 5}};
    const Ref<NVXRenderPipelineState> readsBytes = newPipeline();
    vertexFunction.buffers = {{RenderSlot::kBaseVertex}, {RenderSlot::kBaseInstance}};
    const Ref<NVXRenderPipelineState> readsValues = newPipeline();
    vertexFunction.tessellation = NVXShaderTessellation{.patchType = NVXShaderPatchType::Triangle};
    const Ref<NVXRenderPipelineState> patchesReadValues = newPipeline();
    ASSERT_TRUE(readsToolsWord && readsBytes && readsValues && patchesReadValues);
    const Ref<NVXBuffer> indices = device().newBufferWithLength(4096, {});
    enum class Work {
        Draw,
        DrawWithToolsWord,
        DrawWithBytes,
        DrawWithBytesSetBeforeItsPipeline,
        DrawWithValues,
        IndexedDrawWithValues,
        PatchDrawWithValues,
        TileDispatch,
        ReadingTileDispatch,
        TileDispatchWithBytes,
        IndirectDraw,
        IndirectDrawWithZeroWord,
        Execution,
        IndirectPatchDraw,
        IndirectPatchDrawWithZeroWord
    };
    auto& settings = const_cast<DeviceSettings&>(ZVK::W9X::Device::of(device()).settings());
    const DeviceSettings kept = settings;
    const auto plainWorkRun = [&](EncoderKind kind, Work work, uint32_t calls, int meshDraws, uint32_t turns) {
        testing::internal::CaptureStderr();
        if (work == Work::IndirectDrawWithZeroWord || work == Work::IndirectPatchDrawWithZeroWord) {
            settings.isHandheld = true;
            settings.linkedSDKVersion = 0xA0000;
        }
        EncoderOfKind made = beginEncoderOfKind(kind);
        settings = kept;
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return size_t{0};
        NVXRenderCommandEncoder& e = *made.encoder;
        for (uint32_t turn = 0; turn < turns; ++turn) {
            lead.encode(e, meshDraws);
            // Copied while the mesh pipeline is still bound.
            const std::array<uint32_t, 4> firstBytes{0, 1, 2, 3};
            if (work == Work::DrawWithBytesSetBeforeItsPipeline)
                e.setVertexBytes(firstBytes.data(), sizeof firstBytes, 5);
            e.setRenderPipelineState(
                work == Work::TileDispatch                                                       ? tile.get()
                : work == Work::ReadingTileDispatch || work == Work::TileDispatchWithBytes       ? readingTile.get()
                : work == Work::DrawWithToolsWord                                                ? readsToolsWord.get()
                : work == Work::DrawWithBytes || work == Work::DrawWithBytesSetBeforeItsPipeline ? readsBytes.get()
                : work == Work::DrawWithValues || work == Work::IndexedDrawWithValues ||
                        work == Work::IndirectDrawWithZeroWord
                    ? readsValues.get()
                : work == Work::PatchDrawWithValues || work == Work::IndirectPatchDrawWithZeroWord
                    ? patchesReadValues.get()
                    : pipeline.get());
            if (work == Work::ReadingTileDispatch) e.setTileBuffer(arguments.get(), 0, 0);
            if (work == Work::ReadingTileDispatch || work == Work::TileDispatchWithBytes)
                e.setTileBuffer(factors.get(), 0, 1);
            if (work == Work::IndirectPatchDraw || work == Work::PatchDrawWithValues ||
                work == Work::IndirectPatchDrawWithZeroWord)
                e.setTessellationFactorBuffer(factors.get(), 0, 0);
            for (uint32_t call = 0; call < calls; ++call) {
                switch (work) {
                    case Work::Draw: e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); break;
                    case Work::DrawWithToolsWord:
                        e.setToolsDispatchBufferSPI(arguments->gpuAddress() + 8 * call, 0, NVXRenderStages::Vertex);
                        e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        break;
                    case Work::DrawWithBytes: {
                        const std::array<uint32_t, 4> bytes{call, 1, 2, 3};
                        e.setVertexBytes(bytes.data(), sizeof bytes, 5);
                        e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        break;
                    }
                    case Work::DrawWithBytesSetBeforeItsPipeline:
                        e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        break;
                    case Work::DrawWithValues: e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, call); break;
                    case Work::IndexedDrawWithValues:
                        e.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0,
                                                1, call, call);
                        break;
                    case Work::PatchDrawWithValues: e.drawPatches(3, 0, 1, nullptr, 0, 1, call); break;
                    case Work::TileDispatch:
                    case Work::ReadingTileDispatch: e.dispatchThreadsPerTile({8, 8, 1}); break;
                    case Work::TileDispatchWithBytes: {
                        const std::array<uint32_t, 4> bytes{call, 1, 2, 3};
                        e.setTileBytes(bytes.data(), sizeof bytes, 0);
                        e.dispatchThreadsPerTile({8, 8, 1});
                        break;
                    }
                    case Work::IndirectDraw:
                    case Work::IndirectDrawWithZeroWord:
                        e.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 0);
                        break;
                    case Work::Execution: e.executeCommandsInBuffer(commands.get(), NVXRange{0, 1}); break;
                    case Work::IndirectPatchDrawWithZeroWord:
                    case Work::IndirectPatchDraw: e.drawPatches(3, nullptr, 0, arguments.get(), 0); break;
                }
            }
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t run = 0;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            run += command.stream.draws.size() + command.stream.indirectDraws.size() + command.stream.launches.size();
            for (const StreamRecord& record : command.stream.records)
                run += record.kind == RecordKind::IndirectCall || record.kind == RecordKind::Call;
        }
        return run;
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const Work work :
             {Work::Draw, Work::DrawWithToolsWord, Work::DrawWithBytes, Work::DrawWithBytesSetBeforeItsPipeline,
              Work::DrawWithValues, Work::IndexedDrawWithValues, Work::PatchDrawWithValues, Work::TileDispatch,
              Work::ReadingTileDispatch, Work::TileDispatchWithBytes, Work::IndirectDraw,
              Work::IndirectDrawWithZeroWord, Work::Execution, Work::IndirectPatchDraw,
              Work::IndirectPatchDrawWithZeroWord}) {
            for (const uint32_t calls : {1u, 9u}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", work "
                                                << static_cast<int>(work) << ", " << calls << " calls");
                // A second turn of lost mesh draws, after the work that ran.
                expectWorkRunsAfterLostMeshDrawsWhereItRunsAlone(
                    [&](int meshDraws, uint32_t turns) { return plainWorkRun(kind, work, calls, meshDraws, turns); },
                    calls == 1 ? 2 : 1);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A pass with a rasterization-rate map lists the map's own programs as each command begins, and the emulated geometry
// begins ahead of them: after mesh draws that no command held, a draw, a tile dispatch and a warped one run in such a
// pass, with a fixed map or one whose rates the GPU patches, wherever the same work runs alone.
TEST_F(MeshEmulationTest, WorkInARateMapPassAfterLostMeshDrawsRunsWhereItRunsAlone) {
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(tile);
    const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
    const Ref<NVXRasterizationRateMap> fixedMap =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform, uniform}});
    const Ref<NVXRasterizationRateMap> patchedMap = mutableRateMap();
    ASSERT_TRUE(fixedMap && patchedMap);
    enum class Work { Draw, TileDispatch, WarpedTileDispatch };
    const auto workRun = [&](EncoderKind kind, Work work, int meshDraws, uint32_t turns) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return size_t{0};
        NVXRenderCommandEncoder& e = *made.encoder;
        for (uint32_t turn = 0; turn < turns; ++turn) {
            lead.encode(e, meshDraws);
            if (work == Work::Draw) {
                e.setRenderPipelineState(pipeline.get());
                e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                e.setRenderPipelineState(tile.get());
                dispatchTiles(
                    e, work == Work::WarpedTileDispatch ? TileDispatchForm::Warped : TileDispatchForm::WholeTiles);
            }
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The point draws that patch the rates in are the driver's: a command that runs has its own.
        size_t run = 0;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Draw& draw : command.stream.draws)
                run += draw.kind != DrawKind::Vertices || draw.primitiveCode != 0;
        }
        return run;
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool patched : {false, true}) {
            pass.rasterizationRateMap = patched ? patchedMap : fixedMap;
            for (const Work work : {Work::Draw, Work::TileDispatch, Work::WarpedTileDispatch}) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << static_cast<int>(kind) << (patched ? ", mutable map" : ", fixed map")
                             << ", work " << static_cast<int>(work));
                expectWorkRunsAfterLostMeshDrawsWhereItRunsAlone(
                    [&](int meshDraws, uint32_t turns) { return workRun(kind, work, meshDraws, turns); }, 2);
            }
        }
    }
    pass.rasterizationRateMap = nullptr;
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A pass that clears its visibility results lists the clear's program as each command begins, after the emulated
// geometry has begun: after mesh draws that no command held, its draws run wherever they run alone.
TEST_F(MeshEmulationTest, DrawsInAPassThatClearsItsVisibilityResultsAfterLostMeshDrawsRunWhereTheyRunAlone) {
    const std::array<WideMeshDraws, 2> leads{wideMeshDraws(true), wideMeshDraws()};
    ASSERT_TRUE(leads[0].pipeline && leads[1].pipeline);
    pass.visibilityResultBuffer = device().newBufferWithLength(4096, {});
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    const auto drawsRun = [&](const WideMeshDraws& lead, EncoderKind kind, uint32_t calls, int meshDraws,
                              uint32_t turns) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return size_t{0};
        NVXRenderCommandEncoder& e = *made.encoder;
        for (uint32_t turn = 0; turn < turns; ++turn) {
            lead.encode(e, meshDraws);
            e.setRenderPipelineState(pipeline.get());
            for (uint32_t call = 0; call < calls; ++call) {
                e.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * call);
                e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The application's triangles: an offset that an earlier command cleared gets no clear draw in a later one.
        size_t run = 0;
        for (const Command& command : submission.commands)
            if (!command.isSkipped) run += std::ranges::count(command.stream.draws, 6u, &Draw::primitiveCode);
        return run;
    };
    for (const WideMeshDraws& lead : leads) {
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            for (const uint32_t calls : {1u, 3u}) {
                SCOPED_TRACE(testing::Message() << "wide object stage " << lead.inObjectStage << ", kind "
                                                << static_cast<int>(kind) << ", " << calls << " calls");
                expectWorkRunsAfterLostMeshDrawsWhereItRunsAlone(
                    [&](int meshDraws, uint32_t turns) { return drawsRun(lead, kind, calls, meshDraws, turns); }, 2);
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}
// Executions and indirect draws on a sampled encoder after each turn of wide mesh draws that no command holds run in
// every turn where they run without the mesh draws, as they do on a plain or parallel encoder. A capturing encoder is
// not compared: it runs a copy of every program that a draw or a stage's dispatch runs, and each command that opens
// with the stages' work makes copies of their kernels; once the command buffer's copies fill the code heap's chunk,
// every later command lists the next chunk beside the one that holds the pass's own programs, an entry that the work
// alone does not take.
TEST_F(MeshEmulationTest, WorkOfASampledEncoderAfterTurnsOfLostMeshDrawsRunsAsItRunsAlone) {
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 1, {});
    ASSERT_TRUE(commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    enum class Kind { Plain, Parallel, Sampled };
    enum class Work { Execution, IndirectDraw };
    std::vector<uint8_t> ring(64 * 24);
    const auto run = [&](Kind kind, Work work, int meshDraws, uint32_t turns) {
        constexpr uint32_t kCalls = 9;
        const auto encode = [&](NVXRenderCommandEncoder& e) {
            for (uint32_t turn = 0; turn < turns; ++turn) {
                lead.encode(e, meshDraws);
                e.setRenderPipelineState(pipeline.get());
                for (uint32_t call = 0; call < kCalls; ++call) {
                    if (work == Work::Execution) {
                        e.executeCommandsInBuffer(commands.get(), NVXRange{0, 1});
                    } else {
                        e.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 0);
                    }
                }
            }
        };
        testing::internal::CaptureStderr();
        Submission submission;
        if (kind == Kind::Sampled) {
            submission = encodeSampled(false, false, ring, [&](auto& encoder) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(encoder)>, NVXRenderCommandEncoder>) {
                    encode(encoder);
                    encoder.endEncoding();
                }
            });
        } else {
            EncoderOfKind made = beginEncoderOfKind(kind == Kind::Plain ? EncoderKind::Plain : EncoderKind::Parallel);
            EXPECT_TRUE(made.encoder);
            if (made.encoder) encode(*made.encoder);
            submission = endAndCommit(made);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t ran = 0;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            ran += command.stream.draws.size() + command.stream.indirectDraws.size();
            for (const StreamRecord& record : command.stream.records)
                ran += record.kind == RecordKind::IndirectCall || record.kind == RecordKind::Call;
        }
        return ran;
    };
    for (const Kind kind : {Kind::Plain, Kind::Parallel, Kind::Sampled}) {
        for (const Work work : {Work::Execution, Work::IndirectDraw}) {
            bool ranAlone = false;
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                shrinkResourceList(entries);
                for (const uint32_t turns : {1u, 2u, 3u}) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind " << static_cast<int>(kind) << ", work " << static_cast<int>(work) << ", "
                                 << entries << " entries, " << turns << " turns");
                    const size_t alone = run(kind, work, 0, turns);
                    ranAlone |= alone > 0;
                    EXPECT_EQ(run(kind, work, 4, turns), alone);
                }
            }
            EXPECT_TRUE(ranAlone);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Once a mesh pipeline has been bound, every command of the pass opens with the emulated stages' work, and a fresh
// command's list may fill exactly as it opens. A tile dispatch that no command holds, with or without lost mesh draws
// before it, is refused by the command that a split opens for it (for bytes that wait, the one begun to place them) and
// by the one begun past the ended command's data: that shows fresh commands lost to it, and later calls are lost in the
// open command, as draws are, rather than each splitting the pass into more commands that run nothing.
TEST_F(MeshEmulationTest, TileDispatchesThatNoCommandHoldsLoseNoFurtherCommandEachCall) {
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    const TileWorkThatNoCommandHolds tiles = tileWorkThatNoCommandHolds();
    ASSERT_TRUE(tiles.wide.state && tiles.reading);
    struct Outcome {
        size_t commands = 0, skipped = 0, dispatches = 0;
    };
    const auto encode = [&](EncoderKind kind, bool withBytes, int meshDraws, uint32_t calls) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Outcome{};
        NVXRenderCommandEncoder& e = *made.encoder;
        lead.encode(e, meshDraws);
        tiles.encode(e, withBytes, calls);
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Outcome outcome;
        for (const Command& command : submission.commands) {
            if (command.kind != CommandKind::RenderWithEmulation && command.kind != CommandKind::Render) continue;
            ++outcome.commands;
            if (command.isSkipped) {
                ++outcome.skipped;
                continue;
            }
            outcome.dispatches += command.stream.draws.size();
        }
        return outcome;
    };
    size_t checked = 0;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool withBytes : {false, true}) {
            for (const int meshDraws : {0, 4}) {
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << (withBytes ? ", bytes" : "")
                                                    << ", " << meshDraws << " mesh draws, " << entries << " entries");
                    shrinkResourceList(entries);
                    const Outcome many = encode(kind, withBytes, meshDraws, 9);
                    // Only lists where no command holds it.
                    if (many.dispatches > 0) continue;
                    const Outcome few = encode(kind, withBytes, meshDraws, 3);
                    EXPECT_EQ(few.dispatches, 0u);
                    EXPECT_EQ(many.commands, few.commands);
                    EXPECT_EQ(many.skipped, few.skipped);
                    checked += entries >= 30;
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(checked, 0u) << "no list where a command opens holds no dispatch";
}

// The same tile dispatches after a draw that runs, in a pass that resolves, with the tile pipeline still bound as the
// pass ends: the commands that hold none of them are given up in place, but the pass's end lists nothing of the tile
// or the emulated stages' slots, and a fresh command for it resolves what the draw rendered, as it does where the
// application splits after the dispatches.
TEST_F(MeshEmulationTest, APassWhoseLastCommandIsLostToTileDispatchesResolvesInAFreshCommand) {
    useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    const TileWorkThatNoCommandHolds tiles = tileWorkThatNoCommandHolds();
    ASSERT_TRUE(tiles.wide.state && tiles.reading);
    // Whether the pass's last render command, which resolves, runs.
    const auto lastRuns = [&](EncoderKind kind, bool withBytes, int meshDraws, uint32_t calls, bool splitsAtTheEnd) {
        const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(pipeline.get());
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            lead.encode(e, meshDraws);
            tiles.encode(e, withBytes, calls);
            if (splitsAtTheEnd) e.insertSplit();
        });
        bool runs = false;
        for (const Command& command : submission.commands)
            if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation)
                runs = !command.isSkipped;
        return runs;
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool withBytes : {false, true}) {
            for (const int meshDraws : {0, 4}) {
                for (const uint32_t calls : {1u, 9u}) {
                    bool ranAfterASplit = false;
                    for (uint32_t entries = 1; entries <= 48; ++entries) {
                        SCOPED_TRACE(testing::Message()
                                     << "kind " << static_cast<int>(kind) << (withBytes ? ", bytes" : "") << ", "
                                     << meshDraws << " mesh draws, " << calls << " calls, " << entries << " entries");
                        shrinkResourceList(entries);
                        const bool split = lastRuns(kind, withBytes, meshDraws, calls, true);
                        ranAfterASplit |= split;
                        EXPECT_EQ(lastRuns(kind, withBytes, meshDraws, calls, false), split);
                    }
                    EXPECT_TRUE(ranAfterASplit);
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The object and mesh stages list the buffers bound in the driver's slots that their programs read, as they do the
// application's slots, and none that their programs do not read: after mesh draws that no command held, one with those
// slots emptied, or with every buffer moved to slots that its programs do not read, runs wherever a command that a
// split opens holds it.
TEST_F(MeshEmulationTest, AMeshDrawAfterLostOnesHoldingLessOfWhatItReadsRunsWhereAFreshCommandHoldsIt) {
    const std::vector<uint32_t> slots{0, 1, 2, 3, 4, 5, 31, 32, 33, 34}, driverSlots{31, 32, 33, 34};
    constexpr uint32_t kFirstUnreadSlot = 6, kWideSlots = 30;
    std::vector<Ref<NVXBuffer>> buffers, wideBuffers;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) wideBuffers.push_back(device().newBufferWithLength(1 << 16, {}));
    std::vector<Ref<NVXTexture>> textures;
    for (size_t i = 0; i < slots.size(); ++i) {
        buffers.push_back(device().newBufferWithLength(1 << 16, {}));
        textures.push_back(
            device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA8Unorm, NVXTextureUsage::ShaderRead)));
    }
    struct Counts {
        size_t commands = 0, run = 0;
    };
    for (const bool objectStage : {false, true}) {
        SCOPED_TRACE(objectStage ? "object stage" : "mesh stage");
        NVXFunctionDescription& reading = objectStage ? objectFunction : meshFunction;
        for (uint32_t i = 0; i < slots.size(); ++i) {
            reading.buffers.push_back({.index = slots[i]});
            reading.textures.push_back({.index = i});
        }
        const Ref<NVXRenderPipelineState> state = meshPipeline(objectStage);
        reading.buffers.clear();
        reading.textures.clear();
        for (uint32_t slot = 0; slot < kWideSlots; ++slot) reading.buffers.push_back({.index = slot});
        const Ref<NVXRenderPipelineState> wideState = meshPipeline(objectStage);
        reading.buffers = {{.index = 4}};
        if (objectStage) reading.textures.push_back({.index = 1});
        const Ref<NVXRenderPipelineState> fewer = meshPipeline(objectStage);
        reading.buffers.clear();
        reading.textures.clear();
        ASSERT_TRUE(state && wideState && fewer);
        const auto bind = [&](NVXRenderCommandEncoder& e, NVXBuffer* buffer, uint32_t slot) {
            objectStage ? e.setObjectBuffer(buffer, 0, slot) : e.setMeshBuffer(buffer, 0, slot);
        };
        const auto bindInTheOtherStage = [&](NVXRenderCommandEncoder& e, NVXBuffer* buffer, uint32_t slot) {
            objectStage ? e.setMeshBuffer(buffer, 0, slot) : e.setObjectBuffer(buffer, 0, slot);
        };
        const auto bindTexture = [&](NVXRenderCommandEncoder& e, NVXTexture* texture, uint32_t slot) {
            objectStage ? e.setObjectTexture(texture, slot) : e.setMeshTexture(texture, slot);
        };
        // `lost` draws with every slot bound, then the driver's slots emptied, or every buffer or every texture moved
        // to a slot that is not read, or the buffers to the other stage, whose program (if any) reads none, or another
        // pipeline bound whose program reads one buffer (and one texture) of them, and one draw more.
        enum class After { Nothing, Emptied, BuffersMoved, TexturesMoved, BuffersInTheOtherStage, FewerSlotsRead };
        // The lost draws of the last form read 30 wide buffers.
        const auto encode = [&](EncoderKind kind, int lost, After after, bool split, bool wideLead) {
            testing::internal::CaptureStderr();
            EncoderOfKind made = beginEncoderOfKind(kind);
            EXPECT_TRUE(made.encoder);
            if (!made.encoder) return Counts{};
            NVXRenderCommandEncoder& e = *made.encoder;
            if (wideLead) {
                for (uint32_t slot = 0; slot < kWideSlots; ++slot) bind(e, wideBuffers[slot].get(), slot);
                e.setRenderPipelineState(wideState.get());
            } else {
                e.setRenderPipelineState(state.get());
                for (size_t i = 0; i < slots.size(); ++i) {
                    bind(e, buffers[i].get(), slots[i]);
                    bindTexture(e, textures[i].get(), i);
                }
            }
            for (int i = 0; i < lost; ++i) e.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            if (after != After::Nothing) {
                if (after == After::Emptied) {
                    for (const uint32_t slot : driverSlots) bind(e, nullptr, slot);
                } else if (after == After::BuffersMoved) {
                    for (const uint32_t slot : slots) bind(e, nullptr, slot);
                    for (size_t i = 0; i < slots.size(); ++i) bind(e, buffers[i].get(), kFirstUnreadSlot + i);
                } else if (after == After::BuffersInTheOtherStage) {
                    for (size_t i = 0; i < slots.size(); ++i) {
                        bind(e, nullptr, slots[i]);
                        bindInTheOtherStage(e, buffers[i].get(), slots[i]);
                    }
                } else if (after == After::FewerSlotsRead) {
                    e.setRenderPipelineState(fewer.get());
                } else {
                    for (size_t i = 0; i < slots.size(); ++i) bindTexture(e, nullptr, i);
                    for (size_t i = 0; i < slots.size(); ++i) bindTexture(e, textures[i].get(), slots.size() + i);
                }
                if (split) e.insertSplit();
                e.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            }
            const Submission submission = endAndCommit(made);
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            Counts counts;
            for (const Command& command : submission.commands) {
                if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation)
                    ++counts.commands;
                if (!command.isSkipped && command.kind == CommandKind::RenderWithEmulation)
                    counts.run += calledRecords(command).size();
            }
            return counts;
        };
        const std::pair<After, const char*> forms[] = {
            {After::Emptied, "emptied"},
            {After::BuffersMoved, "buffers moved"},
            {After::TexturesMoved, "textures moved"},
            {After::BuffersInTheOtherStage, "buffers in the other stage"},
            {After::FewerSlotsRead, "another mesh pipeline reading fewer slots"}};
        for (const auto& [form, name] : forms) {
            bool runsAfterLost = false;
            for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
                for (uint32_t entries = 1; entries <= 64; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << name << ", kind " << static_cast<int>(kind) << ", " << entries << " entries");
                    shrinkResourceList(entries);
                    const bool wideLead = form == After::FewerSlotsRead;
                    const Counts wide = encode(kind, 4, After::Nothing, false, wideLead),
                                 after = encode(kind, 4, form, false, wideLead);
                    // Held at once by a command that a split opens, with no split of its own; after the wide draws,
                    // whose opening leaves the split's command no room, by the draw's own split in it.
                    const Counts split = encode(kind, 0, form, true, wideLead);
                    const size_t freshHolds = (split.commands == 2 || wideLead) && split.run == 1 ? 1 : 0;
                    EXPECT_EQ(after.run, wide.run + freshHolds);
                    runsAfterLost = runsAfterLost || (wide.run == 0 && after.run == 1);
                }
            }
            shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
            EXPECT_TRUE(runsAfterLost);
        }
    }
}

// The split that moves an indirect patch draw past the block that lost mesh draws left behind is the second of its
// draw: the command that then holds the draw lists the draw's arguments, as the first split's command did.
TEST_F(MeshEmulationTest, AnIndirectPatchDrawMovedTwiceAfterLostMeshDrawsListsItsArguments) {
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    const Ref<NVXBuffer> factors = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.encoder);
            NVXRenderCommandEncoder& e = *made.encoder;
            lead.encode(e, 4);
            e.setRenderPipelineState(pipeline.get());
            e.setTessellationFactorBuffer(factors.get(), 0, 0);
            e.drawPatches(3, nullptr, 0, arguments.get(), 0);
            const Submission submission = endAndCommit(made);
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

TEST_F(MeshEmulationTest, WithASmallResourceListEveryDrawLandsOnceInACommandThatIsNotSkipped) {
    shrinkResourceList(64);
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    constexpr size_t kDraws = 60;
    std::vector<Ref<NVXBuffer>> arguments;
    for (size_t draw = 0; draw < kDraws; ++draw) {
        arguments.push_back(device().newBufferWithLength(1 << 16, {}));
        encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.back().get(), 0, {32, 1, 1}, {32, 1, 1});
    }
    encoder->endEncoding();

    const Submission submission = commit();
    std::vector<uint64_t> read;
    size_t commands = 0;
    for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
        EXPECT_FALSE(command->isSkipped);
        ++commands;
        for (const Command& compute : command->emulation) EXPECT_FALSE(compute.isSkipped);
        for (const uint64_t record : calledRecords(*command)) {
            const uint64_t address = submission.read(record, kDrawRecordBytes).at<uint64_t>(kIndirectArguments);
            EXPECT_TRUE(command->usageOf(address).has_value());
            read.push_back(address);
        }
    }
    EXPECT_GT(commands, 1u);
    ASSERT_EQ(read.size(), kDraws);
    for (size_t draw = 0; draw < kDraws; ++draw) EXPECT_EQ(read[draw], arguments[draw]->gpuAddress()) << draw;
}

// Emulated geometry that finds no room in a split's new command is begun again in one more, where the draw lands.
TEST_F(MeshEmulationTest, GeometryThatCannotBeginAfterASplitSplitsOnceMoreAndGoesOn) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    // Each command takes a state block, and a command begins the pool's next buffer when fewer than 8 KiB are left: the
    // growth after the last split below is refused, once.
    constexpr uint64_t kFreeAtBegin = 8192;
    encoder->insertSplit();
    size_t splits = 1;
    const KervoNuvraResource* const stateBuffer = allocator.resourceOf(Pool::GeometryState);
    while (allocator.bytesLeft(Pool::GeometryState) >= kFreeAtBegin) {
        encoder->insertSplit();
        ++splits;
        ASSERT_EQ(allocator.resourceOf(Pool::GeometryState), stateBuffer);
    }
    failAllocation(1);
    encoder->insertSplit();
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    // The first draw's command, the empty ones of the splits, the one that could not begin its geometry, and the one
    // that holds the second draw.
    ASSERT_EQ(submission.commands.size(), splits + 3);
    const Command& last = submission.commands.back();
    EXPECT_EQ(last.kind, CommandKind::RenderWithEmulation);
    EXPECT_FALSE(last.isSkipped);
    EXPECT_EQ(calledRecords(last).size(), 1u);
}

// A split whose new command cannot begin the geometry stages ends that command at once and begins another. The one
// ended so soon has listed nothing that is bound: it must not run with the visibility results that its clear names, nor
// with the depth bounce buffer that it loads and stores. Each draw runs in a command that lists what it names, or is
// said to be lost.
TEST_F(MeshEmulationTest, ACommandEndedToBeginTheGeometryAgainNamesNothingItHasNotListed) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    const Ref<NVXTexture> depth = device().newTextureWithDescriptor(
        passTarget(NVXPixelFormat::Depth32Float, NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead));
    const Ref<NVXDepthStencilState> writesDepth = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    constexpr uint32_t kShaderDataPool = 3;
    // The visibility results with a list of 25 entries; the bounce buffer with the second shader data buffer refused.
    struct Row {
        EncoderKind kind;
        bool bounce;
        uint64_t refusals;
    };
    for (const Row row : {Row{EncoderKind::Plain, false, 0}, Row{EncoderKind::Parallel, false, 0},
                          Row{EncoderKind::FourthGeneration, false, 0}, Row{EncoderKind::Plain, true, 1},
                          Row{EncoderKind::Plain, true, 2}}) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(row.kind)
                                        << (row.bounce ? ", bounce buffer, refused x" + std::to_string(row.refusals)
                                                       : ", visibility results"));
        if (row.bounce) {
            pass.visibilityResultBuffer = nullptr;
            pass.depthAttachment.texture = depth;
            pass.depthAttachment.loadAction = NVXLoadAction::Load;
            pass.depthAttachment.storeAction = NVXStoreAction::Store;
            fragmentFunction.textures = {{0}};
            failPoolClassBuffer(kShaderDataPool, 2, row.refusals);
        } else {
            pass.visibilityResultBuffer = results;
            shrinkResourceList(25);
        }
        NVXMeshRenderPipelineDescriptor descriptor;
        descriptor.meshFunction = newFunction(meshFunction);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        if (row.bounce) descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        Ref<NVXError> error;
        const Ref<NVXRenderPipelineState> state =
            device().newRenderPipelineStateWithMeshDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        ASSERT_TRUE(state);
        EncoderOfKind made = beginEncoderOfKind(row.kind);
        ASSERT_TRUE(made.context);
        testing::internal::CaptureStderr();
        const auto encode = [&](auto& encoder) {
            encoder.setRenderPipelineState(state.get());
            if (row.bounce) {  // on the plain encoder only
                made.encoder->setDepthStencilState(writesDepth.get());
                made.encoder->setFragmentTexture(depth.get(), 0);
            } else {
                encoder.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
            }
            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder.insertSplit();
            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        };
        made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
        const Submission submission = endAndCommit(made);
        const std::string said = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        shrinkResourceList(16384);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t drawn = 0;
        for (const Command& command : submission.commands)
            if (command.kind == CommandKind::RenderWithEmulation && !command.isSkipped)
                drawn += calledRecords(command).size();
        EXPECT_TRUE(drawn == 3 || said.find("the command is skipped") != std::string::npos) << drawn << " drawn\n"
                                                                                            << said;
    }
}

TEST_F(MeshEmulationTest, APassThatCannotTakeItsDrawsEvenAfterASplitIsLostAndEncodingGoesOn) {
    shrinkResourceList(20);
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    std::vector<Ref<NVXBuffer>> arguments;
    for (size_t draw = 0; draw < 4; ++draw) {
        arguments.push_back(device().newBufferWithLength(1 << 16, {}));
        encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.back().get(), 0, {32, 1, 1}, {32, 1, 1});
    }
    encoder->endEncoding();

    const Submission submission = commit();
    ASSERT_FALSE(submission.commands.empty());
    size_t skipped = 0;
    for (const Command& command : submission.commands) skipped += command.isSkipped;
    EXPECT_GT(skipped, 0u);
}

// A draw that the split pass cannot take either loses the pass: the setup, object and mesh commands are skipped with
// the render command, and the draws after it are not encoded in that command. With 29 entries the pass's first
// command is lost as it begins, and the draw cannot replace it; with 30 or 31 the split's command cannot take the
// retried draw. A later draw goes on in a fresh command, and runs there where that command holds it: with 31 entries,
// a direct draw, which reads no arguments of its own; with 30 it is lost as it is alone.
TEST_F(MeshEmulationTest, APassLostToADrawSkipsTheCommandsOfAllThreeStages) {
    for (const auto& [entries, laterDrawRuns] : {std::pair{29u, false}, {30u, false}, {31u, true}}) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        SWGeometryPipelineContext& geometry = geometryOf(*encoder);
        const auto stagesSkipped = [&] {
            return std::array<uint32_t, 3>{geometry.setupCommand().stream.skip,
                                           geometry.stagedCommand(GeometryStage::Object).stream.skip,
                                           geometry.stagedCommand(GeometryStage::Mesh).stream.skip};
        };
        std::vector<Ref<NVXBuffer>> arguments;
        bool lost = false;
        for (size_t draw = 0; draw < 8 && !lost; ++draw) {
            ASSERT_EQ(stagesSkipped(), (std::array<uint32_t, 3>{0, 0, 0})) << draw;
            arguments.push_back(device().newBufferWithLength(1 << 16, {}));
            encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.back().get(), 0, {32, 1, 1}, {32, 1, 1});
            lost = contextOf(*encoder).isCommandSkipped();
        }
        ASSERT_TRUE(lost);
        EXPECT_EQ(stagesSkipped(), (std::array<uint32_t, 3>{1, 1, 1}));
        const uint32_t drawn = geometry.passDrawCount();
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        const bool movedOn = !contextOf(*encoder).isCommandSkipped();
        EXPECT_EQ(movedOn, laterDrawRuns);
        if (movedOn) {
            EXPECT_EQ(stagesSkipped(), (std::array<uint32_t, 3>{0, 0, 0}));
            EXPECT_EQ(geometry.passDrawCount(), 1u);
        } else {
            EXPECT_EQ(stagesSkipped(), (std::array<uint32_t, 3>{1, 1, 1}));
            EXPECT_EQ(geometry.passDrawCount(), drawn);
        }
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t directRun = 0;
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
            if (command->isSkipped) continue;
            for (const uint64_t record : calledRecords(*command))
                directRun += submission.read(record, kDrawRecordBytes).at<uint8_t>(kIsIndirect) == 0;
        }
        EXPECT_EQ(directRun, movedOn ? 1u : 0u);
    }
}

// A mesh draw that finds a pool without a buffer, and whose growth is refused once or more: its first try splits the
// pass and it tries again in the new command; a refusal there may lose that command. Whatever is refused, the draw
// before it stays in a command that runs, no draw is drawn twice or out of order, every command that runs lists what
// its stages read and carries ended stage streams, the first command that runs is marked as the first, and the command
// after a loss holds the draw after it.
TEST_F(MeshEmulationTest, ADrawWhoseGrowthIsRefusedOnceOrTwiceLosesNothingBeforeIt) {
    // Not the streams: within a command a stream always has a buffer, and one whose first cannot be made ends the
    // process. Nor the state block's pool, which only a beginning pass takes from.
    const Pool pools[] = {Pool::GeometryDraws, Pool::ShaderData, Pool::StateBlocks, Pool::ContextState};
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    // What a draw's record says of it: its threadgroups, or 0 for the indirect draw.
    constexpr uint64_t kFirst = 3, kSecond = 6, kIndirect = 0, kLast = 9;
    for (const Pool pool : pools) {
        for (const uint64_t refusals : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "pool " << int(pool) << ", " << refusals << " refused");
            const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
            encoder->drawMeshThreadgroups({1, 3, 1}, {32, 1, 1}, {32, 1, 1});
            contextOf(*encoder).common.allocator.retireBuffer(pool);
            failPooledBuffer(1, refusals);
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1}, {32, 1, 1});
            EXPECT_FALSE(kernel().refusesPooledBuffer()) << "the draws did not meet every refusal";
            failPooledBuffer(0);
            encoder->insertSplit();
            encoder->drawMeshThreadgroups({3, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto running =
                std::ranges::find_if(submission.commands, [](const Command& c) { return !c.isSkipped; });
            ASSERT_NE(running, submission.commands.end());
            EXPECT_TRUE(running->isFirst);
            std::vector<uint64_t> drawn;
            // A command whose emulated stages could not begin is a plain one, and its draws are lost with it.
            const bool lost = std::ranges::any_of(submission.commands, [](const Command& c) { return c.isSkipped; });
            for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
                if (command->isSkipped) continue;
                ASSERT_EQ(command->emulation.size(), 3u);
                for (const Command& stage : command->emulation) {
                    ASSERT_FALSE(stage.stream.records.empty());
                    EXPECT_EQ(stage.stream.records.back().kind, RecordKind::End);
                }
                for (const uint64_t record : calledRecords(*command)) {
                    const Record bytes = submission.read(record, kDrawRecordBytes);
                    drawn.push_back(bytes.at<uint8_t>(kIsIndirect) ? kIndirect : bytes.at<uint64_t>(kThreadgroupCount));
                }
            }
            if (refusals == 1) {
                EXPECT_EQ(drawn, (std::vector{kFirst, kSecond, kIndirect, kLast}));
                EXPECT_FALSE(lost);
            } else {
                ASSERT_FALSE(drawn.empty());
                EXPECT_EQ(drawn.front(), kFirst) << "the draw before the refusal was lost";
                EXPECT_EQ(drawn.back(), kLast) << "the draw after the loss was lost";
                const std::vector order{kFirst, kSecond, kIndirect, kLast};
                auto next = order.begin();
                for (const uint64_t draw : drawn) {
                    next = std::find(next, order.end(), draw);
                    ASSERT_NE(next, order.end()) << "a draw is drawn twice or out of order";
                    ++next;
                }
                if (drawn.size() < 4) {
                    EXPECT_TRUE(lost) << "a draw was dropped from a command that runs";
                }
            }
        }
    }
}

// The fourth generation's draw whose state finds no room splits the pass as the classic one does: the vertex program
// that the new command places before the draw runs again reads nothing of the ended command, and every draw is drawn
// once, in order.
TEST_F(MeshEmulationTest, AFourthGenerationDrawWhoseStateHasNoRoomIsDrawnInTheNewCommandWithNothingUnlisted) {
    for (const uint64_t refusals : {1, 2}) {
        SCOPED_TRACE(testing::Message() << refusals << " refused");
        const Submission submission = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
            encoder.drawMeshThreadgroups({1, 3, 1}, {32, 1, 1}, {32, 1, 1});
            RenderContext& context = *static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(encoder).context();
            context.common.allocator.retireBuffer(Pool::StateBlocks);
            failPooledBuffer(1, refusals);
            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            failPooledBuffer(0);
            encoder.drawMeshThreadgroups({3, 3, 1}, {32, 1, 1}, {32, 1, 1});
        });
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        EXPECT_EQ(commands.size(), 2u);
        std::vector<uint64_t> drawn;
        for (const Command* command : commands) {
            EXPECT_FALSE(command->isSkipped);
            for (const uint64_t record : calledRecords(*command))
                drawn.push_back(submission.read(record, kDrawRecordBytes).at<uint64_t>(kThreadgroupCount));
        }
        EXPECT_EQ(drawn, (std::vector<uint64_t>{3, 6, 9}));
    }
}

TEST_F(MeshEmulationTest, AnAmplifyingMeshPipelineSettlesTheEncodersViewsAndHandsTheCountToBothStages) {
    constexpr uint32_t kViewMappingSlot = 58 - kFirstDriverBufferSlot;
    const Ref<NVXRenderPipelineState> amplifying = meshPipeline(true, 4);
    ASSERT_TRUE(amplifying);
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    RenderContext& context = contextOf(*encoder);
    SWGeometryPipelineContext& geometry = geometryOf(*encoder);
    const auto stageCounts = [&geometry] {
        return std::pair{geometry.service(GeometryStage::Object).driverTable.amplificationCount,
                         geometry.service(GeometryStage::Mesh).driverTable.amplificationCount};
    };
    // A pipeline that does not amplify leaves the default pending and binds no view mappings.
    EXPECT_TRUE(context.dirty.flags & RenderDirtyBits::kDefaultViewMappings);
    EXPECT_EQ(context.vertexDriver.buffers.addresses[kViewMappingSlot], 0u);
    EXPECT_EQ(stageCounts(), std::pair(1u, 1u));

    // The geometry context settles the default by itself, before the encoder installs the pipeline's programs.
    geometry.setRenderPipelineState(ZVKW9XFamilyRenderPipeline::implOf(*amplifying));
    EXPECT_FALSE(context.dirty.flags & RenderDirtyBits::kDefaultViewMappings);
    EXPECT_NE(context.vertexDriver.buffers.addresses[kViewMappingSlot], 0u);
    EXPECT_EQ(context.vertexDriver.amplificationCount, 1u);
    EXPECT_EQ(stageCounts(), std::pair(1u, 1u));
    encoder->setRenderPipelineState(amplifying.get());

    // A count handed on reaches both stages and marks the ISP words.
    context.dirty.word = 0;
    geometry.setAmplificationCount(2);
    EXPECT_EQ(stageCounts(), std::pair(2u, 2u));
    EXPECT_EQ(context.dirty.word, RenderDirty::kISPState);
    // One that the application sets stays over a rebinding.
    encoder->setVertexAmplificationCount(3, nullptr);
    EXPECT_EQ(stageCounts(), std::pair(3u, 3u));
    encoder->setRenderPipelineState(mesh.get());
    encoder->setRenderPipelineState(amplifying.get());
    EXPECT_EQ(context.vertexDriver.amplificationCount, 3u);
    EXPECT_EQ(stageCounts(), std::pair(3u, 3u));
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    EXPECT_EQ(commandsOf(commit(), CommandKind::RenderWithEmulation).size(), 1u);
}

// A pass of draws, tile dispatches and emulated mesh draws, split three times, under runs of refused pool buffers and
// with every buffer refused from some point on: nothing ends the process, every command that runs is well formed, and
// a command that could not begin is skipped and hands the first-command mark on.
TEST_F(MeshEmulationTest, EveryRunOfRefusedPoolBuffersGivesAWellFormedSubmission) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderPipelineState> withObjects = meshPipeline(true), meshesOnly = meshPipeline(false);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    ASSERT_TRUE(tile && withObjects && meshesOnly);
    const auto encodeAndCheck = [&] {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        for (int i = 0; i < 3; ++i) {
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 16);
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
            encoder->setRenderPipelineState(withObjects.get());
            encoder->drawMeshThreadgroups({1, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 0, {32, 1, 1}, {32, 1, 1});
            encoder->setRenderPipelineState(meshesOnly.get());
            encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            encoder->insertSplit();
        }
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_FALSE(submission.commands.empty());
        bool seenRunning = false;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
        }
    };
    for (const uint64_t count : {1, 2, 3, 4, 5, 6, 1000}) {
        for (uint64_t nth = 1; nth <= 32; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            encodeAndCheck();
            failPooledBuffer(0);
        }
    }
}

// A setter whose block finds no room even in a new command fails that command and leaves the block waiting. A mesh
// draw then takes a fresh command with the block, as any other draw would, and draws there: on both generations and in
// a parallel sub-encoder. (With fewer refusals the setter's own new command loses its geometry pass, and the draw is
// lost with it.)
TEST_F(MeshEmulationTest, AMeshDrawReplacesACommandThatASetterFailed) {
    const std::array<NVXVertexAmplificationViewMapping, 2> mappings{{{0, 0}, {1, 1}}};
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
    for (const EncoderKind kind : kEncoderKinds)
        for (const bool mapped : {false, true})
            for (const uint64_t refusals : {12, 16}) {
                if (kind == EncoderKind::FourthGeneration && !mapped) continue;  // it binds no bytes
                SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << ", "
                                                << (mapped ? "view mappings, " : "fragment bytes, ") << refusals);
                // Draws, fails the command through the setter, then draws again.
                const auto encode = [&](auto& encoder, RenderContext& context) {
                    encoder.drawMeshThreadgroups({1, 3, 1}, {32, 1, 1}, {32, 1, 1});
                    context.common.allocator.retireBuffer(mapped ? Pool::ShaderData : Pool::FragmentData);
                    failPooledBuffer(1, refusals);
                    if (mapped) {
                        encoder.setVertexAmplificationCount(2, mappings.data());
                    } else if constexpr (requires { encoder.setFragmentBytes(bytes.data(), bytes.size(), 3); }) {
                        encoder.setFragmentBytes(bytes.data(), bytes.size(), 3);
                    }
                    failPooledBuffer(0);
                    ASSERT_TRUE(context.isCommandSkipped());
                    encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                    EXPECT_FALSE(context.isCommandSkipped()) << "the draw did not replace the failed command";
                };
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                mesh = meshPipeline(true);
                if (made.encoder4) {
                    made.encoder4->setRenderPipelineState(mesh.get());
                    encode(*made.encoder4, *made.context);
                } else {
                    made.encoder->setRenderPipelineState(mesh.get());
                    encode(*made.encoder, *made.context);
                }
                const Submission submission = endAndCommit(made);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                size_t drawn = 0;
                for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation))
                    if (!command->isSkipped) drawn += calledRecords(*command).size();
                EXPECT_EQ(drawn, 2u) << "the second draw is in no command that runs";
            }
}

// Every program that the submitted emulation commands launch lies in exactly one entry of the table, its state load
// and its shader, whose address reaches the GPU in its low 32 bits.
void expectEveryLaunchListed(const _NVXProgramAddressTable& table, const std::vector<const Command*>& emulated) {
    std::vector<const _NVXProgramAddressTableMappedBinary*> entries;
    for (const auto& mapping : table.encoderMappings) entries.push_back(&mapping);
    for (const auto& draw : table.perInvocationMappings)
        for (const auto& mapping : draw) entries.push_back(&mapping);
    const auto entriesHolding = [&](uint64_t address, bool isShader) {
        int found = 0;
        for (const auto* entry : entries) {
            const uint64_t start = isShader ? entry->mappedAddress & 0xFFFFFFFF : entry->mappedAddress;
            found += address >= start && address < start + entry->mappedSize;
        }
        return found;
    };
    for (const Command* command : emulated) {
        for (const auto& stage : command->emulation) {
            for (const Launch& launch : stage.stream.launches) {
                const StateLoadProgram* program = stage.stream.programAt(launch.stateLoadProgram);
                ASSERT_NE(program, nullptr);
                EXPECT_EQ(entriesHolding(program->address, false), 1)
                    << "state load 0x" << std::hex << program->address;
                ASSERT_TRUE(program->shaderAddress);
                EXPECT_EQ(entriesHolding(*program->shaderAddress, true), 1)
                    << "shader 0x" << std::hex << *program->shaderAddress;
            }
        }
    }
}

}  // namespace

// A threadgroup-shaping kernel that a full resource list keeps out of a stage's stream was never written: the end of
// the pass passes over nothing in its place, and the launches before it run. The block that the kernel takes after
// each barrier fills the list at one of these sizes.
TEST_F(MeshEmulationTest, AShapingKernelThatFindsTheResourceListFullLeavesTheLaunchesBeforeItAlone) {
    constexpr uint64_t kMeshGrid = 72;  // where a draw with an object stage keeps its mesh grid
    for (uint32_t entries = 16; entries <= 64; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        for (size_t draw = 0; draw < 40; ++draw) {
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            geometryOf(*encoder).barrier(GeometryStage::Mesh, eZVKBarrierVisibility::Dispatches);
        }
        encoder->endEncoding();

        const Submission submission = commit();
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
            if (command->isSkipped) continue;
            ASSERT_EQ(command->emulation.size(), 3u);
            std::vector<uint64_t> meshGrids;
            for (const Launch& launch : command->emulation[2].stream.launches)
                meshGrids.push_back(launch.indirectAddress);
            for (const uint64_t record : calledRecords(*command)) {
                EXPECT_NE(std::find(meshGrids.begin(), meshGrids.end(), record + kMeshGrid), meshGrids.end())
                    << std::hex << record;
            }
        }
    }
}

// Bytes for a stage that find no room in the command go into the next command of the pass, which the draw after them
// reads: the slot never keeps the earlier copy.
TEST_F(MeshEmulationTest, StageBytesThatFindNoRoomSplitThePassAndReachTheirSlot) {
    meshFunction.buffers = {{.index = 0}};
    objectFunction.buffers = {{.index = 0}};
    size_t kept = 0;
    for (const GeometryStage stage : {GeometryStage::Mesh, GeometryStage::Object}) {
        for (uint32_t entries = 16; entries <= 48; ++entries) {
            SCOPED_TRACE(entries);
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
            std::vector<uint64_t> copies;
            std::vector<bool> lost;  // a command that cannot take the bytes even after a split is skipped
            constexpr uint32_t kDraws = 24;
            for (uint32_t draw = 0; draw < kDraws; ++draw) {
                std::array<uint32_t, 1024> bytes;
                bytes.fill(draw);
                if (stage == GeometryStage::Mesh) {
                    encoder->setMeshBytes(bytes.data(), sizeof bytes, 0);
                } else {
                    encoder->setObjectBytes(bytes.data(), sizeof bytes, 0);
                }
                copies.push_back(geometryOf(*encoder).service(stage).bindings.userTable()->bufferAddresses[0]);
                lost.push_back(contextOf(*encoder).isCommandSkipped());
                encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            }
            encoder->endEncoding();

            const Submission submission = commit();
            for (uint32_t draw = 0; draw < kDraws; ++draw) {
                if (lost[draw]) continue;
                ++kept;
                ASSERT_NE(copies[draw], 0u) << draw;
                EXPECT_EQ(submission.read(copies[draw], 4).at<uint32_t>(0), draw) << draw;
            }
        }
    }
    EXPECT_GT(kept, 0u);
}

// The stages' compute commands belong to no encoder of the application's: their events name neither identifier.
TEST_F(MeshEmulationTest, TheStagesCommandsAreTracedWithoutIdentifiers) {
    constexpr uint32_t kDeviceTraceClass = 128, kPassEnded = 0x41;
    Platform::startTracing();
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    commit();

    size_t traced = 0;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass != kDeviceTraceClass || event.code != kPassEnded) continue;
        ++traced;
        EXPECT_EQ(event.arguments[0], 0u);
        EXPECT_EQ(event.arguments[1], 0u);
    }
    // The three stages of the command that the split ended.
    EXPECT_EQ(traced, 3u);
}

// A split that a handler asks for, by an application split or by a barrier, may need one more as it begins the next
// command. That split is the split's own, not the handler's work: the handlers are told of it as of every other split.
TEST_F(MeshEmulationTest, HandlersHearOfTheSplitsThatTheBeginOfASplitAskedForByAHandlerNeeds) {
    constexpr uint32_t kDeviceTraceClass = 128, kSplit = 2;
    using Ask = void (*)(NVXRenderCommandEncoder&);
    const std::pair<const char*, Ask> asks[] = {
        {"split", [](NVXRenderCommandEncoder& e) { e.insertSplit(); }},
        {"barrier",
         [](NVXRenderCommandEncoder& e) {
             e.memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment, NVXRenderStages::Vertex);
         }},
    };
    mesh = meshPipeline(true);
    Platform::startTracing();
    for (const auto& [name, ask] : asks)
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << name << " from the handler, " << entries << " entries");
            Platform::takeRecordedEvents();
            testing::internal::CaptureStderr();
            shrinkResourceList(entries);
            EncoderOfKind made = beginEncoderOfKind(EncoderKind::Plain);
            ASSERT_TRUE(made.encoder && made.context);
            const uint64_t encoderID = made.context->common.encoderTraceID;
            std::vector<uint64_t> heard;
            made.encoder->addSplitHandler([&](NVXRenderCommandEncoder& splitting, uint64_t reasons) {
                heard.push_back(reasons);
                if (heard.size() == 1) ask(splitting);
            });
            made.encoder->setRenderPipelineState(mesh.get());
            made.encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            made.encoder->insertSplit();
            made.encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            const Submission submission = endAndCommit(made);
            shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
            testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint64_t> split;
            for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
                if (event.eventClass == kDeviceTraceClass && event.code == kSplit && event.arguments[1] == encoderID)
                    split.push_back(event.arguments[2]);
            }
            EXPECT_GE(split.size(), 2u);
            EXPECT_THAT(heard, testing::UnorderedElementsAreArray(split));
        }
}

// A sub-encoder of a parallel pass that drew meshes has compute work of its own: it starts a command of its own.
TEST_F(MeshEmulationTest, AParallelSubEncoderThatDrawsMeshesStartsACommandOfItsOwn) {
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    mesh = meshPipeline(true);
    const Ref<NVXRenderCommandEncoder> head = parallel->renderCommandEncoder(),
                                       follower = parallel->renderCommandEncoder();
    head->setRenderPipelineState(pipeline.get());
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    follower->setRenderPipelineState(mesh.get());
    follower->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
    follower->endEncoding();
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(commandsOf(submission, CommandKind::Render).size(), 1u);
    EXPECT_EQ(commandsOf(submission, CommandKind::RenderWithEmulation).size(), 1u);
}

// So does a resumed part of a suspended fourth-generation pass that drew meshes: the merge leaves it a group of its
// own, which its command buffer submits.
TEST_F(MeshEmulationTest, AResumedPartThatDrawsMeshesIsNotMerged) {
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
    mesh = meshPipeline(true);
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    for (const auto options : {NVX4RenderEncoderOptions::Suspending, NVX4RenderEncoderOptions::Resuming}) {
        commandBuffers.push_back(device().newCommandBuffer());
        commandBuffers.back()->beginCommandBufferWithAllocator(allocator.get());
        const Ref<NVX4RenderCommandEncoder> encoder =
            commandBuffers.back()->renderCommandEncoderWithDescriptor(pass, options);
        ASSERT_TRUE(encoder);
        if (options == NVX4RenderEncoderOptions::Suspending) {
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        } else {
            encoder->setRenderPipelineState(mesh.get());
            encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        }
        encoder->endEncoding();
        commandBuffers.back()->endCommandBuffer();
    }
    std::vector<NVX4CommandBuffer*> raw{commandBuffers[0].get(), commandBuffers[1].get()};
    queue->commit(raw);
    const std::vector<Submission> submissions = takeSubmissions();
    ASSERT_EQ(submissions.size(), 2u);
    for (const Submission& submission : submissions) EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(commandsOf(submissions[0], CommandKind::Render).size(), 1u);
    EXPECT_EQ(commandsOf(submissions[1], CommandKind::RenderWithEmulation).size(), 1u);
}

// The geometry stages' passes end inside the render command's end, and each resets the usage that it shares with the
// render command before the command reports it: a command whose pass ran them reports no group and no written range,
// for a plain draw's fragment buffer after a mesh pipeline was bound as for the mesh stage's own buffer. The same
// fragment buffer in a pass that never ran them is reported.
TEST_F(MeshEmulationTest, ARenderCommandWithGeometryStagesReportsNoGroupOfWhatItsPassWrites) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    meshFunction.buffers = {{.index = 2, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    enum class Draw { PlainOnly, PlainAfterMesh, Mesh };
    const struct {
        const char* name;
        Draw draw;
        CommandKind kind;
        bool reported;
    } rows[] = {{"a plain draw of a pass without geometry stages", Draw::PlainOnly, CommandKind::Render, true},
                {"a plain draw after a mesh pipeline", Draw::PlainAfterMesh, CommandKind::Render, false},
                {"a mesh draw", Draw::Mesh, CommandKind::RenderWithEmulation, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = row.draw == Draw::PlainOnly ? begin() : beginMesh(true);
        if (row.draw == Draw::Mesh) {
            encoder->setMeshBuffer(grouped.get(), 0, 2);
            encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        } else {
            encoder->setRenderPipelineState(pipeline.get());
            encoder->setFragmentBuffer(grouped.get(), 0, 3);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Command& command = submission.commands[0];
        EXPECT_EQ(command.kind, row.kind);
        std::vector<uint64_t> starts;
        for (const auto& range : command.writeRanges) starts.push_back(range.at<uint64_t>(0));
        if (row.reported) {
            EXPECT_EQ(command.resourceGroups.size(), 1u);
            EXPECT_THAT(starts, testing::ElementsAre(grouped->gpuAddress()));
        } else {
            EXPECT_THAT(command.resourceGroups, testing::IsEmpty());
            EXPECT_THAT(starts, testing::IsEmpty());
        }
    }
}

// A split ends a command that does not store, and a sub-encoder's command ends inside a parallel pass: the geometry
// stages reset the usage in each of them as in the command that ends the pass, so neither reports a group. The reset
// keeps the command buffer's groups: a later encoder's draw that writes the grouped buffer reports it.
TEST_F(MeshEmulationTest, NoCommandOfASplitOrParallelMeshPassReportsAGroupAndTheGroupsStayDeclared) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    fragmentFunction.buffers = {{.index = 3, .written = true}};
    meshFunction.buffers = {{.index = 2, .written = true}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    mesh = meshPipeline(true);
    for (const bool inParallel : {false, true}) {
        SCOPED_TRACE(inParallel ? "parallel" : "plain");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        Ref<NVXParallelRenderCommandEncoder> parallel;
        const Ref<NVXRenderCommandEncoder> encoder = beginAloneOrInParallel(inParallel, parallel);
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(mesh.get());
        encoder->setMeshBuffer(grouped.get(), 0, 2);
        for (int draw = 0; draw < 2; ++draw) {
            encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
            if (draw == 0) encoder->insertSplit();
        }
        encoder->endEncoding();
        if (parallel) parallel->endEncoding();
        const Ref<NVXRenderCommandEncoder> later = begin();
        ASSERT_TRUE(later);
        later->setFragmentBuffer(grouped.get(), 0, 3);
        later->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        later->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 2u);
        for (const Command* command : commands) {
            EXPECT_THAT(command->resourceGroups, testing::IsEmpty());
            EXPECT_THAT(command->writeRanges, testing::IsEmpty());
        }
        const auto plain = commandsOf(submission, CommandKind::Render);
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_EQ(plain[0]->resourceGroups.size(), 1u);
        std::vector<uint64_t> starts;
        for (const auto& range : plain[0]->writeRanges) starts.push_back(range.at<uint64_t>(0));
        EXPECT_THAT(starts, testing::ElementsAre(grouped->gpuAddress()));
    }
}

// Without a group declared, a command reports the largest memory it writes: the render target of a pass without
// geometry stages. A pass with them writes it too, but their reset leaves its command nothing to report, on every kind
// of encoder.
TEST_F(MeshEmulationTest, OnlyAPassWithoutGeometryStagesReportsTheRenderTargetItWritesOnEveryKindOfEncoder) {
    mesh = meshPipeline(true);
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::vector<std::vector<uint64_t>> reported;
        for (const bool meshDraw : {false, true}) {
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            if (made.encoder4) {
                made.encoder4->setRenderPipelineState(meshDraw ? mesh.get() : pipeline.get());
                if (meshDraw)
                    made.encoder4->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
                else
                    made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                made.encoder->setRenderPipelineState(meshDraw ? mesh.get() : pipeline.get());
                if (meshDraw)
                    made.encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
                else
                    made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            EXPECT_EQ(submission.commands[0].kind, meshDraw ? CommandKind::RenderWithEmulation : CommandKind::Render);
            std::vector<uint64_t>& starts = reported.emplace_back();
            for (const auto& range : submission.commands[0].writeRanges) starts.push_back(range.at<uint64_t>(0));
        }
        EXPECT_EQ(reported[0].size(), 1u);
        EXPECT_THAT(reported[1], testing::IsEmpty());
    }
}

// A stage's command that its owner has marked lost is left as it stands: no end word, no end address.
TEST_F(MeshEmulationTest, ALostStageCommandIsLeftUnended) {
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::FourthGeneration}) {
        SCOPED_TRACE(kind == EncoderKind::Plain ? "classic" : "fourth generation");
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        mesh = meshPipeline(true);
        const auto draw = [&] {
            if (made.encoder4) {
                made.encoder4->setRenderPipelineState(mesh.get());
                made.encoder4->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            } else {
                made.encoder->setRenderPipelineState(mesh.get());
                made.encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            }
        };
        draw();
        SWGeometryPipelineContext& geometry = *made.context->existingGeometry();
        const StagedComputeCommand& block = geometry.stagedCommand(GeometryStage::Mesh);
        ASSERT_EQ(block.body.streamEnd, 0u);
        geometry.losePass();
        geometry.service(GeometryStage::Mesh).endComputePass(false);
        EXPECT_EQ(block.body.streamEnd, 0u);
        // Nor does it take the fields that an ended pass writes: they stay as the pass began them, zero.
        const uint8_t* const record = reinterpret_cast<const uint8_t*>(&block.body);
        EXPECT_THAT(std::vector(record + 200, record + 216), testing::Each(0))
            << "its encoder's identity and batch range";
        EXPECT_EQ(record[597], 0u);
        EXPECT_THAT(std::vector(record + 604, record + 616), testing::Each(0)) << "its counter sample";
        // The pass goes on in a command of its own, whose stages are ended: each says which encoder it belongs to and
        // which of its batches to count, as the render command does, and carries no counter sample.
        if (made.encoder4) {
            made.encoder4->insertSplit();
        } else {
            made.encoder->insertSplit();
        }
        draw();
        const Submission submission = endAndCommit(made);
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_TRUE(commands[0]->isSkipped);
        ASSERT_FALSE(commands[1]->isSkipped);
        ASSERT_NO_FATAL_FAILURE(expectEndedStages(*commands[1]));
        const auto pass = commands[1]->body.at<EncoderIdentityRec>(offsetof(ZVKRenderCommandRec, fragment.encoder));
        ASSERT_NE(pass.traceID, 0u);
        for (const Command& stage : commands[1]->emulation) {
            const auto own = stage.body.at<EncoderIdentityRec>(offsetof(ZVKComputeCommandRec, encoder));
            EXPECT_EQ(std::tuple(own.traceID, own.sampled, own.firstBatch, own.lastBatch),
                      std::tuple(pass.traceID, pass.sampled, pass.firstBatch, pass.lastBatch));
            const auto sample = stage.body.at<CounterSampleRec>(offsetof(ZVKComputeCommandRec, counterSample));
            EXPECT_EQ(std::tuple(sample.resourceID, sample.startIndex, sample.endIndex),
                      std::tuple(CounterSampleRec::kNone, CounterSampleRec::kNone, CounterSampleRec::kNone));
        }
    }
}

// Each API generation's passes run driver kernels of their own; encoders of one generation share them.
TEST_F(MeshEmulationTest, EachGenerationRunsItsOwnCopyOfTheDriverKernels) {
    // The setup kernel is the first work of the setup stream.
    const auto setupShaders = [](const Submission& submission) {
        std::vector<uint64_t> shaders;
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
            const Stream& setup = command->emulation[0].stream;
            if (setup.launches.empty()) continue;
            const StateLoadProgram* program = setup.programAt(setup.launches.front().stateLoadProgram);
            if (program && program->shaderAddress) shaders.push_back(*program->shaderAddress);
        }
        return shaders;
    };
    const Ref<NVXRenderCommandEncoder> first = beginMesh(true);
    first->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    first->endEncoding();
    const Ref<NVXRenderCommandEncoder> second = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    second->setRenderPipelineState(mesh.get());
    second->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    second->endEncoding();
    const std::vector<uint64_t> classic = setupShaders(commit());
    ASSERT_EQ(classic.size(), 2u);
    EXPECT_EQ(classic[1], classic[0]);

    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
    const Ref<NVX4CommandBuffer> commandBuffer4 = device().newCommandBuffer();
    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
    const Ref<NVX4RenderCommandEncoder> next = commandBuffer4->renderCommandEncoderWithDescriptor(pass, {});
    ASSERT_TRUE(next);
    next->setRenderPipelineState(mesh.get());
    next->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    next->endEncoding();
    commandBuffer4->endCommandBuffer();
    std::vector<NVX4CommandBuffer*> commandBuffers{commandBuffer4.get()};
    queue->commit(commandBuffers);
    const std::vector<uint64_t> nextGeneration = setupShaders(takeSubmission());
    ASSERT_EQ(nextGeneration.size(), 1u);
    EXPECT_NE(nextGeneration[0], classic[0]);
}

// While program addresses are captured, each dispatch of a stage runs a copy of its pipeline, whose function tables
// lie in a pool of the copy's own: the stage's table slot names that pool, not the device's. A stage whose code calls
// no linked function reaches no table, and keeps the device's pool, which its command lists anyway.
TEST_F(MeshEmulationTest, CapturedStageDispatchesReadTheirCopysFunctionTables) {
    const auto tableSlot = [](NVXRenderCommandEncoder& encoder) {
        return geometryOf(encoder)
            .service(GeometryStage::Object)
            .driverTable.buffers.address(ComputeSlot::kVisibleFunctionTables);
    };
    const Ref<NVXRenderCommandEncoder> plain = beginMesh(true);
    plain->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    const uint64_t devicePool = tableSlot(*plain);
    ASSERT_NE(devicePool, 0u);
    plain->endEncoding();
    commit();

    for (const bool calls : {true, false}) {
        SCOPED_TRACE(calls ? "the object stage calls linked functions" : "it calls none");
        objectFunction.callsFunctionPointers = calls;
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        std::vector<uint8_t> ring(8 * 24);
        const Ref<NVXRenderCommandEncoder> captured =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8});
        ASSERT_TRUE(captured);
        const Ref<NVXRenderPipelineState> stages = meshPipeline(true);
        captured->setRenderPipelineState(stages.get());
        captured->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        const uint64_t first = tableSlot(*captured);
        captured->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        const uint64_t second = tableSlot(*captured);
        EXPECT_NE(first, 0u);
        if (calls) {
            EXPECT_NE(first, devicePool);
            EXPECT_NE(second, first) << "each dispatch has a copy of its own";
        } else {
            EXPECT_EQ(first, devicePool);
            EXPECT_EQ(second, devicePool);
        }
        captured->endEncoding();
        commit();
    }
}

// Under content protection the stages' argument blocks go with the general data, not with the context state.
TEST_F(MeshEmulationTest, UnderProtectionTheStagesArgumentsGoWithTheGeneralData) {
    meshFunction.buffers = {{.index = 0}};
    objectFunction.buffers = {{.index = 0}};
    commandBuffer = device().newCommandQueue()->commandBuffer();
    static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setProtectionOptions(3);
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    const uint64_t contextState = allocator.getGPUAddress(Pool::ContextState);
    const uint64_t generalData = allocator.getGPUAddress(Pool::ShaderData);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    EXPECT_EQ(allocator.getGPUAddress(Pool::ContextState), contextState);
    EXPECT_NE(allocator.getGPUAddress(Pool::ShaderData), generalData);
    encoder->endEncoding();
    commit();
}

// A stage's scratch need is the sum of its pipeline's spill size and its stack, not the larger of the two; the
// stage's context traces what it asked for.
TEST_F(MeshEmulationTest, AStagesScratchNeedAddsItsSpillAndItsStack) {
    constexpr uint32_t kDeviceTraceClass = 128, kScratchTrace = 0x103;
    meshFunction.spillBytes = 64;
    Platform::startTracing();
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(false);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    commit();

    std::vector<uint64_t> traced;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass && event.code == kScratchTrace && event.arguments[0] == 0)
            traced.push_back(event.arguments[2]);
    }
    // The spill size of 64 bytes, and a stack of as much again.
    EXPECT_THAT(traced, testing::ElementsAre(128));
}

// The stage commands travel in the render command's payload without their skip word. Whatever the size of the resource
// list, each render command that runs carries three stage commands that end, and reaches only what it lists: a stage
// command that was lost travels only in a skipped one, and data taken after a pool could not grow names the buffer that
// holds it when a later command lists it.
TEST_F(MeshEmulationTest, UnderAnyResourceListTheCommandsThatRunCarryEndedStagesAndListWhatTheyRead) {
    meshFunction.buffers = {{.index = 0}};
    objectFunction.buffers = {{.index = 1}};
    size_t lost = 0, ran = 0;
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        std::vector<Ref<NVXBuffer>> buffers;
        for (uint32_t draw = 0; draw < 12; ++draw) {
            buffers.push_back(device().newBufferWithLength(1 << 16, {}));
            const std::array<uint32_t, 64> bytes{draw};
            encoder->setMeshBytes(bytes.data(), sizeof bytes, 0);
            encoder->setObjectBuffer(buffers.back().get(), 0, 1);
            if (draw % 3 == 0) {
                encoder->drawMeshThreadgroupsWithIndirectBuffer(buffers.back().get(), 64, {32, 1, 1}, {32, 1, 1});
            } else {
                encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            }
            geometryOf(*encoder).barrier(GeometryStage::Mesh, eZVKBarrierVisibility::Dispatches);
        }
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command& command : submission.commands) lost += command.isSkipped;
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
            if (command->isSkipped) continue;
            ++ran;
            ASSERT_NO_FATAL_FAILURE(expectEndedStages(*command));
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_GT(ran, 0u);
}

// The same holds for a sub-encoder of a parallel pass, whose commands are copied into its parent, and for a
// fourth-generation pass split now and then; of the parallel pass, the first command that runs takes the first mark.
TEST_F(MeshEmulationTest, UnderAnyResourceListParallelAndFourthGenerationPassesRunOnlyEndedStages) {
    meshFunction.buffers = {{.index = 0}};
    for (const EncoderKind kind : {EncoderKind::Parallel, EncoderKind::FourthGeneration}) {
        size_t lost = 0, ran = 0;
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " entries " << entries);
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            mesh = meshPipeline(true);
            drawMeshesSplittingEveryFourth(
                made,
                [](NVXRenderCommandEncoder& e, uint32_t draw) {
                    const std::array<uint32_t, 64> bytes{draw};
                    e.setMeshBytes(bytes.data(), sizeof bytes, 0);
                },
                [&] {
                    made.context->existingGeometry()->barrier(GeometryStage::Mesh, eZVKBarrierVisibility::Dispatches);
                });
            const Submission submission = endAndCommit(made);
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            bool seenRunning = false;
            for (const Command& command : submission.commands) {
                lost += command.isSkipped;
                if (command.isSkipped) continue;
                if (kind != EncoderKind::FourthGeneration) {
                    EXPECT_EQ(command.isFirst, !seenRunning);
                }
                seenRunning = true;
                if (command.kind != CommandKind::RenderWithEmulation) continue;
                ++ran;
                ASSERT_NO_FATAL_FAILURE(expectEndedStages(command));
            }
        }
        EXPECT_GT(lost, 0u);
        EXPECT_GT(ran, 0u);
    }
}

// A mesh draw needs a mesh pipeline bound. A binding of a stage makes the geometry context before there is one, and a
// context keeps the stages of a mesh pipeline that has been replaced: neither is drawn with.
TEST_F(MeshEmulationTest, WithoutAMeshPipelineBoundAMeshDrawDrawsNothing) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(4096, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setObjectBuffer(buffer.get(), 0, 0);
    ASSERT_NE(contextOf(*encoder).existingGeometry(), nullptr);
    encoder->drawMeshThreadgroups({1, 1, 1}, {0, 0, 0}, {0, 0, 0});
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    EXPECT_EQ(geometryOf(*encoder).passDrawCount(), 0u);

    mesh = meshPipeline(true);
    encoder->setRenderPipelineState(mesh.get());
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->drawMeshThreads({64, 1, 1}, {32, 1, 1}, {32, 1, 1});
    EXPECT_EQ(geometryOf(*encoder).passDrawCount(), 1u);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(calledRecords(*commands[0]).size(), 1u);
}

// Each command begins its draw records where a whole chunk and its link fit, so that a chunk never runs over into
// another buffer: after a split, however full the earlier pass left the record buffer, each record of the new pass is
// found through its header.
TEST_F(MeshEmulationTest, AfterASplitEveryRecordOfTheNewPassIsFoundThroughItsChunks) {
    for (const size_t before : {100, 288, 577}) {
        SCOPED_TRACE(before);
        constexpr size_t kDraws = 600;
        uint64_t header = 0;
        const Submission submission = drawMeshesAfterASplit(before, kDraws, header);
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 2u);
        const std::vector<uint64_t> called = calledRecords(*commands[1]);
        ASSERT_EQ(called.size(), kDraws);
        ASSERT_EQ(submission.read(header + 8, 4).at<uint32_t>(0), kDraws);
        expectRecordsInChunks(submission, header, called);
    }
}

// A sampled render encoder marks its commands sampled, the compute commands of its emulated stages among them, so
// that tools tell its samples apart; any other encoder leaves the mark clear, whether or not its command buffer
// captures program addresses.
TEST_F(MeshEmulationTest, OnlyASampledEncoderMarksItsPassAndItsStagesSampled) {
    struct Row {
        bool sampled, captures;
    };
    for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
        SCOPED_TRACE(testing::Message() << "sampled " << row.sampled << ", capturing " << row.captures);
        commandBuffer =
            device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = row.captures});
        std::vector<uint8_t> ring(8 * 24);
        const Ref<NVXRenderCommandEncoder> encoder =
            row.sampled ? commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8})
                        : commandBuffer->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        mesh = meshPipeline(true);
        encoder->setRenderPipelineState(mesh.get());
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        const uint32_t identifier = contextOf(*encoder).common.encoderIdentifier;
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        const auto pass = commands[0]->body.at<EncoderIdentityRec>(offsetof(ZVKRenderCommandRec, fragment.encoder));
        EXPECT_EQ(pass.traceID, identifier);
        EXPECT_EQ(pass.sampled, row.sampled);
        ASSERT_EQ(commands[0]->emulation.size(), 3u);
        for (const Command& stage : commands[0]->emulation) {
            const auto own = stage.body.at<EncoderIdentityRec>(offsetof(ZVKComputeCommandRec, encoder));
            EXPECT_EQ(own.traceID, identifier);
            EXPECT_EQ(own.sampled, row.sampled);
        }
    }
}

// Each stage's zeroed per-pass driver data is data of the pass like any other: it takes the data alignment.
TEST_F(MeshEmulationTest, EachStagesPassDriverDataTakesTheDataAlignment) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    const uint64_t alignment = inlineBytesAlignment(contextOf(*encoder).common.device.shaderBufferBounds());
    for (GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh}) {
        const uint64_t address =
            geometryOf(*encoder).service(stage).driverTable.buffers.address(ComputeSlot::kStageInRegion);
        SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(stage) << " at 0x" << std::hex << address);
        EXPECT_NE(address, 0u);
        EXPECT_EQ(address % alignment, 0u);
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

// A sampled sub-encoder of a capturing command buffer reports each mesh draw's copy with its emulated stages, and its
// pass is marked sampled.
TEST_F(MeshEmulationTest, ACapturingSampledSubEncoderReportsEachMeshDrawsStages) {
    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    mesh = meshPipeline(true);
    std::vector<uint8_t> ring(16 * 24, 0xEE);
    const Ref<NVXRenderCommandEncoder> head = parallel->renderCommandEncoder();
    const Ref<NVXRenderCommandEncoder> sampled =
        parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({ring.data(), 16});
    ASSERT_TRUE(sampled);
    head->setRenderPipelineState(pipeline.get());
    head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    head->endEncoding();
    sampled->setRenderPipelineState(mesh.get());
    sampled->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
    sampled->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*sampled).endEncodingAndRetrieveProgramAddressTable();
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(table.perInvocationMappings.size(), 2u);
    for (const NVXMappedBinaries& invocation : table.perInvocationMappings) {
        std::vector<std::string> types;
        for (const auto& mapping : invocation) types.push_back(mapping.type);
        EXPECT_THAT(types, testing::IsSupersetOf({"object", "mesh", "fragment"})) << testing::PrintToString(types);
    }
    const std::vector<const Command*> emulated = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(emulated.size(), 1u);
    EXPECT_TRUE(emulated[0]->body.at<EncoderIdentityRec>(offsetof(ZVKRenderCommandRec, fragment.encoder)).sampled);
    expectEveryLaunchListed(table, emulated);
}

// Every program that a capturing sampled encoder's mesh draws run, on the emulated stages too, lies in an entry of the
// table that the encoder hands back, which names its stage, and no two draws run the same copy: each sampled program
// counter leads back to one draw and one stage. The driver programs that a draw's pass ran meanwhile are that draw's.
TEST_F(MeshEmulationTest, EveryProgramThatACapturingSampledEncodersMeshDrawsRunLiesInItsTable) {
    mesh = meshPipeline(true);
    // Two mesh draws of either generation: the table and the submission.
    const auto drawTwice = [&](auto& encoder) {
        encoder.setRenderPipelineState(mesh.get());
        encoder.drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        return dynamic_cast<NVXProgramAddressTableSource&>(encoder).endEncodingAndRetrieveProgramAddressTable();
    };
    std::vector<uint8_t> ring(32 * 24);
    for (const bool isNext : {false, true}) {
        SCOPED_TRACE(isNext ? "fourth generation" : "classic");
        _NVXProgramAddressTable table;
        const Submission submission =
            encodeSampled(isNext, true, ring, [&](auto& sampled) { table = drawTwice(sampled); });
        EXPECT_THAT(submission.problems, testing::IsEmpty());

        struct Entry {
            const _NVXProgramAddressTableMappedBinary* mapping;
            int draw;  // -1 for the encoder's own
        };
        std::vector<Entry> entries;
        for (const auto& mapping : table.encoderMappings) entries.push_back({&mapping, -1});
        for (size_t draw = 0; draw < table.perInvocationMappings.size(); ++draw) {
            for (const auto& mapping : table.perInvocationMappings[draw]) entries.push_back({&mapping, int(draw)});
        }
        // Shader addresses reach the GPU in their low 32 bits.
        const auto entryOf = [&](uint64_t address, bool isShader) -> const Entry* {
            const Entry* found = nullptr;
            for (const Entry& entry : entries) {
                const uint64_t start =
                    isShader ? entry.mapping->mappedAddress & 0xFFFFFFFF : entry.mapping->mappedAddress;
                if (address < start || address >= start + entry.mapping->mappedSize) continue;
                EXPECT_EQ(found, nullptr) << "two entries hold 0x" << std::hex << address;
                found = &entry;
            }
            return found;
        };
        // The copies of each stage that ran: the draw of their entry, and where they lie.
        std::map<std::string, std::set<std::pair<int, uint64_t>>> ranOf;
        const auto expectListed = [&](std::string_view stream, const StateLoadProgram& program) {
            SCOPED_TRACE(testing::Message() << stream << " program at 0x" << std::hex << program.address);
            EXPECT_NE(entryOf(program.address, false), nullptr) << "its state load lies in no entry";
            ASSERT_TRUE(program.shaderAddress);
            const Entry* shader = entryOf(*program.shaderAddress, true);
            ASSERT_NE(shader, nullptr) << "its shader at 0x" << std::hex << *program.shaderAddress
                                       << " lies in no entry";
            ranOf[shader->mapping->type].insert({shader->draw, shader->mapping->mappedAddress});
        };
        const std::vector<const Command*> emulated = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(emulated.size(), 1u);
        ASSERT_EQ(emulated[0]->emulation.size(), 3u);
        const char* const kStreams[] = {"setup", "object", "mesh"};
        for (size_t stage = 0; stage < 3; ++stage) {
            const Stream& stream = emulated[0]->emulation[stage].stream;
            EXPECT_FALSE(stream.launches.empty()) << kStreams[stage];
            for (const Launch& launch : stream.launches) {
                const StateLoadProgram* program = stream.programAt(launch.stateLoadProgram);
                ASSERT_NE(program, nullptr);
                expectListed(kStreams[stage], *program);
            }
        }
        // The render stream draws what the mesh stage wrote, with the programs that it names.
        for (const auto& [address, program] : emulated[0]->stream.programs) expectListed("render", program);
        for (const char* stage : {"object", "mesh", "vertex", "fragment"}) {
            SCOPED_TRACE(stage);
            std::set<int> draws;
            std::set<uint64_t> addresses;
            for (const auto& [draw, address] : ranOf[stage]) {
                draws.insert(draw);
                addresses.insert(address);
            }
            EXPECT_THAT(draws, testing::ElementsAre(0, 1)) << "each draw runs a copy of its own, listed with it";
            EXPECT_EQ(addresses.size(), 2u) << "no two draws share a copy";
        }
    }
}

// An emulated stage lists what a library function linked into it reads through the global binding table, as it lists
// what its own function reads: the object stage's and the mesh stage's alike.
TEST_F(MeshEmulationTest, TheBuffersThatALinkedFunctionReadsAreListedWithTheMeshDraw) {
    constexpr uint32_t kLinkedIndex = 2;
    NVXFunctionDescription exported{.name = "f", .type = NVXFunctionType::Visible};
    exported.buffers = {{.index = kLinkedIndex}};
    const Ref<NVXDynamicLibrary> library =
        device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
    ASSERT_TRUE(library);
    for (const bool object : {true, false}) {
        SCOPED_TRACE(object ? "object" : "mesh");
        NVXFunctionDescription objectStage = objectFunction, meshStage = meshFunction;
        (object ? objectStage : meshStage).imports = {"f"};
        NVXMeshRenderPipelineDescriptor descriptor;
        descriptor.objectFunction = newFunction(objectStage);
        descriptor.meshFunction = newFunction(meshStage);
        (object ? descriptor.objectPreloadedLibraries : descriptor.meshPreloadedLibraries) = {library};
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        mesh = device().newRenderPipelineStateWithMeshDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        ASSERT_TRUE(mesh);
        const Ref<NVXBuffer> read = device().newBufferWithLength(4096, {});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(mesh.get());
        object ? encoder->setObjectBuffer(read.get(), 0, kLinkedIndex)
               : encoder->setMeshBuffer(read.get(), 0, kLinkedIndex);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->usageOf(read->gpuAddress()).value_or(0) & 1, 1u);
    }
}

// The libraries that an emulated stage links are that stage's in the table, as its program is.
TEST_F(MeshEmulationTest, ACapturedEmulatedStagesLibrariesAreNamedAfterTheStage) {
    NVXFunctionDescription exported{.name = "f", .type = NVXFunctionType::Visible};
    const Ref<NVXDynamicLibrary> library =
        device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
    ASSERT_TRUE(library);
    objectFunction.imports = {"f"};
    NVXMeshRenderPipelineDescriptor descriptor;
    descriptor.objectFunction = newFunction(objectFunction);
    descriptor.objectPreloadedLibraries = {library};
    descriptor.meshFunction = newFunction(meshFunction);
    descriptor.fragmentFunction = newFunction(fragmentFunction);
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    Ref<NVXError> error;
    mesh = device().newRenderPipelineStateWithMeshDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(mesh);

    commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
    std::vector<uint8_t> ring(16 * 24);
    const Ref<NVXRenderCommandEncoder> sampled =
        commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 16});
    ASSERT_TRUE(sampled);
    sampled->setRenderPipelineState(mesh.get());
    sampled->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*sampled).endEncodingAndRetrieveProgramAddressTable();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
    ASSERT_EQ(table.perInvocationMappings.size(), 1u);
    std::vector<std::string> libraries;
    for (const auto& mapping : table.perInvocationMappings[0]) {
        if (mapping.type.ends_with("-dylib-resource")) libraries.push_back(mapping.type);
    }
    EXPECT_THAT(libraries, testing::ElementsAre("object-dylib-resource"));
}

// The commands that a split between mesh draws begins, and those that a full resource list splits or loses, run only
// programs that the sampled encoder's table lists once: what the stages began a command with goes with the next draw.
TEST_F(MeshEmulationTest, ACapturingSampledEncodersSplitMeshDrawsRunOnlyListedPrograms) {
    mesh = meshPipeline(true);
    std::vector<uint8_t> ring(32 * 24);
    for (const uint32_t entries : {4u, 20u, 30u, 31u, 40u, 100000u}) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        const Ref<NVXRenderCommandEncoder> sampled =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 32});
        ASSERT_TRUE(sampled);
        sampled->setRenderPipelineState(mesh.get());
        sampled->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        sampled->insertSplit();
        sampled->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        sampled->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        shrinkResourceList(100000);
        const _NVXProgramAddressTable table =
            dynamic_cast<NVXProgramAddressTableSource&>(*sampled).endEncodingAndRetrieveProgramAddressTable();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(table.perInvocationMappings.size(), 3u);
        expectEveryLaunchListed(table, commandsOf(submission, CommandKind::RenderWithEmulation));
    }
}

// A stage dispatch that finds the resource list full is not encoded: the draw goes on in the command that the split
// begins, with copies of its own. Every copy that a draw's array names runs, the copy made for the refused dispatch has
// no entry, and every launch lies in one entry. An object dispatch that launched before the draw's mesh dispatch was
// refused is jumped over in the command that the split ends, and the draw's array does not name its copy. Where the
// list fills depends on which pool buffers earlier runs have handed back, so which draws meet that case varies.
TEST_F(MeshEmulationTest, AMeshDrawMovedByAFullListNamesOnlyTheStageCopiesThatRun) {
    mesh = meshPipeline(true);
    std::vector<uint8_t> ring(32 * 24);
    constexpr size_t kDraws = 30;
    for (uint32_t entries = 34; entries <= 60; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
        const Ref<NVXRenderCommandEncoder> sampled =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 32});
        ASSERT_TRUE(sampled);
        sampled->setRenderPipelineState(mesh.get());
        // Each draw's arguments take an entry of their own, so that the list fills at a stage dispatch.
        std::vector<Ref<NVXBuffer>> arguments;
        for (size_t draw = 0; draw < kDraws; ++draw) {
            arguments.push_back(device().newBufferWithLength(1 << 16, {}));
            sampled->drawMeshThreadgroupsWithIndirectBuffer(arguments.back().get(), 0, {32, 1, 1}, {32, 1, 1});
        }
        const _NVXProgramAddressTable table =
            dynamic_cast<NVXProgramAddressTableSource&>(*sampled).endEncodingAndRetrieveProgramAddressTable();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());

        const std::vector<const Command*> emulated = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_GT(emulated.size(), 1u) << "no draw moved to a new command";
        std::set<uint64_t> ran;  // the shaders that the stages' launches start, in their low 32 bits
        for (const Command* command : emulated) {
            ASSERT_FALSE(command->isSkipped);
            for (const Command& stage : command->emulation) {
                for (const Launch& launch : stage.stream.launches) {
                    const StateLoadProgram* program = stage.stream.programAt(launch.stateLoadProgram);
                    ASSERT_NE(program, nullptr);
                    ASSERT_TRUE(program->shaderAddress);
                    ran.insert(*program->shaderAddress);
                }
            }
        }
        ASSERT_EQ(table.perInvocationMappings.size(), kDraws);
        for (size_t draw = 0; draw < kDraws; ++draw) {
            for (const std::string_view stage : {"object", "mesh"}) {
                std::vector<bool> runs;
                for (const auto& mapping : table.perInvocationMappings[draw]) {
                    if (mapping.type != stage) continue;
                    const uint64_t start = mapping.mappedAddress & 0xFFFFFFFF;
                    runs.push_back(std::ranges::any_of(
                        ran, [&](uint64_t shader) { return shader >= start && shader < start + mapping.mappedSize; }));
                }
                EXPECT_THAT(runs, testing::AllOf(testing::Not(testing::IsEmpty()), testing::Each(true)))
                    << "draw " << draw << ", " << stage << " stage";
            }
        }
        expectEveryLaunchListed(table, emulated);
    }
}

// A command buffer that turns fine-grained compute preemption off has it off in every stage command of its mesh
// draws, those of a parallel pass's sub-encoders included, whose commands it runs as its own.
TEST_F(MeshEmulationTest, EveryStageCommandKeepsItsCommandBuffersPreemption) {
    constexpr size_t kPreemptible = offsetof(ZVKComputeCommandRec, spill) + offsetof(ZVKSpillDesc, preemptible);
    struct Row {
        bool parallel, disablesPreemption;
    };
    for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
        SCOPED_TRACE(testing::Message() << "parallel " << row.parallel << ", preemption off "
                                        << row.disablesPreemption);
        commandBuffer = device().newCommandQueue()->commandBufferWithDescriptor(
            {.disableFineGrainedComputePreemption = row.disablesPreemption});
        mesh = meshPipeline(true);
        Ref<NVXParallelRenderCommandEncoder> parallel;
        const Ref<NVXRenderCommandEncoder> encoder = beginAloneOrInParallel(row.parallel, parallel);
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(mesh.get());
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        if (parallel) parallel->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        ASSERT_EQ(commands[0]->emulation.size(), 3u);
        for (const Command& stage : commands[0]->emulation)
            EXPECT_EQ(stage.body.at<uint8_t>(kPreemptible), row.disablesPreemption ? 0 : 1);
    }
}

// A capturing sampled sub-encoder's mesh draws, whose stages capture too, give a well-formed submission whichever pool
// buffers are refused.
TEST_F(MeshEmulationTest, ACapturingSampledSubEncoderGivesAWellFormedSubmissionUnderRefusedPoolBuffers) {
    mesh = meshPipeline(true);
    std::vector<uint8_t> ring(16 * 24);
    size_t skipped = 0;
    for (const uint64_t count : {1, 3, 1000}) {
        for (uint64_t nth = 1; nth <= 24; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            commandBuffer =
                device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
            const Ref<NVXParallelRenderCommandEncoder> parallel =
                commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            failPooledBuffer(nth, count);
            const Ref<NVXRenderCommandEncoder> sampled =
                parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({ring.data(), 16});
            if (sampled) {
                sampled->setRenderPipelineState(mesh.get());
                sampled->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
                sampled->setRenderPipelineState(pipeline.get());
                sampled->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                dynamic_cast<NVXProgramAddressTableSource&>(*sampled).endEncodingAndRetrieveProgramAddressTable();
            }
            testing::internal::CaptureStderr();
            parallel->endEncoding();
            failPooledBuffer(0);
            const Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command& command : submission.commands) skipped += command.isSkipped ? 1 : 0;
        }
    }
    EXPECT_GT(skipped, 0u) << "no refusal reached the pass";
}

// A shaping kernel takes 96 entries: the 97th shaped object dispatch of a pass waits behind a barrier for a kernel of
// its own, and every dispatch reads a grid record that one of the two kernels fills.
TEST_F(MeshEmulationTest, TheNinetySeventhShapedObjectDispatchStartsAKernelOfItsOwnBehindABarrier) {
    constexpr Size3 kShapingGrid{96, 1, 1}, kShapingThreadgroup{32, 1, 1};
    constexpr size_t kDraws = 97, kEntryBytes = 48;
    objectFunction.allowsThreadgroupSizeOptimization = true;
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(4096, {});
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    for (size_t draw = 0; draw < kDraws; ++draw)
        encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->emulation.size(), 3u);
    const Stream& object = commands[0]->emulation[1].stream;
    std::vector<size_t> shaping;
    std::vector<uint64_t> shaped;
    for (const Launch& launch : object.launches) {
        if (launch.grid == kShapingGrid && launch.threadgroup == kShapingThreadgroup)
            shaping.push_back(launch.record);
        else if (launch.indirectAddress != 0)
            shaped.push_back(launch.indirectAddress);
    }
    ASSERT_EQ(shaping.size(), 2u);
    ASSERT_EQ(shaped.size(), kDraws);
    // Between the 96th dispatch and the second kernel lies a barrier.
    bool barrierBefore = false;
    for (size_t record = shaping[1]; record-- > 0;) {
        if (object.records[record].kind == RecordKind::Launch) break;
        if (object.records[record].kind == RecordKind::Barrier) barrierBefore = true;
    }
    EXPECT_TRUE(barrierBefore);

    // Each kernel's block: the count in use, then the entries, each naming the application's arguments and the grid
    // record that the dispatch reads.
    std::vector<uint16_t> counts;
    std::set<uint64_t> filled;
    for (size_t kernel : shaping) {
        const Launch* launch = nullptr;
        for (const Launch& candidate : object.launches)
            if (candidate.record == kernel) launch = &candidate;
        const StateLoadProgram* program = object.programAt(launch->stateLoadProgram);
        ASSERT_TRUE(program);
        std::optional<uint64_t> block, counter;
        for (const auto& [reg, value] : program->uniforms) {
            const std::optional<uint64_t> address = program->pairAt(reg);
            if (!address || !commands[0]->usageOf(*address)) continue;
            if (submission.read(*address, 8).at<uint64_t>(0) == arguments->gpuAddress() + 16) block = address;
        }
        ASSERT_TRUE(block);
        size_t entries = 0;
        for (uint64_t entry = *block; entries < 96; entry += kEntryBytes, ++entries) {
            const Record fields = submission.read(entry, kEntryBytes);
            if (fields.at<uint64_t>(0) != arguments->gpuAddress() + 16) break;
            filled.insert(fields.at<uint64_t>(8));
            EXPECT_EQ(fields.at<uint16_t>(38), 96u);
        }
        counts.push_back(static_cast<uint16_t>(entries));
    }
    EXPECT_EQ(counts, (std::vector<uint16_t>{96, 1}));
    for (uint64_t record : shaped) EXPECT_TRUE(filled.contains(record)) << std::hex << record;
}

// A barrier between object stages holds the later object dispatches back until the earlier ones' writes can be seen,
// their indirect arguments included: a dispatch after it is shaped by a kernel that runs behind it, never by the one
// that shaped the dispatches before it, however many of them there were.
TEST_F(MeshEmulationTest, AnObjectDispatchAfterAnObjectBarrierIsShapedByAKernelBehindTheBarrier) {
    constexpr Size3 kShapingGrid{96, 1, 1}, kShapingThreadgroup{32, 1, 1};
    constexpr size_t kEntryBytes = 48;
    objectFunction.allowsThreadgroupSizeOptimization = true;
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(4096, {});
    const uint64_t before = arguments->gpuAddress() + 16, after = arguments->gpuAddress() + 64;
    for (const size_t drawsBefore : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << drawsBefore << " draws before the barrier");
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        for (size_t draw = 0; draw < drawsBefore; ++draw)
            encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Object, NVXRenderStages::Object);
        encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 64, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        ASSERT_EQ(commands[0]->emulation.size(), 3u);
        const Stream& object = commands[0]->emulation[1].stream;
        // Whether a kernel's block has an entry that names the arguments given after the barrier.
        const auto shapesTheLaterDispatch = [&](const Launch& kernel) {
            const StateLoadProgram* program = object.programAt(kernel.stateLoadProgram);
            if (!program) return false;
            for (const auto& [reg, value] : program->uniforms) {
                const std::optional<uint64_t> block = program->pairAt(reg);
                if (!block || !commands[0]->usageOf(*block)) continue;
                for (uint64_t entry = *block; entry < *block + 96 * kEntryBytes; entry += kEntryBytes) {
                    const uint64_t named = submission.read(entry, kEntryBytes).at<uint64_t>(0);
                    if (named == after) return true;
                    if (named != before) break;
                }
            }
            return false;
        };
        std::optional<size_t> kernel;
        size_t dispatches = 0, lastDispatchBefore = 0;
        for (const Launch& launch : object.launches) {
            if (launch.grid == kShapingGrid && launch.threadgroup == kShapingThreadgroup) {
                if (shapesTheLaterDispatch(launch)) kernel = launch.record;
            } else if (launch.indirectAddress != 0 && dispatches++ < drawsBefore) {
                lastDispatchBefore = launch.record;
            }
        }
        ASSERT_EQ(dispatches, drawsBefore + 1);
        ASSERT_TRUE(kernel) << "no kernel shapes the dispatch after the barrier";
        ASSERT_GT(*kernel, lastDispatchBefore);
        bool barrierBetween = false;
        for (size_t record = lastDispatchBefore; record < *kernel; ++record)
            barrierBetween |= object.records[record].kind == RecordKind::Barrier;
        EXPECT_TRUE(barrierBetween);
    }
}

// Shaped object and mesh dispatches, in a capturing sampled encoder, a parallel sub-encoder and the fourth generation,
// under every pressure setting: each submission is well formed and the first running command is marked.
TEST_F(MeshEmulationTest, ShapedStageDispatchesGiveAWellFormedSubmissionUnderEveryPressure) {
    objectFunction.allowsThreadgroupSizeOptimization = true;
    meshFunction.allowsThreadgroupSizeOptimization = true;
    const Ref<NVXRenderPipelineState> withObjects = meshPipeline(true), meshesOnly = meshPipeline(false);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    ASSERT_TRUE(withObjects && meshesOnly);
    std::vector<uint8_t> ring(64 * 24);
    const auto expectWellFormed = [](const Submission& submission) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool seenRunning = false;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
        }
    };
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        for (const char* mode : {"plain", "captured", "parallel"}) {
            SCOPED_TRACE(mode);
            const bool captured = mode == std::string_view("captured");
            commandBuffer =
                device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = captured});
            applyPressure(setting);
            testing::internal::CaptureStderr();
            Ref<NVXParallelRenderCommandEncoder> parallel;
            Ref<NVXRenderCommandEncoder> encoder;
            if (captured) {
                encoder = commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 64});
            } else if (mode == std::string_view("parallel")) {
                parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
                if (parallel) encoder = parallel->renderCommandEncoder();
            } else {
                encoder = begin();
            }
            if (encoder) {
                for (int round = 0; round < 2; ++round) {
                    encoder->setRenderPipelineState(withObjects.get());
                    encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
                    encoder->drawMeshThreads({64, 2, 1}, {32, 1, 1}, {32, 1, 1});
                    geometryOf(*encoder).barrier(GeometryStage::Object, eZVKBarrierVisibility::Dispatches);
                    encoder->setRenderPipelineState(meshesOnly.get());
                    encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 32, {32, 1, 1}, {32, 1, 1});
                    geometryOf(*encoder).barrier(GeometryStage::Mesh, eZVKBarrierVisibility::Dispatches);
                    encoder->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
                    encoder->setRenderPipelineState(pipeline.get());
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                }
                encoder->endEncoding();
            }
            if (parallel) parallel->endEncoding();
            const Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            shrinkResourceList(64);
            failPooledBuffer(0);
            expectWellFormed(submission);
            // Without pressure the stages' dispatches are shaped.
            if (setting == kPressureSettings - 17) {
                size_t shaping = 0;
                for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
                    for (const Command& stage : command->emulation) {
                        for (const Launch& launch : stage.stream.launches)
                            shaping += launch.grid == Size3{96, 1, 1} && launch.threadgroup == Size3{32, 1, 1};
                    }
                }
                EXPECT_GT(shaping, 0u);
            }
        }
        applyPressure(setting);
        testing::internal::CaptureStderr();
        const Submission fourth = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
            for (int round = 0; round < 2; ++round) {
                encoder.drawMeshThreadgroupsWithIndirectBuffer(arguments->gpuAddress() + 16, {32, 1, 1}, {32, 1, 1});
                encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            }
        });
        (void)testing::internal::GetCapturedStderr();
        shrinkResourceList(64);
        failPooledBuffer(0);
        expectWellFormed(fourth);
    }
}

// Refused allocations and pool buffers, at every point of a pass with mesh draws: a command that runs carries three
// ended stage streams, and each draw that it calls has its mesh dispatch in its mesh stream.
TEST_F(MeshEmulationTest, UnderRefusedAllocationsTheCommandsThatRunCarryEndedStagesAndEachDrawsMeshWork) {
    constexpr uint64_t kMeshGrid = 72;  // where a draw with an object stage keeps its mesh grid
    objectFunction.allowsThreadgroupSizeOptimization = true;
    mesh = meshPipeline(true);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    size_t ran = 0, lost = 0;
    for (const bool pooled : {false, true}) {
        for (const uint64_t count : {1, 2, 1000}) {
            for (uint64_t nth = 1; nth <= 40; ++nth) {
                SCOPED_TRACE(testing::Message() << (pooled ? "pool buffers " : "allocations ") << nth << " to "
                                                << nth + count - 1 << " refused");
                testing::internal::CaptureStderr();
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                encoder->setRenderPipelineState(pipeline.get());
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                if (pooled)
                    failPooledBuffer(nth, count);
                else
                    failAllocation(nth, count);
                encoder->setRenderPipelineState(mesh.get());
                for (int draw = 0; draw < 4; ++draw) {
                    encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                    encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
                    geometryOf(*encoder).barrier(GeometryStage::Object, eZVKBarrierVisibility::Dispatches);
                }
                encoder->endEncoding();
                failPooledBuffer(0);
                failAllocation(0);
                const Submission submission = commit();
                (void)testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Command& command : submission.commands) lost += command.isSkipped;
                for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
                    if (command->isSkipped) continue;
                    ++ran;
                    ASSERT_NO_FATAL_FAILURE(expectEndedStages(*command));
                    std::set<uint64_t> meshGrids;
                    for (const Launch& launch : command->emulation[2].stream.launches)
                        meshGrids.insert(launch.indirectAddress);
                    for (const uint64_t record : calledRecords(*command))
                        EXPECT_TRUE(meshGrids.contains(record + kMeshGrid)) << std::hex << record;
                }
            }
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_GT(ran, 0u);
}

// A split whose next command cannot begin its geometry splits once more from inside its own begin, and the command in
// between is lost. The one after it reloads what the first command stored, so it lists the data buffer that the first
// wrote, even when that pool moved on to a fresh buffer as the lost command began.
TEST_F(MeshEmulationTest, TheCommandAfterALostGeometryBeginListsTheDataThatItReloads) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    constexpr uint64_t kFreeAtBegin = 8192;
    encoder->insertSplit();
    while (allocator.bytesLeft(Pool::GeometryState) >= kFreeAtBegin) encoder->insertSplit();
    // Leave the draw data pool too short for the next command, which then begins its next buffer.
    const KervoNuvraResource* const dataBuffer = allocator.resourceOf(Pool::ShaderData);
    const uint64_t written =
        allocator.allocate(Pool::ShaderData, allocator.bytesLeft(Pool::ShaderData) - 64, 16).gpuAddress;
    ASSERT_NE(written, 0u);
    // The data pool's fresh buffer comes first; the geometry state's is refused.
    failAllocation(2);
    encoder->insertSplit();
    ASSERT_NE(allocator.resourceOf(Pool::ShaderData), dataBuffer);
    encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_GE(submission.commands.size(), 3u);
    const Command& lost = submission.commands[submission.commands.size() - 2];
    const Command& last = submission.commands.back();
    EXPECT_TRUE(lost.isSkipped);
    EXPECT_FALSE(last.isSkipped);
    EXPECT_EQ(calledRecords(last).size(), 1u);
    EXPECT_TRUE(last.usageOf(written).has_value());
}

// A skipped first sub-encoder leaves the pass's start samples to the first command that runs. When that command draws
// meshes, its payload grows the command as it ends and may move the command memory: the starts still land in it.
TEST_F(MeshEmulationTest, StartsOfASkippedFirstSubEncoderReachAMeshCommandThatRanWhereverItsMemoryMoved) {
    for (const bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "moving command memory" : "in place");
        kernel().setMovesCommandMemory(moves);
        const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
        mesh = meshPipeline(false);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXParallelRenderCommandEncoder> parallel =
            commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const Ref<NVXRenderCommandEncoder> first = parallel->renderCommandEncoder();
        const Ref<NVXRenderCommandEncoder> second = parallel->renderCommandEncoder();
        first->setRenderPipelineState(pipeline.get());
        first->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        contextOf(*first).skipCurrentCommand();
        first->endEncoding();
        second->setRenderPipelineState(mesh.get());
        second->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        second->insertSplit();
        second->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        second->endEncoding();
        parallel->endEncoding();
        const Submission submission = commit();
        expectTheStartsInTheFirstOfTwoCommandsThatRan(std::span(&submission, 1));
    }
}

namespace {

// Whether a command that runs waits for `fence` by the time each update runs, its setup stage's waits included.
bool everyUpdateAfterTheWait(const Submission& submission, uint16_t fence) {
    const auto waitsFor = [&](const Command& command) {
        return std::ranges::count(command.fences.waitsBeforeFirst, fence) +
                   std::ranges::count(command.fences.waitsBeforeSecond, fence) !=
               0;
    };
    bool waited = false;
    for (const Command& command : submission.commands) {
        if (command.isSkipped) continue;
        waited |= waitsFor(command);
        for (const Command& stage : command.emulation) waited |= !stage.isSkipped && waitsFor(stage);
        if (!waited && !(command.fences.updatesAfterFirst.empty() && command.fences.updatesAfterSecond.empty()))
            return false;
    }
    return true;
}

// The waits before the geometry stages go to a command's setup stage as it ends. A command skipped as it ends, for its
// own fence table or its setup stage's, has waited for nothing: the pass's next command waits for them, and takes the
// start samples that the skipped one's end had taken. The setup stage places its table last, so a sideband nearly full
// of an earlier pass's table can skip the command after everything else of its end was done.
TEST_F(MeshEmulationTest, ACommandSkippedAsItEndsLeavesItsWaitsAndStartSamplesToTheNext) {
    constexpr size_t kVertexSample = 0x24C, kFragmentSample = kFragmentPart + 904;
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 560; ++index) fences.push_back(device().newFence());
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const Ref<NVXFence>&geometryWaited = fences[557], &fragmentWaited = fences[558], &updated = fences[559];
    size_t skippedAfterTheTail = 0;
    // With no earlier pass, the command's own table is refused; with one, from some size on the setup stage's is.
    for (size_t earlierWaits = 0; earlierWaits < 540; earlierWaits += earlierWaits ? 1 : 460) {
        SCOPED_TRACE(testing::Message() << earlierWaits << " waits in the earlier pass");
        commandBuffer = device().newCommandQueue()->commandBuffer();
        testing::internal::CaptureStderr();
        if (earlierWaits) {
            const Ref<NVXRenderCommandEncoder> plain = begin();
            for (size_t index = 0; index < earlierWaits; ++index)
                plain->waitForFence(fences[index].get(), NVXRenderStages::Vertex);
            plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            plain->endEncoding();
        }
        const Ref<NVXCounterSampleBuffer> samples = sampleThePassFromItsDescriptor();
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
        pass.sampleBufferAttachments[0] = {};
        encoder->waitForFence(geometryWaited.get(), NVXRenderStages::Vertex);
        encoder->waitForFence(fragmentWaited.get(), NVXRenderStages::Fragment);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
        failAllocation(1, earlierWaits ? 8 : 2);
        encoder->insertSplit();
        failAllocation(0);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_TRUE(everyUpdateAfterTheWait(submission, indexOf(geometryWaited)));
        EXPECT_TRUE(everyUpdateAfterTheWait(submission, indexOf(fragmentWaited)));
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 2u);
        if (!commands[0]->isSkipped) continue;
        EXPECT_THAT(said, testing::HasSubstr("the command is skipped"));
        // A command skipped before its tail took no samples.
        skippedAfterTheTail += commands[0]->body.at<uint32_t>(kVertexSample + 4) == 0u;
        const Command& next = *commands[1];
        ASSERT_FALSE(next.isSkipped);
        ASSERT_FALSE(next.emulation.empty());
        EXPECT_THAT(next.emulation[0].fences.waitsBeforeFirst, testing::Contains(indexOf(geometryWaited)));
        EXPECT_EQ(next.body.at<uint32_t>(kVertexSample + 4), 0u);
        EXPECT_EQ(next.body.at<uint32_t>(kFragmentSample + 4), 2u);
        EXPECT_THAT(said, testing::Not(testing::HasSubstr("they are lost")));
    }
    EXPECT_NE(skippedAfterTheTail, 0u);
}

// The copied commands of a parallel pass that the parent has no sideband room for are skipped, and a command after them
// takes their fences. A sub-encoder that drew meshes waits in its setup stage, whose table is copied with the rest: the
// command after the copy waits there too before it updates what the sub-encoder was to update.
TEST_F(MeshEmulationTest, TheFencesOfACopiedMeshCommandWithoutSidebandRoomWaitBeforeTheyUpdate) {
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 494; ++index) fences.push_back(device().newFence());
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const Ref<NVXFence>&waited = fences[492], &updated = fences[493];
    mesh = meshPipeline(true);
    size_t refused = 0;
    for (uint64_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        // Its tables nearly fill the parent's sideband.
        const Ref<NVXRenderCommandEncoder> plain = begin();
        for (size_t index = 0; index < 492; ++index) plain->waitForFence(fences[index].get(), NVXRenderStages::Vertex);
        plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        plain->endEncoding();
        const Ref<NVXParallelRenderCommandEncoder> parallel =
            commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const Ref<NVXRenderCommandEncoder> sub = parallel->renderCommandEncoder();
        sub->setRenderPipelineState(mesh.get());
        sub->waitForFence(waited.get(), NVXRenderStages::Vertex);
        sub->drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        sub->updateFence(updated.get(), NVXRenderStages::Fragment);
        sub->endEncoding();
        failAllocation(nth, 1);
        parallel->endEncoding();
        failAllocation(0);
        const Submission submission = commit();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        refused += commands[0]->isSkipped;
        EXPECT_TRUE(everyUpdateAfterTheWait(submission, indexOf(waited)));
        size_t updates = 0;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const auto* list : {&command.fences.updatesAfterFirst, &command.fences.updatesAfterSecond})
                updates += std::ranges::count(*list, indexOf(updated));
        }
        EXPECT_EQ(updates, 1u);
    }
    // One of the refusals falls on the sideband's growth.
    EXPECT_EQ(refused, 1u);
}

}  // namespace
namespace {

// A group of a parallel pass that a split sub-encoder cuts short ends as the pass's merge ends a group, its geometry
// stages included: it ends them for good, so their ends are not traced as those of a split, which go on in the next
// command. Only the split sub-encoder's own split traces them, once for each of the three stages.
TEST_F(MeshEmulationTest, AGroupCutShortEndsItsGeometryStagesAsTheMergeDoes) {
    constexpr uint32_t kDeviceTraceClass = 128, kComputePassEnded = 0x41;
    mesh = meshPipeline(true);
    for (const bool headDrawsMeshes : {false, true}) {
        SCOPED_TRACE(headDrawsMeshes);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXParallelRenderCommandEncoder> parallel =
            commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(parallel);
        const Ref<NVXRenderCommandEncoder> head = parallel->renderCommandEncoder(),
                                           split = parallel->renderCommandEncoder();
        ASSERT_TRUE(head && split);
        for (NVXRenderCommandEncoder* encoder : {head.get(), split.get()}) encoder->setRenderPipelineState(mesh.get());
        if (headDrawsMeshes) {
            head->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        } else {
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        head->endEncoding();
        Platform::startTracing();
        split->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        split->insertSplit();
        split->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        split->endEncoding();
        parallel->endEncoding();
        const Submission submission = commit();
        const auto events = Platform::takeRecordedEvents().traceEvents;

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(renderCommands(submission).size() + commandsOf(submission, CommandKind::RenderWithEmulation).size(),
                  3u);
        // The emulated stages' commands belong to no encoder of the application's: their events name none.
        size_t stageEnds = 0;
        for (const Platform::TraceEvent& event : events) {
            stageEnds += event.eventClass == kDeviceTraceClass && event.code == kComputePassEnded &&
                         event.arguments[0] == 0 && event.arguments[1] == 0;
        }
        EXPECT_EQ(stageEnds, 3u);
    }
}

}  // namespace
namespace {

// On the fourth generation a start timestamp is the first running command's to take: a mesh command skipped after its
// tail (the setup stage's fence table found no room) hands it on to the next command of the pass. Whatever the room,
// the timestamp is taken once by a command that runs, or its loss is told.
TEST_F(MeshEmulationTest, AFourthGenerationCommandSkippedAfterItsTailHandsItsStartTimestampOn) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 541; ++index) fences.push_back(device().newFence());
    mesh = meshPipeline(true);
    size_t skippedAfterTheTail = 0;
    for (size_t earlierWaits = 460; earlierWaits < 540; ++earlierWaits) {
        SCOPED_TRACE(testing::Message() << earlierWaits << " waits in the earlier pass");
        testing::internal::CaptureStderr();
        FourthGenerationMeshPass started = beginFourthGenerationMeshPass(fences, earlierWaits);
        ASSERT_TRUE(started.encoder);
        NVX4RenderCommandEncoder* const encoder = started.encoder.get();
        encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 0);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        // The barrier splits the pass, and its first command ends under the refusal.
        failAllocation(1);
        encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Object, NVX4VisibilityOptions::None);
        failAllocation(0);
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Submission submission = commitFourthGeneration(started);
        const bool toldLost =
            testing::internal::GetCapturedStderr().find("Could not allocate sideband backing") != std::string::npos;

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t taken = 0;
        for (const Command& command : submission.commands) {
            if (!command.isSkipped) taken += command.timestamps[0].size();
        }
        EXPECT_EQ(taken, toldLost ? 0u : 1u);
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_GE(commands.size(), 2u);
        if (commands[0]->isSkipped && !commands[0]->timestamps[0].empty()) {
            ++skippedAfterTheTail;
            EXPECT_EQ(commands[1]->timestamps[0].size(), 1u);
        }
    }
    EXPECT_NE(skippedAfterTheTail, 0u);
}

// A timestamp after the work is taken by every command of the pass that runs from there on; one skipped after its tail
// took it writes nothing, so a later command takes it, or its loss is told, once.
TEST_F(MeshEmulationTest, AFourthGenerationCommandSkippedAfterItsTailLeavesItsEndTimestampOwed) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 541; ++index) fences.push_back(device().newFence());
    mesh = meshPipeline(true);
    for (const bool splits : {false, true}) {
        size_t skippedAfterTheTail = 0;
        for (size_t earlierWaits = 460; earlierWaits < 540; ++earlierWaits) {
            SCOPED_TRACE(testing::Message() << earlierWaits << " waits in the earlier pass, split " << splits);
            testing::internal::CaptureStderr();
            FourthGenerationMeshPass started = beginFourthGenerationMeshPass(fences, earlierWaits);
            ASSERT_TRUE(started.encoder);
            NVX4RenderCommandEncoder* const encoder = started.encoder.get();
            encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 0);
            // The command that holds the draw ends under the refusal.
            failAllocation(1);
            if (splits)
                encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Object, NVX4VisibilityOptions::None);
            else
                encoder->endEncoding();
            failAllocation(0);
            if (splits) {
                encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
            }
            const Submission submission = commitFourthGeneration(started);
            const std::string reported = testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t taken = 0;
            for (const Command& command : submission.commands) {
                if (command.isSkipped) {
                    skippedAfterTheTail += !command.timestamps[1].empty();
                } else {
                    taken += command.timestamps[1].size();
                }
            }
            size_t told = 0;
            for (const char* loss : {"Could not", "the timestamps of a render encoder found no command"}) {
                for (size_t at = reported.find(loss); at != std::string::npos; at = reported.find(loss, at + 1)) ++told;
            }
            EXPECT_EQ(told, taken == 0 ? 1u : 0u) << reported;
        }
        EXPECT_NE(skippedAfterTheTail, 0u);
    }
}

}  // namespace
namespace {

// The pass's last command skipped after its tail hands what its setup stage took to the fence command that ends the
// pass, or to the trailing resolve: no update runs before the geometry stages' wait or the fragment stage's.
TEST_F(MeshEmulationTest, ALastCommandSkippedAfterItsTailLeavesItsWaitsToTheFencesAfterIt) {
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 543; ++index) fences.push_back(device().newFence());
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const Ref<NVXFence>&geometryWaited = fences[540], &fragmentWaited = fences[541], &updated = fences[542];
    for (const bool resolved : {false, true}) {
        if (resolved) useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
        size_t skipped = 0;
        for (size_t earlierWaits = 460; earlierWaits < 540; ++earlierWaits) {
            SCOPED_TRACE(testing::Message() << earlierWaits << " waits in the earlier pass, resolved " << resolved);
            commandBuffer = device().newCommandQueue()->commandBuffer();
            testing::internal::CaptureStderr();
            const Ref<NVXRenderCommandEncoder> plain = begin();
            for (size_t index = 0; index < earlierWaits; ++index)
                plain->waitForFence(fences[index].get(), NVXRenderStages::Vertex);
            plain->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            plain->endEncoding();
            const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
            encoder->waitForFence(geometryWaited.get(), NVXRenderStages::Vertex);
            encoder->waitForFence(fragmentWaited.get(), NVXRenderStages::Fragment);
            encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
            encoder->endEncoding();
            // The encoder's end is deferred to the commit.
            failAllocation(1);
            const Submission submission = commit();
            failAllocation(0);
            const std::string said = testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_TRUE(everyUpdateAfterTheWait(submission, indexOf(geometryWaited)));
            EXPECT_TRUE(everyUpdateAfterTheWait(submission, indexOf(fragmentWaited)));
            EXPECT_TRUE(updatesAfterWaits(submission, indexOf(fragmentWaited)).contains(indexOf(updated)) ||
                        said.find("Could not place") != std::string::npos)
                << said;
            const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
            skipped += !commands.empty() && commands[0]->isSkipped;
        }
        EXPECT_NE(skipped, 0u);
    }
}

}  // namespace

// Each pool that a pass with mesh draws writes, refused one to three buffers, refused all of them, or handed over
// nearly full with its growth refused, on every kind of render encoder and in one that captures program addresses:
// the submission is well formed, every command that runs carries ended stage streams, a skipped command hands the
// first-command mark on, stage bytes reach the slot that the next draw reads, and a single refusal loses no draw.
TEST_F(MeshEmulationTest, EveryPoolOfAMeshPassRefusedOrNarrowedLeavesAWellFormedSubmission) {
    objectFunction.allowsThreadgroupSizeOptimization = true;
    meshFunction.allowsThreadgroupSizeOptimization = true;
    meshFunction.buffers = {{.index = 0}};
    objectFunction.buffers = {{.index = 0}};
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    const Pool pools[] = {Pool::VertexStream,  Pool::ShaderData, Pool::StateLoadPrograms,   Pool::ContextState,
                          Pool::ObjectStream,  Pool::MeshStream, Pool::GeometrySetupStream, Pool::GeometryDraws,
                          Pool::GeometryState, Pool::StateBlocks};
    struct Pressure {
        uint64_t nth, count;
        int64_t bytesFree;  // of the pool's first buffer; -1 when it is not narrowed
    };
    std::vector<Pressure> pressures;
    for (uint64_t nth = 1; nth <= 4; ++nth)
        for (uint64_t count = 1; count <= 3; ++count) pressures.push_back({nth, count, -1});
    pressures.push_back({1, 1000, -1});
    for (const int64_t bytesFree : {0, 4, 8, 12, 16, 24, 32, 40, 48, 64, 96, 128, 256, 512, 1024, 4096})
        pressures.push_back({2, 1000, bytesFree});
    for (int64_t bytesFree = 8192; bytesFree <= 131072; bytesFree += 2048) pressures.push_back({2, 1000, bytesFree});
    // Large enough that the stage bytes make their pool grow within a command.
    std::vector<uint32_t> bytes(4096);
    std::vector<uint8_t> ring(64 * 24);
    constexpr uint32_t kRounds = 3, kMeshDrawsPerRound = 2;
    // The pools refused are the command buffer's, which a pipeline never takes from: one serves every row.
    mesh = meshPipeline(true);
    enum class Kind { Plain, Parallel, FourthGeneration, Capturing };
    for (const Kind kind : {Kind::Plain, Kind::Parallel, Kind::FourthGeneration, Kind::Capturing})
        for (const Pool pool : pools)
            for (const Pressure& pressure : pressures) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << static_cast<int>(kind) << ", pool " << +toUnderlying(pool) << ", buffers "
                             << pressure.nth << " to " << pressure.nth + pressure.count - 1 << " refused, first with "
                             << pressure.bytesFree << " free");
                testing::internal::CaptureStderr();
                if (pressure.bytesFree >= 0) narrowPoolClassBuffer(toUnderlying(pool), pressure.bytesFree);
                failPoolClassBuffer(toUnderlying(pool), pressure.nth, pressure.count);
                EncoderOfKind made;
                if (kind == Kind::Capturing) {
                    commandBuffer =
                        device().newCommandQueue()->commandBufferWithDescriptor({.captureProgramAddressTable = true});
                    made.encoder = commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 64});
                    ASSERT_TRUE(made.encoder);
                } else {
                    made = beginEncoderOfKind(kind == Kind::Plain      ? EncoderKind::Plain
                                              : kind == Kind::Parallel ? EncoderKind::Parallel
                                                                       : EncoderKind::FourthGeneration);
                    ASSERT_TRUE(made.context);
                }
                struct Copy {
                    GeometryStage stage;
                    uint32_t round;
                    uint64_t address;
                };
                std::vector<Copy> copies;
                if (made.encoder4) {
                    made.encoder4->setRenderPipelineState(mesh.get());
                    for (uint32_t round = 0; round < kRounds; ++round) {
                        made.encoder4->drawMeshThreadgroupsWithIndirectBuffer(arguments->gpuAddress() + 16, {32, 1, 1},
                                                                              {32, 1, 1});
                        made.encoder4->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                        made.encoder4->insertSplit();
                    }
                } else {
                    NVXRenderCommandEncoder& encoder = *made.encoder;
                    encoder.setRenderPipelineState(mesh.get());
                    for (uint32_t round = 0; round < kRounds; ++round) {
                        std::fill(bytes.begin(), bytes.end(), round);
                        for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh}) {
                            if (stage == GeometryStage::Object) {
                                encoder.setObjectBytes(bytes.data(), bytes.size() * sizeof(uint32_t), 0);
                            } else {
                                encoder.setMeshBytes(bytes.data(), bytes.size() * sizeof(uint32_t), 0);
                            }
                            // A command lost to the pressure takes the bytes with it.
                            if (contextOf(encoder).isCommandSkipped()) continue;
                            const FixedLayoutUserArgumentTable& table =
                                *geometryOf(encoder).service(stage).bindings.userTable();
                            copies.push_back({stage, round, table.bufferAddresses[0]});
                        }
                        encoder.drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
                        geometryOf(encoder).barrier(GeometryStage::Object, eZVKBarrierVisibility::Dispatches);
                        encoder.drawMeshThreads({64, 2, 1}, {32, 1, 1}, {32, 1, 1});
                        encoder.setRenderPipelineState(pipeline.get());
                        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                        encoder.setRenderPipelineState(mesh.get());
                        encoder.insertSplit();
                    }
                }
                Submission submission;
                if (kind == Kind::Capturing) {
                    made.encoder->endEncoding();
                    submission = commit();
                } else {
                    submission = endAndCommit(made);
                }
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                (void)testing::internal::GetCapturedStderr();

                EXPECT_THAT(submission.problems, testing::IsEmpty());
                for (const Copy& copy : copies) {
                    ASSERT_NE(copy.address, 0u) << "the bytes of round " << copy.round << " were dropped";
                    EXPECT_EQ(submission.read(copy.address, 4).at<uint32_t>(0), copy.round)
                        << "stage " << static_cast<int>(copy.stage);
                }
                bool seenRunning = false;
                size_t drawn = 0;
                for (const Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    // Any command of the fourth generation may come first in a commit.
                    if (kind != Kind::FourthGeneration) {
                        EXPECT_EQ(command.isFirst, !seenRunning);
                    }
                    seenRunning = true;
                    if (command.kind != CommandKind::RenderWithEmulation) continue;
                    expectEndedStages(command);
                    drawn += calledRecords(command).size();
                }
                if (pressure.count == 1) {
                    EXPECT_EQ(drawn, kRounds * kMeshDrawsPerRound);
                }
            }
}

// Where the emulated geometry cannot begin in a command, the pass is split and it begins again in the next: the command
// that the retry ends was given nothing but its beginning, and is passed over without a word. Every mesh draw runs.
TEST_F(MeshEmulationTest, ACommandEndedToRetryTheGeometryBeginIsPassedOverInSilence) {
    objectFunction.allowsThreadgroupSizeOptimization = true;
    meshFunction.allowsThreadgroupSizeOptimization = true;
    meshFunction.buffers = {{.index = 0}};
    objectFunction.buffers = {{.index = 0}};
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    std::vector<uint32_t> bytes(4096);
    constexpr uint32_t kRounds = 3, kMeshDrawsPerRound = 2;
    // Refusals that the geometry meets as it begins in a split's command.
    const std::pair<Pool, uint64_t> refusals[] = {{Pool::GeometryDraws, 2}, {Pool::ShaderData, 3}};
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const auto& [pool, nth] : refusals) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool " << +toUnderlying(pool)
                                            << ", buffer " << nth << " refused");
            testing::internal::CaptureStderr();
            failPoolClassBuffer(toUnderlying(pool), nth);
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.encoder);
            mesh = meshPipeline(true);
            NVXRenderCommandEncoder& encoder = *made.encoder;
            encoder.setRenderPipelineState(mesh.get());
            for (uint32_t round = 0; round < kRounds; ++round) {
                encoder.setObjectBytes(bytes.data(), bytes.size() * sizeof(uint32_t), 0);
                encoder.setMeshBytes(bytes.data(), bytes.size() * sizeof(uint32_t), 0);
                encoder.drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
                encoder.memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Object,
                                               NVXRenderStages::Object);
                encoder.drawMeshThreads({64, 2, 1}, {32, 1, 1}, {32, 1, 1});
                encoder.setRenderPipelineState(pipeline.get());
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder.setRenderPipelineState(mesh.get());
                encoder.insertSplit();
            }
            const Submission submission = endAndCommit(made);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t drawn = 0, skipped = 0;
            for (const Command& command : submission.commands) {
                skipped += command.isSkipped;
                if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
                expectEndedStages(command);
                drawn += calledRecords(command).size();
            }
            EXPECT_GT(skipped, 0u) << "no command was lost";
            EXPECT_EQ(drawn, kRounds * kMeshDrawsPerRound);
            EXPECT_EQ(said, "");
        }
    }
}

// A mesh draw given to a command that a split left lost as it began goes into a fresh command, as any draw does; one
// that cannot go on is said as its command is skipped. Whatever the pools refuse, no mesh draw is lost in silence, and
// those that run are drawn once each and in order. None of these settings refuses a draw both its try and its retry:
// each lands, also where the split that begins the geometry again lost its command, which held nothing.
TEST_F(MeshEmulationTest, AMeshDrawGivenToACommandLostAsItBeganMovesOnOrIsReported) {
    const Ref<NVXBuffer> objectBuffer = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> meshBuffer = device().newBufferWithLength(256, {});
    size_t pressed = 0;
    size_t movedOn = 0;  // settings where every draw landed, with a command lost between them
    // The pools refused are the command buffer's, which a pipeline never takes from: one serves every setting.
    mesh = meshPipeline(true);
    for (const EncoderKind kind : kEncoderKinds)
        for (uint32_t poolClass = 0; poolClass < kDataBufferPoolCount; ++poolClass) {
            for (const uint64_t nth : {1, 2, 3, 4}) {
                for (const uint64_t count : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", class " << poolClass
                                                    << ", buffer " << nth << " refused " << count << " times");
                    testing::internal::CaptureStderr();
                    failPoolClassBuffer(poolClass, nth, count);
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_TRUE(made.context);
                    const auto encode = [&](auto& encoder) {
                        encoder.setRenderPipelineState(mesh.get());
                        for (uint32_t draw = 1; draw <= 3; ++draw) {
                            encoder.drawMeshThreadgroups({draw, 1, 1}, {32, 1, 1}, {32, 1, 1});
                            encoder.insertSplit();
                        }
                    };
                    // The fourth generation binds through argument tables: only the classic encoders bind here.
                    const bool binds = made.encoder != nullptr;
                    if (binds) {
                        made.encoder->setObjectBuffer(objectBuffer.get(), 0, 3);
                        made.encoder->setMeshBuffer(meshBuffer.get(), 0, 3);
                        encode(*made.encoder);
                    } else {
                        encode(*made.encoder4);
                    }
                    const Submission submission = endAndCommit(made);
                    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    const std::string said = testing::internal::GetCapturedStderr();
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    std::vector<uint64_t> drawn;
                    // A render command lost between two that draw: the draws after it moved on.
                    bool lostBetweenDraws = false;
                    bool lostAfterADraw = false;
                    bool lastRenderLost = false;
                    for (const Command& command : submission.commands) {
                        pressed += command.isSkipped;
                        const bool render =
                            command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation;
                        lostAfterADraw |= command.isSkipped && render && !drawn.empty();
                        if (render) lastRenderLost = command.isSkipped;
                        if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
                        expectEndedStages(command);
                        const std::vector<uint64_t> records = calledRecords(command);
                        if (records.empty()) continue;
                        lostBetweenDraws |= lostAfterADraw;
                        // The stages' bindings are listed by every command that draws with them.
                        if (binds) {
                            EXPECT_TRUE(command.usageOf(objectBuffer->gpuAddress()).has_value());
                            EXPECT_TRUE(command.usageOf(meshBuffer->gpuAddress()).has_value());
                        }
                        for (const uint64_t record : records)
                            drawn.push_back(submission.read(record, kDrawRecordBytes).at<uint64_t>(kThreadgroupCount));
                    }
                    movedOn += lostBetweenDraws && drawn.size() == 3;
                    EXPECT_EQ(drawn.size(), 3u) << "a draw was lost";
                    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()) &&
                                std::adjacent_find(drawn.begin(), drawn.end()) == drawn.end())
                        << testing::PrintToString(drawn);
                    // These refusals fall on the command that a split begins, before the next draw gives it any
                    // work: every draw moves on, and nothing is said.
                    const bool splitLostAsItBegan =
                        count >= 2 && ((poolClass == toUnderlying(Pool::ShaderData) && nth == 2) ||
                                       (poolClass == toUnderlying(Pool::ContextState) && nth == 4));
                    if (splitLostAsItBegan) {
                        EXPECT_TRUE(lostBetweenDraws);
                        EXPECT_THAT(drawn, testing::ElementsAre(1, 2, 3));
                    }
                    // A draw is lost only with a report. A command that lost nothing is passed over without one,
                    // unless the pass's end was lost with the last command.
                    if (drawn.size() < 3) {
                        EXPECT_THAT(said, testing::HasSubstr("skipped")) << testing::PrintToString(drawn);
                    } else if (!lastRenderLost) {
                        EXPECT_THAT(said, testing::Not(testing::HasSubstr("skipped")));
                    }
                }
            }
        }
    EXPECT_GT(pressed, 0u) << "no setting lost a command";
    EXPECT_GT(movedOn, 0u) << "no draw moved on from a command lost as it began";
}

// A tool's private data buffer reaches the stages' kernels through each pass record, at its offset, in every command of
// the pass, and each of those commands lists the buffer as the driver's own.
TEST_F(MeshEmulationTest, EachStagesPassRecordHoldsThePrivateDataAddressInEveryCommand) {
    constexpr uint64_t kPrivateDataWord = 80;  // in the pass record
    const Ref<NVXBuffer> privateData = device().newBufferWithLength(4096, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    context.common.commandBuffer.setPrivateData(privateData.get(), 64);
    mesh = meshPipeline(true);
    encoder->setRenderPipelineState(mesh.get());
    std::vector<std::array<uint64_t, 2>> records;
    SWGeometryPipelineContext& geometry = geometryOf(*encoder);
    for (int round = 0; round < 2; ++round) {
        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        records.push_back(
            {geometry.service(GeometryStage::Object).driverTable.buffers.address(ComputeSlot::kPassRecord),
             geometry.service(GeometryStage::Mesh).driverTable.buffers.address(ComputeSlot::kPassRecord)});
        encoder->insertSplit();
    }
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        for (const uint64_t record : records[i]) {
            ASSERT_NE(record, 0u);
            EXPECT_EQ(submission.read(record + kPrivateDataWord, 8).at<uint64_t>(0), privateData->gpuAddress() + 64);
        }
        EXPECT_EQ(commands[i]->usageOf(privateData->gpuAddress()).value_or(0), 128u);  // the driver's own
    }
}

// A sub-encoder of a parallel pass places its object and mesh bytes as any render encoder does: bytes whose pool is
// refused buffers, in the open command and in the one that a split begins, still reach its next mesh draw.
TEST_F(MeshEmulationTest, ASubEncodersRefusedStageBytesReachItsNextMeshDraw) {
    mesh = meshPipeline(true);
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14};
    for (const GeometryStage stage : {GeometryStage::Object, GeometryStage::Mesh})
        for (const uint64_t refusals : {1, 4, 100}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(stage) << ", " << refusals << " refused");
            const bool object = stage == GeometryStage::Object;
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const Ref<NVXParallelRenderCommandEncoder> parallel =
                commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            const Ref<NVXRenderCommandEncoder> encoder = parallel->renderCommandEncoder();
            ASSERT_TRUE(encoder);
            encoder->setRenderPipelineState(mesh.get());
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            contextOf(*encoder).common.allocator.retireBuffer(Pool::ShaderData);
            failPooledBuffer(1, refusals);
            object ? encoder->setObjectBytes(bytes.data(), bytes.size(), 3)
                   : encoder->setMeshBytes(bytes.data(), bytes.size(), 3);
            failPooledBuffer(0);
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            const uint64_t address = geometryOf(*encoder).service(stage).bindings.userTable()->bufferAddresses[3];
            encoder->endEncoding();
            parallel->endEncoding();

            const Submission submission = commit();
            expectTheSlotHoldsWhatWasBoundLast(submission, commandsOf(submission, CommandKind::RenderWithEmulation),
                                               address, std::nullopt, bytes);
        }
}

// Each compute record of the payload is a compute command's stream record without its header: nothing of the setup
// or the label, its own fence table, a body of 624 bytes of kind 3, the render command's barrier pairs, and the
// command's stage flags, which name the mesh stage and, with an object stage, that one too. The render command
// itself names the longer body and kind 5.
TEST_F(MeshEmulationTest, ThePayloadsComputeRecordsCarryTheirTablesSizesKindAndStages) {
    constexpr size_t kStreamRecord = 8, kFenceTable = 136, kBodySize = 156, kKind = 160, kBarriers = 164,
                     kStageFlags = 180, kPayloadRecords = kRenderBodyBytes + 12, kRecordBytes = 816;
    constexpr uint32_t kMeshStage = 1 << 7, kObjectStage = 1 << 6;
    for (const bool withObjectStage : {false, true}) {
        SCOPED_TRACE(withObjectStage);
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(withObjectStage);
        const Ref<NVXFence> fence = device().newFence();
        encoder->waitForFence(fence.get(), NVXRenderStages::Mesh);
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        const Record& render = commands[0]->record;
        EXPECT_EQ(render.at<uint32_t>(kStreamRecord + kBodySize), kRenderBodyBytes + kPayloadBytes);
        EXPECT_EQ(render.at<uint32_t>(kStreamRecord + kKind), 5u);
        const Record& body = commands[0]->body;
        for (size_t stage = 0; stage < 3; ++stage) {
            SCOPED_TRACE(stage);
            const size_t start = kPayloadRecords + stage * kRecordBytes;
            const std::vector<uint8_t> head(body.bytes.begin() + start, body.bytes.begin() + start + kFenceTable);
            EXPECT_EQ(head, std::vector<uint8_t>(kFenceTable, 0));
            EXPECT_EQ(body.at<uint32_t>(start + kBodySize), 624u);
            EXPECT_EQ(body.at<uint32_t>(start + kKind), 3u);
            for (size_t word = 0; word < 4; ++word) {
                EXPECT_EQ(body.at<uint32_t>(start + kBarriers + 4 * word),
                          render.at<uint32_t>(kStreamRecord + kBarriers + 4 * word));
            }
            const uint32_t stages = body.at<uint32_t>(start + kStageFlags);
            EXPECT_EQ(stages & (kMeshStage | kObjectStage), kMeshStage | (withObjectStage ? kObjectStage : 0));
            EXPECT_EQ(body.at<uint32_t>(start + 188), 0u);
        }
        // Only the setup stream waits for the fence, so only its record names a table.
        EXPECT_NE(body.at<uint32_t>(kPayloadRecords + kFenceTable), 0u);
        EXPECT_EQ(commands[0]->emulation[0].fences.waitsBeforeFirst.size(), 1u);
    }
}

// The payload may move the kernel command buffer as it grows the render command: the command keeps its body and its
// payload wherever its bytes go, and what the pass writes into it after its payload reaches the moved command.
TEST_F(MeshEmulationTest, APayloadThatMovesTheKernelCommandBufferKeepsItsCommandWhole) {
    kernel().setMovesCommandMemory(true);
    mesh = meshPipeline(true);
    for (size_t plainPasses = 0; plainPasses < 4; ++plainPasses) {
        SCOPED_TRACE(plainPasses);
        constexpr size_t kMeshPasses = 40;
        for (size_t plain = 0; plain < plainPasses; ++plain) {
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        }
        for (size_t pass = 0; pass < kMeshPasses; ++pass) {
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(mesh.get());
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), kMeshPasses);
        for (const Command* command : commands) {
            EXPECT_FALSE(command->isSkipped);
            EXPECT_EQ(command->record.at<uint32_t>(8 + 156), kRenderBodyBytes + kPayloadBytes);
            expectEndedStages(*command);
            EXPECT_EQ(calledRecords(*command).size(), 1u);
        }
    }
    // The fourth generation's passes end through the same steps.
    const Submission submission = drawOnTheFourthGeneration([](NVX4RenderCommandEncoder& encoder) {
        for (size_t draw = 0; draw < 300; ++draw) encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.insertSplit();
        encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
    });
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_EQ(command->record.at<uint32_t>(8 + 156), kRenderBodyBytes + kPayloadBytes);
        expectEndedStages(*command);
    }
    EXPECT_EQ(calledRecords(*commands[0]).size() + calledRecords(*commands[1]).size(), 301u);
}
namespace {

// A part of a pass whose geometry stages began, with a mesh pipeline bound once, but which drew no meshes, joins the
// command before it in a merge and in a parallel pass alike: its stages' commands, never carried, hold nothing to run.
// The joined command reaches the draws of both parts, lists all it reaches, and carries only the head's stages, ended.
TEST_F(MeshEmulationTest, APartWhoseGeometryStagesDrewNoMeshesJoinsTheCommandBeforeIt) {
    mesh = meshPipeline(true);
    const auto encodeHead = [&](auto& encoder, bool drawsMeshes) {
        encoder.setRenderPipelineState(drawsMeshes ? mesh.get() : pipeline.get());
        if (drawsMeshes)
            encoder.drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        else
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    };
    const auto encodeFollower = [&](auto& encoder) {
        encoder.setRenderPipelineState(mesh.get());
        encoder.setRenderPipelineState(pipeline.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    };
    for (const bool fourthGeneration : {false, true}) {
        for (const bool headDrawsMeshes : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "fourth generation " << fourthGeneration << ", head draws meshes " << headDrawsMeshes);
            std::vector<Submission> submissions;
            if (fourthGeneration) {
                const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
                const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
                std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
                for (const auto options : {NVX4RenderEncoderOptions::Suspending, NVX4RenderEncoderOptions::Resuming}) {
                    commandBuffers.push_back(device().newCommandBuffer());
                    commandBuffers.back()->beginCommandBufferWithAllocator(allocator.get());
                    const Ref<NVX4RenderCommandEncoder> encoder =
                        commandBuffers.back()->renderCommandEncoderWithDescriptor(pass, options);
                    ASSERT_TRUE(encoder);
                    if (options == NVX4RenderEncoderOptions::Suspending)
                        encodeHead(*encoder, headDrawsMeshes);
                    else
                        encodeFollower(*encoder);
                    encoder->endEncoding();
                    commandBuffers.back()->endCommandBuffer();
                }
                std::vector<NVX4CommandBuffer*> raw{commandBuffers[0].get(), commandBuffers[1].get()};
                queue->commit(raw);
                submissions = takeSubmissions();
            } else {
                commandBuffer = device().newCommandQueue()->commandBuffer();
                const Ref<NVXParallelRenderCommandEncoder> parallel =
                    commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
                ASSERT_TRUE(parallel);
                const Ref<NVXRenderCommandEncoder> head = parallel->renderCommandEncoder(),
                                                   follower = parallel->renderCommandEncoder();
                ASSERT_TRUE(head && follower);
                encodeHead(*head, headDrawsMeshes);
                head->endEncoding();
                encodeFollower(*follower);
                ASSERT_NE(contextOf(*follower).existingGeometry(), nullptr);
                follower->endEncoding();
                parallel->endEncoding();
                submissions.push_back(commit());
            }

            ASSERT_EQ(submissions.size(), 1u);
            const Submission& submission = submissions[0];
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const Command& command = submission.commands[0];
            EXPECT_FALSE(command.isSkipped);
            EXPECT_EQ(command.kind, headDrawsMeshes ? CommandKind::RenderWithEmulation : CommandKind::Render);
            EXPECT_EQ(command.stream.recordsOf(RecordKind::Draw).size(), headDrawsMeshes ? 1u : 2u);
            if (headDrawsMeshes) {
                EXPECT_EQ(calledRecords(command).size(), 1u);
                expectEndedStages(command);
            }
        }
    }
}

// The vertex stage of a mesh pipeline finds each draw's record through a driver word that every mesh draw sets anew:
// its program and arguments are placed again at each draw, even where nothing else changed, and each reads the record
// that its own call draws.
TEST_F(MeshEmulationTest, AVertexStageThatReadsTheDrawRecordIsGivenItAtEveryMeshDraw) {
    for (const bool fourth : {false, true}) {
        SCOPED_TRACE(fourth ? "fourth generation" : "classic");
        Submission submission;
        if (fourth) {
            submission = drawOnTheFourthGeneration([](NVX4RenderCommandEncoder& encoder) {
                for (int draw = 0; draw < 3; ++draw) encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            });
        } else {
            const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
            for (int draw = 0; draw < 3; ++draw) encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            submission = commit();
        }
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 1u);
        // The vertex programs placed before each draw's call, counted from the call before it, and whether the last
        // of them reads the record that the call draws.
        std::vector<size_t> programs;
        std::vector<bool> readsItsRecord;
        size_t placed = 0;
        const StateLoadProgram* last = nullptr;
        const Stream& stream = commands[0]->stream;
        for (const StreamRecord& record : stream.records) {
            if (record.kind == RecordKind::VertexProgram) {
                ++placed;
                last = stream.programAt(record.target);
            }
            if (record.kind != RecordKind::Call || !record.target) continue;
            programs.push_back(std::exchange(placed, 0));
            readsItsRecord.push_back(last && last->loads(record.target - kSubStream));
        }
        EXPECT_EQ(programs, (std::vector<size_t>{1, 1, 1}));
        EXPECT_EQ(readsItsRecord, (std::vector<bool>{true, true, true}));
    }
}

// A queue barrier before the geometry stages whose vertex-stream word finds no room goes on in the command that the
// split for the word begins: the word runs once, the command that draws after it carries its masks, and its setup
// stream closes with the all-stages word.
TEST_F(MeshEmulationTest, AnAliasingQueueBarrierBeforeTheGeometryStagesWhoseWordFindsNoRoomRunsOnce) {
    constexpr uint32_t kQueueBarrier = 0x2100017E, kVertexBarrier = 0x21000960;
    constexpr StageBarrier kDispatchBeforeMesh{1, 128};
    const auto words = [](const Command& command) {
        std::vector<uint32_t> held;
        for (const StreamRecord& barrier : command.stream.recordsOf(RecordKind::Barrier))
            held.push_back(barrier.words[0]);
        return held;
    };
    size_t moved = 0;
    for (uint32_t fillers = 0; fillers <= 32; ++fillers) {
        SCOPED_TRACE(testing::Message() << fillers << " vertex barriers before it");
        testing::internal::CaptureStderr();
        failPoolClassBuffer(toUnderlying(Pool::VertexStream), 2);
        narrowPoolClassBuffer(toUnderlying(Pool::VertexStream), 1864);
        const Submission submission = drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) {
            encoder.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            for (uint32_t filler = 0; filler < fillers; ++filler)
                encoder.barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Vertex | NVXStages::Fragment, {});
            encoder.barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Mesh, NVX4VisibilityOptions::ResourceAlias);
            encoder.drawMeshThreadgroups({2, 1, 1}, {32, 1, 1}, {32, 1, 1});
        });
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        (void)testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
        ASSERT_FALSE(commands.empty());
        size_t ran = 0;
        for (size_t index = 0; index < commands.size(); ++index) {
            const Command& command = *commands[index];
            if (command.isSkipped) continue;
            const std::vector<uint32_t> held = words(command);
            const auto word = std::ranges::count(held, kQueueBarrier);
            ran += word;
            if (word && index > 0 && held.front() == kQueueBarrier &&
                std::ranges::count(words(*commands[index - 1]), kVertexBarrier) == fillers)
                ++moved;
        }
        EXPECT_EQ(ran, 1u);
        const Command& last = *commands.back();
        EXPECT_FALSE(last.isSkipped);
        EXPECT_EQ(last.record.at<StageBarrier>(Testing::kBackFacingBarrier), kDispatchBeforeMesh);
        EXPECT_EQ(last.record.at<StageBarrier>(Testing::kFrontFacingBarrier), kDispatchBeforeMesh);
        std::vector<uint32_t> setup;
        for (const StreamRecord& barrier : last.emulation[0].stream.recordsOf(RecordKind::Barrier))
            setup.push_back(barrier.words[0]);
        EXPECT_EQ(std::count(setup.begin(), setup.end(), 0x600201FEu), 1);
    }
    EXPECT_GT(moved, 0u) << "no count of vertex barriers leaves the word no room";
}

// The pass's three driver kernels find its header record through slot 52 and its state block through slot 44, which
// they read in that order; the vertex stage of its draws reads the same state block. Each command of a split pass has
// its own pair.
TEST_F(MeshEmulationTest, EachCommandsDriverKernelsAndVertexStageFindItsHeaderAndStateBlock) {
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    std::vector<uint64_t> headers;
    for (int part = 0; part < 2; ++part) {
        if (part != 0) encoder->insertSplit();
        encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        headers.push_back(geometryOf(*encoder).headerRecordAddress());
    }
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 2u);
    std::vector<uint64_t> stateBlocks;
    for (size_t part = 0; part < commands.size(); ++part) {
        SCOPED_TRACE(part);
        const Command& command = *commands[part];
        // Setup, post-object and pre-mesh kernels: one threadgroup of 32 threads each, in the setup, object and mesh
        // streams. Their first register pair names the cell of slot 52, the second that of slot 44.
        std::vector<std::array<uint64_t, 2>> given;
        for (const Command& stage : command.emulation) {
            const Stream& stream = stage.stream;
            const auto kernel = std::find_if(stream.launches.begin(), stream.launches.end(), [](const Launch& launch) {
                return launch.grid == Size3{32, 1, 1};
            });
            ASSERT_NE(kernel, stream.launches.end());
            const StateLoadProgram* program = stream.programAt(kernel->stateLoadProgram);
            ASSERT_NE(program, nullptr);
            const std::optional<uint64_t> header = program->pairAt(0), state = program->pairAt(2);
            ASSERT_TRUE(header && state);
            given.push_back({submission.read(*header, 8).at<uint64_t>(0), submission.read(*state, 8).at<uint64_t>(0)});
        }
        const uint64_t stateBlock = given[0][1];
        EXPECT_NE(stateBlock, 0u);
        EXPECT_EQ(stateBlock % 64, 0u);
        EXPECT_TRUE(submission.reaches(command, stateBlock));
        for (const auto& [header, state] : given) {
            EXPECT_EQ(header, headers[part]);
            EXPECT_EQ(state, stateBlock);
        }
        // Where the render command tells the kernel its state block lies in its buffer, which is aligned as the block.
        EXPECT_EQ(command.body.at<uint64_t>(kRenderBodyBytes + 4) % 64, 0u);
        // The vertex program placed before the draw's call.
        const StateLoadProgram* vertex = nullptr;
        for (const StreamRecord& record : command.stream.records) {
            if (record.kind == RecordKind::VertexProgram) vertex = command.stream.programAt(record.target);
            if (record.kind == RecordKind::Call && record.target) break;
        }
        ASSERT_NE(vertex, nullptr);
        EXPECT_TRUE(vertex->loads(stateBlock));
        stateBlocks.push_back(stateBlock);
    }
    EXPECT_NE(stateBlocks[1], stateBlocks[0]);
}

}  // namespace

namespace {

// Each command of a pass with emulated geometry takes its per-group block and vertex-side area from the context-state
// pool as it begins, and then the context-save area of each of its three services, one buffer's worth each. A buffer
// that the command before it left with room for the block and the area alone must not be kept: the command would list
// it besides a fresh buffer for every service area, where the fresh buffer of the first holds the block and area too.
TEST_F(MeshEmulationTest, EachCommandListsThreeContextStateBuffersForItsAreas) {
    const auto drawThrice = [](auto& encoder) {
        for (int draw = 0; draw < 3; ++draw) {
            if (draw > 0) encoder.insertSplit();
            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        }
    };
    const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
    drawThrice(*encoder);
    encoder->endEncoding();
    const Submission classic = commit();
    const Submission fourth = drawOnTheFourthGeneration(drawThrice);

    for (const Submission* submission : {&classic, &fourth}) {
        SCOPED_TRACE(submission == &classic ? "classic" : "fourth generation");
        const auto commands = commandsOf(*submission, CommandKind::RenderWithEmulation);
        ASSERT_EQ(commands.size(), 3u);
        for (size_t index = 0; index < commands.size(); ++index) {
            SCOPED_TRACE(testing::Message() << "command " << index);
            const Command& command = *commands[index];
            ASSERT_EQ(command.emulation.size(), 3u);
            std::vector<uint64_t> areas{
                command.body.at<uint64_t>(offsetof(ZVKRenderCommandRec, vertex.perGroupBlock)),
                command.body.at<uint64_t>(offsetof(ZVKRenderCommandRec, vertex.contextSwitchArea))};
            for (const Command& service : command.emulation)
                areas.push_back(service.body.at<uint64_t>(offsetof(ZVKComputeCommandRec, contextSwitchArea)));
            const auto holdsAnArea = [&](const HxListedResource& resource) {
                return resource.allocation &&
                       std::ranges::any_of(areas, [&](uint64_t area) { return resource.allocation->contains(area); });
            };
            EXPECT_EQ(std::ranges::count_if(command.resources, holdsAnArea), 3);
        }
    }
}

// The kernels that run a mesh draw's stages are the driver's: the draws of the encoder, the mesh draw among them,
// count one batch each, whatever number of kernels a draw took.
TEST_F(MeshEmulationTest, TheKernelsOfAMeshDrawTakeNoBatchOfTheEncoders) {
    const auto expectRange = [](auto& encoder, uint32_t batch) {
        uint32_t first = 0, last = 0;
        EXPECT_TRUE(encoder.commandBatchIdRangeMin(&first, &last));
        EXPECT_EQ(first, batch);
        EXPECT_EQ(last, batch);
    };
    const auto drawAfterMeshes = [&](auto& encoder) {
        for (uint32_t draw = 0; draw < 2; ++draw) {
            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            expectRange(encoder, draw);
        }
        encoder.setRenderPipelineState(pipeline.get());
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        expectRange(encoder, 2);
    };
    for (const bool objectStage : {false, true}) {
        SCOPED_TRACE(objectStage ? "object and mesh stages" : "mesh stage");
        const Ref<NVXRenderCommandEncoder> encoder = beginMesh(objectStage);
        drawAfterMeshes(*encoder);
        encoder->endEncoding();
        commit();
    }
    SCOPED_TRACE("fourth generation");
    drawOnTheFourthGeneration([&](NVX4RenderCommandEncoder& encoder) { drawAfterMeshes(encoder); });
}

// A draw whose mesh work, or the state that its output is drawn with, finds no room moves to the command that the split
// begins. Its object work, already in the ended command's object stream, is jumped over there, and the state comes
// before the stages, so that each command runs the object and mesh work of the draws that it draws, and each draw's
// once: also where the pass's draws before it had no object stage, and where no draw has one.
TEST_F(MeshEmulationTest, TheObjectWorkOfADrawMovedForMeshRoomRunsOnlyWhereItIsDrawn) {
    mesh = meshPipeline(true);
    const Ref<NVXRenderPipelineState> meshOnly = meshPipeline(false);
    enum class Stages { EveryDrawWithObject, MeshOnlyFirst, NoObject };
    for (const Pool stream : {Pool::MeshStream, Pool::ObjectStream, Pool::VertexStream, Pool::StateLoadPrograms})
        for (const EncoderKind kind : kEncoderKinds)
            for (const Stages stages : {Stages::EveryDrawWithObject, Stages::MeshOnlyFirst, Stages::NoObject}) {
                // Without an object stage no draw's work lies in the object stream.
                if (stages == Stages::NoObject && stream == Pool::ObjectStream) continue;
                const bool meshOnlyFirst = stages == Stages::MeshOnlyFirst, withObject = stages != Stages::NoObject;
                SCOPED_TRACE(testing::Message() << "pool " << +toUnderlying(stream) << ", kind "
                                                << static_cast<int>(kind) << ", stages " << static_cast<int>(stages));
                size_t moved = 0;
                for (int64_t bytesFree = 0; bytesFree <= 4096; bytesFree += 8) {
                    SCOPED_TRACE(bytesFree);
                    testing::internal::CaptureStderr();
                    narrowPoolClassBuffer(toUnderlying(stream), bytesFree);
                    failPoolClassBuffer(toUnderlying(stream), 2, 1);
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_TRUE(made.context);
                    const auto encode = [&](auto& encoder) {
                        if (meshOnlyFirst) {
                            encoder.setRenderPipelineState(meshOnly.get());
                            encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
                        }
                        encoder.setRenderPipelineState(withObject ? mesh.get() : meshOnly.get());
                        // Each draw's depth tells its launches apart.
                        for (uint32_t depth = 2; depth <= 7; ++depth)
                            encoder.drawMeshThreadgroups({2, 3, depth}, {32, 1, 1}, {32, 1, 1});
                    };
                    if (made.encoder) {
                        encode(*made.encoder);
                    } else {
                        encode(*made.encoder4);
                    }
                    const Submission submission = endAndCommit(made);
                    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    testing::internal::GetCapturedStderr();
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    std::vector<uint32_t> allDrawn;
                    size_t commands = 0;
                    for (const Command& command : submission.commands) {
                        if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
                        ++commands;
                        // The object stream as the GPU follows it: the draws' launches, 64 x 3 x depth threads.
                        std::vector<uint32_t> launched, drawn;
                        for (const Launch& launch : command.emulation[1].stream.launches) {
                            if (launch.grid[0] == 64 && launch.grid[1] == 3) launched.push_back(launch.grid[2]);
                        }
                        // The mesh work of an object stage's draw reads its threadgroups from the draw's record; that
                        // of a draw without one is launched on the draw's grid.
                        std::vector<uint64_t> meshRead, drawnRecords;
                        std::vector<uint32_t> meshLaunched;
                        for (const Launch& launch : command.emulation[2].stream.launches) {
                            if (launch.indirectAddress) meshRead.push_back(launch.indirectAddress - kMeshThreadgroups);
                            if (launch.grid[0] == 64 && launch.grid[1] == 3 && launch.grid[2] >= 2)
                                meshLaunched.push_back(launch.grid[2]);
                        }
                        for (const uint64_t record : calledRecords(command)) {
                            const auto groups =
                                submission.read(record, kDrawRecordBytes).at<uint64_t>(kThreadgroupCount);
                            const auto depth = static_cast<uint32_t>(groups / 6);
                            if (depth < 2) continue;
                            drawn.push_back(depth);
                            drawnRecords.push_back(record);
                        }
                        const std::vector<uint32_t> none;
                        EXPECT_EQ(launched, withObject ? drawn : none) << "object work that this command does not draw";
                        EXPECT_EQ(meshRead, withObject ? drawnRecords : std::vector<uint64_t>{})
                            << "mesh work that this command does not draw";
                        EXPECT_EQ(meshLaunched, withObject ? none : drawn)
                            << "mesh work that this command does not draw";
                        allDrawn.insert(allDrawn.end(), drawn.begin(), drawn.end());
                    }
                    EXPECT_THAT(allDrawn, testing::ElementsAre(2, 3, 4, 5, 6, 7));
                    moved += commands > 1;
                }
                EXPECT_GT(moved, 0u) << "no draw moved";
            }
}

}  // namespace
namespace {

// The command that carries the fences of a pass whose last command is skipped writes its stream where the emulated
// geometry stages write theirs, and reads nothing of the draws' records, state blocks or stage streams: at a list
// size where it carries the fences of a plain pass, it carries those of a pass with mesh draws too, on either encoder,
// and its update comes after the wait whether the fragment stage waits or the vertex stage, whose wait a mesh pass
// places in its setup stage.
TEST_F(MeshEmulationTest, TheFenceCommandOfASkippedMeshPassListsNoneOfTheStagesWork) {
    const auto [waited, vertexUpdated, fragmentUpdated, w, v, f] = newStageFences();
    mesh = meshPipeline(true);
    NVXRenderStages waitingStage = NVXRenderStages::Fragment;
    const auto fenceRuns = [&](bool inParallel, bool withMeshDraw, uint32_t entries) {
        testing::internal::CaptureStderr();
        shrinkResourceList(entries);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        Ref<NVXParallelRenderCommandEncoder> parallel;
        const Ref<NVXRenderCommandEncoder> encoder = beginAloneOrInParallel(inParallel, parallel);
        encoder->setRenderPipelineState(withMeshDraw ? mesh.get() : pipeline.get());
        encoder->waitForFence(waited.get(), waitingStage);
        if (withMeshDraw)
            encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        else
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->updateFence(fragmentUpdated.get(), NVXRenderStages::Fragment);
        encoder->endEncoding();
        if (parallel) parallel->endEncoding();
        const Submission submission = commit();
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const bool placed = updatesAfterWaits(submission, w).contains(f);
        EXPECT_TRUE(placed || said.find("Could not place 2 fences of a render encoder") != std::string::npos) << said;
        return placed;
    };
    for (const auto& [inParallel, stage] : {std::pair{false, NVXRenderStages::Fragment},
                                            {true, NVXRenderStages::Fragment},
                                            {false, NVXRenderStages::Vertex},
                                            {true, NVXRenderStages::Vertex}}) {
        waitingStage = stage;
        size_t carried = 0;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << (inParallel ? "parallel, " : "plain, ")
                         << (stage == NVXRenderStages::Vertex ? "vertex wait, " : "") << entries << " entries");
            if (!fenceRuns(inParallel, false, entries)) continue;
            ++carried;
            EXPECT_TRUE(fenceRuns(inParallel, true, entries))
                << "the fence command of a mesh pass is lost where a plain pass's runs";
        }
        EXPECT_NE(carried, 0u);
    }
}

// A timestamp before the work that the first command cannot list is lost with it; where that command is then skipped
// after its tail, the loss is told once, or the timestamp is taken by a later command that runs and not told at all:
// whether the pass ends there, goes on after a split in a command that cannot list it either, or is suspended and
// resumed in a later part.
TEST_F(MeshEmulationTest, ATimestampBeforeTheWorkOfACommandSkippedAfterItsTailIsToldLostOnce) {
    const Ref<NVX4CounterHeap> heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    std::vector<Ref<NVXFence>> fences;
    for (int index = 0; index < 541; ++index) fences.push_back(device().newFence());
    mesh = meshPipeline(true);
    enum class After { Ends, Splits, ResumesEmpty, ResumesWithAMeshDraw };
    for (const After after : {After::Ends, After::Splits, After::ResumesEmpty, After::ResumesWithAMeshDraw}) {
        const bool resumes = after == After::ResumesEmpty || after == After::ResumesWithAMeshDraw;
        size_t skipped = 0;
        for (uint32_t entries = 28; entries <= 34; ++entries) {
            for (size_t earlierWaits = 460; earlierWaits < 540; ++earlierWaits) {
                SCOPED_TRACE(testing::Message() << entries << " entries, " << earlierWaits
                                                << " waits in the earlier pass, then " << static_cast<int>(after));
                testing::internal::CaptureStderr();
                shrinkResourceList(entries);
                FourthGenerationMeshPass started = beginFourthGenerationMeshPass(
                    fences, earlierWaits, resumes ? NVX4RenderEncoderOptions::Suspending : NVX4RenderEncoderOptions{});
                ASSERT_TRUE(started.encoder);
                NVX4RenderCommandEncoder* const encoder = started.encoder.get();
                encoder->writeTimestampWithGranularity({}, NVXRenderStages::Vertex, heap.get(), 0);
                encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
                std::vector<Submission> submissions;
                if (resumes) {
                    // A suspended part's command ends as the queue merges the pass, under the refusal.
                    encoder->endEncoding();
                    started.commandBuffer->endCommandBuffer();
                    const Ref<NVX4CommandBuffer> resumedIn = device().newCommandBuffer();
                    resumedIn->beginCommandBufferWithAllocator(started.allocator.get());
                    const Ref<NVX4RenderCommandEncoder> resumed =
                        resumedIn->renderCommandEncoderWithDescriptor(pass, NVX4RenderEncoderOptions::Resuming);
                    ASSERT_TRUE(resumed);
                    if (after == After::ResumesWithAMeshDraw) {
                        resumed->setRenderPipelineState(mesh.get());
                        resumed->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
                    }
                    resumed->endEncoding();
                    resumedIn->endCommandBuffer();
                    const std::array<NVX4CommandBuffer*, 2> committed{started.commandBuffer.get(), resumedIn.get()};
                    failAllocation(1);
                    started.queue->commit(committed);
                    failAllocation(0);
                    submissions = takeSubmissions();
                } else {
                    // The command that holds the draw ends under the refusal.
                    failAllocation(1);
                    if (after == After::Splits)
                        encoder->barrierAfterEncoderStages(NVXStages::Vertex, NVXStages::Object,
                                                           NVX4VisibilityOptions::None);
                    else
                        encoder->endEncoding();
                    failAllocation(0);
                    if (after == After::Splits) {
                        encoder->drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
                        encoder->endEncoding();
                    }
                    submissions.push_back(commitFourthGeneration(started));
                }
                shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
                const std::string reported = testing::internal::GetCapturedStderr();

                size_t taken = 0;
                bool anySkipped = false;
                for (const Submission& submission : submissions) {
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    for (const Command& command : submission.commands) {
                        if (!command.isSkipped) taken += command.timestamps[0].size();
                        anySkipped |= command.isSkipped;
                    }
                }
                size_t told = 0;
                for (const char* loss : {"Could not", "the timestamps of a render encoder found no command"}) {
                    for (size_t at = reported.find(loss); at != std::string::npos; at = reported.find(loss, at + 1))
                        ++told;
                }
                EXPECT_LE(taken, 1u);
                EXPECT_EQ(told, taken == 0 ? 1u : 0u) << reported;
                // A later part that resumes the pass may take what the skipped command left.
                skipped += anySkipped && (resumes || taken == 0);
            }
        }
        EXPECT_NE(skipped, 0u) << "no command of the pass was skipped";
    }
}

// The object and mesh stages list the device's state tables as dispatches do: once the image states have outgrown the
// buffer that they share with the pipelines' table, mesh draws whose functions read no table run in as short a list as
// on a fresh device, and those whose functions read the three tables of image states find them listed, at every list
// length, in the first command and in one that a split begins, on both generations.
TEST_F(MeshEmulationTest, MeshDrawsListTheImageStatesOfTheirOwnBuffersOnlyWhereTheirFunctionsReadThem) {
    const auto launchesThatRun = [](const Submission& submission) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t launches = 0;
        for (const Command& command : submission.commands) {
            for (const Command& stage : command.emulation)
                launches += stage.isSkipped ? 0 : stage.stream.launches.size();
        }
        return launches;
    };
    const auto draw = [](auto& encoder) {
        encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
        encoder.drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
    };
    const auto encode = [&](bool fourthGeneration) {
        testing::internal::CaptureStderr();
        Submission submission;
        if (fourthGeneration) {
            submission = drawOnTheFourthGeneration(draw);
        } else {
            const Ref<NVXRenderCommandEncoder> encoder = beginMesh(true);
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->insertSplit();
            encoder->drawMeshThreadgroups({2, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            submission = commit();
        }
        testing::internal::GetCapturedStderr();
        return launchesThatRun(submission);
    };
    // The shortest list, up to 60 entries, in which every launch of the two draws runs.
    const auto shortestList = [&](bool fourthGeneration) {
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        const size_t all = encode(fourthGeneration);
        EXPECT_NE(all, 0u);
        for (uint32_t entries = 1; entries <= 60; ++entries) {
            shrinkResourceList(entries);
            if (encode(fourthGeneration) == all) return entries;
        }
        return 0u;
    };
    const uint32_t before[] = {shortestList(false), shortestList(true)};
    const auto live = Testing::texturesThatOutgrowTheImageStates(device());
    for (const bool fourthGeneration : {false, true}) {
        SCOPED_TRACE(fourthGeneration ? "fourth generation" : "classic");
        EXPECT_EQ(shortestList(fourthGeneration), before[fourthGeneration]);
    }
    for (NVXFunctionDescription* function : {&meshFunction, &objectFunction})
        function->buffers = {{.index = 42}, {.index = 43}, {.index = 46}};
    for (const bool fourthGeneration : {false, true}) {
        SCOPED_TRACE(fourthGeneration ? "fourth generation, reading the tables" : "classic, reading the tables");
        EXPECT_NE(shortestList(fourthGeneration), 0u);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace
namespace {

// A direct mesh draw of an empty grid encodes nothing. Where the pass's geometry stages cannot begin, it begins no
// fresh command and splits nothing: the pass has as many commands as one without it, on every kind of encoder.
TEST_F(MeshEmulationTest, AnEmptyMeshGridBeginsAndSplitsNoCommandWhereTheStagesCannotBegin) {
    mesh = meshPipeline(true);
    const auto commandsOfAPass = [&](EncoderKind kind, uint32_t entries, bool withEmptyDraws) {
        testing::internal::CaptureStderr();
        shrinkResourceList(entries);
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.context);
        size_t splits = 0;
        const auto encode = [&](auto& encoder) {
            encoder.setRenderPipelineState(mesh.get());
            if (!withEmptyDraws) return;
            encoder.drawMeshThreadgroups({0, 3, 1}, {32, 1, 1}, {32, 1, 1});
            encoder.drawMeshThreadgroups({2, 3, 0}, {32, 1, 1}, {32, 1, 1});
            encoder.drawMeshThreads({64, 0, 1}, {32, 1, 1}, {32, 1, 1});
        };
        if (made.encoder) {
            made.encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t) { ++splits; });
            encode(*made.encoder);
        } else if (made.encoder4) {
            encode(*made.encoder4);
        }
        const Submission submission = endAndCommit(made);
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::pair{submission.commands.size(), splits};
    };
    for (const EncoderKind kind : kEncoderKinds) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            EXPECT_EQ(commandsOfAPass(kind, entries, true), commandsOfAPass(kind, entries, false));
        }
    }
}

}  // namespace

// The application's split and a barrier's split open a command for whatever follows. After lost mesh draws that command
// can begin the shader data in the block they nearly filled and move past it, listing both: a draw after it runs
// wherever it runs alone, in a command begun where the pools now stand. So does a draw whose bytes were set before the
// split, while the command that the mesh draws left was failed: they wait for the draw, as a command begun for them
// then would place them in that block, which the split's command would have to list beside its own.
TEST_F(MeshEmulationTest, ADrawAfterASplitThatFollowsLostMeshDrawsRunsWhereItRunsAlone) {
    const WideMeshDraws lead = wideMeshDraws();
    vertexFunction.buffers = {{.index = 5}};
    const Ref<NVXRenderPipelineState> readsBytes = newPipeline();
    ASSERT_TRUE(lead.pipeline && readsBytes);
    const auto drawsRun = [&](EncoderKind kind, bool barrier, bool bytes, int meshDraws) {
        return workThatRuns(kind, [&](NVXRenderCommandEncoder& e) {
            lead.encode(e, meshDraws);
            e.setRenderPipelineState(bytes ? readsBytes.get() : pipeline.get());
            const std::array<uint32_t, 8> values{1, 2, 3, 4};
            if (bytes) e.setVertexBytes(values.data(), sizeof values, 5);
            if (barrier) {
                e.memoryBarrierWithScope(NVXBarrierScope::Buffers, NVXRenderStages::Fragment,
                                         NVXRenderStages::Fragment);
            } else {
                e.insertSplit();
            }
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        });
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool barrier : {false, true}) {
            for (const bool bytes : {false, true}) {
                const auto row = [&] {
                    return testing::Message() << "kind " << static_cast<int>(kind)
                                              << (barrier ? ", barrier" : ", split") << (bytes ? ", bytes" : "");
                };
                bool ranAlone = false;
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(row() << ", " << entries << " entries");
                    shrinkResourceList(entries);
                    const size_t alone = drawsRun(kind, barrier, bytes, 0);
                    ranAlone |= alone == 1;
                    EXPECT_EQ(drawsRun(kind, barrier, bytes, 4), alone);
                }
                EXPECT_TRUE(ranAlone) << row();
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The command that runs in place of a split's lost one lists a vertex texture's heap pages with the usage that split
// asks for, as where no mesh draws came first.
TEST_F(MeshEmulationTest, TheCommandAfterASplitLostToLostMeshDrawsListsAVertexTexturesHeapPagesAsTheSplitAsked) {
    const WideMeshDraws lead = wideMeshDraws();
    vertexFunction.textures = {{.index = 0}};
    const Ref<NVXRenderPipelineState> textured = newPipeline();
    const SparseTarget made = newSparseTexture(NVXTextureUsage::ShaderRead);
    ASSERT_TRUE(textured && made.heap && made.texture);
    // The usages of the pages and the page queue in the pass's last command, when it runs.
    using Usages = std::optional<std::pair<std::optional<uint32_t>, std::optional<uint32_t>>>;
    const auto lastUsages = [&](EncoderKind kind, void (*split)(NVXRenderCommandEncoder&), int meshDraws) {
        const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
            lead.encode(e, meshDraws);
            e.setRenderPipelineState(textured.get());
            e.setVertexTexture(made.texture.get(), 0);
            split(e);
        });
        const auto commands = renderCommands(submission);
        if (commands.empty() || commands.back()->isSkipped) return Usages{};
        return Usages{{commands.back()->usageOf(made.pages), commands.back()->usageOf(made.queue)}};
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const AskedSplit& c : kAskedSplits) {
            bool listedAlone = false;
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << static_cast<int>(kind) << ", " << c.name << ", " << entries << " entries");
                shrinkResourceList(entries);
                const Usages alone = lastUsages(kind, c.split, 0);
                if (alone && alone->first) {
                    listedAlone = true;
                    EXPECT_EQ(*alone->first, c.furtherUsage);
                    EXPECT_EQ(alone->second, c.furtherUsage);
                }
                EXPECT_EQ(lastUsages(kind, c.split, 4), alone);
            }
            EXPECT_TRUE(listedAlone) << "kind " << static_cast<int>(kind) << ", " << c.name;
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Work by turns with mesh draws that no command holds, after lost ones: each mesh draw's retry opens a command behind
// the lost commands' data that is lost as it opens, and one begun where the pools now stand holds the draw, the tile
// dispatch or the execution after it, as the same work alone runs. Alone, each turn meets the same state: where one
// call runs, all three do.
TEST_F(MeshEmulationTest, WorkByTurnsWithLostMeshDrawsRunsWhereItRunsAlone) {
    const WideMeshDraws lead = wideMeshDraws();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2}, 1, {});
    ASSERT_TRUE(lead.pipeline && tile && commands);
    commands->indirectRenderCommandAtIndex(0)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    enum class Work { Draw, TileDispatch, Execution };
    for (const Work work : {Work::Draw, Work::TileDispatch, Work::Execution}) {
        const auto workRun = [&](EncoderKind kind, int meshDraws) {
            return workThatRuns(kind, [&](NVXRenderCommandEncoder& e) {
                lead.encode(e, meshDraws);
                for (int turn = 0; turn < 3; ++turn) {
                    e.setRenderPipelineState(work == Work::TileDispatch ? tile.get() : pipeline.get());
                    switch (work) {
                        case Work::Draw: e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); break;
                        case Work::TileDispatch: e.dispatchThreadsPerTile({8, 8, 1}); break;
                        case Work::Execution: e.executeCommandsInBuffer(commands.get(), NVXRange{0, 1}); break;
                    }
                    e.setRenderPipelineState(lead.pipeline.get());
                    e.drawMeshThreadgroups({1, 1, 1}, {32, 1, 1}, {32, 1, 1});
                }
            });
        };
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            const std::string row =
                "work " + std::to_string(static_cast<int>(work)) + ", kind " + std::to_string(static_cast<int>(kind));
            bool ranAlone = false;
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message() << row << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t alone = workRun(kind, 0);
                EXPECT_TRUE(alone == 0 || alone == 3) << alone;
                ranAlone |= alone == 3;
                EXPECT_EQ(workRun(kind, 4), alone);
            }
            EXPECT_TRUE(ranAlone) << row;
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A resolve target given during the pass, after mesh draws that no command held, is listed where it is listed alone:
// the command that its split opens began the shader data behind the lost commands' data, and one begun where the pools
// now stand holds the target and the draw after it. Colour and depth targets alike. Given while the mesh pipeline is
// still bound, it is listed by a fresh command too, which lists nothing of the mesh stages that the lost draws did: the
// pass's last command resolves where it does alone.
TEST_F(MeshEmulationTest, AResolveTargetGivenAfterLostMeshDrawsIsListedWhereItIsAlone) {
    const NVXRenderPassDescriptor plainPass = pass;
    for (const bool depth : {false, true}) {
        pass = plainPass;
        Ref<NVXTexture> resolve;
        if (depth) {
            (void)useEndOfTileTargetAndMultisampledDepth();
            pass.disableFastClear = true;
            const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
            pass.depthAttachment.texture = target.samples;
            pass.depthAttachment.storeAction = NVXStoreAction::Unknown;
            resolve = target.resolved;
        } else {
            useResolvedMultisampledTarget(NVXPixelFormat::RGBA8Unorm);
            resolve = pass.colorAttachments[0].resolveTexture;
            pass.colorAttachments[0].resolveTexture = nullptr;
            pass.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
        }
        const WideMeshDraws lead = wideMeshDraws();
        meshFunction.buffers.clear();
        ASSERT_TRUE(lead.pipeline);
        for (const bool draws : {true, false}) {
            const auto run = [&](EncoderKind kind, int meshDraws) {
                return passWorkThatRuns(kind, [&](NVXRenderCommandEncoder& e) {
                    lead.encode(e, meshDraws);
                    if (draws) e.setRenderPipelineState(pipeline.get());
                    if (depth) {
                        e.setDepthResolveTexture(resolve.get(), 0, 0, 0);
                        e.setDepthStoreAction(NVXStoreAction::MultisampleResolve);
                    } else {
                        e.setColorResolveTexture(resolve.get(), 0, 0, 0, uint64_t{0});
                        e.setColorStoreAction(NVXStoreAction::MultisampleResolve, 0);
                    }
                    if (draws) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                });
            };
            for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
                const std::string row = std::string(depth ? "depth" : "colour") +
                                        (draws ? ", then a draw" : ", mesh pipeline bound") + ", kind " +
                                        std::to_string(static_cast<int>(kind));
                bool ranAlone = false;
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(testing::Message() << row << ", " << entries << " entries");
                    shrinkResourceList(entries);
                    const WorkRun alone = run(kind, 0);
                    ranAlone |= alone.lastCommandRuns && (alone.work > 0 || !draws);
                    const WorkRun after = run(kind, 4);
                    EXPECT_EQ(after.work, alone.work);
                    EXPECT_EQ(after.lastCommandRuns, alone.lastCommandRuns);
                }
                EXPECT_TRUE(ranAlone) << row;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A depth resolve target given in place of the pass's own while wide mesh buffers are bound: where the list refuses
// it, the command begun once the pass holds the new target may itself be begun behind the refused commands' data. The
// pass stores and resolves wherever it does with one more split after the target.
TEST_F(MeshEmulationTest, AResolveTargetReplacingThePassesOwnResolvesWhereACommandBegunAfterItWould) {
    useResolvedDepthOnlyTarget();
    pass.disableFastClear = true;
    pass.depthAttachment.loadAction = NVXLoadAction::Load;
    const Ref<NVXTexture> replacement = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64).resolved;
    const WideMeshDraws lead = wideMeshDraws();
    meshFunction.buffers.clear();
    ASSERT_TRUE(lead.pipeline);
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        const auto run = [&](bool splitsAfter) {
            const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& encoder) {
                lead.encode(encoder, 0);
                encoder.setRenderPipelineState(pipeline.get());
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder.setDepthResolveTexture(replacement.get(), 0, 0, 0);
                if (splitsAfter) encoder.insertSplit();
            });
            return passEndOf(submission);
        };
        bool ranAfterASplit = false;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << entries << " entries");
            shrinkResourceList(entries);
            const PassEnd given = run(false), splitAfter = run(true);
            ranAfterASplit |= splitAfter.resolveRuns;
            EXPECT_GE(given.lastRuns, splitAfter.lastRuns);
            EXPECT_GE(given.resolveRuns, splitAfter.resolveRuns);
        }
        EXPECT_TRUE(ranAfterASplit);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A parallel pass whose only part lost its command to mesh draws stores its tiles in a fresh command: where the
// restart's own command was begun behind the lost commands' data and lost as it opened, one begun where the pools now
// stand holds the software end of tile, as the pass alone does. Where the mesh pipeline is still bound at the end, a
// fresh command is not lost for the end of tile, which lists nothing of the mesh stages that the lost draws did.
TEST_F(MeshEmulationTest, AParallelPassEndingAfterLostMeshDrawsStoresItsTilesWhereItStoresAlone) {
    (void)useEndOfTileTargetAndMultisampledDepth();
    pass.disableFastClear = true;
    const std::array<WideMeshDraws, 2> leads{wideMeshDraws(true), wideMeshDraws()};
    ASSERT_TRUE(leads[0].pipeline && leads[1].pipeline);
    for (const auto& [lead, rebinds] : {std::pair{&leads[0], true}, std::pair{&leads[0], false},
                                        std::pair{&leads[1], true}, std::pair{&leads[1], false}}) {
        const auto endsOfTileRun = [&](int meshDraws) {
            return workThatRuns(EncoderKind::Parallel, [&](NVXRenderCommandEncoder& e) {
                lead->encode(e, meshDraws);
                if (rebinds) e.setRenderPipelineState(pipeline.get());
            });
        };
        bool ranAlone = false;
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << "wide object stage " << lead->inObjectStage << ", " << (rebinds ? "drawing" : "mesh")
                         << " pipeline bound, " << entries << " entries");
            shrinkResourceList(entries);
            const size_t alone = endsOfTileRun(0);
            ranAlone |= alone == 1;
            EXPECT_EQ(endsOfTileRun(4), alone);
        }
        EXPECT_TRUE(ranAlone) << (rebinds ? "drawing" : "mesh") << " pipeline bound";
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A sampled encoder binds the pipeline at the draw: the bytes set before it are copied while the mesh pipeline is still
// bound, and after mesh draws that no command held, a draw reading them runs wherever it runs alone.
TEST_F(MeshEmulationTest, ASampledDrawReadingBytesAfterLostMeshDrawsRunsWhereItRunsAlone) {
    const WideMeshDraws lead = wideMeshDraws();
    vertexFunction.buffers = {{.index = 5}};
    const Ref<NVXRenderPipelineState> readsBytes = newPipeline();
    ASSERT_TRUE(lead.pipeline && readsBytes);
    const auto drawsRun = [&](uint32_t calls, int meshDraws) {
        testing::internal::CaptureStderr();
        commandBuffer = device().newCommandQueue()->commandBuffer();
        std::vector<uint8_t> ring(64 * 24);
        const Ref<NVXRenderCommandEncoder> e =
            commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 64});
        EXPECT_TRUE(e);
        if (!e) return size_t{0};
        lead.encode(*e, meshDraws);
        e->setRenderPipelineState(readsBytes.get());
        for (uint32_t call = 0; call < calls; ++call) {
            const std::array<uint32_t, 4> bytes{call, 1, 2, 3};
            e->setVertexBytes(bytes.data(), sizeof bytes, 5);
            e->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        e->endEncoding();
        const Submission submission = commit();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t run = 0;
        for (const Command& command : submission.commands)
            if (!command.isSkipped) run += command.stream.draws.size();
        return run;
    };
    for (const uint32_t calls : {1u, 9u}) {
        SCOPED_TRACE(testing::Message() << calls << " calls");
        expectWorkRunsAfterLostMeshDrawsWhereItRunsAlone(
            [&](int meshDraws, uint32_t) { return drawsRun(calls, meshDraws); }, 1);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A visibility mode set after mesh draws that no command held lists the pass's results in a fresh command where its
// split's command, begun behind the lost commands' data, has no room for them: the pass runs the draws of the same
// pass without the setter, and where they run it reports the losses of that pass and no more.
TEST_F(MeshEmulationTest, AVisibilityModeSetAfterLostMeshDrawsReportsNoLossOfItsOwn) {
    const WideMeshDraws lead = wideMeshDraws();
    ASSERT_TRUE(lead.pipeline);
    // Results that the pass accumulates: the setter lists them, and no clear of theirs takes room.
    pass.visibilityResultBuffer = device().newBufferWithLength(4096, {});
    pass.visibilityResultType = NVXVisibilityResultType::Accumulate;
    struct Outcome {
        size_t draws = 0, reports = 0;
    };
    const auto encode = [&](EncoderKind kind, bool setsMode, bool meshBound) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Outcome{};
        NVXRenderCommandEncoder& e = *made.encoder;
        lead.encode(e, 4);
        if (!meshBound) e.setRenderPipelineState(pipeline.get());
        if (setsMode) e.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
        e.setRenderPipelineState(pipeline.get());
        e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Submission submission = endAndCommit(made);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Outcome outcome;
        for (const Command& command : submission.commands)
            if (!command.isSkipped) outcome.draws += command.stream.draws.size();
        constexpr std::string_view kReport = "a render command could not hold all of its work";
        for (size_t at = said.find(kReport); at != std::string::npos; at = said.find(kReport, at + 1))
            ++outcome.reports;
        return outcome;
    };
    bool runsAfterLosses = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool meshBound : {false, true}) {
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << static_cast<int>(kind) << (meshBound ? ", mesh pipeline bound, " : ", ")
                             << entries << " entries");
                shrinkResourceList(entries);
                const Outcome without = encode(kind, false, meshBound), with = encode(kind, true, meshBound);
                EXPECT_EQ(with.draws, without.draws);
                if (without.draws == 0) continue;
                EXPECT_EQ(with.reports, without.reports);
                runsAfterLosses |= without.reports > 0;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(runsAfterLosses);
}

// A mesh draw that the open command has no room for is drawn in the command that the split opens for it; where that
// command began the shader data behind the ended command's nearly full block and moved past it, one split more begins a
// command where the pools now stand, as for every other work that splits for room. So the draw runs wherever the same
// draw given again after it, in the fresh command that its loss begins, runs. Bytes set before the pass's first draw
// move where that block ends; each draw binds buffers of its own, so that each needs a command of its own.
TEST_F(MeshEmulationTest, AMeshDrawRunsWhereTheSameDrawGivenAgainAfterItsLossRuns) {
    constexpr uint32_t kSlots = 10, kRounds = 3;
    for (uint32_t i = 0; i < kSlots; ++i) meshFunction.buffers.push_back({.index = i});
    const std::array<Ref<NVXRenderPipelineState>, 2> pipelines{meshPipeline(false), meshPipeline(true)};
    ASSERT_TRUE(pipelines[0] && pipelines[1]);
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t i = 0; i < kRounds * kSlots; ++i) buffers.push_back(device().newBufferWithLength(4096, {}));
    const std::vector<uint8_t> bytes(4096, 7);
    // The draws that run, by their threadgroup count: draw n has n + 1, and the last repeats the bindings of the one
    // before it. And the emulated commands that run.
    struct Run {
        std::set<uint64_t> draws;
        size_t commands = 0;
    };
    const auto drawsThatRun = [&](EncoderKind kind, const NVXRenderPipelineState& state, uint32_t fills) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Run{};
        NVXRenderCommandEncoder& e = *made.encoder;
        for (uint32_t i = 0; i < fills; ++i) e.setVertexBytes(bytes.data(), bytes.size(), 5);
        e.setRenderPipelineState(const_cast<NVXRenderPipelineState*>(&state));
        for (uint32_t draw = 0; draw <= kRounds; ++draw) {
            const uint32_t round = std::min(draw, kRounds - 1);
            for (uint32_t i = 0; i < kSlots; ++i) e.setMeshBuffer(buffers[round * kSlots + i].get(), 0, i);
            e.drawMeshThreadgroups({draw + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Run run;
        bool marked = false, anyRuns = false;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation) {
                anyRuns = true;
                marked |= command.isFirst;
            }
            run.commands += command.kind == CommandKind::RenderWithEmulation;
            for (const uint64_t record : calledRecords(command))
                run.draws.insert(submission.read(record + kThreadgroupCount, 8).at<uint64_t>(0));
        }
        EXPECT_EQ(marked, anyRuns) << "the first command that runs carries the first-command mark";
        return run;
    };
    bool splitAndRan = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (size_t withObject = 0; withObject < pipelines.size(); ++withObject) {
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                shrinkResourceList(entries);
                for (uint32_t fills = 0; fills <= 7; ++fills) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind " << static_cast<int>(kind) << ", object stage " << withObject << ", "
                                 << entries << " entries, " << fills << " blocks of bytes");
                    const Run run = drawsThatRun(kind, *pipelines[withObject], fills);
                    if (run.draws.contains(kRounds + 1)) {
                        EXPECT_TRUE(run.draws.contains(kRounds))
                            << "the draw given again ran, and its first try did not";
                    }
                    splitAndRan |= run.commands >= 2 && run.draws.size() == kRounds + 1;
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(splitAndRan);
}

// A pipeline that reads many mesh buffers and one that reads a single buffer, drawn by turns under a list that holds
// the wide pipeline's draws nowhere. The wide draws' lost commands leave the shader data in blocks that their openings
// filled, whichever turn it is, so the narrow draw of every turn runs wherever the same narrow draw given again at once
// runs, and not the first turn's only.
TEST_F(MeshEmulationTest, ANarrowMeshDrawAfterEachTurnOfLostWideDrawsRunsWhereItsRepeatRuns) {
    constexpr uint32_t kWideSlots = 30, kNarrowSlot = 4, kTurns = 4;
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) meshFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> wide = meshPipeline(false);
    meshFunction.buffers = {{.index = kNarrowSlot}};
    const Ref<NVXRenderPipelineState> narrow = meshPipeline(false);
    // One that reads the same buffer through two slots, which its list asks for twice.
    meshFunction.buffers = {{.index = kNarrowSlot}, {.index = kNarrowSlot + 1}};
    const Ref<NVXRenderPipelineState> twice = meshPipeline(false);
    ASSERT_TRUE(wide && narrow && twice);
    // The narrow draws that run, by their threadgroup count: turn n draws n + 1, the repeat draws kTurns + 1.
    const auto narrowDrawsThatRun = [&](EncoderKind kind, bool sameBufferTwice, bool repeat) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return std::set<uint64_t>{};
        NVXRenderCommandEncoder& e = *made.encoder;
        for (uint32_t slot = 0; slot < kWideSlots; ++slot) e.setMeshBuffer(buffers[slot].get(), 0, slot);
        if (sameBufferTwice) e.setMeshBuffer(buffers[kNarrowSlot].get(), 0, kNarrowSlot + 1);
        for (uint32_t turn = 0; turn < kTurns; ++turn) {
            e.setRenderPipelineState(wide.get());
            for (int i = 0; i < 2; ++i) e.drawMeshThreadgroups({100, 1, 1}, {32, 1, 1}, {32, 1, 1});
            e.setRenderPipelineState(sameBufferTwice ? twice.get() : narrow.get());
            e.drawMeshThreadgroups({turn + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        }
        if (repeat) e.drawMeshThreadgroups({kTurns + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return threadgroupCountsThatRun(submission);
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool sameBufferTwice : {false, true}) {
            for (uint32_t entries = 1; entries <= 48; ++entries) {
                shrinkResourceList(entries);
                const std::set<uint64_t> once = narrowDrawsThatRun(kind, sameBufferTwice, false);
                if (!narrowDrawsThatRun(kind, sameBufferTwice, true).contains(kTurns + 1)) continue;
                for (uint32_t turn = 0; turn < kTurns; ++turn)
                    EXPECT_TRUE(once.contains(turn + 1))
                        << "kind " << int(kind) << ", same buffer twice " << sameBufferTwice << ", " << entries
                        << " entries: the narrow draw of turn " << turn;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The same turns where the wide pipeline's object stage reads the 30 buffers, with a narrow pipeline with or without an
// object stage, drawn in threadgroups or in threads, with or without object and mesh bytes set each turn that wait for
// the draw. The narrow draw of every turn runs wherever the same draw given again at once runs.
TEST_F(MeshEmulationTest, ANarrowMeshDrawAfterEachTurnOfLostDrawsOfAWideObjectStageRunsWhereItsRepeatRuns) {
    constexpr uint32_t kWideSlots = 30, kNarrowSlot = 4, kObjectBytesSlot = 5, kTurns = 4;
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) objectFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> wide = meshPipeline(true);
    objectFunction.buffers.clear();
    meshFunction.buffers = {{.index = kNarrowSlot}};
    const std::array<Ref<NVXRenderPipelineState>, 2> narrow{meshPipeline(false), meshPipeline(true)};
    ASSERT_TRUE(wide && narrow[0] && narrow[1]);
    struct Row {
        EncoderKind kind;
        bool narrowObject, inThreads, setsBytes;
    };
    // The narrow draws that run, by their threadgroup count: turn n draws n + 1, the repeat draws kTurns + 1.
    const auto narrowDrawsThatRun = [&](const Row& row, bool repeat) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(row.kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return std::set<uint64_t>{};
        NVXRenderCommandEncoder& e = *made.encoder;
        const auto drawNarrow = [&](uint32_t threadgroups) {
            if (row.inThreads) {
                e.drawMeshThreads({32 * threadgroups, 1, 1}, {32, 1, 1}, {32, 1, 1});
            } else {
                e.drawMeshThreadgroups({threadgroups, 1, 1}, {32, 1, 1}, {32, 1, 1});
            }
        };
        for (uint32_t slot = 0; slot < kWideSlots; ++slot) e.setObjectBuffer(buffers[slot].get(), 0, slot);
        for (uint32_t turn = 0; turn < kTurns; ++turn) {
            e.setRenderPipelineState(wide.get());
            for (int i = 0; i < 2; ++i) e.drawMeshThreadgroups({100, 1, 1}, {32, 1, 1}, {32, 1, 1});
            e.setRenderPipelineState(narrow[row.narrowObject].get());
            if (row.setsBytes) {
                const std::array<uint32_t, 4> bytes{turn, 1, 2, 3};
                e.setObjectBytes(bytes.data(), sizeof bytes, kObjectBytesSlot);
                e.setMeshBytes(bytes.data(), sizeof bytes, kNarrowSlot);
            }
            drawNarrow(turn + 1);
        }
        if (repeat) drawNarrow(kTurns + 1);
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return threadgroupCountsThatRun(submission);
    };
    bool checked = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool narrowObject : {false, true}) {
            for (const bool inThreads : {false, true}) {
                for (const bool setsBytes : {false, true}) {
                    const Row row{kind, narrowObject, inThreads, setsBytes};
                    for (uint32_t entries = 1; entries <= 48; ++entries) {
                        shrinkResourceList(entries);
                        if (!narrowDrawsThatRun(row, true).contains(kTurns + 1)) continue;
                        checked |= entries <= kWideSlots;
                        const std::set<uint64_t> once = narrowDrawsThatRun(row, false);
                        for (uint32_t turn = 0; turn < kTurns; ++turn)
                            EXPECT_TRUE(once.contains(turn + 1))
                                << "kind " << int(kind) << ", narrow object stage " << narrowObject << ", threads "
                                << inThreads << ", bytes " << setsBytes << ", " << entries
                                << " entries: the narrow draw of turn " << turn;
                    }
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(checked) << "some list that holds no wide draw holds the narrow draw given again";
}

// The same turns with a narrow draw, direct or indirect, whose pipeline reads object, mesh or fragment bytes set just
// before it, which wait to be copied into the command that holds the draw. The command that a lost wide draw began and
// never used leaves its place in the shader data to the next one, so the narrow draw of every turn runs wherever it
// runs alone.
TEST_F(MeshEmulationTest, ANarrowDrawReadingWaitingStageBytesAfterEachTurnOfLostWideDrawsRunsWhereItRunsAlone) {
    constexpr uint32_t kWideSlots = 30, kBytesSlot = 4, kTurns = 4;
    enum class Stage { Object, Mesh, Fragment };
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) meshFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> wide = meshPipeline(false);
    ASSERT_TRUE(wide);
    meshFunction.buffers.clear();
    const auto narrowReading = [&](Stage stage) {
        const NVXFunctionDescription object = objectFunction, fragment = fragmentFunction;
        (stage == Stage::Object ? objectFunction.buffers
         : stage == Stage::Mesh ? meshFunction.buffers
                                : fragmentFunction.buffers) = {{.index = kBytesSlot}};
        Ref<NVXRenderPipelineState> made = meshPipeline(stage == Stage::Object);
        meshFunction.buffers.clear();
        objectFunction = object;
        fragmentFunction = fragment;
        return made;
    };
    const std::array<Ref<NVXRenderPipelineState>, 3> narrow{narrowReading(Stage::Object), narrowReading(Stage::Mesh),
                                                            narrowReading(Stage::Fragment)};
    ASSERT_TRUE(narrow[0] && narrow[1] && narrow[2]);
    // The indirect draw of turn n reads its grid, n + 1 threadgroups, 16 bytes into the buffer for each turn before.
    const Ref<NVXBuffer> grids = device().newBufferWithLength(4096, {});
    ASSERT_TRUE(grids);
    for (uint32_t turn = 0; turn < kTurns; ++turn) {
        const std::array<uint32_t, 3> grid{turn + 1, 1, 1};
        std::memcpy(static_cast<uint8_t*>(grids->contents()) + 16 * turn, grid.data(), sizeof grid);
    }
    // The narrow draws that run, by their turn: turn n is n + 1.
    const auto narrowDrawsThatRun = [&](EncoderKind kind, Stage stage, bool indirect, bool withWideDraws) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return std::set<uint64_t>{};
        NVXRenderCommandEncoder& e = *made.encoder;
        // Where each turn's narrow draw reads its bytes.
        std::vector<uint64_t> readAt;
        for (uint32_t slot = 0; slot < kWideSlots; ++slot) e.setMeshBuffer(buffers[slot].get(), 0, slot);
        for (uint32_t turn = 0; turn < kTurns; ++turn) {
            if (withWideDraws) {
                e.setRenderPipelineState(wide.get());
                for (int i = 0; i < 2; ++i) e.drawMeshThreadgroups({100, 1, 1}, {32, 1, 1}, {32, 1, 1});
            }
            e.setRenderPipelineState(narrow[static_cast<size_t>(stage)].get());
            const std::array<uint32_t, 4> bytes{turn, 1, 2, 3};
            switch (stage) {
                case Stage::Object: e.setObjectBytes(bytes.data(), sizeof bytes, kBytesSlot); break;
                case Stage::Mesh: e.setMeshBytes(bytes.data(), sizeof bytes, kBytesSlot); break;
                case Stage::Fragment: e.setFragmentBytes(bytes.data(), sizeof bytes, kBytesSlot); break;
            }
            if (indirect) {
                e.drawMeshThreadgroupsWithIndirectBuffer(grids.get(), 16 * turn, {32, 1, 1}, {32, 1, 1});
            } else {
                e.drawMeshThreadgroups({turn + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            }
            const StageBindings& bindings = stage == Stage::Object
                                                ? geometryOf(e).service(GeometryStage::Object).bindings
                                            : stage == Stage::Mesh ? geometryOf(e).service(GeometryStage::Mesh).bindings
                                                                   : made.context->fragmentBindings;
            readAt.push_back(bindings.userTable()->bufferAddresses[kBytesSlot]);
        }
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::set<uint64_t> draws;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const uint64_t record : calledRecords(command)) {
                const Record read = submission.read(record, kDrawRecordBytes);
                draws.insert(indirect ? (read.at<uint64_t>(kIndirectArguments) - grids->gpuAddress()) / 16 + 1
                                      : read.at<uint64_t>(kThreadgroupCount));
            }
        }
        // What each narrow draw that runs reads is its own turn's bytes: no later command began over them.
        for (uint32_t turn = 0; turn < kTurns; ++turn) {
            if (!draws.contains(turn + 1)) continue;
            EXPECT_NE(readAt[turn], 0u) << "turn " << turn;
            if (readAt[turn] != 0) {
                EXPECT_EQ(submission.read(readAt[turn], 4).at<uint32_t>(0), turn) << "turn " << turn;
            }
        }
        return draws;
    };
    bool checked = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const Stage stage : {Stage::Object, Stage::Mesh, Stage::Fragment}) {
            for (const bool indirect : {false, true}) {
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    shrinkResourceList(entries);
                    const std::set<uint64_t> alone = narrowDrawsThatRun(kind, stage, indirect, false);
                    if (alone.size() != kTurns) continue;
                    checked |= entries <= kWideSlots;
                    const std::set<uint64_t> afterLostDraws = narrowDrawsThatRun(kind, stage, indirect, true);
                    for (uint32_t turn = 0; turn < kTurns; ++turn)
                        EXPECT_TRUE(afterLostDraws.contains(turn + 1))
                            << "kind " << int(kind) << ", stage " << int(stage) << (indirect ? ", indirect, " : ", ")
                            << entries << " entries: the narrow draw of turn " << turn;
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(checked) << "some list that holds no wide draw holds the narrow draws alone";
}

// The same turns with a narrow pipeline that reads three slots, under lists where even its draw given again at once
// runs nowhere. Each wide draw is a command lost with it; a draw that no command holds must not take one more split
// each turn past the data blocks, only to be lost again in a command that runs nothing.
TEST_F(MeshEmulationTest, TurnsOfMeshDrawsThatNoCommandHoldsLoseNoFurtherCommandEachTurn) {
    constexpr uint32_t kWideSlots = 30, kWideDraws = 2, kTurns = 10;
    std::vector<Ref<NVXBuffer>> buffers;
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    for (uint32_t slot = 0; slot < kWideSlots; ++slot) meshFunction.buffers.push_back({.index = slot});
    const Ref<NVXRenderPipelineState> wide = meshPipeline(false);
    meshFunction.buffers = {{.index = 4}, {.index = 5}, {.index = 6}};
    const Ref<NVXRenderPipelineState> narrow = meshPipeline(false);
    ASSERT_TRUE(wide && narrow);
    struct Outcome {
        bool repeatRan = false;
        size_t skipped = 0;
    };
    const auto encode = [&](EncoderKind kind, bool repeat) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.encoder);
        if (!made.encoder) return Outcome{};
        NVXRenderCommandEncoder& e = *made.encoder;
        for (uint32_t slot = 0; slot < kWideSlots; ++slot) e.setMeshBuffer(buffers[slot].get(), 0, slot);
        for (uint32_t turn = 0; turn < kTurns; ++turn) {
            e.setRenderPipelineState(wide.get());
            for (uint32_t i = 0; i < kWideDraws; ++i) e.drawMeshThreadgroups({100, 1, 1}, {32, 1, 1}, {32, 1, 1});
            e.setRenderPipelineState(narrow.get());
            e.drawMeshThreadgroups({turn + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        }
        if (repeat) e.drawMeshThreadgroups({kTurns + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
        const Submission submission = endAndCommit(made);
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Outcome outcome;
        for (const Command& command : submission.commands) {
            if (command.isSkipped) {
                ++outcome.skipped;
                continue;
            }
            for (const uint64_t record : calledRecords(command))
                outcome.repeatRan |= submission.read(record + kThreadgroupCount, 8).at<uint64_t>(0) == kTurns + 1;
        }
        return outcome;
    };
    bool checked = false;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            shrinkResourceList(entries);
            if (encode(kind, true).repeatRan) continue;
            checked |= entries > kWideSlots;
            EXPECT_LE(encode(kind, false).skipped, kWideDraws * kTurns + 2)
                << "kind " << int(kind) << ", " << entries << " entries";
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(checked) << "some list past the wide slots holds no narrow draw";
}

namespace {

// Each command of a pass that splits, under any resource list and on every kind of encoder, ends its own emulated pass:
// its header counts the draws that its vertex stream calls from the first record on, and its object stream runs every
// object dispatch of the command before the post-object kernel, once.
TEST_F(MeshEmulationTest, EveryCommandOfASplitPassCountsItsOwnDrawsAndRunsItsObjectWorkFirst) {
    meshFunction.buffers = {{.index = 0}};
    objectFunction.buffers = {{.index = 1}};
    for (const EncoderKind kind : kEncoderKinds) {
        size_t ran = 0;
        for (uint32_t entries = 1; entries <= 48; ++entries) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " entries " << entries);
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            mesh = meshPipeline(true);
            std::vector<Ref<NVXBuffer>> buffers;
            drawMeshesSplittingEveryFourth(made, [&](NVXRenderCommandEncoder& e, uint32_t draw) {
                buffers.push_back(device().newBufferWithLength(1 << 16, {}));
                const std::array<uint32_t, 64> bytes{draw};
                e.setMeshBytes(bytes.data(), sizeof bytes, 0);
                e.setObjectBuffer(buffers.back().get(), 0, 1);
                if (draw % 5 == 4) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            });
            const Submission submission = endAndCommit(made);
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command& command : submission.commands) {
                if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
                ++ran;
                ASSERT_EQ(command.emulation.size(), 3u);
                const Stream& setup = command.emulation[0].stream;
                ASSERT_FALSE(setup.launches.empty());
                const StateLoadProgram* program = setup.programAt(setup.launches[0].stateLoadProgram);
                ASSERT_NE(program, nullptr);
                const std::optional<uint64_t> headerCell = program->pairAt(0), stateCell = program->pairAt(2);
                ASSERT_TRUE(headerCell && stateCell);
                const uint64_t header = submission.read(*headerCell, 8).at<uint64_t>(0);
                const uint64_t state = submission.read(*stateCell, 8).at<uint64_t>(0);
                EXPECT_NE(state, 0u);
                const std::vector<uint64_t> records = calledRecords(command);
                ASSERT_FALSE(records.empty());
                EXPECT_EQ(submission.read(header, 8).at<uint64_t>(0), records[0]);
                EXPECT_EQ(submission.read(header + 8, 4).at<uint32_t>(0), records.size());
                EXPECT_EQ(submission.read(header + 12, 4).at<uint32_t>(0), kRecordsPerChunk);
                for (size_t n = 1; n < records.size(); ++n)
                    EXPECT_EQ(records[n], records[0] + n * kDrawRecordBytes) << n;
                std::string order;
                for (const Launch& launch : command.emulation[1].stream.launches) {
                    if (launch.grid == Size3{64, 3, 1}) order += 'o';
                    if (launch.grid == Size3{32, 1, 1}) order += 'p';
                }
                EXPECT_EQ(order, std::string(records.size(), 'o') + "p");
                EXPECT_EQ(command.body.bytes.size(), kRenderBodyBytes + kPayloadBytes);
            }
        }
        // The four commands of a pass, at least, ran.
        EXPECT_GE(ran, 4u);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A pool buffer for the draw records that comes with less room than a chunk of them: each command's header names the
// record that its first draw placed, and each chunk's records lie one after the other, where the GPU looks for them.
// A buffer too short for the pass splits it where it is full; every draw runs once.
TEST_F(MeshEmulationTest, DrawRecordsInABufferHandedOverWithLessThanAChunkLeftAreFoundThroughTheHeader) {
    for (const int64_t bytesFree : {0, 512, 4096, 20000})
        for (size_t draws : {20, 300, 700}) {
            SCOPED_TRACE(testing::Message() << bytesFree << " bytes free, " << draws << " draws");
            narrowPoolClassBuffer(toUnderlying(Pool::GeometryDraws), bytesFree);
            uint64_t header = 0;
            const Submission submission = drawMeshesAfterASplit(0, draws, header);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t drawn = 0;
            for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation)) {
                const std::vector<uint64_t> called = calledRecords(*command);
                const uint64_t commandHeader = headerRecordOf(submission, *command);
                ASSERT_EQ(submission.read(commandHeader + 8, 4).at<uint32_t>(0), called.size());
                expectRecordsInChunks(submission, commandHeader, called);
                drawn += called.size();
            }
            EXPECT_EQ(drawn, draws);
        }
}

// A pass that begins in a draw-record buffer with room for its few draws, under a resource list that holds that buffer
// and no second one, runs them all: the buffer is not left for another before it is full.
TEST_F(MeshEmulationTest, AShortDrawRecordBufferThatHoldsThePassNeedsNoOther) {
    constexpr size_t kDraws = 12;
    size_t bound = 0;
    for (uint32_t entries = 1; entries <= 48 && bound == 0; ++entries) {
        shrinkResourceList(entries);
        uint64_t header = 0;
        const Submission submission = drawMeshesAfterASplit(0, kDraws, header);
        size_t drawn = 0;
        for (const Command* command : commandsOf(submission, CommandKind::RenderWithEmulation))
            drawn += calledRecords(*command).size();
        if (drawn == kDraws) bound = entries;
    }
    ASSERT_NE(bound, 0u);
    shrinkResourceList(bound);
    narrowPoolClassBuffer(toUnderlying(Pool::GeometryDraws), 20000);
    uint64_t header = 0;
    const Submission submission = drawMeshesAfterASplit(0, kDraws, header);
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = commandsOf(submission, CommandKind::RenderWithEmulation);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<uint64_t> called = calledRecords(*commands[0]);
    EXPECT_EQ(called.size(), kDraws);
    expectRecordsInChunks(submission, header, called);
}

// On every kind of encoder, with direct and indirect draws, a split in the first chunk and one in the second: whatever
// the resource list and however the draw-record buffers are narrowed or refused, each command that runs finds its draws
// through its own header, in chunks of 288 linked one to the next, each record the one of the draw that it calls, and
// no draw runs twice. With room in the list, every draw runs.
TEST_F(MeshEmulationTest, EachEncodersDrawRecordsAreFoundThroughItsHeaderAndChunksUnderAnyListOrRecordBuffer) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    constexpr uint32_t kDraws = 650, kArgumentStride = 16;
    mesh = meshPipeline(true);
    struct Pressure {
        uint32_t entries;
        uint64_t nth, count;  // the draw-record buffers refused; none when `nth` is 0
        int64_t bytesFree;    // of the first draw-record buffer; -1 when it is not narrowed
    };
    std::vector<Pressure> pressures;
    for (uint32_t entries = 1; entries <= 48; ++entries) pressures.push_back({entries, 0, 0, -1});
    // Less than a record, a few records, and a chunk with its link and a little less or more.
    for (const int64_t bytesFree : {0, 104, 512, 4096, 20000, 29952, 29960, 29968})
        for (uint64_t nth = 0; nth <= 3; ++nth)
            for (uint64_t count = 1; count <= (nth ? 2u : 1u); ++count)
                pressures.push_back({HxKernel::kDefaultResourceListCapacity, nth, nth ? count : 0, bytesFree});
    for (const EncoderKind kind : kEncoderKinds)
        for (const Pressure& p : pressures) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << p.entries << " entries, "
                                            << "buffers " << p.nth << " to " << p.nth + p.count - 1
                                            << " refused, first with " << p.bytesFree << " free");
            shrinkResourceList(p.entries);
            testing::internal::CaptureStderr();
            if (p.bytesFree >= 0) narrowPoolClassBuffer(toUnderlying(Pool::GeometryDraws), p.bytesFree);
            if (p.nth) failPoolClassBuffer(toUnderlying(Pool::GeometryDraws), p.nth, p.count);
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            const Ref<NVXResidencySet> residency = device().newResidencySetWithDescriptor({}, nullptr);
            residency->addAllocation(arguments.get());
            residency->commit();
            if (made.commandBuffer4) made.commandBuffer4->useResidencySet(residency.get());
            // Every third draw is indirect, its arguments at its own place; the others give their number plus one as
            // their grid's width.
            for (uint32_t draw = 0; draw < kDraws; ++draw) {
                const bool indirect = draw % 3 == 0;
                const NVXSize grid{draw + 1, 1, 1}, threads{32, 1, 1};
                if (made.encoder4) {
                    if (draw == 0) made.encoder4->setRenderPipelineState(mesh.get());
                    if (indirect) {
                        made.encoder4->drawMeshThreadgroupsWithIndirectBuffer(
                            arguments->gpuAddress() + kArgumentStride * draw, threads, threads);
                    } else {
                        made.encoder4->drawMeshThreadgroups(grid, threads, threads);
                    }
                    if (draw == 100 || draw == 400) made.encoder4->insertSplit();
                } else {
                    if (draw == 0) made.encoder->setRenderPipelineState(mesh.get());
                    if (indirect) {
                        made.encoder->drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), kArgumentStride * draw,
                                                                             threads, threads);
                    } else {
                        made.encoder->drawMeshThreadgroups(grid, threads, threads);
                    }
                    if (draw == 100 || draw == 400) made.encoder->insertSplit();
                }
            }
            const Submission submission = endAndCommit(made);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::map<uint32_t, int> ran;
            for (const Command& command : submission.commands) {
                if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
                const std::vector<uint64_t> called = calledRecords(command);
                const uint64_t header = headerRecordOf(submission, command);
                ASSERT_NE(header, 0u);
                ASSERT_EQ(submission.read(header + 8, 4).at<uint32_t>(0), called.size());
                ASSERT_EQ(submission.read(header + 12, 4).at<uint32_t>(0), kRecordsPerChunk);
                expectRecordsInChunks(submission, header, called);
                for (const uint64_t address : called) {
                    const Record record = submission.read(address, kDrawRecordBytes);
                    ASSERT_EQ(record.at<uint64_t>(kSubStream), 0x90000000u);
                    uint64_t draw = 0;
                    if (record.at<uint8_t>(kIsIndirect) == 1) {
                        EXPECT_EQ(record.at<uint64_t>(kThreadgroupCount), 0u);
                        draw = (record.at<uint64_t>(kIndirectArguments) - arguments->gpuAddress()) / kArgumentStride;
                        EXPECT_EQ(draw % 3, 0u);
                    } else {
                        draw = record.at<uint64_t>(kThreadgroupCount) - 1;
                        EXPECT_NE(draw % 3, 0u);
                    }
                    ++ran[static_cast<uint32_t>(draw)];
                }
            }
            for (const auto& [draw, times] : ran) EXPECT_EQ(times, 1) << "draw " << draw;
            if (p.entries == HxKernel::kDefaultResourceListCapacity || p.entries >= 32) {
                EXPECT_EQ(ran.size(), kDraws);
            }
        }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// An indirect mesh draw that no command can hold, for the entry its arguments take, leaves the narrow draws after it to
// run where they run without it, whether it follows a draw or opens the pass, and whether or not the pipeline has an
// object stage, and on the second sub-encoder of a parallel pass as on the first. The first of them is tried in a
// command begun behind the lost commands' data, whose block it outgrows: as for any draw whose retry finds only that,
// it may be lost, but what its loss teaches does not lose the draws after it. The rows share the device, whose pools
// stand wherever the rows before left them.
TEST_F(MeshEmulationTest, NarrowMeshDrawsAfterALostIndirectMeshDrawRunWhereTheyRunWithoutIt) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 16, {});
    constexpr uint64_t kNarrowDraws = 7, kNone = kNarrowDraws;
    // The narrow draws are numbered from 1; the indirect draw comes before the one numbered `indirectBefore` + 1.
    // On a plain encoder, on the only sub-encoder of a parallel pass, or on the one after a sub-encoder that draws a
    // triangle.
    enum class Where { Plain, Parallel, Follower };
    const auto narrowDrawsThatRun = [&](Where where, uint64_t indirectBefore) {
        const auto draws = [&](NVXRenderCommandEncoder& encoder) {
            encoder.setRenderPipelineState(mesh.get());
            for (uint64_t draw = 0; draw < kNarrowDraws; ++draw) {
                if (draw == indirectBefore)
                    encoder.drawMeshThreadgroupsWithIndirectBuffer(arguments.get(), 16, {32, 1, 1}, {32, 1, 1});
                encoder.drawMeshThreadgroups({draw + 1, 1, 1}, {32, 1, 1}, {32, 1, 1});
            }
        };
        Submission submission;
        if (where == Where::Follower) {
            testing::internal::CaptureStderr();
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const Ref<NVXParallelRenderCommandEncoder> parallel =
                commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            EXPECT_TRUE(parallel);
            if (!parallel) {
                (void)testing::internal::GetCapturedStderr();
                return std::set<uint64_t>{};
            }
            const Ref<NVXRenderCommandEncoder> head = parallel->renderCommandEncoder(),
                                               follower = parallel->renderCommandEncoder();
            head->setRenderPipelineState(pipeline.get());
            head->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            head->endEncoding();
            draws(*follower);
            follower->endEncoding();
            parallel->endEncoding();
            submission = commit();
            const std::string reported = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, reported);
        } else {
            submission = encodeCheckedOfKind(where == Where::Plain ? EncoderKind::Plain : EncoderKind::Parallel, draws);
        }
        std::set<uint64_t> ran;
        for (const Command& command : submission.commands) {
            if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
            for (const uint64_t record : calledRecords(command)) {
                const Record fields = submission.read(record, kDrawRecordBytes);
                if (fields.at<uint8_t>(kIsIndirect) == 0) ran.insert(fields.at<uint64_t>(kThreadgroupCount));
            }
        }
        return ran;
    };
    for (const bool withObjectStage : {true, false}) {
        mesh = meshPipeline(withObjectStage);
        for (const Where where : {Where::Plain, Where::Parallel, Where::Follower})
            for (const uint64_t indirectBefore : {1u, 0u})
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << (withObjectStage ? "object and mesh stages, " : "mesh stage only, ")
                                 << static_cast<int>(where) << ", indirect draw before draw " << indirectBefore + 1
                                 << ", " << entries << " entries");
                    shrinkResourceList(entries);
                    std::set<uint64_t> after = narrowDrawsThatRun(where, indirectBefore),
                                       alone = narrowDrawsThatRun(where, kNone);
                    after.insert(indirectBefore + 1);
                    alone.insert(indirectBefore + 1);
                    EXPECT_EQ(after, alone);
                }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A mesh draw that runs where it is given alone, in a fresh pass after the same pipeline, runs where it is the draw
// whose data the full command's data block cannot take: the split for it opens a command that lists the ended command's
// block beside its own and is lost for that entry as it opens, and one begun past that block holds the draw. On every
// encoder, with 400 draws so that a block boundary falls among them however the data sizes move.
TEST_F(MeshEmulationTest, AMeshDrawThatRunsAloneRunsAsTheDrawThatAFullCommandCannotTake) {
    constexpr uint32_t kEntries = 30;
    constexpr uint64_t kDraws = 400;
    mesh = meshPipeline(true);
    // Draw n has a grid n wide.
    const auto drawsThatRun = [&](EncoderKind kind, uint64_t first, uint64_t last) {
        testing::internal::CaptureStderr();
        EncoderOfKind made = beginEncoderOfKind(kind);
        std::set<uint64_t> ran;
        if (!made.context) {
            (void)testing::internal::GetCapturedStderr();
            return ran;
        }
        constexpr NVXSize kThreads{32, 1, 1};
        for (uint64_t n = first; n <= last; ++n) {
            if (made.encoder4) {
                if (n == first) made.encoder4->setRenderPipelineState(mesh.get());
                made.encoder4->drawMeshThreadgroups({n, 1, 1}, kThreads, kThreads);
            } else {
                if (n == first) made.encoder->setRenderPipelineState(mesh.get());
                made.encoder->drawMeshThreadgroups({n, 1, 1}, kThreads, kThreads);
            }
        }
        const Submission submission = endAndCommit(made);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Command& command : submission.commands) {
            if (command.isSkipped || command.kind != CommandKind::RenderWithEmulation) continue;
            for (const uint64_t address : calledRecords(command))
                ran.insert(submission.read(address, kDrawRecordBytes).at<uint64_t>(kThreadgroupCount));
        }
        return ran;
    };
    shrinkResourceList(kEntries);
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        std::set<uint64_t> given;
        for (uint64_t n = 1; n <= kDraws; ++n) {
            given.insert(n);
            ASSERT_EQ(drawsThatRun(kind, n, n), std::set<uint64_t>{n}) << "draw " << n << " alone";
        }
        std::vector<uint64_t> lost;
        std::ranges::set_difference(given, drawsThatRun(kind, 1, kDraws), std::back_inserter(lost));
        EXPECT_THAT(lost, testing::IsEmpty());
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

}  // namespace

// Commands that inherit buffers read the bytes that the encoder's slot holds when they are called. Bytes set in a
// command lost with the mesh draws before it (before or after the pipeline, or read by a draw first) reach the
// execution of their turn in the command that calls it: the slot names that turn's copy, which holds its bytes at the
// end and is listed there. Under every pressure, on both stages, plain and parallel; each turn runs its own command of
// the buffer, so that a call tells its turn.
TEST_F(MeshEmulationTest, InheritedBytesSetAfterLostMeshDrawsReachTheExecutionOfTheirTurn) {
    constexpr uint32_t kTurns = 4, kBytesSlot = 5;
    const WideMeshDraws lead = wideMeshDraws();
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .inheritBuffers = true}, kTurns, {});
    ASSERT_TRUE(lead.pipeline && commands);
    for (uint32_t index = 0; index < kTurns; ++index)
        commands->indirectRenderCommandAtIndex(index)->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    const auto& impl = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*commands);
    const RenderCommandRecords& records = *impl.renderRecords();
    const Region& area = records.layout[RenderCommandLayout::kDrawRecords];
    const auto turnCalled = [&](uint64_t target) -> std::optional<uint32_t> {
        const uint64_t first = records.gpuBase + area.offset;
        if (target < first || (target - first) % area.stride != 0 || (target - first) / area.stride >= kTurns)
            return std::nullopt;  // a call of a mesh draw
        return static_cast<uint32_t>((target - first) / area.stride);
    };
    enum class Order { BeforeThePipeline, AfterThePipeline, ReadByADraw };
    size_t executionsChecked = 0;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool fragment : {false, true}) {
            for (const Order order : {Order::BeforeThePipeline, Order::AfterThePipeline, Order::ReadByADraw}) {
                for (const int meshDraws : {0, 4}) {
                    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
                        SCOPED_TRACE(testing::Message()
                                     << "kind " << static_cast<int>(kind) << (fragment ? ", fragment" : ", vertex")
                                     << ", order " << static_cast<int>(order) << ", " << meshDraws
                                     << " mesh draws, setting " << setting);
                        applyPressure(setting);
                        testing::internal::CaptureStderr();
                        EncoderOfKind made = beginEncoderOfKind(kind);
                        ASSERT_TRUE(made.encoder);
                        NVXRenderCommandEncoder& e = *made.encoder;
                        const StageBindings& bindings =
                            fragment ? made.context->fragmentBindings : made.context->vertexBindings;
                        std::vector<uint64_t> readAt;
                        for (uint32_t turn = 0; turn < kTurns; ++turn) {
                            lead.encode(e, meshDraws);
                            const std::array<uint32_t, 4> bytes{turn + 100, 1, 2, 3};
                            const auto setBytes = [&] {
                                if (fragment) {
                                    e.setFragmentBytes(bytes.data(), sizeof bytes, kBytesSlot);
                                } else {
                                    e.setVertexBytes(bytes.data(), sizeof bytes, kBytesSlot);
                                }
                            };
                            if (order == Order::BeforeThePipeline) setBytes();
                            e.setRenderPipelineState(pipeline.get());
                            if (order != Order::BeforeThePipeline) setBytes();
                            if (order == Order::ReadByADraw) e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                            e.executeCommandsInBuffer(commands.get(), NVXRange{turn, 1});
                            readAt.push_back(bindings.userTable()->bufferAddresses[kBytesSlot]);
                        }
                        const Submission submission = endAndCommit(made);
                        testing::internal::GetCapturedStderr();
                        failPooledBuffer(0, 0);
                        EXPECT_THAT(submission.problems, testing::IsEmpty());
                        std::set<uint32_t> called;
                        for (const Command& command : submission.commands) {
                            if (command.isSkipped) continue;
                            for (const StreamRecord& record : command.stream.records) {
                                if (record.kind != RecordKind::IndirectCall && record.kind != RecordKind::Call)
                                    continue;
                                const std::optional<uint32_t> turn = turnCalled(record.target);
                                if (!turn) continue;
                                ++executionsChecked;
                                EXPECT_TRUE(called.insert(*turn).second) << "turn " << *turn << " called twice";
                                const uint64_t at = readAt[*turn];
                                EXPECT_NE(at, 0u) << "turn " << *turn;
                                if (at == 0) continue;
                                EXPECT_EQ(submission.read(at, 4).at<uint32_t>(0), *turn + 100) << "turn " << *turn;
                                EXPECT_TRUE(command.usageOf(at).has_value()) << "turn " << *turn;
                            }
                        }
                    }
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(executionsChecked, 4000u);
}
