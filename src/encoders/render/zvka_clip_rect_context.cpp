/*
 * Turns the viewports and scissors that an encoder is given into the clip regions and depth ranges
 * that its draws use. The setters only store rectangles, one per layer of a rate map;
 * updateClipRegions then intersects them, compares the results with the last ones and refreshes
 * the flags that the queries read. It must therefore run after a change and before regions are
 * read or scissor records are written. Region i belongs to viewport i / layerCount and layer i %
 * layerCount throughout.
 */
#include "encoders/render/zvka_clip_rect_context.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "command/zvka_data_buffer_allocator.h"
#include "encoders/render/zvka_render_dirty_bits.h"
#include "resources/zvka_rate_map.h"

namespace ZVK {
namespace {

// A half rounds down.
uint32_t nearestPixel(float coordinate) { return saturatedToU32(std::ceil(double{coordinate} - 0.5)); }

// A negative width or height is allowed, as the edges are sorted: an origin of 10 and a width of
// -4 give 6 to 10. The far edges round up, so that a partly covered last pixel stays inside.
ClipRect rectangleOf(const NVXViewport& viewport) {
    const double endX = viewport.originX + viewport.width, endY = viewport.originY + viewport.height;
    // A NaN in an origin or a size carries into the sum, so testing the two ends covers all four
    // inputs.
    if (std::isnan(endX) || std::isnan(endY)) return {};
    const auto [left, right] = std::minmax(viewport.originX, endX);
    const auto [top, bottom] = std::minmax(viewport.originY, endY);
    return {saturatedToU32(left), saturatedToU32(std::ceil(right)), saturatedToU32(top),
            saturatedToU32(std::ceil(bottom))};
}

ClipRect rectangleOf(const NVXScissorRect& scissor) {
    return {low32(scissor.x), low32(scissor.x + scissor.width), low32(scissor.y), low32(scissor.y + scissor.height)};
}

// An empty result lies within the viewport.
ClipRect intersect(const ClipRect& viewport, const ClipRect& scissor) {
    const auto axis = [](uint32_t start, uint32_t end, uint32_t scissorStart, uint32_t scissorEnd) {
        // Clamps the scissor's start into the viewport: for a viewport of 0 to 100 and a scissor
        // of 120 to 140 it is 100, and the result is the empty 100 to 100.
        const uint32_t low = std::max(start, std::min(scissorStart, end));
        // A scissor that ends before the viewport starts would give an end below the start. For 50
        // to 100 against 10 to 20 the result is 50 to 50 instead.
        return std::pair(low, low <= scissorEnd ? std::min(scissorEnd, end) : low);
    };
    const auto [x0, x1] = axis(viewport.x0, viewport.x1, scissor.x0, scissor.x1);
    const auto [y0, y1] = axis(viewport.y0, viewport.y1, scissor.y0, scissor.y1);
    return {x0, x1, y0, y1};
}

bool liesOnBins(const ClipRect& region) {
    // A low bit that is set in one edge is set in the OR, so one test covers all four.
    return !region.isEmpty() && isAligned(region.x0 | region.x1 | region.y0 | region.y1, RegionClipWord::kBinSize);
}

bool contains(const ClipRect& outer, const ClipRect& inner) {
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

// True when the value was another.
template <class T>
bool replace(T& stored, const T& value) {
    return std::exchange(stored, value) != value;
}

}  // namespace

// The regions stay uncomputed until the first update. As the updated count starts at 0, that
// update reports a change.
ClipRectContextGen3::ClipRectContextGen3(uint32_t width, uint32_t height, NVXRasterizationRateMap* map,
                                         PPPEncoderGen5::RasterToken& rasterToken)
    : _rasterToken(rasterToken),
      _renderArea{0, width, 0, height},
      _rateMap(map),
      _warp(map ? &ZVKW9XFamilyRasterizationRateMap::implOf(*map) : nullptr),
      _isMapMutable(_warp && _warp->isMutable),
      _layerCount(_warp ? std::max(_warp->layerCount, 1u) : 1) {
    const NVXViewport viewport = defaultViewport();
    const NVXScissorRect scissor{.width = saturatedToU32(viewport.width), .height = saturatedToU32(viewport.height)};
    setViewports({&viewport, 1}, false);
    setScissors({&scissor, 1});
}

ClipRectContextGen3::~ClipRectContextGen3() = default;

// The part of the screen that every layer has room for.
NVXViewport ClipRectContextGen3::defaultViewport() const {
    if (!_warp) return {.width = double(_renderArea.x1), .height = double(_renderArea.y1)};
    if (_isMapMutable) return {.width = double(_warp->screenWidth), .height = double(_warp->screenHeight)};

    // An infinite width lets the first layer's corner replace it. If the corners of two layers lie
    // at 1,900 and 1,800 on the screen, the width is 1,800.
    NVXViewport viewport{.width = HUGE_VAL};
    for (uint32_t layer = 0; layer < _layerCount; ++layer) {
        const uint32_t width = std::min(_renderArea.x1, _warp->physicalWidth[layer]);
        const NVXCoordinate2D corner = _warp->screenCoordinate({float(width), float(_renderArea.y1)}, layer);
        viewport.width = std::min<double>(viewport.width, corner.x);
        viewport.height = corner.y;
    }
    return viewport;
}

uint32_t ClipRectContextGen3::regionsFor(size_t apiCount) const {
    // With two layers, ten viewports would need 20 regions. The cap of 16 keeps the first eight
    // viewports, each with both its layers.
    return low32(std::min<size_t>(apiCount * _layerCount, kMaxRegions));
}

ClipRect ClipRectContextGen3::mapped(const ClipRect& screen, uint32_t index) const {
    // Rectangles under a mutable map must stay in screen pixels, since the GPU maps them when it
    // applies the patch records.
    if (!_warp || _isMapMutable) return screen;
    const uint32_t layer = index % _layerCount;
    const NVXCoordinate2D low = _warp->physicalCoordinate({float(screen.x0), float(screen.y0)}, layer);
    const NVXCoordinate2D high = _warp->physicalCoordinate({float(screen.x1), float(screen.y1)}, layer);
    // Both edges round by the same rule, so rectangles that share an edge on the screen still
    // share it in physical pixels: 10.5 becomes 10 for both, and 10.6 becomes 11.
    return {nearestPixel(low.x), nearestPixel(high.x), nearestPixel(low.y), nearestPixel(high.y)};
}

// Regions do not change until the next update. As an example of the native depth range, a `znear`
// of 0.5 and a `zfar` of 1 clamp to 0 through 1.
void ClipRectContextGen3::setViewports(std::span<const NVXViewport> viewports, bool usesNativeConventions) {
    _viewportCount = regionsFor(viewports.size());
    for (uint32_t index = 0; index < _viewportCount; ++index) {
        const uint32_t apiIndex = index / _layerCount;
        const NVXViewport& viewport = viewports[apiIndex];
        _viewports[index] = mapped(rectangleOf(viewport), index);
        // In the native conventions clip space begins at -1, and `znear` is the middle of the range. Each layer's copy
        // of a viewport clamps to that viewport's range.
        _depthClampRanges[index] = usesNativeConventions
                                       ? DepthRange{float(2 * viewport.znear - viewport.zfar), float(viewport.zfar)}
                                       : DepthRange{float(viewport.znear), float(viewport.zfar)};
    }
    encodeViewportState(viewports);
}

void ClipRectContextGen3::encodeViewportState(std::span<const NVXViewport> viewports) {
    PerRegion<ViewportImpl<double>> repeated;
    for (uint32_t index = 0; index < _viewportCount; ++index) {
        // The token receives the viewports as given, not the mapped rectangles, in the same order
        // as the regions.
        const auto& [originX, originY, width, height, znear, zfar] = viewports[index / _layerCount];
        repeated[index] = {originX, originY, width, height, znear, zfar};
    }
    _rasterToken.setViewports({repeated.data(), _viewportCount});
}

void ClipRectContextGen3::setScissors(std::span<const NVXScissorRect> scissors) {
    _isOneScissor = scissors.size() == 1;
    // Kept unmapped, because each later copy is mapped for the layer of its own index.
    if (_isOneScissor) _firstScissor = rectangleOf(scissors[0]);
    _scissorCount = regionsFor(scissors.size());
    for (uint32_t index = 0; index < _scissorCount; ++index)
        _scissors[index] = mapped(rectangleOf(scissors[index / _layerCount]), index);
}

void ClipRectContextGen3::setClonedScissorShadows(const ClipRect& scissor) {
    // With two layers, one scissor and three viewports, indices 0 and 1 are filled already and
    // this fills 2 to 5.
    for (; _scissorCount < _viewportCount; ++_scissorCount) _scissors[_scissorCount] = mapped(scissor, _scissorCount);
}

bool ClipRectContextGen3::updateClipRegions(uint64_t& dirtyWord) {
    // A single scissor serves all viewports; of several, the missing ones let nothing through. What the application
    // gave decides, not the count: an earlier update's copies raise that, and viewports added since take the scissor
    // too.
    setClonedScissorShadows(_isOneScissor ? _firstScissor : ClipRect{});

    _isFullScreen = true;
    _isPartialScreen = false;
    // A scissor record also carries the depth range, so aligned bins cannot replace it while a
    // range is narrowed.
    _isTileAligned = !clampsDepth();
    // A change of count is a change of regions: those past the last count hold an earlier draw's values, and the
    // records named since may have been written for fewer of them.
    bool hasChanged = replace(_updatedCount, _viewportCount);
    for (uint32_t index = 0; index < _viewportCount; ++index) {
        // The operator does not short-circuit: every region must be stored and counted in the
        // flags even after a change is found.
        hasChanged |= updateRegion(index, dirtyWord);
        hasChanged |= replace(_emittedRanges[index], depthRange(index));
    }
    return hasChanged;
}

bool ClipRectContextGen3::updateRegion(uint32_t index, uint64_t& dirtyWord) {
    const ClipRect region = intersect(_viewports[index], _scissors[index]);
    // The encoded word is compared, not the region, so a region that moves without changing its
    // word leaves the token clean.
    if (replace(_rasterToken.viewportWords[index], RegionClipWord::of(region))) dirtyWord |= RenderDirty::kRasterToken;
    _isTileAligned &= liesOnBins(region);
    _isFullScreen &= region == _renderArea;
    // Not the opposite of full screen: on a target 100 pixels wide and high, a region that reaches
    // 200 both ways is neither full nor partial.
    _isPartialScreen |= !contains(region, _renderArea);
    return replace(_regions[index], region);
}

bool ClipRectContextGen3::clampsDepth() const {
    const auto isNarrowed = [](const DepthRange& range) { return range != DepthRange{}; };
    // Entries past the count may hold the ranges of earlier viewports, so they are left out.
    return isDepthClamped && std::ranges::any_of(std::span(_depthClampRanges).first(_viewportCount), isNarrowed);
}

RatePatchRecord ClipRectContextGen3::patchRecord(RatePatchRecord::Kind kind, uint32_t index, uint64_t target) const {
    return {.kind = kind, .layerCount = _layerCount, .target = target, .bounds = _regions[index], .viewport = index};
}

// The record takes the region of the last update. Call it in index order, since a draw's viewports
// read consecutive records.
uint8_t* ClipRectContextGen3::setScissorBits(DataBufferAllocator& allocator, uint32_t index) const {
    const uint8_t* record =
        allocator.write(Pool::Scissors, IPFEncoderGen4::ScissorBits::of(_regions[index], depthRange(index)));
    if (!needsRatePatches()) return nullptr;
    const uint64_t address = allocator.gpuAddressOf(Pool::Scissors, record);
    return allocator.write(Pool::RatePatches, patchRecord(RatePatchRecord::Kind::Scissor, index, address));
}

}  // namespace ZVK
