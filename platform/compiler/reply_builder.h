#pragma once

#include <nuvra/data.h>

#include <map>
#include <memory>
#include <optional>

#include "compiler/metadata.h"
#include "compiler/object_file.h"

namespace Platform::CompilerCore {

// A reply before it is written. A test may start from what the compiler made, and change any field.
struct Reply {
    // The ordinals of the sections that symbols and relocations name. They are written even when they are empty.
    enum Ordinal : uint32_t { kCode = 1, kConstants, kStrings, kData, kCommon, kMetadata };

    std::vector<uint8_t> code, constants, strings, data;
    uint64_t commonBytes = 0;
    std::vector<ObjectFile::Symbol> symbols;
    std::vector<ObjectFile::Relocation> codeRelocations, dataRelocations, metadataRelocations;

    ZVCCodeGenerator::BackendMetadataT backend;
    std::optional<ZVCCodeGenerator::BackendMetadataT> auxiliaryBackend;
    std::map<std::string, ZVCCodeGenerator::BackendMetadataT> functionMetadata;  // written as "<name>@md"
    std::optional<ZVCCodeGenerator::SecondMetadataT> second;
    ZVCCodeTranslator::LinkMetadataT link;
    ZVCCodeTranslatorW4::ArchitectureMetadataT architecture;
    std::optional<ZVCStatistics::CountersT> counters;
    std::optional<ZVCStatistics::TelemetryT> telemetry;
    std::optional<ZVCStatistics::TimingT> timing;
    std::string remarks;

    ObjectFile objectFile() const;
    Ref<NVXData> write() const { return makeRef<NVXData>(objectFile().write()); }
};

// The table, made first if it is absent.
template <class Table>
Table& edit(std::unique_ptr<Table>& table) {
    if (!table) table = std::make_unique<Table>();
    return *table;
}

template <class Table>
Table& append(std::vector<std::unique_ptr<Table>>& list) {
    return edit(list.emplace_back());
}

}  // namespace Platform::CompilerCore
