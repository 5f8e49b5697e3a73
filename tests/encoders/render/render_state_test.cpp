// The fixed-function state that draws carry, found in the state blocks of their streams.
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <span>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "encoders/render/zvka_fixed_function_state.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "hardware/zvka_depth_stencil_state.h"
#include "hardware/zvka_fragment_shader_words.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "pipelines/zvka_render_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/render/render_fixture.h"

using namespace RenderTesting;

namespace {

constexpr size_t kDepthBiasArray = kFragmentPart + 0xE8;

class RenderStateTest : public RenderPassFixture {
protected:
    // The first words of the blocks, which say what they hold.
    static constexpr uint32_t kISPHeader = ISPToken{}.header;
    static constexpr uint32_t kIndexHeader = ISPIndexToken{}.header;
    static constexpr uint32_t kCullHeader = CullToken{}.header;

    // Draws once with what `set` changes, and gives the one command.
    template <class Set>
    Submission drawWith(Set&& set, uint32_t draws = 1) {
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        set(*encoder);
        for (uint32_t draw = 0; draw < draws; ++draw) encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        return commit();
    }
    static const Command& only(const Submission& submission) {
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        return *commands.at(0);
    }
    static std::vector<uint32_t> blockAt(const Command& command, size_t draw, uint32_t header) {
        const StreamRecord* block = command.stream.stateBlockAt(command.stream.draws.at(draw), header);
        return block ? block->block : std::vector<uint32_t>{};
    }
    static float asFloat(uint32_t bits) {
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
};

// The block that a fragment function compiled without formats reads is written again when any field it reads
// changes, down to the draw-buffer state's last byte, and not for its unused word.
TEST(StatelessPsoMetadata, DiffersInEveryFieldButTheUnusedWord) {
    const auto changed = [](auto change) {
        ZVK::StatelessPsoMetadata metadata;
        change(metadata);
        return metadata;
    };
    const ZVK::StatelessPsoMetadata base;
    EXPECT_NE(base, changed([](auto& m) { m.pixelFormats[0] = 1; }));
    EXPECT_NE(base, changed([](auto& m) { m.blendColor[3] = 1u << 31; }));
    EXPECT_NE(base, changed([](auto& m) { m.mapping[7] = 1; }));
    EXPECT_NE(base, changed([](auto& m) { m.drawBuffers.encoded[7] = 1; }));
    EXPECT_NE(base, changed([](auto& m) { m.drawBuffers.state = 1u << 31; }));
    EXPECT_EQ(base, changed([](auto& m) { m.drawBuffers._unused = ~0u; }));
}

// A draw's room for the vertex uniform block is the bound vertex program's block and its alignment, whether the
// program is placed again or not, and its room for the fragment uniform block the fragment program's block and 14 bytes
// when that program is placed: with less left, the pool moves on to a new buffer before the draw.
TEST_F(RenderStateTest, ADrawKeepsRoomForTheUniformBlocksOfItsPrograms) {
    vertexFunction.buffers = {{.index = 0}};
    fragmentFunction.buffers = {{.index = 0}};
    pipeline = newPipeline();
    ASSERT_TRUE(pipeline);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(256, {});
    const struct {
        const char* name;
        bool vertex;         // else the fragment program's pool
        bool placesProgram;  // the draw's program is placed again
        uint64_t padding;    // left beyond the block
        bool moves;
    } rows[] = {
        {"vertex, placed, short", true, true, 6, true},     {"vertex, placed, enough", true, true, 7, false},
        {"vertex, kept, short", true, false, 6, true},      {"vertex, kept, enough", true, false, 7, false},
        {"fragment, placed, short", false, true, 13, true}, {"fragment, placed, enough", false, true, 14, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        const RenderContext& context = contextOf(*encoder);
        encoder->setVertexBuffer(buffer.get(), 0, 0);
        encoder->setFragmentBuffer(buffer.get(), 0, 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        if (row.placesProgram) {
            if (row.vertex)
                encoder->setVertexBuffer(buffer.get(), 16, 0);
            else
                encoder->setFragmentBuffer(buffer.get(), 16, 0);
        }
        DataBufferAllocator& allocator = context.common.allocator;
        const Pool pool = row.vertex ? Pool::ShaderData : context.stateLoader.fragmentArgumentPool();
        ASSERT_TRUE(context.vertexVariant() && context.fragmentVariant());
        const uint64_t block = row.vertex ? context.vertexVariant()->gatherPlan().sizes.blockBytes
                                          : context.fragmentVariant()->gatherPlan().sizes.blockBytes;
        ASSERT_NE(block, 0u);
        const uint64_t used = allocator.bytesLeft(pool) - block - row.padding;
        ASSERT_TRUE(allocator.reserve(pool, used));
        (void)allocator.take(pool, used);
        const KervoNuvraPooledResource* const before = allocator.resourceOf(pool);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        EXPECT_EQ(allocator.resourceOf(pool) != before, row.moves);
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

TEST_F(RenderStateTest, StencilReferencesAreClampedIntoTheFaceWords) {
    const Submission submission =
        drawWith([](NVXRenderCommandEncoder& encoder) { encoder.setStencilReferenceValues(300, 7); });
    const std::vector<uint32_t> isp = blockAt(only(submission), 0, kISPHeader);
    ASSERT_EQ(isp.size(), 7u);
    EXPECT_EQ(isp[2] & 0xFF, 255u);
    EXPECT_EQ(isp[4] & 0xFF, 7u);
}

TEST_F(RenderStateTest, OnlyTheNamedDepthClipModesReachTheCullWord) {
    // Clip, clamp, and modes that the hardware does not name, some past the width of a 32-bit shift.
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 1}, {1, 2}, {2, 0}, {31, 0}, {32, 0}, {33, 0}, {64, 0}};
    for (const auto& [mode, code] : cases) {
        SCOPED_TRACE(mode);
        const Submission submission = drawWith([mode](NVXRenderCommandEncoder& encoder) {
            encoder.setDepthClipMode(static_cast<NVXDepthClipMode>(mode));
        });
        const std::vector<uint32_t> cull = blockAt(only(submission), 0, kCullHeader);
        ASSERT_EQ(cull.size(), 2u);
        EXPECT_EQ(cull[1] >> 10 & 3, code);
    }
}

// The fill mode goes into both face words of the pass state, whatever the draws' primitives.
TEST_F(RenderStateTest, TheTriangleFillModeReachesBothFaceWords) {
    for (const NVXTriangleFillMode mode : {NVXTriangleFillMode::Lines, NVXTriangleFillMode::Points}) {
        SCOPED_TRACE(toUnderlying(mode));
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setTriangleFillMode(mode);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->drawPrimitives(NVXPrimitiveType::Line, 0, 2);
        encoder->endEncoding();
        const Submission submission = commit();
        for (size_t draw = 0; draw < 2; ++draw) {
            const std::vector<uint32_t> isp = blockAt(only(submission), draw, kISPHeader);
            if (draw == 1 && isp.empty()) continue;  // nothing of it changed
            ASSERT_EQ(isp.size(), 7u);
            EXPECT_EQ(isp[2] >> 18 & 3, toUnderlying(mode));
            EXPECT_EQ(isp[4] >> 18 & 3, toUnderlying(mode));
        }
    }
}

// The bound state's access flags, with the word that follows them in the state; the command takes the flags.
TEST_F(RenderStateTest, TheCurrentAccessFlagsCarryTheStatesFollowingWord) {
    DepthStencilStateDescriptorGen2 key;
    key.load_store_needs = 0x3;
    key.dss_info = 0xABCD;
    const DepthStencilState state(key);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    const uint16_t before = context.depthStencilAccess;
    context.setDepthStencilState(state);
    EXPECT_EQ(context.currentDepthStencilAccess, 0xABCD0003u);
    EXPECT_EQ(context.depthStencilAccess, before | 3);
    encoder->insertSplit();
    EXPECT_EQ(context.depthStencilAccess, 3u);
    encoder->endEncoding();
    commit();
}

TEST_F(RenderStateTest, ADepthBiasIsOneRecordThatTheIndexBlockNames) {
    const Submission submission = drawWith(
        [](NVXRenderCommandEncoder& encoder) {
            encoder.setDepthBias(2, 3, 4);
            encoder.setDepthBias(2, 3, 4);
        },
        2);
    const Command& command = only(submission);
    const std::vector<uint32_t> indices = blockAt(command, 0, kIndexHeader);
    ASSERT_EQ(indices.size(), 2u);
    const uint32_t index = indices[1] >> 16;
    const Record bias = submission.read(command.body.at<uint64_t>(kDepthBiasArray) + 12 * index, 12);
    EXPECT_EQ(asFloat(bias.at<uint32_t>(0)), 2.0f);
    EXPECT_EQ(asFloat(bias.at<uint32_t>(4)), 3.0f);
    EXPECT_EQ(asFloat(bias.at<uint32_t>(8)), 4.0f);
    // The ISP word enables the bias for triangles.
    EXPECT_NE(blockAt(command, 0, kISPHeader).at(1) & (1u << 17), 0u);
    // The same values again change nothing: the next draw brings only its record.
    EXPECT_EQ(command.stream.draws[1].record, command.stream.draws[0].record + 1);
}

TEST_F(RenderStateTest, CullModeAndWindingGoIntoTheCullWord) {
    const Submission submission = drawWith([](NVXRenderCommandEncoder& encoder) {
        encoder.setFrontFacingWinding(NVXWinding::CounterClockwise);
        encoder.setCullMode(NVXCullMode::Back);
    });
    const std::vector<uint32_t> cull = blockAt(only(submission), 0, kCullHeader);
    ASSERT_EQ(cull.size(), 2u);
    EXPECT_EQ(cull[1] & 3, 2u);
    EXPECT_NE(cull[1] & (1u << 16), 0u);
}

TEST_F(RenderStateTest, APartialScissorIsARecordOfItsBounds) {
    const Submission submission = drawWith(
        [](NVXRenderCommandEncoder& encoder) { encoder.setScissorRect({.x = 16, .y = 8, .width = 64, .height = 32}); });
    const Command& command = only(submission);
    const std::vector<uint32_t> isp = blockAt(command, 0, kISPHeader);
    ASSERT_EQ(isp.size(), 7u);
    EXPECT_NE(isp[1] & (1u << 16), 0u);  // scissoring is on
    const std::vector<uint32_t> indices = blockAt(command, 0, kIndexHeader);
    ASSERT_EQ(indices.size(), 2u);
    const uint32_t index = indices[1] & 0xFFFF;
    const Record scissor = submission.read(scissorRecord(command, index), 16);
    EXPECT_EQ(scissor.at<uint32_t>(0), (16u << 16) | 80u);
    EXPECT_EQ(scissor.at<uint32_t>(4), (8u << 16) | 40u);
}

// What a draw's clip regions make of the scissor-enable bit (bit 16 of the visibility control word) and of the ISP
// index block. Regions on whole bins need no scissor, even where they cover less than the target: the bins clip them.
// A region that covers the target and more keeps per-record scissoring as it was, against the pass's full-target
// record (index 0, written when the pass began).
TEST_F(RenderStateTest, ScissoringFollowsWhetherTheRegionsNeedIt) {
    struct Expected {
        bool isEnabled;
        bool writesIndices;  // an index block between the last draw and this one
        uint32_t firstScissor = 0;
        uint32_t bounds[2] = {};  // of the record it names, when enabled
    };
    struct Step {
        std::vector<NVXViewport> viewports;  // none: those of the step before
        NVXScissorRect scissor{.width = 256, .height = 128};
        Expected expected;
    };
    constexpr uint32_t kTarget[2] = {256, 128};
    constexpr NVXScissorRect kUnaligned{.x = 16, .y = 8, .width = 64, .height = 32};
    constexpr uint32_t kUnalignedBounds[2] = {(16u << 16) | 80u, (8u << 16) | 40u};
    const NVXViewport kBeyond{.width = 300, .height = 150};
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the whole target", {{{}, {.width = 256, .height = 128}, {false, false}}}},
        {"a partial scissor on whole bins", {{{}, {.x = 32, .y = 32, .width = 64, .height = 64}, {false, false}}}},
        {"two viewports on whole bins",
         {{{{.width = 128, .height = 128}, {.originX = 128, .width = 128, .height = 128}},
           {.width = 256, .height = 128},
           {false, false}}}},
        {"a partial scissor off the bins",
         {{{}, kUnaligned, {true, true, 1, {kUnalignedBounds[0], kUnalignedBounds[1]}}}}},
        {"beyond the target while scissored",
         {{{}, kUnaligned, {true, true, 1, {kUnalignedBounds[0], kUnalignedBounds[1]}}},
          {{kBeyond}, {.width = 300, .height = 150}, {true, true, 0, {kTarget[0], kTarget[1]}}},
          {{}, {.width = 256, .height = 128}, {false, false}},
          {{kBeyond}, {.width = 300, .height = 150}, {true, true, 0, {kTarget[0], kTarget[1]}}}}},
        {"beyond the target unscissored", {{{kBeyond}, {.width = 300, .height = 150}, {false, false}}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        for (const Step& step : steps) {
            if (!step.viewports.empty()) encoder->setViewports(step.viewports);
            encoder->setScissorRect(step.scissor);
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Submission submission = commit();
        const Command& command = only(submission);
        const Stream& stream = command.stream;
        ASSERT_EQ(stream.draws.size(), steps.size());
        for (size_t draw = 0; draw < steps.size(); ++draw) {
            SCOPED_TRACE(draw);
            const Expected& expected = steps[draw].expected;
            const std::vector<uint32_t> isp = blockAt(command, draw, kISPHeader);
            ASSERT_EQ(isp.size(), 7u);
            EXPECT_EQ((isp[1] >> 16) & 1, uint32_t{expected.isEnabled});
            const StreamRecord* indices = stream.stateBlockAt(stream.draws[draw], kIndexHeader);
            // A pass's first draw brings every block.
            if (draw > 0) {
                const auto since = static_cast<ptrdiff_t>(stream.draws[draw - 1].record);
                EXPECT_EQ(indices && indices - stream.records.data() > since, expected.writesIndices);
            }
            if (!expected.isEnabled) continue;
            ASSERT_TRUE(indices);
            ASSERT_EQ(indices->block.size(), 2u);
            EXPECT_EQ(indices->block[1] & 0xFFFF, expected.firstScissor);
            const Record scissor = submission.read(scissorRecord(command, expected.firstScissor), 16);
            EXPECT_EQ(scissor.at<uint32_t>(0), expected.bounds[0]);
            EXPECT_EQ(scissor.at<uint32_t>(4), expected.bounds[1]);
        }
    }
}

// Each viewport reads the record after the one before it. Regions beyond the target that keep per-record scissoring
// must name one full-target record for every viewport, not the pass's single default record and what follows it.
TEST_F(RenderStateTest, SeveralViewportsBeyondTheTargetEachHaveAFullTargetRecord) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const NVXViewport halves[] = {{.width = 128, .height = 128}, {.originX = 128, .width = 128, .height = 128}};
    const NVXScissorRect offBins[] = {{.x = 16, .y = 8, .width = 64, .height = 32},
                                      {.x = 144, .y = 8, .width = 64, .height = 32}};
    encoder->setViewports(halves);
    encoder->setScissorRects(offBins);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const NVXViewport beyond[] = {{.width = 300, .height = 150}, {.width = 300, .height = 150}};
    const NVXScissorRect beyondScissors[] = {{.width = 300, .height = 150}, {.width = 300, .height = 150}};
    encoder->setViewports(beyond);
    encoder->setScissorRects(beyondScissors);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    const Command& command = only(submission);
    ASSERT_EQ(command.stream.draws.size(), 2u);
    EXPECT_NE(blockAt(command, 1, kISPHeader).at(1) & (1u << 16), 0u);
    const std::vector<uint32_t> indices = blockAt(command, 1, kIndexHeader);
    ASSERT_EQ(indices.size(), 2u);
    const uint64_t first = scissorRecord(command, indices[1] & 0xFFFF);
    for (uint32_t viewport = 0; viewport < 2; ++viewport) {
        SCOPED_TRACE(viewport);
        const Record scissor = submission.read(first + 16 * viewport, 16);
        expectWholeTargetRecord(scissor, 0.0f, 1.0f);
    }
}

// A command's default record is the whole target with the default depth range, even when a split begins it while a
// viewport narrows the range. A later draw beyond the target that keeps per-record scissoring names that record.
TEST_F(RenderStateTest, RegionsBeyondTheTargetAfterASplitClampToTheRangeInForce) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setDepthClipMode(NVXDepthClipMode::Clamp);
    encoder->setViewport({.width = 256, .height = 128, .znear = 0.25, .zfar = 0.75});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->setViewport({.width = 256, .height = 128, .znear = 0, .zfar = 1});
    encoder->setScissorRect({.x = 16, .y = 8, .width = 64, .height = 32});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setViewport({.width = 300, .height = 150, .znear = 0, .zfar = 1});
    encoder->setScissorRect({.width = 300, .height = 150});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    const Command& command = *commands[1];
    ASSERT_EQ(command.stream.draws.size(), 2u);
    EXPECT_NE(blockAt(command, 1, kISPHeader).at(1) & (1u << 16), 0u);
    const std::vector<uint32_t> indices = blockAt(command, 1, kIndexHeader);
    ASSERT_EQ(indices.size(), 2u);
    // The draw before wrote its one record right after the default one.
    const std::vector<uint32_t> partial = blockAt(command, 0, kIndexHeader);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(indices[1] & 0xFFFF, (partial[1] & 0xFFFF) - 1);
    const Record scissor = submission.read(scissorRecord(command, indices[1] & 0xFFFF), 16);
    expectWholeTargetRecord(scissor, 0.0f, 1.0f);
}

// Depth clamps live in the scissor records, so regions on whole bins are scissored while a viewport narrows its range.
TEST_F(RenderStateTest, ClampedDepthIsScissoredOnWholeBinsToo) {
    const Submission submission = drawWith([](NVXRenderCommandEncoder& encoder) {
        encoder.setDepthClipMode(NVXDepthClipMode::Clamp);
        encoder.setViewport({.width = 256, .height = 128, .znear = 0.25, .zfar = 0.75});
    });
    const Command& command = only(submission);
    EXPECT_NE(blockAt(command, 0, kISPHeader).at(1) & (1u << 16), 0u);
    const std::vector<uint32_t> indices = blockAt(command, 0, kIndexHeader);
    ASSERT_EQ(indices.size(), 2u);
    const Record scissor = submission.read(scissorRecord(command, indices[1] & 0xFFFF), 16);
    expectWholeTargetRecord(scissor, 0.25f, 0.75f);
}

// With a rate map the regions are the same after a split, but the new command has its own records to write.
TEST_F(RenderStateTest, AfterASplitWithARateMapDrawsAreScissoredStill) {
    const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
    pass.rasterizationRateMap =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform}});
    ASSERT_TRUE(pass.rasterizationRateMap);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setScissorRect({.x = 16, .y = 8, .width = 64, .height = 32});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->insertSplit();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();

    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        const std::vector<uint32_t> isp = blockAt(*command, 0, kISPHeader);
        ASSERT_EQ(isp.size(), 7u);
        EXPECT_NE(isp[1] & (1u << 16), 0u);  // scissoring is on
        const std::vector<uint32_t> indices = blockAt(*command, 0, kIndexHeader);
        ASSERT_EQ(indices.size(), 2u);
        const Record scissor = submission.read(scissorRecord(*command, indices[1] & 0xFFFF), 16);
        EXPECT_EQ(scissor.at<uint32_t>(0), (16u << 16) | 80u);
        EXPECT_EQ(scissor.at<uint32_t>(4), (8u << 16) | 40u);
    }
}

// The application's one scissor serves every viewport, also one added after a draw gave it to fewer: with the same
// state bound, a draw clips the same whether or not an earlier draw came between. On both generations, without a
// rate map and with each kind of map (every layer of a viewport takes the scissor).
TEST_F(RenderStateTest, TheOneScissorServesViewportsAddedAfterADraw) {
    enum class Map { None, Immutable, TwoLayers, Mutable };
    const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
    const NVXViewport viewports[] = {{0, 0, 256, 128, 0, 1}, {0, 0, 256, 128, 0, 1}, {0, 0, 256, 128, 0, 1}};
    const NVXScissorRect scissor{.x = 8, .y = 8, .width = 64, .height = 64};
    const ClipRect scissored{8, 72, 8, 72};
    const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    const Ref<NVX4CommandQueue> queue = device().newNVX4CommandQueue();
    for (const bool fourth : {false, true})
        for (const Map map : {Map::None, Map::Immutable, Map::TwoLayers, Map::Mutable})
            for (const bool drawBetween : {false, true}) {
                SCOPED_TRACE(testing::Message() << (fourth ? "fourth generation, " : "") << "map "
                                                << static_cast<int>(map) << (drawBetween ? ", draw between" : ""));
                switch (map) {
                    case Map::None: pass.rasterizationRateMap = nullptr; break;
                    case Map::Immutable:
                    case Map::TwoLayers:
                        pass.rasterizationRateMap = device().newRasterizationRateMapWithDescriptor(
                            {.screenSize = {256, 128, 1},
                             .layers = map == Map::TwoLayers
                                           ? std::vector<NVXRasterizationRateLayerDescriptor>{uniform, uniform}
                                           : std::vector<NVXRasterizationRateLayerDescriptor>{uniform}});
                        break;
                    case Map::Mutable: pass.rasterizationRateMap = mutableRateMap(); break;
                }
                ASSERT_EQ(map == Map::None, !pass.rasterizationRateMap);
                const uint32_t layers = map == Map::TwoLayers ? 2 : 1;
                Ref<NVX4CommandBuffer> commandBuffer4;
                Ref<NVX4RenderCommandEncoder> encoder4;
                Ref<NVXRenderCommandEncoder> encoder;
                RenderContext* context = nullptr;
                if (fourth) {
                    commandBuffer4 = device().newCommandBuffer();
                    commandBuffer4->beginCommandBufferWithAllocator(allocator.get());
                    encoder4 = commandBuffer4->renderCommandEncoderWithDescriptor(pass, {});
                    ASSERT_TRUE(encoder4);
                    encoder4->setRenderPipelineState(pipeline.get());
                    context = static_cast<ZVKW9XFamilyRenderContext_nvxnext&>(*encoder4).context();
                } else {
                    encoder = begin();
                    ASSERT_TRUE(encoder);
                    context = &contextOf(*encoder);
                }
                const auto draw = [&] {
                    if (encoder4) {
                        encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
                    } else {
                        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    }
                };
                const auto setViewports = [&](size_t count) {
                    if (encoder4) {
                        encoder4->setViewports(std::span(viewports, count));
                    } else {
                        encoder->setViewports(std::span(viewports, count));
                    }
                };
                encoder4 ? encoder4->setScissorRect(scissor) : encoder->setScissorRect(scissor);
                setViewports(2);
                if (drawBetween) draw();
                setViewports(3);
                draw();
                ASSERT_EQ(context->clipRects.regionCount(), 3 * layers);
                for (uint32_t region = 0; region < 3 * layers; ++region)
                    EXPECT_EQ(context->clipRects.region(region), scissored) << region;
                if (encoder4) {
                    encoder4->endEncoding();
                    commandBuffer4->endCommandBuffer();
                    NVX4CommandBuffer* const committed[] = {commandBuffer4.get()};
                    queue->commit(committed);
                    EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());
                } else {
                    encoder->endEncoding();
                    EXPECT_THAT(commit().problems, testing::IsEmpty());
                }
            }
}

// A viewport that comes back after a draw rewrote the records of fewer regions reads its own record, not the one after
// the shorter rewrite: whether a change of depth clip mode or a fresh command rewrote them.
TEST_F(RenderStateTest, AViewportThatComesBackReadsItsOwnScissorRecord) {
    const NVXViewport halves[] = {{.width = 128, .height = 128}, {.originX = 128, .width = 128, .height = 128}};
    const NVXScissorRect offBins[] = {{.x = 16, .y = 8, .width = 64, .height = 32},
                                      {.x = 144, .y = 8, .width = 64, .height = 32}};
    for (const bool splits : {false, true}) {
        SCOPED_TRACE(splits);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setViewports(halves);
        encoder->setScissorRects(offBins);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        // One viewport with the same first region; its record alone is written again.
        encoder->setViewports(std::span(halves, 1));
        encoder->setScissorRects(std::span(offBins, 1));
        if (splits) {
            contextOf(*encoder).common.kernelResourceList.validity = 0;
        } else {
            encoder->setDepthClipMode(NVXDepthClipMode::Clamp);  // the ranges stay whole
        }
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setViewports(halves);
        encoder->setScissorRects(offBins);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), splits ? 2u : 1u);
        const Command& command = *commands.back();
        const size_t last = command.stream.draws.size() - 1;
        ASSERT_EQ(last, splits ? 1u : 2u);
        uint32_t index = 0;
        for (size_t draw = 0; draw <= last; ++draw) {
            const std::vector<uint32_t> indices = blockAt(command, draw, kIndexHeader);
            if (indices.size() == 2) index = indices[1] & 0xFFFF;
        }
        const uint64_t first = scissorRecord(command, index);
        const Record records = submission.read(first, 32);
        EXPECT_EQ(records.at<uint32_t>(0), 16u << 16 | 80u);
        EXPECT_EQ(records.at<uint32_t>(4), 8u << 16 | 40u);
        EXPECT_EQ(records.at<uint32_t>(16), 144u << 16 | 208u);
        EXPECT_EQ(records.at<uint32_t>(20), 8u << 16 | 40u);
    }
}

// The ISP index block names a draw's first scissor record, and each further viewport reads the record after it: a draw
// whose records would take the pass past the 65,535 it can hold goes on in the next command, though there is room for
// its first, and the split says the scissors were its reason. Draws of 16 records, then of one, fill the pass.
TEST_F(RenderStateTest, ADrawWhoseScissorRecordsWouldPassTheLimitGoesOnInTheNextCommand) {
    struct Case {
        uint32_t singles, viewportsAtTheEnd;  // after 4,095 draws of 16 viewports and the pass's default record
    };
    constexpr uint32_t kWideDraws = 4095, kMaxRecords = 65535;
    // 65,521 records leave room for 14 in the pass (and for 15 in its buffer); 65,534 leave room for one, which fills
    // the pass to its last record.
    for (const Case test : {Case{0, 16}, Case{13, 2}, Case{14, 1}}) {
        SCOPED_TRACE(test.singles);
        std::vector<uint64_t> reasons;
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t mask) { reasons.push_back(mask); });
        const std::vector<NVXViewport> viewports(16, NVXViewport{.width = 256, .height = 128});
        std::vector<NVXScissorRect> scissors(16);
        const auto draw = [&](uint32_t index, uint32_t count) {
            // Off the bins and different from the draw before, so that every draw writes records of its own.
            for (uint32_t viewport = 0; viewport < count; ++viewport)
                scissors[viewport] = {.x = 1 + index % 2 + viewport, .y = 0, .width = 32, .height = 32};
            encoder->setViewports(std::span(viewports).first(count));
            encoder->setScissorRects(std::span(scissors).first(count));
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, index, 3);
        };
        uint32_t index = 0;
        for (; index < kWideDraws; ++index) draw(index, 16);
        for (; index < kWideDraws + test.singles; ++index) draw(index, 1);
        draw(index++, test.viewportsAtTheEnd);
        draw(index++, test.viewportsAtTheEnd);
        encoder->endEncoding();
        const Submission submission = commit();

        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0] & 2, 2u) << reasons[0];
        EXPECT_EQ(commands[0]->stream.draws.size(), kWideDraws + test.singles);
        uint32_t drawn = 0;
        for (const Command* command : commands) {
            for (size_t at = 0; at < command->stream.draws.size(); ++at, ++drawn) {
                const uint32_t count = drawn < kWideDraws                  ? 16
                                       : drawn < kWideDraws + test.singles ? 1
                                                                           : test.viewportsAtTheEnd;
                const std::vector<uint32_t> indices = blockAt(*command, at, kIndexHeader);
                ASSERT_EQ(indices.size(), 2u);
                // The last record that the draw reads lies within the pass's limit.
                ASSERT_LT((indices[1] & 0xFFFF) + count - 1, kMaxRecords) << drawn;
            }
        }
    }
}

TEST_F(RenderStateTest, APassThatRunsOutOfScissorRecordsGoesOnInTheNextCommand) {
    constexpr uint32_t kDraws = 70000;
    std::vector<uint64_t> reasons;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t mask) { reasons.push_back(mask); });
    for (uint32_t draw = 0; draw < kDraws; ++draw) {
        // Off the bins, so that every draw needs records of its own.
        encoder->setScissorRect({.x = 1 + draw % 2, .y = 0, .width = 32, .height = 32});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, draw, 3);
    }
    encoder->endEncoding();
    const Submission submission = commit();

    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0] & 2, 2u);
    uint32_t next = 0;
    for (const Command* command : commands) {
        for (const Draw& draw : command->stream.draws) EXPECT_EQ(draw.start, next++);
        // Each command's draws name records of its own array.
        const std::vector<uint32_t> indices = blockAt(*command, command->stream.draws.size() - 1, kIndexHeader);
        ASSERT_EQ(indices.size(), 2u);
        const Record scissor = submission.read(scissorRecord(*command, indices[1] & 0xFFFF), 16);
        EXPECT_EQ(scissor.at<uint32_t>(0), (1 + (next - 1) % 2) << 16 | ((next - 1) % 2 + 33));
    }
    EXPECT_EQ(next, kDraws);
}

// The index block names depth-bias records by a 16-bit index too: a pass that has written all it can name goes on in a
// new command before the draw writes anything, and each command's draws read records of their own array.
TEST_F(RenderStateTest, APassThatRunsOutOfDepthBiasRecordsGoesOnInTheNextCommand) {
    constexpr uint32_t kDraws = 70000;
    std::vector<uint64_t> reasons;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->addSplitHandler([&](NVXRenderCommandEncoder&, uint64_t mask) { reasons.push_back(mask); });
    for (uint32_t draw = 0; draw < kDraws; ++draw) {
        encoder->setDepthBias(static_cast<float>(draw), 1, 0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, draw, 3);
    }
    encoder->endEncoding();
    const Submission submission = commit();

    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0] & 4, 4u);
    // No record is written at the pass's begin: draws go on while fewer than 65,535 are written.
    EXPECT_EQ(commands[0]->stream.draws.size(), 65535u);
    uint32_t next = 0;
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        for (const Draw& draw : command->stream.draws) EXPECT_EQ(draw.start, next++);
        const std::vector<uint32_t> indices = blockAt(*command, command->stream.draws.size() - 1, kIndexHeader);
        ASSERT_EQ(indices.size(), 2u);
        EXPECT_LT(indices[1] >> 16, 0xFFFFu);
        const Record bias = submission.read(command->body.at<uint64_t>(kDepthBiasArray) + 12 * (indices[1] >> 16), 12);
        EXPECT_EQ(asFloat(bias.at<uint32_t>(0)), static_cast<float>(next - 1));
    }
    EXPECT_EQ(next, kDraws);
}

// Flat inputs take the provoking vertex's value: modes 0, 1 and 2 read the table's regions 0, 2 and 1.
TEST_F(RenderStateTest, TheProvokingVertexPicksTheRegionOfTheVaryingTable) {
    const ProgramVaryingTable& table = ZVKW9XFamilyRenderPipeline::implOf(*pipeline).varyingTable();
    ASSERT_TRUE(table.allocation());
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    for (const uint64_t mode : {1, 2, 0}) {
        encoder->setProvokingVertexMode(mode);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    encoder->endEncoding();
    const Submission submission = commit();
    const Command& command = only(submission);
    const unsigned regions[] = {2, 1, 0};
    for (size_t draw = 0; draw < std::size(regions); ++draw) {
        SCOPED_TRACE(draw);
        const std::vector<uint32_t> block = blockAt(command, draw, FragmentShaderWords::kHeader);
        ASSERT_EQ(block.size(), FragmentShaderWords::kWords);
        EXPECT_EQ(block[3] & ~3u, low32(table.regionAddress(regions[draw])) & ~3u);
    }
}

// The fragment part of each command says whether its programs reach memory: they do once a fragment program that
// reads a buffer of the driver's draws there, unless the depth and stencil attachments say so already.
TEST_F(RenderStateTest, TheFragmentPartSaysWhetherItsProgramsReachMemory) {
    constexpr size_t kFragmentStageWord = 0x634;
    static_assert(kFragmentStageWord == offsetof(ZVKRenderCommandRec, fragment.common.memoryAccess));
    const Ref<NVXTexture> depth = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::Depth32Float));
    const Ref<NVXDepthStencilState> depthTest =
        device().newDepthStencilStateWithDescriptor({.depthCompareFunction = NVXCompareFunction::Less});
    ASSERT_TRUE(depth && depthTest);
    struct Row {
        const char* name;
        std::vector<NVXShaderBinding> reads;
        bool loadsDepth;
        uint32_t expected;
    };
    const Row rows[] = {
        {"a driver buffer", {{.index = kDepthRangeSlot}}, false, 1},
        {"the application's buffers only", {{.index = 0}, {.index = 30}}, false, 0},
        {"no buffer", {}, false, 0},
        {"a driver buffer, with depth loaded", {{.index = kDepthRangeSlot}}, true, 2},
    };
    for (const Row& row : rows) {
        fragmentFunction.buffers = row.reads;
        pass.depthAttachment.texture = row.loadsDepth ? depth : nullptr;
        pass.depthAttachment.loadAction = NVXLoadAction::Load;
        pipeline = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            if (row.loadsDepth) descriptor.depthAttachmentPixelFormat = NVXPixelFormat::Depth32Float;
        });
        ASSERT_TRUE(pipeline);
        // The second command is begun by the application's split, or by the second draw for room.
        for (const bool forRoom : {false, true})
            for (const EncoderKind kind : kEncoderKinds) {
                SCOPED_TRACE(testing::Message() << row.name << ", encoder kind " << static_cast<int>(kind)
                                                << (forRoom ? ", split for room" : ", split asked for"));
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                if (row.loadsDepth && made.encoder4) made.encoder4->setDepthStencilState(depthTest.get());
                if (row.loadsDepth && made.encoder) made.encoder->setDepthStencilState(depthTest.get());
                drawWithThePipeline(made);
                if (forRoom) {
                    made.context->common.kernelResourceList.validity = 0;
                } else if (made.encoder4) {
                    made.encoder4->insertSplit();
                } else {
                    made.encoder->insertSplit();
                }
                drawWithThePipeline(made);
                const Submission submission = endAndCommit(made);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const auto commands = renderCommands(submission);
                ASSERT_EQ(commands.size(), 2u);
                for (const Command* command : commands)
                    EXPECT_EQ(command->body.at<uint32_t>(kFragmentStageWord), row.expected);
            }
    }
}

TEST_F(RenderStateTest, AFragmentFunctionThatReadsDepthRangesGetsTheirTable) {
    readDepthRangesInTheFragmentStage();
    ASSERT_TRUE(pipeline);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t clipped = depthRangeTable(context);
    encoder->setDepthClipMode(NVXDepthClipMode::Clamp);
    encoder->setViewport({.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.75, .zfar = 0.25});
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t clamped = depthRangeTable(context);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    EXPECT_EQ(depthRangeTable(context), clamped);  // nothing changed
    encoder->endEncoding();
    const Submission submission = commit();

    ASSERT_NE(clipped, 0u);
    ASSERT_NE(clamped, clipped);
    const Record clipTable = submission.read(clipped, 33 * 4);
    EXPECT_EQ(clipTable.at<uint32_t>(0), 1u);
    for (size_t word = 1; word < 33; ++word) EXPECT_EQ(clipTable.at<uint32_t>(4 * word), 0xFFFFFFFFu);
    const Record clampTable = submission.read(clamped, 33 * 4);
    EXPECT_EQ(depthRangeOf(clampTable), std::make_pair(0.25f, 0.75f));
    EXPECT_TRUE(only(submission).usageOf(clamped).has_value());
}

// Viewports set before a draw whose program reads no depth ranges reach the next draw that reads them, though only
// the pipeline changes between the two; under a mutable rate map too, whose draws take up the state that the patch
// draw leaves dirty.
TEST_F(RenderStateTest, DepthRangesSetBeforeADrawThatReadsNoneReachTheNextDrawThatDoes) {
    readDepthRangesInTheFragmentStage();
    ASSERT_TRUE(pipeline);
    const Ref<NVXRenderPipelineState> vertexOnly =
        newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.fragmentFunction = nullptr; });
    ASSERT_TRUE(vertexOnly);
    for (const bool mutableMap : {false, true}) {
        SCOPED_TRACE(mutableMap ? "mutable rate map" : "no rate map");
        if (mutableMap) pass.rasterizationRateMap = mutableRateMap();
        ASSERT_EQ(pass.rasterizationRateMap != nullptr, mutableMap);

        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->setDepthClipMode(NVXDepthClipMode::Clamp);
        encoder->setViewport({.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.5, .zfar = 0.125});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(vertexOnly.get());
        encoder->setViewport({.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.75, .zfar = 0.25});
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->setRenderPipelineState(pipeline.get());
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t table = depthRangeTable(context);
        encoder->endEncoding();
        const Submission submission = commit();

        ASSERT_NE(table, 0u);
        const Record words = submission.read(table, 12);
        EXPECT_EQ(depthRangeOf(words), std::make_pair(0.25f, 0.75f));
        EXPECT_TRUE(only(submission).usageOf(table).has_value());
    }
}

// With a layered rate map the hardware knows each viewport once per layer, and a fragment's viewport index counts
// those copies: the table holds their count and each copy's range.
TEST_F(RenderStateTest, ALayeredRateMapGivesTheDepthRangeTableEveryCopyOfEachViewport) {
    const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
    pass.rasterizationRateMap =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform, uniform}});
    ASSERT_TRUE(pass.rasterizationRateMap);
    readDepthRangesInTheFragmentStage();
    ASSERT_TRUE(pipeline);

    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->setDepthClipMode(NVXDepthClipMode::Clamp);
    const NVXViewport viewports[] = {{.width = 128, .height = 128, .znear = 0.75, .zfar = 0.25},
                                     {.originX = 128, .width = 128, .height = 128, .znear = 0.5, .zfar = 1.0},
                                     {.width = 64, .height = 64, .znear = 0.0, .zfar = 0.125}};
    encoder->setViewports(viewports);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t table = depthRangeTable(context);
    encoder->endEncoding();
    const Submission submission = commit();

    ASSERT_NE(table, 0u);
    const Record words = submission.read(table, 33 * 4);
    EXPECT_EQ(words.at<uint32_t>(0), 6u);
    const float ranges[][2] = {{0.25f, 0.75f}, {0.5f, 1.0f}, {0.0f, 0.125f}};
    for (uint32_t copy = 0; copy < 6; ++copy) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(depthRangeOf(words, copy), std::make_pair(ranges[copy / 2][0], ranges[copy / 2][1]));
    }
}

TEST_F(RenderStateTest, ABlendColourIsWrittenIntoTheFragmentMetadataOnce) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    RenderContext& context = contextOf(*encoder);
    encoder->setBlendColor(0.25f, 0.5f, 0.75f, 1.0f);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t block = context.fragmentDriver.common.buffers.address(63);
    encoder->setBlendColor(0.25f, 0.5f, 0.75f, 1.0f);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    EXPECT_EQ(context.fragmentDriver.common.buffers.address(63), block);  // the same block holds
    encoder->endEncoding();
    const Submission submission = commit();

    ASSERT_NE(block, 0u);
    const Record metadata = submission.read(block, 80);
    EXPECT_EQ(asFloat(metadata.at<uint32_t>(16)), 0.25f);
    EXPECT_EQ(asFloat(metadata.at<uint32_t>(20)), 0.5f);
    EXPECT_EQ(asFloat(metadata.at<uint32_t>(24)), 0.75f);
    EXPECT_EQ(asFloat(metadata.at<uint32_t>(28)), 1.0f);
}

// The metadata block follows each change of the attachment map and of the blend colour, back again included, and a
// change of pipeline that changes neither writes none. The pass has attachments 0 and 2.
TEST_F(RenderStateTest, TheFragmentMetadataFollowsTheAttachmentMapAndTheBlendColour) {
    pass.colorAttachments[2].texture = device().newTextureWithDescriptor(passTarget(NVXPixelFormat::RGBA16Float));
    const Ref<NVXRenderPipelineState> other = newPipeline();
    ASSERT_TRUE(other);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderContext& context = contextOf(*encoder);
    const Ref<NVXLogicalToPhysicalColorAttachmentMap> swapped = makeRef<NVXLogicalToPhysicalColorAttachmentMap>();
    swapped->setPhysicalIndex(2, 0);
    swapped->setPhysicalIndex(0, 2);
    std::vector<uint64_t> blocks;
    const auto draw = [&] {
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        blocks.push_back(context.fragmentDriver.common.buffers.address(63));
    };
    draw();
    encoder->setRenderPipelineState(other.get());
    draw();
    encoder->setColorAttachmentMap(swapped.get());
    draw();
    encoder->setColorAttachmentMap(nullptr);
    draw();
    encoder->setBlendColor(0.25f, 0.5f, 0.75f, 1.0f);
    draw();
    encoder->setRenderPipelineState(pipeline.get());
    draw();
    encoder->setBlendColor(0, 0, 0, 0);
    draw();
    encoder->endEncoding();
    const Submission submission = commit();

    EXPECT_EQ(blocks[1], blocks[0]);
    EXPECT_EQ(blocks[5], blocks[4]);
    EXPECT_EQ((std::set<uint64_t>(blocks.begin(), blocks.end()).size()), 5u);
    constexpr auto kRGBA8 = static_cast<uint16_t>(NVXPixelFormat::RGBA8Unorm);
    constexpr auto kRGBA16 = static_cast<uint16_t>(NVXPixelFormat::RGBA16Float);
    constexpr uint8_t kNone = 255;
    struct Expected {
        size_t draw;
        std::array<uint16_t, 8> formats;
        std::array<uint8_t, 8> mapping;
        float red, alpha;
    };
    const Expected expected[] = {
        {0, {kRGBA8, 0, kRGBA16}, {0, kNone, 2, kNone, kNone, kNone, kNone, kNone}, 0, 0},
        {2, {kRGBA16, 0, kRGBA8}, {2, kNone, 0, kNone, kNone, kNone, kNone, kNone}, 0, 0},
        {3, {kRGBA8, 0, kRGBA16}, {0, kNone, 2, kNone, kNone, kNone, kNone, kNone}, 0, 0},
        {4, {kRGBA8, 0, kRGBA16}, {0, kNone, 2, kNone, kNone, kNone, kNone, kNone}, 0.25f, 1.0f},
        {6, {kRGBA8, 0, kRGBA16}, {0, kNone, 2, kNone, kNone, kNone, kNone, kNone}, 0, 0},
    };
    for (const Expected& block : expected) {
        SCOPED_TRACE(block.draw);
        ASSERT_NE(blocks[block.draw], 0u);
        const Record metadata = submission.read(blocks[block.draw], 80);
        EXPECT_EQ((metadata.at<std::array<uint16_t, 8>>(0)), block.formats);
        EXPECT_EQ(asFloat(metadata.at<uint32_t>(16)), block.red);
        EXPECT_EQ(asFloat(metadata.at<uint32_t>(28)), block.alpha);
        EXPECT_EQ((metadata.at<std::array<uint8_t, 8>>(32)), block.mapping);
    }
}

// The first block is made whatever the state: one whose every field is zero (each logical attachment drawn into
// physical attachment 0, a blend colour of zero) is made and written too.
TEST_F(RenderStateTest, TheFirstFragmentMetadataIsMadeWhenItsMappingAndColourAreZero) {
    commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    ASSERT_TRUE(encoder);
    const RenderContext& context = contextOf(*encoder);
    const Ref<NVXLogicalToPhysicalColorAttachmentMap> toFirst = makeRef<NVXLogicalToPhysicalColorAttachmentMap>();
    for (unsigned logical = 0; logical < 8; ++logical) toFirst->setPhysicalIndex(0, logical);
    encoder->setColorAttachmentMap(toFirst.get());
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const uint64_t block = context.fragmentDriver.common.buffers.address(63);
    encoder->endEncoding();
    const Submission submission = commit();

    ASSERT_NE(block, 0u);
    const Record metadata = submission.read(block, 80);
    constexpr auto kRGBA8 = static_cast<uint16_t>(NVXPixelFormat::RGBA8Unorm);
    EXPECT_EQ((metadata.at<std::array<uint16_t, 8>>(0)),
              (std::array<uint16_t, 8>{kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8, kRGBA8}));
    EXPECT_EQ((metadata.at<std::array<uint8_t, 8>>(32)), (std::array<uint8_t, 8>{}));
}

// The pass's control-mask type is chosen again at each draw only until a draw rasterises.
TEST_F(RenderStateTest, TheControlMaskTypeClosesAtTheFirstRasterisingDraw) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderContext& context = contextOf(*encoder);
    ASSERT_TRUE(context.dirty.flags & RenderDirtyBits::kPassControlMaskType);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    EXPECT_FALSE(context.dirty.flags & RenderDirtyBits::kPassControlMaskType);
    encoder->endEncoding();
    commit();
}

TEST_F(RenderStateTest, EveryCommandNamesTheDevicesSamplerTable) {
    constexpr size_t kSamplerTable = offsetof(ZVKRenderCommandRec, fragment.samplerTableAddress);
    const Submission submission = drawWith([](NVXRenderCommandEncoder& encoder) {
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder.insertSplit();
    });
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        const uint64_t table = command->body.at<uint64_t>(kSamplerTable);
        ASSERT_NE(table, 0u);
        EXPECT_EQ(command->usageOf(table).value_or(0) & 128, 128u);
    }
}

// A draw that finds the resource list full goes on in a new command, which names the sampler table and lists the
// device's state tables for it, as a command's first draw does.
TEST_F(RenderStateTest, ADrawThatSplitsForRoomNamesTheSamplerTableInTheNewCommand) {
    constexpr size_t kSamplerTable = offsetof(ZVKRenderCommandRec, fragment.samplerTableAddress);
    constexpr size_t kCount = offsetof(ZVKRenderCommandRec, fragment.samplerTableCount);
    const Ref<NVXSamplerState> sampler =
        device().newSamplerStateWithDescriptor({.maxAnisotropy = 2, .supportArgumentBuffers = true});
    ASSERT_NE(sampler->resourceIndex(), 0u);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    contextOf(*encoder).common.kernelResourceList.validity = 0;
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const auto commands = renderCommands(submission);
    ASSERT_EQ(commands.size(), 2u);
    for (const Command* command : commands) {
        EXPECT_FALSE(command->isSkipped);
        EXPECT_EQ(command->stream.draws.size(), 1u);
        const uint64_t table = command->body.at<uint64_t>(kSamplerTable);
        ASSERT_NE(table, 0u);
        EXPECT_EQ(command->usageOf(table).value_or(0) & 128, 128u);
        EXPECT_EQ(command->body.at<uint32_t>(kCount), sampler->resourceIndex() + 1);
    }
}

// A small block that a draw writes before it finds the resource list full is read by the draw in the new command, which
// begins in a fresh data block: that command lists the block that the slot names, and the block holds what was set.
TEST_F(RenderStateTest, ADrawThatSplitsForRoomListsTheSmallBlocksItWroteInTheNewCommand) {
    static constexpr uint32_t kToolsWord = 62 - kFirstDriverBufferSlot;
    static constexpr uint64_t kToolsAddress = 0x0000'0012'3456'7800;
    struct Row {
        const char* name;
        uint32_t vertexSlot, fragmentSlot;  // 0: the function reads no driver slot of its own
        Pool pool;
        void (*set)(NVXRenderCommandEncoder&);
        uint64_t (*slot)(const RenderContext&);
        void (*check)(const Record&);
        size_t bytes;
    };
    const Row rows[] = {
        {"depth ranges", 0, kDepthRangeSlot, Pool::FragmentData,
         [](NVXRenderCommandEncoder& encoder) {
             encoder.setDepthClipMode(NVXDepthClipMode::Clamp);
             encoder.setViewport(
                 {.originX = 0, .originY = 0, .width = 256, .height = 128, .znear = 0.75, .zfar = 0.25});
         },
         [](const RenderContext& context) { return depthRangeTable(context); },
         [](const Record& table) { EXPECT_EQ(depthRangeOf(table), std::make_pair(0.25f, 0.75f)); }, 12},
        {"metadata", 0, 0, Pool::FragmentData,
         [](NVXRenderCommandEncoder& encoder) { encoder.setBlendColor(0.25f, 0.5f, 0.75f, 1.0f); },
         [](const RenderContext& context) { return context.fragmentDriver.common.buffers.address(63); },
         [](const Record& metadata) {
             EXPECT_EQ(asFloat(metadata.at<uint32_t>(16)), 0.25f);
             EXPECT_EQ(asFloat(metadata.at<uint32_t>(28)), 1.0f);
         },
         32},
        {"tools word", 62, 0, Pool::ShaderData,
         [](NVXRenderCommandEncoder& encoder) {
             encoder.setToolsDispatchBufferSPI(kToolsAddress, 0, NVXRenderStages::Vertex);
         },
         [](const RenderContext& context) { return context.vertexDriver.buffers.addresses[kToolsWord]; },
         [](const Record& word) { EXPECT_EQ(word.at<uint64_t>(0), kToolsAddress); }, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vertexFunction.buffers.clear();
        fragmentFunction.buffers.clear();
        if (row.vertexSlot != 0) vertexFunction.buffers = {{.index = row.vertexSlot}};
        if (row.fragmentSlot != 0) fragmentFunction.buffers = {{.index = row.fragmentSlot}};
        pipeline = newPipeline();
        ASSERT_TRUE(pipeline);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        RenderContext& context = contextOf(*encoder);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        row.set(*encoder);
        DataBufferAllocator& allocator = context.common.allocator;
        const uint64_t left = allocator.bytesLeft(row.pool) - 256;
        ASSERT_TRUE(allocator.reserve(row.pool, left));
        (void)allocator.take(row.pool, left);
        context.common.kernelResourceList.validity = 0;
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t block = row.slot(context);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[1]->stream.draws.size(), 1u);
        ASSERT_NE(block, 0u);
        EXPECT_TRUE(commands[1]->usageOf(block).has_value());
        row.check(submission.read(block, row.bytes));
    }
}

// The image-state table moves when it grows during a pass: the next draw binds its new buffers in both stages and
// reads them, the next tile dispatch binds them in the tile table, and the command lists them.
TEST_F(RenderStateTest, WorkAfterTheImageTableGrewReadsItsNewBuffers) {
    constexpr std::array<uint32_t, 3> kImageSlots{47, 48, 51};
    pipeline = tableReadingPipeline();
    const Ref<NVXRenderPipelineState> tile = tilePipeline({.name = "t"});
    ASSERT_TRUE(pipeline && tile);
    Mempool& images = ZVK::Device::of(device()).statePools().imageStates;
    const auto current = [&] {
        std::array<ChunkInfo, 3> chunks{};
        (void)images.addToResourceList(chunks, nullptr);
        return std::array{chunks[0].gpuAddress, chunks[1].gpuAddress, chunks[2].gpuAddress};
    };
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setRenderPipelineState(tile.get());
    encoder->dispatchThreadsPerTile({8, 8, 1});
    const auto before = current();
    std::vector<Ref<NVXTexture>> textures;
    const NVXTextureDescriptor descriptor{
        .textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 4, .height = 4};
    while (current() == before && textures.size() < 4096)
        textures.push_back(device().newTextureWithDescriptor(descriptor));
    const auto after = current();
    ASSERT_NE(after, before);

    encoder->dispatchThreadsPerTile({8, 8, 1});
    encoder->setRenderPipelineState(pipeline.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    const RenderContext& context = contextOf(*encoder);
    for (size_t table = 0; table < kImageSlots.size(); ++table) {
        SCOPED_TRACE(kImageSlots[table]);
        EXPECT_EQ(context.vertexDriver.buffers.address(kImageSlots[table]), after[table]);
        EXPECT_EQ(context.fragmentDriver.common.buffers.address(kImageSlots[table]), after[table]);
        EXPECT_EQ(context.tileDispatch.driver.common.buffers.address(kImageSlots[table]), after[table]);
    }
    encoder->endEncoding();

    const Submission submission = commit();
    EXPECT_THAT(submission.problems, ::testing::IsEmpty());
    const Command& command = only(submission);
    ASSERT_EQ(command.stream.draws.size(), 4u);
    const Draw& last = command.stream.draws.back();
    const StreamRecord* vertex = command.stream.vertexProgramAt(last);
    const StateLoadProgram* vertexProgram = vertex ? command.stream.programAt(vertex->target) : nullptr;
    const StateLoadProgram* fragmentProgram = command.stream.fragmentProgramAt(last);
    ASSERT_TRUE(vertexProgram && fragmentProgram);
    for (const uint64_t table : after) {
        EXPECT_TRUE(vertexProgram->loads(table)) << std::hex << table;
        EXPECT_TRUE(fragmentProgram->loads(table)) << std::hex << table;
        expectListedForTheDriver(command, {table});
    }
}

// Amplification

class AmplificationTest : public RenderStateTest {
protected:
    static constexpr uint32_t kAmplificationHeader = AmplificationToken{}.header;
    static constexpr uint32_t kViewMappingSlot = 58 - kFirstDriverBufferSlot;

    // The view count that a draw's amplification block gives the hardware.
    static uint32_t drawnViews(const Command& command, size_t draw) {
        const std::vector<uint32_t> block = blockAt(command, draw, kAmplificationHeader);
        EXPECT_EQ(block.size(), 4u);
        return block.size() == 4 ? (block[2] & 7) + 1 : 0;
    }
    // The view count that the draw's vertex program token gives: its last word holds the last view.
    static uint32_t tokenViews(const Command& command, size_t draw) {
        const StreamRecord* token = command.stream.vertexProgramAt(command.stream.draws.at(draw));
        EXPECT_TRUE(token && token->words.size() == 6);
        return token && token->words.size() == 6 ? (token->words[5] & 7) + 1 : 0;
    }
    Ref<NVXRenderPipelineState> newAmplifyingPipeline() {
        return newPipeline([](NVXRenderPipelineDescriptor& descriptor) { descriptor.maxVertexAmplificationCount = 4; });
    }
};

// The fragment program's share of the output selects reaches a direct draw's amplification block, and goes with the
// program when the next pipeline's reads less.
TEST_F(AmplificationTest, TheFirstWordCarriesWhatTheFragmentProgramReads) {
    const auto fragmentReading = [&](auto adjust) {
        NVXFunctionDescription function = fragmentFunction;
        adjust(function.fragment);
        return newPipeline(
            [&](NVXRenderPipelineDescriptor& descriptor) { descriptor.fragmentFunction = newFunction(function); });
    };
    const Ref<NVXRenderPipelineState> pipelines[] = {
        pipeline,
        fragmentReading([](NVXShaderFragmentStage& stage) {
            stage.inputs.clear();
            stage.readsDepth = true;
        }),
        fragmentReading([](NVXShaderFragmentStage& stage) { stage.readsBarycentrics = true; }),
        fragmentReading([](NVXShaderFragmentStage& stage) { stage.inputs.clear(); }),
    };
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    std::vector<uint32_t> expected;
    for (const Ref<NVXRenderPipelineState>& bound : pipelines) {
        ASSERT_TRUE(bound);
        encoder->setRenderPipelineState(bound.get());
        expected.push_back(contextOf(*encoder).fragmentVariant()->function().renderStateBits &
                           FragmentRenderStateBits::kMask);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    }
    encoder->endEncoding();
    // Varyings alone, depth, barycentrics with varyings, nothing.
    EXPECT_EQ(expected[0], FragmentRenderStateBits::kHasVaryings(true));
    EXPECT_NE(expected[1] & FragmentRenderStateBits::kDepth(true), 0u);
    EXPECT_NE(expected[2] & ~FragmentRenderStateBits::kHasVaryings(true), 0u);
    EXPECT_EQ(expected[3], 0u);

    const Submission submission = commit();
    const Command& command = only(submission);
    for (size_t draw = 0; draw < expected.size(); ++draw) {
        SCOPED_TRACE(draw);
        const std::vector<uint32_t> block = blockAt(command, draw, kAmplificationHeader);
        ASSERT_EQ(block.size(), 4u);
        EXPECT_EQ(block[1] & FragmentRenderStateBits::kMask, expected[draw]);
    }
}

TEST_F(AmplificationTest, AModeGivesTheViewsAsAMaskOrAsACount) {
    struct Case {
        uint64_t mode, value;
        uint32_t count, mask;
    };
    for (const Case& c : {Case{1, 0xB, 3, 0xB}, Case{0, 2, 2, 0x3}, Case{1, 0x1'0001, 1, 0x1}, Case{2, 5, 5, 0x1F}}) {
        SCOPED_TRACE(c.value);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->setVertexAmplificationMode(c.mode, c.value);
        const RenderContext& context = contextOf(*encoder);
        EXPECT_EQ(context.vertexDriver.amplificationCount, c.count);
        EXPECT_EQ(context.vertexDriver.viewMask, c.mask);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        EXPECT_EQ(drawnViews(only(commit()), 0), c.count);
    }
}

TEST_F(AmplificationTest, ViewMappingsAreUploadedForTheVertexStage) {
    const std::array<NVXVertexAmplificationViewMapping, 2> mappings{{{1, 2}, {3, 4}}};
    struct Case {
        const NVXVertexAmplificationViewMapping* mappings;
        uint32_t count;
        std::vector<uint32_t> uploaded;
    };
    for (const Case& c : {Case{mappings.data(), 2, {1, 2, 3, 4}}, Case{nullptr, 3, {0, 0, 0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.count);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        const RenderContext& context = contextOf(*encoder);
        EXPECT_TRUE(context.dirty.flags & RenderDirtyBits::kDefaultViewMappings);
        encoder->setVertexAmplificationCount(c.count, c.mappings);
        EXPECT_FALSE(context.dirty.flags & RenderDirtyBits::kDefaultViewMappings);
        EXPECT_EQ(context.vertexDriver.amplificationCount, c.count);
        const uint64_t address = context.vertexDriver.buffers.addresses[kViewMappingSlot];
        ASSERT_NE(address, 0u);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        const Submission submission = commit();
        EXPECT_EQ(drawnViews(only(submission), 0), c.count);
        const Record uploaded = submission.read(address, c.uploaded.size() * 4);
        for (size_t word = 0; word < c.uploaded.size(); ++word)
            EXPECT_EQ(uploaded.at<uint32_t>(word * 4), c.uploaded[word]) << word;
    }
}

// View mappings whose upload finds its pool refused, in the open command and again in the one that the split begins,
// are not lost: the next draw that runs finds them bound and listed with its command.
TEST_F(AmplificationTest, ViewMappingsThatCouldNotBeUploadedReachTheNextDrawThatRuns) {
    const std::array<NVXVertexAmplificationViewMapping, 2> mappings{{{1, 2}, {3, 4}}};
    for (const uint64_t refusals : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(testing::Message() << refusals << " refused");
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        RenderContext& context = contextOf(*encoder);
        context.common.allocator.retireBuffer(Pool::ShaderData);
        failPooledBuffer(1, refusals);
        encoder->setVertexAmplificationCount(2, mappings.data());
        failPooledBuffer(0);
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        const uint64_t address = context.vertexDriver.buffers.addresses[kViewMappingSlot];
        encoder->endEncoding();

        const Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto commands = renderCommands(submission);
        ASSERT_FALSE(commands.back()->isSkipped);
        ASSERT_NE(address, 0u);
        EXPECT_TRUE(commands.back()->usageOf(address).has_value());
        const Record uploaded = submission.read(address, 16);
        for (uint32_t word = 0; word < 4; ++word) EXPECT_EQ(uploaded.at<uint32_t>(word * 4), word + 1) << word;
        EXPECT_EQ(drawnViews(*commands.back(), commands.back()->stream.draws.size() - 1), 2u);
    }
}

TEST_F(AmplificationTest, MoreViewsThanTheTableHoldsUploadOnlyTheTable) {
    std::array<NVXVertexAmplificationViewMapping, 12> mappings{};
    for (uint32_t view = 0; view < mappings.size(); ++view) mappings[view] = {view, view + 100};
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setVertexAmplificationCount(mappings.size(), mappings.data());
    const uint64_t address = contextOf(*encoder).vertexDriver.buffers.addresses[kViewMappingSlot];
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Record uploaded = commit().read(address, 8 * 8);
    EXPECT_EQ(uploaded.at<uint32_t>(7 * 8), 7u);
    EXPECT_EQ(uploaded.at<uint32_t>(7 * 8 + 4), 107u);
}

TEST_F(AmplificationTest, AnAmplifyingPipelineDrawsOneViewUntilTheViewsAreSet) {
    const Ref<NVXRenderPipelineState> amplifying = newAmplifyingPipeline();
    ASSERT_TRUE(amplifying);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderContext& context = contextOf(*encoder);
    // An ordinary pipeline leaves the default pending.
    EXPECT_TRUE(context.dirty.flags & RenderDirtyBits::kDefaultViewMappings);
    EXPECT_EQ(context.vertexDriver.buffers.addresses[kViewMappingSlot], 0u);
    encoder->setRenderPipelineState(amplifying.get());
    EXPECT_FALSE(context.dirty.flags & RenderDirtyBits::kDefaultViewMappings);
    EXPECT_NE(context.vertexDriver.buffers.addresses[kViewMappingSlot], 0u);
    EXPECT_EQ(context.vertexDriver.amplificationCount, 1u);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    // Views that the application set stay when a pipeline is bound again.
    encoder->setVertexAmplificationCount(3, nullptr);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->setRenderPipelineState(amplifying.get());
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_EQ(drawnViews(only(submission), 0), 1u);
    EXPECT_EQ(drawnViews(only(submission), 1), 3u);
    EXPECT_EQ(tokenViews(only(submission), 0), 1u);
    EXPECT_EQ(tokenViews(only(submission), 1), 3u);
}

// A view count set between two draws of one pipeline reaches the second draw's vertex program token as well as its
// amplification block, whichever setter sets it and whether the draw is direct or indirect.
TEST_F(AmplificationTest, ViewsSetBetweenDrawsReachTheNextDrawsToken) {
    const Ref<NVXRenderPipelineState> amplifying = newAmplifyingPipeline();
    ASSERT_TRUE(amplifying);
    const Ref<NVXBuffer> arguments = device().newBufferWithLength(256, {});
    const std::array<NVXVertexAmplificationViewMapping, 3> mappings{{{1, 2}, {3, 4}, {5, 6}}};
    // A mode and its value, or the mappings of three views.
    struct Form {
        const char* name;
        bool mapsViews;
        uint64_t mode, value;
    };
    const Form forms[] = {{"view mask", false, 1, 0b1101}, {"view count", false, 0, 3}, {"view mappings", true, 0, 0}};
    const auto setViews = [&](auto& encoder, const Form& form) {
        if (form.mapsViews) {
            encoder.setVertexAmplificationCount(mappings.size(), mappings.data());
        } else {
            encoder.setVertexAmplificationMode(form.mode, form.value);
        }
    };
    for (const EncoderKind kind : kEncoderKinds) {
        for (const bool indirect : {false, true}) {
            for (const Form& form : forms) {
                SCOPED_TRACE(testing::Message()
                             << toUnderlying(kind) << (indirect ? " indirect " : " direct ") << form.name);
                EncoderOfKind made = beginEncoderOfKind(kind);
                ASSERT_TRUE(made.context);
                const auto draw = [&] {
                    if (made.encoder4 && indirect) {
                        made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, arguments->gpuAddress());
                    } else if (made.encoder4) {
                        made.encoder4->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    } else if (indirect) {
                        made.encoder->drawPrimitivesIndirectBuffer(NVXPrimitiveType::Triangle, arguments.get(), 0);
                    } else {
                        made.encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    }
                };
                if (made.encoder4) {
                    made.encoder4->setRenderPipelineState(amplifying.get());
                    draw();
                    setViews(*made.encoder4, form);
                } else {
                    made.encoder->setRenderPipelineState(amplifying.get());
                    draw();
                    setViews(*made.encoder, form);
                }
                draw();
                const Submission submission = endAndCommit(made);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const Command& command = only(submission);
                ASSERT_EQ(command.stream.draws.size(), 2u);
                EXPECT_EQ(drawnViews(command, 0), 1u);
                EXPECT_EQ(tokenViews(command, 0), 1u);
                EXPECT_EQ(drawnViews(command, 1), 3u);
                EXPECT_EQ(tokenViews(command, 1), 3u);
            }
        }
    }
}

TEST_F(AmplificationTest, AColourAttachmentMapReachesTheEncodersMapping) {
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    const RenderContext& context = contextOf(*encoder);
    const Ref<NVXLogicalToPhysicalColorAttachmentMap> map = makeRef<NVXLogicalToPhysicalColorAttachmentMap>();
    map->setPhysicalIndex(3, 0);
    map->setPhysicalIndex(0, 3);
    encoder->setColorAttachmentMap(map.get());
    EXPECT_EQ(context.fixedFunction.colorAttachmentMap, (ColorAttachmentMap{3, 1, 2, 0, 4, 5, 6, 7}));
    encoder->setColorAttachmentMap(nullptr);
    EXPECT_EQ(context.fixedFunction.colorAttachmentMap, kIdentityAttachmentMap);
    encoder->endEncoding();
    commit();
}

}  // namespace

namespace {

// Sixteenths of a pixel less one, in bits 8-17 of both face words: of the point size when triangles are drawn as
// points, of the line width otherwise, each with its cap; nothing below a sixteenth.
TEST_F(RenderStateTest, ThePointOrLineSizeCodeFollowsTheFillMode) {
    struct Case {
        NVXTriangleFillMode mode;
        float pointSize, lineWidth;
        uint32_t code;
    };
    const Case cases[] = {{NVXTriangleFillMode::Points, 0, 1, 0},      {NVXTriangleFillMode::Points, 100, 1, 1022},
                          {NVXTriangleFillMode::Points, 2, 100, 31},   {NVXTriangleFillMode::Fill, 100, 100, 255},
                          {NVXTriangleFillMode::Lines, 100, 2.5f, 39}, {NVXTriangleFillMode::Fill, 1, -3, 0},
                          {NVXTriangleFillMode::Points, 0.03f, 1, 0}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << toUnderlying(test.mode) << ' ' << test.pointSize << ' ' << test.lineWidth);
        const Submission submission = drawWith([&](NVXRenderCommandEncoder& encoder) {
            encoder.setTriangleFillMode(test.mode);
            encoder.setPointSize(test.pointSize);
            encoder.setLineWidth(test.lineWidth);
        });
        const std::vector<uint32_t> isp = blockAt(only(submission), 0, kISPHeader);
        ASSERT_EQ(isp.size(), 7u);
        EXPECT_EQ(isp[2] >> 8 & 0x3FF, test.code);
        EXPECT_EQ(isp[4] >> 8 & 0x3FF, test.code);
    }
}

// Pipelines that share one fragment program but differ in their hidden-surface words draw with their own words
// whichever was bound before: where the pass's attachments decide them, the encoder works them out for each pipeline
// as it is bound, and never takes the unfinished words that such a pipeline holds. A pipeline's explicit visibility
// group takes the place of the worked-out flush data, as it does in the words of a pipeline whose attachments are
// known, so its draws and its indirect commands carry the one group.
TEST_F(RenderStateTest, PipelinesThatShareAFragmentProgramDrawWithTheirOwnHiddenSurfaceWords) {
    constexpr uint32_t kPrimitiveHeader = ISPTokenIndirect{}.header;
    const Ref<NVXFunction> vertex = newFunction(vertexFunction), fragment = newFunction(fragmentFunction);
    const auto pipelineOf = [&](bool attachmentsOpen, uint64_t group) {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = vertex;
        descriptor.fragmentFunction = fragment;
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        if (attachmentsOpen) {
            descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
            descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
        }
        descriptor.explicitVisibilityGroupID = group;
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    };
    // The primitive block of the last draw, after each pipeline of `order` drew once.
    const auto wordsOfTheLastDraw = [&](EncoderKind kind, std::initializer_list<NVXRenderPipelineState*> order) {
        EncoderOfKind made = beginEncoderOfKind(kind);
        EXPECT_TRUE(made.context);
        if (!made.context) return std::vector<uint32_t>{};
        for (NVXRenderPipelineState* drawn : order) {
            pipeline = Ref<NVXRenderPipelineState>(drawn);
            drawWithThePipeline(made);
        }
        const Submission submission = endAndCommit(made);
        const auto commands = renderCommands(submission);
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1) return std::vector<uint32_t>{};
        const StreamRecord* block =
            commands[0]->stream.stateBlockAt(commands[0]->stream.draws.at(order.size() - 1), kPrimitiveHeader);
        return block ? block->block : std::vector<uint32_t>{};
    };
    // The group keeps its low 17 bits. One of 2^17 leaves the words that a pipeline with open attachments holds as
    // they are without a group: only the words worked out in the pass differ.
    const struct {
        bool attachmentsOpen;
        uint32_t group, flushData;
    } rows[] = {{false, (1u << 17) + 5, 5}, {true, (1u << 17) + 5, 5}, {false, 1u << 17, 0}, {true, 1u << 17, 0}};
    for (const auto& [attachmentsOpen, group, flushData] : rows) {
        const Ref<NVXRenderPipelineState> untagged = pipelineOf(attachmentsOpen, kNVXNoVisibilityGroup),
                                          tagged = pipelineOf(attachmentsOpen, group);
        ASSERT_TRUE(untagged && tagged);
        const RenderPipeline& core = ZVKW9XFamilyRenderPipeline::implOf(*untagged);
        const RenderPipeline& taggedCore = ZVKW9XFamilyRenderPipeline::implOf(*tagged);
        // One fragment program: the second binding keeps the program.
        ASSERT_EQ(core.fragment_variant, taggedCore.fragment_variant);
        ASSERT_EQ(core.must_derive_mrt_masks_late, attachmentsOpen);
        for (const EncoderKind kind : kEncoderKinds) {
            for (const auto& [first, second] :
                 {std::pair{untagged.get(), tagged.get()}, {tagged.get(), untagged.get()}}) {
                SCOPED_TRACE(testing::Message()
                             << "group " << group << (attachmentsOpen ? ", attachments open" : "") << ", kind "
                             << static_cast<int>(kind) << ", tagged " << (second == tagged.get() ? "second" : "first"));
                const std::vector<uint32_t> alone = wordsOfTheLastDraw(kind, {second});
                ASSERT_EQ(alone.size(), 5u);
                EXPECT_EQ(alone[4] & 0x1FFFF, second == tagged.get() ? flushData : 0x1FFFFu);
                EXPECT_EQ(wordsOfTheLastDraw(kind, {first, second}), alone);
            }
        }
    }
}

// Pipelines of one fragment program whose pass works out the same words for both, their groups alike, change no
// hidden-surface word when one follows the other: the pass's draws carry the block once.
TEST_F(RenderStateTest, PipelinesThatWorkOutTheSameHiddenSurfaceWordsBringTheirBlockOnce) {
    constexpr uint32_t kPrimitiveHeader = ISPTokenIndirect{}.header;
    const Ref<NVXFunction> vertex = newFunction(vertexFunction), fragment = newFunction(fragmentFunction);
    const auto pipelineOf = [&](uint64_t group) {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = vertex;
        descriptor.fragmentFunction = fragment;
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
        descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
        descriptor.explicitVisibilityGroupID = group;
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    };
    for (const uint64_t group : {kNVXNoVisibilityGroup, uint64_t{5}}) {
        const Ref<NVXRenderPipelineState> one = pipelineOf(group), other = pipelineOf(group);
        ASSERT_TRUE(one && other);
        ASSERT_TRUE(ZVKW9XFamilyRenderPipeline::implOf(*one).must_derive_mrt_masks_late);
        for (const EncoderKind kind : kEncoderKinds) {
            SCOPED_TRACE(testing::Message() << "group " << group << ", kind " << static_cast<int>(kind));
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            for (NVXRenderPipelineState* drawn : {one.get(), other.get(), one.get(), other.get()}) {
                pipeline = Ref<NVXRenderPipelineState>(drawn);
                drawWithThePipeline(made);
            }
            const Submission submission = endAndCommit(made);
            const auto commands = renderCommands(submission);
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(std::ranges::count_if(commands[0]->stream.records,
                                            [&](const StreamRecord& record) {
                                                return record.kind == RecordKind::StateBlock && !record.block.empty() &&
                                                       record.block[0] == kPrimitiveHeader;
                                            }),
                      1);
        }
    }
}

// A visibility group turns a translucent pass into an opaque one and leaves the punch-through passes, whether the
// pipeline's words are its own or the pass's attachments decide them.
TEST_F(RenderStateTest, AVisibilityGroupDrawsATranslucentPassAsOpaque) {
    constexpr uint32_t kPrimitiveHeader = ISPTokenIndirect{}.header;
    const struct {
        bool readsTarget, discards;
        uint32_t passType, groupedPassType;
    } cases[] = {{false, false, 0, 0}, {true, false, 1, 0}, {false, true, 2, 2}, {true, true, 3, 3}};
    for (const auto& test : cases) {
        for (const bool attachmentsOpen : {false, true}) {
            for (const uint64_t group : {kNVXNoVisibilityGroup, uint64_t{5}}) {
                SCOPED_TRACE(testing::Message()
                             << "reads " << test.readsTarget << ", discards " << test.discards
                             << (attachmentsOpen ? ", attachments open" : "") << ", group " << group);
                fragmentFunction.fragment.readColorAttachments = test.readsTarget;
                fragmentFunction.fragment.discards = test.discards;
                pipeline = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
                    if (attachmentsOpen) {
                        descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
                        descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
                    }
                    descriptor.explicitVisibilityGroupID = group;
                });
                ASSERT_TRUE(pipeline);
                ASSERT_EQ(ZVKW9XFamilyRenderPipeline::implOf(*pipeline).must_derive_mrt_masks_late, attachmentsOpen);
                const std::vector<uint32_t> words =
                    blockAt(only(drawWith([](NVXRenderCommandEncoder&) {})), 0, kPrimitiveHeader);
                ASSERT_EQ(words.size(), 5u);
                EXPECT_EQ(words[1] >> 29, group == kNVXNoVisibilityGroup ? test.passType : test.groupedPassType);
            }
        }
    }
}

// A line after a triangle changes the primitive class of both primitive words, drops the winding and the depth bias
// that only triangles have, and brings the blocks again; a second line changes nothing.
TEST_F(RenderStateTest, ANewPrimitiveClassReloadsTheFaceAndCullWords) {
    constexpr uint32_t kPrimitiveHeader = ISPTokenIndirect{}.header;
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->setFrontFacingWinding(NVXWinding::CounterClockwise);
    encoder->setDepthBias(2, 0, 0);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->drawPrimitives(NVXPrimitiveType::Line, 0, 2);
    encoder->drawPrimitives(NVXPrimitiveType::LineStrip, 0, 2);
    encoder->drawPrimitives(NVXPrimitiveType::Point, 0, 1);
    encoder->endEncoding();
    const Submission submission = commit();
    const Command& command = only(submission);
    struct Expected {
        uint32_t primitiveClass;
        bool winding, biased;
    };
    const Expected expected[] = {{0, true, true}, {1, false, false}, {1, false, false}, {4, false, false}};
    for (size_t draw = 0; draw < 4; ++draw) {
        SCOPED_TRACE(draw);
        const std::vector<uint32_t> primitive = blockAt(command, draw, kPrimitiveHeader);
        if (draw == 2) {
            EXPECT_EQ(recordsBefore(command.stream, 2), 0u);
            continue;
        }
        ASSERT_EQ(primitive.size(), 5u);
        EXPECT_EQ(primitive[2] >> 28, expected[draw].primitiveClass);
        EXPECT_EQ(primitive[3] >> 28, expected[draw].primitiveClass);
        const std::vector<uint32_t> isp = blockAt(command, draw, kISPHeader);
        ASSERT_EQ(isp.size(), 7u);
        EXPECT_EQ((isp[1] >> 17 & 1) != 0, expected[draw].biased);
        const std::vector<uint32_t> cull = blockAt(command, draw, kCullHeader);
        ASSERT_EQ(cull.size(), 2u);
        EXPECT_EQ((cull[1] >> 16 & 1) != 0, expected[draw].winding);
    }
}

// A pass whose rate-map arguments find no room in the command it begins with places them in the command that it goes on
// in: no command that runs reads them from address 0, and each lists what it reads, with the tiler's usage.
TEST_F(RenderStateTest, RateMapArgumentsThatFindNoRoomArePlacedInTheCommandThatTheFirstPassesOnTo) {
    const NVXRasterizationRateLayerDescriptor uniform{{1, 1}, {1, 1}};
    const Ref<NVXRasterizationRateMap> map =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {uniform}});
    ASSERT_TRUE(map);
    constexpr size_t kVertexArguments = 528, kFragmentArguments = 2000;
    for (const Pool pool : {Pool::StateBlocks, Pool::FragmentData}) {
        SCOPED_TRACE(static_cast<int>(pool));
        // An earlier pass leaves the pool without room for a block.
        pass.rasterizationRateMap = nullptr;
        {
            const Ref<NVXRenderCommandEncoder> earlier = begin();
            earlier->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            DataBufferAllocator& allocator = contextOf(*earlier).common.allocator;
            ASSERT_TRUE(allocator.allocate(pool, allocator.bytesLeft(pool) - 8).cpuAddress);
            earlier->endEncoding();
        }
        pass.rasterizationRateMap = map;
        failPooledBuffer(1, 1000);
        const Ref<NVXRenderCommandEncoder> encoder = begin();
        encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        failPooledBuffer(1, 0);
        // A command in the middle of the pass, and the last one, which may place what the pass lacks as it ends.
        for (int command = 0; command < 2; ++command) {
            encoder->insertSplit();
            encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        }
        encoder->endEncoding();
        const Submission submission = commit();

        const auto commands = renderCommands(submission);
        ASSERT_GE(commands.size(), 4u);
        size_t running = 0;
        for (size_t index = 1; index < commands.size(); ++index) {
            const Command& command = *commands[index];
            if (command.isSkipped) continue;
            ++running;
            const uint64_t vertex = command.body.at<uint64_t>(kVertexArguments);
            const uint64_t fragment = command.body.at<uint64_t>(kFragmentArguments);
            ASSERT_NE(vertex, 0u);
            ASSERT_NE(fragment, 0u);
            EXPECT_EQ(command.usageOf(vertex).value_or(0) & 0x400, 0x400u);
            EXPECT_EQ(command.usageOf(fragment).value_or(0) & 0x4, 0x4u);
        }
        EXPECT_GE(running, 2u);
    }
}

}  // namespace

namespace {

// What a draw sets holds for each draw in every command that runs, whatever splits the pass: a partial scissor, a
// depth bias (changed after the split) and the cull mode, on each kind of encoder, under every list size and with each
// pool buffer refused in turn.
TEST_F(RenderStateTest, FixedFunctionStateHoldsInEveryCommandUnderPressure) {
    constexpr uint32_t kDraws = 3;
    const float biases[kDraws] = {2, 2, 5};
    size_t checked = 0;
    for (const EncoderKind kind : kEncoderKinds) {
        for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
            SCOPED_TRACE(testing::Message() << toUnderlying(kind) << ' ' << setting);
            applyPressure(setting);
            EncoderOfKind made = beginEncoderOfKind(kind);
            ASSERT_TRUE(made.context);
            const auto encode = [&](auto& encoder) {
                encoder.setRenderPipelineState(pipeline.get());
                encoder.setScissorRect({.x = 16, .y = 8, .width = 64, .height = 32});
                encoder.setCullMode(NVXCullMode::Back);
                for (uint32_t draw = 0; draw < kDraws; ++draw) {
                    if (draw == 1) encoder.insertSplit();
                    encoder.setDepthBias(biases[draw], 3, 4);
                    encoder.drawPrimitives(NVXPrimitiveType::Triangle, draw, 3);
                }
            };
            made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
            const Submission submission = endAndCommit(made);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command* command : renderCommands(submission)) {
                if (command->isSkipped) continue;
                for (size_t index = 0; index < command->stream.draws.size(); ++index) {
                    const uint32_t draw = command->stream.draws[index].start;
                    ASSERT_LT(draw, kDraws);
                    SCOPED_TRACE(draw);
                    const std::vector<uint32_t> isp = blockAt(*command, index, kISPHeader);
                    const std::vector<uint32_t> indices = blockAt(*command, index, kIndexHeader);
                    const std::vector<uint32_t> cull = blockAt(*command, index, kCullHeader);
                    ASSERT_EQ(isp.size(), 7u);
                    ASSERT_EQ(indices.size(), 2u);
                    ASSERT_EQ(cull.size(), 2u);
                    EXPECT_NE(isp[1] & (1u << 16), 0u);  // scissoring
                    EXPECT_NE(isp[1] & (1u << 17), 0u);  // the bias
                    EXPECT_EQ(cull[1] & 3, 2u);
                    const Record scissor = submission.read(scissorRecord(*command, indices[1] & 0xFFFF), 16);
                    EXPECT_EQ(scissor.at<uint32_t>(0), (16u << 16) | 80u);
                    EXPECT_EQ(scissor.at<uint32_t>(4), (8u << 16) | 40u);
                    const Record bias =
                        submission.read(command->body.at<uint64_t>(kDepthBiasArray) + 12 * (indices[1] >> 16), 12);
                    EXPECT_EQ(asFloat(bias.at<uint32_t>(0)), biases[draw]);
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, kPressureSettings);
}

}  // namespace

// What each setter marks for the next draw, in order on one encoder without a pipeline: repeated values of the
// compared setters mark nothing, and a depth bias of zero unmarks its block whatever the clamp.
TEST_F(RenderStateTest, EachSetterMarksTheStateThatItChanged) {
    const auto bits = [](std::initializer_list<unsigned> list) {
        uint64_t word = 0;
        for (const unsigned bit : list) word |= uint64_t{1} << bit;
        return word;
    };
    struct Row {
        const char* name;
        std::function<void(RenderContext&)> set;
        uint64_t marks;
    };
    const NVXViewport viewports[2] = {{0, 0, 64, 64, 0, 1}, {0, 0, 32, 32, 0, 1}};
    const NVXScissorRect scissor{0, 0, 16, 16};
    const Row rows[] = {
        {"one viewport",
         [&](RenderContext& c) {
             c.setViewports({viewports, 1});
         },
         bits({45, 48, 55})},
        {"two viewports", [&](RenderContext& c) { c.setViewports(viewports); }, bits({45, 48, 55})},
        {"scissor",
         [&](RenderContext& c) {
             c.setScissors({&scissor, 1});
         },
         bits({45})},
        {"winding", [](RenderContext& c) { c.setFrontFacingWinding(NVXWinding::CounterClockwise); }, bits({44, 49})},
        {"cull mode", [](RenderContext& c) { c.setCullMode(NVXCullMode::Back); }, bits({49})},
        {"clamp", [](RenderContext& c) { c.setDepthClipMode(NVXDepthClipMode::Clamp); }, bits({45, 49, 54, 55})},
        {"clamp again", [](RenderContext& c) { c.setDepthClipMode(NVXDepthClipMode::Clamp); }, bits({49})},
        {"clip", [](RenderContext& c) { c.setDepthClipMode(NVXDepthClipMode::Clip); }, bits({45, 49, 54, 55})},
        {"depth bias", [](RenderContext& c) { c.setDepthBias(1, 2, 3); }, bits({46})},
        {"same depth bias", [](RenderContext& c) { c.setDepthBias(1, 2, 3); }, 0},
        {"line fill", [](RenderContext& c) { c.setTriangleFillMode(NVXTriangleFillMode::Lines); }, bits({44})},
        {"line fill again", [](RenderContext& c) { c.setTriangleFillMode(NVXTriangleFillMode::Lines); }, 0},
        {"line width", [](RenderContext& c) { c.setLineWidth(2); }, bits({44})},
        {"same line width", [](RenderContext& c) { c.setLineWidth(2); }, 0},
        {"point size", [](RenderContext& c) { c.setPointSize(3); }, bits({44})},
        {"same point size", [](RenderContext& c) { c.setPointSize(3); }, 0},
        {"blend colour", [](RenderContext& c) { c.setBlendColor(1, 0, 0, 1); }, bits({36})},
        {"alpha test", [](RenderContext& c) { c.setAlphaTestReferenceValue(0.5f); }, bits({36})},
        {"viewport transform", [](RenderContext& c) { c.setViewportTransformEnabled(false); }, bits({49})},
        {"provoking vertex", [](RenderContext& c) { c.setProvokingVertexMode(1); }, bits({0, 49})},
        {"primitive restart", [](RenderContext& c) { c.setPrimitiveRestart(true, 7); }, 0},
        {"stencil references", [](RenderContext& c) { c.setStencilReferences(1, 2); }, bits({44})},
        {"visibility", [](RenderContext& c) { c.setVisibilityResultMode(NVXVisibilityResultMode::Counting, 8); },
         bits({44})},
        {"amplification", [](RenderContext& c) { c.setVertexAmplificationMode(0, 2); }, bits({6})},
        {"view mappings", [](RenderContext& c) { c.setVertexAmplificationCount(2, nullptr); }, bits({6})},
        {"attachment map", [](RenderContext& c) { c.setColorAttachmentMap(nullptr); }, 0},
    };
    for (const EncoderKind kind : {EncoderKind::Plain, EncoderKind::FourthGeneration}) {
        SCOPED_TRACE(kind == EncoderKind::Plain ? "classic" : "fourth generation");
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_NE(made.context, nullptr);
        RenderContext& context = *made.context;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            context.dirty.word = 0;
            row.set(context);
            EXPECT_EQ(context.dirty.word, row.marks);
        }
        // A bias of zero with a clamp unmarks the block.
        context.dirty.word = bits({46});
        context.setDepthBias(0, 0, 5);
        EXPECT_EQ(context.dirty.word, 0u);
        endAndCommit(made);
    }
}

// The table holds no ranges under clip and the viewports' ranges under any other mode, also under a mode that the
// hardware does not name, which does not change whether depth is clamped: each draw reads the table of its own mode.
TEST_F(RenderStateTest, TheDepthRangeTableFollowsAModeThatTakesThePlaceOfClip) {
    readDepthRangesInTheFragmentStage();
    ASSERT_TRUE(pipeline);
    constexpr uint64_t kModes[] = {2, 0, 64, 0};
    for (const EncoderKind kind : kEncoderKinds) {
        SCOPED_TRACE(toUnderlying(kind));
        EncoderOfKind made = beginEncoderOfKind(kind);
        ASSERT_TRUE(made.context);
        std::vector<uint64_t> tables;
        const auto encode = [&](auto& encoder) {
            encoder.setRenderPipelineState(pipeline.get());
            for (const uint64_t mode : kModes) {
                encoder.setDepthClipMode(static_cast<NVXDepthClipMode>(mode));
                encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                tables.push_back(depthRangeTable(*made.context));
            }
        };
        made.encoder4 ? encode(*made.encoder4) : encode(*made.encoder);
        const Submission submission = endAndCommit(made);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (size_t draw = 0; draw < tables.size(); ++draw) {
            SCOPED_TRACE(kModes[draw]);
            ASSERT_NE(tables[draw], 0u);
            const Record table = submission.read(tables[draw], 33 * 4);
            if (kModes[draw] == 0) {
                for (size_t word = 1; word < 33; ++word) EXPECT_EQ(table.at<uint32_t>(4 * word), 0xFFFFFFFFu);
            } else {
                EXPECT_EQ(depthRangeOf(table), std::make_pair(0.0f, 1.0f));
            }
            EXPECT_TRUE(only(submission).usageOf(tables[draw]).has_value());
        }
    }
}

namespace {

// A function in a preloaded library reads a buffer and a texture of the stage through the global binding table, which
// each draw fills with what is bound: the command that holds the draw lists both, as it lists what the stage's own
// function reads. Binding another buffer there, and nothing else, fills the next draw's table with it, listed too.
TEST_F(RenderStateTest, TheBindingsThatALinkedFunctionReadsAreListedWithItsDraw) {
    constexpr uint32_t kTableSlot = 61, kLinkedIndex = 2;
    NVXFunctionDescription exported{.name = "f", .type = NVXFunctionType::Visible};
    exported.buffers = {{.index = kLinkedIndex}};
    exported.textures = {{.index = 0}};
    const auto library =
        device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
    ASSERT_TRUE(library);
    const Ref<NVXBuffer> first = device().newBufferWithLength(65536, {}),
                         second = device().newBufferWithLength(65536, {});
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                                                       .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                                       .width = 64,
                                                                       .height = 64,
                                                                       .usage = NVXTextureUsage::ShaderRead});
    const NVXFunctionDescription vertexAlone = vertexFunction, fragmentAlone = fragmentFunction;
    for (const bool vertex : {true, false}) {
        SCOPED_TRACE(vertex ? "vertex" : "fragment");
        vertexFunction = vertexAlone;
        fragmentFunction = fragmentAlone;
        (vertex ? vertexFunction : fragmentFunction).imports = {"f"};
        const Ref<NVXRenderPipelineState> linked = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            (vertex ? descriptor.vertexPreloadedLibraries : descriptor.fragmentPreloadedLibraries) = {library};
        });
        ASSERT_TRUE(linked);
        const uint32_t read = vertex ? 1u : 4u;
        std::array<uint64_t, 2> tables{};
        const Submission submission = drawWith(
            [&](NVXRenderCommandEncoder& render) {
                render.setRenderPipelineState(linked.get());
                vertex ? render.setVertexTexture(texture.get(), 0) : render.setFragmentTexture(texture.get(), 0);
                for (size_t draw = 0; draw < 2; ++draw) {
                    NVXBuffer* const bound = (draw ? second : first).get();
                    vertex ? render.setVertexBuffer(bound, 0, kLinkedIndex)
                           : render.setFragmentBuffer(bound, 0, kLinkedIndex);
                    render.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
                    RenderContext& context = contextOf(render);
                    tables[draw] = vertex ? context.vertexDriver.buffers.address(kTableSlot)
                                          : context.fragmentDriver.common.buffers.address(kTableSlot);
                }
            },
            0);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Command& command = only(submission);
        EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*texture).gpuAddress).value_or(0) & read, read);
        ASSERT_NE(tables[0], 0u);
        EXPECT_NE(tables[1], tables[0]);
        for (size_t draw = 0; draw < 2; ++draw) {
            const NVXBuffer& bound = *(draw ? second : first);
            EXPECT_EQ(command.usageOf(bound.gpuAddress()).value_or(0) & read, read);
            EXPECT_EQ(submission.read(tables[draw], 8 * (kLinkedIndex + 1)).at<uint64_t>(8 * kLinkedIndex),
                      bound.gpuAddress());
        }
    }
}

// A vertex function that calls into a library reaches the samplers that the library uses through its argument block:
// the block holds the states bound at the library's slots, one word each or three with border colours, and the
// program's placeholder becomes the load of one state per sampler from there. A library without samplers leaves the
// placeholder as it is.
TEST_F(RenderStateTest, AVertexFunctionLoadsTheSamplersOfTheLibraryThatItCalls) {
    constexpr uint16_t kFiller = 0x0008;
    const Ref<NVXSamplerState> nearest = device().newSamplerStateWithDescriptor({});
    const Ref<NVXSamplerState> linear = device().newSamplerStateWithDescriptor(
        {.minFilter = NVXSamplerMinMagFilter::Linear, .magFilter = NVXSamplerMinMagFilter::Linear});
    const uint64_t nearestWord = ZVKW9XFamilySampler::implOf(*nearest).encodedState();
    const uint64_t linearWord = ZVKW9XFamilySampler::implOf(*linear).encodedState();
    ASSERT_NE(nearestWord, linearWord);

    const struct {
        const char* name;
        std::vector<NVXShaderBinding> samplers;
        bool borderColors;
        uint32_t wordsPerSampler;
    } cases[] = {
        {"one word each", {{.index = 1}, {.index = 3}}, false, 1},
        {"with border colours", {{.index = 1}, {.index = 3}}, true, 3},
        {"no samplers", {}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVXFunctionDescription exported{.name = "f", .type = NVXFunctionType::Visible, .samplers = c.samplers};
        const auto library =
            device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
        ASSERT_TRUE(library);
        vertexFunction.imports = {"f"};
        const Ref<NVXRenderPipelineState> linked = newPipeline([&](NVXRenderPipelineDescriptor& descriptor) {
            descriptor.vertexPreloadedLibraries = {library};
            descriptor.needsCustomBorderColorSamplers = c.borderColors;
        });
        ASSERT_TRUE(linked);
        const ESLStateLoadEncoderGen1& encoder =
            ZVKW9XFamilyRenderPipeline::implOf(*linked).vertex_variant->stateLoad().encoder;
        ASSERT_TRUE(encoder.hasLinkPlaceholder());

        const Submission submission = drawWith([&](NVXRenderCommandEncoder& render) {
            render.setRenderPipelineState(linked.get());
            render.setVertexSamplerState(nearest.get(), 1);
            render.setVertexSamplerState(linear.get(), 3);
        });
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Command& command = only(submission);
        const StreamRecord* record = command.stream.vertexProgramAt(command.stream.draws.at(0));
        ASSERT_TRUE(record);
        const StateLoadProgram* program = command.stream.programAt(record->target);
        ASSERT_TRUE(program && program->isDecoded);

        // The placeholder is the one run of four fillers that the emission changes.
        const std::span<const uint8_t> built = encoder.bytes();
        const Record emitted = submission.read(record->target, built.size());
        std::optional<uint64_t> loadWord;
        for (size_t at = 0; at + 8 <= built.size(); at += 2) {
            bool isFiller = true;
            for (size_t i = 0; i < 8; i += 2) isFiller &= loadUnaligned<uint16_t>(&built[at + i]) == kFiller;
            if (isFiller && emitted.at<uint64_t>(at) != loadUnaligned<uint64_t>(&built[at])) {
                loadWord = emitted.at<uint64_t>(at);
            }
        }
        if (c.samplers.empty()) {
            EXPECT_FALSE(loadWord);
            EXPECT_THAT(program->samplerSources, testing::IsEmpty());
            continue;
        }
        ASSERT_TRUE(loadWord);
        ASSERT_EQ(program->samplerSources.size(), 1u);
        const uint64_t source = program->samplerSources[0];
        EXPECT_EQ(*loadWord, 0x9D | uint64_t{encoder.constantSamplerBound} << 8 | uint64_t{2} << 20 | source << 24);
        const Record states = submission.read(source, 8 * 2 * c.wordsPerSampler);
        EXPECT_EQ(states.at<uint64_t>(0), nearestWord);
        EXPECT_EQ(states.at<uint64_t>(8 * c.wordsPerSampler), linearWord);
    }
}

// A sampler that only a linked function reads still concerns the draw: changing it between two draws loads the
// states again, and the second draw reads the new one.
TEST_F(RenderStateTest, ASamplerThatOnlyALinkedFunctionReadsIsLoadedAgainWhenItChanges) {
    const Ref<NVXSamplerState> nearest = device().newSamplerStateWithDescriptor({});
    const Ref<NVXSamplerState> linear = device().newSamplerStateWithDescriptor(
        {.minFilter = NVXSamplerMinMagFilter::Linear, .magFilter = NVXSamplerMinMagFilter::Linear});
    const uint64_t nearestWord = ZVKW9XFamilySampler::implOf(*nearest).encodedState();
    const uint64_t linearWord = ZVKW9XFamilySampler::implOf(*linear).encodedState();
    NVXFunctionDescription exported{.name = "f", .type = NVXFunctionType::Visible, .samplers = {{.index = 3}}};
    const auto library =
        device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, "libf"}).get(), nullptr);
    ASSERT_TRUE(library);
    vertexFunction.imports = {"f"};
    const Ref<NVXRenderPipelineState> linked =
        newPipeline([&](NVXRenderPipelineDescriptor& descriptor) { descriptor.vertexPreloadedLibraries = {library}; });
    ASSERT_TRUE(linked);

    const Submission submission = drawWith(
        [&](NVXRenderCommandEncoder& render) {
            render.setRenderPipelineState(linked.get());
            render.setVertexSamplerState(nearest.get(), 3);
            render.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
            render.setVertexSamplerState(linear.get(), 3);
            render.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
        },
        0);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Command& command = only(submission);
    ASSERT_EQ(command.stream.draws.size(), 2u);
    uint64_t seen[2] = {};
    for (size_t draw = 0; draw < 2; ++draw) {
        const StreamRecord* record = command.stream.vertexProgramAt(command.stream.draws.at(draw));
        ASSERT_TRUE(record);
        const StateLoadProgram* program = command.stream.programAt(record->target);
        ASSERT_TRUE(program && program->isDecoded);
        ASSERT_EQ(program->samplerSources.size(), 1u);
        seen[draw] = submission.read(program->samplerSources[0], 8).at<uint64_t>(0);
    }
    EXPECT_EQ(seen[0], nearestWord);
    EXPECT_EQ(seen[1], linearWord);
}

}  // namespace

namespace {

// A point that the vertex program gives no size is drawn as a point only while the pipeline rasterizes; without
// rasterization it takes the line class. Triangles drawn as lines or points take their own classes, and only lines
// mark line-and-point rendering in both blocks.
TEST_F(RenderStateTest, APointWithoutASizeIsALineWhenThePipelineDoesNotRasterize) {
    constexpr uint32_t kPrimitiveHeader = ISPTokenIndirect{}.header;
    constexpr uint32_t kLinesOrPoints = 1u << 26;
    const Ref<NVXRenderPipelineState> unrasterized = newPipeline([](NVXRenderPipelineDescriptor& descriptor) {
        descriptor.rasterizationEnabled = false;
        descriptor.fragmentFunction = nullptr;
    });
    ASSERT_TRUE(unrasterized);
    const Ref<NVXRenderCommandEncoder> encoder = begin();
    encoder->drawPrimitives(NVXPrimitiveType::Point, 0, 1);
    encoder->setRenderPipelineState(unrasterized.get());
    encoder->drawPrimitives(NVXPrimitiveType::Point, 0, 1);
    encoder->setRenderPipelineState(pipeline.get());
    encoder->setTriangleFillMode(NVXTriangleFillMode::Lines);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->setTriangleFillMode(NVXTriangleFillMode::Points);
    encoder->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    const Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Command& command = only(submission);
    struct Expected {
        uint32_t primitiveClass;
        bool linesOrPoints;
    };
    const Expected expected[] = {{4, true}, {1, true}, {5, true}, {6, false}};
    for (size_t draw = 0; draw < std::size(expected); ++draw) {
        SCOPED_TRACE(draw);
        const std::vector<uint32_t> primitive = blockAt(command, draw, kPrimitiveHeader);
        ASSERT_EQ(primitive.size(), 5u);
        EXPECT_EQ(primitive[2] >> 28, expected[draw].primitiveClass);
        EXPECT_EQ(primitive[3] >> 28, expected[draw].primitiveClass);
        EXPECT_EQ((primitive[1] & kLinesOrPoints) != 0, expected[draw].linesOrPoints);
        const std::vector<uint32_t> isp = blockAt(command, draw, kISPHeader);
        ASSERT_EQ(isp.size(), 7u);
        EXPECT_EQ((isp[1] & kLinesOrPoints) != 0, expected[draw].linesOrPoints);
    }
}

}  // namespace
