#pragma once

#include <functional>
#include <vector>

#include <nuvra/resource.h>

class NVXError;
class NVXTensor;
class NVXTexture;
class Sarvel;
struct NVXTensorDescriptor;
struct NVXTextureDescriptor;

// Gives memory that the caller lent to a resource back to it, once, when the resource goes.
using NVXDeallocator = std::function<void(void* pointer, uint64_t length)>;

// A run of the caller's memory.
struct NVXAddressRange {
    uint64_t address = 0, length = 0;
};

// Every way to make a buffer. The first of these that is set decides where the memory comes from:
// `placementSparsePageSize`, `addressRanges`, `sarvel`, `noCopy`.
struct NVXBufferDescriptor {
    uint64_t length = 0;
    NVXResourceOptions resourceOptions = NVXResourceOptions::None;
    NVXStorageMode storageMode = NVXStorageMode::Shared;  // merged into the options
    uint64_t alignment = 1;
    uint64_t pointerTag = 0;

    void* contents = nullptr;  // copied into the buffer, or with `noCopy` used in place
    bool noCopy = false;
    NVXDeallocator deallocator;

    NVXSparsePageSize placementSparsePageSize = NVXSparsePageSize::None;
    std::vector<NVXAddressRange> addressRanges;
    Ref<Sarvel> sarvel;

    // Where the buffer must lie; 0 leaves the choice to the kernel.
    NVXGPUAddress pinnedGPUAddress = 0;
    NVXGPUAddress parentGPUAddress = 0;
    uint64_t parentGPUSize = 0;
};

class NVXBuffer : public NVXResource {
public:
    virtual uint64_t length() const = 0;
    virtual void* contents() const = 0;
    virtual NVXGPUAddress gpuAddress() const = 0;

    // Both use the buffer's memory from `offset` on.
    virtual Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&, uint64_t offset,
                                                     uint64_t bytesPerRow) = 0;
    virtual Ref<NVXTensor> newTensorWithDescriptor(const NVXTensorDescriptor&, uint64_t offset, Ref<NVXError>*) = 0;

    // Names a range for debugging tools, where the driver has any.
    virtual void addDebugMarker(std::string_view, NVXRange) {}
    virtual void removeAllDebugMarkers() {}
};
