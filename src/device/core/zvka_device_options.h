// The options that hold for every device of the process, gathered when the first one starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "device/core/zvka_creation_flags.h"

namespace ZVK {

struct AppBundleInfo;

// What the kernel framework is told when a device object is initialised.
struct KernelOptionWord {
    static constexpr BitField<0> kBoundsOption3{};
    static constexpr BitField<1> kBoundsChecking{};
    static constexpr BitField<2> kBoundsOption5{};
    static constexpr BitField<3> kRuntimeOption{};
    static constexpr BitField<4> kNoOutOfBoundsFault{};
    static constexpr BitField<5> kRelaxContextStoreTimeout{};
};

struct DeviceOptions {
    // The names that devices answer to applications which only run on a GPU that they know.
    struct CompatibilityNames {
        std::string device, vendor;
    };

    CreationFlags creationFlags;
    uint16_t kernelOptions = 0;
    ShaderBufferBounds shaderBufferBounds;
    std::optional<CompatibilityNames> compatibilityNames;
    bool honoursAfterFragmentBarriers = false;  // only older applications may ask for them
};

// The process's options; only the first call gathers them.
const DeviceOptions& gatherDeviceOptions();

// Consults the environment, the application's rows of `compatibilityTable` and the runtime's override.
DeviceOptions readDeviceOptions(std::span<const AppBundleInfo> compatibilityTable);

}  // namespace ZVK
