// Tile dispatches, patch draws and the visibility clear of render passes, read back from what the kernel received.
#include <nuvra/buffer.h>
#include <nuvra/sarvel.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>

#include "base/host_memory.h"
#include "base/settings.h"
#include "command/zvka_barrier_tracker.h"
#include "compiler/compiler_core.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_fast_clear_arguments.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "hardware/zvka_depth_stencil_registers.h"
#include "hardware/zvka_driver_draw_records.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_render_command.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "pipelines/zvka_render_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_rate_map.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/blit/driver_program_key.h"
#include "tests/encoders/common/compressed_surface.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;

namespace {

constexpr uint32_t kTileDispatchPrimitive = 0xD;

// Whether `program` loads `value` into one of its uniforms.
bool loadsValue(const StateLoadProgram& program, uint32_t value) {
    return std::ranges::any_of(program.uniforms, [&](const auto& uniform) { return uniform.second == value; });
}
// Whether `program` loads both halves of `address`.
bool loadsAddress(const StateLoadProgram& program, uint64_t address) {
    return loadsValue(program, low32(address)) && loadsValue(program, high32(address));
}

// Calls of one kind, three after visibility clears for every resource list of 1 to 64 entries, which the buffers that
// the encoder uses fill. A call that its command cannot hold, even after a split, gives no batch range, although the
// clear that begins the split's new command has moved the sequence on: every range belongs to a call that runs, and
// holds at most the call and that clear.
class BatchRangeFixture : public RenderPassFixture {
protected:
    using Call = std::function<void(NVXRenderCommandEncoder&)>;

    void expectRangesOnlyForCallsThatRun(const Call& prepare, const Call& call, bool (*isCall)(const Draw&)) {
        const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
        pass.visibilityResultBuffer = results;
        pass.visibilityResultType = NVXVisibilityResultType::Reset;
        std::vector<Ref<NVXBuffer>> used;
        for (int i = 0; i < 24; ++i) used.push_back(device().newBufferWithLength(1 << 16, {}));
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            prepare(*encoder);
            for (const Ref<NVXBuffer>& buffer : used)
                encoder->useResource(buffer.get(), NVXResourceUsage::Read, NVXRenderStages::Vertex);
            size_t ranges = 0;
            for (int i = 0; i < 3; ++i) {
                encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * i);
                call(*encoder);
                uint32_t first = 0, last = 0;
                if (encoder->commandBatchIdRangeMin(&first, &last)) {
                    ++ranges;
                    EXPECT_LE(first, last) << "call " << i;
                    EXPECT_LT(last - first, 2u) << "call " << i << ": " << first << " to " << last;
                }
            }
            encoder->endEncoding();
            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t ran = 0;
            for (const Command* command : renderCommands(submission)) {
                if (!command->isSkipped)
                    ran += std::count_if(command->stream.draws.begin(), command->stream.draws.end(), isCall);
            }
            EXPECT_EQ(ranges, ran) << "a call that does not run has a range";
        }
    }
};

class TileDispatchTest : public BatchRangeFixture {
protected:
    static void fillList(NVXRenderCommandEncoder& encoder) {
        contextOf(encoder).common.kernelResourceList.validity = 0;
    }
    // `fill` leaves the list full, or makes the dispatch find it so. The pass stores its target, or may not split
    // otherwise: its target is memoryless, or its draw's pipeline carries an ISP identity.
    void expectAFullListToSplitEvenAMemorylessPass(const Call& dispatch, const Call& fill = fillList) {
        const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
        const Ref<NVXRenderPipelineState> identified =
            newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
        for (const std::string_view pass : {"stored", "ISP identity", "memoryless"}) {
            SCOPED_TRACE(pass);
            const bool memoryless = pass == "memoryless";
            if (memoryless) useMemorylessColorTarget();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            ASSERT_EQ(encoder->isMemorylessRender(), memoryless);
            if (pass == "ISP identity") encoder->setRenderPipelineState(identified.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->setRenderPipelineState(tile.get());
            fill(*encoder);
            dispatch(*encoder);
            failPooledBuffer(0);
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_FALSE(commands[0]->isSkipped);
            EXPECT_FALSE(commands[0]->stream.draws.empty());
            EXPECT_TRUE(tileDraws(*commands[0]).empty());
            EXPECT_FALSE(commands[1]->isSkipped);
            EXPECT_EQ(tileDraws(*commands[1]).size(), 1u);
        }
    }
    static std::vector<Draw> tileDraws(const Command& command) {
        std::vector<Draw> draws;
        for (const Draw& draw : command.stream.draws) {
            if (draw.primitiveCode == kTileDispatchPrimitive) draws.push_back(draw);
        }
        return draws;
    }
    // Of two commands, the first holds no tile dispatch and lists no group; the second holds the one dispatch and lists
    // its one group.
    template <class Commands>
    static void expectTheDispatchInTheSecondCommandAlone(const Commands& commands) {
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_TRUE(tileDraws(*commands[0]).empty());
        EXPECT_TRUE(commands[0]->resourceGroups.empty());
        EXPECT_EQ(tileDraws(*commands[1]).size(), 1u);
        EXPECT_EQ(commands[1]->resourceGroups.size(), 1u);
    }
    // A tile dispatch that its command cannot hold gives no batch range, as a draw does.
    void expectRangesOnlyForDispatchesThatRun() {
        const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
        const Call bind = [&](NVXRenderCommandEncoder& encoder) { encoder.setRenderPipelineState(tile.get()); };
        const std::pair<const char*, Call> dispatches[] = {
            {"whole",
             [](NVXRenderCommandEncoder& encoder) {
                 encoder.dispatchThreadsPerTile({8, 8, 1});
             }},
            {"region",
             [](NVXRenderCommandEncoder& encoder) {
                 encoder.dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 64, 1}});
             }},
            {"layer",
             [](NVXRenderCommandEncoder& encoder) {
                 encoder.dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 64, 1}}, 0);
             }},
        };
        for (const auto& [name, dispatch] : dispatches) {
            SCOPED_TRACE(name);
            expectRangesOnlyForCallsThatRun(
                bind, dispatch, [](const Draw& draw) { return draw.primitiveCode == kTileDispatchPrimitive; });
        }
    }
};

// Binding a pipeline notes what its programs need of scratch and what they write.
using PipelineBindingTest = TileDispatchTest;

TEST_F(PipelineBindingTest, EachStageThatSpillsIsTracedWithItsScratchSize) {
    constexpr uint32_t kDeviceTraceClass = 128, kVertexScratch = 131, kFragmentScratch = 195, kTileScratch = 451;
    vertexFunction.spillBytes = 512;
    const Ref<NVXRenderPipelineState> vertexSpills = newPipeline();
    vertexFunction.spillBytes = 0;
    fragmentFunction.spillBytes = 256;
    const Ref<NVXRenderPipelineState> fragmentSpills = newPipeline();
    const Ref<NVXRenderPipelineState> tileSpills = tilePipeline({.name = "t", .spillBytes = 128});
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "u"});
    ASSERT_TRUE(vertexSpills && fragmentSpills && tileSpills && tile);
    Platform::startTracing();
    Platform::takeRecordedEvents();

    const Ref<NVXRenderCommandEncoder> encoder = begin();  // binds the fixture's pipeline, which spills nowhere
    for (NVXRenderPipelineState* bound : {vertexSpills.get(), tile.get(), fragmentSpills.get(), tileSpills.get()})
        encoder->setRenderPipelineState(bound);
    encoder->endEncoding();
    commit();

    std::vector<std::pair<uint32_t, uint64_t>> scratch;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.eventClass == kDeviceTraceClass &&
            (event.code == kVertexScratch || event.code == kFragmentScratch || event.code == kTileScratch))
            scratch.emplace_back(event.code, event.arguments[2]);
    }
    EXPECT_THAT(scratch, testing::ElementsAre(std::pair(kVertexScratch, 512u), std::pair(kFragmentScratch, 256u),
                                              std::pair(kTileScratch, 128u)));
}

// A stage's spill descriptor names the device's utility program, which the kernel starts to set up its scratch.
TEST_F(PipelineBindingTest, EachSpillDescriptorNamesTheUtilityProgram) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    constexpr size_t kFragmentSpill = offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common) +
                                      offsetof(ZVK3DCommandCommonRec, spill);
    vertexFunction.spillBytes = 512;
    fragmentFunction.spillBytes = 256;
    const Ref<NVXRenderPipelineState> spills = newPipeline();
    ASSERT_TRUE(spills);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(spills.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const uint64_t utility = Device::of(device()).utilityPrograms().utilityAddress;
    for (const size_t descriptor : {kVertexSpill, kFragmentSpill}) {
        const ZVKSpillDesc spill = commands[0]->body.at<ZVKSpillDesc>(descriptor);
        EXPECT_NE(spill.slotsPerClass, decltype(spill.slotsPerClass){});
        EXPECT_EQ(spill.utilityProgramAddress, utility);
    }
}

TEST_F(PipelineBindingTest, TheEncoderNotesFragmentAndTileProgramsThatWrite) {
    const Ref<NVXRenderPipelineState> tileReads = tilePipeline({.name = "t", .buffers = {{.index = 0}}});
    const Ref<NVXRenderPipelineState> tileWrites =
        tilePipeline({.name = "u", .buffers = {{.index = 0, .written = true}}});
    fragmentFunction.buffers = {{.index = 1, .written = true}};
    const Ref<NVXRenderPipelineState> fragmentWrites = newPipeline();
    ASSERT_TRUE(tileReads && tileWrites && fragmentWrites);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->setRenderPipelineState(tileReads.get());
    EXPECT_FALSE(context.fragmentWritesResources);
    EXPECT_FALSE(context.accumulatedFragmentFlag);
    encoder->setRenderPipelineState(tileWrites.get());
    EXPECT_TRUE(context.accumulatedFragmentFlag);
    EXPECT_FALSE(context.fragmentWritesResources);
    encoder->setRenderPipelineState(fragmentWrites.get());
    EXPECT_TRUE(context.fragmentWritesResources);
    encoder->endEncoding();
    commit();
}

// What a binding leaves for the next draw to emit: a pipeline bound again after another emits its stages again;
// coverage other than the default is written for the fragments, the default only stored; a change of rasterization
// rewrites the control word, an equal pipeline does not; without a fragment function, and after a tile pipeline,
// there is no program state to emit for the stages that are not there.
TEST_F(PipelineBindingTest, ABindingLeavesTheNextDrawWhatChanged) {
    const Ref<NVXRenderPipelineState> same = newPipeline();
    const Ref<NVXRenderPipelineState> covered =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.sampleCoverage = 0.5f; });
    const Ref<NVXRenderPipelineState> masked =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.sampleMask = 0xF; });
    const Ref<NVXRenderPipelineState> unrasterized =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterizationEnabled = false; });
    const Ref<NVXRenderPipelineState> fragmentless =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.fragmentFunction = nullptr; });
    vertexFunction.name = "other vertex";
    const Ref<NVXRenderPipelineState> otherVertex = newPipeline();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(same && covered && masked && unrasterized && fragmentless && otherVertex && tile);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    constexpr uint16_t kCoverageValues = 1 << 1;
    const auto bindAfterADraw = [&](NVXRenderPipelineState* bound) {
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_EQ(context.dirty.word, 0u);
        encoder->setRenderPipelineState(bound);
        return context.dirty.word;
    };

    // Pipeline A, then B, then A again: each bind marks the stages that it changes.
    for (NVXRenderPipelineState* bound : {otherVertex.get(), pipeline.get()}) {
        const uint64_t word = bindAfterADraw(bound);
        EXPECT_EQ(word & (RenderDirty::kVertexState | RenderDirty::kAmplification | RenderDirty::kISPState),
                  RenderDirty::kVertexState | RenderDirty::kAmplification | RenderDirty::kISPState);
    }
    // An equal pipeline rasterizes as the bound one does.
    EXPECT_EQ(bindAfterADraw(same.get()) & RenderDirty::kCullState, 0u);

    for (NVXRenderPipelineState* bound : {covered.get(), masked.get()}) {
        SCOPED_TRACE(bound == covered.get() ? "coverage" : "mask");
        EXPECT_NE(bindAfterADraw(bound) & RenderDirty::kFragmentArguments, 0u);
        EXPECT_EQ(context.dirty.fragmentValues & kCoverageValues, kCoverageValues);
        context.dirty.fragmentValues = 0;
        bindAfterADraw(pipeline.get());
        EXPECT_EQ(context.fragmentDriver.sampleCoverage, 1.0f);
        EXPECT_EQ(context.fragmentDriver.sampleMask, 0xFFFFFFFFu);
        EXPECT_EQ(context.dirty.fragmentValues & kCoverageValues, 0);
    }

    EXPECT_NE(bindAfterADraw(unrasterized.get()) & RenderDirty::kCullState, 0u);
    EXPECT_FALSE(context.fixedFunction.isRasterizationEnabled);
    EXPECT_NE(bindAfterADraw(pipeline.get()) & RenderDirty::kCullState, 0u);
    EXPECT_TRUE(context.fixedFunction.isRasterizationEnabled);

    EXPECT_EQ(bindAfterADraw(fragmentless.get()) & RenderDirty::kFragmentState, 0u);
    EXPECT_EQ(context.fragmentVariant(), nullptr);
    const uint64_t afterTile = bindAfterADraw(tile.get());
    EXPECT_EQ(afterTile & (RenderDirty::kVertexState | RenderDirty::kFragmentState), 0u);
    EXPECT_EQ(context.vertexVariant(), nullptr);
    EXPECT_EQ(context.fragmentVariant(), nullptr);
    encoder->endEncoding();
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

// A tile pipeline between two render pipelines leaves the rasterization that the draws had: the second is compared
// with what the encoder holds, not with the tile pipeline. Each row binds the first, draws, binds the tile pipeline
// and then the second.
TEST_F(PipelineBindingTest, ATilePipelineBetweenTwoLeavesTheRasterizationOfTheOneBefore) {
    const Ref<NVXRenderPipelineState> unrasterized =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterizationEnabled = false; });
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(unrasterized && tile);
    struct Row {
        const char* name;
        NVXRenderPipelineState* first;
        NVXRenderPipelineState* second;
        bool rasterizes;
    };
    for (const Row& row : {Row{"then rasterizing", unrasterized.get(), pipeline.get(), true},
                           Row{"then not", pipeline.get(), unrasterized.get(), false}}) {
        SCOPED_TRACE(row.name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        encoder->setRenderPipelineState(row.first);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(tile.get());
        encoder->setRenderPipelineState(row.second);
        EXPECT_NE(context.dirty.word & RenderDirty::kCullState, 0u);
        EXPECT_EQ(context.fixedFunction.isRasterizationEnabled, row.rasterizes);
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// Draws take their raster block from the last render pipeline bound, never from a tile pipeline: a draw under a tile
// pipeline, in the new command of a split, leaves for the next pipeline that rasterizes as the one before it the block
// that both have.
TEST_F(PipelineBindingTest, DrawsAfterASplitUnderATilePipelineHaveTheirPipelinesRasterBlock) {
    const auto unrasterized = [&] {
        return newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterizationEnabled = false; });
    };
    const Ref<NVXRenderPipelineState> first = unrasterized(), second = unrasterized();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(first && second && tile);
    const CullTokenIndirect expected = ZVKW9XFamilyRenderPipeline::implOf(*second).cull_state;
    ASSERT_FALSE(expected == ZVKW9XFamilyRenderPipeline::implOf(*tile).cull_state);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(first.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 10, 3);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 15, 3);
    encoder->setRenderPipelineState(second.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 20, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());

    constexpr uint32_t kRasterBlockHeader = CullTokenIndirect{}.header;
    bool drawn = false;
    for (const Command* command : renderCommands(submission)) {
        std::optional<std::vector<uint32_t>> raster;
        for (const StreamRecord& record : command->stream.records) {
            if (record.kind == RecordKind::StateBlock && record.block.size() == 3 &&
                record.block[0] == kRasterBlockHeader)
                raster = record.block;
            if (record.kind != RecordKind::Draw || record.words.size() < 4 || record.words[3] != 20) continue;
            drawn = true;
            ASSERT_TRUE(raster);
            EXPECT_EQ((*raster)[2], expected.ctl);
        }
    }
    EXPECT_TRUE(drawn);
}

// A draw under a tile pipeline runs behind the raster block of the last render pipeline bound, or of none before any,
// so it closes the pass's control-mask type only when that block rasterises, whatever the tile pipeline's own flag.
TEST_F(PipelineBindingTest, ADrawUnderATilePipelineClosesTheControlMaskTypeOnlyWhenItsDrawsRasterise) {
    const Ref<NVXRenderPipelineState> unrasterized =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.rasterizationEnabled = false; });
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(unrasterized && tile);
    ASSERT_TRUE(ZVKW9XFamilyRenderPipeline::implOf(*tile).rasterization_enabled);
    struct Row {
        const char* name;
        NVXRenderPipelineState* before;
        bool open;
    };
    for (const Row& row : {Row{"after a pipeline that does not rasterise", unrasterized.get(), true},
                           Row{"before any render pipeline", nullptr, false},
                           Row{"after a rasterising pipeline", pipeline.get(), false}}) {
        SCOPED_TRACE(row.name);
        if (!commandBuffer) commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        const RenderContext& context = contextOf(*encoder);
        if (row.before) {
            encoder->setRenderPipelineState(row.before);
            if (row.before != pipeline.get()) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            ASSERT_TRUE(context.dirty.flags & RenderDirtyBits::kPassControlMaskType);
        }
        encoder->setRenderPipelineState(tile.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_EQ((context.dirty.flags & RenderDirtyBits::kPassControlMaskType) != 0, row.open);
        encoder->endEncoding();
        commit();
    }
}

// Tile programs read the pass's block, with its sample positions, as the draws' stages do: in every command.
TEST_F(TileDispatchTest, TheTileStageHasThePerPassBlockOfEachCommand) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    std::vector<uint64_t> blocks;
    for (int command = 0; command < 2; ++command) {
        if (command) encoder->insertSplit();
        const uint64_t block = context.vertexDriver.buffers.address(RenderSlot::kPassBlock);
        EXPECT_NE(block, 0u);
        EXPECT_EQ(context.fragmentDriver.common.buffers.address(RenderSlot::kPassBlock), block);
        EXPECT_EQ(context.tileDispatch.driver.common.buffers.address(RenderSlot::kPassBlock), block);
        blocks.push_back(block);
    }
    EXPECT_NE(blocks[0], blocks[1]);
    encoder->endEncoding();
    commit();
}

// A tile dispatch that finds the list full names no sampler table in the command that could not list it; the command
// that holds the dispatch lists the table and names it.
TEST_F(TileDispatchTest, OnlyACommandThatListsTheSamplerTableNamesItForATileDispatch) {
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({.maxAnisotropy = 1});
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(sampler && tile);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    fillTheListUntilASplit(contextOf(*encoder));
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_FALSE(commands.empty());
    for (const Command* command : commands) {
        const uint64_t table = command->body.at<uint64_t>(0x808);
        if (!tileDraws(*command).empty()) {
            EXPECT_NE(table, 0u) << "the command that holds the dispatch";
        }
        if (table) {
            EXPECT_EQ(command->usageOf(table), ResourceUsage::kDriverInternal);
        }
    }
}

TEST_F(TileDispatchTest, DrawsOneTriangleForAWholeTileAndThreeVerticesForEachTileOtherwise) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    const uint64_t width = encoder->tileWidth(), height = encoder->tileHeight();
    ASSERT_EQ(width, 32u);
    ASSERT_EQ(height, 32u);
    encoder->dispatchThreadsPerTile({width, height, 1});
    encoder->dispatchThreadsPerTile({8, 8, 1});
    // It starts inside a tile, so it touches two in each direction.
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{30, 30, 0}, {4, 4, 1}}, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].count, 3u);
    EXPECT_EQ(draws[0].instanceCount, 1u);
    EXPECT_EQ(draws[1].count, 3u * 8 * 4);  // 256 x 128 pixels
    EXPECT_EQ(draws[2].count, 3u * 2 * 2);
    EXPECT_EQ(draws[2].instanceCount, 1u);
    EXPECT_EQ(commands[0]->stream.records.back().kind, RecordKind::End);
}

// Tiles past the 256 x 128 target are outside the dispatch's scissor. A region so far larger than the target that the
// draw's vertex count cannot hold its tiles covers the target's 8 x 4 tiles instead: counted whole, 65,536 x 65,536
// tiles or 2^32 columns would be no vertex at all. A region whose tiles can be counted keeps them all.
TEST_F(TileDispatchTest, ARegionLargerThanTheTargetCoversTheTargetsTiles) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    const struct {
        NVXRegion region;
        uint32_t vertices;
    } cases[] = {
        {{{0, 0, 0}, {uint64_t{1} << 21, uint64_t{1} << 21, 1}}, 3 * 8 * 4},
        {{{0, 0, 0}, {uint64_t{1} << 37, 32, 1}}, 3 * 8 * 1},
        {{{200, 100, 0}, {~uint64_t{0}, ~uint64_t{0}, 1}}, 3 * 2 * 1},
        {{{300, 0, 0}, {64, 64, 1}}, 3 * 3 * 2},
    };
    for (const auto& row : cases) encoder->dispatchThreadsPerTile({8, 8, 1}, row.region);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), std::size(cases));
    for (size_t i = 0; i < draws.size(); ++i) EXPECT_EQ(draws[i].count, cases[i].vertices) << "region " << i;
}

// A region that starts 2^32 + 1 tiles along lies wholly past the target: its first tile, cut to 32 bits, would be the
// target's second one. It keeps none of the target's tiles, whether its threads fill a tile or not.
TEST_F(TileDispatchTest, ARegionPastTheCountableTilesCoversNoTileOfTheTarget) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const TileDispatchRegions& tiles = contextOf(*encoder).tileDispatch.encoder().driverTable().regions;
    encoder->setRenderPipelineState(tile.get());
    const uint64_t far = ((uint64_t{1} << 32) + 1) * 32;
    for (const uint64_t threads : {8, 32}) {
        encoder->dispatchThreadsPerTile({threads, threads, 1}, {{far, 0, 0}, {32, 32, 1}});
        EXPECT_EQ(tiles.tileCountX[0], 0u) << threads << " threads, columns from " << tiles.firstColumn[0];
        encoder->dispatchThreadsPerTile({threads, threads, 1}, {{0, far, 0}, {32, 32, 1}});
        EXPECT_EQ(tiles.tileCountY[0], 0u) << threads << " threads, rows from " << tiles.firstRow[0];
    }
    encoder->endEncoding();
    commit();
}

// In a pass of 3 layers a dispatch without an array index runs once for each layer, at layer 0 of the program's table;
// one with an index runs once, at that layer.
TEST_F(TileDispatchTest, ADispatchRunsForEveryLayerUnlessGivenOne) {
    NVXTextureDescriptor layered = layeredMultisampleTarget(NVXPixelFormat::RGBA8Unorm, 3);
    layered.textureType = NVXTextureType::Type2DArray;
    layered.sampleCount = 1;
    pass.colorAttachments[0].texture = device().newTextureWithDescriptor(layered);
    pass.renderTargetArrayLength = 3;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderTileDispatchEncoderGen2& tiles = contextOf(*encoder).tileDispatch.encoder();
    encoder->setRenderPipelineState(tile.get());
    const NVXRegion region{{0, 0, 0}, {64, 64, 1}};
    encoder->dispatchThreadsPerTile({8, 8, 1});
    EXPECT_EQ(tiles.driverTable().renderTargetArrayIndex, 0u);
    encoder->dispatchThreadsPerTile({8, 8, 1}, region, 2);
    EXPECT_EQ(tiles.driverTable().renderTargetArrayIndex, 2u);
    encoder->dispatchThreadsPerTile({32, 32, 1}, region);
    EXPECT_EQ(tiles.driverTable().renderTargetArrayIndex, 0u);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(std::tie(draws[0].count, draws[0].instanceCount), std::tuple(3u * 8 * 4, 3u));
    EXPECT_EQ(std::tie(draws[1].count, draws[1].instanceCount), std::tuple(3u * 2 * 2, 1u));
    EXPECT_EQ(std::tie(draws[2].count, draws[2].instanceCount), std::tuple(3u, 3u));
}

// The fixed state in force at a dispatch of a 256 x 128 pass: the vertex stage's outputs, the two constant blocks and
// one viewport over the whole target, whose clip region ends at bin (256 - 1) / 32 across and (128 - 1) / 32 down.
TEST_F(TileDispatchTest, ADispatchRunsUnderTheFixedStateOfTheWholeTarget) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 1u);
    const Stream& stream = commands[0]->stream;
    const auto blockAt = [&](uint32_t firstWord) {
        const StreamRecord* record = stream.stateBlockAt(draws[0], firstWord);
        return record ? record->block : std::vector<uint32_t>{};
    };

    const std::vector<uint32_t> outputs = blockAt(0x0C020000);
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[1] & ~0x0F1C00FFu, 0u);
    EXPECT_EQ(outputs[2], 0u);
    EXPECT_THAT(blockAt(0x000000FF),
                testing::ElementsAre(0x000000FFu, 0x24950000u, 0x24950000u, 0x77200F00u, 0x77200F00u, 0x0E000000u,
                                     0x77200F00u, 0x77200F00u, 0x0E000000u));
    EXPECT_THAT(blockAt(0x00610000), testing::ElementsAre(0x00610000u, 0x000000C0u, 0x000000C0u, 0u));

    const std::vector<uint32_t> raster = blockAt(0x00000C00);
    ASSERT_EQ(raster.size(), 10u);
    EXPECT_EQ(raster[1], 0x80000000u | 7);
    EXPECT_EQ(raster[2], 3u);
    EXPECT_EQ(raster[3], 0u) << "no other field";
    const std::vector<float> viewport{std::bit_cast<float>(raster[4]), std::bit_cast<float>(raster[5]),
                                      std::bit_cast<float>(raster[6]), std::bit_cast<float>(raster[7]),
                                      std::bit_cast<float>(raster[8]), std::bit_cast<float>(raster[9])};
    EXPECT_THAT(viewport, testing::ElementsAre(128.0f, 128.0f, 64.0f, -64.0f, 0.0f, 1.0f));
}

TEST_F(TileDispatchTest, ADispatchThatCannotBeEncodedGivesNoBatchRange) { expectRangesOnlyForDispatchesThatRun(); }

// A dispatch at a layer no pass has encodes nothing, and answers no batch range, not that of the draw before it.
TEST_F(TileDispatchTest, ADispatchAtALayerPast32BitsHasNoBatchRange) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 64, 1}}, uint64_t{1} << 32);
    uint32_t first = 0, last = 0;
    EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << first << " to " << last;
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(tileDraws(*commands[0]).empty());
}

// A compressed texture that the encoder writes concerns a tile dispatch only when the tile program that it runs stores
// to textures; it marks the command that holds the dispatch, also when the dispatch moved to a new one for room. The
// program is the one bound last, also while a pipeline that draws, and stores nothing, is bound in its place.
TEST_F(TileDispatchTest, ATileDispatchMarksCompressedWritesOnlyForAProgramThatStoresToTextures) {
    constexpr size_t kFragmentFlag = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    ASSERT_TRUE(ZVKTexture::implOf(*texture).hasCompressedLevels());
    for (const auto& [stores, drawsBetween] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << "stores " << stores << ", draw between " << drawsBetween);
        NVXFunctionDescription function{.name = stores ? "s" : "r"};
        function.textures = {{.index = 2, .written = stores}};
        const Ref<NVXRenderPipelineState> tile = tilePipeline(function);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        encoder->useResource(texture.get(), NVXResourceUsage::Write, NVXRenderStages::Tile);
        encoder->dispatchThreadsPerTile({8, 8, 1});
        if (drawsBetween) {
            encoder->setRenderPipelineState(pipeline.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        contextOf(*encoder).common.kernelResourceList.validity = 0;
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        for (const Command* command : commands) {
            EXPECT_EQ(tileDraws(*command).size(), 1u);
            EXPECT_EQ(command->body.at<uint8_t>(kFragmentFlag), stores ? 1u : 0u);
        }
    }
}

// The flag that a tile dispatch reads is the one that the pipeline took from its program when it was built, as a
// draw's: code linked in later that stores to textures does not set it.
TEST_F(TileDispatchTest, ATileDispatchReadsThePipelinesStoreFlagNotWhatLinkedCodeAdds) {
    constexpr size_t kFragmentFlag = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "r", .textures = {{.index = 2}}});
    ASSERT_TRUE(tile);
    auto& core = const_cast<RenderPipeline&>(ZVKW9XFamilyRenderPipeline::implOf(*tile));
    ASSERT_FALSE(core.tile_variant->figures().hasTextureStores);
    // As linked functions that store to textures leave it.
    core.linked[RenderStage::Tile].loader_runtime_state.has_texture_stores = true;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->useResource(texture.get(), NVXResourceUsage::Write, NVXRenderStages::Tile);
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(tileDraws(*commands[0]).size(), 1u);
    EXPECT_EQ(commands[0]->body.at<uint8_t>(kFragmentFlag), 0u);
}

// A draw made while a tile pipeline is bound runs no program, but the pipeline is bound: its store flag, which its tile
// program gave it, marks the draw's command as a tile dispatch's would.
TEST_F(TileDispatchTest, ADrawWithATilePipelineBoundReadsThatPipelinesStoreFlag) {
    constexpr size_t kFragmentFlag = offsetof(ZVKRenderCommandRec, fragment.common.writesCompressedTextures);
    constexpr size_t kVertexFlag = offsetof(ZVKRenderCommandRec, vertex.writesCompressedTextures);
    const Ref<NVXTexture> texture = newCompressedWritableTexture();
    for (const bool stores : {false, true}) {
        SCOPED_TRACE(stores);
        NVXFunctionDescription function{.name = stores ? "s" : "r"};
        function.textures = {{.index = 2, .written = stores}};
        const Ref<NVXRenderPipelineState> tile = tilePipeline(function);
        ASSERT_TRUE(tile);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        encoder->useResource(texture.get(), NVXResourceUsage::Write, NVXRenderStages::Tile);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kFragmentFlag), stores ? 1u : 0u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kVertexFlag), 0u);
    }
}

// A pass may ask for tiles that are not a power of two wide: a dispatch still counts the tiles that a region touches,
// and its scissor still covers the target in whole tiles. Tiles of 24 x 24 over the 256 x 128 target.
TEST_F(TileDispatchTest, TilesThatAreNotAPowerOfTwoAreCountedWhole) {
    pass.tileWidth = pass.tileHeight = 24;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    ASSERT_EQ(encoder->tileWidth(), 24u);
    encoder->setRenderPipelineState(tile.get());
    // [24, 48) x [30, 50): one column from 1, two rows from 1.
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{24, 30, 0}, {24, 20, 1}});
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].count, 3u * 1 * 2);
    const StreamRecord* reference = commands[0]->stream.stateBlockAt(draws[0], 0x100);
    ASSERT_NE(reference, nullptr);
    const Record scissor = submission.read(scissorRecord(*commands[0], reference->block.at(1)), 16);
    EXPECT_EQ(scissor.at<uint32_t>(0), 264u) << "11 tiles across";
    EXPECT_EQ(scissor.at<uint32_t>(4), 144u) << "6 tiles down";
}

// A tile dispatch that finds the pass's scissor records filling their buffer grows it with the records kept, and the
// command reads them at their new place: the draws before it, the dispatch and a draw after it each read their own
// scissor, whether or not a draw comes after the dispatch to reserve again.
TEST_F(TileDispatchTest, ADispatchThatGrowsTheScissorPoolKeepsEveryDrawsScissor) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const auto drawScissored = [](NVXRenderCommandEncoder& encoder, uint32_t x, uint32_t count) {
        encoder.setScissorRect({x, 0, 16, 16});
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, count);
    };
    for (const bool drawAfter : {false, true}) {
        SCOPED_TRACE(drawAfter ? "a draw after the dispatch" : "the dispatch last");
        {
            // An earlier pass of the same command buffer leaves the scissor pool's buffer part used, so that the next
            // one fills it before it reaches its own record limit.
            const Ref<NVXRenderCommandEncoder> earlier = begin();
            for (uint32_t draw = 0; draw < 12000; ++draw) drawScissored(*earlier, draw % 2, 3);
            earlier->endEncoding();
        }
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
        uint32_t before = 0;
        for (; before < 65000 && (before == 0 || allocator.bytesLeft(Pool::Scissors) != 0); ++before)
            drawScissored(*encoder, before % 2, 3);
        ASSERT_EQ(allocator.bytesLeft(Pool::Scissors), 0u);
        const uint8_t* const firstRecords = allocator.getBasePointer(Pool::Scissors);
        encoder->setRenderPipelineState(tile.get());
        encoder->dispatchThreadsPerTile({8, 8, 1});
        if (drawAfter) {
            encoder->setRenderPipelineState(pipeline.get());
            drawScissored(*encoder, 1, 6);
        }
        ASSERT_NE(allocator.getBasePointer(Pool::Scissors), firstRecords);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        const Command& command = *commands[1];
        std::vector<uint32_t> wrong;
        uint32_t drawn = 0, dispatched = 0;
        for (const Draw& draw : command.stream.draws) {
            if (draw.primitiveCode == kTileDispatchPrimitive) {
                ++dispatched;
                const StreamRecord* reference = command.stream.stateBlockAt(draw, 0x100);
                ASSERT_NE(reference, nullptr);
                // The whole target, tile aligned, at depths 0 to 1.
                expectWholeTargetRecord(submission.read(scissorRecord(command, reference->block.at(1)), 16), 0.0f,
                                        1.0f);
                continue;
            }
            if (draw.count != 3 && draw.count != 6) continue;
            // Each scissor's lower horizontal bound is where its draw put it.
            const uint32_t left = submission.read(scissorReadBy(command, draw), 16).at<uint32_t>(0) >> 16;
            if (left != (draw.count == 6 ? 1 : drawn % 2)) wrong.push_back(drawn);
            ++drawn;
        }
        EXPECT_EQ(dispatched, 1u);
        EXPECT_EQ(drawn, before + (drawAfter ? 1 : 0));
        EXPECT_THAT(wrong, testing::IsEmpty());
    }
}

// A command names at most 65,535 scissor records, as a draw's index word counts them: a tile dispatch, or the software
// end of tile, that finds the pass's array full splits the pass first, as a draw would, and names its own record in
// the new command, with depth-bias record 0. A tile dispatch does so in a pass into a memoryless target too, as a
// draw does: failing the command would lose its draws.
TEST_F(TileDispatchTest, ADispatchOverTilesThatFindsTheScissorArrayFullSplitsThePassFirst) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    enum class Shape { Dispatch, MemorylessDispatch, SoftwareEndOfTile };
    for (const Shape shape : {Shape::Dispatch, Shape::MemorylessDispatch, Shape::SoftwareEndOfTile}) {
        SCOPED_TRACE(static_cast<int>(shape));
        const bool endOfTile = shape == Shape::SoftwareEndOfTile;
        if (shape == Shape::MemorylessDispatch) useMemorylessColorTarget();
        if (endOfTile) {
            (void)useEndOfTileTargetAndMultisampledDepth();
            pass.disableFastClear = true;
        }
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        ASSERT_EQ(encoder->isMemorylessRender(), shape == Shape::MemorylessDispatch);
        DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
        uint32_t draws = 0;
        for (; scissorRecordCount(allocator) < ISPIndexToken::kMaxRecords; ++draws) {
            encoder->setScissorRect({draws % 2, 0, 16, 16});
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        if (!endOfTile) {
            encoder->setRenderPipelineState(tile.get());
            encoder->dispatchThreadsPerTile({8, 8, 1});
        }
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_FALSE(commands[0]->isSkipped) << "the draws before the dispatch";
        EXPECT_EQ(commands[0]->stream.draws.size(), draws);
        EXPECT_TRUE(tileDraws(*commands[0]).empty());
        const Command& command = *commands[1];
        EXPECT_FALSE(command.isSkipped);
        const std::vector<Draw> dispatches = tileDraws(command);
        ASSERT_EQ(dispatches.size(), 1u);
        const StreamRecord* reference = command.stream.stateBlockAt(dispatches[0], ISPIndexToken{}.header);
        ASSERT_NE(reference, nullptr);
        const uint32_t indices = reference->block.at(1);
        EXPECT_EQ(indices >> 16, 0u) << "the depth-bias record";
        EXPECT_EQ(indices & 0xFFFF, 1u) << "after the new command's default scissor";
        const Record scissor = submission.read(scissorRecord(command, indices & 0xFFFF), 16);
        EXPECT_EQ(scissor.at<uint32_t>(0), 256u);
        EXPECT_EQ(scissor.at<uint32_t>(4), 128u);
    }
}

// The software end of tile places its tiles with a vertex program, and stores with a program of its own: when they
// spill, the command that runs them holds what they need, though nothing follows them. A parallel pass runs the one
// that its last sub-encoder writes in the head's command.
TEST_F(TileDispatchTest, ASpillingSoftwareEndOfTileHasScratchInTheCommandThatRunsIt) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    constexpr uint32_t kSpillBytes = 256;
    size_t built = 0;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::TileDispatchVertex && request.token() != _ZVCStreamToken::EndOfTile)
            return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        Platform::CompilerCore::Reply program = Platform::CompilerCore::compileDriverProgram(*key);
        Platform::CompilerCore::edit(program.backend.shader).spillBytes = kSpillBytes;
        ++built;
        reply.binary = program.write();
    });
    (void)useEndOfTileTargetAndMultisampledDepth();
    pass.disableFastClear = true;
    for (const std::string_view kind : {"plain", "parallel"}) {
        SCOPED_TRACE(kind);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        if (kind == "plain") {
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
        } else {
            const Ref<NVXParallelRenderCommandEncoder> parallel =
                commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(parallel);
            for (int part = 0; part < 2; ++part) {
                const Ref<NVXRenderCommandEncoder> encoder = parallel->renderCommandEncoder();
                encoder->setRenderPipelineState(pipeline.get());
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->endEncoding();
            }
            parallel->endEncoding();
        }
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        ASSERT_EQ(tileDraws(*commands[0]).size(), 1u);
        const ZVKSpillDesc spill = commands[0]->body.at<ZVKSpillDesc>(kVertexSpill);
        EXPECT_NE(spill.utilityProgramAddress, 0u);
        EXPECT_NE(spill.slotsPerClass[SpillInfoGen2::getSpillParams(kSpillBytes, 0, 0).config_id], 0u);
    }
    compiler().intercept(nullptr);
    EXPECT_GT(built, 0u);
}

// The conditional forms dispatch as the plain ones do, whatever the condition, and leave the draw-token window alone.
TEST_F(TileDispatchTest, TheConditionalFormsDispatchLikeThePlainOnes) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const ContextCommon& common = contextOf(*encoder).common;
    const auto window = std::pair{common.tokenWindowStart, common.tokenWindowEnd};
    encoder->resetTileCondition();
    encoder->dispatchThreadsPerTile({8, 8, 1}, NVXTileCondition{});
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{30, 30, 0}, {4, 4, 1}}, 0, NVXTileCondition{});
    EXPECT_EQ((std::pair{common.tokenWindowStart, common.tokenWindowEnd}), window);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].count, 3u * 8 * 4);  // 256 x 128 pixels
    EXPECT_EQ(draws[1].count, 3u * 2 * 2);
}

TEST_F(TileDispatchTest, TooManyThreadsForTheProgramDispatchNothing) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .maxTotalThreadsPerThreadgroup = 64});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({16, 8, 1});
    // As many threads as 64 bits can count, and more: the product does not wrap to a small one.
    encoder->dispatchThreadsPerTile({uint64_t{1} << 32, uint64_t{1} << 32, 1});
    encoder->dispatchThreadsPerTile({uint64_t{1} << 63, 2, 1});
    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].count, 3u * 8 * 4);
}

// Without a tile program a dispatch reserves nothing in the pools that hold a tile program's state load and
// arguments: where a command holds no buffer of theirs it takes none, and a refusal of one costs it nothing.
TEST_F(TileDispatchTest, WithoutATileProgramTheTileProgramsPoolsAreLeftAlone) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        const Ref<NVXRenderCommandEncoder> encoder = begin();  // the fixture's pipeline has no tile program
        RenderContext& context = contextOf(*encoder);
        DataBufferAllocator& allocator = context.common.allocator;
        const Pool pools[] = {Pool::FragmentStateLoadPrograms, context.stateLoader.fragmentArgumentPool()};
        for (const Pool pool : pools) allocator.retireBuffer(pool);
        if (refused) failPooledBuffer(1);
        encoder->dispatchThreadsPerTile({32, 32, 1});
        failPooledBuffer(0);
        for (const Pool pool : pools) EXPECT_FALSE(allocator.isInUse(pool)) << int(pool);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_FALSE(commands[0]->isSkipped);
        EXPECT_EQ(tileDraws(*commands[0]).size(), 1u);
    }
}

TEST_F(TileDispatchTest, ADispatchThatFillsTheResourceListGoesToTheNextCommand) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({32, 32, 1});
    // The next dispatch finds no room for what it lists.
    RenderContext& context = contextOf(*encoder);
    context.common.kernelResourceList.validity = 0;
    encoder->dispatchThreadsPerTile({32, 32, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(tileDraws(*commands[0]).size(), 1u);
    EXPECT_EQ(tileDraws(*commands[1]).size(), 1u);
    EXPECT_FALSE(commands[1]->isSkipped);
}

// A dispatch that finds the list refused only as it draws: the command that the split ends jumps over what the
// dispatch wrote, which may reach memory that the command does not list, and only the new command runs it.
TEST_F(TileDispatchTest, ADispatchThatFindsTheListFullOnlyAsItDrawsLeavesNothingInTheEndedCommand) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setRenderPipelineState(tile.get());
    contextOf(*encoder).common.kernelResourceList.validity = 0;
    encoder->dispatchThreadsPerTile({32, 32, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const Stream& ended = commands[0]->stream;
    ASSERT_EQ(ended.draws.size(), 1u);
    EXPECT_TRUE(std::none_of(ended.records.begin() + ptrdiff_t(ended.draws[0].record), ended.records.end(),
                             [](const StreamRecord& record) { return record.kind == RecordKind::VertexProgram; }));
    EXPECT_EQ(tileDraws(*commands[1]).size(), 1u);
    EXPECT_FALSE(commands[1]->isSkipped);
}

// A dispatch that the full list sends to the next command takes the group of the buffer it binds along: the command
// that the split ends runs only the draw before it.
TEST_F(TileDispatchTest, ADispatchMovedByAFullListTakesItsGroupAlong) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 0}}});
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    commandBuffer->setResourceGroups(std::array{group.get()});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setRenderPipelineState(tile.get());
    encoder->setTileBuffer(grouped.get(), 0, 0);
    fillList(*encoder);
    encoder->dispatchThreadsPerTile({32, 32, 1});
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    expectTheDispatchInTheSecondCommandAlone(commands);
}

// A dispatch with more threads than its program allows runs nothing, and so its command reports no group or written
// range of what it binds.
TEST_F(TileDispatchTest, ADispatchOfTooManyThreadsReportsNoneOfItsResources) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    for (const bool grouped : {true, false}) {
        SCOPED_TRACE(grouped);
        const Ref<NVXRenderPipelineState> tile = tilePipeline(
            {.name = "t", .buffers = {{.index = 0, .written = !grouped}}, .maxTotalThreadsPerThreadgroup = 64});
        const Ref<NVXBuffer> watched = device().newBufferWithLength(4096, {});
        const Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{watched.get()});
        ASSERT_TRUE(group);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        if (grouped) commandBuffer->setResourceGroups(std::array{group.get()});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(tile.get());
        encoder->setTileBuffer(watched.get(), 0, 0);
        encoder->dispatchThreadsPerTile({16, 8, 1});
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_TRUE(tileDraws(*commands[0]).empty());
        EXPECT_TRUE(commands[0]->resourceGroups.empty());
        for (const auto& range : commands[0]->writeRanges) EXPECT_NE(range.at<uint64_t>(0), watched->gpuAddress());
    }
}

// A dispatch that finds the list full splits even a pass into a memoryless target, as a draw would: the draw before it
// keeps its command, and the dispatch runs in the next one. The full list's own command could not have held it.
TEST_F(TileDispatchTest, AFullListSplitsEvenAMemorylessPassForADispatch) {
    expectAFullListToSplitEvenAMemorylessPass([](NVXRenderCommandEncoder& encoder) {
        encoder.dispatchThreadsPerTile({32, 32, 1});
    });
}

// A tile program that spills has scratch in every command that dispatches it: the command after a split, and the one
// that a dispatch which found no room moves to. The dispatch runs the tile program bound last, also while a pipeline
// that draws is bound in its place.
TEST_F(TileDispatchTest, ASpillingTileProgramHasScratchInEveryCommandThatDispatchesIt) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    const Ref<NVXRenderPipelineState> drawing = newPipeline();
    const auto spillSlots = [&](uint32_t spillBytes, bool fillsList, bool drawsBetween) {
        const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .spillBytes = spillBytes});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        encoder->dispatchThreadsPerTile({32, 32, 1});
        if (drawsBetween) {
            encoder->setRenderPipelineState(drawing.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        if (fillsList) {
            contextOf(*encoder).common.kernelResourceList.validity = 0;
        } else {
            encoder->insertSplit();
        }
        encoder->dispatchThreadsPerTile({32, 32, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        std::vector<std::vector<uint32_t>> slots;
        for (const Command* command : renderCommands(submission)) {
            EXPECT_EQ(tileDraws(*command).size(), 1u);
            const auto classes = command->body.at<ZVKSpillDesc>(kVertexSpill).slotsPerClass;
            slots.emplace_back(classes.begin(), classes.end());
        }
        return slots;
    };
    for (const auto& [fillsList, drawsBetween] :
         {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << "list filled " << fillsList << ", draw between " << drawsBetween);
        const auto without = spillSlots(0, fillsList, drawsBetween), with = spillSlots(4096, fillsList, drawsBetween);
        ASSERT_EQ(without.size(), 2u);
        ASSERT_EQ(with.size(), 2u);
        EXPECT_EQ(with[1], with[0]);
        for (size_t command = 0; command < 2; ++command) EXPECT_NE(with[command], without[command]) << command;
    }
}

// Every kind of encoder runs the tile program bound last in a dispatch after a drawing pipeline's draw, and so gives
// it scratch in the command that a full list moves that dispatch to.
TEST_F(TileDispatchTest, EveryKindOfEncoderGivesTheTileProgramBoundLastScratchAfterASplit) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    const Ref<NVXRenderPipelineState> drawing = newPipeline();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .spillBytes = 4096});
    const uint32_t spillClass = SpillInfoGen2::getSpillParams(4096, 0, 0).config_id;
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        const auto encode = [&](auto& encoder) {
            encoder.setRenderPipelineState(tile.get());
            encoder.dispatchThreadsPerTile({32, 32, 1});
            encoder.setRenderPipelineState(drawing.get());
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            made.context->common.kernelResourceList.validity = 0;
            encoder.dispatchThreadsPerTile({32, 32, 1});
        };
        if (made.encoder4) {
            encode(*made.encoder4);
        } else {
            encode(*made.encoder);
        }
        const Submission submission = endAndCommit(made);
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        for (const Command* command : commands) {
            EXPECT_EQ(tileDraws(*command).size(), 1u);
            EXPECT_NE(command->body.at<ZVKSpillDesc>(kVertexSpill).slotsPerClass[spillClass], 0u);
        }
    }
}

// The command gives the hardware the sampler table's size as far as samplers were handed out, one past the highest
// index, both for draws and for tile dispatches. A sampler made between two commands moves the table's generation
// though the table itself stays where it was.
TEST_F(TileDispatchTest, TheSamplerTableSizeFollowsTheHighestIndexHandedOut) {
    constexpr size_t kCount = offsetof(ZVKRenderCommandRec, fragment.samplerTableCount);
    constexpr size_t kGeneration = offsetof(ZVKRenderCommandRec, fragment.samplerTableGeneration);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    // Kept, since a freed index leaves the highest as it was.
    std::vector<Ref<NVXSamplerState>> kept;
    kept.reserve(4);
    for (const bool tiles : {false, true}) {
        SCOPED_TRACE(tiles);
        const Ref<NVXSamplerState>& first = kept.emplace_back(
            device().newSamplerStateWithDescriptor({.maxAnisotropy = tiles ? 2u : 4u, .supportArgumentBuffers = true}));
        ASSERT_NE(first->resourceIndex(), 0u);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        const auto work = [&] {
            if (tiles) return encoder->dispatchThreadsPerTile({32, 32, 1});
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        };
        if (tiles) encoder->setRenderPipelineState(tile.get());
        work();
        encoder->insertSplit();
        const Ref<NVXSamplerState>& second = kept.emplace_back(
            device().newSamplerStateWithDescriptor({.maxAnisotropy = tiles ? 3u : 5u, .supportArgumentBuffers = true}));
        ASSERT_GT(second->resourceIndex(), first->resourceIndex());
        work();
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->body.at<uint32_t>(kCount), first->resourceIndex() + 1);
        EXPECT_EQ(commands[1]->body.at<uint32_t>(kCount), second->resourceIndex() + 1);
        EXPECT_NE(commands[1]->body.at<uint32_t>(kGeneration), commands[0]->body.at<uint32_t>(kGeneration));
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    }
}

// A tile program reaches the device's state tables as the draws' stages do: their bases are in its driver table, and
// the command lists them.
TEST_F(TileDispatchTest, TheTileTableHoldsTheDevicesStateTables) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({32, 32, 1});
    const RenderContext& context = contextOf(*encoder);
    std::vector<uint64_t> tables;
    for (const uint32_t slot : kStateTableSlots) {
        SCOPED_TRACE(slot);
        const uint64_t address = context.tileDispatch.driver.common.buffers.address(slot);
        EXPECT_NE(address, 0u);
        EXPECT_EQ(context.fragmentDriver.common.buffers.address(slot), address);
        tables.push_back(address);
    }
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    expectListedForTheDriver(*commands[0], tables);
}

// A tile program that writes a bound texture marks the command's fragment part as writing textures.
TEST_F(TileDispatchTest, ATileProgramThatWritesABoundTextureMarksTheCommand) {
    constexpr size_t kTextureWrites = offsetof(ZVKRenderCommandRec, fragment.common.programFlag);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .textures = {{.index = 1, .written = true}}});
    NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2D,
                                    .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                    .width = 64,
                                    .height = 64,
                                    .usage = NVXTextureUsage::ShaderWrite};
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        if (bound) encoder->setTileTexture(texture.get(), 1);
        encoder->dispatchThreadsPerTile({32, 32, 1});
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kTextureWrites), bound ? 1u : 0u);
    }
}

TEST_F(TileDispatchTest, ThreadgroupMemoryOffsetsGoToTheTileAndFragmentTables) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->setThreadgroupMemoryLength(64, 0, 2);
    encoder->setThreadgroupMemoryLength(64, 256, 3);
    EXPECT_EQ(context.tileDispatch.driver.threadgroupOffsets[2], 0x80000000u);
    EXPECT_EQ(context.fragmentDriver.threadgroupOffsets[3], 0x80000100u);
    EXPECT_FALSE(context.setThreadgroupMemoryLength(64, 0, kMaxThreadgroupArguments));
    encoder->endEncoding();
    commit();
}

// A fragment function that takes threadgroup memory finds the offset set before its draw, also when nothing else
// changed since the draw before.
TEST_F(TileDispatchTest, AFragmentFunctionFindsTheThreadgroupOffsetSetBeforeItsDraw) {
    fragmentFunction.threadgroupBuffers = {0};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setThreadgroupMemoryLength(64, 0, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setThreadgroupMemoryLength(64, 256, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const StateLoadProgram* const first = stream.fragmentProgramAt(stream.draws[0]);
    const StateLoadProgram* const second = stream.fragmentProgramAt(stream.draws[1]);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(loadsValue(*first, 0x80000000u));
    EXPECT_TRUE(loadsValue(*second, 0x80000100u));
}

// Patches

class PatchDrawTest : public BatchRangeFixture {
protected:
    // The vertex programs of the two draws of a submission's one command, the first draw's first.
    static void vertexProgramsOfTwoDraws(const Submission& submission,
                                         std::array<const StateLoadProgram*, 2>& programs) {
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const Stream& stream = commands[0]->stream;
        ASSERT_EQ(stream.draws.size(), 2u);
        for (size_t index = 0; index < programs.size(); ++index) {
            const StreamRecord* record = stream.vertexProgramAt(stream.draws[index]);
            programs[index] = record ? stream.programAt(record->target) : nullptr;
        }
        ASSERT_TRUE(programs[0] && programs[1]);
    }
    PatchDrawTest() {
        NVXRenderPipelineDescriptor descriptor;
        NVXFunctionDescription postTessellation = vertexFunction;
        postTessellation.name = "pt";
        postTessellation.tessellation = NVXShaderTessellation{};
        descriptor.vertexFunction = newFunction(postTessellation);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.tessellationPartitionMode = NVXTessellationPartitionMode::FractionalOdd;
        descriptor.maxTessellationFactor = 16;
        descriptor.tessellationFactorScaleEnabled = true;
        Ref<NVXError> error;
        patches = device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        EXPECT_TRUE(patches);
        factors = device().newBufferWithLength(1000, {});
    }

    // A post-tessellation pipeline whose vertex function, named `name`, reads the buffers at `slots`.
    Ref<NVXRenderPipelineState> newPatchPipelineReading(const char* name, std::initializer_list<uint32_t> slots) {
        NVXRenderPipelineDescriptor descriptor;
        NVXFunctionDescription postTessellation = vertexFunction;
        postTessellation.name = name;
        postTessellation.tessellation = NVXShaderTessellation{};
        for (const uint32_t slot : slots) postTessellation.buffers.push_back({slot});
        descriptor.vertexFunction = newFunction(postTessellation);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    }

    static std::vector<const StreamRecord*> tessellationPackets(const Stream& stream) {
        std::vector<const StreamRecord*> packets;
        for (const StreamRecord& record : stream.records) {
            if (!record.words.empty() && record.words[0] == 0x40000090) packets.push_back(&record);
        }
        return packets;
    }

    // Whether the command lists an allocation that holds the buffer.
    static bool lists(const Command& command, const NVXBuffer& buffer) {
        return std::any_of(command.resources.begin(), command.resources.end(), [&](const HxListedResource& entry) {
            const uint64_t start = entry.allocation->gpuAddress();
            return start <= buffer.gpuAddress() && buffer.gpuAddress() < start + entry.allocation->size();
        });
    }

    Ref<NVXRenderPipelineState> patches;
    Ref<NVXBuffer> factors;
};

// The tessellator's state word holds each setting of the pipeline in its own field, and the factor scale only while
// the pipeline applies it. Bit 16 is the compiled function's own and is not compared.
TEST_F(PatchDrawTest, TheStatePacketCarriesEachTessellationSettingOfThePipeline) {
    using Mode = NVXTessellationPartitionMode;
    using Step = NVXTessellationFactorStepFunction;
    using Format = NVXTessellationFactorFormat;
    struct Row {
        const char* name;
        Mode mode;
        NVXWinding winding;
        uint64_t maxFactor;
        Step step;
        Format format;
        bool scaled;
        NVXShaderPatchType patchType;
        uint32_t control;  // partition 31-30, winding 29, max factor 28-23, 21, quads 20, format 19, step 18-17
        uint32_t scale;
    };
    const Row rows[] = {
        {"pow2, 64", Mode::Pow2, NVXWinding::Clockwise, 64, Step::Constant, Format::Half, false,
         NVXShaderPatchType::Triangle, 0x1FA00000, 0x3C00},
        {"odd quads", Mode::FractionalOdd, NVXWinding::CounterClockwise, 16, Step::PerInstance, Format::Float, true,
         NVXShaderPatchType::Quad, 0xA73C0000, 0x3800},
        {"even, 1", Mode::FractionalEven, NVXWinding::Clockwise, 1, Step::PerPatchAndPerInstance, Format::Half, true,
         NVXShaderPatchType::Triangle, 0xC0260000, 0x3800},
        {"odd, 1 wraps", Mode::FractionalOdd, NVXWinding::Clockwise, 1, Step::PerPatch, Format::Float, false,
         NVXShaderPatchType::Triangle, 0x9FAA0000, 0x3C00},
        {"integer", Mode::Integer, NVXWinding::CounterClockwise, 8, Step::Constant, Format::Half, false,
         NVXShaderPatchType::Quad, 0x63B00000, 0x3C00},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NVXRenderPipelineDescriptor descriptor;
        NVXFunctionDescription postTessellation = vertexFunction;
        postTessellation.name = row.name;
        postTessellation.tessellation = NVXShaderTessellation{.patchType = row.patchType};
        descriptor.vertexFunction = newFunction(postTessellation);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.tessellationPartitionMode = row.mode;
        descriptor.tessellationOutputWindingOrder = row.winding;
        descriptor.maxTessellationFactor = row.maxFactor;
        descriptor.tessellationFactorStepFunction = row.step;
        descriptor.tessellationFactorFormat = row.format;
        descriptor.tessellationFactorScaleEnabled = row.scaled;
        Ref<NVXError> error;
        const Ref<NVXRenderPipelineState> pipelineState =
            device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        ASSERT_TRUE(pipelineState);

        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(pipelineState.get());
        encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
        encoder->setTessellationFactorScale(0.5f);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const auto packets = tessellationPackets(commands[0]->stream);
        ASSERT_EQ(packets.size(), 1u);
        const std::vector<uint32_t>& packet = packets[0]->words;
        ASSERT_EQ(packet.size(), 3u);
        EXPECT_EQ(packet[1] & ~(uint32_t{1} << 16), row.control);
        EXPECT_EQ(packet[2], row.scale);
    }
}

// Patch indices, or else the factor buffer from its start whatever the bound offset, are read through slot 39; the
// instance stride reaches the functions in factor records when the factors step per instance, and as 0 otherwise.
TEST_F(PatchDrawTest, PatchIndicesOrTheFactorsStartAndTheStrideInRecordsReachTheFunction) {
    constexpr uint32_t kPatchIndexSlot = 39;
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    struct Row {
        const char* name;
        NVXTessellationFactorStepFunction step;
        NVXTessellationFactorFormat format;
        NVXShaderPatchType patchType;
        uint32_t strideRecords;  // of an instance stride of 96 bytes
    };
    using Step = NVXTessellationFactorStepFunction;
    using Format = NVXTessellationFactorFormat;
    for (const Row& row :
         {Row{"per instance, triangles, halves", Step::PerInstance, Format::Half, NVXShaderPatchType::Triangle, 96 / 8},
          Row{"per patch and instance, quads, floats", Step::PerPatchAndPerInstance, Format::Float,
              NVXShaderPatchType::Quad, 96 / 24},
          Row{"per patch", Step::PerPatch, Format::Half, NVXShaderPatchType::Quad, 0}}) {
        SCOPED_TRACE(row.name);
        NVXRenderPipelineDescriptor descriptor;
        NVXFunctionDescription postTessellation = vertexFunction;
        postTessellation.name = row.name;
        postTessellation.tessellation = NVXShaderTessellation{.patchType = row.patchType};
        postTessellation.buffers = {{kPatchIndexSlot}};
        descriptor.vertexFunction = newFunction(postTessellation);
        descriptor.fragmentFunction = newFunction(fragmentFunction);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.tessellationFactorStepFunction = row.step;
        descriptor.tessellationFactorFormat = row.format;
        Ref<NVXError> error;
        const Ref<NVXRenderPipelineState> reading =
            device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        ASSERT_TRUE(reading);

        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        // What an earlier pipeline's draws would have left there.
        context.vertexDriver.patch.factorInstanceStride = 7;
        encoder->setRenderPipelineState(reading.get());
        encoder->setTessellationFactorBuffer(factors.get(), 16, 0);
        encoder->drawPatches(3, 0, 5, indices.get(), 8, 1, 0);
        encoder->setTessellationFactorBuffer(factors.get(), 16, 96);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        EXPECT_EQ(context.vertexDriver.patch.factorInstanceStride, row.strideRecords);
        encoder->endEncoding();

        const Submission submission = commit();
        std::array<const StateLoadProgram*, 2> programs{};
        ASSERT_NO_FATAL_FAILURE(vertexProgramsOfTwoDraws(submission, programs));
        const auto [indexed, plain] = programs;
        EXPECT_TRUE(indexed->loads(indices->gpuAddress() + 8));
        EXPECT_TRUE(plain->loads(factors->gpuAddress()));
        EXPECT_FALSE(plain->loads(factors->gpuAddress() + 16));
    }
}

// The factor limit is a 32-bit word: from a factor buffer with more than 16 GiB past the offset it names the last word
// that it can. Its low bits would let the tessellator read a part of its factors, or none: a buffer with exactly
// 2^32 words past the offset counted as one without factors, and its draws were dropped.
TEST_F(PatchDrawTest, AFactorLimitPastSixteenGiBIsTheLastWordThatItsWordCanName) {
    const Ref<NVXBuffer> large = device().newBufferWithLength((uint64_t{17} << 30) + 4, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    ASSERT_TRUE(large && arguments);
    constexpr OffsetAndLimit kCases[] = {{0, 0xFFFFFFFF},
                                         {uint64_t{1} << 30, 0xFFFFFFFF},
                                         {(uint64_t{1} << 30) + 4, 0xFFFFFFFF},
                                         {uint64_t{13} << 30, uint32_t{1} << 30}};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    for (const auto& [offset, limit] : kCases) {
        encoder->setTessellationFactorBuffer(large.get(), offset, 0);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        encoder->drawPatches(3, nullptr, 0, arguments.get(), 0);
    }
    encoder->endEncoding();

    for (const Draw& draw : expectTwoDrawsForEachIndexLimit(commit(), kCases)) EXPECT_EQ(draw.kind, DrawKind::Patches);
}

// A patch draw's counts, starts and bases go to 32-bit words as a draw's do: one with a value past them draws nothing.
TEST_F(PatchDrawTest, APatchDrawWithAValuePast32BitsDrawsNothing) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    constexpr uint64_t kPast = (uint64_t{1} << 32) + 3;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->drawPatches(kPast, 0, 5, nullptr, 0, 1, 0);
    encoder->drawPatches(3, kPast, 5, nullptr, 0, 1, 0);
    encoder->drawPatches(3, 0, kPast, nullptr, 0, 1, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, kPast, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, kPast);
    encoder->drawPatches(kPast, nullptr, 0, arguments.get(), 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->stream.draws.size(), 2u);
}

// An indirect patch draw reads its arguments at the offset in its buffer: one whose record does not lie wholly within
// the buffer draws nothing; one whose record ends at the buffer's end draws.
TEST_F(PatchDrawTest, AnIndirectPatchDrawWhoseArgumentsLiePastItsBufferDrawsNothing) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    for (const uint64_t offset : {uint64_t{48}, uint64_t{52}, uint64_t{64}, ~uint64_t{0} - 7}) {
        SCOPED_TRACE(offset);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(patches.get());
        encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        encoder->drawPatches(3, nullptr, 0, arguments.get(), offset);
        encoder->drawIndexedPatches(3, nullptr, 0, factors.get(), 0, arguments.get(), offset);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->stream.draws.size(), offset == 48 ? 4u : 2u);
    }
}

TEST_F(PatchDrawTest, TheFirstDrawStatesTheTessellatorAndLaterOnesOnlyTheirRecord) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    encoder->setTessellationFactorBuffer(factors.get(), 16, 0x2000004);
    encoder->setTessellationFactorScale(0.5f);
    encoder->drawPatches(3, 2, 5, nullptr, 0, 4, 1);
    encoder->drawPatches(3, 2, 5, nullptr, 0, 4, 1);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    const auto packets = tessellationPackets(stream);
    ASSERT_EQ(packets.size(), 1u);
    const std::vector<uint32_t>& packet = packets[0]->words;
    ASSERT_EQ(packet.size(), 3u);
    EXPECT_EQ(packet[1] >> 30, 2u);          // fractional odd
    EXPECT_EQ(packet[1] >> 23 & 0x3F, 14u);  // 16 - 1 - 1
    EXPECT_EQ(packet[1] >> 21 & 1, 1u);
    EXPECT_EQ(packet[2], 0x3800u);  // 0.5 as a 16-bit float

    ASSERT_EQ(stream.draws.size(), 2u);
    const Draw& draw = stream.draws[0];
    EXPECT_EQ(draw.kind, DrawKind::Patches);
    EXPECT_EQ(draw.bufferAddress, factors->gpuAddress() + 16);
    EXPECT_EQ(draw.count, 5u);
    EXPECT_EQ(draw.instanceCount, 4u);
    EXPECT_EQ(draw.start, 2u);
    const std::vector<uint32_t>& words = stream.records[draw.record].words;
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[0] & 0xFFFFFF00, 0xB2F00C00);
    EXPECT_EQ(words[5], 1u);                    // base instance
    EXPECT_EQ(words[6], 1u);                    // 0x2000004 / 4, in 19 bits
    EXPECT_EQ(words[7], (1000u - 16) / 4 - 1);  // from the offset to the buffer's end
    EXPECT_EQ(recordsBefore(stream, 1), 0u);
}

// The tessellator reads the factors from the bound offset on: its last word is counted from the word that holds the
// offset, so that no read reaches past the buffer's end, and a factor buffer with no byte at or after the offset draws
// nothing, direct or indirect.
TEST_F(PatchDrawTest, TheFactorsReadNoFurtherThanTheEndOfTheirBuffer) {
    const Ref<NVXBuffer> small = device().newBufferWithLength(64, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    struct Row {
        uint64_t offset;
        std::optional<uint32_t> lastWord;
    };
    for (const Row& row : {Row{0, 15}, Row{32, 7}, Row{34, 7}, Row{61, 0}, Row{64, std::nullopt},
                           Row{uint64_t{1} << 20, std::nullopt}}) {
        SCOPED_TRACE(row.offset);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(patches.get());
        encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        Platform::takeRecordedEvents();
        encoder->setTessellationFactorBuffer(small.get(), row.offset, 0);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        encoder->drawPatches(3, nullptr, 0, arguments.get(), 0);
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports, ::testing::IsEmpty());
        encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
        encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const Stream& stream = commands[0]->stream;
        ASSERT_EQ(stream.draws.size(), row.lastWord ? 4u : 2u);
        for (const Draw& draw : stream.draws) {
            const std::vector<uint32_t>& words = stream.records[draw.record].words;
            ASSERT_FALSE(words.empty());
            const bool isSmall = draw.bufferAddress != factors->gpuAddress();
            if (isSmall) {
                EXPECT_EQ(draw.bufferAddress, small->gpuAddress() + row.offset);
            }
            EXPECT_EQ(words.back(), isSmall ? *row.lastWord : 1000u / 4 - 1);
        }
    }
}

// Two buffers side by side in a placement heap: the second bound at its start has the address of the first bound at
// its end, yet it is another buffer, with its own factors and its own place on the resource list.
TEST_F(PatchDrawTest, AnotherFactorBufferAtTheSameAddressIsBound) {
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(heap);
    const Ref<NVXBuffer> first = heap->newBufferWithLength(256, NVXResourceOptions::StorageModePrivate, 0);
    const Ref<NVXBuffer> second = heap->newBufferWithLength(64, NVXResourceOptions::StorageModePrivate, 256);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(second->gpuAddress(), first->gpuAddress() + 256);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    encoder->setTessellationFactorBuffer(first.get(), 256, 0);
    encoder->setTessellationFactorBuffer(second.get(), 0, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    EXPECT_EQ(stream.draws[0].bufferAddress, second->gpuAddress());
    EXPECT_EQ(stream.records[stream.draws[0].record].words.back(), 64u / 4 - 1);
}

TEST_F(PatchDrawTest, IndirectDrawsPointAtTheirArgumentsAndListTheBufferOnce) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->drawPatches(3, nullptr, 0, arguments.get(), 18);
    encoder->drawPatches(3, nullptr, 0, arguments.get(), 34);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const std::vector<uint32_t>& words = stream.records[stream.draws[0].record].words;
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0] & 0xFFFFFF00, 0xB4300C00);
    // The low two bits of the arguments' address are dropped.
    EXPECT_EQ(stream.draws[0].indirectAddress, arguments->gpuAddress() + 16);
    EXPECT_EQ(stream.draws[1].indirectAddress, arguments->gpuAddress() + 32);
    EXPECT_EQ(tessellationPackets(stream).size(), 1u);
}

TEST_F(PatchDrawTest, ASplitStatesTheTessellatorAgain) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->insertSplit();
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_EQ(tessellationPackets(command->stream).size(), 1u);
        ASSERT_EQ(command->stream.draws.size(), 1u);
    }
}

// The command that a split begins lists the arguments of the last indirect patch draw while a patch pipeline is bound,
// and not once another pipeline has taken its place.
TEST_F(PatchDrawTest, ASplitListsTheLastPatchArgumentsWhileAPatchPipelineIsBound) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 20, {});
    for (const bool patchesBound : {true, false}) {
        SCOPED_TRACE(patchesBound ? "patch pipeline bound" : "another pipeline bound");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(patches.get());
        encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
        encoder->drawPatches(3, nullptr, 0, arguments.get(), 0);
        if (!patchesBound) encoder->setRenderPipelineState(pipeline.get());
        encoder->insertSplit();
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_TRUE(lists(*commands[0], *arguments));
        EXPECT_EQ(lists(*commands[1], *arguments), patchesBound);
    }
}

// A draw without control-point indices clears their slot, and its program no longer reads the buffer that an indexed
// draw before it bound there.
TEST_F(PatchDrawTest, ADrawWithoutControlPointIndicesReadsNoneOfTheDrawBefore) {
    constexpr uint32_t kControlPointIndexSlot = 41;
    const Ref<NVXRenderPipelineState> reading = newPatchPipelineReading("indices", {kControlPointIndexSlot});
    ASSERT_TRUE(reading);
    const Ref<NVXBuffer> controlPoints = device().newBufferWithLength(256, {});

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(reading.get());
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->drawIndexedPatches(3, 0, 5, nullptr, 0, controlPoints.get(), 0, 1, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    std::array<const StateLoadProgram*, 2> programs{};
    ASSERT_NO_FATAL_FAILURE(vertexProgramsOfTwoDraws(submission, programs));
    const auto [indexed, plain] = programs;
    EXPECT_TRUE(indexed->loads(controlPoints->gpuAddress()));
    EXPECT_FALSE(plain->loads(controlPoints->gpuAddress()));
}

// The tessellator makes primitives that the encoder cannot count, so a command with a patch draw is never taken for a
// small one: neither after a direct draw, nor when the draw moved to a new command because the list was full.
TEST_F(PatchDrawTest, ACommandWithAPatchDrawIsNeverTakenForASmallOne) {
    constexpr size_t kIsSmall = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, isSmall);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const std::pair<const char*, Call> draws[] = {
        {"direct", [](NVXRenderCommandEncoder& encoder) { encoder.drawPatches(3, 0, 5, nullptr, 0, 1, 0); }},
        {"indirect", [&](NVXRenderCommandEncoder& encoder) { encoder.drawPatches(3, nullptr, 0, arguments.get(), 0); }},
    };
    for (const auto& [name, draw] : draws) {
        for (const bool splits : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << (splits ? " after a split" : ""));
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(patches.get());
            encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
            if (splits) fillTheListUntilASplit(contextOf(*encoder));
            draw(*encoder);
            encoder->endEncoding();

            const Submission submission = commit();
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), splits ? 2u : 1u);
            ASSERT_EQ(commands.back()->stream.draws.size(), 1u);
            EXPECT_EQ(commands.back()->body.at<uint8_t>(kIsSmall), 0u);
        }
    }
}

// Whatever size the kernel's resource list has, the command that holds a patch draw lists what the draw reads: its
// factors, and the arguments of an indirect draw. Draws with buffers of their own before it fill the list at every
// point of the pass.
TEST_F(PatchDrawTest, EveryListSizeListsTheFactorsAndArgumentsWithTheDraw) {
    NVXFunctionDescription vertex = vertexFunction, fragment = fragmentFunction;
    vertex.buffers = fragment.buffers = {{.index = 0}};
    NVXRenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = newFunction(vertex);
    descriptor.fragmentFunction = newFunction(fragment);
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    Ref<NVXError> error;
    const Ref<NVXRenderPipelineState> draws =
        device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    vertex.name = "reads";
    vertex.tessellation = NVXShaderTessellation{};
    descriptor.vertexFunction = newFunction(vertex);
    const Ref<NVXRenderPipelineState> reading =
        device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    ASSERT_TRUE(draws && reading);
    // Each large enough to be an allocation of its own.
    std::vector<Ref<NVXBuffer>> buffers;
    for (int index = 0; index < 18; ++index) buffers.push_back(device().newBufferWithLength(1 << 20, {}));
    NVXBuffer& factorBuffer = *buffers[16];
    NVXBuffer& arguments = *buffers[17];

    for (const bool indirect : {false, true}) {
        for (uint32_t entries = 20; entries <= 64; ++entries) {
            SCOPED_TRACE((indirect ? "indirect, " : "direct, ") + std::to_string(entries) + " entries");
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->setRenderPipelineState(draws.get());
            for (int draw = 0; draw < 8; ++draw) {
                encoder->setVertexBuffer(buffers[draw].get(), 0, 0);
                encoder->setFragmentBuffer(buffers[draw + 8].get(), 0, 0);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
            encoder->setRenderPipelineState(reading.get());
            encoder->setTessellationFactorBuffer(&factorBuffer, 16, 0);
            if (indirect) {
                encoder->drawPatches(3, nullptr, 0, &arguments, 0);
            } else {
                encoder->drawPatches(3, 2, 5, nullptr, 0, 4, 1);
            }
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, ::testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                const bool hasPatches = std::any_of(command->stream.draws.begin(), command->stream.draws.end(),
                                                    [](const Draw& draw) { return draw.kind == DrawKind::Patches; });
                if (command->isSkipped || !hasPatches) continue;
                EXPECT_TRUE(lists(*command, factorBuffer));
                if (indirect) {
                    EXPECT_TRUE(lists(*command, arguments));
                }
            }
        }
    }
}

// A split that a patch draw's state makes lists the draw's factors and arguments in the command that then holds the
// draw, whatever pipeline is bound: a pipeline without a post-tessellation function, or none, leaves them to the draw.
// Under a pipeline, draws with buffers of their own fill the first command, so that the patch draws move to the next.
TEST_F(PatchDrawTest, APatchDrawMovedByASplitIsListedWithWhatItReadsUnderAnyPipeline) {
    const NVXFunctionDescription before = vertexFunction;
    vertexFunction.name = "reads";
    vertexFunction.buffers = {{.index = 0}};
    const Ref<NVXRenderPipelineState> draws = newPipeline();
    vertexFunction = before;
    ASSERT_TRUE(draws);
    // Each large enough to be an allocation of its own.
    const Ref<NVXBuffer> ownFactors = device().newBufferWithLength(1 << 16, {});
    std::vector<Ref<NVXBuffer>> buffers;
    for (int index = 0; index < 40; ++index) buffers.push_back(device().newBufferWithLength(1 << 16, {}));
    bool sawADrawAfterASplit = false;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const bool underAPipeline : {true, false}) {
            for (const bool indirect : {false, true}) {
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoder)
                                                    << (underAPipeline ? ", pipeline" : ", none")
                                                    << (indirect ? ", indirect, " : ", direct, ") << entries);
                    shrinkResourceList(entries);
                    const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
                        if (underAPipeline) {
                            e.setRenderPipelineState(draws.get());
                            for (int draw = 0; draw < 8; ++draw) {
                                e.setVertexBuffer(buffers[draw].get(), 0, 0);
                                e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                            }
                            e.setRenderPipelineState(pipeline.get());
                        }
                        e.setTessellationFactorBuffer(ownFactors.get(), 0, 0);
                        for (const Ref<NVXBuffer>& buffer : buffers) {
                            if (indirect) {
                                e.drawPatches(3, nullptr, 0, buffer.get(), 0);
                            } else {
                                e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
                            }
                        }
                    });
                    const auto commands = renderCommands(submission);
                    for (size_t at = 1; at < commands.size(); ++at) {
                        sawADrawAfterASplit |= !commands[at]->isSkipped &&
                                               std::ranges::any_of(commands[at]->stream.draws, [](const Draw& draw) {
                                                   return draw.kind == DrawKind::Patches;
                                               });
                    }
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawADrawAfterASplit);
}

// Patch draws given up with indices of their own leave the slots of the indices as the draws before them left them: a
// split after them lists none of their buffers, and the patch draws after it run as they do without them.
TEST_F(PatchDrawTest, PatchDrawsGivenUpWithTheirIndicesLeaveTheDrawsAfterASplitToRunAsAlone) {
    constexpr uint32_t kPatchIndexSlot = 39, kControlPointIndexSlot = 41;
    const Ref<NVXRenderPipelineState> reading =
        newPatchPipelineReading("indices", {kPatchIndexSlot, kControlPointIndexSlot});
    ASSERT_TRUE(reading);
    // Each large enough to be an allocation of its own.
    const Ref<NVXBuffer> ownFactors = device().newBufferWithLength(1 << 16, {});
    const std::array indices{device().newBufferWithLength(1 << 16, {}), device().newBufferWithLength(1 << 16, {})};
    enum class Given { PatchIndices, ControlPointIndices };
    const auto directRun = [&](EncoderKind encoder, Given given, bool withGivenUp) {
        const Submission submission = encodeCheckedOfKind(encoder, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(reading.get());
            e.setTessellationFactorBuffer(ownFactors.get(), 0, 0);
            for (size_t at = 0; withGivenUp && at < indices.size(); ++at) {
                if (given == Given::PatchIndices) {
                    e.drawPatches(3, 0, 5, indices[at].get(), 0, 1, 0);
                } else {
                    e.drawIndexedPatches(3, 0, 5, nullptr, 0, indices[at].get(), 0, 1, 0);
                }
            }
            e.insertSplit();
            for (int at = 0; at < 20; ++at) e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
        });
        size_t run = 0;
        for (const Command* command : renderCommands(submission)) {
            if (!command->isSkipped) run += command->stream.draws.size();
        }
        return run;
    };
    bool sawDirectDrawsRun = false;
    for (const EncoderKind encoder : {EncoderKind::Plain, EncoderKind::Parallel}) {
        for (const Given given : {Given::PatchIndices, Given::ControlPointIndices}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoder) << ", given "
                                                << static_cast<int>(given) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const size_t without = directRun(encoder, given, false);
                // Where the given-up draws run, they are counted too.
                EXPECT_GE(directRun(encoder, given, true), without);
                sawDirectDrawsRun |= without == 20;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(sawDirectDrawsRun);
}

// Each patch draw's own patch and control-point indices are listed by the command that holds the draw, under any list
// size, in the command that a split or a full list begins too: not only those of a pass's first draw, which the
// pipeline's binding lists.
TEST_F(PatchDrawTest, EveryListSizeListsEachDrawsOwnIndices) {
    constexpr uint32_t kPatchIndexSlot = 39, kControlPointIndexSlot = 41, kDraws = 6;
    const Ref<NVXRenderPipelineState> reading =
        newPatchPipelineReading("indices", {kPatchIndexSlot, kControlPointIndexSlot});
    ASSERT_TRUE(reading);
    // Each large enough to be an allocation of its own.
    std::vector<Ref<NVXBuffer>> patchIndices, controlPointIndices;
    for (uint32_t draw = 0; draw < kDraws; ++draw) {
        patchIndices.push_back(device().newBufferWithLength(1 << 20, {}));
        controlPointIndices.push_back(device().newBufferWithLength(1 << 20, {}));
    }
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(1 << 20, {});
    constexpr uint32_t kArgumentBytes = 16;

    size_t drawsChecked = 0;
    for (const bool indirect : {false, true}) {
        for (const bool controlPoints : {false, true}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << (indirect ? "indirect" : "direct") << (controlPoints ? ", control points, " : ", ")
                             << entries << " entries");
                shrinkResourceList(entries);
                testing::internal::CaptureStderr();
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                encoder->setRenderPipelineState(reading.get());
                encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
                for (uint32_t draw = 0; draw < kDraws; ++draw) {
                    if (draw == kDraws / 2) encoder->insertSplit();
                    NVXBuffer* const patchesOf = patchIndices[draw].get();
                    NVXBuffer* const pointsOf = controlPointIndices[draw].get();
                    // A direct draw is told by its patch count, an indirect one by its arguments.
                    const uint64_t argumentsAt = kArgumentBytes * draw;
                    if (indirect && controlPoints) {
                        encoder->drawIndexedPatches(3, patchesOf, 0, pointsOf, 0, arguments.get(), argumentsAt);
                    } else if (indirect) {
                        encoder->drawPatches(3, patchesOf, 0, arguments.get(), argumentsAt);
                    } else if (controlPoints) {
                        encoder->drawIndexedPatches(3, 0, draw + 1, patchesOf, 0, pointsOf, 0, 1, 0);
                    } else {
                        encoder->drawPatches(3, 0, draw + 1, patchesOf, 0, 1, 0);
                    }
                }
                encoder->endEncoding();
                const Submission submission = commit();
                testing::internal::GetCapturedStderr();
                shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
                EXPECT_THAT(submission.problems, ::testing::IsEmpty());
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) continue;
                    for (const Draw& draw : command->stream.draws) {
                        ASSERT_EQ(draw.kind, DrawKind::Patches);
                        const uint64_t index = indirect
                                                   ? (draw.indirectAddress - arguments->gpuAddress()) / kArgumentBytes
                                                   : draw.count - 1;
                        ASSERT_LT(index, kDraws);
                        SCOPED_TRACE(testing::Message() << "draw " << index);
                        EXPECT_TRUE(lists(*command, *patchIndices[index]));
                        if (controlPoints) {
                            EXPECT_TRUE(lists(*command, *controlPointIndices[index]));
                        }
                        ++drawsChecked;
                    }
                }
            }
        }
    }
    // From 25 entries on, every draw runs.
    EXPECT_GE(drawsChecked, 4u * 16 * kDraws);
}

// A direct patch draw after indirect ones that no command held lists fewer buffers than they did: it runs wherever it
// runs alone, under a post-tessellation pipeline and with no pipeline bound, where no program reads a slot but a split
// lists the factors and the draw's arguments all the same.
TEST_F(PatchDrawTest, ADirectPatchDrawAfterLostIndirectOnesRunsWhereItRunsAlone) {
    const Ref<NVXBuffer> ownFactors = device().newBufferWithLength(1 << 16, {});
    // Each large enough to be an allocation of its own.
    std::vector<Ref<NVXBuffer>> arguments;
    for (int index = 0; index < 6; ++index) arguments.push_back(device().newBufferWithLength(1 << 16, {}));
    for (const bool bound : {true, false}) {
        bool ranAlone = false;
        for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << (bound ? "pipeline" : "none") << ", encoder "
                                                << static_cast<int>(kind) << ", " << entries << " entries");
                shrinkResourceList(entries);
                const auto directRun = [&](bool afterIndirect) {
                    const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
                        if (bound) e.setRenderPipelineState(patches.get());
                        e.setTessellationFactorBuffer(ownFactors.get(), 0, 0);
                        for (size_t at = 0; afterIndirect && at < arguments.size(); ++at)
                            e.drawPatches(3, nullptr, 0, arguments[at].get(), 0);
                        e.drawPatches(3, 0, 5, nullptr, 0, 1, 0);
                    });
                    size_t run = 0;
                    for (const Command* command : renderCommands(submission)) {
                        if (command->isSkipped) continue;
                        run += std::ranges::count_if(command->stream.draws,
                                                     [](const Draw& draw) { return draw.indirectAddress == 0; });
                    }
                    return run;
                };
                const size_t alone = directRun(false);
                ranAlone |= alone == 1;
                EXPECT_EQ(directRun(true), alone);
            }
        }
        EXPECT_TRUE(ranAlone);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A patch draw that its command cannot hold gives no batch range, as the other draws do.
TEST_F(PatchDrawTest, APatchDrawThatCannotBeEncodedGivesNoBatchRange) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(256, {});
    const Call prepare = [&](NVXRenderCommandEncoder& encoder) {
        encoder.setRenderPipelineState(patches.get());
        encoder.setTessellationFactorBuffer(factors.get(), 0, 0);
    };
    const std::pair<const char*, Call> draws[] = {
        {"direct", [](NVXRenderCommandEncoder& encoder) { encoder.drawPatches(3, 0, 5, nullptr, 0, 1, 0); }},
        {"indirect", [&](NVXRenderCommandEncoder& encoder) { encoder.drawPatches(3, nullptr, 0, arguments.get(), 0); }},
    };
    for (const auto& [name, draw] : draws) {
        SCOPED_TRACE(name);
        expectRangesOnlyForCallsThatRun(prepare, draw, [](const Draw& draw) { return draw.kind == DrawKind::Patches; });
    }
}

TEST_F(PatchDrawTest, ABaseInstanceThatFindsNoRoomIsWrittenInTheNextCommand) {
    const Ref<NVXRenderPipelineState> reading = newPatchPipelineReading("reads", {RenderSlot::kBaseInstance});
    ASSERT_TRUE(reading);

    constexpr uint32_t kInstance = 0x5A5A1234;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(reading.get());
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    // The command's data is full, and its resource list takes no new buffer for more until the pass is split.
    RenderContext& context = contextOf(*encoder);
    useUpThePool(context, Pool::ShaderData);
    fillTheListUntilASplit(context);
    const uint64_t before = context.vertexDriver.buffers.address(RenderSlot::kBaseInstance);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, kInstance);
    const uint64_t baseInstance = context.vertexDriver.buffers.address(RenderSlot::kBaseInstance);
    encoder->endEncoding();

    ASSERT_NE(baseInstance, before);
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[0]->stream.draws.empty());
    ASSERT_EQ(commands[1]->stream.draws.size(), 1u);
    EXPECT_FALSE(commands[1]->isSkipped);
    // The tessellator is stated once before the draw, not again for the values written after the state.
    EXPECT_EQ(tessellationPackets(commands[1]->stream).size(), 1u);
    // The function reads the base instance from memory that the command with the draw makes resident.
    EXPECT_EQ(submission.read(baseInstance, 4).at<uint32_t>(0), kInstance);
    const std::vector<HxListedResource>& listed = commands[1]->resources;
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const HxListedResource& entry) {
        const uint64_t start = entry.allocation->gpuAddress();
        return start <= baseInstance && baseInstance < start + entry.allocation->size();
    }));
}

// Without memory for its tessellation state an encoder leaves its patch draws out and says so, and goes on: its other
// draws stay. A state made later would lack the factor buffer and pipeline set before it, so none is made.
TEST_F(PatchDrawTest, WithoutMemoryForTheTessellationStateThePatchDrawsAreLeftOutAndReported) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    testing::internal::CaptureStderr();
    Platform::failZeroedAllocation(1);
    encoder->setRenderPipelineState(patches.get());
    Platform::failZeroedAllocation(0);
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->setTessellationFactorScale(0.5f);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->drawPatches(3, nullptr, 0, arguments.get(), 0);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    encoder->endEncoding();
    const std::string said = testing::internal::GetCapturedStderr();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    std::vector<uint32_t> counts;
    for (const Draw& draw : commands[0]->stream.draws) {
        EXPECT_EQ(draw.kind, DrawKind::Vertices);
        counts.push_back(draw.count);
    }
    EXPECT_THAT(counts, ::testing::ElementsAre(3u, 6u));
    EXPECT_TRUE(tessellationPackets(commands[0]->stream).empty());
    EXPECT_THAT(said, ::testing::HasSubstr("*** no memory for the tessellation state of a render encoder; its patch "
                                           "draws are left out"));
}

// Without factors the tessellator would read them from address 0, and with a last word of 0xFFFFFFFF from anywhere
// above it: such a draw is reported and dropped, whether no buffer was ever set or it was unset again.
TEST_F(PatchDrawTest, WithoutAFactorBufferAPatchDrawDrawsNothing) {
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(64, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(patches.get());
    Platform::takeRecordedEvents();
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->drawPatches(3, nullptr, 0, arguments.get(), 0);
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->setTessellationFactorBuffer(nullptr, 0, 0);
    encoder->drawIndexedPatches(3, 0, 5, nullptr, 0, arguments.get(), 0, 1, 0);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports)
        EXPECT_EQ(report.message, "no tessellation factor buffer is set; the patches are not drawn");
    // Each under the call that the application made.
    EXPECT_THAT(reports,
                ::testing::ElementsAre(::testing::Field(&Platform::FailureReport::method, "drawPatches"),
                                       ::testing::Field(&Platform::FailureReport::method, "drawPatches"),
                                       ::testing::Field(&Platform::FailureReport::method, "drawIndexedPatches")));
    // The tessellator's state and the draw come with the next draw that has factors.
    encoder->setTessellationFactorBuffer(factors.get(), 0, 0);
    encoder->drawPatches(3, 0, 5, nullptr, 0, 1, 0);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 1u);
    EXPECT_EQ(stream.draws[0].bufferAddress, factors->gpuAddress());
    EXPECT_EQ(tessellationPackets(stream).size(), 1u);
    EXPECT_EQ(commands[0]->usageOf(factors->gpuAddress()).value_or(0) & 1, 1u);
}

// Visibility clears

class VisibilityClearTest : public BatchRangeFixture {
protected:
    VisibilityClearTest() {
        results = device().newBufferWithLength(1024, {});
        pass.visibilityResultBuffer = results;
        pass.visibilityResultType = NVXVisibilityResultType::Reset;
    }
    // The clear draws' words: the control word with the entry list's address, the entry count.
    static std::vector<std::vector<uint32_t>> clearDraws(const Stream& stream) {
        std::vector<std::vector<uint32_t>> draws;
        for (const StreamRecord& record : stream.records) {
            if (!record.words.empty() && (record.words[0] & 0xFFFFFF00) == 0x61F30300) draws.push_back(record.words);
        }
        return draws;
    }
    // The entries that one clear draw zeroes, read from the list that its words address.
    static std::vector<uint16_t> entriesOfClear(const Submission& submission, const std::vector<uint32_t>& draw) {
        if (draw.size() < 3) {
            ADD_FAILURE() << "a clear draw without its count";
            return {};
        }
        const Record bytes = submission.read((uint64_t{draw[0] & 0xFF} << 32) | draw[1], 2 * draw[2]);
        std::vector<uint16_t> entries;
        for (uint32_t entry = 0; entry < draw[2]; ++entry) entries.push_back(bytes.at<uint16_t>(2 * entry));
        return entries;
    }
    // Every entry that the command's clears zero, in order.
    static std::vector<uint16_t> clearedEntries(const Submission& submission, const Command& command) {
        std::vector<uint16_t> cleared;
        for (const std::vector<uint32_t>& draw : clearDraws(command.stream))
            std::ranges::copy(entriesOfClear(submission, draw), std::back_inserter(cleared));
        return cleared;
    }

    Ref<NVXBuffer> results;
};

// A full list refuses the results that a first visibility mode lists: the pass splits there, as the next draw's room
// check would split it for the full list, even where the pass may not split otherwise. The command before keeps its
// draw and runs; the results are counted and cleared only in the command that lists them. With no draw after the
// mode, the split comes all the same, so that no command counts into results that it does not list.
TEST_F(VisibilityClearTest, AFullListAtTheFirstModeSplitsEvenAPassThatMayNotSplit) {
    const Ref<NVXRenderPipelineState> identified =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
    ASSERT_TRUE(identified);
    const NVXRenderPassDescriptor stored = pass;
    for (const std::string_view kind : {"stored", "ISP identity", "memoryless"}) {
        for (const bool drawAfter : {true, false}) {
            SCOPED_TRACE(testing::Message() << kind << (drawAfter ? ", a draw after" : ", no draw after"));
            pass = stored;
            if (kind == "memoryless") useMemorylessColorTarget();
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            ASSERT_EQ(encoder->isMemorylessRender(), kind == "memoryless");
            if (kind == "ISP identity") encoder->setRenderPipelineState(identified.get());
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            contextOf(*encoder).common.kernelResourceList.validity = 0;
            encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
            if (drawAfter) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_FALSE(commands[0]->isSkipped);
            EXPECT_FALSE(commands[1]->isSkipped);
            ASSERT_EQ(commands[0]->stream.draws.size(), 1u);
            EXPECT_EQ(commands[0]->stream.draws[0].count, 3u);
            EXPECT_THAT(clearedEntries(submission, *commands[0]), testing::Not(testing::Contains(2)));
            EXPECT_THAT(clearedEntries(submission, *commands[1]), testing::Contains(2));
            const auto& later = commands[1]->stream.draws;
            EXPECT_EQ(std::count_if(later.begin(), later.end(), [](const Draw& draw) { return draw.count == 6; }),
                      drawAfter ? 1 : 0);
        }
    }
}

TEST_F(VisibilityClearTest, APassThatNeverCountsJumpsOverItsClear) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(clearDraws(commands[0]->stream).empty());
    EXPECT_EQ(commands[0]->stream.records.front().kind, RecordKind::Jump);
    // The skipped draw moves the offset; the application's draw does not.
    EXPECT_EQ(static_cast<ZVKW9XFamilyRenderContext&>(*encoder).userDrawTokenOffset(), 1u);
}

// A command that fails never runs its clear either: at every size of the resource list, each command of the pass
// begins with a clear, none counts, and each is jumped over and moves the offset, skipped or not.
TEST_F(VisibilityClearTest, AFailedCommandsClearMovesTheOffsetToo) {
    size_t skipped = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        const auto commands = renderCommands(submission);
        skipped += std::ranges::count_if(commands, &Command::isSkipped);
        EXPECT_EQ(encoder->commandBatchIdOffset(), commands.size());
    }
    EXPECT_GT(skipped, 0u);
}

// Each command of a split pass begins with a clear of its own, and each that never counts is jumped over.
TEST_F(VisibilityClearTest, EveryCommandOfASplitPassThatNeverCountsMovesTheOffset) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) EXPECT_TRUE(clearDraws(command->stream).empty());
    EXPECT_EQ(encoder->commandBatchIdOffset(), 2u);
}

TEST_F(VisibilityClearTest, OneOffsetIsClearedAsTwoEqualEntries) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Disabled, 80);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const auto draws = clearDraws(commands[0]->stream);
    ASSERT_EQ(draws.size(), 1u);
    ASSERT_GE(draws[0].size(), 3u);
    EXPECT_EQ(draws[0][2], 2u);
    const uint64_t entries = (uint64_t{draws[0][0] & 0xFF} << 32) | draws[0][1];
    const std::vector<uint8_t> bytes = submission.read(entries, 4).bytes;
    // 40 bytes are 5 results of 8 bytes; each entry is that number twice.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{10, 0, 10, 0}));
}

// A software end of tile that finds the resource list full goes on in a fresh command of the pass, whose clear of no
// entries is jumped over and counted, as the first command's is.
TEST_F(VisibilityClearTest, AnEndOfTileMovedToAFreshCommandJumpsOverThatCommandsClear) {
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::R32Float, 256, 128);
    pass.colorAttachments[0].texture = color.samples;
    pass.colorAttachments[0].resolveTexture = color.resolved;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].storeAction = NVXStoreAction::StoreAndMultisampleResolve;
    pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::R32Float;
        descriptor.rasterSampleCount = 4;
    });
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*encoder).common.kernelResourceList.validity = 0;
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        EXPECT_TRUE(clearDraws(command->stream).empty());
        EXPECT_EQ(command->stream.records.front().kind, RecordKind::Jump);
    }
    EXPECT_EQ(encoder->commandBatchIdOffset(), 2u);
}

// A software end of tile that finds the resource list full in a pass that may not be split (a pipeline with an ISP
// identity was bound) is not moved to a fresh command: the command is lost, and says so.
TEST_F(VisibilityClearTest, AnEndOfTileThatFindsNoRoomInAPassThatMayNotSplitLosesItsCommand) {
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::R32Float, 256, 128);
    pass.colorAttachments[0].texture = color.samples;
    pass.colorAttachments[0].resolveTexture = color.resolved;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[0].storeAction = NVXStoreAction::StoreAndMultisampleResolve;
    const auto describe = [](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::R32Float;
        descriptor.rasterSampleCount = 4;
    };
    const Ref<NVXRenderPipelineState> identified = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
        describe(descriptor);
        descriptor.explicitVisibilityGroupID = 5;
    });
    pipeline = newPipeline(describe);
    ASSERT_TRUE(identified && pipeline);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(identified.get());
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*encoder).common.kernelResourceList.validity = 0;
    encoder->endEncoding();
    testing::internal::CaptureStderr();
    const Submission submission = commit();
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0]->isSkipped);
    EXPECT_NE(said.find("the command is skipped"), std::string::npos) << said;
}

// The clear's program is given the address of the pass's results, whose entries it zeroes.
TEST_F(VisibilityClearTest, TheClearsProgramIsGivenTheResultsAddress) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(clearDraws(stream).size(), 1u);
    const uint64_t address = results->gpuAddress();
    size_t given = 0;
    for (const StreamRecord& record : stream.recordsOf(RecordKind::VertexProgram)) {
        const StateLoadProgram* const program = stream.programAt(record.target);
        if (!program) continue;
        given += loadsAddress(*program, address) ? 1 : 0;
    }
    EXPECT_EQ(given, 1u);
}

// The clear counts itself as one primitive less than its entries, none when it is written: a pass that clears and then
// draws 63 triangles is taken for a small one, and one that draws 64 is not.
TEST_F(VisibilityClearTest, TheClearTakesOnePrimitiveOffThePassesCount) {
    constexpr size_t kIsSmall = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, isSmall);
    for (const auto& [triangles, small] : {std::pair{63u, 1u}, std::pair{64u, 0u}}) {
        SCOPED_TRACE(triangles);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * triangles);
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        ASSERT_EQ(clearDraws(commands[0]->stream).size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(kIsSmall), small);
    }
}

// The repeat of a one-entry list belongs to its command: the list of the command after it, whether a split begins it
// or the next pass does (into results of its own), begins behind it, so that the first command clears only the offset
// that it enabled.
TEST_F(VisibilityClearTest, TheRepeatedEntryIsNotOverwrittenByTheNextCommandsList) {
    for (const bool nextPass : {false, true}) {
        SCOPED_TRACE(nextPass ? "next pass" : "split");
        pass.visibilityResultBuffer = results;
        Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Ref<NVXBuffer> other = device().newBufferWithLength(1024, {});
        if (nextPass) {
            encoder->endEncoding();
            pass.visibilityResultBuffer = other;
            encoder = begin();
        } else {
            encoder->insertSplit();
        }
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 80);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(clearedEntries(submission, *commands[0]), (std::vector<uint16_t>{10, 10}));
        EXPECT_EQ(clearedEntries(submission, *commands[1]), (std::vector<uint16_t>{20, 20}));
    }
}

// The GPU adds what a draw counts to the result at its offset: an offset that the pass counted into before a split, or
// before the visibility pool moved, is not cleared again by the clear that comes after, on every kind of encoder. Each
// clear zeroes only the offsets that no clear of the pass has zeroed, and the results keep every draw's count.
TEST_F(VisibilityClearTest, AnOffsetCountedBeforeASplitOrAPoolMoveIsNotClearedAgain) {
    for (const EncoderKind kind : kEncoderKinds)
        for (const bool split : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << (split ? ", split" : ", pool moved"));
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            const auto count = [&](uint64_t offset, uint32_t vertices) {
                if (made.encoder4) {
                    made.encoder4->setVisibilityResultMode(NVXVisibilityResultMode::Counting, offset);
                } else {
                    made.encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, offset);
                }
                drawWithThePipeline(made, vertices);
            };
            count(40, 3);
            count(48, 4);
            if (!split) {
                made.context->common.allocator.retireBuffer(Pool::Visibility);
            } else if (made.encoder4) {
                made.encoder4->insertSplit();
            } else {
                made.encoder->insertSplit();
            }
            count(80, 6);
            count(40, 9);
            const Submission submission = endAndCommit(made);

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), split ? 2u : 1u);
            std::vector<std::vector<uint16_t>> clears;
            for (const Command* command : commands) {
                EXPECT_FALSE(command->isSkipped);
                for (const std::vector<uint32_t>& draw : clearDraws(command->stream))
                    clears.push_back(entriesOfClear(submission, draw));
            }
            EXPECT_EQ(clears, (std::vector<std::vector<uint16_t>>{{10, 12}, {20, 20}}));
        }
}

// Under every pressure setting, split by the application or not, on a plain encoder and on one or two sub-encoders of a
// parallel pass that count into the same offsets: in the order that the GPU runs them, each draw that counts into an
// offset comes after a clear of it in a command that runs, and no clear of an offset follows a draw that runs and has
// counted into it. A command that is skipped clears nothing, so an offset that its clear held is cleared by the next
// command that takes it.
TEST_F(VisibilityClearTest, UnderPressureEachOffsetIsClearedOnceBeforeTheDrawsThatCountIntoIt) {
    struct Phase {
        uint64_t offset;
        uint32_t vertices;
    };
    constexpr std::array<Phase, 3> kPhases{{{40, 6}, {80, 9}, {40, 12}}};
    size_t countedDraws = 0;
    // A plain encoder, one or two sub-encoders of a parallel pass, or a suspending part and a resuming one.
    enum class Parts { Plain, OneSubEncoder, TwoSubEncoders, Suspended };
    for (const Parts kind : {Parts::Plain, Parts::OneSubEncoder, Parts::TwoSubEncoders, Parts::Suspended})
        for (const bool splits : {false, true})
            for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
                SCOPED_TRACE(testing::Message() << "parts " << static_cast<int>(kind) << (splits ? ", splits" : "")
                                                << ", setting " << setting);
                applyPressure(setting);
                const auto body = [&](auto& e) {
                    e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    for (const Phase& phase : kPhases) {
                        e.setVisibilityResultMode(NVXVisibilityResultMode::Counting, phase.offset);
                        e.drawPrimitives(NVXPrimitiveType::Triangle, 0, phase.vertices);
                        if (splits) e.insertSplit();
                    }
                };
                testing::internal::CaptureStderr();
                std::vector<Submission> submissions;
                if (kind == Parts::Suspended) {
                    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
                    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
                    const std::array options{NVX4RenderEncoderOptions::Suspending, NVX4RenderEncoderOptions::Resuming};
                    std::vector<Ref<NVX4CommandBuffer>> owned;
                    std::vector<NVX4CommandBuffer*> committed;
                    for (const NVX4RenderEncoderOptions option : options) {
                        committed.push_back(owned.emplace_back(device().newCommandBuffer()).get());
                        committed.back()->beginCommandBufferWithAllocator(allocator.get());
                        const Ref<NVX4RenderCommandEncoder> encoder =
                            committed.back()->renderCommandEncoderWithDescriptor(pass, option);
                        ASSERT_TRUE(encoder);
                        body(*encoder);
                        encoder->endEncoding();
                        committed.back()->endCommandBuffer();
                    }
                    queue->commit(committed);
                    submissions = takeSubmissions();
                } else {
                    commandBuffer = device().newCommandQueue()->commandBuffer();
                    Ref<NVXParallelRenderCommandEncoder> parallel;
                    if (kind != Parts::Plain)
                        parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
                    for (size_t part = 0; part < (kind == Parts::TwoSubEncoders ? 2u : 1u); ++part) {
                        const Ref<NVXRenderCommandEncoder> encoder =
                            parallel ? parallel->renderCommandEncoder()
                                     : commandBuffer->renderCommandEncoderWithDescriptor(pass);
                        ASSERT_TRUE(encoder);
                        body(*encoder);
                        encoder->endEncoding();
                    }
                    if (parallel) parallel->endEncoding();
                    submissions.push_back(commit());
                }
                expectEachLossReportedAndTheMarkHandedOn(submissions, testing::internal::GetCapturedStderr());
                for (const Submission& submission : submissions) EXPECT_THAT(submission.problems, testing::IsEmpty());
                failPooledBuffer(0);
                std::vector<uint16_t> cleared, counted;
                for (const Submission& submission : submissions)
                    for (const Command* command : renderCommands(submission)) {
                        if (command->isSkipped) continue;
                        const std::vector<StreamRecord>& records = command->stream.records;
                        auto draw = command->stream.draws.begin();
                        for (size_t place = 0; place < records.size(); ++place) {
                            const std::vector<uint32_t>& words = records[place].words;
                            if (!words.empty() && (words[0] & 0xFFFFFF00) == 0x61F30300) {
                                for (const uint16_t entry : entriesOfClear(submission, words)) {
                                    EXPECT_EQ(std::ranges::count(counted, entry), 0) << "offset " << entry / 2 * 8;
                                    cleared.push_back(entry);
                                }
                            }
                            for (; draw != command->stream.draws.end() && draw->record <= place; ++draw)
                                for (const Phase& phase : kPhases) {
                                    if (draw->count != phase.vertices) continue;
                                    const auto entry = static_cast<uint16_t>(phase.offset / 8 * 2);
                                    EXPECT_GT(std::ranges::count(cleared, entry), 0) << "offset " << phase.offset;
                                    counted.push_back(entry);
                                    ++countedDraws;
                                }
                        }
                    }
            }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(countedDraws, 0u);
}

// A command that is skipped clears nothing: an offset that only its clear held is cleared again by the command after
// it, where the application counts into it once more. An offset set again while a later command is lost, after a
// command that ran cleared it, waits for no command: the pass's end begins none for it.
TEST_F(VisibilityClearTest, AnOffsetIsClearedAgainOnlyWhereNoCommandThatRunsClearedIt) {
    for (const bool firstRuns : {false, true}) {
        SCOPED_TRACE(firstRuns ? "the second command is skipped" : "the first command is skipped");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        testing::internal::CaptureStderr();
        if (!firstRuns) contextOf(*encoder).skipCurrentCommand();
        encoder->insertSplit();
        if (firstRuns) contextOf(*encoder).skipCurrentCommand();
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        if (!firstRuns) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0]->isSkipped, !firstRuns);
        EXPECT_EQ(commands[1]->isSkipped, firstRuns);
        EXPECT_EQ(clearedEntries(submission, *commands[firstRuns ? 0 : 1]), (std::vector<uint16_t>{10, 10}));
    }
}

// The mode goes on after a split: the draws of the command that a split begins after a skipped one count into the
// offset that only the skipped command's clear held. That command clears it, whether the split was the
// application's or a barrier's, and so does the command that the end of the pass (or of a parallel pass's
// sub-encoder) begins when no draw follows, on either generation.
TEST_F(VisibilityClearTest, AnOffsetThatOnlyASkippedCommandClearedIsClearedByTheCommandAfterIt) {
    for (const EncoderKind kind : kEncoderKinds)
        for (const int after : {0, 1, 2}) {
            // The fourth generation has no memory barrier that splits.
            if (kind == EncoderKind::FourthGeneration && after == 1) continue;
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", after " << after);
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            if (made.encoder4)
                made.encoder4->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
            else
                made.encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
            drawWithThePipeline(made);
            testing::internal::CaptureStderr();
            made.context->skipCurrentCommand();
            if (after == 1) {
                made.encoder->memoryBarrierWithScope(NVXBarrierScope::RenderTargets, NVXRenderStages::Fragment,
                                                     NVXRenderStages::Vertex);
            } else if (made.encoder4) {
                made.encoder4->insertSplit();
            } else {
                made.encoder->insertSplit();
            }
            if (after != 2) drawWithThePipeline(made, 6);
            const Submission submission = endAndCommit(made);
            (void)testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_TRUE(commands[0]->isSkipped);
            EXPECT_FALSE(commands[1]->isSkipped);
            EXPECT_EQ(clearedEntries(submission, *commands[1]), (std::vector<uint16_t>{10, 10}));
        }
}

// An offset set while a command is lost waits for one that runs. Where the next command clears it and runs, and the
// pass's last command is lost again, the waiting entry is settled: the end begins no command for it.
TEST_F(VisibilityClearTest, AnOffsetThatWaitedIsSettledOnceACommandThatRunsClearsIt) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    testing::internal::CaptureStderr();
    contextOf(*encoder).skipCurrentCommand();
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    encoder->insertSplit();
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    encoder->insertSplit();
    contextOf(*encoder).skipCurrentCommand();
    encoder->endEncoding();
    const Submission submission = commit();
    (void)testing::internal::GetCapturedStderr();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0]->isSkipped);
    EXPECT_FALSE(commands[1]->isSkipped);
    EXPECT_TRUE(commands[2]->isSkipped);
    EXPECT_EQ(clearedEntries(submission, *commands[1]), (std::vector<uint16_t>{10, 10}));
}

// An offset whose entry finds the visibility pool refused, in the open command and again in the one that the split
// begins, is still cleared by the command that holds the next draw that runs, or, when no draw follows, by a command
// that the pass's end begins for it. The refused buffer leaves the list full, which splits even a pass into a
// memoryless target: the draw before the offset keeps its command.
TEST_F(VisibilityClearTest, AnOffsetWhoseEntryWasRefusedIsClearedWithTheNextDrawThatRuns) {
    for (const bool memoryless : {false, true})
        for (const bool laterDraw : {true, false})
            for (const uint64_t refusals : {1, 2, 3, 4, 5, 6}) {
                SCOPED_TRACE(testing::Message() << refusals << " refused" << (memoryless ? ", memoryless" : "")
                                                << (laterDraw ? "" : ", no draw after"));
                if (memoryless) useMemorylessColorTarget();
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                ASSERT_EQ(encoder->isMemorylessRender(), memoryless);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                contextOf(*encoder).common.allocator.retireBuffer(Pool::Visibility);
                failPooledBuffer(1, refusals);
                encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
                failPooledBuffer(0);
                if (laterDraw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                encoder->endEncoding();

                const Submission submission = commit();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto commands = renderCommands(submission);
                EXPECT_FALSE(commands.front()->isSkipped);
                EXPECT_EQ(commands.front()->stream.draws.size(), 1u);
                EXPECT_FALSE(commands.back()->isSkipped);
                const std::vector<uint16_t> cleared =
                    commands.back()->isSkipped ? std::vector<uint16_t>{} : clearedEntries(submission, *commands.back());
                EXPECT_THAT(cleared, testing::Contains(10));
            }
}

// The first offset of an encoder whose entry finds the visibility pool refused moves the pass into a new command, whose
// clear writes the results: that command lists them, though no draw follows.
TEST_F(VisibilityClearTest, TheCommandThatTheFirstEntryMovesToListsTheResults) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*encoder).common.allocator.retireBuffer(Pool::Visibility);
    failPooledBuffer(1, 1);
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    failPooledBuffer(0);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_FALSE(commands[1]->isSkipped);
    EXPECT_EQ(clearedEntries(submission, *commands[1]), (std::vector<uint16_t>{10, 10}));
}

// Two offsets whose entries both wait for a fresh command: the draw that begins one places them in order, and an entry
// that finds room there after the one before it was refused waits with it, for that command is lost. Each offset is
// cleared by a command that runs.
TEST_F(VisibilityClearTest, EntriesThatWaitTogetherAreClearedTogether) {
    for (const uint64_t refusals : {1, 2, 3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(testing::Message() << refusals << " refused");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        contextOf(*encoder).common.allocator.retireBuffer(Pool::Visibility);
        failPooledBuffer(1, refusals);
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 80);
        for (uint32_t draw = 0; draw < 4; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        failPooledBuffer(0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint16_t> cleared;
        for (const auto* const command : renderCommands(submission))
            if (!command->isSkipped)
                std::ranges::copy(clearedEntries(submission, *command), std::back_inserter(cleared));
        EXPECT_THAT(cleared, testing::IsSupersetOf({10, 20}));
    }
}

// An offset set after tile dispatches that no command holds: the command that they were lost with never runs, and its
// clear with it. The clear waits for a command that runs: the one that the application's split begins, before the draw
// that counts into the offset there, or the one that the pass's end begins for it, which lists nothing of the tile
// stage's slots. Without a split the offset is cleared where the split form clears it.
TEST_F(VisibilityClearTest, AnOffsetSetAfterLostTileDispatchesIsClearedByTheCommandThatRunsNext) {
    const TileWorkThatNoCommandHolds tiles = tileWorkThatNoCommandHolds();
    ASSERT_TRUE(tiles.wide.state && tiles.reading);
    enum class After { Nothing, Split, SplitAndDraw };
    struct Outcome {
        bool cleared = false;            // entry 10 in a command that runs
        bool drawRuns = false;           // the draw after the split
        bool drawCountsFromZero = true;  // no command runs that draw before one that runs clears its offset
    };
    const auto encode = [&](EncoderKind kind, bool withBytes, uint32_t calls, After after) {
        const Submission submission = encodeCheckedOfKind(kind, [&](NVXRenderCommandEncoder& e) {
            e.setRenderPipelineState(pipeline.get());
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            tiles.encode(e, withBytes, calls);
            e.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
            if (after == After::Nothing) return;
            e.insertSplit();
            if (after == After::Split) return;
            e.setRenderPipelineState(pipeline.get());
            e.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        });
        Outcome outcome;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            const bool clears = std::ranges::count(clearedEntries(submission, *command), 10) > 0;
            const bool draws = std::ranges::any_of(command->stream.draws, [](const Draw& d) { return d.count == 6; });
            outcome.cleared |= clears;
            outcome.drawRuns |= draws;
            if (draws && !outcome.cleared) outcome.drawCountsFromZero = false;
        }
        return outcome;
    };
    size_t clearedAfterLostDispatches = 0;
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel})
        for (const bool withBytes : {false, true})
            for (const uint32_t calls : {1u, 9u})
                for (uint32_t entries = 1; entries <= 48; ++entries) {
                    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << (withBytes ? ", bytes" : "")
                                                    << ", " << calls << " calls, " << entries << " entries");
                    shrinkResourceList(entries);
                    const Outcome drawn = encode(kind, withBytes, calls, After::SplitAndDraw);
                    EXPECT_TRUE(drawn.drawCountsFromZero) << "a draw counts into an offset that no command cleared";
                    const Outcome split = encode(kind, withBytes, calls, After::Split);
                    EXPECT_EQ(encode(kind, withBytes, calls, After::Nothing).cleared, split.cleared);
                    clearedAfterLostDispatches += drawn.drawRuns && split.cleared;
                }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(clearedAfterLostDispatches, 0u);
}

// A clear that begins in new memory mid-pass puts its blocks where the application's draws had theirs: the next draw
// places again all that they displace, as after a patch draw of a rate map.
TEST_F(VisibilityClearTest, AClearStartedMidPassMarksWhatItsBlocksDisplace) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->setDepthBias(1.0f, 1.0f, 0.0f);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    context.common.allocator.retireBuffer(Pool::Visibility);
    encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    constexpr uint64_t kDisplaced = RenderDirty::kVertexState | RenderDirty::kISPState | RenderDirty::kDepthBias |
                                    RenderDirty::kRasterToken | RenderDirty::kCullState | RenderDirty::kISPIndices |
                                    uint64_t{1} << 51 | uint64_t{1} << 52 | RenderDirty::kDepthClamp;
    EXPECT_EQ(context.dirty.word & kDisplaced, kDisplaced) << std::hex << context.dirty.word;
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(clearedEntries(submission, *commands[0]), (std::vector<uint16_t>{10, 10}));
}

// Each clear that the visibility pool's moves begin claims only its own room: room that the clear before claimed and
// used is not claimed again. Thousands of moves with no draw between them keep the pass in one command, and each move's
// clear zeroes its own offsets, on every kind of encoder.
TEST_F(VisibilityClearTest, EveryMoveOfTheVisibilityPoolClaimsOnlyItsOwnClearsRoom) {
    constexpr uint32_t kMoves = 3000;
    // Each offset once: an offset that a clear of the pass holds is not cleared again.
    pass.visibilityResultBuffer = device().newBufferWithLength(8 * 2 * kMoves, {});
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        const auto draw = [&] {
            if (made.encoder4) {
                made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
        };
        draw();
        std::vector<uint16_t> expected;
        for (uint32_t move = 0; move < kMoves; ++move) {
            made.context->common.allocator.retireBuffer(Pool::Visibility);
            for (const uint32_t result : {2 * move, 2 * move + 1}) {
                if (made.encoder4) {
                    made.encoder4->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * result);
                } else {
                    made.encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8 * result);
                }
                expected.push_back(static_cast<uint16_t>(2 * result));
            }
        }
        draw();
        const Submission submission = endAndCommit(made);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1u) continue;
        EXPECT_FALSE(commands[0]->isSkipped);
        EXPECT_EQ(clearDraws(commands[0]->stream).size(), kMoves);  // the empty one of the pass's begin is jumped over
        EXPECT_EQ(clearedEntries(submission, *commands[0]), expected);
    }
}

// The GPU counts into the 8 bytes at the offset, in 8-byte units, of the pass's result buffer, and the clear zeroes
// them: an offset whose result lies past the buffer's end (by a whole result or part of one), that the 15-bit offset
// field cannot name, or with no buffer at all, counts nothing and clears nothing, on every kind of encoder. A disabled
// mode still writes its offset into the word.
TEST_F(VisibilityClearTest, AnOffsetWhoseResultLiesPastTheBufferCountsNothing) {
    const Ref<NVXBuffer> odd = device().newBufferWithLength(1020, {});
    const Ref<NVXBuffer> large = device().newBufferWithLength((1 << 18) + 64, {});
    const struct {
        const Ref<NVXBuffer>* buffer;
        NVXVisibilityResultMode mode;
        uint64_t offset;
        bool counts;
    } cases[] = {
        {&results, NVXVisibilityResultMode::Counting, 1016, true},
        {&results, NVXVisibilityResultMode::Boolean, 1023, true},
        {&results, NVXVisibilityResultMode::Counting, 1024, false},
        {&odd, NVXVisibilityResultMode::Counting, 1008, true},
        {&odd, NVXVisibilityResultMode::Counting, 1016, false},
        {&large, NVXVisibilityResultMode::Counting, (1 << 18) - 8, true},
        {&large, NVXVisibilityResultMode::Counting, 1 << 18, false},
        {&results, NVXVisibilityResultMode::Counting, (uint64_t{1} << 32) + 8, false},
        {&results, NVXVisibilityResultMode::Counting, ~uint64_t{0}, false},
        {nullptr, NVXVisibilityResultMode::Counting, 8, false},
        {&results, NVXVisibilityResultMode::Disabled, 4096, false},
    };
    for (const EncoderKind kind : kEncoderKinds) {
        for (const auto& [buffer, mode, offset, counts] : cases) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", offset " << offset << " of "
                                            << (buffer ? (*buffer)->length() : 0));
            pass.visibilityResultBuffer = buffer ? *buffer : nullptr;
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            if (made.encoder4) {
                made.encoder4->setVisibilityResultMode(mode, offset);
            } else {
                made.encoder->setVisibilityResultMode(mode, offset);
            }
            const uint32_t control = made.context->fixedFunction.isp.ctl;
            EXPECT_EQ(ISPToken::Control::kVistest.get(control), counts);
            EXPECT_EQ(ISPToken::Control::kVisbool.get(control), counts && mode == NVXVisibilityResultMode::Boolean);
            if (mode == NVXVisibilityResultMode::Disabled) {
                EXPECT_EQ(made.context->fixedFunction.isp.vis_query_tag_flush >> 17, offset / 8);
            }
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint16_t> cleared;
            for (const Command* command : renderCommands(submission))
                std::ranges::copy(clearedEntries(submission, *command), std::back_inserter(cleared));
            const uint16_t entry = static_cast<uint16_t>(offset / 8 * 2);
            const std::vector<uint16_t> expected = counts ? std::vector<uint16_t>(2, entry) : std::vector<uint16_t>();
            EXPECT_EQ(cleared, expected);
        }
        // Such an offset after one that counts stops the counting: the draws after it count into no result.
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", after a result that counts");
        pass.visibilityResultBuffer = results;
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        for (const uint64_t offset : {8, 1024}) {
            if (made.encoder4) {
                made.encoder4->setVisibilityResultMode(NVXVisibilityResultMode::Counting, offset);
            } else {
                made.encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, offset);
            }
        }
        EXPECT_FALSE(ISPToken::Control::kVistest.get(made.context->fixedFunction.isp.ctl));
        const Submission submission = endAndCommit(made);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint16_t> cleared;
        for (const Command* command : renderCommands(submission))
            std::ranges::copy(clearedEntries(submission, *command), std::back_inserter(cleared));
        EXPECT_EQ(cleared, (std::vector<uint16_t>{2, 2}));
    }
}

// Entries that fill the pool go on in a second clear draw in new memory; the first draw keeps those it has.
TEST_F(VisibilityClearTest, EntriesThatFillThePoolGoOnInASecondClear) {
    // Each offset once, of as many as the offset field names: an offset that a clear of the pass holds is not cleared
    // again.
    constexpr uint64_t kResults = 1 << 15;
    pass.visibilityResultBuffer = device().newBufferWithLength(8 * kResults, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const uint64_t chunk = contextOf(*encoder).common.device.dataBufferParams()[toUnderlying(Pool::Visibility)].size;
    ASSERT_LE(chunk / 2 + 3, kResults);
    std::vector<uint16_t> expected;
    for (uint64_t i = 0; i < chunk / 2 + 3; ++i) {
        const uint64_t offset = i * 8;
        encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, offset);
        expected.push_back(static_cast<uint16_t>(offset / 8 * 2));
    }
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(clearDraws(commands[0]->stream).size(), 2u);
    std::vector<uint16_t> cleared = clearedEntries(submission, *commands[0]);
    // A list of one entry repeats it.
    if (cleared.size() == expected.size() + 1) expected.push_back(expected.back());
    EXPECT_EQ(cleared, expected) << "chunk " << chunk;
}

// A draw that its command cannot hold, even after a split, encodes nothing and gives no batch range; the clears draw
// points.
TEST_F(VisibilityClearTest, ADrawThatCannotBeEncodedGivesNoBatchRange) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(256, {});
    const std::pair<const char*, Call> draws[] = {
        {"direct", [](NVXRenderCommandEncoder& encoder) { encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); }},
        {"indexed",
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0);
         }},
        {"indirect",
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 0);
         }},
        {"indexed indirect",
         [&](NVXRenderCommandEncoder& encoder) {
             encoder.drawIndexedPrimitives(NVXPrimitiveType::Triangle, NVXIndexType::UInt16, indices.get(), 0,
                                           arguments.get(), 0);
         }},
    };
    for (const auto& [name, draw] : draws) {
        SCOPED_TRACE(name);
        expectRangesOnlyForCallsThatRun([](NVXRenderCommandEncoder&) {}, draw,
                                        [](const Draw& draw) { return draw.primitiveCode == 6; });
    }
}

// An offset that waits for the command after a lost one, and finds that command lost as it begins too: the draw
// that it went with either runs or the command that loses it says so. Either way the offset is cleared by the draw
// that runs after the split.
TEST_F(VisibilityClearTest, ADrawWhoseWaitingEntryFindsTheFreshCommandLostTooIsReported) {
    constexpr uint32_t kContextStatePool = 10;
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        failPoolClassBuffer(kContextStatePool, 1, 2);  // the first two commands are lost as they begin
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        testing::internal::CaptureStderr();
        const auto encode = [&](auto& encoder) {
            encoder.setRenderPipelineState(pipeline.get());
            encoder.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 16);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 100, 3);
            encoder.insertSplit();
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 101, 3);
        };
        made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
        const Submission submission = endAndCommit(made);
        const std::string said = testing::internal::GetCapturedStderr();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool firstRan = false, secondRan = false, cleared = false;
        for (const Command* command : renderCommands(submission)) {
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) {
                firstRan |= draw.start == 100 && draw.count == 3;
                secondRan |= draw.start == 101 && draw.count == 3;
            }
            const std::vector<uint16_t> entries = clearedEntries(submission, *command);
            cleared |= std::ranges::find(entries, 4) != entries.end();
        }
        EXPECT_TRUE(firstRan || said.find("the command is skipped") != std::string::npos) << said;
        EXPECT_TRUE(secondRan);
        EXPECT_TRUE(cleared);
    }
}

}  // namespace

// Fast clears

namespace {

class FastClearTest : public RenderPassFixture {
protected:
    FastClearTest() {
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[0].clearColor = {1, 0, 0, 1};
    }
    // Encodes the pass without a draw and commits it, with nothing reported: the render commands of `cleared`.
    std::vector<const Command*> commitClearOnlyPass() {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->endEncoding();
        cleared = commit();
        EXPECT_THAT(cleared.problems, testing::IsEmpty());
        return renderCommands(cleared);
    }
    Submission cleared;
};

TEST_F(FastClearTest, APassThatOnlyClearsBecomesDrawsOfTheFastClearPrograms) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    const BlockDimensions macroblock = texture.getMacroblockDimensions();
    if (macroblock.width == 0) GTEST_SKIP() << "the target has no compression metadata";
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Command& command = *commands[0];
    EXPECT_EQ(command.body.at<uint8_t>(0x249), 1);
    EXPECT_EQ(command.body.at<uint8_t>(kIsWholePass), 1);
    // The command's clears, like any command of a pass, are fragment work.
    const auto used = command.record.at<StageBarrier>(offsetof(HardwareCommand<ZVKRenderCommandRec>, stream) +
                                                      offsetof(ZVKStreamHardwareCommandRec, commandState));
    EXPECT_EQ(used, (StageBarrier{InternalStage::kFragment, InternalStage::kFragment}));

    // 256 x 128 pixels in macroblocks, each count rounded up to even.
    const uint32_t columns = (256 + macroblock.width - 1) / macroblock.width;
    const uint32_t rows = (128 + macroblock.height - 1) / macroblock.height;
    const uint32_t macroblocks = (columns + columns % 2) * (rows + rows % 2);
    const Stream& stream = command.stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    EXPECT_EQ(stream.draws[0].count, std::max(1u, macroblocks / 4));
    // A 4-byte texel takes two threads, of which the program runs a quarter.
    EXPECT_EQ(stream.draws[1].count, std::max(1u, macroblocks * 2 / 4));
    EXPECT_EQ(stream.records.back().kind, RecordKind::End);
}

// A converted command renders no tiles, so it tells the kernel of no rate map: the vertex part's function and tile
// tables, its arguments and its largest factor are all 0, whatever map the pass has.
TEST_F(FastClearTest, AConvertedCommandCarriesNoRateMap) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    if (texture.getMacroblockDimensions().width == 0) GTEST_SKIP() << "the target has no compression metadata";
    const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
    pass.rasterizationRateMap =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform}});
    ASSERT_TRUE(pass.rasterizationRateMap);
    const auto commands = commitClearOnlyPass();
    ASSERT_EQ(commands.size(), 1u);
    const Record& body = commands[0]->body;
    ASSERT_EQ(body.at<uint8_t>(0x249), 1) << "converted into fast clears";
    for (size_t field = 0x1F0; field < 0x210; field += 8) EXPECT_EQ(body.at<uint64_t>(field), 0u) << std::hex << field;
    EXPECT_EQ(body.at<uint64_t>(0x210), 0u) << "the arguments";
    EXPECT_EQ(body.at<uint64_t>(0x220), 0u) << "the largest factor";
}

// A converted command runs no fragment work, yet its end-of-tile programs, placed as it began, read arguments written
// for it: after a pass into two colour targets, a depth pass that only clears names no colour target of the pass
// before, in memory that may no longer exist.
TEST_F(FastClearTest, AConvertedCommandsEndOfTileNamesOnlyItsOwnTargets) {
    std::vector<Ref<NVXTexture>> kept;
    const auto target = [&](NVXPixelFormat format, uint32_t width, uint32_t height) {
        return kept.emplace_back(
            device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                               .pixelFormat = format,
                                               .width = width,
                                               .height = height,
                                               .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                               .usage = NVXTextureUsage::RenderTarget}));
    };
    pass.colorAttachments[0].texture = target(NVXPixelFormat::RGBA16Float, 256, 128);
    pass.colorAttachments[1].texture = target(NVXPixelFormat::RGBA8Unorm, 64, 64);
    pass.colorAttachments[1].loadAction = NVXLoadAction::Clear;
    pass.colorAttachments[1].storeAction = NVXStoreAction::Store;
    for (const bool depthOnly : {false, true}) {
        SCOPED_TRACE(depthOnly ? "depth only" : "two colour targets");
        if (depthOnly) {
            pass.colorAttachments[0].texture = nullptr;
            pass.colorAttachments[1].texture = nullptr;
            pass.depthAttachment.texture = target(NVXPixelFormat::Depth32Stencil8, 256, 128);
            pass.depthAttachment.loadAction = NVXLoadAction::Clear;
            pass.depthAttachment.storeAction = NVXStoreAction::Store;
        }
        const auto commands = commitClearOnlyPass();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->body.at<uint8_t>(0x249), 1) << "converted";
        ASSERT_TRUE(commands[0]->tilePrograms.has_value());
        if (depthOnly) {
            EXPECT_THAT(commands[0]->tilePrograms->colourTargets, testing::IsEmpty());
        }
    }
}

// The fast clears write a resolving attachment's resolve target too, so a converted pass needs no resolve command after
// it, whether its depth is also stored or only resolved.
TEST_F(FastClearTest, AConvertedPassNeedsNoResolveCommand) {
    for (const NVXStoreAction action :
         {NVXStoreAction::StoreAndMultisampleResolve, NVXStoreAction::MultisampleResolve}) {
        SCOPED_TRACE(static_cast<int>(action));
        const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
        pass.colorAttachments[0].texture = color.samples;
        pass.colorAttachments[0].resolveTexture = color.resolved;
        pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.resolveTexture = depth.resolved;
        pass.depthAttachment.loadAction = NVXLoadAction::Clear;
        pass.depthAttachment.storeAction = action;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0].kind, CommandKind::Render);
        EXPECT_EQ(submission.commands[0].body.at<uint8_t>(0x249), 1) << "converted";
    }
}

// A shared surface whose compressed tiles are 32 pixels wide holds four elements in each metadata entry: the base
// program then clears a whole macroblock with each vertex, and the texel program works on 16-byte texels. Whether
// the surface has such tiles is one rule, for the draws and their arguments alike.
TEST_F(FastClearTest, ASurfaceWithWideCompressedTilesTakesOneBaseVertexForEachMacroblock) {
    const struct {
        uint32_t tileWidth;
        uint32_t baseShift;     // macroblocks << shift >> 2
        uint32_t texelThreads;  // for each macroblock, before the quarter the program runs
    } cases[] = {{32, 2, 8}, {16, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tileWidth);
        const auto surface = Testing::newCompressedSurface(256, 128, 4, 8, c.tileWidth);
        ASSERT_TRUE(surface);
        NVXTextureDescriptor target = passTarget(NVXPixelFormat::RGBA8Unorm);
        pass.colorAttachments[0].texture = device().newTextureWithDescriptor(target, surface.get(), 0);
        ASSERT_TRUE(pass.colorAttachments[0].texture);
        const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
        ASSERT_TRUE(texture.isInterchange() && texture.compressionMetadata);
        const BlockDimensions macroblock = texture.getMacroblockDimensions();
        ASSERT_NE(macroblock.width, 0u);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->endEncoding();

        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        ASSERT_EQ(commands[0]->body.at<uint8_t>(0x249), 1) << "not converted into fast clears";
        const uint32_t columns = (256 + macroblock.width - 1) / macroblock.width;
        const uint32_t rows = (128 + macroblock.height - 1) / macroblock.height;
        const uint32_t macroblocks = (columns + columns % 2) * (rows + rows % 2);
        const Stream& stream = commands[0]->stream;
        ASSERT_EQ(stream.draws.size(), 2u);
        EXPECT_EQ(stream.draws[0].count, std::max(1u, (macroblocks << c.baseShift) >> 2));
        EXPECT_EQ(stream.draws[1].count, std::max(1u, macroblocks * c.texelThreads / 4));
    }
}

// The converted command's programs share its one scratch buffer, which must hold what each of them needs: the base
// program spills into a larger class than the texel-size program that runs after it, and both keep their slots.
TEST_F(FastClearTest, AConvertedCommandsScratchHoldsWhatEachOfItsProgramsNeeds) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    // The programs are built in the order they run: the base program, then the texel size's.
    const std::array<uint32_t, 2> spills{4096, 16};
    size_t built = 0;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::BlitVertexFastClear) return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        Platform::CompilerCore::Reply program = Platform::CompilerCore::compileDriverProgram(*key);
        Platform::CompilerCore::edit(program.backend.shader).spillBytes = built < spills.size() ? spills[built] : 0;
        ++built;
        reply.binary = program.write();
    });
    const std::vector<const Command*> commands = commitClearOnlyPass();
    compiler().intercept(nullptr);
    ASSERT_EQ(built, spills.size());
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->stream.draws.size(), 2u);
    const auto slots = commands[0]->body.at<ZVKSpillDesc>(kVertexSpill).slotsPerClass;
    const uint32_t larger = SpillInfoGen2::getSpillParams(spills[0], 0, 0).config_id;
    const uint32_t smaller = SpillInfoGen2::getSpillParams(spills[1], 0, 0).config_id;
    ASSERT_NE(larger, smaller);
    EXPECT_NE(slots[larger], 0u);
    EXPECT_NE(slots[smaller], 0u);
}

// The first program clears every attachment in attachment order; then each texel size's program, smallest first,
// clears the attachments of that size, the one pushed last first: two 4-byte targets around an 8-byte one give
// base 0, 1, 2, then texel draws 2 and 0 of the 4-byte program, then 1 of the 8-byte one.
TEST_F(FastClearTest, TexelSizeDrawsFollowTheirSizesAndTakeTheLastAttachmentFirst) {
    pass.colorAttachments[1].texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA16Float));
    NVXTextureDescriptor small = passTarget(NVXPixelFormat::RGBA8Unorm);
    small.width = small.height = 64;
    pass.colorAttachments[2].texture = device().newTextureWithDescriptor(small);
    for (const uint32_t index : {1u, 2u}) {
        ASSERT_TRUE(pass.colorAttachments[index].texture);
        pass.colorAttachments[index].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[index].storeAction = NVXStoreAction::Store;
    }
    std::array<uint32_t, 3> macroblocks{};
    for (uint32_t index = 0; index < 3; ++index) {
        const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[index].texture);
        const BlockDimensions macroblock = texture.getMacroblockDimensions();
        if (macroblock.width == 0) GTEST_SKIP() << "a target has no compression metadata";
        const uint32_t columns = (texture.width + macroblock.width - 1) / macroblock.width;
        const uint32_t rows = (texture.height + macroblock.height - 1) / macroblock.height;
        macroblocks[index] = (columns + columns % 2) * (rows + rows % 2);
    }
    ASSERT_NE(macroblocks[0], macroblocks[2]);
    const auto commands = commitClearOnlyPass();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->body.at<uint8_t>(0x249), 1) << "not converted into fast clears";
    const std::vector<Draw>& draws = commands[0]->stream.draws;
    ASSERT_EQ(draws.size(), 6u);
    const auto base = [&](uint32_t index) { return std::max(1u, macroblocks[index] / 4); };
    // A 4-byte texel takes two threads, of which the program runs a quarter.
    const auto fourByteTexels = [&](uint32_t index) { return std::max(1u, macroblocks[index] * 2 / 4); };
    const std::vector<uint32_t> counts{draws[0].count, draws[1].count, draws[2].count, draws[3].count, draws[4].count};
    EXPECT_THAT(counts, testing::ElementsAre(base(0), base(1), base(2), fourByteTexels(2), fourByteTexels(0)));
}

// Only the end of a pass that drew nothing may become fast clears. A split before the first draw ends a command that
// the rest of the pass reloads: it clears every attachment and stores it, the depth that no store keeps included.
TEST_F(FastClearTest, TheCommandThatASplitEndsBeforeAnyDrawIsNotConverted) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    if (texture.getMacroblockDimensions().width == 0) GTEST_SKIP() << "the target has no compression metadata";
    pass.depthAttachment.texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::Depth32Float));
    pass.depthAttachment.loadAction = NVXLoadAction::Clear;
    pass.depthAttachment.storeAction = NVXStoreAction::DontCare;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const Record& ended = commands[0]->body;
    EXPECT_EQ(ended.at<uint8_t>(0x249), 0) << "converted into fast clears";
    EXPECT_EQ(ended.at<uint8_t>(kIsWholePass), 0);
    EXPECT_EQ(ended.at<uint8_t>(offsetof(ZVKRenderCommandRec, fragment.clearsAttachments)), 1);
    EXPECT_TRUE(commands[0]->stream.draws.empty());
    EXPECT_EQ(commands[1]->stream.draws.size(), 1u);
}

}  // namespace

// The command after a pass

namespace {

class TrailingResolveTest : public RenderPassFixture {
protected:
    TrailingResolveTest() {
        const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
        pass.colorAttachments[0].texture = nullptr;
        pass.depthAttachment.texture = depth.samples;
        pass.depthAttachment.resolveTexture = depth.resolved;
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pass.depthAttachment.storeAction = NVXStoreAction::StoreAndMultisampleResolve;
    }
};

// The pass's waits were met before its first command ran, so the resolve after it waits for nothing: it signals the
// fragment side's updates, which the pass's own command leaves to it.
TEST_F(TrailingResolveTest, ResolvesAfterAStoredPassAndCarriesItsFragmentUpdates) {
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXFence> waited = device().newFence();
    if (!commandBuffer) commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    encoder->waitForFence(waited.get(), NVXRenderStages::Fragment);
    encoder->updateFence(fence.get(), NVXRenderStages::Fragment);
    encoder->endEncoding();

    const Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), 2u);
    const Command& render = submission.commands[0];
    const Command& trailing = submission.commands[1];
    EXPECT_EQ(render.kind, CommandKind::Render);
    EXPECT_EQ(trailing.kind, CommandKind::FastRender);
    EXPECT_FALSE(trailing.isSkipped);
    EXPECT_THAT(render.fences.waitsBeforeSecond,
                testing::ElementsAre(static_cast<KervoNuvraFence&>(*waited)._fenceIndex));
    EXPECT_TRUE(render.fences.updatesAfterSecond.empty());
    EXPECT_THAT(trailing.fences.updatesAfterSecond,
                testing::ElementsAre(static_cast<KervoNuvraFence&>(*fence)._fenceIndex));
    EXPECT_TRUE(trailing.fences.waitsBeforeFirst.empty());
    EXPECT_TRUE(trailing.fences.waitsBeforeSecond.empty());
}

// Refused pool buffers at the commit's resolve never end the process: the trailing command is skipped at worst, one
// refusal costs it nothing, and the pass before it runs as it was encoded.
TEST_F(TrailingResolveTest, ATrailingResolveWhosePoolBuffersAreRefusedLosesNothingBeforeIt) {
    for (const uint64_t refusals : {1, 2, 3, 6}) {
        SCOPED_TRACE(testing::Message() << refusals << " refused");
        if (!commandBuffer) commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        for (const Pool pool : {Pool::FragmentData, Pool::FragmentStateLoadPrograms, Pool::FragmentContextState})
            contextOf(*encoder).common.allocator.retireBuffer(pool);
        failPooledBuffer(1, refusals);
        encoder->endEncoding();
        const Submission submission = commit();
        failPooledBuffer(0);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // A trailing command that a refused buffer left incomplete is passed over before its fresh one.
        ASSERT_GE(submission.commands.size(), 2u);
        ASSERT_LE(submission.commands.size(), 3u);
        EXPECT_EQ(submission.commands[0].kind, CommandKind::Render);
        EXPECT_FALSE(submission.commands[0].isSkipped);
        EXPECT_EQ(submission.commands[0].stream.draws.size(), 1u);
        for (size_t index = 1; index < submission.commands.size(); ++index)
            EXPECT_EQ(submission.commands[index].kind, CommandKind::FastRender);
        if (refusals == 1) {
            EXPECT_FALSE(submission.commands.back().isSkipped);
        }
    }
}

// The same at a split: a new command whose per-group block or context-switch areas are refused is skipped, and the
// work before it runs.
TEST_F(TrailingResolveTest, ASplitWhoseContextStateIsRefusedLosesNothingBeforeIt) {
    for (const Pool pool : {Pool::ContextState, Pool::FragmentContextState}) {
        for (const uint64_t refusals : {1, 2, 3, 6}) {
            SCOPED_TRACE(testing::Message() << "pool " << int(pool) << ", " << refusals << " refused");
            if (!commandBuffer) commandBuffer = device().newCommandQueue()->commandBuffer();
            const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            contextOf(*encoder).common.allocator.retireBuffer(pool);
            failPooledBuffer(1, refusals);
            encoder->insertSplit();
            failPooledBuffer(0);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();
            const Submission submission = commit();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_GE(commands.size(), 2u);
            EXPECT_FALSE(commands[0]->isSkipped);
            EXPECT_EQ(commands[0]->stream.draws.size(), 1u);
        }
    }
}

// A pass whose fragment program samples the depth that the pass writes keeps that depth in a buffer of the device
// while the pass runs, and copies it back into the texture after the last command.
class DepthBounceTest : public RenderPassFixture {
protected:
    // A 64 x 64 depth texture of four samples that the pass's fragments may also read.
    Ref<NVXTexture> newSampledDepth() {
        return device().newTextureWithDescriptor(
            {.textureType = NVXTextureType::Type2DMultisample,
             .pixelFormat = NVXPixelFormat::Depth32Float,
             .width = 64,
             .height = 64,
             .sampleCount = 4,
             .resourceOptions = NVXResourceOptions::StorageModePrivate,
             .usage = NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead});
    }
    static constexpr uint32_t kBounceUsage = 12;
    // A pipeline that draws into four-sample depth; gives back a depth state that writes it.
    Ref<NVXDepthStencilState> useMultisampledDepthPipeline() {
        pipeline = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.rasterSampleCount = 4;
            descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        });
        return device().newDepthStencilStateWithDescriptor(
            {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    }
    // A pass with no colour, on the four-sample depth `samples`, that resolves it into `target` as `action` says.
    void resolveDepth(const Ref<NVXTexture>& samples, const ResolvedTarget& target, NVXStoreAction action) {
        pass.colorAttachments[0].texture = nullptr;
        pass.depthAttachment.texture = samples;
        pass.depthAttachment.resolveTexture = target.resolved;
        pass.depthAttachment.storeAction = action;
    }
    // Begins the pass with a draw that writes depth under `state` while its fragments sample `samples` at texture 3.
    Ref<NVXRenderCommandEncoder> beginSamplingWrittenDepth(NVXDepthStencilState& state,
                                                           const Ref<NVXTexture>& samples) {
        Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(&state);
        encoder->setFragmentTexture(samples.get(), 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        return encoder;
    }

    DepthBounceTest() {
        depth = device().newTextureWithDescriptor(
            passTarget(NVXPixelFormat::Depth32Float, NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead));
        pass.depthAttachment.texture = depth;
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pass.depthAttachment.storeAction = NVXStoreAction::Store;
    }
    // Two commands, each with one draw; what the draws find bound is the test's.
    Submission encode(bool writesDepth, bool samplesDepth, uint64_t& bounceAddress, bool sampledEncoder = false) {
        const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
            {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = writesDepth});
        std::vector<uint8_t> ring(8 * 24);
        if (sampledEncoder) commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> encoder =
            sampledEncoder ? commandBuffer->sampledRenderCommandEncoderWithDescriptor(pass, {ring.data(), 8}) : begin();
        if (sampledEncoder) encoder->setRenderPipelineState(pipeline.get());
        encoder->setDepthStencilState(state.get());
        if (samplesDepth) encoder->setFragmentTexture(depth.get(), 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Ref<NVXBuffer>& bounce = contextOf(*encoder).depthReadWrite.buffer;
        bounceAddress = bounce ? bounce->gpuAddress() : 0;
        encoder->endEncoding();
        Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    }
    static const DepthStencilSurface& depthRegisters(const Command& command, bool load) {
        static DepthStencilRegisters registers;
        const size_t at = command.kind == CommandKind::Render
                              ? offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common)
                              : offsetof(ZVKFastRenderCommandRec, common);
        registers = command.body.at<DepthStencilRegisters>(at + offsetof(ZVK3DCommandCommonRec, depthStencil));
        return load ? registers.planes[kDepthPlane].load : registers.planes[kDepthPlane].store;
    }

    Ref<NVXTexture> depth;
};

TEST_F(DepthBounceTest, DepthThatIsSampledGoesThroughTheBufferAndIsCopiedBackAtTheEnd) {
    uint64_t bounce = 0;
    const Submission submission = encode(true, true, bounce);
    ASSERT_NE(bounce, 0u);
    const uint64_t word = DepthStencilSurface::addressWord(bounce);
    ASSERT_EQ(submission.commands.size(), 3u);
    const Command& first = submission.commands[0];
    const Command& second = submission.commands[1];
    const Command& copy = submission.commands[2];
    ASSERT_EQ(first.kind, CommandKind::Render);
    ASSERT_EQ(second.kind, CommandKind::Render);
    ASSERT_EQ(copy.kind, CommandKind::FastRender);
    for (const Command* command : {&first, &second, &copy}) EXPECT_EQ(command->usageOf(bounce), kBounceUsage);

    // The first command loads from the texture and stores into the buffer; the next one works in the buffer alone.
    EXPECT_NE(depthRegisters(first, true).base & DepthStencilSurface::kAddress.kMask, word);
    EXPECT_EQ(depthRegisters(first, false).base & DepthStencilSurface::kAddress.kMask, word);
    EXPECT_EQ(depthRegisters(second, true).base & DepthStencilSurface::kAddress.kMask, word);
    EXPECT_EQ(depthRegisters(second, false).base & DepthStencilSurface::kAddress.kMask, word);

    // The copy loads the buffer and stores into the texture.
    EXPECT_EQ(copy.body.at<uint32_t>(offsetof(ZVKFastRenderCommandRec, isDepthCopy)), 1u);
    EXPECT_EQ(depthRegisters(copy, true).base & DepthStencilSurface::kAddress.kMask, word);
    EXPECT_EQ(depthRegisters(copy, false).base & DepthStencilSurface::kAddress.kMask,
              depthRegisters(first, true).base & DepthStencilSurface::kAddress.kMask);
}

// The copy back is a command of the encoder as the pass's are: a sampled encoder marks all three sampled.
TEST_F(DepthBounceTest, ASampledEncoderMarksItsCopyBackSampledAsItsPass) {
    for (const bool sampled : {false, true}) {
        SCOPED_TRACE(testing::Message() << "sampled " << sampled);
        uint64_t bounce = 0;
        const Submission submission = encode(true, true, bounce, sampled);
        ASSERT_EQ(submission.commands.size(), 3u);
        const uint32_t identifier =
            submission.commands[0].body.at<EncoderIdentityRec>(offsetof(ZVKRenderCommandRec, fragment.encoder)).traceID;
        for (const Command& command : submission.commands) {
            const size_t at = command.kind == CommandKind::Render ? offsetof(ZVKRenderCommandRec, fragment.encoder)
                                                                  : offsetof(ZVKFastRenderCommandRec, encoder);
            EXPECT_EQ(command.body.at<EncoderIdentityRec>(at).sampled, sampled)
                << "command " << &command - submission.commands.data();
            // Beside the mark, the copy names the encoder as its pass does, by the sample id when it took one.
            EXPECT_EQ(command.body.at<EncoderIdentityRec>(at).traceID, identifier)
                << "command " << &command - submission.commands.data();
        }
    }
}

TEST_F(DepthBounceTest, APassThatDoesNotSampleTheDepthItWritesTakesNoBuffer) {
    for (const auto& [writes, samples] : {std::pair{true, false}, std::pair{false, true}}) {
        uint64_t bounce = 0;
        const Submission submission = encode(writes, samples, bounce);
        EXPECT_EQ(bounce, 0u) << writes << samples;
        ASSERT_EQ(submission.commands.size(), 2u) << writes << samples;
        for (const Command& command : submission.commands) EXPECT_EQ(command.kind, CommandKind::Render);
    }
}

// The copy back is what puts the pass's depth into the texture: a waiter on the pass's fragment work is released by it,
// not by the render command before it.
TEST_F(DepthBounceTest, TheFragmentUpdatesOfABouncedPassWaitForTheCopyBack) {
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t fence = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setDepthStencilState(state.get());
    encoder->setFragmentTexture(depth.get(), 3);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    ASSERT_TRUE(contextOf(*encoder).depthReadWrite.buffer);
    encoder->updateFence(updated.get(), NVXRenderStages::Fragment);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    ASSERT_EQ(submission.commands[1].kind, CommandKind::FastRender);
    EXPECT_EQ(updatesOf(submission.commands[0], fence), 0u)
        << "the render command releases waiters before the copy back";
    EXPECT_EQ(updatesOf(submission.commands[1], fence), 1u);
}

// Only a command that runs starts the redirection. When the command that would start it is skipped as it ends (its
// fence table finds no room), nothing wrote the buffer: no copy back may put it into the texture, and the command after
// a split loads depth from the texture, as the skipped one would have.
TEST_F(DepthBounceTest, ACommandSkippedAsItEndsStartsNoRedirection) {
    const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    const Ref<NVXFence> updated = device().newFence();
    const Ref<NVXFence> afterFragments = device().newFence();
    const std::array<uint16_t, 2> fences{static_cast<KervoNuvraFence&>(*updated)._fenceIndex,
                                         static_cast<KervoNuvraFence&>(*afterFragments)._fenceIndex};
    const uint64_t texture = DepthStencilSurface::addressWord(ZVKTexture::implOf(*depth).gpuAddress);
    for (const bool splits : {false, true}) {
        size_t reached = 0;
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 4; ++nth) {
                SCOPED_TRACE(testing::Message() << "splits " << splits << ", allocations " << nth << "+" << count);
                const Ref<NVXRenderCommandEncoder> encoder = begin();
                encoder->setDepthStencilState(state.get());
                encoder->setFragmentTexture(depth.get(), 3);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                ASSERT_TRUE(contextOf(*encoder).depthReadWrite.buffer);
                encoder->updateFence(updated.get(), NVXRenderStages::Vertex);
                encoder->updateFence(afterFragments.get(), NVXRenderStages::Fragment);
                failAllocation(nth, count);
                testing::internal::CaptureStderr();
                if (splits) {
                    encoder->insertSplit();
                    failAllocation(0);
                    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                }
                encoder->endEncoding();
                const Submission submission = commit();
                (void)testing::internal::GetCapturedStderr();
                failAllocation(0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto commands = renderCommands(submission);
                ASSERT_EQ(commands.size(), splits ? 2u : 1u);
                if (!commands[0]->isSkipped || (splits && commands[1]->isSkipped)) continue;
                ++reached;
                EXPECT_EQ(depthAddressWord(*commands[0], true), texture);
                if (splits) {
                    EXPECT_EQ(depthAddressWord(*commands[1], true), texture)
                        << "the command after the skipped one loads depth from a buffer that nothing stored into";
                } else {
                    expectNoCopyBackRuns(submission);
                }
                // The skipped command's updates still run, in a command after it.
                for (const uint16_t fence : fences) {
                    size_t updates = 0;
                    for (const Command& command : submission.commands)
                        if (!command.isSkipped) updates += updatesOf(command, fence);
                    EXPECT_GE(updates, 1u) << "fence " << fence;
                }
            }
        }
        EXPECT_GT(reached, 0u) << "no setting skipped the first command as it ended";
    }
}

// The software end of tile of a pass that stores may find no room in the last command and split the pass inside its
// end. The command that the split ends runs, and starts the redirection; when the new command is lost, the depth that
// the ended command stored into the buffer still reaches the texture.
TEST_F(DepthBounceTest, ACommandLostAfterASplitInsideTheEndKeepsTheCopyBackOfTheCommandBeforeIt) {
    const Ref<NVXTexture> samples = useEndOfTileTargetAndMultisampledDepth();
    ASSERT_TRUE(pipeline);
    const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    size_t lost = 0;
    for (const uint64_t refused : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << refused << " pool buffers refused");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(state.get());
        encoder->setFragmentTexture(samples.get(), 0);
        // The end of tile then needs a new buffer for the stream.
        drawToTheStreamsGrowthEdge(contextOf(*encoder).common.allocator,
                                   [&] { encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3); });
        const Ref<NVXBuffer> bounce = contextOf(*encoder).depthReadWrite.buffer;
        ASSERT_TRUE(bounce);
        const uint64_t word = DepthStencilSurface::addressWord(bounce->gpuAddress());
        failPooledBuffer(1, refused);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        failPooledBuffer(0);

        lost += expectTheSplitsCopyBack(submission, word);
    }
    EXPECT_GT(lost, 0u) << "no setting lost the command after the split";
}

// A split of a bounced pass: the command that ends for the split is followed by the pass's next command, not by the
// copy back, so it runs the fragment updates as every command of the pass does; only the last leaves them to the copy.
// A last command skipped as it ends leaves the redirection that an earlier command started: the buffer holds that
// command's depth, which the copy back still puts into the texture, with the skipped command's updates.
TEST_F(DepthBounceTest, ASplitOfABouncedPassKeepsItsUpdatesAndTheCopyBackOfTheCommandThatRan) {
    const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    const Ref<NVXFence> afterVertices = device().newFence();
    const Ref<NVXFence> afterFragments = device().newFence();
    const uint16_t fragmentFence = static_cast<KervoNuvraFence&>(*afterFragments)._fenceIndex;
    const uint64_t texture = DepthStencilSurface::addressWord(ZVKTexture::implOf(*depth).gpuAddress);
    size_t reached = 0;
    // The later commands' resource lists hold 1 to 40 entries, or as many as they need (0).
    for (uint32_t entries = 0; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << "entries " << entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(state.get());
        encoder->setFragmentTexture(depth.get(), 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const Ref<NVXBuffer> bounce = contextOf(*encoder).depthReadWrite.buffer;
        ASSERT_TRUE(bounce);
        encoder->updateFence(afterVertices.get(), NVXRenderStages::Vertex);
        encoder->updateFence(afterFragments.get(), NVXRenderStages::Fragment);
        if (entries != 0) shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        shrinkResourceList(100000);
        encoder->endEncoding();
        const Submission submission = commit();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_GE(commands.size(), 2u);
        ASSERT_FALSE(commands[0]->isSkipped);
        EXPECT_EQ(updatesOf(*commands[0], fragmentFence), 1u)
            << "the command that a split ends runs the pass's fragment updates";
        std::vector<const Command*> copies;
        for (const Command& command : submission.commands)
            if (command.kind == CommandKind::FastRender && !command.isSkipped) copies.push_back(&command);
        if (entries == 0) {
            ASSERT_EQ(commands.size(), 2u);
            ASSERT_FALSE(commands[1]->isSkipped);
            EXPECT_EQ(updatesOf(*commands[1], fragmentFence), 0u);
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(updatesOf(*copies[0], fragmentFence), 1u);
            continue;
        }
        if (!commands.back()->isSkipped) continue;
        ++reached;
        ASSERT_EQ(copies.size(), 1u) << "the depth of the command that ran is left in the buffer";
        EXPECT_EQ(depthAddressWord(*copies[0], true), DepthStencilSurface::addressWord(bounce->gpuAddress()));
        EXPECT_EQ(depthAddressWord(*copies[0], false), texture);
        EXPECT_EQ(updatesOf(*copies[0], fragmentFence), 1u) << "the skipped command's fragment updates";
    }
    EXPECT_GT(reached, 0u) << "no setting skipped the last command";
}

// A pass that bounces its multisampled depth and also stores and resolves it has the copy back, then the resolve.
// Samples that tools place while the render command's list is full wait for a later command: a copy back that is
// skipped, or cannot list the sample buffer, takes none of them and leaves them to the resolve. Under any list size the
// start of the samples is taken once, by a command that runs, or its loss is reported.
TEST_F(DepthBounceTest, ACopyBackThatTakesNoSamplesLeavesThemToTheResolve) {
    constexpr size_t kFragmentSample =
        offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, counterSample);
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    const Ref<NVXDepthStencilState> state = useMultisampledDepthPipeline();
    ASSERT_TRUE(pipeline && state);
    size_t reached = 0;
    for (uint32_t step = 0; step < 80; ++step) {
        const uint32_t entries = 1 + step / 2, later = 22 + step % 2;
        SCOPED_TRACE(testing::Message() << entries << " entries, then " << later);
        const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64);
        const Ref<NVXTexture> multisampled = newSampledDepth();
        resolveDepth(multisampled, target, NVXStoreAction::StoreAndMultisampleResolve);
        shrinkResourceList(entries);  // for the render command
        testing::internal::CaptureStderr();
        const Ref<NVXRenderCommandEncoder> encoder = beginSamplingWrittenDepth(*state, multisampled);
        const bool bounces = contextOf(*encoder).depthReadWrite.buffer != nullptr;
        encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 5, 6, 2, 3);
        shrinkResourceList(later);  // for the copy back and the resolve
        encoder->endEncoding();
        const Submission submission = commit();
        const std::string errors = testing::internal::GetCapturedStderr();
        size_t reports = 0;
        for (size_t at = 0; (at = errors.find("Could not list the counter sample buffer", at)) != std::string::npos;
             ++at)
            ++reports;
        shrinkResourceList(100000);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<const Command*> render, fast;
        for (const Command& command : submission.commands)
            (command.kind == CommandKind::FastRender ? fast : render).push_back(&command);
        constexpr size_t kRenderSample = offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common) +
                                         offsetof(ZVK3DCommandCommonRec, counterSample);
        if (!bounces || render.size() != 1 || render[0]->isSkipped ||
            render[0]->body.at<CounterSampleRec>(kRenderSample).startIndex == 2 || fast.size() != 2)
            continue;
        const auto takes = [&](const Command& command) {
            return !command.isSkipped && command.body.at<CounterSampleRec>(kFragmentSample).startIndex == 2;
        };
        const int taken = takes(*fast[0]) + takes(*fast[1]);
        // The render command reports that it left them; a command after it that cannot list them reports it again.
        EXPECT_TRUE(taken == 1 || (taken == 0 && reports > 1)) << "taken " << taken << ", reports " << reports;
        reached += !takes(*fast[0]) && takes(*fast[1]);
    }
    EXPECT_GT(reached, 0u) << "no setting left the samples to the resolve";
}

// The copy back of a bounced depth takes only the fragment pair of the samples that the last command left waiting: the
// vertex pair still waits, and the end says it is lost.
TEST_F(DepthBounceTest, ACopyBackAfterALastCommandThatCannotListTheSampleBufferLeavesTheVertexSamplesLost) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    ASSERT_TRUE(samples);
    const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    size_t lostInARunningCommand = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(state.get());
        encoder->setFragmentTexture(depth.get(), 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        ASSERT_TRUE(contextOf(*encoder).depthReadWrite.buffer);
        lostInARunningCommand += placeSamplesAndExpectThemLostOnlyWhereNoCommandTookThem(
            *encoder, *samples, [&] { encoder->endEncoding(); });
    }
    EXPECT_GT(lostInARunningCommand, 0u);
}

// Multisampled depth that a pass samples while it writes it, and resolves. When the samples are kept, the copy back
// puts them into the texture first, and only then the resolve reads them there and writes the resolved depth. When
// they are not kept, the pass's own store resolves, so the copy back stores into the resolve texture and nothing
// follows it.
TEST_F(DepthBounceTest, TheCopyBackOfResolvedDepthComesBeforeTheResolveThatReadsIt) {
    const Ref<NVXDepthStencilState> state = useMultisampledDepthPipeline();
    ASSERT_TRUE(pipeline && state);
    const auto addressOf = [](uint64_t word) { return word & DepthStencilSurface::kAddress.kMask; };
    const auto textureWord = [&](const Ref<NVXTexture>& texture) {
        return addressOf(DepthStencilSurface::addressWord(ZVKTexture::implOf(*texture).gpuAddress));
    };
    for (const NVXStoreAction action :
         {NVXStoreAction::StoreAndMultisampleResolve, NVXStoreAction::MultisampleResolve}) {
        SCOPED_TRACE(static_cast<int>(action));
        const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64);
        const Ref<NVXTexture> samples = newSampledDepth();
        resolveDepth(samples, target, action);
        const Ref<NVXRenderCommandEncoder> encoder = beginSamplingWrittenDepth(*state, samples);
        const Ref<NVXBuffer> bounce = contextOf(*encoder).depthReadWrite.buffer;
        ASSERT_TRUE(bounce);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());

        const bool keepsSamples = action == NVXStoreAction::StoreAndMultisampleResolve;
        ASSERT_EQ(submission.commands.size(), keepsSamples ? 3u : 2u);
        const Command& render = submission.commands[0];
        const Command& copy = submission.commands[1];
        ASSERT_EQ(render.kind, CommandKind::Render);
        ASSERT_EQ(copy.kind, CommandKind::FastRender);
        const uint64_t bounceWord = addressOf(DepthStencilSurface::addressWord(bounce->gpuAddress()));
        EXPECT_EQ(addressOf(depthRegisters(render, false).base), bounceWord);
        EXPECT_EQ(addressOf(depthRegisters(copy, true).base), bounceWord);
        EXPECT_EQ(addressOf(depthRegisters(copy, false).base), textureWord(keepsSamples ? samples : target.resolved));
        if (!keepsSamples) continue;
        const Command& resolve = submission.commands[2];
        ASSERT_EQ(resolve.kind, CommandKind::FastRender);
        EXPECT_EQ(addressOf(depthRegisters(resolve, true).base), textureWord(samples));
        EXPECT_EQ(addressOf(depthRegisters(resolve, false).base), textureWord(target.resolved));
    }
}

// The last command of a bounced, resolved pass is skipped as it ends, after a split: the copy back still writes the
// depth of the command that ran into the texture, so it must not run before the waits that the skipped command left,
// though the resolve after it carries the fences. Waits with no update to follow them hold back both commands too.
TEST_F(DepthBounceTest, ACopyBackBeforeTheResolveWaitsForTheWaitsASkippedCommandLeft) {
    const Ref<NVXDepthStencilState> state = useMultisampledDepthPipeline();
    ASSERT_TRUE(pipeline && state);
    const StageFences fences = newStageFences();
    size_t reached = 0;
    for (const bool updates : {true, false}) {
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 4; ++nth) {
                SCOPED_TRACE(testing::Message() << "updates " << updates << ", allocations " << nth << "+" << count);
                const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::Depth32Float, 64, 64);
                const Ref<NVXTexture> multisampled = newSampledDepth();
                resolveDepth(multisampled, target, NVXStoreAction::StoreAndMultisampleResolve);
                const Ref<NVXRenderCommandEncoder> encoder = beginSamplingWrittenDepth(*state, multisampled);
                ASSERT_TRUE(contextOf(*encoder).depthReadWrite.buffer);
                encoder->insertSplit();
                encoder->waitForFence(fences.waited.get(), NVXRenderStages::Fragment);
                if (updates) encoder->updateFence(fences.fragmentUpdated.get(), NVXRenderStages::Fragment);
                encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                testing::internal::CaptureStderr();
                failAllocation(nth, count);
                encoder->endEncoding();
                const Submission submission = commit();
                failAllocation(0);
                (void)testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto render = renderCommands(submission);
                std::vector<const Command*> fast;
                for (const Command& command : submission.commands)
                    if (command.kind == CommandKind::FastRender) fast.push_back(&command);
                if (render.size() != 2 || render[0]->isSkipped || !render[1]->isSkipped || fast.size() != 2 ||
                    fast[0]->isSkipped)
                    continue;
                ++reached;
                for (const Command* command : fast) {
                    if (command->isSkipped) continue;
                    EXPECT_EQ(std::ranges::count(command->fences.waitsBeforeFirst, fences.w) +
                                  std::ranges::count(command->fences.waitsBeforeSecond, fences.w),
                              1)
                        << (command == fast[0] ? "the copy back" : "the resolve") << " runs before the waits";
                }
                EXPECT_EQ(updatesAfterWaits(submission, fences.w).count(fences.f),
                          updates && !fast[1]->isSkipped ? 1u : 0u);
            }
        }
    }
    EXPECT_GT(reached, 0u) << "no setting skipped only the last render command";
}

}  // namespace

// Tile dispatches over warped regions

namespace {

// The tiles of one region of a dispatch's table.
struct Tiles {
    uint32_t firstColumn, columns, firstRow, rows;
    bool operator==(const Tiles&) const = default;
    friend void PrintTo(const Tiles& tiles, std::ostream* out) {
        *out << tiles.columns << " columns from " << tiles.firstColumn << ", " << tiles.rows << " rows from "
             << tiles.firstRow;
    }
};

class WarpedTileDispatchTest : public TileDispatchTest {
protected:
    static void warpedDispatch(NVXRenderCommandEncoder& encoder) {
        encoder.dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}});
    }
    // The patch record of the encoder's latest warped dispatch.
    static TileDispatchPatchRecord latestPatchRecord(NVXRenderCommandEncoder& encoder) {
        DataBufferAllocator& allocator = contextOf(encoder).common.allocator;
        return loadUnaligned<TileDispatchPatchRecord>(allocator.getPointer(Pool::RatePatches) -
                                                      sizeof(TileDispatchPatchRecord));
    }
    // The tiles of one region in the table that the record names, as the kernel received it.
    static Tiles tilesOf(const Submission& submission, const TileDispatchPatchRecord& record, size_t region) {
        const Record table = submission.read(record.table, sizeof(TileDispatchRegions));
        const auto at = [&](size_t field) { return table.at<uint32_t>(field + 4 * region); };
        return {at(offsetof(TileDispatchRegions, firstColumn)), at(offsetof(TileDispatchRegions, tileCountX)),
                at(offsetof(TileDispatchRegions, firstRow)), at(offsetof(TileDispatchRegions, tileCountY))};
    }
    WarpedTileDispatchTest() {
        const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
        pass.rasterizationRateMap =
            device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform, uniform}});
    }
};

// The warped form splits for a full list as the plain one does, also when the list refuses the block of its patch
// record.
TEST_F(WarpedTileDispatchTest, AFullListSplitsEvenAMemorylessPassForADispatch) {
    expectAFullListToSplitEvenAMemorylessPass(warpedDispatch);
}
TEST_F(WarpedTileDispatchTest, ARefusedPatchRecordBlockSplitsEvenAMemorylessPass) {
    expectAFullListToSplitEvenAMemorylessPass(warpedDispatch, [](NVXRenderCommandEncoder& encoder) {
        contextOf(encoder).common.allocator.retireBuffer(Pool::RatePatches);
        failPooledBuffer(1);
    });
}

// In a pass that may not split, on each kind of encoder, the blocks of the patch records refused from the first to the
// fourth dispatch, once, a few times or for good: the refused block leaves the list full, so the pass splits before
// the dispatch and every draw before it keeps its command. What is lost after it is reported, and where nothing is,
// all the work runs once.
TEST_F(WarpedTileDispatchTest, RefusedPatchRecordBlocksInAPassThatMayNotSplitKeepTheEarlierDraws) {
    constexpr uint32_t kRounds = 5;
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderPipelineState> identified =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.explicitVisibilityGroupID = 5; });
    ASSERT_TRUE(tile && identified);
    const NVXRenderPassDescriptor stored = pass;
    const auto encodeRounds = [&](auto& encoder, DataBufferAllocator& allocator, NVXRenderPipelineState* drawing) {
        for (uint32_t round = 1; round <= kRounds; ++round) {
            encoder.setRenderPipelineState(drawing);
            encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * round);
            encoder.setRenderPipelineState(tile.get());
            // Each dispatch takes a block of its own.
            allocator.retireBuffer(Pool::RatePatches);
            encoder.dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}});
        }
    };
    for (const EncoderKind encoderKind : kEncoderKinds) {
        for (const std::string_view kind : {"memoryless", "ISP identity"}) {
            for (uint64_t first = 1; first <= 4; ++first) {
                for (const uint64_t refusals : {uint64_t{1}, uint64_t{2}, uint64_t{3}, HxKernel::kUntilToldOtherwise}) {
                    SCOPED_TRACE(testing::Message() << "encoder " << static_cast<int>(encoderKind) << ", " << kind
                                                    << ", from dispatch " << first << ", " << refusals << " refused");
                    pass = stored;
                    if (kind == "memoryless") useMemorylessColorTarget();
                    NVXRenderPipelineState* const drawing = kind == "memoryless" ? pipeline.get() : identified.get();
                    testing::internal::CaptureStderr();
                    EncoderOfKind made = beginEncoderOfKind(encoderKind);
                    ASSERT_TRUE(made.context);
                    ASSERT_EQ(made.encoder4 ? made.encoder4->isMemorylessRender() : made.encoder->isMemorylessRender(),
                              kind == "memoryless");
                    failPoolClassBuffer(toUnderlying(Pool::RatePatches), first, refusals);
                    if (made.encoder4) {
                        encodeRounds(*made.encoder4, made.context->common.allocator, drawing);
                    } else {
                        encodeRounds(*made.encoder, made.context->common.allocator, drawing);
                    }
                    liftPressure();
                    const Submission submission = endAndCommit(made);
                    const std::string reported = testing::internal::GetCapturedStderr();
                    commandBuffer = nullptr;

                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    expectEachLossReportedAndTheMarkHandedOn({&submission, 1}, reported);
                    std::map<uint32_t, size_t> drawn;
                    size_t dispatched = 0;
                    for (const Command* command : renderCommands(submission)) {
                        if (command->isSkipped) continue;
                        dispatched += tileDraws(*command).size();
                        // Neither a dispatch nor the patch draw before it.
                        for (const Draw& draw : command->stream.draws)
                            if (draw.primitiveCode != kTileDispatchPrimitive &&
                                (draw.primitiveCode != 0 || draw.kind != DrawKind::Vertices))
                                ++drawn[draw.count];
                    }
                    for (uint32_t round = 1; round <= first; ++round)
                        EXPECT_EQ(drawn[3 * round], 1u) << "draw " << round;
                    for (const auto& [count, times] : drawn) EXPECT_LE(times, 1u) << count;
                    EXPECT_LE(dispatched, kRounds);
                    if (reported.empty()) {
                        EXPECT_EQ(dispatched, kRounds);
                        for (uint32_t round = 1; round <= kRounds; ++round) EXPECT_EQ(drawn[3 * round], 1u) << round;
                    }
                }
            }
        }
    }
    pass = stored;
}

// A warped dispatch that a full list, or a refused buffer for its table, moves to the next command takes its group
// along: the command that ends reports none of it.
TEST_F(WarpedTileDispatchTest, ADispatchMovedToTheNextCommandTakesItsGroupAlong) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const std::pair<std::string_view, Call> pressures[] = {
        {"full list", fillList},
        {"refused table buffer",
         [](NVXRenderCommandEncoder& encoder) {
             contextOf(encoder).common.allocator.retireBuffer(Pool::ContextState);
             // The dispatch asks for a buffer of its own before the one that holds its table.
             failPooledBuffer(1);
         }},
    };
    for (const auto& [name, pressure] : pressures) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .buffers = {{.index = 0}}});
        const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
        const Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
        ASSERT_TRUE(group);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        commandBuffer->setResourceGroups(std::array{group.get()});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(tile.get());
        encoder->setTileBuffer(grouped.get(), 0, 0);
        pressure(*encoder);
        warpedDispatch(*encoder);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        expectTheDispatchInTheSecondCommandAlone(commands);
    }
}

TEST_F(WarpedTileDispatchTest, EachDispatchAddsARecordToOnePatchDraw) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}});
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}}, 1);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 2u);
    // The warp may move each edge into one more tile: 2 x 1 tiles become 3 x 2.
    EXPECT_EQ(draws[0].count, 3u * 3 * 2);
    // Without an index, one region for each of the map's layers; with one, a single layer.
    EXPECT_EQ(draws[0].instanceCount, 1u);

    std::vector<Draw> patches;
    for (const Draw& draw : commands[0]->stream.draws) {
        if (draw.primitiveCode == 0 && draw.kind == DrawKind::Vertices) patches.push_back(draw);
    }
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].count, 2u);
    EXPECT_LT(patches[0].record, draws[0].record);
}

// The warped form finds its tiles through a table, and places them with a vertex program of its own: when that
// program spills, the command's spill buffer holds what it needs, though no work follows the dispatch.
TEST_F(WarpedTileDispatchTest, ASpillingPlacementProgramGetsItsSpillBufferInTheCommand) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    size_t built = 0;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != _ZVCStreamToken::TileDispatchVertex) return;
        const std::optional<Platform::CompilerCore::KeyData> key = Testing::driverProgramKey(request);
        ASSERT_TRUE(key);
        Platform::CompilerCore::Reply program = Platform::CompilerCore::compileDriverProgram(*key);
        Platform::CompilerCore::edit(program.backend.shader).spillBytes = 256;
        ++built;
        reply.binary = program.write();
    });
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    warpedDispatch(*encoder);
    encoder->endEncoding();
    compiler().intercept(nullptr);
    ASSERT_GT(built, 0u);

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(tileDraws(*commands[0]).size(), 1u);
    EXPECT_NE(commands[0]->body.at<ZVKSpillDesc>(kVertexSpill).utilityProgramAddress, 0u);
}

// A render-target array index past 32 bits names no layer; cut to its low bits it would name layer 0 or 1. Such a
// dispatch does nothing, in the bracketed form and in the one with a condition.
TEST_F(WarpedTileDispatchTest, AnArrayIndexPast32BitsDispatchesNothing) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    const NVXRegion region{{0, 0, 0}, {64, 32, 1}};
    encoder->dispatchThreadsPerTile({8, 8, 1}, region, 3);
    encoder->dispatchThreadsPerTile({8, 8, 1}, region, uint64_t{1} << 32);
    encoder->dispatchThreadsPerTile({8, 8, 1}, region, (uint64_t{1} << 32) + 1, NVXTileCondition{});
    EXPECT_EQ(latestPatchRecord(*encoder).renderTargetIndex, 3u);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(tileDraws(*commands[0]).size(), 1u);
}

TEST_F(WarpedTileDispatchTest, ADispatchThatCannotBeEncodedGivesNoBatchRange) {
    expectRangesOnlyForDispatchesThatRun();
}

// A dispatch that moves to the next command finds its patch draw there before it, as the first one did.
TEST_F(WarpedTileDispatchTest, ADispatchRetriedAfterASplitComesAfterThePatchDrawOfItsCommand) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}});
    contextOf(*encoder).common.kernelResourceList.validity = 0;
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{0, 0, 0}, {64, 32, 1}});
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        const std::vector<Draw> draws = tileDraws(*command);
        ASSERT_EQ(draws.size(), 1u);
        std::vector<Draw> patches;
        for (const Draw& draw : command->stream.draws) {
            if (draw.primitiveCode == 0 && draw.kind == DrawKind::Vertices) patches.push_back(draw);
        }
        ASSERT_EQ(patches.size(), 1u);
        EXPECT_EQ(patches[0].count, 1u);
        EXPECT_LT(patches[0].record, draws[0].record);
    }
}

// Tile dispatches of each form between draws, under every pressure of the sweep, on the classic encoder.
TEST_F(TileDispatchTest, EveryFormOfDispatchUnderPressureRunsOnceOrIsReported) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t", .driverValues = {{0x36}, {0x37}, {0x38}}});
    ASSERT_TRUE(tile);
    expectTileDispatchesUnderPressureToRunOnceOrBeReported([&](TileDispatchForm form) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        drawAndDispatchTilesTwice(*encoder, *tile, form);
        std::vector<Submission> submissions;
        submissions.push_back(commit());
        commandBuffer = nullptr;
        return submissions;
    });
}

// A map of no screen width (only a mutable one can be made) is no map to the pass: its commands carry no rate fields
// and layer count 0, and the framebuffer lists none of its data. The patch draw that the map's viewports ask for before
// a draw still reads that data, so the command that holds it lists it; a dispatch over a region is the plain one, with
// a triangle for each tile, and writes no patch record.
TEST_F(WarpedTileDispatchTest, AMapWithoutScreenWidthIsListedForItsPatchDrawAndWarpsNoDispatch) {
    pass.rasterizationRateMap = device().newRasterizationRateMapWithDescriptor(
        {.screenSize = {0, 128, 1}, .layers = {{}}, .mutability = NVXRateMapMutability::Mutable, .minFactor = 0.5f});
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->setRenderPipelineState(tile.get());
    const uint8_t* const records = contextOf(*encoder).common.allocator.getPointer(Pool::RatePatches);
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{40, 0, 0}, {50, 64, 1}});
    EXPECT_EQ(contextOf(*encoder).common.allocator.getPointer(Pool::RatePatches), records) << "a patch record";
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const auto isPatchDraw = [](const Draw& draw) {
        return draw.primitiveCode == 0 && draw.kind == DrawKind::Vertices;
    };
    const auto& map = ZVKW9XFamilyRasterizationRateMap::implOf(*pass.rasterizationRateMap);
    EXPECT_TRUE(std::ranges::any_of(commands[0]->stream.draws, isPatchDraw)) << "the draw's patch draw";
    EXPECT_EQ(commands[0]->usageOf(map.tablesAddress()), 0x80u);
    EXPECT_FALSE(std::ranges::any_of(commands[1]->stream.draws, isPatchDraw)) << "the dispatch's patch draw";
    for (const Command* command : commands) EXPECT_EQ(command->body.at<uint64_t>(528), 0u) << "the rate-map arguments";
    const std::vector<Draw> draws = tileDraws(*commands[1]);
    ASSERT_EQ(draws.size(), 1u);
    // [40, 90) x [0, 64): 2 x 2 tiles, not the warped form's bound of a tile more each way.
    EXPECT_EQ(draws[0].count, 3u * 2 * 2);
}

// The tiles that a warped dispatch covers follow its corners through the map: the origin rounds down, the far edge up
// unless it lies in the middle of a pixel, a corner past the screen takes the last screen tile's entry, and a layer
// past the map's last is the last. Rates here give halves exactly, so each expected tile is worked from the rates
// alone.
TEST_F(WarpedTileDispatchTest, TheWarpedCornersChooseTheTilesOfEachRegion) {
    using Rates = std::vector<float>;
    const Rates half(4, 0.5f), full(4, 1), halfThenFull = {0.5f, 0.5f, 0.5f, 1};
    struct Row {
        const char* name;
        NVXSize screen;
        std::vector<NVXRasterizationRateLayerDescriptor> layers;
        NVXRegion region;
        std::optional<uint32_t> index;
        std::vector<Tiles> tiles;
    };
    const Row rows[] = {
        // Screen x / 2 across, y as it is.
        {"right edge at 64.5 ends at 64",
         {256, 128, 1},
         {{half, full}},
         {{0, 0, 0}, {129, 129, 1}},
         {},
         {{0, 2, 0, 5}}},
        {"origin at 31.5 starts at 31", {256, 128, 1}, {{half, full}}, {{63, 0, 0}, {2, 32, 1}}, {}, {{0, 1, 0, 1}}},
        {"from 64.5 to 96.5 is [64, 96)",
         {256, 128, 1},
         {{half, full}},
         {{129, 0, 0}, {64, 32, 1}},
         {},
         {{2, 1, 0, 1}}},
        // Both axes halved: each has its own table.
        {"bottom edge at 64.5 ends at 64",
         {256, 128, 1},
         {{half, {0.5f, 0.5f}}},
         {{0, 0, 0}, {129, 129, 1}},
         {},
         {{0, 2, 0, 2}}},
        // Screen tiles 0-5 halve, 6 moves by -96: x = 1000 lies in tile 6, past its end, so takes the entry after it.
        {"corner past the screen",
         {224, 128, 1},
         {{halfThenFull, full}},
         {{0, 0, 0}, {1000, 1000, 1}},
         {},
         {{0, 29, 0, 32}}},
        // Layer 0 as it is, layer 1 halved across.
        {"each layer its own region",
         {256, 128, 1},
         {{Rates(8, 1), full}, {half, full}},
         {{0, 0, 0}, {129, 32, 1}},
         {},
         {{0, 5, 0, 1}, {0, 2, 0, 1}}},
        {"index 0 is layer 0",
         {256, 128, 1},
         {{Rates(8, 1), full}, {half, full}},
         {{0, 0, 0}, {129, 32, 1}},
         0,
         {{0, 5, 0, 1}}},
        {"index 1 is layer 1",
         {256, 128, 1},
         {{Rates(8, 1), full}, {half, full}},
         {{0, 0, 0}, {129, 32, 1}},
         1,
         {{0, 2, 0, 1}}},
        {"index 7 is the last layer",
         {256, 128, 1},
         {{Rates(8, 1), full}, {half, full}},
         {{0, 0, 0}, {129, 32, 1}},
         7,
         {{0, 2, 0, 1}}},
    };
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pass.rasterizationRateMap = device().newRasterizationRateMapWithDescriptor(
            {.screenSize = row.screen,
             .layers = row.layers,
             .skipSampleValidationAndApplySampleAtTileGranularity = true});
        ASSERT_TRUE(pass.rasterizationRateMap);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        if (row.index)
            encoder->dispatchThreadsPerTile({8, 4, 1}, row.region, *row.index);
        else
            encoder->dispatchThreadsPerTile({8, 4, 1}, row.region);
        const TileDispatchPatchRecord record = latestPatchRecord(*encoder);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());

        EXPECT_EQ(record.kind, 2u);
        EXPECT_EQ(record.layerCount, row.index ? 1 : row.layers.size());
        EXPECT_EQ(record.renderTargetIndex, row.index.value_or(0xFFFFFFFF));
        EXPECT_EQ(std::tie(record.threadsWidth, record.threadsHeight, record.tileWidth, record.tileHeight),
                  std::tuple(8u, 4u, 32u, 32u));
        EXPECT_EQ(std::tie(record.x, record.y, record.width, record.height),
                  std::tuple(low32(row.region.origin.x), low32(row.region.origin.y), low32(row.region.size.width),
                             low32(row.region.size.height)));
        std::vector<Tiles> tiles;
        for (size_t region = 0; region < row.tiles.size(); ++region)
            tiles.push_back(tilesOf(submission, record, region));
        EXPECT_EQ(tiles, row.tiles);
    }
}

// A mutable map's rates may change until the command runs, and the GPU warps the regions from the patch record: the
// encoder takes the corners unmapped, as it does for scissors, so that the dispatch has room for every tile they span.
TEST_F(WarpedTileDispatchTest, AMutableMapsCornersAreTakenUnmapped) {
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    pass.rasterizationRateMap = mutableRateMap();
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1}, {{40, 0, 0}, {50, 64, 1}});
    const TileDispatchPatchRecord record = latestPatchRecord(*encoder);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    // [40, 90) across and [0, 64) down.
    EXPECT_EQ(tilesOf(submission, record, 0), (Tiles{1, 2, 0, 2}));
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const std::vector<Draw> draws = tileDraws(*commands[0]);
    ASSERT_EQ(draws.size(), 1u);
    // A triangle for each tile of the span, with a tile more each way.
    EXPECT_EQ(draws[0].count, 3u * 3 * 3);
}

// A warped corner past the largest 32-bit coordinate stops there: a region wholly beyond it is the empty region at that
// coordinate, in the tile that holds it, and one that runs past it ends there. The corners lie past the screen, where
// the map keeps its last rate, 1 here.
TEST_F(WarpedTileDispatchTest, AWarpedCornerPastTheLargestCoordinateStopsThere) {
    constexpr uint64_t kBeyond = uint64_t{1} << 33, kLastColumn = 0xFFFFFFFF / 32;
    const std::vector<float> across(8, 1), down(4, 1);
    const struct {
        NVXRegion region;
        Tiles tiles;
    } rows[] = {{{{kBeyond, 0, 0}, {kBeyond, 32, 1}}, {kLastColumn, 1, 0, 1}},
                {{{0, 0, 0}, {uint64_t{1} << 40, 32, 1}}, {0, kLastColumn + 1, 0, 1}}};
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.region.size.width);
        pass.rasterizationRateMap = device().newRasterizationRateMapWithDescriptor(
            {.screenSize = {256, 128, 1},
             .layers = {{across, down}},
             .skipSampleValidationAndApplySampleAtTileGranularity = true});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        encoder->dispatchThreadsPerTile({8, 4, 1}, row.region);
        const TileDispatchPatchRecord record = latestPatchRecord(*encoder);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(tilesOf(submission, record, 0), row.tiles);
    }
}

}  // namespace

// The software end of tile

namespace {

class SoftwareStoreTest : public TileDispatchTest {
protected:
    SoftwareStoreTest() {
        // Only the software program resolves a float target with four samples.
        const ResolvedTarget target = newResolvedTarget(NVXPixelFormat::R32Float, 100, 64);
        pass.colorAttachments[0].texture = target.samples;
        pass.colorAttachments[0].resolveTexture = target.resolved;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
        pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
    }
    // Part i of a pass draws 3 × (i + 1) vertices; the software store comes once, after the last part's draws.
    static void expectOneStoreAtTheEnd(const Submission& submission, size_t parts) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const std::vector<Draw>& draws = commands[0]->stream.draws;
        ASSERT_EQ(draws.size(), parts + 1);
        for (size_t part = 0; part < parts; ++part) EXPECT_EQ(draws[part].count, 3 * (part + 1));
        EXPECT_EQ(draws.back().primitiveCode, kTileDispatchPrimitive);
        EXPECT_EQ(draws.back().count, 3u);
        EXPECT_EQ(commands[0]->stream.records.back().kind, RecordKind::End);
    }
};

TEST_F(SoftwareStoreTest, OnlyTheLastCommandOfAPassRunsTheSoftwareStore) {
    if (!commandBuffer) commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    encoder->insertSplit();
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(tileDraws(*commands[0]).empty());
    const std::vector<Draw> draws = tileDraws(*commands[1]);
    ASSERT_EQ(draws.size(), 1u);
    // Tiles of the software program's own size cover the target whole: one triangle.
    EXPECT_EQ(draws[0].count, 3u);
    EXPECT_EQ(draws[0].instanceCount, 1u);
}

TEST_F(SoftwareStoreTest, AParallelPassStoresOnceAfterItsLastSubEncoder) {
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    std::vector<Ref<NVXRenderCommandEncoder>> encoders{parallel->renderCommandEncoder(),
                                                       parallel->renderCommandEncoder()};
    for (size_t part = 0; part < encoders.size(); ++part) {
        encoders[part]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
        encoders[part]->endEncoding();
    }
    parallel->endEncoding();
    expectOneStoreAtTheEnd(commit(), encoders.size());
}

// The store finds the list full at the pass's end: the pass is restarted, and the store runs whole in the new command.
// The ended command keeps none of its words, and it is the first command of the pass, not the whole pass, also when
// the last sub-encoder of a parallel pass ends it: it alone waits for the pass's fences.
TEST_F(SoftwareStoreTest, AStoreThatFindsTheListFullRunsWholeInTheCommandAfterTheSplit) {
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Ref<NVXFence> waited = device().newFence();
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        RenderContext* const context = made.context;
        if (made.encoder4) {
            made.encoder4->waitForFence(waited.get(), NVXStages::Vertex);
            made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        } else {
            made.encoder->waitForFence(waited.get(), NVXRenderStages::Vertex);
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        fillTheListUntilASplit(*context);
        const Submission submission = endAndCommit(made);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_FALSE(commands[1]->isSkipped);
        const Stream& ended = commands[0]->stream;
        ASSERT_EQ(ended.draws.size(), 1u);
        const std::vector<StreamRecord> afterDraw(ended.records.begin() + ptrdiff_t(ended.draws[0].record) + 1,
                                                  ended.records.end());
        EXPECT_TRUE(std::none_of(afterDraw.begin(), afterDraw.end(), [](const StreamRecord& record) {
            return record.kind == RecordKind::VertexProgram || record.kind == RecordKind::Draw;
        })) << "the ended command runs part of the store";
        ASSERT_EQ(tileDraws(*commands[1]).size(), 1u);
        EXPECT_THAT(commands[0]->fences.waitsBeforeFirst,
                    testing::ElementsAre(static_cast<KervoNuvraFence&>(*waited)._fenceIndex));
        EXPECT_THAT(commands[1]->fences.waitsBeforeFirst, testing::IsEmpty());
        for (size_t index = 0; index < 2; ++index) {
            SCOPED_TRACE(index);
            const Record& body = commands[index]->body;
            EXPECT_EQ(body.at<uint8_t>(offsetof(ZVKRenderCommandRec, fragment.isWholePass)), 0);
            EXPECT_EQ(body.at<uint8_t>(offsetof(ZVKRenderCommandRec, fragment.common.isPartOfPass)), 1);
            // Loaded, not cleared, and resolved only by the command that ends the pass.
            EXPECT_EQ(body.at<uint8_t>(offsetof(ZVKRenderCommandRec, fragment.processesEmptyTiles)), index);
        }
    }
}

// A pass into memoryless samples may not be split: a store that finds the list full at its end loses the command.
TEST_F(SoftwareStoreTest, AStoreThatFindsTheListFullInAPassThatMayNotSplitFailsItsCommand) {
    const Ref<NVXTexture> samples =
        device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                           .pixelFormat = NVXPixelFormat::R32Float,
                                           .width = 100,
                                           .height = 64,
                                           .sampleCount = 4,
                                           .resourceOptions = NVXResourceOptions::StorageModeMemoryless,
                                           .usage = NVXTextureUsage::RenderTarget});
    pass.colorAttachments[0].texture = samples;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->isMemorylessRender());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    KervoResourceList& list = contextOf(*encoder).common.kernelResourceList;
    list.setCapacity(list.count());
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0]->isSkipped);
}

// A store that must move the pass into a new command at its end closes the new command's visibility clear there: a
// pass that never counts jumps over the clear of each of its commands, and each jump moves the batch-id offset.
TEST_F(SoftwareStoreTest, AStoreMovedToANewCommandJumpsOverItsVisibilityClear) {
    const Ref<NVXBuffer> results = device().newBufferWithLength(1024, {});
    pass.visibilityResultBuffer = results;
    pass.visibilityResultType = NVXVisibilityResultType::Reset;
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    // The draws fill the index pool's buffer, so that the store needs the pool to grow, which is refused once.
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    for (uint32_t draw = 0; draw < 60000 && allocator.bytesLeft(Pool::ISPIndices) >= 8; ++draw) {
        encoder->setScissorRect({draw % 2, 0, 16, 16});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    ASSERT_LT(allocator.bytesLeft(Pool::ISPIndices), 8u);
    failPooledBuffer(1);
    encoder->endEncoding();
    const Submission submission = commit();
    failPooledBuffer(0);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        EXPECT_EQ(command->stream.records.front().kind, RecordKind::Jump);
    }
    EXPECT_EQ(tileDraws(*commands[1]).size(), 1u);
    EXPECT_EQ(encoder->commandBatchIdOffset(), 2u);
}

// The store finds the list full at the pass's end, so the command that ends for the split runs the pass's draw and
// stores its depth into the bounce buffer; the new command cannot list what the pass needs and is skipped. The buffer
// holds the depth that the command which ran wrote, so the copy back still follows.
TEST_F(SoftwareStoreTest, AStoreThatMovesToASkippedCommandKeepsTheCopyBackOfTheCommandThatRan) {
    const Ref<NVXTexture> depth =
        device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                           .pixelFormat = NVXPixelFormat::Depth32Float,
                                           .width = 100,
                                           .height = 64,
                                           .sampleCount = 4,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .usage = NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead});
    pass.depthAttachment.texture = depth;
    pass.depthAttachment.loadAction = NVXLoadAction::Load;
    pass.depthAttachment.storeAction = NVXStoreAction::Store;
    const Ref<NVXDepthStencilState> state = device().newDepthStencilStateWithDescriptor(
        {.depthCompareFunction = NVXCompareFunction::Less, .depthWriteEnabled = true});
    size_t reached = 0;
    // The pass ends as the command buffer commits: the commands begun then hold 1 to 40 entries.
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << "entries " << entries);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(state.get());
        encoder->setFragmentTexture(depth.get(), 3);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        ASSERT_TRUE(contextOf(*encoder).depthReadWrite.buffer);
        // Nothing more fits in the open command, as after a refused pool buffer.
        contextOf(*encoder).common.kernelResourceList.validity = 0;
        shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const Submission submission = commit();
        shrinkResourceList(100000);
        (void)testing::internal::GetCapturedStderr();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        ASSERT_FALSE(commands[0]->isSkipped);
        if (!commands[1]->isSkipped) continue;
        ++reached;
        // Under a list this short the copy back may be skipped too, but it is encoded.
        EXPECT_EQ(std::ranges::count(submission.commands, CommandKind::FastRender, &Command::kind), 1)
            << "the depth that the first command wrote is left in the buffer";
    }
    EXPECT_GT(reached, 0u) << "no setting skipped the command that the store moved to";
}

TEST_F(SoftwareStoreTest, ASuspendedPassStoresOnceAtTheEndOfItsLastCommandBuffer) {
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
    const std::array options{NVX4RenderEncoderOptions::Suspending,
                             NVX4RenderEncoderOptions::Suspending | NVX4RenderEncoderOptions::Resuming,
                             NVX4RenderEncoderOptions::Resuming};
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    std::vector<NVX4CommandBuffer*> committed;
    for (size_t part = 0; part < options.size(); ++part) {
        commandBuffers.push_back(device().newCommandBuffer());
        commandBuffers.back()->beginCommandBufferWithAllocator(allocator.get());
        const Ref<NVX4RenderCommandEncoder> encoder =
            commandBuffers.back()->renderCommandEncoderWithDescriptor(pass, options[part]);
        ASSERT_TRUE(encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3 * (part + 1));
        encoder->endEncoding();
        commandBuffers.back()->endCommandBuffer();
        committed.push_back(commandBuffers.back().get());
    }
    queue->commit(committed);
    expectOneStoreAtTheEnd(takeSubmission(), options.size());
}

}  // namespace

namespace {

// The conversion writes pools that an unconverted end does not: a clear program's state loads and arguments. Where
// they cannot have all of their room as the pass ends (the state-load pool's next buffer refused; the argument pool
// with room for the clear's own arguments only, and its next buffer refused, or one more entry than the resource list
// takes), the pass ends as it would with fast clears disabled, and its clear is not lost. On both generations.
TEST_F(FastClearTest, APassWhoseConversionFindsNoRoomEndsUnconverted) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    if (texture.getMacroblockDimensions().width == 0) GTEST_SKIP() << "the target has no compression metadata";
    enum class Pressure { RefusedStateLoads, RefusedArguments, ListFullForArguments };
    struct Row {
        Pressure pressure;
        uint32_t firstEntries, lastEntries;
    };
    constexpr uint32_t kWholeList = 16384;
    const Row rows[] = {{Pressure::RefusedStateLoads, kWholeList, kWholeList},
                        {Pressure::RefusedArguments, kWholeList, kWholeList},
                        {Pressure::ListFullForArguments, 1, 40}};
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::FourthGeneration}) {
        for (const Row& row : rows) {
            size_t converted = 0, endedUnconverted = 0;
            for (uint32_t entries = row.firstEntries; entries <= row.lastEntries; ++entries) {
                SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ", pressure " << int(row.pressure) << ", "
                                                << entries << " entries");
                std::array<bool, 2> runs{};
                for (const bool disabled : {true, false}) {
                    pass.disableFastClear = disabled;
                    shrinkResourceList(entries);
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_TRUE(made.context);
                    DataBufferAllocator& allocator = made.context->common.allocator;
                    if (row.pressure == Pressure::RefusedStateLoads) {
                        allocator.retireBuffer(Pool::StateLoadPrograms);
                    } else {
                        const uint64_t left = allocator.bytesLeft(Pool::ShaderData);
                        ASSERT_GT(left, sizeof(FastClearArguments));
                        ASSERT_TRUE(allocator.allocate(Pool::ShaderData, left - sizeof(FastClearArguments)).cpuAddress);
                    }
                    if (row.pressure != Pressure::ListFullForArguments) failPooledBuffer(1);
                    testing::internal::CaptureStderr();
                    const Submission submission = endAndCommit(made);
                    (void)testing::internal::GetCapturedStderr();
                    failPooledBuffer(0);
                    shrinkResourceList(kWholeList);

                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    const auto commands = renderCommands(submission);
                    ASSERT_EQ(commands.size(), 1u);
                    runs[disabled] = !commands[0]->isSkipped;
                    if (disabled || commands[0]->isSkipped) continue;
                    const bool isFastClear = commands[0]->body.at<uint8_t>(0x249) == 1;
                    converted += isFastClear;
                    endedUnconverted += !isFastClear;
                    if (isFastClear) {
                        EXPECT_EQ(commands[0]->stream.draws.size(), 2u);
                    }
                }
                EXPECT_TRUE(runs[false] || !runs[true]) << "lost only because it was converted";
                if (row.pressure != Pressure::ListFullForArguments) {
                    EXPECT_TRUE(runs[false]) << "the refusal lost the pass";
                }
            }
            pass.disableFastClear = false;
            EXPECT_GT(endedUnconverted, 0u);
            if (row.pressure == Pressure::ListFullForArguments) {
                EXPECT_GT(converted, 0u) << "no list converted";
            }
        }
    }
}

// A resolving pass that becomes fast clears writes its resolve targets itself. One whose conversion finds no room (the
// state-load pool's next buffer refused) ends as it would with fast clears disabled: its stored depth is resolved by
// the command after it, on both generations.
TEST_F(FastClearTest, AResolvingPassWhoseConversionFindsNoRoomIsStillResolved) {
    const ResolvedTarget color = newResolvedTarget(NVXPixelFormat::RGBA8Unorm, 256, 128);
    pass.colorAttachments[0].texture = color.samples;
    pass.colorAttachments[0].resolveTexture = color.resolved;
    pass.colorAttachments[0].storeAction = NVXStoreAction::MultisampleResolve;
    const ResolvedTarget depth = newResolvedTarget(NVXPixelFormat::Depth32Float, 256, 128);
    pass.depthAttachment.texture = depth.samples;
    pass.depthAttachment.resolveTexture = depth.resolved;
    pass.depthAttachment.loadAction = NVXLoadAction::Clear;
    pass.depthAttachment.storeAction = NVXStoreAction::StoreAndMultisampleResolve;
    const auto run = [&](EncoderKind kind, bool disabled, bool refused) {
        pass.disableFastClear = disabled;
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.context);
        if (refused) {
            made.context->common.allocator.retireBuffer(Pool::StateLoadPrograms);
            failPooledBuffer(1);
        }
        testing::internal::CaptureStderr();
        Submission submission = endAndCommit(made);
        (void)testing::internal::GetCapturedStderr();
        failPooledBuffer(0);
        pass.disableFastClear = false;
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    };
    const auto kinds = [](const Submission& submission) {
        std::vector<std::pair<CommandKind, bool>> found;
        for (const Command& command : submission.commands) found.emplace_back(command.kind, command.isSkipped);
        return found;
    };
    const std::vector<std::pair<CommandKind, bool>> resolved{{CommandKind::Render, false},
                                                             {CommandKind::FastRender, false}};
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::FourthGeneration}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Submission converted = run(kind, false, false);
        ASSERT_EQ(converted.commands.size(), 1u);
        ASSERT_EQ(converted.commands[0].body.at<uint8_t>(0x249), 1) << "the pass does not convert at all";
        EXPECT_EQ(kinds(run(kind, true, false)), resolved);

        const Submission fallen = run(kind, false, true);
        EXPECT_EQ(kinds(fallen), resolved);
        ASSERT_FALSE(fallen.commands.empty());
        EXPECT_EQ(fallen.commands[0].body.at<uint8_t>(0x249), 0);
    }
}

// The conversion lists the fast-clear programs on top of what the pass's begin listed. Where the list cannot take them,
// the pass ends as it would unconverted, and its clear runs there rather than being lost.
TEST_F(FastClearTest, APassThatRunsUnconvertedIsNotLostToTheConversion) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    if (texture.getMacroblockDimensions().width == 0) GTEST_SKIP() << "the target has no compression metadata";
    size_t endedUnconverted = 0, converted = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        std::array<bool, 2> runs{};
        for (const bool disabled : {true, false}) {
            pass.disableFastClear = disabled;
            commandBuffer = device().newCommandQueue()->commandBuffer();
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            const Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            shrinkResourceList(16384);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            runs[disabled] = !commands[0]->isSkipped;
            if (disabled || commands[0]->isSkipped) continue;
            const bool isFastClear = commands[0]->body.at<uint8_t>(0x249) == 1;
            converted += isFastClear;
            endedUnconverted += !isFastClear;
        }
        EXPECT_TRUE(runs[false] || !runs[true]) << "lost only because it was converted";
    }
    pass.disableFastClear = false;
    EXPECT_GT(endedUnconverted, 0u);
    EXPECT_GT(converted, 0u);
}

// Resources that the application declares before any draw may fill the list that the command's begin found room in.
// The pass then ends as it would unconverted, and runs, rather than be failed for the conversion: what the conversion
// lists cannot be counted on in a list that has refused.
TEST_F(FastClearTest, APassWhoseDeclaredResourcesFilledTheListEndsUnconverted) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    if (texture.getMacroblockDimensions().width == 0) GTEST_SKIP() << "the target has no compression metadata";
    std::vector<Ref<NVXBuffer>> buffers;
    std::vector<NVXResource*> declared;
    for (int i = 0; i < 48; ++i) declared.push_back(buffers.emplace_back(device().newBufferWithLength(64, {})).get());
    size_t filledBeforeTheEnd = 0, converted = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        std::array<bool, 2> runs{};
        for (const bool disabled : {true, false}) {
            pass.disableFastClear = disabled;
            commandBuffer = device().newCommandQueue()->commandBuffer();
            shrinkResourceList(entries);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            const RenderContext& context = contextOf(*encoder);
            const bool failedAtBegin = context.common.command().skip != 0;
            encoder->useResources(declared, NVXResourceUsage::Read);
            const bool filled = !failedAtBegin && context.common.isResourceListFull();
            testing::internal::CaptureStderr();
            encoder->endEncoding();
            const Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            shrinkResourceList(16384);

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            runs[disabled] = !commands[0]->isSkipped;
            if (disabled) continue;
            filledBeforeTheEnd += filled;
            converted += commands[0]->body.at<uint8_t>(0x249) == 1;
        }
        EXPECT_TRUE(runs[false] || !runs[true]) << "lost only because it was converted";
    }
    pass.disableFastClear = false;
    EXPECT_GT(filledBeforeTheEnd, 0u) << "no list was filled by the declared resources alone";
    EXPECT_GT(converted, 0u);
}

TEST_F(FastClearTest, AConvertedPassJumpsOverItsVisibilityClear) {
    pass.visibilityResultBuffer = device().newBufferWithLength(64, {});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    EXPECT_EQ(stream.records.front().kind, RecordKind::Jump);
    for (const StreamRecord& record : stream.records)
        EXPECT_NE(record.words.front() & 0xFFFFFF00, 0x61F30300u) << "a clear draw is reached";
}

}  // namespace

// The patch draws of a mutable rate map

namespace {

class MutableRateMapTest : public RenderPassFixture {
protected:
    MutableRateMapTest() { pass.rasterizationRateMap = mutableRateMap(); }
};

TEST_F(MutableRateMapTest, EachCommandBeginsWithAPatchDrawThatCountsTheBoundsToPatch) {
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const NVXViewport viewports[] = {{0, 0, 128, 64, 0, 1}, {128, 64, 128, 64, 0, 1}};
    encoder->setViewports(viewports);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const Stream& first = commands[0]->stream;
    ASSERT_GE(first.draws.size(), 2u);
    // Two viewports in the raster token, and a scissor record for each of them.
    EXPECT_EQ(first.draws[0].primitiveCode, 0u);
    EXPECT_EQ(first.draws[0].count, 4u);
    // The second command draws nothing, so its patch draw is jumped over, and counted as a skipped driver draw.
    for (const Draw& draw : commands[1]->stream.draws) EXPECT_NE(draw.primitiveCode, 0u);
    EXPECT_EQ(encoder->commandBatchIdOffset(), 1u);
}

// A patch draw's program is given the block of patch records that it reads and the rate map's tables.
TEST_F(MutableRateMapTest, APatchDrawsProgramIsGivenItsRecordsAndTheMapsTables) {
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    ASSERT_TRUE(context.clipRects.rateMap());
    const uint64_t tables = context.clipRects.rateMap()->tablesAddress();
    const uint64_t records = context.common.allocator.getGPUAddress(Pool::RatePatches);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_FALSE(stream.draws.empty());
    ASSERT_EQ(stream.draws[0].primitiveCode, 0u);
    const StreamRecord* const program = stream.vertexProgramAt(stream.draws[0]);
    ASSERT_TRUE(program);
    const StateLoadProgram* const loads = stream.programAt(program->target);
    ASSERT_TRUE(loads);
    EXPECT_TRUE(loadsAddress(*loads, records)) << std::hex << records;
    EXPECT_TRUE(loadsAddress(*loads, tables)) << std::hex << tables;
}

// A patch draw ends in a barrier of the vertex stage, which its command counts as the vertex barriers that it holds.
TEST_F(MutableRateMapTest, APatchDrawCountsItsBarrierAmongTheCommandsVertexBarriers) {
    constexpr size_t kBarrierCount = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, barrierCount);
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_FALSE(commands[0]->stream.draws.empty());
    EXPECT_EQ(commands[0]->stream.draws[0].primitiveCode, 0u);
    EXPECT_EQ(commands[0]->stream.recordsOf(RecordKind::Barrier).size(), 1u);
    EXPECT_EQ(commands[0]->body.at<uint32_t>(kBarrierCount), 1u);
}

// A patch draw that a draw opens for a new block of records, and that then finds its arguments' pool refused, writes
// nothing and moves the draw on to a new command: the command before keeps the pass's earlier draws. Each of the first
// buffers that the draw asks for is refused in turn.
TEST_F(MutableRateMapTest, APatchDrawWhosePoolIsRefusedKeepsTheEarlierDraws) {
    for (const uint64_t refused : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "buffer " << refused << " refused");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        RenderContext& context = contextOf(*encoder);
        DataBufferAllocator& allocator = context.common.allocator;
        // The next draw needs a new block of records, and the patch draw's arguments find exactly the room that the
        // draw sets aside for it, but not its 8 further bytes.
        const RenderPipeline& program =
            context.common.device.driverPipelines().vertexPipeline(DriverVertexFunction::VariableRatePatch);
        const uint64_t space = ProgramEmitter::argumentSpace(*program.vertex_variant);
        (void)allocator.take(Pool::RatePatches, allocator.bytesLeft(Pool::RatePatches));
        ASSERT_GE(allocator.bytesLeft(Pool::ShaderData), space);
        (void)allocator.take(Pool::ShaderData, allocator.bytesLeft(Pool::ShaderData) - space);
        failPooledBuffer(refused);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        failPooledBuffer(0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        uint32_t triangles = 0;
        for (const Command* command : renderCommands(submission)) {
            EXPECT_FALSE(command->isSkipped);
            if (command->isSkipped) continue;
            for (const Draw& draw : command->stream.draws) triangles += draw.primitiveCode != 0;
        }
        EXPECT_EQ(triangles, 3u);
    }
}

// A patch draw that a draw's room opens for the next block of records comes before the draw's own state: the draw
// sets its vertex program and fixed-function blocks after it, as the first draw of a command does.
TEST_F(MutableRateMapTest, ADrawAfterAPatchDrawOfItsOwnSetsItsStateAfterIt) {
    constexpr uint32_t kTriangles = 6, kPoints = 0;
    constexpr uint32_t kAmplificationHeader = AmplificationToken{}.header;
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    for (uint32_t draw = 0; draw < 3000; ++draw) {
        encoder->setScissorRect({.x = draw % 2, .y = 0, .width = 64, .height = 64});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    size_t checked = 0;
    for (const Command* command : renderCommands(submission)) {
        const Stream& stream = command->stream;
        size_t lastPatch = 0;
        for (const Draw& draw : stream.draws) {
            if (draw.primitiveCode == kPoints) {
                lastPatch = draw.record;
                continue;
            }
            if (draw.primitiveCode != kTriangles || lastPatch == 0) continue;
            ++checked;
            const StreamRecord* program = stream.vertexProgramAt(draw);
            const StreamRecord* amplification = stream.stateBlockAt(draw, kAmplificationHeader);
            ASSERT_TRUE(program && amplification);
            EXPECT_GT(static_cast<size_t>(program - stream.records.data()), lastPatch) << draw.record;
            EXPECT_GT(static_cast<size_t>(amplification - stream.records.data()), lastPatch) << draw.record;
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace

// The draw that holds up depth stores, which the device can ask for

namespace {

// The device reads its options when it is made, after this; the process's own environment outlives the harness's
// fresh start.
struct DepthStoreStallSwitch {
    DepthStoreStallSwitch() { setenv("ZVK_ENABLE_ZLS_STALL", "1", 1); }
    ~DepthStoreStallSwitch() { unsetenv("ZVK_ENABLE_ZLS_STALL"); }
};

// A pass that samples the depth attachment it writes stores its depth aside, and copies it back after the pass.
class DepthReadWriteTest : public RenderPassFixture {
protected:
    DepthReadWriteTest() {
        NVXTextureDescriptor depth =
            passTarget(NVXPixelFormat::Depth32Float, NVXTextureUsage::RenderTarget | NVXTextureUsage::ShaderRead);
        pass.depthAttachment.texture = device().newTextureWithDescriptor(depth);
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pass.depthAttachment.storeAction = NVXStoreAction::Store;
        other = device().newTextureWithDescriptor(depth);

        NVXFunctionDescription sampling = fragmentFunction;
        sampling.textures = {{0}};
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = newFunction(vertexFunction);
        descriptor.fragmentFunction = newFunction(sampling);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        Ref<NVXError> error;
        pipeline = device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        EXPECT_TRUE(pipeline);
    }

    Ref<NVXTexture> other;
};

TEST_F(DepthReadWriteTest, CopiesDepthBackOnlyWhenThePassSamplesTheDepthItWrites) {
    constexpr uint32_t kBounceUsage = 12;
    struct Case {
        const char* name;
        bool sampleDepthAttachment, writeDepth;
        bool copies;
    };
    for (const Case& c : {Case{"samples and writes", true, true, true}, Case{"samples only", true, false, false},
                          Case{"writes, samples another", false, true, false}}) {
        SCOPED_TRACE(c.name);
        commandBuffer = nullptr;
        const Ref<NVXDepthStencilState> state =
            device().newDepthStencilStateWithDescriptor({"depth", NVXCompareFunction::Less, c.writeDepth});
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setDepthStencilState(state.get());
        encoder->setFragmentTexture(c.sampleDepthAttachment ? pass.depthAttachment.texture.get() : other.get(), 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->insertSplit();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<CommandKind> kinds;
        for (const Command& command : submission.commands) kinds.push_back(command.kind);
        std::vector<CommandKind> expected{CommandKind::Render, CommandKind::Render};
        if (c.copies) expected.push_back(CommandKind::FastRender);
        ASSERT_EQ(kinds, expected);
        if (!c.copies) continue;
        // What the copy reads from, the bounce buffer among it, is listed by both commands of the split pass.
        const Command& copy = submission.commands.back();
        for (const HxListedResource& read : copy.resources) {
            if (read.usage != kBounceUsage) continue;
            for (size_t index = 0; index < 2; ++index) {
                const std::vector<HxListedResource>& listed = submission.commands[index].resources;
                EXPECT_TRUE(std::any_of(
                    listed.begin(), listed.end(),
                    [&](const HxListedResource& entry) { return entry.allocation.get() == read.allocation.get(); }))
                    << "command " << index;
            }
        }
    }
}

TEST_F(DepthReadWriteTest, ACommandAfterASplitStartsFromTheDepthAccessOfTheBoundState) {
    const Ref<NVXDepthStencilState> writes =
        device().newDepthStencilStateWithDescriptor({"writes", NVXCompareFunction::Less, true});
    const Ref<NVXDepthStencilState> reads =
        device().newDepthStencilStateWithDescriptor({"reads", NVXCompareFunction::Less, false});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setDepthStencilState(writes.get());
    encoder->setFragmentTexture(other.get(), 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setDepthStencilState(reads.get());
    encoder->insertSplit();
    // Sampling the attachment while no command of the pass writes it any more needs no copy.
    encoder->setFragmentTexture(pass.depthAttachment.texture.get(), 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<CommandKind> kinds;
    for (const Command& command : submission.commands) kinds.push_back(command.kind);
    EXPECT_EQ(kinds, (std::vector<CommandKind>{CommandKind::Render, CommandKind::Render}));
}

class DepthStoreStallTest : private DepthStoreStallSwitch, public RenderPassFixture {
protected:
    static constexpr uint32_t kStallDraw = 0x61C40900;  // the first word of its draw record

    // Each command ends with its user draws of 6 vertices, then with the stall's triangle when it is armed.
    static std::vector<std::vector<uint32_t>> drawCounts(const Submission& submission) {
        std::vector<std::vector<uint32_t>> counts;
        for (const Command* command : renderCommands(submission)) {
            counts.emplace_back();
            for (const Draw& draw : command->stream.draws) counts.back().push_back(draw.count);
            EXPECT_EQ(command->stream.records.back().kind, RecordKind::End);
        }
        return counts;
    }

    // Binds `texture` by each fragment texture setter in a pass of its own, at the index given for it (the plain
    // setter, the range, the setter with a sampler), draws once, and compares the pass's draw counts.
    void expectDrawsAfterEachFragmentTextureSetter(NVXTexture* texture, const std::array<uint64_t, 3>& index,
                                                   const std::vector<uint32_t>& draws) {
        const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({.maxAnisotropy = 1});
        ASSERT_TRUE(sampler);
        const std::pair<const char*, std::function<void(NVXRenderCommandEncoder&)>> cases[] = {
            {"setFragmentTexture", [&](auto& e) { e.setFragmentTexture(texture, index[0]); }},
            {"setFragmentTextures",
             [&](auto& e) {
                 e.setFragmentTextures({&texture, 1}, index[1]);
             }},
            {"texture and sampler", [&](auto& e) { e.setFragmentTexture(texture, index[2], sampler.get(), 0); }},
        };
        for (const auto& [name, bind] : cases) {
            SCOPED_TRACE(name);
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            bind(*encoder);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(drawCounts(submission), std::vector<std::vector<uint32_t>>{draws});
        }
    }
};

TEST_F(DepthStoreStallTest, RunsAtTheEndOfEveryCommandOnceAFragmentTextureIsBound) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    encoder->setFragmentTexture(texture.get(), 0);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    // The storing command is not spared.
    EXPECT_EQ(drawCounts(submission), (std::vector<std::vector<uint32_t>>{{6, 3}, {6, 3}}));
}

TEST_F(DepthStoreStallTest, AParallelPassRunsTheStallThatAnyPartHasArmed) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4});
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    for (int part = 0; part < 3; ++part) {
        const Ref<NVXRenderCommandEncoder> encoder = parallel->renderCommandEncoder();
        encoder->setRenderPipelineState(pipeline.get());
        if (part == 0) encoder->setFragmentTexture(texture.get(), 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        encoder->endEncoding();
    }
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(drawCounts(submission), (std::vector<std::vector<uint32_t>>{{6, 6, 6, 3}}));
}

TEST_F(DepthStoreStallTest, DrawsWithItsOwnFragmentState) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setFragmentTexture(texture.get(), 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    const Stream& stream = commands[0]->stream;
    ASSERT_EQ(stream.draws.size(), 2u);
    const Draw& stall = stream.draws.back();
    ASSERT_EQ(stream.records[stall.record].words[0], kStallDraw);
    // The depth and stencil state of a draw that writes nothing but must wait for the tiles.
    const StreamRecord* face = stream.stateBlockAt(stall, 0x0200004A);
    ASSERT_NE(face, nullptr);
    ASSERT_EQ(face->block.size(), 5u);
    EXPECT_EQ(face->block[1] & ~0xE6600000u, 0x200u);
    EXPECT_EQ(face->block[2], 0x07200000u);
    EXPECT_EQ(face->block[3], 0x07200000u);
    EXPECT_EQ(face->block[4] & ~0x1FFFFu, 0u);
    const StreamRecord* output = stream.stateBlockAt(stall, 0x00200000);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->block, (std::vector<uint32_t>{0x00200000, 0x00000480}));
    const StreamRecord* faces = stream.stateBlockAt(stall, 0x010000B5);
    ASSERT_NE(faces, nullptr);
    EXPECT_EQ(faces->block,
              (std::vector<uint32_t>{0x010000B5, 0x00000200, 0x07200F00, 0x0E000000, 0x07200F00, 0x0E000000, 0}));
}

TEST_F(DepthStoreStallTest, APassTurnedIntoFastClearsRunsNoStall) {
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    if (ZVKTexture::implOf(*pass.colorAttachments[0].texture).getMacroblockDimensions().width == 0)
        GTEST_SKIP() << "the target has no compression metadata";
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4});
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setFragmentTexture(texture.get(), 0);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0]->body.at<uint8_t>(0x249), 1) << "the pass was not converted";
    const Stream& stream = commands[0]->stream;
    for (const Draw& draw : stream.draws) EXPECT_NE(stream.records[draw.record].words[0], kStallDraw);
    EXPECT_EQ(commands[0]->stream.records.back().kind, RecordKind::End);
}

// A fragment texture that an index past the slots keeps out is bound nowhere, so it arms nothing, by either fragment
// texture setter.
TEST_F(DepthStoreStallTest, AFragmentTextureKeptOutByItsIndexLeavesItUnarmed) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4});
    ASSERT_TRUE(texture);
    expectDrawsAfterEachFragmentTextureSetter(texture.get(), {128, 200, 128}, {6});
}

// Unbinding a fragment texture at a slot is still a fragment texture binding: it arms the stall by every setter,
// though it counts for no texture.
TEST_F(DepthStoreStallTest, ANilFragmentTextureAtASlotArmsIt) {
    expectDrawsAfterEachFragmentTextureSetter(nullptr, {127, 5, 0}, {6, 3});
}

TEST_F(DepthStoreStallTest, IsJumpedOverUntilArmed) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(drawCounts(submission), (std::vector<std::vector<uint32_t>>{{6}}));
}

}  // namespace

namespace {

// A pool of scissor records that must grow moves the records written before, and the patches that target them
// follow: every draw's scissor is still patched.
// A draw that changes all sixteen viewports and their scissors writes a patch record for each viewport and each
// scissor, 32 in all: the room that it sets aside holds them, wherever the earlier draws left the block of records,
// and none is written past the end of its block.
TEST_F(MutableRateMapTest, ADrawThatPatchesEveryViewportAndScissorStaysInItsBlockOfRecords) {
    ASSERT_TRUE(pass.rasterizationRateMap);
    constexpr uint32_t kRegions = 16;
    std::array<NVXViewport, kRegions> viewports;
    std::array<std::array<NVXScissorRect, kRegions>, 2> scissors;
    for (uint32_t i = 0; i < kRegions; ++i) {
        viewports[i] = {double(i % 4) * 64, double(i / 4) * 32, 64, 32, 0, 1};
        for (uint32_t turn = 0; turn < 2; ++turn) scissors[turn][i] = {(i % 4) * 64 + turn, (i / 4) * 32, 32, 16};
    }
    size_t blocksFilled = 0;
    // Draws of one region first, two records each, move where the wide draws begin in the block.
    for (uint32_t narrowDraws = 0; narrowDraws < kRegions; ++narrowDraws) {
        SCOPED_TRACE(testing::Message() << narrowDraws << " narrow draws first");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
        for (uint32_t draw = 0; draw < narrowDraws; ++draw) {
            encoder->setScissorRect(scissors[draw % 2][0]);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->setViewports(viewports);
        const KervoNuvraResource* block = allocator.resourceOf(Pool::RatePatches);
        size_t overruns = 0;
        for (uint32_t draw = 0; draw < 40; ++draw) {
            encoder->setScissorRects(scissors[draw % 2]);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            const KervoNuvraResource* const now = allocator.resourceOf(Pool::RatePatches);
            ASSERT_TRUE(now);
            blocksFilled += now != block;
            block = now;
            overruns += allocator.writePosition(Pool::RatePatches) > now->_res.cpuAddress + now->_res.length;
        }
        encoder->endEncoding();
        EXPECT_EQ(overruns, 0u);
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
    EXPECT_GT(blocksFilled, 0u) << "the draws never filled a block of records";
}

TEST_F(MutableRateMapTest, ScissorPatchesFollowTheRecordsThatAGrowingPoolMoves) {
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRasterizationRateMap> map = pass.rasterizationRateMap;
    pass.rasterizationRateMap = nullptr;
    {
        // An earlier pass of the same command buffer leaves the scissor pool's buffer part used.
        const Ref<NVXRenderCommandEncoder> before = begin();
        for (uint32_t draw = 0; draw < 12000; ++draw) {
            before->setScissorRect({draw % 2, 0, 16, 16});
            before->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        before->endEncoding();
    }
    pass.rasterizationRateMap = map;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    DataBufferAllocator& allocator = contextOf(*encoder).common.allocator;
    const uint8_t* const firstRecords = allocator.getBasePointer(Pool::Scissors);
    std::vector<uint64_t> patches;
    for (uint32_t draw = 0; draw < 55000; ++draw) {
        const uint8_t* const before = allocator.getPointer(Pool::RatePatches);
        encoder->setScissorRect({draw % 2, 0, 16, 16});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
        std::ranges::copy(scissorPatchesSince(allocator, before), std::back_inserter(patches));
    }
    // The fixture holds only if the records did move.
    ASSERT_NE(allocator.getBasePointer(Pool::Scissors), firstRecords);
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const std::set<uint64_t> patched = patchTargets(submission, patches);
    size_t drawn = 0, unpatched = 0;
    for (const Command* command : renderCommands(submission)) {
        for (const Draw& draw : command->stream.draws) {
            if (draw.count != 6 || draw.primitiveCode == 0) continue;
            ++drawn;
            unpatched += !patched.contains(scissorReadBy(*command, draw));
        }
    }
    EXPECT_EQ(drawn, 55000u);
    EXPECT_EQ(unpatched, 0u);
}

}  // namespace

// An offset enabled while the open command has failed is not written into that command, which never runs. Here the
// inline bytes are refused before and after a split, and the split that listing the results asks for fails as well.
// The entry waits, and the next draw, or the pass's end when no draw follows, places it in a command that runs.
TEST_F(VisibilityClearTest, AnOffsetEnabledInAFailedCommandIsClearedByACommandThatRuns) {
    const std::array<uint8_t, 20> bytes{7, 6, 5, 4, 3};
    for (const bool laterDraw : {true, false})
        for (const uint64_t refusals : {5, 6, 7, 8}) {
            SCOPED_TRACE(testing::Message() << refusals << " refused" << (laterDraw ? "" : ", no draw after"));
            const Ref<NVXRenderCommandEncoder> encoder = begin();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            RenderContext& context = contextOf(*encoder);
            context.common.allocator.retireBuffer(Pool::ShaderData);
            context.common.allocator.retireBuffer(Pool::Visibility);
            failPooledBuffer(1, refusals);
            encoder->setVertexBytes(bytes.data(), bytes.size(), 3);
            encoder->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
            failPooledBuffer(0);
            if (laterDraw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            encoder->endEncoding();

            const Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<uint16_t> cleared;
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (const uint16_t entry : clearedEntries(submission, *command)) cleared.push_back(entry);
            }
            EXPECT_THAT(cleared, testing::Contains(10));
        }
}
namespace {

// The conversion's reservations come after everything the pass's begin took. A pool whose buffer the begin left short
// and whose next buffer is refused gives out somewhere among them, wherever the free bytes put its end: the pass then
// ends as it would with fast clears disabled, and runs whenever that one does. On both generations.
TEST_F(FastClearTest, APassWhosePoolGivesOutDuringTheConversionRunsUnconverted) {
    const Texture& texture = ZVKTexture::implOf(*pass.colorAttachments[0].texture);
    if (texture.getMacroblockDimensions().width == 0) GTEST_SKIP() << "the target has no compression metadata";
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::FourthGeneration})
        for (const Pool pool : {Pool::ShaderData, Pool::StateLoadPrograms, Pool::VertexStream}) {
            size_t endedUnconverted = 0;
            for (uint64_t bytesFree = 0; bytesFree <= 4096; bytesFree += 32) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool "
                                                << static_cast<int>(pool) << ", free " << bytesFree);
                std::array<bool, 2> runs{};
                for (const bool disabled : {true, false}) {
                    pass.disableFastClear = disabled;
                    narrowPoolClassBuffer(toUnderlying(pool), bytesFree);
                    failPoolClassBuffer(toUnderlying(pool), 2);
                    EncoderOfKind made = beginEncoderOfKind(kind);
                    ASSERT_TRUE(made.context);
                    testing::internal::CaptureStderr();
                    const Submission submission = endAndCommit(made);
                    (void)testing::internal::GetCapturedStderr();
                    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);

                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    const auto commands = renderCommands(submission);
                    ASSERT_EQ(commands.size(), 1u);
                    runs[disabled] = !commands[0]->isSkipped;
                    if (!disabled && runs[disabled]) endedUnconverted += commands[0]->body.at<uint8_t>(0x249) == 0;
                }
                EXPECT_TRUE(runs[false] || !runs[true]) << "lost only because it was converted";
            }
            pass.disableFastClear = false;
            EXPECT_GT(endedUnconverted, 0u) << "the pool never gave out during the conversion";
        }
}

}  // namespace
namespace {

// The stall's programs, triangle and words are placed as each command begins. A pool whose buffer is short there and
// whose next buffer is refused costs that command alone: every draw of the pass lands in a command that runs, and each
// of those ends with the stall. On both kinds of classic render encoder, wherever the free bytes put the pool's end.
TEST_F(DepthStoreStallTest, APoolThatGivesOutAsTheStallIsPlacedCostsThatCommandAlone) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4});
    const Pool pools[] = {Pool::VertexStream,
                          Pool::ShaderData,
                          Pool::StateLoadPrograms,
                          Pool::StateBlocks,
                          Pool::FragmentStateLoadPrograms,
                          Pool::FragmentData,
                          Pool::FragmentContextState};
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::Parallel})
        for (const Pool pool : pools)
            for (uint64_t bytesFree = 0; bytesFree <= 8192u; bytesFree += 64) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", pool " << toUnderlying(pool)
                                                << ", free " << bytesFree);
                narrowPoolClassBuffer(toUnderlying(pool), bytesFree);
                failPoolClassBuffer(toUnderlying(pool), 2);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                NVXRenderCommandEncoder& encoder = *made.encoder;
                encoder.setRenderPipelineState(pipeline.get());
                encoder.setFragmentTexture(texture.get(), 0);
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                encoder.insertSplit();
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
                testing::internal::CaptureStderr();
                const Submission submission = endAndCommit(made);
                (void)testing::internal::GetCapturedStderr();
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                EXPECT_THAT(submission.problems, testing::IsEmpty());

                std::vector<uint32_t> users;
                for (const Command* command : renderCommands(submission)) {
                    if (command->isSkipped) continue;
                    const Stream& stream = command->stream;
                    for (const Draw& draw : stream.draws) {
                        if (stream.records[draw.record].words[0] != kStallDraw) users.push_back(draw.count);
                    }
                    if (!stream.draws.empty()) {
                        EXPECT_EQ(stream.records[stream.draws.back().record].words[0], kStallDraw);
                    }
                }
                EXPECT_EQ(users, (std::vector<uint32_t>{6, 6}));
            }
}

}  // namespace

namespace {

// A split's new command runs the bound programs too: it gets their scratch, on each kind of encoder.
TEST_F(PipelineBindingTest, EveryCommandOfASplitPassHasTheScratchOfTheBoundPrograms) {
    constexpr size_t kVertexSpill = offsetof(ZVKRenderCommandRec, vertex) + offsetof(ZVKTACommandRec, spill);
    constexpr size_t kFragmentSpill = offsetof(ZVKRenderCommandRec, fragment) + offsetof(ZVK3DCommandRec, common) +
                                      offsetof(ZVK3DCommandCommonRec, spill);
    vertexFunction.spillBytes = 512;
    fragmentFunction.spillBytes = 256;
    const Ref<NVXRenderPipelineState> spills = newPipeline();
    ASSERT_TRUE(spills);
    const uint64_t utility = Device::of(device()).utilityPrograms().utilityAddress;
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(toUnderlying(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        for (int draw = 0; draw < 2; ++draw) {
            if (made.encoder4) {
                if (draw == 0) made.encoder4->setRenderPipelineState(spills.get());
                if (draw == 1) made.encoder4->insertSplit();
                made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            } else {
                if (draw == 0) made.encoder->setRenderPipelineState(spills.get());
                if (draw == 1) made.encoder->insertSplit();
                made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            }
        }
        const Submission submission = endAndCommit(made);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        for (const Command* command : commands) {
            for (const size_t descriptor : {kVertexSpill, kFragmentSpill}) {
                SCOPED_TRACE(descriptor);
                const ZVKSpillDesc spill = command->body.at<ZVKSpillDesc>(descriptor);
                EXPECT_NE(spill.slotsPerClass, decltype(spill.slotsPerClass){});
                EXPECT_EQ(spill.utilityProgramAddress, utility);
            }
        }
    }
}

}  // namespace

namespace {

// The patch draw that a mutable map's pass begins with reads the map's data in every encoder: plain, parallel and
// fourth-generation ones, and fourth-generation ones merged into one command. With a map of no screen width the
// framebuffer lists none of it, so each command that holds such a draw lists it itself.
TEST_F(WarpedTileDispatchTest, EveryKindOfEncoderListsTheMapDataThatItsPatchDrawsRead) {
    pass.rasterizationRateMap = device().newRasterizationRateMapWithDescriptor(
        {.screenSize = {0, 128, 1}, .layers = {{}}, .mutability = NVXRateMapMutability::Mutable, .minFactor = 0.5f});
    ASSERT_TRUE(pass.rasterizationRateMap);
    const uint64_t tables = ZVKW9XFamilyRasterizationRateMap::implOf(*pass.rasterizationRateMap).tablesAddress();
    const auto expectListed = [&](const Submission& submission, size_t commandCount) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), commandCount);
        for (const Command* command : commands) EXPECT_EQ(command->usageOf(tables), 0x80u);
    };
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        drawWithThePipeline(made);
        if (made.encoder) {
            made.encoder->insertSplit();
            made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        expectListed(endAndCommit(made), made.encoder4 ? 1 : 2);
    }

    SCOPED_TRACE("merged");
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
    std::vector<Ref<NVX4CommandBuffer>> commandBuffers;
    std::vector<NVX4CommandBuffer*> committed;
    for (const auto options : {NVX4RenderEncoderOptions::Suspending, NVX4RenderEncoderOptions::Resuming}) {
        commandBuffers.push_back(device().newCommandBuffer());
        commandBuffers.back()->beginCommandBufferWithAllocator(allocator.get());
        const Ref<NVX4RenderCommandEncoder> encoder =
            commandBuffers.back()->renderCommandEncoderWithDescriptor(pass, options);
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        commandBuffers.back()->endCommandBuffer();
        committed.push_back(commandBuffers.back().get());
    }
    queue->commit(committed);
    expectListed(takeSubmission(), 1);
}

}  // namespace

// A tile program that reads inputs has a varying table, and its state block points the hardware at it; without one
// there is nothing to point at.
TEST_F(TileDispatchTest, ATileProgramWithInputsPointsItsStateBlockAtItsVaryingTable) {
    for (const bool readsDepth : {false, true}) {
        SCOPED_TRACE(readsDepth);
        const Ref<NVXRenderPipelineState> tile =
            tilePipeline({.name = "t", .fragment = {.writtenColorAttachments = 1, .readsDepth = readsDepth}});
        ASSERT_TRUE(tile);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setRenderPipelineState(tile.get());
        const ProgramVaryingTable& table = contextOf(*encoder).tileDispatch.variant()->stateLoad().varying_table;
        EXPECT_EQ(static_cast<bool>(table.allocation()), readsDepth);
        encoder->dispatchThreadsPerTile({8, 8, 1});
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 1u);
        const std::vector<Draw> draws = tileDraws(*commands[0]);
        ASSERT_EQ(draws.size(), 1u);
        const StreamRecord* state = commands[0]->stream.stateBlockAt(draws[0], FragmentShaderWords::kHeader);
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(state->block.size(), FragmentShaderWords::kWords);
        EXPECT_EQ(state->block[1] >> 16 & 0x7F, readsDepth ? 1u : 0u) << "varying count";
        if (!readsDepth) {
            EXPECT_EQ(state->block[3], 0u);
            continue;
        }
        const uint64_t address = table.regionAddress(0);
        EXPECT_EQ(state->block[3], low32(address) & ~3u);
        EXPECT_EQ(commands[0]->usageOf(address), ResourceUsage::kDriverInternal);
        // The depth input alone: its header ends at location 2 and counts one component.
        const Record region = submission.read(address, 8);
        EXPECT_EQ(region.at<uint32_t>(0), 0x102u);
        EXPECT_EQ(region.at<uint32_t>(4), 0x12Cu);
    }
}

// Tile dispatches of a program with inputs, checked command by command.
template <class Base>
class TileProgramInputsTest : public Base {
protected:
    // Each of the two commands holds one tile dispatch, whose state block points at the varying table region at
    // `address` and whose command lists the table.
    void expectTwoCommandsThatEachDispatchWithTheVaryingTable(const Submission& submission, uint64_t address) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = this->renderCommands(submission);
        EXPECT_EQ(commands.size(), 2u) << "the full list splits the pass";
        for (const Command* command : commands) {
            const std::vector<Draw> draws = this->tileDraws(*command);
            ASSERT_EQ(draws.size(), 1u);
            const StreamRecord* state = command->stream.stateBlockAt(draws[0], FragmentShaderWords::kHeader);
            ASSERT_NE(state, nullptr);
            ASSERT_EQ(state->block.size(), FragmentShaderWords::kWords);
            EXPECT_EQ(state->block[3], low32(address) & ~3u);
            EXPECT_EQ(command->usageOf(address), ResourceUsage::kDriverInternal);
        }
    }
};
using TileInputsTest = TileProgramInputsTest<TileDispatchTest>;
using WarpedTileInputsTest = TileProgramInputsTest<WarpedTileDispatchTest>;

// Every command that holds a dispatch of a tile program with inputs lists that program's varying table: the command
// that a full list splits off and each kind of encoder alike.
TEST_F(TileInputsTest, EveryCommandThatDispatchesItListsItsVaryingTable) {
    const Ref<NVXRenderPipelineState> tile =
        tilePipeline({.name = "t", .fragment = {.writtenColorAttachments = 1, .readsDepth = true}});
    ASSERT_TRUE(tile);
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        const auto dispatch = [&](NVXSize threads) {
            if (made.encoder4) {
                made.encoder4->setRenderPipelineState(tile.get());
                made.encoder4->dispatchThreadsPerTile(threads);
            } else {
                made.encoder->setRenderPipelineState(tile.get());
                made.encoder->dispatchThreadsPerTile(threads);
            }
        };
        dispatch({8, 8, 1});
        made.context->common.kernelResourceList.validity = 0;
        dispatch({32, 32, 1});
        const uint64_t address = made.context->tileDispatch.variant()->stateLoad().varying_table.regionAddress(0);
        ASSERT_NE(address, 0u);
        expectTwoCommandsThatEachDispatchWithTheVaryingTable(endAndCommit(made), address);
    }
}

// The warped form, whose parameters the GPU reads from a table, points at and lists the varying table as the plain
// one does.
TEST_F(WarpedTileInputsTest, EveryCommandThatDispatchesItListsItsVaryingTable) {
    const Ref<NVXRenderPipelineState> tile =
        tilePipeline({.name = "t", .fragment = {.writtenColorAttachments = 1, .readsDepth = true}});
    ASSERT_TRUE(tile);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setRenderPipelineState(tile.get());
    warpedDispatch(*encoder);
    fillList(*encoder);
    warpedDispatch(*encoder);
    const uint64_t address = contextOf(*encoder).tileDispatch.variant()->stateLoad().varying_table.regionAddress(0);
    ASSERT_NE(address, 0u);
    encoder->endEncoding();
    expectTwoCommandsThatEachDispatchWithTheVaryingTable(commit(), address);
}

// Sub-encoders of a parallel pass that count into the same offset: the pass's merged command runs the second
// sub-encoder's stream after the first one's draws, so a clear of that offset there would zero what the first counted.
TEST_F(VisibilityClearTest, SubEncodersThatCountIntoOneOffsetClearItOnce) {
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    const std::array<Ref<NVXRenderCommandEncoder>, 2> parts{parallel->renderCommandEncoder(),
                                                            parallel->renderCommandEncoder()};
    for (const Ref<NVXRenderCommandEncoder>& part : parts) {
        ASSERT_TRUE(part);
        part->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
        part->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        part->endEncoding();
    }
    parallel->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_FALSE(commands[0]->isSkipped);
    EXPECT_EQ(std::ranges::count(commands[0]->stream.draws, 3u, &Draw::count), 2);
    EXPECT_EQ(clearedEntries(submission, *commands[0]), (std::vector<uint16_t>{10, 10}));
    // The second's clear is jumped over, which its offset counts.
    EXPECT_EQ(parts[0]->commandBatchIdOffset(), 0u);
    EXPECT_EQ(parts[1]->commandBatchIdOffset(), 1u);
}

// A group of a parallel pass whose command is skipped clears nothing: a later group that counts into the same offset
// clears it itself.
TEST_F(VisibilityClearTest, AGroupAfterASkippedOneClearsTheOffsetItCountsInto) {
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXParallelRenderCommandEncoder> parallel =
        commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(parallel);
    const std::array<Ref<NVXRenderCommandEncoder>, 2> parts{parallel->renderCommandEncoder(),
                                                            parallel->renderCommandEncoder()};
    ASSERT_TRUE(parts[0] && parts[1]);
    testing::internal::CaptureStderr();
    parts[0]->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    parts[0]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*parts[0]).skipCurrentCommand();
    parts[0]->endEncoding();
    // Split, the second part begins a group of its own.
    parts[1]->setVisibilityResultMode(NVXVisibilityResultMode::Counting, 40);
    parts[1]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 6);
    parts[1]->insertSplit();
    parts[1]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 9);
    parts[1]->endEncoding();
    parallel->endEncoding();
    const Submission submission = commit();
    (void)testing::internal::GetCapturedStderr();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0]->isSkipped);
    EXPECT_FALSE(commands[1]->isSkipped);
    EXPECT_EQ(std::ranges::count(commands[1]->stream.draws, 6u, &Draw::count), 1);
    EXPECT_EQ(clearedEntries(submission, *commands[1]), (std::vector<uint16_t>{10, 10}));
}
