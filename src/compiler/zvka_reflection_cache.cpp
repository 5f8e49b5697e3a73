#include "compiler/zvka_reflection_cache.h"

namespace ZVK {

void ReflectionKey::initGPUCompilerSPIOptionsHash(const NVXDictionary* options) {
    gpuCompilerSPIOptionsHash = {};
    if (!options) return;
    Platform::Sha256 digest;
    for (const auto& [name, value] : options->entries) {
        digest.updateValue(NVXValue(name).hash());
        digest.updateValue(value.hash());
    }
    gpuCompilerSPIOptionsHash = digest.finish();
}

NVXPipelineOption ReflectionCache::getOrCreateCompileOptions(NVXPipelineOption options, const ReflectionKey& key) {
    const NVXPipelineOption wanted = options & NVXPipelineOption::ReflectionMask;
    const NVXPipelineOption others = options & ~NVXPipelineOption::ReflectionMask;
    if (wanted == NVXPipelineOption::None) return others;

    std::lock_guard guard(_lock);
    ReflectionEntry& entry = _reflections[key];
    if (!entry.lacks(wanted)) return others;
    entry.requested_options |= wanted;
    return others | entry.requested_options;
}

void ReflectionCache::signalPending(NVXPipelineOption compileOptions, Ref<NVXData> reflection, const ReflectionKey& key,
                                    NVXCompilerError error) {
    const NVXPipelineOption answered = compileOptions & NVXPipelineOption::ReflectionMask;
    if (answered == NVXPipelineOption::None) return;

    std::lock_guard guard(_lock);
    ReflectionEntry& entry = _reflections[key];
    if (error != NVXCompilerError::NoError) {
        entry.requested_options = entry.completed_options;
    } else if (entry.lacks(answered)) {
        entry.reflection_data = std::move(reflection);
        entry.completed_options = answered;
    }
}

Ref<NVXData> ReflectionCache::reflectionData(const ReflectionKey& key) {
    // A miss leaves the key with an empty entry, which the compile that brings the data fills.
    std::lock_guard guard(_lock);
    return _reflections[key].reflection_data;
}

}  // namespace ZVK
