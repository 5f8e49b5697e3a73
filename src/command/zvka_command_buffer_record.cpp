/*
 * Creates the state that encoders share from the device's pool, hands out the mark for a first
 * hardware command and gives back the held program uses at the end.
 */
#include "command/zvka_command_buffer_record.h"

#include "device/core/zvka_uber_variant_uses.h"
#include "kervo/command_buffer.h"

namespace ZVK {

PooledPtr<CommandBuffer> CommandBuffer::create(Device& device, KervoNuvraCommandBuffer* owner, uint32_t priority) {
    return device.blockPools().commandBuffers.make<CommandBuffer>(device, owner, priority);
}

CommandBuffer::CommandBuffer(Device& device, KervoNuvraCommandBuffer* owner, uint32_t priority)
    : device(device),
      owner(owner),
      creationPriority(priority),
      resourceGroupUsage(device.blockPools().resourceGroupUsages) {}

CommandBuffer::~CommandBuffer() {
    for (UberProgramKind kind : {UberProgramKind::BackgroundObject, UberProgramKind::EndOfTile}) {
        // The kind's underlying value indexes a two-slot array, so it must be 0 or 1.
        releaseUberVariantUses(device, kind, _uberVariantUses[toUnderlying(kind)]);
    }
}

// Any command of the fourth generation may come first in a commit.
bool CommandBuffer::takeFirstCommandMarker() {
    // With an owner, the mark is given once until `skipCommand` renews it. Under a parallel
    // encoder it is refused and stays pending.
    if (owner && (!firstCommandPending || owner->ownedByParallelEncoder())) return false;
    firstCommandPending = false;
    return true;
}

}  // namespace ZVK
