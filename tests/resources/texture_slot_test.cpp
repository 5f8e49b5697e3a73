/*
 * Checks how texture cores take slots in the image state pool, what they write there and when they
 * give the slots back. The cores are built straight from a Shape, without texture objects around
 * them. Many tests recognise a leaked or wrongly freed slot by the index that the next small
 * texture receives, so the order of building and destroying within a test matters.
 */
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "device/zvka_device_template.h"
#include "testing/device_fixture.h"
#include "tests/resources/texture_core_support.h"

namespace ZVK::TextureTesting {
namespace {

using PBEState = PBEStateEncoderGen8::StateFields;

class TextureSlots : public Testing::DeviceFixture {
protected:
    // The members below have their initialisers run before this body, so core is already bound
    // here.
    TextureSlots() { core.setupDeferred(); }

    uint64_t addressIn(uint32_t slot) { return (readState(slot).memory >> 2 & lowBits(36)) * 16; }
    ImageStateFields readState(uint32_t slot) { return pool.read<ImageStateFields>(slot, kImageReadTable); }

    W9X::Device& core = static_cast<ZVKW9XFamilyDevice&>(device()).core();
    // Declared after core, which its initialiser uses.
    Mempool& pool = core.statePools().imageStates;
};

TEST_F(TextureSlots, EachTextureKeepsItsWordsWhileThePoolGrows) {
    std::vector<Texture> textures;
    for (uint32_t i = 1; i <= 40; ++i) {
        textures.push_back(Shape(i, 7).build(&core));
        // The address comes only with bind, so it must reach the slot that build has already
        // filled. The vector also moves its textures as it grows, and each must keep its slot.
        textures.back().bind(nullptr, i * 0x10000);
    }
    for (const Texture& texture : textures) {
        const uint32_t slot = texture.textureID();
        EXPECT_EQ(readState(slot).shape >> 28, (texture.width - 1) | 6u << 14);
        EXPECT_EQ(addressIn(slot), texture.width * 0x10000);
        EXPECT_EQ(pool.read<PBEState>(slot, kImageWriteTable), texture.pbeState);
    }
}

TEST_F(TextureSlots, OnlyValidOrdinaryCoresTakeOneAndTheyGiveItBack) {
    const Texture invalid = Shape(96, 64, NVXPixelFormat::PVRTC4_RGB).build(&core);
    // Index 0 means that the core holds no slot.
    EXPECT_EQ(invalid.textureID(), 0u);
    {
        const Texture compressed = Shape(64, 64).compressed().build(&core);
        EXPECT_EQ(compressed.textureID(), 1u);
        // The blit view takes a slot of its own and returns it when the temporary dies.
        EXPECT_EQ(CompressionMetadataGen2::getTextureViewForBlit(compressed, 0, 0).textureID(), 2u);
    }
    const Texture next = Shape(8, 8).build(&core);
    EXPECT_EQ(next.textureID(), 1u);

    // A slot that was named stays out of the free list.
    EXPECT_EQ(Shape(8, 8).with(&Shape::requestedResourceIndex, 1).build(&core).textureID(), 1u);
    EXPECT_EQ(Shape(8, 8).build(&core).textureID(), 2u);
}

TEST_F(TextureSlots, FirstTierPublishesItsResidencyMapInTheNextSlot) {
    Texture texture = Shape(96, 128).used(NVXTextureUsage::ShaderWrite).placed(16384).build(&core);
    texture.residencyTexture->bind(nullptr, 0x50000);
    texture.bind(nullptr, 0x40000);

    const uint32_t slot = texture.textureID();
    EXPECT_EQ(pool.read<uint64_t>(slot, kImageExtraTable), uint64_t{slot + 1} << 32);
    EXPECT_EQ(addressIn(slot + 1), 0x50000u);
    EXPECT_EQ(pool.read<PBEState>(slot + 1, kImageWriteTable), core.nullImageState().write);
    // The part of the map in use: 96 x 128 pixels cover 1.5 x 2 tiles of 64 x 64 in a map of 2 x
    // 2, giving 0.75 and 1.
    EXPECT_EQ((pool.read<std::array<float, 2>>(slot + 1, kImageExtraTable)), (std::array{0.75f, 1.f}));
    EXPECT_EQ(Shape(8, 8).build(&core).textureID(), slot + 2);
}

TEST_F(TextureSlots, TextureWithoutASlotIsInvalid) {
    // The low 32 bits of 1 << 40 are all zero, so once narrowed the request would look like index
    // 0.
    const Texture texture = Shape(64, 64).compressed().with(&Shape::requestedResourceIndex, 1ull << 40).build(&core);
    EXPECT_FALSE(texture.valid);
    EXPECT_EQ(texture.format, &texFormatUnsupported);
    EXPECT_EQ(texture.compressionMetadata, nullptr);
}

// Rows make the residency map linear, and a linear map holds no volume: the texture is refused with its map, and
// holds neither its row nor its two slots.
TEST_F(TextureSlots, TextureRefusedWithItsResidencyMapGivesBackItsSlots) {
    {
        const Texture texture = Shape(64, 64, NVXPixelFormat::BC1_RGBA)
                                    .volume(4)
                                    .used(NVXTextureUsage::ShaderWrite)
                                    .placed(16384)
                                    .pitch(256)
                                    .build(&core);
        // The tier chosen stays readable after the refusal, which shows that the texture got as
        // far as needing a map.
        ASSERT_EQ(texture.sparseTier, SparseTier::ResidencyMap);
        EXPECT_FALSE(texture.valid);
        EXPECT_EQ(texture.format, &texFormatUnsupported);
        EXPECT_EQ(texture.textureID(), 0u);
        EXPECT_FALSE(texture.ownedSlots);
        EXPECT_EQ(texture.residencyTexture, nullptr);
        EXPECT_EQ(texture.compressionMetadata, nullptr);
        // Slot 1 is free while the refused texture still exists, and again after its destruction
        // below.
        EXPECT_EQ(Shape(8, 8).build(&core).textureID(), 1u);
    }
    EXPECT_EQ(Shape(8, 8).build(&core).textureID(), 1u);
}

}  // namespace
}  // namespace ZVK::TextureTesting
