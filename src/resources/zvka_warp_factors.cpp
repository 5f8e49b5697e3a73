/*
 * Turns the shading rates along one axis into tiles, each with a factor that says how many screen
 * pixels one physical pixel covers: a rate of 0.5 gives 2. computeWarpFactors() checks the lengths
 * first, because the helpers index samples without a test. Per-tile sampling then makes one tile
 * per sample, while the other modes walk the screen pixel by pixel. The last tile takes the pixels
 * that remain.
 */
#include "resources/zvka_warp_factors.h"

#include <algorithm>
#include <cmath>

#include "hardware/zvka_warp_tables.h"

namespace ZVK {
namespace {

using Layers = std::span<const std::span<const float>>;

constexpr double kTile = kWarpTileSize;

template <class RateOf>
double highestRate(Layers layers, RateOf rateOf) {
    double rate = kMinimumShadingRate;
    // A NaN from rateOf is passed over, since std::max keeps its first argument when the
    // comparison is false; the order of the two matters.
    for (std::span<const float> samples : layers) rate = std::max<double>(rate, rateOf(samples));
    return rate;
}

WarpFactors oneTilePerSample(Layers layers, uint32_t screenLength) {
    WarpFactors result;
    double width = 1, covered = 0;
    for (size_t i = 0; i < layers[0].size(); ++i) {
        const auto rate = static_cast<float>(highestRate(layers, [i](auto samples) { return samples[i]; }));
        // A rate at the minimum keeps the previous tile's width, or 1 at the start. The division
        // is in float: 0.64f gives exactly 50, where double would land just above and round up to
        // 51.
        if (rate > kMinimumShadingRate) width = std::ceil(float{kWarpTileSize} / rate);
        result.factors.push_back(width / kTile);
        covered += width;
    }
    // With 200 pixels and widths 32, 64 and 64, the last tile gets 200 - 160 + 64 = 104 pixels, a
    // factor of 3.25. Zero or less means that the earlier tiles filled the screen, and
    // computeWarpFactors() rejects it.
    result.factors.back() = (screenLength - covered + width) / kTile;
    result.physicalLength = static_cast<uint32_t>(kWarpTileSize * result.factors.size());
    return result;
}

// The highest point, over one pixel, of the line through the samples.
double interpolatedRate(std::span<const float> samples, uint32_t pixel, uint32_t screenLength) {
    const size_t last = samples.size() - 1;
    const auto sample = [&](size_t index) -> double {
        const float rate = samples[std::min(index, last)];
        return std::isnan(rate) ? 1 : std::clamp(rate + 1.0f / 256, kMinimumShadingRate, 1.0f);
    };
    const auto curve = [&](double position) {
        const auto index = static_cast<size_t>(position);
        return std::lerp(sample(index), sample(index + 1), position - static_cast<double>(index));
    };
    const double begin = static_cast<double>(pixel) / screenLength * static_cast<double>(last);
    const double end = static_cast<double>(pixel + 1) / screenLength * static_cast<double>(last);

    // The curve is straight between samples, so its peak lies at an end of the pixel or at a
    // sample inside it.
    double rate = std::max(curve(begin), curve(end));
    for (auto index = static_cast<size_t>(begin) + 1; static_cast<double>(index) < end; ++index) {
        rate = std::max(rate, sample(index));
    }
    return rate;
}

// The largest size below the limit, and from `atLeast` up, at which the tile's factor is a whole number of 32nds; the
// limit when there is none.
uint32_t evenLastTile(uint32_t screenPixels, uint32_t atLeast) {
    const uint32_t limit = std::min(kWarpTileSize, screenPixels);
    for (uint32_t size = limit; size > std::max(atLeast, 1u); --size) {
        // For 20 pixels and at least 12, sizes 19, 18 and 17 do not divide 640 but 16 does, a
        // factor of 40/32. The loop's bound keeps the divisor above 0.
        if (screenPixels * kWarpTileSize % (size - 1) == 0) return size - 1;
    }
    return limit;
}

// Each tile takes screen pixels for as long as 32 physical ones can shade them all at their highest rate.
WarpFactors walkPixels(Layers layers, uint32_t screenLength, RateSampling sampling) {
    WarpFactors result;
    uint32_t run = 0;
    double runRate = kMinimumShadingRate;
    for (uint32_t pixel = 0; pixel < screenLength; ++pixel, ++run) {
        const double rate = highestRate(layers, [&](std::span<const float> samples) -> double {
            return sampling == RateSampling::PerPixel ? samples[pixel] : interpolatedRate(samples, pixel, screenLength);
        });
        runRate = std::max(runRate, rate);
        // At a rate of 0.5 the 64th pixel still fits, as 64 * 0.5 = 32, and the 65th closes the
        // tile at a factor of 2. That pixel opens the next tile, because the loop's ++run follows
        // the reset too.
        if ((run + 1) * runRate <= kTile) continue;
        result.factors.push_back(run / kTile);
        run = 0;
        runRate = rate;
    }

    auto lastTile = static_cast<uint32_t>(std::ceil(std::min(runRate * run, kTile)));
    if (sampling == RateSampling::Interpolated) lastTile = evenLastTile(run, lastTile);
    // The last tile is not in the list yet, so the product counts full tiles only.
    result.physicalLength = static_cast<uint32_t>(kWarpTileSize * result.factors.size() + lastTile);
    result.factors.push_back(static_cast<double>(run) / lastTile);
    return result;
}

size_t samplesNeeded(Layers layers, uint32_t screenLength, RateSampling sampling) {
    if (sampling == RateSampling::PerPixel) return screenLength;
    return sampling == RateSampling::PerTile ? std::max<size_t>(layers[0].size(), 1) : 1;
}

}  // namespace

std::optional<WarpFactors> computeWarpFactors(Layers layers, uint64_t screenLength, RateSampling sampling) {
    if (screenLength == 0 || screenLength > kMaxWarpTiles * kWarpTileSize) return std::nullopt;
    const auto length = static_cast<uint32_t>(screenLength);
    const size_t needed = samplesNeeded(layers, length, sampling);
    if (std::ranges::any_of(layers, [needed](auto samples) { return samples.size() < needed; })) return std::nullopt;

    const WarpFactors result =
        sampling == RateSampling::PerTile ? oneTilePerSample(layers, length) : walkPixels(layers, length, sampling);
    // Both paths push at least one factor, which std::ranges::min needs.
    const bool fits = result.factors.size() <= kMaxWarpTiles && std::ranges::min(result.factors) > 0;
    return fits ? std::optional(result) : std::nullopt;
}

}  // namespace ZVK
