// The keys by which the hardware blit passes ask for their programs.
#pragma once

#include <nuvra/pixel_format.h>
#include <nuvra/texture.h>

#include "compiler/zvka_driver_keys.h"
#include "compiler/zvka_framebuffer_compiler_config.h"

namespace ZVK {

// The tile-memory layout of a blit that renders into one target of this format.
FramebufferCompilerConfig blitTargetConfig(NVXPixelFormat, uint32_t sampleCount);

// What a fragment blit's key holds of its framebuffer's layout: the draw-buffer state, with the bytes for each
// sample that the framebuffer really uses.
_ZVCDrawBufferState blitKeyDrawBufferState(const FramebufferCompilerConfig&);

// `deviceClass` is the device's render-target configuration class.
BlitFragmentProgramKey blitFragmentKey(const FramebufferCompilerConfig&, uint32_t descriptor, uint32_t deviceClass);
// Buffer destinations have no layout.
BlitComputeProgramKey blitComputeKey(const FramebufferCompilerConfig* destination, uint32_t descriptor);

// The words of the vertex-stage blits' keys: a copy of a texture of `type` into buffer rows, and a copy or reset of
// indirect commands.
uint32_t blitTextureToBufferVertexKey(NVXTextureType type, uint32_t sampleCount, uint32_t bytesPerElement,
                                      uint32_t blitTextureFormat, bool offsetSource);
uint32_t indirectCommandsVertexKey(bool reset, bool holdsComputeCommands);

}  // namespace ZVK
