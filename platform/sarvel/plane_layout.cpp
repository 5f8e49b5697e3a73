/*
 * Works out where one plane of a surface lies in memory: its row stride, tile grid, data,
 * compression headers and page-aligned end. Fields that the descriptor leaves at 0 are derived,
 * and those it sets are kept. The limits are checked before any arithmetic. Tiles must be chosen
 * before the data and headers are sized, since both may be counted in tiles.
 */
#include "sarvel/plane_layout.h"

#include <algorithm>
#include <bit>

#include "kernel/page.h"

namespace {

// No product of the fields below overflows within these.
constexpr uint64_t kMaxExtent = 1 << 16;
constexpr uint64_t kMaxRowBytes = 1 << 24;

constexpr uint64_t kRowAlignment = 64;
constexpr uint64_t kHeaderAlignment = 128;

// Eight bytes of header describe 16 x 16 elements.
constexpr uint64_t kElementsPerHeaderByte = 32;

constexpr uint64_t kSubblockElements = 8 * 4;

// A square tile, and the bytes of one of its subblocks at each lossy footprint.
struct TileFormat {
    uint32_t side;
    // Indexed by footprint minus one. A 0 means that the format lacks this footprint, and the
    // layout is then refused.
    std::array<uint64_t, 3> lossySubblockBytes;
};

// Where the interchange format departs from small tiles that keep their footprint's exact share.
struct IrregularTiles {
    // `kFirst` matches plane index 0, `kLater` the planes after it, and `kAny` both.
    enum Planes { kAny, kFirst, kLater };
    uint32_t componentCount, bitsPerComponent;
    Planes planes;
    TileFormat tiles;
};

// The first matching row wins, so rows for the same component count and depth must differ in their
// planes.
constexpr IrregularTiles kIrregularTiles[] = {
    {1, 8, IrregularTiles::kFirst, {32, {24, 20, 16}}}, {1, 8, IrregularTiles::kLater, {16, {32, 32, 16}}},
    {1, 10, IrregularTiles::kAny, {32, {32, 24, 20}}},  {1, 12, IrregularTiles::kAny, {32, {36, 32, 24}}},
    {1, 16, IrregularTiles::kAny, {32, {48, 40, 32}}},  {2, 8, IrregularTiles::kLater, {16, {48, 48, 32}}},
    {2, 10, IrregularTiles::kAny, {16, {64, 48, 48}}},  {2, 12, IrregularTiles::kAny, {16, {80, 64, 48}}},
    {3, 10, IrregularTiles::kAny, {16, {112, 80, 64}}}, {4, 10, IrregularTiles::kAny, {16, {128, 96, 0}}},
};

// Rounds up, so 100 elements in tiles of 16 need 7 tiles. The divisor must not be 0.
uint64_t ceilDivide(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

uint64_t componentsOf(const SarvelPlaneDescriptor& plane) {
    // Without a component count, each byte of the element counts as one component.
    return plane.componentCount ? plane.componentCount : plane.bytesPerElement;
}

uint64_t rawSubblockBytes(const SarvelPlaneDescriptor& plane) {
    // Packed elements count only their used bits: four components of 10 bits give 32 * 40 / 8, or
    // 160 bytes. Others count whole element bytes.
    const uint64_t bits = plane.isPacked ? componentsOf(plane) * plane.bitsPerComponent : 8 * plane.bytesPerElement;
    return kSubblockElements * bits / 8;
}

TileFormat tileFormatOf(const SarvelPlaneDescriptor& plane, size_t index) {
    const auto position = index == 0 ? IrregularTiles::kFirst : IrregularTiles::kLater;
    for (const IrregularTiles& row : kIrregularTiles) {
        if (row.componentCount == componentsOf(plane) && row.bitsPerComponent == plane.bitsPerComponent &&
            (row.planes == IrregularTiles::kAny || row.planes == position)) {
            return row.tiles;
        }
    }
    const uint64_t raw = rawSubblockBytes(plane);
    // With 4-byte unpacked elements the raw subblock has 128 bytes, and the footprints get 96, 80
    // and 64.
    return {16, {raw * 3 / 4, raw * 5 / 8, raw / 2}};
}

bool isLossy(const SarvelPlaneDescriptor& plane) {
    // A footprint outside 1 to 3 counts as lossless, as does one on an uncompressed plane.
    return plane.compressionType != SarvelCompressionType::None && plane.compressionFootprint >= 1 &&
           plane.compressionFootprint <= 3;
}

// The order matters: height defaults to width, and the bytes of a tile need both. A lossless 100 x
// 50 plane of 4-byte unpacked elements in tiles of 16 has 128 * 256 / 32, or 1024 bytes a tile, in
// a grid of 7 x 4.
void chooseTiles(SarvelPlaneLayout& plane, size_t index) {
    const TileFormat format = tileFormatOf(plane, index);
    const bool isInterchange = plane.addressFormat == SarvelAddressFormat::Interchange;
    // Only the interchange format takes its side from the table; the other formats use 16.
    if (plane.compressedTileWidth == 0) plane.compressedTileWidth = isInterchange ? format.side : 16;
    if (plane.compressedTileHeight == 0) plane.compressedTileHeight = plane.compressedTileWidth;
    if (plane.bytesPerTileData == 0) {
        const uint64_t subblockBytes =
            isLossy(plane) ? format.lossySubblockBytes[plane.compressionFootprint - 1] : rawSubblockBytes(plane);
        plane.bytesPerTileData =
            subblockBytes * plane.compressedTileWidth * plane.compressedTileHeight / kSubblockElements;
    }
    plane.widthInTiles = ceilDivide(plane.width, plane.compressedTileWidth);
    plane.heightInTiles = ceilDivide(plane.height, plane.compressedTileHeight);
}

// In the GPU's own orders every lossy footprint halves the elements.
uint64_t storedElementBits(const SarvelPlaneLayout& plane) { return plane.bytesPerElement * (isLossy(plane) ? 4 : 8); }

uint64_t twiddledBytes(const SarvelPlaneLayout& plane) {
    // Both sides are padded to powers of two, so 100 x 50 elements of 32 bits take 128 * 64 * 4,
    // or 32768 bytes.
    return ceilDivide(std::bit_ceil(plane.width) * std::bit_ceil(plane.height) * storedElementBits(plane), 8);
}

// A tile fills a page, and is square or twice as wide as high. A plane that does not fill one is twiddled.
uint64_t tiledBytes(const SarvelPlaneLayout& plane) {
    // Rounding the element size up to a power of two makes the quotient one too, so its trailing
    // zeros are its exact logarithm.
    const int areaLog2 = std::countr_zero(8 * kHxPageSize / std::bit_ceil(storedElementBits(plane)));
    // An odd logarithm gives its spare bit to the width: 13 makes tiles of 128 x 64.
    const uint64_t width = uint64_t{1} << (areaLog2 - areaLog2 / 2), height = uint64_t{1} << areaLog2 / 2;
    if (plane.width < width || plane.height < height) return twiddledBytes(plane);
    return ceilDivide(plane.width, width) * ceilDivide(plane.height, height) * kHxPageSize;
}

uint64_t dataBytes(const SarvelPlaneLayout& plane) {
    switch (plane.addressFormat) {
        case SarvelAddressFormat::Twiddled: return twiddledBytes(plane);
        case SarvelAddressFormat::Tiled: return tiledBytes(plane);
        // Relies on `chooseTiles` having filled the grid, which the caller ensures for this
        // format.
        case SarvelAddressFormat::Interchange: return plane.widthInTiles * plane.heightInTiles * plane.bytesPerTileData;
        default: return plane.bytesPerRow * plane.height;
    }
}

// The headers are twiddled, so their grid is padded to powers of two.
uint64_t headerBytes(const SarvelPlaneLayout& plane) {
    // A grid of 7 x 4 tiles of 16 x 16 is padded to 8 x 4 and takes 8 * 4 * 256 / 32, or 256
    // bytes.
    return std::bit_ceil(plane.widthInTiles) * std::bit_ceil(plane.heightInTiles) * plane.compressedTileWidth *
           plane.compressedTileHeight / kElementsPerHeaderByte;
}

bool isWithinLimits(const SarvelPlaneDescriptor& plane) {
    // Only size and element bytes must be nonzero. A 0 in a tile or stride field asks for a
    // derived value.
    return std::min({plane.width, plane.height, plane.bytesPerElement}) != 0 &&
           std::max({plane.width, plane.height, plane.bytesPerTileData}) <= kMaxExtent &&
           std::max<uint64_t>({plane.bytesPerElement, plane.compressedTileWidth, plane.compressedTileHeight,
                               plane.componentCount, plane.bitsPerComponent}) <= 255 &&
           plane.bytesPerRow <= kMaxRowBytes;
}

}  // namespace

uint64_t SarvelAlignProperty(std::string_view property, uint64_t value) {
    // Offsets and allocation sizes go to whole pages, row strides to 64 bytes; other properties
    // come back unchanged.
    if (property == kSarvelOffset || property == kSarvelAllocSize) return hxRoundUp(value, kHxPageSize);
    return property == kSarvelBytesPerRow ? hxRoundUp(value, kRowAlignment) : value;
}

std::optional<SarvelPlaneLayout> layOutSarvelPlane(const SarvelPlaneDescriptor& descriptor, size_t index,
                                                   uint64_t offset) {
    if (!isWithinLimits(descriptor)) return std::nullopt;
    SarvelPlaneLayout plane{descriptor};
    const uint64_t usedRowBytes = plane.width * plane.bytesPerElement;
    // A row of 100 elements of 4 bytes uses 400 bytes and gets a stride of 448.
    if (plane.bytesPerRow == 0) plane.bytesPerRow = SarvelAlignProperty(kSarvelBytesPerRow, usedRowBytes);
    // A stride set by the caller must hold a full row.
    if (plane.bytesPerRow < usedRowBytes) return std::nullopt;

    const bool isCompressed = plane.compressionType != SarvelCompressionType::None;
    // Interchange data is counted in tiles even when uncompressed, and compressed planes of other
    // formats need the grid for their headers.
    if (isCompressed || plane.addressFormat == SarvelAddressFormat::Interchange) chooseTiles(plane, index);
    // Not every kind of element has every footprint.
    if (plane.widthInTiles != 0 && plane.bytesPerTileData == 0) return std::nullopt;
    plane.dataOffset = offset;
    uint64_t end = offset + dataBytes(plane);
    if (isCompressed) {
        // The headers follow the data at the next multiple of 128. An uncompressed plane has none
        // and ends with its data.
        plane.headerOffset = hxRoundUp(end, kHeaderAlignment);
        end = plane.headerOffset + headerBytes(plane);
    }
    plane.endOffset = SarvelAlignProperty(kSarvelOffset, end);
    return plane;
}
