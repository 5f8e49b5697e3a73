/*
 * Plans where a state-load program started by an indirect command keeps its input addresses in
 * uniform registers, and writes the instructions that load through them.
 * setProgramSharedRegisterCount comes first: it walks the load records, collects the inputs and
 * argument tables they need, and gives them register pairs, displacing loaded values into
 * temporaries when free pairs run out. A prologue then moves the inputs to their pairs. The load
 * methods follow that plan through `displaced`, `slots`, `tablePair` and `scratch`.
 * addDisplacedMoves must come last, since it overwrites pairs that the loads read.
 */
#include "programs/zvka_uniform_abi.h"

#include <algorithm>
#include <bit>
#include <ranges>

#include "compiler/metadata.h"
#include "hardware/zvka_execute_indirect_words.h"
#include "support/zvks_failure.h"
#include "support/zvks_update.h"

namespace ZVK {
namespace {

using ZVCCodeGenerator::LoadKind;
using Slot = ExecuteIndirectUniformABI::Slot;
constexpr uint32_t kNone = ExecuteIndirectUniformABI::kNone;

// What planning asks pairs for, by bit; a lower bit is served first.
enum Request : uint32_t { kRequestB, kRequestA, kRequestC, kRequestD, kRequestTablePair, kRequestE };
constexpr uint32_t bit(Request request) { return 1u << request; }

// Pair n is uniform registers 2n and 2n + 1, so 32 pairs match the 64 bits of the planner's
// `_used`. Pair numbers and register numbers both occur below, a factor of 2 apart.
constexpr uint32_t kPairCount = 32;
constexpr uint32_t kLastOfferedRegister = 60;
// Displacement stops before register 62, so it never takes registers 62 and 63 from a run, though
// pair 31 can still be assigned when it is free.
constexpr uint32_t kDisplacementPairEnd = 62;
constexpr uint32_t kMinimumTemporaries = 18;  // the inputs arrive in 2 to 15

// The temporaries in which the indirect command leaves each input; slot A's comes from the plan.
constexpr uint32_t kInputTemporaries[] = {0, 2, 8, 4, 14};
// The order in which the inputs are moved to their pairs.
constexpr Slot kMoveOrder[] = {Slot::kSlotA, Slot::kSlotB, Slot::kSlotC, Slot::kSlotE, Slot::kSlotD};

// The argument tables of the states that textures read through, for reading and for writing.
constexpr uint32_t kComputeTextureStateTables[] = {0x2A, 0x2B};
constexpr uint32_t kTextureStateTables[] = {0x2F, 0x30};

using Class = BindingWord::Class;
constexpr uint32_t kSmallCode = toUnderlying(Class::SmallCode), kFrequency0 = toUnderlying(Class::Frequency0),
                   kFrequency1 = toUnderlying(Class::Frequency1), kFrequency2 = toUnderlying(Class::Frequency2),
                   kFrequency3 = toUnderlying(Class::Frequency3);

// The input whose table serves each binding class that names one, from the first such class on.
constexpr std::array<std::optional<Slot>, 11> kSlotOfClass{
    Slot::kSlotA, Slot::kSlotB, std::nullopt, Slot::kSlotC, Slot::kSlotD, std::nullopt,
    std::nullopt, std::nullopt, std::nullopt, Slot::kSlotE, Slot::kSlotA,
};
// The table is indexed by distance from SmallCode, so a shift in the enumeration would match
// classes with the wrong inputs. This pins the last two entries, at 9 and 10.
static_assert(toUnderlying(Class::DriverOffset3) - kSmallCode == 9 && kFrequency3 - kSmallCode == 10);

// A class one below SmallCode gives index 0xFFFFFFFF, which fails the size test, so a single
// comparison covers both ends. Classes with an empty entry also give nullopt.
std::optional<Slot> slotOfClass(uint32_t bindingClass) {
    const uint32_t index = bindingClass - kSmallCode;  // wraps below the first
    return index < kSlotOfClass.size() ? kSlotOfClass[index] : std::nullopt;
}

void warnSamplers() { warn("Unexpected type BufferTypeSamplerState passed to UniformABI.\n"); }

// A stretch of uniform registers that may give up its pairs, its values waiting in temporaries.
struct OfferedRun {
    uint32_t first, count;
};

// A word in an argument table has no binding class; kNone sends it to the default case for buffers
// and to the table path for textures.
uint32_t classOf(BindingWord word) { return word.isInArgumentTable() ? kNone : word.table(); }

// Lives for one planning run and writes its results straight into `_abi`. `_requests` holds a bit
// for each thing that still lacks a pair, so the plan is complete once it reaches zero.
class Planner {
public:
    Planner(ExecuteIndirectUniformABI& abi, const ProgramBindingRemap& remap, ProgramType type)
        : _abi(abi), _remap(remap), _type(type) {}

    // The order matters: the table block needs neighbouring pairs, so it is placed before single
    // requests scatter over the free ones, and displacement, which costs extra moves, serves only
    // what is left.
    bool run(std::span<const LoadRangeRecord> ranges) {
        if (!determineRequiredResourceTables(ranges)) return false;
        markUsedRegisters(ranges);
        placeTableBlock();
        assignFreePairs();
        return _requests == 0 || displace();
    }

private:
    // Also notes what each record asks of the pairs, and which runs could give theirs up.
    bool determineRequiredResourceTables(std::span<const LoadRangeRecord> ranges) {
        // Stops at the first record that cannot be served. The requests gathered by then are
        // incomplete, which does no harm because `run` gives up as well.
        return std::ranges::all_of(ranges, [this](const LoadRangeRecord& range) { return walk(range); });
    }

    bool walk(const LoadRangeRecord& range) {
        switch (LoadKind(range.kind)) {
            case LoadKind::DriverArguments:
                for (const BindingRun& run : bindingRuns(_remap, range)) {
                    // Skipped runs ask for no input, and their registers are not offered for
                    // displacement either.
                    if (run.first.word < 0x100000 || run.first.isPlaceholder()) continue;
                    // A driver argument in an argument table needs only slot A here, while one
                    // outside asks for the four other slots together.
                    request(run.first.isInArgumentTable()
                                ? bit(kRequestA)
                                : bit(kRequestB) | bit(kRequestC) | bit(kRequestD) | bit(kRequestE));
                    offer(run.destination, run.count);
                }
                return true;
            case LoadKind::Textures:
                for (const BindingRun& run : bindingRuns(_remap, range)) walkTexture(run);
                return true;
            case LoadKind::Samplers: return samplersAreUnbound(range);
            // A buffer run asks only for the input that its class names. Other classes ask for
            // nothing, yet their registers can still be given up.
            case LoadKind::Buffers:
                for (const BindingRun& run : bindingRuns(_remap, range)) {
                    switch (classOf(run.first)) {
                        case kSmallCode:
                        case kFrequency3: request(bit(kRequestA)); break;
                        case kFrequency0: request(bit(kRequestB)); break;
                        case kFrequency1: request(bit(kRequestC)); break;
                        case kFrequency2: request(bit(kRequestD)); break;
                        default: break;
                    }
                    offer(run.destination, run.count);
                }
                return true;
            case LoadKind::ArgumentTableWords: {
                // A selector with its top bit set turns negative, for example 0xFFFFFFFF into -1.
                // It marks a table reached through another table, and the whole plan is refused.
                const auto table = static_cast<int32_t>(range.selector);
                if (table < 0) {
                    ExecuteIndirectUniformABI::warnSecondLevelIndirection();
                    return false;
                }
                require(static_cast<uint32_t>(table));
                // Tables below the first driver bind point are found through slot A. Driver tables
                // may hang from any of three inputs, depending on how the bind point is remapped,
                // so all three are requested.
                request(table < int32_t{BindPoints::kFirstDriverBindPoint}
                            ? bit(kRequestA)
                            : bit(kRequestB) | bit(kRequestC) | bit(kRequestD));
                request(bit(kRequestTablePair));
                _abi.addressTemporariesUsed = true;
                offer(range.destination, range.count);
                return true;
            }
            // Constant data needs no input, as addUniformDMA gets its address as a number, but its
            // registers can be displaced.
            case LoadKind::ConstantData: offer(range.destination, range.count); return true;
            case LoadKind::ConstantSamplers:
            case LoadKind::ConstantDataAddress:
            case LoadKind::Zero:
            case LoadKind::ReservedImageSlots: return true;
            default: return false;
        }
    }

    // Textures of the first two classes read through an input directly. The others need two
    // tables, that of the entry and that of the image states, listed in the order in which
    // addIndirectImageStateDMA later asks for them.
    void walkTexture(const BindingRun& run) {
        const uint32_t bindingClass = classOf(run.first);
        if (bindingClass == kFrequency0) return request(bit(kRequestB));
        if (bindingClass == kSmallCode) return request(bit(kRequestA));
        const uint32_t word = ProgramBindingRemap::kWordsPerTexture * run.position;
        // A texture beyond the end of the flags counts as read, not written.
        const bool isWritten = word < _remap.isTextureForWriting.size() && _remap.isTextureForWriting[word];
        require(run.first.table());
        require((_type == ProgramType::Compute ? kComputeTextureStateTables : kTextureStateTables)[isWritten]);
        request(bit(kRequestB) | bit(kRequestA) | bit(kRequestD) | bit(kRequestTablePair));
        _abi.addressTemporariesUsed = true;
    }

    bool samplersAreUnbound(const LoadRangeRecord& range) const {
        // The sum is formed in 64 bits so that it cannot wrap. Slots past the end of the remap
        // count as unbound, and a range that starts there passes without a check.
        const uint64_t end = std::min<uint64_t>(uint64_t{range.start} + range.count, _remap.samplers.size());
        for (uint64_t i = range.start; i < end; ++i) {
            if (!_remap.samplers[i].isPlaceholder()) {
                warnSamplers();
                return false;
            }
        }
        return true;
    }

    void request(uint32_t requests) { _requests |= requests; }
    void require(uint32_t table) {
        if (std::ranges::find(_abi.requiredTables, table) == _abi.requiredTables.end())
            _abi.requiredTables.push_back(table);
    }

    // Only a run that covers a whole aligned pair can give one up.
    void offer(uint32_t first, uint32_t count) {
        // Counts the registers from the first even one on. Registers 3 to 5 give 6 - 4 = 2 and are
        // accepted for pair 2; registers 3 and 4 give 5 - 4 = 1 and are not.
        const int64_t wholePairs = int64_t{first} + count - ((int64_t{first} + 1) & ~int64_t{1});
        if (first <= kLastOfferedRegister && wholePairs >= 2) _runs.push_back({first, count});
    }

    void markUsedRegisters(std::span<const LoadRangeRecord> ranges) {
        for (const LoadRangeRecord& range : ranges) {
            if (range.destination >= 63) continue;
            // Shifting a 64-bit value by 64 is undefined, hence the separate case for long ranges.
            // A range of 3 registers at 4 sets bits 4 to 6.
            const uint64_t mask = range.count >= 64 ? ~uint64_t{0} : (uint64_t{1} << range.count) - 1;
            _used |= mask << range.destination;
        }
    }

    // A pair with one loaded register is not free: with bits 4 to 6 set, both pair 2 and pair 3
    // are taken.
    bool isFree(uint32_t pair) const { return ((_used >> (2 * pair)) & 3) == 0; }
    void markPairUsed(uint32_t pair) { _used |= uint64_t{3} << (2 * pair); }
    uint32_t freePairCount() const {
        uint32_t count = 0;
        for (uint32_t pair = 0; pair < kPairCount; ++pair) count += isFree(pair);
        return count;
    }

    // Each required table gets a pair of its own, next to the others, if there are pairs enough for the rest too.
    void placeTableBlock() {
        const auto tables = static_cast<uint32_t>(_abi.requiredTables.size());
        if (tables == 0) return;
        std::optional<uint32_t> start;
        for (uint32_t pair = 0, length = 0; pair < kPairCount && !start; ++pair) {
            // Counts the free pairs that end at this one. For three tables and free pairs 5, 6 and
            // 7, the length reaches 3 at pair 7 and the block starts at 5.
            length = isFree(pair) ? length + 1 : 0;
            if (length == tables) start = pair - tables + 1;
        }
        // The block replaces the single table pair, hence the - 1. With slots A, B and D, the
        // table pair and two tables, 4 + 2 - 1 = 5 free pairs are needed. Otherwise the tables
        // share one pair, reloaded for each use.
        if (!start || uint32_t(std::popcount(_requests)) + tables - 1 > freePairCount()) return;
        _abi.tablesInBlock = true;
        _requests &= ~bit(kRequestTablePair);
        for (uint32_t pair = *start; pair < *start + tables; ++pair) markPairUsed(pair);
        _abi.tablePair = *start;
    }

    void assignFreePairs() {
        for (uint32_t pair = 0; pair < kPairCount && _requests; ++pair) {
            if (isFree(pair)) assignNextRequest(pair);
        }
    }

    void assignNextRequest(uint32_t pair) {
        // Takes the lowest set bit, so requests are served in the order of the enumeration, and
        // the next line clears that bit.
        const auto next = static_cast<Request>(std::countr_zero(_requests));
        _requests &= _requests - 1;
        switch (next) {
            case kRequestA: _abi.slots[Slot::kSlotA] = pair; break;
            case kRequestB: _abi.slots[Slot::kSlotB] = pair; break;
            case kRequestC: _abi.slots[Slot::kSlotC] = pair; break;
            case kRequestD: _abi.slots[Slot::kSlotD] = pair; break;
            case kRequestE: _abi.slots[Slot::kSlotE] = pair; break;
            case kRequestTablePair: _abi.tablePair = pair; break;
        }
    }

    // Takes pairs from runs of loaded registers, whose values then wait in temporaries until the end.
    bool displace() {
        if (_runs.empty()) return false;
        // Two registers for each request still open. Runs of exactly this length come first, by
        // register; the others follow from the shortest on, which keeps the number of displaced
        // values low.
        const uint32_t wanted = 2 * std::popcount(_requests);
        std::ranges::stable_sort(_runs, [wanted](const OfferedRun& a, const OfferedRun& b) {
            const bool aFits = a.count == wanted, bFits = b.count == wanted;
            if (aFits != bFits) return aFits;
            return aFits ? a.first < b.first : a.count < b.count;
        });
        uint32_t temporary = 0;
        for (const auto [first, count] : _runs) {
            // The whole run moves to consecutive temporaries, even registers whose pair is not
            // needed. The load methods rely on this when they add an index to the first temporary.
            for (uint32_t i = 0; i < count; ++i) _abi.displaced[first + i] = temporary++;
            uint32_t pairRegister = (first + 1) & ~1u;
            // For registers 3 to 8, `left` starts at 5 and pairs 2 and 3 are taken. Then `left` is
            // 1, too few for another pair, and the next run is tried.
            for (int64_t left = int64_t{count} - (first & 1);;) {
                left -= 2;
                if (_requests == 0) return true;
                assignNextRequest(pairRegister / 2);
                if (left < 2 || pairRegister + 2 >= kDisplacementPairEnd) break;
                pairRegister += 2;
            }
            if (_requests == 0) return true;
        }
        return false;
    }

    ExecuteIndirectUniformABI& _abi;
    const ProgramBindingRemap& _remap;
    const ProgramType _type;
    uint32_t _requests = 0;
    std::vector<OfferedRun> _runs;
    uint64_t _used = 0;
};

// The first temporary that no displaced register holds.
uint32_t firstTemporaryAfter(const std::map<uint32_t, uint32_t>& displaced) {
    // Temporaries are handed out from 0 on, so the highest plus one is free. An empty map gives 0.
    uint32_t first = 0;
    for (const auto& [uniform, temporary] : displaced) first = std::max(first, temporary + 1);
    return first;
}

}  // namespace

// Call this before any of the load methods. On false no prologue may be relied on, and the
// displaced registers and required tables are emptied.
bool ExecuteIndirectUniformABI::setProgramSharedRegisterCount(std::span<const LoadRangeRecord> ranges,
                                                              const ProgramBindingRemap& remap,
                                                              ESLStateLoadEncoderGen1& encoder) {
    _type = programTypeOf(encoder.type());
    compute = _type == ProgramType::Compute;
    slots.fill(kNone);
    tablePair = kNone;
    if (!plan(ranges, remap, _type) || !addPrologue(encoder)) {
        displaced.clear();
        requiredTables.clear();
        return false;
    }
    // A displaced load of constant data forms its address in the scratch temporaries.
    if (scratch == kNone) {
        // Without address temporaries the prologue reserved no scratch pair, yet addUniformDMA
        // needs one for a displaced load. With temporaries 0 to 5 occupied, scratch becomes 6, and
        // the need stays at the minimum of 18.
        for (const LoadRangeRecord& range : ranges) {
            if (LoadKind(range.kind) == LoadKind::ConstantData && displacement(range.destination, range.count)) {
                scratch = firstTemporaryAfter(displaced);
                raiseTo(encoder.preambleRegisterNeed, std::max(scratch + 2, kMinimumTemporaries));
                break;
            }
        }
    }
    return true;
}

bool ExecuteIndirectUniformABI::plan(std::span<const LoadRangeRecord> ranges, const ProgramBindingRemap& remap,
                                     ProgramType type) {
    return Planner(*this, remap, type).run(ranges);
}

bool ExecuteIndirectUniformABI::addPrologue(ESLStateLoadEncoderGen1& encoder) {
    bool moved = false;
    for (const Slot slot : kMoveOrder) {
        if (slots[slot] == kNone) continue;
        // Displaced values use temporaries from 0 on, which overlap those of the inputs, so the
        // inputs must reach their pairs before the first displaced load.
        const uint32_t input = slot == Slot::kSlotA ? slotASource : kInputTemporaries[slot];
        encoder.append(EIWord::pairMove(2 * slots[slot], input, EIWord::kMoveBothWords));
        moved = true;
    }
    // The table loads read the pairs just written, so the wait must come between them. Without
    // such loads it closes the prologue instead, and either way one wait suffices for the moves.
    const bool waited = moved && !requiredTables.empty();
    if (waited) encoder.append(ESLWord::kWaitForLoads);
    if (tablesInBlock) {
        for (uint32_t i = 0; i < requiredTables.size(); ++i) {
            if (!addTableAddressLoad(encoder, tablePair + i, requiredTables[i])) return false;
        }
        // The loads re-list them in the order in which they use them.
        requiredTables.clear();
    }

    uint32_t temporaries = firstTemporaryAfter(displaced);
    if (addressTemporariesUsed) {
        // Two temporaries above the displaced values hold one 64-bit address or index.
        scratch = temporaries;
        temporaries += 2;
    }
    raiseTo(encoder.preambleRegisterNeed, std::max(temporaries, kMinimumTemporaries));
    if (moved && !waited) encoder.append(ESLWord::kWaitForLoads);
    return true;
}

bool ExecuteIndirectUniformABI::addTableAddressLoad(ESLStateLoadEncoderGen1& encoder, uint32_t destinationPair,
                                                    uint32_t table) const {
    // An application table is indexed directly through slot A. A driver table is first remapped to
    // a frequency, which picks the base pair, and to an index within it.
    uint32_t base = slots[Slot::kSlotA], index = table;
    if (table >= BindPoints::kFirstDriverBindPoint) {
        using enum ZVKBindPointUpdateFrequency;
        const auto location =
            compute ? BindPoints::remapComputeBindPoint(table) : BindPoints::remapBindPoint(table, _type);
        index = location.index;
        switch (location.frequency) {
            case Frequency0: base = slots[Slot::kSlotB]; break;
            case Frequency1: base = slots[Slot::kSlotC]; break;
            case Frequency2: base = slots[Slot::kSlotD]; break;
            case Frequency3: base = 0; break;  // no input is planned for them
        }
    }
    // The input got no pair, so the address cannot be loaded; the caller has to give up rather
    // than read an arbitrary register.
    if (base == kNone) return false;
    encoder.append(EIWord::tableAddressLoad(destinationPair, base, index));
    return true;
}

std::optional<uint32_t> ExecuteIndirectUniformABI::displacement(uint32_t firstRegister, uint32_t count) const {
    const auto next = displaced.lower_bound(firstRegister);
    if (next == displaced.end() || next->first >= uint64_t{firstRegister} + count) return std::nullopt;
    return next->first == firstRegister ? next->second : 0;
}

void ExecuteIndirectUniformABI::addUniformDMA(ESLStateLoadEncoderGen1& encoder, uint32_t firstRegister, uint32_t count,
                                              uint64_t address) {
    // Loads into displaced registers must go to their temporaries, because the registers now hold
    // an input or a table address.
    const auto temporary = displacement(firstRegister, count);
    if (!temporary) {
        encoder.addUniformDMA(firstRegister, count, address);
        return;
    }
    constexpr uint8_t kFromTemporary = 0x43;
    encoder.append(EIWord::immediateToTemporary(scratch, low32(address)));
    encoder.append(EIWord::immediateToTemporary(scratch + 1, high32(address)));
    for (uint32_t i = 0; i < count; ++i)
        encoder.append(ESLWord::memoryLoad(kFromTemporary, *temporary + i, scratch, i));
    // Later steps reuse the scratch pair and read the temporaries, so the loads must have
    // finished.
    encoder.append(ESLWord::kWaitForLoads);
}

void ExecuteIndirectUniformABI::addImmediateDMA(ESLStateLoadEncoderGen1& encoder, uint32_t firstRegister,
                                                uint32_t count, uint64_t value) {
    // The value supplies at most two registers, since a shift by 64 or more is undefined. The low
    // half goes first: 0x0000000500000007 gives 7, then 5.
    const auto temporary = displacement(firstRegister, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t half = low32(value >> (32 * i));
        encoder.append(temporary ? EIWord::immediateToTemporary(*temporary + i, half)
                                 : ESLWord::immediateLoad(firstRegister + i, half));
    }
}

bool ExecuteIndirectUniformABI::preparePromotedResourceTable(ESLStateLoadEncoderGen1& encoder, uint32_t table) {
    if (tablesInBlock) {
        // The prologue has issued the loads of the whole block, so one wait before the first use
        // serves every later call.
        if (!std::exchange(tablesWaited, true)) encoder.append(ESLWord::kWaitForLoads);
        return true;
    }
    // With a single pair each call replaces the table loaded before. A caller must finish reading
    // through one table before it prepares the next.
    if (tablePair == kNone || !addTableAddressLoad(encoder, tablePair, table)) return false;
    encoder.append(ESLWord::kWaitForLoads);
    _loadedTable = table;
    return true;
}

// A table's position is its offset in the block, and new tables are appended. This matches the
// prologue only if the loads first ask for tables in the order in which planning listed them.
uint32_t ExecuteIndirectUniformABI::positionOf(uint32_t table) {
    const auto found = std::ranges::find(requiredTables, table);
    if (found != requiredTables.end()) return static_cast<uint32_t>(found - requiredTables.begin());
    requiredTables.push_back(table);
    return static_cast<uint32_t>(requiredTables.size() - 1);
}

// With a single pair the table is not checked, so preparePromotedResourceTable must have loaded it
// just before.
uint32_t ExecuteIndirectUniformABI::tablePairFor(uint32_t table) {
    if (tablePair == kNone) return kNone;
    return tablePair + (tablesInBlock ? positionOf(table) : 0);
}

// In a block only tables that a load has already asked for count as held, since the prologue
// empties the list.
bool ExecuteIndirectUniformABI::holdsTable(uint32_t table) const {
    if (tablePair == kNone) return false;
    return tablesInBlock ? std::ranges::find(requiredTables, table) != requiredTables.end() : _loadedTable == table;
}

// Tells whether a class names an input at all; whether that input got a pair is for pairOfClass to
// answer, which gives kNone if not.
bool ExecuteIndirectUniformABI::servesClass(uint32_t bindingClass) { return slotOfClass(bindingClass).has_value(); }

void ExecuteIndirectUniformABI::warnSecondLevelIndirection() {
    warn("second-level indirections not handled in EI uniform ABI\n");
}

uint32_t ExecuteIndirectUniformABI::pairOfClass(uint32_t bindingClass) const {
    const std::optional<Slot> slot = slotOfClass(bindingClass);
    return slot ? slots[*slot] : kNone;
}

void ExecuteIndirectUniformABI::addIndirectUniformDMA(ESLStateLoadEncoderGen1& encoder, uint32_t firstRegister,
                                                      uint32_t count, uint32_t pair, uint32_t byteOffset) {
    // The emulated load takes a register number, hence twice the pair.
    if (const auto temporary = displacement(firstRegister, count)) {
        encoder.addEmulatedIndirectUniformDMA(*temporary, count, 2 * pair, byteOffset);
        return;
    }
    // Splits the load at the most words one instruction takes; each further word moves the source
    // by 4 bytes.
    for (uint32_t done = 0; done < count; done += EIWord::kMaxWordsPerLoad) {
        encoder.append(EIWord::offsetLoad(firstRegister + done, std::min(count - done, EIWord::kMaxWordsPerLoad), pair,
                                          byteOffset + 4 * done));
    }
}

void ExecuteIndirectUniformABI::addUnalignedIndirectUniformDMA(ESLStateLoadEncoderGen1& encoder, uint32_t firstRegister,
                                                               uint32_t count, uint32_t pair, uint64_t byteOffset) {
    if (const auto temporary = displacement(firstRegister, count)) {
        encoder.addEmulatedIndirectUniformDMA(*temporary, count, 2 * pair, low32(byteOffset));
        return;
    }
    // Needs the scratch pair from the plan, as the offset goes through a temporary.
    const uint32_t r = scratch;
    for (uint32_t done = 0; done < count; done += EIWord::kMaxWordsPerLoad) {
        // Each piece chooses its own form. An offset of 0x40 fits the aligned form, 0x44 needs a
        // copy of the pair and an added immediate, and 0x100 is too large for either and goes
        // through a temporary.
        const uint64_t offset = byteOffset + 4 * done;
        if (offset < 256 && offset % 8 == 0) {
            encoder.append(EIWord::alignedPairOffset(r, pair, low32(offset)));
        } else if (offset < 256) {
            encoder.append(EIWord::pairToTemporary(r, pair));
            encoder.append(EIWord::addImmediateOffset(r, low32(offset)));
        } else if (offset <= 0xFFFFFFFE) {
            encoder.append(EIWord::pairToTemporary(r, pair));
            encoder.append(EIWord::immediateToTemporary(r, low32(offset)));
            encoder.append(EIWord::addRegisterOffset(r));
        }
        encoder.append(EIWord::registerOffsetLoad(firstRegister + done,
                                                  std::min(count - done, EIWord::kMaxWordsPerLoad), pair, r));
    }
}

// Takes two steps: it reads the texture's entry from its table and scales it to an offset in `r`,
// then loads the states at that offset from the state table.
bool ExecuteIndirectUniformABI::addIndirectImageStateDMA(ESLStateLoadEncoderGen1& encoder, bool isRead,
                                                         BindingWord word, uint32_t firstSlot, uint32_t count) {
    constexpr uint8_t kFromUniforms = 0x4B;
    const uint32_t r = scratch;
    const uint32_t table = word.table();
    const uint32_t stateTable = (compute ? kComputeTextureStateTables : kTextureStateTables)[!isRead];

    if (!preparePromotedResourceTable(encoder, table)) return false;
    const uint32_t tablePairOfEntry = tablePairFor(table);
    encoder.append(ESLWord::memoryLoad(kFromUniforms, r, 2 * tablePairOfEntry, (2 * word.word) & 0xFFFF));
    // The entry must have arrived before it is scaled, and before the next prepare call, which may
    // put the state table into the same pair.
    encoder.append(ESLWord::kWaitForLoads);
    encoder.append(EIWord::textureIndexScale(r));

    if (!preparePromotedResourceTable(encoder, stateTable)) return false;
    const uint32_t statePair = tablePairFor(stateTable);
    uint32_t slot = firstSlot;
    // Each piece starts 0xC00 further in the state table than the last and continues at the next
    // slot, so the third piece adds 0x1800.
    for (uint32_t done = 0, chunk = 0; done < count; done += EIWord::kMaxStatesPerLoad, ++chunk) {
        const uint32_t states = std::min(count - done, EIWord::kMaxStatesPerLoad);
        encoder.append(EIWord::indirectImageStateLoad(slot, states, 2 * uint64_t{r} + 0xC00 * chunk, statePair));
        slot += states;
    }
    // `slot` is now one past the last state loaded, or the first slot if the count is 0.
    encoder.raiseImageStateCount(slot);
    return true;
}

// Call this after the last load through a pair: it overwrites the inputs and table addresses that
// took the places of displaced values. It moves single words because a run may start or end in the
// middle of a pair.
void ExecuteIndirectUniformABI::addDisplacedMoves(ESLStateLoadEncoderGen1& encoder) const {
    for (const auto& [uniform, temporary] : displaced) {
        encoder.append(EIWord::pairMove(uniform, temporary, EIWord::kMoveOneWord));
    }
    if (!displaced.empty()) encoder.append(ESLWord::kWaitForLoads);
}

// Ask after the loads are written, since the block counts the tables listed so far.
uint32_t ExecuteIndirectUniformABI::sharedRegisterNeed() const {
    uint32_t top = 0;
    for (const uint32_t pair : slots) {
        if (pair != kNone) top = std::max(top, pair);
    }
    if (tablePair != kNone) {
        top = std::max(top, tablePair + (tablesInBlock ? static_cast<uint32_t>(requiredTables.size()) : 0));
    }
    // Turns the highest pair into a register count: pair 5 ends at register 11 and gives 12.
    // Without any pairs the result is 2.
    return 2 * top + 2;
}

}  // namespace ZVK
