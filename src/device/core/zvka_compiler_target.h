// The chips that the shader compiler knows, by target code.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/compiler.h"

namespace ZVK {

constexpr uint32_t kGPUArchitectureCPUType = 0x1000013;
constexpr uint32_t kDriverVersion = 0x20001;
constexpr uint32_t kTargetVersionWord = 0x1000002;
constexpr uint32_t kNoFeatureProfile = 0xFFFFFFFF;

struct CompilerTarget {
    // A code that names no chip gets subtype 0 and no variant name.
    explicit CompilerTarget(int32_t code);

    int32_t code;
    NVXTargetDeviceArch device;  // its variant name is the extension of the chip's driver-program file
};

std::optional<int32_t> targetCodeOfSubtype(uint32_t subtype);

uint32_t ZVCTargetArchToFeatureProfile(uint32_t targetCode);

}  // namespace ZVK
