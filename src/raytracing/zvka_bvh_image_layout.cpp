// How large a built structure's image is, and where a build's scratch memory goes.
#include <algorithm>

#include "raytracing/zvka_bvh_build_policy.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kScratchAlignment = 64;

// Reserves the pairing areas at the allocator's current offset and moves the offset to their end,
// so whatever the caller takes next lies behind them. Other leaf kinds get nullopt and leave the
// allocator untouched.
std::optional<TrianglePairingAreas> takePairingAreas(const BVHDescriptor& descriptor, ScratchAllocator& allocator) {
    if (descriptor.leafKind != BVHLeafKind::PairedTriangles) return std::nullopt;
    const TrianglePairingAreas areas = layOutTrianglePairing(descriptor, allocator.offset);
    allocator.offset = areas.end;
    return areas;
}

}  // namespace

// Sums 4 bytes per 4096-entry block over the levels of a repeated reduction, stopping once a level
// fits in one block. 20,000,000 entries give 4883 blocks (19,532 bytes), then 2 blocks (8 bytes),
// 19,540 in all; 4096 entries or fewer need none.
uint64_t prefixSumScratchBytes(uint64_t n) {
    constexpr uint64_t kBlock = 4096;
    uint64_t bytes = 0;
    while (n > kBlock) {
        n = (n + kBlock - 1) / kBlock;
        bytes += 4 * n;
    }
    return bytes;
}

// The second size is that of the inner nodes, which a top-down build keeps in its scratch memory while it splits.
uint64_t RayTracingGPUBuilderGen1::calcRiaBvhSize(const BVHDescriptor& descriptor, uint64_t& secondSize) const {
    using namespace BVHBuildPolicy;
    const uint64_t leaves = descriptor.buildMethod == BVHBuildMethod::TopDown ? descriptor.topDownLeafNodeCapacity()
                                                                              : descriptor.primitiveCount;
    // Handed back without rounding; the padding counts toward the image alone. The cast widens the
    // product to 64 bits before it can wrap.
    secondSize = uint64_t{descriptor.maxInnerNodeCount()} * kInnerNodeBytes;
    const uint64_t tree = kImageHeaderBytes + alignUp(secondSize, kImageAlignment) +
                          alignUp(leaves * leafBytesPerPrimitive(descriptor), kImageAlignment);
    // Nodes, leaves and per-primitive data are each rounded up on their own, since rounding just
    // the total could come out smaller than the padded sections.
    return tree + alignUp(descriptor.perPrimitiveDataSize, kImageAlignment);
}

PLOCScratchLayout RayTracingGPUBuilderGen1::allocatePLOCScratch(const BVHDescriptor& descriptor,
                                                                ScratchAllocator& allocator) const {
    PLOCScratchLayout layout;
    layout.pairing = takePairingAreas(descriptor, allocator);
    layout.indirectArguments = allocator.take(PLOCScratchLayout::kIndirectArgumentBytes, kScratchAlignment);
    // An offset in the allocator's own terms, not a size: it includes whatever was taken before
    // this call.
    layout.end = allocator.offset;
    return layout;
}

// secondSize has to be the value calcRiaBvhSize returned for the same descriptor, because it alone
// sizes the node area.
TopDownScratchLayout RayTracingGPUBuilderGen1::allocateTopDownScratch(const BVHDescriptor& descriptor,
                                                                      ScratchAllocator& allocator,
                                                                      uint64_t secondSize) const {
    TopDownScratchLayout layout;
    layout.pairing = takePairingAreas(descriptor, allocator);
    layout.nodes = allocator.take(secondSize, kScratchAlignment);
    // A tree without inner nodes still gets one 4-byte entry in each prefix sum. The 64-bit type
    // keeps 4 * innerNodes from wrapping.
    const uint64_t innerNodes = std::max(1u, descriptor.maxInnerNodeCount());
    layout.splitArguments = allocator.take(TopDownScratchLayout::kSplitArgumentBytes, kScratchAlignment);
    layout.finalArguments = allocator.take(24, kScratchAlignment);
    layout.counters = allocator.take(32, kScratchAlignment);
    layout.prefixSumA = allocator.take(4 * innerNodes, kScratchAlignment);
    layout.prefixSumB = allocator.take(4 * innerNodes, kScratchAlignment);
    layout.prefixSumScratchA = allocator.take(prefixSumScratchBytes(innerNodes), kScratchAlignment);
    layout.prefixSumScratchB = allocator.take(prefixSumScratchBytes(innerNodes), kScratchAlignment);
    layout.headerSource0 = allocator.take(TopDownScratchLayout::kHeaderSourceBytes, kScratchAlignment);
    layout.headerSource1 = allocator.take(TopDownScratchLayout::kHeaderSourceBytes, kScratchAlignment);
    // The optional areas come last, so the offsets above are the same with or without them.
    if (descriptor.isInstanceDescriptor()) {
        layout.instances = allocator.take(TopDownScratchLayout::kInstanceBytes * std::max(1u, descriptor.instanceCount),
                                          kScratchAlignment);
    }
    if (descriptor.flags & BVHDescriptorFlags::kSAHAwareWide)
        layout.wideArguments = allocator.take(TopDownScratchLayout::kWideArgumentBytes, kScratchAlignment);
    layout.end = allocator.offset;
    return layout;
}

}  // namespace ZVK
