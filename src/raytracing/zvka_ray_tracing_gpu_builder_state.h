// The state of one GPU builder encoder: its deferred batches, and the encoders that turn them into launches of the
// builder kernels through the builder steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "raytracing/zvka_bvh_builder_steps.h"
#include "raytracing/zvka_bvh_deferred_batch.h"
#include "raytracing/zvka_bvh_descriptor.h"
#include "raytracing/zvka_bvh_scratch.h"

class NVXDevice;
class NVXGenericBVHStructureDescriptor;
enum class NVXDataType : uint64_t;
struct NVXAccelerationStructureDescriptor;

namespace ZVK {

struct CopyRecord;
struct GBVHSettings;

// How primitive leaves are encoded. 1 is never chosen.
enum class PrimLeafEncodingMode : uint8_t { Plain = 0, Compressed = 2 };

// The small builds' three kernel variants, and the form that encodes a record by itself.
enum class SmallBuildPipelineConfig : uint32_t { Small, Larger, Largest, Single = 4 };

// What a top-down build derives from its descriptor: references with spatial splits, fragments with keyframes.
struct TopDownCounts {
    uint32_t references = 0;
    uint32_t fragments = 0;
    uint32_t leafReferences = 0;
    bool temporalSplits = false;

    static TopDownCounts of(const BVHDescriptor&);
};
// The levels of a SAH-aware wide build over n fragments.
uint32_t wideDepth(uint32_t n);
GBVHSettings gbvhSettings(const BVHDescriptor&);

// Hands out a build's scratch memory: the capacity is the structure's size, the offsets run from the scratch offset.
struct ScratchAllocator {
    uint8_t flags = 0;
    uint64_t capacity = 0;
    uint64_t offset = 0;

    ScratchArea take(uint64_t size, uint64_t alignment);
};

// Bottom-up builds.
struct PLOCScratchLayout {
    static constexpr uint32_t kIndirectArgumentRecords = 14;
    static constexpr uint64_t kIndirectArgumentBytes = 24 * kIndirectArgumentRecords;

    std::optional<TrianglePairingAreas> pairing;  // when the descriptor pairs triangles
    ScratchArea indirectArguments;                // written by the kernels, read by indirect launches
    uint64_t end = 0;
};

// Top-down builds.
struct TopDownScratchLayout {
    static constexpr uint64_t kSplitArgumentBytes = 144;  // six records of 24 bytes
    static constexpr uint64_t kHeaderSourceBytes = 4 * 68;
    static constexpr uint64_t kInstanceBytes = 64;
    static constexpr uint64_t kWideArgumentBytes = 0x150;

    std::optional<TrianglePairingAreas> pairing;
    ScratchArea nodes;  // the tree's inner nodes while they are split, the image's second size
    ScratchArea splitArguments, finalArguments;
    ScratchArea counters;  // u32 words the kernels count in
    ScratchArea prefixSumA, prefixSumB, prefixSumScratchA, prefixSumScratchB;
    ScratchArea headerSource0, headerSource1;
    ScratchArea instances;  // what the instance pre-pass writes
    ScratchArea wideArguments;
    uint64_t end = 0;
};

// The block sums of a prefix sum over n values, and of the prefix sums over those, for every level.
uint64_t prefixSumScratchBytes(uint64_t n);

using ScratchLayout = std::variant<PLOCScratchLayout, TopDownScratchLayout>;

class RayTracingGPUBuilderGen1 {
public:
    // The settings that this system fixes.
    static constexpr uint32_t kRiaGenerationOverride = 0;
    // Refits are encoded one by one; copies, small builds and size writes in chunks.
    static constexpr bool coalesceRefits = false;
    static constexpr bool coalesceCopies = true;
    static constexpr size_t copyCoalesceBatchSize = 256;
    static constexpr bool coalesceSmallBuilds = true;
    static constexpr size_t smallBuildBatchSize = 256;
    static constexpr size_t compactedSizeBatchSize = 256;
    // Compacting copies and size queries always compact.
    static constexpr bool skipCompaction = false;
    // The buffers that the builder makes are listed in the command.
    static constexpr bool skipResourceResidency = false;
    static constexpr uint64_t kPrivateInlineLimit = 4096;

    // `steps` is the compute encoder's.
    RayTracingGPUBuilderGen1(NVXDevice&, BuilderSteps&, uint32_t gpuCoreCount, bool multipleSubstreams);
    RayTracingGPUBuilderGen1(const RayTracingGPUBuilderGen1&) = delete;
    // Batches left go unencoded, from the last to the first.
    ~RayTracingGPUBuilderGen1();

    static uint32_t getSelectedRiaBvhGen() { return std::max<uint32_t>(0, kRiaGenerationOverride); }

    // Deferred work.
    DeferredBatch& getBatchForCommand(BVHCommandType, GPUStructure* source, GPUStructure* destination,
                                      const BufferRange& extraWrite, bool readsInstances, bool isolate);
    void flush();
    const std::vector<DeferredBatch>& batches() const { return _batches; }

    // Memory.
    InlineAllocation allocateInline(int32_t size, bool gpuWritable) { return _steps.allocateInline(size, gpuWritable); }
    // Inline below 4 KiB, else a buffer of its own that the command holds.
    BuilderBuffer BuilderBufferForPrivateAllocation(uint64_t size, bool gpuWritable);

    // Launches that the other encoders share.
    void dispatchWithIndirectThreadCountExtended(BuilderKernel, const BuilderBuffer& count,
                                                 const BuilderBuffer& secondOperand, uint32_t parameter1,
                                                 uint32_t parameter2, uint32_t parameter3);
    void encodeStridedCopy(uint64_t sourceAddress, const BuilderBuffer& sourceOffset, uint32_t sourceStride,
                           const BuilderBufferOrValue<uint64_t>& count, uint32_t elementSize,
                           const BuilderBuffer& destination, const BuilderBuffer& destinationOffset,
                           uint32_t destinationStride);
    void encodeCopyPPD(const BVHDescriptor&, const SharedBuilderBuffer& resources, const BuilderBuffer& destination);
    static PrimLeafEncodingMode getPrimLeafEncodingMode(const BVHDescriptor&, uint32_t riaGeneration);

    // Copies. Null sources or destinations are not accepted here.
    void encodeCopies(GPUStructure* const* sources, GPUStructure* const* destinations, uint64_t count);
    void encodeCopyAndCompact(GPUStructure* source, GPUStructure* destination, bool immediate);
    // One image copied by the copy kernel, as many bytes as the size word of the image at `sourceImage` says.
    void encodeImageCopy(const CopyRecord&, uint64_t sourceImage);

    // Compacted sizes.
    void encodeWriteCompactedSize(GPUStructure& source, uint64_t destinationAddress, uint64_t offset, NVXDataType);
    void encodeWriteCompactedSizes(std::span<const uint64_t> blocks);

    // Builds: the image size, and where the scratch memory goes.
    uint64_t calcRiaBvhSize(const BVHDescriptor&, uint64_t& secondSize) const;
    PLOCScratchLayout allocatePLOCScratch(const BVHDescriptor&, ScratchAllocator&) const;
    TopDownScratchLayout allocateTopDownScratch(const BVHDescriptor&, ScratchAllocator&, uint64_t secondSize) const;
    void encodeBuildAndEncodeRiaBvh(const BVHDescriptor&, ScratchAllocator&, const ScratchLayout&, GPUStructure&,
                                    const NVXAccelerationStructureDescriptor&, const BuilderBuffer& scratch,
                                    uint64_t scratchOffset);

    // The build's resource buffer: a geometry record for each geometry. Lists the input buffers with the command.
    SharedBuilderBuffer newResourceBuffer(const BVHDescriptor&, const NVXAccelerationStructureDescriptor&);
    // Fills a bottom-up build's parameter block; returns the build's resource buffer.
    SharedBuilderBuffer setBottomUpBVHBuildParams(const BVHDescriptor&, const NVXAccelerationStructureDescriptor&,
                                                  const BuilderBuffer& parameters, const BuilderBuffer& auxiliary,
                                                  const BuilderBuffer& output, uint64_t scratchAddress);

    // Rewrites the triangle geometries' records to indices paired on the GPU.
    void encodeTrianglePairingForBvh(const BVHDescriptor&, const SharedBuilderBuffer& resources, bool refittable,
                                     const TrianglePairingAddresses&);
    // Pairs, then a barrier, where the descriptor's leaves hold pairs.
    void pairTrianglesWhenAsked(const BVHDescriptor&, const SharedBuilderBuffer& resources,
                                const TrianglePairingAddresses&);
    // Has the pipelines made in this order, before the work that launches them is encoded.
    void requestPipelines(std::initializer_list<uint32_t> kernels);
    // The structure's whole buffer from the structure's start, without a resource.
    static BuilderBuffer outputRange(const GPUStructure&);

    // Launches that the top-down builds share with other encoders.
    void encodePrefixSum(const BuilderBuffer& data, const BuilderBuffer& blockSums, const BuilderBuffer& count,
                         uint32_t n);
    void encodeCopyControlPoints(const SharedBuilderBuffer& resources, uint64_t output, uint64_t controlPointOutput,
                                 uint32_t geometryCount, uint32_t controlPointCount, uint32_t stride);
    void encodeCopyMotionTransforms(const BVHDescriptor&, uint64_t output);

    // Serialized structures: a 24-byte header, then the image. `source` is the image, over its whole backing buffer.
    // `primitives` are the structures that an instance structure's instances name, which may be none; a primitive
    // structure has no such array at all.
    using ReferencedStructures = std::optional<std::span<GPUStructure* const>>;
    void encodeSerialize_impl(const BuilderBuffer& source, ReferencedStructures primitives, uint64_t destinationAddress,
                              uint64_t destinationLength);
    void encodeDeserialize_impl(uint64_t destinationAddress, ReferencedStructures primitives, uint64_t sourceAddress,
                                KervoNuvraResource* sourceResource, uint64_t uniqueIdentifier);
    // A generic BVH of the layout with the given version index (0 to 5): the sizes of its parts, into the 64 bytes at
    // `sizesAddress`, and the export into the descriptor's buffers.
    void encodeWriteGenericBVHStructureSizes(const GPUStructure&, uint64_t sizesAddress, uint32_t versionIndex);
    void encodeWriteGenericBVHStructure(const GPUStructure&, const NVXGenericBVHStructureDescriptor&,
                                        uint32_t versionIndex);
    // The format of the images that this builder writes, by BVH generation, and the chip each generation is for.
    static constexpr uint32_t kBvhVersions[] = {0x1000, 0x1001007, 0x2001006, 0x3001002, 0x4001001, 0x5001000};
    static constexpr uint32_t kBvhChipCodes[] = {0, 0, 0, 0, 0, 0};
    // The version word of the generation chosen at first use, without its top three bits.
    static uint32_t getVersionToEncode();
    static uint32_t chipCodeToEncode() { return kBvhChipCodes[std::max<uint32_t>(0, kRiaGenerationOverride)]; }

    // Refits. The options' bit 0 refits the vertex data, bit 1 the per-primitive data.
    struct RefitFlags {
        static constexpr uint32_t kQTB = 1 << 0;
        static constexpr uint32_t kSecondKernelForm = 1 << 1;
        static constexpr uint32_t kVertexData = 1 << 2;
        static constexpr uint32_t kPerPrimitiveData = 1 << 3;
        static constexpr uint32_t kCopyFirst = 1 << 4;
    };
    void setupRefit(const BVHDescriptor&, const GPUStructure& target, const SharedBuilderBuffer& resources,
                    uint8_t* block, uint64_t instanceResourceIndices, uint64_t instanceAddresses, uint64_t options);
    void encodeRefit(Refit&, bool coalesced);

    // What flush hands the build and refit records to.
    void encodeRefits(std::span<Refit>);
    void encodeBuildSmallBVHs(std::span<SmallBuild>, SmallBuildPipelineConfig);
    void encodeTopDownBuilds(std::span<TopDownBuild>);
    void encodeBuildMediumBVHs(std::span<MediumBuild>);

    NVXDevice& device;
    BuilderSteps& steps() const { return _steps; }
    const uint32_t gpuSizeClass;
    const uint32_t riaGeneration = getSelectedRiaBvhGen();
    // Always set: commands are gathered into batches. Only tests clear it, to reach the paths that encode at once.
    bool defers = true;
    const bool multipleSubstreams;
    const bool tracksResidency = !skipResourceResidency;
    uint32_t progressCounter = 0;
    // Made only for generation 2 and above, so never here.
    BuilderBuffer qtbTables = riaGeneration >= 2 ? newQtbTablesBuffer() : BuilderBuffer{};

private:
    struct FlushSection;
    class BatchSubstreams;
    static const FlushSection kFlushSections[];

    void encodeBatch(DeferredBatch&);
    void encodeCopySection(DeferredBatch&, BatchSubstreams&);
    void encodeCompactedSizeSection(DeferredBatch&, BatchSubstreams&);
    void encodeSmallBuildSection(DeferredBatch&, BatchSubstreams&);
    void synchronizeWithPreviousBatch();
    void finishBottomUpBuild(const BuilderBuffer& parameters, const BVHDescriptor&, const SharedBuilderBuffer&,
                             const GPUStructure&, KervoNuvraResource* argumentResource);
    void copyPerPrimitiveDataAfterBuild(const BVHDescriptor&, const SharedBuilderBuffer&, const GPUStructure&);
    void recordBottomUpBuild(const BVHDescriptor&, const PLOCScratchLayout&, GPUStructure&,
                             const NVXAccelerationStructureDescriptor&, const BuilderBuffer& scratch,
                             const BufferRange& scratchUsed);
    void recordTopDownBuild(const BVHDescriptor&, const TopDownScratchLayout&, GPUStructure&,
                            const NVXAccelerationStructureDescriptor&, const BuilderBuffer& scratch,
                            const BufferRange& scratchUsed);
    void encodeTopDownSetup(TopDownBuild&, const GBVHSettings&);
    void topDownEncodeBuildBVH(const TopDownBuild&, GBVHSettings);
    void encodeBuildSAHAwareBVH8(const TopDownBuild&, uint32_t fragmentCapacity);
    void encodeEncodeRiaBvh(const TopDownBuild&);
    BuilderBuffer zeroedInline(uint32_t bytes);  // GPU-writable
    void setupBuildSAHAwareBVH8Params(const BVHDescriptor&, const BuilderBuffer& parameters);
    BuilderBuffer newQtbTablesBuffer();
    TrianglePairingAddresses pairingAddresses(const std::optional<TrianglePairingAreas>&, uint64_t scratchAddress);

    BuilderSteps& _steps;
    std::vector<DeferredBatch> _batches;
};

}  // namespace ZVK
