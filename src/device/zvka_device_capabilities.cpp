// What the device says about itself, and the switches that tools set on it.
#include <nuvra/value.h>

#include "device/core/zvka_capabilities.h"
#include "device/core/zvka_device_options.h"
#include "device/core/zvks_util.h"
#include "device/zvka_device_template.h"

constexpr const char* kVendorName = "Orvane";

std::string ZVKW9XFamilyDevice::name() const {
    const auto& disguise = ZVK::gatherDeviceOptions().compatibilityNames;
    return disguise ? disguise->device : std::string(kVendorName) + " " + familyName();
}

std::string ZVKW9XFamilyDevice::vendorName() const {
    const auto& disguise = ZVK::gatherDeviceOptions().compatibilityNames;
    return disguise ? disguise->vendor : kVendorName;
}

std::string ZVKW9XFamilyDevice::familyName() const { return "Unknown W9X Core"; }
std::string ZVKW9XFamilyDevice::productName() const { return {}; }
uint32_t ZVKW9XFamilyDevice::gpuCoreCount() const { return _impl ? _impl->gpu().reportedCoreCount() : 0; }
std::string ZVKW9XFamilyDevice::gpuRevisionName() const { return _impl ? _impl->gpu().revisionName() : ""; }
uint64_t ZVKW9XFamilyDevice::deviceCreationFlags() const { return _impl->creationFlags().word; }
const NVXDeviceCapabilities& ZVKW9XFamilyDevice::capabilities() const { return ZVK::W9X::kCapabilities; }

Ref<NVXDictionary> ZVKW9XFamilyDevice::counterSampleBufferLimits() const {
    return makeRef<NVXDictionary>(
        NVXDictionary::Entries{{"maxBufferSize", 32768}, {"maxDeviceBufferNum", 32}, {"maxGlobalBufferNum", 1024}});
}

uint32_t ZVKW9XFamilyDevice::maxInterpolants() const { return maxInterpolatedComponents(); }

uint32_t ZVKW9XFamilyDevice::latestSupportedGenericBVHVersion() const {
    constexpr uint32_t kDriverBuiltVersion = 261;
    return capabilities().buildBVHForRIA ? kDriverBuiltVersion : KervoNuvraDevice::latestSupportedGenericBVHVersion();
}

bool ZVKW9XFamilyDevice::supportsPrimitiveType(uint64_t type) const { return type <= 6; }
bool ZVKW9XFamilyDevice::supportsVertexAmplificationCount(uint64_t count) const { return count <= 8; }
bool ZVKW9XFamilyDevice::supportsSampleCount(uint64_t count) const { return count == 1 || count == 2 || count == 4; }
bool ZVKW9XFamilyDevice::supportsTextureWriteRoundingMode(uint64_t mode) const { return mode <= 2; }
bool ZVKW9XFamilyDevice::supportsCounterSampling(uint64_t samplingPoint) const { return samplingPoint == 0; }
bool ZVKW9XFamilyDevice::supportsAtomicFloat() const { return _impl->gpu().revision != ZVK::GPURevision::A0; }
bool ZVKW9XFamilyDevice::supportsMemoryOrderAtomics() const { return false; }
bool ZVKW9XFamilyDevice::supportsRaytracing() const { return argumentBuffersSupport() && supportsFunctionPointers(); }
bool ZVKW9XFamilyDevice::supportsBGR10A2() const { return _impl->settings().isHandheld; }
bool ZVKW9XFamilyDevice::isRGB10A2GammaSupported() const { return _impl->settings().isHandheld; }

bool ZVKW9XFamilyDevice::isDepth24Stencil8PixelFormatSupported() const {
    return static_cast<uint8_t>(ZVK::envNumber("ZVK_SUPPORT_D24_S8")) != 0;
}

bool ZVKW9XFamilyDevice::nuvraAssertionsEnabled() const { return _impl->switches().nuvraAssertionsEnabled; }
void ZVKW9XFamilyDevice::setNuvraAssertionsEnabled(bool enabled) { _impl->switches().nuvraAssertionsEnabled = enabled; }

bool ZVKW9XFamilyDevice::disableComputeEncoderCoalescing() const {
    return _impl->switches().disableComputeEncoderCoalescing;
}
void ZVKW9XFamilyDevice::setDisableComputeEncoderCoalescing(bool disabled) {
    _impl->switches().disableComputeEncoderCoalescing = disabled;
}

bool ZVKW9XFamilyDevice::disableBlitEncoderCoalescing() const { return _impl->switches().disableBlitEncoderCoalescing; }
void ZVKW9XFamilyDevice::setDisableBlitEncoderCoalescing(bool disabled) {
    _impl->switches().disableBlitEncoderCoalescing = disabled;
}

bool ZVKW9XFamilyDevice::disableEncoderCoalescing() const { return _impl->switches().disableEncoderCoalescing; }
void ZVKW9XFamilyDevice::setDisableEncoderCoalescing(bool disabled) {
    _impl->switches().disableEncoderCoalescing = disabled;
}

bool ZVKW9XFamilyDevice::shaderDebugInfoCaching() const { return _impl->switches().shaderDebugInfoCaching; }
void ZVKW9XFamilyDevice::setShaderDebugInfoCaching(bool enabled) { _impl->switches().shaderDebugInfoCaching = enabled; }
