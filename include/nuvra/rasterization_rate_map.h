#pragma once

#include <string>
#include <vector>

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVXBuffer;

struct NVXCoordinate2D {
    float x = 0, y = 0;
};

// Shading rates from 0 to 1, spread evenly over the screen's width and height.
struct NVXRasterizationRateLayerDescriptor {
    std::vector<float> horizontalSampleStorage;
    std::vector<float> verticalSampleStorage;
};

enum class NVXRateMapMutability : uint64_t { Default, Mutable, Immutable };

struct NVXRasterizationRateMapDescriptor {
    std::string label;
    NVXSize screenSize;
    std::vector<NVXRasterizationRateLayerDescriptor> layers;  // one or two

    // One sample for each physical tile of 32 pixels.
    bool skipSampleValidationAndApplySampleAtTileGranularity = false;
    // One sample for each screen pixel.
    bool skipSampleValidationAndInterpolation = false;

    // A mutable map starts out empty, and is told only the smallest rate that it will ever hold.
    NVXRateMapMutability mutability = NVXRateMapMutability::Default;
    float minFactor = 0;
};

// Lets a render pass shade the screen at a rate that varies across it, into a smaller physical render target.
class NVXRasterizationRateMap : public NVXLabeledObject {
public:
    virtual NVXSize screenSize() const = 0;
    virtual NVXSize physicalGranularity() const = 0;
    virtual uint64_t layerCount() const = 0;

    // A layer beyond the last means the last.
    virtual NVXSize physicalSizeForLayer(uint64_t layer) const = 0;
    virtual NVXCoordinate2D physicalCoordinate(NVXCoordinate2D screen, uint64_t layer) const = 0;
    virtual NVXCoordinate2D screenCoordinate(NVXCoordinate2D physical, uint64_t layer) const = 0;

    // What a shader needs to convert coordinates itself.
    virtual NVXSizeAndAlign parameterBufferSizeAndAlign() const = 0;
    virtual void copyParameterDataToBuffer(NVXBuffer&, uint64_t offset) const = 0;

    // Not while a pass uses the map. A descriptor that could make no map changes nothing.
    virtual void resetUsingDescriptor(const NVXRasterizationRateMapDescriptor&) = 0;
};
