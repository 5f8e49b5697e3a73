/*
 * Drives command buffers of two generations through a test fixture and checks what reaches the
 * kernel: commands, kernel records, flags and deadlines, and the misuse reported on the way. A
 * typical test opens encoders, ends them, commits, then takes the submission and compares its
 * fields with worked values. In the classic generation an ended compute or blit encoder is parked,
 * so that a later pass can join its command. The fourth generation needs a begin on an allocator
 * before encoding and an end before the commit. Reports gather until they are taken, so tests
 * discard earlier ones just before the call they measure.
 */
#include <cstring>
#include <functional>

#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue.h"
#include "command/zvka_kernel_records.h"
#include "command/zvka_resource_group.h"
#include "device/core/zvka_pool_decay.h"
#include "device/core/zvka_uber_variant_uses.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_software_end_of_tile_variant.h"
#include "support/zvks_bytes.h"
#include "testing/death_tests.h"
#include "tests/command/command_fixture.h"
#include "tests/command/idle_compute_encoder.h"

namespace {

using CommandBuffers = CommandFixture;

// A plain kernel named "k", for tests that only need something to dispatch.
Ref<NVXComputePipelineState> newKernel(NVXDevice& device) {
    NVXComputePipelineDescriptor descriptor;
    // The error object is dropped here, so a failure to build the pipeline reaches the caller only
    // as an empty reference. Callers therefore assert on the result before they set it on an
    // encoder.
    descriptor.computeFunction =
        device.newLibraryWithDescription({{{.name = "k"}}})->newFunctionWithDescriptor({.name = "k"}, nullptr);
    Ref<NVXError> error;
    return device.newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
}

// Parks itself, and notes what its command buffer has it do.
struct TestEncoder : IdleComputeEncoder {
    // The parameter hides the member of the same name, so `context` is built from the argument.
    // The encoder is bound to the command buffer before its context begins, and the context then
    // stays open until `deferredEndEncoding`.
    explicit TestEncoder(ZVKW9XFamilyCommandBuffer& owner) : owner(owner), context(owner, this) {
        initWithCommandBuffer(owner);
        context.begin();
    }
    // Ending has two stages. This one hands the encoder to the command buffer as the one that a
    // later pass may join, then finishes the application's side. The context is left open, so its
    // command can still grow; `deferredEndEncoding` closes it once no further pass is to join.
    void endEncoding() override {
        owner.setPreviousComputeCommandEncoder(this);
        finishEncoding();
    }
    void deferredEndEncoding() override { context.end(); }
    // A joining pass resumes this same object instead of getting a new one, which is why tests can
    // compare pointers to see whether passes were coalesced. The program info buffer is ignored.
    void reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer& next, NVXProgramInfoBuffer) override {
        resumeEncoding(next);
    }
    // These answers come from plain fields, so a test can change one after the encoder has been
    // parked and see what the next coalescing decision makes of it.
    ComputeEncoderClass encoderClass() const override { return kind; }
    bool hasUpdatedFence() const override { return updatedFence; }
    uint32_t substreamCount() const override { return substreams; }
    bool isConcurrent() const override { return concurrent; }
    EncoderCounterSampling& counterSampling() override { return sampling; }
    // The three hooks do no work of their own and just append a word to `steps`, each with a
    // trailing space, so one string comparison checks both which hooks ran and in what order.
    void insertBarrierForCoalescing() override { steps += "barrier "; }
    void resetDistributionMode() override { steps += "reset "; }
    void mergeCoalescingResourceTracker() override { steps += "merge "; }
    // The stored type has to follow the latest joined pass, because `isConcurrent` reports it when
    // the pass after that asks to join.
    void continueWithDispatchType(bool next) override { concurrent = next; }

    ZVKW9XFamilyCommandBuffer& owner;
    TestContext context;
    ComputeEncoderClass kind = ComputeEncoderClass::Plain;
    bool updatedFence = false, concurrent = false;
    uint32_t substreams = 0;
    EncoderCounterSampling sampling;
    std::string steps;
};

TEST_F(CommandBuffers, ComputePassesCoalesceIntoOneCommandThatEndsAtCommit) {
    using enum NVXDispatchType;
    const auto commandBuffer = newCommandBuffer();
    const auto first = makeRef<TestEncoder>(*commandBuffer);
    first->endEncoding();
    // The encoder starts out serial, since `concurrent` is false by default. The three passes then
    // take it to concurrent, keep it there and bring it back to serial, so both a change and a
    // repeat of the type are covered.
    for (NVXDispatchType type : {Concurrent, Concurrent, Serial}) {
        ASSERT_EQ(commandBuffer->computeCommandEncoderWithDispatchType(type), first.get());
        first->endEncoding();
    }
    // Two of the joins change the dispatch type and one keeps it. That fits the log: barrier and
    // reset for serial to concurrent, merge for concurrent to concurrent, then barrier and reset
    // again for concurrent to serial.
    EXPECT_EQ(first->steps, "barrier reset merge barrier reset ");
    // The command buffer was made while its queue had priority 0. Raising the queue to 2
    // afterwards makes the two differ, and the last log line after the commit has to say so.
    commandBuffer->commandQueue()->setGPUPriority(2);
    // Four passes, the first and the three that joined it, must come out as one command. The test
    // does not close the parked encoder itself: the commit has to end it, or its command would not
    // be whole.
    EXPECT_EQ(commit(commandBuffer).commands.size(), 1u);
    EXPECT_THAT(Platform::takeRecordedEvents().log.back().text, testing::HasSubstr("priority 0, but"));
}

TEST_F(CommandBuffers, EachObstaclePreventsCoalescing) {
    using Config = EncoderComputeServiceConfigA;
    // Each entry turns one thing against coalescing and leaves the rest as in the base case. The
    // lambdas capture nothing, so they convert to plain function pointers and fit in one array. An
    // end sample index of 0 counts as a real sample, so setting it is enough to block the join.
    void (*const obstacles[])(TestEncoder&, Config&) = {
        [](TestEncoder& parked, Config&) { parked.kind = ComputeEncoderClass::Sampled; },
        [](TestEncoder& parked, Config&) { parked.updatedFence = true; },
        [](TestEncoder& parked, Config&) { parked.substreams = 2; },
        [](TestEncoder& parked, Config&) { parked.sampling.endIndex = 0; },
        [](TestEncoder&, Config& config) { config.allowCoalescing = false; },
        [](TestEncoder& parked, Config&) { parked.device()->setDisableComputeEncoderCoalescing(true); },
    };
    // The last obstacle sets a switch on the device, not on the encoder or the config, and the
    // loop does not set it back. It has to stay last, because the base case of a later round would
    // otherwise be refused too.
    for (const auto obstruct : obstacles) {
        const auto commandBuffer = newCommandBuffer();
        const auto parked = makeRef<TestEncoder>(*commandBuffer);
        parked->endEncoding();
        Config config;
        // The first try must succeed, otherwise the second result would prove nothing about the
        // obstacle. It must also leave the encoder parked, since the second try asks about the
        // same one.
        EXPECT_TRUE(commandBuffer->tryCoalescingPreviousComputeCommandEncoderWithConfig(config, {}));
        obstruct(*parked, config);
        EXPECT_FALSE(commandBuffer->tryCoalescingPreviousComputeCommandEncoderWithConfig(config, {}));
    }
}

// A finalize of no groups does nothing at all: the parked encoder stays parked for the next one to join, and an open
// encoder is not misuse. A drop of no groups still ends the parked encoders.
TEST_F(CommandBuffers, AFinalizeOfNoGroupsLeavesTheParkedEncoder) {
    using Config = EncoderComputeServiceConfigA;
    for (const NVXCacheHint hint : {NVXCacheHint::Drop, NVXCacheHint::Keep}) {
        const auto commandBuffer = newCommandBuffer();
        // The temporary reference dies at the end of this statement, so from here on the command
        // buffer has to keep the parked encoder alive for the tries below.
        makeRef<TestEncoder>(*commandBuffer)->endEncoding();
        commandBuffer->encodeCacheHintFinalize(hint, {});
        Config config;
        EXPECT_TRUE(commandBuffer->tryCoalescingPreviousComputeCommandEncoderWithConfig(config, {}));
        commandBuffer->dropResourceGroups({});
        EXPECT_FALSE(commandBuffer->tryCoalescingPreviousComputeCommandEncoderWithConfig(config, {}));

        const auto open = makeRef<TestEncoder>(*commandBuffer);
        commandBuffer->encodeCacheHintFinalize(hint, {});
        EXPECT_THAT(takeMisuse(), testing::IsEmpty());
        open->endEncoding();
        takeProblems();
    }
}

TEST_F(CommandBuffers, ASecondOpenEncoderIsReportedAndFailsOnlyTheCommit) {
    const auto commandBuffer = newCommandBuffer();
    const auto first = makeRef<TestEncoder>(*commandBuffer);
    // There is nothing to drop, yet the call still needs the encoders before it to have ended, so
    // it is a short way to run into the open-encoder check.
    commandBuffer->dropResourceGroups({});
    EXPECT_THAT(takeMisuse(), ElementsAre("A command encoder is already encoding to this command buffer"));
    makeRef<TestEncoder>(*commandBuffer)->endEncoding();
    // `first` closes its context directly and does not go through `endEncoding`, so it is not
    // handed to the command buffer as a parked encoder.
    first->deferredEndEncoding();
    commandBuffer->commit();
    EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Error);
    takeProblems();
}

// A commit with an encoder still open is reported and refused: nothing of it runs, a record that waits for the
// encoder's command included.
TEST_F(CommandBuffers, ACommitWithAnEncoderOpenIsRefused) {
    const auto buffer = newBuffer();
    const auto group = newGroup(buffer);
    std::array groups{group.get()};
    const auto commandBuffer = newCommandBuffer();
    commandBuffer->setResourceGroups(groups);
    const auto open = makeRef<TestEncoder>(*commandBuffer);
    // This call makes the first of the two reports checked below; the commit makes the second.
    commandBuffer->dropResourceGroups(groups);
    open->context.useResourceCommon(*buffer, 3, 3);
    commandBuffer->commit();
    EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Error);
    EXPECT_THAT(takeMisuse(), ElementsAre("A command encoder is already encoding to this command buffer",
                                          "The command buffer has an open command encoder"));
    takeProblems();
}

// Misuse is reported and goes on: the records follow the open encoder's command, and the submission stays whole.
TEST_F(CommandBuffers, KernelRecordsAskedForWhileAnEncoderIsOpenFollowItsCommand) {
    const auto buffer = newBuffer();
    const std::array groupRefs{newGroup(buffer), newGroup(buffer)};
    // Two arrays are needed: `groupRefs` owns the groups, and `groups` lends the plain pointers
    // that the command buffer's calls take. The owners must live until the records are checked,
    // because the first group's index is read again there.
    const std::array groups{groupRefs[0].get(), groupRefs[1].get()};
    const auto commandBuffer = newCommandBuffer();
    commandBuffer->setResourceGroups(groups);
    const auto open = makeRef<TestEncoder>(*commandBuffer);
    // The drop takes just the first group and the finalize the second, so the two records can be
    // told apart and their order checked.
    commandBuffer->dropResourceGroups(std::span(groups).first(1));
    commandBuffer->encodeDashboardFinalizeForResourceGroup(groups[1], 0, 77, 5);
    constexpr char kOpen[] = "A command encoder is already encoding to this command buffer";
    // The same open encoder is reported once for each of the two calls, not once for the command
    // buffer.
    EXPECT_THAT(takeMisuse(), ElementsAre(kOpen, kOpen));
    open->context.useResourceCommon(*buffer, 3, 3);
    open->endEncoding();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_EQ(submission.commands.size(), 1u);
    const auto& records = submission.kernelRecords;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, 0x10002u);
    // Byte 8 is the first after the record's header. The drop keeps the group's 16-bit index
    // there, and the finalize keeps the 64-bit value 77 that was passed as its third argument.
    EXPECT_EQ(records[0].record.at<uint16_t>(8), static_cast<const ZVKW9XFamilyResourceGroup*>(groups[0])->index());
    EXPECT_EQ(records[1].kind, 0x10003u);
    EXPECT_EQ(records[1].record.at<uint64_t>(8), 77u);
    for (const auto& record : records) EXPECT_EQ(record.commandsBefore, 1u);
}

TEST_F(CommandBuffers, AFaultBelongsToTheFirstCoalescedEncoderThatWasNotPassed) {
    using enum NVXCommandEncoderErrorState;
    const auto commandBuffer = newCommandBuffer();
    const uint8_t passed = 1, notPassed = 0;
    // Each marker points at a byte, then gives an encoder's id and the id of the command it was
    // coalesced into. Encoders 1, 2 and 3 share command 9 and encoder 4 has command 8. Only the
    // byte of encoder 1 says that it was passed.
    commandBuffer->impl().progressMarkers = {
        {&passed, 1, 9}, {&notPassed, 2, 9}, {&notPassed, 3, 9}, {&notPassed, 4, 8}};
    // The first word is the number of entries, 3. An entry keeps an id in its low bits and a state
    // in the two bits from 57. Id 9 is there twice, with states 3 and 1, and id 5 once, with state
    // 2. The bits set from 59 up in the last entry must not change how it is read.
    const std::array<uint64_t, 4> words{3, 9 | 3ull << 57, 9 | 1ull << 57, 5 | 2ull << 57 | 31ull << 59};
    const auto statesFrom = [&](std::span<const uint8_t> buffer) {
        // The states are written into the infos in place. A fresh vector for each call keeps the
        // second check from seeing what the first one wrote.
        std::vector<NVXCommandBufferEncoderInfo> infos{{"", 1}, {"", 2}, {"", 3}, {"", 9}, {"", 4}, {"", 5}};
        commandBuffer->impl().processDebugBufferAndUpdateEncoderInfos(buffer, infos);
        std::vector<NVXCommandEncoderErrorState> states;
        for (const auto& info : infos) states.push_back(info.errorState);
        return states;
    };
    // Within command 9, encoder 1 passed its marker and completed, encoder 2 is the first that did
    // not and takes the fault, and encoder 3 behind it is pending. The info whose own id is 9
    // stays completed, because 9 names a command there. Encoder 4 belongs to command 8, which no
    // entry names. Encoder 5 has no marker, so the entry with its id marks it affected directly.
    EXPECT_THAT(statesFrom(bytesOf(words)), ElementsAre(Completed, Faulted, Pending, Completed, Completed, Affected));
    // Four words are 32 bytes. With 31 the third entry is cut short of what the count promises, so
    // the buffer is not used at all and no encoder is blamed, not even through the two entries
    // that are whole.
    EXPECT_THAT(statesFrom(bytesOf(words).first(31)), testing::Each(Completed));
}

TEST_F(CommandBuffers, CommitSizesTheDebugBufferAndPassesFlagsAndDeadline) {
    const auto commandBuffer = newCommandBuffer({.errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus});
    makeRef<TestEncoder>(*commandBuffer)->endEncoding();
    // Together with the parked test encoder these make three compute passes. They join it, as the
    // count of one command before the wait record shows below.
    for (int i = 0; i < 2; ++i) commandBuffer->computeCommandEncoder()->endEncoding();
    const auto event = device().newLateEvalEvent();
    commandBuffer->encodeWaitForEvent(event.get(), 0, 5);
    commandBuffer->commitWithDeadline(1234);
    const Testing::Submission submission = takeSubmission();
    EXPECT_EQ(commandBuffer->commandBufferStorage()->debugBuffer.size(), 56u);
    EXPECT_EQ(submission.raw.args.deadline, 1234u);
    EXPECT_EQ(submission.raw.queueFlags, 0x1FFFFFFFFu);
    EXPECT_EQ(submission.kernelRecords.at(0).kind, 0x10004u);
    EXPECT_EQ(submission.kernelRecords.at(0).commandsBefore, 1u);
    // The event's name, the timeout and the value to wait for, after the header. A value the event has not reached
    // would hold the command buffer back for good.
    const Testing::Record& wait = submission.kernelRecords[0].record;
    EXPECT_EQ(wait.at<uint32_t>(8), static_cast<KervoNuvraEvent&>(*event).eventName());
    EXPECT_EQ(wait.at<uint32_t>(12), 5u);
    EXPECT_EQ(wait.at<uint64_t>(16), 0u);
    // This part needs no command buffer. It looks at the record of a queue's creation, with three
    // settings changed from their defaults, and checks its flags word as a whole.
    EXPECT_EQ(queueCreationRecord({.devicePartition = NVXDevicePartition::Second,
                                   .disableCrossQueueHazardTracking = true,
                                   .lockParameterBufferSizeToMax = true})
                  .flags,
              0x1000000001u);
}

TEST_F(CommandBuffers, ActivityIsCountedOnceAndReturnsToZero) {
    const auto live = [this] { return core().decay().commandBuffersInFlight(); };
    auto committed = newCommandBuffer(), abandoned = newCommandBuffer();
    makeRef<TestEncoder>(*abandoned)->endEncoding();
    commit(committed);
    auto allocator = device().newCommandAllocator();
    // The size is read before any command buffer begins on the allocator, so it is what a new
    // allocator reports from the start.
    EXPECT_EQ(allocator->allocatedSize(), 38152u);
    // Each command buffer is a temporary that is begun, not ended, and released in the same
    // statement. Whatever it leaves with the allocator has to go when the allocator is reset and
    // released, which is done before the count is checked for zero.
    for (int i = 0; i < 2; ++i) device().newCommandBuffer()->beginCommandBufferWithAllocator(allocator.get());
    EXPECT_EQ(live(), 3);
    allocator->reset();
    allocator.reset();
    committed.reset();
    abandoned.reset();
    // One command buffer was committed, one was given up with a parked encoder inside, and two
    // were left without an end. All of these ways out must balance: an activity counted twice, or
    // given back twice, would leave a number other than 0 here.
    EXPECT_EQ(live(), 0);
}

// An internal build runs its queues at priority 1 from the start, and their command buffers are made at it.
TEST_F(CommandBuffers, OnAnInternalBuildAQueueStartsAtPriorityOne) {
    for (const bool isInternal : {false, true}) {
        // The setting is written before the device is released, so that the device made for the
        // next `device()` call starts under it. Without the release, the queue would come from a
        // device made under the earlier setting.
        Platform::settings().internalBuild = isInternal;
        releaseDevice();
        const Ref<NVXCommandQueue> queue = device().newCommandQueue();
        EXPECT_EQ(static_cast<ZVKW9XFamilyCommandQueue&>(*queue).currentPriority(), isInternal ? 1u : 0u);
        // The command buffer is taken from this very queue and not from the fixture, so its
        // creation priority can be compared with the priority read just above.
        const auto commandBuffer = staticRefCast<ZVKW9XFamilyCommandBuffer>(queue->commandBuffer());
        EXPECT_EQ(commandBuffer->impl().creationPriority, isInternal ? 1u : 0u);
    }
}

// The uses of an uber variant that a command buffer's passes took are its own until it goes; the last of them to go
// drops the variant one second later.
TEST_F(CommandBuffers, TheLastCommandBufferToHoldAnUberVariantDropsItOneSecondAfterItGoes) {
    using namespace std::chrono_literals;
    advanceClock(0s);
    core().setupDeferred();
    // Each call takes one use of the same uber variant and returns the variant's identifier, which
    // lets the end of the test tell whether a new variant was made.
    const auto use = [&] {
        return core()
            .driverPrograms()
            .populateEndOfTileProgramVariants(EndOfTileProgramKey::uberKey(true, true), {}, 0xCA11)
            .variant->uniqueIdentifier();
    };
    auto holder = newCommandBuffer(), other = newCommandBuffer();
    const uint64_t variant = use();
    holder->impl().holdUberVariantUse(UberProgramKind::EndOfTile);
    other->impl().holdUberVariantUse(UberProgramKind::EndOfTile);
    // This takes the second use, so two uses now stand against two holds. The count goes from 2 to
    // 1 when `other` is released and to 0 when `holder` is.
    use();
    other.reset();
    // A second passes while `holder` still has its use. The variant must outlast it, because the
    // release of `other` was not the last one.
    advanceClock(1s);
    EXPECT_EQ(liveUberVariantUses(core(), UberProgramKind::EndOfTile), 1u);
    holder.reset();
    EXPECT_EQ(liveUberVariantUses(core(), UberProgramKind::EndOfTile), 0u);
    advanceClock(1s);
    // Asking again after that second gives a different identifier, which shows that the first
    // variant was really dropped and not handed out again.
    EXPECT_NE(use(), variant);
}

// A blit pass goes on in the parked blit encoder only when nothing tells the two apart: no execution status to report
// per encoder, no fence that the parked one updates, a sample buffer that both can share, a start sample only where
// the command starts and an end sample only where it ends. The compute switch is not the blit decision's.
struct BlitCoalescing : CommandFixture {
    // Runs each row on a fresh command buffer: a first blit pass is ended, a second is opened, and
    // the check is whether it got the same encoder object. The commit then confirms the answer
    // with one command or two. The flag tells which back end the caller has selected, so that both
    // tests can share the table.
    void expectEachObstaclePreventsIt(bool onComputeShaders) {
        const NVXCounterSet timestamps = device().counterSets().at(0);
        const auto samples = [&] {
            return device().newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 16},
                                                                 nullptr);
        };
        // Both buffers have the same counter set and the same size, so when the row with `other`
        // is refused, the cause can only be that it is a different buffer.
        const Ref<NVXCounterSampleBuffer> shared = samples(), other = samples();
        // Fills the first attachment alone. A row that samples at just one end passes `kNone` for
        // the other.
        const auto pass = [](const Ref<NVXCounterSampleBuffer>& buffer, uint64_t start, uint64_t end) {
            NVXBlitPassDescriptor descriptor;
            descriptor.sampleBufferAttachments[0] = {buffer, start, end};
            return descriptor;
        };
        constexpr uint64_t kNone = kNVXCounterDontSample;
        struct Row {
            const char* obstacle;
            NVXCommandBufferErrorOption errorOptions = NVXCommandBufferErrorOption::None;
            bool updatesFence = false;
            NVXBlitPassDescriptor first, second;
            // A pointer to the device's setter lets a row name its switch, and null means that the
            // row touches none. The loop turns the switch on before the command buffer is made and
            // off again when the row is done.
            void (NVXDevice::*setSwitch)(bool) = nullptr;
            bool coalesces = false;
        };
        // The sample rows follow from where a sample falls in a joined command. Start 1 on the
        // first pass and end 3 on the second mark the command's own two ends, so one command can
        // take both. A start of 2 on the second pass, or an end of 3 on the first, would fall in
        // its middle, so those passes need two commands.
        const Row rows[] = {
            {.obstacle = "nothing", .coalesces = true},
            {.obstacle = "an end sample of the second pass", .second = pass(shared, kNone, 3), .coalesces = true},
            {.obstacle = "the same buffer",
             .first = pass(shared, 1, kNone),
             .second = pass(shared, kNone, 3),
             .coalesces = true},
            {.obstacle = "the compute switch",
             .setSwitch = &NVXDevice::setDisableComputeEncoderCoalescing,
             .coalesces = true},
            {.obstacle = "execution status", .errorOptions = NVXCommandBufferErrorOption::EncoderExecutionStatus},
            {.obstacle = "an updated fence", .updatesFence = true},
            {.obstacle = "a start sample of the second pass", .second = pass(shared, 2, kNone)},
            {.obstacle = "an end sample of the parked pass",
             .first = pass(shared, kNone, 3),
             .second = pass(shared, kNone, 4)},
            {.obstacle = "another buffer", .first = pass(shared, 1, kNone), .second = pass(other, kNone, 3)},
            {.obstacle = "the blit switch", .setSwitch = &NVXDevice::setDisableBlitEncoderCoalescing},
            {.obstacle = "the common switch", .setSwitch = &NVXDevice::setDisableEncoderCoalescing},
        };
        const Ref<NVXBuffer> source = newBuffer(), destination = newBuffer();
        const Ref<NVXFence> fence = device().newFence();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.obstacle);
            if (row.setSwitch) (device().*row.setSwitch)(true);
            const auto commandBuffer = newCommandBuffer({.errorOptions = row.errorOptions});
            const auto first = commandBuffer->blitCommandEncoderWithDescriptor(row.first);
            first->copyFromBuffer(source.get(), 0, destination.get(), 0, 64);
            // Checks that the copy really went through the back end that the caller asked for.
            // Without this, the compute-shader test could pass by repeating the legacy one.
            EXPECT_EQ(static_cast<ZVKW9XFamilyBlitContext&>(*first).isEncodingLegacyBlit(), !onComputeShaders);
            if (row.updatesFence) first->updateFence(fence.get());
            first->endEncoding();
            const auto second = commandBuffer->blitCommandEncoderWithDescriptor(row.second);
            EXPECT_EQ(second.get() == first.get(), row.coalesces);
            // The second copy takes bytes 64 to 127, next to the first copy's 0 to 63, so the two
            // do not overlap and their result does not depend on their order in a joined command.
            second->copyFromBuffer(source.get(), 64, destination.get(), 64, 64);
            second->endEncoding();
            const std::vector<Testing::Command> commands = commit(commandBuffer).commands;
            // This check is fatal because `commands.back()` below must not be used on an empty
            // list. It returns from this helper alone, so the callers wrap the call in
            // ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_EQ(commands.size(), row.coalesces ? 1u : 2u);
            // The last command takes its samples into the second pass's buffer, which it lists.
            const NVXPassSampleBufferAttachment& sampled = row.second.sampleBufferAttachments[0];
            const bool secondSamples =
                sampled.startOfEncoderSampleIndex != kNone || sampled.endOfEncoderSampleIndex != kNone;
            // One listing is expected however many samples there are. In the row with the same
            // buffer, both passes sample into it, yet the joined command lists it once.
            EXPECT_EQ(std::ranges::count_if(
                          commands.back().resources,
                          [](const auto& listed) { return listed.usage == ResourceUsage::kCounterSamples; }),
                      secondSamples ? 1 : 0);
            if (row.setSwitch) (device().*row.setSwitch)(false);
        }
        EXPECT_THAT(takeMisuse(), testing::IsEmpty());
    }
    // The setting sits in the main bundle's information, so it has to be in place before the
    // driver reads it. The test that needs it calls this before it first asks for the device.
    static void enableComputeShaderBlits() {
        auto setting = makeRef<NVXDictionary>();
        setting->set("EnableVSLBlit", NVXValue(1));
        Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
    }
};

TEST_F(BlitCoalescing, EachObstaclePreventsIt) { ASSERT_NO_FATAL_FAILURE(expectEachObstaclePreventsIt(false)); }

TEST_F(BlitCoalescing, OnTheComputeShaderBackEndEachObstaclePreventsIt) {
    enableComputeShaderBlits();
    ASSERT_NO_FATAL_FAILURE(expectEachObstaclePreventsIt(true));
}

TEST_F(CommandBuffers, MachineLearningPassesCarryEventsFencesAndBarriers) {
    const auto allocator = device().newDevicePoolAliasedCommandAllocator();
    const auto commandBuffer = device().newCommandBuffer();
    const auto fence = device().newFence();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    auto early = commandBuffer->machineLearningCommandEncoder();
    // Both events are temporaries whose references end with this statement, so the test does not
    // keep them alive until the commit. The last argument, 8, is the value found at byte 8 of the
    // command's body below.
    early->endEncodingWithSignalEvent(device().newEvent().get(), device().newEvent().get(), 7, 8);
    const auto encoder = commandBuffer->machineLearningCommandEncoder();
    encoder->waitForFence(fence.get(), {});
    // No fence is none to wait for or update.
    encoder->waitForFence(nullptr, {});
    encoder->updateFence(nullptr, {});
    // `early` is released while the second encoder is open and already has a wait recorded.
    // Letting go of an encoder that has ended must not disturb the command that is being encoded
    // now.
    early.reset();
    encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Blit, NVX4VisibilityOptions::ResourceAlias);
    encoder->endEncoding();
    commandBuffer->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});

    const Testing::Submission submission = takeSubmission();
    EXPECT_EQ(submission.raw.queueFlags, 0xEFFFFFFFFu);
    EXPECT_EQ(submission.commands.at(0).body.at<uint64_t>(8), 8u);
    const Testing::Command& command = submission.commands.at(1);
    EXPECT_TRUE(command.isFirst);
    // Of the two waits just the one with a fence is listed, and the update with null leaves the
    // list of updates empty.
    EXPECT_EQ(command.fences.waitsBeforeFirst.size(), 1u);
    EXPECT_TRUE(command.fences.updatesAfterFirst.empty());
    // Dispatch is internal stage 1 and blit is 2. The aliasing barrier was deferred and the plain
    // end folds it, so the pair 1, 2 appears facing back and again facing front. The state mask
    // starts from the pass's own stage, 512, and gains both stages: 512 + 1 + 2 = 515, with 3 on
    // the other side.
    EXPECT_THAT((command.record.at<std::array<uint32_t, 6>>(172)), ElementsAre(1, 2, 1, 2, 515, 3));
}

// Only `endEncoding` turns the pass's deferred barriers into barriers of its command; the end that is given its
// events writes the barriers as they stand, and the stage mask with the pass's own stage alone. A device whose GPU
// has several caches that are not coherent defers none.
TEST_F(CommandBuffers, OnlyThePlainEndOfAMachineLearningPassFoldsItsDeferredBarriers) {
    using Barriers = std::array<uint32_t, 6>;  // back after, back before, front after, front before, state mask
    // Each later row takes away something that the first needs for its fold. The second ends with
    // events, so the deferred pair 1, 2 is absent. The third defers nothing and has the pair
    // facing back only. The fourth runs on a device that does not defer, so even a plain end finds
    // nothing to fold. In these three the state mask stays at 512, 0.
    const struct {
        const char* name;
        NVXFamilyMember member;
        NVX4VisibilityOptions options;
        bool plainEnd;
        Barriers expected;
    } cases[] = {
        {"deferred, plain end", NVXFamilyMember::W9A, NVX4VisibilityOptions::ResourceAlias, true, {1, 2, 1, 2, 515, 3}},
        {"deferred, end with events",
         NVXFamilyMember::W9A,
         NVX4VisibilityOptions::ResourceAlias,
         false,
         {0, 0, 0, 0, 512, 0}},
        {"immediate, end with events", NVXFamilyMember::W9A, NVX4VisibilityOptions::None, false, {1, 2, 0, 0, 512, 0}},
        {"not deferred, plain end",
         NVXFamilyMember::W9B,
         NVX4VisibilityOptions::ResourceAlias,
         true,
         {1, 2, 0, 0, 512, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first three cases run on the fixture's own device and just the last needs another
        // GPU; as it comes last, no case has to switch back. The allocator, the command buffer and
        // the queue are made after this point in each round, so they belong to the device in use.
        if (c.member != NVXFamilyMember::W9A) {
            ASSERT_TRUE(createDevice(c.member));
        }
        const auto allocator = device().newDevicePoolAliasedCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->machineLearningCommandEncoder();
        encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Blit, c.options);
        if (c.plainEnd) {
            encoder->endEncoding();
        } else {
            encoder->endEncodingWithSignalEvent(device().newEvent().get(), device().newEvent().get(), 1, 2);
        }
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});

        const Testing::Submission submission = takeSubmission();
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0].record.at<Barriers>(172), c.expected);
    }
}

// The fence table lists the waits and then the updates, each in ascending order, behind its four counts; a pass
// without fences has no table at all.
TEST_F(CommandBuffers, AMachineLearningPassListsItsFencesOnlyWhenItHasAny) {
    const auto allocator = device().newDevicePoolAliasedCommandAllocator();
    const auto commandBuffer = device().newCommandBuffer();
    const auto first = device().newFence(), second = device().newFence(), third = device().newFence();
    // The submission names fences by index, so the test reads the index from the driver's own
    // fence class to know what to expect.
    const auto indexOf = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    // This pass has no fences and gives null for both events. Its record shows that the two words
    // at byte 144 stay zero when there is nothing to list.
    commandBuffer->machineLearningCommandEncoder()->endEncodingWithSignalEvent(nullptr, nullptr, 1, 2);
    const auto encoder = commandBuffer->machineLearningCommandEncoder();
    // The waits are asked for in the order third, first. If later fences get higher indices, a
    // table that merely kept the order of the calls would fail the ascending check below.
    encoder->waitForFence(third.get(), {});
    encoder->waitForFence(first.get(), {});
    encoder->updateFence(second.get(), {});
    encoder->endEncodingWithSignalEvent(nullptr, nullptr, 3, 4);
    commandBuffer->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});

    const Testing::Submission submission = takeSubmission();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    // `std::tie` makes a tuple of references, so both names refer to commands inside `submission`
    // and nothing is copied. They stay valid as long as `submission` lives.
    const auto& [bare, fenced] = std::tie(submission.commands[0], submission.commands[1]);
    EXPECT_THAT((bare.record.at<std::array<uint32_t, 2>>(144)), ElementsAre(0, 0));
    EXPECT_EQ(fenced.record.at<uint32_t>(144), 24u);
    // Taking the minimum and the maximum avoids the assumption that a fence made earlier has the
    // lower index.
    EXPECT_THAT(fenced.fences.waitsBeforeFirst,
                ElementsAre(std::min(indexOf(first), indexOf(third)), std::max(indexOf(first), indexOf(third))));
    EXPECT_THAT(fenced.fences.waitsBeforeSecond, testing::IsEmpty());
    EXPECT_THAT(fenced.fences.updatesAfterFirst, ElementsAre(indexOf(second)));
    EXPECT_THAT(fenced.fences.updatesAfterSecond, testing::IsEmpty());
}

// A pass whose fence table finds no sideband room would run unordered: its command is skipped and said to be, so that
// the application learns that the fences it was to update are updated by nothing. The next pass runs whole.
TEST_F(CommandBuffers, AMachineLearningPassWhoseFenceTableFindsNoRoomIsSkippedAndSaidToBe) {
    constexpr std::string_view kReport =
        "*** a machine-learning command could not hold its fences; the command is skipped";
    const auto updated = device().newFence(), waited = device().newFence();
    // The run without a failure comes first and shows what the pass normally leaves: no report, a
    // command that is not skipped, and one fence update. The second run differs from it in the
    // failed allocation alone.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        const auto allocator = device().newDevicePoolAliasedCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->machineLearningCommandEncoder();
        encoder->updateFence(updated.get(), NVXStages::Dispatch);
        encoder->waitForFence(waited.get(), NVXStages::Dispatch);
        // The capture starts just before the encoder ends and stops before the next pass is
        // encoded, so the text belongs to this pass alone.
        testing::internal::CaptureStderr();
        // The first request is the sideband buffer's own.
        if (refused) failAllocation(1, 2);
        encoder->endEncodingWithSignalEvent(device().newEvent().get(), device().newEvent().get(), 7, 8);
        // Failures are switched off before anything else allocates. The following pass must find
        // its memory, since it is there to show that one refused table does not spoil the rest.
        failAllocation(0);
        const std::string said = testing::internal::GetCapturedStderr();
        commandBuffer->machineLearningCommandEncoder()->endEncodingWithSignalEvent(device().newEvent().get(),
                                                                                   device().newEvent().get(), 9, 10);
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(said.find(kReport) != std::string::npos, refused) << said;
        // The count is 2 in both runs: a skipped command stays in the submission with its mark and
        // is not taken out.
        ASSERT_EQ(submission.commands.size(), 2u);
        const Testing::Command& pass = submission.commands[0];
        EXPECT_EQ(pass.isSkipped, refused);
        EXPECT_EQ(pass.fences.updatesAfterFirst.size(), refused ? 0u : 1u);
        EXPECT_FALSE(submission.commands[1].isSkipped);
        EXPECT_EQ(submission.commands[1].body.at<uint64_t>(8), 10u);
    }
}

// An encoder released without any end leaves the command it had open to nothing; the next encoder runs whole. Fences
// that the released encoder was to update are then updated by nothing, which is reported.
TEST_F(CommandBuffers, AMachineLearningEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    const auto fence = device().newFence();
    for (const bool updates : {false, true}) {
        SCOPED_TRACE(updates ? "updating a fence" : "updating none");
        const auto allocator = device().newDevicePoolAliasedCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        // Throws away what the setup may have reported, so the reports counted below come from the
        // encoder and its release.
        Platform::takeRecordedEvents();
        {
            // The inner scope is what releases the encoder: its reference dies at the closing
            // brace, with no call to end it.
            const auto released = commandBuffer->machineLearningCommandEncoder();
            if (updates) released->updateFence(fence.get(), NVXStages::Dispatch);
        }
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), updates ? 1u : 0u);
        if (updates) {
            EXPECT_THAT(reports[0].message, testing::HasSubstr("so are the fence updates that were to follow it"));
        }
        const auto encoder = commandBuffer->machineLearningCommandEncoder();
        encoder->endEncodingWithSignalEvent(device().newEvent().get(), device().newEvent().get(), 7, 8);
        commandBuffer->endCommandBuffer();
        std::vector<std::string> errors;
        // The handler collects into `errors` by reference, so the vector is declared first and
        // outlives the options. Feedback without an error adds nothing.
        const NVX4CommitOptions options{{[&](const NVX4CommitFeedback& feedback) {
            if (feedback.error) errors.push_back(feedback.error->localizedDescription());
        }}};
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()}, &options);

        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(errors, testing::IsEmpty());
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint64_t> waitValues;
        // The released encoder's command may still be in the submission, marked as skipped. The
        // loop passes over such commands and gathers the value at byte 8 of the others, which for
        // the arguments 7 and 8 is 8.
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) waitValues.push_back(command.body.at<uint64_t>(8));
        }
        EXPECT_THAT(waitValues, ElementsAre(8u));
    }
}

// A fourth-generation command buffer serves one open encoder at a time: a second one, of any kind, would write its
// command into the open one's. It is refused and reported, and the open encoder's work runs whole.
TEST_F(CommandBuffers, AFourthGenerationEncoderOpenedWhileAnotherIsOpenIsRefused) {
    const auto kernel = newKernel(device());
    ASSERT_TRUE(kernel);
    using Open = std::function<Ref<NVXObject>(NVX4CommandBuffer&)>;
    // Both openers return the common base type, so that one table can hold them and an empty
    // reference means a refusal whatever the kind of encoder.
    const Open compute = [](NVX4CommandBuffer& buffer) { return Ref<NVXObject>(buffer.computeCommandEncoder()); };
    const Open learning = [](NVX4CommandBuffer& buffer) {
        return Ref<NVXObject>(buffer.machineLearningCommandEncoder());
    };
    const struct {
        const char* name;
        Open second;
    } cases[] = {{"a machine-learning encoder", learning}, {"a compute encoder", compute}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        takeMisuse();
        const auto open = commandBuffer->computeCommandEncoder();
        open->setComputePipelineState(kernel.get());
        open->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        EXPECT_FALSE(c.second(*commandBuffer));
        EXPECT_THAT(takeMisuse(), ElementsAre("A command encoder is already encoding to this command buffer"));
        // This dispatch comes after the refused call and sets no pipeline again, so it shows that
        // the open encoder kept its state.
        open->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        open->endEncoding();
        // Once it has ended, the next one opens.
        EXPECT_TRUE(c.second(*commandBuffer));
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});

        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> grids;
        // The grid is counted in threads: 1 group of 32 gives 32 and 2 groups give 64. The encoder
        // opened after the first had ended dispatches nothing, so it adds no launch.
        for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid[0]);
        EXPECT_THAT(grids, ElementsAre(32, 64));
    }
}

// Each command buffer begun on an allocator has an encoder of its own: one opened while another command buffer of the
// allocator has an encoder open encodes its own work, and both run whole.
TEST_F(CommandBuffers, CommandBuffersOfOneAllocatorEachHaveAnEncoderOpen) {
    const auto kernel = newKernel(device());
    ASSERT_TRUE(kernel);
    const auto allocator = device().newCommandAllocator();
    const std::array commandBuffers{device().newCommandBuffer(), device().newCommandBuffer()};
    for (const auto& commandBuffer : commandBuffers) commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    takeMisuse();
    const auto first = commandBuffers[0]->computeCommandEncoder();
    first->setComputePipelineState(kernel.get());
    first->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    const auto second = commandBuffers[1]->computeCommandEncoder();
    ASSERT_TRUE(second);
    EXPECT_THAT(takeMisuse(), testing::IsEmpty());
    second->setComputePipelineState(kernel.get());
    second->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
    // The first encoder dispatches again after the second has encoded, so the calls interleave. If
    // the allocator kept one current encoder for all its command buffers, this dispatch would end
    // up among the second's work.
    first->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    first->endEncoding();
    second->endEncoding();
    const auto queue = device().newNVX4CommandQueue();
    // Each command buffer is committed by itself, so two submissions are expected, in the order of
    // the array.
    for (const auto& commandBuffer : commandBuffers) {
        commandBuffer->endCommandBuffer();
        queue->commit(std::array{commandBuffer.get()});
    }

    std::vector<std::vector<uint32_t>> grids;
    for (const Testing::Submission& submission : takeSubmissions()) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        grids.emplace_back();
        for (const Testing::Launch& launch : submission.launches()) grids.back().push_back(launch.grid[0]);
    }
    // 1 and 2 groups of 32 threads give 32 and 64 for the first command buffer, and 3 groups give
    // 96 for the second. The nested lists keep the submissions apart, so a launch that slipped
    // into the other one would show.
    EXPECT_EQ(grids, (std::vector<std::vector<uint32_t>>{{32, 64}, {96}}));
}

// A record that takes exactly the room left needs no growth; the next one grows the buffer, which may move it, and both
// reach the kernel whole, on either generation.
TEST_F(CommandBuffers, KernelRecordsGrowTheirBufferWhenFewerBytesRemain) {
    // Growing does not have to move the buffer. This makes the test kernel move it, so that code
    // which keeps a pointer from before the growth is caught.
    kernel().setMovesCommandMemory(true);
    // The whole record is filled with 0xAB first and the header is then written over its start, so
    // the two steps cannot be swapped. `size` counts the header as well.
    const auto writeRecord = [](uint8_t* at, uint32_t kind, uint32_t size) {
        std::memset(at, 0xAB, size);
        storeUnaligned(at, KernelRecordHeader{static_cast<KernelRecordKind>(kind), size});
    };
    // Both generations answer the same question about the buffer's position but have their own
    // calls to reserve and close, so these come in as callables. The result is the size of the
    // first record, which depends on the room the buffer happened to have.
    const auto fillAndOverflow = [&](KervoCommandBufferBase& commandBuffer, auto reserve, auto close) {
        uint8_t *start = nullptr, *current = nullptr, *end = nullptr;
        commandBuffer.getCurrentKernelCommandBufferStart(&start, &current, &end);
        const auto room = static_cast<uint32_t>(end - current);
        uint8_t* const filling = reserve(room);
        // A record of exactly `room` bytes must go where the buffer stands, without growth. Once
        // it is closed, `full == end` shows that no byte remains, so the next request has to grow
        // the buffer whatever its size.
        EXPECT_EQ(filling, current);
        writeRecord(filling, 0x10077, room);
        close(room, filling);
        uint8_t *sameStart = nullptr, *full = nullptr, *sameEnd = nullptr;
        commandBuffer.getCurrentKernelCommandBufferStart(&sameStart, &full, &sameEnd);
        EXPECT_TRUE(sameStart == start && full == end && sameEnd == end);

        // Pointers read before this call are stale once the buffer has moved. `start` and `end`
        // are used below just for a comparison and for the old length, not to reach memory.
        uint8_t* const overflowing = reserve(40);
        uint8_t *movedStart = nullptr, *after = nullptr, *grownEnd = nullptr;
        commandBuffer.getCurrentKernelCommandBufferStart(&movedStart, &after, &grownEnd);
        EXPECT_NE(movedStart, start);
        // The new record lies as far from the new start as the old buffer was long, so it follows
        // the earlier records directly. The check after it shows that reserving, and not closing,
        // moves the current position on by 40.
        EXPECT_EQ(overflowing, movedStart + (end - start));
        EXPECT_EQ(after, overflowing + 40);
        EXPECT_GE(grownEnd, after);
        writeRecord(overflowing, 0x10078, 40);
        close(40, overflowing);
        return room;
    };
    const auto expectRecords = [](const Testing::Submission& submission, uint32_t room) {
        const auto& records = submission.kernelRecords;
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, 0x10077u);
        EXPECT_EQ(records[0].record.bytes.size(), room);
        // The last byte of the full record is checked here, and bytes 32 to 39 of the 40-byte one
        // below, because a copy that stopped early would lose the ends first.
        EXPECT_EQ(records[0].record.at<uint8_t>(room - 1), 0xAB);
        EXPECT_EQ(records[1].kind, 0x10078u);
        EXPECT_EQ(records[1].record.at<uint64_t>(32), 0xABABABABABABABABu);
    };

    const auto classic = newCommandBuffer();
    const uint32_t classicRoom = fillAndOverflow(
        *classic, [&](size_t bytes) { return ZVK::reserveKernelCommandBufferSpace(*classic, bytes); },
        [&](size_t bytes, const uint8_t* records) {
            ZVK::closeKernelCommands(*classic->commandBufferStorage(), bytes, records);
        });
    expectRecords(commit(classic), classicRoom);

    const auto allocator = device().newCommandAllocator();
    const auto next = staticRefCast<ZVKW9XFamilyCommandBuffer_nvxnext>(device().newCommandBuffer());
    next->beginCommandBufferWithAllocator(allocator.get());
    const uint32_t nextRoom = fillAndOverflow(
        *next, [&](size_t bytes) { return next->reserveKernelCommandBufferSpace(bytes); },
        [&](size_t bytes, const uint8_t* records) { next->closeKernelCommands(bytes, records); });
    next->endCommandBuffer();
    // The element type is written out because `next` points at the derived class. Deduction would
    // make an array of derived pointers, where the base type is wanted.
    device().newNVX4CommandQueue()->commit(std::array<NVX4CommandBuffer*, 1>{next.get()});
    expectRecords(takeSubmission(), nextRoom);
}

// The framework cannot grow the kernel command buffer past its limit, and ends the process.
TEST_F(CommandBuffers, AKernelRecordThatCannotBeMadeRoomForEndsTheProcess) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const auto commandBuffer = newCommandBuffer();
    // The request is 2^30 bytes, one gibibyte, in a single record. GoogleTest runs the statement
    // in a child process, so the process that ends is the child and this one goes on.
    EXPECT_DEATH(ZVK::reserveKernelCommandBufferSpace(*commandBuffer, size_t{1} << 30),
                 "The kernel command buffer cannot grow");
}

}  // namespace

// A deadline reaches the kernel with the namespace of the command buffer's deadline profile, and only through
// commitWithDeadline; a plain commit of the same command buffer gives neither.
TEST_F(CommandBuffers, ADeadlineReachesTheKernelWithItsProfilesNamespace) {
    const auto profile = device().newProfileWithExecutionSize(0x400);
    ASSERT_TRUE(profile);
    // An id of 0 would equal what a plain commit gives, and the comparison below would then prove
    // nothing.
    ASSERT_NE(profile->deadlineProfileID(), 0u);
    // The command buffer is a temporary whose reference ends with this statement, while the test
    // itself holds the profile, so its id can still be compared afterwards.
    newCommandBuffer({.deadlineProfile = profile})->commitWithDeadline(77);
    const Testing::Submission withDeadline = takeSubmission();
    EXPECT_EQ(withDeadline.raw.args.deadline, 77u);
    EXPECT_EQ(withDeadline.raw.args.deadlineNamespaceID, profile->deadlineProfileID());
    // This is a fresh command buffer on the same profile. Having a profile must not be enough to
    // bring in the namespace; that takes a commit with a deadline.
    newCommandBuffer({.deadlineProfile = profile})->commit();
    const Testing::Submission plain = takeSubmission();
    EXPECT_EQ(plain.raw.args.deadline, 0u);
    EXPECT_EQ(plain.raw.args.deadlineNamespaceID, 0u);
}

// Sampled encoders report their misuse in order and still give an encoder: on a device that samples nothing, beside an
// open encoder (whose rule the classic coalescing decision applies once more), and with a ring, which the fourth
// generation does not take.
TEST_F(CommandBuffers, SampledEncoderMisuseIsReportedInOrderAndEncodingGoesOn) {
    const auto commandBuffer = newCommandBuffer();
    takeMisuse();
    const auto open = commandBuffer->computeCommandEncoder();
    const auto sampled = commandBuffer->sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial, {});
    EXPECT_TRUE(sampled);
    EXPECT_THAT(takeMisuse(),
                ElementsAre("Sampling not enabled on ComputeCommand.device", "Already have uncommitted context",
                            "A command encoder is already encoding to this command buffer"));

    const auto allocator = device().newCommandAllocator();
    const auto next = device().newCommandBuffer();
    next->beginCommandBufferWithAllocator(allocator.get());
    int record = 0;
    // The ring is given through a record pointer that is not null and a capacity of 4. The
    // complaint about it is expected twice, ahead of the one about the device.
    const auto encoder = next->sampledComputeCommandEncoder({.records = &record, .capacity = 4});
    ASSERT_TRUE(encoder);
    EXPECT_THAT(takeMisuse(), ElementsAre("Sampling supports NULL buffer mode only in Nuvra 4",
                                          "Sampling supports NULL buffer mode only in Nuvra 4",
                                          "Sampling not enabled on ComputeCommand.device"));
    encoder->endEncoding();
    takeProblems();
}

// A command buffer's misuse is reported under the call that the application made, however many of the driver's own
// routines lie between it and the check.
TEST_F(CommandBuffers, MisuseIsReportedUnderTheApplicationsCall) {
    // Taking the events also removes them, so calling this and ignoring the result is how the
    // cases below drop the reports of their own setup.
    const auto methods = [] {
        std::vector<std::string> names;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) names.push_back(report.method);
        return names;
    };
    NVXRenderPassDescriptor pass;
    // The pass has no attachments and is described by its size and sample count alone. Lambdas in
    // the tables capture it by reference, so it must live as long as they do.
    pass.renderTargetWidth = pass.renderTargetHeight = 16;
    pass.defaultRasterSampleCount = 1;
    const NVXBlitPassDescriptor blitPass;
    const NVXComputePassDescriptor computePass;
    using Open = std::function<Ref<NVXCommandEncoder>(ZVKW9XFamilyCommandBuffer&)>;
    // Each row names the call that the reports must carry and how many of them it makes. The
    // number is needed as well as the name, because a check that ran twice under the right name
    // would otherwise go unnoticed.
    const struct {
        const char* call;
        Open open;  // beside an open encoder
        size_t reports;
    } besideAnOpenEncoder[] = {
        {"blitCommandEncoder", [](ZVKW9XFamilyCommandBuffer& c) { return c.blitCommandEncoder(); }, 1},
        {"blitCommandEncoderWithDescriptor",
         [&](ZVKW9XFamilyCommandBuffer& c) { return c.blitCommandEncoderWithDescriptor(blitPass); }, 1},
        {"computeCommandEncoderWithDispatchType",
         [](ZVKW9XFamilyCommandBuffer& c) { return c.computeCommandEncoderWithDispatchType(NVXDispatchType::Serial); },
         1},
        {"computeCommandEncoderWithDescriptor",
         [&](ZVKW9XFamilyCommandBuffer& c) { return c.computeCommandEncoderWithDescriptor(computePass); }, 1},
        // Sampling is not enabled, an encoder is uncommitted, and the coalescing decision finds it open.
        {"sampledComputeCommandEncoderWithDispatchType",
         [](ZVKW9XFamilyCommandBuffer& c) {
             return c.sampledComputeCommandEncoderWithDispatchType(NVXDispatchType::Serial, {});
         },
         3},
        {"sampledComputeCommandEncoderWithDescriptor",
         [&](ZVKW9XFamilyCommandBuffer& c) { return c.sampledComputeCommandEncoderWithDescriptor(computePass, {}); },
         3},
        {"sampledComputeCommandEncoderWithProgramInfoBuffer",
         [](ZVKW9XFamilyCommandBuffer& c) { return c.sampledComputeCommandEncoderWithProgramInfoBuffer({}); }, 3},
        {"sampledRenderCommandEncoderWithDescriptor",
         [&](ZVKW9XFamilyCommandBuffer& c) { return c.sampledRenderCommandEncoderWithDescriptor(pass, {}); }, 2},
        {"renderCommandEncoderWithDescriptor",
         [&](ZVKW9XFamilyCommandBuffer& c) { return c.renderCommandEncoderWithDescriptor(pass); }, 1},
        {"parallelRenderCommandEncoderWithDescriptor",
         [&](ZVKW9XFamilyCommandBuffer& c) { return c.parallelRenderCommandEncoderWithDescriptor(pass); }, 1},
        {"resourceStateCommandEncoder", [](ZVKW9XFamilyCommandBuffer& c) { return c.resourceStateCommandEncoder(); },
         1},
        {"dropResourceGroups",
         [](ZVKW9XFamilyCommandBuffer& c) {
             // A drop opens no encoder, so this row returns an empty reference, and the loop tests
             // `second` before it ends it.
             c.dropResourceGroups({});
             return Ref<NVXCommandEncoder>();
         },
         1},
    };
    for (const auto& c : besideAnOpenEncoder) {
        SCOPED_TRACE(c.call);
        const auto commandBuffer = newCommandBuffer();
        const auto open = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        methods();
        const Ref<NVXCommandEncoder> second = c.open(*commandBuffer);
        // The expected list is the call's name repeated `reports` times, so one comparison checks
        // the number of reports and that none carries the name of an inner routine.
        EXPECT_EQ(methods(), std::vector<std::string>(c.reports, c.call));
        if (second) second->endEncoding();
        open->endEncoding();
        takeProblems();
    }

    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer();
    using Use = std::function<void(NVX4CommandBuffer&)>;
    // The resolve appears twice under one name because it has two overloads, one that writes to a
    // buffer at an offset and one that takes a GPU address with a length. Each could report under
    // a wrong name, so each has its own row.
    const struct {
        const char* call;
        Use use;  // on a command buffer never begun
    } notBegun[] = {
        {"computeCommandEncoder", [](NVX4CommandBuffer& c) { c.computeCommandEncoder(); }},
        {"sampledComputeCommandEncoder", [](NVX4CommandBuffer& c) { c.sampledComputeCommandEncoder(); }},
        {"renderCommandEncoderWithDescriptor",
         [&](NVX4CommandBuffer& c) { c.renderCommandEncoderWithDescriptor(pass); }},
        {"machineLearningCommandEncoder", [](NVX4CommandBuffer& c) { c.machineLearningCommandEncoder(); }},
        {"writeTimestampIntoHeap", [&](NVX4CommandBuffer& c) { c.writeTimestampIntoHeap(heap.get(), 0); }},
        {"resolveCounterHeap",
         [&](NVX4CommandBuffer& c) {
             c.resolveCounterHeap(heap.get(), {0, 1}, destination.get(), 0, nullptr, nullptr);
         }},
        {"resolveCounterHeap",
         [&](NVX4CommandBuffer& c) {
             c.resolveCounterHeap(heap.get(), {0, 1}, {destination->gpuAddress(), 64}, nullptr, nullptr);
         }},
    };
    for (const auto& c : notBegun) {
        SCOPED_TRACE(c.call);
        const auto commandBuffer = device().newCommandBuffer();
        methods();
        c.use(*commandBuffer);
        // Exactly one report is allowed, even for the sampled encoder. The missing begin stops the
        // call before the check for sampling can add a report of its own, as it does on a command
        // buffer that has been begun.
        EXPECT_THAT(methods(), ElementsAre(c.call));
    }
    // Beside an open encoder of a begun command buffer. The sampled encoders also report that sampling is not enabled.
    const struct {
        const char* call;
        Use use;
        size_t reports;
    } besideAnOpenFourthGenerationEncoder[] = {
        {"computeCommandEncoder", [](NVX4CommandBuffer& c) { c.computeCommandEncoder(); }, 1},
        {"sampledComputeCommandEncoder", [](NVX4CommandBuffer& c) { c.sampledComputeCommandEncoder(); }, 2},
        {"renderCommandEncoderWithDescriptor",
         [&](NVX4CommandBuffer& c) { c.renderCommandEncoderWithDescriptor(pass); }, 1},
        {"sampledRenderCommandEncoderWithDescriptor",
         [&](NVX4CommandBuffer& c) { c.sampledRenderCommandEncoderWithDescriptor(pass); }, 2},
        {"machineLearningCommandEncoder", [](NVX4CommandBuffer& c) { c.machineLearningCommandEncoder(); }, 1},
        {"writeTimestampIntoHeap", [&](NVX4CommandBuffer& c) { c.writeTimestampIntoHeap(heap.get(), 0); }, 1},
        {"resolveCounterHeap",
         [&](NVX4CommandBuffer& c) {
             c.resolveCounterHeap(heap.get(), {0, 1}, destination.get(), 0, nullptr, nullptr);
         },
         1},
    };
    for (const auto& c : besideAnOpenFourthGenerationEncoder) {
        SCOPED_TRACE(c.call);
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto open = commandBuffer->computeCommandEncoder();
        ASSERT_TRUE(open);
        // The reports are cleared after the encoder has been opened, so nothing from the setup of
        // this round is counted against the call.
        methods();
        c.use(*commandBuffer);
        EXPECT_EQ(methods(), std::vector<std::string>(c.reports, c.call));
        open->endEncoding();
        takeProblems();
    }
    // A parallel pass's sampled sub-encoder, on a device that samples nothing.
    {
        const auto commandBuffer = newCommandBuffer();
        const auto parallel = commandBuffer->parallelRenderCommandEncoderWithDescriptor(pass);
        methods();
        const auto sub = parallel->sampledRenderCommandEncoderWithProgramInfoBuffer({});
        EXPECT_THAT(methods(), ElementsAre("sampledRenderCommandEncoderWithProgramInfoBuffer"));
        // If an encoder was given in spite of the report, it has to end before the parallel
        // encoder that it belongs to.
        if (sub) sub->endEncoding();
        parallel->endEncoding();
        takeProblems();
    }
    // A ring and no sampling on a begun command buffer: three reports, all under the sampled encoder's call.
    const auto allocator = device().newCommandAllocator();
    const auto begun = device().newCommandBuffer();
    begun->beginCommandBufferWithAllocator(allocator.get());
    int record = 0;
    methods();
    const auto sampled = begun->sampledComputeCommandEncoder({.records = &record, .capacity = 4});
    ASSERT_TRUE(sampled);
    // The three are two reports about the ring and one about the device, the same ones whose texts
    // the test of sampled encoder misuse lists.
    EXPECT_EQ(methods(), std::vector<std::string>(3, "sampledComputeCommandEncoder"));
    sampled->endEncoding();
    takeProblems();
}

// A fourth-generation command buffer that has never been begun has no allocator to take an encoder's memory from, nor
// storage for its commands: every encoder, and the work that the command buffer encodes itself, is refused and
// reported. Once begun, the same command buffer encodes.
TEST_F(CommandBuffers, AFourthGenerationCommandBufferThatWasNeverBegunRefusesEncoders) {
    const auto kernel = newKernel(device());
    ASSERT_TRUE(kernel);
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer();
    NVXRenderPassDescriptor pass;
    pass.renderTargetWidth = pass.renderTargetHeight = 16;
    pass.defaultRasterSampleCount = 1;
    using Use = std::function<bool(NVX4CommandBuffer&)>;
    // Each entry says whether its call gave an encoder. The timestamp and the resolve return
    // nothing, so their lambdas answer false by themselves, and for these two the misuse report is
    // the real check.
    const struct {
        const char* name;
        Use use;  // true when it gave an encoder
    } cases[] = {
        {"compute", [](NVX4CommandBuffer& c) { return bool(c.computeCommandEncoder()); }},
        {"sampled compute", [](NVX4CommandBuffer& c) { return bool(c.sampledComputeCommandEncoder()); }},
        {"render", [&](NVX4CommandBuffer& c) { return bool(c.renderCommandEncoderWithDescriptor(pass)); }},
        {"sampled render",
         [&](NVX4CommandBuffer& c) { return bool(c.sampledRenderCommandEncoderWithDescriptor(pass)); }},
        {"machine learning", [](NVX4CommandBuffer& c) { return bool(c.machineLearningCommandEncoder()); }},
        {"timestamp",
         [&](NVX4CommandBuffer& c) {
             c.writeTimestampIntoHeap(heap.get(), 0);
             return false;
         }},
        {"resolve",
         [&](NVX4CommandBuffer& c) {
             c.resolveCounterHeap(heap.get(), {0, 1}, destination.get(), 0, nullptr, nullptr);
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto commandBuffer = device().newCommandBuffer();
        takeMisuse();
        EXPECT_FALSE(c.use(*commandBuffer));
        // `Contains` leaves room for other reports beside this one, so the rows do not depend on
        // how many a call makes.
        EXPECT_THAT(takeMisuse(), testing::Contains("The command buffer has not been begun"));
    }

    const auto allocator = device().newCommandAllocator();
    const auto commandBuffer = device().newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    ASSERT_TRUE(encoder);
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    commandBuffer->endCommandBuffer();
    device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
    const Testing::Submission submission = takeSubmission();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    // The one dispatch of a single group must arrive as one launch. This is the counterpart to the
    // refusals above: with a begin on an allocator, the same kind of call works.
    EXPECT_EQ(submission.launches().size(), 1u);
}

// Every other call that needs the storage, on a command buffer never begun and on one whose commands a merge took, is
// reported and does nothing; beginning on no allocator leaves the command buffer as it was, so it encodes once begun.
TEST_F(CommandBuffers, ACommandBufferThatIsNotBegunReportsWhatNeedsItsStorage) {
    const auto set = device().newResidencySetWithDescriptor({}, nullptr);
    const auto queue = device().newNVX4CommandQueue();
    const auto allocator = device().newCommandAllocator();
    NVXRenderPassDescriptor pass;
    pass.renderTargetWidth = pass.renderTargetHeight = 16;
    pass.defaultRasterSampleCount = 1;
    // Two render passes form a chain: the head suspends its pass and the follower resumes it.
    // Committed together in that order they are merged, which leaves the follower without commands
    // of its own. That is the second way to reach the not-begun state that the loop below
    // examines.
    const auto head = device().newCommandBuffer(), follower = device().newCommandBuffer();
    for (const auto& [commandBuffer, options] : {std::pair{head.get(), NVX4RenderEncoderOptions::Suspending},
                                                 std::pair{follower.get(), NVX4RenderEncoderOptions::Resuming}}) {
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        commandBuffer->renderCommandEncoderWithDescriptor(pass, options)->endEncoding();
        commandBuffer->endCommandBuffer();
    }
    queue->commit(std::array{head.get(), follower.get()});
    EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());

    constexpr char kNotBegun[] = "The command buffer has not been begun";
    constexpr char kNotEnded[] = "A command buffer must be ended before it is committed";
    const auto neverBegun = device().newCommandBuffer();
    for (const auto& [name, commandBuffer] :
         {std::pair{"never begun", neverBegun.get()}, std::pair{"merged away", follower.get()}}) {
        SCOPED_TRACE(name);
        takeMisuse();
        commandBuffer->endCommandBuffer();
        commandBuffer->useResidencySet(set.get());
        queue->commit(std::array{commandBuffer});
        queue->commit(std::array{commandBuffer, commandBuffer});
        // The five reports follow the calls. Ending and adding a residency set each say that the
        // command buffer is not begun. The commit of one gives one report that it is not ended,
        // and the commit of a pair gives two, one for each entry, though both are the same
        // pointer.
        EXPECT_THAT(takeMisuse(), ElementsAre(kNotBegun, kNotBegun, kNotEnded, kNotEnded, kNotEnded));
    }

    const auto commandBuffer = device().newCommandBuffer();
    takeMisuse();
    // A null allocator has its own message. The encoder asked for next is refused with the plain
    // not-begun one, which shows that the failed begin changed nothing, and a begin on a real
    // allocator then works on the same object.
    commandBuffer->beginCommandBufferWithAllocator(nullptr);
    EXPECT_THAT(takeMisuse(), ElementsAre("A command buffer must be begun on a command allocator"));
    EXPECT_FALSE(commandBuffer->computeCommandEncoder());
    EXPECT_THAT(takeMisuse(), ElementsAre(kNotBegun));
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    commandBuffer->renderCommandEncoderWithDescriptor(pass)->endEncoding();
    commandBuffer->endCommandBuffer();
    // This queue has refused several commits by now, so a submission without problems also shows
    // that the refusals left the queue usable.
    queue->commit(std::array{commandBuffer.get()});
    const Testing::Submission submission = takeSubmission();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_THAT(takeMisuse(), testing::IsEmpty());
}
