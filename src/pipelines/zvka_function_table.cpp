/*
 * Keeps function tables in memory that the CPU fills for GPU code: a fixed header with buffer
 * slots, then a 32-bit entry for each function. initWithDevice allocates that memory and writes
 * its address into an indirection pool under the table's resource index. A FunctionTableSet lists
 * a pipeline's tables by that index without owning those it hands out. For a derived pipeline,
 * cloneFrom copies the tables into a private pool and swaps their entries for the clone's handles.
 */
#include "pipelines/zvka_function_table.h"

#include <nuvra/buffer.h>

#include <cstring>

#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "kernel/page.h"
#include "kervo/device.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_math.h"

using namespace ZVK;

namespace {

// The start of a table's memory. A 32-bit entry for each function follows it.
struct TableHeader {
    static constexpr size_t kBufferSlots = 31;
    // Marks a slot that nothing is bound to; bufferAddressAtIndex reports it as 0.
    static constexpr uint64_t kEmptySlot = 0x1166BB00;

    uint32_t functionCount;
    uint32_t padding;
    std::array<uint64_t, kBufferSlots> bufferSlots;
};
// Two 4-byte fields and 31 slots of 8 bytes make 8 + 248 = 256. The entries begin right after, so
// entry 3 lies at 256 + 3 * 4 = 268.
static_assert(sizeof(TableHeader) == 256);

constexpr uint64_t slotOffset(uint64_t index) { return offsetof(TableHeader, bufferSlots) + index * sizeof(uint64_t); }
constexpr uint64_t entryOffset(uint64_t index) { return sizeof(TableHeader) + index * sizeof(uint32_t); }

}  // namespace

ZVKW9XFamilyVisibleFunctionTable::~ZVKW9XFamilyVisibleFunctionTable() {
    // newVisibleFunctionTable sets _set once setup has succeeded, so a table that failed does not
    // erase an entry that another table has at its index.
    if (_set) _set->remove(resourceIndex());
}

bool ZVKW9XFamilyVisibleFunctionTable::initWithDevice(NVXDevice& device,
                                                      const NVXVisibleFunctionTableDescriptor& descriptor,
                                                      Mempool& pool, FunctionTableType type) {
    // Checked before the cast, which would turn a count of 2^32 into 0.
    if (!std::in_range<uint32_t>(descriptor.functionCount)) return false;
    _functionCount = static_cast<uint32_t>(descriptor.functionCount);
    _type = type;
    // The memory comes first, since its GPU address is what the indirection slot must hold.
    if (!allocateMemory(Device::of(device).object(), entryOffset(_functionCount))) return false;

    _indirectionSlot = pool.allocate(1, descriptor.resourceIndex);
    if (!_indirectionSlot) return false;
    pool.write(_indirectionSlot.index, _res.gpuAddress);

    TableHeader header{.functionCount = _functionCount};
    header.bufferSlots.fill(TableHeader::kEmptySlot);
    storeUnaligned(_res.cpuAddress, header);
    _res.kind = KervoResourceKind::FunctionTable;
    return true;
}

bool ZVKW9XFamilyVisibleFunctionTable::allocateMemory(KervoNuvraDevice& device, uint64_t length) {
    constexpr auto kOptions = NVXResourceOptions::None;
    // A table shorter than a page takes a range of a shared buffer where it can. If none is given,
    // it falls through to a buffer of its own, rounded up to whole pages.
    if (length < kHxPageSize && !Device::of(device).settings().disableDriverSuballocation) {
        if (const auto range = device.allocBufferSubDataWithLength(length, kOptions, kBufferPlacementAlignment)) {
            return initWithPrimaryBuffer(*range);
        }
    }
    return KervoNuvraVisibleFunctionTable::initWithDevice(device, length, kOptions, alignUp(length, kHxPageSize), {});
}

void ZVKW9XFamilyVisibleFunctionTable::setFunction(const NVXFunctionHandle* function, uint64_t index) {
    setValue(function ? static_cast<uint32_t>(ZVKW9XFamilyFunctionHandle::implOf(*function).value) : 0, index);
}

void ZVKW9XFamilyVisibleFunctionTable::setValue(uint32_t value, uint64_t index) {
    // The bound protects the memory behind the table: with 4 functions, index 3 is written and
    // index 4 is ignored.
    if (index < _functionCount) storeUnaligned(_res.cpuAddress + entryOffset(index), value);
}

void ZVKW9XFamilyVisibleFunctionTable::setBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    setBufferSlot(index, buffer ? buffer->gpuAddress() + offset : TableHeader::kEmptySlot);
}

void ZVKW9XFamilyVisibleFunctionTable::setVisibleFunctionTable(const NVXVisibleFunctionTable* table,
                                                               uint64_t bufferIndex) {
    // The slot takes the other table's resource index, not an address, so a clone has to keep the
    // index of its original.
    setBufferSlot(bufferIndex, table ? table->resourceIndex() : TableHeader::kEmptySlot);
}

void ZVKW9XFamilyVisibleFunctionTable::setBufferSlot(uint64_t index, uint64_t value) {
    if (index < TableHeader::kBufferSlots) storeUnaligned(_res.cpuAddress + slotOffset(index), value);
}

uint64_t ZVKW9XFamilyVisibleFunctionTable::bufferAddressAtIndex(uint64_t index) const {
    if (index >= TableHeader::kBufferSlots) return 0;
    const auto value = loadUnaligned<uint64_t>(_res.cpuAddress + slotOffset(index));
    return value == TableHeader::kEmptySlot ? 0 : value;
}

Ref<ZVKW9XFamilyVisibleFunctionTable> ZVKW9XFamilyVisibleFunctionTable::clone(Mempool& pool,
                                                                              const CloneHandleMap& handles) const {
    auto copy = makeRef<ZVKW9XFamilyVisibleFunctionTable>();
    // Asks for the original's index in the other pool, so that slots naming a table by index still
    // fit after the copy.
    if (!copy->initWithDevice(*device(), {_functionCount, resourceIndex()}, pool, _type)) return nullptr;
    // Header and entries are copied in one piece; both tables have the same function count, so the
    // lengths match.
    std::memcpy(copy->_res.cpuAddress, _res.cpuAddress, entryOffset(_functionCount));

    for (uint32_t i = 0; i < _functionCount; ++i) {
        const auto entry = loadUnaligned<uint32_t>(copy->_res.cpuAddress + entryOffset(i));
        const auto moved = handles.find(entry);
        // Zero counts as an empty entry, and an entry without a match keeps its copied value. If
        // the map leads from 0x40 to a handle of value 0x90, an entry of 0x40 becomes 0x90.
        if (entry != 0 && moved != handles.end()) copy->setFunction(moved->second.get(), i);
    }
    return copy;
}

namespace ZVK {

Ref<FunctionTableSet::Table> FunctionTableSet::newVisibleFunctionTable(
    NVXAllocation& pipeline, const NVXVisibleFunctionTableDescriptor& descriptor, FunctionTableType type) {
    NVXDevice& device = *pipeline.device();
    StatePools& pools = Device::of(device).statePools();
    pools.applyFunctionTableReservations();

    auto table = makeRef<Table>();
    if (!table->initWithDevice(device, descriptor, pools.functionTables, type)) return nullptr;
    table->_pipelineState = &pipeline;
    table->_set = this;
    add(*table);
    return table;
}

Ref<NVXIntersectionFunctionTable> FunctionTableSet::newIntersectionFunctionTable(
    NVXAllocation& pipeline, const NVXIntersectionFunctionTableDescriptor& descriptor, FunctionTableType type) {
    if (!pipeline.device()->capabilities().requiresRaytracingEmulation) return nullptr;
    const auto visible = newVisibleFunctionTable(pipeline, {descriptor.functionCount, descriptor.resourceIndex}, type);
    if (!visible) return nullptr;
    const auto table = makeRef<KervoNuvraIntersectionFunctionTable>();
    return table->initWithVisibleFunctionTable(*visible) ? table : nullptr;
}

void FunctionTableSet::cloneFrom(const FunctionTableSet& source, NVXDevice& device,
                                 const std::map<FunctionTableType, CloneHandleMap>& handlesByType) {
    Device& core = Device::of(device);
    _privatePool = std::make_unique<Mempool>(core.object(), kIndirectionPoolLayout, core.statePools().epoch);
    if (!_privatePool->growToInitialCount()) return;

    // An intersection table keeps its entries in one of these tables, so it is cloned with the others.
    const std::vector<Ref<Table>> originals = source.liveTables();
    std::vector<uint64_t> indices;
    indices.reserve(originals.size());
    for (const Ref<Table>& original : originals) indices.push_back(original->resourceIndex());
    // The indices are reserved together, before the first copy allocates one of them.
    if (!indices.empty()) _privatePool->reserve(indices);

    for (const Ref<Table>& original : originals) {
        const auto handles = handlesByType.find(original->type());
        // A type without handles gets no copies, and one failed copy does not stop the rest.
        if (handles == handlesByType.end()) continue;
        Ref<Table> copy = original->clone(*_privatePool, handles->second);
        if (!copy) continue;
        add(*copy);
        // The set's own entry is weak, so this reference keeps the copy alive. It comes after add
        // because the move empties `copy`.
        _ownedTables.push_back(std::move(copy));
    }
}

// The caller may come to hold a table's last reference, which it must not drop under the lock.
std::vector<Ref<FunctionTableSet::Table>> FunctionTableSet::liveTables() const {
    std::vector<Ref<Table>> live;
    std::lock_guard guard(_lock);
    for (const auto& [index, weak] : _tables) {
        // A table that is being destroyed may still be listed until its destructor reaches remove;
        // the weak reference then gives null.
        if (Ref<Table> table = weak.lock()) live.push_back(std::move(table));
    }
    return live;
}

void FunctionTableSet::add(Table& table) {
    std::lock_guard guard(_lock);
    _tables[table.resourceIndex()] = &table;
}

void FunctionTableSet::remove(uint64_t resourceIndex) {
    std::lock_guard guard(_lock);
    _tables.erase(resourceIndex);
}

}  // namespace ZVK
