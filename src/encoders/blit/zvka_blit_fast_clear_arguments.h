// The argument block of the driver's fast-clear program, which fills whole macroblocks of a level with one value.
// Every path that clears through that program fills the block here; the callers reserve it, choose the key, bind the
// texture and dispatch.
#pragma once

#include <array>
#include <cstdint>

namespace ZVK {

class Texture;

// Little-endian, in GPU memory; 48 bytes with no alignment beyond that of its pool.
struct FastClearArguments {
    std::array<uint8_t, 16> value{};           // in the program's texel layout
    uint32_t texelSizeCode = 0;                // one byte, four times
    uint32_t levelWidth = 0, levelHeight = 0;  // in macroblocks; exchanged for a transposed surface
    uint32_t firstColumn = 0, firstRow = 0;    // likewise
    uint32_t tileRowPitch = 0;                 // only written for tiled textures
    uint32_t sampleCount = 0;
    uint16_t compressionMode = 0;
    uint8_t wideTiles = 0;
    uint8_t tiled = 0;
};
static_assert(sizeof(FastClearArguments) == 48);

struct BlitDispatchParametersGen2_2 {
    struct Rectangle {
        uint32_t firstColumn, firstRow;    // of the cleared macroblocks
        uint32_t levelWidth, levelHeight;  // in macroblocks
    };

    // Fills `arguments`, leaving the tile-row pitch as it was for a texture that is not tiled, and gives the number of
    // threads that the data program needs for each macroblock column. `value` is one element of the plane; for the
    // formats of four 10-bit components, four 16-bit components.
    static uint32_t setupFastClearArguments(FastClearArguments& arguments, const uint8_t* value, const Texture&,
                                            uint32_t level, uint32_t plane, const Rectangle&);
    // The texel size that the fast-clear program works with, which its key holds.
    static uint32_t getFastClearShaderTexelSize(const Texture&, uint32_t plane);
};

}  // namespace ZVK
