// The tables from which the blit, sparse and fast-clear kernels take their arguments. A blit fills them, and the
// variant names their words by position.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_tile_program_tables.h"

namespace ZVK {

// Members named `...Region` take addresses inside the gathered block, just before the gather.
struct BlitComputeArgumentTable {
    TextureStateWords sourceImage{};
    TextureStateWords destinationPixelBackEnd{};
    TextureStateWords destinationImage{};
    uint64_t sampler = 0;
    std::array<uint64_t, 3> padding{};
    std::array<uint64_t, 4> buffers{};
    uint64_t firstImageRegion = 0;
    uint64_t secondImageRegion = 0;
    uint64_t samplerRegion = 0;
    std::array<uint64_t, 12> morePadding{};
    // Buffer slots 19 and 20: what the copy of a sparse ASTC texture's lowest levels works on.
    uint64_t destinationEntryAddress = 0;
    uint64_t sourceEntryAddress = 0;
};
static_assert(sizeof(BlitComputeArgumentTable) == 272);

struct BlitComputeDriverTable {
    std::array<uint32_t, 3> padding{};
    std::array<uint32_t, 3> threadgroupSize{};
    std::array<uint32_t, 3> gridSize{};  // in threads
    uint32_t imageBlockBytes = 0;
    // Of a region blit. Coordinates are 16 bits each, x in the low half.
    uint32_t sourceOrigin = 0;
    uint32_t sourceZ = 0;
    uint32_t destinationOrigin = 0;
    uint32_t destinationZ = 0;
    uint32_t elementCount = 0;
    uint32_t sourceRowPitch = 0;  // the copy offset of a low-level copy
    uint32_t destinationRowPitch = 0;
    uint32_t sourceSlice = 0;
    uint32_t destinationSlice = 0;
    uint32_t sourceImagePitch = 0;
    uint32_t destinationImagePitch = 0;
    uint32_t extent = 0;
    uint64_t uniformRegion = 0;
    uint64_t sourceAddress = 0;
    uint64_t destinationAddress = 0;
    uint32_t textureLayout = 0;  // no blit sets this or `threadgroupBufferOffset`
    uint32_t threadgroupMemoryBytes = 0;
    uint32_t threadgroupBufferOffset = 0;
    uint32_t morePadding = 0;
};
static_assert(sizeof(BlitComputeDriverTable) == 128);

}  // namespace ZVK
