// The values that the driver itself supplies to application programs. An encoder fills its stage's table by name; the
// variants' gather plans address the same bytes by word, so the order and widths of the fields are fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hardware/zvka_tile_program_tables.h"
#include "support/zvks_argument_mask.h"

// The number of the 32-bit word at which a field of a driver argument table begins.
#define ZVK_TABLE_WORD(Table, field) static_cast<uint32_t>(offsetof(Table, field) / sizeof(uint32_t))
// The same in 64-bit words.
#define ZVK_TABLE_WIDE_WORD(Table, field) (ZVK_TABLE_WORD(Table, field) / 2)

namespace ZVK {

// Buffer slots below this one are the application's.
inline constexpr uint32_t kFirstDriverBufferSlot = 31;
inline constexpr uint32_t kMaxThreadgroupArguments = 35;

// The buffers at the driver's slots, up to `SlotEnd`. They have no length, stride or bound.
template <uint32_t SlotEnd>
struct DriverBufferColumns {
    static constexpr uint32_t kSlotEnd = SlotEnd;

    constexpr uint64_t& address(uint32_t slot) { return addresses[slot - kFirstDriverBufferSlot]; }
    constexpr uint64_t address(uint32_t slot) const { return addresses[slot - kFirstDriverBufferSlot]; }
    constexpr uint64_t& secondAddress(uint32_t slot) { return secondAddresses[slot - kFirstDriverBufferSlot]; }

    std::array<uint64_t, SlotEnd - kFirstDriverBufferSlot> addresses{};
    std::array<uint64_t, SlotEnd - kFirstDriverBufferSlot> secondAddresses{};
};

// Divides by a 16-bit constant with a multiplication and a shift.
struct DivisionConstants {
    uint16_t shift = 0, multiplier = 0;
};

// Kernels, and object and mesh functions through their inner compute variants.
struct ComputeDriverArgumentTable {
    std::array<uint32_t, 3> _unusedHead{};
    uint32_t imageblockBytes = 0;
    std::array<uint32_t, 3> threadgroupsPerGrid{};  // 0 for a dispatch given in threads
    std::array<uint32_t, 3> threadsPerThreadgroup{};
    uint16_t totalThreadsPerThreadgroup = 0;
    uint16_t threadsPerPlane = 0;  // width times height
    DivisionConstants planeDivision, rowDivision;
    std::array<uint32_t, 3> threadsPerGrid{};
    uint64_t dispatchValue = 0;
    uint64_t uniformRegion = 0;  // 8 bytes into the gathered driver words
    std::array<uint32_t, 3> stageInOrigin{};
    std::array<uint32_t, 3> stageInSize{};
    uint64_t geometryDrawRecord = 0;
    uint64_t geometryStateBlock = 0;
    std::array<uint32_t, 288> _unused{};
    DriverBufferColumns<69> buffers;
    uint32_t threadgroupMemoryBytes = 0;
    uint32_t dispatchFlags = 0;
    uint32_t passValue = 0;
    uint32_t amplificationCount = 0;
    std::array<uint32_t, kMaxThreadgroupArguments> threadgroupOffsets{};
    std::array<uint32_t, kMaxThreadgroupArguments> threadgroupLengths{};
};
static_assert(ZVK_TABLE_WORD(ComputeDriverArgumentTable, buffers) == 2 * 159);
static_assert(ZVK_TABLE_WORD(ComputeDriverArgumentTable, threadgroupOffsets) == 0x1DA);
static_assert(sizeof(ComputeDriverArgumentTable) == 2176);

// What a post-tessellation function reads about its draw.
struct PatchArguments {
    uint32_t baseInstance = 0;
    uint32_t factorInstanceStride = 0;  // in factor records
    uint32_t _unusedFirst = 0;
    uint32_t hasPatchIndexBuffer = 0;
    std::array<uint32_t, 8> _unusedMiddle{};
    uint32_t controlPointCount = 0;
    std::array<uint32_t, 4> _unusedLast{};
};

// As constructed, it is what the driver's own draws use.
struct VertexDriverArgumentTable {
    uint64_t zero = 0;
    uint64_t allOnes = ~uint64_t{0};
    uint64_t uniformRegion = 0;
    uint64_t geometryDrawRecord = 0;
    uint64_t geometryStateBlock = 0;
    DriverBufferColumns<70> buffers;
    float tessellationFactorScale = 1.0f;
    PatchArguments patch;
    uint32_t amplificationCount = 1;
    uint32_t viewMask = 1;
    uint32_t drawValue = 0;
    uint32_t _unused = 0;
};
static_assert(ZVK_TABLE_WORD(VertexDriverArgumentTable, buffers) == 2 * 5);
static_assert(ZVK_TABLE_WORD(VertexDriverArgumentTable, amplificationCount) == 0xB8);
static_assert(sizeof(VertexDriverArgumentTable) == 752);

// How the fragment and tile tables both begin.
struct PixelStageArguments {
    std::array<uint64_t, 2> _unusedHead{};
    uint64_t uniformRegion = 0;
    TileSpillArea spillArea;
    DriverBufferColumns<70> buffers;
};
static_assert(ZVK_TABLE_WORD(PixelStageArguments, buffers) == 2 * 6);

// Driver slots of the vertex, fragment and tile tables.
namespace RenderSlot {
// What draws fill in the vertex stage.
inline constexpr uint32_t kBaseVertex = 44;
inline constexpr uint32_t kBaseInstance = 45;
inline constexpr uint32_t kBaseInstanceValue = 46;
inline constexpr uint32_t kPassBlock = 40;  // as compute passes have theirs
// Where code linked with libraries finds its stage's offset and constructor tables, in every stage of a render
// pipeline, its tile stage included.
inline constexpr uint32_t kOffsetTable = 59;
inline constexpr uint32_t kConstructors = 60;
// The tables that the stages and tiles read their bindings' states from: read, write and extra image states, and
// sampler states.
inline constexpr std::array<uint32_t, 3> kImageStates{47, 48, 51};
inline constexpr uint32_t kSamplerStates = 52;
// The first of the tools-dispatch buffers, and the copy of its address that programs read.
inline constexpr uint32_t kTools = 67;
inline constexpr uint32_t kToolsCopy = 62;
// Slots that only the driver's memory backs; they are listed as such.
inline constexpr auto kDriverOwned = ArgumentMask<128>::of(47, 48, 51, 52, 54, 55, 56, 57, 59, 60, 61, 65, 66, 68, 69);
}  // namespace RenderSlot

struct FragmentDriverArgumentTable {
    PixelStageArguments common;
    std::array<float, 16> samplePositions{};  // x and y of each sample
    std::array<uint32_t, kMaxThreadgroupArguments> threadgroupOffsets{};
    std::array<float, 4> blendColor{};
    float sampleCoverage = 1.0f;
    uint32_t sampleMask = ~0u;
    float alphaTestReference = 0;
    uint32_t facing = 0;
    uint32_t tileParameter = 0;
    std::array<uint32_t, 256> attachmentWords{};
    uint32_t passValue = 0;
    uint32_t provokingVertexIsLast = 0;
};
static_assert(ZVK_TABLE_WORD(FragmentDriverArgumentTable, threadgroupOffsets) == 184);
static_assert(sizeof(FragmentDriverArgumentTable) == 1944);

struct TileDriverArgumentTable {
    PixelStageArguments common;
    std::array<uint32_t, kMaxThreadgroupArguments> threadgroupOffsets{};
    std::array<uint32_t, 256> attachmentWords{};
    uint32_t passValue = 0;
    // The tile parameters that tile programs read, and that a dispatch copies into its parameter record: the first two
    // tools-dispatch buffers, which are also in the buffer slots from 67 on.
    std::array<uint64_t, 2> toolsDispatchBuffers{};
    std::array<uint32_t, 2> threadsPerTile{};
};
static_assert(ZVK_TABLE_WORD(TileDriverArgumentTable, threadgroupOffsets) == 168);
static_assert(ZVK_TABLE_WIDE_WORD(TileDriverArgumentTable, toolsDispatchBuffers) == 230);
static_assert(ZVK_TABLE_WORD(TileDriverArgumentTable, threadsPerTile) == 464);
static_assert(sizeof(TileDriverArgumentTable) == 1864);

}  // namespace ZVK
