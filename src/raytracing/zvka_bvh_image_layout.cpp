// How large a built structure's image is, and where a build's scratch memory goes.
#include "raytracing/zvka_bvh_build_policy.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kScratchAlignment = 64;
constexpr uint32_t kPairedIndexWidth = 4;

std::optional<TrianglePairingAreas> takePairingAreas(const BVHDescriptor& descriptor, ScratchAllocator& allocator,
                                                     std::span<const uint64_t> triangleCounts) {
    if (descriptor.leafKind != BVHLeafKind::PairedTriangles) return std::nullopt;
    const TrianglePairingAreas areas =
        layOutTrianglePairing(descriptor, triangleCounts, kPairedIndexWidth, allocator.offset);
    allocator.offset = areas.end;
    return areas;
}

}  // namespace

// The second size is that of the inner nodes, which a top-down build keeps in its scratch memory while it splits.
uint64_t RayTracingGPUBuilderGen1::calcRiaBvhSize(const BVHDescriptor& descriptor, uint64_t& secondSize) const {
    using namespace BVHBuildPolicy;
    const uint64_t leaves = descriptor.buildMethod == BVHBuildMethod::TopDown ? descriptor.topDownLeafNodeCapacity()
                                                                              : descriptor.primitiveCount;
    secondSize = uint64_t{descriptor.maxInnerNodeCount()} * kInnerNodeBytes;
    const uint64_t tree = kImageHeaderBytes + alignUp(secondSize, kImageAlignment) +
                          alignUp(leaves * leafBytesPerPrimitive(descriptor), kImageAlignment);
    return tree + alignUp(descriptor.perPrimitiveDataSize, kImageAlignment);
}

PLOCScratchLayout RayTracingGPUBuilderGen1::allocatePLOCScratch(const BVHDescriptor& descriptor,
                                                                ScratchAllocator& allocator,
                                                                std::span<const uint64_t> triangleCounts) const {
    PLOCScratchLayout layout;
    layout.pairing = takePairingAreas(descriptor, allocator, triangleCounts);
    layout.indirectArguments = allocator.take(PLOCScratchLayout::kIndirectArgumentBytes, kScratchAlignment);
    layout.end = allocator.offset;
    return layout;
}

TopDownScratchLayout RayTracingGPUBuilderGen1::allocateTopDownScratch(const BVHDescriptor& descriptor,
                                                                      ScratchAllocator& allocator, uint64_t secondSize,
                                                                      std::span<const uint64_t> triangleCounts) const {
    TopDownScratchLayout layout;
    layout.pairing = takePairingAreas(descriptor, allocator, triangleCounts);
    layout.nodes = allocator.take(secondSize, kScratchAlignment);
    layout.end = allocator.offset;
    return layout;
}

}  // namespace ZVK
