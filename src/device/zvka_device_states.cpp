// The device's sampler and depth-stencil factories.
#include "device/zvka_device_template.h"
#include "resources/zvka_depth_stencil.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_sampler_registry.h"

using namespace ZVK;

namespace {

// A mode without a case of its own maps to `None`, so a new mode needs a case here before it is
// counted.
TelemetryFeature featureOf(NVXSamplerAddressMode mode) {
    switch (mode) {
        case NVXSamplerAddressMode::ClampToEdge: return TelemetryFeature::AddressModeClampToEdge;
        case NVXSamplerAddressMode::Repeat: return TelemetryFeature::AddressModeRepeat;
        case NVXSamplerAddressMode::MirrorRepeat: return TelemetryFeature::AddressMirroredRepeat;
        case NVXSamplerAddressMode::ClampToZero: return TelemetryFeature::AddressClampToZero;
        default: return TelemetryFeature::None;
    }
}

ZVKATelemetryUsage featuresOf(const NVXSamplerDescriptor& sampler) {
    using enum TelemetryFeature;
    // One of the two coordinate features is chosen, then one address feature for each of the three
    // axes.
    ZVKATelemetryUsage usage{sampler.normalizedCoordinates ? SamplerNormalized : SamplerNonNormalized,
                             featureOf(sampler.sAddressMode), featureOf(sampler.tAddressMode),
                             featureOf(sampler.rAddressMode)};
    usage.set(LODAverage, sampler.lodAverage);
    // The full range, 0 to the largest float, counts as no clamp. A range of 0 to 1000 is
    // recorded, and so is one that raises just the minimum.
    usage.set(LODClamp, sampler.lodMinClamp != 0 || sampler.lodMaxClamp != std::numeric_limits<float>::max());
    usage.set(LODBias, sampler.lodBias != 0);
    // An anisotropy of 1 is the neutral value, as 0 is for the bias above.
    usage.set(SamplerAniso, sampler.maxAnisotropy != 1);
    usage.set(SamplerReductionMode, sampler.reductionMode != NVXSamplerReductionMode::WeightedAverage);
    return usage;
}

}  // namespace

Ref<NVXSamplerState> ZVKW9XFamilyDevice::newSamplerStateWithDescriptor(const NVXSamplerDescriptor& descriptor) {
    // Tested first so that the descriptor is not examined for nothing when telemetry is off.
    if (_telemetry.isEnabled()) _telemetry.record(featuresOf(descriptor));
    // The registry belongs to the core, so start-up must have succeeded.
    return core().samplers().findOrCreateSampler(descriptor);
}

Ref<NVXDepthStencilState> ZVKW9XFamilyDevice::newDepthStencilStateWithDescriptor(
    const NVXDepthStencilDescriptor& descriptor) {
    return core().depthStencilStates().findOrCreate(descriptor);
}
