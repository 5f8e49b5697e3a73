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
constexpr uint64_t kPageTileExtent = 128;  // the widest tile that fills a page

// Eight bytes of header describe 16 x 16 elements.
constexpr uint64_t kElementsPerHeaderByte = 32;

constexpr uint64_t kEighthsKeptByFootprint[] = {8, 6, 5, 4};

uint64_t ceilDivide(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

void chooseTiles(SarvelPlaneLayout& plane, size_t index) {
    if (plane.compressedTileWidth == 0) plane.compressedTileWidth = index == 0 && plane.bytesPerElement <= 2 ? 32 : 16;
    if (plane.compressedTileHeight == 0) plane.compressedTileHeight = plane.compressedTileWidth;
    if (plane.bytesPerTileData == 0) {
        const uint64_t rawBytes = plane.bytesPerElement * plane.compressedTileWidth * plane.compressedTileHeight;
        const bool isKnown = plane.compressionFootprint < std::size(kEighthsKeptByFootprint);
        plane.bytesPerTileData = rawBytes * kEighthsKeptByFootprint[isKnown ? plane.compressionFootprint : 0] / 8;
    }
    plane.widthInTiles = ceilDivide(plane.width, plane.compressedTileWidth);
    plane.heightInTiles = ceilDivide(plane.height, plane.compressedTileHeight);
}

uint64_t dataBytes(const SarvelPlaneLayout& plane) {
    const auto padded = [&](uint64_t least) {
        return std::bit_ceil(std::max(plane.width, least)) * std::bit_ceil(std::max(plane.height, least)) *
               plane.bytesPerElement;
    };
    switch (plane.addressFormat) {
        case SarvelAddressFormat::Twiddled: return padded(1);
        case SarvelAddressFormat::Tiled: return padded(kPageTileExtent);
        case SarvelAddressFormat::Interchange: return plane.widthInTiles * plane.heightInTiles * plane.bytesPerTileData;
        default: return plane.bytesPerRow * plane.height;
    }
}

// The headers are twiddled, so their grid is padded to powers of two.
uint64_t headerBytes(const SarvelPlaneLayout& plane) {
    return std::bit_ceil(plane.widthInTiles) * std::bit_ceil(plane.heightInTiles) * plane.compressedTileWidth *
           plane.compressedTileHeight / kElementsPerHeaderByte;
}

bool isWithinLimits(const SarvelPlaneDescriptor& plane) {
    return std::min({plane.width, plane.height, plane.bytesPerElement}) != 0 &&
           std::max({plane.width, plane.height, plane.bytesPerTileData}) <= kMaxExtent &&
           std::max<uint64_t>({plane.bytesPerElement, plane.compressedTileWidth, plane.compressedTileHeight}) <= 255 &&
           plane.bytesPerRow <= kMaxRowBytes;
}

}  // namespace

uint64_t SarvelAlignProperty(std::string_view property, uint64_t value) {
    if (property == kSarvelOffset || property == kSarvelAllocSize) return hxRoundUp(value, kHxPageSize);
    return property == kSarvelBytesPerRow ? hxRoundUp(value, kRowAlignment) : value;
}

std::optional<SarvelPlaneLayout> layOutSarvelPlane(const SarvelPlaneDescriptor& descriptor, size_t index,
                                                   uint64_t offset) {
    if (!isWithinLimits(descriptor)) return std::nullopt;
    SarvelPlaneLayout plane{descriptor};
    const uint64_t usedRowBytes = plane.width * plane.bytesPerElement;
    if (plane.bytesPerRow == 0) plane.bytesPerRow = SarvelAlignProperty(kSarvelBytesPerRow, usedRowBytes);
    if (plane.bytesPerRow < usedRowBytes) return std::nullopt;

    const bool isCompressed = plane.compressionType != SarvelCompressionType::None;
    if (isCompressed || plane.addressFormat == SarvelAddressFormat::Interchange) chooseTiles(plane, index);
    plane.dataOffset = offset;
    uint64_t end = offset + dataBytes(plane);
    if (isCompressed) {
        plane.headerOffset = hxRoundUp(end, kHeaderAlignment);
        end = plane.headerOffset + headerBytes(plane);
    }
    plane.endOffset = SarvelAlignProperty(kSarvelOffset, end);
    return plane;
}
