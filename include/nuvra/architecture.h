// How compiled GPU code names the hardware that it runs on.
#pragma once

#include <cstdint>
#include <string>

struct NVXArchitecture {
    uint32_t cpuType = 0;
    uint32_t cpuSubtype = 0;
    std::string revision;

    bool operator==(const NVXArchitecture&) const = default;
};

// What an offline compiler needs to know of a device.
struct NVXTargetDeviceArchitecture {
    uint32_t cpuType = 0;
    uint32_t subType = 0;
    uint32_t driverVersion = 0;
    uint32_t version = 0;
};
