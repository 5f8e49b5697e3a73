#include "encoders/blit/zvka_blit_program_keys.h"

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
    if (destination) key.ds = destination->drawBufferState;
    key.state = descriptor;
    return key;
}

}  // namespace ZVK
