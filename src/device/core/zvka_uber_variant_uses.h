// Uber variants stand in for a render pass's load and store programs while those compile. They are dropped once no
// command buffer of their device uses them.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/core/zvka_pool_decay.h"

namespace ZVK {

namespace W9X {
class Device;
}

// The user's preference, read once. Without uber variants every pass waits for its exact programs.
bool areDriverUberShadersDisabled();

// How many passes of the device's live command buffers use an uber variant of the kind. It is raised only under the
// device's lock for that kind, which also decides a drop.
std::atomic<uint64_t>& liveUberVariantUses(W9X::Device&, UberProgramKind);

// For a command buffer that goes. Releasing the last use schedules the drop.
void releaseUberVariantUses(W9X::Device&, UberProgramKind, uint64_t uses);

}  // namespace ZVK
