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

// A serialized structure: this header, then the image.
struct SerializedHeader {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint64_t serializedSize = 0;  // the image's size plus the header's
    uint64_t imageSize = 0;       // what deserialization fills, and its thread count
};
static_assert(sizeof(SerializedHeader) == 24 && offsetof(SerializedHeader, imageSize) == 16);

// What the serializing kernels, and the serialization-data query, are told of a structure and its destination.
struct SerializationRecord {
    uint64_t imageAddress = 0;
    uint64_t destinationAddress = 0;
    uint64_t primitiveMapAddress = 0;  // of the referenced structures' positions, by resource index; 0 without
    uint32_t threadCount = 0;          // filled by the GPU for the last serializing kernel
    uint32_t chipCode = 0;
    uint32_t versionWord = 0;
    uint32_t unused = 0;
};
static_assert(sizeof(SerializationRecord) == 40 && offsetof(SerializationRecord, threadCount) == 24 &&
              offsetof(SerializationRecord, chipCode) == 28 && offsetof(SerializationRecord, versionWord) == 32);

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

// What triangle pairing reads of one geometry.
struct PairingParameters {
    uint64_t indexAddress;  // 0 without indices
    uint64_t vertexAddress;
    uint64_t areaA, areaC, areaD;
    uint64_t pairedIndices;
    uint64_t perGeometryWords;
    uint64_t transformAddress;
    std::array<uint8_t, 8> unwritten64{};
    uint64_t areaB;
    uint64_t pairCounterAddress;  // a u32 the kernels count pairs in
    uint64_t areaE;
    uint64_t primitiveOffset;  // of the geometry among those paired before it
    uint64_t outputOffset;     // of its indices in the paired index output
    uint32_t geometryIndex;
    uint32_t unwritten116 = 0;
    uint32_t inputIndexWidth;  // 0 without indices
    uint32_t outputIndexWidth;
    uint32_t vertexStride;
    uint32_t primitivesPerThreadgroup;
    uint32_t vertexFormat;
    uint8_t motionOrRefit;
    uint8_t motionOrRefitAgain;
    uint8_t rowMajorTransform;
    uint8_t unwritten143 = 0;
};
static_assert(sizeof(PairingParameters) == 144 && offsetof(PairingParameters, areaB) == 72 &&
              offsetof(PairingParameters, primitiveOffset) == 96 && offsetof(PairingParameters, geometryIndex) == 112 &&
              offsetof(PairingParameters, inputIndexWidth) == 120 &&
              offsetof(PairingParameters, primitivesPerThreadgroup) == 132 &&
              offsetof(PairingParameters, motionOrRefit) == 140);

// The fields of a bottom-up build's parameter block that the CPU writes and reads; the rest is the kernels'.
namespace BVHSmallBuildParams {
constexpr size_t kBytes = 880;
constexpr size_t kResourceBufferAddress = 0x00;   // u64: the geometry records
constexpr size_t kOutputAddress = 0x08;           // u64: the structure
constexpr size_t kScratchAddress = 0x10;          // u64
constexpr size_t kAuxiliaryAddress = 0x18;        // u64: the small build's 128-byte block, or 0
constexpr size_t kPrimitiveCount = 0x20;          // u32
constexpr size_t kGeometryCount = 0x24;           // u32
constexpr size_t kGeometryType = 0x40;            // u8
constexpr size_t kThreadgroupMemoryBytes = 0x32;  // u16
constexpr size_t kIterationCount = 0x41;          // u8, 1 to 32
constexpr size_t kKernelVariant = 0x4c;           // u32
constexpr size_t kCompactionMetadata = 0xa4;      // u8, 1 runs the metadata pass
constexpr size_t kIndirectArguments = 0x288;      // u64: 14 records of 24 bytes
constexpr size_t kIndirectArgumentCount = 0x290;  // u16
constexpr size_t kAuxiliaryBytes = 128;
}  // namespace BVHSmallBuildParams

// The settings of a top-down build, which its kernels read from inline bytes.
struct GBVHSettings {
    struct FlagsA {
        static constexpr uint8_t kTwoLevelLeaves = 1 << 0;
        static constexpr uint8_t kTemporalSplits = 1 << 1;
        static constexpr uint8_t kBatching = 1 << 2;
        static constexpr uint8_t kAlways = 1 << 3;
        static constexpr uint8_t kMotion = 1 << 4;
        static constexpr uint8_t kKeyframeMotion = 1 << 5;
        static constexpr uint8_t kTemporalSplitsDisallowed = 1 << 6;
        static constexpr uint8_t kTemporalSplitDepth = 1 << 7;
    };
    struct FlagsB {
        static constexpr uint8_t kLeafKind = 0x3;
        static constexpr uint8_t kSpatialSplits = 1 << 2;
        static constexpr uint8_t kSpatialSplitsMore = 1 << 3;
        static constexpr uint8_t kUnmixedSplits = 1 << 4;
        static constexpr uint8_t kFixedTopology = 1 << 5;
        static constexpr uint8_t kDeterministicWide = 1 << 6;
    };

    uint32_t geometryCount;
    uint32_t primitiveCount;
    float minimumOverlap;
    float traversalCost;
    float primitiveCost;
    float temporalSplitBias;
    uint32_t innerNodeCount;
    uint32_t leafNodeCapacity;
    uint32_t leafReferenceCount;
    uint32_t fragmentCapacity;
    uint16_t branchingFactor;
    uint16_t branchingLog2;
    uint8_t depthLimit;
    uint8_t flagsA;
    uint8_t flagsB;
    uint8_t zero47 = 0;
    uint32_t keyframeCount;
    float motionStartTime;
    float motionEndTime;
    uint32_t nodeCapacity;
    uint16_t nodeIndexWidth;
    uint16_t zero66 = 0;
    uint32_t geometryIndexClass;
    uint16_t leafMinimum;
    uint16_t leafMaximum;
    uint16_t maxPrimitivesPerInnerNode;
    uint16_t temporalSplitDepth;
    uint16_t minPrimitivesPerLeaf;
    uint16_t maxPrimitivesPerLeaf;
    uint16_t batchSize;
    uint16_t singlePassThreadgroupSize;

    bool splitsSpatially() const { return flagsB & (FlagsB::kSpatialSplits | FlagsB::kSpatialSplitsMore); }
};
static_assert(sizeof(GBVHSettings) == 88 && offsetof(GBVHSettings, innerNodeCount) == 24 &&
              offsetof(GBVHSettings, branchingFactor) == 40 && offsetof(GBVHSettings, depthLimit) == 44 &&
              offsetof(GBVHSettings, keyframeCount) == 48 && offsetof(GBVHSettings, nodeCapacity) == 60 &&
              offsetof(GBVHSettings, geometryIndexClass) == 68 && offsetof(GBVHSettings, leafMinimum) == 72 &&
              offsetof(GBVHSettings, maxPrimitivesPerLeaf) == 82 && offsetof(GBVHSettings, batchSize) == 84);

// The top-down build's parameter blocks. Beyond the fields named, their bytes are the kernels'.
namespace TopDownParameters {
constexpr size_t kBytes = 512;
constexpr size_t kOutputAddress = 0x00;          // u64
constexpr size_t kResourceBufferAddress = 0x08;  // u64
constexpr size_t kNodesAddress = 0x10;           // u64: the inner nodes in the scratch memory
constexpr size_t kCounterAddress = 0x18;         // u64
constexpr size_t kInstanceBufferAddress = 0x20;  // u64
constexpr size_t kPrimitiveCount = 0x28;         // u32
constexpr size_t kFinalArguments = 0x128;        // u64: the arguments of the last split kernel
constexpr size_t kSplitArguments = 0x168;        // u64: the split iterations' argument area
}  // namespace TopDownParameters

namespace WideParameters {
constexpr size_t kBytes = 640;
constexpr size_t kMultiThreadgroupCollapse = 0x23D;  // u8, 1 is on
constexpr size_t kMultiThreadgroupScoring = 0x261;   // u8
constexpr size_t kExtraOutputPass = 0x262;           // u8
constexpr size_t kThirdOutputMemory = 0x26E;         // u16: threadgroup memory of the third output pass
}  // namespace WideParameters

namespace EncodeParameters {
constexpr size_t kBytes = 512;
constexpr size_t kControlPointStride = 0x130;  // u32
constexpr size_t kQTB = 0x189;                 // u8, 1 is on
constexpr size_t kLeafLayout = 0x18A;          // u8, 0 to 3
constexpr size_t kHeaderCopy = 0x18C;          // u8, 1 copies the header counters
constexpr size_t kLeafMemoryMode = 0x193;      // u8, the encoding of primitive leaves
constexpr size_t kInstanceLeafFormat = 0x194;  // u8
constexpr size_t kZero1DE = 0x1DE;             // u16
constexpr size_t kLeafNodeMemory = 0x1E0;      // u16
}  // namespace EncodeParameters

// What the refit kernels read of one refit.
struct RefitParameters {
    uint64_t bvhAddress;
    uint64_t bvhBufferLength;
    uint64_t resourceBufferAddress;
    uint64_t instanceDescriptorAddress;
    uint64_t qtbTablesAddress;
    uint64_t instanceResourceIndices;
    uint64_t instanceAddresses;
    uint32_t keyframeCount;
    uint32_t motionConstant;
    float motionStartTime;
    float motionEndTime;
    uint32_t motionStartBorderMode;
    uint32_t motionEndBorderMode;
    uint32_t geometryPresent;
    uint32_t zero84;
    uint32_t leafStride0;
    uint32_t leafStride1;
    uint32_t isPrimitive;
    uint8_t qtbEnabled;
    uint8_t refitVertexData;
    uint8_t refitPerPrimitiveData;
    uint8_t fastBuild;
    uint8_t transformLayoutFlag;
    uint8_t qtbFewKeyframes;
    uint8_t refittableOrFastBuild;
    uint8_t updateOpacityAndShaderTableOffsets;
    uint8_t maxDepth;
    std::array<uint8_t, 3> zero109;
    uint32_t instanceDescriptorStride;
    uint32_t instanceMask;
    uint16_t leafType;
    uint8_t triangleLeafMode;
    uint8_t lastLevel;
    uint32_t motionSegmentCount;
};
static_assert(sizeof(RefitParameters) == 128 && offsetof(RefitParameters, keyframeCount) == 56 &&
              offsetof(RefitParameters, geometryPresent) == 80 && offsetof(RefitParameters, leafStride0) == 88 &&
              offsetof(RefitParameters, qtbEnabled) == 100 && offsetof(RefitParameters, maxDepth) == 108 &&
              offsetof(RefitParameters, instanceDescriptorStride) == 112 &&
              offsetof(RefitParameters, leafType) == 120 && offsetof(RefitParameters, motionSegmentCount) == 124);

}  // namespace ZVK
