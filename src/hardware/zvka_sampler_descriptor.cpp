/*
 * Builds the key that identifies a sampler, from an application's descriptor, a shader's
 * declaration or the driver's defaults, and defines the order of such keys. All compare and filter
 * settings that the compiler needs are gathered in `ss`, while the API's enumerators go into
 * `packed_state`. The label takes part in the order, so samplers that differ in nothing else are
 * still distinct keys.
 */
#include "hardware/zvka_sampler_descriptor.h"

#include <cmath>
#include <limits>
#include <tuple>

#include <nuvra/sampler.h>

#include "compiler/metadata.h"

namespace ZVK {
namespace {

uint16_t pcfState(SamplerCompareCode compare, NVXSamplerMinMagFilter minFilter, NVXSamplerMinMagFilter magFilter,
                  NVXSamplerMipFilter mipFilter) {
    using State = _ZVCSamplerPCFState;
    // A linear mip filter sets both mipmap bits, a nearest one just the first, and `NotMipmapped`
    // neither.
    return static_cast<uint16_t>(State::kCompareFunc(compare) |
                                 State::kMipmapMinFilterEnabled(mipFilter != NVXSamplerMipFilter::NotMipmapped) |
                                 State::kTrilinearMinFilterEnabled(mipFilter == NVXSamplerMipFilter::Linear) |
                                 State::kLinearMinFilterEnabled(minFilter == NVXSamplerMinMagFilter::Linear) |
                                 State::kLinearMagFilterEnabled(magFilter == NVXSamplerMinMagFilter::Linear));
}

// A plain NaN would compare as equivalent to every number and break the strict weak ordering that
// sorted containers rely on. The flag sorts it last, and the fixed 0 makes all NaNs equal to each
// other.
std::pair<bool, float> nanLast(float value) {
    return std::isnan(value) ? std::pair(true, 0.0f) : std::pair(false, value);
}

// Every field of the key has to appear here, or samplers that differ in it would count as the
// same. The label is a view into `key`, so the tuple must not outlive it.
auto orderingFields(const SamplerDescriptor& key) {
    return std::tuple(key.ss, key.packed_state, nanLast(key.lod_min_clamp), nanLast(key.lod_max_clamp),
                      nanLast(key.lod_bias), key.custom_border_color, key.pixel_format_for_custom_border_color,
                      std::string_view(key.label));
}

}  // namespace

SamplerCompareCode compareCodeOf(NVXCompareFunction function) {
    using enum SamplerCompareCode;
    // Indexed by the API's value, as the two numberings differ: Equal is 2 there but code 6 for
    // the compiler. Values past the table give `None`.
    constexpr std::array kCodes = {Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always};
    return rawValue(function) < kCodes.size() ? kCodes[rawValue(function)] : None;
}

SamplerDescriptor SamplerDescriptor::from(const NVXSamplerDescriptor& api) {
    SamplerDescriptor key{
        .ss = pcfState(compareCodeOf(api.compareFunction), api.minFilter, api.magFilter, api.mipFilter),
        .packed_state = kMaxAniso(api.maxAnisotropy) | kWrapS(api.sAddressMode) | kWrapT(api.tAddressMode) |
                        kWrapR(api.rAddressMode) | kNormalized(api.normalizedCoordinates) |
                        kLodAverage(api.lodAverage) | kMinFilter(api.minFilter) | kMagFilter(api.magFilter) |
                        kSupportsArgumentBuffers(api.supportArgumentBuffers) | kBorderColor(api.borderColor) |
                        kSeamedCube(api.forceSeamsOnCubemapFiltering) | kReductionMode(api.reductionMode),
        .lod_min_clamp = api.lodMinClamp,
        .lod_max_clamp = api.lodMaxClamp,
        .lod_bias = api.lodBias,
        .label = api.label};
    // Copied for a custom border alone, so that colours which have no effect cannot make otherwise
    // equal samplers differ.
    if (key.hasCustomBorderColor()) {
        key.custom_border_color = api.customBorderColorValue;
        key.pixel_format_for_custom_border_color = api.pixelFormat;
    }
    return key;
}

SamplerDescriptor SamplerDescriptor::from(const ZVCCodeTranslator::ConstantSampler& shader) {
    // The shader's compare function is cast without `compareCodeOf`, being in the compiler's
    // numbering already. Fields that are not set here, the label among them, keep their zero or
    // empty defaults.
    return {.ss = pcfState(SamplerCompareCode(shader.compareFunction()), NVXSamplerMinMagFilter(shader.minFilter()),
                           NVXSamplerMinMagFilter(shader.magFilter()), NVXSamplerMipFilter(shader.mipFilter())),
            .packed_state = kMaxAniso(shader.maxAnisotropy()) | kWrapS(shader.wrapS()) | kWrapT(shader.wrapT()) |
                            kWrapR(shader.wrapR()) | kNormalized(shader.normalized()) | kMinFilter(shader.minFilter()) |
                            kMagFilter(shader.magFilter()) | kBorderColor(shader.borderColor()) |
                            kReductionMode(shader.reductionMode()),
            .lod_min_clamp = shader.lodMinClamp(),
            .lod_max_clamp = shader.lodMaxClamp(),
            .lod_bias = shader.lodBias()};
}

SamplerDescriptor SamplerDescriptor::deviceDefault() {
    // The normalized bit stays clear, so the state encoder selects non-normalized coordinates.
    return {.packed_state = kMaxAniso(1), .lod_max_clamp = std::numeric_limits<float>::max()};
}

bool SamplerDescriptor::hasCustomBorderColor() const {
    return kBorderColor.get(packed_state) == rawValue(NVXSamplerBorderColor::Custom);
}

bool SamplerDescriptor::operator<(const SamplerDescriptor& other) const {
    return orderingFields(*this) < orderingFields(other);
}

}  // namespace ZVK
