#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/resource.h>

class NVXAccelerationStructure : public NVXResource {
public:
    virtual uint64_t size() const = 0;
};

class NVXAccelerationStructureCommandEncoder : public NVXCommandEncoder {};
