/*
 * Drives the builder's bottom-up encoding into a recorder and compares the recorded steps with the
 * expected kernels, launch sizes, barriers and parameter bytes. The fixture supplies the inputs:
 * geometry records and parameter blocks written straight into recorder memory, and descriptors
 * filled by hand. A test encodes triangle pairing, a medium build or small builds, then reads back
 * the steps, the bound blocks and the records that the encoder rewrote. The last two tests go in
 * through encodeBuildAndEncodeRiaBvh instead. The recorder keeps its steps between calls, so a
 * test that compares several encodes one by one clears them in between.
 */
#include <gmock/gmock.h>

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
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = BuilderStep::Kind;

class BottomUpBuildTest : public Testing::RecordedBuilderFixture {
protected:
    BottomUpBuildTest() : RecordedBuilderFixture(2, true) {}

    // Geometry records in recorder memory.
    SharedBuilderBuffer records(const std::vector<GeometryRecord>& geometries) {
        // Records lie kStride apart, the spacing that recordAt() uses as well. Filling them adds
        // no step to the recorder, so a test may still expect an empty step list afterwards.
        const InlineAllocation block =
            builder().allocateInline(static_cast<int32_t>(GeometryRecord::kStride * geometries.size()), false);
        for (size_t g = 0; g < geometries.size(); ++g)
            std::memcpy(block.cpuAddress + GeometryRecord::kStride * g, &geometries[g], sizeof(GeometryRecord));
        return block.asBuffer(GeometryRecord::kStride * geometries.size());
    }
    // The index width in bytes goes into the high four bits of the width byte: 2 gives 0x20, and
    // no indices give 0. Pairing later uses the low four bits too.
    static GeometryRecord triangles(uint32_t count, uint64_t indexAddress = 0, uint8_t indexWidth = 0) {
        GeometryRecord record{};
        record.vertexAddress = 0x10000;
        record.indexAddress = indexAddress;
        record.indexWidths = static_cast<uint8_t>(indexWidth << 4);
        record.primitiveCount = count;
        record.vertexStride = 12;
        return record;
    }
    // The largest geometry is given the full total, which is exact for one geometry and an upper
    // bound for several: pairedTriangles(3, 60) says 60 although the biggest record in that test
    // has 50.
    static BVHDescriptor pairedTriangles(uint32_t geometries, uint32_t primitives) {
        BVHDescriptor descriptor;
        descriptor.geometryType = BVHGeometryType::Triangles;
        descriptor.leafKind = BVHLeafKind::PairedTriangles;
        descriptor.flags = BVHDescriptorFlags::kPrimitive;
        descriptor.geometryCount = geometries;
        descriptor.primitiveCount = primitives;
        descriptor.largestGeometryPrimitiveCount = primitives;
        return descriptor;
    }
    // Seven different addresses, so that two members swapped by mistake show up as a wrong value.
    // The tests only compare them.
    static constexpr TrianglePairingAddresses kPairing{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000};

    // Collects the pairing parameters in the order they were bound. In a bind step the kernel
    // member holds the binding index, and pairing binds its block at index 5, so the result has
    // one entry for each geometry that was paired.
    std::vector<PairingParameters> pairingBlocks() const {
        std::vector<PairingParameters> blocks;
        for (const BuilderStep& step : recorder.of(Kind::Bind))
            if (step.kernel == 5) blocks.push_back(recorder.read<PairingParameters>(step.address));
        return blocks;
    }
    // Reads the record as it stands at the time of the call. Pairing rewrites index address and
    // widths in place, in the memory that records() filled, so the same buffer gives the input
    // before an encode and the result after it.
    GeometryRecord recordAt(const SharedBuilderBuffer& buffer, uint32_t g) const {
        GeometryRecord record;
        std::memcpy(&record, buffer.cpuAddress + GeometryRecord::kStride * g, sizeof record);
        return record;
    }

    // A bottom-up parameter block as the producer leaves it.
    BuilderBuffer parameters(uint32_t variant, uint8_t iterations, uint8_t metadata, uint64_t arguments) {
        using namespace BVHSmallBuildParams;
        const BuilderBuffer block = builder().allocateInline(kBytes, true).asBuffer(kBytes);
        // Clears the block first, so that the members not written below are zero and do not depend
        // on what the memory held.
        std::memset(block.cpuAddress, 0, kBytes);
        // This length has to come back as the threadgroup memory step of a medium build.
        const uint16_t memory = 2048;
        std::memcpy(block.cpuAddress + kThreadgroupMemoryBytes, &memory, 2);
        block.cpuAddress[kIterationCount] = iterations;
        // The variant is added to kernel 69 in a lone or a medium build, so 0, 1 and 2 give 69, 70
        // and 71. In a batch, variant 1 gives 73.
        std::memcpy(block.cpuAddress + kKernelVariant, &variant, 4);
        block.cpuAddress[kCompactionMetadata] = metadata;
        std::memcpy(block.cpuAddress + kIndirectArguments, &arguments, 8);
        return block;
    }
};

// Widths from 3 × the primitive count without indices; the input's with them. The record's byte 67 then holds the
// output width high and the former width low.
TEST_F(BottomUpBuildTest, PairedIndicesTakeTheNarrowestWidth) {
    // Three times the count bounds the index: 85 gives 255 and fits one byte, 86 gives 258 and
    // needs two, 21846 gives 65538 and needs three, 5592406 gives 16777218 and needs four. Ten
    // triangles would fit one byte, but with indices of two or four bytes they keep that width.
    struct Case {
        uint32_t count;
        uint8_t inputWidth;
        uint32_t width;
        uint8_t widths;
    };
    for (const Case& c :
         {Case{85, 0, 1, 0x10}, Case{86, 0, 2, 0x20}, Case{21846, 0, 3, 0x30}, Case{5592406, 0, 4, 0x40},
          Case{10, 0, 1, 0x10}, Case{10, 2, 2, 0x22}, Case{10, 4, 4, 0x44}}) {
        // Without this, pairingBlocks() would also return the blocks of the earlier cases.
        recorder.steps.clear();
        const SharedBuilderBuffer buffer = records({triangles(c.count, c.inputWidth ? 0x9000 : 0, c.inputWidth)});
        builder().encodeTrianglePairingForBvh(pairedTriangles(1, c.count), buffer, false, kPairing);
        const auto blocks = pairingBlocks();
        ASSERT_EQ(blocks.size(), 1u) << c.count;
        EXPECT_EQ(blocks[0].outputIndexWidth, c.width) << c.count;
        EXPECT_EQ(blocks[0].inputIndexWidth, c.inputWidth) << c.count;
        EXPECT_EQ(recordAt(buffer, 0).indexWidths, c.widths) << c.count;
        // The record now points at the paired indices. The address it had before moves to
        // unpairedIndexAddress, which is zero when the input had no indices.
        EXPECT_EQ(recordAt(buffer, 0).indexAddress, kPairing.pairedIndices);
        EXPECT_EQ(recordAt(buffer, 0).unpairedIndexAddress, c.inputWidth ? 0x9000u : 0u);
    }
}

TEST_F(BottomUpBuildTest, GeometriesArePairedOneAfterTheOtherAndEmptyOnesAreSkipped) {
    // The middle geometry has no primitives but does carry an index address and a width, so that a
    // rewrite of its record would be noticed.
    const SharedBuilderBuffer buffer = records({triangles(10), triangles(0, 0x8000, 2), triangles(50)});
    builder().encodeTrianglePairingForBvh(pairedTriangles(3, 60), buffer, true, kPairing);
    // Two kernels for each geometry that has primitives, and none for the empty one.
    EXPECT_THAT(recorder.kernels(), ElementsAre(135, 137, 135, 137));
    const auto blocks = pairingBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].outputOffset, 0u);
    // Ten triangles take four one-byte indices each, and the next geometry starts at the following
    // multiple of 32.
    EXPECT_EQ(blocks[1].outputOffset, 64u);  // 40 bytes padded to 32
    // The primitive offset sums the primitives of the geometries before, to which the empty one
    // adds nothing. The geometry index still counts it, so it stays the position of the record in
    // the buffer.
    EXPECT_EQ(blocks[1].primitiveOffset, 10u);
    EXPECT_EQ(blocks[1].geometryIndex, 2u);
    EXPECT_EQ(recordAt(buffer, 2).indexAddress, kPairing.pairedIndices + 64);
    EXPECT_EQ(recordAt(buffer, 1).indexAddress, 0x8000u);
    EXPECT_EQ(recordAt(buffer, 1).indexWidths, 0x20);
    for (const PairingParameters& block : blocks) {
        EXPECT_EQ(block.areaA, kPairing.a);
        EXPECT_EQ(block.areaB, kPairing.b);
        EXPECT_EQ(block.areaE, kPairing.e);
        EXPECT_EQ(block.perGeometryWords, kPairing.perGeometryWords);
        // The third argument of the encode call, true here, has to reach both members.
        EXPECT_EQ(block.motionOrRefit, 1);
        EXPECT_EQ(block.motionOrRefitAgain, 1);
        EXPECT_EQ(block.primitivesPerThreadgroup, 32u);
        // The counter has to start at zero, in memory that the recorder has marked as writable.
        EXPECT_EQ(recorder.read<uint32_t>(block.pairCounterAddress), 0u);
        EXPECT_TRUE(recorder.writable.at(block.pairCounterAddress));
    }
    // The count block holds the geometry's primitives.
    const auto counts = recorder.of(Kind::InlineBytes);
    ASSERT_EQ(counts.size(), 2u);
    // The count is 50 in little-endian order, and the upper four of the eight bytes stay zero.
    EXPECT_EQ(counts[1].bytes, (std::vector<uint8_t>{50, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BottomUpBuildTest, LargeGeometriesPairInWideThreadgroups) {
    recorder.maxThreads = 768;
    // One count just below the switch to kernel 138 and one right at it. Below it, 8191 triangles
    // round up to 8192 threads in groups of 32, one thread for each triangle. At 8192, a group of
    // 32 threads covers 1024 triangles, so 8192 / 1024 = 8 groups make a grid of 256 threads.
    for (const auto& [count, kernel, grid, span] :
         {std::tuple{8191u, 137u, 8192u, 32u}, std::tuple{8192u, 138u, 256u, 1024u}}) {
        recorder.steps.clear();
        builder().encodeTrianglePairingForBvh(pairedTriangles(1, count), records({triangles(count)}), false, kPairing);
        const auto launches = recorder.of(Kind::Launch);
        ASSERT_EQ(launches.size(), 2u);
        EXPECT_EQ(launches[0].size.width, (count + 31) / 32 * 32);
        // The first kernel takes the 768 threads set above as its threadgroup width, while the
        // second stays at 32 in both cases.
        EXPECT_EQ(launches[0].threadgroup.width, 768u);
        EXPECT_EQ(launches[1].kernel, kernel);
        EXPECT_EQ(launches[1].size.width, grid);
        EXPECT_EQ(launches[1].threadgroup.width, 32u);
        EXPECT_EQ(pairingBlocks()[0].primitivesPerThreadgroup, span);
        EXPECT_EQ(pairingBlocks()[0].motionOrRefit, 0);
    }
}

TEST_F(BottomUpBuildTest, OnlyTriangleDescriptorsWithGeometryArePaired) {
    // First a box geometry, then a descriptor without geometries. The second call still passes a
    // filled record, so it is the count in the descriptor that has to stop the encoder.
    BVHDescriptor boxes = pairedTriangles(1, 10);
    boxes.geometryType = BVHGeometryType::BoundingBoxes;
    builder().encodeTrianglePairingForBvh(boxes, records({triangles(10)}), false, kPairing);
    builder().encodeTrianglePairingForBvh(pairedTriangles(0, 0), records({triangles(10)}), false, kPairing);
    EXPECT_TRUE(recorder.steps.empty());
}

// The offsets of the 64-bit output stay apart beyond 2^28 triangles, where 32 bits would wrap.
TEST_F(BottomUpBuildTest, OutputOffsetsDoNotWrapForHugeGeometries) {
    // Four indices of four bytes make 16 bytes for a triangle, so the second geometry starts at 16
    // × (2^28 + 8) = 2^32 + 128. That is a multiple of 32 already and gets no padding. Held in 32
    // bits it would come out as 128, inside the output of the first geometry.
    const uint32_t huge = (1u << 28) + 8;
    builder().encodeTrianglePairingForBvh(pairedTriangles(2, 2 * huge),
                                          records({triangles(huge, 0x9000, 4), triangles(8)}), false, kPairing);
    const auto blocks = pairingBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].outputOffset, 16 * uint64_t{huge});
}

// The empty braces leave their members value-initialized, the pairing addresses among them, and a
// test that needs those sets them afterwards. The structure is moved in, so the build holds a
// reference of its own.
MediumBuild medium(const BuilderBuffer& parameters, const BVHDescriptor& descriptor, Ref<GPUStructure> structure,
                   const SharedBuilderBuffer& resources) {
    return {parameters, {}, descriptor, std::move(structure), resources, {}, {0x50000, nullptr, 1 << 20, nullptr}};
}

// Every launch after the first three is indirect, from the argument records at A + 24 × k.
TEST_F(BottomUpBuildTest, AMediumBuildLaunchesItsChainWithBarriersBetween) {
    constexpr uint64_t kArguments = 0x60000;
    BVHDescriptor descriptor = pairedTriangles(1, 4097);
    // Single leaves need no pairing, so the chain starts with kernel 77 and not with 135.
    descriptor.leafKind = BVHLeafKind::Single;
    // Gives the build per-primitive data, which adds the copy by kernel 128 at the end of the
    // chain.
    descriptor.perPrimitiveDataSize = 64;
    descriptor.largestGeometryPrimitiveCount = 4097;
    descriptor.usage = BVHUsage::kRefittable;  // so that the data goes through the one copy kernel
    const auto target = structure();
    MediumBuild build = medium(parameters(1, 2, 1, kArguments), descriptor, target, records({triangles(4097)}));
    builder().encodeBuildMediumBVHs({&build, 1});

    // The group 86, 88, 90, 89 runs once for each of the two iterations, with 87 between the
    // rounds. Variant 1 selects kernel 70, the metadata byte adds 75 and the per-primitive data
    // adds 128.
    EXPECT_THAT(recorder.kernels(),
                ElementsAre(77, 79, 91, 92, 86, 88, 90, 89, 87, 86, 88, 90, 89, 95, 94, 78, 70, 85, 76, 75, 128));
    const auto launches = recorder.of(Kind::Launch);
    // Each size is 4097 rounded up: to five threadgroups of 1024 primitives, then to 17 × 256 =
    // 4352, then to 5 × 1024 = 5120.
    EXPECT_EQ(launches[0].size.width, 5u);
    EXPECT_EQ(launches[0].grid, LaunchGrid::Threadgroups);
    EXPECT_EQ(launches[1].size.width, 4352u);
    EXPECT_EQ(launches[2].size.width, 5120u);
    std::vector<uint64_t> records;
    for (const BuilderStep& step : recorder.of(Kind::Indirect)) {
        // An argument record has 24 bytes, so the quotient is its number. The arguments are named
        // by GPU address alone, without a resource object. The second iteration reads records 3,
        // 5, 6 and 7 again, and record 4 belongs to the kernel between the rounds.
        records.push_back((step.address - kArguments) / 24);
        EXPECT_EQ(step.resource, nullptr);
    }
    EXPECT_THAT(records, ElementsAre(2, 3, 5, 6, 7, 4, 3, 5, 6, 7, 10, 9, 13, 12, 11, 0, 1));
    // A barrier follows every kernel but the last two before the data copy, which has its own.
    std::vector<Kind> tail;
    // Starts at the indirect launch of kernel 85 and runs to the end of the encoding, so the tail
    // covers kernels 85, 76, 75 and the copy.
    for (size_t i = recorder.indexOf(Kind::Indirect, 85); i < recorder.steps.size(); ++i)
        tail.push_back(recorder.steps[i].kind);
    EXPECT_THAT(tail, ElementsAre(Kind::Indirect, Kind::ThreadgroupMemory, Kind::Barrier, Kind::Indirect, Kind::Barrier,
                                  Kind::Indirect, Kind::Barrier, Kind::Bind, Kind::Bind, Kind::Launch));
    // The length that parameters() stored in the block.
    EXPECT_EQ(recorder.of(Kind::ThreadgroupMemory)[0].usage, 2048u);
}

TEST_F(BottomUpBuildTest, AMediumBuildOfFewPrimitivesWithoutMetadataOrData) {
    for (const uint32_t primitives : {0u, 1u, 4096u}) {
        recorder.steps.clear();
        BVHDescriptor descriptor = pairedTriangles(1, primitives);
        // Instances are not paired, so the paired leaf kind from the helper adds no kernels in
        // front.
        descriptor.geometryType = BVHGeometryType::Instances;
        MediumBuild build = medium(parameters(0, 1, 0, 0x60000), descriptor, structure(), records({triangles(0)}));
        builder().encodeBuildMediumBVHs({&build, 1});
        EXPECT_THAT(recorder.kernels(), ElementsAre(77, 79, 91, 92, 86, 88, 90, 89, 95, 94, 78, 69, 85, 76));
        // Four threadgroups are the minimum, even for no primitives at all, and 4097 is the first
        // count to get five. The second launch has no such minimum: 0 stays 0, 1 becomes 256 and
        // 4096 is a multiple of 256 already.
        EXPECT_EQ(recorder.of(Kind::Launch)[0].size.width, 4u);
        EXPECT_EQ(recorder.of(Kind::Launch)[1].size.width, primitives == 4096 ? 4096u : primitives ? 256u : 0u);
        // Without data to copy, the encoding ends with the launch of kernel 76 and no barrier
        // follows it.
        EXPECT_EQ(recorder.steps.back().kind, Kind::Indirect);
    }
}

TEST_F(BottomUpBuildTest, AMediumBuildPairsFirst) {
    BVHDescriptor descriptor = pairedTriangles(1, 20);
    MediumBuild build = medium(parameters(0, 1, 0, 0x60000), descriptor, structure(), records({triangles(20)}));
    build.pairingAddresses = kPairing;
    builder().encodeBuildMediumBVHs({&build, 1});
    const std::vector<uint32_t> kernels = recorder.kernels();
    EXPECT_THAT(std::vector<uint32_t>(kernels.begin(), kernels.begin() + 3), ElementsAre(135, 137, 77));
    const size_t bind = recorder.indexOf(Kind::Bind, 7);
    // The build reads what the pairing kernels wrote, so a barrier has to stand right before the
    // build's first step, which binds its parameter block at index 7.
    EXPECT_EQ(recorder.steps[bind - 1].kind, Kind::Barrier);
    EXPECT_EQ(recorder.steps[bind].address, build.paramsBuffer.gpuAddress);
}

// The counterpart of medium() for small builds, with one more member left empty before the
// descriptor.
SmallBuild small(const BuilderBuffer& parameters, const BVHDescriptor& descriptor, Ref<GPUStructure> structure,
                 const SharedBuilderBuffer& resources) {
    return {parameters, {}, {}, descriptor, std::move(structure), resources, {}, {0x50000, nullptr, 1 << 20, nullptr}};
}

TEST_F(BottomUpBuildTest, SmallBuildsAloneEachTakeAThreadgroup) {
    BVHDescriptor descriptor = pairedTriangles(1, 30);
    descriptor.leafKind = BVHLeafKind::Single;
    std::vector<SmallBuild> builds;
    // One build of each variant, with metadata for variant 1 alone, so kernel 75 appears once,
    // right after the 76 of that build.
    for (uint32_t variant = 0; variant < 3; ++variant)
        builds.push_back(
            small(parameters(variant, 1, variant == 1, 0x60000), descriptor, structure(), records({triangles(30)})));
    builder().encodeBuildSmallBVHs(builds, SmallBuildPipelineConfig::Single);
    EXPECT_THAT(recorder.kernels(), ElementsAre(69, 76, 70, 76, 75, 71, 76));
    // Three builds need two new substreams to separate them. The lone build further down needs
    // none.
    EXPECT_EQ(recorder.of(Kind::NextVirtual).size(), 2u);
    // The finishing kernels 76 and 75 are launched indirectly, so this loop sees just the three
    // build kernels, each with one threadgroup.
    for (const BuilderStep& launch : recorder.of(Kind::Launch)) {
        EXPECT_EQ(launch.grid, LaunchGrid::Threadgroups);
        EXPECT_EQ(launch.size.width, 1u);
        EXPECT_EQ(launch.threadgroup.width, 512u);
    }

    recorder.steps.clear();
    builder().encodeBuildSmallBVHs({builds.data(), 1}, SmallBuildPipelineConfig::Small);
    EXPECT_THAT(recorder.kernels(), ElementsAre(69, 76));
    EXPECT_TRUE(recorder.of(Kind::NextVirtual).empty());
}

// A kernel that cannot be made ends the process before any of the work that needs it has been encoded.
TEST_F(BottomUpBuildTest, EveryKernelIsAskedForBeforeAnythingIsEncoded) {
    BVHDescriptor descriptor = pairedTriangles(1, 30);
    descriptor.leafKind = BVHLeafKind::Single;
    const auto build = [&] {
        return small(parameters(0, 1, 0, 0x60000), descriptor, structure(), records({triangles(30)}));
    };
    // With no build or one, the single kernels are requested under the Small configuration. With
    // two builds the configuration decides between the single and the batched set.
    std::vector<SmallBuild> one{build()}, two{build(), build()};
    // The kernels of all three variants are requested, together with 76 and 75, although the
    // builds here are all of variant 0 and ask for no metadata.
    const std::vector<uint32_t> single{69, 70, 71, 76, 75}, batched{72, 73, 74, 76, 75};
    const struct {
        std::span<SmallBuild> builds;
        SmallBuildPipelineConfig config;
        const std::vector<uint32_t>& requested;
    } cases[] = {
        {{}, SmallBuildPipelineConfig::Small, single},
        {one, SmallBuildPipelineConfig::Small, single},
        {two, SmallBuildPipelineConfig::Single, single},
        {two, SmallBuildPipelineConfig::Largest, batched},
    };
    for (const auto& c : cases) {
        // All three lists are cleared, so that neither steps nor requests of one case count in the
        // next.
        recorder.steps.clear();
        recorder.requested.clear();
        recorder.stepsBeforeRequest.clear();
        builder().encodeBuildSmallBVHs(c.builds, c.config);
        EXPECT_EQ(recorder.requested, c.requested) << c.builds.size();
        EXPECT_THAT(recorder.stepsBeforeRequest, Each(0u));
    }

    recorder.steps.clear();
    recorder.requested.clear();
    recorder.stepsBeforeRequest.clear();
    MediumBuild mediumBuild = medium(parameters(1, 2, 1, 0x60000), descriptor, structure(), records({triangles(30)}));
    builder().encodeBuildMediumBVHs({&mediumBuild, 1});
    // The medium set is not limited to the variant in use either: 69 and 71 are requested although
    // this build launches 70.
    EXPECT_THAT(recorder.requested,
                ElementsAre(69, 70, 71, 75, 76, 77, 78, 79, 85, 86, 87, 88, 89, 90, 91, 92, 94, 95));
    EXPECT_THAT(recorder.stepsBeforeRequest, Each(0u));
}

// Pairings each in a substream of their own, the batched build behind all of them, and each finishing pass behind it.
TEST_F(BottomUpBuildTest, SmallBuildsOfAVariantShareOneDispatch) {
    const BVHDescriptor paired = pairedTriangles(1, 30);
    BVHDescriptor instances = paired;
    instances.geometryType = BVHGeometryType::Instances;
    // Both builds have variant 1, so one launch of kernel 73 can serve them. Only the triangles
    // are paired. The argument addresses differ, to tell the two finishing passes apart.
    std::vector<SmallBuild> builds{small(parameters(1, 1, 0, 0x60000), paired, structure(), records({triangles(30)})),
                                   small(parameters(1, 1, 0, 0x70000), instances, structure(), records({}))};
    builder().encodeBuildSmallBVHs(builds, SmallBuildPipelineConfig::Larger);
    EXPECT_THAT(recorder.kernels(), ElementsAre(135, 137, 73, 76, 76));

    std::vector<std::pair<Kind, uint32_t>> substreams;
    // In these steps the kernel member holds the number of the substream.
    for (const BuilderStep& step : recorder.steps)
        if (step.kind == Kind::NextVirtual || step.kind == Kind::WaitVirtual)
            substreams.emplace_back(step.kind, step.kernel);
    // Substreams 1 and 2 are for the pairings, one for each build, although the instances encode
    // nothing in theirs. Substream 3 waits for both and holds the batch. Substreams 4 and 5 each
    // wait for 3 but not for each other, so the finishing passes may overlap.
    EXPECT_THAT(substreams, ElementsAre(std::pair{Kind::NextVirtual, 1u}, std::pair{Kind::NextVirtual, 2u},
                                        std::pair{Kind::NextVirtual, 3u}, std::pair{Kind::WaitVirtual, 1u},
                                        std::pair{Kind::WaitVirtual, 2u}, std::pair{Kind::NextVirtual, 4u},
                                        std::pair{Kind::WaitVirtual, 3u}, std::pair{Kind::NextVirtual, 5u},
                                        std::pair{Kind::WaitVirtual, 3u}));
    // The last inline bytes are the header of the batch at index 7, as the count of the pairing
    // comes earlier. Its first eight bytes are the address of an array with one parameter block
    // address for each build, and the next four are the number of builds.
    const BuilderStep header = recorder.of(Kind::InlineBytes).back();
    ASSERT_EQ(header.kernel, 7u);
    ASSERT_EQ(header.bytes.size(), 16u);
    uint64_t array;
    uint32_t count;
    std::memcpy(&array, header.bytes.data(), 8);
    std::memcpy(&count, header.bytes.data() + 8, 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(recorder.read<uint64_t>(array), builds[0].paramsBuffer.gpuAddress);
    EXPECT_EQ(recorder.read<uint64_t>(array + 8), builds[1].paramsBuffer.gpuAddress);
    EXPECT_TRUE(recorder.writable.at(array));
    const BuilderStep launch = recorder.of(Kind::Launch).back();
    EXPECT_EQ(launch.size.width, 2u);
    EXPECT_EQ(launch.threadgroup.width, 512u);
    // Each finishing pass binds its own block and reads its own arguments.
    const auto finishing = recorder.of(Kind::Indirect);
    EXPECT_EQ(finishing[0].address, 0x60000u);
    EXPECT_EQ(finishing[1].address, 0x70000u);
}

// A builder that did not defer would encode a small build where it is made, by itself and in no batch.
TEST_F(BottomUpBuildTest, WithoutDeferringTheProducerEncodesASmallBuildAtOnce) {
    builder().defers = false;
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor api;
    api.usage = NVXAccelerationStructureUsage::PreferFastBuild;
    api.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    const BVHDescriptor descriptor(0, api, false);
    // Twelve triangles have to select the small method, or the expectations below would say
    // nothing about small builds.
    ASSERT_EQ(descriptor.buildMethod, BVHBuildMethod::Small);
    ScratchAllocator allocator{0, 1 << 20, 0};
    const PLOCScratchLayout layout = builder().allocatePLOCScratch(descriptor, allocator);
    const auto target = structure(1 << 16);
    builder().encodeBuildAndEncodeRiaBvh(descriptor, allocator, layout, *target, api,
                                         {0x900000, nullptr, 1 << 20, nullptr}, 0x100);
    EXPECT_TRUE(builder().batches().empty());
    EXPECT_THAT(recorder.requested, ElementsAre(69, 70, 71, 76, 75));
    const std::vector<uint32_t> kernels = recorder.kernels();
    // Counted and not listed in order, so that other kernels encoded by the producer do not matter
    // here.
    EXPECT_EQ(std::ranges::count(kernels, 69u), 1);
    EXPECT_EQ(std::ranges::count(kernels, 76u), 1);
    EXPECT_TRUE(recorder.of(Kind::NextVirtual).empty());
}

// Through the producer: a paired, indexed medium build gets its parameter block, its records and its batch.
TEST_F(BottomUpBuildTest, TheProducerRecordsAMediumBuild) {
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> indices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor api;
    api.usage = NVXAccelerationStructureUsage::PreferFastBuild;
    // With 600 triangles the descriptor selects the medium method, where 12 gave the small one.
    // The vertex offset of 16 and the 3-byte elements at a stride of 4 make sure that offset, size
    // and stride can be told apart in the record.
    api.geometryDescriptors.push_back({.primitiveCount = 600,
                                       .vertices = {vertices.get(), 16, 12},
                                       .indices = {indices.get(), 0, 0},
                                       .indexType = NVXIndexType::UInt16,
                                       .primitiveData = {vertices.get(), 0, 4},
                                       .primitiveDataElementSize = 3});
    const BVHDescriptor descriptor(0, api, false);
    ASSERT_EQ(descriptor.buildMethod, BVHBuildMethod::Medium);
    ASSERT_EQ(descriptor.leafKind, BVHLeafKind::PairedTriangles);
    ScratchAllocator allocator{0, 1 << 20, 0};
    const PLOCScratchLayout layout = builder().allocatePLOCScratch(descriptor, allocator);
    const auto target = structure(1 << 16);
    // The scratch address 0x900000 plus the offset 0x100 gives 0x900100, the base to which the
    // layout offsets below are added.
    builder().encodeBuildAndEncodeRiaBvh(descriptor, allocator, layout, *target, api,
                                         {0x900000, nullptr, 1 << 20, nullptr}, 0x100);
    // The builder defers here, so the build waits in a batch and can be inspected before its
    // kernels are encoded.
    ASSERT_EQ(builder().batches().size(), 1u);
    const auto& builds = builder().batches()[0].mediumBuilds;
    ASSERT_EQ(builds.size(), 1u);
    const MediumBuild& build = builds[0];
    EXPECT_EQ(build.structure.get(), target.get());
    EXPECT_EQ(build.scratch.gpuAddress, 0x900100u);
    const uint8_t* block = build.paramsBuffer.cpuAddress;
    EXPECT_EQ(loadUnaligned<uint64_t>(block + BVHSmallBuildParams::kIndirectArguments),
              0x900100 + layout.indirectArguments.offset);
    // Fourteen records, numbered 0 to 13. The highest one read in the chain of a medium build is
    // 13.
    EXPECT_EQ(loadUnaligned<uint16_t>(block + BVHSmallBuildParams::kIndirectArgumentCount), 14u);
    EXPECT_EQ(build.pairingAddresses.a, 0x900100 + layout.pairing->a.offset);
    EXPECT_EQ(build.pairingAddresses.pairedIndices, 0x900100 + layout.pairing->pairedIndices.offset);
    EXPECT_EQ(recorder.read<uint32_t>(build.pairingAddresses.perGeometryWords), 0u);

    const GeometryRecord record = recordAt(build.sharedBuffer, 0);
    EXPECT_EQ(record.vertexAddress, vertices->gpuAddress() + 16);
    EXPECT_EQ(record.vertexStride, 12u);
    // Pairing has not been encoded yet, so the record still holds the index address of the input
    // and 0x20 for two-byte indices. Pairing would turn that byte into 0x22.
    EXPECT_EQ(record.indexAddress, indices->gpuAddress());
    EXPECT_EQ(record.indexWidths, 0x20);
    EXPECT_EQ(record.primitiveCount, 600u);
    EXPECT_EQ(record.perPrimitiveDestinationStride, 4u);
    EXPECT_EQ(record.perPrimitiveElementSize, 3u);
    EXPECT_EQ(record.perPrimitiveSourceStride, 4u);
    std::vector<NVXResource*> listed;
    // The record holds plain GPU addresses, so the vertex and index buffers themselves have to be
    // added to the resource lists separately.
    for (const BuilderStep& step : recorder.of(Kind::AddToLists)) listed.push_back(step.object);
    EXPECT_THAT(listed, ::testing::Contains(vertices.get()));
    EXPECT_THAT(listed, ::testing::Contains(indices.get()));
}

}  // namespace
}  // namespace ZVK
