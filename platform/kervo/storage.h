// Everything that encoders write a command buffer into.
#pragma once

#include <optional>

#include "kernel/result.h"
#include "kervo/command_memory.h"
#include "kervo/device.h"
#include "kervo/resource_pool.h"

class KervoNuvraEvent;
class KervoNuvraResidencySet;

// The buffer that a pool class is being written to. All null until the class is first used.
struct KervoNuvraCommandBufferResourceInfo {
    uint64_t gpuBase = 0;
    uint8_t* cpuBase = nullptr;
    uint8_t* cpuEnd = nullptr;
    uint8_t* cpuCurrent = nullptr;  // earlier commands have used the buffer up to here
    KervoNuvraPooledResource* resource = nullptr;
};

// One hardware command, or one run of commands for the kernel itself.
struct KervoSegment {
    uint32_t offset = 0, size = 0;  // in the kernel command buffer
    uint32_t sidebandOffset = 0;    // for a command copied from another storage: where that one's sideband went
    bool isKernelCommands = false;
    uint32_t firstResource = 0, resourceCount = 0;
};

struct KervoEventOperation {
    enum Kind { kWait, kSignal } kind;
    Ref<KervoNuvraEvent> event;
    uint64_t value;
};

using KervoNuvraResidencySetList = std::vector<Ref<KervoNuvraResidencySet>>;

// Held by its classic command buffer or its command allocator, by work in flight, and by any storage whose commands
// link into it. Its pool buffers stay where they are until the last of those lets go. One thread at a time may use it.
class KervoNuvraCommandBufferStorage : public NVXObject {
public:
    KervoNuvraCommandBufferStorage(KervoNuvraDevice&, KervoResourcePoolTable, bool retainsReferences);
    ~KervoNuvraCommandBufferStorage() override;

private:
    const Ref<KervoNuvraDevice> _deviceHold;  // the lists may hold objects that the device owns
    KervoDevice& _device;
    std::unique_ptr<KervoCommandMemory> _memory;
    const KervoResourcePoolTable _poolTable;

public:
    KervoGrowableBuffer& kernelCommandBuffer;
    KervoGrowableBuffer& sidebandBuffer;  // absent until it is first asked for
    KervoResourceList* const kernelResourceList;
    NVXResourceList* const apiResourceList;  // null when references are not retained
    const KervoResourcePools& resourcePools;
    std::array<KervoNuvraCommandBufferResourceInfo, kKervoResourcePoolCount> resourceInfo;

    // Sized for two status words an encoder by the driver, and written by the GPU.
    std::vector<uint8_t> debugBuffer;
    uint32_t debugEntryCount = 0;

    // The command buffer's own sets, resident for all its commands. An encoder's sets go into its commands' lists.
    KervoNuvraResidencySetList residencySets;
    std::vector<KervoEventOperation> eventOperations;

    // `keptBack` is what the taker keeps back at a buffer's end: a buffer that the kernel narrows still has that free.
    bool allocResourceAtIndex(size_t poolClass, uint64_t keptBack = 0);
    void growKernelCommandBuffer(size_t bytes);
    bool growSidebandBuffer(size_t bytes);
    bool growDebugBuffer(size_t bytes);
    // Takes bytes at the write position, growing if need be.
    uint8_t* reserveKernelCommandSpace(size_t bytes);

    void beginSegment(const void* start);
    void endSegment();
    void beginKernelCommands(const void* start);
    void endKernelCommands(const void* end);
    // Those that have ended, in order.
    std::span<const KervoSegment> segments() const { return _segments; }
    // Null between commands.
    KervoSegment* currentSegment() { return _openSegment ? &*_openSegment : nullptr; }
    std::span<const HxListedResource> resourcesOf(const KervoSegment&) const;

    bool mergeResources(KervoNuvraCommandBufferStorage& source, std::span<const HxListedResource>);
    void keepAlive(KervoNuvraCommandBufferStorage& linkedInto);
    // Whether or not references are retained, the object stays until the work has completed: for what the driver made
    // for these commands alone, which nobody else holds.
    void keepUntilCompleted(Ref<NVXObject> object) { _keptUntilCompleted.push_back(std::move(object)); }
    // False when that would be more sets than the kernel takes.
    bool useResidencySet(KervoNuvraResidencySet&);
    uint64_t allocatedSize() const;

    // Committed with an encoder still open, the command buffer does not hold all its work: the kernel refuses it, as
    // it refuses a command left open.
    void refuseSubmission() { _isRefused = true; }
    // For the queues.
    HxReturn validateForSubmission() const;
    void describe(HxSubmission&);
    // Once the work has completed: the objects that the API list and the driver kept for it.
    void releaseHeldObjects();

private:
    uint32_t offsetOf(const void* position) const;

    std::vector<KervoSegment> _segments;
    std::optional<KervoSegment> _openSegment;
    bool _hasNestedCommands = false;  // two encoders were open at once, which fails the commit
    bool _isRefused = false;
    uint32_t _kernelCommandsOffset = 0;
    std::vector<std::pair<KervoNuvraResourcePool*, Ref<KervoNuvraPooledResource>>> _poolBuffers;
    std::vector<Ref<KervoNuvraCommandBufferStorage>> _linkedStorages;
    std::vector<Ref<NVXObject>> _keptUntilCompleted;
};

// Installs a fresh buffer as the class's record. When there is none to be had the record stays as it was, and the
// kernel resource list is no longer valid.
inline bool KervoNuvraCommandBufferStorageAllocResourceAtIndex(KervoNuvraCommandBufferStorage* storage, size_t index,
                                                               uint64_t keptBack = 0) {
    return storage->allocResourceAtIndex(index, keptBack);
}

// Leaves at least `bytes` more than there were; the process ends if it cannot.
inline void KervoNuvraCommandBufferStorageGrowKernelCommandBuffer(KervoNuvraCommandBufferStorage* storage,
                                                                  size_t bytes) {
    storage->growKernelCommandBuffer(bytes);
}

// Both leave the buffer as it was when they fail.
inline bool KervoNuvraCommandBufferStorageAllocSidebandBuffer(KervoNuvraCommandBufferStorage* storage, size_t bytes) {
    return storage->sidebandBuffer.start || storage->growSidebandBuffer(bytes);
}
inline bool KervoNuvraCommandBufferStorageGrowSidebandBuffer(KervoNuvraCommandBufferStorage* storage, size_t bytes) {
    return storage->growSidebandBuffer(bytes);
}

// A segment ends at the kernel command buffer's write position, and takes the resources listed since the last one.
inline void KervoNuvraCommandBufferStorageBeginSegment(KervoNuvraCommandBufferStorage* storage, const void* start) {
    storage->beginSegment(start);
}
inline void KervoNuvraCommandBufferStorageEndSegment(KervoNuvraCommandBufferStorage* storage) { storage->endSegment(); }

inline void KervoNuvraCommandBufferStorageBeginKernelCommands(KervoNuvraCommandBufferStorage* storage,
                                                              const void* start) {
    storage->beginKernelCommands(start);
}
inline void KervoNuvraCommandBufferStorageEndKernelCommands(KervoNuvraCommandBufferStorage* storage, const void* end) {
    storage->endKernelCommands(end);
}

// Adds all that `source` has listed, or one segment's list, to the open command of `storage`, which from then on keeps
// `source` alive. False, with nothing added, when it does not fit. After the last command, it goes to that command.
inline bool KervoResourceListMergeLists(KervoNuvraCommandBufferStorage* storage,
                                        KervoNuvraCommandBufferStorage* source) {
    return storage->mergeResources(*source, source->kernelResourceList->entries());
}
inline bool KervoResourceListMerge(KervoNuvraCommandBufferStorage* storage, KervoNuvraCommandBufferStorage* source,
                                   const KervoSegment& segment) {
    return storage->mergeResources(*source, source->resourcesOf(segment));
}

// The sets of several command buffers that are submitted as one: begun from the first, and given back to it.
KervoNuvraResidencySetList KervoNuvraResidencySetListCreate(const KervoNuvraCommandBufferStorage*);
// False, with nothing added, when that would be more sets than the kernel takes.
bool KervoNuvraCommandBufferStorageMergeResidencySetList(const KervoNuvraCommandBufferStorage*,
                                                         KervoNuvraResidencySetList&);
void KervoNuvraCommandBufferStorageFinalizeResidencySetList(KervoNuvraCommandBufferStorage*,
                                                            const KervoNuvraResidencySetList&);
