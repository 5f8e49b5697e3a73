// Workarounds that are turned on for named applications.
#pragma once

#include <span>
#include <string_view>

#include "device/core/zvka_creation_flags.h"

namespace ZVK {

struct Workarounds {
    CreationFlags flags;
    bool compatibilityName = false;  // devices answer another vendor's name
    bool intelDefaultName = false;   // which of the two default names that is
};

// One row of the compatibility table.
struct AppBundleInfo {
    std::string_view identifierPrefix;  // in any case
    Workarounds workarounds;
    std::string_view minimumVersion = "0";
    std::string_view maximumVersion = "9999999999999";
    bool checkVersion = true;
};

std::span<const AppBundleInfo> applicationCompatibilityTable();

// Turns on the workarounds of every row that matches the running application. It turns none off.
void applyWorkaroundForAppList(std::span<const AppBundleInfo> rows, Workarounds& workarounds);

// -1, 0 or 1 as dotted `version` is before, the same as or after `other`. Digits compare by value.
int compareToVersion(std::string_view version, std::string_view other);

}  // namespace ZVK
