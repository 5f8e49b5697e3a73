// The arguments of the driver's fast-clear programs, which fill whole macroblocks of a texture level with one value.
#pragma once

#include <array>
#include <cstdint>

namespace ZVK {

class Texture;

// In GPU memory. The rectangle is in macroblocks.
struct FastClearArguments {
    std::array<uint8_t, 16> clearValue;  // in the program's texel layout
    uint32_t texelSizeCode;              // in all four bytes
    uint32_t levelWidth, levelHeight;    // swapped, as the next pair, for a transposed shared surface
    uint32_t firstColumn, firstRow;
    uint32_t tileRowPitch;  // of tiled textures only
    uint32_t sampleCount;
    uint16_t compressionMode;
    uint8_t hasWideTiles;  // compressed tiles 32 pixels wide
    uint8_t isTiled;
};
static_assert(sizeof(FastClearArguments) == 48);

namespace BlitDispatchParametersGen2_2 {

// Whether a compressed texture in the shared-surface order has compressed tiles 32 pixels wide.
bool hasWideTiles(const Texture&);

// The texel in which the programs work: several elements for wide tiles, and 5 bytes for the packed formats of four
// 10-bit channels.
uint32_t getFastClearShaderTexelSize(const Texture&, uint32_t plane);

// Fills the 48 bytes at `block`, which the caller has reserved, and gives the threads to dispatch for each texel
// along x. The clear value is one element of the plane; for the packed formats, four 16-bit channels. The level
// counts from the texture's first.
void setupFastClearArguments(uint8_t* block, uint32_t& threadsPerTexel, const uint8_t* clearValue, const Texture&,
                             uint32_t level, uint32_t plane, uint32_t firstColumn, uint32_t firstRow,
                             uint32_t levelWidth, uint32_t levelHeight);

}  // namespace BlitDispatchParametersGen2_2
}  // namespace ZVK
