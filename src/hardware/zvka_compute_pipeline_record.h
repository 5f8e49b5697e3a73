#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hardware/zvka_launch_token.h"

namespace ZVK {

// What the GPU reads of a compute pipeline when an indirect command names it.
struct ExecuteIndirectComputePipelineRecord {
    std::array<uint16_t, 3> stateLoadJump{};
    uint16_t padding = 0;
    CDMEncoderGen5_2::InstanceTokenEI token;
    std::array<uint32_t, 4> reserved{};
    uint32_t staticThreadgroupMemoryBytes = 0;
    uint32_t imageblockWords = 0;
    uint32_t localMemorySpillBytes = 0;
    uint32_t scalarRegisterLocalMemoryBytes = 0;  // of the largest threadgroup
    uint64_t globalOffsetTable = 0;
    uint64_t globalConstructors = 0;
    uint64_t shaderConfigurationTable = 0;  // no pipeline of this family has one
};
static_assert(sizeof(ExecuteIndirectComputePipelineRecord) == 104);
static_assert(offsetof(ExecuteIndirectComputePipelineRecord, staticThreadgroupMemoryBytes) == 64);

}  // namespace ZVK
