/*
 * Checks how a descriptor becomes the settings, parameter blocks and kernel sequence of a top-down
 * build. The settings tests call plain functions on a descriptor; the others have the builder make
 * a build record, then encode that record and examine the recorded steps. A build runs through
 * fragment generation, then splitting level by level, then either the hardware encoding or the
 * wide tree's output. The parameter blocks are shared between the record and the encoder through
 * their CPU addresses, so tests change them before encoding and read them back afterwards. Making
 * a record clears the steps, but encoding does not.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include <nuvra/acceleration_structure.h>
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

class TopDownBuildTest : public Testing::RecordedBuilderFixture {
public:
    TopDownBuildTest() : RecordedBuilderFixture(2, true) {}

    // The common starting point: one geometry, eight-wide nodes, a depth of 16 and refitting
    // allowed. Tests change single fields of it. The primitive count also serves as the largest
    // geometry's count, as there is only one geometry.
    static BVHDescriptor triangles(uint32_t primitives) {
        BVHDescriptor descriptor;
        descriptor.flags = BVHDescriptorFlags::kPrimitive;
        descriptor.geometryCount = 1;
        descriptor.primitiveCount = primitives;
        descriptor.largestGeometryPrimitiveCount = primitives;
        descriptor.depthLimit = 16;
        descriptor.treeWidth = 8;
        descriptor.minPrimitivesPerLeaf = 1;
        descriptor.maxPrimitivesPerLeaf = 4;
        descriptor.minPrimitivesPerInnerNode = 2;
        descriptor.maxPrimitivesPerInnerNode = 8;
        descriptor.usage = BVHUsage::kRefittable;
        return descriptor;
    }
    static BVHDescriptor instances(uint64_t type, uint32_t count, uint64_t motionTransformType = 0) {
        BVHDescriptor descriptor = triangles(count);
        // Starting from the triangle descriptor brings the primitive flag along, and an instance
        // structure must not carry it, so the flags are reset.
        descriptor.flags = 0;
        descriptor.geometryType = BVHGeometryType::Instances;
        descriptor.instanceCount = count;
        descriptor.instanceDescriptorType = type;
        descriptor.motionTransformType = motionTransformType;
        return descriptor;
    }
    // The record that the producer makes for the descriptor; the recorder then starts afresh.
    TopDownBuild record(const BVHDescriptor& descriptor) {
        NVXAccelerationStructureDescriptor api;
        // The API descriptor's kind has to agree with the internal descriptor, as both are handed
        // to the builder for the same build.
        if (descriptor.isInstanceDescriptor()) api.kind = NVXAccelerationStructureDescriptor::Kind::Instance;
        ScratchAllocator allocator{0, 1 << 20, 0};
        uint64_t second = 0;
        // The size calculation fills the second value, which the scratch allocation then takes, so
        // these two calls cannot be swapped. The layout and the allocator both go on to the
        // producer.
        builder().calcRiaBvhSize(descriptor, second);
        const TopDownScratchLayout layout = builder().allocateTopDownScratch(descriptor, allocator, second);
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(1 << 16, {});
        auto structure = makeRef<GPUStructure>();
        EXPECT_TRUE(structure->initWithBuffer(*buffer, device(), 1 << 16, 0));
        builder().encodeBuildAndEncodeRiaBvh(descriptor, allocator, layout, *structure, api,
                                             {kScratch, nullptr, 1 << 20, nullptr}, 0);
        // The producer appends to the newest batch, so the last build of the last batch is the one
        // just made. It is returned by value, and the steps recorded while producing it are
        // dropped so that the tests see only the encoding.
        TopDownBuild build = builder().batches().back().topDownBuilds.back();
        recorder.steps.clear();
        return build;
    }
    // The record is copied, but its buffers still point at the same CPU memory. What the encoder
    // writes into a parameter block is therefore visible through the caller's record.
    void encode(TopDownBuild build) { builder().encodeTopDownBuilds({&build, 1}); }
    // Launched kernels, without the thread-count kernel of GPU-counted dispatches.
    std::vector<uint32_t> kernels() const {
        std::vector<uint32_t> found = recorder.kernels();
        std::erase(found, 131u);
        return found;
    }
    size_t count(uint32_t kernel) const { return std::ranges::count(kernels(), kernel); }
    std::vector<GBVHSettings> uploadedSettings() const {
        std::vector<GBVHSettings> found;
        for (const BuilderStep& step : recorder.of(Kind::InlineBytes)) {
            // Binding index 1 is not enough to recognise the settings, so the size must match too.
            // The same check makes the memcpy below read exactly the bytes recorded.
            if (step.kernel != 1 || step.bytes.size() != sizeof(GBVHSettings)) continue;
            found.emplace_back();
            std::memcpy(&found.back(), step.bytes.data(), sizeof(GBVHSettings));
        }
        return found;
    }
    // A later length for the same index replaces an earlier one, so the last value set is
    // returned. An index that was never set gives 0, the same as one set to 0.
    uint32_t memoryAt(uint32_t index) const {
        uint32_t bytes = 0;
        for (const BuilderStep& step : recorder.of(Kind::ThreadgroupMemory))
            if (step.kernel == index) bytes = step.usage;
        return bytes;
    }

    // Used only as a GPU address, with no CPU pointer beside it. Expected addresses are this base
    // plus an offset from the scratch layout.
    static constexpr uint64_t kScratch = 0x4000'0000;
};

// The depth changes between 65536 fragments, which give 30, and 65537, which give 32. At 131073 it
// is still 32, so the growth has ended.
TEST(TopDownSettings, WideDepthGrowsWithTheFragmentsUpTo32) {
    for (const auto& [n, depth] :
         {std::pair{1u, 2u}, {2u, 4u}, {1000u, 20u}, {65536u, 30u}, {65537u, 32u}, {131073u, 32u}})
        EXPECT_EQ(wideDepth(n), depth) << n;
}

TEST(TopDownSettings, FlagsFollowTheDescriptor) {
    // 2047 and 2048 stand on either side of a change in the flags, but the use and the leaf kind
    // change in the same step. The geometry index class changes later, between 2048 and 2049.
    BVHDescriptor descriptor = TopDownBuildTest::triangles(2047);
    GBVHSettings settings = gbvhSettings(descriptor);
    EXPECT_EQ(settings.flagsA, 0x08 | 0x01);  // 2047 references exceed 8 per inner node
    EXPECT_EQ(settings.leafMinimum, 2);
    EXPECT_EQ(settings.leafMaximum, 8);
    EXPECT_EQ(settings.flagsB, 0x10 | 0x40);  // refittable, so not fixed; branching 8
    EXPECT_EQ(settings.nodeIndexWidth, 2);
    EXPECT_EQ(settings.batchSize, 512);
    EXPECT_EQ(settings.geometryIndexClass, 0u);
    descriptor.primitiveCount = 2048;
    // With refitting no longer requested the structure may be fixed, which shows as 0x20 in the
    // second flag byte.
    descriptor.usage = 0;
    descriptor.leafKind = BVHLeafKind::PairedTriangles;
    settings = gbvhSettings(descriptor);
    EXPECT_EQ(settings.flagsA, 0x08 | 0x04 | 0x01);
    EXPECT_EQ(settings.flagsB, 0x02 | 0x10 | 0x20 | 0x40);
    EXPECT_EQ(settings.geometryIndexClass, 0u);
    descriptor.primitiveCount = 2049;
    EXPECT_EQ(gbvhSettings(descriptor).geometryIndexClass, 1u);
    // Back to 2048, so that the capacity factor gives a whole number: 2048 * 1.5 = 3072
    // references.
    descriptor.primitiveCount = 2048;

    // Spatial splits: references grow by the capacity factor.
    descriptor.splitMode = kSpatialSplitMode;
    descriptor.splitCapacityFactor = 1.5f;
    EXPECT_EQ(TopDownCounts::of(descriptor).references, 3072u);
    // The wide build splits in two, to a depth from its fragments.
    descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
    settings = gbvhSettings(descriptor);
    EXPECT_EQ(settings.branchingFactor, 2);
    EXPECT_EQ(settings.depthLimit, wideDepth(3072));
    // A tree that splits in two needs one inner node fewer than it has leaves, so 3072 references
    // give 3071 inner nodes. The wide form also sets the inner-node maximum to 0 and leaves flag
    // 0x01 clear, although the descriptor still says 8.
    EXPECT_EQ(settings.innerNodeCount, 3071u);
    EXPECT_EQ(settings.maxPrimitivesPerInnerNode, 0);
    EXPECT_EQ(settings.flagsA & 0x01, 0);
}

// The SAH costs by leaf kind, and the fixed values of the block.
TEST(TopDownSettings, CostsFollowTheLeafKindAndTheFixedValuesStay) {
    const struct {
        BVHGeometryType type;
        BVHLeafKind leaf;
        float primitive, traversal;
    } rows[] = {
        {BVHGeometryType::Triangles, BVHLeafKind::Single, 0.5f, 0.1f},
        {BVHGeometryType::MotionTriangles, BVHLeafKind::PairedTriangles, 16.0f, 0.1f},
        {BVHGeometryType::BoundingBoxes, BVHLeafKind::Single, 1.0f, 2.0f},
        {BVHGeometryType::MotionCurves, BVHLeafKind::Single, 1.0f, 2.0f},
        {BVHGeometryType::IndirectInstances, BVHLeafKind::Single, 1.0f, 0.1f},
    };
    // The descriptor keeps its primitive flag in every row, even for indirect instances, so the
    // costs are seen to follow the geometry type and the leaf kind alone. For triangles, pairing
    // the leaves raises the primitive cost from 0.5 to 16.
    for (const auto& row : rows) {
        BVHDescriptor descriptor = TopDownBuildTest::triangles(1000);
        descriptor.geometryType = row.type;
        descriptor.leafKind = row.leaf;
        const GBVHSettings settings = gbvhSettings(descriptor);
        EXPECT_EQ(settings.primitiveCost, row.primitive) << int(row.type);
        EXPECT_EQ(settings.traversalCost, row.traversal) << int(row.type);
        EXPECT_EQ(settings.minimumOverlap, 1e-5f);
        EXPECT_EQ(settings.temporalSplitBias, 1.25f);
        EXPECT_EQ(settings.singlePassThreadgroupSize, 512);
        EXPECT_EQ(settings.zero47, 0);
    }
}

// Counts and capacities: without keyframes every primitive is one reference and one fragment; three keyframes with a
// temporal split depth of 2 give two references a primitive and four times as many fragments as that.
TEST(TopDownSettings, CountsAndCapacitiesFollowTheKeyframes) {
    BVHDescriptor descriptor = TopDownBuildTest::triangles(1000);
    // The node counts are taken from the descriptor's own functions, so this test ties the
    // settings to them. The total capacity must be the sum of the two, without any slack.
    const uint32_t inner = descriptor.maxInnerNodeCount(), leaves = descriptor.topDownLeafNodeCapacity();
    GBVHSettings settings = gbvhSettings(descriptor);
    EXPECT_EQ(settings.geometryCount, 1u);
    EXPECT_EQ(settings.primitiveCount, 1000u);
    EXPECT_EQ(settings.innerNodeCount, inner);
    EXPECT_EQ(settings.leafNodeCapacity, leaves);
    EXPECT_EQ(settings.nodeCapacity, inner + leaves);
    EXPECT_EQ(settings.leafReferenceCount, 1000u);
    EXPECT_EQ(settings.fragmentCapacity, 1000u);
    EXPECT_EQ(settings.branchingFactor, 8);
    EXPECT_EQ(settings.branchingLog2, 3);
    EXPECT_EQ(settings.depthLimit, 16);
    EXPECT_EQ(settings.keyframeCount, 1u);
    EXPECT_EQ(settings.maxPrimitivesPerInnerNode, 8);
    EXPECT_EQ(settings.minPrimitivesPerLeaf, 1);
    EXPECT_EQ(settings.maxPrimitivesPerLeaf, 4);
    EXPECT_EQ(settings.temporalSplitDepth, 0);

    // Three keyframes span two intervals, so 1000 primitives make 2000 references. Two levels of
    // temporal splitting can divide each of those into four, which gives 2000 * 4 = 8000
    // fragments.
    descriptor.motionKeyframeCount = 3;
    descriptor.temporalSplitDepth = 2;
    descriptor.motionStartTime = 0.25f;
    descriptor.motionEndTime = 0.75f;
    settings = gbvhSettings(descriptor);
    EXPECT_EQ(settings.leafReferenceCount, 2000u);
    EXPECT_EQ(settings.fragmentCapacity, 8000u);
    EXPECT_EQ(settings.keyframeCount, 3u);
    EXPECT_EQ(settings.temporalSplitDepth, 2);
    EXPECT_EQ(settings.motionStartTime, 0.25f);
    EXPECT_EQ(settings.motionEndTime, 0.75f);
    EXPECT_EQ(settings.flagsA & 0x82, 0x82);  // temporal splits, with a depth

    // Instances count no keyframes into their fragments, and come in batches of 256.
    BVHDescriptor instances = TopDownBuildTest::instances(0, 300);
    // The same three keyframes leave 300 instances at 300 references and 300 fragments, where 300
    // primitives would have had 600 references.
    instances.motionKeyframeCount = 3;
    settings = gbvhSettings(instances);
    EXPECT_EQ(settings.fragmentCapacity, 300u);
    EXPECT_EQ(settings.leafReferenceCount, 300u);
    EXPECT_EQ(settings.batchSize, 256);
    EXPECT_EQ(settings.flagsB & 0x20, 0);  // an instance structure is never fixed
    EXPECT_EQ(settings.flagsA & 0x02, 0);
}

// The producer's blocks: the top-down block names the split and final argument areas of the scratch layout, and both
// output phases' blocks are filled whichever phase the build runs.
TEST_F(TopDownBuildTest, TheProducerFillsEveryBlockOfATopDownBuild) {
    for (const bool wide : {false, true}) {
        BVHDescriptor descriptor = triangles(1000);
        if (wide) descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
        ScratchAllocator allocator{0, 1 << 20, 0};
        uint64_t second = 0;
        builder().calcRiaBvhSize(descriptor, second);
        // This repeats the allocation that record makes, from a fresh allocator with the same
        // limits, in order to learn the offsets. The comparison holds because equal inputs lead to
        // equal layouts.
        const TopDownScratchLayout layout = builder().allocateTopDownScratch(descriptor, allocator, second);
        const TopDownBuild build = record(descriptor);
        // The producer must have written the addresses into the block already, since nothing has
        // been encoded at this point.
        const uint8_t* block = build.paramsBuffer.cpuAddress;
        EXPECT_EQ(loadUnaligned<uint64_t>(block + 0x168), kScratch + layout.splitArguments.offset) << wide;
        EXPECT_EQ(loadUnaligned<uint64_t>(block + 0x128), kScratch + layout.finalArguments.offset) << wide;
        EXPECT_EQ(build.indirectArgsRange.base, kScratch + layout.splitArguments.offset);
        // Both later phases get their blocks in both rounds, so the choice between them can be
        // left to the encoding.
        ASSERT_NE(build.wideParamsBuffer.cpuAddress, nullptr) << wide;
        ASSERT_NE(build.encodeParamsBuffer.cpuAddress, nullptr) << wide;
        EXPECT_NE(loadUnaligned<uint16_t>(build.wideParamsBuffer.cpuAddress + 0x26E), 0u);
        EXPECT_EQ(build.encodeParamsBuffer.cpuAddress[0x189], 0);  // no compressed triangle leaves
        EXPECT_EQ(build.encodeParamsBuffer.cpuAddress[0x18C], 1);  // the header counters are copied
        EXPECT_EQ(build.encodeParamsBuffer.cpuAddress[0x193], 0);  // plain primitive leaves at generation 0
    }
}

// The types without motion transforms of their own say once per build that they ignore the motion transform type.
TEST_F(TopDownBuildTest, TheInstancePrePassDependsOnTheDescriptorType) {
    struct Case {
        uint64_t type, motion;
        uint32_t count;
        std::vector<uint32_t> firstKernels;
        size_t barriersBefore152;
        bool warns;
    };
    // The warning appears for types 1 and 3 with a nonzero motion type. Type 4 accepts one
    // silently, and type 0 with no instances stays silent because it has no pre-pass. Type 7
    // launches no pre-pass kernel but still has the barrier.
    for (const Case& c :
         {Case{1, 1, 5, {17, 152}, 1, true}, Case{3, 2, 5, {18, 152}, 1, true}, Case{0, 0, 5, {16, 152}, 1, false},
          Case{4, 1, 5, {22, 152}, 1, false}, Case{2, 0, 5, {19, 152}, 1, false}, Case{7, 0, 5, {152}, 1, false},
          Case{0, 1, 0, {152}, 0, false}}) {
        const TopDownBuild build = record(instances(c.type, c.count, c.motion));
        // Standard error is captured around the encoding alone, so a message from making the
        // record would not be taken for the expected one.
        testing::internal::CaptureStderr();
        encode(build);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.warns ? "ZVK: Motion transform type is not respected for this leaf type\n" : "")
            << c.type;
        const std::vector<uint32_t> found = kernels();
        EXPECT_EQ(std::vector<uint32_t>(found.begin(), found.begin() + c.firstKernels.size()), c.firstKernels);
        // Only barriers ahead of the first launch of kernel 152 count. One is needed to let the
        // pre-pass results be read, and with zero instances there is nothing to wait for.
        size_t barriers = 0;
        for (size_t i = 0; i < recorder.indexOf(Kind::Launch, 152); ++i)
            barriers += recorder.steps[i].kind == Kind::Barrier;
        EXPECT_EQ(barriers, c.barriersBefore152) << c.type;
    }
}

TEST_F(TopDownBuildTest, FragmentGenerationIsSizedByThePrimitives) {
    // The groups come from rounding up: 5000 primitives at 1024 threads a group need 5 groups, as
    // 4 would cover only 4096. A single primitive shrinks the group to 32 threads and the memory
    // at index 4 to 16 bytes.
    for (const auto& [primitives, threads, groups, memory4] :
         {std::tuple{1u, 32u, 1u, 16u}, {1000u, 1024u, 1u, 128u}, {5000u, 1024u, 5u, 128u}}) {
        encode(record(triangles(primitives)));
        const BuilderStep first = recorder.of(Kind::Launch)[1];
        EXPECT_EQ(first.kernel, 156u);
        EXPECT_EQ(first.threadgroup.width, threads);
        EXPECT_EQ(first.size.width, groups);
        EXPECT_EQ(recorder.of(Kind::Launch)[2].kernel, 161u);
        EXPECT_EQ(memoryAt(4), memory4);
        EXPECT_EQ(memoryAt(2), 64u);
        EXPECT_EQ(memoryAt(3), 64u);
    }
    // With no primitives the fragment kernel is not launched at all, and 152 is the first launch.
    encode(record(triangles(0)));
    EXPECT_EQ(count(156), 0u);
    EXPECT_EQ(recorder.of(Kind::Launch)[0].kernel, 152u);
}

// Depth 16, branching 8 and spatial splits: levels 0 to 4 split spatially, then the settings go up once more.
TEST_F(TopDownBuildTest, SpatialSplitsStopAtTheLevelCap) {
    BVHDescriptor descriptor = triangles(4096);
    descriptor.splitMode = kSpatialSplitMode;
    const TopDownBuild build = record(descriptor);
    encode(build);
    // A level takes three passes, the base-2 logarithm of the branching factor 8. Five spatial
    // levels make 15 launches of kernel 149, and the 15 levels left from a depth of 16 make 45 of
    // kernel 142.
    EXPECT_EQ(count(149), 5u * 3);
    EXPECT_EQ(count(142), 15u * 3);  // the depth-1 levels of the two-level rule, three passes each
    EXPECT_EQ(count(154), 1u);
    EXPECT_EQ(count(166), 1u);
    const auto settings = uploadedSettings();
    // The settings are uploaded once for the whole split phase and once more when spatial
    // splitting ends. The second block has the spatial bit cleared, so later levels do not go on
    // splitting.
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_NE(settings[0].flagsB & 0x04, 0);
    EXPECT_EQ(settings[1].flagsB & 0x0C, 0);
    // The base is read from the build's own block, so the offsets 24, 96 and 120 are checked
    // relative to the split argument area wherever the layout placed it. Kernel 166 takes its
    // arguments from the separate final area.
    const uint64_t base = loadUnaligned<uint64_t>(build.paramsBuffer.cpuAddress + TopDownParameters::kSplitArguments);
    EXPECT_EQ(recorder.steps[recorder.indexOf(Kind::Indirect, 149)].address, base + 96);
    EXPECT_EQ(recorder.steps[recorder.indexOf(Kind::Indirect, 168)].address, base + 24);
    EXPECT_EQ(recorder.steps[recorder.indexOf(Kind::Indirect, 154)].address, base + 120);
    EXPECT_EQ(recorder.steps[recorder.indexOf(Kind::Indirect, 166)].address,
              loadUnaligned<uint64_t>(build.paramsBuffer.cpuAddress + TopDownParameters::kFinalArguments));
}

// The split phase's threadgroup memory follows the splits and the motion, and its iteration block says how many levels
// and passes run: one level fewer under the two-level rule, one pass per level in the wide build.
TEST_F(TopDownBuildTest, TheSplitPhaseSizesItsMemoryAndCountsItsLevels) {
    const struct {
        bool wide;
        std::vector<std::pair<uint32_t, uint32_t>> memory;  // index, bytes, in the order they are set
        // The first row is a depth of 16 less one level with three passes. The wide row has 20
        // levels, the depth for 1000 fragments, with a single pass, because its nodes split in
        // two.
        std::array<uint16_t, 2> iterations;                 // levels, passes
    } cases[] = {
        {false, {{0, 128}, {1, 128}, {6, 1728}, {7, 384}, {8, 2112}, {9, 144}, {7, 0}, {10, 4 * 32}}, {15, 3}},
        {true, {{0, 128}, {1, 128}, {6, 1728}, {7, 0}, {8, 0}, {9, 80}}, {uint16_t(wideDepth(1000)), 1}},
    };
    for (const auto& c : cases) {
        BVHDescriptor descriptor = triangles(c.wide ? 1000 : 4096);
        if (c.wide) {
            descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
        } else {
            descriptor.splitMode = kSpatialSplitMode;
            descriptor.flags |= BVHDescriptorFlags::kMotion;
        }
        const TopDownBuild build = record(descriptor);
        encode(build);
        // The phase starts three steps ahead of kernel 151 and ends at the final split kernel,
        // which is 167 for the moving build and 166 for the other. Memory lengths set by other
        // phases are thereby left out.
        const size_t start = recorder.indexOf(Kind::Launch, 151) - 3;
        const size_t end = recorder.indexOf(Kind::Indirect, c.wide ? 166 : 167);
        std::vector<std::pair<uint32_t, uint32_t>> memory;
        for (size_t i = start; i < end; ++i)
            if (recorder.steps[i].kind == Kind::ThreadgroupMemory)
                memory.emplace_back(recorder.steps[i].kernel, recorder.steps[i].usage);
        // The order is compared as well as the sizes. In the first row index 7 is set to 384 and
        // later to 0, so looking at the last value alone would hide that it was ever used.
        EXPECT_EQ(memory, c.memory) << c.wide;
        const auto block = std::ranges::find_if(
            recorder.steps, [](const BuilderStep& step) { return step.kind == Kind::InlineBytes && step.kernel == 2; });
        ASSERT_NE(block, recorder.steps.end());
        // The block is two 16-bit counts, levels and then passes, followed by a 32-bit zero. The
        // size is asserted first because the loads below read at fixed offsets.
        ASSERT_EQ(block->bytes.size(), 8u);
        EXPECT_EQ(loadUnaligned<uint16_t>(block->bytes.data()), c.iterations[0]) << c.wide;
        EXPECT_EQ(loadUnaligned<uint16_t>(block->bytes.data() + 2), c.iterations[1]) << c.wide;
        EXPECT_EQ(loadUnaligned<uint32_t>(block->bytes.data() + 4), 0u);
    }
}

TEST_F(TopDownBuildTest, WithoutBatchingAPassSplitsWithTwoKernels) {
    BVHDescriptor descriptor = triangles(100);
    descriptor.splitMode = kSpatialSplitMode;
    // The two-level rule takes one level off, so a depth of 1 leaves 1 - 1 = 0 levels while kernel
    // 154 still runs once. A depth of 4 leaves three levels of three passes, nine launches of each
    // split kernel.
    descriptor.depthLimit = 1;
    encode(record(descriptor));
    // Depth 1 with the two-level rule runs no level.
    EXPECT_EQ(count(140), 0u);
    EXPECT_EQ(count(154), 1u);
    descriptor.depthLimit = 4;
    encode(record(descriptor));
    EXPECT_EQ(count(140), 3u * 3);
    EXPECT_EQ(count(168), 3u * 3);
    // None of the kernels of batched splitting may appear for 100 primitives.
    EXPECT_EQ(count(149) + count(143) + count(145) + count(147), 0u);
}

TEST_F(TopDownBuildTest, TheWideTreeReplacesTheHardwareEncoding) {
    BVHDescriptor descriptor = triangles(1000);
    descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
    descriptor.usage = 0;
    TopDownBuild build = record(descriptor);
    encode(build);
    std::vector<uint32_t> found = kernels();
    const auto wide = std::find(found.begin(), found.end(), 60u);
    ASSERT_NE(wide, found.end());
    // The list from kernel 60 to the end is compared whole, so no launch of another phase may
    // follow the wide tree. Kernel 182, which finishes the hardware encoding, is absent.
    EXPECT_THAT(std::vector<uint32_t>(wide, found.end()), ElementsAre(60, 171, 61, 64, 65, 66, 67));
    EXPECT_EQ(count(182), 0u);
    EXPECT_EQ(count(140), uint32_t{gbvhSettings(descriptor).depthLimit});  // one pass per level

    // The encoder reads these switches from the CPU side of the block when it encodes, so they can
    // be set after the record was made. They replace the single launches of 171 and 61 by loops
    // and add kernel 68 at the end.
    build.wideParamsBuffer.cpuAddress[WideParameters::kMultiThreadgroupScoring] = 1;
    build.wideParamsBuffer.cpuAddress[WideParameters::kMultiThreadgroupCollapse] = 1;
    build.wideParamsBuffer.cpuAddress[WideParameters::kExtraOutputPass] = 1;
    // The same record is encoded a second time without going through record, so the steps of the
    // first encoding have to be cleared by hand.
    recorder.steps.clear();
    encode(build);
    // One launch a level, 20 for 1000 fragments, whereas the loops over 63 and 172 and over 62 and
    // 173 have fixed lengths of 32 and 16.
    EXPECT_EQ(count(171), wideDepth(1000));
    EXPECT_EQ(count(63), 32u);
    EXPECT_EQ(count(172), 32u);
    EXPECT_EQ(count(62), 16u);
    EXPECT_EQ(count(173), 16u);
    EXPECT_EQ(count(61), 0u);
    EXPECT_EQ(kernels().back(), 68u);
}

// After the wide tree's output passes a primitive structure copies its per-primitive data into itself, behind a
// barrier; an instance structure copies none.
TEST_F(TopDownBuildTest, TheWideTreeCopiesPrimitiveDataOnlyForPrimitiveStructures) {
    for (const bool primitive : {true, false}) {
        BVHDescriptor descriptor = primitive ? triangles(1000) : instances(0, 1000);
        descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
        // Both forms get the same data sizes, so the copy is seen to depend on the structure being
        // a primitive one and not on the size being nonzero.
        descriptor.perPrimitiveDataSize = 64;
        descriptor.largestPerPrimitiveElementSize = 8;
        const TopDownBuild build = record(descriptor);
        encode(build);
        const std::vector<uint32_t> found = kernels();
        ASSERT_FALSE(found.empty());
        if (!primitive) {
            EXPECT_EQ(found.back(), 67u);
            continue;
        }
        EXPECT_EQ(found.back(), 128u);
        const size_t copy = recorder.indexOf(Kind::Launch, 128);
        // The copy writes into the structure that the output kernels have just filled, so the
        // barrier must directly follow kernel 67.
        EXPECT_EQ(recorder.steps[recorder.indexOf(Kind::Indirect, 67) + 1].kind, Kind::Barrier);
        const BuilderStep* output = recorder.bindingBefore(copy, 5);
        EXPECT_EQ(output->address, build.structure->backingBuffer()->gpuAddress() + build.structure->bufferOffset());
        EXPECT_EQ(output->resource, nullptr);
    }
}

// Each phase asks for its kernels before its first launch, in a fixed order, the tree's in their motion forms when the
// build moves. The split kernels that only batching, spatial or temporal splits or the two-level rule dispatch are
// asked for only when the build has them.
TEST_F(TopDownBuildTest, EachPhaseAsksForItsKernelsBeforeItsFirstLaunch) {
    const struct {
        bool wide, moving;
        // The motion forms are the next number up: 140 becomes 141, 154 becomes 155 and 166
        // becomes 167. Kernels 142, 149, 150 and 151 serve both cases.
        std::vector<uint32_t> tree;
    } cases[] = {
        {true, false, {140, 143, 145, 147, 151, 166, 168}},
        {true, true, {141, 144, 146, 148, 151, 167, 169}},
        {false, false, {140, 143, 145, 147, 149, 150, 151, 166, 168, 154, 142}},
        {false, true, {141, 144, 146, 148, 149, 150, 151, 167, 169, 155, 142}},
    };
    // All twelve are requested whichever switches the block holds, including 61 and the pairs that
    // would replace it.
    const std::vector<uint32_t> wide{60, 171, 61, 63, 172, 62, 173, 64, 65, 66, 67, 68};
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        BVHDescriptor descriptor = triangles(c.wide ? 1000 : 4096);
        if (c.wide) {
            descriptor.flags |= BVHDescriptorFlags::kSAHAwareWide;
            descriptor.usage = 0;
        } else {
            // Batching, spatial and temporal splits, and more references than an inner node holds.
            descriptor.splitMode = kSpatialSplitMode;
            descriptor.motionKeyframeCount = 3;
        }
        if (c.moving) descriptor.flags |= BVHDescriptorFlags::kMotion;
        const TopDownBuild build = record(descriptor);
        // Making a record clears the steps but not the requests, so those two lists are emptied
        // here; otherwise requests made while producing the record would shift every index.
        recorder.requested.clear();
        recorder.stepsBeforeRequest.clear();
        encode(build);
        const size_t tree = c.tree.size();
        // The list is cut at the length of the tree's part below, so the total is asserted first
        // to keep both ranges inside it.
        ASSERT_EQ(recorder.requested.size(), tree + (c.wide ? wide.size() : 0));
        EXPECT_EQ(std::vector<uint32_t>(recorder.requested.begin(), recorder.requested.begin() + long(tree)), c.tree);
        EXPECT_EQ(std::vector<uint32_t>(recorder.requested.begin() + long(tree), recorder.requested.end()),
                  c.wide ? wide : std::vector<uint32_t>{});
        const size_t treeStart = recorder.indexOf(Kind::Launch, 151) - 3;  // behind two memory lengths and a barrier
        const size_t wideStart = recorder.indexOf(Kind::Indirect, c.moving ? 167 : 166) + 1;
        for (size_t i = 0; i < recorder.requested.size(); ++i)
            EXPECT_EQ(recorder.stepsBeforeRequest[i], i < tree ? treeStart : wideStart) << recorder.requested[i];
    }
}

// 40 inner nodes: the prefix sums of levels 0 and 1 cover 1 and 8 nodes, the others 40.
TEST_F(TopDownBuildTest, TheHardwareEncodingRunsEveryLevel) {
    BVHDescriptor descriptor = triangles(41);
    descriptor.usage = BVHUsage::kRefittable;
    ASSERT_EQ(descriptor.maxInnerNodeCount(), 40u);
    const TopDownBuild build = record(descriptor);
    // The word is filled with ones beforehand so that the zero expected at the end can only come
    // from the encoding.
    storeUnaligned(build.encodeParamsBuffer.cpuAddress + 0x1DE, uint16_t{0xFFFF});
    encode(build);
    // One launch a level for a depth of 16, and two a level for kernel 179.
    EXPECT_EQ(count(24), 16u);
    EXPECT_EQ(count(26), 16u);
    EXPECT_EQ(count(27), 16u);
    EXPECT_EQ(count(179), 32u);
    std::vector<uint32_t> sums;
    for (const BuilderStep& step : recorder.of(Kind::InlineBytes))
        if (step.kernel == 7 && step.bytes.size() == 4) sums.push_back(step.bytes[0]);
    EXPECT_EQ(sums.size(), 16u);
    const std::vector<uint32_t> found = kernels();
    EXPECT_EQ(found.back(), 182u);
    // Triangles leave eight-wide leaf nodes: 2 × 224 bytes each.
    EXPECT_EQ(count(2), 1u);
    EXPECT_EQ(count(1), 1u);
    EXPECT_EQ(memoryAt(0), 1792u);
    // The threadgroup memory length and the word in the block must agree, since the encoder states
    // the same 1792 bytes in both places.
    EXPECT_EQ(loadUnaligned<uint16_t>(build.encodeParamsBuffer.cpuAddress + 0x1E0), 1792u);
    EXPECT_EQ(loadUnaligned<uint16_t>(build.encodeParamsBuffer.cpuAddress + 0x1DE), 0u);
    for (const BuilderStep& step : recorder.of(Kind::Indirect))
        if (step.kernel == 24 || step.kernel == 2) {
            EXPECT_FALSE(step.variant);
        }
}

// After the leaves: each geometry record's per-primitive stride goes to the structure's table at 0x50, then the two
// header copies, 68 words from one source and a GPU-held count of words from the other; each copy is placed by the
// word at 0x70 or 0x78 of the structure, from a zero source offset. Then kernel 182 finishes.
TEST_F(TopDownBuildTest, TheHardwareEncodingEndsWithItsHeaderCopies) {
    const TopDownBuild build = record(triangles(41));
    encode(build);
    const uint64_t o = build.structure->backingBuffer()->gpuAddress() + build.structure->bufferOffset();
    ASSERT_NE(build.sharedBuffer.gpuAddress, 0u);
    std::vector<StridedCopyParameters> copies;
    // Other inline blocks may use index 12, so the size is checked as well before the bytes are
    // read as copy parameters.
    for (const BuilderStep& step : recorder.of(Kind::InlineBytes))
        if (step.kernel == 12 && step.bytes.size() == sizeof(StridedCopyParameters))
            copies.push_back(loadUnaligned<StridedCopyParameters>(step.bytes.data()));
    ASSERT_EQ(copies.size(), 3u);
    // The second and third copies fit together: 68 words of 4 bytes are 272, or 0x110, which is
    // exactly where the third begins. They share the placement word at 0x78, so both move
    // together.
    const struct {
        uint64_t source, destination, destinationOffset;
        uint32_t sourceStride, elementSize, destinationStride;
    } expected[] = {
        {build.sharedBuffer.gpuAddress + 104, o + 0x50, o + 0x70, 144, 8, 8},
        {build.stridedCopySource1.gpuAddress, o, o + 0x78, 4, 4, 4},
        {build.stridedCopySource0.gpuAddress, o + 0x110, o + 0x78, 4, 4, 4},
    };
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(copies[i].source, expected[i].source);
        EXPECT_EQ(copies[i].destination, expected[i].destination);
        EXPECT_EQ(copies[i].destinationOffsetAddress, expected[i].destinationOffset);
        // Offsets, strides and sizes are passed as addresses, so the values are read through the
        // recorder. A zero offset still needs a readable word holding 0.
        EXPECT_EQ(recorder.read<uint64_t>(copies[i].sourceOffsetAddress), 0u);
        EXPECT_EQ(recorder.read<uint32_t>(copies[i].sourceStrideAddress), expected[i].sourceStride);
        EXPECT_EQ(recorder.read<uint32_t>(copies[i].elementSizeAddress), expected[i].elementSize);
        EXPECT_EQ(recorder.read<uint32_t>(copies[i].destinationStrideAddress), expected[i].destinationStride);
    }
    EXPECT_EQ(recorder.read<uint64_t>(copies[0].countAddress), 1u);  // the geometry count
    EXPECT_EQ(recorder.read<uint64_t>(copies[1].countAddress), 68u);
    // The count stays on the GPU, so only its address is compared. Byte 256 is word 64 of the
    // second copy's source and thus lies within the 68 words copied there.
    EXPECT_EQ(copies[2].countAddress, build.stridedCopySource1.gpuAddress + 256);

    const size_t finish = recorder.indexOf(Kind::Launch, 182);
    // The assertion keeps the lookups below within the recorded steps in case kernel 182 is not
    // found.
    ASSERT_LT(finish, recorder.steps.size());
    EXPECT_EQ(recorder.bindingBefore(finish, 5)->address, o);
    EXPECT_EQ(recorder.steps[finish - 2].kind, Kind::Barrier);
}

// Keyframed boxes take the keyframed leaf, leaf-node and level kernels under the usual root, all in their first form,
// since a primitive descriptor sets flag word bit 1.
TEST_F(TopDownBuildTest, KeyframedBoxesTakeTheKeyframedKernels) {
    BVHDescriptor descriptor = triangles(100);
    descriptor.geometryType = BVHGeometryType::MotionBoundingBoxes;
    descriptor.motionKeyframeCount = 3;
    encode(record(descriptor));
    EXPECT_EQ(count(23), 1u);
    EXPECT_EQ(count(108), 1u);
    EXPECT_EQ(count(102), 1u);
    // The keyframed level kernels run once for each of the 16 levels, and the plain ones that they
    // replace must not run at all.
    for (const uint32_t level : {112u, 113u, 114u}) EXPECT_EQ(count(level), 16u) << level;
    for (const uint32_t unkeyed : {6u, 0u, 24u, 26u, 27u}) EXPECT_EQ(count(unkeyed), 0u) << unkeyed;
    for (const BuilderStep& step : recorder.steps)
        if ((step.kind == Kind::Launch || step.kind == Kind::Indirect) && step.kernel >= 102 && step.kernel <= 114) {
            EXPECT_FALSE(step.variant) << step.kernel;
        }
}

TEST_F(TopDownBuildTest, InstanceLeavesAreChosenByTheDescriptorType) {
    TopDownBuild build = record(instances(4, 3, 1));
    // The descriptor type 4 with motion type 1 has to arrive in the block as leaf format 7. An
    // instance descriptor does not set the primitive flag, so kernels 102 and 112 take their
    // second form here, unlike the keyframed boxes above.
    encode(build);
    EXPECT_EQ(build.encodeParamsBuffer.cpuAddress[EncodeParameters::kInstanceLeafFormat], 7);
    EXPECT_EQ(count(15), 1u);
    EXPECT_EQ(count(102), 1u);
    EXPECT_EQ(count(111), 1u);
    for (const BuilderStep& step : recorder.of(Kind::Indirect))
        if (step.kernel == 102 || step.kernel == 112) {
            EXPECT_TRUE(step.variant);
        }
}

TEST_F(TopDownBuildTest, ADepthOfZeroGoesFromTheRootToTheLeaves) {
    BVHDescriptor descriptor = triangles(10);
    // The depth and the inner-node maximum are both zero, which leaves no level between the root
    // and the leaves.
    descriptor.depthLimit = 0;
    descriptor.maxPrimitivesPerInnerNode = 0;
    encode(record(descriptor));
    const std::vector<uint32_t> found = kernels();
    const auto root = std::find(found.begin(), found.end(), 23u);
    ASSERT_NE(root, found.end());
    // Kernel 2 is counted on the GPU, so 131 would stand between the two in the raw list. The
    // filtered list makes it the direct neighbour of kernel 23.
    EXPECT_EQ(*(root + 1), 2u);
}

}  // namespace
}  // namespace ZVK
