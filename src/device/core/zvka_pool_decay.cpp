/*
 * Gives cached memory back in growing portions while a device is idle, and at once under memory
 * pressure. Command buffers are counted in and out; when the count falls to zero the time is
 * noted, and a repeating timer compares the clock with it to choose how much to purge. The timer,
 * the pressure events and the uber variant drops share one serial queue. The lock guards the
 * count, the idle time and the sources, which exist between start and stop.
 */
#include "device/core/zvka_pool_decay.h"

#include <algorithm>
#include <limits>

#include "base/sources.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr std::chrono::seconds kDecayPeriod{3};
constexpr float kGraceMicroseconds = 3'000'000;
constexpr float kMicrosecondsPerSecond = 1'000'000;
constexpr float kFullDecaySeconds = 10;  // after the grace period
constexpr float kWarningFraction = 0.1f;

void respondToPressure(const PoolDecay::Actions& actions, Platform::MemoryPressure level) {
    if (level == Platform::MemoryPressure::Warning) actions.shrinkBlockPools(kWarningFraction);
    if (level == Platform::MemoryPressure::Critical) actions.purge(1);
}

}  // namespace

struct PoolDecay::Sources {
    explicit Sources(PoolDecay& decay)
        : decayTimer(queue, [&decay] { decay.decayStep(); }),
          memoryPressure(queue, [&decay](Platform::MemoryPressure level) { respondToPressure(decay._actions, level); }),
          backgroundObjectDrop(queue, [&decay] { decay._actions.dropUberVariants(UberProgramKind::BackgroundObject); }),
          endOfTileDrop(queue, [&decay] { decay._actions.dropUberVariants(UberProgramKind::EndOfTile); }) {}

    // Declared first, since the sources below are built on it and are destroyed before it.
    const Platform::SerialQueue queue{"com.orvane.zvk.decay"};
    Platform::Timer decayTimer;
    Platform::MemoryPressureSource memoryPressure;
    Platform::Timer backgroundObjectDrop;
    Platform::Timer endOfTileDrop;
};

PoolDecay::PoolDecay() = default;

PoolDecay::~PoolDecay() { stop(); }

void PoolDecay::start(Actions actions) {
    std::lock_guard guard(_lock);
    _actions = std::move(actions);
    // Idle time counts from here, so the timer's immediate first tick is still within the grace
    // period.
    _lastIdleMicroseconds = Platform::systemTimeMicroseconds();
    _sources = std::make_unique<Sources>(*this);
    _sources->decayTimer.schedule(Platform::Duration::zero(), kDecayPeriod);
}

void PoolDecay::stop() {
    std::unique_lock guard(_lock);
    std::unique_ptr<Sources> sources = std::move(_sources);
    guard.unlock();
    if (!sources) return;

    // The queue member goes with the sources, so a copy is kept to wait for handlers that already
    // began, which still use this object.
    const Platform::SerialQueue queue = sources->queue;
    sources.reset();
    queue.drain();
}

void PoolDecay::activityStarted() {
    std::lock_guard guard(_lock);
    stopUnless(_commandBuffersInFlight < std::numeric_limits<int32_t>::max());
    ++_commandBuffersInFlight;
    // New work can fill the caches again, so the next idle stretch has to decay them anew.
    _isFullyDecayed = false;
}

void PoolDecay::activityCompleted() {
    std::lock_guard guard(_lock);
    stopUnless(_commandBuffersInFlight >= 0);
    if (--_commandBuffersInFlight == 0) _lastIdleMicroseconds = Platform::systemTimeMicroseconds();
}

int32_t PoolDecay::commandBuffersInFlight() {
    std::lock_guard guard(_lock);
    return _commandBuffersInFlight;
}

void PoolDecay::scheduleDrop(UberProgramKind kind, Platform::Duration delay) {
    std::lock_guard guard(_lock);
    if (!_sources) return;
    (kind == UberProgramKind::BackgroundObject ? _sources->backgroundObjectDrop : _sources->endOfTileDrop)
        .schedule(delay);
}

// The purge runs under the lock, so that no command buffer starts in the middle of it.
void PoolDecay::decayStep() {
    // If the lock is taken, this step is skipped and the timer tries again three seconds later.
    const std::unique_lock guard(_lock, std::try_to_lock);
    if (!guard || _commandBuffersInFlight > 0 || _isFullyDecayed) return;

    // Signed, since the system clock can be set back.
    const auto idleMicroseconds = static_cast<int64_t>(Platform::systemTimeMicroseconds() - _lastIdleMicroseconds);
    const float seconds = (static_cast<float>(idleMicroseconds) - kGraceMicroseconds) / kMicrosecondsPerSecond;
    if (seconds <= 0) return;
    _isFullyDecayed = seconds >= kFullDecaySeconds;
    // Six seconds idle are three past the grace period and purge 1/7; nine give 1/4 and twelve
    // give all. From thirteen seconds on, one more full purge runs, and then the steps rest until
    // new activity.
    _actions.purge(1 / std::max(kFullDecaySeconds - seconds, 1.0f));
}

}  // namespace ZVK
