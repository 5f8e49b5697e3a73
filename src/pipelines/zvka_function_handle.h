// Function handles: what an application stores in a function table so that GPU code can call a function.
#pragma once

#include <nuvra/library.h>

#include <unordered_map>

#include "runtime/pipeline_state.h"

class VisibleFunctionsMap;
class ZVKW9XFamilyDynamicLibrary;

namespace ZVK {

struct FunctionHandle {
    enum class Type : int32_t { Intersection = 0, ResourceID = 1, Visible = 2, None = 3 };

    Type handle_type = Type::None;
    // An offset in the stage's code, an address in a library, or an intersection function's number. A table entry is
    // its low 32 bits.
    uint64_t value = ~uint64_t{0};
};

}  // namespace ZVK

class ZVKW9XFamilyFunctionHandle final : public _NVXFunctionHandle {
public:
    // `library` is null for a function of the stage's own code.
    ZVKW9XFamilyFunctionHandle(ZVK::FunctionHandle, std::string name, NVXDevice*, ZVKW9XFamilyDynamicLibrary* library);

    static const ZVK::FunctionHandle& implOf(const NVXFunctionHandle& handle) {
        return static_cast<const ZVKW9XFamilyFunctionHandle&>(handle)._impl;
    }
    ZVKW9XFamilyDynamicLibrary* library() const { return _binary_dylib.get(); }

    NVXResourceID gpuResourceID() const override;
    uint64_t resourceIndex() const override { return 0; }

private:
    const ZVK::FunctionHandle _impl;
    const Ref<ZVKW9XFamilyDynamicLibrary> _binary_dylib;
};

namespace ZVK {

// From the value of a handle to the one that stands for its function in a pipeline's clone.
using CloneHandleMap = std::unordered_map<uint64_t, Ref<ZVKW9XFamilyFunctionHandle>>;

// The handles of one pipeline stage. They are made while the pipeline is built, and only read afterwards.
class FunctionHandleMap {
public:
    // A function that neither the stage's code nor its own library has gets none; one listed twice keeps its first.
    // The libraries of the binary functions must be placed.
    void constructVisibleFunctionHandles(NVXDevice&, const NVXLinkedFunctions&, const VisibleFunctionsMap& stageCode);

    // Replaces the function's handle. False when its library, which must be placed, does not export it.
    bool insertBinaryFunction(NVXDevice&, const Ref<NVXFunction>&, ZVKW9XFamilyDynamicLibrary&);

    // A derived pipeline knows its source's functions, but not by name.
    void inheritHandles(const FunctionHandleMap& source) { _handles = source._handles; }

    // Null when there is none.
    ZVKW9XFamilyFunctionHandle* functionHandleWithFunction(const NVXFunction*) const;
    ZVKW9XFamilyFunctionHandle* functionHandleWithName(const std::string& name) const;

    // Calls `visit` with each function and its `ZVKW9XFamilyFunctionHandle&`.
    template <class Visit>
    void forEachHandle(Visit&& visit) const {
        for (const auto& [function, entry] : _handles) visit(*entry.function, *entry.handle);
    }

private:
    struct Entry {
        Ref<NVXFunction> function;  // so that no other function gets its address
        Ref<ZVKW9XFamilyFunctionHandle> handle;
    };

    void store(NVXDevice&, const Ref<NVXFunction>&, uint64_t value, ZVKW9XFamilyDynamicLibrary*);

    std::unordered_map<const NVXFunction*, Entry> _handles;
    std::unordered_map<std::string, Ref<NVXFunction>> _functionsByName;
};

}  // namespace ZVK
