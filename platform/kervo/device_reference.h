// The framework's handle on a device. It does not keep the device object alive, so anything may hold it.
#pragma once

#include <nuvra/object.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/range_allocator.h"

class HxAddressSpace;
class HxConnection;
class HxKernel;
class NVXResource;
struct KervoCommandMemory;

// Knows a device's live resources, for tools that attach late.
class KervoMemoryInfo {
public:
    void addResource(uint64_t globalID, NVXResource&);
    void removeResource(uint64_t globalID);
    Ref<NVXResource> resourceWithGlobalID(uint64_t globalID) const;

    // Has every live resource describe itself again, oldest first.
    void getAnnotationListAndEmitResourceInfo() const;

private:
    mutable std::mutex _lock;
    std::map<uint64_t, Weak<NVXResource>> _resources;
};

class KervoDevice : public NVXObject {
public:
    explicit KervoDevice(Ref<HxConnection>);
    ~KervoDevice() override;

    HxConnection& connection() const { return *_connection; }
    HxKernel& kernel() const;
    HxAddressSpace& addressSpace() const;
    KervoMemoryInfo& memoryInfo() { return _memoryInfo; }

    // The lowest index that no live fence has.
    std::optional<uint16_t> takeFenceIndex();
    void returnFenceIndex(uint16_t);

    std::unique_ptr<KervoCommandMemory> takeCommandMemory();
    void recycleCommandMemory(std::unique_ptr<KervoCommandMemory>);
    void purgeCommandMemory();

private:
    const Ref<HxConnection> _connection;
    KervoMemoryInfo _memoryInfo;
    std::mutex _fenceLock;
    HxRangeAllocator _fenceIndices{0, UINT16_MAX};
    std::mutex _commandMemoryLock;
    std::vector<std::unique_ptr<KervoCommandMemory>> _idleCommandMemory;
};

// Null for a null device.
HxConnection* KervoDeviceGetConnect(const KervoDevice*);
uint64_t KervoDeviceGetNextGlobalTraceID(const KervoDevice*);
