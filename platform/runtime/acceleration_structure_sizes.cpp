#include <algorithm>
#include <numeric>

#include <nuvra/device.h>

namespace {

// The runtime's own structures: a header, then a binary tree of bounding boxes over one leaf for each primitive or
// instance. An inner node holds its two children's boxes for every keyframe, and their two links.
struct RuntimeStructureLayout {
    static constexpr uint64_t kHeaderBytes = 128;
    static constexpr uint64_t kBoxBytes = 24;  // six floats
    static constexpr uint64_t kLinkBytes = 8;
    static constexpr uint64_t kLeafBytes = 16;  // geometry index and primitive index, or the instance index
    // A build sorts each leaf's box and centroid, and keeps a work list of the nodes still to split.
    static constexpr uint64_t kBuildBytesPerLeaf = kBoxBytes + 12;
    static constexpr uint64_t kBuildBytesPerNode = 8;
    // A refit counts, at each inner node, the children whose boxes are done.
    static constexpr uint64_t kRefitBytesPerNode = 4;
};

uint64_t leafCountOf(const NVXAccelerationStructureDescriptor& descriptor) {
    using Kind = NVXAccelerationStructureDescriptor::Kind;
    switch (descriptor.kind) {
        case Kind::Instance: return descriptor.instanceCount;
        case Kind::IndirectInstance: return descriptor.maxInstanceCount;
        case Kind::Primitive: break;
    }
    return std::accumulate(descriptor.geometryDescriptors.begin(), descriptor.geometryDescriptors.end(), uint64_t{0},
                           [](uint64_t sum, const auto& geometry) { return sum + geometry.primitiveCount; });
}

}  // namespace

NVXAccelerationStructureSizes NVXDevice::accelerationStructureSizesWithDescriptor(
    const NVXAccelerationStructureDescriptor& descriptor) const {
    using Layout = RuntimeStructureLayout;
    const bool hasKeyframes = descriptor.kind == NVXAccelerationStructureDescriptor::Kind::Primitive;
    const uint64_t keyframes = hasKeyframes ? std::max<uint64_t>(descriptor.motionKeyframeCount, 1) : 1;
    const uint64_t leaves = leafCountOf(descriptor);
    const uint64_t innerNodes = leaves > 1 ? leaves - 1 : 0;
    const uint64_t nodeBytes = 2 * (Layout::kBoxBytes * keyframes + Layout::kLinkBytes);
    const bool refits = hasAny(descriptor.usage, NVXAccelerationStructureUsage::Refit);
    return {
        .accelerationStructureSize = Layout::kHeaderBytes + innerNodes * nodeBytes + leaves * Layout::kLeafBytes,
        .buildScratchBufferSize = leaves * Layout::kBuildBytesPerLeaf + innerNodes * Layout::kBuildBytesPerNode,
        .refitScratchBufferSize = refits ? innerNodes * Layout::kRefitBytesPerNode : 0,
    };
}
