/*
 * Builds the handles of a stage's callable functions and finds them again by function or by name.
 * Each function is resolved to a number, a code offset or a library address, and store wraps that
 * value in a handle kept under the function's pointer. A name leads to a function first and
 * through it to the handle, so both lookups agree.
 */
#include "pipelines/zvka_function_handle.h"

#include <nuvra/device.h>

#include "compiler/zvka_visible_functions_map.h"
#include "programs/zvka_dynamic_library.h"

using HandleType = ZVK::FunctionHandle::Type;

namespace {

NVXFunctionType functionTypeOf(HandleType type) {
    if (type == HandleType::None) return {};
    return type == HandleType::Visible ? NVXFunctionType::Visible : NVXFunctionType::Intersection;
}

}  // namespace

ZVKW9XFamilyFunctionHandle::ZVKW9XFamilyFunctionHandle(ZVK::FunctionHandle handle, std::string name, NVXDevice* device,
                                                       ZVKW9XFamilyDynamicLibrary* library)
    : _impl(handle), _binary_dylib(library) {
    initWithFunctionType(functionTypeOf(handle.handle_type), std::move(name), device);
}

// Handles made by store are Visible or Intersection, so they give 0 here.
NVXResourceID ZVKW9XFamilyFunctionHandle::gpuResourceID() const {
    return _impl.handle_type == HandleType::ResourceID ? _impl.value : 0;
}

namespace ZVK {

void FunctionHandleMap::constructVisibleFunctionHandles(NVXDevice& device, const NVXLinkedFunctions& linked,
                                                        const VisibleFunctionsMap& stageCode) {
    _handles.reserve(linked.functions.size() + linked.binaryFunctions.size());

    // Without emulation, the hardware calls intersection functions by number.
    const bool numbersIntersectionFunctions = !device.capabilities().requiresRaytracingEmulation;
    // Advances just for intersection functions that get a handle. For the list V (visible), A, B,
    // A (intersection), A gets 0 and B gets 1; the repeated A is passed over without using a
    // number.
    uint64_t nextNumber = 0;
    for (const Ref<NVXFunction>& function : linked.functions) {
        // The name is kept before the checks, so a function that ends up without a handle still
        // occupies it. The first function of a name wins, and looking that name up may then give
        // null.
        _functionsByName.try_emplace(function->name(), function);
        if (!isLinkable(function->functionType()) || _handles.contains(function.get())) continue;
        const uint64_t value = function->functionType() == NVXFunctionType::Intersection && numbersIntersectionFunctions
                                   ? nextNumber++
                                   : stageCode.getVisibleFunctionOffset(function->name().c_str());
        if (value != VisibleFunctionsMap::kNotFound) store(device, function, value, nullptr);
    }

    // Binary functions are not entered by name, and one that its library does not export is left
    // without a handle.
    for (const Ref<NVXFunction>& function : linked.binaryFunctions) {
        const auto library = ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function);
        if (library && !_handles.contains(function.get())) insertBinaryFunction(device, function, *library);
    }
}

bool FunctionHandleMap::insertBinaryFunction(NVXDevice& device, const Ref<NVXFunction>& function,
                                             ZVKW9XFamilyDynamicLibrary& library) {
    const uint64_t address = ZVKW9XFamilyDynamicLibrary::implOf(library)->addressOfFunction(function->name());
    // Returns before store, so a handle that the function already has stays as it was.
    if (address == DynamicLoader::LinkInfo::kNoSuchSymbol) return false;
    store(device, function, address, &library);
    return true;
}

void FunctionHandleMap::store(NVXDevice& device, const Ref<NVXFunction>& function, uint64_t value,
                              ZVKW9XFamilyDynamicLibrary* library) {
    const HandleType type =
        function->functionType() == NVXFunctionType::Visible ? HandleType::Visible : HandleType::Intersection;
    _handles[function.get()] = {
        function, makeRef<ZVKW9XFamilyFunctionHandle>(FunctionHandle{type, value}, function->name(), &device, library)};
}

ZVKW9XFamilyFunctionHandle* FunctionHandleMap::functionHandleWithFunction(const NVXFunction* function) const {
    const auto found = _handles.find(function);
    return found == _handles.end() ? nullptr : found->second.handle.get();
}

ZVKW9XFamilyFunctionHandle* FunctionHandleMap::functionHandleWithName(const std::string& name) const {
    const auto found = _functionsByName.find(name);
    return found == _functionsByName.end() ? nullptr : functionHandleWithFunction(found->second.get());
}

}  // namespace ZVK
