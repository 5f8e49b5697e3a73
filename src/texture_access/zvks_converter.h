// The tiling converters: regions of uncompressed levels between the client's rows and the GPU's memory orders.
// They keep no state, allocate nothing and report nothing; the texture validates a region before it comes here.
#pragma once

#include <optional>

#include <nuvra/pixel_format.h>

#include "texture_access/zvks_element_walk.h"

namespace ZVK {

// One level of one slice in the twiddled order.
struct TwiddledLevel {
    uint32_t width = 0, height = 0;                    // in texels
    TileShape addressing;                              // the level's Morton space, in elements
    const zvksTwiddledBlockInfo* blockInfo = nullptr;  // null unless the texture is page-tiled
};

// One level of one slice that the tiled order cuts into 16 KiB tiles.
struct TiledLevel {
    uint32_t textureWidth = 0;  // of level 0, in texels
    uint32_t level = 0;
};

// What a converter moves as one unit: a block of a block-compressed format, or a pixel with all its samples.
struct ElementFormat {
    uint32_t blockWidth = 1, blockHeight = 1;
    uint32_t bytes = 0;
    bool isPVRTC = false;

    friend constexpr bool operator==(const ElementFormat&, const ElementFormat&) = default;
};

// Copies regions of one element format in one direction. Regions are in texels; for block formats the origin is
// rounded down and the size up, each on its own. A null pointer or an empty region copies nothing.
//
// The client's PVRTC data is not made of rows: it holds the region's blocks in PVRTC's own order, which exists only
// for block counts that are powers of two. Other regions copy nothing.
template <CopyDirection Direction>
class Converter {
public:
    using Texels = TexturePointer<Direction>;
    using Rows = LinearRows<Direction>;

    // Empty when there is none for this element size or sample count. 3D textures have one sample.
    static std::optional<Converter> select(NVXPixelFormat, uint32_t bytesPerPixel, uint32_t sampleCount);

    const ElementFormat& element() const { return _element; }

    // `twiddled` is the level's start, in depth slice 0 for a box. A PVRTC region is taken to be the whole level.
    void convert2D(Texels twiddled, const TwiddledLevel&, const Region2D&, Rows) const;
    void convert3D(Texels twiddled, const TwiddledLevel&, const Region2D&, const SliceRange&, Rows) const;

    void convertTiles2D(Texels tiled, const TiledLevel&, const Region2D&, Rows) const;
    void convertTiles3D(Texels tiled, const TiledLevel&, const Region2D&, const SliceRange&, Rows) const;

private:
    struct TileGrid;

    Converter(const ElementFormat& element, ElementWalk<Direction> walk) : _element(element), _walk(walk) {}

    Region2D inElements(const Region2D&) const;
    TileGrid gridOf(const TwiddledLevel&) const;
    TileGrid gridOf(const TiledLevel&) const;
    void convertSlices(Texels, const TileGrid&, const Region2D& elements, const SliceRange&, Rows) const;
    void convertImage(Texels, const TileGrid&, const Region2D& elements, Rows) const;

    ElementFormat _element;
    ElementWalk<Direction> _walk;
};

inline auto getTwiddleFunc(NVXPixelFormat format, uint32_t bytesPerPixel, uint32_t sampleCount) {
    return Converter<CopyDirection::Store>::select(format, bytesPerPixel, sampleCount);
}

inline auto getDetwiddleFunc(NVXPixelFormat format, uint32_t bytesPerPixel, uint32_t sampleCount) {
    return Converter<CopyDirection::Load>::select(format, bytesPerPixel, sampleCount);
}

}  // namespace ZVK
