#pragma once

#include <nuvra/resource.h>

class NVXBuffer;
class NVXVisibleFunctionTable;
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

// GPU memory through which shaders call functions by index. It also has 31 buffer slots for those functions. Null
// empties an entry, and a write outside the table is ignored. The application orders its writes against the GPU's work.
class NVXFunctionTable : public NVXResource {
public:
    virtual void setFunction(const NVXFunctionHandle*, uint64_t index) = 0;
    virtual void setValue(uint32_t value, uint64_t index) = 0;
    virtual void setBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setVisibleFunctionTable(const NVXVisibleFunctionTable*, uint64_t bufferIndex) = 0;
    // 0 for an empty slot.
    virtual uint64_t bufferAddressAtIndex(uint64_t index) const = 0;

    // Each array has an element for each index of the range.
    void setFunctions(const NVXFunctionHandle* const* functions, NVXRange range) {
        for (uint64_t i = 0; i < range.length; ++i) setFunction(functions[i], indexIn(range, i));
    }
    void setValueWithRange(uint32_t value, NVXRange range) {
        for (uint64_t i = 0; i < range.length; ++i) setValue(value, indexIn(range, i));
    }
    void setBuffers(const NVXBuffer* const* buffers, const uint64_t* offsets, NVXRange range) {
        for (uint64_t i = 0; i < range.length; ++i) setBuffer(buffers[i], offsets[i], indexIn(range, i));
    }
    void setVisibleFunctionTables(const NVXVisibleFunctionTable* const* tables, NVXRange bufferRange) {
        for (uint64_t i = 0; i < bufferRange.length; ++i) setVisibleFunctionTable(tables[i], indexIn(bufferRange, i));
    }

    // The GPU finds a table by its index, so that is also what stands for its address.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
    uint64_t gpuAddress() const { return resourceIndex(); }
    // The address of the table's memory.
    virtual uint64_t uniqueIdentifier() const = 0;

private:
    static uint32_t indexIn(NVXRange range, uint64_t i) { return static_cast<uint32_t>(range.location + i); }
};

class NVXVisibleFunctionTable : public NVXFunctionTable {};

class NVXIntersectionFunctionTable : public NVXFunctionTable {};
