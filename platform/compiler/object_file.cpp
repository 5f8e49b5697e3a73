/*
 * An object file is laid out in memory from front to back, with room for its header and commands
 * left blank until the end. Section bytes, relocations, symbols and strings are appended after
 * that room while the section headers collect offsets and addresses, and only then are the
 * commands written over it. The steps depend on each other: relocations hold symbol indexes, so
 * the symbol order must be settled first, and symbol values need the section addresses.
 */
#include "compiler/object_file.h"

#include <algorithm>
#include <cstring>

namespace Platform::CompilerCore {
namespace {

namespace Format = ObjectFormat;

constexpr size_t kSectionAlignment = 8;

class Writer {
public:
    // The headers exist from the start, all zero, because their number fixes the size of the
    // commands and so where the first section goes.
    explicit Writer(const ObjectFile& file) : _file(file), _headers(file.sections.size()) {}

    std::vector<uint8_t> write() {
        orderSymbols();
        // Two sections need 32 + (72 + 2 * 80) + 24 + 24 = 312 bytes here.
        _bytes.resize(sizeof(Format::FileHeader) + commandBytes());
        appendSections();
        appendRelocations();
        const Format::SymbolTableCommand symbolTable = appendSymbols();
        putCommands(symbolTable);
        return std::move(_bytes);
    }

private:
    static bool isLocal(const ObjectFile::Symbol& symbol) { return symbol.linkage == ObjectFile::Linkage::Local; }

    uint32_t segmentBytes() const {
        return uint32_t(sizeof(Format::SegmentCommand) + _headers.size() * sizeof(Format::SectionHeader));
    }

    uint32_t commandBytes() const {
        return segmentBytes() + sizeof(Format::SymbolTableCommand) + sizeof(Format::DynamicSymbolTableCommand);
    }

    // Pads the file with zeros to a multiple of 8 and gives the new end as an offset: 332 becomes
    // 336.
    uint32_t align() {
        _bytes.resize((_bytes.size() + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment);
        return uint32_t(_bytes.size());
    }

    // Overwrites reserved bytes or, at the end, grows the file. It gives the offset just after the
    // value, so that calls can be chained.
    template <class T>
    size_t put(size_t offset, const T& value) {
        _bytes.resize(std::max(_bytes.size(), offset + sizeof value));
        std::memcpy(&_bytes[offset], &value, sizeof value);
        return offset + sizeof value;
    }

    // Gives the number of symbols when the name is not found, and the first match when it occurs
    // twice.
    size_t indexOf(const std::string& name) const {
        return std::ranges::find(_symbols, name, &ObjectFile::Symbol::name) - _symbols.begin();
    }

    // Local symbols, then the run of external ones, then the undefined.
    void orderSymbols() {
        _symbols = _file.symbols;
        _localCount = uint32_t(std::stable_partition(_symbols.begin(), _symbols.end(), isLocal) - _symbols.begin());
        // Counted before the undefined symbols below are added, so those fall outside the external
        // run. Private symbols are in it.
        _externalCount = uint32_t(_symbols.size()) - _localCount;
        for (const auto& section : _file.sections) {
            for (const auto& relocation : section.relocations) {
                if (relocation.symbol.empty() || indexOf(relocation.symbol) != _symbols.size()) continue;
                _symbols.push_back({.name = relocation.symbol, .linkage = ObjectFile::Linkage::Exported});
            }
        }
    }

    // Addresses count from the first section; zero-filled sections get theirs after all the others.
    void appendSections() {
        const uint32_t origin = align();
        for (size_t i = 0; i < _headers.size(); ++i) {
            const ObjectFile::Section& section = _file.sections[i];
            Format::SectionHeader& header = _headers[i];
            // `copy` stops at 16 characters and writes no terminator; the zeroed header pads a
            // shorter name.
            section.name.copy(header.sectionName, sizeof(Format::Name));
            section.segment.copy(header.segmentName, sizeof(Format::Name));
            if (section.zeroFilledSize != 0) continue;
            header.fileOffset = align();
            // With the first section at 312 and 20 bytes long, the next one goes to 336 and has
            // address 24.
            header.address = header.fileOffset - origin;
            header.size = section.bytes.size();
            _bytes.insert(_bytes.end(), section.bytes.begin(), section.bytes.end());
        }
        uint64_t address = align() - origin;
        for (size_t i = 0; i < _headers.size(); ++i) {
            if (_file.sections[i].zeroFilledSize == 0) continue;
            _headers[i].address = address;
            _headers[i].size = _file.sections[i].zeroFilledSize;
            address += _headers[i].size;
        }
    }

    void appendRelocations() {
        for (size_t i = 0; i < _headers.size(); ++i) {
            _headers[i].relocationOffset = align();
            _headers[i].relocationCount = uint32_t(_file.sections[i].relocations.size());
            for (const ObjectFile::Relocation& relocation : _file.sections[i].relocations) {
                uint32_t info = uint32_t(relocation.type) << Format::Relocation::kTypeShift;
                if (relocation.relative) info |= Format::Relocation::kRelative;
                // A call through symbol 3 becomes 0xB8000003: type 11 in the top four bits, the
                // external bit, and the index. The index shares its word with the flags, so it has
                // to stay below 2^24.
                info |= relocation.symbol.empty()
                            ? relocation.section
                            : Format::Relocation::kExternal | uint32_t(indexOf(relocation.symbol));
                put(_bytes.size(), Format::Relocation{relocation.site, info});
            }
        }
    }

    Format::SymbolTableCommand appendSymbols() {
        const uint32_t symbolOffset = align();
        // Offset 0 is an empty string, so the first name starts at 1. With its leading underscore
        // and its terminator `zvc.main` takes 10 bytes, and the next name would start at 11.
        std::string strings(1, '\0');
        for (const ObjectFile::Symbol& symbol : _symbols) {
            Format::Symbol entry{.nameOffset = uint32_t(strings.size()), .section = uint8_t(symbol.section)};
            if (symbol.section != 0) {
                entry.type = Format::Symbol::kInSection;
                // Ordinals count from 1. The value is an address as given by `appendSections`, not
                // a file offset. `at` throws for an ordinal beyond the last section.
                entry.value = _headers.at(symbol.section - 1).address + symbol.offset;
            }
            if (!isLocal(symbol)) entry.type |= Format::Symbol::kExternal;
            if (symbol.linkage == ObjectFile::Linkage::Private) entry.type |= Format::Symbol::kPrivateExternal;
            put(_bytes.size(), entry);
            strings += '_' + symbol.name + '\0';
        }
        const uint32_t stringOffset = uint32_t(_bytes.size());
        _bytes.insert(_bytes.end(), strings.begin(), strings.end());
        return {.header = {Format::CommandKind::SymbolTable, sizeof(Format::SymbolTableCommand)},
                .symbolOffset = symbolOffset,
                .symbolCount = uint32_t(_symbols.size()),
                .stringOffset = stringOffset,
                .stringBytes = uint32_t(strings.size())};
    }

    // The symbol table follows the segment, since a reader files symbols under the sections that it has seen.
    void putCommands(const Format::SymbolTableCommand& symbolTable) {
        // The commands written from here on must add up to `commandBytes`, or the last would run
        // into the first section.
        size_t at =
            put(0, Format::FileHeader{.magic = Format::kMagic, .commandCount = 3, .commandBytes = commandBytes()});
        at = put(at, Format::SegmentCommand{.header = {Format::CommandKind::Segment, segmentBytes()},
                                            .sectionCount = uint32_t(_headers.size())});
        for (const Format::SectionHeader& header : _headers) at = put(at, header);
        at = put(at, symbolTable);
        put(at, Format::DynamicSymbolTableCommand{
                    .header = {Format::CommandKind::DynamicSymbolTable, sizeof(Format::DynamicSymbolTableCommand)},
                    .localCount = _localCount,
                    .firstExternal = _localCount,
                    .externalCount = _externalCount});
    }

    const ObjectFile& _file;
    std::vector<Format::SectionHeader> _headers;
    std::vector<ObjectFile::Symbol> _symbols;
    uint32_t _localCount = 0, _externalCount = 0;
    std::vector<uint8_t> _bytes;
};

}  // namespace

std::vector<uint8_t> ObjectFile::write() const { return Writer(*this).write(); }

}  // namespace Platform::CompilerCore
