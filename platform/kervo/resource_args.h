// The record from which the kernel creates a resource.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct KervoNewResourceData {
    static constexpr uint32_t kWriteCombined = 0x400;  // in `cacheMode`
    static constexpr uint32_t kInAperture = 0x8000;    // in `flags`: the resource must lie below 4 GiB

    uint32_t type = 0;
    uint32_t cacheMode = 0;
    uint16_t width = 0, height = 0, depth = 0, unused0 = 0;
    std::array<uint8_t, 4> shape{};
    uint32_t flags = 0;
    uint64_t protectionOptions = 0;
    uint64_t pinnedGPUAddress = 0;
    uint64_t requestedSize = 0;
    uint32_t pageSize = 0;  // the alignment of a heap
    uint32_t unused1[5] = {};
    uint64_t size = 0;
    uint64_t unused2 = 0;

    // Plain bytes, as opposed to an image.
    static constexpr KervoNewResourceData linear(uint64_t size) {
        return {.width = 1, .height = 1, .depth = 1, .shape = {1, 1, 0, 1}, .size = size};
    }
};

// The framework's data, then two words that only the driver and its kernel side read.
struct KervoResourceArgs {
    KervoNewResourceData data;
    uint64_t driverWord = 0;
    uint64_t driverValue = 0;
};
static_assert(sizeof(KervoResourceArgs) == 104 && offsetof(KervoResourceArgs, driverWord) == 88);
static_assert(offsetof(KervoNewResourceData, flags) == 20 && offsetof(KervoNewResourceData, size) == 72);
