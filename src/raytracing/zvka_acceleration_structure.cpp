/*
 * Creates acceleration structures over buffers and gives each one an entry in the device's table.
 * The initialisers that do the work follow one order: take an index and write the address, hand
 * buffer and index to the base class, and fill `_impl` only once both have succeeded. An
 * initialiser that makes its own buffer then links it to the structure, while one that is handed a
 * buffer leaves the link to its caller. The hardware class records a view of the memory, and the
 * software class works from the base class's buffer and offset.
 */
#include "raytracing/zvka_acceleration_structure.h"

#include <algorithm>

#include <nuvra/device.h>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"

namespace ZVK {
namespace {

constexpr uint64_t kStructureAlignment = 256;

// The cast is unchecked, so each buffer that reaches the initialisers must really be a
// `KervoNuvraBuffer`.
KervoNuvraBuffer& backingOf(NVXBuffer& buffer) { return static_cast<KervoNuvraBuffer&>(buffer); }

}  // namespace

Mempool& accelerationStructurePool(const NVXDevice& device) {
    return Device::of(device).statePools().accelerationStructures;
}

RangeAllocation takeAccelerationStructureIndex(Mempool& pool, uint64_t gpuAddress, uint64_t resourceIndex) {
    RangeAllocation allocation = pool.allocate(1, resourceIndex);
    // An empty handle names no entry, so the write depends on the allocation having succeeded.
    if (allocation) pool.write(allocation.index, gpuAddress);
    return allocation;
}

// The parent is the address of a member inside the structure, so it must not outlast the
// structure: both destructors call `unlinkOwnBuffer` for that reason.
void linkOwnBuffer(KervoNuvraAccelerationStructure& structure) {
    if (KervoNuvraBuffer* const memory = structure.backingBuffer()) memory->_res.parent = &structure._res;
}

void unlinkOwnBuffer(KervoNuvraAccelerationStructure& structure) {
    KervoNuvraBuffer* const memory = structure.backingBuffer();
    // Several structures can lie over one buffer, and each runs this when it is destroyed. The
    // comparison keeps a copy that was made over another structure's memory from cutting the link
    // of the structure that owns the buffer.
    if (memory && memory->_res.parent == &structure._res) memory->_res.parent = nullptr;
}

}  // namespace ZVK

using namespace ZVK;

bool ZVKW9XFamilyRayTracingAccelerationStructure::initWithDevice(NVXDevice& device, uint64_t length) {
    return initWithDevice(device, length, 0, NVXStorageMode::Private);
}

bool ZVKW9XFamilyRayTracingAccelerationStructure::initWithDevice(NVXDevice& device, uint64_t length,
                                                                 uint64_t resourceIndex, NVXStorageMode storageMode) {
    const Ref<NVXBuffer> buffer = device.newBufferWithDescriptor(
        {.length = length, .resourceOptions = makeResourceOptions(storageMode), .alignment = kStructureAlignment});
    if (!buffer || !initWithBuffer(*buffer, device, length, resourceIndex)) return false;
    // The link has to follow `initWithBuffer`, because `linkOwnBuffer` finds the memory through
    // the base class.
    linkOwnBuffer(*this);
    return true;
}

bool ZVKW9XFamilyRayTracingAccelerationStructure::initWithBuffer(NVXBuffer& buffer, NVXDevice& device, uint64_t length,
                                                                 uint64_t resourceIndex) {
    KervoNuvraBuffer& memory = backingOf(buffer);
    const BufferView view{memory._res.gpuAddress, memory._res.cpuAddress, length};
    RangeAllocation allocation =
        takeAccelerationStructureIndex(accelerationStructurePool(device), view.gpuAddress, resourceIndex);
    // A refused base class drops the allocation with its local, which returns the index.
    if (!allocation || !KervoNuvraAccelerationStructure::initWithBuffer(memory, 0, allocation.index)) return false;
    // The index moves into `_impl` last, after the base class has read it from the local, and
    // stays taken for as long as the structure holds it.
    _impl = {view, std::move(allocation)};
    return true;
}

bool ZVKW9XFamilyRayTracingAccelerationStructureSW::initWithDevice(NVXDevice& device, uint64_t length,
                                                                   uint64_t resourceIndex, NVXStorageMode storageMode) {
    const Ref<NVXBuffer> buffer = device.newBufferWithLength(length, makeResourceOptions(storageMode));
    if (!buffer || !initWithBuffer(*buffer, 0, device, resourceIndex)) return false;
    linkOwnBuffer(*this);
    return true;
}

bool ZVKW9XFamilyRayTracingAccelerationStructureSW::initWithBuffer(NVXBuffer& buffer, uint64_t offset,
                                                                   NVXDevice& device, uint64_t resourceIndex) {
    // The size passed on is the whole buffer's. With a 4096-byte buffer and an offset of 1024,
    // `size()` gives 4096 and `contents()` spans 3072 bytes.
    return initOver(backingOf(buffer), offset, device, resourceIndex, buffer.length());
}

bool ZVKW9XFamilyRayTracingAccelerationStructureSW::initWithDevice(NVXDevice& device,
                                                                   const KervoNuvraAccelerationStructure& source) {
    // Index 0 leaves the choice to the pool. No link is made here, so the buffer's parent stays as
    // it was. A source without a buffer makes this fail.
    KervoNuvraBuffer* memory = source.backingBuffer();
    return memory && initOver(*memory, source.bufferOffset(), device, 0, source.size());
}

std::span<uint8_t> ZVKW9XFamilyRayTracingAccelerationStructure::contents() const {
    const KervoNuvraBuffer* memory = backingBuffer();
    if (!memory || !_impl.buffer.cpuAddress) return {};
    // The view holds the length asked for at creation, so the span is cut to the buffer where that
    // is shorter.
    return {_impl.buffer.cpuAddress, std::min(_impl.buffer.size, memory->length())};
}

std::span<uint8_t> ZVKW9XFamilyRayTracingAccelerationStructureSW::contents() const {
    const KervoNuvraBuffer* memory = backingBuffer();
    auto* base = memory ? static_cast<uint8_t*>(memory->contents()) : nullptr;
    // This test keeps the unsigned subtraction below from wrapping. An offset equal to the length
    // passes and gives an empty span.
    if (!base || bufferOffset() > memory->length()) return {};
    return {base + bufferOffset(), memory->length() - bufferOffset()};
}

bool ZVKW9XFamilyRayTracingAccelerationStructureSW::initOver(KervoNuvraBuffer& memory, uint64_t offset,
                                                             NVXDevice& device, uint64_t resourceIndex, uint64_t size) {
    // GPU code and the runtime find the range from the entry and the size, so the entry leaves the offset out and
    // the size is the whole buffer's.
    RangeAllocation allocation =
        takeAccelerationStructureIndex(accelerationStructurePool(device), memory._res.gpuAddress, resourceIndex);
    if (!allocation || !KervoNuvraAccelerationStructure::initWithBuffer(memory, offset, allocation.index)) return false;
    _impl = {std::move(allocation), size};
    return true;
}

uint64_t ZVKW9XFamilyRayTracingAccelerationStructureSW::accelerationStructureUniqueIdentifier() const {
    // The pool is reached through the allocation, so this may be called only after an initialiser
    // has succeeded.
    return _impl.bvh_heap_allocation.pool->read<uint64_t>(_impl.bvh_heap_allocation.index);
}
