// What the framework and the driver keep about a resource, in the form that encoders read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

class HxAllocation;
class KervoNuvraHeap;
class Sarvel;

// Names the allocation that holds a resource. A copy is good for as long as the resource lives.
struct KervoResourceInfo {
    Sarvel* sarvel = nullptr;
    uint64_t resourceSize = 0;  // the bytes set aside for this resource, which may be only part of the allocation
    uint8_t sarvelField = 0;
    uint32_t resourceID = 0;  // the allocation's, so resources that share one share it; 0 without memory
    HxAllocation* allocation = nullptr;
};

enum class KervoResourceKind : uint8_t { None = 0, Buffer = 1, Texture = 2, FunctionTable = 4 };

// One bit for each resource group.
using KervoGroupMembership = std::array<uint64_t, 4>;

struct KervoResourceRecord {
    // The driver's fields. The two addresses and the length start out as the framework's.
    std::unique_ptr<KervoGroupMembership> membership;  // null until the resource joins a group
    const KervoResourceRecord* parent = nullptr;       // of a view: the record whose membership applies
    uint64_t gpuAddress = 0;
    uint64_t length = 0;
    uint8_t* cpuAddress = nullptr;
    KervoResourceKind kind = KervoResourceKind::None;
    bool isDriverInternal = false;

    // The framework's fields. The addresses include the resource's offset in its allocation.
    KervoResourceInfo info;
    uint64_t mappedGPUAddress = 0;
    uint8_t* mappedCPUAddress = nullptr;
    uint8_t* metadataAddress = nullptr;  // of a placement-sparse texture with compression metadata
    uint64_t globalTraceObjectID = 0;
    KervoNuvraHeap* heap = nullptr;
    std::array<uint8_t, 2> attributes{};  // the storage mode and the CPU cache mode
};
