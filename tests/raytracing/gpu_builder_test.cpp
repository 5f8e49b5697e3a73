/*
 * Runs the builder against a recorder that takes the place of a compute pass: binds, launches,
 * barriers and substream calls become entries in recorder.steps, and inline memory can be read
 * back by address. getBatchForCommand() puts a command into the earliest batch it can join without
 * a conflict, and flush() turns the batches into steps and empties them. A test finds a launch by
 * its kernel number and looks back from there with bindingBefore() for what the launch was given.
 * Steps pile up, so tests that encode repeatedly clear them or search onwards. The last tests
 * check sizes and scratch layouts, which are plain arithmetic.
 */
#include <gmock/gmock.h>

#include <nuvra/data_type.h>
#include <nuvra/device.h>

#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "testing/device_fixture.h"
#include "tests/raytracing/builder_fixtures.h"

namespace ZVK {
namespace {

using Testing::BuilderStep;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = BuilderStep::Kind;

// Gives the recorder two substreams unless a derived fixture asks for another number. With two,
// the builder has to select, signal and wait between batches.
class GPUBuilderTest : public Testing::RecordedBuilderFixture {
protected:
    explicit GPUBuilderTest(uint32_t substreams = 2) : RecordedBuilderFixture(substreams) {}

    static uint64_t addressOf(const GPUStructure& structure) { return structure.backingBuffer()->gpuAddress(); }

    // Does by hand what a deferred copy does. Both lists must grow together, because entry i of
    // the one is paired with entry i of the other, and each entry holds a reference that keeps its
    // structure alive until the flush.
    void copy(GPUStructure& source, GPUStructure& destination) {
        DeferredBatch& batch =
            builder().getBatchForCommand(BVHCommandType::Copy, &source, &destination, {}, false, false);
        batch.copySources.emplace_back(&source);
        batch.copyDestinations.emplace_back(&destination);
    }

    // The order of the steps without their contents, for tests that check a whole sequence.
    std::vector<Kind> kinds() const {
        std::vector<Kind> found;
        for (const BuilderStep& step : recorder.steps) found.push_back(step.kind);
        return found;
    }
};

// With no substreams the builder cannot select or synchronise any and has to order its batches
// without them.
class SingleSubstreamBuilderTest : public GPUBuilderTest {
protected:
    SingleSubstreamBuilderTest() : GPUBuilderTest(0) {}
};

// Batches

TEST_F(GPUBuilderTest, DependentCommandsWaitForTheBatchBeforeAndUnrelatedOnesJoinTheFirst) {
    const auto a = structure(), b = structure(), c = structure(), d = structure(), e = structure();
    const Ref<NVXBuffer> sizes = device().newBufferWithLength(64, {});
    // The placement goes like this: a to b opens batch 0. The query and the compacting copy both
    // read b and go to batch 1, where two reads do not disturb each other. The copy from d to e
    // has nothing in common with batch 0 and joins it, although it was recorded last.
    copy(*a, *b);
    builder().encodeWriteCompactedSize(*b, sizes->gpuAddress(), 8, NVXDataType::UInt);
    builder().encodeCopyAndCompact(b.get(), c.get(), false);
    copy(*d, *e);
    ASSERT_EQ(builder().batches().size(), 2u);
    EXPECT_EQ(builder().batches()[0].copySources.size(), 2u);
    EXPECT_EQ(builder().batches()[1].compactedSizeWrites.size(), 1u);
    EXPECT_EQ(builder().batches()[1].copyAndCompacts.size(), 1u);
    EXPECT_TRUE(recorder.kernels().empty()) << "nothing is launched before the flush";

    builder().flush();
    EXPECT_TRUE(builder().batches().empty());
    // Kernel 124 copies both pairs of batch 0 in one launch. In batch 1 the compacting copy (58
    // prepares, 57 copies) goes before the size write (59), though the query was recorded first: a
    // batch is encoded by kind and not by call order.
    EXPECT_THAT(recorder.kernels(), ElementsAre(124, 58, 57, 59));
    // Keeps just the substream steps. For a select the number is the substream, for a signal or
    // wait the progress value; virtual substreams have none and are given 0, so that the pairs can
    // be compared.
    const auto substreamSteps = [&] {
        std::vector<std::pair<Kind, uint32_t>> found;
        for (const BuilderStep& step : recorder.steps) {
            if (step.kind == Kind::Select || step.kind == Kind::Signal || step.kind == Kind::Wait ||
                step.kind == Kind::BeginVirtual || step.kind == Kind::NextVirtual || step.kind == Kind::EndVirtual) {
                found.emplace_back(step.kind, step.kind == Kind::BeginVirtual || step.kind == Kind::NextVirtual ||
                                                      step.kind == Kind::EndVirtual
                                                  ? 0
                                                  : step.kernel);
            }
        }
        return found;
    }();
    // Batch 0 runs in substream 1, which then signals value 0. Substreams 0 and 1 both wait for
    // that value before batch 1 starts in substream 0, where the compacting copy and the size
    // write each get a virtual substream.
    EXPECT_THAT(substreamSteps,
                ElementsAre(std::pair{Kind::Select, 1u}, std::pair{Kind::BeginVirtual, 0u},
                            std::pair{Kind::EndVirtual, 0u}, std::pair{Kind::Signal, 0u}, std::pair{Kind::Select, 0u},
                            std::pair{Kind::Wait, 0u}, std::pair{Kind::Select, 1u}, std::pair{Kind::Wait, 0u},
                            std::pair{Kind::Select, 0u}, std::pair{Kind::BeginVirtual, 0u}, std::pair{Kind::Select, 0u},
                            std::pair{Kind::NextVirtual, 0u}, std::pair{Kind::EndVirtual, 0u}));
    std::vector<std::string> labels;
    for (const BuilderStep& step : recorder.of(Kind::BeginSection)) labels.push_back(step.label);
    EXPECT_THAT(labels, ElementsAre("driver-copy-acceleration-structure", "driver-copy-compact-acceleration-structure",
                                    "driver-write-compacted-acceleration-structure-size"));
    EXPECT_EQ(recorder.of(Kind::EndSection).size(), 3u);
    // The barrier between the batches comes before the signal.
    const size_t signal = recorder.indexOf(Kind::Signal, 0);
    // With the signal first, the waiting substreams could go on before the writes of batch 0 are
    // visible to them.
    EXPECT_EQ(recorder.steps[signal - 1].kind, Kind::Barrier);
}

TEST_F(GPUBuilderTest, RangesConflictOnlyWhereTheyOverlap) {
    const Ref<NVXBuffer> shared = device().newBufferWithLength(8192, {});
    // Structures of the hardware class report their own length as size; these lie side by side in one buffer.
    BufferRange first{shared->gpuAddress(), 0, 4096}, second{shared->gpuAddress(), 4096, 4096},
        straddling{shared->gpuAddress(), 4095, 2};
    // A new range that ends where a recorded one starts meets it; one that starts where a recorded one ends does not.
    EXPECT_TRUE(first.overlaps(second));
    // The new range is the one on which overlaps() is called. It conflicts if it starts before the
    // recorded end and ends at or after the recorded start. Here 4096 is not below the recorded
    // end of 4096, so there is no conflict; the other way round, the end of 4096 reaches the start
    // of 4096, so there is one.
    EXPECT_FALSE(second.overlaps(first));
    EXPECT_TRUE(first.overlaps(straddling));
    EXPECT_TRUE(second.overlaps(straddling));
    // An empty range follows the same rule: at 4096 it meets the recorded range, at 8192 it starts
    // at that range's end and does not.
    EXPECT_TRUE((BufferRange{shared->gpuAddress(), 4096, 0}).overlaps(second));
    EXPECT_FALSE((BufferRange{shared->gpuAddress(), 8192, 0}).overlaps(second));
    EXPECT_FALSE((BufferRange{shared->gpuAddress(), 0, 4095}).overlaps(second));

    // A size query reads its structure and writes 4 or 8 bytes; a second query into the next bytes is independent.
    const auto a = structure();
    // Bytes 0 to 4, then 4 to 8: the second starts where the first ends, so both share a batch.
    // The 8-byte query after them covers 4 to 12, overlaps the second and needs a new batch.
    builder().encodeWriteCompactedSize(*a, shared->gpuAddress(), 0, NVXDataType::UInt);
    builder().encodeWriteCompactedSize(*a, shared->gpuAddress(), 4, NVXDataType::UInt);
    EXPECT_EQ(builder().batches().size(), 1u);
    builder().encodeWriteCompactedSize(*a, shared->gpuAddress(), 4, NVXDataType::ULong);
    EXPECT_EQ(builder().batches().size(), 2u);
    // A copy into the queried structure must wait for both queries.
    const auto b = structure();
    // Both batches so far read a, and this copy writes it. It has to come after the later of them,
    // which makes a third batch.
    copy(*b, *a);
    EXPECT_EQ(builder().batches().size(), 3u);
    // Another copy from the same source shares the batch that has no conflict furthest back.
    const auto c = structure();
    // Nothing recorded touches c, and b is only read, so this copy goes all the way back to batch
    // 0.
    copy(*b, *c);
    EXPECT_EQ(builder().batches()[0].copySources.size(), 1u);
}

// Shows the uneven edge of the conflict rule in practice: neighbouring queries share a batch when
// their offsets rise, but not when they fall.
TEST_F(GPUBuilderTest, AQueryEndingWhereARecordedOneStartsWaitsForIt) {
    const Ref<NVXBuffer> sizes = device().newBufferWithLength(64, {});
    const auto a = structure();
    builder().encodeWriteCompactedSize(*a, sizes->gpuAddress(), 8, NVXDataType::UInt);
    // Starts at 12, exactly where the recorded query ends, and joins it.
    builder().encodeWriteCompactedSize(*a, sizes->gpuAddress(), 12, NVXDataType::UInt);
    EXPECT_EQ(builder().batches().size(), 1u);
    // Covers bytes 4 to 8 and so ends where the first recorded query starts, which counts as a
    // conflict although no byte is shared.
    builder().encodeWriteCompactedSize(*a, sizes->gpuAddress(), 4, NVXDataType::UInt);
    ASSERT_EQ(builder().batches().size(), 2u);
    EXPECT_EQ(builder().batches()[0].compactedSizeWrites.size(), 2u);
    EXPECT_EQ(builder().batches()[1].compactedSizeWrites.size(), 1u);
}

TEST_F(GPUBuilderTest, IsolatedCommandsAndInstanceReadersGetABatchThatNothingJoins) {
    const auto a = structure(), b = structure(), c = structure();
    // The first flag asks for a batch of its own. The copy that follows has no memory in common
    // with the build and still may not join it.
    builder().getBatchForCommand(BVHCommandType::Build, nullptr, a.get(), {}, true, false);
    copy(*b, *c);
    ASSERT_EQ(builder().batches().size(), 2u);
    EXPECT_TRUE(builder().batches()[0].stop);
    // The last flag marks a command that reads instances, and its batch is closed in the same way.
    builder().getBatchForCommand(BVHCommandType::Refit, a.get(), a.get(), {}, false, true);
    const auto d = structure();
    // This copy would fit beside the copy from b to c, but it may not move back past a closed
    // batch. The count is therefore 4: build, copy, refit, copy.
    copy(*b, *d);
    EXPECT_EQ(builder().batches().size(), 4u);
}

// An empty flush must not leave a stray barrier, signal or substream selection behind.
TEST_F(GPUBuilderTest, FlushOfNothingEncodesNothing) {
    builder().flush();
    EXPECT_TRUE(recorder.steps.empty());
}

// The two copies depend on each other, so each flush has two batches with one signal between them.
// If the second flush began again at 0, its waits would already be met by the first flush's signal
// and would hold nothing back.
TEST_F(GPUBuilderTest, ProgressValuesGoOnFromOneFlushToTheNext) {
    const auto a = structure(), b = structure();
    for (int flush = 0; flush < 2; ++flush) {
        copy(*a, *b);
        copy(*b, *a);
        builder().flush();
    }
    const auto signals = recorder.of(Kind::Signal);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].kernel, 0u);
    EXPECT_EQ(signals[1].kernel, 1u);
    // Two signals, each awaited by both substreams.
    EXPECT_EQ(recorder.of(Kind::Wait).size(), 4u);
}

TEST_F(SingleSubstreamBuilderTest, NoSubstreamIsSelectedOrSynchronised) {
    const auto a = structure(), b = structure();
    copy(*a, *b);
    copy(*b, *a);
    builder().flush();
    EXPECT_TRUE(recorder.of(Kind::Select).empty());
    EXPECT_TRUE(recorder.of(Kind::Signal).empty());
    EXPECT_TRUE(recorder.of(Kind::Wait).empty());
    // Virtual substreams do not depend on the real ones: each of the two batches still opens its
    // own.
    EXPECT_EQ(recorder.of(Kind::BeginVirtual).size(), 2u);
}

TEST_F(GPUBuilderTest, CopiesGoInChunksOf256EachInAVirtualSubstream) {
    const auto source = structure();
    std::vector<Ref<GPUStructure>> destinations;
    // The destinations are all different and the source is only read, so the 600 copies stay in
    // one batch and the flush splits them into 256 + 256 + 88.
    for (int i = 0; i < 600; ++i) destinations.push_back(structure(256));
    for (const auto& destination : destinations) copy(*source, *destination);
    ASSERT_EQ(builder().batches().size(), 1u);
    builder().flush();
    const auto launches = recorder.of(Kind::Launch);
    ASSERT_EQ(launches.size(), 3u);
    std::vector<uint32_t> counts;
    // The search continues one step behind the last hit and ends when indexOf() returns the number
    // of steps, which means that nothing was found. Binding 14 holds the number of pairs in the
    // launch.
    for (size_t at = 0; (at = recorder.indexOf(Kind::Launch, 124, at)) < recorder.steps.size(); ++at)
        counts.push_back(recorder.read<uint32_t>(recorder.bindingBefore(at, 14)->address));
    EXPECT_THAT(counts, ElementsAre(256, 256, 88));
    // The first chunk opens the virtual substream, and the later ones move on to the next, so the
    // three launches may run side by side.
    EXPECT_EQ(recorder.of(Kind::BeginVirtual).size(), 1u);
    EXPECT_EQ(recorder.of(Kind::NextVirtual).size(), 2u);
    EXPECT_EQ(recorder.of(Kind::EndVirtual).size(), 1u);
}

// 257 copies leave a last chunk of one pair. It takes the path of a single copy, with 131 counting
// threads and 123 copying, and not the batched kernel 124.
TEST_F(GPUBuilderTest, AChunkOfOneIsASingleCopy) {
    const auto source = structure();
    std::vector<Ref<GPUStructure>> destinations;
    for (int i = 0; i < 257; ++i) destinations.push_back(structure(256));
    for (const auto& destination : destinations) copy(*source, *destination);
    builder().flush();
    EXPECT_THAT(recorder.kernels(), ElementsAre(124, 131, 123));
}

TEST_F(GPUBuilderTest, FlushReleasesWhatTheBatchesHeld) {
    std::vector<Weak<GPUStructure>> held;
    {
        const auto a = structure(), b = structure(), c = structure();
        // Weak references, so that the test itself keeps nothing alive once the inner scope ends.
        // From then on the batches are the only owners.
        held = {a, b, c};
        copy(*a, *b);
        builder().encodeCopyAndCompact(b.get(), c.get(), false);
    }
    for (const auto& structure : held) EXPECT_TRUE(structure.lock());
    builder().flush();
    for (const auto& structure : held) EXPECT_FALSE(structure.lock());
}

TEST_F(GPUBuilderTest, UnencodedBatchesReleaseTheirStructures) {
    std::vector<Weak<GPUStructure>> held;
    {
        // A local builder on the shared recorder, so that it is destroyed with unflushed batches
        // while the recorder can still be inspected.
        RayTracingGPUBuilderGen1 local(device(), recorder, 10, true);
        const auto a = structure(), b = structure(), c = structure();
        held = {a, b, c};
        local.encodeCopyAndCompact(b.get(), c.get(), false);
        DeferredBatch& batch = local.getBatchForCommand(BVHCommandType::Copy, a.get(), b.get(), {}, false, false);
        batch.copySources.emplace_back(a.get());
        batch.copyDestinations.emplace_back(b.get());
        // The remaining lists are filled directly, with nothing but the structures set. These
        // entries would not make sense to encode; they are there to show that every kind of entry
        // lets go of its structure.
        batch.refits.push_back({.source = a, .target = c});
        batch.smallBuilds[2].push_back({.structure = c});
        batch.topDownBuilds.push_back({.structure = a});
        batch.mediumBuilds.push_back({.structure = b});
    }
    for (const auto& structure : held) EXPECT_FALSE(structure.lock());
    // The destructor must not flush: the batches are dropped and not encoded late.
    EXPECT_TRUE(recorder.kernels().empty());
}

// Copies

TEST_F(GPUBuilderTest, ASingleCopyTakesItsThreadCountFromTheSourceImage) {
    const auto source = structure(4096), destination = structure(8192);
    GPUStructure* sources[] = {source.get()};
    GPUStructure* destinations[] = {destination.get()};
    builder().encodeCopies(sources, destinations, 1);

    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 123));
    const size_t counting = recorder.indexOf(Kind::Launch, 131);
    const BuilderStep& count = recorder.steps[counting];
    // One thread is enough here, since this launch does no more than work out the grid of the
    // copy.
    EXPECT_EQ(count.grid, LaunchGrid::Threadgroups);
    EXPECT_EQ(count.size, (NVXSize{1, 1, 1}));
    EXPECT_EQ(count.threadgroup, (NVXSize{1, 1, 1}));
    // The indirect launch reads what the counting kernel has just written, so the barrier has to
    // stand between them.
    EXPECT_EQ(recorder.steps[counting + 1].kind, Kind::Barrier);

    const BuilderStep* sourceSize = recorder.bindingBefore(counting, 0);
    // The size is read on the GPU from the source image, 72 bytes from its start. The 4096 bytes
    // of the buffer are only its capacity, and the CPU may not know the true size yet.
    EXPECT_EQ(sourceSize->address, addressOf(*source) + 72);
    EXPECT_EQ(sourceSize->resource, nullptr);
    const uint64_t perThread = recorder.bindingBefore(counting, 16)->address;
    EXPECT_EQ(recorder.read<uint32_t>(perThread), 16u);
    EXPECT_TRUE(recorder.writable.at(perThread));
    // The counting kernel's second operand and the value bound at 16 for the copy are the same
    // memory. Both have to agree on how many bytes a thread moves, so there is just one copy of
    // the number, and it is writable.
    EXPECT_EQ(recorder.bindingBefore(counting, 3)->address, perThread);

    const auto record = recorder.read<CopyRecord>(recorder.bindingBefore(counting, 12)->address);
    EXPECT_EQ(record.sourceAddress, addressOf(*source));
    EXPECT_EQ(record.sourceSize, 4096u);
    EXPECT_EQ(record.destinationAddress, addressOf(*destination));
    EXPECT_EQ(record.destinationSize, 8192u);
    // The record carries the identifier of the destination and not of the source, so that the copy
    // does not take over the identity of the structure it came from.
    EXPECT_EQ(record.destinationIdentifier, destination->accelerationStructureUniqueIdentifier());

    const uint64_t arguments = recorder.bindingBefore(counting, 2)->address;
    // Two parts of one record are bound: its start, where the grid is written, and the inputs 24
    // bytes further on.
    EXPECT_EQ(recorder.bindingBefore(counting, 1)->address, arguments + 24);
    const auto indirect = recorder.read<IndirectThreadCountRecord>(arguments);
    // The first entry is 0 until the GPU fills it in. The other entries, and the 32 threads of a
    // group, are already set by the CPU.
    EXPECT_THAT(indirect.threadsPerGrid, ElementsAre(0, 1, 1));
    EXPECT_THAT(indirect.threadsPerThreadgroup, ElementsAre(32, 1, 1));
    EXPECT_EQ(indirect.hasSecondOperand, 1);
    EXPECT_THAT(indirect.parameters, ElementsAre(16, 0, 1));
    // The copy takes its grid from the very record that the counting kernel wrote.
    EXPECT_EQ(recorder.of(Kind::Indirect)[0].address, arguments);
}

TEST_F(GPUBuilderTest, BatchedCopiesGiveEachPairTheThreadgroupsOfItsSmallerBuffer) {
    struct Row {
        std::vector<std::pair<uint64_t, uint64_t>> lengths;  // source, destination
        std::vector<uint32_t> firstThreadgroups;
        uint32_t threadgroups;
    };
    // A group has 32 threads of 16 bytes and so moves 512 bytes. In the first row the smaller
    // buffers have 600 and 512 bytes, which needs 2 groups and 1, so the pairs start at groups 0
    // and 2 of 3. In the second row 512, 513 and 100 bytes need 1, 2 and 1 groups, with starts 0,
    // 1 and 3 of 4.
    const Row rows[] = {
        {{{1000, 600}, {512, 512}}, {0, 2}, 3},
        {{{512, 65536}, {513, 65536}, {100, 65536}}, {0, 1, 3}, 4},
    };
    for (const Row& row : rows) {
        // All three logs of the recorder are cleared, since the checks at the end of the loop
        // count requests and the steps before them for this row alone.
        recorder.steps.clear();
        recorder.requested.clear();
        recorder.stepsBeforeRequest.clear();
        std::vector<Ref<GPUStructure>> held;
        std::vector<GPUStructure*> sources, destinations;
        for (const auto& [sourceLength, destinationLength] : row.lengths) {
            // The raw pointers stay valid while this vector grows: it moves its references, not
            // the structures they refer to.
            held.push_back(structure(sourceLength));
            sources.push_back(held.back().get());
            held.push_back(structure(destinationLength));
            destinations.push_back(held.back().get());
        }
        builder().encodeCopies(sources.data(), destinations.data(), sources.size());
        const size_t launch = recorder.indexOf(Kind::Launch, 124);
        ASSERT_LT(launch, recorder.steps.size());
        EXPECT_EQ(recorder.steps[launch].size, (NVXSize{row.threadgroups, 1, 1}));
        EXPECT_EQ(recorder.steps[launch].threadgroup, (NVXSize{32, 1, 1}));
        const uint64_t first = recorder.bindingBefore(launch, 13)->address;
        std::vector<uint32_t> firsts;
        // One 32-bit entry per pair, which lets a threadgroup find the pair it belongs to.
        for (size_t i = 0; i < sources.size(); ++i) firsts.push_back(recorder.read<uint32_t>(first + 4 * i));
        EXPECT_THAT(firsts, ElementsAreArray(row.firstThreadgroups));
        EXPECT_EQ(recorder.read<uint32_t>(recorder.bindingBefore(launch, 14)->address), sources.size());
        EXPECT_EQ(recorder.read<uint32_t>(recorder.bindingBefore(launch, 9)->address), 16u);
        const uint64_t records = recorder.bindingBefore(launch, 12)->address;
        for (size_t i = 0; i < sources.size(); ++i) {
            // The copy records lie 40 bytes apart, in the order of the pairs.
            const auto record = recorder.read<CopyRecord>(records + 40 * i);
            EXPECT_EQ(record.sourceAddress, addressOf(*sources[i]));
            EXPECT_EQ(record.destinationAddress, addressOf(*destinations[i]));
        }
        // The copy kernel is asked for once the pairs are declared, before anything is bound for it.
        EXPECT_THAT(recorder.requested, ElementsAre(124));
        // The steps recorded before the request are the declarations, one for each source and one
        // for each destination.
        EXPECT_THAT(recorder.stepsBeforeRequest, ElementsAre(2 * sources.size()));
        // Every pair is declared again: sources for reading, destinations for writing too.
        const auto used = recorder.of(Kind::UseResource);
        ASSERT_EQ(used.size(), 2 * sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            EXPECT_EQ(used[i].object, sources[i]);
            EXPECT_EQ(used[i].usage, 1u);
            EXPECT_EQ(used[sources.size() + i].object, destinations[i]);
            EXPECT_EQ(used[sources.size() + i].usage, 3u);
        }
    }
}

TEST_F(GPUBuilderTest, RecordArraysOfALargeChunkGetBuffersOfTheirOwn) {
    const auto source = structure();
    std::vector<Ref<GPUStructure>> destinations;
    std::vector<GPUStructure*> sources, targets;
    for (int i = 0; i < 103; ++i) {
        destinations.push_back(structure(256));
        sources.push_back(source.get());
        targets.push_back(destinations.back().get());
    }
    // 102 records take 102 × 40 = 4,080 bytes and stay below the 4,096 at which an allocation gets
    // its own buffer. One more makes 4,120. The first-group array of 103 × 4 = 412 bytes stays
    // inline, so exactly one buffer is made.
    builder().encodeCopies(sources.data(), targets.data(), 102);
    EXPECT_TRUE(recorder.privateBuffers.empty()) << "4,080 bytes of records are inline";
    builder().encodeCopies(sources.data(), targets.data(), 103);
    EXPECT_EQ(recorder.privateBuffers.size(), 1u);
}

TEST_F(GPUBuilderTest, ACompactingCopyPreparesItsOwnLaunch) {
    const auto source = structure(4096), destination = structure(1024);
    // With true as the last argument the copy is encoded at once. The calls that pass false leave
    // it in a batch.
    builder().encodeCopyAndCompact(source.get(), destination.get(), true);
    EXPECT_THAT(kinds(), ElementsAre(Kind::Bind, Kind::Launch, Kind::Barrier, Kind::Indirect));
    const BuilderStep& prepare = recorder.steps[1];
    EXPECT_EQ(prepare.kernel, 58u);
    EXPECT_EQ(prepare.grid, LaunchGrid::Threadgroups);
    EXPECT_EQ(prepare.size, (NVXSize{1, 1, 1}));
    EXPECT_EQ(prepare.threadgroup, (NVXSize{256, 1, 1}));
    // One block serves both launches: the CPU writes the copy record, kernel 58 adds the grid at
    // byte 72, and kernel 57 is launched from there. It must therefore be writable.
    const uint64_t block = recorder.steps[0].address;
    EXPECT_EQ(recorder.steps[0].kernel, 12u);
    EXPECT_TRUE(recorder.writable.at(block));
    EXPECT_EQ(recorder.steps[3].kernel, 57u);
    EXPECT_EQ(recorder.steps[3].address, block + 72);
    const auto written = recorder.read<CompactionBlock>(block);
    EXPECT_EQ(written.copy.sourceAddress, addressOf(*source));
    EXPECT_EQ(written.copy.destinationSize, 1024u);
    EXPECT_EQ(written.compact, 1);
    EXPECT_EQ(written.reserved, 0);
    const std::array<uint8_t, 56> zeros{};
    // Bytes 40 to 96 start as zeros. They include the indirect arguments at 72, which hold no grid
    // until the preparing kernel has run.
    EXPECT_EQ(std::memcmp(recorder.at(block + 40), zeros.data(), 56), 0);
}

// The builder always defers; a builder that did not would encode each command where it is made.
TEST_F(GPUBuilderTest, WithoutDeferringCommandsAreEncodedWhereTheyAreMade) {
    // Changes the builder of this test only; no flush follows, and the kernels must be there
    // without one.
    builder().defers = false;
    const auto source = structure(4096), destination = structure(1024);
    builder().encodeCopyAndCompact(source.get(), destination.get(), false);
    EXPECT_THAT(recorder.kernels(), ElementsAre(58, 57));
    recorder.steps.clear();
    builder().encodeWriteCompactedSize(*source, 0x5000, 8, NVXDataType::ULong);
    EXPECT_THAT(recorder.kernels(), ElementsAre(59));
    const auto launch = recorder.of(Kind::Launch).back();
    EXPECT_EQ(launch.size, (NVXSize{1, 1, 1}));
    // Binding 0 does not hold the block but a list of block addresses, so the test reads an
    // address first and the block behind it second.
    const uint64_t block = recorder.read<uint64_t>(recorder.bindingBefore(recorder.steps.size(), 0)->address);
    // The destination is the base 0x5000 plus the offset of 8.
    EXPECT_EQ(recorder.read<CompactedSizeBlock>(block).destinationAddress, 0x5008u);
    EXPECT_TRUE(builder().batches().empty());
}

// Compacted sizes

TEST_F(GPUBuilderTest, CompactedSizeBlocksSayHowWideTheSizeIs) {
    const auto a = structure(8192);
    const struct {
        NVXDataType type;
        uint32_t width;
        uint64_t writtenBytes;
    } rows[] = {{NVXDataType::UInt, 4, 4}, {NVXDataType::ULong, 8, 8}, {NVXDataType(0), 4, 8}};
    uint64_t offset = 0;
    for (const auto& row : rows) {
        // The blocks are written when the query is recorded, not at the flush, so they can be read
        // straight from the batch. A data type of 0 gives a width of 4, like UInt.
        builder().encodeWriteCompactedSize(*a, 0x5000, offset, row.type);
        const uint64_t block = builder().batches().back().compactedSizeWrites.back();
        EXPECT_TRUE(recorder.writable.at(block));
        const auto written = recorder.read<CompactedSizeBlock>(block);
        EXPECT_EQ(written.sourceAddress, addressOf(*a));
        EXPECT_EQ(written.sourceSize, 8192u);
        EXPECT_EQ(written.destinationAddress, 0x5000 + offset);
        EXPECT_EQ(written.valueWidth, row.width);
        EXPECT_EQ(written.reserved32, 0u);
        EXPECT_EQ(written.reserved64, 0u);
        EXPECT_EQ(written.compact, 1);
        // Steps of 64 bytes keep the destinations well apart, so that all queries fit in the one
        // batch checked at the end.
        offset += 64;
    }
    EXPECT_EQ(builder().batches().size(), 1u);
}

TEST_F(GPUBuilderTest, CompactedSizesGoInLaunchesOf256) {
    const auto a = structure();
    // Each 8-byte query starts where the one before it ends, which is no conflict, so all 300
    // share batch 0.
    for (uint64_t i = 0; i < 300; ++i) builder().encodeWriteCompactedSize(*a, 0x10000, 8 * i, NVXDataType::ULong);
    // A copy and not a reference, because the flush empties the batch.
    const std::vector<uint64_t> blocks = builder().batches()[0].compactedSizeWrites;
    builder().flush();
    const auto launches = recorder.of(Kind::Launch);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].size, (NVXSize{256, 1, 1}));
    EXPECT_EQ(launches[1].size, (NVXSize{44, 1, 1}));
    EXPECT_EQ(launches[0].threadgroup, (NVXSize{1, 1, 1}));
    // Starts the search one step behind the first launch, to find the second. Its list has to go
    // on at block 256, not begin again at 0.
    const size_t second = recorder.indexOf(Kind::Launch, 59, recorder.indexOf(Kind::Launch, 59) + 1);
    const uint64_t addresses = recorder.bindingBefore(second, 0)->address;
    for (size_t i = 0; i < 44; ++i) EXPECT_EQ(recorder.read<uint64_t>(addresses + 8 * i), blocks[256 + i]);
    // One of the two launches opens the virtual substream and the other moves to the next.
    EXPECT_EQ(recorder.of(Kind::BeginVirtual).size() + recorder.of(Kind::NextVirtual).size(), 2u);
}

TEST_F(GPUBuilderTest, ACompactedSizeOfAStructureBeingCopiedIsWrittenAfterTheCopy) {
    const auto a = structure(), b = structure();
    copy(*a, *b);
    // Reading b before the copy has written it would give the size of its old contents, so this
    // query has to wait for the next batch.
    builder().encodeWriteCompactedSize(*b, 0x9000, 0, NVXDataType::UInt);
    builder().encodeWriteCompactedSize(*a, 0x9100, 0, NVXDataType::UInt);
    ASSERT_EQ(builder().batches().size(), 2u);
    EXPECT_EQ(builder().batches()[0].compactedSizeWrites.size(), 1u) << "reading the copy's source is no conflict";
}

// Shared launches

TEST_F(GPUBuilderTest, StridedCopiesKeepTheirGridWithin32Bits) {
    // A grid size has 32 bits. The elements per thread are the count divided by 4294967295,
    // rounded up, and the threads are the count divided by that, rounded up. For 4294967296 this
    // gives 2 and 2147483648; for 8589934591 it gives 3 and 2863311531.
    const struct {
        uint64_t count;
        uint32_t perThread, threads;
    } rows[] = {{1, 1, 1}, {4294967295, 1, 4294967295}, {4294967296, 2, 2147483648}, {8589934591, 3, 2863311531}};
    const BuilderBuffer offsets{0x1000, nullptr, 8, nullptr}, destination{0x2000, nullptr, 64, nullptr};
    for (const auto& row : rows) {
        recorder.steps.clear();
        builder().encodeStridedCopy(0x3000, offsets, 12, BuilderBufferOrValue<uint64_t>::value(row.count), 4,
                                    destination, {0x4000, nullptr, 8, nullptr}, 16);
        EXPECT_THAT(kinds(), ElementsAre(Kind::InlineBytes, Kind::Launch));
        const auto parameters = loadUnaligned<StridedCopyParameters>(recorder.steps[0].bytes.data());
        EXPECT_EQ(recorder.steps[0].kernel, 12u);
        EXPECT_EQ(parameters.destination, 0x2000u);
        EXPECT_EQ(parameters.destinationOffsetAddress, 0x4000u);
        EXPECT_EQ(parameters.source, 0x3000u);
        EXPECT_EQ(parameters.sourceOffsetAddress, 0x1000u);
        // Count, element size and strides are passed as addresses and not as values, so that a
        // count lying in GPU memory can take the same path.
        EXPECT_EQ(recorder.read<uint64_t>(parameters.countAddress), row.count);
        EXPECT_EQ(recorder.read<uint32_t>(parameters.elementSizeAddress), 4u);
        EXPECT_EQ(recorder.read<uint32_t>(parameters.destinationStrideAddress), 16u);
        EXPECT_EQ(recorder.read<uint32_t>(parameters.sourceStrideAddress), 12u);
        EXPECT_EQ(parameters.elementsPerThread, row.perThread);
        EXPECT_EQ(parameters.zero, 0u);
        EXPECT_EQ(recorder.steps[1].kernel, 126u);
        EXPECT_EQ(recorder.steps[1].grid, LaunchGrid::Threads);
        EXPECT_EQ(recorder.steps[1].size, (NVXSize{row.threads, 1, 1}));
        EXPECT_EQ(recorder.steps[1].threadgroup, (NVXSize{32, 1, 1}));
    }
    recorder.steps.clear();
    // A count of 0 known to the CPU encodes nothing at all, not even the parameters.
    builder().encodeStridedCopy(0x3000, offsets, 12, BuilderBufferOrValue<uint64_t>::value(0), 4, destination, offsets,
                                16);
    EXPECT_TRUE(recorder.steps.empty());
}

TEST_F(GPUBuilderTest, AStridedCopyOfACountInMemoryHasTheGPUCountItsThreads) {
    const BuilderBuffer count{0x8000, nullptr, 8, recorder.privatePool};
    const BuilderBuffer zero{0x1000, nullptr, 8, nullptr};
    // The CPU cannot see this count and so cannot choose how many elements a thread copies. That
    // stays at 1, and kernel 131 derives the grid on the GPU.
    builder().encodeStridedCopy(0x3000, zero, 4, BuilderBufferOrValue<uint64_t>::inBuffer(count), 4, zero, zero, 4);
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 126));
    const auto parameters = loadUnaligned<StridedCopyParameters>(recorder.steps[0].bytes.data());
    EXPECT_EQ(parameters.countAddress, 0x8000u);
    EXPECT_EQ(parameters.elementsPerThread, 1u);
    const size_t counting = recorder.indexOf(Kind::Launch, 131);
    EXPECT_EQ(recorder.bindingBefore(counting, 0)->address, 0x8000u);
    // Unlike the plain addresses in the other tests, the count comes with the resource it lies in,
    // and the binding has to keep it.
    EXPECT_EQ(recorder.bindingBefore(counting, 0)->resource, recorder.privatePool);
    const uint64_t perThread = recorder.bindingBefore(counting, 3)->address;
    EXPECT_EQ(recorder.read<uint32_t>(perThread), 1u);
    EXPECT_TRUE(recorder.writable.at(perThread));
    const auto record = recorder.read<IndirectThreadCountRecord>(recorder.bindingBefore(counting, 2)->address);
    EXPECT_THAT(record.parameters, ElementsAre(1, 0, 1));
}

TEST_F(GPUBuilderTest, WithoutASecondOperandTheCountRecordSaysSo) {
    builder().dispatchWithIndirectThreadCountExtended({42}, {0x8000, nullptr, 8, nullptr}, {}, 1, 0, 1);
    const size_t counting = recorder.indexOf(Kind::Launch, 131);
    // The slot is still bound, to address 0, so that no binding of an earlier launch remains in
    // it. The record's flag tells the kernel not to read it.
    EXPECT_EQ(recorder.bindingBefore(counting, 3)->address, 0u);
    EXPECT_EQ(recorder.bindingBefore(counting, 3)->resource, nullptr);
    const auto record = recorder.read<IndirectThreadCountRecord>(recorder.bindingBefore(counting, 2)->address);
    EXPECT_EQ(record.hasSecondOperand, 0);
    EXPECT_EQ(recorder.of(Kind::Indirect)[0].kernel, 42u);
}

// Supplies geometry records and flat descriptors for copies of per-primitive data into a
// structure.
class PerPrimitiveDataTest : public GPUBuilderTest {
protected:
    // Geometry records of the given primitive counts, with 300-byte elements.
    SharedBuilderBuffer resources(std::initializer_list<uint32_t> counts) {
        const InlineAllocation block = recorder.allocateInline(int32_t(GeometryRecord::kStride * counts.size()), false);
        uint64_t offset = 0;
        uint32_t g = 0;
        for (const uint32_t count : counts) {
            GeometryRecord record{};
            record.primitiveCount = count;
            // Every geometry has its own source, 0x100000 apart, so that a test can tell from the
            // address which one was copied.
            record.perPrimitiveSourceAddress = 0x100000 * (g + 1);
            record.perPrimitiveSourceStride = 320;
            record.perPrimitiveElementSize = 300;
            record.perPrimitiveDestinationStride = 320;
            record.perPrimitiveOffset = offset;
            // Offsets add up over the geometries: counts of 3, 0 and 5 give 0, 960 and 960. The
            // empty geometry takes no room.
            offset += 320 * count;
            storeUnaligned(block.cpuAddress + GeometryRecord::kStride * g++, record);
        }
        // Only the steps of the code under test are to remain.
        recorder.steps.clear();
        return block.asBuffer(GeometryRecord::kStride * counts.size());
    }

    BVHDescriptor descriptor(uint32_t geometries, uint64_t largestElement, uint32_t largestCount = 10) {
        BVHDescriptor flat;
        flat.geometryCount = geometries;
        flat.largestPerPrimitiveElementSize = largestElement;
        flat.largestGeometryPrimitiveCount = largestCount;
        // Has to be other than 0, because a structure without per-primitive data is not copied at
        // all.
        flat.perPrimitiveDataSize = 4096;
        return flat;
    }

    const BuilderBuffer structureRange{0x40000000, nullptr, 1 << 20, nullptr};
};

// This path is for elements above 256 bytes in at most 16 geometries, when neither a refittable
// structure nor a fast build was asked for. The geometry with no primitives is skipped, so three
// geometries give two copies.
TEST_F(PerPrimitiveDataTest, FewGeometriesOfLargeElementsAreCopiedOneByOne) {
    const SharedBuilderBuffer records = resources({3, 0, 5});
    builder().encodeCopyPPD(descriptor(3, 300), records, structureRange);
    EXPECT_THAT(recorder.kernels(), ElementsAre(126, 126));
    const auto blocks = recorder.of(Kind::InlineBytes);
    ASSERT_EQ(blocks.size(), 2u);
    const auto first = loadUnaligned<StridedCopyParameters>(blocks[0].bytes.data());
    const auto second = loadUnaligned<StridedCopyParameters>(blocks[1].bytes.data());
    EXPECT_EQ(first.source, 0x100000u);
    EXPECT_EQ(second.source, 0x300000u);
    EXPECT_EQ(first.destination, 0x40000000u);
    // The first geometry takes 3 × 320 = 960 bytes, so the third one starts there.
    EXPECT_EQ(second.destination, 0x40000000u + 960);
    // The place of the data in the structure is not known here. The kernel reads it on the GPU,
    // 136 bytes from the start of the structure.
    EXPECT_EQ(first.destinationOffsetAddress, 0x40000000u + 136);
    EXPECT_EQ(recorder.read<uint64_t>(first.sourceOffsetAddress), 0u);
    EXPECT_EQ(recorder.read<uint64_t>(second.countAddress), 5u);
    EXPECT_EQ(recorder.read<uint32_t>(first.elementSizeAddress), 300u);
    EXPECT_EQ(recorder.read<uint32_t>(first.sourceStrideAddress), 320u);
}

TEST_F(PerPrimitiveDataTest, OtherStructuresCopyWithOneThreadgroupPerGeometry) {
    const struct {
        BVHDescriptor flat;
        uint32_t width;
    } rows[] = {
        {descriptor(1, 256, 0), 32},
        {descriptor(17, 300, 33), 64},
        {descriptor(2, 300, 1000), 1024},
        {descriptor(2, 300, 5000), 1024},
    };
    // Taken by value, since the loop sets a usage on each row.
    for (auto [flat, width] : rows) {
        for (const uint32_t usage : {0u, BVHUsage::kRefittable, BVHUsage::kFastBuild}) {
            // Leaves out the combinations that are copied one by one. A row of 256-byte elements
            // or 17 geometries is tested with every usage, the others only as refittable or fast
            // builds.
            if (usage == 0 && flat.largestPerPrimitiveElementSize > 256 && flat.geometryCount <= 16) continue;
            flat.usage = usage;
            recorder.steps.clear();
            builder().encodeCopyPPD(flat, {0x9000, nullptr, 288, recorder.dataPool}, structureRange);
            // The records are bound as a whole for a single launch, and the kernel goes through
            // the geometries itself.
            EXPECT_THAT(kinds(), ElementsAre(Kind::Bind, Kind::Bind, Kind::Launch));
            EXPECT_EQ(recorder.steps[0].kernel, 5u);
            EXPECT_EQ(recorder.steps[0].address, structureRange.gpuAddress);
            EXPECT_EQ(recorder.steps[1].kernel, 12u);
            EXPECT_EQ(recorder.steps[1].address, 0x9000u);
            EXPECT_EQ(recorder.steps[2].kernel, 128u);
            EXPECT_EQ(recorder.steps[2].size, (NVXSize{flat.geometryCount, 1, 1}));
            EXPECT_EQ(recorder.steps[2].threadgroup, (NVXSize{width, 1, 1}));
        }
    }
}

TEST_F(PerPrimitiveDataTest, NoDataNoCopy) {
    BVHDescriptor flat = descriptor(3, 300);
    flat.perPrimitiveDataSize = 0;
    // The records are left empty, so this also shows that they are not touched when there is no
    // data.
    builder().encodeCopyPPD(flat, {}, structureRange);
    EXPECT_TRUE(recorder.steps.empty());
}

TEST(PrimitiveLeafEncoding, OnlyLaterGenerationsCompressTrianglesWithoutMotion) {
    // The primitive count follows from the geometries, so a row with 0 geometries also has no
    // primitives.
    const auto flat = [](BVHGeometryType type, uint32_t geometries, uint16_t flags = 0) {
        BVHDescriptor descriptor;
        descriptor.geometryType = type;
        descriptor.geometryCount = geometries;
        descriptor.primitiveCount = geometries * 10;
        descriptor.flags = flags;
        return descriptor;
    };
    // Compression starts at generation 5. Motion is judged by the flag and not by the geometry
    // type, so MotionTriangles without the flag are compressed. Bounding boxes prevent it only if
    // there are any, whereas instances prevent it even when there are none.
    const struct {
        BVHDescriptor descriptor;
        uint32_t generation;
        PrimLeafEncodingMode mode;
    } rows[] = {
        {flat(BVHGeometryType::Triangles, 1), 5, PrimLeafEncodingMode::Compressed},
        {flat(BVHGeometryType::MotionTriangles, 1), 6, PrimLeafEncodingMode::Compressed},
        {flat(BVHGeometryType::Triangles, 1, BVHDescriptorFlags::kMotion), 5, PrimLeafEncodingMode::Plain},
        {flat(BVHGeometryType::BoundingBoxes, 1), 5, PrimLeafEncodingMode::Plain},
        {flat(BVHGeometryType::BoundingBoxes, 0), 5, PrimLeafEncodingMode::Compressed},
        {flat(BVHGeometryType::Instances, 1), 5, PrimLeafEncodingMode::Plain},
        {flat(BVHGeometryType::IndirectInstances, 0), 5, PrimLeafEncodingMode::Plain},
        {flat(BVHGeometryType::Triangles, 1), 4, PrimLeafEncodingMode::Plain},
        {flat(BVHGeometryType::Triangles, 1), 0, PrimLeafEncodingMode::Plain},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RayTracingGPUBuilderGen1::getPrimLeafEncodingMode(row.descriptor, row.generation), row.mode)
            << "type " << int(row.descriptor.geometryType) << ", generation " << row.generation;
    }
}

TEST_F(GPUBuilderTest, PrivateAllocationsBelow4KiBAreInline) {
    // The limit itself belongs to the larger side: 4,095 bytes come from the inline pool, 4,096
    // get a buffer. The flag asks for writable memory and so picks the writable pool.
    const BuilderBuffer small = builder().BuilderBufferForPrivateAllocation(4095, true);
    EXPECT_EQ(small.length, 4095u);
    EXPECT_EQ(small.resource, recorder.writablePool);
    EXPECT_TRUE(recorder.privateBuffers.empty());
    const BuilderBuffer large = builder().BuilderBufferForPrivateAllocation(4096, false);
    EXPECT_EQ(large.resource, recorder.privatePool);
    EXPECT_EQ(recorder.privateBuffers.size(), 1u);
}

TEST_F(GPUBuilderTest, SizeClassFollowsTheCoreCount) {
    // The boundary lies between the two: 30 cores are still class 6, 31 are class 7.
    EXPECT_EQ(RayTracingGPUBuilderGen1(device(), recorder, 30, false).gpuSizeClass, 6u);
    EXPECT_EQ(RayTracingGPUBuilderGen1(device(), recorder, 31, false).gpuSizeClass, 7u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(GPUBuilderTest, TheImageHoldsHeaderNodesLeavesAndPerPrimitiveData) {
    BVHDescriptor flat;
    flat.geometryType = BVHGeometryType::Triangles;
    flat.buildMethod = BVHBuildMethod::Medium;
    flat.primitiveCount = 1000;
    flat.perPrimitiveDataSize = 100;
    uint64_t nodes = 0;
    // 999 inner nodes of 128 bytes; 1,000 single triangles of 64 bytes; 100 bytes of data; each part on 256 bytes.
    EXPECT_EQ(builder().calcRiaBvhSize(flat, nodes), 256 + 128000 + 64000 + 256);
    // The node bytes are returned without rounding: 999 × 128 = 127,872, while the image reserves
    // 128,000 for them, the next multiple of 256.
    EXPECT_EQ(nodes, 999u * 128);

    flat.buildMethod = BVHBuildMethod::TopDown;
    // The top-down build may split primitives, so the image needs room for 1,000 × 1.5 references
    // and not just for the primitives.
    flat.splitCapacityFactor = 1.5f;  // room for 1,500 references
    flat.leafKind = BVHLeafKind::PairedTriangles;
    flat.perPrimitiveDataSize = 0;
    // 1,499 nodes take 191,872 bytes, rounded up to 192,000. The leaf part matches 1,500 paired
    // leaves of 96 bytes: 144,000, rounded up to 144,128. Without data the last part is gone
    // altogether.
    EXPECT_EQ(builder().calcRiaBvhSize(flat, nodes), 256 + 192000 + 144128);
    EXPECT_EQ(nodes, 1499u * 128);
}

TEST_F(GPUBuilderTest, ScratchLayoutsPutThePairingAreasFirst) {
    BVHDescriptor flat;
    flat.geometryCount = 1;
    flat.primitiveCount = flat.largestGeometryPrimitiveCount = 10;
    flat.pairedIndexSize = 64;

    // Without pairing the indirect arguments are the first area and start at 0.
    ScratchAllocator single{.capacity = 4096};
    const PLOCScratchLayout plain = builder().allocatePLOCScratch(flat, single);
    EXPECT_FALSE(plain.pairing);
    EXPECT_EQ(plain.indirectArguments, (ScratchArea{0, 336}));
    EXPECT_EQ(single.offset, 336u);

    flat.leafKind = BVHLeafKind::PairedTriangles;
    ScratchAllocator paired{.capacity = 4096};
    const PLOCScratchLayout bottomUp = builder().allocatePLOCScratch(flat, paired);
    ASSERT_TRUE(bottomUp.pairing);
    EXPECT_EQ(*bottomUp.pairing, layOutTrianglePairing(flat, 0));
    // The areas after the pairing start at the next multiple of 64; an end of 100, for example,
    // would put them at 128.
    EXPECT_EQ(bottomUp.indirectArguments.offset, (bottomUp.pairing->end + 63) / 64 * 64);
    EXPECT_EQ(bottomUp.end, bottomUp.indirectArguments.offset + 336);

    // The allocator starts at 8, as if something else had been placed before. The first area has
    // to move up to 64 instead of starting on an odd offset.
    ScratchAllocator topDownAllocator{.capacity = 4096, .offset = 8};
    const TopDownScratchLayout topDown = builder().allocateTopDownScratch(flat, topDownAllocator, 1000);
    ASSERT_TRUE(topDown.pairing);
    EXPECT_EQ(topDown.pairing->a.offset, 64u);
    EXPECT_EQ(topDown.nodes.size, 1000u);
    EXPECT_EQ(topDown.nodes.offset % 64, 0u);
    // The build's GPU-written areas follow the nodes, each on its own 64-byte boundary and none overlapping.
    EXPECT_EQ(topDown.splitArguments.offset, (topDown.nodes.offset + 1000 + 63) / 64 * 64);
    EXPECT_EQ(topDown.splitArguments.size, 144u);
    const uint64_t innerNodes = flat.maxInnerNodeCount();
    EXPECT_EQ(topDown.prefixSumA.size, 4 * innerNodes);
    uint64_t previousEnd = topDown.nodes.offset + 1000;
    // The list has the areas in the order in which they are laid out. Comparing each with the end
    // of the one before it proves that none overlap.
    for (const ScratchArea& area :
         {topDown.splitArguments, topDown.finalArguments, topDown.counters, topDown.prefixSumA, topDown.prefixSumB,
          topDown.headerSource0, topDown.headerSource1}) {
        EXPECT_EQ(area.offset % 64, 0u);
        EXPECT_GE(area.offset, previousEnd);
        previousEnd = area.offset + area.size;
    }
    // The end is not rounded up, so whatever is placed behind it has to align itself.
    EXPECT_EQ(topDown.end, previousEnd);
}

// Every level of block sums gets room: one u32 per block of 4096, then per block of those.
TEST(PrefixSumScratch, HoldsTheBlockSumsOfEveryLevel) {
    // Up to 4,096 values fit in one block, which needs no sums. 4,097 values make 2 blocks and so
    // 2 × 4 = 8 bytes. 4096 × 4096 + 1 values make 4,097 blocks, whose sums fill 2 blocks of their
    // own, hence 4,097 + 2 entries.
    EXPECT_EQ(prefixSumScratchBytes(0), 0u);
    EXPECT_EQ(prefixSumScratchBytes(4096), 0u);
    EXPECT_EQ(prefixSumScratchBytes(4097), 8u);
    EXPECT_EQ(prefixSumScratchBytes(4096 * 4096 + 1), 4 * (4097 + 2));
}

}  // namespace
}  // namespace ZVK
