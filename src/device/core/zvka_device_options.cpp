#include "device/core/zvka_device_options.h"

#include "base/settings.h"
#include "base/state.h"
#include "device/core/zvka_app_compatibility.h"
#include "device/core/zvks_util.h"
#include "runtime/device_flags.h"

namespace ZVK {
namespace {

// Where a flag comes from while its variable says nothing.
enum class FlagDefault { Off, Table, OldApplication };

struct FlagSource {
    const char* variable;
    CreationFlag flag;
    FlagDefault fallback;
};

constexpr FlagSource kFlagSources[] = {
    {"NVX_COMPAT_NO_OOB_FAULT", CreationFlag::NoOutOfBoundsFault, FlagDefault::Table},
    {"NVX_COMPAT_DISCARD", CreationFlag::CompatDiscard, FlagDefault::OldApplication},
    {"NVX_COMPAT_INVARIANT", CreationFlag::CompatInvariant, FlagDefault::OldApplication},
    {"NVX_COMPAT_LOAD_ACTION", CreationFlag::CompatLoadAction, FlagDefault::OldApplication},
    {"NVX_COMPAT_STORE_ACTION", CreationFlag::CompatStoreAction, FlagDefault::Table},
    {"NVX_COMPAT_DEPTH_SNAPSHOT", CreationFlag::CompatDepthSnapshot, FlagDefault::OldApplication},
    {"NVX_COMPAT_SIMD_BARRIER", CreationFlag::CompatSimdBarrier, FlagDefault::Table},
    {"NVX_COMPAT_CONCURRENT_DISPATCH", CreationFlag::CompatConcurrentDispatch, FlagDefault::Table},
    {"NVX_COMPAT_TRACKED_HEAP", CreationFlag::TrackedHeap, FlagDefault::Table},
    {"ZVK_FLAT_VARYING_ANALYSIS", CreationFlag::FlatVaryingAnalysis, FlagDefault::Off},
    {"ZVK_FORCE_CONSISTENT_TILE_SIZE", CreationFlag::ForceConsistentTileSize, FlagDefault::Table},
    {"ZVK_DISABLE_CONSERVATIVE_DEPTH", CreationFlag::DisableConservativeDepth, FlagDefault::OldApplication},
    {"ZVK_COMPUTE_SPLIT_DISPATCH", CreationFlag::ComputeSplitDispatch, FlagDefault::Off},
    {"ZVK_ENABLE_FMA_FOLD", CreationFlag::EnableFMAFold, FlagDefault::Table},
    {"ZVK_ENABLE_ZLS_STALL", CreationFlag::EnableZLSStall, FlagDefault::Off},
    {"ZVK_RELAX_CDM_CTXSTORE_TIMEOUT", CreationFlag::RelaxContextStoreTimeout, FlagDefault::Table},
};

// A desktop application from before this GPU may rely on what earlier ones happened to do.
bool isOldApplication() {
    const Platform::Settings& process = Platform::settings();
    return process.minimumRelease < Platform::packedVersion(2020, 6, 1) &&
           process.operatingSystem != Platform::OperatingSystem::Handheld;
}

CreationFlags applyEnvironment(CreationFlags flags) {
    for (const FlagSource& source : kFlagSources) {
        const bool fallback = (source.fallback == FlagDefault::Table && flags.has(source.flag)) ||
                              (source.fallback == FlagDefault::OldApplication && isOldApplication());
        flags.set(source.flag, envFlag(source.variable, fallback));
    }
    return flags;
}

// Empty when devices keep their own name.
std::string takeCompatibilityName(const Workarounds& workarounds) {
    constexpr const char* kVariable = "NVX_COMPAT_DEVICE_NAME";
    constexpr size_t kLongestName = 255;

    if (const std::optional<std::string> name = Platform::environmentVariable(kVariable)) {
        Platform::setEnvironmentVariable(kVariable, "");  // it is not meant for child processes
        if (!name->empty() && name->size() <= kLongestName) return *name;
    }
    if (!workarounds.compatibilityName) return {};
    return workarounds.intelDefaultName ? "Intel Compatibility Mode" : "AMD Compatibility Mode";
}

// The vendor is the first word, so a name needs two.
std::optional<DeviceOptions::CompatibilityNames> splitCompatibilityName(const std::string& name) {
    const size_t space = name.find(' ');
    if (space == std::string::npos || space + 1 == name.size()) return std::nullopt;
    return DeviceOptions::CompatibilityNames{.device = name, .vendor = name.substr(0, space)};
}

uint16_t kernelOptionsFor(ShaderBufferBounds bounds, CreationFlags flags) {
    using Word = KernelOptionWord;
    return static_cast<uint16_t>(Word::kBoundsOption3(bounds.kOption3.get(bounds.settings)) |
                                 Word::kBoundsChecking(bounds.isChecking()) |
                                 Word::kBoundsOption5(bounds.kOption5.get(bounds.settings)) |
                                 Word::kRuntimeOption(flags.has(CreationFlag::RuntimeKernelOption)) |
                                 Word::kNoOutOfBoundsFault(flags.has(CreationFlag::NoOutOfBoundsFault)) |
                                 Word::kRelaxContextStoreTimeout(flags.has(CreationFlag::RelaxContextStoreTimeout)));
}

struct GatheredDeviceOptions {
    const DeviceOptions options = readDeviceOptions(applicationCompatibilityTable());
};

}  // namespace

DeviceOptions readDeviceOptions(std::span<const AppBundleInfo> compatibilityTable) {
    Workarounds workarounds;
    workarounds.flags.set(CreationFlag::NoOutOfBoundsFault, !envFlag("NVX_SHADER_PAGE_FAULT_REPORTING"));
    applyWorkaroundForAppList(compatibilityTable, workarounds);

    DeviceOptions options;
    options.creationFlags = applyEnvironment(workarounds.flags);
    options.compatibilityNames = splitCompatibilityName(takeCompatibilityName(workarounds));
    options.shaderBufferBounds.setDefaultSettings(options.creationFlags.has(CreationFlag::ShaderBufferBounds));
    // The override comes too late for the bounds settings, but the kernel sees it.
    if (uint64_t imposed = 0; NVXGetOverridenDeviceCreationFlags(&imposed)) options.creationFlags.word = imposed;
    options.kernelOptions = kernelOptionsFor(options.shaderBufferBounds, options.creationFlags);
    options.honoursAfterFragmentBarriers = Platform::settings().minimumRelease < Platform::packedVersion(2022, 3, 1);
    return options;
}

const DeviceOptions& gatherDeviceOptions() { return Platform::state<GatheredDeviceOptions>().options; }

}  // namespace ZVK
