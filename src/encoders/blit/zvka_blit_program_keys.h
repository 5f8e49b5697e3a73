// The keys by which the hardware blit passes ask for their programs.
#pragma once

#include <nuvra/pixel_format.h>

#include "compiler/zvka_driver_keys.h"
#include "compiler/zvka_framebuffer_compiler_config.h"

namespace ZVK {

// The tile-memory layout of a blit that renders into one target of this format.
FramebufferCompilerConfig blitTargetConfig(NVXPixelFormat, uint32_t sampleCount);

// What a fragment blit's key holds of its framebuffer's layout: the draw-buffer state, with the bytes for each
// sample that the framebuffer really uses.
_ZVCDrawBufferState blitKeyDrawBufferState(const FramebufferCompilerConfig&);

// The device class that fragment blit programs are kept by, from the device configuration index.
constexpr uint32_t blitDeviceClass(uint32_t configurationIndex) {
    switch (configurationIndex) {
        case 4: return 4;
        case 5: return 5;
        case 6:
        case 7: return 6;
        default: return 0;
    }
}

BlitFragmentProgramKey blitFragmentKey(const FramebufferCompilerConfig&, uint32_t descriptor, uint32_t deviceClass);
// Buffer destinations have no layout.
BlitComputeProgramKey blitComputeKey(const FramebufferCompilerConfig* destination, uint32_t descriptor);

}  // namespace ZVK
