// What a compute blit over texels tells its kernel: the program descriptor, and the region that it covers.
#pragma once

#include <cstdint>

namespace ZVK {

// A blit region in blocks of the texture's compression block.
struct BlitRegion {
    uint32_t width = 0, height = 0;
    uint32_t destinationX = 0, destinationY = 0;
    uint32_t sourceX = 0, sourceY = 0;
    uint32_t sourceSlice = 0;

    // A region with no width or no height names no block: a blit of it writes nothing, on either back end.
    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const BlitRegion&) const = default;
};

// Where a texture blit reads from.
enum class BlitSourceKind : uint32_t { Texture = 0, Buffer = 1, None = 2 };

// What a region blit's destination must be written in whole units of: sparse pages and compression macroblocks.
struct BlitAlignmentUnit {
    uint32_t width = 1, height = 1;
};

// The destination extent of `region`, widened to whole units. True when that changed it.
bool alignBlitRegion(BlitRegion& region, BlitAlignmentUnit);

struct TextureBlitDescription {
    BlitSourceKind source = BlitSourceKind::Texture;
    bool destinationIsBuffer = false;
    bool sourceInMemoryOrder3 = false;
    bool destinationInMemoryOrder3 = false;
    uint32_t blitTextureFormat = 0;  // `_ZVCBlitTextureFormat`
    uint32_t destinationSampleCount = 1;
    const BlitRegion* region = nullptr;
    bool linearFiltering = false;
    bool regionWidened = false;  // by `alignBlitRegion`
};

// The descriptor word of a texture blit's compute key.
uint32_t textureBlitDescriptor(const TextureBlitDescription&);

}  // namespace ZVK
