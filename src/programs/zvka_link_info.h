// What the GPU code linker knows about one module: a dynamic library or a program variant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/zvks_argument_mask.h"
#include "support/zvks_buffer_view.h"

class ZVCDeserializedReply;
namespace ZVCCodeGenerator {
struct ShaderInfo;
}

namespace ZVK {

class SamplerGen2;
namespace W9X {
class Device;
}

namespace DynamicLoader {

class LinkInfo;

// Every global offset table begins with the built-in pipeline state.
inline constexpr uint32_t kBuiltinStateBytes = 152;

// Looked up by string view, without a temporary string.
struct NameHash : std::hash<std::string_view> {
    using is_transparent = void;
};
template <class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// Where a module's sections lie. Nothing is ever patched outside a view's size.
struct PlacedSections {
    // For a copy that shares its data section with its source: it has the address, but writes nothing there.
    PlacedSections withSharedData() const {
        PlacedSections sections = *this;
        sections.data.size = 0;
        return sections;
    }

    BufferView text, constantData, strings, data, commonData;
};

// The bindings that code reaches through the global binding table.
struct GlobalBindingMasks {
    void addBindings(const GlobalBindingMasks& other) {
        global_binding_buffers |= other.global_binding_buffers;
        global_binding_textures |= other.global_binding_textures;
        global_binding_samplers |= other.global_binding_samplers;
        global_binding_tgbuffers |= other.global_binding_tgbuffers;
    }
    bool operator==(const GlobalBindingMasks&) const = default;

    ArgumentMask<64> global_binding_buffers;
    ArgumentMask<128> global_binding_textures;
    ArgumentMask<64> global_binding_samplers;
    ArgumentMask<64> global_binding_tgbuffers;
};

// What a function does that its callers inherit.
struct FunctionFlags {
    void addFlags(const FunctionFlags& other) {
        has_side_effects |= other.has_side_effects;
        reads_tgsrs |= other.reads_tgsrs;
        requires_builtin_state |= other.requires_builtin_state;
        has_texture_stores |= other.has_texture_stores;
    }

    bool has_side_effects = false;
    bool reads_tgsrs = false;  // threadgroup system registers
    bool requires_builtin_state = false;
    bool has_texture_stores = false;
};

bool readsThreadgroupSystemRegisters(const ZVCCodeGenerator::ShaderInfo&);

// The registers and scratch memory of one function, or the maxima over several.
struct MaxFunctionRequirements {
    void raiseTo(const MaxFunctionRequirements& other);

    uint32_t temporary_register_count = 0;
    uint32_t ipr_bytes = 0;  // interface registers
    uint32_t spill_bytes = 0;
    uint32_t lm_spill_bytes = 0;  // local memory
    uint32_t sgpr_lm_bytes = 0;   // local memory for scalar registers
};

enum class SymbolSection : uint32_t { Text, ConstantData, Data, CommonData, ThreadLocal, Binding };

struct ExternalSymbolInfo : MaxFunctionRequirements, FunctionFlags, GlobalBindingMasks {
    uint64_t offset = 0;  // in its section; a binding symbol gets one in each link
    const LinkInfo* owner = nullptr;
    SymbolSection section = SymbolSection::Text;
};

// A module's slots in the global offset table, relative to its `got_offset`.
class GOTEntryLayout {
public:
    // A name that has a slot keeps it.
    void insert(std::string_view name, uint32_t entrySize);
    // The name must have been inserted.
    uint32_t getOffset(std::string_view name) const { return _offsets.find(name)->second; }

    uint32_t size = 0;

private:
    NameMap<uint32_t> _offsets;
};

enum class RelocationKind : uint32_t {
    // Internal: patched when the module is placed.
    SlotIndex64 = 0,
    SlotIndex32 = 1,
    SlotIndex16 = 2,
    SlotIndexCall = 3,
    ConstantDataLow = 4,
    ConstantDataHigh = 5,
    StringsLow = 6,
    StringsHigh = 7,
    DataLow = 8,
    DataHigh = 9,
    TextLow = 10,
    TextHigh = 11,
    CommonDataLow = 14,
    CommonDataHigh = 15,
    TextInData = 19,

    // External: patched by each link.
    SymbolLow = 12,
    SymbolHigh = 13,
    SymbolSplit = 16,
    SymbolInData = 18,
    SymbolOffsetInData = 20,
    FillSlot64 = 21,
    FillSlot32 = 22,
    FillSlot16 = 23,
};

enum class ModuleKind : bool { Program, Library };

// Held by value by its module and filled once. A copy keeps the identity and the slot range of its source, so it must
// not outlive it in a link with other modules.
class LinkInfo : public FunctionFlags, public GlobalBindingMasks {
public:
    static constexpr uint32_t kUnassignedOffset = 0xFFFFFFFF;
    static constexpr uint64_t kNoSuchSymbol = ~uint64_t{0};

    struct Relocation {
        RelocationKind kind;
        std::string name;  // the symbol, or a description of the section base
        int32_t offset;    // of the site in its section
        // The compiler's value of an internal code site: a high half cannot be computed back from its result.
        uint32_t unrelocatedField = 0;
    };

    void initialize(const ZVCDeserializedReply&, W9X::Device&, std::string_view moduleName, ModuleKind);

    bool hasRelocations() const { return !external_relocations.empty() || !internal_relocations.empty(); }

    // Patches the code and data for their place. The first call takes the module's range of table slots.
    void applyInternalRelocations(const PlacedSections&);
    // `sections` has the bytes to restore, under the GPU addresses that were applied to them.
    void revertInternalRelocations(const PlacedSections& sections) const;
    // For a variant's copy, whose code was copied as relocated and whose data section is still its source's.
    void relocateCopy(const PlacedSections& copy);

    // The application's values for named constant or common data. Unknown names and misfits are ignored.
    void applySPIRelocation(std::string_view symbol, uint64_t address, const PlacedSections&) const;
    void applySPIConstantRelocation(std::string_view symbol, std::span<const uint8_t> data,
                                    const PlacedSections&) const;

    // Of a symbol that has a slot: where it lies in every table.
    uint32_t slotOffset(std::string_view symbol) const { return got_offset + got_layout.getOffset(symbol); }

    // `kNoSuchSymbol` unless the module exports it.
    uint64_t addressForSymbol(std::string_view symbol, uint64_t base) const;

    uint32_t function_table_word = 0;
    std::string name;
    const LinkInfo* module_identity = nullptr;  // only ever compared
    uint32_t got_offset = kUnassignedOffset;
    MaxFunctionRequirements visible_function_requirements;
    MaxFunctionRequirements stateless_function_requirements;
    uint32_t function_table_word_41 = 0;
    bool symbols_require_builtin_state = false;
    GOTEntryLayout got_layout;
    NameMap<ExternalSymbolInfo> exported_symbols;
    NameMap<ExternalSymbolInfo> private_symbols;  // only the application's relocations see them
    std::vector<Relocation> external_relocations;
    std::vector<Relocation> internal_relocations;
    std::vector<std::shared_ptr<SamplerGen2>> constant_samplers;
    ExternalSymbolInfo global_constructor;  // present when it has an owner
    uint32_t tls_allocation_bytes = 0;
    uint32_t tls_size = 0;
    uint32_t tls_alignment = 0;
    uint32_t max_threads_per_threadgroup = 0;  // 0 for no limit

private:
    void readRelocations(const ZVCDeserializedReply&);
    static uint32_t getNextGOTOffset(uint32_t bytes);
    uint32_t relocatedField(const Relocation&, uint32_t field, const PlacedSections&) const;
};

// A placed module, as a link sees it.
struct ModuleInfo {
    const LinkInfo* linkInfo = nullptr;
    PlacedSections sections;
};

}  // namespace DynamicLoader
}  // namespace ZVK
