/*
 * Keeps the state that stays valid without the device object: the kernel connection, an index of
 * resources, the fence indices and idle command memory. The last three each have their own lock,
 * so work on one does not hold up another.
 */
#include "kervo/device_reference.h"

#include <vector>

#include "kernel/connection.h"
#include "kernel/kernel.h"
#include "kervo/command_memory.h"
#include "kervo/resource.h"

void KervoMemoryInfo::addResource(uint64_t globalID, NVXResource& resource) {
    std::lock_guard guard(_lock);
    // An identifier that is already present keeps its first resource.
    _resources.emplace(globalID, &resource);
}

void KervoMemoryInfo::removeResource(uint64_t globalID) {
    std::lock_guard guard(_lock);
    _resources.erase(globalID);
}

Ref<NVXResource> KervoMemoryInfo::resourceWithGlobalID(uint64_t globalID) const {
    std::lock_guard guard(_lock);
    const auto found = _resources.find(globalID);
    // Null also when the entry is still there but its resource has already gone.
    return found == _resources.end() ? nullptr : found->second.lock();
}

void KervoMemoryInfo::getAnnotationListAndEmitResourceInfo() const {
    std::vector<Ref<NVXResource>> live;
    {
        std::lock_guard guard(_lock);
        // Strong references are collected under the lock and used after it. Dropping the last one
        // destroys the resource, which would deadlock here if that led to removeResource. The
        // map's order puts the lowest identifier first.
        for (const auto& [globalID, resource] : _resources) live.push_back(resource.lock());
    }
    for (const Ref<NVXResource>& resource : live) {
        if (resource) resource->kervoResource().emitResourceInfoTraceEvent();
    }
}

KervoDevice::KervoDevice(Ref<HxConnection> connection) : _connection(std::move(connection)) {}

KervoDevice::~KervoDevice() = default;

HxKernel& KervoDevice::kernel() const { return _connection->kernel(); }

HxAddressSpace& KervoDevice::addressSpace() const { return _connection->addressSpace(); }

std::optional<uint16_t> KervoDevice::takeFenceIndex() {
    std::lock_guard guard(_fenceLock);
    return _fenceIndices.allocate(1, 1);
}

void KervoDevice::returnFenceIndex(uint16_t index) {
    std::lock_guard guard(_fenceLock);
    _fenceIndices.free(index, 1);
}

std::unique_ptr<KervoCommandMemory> KervoDevice::takeCommandMemory() {
    std::lock_guard guard(_commandMemoryLock);
    if (_idleCommandMemory.empty()) return std::make_unique<KervoCommandMemory>();
    // Chooses by the mark that recycleCommandMemory leaves. The result is dereferenced unchecked,
    // which relies on the empty list having been handled above.
    const auto idle = Platform::newestGivenBackHere(_idleCommandMemory.begin(), _idleCommandMemory.end(),
                                                    [](const auto& memory) { return memory->giver; });
    // Moved out before the erase, which would otherwise free the memory.
    std::unique_ptr<KervoCommandMemory> memory = std::move(*idle);
    _idleCommandMemory.erase(idle);
    return memory;
}

void KervoDevice::recycleCommandMemory(std::unique_ptr<KervoCommandMemory> memory) {
    constexpr size_t kMostKept = 32;
    // Cleared and marked before the lock, while no other thread can reach it.
    memory->clear();
    memory->giver = Platform::thisGiver();
    std::lock_guard guard(_commandMemoryLock);
    // With 32 already idle, the next one is not stored and is freed with the parameter, which
    // bounds what a burst of work leaves behind.
    if (_idleCommandMemory.size() < kMostKept) _idleCommandMemory.push_back(std::move(memory));
}

void KervoDevice::purgeCommandMemory() {
    std::vector<std::unique_ptr<KervoCommandMemory>> idle;  // released after the lock
    // Declared after the local list and so destroyed before it, which keeps the freeing outside
    // the lock.
    std::lock_guard guard(_commandMemoryLock);
    std::swap(idle, _idleCommandMemory);
}

HxConnection* KervoDeviceGetConnect(const KervoDevice* device) { return device ? &device->connection() : nullptr; }

// Unlike KervoDeviceGetConnect, this needs a device that is not null.
uint64_t KervoDeviceGetNextGlobalTraceID(const KervoDevice* device) { return device->kernel().nextGlobalTraceID(); }
