/*
 * Turns a reply into an object file: code and data are copied as they are, and the metadata tables
 * are packed into FlatBuffers first. The first six sections are added in the order of the ordinals
 * that symbols and relocations use. The optional sections come after them, so leaving one out
 * shifts none of those numbers.
 */
#include "compiler/reply_builder.h"

namespace Platform::CompilerCore {
namespace {

template <class Root>
std::vector<uint8_t> pack(const Root& root) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Root::TableType::Pack(builder, &root));
    // The bytes are copied because the builder frees its buffer on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace

ObjectFile Reply::objectFile() const {
    ObjectFile file{.symbols = symbols};
    file.add({.segment = "__TEXT", .name = "__text", .bytes = code, .relocations = codeRelocations});
    file.add({.segment = "__TEXT", .name = "__const", .bytes = constants});
    file.add({.segment = "__TEXT", .name = "__cstring", .bytes = strings});
    file.add({.segment = "__DATA", .name = "__data", .bytes = data, .relocations = dataRelocations});
    file.add({.segment = "__DATA", .name = "__common", .zeroFilledSize = commonBytes});

    std::vector<uint8_t> metadata = pack(backend);
    for (const auto& [name, function] : functionMetadata) {
        // FlatBuffers aligns fields from the start of their buffer, so each table begins at a
        // multiple of 8: 61 bytes grow to 64, and the symbol gets offset 64.
        metadata.resize((metadata.size() + 7) / 8 * 8);
        file.symbols.push_back({name + "@md", kMetadata, metadata.size()});
        const std::vector<uint8_t> bytes = pack(function);
        metadata.insert(metadata.end(), bytes.begin(), bytes.end());
    }
    file.add({.segment = "__GPU_METADATA", .name = "__main", .bytes = metadata, .relocations = metadataRelocations});

    if (auxiliaryBackend) file.add({"__GPU_METADATA", "__auxiliary", pack(*auxiliaryBackend)});
    if (second) file.add({"__GPU_METADATA_2", "__main", pack(*second)});
    file.add({"__GPU_LD_MD", "__main", pack(link)});
    file.add({"__GPU_ARCH_LD_MD", "__main", pack(architecture)});
    if (counters) file.add({"__GPU_STATS", "__counters", pack(*counters)});
    if (telemetry) file.add({"__GPU_STATS", "__telemetry", pack(*telemetry)});
    if (timing) file.add({"__GPU_STATS_MD", "__main", pack(*timing)});
    if (!remarks.empty()) file.add({"__GPU_REMARKS_MD", "__main", {remarks.begin(), remarks.end()}});
    return file;
}

}  // namespace Platform::CompilerCore
