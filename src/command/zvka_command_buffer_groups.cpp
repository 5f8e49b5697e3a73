// The classic command buffer's declarations of resource groups, and the records that tell the kernel of their end.
#include <algorithm>

#include "command/zvka_command_buffer.h"
#include "command/zvka_kernel_records.h"
#include "command/zvka_resource_group.h"
#include "support/zvks_bytes.h"

using namespace ZVK;

namespace {

uint16_t indexOf(const NVXResourceGroup* group) {
    return static_cast<const ZVKW9XFamilyResourceGroup*>(group)->index();
}

}  // namespace

// Asked for while an encoder is open, which is misuse, the record waits until that encoder's work is in: written into
// its open command, it would break the submission.
void ZVKW9XFamilyCommandBuffer::writeKernelRecord(std::span<const uint8_t> bytes) {
    if (currentCommandEncoder()) {
        _recordsAfterOpenEncoder.emplace_back(bytes.begin(), bytes.end());
    } else if (hasWaitingWork() || commandBufferStorage()->currentSegment()) {
        _waitingWork.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    } else {
        placeKernelRecord(bytes);
    }
}

void ZVKW9XFamilyCommandBuffer::placeKernelRecord(std::span<const uint8_t> bytes) {
    uint8_t* const record = ZVK::reserveKernelCommandBufferSpace(*this, bytes.size());
    std::ranges::copy(bytes, record);
    ZVK::closeKernelCommands(*_storage, bytes.size(), record);
}

void ZVKW9XFamilyCommandBuffer::setResourceGroups(std::span<NVXResourceGroup* const> groups) {
    encodeCacheHintTag(NVXCacheHint::Drop, groups);
}

// Unlike a finalize, a drop of no groups still ends the parked encoders.
void ZVKW9XFamilyCommandBuffer::dropResourceGroups(std::span<NVXResourceGroup* const> groups) {
    finishEncodedWork();
    finalizeGroups(NVXCacheHint::Drop, groups);
}

void ZVKW9XFamilyCommandBuffer::encodeCacheHintTag(NVXCacheHint hint, std::span<NVXResourceGroup* const> groups) {
    for (const NVXResourceGroup* group : groups) {
        if (group) _impl->resourceGroupUsage.setResourceGroup(indexOf(group), hint == NVXCacheHint::Drop);
    }
}

// A finalize of no groups does nothing: the parked encoders stay parked.
void ZVKW9XFamilyCommandBuffer::encodeCacheHintFinalize(NVXCacheHint hint, std::span<NVXResourceGroup* const> groups) {
    if (groups.empty()) return;
    finishEncodedWork();
    finalizeGroups(hint, groups);
}

void ZVKW9XFamilyCommandBuffer::finalizeGroups(NVXCacheHint hint, std::span<NVXResourceGroup* const> groups) {
    const bool drops = hint == NVXCacheHint::Drop;
    for (const NVXResourceGroup* group : groups) {
        if (!group) continue;
        _impl->resourceGroupUsage.clearResourceGroup(indexOf(group), drops);
        if (drops) writeKernelRecord(bytesOf(ResourceGroupDropRec{.groupIndex = indexOf(group)}));
    }
}

void ZVKW9XFamilyCommandBuffer::encodeDashboardTagForResourceGroup(NVXResourceGroup* group) {
    if (group) _impl->resourceGroupUsage.setDashboardGroup(indexOf(group));
}

void ZVKW9XFamilyCommandBuffer::encodeDashboardFinalizeForResourceGroup(NVXResourceGroup* group, uint64_t,
                                                                        std::span<const uint64_t> values,
                                                                        std::span<const uint64_t> indices) {
    finishEncodedWork();
    if (!group) return;
    _impl->resourceGroupUsage.clearDashboardGroup(indexOf(group));

    DashboardFinalizeRec record;
    for (size_t slot = 0; slot < std::min({values.size(), indices.size(), record.values.size()}); ++slot) {
        record.values[slot] = values[slot];
        record.indices[slot] = static_cast<uint16_t>(indices[slot]);
    }
    writeKernelRecord(bytesOf(record));
}
