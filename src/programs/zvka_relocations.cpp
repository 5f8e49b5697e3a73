// A module's relocations: reading them from its compile reply, and applying those that concern it alone.
#include <algorithm>
#include <atomic>
#include <optional>

#include "base/state.h"
#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "programs/zvka_link_info.h"
#include "programs/zvka_relocation_site.h"

namespace ZVK::DynamicLoader {
namespace {

using Kind = RelocationKind;
using Record = ZVCDeserializedReply::Relocation;
using Type = Platform::ObjectFormat::RelocationType;

constexpr const char* kTextBaseName = "(__TEXT append base address)";
// Marks a relocation that has no place to patch. Converted to an unsigned offset it becomes the
// largest 64-bit value, which fits in no section, so `siteIn` passes it over.
constexpr int32_t kNoSite = -1;

// Code that needs the address of one of its module's own sections.
struct SectionBase {
    ZVCSection target;
    Type type;
    Kind kind;
    const char* name;
};

// Each pair of target and type occurs once, so a record matches one row at most. A plain address
// of the text is handled as its low half.
constexpr SectionBase kSectionBases[] = {
    {ZVCSection::Text, Type::Address, Kind::TextLow, kTextBaseName},
    {ZVCSection::Text, Type::AddressLow, Kind::TextLow, "(__TEXT append base address lo)"},
    {ZVCSection::Text, Type::AddressHigh, Kind::TextHigh, "(__TEXT append base address hi)"},
    {ZVCSection::TextConst, Type::AddressLow, Kind::ConstantDataLow, "(__TEXT_CONST base address low bits)"},
    {ZVCSection::TextConst, Type::AddressHigh, Kind::ConstantDataHigh, "(__TEXT_CONST base address high bits)"},
    {ZVCSection::TextCString, Type::AddressLow, Kind::StringsLow, "(_TEXT_CSTRING base addr lo bits)"},
    {ZVCSection::TextCString, Type::AddressHigh, Kind::StringsHigh, "(_TEXT_CSTRING base addr hi bits)"},
    {ZVCSection::Data, Type::AddressLow, Kind::DataLow, "(__DATA base address low bits)"},
    {ZVCSection::Data, Type::AddressHigh, Kind::DataHigh, "(__DATA base address hi bits)"},
    {ZVCSection::DataCommon, Type::AddressLow, Kind::CommonDataLow, "(__DATA_COMMON base address low bits)"},
    {ZVCSection::DataCommon, Type::AddressHigh, Kind::CommonDataHigh, "(__DATA_COMMON base address hi bits)"},
};

// Code that reaches a symbol through the global offset table: the site gets the slot's index, and each link fills it.
struct SlotReference {
    Type type;
    Kind site, fill;
    uint32_t bytes;
};

// Types that the reader's switch leaves to its default must have a row here. A call site takes a
// four-byte slot and is filled like a 32-bit one.
constexpr SlotReference kSlotReferences[] = {
    {Type::TableSlot64, Kind::SlotIndex64, Kind::FillSlot64, 8},
    {Type::TableSlot32, Kind::SlotIndex32, Kind::FillSlot32, 4},
    {Type::TableSlot16, Kind::SlotIndex16, Kind::FillSlot16, 2},
    {Type::TableSlotCall, Kind::SlotIndexCall, Kind::FillSlot32, 4},
};

// The comparison depends on the order of the enumerators: whatever lies outside the range from
// `SymbolOffset` to `TableSlotCall` is treated as a plain address.
Type foldedType(const Record& record) {
    return record.type() >= Type::SymbolOffset && record.type() <= Type::TableSlotCall ? record.type() : Type::Address;
}

// Sorts a reply's relocation records into two lists of the link information: internal ones, which
// depend on this module's own addresses and slots, and external ones, which wait for a symbol to
// be resolved.
class RelocationReader {
public:
    RelocationReader(LinkInfo& info, const ZVCDeserializedReply& reply) : _info(info), _reply(reply) {}

    void read() {
        // A code or data record yields at most one external relocation, so the sum covers both
        // sections; those from the metadata may still make the list grow. Widening the first count
        // keeps the addition out of 32 bits.
        _info.external_relocations.reserve(size_t{_reply.section(ZVCSection::Text).relocationCount} +
                                           _reply.section(ZVCSection::Data).relocationCount);
        readSection(ZVCSection::Text, &RelocationReader::readCodeRecord);
        readSection(ZVCSection::Data, &RelocationReader::readDataRecord);
        readSection(ZVCSection::Metadata, &RelocationReader::readMetadataRecord);
    }

private:
    void readSection(ZVCSection name, void (RelocationReader::*readRecord)(const Record&)) {
        const auto& section = _reply.section(name);
        // Records keep the reply's order, on which `patchInternalSites` relies when it compares
        // neighbouring code sites.
        for (uint32_t i = 0; i < section.relocationCount; ++i) (this->*readRecord)(section.relocation(i));
    }

    std::string symbolOf(const Record& record) const {
        return std::string(_reply.symbolName(_reply.symbol(record.target())));
    }

    // Reads the reply's own bytes, not the placed code, so the value is the field before any
    // relocation. A site outside the section, a negative one included, reads as 0.
    uint32_t codeFieldAt(int32_t site) const {
        const auto code = _reply.section(ZVCSection::Text).bytes();
        return rangeFits(uint64_t(site), sizeof(uint32_t), code.size()) ? loadUnaligned<uint32_t>(&code[size_t(site)])
                                                                        : 0;
    }

    void addExternal(Kind kind, const Record& record, int32_t offset) {
        _info.external_relocations.push_back({kind, symbolOf(record), offset});
    }

    void readCodeRecord(const Record& record) {
        if (!record.isExternal()) return readSectionBase(record);
        switch (foldedType(record)) {
            case Type::Address:
                return addExternal(record.isRelative() ? Kind::SymbolSplit : Kind::SymbolLow, record, record.site);
            case Type::AddressLow: return addExternal(Kind::SymbolLow, record, record.site);
            case Type::AddressHigh: return addExternal(Kind::SymbolHigh, record, record.site);
            case Type::SymbolOffset: return;
            default: return readSlotReference(record);
        }
    }

    void readSectionBase(const Record& record) {
        // An ordinal without a known section gives an empty optional, which equals no target, so
        // the record is dropped.
        const std::optional<ZVCSection> target = _reply.sectionWithOrdinal(record.target());
        for (const SectionBase& base : kSectionBases) {
            if (base.target != target || base.type != foldedType(record)) continue;
            _info.internal_relocations.push_back({base.kind, base.name, record.site, codeFieldAt(record.site)});
        }
    }

    void readSlotReference(const Record& record) {
        // The search must succeed because its result is dereferenced unchecked. The unfolded type
        // can be used here, since folded records have already gone to the address case.
        const SlotReference& slot = *std::ranges::find(kSlotReferences, record.type(), &SlotReference::type);
        const uint32_t field = codeFieldAt(record.site);
        _info.got_layout.insert(symbolOf(record), slot.bytes);
        // One reference makes two relocations: this one puts the slot's index into the code, and
        // the external one below has each link fill the slot itself.
        _info.internal_relocations.push_back({slot.site, symbolOf(record), record.site, field});
        // The fill has no code site of its own. Only the 16-bit kind makes use of the offset, to
        // carry the field that the slot index is about to overwrite.
        addExternal(slot.fill, record, slot.fill == Kind::FillSlot16 ? int32_t(field) : kNoSite);
    }

    void readDataRecord(const Record& record) {
        if (!record.isExternal()) {
            if (_reply.sectionWithOrdinal(record.target()) != ZVCSection::Text) return;
            // No original field is kept for data words, because they are reverted by subtracting
            // the text address again.
            _info.internal_relocations.push_back({Kind::TextInData, kTextBaseName, record.site});
        } else if (foldedType(record) == Type::Address) {
            addExternal(Kind::SymbolInData, record, record.site);
        } else if (foldedType(record) == Type::SymbolOffset) {
            addExternal(Kind::SymbolOffsetInData, record, record.site);
        }
    }

    // The sites lie in the metadata's constant data, which a program variant places as its data section.
    void readMetadataRecord(const Record& record) {
        int32_t site = kNoSite;
        if (const auto* constants = _reply.shaderInfo().constantData()) {
            // Rebases the site from the metadata section to the constant data within it: site
            // 0x140 with constants that begin at 0x100 becomes 0x40. Without constant data the
            // relocation keeps `kNoSite`.
            site = int32_t(record.site - (constants->data() - _reply.section(ZVCSection::Metadata).data));
        }
        if (record.isExternal()) return addExternal(Kind::SymbolInData, record, site);
        _info.internal_relocations.push_back({Kind::TextInData, kTextBaseName, site});
    }

    LinkInfo& _info;
    const ZVCDeserializedReply& _reply;
};

// Holds only while the slot index kinds are the first enumerators of `RelocationKind`.
bool isSlotIndex(Kind kind) { return kind <= Kind::SlotIndexCall; }

// Of consecutive relocations of one code site, only the first counts.
template <class VisitCode>
void patchInternalSites(const LinkInfo& info, const BufferView& data, uint64_t addedToData, VisitCode&& visitCode) {
    std::optional<int32_t> lastCodeSite;
    for (const LinkInfo::Relocation& relocation : info.internal_relocations) {
        if (relocation.kind == Kind::TextInData) {
            // The whole aligned 64-bit word is changed, so a site at offset 20 changes the word at
            // 16. The addition wraps, which lets the revert pass a negated address.
            changeSite<uint64_t>(data, alignDown(relocation.offset, 8),
                                 [&](uint64_t word) { return word + addedToData; });
        } else if (lastCodeSite != relocation.offset) {
            // A second visit would read the field that the first has just changed and add an
            // address to it again. Data relocations in between do not reset this.
            lastCodeSite = relocation.offset;
            visitCode(relocation);
        }
    }
}

struct GOTOffsets {
    std::atomic<uint32_t> next_got_offset{kBuiltinStateBytes};
};

}  // namespace

void LinkInfo::readRelocations(const ZVCDeserializedReply& reply) { RelocationReader(*this, reply).read(); }

// Ranges are never reused, so a module's code has the same slot indices in every pipeline's table.
uint32_t LinkInfo::getNextGOTOffset(uint32_t bytes) {
    // A module without slots takes the start of the range and leaves the counter alone.
    if (bytes == 0) return kBuiltinStateBytes;
    // Returns the counter's value before the addition, so after a request for 16 bytes the next
    // caller starts 16 further on. Relaxed order is enough, since only the ranges must be distinct
    // and no other data is published through the counter.
    return Platform::state<GOTOffsets>().next_got_offset.fetch_add(bytes, std::memory_order_relaxed);
}

// Slot indices replace the field, whereas section addresses are added to it. The latter therefore
// need a field that has not been relocated yet.
uint32_t LinkInfo::relocatedField(const Relocation& relocation, uint32_t field, const PlacedSections& at) const {
    switch (relocation.kind) {
        case Kind::SlotIndex64:
        case Kind::SlotIndex32:
        // The index counts units of four bytes, even for 64-bit slots, and the 16-bit kind below
        // counts units of two: byte offset 72 gives 18 here and 36 there.
        case Kind::SlotIndexCall: return slotOffset(relocation.name) >> 2;
        case Kind::SlotIndex16: return slotOffset(relocation.name) >> 1;
        case Kind::ConstantDataLow: return low32(field + at.constantData.gpuAddress);
        // The sum is formed in 64 bits, so a carry reaches the high half: field 0x20 with address
        // 0x1FFFFFFF0 gives 0x200000010, whose halves are 0x10 and 2.
        case Kind::ConstantDataHigh: return high32(field + at.constantData.gpuAddress);
        case Kind::StringsLow: return low32(field + at.strings.gpuAddress);
        case Kind::StringsHigh: return high32(field + at.strings.gpuAddress);
        case Kind::DataLow: return low32(field + at.data.gpuAddress);
        case Kind::DataHigh: return high32(field + at.data.gpuAddress);
        case Kind::CommonDataLow: return low32(field + at.commonData.gpuAddress);
        case Kind::CommonDataHigh: return high32(field + at.commonData.gpuAddress);
        case Kind::TextLow: return low32(field + at.text.gpuAddress);
        case Kind::TextHigh: return field + high32(at.text.gpuAddress);
        default: return field;
    }
}

void LinkInfo::applyInternalRelocations(const PlacedSections& sections) {
    // The range is claimed once and before patching, as the slot indices follow from it. A layout
    // of 12 bytes claims 16, which keeps the next module's range aligned to 8.
    if (got_offset == kUnassignedOffset) got_offset = getNextGOTOffset(alignUp(got_layout.size, 8));
    patchInternalSites(*this, sections.data, sections.text.gpuAddress, [&](const Relocation& relocation) {
        changeSite<uint32_t>(sections.text, relocation.offset,
                             [&](uint32_t field) { return relocatedField(relocation, field, sections); });
    });
}

void LinkInfo::revertInternalRelocations(const PlacedSections& sections) const {
    // Adding the negated address modulo 2^64 takes away what `applyInternalRelocations` added to
    // the data words.
    patchInternalSites(*this, sections.data, -sections.text.gpuAddress, [&](const Relocation& relocation) {
        // Slot indices can stay, since they do not depend on where the code lies and applying them
        // again overwrites the field.
        if (!isSlotIndex(relocation.kind)) writeSite(sections.text, relocation.offset, relocation.unrelocatedField);
    });
}

void LinkInfo::relocateCopy(const PlacedSections& copy) {
    // Reverting first restores the original fields, to which the copy's addresses are then added.
    // Both steps use the copy's text address for the data, so any data word they reach ends as it
    // began.
    revertInternalRelocations(copy.withSharedData());
    applyInternalRelocations(copy.withSharedData());
}

void LinkInfo::applySPIRelocation(std::string_view symbol, uint64_t address, const PlacedSections& sections) const {
    applySPIConstantRelocation(symbol, bytesOf(address), sections);
}

void LinkInfo::applySPIConstantRelocation(std::string_view symbol, std::span<const uint8_t> data,
                                          const PlacedSections& sections) const {
    // A private symbol hides an exported one of the same name. A name found in neither map is
    // ignored.
    const auto& symbols = private_symbols.contains(symbol) ? private_symbols : exported_symbols;
    const auto found = symbols.find(symbol);
    if (found == symbols.end()) return;

    const ExternalSymbolInfo& target = found->second;
    if (target.section != SymbolSection::ConstantData && target.section != SymbolSection::CommonData) return;
    const BufferView& section =
        target.section == SymbolSection::ConstantData ? sections.constantData : sections.commonData;
    // The value is written whole or not at all: eight bytes at offset 12 of a 16-byte section
    // would end at 20, so nothing is stored.
    if (uint8_t* storage = siteIn(section, int64_t(target.offset), data.size())) std::ranges::copy(data, storage);
}

}  // namespace ZVK::DynamicLoader
