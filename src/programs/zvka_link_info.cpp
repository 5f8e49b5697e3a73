// Extracts a module's symbols and requirements from its compile reply.
#include "programs/zvka_link_info.h"

#include <algorithm>
#include <cinttypes>
#include <optional>

#include "base/text.h"
#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_thread_limits.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_sampler_registry.h"
#include "support/zvks_math.h"

namespace ZVK::DynamicLoader {
namespace {

using ZVCCodeGenerator::BackendMetadata;
using ZVCCodeGenerator::ShaderInfo;
using ZVCMetadata::orEmpty;

constexpr std::string_view kEntryPointPrefix = "zvc.main";
constexpr std::string_view kGlobalConstructorName = "zvc.global_constructor";
// Added to a function's symbol name to form the name of its metadata: `foo` has `foo@md`.
constexpr std::string_view kMetadataSuffix = "@md";

MaxFunctionRequirements requirementsOf(const ShaderInfo& shader) {
    return {.temporary_register_count = shader.temporaryRegisterCount(),
            .ipr_bytes = shader.interfaceRegisterBytes(),
            .spill_bytes = shader.spillBytes(),
            .lm_spill_bytes = shader.localMemorySpillBytes(),
            .sgpr_lm_bytes = shader.scalarRegisterLocalMemoryBytes()};
}

// Both a shader table and a function summary say this.
FunctionFlags flagsOf(const BackendMetadata& function, const auto& effects) {
    // Stores and atomics come from `effects`, so the caller chooses between the function's own
    // table and its summary. The other two flags have fixed sources: system registers come from
    // the shader table, built-in state from the summary.
    return {.has_side_effects = effects.hasBufferStores() || effects.hasTextureStores() || effects.hasAtomics() ||
                                effects.hasOtherSideEffects(),
            .reads_tgsrs = readsThreadgroupSystemRegisters(orEmpty(function.shader())),
            .requires_builtin_state = orEmpty(function.summary()).requiresBuiltinState(),
            .has_texture_stores = effects.hasTextureStores()};
}

GlobalBindingMasks bindingsOf(const ShaderInfo& shader) {
    return {.global_binding_buffers = {{shader.globalBufferMask()}},
            .global_binding_textures = {{shader.globalTextureMaskLow(), shader.globalTextureMaskHigh()}},
            .global_binding_samplers = {{shader.globalSamplerMask()}},
            .global_binding_tgbuffers = {{shader.globalThreadgroupBufferMask()}}};
}

// Writes its findings straight into the LinkInfo. Its methods build on each other:
// readFunctionMetadata attaches bindings only to symbols that are already exported, and new
// symbols copy `module_identity`, which must be set beforehand.
class LinkInfoReader {
public:
    LinkInfoReader(LinkInfo& info, const ZVCDeserializedReply& reply) : _info(info), _reply(reply) {}

    void readDefinedSymbols() {
        const auto [first, count] = _reply.externalSymbols();
        _info.exported_symbols.reserve(count);
        for (uint32_t i = 0; i < count; ++i) readDefinedSymbol(_reply.symbol(first + i));
    }

    void readThreadLocals() {
        const auto& table = _reply.functionInfo();
        if (!table.threadLocals()) return;
        _info.tls_size = table.tlsSize();
        _info.tls_alignment = table.tlsAlignment();
        for (const auto* variable : *table.threadLocals()) {
            exportSymbol(std::string(orEmpty(variable->name())), SymbolSection::ThreadLocal, variable->offset());
        }
    }

    // Gives the bindings that the module or any of its exported functions uses.
    GlobalBindingMasks readFunctionMetadata() {
        // Starts from the module's own bindings, which `initialize` has stored for a program and
        // which are still empty for a library. The copy then grows apart from `_info`: it takes
        // the bindings of all exported functions, `_info` only those of linkable ones.
        GlobalBindingMasks used = _info;
        for (const auto& [symbolName, value] : _reply.symbols(ZVCSection::Metadata)) {
            const BackendMetadata& function = orEmpty(_reply.getBackendMetadataFBPtr(std::string(symbolName).c_str()));
            const ShaderInfo& shader = orEmpty(function.shader());
            // Comes before the export check, so linkable functions that are not exported raise the
            // module's requirements and flags too.
            if (shader.linkable()) {
                _info.visible_function_requirements.raiseTo(requirementsOf(shader));
                _info.addFlags(flagsOf(function, shader));
            }

            const auto exported =
                _info.exported_symbols.find(symbolName.substr(0, symbolName.size() - kMetadataSuffix.size()));
            if (exported == _info.exported_symbols.end()) continue;
            const GlobalBindingMasks bindings = bindingsOf(shader);
            // Only bindings are added here, since `describe` has already given a text symbol its
            // requirements and flags.
            exported->second.addBindings(bindings);
            used.addBindings(bindings);
            if (shader.linkable()) _info.addBindings(bindings);
        }
        return used;
    }

    // Makes one symbol for each binding in use: buffer 3 gives `zvc.global_buffer_pointers.3`,
    // with bit 3 set in the symbol's own buffer mask. The sampler identifier table is exported
    // even if no sampler is used.
    void exportBindingSymbols(const GlobalBindingMasks& used) {
        exportBindings("zvc.global_buffer_pointers.", used, &GlobalBindingMasks::global_binding_buffers);
        exportBindings("zvc.global_texture.", used, &GlobalBindingMasks::global_binding_textures);
        exportBindings("zvc.global_sampler.", used, &GlobalBindingMasks::global_binding_samplers);
        exportBindings("zvc.local_buffer_pointers.", used, &GlobalBindingMasks::global_binding_tgbuffers);
        exportSymbol("zvc.global_sampler_unique_id_table", SymbolSection::Binding, 0);
    }

    // Visible and stateless functions raise separate maxima. A single stateless function makes the
    // whole module require the built-in state.
    void readListedFunctions() {
        for (const auto* function : orEmpty(_reply.functionInfo().visibleFunctions())) {
            mergeListedFunction(*function, _info.visible_function_requirements);
        }
        for (const auto* function : orEmpty(orEmpty(statelessInfo()).functions())) {
            mergeListedFunction(*function, _info.stateless_function_requirements);
            _info.requires_builtin_state = true;
        }
    }

    void allocateConstantSamplers(SamplerRegistry& registry) {
        for (const auto* declared : orEmpty(_reply.functionInfo().constantSamplers())) {
            auto sampler = registry.allocateBindlessConstantSampler(SamplerDescriptor::from(*declared));
            if (!sampler) continue;  // its names stay undefined, so a link that needs it fails
            const uint64_t first = declared->identifier(), second = declared->secondIdentifier();
            // Both names stand for one sampler, and the symbol's offset carries its unique
            // identifier, not a position in the data section. An identifier of 0x2A gives
            // `_zvk_const_ss.000000000000002a`.
            exportSymbol(Platform::format("_zvk_const_ss.%016" PRIx64, first), SymbolSection::Data,
                         sampler->uniqueIdentifier());
            exportSymbol(Platform::format("zvc.const_sampler_heap_index_%016" PRIx64 "_%016" PRIx64, first, second),
                         SymbolSection::Data, sampler->uniqueIdentifier());
            // Moved only after both exports have read the identifier through it.
            _info.constant_samplers.push_back(std::move(sampler));
        }
    }

private:
    const ZVCCodeTranslator::StatelessInfo* statelessInfo() const { return orEmpty(_reply.linkMetadata()).stateless(); }

    const BackendMetadata& metadataOf(std::string_view function) const {
        return orEmpty(_reply.getBackendMetadataFBPtr(std::string(function).append(kMetadataSuffix).c_str()));
    }

    ExternalSymbolInfo symbolAt(SymbolSection section, uint64_t offset) const {
        ExternalSymbolInfo symbol;
        symbol.offset = offset;
        symbol.owner = _info.module_identity;
        symbol.section = section;
        return symbol;
    }

    // A name that is taken keeps its symbol.
    ExternalSymbolInfo& exportSymbol(std::string name, SymbolSection section, uint64_t offset) {
        return _info.exported_symbols.try_emplace(std::move(name), symbolAt(section, offset)).first->second;
    }

    template <class Mask>
    void exportBindings(const char* prefix, const GlobalBindingMasks& used, Mask GlobalBindingMasks::*kind) {
        (used.*kind).forEach([&](uint32_t index) {
            (exportSymbol(prefix + std::to_string(index), SymbolSection::Binding, 0).*kind).set(index);
        });
    }

    void readDefinedSymbol(const ZVCDeserializedReply::Symbol& entry) {
        const std::string_view name = _reply.symbolName(entry);
        if (name.starts_with(kEntryPointPrefix)) return;

        ExternalSymbolInfo symbol = describe(entry, name);
        // Recorded before the branches, so that private symbols count as well, and also the global
        // constructor, whose flags are cleared below.
        _info.symbols_require_builtin_state |= symbol.requires_builtin_state;
        if (!entry.isPrivateExternal()) {
            _info.exported_symbols.try_emplace(std::string(name), symbol);
        } else if (name != kGlobalConstructorName) {
            _info.private_symbols.try_emplace(std::string(name), symbol);
        } else {
            // Drops only the flags; the register and scratch requirements stay with the
            // constructor.
            static_cast<FunctionFlags&>(symbol) = {};
            _info.global_constructor = symbol;
        }
    }

    ExternalSymbolInfo describe(const ZVCDeserializedReply::Symbol& entry, std::string_view name) const {
        // Turns the symbol's value into an offset within its section: 0x1240 in a section at
        // 0x1200 gives 0x40.
        const uint32_t offset = uint32_t(entry.value) - _reply.sectionOffset(entry.section);
        const std::optional<ZVCSection> section = _reply.sectionWithOrdinal(entry.section);
        if (section == ZVCSection::TextConst) return symbolAt(SymbolSection::ConstantData, offset);
        if (section == ZVCSection::Data) return symbolAt(SymbolSection::Data, offset);
        if (section == ZVCSection::DataCommon) return symbolAt(SymbolSection::CommonData, offset);

        // Symbols of other sections are also reported as text, but only those in the text section
        // itself get requirements and flags from metadata.
        ExternalSymbolInfo symbol = symbolAt(SymbolSection::Text, offset);
        if (section == ZVCSection::Text) {
            const BackendMetadata& function = metadataOf(name);
            symbol.raiseTo(requirementsOf(orEmpty(function.shader())));
            symbol.addFlags(flagsOf(function, orEmpty(function.shader())));
            // Stateless information in the reply makes each text symbol require the state,
            // whatever its own summary says.
            symbol.requires_builtin_state |= statelessInfo() != nullptr;
        }
        return symbol;
    }

    // A listed function's summary covers all that it calls.
    void mergeListedFunction(const ZVCCodeTranslator::VisibleFunction& listed, MaxFunctionRequirements& requirements) {
        const BackendMetadata& function = metadataOf(orEmpty(listed.name()));
        const ShaderInfo& shader = orEmpty(function.shader());
        const auto& summary = orEmpty(function.summary());
        // Registers and spill come from the summary, interface bytes from the function's own
        // table. The two local memory fields stay 0 and so leave the maxima as they are.
        requirements.raiseTo({.temporary_register_count = summary.temporaryRegisterCount(),
                              .ipr_bytes = shader.interfaceRegisterBytes(),
                              .spill_bytes = summary.spillBytes()});
        _info.addFlags(flagsOf(function, summary));
        _info.addBindings(bindingsOf(shader));
    }

    LinkInfo& _info;
    const ZVCDeserializedReply& _reply;
};

}  // namespace

bool readsThreadgroupSystemRegisters(const ShaderInfo& shader) {
    // One bit per register number: the low digits 0x777 include bit 5 but not bit 3, so register 5
    // counts and register 3 does not. Numbers from 64 up are turned away before the shift, which
    // would be undefined for a 64-bit value.
    constexpr uint64_t kThreadgroupRegisters = 0x3F000000000777;
    return std::ranges::any_of(orEmpty(shader.systemRegisters()),
                               [](uint32_t number) { return number < 64 && (kThreadgroupRegisters >> number & 1); });
}

// Each field rises on its own, so the result need not describe a single function: 8 registers with
// 64 spill bytes and 12 registers with 16 give 12 and 64.
void MaxFunctionRequirements::raiseTo(const MaxFunctionRequirements& other) {
    temporary_register_count = std::max(temporary_register_count, other.temporary_register_count);
    ipr_bytes = std::max(ipr_bytes, other.ipr_bytes);
    spill_bytes = std::max(spill_bytes, other.spill_bytes);
    lm_spill_bytes = std::max(lm_spill_bytes, other.lm_spill_bytes);
    sgpr_lm_bytes = std::max(sgpr_lm_bytes, other.sgpr_lm_bytes);
}

// Entries are aligned to their own size: after a two-byte entry at 0, an eight-byte one goes to 8,
// not 2, and the size becomes 16. Repeating a name changes neither its offset nor the size.
void GOTEntryLayout::insert(std::string_view name, uint32_t entrySize) {
    const uint32_t offset = alignUp(size, entrySize);
    if (_offsets.try_emplace(std::string(name), offset).second) size = offset + entrySize;
}

// The steps depend on their order. The identity and a program's own bindings must be stored before
// the reader uses them, and the relocations must be read before the sampler test at the end counts
// them.
void LinkInfo::initialize(const ZVCDeserializedReply& reply, W9X::Device& device, std::string_view moduleName,
                          ModuleKind kind) {
    const bool isLibrary = kind == ModuleKind::Library;
    const auto& table = reply.functionInfo();
    function_table_word = table.functionId();
    function_table_word_41 = table.scratchAreaBytes();
    name = moduleName;
    module_identity = this;
    if (!isLibrary) {
        tls_allocation_bytes = table.tlsAllocationBytes();
        addBindings(bindingsOf(reply.shaderInfo()));
    }

    LinkInfoReader reader(*this, reply);
    reader.readDefinedSymbols();
    reader.readThreadLocals();
    reader.exportBindingSymbols(reader.readFunctionMetadata());
    // A limit given in the table wins. Otherwise one is worked out from the largest register count
    // among the linkable functions read so far.
    if (isLibrary) {
        // Before the listed functions, whose summaries do not count towards the limit.
        max_threads_per_threadgroup = table.maxThreadsPerThreadgroup() != 0
                                          ? table.maxThreadsPerThreadgroup()
                                          : maxTotalThreads(0, visible_function_requirements.temporary_register_count);
    }
    readRelocations(reply);
    reader.readListedFunctions();

    // Code reads a bindless sampler's identifier from a two-byte slot.
    const bool readsSamplerSlots =
        std::ranges::count(external_relocations, RelocationKind::FillSlot16, &Relocation::kind);
    // A library allocates its constant samplers in any case, a program only if its external
    // relocations include a two-byte slot.
    if (isLibrary || readsSamplerSlots) reader.allocateConstantSamplers(device.samplers());
}

// Private symbols are not searched. The base is added unchecked, so it must be the address of the
// section that holds the symbol: 0x10000 and an offset of 0x40 give 0x10040.
uint64_t LinkInfo::addressForSymbol(std::string_view symbol, uint64_t base) const {
    const auto found = exported_symbols.find(symbol);
    return found == exported_symbols.end() ? kNoSuchSymbol : base + found->second.offset;
}

}  // namespace ZVK::DynamicLoader
