// Readings of a reply that several stages share. For .cpp files only, as the metadata headers are large.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "programs/zvka_varying_table.h"

namespace ZVK {

inline uint32_t threadgroupMemoryWordsOf(const ZVCDeserializedReply& reply) {
    using ZVCMetadata::orEmpty;
    return orEmpty(orEmpty(reply.backendMetadata()).dispatch()).threadgroupMemoryWords();
}

inline std::array<uint32_t, 3> dimensionsOf(const ZVCCodeTranslator::Extent* extentOrNull) {
    const auto& extent = ZVCMetadata::orEmpty(extentOrNull);
    return {extent.x(), extent.y(), extent.z()};
}

inline bool hasVaryingsBesidesLinear(const ZVCCodeTranslator::VaryingCounts& counts) {
    return counts.smooth() || counts.flat() || counts.smoothHalf() || counts.flatHalf() || counts.linearHalf() ||
           counts.perPrimitive() || counts.perPrimitiveHalf();
}

// Of a vertex or mesh table, without the built-in outputs. The later of two equal names holds.
template <class StageTable>
OutputLocations namedOutputLocations(const StageTable& stage) {
    OutputLocations locations;
    const auto& outputs = ZVCMetadata::orEmpty(stage.outputs());
    for (uint32_t i = ZVCCodeTranslator::kBuiltinOutputCount; i < outputs.size(); ++i) {
        const std::string_view name = ZVCMetadata::orEmpty(outputs[i]->name());
        if (!name.empty()) locations[std::string(name)] = outputs[i]->location();
    }
    return locations;
}

}  // namespace ZVK
