// How an execute-indirect program turns the six values that an indirect command leaves in temporaries into the
// uniform registers that its shader expects.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "hardware/zvka_state_load_encoder.h"
#include "programs/zvka_binding_remap.h"

namespace ZVK {

// Plans which uniform register pairs receive the inputs and the argument-table addresses, and appends the loads of
// an execute-indirect program. One plan serves one program: plan, then emit the loads in the order of the plan's
// records. Lives for the time of the program's construction.
class ExecuteIndirectUniformABI {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    // The inputs, in the order of the pairs of uniform registers that they may be given.
    enum Slot : uint32_t { kSlotA, kSlotB, kSlotC, kSlotD, kSlotE, kSlotCount };

    // Plans and appends the prologue. False, with nothing appended, when the program cannot run from indirect
    // command buffers.
    bool setProgramSharedRegisterCount(std::span<const LoadRangeRecord>, const ProgramBindingRemap&,
                                       ESLStateLoadEncoderGen1&);

    void addUniformDMA(ESLStateLoadEncoderGen1&, uint32_t firstRegister, uint32_t count, uint64_t address);
    void addImmediateDMA(ESLStateLoadEncoderGen1&, uint32_t firstRegister, uint32_t count, uint64_t value);
    // False when the table's address has no pair to go to.
    [[nodiscard]] bool preparePromotedResourceTable(ESLStateLoadEncoderGen1&, uint32_t table);
    void addIndirectUniformDMA(ESLStateLoadEncoderGen1&, uint32_t firstRegister, uint32_t count, uint32_t pair,
                               uint32_t byteOffset);
    void addUnalignedIndirectUniformDMA(ESLStateLoadEncoderGen1&, uint32_t firstRegister, uint32_t count, uint32_t pair,
                                        uint64_t byteOffset);
    [[nodiscard]] bool addIndirectImageStateDMA(ESLStateLoadEncoderGen1&, bool isRead, BindingWord, uint32_t firstSlot,
                                                uint32_t count);

    // The pair that holds the address of argument table `table` once it is prepared; kNone when there is none.
    uint32_t tablePairFor(uint32_t table);
    // Whether the table pair holds that address already, with nothing more to load.
    bool holdsTable(uint32_t table) const;
    // The pair that serves a binding of class `bindingClass`; kNone when it has none.
    uint32_t pairOfClass(uint32_t bindingClass) const;
    // Whether binding words of this class name a table of the indirect command, which then has a pair.
    static bool servesClass(uint32_t bindingClass);
    // For a binding word that reaches its value through a table that the command does not hold.
    static void warnSecondLevelIndirection();

    // Moves each displaced value to its register.
    void addDisplacedMoves(ESLStateLoadEncoderGen1&) const;

    // The uniform registers that the program needs, at least.
    uint32_t sharedRegisterNeed() const;

    bool tablesInBlock = false;
    bool tablesWaited = false;
    bool addressTemporariesUsed = false;
    bool compute = false;
    uint32_t slotASource = 6;
    std::array<uint32_t, kSlotCount> slots{kNone, kNone, kNone, kNone, kNone};
    uint32_t tablePair = kNone;
    std::vector<uint32_t> requiredTables;
    std::map<uint32_t, uint32_t> displaced;  // uniform register → temporary that holds its value until the end
    uint32_t scratch = kNone;

private:
    bool plan(std::span<const LoadRangeRecord>, const ProgramBindingRemap&, ProgramType);
    bool addPrologue(ESLStateLoadEncoderGen1&);
    bool addTableAddressLoad(ESLStateLoadEncoderGen1&, uint32_t destinationPair, uint32_t table) const;
    uint32_t positionOf(uint32_t table);
    // The temporary of the first displaced register of [first, first + count), if any.
    std::optional<uint32_t> displacement(uint32_t firstRegister, uint32_t count) const;

    ProgramType _type = ProgramType::Driver;
    std::optional<uint32_t> _loadedTable;  // in the table pair, when the tables have no block
};

}  // namespace ZVK
