// From an application's shading rates to the physical tiles of one axis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ZVK {

constexpr float kMinimumShadingRate = 0.01f;

enum class RateSampling { Interpolated, PerPixel, PerTile };

struct WarpFactors {
    std::vector<double> factors;  // screen pixels per physical pixel, for each physical tile
    uint32_t physicalLength = 0;
};

// The rate at each place is the highest of the layers'. Nothing when the samples are too few for the screen, or the
// tiles too many for the tables.
std::optional<WarpFactors> computeWarpFactors(std::span<const std::span<const float>> layers, uint64_t screenLength,
                                              RateSampling);

}  // namespace ZVK
