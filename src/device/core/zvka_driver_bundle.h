// The folder that the driver was loaded from, with the files that ship beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ZVK {

struct DriverBundle {
    std::string resourcePath() const { return path + "/Resources"; }
    // Nothing when there is no such file.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

    std::string path;
};

// Null when the runtime knows no bundle of this driver.
const DriverBundle* getBundle();

}  // namespace ZVK
