#include "device/core/zvka_device_settings.h"

#include <algorithm>

#include "base/settings.h"
#include "device/core/zvks_util.h"

namespace ZVK {
namespace {

struct NamedPreset {
    std::string_view name, number;
    RenderTargetPreset preset;
};

constexpr NamedPreset kRenderTargetPresets[] = {
    {"translator", "1", {true, RenderTargetMode::Translator}},
    {"conservative", "2", {true, RenderTargetMode::Conservative}},
    {"backend", "3", {true, RenderTargetMode::Backend}},
    {"collapsed", "4", {true, RenderTargetMode::Collapsed}},
    {"onePRIDPerRog", "5", {false, RenderTargetMode::OnePRIDPerRog}},
    {"overlap", "6", {false, RenderTargetMode::Overlap}},
    {"overlap-translator", "7", {false, RenderTargetMode::OverlapTranslator}},
};

RenderTargetPreset readRenderTargetPreset() {
    constexpr size_t kLongestValue = 19;
    std::string value = envText("ZVC_RTV");
    if (value.empty() || value.size() > kLongestValue) value = envText("ZVC_LBRT");
    for (const NamedPreset& row : kRenderTargetPresets) {
        if (value == row.name || value == row.number) return row.preset;
    }
    return {};
}

StatelessPipelineMode readStatelessPipelineMode() {
    const std::string value = envText("ZVC_STATELESS_PSO_PROTOTYPE");
    if (value == "call" || value == "1") return StatelessPipelineMode::Call;
    if (value == "partialcall" || value == "2") return StatelessPipelineMode::PartialCall;
    return StatelessPipelineMode::Off;
}

int32_t modePreference(const char* key) {
    return static_cast<int32_t>(std::clamp<int64_t>(Platform::integerPreference(key).value_or(0), 0, 2));
}

bool isPreferred(const char* key) { return Platform::booleanPreference(key).value_or(false); }

bool isFeatureEnabled(const char* flag) { return Platform::isFeatureEnabled("ZVK", flag); }

}  // namespace

DeviceSettings DeviceSettings::read() {
    const Platform::Settings& process = Platform::settings();
    DeviceSettings settings{
        .isHandheld = process.operatingSystem == Platform::OperatingSystem::Handheld,
        .isInternalBuild = process.internalBuild,
        .linkedSDKVersion = process.sdkVersion,
        .cpuMappingMode = static_cast<CPUMappingMode>(modePreference("CPUMappingForPrivateTexturesMode")),
        .disableDriverSuballocation = isPreferred("DisableDriverSuballocation"),
        .compressedWriteValidation = isPreferred("SarvelCompressedWriteValidation"),
        .commandQueueLifetimeTracing = isPreferred("CommandQueueLifetimeTracing"),
        .disableUICFlushingForResidencySets = isFeatureEnabled("disable_uic_flushing_for_residency_sets"),
        .statelessPipelineMode = readStatelessPipelineMode(),
        .renderTargetPreset = readRenderTargetPreset(),
        .vertexInstanceBoundsCheckMode = modePreference("VertexInstanceBoundsCheckMode"),
        .umaCalcTracing = isPreferred("UMACalcTracing") || isFeatureEnabled("enable_uma_calc_tracing"),
        .umaWithPreemptFormula = isFeatureEnabled("enable_uma_with_preempt_formula"),
        .blitUsageLogging = isFeatureEnabled("enable_blit_usage_logging"),
    };
    settings.mapsPrivateTextures = settings.cpuMappingMode == CPUMappingMode::Automatic
                                       ? !settings.isHandheldBeforeSDK(14)
                                       : settings.cpuMappingMode == CPUMappingMode::Always;
    return settings;
}

}  // namespace ZVK
