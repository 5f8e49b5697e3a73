#pragma once

#include "hardware/zvka_command_records.h"
#include "kervo/synchronization.h"

// An event whose waits go to the kernel driver, which looks at it only when the next command is about to start.
class ZVKW9XFamilyLateEvalEvent final : public KervoNuvraLateEvalEvent {
public:
    uint32_t _encodeKervoKernelWaitEventCommandArgs(KervoEventCommandArgs* args, uint64_t value,
                                                    uint32_t timeout) override {
        *args = {.eventName = eventName(), .timeoutOrAgentMask = timeout, .value = value};
        return static_cast<uint32_t>(ZVK::KernelRecordKind::LateEvaluatedWait);
    }
};
