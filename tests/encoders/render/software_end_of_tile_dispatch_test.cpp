#include "encoders/render/zvka_software_end_of_tile_dispatch.h"

#include "compiler/compiler_core.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "encoders/render/zvka_tile_dispatch_encoder.h"
#include "hardware/zvka_tile_dispatch_words.h"
#include "programs/zvka_software_end_of_tile_variant.h"
#include "tests/encoders/blit/driver_program_key.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using testing::ElementsAre;

class SoftwareEndOfTile : public FramebufferFixture {
protected:
    // A float target with four samples, which only the software program resolves.
    void attachFloatTarget(unsigned index, Store store) {
        attach(pass.colorAttachments[index], target(Format::R32Float, 4, layers), Load::Clear, store,
               target(Format::R32Float, 1, layers));
    }

    void build(uint32_t width, uint32_t height) {
        commandBuffer = newCommandBuffer();
        core().setupDeferred();
        pass.renderTargetArrayLength = layers;
        framebuffer = std::make_unique<Framebuffer>(core());
        ASSERT_TRUE(framebuffer->init(commandBuffer->impl(), FramebufferDriverConfig(pass), width, height));
        ASSERT_TRUE(framebuffer->softwareEndOfTileVariant());
        context.emplace(ContextCommon::Parameters{*commandBuffer, commandBuffer->impl(), renderConfigs()});
        loader.emplace(*context, *framebuffer, true);
        encoder.emplace(TileDispatchTarget{*context, *loader, *framebuffer, spill, primitives});
    }

    // The draws written, by the record that ends the stream.
    uint32_t dispatch(bool& split) {
        const uint8_t* streamStart = context->allocator.getPointer(Pool::VertexStream);
        RenderTileDispatchSWEndOfTile(*encoder).dispatch(record, split, &draws);
        const uint8_t* streamEnd = context->allocator.getPointer(Pool::VertexStream);
        if (streamEnd == streamStart) return 0;
        lastDraw = loadUnaligned<TileDispatchDrawRecord>(streamEnd - sizeof(TileDispatchDrawRecord));
        return draws;
    }

    uint64_t layers = 1;
    std::unique_ptr<Framebuffer> framebuffer;
    // The render encoders' pools on the command buffer's GPU, which the context borrows.
    const DataBufferConfigs& renderConfigs() {
        if (!configs) configs = RenderUSCStateLoader::dataBufferConfigs(commandBuffer->impl().device.gpu());
        return *configs;
    }
    std::optional<DataBufferConfigs> configs;
    std::optional<ContextCommon> context;
    std::optional<RenderUSCStateLoader> loader;
    SpillInfoGen2 spill;
    uint32_t primitives = 0;
    std::optional<RenderTileDispatchEncoderGen2> encoder;
    ZVKRenderCommandRec record{};
    uint32_t draws = 0;
    TileDispatchDrawRecord lastDraw;
};

TEST_F(SoftwareEndOfTile, CoversEveryTileOnceWithOneTriangleAPerLayer) {
    layers = 4;
    attachFloatTarget(0, Store::StoreAndMultisampleResolve);
    build(100, 70);
    ASSERT_EQ(std::pair(framebuffer->tileWidth(), framebuffer->tileHeight()), std::pair(32u, 16u));
    bool split = false;
    ASSERT_EQ(dispatch(split), 1);
    EXPECT_FALSE(split);

    // A partial column or row counts as a whole tile.
    const TileDispatchVertexDriverTable& grid = encoder->driverTable();
    EXPECT_EQ(std::pair(grid.tileWidth, grid.tileHeight), std::pair(32.0f, 16.0f));
    EXPECT_EQ(grid.regions.tileCountX[0], 4);
    EXPECT_EQ(grid.regions.tileCountY[0], 5);
    EXPECT_EQ(grid.regions.extentX[0], 128 - 1.0f / 256);
    EXPECT_EQ(grid.regions.extentY[0], 80 - 1.0f / 256);
    EXPECT_EQ(grid.regions.firstColumn[0] | grid.regions.firstRow[0] | grid.renderTargetArrayIndex, 0);

    EXPECT_EQ(lastDraw.control, 0x61C40D00);
    EXPECT_EQ(lastDraw.vertexCount, 3);
    EXPECT_EQ(lastDraw.instanceCount, 4);
    EXPECT_EQ(primitives, 4);

    // The scissor holds whole tiles.
    const auto scissor = loadUnaligned<std::array<uint32_t, 4>>(context->allocator.getPointer(Pool::Scissors) - 16);
    EXPECT_THAT(scissor, ElementsAre(128, 80, 0, 0x3F800000));
    const uint64_t reference = loadUnaligned<uint64_t>(context->allocator.getPointer(Pool::ISPIndices) - 8);
    EXPECT_EQ(reference, 0x100);  // the first record of its buffer

    std::vector<ProgramVariantType> written;
    for (const auto& entry : loader->tracker()->entries) written.push_back(entry.kind);
    EXPECT_THAT(written, ElementsAre(ProgramVariantType::TileDispatchVertex, ProgramVariantType::SoftwareEndOfTile));
    const uint32_t registers = framebuffer->softwareEndOfTileVariant()->figures().temporaryRegisterCount;
    ASSERT_GT(registers, 0u);
    EXPECT_EQ(encoder->registerHighWater(), registers);
}

// The encoder keeps the most registers that any software store program dispatched through it asked for: a dispatch
// raises the mark, and never lowers it.
TEST_F(SoftwareEndOfTile, TheRegisterMarkKeepsTheLargestCountOfTheProgramsDispatched) {
    attachFloatTarget(0, Store::StoreAndMultisampleResolve);
    build(64, 64);
    const uint32_t registers = framebuffer->softwareEndOfTileVariant()->figures().temporaryRegisterCount;
    ASSERT_GT(registers, 0u);
    encoder->raiseRegisterHighWater(registers + 5);
    bool split = false;
    ASSERT_EQ(dispatch(split), 1);
    EXPECT_EQ(encoder->registerHighWater(), registers + 5);
}

// The addresses inside its argument block that the program asks for go into the framebuffer's own table, from which
// the block is gathered: they are written first, so that the block holds them.
TEST_F(SoftwareEndOfTile, WritesTheBlocksOwnAddressesIntoTheFramebuffersTable) {
    attachFloatTarget(0, Store::MultisampleResolve);
    build(64, 64);
    const EndOfTileDriverArgumentTable& table = framebuffer->endOfTileArguments();
    const auto requested = [&] {
        return std::array{table.firstImageRegion, table.secondImageRegion, table.samplerRegion, table.uniformRegion};
    };
    ASSERT_THAT(requested(), ElementsAre(0, 0, 0, 0));
    const uint64_t block = context->allocator.getGPUAddress(loader->fragmentArgumentPool());
    bool split = false;
    ASSERT_EQ(dispatch(split), 1);
    const uint64_t blockEnd = context->allocator.getGPUAddress(loader->fragmentArgumentPool());
    ASSERT_GT(blockEnd, block);
    size_t written = 0;
    for (const uint64_t address : requested()) {
        if (address == 0) continue;
        ++written;
        EXPECT_GE(address, block);
        EXPECT_LT(address, blockEnd);
    }
    EXPECT_GT(written, 0u);

    // The block ends where the pool now stands; each address may lie at any 32-bit word of it.
    const uint32_t bytes = framebuffer->softwareEndOfTileVariant()->argumentBlockBytes();
    const uint8_t* gathered = context->allocator.getPointer(loader->fragmentArgumentPool()) - bytes;
    const auto holds = [&](uint64_t address) {
        for (uint32_t offset = 0; offset + 8 <= bytes; offset += 4) {
            if (loadUnaligned<uint64_t>(gathered + offset) == address) return true;
        }
        return false;
    };
    for (const uint64_t address : requested()) {
        if (address == 0) continue;
        EXPECT_TRUE(holds(address)) << std::hex << address << " was gathered before it was known";
    }
}

TEST_F(SoftwareEndOfTile, AStoreLeftOpenRunsOnlyWhenALateDecisionAsksForIt) {
    attachFloatTarget(1, Store::Unknown);
    build(256, 128);
    bool split = false;
    EXPECT_EQ(dispatch(split), 0);
    EXPECT_TRUE(loader->tracker()->entries.empty());

    framebuffer->setColorStoreAction(Store::MultisampleResolve, 1, false);
    EXPECT_EQ(framebuffer->endOfTileArguments().softwareLateStores, 0x0200);
    EXPECT_EQ(dispatch(split), 1);
    EXPECT_FALSE(split);
}

TEST_F(SoftwareEndOfTile, AFullResourceListSplitsThePassInsteadOfDrawing) {
    attachFloatTarget(0, Store::StoreAndMultisampleResolve);
    build(256, 128);
    context->kernelResourceList.setCapacity(0);
    bool split = false;
    EXPECT_EQ(dispatch(split), 0);
    EXPECT_TRUE(split);
    EXPECT_EQ(primitives, 0);
}

// The vertex program that places the store's tiles may spill too: what it needs goes into the command's spill buffer,
// as the store program's own needs do. Nothing after the store would write it.
TEST_F(SoftwareEndOfTile, ASpillingVertexProgramGetsItsSpillBufferInTheCommand) {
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
    attachFloatTarget(0, Store::StoreAndMultisampleResolve);
    build(64, 64);
    ASSERT_EQ(framebuffer->softwareEndOfTileVariant()->figures().spillBytes, 0u);
    bool split = false;
    const uint32_t drawn = dispatch(split);
    compiler().intercept(nullptr);
    ASSERT_EQ(built, 1u);
    ASSERT_EQ(drawn, 1u);
    EXPECT_NE(record.vertex.spill.utilityProgramAddress, 0u);
    EXPECT_FALSE(spill.changed());
}

}  // namespace
