#pragma once

#include <nuvra/resource.h>

enum class NVXFunctionType : uint32_t;

// A function that was linked into one pipeline, as an entry for that pipeline's tables.
class NVXFunctionHandle : public NVXLabeledObject {
public:
    virtual NVXFunctionType functionType() const = 0;
    virtual const std::string& name() const = 0;
    // 0 unless the GPU knows the function by an identifier.
    virtual NVXResourceID gpuResourceID() const = 0;
    virtual uint64_t resourceIndex() const = 0;
};

struct NVXVisibleFunctionTableDescriptor {
    uint64_t functionCount = 0;
    uint64_t resourceIndex = 0;  // the slot to take; 0 leaves the choice to the driver
};

struct NVXIntersectionFunctionTableDescriptor {
    uint64_t functionCount = 0;
    uint64_t resourceIndex = 0;
};

class NVXVisibleFunctionTable : public NVXResource {
public:
    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
};

class NVXIntersectionFunctionTable : public NVXResource {
public:
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
};
