#pragma once

#include <cstddef>
#include <span>

#include <nuvra/pixel_format.h>
#include <nuvra/types.h>

inline constexpr size_t kNVXMaxPackedColorBytes = 16;

// Writes the colour as one texel of the format, clamped and rounded to nearest, and gives the texel's size in bytes.
// Gives 0 and writes nothing for a format whose texels are not single colours: compressed, video, depth and stencil.
size_t NVXPackColor(NVXPixelFormat, const NVXClearColor&, std::span<uint8_t, kNVXMaxPackedColorBytes> texel);
