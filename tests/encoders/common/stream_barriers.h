// What the tests of every encoder ask of a command's stream header: whether it orders the command after what ran
// before.
#pragma once

#include <cstddef>

#include "hardware/zvka_command_records.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_render_command.h"
#include "testing/submission.h"

namespace Testing {

// The stream header lies at one offset in a command of any kind.
inline constexpr size_t kBackFacingBarrier = offsetof(ZVK::HardwareCommand<ZVK::ZVKComputeCommandRec>, stream) +
                                             offsetof(ZVK::ZVKStreamHardwareCommandRec, backFacingBarrier);
static_assert(offsetof(ZVK::HardwareCommand<ZVK::ZVKRenderCommandRec>, stream) ==
              offsetof(ZVK::HardwareCommand<ZVK::ZVKComputeCommandRec>, stream));
inline constexpr size_t kFrontFacingBarrier = offsetof(ZVK::HardwareCommand<ZVK::ZVKComputeCommandRec>, stream) +
                                              offsetof(ZVK::ZVKStreamHardwareCommandRec, frontFacingBarrier);
inline constexpr size_t kCommandState = offsetof(ZVK::HardwareCommand<ZVK::ZVKComputeCommandRec>, stream) +
                                        offsetof(ZVK::ZVKStreamHardwareCommandRec, commandState);

// Whether the command waits, before its work, for the work of stages that ran before it.
inline bool carriesBackFacingBarrier(const Command& command) {
    return command.record.at<ZVK::StageBarrier>(kBackFacingBarrier).after != 0;
}

// Whether a command that runs carries a back-facing barrier no later than the first command that runs with work, as
// `holdsWork` tells; true too when no command that runs holds work.
template <class HoldsWork>
bool barrierReachesFirstWork(const Submission& submission, HoldsWork holdsWork) {
    bool seen = false;
    for (const Command& command : submission.commands) {
        if (command.isSkipped) continue;
        seen |= carriesBackFacingBarrier(command);
        if (holdsWork(command)) return seen;
    }
    return true;
}

}  // namespace Testing
