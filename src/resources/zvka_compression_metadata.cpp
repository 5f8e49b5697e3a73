/*
 * Lays out the headers that go with a compressed texture: for each plane, a small uncompressed
 * texture with one element per macroblock. The constructor sizes these planes from the parent and
 * works out how many mip levels can be compressed, and bind later gives them their addresses.
 * Blits get a separate view of one level, and the value for raw subblocks comes from a table of
 * formats.
 */
#include "resources/zvka_compression_metadata.h"

#include <nuvra/sarvel.h>

#include "hardware/zvka_interchange_geometry.h"

namespace ZVK {
namespace {

// The header of a macroblock of this width is four samples of one element.
constexpr uint32_t kWideMacroblockWidth = 32;

// What a plane and a view of it have in common.
TextureParameters headerTextureParameters(const Texture& parent) {
    // Compression is off so that a plane of headers is not itself a compressed texture. An
    // RGBA16Uint element has 8 bytes, so the four samples of a wide macroblock's header make 32.
    return {
        .pixelFormat = NVXPixelFormat::RGBA16Uint,
        .storageMode = parent.storageMode,
        .cpuCacheMode = parent.cpuCacheMode,
        .compressionSettings = ZVKTextureCompressionSettings::off(),
        .colorSpaceConversion = parent.colorSpaceConversion,
        .rotation = parent.rotation,
        .requestedOrder = ZVKHardwareTextureMemoryOrder::Twiddled,
        .heapOrBufferBacked = parent.heapOrBufferBacked,
    };
}

// The parent's samples are already counted in its smaller macroblocks, so the headers must not be
// multiplied by them again.
NVXTextureType withoutSamples(NVXTextureType type) {
    using enum NVXTextureType;
    return type == Type2DMultisampleArray ? Type2DArray : type == Type2DMultisample ? Type2D : type;
}

// A blit view shows a single layer, so arrays and cubes become their plain type. A multisampled 2D
// type stays as it is, which keeps the four samples of wide headers.
NVXTextureType withoutLayers(NVXTextureType type) {
    using enum NVXTextureType;
    if (type == Type1DArray) return Type1D;
    return type == Type2DArray || type == TypeCube || type == TypeCubeArray ? Type2D : type;
}

// The division rounds down, so partial macroblocks do not count, and the shorter side decides. A
// 256 x 64 texture with 16 x 16 macroblocks has 16 and 4 of them, so 3 levels qualify, the last
// being 64 x 16.
uint32_t levelsOfWholeMacroblocks(const Texture& parent, BlockDimensions macroblock) {
    return fullMipChainLength(std::min(parent.width / macroblock.width, parent.height / macroblock.height));
}

// The bytes of an 8 x 4 subblock stored raw, in each plane. 0 for formats that are never compressed.
std::array<uint32_t, 2> rawSubblockBytes(const TextureFormat& format) {
    struct Codes {
        uint32_t first, last;
        // A row with three values leaves the second plane's size equal to the first's; rows with
        // four give it separately.
        uint32_t bytes, secondPlaneBytes = bytes;
    };
    constexpr Codes kByHardwareFormat[] = {
        {0x00, 0x01, 32},  {0x08, 0x0f, 64},      {0x10, 0x10, 48},      {0x11, 0x11, 64},      {0x20, 0x20, 40},
        {0x21, 0x23, 128}, {0x25, 0x29, 128},     {0x2a, 0x2a, 96},      {0x30, 0x30, 80},      {0x31, 0x32, 256},
        {0x38, 0x38, 256}, {0x3a, 0x3c, 48, 96},  {0x3d, 0x3f, 64, 128}, {0x40, 0x41, 128},     {0x42, 0x44, 32, 64},
        {0x45, 0x45, 128}, {0x46, 0x48, 64, 128}, {0x49, 0x4b, 40, 80},  {0x4c, 0x4c, 128, 32}, {0x4d, 0x4d, 128},
    };
    // Tested before the table, so the hardware code plays no part here. For the 32 texels of a
    // subblock, 128 and 32 bytes are 4 bytes of depth and 1 of stencil each.
    if (format.hasDepth() && format.hasStencil()) return {128, 32};
    for (const Codes& codes : kByHardwareFormat) {
        if (format.hardwareFormat >= codes.first && format.hardwareFormat <= codes.last) {
            return {codes.bytes, codes.secondPlaneBytes};
        }
    }
    return {};
}

}  // namespace

// Keeps the number of samples in a macroblock constant while its size in pixels shrinks. From 32 x
// 32, two samples give 32 x 16, four give 16 x 16 and eight give 16 x 8, which is 1024 samples
// each time. Other counts leave the size alone.
BlockDimensions multisampleMacroblock(BlockDimensions size, uint32_t sampleCount) {
    switch (sampleCount) {
        case 2: return {size.width, size.height / 2};
        case 4: return {size.width / 2, size.height / 2};
        case 8: return {size.width / 2, size.height / 4};
        default: return size;
    }
}

BlockDimensions surfaceTileSize(Sarvel* surface, uint32_t surfacePlane) {
    return {static_cast<uint8_t>(SarvelGetCompressedTileWidthOfPlane(surface, surfacePlane)),
            static_cast<uint8_t>(SarvelGetCompressedTileHeightOfPlane(surface, surfacePlane))};
}

// Halving rounds up so that an odd edge keeps its last pixel: a 5 x 5 texture has a 3 x 3 plane
// when both sides are halved.
BlockDimensions planeSizeInPixels(const TextureFormat& format, uint32_t plane, BlockDimensions size) {
    return {divideRoundingUp(size.width, format.halvesWidthOfPlane(plane) ? 2 : 1),
            divideRoundingUp(size.height, format.halvesHeightOfPlane(plane) ? 2 : 1)};
}

BlockDimensions CompressionMetadataGen2::getMacroBlockDimensions(const TextureParameters& texture,
                                                                 const TextureFormat& format,
                                                                 ZVKHardwareTextureMemoryOrder order, uint32_t plane) {
    BlockDimensions size = kStandardMacroblock;
    if (order == ZVKHardwareTextureMemoryOrder::Interchange && texture.surface) {
        // A surface's own tile size takes precedence over the format's. `plane` counts from the
        // texture's first plane, which need not be the surface's first, hence the sum.
        size = surfaceTileSize(texture.surface, texture.surfacePlane + plane);
    } else if (order == ZVKHardwareTextureMemoryOrder::Interchange) {
        const auto info = InterchangeTiledMemory::getPlaneInfo(plane, texture.pixelFormat, format.bytesPerElement);
        size = {info.tileWidth, info.tileHeight};
    }
    return multisampleMacroblock(size, texture.sampleCount);
}

// `planeCount` is read through `format`, and members are initialised in the order of their
// declaration, so `format` must stay declared ahead of it.
CompressionMetadataGen2::CompressionMetadataGen2(const Texture& parent)
    : format(parent.format), planeCount(format->planeCount), footprint(parent.compressionSettings.footprint) {
    for (uint32_t plane = 0; plane < planeCount; ++plane) initPlane(parent, plane);
}

void CompressionMetadataGen2::initPlane(const Texture& parent, uint32_t plane) {
    const BlockDimensions macroblock = getMacroBlockDimensions(parent, *format, parent.memoryOrder, plane);
    const BlockDimensions size = planeSizeInPixels(*format, plane, {parent.levelWidth(0), parent.levelHeight(0)});
    // Tested after the split for samples: a 32 x 32 macroblock at four samples is 16 wide by now
    // and gets a single-sample header.
    const bool isWide = macroblock.width == kWideMacroblockWidth;

    TextureParameters headers = headerTextureParameters(parent);
    headers.metadataType = eZVKTextureMetadataType::CompressionMetadata;
    headers.textureType = isWide ? NVXTextureType::Type2DMultisample : withoutSamples(parent.textureType);
    headers.sampleCount = isWide ? 4 : 1;
    // Rounds up so that a partial macroblock at the edge has a header as well: 100 pixels at 16
    // per macroblock need 7.
    headers.width = divideRoundingUp(size.width, macroblock.width);
    headers.height = divideRoundingUp(size.height, macroblock.height);
    headers.depth = parent.depth;
    headers.arrayLength = parent.arrayLength;
    // Levels are numbered as in the parent, so one level index serves both the texture and its
    // headers.
    headers.firstLevel = parent.firstLevel;
    headers.levelCount = parent.levelCount;
    headers.viewParameter = parent.viewParameter;

    compressedLevelCount = 1;
    if (parent.mipmapLevelCount >= 2) {
        headers.mipmapLevelCount = fullMipChainLength(std::max(headers.width, headers.height));
        // The two limits differ on oblong textures. At 256 x 64 with 16 x 16 macroblocks the 16 x
        // 4 headers have a chain of 5 levels, but whole macroblocks end after 3, so 3 is kept.
        compressedLevelCount = std::min(levelsOfWholeMacroblocks(parent, macroblock), headers.mipmapLevelCount);
    }
    macroblocks[plane] = macroblock;
    metadataPlanes[plane] = Texture(parent.device, headers);
}

Texture CompressionMetadataGen2::getTextureViewForBlit(const Texture& parent, uint32_t level, uint32_t plane) {
    // The parent must have compression metadata, since the pointer is followed without a test;
    // callers can ask compressedLevelCount first, which is 0 without it.
    const Texture& headers = parent.compressionMetadata->metadataPlanes[plane];
    const BlockDimensions macroblock = parent.compressionMetadata->macroblocks[plane];

    // A blit fills the view whole, so it holds no more headers than the plane has at that level: a chroma plane has
    // fewer pixels than the first, and `level` already counts from the texture's level 0, as the headers' levels do.
    const BlockDimensions size =
        planeSizeInPixels(*parent.format, plane, {parent.levelWidth(level), parent.levelHeight(level)});
    TextureParameters view = headerTextureParameters(parent);
    view.textureType = withoutLayers(headers.textureType);
    view.sampleCount = headers.sampleCount;
    view.width = divideRoundingUp(size.width, macroblock.width);
    view.height = divideRoundingUp(size.height, macroblock.height);
    // The headers keep the parent's full depth at level 0, so the depth has to be taken at the
    // level being viewed.
    view.depth = headers.levelDepth(level);
    return Texture(parent.device, view);
}

// The header of a raw subblock is its size less one.
uint16_t CompressionMetadataGen2::getMetadataUncompressedValue(uint32_t plane) const {
    const uint32_t bytes = rawSubblockBytes(*format)[plane];
    // Multiplying by 0x0101 repeats the header byte in both halves: 64 bytes give 0x3f and so
    // 0x3f3f, and 256 give 0xffff. The test for 0 keeps the subtraction from wrapping.
    return bytes ? static_cast<uint16_t>((bytes - 1) * 0x0101) : 0;
}

void CompressionMetadataGen2::bind(uint8_t* cpuAddress, uint64_t gpuAddress) {
    for (uint32_t plane = 0; plane < planeCount; ++plane) {
        const uint64_t offset = plane * planeSpacing;
        // Plane 0 starts at the given address and the next one `planeSpacing` bytes on, so the
        // spacing must be set before this call. A null CPU address stays null for every plane
        // instead of becoming a bare offset that looks like a pointer.
        metadataPlanes[plane].bind(cpuAddress ? cpuAddress + offset : nullptr, gpuAddress + offset);
    }
}

uint32_t Texture::compressedLevelCount() const {
    return compressionMetadata ? compressionMetadata->compressedLevelCount : 0;
}

// Gives the first plane's macroblock in pixels, already reduced for the sample count; another
// plane's may differ.
BlockDimensions Texture::getMacroblockDimensions() const {
    return compressionMetadata ? compressionMetadata->macroblocks[0] : BlockDimensions{};
}

}  // namespace ZVK
