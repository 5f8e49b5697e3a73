// Rasterization rate maps.
#pragma once

#include <nuvra/rasterization_rate_map.h>

#include <memory>

#include "device/core/zvka_heap.h"
#include "hardware/zvka_warp_tables.h"
#include "runtime/device_object.h"

namespace ZVK {

struct WarpFactors;

// A map's conversions between screen and physical coordinates, for the CPU and the GPU. Owned by the API object.
class WarpFunction {
public:
    WarpFunction(Heap&, bool isMutable);

    // Both refuse, and change nothing, when the descriptor asks for more than the tables hold.
    bool initFactors(const NVXRasterizationRateMapDescriptor&);
    bool initMutable(const NVXRasterizationRateMapDescriptor&);

    // A layer beyond the last means the last.
    uint32_t clampLayer(uint64_t layer) const;
    NVXCoordinate2D physicalCoordinate(NVXCoordinate2D screen, uint64_t layer) const;
    NVXCoordinate2D screenCoordinate(NVXCoordinate2D physical, uint64_t layer) const;

    // Of the `WarpGPUTables`, and of a mutable map's `WarpParameters` (otherwise 0).
    uint64_t tablesAddress() const;
    uint64_t parametersAddress() const;

    const bool isMutable;
    const Heap::Allocation gpuAllocation;
    WarpParameters parameters{};
    uint32_t layerCount = 0;
    uint32_t screenWidth = 0, screenHeight = 0;
    uint32_t screenTilesX = 0, screenTilesY = 0;
    std::array<uint32_t, kMaxWarpLayers> physicalWidth{}, columnCount{};
    uint32_t physicalHeight = 0, rowCount = 0;
    uint8_t maxFactorCode = 0;  // twice the most screen pixels that a physical one covers

private:
    void setScreen(const NVXRasterizationRateMapDescriptor&);
    WarpGPUTables& gpuTables() const;
    double buildWidthLUT(const WarpFactors&, uint32_t layer);
    double buildHeightLUTs(const WarpFactors&);
};

}  // namespace ZVK

class ZVKW9XFamilyRasterizationRateMap final : public NVXDeviceObject<NVXRasterizationRateMap> {
public:
    static const ZVK::WarpFunction& implOf(const NVXRasterizationRateMap& map) {
        return static_cast<const ZVKW9XFamilyRasterizationRateMap&>(map).getImpl();
    }

    bool initWithDevice(NVXDevice&, const NVXRasterizationRateMapDescriptor&);
    const ZVK::WarpFunction& getImpl() const { return *_impl; }

    NVXSize screenSize() const override { return {_impl->screenWidth, _impl->screenHeight, 1}; }
    NVXSize physicalGranularity() const override { return {ZVK::kWarpTileSize, ZVK::kWarpTileSize, 1}; }
    uint64_t layerCount() const override { return _impl->layerCount; }
    NVXSize physicalSizeForLayer(uint64_t layer) const override;
    NVXCoordinate2D physicalCoordinate(NVXCoordinate2D screen, uint64_t layer) const override;
    NVXCoordinate2D screenCoordinate(NVXCoordinate2D physical, uint64_t layer) const override;
    NVXSizeAndAlign parameterBufferSizeAndAlign() const override;
    void copyParameterDataToBuffer(NVXBuffer&, uint64_t offset) const override;
    void resetUsingDescriptor(const NVXRasterizationRateMapDescriptor& descriptor) override {
        _impl->initFactors(descriptor);
    }

private:
    std::unique_ptr<ZVK::WarpFunction> _impl;
};
