// The texture core: a texture's shape, where its bytes lie, and the state words that tell the GPU so.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "device/core/zvka_mempool_template.h"
#include "hardware/zvka_image_state.h"
#include "hardware/zvka_pbe_state.h"
#include "resources/zvka_texture_parameters.h"
#include "support/zvks_tiling_geometry.h"

namespace ZVK {

// What the state words of a texture without memory point at.
inline constexpr uint64_t kMemorylessGPUAddress = 0xEEEE0000;

// The trace event that describes a texture or view when it is made.
inline constexpr uint32_t kTextureInfoTraceCode = 96;

class CompressionMetadataGen2;
class SparseTextureHeap;
namespace W9X {
class Device;
}

// The word that shaders read beside the two states.
struct ExtraMetadata {
    static constexpr BitField<0, 32> kPayload{};  // a texture buffer's width, or what atomics need to find a texel
    static constexpr BitField<32, 32> kResidencySlot{};

    // The payload of a layered texture with atomics. Both count small or large alignment units.
    static constexpr BitField<0, 16> kLevelOffset{};
    static constexpr BitField<16, 16> kLayerStride{};
    static constexpr uint64_t kSmallUnitOffsetBias = 0xAE99;
};

// Writes one slot of the image-state pool: the read and write states, and the word beside them.
void writeImageStateSlot(Mempool&, uint32_t index, const ImageStateFields& read,
                         const PBEStateEncoderGen8::StateFields& write, uint64_t extra);

// The two differ for page-tiled textures, whose memory leaves out the pages that the GPU's twiddled levels never
// touch, and in the row pitch of texture buffers.
enum class AddressingView { GPU, Memory };

enum class SparseTier : uint8_t {
    None = 0,
    ResidencyMap = 1,  // pages are mapped in the address space, and a second texture says which
    PageTable = 2,     // the texture's own memory is a table of its pages
};

// Why a texture is or is not compressed, as the API reports it.
enum class CompressionFeedback : uint64_t {
    Compressed = 0x1,
    NotCompressed = 0x2,  // set with every reason
    BlockCompressedFormat = 0x8,
    ShaderWrite = 0x10,
    PixelFormatView = 0x20,
    OneDimensional = 0x40,
    Linear = 0x100,
    Disabled = 0x200,
    TooSmall = 0x400,
    ShaderAtomic = 0x800,
};

// A view for a blit shows `source`'s blocks as pixels of another format.
struct BlitViewRequest {
    NVXTextureType textureType = NVXTextureType::Type2D;
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;
    uint32_t slice = 0;
    uint32_t level = 0;  // from the source's first level
    uint32_t plane = 0;
    uint32_t sampleCount = 1;
    bool wholeResource = false;       // all slices and levels from there on, instead of one of each
    bool flattenMultisample = false;  // samples become pixels

    // The source's own (for the surface plane: the one of `plane`), unless given.
    std::optional<NVXTextureUsage> usage;
    std::optional<ZVKTextureCompressionSettings> compressionSettings;
    std::optional<eZVKColorSpaceConversion> colorSpaceConversion;
    std::optional<uint32_t> surfacePlane;
};

// What a view shows of its parent.
struct TextureViewRequest {
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;
    NVXTextureType textureType = NVXTextureType::Type2D;
    NVXRange levels{0, 1};  // from the parent's first level
    NVXRange slices{0, 1};
    uint64_t resourceIndex = 0;

    // The parent's own, unless given.
    std::optional<NVXTextureSwizzleChannels> swizzle;
    std::optional<NVXWriteAccessPattern> writeAccessPattern;

    static TextureViewRequest fromDescriptor(const NVXTextureViewDescriptor&);
};

// A box of one image, and the pitches of the caller's copy of it.
struct RegionRequest {
    NVXRegion region;
    uint64_t slice = 0;
    uint64_t level = 0;  // from the first visible level
    uint64_t bytesPerRow = 0, bytesPerImage = 0;
};

// Owned by a texture object, a layout object or a blit, or by the core whose metadata or residency it describes.
// The parameters read back as construction has settled them: the sample count is a power of two, a linear texture
// has its row pitch, a YUV texture its conversion. Once it has its addresses, any thread may read a core.
//
// Levels count from the memory's level 0, not from `firstLevel`, unless said otherwise.
class Texture : public TextureParameters, public ZVKHardwareTextureLayout {
public:
    // An invalid core.
    Texture();
    // Check `valid`. Without a device the core takes no slot, which is enough to compute sizes and offsets.
    Texture(W9X::Device*, const TextureParameters&);
    Texture(Texture&&) noexcept;
    Texture& operator=(Texture&&) noexcept;
    ~Texture();

    // The parameters of a view that shows the same as this texture.
    TextureParameters viewParameters() const;

    // Shape

    const ZVKHardwareTextureLayout& hardwareLayout() const { return *this; }
    bool isTextureBuffer() const { return textureType == NVXTextureType::TypeTextureBuffer; }
    bool isMemoryless() const { return storageMode == NVXStorageMode::Memoryless; }
    bool isSparse() const { return sparsePageSize != 0; }
    uint32_t faceCount() const { return isCube() ? kCubeFaces : 1; }
    uint32_t getNumSlices() const { return isArray() || isCube() ? arrayLength * faceCount() : 1; }
    // Of one pixel with all its samples, or of one block.
    uint32_t elementBytes(uint32_t plane = 0) const { return format->planeBytesPerElement[plane] * sampleCount; }

    static uint32_t sizeAtLevel(uint32_t size, uint32_t level) { return level < 32 ? std::max(size >> level, 1u) : 1; }
    uint32_t levelWidth(uint32_t level) const { return sizeAtLevel(width, level); }
    uint32_t levelHeight(uint32_t level) const { return sizeAtLevel(height, level); }
    uint32_t levelDepth(uint32_t level) const { return sizeAtLevel(depth, level); }
    uint32_t widthInBlocks(uint32_t level = 0) const { return divideRoundingUp(levelWidth(level), blockWidth); }
    uint32_t heightInBlocks(uint32_t level = 0) const { return divideRoundingUp(levelHeight(level), blockHeight); }

    // Of the first visible level.
    uint32_t baseWidth() const { return levelWidth(firstLevel); }
    uint32_t baseHeight() const { return levelHeight(firstLevel); }
    uint32_t baseDepth() const { return levelDepth(firstLevel); }

    uint32_t lastSlice() const { return arrayLength - 1; }

    // The `TextureProperties::formatFlags` of the texture.
    uint32_t formatFlags() const;

    // Layout

    // From the start of a layer's mip chain.
    uint64_t getLevelOffset(AddressingView, uint32_t level, uint32_t plane = 0) const;
    // Of the first plane, as the GPU sees it. A strided texture has one level.
    uint64_t getLevelSize(uint32_t level) const;
    bool isLevelTiled(uint32_t level) const;
    // One mip chain: that of an array layer, a cube face or a depth slice. 0 in the strided orders.
    uint64_t getMipmapSize(AddressingView, uint32_t plane = 0) const;
    // One element of an array; of a cube array, six faces.
    uint64_t getGPULayerSize(uint32_t plane = 0) const { return layerSize(AddressingView::GPU, plane); }
    // The bytes of a row of pixels, or of compressed tiles. 0 in the orders that are not strided.
    uint64_t getStride(AddressingView, uint32_t plane = 0) const;
    // The same as the state words count it.
    uint32_t getHardwareStride(uint32_t plane = 0) const;
    // The compressed tiles of a plane in the interchange order, which lie row by row.
    struct InterchangePlane {
        uint64_t tilesAcross, tilesDown, tileBytes;
    };
    InterchangePlane interchangePlane(uint32_t plane) const;
    uint64_t getPlaneSize(AddressingView, uint32_t plane, bool includeMetadata) const;
    uint64_t getBaseAlignment() const;

    uint64_t getImageOffset(AddressingView, uint32_t slice, uint32_t level, uint32_t plane) const;
    // Between the depth slices of a volume: what the GPU steps by, and what CPU copies step by.
    uint64_t depthSliceStep(AddressingView, uint32_t plane = 0) const;
    uint64_t getGPUVirtualAddress(uint32_t slice = 0, uint32_t level = 0, uint32_t depthSlice = 0,
                                  uint32_t plane = 0) const;
    // Null for a texture without a CPU mapping.
    uint8_t* getCPUPtr(uint32_t slice = 0, uint32_t level = 0, uint32_t plane = 0) const;

    // The size from which the hardware derives a level's addressing.
    uint32_t getAddressingBaseLevelWidthInBlocks(uint32_t level) const;
    uint32_t getAddressingBaseLevelHeightInBlocks(uint32_t level) const;

    // The mip tail of a sparse texture. `requested` is what the application is told: by the page size that it asked
    // for, and by tile shapes. Otherwise it is what the memory does. `effective` rounds to the pages in use.
    uint32_t firstMipInTail(bool requested) const;
    uint64_t tailSize(bool requested, bool effective) const;

    // Compression

    CompressionFeedback compressionFeedback() const;
    bool isCompressionAllowed() const { return compressionFeedback() == CompressionFeedback::Compressed; }
    // The levels before this one are stored compressed.
    uint32_t compressedLevelCount() const;
    bool hasCompressedLevels() const { return compressedLevelCount() != 0; }
    // 0 x 0 without compression metadata.
    BlockDimensions getMacroblockDimensions() const;
    // From the start of a plane's data to that of its metadata.
    uint64_t getMetadataDistance(AddressingView, uint32_t plane = 0) const;
    // Where the headers of (slice, level, depth slice) of a plane lie. The texture must have compression metadata.
    uint64_t getMetadataGPUVirtualAddress(uint32_t slice, uint32_t level, uint32_t depthSlice, uint32_t plane) const;

    // Memory

    // Binds the texture with its metadata and residency map, each where the layout puts it. The headers lie at
    // `cpuMetadataAddress` if that is given.
    void bindMemory(uint8_t* newCPUAddress, uint64_t newGPUAddress, uint8_t* cpuMetadataAddress = nullptr);
    // The same for a texture at `offset` in a buffer. A linear sparse texture shares the buffer's residency map.
    void bindBufferMemory(const NVXBuffer&, uint64_t offset, uint8_t* newCPUAddress);
    // Marks every macroblock as stored raw, where the CPU can reach the metadata.
    void initializeMetadata() const;

    // Views

    // An unbound view, which is invalid when this texture cannot be shown so. The ranges are not checked.
    Texture makeView(const TextureViewRequest&) const;
    void bindView(const Texture& parent, uint32_t firstSlice);
    // An unbound view of one ASTC level, with a pixel for each block.
    Texture makeBlockView(NVXPixelFormat, NVXTextureType, uint32_t level, uint64_t resourceIndex = 0) const;
    // False when the image does not start where a texture can.
    bool bindBlockView(const Texture& parent, uint32_t level, uint32_t slice);

    // CPU access. Only the first plane is reached. A request that is not valid is reported, and copies nothing.

    bool validateRegion(const RegionRequest&, const void* bytes) const;
    void writeRegion(const RegionRequest&, const void* bytes) const;
    void readRegion(const RegionRequest&, void* bytes) const;
    // `level` counts from the first visible one. Only the 8-bit formats have a filter.
    void generateMipmapLevel(uint64_t level, uint64_t slice) const;

    // Views for blits

    static Texture createTextureViewForBlit(const Texture& source, const BlitViewRequest&);
    // Whether a view that shows blocks as pixels has this level, counted from the first visible one.
    bool blitTextureViewAllowed(uint32_t level) const;

    // State words

    // Sets the addresses and publishes the state. Give the metadata and the residency map theirs first.
    void bind(uint8_t* newCPUAddress, uint64_t newGPUAddress);
    // Encodes the state words again and writes them into the texture's slots.
    void texBaseAddressesUpdated();
    uint64_t getExtraTextureMetadata() const;

    // The texture from one slice and depth plane on, as the encoders of state words take it.
    HardwareImage hardwareImage(uint32_t slice = 0, uint32_t depthPlane = 0) const;
    PBEStateEncoderGen8::StateFields attachmentPBEState(const PBEStateEncoderGen8::AttachmentWrite&) const;

    // The slot in the device's image-state pool, which is the texture's resource identifier. 0 without one.
    uint32_t textureID() const { return ownedSlots.index; }
    uint32_t residencySlot() const { return ownedSlots.size == 2 ? ownedSlots.index + 1 : 0; }

    // The four arguments of a texture's trace event; zeros while tracing is off.
    std::array<uint64_t, 4> assembleTextureInfoEmission(uint64_t traceID, bool isView, bool isInHeap) const;

    W9X::Device* device = nullptr;
    bool valid = false;
    const TextureFormat* format = &texFormatUnsupported;
    uint32_t blockWidth = 1, blockHeight = 1;
    bool isASTC = false, isPVRTC = false, isPacked16 = false;
    eZVKTextureChromaLocation surfaceAttachmentCode{};

    uint32_t mipChainLength = 0;                     // the levels in memory: one, or the full chain
    uint64_t surfaceAlignment = 0;                   // of offsets into shared surfaces; planes and page tiles follow it
    uint64_t planeOffset = 0, planeOffsetView1 = 0;  // of the second plane, for the GPU and in memory
    uint64_t totalSize = 0, totalSizeView1 = 0;      // with metadata, for the GPU and in memory
    uint64_t depthSlicePadding = 0;                  // lets a view's depth slices meet its source's
    uint64_t interchangePlaneDelta = 0;  // how much further a blit view's metadata lies than its own layout says

    bool sparseNPOT = false;  // page-tiled
    std::array<zvksTwiddledBlockInfo, 2> sparseNPOTRecords{};

    SparseTier sparseTier = SparseTier::None;
    uint32_t requestedSparsePageSize = 0;
    uint32_t sparseTileWidth = 0, sparseTileHeight = 0;  // in pixels
    NVXSparseSurfaceDefaultValue sparseSurfaceDefaultValue{};
    std::array<float, 2> residencyCoverage{};  // the share of the residency map's width and height that is in use
    Weak<SparseTextureHeap> sparseHeap;        // empty for placement-sparse textures, and once the heap has gone

    uint32_t resourceHandle = 0;  // the kernel's name for the allocation that holds the texture
    uint64_t gpuAddress = 0;
    uint8_t* cpuAddress = nullptr;
    ImageStateFields imageState;
    PBEStateEncoderGen8::StateFields pbeState;

    RangeAllocation ownedSlots;
    std::unique_ptr<CompressionMetadataGen2> compressionMetadata;
    std::unique_ptr<Texture> residencyTexture;

private:
    // Construction
    void initTextureLayout();
    ZVKHardwareTextureMemoryOrder chooseMemoryOrder() const;
    bool isInterchangeEligible() const;
    void chooseSparseTier();
    const TextureFormat* chooseFormatRow() const;
    bool validateTextureParams() const;
    void initFormatFacts();
    void initColorConversion();
    eZVKColorSpaceConversion initColorSpaceConversionType() const;
    void initLinearPitch();
    bool initSparseNPOT();
    bool initPageTileRecord(uint32_t plane);
    void initSparseTileSize();
    bool takeSlots();
    bool createTier1SparseResidencyTexture();
    void initPlaneSizes();

    // Layout
    bool isLevelLossy(uint32_t level) const;
    std::optional<TileShape> tileShapeOfLevel(uint32_t level, uint32_t plane) const;
    BlockDimensions tiledLevelBlocks(uint32_t level) const;
    uint64_t sumLevelSizesTwiddled(BlockDimensions blocks, uint32_t plane, uint32_t first, uint32_t end) const;
    uint64_t sumLevelSizesTiled(uint32_t plane, uint32_t count) const;
    bool isLayered() const;
    uint64_t inWholePages(uint64_t bytes) const;
    uint64_t pageTableBytes(uint32_t plane) const;
    uint64_t layerSize(AddressingView, uint32_t plane) const;
    uint64_t linearStride(AddressingView, uint32_t plane) const;
    uint64_t linearPlaneSize(AddressingView, uint32_t plane) const;
    uint64_t planeDataSize(AddressingView, uint32_t plane) const;
    uint64_t interchangePlaneSize(uint32_t plane) const;
    bool isLaidOutBySurface() const { return surface && isStrided(); }
    bool hasSlicedSurface() const;
    uint64_t surfaceImageOffset(uint32_t slice, uint32_t plane) const;
    bool addressesPaddedLevel(uint32_t level) const;

    // Memory and views
    void bindMetadata(uint8_t* newCPUAddress, uint64_t newGPUAddress, uint8_t* cpuMetadataAddress);
    uint32_t planeShownBy(const Texture& view) const;
    bool holdsMemoryOf(const Texture& view) const;
    void bindViewMetadata(const Texture& parent, uint32_t firstSlice, uint32_t plane);

    // Views for blits
    BlockDimensions blitViewSize(uint32_t level) const;
    TextureParameters blitViewParameters(const BlitViewRequest&) const;
    void bindBlitView(const Texture& source, const BlitViewRequest&);

    // State words
    void encodeImageReadState();
    uint32_t atomicOffsets() const;
};

// There is one GPU family, so the generic core, its generation and the family's are one class.
using TextureGen4 = Texture;
namespace W9X {
using Texture = ZVK::Texture;
}

// The levels of a full mip chain whose longest side is `size`.
inline uint32_t fullMipChainLength(uint32_t size) { return static_cast<uint32_t>(std::bit_width(size)); }

// Whether a shared surface's pixel format, a four-character code, uses the video range.
bool isVideoRange(uint32_t surfacePixelFormat);

// A sparse texture's levels, as far as the packing of its mip tail depends on them.
struct MipTailGeometry {
    uint32_t firstTailLevel;
    uint32_t width, height;  // of level 0, in pixels
    BlockDimensions block;
    uint32_t elementBytes;
    bool powerOfTwoLevels;  // levels halve the padded size of level 0, instead of padding their own
};

uint64_t get_level_offset_within_tail(uint32_t level, const MipTailGeometry&);

}  // namespace ZVK
