// The classes of memory that encoders write a command's streams and data into.
#pragma once

#include <array>
#include <cstdint>

#include "device/core/zvka_data_buffer_params.h"

namespace ZVK {

enum class eZVKDataBufferPools : uint8_t {
    VertexStream = 0,
    IndirectRenderPatchStream = 1,
    IndirectRenderRangeStream = 2,
    ShaderData = 3,
    FragmentData = 4,
    StateLoadPrograms = 5,
    FragmentStateLoadPrograms = 6,
    DepthBiases = 7,
    Scissors = 8,
    ISPIndices = 9,
    ContextState = 10,
    FragmentContextState = 11,
    Visibility = 12,
    Reserved13 = 13,
    FastRenderStream = 14,
    Reserved15 = 15,
    Reserved16 = 16,
    IndirectRanges = 17,
    BlitBounce = 18,
    Proxy = 19,
    ProgressMarkers = 20,
    RatePatches = 21,
    ComputeStream = 22,
    ObjectStream = 23,
    MeshStream = 24,
    GeometrySetupStream = 25,
    IndirectComputePatchStream = 26,
    IndirectComputeRangeStream = 27,
    GeometryDraws = 28,
    GeometryState = 29,
    StateBlocks = 30,
    ProtectableStream = 31,
    SparseInputs = 32,
    SubstreamRecording = 33,  // host memory, which the GPU never sees
    SubstreamReplay = 34,     // doubles when it grows
};
using Pool = eZVKDataBufferPools;

// Encoders name only these. The pools after them stand in for some when content is protected.
constexpr unsigned kLogicalPoolCount = kFirstProtectedPool;

// The pool that holds `pool`'s data under a command buffer's protection options.
constexpr unsigned physicalPool(Pool pool, uint64_t protectionOptions) {
    unsigned standIn = kFirstProtectedPool;
    for (uint64_t options : kProtectionOptions) {
        for (unsigned protectable : kPoolsWithProtectedForms) {
            if (options == protectionOptions && protectable == static_cast<unsigned>(pool)) return standIn;
            ++standIn;
        }
    }
    return static_cast<unsigned>(pool);
}

// Such a pool gets its buffer when an encoder first uses it, and not whenever a command begins.
constexpr bool isOnDemandPool(unsigned physical) { return uint64_t{0xFFF339E0480} >> physical & 1; }
// Only the command that writes such a pool reads it: each command lists its buffer only once it takes from it. They
// are the range records, the bounce buffers of staged copies, the progress markers' flags, the emulated geometry
// stages' streams, draw records and state blocks, the sparse blits' input records, which a fresh command writes anew,
// and the replays of virtual substreams, which a section that a command ends closes in that command. The proxy that
// keeps a suspended pass resident is one too: the commands on either side of the suspension, and the blits between
// them, list it by themselves, and a later command has no use for it.
constexpr bool isReadByItsCommandAlone(unsigned physical) { return uint64_t{0x5339E0000} >> physical & 1; }

// How one kind of encoder uses a pool.
struct DataBufferConfig {
    uint64_t minimumFree = 0;  // when a command begins
    // Kept back at the buffer's end, for the GPU's reading ahead and for a stream's link or last words.
    uint64_t prefetchReserve = 0, linkReserve = 0;
    uint32_t usage = 0;  // in the kernel resource list; 0 when the encoder does not use the pool

    constexpr uint64_t tailReserve() const { return prefetchReserve + linkReserve; }
};

struct DataBufferConfigs : std::array<DataBufferConfig, kDataBufferPoolCount> {
    // Also configures the pool's protected forms.
    constexpr void set(Pool pool, const DataBufferConfig& config) {
        (*this)[static_cast<unsigned>(pool)] = config;
        for (uint64_t options : kProtectionOptions) (*this)[physicalPool(pool, options)] = config;
    }
};

}  // namespace ZVK
