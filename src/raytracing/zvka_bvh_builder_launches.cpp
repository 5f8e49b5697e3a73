// The launches that the builder's encoders share: GPU-counted dispatches, strided copies and the copy of the
// per-primitive data.
#include <algorithm>
#include <cstring>

#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// Encodes work whose size may be known to the CPU or only to the GPU. encodeCopyPPD either
// launches one kernel over all geometries or calls encodeStridedCopy per geometry.
// encodeStridedCopy launches directly for a count given as a value, and otherwise goes through
// dispatchWithIndirectThreadCountExtended, where a first kernel writes the launch arguments for
// the second. Values that kernels read by address are first stored in inline blocks. The choice of
// leaf encoding at the end stands apart and touches no builder state.
constexpr uint32_t kStridedCopyParameterIndex = 12;
// The grid width is passed as a u32, so larger counts must give each thread several elements.
constexpr uint64_t kLargestDirectGrid = 0xFFFFFFFF;

// Gives a value a GPU address, for kernel parameters that are pointers even when the CPU knows the
// value.
template <class T>
InlineAllocation inlineValue(RayTracingGPUBuilderGen1& builder, const T& value, bool gpuWritable) {
    const InlineAllocation block = builder.allocateInline(sizeof value, gpuWritable);
    storeUnaligned(block.cpuAddress, value);
    return block;
}

}  // namespace

// Sizes below the limit are placed inline, which also keeps the cast to a signed 32-bit size in
// range; a size equal to the limit gets a private buffer.
BuilderBuffer RayTracingGPUBuilderGen1::BuilderBufferForPrivateAllocation(uint64_t size, bool gpuWritable) {
    if (size < kPrivateInlineLimit) return allocateInline(static_cast<int32_t>(size), gpuWritable).asBuffer(size);
    return _steps.newPrivateBuffer(size, gpuWritable);
}

// Runs a single thread to work out the grid, then launches the given kernel with it. That kernel's
// other bindings must be set beforehand, and whatever was bound at slots 0 to 3 is replaced.
void RayTracingGPUBuilderGen1::dispatchWithIndirectThreadCountExtended(BuilderKernel kernel, const BuilderBuffer& count,
                                                                       const BuilderBuffer& secondOperand,
                                                                       uint32_t parameter1, uint32_t parameter2,
                                                                       uint32_t parameter3) {
    _steps.bindBuffer(0, count.gpuAddress, count.resource);
    _steps.bindBuffer(3, secondOperand.gpuAddress, secondOperand.resource);
    IndirectThreadCountRecord record;
    record.hasSecondOperand = secondOperand.gpuAddress != 0;
    record.parameters = {parameter1, parameter2, parameter3};
    const InlineAllocation block = allocateInline(sizeof record, true);
    // Copies bytes 0 to 24, then the parameters from byte 28, and leaves the three bytes between
    // them untouched.
    std::memcpy(block.cpuAddress, &record, offsetof(IndirectThreadCountRecord, unwritten));
    std::memcpy(block.cpuAddress + offsetof(IndirectThreadCountRecord, parameters), &record.parameters,
                sizeof record.parameters);
    // One block serves two slots: the inputs are bound from byte 24, and the launch arguments from
    // its start.
    _steps.bindBuffer(1, block.gpuAddress + offsetof(IndirectThreadCountRecord, hasSecondOperand), block.resource);
    _steps.bindBuffer(2, block.gpuAddress, block.resource);
    _steps.launch(BuilderKernels::kIndirectThreadCount, LaunchGrid::Threadgroups, {1, 1, 1}, {1, 1, 1});
    // The indirect launch reads what the kernel above writes. Without the barrier it could still
    // see the initial grid width of 0 and run no threads.
    _steps.barrier();
    _steps.launchIndirect(kernel, block.gpuAddress, block.resource);
}

void RayTracingGPUBuilderGen1::encodeStridedCopy(uint64_t sourceAddress, const BuilderBuffer& sourceOffset,
                                                 uint32_t sourceStride, const BuilderBufferOrValue<uint64_t>& count,
                                                 uint32_t elementSize, const BuilderBuffer& destination,
                                                 const BuilderBuffer& destinationOffset, uint32_t destinationStride) {
    // Only a count given as a value can be tested here; one held in a buffer may still turn out to
    // be 0 on the GPU.
    if (count.isValue && count.immediate == 0) return;
    uint64_t countAddress = count.buffer.gpuAddress;
    KervoNuvraResource* countResource = count.buffer.resource;
    uint32_t elementsPerThread = 1;
    if (count.isValue) {
        const InlineAllocation block = inlineValue(*this, count.immediate, false);
        countAddress = block.gpuAddress;
        countResource = block.resource;
        // Rounds up, so counts that fit in 32 bits give 1. A count of 5,000,000,000 gives 2
        // elements per thread, and the launch below then needs 2,500,000,000 threads.
        elementsPerThread = static_cast<uint32_t>(
            std::max<uint64_t>(1, (count.immediate + kLargestDirectGrid - 1) / kLargestDirectGrid));
    }
    const InlineAllocation sourceStrideBlock = inlineValue(*this, sourceStride, false);
    const InlineAllocation elementSizeBlock = inlineValue(*this, elementSize, false);
    const InlineAllocation destinationStrideBlock = inlineValue(*this, destinationStride, false);

    const StridedCopyParameters parameters{
        .destination = destination.gpuAddress,
        .destinationOffsetAddress = destinationOffset.gpuAddress,
        .source = sourceAddress,
        .sourceOffsetAddress = sourceOffset.gpuAddress,
        .countAddress = countAddress,
        .elementSizeAddress = elementSizeBlock.gpuAddress,
        .destinationStrideAddress = destinationStrideBlock.gpuAddress,
        .sourceStrideAddress = sourceStrideBlock.gpuAddress,
        .elementsPerThread = elementsPerThread,
    };
    // Slot 12 lies outside those that the indirect path rebinds, so the parameters survive until
    // the copy kernel runs.
    _steps.setInlineBytes(kStridedCopyParameterIndex, bytesOf(parameters));

    if (count.isValue) {
        const uint64_t threads = (count.immediate + elementsPerThread - 1) / elementsPerThread;
        _steps.launch(BuilderKernels::kStridedCopy, LaunchGrid::Threads, {static_cast<uint32_t>(threads), 1, 1},
                      {32, 1, 1});
        return;
    }
    // The CPU can't size the grid here, so elementsPerThread is still 1 and goes to the counting
    // kernel as its second operand.
    const InlineAllocation perThread = inlineValue(*this, elementsPerThread, true);
    dispatchWithIndirectThreadCountExtended(BuilderKernels::kStridedCopy, {countAddress, nullptr, 0, countResource},
                                            perThread.asBuffer(sizeof elementsPerThread), 1, 0, 1);
}

void RayTracingGPUBuilderGen1::encodeCopyPPD(const BVHDescriptor& descriptor, const SharedBuilderBuffer& resources,
                                             const BuilderBuffer& destination) {
    constexpr uint64_t kLargeElement = 257;
    constexpr uint32_t kFewGeometries = 16;
    constexpr uint32_t kResourceIndex = 12, kStructureIndex = 5;
    if (descriptor.perPrimitiveDataSize == 0) return;

    // Separate copies are used for elements of at least 257 bytes in at most 16 geometries, and
    // not for fast or refittable builds. An element of 256 bytes or a 17th geometry is enough to
    // choose the single kernel.
    const bool perGeometry = descriptor.largestPerPrimitiveElementSize >= kLargeElement &&
                             descriptor.geometryCount <= kFewGeometries && !descriptor.isFastBuild() &&
                             !descriptor.isRefittable();
    if (perGeometry) {
        // The copy takes its source offset by address, so even an offset of zero needs a place in
        // memory.
        const InlineAllocation zero = inlineValue(*this, uint64_t{0}, false);
        const BuilderBuffer zeroOffset = zero.asBuffer(sizeof(uint64_t));
        // The start of the data region is read from the structure's image on the GPU. If it is
        // 4096 and a record's offset is 64, that geometry's data lands 4160 bytes into the image.
        const BuilderBuffer regionOffset{destination.gpuAddress + StructureImage::kPerPrimitiveDataOffset, nullptr,
                                         destination.length, destination.resource};
        for (uint32_t g = 0; g < descriptor.geometryCount; ++g) {
            // Reads back what newResourceBuffer stored, so the resource buffer must have a CPU
            // address on this path.
            const auto record = loadUnaligned<GeometryRecord>(resources.cpuAddress + GeometryRecord::kStride * g);
            if (record.primitiveCount == 0) continue;
            encodeStridedCopy(
                record.perPrimitiveSourceAddress, zeroOffset, record.perPrimitiveSourceStride,
                BuilderBufferOrValue<uint64_t>::value(record.primitiveCount), record.perPrimitiveElementSize,
                {destination.gpuAddress + record.perPrimitiveOffset, nullptr, destination.length, destination.resource},
                regionOffset, record.perPrimitiveDestinationStride);
        }
        return;
    }
    // Rounds the largest geometry up to a multiple of 32 threads and keeps it between 32 and 1024:
    // 0 gives 32, 33 gives 64 and 5000 gives 1024. Each geometry gets one threadgroup.
    const uint32_t width = std::clamp<uint32_t>((descriptor.largestGeometryPrimitiveCount + 31) & ~31u, 32, 1024);
    _steps.bindBuffer(kStructureIndex, destination.gpuAddress, destination.resource);
    _steps.bindBuffer(kResourceIndex, resources.gpuAddress, resources.resource);
    _steps.launch(BuilderKernels::kCopyPerPrimitiveData, LaunchGrid::Threadgroups, {descriptor.geometryCount, 1, 1},
                  {width, 1, 1});
}

PrimLeafEncodingMode RayTracingGPUBuilderGen1::getPrimLeafEncodingMode(const BVHDescriptor& descriptor,
                                                                       uint32_t riaGeneration) {
    constexpr uint32_t kCompressedLeafGeneration = 5;
    if (descriptor.isInstanceDescriptor()) return PrimLeafEncodingMode::Plain;
    // A descriptor with neither primitives nor geometries skips the triangle test, so an empty
    // structure can still get the compressed mode.
    const bool hasGeometry = descriptor.primitiveCount != 0 || descriptor.geometryCount != 0;
    const bool triangles = descriptor.geometryType == BVHGeometryType::Triangles ||
                           descriptor.geometryType == BVHGeometryType::MotionTriangles;
    if (hasGeometry && !triangles) return PrimLeafEncodingMode::Plain;
    if (riaGeneration < kCompressedLeafGeneration) return PrimLeafEncodingMode::Plain;
    // The motion flag decides here, not the geometry type: motion triangles pass the test above
    // and become plain through this flag.
    return descriptor.flags & BVHDescriptorFlags::kMotion ? PrimLeafEncodingMode::Plain
                                                          : PrimLeafEncodingMode::Compressed;
}

}  // namespace ZVK
