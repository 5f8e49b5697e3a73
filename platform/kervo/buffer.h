#pragma once

#include <nuvra/buffer.h>

#include <span>

#include "kervo/resource.h"

// What a buffer with an allocation of its own asks for.
struct KervoBufferRequest {
    void* pointer = nullptr;  // the caller's memory, used in place
    uint64_t length = 0;
    uint64_t alignment = 1;
    NVXResourceOptions options = NVXResourceOptions::None;
    uint64_t sysMemSize = 0;  // of the allocation; at least `length`
    uint64_t gpuAddress = 0;  // pins the buffer unless 0
    uint64_t gpuTag = 0;
    // A placement-sparse buffer has addresses only, and its residency map after its last page.
    NVXSparsePageSize placementSparsePageSize = NVXSparsePageSize::None;
    uint64_t placementSparseResidencyBytes = 0;
    NVXDeallocator deallocator;
};

// The base of the driver's buffers. Every initialiser refuses a length of 0.
class KervoNuvraBuffer : public KervoResourceObject<NVXBuffer> {
public:
    bool initWithDevice(KervoNuvraDevice&, KervoBufferRequest, const KervoResourceArgs&);
    // The length and the place come from the record.
    bool initWithDevice(KervoNuvraDevice&, NVXResourceOptions, const KervoResourceArgs&);
    bool initWithDevice(KervoNuvraDevice&, Sarvel&, uint64_t gpuAddress, const KervoResourceArgs&);
    // The ranges follow one another in GPU addresses. Of `request`, the length, options and address count.
    bool initWithDevice(KervoNuvraDevice&, std::span<const NVXAddressRange>, const KervoBufferRequest& request,
                        const KervoResourceArgs&);
    // `range` comes from the device's `allocBufferSubDataWithLength`.
    bool initWithPrimaryBuffer(KervoSubResource& range, uint64_t length, uint64_t gpuTag = 0);
    bool initWithHeap(KervoNuvraHeap&, KervoSubResource& range, uint64_t length, uint64_t gpuTag = 0);

    uint64_t length() const override { return _length; }
    void* contents() const override { return _res.mappedCPUAddress; }
    NVXGPUAddress gpuAddress() const override { return _res.mappedGPUAddress; }

    // Null: only the driver knows how to lay these out.
    Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&, uint64_t, uint64_t) override { return {}; }
    Ref<NVXTensor> newTensorWithDescriptor(const NVXTensorDescriptor&, uint64_t, Ref<NVXError>*) override { return {}; }

    Sarvel* sarvel() const { return _res.info.sarvel; }
    uint64_t gpuTag() const { return _gpuTag; }
    NVXSparsePageSize placementSparsePageSize() const { return _placementSparsePageSize; }

protected:
    uint64_t _length = 0;
    KervoNuvraBuffer* _primaryBuffer = nullptr;  // of a suballocated buffer

private:
    void setLength(uint64_t length, uint64_t gpuTag);

    uint64_t _gpuTag = 0;
    NVXSparsePageSize _placementSparsePageSize = NVXSparsePageSize::None;
};
