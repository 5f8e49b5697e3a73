/*
 * Counts the passes that use uber variants, and schedules a delayed drop when the last use goes.
 */
#include "device/core/zvka_uber_variant_uses.h"

#include "base/settings.h"
#include "base/state.h"
#include "device/core/zvka_device.h"

namespace ZVK {
namespace {

constexpr auto kDropDelay = std::chrono::seconds(1);

struct UberVariantPreference {
    const bool disabled = Platform::booleanPreference("DisableDriverUberVariants").value_or(false);
};

}  // namespace

bool areDriverUberShadersDisabled() { return Platform::state<UberVariantPreference>().disabled; }

std::atomic<uint64_t>& liveUberVariantUses(Device& device, UberProgramKind kind) {
    return device.decay().uberVariantUses(kind);
}

void releaseUberVariantUses(Device& device, UberProgramKind kind, uint64_t uses) {
    // fetch_sub gives the count before: releasing 2 of 3 leaves 1, releasing 3 of 3 schedules the
    // drop. Without the zero test, releasing nothing from an idle count would schedule one too.
    if (uses != 0 && liveUberVariantUses(device, kind).fetch_sub(uses) == uses)
        device.decay().scheduleDrop(kind, kDropDelay);
}

}  // namespace ZVK
