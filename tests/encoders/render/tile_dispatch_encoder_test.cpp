/*
 * Checks how the tile dispatch encoder turns pixel regions and a thread size into a grid of tiles.
 * The fixture builds one framebuffer and, on top of it, the context, state loader and encoder that
 * borrow from each other. Each test then calls setRegions or setIndirectRegions and compares the
 * returned shape, with its tile count, vertex count and program key, against the entries left in
 * the driver table. The encoder keeps its table between calls, so a test that calls it twice also
 * sees what the second call resets or leaves standing.
 */
#include "encoders/render/zvka_tile_dispatch_encoder.h"

#include "encoders/common/zvka_context_common.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using Key = TileDispatchVertexProgramKey;
// What setRegions takes off each extent, while setIndirectRegions leaves it out. The power of two
// keeps values such as 128 - 1/256 exact in a float, so the tests can compare with EXPECT_EQ.
constexpr float kMargin = 1.0f / 256;

// A pass of 256 x 128 pixels in tiles of 32 x 32.
class TileDispatchGrid : public FramebufferFixture {
protected:
    // The order matters: the target is attached before the framebuffer is built from the pass, and
    // the encoder comes last because its target names all the others.
    TileDispatchGrid() {
        attach(color, target(Format::RGBA8Unorm), Load::Load, Store::Store);
        framebuffer = build();
        context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
        loader.emplace(*context, *framebuffer, false);
        encoder.emplace(TileDispatchTarget{*context, *loader, *framebuffer, spill, primitives});
    }

    // A reference into the encoder's live table, so it shows whatever the latest call wrote.
    const TileDispatchRegions& regions() const { return encoder->driverTable().regions; }

    std::unique_ptr<Framebuffer> framebuffer;
    // The render encoders' pools on the command buffer's GPU, which the context borrows.
    const DataBufferConfigs& renderConfigs() {
        if (!configs) configs = RenderUSCStateLoader::dataBufferConfigs(commandBuffer->impl().device.gpu());
        return *configs;
    }
    std::optional<DataBufferConfigs> configs;
    // Declared after the configs it borrows and before the loader and encoder that use it, since
    // members are destroyed in reverse order.
    std::optional<ContextCommon> context;
    std::optional<RenderUSCStateLoader> loader;
    SpillInfoGen2 spill;
    uint32_t primitives = 0;
    std::optional<RenderTileDispatchEncoderGen2> encoder;
};

TEST_F(TileDispatchGrid, CountsEveryTileThatARegionTouches) {
    ASSERT_EQ(framebuffer->tileWidth(), 32);
    // The end of a region is exclusive: 31 + 33 ends at 64 and touches tiles 0 and 1, while 31 +
    // 34 ends at 65 and reaches tile 2 as well. An empty region still gets its first tile, 64 / 32
    // = 2, with a count of 0.
    const struct {
        uint64_t origin, length;
        uint32_t first, count;
    } cases[] = {{40, 8, 1, 1}, {30, 4, 0, 2}, {0, 256, 0, 8}, {64, 0, 2, 0}, {31, 33, 0, 2}, {31, 34, 0, 3}};
    for (const auto& c : cases) {
        // The same span serves both axes. The 256 case therefore expects 8 rows although the pass
        // is only 4 tiles high: regions are not clipped to the framebuffer here.
        const NVXRegion region{{c.origin, c.origin, 0}, {c.length, c.length, 1}};
        const TileDispatchShape shape = encoder->setRegions({8, 8, 1}, {&region, 1}, std::nullopt);
        EXPECT_EQ(regions().firstColumn[0], c.first) << c.origin << " " << c.length;
        EXPECT_EQ(regions().tileCountX[0], c.count) << c.origin << " " << c.length;
        EXPECT_EQ(regions().firstRow[0], c.first);
        EXPECT_EQ(regions().tileCountY[0], c.count);
        EXPECT_EQ(shape.maxTileCount, c.count * c.count);
    }
}

TEST_F(TileDispatchGrid, AWholeTileOfThreadsTakesOneTriangle) {
    const NVXRegion region{{0, 0, 0}, {100, 70, 1}};
    const TileDispatchShape whole = encoder->setRegions({32, 32, 1}, {&region, 1}, std::nullopt);
    EXPECT_TRUE(whole.isFullTile);
    EXPECT_EQ(whole.vertexCount(), 3);
    EXPECT_EQ(whole.key.state, 0);
    // 100 x 70 pixels touch 4 x 3 tiles, so the single triangle's extent is the whole grid, 128 x
    // 96, less the margin.
    EXPECT_EQ(regions().extentX[0], 128 - kMargin);
    EXPECT_EQ(regions().extentY[0], 96 - kMargin);
    EXPECT_EQ(encoder->driverTable().tileWidth, 32);

    const TileDispatchShape part = encoder->setRegions({16, 8, 1}, {&region, 1}, std::nullopt);
    EXPECT_FALSE(part.isFullTile);
    // Threads smaller than a tile need a triangle in each of the 4 x 3 tiles, and the extent
    // becomes that of the threads within one tile.
    EXPECT_EQ(part.vertexCount(), 3 * 4 * 3);
    EXPECT_EQ(regions().extentX[0], 16 - kMargin);
    EXPECT_EQ(regions().extentY[0], 8 - kMargin);
}

TEST_F(TileDispatchGrid, TwoRegionsAndALayerAreInTheKey) {
    const NVXRegion two[] = {{{0, 0, 0}, {32, 32, 1}}, {{64, 32, 0}, {64, 64, 1}}};
    const TileDispatchShape shape = encoder->setRegions({16, 16, 1}, two, 3);
    // The low bit marks the second region and the high bit the layer; the middle one belongs to
    // indirect regions.
    EXPECT_EQ(Key::kMode.get(shape.key.state), 0b101);
    EXPECT_EQ(encoder->driverTable().renderTargetArrayIndex, 3);
    EXPECT_EQ(regions().firstColumn[1], 2);
    EXPECT_EQ(regions().firstRow[1], 1);
    EXPECT_EQ(regions().tileCountX[1], 2);
    EXPECT_EQ(regions().tileCountY[1], 2);
    EXPECT_EQ(shape.vertexCount(), 3 * 4);  // from the larger region

    const TileDispatchShape one = encoder->setRegions({16, 16, 1}, {two, 1}, std::nullopt);
    EXPECT_EQ(Key::kMode.get(one.key.state), 0);
    // Leaving the layer out clears the 3 that the call before stored.
    EXPECT_EQ(encoder->driverTable().renderTargetArrayIndex, 0);
}

TEST_F(TileDispatchGrid, AWarpedDispatchHandsItsRegionsToTheGPU) {
    const NVXRegion region{{40, 0, 0}, {50, 64, 1}};
    TileDispatchRegions table;
    constexpr uint64_t kTableAddress = 0x12'3456'7890;
    const TileDispatchShape shape = encoder->setIndirectRegions({32, 32, 1}, {&region, 1}, 0, table, kTableAddress);
    // Layer 0 still sets the high bit: the key records that a layer was given, not its value.
    EXPECT_EQ(Key::kMode.get(shape.key.state), 0b110);
    // Unreduced extents, and room for a tile more in each direction.
    EXPECT_EQ(table.tileCountX[0], 2);
    EXPECT_EQ(table.tileCountY[0], 2);
    EXPECT_EQ(table.firstColumn[0], 1);
    EXPECT_EQ(table.extentX[0], 64);
    EXPECT_EQ(table.extentY[0], 64);
    // Pixels 40 to 90 touch 2 columns and 0 to 64 touch 2 rows; one more each way gives 3 x 3.
    EXPECT_EQ(shape.maxTileCount, 9);
    EXPECT_EQ(shape.vertexCount(), 3);
    // The encoder's own regions begin with the address of the caller's table.
    EXPECT_EQ(fieldAt<uint64_t>(regions(), 0), kTableAddress);

    const TileDispatchShape part = encoder->setIndirectRegions({8, 4, 1}, {&region, 1}, std::nullopt, table, 0);
    EXPECT_EQ(Key::kMode.get(part.key.state), 0b010);
    EXPECT_EQ(table.extentX[0], 8);
    EXPECT_EQ(table.extentY[0], 4);
    EXPECT_EQ(part.vertexCount(), 3 * 9);

    // Two regions ask for the same program.
    const NVXRegion two[] = {region, {{0, 0, 0}, {32, 32, 1}}};
    EXPECT_EQ(Key::kMode.get(encoder->setIndirectRegions({8, 4, 1}, two, 1, table, 0).key.state), 0b110);
    EXPECT_EQ(Key::kMode.get(encoder->setIndirectRegions({8, 4, 1}, two, std::nullopt, table, 0).key.state), 0b010);
}

// A warped dispatch hands its regions to the GPU in its table alone: of the encoder's own entries it rewrites only the
// table's address, and the rest keep what the dispatch before it wrote.
TEST_F(TileDispatchGrid, AWarpedDispatchWritesItsTilesIntoItsTableAlone) {
    const NVXRegion before{{0, 32, 0}, {64, 32, 1}};
    encoder->setRegions({8, 8, 1}, {&before, 1}, std::nullopt);
    const NVXRegion warped{{40, 64, 0}, {50, 64, 1}};
    TileDispatchRegions table;
    constexpr uint64_t kTableAddress = 0x12'3456'7890;
    encoder->setIndirectRegions({8, 8, 1}, {&warped, 1}, std::nullopt, table, kTableAddress);
    EXPECT_EQ(table.firstColumn[0], 1);
    EXPECT_EQ(table.firstRow[0], 2);
    EXPECT_EQ(table.tileCountX[0], 2);
    EXPECT_EQ(table.tileCountY[0], 2);

    EXPECT_EQ(fieldAt<uint64_t>(regions(), 0), kTableAddress);
    // The margin shows that this extent is still the one from setRegions; the indirect call would
    // have written a plain 8.
    EXPECT_EQ(regions().extentY[0], 8 - kMargin);
    EXPECT_EQ(regions().firstColumn[0], 0);
    EXPECT_EQ(regions().firstRow[0], 1);
    EXPECT_EQ(regions().tileCountX[0], 2);
    EXPECT_EQ(regions().tileCountY[0], 1);
}

}  // namespace
