#pragma once

#include <cstdint>

#include "device/core/zvka_heap.h"

namespace ZVK {

// The three programs without which the GPU runs no work. Owned by the device core. They share one block of the code
// heap, so that a command lists one resource for all of them.
struct UtilityPrograms {
    KervoNuvraBareResource& resource() const { return *block.resource(); }

    Heap::Allocation block;
    uint64_t utilityAddress = 0;  // for spill descriptors
    // Every compute program carries these two, for context switches.
    uint64_t contextRestoreAddress = 0;
    uint64_t contextSaveAddress = 0;
};

}  // namespace ZVK
