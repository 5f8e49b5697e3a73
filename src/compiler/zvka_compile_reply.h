#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/object_format.h"

// Whoever reads these tables includes "compiler/metadata.h".
namespace ZVCCodeGenerator {
struct BackendMetadata;
struct SecondMetadata;
struct ShaderInfo;
}  // namespace ZVCCodeGenerator
namespace ZVCCodeTranslator {
struct FunctionInfo;
struct LinkMetadata;
}  // namespace ZVCCodeTranslator
namespace ZVCCodeTranslatorW4 {
struct ArchitectureMetadata;
}
namespace ZVCStatistics {
struct Counters;
struct Telemetry;
struct Timing;
}  // namespace ZVCStatistics

enum class ZVCSection : uint8_t {
    Text,
    TextConst,
    TextCString,
    Data,
    DataCommon,
    Metadata,
    Metadata2,
    StatsCounters,
    StatsTelemetry,
    VIDMAList,
    Remarks,
    LinkMetadata,
    ArchitectureMetadata,
    StatsMetadata,
};
inline constexpr size_t kZVCSectionCount = 14;

// The compiler's answer, parsed in place. Everything that it hands out points into the caller's buffer, which must
// outlive it, except metadata that does not start on an 8-byte address: that is read from copies that the reply owns.
// All of it has been checked to lie inside the buffer.
class ZVCDeserializedReply {
public:
    using Symbol = Platform::ObjectFormat::Symbol;
    using Relocation = Platform::ObjectFormat::Relocation;
    using SymbolMap = std::unordered_map<std::string_view, uint32_t>;

    struct Section {
        explicit operator bool() const { return size != 0; }
        std::span<const uint8_t> bytes() const { return {data, data ? size : 0}; }
        Relocation relocation(uint32_t index) const;

        const uint8_t* data = nullptr;  // null for the zero-filled section, which has only a size
        uint64_t size = 0;
        uint32_t ordinal = 0;
        const uint8_t* relocations = nullptr;
        uint32_t relocationCount = 0;
    };

    struct SymbolRange {
        uint32_t first = 0, count = 0;
    };

    // Called once. True when the reply is usable.
    bool deserialize(const void* data, size_t size);

    std::span<const uint8_t> buffer() const { return _buffer; }

    // Empty when the reply has no such section, or one without bytes.
    const Section& section(ZVCSection name) const { return _sections[size_t(name)]; }
    const Section& secondaryMetadataSection() const { return _secondaryMetadata; }
    bool hasSecondaryMetadata() const { return _hasSecondaryMetadata; }
    std::optional<ZVCSection> sectionWithOrdinal(uint32_t ordinal) const;
    uint32_t sectionOffset(uint32_t ordinal) const;  // from the start of the code; 0 for an unknown ordinal

    // Names come without their leading character.
    const SymbolMap& symbols(ZVCSection name) const { return _symbolMaps[size_t(name)]; }
    std::optional<uint32_t> findSymbol(ZVCSection, std::string_view name) const;
    uint32_t symbolCount() const { return _symbolCount; }
    Symbol symbol(uint32_t index) const;
    std::string_view symbolName(const Symbol&) const;
    SymbolRange externalSymbols() const { return _externalSymbols; }

    // The metadata of a symbol such as "name@md", or with no name that of the whole reply. Null when it is absent or
    // damaged.
    const ZVCCodeGenerator::BackendMetadata* getBackendMetadataFBPtr(const char* name) const;

    // The roots of the metadata sections; null when absent or damaged. `ZVCMetadata::orEmpty` reads those as zeros.
    const ZVCCodeGenerator::BackendMetadata* backendMetadata(bool auxiliary = false) const {
        return auxiliary ? _secondaryBackend : _backend;
    }
    const ZVCCodeGenerator::SecondMetadata* secondMetadata() const { return _second; }
    const ZVCCodeTranslator::LinkMetadata* linkMetadata() const { return _link; }
    const ZVCCodeTranslatorW4::ArchitectureMetadata* architectureMetadata() const { return _architecture; }
    const ZVCStatistics::Counters* counters() const { return _counters; }
    const ZVCStatistics::Telemetry* telemetry() const { return _telemetry; }
    const ZVCStatistics::Timing* timing() const { return _timing; }

    // The two tables that everyone reads. Absent ones are empty.
    const ZVCCodeGenerator::ShaderInfo& shaderInfo(bool auxiliary = false) const;
    const ZVCCodeTranslator::FunctionInfo& functionInfo() const;

private:
    bool contains(uint64_t offset, uint64_t size) const;
    bool readCommands();
    bool readSegment(std::span<const uint8_t> command);
    bool readSymbolTable(std::span<const uint8_t> command);
    bool readExternalSymbols(std::span<const uint8_t> command);
    std::optional<Section> locate(const Platform::ObjectFormat::SectionHeader&, uint32_t ordinal) const;
    std::optional<std::string_view> stringAt(uint64_t offset) const;
    bool referencesAreValid() const;
    void verifyMetadata();
    std::span<const uint8_t> aligned(std::span<const uint8_t>) const;

    std::span<const uint8_t> _buffer;
    std::array<Section, kZVCSectionCount> _sections;
    Section _secondaryMetadata;
    bool _hasSecondaryMetadata = false;
    std::array<SymbolMap, kZVCSectionCount> _symbolMaps;
    std::unordered_map<uint32_t, ZVCSection> _ordinalNames;
    std::vector<uint32_t> _sectionOffsets;
    const uint8_t* _symbolTable = nullptr;
    uint32_t _stringTableOffset = 0;
    uint32_t _symbolCount = 0;
    SymbolRange _externalSymbols;

    const ZVCCodeGenerator::BackendMetadata* _backend = nullptr;
    const ZVCCodeGenerator::BackendMetadata* _secondaryBackend = nullptr;
    const ZVCCodeGenerator::SecondMetadata* _second = nullptr;
    const ZVCCodeTranslator::LinkMetadata* _link = nullptr;
    const ZVCCodeTranslatorW4::ArchitectureMetadata* _architecture = nullptr;
    const ZVCStatistics::Counters* _counters = nullptr;
    const ZVCStatistics::Telemetry* _telemetry = nullptr;
    const ZVCStatistics::Timing* _timing = nullptr;
    // Shared, so that a copy of the reply still reads them.
    mutable std::vector<std::shared_ptr<const std::vector<uint64_t>>> _alignedCopies;
};
