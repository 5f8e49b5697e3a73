/*
 * Drives a blit dispatch context without an encoder, commits the command buffer and compares the
 * decoded submission with what the blits should have left there. A case that uses the context
 * starts with make(), encodes compute or fast render blits and lets the commit end the open
 * command; the context is reset then, and only the submission is left to examine. Compute blits
 * that follow each other share a command while each render blit gets its own, so the number and
 * order of commands show where one ended. The plain tests check sizes, pool settings and fill
 * patterns without a command buffer.
 */
#include "encoders/blit/zvka_blit_dispatch_context.h"

#include <nuvra/pass_descriptor.h>

#include "device/core/zvks_gpu_configuration.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/common/zvka_programs_tracker.h"
#include "hardware/zvka_compute_stream_words.h"
#include "hardware/zvka_context_switch_sizes.h"
#include "hardware/zvka_fragment_command.h"
#include "kervo/resource_pool.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "tests/encoders/blit/blit_context_fixture.h"

namespace {

using Testing::CommandKind;

class BlitDispatch : public BlitContextFixture<BlitCommandFixture> {
protected:
    // The encoder's trace identifier is 0x123456789ABC.
    BlitDispatchContext& make(const BlitDispatchContext::Owner& owner = {}) {
        // The command body keeps just the low 32 bits, 0x56789ABC, and the tests look for those.
        return beginBlits(owner, 0x1234'5678'9ABC);
    }
    // As a compute blit writes its launch, with the room that the end word needs.
    void computeBlit() {
        blits->beginComputePassIfNeeded();
        ASSERT_TRUE(context->allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, 8));
        context->allocator.write(Pool::ComputeStream, CDMWord::kPlaceholder);
    }
};

// No blit is encoded here, so the commit itself has to make a command that carries the updates.
// The fences come back in ascending order, 3 and then 12, although 12 went in first.
TEST_F(BlitDispatch, UpdateFencesAloneRideOnACommandThatHoldsOnlyABarrier) {
    make().updateFences().insertFence(12);
    blits->updateFences().insertFence(3);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.kind, CommandKind::Compute);
    EXPECT_EQ(command.record.bytes.size(), 824u);
    EXPECT_THAT(command.stream.words(),
                ElementsAre(CDMWord::barrier(core().constants().hasMultipleNonCoherentL2s), CDMWord::kEnd));
    EXPECT_THAT(command.fences.updatesAfterFirst, ElementsAre(3, 12));
    EXPECT_TRUE(command.fences.waitsBeforeFirst.empty());
    EXPECT_EQ(command.body.at<uint8_t>(596), 1u);
    EXPECT_EQ(command.body.at<uint32_t>(200), 0x56789ABCu);
}

TEST_F(BlitDispatch, WaitsGoWithTheNextCommandAndUpdatesOnlyWithTheLast) {
    make().waitFences().insertFence(7);
    blits->updateFences().insertFence(9);
    computeBlit();
    computeBlit();  // goes on in the same command
    blits->endPreviousBlitCommand(false);
    computeBlit();
    // Inserted after the second command began and still listed with it, so the waits are not
    // collected at the beginning of a command. Fence 7 does not show up again, because the first
    // command took it.
    blits->waitFences().insertFence(8);

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_THAT(commands[0].stream.words(), ElementsAre(CDMWord::kPlaceholder, CDMWord::kPlaceholder, CDMWord::kEnd));
    EXPECT_THAT(commands[0].fences.waitsBeforeFirst, ElementsAre(7));
    EXPECT_TRUE(commands[0].fences.updatesAfterFirst.empty());
    EXPECT_THAT(commands[1].fences.waitsBeforeFirst, ElementsAre(8));
    EXPECT_THAT(commands[1].fences.updatesAfterFirst, ElementsAre(9));
}

TEST_F(BlitDispatch, OnlyTheFirstCommandCarriesTheStartSample) {
    const NVXCounterSet timestamps = device().counterSets().at(0);
    NVXBlitPassDescriptor pass;
    // The start sample goes to index 3 and the end sample to index 7 of a buffer of 16.
    pass.sampleBufferAttachments[0] = {
        device().newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 16}, nullptr), 3, 7};
    ASSERT_TRUE(pass.sampleBufferAttachments[0].sampleBuffer);
    make({.blitPass = &pass});
    // Each round ends its own command. Nothing is open at the commit, so no fourth command
    // follows.
    for (int i = 0; i < 3; ++i) {
        computeBlit();
        blits->endPreviousBlitCommand(false);
    }

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 3u);
    using Sample = std::array<uint32_t, 3>;
    // The three words are the sample buffer's identifier, the start index and the end index. The
    // identifier is taken from the first command, and the later ones must repeat it.
    const uint32_t id = commands[0].body.at<Sample>(604)[0];
    EXPECT_NE(id, CounterSampleRec::kNone);
    EXPECT_EQ(commands[0].body.at<Sample>(604), (Sample{id, 3, 7}));
    // A later command has kNone in place of the start index, so that the start is sampled once,
    // but it keeps the end index.
    EXPECT_EQ(commands[1].body.at<Sample>(604), (Sample{id, CounterSampleRec::kNone, 7}));
    EXPECT_EQ(commands[2].body.at<Sample>(604), (Sample{id, CounterSampleRec::kNone, 7}));
    for (const Testing::Command& command : commands) {
        bool listed = false;
        for (const auto& resource : command.resources) listed |= resource.usage == ResourceUsage::kCounterSamples;
        EXPECT_TRUE(listed);
    }
}

TEST_F(BlitDispatch, TheHostDecidesTheCommandsStageBit) {
    using enum BlitDispatchContext::Host;
    for (const auto& [host, stage] :
         {std::pair{BlitEncoder, InternalStage::kBlit}, std::pair{ComputeEncoder, InternalStage::kBlit},
          std::pair{ResourceStateEncoder, InternalStage::kResourceState}}) {
        // make() opens a new command buffer in each round, so each host's submission holds exactly
        // one command.
        make({.host = host});
        computeBlit();
        const std::vector<Testing::Command> commands = commitAll().commands;
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].record.at<uint32_t>(188), stage);
        // A compute command leaves this second stage word at 0; a fast render command fills both
        // words.
        EXPECT_EQ(commands[0].record.at<uint32_t>(192), 0u);
    }
}

TEST_F(BlitDispatch, ACommandBeganWhileRenderingIsSkippedAndHandsTheFirstMarkerOn) {
    make();
    // The flag counts when a command begins: it is off again before this one ends, and the command
    // is still skipped.
    static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(true);
    computeBlit();
    static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(false);
    blits->endPreviousBlitCommand(false);
    computeBlit();

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[0].isSkipped);
    EXPECT_EQ(commands[0].body.at<uint64_t>(96), 0u);  // no end word
    EXPECT_TRUE(commands[1].isFirst && !commands[1].isSkipped);
}

TEST_F(BlitDispatch, EachBounceBufferIsAFreshBufferOfItsOwn) {
    make();
    computeBlit();
    KervoNuvraBareResource* const first = blits->getBlitBounceBuffer();
    KervoNuvraBareResource* const second = blits->getBlitBounceBuffer();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(first->gpuAddress(), second->gpuAddress());
    EXPECT_GE(first->size(), BlitDispatchContext::kBounceBytes);
    // Kept before commitAll(), which resets the context that handed out the raw pointers; they are
    // not used after that.
    const uint64_t firstAddress = first->gpuAddress(), secondAddress = second->gpuAddress();

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].usageOf(firstAddress).has_value());
    // The last byte of the bounce length is looked up here, so the listing has to cover the whole
    // length and not only the start address.
    EXPECT_TRUE(commands[0].usageOf(secondAddress + BlitDispatchContext::kBounceBytes - 1).has_value());
}

TEST_F(BlitDispatch, ABarrierGoesBeforeADependentBlitAndTheSetsEndWithTheCommand) {
    make();
    computeBlit();
    EXPECT_FALSE(blits->checkDependentBlits({}, {0x1000, 64}));
    // The read of 0x1000 to 0x1040 meets the write recorded just before. The check only gives the
    // answer; the barrier word comes from the call to encodeBarrier() below.
    EXPECT_TRUE(blits->checkDependentBlits({0x1000, 64}, {0x2000, 64}));
    ASSERT_TRUE(blits->encodeBarrier());
    blits->endPreviousBlitCommand(false);
    computeBlit();
    // The command before wrote 0x2000 and read 0x1000, so this blit would count as dependent if
    // the sets had outlived that command.
    EXPECT_FALSE(blits->checkDependentBlits({0x2000, 64}, {0x1000, 64}));

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 2u);
    const uint32_t barrier = CDMWord::barrier(core().constants().hasMultipleNonCoherentL2s);
    EXPECT_THAT(commands[0].stream.words(), ElementsAre(CDMWord::kPlaceholder, barrier, CDMWord::kEnd));
}

}  // namespace

namespace {

using Testing::Size3;

// Blits between real buffers through the compute path. The constructor has already called make(),
// so a test starts with fill() or copy() and ends with commitAll().
class BufferBlits : public BlitDispatch {
protected:
    BufferBlits() {
        make();
        first = newBuffer(4096);
        second = newBuffer(4096);
    }
    // A pattern without a source makes the blit a fill. Offset and length are in bytes, and the
    // address handed over already includes the offset.
    void fill(const Ref<NVXBuffer>& buffer, uint64_t offset, uint64_t length, std::vector<uint8_t> pattern) {
        blits->blitCDMBuffer({.destination = *buffer,
                              .destinationAddress = buffer->gpuAddress() + offset,
                              .length = length,
                              .pattern = pattern});
    }
    void copy(const Ref<NVXBuffer>& to, uint64_t toOffset, const Ref<NVXBuffer>& from, uint64_t fromOffset,
              uint64_t length) {
        blits->blitCDMBuffer({.destination = *to,
                              .destinationAddress = to->gpuAddress() + toOffset,
                              .source = from.get(),
                              .sourceAddress = from->gpuAddress() + fromOffset,
                              .length = length});
    }
    // The grids of a command's launches in stream order, that is, how many units each part of a
    // blit covers. On the way it checks that the threadgroup is as wide as the grid, up to 1024: a
    // grid of 40 runs as one group of 40.
    static std::vector<Size3> gridsOf(const Testing::Command& command) {
        std::vector<Size3> grids;
        for (const Testing::Launch& launch : command.stream.launches) {
            EXPECT_EQ(launch.threadgroup, (Size3{std::min(launch.grid[0], 1024u), 1, 1}));
            grids.push_back(launch.grid);
        }
        return grids;
    }
    static size_t barriersIn(const Testing::Command& command) {
        return command.stream.recordsOf(Testing::RecordKind::Barrier).size();
    }

    Ref<NVXBuffer> first, second;
};

// The unit of a copy follows from the distance between its offsets: 1028 - 4 = 1024 is a multiple
// of 16, 2049 - 1024 = 1025 is odd, and 3074 - 2048 = 1026 is a multiple of 2 but not of 4. A fill
// has only its destination to align, so bytes 8 to 107 split at 16 and 96.
TEST_F(BufferBlits, UnalignedEndsGoByteByByteAndTheBodyInTheWidestCommonUnit) {
    fill(first, 8, 100, {1, 2, 3, 4});    // head 8, five 16-byte units, tail 12
    copy(second, 4, first, 1028, 64);     // the same alignment: head 12, three units, tail 4
    copy(second, 1024, first, 2049, 40);  // no common alignment: every byte alone
    copy(second, 2048, first, 3074, 38);  // 2-byte units: head 0, 19 units, tail 0
    fill(second, 3072, 0, {7});

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 1u);
    // All blits stay independent: the fill ends before byte 108 of `first` and the copies read
    // from byte 1028 on, while their writes to `second` lie apart.
    EXPECT_EQ(barriersIn(commands[0]), 0u);
    // Eight launches for five blits. A part without units launches nothing, which is why the
    // 2-byte copy has one launch and the fill of length 0 has none.
    EXPECT_THAT(gridsOf(commands[0]), ElementsAre(Size3{8, 1, 1}, Size3{5, 1, 1}, Size3{12, 1, 1}, Size3{12, 1, 1},
                                                  Size3{3, 1, 1}, Size3{4, 1, 1}, Size3{40, 1, 1}, Size3{19, 1, 1}));
    for (const Testing::Launch& launch : commands[0].stream.launches) {
        EXPECT_TRUE(commands[0].usageOf(launch.stateLoadProgram).has_value());
    }
    // The fill writes this buffer and the copies read it; within one command the two uses are
    // listed as a single combined usage.
    EXPECT_EQ(commands[0].usageOf(first->gpuAddress()), ResourceUsage::kReadWrite);
}

// Every part of a fill reads the one pattern block from its start, whatever the part writes: the body's 16-byte units
// lie on 16-byte boundaries, so a pattern at an offset that is not a multiple of its length is laid by address.
TEST_F(BufferBlits, EveryPartOfAFillReadsTheSamePatternBlock) {
    // The split below holds only for an aligned base: the head is bytes 2 to 15, the body 16 to 31
    // and the tail 32 to 41.
    ASSERT_EQ(first->gpuAddress() % 16, 0u);
    fill(first, 2, 40, {1, 2, 3, 4});  // head 14, one 16-byte unit, tail 10

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{14, 1, 1}, Size3{1, 1, 1}, Size3{10, 1, 1}));
    const std::vector<uint8_t> block{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
    const uint64_t base = first->gpuAddress();
    const std::array<uint64_t, 3> destinations{base + 2, base + 16, base + 32};
    std::vector<uint64_t> sources;
    for (size_t part = 0; part < command.stream.launches.size(); ++part) {
        const Testing::StateLoadProgram* program =
            command.stream.programAt(command.stream.launches[part].stateLoadProgram);
        ASSERT_TRUE(program);
        // Each part's program must hold the address where that part starts writing, so the
        // launches also have to come in the order head, body, tail.
        EXPECT_TRUE(program->loads(destinations.at(part))) << part;
        // The pairs of registers that hold the address of a block of the repeated pattern.
        for (const auto& [reg, low] : program->uniforms) {
            const std::optional<uint64_t> address = program->pairAt(reg);
            // An address inside the filled buffer is the part's destination and not its source.
            if (!address || (*address >= base && *address < base + 4096)) continue;
            try {
                // The test does not know where the pattern block lies, so it recognises the block
                // by its 16 bytes.
                if (submission.read(*address, block.size()).bytes == block) sources.push_back(*address);
            } catch (const std::exception&) {
                // A value that is no address in the submission's memory.
            }
        }
    }
    // One match for each part. That all three are the same address shows that the parts share one
    // block and do not each start at a shifted position in it.
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0] % 16, 0u);
    EXPECT_THAT(sources, ElementsAre(sources[0], sources[0], sources[0]));
}

TEST_F(BufferBlits, ABlitThatReadsWhatAnotherWroteWaitsForIt) {
    // 256 aligned bytes are 16 whole units without head or tail, so each of the four blits is
    // exactly one launch.
    fill(first, 0, 256, {9});
    fill(first, 256, 256, {9});      // disjoint: no barrier
    copy(second, 0, first, 0, 256);  // reads the first fill
    copy(second, 256, first, 256, 256);

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 1u);
    std::vector<Testing::RecordKind> kinds;
    for (const Testing::StreamRecord& record : commands[0].stream.records) kinds.push_back(record.kind);
    using enum Testing::RecordKind;
    // One barrier serves both fills: the last copy reads what the second fill wrote, but that fill
    // already lies before the barrier.
    EXPECT_THAT(kinds, ElementsAre(Launch, Launch, Barrier, Launch, Launch, End));
}

}  // namespace

namespace {

// Render blits reduced to what the context itself contributes: the command, its resources and its
// control stream. No pixels are checked, only how the commands are set up and what they list.
class FastRenderBlits : public BlitDispatch {
protected:
    // The stand-in descriptor below names a primitive block that no render blit wrote. The decoder's complaint about
    // that block is expected, and only that.
    ~FastRenderBlits() override {
        for (const std::string& problem : takeProblems()) {
            // The address in the message is four times the descriptor's 0x12'3456'7890. Any other
            // problem still fails the test, although it was taken from the fixture here.
            if (problem.find("a primitive header at 0x48d159e240 ") == std::string::npos) ADD_FAILURE() << problem;
        }
    }

    // A render blit as far as this context writes it.
    void renderBlit(NVXResource& destination, NVXResource* source) {
        // A render blit starts a hardware command of its own, so whatever is open has to end
        // first, a compute command included.
        blits->endPreviousBlitCommand(false);
        HardwareCommand<ZVKFastRenderCommandRec>& command = blits->startFast2DHardwareCommand();
        blits->bindFast2DResources(destination, source);
        ASSERT_TRUE(blits->emitFast2DControlStream(command.body, {0xABCDEF12, 0x12'3456'7890}));
        // emitFast2DControlStream() has put the stream's address into the body by now; it is noted
        // here so that a test can read the stream from the submission later.
        controlStreams.push_back(command.body.controlStream);
        blits->endFast2DHardwareCommand(command);
    }
    static std::optional<uint32_t> usageOf(const Testing::Command& command, NVXResource& resource) {
        return command.usageOf(resource.kervoResource()._res.mappedGPUAddress);
    }

    // GPU addresses of the control streams, one for each renderBlit() call, in the order of the
    // calls.
    std::vector<uint64_t> controlStreams;
};

TEST_F(FastRenderBlits, WaitsGoToTheFragmentSlotAndASourceThatIsTheDestinationIsListedAsIt) {
    make().waitFences().insertFence(4);
    const auto target = newBuffer(), other = newBuffer();
    renderBlit(*target, target.get());
    renderBlit(*target, other.get());
    computeBlit();

    const Testing::Submission submission = commitAll();
    const std::vector<Testing::Command>& commands = submission.commands;
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].kind, CommandKind::FastRender);
    // The waits of a render blit belong to its fragment work and so go to the second slot, while
    // those of a compute command go to the first. The second render blit has none, since the first
    // took fence 4.
    EXPECT_THAT(commands[0].fences.waitsBeforeSecond, ElementsAre(4));
    EXPECT_TRUE(commands[0].fences.waitsBeforeFirst.empty() && commands[1].fences.waitsBeforeSecond.empty());
    // This is the same usage that a destination gets without any source, so a copy onto itself
    // adds nothing to it.
    EXPECT_EQ(usageOf(commands[0], *target), ResourceUsage::kFragmentReadWrite);
    EXPECT_EQ(usageOf(commands[1], *other), ResourceUsage::kFragmentRead);
    EXPECT_EQ(commands[0].record.at<uint32_t>(188), InternalStage::kBlit);
    EXPECT_EQ(commands[0].record.at<uint32_t>(192), InternalStage::kBlit);
    EXPECT_EQ(commands[0].body.at<uint64_t>(448), 16384u);
    EXPECT_EQ(commands[0].body.at<uint64_t>(464), 1048576u);
    EXPECT_EQ(commands[0].body.at<uint8_t>(1156), 1u);
    // The low half of the trace identifier again, at another offset than in a compute command.
    EXPECT_EQ(commands[0].body.at<uint32_t>(1008), 0x56789ABCu);

    ASSERT_EQ(controlStreams.size(), 2u);
    for (uint64_t address : controlStreams) {
        EXPECT_EQ(address % 128, 0u);
        const Testing::Record block = submission.read(address, 9);
        // The bytes are little-endian: 12 EF CD are the low 24 bits of 0xABCDEF12, and 90 78 56 34
        // 12 are the 40 bits of 0x12'3456'7890. One more byte follows these eight.
        EXPECT_THAT(block.bytes, ElementsAre(0x12, 0xEF, 0xCD, 0x90, 0x78, 0x56, 0x34, 0x12, 0xA8));
    }
    // The streams of successive commands come from the same buffer, 128 bytes apart, which also
    // keeps each of them aligned to 128.
    EXPECT_EQ(controlStreams[1], controlStreams[0] + 128);
}

TEST_F(FastRenderBlits, AnEncoderListsOneProxyInEveryCommandAndTheNextEncoderAnother) {
    make();
    const auto target = newBuffer();
    renderBlit(*target, nullptr);
    // Opens a compute command between the two render blits. Binding its resources must list the
    // proxy there as well, with the plain usage instead of the fragment one.
    computeBlit();
    EXPECT_TRUE(blits->bindComputeResources(*target, nullptr));
    renderBlit(*target, nullptr);
    // Read while the context still holds the pool; the address is needed later to look the proxy
    // up in the submission.
    const uint64_t firstProxy = context->allocator.resourceOf(Pool::Proxy)->gpuAddress();
    blits->commit();
    // Only the dispatch context goes. `context` stays, so the next encoder works with the same
    // allocator and could wrongly go on with the old proxy.
    blits.reset();
    // The next encoder of the command buffer.
    blits.emplace(*context, BlitDispatchContext::Owner{});
    renderBlit(*target, nullptr);
    const uint64_t secondProxy = context->allocator.resourceOf(Pool::Proxy)->gpuAddress();
    EXPECT_NE(firstProxy, secondProxy);

    blits->commit();
    blits.reset();
    context.reset();
    const std::vector<Testing::Command> commands = commit(commandBuffer).commands;
    ASSERT_EQ(commands.size(), 4u);
    // The pool lists its buffer for reading too in the command that creates it, and only there: the later commands
    // list the proxy by themselves.
    const uint32_t expected[] = {ResourceUsage::kFragmentReadWrite | ResourceUsage::kRead, ResourceUsage::kReadWrite,
                                 ResourceUsage::kFragmentReadWrite};
    // Commands 0 to 2 are the first encoder's: render, compute, render. Command 3 belongs to the
    // second encoder and must not list this proxy any more.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(commands[i].usageOf(firstProxy), expected[i]) << i;
    EXPECT_FALSE(commands[3].usageOf(firstProxy).has_value());
    // The second proxy is created in this command, so the pool's own listing is added here as it
    // was in the first command.
    EXPECT_EQ(commands[3].usageOf(secondProxy), ResourceUsage::kFragmentReadWrite | 1);
}

TEST_F(FastRenderBlits, OnlyTheFirstCarriesTheStartSampleAndASkippedOneNoEndFields) {
    const NVXCounterSet timestamps = device().counterSets().at(0);
    NVXBlitPassDescriptor pass;
    pass.sampleBufferAttachments[0] = {
        device().newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 16}, nullptr), 3, 7};
    ASSERT_TRUE(pass.sampleBufferAttachments[0].sampleBuffer);
    make({.blitPass = &pass});
    const auto target = newBuffer();
    renderBlit(*target, nullptr);
    // Set for the second blit alone, so that the skipped command lies between two that run.
    static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(true);
    renderBlit(*target, nullptr);
    static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(false);
    renderBlit(*target, nullptr);

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 3u);
    using Sample = std::array<uint32_t, 3>;
    const uint32_t id = commands[0].body.at<Sample>(904)[0];
    EXPECT_NE(id, CounterSampleRec::kNone);
    EXPECT_EQ(commands[0].body.at<Sample>(904), (Sample{id, 3, 7}));
    EXPECT_EQ(commands[0].body.at<uint32_t>(1008), 0x56789ABCu);
    EXPECT_TRUE(commands[1].isSkipped);
    // Zeros and not kNone: the sample fields and the trace identifier of a skipped command are
    // left unfilled.
    EXPECT_EQ(commands[1].body.at<Sample>(904), (Sample{0, 0, 0}));
    EXPECT_EQ(commands[1].body.at<uint32_t>(1008), 0u);
    // The skipped command did not take the start sample.
    EXPECT_FALSE(commands[2].isSkipped);
    EXPECT_EQ(commands[2].body.at<Sample>(904), (Sample{id, CounterSampleRec::kNone, 7}));
    // The skipped command is left out here, as only the other two name the sample buffer in their
    // bodies.
    for (const Testing::Command* command : {&commands[0], &commands[2]}) {
        bool listed = false;
        for (const auto& resource : command->resources) listed |= resource.usage == ResourceUsage::kCounterSamples;
        EXPECT_TRUE(listed);
    }
}

// A command whose fence table finds no room is skipped: its waits and the encoder's start sample go to the next.
TEST_F(FastRenderBlits, ACommandWhoseFenceTableFindsNoRoomHandsTheStartSampleOn) {
    const NVXCounterSet timestamps = device().counterSets().at(0);
    NVXBlitPassDescriptor pass;
    pass.sampleBufferAttachments[0] = {
        device().newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 16}, nullptr), 3, 7};
    using Sample = std::array<uint32_t, 3>;
    // Compute and render commands are both tried, because they keep waits and samples in different
    // places: the first or the second slot, offset 604 or 904. The runs without a refusal show the
    // normal course for comparison.
    for (const bool render : {false, true}) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(testing::Message() << "render " << render << " refused " << refused);
            make({.blitPass = &pass}).waitFences().insertFence(7);
            const auto target = newBuffer();
            const auto blit = [&] { render ? renderBlit(*target, nullptr) : computeBlit(); };
            blit();
            // Set only after the blit is encoded, so that the refusal meets the end of the
            // command, where the fence table needs its room.
            if (refused) failAllocation(1, 2);
            blits->endPreviousBlitCommand(false);
            // Withdrawn before the second blit, which has to go through and carry what the skipped
            // command could not.
            failAllocation(0);
            blit();
            const std::vector<Testing::Command> commands = commitAll().commands;
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_EQ(commands[0].isSkipped, refused);
            // The first command that really runs: the second one if the first was skipped. It must
            // have both the wait on fence 7 and the start index 3.
            const Testing::Command& first = commands[refused ? 1 : 0];
            EXPECT_THAT(render ? first.fences.waitsBeforeSecond : first.fences.waitsBeforeFirst, ElementsAre(7));
            EXPECT_EQ(first.body.at<Sample>(render ? 904 : 604)[1], 3u);
            // The second command has the start index only if the first was refused; otherwise the
            // sample has been used up and kNone stands there.
            EXPECT_EQ(commands[1].body.at<Sample>(render ? 904 : 604)[1], refused ? 3u : CounterSampleRec::kNone);
        }
    }
}

TEST_F(FastRenderBlits, ASourceReadForCounterResolutionIsListedOnlyAsCounterData) {
    make();
    const auto target = newBuffer(), samples = newBuffer();
    // The flag acts on the resources bound while it is set, so it is cleared before the second
    // blit. It changes the source's usage alone; the destination is listed as for any other render
    // blit.
    blits->resolvingCounters = true;
    renderBlit(*target, samples.get());
    blits->resolvingCounters = false;
    renderBlit(*target, samples.get());

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(usageOf(commands[0], *samples), 259u);
    EXPECT_EQ(usageOf(commands[1], *samples), ResourceUsage::kFragmentRead);
    EXPECT_EQ(usageOf(commands[0], *target), ResourceUsage::kFragmentReadWrite);
}

}  // namespace

namespace {

TEST_F(BufferBlits, APoolThatCannotGrowMovesTheRestOfTheBlitIntoAFreshCommand) {
    constexpr int kFills = 300;
    for (int i = 0; i < kFills; ++i) {
        // Refused halfway, so that there are fills in the stream before the failure and more to
        // come after it.
        if (i == kFills / 2) failAllocation(1);
        // The offsets run through 200 slots of 16 bytes and then start over: fill 200 writes the
        // bytes of fill 0 again. The byte value wraps after 255, which does not matter, since no
        // contents are compared.
        fill(first, 16 * (i % 200), 16, {uint8_t(i)});
    }

    const std::vector<Testing::Command> commands = commitAll().commands;
    ASSERT_GE(commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : commands) {
        EXPECT_FALSE(command.isSkipped);
        launches += command.stream.launches.size();
    }
    // Each fill is one aligned 16-byte unit and so one launch. A sum of 300 shows that the move to
    // another command neither lost a fill nor encoded one twice.
    EXPECT_EQ(launches, size_t{kFills});
}

// Each fill writes the bytes of the one before it, so every launch but the first of a command follows a barrier,
// also where a refused growth moved a fill into a fresh command.
TEST_F(BufferBlits, AFillThatMovesToAFreshCommandKeepsItsRangesThere) {
    constexpr int kFills = 300;
    fill(first, 32, 16, {0});
    // Set after the first fill, so that the command already holds a launch when a pool is refused
    // its growth.
    failAllocation(1);
    for (int i = 1; i < kFills; ++i) fill(first, 32, 16, {uint8_t(i)});

    const std::vector<Testing::Command> commands = commitAll().commands;
    // One refusal causes one move, so there are two commands and no third.
    EXPECT_EQ(commands.size(), 2u);
    size_t launches = 0;
    for (const Testing::Command& command : commands) {
        EXPECT_FALSE(command.isSkipped);
        // Both start anew for each command, because its first launch has no earlier launch in the
        // same stream to wait for.
        bool launched = false, barrier = false;
        for (const Testing::StreamRecord& record : command.stream.records) {
            if (record.kind == Testing::RecordKind::Barrier) barrier = true;
            if (record.kind != Testing::RecordKind::Launch) continue;
            // If the moved fill's range were forgotten in the fresh command, the fill after it
            // would seem independent and its launch would come here without a barrier.
            EXPECT_TRUE(!launched || barrier) << "launch " << launches;
            launched = true;
            barrier = false;
            ++launches;
        }
    }
    EXPECT_EQ(launches, size_t{kFills});
}

}  // namespace

namespace {

// Each factor is rounded up by itself: 12 bytes become 16, and a threadgroup of 10 by 3 becomes 16
// by 4, or 64. There are lower limits too: 4 bytes count as 8, and a threadgroup of 1 by 1 counts
// as 16. A zero size or side gives 0 instead of the limit.
TEST(BlitStateLoader, ImageBlockBytesGrowWithTheThreadgroupInPowersOfTwo) {
    EXPECT_EQ(BlitUSCStateLoader::imageBlockBytes(0, 10, 3), 0u);
    EXPECT_EQ(BlitUSCStateLoader::imageBlockBytes(12, 10, 3), 16u * 64);
    EXPECT_EQ(BlitUSCStateLoader::imageBlockBytes(4, 1, 1), 8u * 16);
    EXPECT_EQ(BlitUSCStateLoader::imageBlockBytes(16, 32, 32), 16u * 1024);
    EXPECT_EQ(BlitUSCStateLoader::imageBlockBytes(16, 0, 32), 0u);
}

// The pools of the classic blit encoder, and the protected forms of 10, 11 and 31 as copies of them. The argument pool
// starts with room for a compute command's context-save area besides its minimum, as the compute encoders' does: 2
// clusters of 4 cores save ((4 * 3584 + 1792) * 2 + 3583) rounded down to 128 = 35,712 bytes.
TEST(BlitStateLoader, EveryPoolOfTheBlitEncoderAndItsProtectedForms) {
    GPUConfiguration gpu;
    gpu.coreCount = 8;
    gpu.clusterCount = 2;
    const DataBufferConfig plain{8192, 0, 0, 1}, fragment{8192, 0, 0, 4}, arguments{35712 + 8192, 0, 0, 1};
    const std::pair<unsigned, DataBufferConfig> rows[] = {
        {0, {8192, 1664, 8, 1}},
        {3, plain},
        {4, fragment},
        {5, plain},
        {6, fragment},
        {10, arguments},
        {11, fragment},
        {13, {8192, 0, 12, 1}},
        {14, fragment},
        {18, plain},
        {19, plain},
        {22, {8192, 512, 8, 1}},
        {30, plain},
        {31, plain},
        {32, plain},
        {35, arguments},
        {36, fragment},
        {37, plain},
        {38, arguments},
        {39, fragment},
        {40, plain},
        {41, arguments},
        {42, fragment},
        {43, plain},
    };
    const DataBufferConfigs configs = BlitUSCStateLoader::dataBufferConfigs(gpu);
    std::array<bool, kDataBufferPoolCount> listed{};
    for (const auto& [pool, expected] : rows) {
        SCOPED_TRACE(pool);
        // Marks the pool as covered, so that the loop below can check those without a row.
        listed[pool] = true;
        const DataBufferConfig& config = configs[pool];
        EXPECT_EQ(std::tuple(config.minimumFree, config.prefetchReserve, config.linkReserve, config.usage),
                  std::tuple(expected.minimumFree, expected.prefetchReserve, expected.linkReserve, expected.usage));
    }
    // A pool without a row must have an all-zero configuration. One that is configured in the
    // loader but not listed above therefore fails here.
    for (unsigned pool = 0; pool < kDataBufferPoolCount; ++pool) {
        const DataBufferConfig& config = configs[pool];
        EXPECT_TRUE(listed[pool] || std::tuple(config.minimumFree, config.prefetchReserve, config.linkReserve,
                                               config.usage) == std::tuple(0u, 0u, 0u, 0u))
            << "pool " << pool;
    }
}

TEST_F(BlitDispatch, ReservationsForSeveralDispatchesAddUp) {
    make().beginComputePass();
    const BlitComputeProgramVariant& variant =
        core().driverPrograms().findOrCreateBlitProgramVariant(blitComputeKey(nullptr, 0xF05));
    DataBufferAllocator& pools = context->allocator;
    BlitUSCStateLoader loader;
    // Nothing is written between the two reservations, so the second has to ask for room on top of
    // the first. Otherwise two dispatches reserved ahead would share the room of one, and the
    // second could run past it.
    ASSERT_TRUE(loader.reserveComputeProgramVariantArguments(pools, variant));
    const uint64_t stateLoad = pools.reservedBytes(Pool::StateLoadPrograms);
    const uint64_t arguments = pools.reservedBytes(Pool::ShaderData);
    // One dispatch reserves 40 bytes of the stream and two reserve 80; the other pools are
    // compared with their own first amount, since that depends on the variant.
    EXPECT_EQ(pools.reservedBytes(Pool::ComputeStream), 40u);
    ASSERT_TRUE(loader.reserveComputeProgramVariantArguments(pools, variant));
    EXPECT_EQ(pools.reservedBytes(Pool::ComputeStream), 80u);
    EXPECT_EQ(pools.reservedBytes(Pool::StateLoadPrograms), 2 * stateLoad);
    EXPECT_EQ(pools.reservedBytes(Pool::ShaderData), 2 * arguments);
    EXPECT_GE(stateLoad, 64u);
    commitAll();
}

// A launch that no longer fits the stream's buffer goes into the next one, behind a jump at the old write position.
// It carries its grid as given and its threadgroup cut to 11 bits a side, and starts the program that the tracker
// names; the count of dispatches is optional.
TEST_F(BlitDispatch, ALaunchPastTheStreamsBufferFollowsAJumpWithItsGridAndProgram) {
    make().beginComputePass();
    const BlitComputeProgramVariant& variant =
        core().driverPrograms().findOrCreateBlitProgramVariant(blitComputeKey(nullptr, 0x105));
    DataBufferAllocator& pools = context->allocator;
    // Each round writes two words, 8 bytes, until less than one dispatch record is left in the
    // buffer. The next launch then cannot fit.
    while (pools.bytesLeft(Pool::ComputeStream) >= BlitUSCStateLoader::kDispatchRecordBytes) {
        ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(Pool::ComputeStream, 8));
        pools.write(Pool::ComputeStream, std::array{CDMWord::kPlaceholder, CDMWord::kPlaceholder});
    }
    // The place where the jump has to appear. It is noted now, because the write position moves to
    // another buffer with the launch.
    const uint8_t* const oldPosition = pools.writePosition(Pool::ComputeStream);

    BlitUSCStateLoader loader;
    StateLoaderProgramsTracker tracker;
    loader.tracker = &tracker;
    BlitComputeArgumentTable arguments{};
    BlitComputeDriverTable driver{};
    // 2049 is 2048 + 1, so its low 11 bits are 1, and the launch must show a threadgroup of 1 by 3
    // by 1. The grid below is not cut.
    driver.threadgroupSize = {2049, 3, 1};
    driver.gridSize = {5000, 7, 9};
    ASSERT_TRUE(loader.emitComputeProgramVariantArguments(pools, {variant, arguments, driver, 0, 10, 3}, nullptr));
    // The write position is now just behind the new record, so the record starts one record length
    // before it. That start is the jump's target.
    const uint8_t* const record = pools.writePosition(Pool::ComputeStream) - BlitUSCStateLoader::kDispatchRecordBytes;
    const uint64_t recordAddress = pools.gpuAddressOf(Pool::ComputeStream, record);
    using Words = std::array<uint32_t, 2>;
    // The target is split over two words: bits 32 to 39 go into the low byte of the first word,
    // and the low 32 bits form the second.
    const Words jump{0x20000000 | (high32(recordAddress) & 0xFF), low32(recordAddress)};
    EXPECT_EQ(loadUnaligned<Words>(oldPosition), jump);
    // Starts at 4 to show that a dispatch adds to the count and does not set it. The call before
    // passed null and had nothing to count.
    uint32_t dispatches = 4;
    ASSERT_TRUE(loader.emitComputeProgramVariantArguments(pools, {variant, arguments, driver, 0, 10, 3}, &dispatches));
    EXPECT_EQ(dispatches, 5u);
    // Each of the two calls added one entry in order, although both use the same variant. The
    // launches are matched with the entries by index below.
    ASSERT_EQ(tracker.entries.size(), 2u);
    EXPECT_EQ(tracker.entries[0].kind, ProgramVariantType::BlitCompute);

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const std::vector<Testing::Launch>& launches = submission.commands[0].stream.launches;
    ASSERT_EQ(launches.size(), 2u);
    for (size_t i = 0; i < launches.size(); ++i) {
        EXPECT_EQ(launches[i].grid, (Size3{5000, 7, 9}));
        EXPECT_EQ(launches[i].threadgroup, (Size3{1, 3, 1}));
        EXPECT_EQ(launches[i].stateLoadProgram, tracker.entries[i].program.gpuAddress);
    }
}

}  // namespace

namespace {

TEST(BufferFills, PatternsAreRepeatedOverTheKernelsBlock) {
    using Block = std::array<uint8_t, 16>;
    const std::vector<uint8_t> sixteen{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The lengths 1, 2, 4, 8 and 16 all divide 16, so a block holds a whole number of copies, from
    // sixteen down to one, and can itself be repeated without a break.
    const std::pair<std::vector<uint8_t>, Block> cases[] = {
        {{0xAB}, Block{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}},
        {{1, 2}, Block{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}},
        {{1, 2, 3, 4}, Block{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}},
        {{9, 8, 7, 6, 5, 4, 3, 2}, Block{9, 8, 7, 6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}},
        {sixteen, Block{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const auto& [pattern, block] : cases) {
        EXPECT_EQ(BlitDispatchContext::fillPatternBlock(pattern), block) << pattern.size();
    }
}

// Two clusters of eight cores: each size rounds to its own multiple before the clusters multiply it.
TEST(BlitContextSwitchSizes, FollowTheClustersAndTheirCores) {
    // For compute, (8 * 3584 + 1792) * 2 + 3583 = 64,511, rounded down to a multiple of 128, gives
    // 64,384. It is the same calculation that gives the argument pool 35,712 bytes with four cores
    // to a cluster.
    constexpr ContextSwitchSizes sizes(2, 8);
    EXPECT_EQ(sizes.fragment, 2432u);
    EXPECT_EQ(sizes.compute, 64384u);
    EXPECT_EQ(sizes.vertexStateOffset, 1920u);
    EXPECT_EQ(sizes.vertex, 4160u);
}

}  // namespace
