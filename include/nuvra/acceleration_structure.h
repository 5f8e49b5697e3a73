#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/resource.h>

class NVXAccelerationStructure : public NVXResource {
public:
    virtual uint64_t size() const = 0;
    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
    // What the GPU reads from the structure's entry in the acceleration-structure table.
    virtual uint64_t accelerationStructureUniqueIdentifier() const = 0;
};

// What building a structure takes: its own size, and the scratch memory of a build and of a refit.
struct NVXAccelerationStructureSizes {
    uint64_t accelerationStructureSize = 0;
    uint64_t buildScratchBufferSize = 0;
    uint64_t refitScratchBufferSize = 0;
    bool operator==(const NVXAccelerationStructureSizes&) const = default;
};

// How a structure with memory of its own is made.
struct NVXAccelerationStructureAllocationDescriptor {
    NVXStorageMode storageMode = NVXStorageMode::Private;
    // The index is used only when this is set; a tool that replays work reserves it first.
    bool forceResourceIndex = false;
    uint64_t resourceIndex = 0;
};

class NVXAccelerationStructureCommandEncoder : public NVXCommandEncoder {};
