/*
 * Checks how fills of textures are split and recorded. The first tests are pure arithmetic: they
 * cut a region into whole macroblocks and border strips, and stretch a byte pattern to an element.
 * The rest record fills through the fixture's blit context, call commitAll, and then read the
 * resulting submission: the kind of each command, its launches and barriers in stream order, and
 * the use of resources. Expected values follow from the order of the fills, so adding or moving a
 * fill changes the checks after it.
 */
#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_fills.h"

#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/blit/blit_context_fixture.h"
#include "tests/encoders/blit/paged_texture.h"
#include "tests/encoders/common/framebuffer_fixture.h"
#include "tests/resources/texture_core_support.h"

namespace {

using Testing::CommandKind;
using Testing::Size3;

// Builds the geometry for the 16 by 16 macroblocks that all the expected numbers below assume;
// coverage multiplies by the same 16, so both must change together.
CompressedFillGeometry geometryOf(uint32_t levelWidth, uint32_t levelHeight, NVXRegion region) {
    return CompressedFillGeometry::of({.macroblockWidth = 16,
                                       .macroblockHeight = 16,
                                       .levelWidth = levelWidth,
                                       .levelHeight = levelHeight,
                                       .x = uint32_t(region.origin.x),
                                       .y = uint32_t(region.origin.y),
                                       .width = uint32_t(region.size.width),
                                       .height = uint32_t(region.size.height)});
}

// How often the interior and the strips together cover each pixel of a level.
std::vector<int> coverage(const CompressedFillGeometry& geometry, uint32_t levelWidth, uint32_t levelHeight) {
    std::vector<int> counts(size_t{levelWidth} * levelHeight);
    // Clips to the level because whole macroblocks may reach past its edge: three columns span 48
    // pixels of a level 40 wide. Without the clip the extra pixels would be counted in the next
    // row, or beyond the end of the vector.
    const auto paint = [&](uint32_t x0, uint32_t y0, uint32_t width, uint32_t height) {
        for (uint32_t y = y0; y < std::min(y0 + height, levelHeight); ++y)
            for (uint32_t x = x0; x < std::min(x0 + width, levelWidth); ++x) ++counts[size_t{y} * levelWidth + x];
    };
    // Strips count unless the region consists of whole macroblocks alone. A region with no
    // interior has to be covered by its strips entirely.
    if (!geometry.regionIsInterior || !geometry.hasInterior()) {
        for (const BlitRegion& strip : geometry.borderStrips())
            paint(strip.destinationX, strip.destinationY, strip.width, strip.height);
    }
    // The interior is held in macroblocks, hence the factor 16 to get pixels.
    if (geometry.hasInterior())
        paint(geometry.firstColumn * 16, geometry.firstRow * 16, geometry.interiorWidth * 16,
              geometry.interiorHeight * 16);
    return counts;
}

TEST(CompressedFills, StripsAndWholeMacroblocksCoverTheRegionOnceAndNothingElse) {
    const CompressedFillGeometry geometry = geometryOf(64, 64, NVXRegionMake2D(5, 3, 40, 30));
    EXPECT_EQ(std::tuple(geometry.firstColumn, geometry.firstRow, geometry.interiorWidth, geometry.interiorHeight),
              std::tuple(1u, 1u, 1u, 1u));
    EXPECT_FALSE(geometry.regionIsInterior);
    // The top and bottom strips take the full width of 40; the left and right ones take only the
    // 16 lines of the interior, so no corner is covered twice. Left is 16 - 5 = 11 wide, right 45
    // - 32 = 13, top 16 - 3 = 13 high and bottom 33 - 32 = 1.
    EXPECT_THAT(geometry.borderStrips(),
                ElementsAre(BlitRegion{.width = 40, .height = 13, .destinationX = 5, .destinationY = 3},
                            BlitRegion{.width = 40, .height = 1, .destinationX = 5, .destinationY = 32},
                            BlitRegion{.width = 11, .height = 16, .destinationX = 5, .destinationY = 16},
                            BlitRegion{.width = 13, .height = 16, .destinationX = 32, .destinationY = 16}));

    // The same for regions of all kinds, odd level sizes included.
    for (const auto& [levelWidth, levelHeight, region] :
         {std::tuple{64u, 64u, NVXRegionMake2D(5, 3, 40, 30)}, std::tuple{40u, 40u, NVXRegionMake2D(0, 0, 40, 40)},
          std::tuple{40u, 40u, NVXRegionMake2D(7, 20, 33, 20)}, std::tuple{64u, 64u, NVXRegionMake2D(2, 9, 4, 50)},
          std::tuple{37u, 53u, NVXRegionMake2D(16, 0, 21, 17)}, std::tuple{64u, 64u, NVXRegionMake2D(16, 16, 16, 1)}}) {
        // The cases include regions that end at a level edge in the middle of a macroblock, a tall
        // one 4 pixels wide that holds no whole macroblock, and one that starts on a macroblock
        // corner but is a single line high.
        const CompressedFillGeometry parts = geometryOf(levelWidth, levelHeight, region);
        const std::vector<int> counts = coverage(parts, levelWidth, levelHeight);
        for (uint32_t y = 0; y < levelHeight; ++y) {
            for (uint32_t x = 0; x < levelWidth; ++x) {
                const bool inside = x >= region.origin.x && x < region.origin.x + region.size.width &&
                                    y >= region.origin.y && y < region.origin.y + region.size.height;
                // A 0 inside the region is a gap, a 2 an overlap between parts, and a 1 outside it
                // a stray write. The assertion ends the test at the first wrong pixel instead of
                // reporting each one.
                ASSERT_EQ(counts[size_t{y} * levelWidth + x], inside ? 1 : 0)
                    << x << ", " << y << " of " << region.origin.x << ", " << region.origin.y;
            }
        }
    }
}

TEST(CompressedFills, AWholeOddLevelIsAllInteriorAndASmallRegionAllStrip) {
    // 40 pixels are two and a half macroblocks, rounded up to 3 each way. A macroblock cut off by
    // the level's edge still counts as whole, as no pixel of the level in it is left out.
    const CompressedFillGeometry whole = geometryOf(40, 40, NVXRegionMake2D(0, 0, 40, 40));
    EXPECT_EQ(std::tuple(whole.columns, whole.rows, whole.interiorWidth, whole.interiorHeight),
              std::tuple(3u, 3u, 3u, 3u));
    EXPECT_TRUE(whole.regionIsInterior);

    // Spans x 2 to 5, inside the first macroblock column, so the full height of 64 does not help:
    // the one strip is the region itself.
    const CompressedFillGeometry small = geometryOf(64, 64, NVXRegionMake2D(2, 0, 4, 64));
    EXPECT_FALSE(small.hasInterior());
    EXPECT_THAT(small.borderStrips(),
                ElementsAre(BlitRegion{.width = 4, .height = 64, .destinationX = 2, .destinationY = 0}));
}

TEST(CompressedFills, PatternsAreRepeatedOrCutToTheElement) {
    const std::array<uint8_t, 2> two{1, 2};
    EXPECT_THAT(ElementPattern(two, 8).bytes(), ElementsAre(1, 2, 1, 2, 1, 2, 1, 2));
    const std::array<uint8_t, 3> three{7, 8, 9};
    // An element that is no multiple of the pattern ends partway through a repeat: 7, 8, 9 and
    // then 7 again.
    EXPECT_THAT(ElementPattern(three, 4).bytes(), ElementsAre(7, 8, 9, 7));
    const std::array<uint8_t, 6> six{1, 2, 3, 4, 5, 6};
    EXPECT_THAT(ElementPattern(six, 4).bytes(), ElementsAre(1, 2, 3, 4));
}

// Starts the blits in its constructor, so each test can record fills at once and then has to call
// commitAll to see the commands.
class LegacyFills : public BlitContextFixture<FramebufferFixture, LegacyBlitContext> {
protected:
    LegacyFills() {
        core().setupDeferred();
        beginBlits();
    }
};

TEST_F(LegacyFills, ATextureBufferFillsTheBytesOfItsTexels) {
    // Has to run before the fills, since the kernel requests read at the end are those logged from
    // here on.
    compiler().startLog();
    const Ref<NVXBuffer> storage = newBuffer(4096);
    const Ref<NVXTexture> texels = storage->newTextureWithDescriptor(
        {.textureType = NVXTextureType::TypeTextureBuffer, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 256}, 0,
        1024);
    ASSERT_TRUE(texels);
    // One pattern covers exactly one 4-byte texel, so texel x starts at byte 4x: x 10 with width 5
    // gives bytes 40 to 59. The slice 3, level 2 and the y and z parts of the first region leave
    // no trace in the expected launches.
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    // Bytes 40 to 59: 8 bytes up to a 16-byte boundary, then 12 more.
    blits->fillTexture(*texels, 3, 2, {{10, 5, 6}, {5, 7, 9}}, pattern);
    // Bytes 8 to 107: 8, five blocks of 16, then 12.
    blits->fillTexture(*texels, 0, 0, {{2, 0, 0}, {25, 1, 1}}, pattern);

    const Testing::Command command = commitAll().commands.at(0);
    // The splits below are counted from byte 0 of the buffer, which matches 16-byte boundaries of
    // the address only if the buffer itself starts on one.
    ASSERT_EQ(storage->gpuAddress() % 16, 0u);
    std::vector<Size3> grids;
    for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid);
    // The first fill has no whole block between bytes 48 and 59, so it gives two launches, 8 and
    // 12. The second runs 8 bytes to 16, five blocks to 96, and 12 bytes to 108.
    EXPECT_THAT(grids, ElementsAre(Size3{8, 1, 1}, Size3{12, 1, 1}, Size3{8, 1, 1}, Size3{5, 1, 1}, Size3{12, 1, 1}));
    EXPECT_EQ(command.usageOf(storage->gpuAddress()), ResourceUsage::kReadWrite);
    // Only the byte kernel is told that the pattern is longer than a byte; the body moves 16-byte blocks of it.
    std::vector<uint32_t> selectors;
    for (const auto& request : compiler().requests(_ZVCStreamToken::BlitCompute))
        selectors.push_back(request.keyWords.at(14));
    // Five launches but two requests: the four byte launches share one kernel and the block launch
    // has its own.
    EXPECT_THAT(selectors, testing::UnorderedElementsAre(0x800106u, 0xF06u));
}

// An empty region is filled by nothing: no compute blit with an empty threadgroup, no render blit of an empty area.
TEST_F(LegacyFills, AnEmptyRegionRecordsNoBlit) {
    NVXTextureDescriptor compressed = target(Format::RGBA8Unorm, 1);
    compressed.width = compressed.height = 64;
    const Ref<NVXTexture> macroblocks = device().newTextureWithDescriptor(compressed);
    ASSERT_TRUE(macroblocks && ZVKTexture::implOf(*macroblocks).compressionMetadata);
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    NVXTextureDescriptor samples = target(Format::RGBA8Unorm, 4);
    samples.compressionType = NVXTextureCompressionType::Disabled;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(samples);
    const std::array<uint8_t, 1> pattern{0x5A};
    // The three textures stand for the different ways a fill can go: compressed macroblocks, plain
    // texels and multisampled rendering. Each is given zero width, zero height, and both at once.
    for (NVXTexture* texture : {macroblocks.get(), plain.get(), multisampled.get()}) {
        blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(2, 3, 0, 5), pattern);
        blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(2, 3, 4, 0), pattern);
        // At the level's far corner, which a drawn area would start at.
        blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(64, 64, 0, 0), pattern);
    }
    const Testing::Submission submission = commitAll();
    // Commands as such are allowed here; what counts is that none renders and none launches
    // anything.
    for (const Testing::Command& command : submission.commands) {
        EXPECT_NE(command.kind, CommandKind::FastRender);
        EXPECT_THAT(command.stream.launches, testing::IsEmpty());
    }
}

TEST_F(LegacyFills, BorderStripsOfACompressedLevelAreDrawnAndMultisampledLevelsRendered) {
    NVXTextureDescriptor compressed = target(Format::RGBA8Unorm, 1);
    compressed.width = compressed.height = 64;
    const Ref<NVXTexture> level = device().newTextureWithDescriptor(compressed);
    ASSERT_TRUE(level && ZVKTexture::implOf(*level).compressionMetadata);
    const std::array<uint8_t, 1> pattern{0x5A};
    // Columns 2 to 5 and rows 3 to 7 lie within one macroblock, so there is no interior to clear
    // and the whole region is a single strip, hence a single render command.
    blits->fillTexture(*level, 0, 0, NVXRegionMake2D(2, 3, 4, 5), pattern);

    NVXTextureDescriptor samples = target(Format::RGBA8Unorm, 4);
    samples.compressionType = NVXTextureCompressionType::Disabled;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(samples);
    ASSERT_TRUE(multisampled && !ZVKTexture::implOf(*multisampled).compressionMetadata);
    blits->fillTexture(*multisampled, 0, 0, NVXRegionMake2D(0, 0, 8, 8), pattern);

    const Testing::Submission submission = commitAll();
    // One command for each fill, in the order recorded, which the pairs below rely on.
    ASSERT_EQ(submission.commands.size(), 2u);
    for (const auto& [command, texture] :
         {std::pair{submission.commands[0], level}, std::pair{submission.commands[1], multisampled}}) {
        EXPECT_EQ(command.kind, CommandKind::FastRender);
        EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*texture).gpuAddress), ResourceUsage::kRenderTarget);
    }
}

}  // namespace

namespace {

TEST_F(LegacyFills, WholeMacroblocksAreClearedWithTheirMetadataFirstAndOneBarrierAfter) {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm, 1);
    descriptor.width = descriptor.height = 40;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Texture& core = ZVKTexture::implOf(*texture);
    ASSERT_TRUE(core.compressionMetadata);
    ASSERT_EQ(core.getMacroblockDimensions().width, 16u);
    // With 4 bytes the pattern fills the texel exactly, so it is neither repeated nor cut.
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(0, 0, 40, 40), pattern);
    // The example's strips go first, each drawn; its interior is one macroblock.
    blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(5, 3, 30, 30), pattern);

    const Testing::Submission submission = commitAll();
    std::vector<CommandKind> kinds;
    for (const Testing::Command& command : submission.commands) kinds.push_back(command.kind);
    // The first compute command is the fill of the whole level, which has no strips. The second
    // fill covers x 5 to 34 and y 3 to 32, giving strips of 13 lines above, 1 line below, 11
    // columns left and 3 right: four renders, then the compute command for the macroblock at 16 to
    // 31.
    EXPECT_THAT(kinds, ElementsAre(CommandKind::Compute, CommandKind::FastRender, CommandKind::FastRender,
                                   CommandKind::FastRender, CommandKind::FastRender, CommandKind::Compute));
    // A 4-byte texel needs two data threads for each macroblock column.
    for (const auto& [command, columns] :
         {std::pair{submission.commands[0], 3u}, std::pair{submission.commands[5], 1u}}) {
        std::vector<std::pair<Size3, Size3>> launches;
        for (const Testing::Launch& launch : command.stream.launches)
            launches.emplace_back(launch.grid, launch.threadgroup);
        // Both areas are square, 3 by 3 and 1 by 1 macroblocks, so one number serves for both.
        const uint32_t rows = columns;
        // The metadata launch has one thread for each macroblock column, the data launch two: 3 by
        // 3 and then 6 by 3 for the whole level, 1 by 1 and then 2 by 1 for the interior.
        EXPECT_THAT(launches, ElementsAre(std::pair{Size3{columns, rows, 1}, Size3{32, 1, 1}},
                                          std::pair{Size3{2 * columns, rows, 1}, Size3{32, 1, 1}}));
        // A single barrier in the command means that the metadata and data launches have none of
        // their own.
        EXPECT_EQ(command.stream.recordsOf(Testing::RecordKind::Barrier).size(), 1u);
        EXPECT_EQ(command.usageOf(core.gpuAddress), ResourceUsage::kReadWrite);
    }
}

}  // namespace

namespace {

// A pool that cannot grow moves a fast clear into a fresh command; the clears before it stay where they are.
TEST_F(LegacyFills, ARefusedGrowthMovesAFastClearIntoAFreshCommand) {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm, 1);
    descriptor.width = descriptor.height = 40;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    constexpr size_t kFills = 300;
    blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(0, 0, 40, 40), pattern);
    // Armed only after the first fill, so the command already holds work when the refusal comes.
    failAllocation(1);
    for (size_t i = 1; i < kFills; ++i) blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(0, 0, 40, 40), pattern);

    const Testing::Submission submission = commitAll();
    EXPECT_EQ(submission.commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        launches += command.stream.launches.size();
    }
    // Two launches for each fill, metadata and data, make 600 over both commands. Fewer would mean
    // a fill lost in the move, more that part of one was recorded twice.
    EXPECT_EQ(launches, 2 * kFills);
}

}  // namespace

namespace {

// Each fill writes the texels of the one before it, so every launch but the first of a command follows a barrier,
// also where a refused growth moved a fill into a fresh command.
TEST_F(LegacyFills, ATexelFillThatMovesToAFreshCommandKeepsItsRangesThere) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    constexpr size_t kFills = 300;
    blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(2, 3, 8, 5), pattern);
    failAllocation(1);
    // The same region each time, so that each fill conflicts with the one before it.
    for (size_t i = 1; i < kFills; ++i) blits->fillTexture(*texture, 0, 0, NVXRegionMake2D(2, 3, 8, 5), pattern);

    const Testing::Submission submission = commitAll();
    EXPECT_EQ(submission.commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        // Reset for each command, because the first launch of a fresh command needs no barrier in
        // its own stream.
        bool launched = false, barrier = false;
        for (const Testing::StreamRecord& record : command.stream.records) {
            if (record.kind == Testing::RecordKind::Barrier) barrier = true;
            if (record.kind != Testing::RecordKind::Launch) continue;
            EXPECT_TRUE(!launched || barrier) << "launch " << launches;
            launched = true;
            // Cleared after each launch, so one barrier cannot vouch for two later launches.
            barrier = false;
            ++launches;
        }
    }
    EXPECT_EQ(launches, kFills);
}

// After a texture blit that asks for one, the barrier word: the one for non-coherent caches where the GPU has them,
// else the one that the blit's third option asks for, else the plain one.
TEST_F(LegacyFills, TheBarrierAfterATextureBlitFollowsTheCachesAndTheThirdOption) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    const Texture& view = ZVKTexture::implOf(*texture);
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    const BlitRegion region{.width = 8, .height = 8};
    for (const bool option : {false, true}) {
        // Calls the blit directly rather than through fillTexture, which lets the test choose the
        // flag and ask for the barrier after the launch.
        blits->blitCDM({.destinationResources = *texture,
                        .destination = &view,
                        .flags = option ? BlitFlags::of({eZVKBlitFlags::ThirdKernelOption}) : BlitFlags{},
                        .region = &region,
                        .bytesPerElement = 4,
                        .pattern = pattern,
                        .barrierMode = BlitDispatchContext::BarrierMode::After});
    }

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    std::vector<uint32_t> barriers;
    const std::vector<Testing::StreamRecord>& records = submission.commands[0].stream.records;
    // Only a barrier directly behind a launch is taken, so others in the stream do not count.
    // Comparing i + 1 with the size also keeps an empty stream from wrapping around.
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (records[i].kind == Testing::RecordKind::Launch && records[i + 1].kind == Testing::RecordKind::Barrier)
            barriers.push_back(records[i + 1].words.at(0));
    }
    const bool l2s = core().constants().hasMultipleNonCoherentL2s;
    // The first entry is the blit without the option, the second the one with it. With
    // non-coherent caches both words are the same, as the caches take precedence over the option.
    EXPECT_THAT(barriers, ElementsAre(l2s ? 0x6000017Cu : 0x60000160u, l2s ? 0x6000017Cu : 0x60001560u));
}

}  // namespace

namespace {

// A texel fill of a sparse texture tests no ranges: it waits for all earlier writes at once, widens to whole pages,
// and a barrier after it orders what follows, so the next fill waits for nothing and the one after that for it.
TEST_F(LegacyFills, ASparseFillWaitsForEverythingBeforeAndEndsWithABarrier) {
    const Testing::PagedTexture paged = Testing::newPagedTexture(device());
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    ASSERT_TRUE(paged.texture && plain);
    const std::array<uint8_t, 4> pattern{1, 2, 3, 4};
    blits->fillTexture(*plain, 0, 0, NVXRegionMake2D(0, 0, 8, 8), pattern);
    // The sparse fill writes another texture than the fill before it, so the barrier in front of
    // it cannot come from overlapping ranges.
    blits->fillTexture(*paged.texture, 0, 0, NVXRegionMake2D(3, 3, 8, 8), pattern);
    // Overlaps the first plain fill, yet needs no barrier of its own because the one ending the
    // sparse fill already lies between them. The last fill overlaps this one and does need one.
    blits->fillTexture(*plain, 0, 0, NVXRegionMake2D(0, 0, 8, 8), pattern);
    blits->fillTexture(*plain, 0, 0, NVXRegionMake2D(0, 0, 8, 8), pattern);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Stream& stream = submission.commands[0].stream;
    using enum Testing::RecordKind;
    std::vector<Testing::RecordKind> kinds;
    for (const Testing::StreamRecord& record : stream.records) kinds.push_back(record.kind);
    // Keeps the range of seven records below within the vector; whatever the stream holds after
    // the fourth launch is left unchecked.
    ASSERT_GE(kinds.size(), 7u);
    EXPECT_THAT(std::vector(kinds.begin(), kinds.begin() + 7),
                ElementsAre(Launch, Barrier, Launch, Barrier, Launch, Barrier, Launch));
    ASSERT_EQ(stream.launches.size(), 4u);
    // The second launch is the sparse fill. It was asked for 8 by 8 texels starting at 3, 3 and
    // grew to 16 by 16.
    EXPECT_EQ(stream.launches[1].grid, (Size3{16, 16, 1}));
}

}  // namespace
