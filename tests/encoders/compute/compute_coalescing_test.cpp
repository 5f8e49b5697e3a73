/*
 * Encodes short runs of compute encoders on one command buffer, commits it, and checks how many
 * commands and which records come out. An encoder that has ended may be parked, so that the next
 * one goes on in its command; the tests pin when that happens, when it must not, and which barrier
 * between two such encoders still has to order them. The usual path is pipelines, then encoders
 * ended one by one, then a commit whose returned submission holds the decoded commands, launches
 * and resource lists. Barrier tests first assert that there is exactly one command, because
 * separate commands would leave no shared stream to look at.
 */
#include "tests/encoders/compute/compute_fixture.h"

#include <functional>
#include <map>

#include "command/zvka_resource_usage.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "hardware/zvka_compute_command.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

using Testing::RecordKind;

// The single word of a barrier record that counts as real in these tests. A barrier record with
// any other content may remain in the stream, and is then taken as one that asks for nothing.
constexpr uint32_t kBarrier = 0x60000160;

// Shared by every test here. The two helpers belong together: encodeTwo builds the smallest run
// that can hold a dependency, and realBarriers tells whether the barrier in it was kept.
class ComputeCoalescing : public Testing::ComputeFixture {
protected:
    // Two concurrent encoders, the first writing `first` and the second reading `second`.
    Testing::Submission encodeTwo(NVXBuffer& first, NVXBuffer& second) {
        // Both kernels bind slot 0 and differ only in the written flag, so whether the encoders
        // depend on each other is decided by the buffers alone: two buffers give no conflict, the
        // same buffer twice gives a write followed by a read.
        const auto writer = pipeline({.name = "writer", .buffers = {{.index = 0, .written = true}}});
        const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
        const auto commandBuffer = queue()->commandBuffer();
        for (auto [kernel, buffer] : {std::pair{writer.get(), &first}, std::pair{reader.get(), &second}}) {
            // Concurrent dispatch matters here: a serial launch brings a barrier of its own, as a
            // later test shows, and that one would be counted along with the barrier between the
            // encoders.
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
            encoder->setComputePipelineState(kernel);
            encoder->setBuffer(buffer, 0, 0);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        // The writer is encoded first and nothing is committed until both encoders have ended, so
        // the second one can continue the first.
        return commit(commandBuffer);
    }

    // Looks at the first command only, and at() throws when there is none, so callers assert that
    // the submission has exactly one command before they call this.
    static size_t realBarriers(const Testing::Submission& submission) {
        size_t count = 0;
        // The whole word list is compared, not just the record's kind: a barrier record that has
        // other words, or more than one, adds nothing to the count.
        for (const Testing::StreamRecord& record : submission.commands.at(0).stream.recordsOf(RecordKind::Barrier))
            count += record.words == std::vector{kBarrier};
        return count;
    }
};

TEST_F(ComputeCoalescing, TheBarrierBetweenIndependentEncodersAsksForNothing) {
    const auto a = newBuffer(), b = newBuffer();
    // Distinct buffers, so the write and the read cannot meet. The launch count below shows that
    // the barrier is missing because it is not needed, not because an encoder lost its work.
    const Testing::Submission submission = encodeTwo(*a, *b);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.launches().size(), 2u);
    EXPECT_EQ(realBarriers(submission), 0u);
}

TEST_F(ComputeCoalescing, TheBarrierStaysWhenTheSecondReadsWhatTheFirstWrote) {
    const auto a = newBuffer();
    // The same buffer on both sides is the only change from the independent case, and it alone
    // must bring the count from 0 to 1.
    const Testing::Submission submission = encodeTwo(*a, *a);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.launches().size(), 2u);
    EXPECT_EQ(realBarriers(submission), 1u);
}

// The second encoder's later dispatches may fill the list and move to fresh commands, before or after its read of what
// the first wrote: wherever the read shares a command with the write, the barrier between them stays.
TEST_F(ComputeCoalescing, TheBarrierBeforeAReadOfAnEarlierWriteStaysHoweverTheReaderSplits) {
    const auto writer = pipeline({.name = "writer", .buffers = {{.index = 0, .written = true}}});
    const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
    // Widths in threadgroups serve as names for the launches. The writer's two dispatches are 100
    // and 101 wide, and the second one, 101, writes the shared buffer. The reader's are 200 to 699
    // wide, so no reader launch can be mistaken for the write.
    constexpr uint32_t kWrite = 101, kReads = 500;
    size_t sharedCommands = 0;
    // Runs 124 list sizes, 150 to 519 in steps of 3, so that the point at which the list fills
    // moves through the reader's dispatches.
    for (uint32_t entries = 150; entries < 520; entries += 3) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        // Moves the shared read as well, so that it falls at varying distances from the point of
        // the split. For 150 entries it is dispatch 53, for 519 it is dispatch 34; it is never
        // beyond 96, well inside the 500 dispatches.
        const uint32_t readAt = entries % 97;
        const auto shared = newBuffer();
        // Owns the filler buffers until the commit. Each filler dispatch binds a new buffer, since
        // one bound again would not be a further distinct resource to fill the list with.
        std::vector<Ref<NVXBuffer>> others;
        const auto commandBuffer = queue()->commandBuffer();
        for (const bool writes : {true, false}) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
            encoder->setComputePipelineState(writes ? writer.get() : reader.get());
            for (uint32_t d = 0; d < (writes ? 2 : kReads); ++d) {
                const bool isShared = writes ? d == 1 : d == readAt;
                // The conditional evaluates one side only, so the shared dispatch creates no
                // filler. Exactly one dispatch of each encoder touches the shared buffer: number 1
                // of the writer and number readAt of the reader.
                encoder->setBuffer(isShared ? shared.get() : others.emplace_back(newBuffer()).get(), 0, 0);
                encoder->dispatchThreadgroups({(writes ? 100 : 200) + d, 1, 1}, {32, 1, 1});
            }
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            std::map<size_t, uint32_t> widthAt;
            // Launch grids are in threads, so dividing by the threadgroup width of 32 gives back
            // the width that was dispatched: 3232 threads become 101, the write. The key is the
            // launch's position among the records, which lets the walk below meet launches and
            // barriers in stream order.
            for (const Testing::Launch& launch : command.stream.launches) widthAt[launch.record] = launch.grid[0] / 32;
            // Both flags start afresh for each command, so a read that landed in a later command
            // than the write is not checked here; only a pair inside one stream is.
            bool written = false, barrierSince = false;
            for (size_t r = 0; r < command.stream.records.size(); ++r) {
                if (command.stream.records[r].kind == RecordKind::Barrier) barrierSince = true;
                const auto launch = widthAt.find(r);
                if (launch == widthAt.end()) continue;
                // Seeing the write clears the barrier flag, because a barrier that came before the
                // write does not order it against the read.
                if (launch->second == kWrite) written = true, barrierSince = false;
                // Of the reader's launches only the one on the shared buffer is held to this. With
                // readAt 53 that is width 253; the others bind buffers that nobody writes.
                if (launch->second == 200 + readAt && written) {
                    EXPECT_TRUE(barrierSince);
                    ++sharedCommands;
                }
            }
        }
    }
    // Guards against a test that passes without testing: if the read always moved to another
    // command, the check in the loop would never run. More than 100 of the 124 sizes must put the
    // two in one command.
    EXPECT_GT(sharedCommands, 100u) << "the write and the read mostly share a command";
}

// A resource that an encoder declares with no usage, or a heap or residency set that holds it, is still one that it
// uses: next to an encoder that writes it, the barrier between the two stays, whichever of the two declared it. A set
// is read whatever it holds when the work runs, so one that takes the resource only after it was declared keeps the
// barrier too.
TEST_F(ComputeCoalescing, TheBarrierStaysNextToAWriteOfAResourceDeclaredWithoutUsage) {
    const auto writer = pipeline({.name = "writer", .buffers = {{.index = 0, .written = true}}});
    // Has no bindings, so the declaring encoder touches the written buffer only through the
    // declaration under test. With a kernel that bound it, the barrier would stay for that reason
    // and the row would prove nothing.
    const auto idle = pipeline();
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.size = 1 << 20});
    ASSERT_TRUE(heap);
    // Placed in the heap with the heap's own resource options, so that declaring the heap covers
    // this buffer although the encoder never names it.
    const Ref<NVXBuffer> placed = heap->newBufferWithLength(4096, heap->resourceOptions());
    ASSERT_TRUE(placed);
    // One way of declaring, paired with the buffer that it covers. The writing encoder binds that
    // buffer, so each row must name the one its declaration really reaches: the placed buffer for
    // the heap, the free-standing one for the others.
    struct Row {
        const char* name;
        Ref<NVXBuffer> written;
        std::function<void(NVXComputeCommandEncoder&)> declare;
    };
    const Ref<NVXBuffer> own = newBuffer();
    // Two sets, because the rows need different states: this one holds the buffer and is committed
    // before any encoding, the other stays empty until its row declares it.
    const Ref<NVXResidencySet> holding = device().newResidencySetWithDescriptor({}, nullptr);
    const Ref<NVXResidencySet> later = device().newResidencySetWithDescriptor({}, nullptr);
    ASSERT_TRUE(holding && later);
    holding->addAllocation(own.get());
    holding->commit();
    const Row rows[] = {
        {"resource without usage", own,
         [&](NVXComputeCommandEncoder& encoder) { encoder.useResource(own.get(), NVXResourceUsage::None); }},
        {"heap holding it", placed, [&](NVXComputeCommandEncoder& encoder) { encoder.useHeap(heap.get()); }},
        {"residency set holding it", own,
         [&](NVXComputeCommandEncoder& encoder) { encoder.useResidencySet(holding.get()); }},
        {"residency set taking it later", own,
         [&](NVXComputeCommandEncoder& encoder) {
             // The order of these calls is the point of the row. On its first run the set is empty
             // when the encoder declares it, so deciding from the contents at that moment would
             // find no conflict with the writer.
             encoder.useResidencySet(later.get());
             later->addAllocation(own.get());
             later->commit();
         }},
    };
    for (const Row& row : rows) {
        for (const bool declaredFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.name << ", declared first " << declaredFirst);
            const auto commandBuffer = queue()->commandBuffer();
            // Yields one declaring and one writing encoder in either order: true gives declare
            // then write, false gives write then declare. Both orders are a conflict, so the same
            // single barrier is expected.
            for (const bool declares : {declaredFirst, !declaredFirst}) {
                const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
                if (declares) {
                    row.declare(*encoder);
                    encoder->setComputePipelineState(idle.get());
                } else {
                    encoder->setComputePipelineState(writer.get());
                    encoder->setBuffer(row.written.get(), 0, 0);
                }
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
            }
            const Testing::Submission submission = commit(commandBuffer);
            ASSERT_EQ(submission.commands.size(), 1u);
            EXPECT_EQ(submission.launches().size(), 2u);
            EXPECT_EQ(realBarriers(submission), 1u);
        }
    }
}

// A residency set is read, not written: beside an encoder that only reads what it holds, the barrier asks for nothing.
TEST_F(ComputeCoalescing, TheBarrierBesideAResidencySetAndReadsAsksForNothing) {
    // The counterpart of the writer used in the tests above: the same slot and the same buffer as
    // in the set, but not written. Two reads need no order between them, so the count must be 0.
    const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
    const auto idle = pipeline();
    const auto buffer = newBuffer();
    const Ref<NVXResidencySet> set = device().newResidencySetWithDescriptor({}, nullptr);
    ASSERT_TRUE(set);
    set->addAllocation(buffer.get());
    // The set is committed before any encoder uses it, so it already holds the buffer that the
    // reader binds, and the case cannot pass merely because the set was empty.
    set->commit();
    const auto commandBuffer = queue()->commandBuffer();
    for (const bool declares : {false, true}) {
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        if (declares) {
            encoder->useResidencySet(set.get());
            encoder->setComputePipelineState(idle.get());
        } else {
            encoder->setComputePipelineState(reader.get());
            encoder->setBuffer(buffer.get(), 0, 0);
        }
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
    }
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.launches().size(), 2u);
    EXPECT_EQ(realBarriers(submission), 0u);
}

// A set declared by one encoder of a run is still read when a later one writes: the barrier before the writer stays,
// however many encoders lie between, while those beside reads alone ask for nothing.
TEST_F(ComputeCoalescing, AResidencySetEarlierInTheRunMeetsALaterWrite) {
    const auto writer = pipeline({.name = "writer", .buffers = {{.index = 0, .written = true}}});
    const auto reader = pipeline({.name = "reader", .buffers = {{.index = 0}}});
    const auto idle = pipeline();
    // Only x is in the set and only x is ever written. The encoder in the middle reads y, which
    // conflicts with neither neighbour, so any barrier that is kept comes from the set meeting the
    // write of x.
    const auto x = newBuffer(), y = newBuffer();
    const Ref<NVXResidencySet> set = device().newResidencySetWithDescriptor({}, nullptr);
    ASSERT_TRUE(set);
    set->addAllocation(x.get());
    set->commit();
    // What a single encoder of the run does. Its position in the row's list is its position in the
    // command buffer.
    enum class Use { Set, ReadsY, WritesX };
    struct Row {
        const char* name;
        Use uses[3];
        // The number of real barriers expected over the whole run. Three encoders have two
        // boundaries, and even with a write one of them has nothing to order, hence 1 and not 2.
        size_t barriers;
    };
    const Row rows[] = {
        {"set, read, write", {Use::Set, Use::ReadsY, Use::WritesX}, 1},
        {"write, read, set", {Use::WritesX, Use::ReadsY, Use::Set}, 1},
        {"set, read, read", {Use::Set, Use::ReadsY, Use::ReadsY}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto commandBuffer = queue()->commandBuffer();
        for (const Use use : row.uses) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
            if (use == Use::Set) {
                encoder->useResidencySet(set.get());
                // No pipeline bindings here either, so the set is all that this encoder uses
                // besides what its launch itself needs.
                encoder->setComputePipelineState(idle.get());
            } else {
                encoder->setComputePipelineState(use == Use::WritesX ? writer.get() : reader.get());
                encoder->setBuffer(use == Use::WritesX ? x.get() : y.get(), 0, 0);
            }
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.launches().size(), 3u);
        EXPECT_EQ(realBarriers(submission), row.barriers);
    }
}

// An encoder that used nothing leaves nothing to order the next one behind: the barrier between them asks for nothing,
// whichever of the two is empty, and the pass runs the other's launch.
TEST_F(ComputeCoalescing, TheBarrierNextToAnEmptyEncoderAsksForNothing) {
    const auto writer = pipeline({.name = "writer", .buffers = {{.index = 0, .written = true}}});
    const auto buffer = newBuffer();
    for (const bool emptyFirst : {true, false}) {
        SCOPED_TRACE(testing::Message() << "empty first " << emptyFirst);
        const auto commandBuffer = queue()->commandBuffer();
        // One encoder of each pair ends without any call in between. True gives empty then writer,
        // false gives writer then empty, so the empty one is tried both as the encoder that is
        // continued and as the one that continues.
        for (const bool empty : {emptyFirst, !emptyFirst}) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
            if (!empty) {
                encoder->setComputePipelineState(writer.get());
                encoder->setBuffer(buffer.get(), 0, 0);
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            }
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        // The command has real work in it, so an empty neighbour must not cause the whole of it to
        // be skipped.
        EXPECT_FALSE(submission.commands[0].isSkipped);
        EXPECT_EQ(realBarriers(submission), 0u);
        size_t launches = 0;
        // Counts launches by their width, 2 groups of 32 threads making 64, so a launch of another
        // size would not upset the count. Exactly one has to remain.
        for (const Testing::Launch& launch : submission.commands[0].stream.launches) launches += launch.grid[0] == 64;
        EXPECT_EQ(launches, 1u);
    }
}

TEST_F(ComputeCoalescing, AnEncoderThatUpdatedAFenceIsNotContinued) {
    const auto fence = device().newFence();
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    for (int i = 0; i < 2; ++i) {
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        // The update on the first encoder is the only thing that separates this pair from one that
        // would be coalesced, so the second command below is due to the fence. The second encoder
        // touches no fence at all.
        if (i == 0) encoder->updateFence(fence.get());
        encoder->endEncoding();
    }
    EXPECT_EQ(commit(commandBuffer).commands.size(), 2u);
}

// The fence table is written when the parked encoder's pass ends, and the device learns of it then.
TEST_F(ComputeCoalescing, TheDeviceLearnsOfTheFencesOfAParkedEncoder) {
    const auto fence = device().newFence();
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->updateFence(fence.get());
    encoder->endEncoding();
    // The commit has to come before the telemetry is read: ending the encoder only parks it, and
    // it is the end of its pass that reports the fence.
    ASSERT_EQ(commit(commandBuffer).commands.size(), 1u);
    EXPECT_TRUE(Device::of(device()).telemetry().usage().has(TelemetryFeature::Fences));
}

TEST_F(ComputeCoalescing, ASerialEncoderKeepsItsBarriersWhenAConcurrentOneFollows) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    // The order matters. The serial encoder comes first, so the barrier after its launch is
    // already in the stream when the concurrent one continues it; a concurrent launch at the end
    // adds none after itself.
    for (auto type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
    }
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    // The serial launch's own barrier stands between the two; no other is needed.
    EXPECT_EQ(kinds(submission.commands[0]),
              (std::vector{RecordKind::Launch, RecordKind::Barrier, RecordKind::Launch, RecordKind::End}));
    // The kinds above would also match a barrier that had been emptied. This checks that the one
    // in the stream is still the real one.
    EXPECT_EQ(realBarriers(submission), 1u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(ComputeCoalescing, WithExecutionStatusEachCoalescedEncoderIsFollowedByItsMarker) {
    const auto kernel = pipeline();
    const auto commandBuffer =
        queue()->commandBufferWithDescriptor({.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
    for (int i = 0; i < 2; ++i) {
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
    }
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    std::vector<Testing::Size3> grids;
    for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid);
    // Each 64-thread launch, 2 groups of 32, is followed by a marker of a single thread. The
    // second marker must not be merged into the first, nor both left to the end, or a status could
    // not be told per encoder.
    EXPECT_EQ(grids, (std::vector<Testing::Size3>{{64, 1, 1}, {1, 1, 1}, {64, 1, 1}, {1, 1, 1}}));

    // Each marker's one thread is given a flag of its own, cleared, in memory that the command lists; its driver
    // buffer is the kernel's only binding, so the first register pair.
    const Testing::Command& command = submission.commands[0];
    std::vector<uint64_t> flags;
    // Indices of the two markers in the launch order checked above; 0 and 2 are the kernel's own
    // launches.
    for (const size_t marker : {1, 3}) {
        SCOPED_TRACE(marker);
        const Testing::StateLoadProgram* program =
            command.stream.programAt(command.stream.launches.at(marker).stateLoadProgram);
        ASSERT_TRUE(program);
        const std::optional<uint64_t> flag = program->pairAt(0);
        ASSERT_TRUE(flag);
        // The flag has to be zero in the submitted memory: a value left there from earlier use
        // would look as if the encoder had already run.
        EXPECT_EQ(submission.read(*flag, 1).bytes, std::vector<uint8_t>{0});
        // The marker writes through this address, so the command has to list the memory that
        // contains it.
        EXPECT_TRUE(command.usageOf(*flag));
        flags.push_back(*flag);
    }
    // With a shared flag, the first marker to run would set it for both encoders, and the status
    // of the second would be lost.
    EXPECT_NE(flags[0], flags[1]);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The driver's identifier of an encoder is the one under which its status is reported: none without status reports,
// and a fresh one for each encoder of a coalesced run.
TEST_F(ComputeCoalescing, EachCoalescedEncoderHasADriverIdentifierOfItsOwnWhenStatusIsReported) {
    const auto kernel = pipeline();
    const auto identifiers = [&](NVXCommandBufferErrorOption options) {
        const auto commandBuffer = queue()->commandBufferWithDescriptor({.errorOptions = options});
        std::vector<uint64_t> ids;
        for (int i = 0; i < 3; ++i) {
            const auto encoder = commandBuffer->computeCommandEncoder();
            // Read while the encoder is current. A continuation can be the very same object as its
            // predecessor, as a later test checks, so asking after the loop could not give one
            // identifier per encoder.
            ids.push_back(encoder->getDriverUniqueID());
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        // Expectation and not assertion, since a fatal assertion cannot be used in a lambda that
        // returns a value. It matters for the result: distinct identifiers are only of interest
        // here when the encoders really were coalesced.
        EXPECT_EQ(commit(commandBuffer).commands.size(), 1u) << "the three encoders are one command";
        return ids;
    };
    EXPECT_EQ(identifiers(NVXCommandBufferErrorOption::None), (std::vector<uint64_t>{0, 0, 0}));
    const std::vector<uint64_t> ids = identifiers(NVXCommandBufferErrorOption::EncoderExecutionStatus);
    ASSERT_EQ(ids.size(), 3u);
    for (uint64_t id : ids) EXPECT_NE(id, 0u);
    // All three pairs are compared, since a repeat between the first and the third would pass a
    // check of neighbours alone.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST_F(ComputeCoalescing, AParkedEncoderMayOutliveItsCommandBuffer) {
    const auto kernel = pipeline();
    // Declared outside the block so that this reference outlives the command buffer, which goes
    // away at the closing brace without having been committed.
    Ref<NVXComputeCommandEncoder> encoder;
    {
        const auto commandBuffer = queue()->commandBuffer();
        encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
    }
    // Recording starts after the first, proper end, so the one report counted below can only come
    // from the second.
    Platform::startRecordingEvents();
    encoder->endEncoding();
    EXPECT_EQ(Platform::takeRecordedEvents().failureReports.size(), 1u) << "a second end is misuse";
    encoder.reset();
    // The command buffer was never committed, so neither the parked work nor the release of the
    // encoder may submit anything.
    EXPECT_TRUE(takeSubmissions().empty());
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

TEST_F(ComputeCoalescing, AnEncoderWhoseListIsASixteenthFullEndsAtOnce) {
    shrinkResourceList(32);  // two entries are a sixteenth, and every command lists more
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    // Each of the two is over the limit when it ends, so neither is parked and the second finds
    // nothing to continue: two encoders, two commands.
    for (int i = 0; i < 2; ++i) {
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
    }
    EXPECT_EQ(commit(commandBuffer).commands.size(), 2u);
}

// A sixteenth of a list whose capacity is no multiple of 16 lies between two counts of entries: an encoder that has
// used fewer entries than that has not reached it, and is parked for the next one.
TEST_F(ComputeCoalescing, TheSixteenthOfTheListIsNotRoundedDown) {
    const auto kernel = pipeline();
    // Hides the fixture's helper of the same name inside this test. This one binds no buffers and
    // uses one kernel twice, so the second encoder adds no resource of the application's.
    const auto encodeTwo = [&] {
        const auto commandBuffer = queue()->commandBuffer();
        for (int i = 0; i < 2; ++i) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        return commit(commandBuffer);
    };
    // Measured before the list is shrunk, rather than written down as a number, so the test keeps
    // working when the count of resources that a command lists changes.
    const size_t used = encodeTwo().commands.at(0).resources.size();
    // A count of 0 would also make the capacity 0, and the unsigned subtraction of 8 below would
    // wrap round to a huge list.
    ASSERT_GT(used, 0u);
    const auto capacity = static_cast<uint32_t>(16 * used);
    // With 5 entries used the capacities are 72, 80 and 88, whose sixteenths are 4.5, 5 and 5.5.
    // Five entries reach the first two, so the encoder ends at once and there are two commands,
    // but not the third, which leaves one. Integer division would turn 5.5 into 5 and end that
    // encoder too early.
    for (const auto& [entries, commands] : {std::pair{capacity - 8, 2u}, {capacity, 2u}, {capacity + 8, 1u}}) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        EXPECT_EQ(encodeTwo().commands.size(), commands);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// An encoder whose application set no pipeline has no kernel to dispatch, whatever the context still holds: the
// pipeline of the encoder it continues, the marker's that reports that encoder's status, or a driver kernel bound as
// its pass began. Each of its dispatch forms encodes nothing, as in an encoder that set a nil pipeline.
TEST_F(ComputeCoalescing, AnEncoderThatSetsNoPipelineDispatchesNothing) {
    const auto kernel = pipeline();
    const auto arguments = newBuffer();
    using Dispatch = void (*)(NVXComputeCommandEncoder&, NVXBuffer&);
    // The lambdas capture nothing and so convert to plain function pointers. The direct forms
    // ignore the buffer, the indirect ones take their sizes from it.
    const std::pair<const char*, Dispatch> forms[] = {
        {"threadgroups",
         [](NVXComputeCommandEncoder& e, NVXBuffer&) {
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"threads",
         [](NVXComputeCommandEncoder& e, NVXBuffer&) {
             e.dispatchThreads({64, 1, 1}, {32, 1, 1});
         }},
        {"threadgroups from memory",
         [](NVXComputeCommandEncoder& e, NVXBuffer& b) {
             e.dispatchThreadgroupsWithIndirectBuffer(&b, 0, {32, 1, 1});
         }},
        {"threads from memory",
         [](NVXComputeCommandEncoder& e, NVXBuffer& b) { e.dispatchThreadsWithIndirectBuffer(&b, 0); }},
    };
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent})
        for (const NVXCommandBufferErrorOption status :
             {NVXCommandBufferErrorOption::None, NVXCommandBufferErrorOption::EncoderExecutionStatus})
            for (const bool continues : {false, true})
                for (const auto& [name, dispatch] : forms) {
                    SCOPED_TRACE(testing::Message() << "concurrent " << (type == NVXDispatchType::Concurrent)
                                                    << ", status " << (status != NVXCommandBufferErrorOption::None)
                                                    << ", continues " << continues << ", " << name);
                    // Encodes the same command buffer with or without the dispatch under test.
                    // Everything else is equal, so a difference in launches can only come from
                    // that dispatch.
                    const auto encode = [&](bool dispatches) {
                        const auto commandBuffer = queue()->commandBufferWithDescriptor({.errorOptions = status});
                        if (continues) {
                            const auto first = commandBuffer->computeCommandEncoderWithDispatchType(type);
                            first->setComputePipelineState(kernel.get());
                            first->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
                            first->endEncoding();
                        }
                        const auto second = commandBuffer->computeCommandEncoderWithDispatchType(type);
                        // No pipeline is set on this encoder before the call, which is the
                        // condition being tested.
                        if (dispatches) dispatch(*second, *arguments);
                        second->endEncoding();
                        return commit(commandBuffer);
                    };
                    const Testing::Submission without = encode(false);
                    const Testing::Submission with = encode(true);
                    ASSERT_EQ(with.commands.size(), 1u) << "the encoders are coalesced";
                    std::vector<Testing::Size3> expected, grids;
                    // The expected launches are taken from the run without the dispatch and not
                    // assumed to be none: the predecessor's launch and the status markers are
                    // rightly there in some combinations.
                    for (const Testing::Launch& launch : without.launches()) expected.push_back(launch.grid);
                    for (const Testing::Launch& launch : with.launches()) grids.push_back(launch.grid);
                    EXPECT_EQ(grids, expected);
                }
}

// The same for a grid that the split option cuts into bands, each with a record of its own.
TEST_F(ComputeCoalescing, UnderTheSplitOptionAnEncoderThatSetsNoPipelineDispatchesNoBand) {
    // Set before the command buffer is made, so that both encoders are under the split option.
    Platform::settings().environment["ZVK_COMPUTE_SPLIT_DISPATCH"] = "1";
    const auto kernel = pipeline();
    const auto encode = [&](bool dispatches) {
        const auto commandBuffer = queue()->commandBuffer();
        const auto first = commandBuffer->computeCommandEncoder();
        first->setComputePipelineState(kernel.get());
        first->dispatchThreadgroups({1, 100, 1}, {32, 1, 1});
        first->endEncoding();
        const auto second = commandBuffer->computeCommandEncoder();
        // A larger grid than the first encoder's, 128 by 400 threads against 32 by 100. The first
        // is cut into two bands already, so were this one encoded, the launch count would exceed
        // 2.
        if (dispatches) second->dispatchThreadgroups({4, 200, 1}, {32, 2, 1});
        second->endEncoding();
        return commit(commandBuffer);
    };
    const Testing::Submission with = encode(true);
    ASSERT_EQ(with.commands.size(), 1u) << "the encoders are coalesced";
    EXPECT_EQ(with.launches().size(), 2u) << "the first encoder's two bands";
    EXPECT_EQ(with.launches().size(), encode(false).launches().size());
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A coalesced encoder goes on in its predecessor's pass, so samples that it sets span that pass's work: with nothing of
// its own, they are still taken, once, by the command that ends the pass, or by one that runs after it when the work
// before ended in an earlier command, as for a single encoder.
TEST_F(ComputeCoalescing, SamplesSetAloneByAContinuedEncoderSpanThePassItGoesOnIn) {
    using Sample = std::array<uint32_t, 3>;
    const auto kernel = pipeline();
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << int(type) << (split ? ", split" : ""));
            const auto commandBuffer = queue()->commandBuffer();
            // The capture covers encoding and commit. It has to be taken back before a fatal
            // assertion can leave the test, because googletest allows one capture of stderr at a
            // time; up to that point there are only expectations.
            testing::internal::CaptureStderr();
            const auto first = commandBuffer->computeCommandEncoderWithDispatchType(type);
            first->setComputePipelineState(kernel.get());
            first->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            // Ends the work so far in a command of its own, which gives the case where the samples
            // must be taken by a command that runs after the work.
            if (split) first->insertSplit();
            first->endEncoding();
            const auto second = commandBuffer->computeCommandEncoderWithDispatchType(type);
            // Being the same object is how a continuation shows itself. If coalescing did not
            // happen, the rest would only test the samples of a single encoder.
            EXPECT_EQ(second.get(), first.get()) << "the second encoder is no longer a continuation";
            EXPECT_TRUE(second->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 2));
            second->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            const std::string log = testing::internal::GetCapturedStderr();

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(log, "");
            // Positions of the commands that take the samples, kept as a list so that both a
            // missing sample and one taken twice fail the size check below.
            std::vector<size_t> taking;
            size_t lastWork = 0;
            for (size_t at = 0; at < submission.commands.size(); ++at) {
                const Testing::Command& command = submission.commands[at];
                if (command.isSkipped) continue;
                if (!command.stream.launches.empty()) lastWork = at;
                const Sample sample = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
                // The words compared are the start and end indices set above, 1 and 2. Skipped
                // commands have been passed over before this, so they cannot be counted as taking
                // a sample.
                if (sample[1] == 1u && sample[2] == 2u) taking.push_back(at);
            }
            ASSERT_EQ(taking.size(), 1u);
            // Without the split, the command with the work takes the samples as well, so both
            // positions are equal and the comparison is false. With it, they must lie in a later
            // command, for example work at 0 and samples at 1, and it is true.
            EXPECT_EQ(taking[0] > lastWork, split);
        }
    }
}

TEST_F(ComputeCoalescing, AParkedEncoderIsNotContinuedWhileAnotherIsOpen) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    Platform::startRecordingEvents();
    const auto first = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    first->setComputePipelineState(kernel.get());
    first->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    // Opened while the first is still encoding, which is the first of the two reports expected.
    const auto second = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    second->setComputePipelineState(kernel.get());
    second->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    // The first ends while the second is still open. It may be parked now, but the order in the
    // command buffer is no longer a simple run, so it must not be handed out again yet.
    first->endEncoding();
    // The second is still open here, so this is misuse too and gives the second report. An encoder
    // comes back all the same, and it has to be a different object from the parked one.
    const auto third = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    EXPECT_NE(third.get(), first.get()) << "the parked encoder waits until no other is open";
    third->setComputePipelineState(kernel.get());
    third->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
    third->endEncoding();
    second->endEncoding();
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports)
        EXPECT_THAT(report.message, testing::HasSubstr("A command encoder is already encoding"));
}

// A kernel that writes what the kernel before it in the encoder only read lists it again, written: the command's list
// and the coalescing tracker see the write, and the barrier before an encoder that reads it stays.
TEST_F(ComputeCoalescing, AWriteUnderALaterKernelOfTheSameSlotKeepsTheBarrier) {
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite;
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    for (const bool isTexture : {false, true}) {
        SCOPED_TRACE(isTexture ? "texture" : "buffer");
        const auto kernel = [&](const char* name, bool written) {
            NVXFunctionDescription description{.name = name};
            (isTexture ? description.textures : description.buffers).push_back({.index = 0, .written = written});
            return pipeline(description);
        };
        const auto reader = kernel("reader", false), writer = kernel("writer", true);
        const auto commandBuffer = queue()->commandBuffer();
        for (const bool writes : {true, false}) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
            // The resource is bound once per encoder, before any pipeline. The switch to the
            // writer comes without a new binding, so the change of pipeline alone has to cause the
            // resource to be listed again as written.
            if (isTexture) {
                encoder->setTexture(texture.get(), 0);
            } else {
                encoder->setBuffer(buffer.get(), 0, 0);
            }
            encoder->setComputePipelineState(reader.get());
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            // Only the first encoder goes on to write. It makes two launches and the second
            // encoder one, which gives the three launches expected; if the tracker knew only of
            // the first read, the barrier between the encoders would seem needless.
            if (writes) {
                encoder->setComputePipelineState(writer.get());
                encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            }
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.launches().size(), 3u);
        EXPECT_EQ(realBarriers(submission), 1u);
        const uint64_t address = isTexture ? ZVKTexture::implOf(*texture).gpuAddress : buffer->gpuAddress();
        // The read is listed before the write, and the entry must show both. A list that kept the
        // first use it saw would still say read only.
        EXPECT_EQ(submission.commands.at(0).usageOf(address), ResourceUsage::kReadWrite);
    }
}

}  // namespace
}  // namespace ZVK
