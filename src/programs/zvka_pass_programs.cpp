#include "programs/zvka_pass_programs.h"

#include "device/core/zvka_trace_event.h"
#include "device/core/zvka_uber_variant_uses.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_end_of_tile_variant.h"

namespace ZVK {

template <class Variant, class Key>
PassProgram<Variant, Key>::PassProgram(Device& device, UberProgramKind kind, const PassProgramEvents& events)
    : _device(device), _kind(kind), _events(events), _cache(device, events.compile) {}

template <class Variant, class Key>
PassProgram<Variant, Key>::~PassProgram() = default;

template <class Variant, class Key>
PassVariants<Variant> PassProgram<Variant, Key>::populate(const Key& key, const NVXBinaryArchives& archives,
                                                          uint64_t traceArgument) {
    trace(_events.lookupStarted, traceArgument);
    const bool mayUseUber = !areDriverUberShadersDisabled() && key.allowsUber() && !key.isUber();
    PassVariants<Variant> variants;
    if (mayUseUber) variants = findReadyVariants(key, archives);
    if (!variants.variant || !variants.second) waitForMissingVariants(variants, key, mayUseUber, archives);
    trace(_events.lookupFinished, traceArgument);
    return variants;
}

// Starts the compiles of those that are new. Threads that race here store the same companion.
template <class Variant, class Key>
PassVariants<Variant> PassProgram<Variant, Key>::findReadyVariants(const Key& key, const NVXBinaryArchives& archives) {
    const Variant* variant = _cache.tryFindOrCreateDriverProgramVariant(key, archives);
    if (!key.needsSecondVariant()) return {variant, variant};
    if (variant && variant->companion()) return {variant, variant->companion()};

    const Variant* second = _cache.tryFindOrCreateDriverProgramVariant(key.secondKey(), archives);
    if (variant && second) variant->setCompanion(*second);
    return {variant, second};
}

template <class Variant, class Key>
void PassProgram<Variant, Key>::waitForMissingVariants(PassVariants<Variant>& variants, const Key& key, bool useUber,
                                                       const NVXBinaryArchives& archives) {
    const auto find = [&](const Key& exact) {
        return &_cache.findOrCreateDriverProgramVariant(useUber ? key.uberForm() : exact, archives);
    };
    auto& [variant, second] = variants;

    const std::lock_guard guard(_lock);
    if (!variant) variant = find(key);
    if (!second) second = key.needsSecondVariant() ? variant->companion() : variant;
    if (!second) {
        second = find(key.secondKey());
        // An uber variant may be dropped, and an exact one serves only its own key.
        if (variant->isUber() == second->isUber()) variant->setCompanion(*second);
    }
    // Another thread may have completed the exact pair meanwhile, and nobody would release that use.
    if (variants.holdsUberUse()) ++liveUberVariantUses(_device, _kind);
}

template <class Variant, class Key>
const Variant& PassProgram<Variant, Key>::emptyVariant(uint64_t traceArgument) {
    return lookUpExclusively(
        traceArgument, [&]() -> auto& { return _cache.findOrCreateDriverProgramVariant({}); });
}

template <class Variant, class Key>
void PassProgram<Variant, Key>::dropUnusedUberVariants() {
    const std::lock_guard guard(_lock);
    if (liveUberVariantUses(_device, _kind) != 0) return;
    for (const Key& key : Key::enumerateUberKeys()) _cache.pruneVariant(key);
}

template <class Variant, class Key>
void PassProgram<Variant, Key>::trace(uint32_t event, uint64_t traceArgument) const {
    traceEvent(event, _device.traceID(), traceArgument);
}

template class PassProgram<BackgroundObjectProgramVariant, BackgroundObjectProgramKey>;
template class PassProgram<EndOfTileProgramVariant, EndOfTileProgramKey>;

}  // namespace ZVK
