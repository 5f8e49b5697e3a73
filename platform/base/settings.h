// What the system and the application say about themselves.
#pragma once

#include <nuvra/value.h>

#include <set>

namespace Platform {

constexpr uint32_t packedVersion(uint32_t major, uint32_t minor = 0, uint32_t patch = 0) {
    return major << 16 | minor << 8 | patch;
}

enum class OperatingSystem : uint32_t { Desktop = 1, Handheld = 2 };

struct MainBundle {
    std::string path;
    std::optional<std::string> identifier;
    NVXDictionary::Entries info;
};

// Tests change these before they create a device; after that they are only read.
struct Settings {
    Settings();

    NVXDictionary::Entries preferences;  // the API's preference domain
    std::set<std::string> featureFlags;  // the enabled ones, as "domain/flag"
    std::map<std::string, int64_t> bootArguments;

    std::string processName;
    MainBundle mainBundle;
    OperatingSystem operatingSystem = OperatingSystem::Desktop;  // what the application was built for
    uint32_t sdkVersion = packedVersion(26);                     // what it was linked against
    uint32_t minimumRelease = packedVersion(2025, 9, 1);         // year, month and day of the oldest system it runs on

    bool internalBuild = false;
    bool internalDiagnostics = false;
    uint64_t systemMemorySize = uint64_t{16} << 30;

    // Variables set or unset in this process; the others come from the host.
    std::map<std::string, std::optional<std::string>> environment;
};

Settings& settings();

// Nothing for a preference that is absent or of no such type. Numbers, booleans and their texts convert.
std::optional<int64_t> integerPreference(std::string_view key);
std::optional<bool> booleanPreference(std::string_view key);

bool isFeatureEnabled(const std::string& domain, const std::string& flag);
std::optional<int64_t> bootArgument(const std::string& name);

// Safe from any thread. The host's environment is never changed.
std::optional<std::string> environmentVariable(const std::string& name);
void setEnvironmentVariable(const std::string& name, std::optional<std::string> value);

}  // namespace Platform
