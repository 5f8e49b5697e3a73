// Tells, after a command buffer has completed, how far each of its encoders got.
#include <nuvra/command_buffer.h>

#include <algorithm>
#include <unordered_map>

#include "command/zvka_command_buffer_record.h"
#include "hardware/zvka_debug_buffer.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using ZVKSDebugBuffer::KickStatus;
using StatusMap = std::unordered_map<uint64_t, KickStatus>;

// Each encoder's furthest status. A buffer that is too short for its count says nothing.
StatusMap readStatuses(std::span<const uint8_t> buffer) {
    using namespace ZVKSDebugBuffer;
    StatusMap statuses;
    if (buffer.size() < sizeof(Header)) return statuses;
    const uint64_t count = loadUnaligned<Header>(buffer.data()).wordCount;
    if (sizeForWords(count) > buffer.size()) return statuses;
    for (uint64_t i = 0; i < count; ++i) {
        const auto word = loadUnaligned<uint64_t>(buffer.data() + sizeForWords(i));
        KickStatus& status = statuses[kEncoderID.get(word)];
        status = std::max(status, static_cast<KickStatus>(kStatus.get(word)));
    }
    return statuses;
}

// A command's status belongs to the first of its encoders whose marker the GPU did not reach. The later ones have not
// started.
void attributeToCoalescedEncoders(StatusMap& statuses, std::span<const CommandBuffer::ProgressMarker> markers) {
    const CommandBuffer::ProgressMarker* stoppedAt = nullptr;
    for (const CommandBuffer::ProgressMarker& marker : markers) {
        if (stoppedAt && stoppedAt->carrierID != marker.carrierID) stoppedAt = nullptr;
        if (*marker.completionFlag) continue;
        if (stoppedAt) {
            statuses.emplace(marker.encoderID, KickStatus::NotStarted);
        } else if (const auto carrier = statuses.extract(marker.carrierID)) {
            statuses.emplace(marker.encoderID, carrier.mapped());
            stoppedAt = &marker;
        }
    }
}

NVXCommandEncoderErrorState errorStateOf(KickStatus status) {
    switch (status) {
        case KickStatus::NotStarted: return NVXCommandEncoderErrorState::Pending;
        case KickStatus::Faulted: return NVXCommandEncoderErrorState::Faulted;
        default: return NVXCommandEncoderErrorState::Affected;
    }
}

}  // namespace

void CommandBuffer::processDebugBufferAndUpdateEncoderInfos(std::span<const uint8_t> debugBuffer,
                                                            std::span<NVXCommandBufferEncoderInfo> infos) const {
    StatusMap statuses = readStatuses(debugBuffer);
    attributeToCoalescedEncoders(statuses, progressMarkers);
    for (NVXCommandBufferEncoderInfo& info : infos) {
        const auto found = statuses.find(info.uniqueID);
        info.errorState =
            found == statuses.end() ? NVXCommandEncoderErrorState::Completed : errorStateOf(found->second);
    }
}

}  // namespace ZVK
