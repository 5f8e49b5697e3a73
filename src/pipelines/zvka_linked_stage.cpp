#include "pipelines/zvka_linked_stage.h"

#include <nuvra/device.h>

#include <algorithm>

#include "compiler/zvka_visible_functions_map.h"
#include "device/core/zvka_device.h"

namespace ZVK {

using DynamicLoader::LinkInfo;
using DynamicLoader::ModuleInfo;

void LinkedStage::seed(const StageFigures& program, uint32_t maxCallStackDepth) {
    DynamicLoader::RuntimeState& state = loader_runtime_state;
    state.max_call_stack_depth = maxCallStackDepth;
    state.max_temporary_register_count = program.temporaryRegisterCount;
    state.mxu_operand_gpr_bytes = program.matrixOperandBytes;
    state.mxu_accumulator_gpr_bytes = program.matrixAccumulatorBytes;

    state.base_spill_buffer_bytes = program.baseSpillBytes;
    state.max_spill_per_function_bytes = program.spillBytesWithOneCall - program.baseSpillBytes;
    state.total_spill_buffer_bytes = state.max_spill_per_function_bytes * maxCallStackDepth + program.baseSpillBytes;

    // The total counts the entry point's share at every level, which only reserves more than is needed.
    state.base_ipr_buffer_bytes = program.baseIPRBytes;
    state.max_ipr_per_function_bytes = program.iprBytesWithOneCall - program.baseIPRBytes;
    state.total_ipr_buffer_bytes = program.iprBytesWithOneCall * maxCallStackDepth + program.baseIPRBytes;

    state.max_lm_spill_size = program.localMemorySpillBytes;
    state.max_sgpr_lm_size = program.scalarLocalMemoryBytes;
    state.ray_ifb_payload_variants = program.rayPayloadVariants;
    state.has_side_effects = program.hasSideEffects;
    state.uses_dpg = program.usesDPG;
    state.reads_tgsrs = program.readsThreadgroupSystemRegisters;
    state.has_texture_stores = program.hasTextureStores;
    state.global_binding_table_layout.sampler_state_registers_count = program.samplerStateRegisterCount;
}

bool LinkedStage::needsLinking(const StageProgram& program, const StageLinkInputs& inputs) {
    const NVXLinkedFunctions& linked = inputs.linkedFunctions;
    return !linked.functions.empty() || !linked.privateFunctions.empty() || !linked.binaryFunctions.empty() ||
           program.module.linkInfo->hasRelocations() || !inputs.relocations.empty();
}

LinkedStage::AddedLibrary LinkedStage::use(const NVXDynamicLibrary& library) {
    return {DynamicLibraryUse(ZVKW9XFamilyDynamicLibrary::implOf(library)), library.relocations()};
}

bool LinkedStage::link(NVXDevice& device, const StageProgram& program, const StageLinkInputs& inputs,
                       const StageLinkOptions& options, std::string* error) {
    for (const Ref<NVXDynamicLibrary>& library : inputs.libraries) _added.push_back(use(*library));
    for (const Ref<NVXFunction>& function : inputs.linkedFunctions.binaryFunctions) {
        const auto library = ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function);
        if (!library) continue;
        library->setRelocations(function->relocations());
        _added.push_back(use(*library));
    }
    applySPIRelocations(program.module, inputs.relocations);
    return load(device, program, *this, options, error);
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
        const auto library = ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function);
        if (!library) return false;
        merged.push_back(use(*library));
        if (!function_handle_map.insertBinaryFunction(device, function, *library)) return false;
    }
    std::ranges::move(merged, std::back_inserter(_added));
    return true;
}

bool LinkedStage::incrementalLoad(NVXDevice& device, const StageProgram& program, const LinkedStage& source,
                                  const StageLinkOptions& options, std::string* error) {
    return load(device, program, source, options, error);
}

void LinkedStage::linkCopyOf(NVXDevice& device, const StageProgram& program, const LinkedStage& source,
                             StageLinkOptions options) {
    for (const DynamicLibraryUse& library : source.dylib_resources) _added.push_back({library.privateCopy()});

    StageProgram copy = program;
    copy.module.sections = program.module.sections.withSharedData();
    options.supportsIndirectCommandBuffers = true;
    options.filter = nullptr;
    load(device, copy, *this, options, nullptr);  // the same modules have linked before
}

// The program and the inherited libraries are patched only by the link that is its own base.
bool LinkedStage::load(NVXDevice& device, const StageProgram& program, const LinkedStage& base,
                       const StageLinkOptions& options, std::string* error) {
    const bool isFresh = &base == this;

    std::vector<ModuleInfo> modules{program.module};
    for (const DynamicLibraryUse& library : dylib_resources) modules.push_back(library->moduleInfo());
    const size_t firstToPlace = isFresh ? 0 : modules.size();
    modules.insert(modules.end(), options.framebufferModules.begin(), options.framebufferModules.end());
    for (AddedLibrary& library : std::exchange(_added, {})) {
        modules.push_back(library.use->moduleInfo());
        applySPIRelocations(modules.back(), library.relocations);
        dylib_resources.push_back(std::move(library.use));
    }

    const DynamicLoader::EntryPointInfo entryPoint{&loader_runtime_state, &base.loader_runtime_state};
    const bool linked = DynamicLoader::load(Device::of(device).heaps(),
                                            {.modules = modules,
                                             .modulesToPlace = std::span(modules).subspan(firstToPlace),
                                             .entryPoints = {&entryPoint, 1},
                                             .extraThreadLocalBytes = program.linkParameter,
                                             .filter = options.filter,
                                             .allocateFromIndirectHeap = options.supportsIndirectCommandBuffers,
                                             .builtinState = options.builtinState},
                                            error);

    const BufferView& text = program.module.sections.text;
    if (isFresh && program.keptObject) program.keptObject->updateText({text.cpuAddress, text.size});
    return linked;
}

CloneHandleMap LinkedStage::cloneHandles(NVXDevice& device, const StageProgram& program, const LinkedStage& source,
                                         const StageProgram& sourceProgram) const {
    const uint64_t codeMove = program.module.sections.text.gpuAddress - sourceProgram.module.sections.text.gpuAddress;
    const bool intersectionHandlesAreAddresses = device.capabilities().requiresRaytracingEmulation;

    CloneHandleMap clones;
    source.function_handle_map.forEachHandle([&](const ZVKW9XFamilyFunctionHandle& handle) {
        if (handle.functionType() != NVXFunctionType::Visible && !intersectionHandlesAreAddresses) return;
        const auto [type, value] = ZVKW9XFamilyFunctionHandle::implOf(handle);
        const bool isInProgram = sourceProgram.visibleFunctions->getVisibleFunctionOffset(handle.name().c_str()) !=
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
