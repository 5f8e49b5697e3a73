// The records that the emulated object and mesh stages share with their kernels, and the payload that a render
// command with such stages carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ZVK::MeshEmulation {

// Draw records of a pass are chained in chunks of this many: the 8 bytes after a chunk's last record hold the address
// of the next chunk.
inline constexpr uint32_t kRecordsPerChunk = 288;

// One mesh draw. The driver writes only some fields; the others belong to the kernels and programs, and are left as
// they are.
struct DrawRecord {
    std::array<uint8_t, 28> _gpu0;
    uint8_t hasObjectStage;
    std::array<uint8_t, 3> _gpu29;
    uint64_t threadgroupCount;  // of a direct draw's grid; 0 for an indirect one
    uint64_t indirectArguments;
    uint8_t isIndirect;
    std::array<uint8_t, 7> _gpu49;
    uint64_t outputLayout;
    uint16_t indexBytes;
    uint16_t vertexBytes;
    uint16_t primitiveBytes;
    uint16_t _gpu70;
    std::array<uint32_t, 3> meshThreadgroups;  // where the mesh dispatch of a draw with an object stage reads its grid
    uint32_t _gpu84;
    uint64_t subStream;  // the vertex stream calls it
    uint32_t subStreamEnd;
    uint32_t _gpu100;
};
static_assert(sizeof(DrawRecord) == 104);
static_assert(offsetof(DrawRecord, hasObjectStage) == 28 && offsetof(DrawRecord, threadgroupCount) == 32);
static_assert(offsetof(DrawRecord, isIndirect) == 48 && offsetof(DrawRecord, outputLayout) == 56);
static_assert(offsetof(DrawRecord, indexBytes) == 64 && offsetof(DrawRecord, meshThreadgroups) == 72);
static_assert(offsetof(DrawRecord, subStream) == 88 && offsetof(DrawRecord, subStreamEnd) == 96);

inline constexpr uint64_t kDrawRecordAlignment = 8;
inline constexpr uint64_t kOutputLayoutBase = 0x0000068400100C04;
inline constexpr unsigned kOutputLayoutPayloadShift = 48;
inline constexpr uint64_t kSubStreamCall = 0x90000000;
inline constexpr uint32_t kSubStreamEnd = 0x28000000;

// One for each pass, where the kernels find the pass's draw records.
struct HeaderRecord {
    uint64_t firstDrawRecord;
    uint32_t drawCount;  // written at the end of a pass with draws
    uint32_t recordsPerChunk;
};
static_assert(sizeof(HeaderRecord) == 16);
inline constexpr uint64_t kHeaderAlignment = 8;

// The kernels' own state for a pass; the driver only places it.
inline constexpr uint64_t kStateBlockBytes = 32, kStateBlockAlignment = 64;

// Two no-operation words in one 64-bit slot of a compute stream.
inline constexpr uint64_t kPlaceholderPair = 0x6000000060000000;

// What follows the render body of a command of kind 5: where the state block lies, then the setup, object and mesh
// compute commands without their kernel record headers.
namespace Payload {
inline constexpr uint32_t kBytes = 2464;
inline constexpr uint32_t kStateBufferHandle = 0;
inline constexpr uint32_t kStateBlockOffset = 4;
inline constexpr uint32_t kCommands = 12;
inline constexpr uint32_t kCommandBytes = 816;
}  // namespace Payload
static_assert(Payload::kCommands + 3 * Payload::kCommandBytes + 4 == Payload::kBytes);

}  // namespace ZVK::MeshEmulation
