#pragma once

#include <string>
#include <vector>

#include "compiler/object_format.h"

namespace Platform::CompilerCore {

// Writes an object file of one segment command. It checks nothing, so tests can make odd files with it.
struct ObjectFile {
    enum class Linkage { Local, Exported, Private };

    struct Relocation {
        int32_t site = 0;
        ObjectFormat::RelocationType type = ObjectFormat::RelocationType::Address;
        std::string symbol;    // one that is not defined becomes an undefined symbol
        uint32_t section = 0;  // the target's ordinal, when there is no symbol
        bool relative = false;
    };

    struct Section {
        std::string segment, name;
        std::vector<uint8_t> bytes;
        uint64_t zeroFilledSize = 0;  // in place of bytes
        std::vector<Relocation> relocations;
    };

    struct Symbol {
        std::string name;
        uint32_t section = 0;  // its ordinal; 0 for an undefined symbol
        uint64_t offset = 0;   // in that section
        Linkage linkage = Linkage::Local;
    };

    // Gives the section's ordinal.
    uint32_t add(Section section) {
        sections.push_back(std::move(section));
        return uint32_t(sections.size());
    }

    std::vector<uint8_t> write() const;

    std::vector<Section> sections;  // the code comes first
    std::vector<Symbol> symbols;
};

}  // namespace Platform::CompilerCore
