// Short ways to say which texture core a test wants.
#pragma once

#include <nuvra/sarvel.h>

#include <vector>

#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"

namespace ZVK::TextureTesting {

using Order = ZVKHardwareTextureMemoryOrder;
using Footprint = ZVKTextureFootprint;
using Offsets = std::vector<uint64_t>;

inline constexpr AddressingView kGPU = AddressingView::GPU;
inline constexpr AddressingView kMemory = AddressingView::Memory;

// A 2D texture of 4-byte pixels that is not compressed, until told otherwise.
struct Shape : TextureParameters {
    Shape(uint32_t columns, uint32_t rows, NVXPixelFormat format = NVXPixelFormat::RGBA8Unorm)
        : TextureParameters{.pixelFormat = format, .width = columns, .height = rows} {}

    // Returns a changed copy, so one shape can be the base of several cases. type_identity_t keeps
    // value out of deduction: Field comes from the member pointer alone, and a plain 2 or a braced
    // list then converts to the member's type.
    template <class Field>
    Shape with(Field TextureParameters::*field, std::type_identity_t<Field> value) const {
        Shape copy = *this;
        copy.*field = value;
        return copy;
    }

    Shape twiddled() const { return with(&Shape::requestedOrder, Order::Twiddled); }
    Shape pageTiled() const { return twiddled().with(&Shape::allowSparseNPOT, true); }
    Shape pitch(uint64_t bytes) const { return with(&Shape::bytesPerRow, bytes); }
    Shape used(NVXTextureUsage how) const { return with(&Shape::usage, how); }
    Shape on(const Ref<Sarvel>& backing) const { return with(&Shape::surface, backing.get()); }
    Shape sparse(uint32_t pageSize) const { return twiddled().with(&Shape::sparsePageSize, pageSize); }
    Shape placed(uint32_t pageSize) const { return sparse(pageSize).with(&Shape::placementSparse, true); }
    // Sets the layer count too, back to 1 when none is given. volume() and samples() go through
    // here and replace the type as well, so a multisample array has to call typed() after
    // samples().
    Shape typed(NVXTextureType type, uint32_t layers = 1) const {
        return with(&Shape::textureType, type).with(&Shape::arrayLength, layers);
    }
    Shape volume(uint32_t slices) const { return typed(NVXTextureType::Type3D).with(&Shape::depth, slices); }
    Shape samples(uint32_t count) const {
        return typed(NVXTextureType::Type2DMultisample).with(&Shape::sampleCount, count);
    }
    Shape mipmapped() const {
        // Takes the sides as they are at this point, so it has to follow volume(): 100 x 20 gives
        // 7 levels, but 9 once it has 300 slices.
        const uint32_t levels = fullMipChainLength(std::max({width, height, depth}));
        return with(&Shape::mipmapLevelCount, levels).with(&Shape::levelCount, levels);
    }
    Shape compressed(Footprint footprint = Footprint::Lossless) const {
        return with(&Shape::compressionSettings, {ZVKTextureCompressionSettings::kForced, footprint});
    }

    Texture build(W9X::Device* device = nullptr) const { return Texture(device, *this); }
};

// Where each level starts, and where the last one ends.
inline Offsets levelOffsets(const Texture& texture, AddressingView view = kGPU) {
    Offsets offsets;
    // Going one past the last level gives mipChainLength + 1 entries, so the difference between
    // two neighbours is the size of a level.
    for (uint32_t level = 0; level <= texture.mipChainLength; ++level) {
        offsets.push_back(texture.getLevelOffset(view, level));
    }
    return offsets;
}

// A 4:2:0 surface of 8-bit samples.
inline SarvelDescriptor videoSurface(uint64_t width, uint64_t height, bool isCompressed = false) {
    // Chroma sides round up so that an odd size keeps its last column and row: 33 x 33 has 17 x 17
    // chroma elements of 2 bytes.
    SarvelDescriptor descriptor{.planes = {{width, height, 1}, {(width + 1) / 2, (height + 1) / 2, 2}}};
    for (SarvelPlaneDescriptor& plane : descriptor.planes) {
        if (!isCompressed) break;
        plane.addressFormat = SarvelAddressFormat::Interchange;
        plane.compressionType = SarvelCompressionType::Interchange;
    }
    return descriptor;
}

}  // namespace ZVK::TextureTesting
