/*
 * Copies regions between client rows and texture memory by bringing the different formats and
 * memory orders down to one loop over tiles. `select` turns a format into an element size and the
 * walk that moves such elements. The public calls turn texels into elements and the level into a
 * `TileGrid`, then meet in `convertSlices`, which checks the arguments and goes slice by slice.
 * `convertImage` cuts a slice along tile borders and hands each part to the walk, or to the PVRTC
 * walk.
 */
#include "texture_access/zvks_converter.h"

#include <iterator>

namespace ZVK {
namespace {

using enum NVXPixelFormat;

constexpr ElementFormat kSmallBlock{4, 4, 8};
constexpr ElementFormat kLargeBlock{4, 4, 16};
constexpr ElementFormat kPVRTC2Block{8, 4, kPVRTCBlockBytes, true};
constexpr ElementFormat kPVRTC4Block{4, 4, kPVRTCBlockBytes, true};

// Each of the three runs of ASTC formats goes through the footprints in this order.
constexpr NVXPixelFormat kFirstASTCFormats[] = {ASTC_4x2_sRGB, ASTC_4x2_Unorm, ASTC_4x2_Float};
// A format's distance from the first of its run is its index here, so the entries must keep the
// order of the enumeration. Distance 2, for example, is a 5 by 4 block.
constexpr ElementFormat kASTCBlocks[] = {
    {4, 2, 16}, {4, 4, 16}, {5, 4, 16},  {5, 5, 16},  {6, 5, 16},  {6, 6, 16},   {8, 4, 16},   {8, 5, 16},
    {8, 6, 16}, {8, 8, 16}, {10, 5, 16}, {10, 6, 16}, {10, 8, 16}, {10, 10, 16}, {12, 10, 16}, {12, 12, 16},
};

std::optional<ElementFormat> blockOf(NVXPixelFormat format) {
    // clang-format off
    switch (format) {
        case BC1_RGBA: case BC1_RGBA_sRGB: case BC4_RUnorm: case BC4_RSnorm: case EAC_R11Unorm: case EAC_R11Snorm:
        case ETC2_RGB8: case ETC2_RGB8_sRGB: case ETC2_RGB8A1: case ETC2_RGB8A1_sRGB:
            return kSmallBlock;
        case BC2_RGBA: case BC2_RGBA_sRGB: case BC3_RGBA: case BC3_RGBA_sRGB: case BC5_RGUnorm: case BC5_RGSnorm:
        case BC6H_RGBFloat: case BC6H_RGBUfloat: case BC7_RGBA: case BC7_RGBA_sRGB:
        case EAC_RG11Unorm: case EAC_RG11Snorm: case ETC2_RGBA8: case ETC2_RGBA8_sRGB:
            return kLargeBlock;
        case PVRTC2_RGB: case PVRTC2_RGB_sRGB: case PVRTC2_RGBA: case PVRTC2_RGBA_sRGB:
            return kPVRTC2Block;
        case PVRTC4_RGB: case PVRTC4_RGB_sRGB: case PVRTC4_RGBA: case PVRTC4_RGBA_sRGB:
            return kPVRTC4Block;
        default:
            break;
    }
    // clang-format on
    for (NVXPixelFormat first : kFirstASTCFormats) {
        // A format that comes before `first` wraps to a huge distance, so the one comparison below
        // bounds the run on both sides.
        const uint64_t footprint = toUnderlying(format) - toUnderlying(first);
        if (footprint < std::size(kASTCBlocks)) return kASTCBlocks[footprint];
    }
    return std::nullopt;
}

// The samples of a pixel lie together on both sides, so only the product matters.
std::optional<ElementFormat> pixelOf(uint32_t bytesPerPixel, uint32_t sampleCount) {
    // Zero has no bit set, so it is refused here along with sizes such as 3 or 12.
    if (!std::has_single_bit(bytesPerPixel) || bytesPerPixel > 16) return std::nullopt;
    if (!std::has_single_bit(sampleCount) || sampleCount > 8) return std::nullopt;
    // At most 16 bytes times 8 samples, 128, which is also the largest element that has a walk.
    // Four samples of 4 bytes move as one element of 16.
    return ElementFormat{.bytes = bytesPerPixel * sampleCount};
}

}  // namespace

// Every memory order is tiles laid out row by row, each a Morton space. A plain twiddled level is one tile.
template <CopyDirection Direction>
struct Converter<Direction>::TileGrid {
    TileShape tile;
    TileShape interleaved;  // smaller than the tile when the whole level is
    uint64_t tilesAcross = 1;
    uint64_t tileBytes = 0;

    // A region inside the level has its one part at row 0 and column 0, so the defaults of
    // `tilesAcross` and `tileBytes` do not affect the address.
    static TileGrid single(TileShape shape) { return {shape, shape}; }
};

template <CopyDirection Direction>
auto Converter<Direction>::select(NVXPixelFormat format, uint32_t bytesPerPixel, uint32_t sampleCount)
    -> std::optional<Converter> {
    // For a block format neither `bytesPerPixel` nor `sampleCount` is looked at.
    std::optional<ElementFormat> element = blockOf(format);
    if (!element) element = pixelOf(bytesPerPixel, sampleCount);
    if (!element) return std::nullopt;
    // The walk is never null: blocks have 8 or 16 bytes, and pixels a power of two up to 128.
    return Converter(*element, findElementWalk<Direction>(element->bytes));
}

template <CopyDirection Direction>
void Converter<Direction>::convert2D(Texels twiddled, const TwiddledLevel& level, const Region2D& region,
                                     Rows rows) const {
    convert3D(twiddled, level, region, SliceRange{}, rows);
}

template <CopyDirection Direction>
void Converter<Direction>::convert3D(Texels twiddled, const TwiddledLevel& level, const Region2D& region,
                                     const SliceRange& slices, Rows rows) const {
    const Region2D elements = inElements(region);
    // The origin and the level's own addressing are dropped: the Morton space comes from the
    // region's size alone. A region of 64 by 32 texels in 4 by 4 blocks gives a space of 16 by 8
    // blocks.
    if (_element.isPVRTC) {
        const TileGrid wholeLevel = TileGrid::single(TileShape::covering(elements.width, elements.height));
        convertSlices(twiddled, wholeLevel, {0, 0, elements.width, elements.height}, slices, rows);
    } else {
        convertSlices(twiddled, gridOf(level), elements, slices, rows);
    }
}

template <CopyDirection Direction>
void Converter<Direction>::convertTiles2D(Texels tiled, const TiledLevel& level, const Region2D& region,
                                          Rows rows) const {
    convertTiles3D(tiled, level, region, SliceRange{}, rows);
}

template <CopyDirection Direction>
void Converter<Direction>::convertTiles3D(Texels tiled, const TiledLevel& level, const Region2D& region,
                                          const SliceRange& slices, Rows rows) const {
    convertSlices(tiled, gridOf(level), inElements(region), slices, rows);
}

template <CopyDirection Direction>
Region2D Converter<Direction>::inElements(const Region2D& region) const {
    // With 4 by 4 blocks, a size of 10 by 6 texels becomes 3 by 2 blocks, so partly filled blocks
    // at the edge are copied whole.
    return {region.x / _element.blockWidth, region.y / _element.blockHeight,
            divideRoundingUp(region.width, _element.blockWidth), divideRoundingUp(region.height, _element.blockHeight)};
}

template <CopyDirection Direction>
auto Converter<Direction>::gridOf(const TwiddledLevel& level) const -> TileGrid {
    if (!level.blockInfo) return TileGrid::single(level.addressing);
    const Region2D size = inElements({0, 0, level.width, level.height});
    const TileShape tile = reshapePageTile(level.blockInfo->tileShape(), level.addressing);
    const uint32_t rowWidth = pageTiledRowWidth(size.width, size.height, level.blockInfo->widthAlignLog2);
    // Tiles are `tileBytes` apart even where the clipped shape, which orders the elements inside,
    // is smaller.
    return {tile, tile.clippedTo(level.addressing), tile.tilesAcross(rowWidth), level.blockInfo->tileBytes()};
}

// For block formats the width is turned into blocks before it is halved: 100 texels in blocks 4
// wide are 25 blocks, then 13 at level 1 and 7 at level 2. A format with pixels as elements has
// 100, 50 and 25.
template <CopyDirection Direction>
auto Converter<Direction>::gridOf(const TiledLevel& level) const -> TileGrid {
    // Halving rounds up for block formats and down for the others.
    const uint32_t width =
        _element.blockWidth > 1
            ? divideRoundingUp(divideRoundingUp(level.textureWidth, _element.blockWidth), 1u << level.level)
            : level.textureWidth >> level.level;
    const TileShape tile = tiledOrderTileShape(_element.bytes);
    // The shift reaches 0 for the small levels of a narrow texture, such as width 4 at level 3,
    // but a level still takes one element.
    return {tile, tile, tile.tilesAcross(std::max(width, 1u)), kTileBytes};
}

template <CopyDirection Direction>
void Converter<Direction>::convertSlices(Texels texels, const TileGrid& grid, const Region2D& elements,
                                         const SliceRange& slices, Rows rows) const {
    if (!texels || !rows.first || elements.empty()) return;
    // PVRTC's client order is defined for powers of two, so 3 by 4 blocks stop here before
    // anything is written.
    if (_element.isPVRTC && !(std::has_single_bit(elements.width) && std::has_single_bit(elements.height))) return;
    for (size_t i = 0; i < slices.depth; ++i) {
        // `slices.z` moves the texture side alone, as the client's data starts with the first
        // slice copied. With z 2 and depth 3, slices 2, 3 and 4 pair with images 0, 1 and 2.
        convertImage(texels + (slices.z + i) * slices.sliceStride, grid, elements,
                     {rows.first + i * slices.bytesPerImage, rows.bytesPerRow});
    }
}

template <CopyDirection Direction>
void Converter<Direction>::convertImage(Texels texels, const TileGrid& grid, const Region2D& elements,
                                        Rows rows) const {
    const MortonSpace space = MortonSpace::columnFirst(grid.interleaved.widthLog2, grid.interleaved.heightLog2);
    forEachTilePart(elements, grid.tile.width(), grid.tile.height(), [&](const TilePart& part) {
        // With 4 tiles across, the part in row 1 and column 2 lies in tile 6.
        const Texels tile = texels + (part.row * grid.tilesAcross + part.column) * grid.tileBytes;
        if (_element.isPVRTC) {
            // The client shape is that of the whole region, not of this part, because the client's
            // Morton order runs across tile borders. `bytesPerRow` plays no role.
            walkPVRTCBlocks<Direction>(tile, space, part, rows.first,
                                       TileShape::covering(elements.width, elements.height));
        } else {
            _walk(tile, space, part.inTile, rows.from(part.regionX, part.regionY, _element.bytes));
        }
    });
}

// The member templates are defined in this source, so both directions are instantiated here for
// callers that see just the header.
template class Converter<CopyDirection::Load>;
template class Converter<CopyDirection::Store>;

}  // namespace ZVK
