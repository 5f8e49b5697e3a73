#pragma once

#include <span>
#include <string>

#include <nuvra/architecture.h>
#include <nuvra/device_capabilities.h>
#include <nuvra/object.h>

class NVXDictionary;
class NVXCompiler;
struct NVXTargetDeviceArch;

// The half of a device that makes nothing: what it is, what it can do, and its switches. The answers here are the
// runtime's, which hold until a driver gives its own.
class NVXDeviceQueries : public NVXObject {
public:
    virtual std::string vendorName() const { return {}; }
    virtual std::string familyName() const { return {}; }
    virtual std::string productName() const { return {}; }
    virtual uint32_t gpuCoreCount() const { return 0; }
    virtual std::string gpuRevisionName() const { return {}; }
    virtual uint64_t deviceCreationFlags() const { return 0; }

    virtual const NVXDeviceCapabilities& capabilities() const {
        static constexpr NVXDeviceCapabilities kNone;
        return kNone;
    }
    virtual Ref<NVXDictionary> counterSampleBufferLimits() const { return nullptr; }
    virtual uint32_t maxInterpolants() const { return 0; }
    virtual uint32_t maxInterpolatedComponents() const { return 124; }
    virtual uint32_t maxAccelerationStructureTraversalDepth() const { return 32; }
    virtual uint32_t latestSupportedGenericBVHVersion() const { return 1; }
    // The tier, from 0.
    virtual uint32_t argumentBuffersSupport() const { return 1; }

    virtual bool supportsPrimitiveType(uint64_t) const { return false; }
    virtual bool supportsVertexAmplificationCount(uint64_t) const { return false; }
    virtual bool supportsSampleCount(uint64_t) const { return false; }
    virtual bool supportsTextureWriteRoundingMode(uint64_t) const { return false; }
    virtual bool supportsCounterSampling(uint64_t /*samplingPoint*/) const { return false; }
    virtual bool supportsAtomicFloat() const { return false; }
    virtual bool supportsMemoryOrderAtomics() const { return false; }
    virtual bool supportsFunctionPointers() const { return true; }
    virtual bool supportsRaytracing() const { return false; }
    virtual bool supportsBGR10A2() const { return false; }
    virtual bool isRGB10A2GammaSupported() const { return false; }
    virtual bool isDepth24Stencil8PixelFormatSupported() const { return false; }

    // Valid for as long as the device lives.
    virtual NVXCompiler* compiler() const { return nullptr; }
    virtual const NVXTargetDeviceArch* targetDeviceInfo() const { return nullptr; }
    virtual NVXTargetDeviceArchitecture targetDeviceArchitecture() const { return {}; }
    virtual NVXArchitecture architecture() const { return {}; }
    // Type and subtype are 0 when the device can run none of them.
    virtual NVXArchitecture getMostCompatibleArchitecture(std::span<const NVXArchitecture>) const { return {}; }
    // Whether code that was compiled ahead of time may be loaded. Versions are major << 16 | minor << 8 | patch.
    virtual bool isVendorSliceCompatibleWithDeploymentTarget(uint32_t /*deploymentTarget*/, uint32_t /*platform*/,
                                                             uint32_t /*sdkVersion*/,
                                                             uint32_t /*compilerPluginVersion*/) const {
        return false;
    }

    virtual bool nuvraAssertionsEnabled() const { return false; }
    virtual void setNuvraAssertionsEnabled(bool) {}
    virtual bool disableComputeEncoderCoalescing() const { return false; }
    virtual void setDisableComputeEncoderCoalescing(bool) {}
    virtual bool disableBlitEncoderCoalescing() const { return false; }
    virtual void setDisableBlitEncoderCoalescing(bool) {}
    virtual bool disableEncoderCoalescing() const { return false; }
    virtual void setDisableEncoderCoalescing(bool) {}
    virtual bool shaderDebugInfoCaching() const { return false; }
    virtual void setShaderDebugInfoCaching(bool) {}
};
