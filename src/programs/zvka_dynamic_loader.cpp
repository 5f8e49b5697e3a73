/*
 * Links placed modules with one another and with one or more entry points. `load` runs a `Link`,
 * which indexes the modules' symbols and thread-local areas, starts each entry point's
 * `RuntimeState`, merges the bindings, tallies registers and memory, makes the offset and
 * constructor tables, and finally patches the modules to be placed. Patching has to come last,
 * because the values depend on the complete binding layout, the thread-local total and the tables.
 * The first entry point is the main one: the layout and tables are built in its state, and the
 * others share its tables.
 */
#include "programs/zvka_dynamic_loader.h"

#include <algorithm>
#include <optional>

#include "programs/zvka_dynamic_library.h"
#include "programs/zvka_relocation_site.h"

namespace ZVK::DynamicLoader {
namespace {

using Modules = std::span<const ModuleInfo>;
using Relocation = LinkInfo::Relocation;

constexpr std::string_view kVisibleFunctionMarker = ".NVX_VISIBLE_FN_REF";
constexpr uint32_t kMaxTemporaryRegisters = 128;
constexpr uint32_t kMaxInterfaceRegisterBytes = 3;
constexpr uint32_t kThreadLocalAreaAlignment = 16;

void raise(uint32_t& figure, uint32_t atLeast) { figure = std::max(figure, atLeast); }

// A table that was not made becomes an empty view, so `constructorsIn` and `patch` need no null
// check of their own.
BufferView viewOf(const std::shared_ptr<Heap::Allocation>& table) { return table ? table->view() : BufferView{}; }

// The symbols of one link and the places of their modules.
class DependentModuleDetails {
public:
    // Points into the caller's `ModuleInfo`, which therefore has to outlive the link. The offset
    // counts from the start of the modules' joint thread-local area.
    struct Placement {
        const PlacedSections* sections;
        uint32_t threadLocalOffset;
    };

    DependentModuleDetails(Modules modules, const NameMap<std::string>* renamings) : _renamings(renamings) {
        for (const ModuleInfo& module : modules) add(module);
    }

    // Null when no module defines it.
    const ExternalSymbolInfo* resolve(const Relocation& relocation) const {
        std::string_view name = relocation.name;
        // Cuts the name at the marker: `f.NVX_VISIBLE_FN_REF` is looked up as `f`. Without a
        // marker `find` returns `npos` and the name stays whole.
        name = name.substr(0, name.find(kVisibleFunctionMarker));

        // A chain of renamings that is longer than the map is a cycle.
        for (size_t hopsLeft = _renamings ? _renamings->size() : 0;; --hopsLeft) {
            // Definitions are tried before renamings, so a name that a module defines is not
            // renamed. With a to b and b to c, and c alone defined, the lookups are a, b, c, with
            // 2, 1 and 0 hops left. With a to b and b to a they are a, b, a, and then null.
            if (const auto symbol = _symbols.find(name); symbol != _symbols.end()) return symbol->second;
            // Also guards the next line: without a map the count starts at 0, so a null
            // `_renamings` is not followed.
            if (hopsLeft == 0) return nullptr;
            const auto renaming = _renamings->find(name);
            if (renaming == _renamings->end()) return nullptr;
            name = renaming->second;
        }
    }

    // The symbol's owner must be among the linked modules, or `at` throws.
    const Placement& placementOf(const ExternalSymbolInfo& symbol) const { return _placements.at(symbol.owner); }

    uint32_t tableExtent() const { return _tableExtent; }
    uint32_t modulesWithThreadLocals() const { return _modulesWithThreadLocals; }
    uint32_t threadLocalAreaBytes() const {
        // With a joint area that ends at 20 and a largest single allocation of 24, the result is
        // 24 rounded up to 32.
        return alignUp(std::max(_largestThreadLocalAllocation, _threadLocalEnd), kThreadLocalAreaAlignment);
    }

private:
    void add(const ModuleInfo& module) {
        const LinkInfo& info = *module.linkInfo;
        // `try_emplace` keeps the first definition, so the order of the modules decides which of
        // two equal names wins.
        for (const auto& [name, symbol] : info.exported_symbols) _symbols.try_emplace(name, &symbol);

        // If the area ends at 6 and the next module has alignment 4 and size 12, that module
        // starts at 8 and the new end is 20. An alignment of 0 leaves the end as it is.
        if (info.tls_alignment != 0) _threadLocalEnd = roundUp(_threadLocalEnd, info.tls_alignment);
        _placements.try_emplace(info.module_identity, Placement{&module.sections, _threadLocalEnd});
        _threadLocalEnd += info.tls_size;
        _modulesWithThreadLocals += info.tls_size != 0;
        raise(_largestThreadLocalAllocation, info.tls_allocation_bytes);

        // A module without slots does not stretch the table unless its symbols need the built-in
        // state; then the table reaches at least to the module's offset.
        if (info.got_layout.size != 0 || info.symbols_require_builtin_state) {
            raise(_tableExtent, info.got_offset + info.got_layout.size);
        }
    }

    const NameMap<std::string>* const _renamings;
    // The keys view the names inside the modules' `LinkInfo`, so those must stay unchanged while
    // the link runs.
    std::unordered_map<std::string_view, const ExternalSymbolInfo*> _symbols;
    std::unordered_map<const LinkInfo*, Placement> _placements;
    uint32_t _tableExtent = 0;
    uint32_t _threadLocalEnd = 0;
    uint32_t _largestThreadLocalAllocation = 0;
    uint32_t _modulesWithThreadLocals = 0;
};

// Resolves everything again instead of stopping at the first failure, so one report names each
// undefined reference. A symbol referenced twice is listed twice.
std::string createErrorString(Modules modules, const DependentModuleDetails& details) {
    std::string report = "Undefined symbols:\n";
    for (const ModuleInfo& module : modules) {
        for (const Relocation& relocation : module.linkInfo->external_relocations) {
            if (details.resolve(relocation)) continue;
            report += "  " + relocation.name + ", referenced from: " + module.linkInfo->name + "\n";
        }
    }
    return report;
}

// The table holds buffers at their binding index; then, packed, textures, samplers and threadgroup buffers. A binding
// symbol has the one bit of the binding that it stands for, or none for the table of sampler identifiers.
uint32_t bindingOffset(const GlobalBindingMasks& symbol, const GlobalBindingTableLayout& layout) {
    // Suppose the buffers are 0 and 2, the textures 1 and 4, and there is one sampler. The
    // textures then start at 8 * 3 = 24, the samplers at 24 + 16 = 40 and the threadgroup buffers
    // at 48. Buffers leave gaps, as `extent` counts up to the highest index, while the other
    // groups use `count` and have none.
    const uint32_t textures = 8 * layout.global_binding_buffers.extent();
    const uint32_t samplers = textures + 8 * layout.global_binding_textures.count();
    const uint32_t threadgroupBuffers = samplers + 8 * layout.global_binding_samplers.count();
    // `one` has a single bit, so `extent() - 1` is its index. Texture 4 of textures 1 and 4 has
    // one below it, hence position 1 and offset 32.
    const auto position = [](const auto& all, const auto& one) { return all.countBelow(one.extent() - 1); };

    if (symbol.global_binding_buffers.any()) return 8 * (symbol.global_binding_buffers.extent() - 1);
    if (symbol.global_binding_textures.any()) {
        return textures + 8 * position(layout.global_binding_textures, symbol.global_binding_textures);
    }
    if (symbol.global_binding_samplers.any()) {  // a register's number, not an offset
        // Registers for sampler states come first: with 2 of them, the sampler at position 1 is
        // register 3.
        return layout.sampler_state_registers_count +
               position(layout.global_binding_samplers, symbol.global_binding_samplers);
    }
    if (symbol.global_binding_tgbuffers.any()) {
        return threadgroupBuffers + 4 * position(layout.global_binding_tgbuffers, symbol.global_binding_tgbuffers);
    }
    // Code indexes the identifiers by register number.
    return samplers - 8 * layout.sampler_state_registers_count;
}

// Folds what the linked code needs into one entry point's state.
class RequirementTally {
public:
    explicit RequirementTally(RuntimeState& state) : _state(state) {}

    void addReference(const ExternalSymbolInfo& symbol) {
        addCallee(symbol);
        _state.addFlags(symbol);
    }

    void addModule(const LinkInfo& module) {
        MaxFunctionRequirements constructor = module.global_constructor;
        constructor.ipr_bytes = 0;  // the entry point does not call it
        addCallee(constructor);
        // Visible functions count whether or not a relocation names them.
        addCallee(module.visible_function_requirements);

        const MaxFunctionRequirements& stateless = module.stateless_function_requirements;
        raise(_state.max_temporary_register_count, stateless.temporary_register_count);
        raise(_state.max_ipr_per_function_bytes, stateless.ipr_bytes);
        // Spill of stateless functions is kept apart, because `sumOverCallTree` does not multiply
        // it by the depth.
        raise(_state.max_spill_per_stateless_pso_function_bytes, stateless.spill_bytes);

        // A limit of 0 means that the module sets none; otherwise the smallest one holds.
        if (module.max_threads_per_threadgroup != 0) {
            _threadLimit = std::min(_threadLimit, module.max_threads_per_threadgroup);
        }
        _state.addFlags(module);
    }

    // Any function may be at any level of the call tree, but a stateless one is called only by the entry point.
    void sumOverCallTree() {
        const uint32_t depth = _state.max_call_stack_depth;
        _state.max_tptg_from_dylibs = _threadLimit;
        // With depth 3, 32 bytes per function, 128 for a stateless one and a base of 64, the
        // candidates are 96 + 64 = 160 and 128 + 64 = 192, so 192 is taken.
        _state.total_spill_buffer_bytes =
            std::max(_state.max_spill_per_function_bytes * depth + _state.base_spill_buffer_bytes,
                     _state.max_spill_per_stateless_pso_function_bytes + _state.base_spill_buffer_bytes);
        _state.total_ipr_buffer_bytes = _state.max_ipr_per_function_bytes * depth + _state.base_ipr_buffer_bytes;
        // These two add to what the state already holds, unlike the totals above, so the sum must
        // be made once per tally.
        _state.max_lm_spill_size += _localMemorySpill * depth;
        _state.max_sgpr_lm_size += _scalarLocalMemory * depth;
    }

private:
    // Takes the maximum over the callees rather than their sum; multiplying by the call depth
    // later covers a chain made of the most demanding one.
    void addCallee(const MaxFunctionRequirements& callee) {
        raise(_state.max_temporary_register_count, callee.temporary_register_count);
        raise(_state.max_ipr_per_function_bytes, callee.ipr_bytes);
        raise(_state.max_spill_per_function_bytes, callee.spill_bytes);
        raise(_localMemorySpill, callee.lm_spill_bytes);
        raise(_scalarLocalMemory, callee.sgpr_lm_bytes);
    }

    RuntimeState& _state;
    uint32_t _threadLimit = RuntimeState::kMaxThreadsPerThreadgroup;
    uint32_t _localMemorySpill = 0;
    uint32_t _scalarLocalMemory = 0;
};

// The constructor table: the thread-local area's size in words, the constructors' addresses, and a zero.
std::vector<uint64_t> constructorsIn(const BufferView& table) {
    std::vector<uint64_t> constructors;
    // Starts behind the size word. The zero that ends the list may come well before the table
    // does, since a table can have more entries than constructors.
    for (uint64_t at = sizeof(uint64_t); at < table.size; at += sizeof(uint64_t)) {
        const auto address = loadUnaligned<uint64_t>(table.cpuAddress + at);
        if (address == 0) break;
        constructors.push_back(address);
    }
    return constructors;
}

// A call's target, split around the instruction's other bits.
void patchSplitAddress(const BufferView& text, int32_t offset, uint32_t address) {
    constexpr int32_t kFlagByteDistance = 2;
    constexpr uint8_t kResolvedFlag = 0x80;
    // One range check spans the flag byte, two bytes ahead of the field, and the four bytes of the
    // field, so either both are changed or neither is.
    uint8_t* flagByte = siteIn(text, int64_t{offset} - kFlagByteDistance, kFlagByteDistance + sizeof address);
    if (!flagByte) return;
    *flagByte |= kResolvedFlag;
    // Bit 0 of the field belongs to the instruction and is kept, while bit 0 of the address is
    // dropped: a field of 1 with address 0x1200 becomes 0x1201.
    changeSite<uint32_t>(text, offset, [&](uint32_t field) { return (field & 1) | (address & ~1u); });
}

class Link {
public:
    Link(W9X::HeapSet& heaps, const LoadRequest& request, std::string* error)
        : _request(request),
          _heap(heaps.dataHeap(request.allocateFromIndirectHeap)),
          _details(request.modules, request.renamings),
          _main(request.entryPoints.front()),
          _state(*_main.state),
          _error(error) {}

    bool run() {
        for (const EntryPointInfo& entryPoint : _request.entryPoints) startState(entryPoint);
        const bool resolved =
            gatherBindings() && std::ranges::all_of(_request.entryPoints, [&](const EntryPointInfo& entryPoint) {
                return gatherRequirements(entryPoint);
            });
        // Runs even when gathering has failed. A failed link therefore leaves the states changed
        // and possibly with new tables, but no module has been patched.
        prepareTables();
        if (!resolved) return false;
        for (const ModuleInfo& module : _request.modulesToPlace) patch(module);
        return true;
    }

private:
    bool fail(std::string message) const {
        if (_error) *_error = std::move(message);
        return false;
    }

    void startState(const EntryPointInfo& entryPoint) const {
        RuntimeState& state = *entryPoint.state;
        // A fresh entry point keeps what the caller has put into its state; another starts as a
        // copy of its base, tables included. The figures below are replaced in both cases, as they
        // describe this link's modules.
        if (!entryPoint.isFresh()) state = *entryPoint.base;
        state.got_size = _details.tableExtent();
        // Counts modules with thread-local data, not constructors; `prepareConstructorTable` uses
        // whichever number is larger.
        state.global_constructor_count = _details.modulesWithThreadLocals();
        state.tls_alloc_size = _details.threadLocalAreaBytes();
        state.total_tls_size = state.tls_alloc_size + _request.extraThreadLocalBytes;
    }

    // Has to finish before any binding's offset is computed, because one more buffer or texture
    // can move the groups behind it.
    bool gatherBindings() {
        for (const ModuleInfo& module : _request.modulesToPlace) {
            for (const Relocation& relocation : module.linkInfo->external_relocations) {
                const ExternalSymbolInfo* symbol = _details.resolve(relocation);
                if (!symbol) return fail(createErrorString(_request.modulesToPlace, _details));
                _state.global_binding_table_layout.addBindings(*symbol);
            }
            _state.global_binding_table_layout.addBindings(*module.linkInfo);
        }
        return true;
    }

    bool gatherRequirements(const EntryPointInfo& entryPoint) const {
        RuntimeState& state = *entryPoint.state;
        // The state copied from a base already includes the modules linked earlier, so only the
        // new ones are added to it.
        const Modules modules = entryPoint.isFresh() ? _request.modules : _request.modulesToPlace;
        RequirementTally tally(state);
        for (const ModuleInfo& module : modules) {
            for (const Relocation& relocation : module.linkInfo->external_relocations) {
                const ExternalSymbolInfo* symbol = _details.resolve(relocation);
                if (!symbol) return fail(createErrorString(modules, _details));
                // Notes which modules are really referenced; `newFilteredLinkedDynamicLibraries`
                // later picks the libraries by this.
                if (_request.filter) _request.filter->add(symbol->owner);
                tally.addReference(*symbol);
                if (state.max_temporary_register_count > kMaxTemporaryRegisters) {
                    return fail("Exceeds maximum temporary register allocation");
                }
            }
            tally.addModule(*module.linkInfo);
        }
        tally.sumOverCallTree();
        // The limit is inclusive: a base of 1 byte and 1 byte per function at depth 2 makes 3 and
        // passes, while depth 3 makes 4 and fails.
        return state.total_ipr_buffer_bytes <= kMaxInterfaceRegisterBytes ||
               fail("Exceeds maximum interface register allocation");
    }

    void prepareTables() {
        for (const EntryPointInfo& entryPoint : _request.entryPoints) {
            // One offset table serves all entry points, so the main state must know whether any of
            // them needs the built-in state before the table is decided on.
            _state.has_side_effects |= entryPoint.state->has_side_effects;
            _state.has_texture_stores |= entryPoint.state->has_texture_stores;
            _state.requires_builtin_state |= entryPoint.state->requires_builtin_state;
            _state.ray_ifb_payload_variants |= entryPoint.state->ray_ifb_payload_variants;
        }
        _state.allocate_from_ei_heap = _request.allocateFromIndirectHeap;

        if (needsNewOffsetTable()) makeOffsetTable();
        prepareConstructorTable();
        for (const EntryPointInfo& entryPoint : _request.entryPoints.subspan(1)) {
            // The tables are shared by pointer, not copied, and live as long as the last state
            // that holds them.
            entryPoint.state->got = _state.got;
            entryPoint.state->global_constructors = _state.global_constructors;
        }
    }

    // Follows `base`, so callers first rule out a fresh entry point.
    bool changesHeap() const { return _main.base->allocate_from_ei_heap != _request.allocateFromIndirectHeap; }
    bool needsBuiltinState() const { return _state.requires_builtin_state && _request.builtinState; }

    std::shared_ptr<Heap::Allocation> newZeroedTable(uint64_t bytes) const {
        return std::make_shared<Heap::Allocation>(_heap.allocateZeroed(bytes));
    }

    bool needsNewOffsetTable() const {
        // The front of the table is reserved for the built-in state, so an extent below that size
        // does not call for a table by itself.
        if (_main.isFresh()) return _state.got_size >= kBuiltinStateBytes || needsBuiltinState();
        const RuntimeState& base = *_main.base;
        // The base's table can stay in use if its front already holds the very bytes that this
        // request would write.
        const bool builtinStateDiffers =
            needsBuiltinState() && (!base.got || !std::ranges::equal(base.got->bytes().first(kBuiltinStateBytes),
                                                                     bytesOf(*_request.builtinState)));
        return builtinStateDiffers || _state.got_size > base.got_size || changesHeap();
    }

    void makeOffsetTable() {
        // At least the reserved front is allocated, even if the modules' extent is smaller, so
        // that the built-in state fits.
        auto table = newZeroedTable(std::max<uint64_t>(_state.got_size, kBuiltinStateBytes));
        if (!_main.isFresh() && _main.base->got) {
            // Modules linked earlier are not patched again, so their filled slots have to be
            // carried over. The front is left out: it stays zero unless this link writes the
            // built-in state there.
            const auto inherited = _main.base->got->bytes().first(std::min(_main.base->got->size(), table->size()));
            std::ranges::copy(inherited.subspan(kBuiltinStateBytes), table->cpuAddress() + kBuiltinStateBytes);
        }
        if (needsBuiltinState()) storeUnaligned(table->cpuAddress(), *_request.builtinState);
        _state.got = std::move(table);
    }

    // The base's table may be in use, so added constructors always go into a new one.
    void prepareConstructorTable() {
        std::vector<uint64_t> constructors;
        if (!_main.isFresh()) constructors = constructorsIn(viewOf(_main.base->global_constructors));
        // Remembered so that any constructor appended below shows up as a difference in size.
        const size_t inherited = constructors.size();
        for (const ModuleInfo& module : _request.modulesToPlace) {
            const ExternalSymbolInfo& constructor = module.linkInfo->global_constructor;
            // A null owner means that the module has no constructor.
            if (constructor.owner) constructors.push_back(module.sections.text.gpuAddress + constructor.offset);
        }

        // A module with thread-local data but no constructor still gets a table, for the sake of
        // the size word; its list is then empty.
        const size_t entries = std::max<size_t>(_state.global_constructor_count, constructors.size());
        const bool baseServes = !_main.isFresh() && constructors.size() == inherited && !changesHeap() &&
                                _state.global_constructor_count == _main.base->global_constructor_count;
        if (entries == 0 || baseServes) return;

        // The two extra words are the size in front and the zero at the end: 3 entries take 40
        // bytes.
        _state.global_constructors = newZeroedTable(sizeof(uint64_t) * (entries + 2));
        uint8_t* word = _state.global_constructors->cpuAddress();
        // An area of 48 bytes is stored as 12 words. The loop below advances before it stores, so
        // the first address lands behind this word.
        storeUnaligned<uint64_t>(word, _state.tls_alloc_size / sizeof(uint32_t));
        for (const uint64_t address : constructors) storeUnaligned(word += sizeof address, address);
    }

    uint64_t offsetOf(const ExternalSymbolInfo& symbol) const {
        // A binding has no offset of its own until the layout is complete, so it is computed here.
        return symbol.section == SymbolSection::Binding ? bindingOffset(symbol, _state.global_binding_table_layout)
                                                        : symbol.offset;
    }

    // What a symbol's offset counts from.
    uint64_t baseOf(const ExternalSymbolInfo& symbol) const {
        const auto& [sections, threadLocalOffset] = _details.placementOf(symbol);
        switch (symbol.section) {
            case SymbolSection::Text: return sections->text.gpuAddress;
            case SymbolSection::ConstantData: return sections->constantData.gpuAddress;
            case SymbolSection::Data: return sections->data.gpuAddress;
            case SymbolSection::CommonData: return sections->commonData.gpuAddress;
            // Thread-local addresses count back from the end of the total area. Module offset 0 in
            // a total of 48 gives -48, and a symbol at 8 then gives -40, whose low half is
            // 0xFFFFFFD8.
            case SymbolSection::ThreadLocal: return uint64_t{threadLocalOffset} - _state.total_tls_size;
            // With a base of 0, the value of a binding is its offset or register number.
            case SymbolSection::Binding: break;
        }
        return 0;
    }

    void patch(const ModuleInfo& module) const {
        const BufferView &text = module.sections.text, &data = module.sections.data, table = viewOf(_state.got);
        for (const Relocation& relocation : module.linkInfo->external_relocations) {
            // Safe to dereference: `gatherBindings` has resolved each of these relocations, and
            // `run` stops before patching if one failed.
            const ExternalSymbolInfo& symbol = *_details.resolve(relocation);
            const uint64_t offset = offsetOf(symbol), value = baseOf(symbol) + offset;
            // Called lazily, since only the three slot-filling kinds look up a slot.
            const auto slot = [&] { return module.linkInfo->slotOffset(relocation.name); };
            switch (relocation.kind) {
                case RelocationKind::SymbolLow: writeSite(text, relocation.offset, low32(value)); break;
                case RelocationKind::SymbolHigh: writeSite(text, relocation.offset, high32(value)); break;
                case RelocationKind::SymbolSplit: patchSplitAddress(text, relocation.offset, low32(value)); break;
                case RelocationKind::SymbolInData: writeSite(data, relocation.offset, value); break;
                case RelocationKind::SymbolOffsetInData: writeSite(data, relocation.offset, offset); break;
                case RelocationKind::FillSlot64: writeSite(table, slot(), value); break;
                case RelocationKind::FillSlot32: writeSite(table, slot(), low32(value)); break;
                // Stores the low 16 bits of the offset without the base, unlike the two wider
                // slots.
                case RelocationKind::FillSlot16: writeSite(table, slot(), uint16_t(offset)); break;
                default: break;
            }
        }
    }

    const LoadRequest& _request;
    Heap& _heap;
    const DependentModuleDetails _details;
    const EntryPointInfo& _main;
    RuntimeState& _state;
    std::string* const _error;
};

}  // namespace

// The modules' sections must be placed beforehand, as their addresses are written into code and
// tables. `error` may be null, and is written only on failure.
bool load(W9X::HeapSet& heaps, const LoadRequest& request, std::string* error) {
    return Link(heaps, request, error).run();
}

NVXDynamicLibraries DynamicLibraryFilter::newFilteredLinkedDynamicLibraries(const NVXDynamicLibraries& all) const {
    NVXDynamicLibraries linked;
    std::ranges::copy_if(all, std::back_inserter(linked), [&](const Ref<NVXDynamicLibrary>& library) {
        // Keeps the order of `all`. The filter has to have been through `load` first, or nothing
        // is selected.
        return _modules.contains(ZVKW9XFamilyDynamicLibrary::implOf(*library)->linkInfo().module_identity);
    });
    return linked;
}

}  // namespace ZVK::DynamicLoader
