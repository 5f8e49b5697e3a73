// The fourth generation's argument table.
#pragma once

#include <nuvra/argument_table.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "hardware/zvka_binding_records.h"
#include "runtime/device_object.h"

namespace ZVK {

namespace W9X {
class Device;
}

// Bindings in one block of records, resolved when they are set so that an encoder only copies. Owned by the API
// object, or by a blit context.
class ArgumentTable {
public:
    // In bytes, from the start of the block. The buffers come first.
    struct Regions {
        uint32_t textures, samplers, attributeStrides, end;
    };

    // Check `isValid`.
    ArgumentTable(W9X::Device&, const NVX4ArgumentTableDescriptor&);
    bool isValid() const { return _block || regions.end == 0; }

    void setAddress(uint32_t index, uint64_t address);
    // Without a stride region, only the address is stored.
    void setAddress(uint32_t index, uint64_t address, uint32_t attributeStride);
    void setTexture(uint32_t index, NVXResourceID);
    // For a texture that has no slot in the pool.
    void setTexture(uint32_t index, const TextureRecord&);
    void setSampler(uint32_t index, NVXResourceID);
    // For a sampler state that has no slot in the pool.
    void setSampler(uint32_t index, const SamplerRecord&);

    const uint8_t* data() const { return _block.get(); }
    uint64_t address(uint32_t index) const;
    TextureRecord texture(uint32_t index) const;

    // An encoder that has gathered the table keeps the generation that this gives. The next change moves it on.
    uint64_t capture() const {
        _isCaptured.store(true, std::memory_order_relaxed);
        return generation();
    }
    uint64_t generation() const { return _generation.load(std::memory_order_relaxed); }

    const uint8_t bufferCount, textureCount, samplerCount;
    const bool hasAttributeStrides;
    const Regions regions;
    ArgumentMask<kTextureSlots> boundTextures, compressedTextures;
    ArgumentMask<kTextureSlots> blitTextures;  // only blits write this one

private:
    Regions layOutRegions() const;
    uint64_t samplerWord(NVXResourceID) const;
    void noteChange();

    struct FreeBlock {
        void operator()(uint8_t* block) const { std::free(block); }
    };

    W9X::Device& _device;
    // From the platform's zero-filled memory, so that a refusal can reach it as it reaches every other block.
    const std::unique_ptr<uint8_t[], FreeBlock> _block;
    std::atomic<uint64_t> _generation{0};
    mutable std::atomic<bool> _isCaptured{false};
};

}  // namespace ZVK

class ZVKW9XFamilyArgumentTable_nvxnext final : public NVXDeviceObject<NVX4ArgumentTable> {
public:
    static const ZVK::ArgumentTable& implOf(const NVX4ArgumentTable& table) {
        return *static_cast<const ZVKW9XFamilyArgumentTable_nvxnext&>(table)._impl;
    }

    bool initWithDescriptor(const NVX4ArgumentTableDescriptor&, NVXDevice&);

    // An index beyond the table's entries writes nothing: the block ends with them.
    void setAddress(NVXGPUAddress address, uint64_t index) override {
        if (index < _impl->bufferCount) _impl->setAddress(ZVK::low32(index), address);
    }
    void setAddress(NVXGPUAddress address, uint32_t attributeStride, uint64_t index) override {
        if (index < _impl->bufferCount) _impl->setAddress(ZVK::low32(index), address, attributeStride);
    }
    void setTexture(NVXResourceID texture, uint64_t index) override {
        if (index < _impl->textureCount) _impl->setTexture(ZVK::low32(index), texture);
    }
    void setSamplerState(NVXResourceID sampler, uint64_t index) override {
        if (index < _impl->samplerCount) _impl->setSampler(ZVK::low32(index), sampler);
    }

    uint64_t bufferBindingCount() const override { return _impl->bufferCount; }
    uint64_t textureBindingCount() const override { return _impl->textureCount; }
    uint64_t samplerBindingCount() const override { return _impl->samplerCount; }
    // Fill no more than the table has; the rest of the span keeps its values.
    void getBufferBindings(std::span<NVXGPUAddress>) const override;
    void getTextureBindings(std::span<NVXResourceID>) const override;
    // The table keeps its bindings as records only.
    Ref<NVXArray> bufferBindings() const override { return nullptr; }
    Ref<NVXArray> textureBindings() const override { return nullptr; }
    Ref<NVXArray> samplerBindings() const override { return nullptr; }

private:
    std::unique_ptr<ZVK::ArgumentTable> _impl;
};
