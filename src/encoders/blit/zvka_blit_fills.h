// What the fills of the legacy back end compute before they dispatch. A level with compression metadata has its whole
// macroblocks cleared in their compressed form, and only the strips along the region's border that cut through
// macroblocks are filled texel by texel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <nuvra/types.h>

#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/blit/zvka_blit_view_format.h"

class NVXTexture;

namespace ZVK {

class Texture;

// The pattern that a consumer of `size` bytes is handed: the caller's bytes repeated, or cut, to that size, so that
// nothing reads past the caller's bytes.
struct ElementPattern {
    static constexpr uint32_t kMaxBytes = 64;

    ElementPattern(std::span<const uint8_t> pattern, uint32_t size);
    std::span<const uint8_t> bytes() const { return {_bytes.data(), _size}; }

private:
    std::array<uint8_t, kMaxBytes> _bytes{};
    uint32_t _size;
};

// Where the whole macroblocks of a fill's region lie, and the strips around them.
struct CompressedFillGeometry {
    struct Input {
        uint32_t macroblockWidth, macroblockHeight;
        uint32_t levelWidth, levelHeight;  // in pixels
        uint32_t x, y, width, height;
    };
    static CompressedFillGeometry of(const Input&);

    uint32_t columns = 0, rows = 0;                  // of the level, in macroblocks
    uint32_t firstColumn = 0, firstRow = 0;          // of the interior
    uint32_t interiorWidth = 0, interiorHeight = 0;  // in macroblocks; both 0 without an interior
    bool regionIsInterior = false;
    // Top, bottom, left and right, those present in that order; the whole region without an interior.
    std::array<BlitRegion, 4> strips{};
    uint32_t stripCount = 0;

    bool hasInterior() const { return interiorWidth != 0 && interiorHeight != 0; }
    std::span<const BlitRegion> borderStrips() const { return {strips.data(), stripCount}; }
};

// The caller's pattern of a texture fill; none when `bytes` is null but `length` is not 0, which has no value to fill.
std::optional<std::span<const uint8_t>> callerFillPattern(const void* bytes, uint64_t length);

// One fill of a texture level, as both back ends see it.
struct TextureFill {
    NVXTexture& object;
    const Texture& texture;
    uint32_t level, slice;
    NVXRegion region;  // with the extent that the texture's type leaves
    std::span<const uint8_t> pattern;
    BlitViewFormat format;  // of the level's view
};

// The whole macroblocks of one fill, in each depth slice of its region.
struct MacroblockClear {
    uint32_t level, slice;
    uint32_t firstDepthSlice, depth;
    std::span<const uint8_t> pattern;
    const CompressedFillGeometry& geometry;
};

}  // namespace ZVK
