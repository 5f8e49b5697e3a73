/*
 * Turns an API descriptor into the flat value that the builder works from. The constructor takes
 * either the primitive or the instance path to fill the counts, sizes and addresses, adds the
 * motion fields, and then hands the result to the build policy. The primitive path sums its
 * storage sizes with the width, stride and padding helpers at the end, which can also be called on
 * their own. Leaf capacity and inner node count derive from the finished fields.
 */
#include "raytracing/zvka_bvh_descriptor.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <nuvra/acceleration_structure.h>
#include <nuvra/buffer.h>

#include "raytracing/zvka_bvh_build_policy.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using Kind = NVXAccelerationStructureDescriptor::Kind;
using GeometryKind = NVXAccelerationStructureGeometryKind;
using InstanceType = NVXAccelerationStructureInstanceDescriptorType;

// Each geometry's data is padded to this before it is summed, so the total is the sum of padded
// sizes, not the padded sum.
constexpr uint64_t kPerPrimitiveGeometryAlignment = 32;

// Saturates where a plain cast would wrap: 2^32 + 5 becomes 4294967295, not 5.
uint32_t clampTo32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

bool isMotionGeometry(GeometryKind kind) {
    return kind == GeometryKind::MotionTriangles || kind == GeometryKind::MotionBoundingBoxes ||
           kind == GeometryKind::MotionCurves;
}

// A missing buffer gives 0 whatever the offset says, so 0 means that there is no data.
uint64_t addressOf(const NVXAccelerationStructureData& data) {
    return data.buffer ? data.buffer->gpuAddress() + data.offset : 0;
}

void flattenPrimitives(BVHDescriptor& flat, const NVXAccelerationStructureDescriptor& descriptor) {
    const auto& geometries = descriptor.geometryDescriptors;
    flat.flags |= BVHDescriptorFlags::kPrimitive;
    if (!geometries.empty()) {
        // The cast needs the API's geometry kinds and `BVHGeometryType` to number their values
        // alike. The first geometry decides the type and the motion flags for the whole structure.
        flat.geometryType = static_cast<BVHGeometryType>(geometries[0].kind);
        if (isMotionGeometry(geometries[0].kind))
            flat.flags |= BVHDescriptorFlags::kMotion | BVHDescriptorFlags::kKeyframeMotion;
    }
    // Summed in 64 bits and clamped once after the loop: two geometries of three billion
    // primitives end as 4294967295 instead of wrapping.
    uint64_t primitives = 0, controlPoints = 0;
    for (const NVXAccelerationStructureGeometryDescriptor& geometry : geometries) {
        primitives += geometry.primitiveCount;
        controlPoints += geometry.controlPointCount;
        flat.largestGeometryPrimitiveCount =
            std::max(flat.largestGeometryPrimitiveCount, clampTo32(geometry.primitiveCount));
        if (geometry.kind == GeometryKind::Triangles || geometry.kind == GeometryKind::MotionTriangles) {
            const bool hasIndices = geometry.indices.buffer != nullptr;
            // The width 0 for a geometry without indices is never used as a size, because
            // `pairedIndexWidth` then derives the width from the primitive count.
            const uint32_t inputWidth = !hasIndices ? 0 : geometry.indexType == NVXIndexType::UInt16 ? 2 : 4;
            const uint32_t count = clampTo32(geometry.primitiveCount);
            // Added for every triangle geometry, whether or not pairing is chosen, since that is
            // decided only after the loop.
            flat.pairedIndexSize += pairedIndexBytes(pairedIndexWidth(inputWidth, hasIndices, count), count);
        }
        // Skips the rest of the loop body, so anything that must run for every geometry belongs
        // above this line.
        if (geometry.primitiveDataElementSize == 0) continue;
        const uint64_t bytes = geometry.primitiveCount * perPrimitiveStride(geometry.primitiveDataElementSize);
        // Five primitives with 12-byte elements have a stride of 16, so they take 80 bytes, padded
        // to 96.
        flat.perPrimitiveDataSize += alignUp(bytes, kPerPrimitiveGeometryAlignment);
        flat.largestPerPrimitiveElementSize =
            std::max(flat.largestPerPrimitiveElementSize, geometry.primitiveDataElementSize);
    }
    flat.primitiveCount = clampTo32(primitives);
    flat.controlPointCount = clampTo32(controlPoints);
    flat.geometryCount = clampTo32(geometries.size());
    if (BVHBuildPolicy::pairsTriangles(descriptor, BVHBuildPolicy::pairingSwitches()))
        flat.leafKind = BVHLeafKind::PairedTriangles;
}

void flattenInstances(BVHDescriptor& flat, const NVXAccelerationStructureDescriptor& descriptor) {
    const bool isIndirect = descriptor.kind == Kind::IndirectInstance;
    flat.geometryType = isIndirect ? BVHGeometryType::IndirectInstances : BVHGeometryType::Instances;
    // An indirect descriptor is sized by its maximum instance count, a direct one by its actual
    // count.
    flat.instanceCount = clampTo32(isIndirect ? descriptor.maxInstanceCount : descriptor.instanceCount);
    // Each instance counts as one primitive, which lets the capacity functions serve instance
    // structures unchanged.
    flat.primitiveCount = flat.instanceCount;
    flat.largestGeometryPrimitiveCount = flat.instanceCount;
    flat.geometryCount = 1;
    flat.instanceDescriptorAddress = addressOf(descriptor.instanceDescriptors);
    flat.instanceDescriptorStride = descriptor.instanceDescriptors.stride;
    flat.instanceDescriptorType = static_cast<uint64_t>(descriptor.instanceDescriptorType);
    flat.instanceTransformationMatrixLayout = static_cast<uint64_t>(descriptor.instanceTransformationMatrixLayout);
    flat.motionTransformType = descriptor.motionTransformType;
    // Motion instances set only the general motion flag; the keyframe flag belongs to motion
    // geometry.
    const bool motion = descriptor.instanceDescriptorType == InstanceType::Motion ||
                        descriptor.instanceDescriptorType == InstanceType::IndirectMotion;
    if (motion) flat.flags |= BVHDescriptorFlags::kMotion;
}

}  // namespace

BVHDescriptor::BVHDescriptor(uint32_t /*riaGeneration*/, const NVXAccelerationStructureDescriptor& descriptor,
                             bool /*forRefit*/) {
    usage = static_cast<uint32_t>(descriptor.usage);
    descriptor.kind == Kind::Primitive ? flattenPrimitives(*this, descriptor) : flattenInstances(*this, descriptor);
    motionKeyframeCount = descriptor.motionKeyframeCount;
    motionStartBorderMode = static_cast<uint32_t>(descriptor.motionStartBorderMode);
    motionEndBorderMode = static_cast<uint32_t>(descriptor.motionEndBorderMode);
    motionStartTime = descriptor.motionStartTime;
    motionEndTime = descriptor.motionEndTime;
    binnedSAH = true;
    sort = false;
    // Runs last because it receives the whole descriptor, with the counts, flags and usage already
    // in place.
    BVHBuildPolicy::choose(*this);
}

uint32_t BVHDescriptor::topDownLeafNodeCapacity() const {
    // A factor below 1 counts as 1, so the capacity never falls under the primitive count. 1000
    // primitives at 1.25 give 1250, and an empty structure still gets one leaf. The product is
    // formed in double, which holds every 32-bit count exactly.
    const double references = std::ceil(static_cast<double>(primitiveCount) * std::max(1.0f, splitCapacityFactor));
    return static_cast<uint32_t>(std::clamp(references, 1.0, static_cast<double>(UINT32_MAX)));
}

// A tree whose inner nodes have at least two children has fewer inner nodes than leaves.
uint32_t BVHDescriptor::maxInnerNodeCount() const { return std::max(1u, topDownLeafNodeCapacity() - 1); }

SAHLeafCost getSAHLeafCost(const BVHDescriptor& descriptor) {
    // By index: instances, triangles, paired triangles, bounding boxes, curves.
    constexpr std::array<SAHLeafCost, 5> kCosts{
        {{1.0f, 0.1f}, {0.5f, 0.1f}, {16.0f, 0.1f}, {1.0f, 2.0f}, {1.0f, 2.0f}}};
    switch (descriptor.geometryType) {
        case BVHGeometryType::Triangles:
        case BVHGeometryType::MotionTriangles:
            // Only triangle geometry consults the leaf kind; the other types have one cost pair
            // each.
            return kCosts[descriptor.leafKind == BVHLeafKind::PairedTriangles ? 2 : 1];
        case BVHGeometryType::BoundingBoxes:
        case BVHGeometryType::MotionBoundingBoxes: return kCosts[3];
        case BVHGeometryType::Curves:
        case BVHGeometryType::MotionCurves: return kCosts[4];
        default: return kCosts[0];
    }
}

bool isQTBEnabled(uint32_t riaGeneration, const BVHDescriptor&, bool, bool) {
    constexpr uint32_t kFirstQTBGeneration = 2;
    // The builder always selects generation 0; the blocks of later generations are not part of this driver.
    stopUnless(riaGeneration < kFirstQTBGeneration, "compressed triangle-leaf blocks need a later generation");
    return false;
}

uint32_t pairedIndexWidth(uint32_t inputWidth, bool hasIndices, uint32_t primitiveCount) {
    if (hasIndices) return inputWidth;
    // Without indices each triangle has three vertices of its own, numbered from 0.
    const uint32_t vertices = 3 * primitiveCount;
    // The limits are inclusive because the highest index is one less than the count. 85 triangles
    // have 255 vertices and fit one byte; 86 have 258 and need two.
    return vertices <= 0x100 ? 1 : vertices <= 0x10000 ? 2 : vertices <= 0x1000000 ? 3 : 4;
}

// In 64 bits: from 2^28 triangles a 32-bit size would wrap, and later geometries' indices would overlap.
uint64_t pairedIndexBytes(uint32_t width, uint32_t primitiveCount) {
    constexpr uint64_t kGeometryAlignment = 32;
    // Ten triangles at width 2 take 80 bytes, padded to 96. Widening `width` first keeps the whole
    // product in 64 bits.
    return alignUp(4 * uint64_t{width} * primitiveCount, kGeometryAlignment);
}

uint64_t perPrimitiveStride(uint64_t elementSize) {
    constexpr uint64_t kWideAlignment = 32;
    // Sizes up to 16 are rounded to a power of two and larger ones to a multiple of 32: 3 becomes
    // 4, 12 becomes 16, 20 becomes 32 and 40 becomes 64. Size 0 stays 0.
    const uint64_t alignment = elementSize < 2 ? 1 : elementSize <= 16 ? std::bit_ceil(elementSize) : kWideAlignment;
    return alignUp(elementSize, alignment);
}

}  // namespace ZVK
