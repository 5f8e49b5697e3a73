/*
 * Builds the keys that identify blit programs. Fragment and compute keys copy the draw buffer
 * state of a framebuffer configuration, which must therefore be built before a key is made from
 * it. Vertex keys need no configuration and are packed into one word.
 */
#include "encoders/blit/zvka_blit_program_keys.h"

#include <bit>

namespace ZVK {

FramebufferCompilerConfig blitTargetConfig(NVXPixelFormat format, uint32_t sampleCount) {
    FramebufferCompilerConfig config;
    config.formatsSpecifiedMask = 0xFF;
    config.setColorFormat(0, format);
    config.rasterSampleCount = static_cast<uint8_t>(sampleCount);
    config.colorSampleCount = static_cast<uint8_t>(sampleCount);
    config.buildDrawBufferState();
    return config;
}

_ZVCDrawBufferState blitKeyDrawBufferState(const FramebufferCompilerConfig& config) {
    _ZVCDrawBufferState ds = config.drawBufferState;
    // The size is cut to nine bits, so 511 is kept and 512 would become 0. The change is made to a
    // copy, and the configuration stays as it was.
    ds.state = _ZVCDrawBufferStateInternal::kOutputPartitionSize.with(ds.state, config.imageblockBytes & 0x1FF);
    return ds;
}

BlitFragmentProgramKey blitFragmentKey(const FramebufferCompilerConfig& config, uint32_t descriptor,
                                       uint32_t deviceClass) {
    BlitFragmentProgramKey key;
    key.ds = blitKeyDrawBufferState(config);
    key.state = descriptor;
    key.deviceClass = deviceClass;
    return key;
}

BlitComputeProgramKey blitComputeKey(const FramebufferCompilerConfig* destination, uint32_t descriptor) {
    BlitComputeProgramKey key;
    // The state is taken as built, without the partition size that fragment keys add. With no
    // destination, `ds` keeps its initial value.
    if (destination) key.ds = destination->drawBufferState;
    key.state = descriptor;
    return key;
}

namespace {

// Vertex key words.
constexpr uint32_t kCopyCommands = 4, kResetCommands = 5;
constexpr uint32_t kComputeCommandsBit = 1u << 27;
constexpr uint32_t kOffsetSourceBit = 0x2000000;

// Rounds up: 3 and 4 both give 2. The guard keeps 0 from wrapping in `value - 1`.
constexpr uint32_t ceilLog2(uint32_t value) { return value < 2 ? 0 : std::bit_width(value - 1); }

// The dimension class of the source, as the vertex program reads it.
uint32_t sourceClass(NVXTextureType type) {
    switch (type) {
        case NVXTextureType::Type2D:
        case NVXTextureType::Type2DMultisample: return 2;
        case NVXTextureType::Type2DArray:
        case NVXTextureType::Type3D: return 3;
        default: return 0;
    }
}

}  // namespace

// The fields do not overlap: source class in bits 0 and 1, format from bit 3, sample bytes from
// bit 8, samples from bit 23, offset flag in bit 25. A multisampled 2D source with 4 samples of 4
// bytes, format code 9 and no offset gives 2 + 0x48 + 0x400 + 0x1000000 = 0x100044A.
uint32_t blitTextureToBufferVertexKey(NVXTextureType type, uint32_t sampleCount, uint32_t bytesPerElement,
                                      uint32_t blitTextureFormat, bool offsetSource) {
    const uint32_t sampleBytes = sampleCount * bytesPerElement;
    const uint32_t s8 = sampleBytes >= 2 ? (ceilLog2(sampleBytes) & 7) << 8 : 0;
    const uint32_t s23 = sampleCount >= 2 ? (ceilLog2(sampleCount) & 3) << 23 : 0;
    return sourceClass(type) | s8 | s23 | (blitTextureFormat & 31) * 8 | (offsetSource ? kOffsetSourceBit : 0);
}

// The command values 4 and 5 set bit 2, which texture copy keys leave clear, so the two kinds of
// key cannot coincide.
uint32_t indirectCommandsVertexKey(bool reset, bool holdsComputeCommands) {
    return (holdsComputeCommands ? kComputeCommandsBit : 0) | (reset ? kResetCommands : kCopyCommands);
}

}  // namespace ZVK
