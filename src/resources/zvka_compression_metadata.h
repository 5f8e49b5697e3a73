// The planes of header entries that go with a compressed texture's data.
#pragma once

#include <array>
#include <cstdint>

#include "resources/zvka_texture_core.h"

namespace ZVK {

// In pixels of one sample.
inline constexpr BlockDimensions kStandardMacroblock{16, 16};

// More samples leave room for fewer pixels.
BlockDimensions multisampleMacroblock(BlockDimensions singleSample, uint32_t sampleCount);

BlockDimensions surfaceTileSize(Sarvel*, uint32_t surfacePlane);

// Chroma planes round up.
BlockDimensions planeSizeInPixels(const TextureFormat&, uint32_t plane, BlockDimensions textureSize);

// Owned by the texture that it describes. Each plane is a texture of one 8-byte element for each macroblock, so that
// blits can clear and copy it like any other.
class CompressionMetadataGen2 {
public:
    explicit CompressionMetadataGen2(const Texture& parent);

    // For one plane of a texture that need not exist.
    static BlockDimensions getMacroBlockDimensions(const TextureParameters&, const TextureFormat&,
                                                   ZVKHardwareTextureMemoryOrder, uint32_t plane = 0);

    // A view of one level (counted from the texture's level 0) of one plane, with a slot of its own. The caller binds
    // it.
    static Texture getTextureViewForBlit(const Texture& parent, uint32_t level, uint32_t plane);

    // Two header bytes that mark their subblocks as stored raw.
    uint16_t getMetadataUncompressedValue(uint32_t plane) const;

    // Places the first plane, and the second `planeSpacing` behind it. `cpuAddress` may be null.
    void bind(uint8_t* cpuAddress, uint64_t gpuAddress);

    std::array<Texture, 2> metadataPlanes;  // the second is invalid for a format with one plane
    std::array<BlockDimensions, 2> macroblocks{};
    const TextureFormat* format;  // the parent's
    uint32_t planeCount;
    ZVKTextureFootprint footprint;
    uint32_t compressedLevelCount = 0;
    uint64_t planeSpacing = 0;

private:
    void initPlane(const Texture& parent, uint32_t plane);
};

}  // namespace ZVK
