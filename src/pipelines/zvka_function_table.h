// Function tables: the GPU buffers through which shaders call the functions that their pipeline has linked.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "base/lock.h"
#include "device/core/zvka_mempool_template.h"
#include "kervo/function_table.h"
#include "pipelines/zvka_function_handle.h"

class ZVKW9XFamilyVisibleFunctionTable;

namespace ZVK {

// The stage whose handles a table holds.
enum class FunctionTableType : int32_t { Compute, Vertex, Fragment, Tile, Object, Mesh };

// The tables that have been made from a pipeline and from those derived from it, so that a clone can copy them. It
// keeps none of them alive; but a clone's set owns its copies, and the pool in which they have their indices. An
// intersection table keeps its entries in a visible table, which is entered here too, so one set serves both kinds.
class FunctionTableSet {
public:
    using Table = ZVKW9XFamilyVisibleFunctionTable;

    // `pipeline` is the holder of this set, and the table keeps it alive. Null without memory, and for a resource index
    // beyond the device's pool.
    Ref<Table> newVisibleFunctionTable(NVXAllocation& pipeline, const NVXVisibleFunctionTableDescriptor&,
                                       FunctionTableType);
    Ref<NVXIntersectionFunctionTable> newIntersectionFunctionTable(NVXAllocation& pipeline,
                                                                   const NVXIntersectionFunctionTableDescriptor&,
                                                                   FunctionTableType);

    // For the empty set of a clone. Each copy has its original's index. Tables of a type without a map are left out.
    void cloneFrom(const FunctionTableSet& source, NVXDevice&, const std::map<FunctionTableType, CloneHandleMap>&);
    // Null unless it is a clone's.
    Mempool* privatePool() const { return _privatePool.get(); }

    // By rising index.
    std::vector<Ref<Table>> liveTables() const;

private:
    friend Table;

    void add(Table&);
    void remove(uint64_t resourceIndex);

    mutable Platform::UnfairLock _lock;
    std::map<uint64_t, Weak<Table>> _tables;
    std::unique_ptr<Mempool> _privatePool;
    std::vector<Ref<Table>> _ownedTables;  // they go before their pool
};

}  // namespace ZVK

class ZVKW9XFamilyVisibleFunctionTable final : public KervoNuvraVisibleFunctionTable {
public:
    ~ZVKW9XFamilyVisibleFunctionTable() override;

    ZVK::FunctionTableType type() const { return _type; }

    void setFunction(const NVXFunctionHandle*, uint64_t index) override;
    void setValue(uint32_t value, uint64_t index) override;
    void setBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setVisibleFunctionTable(const NVXVisibleFunctionTable*, uint64_t bufferIndex) override;
    uint64_t bufferAddressAtIndex(uint64_t index) const override;
    uint64_t resourceIndex() const override { return _indirectionSlot.index; }
    uint64_t uniqueIdentifier() const override { return _res.gpuAddress; }

private:
    friend class ZVK::FunctionTableSet;

    bool initWithDevice(NVXDevice&, const NVXVisibleFunctionTableDescriptor&, ZVK::Mempool&, ZVK::FunctionTableType);
    bool allocateMemory(KervoNuvraDevice&, uint64_t length);
    Ref<ZVKW9XFamilyVisibleFunctionTable> clone(ZVK::Mempool&, const ZVK::CloneHandleMap&) const;
    void setBufferSlot(uint64_t index, uint64_t value);

    uint32_t _functionCount = 0;
    ZVK::FunctionTableType _type{};
    ZVK::RangeAllocation _indirectionSlot;
    // Both are null for a clone's table.
    Ref<NVXObject> _pipelineState;
    ZVK::FunctionTableSet* _set = nullptr;
};
