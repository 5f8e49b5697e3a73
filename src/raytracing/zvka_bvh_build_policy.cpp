/*
 * Turns a descriptor's primitive count, geometry type and flags into the build method, the tree's
 * limits and the sizes and variants that depend on them. `choose` writes its results into the
 * descriptor, while the other functions only read what they are given. The leaf kind is not among
 * the fields that `choose` sets, so it must be in place before leaf sizes are asked for.
 */
#include "raytracing/zvka_bvh_build_policy.h"

#include <algorithm>
#include <bit>

#include <nuvra/acceleration_structure.h>

#include "device/core/zvks_util.h"

namespace ZVK::BVHBuildPolicy {

const PairingSwitches& pairingSwitches() {
    // A function-local static is initialised once even when threads race for it. Later changes to
    // the environment have no effect.
    static const PairingSwitches switches{
        .alwaysAllowPairFallback = envNumber("ZVK_ALWAYS_ALLOW_PAIR_FALLBACK") != 0,
        .alwaysAllowVertMatchingOnPos = envNumber("ZVK_ALWAYS_ALLOW_VERT_MATCHING_ON_POS") != 0,
    };
    return switches;
}

bool pairsTriangles(const NVXAccelerationStructureDescriptor& descriptor, const PairingSwitches& switches) {
    const auto& geometries = descriptor.geometryDescriptors;
    // The first geometry's kind stands for the whole list.
    if (descriptor.kind != NVXAccelerationStructureDescriptor::Kind::Primitive || geometries.empty() ||
        geometries[0].kind != NVXAccelerationStructureGeometryKind::Triangles) {
        return false;
    }
    if (switches.alwaysAllowPairFallback || switches.alwaysAllowVertMatchingOnPos) return true;
    // One geometry without an index buffer is enough to leave the whole descriptor unpaired.
    return std::ranges::all_of(geometries, [](const auto& geometry) { return geometry.indices.buffer != nullptr; });
}

uint64_t leafBytesPerPrimitive(const BVHDescriptor& descriptor) {
    constexpr uint64_t kTriangle = 64, kPair = 96, kBox = 32, kCurveSegment = 64, kInstance = 128;
    switch (descriptor.geometryType) {
        case BVHGeometryType::Triangles:
        case BVHGeometryType::MotionTriangles:
            // Paired leaves with two keyframes give 96 * 2 = 192 bytes. Geometry without motion
            // must carry a keyframe count of 1, as 0 would make the leaves take no space.
            return (descriptor.leafKind == BVHLeafKind::PairedTriangles ? kPair : kTriangle) *
                   descriptor.motionKeyframeCount;
        case BVHGeometryType::BoundingBoxes:
        case BVHGeometryType::MotionBoundingBoxes: return kBox * descriptor.motionKeyframeCount;
        case BVHGeometryType::Curves:
        case BVHGeometryType::MotionCurves: return kCurveSegment * descriptor.motionKeyframeCount;
        default: return kInstance;
    }
}

uint32_t bottomUpKernelVariant(const BVHDescriptor& descriptor) {
    // Both limits must hold: 1000 primitives in 20 geometries give variant 1. The result is added
    // to a kernel index, so it has to stay within 0 to 2.
    if (descriptor.primitiveCount <= 2048 && descriptor.geometryCount <= 16) return 0;
    if (descriptor.primitiveCount <= 8388608 && descriptor.geometryCount <= 256) return 1;
    return 2;
}

uint8_t bottomUpIterationCount(const BVHDescriptor& descriptor) {
    const auto bits = static_cast<uint32_t>(std::bit_width(descriptor.primitiveCount));
    // 1000 primitives have a bit width of 10 and give 5 passes; 4000 have 12 and give 6. The lower
    // bound matters for an empty structure, whose width of 0 would give no pass.
    return static_cast<uint8_t>(std::clamp<uint32_t>((bits + 1) / 2, 1, 32));
}

bool writesCompactionMetadata(const BVHDescriptor& descriptor) { return !descriptor.isRefittable(); }

WideSwitches wideSwitches(const BVHDescriptor& descriptor) {
    const bool large = descriptor.primitiveCount >= kWideMultiThreadgroupPrimitives;
    return {large, large, (descriptor.flags & BVHDescriptorFlags::kMotion) != 0};
}

void choose(BVHDescriptor& descriptor) {
    const bool isFast = descriptor.isFastBuild();
    if (isFast) {
        descriptor.buildMethod =
            descriptor.primitiveCount <= kSmallBuildMaxPrimitives ? BVHBuildMethod::Small : BVHBuildMethod::Medium;
    } else {
        descriptor.buildMethod = BVHBuildMethod::TopDown;
        // The flag is only ever added here, so the descriptor must arrive without it.
        if (!descriptor.isRefittable()) descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
    }
    // Motion triangles are a geometry type of their own and are not split.
    const bool splits = !isFast && !descriptor.isRefittable() && descriptor.geometryType == BVHGeometryType::Triangles;
    descriptor.splitMode = splits ? kSpatialSplitMode : 0;
    descriptor.splitCapacityFactor = splits ? kSpatialSplitCapacityFactor : 1.0f;
    descriptor.depthLimit = kDepthLimit;
    descriptor.treeWidth = kTreeWidth;
    descriptor.minPrimitivesPerLeaf = 1;
    descriptor.maxPrimitivesPerLeaf = kMaxPrimitivesPerLeaf;
    descriptor.minPrimitivesPerInnerNode = 2;
    descriptor.maxPrimitivesPerInnerNode = kTreeWidth;
}

}  // namespace ZVK::BVHBuildPolicy
