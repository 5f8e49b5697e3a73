/*
 * Records builds, refits, copies and queries through the builder's encoder on a command buffer,
 * then commits and checks the submitted commands, launches, fences and resource lists. Builds,
 * refits, copies and compacted-size queries join a batch when they are recorded, and endEncoding()
 * turns the batches into launches of the builder's compute pass. Batches are therefore inspected
 * before endEncoding(), and launches after commit(). RecordedCommandTest puts a recorder in place
 * of the pass, to see what a command declares before anything is launched. The last two tests make
 * their own command buffer, so that resource groups are set on it before the builder starts.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <functional>

#include <nuvra/nuvra.h>

#include "base/events.h"
#include "base/settings.h"
#include "command/zvka_command_buffer.h"
#include "command/zvka_resource_usage.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "hardware/zvka_compute_command.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder.h"
#include "testing/death_tests.h"
#include "testing/device_fixture.h"
#include "tests/raytracing/builder_fixtures.h"

namespace {

using Builder = ZVKW9XFamilyRayTracingGPUBuilder;
using Structure = ZVKW9XFamilyRayTracingAccelerationStructure;

// Empty on purpose: newBuilder(), structure(), commit() and the commandBuffer member are inherited
// from the shared fixture.
class GPUBuilderEncoderTest : public Testing::EncodedBuilderFixture {};

// The descriptor's flag reaches only virtualSubstreamsEnabled(). The pass itself stays serial with
// multiple substreams for both values, because the builder needs them to order its batches.
TEST_F(GPUBuilderEncoderTest, TheComputePassHasTheDevicesSubstreamsWhateverTheDescriptorSays) {
    const uint32_t substreams = device().capabilities().maximumComputeSubstreams;
    // Pins the device that the fixture gives. The test of the parked pass below expects the same
    // count of 2 in the builder's encoder.
    ASSERT_EQ(substreams, 2u);
    for (const bool enable : {false, true}) {
        const NVXAccelerationStructurePassDescriptor descriptor{.enableSubstreams = enable};
        const Ref<Builder> builder = newBuilder(&descriptor);
        EXPECT_EQ(builder->computeEncoder().dispatchType(), NVXDispatchType::Serial);
        EXPECT_TRUE(builder->impl().multipleSubstreams);
        EXPECT_EQ(builder->virtualSubstreamsEnabled(), enable);
        // Class 6 is also what the builder derives from a core count of 30, while 31 already gives
        // 7.
        EXPECT_EQ(builder->impl().gpuSizeClass, 6u);
        builder->endEncoding();
        commit();
    }
    // Without a descriptor virtual substreams are on, as if enableSubstreams had been true.
    const Ref<Builder> builder = newBuilder();
    EXPECT_TRUE(builder->virtualSubstreamsEnabled());
    builder->endEncoding();
    commit();
}

// The builder's pass has its substreams even behind a parked compute encoder without them, which it does not continue.
TEST_F(GPUBuilderEncoderTest, TheBuilderDoesNotGoOnInTheParkedPassOfAnEncoderWithoutSubstreams) {
    // A builder's command buffer, in which a plain compute encoder is then parked.
    newBuilder()->endEncoding();
    // This encoder is opened on the command buffer that newBuilder() left in the fixture, so the
    // parked pass and the next builder share one command buffer.
    commandBuffer->computeCommandEncoder()->endEncoding();
    auto builder = makeRef<Builder>();
    // The builder is initialised by hand on the existing command buffer. The parked pass has to be
    // the one it could go on in, otherwise the test would prove nothing.
    ASSERT_TRUE(builder->initWithCommandBuffer(static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer), nullptr));
    // The count shows which pass the builder got: 2 means a pass made for it, since the parked
    // encoder has no substreams to offer.
    EXPECT_EQ(static_cast<ZVKW9XFamilyComputeContext&>(builder->computeEncoder()).substreamCount(), 2u);
    builder->endEncoding();
    commit();
}

// Flushing a builder with no batches must add no launch to the pass. The test also follows the
// label, which the builder hands on to its compute encoder.
TEST_F(GPUBuilderEncoderTest, AnEncoderWithoutCommandsLaunchesNothing) {
    const Ref<Builder> builder = newBuilder();
    builder->setLabel("builds");
    EXPECT_EQ(builder->label(), "builds");
    EXPECT_EQ(builder->computeEncoder().label(), "builds");
    builder->endEncoding();
    // An ended encoder no longer knows its device, so anything needed from it has to be fetched
    // before endEncoding().
    EXPECT_EQ(builder->device(), nullptr);
    EXPECT_TRUE(commit().launches().empty());
}

TEST_F(GPUBuilderEncoderTest, CopiesAndSizesAreLaunchedAtTheEndInABuilderPass) {
    const Ref<Builder> builder = newBuilder();
    const auto a = structure(), b = structure(8192);
    const Ref<NVXBuffer> sizes = device().newBufferWithLength(256, {});
    builder->copyAccelerationStructure(a.get(), b.get());
    builder->writeCompactedAccelerationStructureSize(b.get(), sizes.get(), 16);
    // The size query reads b, which the copy writes. It cannot share the copy's batch and opens a
    // second one.
    EXPECT_EQ(builder->impl().batches().size(), 2u);
    builder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    // Two batches still make one command: they are ordered by barriers and substreams inside the
    // pass, not by separate commands.
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.body.at<uint8_t>(offsetof(ZVK::ZVKComputeCommandRec, updatesSparseMappings)), 1);
    // The single copy counts its threads on the GPU and launches indirectly; the size write is one launch.
    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 3u);
    // In launch order: the kernel that counts the threads, the copy that takes its grid from that
    // count, and the size write from the second batch. Only the middle one has an indirect
    // address.
    EXPECT_EQ(launches[0].indirectAddress, 0u);
    EXPECT_NE(launches[1].indirectAddress, 0u);
    EXPECT_EQ(launches[2].indirectAddress, 0u);
    // The kernels reach these buffers through addresses stored in records, not through bindings of
    // the buffers. They are in the command's list only if the encoder declared them.
    for (const uint64_t address :
         {a->backingBuffer()->gpuAddress(), b->backingBuffer()->gpuAddress(), sizes->gpuAddress()}) {
        EXPECT_TRUE(command.usageOf(address).has_value());
    }
}

// The arrays that a large batched copy needs are buffers the builder makes itself. Nobody else
// declares them, so an encoder that forgot to would show up as a problem of the submission.
TEST_F(GPUBuilderEncoderTest, ArraysInBuffersOfTheirOwnAreListedWithTheCommand) {
    for (const bool retains : {true, false}) {
        // Both ways of making the command buffer are tried, with retained and unretained
        // references, since the arrays must outlive the encoder in either case.
        const Ref<Builder> builder = newBuilder(nullptr, retains);
        const auto source = structure();
        std::vector<Ref<Structure>> destinations;
        // 200 copy records take 8,000 bytes, more than the data pools give for one block.
        for (int i = 0; i < 200; ++i) {
            // Every copy reads the same source and writes a structure of its own. Shared reads are
            // no conflict, so all 200 land in the first batch.
            destinations.push_back(structure(256));
            builder->copyAccelerationStructure(source.get(), destinations.back().get());
        }
        builder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, ::testing::IsEmpty()) << (retains ? "retained" : "unretained");
        // A batched copy takes up to 256 pairs per launch, so 200 fit in one. Unlike a single copy
        // it needs no counting launch before it.
        EXPECT_EQ(submission.launches().size(), 1u);
    }
}

// Fence calls are not ordered against the recorded commands: a wait holds back the whole pass and
// an update follows the whole pass.
TEST_F(GPUBuilderEncoderTest, FencesActOnTheWholePass) {
    const Ref<Builder> builder = newBuilder();
    const Ref<NVXFence> before = device().newFence(), after = device().newFence();
    const auto a = structure(), b = structure();
    builder->copyAccelerationStructure(a.get(), b.get());
    // The wait is called after the copy and still comes before it on the GPU, because the copy is
    // not launched until endEncoding().
    builder->waitForFence(before.get());
    builder->updateFence(after.get());
    builder->endEncoding();
    const Testing::Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::FenceTable& fences = submission.commands[0].fences;
    // The fence table keeps waits in two lists, as it does updates. The test asks that the fence
    // appears exactly once and leaves open in which list.
    EXPECT_EQ(fences.waitsBeforeFirst.size() + fences.waitsBeforeSecond.size(), 1u);
    EXPECT_EQ(fences.updatesAfterFirst.size() + fences.updatesAfterSecond.size(), 1u);
    // One single copy gives two launches, the thread count and the copy itself; the fences add
    // none.
    EXPECT_EQ(submission.launches().size(), 2u);
}

// Through the API's encoder alone: residency and fences land in the builder's pass, and the queries of a structure
// are encoded at once, each by its own kernel.
TEST_F(GPUBuilderEncoderTest, ResidencyFencesAndQueriesReachThePassThroughTheAPIsEncoder) {
    const Ref<Builder> builder = newBuilder();
    // From here the calls go through the public base class, so they also prove that the builder
    // overrides its methods.
    NVXAccelerationStructureCommandEncoder& encoder = *builder;
    const Ref<NVXAccelerationStructure> structure = device().newAccelerationStructureWithSize(4096);
    // The qualified call is needed because the local variable above hides the fixture's
    // structure() method.
    const Ref<NVXAccelerationStructure> hardware = this->structure();
    const Ref<NVXBuffer> out = device().newBufferWithLength(256, {}), used = device().newBufferWithLength(256, {});
    const Ref<NVXFence> before = device().newFence(), after = device().newFence();
    auto descriptor = makeRef<NVXGenericBVHStructureDescriptor>();

    encoder.waitForFence(before.get());
    encoder.updateFence(after.get());
    // No command touches this buffer. It can only be in the command's list through this
    // declaration, which is what the check after commit() relies on.
    encoder.useResource(used.get(), NVXResourceUsage::Read);
    // The two queries write into the same buffer at offsets 0 and 64. Each one is launched where
    // it is called instead of waiting in a batch for the end.
    encoder.writeAccelerationStructureSerializationData(hardware.get(), out.get(), 0);
    encoder.writeAccelerationStructureTraversalDepth(hardware.get(), out.get(), 64);
    EXPECT_TRUE(encoder.writeGenericBVHStructureSizesOfAccelerationStructure(hardware.get(), descriptor.get()));
    // A structure that the runtime made is not one the builder can read.
    EXPECT_FALSE(encoder.writeGenericBVHStructureSizesOfAccelerationStructure(structure.get(), descriptor.get()));
    // With this version the export is refused although the structure is usable. A refused call
    // encodes nothing, so the launch count at the end stays at 3.
    descriptor->version = 0x106;
    EXPECT_FALSE(encoder.writeGenericBVHStructureOfAccelerationStructure(hardware.get(), descriptor.get()));
    encoder.endEncoding();

    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.fences.waitsBeforeFirst.size() + command.fences.waitsBeforeSecond.size(), 1u);
    EXPECT_EQ(command.fences.updatesAfterFirst.size() + command.fences.updatesAfterSecond.size(), 1u);
    EXPECT_TRUE(command.usageOf(used->gpuAddress()).has_value());
    EXPECT_TRUE(command.usageOf(out->gpuAddress()).has_value());
    // Serialization data, traversal depth and the sizes of the export.
    EXPECT_EQ(submission.launches().size(), 3u);
}

// Batches hold strong references to their structures. Destroying the builder before it flushed
// them has to give those references back.
TEST_F(GPUBuilderEncoderTest, DroppingAnUnendedEncoderReleasesItsStructures) {
    Weak<Structure> source, destination;
    {
        const Ref<Builder> builder = newBuilder();
        const auto a = structure(), b = structure();
        source = a;
        destination = b;
        builder->copyAndCompactAccelerationStructure(a.get(), b.get());
        // The null destination is accepted here: such a copy declares its source for reading and
        // nothing else.
        builder->copyAccelerationStructure(b.get(), nullptr);
        // Ends the compute pass alone and not the builder, so the batches are still waiting when
        // the builder is destroyed at the end of this scope.
        builder->computeEncoder().endEncoding();
    }
    // The command buffer goes too, because a compacting copy declares the structure objects
    // themselves. A reference kept there would let lock() succeed for a reason that has nothing to
    // do with the batches.
    commandBuffer = nullptr;
    EXPECT_FALSE(source.lock());
    EXPECT_FALSE(destination.lock());
}

// A command without an object that it reads or writes would reach memory near address 0; one of another class is no
// better, since the builder cannot place its memory. Each is reported and leaves nothing behind.
TEST_F(GPUBuilderEncoderTest, CommandsWithoutTheirObjectsAreReportedAndSkipped) {
    const auto a = structure();
    const Ref<NVXAccelerationStructure> other = device().newAccelerationStructureWithSize(4096);
    // Makes sure that the rows below which pass this object exercise the wrong class and not a
    // null pointer.
    ASSERT_EQ(asHardwareStructure(other.get()), nullptr);
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(4096, {});
    const NVXAccelerationStructureDescriptor primitives;
    NVXGenericBVHStructureDescriptor generic;
    // Each row withholds exactly one object, by passing null or a structure of another class, and
    // names the word that the message must use for it. All other arguments are valid, so no other
    // check can be the one that answers.
    const struct {
        const char* missing;
        std::function<void(Builder&)> command;
    } cases[] = {
        {"acceleration structure",
         [&](Builder& b) { b.buildAccelerationStructure(nullptr, primitives, buffer.get(), 0); }},
        {"acceleration structure",
         [&](Builder& b) { b.buildAccelerationStructure(other.get(), primitives, buffer.get(), 0); }},
        {"scratch buffer", [&](Builder& b) { b.buildAccelerationStructure(a.get(), primitives, nullptr, 0); }},
        {"source structure",
         [&](Builder& b) { b.refitAccelerationStructure(nullptr, primitives, a.get(), nullptr, 0); }},
        {"destination structure",
         [&](Builder& b) { b.refitAccelerationStructure(a.get(), primitives, other.get(), nullptr, 0, 1); }},
        {"source structure", [&](Builder& b) { b.copyAccelerationStructure(nullptr, a.get()); }},
        {"destination structure", [&](Builder& b) { b.copyAccelerationStructure(a.get(), other.get()); }},
        {"destination structure", [&](Builder& b) { b.copyAndCompactAccelerationStructure(a.get(), nullptr); }},
        {"source structure", [&](Builder& b) { b.copyAndCompactAccelerationStructure(nullptr, a.get()); }},
        {"acceleration structure",
         [&](Builder& b) { b.writeCompactedAccelerationStructureSize(nullptr, buffer.get(), 0); }},
        {"buffer", [&](Builder& b) { b.writeCompactedAccelerationStructureSize(a.get(), nullptr, 8); }},
        {"buffer", [&](Builder& b) { b.serializePrimitiveAccelerationStructure(a.get(), nullptr, 0); }},
        {"acceleration structure",
         [&](Builder& b) { b.serializeInstanceAccelerationStructure(nullptr, {}, buffer.get(), 0); }},
        {"buffer", [&](Builder& b) { b.deserializePrimitiveAccelerationStructure(a.get(), nullptr, 0); }},
        {"acceleration structure",
         [&](Builder& b) { b.deserializeInstanceAccelerationStructure(other.get(), {}, buffer.get(), 0); }},
        {"buffer", [&](Builder& b) { b.writeSerializedAccelerationStructureSize(a.get(), nullptr, 0); }},
        {"serialized buffer",
         [&](Builder& b) { b.writeDeserializedAccelerationStructureSize(nullptr, 0, buffer.get(), 0); }},
        {"buffer", [&](Builder& b) { b.writeDeserializedAccelerationStructureSize(buffer.get(), 0, nullptr, 0); }},
        {"buffer", [&](Builder& b) { b.writeAccelerationStructureSerializationData(a.get(), nullptr, 0); }},
        {"acceleration structure",
         [&](Builder& b) { b.writeAccelerationStructureTraversalDepth(nullptr, buffer.get(), 0); }},
        {"descriptor",
         [&](Builder& b) { EXPECT_FALSE(b.writeGenericBVHStructureOfAccelerationStructure(a.get(), nullptr)); }},
        {"acceleration structure",
         [&](Builder& b) { EXPECT_FALSE(b.writeGenericBVHStructureSizesOfAccelerationStructure(nullptr, &generic)); }},
    };
    // A new builder for each row keeps the batch and launch checks about that one command.
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        const Ref<Builder> builder = newBuilder();
        // Capturing begins after the builder is made, so the text holds what the command itself
        // printed.
        testing::internal::CaptureStderr();
        c.command(*builder);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    testing::HasSubstr(std::string("*** no ") + c.missing +
                                       " that this encoder can use; the command is skipped"));
        // This catches a deferred command that was batched in spite of the message. Commands that
        // are encoded at once never show here; for them the launch check after commit() counts.
        EXPECT_TRUE(builder->impl().batches().empty());
        builder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_TRUE(submission.launches().empty());
        // Every command lists the null buffer, which may share an allocation with either.
        for (const Testing::Command& command : submission.commands) {
            // A buffer that is not listed counts as usage 0. The driver's own flag is masked out,
            // because the null buffer's entry may cover the same allocation; any read or write bit
            // left over would come from the skipped command.
            EXPECT_EQ(
                command.usageOf(a->backingBuffer()->gpuAddress()).value_or(0) & ~ZVK::ResourceUsage::kDriverInternal,
                0u);
            EXPECT_EQ(command.usageOf(buffer->gpuAddress()).value_or(0) & ~ZVK::ResourceUsage::kDriverInternal, 0u);
        }
    }
}

// Twelve unindexed triangles that prefer a fast build: a small build of the first variant, not paired, whose
// compaction metadata is written because the structure is not refittable.
TEST_F(GPUBuilderEncoderTest, ASmallBuildLaunchesAtTheEndAndListsItsBuffers) {
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor descriptor;
    descriptor.usage = NVXAccelerationStructureUsage::PreferFastBuild;
    descriptor.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    const Ref<Builder> builder = newBuilder();
    const auto target = structure(65536);
    const Ref<NVXBuffer> scratch = device().newBufferWithLength(65536, {});
    // The scratch offset of 256 is not 0, so that the address checks below can tell whether the
    // build respects it.
    builder->buildAccelerationStructure(*target, descriptor, *scratch, 256);
    ASSERT_EQ(builder->impl().batches().size(), 1u);
    // The index picks the variant of the small build; triangles that are not paired belong in list
    // 0.
    EXPECT_EQ(builder->impl().batches()[0].smallBuilds[0].size(), 1u);
    builder->endEncoding();

    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[0].indirectAddress, 0u);
    // The finishing kernels read their grids from the indirect records in the scratch memory.
    for (const size_t i : {1, 2}) {
        // The lower bound includes the scratch offset. A record in the first 256 bytes would lie
        // in memory the caller did not give to the build.
        EXPECT_GE(launches[i].indirectAddress, scratch->gpuAddress() + 256);
        EXPECT_LT(launches[i].indirectAddress, scratch->gpuAddress() + scratch->length());
    }
    // The two records lie side by side in scratch memory, the second 24 bytes after the first.
    EXPECT_EQ(launches[2].indirectAddress - launches[1].indirectAddress, 24u);
    const Testing::Command& command = submission.commands[0];
    // The build must list the structure it writes, its scratch memory and the vertices it reads.
    // The vertices are named only in the descriptor, so the encoder has to find them there.
    for (const uint64_t address :
         {target->backingBuffer()->gpuAddress(), scratch->gpuAddress(), vertices->gpuAddress()}) {
        EXPECT_TRUE(command.usageOf(address).has_value());
    }
}

// The build declares its memory when it is recorded and launches at the end. A pass that a full list restarts in
// between lists that memory again, so the launches never reach memory that their command does not list.
TEST_F(GPUBuilderEncoderTest, ARestartedPassListsWhatTheBuildDeclared) {
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor descriptor;
    descriptor.usage = NVXAccelerationStructureUsage::PreferFastBuild;
    descriptor.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    // The sweep over list sizes moves the point at which the list fills. With a few entries that
    // may be while the build is recorded, with more of them during the launches at the end, or not
    // at all.
    for (uint32_t entries = 10; entries <= 30; ++entries) {
        SCOPED_TRACE(entries);
        const auto target = structure(65536);
        const Ref<NVXBuffer> scratch = device().newBufferWithLength(65536, {});
        // The limit is lowered before the builder is made, so that its pass starts with the short
        // list.
        shrinkResourceList(entries);
        const Ref<Builder> builder = newBuilder();
        builder->buildAccelerationStructure(*target, descriptor, *scratch, 256);
        builder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_TRUE(submission.problems.empty());
        for (const Testing::Command& command : submission.commands) {
            // A command that was cut off before its first launch reaches no memory and need not
            // list any. Only commands that launch something are held to the rule.
            if (command.isSkipped || command.stream.launches.empty()) continue;
            EXPECT_TRUE(command.usageOf(scratch->gpuAddress()).has_value());
            EXPECT_TRUE(command.usageOf(target->backingBuffer()->gpuAddress()).has_value());
        }
    }
}

// Refittable structures take the top-down build, the others its SAH-aware wide form; both join the first batch,
// since they write different memory, and every address they reach lies in a listed allocation.
TEST_F(GPUBuilderEncoderTest, TopDownBuildsOfBothFormsCommitCleanly) {
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(1 << 16, {});
    const Ref<NVXBuffer> indices = device().newBufferWithLength(1 << 16, {});
    const Ref<Builder> builder = newBuilder();
    std::vector<Ref<Structure>> targets;
    std::vector<Ref<NVXBuffer>> scratches;
    // The usage is the only difference between the two builds. Neither asks for a fast build, and
    // both have 3,000 indexed primitives.
    for (const auto usage : {NVXAccelerationStructureUsage::Refit, NVXAccelerationStructureUsage::None}) {
        NVXAccelerationStructureDescriptor descriptor;
        descriptor.usage = usage;
        descriptor.geometryDescriptors.push_back(
            {.primitiveCount = 3000, .vertices = {vertices.get(), 0, 12}, .indices = {indices.get(), 0, 0}});
        // The vectors keep structures and scratch buffers alive until the commit. Each build also
        // gets scratch memory of its own; with shared scratch the builds would write the same
        // memory and could not share a batch.
        targets.push_back(structure(1 << 20));
        scratches.push_back(device().newBufferWithLength(1 << 20, {}));
        builder->buildAccelerationStructure(*targets.back(), descriptor, *scratches.back(), 0);
    }
    ASSERT_EQ(builder->impl().batches().size(), 1u);
    EXPECT_EQ(builder->impl().batches()[0].topDownBuilds.size(), 2u);
    builder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    // A lower bound and not an exact count: it shows that the builds were really encoded with
    // their many rounds, and does not break when one of the rounds changes.
    EXPECT_GT(submission.launches().size(), 100u);
    const Testing::Command& command = submission.commands.at(0);
    for (const auto& scratch : scratches) EXPECT_TRUE(command.usageOf(scratch->gpuAddress()).has_value());
    EXPECT_TRUE(command.usageOf(indices->gpuAddress()).has_value());
}

// The four refits vary the options and the target, and the recorded flags tell them apart. Bit 16
// appears where the target has other memory than the source, bit 2 where the options are 0, and
// bit 8 for options 2. The default options give 4 and 8 together.
TEST_F(GPUBuilderEncoderTest, RefitsAreRecordedWithTheirTargetAndFlags) {
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor primitives;
    primitives.usage = NVXAccelerationStructureUsage::Refit;
    primitives.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    const Ref<Builder> builder = newBuilder();
    const auto source = structure(), other = structure();
    auto sameMemory = makeRef<Structure>();
    // A second structure object on the source's own buffer. Its refit does not get bit 16, so what
    // counts is the memory and not the object.
    ASSERT_TRUE(sameMemory->initWithBuffer(*source->backingBuffer(), device(), 4096, 0));
    builder->refitAccelerationStructure(source.get(), primitives, other.get(), nullptr, 0);
    builder->refitAccelerationStructure(source.get(), primitives, sameMemory.get(), nullptr, 0, 0);
    builder->refitAccelerationStructure(source.get(), primitives, source.get(), nullptr, 0, 2);
    builder->refitAccelerationStructure(source.get(), primitives, other.get(), nullptr, 0, 0);

    // Batch order equals call order here. Each refit touches memory that the one before it read or
    // wrote, so each waits in a later batch than its predecessor.
    std::vector<std::pair<const Structure*, uint32_t>> recorded;
    for (const ZVK::DeferredBatch& batch : builder->impl().batches())
        for (const ZVK::Refit& refit : batch.refits) recorded.emplace_back(refit.target.get(), refit.flags);
    EXPECT_THAT(recorded, ::testing::ElementsAre(std::pair{other.get(), 4u | 8 | 16}, std::pair{sameMemory.get(), 2u},
                                                 std::pair{source.get(), 8u}, std::pair{other.get(), 2u | 16}));
    const ZVK::Refit& first = builder->impl().batches()[0].refits[0];
    // The first refit was made with default options and has a parameter block. A primitive refit
    // with options 0 gets none, which is why this one is inspected.
    ASSERT_EQ(first.parameterBuffer.length, 128u);
    EXPECT_EQ(first.parameterBuffer.cpuAddress[101], 1);
    EXPECT_EQ(first.parameterBuffer.cpuAddress[102], 1);

    // An instance refit gets its block and its arrays whatever the options, in a batch of its own.
    NVXAccelerationStructureDescriptor instances;
    instances.kind = NVXAccelerationStructureDescriptor::Kind::Instance;
    instances.instanceCount = 2;
    const size_t before = builder->impl().batches().size();
    // A null target refits the source in place. The flags below are therefore 2 alone, without bit
    // 16.
    builder->refitAccelerationStructure(other.get(), instances, nullptr, nullptr, 0, 0);
    ASSERT_EQ(builder->impl().batches().size(), before + 1);
    const ZVK::Refit& instanceRefit = builder->impl().batches().back().refits[0];
    EXPECT_TRUE(builder->impl().batches().back().stop);
    EXPECT_EQ(instanceRefit.flags, 2u);
    ASSERT_EQ(instanceRefit.parameterBuffer.length, 128u);
    ZVK::RefitParameters parameters;
    // The block is reached through a byte pointer, so it is copied out instead of being read
    // through a cast pointer.
    std::memcpy(&parameters, instanceRefit.parameterBuffer.cpuAddress, sizeof parameters);
    // The descriptor has a count of 2 but names no structures. The arrays must exist all the same.
    EXPECT_NE(parameters.instanceAddresses, 0u);
    EXPECT_NE(parameters.instanceResourceIndices, 0u);

    builder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    EXPECT_FALSE(submission.launches().empty());
}

// The two arrays of an instance refit name the instanced structures in their order: where each one's memory starts,
// and its index in the acceleration-structure table. A missing structure gives 0 in both.
TEST_F(GPUBuilderEncoderTest, AnInstanceRefitListsTheInstancedStructures) {
    const auto first = structure(), second = structure(), refitted = structure();
    // With equal indices the checks at the end could not tell whether the order of the array is
    // right.
    ASSERT_NE(first->resourceIndex(), second->resourceIndex());
    NVXAccelerationStructureDescriptor instances;
    instances.kind = NVXAccelerationStructureDescriptor::Kind::Instance;
    instances.instanceCount = 3;
    // The missing structure stands in the middle on purpose. Its zero has to keep the slot; if it
    // were left out, the second structure would move to the wrong instance.
    instances.instancedAccelerationStructures = {first.get(), nullptr, second.get()};
    const Ref<Builder> builder = newBuilder();
    builder->refitAccelerationStructure(refitted.get(), instances, nullptr, nullptr, 0);
    ZVK::RefitParameters parameters;
    // The parameters are copied before endEncoding(), because the flush empties the batches and
    // the block could no longer be found through them.
    std::memcpy(&parameters, builder->impl().batches().back().refits[0].parameterBuffer.cpuAddress, sizeof parameters);
    builder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());

    // Three instances take 3 × 8 = 24 bytes of addresses, and further down 3 × 4 = 12 bytes of
    // indices.
    const Testing::Record addresses = submission.read(parameters.instanceAddresses, 24);
    // A structure may start inside its buffer, so the expected address is the buffer's address
    // plus the structure's offset.
    EXPECT_EQ(addresses.at<uint64_t>(0), first->backingBuffer()->gpuAddress() + first->bufferOffset());
    EXPECT_EQ(addresses.at<uint64_t>(8), 0u);
    EXPECT_EQ(addresses.at<uint64_t>(16), second->backingBuffer()->gpuAddress() + second->bufferOffset());
    const Testing::Record indices = submission.read(parameters.instanceResourceIndices, 12);
    EXPECT_EQ(indices.at<uint32_t>(0), first->resourceIndex());
    EXPECT_EQ(indices.at<uint32_t>(4), 0u);
    EXPECT_EQ(indices.at<uint32_t>(8), second->resourceIndex());
}

// What the deferred commands declare when they are recorded: a plain copy and a refit the structures' buffers, a
// compacting copy the structure objects, a size query the structure's buffer and the buffer written. Nothing is
// launched before the end.
class RecordedCommandTest : public Testing::RecordedEncoderFixture {};

TEST_F(RecordedCommandTest, EachDeferredCommandDeclaresWhatItReadsAndWrites) {
    const auto a = structure(), b = structure();
    // Held as the common resource type, so that the expected lists can mix buffers and structure
    // objects.
    NVXResource* const memoryA = a->backingBuffer();
    NVXResource* const memoryB = b->backingBuffer();
    const Ref<NVXBuffer> sizes = device().newBufferWithLength(256, {});
    const NVXAccelerationStructureDescriptor primitives;
    // In the expected pairs, usage 1 is reading and 3 is reading and writing. A null target means
    // different things: the copy then declares its source alone, while the refit works in place
    // and declares the source's buffer with 3.
    const struct {
        std::function<void(Builder&)> command;
        std::vector<Declared> expected;
    } rows[] = {
        {[&](Builder& e) { e.copyAccelerationStructure(a.get(), b.get()); }, {{memoryA, 1}, {memoryB, 3}}},
        {[&](Builder& e) { e.copyAccelerationStructure(a.get(), nullptr); }, {{memoryA, 1}}},
        {[&](Builder& e) { e.copyAndCompactAccelerationStructure(a.get(), b.get()); }, {{a.get(), 1}, {b.get(), 3}}},
        {[&](Builder& e) { e.writeCompactedAccelerationStructureSize(a.get(), sizes.get(), 8); },
         {{memoryA, 1}, {sizes.get(), 3}}},
        {[&](Builder& e) { e.writeCompactedAccelerationStructureSize(a.get(), sizes.get(), 8, NVXDataType::ULong); },
         {{memoryA, 1}, {sizes.get(), 3}}},
        {[&](Builder& e) { e.refitAccelerationStructure(a.get(), primitives, b.get(), nullptr, 0, 0); },
         {{memoryA, 1}, {memoryB, 3}}},
        {[&](Builder& e) { e.refitAccelerationStructure(a.get(), primitives, nullptr, nullptr, 0); }, {{memoryA, 3}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(&row - rows);
        // All rows share one builder, whose batches pile up unflushed. Clearing the steps leaves
        // just the declarations of this row to compare.
        recorder.steps.clear();
        row.command(*builder);
        EXPECT_EQ(declared(), row.expected);
        EXPECT_TRUE(recorder.kernels().empty());
    }
}

// Tools hear of a refit that gets a parameter block, with its primitive count, and of single and compacting copies,
// with both buffers' lengths; of nothing else.
TEST_F(RecordedCommandTest, ToolsHearOfRefitsWithABlockAndOfSingleAndCompactingCopies) {
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor primitives;
    primitives.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    const auto a = structure(4096), b = structure(8192), c = structure(256);
    // The lengths are read from the buffers and not repeated from the calls above, since the
    // events report the buffers' lengths.
    const uint64_t lengthA = a->backingBuffer()->length(), lengthB = b->backingBuffer()->length(),
                   lengthC = c->backingBuffer()->length();
    Structure* sources[] = {a.get(), a.get()};
    Structure* destinations[] = {b.get(), c.get()};

    // Tracing starts after the structures exist, so that only the five commands below can be
    // heard.
    Platform::startTracing();
    // Options 0 give this refit no parameter block, so it stays silent. The next one, with options
    // 1, has a block and reports its 12 primitives.
    builder->refitAccelerationStructure(a.get(), primitives, nullptr, nullptr, 0, 0);
    builder->refitAccelerationStructure(a.get(), primitives, nullptr, nullptr, 0, 1);
    // Two pairs go out as a batched copy, which is not reported. With a count of 1 the next call
    // uses just the first pair, a to b, and is reported with the lengths of a and b.
    builder->impl().encodeCopies(sources, destinations, 2);
    builder->impl().encodeCopies(sources, destinations, 1);
    builder->impl().encodeCopyAndCompact(a.get(), c.get(), true);
    // The switch is shared by the whole process. It is turned off before the checks, so that later
    // work is not traced.
    Platform::gpuTraceSwitch = 0;

    std::vector<std::pair<uint32_t, std::array<uint64_t, 4>>> heard;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents)
        heard.emplace_back(event.code, event.arguments);
    using Heard = std::pair<uint32_t, std::array<uint64_t, 4>>;
    EXPECT_THAT(heard, ::testing::ElementsAre(Heard{0x301, {12, 0, 0, 0}}, Heard{0x302, {lengthA, lengthB, 0, 0}},
                                              Heard{0x302, {lengthA, lengthC, 0, 0}}));
}

}  // namespace

namespace {

// A structure's group is on the structure, and the build writes it through the buffer made for it: that buffer counts
// as a part of the structure, so a grouped target is reported as written where the build runs.
TEST_F(GPUBuilderEncoderTest, AGroupedTargetIsReportedWhereTheBuildRuns) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    constexpr uint16_t kNoGroup = 256;
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor descriptor;
    descriptor.usage = NVXAccelerationStructureUsage::PreferFastBuild;
    descriptor.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    const auto target = structure(65536);
    // The group is made from the structure and not from its buffer. The test depends on this,
    // since the build writes through the buffer.
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{target.get()});
    ASSERT_TRUE(group);
    const Ref<NVXBuffer> scratch = device().newBufferWithLength(65536, {});
    const Ref<NVXCommandQueue> queue = device().newCommandQueue();
    // Stored in the fixture's member, because commit() submits that command buffer.
    commandBuffer = queue->commandBuffer();
    commandBuffer->setResourceGroups(std::array{group.get()});
    const auto builder = makeRef<Builder>();
    ASSERT_TRUE(builder->initWithCommandBuffer(static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer), nullptr));
    builder->buildAccelerationStructure(*target, descriptor, *scratch, 256);
    builder->endEncoding();

    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    // The two tables run in parallel, with one group entry for every range that is written.
    EXPECT_EQ(command.resourceGroups.size(), command.writeRanges.size());
    size_t written = 0;
    for (const auto& range : command.writeRanges) {
        // The build may write other memory as well, such as its scratch buffer. Only ranges that
        // start at the target's buffer are examined.
        if (range.at<uint64_t>(0) != target->backingBuffer()->gpuAddress()) continue;
        ++written;
        EXPECT_NE(range.at<uint16_t>(22), kNoGroup);
    }
    // Without this count the loop would also pass if no range had matched.
    EXPECT_EQ(written, 1u);
}

// The command keeps a refitted structure's buffer, not the structure: when the structure goes with its group before the
// command ends, the buffer is a part of nothing any more, and the command reports neither.
TEST_F(GPUBuilderEncoderTest, AStructureThatGoesBeforeTheCommandEndsLeavesItsBufferAPartOfNothing) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXBuffer> vertices = device().newBufferWithLength(4096, {});
    NVXAccelerationStructureDescriptor descriptor;
    descriptor.geometryDescriptors.push_back({.primitiveCount = 12, .vertices = {vertices.get(), 0, 12}});
    auto target = structure(65536);
    Ref<NVXResourceGroup> group = device().newResourceGroupFromResources(std::array<NVXResource*, 1>{target.get()});
    ASSERT_TRUE(group);
    // The address is noted while the structure still exists; after the release there is no way to
    // ask for it.
    const uint64_t memory = target->backingBuffer()->gpuAddress();
    const Ref<NVXCommandQueue> queue = device().newCommandQueue();
    commandBuffer = queue->commandBuffer();
    commandBuffer->setResourceGroups(std::array{group.get()});
    const auto builder = makeRef<Builder>();
    ASSERT_TRUE(builder->initWithCommandBuffer(static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer), nullptr));
    builder->refitAccelerationStructure(target.get(), descriptor, nullptr, nullptr, 0);
    // These lines drop the test's own references. The recorded refit still holds the structure
    // until endEncoding() flushes its batch, so the structure goes during that call and before the
    // command ends.
    group = nullptr;
    target = nullptr;
    builder->endEncoding();

    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    // The buffer has to stay listed, since the launches still reach it, even though the structure
    // it belonged to is gone.
    EXPECT_TRUE(command.usageOf(memory).has_value());
    EXPECT_TRUE(command.resourceGroups.empty());
}

}  // namespace
