#pragma once

#include <cstdint>

#include "support/zvks_math.h"

namespace ZVK {

// The bytes in which the GPU saves a command's state when other work takes over.
struct ContextSwitchSizes {
    constexpr ContextSwitchSizes(uint64_t clusters, uint64_t coresPerCluster)
        : fragment(alignUp(alignDown(coresPerCluster * 96 + 367, 32), 128) * clusters + 128),
          compute(alignDown((coresPerCluster * 3584 + 1792) * clusters + 3583, 128)),
          vertexStateOffset(alignDown(clusters * 640 + 671, 128)),
          vertex(clusters * 192 + 1856 + vertexStateOffset) {}

    uint64_t fragment;  // also all that a fast render command needs
    uint64_t compute;
    uint64_t vertexStateOffset;  // of the second part of the vertex side's area
    uint64_t vertex;
};

}  // namespace ZVK
