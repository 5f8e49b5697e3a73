// What the lossless encoder and decoder share: the kinds of channel, and the predictions.
#pragma once

#include "codec/zvks_bit_stream.h"

namespace ZVK::OrvaneCompressionGen2 {

// A channel's kind: its predictor in the low two bits, and which optional parts it has.
enum ChannelKind : uint8_t {
    kFirstSample = 0,  // from sample 0 of region 0
    kNeighbor = 1,     // from the next cell on the way to kNeighborRoot
    kGradient = 2,     // from a plane through the first sample
    kFlat = 3,         // no residuals
    kPredictorMask = 3,
    kHasReductions = 4,
    kHasBias = 8,
    kCross = 16,  // codes the difference from the reference channel
};

// The cell that holds the base under the neighbour predictor: the last sample of region 0.
inline constexpr unsigned kRootSample = kRegionSamples - 1;
inline constexpr Position kNeighborRoot = kSampleOffsets[kRootSample];

// The neighbour and gradient predictors need this much of the grid.
inline constexpr Extent kLeastPredictedExtent = {4, 2};

// By row and column, the cell from which the neighbour predictor predicts.
inline constexpr Position kNeighbors[kWholeGrid.rows][kWholeGrid.columns] = {
    {{1, 0}, {2, 0}, {3, 1}, {3, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}},
    {{1, 1}, {2, 1}, {3, 1}, {3, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
    {{1, 2}, {2, 2}, {3, 1}, {3, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 2}},
    {{1, 3}, {2, 2}, {2, 2}, {3, 2}, {4, 2}, {4, 2}, {5, 3}, {6, 3}},
};

// A cell's neighbour is the root or lies in the cell's own region, so no other value has to change words. This gives
// its sample index there.
inline constexpr unsigned kRootIsNeighbor = kRegionSamples;
inline constexpr unsigned kNoNeighbor = kRegionSamples + 1;

constexpr unsigned getNeighbor(unsigned region, unsigned sample) {
    const Position cell = kRegionOffset[region] + kSampleOffsets[sample];
    const Position neighbor = kNeighbors[cell.row][cell.column];
    if (cell == kNeighborRoot) return kNoNeighbor;
    if (neighbor == kNeighborRoot) return kRootIsNeighbor;
    unsigned index = 0;
    while (kRegionOffset[region] + kSampleOffsets[index] != neighbor) ++index;
    return index;
}

// The neighbours of sample `kSample` of every region; 0 for the root itself.
template <unsigned kSample, class Lanes>
Lanes neighborsOf(const Samples<Lanes>& values) {
    const auto source = [&](unsigned neighbor) {
        if (neighbor == kNoNeighbor) return Words{};
        return Words(neighbor == kRootIsNeighbor ? spreadFirstRegion(values[kRootSample]) : values[neighbor]);
    };
    const auto evenAndOdd = [&](unsigned even, unsigned odd) {
        return even == odd ? source(even) : __builtin_shufflevector(source(even), source(odd), 0, 5, 2, 7);
    };
    constexpr unsigned kFrom[kRegions] = {getNeighbor(0, kSample), getNeighbor(1, kSample), getNeighbor(2, kSample),
                                          getNeighbor(3, kSample)};
    const Words left = evenAndOdd(kFrom[0], kFrom[1]), right = evenAndOdd(kFrom[2], kFrom[3]);
    return Lanes(__builtin_shufflevector(left, right, 0, 1, 6, 7));
}

// Calls visit.template operator()<k>() for each of the given samples in turn.
template <unsigned... kSample, class Visit>
void forSamples(Visit visit) {
    (visit.template operator()<kSample>(), ...);
}

// slopeX * column + slopeY * row, for every cell.
template <class Lanes>
Samples<Lanes> gradientPlane(Lanes slopeX, Lanes slopeY) {
    const auto times = [](Lanes slope, unsigned count) {
        Lanes sum{};
        while (count--) sum += slope;
        return sum;
    };
    const auto heightAt = [&](Position cell) { return times(slopeX, cell.column) + times(slopeY, cell.row); };

    Lanes origins{};
    for (unsigned r = 0; r < kRegions; ++r) origins |= heightAt(kRegionOffset[r]) & regionMask<Lanes>(r);
    Samples<Lanes> plane;
    for (unsigned k = 0; k < kRegionSamples; ++k) plane[k] = origins + heightAt(kSampleOffsets[k]);
    return plane;
}

// The bits that every lossless stream of a layout begins with: kinds, width codes and bases.
constexpr unsigned fixedStreamBits(const PixelFormatInfo& info) {
    unsigned bits = info.padBits + info.sampleBits() - info.kindBitsInHeader;
    for (unsigned c = 0; c < info.channels(); ++c) bits += info.kindBits[c] + info.widthCodeBits[c];
    return bits;
}

constexpr unsigned slopeBits(const PixelFormatInfo& info, unsigned channel) { return info.compBits[channel] / 2; }

// The bytes that a stream of so many bits takes.
constexpr unsigned streamBytes(const PixelFormatInfo& info, unsigned bits) {
    return (bits + 8 * info.lengthUnit - 1) / (8 * info.lengthUnit) * info.lengthUnit;
}

}  // namespace ZVK::OrvaneCompressionGen2
