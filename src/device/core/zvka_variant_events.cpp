/*
 * Keeps one entry for each registered variant and emits them all again when signposts are switched
 * on. The enablement callback, registered for the registry's lifetime, leads to replay(); one lock
 * guards the entries against variants that come and go meanwhile.
 */
#include "device/core/zvka_variant_events.h"

#include "base/state.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr size_t kEntryFootprint = 80;
constexpr size_t kFootprintLimit = 0xFFFFF;

struct VariantFootprintWarning {
    VariantFootprintWarning() { warn("exceeded compiled variants footprint limit"); }
};

void emitFunctionCompiled(const FunctionCompiledEventInfo& info) {
    emitSignpost(SignpostLog::ShaderTimeline, "FunctionCompiled", {.tabs = 11},
                 {{"Name", info.name},
                  {"Label", info.label},
                  {"Type", info.type},
                  {"RequestHash", info.requestHash},
                  {"ID", info.id},
                  {"UniqueID", info.uniqueID},
                  {"Addr", info.address},
                  {"Size", info.size}});
}

}  // namespace

VariantEventRegistry::VariantEventRegistry(bool isInternalBuild)
    : _isInternalBuild(isInternalBuild), _callback([this](bool enabled) {
          if (enabled) replay();
      }) {
    // Registered once all members exist, since the callback may use the lock and the entries.
    zvkaSignpostRegisterForEnablement(_callback);
}

VariantEventRegistry::~VariantEventRegistry() { zvkaSignpostDeregisterForEnablement(_callback); }

void VariantEventRegistry::registerVariantEventInfo(const void* variant, const FunctionCompiledEventInfo& info) {
    std::unique_lock guard(_lock);
    // Tested before the insertion: 13107 entries make 1048560 and still admit one more, 13108 make
    // 1048640 and are refused.
    if (_entries.size() * kEntryFootprint > kFootprintLimit) {
        guard.unlock();
        // Making the state logs the warning, so later refusals stay silent. The lock is released
        // first.
        Platform::state<VariantFootprintWarning>();
        return;
    }
    _entries.insert_or_assign(variant, info);
}

void VariantEventRegistry::unregisterVariantEventInfo(const void* variant) {
    std::lock_guard guard(_lock);
    _entries.erase(variant);
}

void VariantEventRegistry::replay() {
    if (!signpostsEnabled(SignpostLog::ShaderTimeline)) return;
    // Held while emitting: a variant that unregisters has to wait, so its strings outlive their
    // use here.
    std::lock_guard guard(_lock);
    for (const auto& [variant, info] : _entries) {
        if (info.replayAlways || _isInternalBuild) emitFunctionCompiled(info);
    }
}

}  // namespace ZVK
