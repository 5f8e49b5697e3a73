#include "compiler/zvka_compile_reply.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/metadata.h"
#include "support/zvks_bytes.h"

using namespace Platform::ObjectFormat;
using ZVK::loadUnaligned;

namespace {

constexpr unsigned kMaxNamedSections = 15;

// The fourteen names, by index.
constexpr std::string_view kSectionNames[kZVCSectionCount] = {
    "__TEXT",           "__TEXT_CONST",          "__TEXT_CSTRING",
    "__DATA",           "__DATA_COMMON",         "__GPU_METADATA",
    "__GPU_METADATA_2", "__GPU_STATS__counters", "__GPU_STATS__telemetry",
    "__GPU_VIDMALIST",  "__GPU_REMARKS_MD",      "__GPU_LD_MD",
    "__GPU_ARCH_LD_MD", "__GPU_STATS_MD",
};

std::string_view textOf(const Name& name) { return {name, strnlen(name, sizeof(Name))}; }

// Whether the field holds exactly `text`, padded with NULs to its full width.
bool is(const Name& name, std::string_view text) {
    return text.size() <= sizeof(Name) && textOf(name) == text &&
           std::all_of(name + text.size(), name + sizeof(Name), [](char c) { return c == '\0'; });
}

std::optional<ZVCSection> sectionNamed(std::string_view text) {
    const auto found = std::ranges::find(kSectionNames, text);
    if (found == std::end(kSectionNames)) return std::nullopt;
    return ZVCSection(found - std::begin(kSectionNames));
}

// What a section of the file becomes.
struct SectionName {
    enum class Kind { Plain, Ignored, Unknown, PrimaryMetadata, HelperMetadata };
    Kind kind;
    ZVCSection name = ZVCSection::Text;
};

SectionName nameOf(const SectionHeader& header) {
    using enum SectionName::Kind;
    const Name& segment = header.segmentName;
    const Name& section = header.sectionName;
    if (is(segment, "__GPU_STATS")) {
        if (is(section, "__counters")) return {Plain, ZVCSection::StatsCounters};
        if (is(section, "__telemetry")) return {Plain, ZVCSection::StatsTelemetry};
    } else if (is(segment, "__DWARF")) {
        return {Ignored};
    } else if (is(segment, "__GPU_METADATA")) {
        return {is(section, "__helpers") ? HelperMetadata : PrimaryMetadata, ZVCSection::Metadata};
    } else if (is(segment, "__TEXT")) {
        if (is(section, "__const")) return {Plain, ZVCSection::TextConst};
        if (is(section, "__cstring")) return {Plain, ZVCSection::TextCString};
        return {Plain, ZVCSection::Text};
    } else if (is(segment, "__DATA")) {
        return {Plain, is(section, "__common") ? ZVCSection::DataCommon : ZVCSection::Data};
    }
    const std::optional<ZVCSection> name = sectionNamed(textOf(segment));
    return name ? SectionName{Plain, *name} : SectionName{Unknown};
}

bool isZeroFilled(const SectionHeader& header) {
    return is(header.segmentName, "__DATA") && is(header.sectionName, "__common");
}

void dumpToStandardError(std::span<const uint8_t> bytes) {
    constexpr size_t kBytesPerLine = 32;
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t start = 0; start < bytes.size(); start += kBytesPerLine) {
        const auto row = bytes.subspan(start, std::min(kBytesPerLine, bytes.size() - start));
        std::string line;
        for (uint8_t byte : row) line += {kDigits[byte >> 4], kDigits[byte & 15], ' '};
        if (row.size() == kBytesPerLine) line += '\n';
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

template <class Root>
const Root* verifiedRoot(std::span<const uint8_t> bytes) {
    // The verifier checks alignment only from the start of what it is given.
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint64_t) != 0) return nullptr;
    if (bytes.empty() || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    return verifier.VerifyBuffer<Root>(nullptr) ? flatbuffers::GetRoot<Root>(bytes.data()) : nullptr;
}

}  // namespace

Relocation ZVCDeserializedReply::Section::relocation(uint32_t index) const {
    return loadUnaligned<Relocation>(relocations + size_t(index) * sizeof(Relocation));
}

bool ZVCDeserializedReply::deserialize(const void* data, size_t size) {
    _buffer = {static_cast<const uint8_t*>(data), size};
    if (!readCommands() || !referencesAreValid()) return false;
    if (!section(ZVCSection::Text) || !section(ZVCSection::Metadata) || symbols(ZVCSection::Text).empty()) return false;
    verifyMetadata();
    return true;
}

bool ZVCDeserializedReply::contains(uint64_t offset, uint64_t size) const {
    return offset <= _buffer.size() && size <= _buffer.size() - offset;
}

bool ZVCDeserializedReply::readCommands() {
    if (!contains(0, sizeof(FileHeader))) return false;
    const auto file = loadUnaligned<FileHeader>(_buffer.data());
    if (file.magic != kMagic) return false;

    uint64_t offset = sizeof file;
    for (uint32_t i = 0; i < file.commandCount; ++i) {
        if (!contains(offset, sizeof(CommandHeader))) return false;
        const auto header = loadUnaligned<CommandHeader>(_buffer.data() + offset);
        if (header.size < sizeof header || !contains(offset, header.size)) return false;

        const auto command = _buffer.subspan(offset, header.size);
        if (header.kind == CommandKind::Segment && !readSegment(command)) return false;
        if (header.kind == CommandKind::SymbolTable && !readSymbolTable(command)) return false;
        if (header.kind == CommandKind::DynamicSymbolTable && !readExternalSymbols(command)) return false;
        offset += header.size;
    }
    return true;
}

bool ZVCDeserializedReply::readSegment(std::span<const uint8_t> command) {
    if (command.size() < sizeof(SegmentCommand)) return false;
    const uint32_t count = loadUnaligned<SegmentCommand>(command.data()).sectionCount;
    const auto headers = command.subspan(sizeof(SegmentCommand));
    if (count > headers.size() / sizeof(SectionHeader)) return false;
    _sectionOffsets.resize(count + 1);

    uint32_t firstOffset = 0;
    unsigned named = 0;
    bool hasPrimaryMetadata = false;
    for (uint32_t ordinal = 1; ordinal <= count && named < kMaxNamedSections; ++ordinal) {
        const auto header = loadUnaligned<SectionHeader>(&headers[(ordinal - 1) * sizeof(SectionHeader)]);
        if (ordinal == 1) firstOffset = header.fileOffset;
        _sectionOffsets[ordinal] = isZeroFilled(header) ? uint32_t(header.address) : header.fileOffset - firstOffset;

        const SectionName chosen = nameOf(header);
        if (chosen.kind == SectionName::Kind::Ignored) continue;
        if (chosen.kind == SectionName::Kind::Unknown) {
            dumpToStandardError(_buffer);
            continue;
        }
        const std::optional<Section> record = locate(header, ordinal);
        if (!record) return false;

        // Helper metadata serves only until a primary section comes; a second primary one is kept apart.
        const ZVCSection name = chosen.name;
        const bool isHelper = chosen.kind == SectionName::Kind::HelperMetadata;
        if (chosen.kind == SectionName::Kind::PrimaryMetadata && std::exchange(hasPrimaryMetadata, true)) {
            _secondaryMetadata = *record;
            _hasSecondaryMetadata = true;
            continue;
        }
        if (!isHelper || !section(name)) _sections[size_t(name)] = *record;
        _ordinalNames.emplace(ordinal, name);
        ++named;
    }
    return true;
}

std::optional<ZVCDeserializedReply::Section> ZVCDeserializedReply::locate(const SectionHeader& header,
                                                                          uint32_t ordinal) const {
    if (header.size == 0) return Section{};
    Section record{.size = header.size, .ordinal = ordinal, .relocationCount = header.relocationCount};
    if (!isZeroFilled(header)) {
        if (!contains(header.fileOffset, header.size)) return std::nullopt;
        record.data = _buffer.data() + header.fileOffset;
    }
    if (header.relocationCount != 0) {
        if (!contains(header.relocationOffset, uint64_t(header.relocationCount) * sizeof(Relocation))) {
            return std::nullopt;
        }
        record.relocations = _buffer.data() + header.relocationOffset;
    }
    return record;
}

bool ZVCDeserializedReply::readSymbolTable(std::span<const uint8_t> command) {
    if (command.size() < sizeof(SymbolTableCommand)) return false;
    const auto table = loadUnaligned<SymbolTableCommand>(command.data());
    if (!contains(table.symbolOffset, uint64_t(table.symbolCount) * sizeof(Symbol))) return false;
    _symbolTable = _buffer.data() + table.symbolOffset;
    _symbolCount = table.symbolCount;
    _stringTableOffset = table.stringOffset;

    for (uint32_t i = 0; i < _symbolCount; ++i) {
        const Symbol entry = symbol(i);
        if (!stringAt(entry.nameOffset)) return false;
        const std::optional<ZVCSection> name = sectionWithOrdinal(entry.section);
        if (name && entry.isDefinedInSection()) {
            _symbolMaps[size_t(*name)].emplace(symbolName(entry), uint32_t(entry.value));
        }
    }
    return true;
}

bool ZVCDeserializedReply::readExternalSymbols(std::span<const uint8_t> command) {
    if (command.size() < sizeof(DynamicSymbolTableCommand)) return false;
    const auto table = loadUnaligned<DynamicSymbolTableCommand>(command.data());
    _externalSymbols = {table.firstExternal, table.externalCount};
    return true;
}

// The linker follows the external range and the relocations into the symbol table.
bool ZVCDeserializedReply::referencesAreValid() const {
    if (uint64_t(_externalSymbols.first) + _externalSymbols.count > _symbolCount) return false;
    for (const Section& record : _sections) {
        for (uint32_t i = 0; i < record.relocationCount; ++i) {
            const Relocation relocation = record.relocation(i);
            if (relocation.isExternal() && relocation.target() >= _symbolCount) return false;
        }
    }
    return true;
}

// FlatBuffers data is aligned from its own start, which a section need not be: such data is read from a copy.
std::span<const uint8_t> ZVCDeserializedReply::aligned(std::span<const uint8_t> bytes) const {
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint64_t) == 0) return bytes;
    auto copy = std::make_shared<std::vector<uint64_t>>((bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(copy->data(), bytes.data(), bytes.size());
    const auto* start = reinterpret_cast<const uint8_t*>(copy->data());
    _alignedCopies.push_back(std::move(copy));
    return {start, bytes.size()};
}

void ZVCDeserializedReply::verifyMetadata() {
    const auto verify = [this]<class Root>(const Root*& root, const Section& record) {
        root = verifiedRoot<Root>(aligned(record.bytes()));
    };
    verify(_backend, section(ZVCSection::Metadata));
    verify(_secondaryBackend, _secondaryMetadata);
    verify(_second, section(ZVCSection::Metadata2));
    verify(_link, section(ZVCSection::LinkMetadata));
    verify(_architecture, section(ZVCSection::ArchitectureMetadata));
    verify(_counters, section(ZVCSection::StatsCounters));
    verify(_telemetry, section(ZVCSection::StatsTelemetry));
    verify(_timing, section(ZVCSection::StatsMetadata));
}

std::optional<std::string_view> ZVCDeserializedReply::stringAt(uint64_t offset) const {
    offset += _stringTableOffset;
    if (offset >= _buffer.size()) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(_buffer.data() + offset);
    const size_t room = _buffer.size() - offset;
    const size_t length = strnlen(start, room);
    if (length == room) return std::nullopt;
    return std::string_view(start, length);
}

std::optional<ZVCSection> ZVCDeserializedReply::sectionWithOrdinal(uint32_t ordinal) const {
    const auto found = _ordinalNames.find(ordinal);
    return found == _ordinalNames.end() ? std::nullopt : std::optional(found->second);
}

uint32_t ZVCDeserializedReply::sectionOffset(uint32_t ordinal) const {
    return ordinal < _sectionOffsets.size() ? _sectionOffsets[ordinal] : 0;
}

std::optional<uint32_t> ZVCDeserializedReply::findSymbol(ZVCSection section, std::string_view name) const {
    const auto found = symbols(section).find(name);
    return found == symbols(section).end() ? std::nullopt : std::optional(found->second);
}

Symbol ZVCDeserializedReply::symbol(uint32_t index) const {
    return loadUnaligned<Symbol>(_symbolTable + size_t(index) * sizeof(Symbol));
}

std::string_view ZVCDeserializedReply::symbolName(const Symbol& entry) const {
    const std::string_view name = stringAt(entry.nameOffset).value_or("");
    return name.empty() ? name : name.substr(1);
}

const ZVCCodeGenerator::BackendMetadata* ZVCDeserializedReply::getBackendMetadataFBPtr(const char* name) const {
    if (!name) return _backend;
    const Section& code = section(ZVCSection::Text);
    const std::optional<uint32_t> value = findSymbol(ZVCSection::Metadata, name);
    if (!value || !code || !section(ZVCSection::Metadata)) return nullptr;

    // A symbol's value counts from the start of the code, whichever section it lies in.
    const uint64_t offset = uint64_t(code.data - _buffer.data()) + *value;
    if (!contains(offset, 0)) return nullptr;
    return verifiedRoot<ZVCCodeGenerator::BackendMetadata>(aligned(_buffer.subspan(offset)));
}

const ZVCCodeGenerator::ShaderInfo& ZVCDeserializedReply::shaderInfo(bool auxiliary) const {
    return ZVCMetadata::orEmpty(ZVCMetadata::orEmpty(backendMetadata(auxiliary)).shader());
}

const ZVCCodeTranslator::FunctionInfo& ZVCDeserializedReply::functionInfo() const {
    return ZVCMetadata::orEmpty(ZVCMetadata::orEmpty(_link).function());
}
