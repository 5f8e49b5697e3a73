// Puts one program into a command: its argument block, and the state-load program that reads it. Compute, render and
// blit encoders differ only in the pools, the tables and the transform that they pass.
#pragma once

#include "command/zvka_data_buffer_allocator.h"
#include "encoders/common/zvka_programs_tracker.h"
#include "programs/zvka_gather_plan.h"
#include "programs/zvka_state_load_state.h"

namespace ZVK {

class ArgumentTable;
class ContextCommon;

// The 64-bit table fields, at any alignment, that are told where the parts of the block will lie. Any may be null.
struct SelfAddressFields {
    // For an application's stage.
    template <class Columns>
    static SelfAddressFields of(Columns& buffers, const DriverBufferSlots& slots, uint64_t& uniformRegion) {
        return {&buffers.address(slots.readTextures), &buffers.address(slots.writtenTextures),
                &buffers.address(slots.samplers), &uniformRegion, &buffers.address(slots.globalBindingTable)};
    }

    void* readTextures = nullptr;
    void* writtenTextures = nullptr;
    void* samplers = nullptr;
    void* uniformRegion = nullptr;
    void* globalBindingTable = nullptr;
};

// The tables that a program's arguments come from, all borrowed. Keep one for as long as the tables stay where they
// are. Until it is given an argument table, the application's bindings read as 0.
struct ProgramTables {
    explicit ProgramTables(GatherSource driverTable, const SelfAddressFields& fields = {})
        : segments{driverTable}, selfAddresses(fields) {}
    // For one of the driver's programs, whose argument table stands for every segment.
    ProgramTables(GatherSource driverTable, GatherSource ownArgumentTable, const SelfAddressFields& = {});

    void setArgumentTable(const UserArgumentColumns&);
    void setArgumentTable(const ArgumentTable*);  // may be null

    GatherSource& operator[](GatherSegment segment) { return segments[toUnderlying(segment)]; }
    GatherSource operator[](GatherSegment segment) const { return segments[toUnderlying(segment)]; }

    GatherSources segments;
    GatherSource argumentTable;  // from its start, as state-load programs and the global binding table read it
    SelfAddressFields selfAddresses;
};

// Fills the `plan.sizes.blockBytes` bytes of a block.
void gatherArgumentBlock(const ArgumentGatherPlan&, const ProgramTables&, const BufferView& block);

// What is emitted of a variant, or of anything else with a plan and a state.
struct EmittedProgram {
    EmittedProgram(const ArgumentGatherPlan& plan, const ProgramVariantESLState& state)
        : plan(plan), state(state), kind(state.encoder.type()) {}
    template <class Variant>
    EmittedProgram(const Variant& variant) : EmittedProgram(variant.gatherPlan(), variant.stateLoad()) {}

    const ArgumentGatherPlan& plan;
    const ProgramVariantESLState& state;
    ProgramVariantType kind;  // as the tracker records it
};

struct ProgramPools {
    Pool arguments, stateLoad;
};
inline constexpr ProgramPools kVertexSidePools{Pool::ShaderData, Pool::StateLoadPrograms};
inline constexpr ProgramPools kFragmentSidePools{Pool::FragmentData, Pool::FragmentStateLoadPrograms};

struct PlacedProgram {
    BufferView stateLoad;
    BufferView argumentBlock;  // empty for a program without arguments
};

// Emits into one pair of pools. It borrows the allocator and the tracker, which may be null.
class ProgramEmitter {
public:
    static constexpr uint64_t kBlockAlignment = 8, kStateLoadAlignment = 64;

    ProgramEmitter(DataBufferAllocator& allocator, ProgramPools pools, StateLoaderProgramsTracker* tracker = nullptr)
        : _allocator(allocator), _pools(pools), _tracker(tracker) {}

    // What one emission may take of each pool, with the padding.
    static uint64_t argumentSpace(const EmittedProgram& program) {
        return program.plan.sizes.blockBytes + kBlockAlignment - 1;
    }
    static uint64_t stateLoadSpace(const EmittedProgram& program) {
        return stateLoadBytes(program) + kStateLoadAlignment - 1;
    }

    // False when a pool cannot grow; the kernel resource list is then invalid.
    [[nodiscard]] bool reserve(const EmittedProgram& program, Reservation kind = Reservation::Replace) const {
        return reserveIn(_pools.stateLoad, stateLoadSpace(program), kind) &&
               reserveIn(_pools.arguments, argumentSpace(program), kind);
    }

    Pool argumentPool() const { return _pools.arguments; }

    // Uses up reserved space.
    template <class Transform = LdShdrTransformNone>
    PlacedProgram emit(const EmittedProgram& program, const ProgramTables& tables,
                       const Transform& transform = {}) const {
        const PlacedProgram placed{_allocator.take(_pools.stateLoad, stateLoadBytes(program), kStateLoadAlignment),
                                   emitArgumentBlock(program.plan, tables)};
        program.state.emit(placed.stateLoad.cpuAddress,
                           {placed.argumentBlock.gpuAddress, tables.argumentTable, tables[GatherSegment::Driver]},
                           transform);
        if (!program.plan.globalTable.samplerWords.empty()) loadLinkedSamplers(program, placed);
        if (_tracker) _tracker->append(program.kind, placed.stateLoad, program.state.identity.functionID);
        return placed;
    }

    // The block alone, for a program whose loads lie elsewhere.
    BufferView emitArgumentBlock(const ArgumentGatherPlan& plan, const ProgramTables& tables) const {
        if (plan.sizes.blockBytes == 0) return {};
        const BufferView block = _allocator.take(_pools.arguments, plan.sizes.blockBytes, kBlockAlignment);
        gatherArgumentBlock(plan, tables, block);
        return block;
    }

private:
    static uint64_t stateLoadBytes(const EmittedProgram& program) { return alignUp(program.state.encoder.size(), 8); }
    static void loadLinkedSamplers(const EmittedProgram&, const PlacedProgram&);

    bool reserveIn(Pool pool, uint64_t size, Reservation kind) const {
        return kind == Reservation::Extend ? _allocator.reserveMore(pool, size) : _allocator.reserve(pool, size);
    }

    DataBufferAllocator& _allocator;
    ProgramPools _pools;
    StateLoaderProgramsTracker* _tracker;
};

// Makes a program's code and data resident for the open command.
void listProgramResources(ContextCommon&, const ProgramVariantESLState&);

}  // namespace ZVK
