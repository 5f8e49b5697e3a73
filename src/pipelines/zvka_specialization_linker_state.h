#pragma once

#include <algorithm>
#include <array>
#include <vector>

#include "hardware/zvka_draw_buffer_state.h"
#include "programs/zvka_dynamic_library.h"

namespace ZVK {

// The libraries through which a fragment function with open framebuffer access reads and writes its render targets.
// Owned by the pipeline.
struct SpecializableRenderPipelineLinkerState {
    static constexpr unsigned kSlotCount = 2 * kMaxDrawBuffers;
    static constexpr unsigned readSlot(unsigned renderTarget) { return 2 * renderTarget; }
    static constexpr unsigned writeSlot(unsigned renderTarget) { return 2 * renderTarget + 1; }

    // Each library once, in slot order.
    std::vector<DynamicLibraryUse> getReferencedDylibs() const {
        std::vector<DynamicLibraryUse> distinct;
        for (const DynamicLibraryUse& library : libraries) {
            if (library && std::ranges::count(distinct, library) == 0) distinct.push_back(library);
        }
        return distinct;
    }

    std::array<DynamicLibraryUse, kSlotCount> libraries;
    std::array<uint64_t, kSlotCount> functionAddresses{};
};

}  // namespace ZVK
