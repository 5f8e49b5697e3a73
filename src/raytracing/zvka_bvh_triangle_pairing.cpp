// Triangle pairing: a pass per triangle geometry that writes four indices per primitive in the narrowest width that
// fits, after which the geometry's record points the build kernels at those indices.
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr BuilderKernel kPreparePairing{135};
constexpr BuilderKernel kPairSmallGeometry{137};
constexpr BuilderKernel kPairLargeGeometry{138};
// From this count on, geometries use the large kernel with 1024 primitives per threadgroup instead
// of 32.
constexpr uint32_t kLargeGeometry = 8192;
constexpr uint32_t kParameterIndex = 5, kCountIndex = 6;

}  // namespace

// Encodes two launches per non-empty geometry and then rewrites its record through the CPU
// mapping. Motion triangles and other geometry types are left untouched. Running it twice on the
// same records would take the paired indices as input, so it must run once, before the build
// kernels use the records.
void RayTracingGPUBuilderGen1::encodeTrianglePairingForBvh(const BVHDescriptor& descriptor,
                                                           const SharedBuilderBuffer& resources, bool refittable,
                                                           const TrianglePairingAddresses& addresses) {
    if (descriptor.geometryCount == 0 || descriptor.geometryType != BVHGeometryType::Triangles) return;
    const uint8_t motionOrRefit = (descriptor.flags & BVHDescriptorFlags::kMotion) || refittable ? 1 : 0;
    uint64_t primitiveOffset = 0, outputOffset = 0;
    for (uint32_t g = 0; g < descriptor.geometryCount; ++g) {
        uint8_t* const recordAddress = resources.cpuAddress + GeometryRecord::kStride * g;
        auto record = loadUnaligned<GeometryRecord>(recordAddress);
        const uint32_t count = record.primitiveCount;
        // An empty geometry keeps its record as it was and moves neither offset.
        if (count == 0) continue;
        const bool hasIndices = record.indexAddress != 0;
        // The high four bits of indexWidths hold the width in use. Zero tells the kernels that the
        // geometry has no index buffer.
        const uint32_t inputWidth = hasIndices ? record.indexWidths >> 4 : 0;
        const uint32_t width = pairedIndexWidth(inputWidth, hasIndices, count);
        const uint32_t span = count < kLargeGeometry ? 32 : 1024;

        const InlineAllocation block = allocateInline(sizeof(PairingParameters), false);
        _steps.bindBuffer(kParameterIndex, block.gpuAddress, block.resource);
        // Each geometry gets its own pair counter, starting from zero.
        const InlineAllocation counter = allocateInline(sizeof(uint32_t), true);
        storeUnaligned(counter.cpuAddress, uint32_t{0});
        // Captures the record's index address before it is replaced below, so the kernels still
        // read the source indices.
        const PairingParameters parameters{
            .indexAddress = record.indexAddress,
            .vertexAddress = record.vertexAddress,
            .areaA = addresses.a,
            .areaC = addresses.c,
            .areaD = addresses.d,
            .pairedIndices = addresses.pairedIndices,
            .perGeometryWords = addresses.perGeometryWords,
            .transformAddress = record.transformAddress,
            .areaB = addresses.b,
            .pairCounterAddress = counter.gpuAddress,
            .areaE = addresses.e,
            .primitiveOffset = primitiveOffset,
            .outputOffset = outputOffset,
            .geometryIndex = g,
            .inputIndexWidth = inputWidth,
            .outputIndexWidth = width,
            .vertexStride = record.vertexStride,
            .primitivesPerThreadgroup = span,
            .vertexFormat = record.vertexFormat,
            .motionOrRefit = motionOrRefit,
            .motionOrRefitAgain = motionOrRefit,
            .rowMajorTransform = uint8_t(record.transformLayout != 0 ? 1 : 0),
        };
        storeUnaligned(block.cpuAddress, parameters);

        const std::array<uint32_t, 2> countBlock{count, 0};
        _steps.setInlineBytes(kCountIndex, bytesOf(countBlock));
        // One thread per primitive, rounded up to a multiple of 32: 100 primitives give 128
        // threads.
        _steps.launch(kPreparePairing, LaunchGrid::Threads, {(count + 31) & ~31u, 1, 1},
                      {_steps.maxThreadsPerThreadgroup(kPreparePairing), 1, 1});
        _steps.barrier();
        // Each group of 32 threads handles span primitives. 100 primitives give 4 groups and 128
        // threads; 10000 give 10 groups of 1024 primitives and 320 threads.
        _steps.launch(count < kLargeGeometry ? kPairSmallGeometry : kPairLargeGeometry, LaunchGrid::Threads,
                      {32 * ((count + span - 1) / span), 1, 1}, {32, 1, 1});

        // Keeps the source address in the record before the paired one takes its place.
        record.unpairedIndexAddress = record.indexAddress;
        record.indexAddress = addresses.pairedIndices + outputOffset;
        // The new width goes into the high four bits and the previous one moves to the low four. A
        // record with 0x40 and an output width of 2 becomes 0x24.
        record.indexWidths = static_cast<uint8_t>(width * 16 + (record.indexWidths >> 4));
        storeUnaligned(recordAddress, record);

        // Both offsets run over the geometries already handled, so each geometry's paired indices
        // start where the last one's reserved bytes end.
        primitiveOffset += count;
        outputOffset += pairedIndexBytes(width, count);
    }
}

}  // namespace ZVK
