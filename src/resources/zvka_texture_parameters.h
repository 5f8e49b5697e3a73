// What a texture core is built from.
#pragma once

#include <nuvra/texture.h>

#include <cstdint>

#include "hardware/zvka_texture_format.h"
#include "hardware/zvka_texture_layout.h"

class Sarvel;

namespace ZVK {

enum class eZVKTextureMetadataType : uint32_t {
    Ordinary = 0,             // the application's textures and all views: only these take slots
    CompressionMetadata = 1,  // one metadata plane of another texture
    ResidencyMap = 2,         // of a tier-1 sparse texture
};

struct TextureParameters {
    eZVKTextureMetadataType metadataType = eZVKTextureMetadataType::Ordinary;
    NVXTextureType textureType = NVXTextureType::Type2D;
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;
    NVXTextureUsage usage = NVXTextureUsage::Unknown;
    NVXStorageMode storageMode = NVXStorageMode::Shared;
    NVXCPUCacheMode cpuCacheMode = NVXCPUCacheMode::DefaultCache;
    ZVKTextureCompressionSettings compressionSettings{};
    eZVKColorSpaceConversion colorSpaceConversion{};  // `None` leaves it to the format and the surface
    eZVKTextureRotation rotation{};
    uint32_t swizzle = kIdentitySwizzleKey;

    // The memory. A view describes all levels of its parent's, and shows `levelCount` of them from `firstLevel`.
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t mipmapLevelCount = 1;
    uint32_t sampleCount = 1;
    uint32_t arrayLength = 1;  // of a cube array: the number of cubes
    uint32_t firstLevel = 0, levelCount = 1;

    // Holds unless the format, the surface or a row pitch calls for another order.
    ZVKHardwareTextureMemoryOrder requestedOrder = ZVKHardwareTextureMemoryOrder::Tiled;
    uint64_t bytesPerRow = 0;
    bool allowSparseNPOT = false;
    uint32_t sparsePageSize = 0;  // in bytes; 0 for a texture that is not sparse
    bool placementSparse = false;

    // The texture's owner keeps both surfaces alive.
    Sarvel* surface = nullptr;
    uint32_t surfacePlane = 0, surfaceSlice = 0;
    Sarvel* bufferSurface = nullptr;   // that of the buffer in which the texture lies
    bool twiddledOnlyBacking = false;  // a block-compressed format on a surface or in a buffer
    bool heapOrBufferBacked = false;

    float viewParameter = 0;              // for tracing only
    uint64_t requestedResourceIndex = 0;  // a reserved slot, which the texture uses without owning it; 0 for any

    // For a texture in memory of its own. Other roads add their backing.
    static TextureParameters fromDescriptor(const NVXTextureDescriptor&);

    // Also requests the order that goes with it: sparse textures are twiddled, all others tiled.
    void setSparsePageSize(uint32_t bytes) {
        sparsePageSize = bytes;
        requestedOrder = bytes ? ZVKHardwareTextureMemoryOrder::Twiddled : ZVKHardwareTextureMemoryOrder::Tiled;
    }
};

// What the descriptor itself asks for, before the format or a shared surface has a say.
ZVKTextureCompressionSettings requestedCompression(const NVXTextureDescriptor&);

eZVKColorSpaceConversion toDriverConversion(NVXColorSpaceConversion);
NVXColorSpaceConversion toAPIConversion(eZVKColorSpaceConversion);

}  // namespace ZVK
