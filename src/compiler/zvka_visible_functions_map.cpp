#include "compiler/zvka_visible_functions_map.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"

using ZVCMetadata::orEmpty;

void VisibleFunctionsMap::populate(const ZVCDeserializedReply& reply, uint64_t base) {
    for (const auto* function : orEmpty(reply.functionInfo().visibleFunctions())) {
        if (function->name()) _addresses[function->name()->str()] = base + function->offset();
    }
}

uint64_t VisibleFunctionsMap::getVisibleFunctionOffset(const char* name) const {
    const auto found = name ? _addresses.find(name) : _addresses.end();
    return found == _addresses.end() ? kNotFound : found->second;
}
