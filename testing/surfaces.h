// Shared surfaces as tests describe them.
#pragma once

#include <gtest/gtest.h>
#include <nuvra/pixel_format.h>
#include <nuvra/resource.h>
#include <nuvra/sarvel.h>
#include <nuvra/texture.h>

#include "kervo/resource.h"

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

inline testing::Message describe(const SurfaceLayout& layout) {
    return testing::Message() << "address " << rawValue(layout.address) << ", compressed " << layout.isCompressed;
}

// A square surface of one plane of `element`, laid out as `layout`, with `slices` slices.
inline Ref<Sarvel> squareSurface(const SurfaceElement& element, uint64_t side, const SurfaceLayout& layout,
                                 uint64_t slices) {
    return SarvelCreate(
        {.planes = {element.plane(side, side, layout.address, layout.isCompressed)}, .sliceCount = slices});
}

using SurfaceRegion = uint8_t* (*)(const Sarvel*, uint64_t slice, uint64_t plane);

// Where the GPU finds a region of plane 0 of slice `slice` of the surface that `texture` was made over.
inline uint64_t gpuAddressOfSurfaceRegion(
    NVXTexture& texture, const Sarvel& surface, uint64_t slice,
    SurfaceRegion region = SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane) {
    return texture.kervoResource()._res.mappedGPUAddress +
           uint64_t(region(&surface, slice, 0) - SarvelGetBaseAddress(&surface));
}

}  // namespace Testing
