// The GPU code linker: it resolves the references between the placed modules of one pipeline stage.
#pragma once

#include <nuvra/library.h>

#include <array>
#include <span>
#include <string>
#include <unordered_set>

#include "programs/zvka_link_info.h"
#include "programs/zvka_runtime_state.h"

namespace ZVK::DylibBuiltinState {

// What a fragment stage's stateless framebuffer code reads at the start of the global offset table.
struct MainBuiltinPsoState {
    std::array<uint32_t, 2> builtinWords{};
    std::array<uint64_t, 16> framebufferFunctions{};  // for each render target, the reader and then the writer
    std::array<uint16_t, 8> tileBufferOffsets{};
};
static_assert(sizeof(MainBuiltinPsoState) == DynamicLoader::kBuiltinStateBytes);

}  // namespace ZVK::DylibBuiltinState

namespace ZVK::DynamicLoader {

// The modules whose symbols a link used.
class DynamicLibraryFilter {
public:
    void add(const LinkInfo* moduleIdentity) { _modules.insert(moduleIdentity); }
    NVXDynamicLibraries newFilteredLinkedDynamicLibraries(const NVXDynamicLibraries&) const;

private:
    std::unordered_set<const LinkInfo*> _modules;
};

// A fresh link fills its base state itself; one that adds modules to a linked stage fills another.
struct EntryPointInfo {
    bool isFresh() const { return state == base; }

    RuntimeState* state;
    const RuntimeState* base;
};

struct LoadRequest {
    // Of those that export one name, the first defines it.
    std::span<const ModuleInfo> modules;
    // The ones to patch: all of them, or those that are added to a linked stage.
    std::span<const ModuleInfo> modulesToPlace;
    // At least one. They share the first one's tables.
    std::span<const EntryPointInfo> entryPoints;
    uint32_t extraThreadLocalBytes = 0;
    DynamicLibraryFilter* filter = nullptr;
    bool allocateFromIndirectHeap = false;
    const DylibBuiltinState::MainBuiltinPsoState* builtinState = nullptr;
    // What to look for in place of a name that no module exports.
    const NameMap<std::string>* renamings = nullptr;
};

// After a failure nothing has been patched, but the states may hold new figures and tables. `error` may be null, and is
// written only on failure.
bool load(W9X::HeapSet&, const LoadRequest&, std::string* error);

}  // namespace ZVK::DynamicLoader
