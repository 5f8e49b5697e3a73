// Which back end a blit takes: the hardware blit passes, or the driver's compute-shader blits.
#pragma once

class NVXTexture;

namespace ZVK::BlitUtil {

// Whether compute-shader blits are on: by the preference, the feature flag or the application's own setting. Read
// once in a process.
bool areComputeShaderBlitsEnabled();

// Whether a blit on `texture` (null for none) must take the hardware blit passes. The classic encoder takes them for
// everything unless compute-shader blits are on; with them on, and always in the fourth generation, only
// multisampled textures do.
template <bool FourthGeneration>
bool requireLegacyBlit(const NVXTexture* texture);

}  // namespace ZVK::BlitUtil
