#pragma once

#include "hardware/zvka_command_records.h"
#include "hardware/zvka_spill.h"

namespace ZVK {

// The body of a compute command. It starts as zeros; the fields named after their offset are the kernel's.
struct ZVKComputeCommandRec {
    static constexpr HardwareCommandKind kKind = HardwareCommandKind::Compute;

    uint64_t streamStart;
    std::array<uint8_t, 0x50> kernel008;
    uint64_t contextSwitchArea;
    uint64_t streamEnd;  // the address of the end word
    uint64_t kernel068;
    std::array<uint64_t, 4> scratchSlots;  // addresses of 8 bytes each
    uint32_t scratchSlotsValid;
    uint32_t kernel094;
    uint64_t samplerTableAddress;
    uint32_t samplerTableCount;  // one more than its entries, or 0
    uint32_t samplerTableGeneration;
    uint32_t kickSlotControl;
    std::array<uint8_t, 12> kernel0AC;
    uint32_t dispatchWord0;  // both are cleared by every dispatch
    uint32_t kernel0BC;
    uint64_t dispatchWord1;
    EncoderIdentityRec encoder;
    uint64_t kernel0D8;
    ZVKSpillDesc spill;
    std::array<uint8_t, 0xA4> kernel158;
    uint8_t usesSubstreams;
    std::array<uint8_t, 0x57> kernel1FD;
    uint8_t isBlit;
    uint8_t shaderBufferBounds;
    uint8_t updatesSparseMappings;
    std::array<uint8_t, 3> kernel257;
    uint8_t resolvesCounters;
    uint8_t kernel25B;
    CounterSampleRec counterSample;
    uint64_t kernel268;
};
static_assert(sizeof(HardwareCommand<ZVKComputeCommandRec>) == 824);
static_assert(offsetof(ZVKComputeCommandRec, encoder) == 0xC8 && offsetof(ZVKComputeCommandRec, spill) == 0xE0);
static_assert(offsetof(ZVKComputeCommandRec, usesSubstreams) == 0x1FC);
static_assert(offsetof(ZVKComputeCommandRec, isBlit) == 0x254 &&
              offsetof(ZVKComputeCommandRec, counterSample) == 0x25C);

}  // namespace ZVK
