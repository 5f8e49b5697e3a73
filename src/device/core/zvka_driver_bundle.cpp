#include "device/core/zvka_driver_bundle.h"

#include <filesystem>

#include "base/state.h"
#include "runtime/device_registry.h"

namespace ZVK {
namespace {

struct DriverBundleLookup {
    DriverBundleLookup() {
        const std::filesystem::path path = Platform::driverBundlePath();
        const bool isOurs = path.filename().string().find("ZVKNuvra") != std::string::npos;
        if (std::error_code ignored; isOurs && is_directory(path, ignored)) bundle = DriverBundle{path};
    }

    std::optional<DriverBundle> bundle;
};

}  // namespace

std::optional<std::string> DriverBundle::pathForResource(std::string_view name, std::string_view type) const {
    const std::string file = resourcePath().append("/").append(name).append(".").append(type);
    std::error_code ignored;
    return std::filesystem::is_regular_file(file, ignored) ? std::optional(file) : std::nullopt;
}

const DriverBundle* getBundle() {
    const std::optional<DriverBundle>& bundle = Platform::state<DriverBundleLookup>().bundle;
    return bundle ? &*bundle : nullptr;
}

}  // namespace ZVK
