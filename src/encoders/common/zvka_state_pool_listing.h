// How an encoder tells its open command of the device's index pools: each table's buffer is listed once, and again
// after it moved. The sampler table also gives the command the size that the hardware reads.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device/core/zvka_mempool_template.h"

class NVXResourceList;

namespace ZVK {

class ContextCommon;
struct StatePools;

// What a command records of the device's sampler table.
struct SamplerTableFields {
    uint64_t address = 0;
    uint32_t count = 0;  // one more than the highest index handed out, or 0
    uint32_t generation = 0;

    template <class Record>
    void storeInto(Record& record) const {
        record.samplerTableAddress = address;
        record.samplerTableCount = count;
        record.samplerTableGeneration = generation;
    }
};

// The sampler table as one command has been told of it. The pool never moves its table, but samplers come and go
// while the state pools' epoch stands still: its allocation count is its own generation, and the size follows the
// highest index that it has handed out, not the table's capacity.
class SamplerTableListing {
public:
    // Whether the command has not yet been told of the table as it stands.
    bool isStale(const Mempool& samplers) const { return !_listed || samplers.allocationCount() != _fields.generation; }

    // Registers the table with the command and takes what the command records of it. True when the table's buffer is
    // new to the command: the caller then lists it with the kernel and binds its address.
    bool list(Mempool& samplers, NVXResourceList* apiList);

    const SamplerTableFields& fields() const { return _fields; }
    const ChunkInfo& chunk() const { return _chunk; }

    // A new command has been told of nothing.
    void forget() {
        _listed = false;
        _chunk = {};
    }

private:
    ChunkInfo _chunk;
    SamplerTableFields _fields;
    bool _listed = false;
};

// A pool as a stage reaches it: which of the encoder's remembered tables are its own, and the driver slot that holds
// each table's base address (0 where functions reach the table by an index that no slot carries).
struct StatePoolRow {
    Mempool* pool = nullptr;
    uint8_t firstChunk = 0;
    uint8_t chunkCount = 1;
    std::array<uint32_t, kMaxMempoolTables> slots{};
};

// Registers the pool's tables with the command's API resource list; true when their buffers are new to it. A pool lets
// go of a table that it has replaced at once, and a command buffer that does not retain references has no API list:
// the command that registered a table then keeps it until its work has completed, as it may read it until then.
bool registerTables(Mempool&, std::span<ChunkInfo> tables, ContextCommon&);

// Registers each row's tables with the command's API resource list, and hands `moved(slot, chunk)` every table of a
// pool whose buffers are new to the command, or of every pool when forced. The caller lists and binds them.
template <class Moved>
void registerStatePools(std::span<const StatePoolRow> rows, std::span<ChunkInfo> chunks, ContextCommon& common,
                        bool force, Moved&& moved) {
    for (const StatePoolRow& row : rows) {
        const std::span<ChunkInfo> tables = chunks.subspan(row.firstChunk, row.chunkCount);
        if (!registerTables(*row.pool, tables, common) && !force) continue;
        for (size_t table = 0; table < tables.size(); ++table) moved(row.slots[table], tables[table]);
    }
}

// Tells the encoder's core of the device's tables that the first launch or draw of every command lists, whatever its
// programs read: a small buffer that shares an allocation with one of them costs a fresh command no entry of its own.
void noteTablesListedByEveryCommand(ContextCommon&, const ChunkInfo& pipelines, const ChunkInfo& indirectCommandBuffers,
                                    const ChunkInfo& samplers);

// The pools that render stages and tile programs reach, in the slots that both give them. The sampler table is
// apart: it has a listing of its own.
namespace RenderStatePool {
inline constexpr size_t kImageStates = 0;       // three tables
inline constexpr size_t kPipelines = 3;         // indirect commands name pipelines by index
inline constexpr size_t kIndirectCommands = 4;  // and indirect command buffers
inline constexpr size_t kFunctionTables = 5;    // two slots over one pool
inline constexpr size_t kAccelerationStructures = 7;
inline constexpr size_t kTensorStates = 8;
inline constexpr size_t kChunks = 9;
}  // namespace RenderStatePool

using RenderStatePoolChunks = std::array<ChunkInfo, RenderStatePool::kChunks>;

// `functionTables` is the pool in which a private copy of a pipeline keeps its function tables' indices, bound in
// place of the device's for draws and tile dispatches alike; null for the device's own.
std::array<StatePoolRow, 7> renderStatePoolRows(StatePools&, Mempool* functionTables);

}  // namespace ZVK
