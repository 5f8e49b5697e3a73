/*
 * Turns sampled shading rates into tables that convert between screen and physical coordinates. A
 * fixed map builds them at creation, while a mutable one starts with just its screen size and
 * factor limit and gets its tables from a later reset. The GPU's tables and, for a mutable map, a
 * copy of the parameters share one heap allocation; conversions on the CPU read the `parameters`
 * member instead.
 */
#include "resources/zvka_rate_map.h"

#include <nuvra/buffer.h>

#include <algorithm>
#include <cmath>

#include "device/core/zvka_device.h"
#include "resources/zvka_warp_factors.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kTablesAlignment = 256;
// The tables begin at the first multiple of 256 in the allocation, which can skip up to 255 bytes.
// Leaving a whole 256 keeps the parameters clear of the tables wherever the heap puts them.
constexpr uint64_t kParametersOffset = sizeof(WarpGPUTables) + kTablesAlignment;

uint8_t factorCode(double smallestScale) {
    const double code = std::ceil(2 / smallestScale);
    return code >= 0 && code < 255 ? static_cast<uint8_t>(code) : 255;
}

RateSampling samplingOf(const NVXRasterizationRateMapDescriptor& descriptor) {
    if (descriptor.skipSampleValidationAndApplySampleAtTileGranularity) return RateSampling::PerTile;
    return descriptor.skipSampleValidationAndInterpolation ? RateSampling::PerPixel : RateSampling::Interpolated;
}

}  // namespace

// `isMutable` is declared ahead of `gpuAllocation`, so it is already set when the size is worked
// out. A fixed map gets no room for parameters, and nothing may be stored at their offset.
WarpFunction::WarpFunction(Heap& heap, bool isMutableMap)
    : isMutable(isMutableMap),
      gpuAllocation(heap.allocateImpl(kParametersOffset + (isMutable ? sizeof(WarpParameters) : 0))) {}

uint64_t WarpFunction::tablesAddress() const { return alignUp(gpuAllocation.gpuAddress(), kTablesAlignment); }

uint64_t WarpFunction::parametersAddress() const {
    return isMutable ? gpuAllocation.gpuAddress() + kParametersOffset : 0;
}

// This aligns the CPU address and tablesAddress() the GPU one, so the two name the same byte only
// if the heap's addresses agree modulo 256.
WarpGPUTables& WarpFunction::gpuTables() const {
    return *static_cast<WarpGPUTables*>(static_cast<void*>(alignUp(gpuAllocation.cpuAddress(), kTablesAlignment)));
}

void WarpFunction::setScreen(const NVXRasterizationRateMapDescriptor& descriptor) {
    layerCount = low32(descriptor.layers.size());
    screenWidth = low32(descriptor.screenSize.width);
    screenHeight = low32(descriptor.screenSize.height);
    screenTilesX = divideRoundingUp(screenWidth, kWarpTileSize);
    screenTilesY = divideRoundingUp(screenHeight, kWarpTileSize);
}

bool WarpFunction::initMutable(const NVXRasterizationRateMapDescriptor& descriptor) {
    const uint64_t longestSide = std::max(descriptor.screenSize.width, descriptor.screenSize.height);
    if (descriptor.layers.size() > kMaxWarpLayers || longestSide > kMaxWarpTiles * kWarpTileSize) return false;
    setScreen(descriptor);
    maxFactorCode = factorCode(descriptor.minFactor == 0 ? kMinimumShadingRate : descriptor.minFactor);
    return true;
}

bool WarpFunction::initFactors(const NVXRasterizationRateMapDescriptor& descriptor) {
    if (descriptor.layers.empty() || descriptor.layers.size() > kMaxWarpLayers) return false;
    const RateSampling sampling = samplingOf(descriptor);

    // Each layer has columns of its own, but one set of rows serves them all, so the vertical
    // samples of every layer are gathered first and worked out together.
    std::vector<WarpFactors> columns;
    std::vector<std::span<const float>> verticalSamples;
    for (const NVXRasterizationRateLayerDescriptor& layer : descriptor.layers) {
        const std::span<const float> samples[] = {layer.horizontalSampleStorage};
        std::optional<WarpFactors> factors = computeWarpFactors(samples, descriptor.screenSize.width, sampling);
        if (!factors) return false;
        columns.push_back(std::move(*factors));
        verticalSamples.emplace_back(layer.verticalSampleStorage);
    }
    const std::optional<WarpFactors> rows = computeWarpFactors(verticalSamples, descriptor.screenSize.height, sampling);
    if (!rows) return false;

    // Every check that can refuse has passed, so a failed reset leaves the old tables whole. The
    // tile counts must be set before the tables are built, since both builders pass them on.
    setScreen(descriptor);
    double smallestScale = buildHeightLUTs(*rows);
    for (uint32_t layer = 0; layer < layerCount; ++layer) {
        smallestScale = std::min(smallestScale, buildWidthLUT(columns[layer], layer));
    }
    // One code covers both axes and every layer: scales of 0.5 for the rows and 0.25 for one
    // layer's columns give 8.
    maxFactorCode = factorCode(smallestScale);
    if (isMutable) storeUnaligned(gpuAllocation.cpuAddress() + kParametersOffset, parameters);
    return true;
}

double WarpFunction::buildWidthLUT(const WarpFactors& columns, uint32_t layer) {
    columnCount[layer] = low32(columns.factors.size());
    physicalWidth[layer] = columns.physicalLength;
    WarpGPUTables& gpu = gpuTables();
    return buildGPULUTs(columns.factors, screenTilesX,
                        {gpu.horizontalFunctions[layer], gpu.horizontalEdges[layer], gpu.horizontalTiles[layer],
                         parameters.screenX[layer], parameters.physicalX[layer]});
}

double WarpFunction::buildHeightLUTs(const WarpFactors& rows) {
    rowCount = low32(rows.factors.size());
    physicalHeight = rows.physicalLength;
    WarpGPUTables& gpu = gpuTables();
    return buildGPULUTs(
        rows.factors, screenTilesY,
        {gpu.verticalFunctions, gpu.verticalEdges, gpu.verticalTiles, parameters.screenY, parameters.physicalY});
}

// Compares in 64 bits before narrowing, so that layer 2^32 means the last and not the first. With
// no layers the limit is 0 rather than a wrapped -1.
uint32_t WarpFunction::clampLayer(uint64_t layer) const {
    return low32(std::min<uint64_t>(layer, std::max(layerCount, 1u) - 1));
}

NVXCoordinate2D WarpFunction::physicalCoordinate(NVXCoordinate2D screen, uint64_t layer) const {
    return {parameters.physicalX[clampLayer(layer)].map(screen.x, screenTilesX),
            parameters.physicalY.map(screen.y, screenTilesY)};
}

// The inverse is looked up with the layer's own number of columns and the shared number of rows,
// where the forward direction uses counts of screen tiles.
NVXCoordinate2D WarpFunction::screenCoordinate(NVXCoordinate2D physical, uint64_t layer) const {
    const uint32_t clamped = clampLayer(layer);
    return {parameters.screenX[clamped].map(physical.x, columnCount[clamped]),
            parameters.screenY.map(physical.y, rowCount)};
}

}  // namespace ZVK

using namespace ZVK;

bool ZVKW9XFamilyRasterizationRateMap::initWithDevice(NVXDevice& device,
                                                      const NVXRasterizationRateMapDescriptor& descriptor) {
    if (!initWithDeviceAndLabel(&device, descriptor.label)) return false;
    const bool isMutable = descriptor.mutability == NVXRateMapMutability::Mutable;
    _impl = std::make_unique<WarpFunction>(Device::of(device).heaps().generic, isMutable);
    return isMutable ? _impl->initMutable(descriptor) : _impl->initFactors(descriptor);
}

NVXSize ZVKW9XFamilyRasterizationRateMap::physicalSizeForLayer(uint64_t layer) const {
    return {_impl->physicalWidth[_impl->clampLayer(layer)], _impl->physicalHeight, 1};
}

NVXCoordinate2D ZVKW9XFamilyRasterizationRateMap::physicalCoordinate(NVXCoordinate2D screen, uint64_t layer) const {
    return _impl->physicalCoordinate(screen, layer);
}

NVXCoordinate2D ZVKW9XFamilyRasterizationRateMap::screenCoordinate(NVXCoordinate2D physical, uint64_t layer) const {
    return _impl->screenCoordinate(physical, layer);
}

NVXSizeAndAlign ZVKW9XFamilyRasterizationRateMap::parameterBufferSizeAndAlign() const {
    return {sizeof(WarpParameters), alignof(WarpParameters)};
}

// A buffer that the CPU cannot reach, or that is too short at the offset, gets nothing: the bytes past its end belong
// to someone else.
void ZVKW9XFamilyRasterizationRateMap::copyParameterDataToBuffer(NVXBuffer& buffer, uint64_t offset) const {
    auto* contents = static_cast<uint8_t*>(buffer.contents());
    // Checking the offset first keeps the subtraction from wrapping, and a sum of offset and size
    // could overflow.
    const bool fits = offset <= buffer.length() && sizeof(WarpParameters) <= buffer.length() - offset;
    if (contents && fits) storeUnaligned(contents + offset, _impl->parameters);
}
