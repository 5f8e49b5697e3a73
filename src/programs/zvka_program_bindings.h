// A function's binding records, kept beyond the life of its compile reply.
#pragma once

#include <cstdint>
#include <vector>

#include "programs/zvka_link_info.h"
#include "support/zvks_bits.h"

class ZVCDeserializedReply;

namespace ZVK {

// A binding code of the compiler, or an entry of a binding remap: both have this form.
struct BindingWord {
    static constexpr BitField<0, 20> kSlot{};    // or the entry of an argument table
    static constexpr BitField<20, 11> kTable{};  // outside argument tables, a `Class`
    static constexpr BitField<31> kInArgumentTable{};
    static constexpr uint32_t kHole = 0xFFFFFFFF;

    // All but `Slot` and `Placeholder` name tables of an indirect command.
    enum class Class : uint32_t {
        Slot = 0,
        ImageState = 1,
        SmallCode = 2,
        Frequency0 = 3,
        Placeholder = 4,
        Frequency1 = 5,
        Frequency2 = 6,
        ValuePair = 8,
        DriverOffset2 = 10,
        DriverOffset3 = 11,
        Frequency3 = 12,
    };

    static constexpr BindingWord of(Class bindingClass, uint32_t slot) { return {kTable(bindingClass) | kSlot(slot)}; }
    static constexpr BindingWord inTable(uint32_t table, uint32_t entry) {
        return {kInArgumentTable(true) | kTable(table) | kSlot(entry)};
    }

    constexpr uint32_t slot() const { return kSlot.get(word); }
    constexpr uint32_t table() const { return kTable.get(word); }
    constexpr bool isInArgumentTable() const { return kInArgumentTable.get(word) != 0; }
    constexpr bool is(Class bindingClass) const {
        return !isInArgumentTable() && table() == toUnderlying(bindingClass);
    }
    constexpr bool isPlainSlot() const { return is(Class::Slot); }
    constexpr bool isPlaceholder() const { return is(Class::Placeholder); }

    // The word of the binding `count` slots further in the same table.
    constexpr BindingWord advancedBy(uint32_t count) const { return {kSlot.with(word, slot() + count)}; }

    constexpr bool operator==(const BindingWord&) const = default;

    uint32_t word = 0;
};

struct BindingRecord {
    uint32_t kind = 0;
    BindingWord code;
    uint32_t index = 0;  // doubled for buffers; the first word for driver arguments
    bool written = false;
};

// Kinds of driver argument that more than one table cares about.
namespace DriverArgumentKind {

inline constexpr uint32_t kValuePair = 0x40;
inline constexpr uint32_t kIndirectTextureWrite = 0x5D;
inline constexpr uint32_t kBufferUse = 0x8B;

// The code of these is a texture or a sampler binding, and the value a property of it.
constexpr bool describesTexture(uint32_t kind) {
    return (kind >= 0x0B && kind <= 0x0D) || kind == 0x10 || kind == 0x11 || kind == 0x3E ||
           kind == kIndirectTextureWrite || kind == 0x61;
}
constexpr bool describesSampler(uint32_t kind) { return kind == 0x62 || kind == 0x71; }
constexpr bool describesBufferBounds(uint32_t kind) { return kind == 0x6D || kind == 0x6E; }

}  // namespace DriverArgumentKind

struct LoadRangeRecord {
    uint32_t kind = 0;  // ZVCCodeGenerator::LoadKind
    uint32_t selector = 0;
    uint32_t count = 0;
    uint32_t destination = 0;
    uint32_t start = 0;
};

// The auxiliary function in the reply of a mesh function.
inline constexpr const char* kPassthroughVertexSymbol = "zvc.main.aux.passthrough_vertex";

// Which of a reply's functions is meant.
enum class ReplyFunction : uint8_t { Main, Auxiliary, DeferredAttributes };

const ZVCCodeGenerator::ShaderInfo& shaderInfoOf(const ZVCDeserializedReply&, ReplyFunction);
uint32_t entryOffsetOf(const ZVCDeserializedReply&, ReplyFunction);

struct ProgramBindingsAndDMAList {
    explicit ProgramBindingsAndDMAList(const ZVCDeserializedReply&, ReplyFunction = ReplyFunction::Main);

    uint32_t driverArgumentWords() const { return (driverArgumentBytes + 3) / 4; }

    std::vector<BindingRecord> textures, samplers, buffers, driverArguments;
    uint32_t driverArgumentBytes = 0;
    DynamicLoader::GlobalBindingMasks globalBindings;
    std::vector<LoadRangeRecord> loadRanges;
};

}  // namespace ZVK
