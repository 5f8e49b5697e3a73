/*
 * Gathers statistics by kind in one shared collection until a caller takes them. The atomic switch
 * is read without the lock, which guards the dictionary.
 */
#include "runtime/statistics.h"

#include <mutex>

#include "base/state.h"

namespace {

struct Collection {
    std::atomic<bool> enabled{false};
    std::mutex lock;
    Ref<NVXDictionary> byKind = makeRef<NVXDictionary>();
};

Collection& collection() { return Platform::state<Collection>(); }

}  // namespace

void NVXSetCompilePerformanceStatisticsEnabled(bool enabled) { collection().enabled = enabled; }

bool _NVXCompilePerformanceStatisticsEnabled() { return collection().enabled; }

void _NVXAddCompilePipelinePerformanceStatistics(Ref<NVXDictionary> statistics, std::string_view kind) {
    if (!collection().enabled) return;
    std::lock_guard guard(collection().lock);
    NVXDictionary& byKind = *collection().byKind;
    // The first entry of a kind creates its array, so the line below finds one.
    if (byKind.get(kind).isNil()) byKind.set(std::string(kind), makeRef<NVXArray>());
    byKind.get(kind).asArray()->items.emplace_back(std::move(statistics));
}

Ref<NVXDictionary> NVXTakeCompilePerformanceStatistics() {
    std::lock_guard guard(collection().lock);
    // Swapping in a fresh dictionary under the lock keeps later entries out of the one handed
    // over.
    return std::exchange(collection().byKind, makeRef<NVXDictionary>());
}

void _NVXAddCompilerServiceCompileTimeStats(NVXDictionary& statistics, Ref<NVXData> serviceStatistics) {
    // Without data the key is left absent.
    if (serviceStatistics) statistics.set(NVXCompileTimeStatisticsKeyServiceStatistics, std::move(serviceStatistics));
}
