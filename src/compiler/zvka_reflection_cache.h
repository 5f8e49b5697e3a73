#pragma once

#include <nuvra/pipeline_options.h>

#include "base/digest.h"
#include "base/lock.h"
#include "runtime/compiler.h"
#include "support/zvks_vector_map.h"

namespace ZVK {

// Reflection depends on the options that a pipeline passes straight to the compiler.
struct ReflectionKey {
    // No dictionary is not the same as an empty one.
    void initGPUCompilerSPIOptionsHash(const NVXDictionary* options);

    bool operator==(const ReflectionKey&) const = default;

    Platform::Digest gpuCompilerSPIOptionsHash{};
};

// The part of a program that keeps its reflection data, so that what one pipeline asked for serves later ones.
class ReflectionCache {
public:
    // The options to compile with. They ask for reflection only while some of what is wanted is missing, and then for
    // all that was ever wanted, so that one answer serves everyone who waits.
    NVXPipelineOption getOrCreateCompileOptions(NVXPipelineOption options, const ReflectionKey&);

    // Takes the answer to a request that was made with those options.
    void signalPending(NVXPipelineOption compileOptions, Ref<NVXData> reflection, const ReflectionKey&,
                       NVXCompilerError);

    // Null when none has arrived.
    Ref<NVXData> reflectionData(const ReflectionKey&);

protected:
    Platform::UnfairLock _lock;

private:
    struct ReflectionEntry {
        bool lacks(NVXPipelineOption wanted) const { return hasAny(wanted, ~completed_options); }

        NVXPipelineOption requested_options = NVXPipelineOption::None;
        NVXPipelineOption completed_options = NVXPipelineOption::None;
        Ref<NVXData> reflection_data;
    };

    VectorMap<ReflectionKey, ReflectionEntry> _reflections;
};

}  // namespace ZVK
