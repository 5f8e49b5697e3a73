// The bottom-up builds: small ones in one threadgroup each, several of a kernel variant in one dispatch, and medium
// ones as a chain of launches whose grids the kernels write.
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// Single builds, medium builds and the finishing kernels find their parameter block in this slot.
// A batched dispatch puts its own header there instead.
constexpr uint32_t kParameterIndex = 7;
constexpr uint32_t kBuildThreads = 512;
constexpr uint64_t kArgumentRecordBytes = 24;

constexpr BuilderKernel kFinishBuild{76};
constexpr BuilderKernel kWriteCompactionMetadata{75};
constexpr uint32_t kSmallBuildKernel = 69;         // + the variant
constexpr uint32_t kBatchedSmallBuildKernel = 72;  // + the variant

// The fields that the CPU needs while encoding, read back from a parameter block. The block must
// therefore be visible to the CPU and filled in before its build is encoded.
struct BottomUpFields {
    uint16_t threadgroupMemoryBytes;
    uint8_t iterationCount;
    uint32_t variant;
    uint8_t compactionMetadata;
    uint64_t arguments;

    static BottomUpFields of(const BuilderBuffer& block) {
        using namespace BVHSmallBuildParams;
        const uint8_t* bytes = block.cpuAddress;
        return {loadUnaligned<uint16_t>(bytes + kThreadgroupMemoryBytes), bytes[kIterationCount],
                loadUnaligned<uint32_t>(bytes + kKernelVariant), bytes[kCompactionMetadata],
                loadUnaligned<uint64_t>(bytes + kIndirectArguments)};
    }
    // The GPU address of the k-th grid record: record 2 lies 48 bytes after `arguments`.
    uint64_t record(uint32_t k) const { return arguments + kArgumentRecordBytes * k; }
};

bool isInstanceStructure(const BVHDescriptor& descriptor) { return descriptor.isInstanceDescriptor(); }

}  // namespace

void RayTracingGPUBuilderGen1::requestPipelines(std::initializer_list<uint32_t> kernels) {
    for (const uint32_t kernel : kernels) _steps.requestPipeline({kernel});
}

// Only a GPU address and a length: the range carries no CPU pointer and no resource. It is empty
// for a structure without a buffer.
BuilderBuffer RayTracingGPUBuilderGen1::outputRange(const GPUStructure& structure) {
    const KervoNuvraBuffer* buffer = structure.backingBuffer();
    if (!buffer) return {};
    return {buffer->gpuAddress() + structure.bufferOffset(), nullptr, buffer->length(), nullptr};
}

void RayTracingGPUBuilderGen1::pairTrianglesWhenAsked(const BVHDescriptor& descriptor,
                                                      const SharedBuilderBuffer& resources,
                                                      const TrianglePairingAddresses& addresses) {
    if (descriptor.geometryCount == 0 || descriptor.geometryType != BVHGeometryType::Triangles ||
        descriptor.leafKind != BVHLeafKind::PairedTriangles) {
        return;
    }
    encodeTrianglePairingForBvh(descriptor, resources, descriptor.isRefittable(), addresses);
    // The build that follows reads what pairing wrote. When nothing was encoded, the early return
    // leaves the barrier out too.
    _steps.barrier();
}

void RayTracingGPUBuilderGen1::copyPerPrimitiveDataAfterBuild(const BVHDescriptor& descriptor,
                                                              const SharedBuilderBuffer& resources,
                                                              const GPUStructure& structure) {
    if (isInstanceStructure(descriptor)) return;
    // The barrier makes the copy wait for the build's output, so it is needed only when there are
    // bytes to copy. The copy is encoded in either case.
    if (descriptor.perPrimitiveDataSize != 0) _steps.barrier();
    encodeCopyPPD(descriptor, resources, outputRange(structure));
}

// With the parameter block bound: the finishing kernels take the grids that the build wrote into its first records.
void RayTracingGPUBuilderGen1::finishBottomUpBuild(const BuilderBuffer& parameters, const BVHDescriptor& descriptor,
                                                   const SharedBuilderBuffer& resources, const GPUStructure& structure,
                                                   KervoNuvraResource* argumentResource) {
    const BottomUpFields fields = BottomUpFields::of(parameters);
    _steps.setThreadgroupMemoryLength(0, fields.threadgroupMemoryBytes);
    // Records 0 and 1 are written on the GPU by the build itself, so its writes must land before
    // an indirect launch reads its grid from them.
    _steps.barrier();
    _steps.launchIndirect(kFinishBuild, fields.record(0), argumentResource);
    // Only the value 1 asks for metadata. The further barrier puts that kernel after the finishing
    // one.
    if (fields.compactionMetadata == 1) {
        _steps.barrier();
        _steps.launchIndirect(kWriteCompactionMetadata, fields.record(1), argumentResource);
    }
    copyPerPrimitiveDataAfterBuild(descriptor, resources, structure);
}

// Without batching, each build is paired, built in one threadgroup and finished in a substream of
// its own. A batch is encoded in three stages: one pairing substream for each build, one substream
// whose single dispatch builds them all, and one finishing substream for each build. The waits
// between substreams hold the stages in that order.
void RayTracingGPUBuilderGen1::encodeBuildSmallBVHs(std::span<SmallBuild> builds, SmallBuildPipelineConfig config) {
    const auto finish = [&](SmallBuild& build) {
        finishBottomUpBuild(build.paramsBuffer, build.descriptor, build.sharedBuffer, *build.structure,
                            build.scratch.resource);
    };
    // A lone build takes the unbatched path even when `config` names a batch, and its variant then
    // comes from its parameter block. In a batch `config` picks one kernel for all, so the builds
    // must share a variant.
    const bool batched = config != SmallBuildPipelineConfig::Single && builds.size() >= 2;
    const uint32_t build = batched ? kBatchedSmallBuildKernel : kSmallBuildKernel;
    // All three variants are requested, since an unbatched build's variant is known only once its
    // block is read.
    requestPipelines({build, build + 1, build + 2, kFinishBuild.index, kWriteCompactionMetadata.index});
    if (!batched) {
        for (size_t i = 0; i < builds.size(); ++i) {
            SmallBuild& build = builds[i];
            // The first build stays in the substream that is current on entry, and each later one
            // opens its own.
            if (i > 0) _steps.nextVirtualSubstream();
            pairTrianglesWhenAsked(build.descriptor, build.sharedBuffer, build.pairingAddresses);
            _steps.bindBuffer(kParameterIndex, build.paramsBuffer.gpuAddress, build.paramsBuffer.resource);
            const uint32_t variant = BottomUpFields::of(build.paramsBuffer).variant;
            _steps.launch({kSmallBuildKernel + variant}, LaunchGrid::Threadgroups, {1, 1, 1}, {kBuildThreads, 1, 1});
            finish(build);
        }
        return;
    }

    const auto count = static_cast<uint32_t>(builds.size());
    const uint32_t first = _steps.nextVirtualSubstream();
    // A table of the parameter blocks' GPU addresses, 8 bytes each: three builds take 24 bytes, at
    // offsets 0, 8 and 16.
    const BuilderBuffer addresses = BuilderBufferForPrivateAllocation(8 * uint64_t{count}, true);
    for (uint32_t i = 0; i < count; ++i)
        storeUnaligned(addresses.cpuAddress + 8 * i, builds[i].paramsBuffer.gpuAddress);
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) _steps.nextVirtualSubstream();
        pairTrianglesWhenAsked(builds[i].descriptor, builds[i].sharedBuffer, builds[i].pairingAddresses);
    }
    const uint32_t buildSubstream = _steps.nextVirtualSubstream();
    // The loop relies on substreams being numbered consecutively. If three builds pair in 5, 6 and
    // 7, the dispatch runs in 8 and waits for those three.
    for (uint32_t substream = first; substream < buildSubstream; ++substream) _steps.waitForVirtualSubstream(substream);

    struct BatchHeader {
        uint64_t addresses;
        uint32_t count;
        // Fills the four bytes after `count` by name. As padding they would have no defined value
        // when the header is copied out as bytes.
        uint32_t unwritten = 0;
    };
    static_assert(sizeof(BatchHeader) == 16);
    _steps.setInlineBytes(kParameterIndex, bytesOf(BatchHeader{addresses.gpuAddress, count}));
    // One threadgroup for each build in the batch.
    _steps.launch({kBatchedSmallBuildKernel + static_cast<uint32_t>(config)}, LaunchGrid::Threadgroups, {count, 1, 1},
                  {kBuildThreads, 1, 1});
    for (SmallBuild& build : builds) {
        _steps.nextVirtualSubstream();
        _steps.waitForVirtualSubstream(buildSubstream);
        // The slot last held the batch header, and the finishing kernels need this build's own
        // block.
        _steps.bindBuffer(kParameterIndex, build.paramsBuffer.gpuAddress, build.paramsBuffer.resource);
        finish(build);
    }
}

// The first three launches get their grids from the primitive count on the CPU. From kernel 92 on,
// the grids come from records that kernels fill in on the GPU, so the order of launches and the
// barriers between them are part of the algorithm.
void RayTracingGPUBuilderGen1::encodeBuildMediumBVHs(std::span<MediumBuild> builds) {
    if (builds.empty()) return;
    // A kernel added to the chain below belongs in this list too. 69 to 71 are here because the
    // block's variant decides which of them runs.
    requestPipelines({69, 70, 71, 75, 76, 77, 78, 79, 85, 86, 87, 88, 89, 90, 91, 92, 94, 95});
    MediumBuild& build = builds.front();
    const BVHDescriptor& descriptor = build.descriptor;
    const BottomUpFields fields = BottomUpFields::of(build.paramsBuffer);
    KervoNuvraResource* const resource = build.scratch.resource;
    const uint32_t primitives = descriptor.primitiveCount;
    // Each launch is followed by a barrier, because the next one may take its grid as well as its
    // data from what this one wrote.
    const auto indirect = [&](uint32_t kernel, uint32_t record) {
        _steps.launchIndirect({kernel}, fields.record(record), resource);
        _steps.barrier();
    };

    pairTrianglesWhenAsked(descriptor, build.sharedBuffer, build.pairingAddresses);
    _steps.bindBuffer(kParameterIndex, build.paramsBuffer.gpuAddress, build.paramsBuffer.resource);
    // One threadgroup for every 1024 primitives, rounded up, but at least four: 1000 primitives
    // give 4, and 5000 give 6023 / 1024 = 5.
    const uint32_t groups = primitives + 1023 >= 4097 ? (primitives + 1023) / 1024 : 4;
    _steps.launch({77}, LaunchGrid::Threadgroups, {groups, 1, 1}, {32, 1, 1});
    _steps.barrier();
    // The grid counts threads here, so it is rounded up to full threadgroups: 1000 primitives
    // become 1024 threads in four groups of 256.
    _steps.launch({79}, LaunchGrid::Threads, {(primitives + 255) / 256 * 256, 1, 1}, {256, 1, 1});
    _steps.barrier();
    _steps.launch({91}, LaunchGrid::Threads, {(primitives + 1023) / 1024 * 1024, 1, 1}, {1024, 1, 1});
    _steps.barrier();
    indirect(92, 2);
    for (uint32_t pass = 0; pass < fields.iterationCount; ++pass) {
        // Kernel 87 runs only between passes: three passes run it twice, and a single pass not at
        // all.
        if (pass > 0) indirect(87, 4);
        indirect(86, 3);
        indirect(88, 5);
        indirect(90, 6);
        indirect(89, 7);
    }
    indirect(95, 10);
    indirect(94, 9);
    indirect(78, 13);
    // The last step of the tree reuses a small build's kernel, with its grid taken from record 12
    // instead of a fixed single threadgroup.
    indirect(kSmallBuildKernel + fields.variant, 12);
    // Launched without the helper, since `finishBottomUpBuild` starts with a barrier of its own
    // before it reads any record.
    _steps.launchIndirect({85}, fields.record(11), resource);
    finishBottomUpBuild(build.paramsBuffer, descriptor, build.sharedBuffer, *build.structure, resource);
}

}  // namespace ZVK
