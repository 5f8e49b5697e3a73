/*
 * Collects what encoders write for a command buffer: kernel commands cut into segments, sideband
 * data, the resources each hardware command uses, and buffers taken from the pools. Writers take
 * space at the write position and bracket it with a begin and an end call; a segment then records
 * offsets and a slice of the resource list. For submission, validateForSubmission checks that the
 * segments account for the written bytes, and describe, which checks nothing itself, copies
 * everything out. Merging another storage's resources also holds that storage, so its pool buffers
 * last as long. Destruction hands the pool buffers and the command memory back for reuse.
 */
#include "kervo/storage.h"

#include <algorithm>
#include <cstring>

#include "base/crash.h"
#include "kernel/command_records.h"
#include "kernel/kernel.h"
#include "kervo/residency_set.h"

namespace {

constexpr size_t kMaxResidencySets = 32;

constexpr uint32_t kCommandHeaderSize = sizeof(HxRecordHeader);

// Every class's buffers begin on a multiple of this, and some writers take what follows as aligned to it; a write
// position between two such marks may be one that no class's writers reach.
constexpr uint64_t kWriteAlignment = 4;

// Clears the low bits, which works only while kWriteAlignment is a power of two: 10 goes down to 8
// here and up to 12 below, and 8 stays 8 in both.
constexpr uint64_t alignedDown(uint64_t bytes) { return bytes & ~(kWriteAlignment - 1); }
constexpr uint64_t alignedUp(uint64_t bytes) { return alignedDown(bytes + kWriteAlignment - 1); }

// Appends first and counts afterwards, so a set that is already listed, or that comes twice in
// `sets`, takes up no room. With 31 listed, one known set and two new ones make 33, and the list
// is cut back to its first 31. With 32 listed, adding a known set still succeeds.
bool addAllOrNone(KervoNuvraResidencySetList& list, std::span<const Ref<KervoNuvraResidencySet>> sets) {
    const size_t oldSize = list.size();
    for (const Ref<KervoNuvraResidencySet>& set : sets) {
        if (std::find(list.begin(), list.end(), set) == list.end()) list.push_back(set);
    }
    if (list.size() <= kMaxResidencySets) return true;
    list.resize(oldSize);
    return false;
}

// Keeps one entry for each resource ID: a second use of the same allocation widens the usage bits
// of the first instead of adding an entry.
void addUsage(std::vector<HxListedResource>& list, const HxListedResource& resource) {
    const auto listed = std::ranges::find(list, resource.resourceID(), &HxListedResource::resourceID);
    if (listed == list.end()) {
        list.push_back(resource);
    } else {
        listed->usage |= resource.usage;
    }
}

}  // namespace

// The references and list pointers reach into _memory and _poolTable, so those two must be
// declared, and thereby initialized, before them.
KervoNuvraCommandBufferStorage::KervoNuvraCommandBufferStorage(KervoNuvraDevice& device, KervoResourcePoolTable pools,
                                                               bool retainsReferences)
    : _deviceHold(&device),
      _device(*device.deviceRef()),
      _memory(_device.takeCommandMemory()),
      _poolTable(std::move(pools)),
      kernelCommandBuffer(_memory->commands),
      sidebandBuffer(_memory->sideband),
      kernelResourceList(&_memory->kernelResources),
      apiResourceList(retainsReferences ? &_memory->apiResources : nullptr),
      resourcePools(*_poolTable) {
    // Makes room for at least one record header, the smallest record that validateForSubmission
    // accepts.
    growKernelCommandBuffer(kCommandHeaderSize);
    kernelResourceList->setCapacity(_device.kernel().resourceListCapacity());
}

KervoNuvraCommandBufferStorage::~KervoNuvraCommandBufferStorage() {
    // The pool pointers are plain ones; _poolTable, a member that is still alive here, keeps the
    // pools in being. Buffers that were replaced during encoding go back too, since each one taken
    // was added to this list.
    for (auto& [pool, buffer] : _poolBuffers) pool->recycle(std::move(buffer));
    _device.recycleCommandMemory(std::move(_memory));
}

// Takes a buffer from the class's pool and makes it the one being written. An index beyond the
// table, a class without a pool, a refusal by the kernel and an empty-handed pool all end the same
// way: false, with the resource list marked invalid.
bool KervoNuvraCommandBufferStorage::allocResourceAtIndex(size_t poolClass, uint64_t keptBack) {
    KervoNuvraResourcePool* pool = poolClass < resourcePools.size() ? resourcePools[poolClass].get() : nullptr;
    HxKernel& kernel = _device.kernel();
    const auto poolClassIndex = static_cast<uint32_t>(poolClass);
    Ref<KervoNuvraPooledResource> buffer =
        pool && !kernel.refusesPoolClassBuffer(poolClassIndex) ? pool->takeResource() : nullptr;
    if (!buffer) {
        kernelResourceList->validity = 0;
        return false;
    }
    // As if earlier commands had written it, which never write into what is kept back and leave the position
    // aligned. Only the buffer that starts the class: one that replaces it is fresh, as a real storage hands it over,
    // and the taker counts on that to hold what did not fit in the one before.
    const bool startsClass = resourceInfo[poolClass].resource == nullptr;
    // Asked only for the buffer that starts the class, so a replacement does not use up a
    // narrowing. This has to come before the record is overwritten below, as the record tells
    // which case it is.
    const std::optional<uint64_t> narrowed = startsClass ? kernel.takeNarrowing(poolClassIndex) : std::nullopt;
    // For a 4096-byte buffer with 30 bytes kept back, a narrowing to 1001 leaves 1000 free and
    // starts writing at 3096. A narrowing to 10 would give 8, less than the 32 that the kept bytes
    // round up to, so 32 stay free and writing starts at 4064. Without a narrowing the whole
    // buffer is free.
    const uint64_t bytesFree = narrowed ? std::max(alignedDown(*narrowed), alignedUp(keptBack)) : buffer->size();
    uint8_t* const end = buffer->cpuAddress() + buffer->size();
    resourceInfo[poolClass] = {.gpuBase = buffer->gpuAddress(),
                               .cpuBase = buffer->cpuAddress(),
                               .cpuEnd = end,
                               .cpuCurrent = end - std::min(bytesFree, buffer->size()),
                               .resource = buffer.get()};
    // The buffer replaced in the record stays in this list, because commands already written may
    // still refer to it. The record's plain pointer was taken before the move and stays good for
    // as long as this entry does.
    _poolBuffers.emplace_back(pool, std::move(buffer));
    return true;
}

void KervoNuvraCommandBufferStorage::growKernelCommandBuffer(size_t bytes) {
    using Growth = KervoGrowableBuffer::Growth;
    const Growth growth = _device.kernel().movesCommandMemory() ? Growth::Moves : Growth::InPlace;
    if (!kernelCommandBuffer.grow(bytes, growth)) Platform::crash("The kernel command buffer cannot grow.");
}

bool KervoNuvraCommandBufferStorage::growSidebandBuffer(size_t bytes) {
    return !_device.kernel().refusesAllocation() && sidebandBuffer.grow(bytes);
}

// The added bytes are zero. Growing may move the vector's storage, so a pointer into it must be
// fetched again afterwards.
bool KervoNuvraCommandBufferStorage::growDebugBuffer(size_t bytes) {
    if (_device.kernel().refusesAllocation()) return false;
    debugBuffer.resize(debugBuffer.size() + bytes);
    return true;
}

uint8_t* KervoNuvraCommandBufferStorage::reserveKernelCommandSpace(size_t bytes) {
    // Compares with the room left instead of adding to the used size, so a huge request cannot
    // wrap around. The write position is read only after growing, since growth may move the
    // memory, and with it any pointer handed out earlier.
    if (bytes > kernelCommandBuffer.size() - kernelCommandBuffer.usedSize()) growKernelCommandBuffer(bytes);
    return std::exchange(kernelCommandBuffer.current, kernelCommandBuffer.current + bytes);
}

// Segments keep offsets because these stay right when the command memory moves. The position must
// lie in the present memory, not in memory from before a growth.
uint32_t KervoNuvraCommandBufferStorage::offsetOf(const void* position) const {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(position) - kernelCommandBuffer.start);
}

// Opening a second command overwrites the first, whose start is lost; the flag remembers this and
// makes validation fail. The capacity is set again because a merge made between commands may have
// lifted it.
void KervoNuvraCommandBufferStorage::beginSegment(const void* start) {
    if (_openSegment) _hasNestedCommands = true;
    _openSegment = KervoSegment{.offset = offsetOf(start)};
    kernelResourceList->setCapacity(_device.kernel().resourceListCapacity());
}

void KervoNuvraCommandBufferStorage::endSegment() {
    // After begin, begin, end, end, the first end closes the newer command and the second finds
    // none open. That is let through here and reported at submission, whereas an end without any
    // nesting stops the process.
    if (!_openSegment && _hasNestedCommands) return;
    if (!_openSegment) Platform::crash("A hardware command was ended without having been begun.");
    _openSegment->size = offsetOf(kernelCommandBuffer.current) - _openSegment->offset;
    // The slice must be noted before startNextCommand, which begins the next command's share of
    // the list.
    _openSegment->firstResource = kernelResourceList->segmentStart();
    _openSegment->resourceCount = kernelResourceList->count();
    _segments.push_back(*std::exchange(_openSegment, std::nullopt));
    kernelResourceList->startNextCommand();
}

void KervoNuvraCommandBufferStorage::beginKernelCommands(const void* start) { _kernelCommandsOffset = offsetOf(start); }

// Takes its end from the caller, not from the write position, and leaves the resource list alone:
// the segment's slice is empty, and what has been listed so far goes to a hardware command.
void KervoNuvraCommandBufferStorage::endKernelCommands(const void* end) {
    _segments.push_back(
        {.offset = _kernelCommandsOffset, .size = offsetOf(end) - _kernelCommandsOffset, .isKernelCommands = true});
}

// The indices count into this storage's own list, so a segment must be passed to the storage that
// recorded it.
std::span<const HxListedResource> KervoNuvraCommandBufferStorage::resourcesOf(const KervoSegment& segment) const {
    return kernelResourceList->entries().subspan(segment.firstResource, segment.resourceCount);
}

bool KervoNuvraCommandBufferStorage::mergeResources(KervoNuvraCommandBufferStorage& source,
                                                    std::span<const HxListedResource> resources) {
    // A command that has ended can no longer be split, so it takes whatever its followers needed.
    if (!_openSegment) kernelResourceList->setCapacity(UINT32_MAX);
    // The link is made only after the merge succeeds, so a failed one does not hold the source's
    // memory.
    if (!kernelResourceList->merge(resources)) return false;
    keepAlive(source);
    return true;
}

// However many commands link to the same storage, it is held once.
void KervoNuvraCommandBufferStorage::keepAlive(KervoNuvraCommandBufferStorage& linkedInto) {
    if (std::find(_linkedStorages.begin(), _linkedStorages.end(), &linkedInto) == _linkedStorages.end()) {
        _linkedStorages.emplace_back(&linkedInto);
    }
}

bool KervoNuvraCommandBufferStorage::useResidencySet(KervoNuvraResidencySet& set) {
    const Ref<KervoNuvraResidencySet> sets[] = {&set};
    return addAllOrNone(residencySets, sets);
}

// Counts whole buffers, not the bytes written, and includes pool buffers that have since been
// replaced. The debug buffer and linked storages are left out.
uint64_t KervoNuvraCommandBufferStorage::allocatedSize() const {
    uint64_t size = kernelCommandBuffer.size() + sidebandBuffer.size();
    for (const auto& [pool, buffer] : _poolBuffers) size += buffer->size();
    return size;
}

// The segments must follow one another without a gap up to the write position, and each must be filled by whole
// records of its kind.
HxReturn KervoNuvraCommandBufferStorage::validateForSubmission() const {
    size_t position = 0;
    for (const KervoSegment& segment : _segments) {
        // A hardware command starts on an 8-byte boundary: the bytes before it, behind a kernel-only record of
        // another length, lie in no segment.
        if (!segment.isKernelCommands) position = (position + 7) & ~size_t{7};
        if (segment.offset != position || segment.size < kCommandHeaderSize) return kHxBadArgument;
        if (position + segment.size > kernelCommandBuffer.usedSize()) return kHxBadArgument;
        for (uint32_t offset = 0; offset < segment.size;) {
            HxRecordHeader header;
            if (segment.size - offset < sizeof header) return kHxBadArgument;
            // Copied out because a record inside a kernel-only run may start at an address not
            // aligned for the header type.
            std::memcpy(&header, kernelCommandBuffer.start + position + offset, sizeof header);
            const auto [kind, size] = header;
            // The lower bound also guarantees progress: a record of size 0 would keep the loop at
            // the same offset for ever.
            if (size < kCommandHeaderSize || size > segment.size - offset) return kHxBadArgument;
            // True when a hardware record lies in a kernel-only segment, or another kind of record
            // in a hardware one.
            if ((kind == kHxHardwareCommandKind) == segment.isKernelCommands) return kHxBadArgument;
            offset += size;
        }
        position += segment.size;
    }
    // Bytes written after the last segment belong to no command, so they fail the submission too.
    const bool isWhole = position == kernelCommandBuffer.usedSize() && position <= kernelCommandBuffer.size();
    return isWhole && !_openSegment && !_hasNestedCommands && !_isRefused ? kHxSuccess : kHxBadArgument;
}

// Expects a submission without segments or residency sets, since both are appended to what is
// there.
void KervoNuvraCommandBufferStorage::describe(HxSubmission& submission) {
    submission.addressSpace = &_device.addressSpace();
    submission.commands.assign(kernelCommandBuffer.start, kernelCommandBuffer.current);
    submission.sideband.assign(sidebandBuffer.start, sidebandBuffer.current);
    submission.debugBuffer = debugBuffer;
    for (const Ref<KervoNuvraResidencySet>& set : residencySets) {
        submission.residencySets.push_back(set->resourceGroup().allocations());
    }

    HxSegment* lastCommand = nullptr;
    // Reserving up front keeps lastCommand valid while further segments are pushed.
    submission.segments.reserve(_segments.size());
    for (const KervoSegment& segment : _segments) {
        const std::span<const HxListedResource> resources = resourcesOf(segment);
        submission.segments.push_back({.offset = segment.offset,
                                       .size = segment.size,
                                       .sidebandOffset = segment.sidebandOffset,
                                       .isKernelCommands = segment.isKernelCommands,
                                       .resources = {resources.begin(), resources.end()}});
        if (!segment.isKernelCommands) lastCommand = &submission.segments.back();
    }
    if (!lastCommand) return;
    // Resources listed after the last command ended are in no segment's slice. They join the last
    // hardware command, even when kernel-only segments follow it; without any hardware command
    // they are not passed on.
    for (const HxListedResource& late : kernelResourceList->entries().subspan(kernelResourceList->segmentStart())) {
        addUsage(lastCommand->resources, late);
    }
}

// Reaches through the links, but keeps the links themselves and the pool buffers, which go only
// with the storage.
void KervoNuvraCommandBufferStorage::releaseHeldObjects() {
    if (apiResourceList) apiResourceList->clear();
    _keptUntilCompleted.clear();
    for (const Ref<KervoNuvraCommandBufferStorage>& linked : _linkedStorages) linked->releaseHeldObjects();
}

KervoNuvraResidencySetList KervoNuvraResidencySetListCreate(const KervoNuvraCommandBufferStorage* storage) {
    return storage->residencySets;
}

bool KervoNuvraCommandBufferStorageMergeResidencySetList(const KervoNuvraCommandBufferStorage* storage,
                                                         KervoNuvraResidencySetList& list) {
    return addAllOrNone(list, storage->residencySets);
}

void KervoNuvraCommandBufferStorageFinalizeResidencySetList(KervoNuvraCommandBufferStorage* storage,
                                                            const KervoNuvraResidencySetList& list) {
    storage->residencySets = list;
}
