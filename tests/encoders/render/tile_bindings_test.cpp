#include <nuvra/buffer.h>

#include <cstring>

#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/render/render_fixture.h"

namespace RenderTesting {
namespace {

using TileBindings = RenderPassFixture;

// The tile stage's tables are the ones that its dispatches bind; the draws' stages are left alone.
TEST_F(TileBindings, TileSettersWriteTheTileStagesTablesOnly) {
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& render = contextOf(*encoder);
    const FixedLayoutUserArgumentTable& tile = *render.tileDispatch.bindings.userTable();

    encoder->setTileBuffer(buffer.get(), 16, 2);
    EXPECT_EQ(tile.bufferAddresses[2], buffer->gpuAddress() + 16);
    EXPECT_EQ(tile.bufferLengths[2], 256u);
    encoder->setTileBufferOffset(48, 2);
    EXPECT_EQ(tile.bufferAddresses[2], buffer->gpuAddress() + 48);

    const std::array<uint8_t, 20> bytes{1, 2, 3};
    encoder->setTileBytes(bytes.data(), bytes.size(), 3);
    EXPECT_NE(tile.bufferAddresses[3], 0u);
    EXPECT_EQ(tile.bufferAddresses[3] % 16, 0u);
    EXPECT_EQ(tile.bufferLengths[3], 20u);

    encoder->setTileBuffer(nullptr, 0, 2);
    EXPECT_EQ(tile.bufferAddresses[2], 0u);
    const FixedLayoutUserArgumentTable* const fragment = render.fragmentBindings.userTable();
    EXPECT_TRUE(!fragment || fragment->bufferAddresses[3] == 0);
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, ::testing::IsEmpty());
}

// Tile bytes whose pool is refused a buffer, in the open command and again in the one that the split begins, still
// reach the next tile dispatch, moved by an offset set while they wait; a buffer bound to their slot before the
// dispatch takes their place.
TEST_F(TileBindings, BytesWhosePoolWasRefusedReachTheNextTileDispatch) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3}}});
    ASSERT_TRUE(tile);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    enum class Then { Nothing, Offset, Buffer };
    for (const Then then : {Then::Nothing, Then::Offset, Then::Buffer})
        for (const uint64_t refusals : {1, 4, 8}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(then) << ", " << refusals << " refused");
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
            RenderContext& context = contextOf(*encoder);
            context.common.allocator.retireBuffer(Pool::FragmentData);
            const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14};
            failPooledBuffer(1, refusals);
            encoder->setTileBytes(bytes.data(), bytes.size(), 3);
            failPooledBuffer(0);
            if (then == Then::Offset) encoder->setTileBufferOffset(8, 3);
            if (then == Then::Buffer) encoder->setTileBuffer(buffer.get(), 16, 3);
            encoder->dispatchThreadsPerTile({8, 8, 1});
            const uint64_t address = context.tileDispatch.bindings.userTable()->bufferAddresses[3];
            encoder->endEncoding();

            const Submission submission = commit();
            expectTheSlotHoldsWhatWasBoundLast(
                submission, renderCommands(submission), address,
                then == Then::Buffer ? std::optional(buffer->gpuAddress() + 16) : std::nullopt,
                std::span(bytes).subspan(then == Then::Offset ? 8 : 0, 12));
        }
}

// Tile bytes that fit in no command wait, and each later tile dispatch splits once to place them: the fresh command,
// refused them too, is lost with the dispatch rather than split again into an empty one that runs.
TEST_F(TileBindings, WaitingBytesThatFitNowhereSplitOncePerDispatch) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 3}}});
    ASSERT_TRUE(tile);
    constexpr uint32_t kLaterDispatches = 3;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    uint32_t splits = 0;
    encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t) { ++splits; });
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    const uint64_t poolBytes =
        contextOf(*encoder).common.device.dataBufferParams()[toUnderlying(Pool::FragmentData)].size;
    const std::vector<uint8_t> bytes(poolBytes + 64, 7);
    encoder->setTileBytes(bytes.data(), bytes.size(), 3);
    for (uint32_t dispatch = 0; dispatch < kLaterDispatches; ++dispatch) encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->endEncoding();

    EXPECT_EQ(splits, 1 + kLaterDispatches);
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2 + kLaterDispatches);
    EXPECT_FALSE(commands.front()->isSkipped);
    for (size_t index = 1; index < commands.size(); ++index) EXPECT_TRUE(commands[index]->isSkipped) << index;
}

// Tile bytes that wait at a tools slot give way to a tools buffer set there before the next tile dispatch.
TEST_F(TileBindings, AToolsBufferSetAfterRefusedBytesIsWhatTheNextTileDispatchReads) {
    constexpr uint64_t kTools = 0x0000'0012'3456'7800;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = RenderSlot::kTools}}});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    RenderContext& context = contextOf(*encoder);
    context.common.allocator.retireBuffer(Pool::FragmentData);
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
    failPooledBuffer(1, 6);
    encoder->setTileBytes(bytes.data(), bytes.size(), RenderSlot::kTools);
    failPooledBuffer(0);
    encoder->setToolsDispatchBufferSPI(kTools, 0, NVXRenderStages::Tile);
    encoder->dispatchThreadsPerTile({8, 8, 1});
    EXPECT_EQ(context.tileDispatch.driver.common.buffers.address(RenderSlot::kTools), kTools);
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

// The tile parameters that a tile program reads are the first two tools-dispatch buffers of the tile stage, which also
// go to its driver slots from 67 on, as the third does; the threads per tile after them are the dispatch's.
TEST_F(TileBindings, TheTileParametersThatATileProgramReadsAreItsToolsBuffers) {
    constexpr std::array<uint64_t, 3> kTools{0x0000'0012'3456'7800, 0x0000'00AB'CDEF'0100, 0x0000'0034'5600'0200};
    const Ref<NVXRenderPipelineState> tile =
        tilePipeline({.name = "t", .driverValues = {{0x36}, {0x37}, {0x38}, {0x39}}});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    for (uint32_t index = 0; index < kTools.size(); ++index)
        encoder->setToolsDispatchBufferSPI(kTools[index], index, NVXRenderStages::Tile);
    encoder->dispatchThreadsPerTile({8, 4, 1});
    TileDriverArgumentTable& driver = contextOf(*encoder).tileDispatch.driver;
    for (uint32_t index = 0; index < kTools.size(); ++index) {
        EXPECT_EQ(driver.common.buffers.address(RenderSlot::kTools + index), kTools[index]);
        EXPECT_EQ(driver.common.buffers.secondAddress(RenderSlot::kTools + index), 0u);
    }
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    const StateLoadProgram* const program = stream.fragmentProgramAt(stream.draws[0]);
    ASSERT_NE(program, nullptr);
    std::vector<uint32_t> values;
    for (const auto& [reg, value] : program->uniforms) values.push_back(value);
    // In the order of the program's driver values: the threads per tile, then the two words of the second parameter.
    EXPECT_THAT(values,
                testing::ElementsAre(8u, 4u, static_cast<uint32_t>(kTools[1]), static_cast<uint32_t>(kTools[1] >> 32)));
}

// Only the vertex, fragment, object and mesh samplers carry a custom border colour into their records: the tile
// sampler setters, each form of them, bind the sampler's word and reference and leave the border words alone.
TEST_F(TileBindings, ATileSamplerLeavesTheBorderColourWordsOfItsRecordAlone) {
    const Ref<NVXSamplerState> sampler =
        device().newSamplerStateWithDescriptor({.sAddressMode = NVXSamplerAddressMode::ClampToBorderColor,
                                                .borderColor = NVXSamplerBorderColor::Custom,
                                                .customBorderColorValue = {0x3F800000, 0, 0x3F000000, 0x3F800000},
                                                .pixelFormat = NVXPixelFormat::RGBA32Float});
    ASSERT_TRUE(sampler);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& render = contextOf(*encoder);
    encoder->setFragmentSamplerState(sampler.get(), 2);
    const SamplerRecord& fragment = render.fragmentBindings.userTable()->samplers[2];
    ASSERT_NE(fragment.borderColor, (std::array<uint64_t, 2>{}));

    NVXSamplerState* const range[] = {sampler.get(), sampler.get()};
    const float minimums[] = {0.5f, 0.5f}, maximums[] = {2.0f, 2.0f};
    encoder->setTileSamplerState(sampler.get(), 2);
    encoder->setTileSamplerState(sampler.get(), 0.5f, 2.0f, 3);
    encoder->setTileSamplerStates(range, 4);
    encoder->setTileSamplerStates(range, minimums, maximums, 6);
    for (const uint32_t slot : {2u, 3u, 4u, 5u, 6u, 7u}) {
        const SamplerRecord& tile = render.tileDispatch.bindings.userTable()->samplers[slot];
        EXPECT_EQ(tile.reference, fragment.reference) << slot;
        EXPECT_NE(tile.word, 0u) << slot;
        EXPECT_EQ(tile.borderColor, (std::array<uint64_t, 2>{})) << slot;
    }
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}
}  // namespace
}  // namespace RenderTesting

namespace RenderTesting {
namespace {

// A tile dispatch that finds the list full goes on in a new command, as a draw does: every buffer that its program
// reads, its own bindings and the device's state tables alike, lies in memory that the command that runs it lists,
// at any list length.
TEST_F(TileBindings, ATileDispatchThatAFullListMovesListsWhatItsProgramReads) {
    for (const bool readsTables : {false, true}) {
        SCOPED_TRACE(readsTables ? "reads the state tables" : "reads its own buffer");
        NVXFunctionDescription function{.name = "t", .buffers = {{.index = 0}}};
        if (readsTables) std::ranges::copy(imageTableBindings(), std::back_inserter(function.buffers));
        const Ref<NVXRenderPipelineState> tile = tilePipeline(function);
        ASSERT_TRUE(tile);
        const auto live = Testing::texturesThatOutgrowTheImageStates(device());
        std::vector<Ref<NVXBuffer>> buffers;
        for (int i = 0; i < 8; ++i) buffers.push_back(device().newBufferWithLength(1 << 20, {}));
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            commandBuffer = device().newCommandQueue()->commandBuffer();
            const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
            encoder->setRenderPipelineState(tile.get());
            for (const auto& buffer : buffers) {
                encoder->setTileBuffer(buffer.get(), 0, 0);
                encoder->dispatchThreadsPerTile({8, 8, 1});
            }
            encoder->endEncoding();
            const Submission submission = commit();
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
        }
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    }
}

// Tables that move between a draw and a tile dispatch, and again before a split, are listed by the command that reads
// them, for the dispatch and for the draws around it, in the plain, parallel and sampled encoders.
TEST_F(TileBindings, TablesThatMoveBetweenDrawsAndTileDispatchesAreListedWhereTheyAreRead) {
    const auto reader = tableReadingPipeline();
    const Ref<NVXRenderPipelineState> tile = tableReadingTilePipeline();
    ASSERT_TRUE(reader && tile);
    std::vector<Ref<NVXTexture>> live;
    std::vector<uint8_t> ring(24 * 64);
    for (const auto& [kind, retained] : {std::pair{0, false}, std::pair{1, true}, std::pair{2, false}}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << (retained ? " retained" : " unretained"));
        const Ref<NVXCommandQueue> queue = device().newCommandQueue();
        commandBuffer = retained ? queue->commandBuffer() : queue->commandBufferWithUnretainedReferences();
        Ref<NVXParallelRenderCommandEncoder> parallel;
        Ref<NVXRenderCommandEncoder> encoder;
        if (kind == 1) {
            parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            encoder = parallel->renderCommandEncoder();
        } else if (kind == 2) {
            encoder = commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 64});
        } else {
            encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        }
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(reader.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        Testing::addTexturesThatOutgrowTheImageStates(device(), live, live.size() + 1400);
        encoder->setRenderPipelineState(tile.get());
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->setRenderPipelineState(reader.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(tile.get());
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->insertSplit();
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->setRenderPipelineState(reader.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        if (parallel) parallel->endEncoding();
        testing::internal::CaptureStderr();
        const Submission submission = commit();
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_GE(submission.draws().size(), 6u);
    }
}

// A draw and a tile dispatch whose pools are refused a buffer, at each allocation in turn, after the tables moved: the
// work goes on in a new command, which lists the tables that its programs read.
TEST_F(TileBindings, RefusedPoolBuffersAfterTheTablesMovedLeaveNoTableUnlisted) {
    const auto reader = tableReadingPipeline();
    const Ref<NVXRenderPipelineState> tile = tableReadingTilePipeline();
    ASSERT_TRUE(reader && tile);
    std::vector<Ref<NVXTexture>> live;
    Testing::addTexturesThatOutgrowTheImageStates(device(), live, 1400);
    for (const bool retained : {true, false})
        for (uint64_t nth = 1; nth <= 24; ++nth) {
            SCOPED_TRACE(testing::Message() << nth << (retained ? " retained" : " unretained"));
            const Ref<NVXCommandQueue> queue = device().newCommandQueue();
            commandBuffer = retained ? queue->commandBuffer() : queue->commandBufferWithUnretainedReferences();
            const auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
            encoder->setRenderPipelineState(reader.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            if (nth == 12) Testing::addTexturesThatOutgrowTheImageStates(device(), live, 2 * live.size());
            failPooledBuffer(nth % 6 + 1, nth / 6 + 1);
            for (int i = 0; i < 3; ++i) {
                encoder->setRenderPipelineState(tile.get());
                encoder->dispatchThreadsPerTile({8, 8, 1});
                encoder->setRenderPipelineState(reader.get());
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            failPooledBuffer(0);
            encoder->endEncoding();
            testing::internal::CaptureStderr();
            const Submission submission = commit();
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
        }
}

}  // namespace
}  // namespace RenderTesting
