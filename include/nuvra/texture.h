#pragma once

#include <nuvra/pixel_format.h>
#include <nuvra/resource.h>

class NVXBuffer;

enum class NVXTextureType : uint64_t {
    Type1D,
    Type1DArray,
    Type2D,
    Type2DArray,
    Type2DMultisample,
    TypeCube,
    TypeCubeArray,
    Type3D,
    Type2DMultisampleArray,
    TypeTextureBuffer,
};

enum class NVXTextureUsage : uint64_t {
    Unknown = 0,
    ShaderRead = 0x1,
    ShaderWrite = 0x2,
    RenderTarget = 0x4,
    PixelFormatView = 0x10,
    ShaderAtomic = 0x20,
    // Shader writes always cover whole compression blocks.
    BlockWritesOnly = 0x4000,
};
NVX_FLAGS(NVXTextureUsage);

enum class NVXTextureSwizzle : uint8_t { Zero, One, Red, Green, Blue, Alpha };

struct NVXTextureSwizzleChannels {
    NVXTextureSwizzle red = NVXTextureSwizzle::Red;
    NVXTextureSwizzle green = NVXTextureSwizzle::Green;
    NVXTextureSwizzle blue = NVXTextureSwizzle::Blue;
    NVXTextureSwizzle alpha = NVXTextureSwizzle::Alpha;
    bool operator==(const NVXTextureSwizzleChannels&) const = default;
};

// A swizzle key has one byte for each channel, red lowest.
constexpr uint32_t NVXTextureSwizzleChannelsToKey(NVXTextureSwizzleChannels channels) {
    const auto byte = [](NVXTextureSwizzle swizzle) { return uint32_t{rawValue(swizzle)}; };
    return byte(channels.red) | byte(channels.green) << 8 | byte(channels.blue) << 16 | byte(channels.alpha) << 24;
}

constexpr NVXTextureSwizzleChannels NVXTextureSwizzleKeyToChannels(uint32_t key) {
    const auto channel = [key](int index) { return static_cast<NVXTextureSwizzle>(key >> 8 * index & 0xFF); };
    return {channel(0), channel(1), channel(2), channel(3)};
}

constexpr uint32_t kNVXTextureSwizzleKeyIdentity = NVXTextureSwizzleChannelsToKey({});

enum class NVXTextureCompressionType : uint64_t { Lossless, Lossy, Disabled };

// The share of its raw size that a lossy texture takes: 75 %, 62.5 % or 50 %.
enum class NVXTextureCompressionFootprint : uint64_t { Lossless, ThreeQuarters, FiveEighths, Half };

enum class NVXTextureRotation : uint64_t { None, Rotate90, Rotate180, Rotate270, Transpose };

// The matrix by which sampling turns a multi-planar texture's YCbCr into RGB.
enum class NVXColorSpaceConversion : uint64_t {
    None = 0,
    Custom0,
    Custom1,
    Custom2,
    Custom3,
    BT601VideoRange,
    BT601FullRange,
    BT709VideoRange,
    BT709FullRange,
    BT2020VideoRange,
    BT2020FullRange,
};

// What an unmapped page of a sparse texture reads as.
enum class NVXSparseSurfaceDefaultValue : uint32_t { TransparentBlack, OpaqueBlack };

// Opaque to the driver, which carries it along with a texture's compression settings.
enum class NVXWriteAccessPattern : uint32_t { Default };

struct NVXTextureDescriptor {
    NVXTextureType textureType = NVXTextureType::Type2D;
    NVXPixelFormat pixelFormat = NVXPixelFormat::RGBA8Unorm;
    uint64_t width = 1, height = 1, depth = 1;
    uint64_t mipmapLevelCount = 1;
    uint64_t sampleCount = 1;
    uint64_t arrayLength = 1;  // of a cube array: the number of cubes
    NVXResourceOptions resourceOptions = NVXResourceOptions::None;
    NVXTextureUsage usage = NVXTextureUsage::ShaderRead;
    NVXTextureSwizzleChannels swizzle;

    // False rules out compression, whatever the two fields below ask for.
    bool allowGPUOptimizedContents = true;
    NVXTextureCompressionType compressionType = NVXTextureCompressionType::Lossless;
    NVXTextureCompressionFootprint compressionFootprint = NVXTextureCompressionFootprint::Lossless;
    // Stored with a texture that is shared through a surface, for the process that opens it.
    uint64_t compressionMode = 0;
    NVXWriteAccessPattern writeAccessPattern = NVXWriteAccessPattern::Default;

    NVXTextureRotation rotation = NVXTextureRotation::None;
    NVXColorSpaceConversion colorSpaceConversionMatrix = NVXColorSpaceConversion::None;

    // Makes a sparse texture whose pages the application maps from placement heaps.
    NVXSparsePageSize placementSparsePageSize = NVXSparsePageSize::None;
    NVXSparseSurfaceDefaultValue sparseSurfaceDefaultValue = NVXSparseSurfaceDefaultValue::TransparentBlack;

    uint64_t resourceIndex = 0;  // the descriptor slot to take; 0 leaves the choice to the driver
    uint64_t protectionOptions = 0;

    NVXStorageMode storageMode() const { return storageModeOf(resourceOptions); }
    NVXCPUCacheMode cpuCacheMode() const { return cpuCacheModeOf(resourceOptions); }
    uint32_t swizzleKey() const { return NVXTextureSwizzleChannelsToKey(swizzle); }
    bool isPlacementSparse() const { return placementSparsePageSize != NVXSparsePageSize::None; }

    // Whether the type, the sizes and the counts describe a texture that can exist.
    bool validateWithDevice(const NVXDevice*) const;
};

struct NVXTextureViewDescriptor {
    NVXPixelFormat pixelFormat = NVXPixelFormat::RGBA8Unorm;
    NVXTextureType textureType = NVXTextureType::Type2D;
    NVXRange levels{0, 1};
    NVXRange slices{0, 1};  // a cube takes six
    NVXTextureSwizzleChannels swizzle;
    NVXWriteAccessPattern writeAccessPattern = NVXWriteAccessPattern::Default;
    uint64_t resourceIndex = 0;
};

class NVXTexture : public NVXResource {
public:
    virtual NVXTextureType textureType() const = 0;
    virtual NVXPixelFormat pixelFormat() const = 0;
    virtual uint64_t width() const = 0;
    virtual uint64_t height() const = 0;
    virtual uint64_t depth() const = 0;
    virtual uint64_t mipmapLevelCount() const = 0;
    virtual uint64_t sampleCount() const = 0;
    virtual uint64_t arrayLength() const = 0;
    virtual NVXTextureUsage usage() const = 0;

    // Null unless this is a view.
    virtual NVXTexture* parentTexture() const = 0;

    // Null, and 0, unless the texture lies in a buffer.
    virtual NVXBuffer* buffer() const = 0;
    virtual uint64_t bufferOffset() const = 0;
    virtual uint64_t bufferBytesPerRow() const = 0;
};

// The sizes and offsets that a texture would have, without its memory.
class NVXTextureLayout : public NVXObject {};

// A run of descriptor slots, each of which can be pointed at a view of a texture.
class NVXTextureViewPool : public NVXLabeledObject {};
