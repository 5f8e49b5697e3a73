// Acceleration structures: a range of GPU memory that holds a BVH, and a resource index whose entry in the device's
// acceleration-structure table holds the address of that memory.
#pragma once

#include <cstdint>

#include "device/core/zvka_mempool_template.h"
#include "kervo/buffer_backed.h"
#include "support/zvks_buffer_view.h"

class NVXDevice;

namespace ZVK {

// The acceleration-structure table of the device that made `device`'s objects.
Mempool& accelerationStructurePool(const NVXDevice& device);

// Takes an index for a structure over the buffer at `gpuAddress` and writes the address into its entry. A non-zero
// `resourceIndex` is used as it stands, and must lie in the table: a reservation makes room for such an index. An
// empty handle, with nothing written, when no index can be had.
RangeAllocation takeAccelerationStructureIndex(Mempool&, uint64_t gpuAddress, uint64_t resourceIndex);

// A group takes the structure, and builds and kernels reach it through its buffer: a buffer made for the structure
// alone counts as a part of it. The link goes with the structure, since the buffer may outlive it in a command's list.
void linkOwnBuffer(KervoNuvraAccelerationStructure&);
void unlinkOwnBuffer(KervoNuvraAccelerationStructure&);

namespace W9X {

// What a hardware structure holds beside its base class. Owned by the API object.
struct RayTracingAccelerationStructure {
    // Where the BVH lies: its CPU address is null where the CPU cannot see the memory, and its size is the length
    // asked for at creation.
    BufferView buffer;
    RangeAllocation bvh_state_heap_allocation;
};

}  // namespace W9X
}  // namespace ZVK

// What a software structure holds beside its base class. Owned by the API object.
struct ZVKARayTracingAccelerationStructureSW {
    ZVK::RangeAllocation bvh_heap_allocation;
    uint64_t size = 0;
};

// The structure that the GPU builder writes a hardware-traversable BVH into, made when the device builds hardware
// BVHs itself. The base class keeps the buffer alive.
class ZVKW9XFamilyRayTracingAccelerationStructure final : public KervoNuvraAccelerationStructure {
public:
    ~ZVKW9XFamilyRayTracingAccelerationStructure() override { ZVK::unlinkOwnBuffer(*this); }

    // In private storage.
    bool initWithDevice(NVXDevice&, uint64_t length);
    bool initWithDevice(NVXDevice&, uint64_t length, uint64_t resourceIndex, NVXStorageMode);
    bool initWithBuffer(NVXBuffer&, NVXDevice&, uint64_t length, uint64_t resourceIndex);

    const ZVK::W9X::RayTracingAccelerationStructure& impl() const { return _impl; }

    uint64_t size() const override { return _impl.buffer.size; }
    uint64_t accelerationStructureUniqueIdentifier() const override { return _impl.buffer.gpuAddress; }
    std::span<uint8_t> contents() const override;

private:
    ZVK::W9X::RayTracingAccelerationStructure _impl;
};

// The structure as this family's hardware structure; null for any other.
inline ZVKW9XFamilyRayTracingAccelerationStructure* asHardwareStructure(NVXAccelerationStructure* structure) {
    return dynamic_cast<ZVKW9XFamilyRayTracingAccelerationStructure*>(structure);
}

// The structure of a device that leaves building to the runtime: a range of a buffer. The base class keeps the buffer
// alive.
class ZVKW9XFamilyRayTracingAccelerationStructureSW final : public KervoNuvraAccelerationStructure {
public:
    ~ZVKW9XFamilyRayTracingAccelerationStructureSW() override { ZVK::unlinkOwnBuffer(*this); }

    bool initWithDevice(NVXDevice&, uint64_t length, uint64_t resourceIndex, NVXStorageMode);
    bool initWithBuffer(NVXBuffer&, uint64_t offset, NVXDevice&, uint64_t resourceIndex = 0);
    // Over the same memory as `source`, with an index of its own.
    bool initWithDevice(NVXDevice&, const KervoNuvraAccelerationStructure& source);

    const ZVKARayTracingAccelerationStructureSW& impl() const { return _impl; }

    uint64_t size() const override { return _impl.size; }
    // From the offset to the buffer's end: the size counts the whole buffer.
    std::span<uint8_t> contents() const override;
    // The table entry, which GPU code reads too: the buffer's address, without the offset.
    uint64_t accelerationStructureUniqueIdentifier() const override;

private:
    bool initOver(KervoNuvraBuffer&, uint64_t offset, NVXDevice&, uint64_t resourceIndex, uint64_t size);

    ZVKARayTracingAccelerationStructureSW _impl;
};
