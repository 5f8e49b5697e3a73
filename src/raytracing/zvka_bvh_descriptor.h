// The flattened acceleration-structure descriptor: what the GPU builder reads of an API descriptor, as one plain value
// that callers copy freely and tests fill by hand.
#pragma once

#include <array>
#include <cstdint>

struct NVXAccelerationStructureDescriptor;

namespace ZVK {

enum class BVHGeometryType : uint8_t {
    Triangles,
    BoundingBoxes,
    Curves,
    MotionTriangles,
    MotionBoundingBoxes,
    MotionCurves,
    Instances,
    IndirectInstances,
};

enum class BVHLeafKind : uint8_t { Single = 0, PairedTriangles = 2 };

// 0 is the top-down build; the others build bottom-up.
enum class BVHBuildMethod : uint32_t { TopDown = 0, Small = 1, Medium = 2 };

struct BVHDescriptorFlags {
    static constexpr uint16_t kMotion = 1 << 0;
    static constexpr uint16_t kPrimitive = 1 << 1;  // primitive descriptors, whose temporal split depth is 0
    static constexpr uint16_t kKeyframeMotion = 1 << 5;
    static constexpr uint16_t kSAHAwareWide = 1 << 10;
};

struct BVHUsage {
    static constexpr uint32_t kRefittable = 1 << 0;
    static constexpr uint32_t kFastBuild = 1 << 1;
    static constexpr uint32_t kExtendedLimits = 1 << 2;
};

constexpr uint8_t kSpatialSplitMode = 3;

// A leaf kind's SAH costs.
struct SAHLeafCost {
    float primitive, traversal;
    bool operator==(const SAHLeafCost&) const = default;
};

struct BVHDescriptor {
    BVHDescriptor() = default;
    // Flattens the API descriptor, choosing what the API leaves to the driver by the build policy.
    BVHDescriptor(uint32_t riaGeneration, const NVXAccelerationStructureDescriptor&, bool forRefit);

    bool isRefittable() const { return usage & BVHUsage::kRefittable; }
    bool isFastBuild() const { return usage & BVHUsage::kFastBuild; }
    bool isInstanceDescriptor() const { return geometryType >= BVHGeometryType::Instances; }
    bool useSpatialSplits() const { return splitMode == kSpatialSplitMode; }
    // The leaf node capacity of a top-down build, and the inner nodes of the tree built.
    uint32_t topDownLeafNodeCapacity() const;
    uint32_t maxInnerNodeCount() const;

    BVHGeometryType geometryType = BVHGeometryType::Triangles;
    BVHLeafKind leafKind = BVHLeafKind::Single;
    uint16_t flags = 0;
    uint32_t usage = 0;
    BVHBuildMethod buildMethod = BVHBuildMethod::TopDown;
    uint32_t depthLimit = 1;  // the tree's levels, 1 to 16
    uint8_t splitMode = 0;
    uint8_t temporalSplitDepth = 0;
    uint8_t treeWidth = 2;
    uint16_t minPrimitivesPerLeaf = 1, maxPrimitivesPerLeaf = 1;
    uint16_t minPrimitivesPerInnerNode = 2, maxPrimitivesPerInnerNode = 2;
    uint32_t primitiveCount = 0;  // over all geometries
    uint32_t largestGeometryPrimitiveCount = 0;
    uint32_t geometryCount = 0;
    uint32_t controlPointCount = 0;
    uint32_t instanceCount = 0;  // the maximum, for indirect instances
    uint64_t instanceDescriptorAddress = 0;
    uint64_t instanceDescriptorStride = 0;
    uint64_t instanceDescriptorType = 0;
    uint64_t instanceTransformationMatrixLayout = 0;
    uint64_t motionTransformType = 0;
    uint64_t perPrimitiveDataSize = 0;  // each geometry's padded to 32 bytes
    uint64_t pairedIndexSize = 0;       // the triangle geometries' paired indices, each geometry's padded to 32 bytes
    uint64_t largestPerPrimitiveElementSize = 0;
    uint32_t motionKeyframeCount = 1;
    uint32_t motionStartBorderMode = 0, motionEndBorderMode = 0;
    float motionStartTime = 0.0f, motionEndTime = 1.0f;
    float splitCapacityFactor = 1.0f;
    // Fixed: only the binned-SAH sequence of the medium build runs.
    bool binnedSAH = false;
    bool sort = false;
};

SAHLeafCost getSAHLeafCost(const BVHDescriptor&);

// Compressed triangle-leaf blocks come with generation 2.
bool isQTBEnabled(uint32_t riaGeneration, const BVHDescriptor&, bool fastBuild, bool forRefit);

// The byte width of one paired index: the input's with indices, else the narrowest that holds every vertex index.
uint32_t pairedIndexWidth(uint32_t inputWidth, bool hasIndices, uint32_t primitiveCount);
// One triangle geometry's paired indices: four a primitive, padded to 32 bytes.
uint64_t pairedIndexBytes(uint32_t width, uint32_t primitiveCount);

// The destination stride of one geometry's per-primitive values: the element size padded to its alignment.
uint64_t perPrimitiveStride(uint64_t elementSize);

}  // namespace ZVK
