// Sparse textures: their tiles, their mip tail, and the residency map of the first tier.
#include "resources/zvka_texture_core.h"
#include "resources/zvka_texture_page_tiles.h"

namespace ZVK {
namespace {

TileShape paddedShapeOf(const Texture& texture) {
    return TileShape::covering(texture.widthInBlocks(), texture.heightInBlocks());
}

}  // namespace

// In pixels: a tile of the tiled order for residency maps, of the sparse page elsewhere, each of the format's blocks.
// A residency map's tile is the page of level 0, whose elements are halved only where it is stored lossy: a footprint
// asked for on a texture that is not compressed leaves them whole.
void Texture::initSparseTileSize() {
    const TileShape tile = sparseTier == SparseTier::ResidencyMap
                               ? tileShapeOfElement(elementBytes(), isLevelLossy(0)).value()
                               : sparseTileShape(sparsePageSize, elementBytes());
    sparseTileWidth = blockWidth * tile.width();
    sparseTileHeight = blockHeight * tile.height();
}

// The map has one texel for each tile. That of a linear texture is linear too, and so needs 16-byte texels. False when
// the map cannot be made (linear memory holds no volume).
bool Texture::createTier1SparseResidencyTexture() {
    const HardwareImage image = hardwareImage();
    const uint32_t tilesAcross = divideRoundingUp(image.width, sparseTileWidth);
    const uint32_t tilesDown = divideRoundingUp(image.height, sparseTileHeight);
    const uint32_t levels =
        mipChainLength < 2 ? 1 : fullMipChainLength(std::max({tilesAcross, tilesDown, image.depth}));
    const auto coverage = [](uint32_t size, uint32_t covered) { return float(size) / float(covered); };
    residencyCoverage = {coverage(image.width, tilesAcross * sparseTileWidth),
                         coverage(image.height, tilesDown * sparseTileHeight)};

    const bool hasRows = bytesPerRow != 0;
    const NVXPixelFormat mapFormat = hasRows ? NVXPixelFormat::RGBA32Uint : NVXPixelFormat::R8Uint;
    const uint64_t texelBytes = W9X::TextureFormatTable::chooseTextureFormat(mapFormat)->bytesPerElement;
    const TextureParameters map{
        .metadataType = eZVKTextureMetadataType::ResidencyMap,
        .textureType = textureType,
        .pixelFormat = mapFormat,
        .usage = NVXTextureUsage::ShaderRead,
        .storageMode = NVXStorageMode::Private,
        .cpuCacheMode = cpuCacheMode,
        .compressionSettings = ZVKTextureCompressionSettings::off(),
        .width = tilesAcross,
        .height = tilesDown,
        .depth = image.depth,
        .mipmapLevelCount = levels,
        .arrayLength = arrayLength,
        .levelCount = levels,
        .requestedOrder = hasRows ? ZVKHardwareTextureMemoryOrder::Linear : ZVKHardwareTextureMemoryOrder::Twiddled,
        .bytesPerRow = hasRows ? tilesAcross * texelBytes : 0,
        .heapOrBufferBacked = heapOrBufferBacked,
    };
    residencyTexture = std::make_unique<Texture>(device, map);
    residencyTexture->residencyCoverage = residencyCoverage;
    return residencyTexture->valid;
}

uint32_t Texture::firstMipInTail(bool requested) const {
    return firstSparseTailLevel(paddedShapeOf(*this), mipChainLength, elementBytes(),
                                requested ? requestedSparsePageSize : sparsePageSize, requested);
}

// The levels that share pages, and before them those that are in the tail only by their shape.
uint64_t Texture::tailSize(bool requested, bool effective) const {
    const uint32_t pageSize = requested && !effective ? requestedSparsePageSize : sparsePageSize;
    if (pageSize == 0) return 0;

    const auto levelBytes = [&](uint32_t level) {
        return twiddledLevelBytes(paddedShapeOf(*this), level, elementBytes());
    };
    const uint32_t firstShared = firstMipInTail(false);
    uint64_t shared = 0;
    for (uint32_t level = firstShared; level < mipChainLength; ++level)
        shared += alignUp(levelBytes(level), kLevelAlignment);

    uint64_t total = levelDepth(firstShared) * roundUp(shared, pageSize);
    for (uint32_t level = firstMipInTail(requested); level < firstShared; ++level) {
        total += levelDepth(level) * roundUp(levelBytes(level), pageSize);
    }
    return total;
}

uint64_t get_level_offset_within_tail(uint32_t level, const MipTailGeometry& tail) {
    const auto ownShape = [&](uint32_t ofLevel) {
        return TileShape::covering(divideRoundingUp(Texture::sizeAtLevel(tail.width, ofLevel), tail.block.width),
                                   divideRoundingUp(Texture::sizeAtLevel(tail.height, ofLevel), tail.block.height));
    };
    uint64_t offset = 0;
    for (uint32_t earlier = tail.firstTailLevel; earlier < level; ++earlier) {
        const TileShape shape = tail.powerOfTwoLevels ? paddedLevelShape(ownShape(0), earlier) : ownShape(earlier);
        offset += alignUp(twiddledLevelBytes(shape, 0, tail.elementBytes), kLevelAlignment);
    }
    return offset;
}

}  // namespace ZVK
