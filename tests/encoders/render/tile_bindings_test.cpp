#include <nuvra/buffer.h>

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

}  // namespace
}  // namespace RenderTesting
