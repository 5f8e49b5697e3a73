#pragma once

#include <array>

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

enum class NVXTextureSparseTier : uint64_t { None, Tier1, Tier2 };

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

    // The texture's descriptor slot, by which argument buffers name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
    uint64_t uniqueIdentifier() const { return resourceIndex(); }

    bool isMemoryless() const { return storageMode() == NVXStorageMode::Memoryless; }
    virtual NVXWriteAccessPattern writeAccessPattern() const = 0;
    virtual NVXColorSpaceConversion colorSpaceConversionMatrix() const = 0;
    virtual NVXTextureCompressionFootprint compressionFootprint() const = 0;
    // 1 for a compressed texture; otherwise 2 and a bit for each reason why it is not.
    virtual uint64_t compressionFeedback() const = 0;

    virtual bool isSparse() const = 0;
    virtual NVXTextureSparseTier sparseTextureTier() const = 0;
    virtual NVXSparseSurfaceDefaultValue sparseSurfaceDefaultValue() const = 0;
    virtual uint64_t firstMipmapInTail() const = 0;
    virtual uint64_t tailSize() const = 0;
    uint32_t tailSizeInBytes() const { return static_cast<uint32_t>(tailSize()); }

    // A row holds whole blocks, and a pixel all its samples; a `bytesPerRow` of 0 means that rows follow one another.
    // A region that the texture lacks is reported, and nothing is copied.
    virtual void getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const NVXRegion&, uint64_t level,
                          uint64_t slice) const = 0;
    virtual void replaceRegion(const NVXRegion&, uint64_t level, uint64_t slice, const void* bytes,
                               uint64_t bytesPerRow, uint64_t bytesPerImage) = 0;

    // Fills a level from the one before it, on the CPU.
    virtual bool canGenerateMipmapLevels() const = 0;
    virtual void generateMipmapLevel(uint64_t level, uint64_t slice) = 0;

    // Views share the texture's memory and keep it alive. A resource index of 0 leaves the slot to the driver.
    virtual Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, uint64_t resourceIndex = 0) = 0;
    virtual Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, NVXRange levels,
                                                          NVXRange slices, uint64_t resourceIndex = 0) = 0;
    virtual Ref<NVXTexture> newTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, NVXRange levels,
                                                          NVXRange slices, NVXTextureSwizzleChannels,
                                                          uint64_t resourceIndex = 0) = 0;
    virtual Ref<NVXTexture> newTextureViewWithDescriptor(const NVXTextureViewDescriptor&) = 0;
    // Shows the blocks of one ASTC image as the pixels of a 2D `RGBA32Uint` texture.
    virtual Ref<NVXTexture> newCompressedTextureViewWithPixelFormat(NVXPixelFormat, NVXTextureType, uint64_t level,
                                                                    uint64_t slice) = 0;
};

// Marks memory as laid out for one GPU family.
using NVXTextureLayoutWatermark = std::array<uint8_t, 16>;

// Where in the caller's linear bytes a region lies.
struct NVXLinearPlacement {
    uint64_t offset = 0, bytesPerRow = 0, bytesPerImage = 0;
};

// Lays a texture out in the caller's memory, over which a texture can be made later. Initialise the memory, copy
// into it, then finalize it. One thread at a time may use a layout.
class NVXTextureLayout : public NVXObject {
public:
    virtual uint64_t size() const = 0;
    virtual uint64_t alignment() const = 0;
    // In pixels. Regions made of these are copied without reading what is there.
    virtual NVXSize copyGranularity() const = 0;
    virtual NVXTextureLayoutWatermark watermark() const = 0;

    virtual void initializeTextureMemory(void* textureMemory) = 0;
    virtual void copyFromLinearBytes(const void* linearBytes, NVXLinearPlacement, void* textureMemory, uint64_t slice,
                                     uint64_t level, const NVXRegion&) = 0;
    virtual void copyFromTextureMemory(const void* textureMemory, uint64_t slice, uint64_t level, const NVXRegion&,
                                       void* linearBytes, NVXLinearPlacement) = 0;
    virtual void finalizeTextureMemory(void* textureMemory) = 0;
};
