// Tensors: strided arrays in a buffer, which the GPU finds through a slot of the tensor-state pool.
#pragma once

#include <memory>
#include <optional>
#include <span>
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
    std::optional<std::string> whereSliceLeaves(const NVXTensorSlice& slice) const {
        return whereSliceLeaves(slice.origin, slice.dimensions);
    }
    std::optional<std::string> whereSliceLeaves(std::span<const uint64_t> origin,
                                                std::span<const uint64_t> dimensions) const;

    // A slice given by its origin and sizes; `selector` names the call in the report of a refusal.
    struct SliceCopy {
        std::span<const uint64_t> origin, dimensions;
        const NVXTensorExtents& callerStrides;
        const char* selector;
    };
    void replaceSlice(const SliceCopy&, const void* bytes) const;
    void getSlice(const SliceCopy&, void* bytes) const;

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
        _impl->replaceSlice({slice.origin, slice.dimensions, strides, "replaceSlice:withBytes:strides:"}, bytes);
    }
    void getBytes(void* bytes, const NVXTensorExtents& strides, const NVXTensorSlice& slice) const override {
        _impl->getSlice({slice.origin, slice.dimensions, strides, "getBytes:strides:fromSlice:"}, bytes);
    }
    void replaceSliceOrigin(const NVXTensorExtents& origin, const NVXTensorExtents& dimensions, const void* bytes,
                            const NVXTensorExtents& strides) override {
        _impl->replaceSlice({origin, dimensions, strides, "replaceSliceOrigin:sliceDimensions:withBytes:strides:"},
                            bytes);
    }
    void getBytes(void* bytes, const NVXTensorExtents& strides, const NVXTensorExtents& origin,
                  const NVXTensorExtents& dimensions) const override {
        _impl->getSlice({origin, dimensions, strides, "getBytes:strides:fromSliceOrigin:sliceDimensions:"}, bytes);
    }

private:
    // False, with the error set when the state element cannot hold the shape, when the tensor cannot be made.
    bool init(NVXBuffer& memory, const ZVK::TensorShape&, const NVXTensorDescriptor&, Ref<NVXError>*);

    std::unique_ptr<ZVK::Tensor> _impl;
    NVXTensorUsage _usage{};
    NVXBuffer* _buffer = nullptr;  // the application's; the base class keeps whichever buffer it is alive
};
