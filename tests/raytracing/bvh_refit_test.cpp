/*
 * Checks the two halves of a refit: the parameter block written by setupRefit() and the kernels
 * recorded by encodeRefits(). The block tests go through setup(), which writes the block into
 * poisoned memory and reads it back as RefitParameters. The encoding tests build a Refit with
 * refitOf(), encode it and compare the launches, barriers and bindings that the fixture's recorder
 * has collected. The recorder keeps its steps between calls, so a test that encodes again and
 * wants only the new steps clears them first.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include <nuvra/device.h>

#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "testing/device_fixture.h"
#include "tests/raytracing/builder_fixtures.h"

namespace ZVK {
namespace {

using Testing::BuilderStep;
using ::testing::ElementsAre;
using Kind = BuilderStep::Kind;
using Flags = RayTracingGPUBuilderGen1::RefitFlags;

class RefitTest : public Testing::RecordedBuilderFixture {
public:
    RefitTest() : RecordedBuilderFixture(2, true) {}

    // Sets the fields by hand instead of flattening an API descriptor, so a test can combine
    // values freely, such as a box type with two keyframes.
    static BVHDescriptor primitives(BVHGeometryType type, uint32_t keyframes = 1) {
        BVHDescriptor d;
        d.geometryType = type;
        d.flags = BVHDescriptorFlags::kPrimitive;
        d.geometryCount = 1;
        d.primitiveCount = 10;
        d.motionKeyframeCount = keyframes;
        d.depthLimit = 16;
        return d;
    }
    // Bit 0 of the options asks for vertex data and bit 1 for per-primitive data, so the default
    // of 3 asks for both. The addresses 0x1234, 0x50 and 0x60 are plain markers that the tests
    // look for in the block.
    RefitParameters setup(const BVHDescriptor& d, uint64_t options = 3) {
        const auto target = structure();
        uint8_t block[128];
        // Fills the block with a nonzero pattern, so a field that setupRefit() leaves unwritten
        // reads as garbage instead of passing as zero.
        std::memset(block, 0xAB, sizeof block);
        builder().setupRefit(d, *target, {0x1234, nullptr, 144, nullptr}, block, 0x50, 0x60, options);
        RefitParameters p;
        std::memcpy(&p, block, sizeof p);
        EXPECT_EQ(p.bvhAddress, target->backingBuffer()->gpuAddress());
        EXPECT_EQ(p.bvhBufferLength, 4096u);
        EXPECT_EQ(p.resourceBufferAddress, 0x1234u);
        // The sum stands for four separate zero checks, and the poison makes it fail if one of
        // these fields is skipped.
        EXPECT_EQ(p.qtbEnabled + p.qtbFewKeyframes + p.qtbTablesAddress + p.zero84, 0u);
        return p;
    }
};

// The leaf mode depends on motion, pairing and build method: 1 for plain triangles, 3 once paired,
// 4 when paired in a Small build and 2 for motion triangles. The changes to d pile up, so each
// step also keeps the earlier ones.
TEST_F(RefitTest, TriangleLeavesByKeyframesDataAndPairing) {
    BVHDescriptor d = primitives(BVHGeometryType::Triangles);
    RefitParameters p = setup(d);
    EXPECT_EQ(std::tuple(p.leafStride0, p.leafStride1, p.leafType, p.triangleLeafMode), std::tuple(48u, 64u, 0, 1));
    EXPECT_EQ(std::tuple(p.isPrimitive, p.geometryPresent, p.keyframeCount, p.motionConstant),
              std::tuple(1u, 1u, 1u, 0u));
    EXPECT_EQ(std::tuple(p.maxDepth, p.lastLevel, p.motionSegmentCount), std::tuple(16, 15, 1u));
    EXPECT_EQ(std::tuple(p.refitVertexData, p.refitPerPrimitiveData), std::tuple(1, 1));
    EXPECT_EQ(p.instanceResourceIndices + p.instanceAddresses + p.instanceMask, 0u);
    d.leafKind = BVHLeafKind::PairedTriangles;
    EXPECT_EQ(setup(d).triangleLeafMode, 3);
    d.buildMethod = BVHBuildMethod::Small;
    EXPECT_EQ(setup(d).triangleLeafMode, 4);
    d.perPrimitiveDataSize = 32;
    // 32 bytes of per-primitive data widen the strides from 48 and 64 to 64 and 96.
    EXPECT_EQ(std::tuple(setup(d).leafStride0, setup(d).leafStride1), std::tuple(64u, 96u));

    BVHDescriptor motion = primitives(BVHGeometryType::MotionTriangles, 3);
    motion.motionStartTime = 0.25f;
    motion.motionEndTime = 0.75f;
    motion.motionEndBorderMode = 1;
    // Option 1 leaves out bit 1, so the per-primitive refit flag must come out as 0 below.
    p = setup(motion, 1);
    EXPECT_EQ(std::tuple(p.leafStride0, p.leafStride1, p.leafType, p.triangleLeafMode), std::tuple(96u, 128u, 3, 2));
    EXPECT_EQ(std::tuple(p.motionConstant, p.motionStartTime, p.motionEndTime, p.motionEndBorderMode),
              std::tuple(64u, 0.25f, 0.75f, 1u));
    EXPECT_EQ(std::tuple(p.refitVertexData, p.refitPerPrimitiveData), std::tuple(1, 0));
}

TEST_F(RefitTest, BoxAndCurveLeaves) {
    struct Case {
        BVHGeometryType type;
        uint32_t keyframes;
        uint64_t data;
        uint32_t stride;
        uint16_t leafType;
    };
    // Boxes with two keyframes get leaf type 5 even under the non-motion geometry type, so the
    // keyframe count matters there and not just the type. Per-primitive data widens the leaf:
    // motion boxes go from 64 to 96 bytes and motion curves from 32 to 48. Both strides are equal
    // here, unlike those of triangles.
    for (const Case& c :
         {Case{BVHGeometryType::BoundingBoxes, 1, 0, 48, 4}, Case{BVHGeometryType::BoundingBoxes, 2, 0, 64, 5},
          Case{BVHGeometryType::MotionBoundingBoxes, 2, 32, 96, 5}, Case{BVHGeometryType::Curves, 1, 32, 32, 6},
          Case{BVHGeometryType::MotionCurves, 2, 32, 48, 7}, Case{BVHGeometryType::MotionCurves, 2, 0, 32, 7}}) {
        BVHDescriptor d = primitives(c.type, c.keyframes);
        d.perPrimitiveDataSize = c.data;
        const RefitParameters p = setup(d);
        EXPECT_EQ(std::tuple(p.leafStride0, p.leafStride1, p.leafType, p.triangleLeafMode),
                  std::tuple(c.stride, c.stride, c.leafType, 0));
    }
}

// A geometry count of 0 wins over the triangle type, the primitive flag and the primitive count of
// 10, which all remain set. The segment count is still 1.
TEST_F(RefitTest, AStructureWithoutGeometryGetsNoLeafFields) {
    BVHDescriptor d = primitives(BVHGeometryType::Triangles);
    d.geometryCount = 0;
    const RefitParameters p = setup(d);
    EXPECT_EQ(p.keyframeCount + p.isPrimitive + p.geometryPresent + p.leafStride0 + p.leafStride1 + p.leafType +
                  p.triangleLeafMode,
              0u);
    EXPECT_EQ(p.motionSegmentCount, 1u);
    // The smallest depth limit: the last level is the depth minus one, so it becomes 0.
    d.depthLimit = 1;
    EXPECT_EQ(std::tuple(setup(d).maxDepth, setup(d).lastLevel), std::tuple(1, 0));
}

// The leaf type depends on the instance descriptor type and, for type 2, on the motion flag: 13
// with it and 12 without. Instances also receive the two addresses 0x50 and 0x60, which stay 0 for
// primitives.
TEST_F(RefitTest, InstanceLeavesByDescriptorType) {
    BVHDescriptor d;
    d.geometryType = BVHGeometryType::Instances;
    d.instanceDescriptorAddress = 0x7000;
    d.instanceDescriptorStride = 64;
    d.instanceTransformationMatrixLayout = 1;
    d.depthLimit = 16;
    d.instanceDescriptorType = 2;
    d.motionTransformType = 1;
    d.flags = BVHDescriptorFlags::kMotion;
    RefitParameters p = setup(d);
    EXPECT_EQ(std::tuple(p.leafStride0, p.leafStride1, p.leafType), std::tuple(48u, 48u, 13));
    EXPECT_EQ(
        std::tuple(p.instanceDescriptorAddress, p.instanceDescriptorStride, p.instanceMask, p.transformLayoutFlag),
        std::tuple(0x7000u, 64u, 0xFFu, 1));
    EXPECT_EQ(std::tuple(p.instanceResourceIndices, p.instanceAddresses, p.keyframeCount, p.isPrimitive),
              std::tuple(0x50u, 0x60u, 1u, 0u));
    EXPECT_EQ(p.motionSegmentCount, 1u);
    d.flags = 0;
    EXPECT_EQ(setup(d).leafType, 12);
    d.instanceDescriptorType = 0;
    // Extended limits widen the instance mask from 8 bits, 0xFF, to all 32.
    d.usage = BVHUsage::kExtendedLimits;
    p = setup(d);
    EXPECT_EQ(std::tuple(p.leafStride0, p.leafType, p.instanceMask), std::tuple(128u, 9, 0xFFFFFFFFu));
    d.instanceDescriptorType = 9;  // counts as 4
    EXPECT_EQ(setup(d).leafType, 14);
}

// The fixed addresses let a test recognise each range later: 0x9000 turns up at binding 0 and
// 0x8000 at binding 12. The references are moved in, so the Refit shares ownership of both
// structures while it lives.
Refit refitOf(const BVHDescriptor& d, Ref<GPUStructure> source, Ref<GPUStructure> target, uint32_t flags) {
    return {
        d,    std::move(source), std::move(target), {0x9000, nullptr, 128, nullptr}, {0x8000, nullptr, 144, nullptr},
        flags};
}

TEST_F(RefitTest, RefitKernelsFollowTheBuildMethod) {
    BVHDescriptor d = primitives(BVHGeometryType::Triangles);
    Refit refit = refitOf(d, structure(), nullptr, Flags::kVertexData);
    // Source and target are the same structure, which makes this a refit in place, without copy
    // launches.
    refit.target = refit.source;
    builder().encodeRefits({&refit, 1});
    EXPECT_THAT(recorder.kernels(), ElementsAre(132, 116, 118));
    EXPECT_EQ(recorder.bindingBefore(recorder.steps.size(), 0)->address, 0x9000u);
    for (const BuilderStep& step : recorder.of(Kind::Launch)) EXPECT_FALSE(step.variant);

    recorder.steps.clear();
    d.buildMethod = BVHBuildMethod::Medium;
    // d was changed after refitOf() took it, so it has to be assigned to the request again.
    refit.descriptor = d;
    refit.flags = Flags::kPerPrimitiveData | Flags::kSecondKernelForm;
    builder().encodeRefits({&refit, 1});
    EXPECT_THAT(recorder.kernels(), ElementsAre(96, 98));
    // The variant follows kSecondKernelForm: absent in the first request, present on each launch
    // of this one.
    for (const BuilderStep& step : recorder.of(Kind::Launch)) EXPECT_TRUE(step.variant);
}

// The refit kernels and the per-primitive data copy follow the parameter block with no barrier step between them:
// in a concurrent pass each launch already ends with its own barrier.
TEST_F(RefitTest, RefitKernelsAndThePerPrimitiveDataCopyFollowTheBlockDirectly) {
    BVHDescriptor d = primitives(BVHGeometryType::Triangles);
    // The size matters as well as the flag: the Medium request above sets kPerPrimitiveData but no
    // data size, and kernel 128 does not run there.
    d.perPrimitiveDataSize = 64;
    d.largestPerPrimitiveElementSize = 4;
    Refit refit = refitOf(d, structure(), nullptr, Flags::kVertexData | Flags::kPerPrimitiveData);
    refit.target = refit.source;
    builder().encodeRefits({&refit, 1});
    EXPECT_THAT(recorder.kernels(), ElementsAre(132, 116, 118, 128));
    EXPECT_TRUE(recorder.of(Kind::Barrier).empty());
    // The structure may start inside its backing buffer, so the expected output address includes
    // its offset.
    const uint64_t output = refit.target->backingBuffer()->gpuAddress() + refit.target->bufferOffset();
    EXPECT_EQ(recorder.bindingBefore(recorder.steps.size(), 5)->address, output);
    EXPECT_EQ(recorder.bindingBefore(recorder.steps.size(), 12)->address, 0x8000u);
}

// Neither option: nothing is refitted, yet a separate destination still gets the source's contents.
TEST_F(RefitTest, ASeparateDestinationIsCopiedEvenWithoutOptions) {
    const BVHDescriptor d = primitives(BVHGeometryType::Triangles);
    Refit refit = refitOf(d, structure(), structure(), Flags::kSecondKernelForm | Flags::kCopyFirst);
    builder().encodeRefits({&refit, 1});
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 123));
    EXPECT_EQ(recorder.steps.back().kind, Kind::Barrier);

    recorder.steps.clear();
    refit.flags = Flags::kSecondKernelForm;
    builder().encodeRefits({&refit, 1});
    EXPECT_TRUE(recorder.steps.empty());

    refit.flags |= Flags::kCopyFirst | Flags::kVertexData;
    builder().encodeRefits({&refit, 1});
    // The copy has to come before the refit kernels, which would otherwise have their results
    // overwritten by the source's contents.
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 123, 132, 116, 118));
}

// Neither data flag is set, yet the refit runs: those flags gate primitive structures, not
// instances. Kernel 56 comes ahead of the pair 96 and 98, which the Medium triangle build uses
// too.
TEST_F(RefitTest, InstanceStructuresRefitWithoutOptions) {
    BVHDescriptor d;
    d.geometryType = BVHGeometryType::Instances;
    d.instanceCount = 4;
    d.flags = BVHDescriptorFlags::kMotion;
    d.buildMethod = BVHBuildMethod::Small;
    Refit refit = refitOf(d, structure(), nullptr, Flags::kSecondKernelForm);
    refit.target = refit.source;
    builder().encodeRefits({&refit, 1});
    EXPECT_THAT(recorder.kernels(), ElementsAre(56, 96, 98));
    // With no instances the whole refit is skipped, kernel 56 included.
    d.instanceCount = 0;
    refit.descriptor = d;
    recorder.steps.clear();
    builder().encodeRefits({&refit, 1});
    EXPECT_TRUE(recorder.steps.empty());
}

}  // namespace
}  // namespace ZVK
