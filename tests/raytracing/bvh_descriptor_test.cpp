/*
 * Checks how an NVXAccelerationStructureDescriptor is flattened into a BVHDescriptor, whose plain
 * fields hold the chosen build method, flags, counts and sizes. The tests that flatten one fill
 * the API descriptor, often through geometry() and primitives(), construct the BVHDescriptor from
 * it and compare the derived values. The leaf cost and stride tests call free functions on
 * hand-set input instead, and the pairing test asks the build policy directly. Tests that create
 * index or instance buffers use the device fixture, while the others are plain tests without one.
 */
#include <gmock/gmock.h>

#include <nuvra/acceleration_structure.h>
#include <nuvra/device.h>

#include "raytracing/zvka_bvh_build_policy.h"
#include "raytracing/zvka_bvh_descriptor.h"
#include "testing/device_fixture.h"

namespace {

using namespace ZVK;
using Usage = NVXAccelerationStructureUsage;
using GeometryKind = NVXAccelerationStructureGeometryKind;
using Kind = NVXAccelerationStructureDescriptor::Kind;

// Leaves the other fields at their defaults, so a geometry has no index buffer and no
// per-primitive data until a test sets them.
NVXAccelerationStructureGeometryDescriptor geometry(GeometryKind kind, uint64_t primitives) {
    return {.kind = kind, .primitiveCount = primitives};
}

// The kind is left at its default, which the constructor flattens as a primitive structure. The
// list is taken by value and moved, so callers can pass a braced list or reuse a geometry in
// several descriptors.
NVXAccelerationStructureDescriptor primitives(Usage usage,
                                              std::vector<NVXAccelerationStructureGeometryDescriptor> list) {
    return {.usage = usage, .geometryDescriptors = std::move(list)};
}

TEST(BVHDescriptor, EachBuilderIsReachable) {
    // With fast build the method follows the total primitive count, not the largest geometry: 512
    // gives Small, while 300 + 213 = 513 gives Medium although each geometry alone is below 512.
    // Refit without fast build stays top down but loses the wide flag and the splits. In this
    // table only triangles without usage bits get split mode 3, and with it the capacity factor
    // 1.5.
    const struct {
        NVXAccelerationStructureDescriptor descriptor;
        BVHBuildMethod method;
        bool wide;
        uint8_t splitMode;
        float splitCapacityFactor;
    } rows[] = {
        {primitives(Usage::PreferFastBuild, {geometry(GeometryKind::Triangles, 512)}), BVHBuildMethod::Small, false, 0,
         1.0f},
        {primitives(Usage::PreferFastBuild | Usage::Refit,
                    {geometry(GeometryKind::Triangles, 300), geometry(GeometryKind::Triangles, 213)}),
         BVHBuildMethod::Medium, false, 0, 1.0f},
        {primitives(Usage::Refit, {geometry(GeometryKind::Triangles, 10)}), BVHBuildMethod::TopDown, false, 0, 1.0f},
        {primitives(Usage::None, {geometry(GeometryKind::Triangles, 10)}), BVHBuildMethod::TopDown, true, 3, 1.5f},
        {primitives(Usage::ExtendedLimits, {geometry(GeometryKind::BoundingBoxes, 10)}), BVHBuildMethod::TopDown, true,
         0, 1.0f},
        {{.kind = Kind::Instance, .instanceCount = 4}, BVHBuildMethod::TopDown, true, 0, 1.0f},
        {{.kind = Kind::Instance, .usage = Usage::PreferFastBuild, .instanceCount = 4},
         BVHBuildMethod::Small,
         false,
         0,
         1.0f},
    };
    for (const auto& row : rows) {
        const BVHDescriptor flat(0, row.descriptor, false);
        EXPECT_EQ(flat.buildMethod, row.method);
        EXPECT_EQ((flat.flags & BVHDescriptorFlags::kSAHAwareWide) != 0, row.wide);
        EXPECT_EQ(flat.splitMode, row.splitMode);
        // The table holds modes 0 and 3, and spatial splits must be reported for 3 alone.
        EXPECT_EQ(flat.useSpatialSplits(), row.splitMode == 3);
        EXPECT_EQ(flat.splitCapacityFactor, row.splitCapacityFactor);
        EXPECT_EQ(flat.usage, static_cast<uint32_t>(row.descriptor.usage));
        // From here on the expectations are the same for each row, whichever builder was picked.
        EXPECT_TRUE(flat.binnedSAH);
        EXPECT_FALSE(flat.sort);
        EXPECT_GE(flat.treeWidth, 2);
        // The lower bound matters to refits, which take depthLimit - 1 as their last level: a
        // limit of 1 gives level 0.
        EXPECT_TRUE(flat.depthLimit >= 1 && flat.depthLimit <= 16);
    }
}

// Counts and data sizes add up over the geometries, while the largest values are kept beside the
// sums. The data size is 10 × 16 = 160 plus 3 × 4 = 12 padded to 32, which makes 192; the third
// geometry sets no element size and adds nothing.
TEST(BVHDescriptor, PrimitiveGeometriesAreSummed) {
    auto first = geometry(GeometryKind::Triangles, 10);
    first.primitiveDataElementSize = 12;  // stride 16: 160 bytes
    auto second = geometry(GeometryKind::Triangles, 3);
    second.primitiveDataElementSize = 3;  // stride 4: 12 bytes, padded to 32
    auto third = geometry(GeometryKind::Triangles, 70000);
    third.controlPointCount = 9;
    const BVHDescriptor flat(0, primitives(Usage::Refit, {first, second, third}), false);
    EXPECT_EQ(flat.geometryType, BVHGeometryType::Triangles);
    EXPECT_EQ(flat.primitiveCount, 70013u);
    EXPECT_EQ(flat.largestGeometryPrimitiveCount, 70000u);
    EXPECT_EQ(flat.geometryCount, 3u);
    EXPECT_EQ(flat.controlPointCount, 9u);
    EXPECT_EQ(flat.perPrimitiveDataSize, 192u);
    // This is the raw element size, 12, and not the stride of 16 that it is padded to.
    EXPECT_EQ(flat.largestPerPrimitiveElementSize, 12u);
    // Compared for equality, so this also proves that a refittable structure does not carry the
    // wide flag.
    EXPECT_EQ(flat.flags, BVHDescriptorFlags::kPrimitive);
    EXPECT_TRUE(flat.isRefittable());
    EXPECT_FALSE(flat.isFastBuild());
    // Refit usage rules out splits, so there is one leaf per primitive: 10 + 3 + 70000. A binary
    // tree over n leaves has n - 1 inner nodes, hence 70012 below.
    EXPECT_EQ(flat.topDownLeafNodeCapacity(), 70013u);
    EXPECT_EQ(flat.maxInnerNodeCount(), 70012u);

    // Without geometry both capacities are held at 1 instead of 0, and the inner node count does
    // not wrap from subtracting 1 from zero.
    const BVHDescriptor empty(0, primitives(Usage::None, {}), false);
    EXPECT_EQ(empty.perPrimitiveDataSize, 0u);
    EXPECT_EQ(empty.topDownLeafNodeCapacity(), 1u);
    EXPECT_EQ(empty.maxInnerNodeCount(), 1u);
    EXPECT_EQ(empty.leafKind, BVHLeafKind::Single);

    // Splitting can reference a primitive from more than one leaf, so the leaf capacity grows by
    // the factor of 1.5. The 1501.5 must round up, since rounding down would lose half a leaf's
    // room.
    const BVHDescriptor split(0, primitives(Usage::None, {geometry(GeometryKind::Triangles, 1001)}), false);
    EXPECT_EQ(split.topDownLeafNodeCapacity(), 1502u);  // ceil(1001 × 1.5)
}

// Start border mode and end time are not set here, so the expected 0 and 1.0 also pin the
// defaults. The usage is None, as in the triangle row that gets split mode 3, yet motion curves
// must stay at mode 0.
TEST(BVHDescriptor, MotionGeometryAndKeyframes) {
    NVXAccelerationStructureDescriptor descriptor = primitives(Usage::None, {geometry(GeometryKind::MotionCurves, 4)});
    descriptor.motionKeyframeCount = 3;
    descriptor.motionEndBorderMode = NVXMotionBorderMode::Vanish;
    descriptor.motionStartTime = -1.0f;
    const BVHDescriptor flat(0, descriptor, true);
    EXPECT_EQ(flat.geometryType, BVHGeometryType::MotionCurves);
    EXPECT_EQ(flat.flags, BVHDescriptorFlags::kPrimitive | BVHDescriptorFlags::kMotion |
                              BVHDescriptorFlags::kKeyframeMotion | BVHDescriptorFlags::kSAHAwareWide);
    EXPECT_EQ(flat.motionKeyframeCount, 3u);
    EXPECT_EQ(flat.motionStartBorderMode, 0u);
    EXPECT_EQ(flat.motionEndBorderMode, 1u);
    EXPECT_EQ(flat.motionStartTime, -1.0f);
    EXPECT_EQ(flat.motionEndTime, 1.0f);
    EXPECT_EQ(flat.splitMode, 0);
}

// One descriptor is reused and only its geometry type and leaf kind change, the two inputs the
// expected costs vary with. Pairing matters for triangles: the first cost value goes from 0.5 to
// 16, while the second stays at 0.1.
TEST(BVHDescriptor, LeafCostsFollowTheLeafKind) {
    BVHDescriptor flat;
    const struct {
        BVHGeometryType type;
        BVHLeafKind leaf;
        SAHLeafCost cost;
    } rows[] = {
        {BVHGeometryType::Instances, BVHLeafKind::Single, {1.0f, 0.1f}},
        {BVHGeometryType::IndirectInstances, BVHLeafKind::Single, {1.0f, 0.1f}},
        {BVHGeometryType::Triangles, BVHLeafKind::Single, {0.5f, 0.1f}},
        {BVHGeometryType::Triangles, BVHLeafKind::PairedTriangles, {16.0f, 0.1f}},
        {BVHGeometryType::MotionBoundingBoxes, BVHLeafKind::Single, {1.0f, 2.0f}},
        {BVHGeometryType::Curves, BVHLeafKind::Single, {1.0f, 2.0f}},
    };
    for (const auto& row : rows) {
        flat.geometryType = row.type;
        flat.leafKind = row.leaf;
        EXPECT_EQ(getSAHLeafCost(flat), row.cost) << static_cast<int>(row.type);
    }
    // The descriptor still holds the last row here, single-leaf curves.
    EXPECT_FALSE(isQTBEnabled(0, flat, true, false));
    EXPECT_FALSE(isQTBEnabled(1, flat, false, true));
}

// The stride is the size rounded up to a power of two: 3 becomes 4, 17 becomes 32 and 33 becomes
// 64. Sizes that are already powers of two, such as 16 and 64, must stay unchanged.
TEST(BVHDescriptor, PerPrimitiveStridesPadToTheirAlignment) {
    const std::pair<uint64_t, uint64_t> rows[] = {{1, 1},   {2, 2},   {3, 4},   {5, 8},   {12, 16},
                                                  {16, 16}, {17, 32}, {33, 64}, {40, 64}, {64, 64}};
    for (const auto& [size, stride] : rows) EXPECT_EQ(perPrimitiveStride(size), stride) << size;
}

using BVHDescriptorOnDevice = Testing::DeviceFixture;

// A missing index buffer on a single geometry is enough to stop pairing for the whole structure,
// unless one of the two switches is on. The switches only lift that condition: an empty list,
// boxes, motion triangles and instances are still refused with the fallback on.
TEST_F(BVHDescriptorOnDevice, TrianglesPairThroughIndicesOrWhereTheSwitchesAllow) {
    auto indexed = geometry(GeometryKind::Triangles, 8);
    const auto unindexed = geometry(GeometryKind::Triangles, 8);
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    indexed.indices.buffer = indices.get();
    const BVHBuildPolicy::PairingSwitches none{}, fallback{.alwaysAllowPairFallback = true},
        positions{.alwaysAllowVertMatchingOnPos = true};
    using BVHBuildPolicy::pairsTriangles;
    EXPECT_TRUE(pairsTriangles(primitives(Usage::None, {indexed, indexed}), none));
    EXPECT_FALSE(pairsTriangles(primitives(Usage::None, {indexed, unindexed}), none));
    EXPECT_TRUE(pairsTriangles(primitives(Usage::None, {indexed, unindexed}), fallback));
    EXPECT_TRUE(pairsTriangles(primitives(Usage::None, {unindexed}), positions));
    EXPECT_FALSE(pairsTriangles(primitives(Usage::None, {}), fallback));
    EXPECT_FALSE(pairsTriangles(primitives(Usage::None, {geometry(GeometryKind::BoundingBoxes, 8)}), fallback));
    EXPECT_FALSE(pairsTriangles(primitives(Usage::None, {geometry(GeometryKind::MotionTriangles, 8)}), fallback));
    EXPECT_FALSE(pairsTriangles({.kind = Kind::Instance, .instanceCount = 3}, fallback));
}

// Per triangle geometry 4 indices of the paired width a primitive, padded to 32 bytes: 10 unindexed triangles take
// 1-byte indices (40 → 64), 86 take 2-byte ones (688 → 704), 7 with 16-bit indices keep 2 bytes (56 → 64), 3 with
// 32-bit indices keep 4 (48 → 64). Box geometries have none.
TEST_F(BVHDescriptorOnDevice, ThePairedIndexSizeTakesEachGeometrysWidth) {
    const Ref<NVXBuffer> indices = device().newBufferWithLength(256, {});
    auto shortIndices = geometry(GeometryKind::Triangles, 7);
    shortIndices.indices.buffer = indices.get();
    shortIndices.indexType = NVXIndexType::UInt16;
    // The index type stays at its default, and the expected 4 bytes per index rely on that default
    // being 32-bit.
    auto longIndices = geometry(GeometryKind::Triangles, 3);
    longIndices.indices.buffer = indices.get();
    const BVHDescriptor triangles(
        0,
        primitives(Usage::None, {geometry(GeometryKind::Triangles, 10), geometry(GeometryKind::Triangles, 86),
                                 shortIndices, longIndices}),
        false);
    EXPECT_EQ(triangles.pairedIndexSize, 64u + 704 + 64 + 64);
    EXPECT_EQ(
        BVHDescriptor(0, primitives(Usage::None, {geometry(GeometryKind::BoundingBoxes, 10)}), false).pairedIndexSize,
        0u);
    // 2^30 unindexed triangles: 4-byte indices, 16 GiB, past what 32 bits hold.
    const BVHDescriptor huge(0, primitives(Usage::ExtendedLimits, {geometry(GeometryKind::Triangles, 1u << 30)}),
                             false);
    // The 16 is widened before the shift, because 16 << 30 does not fit in a 32-bit int.
    EXPECT_EQ(huge.pairedIndexSize, uint64_t{16} << 30);
}

// The instance count depends on the kind: an indirect structure is sized by maxInstanceCount, 40,
// and a direct one by instanceCount, 5. Both are set throughout, so reading the wrong one shows
// up.
TEST_F(BVHDescriptorOnDevice, InstancesNameTheirRecordsAndCount) {
    const Ref<NVXBuffer> records = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor descriptor{
        .kind = Kind::IndirectInstance,
        .instanceDescriptors = {.buffer = records.get(), .offset = 64, .stride = 80},
        .instanceDescriptorType = NVXAccelerationStructureInstanceDescriptorType::IndirectMotion,
        .instanceCount = 5,
        .maxInstanceCount = 40,
        .instanceTransformationMatrixLayout = NVXMatrixLayout::RowMajor,
        .motionTransformType = 1};
    const BVHDescriptor flat(0, descriptor, false);
    EXPECT_EQ(flat.geometryType, BVHGeometryType::IndirectInstances);
    EXPECT_TRUE(flat.isInstanceDescriptor());
    EXPECT_EQ(flat.instanceCount, 40u);
    EXPECT_EQ(flat.geometryCount, 1u);
    // The buffer offset is already folded into the address, so users of the flat descriptor must
    // not add the 64 again.
    EXPECT_EQ(flat.instanceDescriptorAddress, records->gpuAddress() + 64);
    EXPECT_EQ(flat.instanceDescriptorStride, 80u);
    EXPECT_EQ(flat.instanceDescriptorType, 4u);
    EXPECT_EQ(flat.instanceTransformationMatrixLayout, 1u);
    EXPECT_EQ(flat.motionTransformType, 1u);
    // Masked to two bits, so other flags may vary. Motion must be set and the primitive flag
    // clear.
    EXPECT_EQ(flat.flags & (BVHDescriptorFlags::kMotion | BVHDescriptorFlags::kPrimitive), BVHDescriptorFlags::kMotion);

    descriptor.kind = Kind::Instance;
    descriptor.instanceDescriptorType = NVXAccelerationStructureInstanceDescriptorType::UserID;
    const BVHDescriptor direct(0, descriptor, false);
    EXPECT_EQ(direct.geometryType, BVHGeometryType::Instances);
    EXPECT_EQ(direct.instanceCount, 5u);
    // motionTransformType is still 1 at this point, so that field alone must not turn on the
    // motion flag for direct instances with user IDs.
    EXPECT_EQ(direct.flags & BVHDescriptorFlags::kMotion, 0);
}

}  // namespace
