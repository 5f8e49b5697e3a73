// What each device reads afresh when it starts: preferences, feature flags, platform facts, compiler variables.
#pragma once

#include <cstdint>

namespace ZVK {

enum class StatelessPipelineMode : uint32_t { Off, Call, PartialCall };

enum class RenderTargetMode : uint32_t {
    None,
    Conservative,
    Translator,
    Backend,
    Collapsed,
    OnePRIDPerRog,
    Overlap,
    OverlapTranslator,
};

struct RenderTargetPreset {
    bool enabled = false;
    RenderTargetMode mode = RenderTargetMode::None;

    bool operator==(const RenderTargetPreset&) const = default;
};

enum class CPUMappingMode : int32_t { Automatic, Never, Always };

struct DeviceSettings {
    static DeviceSettings read();

    // Whether the application was built for the handheld platform with an SDK older than `major`.0.
    bool isHandheldBeforeSDK(uint32_t major) const { return isHandheld && linkedSDKVersion < major << 16; }

    bool isHandheld = false;
    bool isInternalBuild = false;
    uint32_t linkedSDKVersion = 0;  // major << 16 | minor << 8 | patch

    CPUMappingMode cpuMappingMode = CPUMappingMode::Automatic;
    bool mapsPrivateTextures = true;  // what the mode comes to for this application
    bool disableDriverSuballocation = false;
    bool compressedWriteValidation = false;
    bool commandQueueLifetimeTracing = false;
    bool disableUICFlushingForResidencySets = false;

    StatelessPipelineMode statelessPipelineMode = StatelessPipelineMode::Off;
    RenderTargetPreset renderTargetPreset;

    // Recorded, but acted on nowhere.
    int32_t vertexInstanceBoundsCheckMode = 0;
    bool umaCalcTracing = false;
    bool umaWithPreemptFormula = false;
    bool blitUsageLogging = false;
};

}  // namespace ZVK
