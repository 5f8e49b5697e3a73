#pragma once

#include <cstdint>

namespace ZVK {

// Bytes that both processors see. It owns nothing.
struct BufferView {
    uint64_t gpuAddress = 0;
    uint8_t* cpuAddress = nullptr;
    uint64_t size = 0;
};

}  // namespace ZVK
