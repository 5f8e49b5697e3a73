/*
 * Checks what a framebuffer derives from a pass, from the configuration to the keys of its
 * programs. A pass goes through FramebufferDriverConfig, which converts clears, counts samples and
 * sorts the attachments into masks; building then chooses the tile, lays out its memory and spill
 * area, and keys the background and end-of-tile programs. Stores left open can be decided
 * afterwards, which changes the late-store words in the end-of-tile arguments until
 * finalizeStoreActions settles them. The last group asks when a pass without draws may turn its
 * clears into fast clears.
 */
#include <bit>
#include <cmath>
#include <random>

#include <nuvra/render_pipeline_descriptor.h>

#include "device/core/zvka_device_internal_buffer.h"
#include "encoders/common/zvka_fast_clear_config.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_software_end_of_tile_variant.h"
#include "resources/zvka_buffer.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using FramebufferConfig = FramebufferFixture;
using FramebufferShape = FramebufferFixture;
using FramebufferPrograms = FramebufferFixture;
using FramebufferFastClear = FramebufferFixture;
using Targets = EndOfTileProgramKey::TargetMasks;

TEST_F(FramebufferConfig, ConvertsAndClassifiesClearValues) {
    // Integer formats truncate and saturate: 300.7 gives 300, -5 and NaN give 0 in the unsigned
    // format, 1e12 gives the largest value, and -3.9 gives -3, stored as 0xFFFFFFFD. The limits
    // are those of 32 bits, not of the format's 8, so 300 stays 300.
    const std::pair<Format, NVXClearColor> clears[] = {
        {Format::RGBA8Uint, {300.7, -5, NAN, 1e12}}, {Format::RGBA8Sint, {-3.9, 1e12, -1e12, 1}},
        {Format::RGBA16Float, {0, 0, 0, 1e-7}},      {Format::R8Unorm, {1, 0.5, 0.5, 0.5}},
        {Format::RGBA8Unorm, {0, 0, 0, 1}},          {Format::RGBA8Unorm, {1, 1, 1, 1}}};
    for (unsigned index = 0; index < std::size(clears); ++index) {
        attach(pass.colorAttachments[index], target(clears[index].first), Load::Clear, Store::Store);
        pass.colorAttachments[index].clearColor = clears[index].second;
    }
    attach(depth, target(Format::Depth32Float), Load::Clear, Store::Store);
    depth.clearDepth = 1.5;
    pass.renderTargetArrayLength = 5000;

    const FramebufferDriverConfig config(pass);
    EXPECT_THAT(config.clearColors[0], ElementsAre(300, 0, 0, 0xFFFFFFFF));
    EXPECT_THAT(config.clearColors[1], ElementsAre(0xFFFFFFFD, 0x7FFFFFFF, 0x80000000, 1));
    EXPECT_THAT(config.clearColors[3], ElementsAre(0x3F800000, 0x3F000000, 0x3F000000, 0x3F000000));
    // Six clears in five classes, the last with two in it; building the framebuffer passes the
    // same two on to the telemetry count of other colours.
    EXPECT_THAT(config.clearColorCounts, ElementsAre(1, 1, 1, 1, 2));
    EXPECT_EQ(config.clearDepth, 1);
    EXPECT_EQ(config.compiler.renderTargetArrayLength, 2048);

    ASSERT_TRUE(build(config));
    EXPECT_EQ(core().telemetry().valueOf(TelemetryCount::ClearColorOther), 2);
}

// Only depths outside [0, 1] are clamped: a NaN is converted as it is.
TEST_F(FramebufferConfig, ClampsClearDepthsOutsideTheRangeAndConvertsTheRest) {
    attach(depth, target(Format::Depth32Float), Load::Clear, Store::Store);
    for (const auto& [given, stored] : {std::pair{-0.5, 0.0F}, {1.5, 1.0F}, {0.25, 0.25F}, {-0.0, -0.0F}}) {
        depth.clearDepth = given;
        // The bits are compared because -0.0 and 0.0 are equal as numbers: -0.5 has to become a
        // positive zero, while -0.0 lies within the range and keeps its sign.
        EXPECT_EQ(std::bit_cast<uint32_t>(FramebufferDriverConfig(pass).clearDepth), std::bit_cast<uint32_t>(stored))
            << given;
    }
    depth.clearDepth = NAN;
    EXPECT_TRUE(std::isnan(FramebufferDriverConfig(pass).clearDepth));
}

TEST_F(FramebufferConfig, PatchModesKeepUndefinedContents) {
    attach(color, target(Format::RGBA8Unorm, 4), Load::DontCare, Store::DontCare);
    attach(pass.colorAttachments[1], memoryless(target(Format::RGBA8Unorm, 4)), Load::DontCare, Store::DontCare);
    attach(pass.colorAttachments[2], target(Format::RGBA8Unorm, 4), Load::Clear, Store::MultisampleResolve,
           target(Format::RGBA8Unorm));
    const auto masksWith = [&](uint32_t mode) {
        const FramebufferCompilerConfig masks = FramebufferDriverConfig(pass, {mode}).compiler;
        return std::array{masks.loadMask, masks.storeMask, masks.resolveStoreMask, masks.storeDontCareMask,
                          masks.storeUnknownMask};
    };
    // The masks carry one bit per attachment: attachment 2 resolves, 4, and the other two drop
    // their stores, 3.
    EXPECT_THAT(masksWith(0), ElementsAre(0, 0, 4, 3, 0));
    // Mode 1 loads attachment 0 and leaves its store open, so that undefined contents survive.
    // Attachment 1 is memoryless and has nothing to keep, so it stays dropped, 2.
    EXPECT_THAT(masksWith(1), ElementsAre(1, 0, 4, 2, 1));
    // Mode 16 opens the store of attachment 0 too but loads nothing, and adds a store beside the
    // resolve of attachment 2.
    EXPECT_THAT(masksWith(16), ElementsAre(0, 4, 4, 2, 1));
    // Native sample positions switch mode 1 off: the masks are those of mode 0 again.
    pass.nativeSamplePositions = true;
    EXPECT_THAT(masksWith(1), ElementsAre(0, 0, 4, 3, 0));
}

TEST_F(FramebufferConfig, SampleCountsComeFromTheAttachmentsOrElseFromThePass) {
    pass.defaultRasterSampleCount = 2;
    const auto counts = [&] {
        const FramebufferDriverConfig config(pass);
        return std::pair<unsigned, unsigned>{config.compiler.colorSampleCount, config.compiler.rasterSampleCount};
    };
    {
        const FramebufferDriverConfig empty(pass);
        EXPECT_EQ(empty.compiler.presentMask | empty.compiler.storeMask | empty.compiler.loadMask, 0u);
        EXPECT_EQ(empty.compiler.renderTargetArrayLength, 1u);
    }
    // Without attachments the raster count comes from the pass, and a colour count of 0 takes it
    // over.
    EXPECT_EQ(counts(), (std::pair{2u, 2u}));
    pass.defaultColorSampleCount = 4;
    EXPECT_EQ(counts(), (std::pair{4u, 2u}));
    attach(color, target(Format::RGBA8Unorm, 1), Load::Clear, Store::Store);
    attach(pass.colorAttachments[2], target(Format::RGBA8Unorm, 4), Load::Clear, Store::Store);
    EXPECT_EQ(counts(), (std::pair{4u, 2u})) << "the highest-indexed colour attachment";
    // The colour attachments have not moved the raster count; a stencil attachment sets it to 8,
    // and depth then overrides the stencil with 4.
    attach(stencil, target(Format::Stencil8, 8), Load::Clear, Store::Store);
    EXPECT_EQ(counts(), (std::pair{4u, 8u}));
    attach(depth, target(Format::Depth32Float, 4), Load::Clear, Store::Store);
    EXPECT_EQ(counts(), (std::pair{4u, 4u})) << "depth before stencil";
    pass = {};
    attach(depth, target(Format::Depth32Float, 4), Load::Clear, Store::Store);
    EXPECT_EQ(counts(), (std::pair{4u, 4u})) << "a zero count takes the other";
}

TEST_F(FramebufferConfig, ResolveFilterCodesAndDepthOnlyStores) {
    attach(stencil, target(Format::Stencil8, 4), Load::Clear, Store::CustomSampleDepthStore);
    stencil.stencilResolveFilter = NVXMultisampleStencilResolveFilter::DepthResolvedSample;
    {
        const FramebufferDriverConfig config(pass);
        // Code 1 takes sample 0. The filter that asks for the depth-resolved sample gets its own
        // code, 2, once a depth attachment is there to choose the sample.
        EXPECT_EQ(config.resolveFilterCodes[kStencilPlane], 1u) << "without depth";
        EXPECT_EQ(config.compiler.storeMask, 0u) << "a custom depth store is no stencil store";
    }
    attach(depth, target(Format::Depth32Float, 4), Load::Clear, Store::CustomSampleDepthStore);
    depth.depthResolveFilter = NVXMultisampleDepthResolveFilter::Max;
    const FramebufferDriverConfig config(pass);
    EXPECT_EQ(config.resolveFilterCodes[kDepthPlane], 3u);
    EXPECT_EQ(config.resolveFilterCodes[kStencilPlane], 2u);
    // Both attachments ask for the custom depth store, but it counts as a store of the depth
    // alone.
    EXPECT_EQ(config.compiler.storeMask, attachmentBit(kDepthAttachment));
}

TEST_F(FramebufferConfig, PassesAndPipelinesWithTheSameFormatsAgreeOnTheTile) {
    const std::pair<unsigned, Format> formats[] = {
        {0, Format::RGBA8Unorm_sRGB}, {1, Format::RG16Float},  {2, Format::R32Float},    {3, Format::RGB10A2Uint},
        {4, Format::RGBA32Float},     {5, Format::RGBA16Sint}, {6, Format::RGBA32Float}, {7, Format::RG32Float}};
    NVXRenderPipelineDescriptor descriptor;
    for (const auto& [index, format] : formats) {
        attach(pass.colorAttachments[index], target(format), Load::Load, Store::Store);
        descriptor.colorAttachments[index].pixelFormat = format;
    }
    SpecializableRenderPipelineState pipeline;
    pipeline.specialize(descriptor);
    FramebufferCompilerConfig pipelineSide;
    pipelineSide.initialize(pipeline, StatelessPipelineMode::Off, _LateBoundRenderTargetOverride(false));
    pipelineSide.buildDrawBufferState();

    // The pass reaches its configuration by another way than the pipeline, from textures and not
    // from a specialised descriptor. Both have to agree on where each attachment lies in the tile,
    // or a pipeline's output would not be where the pass's store programs read it.
    const FramebufferCompilerConfig passSide = FramebufferDriverConfig(pass).compiler;
    EXPECT_EQ(passSide.drawBufferState, pipelineSide.drawBufferState);
    EXPECT_EQ(passSide.imageblockBytes, pipelineSide.imageblockBytes);
    EXPECT_EQ(passSide.spillBytes, pipelineSide.spillBytes);
    EXPECT_EQ(passSide.packed1010102Mask, pipelineSide.packed1010102Mask);
    // Unpacked, the ten-bit integers would take 68 bytes; kept in four bytes, everything fits.
    EXPECT_EQ(passSide.packed1010102Mask, 8);
    EXPECT_EQ(passSide.spillBytes, 0);

    // The framebuffer keeps the layout, with the block's size in the summary word.
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    EXPECT_EQ(framebuffer->drawBufferState().encoded, pipelineSide.drawBufferState.encoded);
    EXPECT_EQ(framebuffer->imageblockBytes(), 64);
}

TEST_F(FramebufferShape, TakesTheLargestTileThatFits) {
    struct Case {
        uint64_t sampleLength, samples, threadgroupMemory, askedWidth, askedHeight;
        uint32_t width, height;  // 0: refused
    };
    // At 32 bytes a pixel a 32 x 32 tile takes 32,768 bytes, and 16 bytes of threadgroup memory
    // more bring it down to 32 x 16. Four samples of 64 bytes fill 65,536 bytes even at 16 x 16,
    // so there the same 16 bytes leave no tile at all.
    const Case cases[] = {
        {16, 1, 0, 0, 0, 32, 32},       {32, 1, 0, 0, 0, 32, 32},     {32, 1, 16, 0, 0, 32, 16},
        {40, 2, 0, 0, 0, 16, 16},       {8, 4, 0, 0, 0, 32, 16},      {8, 8, 0, 0, 0, 16, 16},
        {64, 4, 0, 0, 0, 16, 16},       {64, 4, 16, 0, 0, 0, 0},      {64, 8, 0, 0, 0, 0, 0},
        {16, 1, 0, 16, 32, 16, 32},     {64, 2, 0, 32, 32, 0, 0},     {8, 1, 0, 1ull << 32, 1ull << 32, 0, 0},
        {8, 1, 120832, 32, 32, 32, 32}, {8, 1, 120833, 32, 32, 0, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(&row - cases);
        pass.imageblockSampleLength = row.sampleLength;
        pass.defaultRasterSampleCount = row.samples;
        pass.threadgroupMemoryLength = row.threadgroupMemory;
        // Passed on as 64 bits: 1 << 32 narrowed to 32 bits would be 0 and look like no request,
        // so it has to be refused before that.
        pass.tileWidth = row.askedWidth;
        pass.tileHeight = row.askedHeight;
        const auto framebuffer = build();
        ASSERT_EQ(bool(framebuffer), row.width != 0);
        if (!framebuffer) continue;
        EXPECT_EQ(std::pair(framebuffer->tileWidth(), framebuffer->tileHeight()), std::pair(row.width, row.height));
        // Threadgroup memory adds to the imageblock's bytes. For an asked size the limit is
        // higher: 32 x 32 x 8 + 120,832 = 129,024 bytes still pass, and one byte more is refused.
        EXPECT_EQ(framebuffer->tileMemory().totalBytes,
                  row.width * row.height * row.samples * row.sampleLength + row.threadgroupMemory);
        EXPECT_TRUE(framebuffer->isMemorylessRender());
    }
}

// The imageblock in the measure of multisampled tiles: a 16-wide tile of two samples counts its rows, any other of two
// a quarter of its bytes; four samples count the bytes, eight four times them, and one sample nothing.
TEST_F(FramebufferShape, TheTileQuantityFollowsTheSampleCount) {
    struct Case {
        uint64_t sampleLength, samples;
        uint32_t width, quantity;
    };
    // The products leave the sample count out: four samples give 32 x 16 x 8 = 4,096, eight give
    // 16 x 16 x 8 x 4 = 8,192, and two on a 32-wide tile 32 x 32 x 8 / 4 = 2,048.
    const Case cases[] = {{8, 2, 32, 32 * 32 * 8 / 4},
                          {40, 2, 16, 16 * 40 * 8},
                          {8, 4, 32, 32 * 16 * 8},
                          {8, 8, 16, 16 * 16 * 8 * 4},
                          {16, 1, 32, 0}};
    for (const Case& row : cases) {
        SCOPED_TRACE(&row - cases);
        pass.imageblockSampleLength = row.sampleLength;
        pass.defaultRasterSampleCount = row.samples;
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);
        EXPECT_EQ(framebuffer->tileWidth(), row.width);
        EXPECT_EQ(framebuffer->tileMemory().tileQuantity, row.quantity);
        // Whole tiles that fit in tile memory, rounded down. Here totalBytes does include the
        // samples, so 32 x 16 x 4 x 8 = 16,384 bytes gives 4.
        EXPECT_EQ(framebuffer->tileMemory().tilesInFlight, 65536 / framebuffer->tileMemory().totalBytes);
    }
}

// A tile larger than the 65,536 bytes of tile memory (an asked size with threadgroup memory) still has one tile in
// flight, and a spill buffer that holds what it spills.
TEST_F(FramebufferShape, ATileLargerThanTileMemoryStillSpillsIntoABufferThatHoldsIt) {
    // Five attachments of 16 bytes need 80 bytes a pixel, and the imageblock holds 64, so the
    // fifth lies in the spill area.
    for (unsigned index = 0; index < 5; ++index) {
        attach(pass.colorAttachments[index], target(Format::RGBA32Float), Load::Clear, Store::Store);
    }
    pass.tileWidth = pass.tileHeight = 32;
    pass.threadgroupMemoryLength = 16;
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    const TileMemoryLayout& tiles = framebuffer->tileMemory();
    EXPECT_EQ(tiles.totalBytes, 32 * 32 * 64 + 16);
    // 65,536 / 65,552 is 0 in whole numbers and has to be raised to 1: with no tile in flight
    // there would be no room to spill into.
    EXPECT_EQ(tiles.tilesInFlight, 1);
    EXPECT_EQ(tiles.spillBytesPerTile, 32 * 32 * 16);
    const TileSpillArea& area = framebuffer->endOfTileArguments().spillArea;
    const Ref<ZVKBuffer> spill = core().framebufferSharedBuffer().getBufferInfo(0);
    ASSERT_TRUE(spill);
    EXPECT_EQ(area.address, spill->gpuAddress());
    EXPECT_GE(spill->length(), tiles.spillBytesPerTile);
}

// What a store writes of a subsampled video target cannot be loaded back as it was, so a pass that renders to one is
// never split; the formats beside them in the table of formats, with a sample for every pixel, may be.
TEST_F(FramebufferShape, AVideoTargetThatAStoreSubsamplesCannotBeSplit) {
    const std::pair<Format, bool> rows[] = {
        {Format::YUY2_RGB, true},
        {Format::UYVY_RGB, true},
        {Format::YCbCr8_422_1Plane, true},
        {Format::YCbCr8_422_1PlaneReversed, true},
        {Format::YCbCr10_444_1Plane, false},
        {Format::YCbCr10_444_1Plane_PQ, false},
        {Format::RGBA8Unorm, false},
    };
    for (const auto& [format, isSubsampled] : rows) {
        SCOPED_TRACE(static_cast<int>(format));
        pass = {};
        NVXTextureDescriptor texture = uncompressed(target(format));
        texture.width = texture.height = 64;
        attach(color, texture, Load::Load, Store::Store);
        ASSERT_TRUE(color.texture);
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);
        // These targets do have memory; the answer stands here for a pass that cannot be split,
        // because its stored contents could not be loaded back.
        EXPECT_EQ(framebuffer->isMemorylessRender(), isSubsampled);
    }
}

TEST_F(FramebufferShape, ConsistentTilesNeverGrowAgainExceptForBlits) {
    Platform::settings().environment["ZVK_FORCE_CONSISTENT_TILE_SIZE"] = "1";
    pass.defaultRasterSampleCount = 4;
    // The four-sample build comes first and lowers the height to 16. That height is remembered
    // between builds, so the one-sample build, which would take 32 x 32 by itself, stays at 32 x
    // 16.
    ASSERT_EQ(build()->tileHeight(), 16);
    pass.defaultRasterSampleCount = 1;
    EXPECT_EQ(build()->tileHeight(), 16);
    EXPECT_EQ(build()->tileWidth(), 32);
    EXPECT_EQ(build(FramebufferDriverConfig(pass), Framebuffer::Commands::Single)->tileHeight(), 32);
}

TEST_F(FramebufferShape, SamplePositionsAreInSixteenths) {
    attach(color, target(Format::RGBA8Unorm, 4), Load::Clear, Store::Store);
    // Ten numbers from byte 12 of the geometry: an x and a y for each of the four samples, with 0
    // in the unused places.
    const auto positions = [&] { return fieldAt<std::array<uint32_t, 10>>(build()->geometry(), 12); };
    EXPECT_THAT(positions(), ElementsAre(6, 2, 14, 6, 2, 10, 10, 14, 0, 0));
    pass.nativeSamplePositions = true;
    EXPECT_THAT(positions(), ElementsAre(6, 2, 10, 14, 2, 10, 14, 6, 0, 0));
    // Scaled by 16 and rounded: 0.03 gives 0.48 and so 0, 0.04 gives 1, and 0.97 gives 16. -1 and
    // NaN give 0. The fifth position exceeds the four samples and is left out.
    pass.samplePositions = {{0.03f, 0.04f}, {0.5f, 0.97f}, {-1, NAN}, {0.25f, 0.75f}, {0.5f, 0.5f}};
    EXPECT_THAT(positions(), ElementsAre(0, 1, 8, 16, 0, 0, 4, 12, 0, 0));
}

TEST_F(FramebufferPrograms, ASplitLoadsAndStoresEveryAttachment) {
    attach(color, target(Format::RGBA8Unorm_sRGB, 4), Load::Clear, Store::MultisampleResolve,
           target(Format::RGBA8Unorm_sRGB));
    attach(pass.colorAttachments[1], target(Format::RG16Float, 4, 3), Load::Load, Store::DontCare);
    pass.colorAttachments[1].slice = 2;
    const auto framebuffer = build();

    // The top byte names the attachments to load and the next one those to clear. The start loads
    // attachment 1 and clears 0; after a split both are loaded, since a second clear would wipe
    // what the first part drew.
    EXPECT_EQ(framebuffer->startBackgroundKey().state, 0x02'01'02'000A);
    EXPECT_EQ(framebuffer->resumeBackgroundKey().state, 0x03'00'02'000A);
    // The low 16 bits are the targets kept, colour targets in the lower byte and resolve targets
    // in the upper. At the end only attachment 0's resolve is written, 0x0100; a split keeps both
    // colour targets, 0x0003. Above them stand 4 samples and 8 imageblock bytes, 0x84.
    EXPECT_EQ(framebuffer->finalEndOfTileKey().state.flags, 0x0040'0084'0000'0100);
    EXPECT_EQ(framebuffer->splitEndOfTileKey().state.flags, 0x0040'0084'0000'0003);
    const auto& words = framebuffer->finalEndOfTileKey().state.words;
    EXPECT_THAT((std::array{words[0], words[1], words[8], words[9]}),
                ElementsAre(0x10040300, 0x08080C00, 0x11020300, 0));
    EXPECT_FALSE(framebuffer->softwareEndOfTileVariant());
    EXPECT_FALSE(framebuffer->isMemorylessRender());

    EXPECT_EQ(framebuffer->backgroundDriverArguments().passWord, framebuffer->resumeBackgroundKey().state);
    EXPECT_EQ(framebuffer->backgroundDriverArguments().layerIndices[1], 2);
    const EndOfTileDriverArgumentTable& table = framebuffer->endOfTileArguments();
    EXPECT_EQ(table.keyState[18], 3);
    EXPECT_EQ(table.tileMemoryRemainders[1], 4);
    // Tile memory holds encoded values, and only a resolve works on linear ones.
    EXPECT_EQ(table.pixelBackEndStates[0][1] >> 61 & 3, 0);
    // Indices from 8 are the resolve targets, so 8 belongs to attachment 0. The address is kept in
    // the low 36 bits in units of 16 bytes, hence the shift by 4.
    EXPECT_NE(table.pixelBackEndStates[8][1] >> 61 & 3, 0);
    EXPECT_EQ((table.pixelBackEndStates[8][1] & lowBits(36)) << 4, addressOf(color.resolveTexture));
}

// The store programs are told how each target is laid out: layered kinds count as arrays only in a layered pass.
TEST_F(FramebufferPrograms, EachTargetTellsTheStoreProgramsItsDimension) {
    using enum NVXTextureType;
    struct Row {
        NVXTextureType type;
        uint64_t samples, layers, depth;
        uint32_t code, layeredCode;  // in a pass of one layer, and of two
    };
    // Cubes and arrays count as plain 2D, 2, in a pass of one layer and as arrays, 3, in one of
    // two. Multisampled kinds and 3D keep their codes in both: 4, 8 and 5.
    const Row rows[] = {
        {Type1D, 1, 1, 1, 2, 2},      {Type2D, 1, 1, 1, 2, 2},      {Type2DMultisample, 4, 1, 1, 4, 4},
        {Type3D, 1, 1, 4, 5, 5},      {TypeCube, 1, 1, 1, 2, 3},    {TypeCubeArray, 1, 2, 1, 2, 3},
        {Type2DArray, 1, 3, 1, 2, 3}, {Type1DArray, 1, 3, 1, 2, 3}, {Type2DMultisampleArray, 4, 3, 1, 8, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        NVXTextureDescriptor texture = target(Format::RGBA8Unorm, row.samples, row.layers);
        texture.textureType = row.type;
        texture.height = row.type == Type1D || row.type == Type1DArray ? 1 : 128;
        if (row.type == TypeCube || row.type == TypeCubeArray) texture.width = 128;
        texture.depth = row.depth;
        for (const auto& [arrayLength, code] : {std::pair{1u, row.code}, {2u, row.layeredCode}}) {
            pass = {};
            pass.renderTargetArrayLength = arrayLength;
            attach(color, texture, Load::Load, Store::Store);
            const auto framebuffer = build();
            ASSERT_TRUE(framebuffer);
            EXPECT_EQ(framebuffer->finalEndOfTileKey().state.words[0] >> 16 & 0xFF, code) << arrayLength;
        }
    }
}

TEST_F(FramebufferPrograms, ABlitCarriesItsOwnKeys) {
    attach(color, target(Format::RGBA8Uint), Load::DontCare, Store::Store);
    const AttachmentImage image = AttachmentImage::of(*color.texture, 0, 0, 0);
    // Made from one image and not from pass. Both clear and load are asked for, and the clear
    // wins: the word below names attachment 0 as cleared and loads nothing.
    const auto framebuffer = build(FramebufferDriverConfig({&image, 1}, {.clearValue = 7, .clear = true, .load = true}),
                                   Framebuffer::Commands::Single);
    EXPECT_EQ(framebuffer->backgroundDriverArguments().passWord, 0x00'01'00'0002);
    EXPECT_THAT(framebuffer->backgroundDriverArguments().clearColors[0], ElementsAre(7, 7, 7, 7));
    EXPECT_EQ(framebuffer->endOfTileArguments().keyState[18], 0);
}

TEST_F(FramebufferPrograms, UberVariantsStandInWhileTheCompilerIsBusy) {
    attach(color, target(Format::RGBA8Unorm), Load::Clear, Store::Store);
    const auto usesUber = [&] {
        // The same pass is built twice, and just the compiler's state differs. While the compiler
        // is held, building must not wait for it: it takes the uber variants, which serve in place
        // of the specialised ones.
        const auto framebuffer = build();
        return std::pair(framebuffer->getBGOProgramVariant(BGOProgramVariantType::Start).isUber(),
                         framebuffer->getEOTProgramVariant(EOTProgramVariantType::Final).isUber());
    };
    holdCompiler();
    EXPECT_EQ(usesUber(), std::pair(true, true));
    releaseCompiler();
    EXPECT_EQ(usesUber(), std::pair(false, false));
}

TEST_F(FramebufferPrograms, Float32ResolvesInSoftware) {
    attach(color, target(Format::R32Float, 4), Load::Clear, Store::StoreAndMultisampleResolve,
           target(Format::R32Float));
    attach(pass.colorAttachments[1], target(Format::R32Float, 4), Load::Clear, Store::Unknown,
           target(Format::R32Float));
    attach(pass.colorAttachments[2], target(Format::R8Unorm, 4), Load::Clear, Store::Unknown, target(Format::R8Unorm));
    const auto framebuffer = build();
    // Resolve targets stand in the upper byte. Attachment 0 is a 32-bit float with a resolve, so
    // the hardware program gives up both its targets, 0x0101; attachments 1 and 2 are open,
    // 0x0606.
    EXPECT_EQ(framebuffer->finalEndOfTileKey().targets, (Targets{0x0707, 0x0101, 0x0606}));
    EXPECT_TRUE(framebuffer->finalEndOfTileKey().state.words[8] >> 29 & 1);
    EXPECT_TRUE(framebuffer->softwareEndOfTileVariant());

    const auto lateStoresAfter = [&](Store action, unsigned index, bool drop = false) {
        framebuffer->setColorStoreAction(action, index, drop);
        return std::array{framebuffer->endOfTileArguments().hardwareLateStores,
                          framebuffer->endOfTileArguments().softwareLateStores};
    };
    // Attachment 0 had its action from the start, so deciding it again adds no late store.
    EXPECT_THAT(lateStoresAfter(Store::Store, 0), ElementsAre(0, 0));
    // A float resolve goes to software with both targets, 0x0202, while R8Unorm resolves in
    // hardware, 0x0400. When attachment 1 is then stored without a resolve, nothing is left for
    // software and its bit moves to the hardware word: 0x0400 + 0x0002.
    EXPECT_THAT(lateStoresAfter(Store::StoreAndMultisampleResolve, 1), ElementsAre(0, 0x0202));
    EXPECT_THAT(lateStoresAfter(Store::MultisampleResolve, 2), ElementsAre(0x0400, 0x0202));
    EXPECT_THAT(lateStoresAfter(Store::Store, 1), ElementsAre(0x0402, 0));
    // DontCare without the drop flag leaves the decided store in place; with the flag the bit goes
    // and the attachment enters the discard mask.
    EXPECT_THAT(lateStoresAfter(Store::DontCare, 1), ElementsAre(0x0402, 0));
    EXPECT_THAT(lateStoresAfter(Store::DontCare, 1, true), ElementsAre(0x0400, 0));
    EXPECT_EQ(framebuffer->masks().discard, 2);
    EXPECT_EQ(framebuffer->undecidedStores(), 0);
}

// The software store program writes the targets that it resolves, except those whose store was already dropped, and
// leaves those whose store is open to the late decisions; the hardware program's key discards what it takes over.
TEST_F(FramebufferPrograms, TheSoftwareStoreProgramIsKeyedByWhatItTakesOver) {
    attach(color, target(Format::R32Float, 4), Load::Clear, Store::StoreAndMultisampleResolve,
           target(Format::R32Float));
    attach(pass.colorAttachments[1], target(Format::R32Float, 4), Load::Clear, Store::Unknown,
           target(Format::R32Float));
    attach(pass.colorAttachments[2], target(Format::R32Float, 4), Load::Clear, Store::MultisampleResolve,
           target(Format::R32Float));
    attach(pass.colorAttachments[3], target(Format::R8Unorm, 4), Load::Clear, Store::Unknown, target(Format::R8Unorm));
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);
    const EndOfTileProgramKey& hardware = framebuffer->finalEndOfTileKey();
    // Attachments 0 and 2 are taken over and so discarded, 0x05 in each byte; 1 and 3 are open,
    // 0x0A. In the flags the kept targets fill the low half and the open ones the upper.
    EXPECT_EQ(hardware.targets, (Targets{0x0F0F, 0x0505, 0x0A0A}));
    EXPECT_EQ(hardware.state.flags & 0xFFFF'FFFF, 0x0A0A'0A0A);

    EndOfTileProgramKey software = hardware;
    // The software program covers attachments 0 to 2. Attachment 2 resolves without a store, so
    // its colour target 0x0004 is dropped, and 0x0707 less 0x0004 is the 0x0703 in the flags.
    software.targets = {.written = 0x0707, .discarded = 0x0004, .unknownStore = 0x0202};
    software.state.flags = (hardware.state.flags & ~0xFFFF'FFFFull) | 0x0202'0703 | uint64_t{1} << 55;
    // Equal keys find the same variant object, so comparing addresses compares the keys. The
    // random test below relies on this too.
    EXPECT_EQ(&core().driverPrograms().findOrCreateSWEndOfTileVariant(software, {}, 0),
              framebuffer->softwareEndOfTileVariant());
}

TEST_F(FramebufferPrograms, AStoreDecidedEarlyMayBeDecidedAgainUntilTheStoresAreFinalised) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::Unknown);
    attach(depth, target(Format::Depth32Float), Load::Load, Store::Store);
    const auto framebuffer = build();
    // Dropping puts the attachment in the discard mask; the later decision to store has to take it
    // out again. finalizeStoreActions comes last, since it settles the decisions.
    framebuffer->setColorStoreAction(Store::DontCare, 0, true);
    // A hint between the decisions does not close the first one.
    framebuffer->setCleared(kDepthPlane);
    framebuffer->setColorStoreAction(Store::Store, 0, false);
    framebuffer->finalizeStoreActions();

    EXPECT_EQ(framebuffer->storeAction(0), Store::Store);
    EXPECT_EQ(framebuffer->masks().store & 1, 1);
    EXPECT_EQ(framebuffer->masks().discard & 1, 0);
    EXPECT_TRUE(framebuffer->storesLoadedContents());
    EXPECT_EQ(framebuffer->endOfTileArguments().hardwareLateStores, 1);
}

// Once the stores are final the pass says whether it stores something that it loaded, and something that it did not
// load (cleared, or left to whatever the tile held); a store left undecided counts as one, a discarded one does not.
TEST_F(FramebufferPrograms, TheFinalStoresSayWhetherTheyKeepLoadedOrUnloadedContents) {
    // The third row loads nothing and leaves its store open: counted as a store, it keeps contents
    // that were not loaded. In the fifth the stored depth alone decides, as the colour is dropped.
    const struct {
        Load colorLoad;
        Store colorStore;
        std::optional<Load> depthLoad;  // with a stored depth attachment
        bool storesLoaded, storesUnloaded;
    } rows[] = {{Load::Load, Store::Store, {}, true, false},
                {Load::Clear, Store::Store, {}, false, true},
                {Load::DontCare, Store::Unknown, {}, false, true},
                {Load::Load, Store::DontCare, {}, false, false},
                {Load::Load, Store::DontCare, Load::Clear, false, true},
                {Load::Load, Store::Store, Load::Clear, true, true}};
    for (const auto& [colorLoad, colorStore, depthLoad, storesLoaded, storesUnloaded] : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(colorLoad) << " " << static_cast<int>(colorStore) << " "
                                        << depthLoad.has_value());
        pass = {};
        attach(color, target(Format::RGBA8Unorm), colorLoad, colorStore);
        if (depthLoad) attach(depth, target(Format::Depth32Float), *depthLoad, Store::Store);
        const auto framebuffer = build();
        framebuffer->finalizeStoreActions();
        EXPECT_EQ(framebuffer->storesLoadedContents(), storesLoaded);
        EXPECT_EQ(framebuffer->storesUnloadedContents(), storesUnloaded);
    }
}

TEST_F(FramebufferPrograms, ASpilledTargetMovesEveryStoreToSoftware) {
    for (unsigned index = 0; index < 5; ++index) {
        attach(pass.colorAttachments[index], target(Format::RGBA32Float), Load::Clear, Store::Store);
    }
    // Made before the failure is set, so that the allocation that fails is the framebuffer's and
    // not one of the command buffer's.
    commandBuffer = newCommandBuffer();
    core().setupDeferred();
    failAllocation(1);
    EXPECT_FALSE(build());

    auto framebuffer = build();
    ASSERT_TRUE(framebuffer && framebuffer->softwareEndOfTileVariant());
    // The hardware program discards all five colour targets: once a kept attachment has spilled,
    // the software program takes over the stores of the others as well.
    EXPECT_EQ(framebuffer->finalEndOfTileKey().targets, (Targets{0x1F, 0x1F, 0}));
    EXPECT_EQ(framebuffer->finalEndOfTileKey().state.words[4] & 0xFF, 1);
    const TileSpillArea& area = framebuffer->endOfTileArguments().spillArea;
    EXPECT_NE(area.address, 0);
    // At 64 bytes a pixel the tile is 32 x 16, and the fifth attachment spills 16 bytes a pixel:
    // 8,192 bytes.
    EXPECT_EQ(area.bytesPerTile, 32 * 16 * 16);
    EXPECT_EQ(framebuffer->backgroundDriverArguments().spillArea.address, area.address);

    // With the spilled attachment's store dropped, nothing in the spill area is kept, and the
    // hardware program can store the rest.
    pass.colorAttachments[4].storeAction = Store::DontCare;
    EXPECT_FALSE(build()->softwareEndOfTileVariant());
}

// On a pass that spills, the software end of tile stores what spilled, so a store decided late goes to both programs;
// a DontCare that keeps the contents changes nothing, one that drops them takes the store from both.
TEST_F(FramebufferPrograms, AStoreDecidedLateOnASpilledPassGoesToBothEndOfTilePrograms) {
    for (unsigned index = 0; index < 5; ++index) {
        attach(pass.colorAttachments[index], target(Format::RGBA32Float), Load::Clear,
               index == 0 ? Store::Unknown : Store::Store);
    }
    commandBuffer = newCommandBuffer();
    core().setupDeferred();
    auto framebuffer = build();
    ASSERT_TRUE(framebuffer && framebuffer->softwareEndOfTileVariant());
    const auto lateStoresAfter = [&](Store action, unsigned index, bool drop = false) {
        framebuffer->setColorStoreAction(action, index, drop);
        return std::array{framebuffer->endOfTileArguments().hardwareLateStores,
                          framebuffer->endOfTileArguments().softwareLateStores};
    };
    EXPECT_THAT(lateStoresAfter(Store::Store, 0), testing::ElementsAre(1, 1));
    EXPECT_THAT(lateStoresAfter(Store::DontCare, 0), testing::ElementsAre(1, 1));
    EXPECT_THAT(lateStoresAfter(Store::DontCare, 0, true), testing::ElementsAre(0, 0));
    EXPECT_THAT(lateStoresAfter(Store::Store, 1), testing::ElementsAre(0, 0));
}

// The store programs' keys over random passes, against the rules worked out on the pass's masks alone: a target is
// discarded where its attachment neither stores nor resolves into it; a multisampled float resolve moves both targets
// to the software end of tile, which then leaves to the late decisions those whose store is open; and once a kept
// target lies in the spill area, the software end of tile takes every kept target and every open store.
TEST_F(FramebufferPrograms, EndOfTileKeysFollowThePassesStoresOverRandomPasses) {
    // A fixed seed gives the same 400 passes in each run, so a failing round can be found again by
    // its traced number.
    std::mt19937 random(7);
    const Store stores[] = {Store::DontCare, Store::Store, Store::MultisampleResolve, Store::StoreAndMultisampleResolve,
                            Store::Unknown};
    const Format formats[] = {Format::R32Float, Format::RGBA8Unorm, Format::RGBA32Float, Format::RG16Float};
    unsigned softwarePasses = 0, spilledPasses = 0;
    for (unsigned round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        pass = {};
        const unsigned samples = random() % 2 ? 4 : 1;
        pass.nativeSamplePositions = random() % 4 == 0;
        const bool wide = random() % 2;  // enough float attachments to spill, most often
        const unsigned count = wide ? 5 + random() % 4 : 1 + random() % 6;
        std::array<bool, 8> hasResolveTexture{}, isFloat32{};
        for (unsigned index = 0; index < count; ++index) {
            if (random() % 5 == 0) continue;
            const Format format = wide && random() % 4 ? Format::RGBA32Float : formats[random() % 4];
            isFloat32[index] = format == Format::R32Float || format == Format::RGBA32Float;
            hasResolveTexture[index] = samples > 1 && random() % 2;
            attach(pass.colorAttachments[index], target(format, samples), Load::Clear, stores[random() % 5],
                   hasResolveTexture[index] ? std::optional(target(format)) : std::nullopt);
        }
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);
        const AttachmentMasks& masks = framebuffer->masks();

        Targets hardware, software;
        bool spills = false;
        forEachSetBit(masks.present & kColorAttachmentBits, [&](unsigned index) {
            const uint32_t bit = 1u << index;
            const uint16_t color = bit, resolve = bit << 8;
            // A resolve without a store skips the colour target, and a store without a resolve
            // skips the resolve target; a discarded attachment skips both. Attachment 2, for
            // example, has the targets 0x0004 and 0x0400.
            const bool skipsStore = ((masks.resolve & ~masks.store) | masks.discard) & bit;
            const bool skipsResolve = ((masks.store & ~masks.resolve) | masks.discard) & bit;
            const bool isOpen = masks.unknownStore & bit;
            uint16_t written = color, discarded = skipsStore ? color : 0;
            // With native sample positions a multisampled attachment has a resolve target in the
            // key even if no resolve texture is attached.
            if (hasResolveTexture[index] || (samples > 1 && pass.nativeSamplePositions)) {
                written |= resolve;
                if (skipsResolve) discarded |= resolve;
                // The software sets take the targets before the hardware's discards are widened.
                // If the store is known, the hardware program discards both targets; if it is
                // open, the software program leaves them to the late decisions.
                if (isFloat32[index] && samples > 1 && !skipsResolve) {
                    software.written |= written;
                    software.discarded |= discarded;
                    (isOpen ? software.unknownStore : discarded) |= written;
                }
            }
            hardware.written |= written;
            hardware.discarded |= discarded;
            if (isOpen) hardware.unknownStore |= written;
            // An offset at or beyond the imageblock's bytes lies in the spill area. An attachment
            // whose targets are all discarded does not count, since nothing of it has to be kept.
            const uint32_t offset =
                ZVCDrawBuffer::kOutputPartitionOffset.get(framebuffer->drawBufferState().encoded[index]);
            spills |= discarded != written && offset >= framebuffer->imageblockBytes();
        });
        if (spills) {
            ++spilledPasses;
            // These two read the hardware sets and so have to come before the hardware program is
            // made to discard everything it writes.
            software.unknownStore |= hardware.unknownStore;
            software.written |= hardware.written & ~hardware.discarded;
            hardware = {.written = hardware.written, .discarded = hardware.written};
        }
        // Kept targets in the low half and open ones in the upper: 0x0F0F written, 0x0505
        // discarded and 0x0A0A open give 0x0A0A0A0A.
        const auto storeWord = [](const Targets& targets) {
            return uint32_t(targets.written & ~targets.discarded) | uint32_t(targets.written & targets.unknownStore)
                                                                        << 16;
        };

        const EndOfTileProgramKey& final = framebuffer->finalEndOfTileKey();
        EXPECT_EQ(final.targets, hardware);
        EXPECT_EQ(final.state.flags, storeWord(hardware) | uint64_t{framebuffer->colorSampleCount()} << 32 |
                                         uint64_t{framebuffer->imageblockBytes()} << 36 | uint64_t{0x40} << 48);
        const EndOfTileProgramKey& split = framebuffer->splitEndOfTileKey();
        // A split writes the colour targets alone, with nothing discarded, resolved or left open,
        // so that the pass can load them again when it resumes.
        const Targets splitTargets{.written = static_cast<uint16_t>(hardware.written & 0xFF)};
        EXPECT_EQ(split.targets, splitTargets);
        EXPECT_EQ(split.state.flags & 0xFFFF'FFFF, storeWord(splitTargets));
        EXPECT_EQ(split.state.words, final.state.words);

        ASSERT_EQ(software.written != 0, framebuffer->softwareEndOfTileVariant() != nullptr);
        if (software.written == 0) continue;
        ++softwarePasses;
        // The software key differs from the hardware key in its targets, in the store word and in
        // the bit 0x80 << 48, which tells the two programs apart.
        EndOfTileProgramKey softwareKey = final;
        softwareKey.targets = software;
        softwareKey.state.flags = (final.state.flags & ~0xFFFF'FFFFull) | storeWord(software) | uint64_t{0x80} << 48;
        EXPECT_EQ(&core().driverPrograms().findOrCreateSWEndOfTileVariant(softwareKey, {}, 0),
                  framebuffer->softwareEndOfTileVariant());
    }
    // Guards against a test that passes because the random draws seldom reach the software or the
    // spilling case.
    EXPECT_GT(softwarePasses, 100u);
    EXPECT_GT(spilledPasses, 50u);
}

// The load and store programs find the imageblock's size beside the spill area, whether or not anything spills there.
TEST_F(FramebufferPrograms, TheProgramsAreToldTheImageblockBytesWhetherOrNotAnythingSpills) {
    struct Case {
        Format format;
        unsigned attachments;
        uint64_t sampleLength;
        uint32_t imageblockBytes, bytesPerTile;  // a spill buffer exactly when bytes per tile are not 0
    };
    // Four attachments of 4 bytes make 16. An asked sample length of 40 is larger and wins. Five
    // of 16 bytes ask for 80: the block stops at 64, and the other 16 bytes a pixel go to the
    // spill area.
    const Case cases[] = {
        {Format::RGBA8Unorm, 4, 0, 16, 0},
        {Format::RGBA8Unorm, 4, 40, 40, 0},
        {Format::RGBA32Float, 5, 0, 64, 32 * 16 * 16},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(&row - cases);
        pass = {};
        pass.imageblockSampleLength = row.sampleLength;
        for (unsigned index = 0; index < row.attachments; ++index) {
            attach(pass.colorAttachments[index], target(row.format), Load::Clear, Store::Store);
        }
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);
        for (const TileSpillArea& area :
             {framebuffer->backgroundDriverArguments().spillArea, framebuffer->endOfTileArguments().spillArea}) {
            EXPECT_EQ(area.imageblockBytes, row.imageblockBytes);
            EXPECT_EQ(area.bytesPerTile, row.bytesPerTile);
            EXPECT_EQ(area.address != 0, row.bytesPerTile != 0);
        }
    }
}

TEST_F(FramebufferFastClear, NeedsCompressedTargetsWhoseClearsAreAllThereIs) {
    // Each call starts from a pass that allows the conversion and applies one change, so a refusal
    // can be put down to that change.
    const auto allows = [&](auto change, uint32_t patchMode = 0) {
        pass = {};
        attach(color, target(Format::RGBA8Unorm, 4), Load::Clear, Store::MultisampleResolve,
               target(Format::RGBA8Unorm));
        change();
        return build(FramebufferDriverConfig(pass, {patchMode}))->isFastClearConversionAllowedForEmptyRender();
    };
    const auto setColor = [&](Format format, Store store, const NVXTextureDescriptor& resolve) {
        // Returns the change instead of attaching at once, because allows() empties the pass
        // before it calls change().
        return [=, this] { attach(color, target(format, 4), Load::Clear, store, resolve); };
    };
    EXPECT_TRUE(allows([] {}));
    EXPECT_FALSE(allows([&] { pass.renderTargetArrayLength = 2; }));
    EXPECT_FALSE(allows([&] { pass.disableFastClear = true; }));
    EXPECT_FALSE(allows([&] { color.storeAction = Store::DontCare; }));
    // An integer colour may be stored after a fast clear but not resolved; a resolve target also
    // has to share the attachment's format and be compressed itself.
    EXPECT_TRUE(allows(setColor(Format::RGBA8Uint, Store::Store, target(Format::RGBA8Uint))));
    EXPECT_FALSE(allows(setColor(Format::RGBA8Uint, Store::MultisampleResolve, target(Format::RGBA8Uint))));
    EXPECT_FALSE(allows(setColor(Format::RGBA8Unorm, Store::MultisampleResolve, target(Format::BGRA8Unorm))));
    EXPECT_FALSE(
        allows(setColor(Format::RGBA8Unorm, Store::MultisampleResolve, uncompressed(target(Format::RGBA8Unorm)))));
    // One attachment that cannot take part is enough to refuse: an uncompressed one or, below, one
    // that is loaded and resolved.
    EXPECT_FALSE(
        allows([&] { attach(depth, uncompressed(target(Format::Depth32Float, 4)), Load::Clear, Store::Store); }));
    EXPECT_FALSE(allows([&] {
        attach(pass.colorAttachments[1], target(Format::R8Unorm, 4), Load::Load, Store::MultisampleResolve,
               target(Format::R8Unorm));
    }));
    // No end-of-tile program makes a store that is still open as the pass ends, so an open store keeps the other
    // clears from converting no more than an unwanted one does.
    EXPECT_TRUE(allows([&] {
        attach(pass.colorAttachments[1], target(Format::RGBA8Unorm, 4), Load::Load, Store::Unknown,
               target(Format::RGBA8Unorm));
    }));
    // Under the compatibility modes every unwanted store begins open.
    EXPECT_TRUE(allows(
        [&] { attach(pass.colorAttachments[1], target(Format::RGBA8Unorm, 4), Load::Clear, Store::DontCare); }, 1));
}

TEST_F(FramebufferFastClear, GivesEachClearAsATexel) {
    attach(pass.colorAttachments[3], target(Format::RGBA8Sint), Load::Clear, Store::Store);
    pass.colorAttachments[3].clearColor = {-2, 1, 2, 3};
    attach(depth, target(Format::Depth16Unorm), Load::Clear, Store::Store);
    depth.clearDepth = 0.5;
    attach(stencil, target(Format::Depth32Stencil8), Load::Clear, Store::Store);
    stencil.clearStencil = 0x1234;
    const auto framebuffer = build();
    FastClearConfig config;
    framebuffer->populateFastClearConfig(config);

    std::vector<std::pair<uint32_t, uint32_t>> texelsAndPlanes;
    for (const auto& clear : config.attachments()) {
        std::array<uint8_t, kNVXMaxPackedColorBytes> texel;
        EXPECT_EQ(clear.makeClearBytes(texel), 4);
        EXPECT_FALSE(clear.images[FastClearConfig::kResolveTarget]);
        texelsAndPlanes.emplace_back(fieldAt<uint32_t>(texel, 0), clear.getTexturePlane(FastClearConfig::kAttachment));
    }
    using testing::Pair;
    // -2 is the byte 0xFE and comes first in memory, so as a little-endian word the colour reads
    // 0x030201FE. Half of 65,535 is 32,767.5, cut to 0x7FFF. The stencil keeps the low byte of
    // 0x1234 and names plane 1 of its combined texture.
    EXPECT_THAT(texelsAndPlanes, ElementsAre(Pair(0x030201FE, 0), Pair(0x7FFF, 0), Pair(0x34, 1)));
    // The record holds a 16-bit depth clear in steps of the format and not as a fraction: 32767,
    // where 0.5 was asked for.
    EXPECT_EQ(fieldAt<float>(recordOf(*framebuffer, {}, 0), 1560), 32767);
}

}  // namespace
