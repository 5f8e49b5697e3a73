#include "pipelines/zvka_linked_stage.h"

#include <algorithm>

#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "programs/zvka_program_variant.h"

namespace ZVK {

using DynamicLoader::LinkInfo;
using DynamicLoader::ModuleInfo;

void LinkedStage::seed(const ProgramVariant& variant, uint32_t maxCallStackDepth) {
    const FunctionFigures& function = variant.figures();
    DynamicLoader::RuntimeState& state = loader_runtime_state;
    state.max_call_stack_depth = maxCallStackDepth;
    state.max_temporary_register_count = function.temporaryRegisterCount;
    state.mxu_operand_gpr_bytes = function.scratchReadBytes;
    state.mxu_accumulator_gpr_bytes = function.scratchWriteBytes;

    // The compiler's figures cover the calls within the program, so a call level adds nothing until a link says so.
    state.total_spill_buffer_bytes = state.base_spill_buffer_bytes = function.spillBytes;
    state.max_spill_per_function_bytes = state.max_ipr_per_function_bytes = 0;
    state.base_ipr_buffer_bytes = function.interfaceRegisterBytes;
    // Counting the entry point at every level only reserves more than is needed.
    state.total_ipr_buffer_bytes = function.interfaceRegisterBytes * maxCallStackDepth + state.base_ipr_buffer_bytes;

    state.max_lm_spill_size = variant.stateLoad().localMemorySpillBytes;
    state.max_sgpr_lm_size = variant.stateLoad().scalarRegisterLocalMemoryBytes;
    state.ray_ifb_payload_variants = function.scratchAreaBytes;
    state.has_side_effects = function.hasSideEffects;
    state.uses_dpg = function.needsFastIntegerDivide;
    state.reads_tgsrs = function.readsThreadgroupSystemRegisters;
    state.has_texture_stores = function.hasTextureStores;
    state.global_binding_table_layout.sampler_state_registers_count = function.samplerSlotsEnd;
}

bool LinkedStage::needsLinking(const ProgramVariant& variant, const StageLinkInputs& inputs) {
    const NVXLinkedFunctions& linked = inputs.linkedFunctions;
    return !linked.functions.empty() || !linked.privateFunctions.empty() || !linked.binaryFunctions.empty() ||
           variant.linkInfo().hasRelocations() || !inputs.relocations.empty();
}

LinkedStage::AddedLibrary LinkedStage::use(const NVXDynamicLibrary& library) {
    return {DynamicLibraryUse(ZVKW9XFamilyDynamicLibrary::implOf(library)), library.relocations()};
}

bool LinkedStage::link(ProgramVariant& variant, const StageLinkInputs& inputs, const StageLinkOptions& options,
                       std::string* error) {
    for (const Ref<NVXDynamicLibrary>& library : inputs.libraries) _added.push_back(use(*library));
    for (const Ref<NVXFunction>& function : inputs.linkedFunctions.binaryFunctions) {
        const auto library = ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function);
        if (!library) continue;
        library->setRelocations(function->relocations());
        _added.push_back(use(*library));
    }
    applySPIRelocations(variant.moduleInfo(), inputs.relocations);
    return loadAfresh(variant, options, error);
}

void LinkedStage::constructVisibleFunctionHandles(const ProgramVariant& variant, const NVXLinkedFunctions& linked) {
    function_handle_map.constructVisibleFunctionHandles(variant.device().object(), linked, variant.visibleFunctions());
}

void LinkedStage::deriveFrom(const LinkedStage& source) {
    loader_runtime_state = source.loader_runtime_state;
    dylib_resources = source.dylib_resources;
    function_handle_map.inheritHandles(source.function_handle_map);
}

bool LinkedStage::mergeAndInsertAdditionalBinaryLinkedFunctions(NVXDevice& device,
                                                                std::span<const Ref<NVXFunction>> functions) {
    std::vector<AddedLibrary> merged;
    for (const Ref<NVXFunction>& function : functions) {
        const auto library = function ? ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function) : nullptr;
        if (!library) return false;
        merged.push_back(use(*library));
        if (!function_handle_map.insertBinaryFunction(device, function, *library)) return false;
    }
    std::ranges::move(merged, std::back_inserter(_added));
    return true;
}

bool LinkedStage::incrementalLoad(const ProgramVariant& variant, const LinkedStage& source,
                                  const StageLinkOptions& options, std::string* error) {
    return load(variant, source, options, error);
}

void LinkedStage::linkCopyOf(ProgramVariant& clone, const LinkedStage& source, const StageLinkOptions& options) {
    for (const DynamicLibraryUse& library : source.dylib_resources) _added.push_back({library.privateCopy()});
    // The same modules have linked before, so there is no failure to report.
    loadAfresh(clone,
               {.supportsIndirectCommandBuffers = true,
                .builtinState = options.builtinState,
                .framebufferModules = options.framebufferModules},
               nullptr);
}

bool LinkedStage::loadAfresh(ProgramVariant& variant, const StageLinkOptions& options, std::string* error) {
    const bool linked = load(variant, *this, options, error);
    variant.updateObjectCopy();
    return linked;
}

// A link on top of another stage patches neither the variant nor the inherited libraries.
bool LinkedStage::load(const ProgramVariant& variant, const LinkedStage& base, const StageLinkOptions& options,
                       std::string* error) {
    std::vector<ModuleInfo> modules{variant.moduleInfo()};
    for (const DynamicLibraryUse& library : dylib_resources) modules.push_back(library->moduleInfo());
    const size_t firstToPlace = &base == this ? 0 : modules.size();
    modules.insert(modules.end(), options.framebufferModules.begin(), options.framebufferModules.end());
    for (AddedLibrary& library : std::exchange(_added, {})) {
        modules.push_back(library.use->moduleInfo());
        applySPIRelocations(modules.back(), library.relocations);
        dylib_resources.push_back(std::move(library.use));
    }

    const DynamicLoader::EntryPointInfo entryPoint{&loader_runtime_state, &base.loader_runtime_state};
    return DynamicLoader::load(variant.device().heaps(),
                               {.modules = modules,
                                .modulesToPlace = std::span(modules).subspan(firstToPlace),
                                .entryPoints = {&entryPoint, 1},
                                .extraThreadLocalBytes = variant.figures().frameBytes,
                                .filter = options.filter,
                                .allocateFromIndirectHeap = options.supportsIndirectCommandBuffers,
                                .builtinState = options.builtinState},
                               error);
}

CloneHandleMap LinkedStage::cloneHandles(const ProgramVariant& clone, const LinkedStage& source,
                                         const ProgramVariant& sourceVariant) const {
    NVXDevice& device = clone.device().object();
    const uint64_t codeMove = clone.code().gpuAddress - sourceVariant.code().gpuAddress;
    const bool intersectionHandlesAreAddresses = device.capabilities().requiresRaytracingEmulation;
    // Only the entries of visible and intersection tables are code addresses. The function's type says which it is: a
    // handle of any other function has the intersection kind too.
    const auto isMoved = [&](NVXFunctionType type) {
        return type == NVXFunctionType::Visible ||
               (type == NVXFunctionType::Intersection && intersectionHandlesAreAddresses);
    };

    CloneHandleMap clones;
    source.function_handle_map.forEachHandle([&](const NVXFunction& function,
                                                 const ZVKW9XFamilyFunctionHandle& handle) {
        if (!isMoved(function.functionType())) return;
        const auto [type, value] = ZVKW9XFamilyFunctionHandle::implOf(handle);
        const bool isInProgram = sourceVariant.visibleFunctions().getVisibleFunctionOffset(handle.name().c_str()) !=
                                 VisibleFunctionsMap::kNotFound;
        const uint64_t moved = isInProgram ? value + codeMove : addressInCopy(handle);
        if (moved == LinkInfo::kNoSuchSymbol) return;
        clones.try_emplace(
            value, makeRef<ZVKW9XFamilyFunctionHandle>(FunctionHandle{type, moved}, handle.name(), &device, nullptr));
    });
    return clones;
}

uint64_t LinkedStage::addressInCopy(const ZVKW9XFamilyFunctionHandle& handle) const {
    if (!handle.library()) return LinkInfo::kNoSuchSymbol;
    const uint32_t wanted = ZVKW9XFamilyDynamicLibrary::implOf(*handle.library())->functionId();
    const auto copy = std::ranges::find_if(
        dylib_resources, [&](const DynamicLibraryUse& library) { return library->functionId() == wanted; });
    return copy == dylib_resources.end() ? LinkInfo::kNoSuchSymbol : (*copy)->addressOfFunction(handle.name());
}

}  // namespace ZVK
