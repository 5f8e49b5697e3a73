// Tensors: strided arrays in a buffer, which the GPU finds through a slot of the tensor-state pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "device/core/zvka_mempool_template.h"
#include "hardware/zvka_tensor_state.h"
#include "kervo/buffer_backed.h"

namespace ZVK {

struct TensorShape {
    TensorDataType type;
    NVXTensorExtents dimensions;
    NVXTensorExtents strides;  // in elements, as the offset is
    uint64_t offset = 0;
};

// Owned by the API object.
class Tensor {
public:
    // Has no slot when the pool refuses one.
    Tensor(Mempool&, NVXTensor& owner, const KervoNuvraBuffer& memory, const TensorShape&, uint64_t resourceIndex);
    Tensor(const Tensor&) = delete;
    ~Tensor();

    // Null for an index that no live tensor has.
    static NVXTensor* ownerOf(Mempool&, NVXResourceID);

    uint64_t byteOffset() const { return offset * type.bits() / 8; }

    // Nothing when the slice lies within the tensor, which has extent 1 in every dimension from its rank on; else where
    // it reaches past it, as "reaches past its tensor in dimension ...". A dimension the slice's origin names and its
    // sizes do not has size 1. Every copy of a slice, on the CPU or the GPU, refuses one that reaches past.
    std::optional<std::string> whereSliceLeaves(const NVXTensorSlice&) const;

    void replaceSlice(const NVXTensorSlice&, const void* bytes, const NVXTensorExtents& strides) const;
    void getSlice(const NVXTensorSlice&, void* bytes, const NVXTensorExtents& strides) const;

    // Of the whole buffer.
    const uint64_t gpuAddress;
    uint8_t* const cpuAddress;
    const uint64_t length;

    const TensorDataType type;
    const uint64_t offset;  // in elements
    const RangeAllocation slot;
    const TensorStateHeapElem state;
};

}  // namespace ZVK

class ZVKW9XFamilyTensor final : public KervoNuvraTensor {
public:
    static const ZVK::Tensor& implOf(const NVXTensor& tensor) {
        return *static_cast<const ZVKW9XFamilyTensor&>(tensor)._impl;
    }

    // Null when the descriptor is refused, which sets the error, or memory or slots have run out.
    static Ref<NVXTensor> create(NVXDevice&, const NVXTensorDescriptor&, Ref<NVXError>*);
    static Ref<NVXTensor> createOverBuffer(NVXBuffer*, const NVXTensorDescriptor&, uint64_t offset, Ref<NVXError>*);
    static NVXSizeAndAlign sizeAndAlign(const NVXTensorDescriptor&);

    NVXTensorExtents dimensions() const override;
    std::optional<NVXTensorExtents> strides() const override;
    NVXDataType dataType() const override { return _impl->type.apiType(); }
    NVXTensorUsage usage() const override { return _usage; }
    NVXBuffer* buffer() const override { return _buffer; }
    uint64_t bufferOffset() const override { return _buffer ? _impl->byteOffset() : 0; }
    uint64_t resourceIndex() const override { return _impl->slot.index; }
    NVXResourceID gpuResourceID() const override { return _impl->slot.index; }
    NVXBuffer* internalNVXBuffer() const { return _buffer ? nullptr : backingBuffer(); }

    void replaceSlice(const NVXTensorSlice& slice, const void* bytes, const NVXTensorExtents& strides) override {
        _impl->replaceSlice(slice, bytes, strides);
    }
    void getBytes(void* bytes, const NVXTensorExtents& strides, const NVXTensorSlice& slice) const override {
        _impl->getSlice(slice, bytes, strides);
    }

private:
    // False, with the error set when the state element cannot hold the shape, when the tensor cannot be made.
    bool init(NVXBuffer& memory, const ZVK::TensorShape&, const NVXTensorDescriptor&, Ref<NVXError>*);

    std::unique_ptr<ZVK::Tensor> _impl;
    NVXTensorUsage _usage{};
    NVXBuffer* _buffer = nullptr;  // the application's; the base class keeps whichever buffer it is alive
};
