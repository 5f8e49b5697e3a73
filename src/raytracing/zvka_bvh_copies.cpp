// Copies between acceleration structures, with and without compaction, and the writes of compacted sizes.
#include <nuvra/data_type.h>

#include <cstring>
#include <vector>

#include "device/core/zvka_trace_event.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr uint32_t kCopyTraceEvent = 0x302;
constexpr uint32_t numBytesPerThread = 16;
constexpr uint32_t kCopyThreadsPerThreadgroup = 32;
// 16 bytes for each of 32 threads, so 512 bytes per threadgroup.
constexpr uint64_t kBytesPerThreadgroup = numBytesPerThread * kCopyThreadsPerThreadgroup;
constexpr uint64_t kThreadgroupLimit = 0xFFFFFFFF;  // one dispatch stays below it
constexpr uint32_t kParameterIndex = 12;
constexpr uint32_t kBytesPerThreadIndex = 16;

uint64_t structureAddress(const GPUStructure& structure) {
    return RayTracingGPUBuilderGen1::outputRange(structure).gpuAddress;
}

// The length of the whole backing buffer, not the structure's own size. Without a backing buffer
// it is 0, which makes encodeCopies plan no threadgroups for that pair.
uint64_t bufferLength(const GPUStructure& structure) {
    const KervoNuvraBuffer* buffer = structure.backingBuffer();
    return buffer ? buffer->length() : 0;
}

// The values are matched to CopyRecord's fields by position, so the order matters. The identifier
// is the destination's, not the source's.
CopyRecord copyRecord(const GPUStructure& source, const GPUStructure& destination) {
    return {structureAddress(source), source.size(), structureAddress(destination), destination.size(),
            destination.accelerationStructureUniqueIdentifier()};
}

void traceCopy(const GPUStructure& source, const GPUStructure& destination) {
    // Keeps the low 32 bits of each length, so a buffer of exactly 4 GiB is traced as 0.
    traceEvent(kCopyTraceEvent, bufferLength(source) & 0xFFFFFFFF, bufferLength(destination) & 0xFFFFFFFF, 0);
}

}  // namespace

// When the builder defers and `immediate` is false, the pair is only queued, with references that
// hold both structures until the batch lets go of them. Otherwise two kernels are encoded now, one
// to prepare the block and one whose grid is read from that block.
void RayTracingGPUBuilderGen1::encodeCopyAndCompact(GPUStructure* source, GPUStructure* destination, bool immediate) {
    if (!immediate && defers) {
        DeferredBatch& batch =
            getBatchForCommand(BVHCommandType::CopyAndCompact, source, destination, {}, false, false);
        batch.copyAndCompacts.push_back({Ref<GPUStructure>(source), Ref<GPUStructure>(destination)});
        return;
    }
    traceCopy(*source, *destination);
    const CompactionBlock block{.copy = copyRecord(*source, *destination), .compact = !skipCompaction};
    const InlineAllocation memory = allocateInline(sizeof block, true);
    storeUnaligned(memory.cpuAddress, block);
    // This binding serves both kernels; nothing rebinds the index before the indirect launch.
    _steps.bindBuffer(kParameterIndex, memory.gpuAddress, memory.resource);
    _steps.launch(BuilderKernels::kPrepareCompaction, LaunchGrid::Threadgroups, {1, 1, 1}, {256, 1, 1});
    // The indirect launch takes its grid from launchArguments, which the CPU does not fill in
    // here, so the preparing kernel's writes must be visible first.
    _steps.barrier();
    _steps.launchIndirect(BuilderKernels::kCompactingCopy,
                          memory.gpuAddress + offsetof(CompactionBlock, launchArguments), memory.resource);
}

// The thread-count operand is the address of the size field inside the source image, so the amount
// of work follows what GPU memory holds when the copy runs. That operand has a null resource, so
// the source must be made resident by other means.
void RayTracingGPUBuilderGen1::encodeImageCopy(const CopyRecord& copy, uint64_t sourceImage) {
    const InlineAllocation perThread = allocateInline(sizeof numBytesPerThread, true);
    storeUnaligned(perThread.cpuAddress, numBytesPerThread);
    const InlineAllocation record = allocateInline(sizeof copy, false);
    storeUnaligned(record.cpuAddress, copy);
    _steps.bindBuffer(kParameterIndex, record.gpuAddress, record.resource);
    _steps.bindBuffer(kBytesPerThreadIndex, perThread.gpuAddress, perThread.resource);
    dispatchWithIndirectThreadCountExtended(BuilderKernels::kCopy,
                                            {sourceImage + StructureImage::kSizeOffset, nullptr, 0, nullptr},
                                            perThread.asBuffer(sizeof numBytesPerThread), numBytesPerThread, 0, 1);
}

// The count must be at least 1, since the short path reads the first pair without a test. One pair
// is copied with a size the GPU reads from the image; two or more share dispatches that the CPU
// sizes from the buffer lengths.
void RayTracingGPUBuilderGen1::encodeCopies(GPUStructure* const* sources, GPUStructure* const* destinations,
                                            uint64_t count) {
    if (count < 2) {
        GPUStructure& source = *sources[0];
        GPUStructure& destination = *destinations[0];
        traceCopy(source, destination);
        encodeImageCopy(copyRecord(source, destination), structureAddress(source));
        return;
    }

    // The batch kernel reaches the structures through addresses inside the records, not through
    // bindings, so they are declared here.
    std::vector<NVXResource*> declared(sources, sources + count);
    _steps.useResources(declared, ResourceUsage::kRead);
    declared.assign(destinations, destinations + count);
    _steps.useResources(declared, ResourceUsage::kReadWrite);

    const InlineAllocation perThread = allocateInline(sizeof numBytesPerThread, false);
    storeUnaligned(perThread.cpuAddress, numBytesPerThread);
    _steps.requestPipeline(BuilderKernels::kCopyBatch);
    // Both arrays have one slot per pair for the whole call, and each dispatch binds them from its
    // own first pair on.
    const BuilderBuffer records = BuilderBufferForPrivateAllocation(sizeof(CopyRecord) * count, false);
    const BuilderBuffer firstThreadgroups = BuilderBufferForPrivateAllocation(sizeof(uint32_t) * count, false);

    // Splits the pairs into runs from `first` up to but not including `end`, one dispatch per run.
    // Pairs of 1000, 512 and 100 bytes need 2, 1 and 1 threadgroups, so they start at threadgroups
    // 0, 2 and 3 of a dispatch of 4.
    uint64_t first = 0;
    while (first < count) {
        uint64_t total = 0, end = first;
        for (; end < count; ++end) {
            const uint64_t sourceLength = bufferLength(*sources[end]);
            const uint64_t destinationLength = bufferLength(*destinations[end]);
            const uint64_t length = sourceLength < destinationLength ? sourceLength : destinationLength;
            const uint64_t threadgroups = (length + kBytesPerThreadgroup - 1) / kBytesPerThreadgroup;
            // Written before the limit is tested, so a pair that ends the run leaves a value too.
            // It lies outside this run, and the next run starts with that pair and overwrites it
            // with 0.
            storeUnaligned(firstThreadgroups.cpuAddress + sizeof(uint32_t) * end, static_cast<uint32_t>(total));
            // A run's total stays at 0xFFFFFFFE or less, so the narrowing casts of `total` lose
            // nothing.
            if (total + threadgroups >= kThreadgroupLimit) break;
            total += threadgroups;
            storeUnaligned(records.cpuAddress + sizeof(CopyRecord) * end,
                           copyRecord(*sources[end], *destinations[end]));
        }
        // A pair too large for any dispatch is left out.
        if (end == first) {
            // Without this step the same pair would be tried again forever.
            ++first;
            continue;
        }
        // Each run needs its own count in memory, because the GPU reads it after the CPU has gone
        // on to encode later runs.
        const InlineAllocation copies = allocateInline(sizeof(uint32_t), false);
        storeUnaligned(copies.cpuAddress, static_cast<uint32_t>(end - first));
        _steps.bindBuffer(kParameterIndex, records.gpuAddress + sizeof(CopyRecord) * first, records.resource);
        _steps.bindBuffer(14, copies.gpuAddress, copies.resource);
        _steps.bindBuffer(13, firstThreadgroups.gpuAddress + sizeof(uint32_t) * first, firstThreadgroups.resource);
        _steps.bindBuffer(9, perThread.gpuAddress, perThread.resource);
        _steps.launch(BuilderKernels::kCopyBatch, LaunchGrid::Threadgroups, {static_cast<uint32_t>(total), 1, 1},
                      {kCopyThreadsPerThreadgroup, 1, 1});
        first = end;
    }
}

// UInt gives a width of 4 and ULong one of 8, both in the block and in the range passed to the
// batch. The block is filled at once even when the write is deferred, so a later change of
// skipCompaction does not reach it.
void RayTracingGPUBuilderGen1::encodeWriteCompactedSize(GPUStructure& source, uint64_t destinationAddress,
                                                        uint64_t offset, NVXDataType type) {
    const CompactedSizeBlock block{
        .sourceAddress = structureAddress(source),
        .sourceSize = source.size(),
        .destinationAddress = destinationAddress + offset,
        .valueWidth = type == NVXDataType::ULong ? 8u : 4u,
        .compact = !skipCompaction,
    };
    const InlineAllocation memory = allocateInline(kCompactedSizeBlockBytes, true);
    // Copies just the leading part of the block; the CPU leaves the rest of the allocation unset.
    std::memcpy(memory.cpuAddress, &block, kCompactedSizeBlockWritten);
    if (!defers) return encodeWriteCompactedSizes({&memory.gpuAddress, 1});
    const uint64_t written = type == NVXDataType::UInt ? 4 : 8;
    DeferredBatch& batch = getBatchForCommand(BVHCommandType::CompactedSizeWrite, &source, nullptr,
                                              {destinationAddress, offset, written}, false, false);
    batch.compactedSizeWrites.push_back(memory.gpuAddress);
}

// Takes the GPU addresses of blocks filled earlier and launches one threadgroup per block. The
// list is copied before returning, so the caller's span may be short-lived.
void RayTracingGPUBuilderGen1::encodeWriteCompactedSizes(std::span<const uint64_t> blocks) {
    if (blocks.empty()) return;
    const BuilderBuffer addresses = BuilderBufferForPrivateAllocation(sizeof(uint64_t) * blocks.size(), false);
    std::memcpy(addresses.cpuAddress, blocks.data(), blocks.size_bytes());
    _steps.bindBuffer(0, addresses.gpuAddress, addresses.resource);
    // Changes the threads per group, not the number of groups: three blocks give 3 groups, which
    // is 192 threads for generation 1 and 3 otherwise.
    const uint32_t threads = riaGeneration == 1 ? 64 : 1;
    _steps.launch(BuilderKernels::kWriteCompactedSizes, LaunchGrid::Threadgroups,
                  {static_cast<uint32_t>(blocks.size()), 1, 1}, {threads, 1, 1});
}

}  // namespace ZVK
