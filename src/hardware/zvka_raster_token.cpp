/*
 * Turns API viewports into offset-and-scale records and packs them behind a header into a byte
 * stream. `setViewports` stores the count in the header, and `emit` reads it back from there, so
 * the first has to run before the second.
 */
#include "hardware/zvka_raster_token.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace ZVK::PPPEncoderGen5 {
namespace {

using Viewport = ViewportImpl<double>;

// NaN passes through.
float saturatedFloat(double value) { return static_cast<float>(std::clamp<double>(value, -FLT_MAX, FLT_MAX)); }

// Scales are half extents and offsets are centres: a 100 by 50 viewport at the origin gives x 50 ±
// 50. The y scale is negative, so clip-space +1 lands on `originY`.
ViewportRecord makeRecord(const Viewport& viewport) {
    const float halfWidth = saturatedFloat(viewport.width) * 0.5f;
    const float halfHeight = saturatedFloat(viewport.height) * 0.5f;
    return {.xOffset = saturatedFloat(viewport.originX) + halfWidth,
            .xScale = halfWidth,
            .yOffset = saturatedFloat(viewport.originY) + halfHeight,
            .yScale = -halfHeight,
            .zOffset = static_cast<float>(viewport.znear),
            .zScale = static_cast<float>(viewport.zfar - viewport.znear)};
}

// A viewport along one axis. A negative length runs backwards from the origin.
struct Interval {
    Interval(double origin, double length)
        : min(length < 0 ? origin + length : origin), max(min + (length < 0 ? -length : length)) {}

    // Strict comparisons, so viewports that merely share an edge, such as 0 to 10 and 10 to 20, do
    // not overlap.
    bool overlaps(const Interval& other) const { return min < other.max && other.min < max; }

    // `max` is initialised from `min`, which therefore has to be declared first.
    double min, max;
};

bool overlap(const Viewport& a, const Viewport& b) {
    return Interval(a.originX, a.width).overlaps({b.originX, b.width}) &&
           Interval(a.originY, a.height).overlaps({b.originY, b.height});
}

bool anyOverlap(std::span<const Viewport> viewports) {
    for (size_t i = 1; i < viewports.size(); ++i) {
        for (const Viewport& earlier : viewports.first(i)) {
            if (overlap(earlier, viewports[i])) return true;
        }
    }
    return false;
}

}  // namespace

bool RasterToken::setViewports(std::span<const Viewport> viewports) {
    viewports = viewports.first(std::min(viewports.size(), kMaxViewports));
    // Stored less one, so that 16 fits four bits as 15; the span must not be empty.
    kLastViewport.set(header, viewports.size() - 1);
    std::ranges::transform(viewports, viewportRecords.begin(), makeRecord);

    const bool overlapping = anyOverlap(viewports);
    kViewportsOverlap.set(flags, overlapping);
    return overlapping;
}

void RasterToken::emit(void* destination) const {
    // The cursor lives in the closure and advances with each call, so the order of the calls is
    // the layout. Two viewports take 4 + 16 + 4 + 48 = 72 bytes.
    auto append = [cursor = static_cast<uint8_t*>(destination)](const auto* items, size_t count) mutable {
        std::memcpy(cursor, items, count * sizeof *items);
        cursor += count * sizeof *items;
    };
    append(&header, 1);
    append(viewportWords.data(), viewportCount());
    append(&flags, 1);
    append(viewportRecords.data(), viewportCount());
}

}  // namespace ZVK::PPPEncoderGen5
