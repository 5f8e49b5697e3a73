// Which compiled code the device can run.
#include "compiler/zvka_compiler.h"
#include "device/core/zvka_compiler_target.h"
#include "device/zvka_device_template.h"

namespace {

// From major << 16 | minor << 8 | patch to a byte of major and a nibble of each of the others.
constexpr uint32_t compactVersion(uint32_t version) {
    return (version >> 8 & 0xFF00) | (version >> 4 & 0x0FF0) | (version & 0xFF);
}

// The first release of each platform whose precompiled code this driver accepts, in compact form.
constexpr uint32_t oldestDeploymentTarget(uint32_t platform) {
    constexpr uint32_t kByPlatform[] = {0, 0x1000, 0x1300, 0x1300, 0x0C00};
    return platform < std::size(kByPlatform) ? kByPlatform[platform] : 0;
}

uint32_t featureProfileOf(const NVXArchitecture& architecture) {
    if (architecture.cpuType != ZVK::kGPUArchitectureCPUType) return ZVK::kNoFeatureProfile;
    const std::optional<int32_t> code = ZVK::targetCodeOfSubtype(architecture.cpuSubtype);
    return code ? ZVK::ZVCTargetArchToFeatureProfile(static_cast<uint32_t>(*code)) : ZVK::kNoFeatureProfile;
}

}  // namespace

NVXCompiler* ZVKW9XFamilyDevice::compiler() const { return &_impl->compiler().runtimeCompiler(); }

const NVXTargetDeviceArch* ZVKW9XFamilyDevice::targetDeviceInfo() const { return &_impl->compilerTarget().device; }

NVXTargetDeviceArchitecture ZVKW9XFamilyDevice::targetDeviceArchitecture() const {
    return {.cpuType = ZVK::kGPUArchitectureCPUType,
            .subType = ZVK::low32(targetDeviceInfo()->subtype),
            .driverVersion = targetDeviceInfo()->driverVersion,
            .version = ZVK::kTargetVersionWord};
}

NVXArchitecture ZVKW9XFamilyDevice::architecture() const {
    return {ZVK::kGPUArchitectureCPUType, ZVK::low32(targetDeviceInfo()->subtype), gpuRevisionName()};
}

NVXArchitecture ZVKW9XFamilyDevice::getMostCompatibleArchitecture(std::span<const NVXArchitecture> offered) const {
    NVXArchitecture best;
    uint32_t bestProfile = 0;
    for (const NVXArchitecture& candidate : offered) {
        const uint32_t profile = featureProfileOf(candidate);
        if (profile > capabilities().featureProfile || profile <= bestProfile) continue;
        best = {candidate.cpuType, candidate.cpuSubtype};
        bestProfile = profile;
    }
    return best;
}

bool ZVKW9XFamilyDevice::isVendorSliceCompatibleWithDeploymentTarget(uint32_t deploymentTarget, uint32_t platform,
                                                                     uint32_t, uint32_t compilerPluginVersion) const {
    const uint32_t target = compactVersion(deploymentTarget);
    if (target != 0 && target < oldestDeploymentTarget(platform)) return false;
    return compilerPluginVersion == targetDeviceInfo()->driverVersion;
}
