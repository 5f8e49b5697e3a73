#pragma once

#include <cstdint>

namespace ZVK {

struct _ZVCDrawBufferState;

struct ShaderPassInfo {
    uint32_t mask = 0;
    // The mask cannot tell all channels apart, or the program reads a position that it writes.
    bool isTranslucent = false;

    bool operator==(const ShaderPassInfo&) const = default;
};

// Packs the channels that a fragment program writes into `positionCount` bits, merging channels until they fit. Both
// masks have four bits for each render target, and every enabled target must have a format.
ShaderPassInfo zvksGetShaderPassInfo(uint32_t positionCount, const _ZVCDrawBufferState&, uint64_t inputMask,
                                     uint64_t outputMask);

}  // namespace ZVK
