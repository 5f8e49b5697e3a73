#include "command/zvka_command_buffer_record.h"

#include "device/core/zvka_pool_decay.h"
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
    constexpr std::chrono::seconds kDropDelay{1};
    for (UberProgramKind kind : {UberProgramKind::BackgroundObject, UberProgramKind::EndOfTile}) {
        const uint64_t uses = _uberVariantUses[toUnderlying(kind)];
        if (uses && liveUberVariantUses(kind).fetch_sub(uses) == uses) device.decay().scheduleDrop(kind, kDropDelay);
    }
}

// Any command of the fourth generation may come first in a commit.
bool CommandBuffer::takeFirstCommandMarker() {
    if (owner && (!firstCommandPending || owner->ownedByParallelEncoder())) return false;
    firstCommandPending = false;
    return true;
}

}  // namespace ZVK
