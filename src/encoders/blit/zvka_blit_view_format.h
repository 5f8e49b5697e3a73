// The views through which blits see textures: an integer format of the same storage, so that the blit programs move
// bits without converting them, and the code by which those programs know the texel layout.
#pragma once

#include <cstdint>

#include "compiler/zvka_driver_keys.h"

namespace ZVK {

// How much of a format a view must keep. The callers decide from the texture's compression.
enum class BlitFormatAliasType : uint32_t {
    AnyInteger = 0,       // no compression metadata: any integer format of the element size will do
    KeepsLayout = 1,      // lossless compression, which stays valid only under the same channel layout
    KeepsNumericKind = 2  // lossy compression, which depends on whether channels are signed or floating point
};

// The hardware blit programs and the compute-shader blits number the same layouts differently.
enum class BlitFormatCodes : uint8_t { Legacy, Compute };

struct BlitViewFormatRequest {
    uint64_t bytesPerElement = 0;
    uint32_t sampleCount = 1;
    uint64_t pixelFormat = 0;  // the API's number
    uint32_t plane = 0;
    BlitFormatAliasType aliasType = BlitFormatAliasType::AnyInteger;
    // Fills of two-sample textures with 16-byte elements see each sample as a texel of their own.
    bool twoSampleLayout = false;
};

struct BlitViewFormat {
    uint64_t pixelFormat;
    uint32_t code;  // `_ZVCBlitTextureFormat` or `_BlitTextureFormat`; 0 for a layout that neither knows
    uint32_t sampleCount;

    bool operator==(const BlitViewFormat&) const = default;
};

BlitViewFormat textureViewFormat(BlitFormatCodes, const BlitViewFormatRequest&);

namespace BlitUtil {
// For the compute-shader blits.
inline BlitViewFormat getTextureViewFormat(const BlitViewFormatRequest& request) {
    return textureViewFormat(BlitFormatCodes::Compute, request);
}
// The pipeline of a buffer-to-texture blit, by the compute code and the pixel format of the view written.
UberBlitKind bufferToTextureBlitKind(uint32_t computeCode, uint64_t viewPixelFormat);
}  // namespace BlitUtil

// For the hardware blit programs.
inline BlitViewFormat getLegacyTextureViewFormat(const BlitViewFormatRequest& request) {
    return textureViewFormat(BlitFormatCodes::Legacy, request);
}

}  // namespace ZVK
