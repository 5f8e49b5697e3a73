/*
 * Checks how the environment, the preferences, the application's identity and the platform's
 * release turn into device options and settings. Most tests change one source, read everything
 * again and compare the resulting flag word or setting, which works because nothing is kept from
 * one reading to the next. The fixture resets the platform before each of its tests, while changes
 * made inside a test's loop stay until they are overwritten. Version comparison, bounds settings
 * and feature profiles are plain functions of their input and need no fixture.
 */
#include "device/core/zvka_app_compatibility.h"
#include "device/core/zvka_compiler_target.h"
#include "device/core/zvka_device_options.h"
#include "device/core/zvka_device_settings.h"
#include "device/core/zvks_util.h"
#include "fresh_process.h"
#include "runtime/device_flags.h"

namespace ZVK {
namespace {

using Platform::setEnvironmentVariable;
using testing::HasSubstr;

using Environment = FreshProcessTest;
using Options = FreshProcessTest;
using Settings = FreshProcessTest;

// With no table given, the flags come from the environment and the platform settings alone.
uint64_t gatheredFlags(std::span<const AppBundleInfo> table = {}) {
    return readDeviceOptions(table).creationFlags.word;
}

TEST_F(Environment, NumbersAreHexadecimalOrDecimal) {
    const struct {
        const char* text;
        bool isRead;
        // A leading zero does not mean octal, so "017" is 17, and text after the digits is
        // ignored.
        uint64_t value;
    } cases[] = {{"0x1F", true, 31}, {"017", true, 17}, {"0", true, 0}, {"12 apples", true, 12}, {"", false, 0}};
    for (const auto& [text, isRead, expected] : cases) {
        setEnvironmentVariable("ZVK_TEST", text);
        // The 99 shows that the value is overwritten even when nothing is read: an empty variable
        // returns false and leaves 0. It is not reported either.
        uint64_t value = 99;
        EXPECT_EQ(standardErrorOf([&] { EXPECT_EQ(findEnvVarNum("ZVK_TEST", value), isRead) << text; }), "");
        EXPECT_EQ(value, expected) << text;
    }
}

TEST_F(Environment, AnUnreadableValueIsReportedAndIgnored) {
    setEnvironmentVariable("ZVK_TEST", "yes");
    EXPECT_THAT(standardErrorOf([] { EXPECT_EQ(envNumber("ZVK_TEST"), 0u); }),
                HasSubstr(":findEnvVarNum: *** Unsupported value for EV ZVK_TEST (yes)\n"));
    // A flag accepts 0 or 1. The 2 is a readable number, but it is reported and the default given
    // by the caller is returned.
    setEnvironmentVariable("ZVK_TEST", "2");
    EXPECT_THAT(standardErrorOf([] {
                    EXPECT_TRUE(envFlag("ZVK_TEST", true));
                    EXPECT_FALSE(envFlag("ZVK_TEST", false));
                }),
                HasSubstr("Unsupported value for EV ZVK_TEST (2)"));
}

TEST_F(Environment, AnUnknownMemorySizeEndsTheProcess) {
    // A size of 0 is treated as a failed query, not as an answer.
    Platform::settings().systemMemorySize = 0;
    EXPECT_DEATH(getSystemMemorySize(), "!!! Verification failed: status == 0");
}

TEST_F(Options, EachVariableSetsItsOwnBit) {
    const std::pair<const char*, unsigned> bits[] = {
        {"NVX_COMPAT_NO_OOB_FAULT", 1},
        {"NVX_COMPAT_TRACKED_HEAP", 4},
        {"ZVK_FORCE_CONSISTENT_TILE_SIZE", 5},
        {"ZVK_COMPUTE_SPLIT_DISPATCH", 6},
        {"ZVK_FLAT_VARYING_ANALYSIS", 7},
        {"NVX_COMPAT_INVARIANT", 8},
        {"ZVK_ENABLE_FMA_FOLD", 9},
        {"NVX_COMPAT_DISCARD", 10},
        {"ZVK_ENABLE_ZLS_STALL", 11},
        {"NVX_COMPAT_CONCURRENT_DISPATCH", 12},
        {"NVX_COMPAT_DEPTH_SNAPSHOT", 13},
        {"NVX_COMPAT_SIMD_BARRIER", 14},
        {"ZVK_DISABLE_CONSERVATIVE_DEPTH", 15},
        {"NVX_COMPAT_LOAD_ACTION", 16},
        {"NVX_COMPAT_STORE_ACTION", 20},
        {"ZVK_RELAX_CDM_CTXSTORE_TIMEOUT", 24},
    };
    // Bit 1 is on by default. Turning on fault reporting clears it, so that each variable below
    // can be seen to set its bit alone, bit 1 included.
    EXPECT_EQ(gatheredFlags(), 2u);
    setEnvironmentVariable("NVX_SHADER_PAGE_FAULT_REPORTING", "1");
    EXPECT_EQ(gatheredFlags(), 0u);
    for (const auto& [variable, bit] : bits) {
        setEnvironmentVariable(variable, "1");
        EXPECT_EQ(gatheredFlags(), uint64_t{1} << bit) << variable;
        // Unset again, or the bits would add up from one row to the next.
        setEnvironmentVariable(variable, std::nullopt);
    }
}

TEST_F(Options, OnlyOldDesktopApplicationsGetTheCompatibilityDefaults) {
    Platform::settings().minimumRelease = Platform::packedVersion(2020, 6, 1);
    EXPECT_EQ(gatheredFlags(), 0x2u);
    // One day before the limit adds bits 8, 10, 13, 15 and 16 to the default bit 1. Setting a
    // variable to 0 then takes its own bit away: without bit 10, 0x1A502 becomes 0x1A102.
    Platform::settings().minimumRelease = Platform::packedVersion(2020, 5, 31);
    EXPECT_EQ(gatheredFlags(), 0x1A502u);
    setEnvironmentVariable("NVX_COMPAT_DISCARD", "0");
    EXPECT_EQ(gatheredFlags(), 0x1A102u);
    Platform::settings().operatingSystem = Platform::OperatingSystem::Handheld;
    EXPECT_EQ(gatheredFlags(), 0x2u);
}

TEST_F(Options, TheTableMatchesByPrefixAndVersionAndYieldsToTheEnvironment) {
    // Every matching row adds its flags. The false in the second row turns off its version check,
    // so 0x800000 appears at every version although the row names 7. The third identifier is
    // longer than the bundle's and matches only once the process name is used.
    const AppBundleInfo table[] = {
        {"com.ACME.", {CreationFlags::of({CreationFlag::TrackedHeap})}, "1.2.3", "1.10"},
        {"com.acme.game", {CreationFlags::of({CreationFlag::FragmentBufferWorkaround})}, "7", "7", false},
        {"com.acme.game.two", {CreationFlags::of({CreationFlag::EnableFMAFold})}},
    };
    Platform::settings().mainBundle.identifier = "Com.Acme.Game";
    // Both ends of the range are included, 1.10.0 counting as 1.10. Components compare as numbers,
    // so 1.9 lies inside the range, and 0x10 is added to 0x800002.
    const std::pair<const char*, uint64_t> cases[] = {
        {"1.2.2", 0x800002}, {"1.2.3", 0x800012}, {"1.9", 0x800012}, {"1.10.0", 0x800012}, {"1.10.1", 0x800002}};
    for (const auto& [version, flags] : cases) {
        Platform::settings().mainBundle.info["TvBundleShortVersionString"] = version;
        EXPECT_EQ(gatheredFlags(table), flags) << version;
    }

    Platform::settings().mainBundle.info["TvBundleShortVersionString"] = "1.5";
    setEnvironmentVariable("NVX_COMPAT_TRACKED_HEAP", "0");
    EXPECT_EQ(gatheredFlags(table), 0x800002u);

    // With no bundle the process name is matched instead. There is no version now, so the row with
    // a range and an active check drops out and 0x10 is missing.
    Platform::settings().mainBundle = {};
    Platform::settings().processName = "com.acme.game.two";
    EXPECT_EQ(gatheredFlags(table), 0x800202u);
}

TEST(Versions, CompareByComponentAndByValue) {
    // Missing components count as zero, which is why the shorter version is equal here.
    EXPECT_EQ(compareToVersion("1.2", "1.2.0"), 0);
    EXPECT_EQ(compareToVersion("1.02", "1.2"), 0);
    EXPECT_EQ(compareToVersion("1.10", "1.9"), 1);
    EXPECT_EQ(compareToVersion("1.2", "1.2.1"), -1);
    // Digits inside a component also compare by value, so 9 comes before 10 after the b.
    EXPECT_EQ(compareToVersion("1.2b9", "1.2b10"), -1);
    // Both numbers are beyond 64 bits and differ by 1, so a conversion to an integer could not
    // tell them apart reliably.
    EXPECT_EQ(compareToVersion("100000000000000000000", "99999999999999999999"), 1);
    // An empty component is there all the same, and comes before "0".
    EXPECT_EQ(compareToVersion("1.", "1"), -1);
    EXPECT_EQ(compareToVersion("", "0"), -1);
    EXPECT_EQ(compareToVersion("2..1", "2.0.1"), -1);
}

TEST_F(Options, TheRuntimesOverrideReachesTheKernelButNotTheBoundsSettings) {
    // An empty identifier is a prefix of every name, so this row applies to any application.
    const AppBundleInfo table[] = {{"", {CreationFlags::of({CreationFlag::ShaderBufferBounds})}}};
    EXPECT_EQ(readDeviceOptions({}).kernelOptions, 0x10);
    EXPECT_EQ(readDeviceOptions(table).kernelOptions, 0x12);

    // The override replaces the gathered word instead of adding to it: the default bit 1 is gone
    // from the result. The kernel options follow, going from 0x12 to 0x2A.
    NVXOverrideDeviceCreationFlags(0x1000001);
    const DeviceOptions options = readDeviceOptions(table);
    EXPECT_EQ(options.creationFlags.word, 0x1000001u);
    EXPECT_EQ(options.shaderBufferBounds.settings, 1u);
    EXPECT_EQ(options.kernelOptions, 0x2A);
}

TEST(BoundsSettings, OptionsOfCheckingNeedCheckingToBeOn) {
    ShaderBufferBounds bounds;
    bounds.setDefaultSettings(0xFFFFFFFF);
    // Bits 3 and 4 are dropped even with checking on.
    EXPECT_EQ(bounds.settings, 0xFFFFFFE7);
    bounds.setDefaultSettings(0xFFFFFFFE);
    // With bit 0 clear, bits 1 to 5 go as well, while the bits from 6 up are kept.
    EXPECT_EQ(bounds.settings, 0xFFFFFFC0);
}

TEST_F(Options, TheCompatibilityNameComesFromTheVariableOrTheTable) {
    const AppBundleInfo amd[] = {{"", {.compatibilityName = true}}};
    const AppBundleInfo intel[] = {{"", {.compatibilityName = true, .intelDefaultName = true}}};
    const struct {
        std::optional<std::string> variable;
        std::span<const AppBundleInfo> table;
        // The vendor is the text before the first space and the device is the whole text. An empty
        // variable leaves the choice to the table, but a malformed one yields no names even where
        // the table has a default: "Acme" has no space, "Acme " has nothing after it, and the long
        // one runs to 256 characters.
        std::string names;
    } cases[] = {
        {"Acme Fast Graphics", amd, "Acme/Acme Fast Graphics"},
        {std::nullopt, amd, "AMD/AMD Compatibility Mode"},
        {"", intel, "Intel/Intel Compatibility Mode"},
        {"A " + std::string(254, 'x'), {}, ""},
        {"Acme", amd, ""},
        {"Acme ", {}, ""},
    };
    for (const auto& [variable, table, expected] : cases) {
        setEnvironmentVariable("NVX_COMPAT_DEVICE_NAME", variable);
        const auto names = readDeviceOptions(table).compatibilityNames;
        EXPECT_EQ(names ? names->vendor + "/" + names->device : "", expected);
        // Reading the names empties the variable if it was set, but does not create it if it was
        // not. A second reading would therefore see an empty text, so the loop sets it anew for
        // each row.
        EXPECT_EQ(Platform::environmentVariable("NVX_COMPAT_DEVICE_NAME"),
                  variable ? std::optional<std::string>("") : std::nullopt);
    }
}

TEST_F(Settings, TheRenderTargetPresetFallsBackToTheSecondVariable) {
    const struct {
        const char *first, *second;
        bool enabled;
        // Modes 1 to 4 are enabled and the others are not. The numbers are not always the modes:
        // "1" gives 2 and "2" gives 1. The second variable is used when the first is empty or, as
        // in the last row, 20 characters long. An unknown "8" does not fall back, or the "1"
        // beside it would have given mode 2.
        uint32_t mode;
    } cases[] = {
        {"translator", "7", true, 2}, {"2", "", true, 1},   {"backend", "", true, 3},
        {"4", "", true, 4},           {"5", "", false, 5},  {"overlap", "", false, 6},
        {"", "7", false, 7},          {"8", "1", false, 0}, {"twenty-characters-xx", "1", true, 2},
    };
    for (const auto& [first, second, enabled, mode] : cases) {
        setEnvironmentVariable("ZVC_RTV", first);
        setEnvironmentVariable("ZVC_LBRT", second);
        EXPECT_EQ(DeviceSettings::read().renderTargetPreset, (RenderTargetPreset{enabled, RenderTargetMode{mode}}))
            << first;
    }
    // Only the first element spells out its type, and the braced ones after it are converted to
    // that pair.
    for (const auto& [text, mode] : {std::pair{"partialcall", 2u}, {"1", 1u}, {"Call", 0u}}) {
        setEnvironmentVariable("ZVC_STATELESS_PSO_PROTOTYPE", text);
        EXPECT_EQ(DeviceSettings::read().statelessPipelineMode, StatelessPipelineMode{mode});
    }
}

TEST_F(Settings, PrivateTexturesAreMappedByModePlatformAndSDK) {
    using enum Platform::OperatingSystem;
    // The sign of the mode decides on the handheld system with SDK 13: -3 refuses the mapping and
    // 7 allows it. On the desktop a mode of 1 refuses it. All three inputs are set for each row,
    // since they carry over from the row before.
    const struct {
        int mode;
        Platform::OperatingSystem system;
        uint32_t sdk;
        bool maps;
    } cases[] = {{0, Desktop, 11, true},
                 {1, Desktop, 26, false},
                 {0, Handheld, 14, true},
                 {-3, Handheld, 13, false},
                 {7, Handheld, 13, true}};
    for (const auto& [mode, system, sdk, maps] : cases) {
        Platform::settings().preferences["CPUMappingForPrivateTexturesMode"] = mode;
        Platform::settings().operatingSystem = system;
        Platform::settings().sdkVersion = Platform::packedVersion(sdk);
        EXPECT_EQ(DeviceSettings::read().mapsPrivateTextures, maps) << mode << " " << sdk;
    }
}

TEST(FeatureProfiles, FollowTheTargetCode) {
    // The low half of the code is not enough to choose a profile: 0x30016 has profile 9, but
    // 0x10016 has none and gives all ones.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x10017, 6},  {0x3001B, 8},  {0x10013, 9},   {0x30016, 9},   {0x10016, ~0u}, {0x50018, 10},
        {0x30021, 11}, {0x10024, 12}, {0x10025, ~0u}, {0x4001E, ~0u}, {0, ~0u},
    };
    // A failure prints the code in decimal, so 0x10017 appears as 65559.
    for (const auto& [code, profile] : cases) EXPECT_EQ(ZVCTargetArchToFeatureProfile(code), profile) << code;
}

}  // namespace
}  // namespace ZVK
