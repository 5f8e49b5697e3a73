#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/resource.h>

class NVXAccelerationStructure : public NVXResource {
public:
    virtual uint64_t size() const = 0;
    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
};

class NVXAccelerationStructureCommandEncoder : public NVXCommandEncoder {};
