#pragma once

#include <nuvra/device.h>
#include <nuvra/resource.h>

#include <array>
#include <memory>
#include <mutex>
#include <span>

#include "kervo/device_reference.h"

class KervoNuvraResidencySet;
class KervoNuvraResourcePool;
class KervoSubResource;
class KervoSuballocator;

constexpr size_t kKervoResourcePoolCount = 44;
using KervoResourcePools = std::array<Ref<KervoNuvraResourcePool>, kKervoResourcePoolCount>;
// A set of pools that is never changed, so that a command buffer holds all of them with one reference.
using KervoResourcePoolTable = std::shared_ptr<const KervoResourcePools>;

// The base of the driver's device: the kernel connection, the suballocator and the pools of classic command buffers.
class KervoNuvraDevice : public NVXDevice {
public:
    KervoNuvraDevice();
    ~KervoNuvraDevice() override;

    bool initWithAcceleratorPort(uint32_t acceleratorPort, uint16_t options);

    KervoDevice* deviceRef() const { return _deviceRef.get(); }
    uint64_t globalTraceObjectID() const { return _globalTraceObjectID; }
    uint16_t kernelOptions() const { return _kernelOptions; }
    KervoMemoryInfo& memoryInfo() const { return _deviceRef->memoryInfo(); }

    uint64_t registryID() const override;
    uint64_t currentAllocatedSize() const override;
    uint64_t sparseTileSizeInBytesForSparsePageSize(NVXSparsePageSize) const override;

    Ref<NVXFence> newFence() override;
    Ref<NVXEvent> newEvent() override;
    Ref<NVXSharedEvent> newSharedEvent() override;
    // This platform has no input and output queues.
    Ref<NVXIOCommandQueue> newIOCommandQueueWithDescriptor(const NVXIOCommandQueueDescriptor&,
                                                           Ref<NVXError>* error) override;
    // A set of the driver's class, which this initialises.
    Ref<NVXResidencySet> newResidencySetWithDescriptor(const NVXResidencySetDescriptor&, Ref<NVXError>* error) override;
    // Not yet initialised.
    virtual Ref<KervoNuvraResidencySet> allocResidencySet() = 0;

    // A zeroed range of a shared primary buffer. Null, which is no failure, when the request is not for it.
    Ref<KervoSubResource> allocBufferSubDataWithLength(uint64_t length, NVXResourceOptions, uint64_t alignment);
    // The same at `offset` in the primary buffer that lies, or is put, at the GPU addresses `parent`.
    Ref<KervoSubResource> allocBufferSubDataWithLength(uint64_t length, NVXResourceOptions, uint64_t offset,
                                                       NVXRange parent);

    // An entry may be null.
    void setHwResourcePool(const KervoResourcePools&);
    KervoResourcePools hwResourcePools() const { return *hwResourcePoolTable(); }
    KervoResourcePoolTable hwResourcePoolTable() const;

    // Releases the memory that is only cached.
    virtual void _purgeDevice();
    virtual void _incrementCommandQueueCount() { ++_commandQueueCount; }
    virtual void _decrementCommandQueueCount() { --_commandQueueCount; }
    uint32_t commandQueueCount() const { return _commandQueueCount; }

    uint64_t _segmentByteThreshold = 0;

private:
    Ref<KervoDevice> _deviceRef;
    uint64_t _globalTraceObjectID = 0;
    uint16_t _kernelOptions = 0;
    std::atomic<uint32_t> _commandQueueCount{0};
    const Ref<KervoSuballocator> _suballocator;

    mutable std::mutex _poolLock;
    KervoResourcePoolTable _pools = std::make_shared<const KervoResourcePools>();
};
