// The records of builds: the resource buffer of geometry records, the parameter blocks the build kernels start from,
// and the batch each record joins.
#include <cstring>

#include <nuvra/acceleration_structure.h>
#include <nuvra/buffer.h>

#include "raytracing/zvka_bvh_build_policy.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Turns a build descriptor and its API counterpart into the memory the build kernels read, then
// hands the build on. encodeBuildAndEncodeRiaBvh picks the bottom-up or top-down path by the
// layout variant it receives. Both paths make the resource buffer first, since the parameter block
// stores its address, and clear that block before writing fields into it. The finished build is
// encoded at once or, when defers is set, moved into a batch. Offsets in a layout count from the
// start of this build's own scratch memory, not from that of the whole scratch buffer.
constexpr uint64_t kPerPrimitiveGeometryAlignment = 32;
// Typed as 16 bits because put writes as many bytes as the value's type has, and the block keeps
// this count in a u16.
constexpr uint16_t kIndirectArgumentRecords = 14;

// A missing buffer gives 0 whatever the offset says, so a stray offset can't pass for an address
// in fields where 0 means absent.
uint64_t addressOf(const NVXAccelerationStructureData& data) {
    return data.buffer ? data.buffer->gpuAddress() + data.offset : 0;
}

// Gives 0 without an index buffer, and 4 for an index type other than UInt16.
uint8_t indexWidthOf(const NVXAccelerationStructureGeometryDescriptor& geometry) {
    if (!geometry.indices.buffer) return 0;
    return geometry.indexType == NVXIndexType::UInt16 ? 2 : 4;
}

// Describes one geometry by raw GPU addresses. Fields not set here stay zero from the
// value-initialisation, including the per-primitive ones when the geometry has no such data.
GeometryRecord recordOf(const NVXAccelerationStructureGeometryDescriptor& geometry, uint64_t perPrimitiveOffset) {
    GeometryRecord record{};
    record.vertexAddress = addressOf(geometry.vertices);
    record.indexAddress = addressOf(geometry.indices);
    record.transformAddress = addressOf(geometry.transformationMatrices);
    record.vertexStride = static_cast<uint32_t>(geometry.vertices.stride);
    record.vertexFormat = geometry.vertexFormat;
    record.transformLayout = geometry.transformationMatrixLayout == NVXMatrixLayout::RowMajor ? 1 : 0;
    // The width goes in the high nibble: 2-byte indices give 0x20, 4-byte indices 0x40 and no
    // indices 0.
    record.indexWidths = static_cast<uint8_t>(indexWidthOf(geometry) << 4);
    record.primitiveCount = static_cast<uint32_t>(geometry.primitiveCount);
    if (geometry.primitiveDataElementSize != 0) {
        // Data is packed at the stride perPrimitiveStride gives, while the source keeps the stride
        // of the API descriptor. newResourceBuffer must space the geometries by the same function,
        // or their data would overlap or leave gaps.
        record.perPrimitiveDestinationStride =
            static_cast<uint32_t>(perPrimitiveStride(geometry.primitiveDataElementSize));
        record.perPrimitiveSourceAddress = addressOf(geometry.primitiveData);
        record.perPrimitiveOffset = perPrimitiveOffset;
        record.perPrimitiveSourceStride = static_cast<uint32_t>(geometry.primitiveData.stride);
        record.perPrimitiveElementSize = static_cast<uint32_t>(geometry.primitiveDataElementSize);
    }
    return record;
}

// The type of the value decides how many bytes are written, so it must match the width of the
// field. A u32 put into a u8 field would overwrite the three bytes after it, which is why callers
// cast or brace their values.
template <class T>
void put(const BuilderBuffer& block, size_t offset, T value) {
    storeUnaligned(block.cpuAddress + offset, value);
}

}  // namespace

// Makes the array of geometry records and adds the buffers they come from to the resource lists.
// The caller keeps the returned buffer with its build, because the parameter block refers to it by
// address alone.
SharedBuilderBuffer RayTracingGPUBuilderGen1::newResourceBuffer(const BVHDescriptor& descriptor,
                                                                const NVXAccelerationStructureDescriptor& api) {
    // An instance build needs one record even if its geometry count is 0, and a build without
    // geometry still gets a valid address.
    const uint64_t records = std::max<uint64_t>(1, descriptor.geometryCount);
    const SharedBuilderBuffer resources = BuilderBufferForPrivateAllocation(GeometryRecord::kStride * records, false);
    std::memset(resources.cpuAddress, 0, resources.length);
    if (descriptor.isInstanceDescriptor()) {
        // Instances are described by a single record whose primitive count is the instance count;
        // its addresses stay 0.
        GeometryRecord record{};
        record.primitiveCount = descriptor.instanceCount;
        storeUnaligned(resources.cpuAddress, record);
        if (NVXBuffer* buffer = api.instanceDescriptors.buffer)
            _steps.addToResourceLists(*buffer, ResourceUsage::kRead);
        return resources;
    }
    uint64_t perPrimitiveOffset = 0;
    for (size_t g = 0; g < api.geometryDescriptors.size(); ++g) {
        const NVXAccelerationStructureGeometryDescriptor& geometry = api.geometryDescriptors[g];
        storeUnaligned(resources.cpuAddress + GeometryRecord::kStride * g, recordOf(geometry, perPrimitiveOffset));
        if (geometry.primitiveDataElementSize != 0) {
            // The record above took the offset before this addition, so the first geometry with
            // data starts at 0. Three primitives at a stride of 16 bytes fill 48 bytes, and the
            // next geometry starts at 64. Geometries without data take no room.
            perPrimitiveOffset +=
                alignUp(geometry.primitiveCount * perPrimitiveStride(geometry.primitiveDataElementSize),
                        kPerPrimitiveGeometryAlignment);
        }
        // The records hold bare addresses, which don't tell the steps what the kernels will read,
        // so the buffers are listed here. A buffer that serves several roles is added once for
        // each.
        for (NVXBuffer* buffer : {geometry.vertices.buffer, geometry.indices.buffer,
                                  geometry.transformationMatrices.buffer, geometry.primitiveData.buffer}) {
            if (buffer) _steps.addToResourceLists(*buffer, ResourceUsage::kRead);
        }
    }
    return resources;
}

// Fills the fields that small and medium builds share. The block must already be cleared, and the
// indirect argument fields are left to recordBottomUpBuild. A medium build passes an empty
// auxiliary buffer.
SharedBuilderBuffer RayTracingGPUBuilderGen1::setBottomUpBVHBuildParams(
    const BVHDescriptor& descriptor, const NVXAccelerationStructureDescriptor& api, const BuilderBuffer& parameters,
    const BuilderBuffer& auxiliary, const BuilderBuffer& output, uint64_t scratchAddress) {
    using namespace BVHSmallBuildParams;
    const SharedBuilderBuffer resources = newResourceBuffer(descriptor, api);
    put(parameters, kResourceBufferAddress, resources.gpuAddress);
    put(parameters, kOutputAddress, output.gpuAddress);
    put(parameters, kScratchAddress, scratchAddress);
    put(parameters, kAuxiliaryAddress, auxiliary.gpuAddress);
    put(parameters, kPrimitiveCount, descriptor.primitiveCount);
    put(parameters, kGeometryCount, descriptor.geometryCount);
    put(parameters, kThreadgroupMemoryBytes, BVHBuildPolicy::kBottomUpThreadgroupMemoryBytes);
    put(parameters, kGeometryType, static_cast<uint8_t>(descriptor.geometryType));
    put(parameters, kIterationCount, BVHBuildPolicy::bottomUpIterationCount(descriptor));
    // recordBottomUpBuild files a deferred small build under the result of this same function, so
    // the variant in the block and the list it waits in agree.
    put(parameters, kKernelVariant, BVHBuildPolicy::bottomUpKernelVariant(descriptor));
    put(parameters, kCompactionMetadata, uint8_t{BVHBuildPolicy::writesCompactionMetadata(descriptor)});
    return resources;
}

// Without pairing areas the addresses are all 0. Otherwise the per-geometry words get an
// allocation of their own, and the other areas are places in the build's scratch memory.
TrianglePairingAddresses RayTracingGPUBuilderGen1::pairingAddresses(const std::optional<TrianglePairingAreas>& areas,
                                                                    uint64_t scratchAddress) {
    if (!areas) return {};
    const BuilderBuffer words = BuilderBufferForPrivateAllocation(areas->perGeometryWordsBytes, true);
    // The block may come from a private buffer, so it is cleared here only if it has a CPU
    // address.
    if (words.cpuAddress) std::memset(words.cpuAddress, 0, areas->perGeometryWordsBytes);
    return {
        .perGeometryWords = words.gpuAddress,
        .a = scratchAddress + areas->a.offset,
        .b = scratchAddress + areas->b.offset,
        .c = scratchAddress + areas->c.offset,
        .d = scratchAddress + areas->d.offset,
        .pairedIndices = scratchAddress + areas->pairedIndices.offset,
        .e = scratchAddress + areas->e.offset,
    };
}

// The scratch buffer passed in already starts at this build's share, so layout offsets are added
// to it directly. scratchUsed describes the same memory for the batch.
void RayTracingGPUBuilderGen1::recordBottomUpBuild(const BVHDescriptor& descriptor, const PLOCScratchLayout& layout,
                                                   GPUStructure& structure,
                                                   const NVXAccelerationStructureDescriptor& api,
                                                   const BuilderBuffer& scratch, const BufferRange& scratchUsed) {
    using namespace BVHSmallBuildParams;
    const uint64_t scratchAddress = scratch.gpuAddress;
    const BuilderBuffer parameters = allocateInline(kBytes, true).asBuffer(kBytes);
    // Must come before the first put, as it clears the whole block; the bytes that the CPU doesn't
    // fill then start at zero.
    std::memset(parameters.cpuAddress, 0, kBytes);
    put(parameters, kIndirectArguments, scratchAddress + layout.indirectArguments.offset);
    put(parameters, kIndirectArgumentCount, kIndirectArgumentRecords);

    const bool small = descriptor.buildMethod == BVHBuildMethod::Small;
    BuilderBuffer auxiliary;
    // Has to happen before the shared parameters are set, because they store the address of this
    // block.
    if (small) {
        auxiliary = allocateInline(kAuxiliaryBytes, true).asBuffer(kAuxiliaryBytes);
        std::memset(auxiliary.cpuAddress, 0, kAuxiliaryBytes);
    }
    const SharedBuilderBuffer resources =
        setBottomUpBVHBuildParams(descriptor, api, parameters, auxiliary, outputRange(structure), scratchAddress);
    const TrianglePairingAddresses pairing = pairingAddresses(layout.pairing, scratchAddress);

    if (small) {
        // A deferred build outlives this call, so it carries its own Ref to the structure, along
        // with the resource buffer.
        SmallBuild build{parameters, auxiliary, pairing, descriptor, Ref<GPUStructure>(&structure),
                         resources,  {},        scratch};
        if (!defers) {
            encodeBuildSmallBVHs({&build, 1}, SmallBuildPipelineConfig::Single);
            return;
        }
        // Small builds are listed by kernel variant, so those in one list have the same variant.
        // Medium builds share a single list.
        const uint32_t variant = BVHBuildPolicy::bottomUpKernelVariant(descriptor);
        getBatchForCommand(BVHCommandType::Build, nullptr, &structure, scratchUsed, false, false)
            .smallBuilds[variant]
            .push_back(std::move(build));
        return;
    }
    MediumBuild build{parameters, pairing, descriptor, Ref<GPUStructure>(&structure), resources, {}, scratch};
    if (!defers) {
        encodeBuildMediumBVHs({&build, 1});
        return;
    }
    getBatchForCommand(BVHCommandType::Build, nullptr, &structure, scratchUsed, false, false)
        .mediumBuilds.push_back(std::move(build));
}

void RayTracingGPUBuilderGen1::setupBuildSAHAwareBVH8Params(const BVHDescriptor& descriptor,
                                                            const BuilderBuffer& parameters) {
    using namespace WideParameters;
    const BVHBuildPolicy::WideSwitches switches = BVHBuildPolicy::wideSwitches(descriptor);
    put(parameters, kMultiThreadgroupCollapse, uint8_t{switches.multiThreadgroupCollapse});
    put(parameters, kMultiThreadgroupScoring, uint8_t{switches.multiThreadgroupScoring});
    put(parameters, kExtraOutputPass, uint8_t{switches.extraOutputPass});
    put(parameters, kThirdOutputMemory, BVHBuildPolicy::kWideOutputThreadgroupMemory);
}

// Gives a GPU-writable block whose unset fields read as zero. The callers then put just the fields
// they know.
BuilderBuffer RayTracingGPUBuilderGen1::zeroedInline(uint32_t bytes) {
    const BuilderBuffer block = allocateInline(static_cast<int32_t>(bytes), true).asBuffer(bytes);
    std::memset(block.cpuAddress, 0, bytes);
    return block;
}

void RayTracingGPUBuilderGen1::recordTopDownBuild(const BVHDescriptor& descriptor, const TopDownScratchLayout& layout,
                                                  GPUStructure& structure,
                                                  const NVXAccelerationStructureDescriptor& api,
                                                  const BuilderBuffer& scratch, const BufferRange& scratchUsed) {
    // Views a part of the scratch memory. The CPU address is null, so these areas can be bound or
    // passed by address but never given to put.
    const auto area = [&](const ScratchArea& scratchArea) {
        return BuilderBuffer{scratch.gpuAddress + scratchArea.offset, nullptr, scratchArea.size, scratch.resource};
    };
    TopDownBuild build;
    build.descriptor = descriptor;
    build.structure = Ref<GPUStructure>(&structure);
    build.sharedBuffer = newResourceBuffer(descriptor, api);
    build.instanceBuffer = area(layout.instances);
    build.counterBuffer = area(layout.counters);
    build.prefixSumDataA = area(layout.prefixSumA);
    build.prefixSumDataB = area(layout.prefixSumB);
    build.prefixSumScratchA = area(layout.prefixSumScratchA);
    build.prefixSumScratchB = area(layout.prefixSumScratchB);
    build.stridedCopySource0 = area(layout.headerSource0);
    build.stridedCopySource1 = area(layout.headerSource1);
    // The parameter block below stores this same base as its split arguments, so the kernels and
    // the encoder work on one area.
    build.indirectArgsRange = {scratch.gpuAddress + layout.splitArguments.offset, 0, layout.splitArguments.size};
    build.pairingAddresses = pairingAddresses(layout.pairing, scratch.gpuAddress);

    {
        using namespace TopDownParameters;
        // The parameter namespaces each define kBytes, so the using directives stay in separate
        // braces; in one scope the name would be ambiguous.
        build.paramsBuffer = zeroedInline(kBytes);
        const BuilderBuffer& block = build.paramsBuffer;
        put(block, kOutputAddress, outputRange(structure).gpuAddress);
        put(block, kResourceBufferAddress, build.sharedBuffer.gpuAddress);
        put(block, kNodesAddress, scratch.gpuAddress + layout.nodes.offset);
        put(block, kCounterAddress, build.counterBuffer.gpuAddress);
        put(block, kInstanceBufferAddress, build.instanceBuffer.gpuAddress);
        put(block, kPrimitiveCount, descriptor.primitiveCount);
        put(block, kFinalArguments, scratch.gpuAddress + layout.finalArguments.offset);
        put(block, kSplitArguments, build.indirectArgsRange.base);
    }
    // Both output phases' blocks, although a build runs only one of the phases.
    build.wideParamsBuffer = zeroedInline(WideParameters::kBytes);
    build.wideArgsBuffer = area(layout.wideArguments);
    setupBuildSAHAwareBVH8Params(descriptor, build.wideParamsBuffer);
    {
        using namespace EncodeParameters;
        build.encodeParamsBuffer = zeroedInline(kBytes);
        put(build.encodeParamsBuffer, kQTB,
            uint8_t{isQTBEnabled(riaGeneration, descriptor, descriptor.isFastBuild(), false)});
        // The mode depends on the generation as well as the geometry: from generation 5 on,
        // triangles without motion get compressed leaves.
        put(build.encodeParamsBuffer, kLeafMemoryMode,
            toUnderlying(getPrimLeafEncodingMode(descriptor, riaGeneration)));
        put(build.encodeParamsBuffer, kHeaderCopy, uint8_t{1});
        put(build.encodeParamsBuffer, kControlPointStride, BVHBuildPolicy::kControlPointBytes);
    }

    if (!defers) {
        encodeTopDownBuilds({&build, 1});
        return;
    }
    getBatchForCommand(BVHCommandType::Build, nullptr, &structure, scratchUsed, false, false)
        .topDownBuilds.push_back(std::move(build));
}

void RayTracingGPUBuilderGen1::encodeBuildAndEncodeRiaBvh(const BVHDescriptor& descriptor, ScratchAllocator&,
                                                          const ScratchLayout& layout, GPUStructure& structure,
                                                          const NVXAccelerationStructureDescriptor& api,
                                                          const BuilderBuffer& scratch, uint64_t scratchOffset) {
    // Applies the offset once for all areas. With a scratchOffset of 256, an area at layout offset
    // 64 lies 320 bytes into the whole buffer. The range given to the batch keeps the unshifted
    // address and states the offset separately.
    const BuilderBuffer buildScratch{scratch.gpuAddress + scratchOffset, nullptr, scratch.length, nullptr};
    if (const auto* bottomUp = std::get_if<PLOCScratchLayout>(&layout)) {
        recordBottomUpBuild(descriptor, *bottomUp, structure, api, buildScratch,
                            {scratch.gpuAddress, scratchOffset, bottomUp->end});
        return;
    }
    // std::get throws if the layout is neither of the two kinds.
    recordTopDownBuild(descriptor, std::get<TopDownScratchLayout>(layout), structure, api, buildScratch,
                       {scratch.gpuAddress, scratchOffset, std::get<TopDownScratchLayout>(layout).end});
}

}  // namespace ZVK
