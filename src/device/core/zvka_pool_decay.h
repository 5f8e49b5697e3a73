// Decides when a device gives cached memory back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"

namespace ZVK {

// The driver programs whose all-purpose variants are dropped once nothing uses them.
enum class UberProgramKind : uint8_t { BackgroundObject, EndOfTile };

// Owned by the device core. It counts command buffers from the start, and acts once it has been started.
class PoolDecay {
public:
    // All run on one serial queue. A fraction is of the cached blocks; 1 gives back everything.
    struct Actions {
        std::function<void(float fraction)> purge;
        std::function<void(float fraction)> shrinkBlockPools;
        std::function<void(UberProgramKind)> dropUberVariants;
    };

    PoolDecay();
    ~PoolDecay();

    void start(Actions actions);
    // No action is running when this returns, and none follows.
    void stop();

    void activityStarted();
    void activityCompleted();
    int32_t commandBuffersInFlight();

    // The kind's drop runs once, after `delay`, in place of one that is pending. `Platform::kNever` only disarms.
    void scheduleDrop(UberProgramKind kind, Platform::Duration delay);
    // How many passes of this device's live command buffers use an uber variant of the kind. Each device drops its
    // own variants, so each counts its own uses.
    std::atomic<uint64_t>& uberVariantUses(UberProgramKind kind) { return _uberVariantUses[static_cast<size_t>(kind)]; }

private:
    struct Sources;

    void decayStep();

    Actions _actions;
    Platform::UnfairLock _lock;
    int32_t _commandBuffersInFlight = 0;
    uint64_t _lastIdleMicroseconds = 0;
    bool _isFullyDecayed = false;
    std::array<std::atomic<uint64_t>, 2> _uberVariantUses{};
    std::unique_ptr<Sources> _sources;
};

}  // namespace ZVK
