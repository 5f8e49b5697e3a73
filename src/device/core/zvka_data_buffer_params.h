// The sizes of the pools that command buffers take their control streams and state data from.
#pragma once

#include <array>
#include <cstdint>

namespace ZVK {

struct GPUConfiguration;

constexpr unsigned kDataBufferPoolCount = 44;

// The last pools stand in for three of the others when content is protected: all three for each protection option.
constexpr unsigned kFirstProtectedPool = 35;
constexpr std::array<unsigned, 3> kPoolsWithProtectedForms{10, 11, 31};
constexpr std::array<uint64_t, 3> kProtectionOptions{1, 3, 7};

struct DataBufferParams {
    uint64_t size = 0;
    uint32_t count = 1;
};
using DataBufferParamsTable = std::array<DataBufferParams, kDataBufferPoolCount>;

DataBufferParamsTable dataBufferParamsFor(const GPUConfiguration& gpu);

}  // namespace ZVK
