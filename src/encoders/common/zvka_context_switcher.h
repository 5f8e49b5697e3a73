#pragma once

#include "hardware/zvka_context_switch_sizes.h"

namespace ZVK {

class DataBufferAllocator;
struct GPUConfiguration;
struct ZVKComputeCommandRec;

// The addresses that a render command's body takes, in the order in which it has them.
struct RenderContextSwitchAreas {
    uint64_t vertexState, vertex, fragment;
};

// Gives each hardware command the areas that its state is saved in. The process ends when there is no room for one.
class ContextSwitcherGen3 {
public:
    explicit ContextSwitcherGen3(const GPUConfiguration&);

    void setupComputeCommand(ZVKComputeCommandRec&, DataBufferAllocator&) const;
    RenderContextSwitchAreas setupRenderCommand(DataBufferAllocator&) const;
    // Gives the area's address.
    uint64_t setupFastRenderCommand(DataBufferAllocator&) const;

    const ContextSwitchSizes sizes;
};

}  // namespace ZVK
