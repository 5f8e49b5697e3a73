// A render encoder's viewports and scissors.
#pragma once

#include <nuvra/object.h>
#include <nuvra/render_state.h>

#include <array>
#include <span>

#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_raster_token.h"

class NVXRasterizationRateMap;

namespace ZVK {

class DataBufferAllocator;
class WarpFunction;

// Intersects each viewport with its scissor, and keeps the encoder's raster token up to date. With a rate map every
// rectangle exists once for each of its layers, in physical pixels; those beyond the hardware's 16 are dropped.
class ClipRectContextGen3 {
public:
    static constexpr uint32_t kMaxRegions = PPPEncoderGen5::RasterToken::kMaxViewports;

    // Starts with one viewport and one scissor over the whole target. The map may be null; the token is borrowed.
    ClipRectContextGen3(uint32_t width, uint32_t height, NVXRasterizationRateMap*, PPPEncoderGen5::RasterToken&);
    ClipRectContextGen3(const ClipRectContextGen3&) = delete;
    ~ClipRectContextGen3();

    void setViewports(std::span<const NVXViewport>, bool usesNativeConventions);
    void setScissors(std::span<const NVXScissorRect>);

    // Marks the raster token dirty when it changes it. True when a region or the depth range of one has changed.
    bool updateClipRegions(uint64_t& dirtyWord);

    // These answer for the last update.
    bool canUseScissorConfigReg() const { return !_isMapMutable && _isFullScreen && !clampsDepth(); }
    bool anyPartialScreenClip() const { return _isMapMutable || _isPartialScreen || clampsDepth(); }
    // The raster token's bins clip exactly, so that no scissor is needed.
    bool isTileAligned() const { return _isTileAligned; }
    const ClipRect& region(uint32_t index) const { return _regions[index]; }

    uint32_t regionCount() const { return _viewportCount; }
    DepthRange depthRange(uint32_t index) const { return isDepthClamped ? _depthClampRanges[index] : DepthRange{}; }
    // The whole target, with the default depth range.
    IPFEncoderGen4::ScissorBits defaultScissor() const { return IPFEncoderGen4::ScissorBits::of(_renderArea); }

    // The map is mutable: rectangles stay in screen pixels, and the GPU patches what is written from them.
    bool needsRatePatches() const { return _isMapMutable; }
    const WarpFunction* rateMap() const { return _warp; }
    RatePatchRecord patchRecord(RatePatchRecord::Kind, uint32_t index, uint64_t target) const;
    // Appends a region's scissor record and, if `needsRatePatches`, its patch record, both in reserved space. Returns
    // the patch record, or null without one.
    uint8_t* setScissorBits(DataBufferAllocator&, uint32_t index) const;

    bool isDepthClamped = false;

private:
    template <class T>
    using PerRegion = std::array<T, kMaxRegions>;

    NVXViewport defaultViewport() const;
    uint32_t regionsFor(size_t apiCount) const;
    ClipRect mapped(const ClipRect&, uint32_t index) const;
    void encodeViewportState(std::span<const NVXViewport>);
    void setClonedScissorShadows(const ClipRect&);
    bool updateRegion(uint32_t index, uint64_t& dirtyWord);
    bool clampsDepth() const;

    PPPEncoderGen5::RasterToken& _rasterToken;
    const ClipRect _renderArea;
    const Ref<NVXRasterizationRateMap> _rateMap;
    const WarpFunction* const _warp;
    const bool _isMapMutable;
    const uint32_t _layerCount;

    PerRegion<ClipRect> _viewports, _scissors, _regions;
    PerRegion<DepthRange> _depthClampRanges, _emittedRanges;
    uint32_t _viewportCount = 0, _scissorCount = 0;
    uint32_t _updatedCount = 0;  // the regions that the last update compared
    ClipRect _firstScissor;      // in screen pixels
    bool _isOneScissor = false;  // the application's last scissors were exactly one
    bool _isFullScreen = true, _isPartialScreen = false, _isTileAligned = true;
};

}  // namespace ZVK
