#pragma once

#include <nuvra/resource.h>

class NVXAccelerationStructure;
class NVXBuffer;
class NVXTexture;
struct NVXAccelerationStructureDescriptor;
struct NVXBufferDescriptor;
struct NVXTextureDescriptor;

enum class NVXHeapType : uint64_t {
    Automatic,  // the heap chooses where a resource lies
    Placement,  // the application does, and resources may overlap
    Sparse,     // a store of pages for sparse textures
};

struct NVXHeapDescriptor {
    NVXHeapType type = NVXHeapType::Automatic;
    uint64_t size = 0;
    NVXResourceOptions resourceOptions = NVXResourceOptions::StorageModePrivate;
    NVXSparsePageSize sparsePageSize = NVXSparsePageSize::Size16;
    // The largest page that placement sparse resources may map from this heap.
    NVXSparsePageSize maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::None;
    NVXGPUAddress pinnedGPUAddress = 0;

    NVXStorageMode storageMode() const { return storageModeOf(resourceOptions); }
    NVXCPUCacheMode cpuCacheMode() const { return cpuCacheModeOf(resourceOptions); }
    NVXHazardTrackingMode hazardTrackingMode() const { return hazardTrackingModeOf(resourceOptions); }

    bool validateWithDevice(const NVXDevice*) const;
};

class NVXHeap : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::Heap; }
    uint64_t allocatedSize() const override { return currentAllocatedSize(); }

    virtual NVXHeapType type() const = 0;
    virtual NVXResourceOptions resourceOptions() const = 0;
    NVXCPUCacheMode cpuCacheMode() const { return cpuCacheModeOf(resourceOptions()); }
    NVXStorageMode storageMode() const { return storageModeOf(resourceOptions()); }
    NVXHazardTrackingMode hazardTrackingMode() const { return hazardTrackingModeOf(resourceOptions()); }

    virtual uint64_t size() const = 0;
    virtual uint64_t usedSize() const = 0;
    virtual uint64_t currentAllocatedSize() const = 0;
    // The largest resource of that alignment that still fits.
    virtual uint64_t maxAvailableSizeWithAlignment(uint64_t alignment) const = 0;

    // Returns the state that the heap had before.
    virtual NVXPurgeableState setPurgeableState(NVXPurgeableState) = 0;

    // A placement heap takes the forms with an offset, the other kinds those without. A sparse heap holds only
    // textures. Null for a form that the heap does not take, and when there is no room.
    virtual Ref<NVXBuffer> newBufferWithLength(uint64_t /*length*/, NVXResourceOptions) { return nullptr; }
    virtual Ref<NVXBuffer> newBufferWithLength(uint64_t /*length*/, NVXResourceOptions, uint64_t /*offset*/) {
        return nullptr;
    }
    virtual Ref<NVXBuffer> newBufferWithDescriptor(const NVXBufferDescriptor&) { return nullptr; }
    virtual Ref<NVXBuffer> newBufferWithDescriptor(const NVXBufferDescriptor&, uint64_t /*offset*/) { return nullptr; }
    virtual Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&) { return nullptr; }
    // A placement heap of private storage holds acceleration structures; other heaps give null.
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t /*size*/) { return nullptr; }
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t /*size*/, uint64_t /*offset*/) {
        return nullptr;
    }
    // Of the size that the device gives for the descriptor.
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithDescriptor(
        const NVXAccelerationStructureDescriptor&) {
        return nullptr;
    }
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithDescriptor(
        const NVXAccelerationStructureDescriptor&, uint64_t /*offset*/) {
        return nullptr;
    }
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSizeResourceIndex(uint64_t /*size*/,
                                                                                        uint64_t /*resourceIndex*/) {
        return nullptr;
    }
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t /*size*/, uint64_t /*offset*/,
                                                                           uint64_t /*resourceIndex*/) {
        return nullptr;
    }
    virtual Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&, uint64_t /*offset*/) {
        return nullptr;
    }
};
