#pragma once

#include "kervo/argument_encoder.h"

namespace ZVK {
class IndirectArgumentLayout;
}

// Writes each resource's 8-byte entry straight into the argument buffer's memory. One thread at a time.
class ZVKW9XFamilyIndirectArgumentEncoder final : public KervoNuvraIndirectArgumentEncoder {
public:
    bool initWithLayout(NVXIndirectArgumentBufferLayout*, KervoNuvraDevice&);

    uint64_t encodedLength() const override;
    uint64_t alignment() const override;
    void setArgumentBuffer(NVXBuffer*, uint64_t offset) override;
    void* constantDataAtIndex(uint64_t index) override;

    void setBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setTexture(const NVXTexture*, uint64_t index) override;
    void setSamplerState(const NVXSamplerState*, uint64_t index) override;
    void setComputePipelineState(const NVXComputePipelineState*, uint64_t index) override;
    void setRenderPipelineState(const NVXRenderPipelineState*, uint64_t index) override;
    void setIndirectCommandBuffer(const NVXIndirectCommandBuffer*, uint64_t index) override;
    void setVisibleFunctionTable(const NVXVisibleFunctionTable*, uint64_t index) override;
    void setIntersectionFunctionTable(const NVXIntersectionFunctionTable*, uint64_t index) override;
    void setAccelerationStructure(const NVXAccelerationStructure*, uint64_t index) override;
    void setDepthStencilState(const NVXDepthStencilState*, uint64_t) override {}

private:
    uint8_t* entryAt(uint64_t index, uint64_t bytes) const;
    void store(uint64_t index, uint64_t value);
    template <class Object>
    void storeResourceIndex(uint64_t index, const Object* object) {
        store(index, object ? object->resourceIndex() : 0);
    }

    const ZVK::IndirectArgumentLayout* _argumentLayout = nullptr;  // the base class keeps its owner alive
    // Where the argument data begins: an entry is written only where it lies within the buffer.
    Ref<NVXBuffer> _argumentBuffer;
    uint64_t _argumentOffset = 0;
};
