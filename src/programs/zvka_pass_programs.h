// The caches of the programs that load and store a render pass's tiles.
#pragma once

#include "compiler/zvka_driver_program_cache.h"
#include "device/core/zvka_pool_decay.h"

namespace ZVK {

// A pass may be split into several commands, so it has two variants of each program. They are often the same one.
template <class Variant>
struct PassVariants {
    // Then one use has been added to `liveUberVariantUses`, which the pass's command buffer must take over.
    bool holdsUberUse() const { return variant->isUber() || second->isUber(); }

    const Variant* variant = nullptr;  // loads when the pass starts, or stores when it ends
    const Variant* second = nullptr;   // loads after a split, or stores before one
};

struct PassProgramEvents {
    DriverCompileEvents compile;
    uint32_t lookupStarted, lookupFinished;
};

// One kind's variants, exact and uber. Thread-safe. `traceArgument` names the caller in trace events.
template <class Variant, class Key>
class PassProgram {
public:
    PassProgram(Device&, UberProgramKind, const PassProgramEvents&);
    ~PassProgram();

    // Does not wait for an exact variant when an uber variant can stand in until it is compiled.
    PassVariants<Variant> populate(const Key&, const NVXBinaryArchives&, uint64_t traceArgument);
    // The program that loads or stores nothing.
    const Variant& emptyVariant(uint64_t traceArgument);

    // Does nothing while any command buffer holds a use.
    void dropUnusedUberVariants();

    // Runs a lookup that may wait for the compiler: one at a time, between the kind's trace events.
    template <class Lookup>
    const auto& lookUpExclusively(uint64_t traceArgument, Lookup&& lookup) {
        trace(_events.lookupStarted, traceArgument);
        const std::lock_guard guard(_lock);
        const auto& variant = lookup();
        trace(_events.lookupFinished, traceArgument);
        return variant;
    }

private:
    PassVariants<Variant> findReadyVariants(const Key&, const NVXBinaryArchives&);
    void waitForMissingVariants(PassVariants<Variant>&, const Key&, bool useUber, const NVXBinaryArchives&);
    void trace(uint32_t event, uint64_t traceArgument) const;

    Device& _device;
    const UberProgramKind _kind;
    const PassProgramEvents _events;
    Platform::UnfairLock _lock;  // uses of uber variants are counted, and drops decided, under it
    DriverProgramCache<Variant, Key> _cache;
};

}  // namespace ZVK
