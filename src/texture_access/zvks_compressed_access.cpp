/*
 * Copies regions between the client's rows and the planes of a compressed level. The four public
 * functions differ in the route lookup and in whether they pass slices; all of them end in
 * processSlices. That resolves the route to a codec and a placement once, through prepareAccess,
 * and then hands each depth slice to processCompressedRegion2D. Both ways to fail lie in
 * prepareAccess, before the first slice.
 */
#include "texture_access/zvks_compressed_access.h"

#include <cinttypes>

#include "support/zvks_failure.h"

namespace ZVK {
namespace {

using OrvaneCompressionGen2::MacroblockCodec;

// Null means either that there is no route or that no codec matches this combination; the caller
// reports both with the same message. The route's memory order is not part of the search, as it
// decides only the placement.
const MacroblockCodec* codecOf(const std::optional<CompressedRoute>& route) {
    if (!route) return nullptr;
    return OrvaneCompressionGen2::findMacroblockCodec(route->layout, route->samples, route->storeRaw,
                                                      route->subblockOrder, route->footprint);
}

std::optional<MacroblockPlacement> placementOf(const CompressedLevel& level, const MacroblockCodec& codec,
                                               ZVKHardwareTextureMemoryOrder order) {
    using enum ZVKHardwareTextureMemoryOrder;
    if (order == Interchange) return MacroblockPlacement::strided(codec, level.width, level.height, level.stride);
    // A level that is not cut into tiles falls through to the plain twiddled placement at the end,
    // although its route says tiled. So does a twiddled level without blockInfo.
    if (order == Tiled && level.isTiled) return MacroblockPlacement::tiled(codec, level.width, level.height);
    if (order == Twiddled && level.blockInfo) {
        return MacroblockPlacement::pageTiled(codec, level.width, level.height, *level.blockInfo);
    }
    return MacroblockPlacement::twiddled(codec, level.width, level.height);
}

std::optional<MacroblockAccess> prepareAccess(const CompressedLevel& level,
                                              const std::optional<CompressedRoute>& route) {
    const CompressedFormat& format = level.format;
    const MacroblockCodec* codec = codecOf(route);
    if (!codec) {
        reportFailure(ZVK_HERE,
                      "No CPU access to compressed pixel format %" PRIu64
                      " (memory order %u, footprint %u, sample count %u)",
                      toUnderlying(format.pixelFormat), toUnderlying(format.memoryOrder),
                      toUnderlying(format.settings.footprint), format.sampleCount);
        return std::nullopt;
    }
    // codecOf returns null for an absent route, so past the check above the route holds a value
    // and can be dereferenced.
    const std::optional<MacroblockPlacement> placement = placementOf(level, *codec, route->memoryOrder);
    if (!placement) {
        reportFailure(ZVK_HERE, "The layout of a %u x %u level of pixel format %" PRIu64 " cannot hold its macroblocks",
                      level.width, level.height, toUnderlying(format.pixelFormat));
        return std::nullopt;
    }
    return MacroblockAccess{*codec, *placement, level.componentType, stagesMacroblocks(level.cacheMode),
                            level.partialMacroblockQueue};
}

template <CopyDirection Direction>
bool processSlices(const CompressedLevel& level, const std::optional<CompressedRoute>& route,
                   CompressedPlanes<Direction> planes, const Region2D& region, const CompressedSlices& slices,
                   LinearRows<Direction> rows) {
    const SliceRange& range = slices.range;
    // Comes before the codec lookup, so an empty region or a depth of 0 succeeds without a failure
    // line even when the format has no route.
    if (region.empty() || range.depth == 0) return true;
    const std::optional<MacroblockAccess> access = prepareAccess(level, route);
    if (!access) return false;

    for (size_t i = 0; i < range.depth; ++i) {
        const size_t z = range.z + i;
        // The planes are addressed by the absolute slice, the client's rows by the count from 0:
        // with z = 2 and depth = 3, texture slices 2, 3 and 4 pair with client images 0, 1 and 2.
        // Data and metadata advance by strides of their own.
        const CompressedPlanes<Direction> slice{planes.data + z * range.sliceStride,
                                                planes.metadata + z * slices.metadataSliceStride};
        processCompressedRegion2D(*access, slice, region, {rows.first + i * range.bytesPerImage, rows.bytesPerRow});
    }
    return true;
}

}  // namespace

bool writeCompressedRegion2D(const CompressedLevel& level, CompressedPlanes<CopyDirection::Store> planes,
                             const Region2D& region, LinearRows<CopyDirection::Store> rows) {
    // The empty braces give the slices their defaults, z = 0 and depth = 1 with zero strides, so
    // the loop runs once and uses the pointers as passed.
    return processSlices(level, findCompressedRoute2D(level.format), planes, region, {}, rows);
}

bool readCompressedRegion2D(const CompressedLevel& level, CompressedPlanes<CopyDirection::Load> planes,
                            const Region2D& region, LinearRows<CopyDirection::Load> rows) {
    return processSlices(level, findCompressedRoute2D(level.format), planes, region, {}, rows);
}

bool writeCompressedRegion3D(const CompressedLevel& level, CompressedPlanes<CopyDirection::Store> planes,
                             const Region2D& region, const CompressedSlices& slices,
                             LinearRows<CopyDirection::Store> rows) {
    return processSlices(level, findCompressedRoute3D(level.format), planes, region, slices, rows);
}

bool readCompressedRegion3D(const CompressedLevel& level, CompressedPlanes<CopyDirection::Load> planes,
                            const Region2D& region, const CompressedSlices& slices,
                            LinearRows<CopyDirection::Load> rows) {
    return processSlices(level, findCompressedRoute3D(level.format), planes, region, slices, rows);
}

}  // namespace ZVK
