// Shared surfaces as tests describe them.
#pragma once

#include <nuvra/pixel_format.h>
#include <nuvra/sarvel.h>

namespace Testing {

// One kind of element of a surface's plane: its pixel format, bytes and components, and whether its bits are packed.
struct SurfaceElement {
    NVXPixelFormat format;
    uint64_t bytes;
    uint32_t components, bits;
    bool isPacked = false;

    SarvelPlaneDescriptor plane(uint64_t width, uint64_t height, SarvelAddressFormat address, bool isCompressed,
                                uint32_t footprint = 0) const {
        return {.width = width,
                .height = height,
                .bytesPerElement = bytes,
                .addressFormat = address,
                .compressionType = isCompressed ? SarvelCompressionType::Interchange : SarvelCompressionType::None,
                .compressionFootprint = footprint,
                .componentCount = components,
                .bitsPerComponent = bits,
                .isPacked = isPacked};
    }
};

// The layouts in which a surface places each of its slices itself: compressed and plain tiles of the shared order,
// and linear rows.
struct SurfaceLayout {
    SarvelAddressFormat address;
    bool isCompressed;
};
inline constexpr SurfaceLayout kLayoutsThatPlaceTheirSlices[] = {{SarvelAddressFormat::Interchange, true},
                                                                 {SarvelAddressFormat::Interchange, false},
                                                                 {SarvelAddressFormat::Linear, false}};

}  // namespace Testing
