#pragma once

#include <nuvra/function_table.h>

#include "kervo/resource.h"

// The base of the driver's visible function tables, which get their memory as buffers do.
class KervoNuvraVisibleFunctionTable : public KervoResourceObject<NVXVisibleFunctionTable> {
public:
    bool initWithDevice(KervoNuvraDevice&, uint64_t length, NVXResourceOptions, uint64_t sysMemSize,
                        const KervoResourceArgs&);
    // `range` comes from the device's `allocBufferSubDataWithLength`.
    bool initWithPrimaryBuffer(KervoSubResource& range);

    uint64_t length() const { return _length; }

private:
    uint64_t _length = 0;
};

// Where ray tracing is emulated, intersection functions are called through a visible function table.
class KervoNuvraIntersectionFunctionTable : public KervoResourceObject<NVXIntersectionFunctionTable> {
public:
    bool initWithVisibleFunctionTable(KervoNuvraVisibleFunctionTable&);

    KervoNuvraVisibleFunctionTable* visibleFunctionTable() const { return _visibleFunctionTable; }

    void setFunction(const NVXFunctionHandle* function, uint64_t index) override {
        _visibleFunctionTable->setFunction(function, index);
    }
    void setValue(uint32_t value, uint64_t index) override { _visibleFunctionTable->setValue(value, index); }
    void setBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) override {
        _visibleFunctionTable->setBuffer(buffer, offset, index);
    }
    void setVisibleFunctionTable(const NVXVisibleFunctionTable* table, uint64_t bufferIndex) override {
        _visibleFunctionTable->setVisibleFunctionTable(table, bufferIndex);
    }
    uint64_t bufferAddressAtIndex(uint64_t index) const override {
        return _visibleFunctionTable->bufferAddressAtIndex(index);
    }
    uint64_t resourceIndex() const override { return _visibleFunctionTable->resourceIndex(); }
    uint64_t uniqueIdentifier() const override { return _visibleFunctionTable->uniqueIdentifier(); }

private:
    KervoNuvraVisibleFunctionTable* _visibleFunctionTable = nullptr;  // kept alive as the backing resource
};
