#pragma once

#include <functional>

#include "compiler/zvka_compiler.h"
#include "compiler/zvka_reflection_cache.h"

namespace ZVK {

// What a request for one stage's variant came to.
template <class Variant>
struct StageResult {
    Ref<NVXData> getReflectionData() const {
        return reflections ? reflections->reflectionData(reflectionKey) : nullptr;
    }

    Variant* variant = nullptr;  // null after a failure
    NVXCompilerError error = NVXCompilerError::NoError;
    CompilerMessage message{};
    Ref<NVXDictionary> statistics{};  // null unless this very request compiled the function or looked it up
    Ref<NVXData> archiverId{};        // for the request of the next geometry stage

    // It owns the variant and the reflections. Whoever keeps it must keep the device for longer.
    Ref<NVXObject> program{};
    ReflectionCache* reflections = nullptr;
    ReflectionKey reflectionKey{};
};

// Runs exactly once: before a synchronous request returns, else on the global queue.
template <class Variant>
using StageCompletion = std::function<void(const StageResult<Variant>&)>;

}  // namespace ZVK
