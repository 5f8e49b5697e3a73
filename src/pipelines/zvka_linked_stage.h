// The linking of one pipeline stage: compute, vertex, fragment, tile, object or mesh.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "pipelines/zvka_function_handle.h"
#include "programs/zvka_dynamic_library.h"
#include "programs/zvka_dynamic_loader.h"

namespace ZVK {

class ProgramVariant;

// What a pipeline descriptor asks to have linked to a stage.
struct StageLinkInputs {
    const NVXLinkedFunctions& linkedFunctions;
    std::span<const Ref<NVXDynamicLibrary>> libraries;
    std::span<const NVXRelocation> relocations;  // of the stage's function
};

struct StageLinkOptions {
    bool supportsIndirectCommandBuffers = false;
    DynamicLoader::DynamicLibraryFilter* filter = nullptr;
    // For fragment stages. The caller keeps the framebuffer libraries placed.
    const DylibBuiltinState::MainBuiltinPsoState* builtinState = nullptr;
    std::span<const DynamicLoader::ModuleInfo> framebufferModules;
};

// What a pipeline keeps for each of its stages, whether or not the stage is ever linked. It holds a use of every
// library, also after a failure. A message is written only when the loader fails; `error` may be null.
class LinkedStage {
public:
    // A new pipeline: seed, link if that is needed, then make the handles.
    void seed(const ProgramVariant&, uint32_t maxCallStackDepth);
    // Imports are among the variant's relocations, so a stage that imports anything is linked, and an import that no
    // library exports fails the link.
    static bool needsLinking(const ProgramVariant&, const StageLinkInputs&);
    bool link(ProgramVariant&, const StageLinkInputs&, const StageLinkOptions&, std::string* error);
    void constructVisibleFunctionHandles(const ProgramVariant&, const NVXLinkedFunctions&);

    // A derived pipeline, which shares its source's variant: derive, merge any functions, then load incrementally.
    void deriveFrom(const LinkedStage& source);
    // False, with no use taken, when one of the functions is absent or has not been compiled apart.
    bool mergeAndInsertAdditionalBinaryLinkedFunctions(NVXDevice&, std::span<const Ref<NVXFunction>>);
    bool incrementalLoad(const ProgramVariant&, const LinkedStage& source, const StageLinkOptions&, std::string* error);

    // A clone: seed, then link the cloned variant with copies of the source's libraries. Of the options, only those
    // for fragment stages count.
    void linkCopyOf(ProgramVariant& clone, const LinkedStage& source, const StageLinkOptions& = {});
    // For cloning the source's function tables. The clone itself has no handles.
    CloneHandleMap cloneHandles(const ProgramVariant& clone, const LinkedStage& source,
                                const ProgramVariant& sourceVariant) const;

    // Calls `visit` with the `KervoNuvraBareResource&` of each table and library section.
    template <class Visit>
    void enumResources(Visit&& visit) const {
        if (loader_runtime_state.got) visit(*loader_runtime_state.got->resource());
        if (loader_runtime_state.global_constructors) visit(*loader_runtime_state.global_constructors->resource());
        for (const DynamicLibraryUse& library : dylib_resources) library->enumResources(visit);
    }

    DynamicLoader::RuntimeState loader_runtime_state;
    std::vector<DynamicLibraryUse> dylib_resources;
    FunctionHandleMap function_handle_map;

private:
    struct AddedLibrary {
        DynamicLibraryUse use;
        std::vector<NVXRelocation> relocations;
    };

    static AddedLibrary use(const NVXDynamicLibrary&);
    bool loadAfresh(ProgramVariant&, const StageLinkOptions&, std::string* error);
    bool load(const ProgramVariant&, const LinkedStage& base, const StageLinkOptions&, std::string* error);
    uint64_t addressInCopy(const ZVKW9XFamilyFunctionHandle&) const;

    std::vector<AddedLibrary> _added;  // the next load takes them
};

}  // namespace ZVK
