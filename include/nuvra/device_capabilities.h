/*
 * Holds one table of limits and feature flags as plain public data, with a few constexpr accessors
 * that compute their answers from the fields on each call. NVXDeviceQueries::capabilities() hands
 * the table out by const reference, and its base answer is a static constexpr table in which
 * nothing has been filled in. That constant compiles only while each field has a default
 * initializer, so a new field needs one too. Designated initializers must name the fields in the
 * order they are declared here, so moving a field can break them.
 */
#pragma once

#include <cstdint>

#include <nuvra/types.h>

// What every GPU of one family can do. What depends on the chip or on the process is asked of the device itself.
struct NVXDeviceCapabilities {
    uint32_t featureProfile{};
    uint32_t llvmVersion{};
    uint64_t supportedCommandBufferErrorOptions{};
    uint64_t halfFPConfig{};
    uint64_t singleFPConfig{};
    uint64_t doubleFPConfig{};
    uint32_t cmdBufArgsSize{};
    uint32_t indirectArgumentBufferCapabilities{};
    uint32_t samplerReductionModeSupport{};

    // A limit that is left out reads as 0, so code that divides by one of these or rounds to it
    // must deal with 0 first.
    uint32_t maxVertexTextures{};
    uint32_t maxFragmentTextures{};
    uint32_t maxComputeTextures{};
    uint32_t maxIndirectTextures{};
    uint32_t maxIndirectBuffers{};
    uint32_t maxVisibilityQueryOffset{};
    uint32_t deviceLinearTextureAlignmentBytes{};
    uint32_t deviceLinearReadOnlyTextureAlignmentBytes{};
    // Its type has to stay usable in constant expressions, or the constexpr default table no
    // longer compiles.
    NVXSize maxThreadsPerThreadgroup{};
    uint32_t maxThreadgroupMemoryLength{};
    uint32_t maxRasterizationRateLayerCount{};
    uint32_t maximumComputeSubstreams{};

    bool supportsFragmentOnlyEncoders = false;
    bool supportsMemorylessRenderTargets = false;
    bool supports32bpcMSAATextures = false;
    bool supportsTexture2DMultisampleArray = false;
    bool supportsBlackOrWhiteSamplerBorderColors = false;
    bool supportsMirrorClampToEdgeSamplerMode = false;
    bool supportsCustomBorderColor = false;
    bool supportsSamplerAddressModeClampToHalfBorder = false;
    bool supportsBCTextureCompression = false;
    bool supportsShaderBarycentricCoordinates = false;
    bool supportsQueryTextureLOD = false;
    bool supportsBufferBoundsChecking = false;
    bool supportsLargeFramebufferConfigs = false;
    bool isFloat32FilteringSupported = false;
    bool isMsaa32bSupported = false;
    bool isASTCPixelFormatsSupported = false;
    bool supportsShaderMinLODClamp = false;
    bool supportsRenderMemoryBarrier = false;
    bool supportsPartialRenderMemoryBarrier = false;
    bool supportsAtomicUlongVoidMinMax = false;
    bool supportsDeadlineProfile = false;
    bool supportsVertexAmplification = false;
    bool isFramebufferReadSupported = false;
    bool isAnisoSampleFixSupported = false;
    bool supportsDynamicLibraries = false;
    bool supportsTLS = false;
    bool supportsLateEvalEvent = false;
    bool supportsGlobalVariableRelocation = false;
    bool supportsGlobalVariableRelocationRender = false;
    bool supportsMeshShaders = false;
    // The polarity is reversed here: the default false claims that no emulation is needed, not
    // that a feature is absent. Nothing ties it to supportsMeshShaders, so set both on purpose.
    bool requiresMeshShaderEmulation = false;
    bool isFixedLinePointFillDepthGradientSupported = false;
    bool supportsExplicitVisibilityGroups = false;
    bool supportsVirtualSubstreams = false;
    bool supportsBufferWithAddressRanges = false;
    bool supportsHeapWithAddressRanges = false;
    bool supportsPlacementSparse = false;
    bool areProgrammableSamplePositionsSupported = false;
    bool isRTZRoundingSupported = false;
    bool requiresRaytracingEmulation = false;
    bool supportsCommandQueueBarriers = false;
    bool supportsBufferlessClientStorageTexture = false;
    bool isMagicMipmapSupported = false;
    bool supportsMXU = false;
    bool isTileSizeIndependentVaryingsSupported = false;
    bool supportsComputeCompressedTextureWrite = false;
    bool supportsPerPlaneCompression = false;
    bool supportsExtendedSamplerLODBiasRange = false;
    bool supportsStreamingCodecSignaling = false;
    bool buildBVHForRIA = false;

    constexpr uint64_t getSupportedCommandBufferErrorOptions() const { return supportedCommandBufferErrorOptions; }
    // Never 0: the default table gives 2, and setting supportsBufferBoundsChecking gives 3. Test
    // for the value, not for non-zero.
    constexpr uint32_t bufferRobustnessSupport() const { return supportsBufferBoundsChecking ? 3 : 2; }
    // Gives the general alignment; the read-only one is a separate field and has to be read
    // directly.
    constexpr uint32_t linearTextureAlignmentBytes() const { return deviceLinearTextureAlignmentBytes; }
    constexpr bool isBCTextureCompressionSupported() const { return supportsBCTextureCompression; }
    constexpr bool isLargeMRTSupported() const { return supportsLargeFramebufferConfigs; }
};
