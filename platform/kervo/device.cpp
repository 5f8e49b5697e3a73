/*
 * Connects a device to the kernel and makes the fences, events, residency sets and buffer ranges
 * that belong to it. initWithAcceleratorPort must succeed first, since it sets the device
 * reference that much of the rest goes through. The resource pools are swapped as one immutable
 * table, so a reader keeps a consistent set while another thread installs a new one.
 */
#include "kervo/device.h"

#include "kernel/allocation.h"
#include "kernel/connection.h"
#include "kernel/kernel.h"
#include "kervo/residency_set.h"
#include "kervo/resource_pool.h"
#include "kervo/suballocator.h"
#include "kervo/synchronization.h"

KervoNuvraDevice::KervoNuvraDevice() : _suballocator(makeRef<KervoSuballocator>()) {}

KervoNuvraDevice::~KervoNuvraDevice() = default;

bool KervoNuvraDevice::initWithAcceleratorPort(uint32_t acceleratorPort, uint16_t options) {
    Ref<HxConnection> connection = HxKernel::shared().connect(acceleratorPort);
    if (!connection) return false;
    _deviceRef = makeRef<KervoDevice>(std::move(connection));
    // Needs the reference set just above, because the identifier comes from the kernel behind it.
    _globalTraceObjectID = KervoDeviceGetNextGlobalTraceID(_deviceRef.get());
    _kernelOptions = options;
    return true;
}

uint64_t KervoNuvraDevice::registryID() const { return _deviceRef->connection().accelerator().registryID; }

uint64_t KervoNuvraDevice::currentAllocatedSize() const { return _deviceRef->addressSpace().allocatedSize(); }

uint64_t KervoNuvraDevice::sparseTileSizeInBytesForSparsePageSize(NVXSparsePageSize pageSize) const {
    return sparsePageBytes(pageSize);
}

Ref<NVXFence> KervoNuvraDevice::newFence() {
    const Ref<KervoNuvraFence> fence = makeRef<KervoNuvraFence>();
    // A fence that fails to initialise is dropped here, and the caller gets null.
    return fence->initWithDevice(*this) ? fence : nullptr;
}

// Plain events are shared events too, so both calls yield the same class.
Ref<NVXEvent> KervoNuvraDevice::newEvent() { return newSharedEvent(); }

Ref<NVXIOCommandQueue> KervoNuvraDevice::newIOCommandQueueWithDescriptor(const NVXIOCommandQueueDescriptor&,
                                                                         Ref<NVXError>*) {
    return nullptr;
}

Ref<NVXResidencySet> KervoNuvraDevice::newResidencySetWithDescriptor(const NVXResidencySetDescriptor& descriptor,
                                                                     Ref<NVXError>*) {
    const Ref<KervoNuvraResidencySet> set = allocResidencySet();
    // Covers both failures, a driver that allocates no set and a set that does not initialise.
    return set && set->initWithDevice(*this, descriptor, {}) ? set : nullptr;
}

Ref<NVXSharedEvent> KervoNuvraDevice::newSharedEvent() {
    const Ref<KervoNuvraEvent> event = makeRef<KervoNuvraEvent>();
    return event->initWithDevice(*this) ? event : nullptr;
}

Ref<KervoSubResource> KervoNuvraDevice::allocBufferSubDataWithLength(uint64_t length, NVXResourceOptions options,
                                                                     uint64_t alignment) {
    return _suballocator->allocate(*this, length, options, alignment);
}

Ref<KervoSubResource> KervoNuvraDevice::allocBufferSubDataWithLength(uint64_t length, NVXResourceOptions options,
                                                                     uint64_t offset, NVXRange parent) {
    // The length comes before the offset in the parameters, but the range takes the offset first.
    return _suballocator->allocateInParent(*this, {offset, length}, options, parent);
}

void KervoNuvraDevice::setHwResourcePool(const KervoResourcePools& pools) {
    // Copied before the lock is taken, so that readers wait only for the pointer to change.
    // Whoever holds the old table keeps its pools alive.
    auto table = std::make_shared<const KervoResourcePools>(pools);
    std::lock_guard guard(_poolLock);
    _pools = std::move(table);
}

KervoResourcePoolTable KervoNuvraDevice::hwResourcePoolTable() const {
    std::lock_guard guard(_poolLock);
    return _pools;
}

void KervoNuvraDevice::_purgeDevice() {
    // Holding the table keeps the pools alive through the loop without the lock, even if
    // setHwResourcePool replaces them meanwhile.
    const KervoResourcePoolTable pools = hwResourcePoolTable();
    for (const Ref<KervoNuvraResourcePool>& pool : *pools) {
        if (pool) pool->purge();
    }
    _suballocator->purge();
    _deviceRef->purgeCommandMemory();
}
