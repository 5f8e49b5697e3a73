/*
 * Gives resources their memory and keeps it alive while they use it. Memory comes either from a
 * new kernel allocation, which may lie over memory supplied by the caller, or from another
 * resource, whose record is copied and its addresses shifted. Both ways pass through
 * `attachWithoutMemory`, which registers the resource with the device until its destructor runs.
 * `_memoryHold` owns whatever the addresses point into.
 */
#include "kervo/resource.h"

#include <nuvra/sarvel.h>

#include <algorithm>
#include <bit>

#include "kernel/allocation.h"
#include "kervo/device.h"
#include "kervo/heap.h"

namespace {

// Memory that the caller lent to an allocation.
struct LentMemory : NVXObject {
    ~LentMemory() override {
        if (giveBack) giveBack();
    }
    std::function<void()> giveBack;
};

struct HostMemoryOwner : NVXObject {
    explicit HostMemoryOwner(uint64_t size) : memory(size) {}
    HxHostMemory memory;
};

}  // namespace

KervoSubResource::KervoSubResource(KervoNuvraResource& backing, uint64_t offset, uint64_t size,
                                   std::function<void()> giveBack)
    : backing(backing), offset(offset), size(size), _backingHold(&backing.object()), _giveBack(std::move(giveBack)) {}

// Runs before the members are destroyed, so the backing resource is still held while the range is
// given back.
KervoSubResource::~KervoSubResource() {
    if (_giveBack) _giveBack();
}

// There is no device if initialisation failed before attaching, and then nothing was registered.
KervoNuvraResource::~KervoNuvraResource() {
    if (deviceRef()) deviceRef()->memoryInfo().removeResource(globalTraceObjectID());
}

// Callers that have memory fill in the addresses first, because the usage hook expects them.
// Registration comes last, so that a lookup by global ID meets a completed record.
void KervoNuvraResource::attachWithoutMemory(KervoNuvraDevice& device, NVXResourceOptions options) {
    attachToDevice(device);
    _options = options;
    _res.globalTraceObjectID = globalTraceObjectID();
    _res.attributes = {static_cast<uint8_t>(storageModeOf(options)), static_cast<uint8_t>(cpuCacheModeOf(options))};
    initResourceGroupUsage();
    deviceRef()->memoryInfo().addResource(globalTraceObjectID(), _object);
}

// Zero and null mean "not mapped" and must stay so: adding 0x100 to a null CPU address would make
// it look mapped.
void KervoNuvraResource::advanceAddresses(uint64_t offset) {
    if (_res.mappedGPUAddress != 0) _res.mappedGPUAddress += offset;
    if (_res.mappedCPUAddress) _res.mappedCPUAddress += offset;
    _res.gpuAddress = _res.mappedGPUAddress;
    _res.cpuAddress = _res.mappedCPUAddress;
}

bool KervoNuvraResource::allocate(KervoNuvraDevice& device, NVXResourceOptions options, HxAllocationRequest request,
                                  const KervoResourceArgs& args) {
    // Compiles only while both records have the same size, which the header fixes at 104 bytes.
    request.creationRecord = std::bit_cast<HxCreationRecord>(args);
    request.inAperture = (args.data.flags & KervoNewResourceData::kInAperture) != 0;
    // An address pinned by the request wins over the one in `args`.
    if (request.pinnedAddress == 0) request.pinnedAddress = args.data.pinnedGPUAddress;
    Ref<HxAllocation> allocation = device.deviceRef()->addressSpace().allocate(std::move(request));
    if (!allocation) return false;

    _res.info.resourceSize = _res.length = allocation->size();
    _res.info.resourceID = allocation->resourceID();
    _res.info.allocation = allocation.get();
    _res.gpuAddress = _res.mappedGPUAddress = allocation->gpuAddress();
    _res.cpuAddress = _res.mappedCPUAddress = allocation->cpuAddress();
    // The record keeps only a raw pointer to the allocation; this reference is what keeps it
    // valid.
    _memoryHold = std::move(allocation);
    attachWithoutMemory(device, options);
    return true;
}

bool KervoNuvraResource::allocateOverClientMemory(KervoNuvraDevice& device, NVXResourceOptions options,
                                                  HxAllocationRequest request,
                                                  std::function<void(void*, uint64_t)> deallocator, uint64_t lentLength,
                                                  const KervoResourceArgs& args) {
    if (!request.clientMemory) return false;
    // The request is moved away below, so this reference is kept to set the callback once the
    // allocation has succeeded.
    const Ref<LentMemory> lent = makeRef<LentMemory>();
    request.clientMemoryOwner = lent;
    if (!allocate(device, options, std::move(request), args)) return false;
    // Only now: memory that was never taken is not given back.
    if (deallocator) lent->giveBack = std::bind(std::move(deallocator), _res.mappedCPUAddress, lentLength);
    return true;
}

bool KervoNuvraResource::allocateOverSarvel(KervoNuvraDevice& device, NVXResourceOptions options, Sarvel& sarvel,
                                            uint64_t pinnedAddress, const KervoResourceArgs& args) {
    // Set before allocating, because `allocate` also runs the usage hook and registers the
    // resource, and both should see it. Cleared again on failure.
    _res.info.sarvel = &sarvel;
    const bool allocated = allocate(device, options,
                                    {.size = SarvelGetAllocSize(&sarvel),
                                     .pinnedAddress = pinnedAddress,
                                     .clientMemory = SarvelGetBaseAddress(&sarvel),
                                     .clientMemoryOwner = &sarvel},
                                    args);
    if (!allocated) _res.info.sarvel = nullptr;
    return allocated;
}

bool KervoNuvraResource::allocateSparse(KervoNuvraDevice& device, NVXResourceOptions options,
                                        HxAllocationRequest request, uint64_t sparseBytes, uint64_t backedBytes,
                                        const KervoResourceArgs& args) {
    // Each part is checked by itself, since the sum of two huge values could wrap and pass a
    // single check.
    if (sparseBytes >= kHxAddressLimit || backedBytes >= kHxAddressLimit) return false;
    const Ref<HostMemoryOwner> backed = makeRef<HostMemoryOwner>(backedBytes);
    request.size = sparseBytes + backedBytes;
    request.addressesOnly = true;
    if (!backed->memory.bytes() || !allocate(device, options, std::move(request), args)) return false;
    // The backed bytes follow the sparse ones: 0x10000 sparse and 0x4000 backed bytes reserve
    // 0x14000 addresses, with real memory from 0x10000 on. If this fails the resource is already
    // registered, and its destructor removes it.
    return _res.info.allocation->map(sparseBytes, backedBytes, backed->memory.bytes(), backed);
}

// The copy keeps the backing's allocation and resource ID, but takes its own size. Offsets add up
// through nested sharing, because the backing's mapped address already includes its own.
void KervoNuvraResource::shareMemoryOf(const KervoNuvraResource& backing, uint64_t offset, uint64_t size) {
    _res.info = backing._res.info;
    _res.info.resourceSize = _res.length = size;
    _res.mappedGPUAddress = backing._res.mappedGPUAddress;
    _res.mappedCPUAddress = backing._res.mappedCPUAddress;
    advanceAddresses(offset);
}

void KervoNuvraResource::occupy(KervoNuvraDevice& device, NVXResourceOptions options, KervoSubResource& range) {
    shareMemoryOf(range.backing, range.offset, range.size);
    // Holding the range is enough: it holds the backing resource, and letting it go returns the
    // space.
    _memoryHold = &range;
    attachWithoutMemory(device, options);
}

void KervoNuvraResource::occupyPrimaryBuffer(KervoSubResource& range) {
    occupy(*range.backing.kervoDevice(), range.backing._options & ~NVXResourceOptions::CPUInitialized, range);
}

void KervoNuvraResource::occupyHeap(KervoNuvraHeap& heap, NVXResourceOptions options, KervoSubResource* range) {
    _heapHold = &heap;
    _res.heap = &heap;
    if (!range) return attachWithoutMemory(*heap.kervoDevice(), options);
    _heapOffset = range->offset;
    occupy(*heap.kervoDevice(), options, *range);
}

// `offset` must not exceed the backing's size. At 0x400 into a backing of 0x1000 bytes, the alias
// spans 0xC00; if the backing lies at 0x2000 in a heap, the alias reports 0x2400. The heap stays
// alive through the backing.
void KervoNuvraResource::alias(KervoNuvraResource& backing, uint64_t offset) {
    shareMemoryOf(backing, offset, backing._res.info.resourceSize - offset);
    _res.heap = backing._res.heap;
    _heapOffset = _res.heap ? backing._heapOffset + offset : 0;
    _memoryHold = &backing.object();
    attachWithoutMemory(*backing.kervoDevice(), backing._options);
}

NVXHeap* KervoNuvraResource::owningHeap() const { return _res.heap; }

NVXPurgeableState KervoNuvraResource::exchangePurgeableState(NVXPurgeableState state) {
    // `KeepCurrent` only reads the state. Any other value replaces it in one atomic step, so
    // concurrent callers each get the state they replaced.
    return state == NVXPurgeableState::KeepCurrent ? _purgeableState.load() : _purgeableState.exchange(state);
}

bool KervoNuvraBareResource::initWithDevice(KervoNuvraDevice& device, NVXResourceOptions options,
                                            const KervoResourceArgs& args) {
    if (!allocate(device, options, {.size = args.data.size, .alignment = args.data.pageSize}, args)) return false;
    setOwnedByDevice();
    return true;
}

void KervoNuvraBareResource::emitResourceInfoTraceEvent() {
    if (_emitter) _emitter();
}
