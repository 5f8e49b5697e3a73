#pragma once

#include <array>
#include <limits>

#include <nuvra/labeled_object.h>
#include <nuvra/pixel_format.h>
#include <nuvra/types.h>

enum class NVXSamplerMinMagFilter : uint64_t { Nearest, Linear, Bicubic };

enum class NVXSamplerMipFilter : uint64_t { NotMipmapped, Nearest, Linear };

enum class NVXSamplerAddressMode : uint64_t {
    ClampToEdge,
    MirrorClampToEdge,
    Repeat,
    MirrorRepeat,
    ClampToZero,
    ClampToBorderColor,
    ClampToHalfBorder,
};

enum class NVXSamplerBorderColor : uint64_t { TransparentBlack, OpaqueBlack, OpaqueWhite, Custom };

enum class NVXSamplerReductionMode : uint64_t { WeightedAverage, Minimum, Maximum };

struct NVXSamplerDescriptor {
    std::string label;
    NVXSamplerMinMagFilter minFilter = NVXSamplerMinMagFilter::Nearest;
    NVXSamplerMinMagFilter magFilter = NVXSamplerMinMagFilter::Nearest;
    NVXSamplerMipFilter mipFilter = NVXSamplerMipFilter::NotMipmapped;
    uint64_t maxAnisotropy = 1;
    NVXSamplerAddressMode sAddressMode = NVXSamplerAddressMode::ClampToEdge;
    NVXSamplerAddressMode tAddressMode = NVXSamplerAddressMode::ClampToEdge;
    NVXSamplerAddressMode rAddressMode = NVXSamplerAddressMode::ClampToEdge;
    NVXSamplerReductionMode reductionMode = NVXSamplerReductionMode::WeightedAverage;
    NVXCompareFunction compareFunction = NVXCompareFunction::Never;
    bool normalizedCoordinates = true;
    bool forceSeamsOnCubemapFiltering = false;

    float lodMinClamp = 0;
    float lodMaxClamp = std::numeric_limits<float>::max();
    float lodBias = 0;
    bool lodAverage = false;

    NVXSamplerBorderColor borderColor = NVXSamplerBorderColor::TransparentBlack;
    // A custom colour: red, green, blue and alpha, as the bits of floats or as integers, whichever `pixelFormat` holds.
    std::array<uint32_t, 4> customBorderColorValue{};
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;

    bool supportArgumentBuffers = false;
    uint64_t resourceIndex = 0;  // the slot to take; 0 leaves the choice to the driver
};

class NVXSamplerState : public NVXLabeledObject {
public:
    // The sampler's slot; 0 unless it supports argument buffers.
    virtual uint64_t resourceIndex() const = 0;
    // What argument buffers hold to name a sampler that supports them.
    virtual uint64_t uniqueIdentifier() const = 0;
    NVXResourceID gpuResourceID() const { return uniqueIdentifier(); }
};
