// The 64-bit object file in which the compiler answers. Little-endian throughout.
#pragma once

#include <cstdint>

namespace Platform::ObjectFormat {

inline constexpr uint32_t kMagic = 0xFEEDFACF;

struct FileHeader {
    uint32_t magic, processorType, processorSubtype, fileType;
    uint32_t commandCount, commandBytes, flags, reserved;
};
static_assert(sizeof(FileHeader) == 32);

enum class CommandKind : uint32_t { SymbolTable = 2, DynamicSymbolTable = 11, Segment = 25 };

struct CommandHeader {
    CommandKind kind;
    uint32_t size;  // with this header, and with a segment's section headers
};

struct SymbolTableCommand {
    CommandHeader header;
    uint32_t symbolOffset, symbolCount, stringOffset, stringBytes;
};

struct DynamicSymbolTableCommand {
    CommandHeader header;
    uint32_t firstLocal, localCount;
    uint32_t firstExternal, externalCount;
};

// Padded with zeros, and unterminated when it is 16 characters long.
using Name = char[16];

struct SegmentCommand {
    CommandHeader header;
    Name name;
    uint64_t address, size, fileOffset, fileSize;
    uint32_t maximumProtection, initialProtection, sectionCount, flags;
};
static_assert(sizeof(SegmentCommand) == 72);

struct SectionHeader {
    Name sectionName, segmentName;
    uint64_t address, size;
    uint32_t fileOffset, alignment, relocationOffset, relocationCount, flags, reserved[3];
};
static_assert(sizeof(SectionHeader) == 80);

struct Symbol {
    static constexpr uint8_t kExternal = 0x01;
    static constexpr uint8_t kInSection = 0x0E;
    static constexpr uint8_t kPrivateExternal = 0x10;

    bool isDefinedInSection() const { return (type & kInSection) == kInSection; }
    bool isPrivateExternal() const { return (type & kPrivateExternal) != 0; }

    uint32_t nameOffset;  // the name has one extra leading character
    uint8_t type;
    uint8_t section;  // counted from 1
    uint16_t description;
    uint64_t value;
};
static_assert(sizeof(Symbol) == 16);

// The types that are not listed behave as `Address`.
enum class RelocationType : uint8_t {
    Address = 0,
    SymbolOffset = 5,
    AddressLow = 6,
    AddressHigh = 7,
    TableSlot64 = 8,
    TableSlot32 = 9,
    TableSlot16 = 10,
    TableSlotCall = 11,
};

struct Relocation {
    static constexpr uint32_t kRelative = 1u << 24;
    static constexpr uint32_t kExternal = 1u << 27;
    static constexpr unsigned kTypeShift = 28;

    uint32_t target() const { return info & 0xFFFFFF; }  // a symbol's index if external, else a section's ordinal
    bool isRelative() const { return (info & kRelative) != 0; }
    bool isExternal() const { return (info & kExternal) != 0; }
    RelocationType type() const { return RelocationType(info >> kTypeShift); }

    int32_t site;  // offset in its section
    uint32_t info;
};
static_assert(sizeof(Relocation) == 8);

}  // namespace Platform::ObjectFormat
