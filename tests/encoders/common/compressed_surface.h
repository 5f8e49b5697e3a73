// A shared surface of one plane, kept in the interchange order's compressed tiles eight rows high.
#pragma once

#include <nuvra/sarvel.h>

#include <cstdint>

namespace Testing {

// Makes the surface behind the wide-tile clear tests, which check the returned Ref before they use
// it. Bits per component are a parameter of their own because the element size does not settle
// them: 8-byte elements are used both with 16 bits and with 10.
inline Ref<Sarvel> newCompressedSurface(uint32_t width, uint32_t height, uint32_t bytesPerElement,
                                        uint32_t bitsPerComponent, uint32_t tileWidth) {
    return SarvelCreate({.planes = {{.width = width,
                                     .height = height,
                                     .bytesPerElement = bytesPerElement,
                                     .addressFormat = SarvelAddressFormat::Interchange,
                                     .compressionType = SarvelCompressionType::Interchange,
                                     .componentCount = 4,
                                     .bitsPerComponent = bitsPerComponent,
                                     .compressedTileWidth = tileWidth,
                                     .compressedTileHeight = 8}}});
}

}  // namespace Testing
