// What the kernel driver says about the GPU behind an accelerator port.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The port of the machine's GPU. Port 0 names nothing.
constexpr uint32_t kHxAcceleratorPort = 1;

struct HxAccelerator {
    std::array<uint64_t, 2> firstCoreMask{0x3FF, 0};
    std::array<uint64_t, 2> secondCoreMask{};
    bool coreMasksValid = true;
    uint32_t revision = 3;
    uint32_t coreCount = 10;
    uint32_t clusterCount = 2;
    uint32_t coresPerCluster = 5;
    std::string kernelFeatures = "release";
    uint64_t registryID = 0x1'0000'04D2;

    // Render pool size and request, then compute pool size and request.
    std::array<uint64_t, 4> poolStatistics{};
    std::array<uint64_t, 54> translationStatistics{};
    // The performance states behind the lowest, middle and highest level.
    std::array<uint8_t, 3> performanceStates{1, 4, 8};
};
