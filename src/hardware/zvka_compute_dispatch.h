// What one dispatch adds to its kernel's launch token, and the records that kernels read about their dispatch.
#pragma once

#include <nuvra/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "hardware/zvka_compute_stream_words.h"
#include "hardware/zvka_launch_token.h"

namespace ZVK {

using Extent = std::array<uint32_t, 3>;

constexpr uint64_t volumeOf(const Extent& extent) { return uint64_t{extent[0]} * extent[1] * extent[2]; }
// The threads of a grid, held at the largest count when three 32-bit axes pass 64 bits: any count that large asks for
// the same as the true one, where a wrapped one would ask for as little as a single threadgroup.
constexpr uint64_t threadCountOf(const Extent& extent) {
    uint64_t count = 0;
    if (__builtin_mul_overflow(uint64_t{extent[0]} * extent[1], uint64_t{extent[2]}, &count)) return UINT64_MAX;
    return count;
}
constexpr Extent scaled(const Extent& a, const Extent& b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }

// Whether every value fits the 32-bit word that holds it. A dispatch or draw given one that does not encodes nothing,
// so that neither the low bits run nor any of the work is silently lost.
constexpr bool fitsWords(std::initializer_list<uint64_t> values) {
    return std::ranges::all_of(values, [](uint64_t value) { return (value >> 32) == 0; });
}

constexpr bool fitsWords(NVXSize size) { return fitsWords({size.width, size.height, size.depth}); }

// A grid given in threadgroups fits when its axes, the threadgroup's and the grid in threads all fit their words. Each
// product of two values that fit is below 2^64.
constexpr bool threadgroupGridFitsWords(NVXSize threadgroups, NVXSize threadgroup) {
    const uint64_t axes = threadgroups.width | threadgroups.height | threadgroups.depth | threadgroup.width |
                          threadgroup.height | threadgroup.depth;
    if (axes >> 32) return false;
    const uint64_t threads = threadgroups.width * threadgroup.width | threadgroups.height * threadgroup.height |
                             threadgroups.depth * threadgroup.depth;
    return (threads >> 32) == 0;
}

// A grid given in threads: its threadgroups are fewer than its threads, so they fit whenever the threads do.
constexpr bool threadGridFitsWords(NVXSize threads, NVXSize threadgroup) {
    return ((threads.width | threads.height | threads.depth | threadgroup.width | threadgroup.height |
             threadgroup.depth) >>
            32) == 0;
}

enum class DispatchMode : uint8_t {
    Threadgroups,
    IndirectThreadgroups,
    IndirectThreads,  // memory holds the threadgroup size too
    Threads,
};

constexpr bool isIndirect(DispatchMode mode) {
    return mode == DispatchMode::IndirectThreadgroups || mode == DispatchMode::IndirectThreads;
}

// How the GPU deals a launch's threadgroups to its cores.
struct ThreadgroupDistribution {
    static constexpr BitField<0, 6> kField{};  // in the launch record's fourth word

    static constexpr ThreadgroupDistribution ofMode(uint64_t mode) {
        return {mode == 1 ? 0x29u : mode == 2 ? 0x31u : ThreadgroupDistribution{}.code};
    }
    static constexpr ThreadgroupDistribution ofClusterGroup(uint8_t index) {
        return {index < 4 ? 0x34u + index : 0x30u};
    }

    uint32_t code = 1;
};

namespace CDMEncoderGen5_2 {

inline constexpr BitField<6, 26> kStateLoadAddress{};  // in units of 64 bytes
inline constexpr BitField<0, 11> kThreadgroupExtent{};

template <class Token>
constexpr Token withStateLoad(Token token, uint64_t address) {
    kStateLoadAddress.set(token.program, address >> 6);
    return token;
}

template <class Token>
constexpr Token withDistribution(Token token, ThreadgroupDistribution distribution) {
    ThreadgroupDistribution::kField.set(token.distribution, distribution.code);
    return token;
}

constexpr Extent threadgroupWords(const Extent& size) {
    return {kThreadgroupExtent(size[0]), kThreadgroupExtent(size[1]), kThreadgroupExtent(size[2])};
}

constexpr InstanceToken withGrid(InstanceToken token, const Extent& threads, const Extent& threadgroup) {
    token.grid = threads;
    token.threadgroup = threadgroupWords(threadgroup);
    return token;
}

constexpr IndirectGridToken withGrid(IndirectGridToken token, uint64_t address, const Extent& threadgroup) {
    const auto [width, height, depth] = threadgroupWords(threadgroup);
    token.dispatchWords = {CDMWord::kAddressHigh(high32(address)), low32(address), width, height, depth};
    return token;
}

constexpr IndirectSizesToken withGrid(IndirectSizesToken token, uint64_t address) {
    token.dispatchWords = {CDMWord::kAddressHigh(high32(address)), low32(address)};
    return token;
}

}  // namespace CDMEncoderGen5_2

// Where a band of rows lies in the grid that the application asked for. All zeros for a grid that is not cut.
struct SplitRecord {
    Extent threadgroupOffset{}, threadgroups{};
    Extent threadOffset{}, threads{};
    uint32_t isSplit = 0;
};
static_assert(sizeof(SplitRecord) == 52);

struct StageInRegion {
    Extent origin{}, size{};
};
static_assert(sizeof(StageInRegion) == 24);

// For instrumented kernels.
struct DispatchAddressRecord {
    uint64_t toolsBuffer, grid, gridUnit, stageInRegion;
};

struct ComputePassRecord {
    uint64_t pipelineTable, indirectCommandBufferTable;
    std::array<uint64_t, 8> unused;
    uint64_t privateData;
};
static_assert(sizeof(ComputePassRecord) == 88);

// What the threadgroup-size optimisation kernel is told of one indirect dispatch.
struct indirectTGOptParams {
    static constexpr uint16_t kBatchSize = 96;
    static constexpr uint16_t kThreadgroupsPerCore = 96;

    uint64_t arguments = 0;
    uint64_t improvedArguments = 0;  // threads in the grid, then in a threadgroup
    std::array<uint32_t, 3> kernelWords{};
    std::array<uint16_t, 3> threadgroup{};
    uint16_t maxTotalThreads = 0;
    uint16_t threadsPerCore = 0;
    uint16_t threadgroupsPerCore = kThreadgroupsPerCore;
    uint16_t threadgroupsPerGPU = 0;
    uint16_t unused = 0;
    uint8_t isInThreads = 0;
    std::array<uint8_t, 3> padding{};
};
static_assert(sizeof(indirectTGOptParams) == 48 && offsetof(indirectTGOptParams, isInThreads) == 44);

}  // namespace ZVK
