/*
 * Answers whether a blit has to use the hardware passes, from a setting and the texture's sample
 * count. The setting is computed when its state object is constructed, and later calls only read
 * the stored result.
 */
#include "encoders/blit/zvka_blit_path_choice.h"

#include <nuvra/texture.h>
#include <nuvra/value.h>

#include "base/settings.h"
#include "base/state.h"
#include "resources/zvka_texture.h"

namespace ZVK::BlitUtil {
namespace {

bool readComputeShaderBlitSetting() {
    // The sources are asked in turn and the first that is on decides. A preference explicitly set
    // to false does not switch the blits off, because the later sources are still asked.
    if (Platform::booleanPreference("EnableExperimentalUberBlitVariants").value_or(false)) return true;
    if (Platform::isFeatureEnabled("ZVK", "enable_experimental_uber_blit_variants")) return true;
    const NVXDictionary::Entries& info = Platform::settings().mainBundle.info;
    const auto found = info.find("ZVKDriverSetting");
    if (found == info.end()) return false;
    const NVXDictionary* const settings = found->second.asDictionary();
    if (!settings) return false;
    const NVXValue& value = settings->get("EnableVSLBlit");
    if (const std::optional<bool> flag = value.asBoolean()) return *flag;
    // Only the low 32 bits count, so 0x100000000 reads as off.
    if (const std::optional<int64_t> number = value.asInteger()) return static_cast<int32_t>(*number) != 0;
    return false;
}

struct ComputeShaderBlitSetting {
    const bool isEnabled = readComputeShaderBlitSetting();
};

}  // namespace

bool areComputeShaderBlitsEnabled() { return Platform::state<ComputeShaderBlitSetting>().isEnabled; }

template <bool FourthGeneration>
bool requireLegacyBlit(const NVXTexture* texture) {
    // The fourth generation has them on whatever the settings say.
    if (!FourthGeneration && !areComputeShaderBlitsEnabled()) return true;
    // With no texture there is no sample count to object to, so the answer is false.
    return texture && ZVKTexture::implOf(*texture).sampleCount >= 2;
}

// The template's body is visible only here, so callers elsewhere link against these two
// instantiations.
template bool requireLegacyBlit<false>(const NVXTexture*);
template bool requireLegacyBlit<true>(const NVXTexture*);

}  // namespace ZVK::BlitUtil
