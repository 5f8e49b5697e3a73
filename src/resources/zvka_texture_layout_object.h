#pragma once

#include "kervo/texture.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {

// Follows the data of a laid-out texture. Applications store such memory, so this never changes.
inline constexpr NVXTextureLayoutWatermark kLayoutWatermark{'Z', 'V', 'K', '.', 'W', '9', 'X', '.',
                                                            'l', 'a', 'y', 'o', 'u', 't', '.', '1'};

// A core that takes no slot, laid out as a texture in a heap or a buffer would be, or as one with memory of its own.
Texture layOutTexture(const NVXTextureDescriptor&, bool isHeapOrBufferBacked);

}  // namespace ZVK

// A texture core without a texture, which each call points at the caller's memory.
class ZVKTextureLayout final : public KervoNuvraTextureLayout {
public:
    bool initWithDevice(KervoNuvraDevice&, const NVXTextureDescriptor&, bool isHeapOrBufferBacked);

    uint64_t size() const override { return _impl.totalSizeView1 + ZVK::kLayoutWatermark.size(); }
    uint64_t alignment() const override { return _impl.getBaseAlignment(); }
    NVXSize copyGranularity() const override;
    NVXTextureLayoutWatermark watermark() const override { return ZVK::kLayoutWatermark; }

    void initializeTextureMemory(void* textureMemory) override;
    void copyFromLinearBytes(const void* linearBytes, NVXLinearPlacement, void* textureMemory, uint64_t slice,
                             uint64_t level, const NVXRegion&) override;
    void copyFromTextureMemory(const void* textureMemory, uint64_t slice, uint64_t level, const NVXRegion&,
                               void* linearBytes, NVXLinearPlacement) override;
    void finalizeTextureMemory(void* textureMemory) override;

private:
    const ZVK::Texture& over(const void* textureMemory);

    ZVK::Texture _impl;
};
