#pragma once

#include "hardware/zvka_context_switch_sizes.h"

namespace ZVK {

class DataBufferAllocator;
struct GPUConfiguration;
struct ZVKComputeCommandRec;
struct ZVKFastRenderCommandRec;
struct ZVKRenderCommandRec;

// Gives each hardware command the areas that its state is saved in.
class ContextSwitcherGen3 {
public:
    explicit ContextSwitcherGen3(const GPUConfiguration&);

    // False, with the area left 0, when there is no room: the command must then be skipped.
    [[nodiscard]] bool setupComputeCommand(ZVKComputeCommandRec&, DataBufferAllocator&) const;
    [[nodiscard]] bool setupRenderCommand(ZVKRenderCommandRec&, DataBufferAllocator&) const;
    [[nodiscard]] bool setupFastRenderCommand(ZVKFastRenderCommandRec&, DataBufferAllocator&) const;

    const ContextSwitchSizes sizes;
};

}  // namespace ZVK
