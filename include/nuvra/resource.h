// What buffers, textures and the other objects with GPU memory have in common.
#pragma once

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class KervoNuvraResource;
class NVXHeap;

enum class NVXCPUCacheMode : uint64_t { DefaultCache, WriteCombined };

enum class NVXStorageMode : uint64_t { Shared, Managed, Private, Memoryless };

enum class NVXHazardTrackingMode : uint64_t { Default, Untracked, Tracked };

// The three modes above in one word, and a few switches.
enum class NVXResourceOptions : uint64_t {
    None = 0,

    CPUCacheModeWriteCombined = 0x1,
    CPUCacheModeMask = 0xF,

    StorageModeShared = 0x00,
    StorageModeManaged = 0x10,
    StorageModePrivate = 0x20,
    StorageModeMemoryless = 0x30,
    StorageModeMask = 0xF0,

    HazardTrackingModeUntracked = 0x100,
    HazardTrackingModeTracked = 0x200,
    HazardTrackingModeMask = 0x300,

    // Private memory that the driver fills from the CPU.
    CPUInitialized = 0x20000,
    NoCPUMapping = 0x80000,
};
NVX_FLAGS(NVXResourceOptions);

constexpr NVXCPUCacheMode cpuCacheModeOf(NVXResourceOptions options) {
    return NVXCPUCacheMode{rawValue(options & NVXResourceOptions::CPUCacheModeMask)};
}

constexpr NVXStorageMode storageModeOf(NVXResourceOptions options) {
    return NVXStorageMode{rawValue(options & NVXResourceOptions::StorageModeMask) >> 4};
}

constexpr NVXHazardTrackingMode hazardTrackingModeOf(NVXResourceOptions options) {
    return NVXHazardTrackingMode{rawValue(options & NVXResourceOptions::HazardTrackingModeMask) >> 8};
}

constexpr NVXResourceOptions makeResourceOptions(NVXStorageMode storage, NVXCPUCacheMode cache = {},
                                                 NVXHazardTrackingMode tracking = {}) {
    using enum NVXResourceOptions;
    return (NVXResourceOptions{rawValue(cache)} & CPUCacheModeMask) |
           (NVXResourceOptions{rawValue(storage) << 4} & StorageModeMask) |
           (NVXResourceOptions{rawValue(tracking) << 8} & HazardTrackingModeMask);
}

enum class NVXPurgeableState : uint64_t { KeepCurrent = 1, NonVolatile, Volatile, Empty };

// How shaders use a resource that they reach through an argument buffer.
enum class NVXResourceUsage : uint64_t { None = 0, Read = 1, Write = 2, Sample = 4 };
NVX_FLAGS(NVXResourceUsage);

enum class NVXAllocationType : uint64_t {
    Resource = 1,
    Heap,
    RenderPipeline,
    ComputePipeline,
    MachineLearningPipeline
};

// Anything that a residency set can hold.
class NVXAllocation : public NVXLabeledObject {
public:
    virtual NVXAllocationType allocationType() const = 0;
    virtual uint64_t allocatedSize() const = 0;
};

class NVXResource : public NVXAllocation {
public:
    NVXAllocationType allocationType() const override { return NVXAllocationType::Resource; }

    virtual NVXResourceOptions resourceOptions() const = 0;
    NVXCPUCacheMode cpuCacheMode() const { return cpuCacheModeOf(resourceOptions()); }
    NVXStorageMode storageMode() const { return storageModeOf(resourceOptions()); }
    NVXHazardTrackingMode hazardTrackingMode() const { return hazardTrackingModeOf(resourceOptions()); }

    // Null, and 0, unless the resource was made from a heap.
    virtual NVXHeap* heap() const = 0;
    virtual uint64_t heapOffset() const = 0;

    // Returns the state that the resource had before.
    virtual NVXPurgeableState setPurgeableState(NVXPurgeableState) = 0;

    // For the driver: the resource that holds this one's memory, when this is a view or lies in a buffer.
    virtual NVXResource& backingResource() { return *this; }
    // For the driver: the kernel framework's side of this resource.
    virtual KervoNuvraResource& kervoResource() = 0;
};

// Resources that command buffers name together, so that the kernel can drop their cache lines early.
class NVXResourceGroup : public NVXObject {
public:
    // False for a view, and for a resource of 128 bytes or less.
    virtual bool containsResource(NVXResource&) const = 0;
};
