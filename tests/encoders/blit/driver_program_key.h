// The key of a driver program that the compiler is asked to build, read from the words of the request.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "compiler/compiler_core.h"
#include "runtime/compiler_control.h"

namespace Testing {

inline std::optional<Platform::CompilerCore::KeyData> driverProgramKey(const Platform::CompilerRequest& request) {
    std::vector<uint8_t> bytes(request.keyWords.size() * 4);
    std::memcpy(bytes.data(), request.keyWords.data(), bytes.size());
    return Platform::CompilerCore::KeyData::parse(bytes);
}

}  // namespace Testing
