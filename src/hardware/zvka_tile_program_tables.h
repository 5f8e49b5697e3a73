// The tables from which the programs that load and store tiles take their arguments. A framebuffer fills them, and the
// variants name their words by position.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_attachment_placement.h"

namespace ZVK {

// An image state or a pixel back-end state.
using TextureStateWords = std::array<uint64_t, 3>;

// Where the attachments lie that do not fit into tile memory.
struct TileSpillArea {
    uint64_t address = 0;
    uint32_t bytesPerTile = 0;
    uint32_t imageblockBytes = 0;
    uint32_t extraWord = 0;  // programs may ask for it; no pass sets it
    uint32_t padding = 0;
};

// Members named `...Region` take addresses inside the gathered block, just before the gather.
struct BackgroundObjectArgumentTable {
    std::array<TextureStateWords, 24> images{};  // the colour attachments come first
    std::array<uint64_t, 3> samplers{};          // the device's default sampler comes first
    uint64_t firstImageRegion = 0;
    uint64_t samplerRegion = 0;
};
static_assert(sizeof(BackgroundObjectArgumentTable) == 616);

struct BackgroundObjectDriverArgumentTable {
    uint64_t allOnes = ~uint64_t{0};
    std::array<std::array<uint32_t, 4>, 8> clearColors{};
    std::array<RenderTransform, 8> renderTransforms{};
    uint64_t uniformRegion = 0;
    TileSpillArea spillArea;
    std::array<uint32_t, 10> drawBufferState{};  // with `passWord`, the key's state
    uint64_t passWord = 0;
    std::array<float, 8> layerIndices{};
};
static_assert(sizeof(BackgroundObjectDriverArgumentTable) == 440);

struct EndOfTileDriverArgumentTable {
    // The eight colour attachments, then their resolve targets.
    template <class T>
    using PerTarget = std::array<T, 16>;

    uint64_t allOnes = ~uint64_t{0};
    uint64_t uniformRegion = 0;
    uint64_t fillPattern = 0xDEADBEEFBAADC0DE;
    PerTarget<uint64_t> extraAddresses{};
    PerTarget<uint64_t> pageQueueAddresses{};  // this, the next and `levelsAndSlices` are for sparse targets
    PerTarget<uint64_t> sparseBaseAddresses{};
    TileSpillArea spillArea;
    uint64_t secondImageRegion = 0;
    uint64_t firstImageRegion = 0;
    uint64_t samplerRegion = 0;
    PerTarget<uint32_t> levelsAndSlices{};
    PerTarget<float> layerIndices{};
    std::array<PerTarget<uint32_t>, 5> extraWords{};  // like `extraAddresses`, readable but set by no pass
    PerTarget<uint32_t> channelFields{};
    PerTarget<uint32_t> tileMemoryRemainders{};
    std::array<uint32_t, 20> keyState{};
    // The targets that each form of the program stores because of a store action that came late.
    uint32_t hardwareLateStores = 0;
    uint32_t softwareLateStores = 0;
    uint64_t sampler = 0;
    PerTarget<TextureStateWords> images{};
    PerTarget<TextureStateWords> pixelBackEndStates{};
    PerTarget<RenderTransform> renderTransforms{};
};
static_assert(sizeof(EndOfTileDriverArgumentTable) == 2280);

}  // namespace ZVK
