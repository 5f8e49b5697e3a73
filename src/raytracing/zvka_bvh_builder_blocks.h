// The parameter blocks that the builder writes for its kernels, little-endian, in the layouts the kernels read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ZVK {

// Where a built structure's image keeps what copies, serialisation and the size queries read on the GPU.
namespace StructureImage {
constexpr uint64_t kSizeOffset = 72;               // u64: the image's size in bytes
constexpr uint64_t kPerPrimitiveDataOffset = 136;  // u64: where its per-primitive data region starts
}  // namespace StructureImage

// A dispatch whose thread count a single-thread kernel derives on the GPU.
struct IndirectThreadCountRecord {
    std::array<uint32_t, 3> threadsPerGrid{0, 1, 1};  // filled by the GPU
    std::array<uint32_t, 3> threadsPerThreadgroup{32, 1, 1};
    uint8_t hasSecondOperand = 0;
    std::array<uint8_t, 3> unwritten{};
    std::array<uint32_t, 3> parameters{};
};
static_assert(sizeof(IndirectThreadCountRecord) == 40 && offsetof(IndirectThreadCountRecord, hasSecondOperand) == 24 &&
              offsetof(IndirectThreadCountRecord, parameters) == 28);

// The strided copy's block: values that only the GPU may know are passed by address.
struct StridedCopyParameters {
    uint64_t destination;
    uint64_t destinationOffsetAddress;  // of a u64 added to the destination
    uint64_t source;
    uint64_t sourceOffsetAddress;
    uint64_t countAddress;              // u64
    uint64_t elementSizeAddress;        // u32
    uint64_t destinationStrideAddress;  // u32
    uint64_t sourceStrideAddress;       // u32
    uint32_t elementsPerThread;
    uint32_t zero = 0;
};
static_assert(sizeof(StridedCopyParameters) == 72 && offsetof(StridedCopyParameters, elementsPerThread) == 64);

// One structure-to-structure copy.
struct CopyRecord {
    uint64_t sourceAddress;
    uint64_t sourceSize;
    uint64_t destinationAddress;
    uint64_t destinationSize;
    uint64_t destinationIdentifier;
};
static_assert(sizeof(CopyRecord) == 40);

// A compacting copy, which its two kernels read and write.
struct CompactionBlock {
    CopyRecord copy;
    std::array<uint8_t, 32> kernelWork{};
    std::array<uint32_t, 6> launchArguments{};  // of the second kernel, written by the first
    uint8_t compact = 0;                        // 1 asks for compaction
    uint8_t reserved = 0;
    std::array<uint8_t, 6> padding{};
};
static_assert(sizeof(CompactionBlock) == 104 && offsetof(CompactionBlock, launchArguments) == 72 &&
              offsetof(CompactionBlock, compact) == 96);

// Where a structure's compacted size is to be written, and how wide.
struct CompactedSizeBlock {
    uint64_t sourceAddress;
    uint64_t sourceSize;
    uint64_t destinationAddress;
    uint32_t valueWidth;
    uint32_t reserved32 = 0;
    uint64_t reserved64 = 0;
    uint8_t compact = 0;  // 1 asks for the compacted size
};
// The padding after the compact byte is not written.
constexpr size_t kCompactedSizeBlockWritten = offsetof(CompactedSizeBlock, compact) + 1;
constexpr size_t kCompactedSizeBlockBytes = 48;
static_assert(offsetof(CompactedSizeBlock, valueWidth) == 24 && offsetof(CompactedSizeBlock, compact) == 40 &&
              sizeof(CompactedSizeBlock) == kCompactedSizeBlockBytes);

// One geometry of a build's resource buffer, as the CPU fills it for the kernels.
struct GeometryRecord {
    static constexpr uint64_t kStride = 144;

    uint64_t vertexAddress;
    std::array<uint8_t, 24> unused8;
    uint64_t indexAddress;          // 0 without indices
    uint64_t unpairedIndexAddress;  // written by triangle pairing
    uint64_t transformAddress;      // 0 without
    uint32_t vertexStride;
    uint32_t unused60;
    uint16_t vertexFormat;
    uint8_t transformLayout;  // non-zero for row-major
    uint8_t indexWidths;      // the high nibble is the index width in bytes
    std::array<uint8_t, 24> unused68;
    uint32_t primitiveCount;
    std::array<uint8_t, 8> unused96;
    uint32_t perPrimitiveDestinationStride;
    uint32_t unused108;
    uint64_t perPrimitiveSourceAddress;  // 0 without
    uint64_t perPrimitiveOffset;         // in the structure's per-primitive data region
    uint32_t perPrimitiveSourceStride;
    uint32_t perPrimitiveElementSize;
    std::array<uint8_t, 8> unused136;
};
static_assert(sizeof(GeometryRecord) == GeometryRecord::kStride && offsetof(GeometryRecord, indexAddress) == 32 &&
              offsetof(GeometryRecord, transformAddress) == 48 && offsetof(GeometryRecord, vertexStride) == 56 &&
              offsetof(GeometryRecord, vertexFormat) == 64 && offsetof(GeometryRecord, indexWidths) == 67 &&
              offsetof(GeometryRecord, primitiveCount) == 92 &&
              offsetof(GeometryRecord, perPrimitiveDestinationStride) == 104 &&
              offsetof(GeometryRecord, perPrimitiveSourceAddress) == 112 &&
              offsetof(GeometryRecord, perPrimitiveOffset) == 120 &&
              offsetof(GeometryRecord, perPrimitiveSourceStride) == 128 &&
              offsetof(GeometryRecord, perPrimitiveElementSize) == 132);

}  // namespace ZVK
