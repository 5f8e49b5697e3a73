/*
 * Supplies sample positions in sixteenths of a pixel, either converted from the caller's floats or
 * taken from fixed patterns for 2, 4 and 8 samples.
 */
#include "hardware/zvka_sample_positions.h"

#include <algorithm>

#include "support/zvks_truncate.h"

namespace ZVK {
namespace {

struct SamplePattern {
    uint32_t sampleCount;
    SamplePositions standard, native;
};

// Eight sixteenths on each axis is the middle of the pixel; the remaining entries stay zero.
constexpr SamplePositions kCentre{{{8, 8}}};

constexpr SamplePattern kPatterns[] = {
    {2, {{{12, 12}, {4, 4}}}, {{{4, 5}, {12, 11}}}},
    {4, {{{6, 2}, {14, 6}, {2, 10}, {10, 14}}}, {{{6, 2}, {10, 14}, {2, 10}, {14, 6}}}},
    {8,
     {{{9, 5}, {7, 11}, {13, 9}, {5, 3}, {3, 13}, {1, 7}, {11, 15}, {15, 1}}},
     {{{6, 2}, {14, 6}, {2, 10}, {10, 14}, {12, 1}, {4, 5}, {13, 12}, {5, 13}}}},
};

// Adding a half before truncation rounds to nearest: 0.3 becomes 4.8, then 5.3, then 5.
uint32_t inSixteenths(float coordinate) { return truncateTo<uint32_t>(coordinate * 16.0 + 0.5); }

}  // namespace

SamplePositions fixedSamplePositions(std::span<const NVXSamplePosition> positions) {
    SamplePositions fixed{};
    // Bounded by both sizes, so surplus input is ignored and missing entries stay zero.
    for (size_t index = 0; index < std::min(positions.size(), fixed.size()); ++index) {
        fixed[index] = {inSixteenths(positions[index].x), inSixteenths(positions[index].y)};
    }
    return fixed;
}

SamplePositions defaultSamplePositions(uint32_t sampleCount, bool native) {
    for (const SamplePattern& pattern : kPatterns) {
        if (pattern.sampleCount == sampleCount) return native ? pattern.native : pattern.standard;
    }
    return kCentre;
}

}  // namespace ZVK
