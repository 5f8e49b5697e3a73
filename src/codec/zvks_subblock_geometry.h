// Where subblocks lie in a macroblock, and samples in a subblock.
//
// Every coding sees the 32 samples of a subblock as a grid of 8 columns by 4 rows, cut into four regions of 4 x 2.
// Scan order is region by region.
#pragma once

#include <array>

#include "codec/zvks_macroblock_codec.h"

namespace ZVK::OrvaneCompressionGen2 {

struct Position {
    uint8_t column, row;

    constexpr Position operator+(Position other) const {
        return {static_cast<uint8_t>(column + other.column), static_cast<uint8_t>(row + other.row)};
    }
    constexpr bool operator==(const Position&) const = default;
};

struct Extent {
    unsigned columns, rows;

    constexpr bool operator==(const Extent&) const = default;
};

inline constexpr unsigned kRegions = 4;
inline constexpr unsigned kRegionSamples = 8;
inline constexpr Extent kWholeGrid = {8, 4};

inline constexpr Position kRegionOffset[kRegions] = {{0, 0}, {0, 2}, {4, 0}, {4, 2}};
inline constexpr Position kSampleOffsets[kRegionSamples] = {{0, 0}, {1, 0}, {0, 1}, {1, 1},
                                                            {2, 0}, {3, 0}, {2, 1}, {3, 1}};

// In pixels.
constexpr Extent subblockSize(unsigned samples) { return {samples == 1 ? 8u : 4u, samples == 4 ? 2u : 4u}; }

// The part of the grid that the top-left `pixels` of a subblock fill. With two samples the grid is transposed.
constexpr Extent gridExtent(unsigned samples, Extent pixels) {
    switch (samples) {
        case 1: return pixels;
        case 2: return {2 * pixels.rows, pixels.columns};
        default: return {2 * pixels.columns, 2 * pixels.rows};
    }
}

// The pixel row of a grid cell, and its place among the samples of that row.
constexpr Position cellInMemory(unsigned samples, Position cell) {
    const auto at = [](int sample, int row) { return Position{uint8_t(sample), uint8_t(row)}; };
    switch (samples) {
        case 1: return cell;
        case 2: return at(2 * cell.row + cell.column % 2, cell.column / 2);
        default: return at(4 * (cell.column / 2) + 2 * (cell.row % 2) + cell.column % 2, cell.row / 2);
    }
}

// Byte offsets of a subblock's samples. Samples 2n and 2n + 1 of a region are adjacent at every sample count.
struct SamplePlacement {
    static constexpr unsigned kPairs = kRegionSamples / 2;

    std::array<size_t, kRegions> region;
    std::array<size_t, kPairs> pair;

    static constexpr SamplePlacement inRows(unsigned samples, size_t sampleBytes, size_t bytesPerRow) {
        const auto offset = [&](Position cell) {
            const Position place = cellInMemory(samples, cell);
            return place.row * bytesPerRow + place.column * sampleBytes;
        };
        SamplePlacement placement{};
        for (unsigned r = 0; r < kRegions; ++r) placement.region[r] = offset(kRegionOffset[r]);
        for (unsigned p = 0; p < kPairs; ++p) placement.pair[p] = offset(kSampleOffsets[2 * p]);
        return placement;
    }

    static constexpr SamplePlacement inScanOrder(size_t sampleBytes) {
        SamplePlacement placement{};
        for (unsigned r = 0; r < kRegions; ++r) placement.region[r] = r * kRegionSamples * sampleBytes;
        for (unsigned p = 0; p < kPairs; ++p) placement.pair[p] = 2 * p * sampleBytes;
        return placement;
    }
};

// The samples of one subblock in memory.
template <class Byte>
struct SubblockView {
    Byte* origin;
    const SamplePlacement& placement;

    Byte* pair(unsigned region, unsigned index) const {
        return origin + placement.region[region] + placement.pair[index];
    }
};

// The subblocks of a macroblock.
struct SubblockOrderInfo {
    static constexpr unsigned kMaxSubblocks = 32;

    Extent subblocks;
    std::array<Position, kMaxSubblocks> positions;  // in subblocks, by storage index

    constexpr unsigned count() const { return subblocks.columns * subblocks.rows; }

    static constexpr SubblockOrderInfo inRows(Extent subblocks) {
        SubblockOrderInfo info{subblocks};
        for (unsigned i = 0; i < info.count(); ++i) {
            info.positions[i] = {uint8_t(i % subblocks.columns), uint8_t(i / subblocks.columns)};
        }
        return info;
    }
};

inline constexpr SubblockOrderInfo kGpuOrder = {{2, 4},
                                                {{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}}}};
inline constexpr SubblockOrderInfo kGpuTwoSampleOrder = {
    {4, 2}, {{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}}}};
inline constexpr SubblockOrderInfo kSharedSmallOrder = SubblockOrderInfo::inRows({2, 4});
inline constexpr SubblockOrderInfo kSharedLargeOrder = SubblockOrderInfo::inRows({4, 8});

constexpr const SubblockOrderInfo& subblockOrderInfo(SubblockOrder order, unsigned samples) {
    switch (order) {
        case SubblockOrder::SharedSmall: return kSharedSmallOrder;
        case SubblockOrder::SharedLarge: return kSharedLargeOrder;
        default: return samples == 2 ? kGpuTwoSampleOrder : kGpuOrder;
    }
}

}  // namespace ZVK::OrvaneCompressionGen2
