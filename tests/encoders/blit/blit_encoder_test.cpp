// The classic blit encoder through the API: its back ends, its commands, fences, counters and parking.
#include <nuvra/blit_encoder.h>
#include <nuvra/counters.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "base/host_memory.h"
#include "command/zvka_nvx_counters.h"
#include "device/core/zvka_pooled_allocator.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "encoders/blit/zvka_blit_resources.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_render_command.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/synchronization.h"
#include "resources/zvka_texture.h"
#include "tests/command/command_fixture.h"
#include "tests/encoders/blit/blit_state_words.h"
#include "tests/encoders/common/buffer_blits_at_the_edge.h"
#include "tests/encoders/common/pressure_sweep.h"
#include "tests/encoders/common/running_launches.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/common/work_beside_the_tables.h"

namespace {

using Testing::CommandKind;
using Testing::RecordKind;

size_t countOf(const Testing::Command& command, RecordKind kind) { return command.stream.recordsOf(kind).size(); }

class BlitEncoder : public CommandFixture {
protected:
    Ref<NVXBlitCommandEncoder> begin() {
        if (!commandBuffer) commandBuffer = newCommandBuffer();
        return commandBuffer->blitCommandEncoder();
    }
    ZVKW9XFamilyBlitContext& impl(const Ref<NVXBlitCommandEncoder>& encoder) {
        return static_cast<ZVKW9XFamilyBlitContext&>(*encoder);
    }
    Testing::Submission commitAll() { return commit(commandBuffer); }
    void copyMoreBytesThanALaunchCounts();
    void copyUnderPressure();
    void expectAnUpdatedFenceEndsTheEncoder();
    void expectNoEncoderWithoutMemoryForItsBlock();
    void expectAParkedEncoderGoesOnInItsCommand();
    void expectAnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole();
    void expectAContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass();
    void expectFencesAloneGoOnInAFreshCommandAfterARefusal();
    void expectTheDeviceLearnsOfAnUpdatedFence(bool deferred);
    void expectTheDeviceLearnsOfTheComputeShaderBackEndsFences(bool deferred);
    void expectOnlyLostBlitsAreReported(std::string_view message);
    void expectEveryGivenUpBufferBlitReported(std::string_view message);
    void expectACommandThatHoldsNothingIsSkipped(std::string_view message);
    void expectAFillOfNoBytesLosesNothing(std::string_view lostMessage);
    void expectTheNextEncoderListsAProxyOfItsOwn(bool computeShaderBlits);
    void expectTheLastCommandThatRunsTakesTheEndSample();
    void expectAContinuedEncoderToListTheSampleBufferThatItsPassBrings();
    void expectEachLossOfTheEndReportedOnce();
    void expectBufferBlitsPastTheirBuffersToBeLeftOut();
    void expectACallAfterTheEndToBeReportedAndIgnored();
    Ref<NVXCounterSampleBuffer> newSampleBuffer() {
        Ref<NVXError> error;
        Ref<NVXCounterSampleBuffer> samples = device().newCounterSampleBufferWithLength(32, "", &error);
        EXPECT_TRUE(samples);
        return samples;
    }
    // Compute-shader blits are read once in a process; the harness starts each test afresh.
    static void enableComputeShaderBlits(NVXValue value) {
        auto setting = makeRef<NVXDictionary>();
        setting->set("EnableVSLBlit", value);
        Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
    }

    Ref<ZVKW9XFamilyCommandBuffer> commandBuffer;
};

TEST_F(BlitEncoder, AnEncoderThatEncodesNothingBeginsNoCommand) {
    begin()->endEncoding();
    EXPECT_TRUE(commitAll().commands.empty());
}

// The encoder's block is an allocation of its own: it neither takes from nor gives back to the compute and render
// encoders' pool.
TEST_F(BlitEncoder, ItsBlockIsNoneOfTheComputeAndRenderEncodersBlocks) {
    PooledAllocator& encoders = core().blockPools().encoders;
    const uint32_t cached = encoders.cachedCount();
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->fillBuffer(buffer.get(), {0, 64}, 1);
    encoder->endEncoding();
    commitAll();
    EXPECT_EQ(encoders.cachedCount(), cached);
}

// Without memory for its block there is no encoder, and nothing is thrown: the command buffer is free for the next
// one, and the blits of the encoder before it are kept.
void BlitEncoder::expectNoEncoderWithoutMemoryForItsBlock() {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    first->updateFence(fence.get());  // so that the next request makes an encoder of its own
    first->endEncoding();

    Platform::failZeroedAllocation(1);
    Ref<NVXBlitCommandEncoder> refused;
    EXPECT_NO_THROW(refused = begin());
    EXPECT_FALSE(refused);
    EXPECT_EQ(commandBuffer->currentCommandEncoder(), nullptr);

    const Ref<NVXBlitCommandEncoder> next = begin();
    ASSERT_TRUE(next);
    next->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
    next->endEncoding();
    const Testing::Submission submission = commitAll();
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) launches += command.stream.launches.size();
    EXPECT_EQ(launches, 2u);
    EXPECT_THAT(submission.commands.front().fences.updatesAfterFirst,
                ElementsAre(static_cast<KervoNuvraFence&>(*fence)._fenceIndex));
}

TEST_F(BlitEncoder, WithoutMemoryForItsBlockThereIsNoEncoderAndEarlierBlitsStay) {
    ASSERT_NO_FATAL_FAILURE(expectNoEncoderWithoutMemoryForItsBlock());
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndWithoutMemoryForItsBlockThereIsNoEncoderAndEarlierBlitsStay) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectNoEncoderWithoutMemoryForItsBlock());
}

TEST_F(BlitEncoder, ABarrierAloneWritesNothing) {
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->barrierAfterQueueStages(NVXStages::Blit, NVXStages::All);
    encoder->endEncoding();
    EXPECT_TRUE(commitAll().commands.empty());
}

TEST_F(BlitEncoder, ACopySplitsIntoAByteHeadAWideBodyAndAByteTail) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    // 4100 bytes apart: units of 4 bytes; the destination reaches a multiple of 4 after one byte.
    encoder->copyFromBuffer(buffer.get(), 3, buffer.get(), 4103, 100);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.kind, CommandKind::Compute);
    ASSERT_EQ(command.stream.launches.size(), 3u);
    EXPECT_EQ(command.stream.launches[0].grid[0], 1u);
    EXPECT_EQ(command.stream.launches[1].grid[0], 24u);
    EXPECT_EQ(command.stream.launches[2].grid[0], 3u);
    EXPECT_EQ(countOf(command, RecordKind::Barrier), 0u);
    EXPECT_TRUE(command.usageOf(buffer->gpuAddress()).has_value());
}

TEST_F(BlitEncoder, OnlyADependentCopyWaitsBehindABarrier) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer(), c = newBuffer();
    struct Case {
        NVXBuffer *secondSource, *secondDestination;
        size_t barriers;
    };
    for (const Case& test : {Case{b.get(), c.get(), 1}, Case{a.get(), c.get(), 0}, Case{a.get(), b.get(), 1}}) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
        encoder->copyFromBuffer(test.secondSource, 0, test.secondDestination, 0, 256);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0].stream.launches.size(), 2u);
        EXPECT_EQ(countOf(submission.commands[0], RecordKind::Barrier), test.barriers);
    }
}

// Whichever back end owned it when it parked goes on in the same command.
void BlitEncoder::expectAParkedEncoderGoesOnInItsCommand() {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    const bool legacy = impl(first).isEncodingLegacyBlit();
    first->endEncoding();
    const Ref<NVXBlitCommandEncoder> second = begin();
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(impl(second).isEncodingLegacyBlit(), legacy);
    second->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
    second->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 2u);
}

TEST_F(BlitEncoder, AParkedEncoderGoesOnInItsCommandWithTheNextBlitEncoder) {
    ASSERT_NO_FATAL_FAILURE(expectAParkedEncoderGoesOnInItsCommand());
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndAParkedEncoderGoesOnInItsPassWithTheNextBlitEncoder) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectAParkedEncoderGoesOnInItsCommand());
}

TEST_F(BlitEncoder, WaitsGoWithTheFirstCommandAndUpdatesWithTheLast) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->waitForFence(waited.get());
    encoder->updateFence(updated.get());
    encoder->updateFence(updated.get());
    encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const auto index = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    EXPECT_THAT(submission.commands[0].fences.waitsBeforeFirst, ElementsAre(index(waited)));
    EXPECT_THAT(submission.commands[0].fences.updatesAfterFirst, ElementsAre(index(updated)));
}

TEST_F(BlitEncoder, TheBatchRangeAnswersForTheLastOperationOnce) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    uint32_t minimum = 0, maximum = 0;
    encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 8192, 16);   // one dispatch
    encoder->copyFromBuffer(buffer.get(), 3, buffer.get(), 4103, 100);  // three
    EXPECT_TRUE(encoder->commandBatchIdRangeMin(&minimum, &maximum));
    EXPECT_EQ(minimum, 1u);
    EXPECT_EQ(maximum, 3u);
    EXPECT_FALSE(encoder->commandBatchIdRangeMin(&minimum, &maximum));
    EXPECT_FALSE(encoder->commandBatchIdRangeMin(nullptr, &maximum));
    encoder->endEncoding();
    commitAll();
}

// An operation that names a level or slice its texture lacks writes nothing, but it is still the last operation: the
// range answered after it is its own, empty one, not the one before it, as for a fill.
// The copies and the fill, each naming level 1 or slice 1 of a texture that has one level and one slice, with `texel`
// as the fill's pattern and rows of `bytesPerRow` in `buffer`.
std::vector<std::pair<const char*, std::function<void(NVXBlitCommandEncoder&)>>>
operationsOnASubresourceTheTextureLacks(NVXTexture& texture, NVXBuffer& buffer, uint64_t bytesPerRow,
                                        const uint32_t& texel) {
    NVXTexture* const t = &texture;
    NVXBuffer* const b = &buffer;
    const NVXRegion region{{0, 0, 0}, {4, 4, 1}};
    return {
        {"region copy from level 1",
         [=](auto& e) {
             e.copyFromTexture(t, 0, 1, {}, {4, 4, 1}, t, 0, 0, {8, 8, 0});
         }},
        {"region copy to slice 1",
         [=](auto& e) {
             e.copyFromTexture(t, 0, 0, {}, {4, 4, 1}, t, 1, 0, {0, 0, 0});
         }},
        {"whole copy from slice 1", [=](auto& e) { e.copyFromTexture(t, 1, 0, t, 0, 0, 1, 1); }},
        {"whole copy to level 1", [=](auto& e) { e.copyFromTexture(t, 0, 0, t, 0, 1, 1, 1); }},
        {"buffer to level 1",
         [=](auto& e) {
             e.copyFromBuffer(b, 0, bytesPerRow, 0, {4, 4, 1}, t, 0, 1, {});
         }},
        {"buffer to slice 1",
         [=](auto& e) {
             e.copyFromBuffer(b, 0, bytesPerRow, 0, {4, 4, 1}, t, 1, 0, {});
         }},
        {"slice 1 to buffer",
         [=](auto& e) {
             e.copyFromTexture(t, 1, 0, {}, {4, 4, 1}, b, 0, bytesPerRow, 0);
         }},
        {"level 1 to buffer",
         [=](auto& e) {
             e.copyFromTexture(t, 0, 1, {}, {4, 4, 1}, b, 0, bytesPerRow, 0);
         }},
        {"fill of level 1", [=, &texel](auto& e) { e.fillTexture(t, 1, 0, region, &texel, 4); }},
        {"fill of slice 1", [=, &texel](auto& e) { e.fillTexture(t, 0, 1, region, &texel, 4); }},
    };
}

TEST_F(BlitEncoder, AnOperationOnASubresourceTheTextureLacksAnswersAnEmptyBatchRange) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 16, .height = 16});
    ASSERT_TRUE(texture);
    const uint32_t texel = 0;
    // After the one dispatch of a copy: whether the operation answers a batch range, and the commands and launches.
    using Work = std::pair<size_t, size_t>;
    const auto run = [&](const std::function<void(NVXBlitCommandEncoder&)>& operation) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        uint32_t minimum = 0, maximum = 0;
        encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 8192, 16);
        operation(*encoder);
        const bool answers = encoder->commandBatchIdRangeMin(&minimum, &maximum);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::pair(answers, Work(submission.commands.size(), submission.launches().size()));
    };
    const Work copyAlone = run([](auto&) {}).second;
    ASSERT_EQ(copyAlone, Work(1, 1));
    // Nothing is written past the copy. A fill answers an empty range even when it writes, so only this tells a fill
    // that is left out from one that is not.
    const NVXRegion region{{0, 0, 0}, {4, 4, 1}};
    EXPECT_NE(run([&](auto& e) { e.fillTexture(texture.get(), 0, 0, region, &texel, 4); }).second, copyAlone);
    auto dropped = operationsOnASubresourceTheTextureLacks(*texture, *buffer, 64, texel);
    dropped.emplace_back("counter read with no buffer and no reset",
                         [&](auto& e) { e.getTextureAccessCounters(texture.get(), region, 0, 0, false, nullptr, 0); });
    dropped.emplace_back("fill without its bytes",
                         [&](auto& e) { e.fillTexture(texture.get(), 0, 0, region, nullptr, 4); });
    for (const auto& [name, operation] : dropped) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(operation), std::pair(false, copyAlone));
    }
}

TEST_F(BlitEncoder, CounterResolutionCopiesTheSamplesOfARangeInsideTheBuffer) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBuffer> destination = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->resolveCounters(samples.get(), {0, 5}, destination.get(), 0);  // past the end: nothing
    encoder->resolveCounters(samples.get(), {1, UINT64_MAX}, destination.get(), 0);
    encoder->resolveCounters(samples.get(), {0, 4}, destination.get(), 0);  // 32 bytes, 16 at a time
    encoder->endEncoding();

    const uint64_t sampleAddress = static_cast<ZVKNVXCounterSampleBuffer&>(*samples).buffer()->gpuAddress();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_FALSE(submission.commands[0].stream.launches.empty());
    EXPECT_EQ(submission.commands[0].usageOf(sampleAddress), BlitResources::kCounterData);
    EXPECT_TRUE(submission.commands[0].usageOf(destination->gpuAddress()).has_value());
}

// The copy writes only within its destination: one that would run past the buffer's end is refused as a range past
// the samples is, and only the resolve that fits copies.
TEST_F(BlitEncoder, CounterResolutionWritesOnlyInsideTheDestination) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBuffer> destination = newBuffer(64);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    testing::internal::CaptureStderr();
    encoder->resolveCounters(samples.get(), {0, 4}, destination.get(), 40);
    encoder->resolveCounters(samples.get(), {0, 4}, destination.get(), UINT64_MAX);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ZVK: zvka_blit_legacy_template:3602:resolveCounters: *** Cannot resolve NVXCounter data: out of bounds "
              "access\n"
              "ZVK: zvka_blit_legacy_template:3602:resolveCounters: *** Cannot resolve NVXCounter data: out of bounds "
              "access\n");
    encoder->resolveCounters(samples.get(), {0, 4}, destination.get(), 32);  // the last 32 bytes
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    uint64_t threads = 0;
    for (const Testing::Launch& launch : submission.commands[0].stream.launches)
        threads += uint64_t{launch.grid[0]} * launch.grid[1] * launch.grid[2];
    EXPECT_EQ(threads, 2u) << "32 bytes, 16 at a time";
}

// The copies and fills at the end of their buffers, each run alone.
void BlitEncoder::expectBufferBlitsPastTheirBuffersToBeLeftOut() {
    const Testing::BuffersAtTheEdge buffers = Testing::newBuffersAtTheEdge(device());
    ASSERT_TRUE(buffers.made());
    for (const auto& c : buffers.blits<NVXBlitCommandEncoder>()) {
        SCOPED_TRACE(c.name);
        commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        Platform::startRecordingEvents();
        c.encode(*encoder);
        const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) launches += command.stream.launches.size();
        EXPECT_EQ(launches != 0, c.runs);
        ASSERT_EQ(reports.size(), c.runs ? 0u : 1u);
        if (!c.runs) {
            EXPECT_EQ(reports[0].method, c.call);
            EXPECT_NE(reports[0].line, 0u);
            EXPECT_THAT(reports[0].message, testing::HasSubstr("would reach past the end of its buffer"));
        }
    }
}

TEST_F(BlitEncoder, ABufferCopyOrFillPastItsBufferIsLeftOut) { expectBufferBlitsPastTheirBuffersToBeLeftOut(); }

TEST_F(BlitEncoder, OnTheComputeShaderBackEndABufferCopyOrFillPastItsBufferIsLeftOut) {
    enableComputeShaderBlits(1);
    expectBufferBlitsPastTheirBuffersToBeLeftOut();
}

TEST_F(BlitEncoder, ASampleLocationNeedsOneValidIndex) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(nullptr, 0, 1));
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 4, 9));
    // Not cut to 1.
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), (uint64_t{1} << 32) + 1, 0xFFFFFFFF));
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 0xFFFFFFFF, 3));
    EXPECT_EQ(impl(encoder).counterSampling().endIndex, 3u);
    encoder->endEncoding();
    commitAll();
}

TEST_F(BlitEncoder, WithoutComputeShaderBlitsEveryCopyTakesTheLegacyBackEnd) {
    enableComputeShaderBlits("1");  // a string is not a setting
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 4096, 64);
    EXPECT_TRUE(impl(encoder).isEncodingLegacyBlit());
    encoder->endEncoding();
    commitAll();
}

TEST_F(BlitEncoder, WithComputeShaderBlitsASwitchEndsTheCommandOfTheOtherBackEnd) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    EXPECT_FALSE(impl(encoder).isEncodingLegacyBlit());
    encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    encoder->filterCounterRangeWithFirstBatch(0, 10, 0);  // always on the legacy back end
    EXPECT_TRUE(impl(encoder).isEncodingLegacyBlit());
    encoder->copyFromBuffer(a.get(), 256, b.get(), 256, 64);
    EXPECT_FALSE(impl(encoder).isEncodingLegacyBlit());
    encoder->endEncoding();

    // The legacy back end had no command open, so it ends one begun for the switch.
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 3u);
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u);
    EXPECT_EQ(submission.commands[1].stream.launches.size(), 0u);
    EXPECT_EQ(submission.commands[2].stream.launches.size(), 1u);
    for (const Testing::Command& command : submission.commands) EXPECT_EQ(command.kind, CommandKind::Compute);
}

// The command that the legacy back end begins for the switch, with no word in it, takes the fences updated so far and
// runs: they need no command of their own. With nothing to take it runs nothing, and the first-command mark passes on.
TEST_F(BlitEncoder, WithComputeShaderBlitsTheCommandBegunForASwitchCarriesTheUpdatedFences) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    for (const bool updates : {true, false}) {
        SCOPED_TRACE(updates ? "a fence updated" : "nothing to take");
        commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        encoder->filterCounterRangeWithFirstBatch(0, 10, 0);  // always on the legacy back end
        ASSERT_TRUE(impl(encoder).isEncodingLegacyBlit());
        if (updates) encoder->updateFence(fence.get());
        encoder->copyFromBuffer(a.get(), 256, b.get(), 256, 64);
        encoder->endEncoding();

        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 3u);
        const Testing::Command& begun = submission.commands[1];
        EXPECT_EQ(begun.stream.launches.size(), 0u);
        EXPECT_EQ(begun.isSkipped, !updates);
        EXPECT_FALSE(begun.isFirst);
        if (updates) {
            EXPECT_THAT(begun.fences.updatesAfterFirst, ElementsAre(static_cast<KervoNuvraFence&>(*fence)._fenceIndex));
        }
        EXPECT_TRUE(submission.commands[2].fences.updatesAfterFirst.empty());
    }
}

// The switch between back ends lists the proxy buffer, whose first buffer may be refused: the commands go on without
// it, and a run of refusals loses at most the commands that it reaches.
TEST_F(BlitEncoder, WithComputeShaderBlitsASwitchGoesOnWhenThePoolBuffersAreRefused) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 40; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            commandBuffer = newCommandBuffer();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
            encoder->filterCounterRangeWithFirstBatch(0, 10, 0);  // always on the legacy back end
            encoder->copyFromBuffer(a.get(), 256, b.get(), 256, 64);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            failPooledBuffer(0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t launches = 0;
            bool seenRunning = false;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                EXPECT_EQ(command.isFirst, !seenRunning);
                seenRunning = true;
                launches += command.stream.launches.size();
            }
            if (count == 1) {
                EXPECT_EQ(launches, 2u);
            }
        }
    }
}

// Every legacy command lists the encoder's tracked proxy; the next encoder of the command buffer lists one of its own,
// whichever back end the first one ended on. The first encoder's multisampled copy is legacy work; its buffer copy
// then ends it on the compute-shader back end when those blits are on.
void BlitEncoder::expectTheNextEncoderListsAProxyOfItsOwn(bool computeShaderBlits) {
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> one = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> two = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    commandBuffer = newCommandBuffer();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromTexture(one.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, one.get(), 0, 0, {8, 8, 0});
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    ASSERT_EQ(impl(first).isEncodingLegacyBlit(), !computeShaderBlits);
    first->endEncoding();
    NVXBlitPassDescriptor pass;  // a pass with a start sample is never continued
    pass.sampleBufferAttachments[0] = {samples, 0, CounterSampleRec::kNone};
    const Ref<NVXBlitCommandEncoder> second = commandBuffer->blitCommandEncoderWithDescriptor(pass);
    ASSERT_NE(second.get(), first.get());
    second->copyFromTexture(two.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, two.get(), 0, 0, {8, 8, 0});
    second->endEncoding();
    const Testing::Submission submission = commitAll();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<std::vector<uint32_t>> proxies;
    for (const Testing::Command& command : submission.commands) {
        if (command.kind != CommandKind::FastRender) continue;
        std::vector<uint32_t>& ids = proxies.emplace_back();
        for (const HxListedResource& listed : command.resources)
            if (listed.allocation && listed.allocation->size() == 1024) ids.push_back(listed.resourceID());
    }
    ASSERT_EQ(proxies.size(), 2u);
    ASSERT_EQ(proxies[0].size(), 1u);
    ASSERT_EQ(proxies[1].size(), 1u);
    EXPECT_NE(proxies[0], proxies[1]);
}

TEST_F(BlitEncoder, TheNextEncoderListsAProxyOfItsOwnAfterTheLegacyBackEndEnds) {
    ASSERT_NO_FATAL_FAILURE(expectTheNextEncoderListsAProxyOfItsOwn(false));
}

TEST_F(BlitEncoder, TheNextEncoderListsAProxyOfItsOwnAfterTheComputeShaderBackEndEnds) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectTheNextEncoderListsAProxyOfItsOwn(true));
}

// A fence updated by an encoder follows its work and nothing after it, on whichever back end has the encoder when it
// parks: continued, the next encoder's work would run before the fence, and its waits before the first's work.
void BlitEncoder::expectAnUpdatedFenceEndsTheEncoder() {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    first->updateFence(fence.get());
    first->endEncoding();
    const Ref<NVXBlitCommandEncoder> second = begin();
    EXPECT_NE(second.get(), first.get());
    second->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
    second->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_THAT(submission.commands[0].fences.updatesAfterFirst,
                ElementsAre(static_cast<KervoNuvraFence&>(*fence)._fenceIndex));
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u);
    EXPECT_TRUE(submission.commands[1].fences.updatesAfterFirst.empty());
}

TEST_F(BlitEncoder, AnEncoderWithAnUpdatedFencePendingIsNotContinued) {
    ASSERT_NO_FATAL_FAILURE(expectAnUpdatedFenceEndsTheEncoder());
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndAnEncoderWithAnUpdatedFencePendingIsNotContinued) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectAnUpdatedFenceEndsTheEncoder());
}

// What an encoder used reaches the device when it ends, however its end comes: parked and ended by the command
// buffer, or at once. The fence table is written only at that end.
void BlitEncoder::expectTheDeviceLearnsOfAnUpdatedFence(bool deferred) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    ASSERT_FALSE(core().telemetry().usage().has(TelemetryFeature::Fences));
    commandBuffer = newCommandBuffer();
    commandBuffer->setDisableDeferredEndEncoding(!deferred);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    encoder->updateFence(fence.get());
    encoder->endEncoding();
    EXPECT_EQ(impl(encoder).hasImplementation(), deferred);
    ASSERT_EQ(commitAll().commands.size(), 1u);
    EXPECT_TRUE(core().telemetry().usage().has(TelemetryFeature::Fences));
}

TEST_F(BlitEncoder, TheDeviceLearnsOfTheFencesOfAParkedEncoder) {
    ASSERT_NO_FATAL_FAILURE(expectTheDeviceLearnsOfAnUpdatedFence(true));
}

TEST_F(BlitEncoder, TheDeviceLearnsOfTheFencesOfAnEncoderEndedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(expectTheDeviceLearnsOfAnUpdatedFence(false));
}

// On the compute-shader back end the compute pass writes the fence table, which is the encoder's feature all the
// same; what else the pass's words hold describes a compute encoder, which the device does not learn of.
void BlitEncoder::expectTheDeviceLearnsOfTheComputeShaderBackEndsFences(bool deferred) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectTheDeviceLearnsOfAnUpdatedFence(deferred));
    const ZVKATelemetryUsage usage = core().telemetry().usage();
    EXPECT_TRUE(usage.has(TelemetryFeature::Blit));
    for (const TelemetryFeature compute :
         {TelemetryFeature::Compute, TelemetryFeature::ConcurrentCompute, TelemetryFeature::SequentialCompute})
        EXPECT_FALSE(usage.has(compute)) << static_cast<int>(compute);
}

TEST_F(BlitEncoder, TheDeviceLearnsOfTheFencesOfAParkedEncoderOnTheComputeShaderBackEnd) {
    ASSERT_NO_FATAL_FAILURE(expectTheDeviceLearnsOfTheComputeShaderBackEndsFences(true));
}

TEST_F(BlitEncoder, TheDeviceLearnsOfTheFencesOfAnEncoderEndedAtOnceOnTheComputeShaderBackEnd) {
    ASSERT_NO_FATAL_FAILURE(expectTheDeviceLearnsOfTheComputeShaderBackEndsFences(false));
}

// A command skipped with blits in it says so, on either back end; a command buffer that ends the same way with every
// blit run says nothing, nor does an encoder without blits whose command is skipped. With the resource list shrunk in
// turn, the copy is lost at some sizes and runs at others.
void BlitEncoder::expectOnlyLostBlitsAreReported(std::string_view message) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    bool seenLost = false, seenRun = false;
    for (const bool copies : {true, false}) {
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message() << (copies ? "a copy, " : "no blit, ") << entries << " entries");
            shrinkResourceList(entries);
            commandBuffer = newCommandBuffer();
            testing::internal::CaptureStderr();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            if (copies) encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            const std::string reported = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const bool lost = copies && submission.launches().empty();
            if (copies) (lost ? seenLost : seenRun) = true;
            EXPECT_EQ(reported.find(message) != std::string::npos, lost) << reported;
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost && seenRun);
}

TEST_F(BlitEncoder, ASkippedCommandThatLosesABlitIsReported) {
    ASSERT_NO_FATAL_FAILURE(
        expectOnlyLostBlitsAreReported("*** a blit command could not hold all of its work; the command is skipped"));
}

// A blit that moves on from a command that its pool buffers were refused in, and runs in the next, loses nothing: the
// skipped command is passed over in silence. A blit that runs nowhere is reported.
TEST_F(BlitEncoder, ABlitThatMovesOnFromASkippedCommandIsNotReportedAsLost) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    for (const size_t copies : {1, 2}) {
        bool seenLost = false, seenMoved = false;
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 30; ++nth) {
                SCOPED_TRACE(testing::Message()
                             << copies << " copies, pool buffers " << nth << " to " << nth + count - 1 << " refused");
                failPooledBuffer(nth, count);
                commandBuffer = newCommandBuffer();
                testing::internal::CaptureStderr();
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                for (size_t copy = 0; copy < copies; ++copy)
                    encoder->copyFromBuffer(a.get(), 256 * copy, b.get(), 256 * copy, 64);
                encoder->endEncoding();
                const Testing::Submission submission = commitAll();
                failPooledBuffer(0);
                const std::string reported = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const bool lost = submission.launches().size() < copies;
                const bool skipped = std::ranges::any_of(submission.commands, &Testing::Command::isSkipped);
                seenLost |= lost;
                seenMoved |= !lost && skipped;
                EXPECT_EQ(reported.find("a blit command could not hold all of its work") != std::string::npos, lost)
                    << reported;
            }
        }
        EXPECT_TRUE(seenLost && seenMoved) << copies << " copies";
    }
}

// Every buffer blit that a back end gives up is reported, whatever follows it in the encoder: a staged copy whose
// bounce buffer is refused in the open command and again in a fresh one, or a buffer blit whose stream or pattern is
// refused there, is lost in a skipped command, and the blit after it moves on from that command. Where every blit
// runs, in whatever command, nothing is said.
void BlitEncoder::expectEveryGivenUpBufferBlitReported(std::string_view message) {
    const Ref<NVXBuffer> rows = newBuffer(262144);
    const auto frame = [&](bool fillFirst) {
        commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        if (fillFirst) encoder->fillBuffer(rows.get(), {16, 64}, 0x7F);
        encoder->copyFromBuffer(rows.get(), 0, rows.get(), 40000, 1000);
        encoder->copyFromBuffer(rows.get(), 4096, rows.get(), 4120, 1000);
        encoder->copyFromBuffer(rows.get(), 70000, rows.get(), 70000 - 65539, 100000);
        encoder->fillBuffer(rows.get(), {16, 64}, 0x7F);
        encoder->fillBufferWithPattern4(rows.get(), {256, 64}, 0xA1B2C3D4);
        encoder->endEncoding();
        return commitAll();
    };
    const auto launchesRun = [](const Testing::Submission& submission) {
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands)
            if (!command.isSkipped) launches += command.stream.launches.size();
        return launches;
    };
    bool seenLost = false, seenMoved = false;
    for (const bool fillFirst : {false, true}) {
        const size_t whole = launchesRun(frame(fillFirst));
        (void)testing::internal::GetCapturedStderr();
        for (const Pool pool : {Pool::BlitBounce, Pool::ComputeStream, Pool::ShaderData}) {
            for (uint64_t refusals = 1; refusals <= 12; ++refusals) {
                SCOPED_TRACE(testing::Message() << "pool " << unsigned{toUnderlying(pool)} << " refused " << refusals
                                                << " times" << (fillFirst ? ", after a fill" : ""));
                failPoolClassBuffer(toUnderlying(pool), 1, refusals);
                const Testing::Submission submission = frame(fillFirst);
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const std::string reported = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const size_t launches = launchesRun(submission);
                EXPECT_LE(launches, whole);
                const bool lost = launches < whole;
                const size_t skipped = std::ranges::count_if(submission.commands, &Testing::Command::isSkipped);
                seenLost |= lost;
                seenMoved |= !lost && skipped != 0;
                size_t reports = 0;
                for (size_t at = reported.find(message); at != std::string::npos; at = reported.find(message, at + 1))
                    ++reports;
                EXPECT_EQ(reports != 0, lost) << reported;
                EXPECT_LE(reports, skipped);
            }
        }
    }
    EXPECT_TRUE(seenLost && seenMoved);
}

TEST_F(BlitEncoder, EveryBufferBlitThatIsGivenUpIsReportedWhateverFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(expectEveryGivenUpBufferBlitReported("a blit command could not hold all of its work"));
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndEveryBufferBlitThatIsGivenUpIsReported) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectEveryGivenUpBufferBlitReported("a compute command could not hold all of its work"));
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndASkippedCommandThatLosesABlitIsReported) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(
        expectOnlyLostBlitsAreReported("*** a compute command could not hold all of its work; the command is skipped"));
}

// A blit that finds the list full as it begins moves to a fresh command and leaves the one it found holding nothing
// but its end: that command is skipped, and the first-command mark goes on to the one that runs. Whatever the list
// holds, a command that runs has a launch, and a frame that loses nothing says nothing. Each blit has buffers of its
// own, so that the blit, not the command's begin, is what finds the list full.
void BlitEncoder::expectACommandThatHoldsNothingIsSkipped(std::string_view message) {
    constexpr size_t kBlits = 4;
    std::vector<Ref<NVXBuffer>> buffers;
    for (size_t i = 0; i < 2 * kBlits; ++i) buffers.push_back(newBuffer());
    const struct {
        const char* name;
        std::function<void(NVXBlitCommandEncoder&)> encode;
    } kinds[] = {
        {"copies",
         [&](NVXBlitCommandEncoder& encoder) {
             for (size_t i = 0; i < kBlits; ++i)
                 encoder.copyFromBuffer(buffers[2 * i].get(), 0, buffers[2 * i + 1].get(), 0, 4096);
         }},
        {"fills",
         [&](NVXBlitCommandEncoder& encoder) {
             for (size_t i = 0; i < kBlits; ++i) encoder.fillBuffer(buffers[i].get(), {16, 4096}, 0x5A);
         }},
    };
    const auto frame = [&](const auto& kind) {
        commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        kind.encode(*encoder);
        encoder->endEncoding();
        return commitAll();
    };
    bool seenSkipped = false;
    for (const auto& kind : kinds) {
        const size_t launches = launchesThatRun(frame(kind));
        ASSERT_GE(launches, kBlits) << kind.name;
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << entries << " entries");
            shrinkResourceList(entries);
            testing::internal::CaptureStderr();
            const Testing::Submission submission = frame(kind);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            Testing::expectEachRunningCommandLaunchesAndTheFirstIsMarked(submission);
            const bool lost = launchesThatRun(submission) < launches;
            seenSkipped |= std::ranges::any_of(submission.commands, &Testing::Command::isSkipped);
            EXPECT_EQ(said.find(message) != std::string::npos, lost) << said;
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenSkipped);
}

TEST_F(BlitEncoder, ACommandThatABlitLeftHoldingNothingIsSkipped) {
    ASSERT_NO_FATAL_FAILURE(expectACommandThatHoldsNothingIsSkipped("a blit command could not hold all of its work"));
}

// A command whose stream holds no word still runs when it carries something: the encoder's counter samples, a barrier
// or a fence. A copy of no bytes writes nothing into the command that it begins.
TEST_F(BlitEncoder, ACommandThatHoldsNoWordRunsWhenItCarriesSamplesABarrierOrAFence) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    using Sample = std::array<uint32_t, 3>;
    const struct {
        const char* name;
        bool sampled;
        std::function<void(NVXBlitCommandEncoder&)> before;
    } rows[] = {
        {"nothing", false, [](NVXBlitCommandEncoder&) {}},
        {"samples", true, [](NVXBlitCommandEncoder&) {}},
        {"a barrier", false,
         [](NVXBlitCommandEncoder& encoder) { encoder.barrierAfterQueueStages(NVXStages::All, NVXStages::All); }},
        {"a wait", false, [&](NVXBlitCommandEncoder& encoder) { encoder.waitForFence(fence.get()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        commandBuffer = newCommandBuffer();
        NVXBlitPassDescriptor pass;
        if (row.sampled) pass.sampleBufferAttachments[0] = {samples, 1, 3};
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        row.before(*encoder);
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 0);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        const bool carries = &row != &rows[0];
        EXPECT_EQ(command.isSkipped, !carries);
        if (row.sampled) {
            const Sample sample = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
            EXPECT_NE(sample[0], CounterSampleRec::kNone);
            EXPECT_EQ(sample[1], 1u);
            EXPECT_EQ(sample[2], 3u);
        }
    }
}

// A copy of no bytes loses nothing, also in a command skipped as it began, its stream or shader-data buffer refused:
// that command is passed over in silence, whether or not its pool had a buffer to begin from. A wait before the copy
// runs in a later command, or is reported as a fence that found none.
TEST_F(BlitEncoder, ACopyOfNoBytesInACommandSkippedAsItBeganIsNotReportedAsLost) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    const uint16_t index = static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
    bool seenSkipped = false;
    for (const bool waits : {false, true}) {
        for (const Pool pool : {Pool::ComputeStream, Pool::ShaderData}) {
            for (uint64_t refusals = 1; refusals <= 8; ++refusals) {
                SCOPED_TRACE(testing::Message() << (waits ? "a wait, " : "") << "pool " << unsigned{toUnderlying(pool)}
                                                << " refused " << refusals << " times");
                commandBuffer = newCommandBuffer();
                failPoolClassBuffer(toUnderlying(pool), 1, refusals);
                testing::internal::CaptureStderr();
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                if (waits) encoder->waitForFence(fence.get());
                encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 0);
                encoder->endEncoding();
                const Testing::Submission submission = commitAll();
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const std::string said = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                EXPECT_EQ(said.find("could not hold all of its work"), std::string::npos) << said;
                seenSkipped |= std::ranges::any_of(submission.commands, &Testing::Command::isSkipped);
                bool waitRan = false;
                size_t running = 0;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    ++running;
                    EXPECT_TRUE(command.stream.launches.empty());
                    waitRan |= std::ranges::find(command.fences.waitsBeforeFirst, index) !=
                               command.fences.waitsBeforeFirst.end();
                }
                if (waits) {
                    EXPECT_TRUE(waitRan || said.find("Could not place 1 fences") != std::string::npos) << said;
                } else {
                    EXPECT_EQ(running, 0u);
                }
            }
        }
    }
    EXPECT_TRUE(seenSkipped);
}

// A fill of no bytes has nothing for its pattern to fill, so a pattern that finds no room loses nothing: with the
// shader-data pool refused, the fill of no bytes is passed over in silence, where one of 4 bytes is reported lost.
void BlitEncoder::expectAFillOfNoBytesLosesNothing(std::string_view lostMessage) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const struct {
        const char* name;
        std::function<void(NVXBlitCommandEncoder&, uint64_t length)> fill;
    } fills[] = {
        {"a byte",
         [&](NVXBlitCommandEncoder& encoder, uint64_t length) {
             encoder.fillBuffer(buffer.get(), {16, length}, 0x5A);
         }},
        {"a pattern",
         [&](NVXBlitCommandEncoder& encoder, uint64_t length) {
             encoder.fillBufferWithPattern4(buffer.get(), {16, length}, 0x01020304);
         }},
    };
    for (const auto& fill : fills) {
        bool seenLost = false;
        for (uint64_t refusals = 1; refusals <= 8; ++refusals) {
            for (const uint64_t length : {uint64_t{0}, uint64_t{4}}) {
                SCOPED_TRACE(testing::Message()
                             << fill.name << ", " << length << " bytes, pool 3 refused " << refusals << " times");
                commandBuffer = newCommandBuffer();
                failPoolClassBuffer(toUnderlying(Pool::ShaderData), 1, refusals);
                testing::internal::CaptureStderr();
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                fill.fill(*encoder, length);
                encoder->endEncoding();
                const Testing::Submission submission = commitAll();
                failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                const std::string said = testing::internal::GetCapturedStderr();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                const bool reported = said.find(lostMessage) != std::string::npos;
                if (length == 0) {
                    EXPECT_FALSE(reported) << said;
                    EXPECT_EQ(launchesThatRun(submission), 0u);
                } else {
                    seenLost |= reported;
                }
            }
        }
        EXPECT_TRUE(seenLost) << fill.name;
    }
}

TEST_F(BlitEncoder, AFillOfNoBytesLosesNothingWhenItsPatternFindsNoRoom) {
    ASSERT_NO_FATAL_FAILURE(expectAFillOfNoBytesLosesNothing("a blit command could not hold all of its work"));
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndAFillOfNoBytesLosesNothingWhenItsPatternFindsNoRoom) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectAFillOfNoBytesLosesNothing("could not hold all of its work"));
}

// A texture fill on the compute-shader back end always begins with a barrier. A barrier orders nothing in a command of
// its own, which is passed over when it holds no more, so one that the stream refused every time is lost in silence:
// a loss is reported exactly when a launch of the fill does not run.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndABarrierAloneThatFindsNoRoomLosesNothing) {
    enableComputeShaderBlits(1);
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 64, .height = 64});
    ASSERT_TRUE(texture);
    const uint32_t texel = 0x11223344;
    bool seenLost = false;
    for (const uint64_t width : {uint64_t{0}, uint64_t{16}}) {
        size_t launches = 0;
        for (uint64_t refusals = 0; refusals <= 16; ++refusals) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", pool 22 refused " << refusals << " times");
            commandBuffer = newCommandBuffer();
            if (refusals) failPoolClassBuffer(toUnderlying(Pool::ComputeStream), 1, refusals);
            testing::internal::CaptureStderr();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, width, 16), &texel, sizeof texel);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            if (refusals == 0) launches = launchesThatRun(submission);
            const bool lost = launchesThatRun(submission) < launches;
            EXPECT_EQ(said.find("could not hold all of its work") != std::string::npos, lost) << said;
            seenLost |= lost;
        }
        EXPECT_EQ(launches, width == 0 ? 0u : 2u);
    }
    EXPECT_TRUE(seenLost);
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndACommandThatABlitLeftHoldingNothingIsSkipped) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(
        expectACommandThatHoldsNothingIsSkipped("a compute command could not hold all of its work"));
}

// A command of fences alone loses no blit when it is skipped: the fences that no command could take are reported as
// such, and nothing else.
TEST_F(BlitEncoder, ASkippedCommandOfFencesAloneIsNotReportedAsLosingWork) {
    const Ref<NVXFence> fence = device().newFence();
    bool seenSkipped = false;
    for (uint64_t nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        failPooledBuffer(nth, 3);
        commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->updateFence(fence.get());
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        failPooledBuffer(0);
        seenSkipped = seenSkipped || std::ranges::any_of(submission.commands, &Testing::Command::isSkipped);
        EXPECT_EQ(reported.find("a blit command could not hold"), std::string::npos) << reported;
    }
    EXPECT_TRUE(seenSkipped);
}

// A command buffer that takes a used storage asks the kernel first for its sideband buffer. When that request and its
// growth are refused, the command whose fence table found no room is skipped and its blit reported lost, its fences
// are placed in a command of their own, and the next command buffer runs as before.
TEST_F(BlitEncoder, ACommandWhoseFenceTableFindsNoRoomIsSkipped) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    for (const bool refused : {false, true, false}) {
        SCOPED_TRACE(refused);
        commandBuffer = newCommandBuffer();
        if (refused) failAllocation(1, 2);
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        encoder->updateFence(fence.get());
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        failAllocation(0);
        const std::string reported = testing::internal::GetCapturedStderr();
        const std::string lost = "a blit command could not hold all of its work; the command is skipped";
        const size_t at = reported.find(lost);
        EXPECT_EQ(at != std::string::npos, refused) << reported;
        if (at != std::string::npos) {
            EXPECT_EQ(reported.find(lost, at + 1), std::string::npos) << reported;
        }
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const uint16_t index = static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
        // The fence, which no skipped command may take with it, gets a command of its own.
        ASSERT_EQ(submission.commands.size(), refused ? 2u : 1u);
        EXPECT_EQ(submission.commands[0].isSkipped, refused);
        EXPECT_FALSE(submission.commands.back().isSkipped);
        EXPECT_THAT(submission.commands.back().fences.updatesAfterFirst, ElementsAre(index));
    }
}

}  // namespace

// Texture copies on the legacy back end: one compute blit for each depth step of a region.
class BlitTextureCopy : public BlitEncoder {
protected:
    Ref<NVXTexture> newTexture(NVXTextureType type, uint64_t width, uint64_t height, uint64_t depth,
                               uint64_t levels = 1, uint64_t arrayLength = 1) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = type;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = width;
        descriptor.height = height;
        descriptor.depth = depth;
        descriptor.mipmapLevelCount = levels;
        descriptor.arrayLength = arrayLength;
        Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(texture);
        return texture;
    }
    // A sparse heap of 16 KiB pages, room enough for the sparse sides of the copies.
    Ref<NVXHeap> newSparseHeap() {
        return device().newHeapWithDescriptor(
            {.type = NVXHeapType::Sparse, .size = 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    }
    // A block-compressed 64 x 64 texture of seven levels: the last two are smaller than a block.
    static NVXTextureDescriptor blockTextureDescriptor() {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::BC1_RGBA;
        descriptor.width = descriptor.height = 64;
        descriptor.mipmapLevelCount = 7;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        return descriptor;
    }
    std::vector<Testing::Launch> launchesOf(const std::function<void(NVXBlitCommandEncoder&)>& encode) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encode(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        std::vector<Testing::Launch> launches;
        for (const Testing::Command& command : submission.commands) {
            EXPECT_EQ(command.kind, CommandKind::Compute);
            launches.insert(launches.end(), command.stream.launches.begin(), command.stream.launches.end());
        }
        return launches;
    }
    // A texture buffer has one row: a region copy with it moves the texels of that row only, however many rows the
    // region names, and never the bytes after it, on either side of the copy.
    void expectRegionCopiesWithATextureBufferToMoveItsOneRowOnly() {
        const Ref<NVXTexture> row = newTexture(NVXTextureType::TypeTextureBuffer, 256, 1, 1);
        // Uncompressed, so that the grid is the region's own and not that of whole macroblocks.
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.allowGPUOptimizedContents = false;
        const Ref<NVXTexture> plain = device().newTextureWithDescriptor(descriptor);
        descriptor.textureType = NVXTextureType::Type3D;
        descriptor.depth = 4;
        const Ref<NVXTexture> volume = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(row && plain && volume);
        // `h` rows and `h` depth planes, which only a volume has.
        using Copy = std::function<void(NVXBlitCommandEncoder&, uint64_t h)>;
        const std::pair<const char*, Copy> copies[] = {
            {"from texture buffer into a volume",
             [&](auto& e, uint64_t h) {
                 e.copyFromTexture(row.get(), 0, 0, {250, 0, 0}, {6, h, h}, volume.get(), 0, 0, {0, 0, 0});
             }},
            {"from a volume to texture buffer",
             [&](auto& e, uint64_t h) {
                 e.copyFromTexture(volume.get(), 0, 0, {0, 0, 0}, {6, h, h}, row.get(), 0, 0, {250, 0, 0});
             }},
            {"from texture buffer",
             [&](auto& e, uint64_t h) {
                 e.copyFromTexture(row.get(), 0, 0, {250, 0, 0}, {6, h, h}, plain.get(), 0, 0, {0, 0, 0});
             }},
            {"to texture buffer",
             [&](auto& e, uint64_t h) {
                 e.copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {6, h, h}, row.get(), 0, 0, {250, 0, 0});
             }},
        };
        const auto gridsOf = [&](const Copy& copy, uint64_t h) {
            std::vector<std::pair<Testing::Size3, Testing::Size3>> grids;
            for (const Testing::Launch& launch : launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, h); }))
                grids.emplace_back(launch.grid, launch.threadgroup);
            return grids;
        };
        for (const auto& [name, copy] : copies) {
            SCOPED_TRACE(name);
            const auto oneRow = gridsOf(copy, 1);
            ASSERT_FALSE(oneRow.empty());
            EXPECT_EQ(gridsOf(copy, 4), oneRow);
        }
    }
    // A region at a row or image past a texture buffer's one row names none of its texels, as one past any level does:
    // it copies nothing, rather than the first row's texels in their place.
    void expectRegionsPastATextureBuffersRowToCopyNothing() {
        const Ref<NVXTexture> row = newTexture(NVXTextureType::TypeTextureBuffer, 256, 1, 1);
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.allowGPUOptimizedContents = false;
        const Ref<NVXTexture> plain = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXBuffer> buffer = newBuffer(4096);
        ASSERT_TRUE(row && plain && buffer);
        using Copy = std::function<void(NVXBlitCommandEncoder&, NVXOrigin)>;
        const std::pair<const char*, Copy> copies[] = {
            {"from it to a texture",
             [&](auto& e, NVXOrigin at) {
                 e.copyFromTexture(row.get(), 0, 0, at, {6, 1, 1}, plain.get(), 0, 0, {});
             }},
            {"from a texture to it",
             [&](auto& e, NVXOrigin at) {
                 e.copyFromTexture(plain.get(), 0, 0, {}, {6, 1, 1}, row.get(), 0, 0, at);
             }},
            {"from a buffer to it",
             [&](auto& e, NVXOrigin at) {
                 e.copyFromBuffer(buffer.get(), 0, 24, 24, {6, 1, 1}, row.get(), 0, 0, at);
             }},
            {"from it to a buffer",
             [&](auto& e, NVXOrigin at) {
                 e.copyFromTexture(row.get(), 0, 0, at, {6, 1, 1}, buffer.get(), 0, 24, 24);
             }},
        };
        for (const auto& [name, copy] : copies) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, {250, 0, 0}); }).empty());
            for (const NVXOrigin past : {NVXOrigin{250, 1, 0}, NVXOrigin{250, 0, 1}, NVXOrigin{0, 3, 2}})
                EXPECT_TRUE(launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, past); }).empty())
                    << past.x << ", " << past.y << ", " << past.z;
        }
    }
    // A texture buffer's own height and depth play no part in a copy with it, as a line's do not: an empty one still
    // moves the texels of its row, as one row does. The other side keeps its own rule, so a flat texture's empty height
    // still names none of its texels.
    void expectATextureBuffersHeightAndDepthToPlayNoPart() {
        const Ref<NVXTexture> row = newTexture(NVXTextureType::TypeTextureBuffer, 256, 1, 1);
        const Ref<NVXTexture> line = newTexture(NVXTextureType::Type1D, 64, 1, 1);
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.allowGPUOptimizedContents = false;
        const Ref<NVXTexture> plain = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXBuffer> buffer = newBuffer(4096);
        ASSERT_TRUE(row && line && plain && buffer);
        using Copy = std::function<void(NVXBlitCommandEncoder&, NVXSize)>;
        const auto gridsOf = [&](const Copy& copy, NVXSize size) {
            std::vector<std::pair<Testing::Size3, Testing::Size3>> grids;
            for (const Testing::Launch& launch : launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, size); }))
                grids.emplace_back(launch.grid, launch.threadgroup);
            return grids;
        };
        const std::pair<const char*, Copy> rowsOnly[] = {
            {"from a buffer to it",
             [&](auto& e, NVXSize size) {
                 e.copyFromBuffer(buffer.get(), 0, 24, 24, size, row.get(), 0, 0, {250, 0, 0});
             }},
            {"from it to a buffer",
             [&](auto& e, NVXSize size) {
                 e.copyFromTexture(row.get(), 0, 0, {250, 0, 0}, size, buffer.get(), 0, 24, 24);
             }},
            {"from it to a line",
             [&](auto& e, NVXSize size) {
                 e.copyFromTexture(row.get(), 0, 0, {250, 0, 0}, size, line.get(), 0, 0, {});
             }},
            {"from a line to it",
             [&](auto& e, NVXSize size) {
                 e.copyFromTexture(line.get(), 0, 0, {}, size, row.get(), 0, 0, {250, 0, 0});
             }},
        };
        for (const auto& [name, copy] : rowsOnly) {
            SCOPED_TRACE(name);
            const auto oneRow = gridsOf(copy, {6, 1, 1});
            ASSERT_FALSE(oneRow.empty());
            for (const NVXSize size : {NVXSize{6, 0, 1}, NVXSize{6, 1, 0}, NVXSize{6, 0, 0}, NVXSize{6, 5, 3}})
                EXPECT_EQ(gridsOf(copy, size), oneRow) << size.height << ", " << size.depth;
            EXPECT_TRUE(gridsOf(copy, {0, 1, 1}).empty());
        }
        const std::pair<const char*, Copy> withAFlatTexture[] = {
            {"from it to a flat texture",
             [&](auto& e, NVXSize size) {
                 e.copyFromTexture(row.get(), 0, 0, {250, 0, 0}, size, plain.get(), 0, 0, {});
             }},
            {"from a flat texture to it",
             [&](auto& e, NVXSize size) {
                 e.copyFromTexture(plain.get(), 0, 0, {}, size, row.get(), 0, 0, {250, 0, 0});
             }},
        };
        for (const auto& [name, copy] : withAFlatTexture) {
            SCOPED_TRACE(name);
            const auto oneRow = gridsOf(copy, {6, 1, 1});
            ASSERT_FALSE(oneRow.empty());
            EXPECT_EQ(gridsOf(copy, {6, 1, 0}), oneRow);
            EXPECT_TRUE(gridsOf(copy, {6, 0, 1}).empty());
        }
    }
    // A linear array's level is one slice: copying slices 0 and 1 onto slices 1 and 2 of one, slice 2 is copied as
    // texels at once and slice 1 as one slice of slice 0's bytes after that, as the two copies alone are.
    void expectARangeCopyOntoTheNextSlicesOfALinearArrayToMoveThoseSlicesOnly() {
        const Ref<NVXBuffer> buffer = newBuffer(1 << 20);
        const Ref<NVXTexture> array = buffer->newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                                        .width = 64,
                                                                        .height = 64,
                                                                        .arrayLength = 3},
                                                                       0, 256);
        ASSERT_TRUE(array);
        const uint64_t slice = ZVKTexture::implOf(*array).getGPULayerSize();
        const auto gridsOf = [&](const std::function<void(NVXBlitCommandEncoder&)>& encode) {
            std::vector<Testing::Size3> grids;
            for (const Testing::Launch& launch : launchesOf(encode)) grids.push_back(launch.grid);
            return grids;
        };
        std::vector<Testing::Size3> expected = gridsOf([&](auto& e) {
            e.copyFromTexture(array.get(), 1, 0, {}, {64, 64, 1}, array.get(), 2, 0, {});
        });
        for (const Testing::Size3& grid :
             gridsOf([&](auto& e) { e.copyFromBuffer(buffer.get(), 0, buffer.get(), slice, slice); }))
            expected.push_back(grid);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(gridsOf([&](auto& e) { e.copyFromTexture(array.get(), 0, 0, array.get(), 1, 0, 2, 1); }), expected);
    }
    // A texture four tiles wide and two high at the start of a heap, and one a tile wide and two high whose first level
    // lies between the wide one's first and second tile rows and whose second level begins where that second row does;
    // each has two levels. Copying the narrow one's levels into the wide one's, the first level's copy writes the
    // wide level's first tile of each row, so over the narrow second level, which the second level's copy reads: that
    // copy runs first. The wide level's bytes up to the narrow level's length reach no source; its whole level does.
    void expectAPieceToWaitForTheSourcesItsWholeLevelOverwrites() {
        constexpr uint64_t kTile = 16384;  // 64 x 64 texels of 4 bytes
        const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.type = NVXHeapType::Placement, .size = 1 << 20});
        ASSERT_TRUE(heap);
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = 256;
        descriptor.height = 128;
        descriptor.mipmapLevelCount = 2;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        descriptor.allowGPUOptimizedContents = false;
        const Ref<NVXTexture> wide = heap->newTextureWithDescriptor(descriptor, 0);
        descriptor.width = 64;
        const Ref<NVXTexture> narrow = heap->newTextureWithDescriptor(descriptor, 2 * kTile);
        ASSERT_TRUE(wide && narrow);
        const Texture& to = ZVKTexture::implOf(*wide);
        const Texture& from = ZVKTexture::implOf(*narrow);
        ASSERT_EQ(to.memoryOrder, ZVKHardwareTextureMemoryOrder::Tiled);
        ASSERT_EQ(from.memoryOrder, ZVKHardwareTextureMemoryOrder::Tiled);
        ASSERT_TRUE(to.isLevelTiled(0) && from.isLevelTiled(0));
        ASSERT_FALSE(to.compressionMetadata || from.compressionMetadata);
        const uint64_t base = to.getGPUVirtualAddress(0, 0);
        ASSERT_EQ(from.getGPUVirtualAddress(0, 0), base + 2 * kTile);
        ASSERT_EQ(from.getGPUVirtualAddress(0, 1), base + 4 * kTile);
        ASSERT_EQ(to.getGPUVirtualAddress(0, 1), base + 8 * kTile);
        const std::vector<Testing::Launch> launches = launchesOf([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromTexture(narrow.get(), 0, 0, wide.get(), 0, 0, 1, 2);
        });
        ASSERT_EQ(launches.size(), 2u);
        EXPECT_EQ(launches[0].grid, (Testing::Size3{32, 64, 1}));
        EXPECT_EQ(launches[1].grid, (Testing::Size3{64, 128, 1}));
    }
    // A copy between a combined depth-stencil texture and a stencil view of one reaches the stencil plane of the
    // combined texture, never its depth plane: a region copy and a whole-subresource copy, in both directions.
    void expectStencilCopiesToTakeTheStencilPlane() {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::Depth32Stencil8;
        descriptor.width = descriptor.height = 32;
        descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::PixelFormatView;
        const Ref<NVXTexture> combined = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> other = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(combined && other);
        const Ref<NVXTexture> stencil = other->newTextureViewWithPixelFormat(NVXPixelFormat::StencilOfDepth32);
        ASSERT_TRUE(stencil);
        ASSERT_EQ(ZVKTexture::implOf(*combined).format->planeCount, 2u);
        using Copy = std::function<void(NVXBlitCommandEncoder&)>;
        const std::pair<const char*, Copy> cases[] = {
            {"region from the combined texture",
             [&](auto& e) {
                 e.copyFromTexture(combined.get(), 0, 0, {}, {32, 32, 1}, stencil.get(), 0, 0, {});
             }},
            {"region into the combined texture",
             [&](auto& e) {
                 e.copyFromTexture(stencil.get(), 0, 0, {}, {32, 32, 1}, combined.get(), 0, 0, {});
             }},
            {"whole from the combined texture",
             [&](auto& e) { e.copyFromTexture(combined.get(), 0, 0, stencil.get(), 0, 0, 1, 1); }},
            {"whole into the combined texture",
             [&](auto& e) { e.copyFromTexture(stencil.get(), 0, 0, combined.get(), 0, 0, 1, 1); }},
        };
        const Texture& core = ZVKTexture::implOf(*combined);
        for (const auto& [name, copy] : cases) {
            SCOPED_TRACE(name);
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            copy(*encoder);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            Testing::BlitStateWordCounts depth, stencilPlane;
            for (const Testing::Command& command : submission.commands) {
                const auto add = [](Testing::BlitStateWordCounts& to, const Testing::BlitStateWordCounts& one) {
                    to.imageStates += one.imageStates;
                    to.pixelBackEnds += one.pixelBackEnds;
                };
                add(depth, Testing::countBlitStateWords(submission, command, core,
                                                        {core.getGPUVirtualAddress(0, 0, 0, 0), 0}));
                add(stencilPlane, Testing::countBlitStateWords(submission, command, core,
                                                               {core.getGPUVirtualAddress(0, 0, 0, 1), 0}));
            }
            EXPECT_GE(stencilPlane.imageStates + stencilPlane.pixelBackEnds, 1u);
            EXPECT_EQ(depth, Testing::BlitStateWordCounts{});
        }
    }
    // Region copies at a level above 0 between two textures of one shape: of a 2D texture, of an array slice, and of
    // depth planes of a volume. The state words of both views address the chain that holds the slice or plane.
    void expectLevelCopiesToAddressTheirChains() {
        using enum NVXTextureType;
        struct Case {
            NVXTextureType type;
            NVXSize size;
            uint64_t levels, arrayLength;
            uint32_t slice, level, sourceZ, destinationZ;
        };
        const Case cases[] = {
            {Type2D, {64, 64, 1}, 4, 1, 0, 2, 0, 0},
            {Type2DArray, {32, 32, 1}, 3, 3, 2, 1, 0, 0},
            {Type3D, {32, 32, 8}, 3, 1, 0, 1, 2, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(rawValue(c.type));
            const Ref<NVXTexture> source =
                newTexture(c.type, c.size.width, c.size.height, c.size.depth, c.levels, c.arrayLength);
            const Ref<NVXTexture> destination =
                newTexture(c.type, c.size.width, c.size.height, c.size.depth, c.levels, c.arrayLength);
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->copyFromTexture(source.get(), c.slice, c.level, {0, 0, c.sourceZ}, {8, 8, 1}, destination.get(),
                                     c.slice, c.level, {0, 0, c.destinationZ});
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            EXPECT_TRUE(submission.problems.empty());
            Testing::expectBlitStateWordsAddressTheChain(submission, ZVKTexture::implOf(*source), c.slice, c.level,
                                                         c.sourceZ);
            Testing::expectBlitStateWordsAddressTheChain(submission, ZVKTexture::implOf(*destination), c.slice, c.level,
                                                         c.destinationZ);
        }
    }
    // A copy through blit views reaches a depth plane by the address that its state words take, which the view does
    // not bound: only the planes that the level has are copied, from or to a volume or a flat texture (one plane).
    void expectViewCopiesToStopAtTheLastDepthPlane() {
        using enum NVXTextureType;
        const Ref<NVXTexture> volume = newTexture(Type3D, 16, 16, 4, 2);
        const Ref<NVXTexture> otherVolume = newTexture(Type3D, 16, 16, 4, 2);
        const Ref<NVXTexture> flat = newTexture(Type2DArray, 16, 16, 1, 1, 2);
        const Ref<NVXTexture> otherFlat = newTexture(Type2DArray, 16, 16, 1, 1, 2);
        const Ref<NVXBuffer> buffer = newBuffer(16 * 16 * 4 * 8);
        using Copy = std::function<void(NVXBlitCommandEncoder&, uint64_t z, uint64_t depth)>;
        struct Case {
            const char* name;
            uint64_t planes;
            Copy copy;
        };
        const Case cases[] = {
            {"region to a plane of level 0", 4,
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(otherVolume.get(), 0, 0, {}, {8, 8, d}, volume.get(), 0, 0, {0, 0, z});
             }},
            {"region from a plane of level 0", 4,
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(volume.get(), 0, 0, {0, 0, z}, {8, 8, d}, otherVolume.get(), 0, 0, {});
             }},
            {"region to a plane of level 1", 2,
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(otherVolume.get(), 0, 1, {}, {8, 8, d}, volume.get(), 0, 1, {0, 0, z});
             }},
            {"region to a flat slice", 1,
             [&](auto& e, uint64_t z, uint64_t) {
                 e.copyFromTexture(otherFlat.get(), 0, 0, {}, {8, 8, 1}, flat.get(), 0, 0, {0, 0, z});
             }},
            {"region from a flat slice", 1,
             [&](auto& e, uint64_t z, uint64_t) {
                 e.copyFromTexture(flat.get(), 0, 0, {0, 0, z}, {8, 8, 1}, otherFlat.get(), 0, 0, {});
             }},
            {"buffer to a plane", 4,
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromBuffer(buffer.get(), 0, 64, 1024, {16, 16, d}, volume.get(), 0, 0, {0, 0, z});
             }},
            {"plane to a buffer", 4,
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(volume.get(), 0, 0, {0, 0, z}, {16, 16, d}, buffer.get(), 0, 64, 1024);
             }},
            {"buffer to a flat slice", 1,
             [&](auto& e, uint64_t z, uint64_t) {
                 e.copyFromBuffer(buffer.get(), 0, 64, 1024, {16, 16, 1}, flat.get(), 0, 0, {0, 0, z});
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto launches = [&](uint64_t z, uint64_t depth) {
                return launchesOf([&](NVXBlitCommandEncoder& e) { c.copy(e, z, depth); }).size();
            };
            EXPECT_NE(launches(c.planes - 1, 1), 0u);
            // A depth running past the last plane copies as much as one that ends there.
            EXPECT_EQ(launches(0, c.planes + 5), launches(0, c.planes));
            for (const uint64_t z : {c.planes, c.planes + 7, uint64_t{1} << 32}) EXPECT_EQ(launches(z, 1), 0u) << z;
        }
    }
    // A level of a sparse block-compressed texture smaller than one block is copied by the program that resolves the
    // mip tail's entries, which takes no region: a copy that names no plane of the level, past its one plane, copies
    // nothing, as the other copies do.
    void expectSparseTailCopiesToStopAtTheLastDepthPlane() {
        const Ref<NVXHeap> heap = newSparseHeap();
        ASSERT_TRUE(heap);
        const NVXTextureDescriptor descriptor = blockTextureDescriptor();
        const Ref<NVXTexture> sparse = heap->newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> plain = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXBuffer> buffer = newBuffer(4096);
        ASSERT_TRUE(sparse && plain);
        // Level 5 is 2 x 2 pixels, smaller than a block.
        constexpr uint64_t kLevel = 5;
        ASSERT_FALSE(ZVKTexture::implOf(*sparse).blitTextureViewAllowed(kLevel));
        using Copy = std::function<void(NVXBlitCommandEncoder&, uint64_t z, uint64_t depth)>;
        const std::pair<const char*, Copy> cases[] = {
            {"from the sparse texture",
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(sparse.get(), 0, kLevel, {0, 0, z}, {2, 2, d}, plain.get(), 0, kLevel, {});
             }},
            {"into the sparse texture",
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(plain.get(), 0, kLevel, {}, {2, 2, d}, sparse.get(), 0, kLevel, {0, 0, z});
             }},
            {"buffer into the sparse texture",
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromBuffer(buffer.get(), 0, 8, 8, {2, 2, d}, sparse.get(), 0, kLevel, {0, 0, z});
             }},
            {"sparse texture into a buffer",
             [&](auto& e, uint64_t z, uint64_t d) {
                 e.copyFromTexture(sparse.get(), 0, kLevel, {0, 0, z}, {2, 2, d}, buffer.get(), 0, 8, 8);
             }},
        };
        for (const auto& [name, copy] : cases) {
            SCOPED_TRACE(name);
            const auto launches = [&](uint64_t z, uint64_t depth) {
                return launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, z, depth); }).size();
            };
            EXPECT_EQ(launches(0, 1), 1u);
            for (const uint64_t z : {uint64_t{1}, uint64_t{1} << 32}) EXPECT_EQ(launches(z, 1), 0u) << z;
        }
    }
    // A region with no width or no height names no texel: no copy writes one, whichever way it goes (through views, as
    // one element of a level smaller than a block, or through the mip tail's program), and a region widened to whole
    // sparse pages stays empty when it was empty.
    void expectEmptyRegionsToCopyNothing() {
        const Ref<NVXHeap> heap = newSparseHeap();
        ASSERT_TRUE(heap);
        NVXTextureDescriptor descriptor = blockTextureDescriptor();
        const Ref<NVXTexture> sparse = heap->newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> blocks = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> otherBlocks = device().newTextureWithDescriptor(descriptor);
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.mipmapLevelCount = 1;
        const Ref<NVXTexture> sparsePixels = heap->newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> pixels = newTexture(NVXTextureType::Type2D, 64, 64, 1);
        const Ref<NVXBuffer> buffer = newBuffer(4096);
        ASSERT_TRUE(sparse && blocks && otherBlocks && sparsePixels && pixels);
        // Level 5 is 2 x 2 pixels, smaller than a block.
        constexpr uint64_t kLevel = 5;
        ASSERT_FALSE(ZVKTexture::implOf(*blocks).blitTextureViewAllowed(kLevel));
        using Copy = std::function<void(NVXBlitCommandEncoder&, NVXSize)>;
        const std::pair<const char*, Copy> cases[] = {
            {"through views",
             [&](auto& e, NVXSize s) {
                 e.copyFromTexture(pixels.get(), 0, 0, {3, 3, 0}, s, sparsePixels.get(), 0, 0, {3, 3, 0});
             }},
            {"buffer through a view",
             [&](auto& e, NVXSize s) {
                 e.copyFromBuffer(buffer.get(), 0, 256, 4096, s, sparsePixels.get(), 0, 0, {3, 3, 0});
             }},
            {"one element",
             [&](auto& e, NVXSize s) {
                 e.copyFromTexture(blocks.get(), 0, kLevel, {}, s, otherBlocks.get(), 0, kLevel, {});
             }},
            {"one element into a buffer",
             [&](auto& e, NVXSize s) { e.copyFromTexture(blocks.get(), 0, kLevel, {}, s, buffer.get(), 0, 8, 8); }},
            {"one element from a buffer",
             [&](auto& e, NVXSize s) { e.copyFromBuffer(buffer.get(), 0, 8, 8, s, blocks.get(), 0, kLevel, {}); }},
            {"mip tail",
             [&](auto& e, NVXSize s) {
                 e.copyFromTexture(sparse.get(), 0, kLevel, {}, s, blocks.get(), 0, kLevel, {});
             }},
            {"mip tail from a buffer",
             [&](auto& e, NVXSize s) { e.copyFromBuffer(buffer.get(), 0, 8, 8, s, sparse.get(), 0, kLevel, {}); }},
            {"mip tail into a buffer",
             [&](auto& e, NVXSize s) { e.copyFromTexture(sparse.get(), 0, kLevel, {}, s, buffer.get(), 0, 8, 8); }},
        };
        for (const auto& [name, copy] : cases) {
            SCOPED_TRACE(name);
            const auto launches = [&](NVXSize size) {
                return launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, size); });
            };
            EXPECT_FALSE(launches({2, 2, 1}).empty());
            for (const NVXSize size : {NVXSize{0, 2, 1}, NVXSize{2, 0, 1}})
                EXPECT_TRUE(launches(size).empty()) << size.width << " x " << size.height;
        }
    }
    // A copy reaches only the texels that its levels have, on either side: a region that runs past the right or bottom
    // edge copies as much as one that ends there, one that starts past it copies nothing. Origins and extents are
    // taken whole, in 64 bits: one past 32 bits never comes back as a small value inside the level.
    void expectRegionsToStopAtTheEdgesOfTheirLevels() {
        const Ref<NVXTexture> texture = newTexture(NVXTextureType::Type2D, 64, 64, 1);
        const Ref<NVXTexture> other = newTexture(NVXTextureType::Type2D, 64, 64, 1);
        const Ref<NVXBuffer> buffer = newBuffer(64 * 256);
        using Copy = std::function<void(NVXBlitCommandEncoder&, NVXOrigin, NVXSize)>;
        const std::pair<const char*, Copy> copies[] = {
            {"region to", [&](auto& e, NVXOrigin o,
                              NVXSize s) { e.copyFromTexture(other.get(), 0, 0, {}, s, texture.get(), 0, 0, o); }},
            {"region from", [&](auto& e, NVXOrigin o,
                                NVXSize s) { e.copyFromTexture(texture.get(), 0, 0, o, s, other.get(), 0, 0, {}); }},
            {"buffer to", [&](auto& e, NVXOrigin o,
                              NVXSize s) { e.copyFromBuffer(buffer.get(), 0, 256, 0, s, texture.get(), 0, 0, o); }},
            {"to buffer", [&](auto& e, NVXOrigin o,
                              NVXSize s) { e.copyFromTexture(texture.get(), 0, 0, o, s, buffer.get(), 0, 256, 0); }},
        };
        constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
        struct Clip {
            NVXOrigin origin;
            NVXSize size, within;  // what is asked, and the part of it inside the level
        };
        const Clip clips[] = {
            {{0, 0, 0}, {100, 8, 1}, {64, 8, 1}},
            {{60, 0, 0}, {8, 8, 1}, {4, 8, 1}},
            {{0, 0, 0}, {kPast32Bits + 8, 8, 1}, {64, 8, 1}},
            {{0, 60, 0}, {8, 8, 1}, {8, 4, 1}},
            {{0, 0, 0}, {8, kPast32Bits + 8, 1}, {8, 64, 1}},
        };
        const NVXOrigin outside[] = {{64, 0, 0}, {0, 64, 0}, {kPast32Bits + 8, 0, 0}, {0, kPast32Bits + 8, 0}};
        const auto gridsOf = [&](const Copy& copy, NVXOrigin origin, NVXSize size) {
            std::vector<std::pair<Testing::Size3, Testing::Size3>> grids;
            for (const Testing::Launch& launch : launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, origin, size); }))
                grids.emplace_back(launch.grid, launch.threadgroup);
            return grids;
        };
        for (const auto& [name, copy] : copies) {
            SCOPED_TRACE(name);
            for (const Clip& clip : clips) {
                SCOPED_TRACE(testing::Message() << clip.origin.x << ", " << clip.origin.y << " " << clip.size.width
                                                << " x " << clip.size.height);
                const auto within = gridsOf(copy, clip.origin, clip.within);
                EXPECT_FALSE(within.empty());
                EXPECT_EQ(gridsOf(copy, clip.origin, clip.size), within);
            }
            for (const NVXOrigin origin : outside)
                EXPECT_TRUE(gridsOf(copy, origin, {8, 8, 1}).empty()) << origin.x << ", " << origin.y;
        }
    }
    // The blit programs step from row to row by a pitch of 32 bits: one past 32 bits, cut, would read or write every
    // row after the first at another place in the buffer. Such a copy of two rows or more is left out; one row never
    // steps by the pitch and is copied as with any other. Rows at an address that is not a multiple of 16 are read as
    // bytes, the others as a texture.
    // The blit programs step from row to row by a pitch of 32 bits: rows further apart go one at a time, each at its
    // own place in the buffer, by address or, where the address allows it, as a texture. A copy of the bytes of the
    // second row waits for it, or it for them; the bytes where a pitch cut to 32 bits would put that row are another
    // copy's. (Rows written into one texture wait for each other whatever the bytes.)
    void expectAPitchPast32BitsToCopyOneRowAtATime() {
        const Ref<NVXTexture> texture = newTexture(NVXTextureType::Type2D, 64, 64, 1);
        constexpr uint64_t kPitch = (uint64_t{1} << 32) + 1024;
        // Only the pages that are touched take memory.
        const Ref<NVXBuffer> rows = newBuffer(kPitch + 4096), other = newBuffer(4096);
        ASSERT_TRUE(rows && other);
        const struct {
            const char* name;
            uint64_t offset;
            bool toTexture;
        } cases[] = {{"bytes to texels", 4, true},
                     {"rows to texels", 0, true},
                     {"texels to bytes", 4, false},
                     {"texels to rows", 0, false}};
        using Seen = std::pair<size_t, size_t>;  // launches, barriers
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A copy of two rows of 8 texels, and one of 16 bytes of the buffer at `at`: those bytes are written
            // before the copy reads the buffer, or read after it writes the buffer.
            const auto run = [&](uint64_t pitch, uint64_t at) {
                commandBuffer = nullptr;
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                if (c.toTexture) {
                    encoder->copyFromBuffer(other.get(), 0, rows.get(), at, 16);
                    encoder->copyFromBuffer(rows.get(), c.offset, pitch, 0, {8, 2, 1}, texture.get(), 0, 0, {});
                } else {
                    encoder->copyFromTexture(texture.get(), 0, 0, {}, {8, 2, 1}, rows.get(), c.offset, pitch, 0);
                    encoder->copyFromBuffer(rows.get(), at, other.get(), 0, 16);
                }
                encoder->endEncoding();
                const Testing::Submission submission = commitAll();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                Seen seen{0, 0};
                for (const Testing::Command& command : submission.commands) {
                    seen.first += command.stream.launches.size();
                    seen.second += countOf(command, RecordKind::Barrier);
                }
                return seen;
            };
            EXPECT_EQ(run(1024, c.offset + 1024 + 16), Seen(2, 1)) << "rows 1,024 bytes apart, in one launch";
            EXPECT_EQ(run(kPitch, c.offset + kPitch + 16), Seen(3, 1));
            if (!c.toTexture) {
                EXPECT_EQ(run(kPitch, c.offset + 1024 + 16), Seen(3, 0));
            }
        }
    }
    // A copy into a compressed texture writes whole macroblocks, so its region grows to rows that the copy never
    // named, over which the programs step by the pitch they are given: one past 32 bits, cut, can be shorter than a row
    // (or none). The bytes of the copy's one row still wait for an earlier write to them.
    void expectAOneRowCopyWithAPitchPast32BitsToWaitForTheBytesItReads() {
        const Ref<NVXTexture> compressed = newTexture(NVXTextureType::Type2D, 64, 64, 1);
        const Ref<NVXBuffer> rows = newBuffer(), other = newBuffer();
        for (const uint64_t pitch : {uint64_t{256}, uint64_t{1} << 32, (uint64_t{1} << 32) + 16}) {
            for (const uint64_t offset : {0, 4}) {  // as a texture, and by address
                SCOPED_TRACE(testing::Message() << "pitch " << pitch << ", offset " << offset);
                commandBuffer = nullptr;
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                encoder->copyFromBuffer(other.get(), 0, rows.get(), offset + 240, 16);
                encoder->copyFromBuffer(rows.get(), offset, pitch, 0, {64, 1, 1}, compressed.get(), 0, 0, {});
                encoder->endEncoding();
                const Testing::Submission submission = commitAll();
                ASSERT_EQ(submission.commands.size(), 1u);
                EXPECT_EQ(submission.commands[0].stream.launches.size(), 2u);
                EXPECT_EQ(countOf(submission.commands[0], RecordKind::Barrier), 1u);
            }
        }
    }
    // The ways that take no region (one element of a level smaller than a block, the mip tail's program) copy the
    // level's block whatever the region: a region wholly past the level's edge, on either side, copies nothing.
    void expectRegionsPastALevelSmallerThanABlockToCopyNothing() {
        const Ref<NVXHeap> heap = newSparseHeap();
        ASSERT_TRUE(heap);
        const NVXTextureDescriptor descriptor = blockTextureDescriptor();
        const Ref<NVXTexture> sparse = heap->newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> blocks = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXTexture> otherBlocks = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXBuffer> buffer = newBuffer(4096);
        ASSERT_TRUE(sparse && blocks && otherBlocks);
        // Level 5 is 2 x 2 pixels, smaller than a block.
        constexpr uint64_t kLevel = 5;
        ASSERT_FALSE(ZVKTexture::implOf(*blocks).blitTextureViewAllowed(kLevel));
        using Copy = std::function<void(NVXBlitCommandEncoder&, NVXOrigin)>;
        const std::pair<const char*, Copy> cases[] = {
            {"one element to",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromTexture(blocks.get(), 0, kLevel, {}, {2, 2, 1}, otherBlocks.get(), 0, kLevel, o);
             }},
            {"one element from",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromTexture(blocks.get(), 0, kLevel, o, {2, 2, 1}, otherBlocks.get(), 0, kLevel, {});
             }},
            {"one element into a buffer",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromTexture(blocks.get(), 0, kLevel, o, {2, 2, 1}, buffer.get(), 0, 8, 8);
             }},
            {"one element from a buffer",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromBuffer(buffer.get(), 0, 8, 8, {2, 2, 1}, blocks.get(), 0, kLevel, o);
             }},
            {"mip tail to",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromTexture(blocks.get(), 0, kLevel, {}, {2, 2, 1}, sparse.get(), 0, kLevel, o);
             }},
            {"mip tail from",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromTexture(sparse.get(), 0, kLevel, o, {2, 2, 1}, blocks.get(), 0, kLevel, {});
             }},
            {"mip tail from a buffer",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromBuffer(buffer.get(), 0, 8, 8, {2, 2, 1}, sparse.get(), 0, kLevel, o);
             }},
            {"mip tail into a buffer",
             [&](auto& e, NVXOrigin o) {
                 e.copyFromTexture(sparse.get(), 0, kLevel, o, {2, 2, 1}, buffer.get(), 0, 8, 8);
             }},
        };
        for (const auto& [name, copy] : cases) {
            SCOPED_TRACE(name);
            const auto launches = [&](NVXOrigin origin) {
                return launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, origin); }).size();
            };
            EXPECT_EQ(launches({0, 0, 0}), 1u);
            for (const NVXOrigin origin :
                 {NVXOrigin{2, 0, 0}, NVXOrigin{4, 0, 0}, NVXOrigin{0, 4, 0}, NVXOrigin{uint64_t{1} << 32, 0, 0}})
                EXPECT_EQ(launches(origin), 0u) << origin.x << ", " << origin.y;
        }
    }
};

TEST_F(BlitTextureCopy, AnEmptyRegionCopiesNothingOnAnyPath) { expectEmptyRegionsToCopyNothing(); }

TEST_F(BlitTextureCopy, ARegionStopsAtTheEdgesOfItsLevels) { expectRegionsToStopAtTheEdgesOfTheirLevels(); }

TEST_F(BlitTextureCopy, APitchPast32BitsCopiesOneRowAtATime) { expectAPitchPast32BitsToCopyOneRowAtATime(); }

TEST_F(BlitTextureCopy, AOneRowCopyWithAPitchPast32BitsWaitsForTheBytesItReads) {
    expectAOneRowCopyWithAPitchPast32BitsToWaitForTheBytesItReads();
}

// A multisampled texture's copies run as render passes, which load and store the whole target: an empty region begins
// none, whether the view has one sample or several (4 samples of 4 bytes are one texel, of 8 bytes are not).
TEST_F(BlitTextureCopy, AnEmptyRegionOfAMultisampledTextureBeginsNoRenderPass) {
    NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2DMultisample,
                                    .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                    .width = 32,
                                    .height = 32,
                                    .sampleCount = 4};
    const Ref<NVXTexture> texels = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> otherTexels = device().newTextureWithDescriptor(descriptor);
    descriptor.pixelFormat = NVXPixelFormat::RGBA16Float;
    const Ref<NVXTexture> samples = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> buffer = newBuffer(32 * 32 * 32);
    ASSERT_TRUE(texels && otherTexels && samples);
    using Copy = std::function<void(NVXBlitCommandEncoder&, NVXSize)>;
    const std::pair<const char*, Copy> cases[] = {
        {"region",
         [&](auto& e, NVXSize s) { e.copyFromTexture(otherTexels.get(), 0, 0, {}, s, texels.get(), 0, 0, {}); }},
        {"buffer to texels",
         [&](auto& e, NVXSize s) { e.copyFromBuffer(buffer.get(), 4, 512, 0, s, texels.get(), 0, 0, {}); }},
        {"buffer to samples",
         [&](auto& e, NVXSize s) { e.copyFromBuffer(buffer.get(), 0, 1024, 0, s, samples.get(), 0, 0, {}); }},
        {"samples to buffer",
         [&](auto& e, NVXSize s) { e.copyFromTexture(samples.get(), 0, 0, {}, s, buffer.get(), 0, 1024, 0); }},
    };
    for (const auto& [name, copy] : cases) {
        SCOPED_TRACE(name);
        const auto commands = [&](NVXSize size) {
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            copy(*encoder, size);
            encoder->endEncoding();
            return commitAll().commands.size();
        };
        EXPECT_NE(commands({8, 8, 1}), 0u);
        for (const NVXSize size : {NVXSize{0, 8, 1}, NVXSize{8, 0, 1}})
            EXPECT_EQ(commands(size), 0u) << size.width << " x " << size.height << " x " << size.depth;
    }
}

// Samples that fit one texel of a single-sample view leave the texture by a compute blit, which steps from row to row
// by the pitch in bytes: rows at a pitch of no whole number of texels take one launch, as whole ones do. Only rows
// that go into the samples by a render blit, which steps by whole texels, go one at a time.
TEST_F(BlitTextureCopy, SamplesSeenAsOneTexelLeaveForRowsAtAnyPitchInOneLaunch) {
    const Ref<NVXTexture> texels = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                                                      .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                                      .width = 32,
                                                                      .height = 32,
                                                                      .sampleCount = 4,
                                                                      .allowGPUOptimizedContents = false});
    const Ref<NVXBuffer> buffer = newBuffer(4096);
    ASSERT_TRUE(texels && buffer);
    // 4 samples of 4 bytes: 16-byte texels, so that 200 and 264 are no whole number of them; 256 is.
    for (const uint64_t pitch : {256, 200, 264}) {
        SCOPED_TRACE(pitch);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromTexture(texels.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 0, pitch, 0);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0].kind, Testing::CommandKind::Compute);
        EXPECT_EQ(submission.launches().size(), 1u);

        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> back = begin();
        back->copyFromBuffer(buffer.get(), 0, pitch, 0, {4, 3, 1}, texels.get(), 0, 0, {1, 2, 0});
        back->endEncoding();
        EXPECT_EQ(commitAll().commands.size(), pitch == 256 ? 1u : 3u);
    }
}

// A texture viewed with its samples is copied by a render blit that lays the buffer's rows over an image whose shape
// it takes from the pitch, even for one row. A single row steps by no pitch, so one past 32 bits still copies it: the
// image is shaped from the whole pitch (cut, it would fold a row of 4096 pixels into 8 x 2 elements). Rows that far
// apart go one at a time, a render blit each.
TEST_F(BlitTextureCopy, APitchPast32BitsStillCopiesEachRowOfSamples) {
    const Ref<NVXTexture> samples = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                                                       .pixelFormat = NVXPixelFormat::RGBA16Float,
                                                                       .width = 4096,
                                                                       .height = 2,
                                                                       .sampleCount = 4});
    // Four samples of 8 bytes: a pitch of 8 x (2^32 + 16) bytes is, cut, one of 16 elements.
    constexpr uint64_t kPast32Bits = uint64_t{8} * ((uint64_t{1} << 32) + 16);
    // Only the pages that are touched take memory.
    const Ref<NVXBuffer> buffer = newBuffer(kPast32Bits + 4096 * 32);
    ASSERT_TRUE(samples && buffer);
    using Copy = std::function<void(NVXBlitCommandEncoder&, uint64_t pitch, uint64_t rows)>;
    const std::pair<const char*, Copy> cases[] = {
        {"buffer to samples",
         [&](auto& e, uint64_t p, uint64_t r) {
             e.copyFromBuffer(buffer.get(), 0, p, 0, {4096, r, 1}, samples.get(), 0, 0, {});
         }},
        {"samples to buffer",
         [&](auto& e, uint64_t p, uint64_t r) {
             e.copyFromTexture(samples.get(), 0, 0, {}, {4096, r, 1}, buffer.get(), 0, p, 0);
         }},
    };
    for (const auto& [name, copy] : cases) {
        SCOPED_TRACE(name);
        const auto commands = [&](uint64_t pitch, uint64_t rows) {
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            copy(*encoder, pitch, rows);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            return submission.commands.size();
        };
        EXPECT_EQ(commands(4096 * 32, 2), 1u);
        EXPECT_EQ(commands(kPast32Bits, 1), 1u);
        EXPECT_EQ(commands(kPast32Bits, 2), 2u);
    }
}

// The render blits that write a multisampled texture from a buffer step from row to row by whole elements of the
// view. Rows at a pitch of no whole number of elements would be read from the wrong bytes, so they go one at a time,
// each a render blit of one row that reads it from its own place in the buffer, whether the texture is seen with its
// samples (4 of 8 bytes) or as one element of all its samples (4 of 4 bytes). Whole elements take one render blit.
TEST_F(BlitTextureCopy, RowsOfNoWholeNumberOfElementsAreCopiedIntoSamplesOneAtATime) {
    struct Case {
        NVXPixelFormat format;
        uint64_t elementBytes;
    };
    for (const Case c : {Case{NVXPixelFormat::RGBA16Float, 8}, Case{NVXPixelFormat::RGBA8Unorm, 16}}) {
        SCOPED_TRACE(rawValue(c.format));
        const Ref<NVXTexture> samples =
            device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                               .pixelFormat = c.format,
                                               .width = 16,
                                               .height = 16,
                                               .sampleCount = 4,
                                               .compressionType = NVXTextureCompressionType::Disabled});
        const Ref<NVXBuffer> buffer = newBuffer(65536);
        ASSERT_TRUE(samples && buffer);
        const uint64_t whole = 16 * 4 * 8 + 8 * c.elementBytes;
        for (const uint64_t pitch : {whole, whole + 4}) {
            SCOPED_TRACE(pitch);
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->copyFromBuffer(buffer.get(), 0, pitch, 0, {16, 16, 1}, samples.get(), 0, 0, {});
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const size_t rowsEach = pitch == whole ? 16 : 1;
            ASSERT_EQ(submission.commands.size(), 16 / rowsEach);
            for (size_t r = 0; r < submission.commands.size(); ++r) {
                const Testing::Command& command = submission.commands[r];
                ASSERT_TRUE(command.fastRender && command.fastRender->block && command.fastRender->block->program);
                EXPECT_FALSE(command.isSkipped);
                EXPECT_EQ(command.fastRender->renderArea,
                          (std::array<uint32_t, 4>{0, uint32_t(r), 16, uint32_t(rowsEach)}));
                // A render blit of one row reads it where it lies.
                if (rowsEach == 1) {
                    EXPECT_TRUE(command.fastRender->block->program->loads(buffer->gpuAddress() + r * pitch));
                }
            }
        }
    }
}

// Rows copied into samples one at a time are each a command of their own: under pressure a refused row loses only
// itself, and is reported, while the rows after it still copy from their own places; the first command that runs
// carries the command buffer's first-command mark.
TEST_F(BlitTextureCopy, UnderPressureARowCopiedIntoSamplesOnItsOwnLosesOnlyItself) {
    const Ref<NVXTexture> samples = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                                                       .pixelFormat = NVXPixelFormat::RGBA16Float,
                                                                       .width = 16,
                                                                       .height = 16,
                                                                       .sampleCount = 4});
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    ASSERT_TRUE(samples && buffer);
    constexpr uint64_t kPitch = 16 * 4 * 8 + 4;
    // Every pressure setting, then runs of refused pool buffers long enough to lose a row's command.
    const std::vector<Testing::NamedPressure> pressures = Testing::settingsAndRefusedBufferRuns(40);
    bool seenSomeLost = false;
    for (const auto& [name, pressure] : pressures) {
        SCOPED_TRACE(name);
        commandBuffer = newCommandBuffer();
        pressure();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(buffer.get(), 0, kPitch, 0, {16, 16, 1}, samples.get(), 0, 0, {});
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        failPooledBuffer(0);
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::set<uint32_t> rows;
        bool seenRunning = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, !seenRunning);
            seenRunning = true;
            ASSERT_TRUE(command.fastRender && command.fastRender->block && command.fastRender->block->program);
            const uint32_t row = command.fastRender->renderArea[1];
            EXPECT_EQ(command.fastRender->renderArea, (std::array<uint32_t, 4>{0, row, 16, 1}));
            EXPECT_TRUE(command.fastRender->block->program->loads(buffer->gpuAddress() + row * kPitch)) << row;
            EXPECT_TRUE(rows.insert(row).second) << row;
        }
        const bool lost = rows.size() < 16;
        seenSomeLost |= lost && !rows.empty();
        EXPECT_EQ(reported.find("a blit command could not hold all of its work") != std::string::npos, lost)
            << reported;
    }
    EXPECT_TRUE(seenSomeLost) << "no setting refused a row while others ran";
}

// Rows of 4104 pixels of 4 samples of 8 bytes, of which a region of 4096 is copied, fold into an image of 8208 x 4
// pixels that covers the padding of both rows: the render blit stores all of it. Where the buffer ends with the
// region's last texel, the image would reach 256 bytes past it, so another blit writes the rows.
TEST_F(BlitTextureCopy, SamplesAreWrittenIntoABufferNoFurtherThanItsEnd) {
    const Ref<NVXTexture> samples = device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2DMultisample,
                                                                       .pixelFormat = NVXPixelFormat::RGBA16Float,
                                                                       .width = 4096,
                                                                       .height = 2,
                                                                       .sampleCount = 4});
    constexpr uint64_t kPitch = uint64_t{4104} * 4 * 8;
    for (const uint64_t length : {kPitch + 4096 * 4 * 8, 2 * kPitch}) {
        SCOPED_TRACE(length);
        const Ref<NVXBuffer> buffer = newBuffer(length);
        ASSERT_TRUE(samples && buffer);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromTexture(samples.get(), 0, 0, {}, {4096, 2, 1}, buffer.get(), 0, kPitch, 0);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t folded = 0;
        for (const Testing::Command& command : submission.commands) {
            if (!command.tilePrograms) continue;
            for (const Testing::ColourTarget& target : command.tilePrograms->colourTargets) {
                if (target.address < buffer->gpuAddress() || target.address >= buffer->gpuAddress() + length) continue;
                // A single-sample image of rows of its own width.
                EXPECT_LE(target.address + uint64_t{target.width} * target.height * 8, buffer->gpuAddress() + length);
                folded += target.width == 8208 && target.height == 4;
            }
        }
        EXPECT_EQ(folded, length == 2 * kPitch ? 1u : 0u);
    }
}

TEST_F(BlitTextureCopy, ARegionPastALevelSmallerThanABlockCopiesNothing) {
    expectRegionsPastALevelSmallerThanABlockToCopyNothing();
}

TEST_F(BlitTextureCopy, ASparseTailCopyStopsAtTheLastDepthPlaneOfItsLevel) {
    expectSparseTailCopiesToStopAtTheLastDepthPlane();
}

TEST_F(BlitTextureCopy, TheStateWordsOfALevelAddressItsChainAndNameTheLevel) {
    expectLevelCopiesToAddressTheirChains();
}

TEST_F(BlitTextureCopy, ACopyThroughViewsStopsAtTheLastDepthPlaneOfItsLevel) {
    expectViewCopiesToStopAtTheLastDepthPlane();
}

TEST_F(BlitTextureCopy, ACopyWithAStencilViewTakesTheStencilPlaneOfTheCombinedTexture) {
    expectStencilCopiesToTakeTheStencilPlane();
}

// Tools see each blit begin and end, whatever command carries it: a compute blit of bytes, one of texels and a render
// blit. Each is told by the command buffer's and the encoder's identifiers.
TEST_F(BlitTextureCopy, EveryBlitIsTracedWithTheCommandBufferAndTheEncoder) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXTexture> source = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    const Ref<NVXTexture> destination = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(multisampled);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    Platform::startTracing();
    encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 256, 100);
    encoder->copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, destination.get(), 0, 0, {8, 8, 0});
    encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    std::vector<uint32_t> codes;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.code != 67 && event.code != 68) continue;
        codes.push_back(event.code);
        EXPECT_EQ(event.arguments[0], commandBuffer->globalTraceObjectID()) << codes.size();
        EXPECT_EQ(event.arguments[1], impl(encoder).globalTraceObjectID()) << codes.size();
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{67, 68, 67, 68, 67, 68}));
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_EQ(submission.commands[1].kind, CommandKind::FastRender);
}

TEST_F(BlitTextureCopy, ARegionCopyDispatchesOnceForEachDepthStepThatItsTypeLeaves) {
    using enum NVXTextureType;
    struct Case {
        NVXTextureType type;
        NVXSize textureSize;
        NVXSize copySize;
        size_t launches;
        Testing::Size3 grid;
        uint64_t sourceY = 1, destinationY = 3;
    };
    // Compressed levels are written in whole macroblocks of 16 x 16: the region at (4, 3) widens to cover them. A line
    // has one row, and a copy along it that runs past its end stops there.
    const Case cases[] = {
        {Type2D, {64, 64, 1}, {20, 10, 1}, 1, {32, 16, 1}},
        {Type3D, {32, 32, 8}, {16, 16, 4}, 4, {32, 32, 1}},
        {Type3D, {32, 32, 8}, {16, 16, 0}, 0, {}},
        {Type2DArray, {32, 32, 1}, {8, 8, 5}, 1, {16, 16, 1}},
        {Type1D, {64, 1, 1}, {64, 8, 3}, 1, {60, 1, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        const Ref<NVXTexture> source = newTexture(c.type, c.textureSize.width, c.textureSize.height,
                                                  c.textureSize.depth, 1, c.type == Type2DArray ? 2 : 1);
        const Ref<NVXTexture> destination = newTexture(c.type, c.textureSize.width, c.textureSize.height,
                                                       c.textureSize.depth, 1, c.type == Type2DArray ? 2 : 1);
        const std::vector<Testing::Launch> launches = launchesOf([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromTexture(source.get(), 0, 0, {2, c.sourceY, 0}, c.copySize, destination.get(), 0, 0,
                                    {4, c.destinationY, 0});
        });
        ASSERT_EQ(launches.size(), c.launches) << rawValue(c.type);
        for (const Testing::Launch& launch : launches) EXPECT_EQ(launch.grid, c.grid) << rawValue(c.type);
    }
}

TEST_F(BlitTextureCopy, WholeSubresourcesTakeARegionCopyEachUnlessTheirMemoryOverlaps) {
    const Ref<NVXTexture> array = newTexture(NVXTextureType::Type2DArray, 32, 32, 1, 3, 8);
    const Ref<NVXTexture> other = newTexture(NVXTextureType::Type2DArray, 32, 32, 1, 3, 8);
    // Slice 2 onto slice 5 of the same texture finds no overlap: one region copy a level.
    EXPECT_EQ(launchesOf([&](NVXBlitCommandEncoder& encoder) {
                  encoder.copyFromTexture(array.get(), 2, 0, array.get(), 5, 0, 1, 3);
              }).size(),
              3u);
    // A subresource onto itself moves its bytes onto themselves, which encodes nothing.
    EXPECT_TRUE(launchesOf([&](NVXBlitCommandEncoder& encoder) {
                    encoder.copyFromTexture(array.get(), 1, 1, array.get(), 1, 1, 1, 1);
                }).empty());
    EXPECT_EQ(launchesOf([&](NVXBlitCommandEncoder& encoder) {
                  encoder.copyFromTexture(array.get(), 0, 0, other.get(), 0, 0, 2, 2);
              }).size(),
              4u);
    EXPECT_TRUE(launchesOf([&](NVXBlitCommandEncoder& encoder) {
                    encoder.copyFromTexture(array.get(), 0, 0, other.get(), 0, 0, 0, 2);
                }).empty());
}

// Slices 0 to 2 onto slices 1 to 3 of one texture: the last destination slice lies beyond the source and takes a region
// copy, the other two overlap it and move as bytes. Those continue each other on both sides, so their data moves as one
// run of two 16 KiB slices, one slice apart, in and out of the bounce buffer; their metadata moves the same way.
TEST_F(BlitTextureCopy, OverlappingSubresourcesThatContinueEachOtherMoveAsOneRun) {
    const Ref<NVXTexture> array = newTexture(NVXTextureType::Type2DArray, 64, 64, 1, 1, 4);
    const std::vector<Testing::Launch> launches = launchesOf(
        [&](NVXBlitCommandEncoder& encoder) { encoder.copyFromTexture(array.get(), 0, 0, array.get(), 1, 0, 3, 1); });
    ASSERT_EQ(launches.size(), 5u);
    EXPECT_EQ(launches[0].grid, (Testing::Size3{64, 64, 1}));
    const Testing::Size3 twoSlices{2 * 64 * 64 * 4 / 16, 1, 1};  // 16 bytes a thread
    EXPECT_EQ(std::count_if(launches.begin(), launches.end(),
                            [&](const Testing::Launch& launch) { return launch.grid == twoSlices; }),
              2);
}

// Levels 0 to 2 onto levels 1 to 3 of one texture: each destination level overlaps a source level, but raw bytes of a
// larger level are no texels of a smaller one, so each level takes a region copy at its own size, the last first.
TEST_F(BlitTextureCopy, LevelsCopiedOntoTheNextLevelsTakeRegionCopiesInTheOrderThatReadsThemFirst) {
    const Ref<NVXTexture> texture = newTexture(NVXTextureType::Type2D, 64, 64, 1, 4);
    const std::vector<Testing::Launch> launches = launchesOf([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyFromTexture(texture.get(), 0, 0, texture.get(), 0, 1, 1, 3);
    });
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[0].grid, (Testing::Size3{8, 8, 1}));
    EXPECT_EQ(launches[1].grid, (Testing::Size3{16, 16, 1}));
    EXPECT_EQ(launches[2].grid, (Testing::Size3{32, 32, 1}));
}

TEST_F(BlitTextureCopy, BufferRowsAreCopiedOnceForEachImage) {
    const Ref<NVXTexture> volume = newTexture(NVXTextureType::Type3D, 16, 16, 4);
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    EXPECT_EQ(launchesOf([&](NVXBlitCommandEncoder& encoder) {
                  encoder.copyFromBuffer(buffer.get(), 0, 64, 1024, {16, 16, 3}, volume.get(), 0, 0, {0, 0, 1});
              }).size(),
              3u);
    EXPECT_EQ(launchesOf([&](NVXBlitCommandEncoder& encoder) {
                  encoder.copyFromTexture(volume.get(), 0, 0, {0, 0, 0}, {8, 8, 2}, buffer.get(), 0, 100, 1000);
              }).size(),
              2u);
}

// With compute-shader blits on, the uber blit kernels do the work in the encoder's one compute pass.
class ComputeShaderBlits : public BlitTextureCopy {
protected:
    ComputeShaderBlits() { enableComputeShaderBlits(true); }
};

// An operation dropped for a level or slice that its texture lacks still takes the back end that its texture asks
// for, as a fill does: a multisampled texture's moves the encoder to the legacy back end.
TEST_F(ComputeShaderBlits, AnOperationOnASubresourceTheTextureLacksStillChoosesItsBackEnd) {
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> buffer = newBuffer();
    ASSERT_TRUE(texture);
    const uint32_t texel = 0;
    auto dropped = operationsOnASubresourceTheTextureLacks(*texture, *buffer, 256, texel);
    dropped.emplace_back("decompression", [&](auto& e) { e.optimizeContentsForCPUAccess(texture.get(), 1, 0); });
    dropped.emplace_back("invalidation", [&](auto& e) { e.invalidateCompressedTexture(texture.get(), 0, 1); });
    dropped.emplace_back("counter read with no buffer and no reset", [&](auto& e) {
        e.getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 4, 4), 0, 0, false, nullptr, 0);
    });
    dropped.emplace_back("fill without its bytes",
                         [&](auto& e) { e.fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 4, 4), nullptr, 4); });
    for (const auto& [name, operation] : dropped) {
        SCOPED_TRACE(name);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 8192, 16);
        ASSERT_FALSE(impl(encoder).isEncodingLegacyBlit());
        operation(*encoder);
        EXPECT_TRUE(impl(encoder).isEncodingLegacyBlit());
        encoder->endEncoding();
        EXPECT_THAT(commitAll().problems, testing::IsEmpty());
    }
}

// Optimising an indirect command buffer encodes nothing and reads nothing of the buffer, yet it is an operation of the
// compute-shader back end: it moves the encoder there, and has its own empty batch range.
TEST_F(ComputeShaderBlits, OptimizingAnIndirectCommandBufferEncodesNothingButTakesItsBackEnd) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 16, {});
    ASSERT_TRUE(commands);
    for (NVXIndirectCommandBuffer* const optimized :
         {commands.get(), static_cast<NVXIndirectCommandBuffer*>(nullptr)}) {
        SCOPED_TRACE(optimized ? "a buffer" : "no buffer");
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 8192, 16);
        encoder->optimizeIndirectCommandBuffer(optimized, {0, 16});
        uint32_t minimum = 0, maximum = 0;
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&minimum, &maximum)) << "the copy's range, " << minimum;
        ASSERT_TRUE(impl(encoder).isEncodingLegacyBlit()) << "the range is the legacy back end's to answer";
        encoder->optimizeIndirectCommandBuffer(optimized, {0, 16});
        EXPECT_FALSE(impl(encoder).isEncodingLegacyBlit());
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.launches().size(), 1u) << "only the copy's";
    }
}

TEST_F(ComputeShaderBlits, OnlyADependentCopyWaitsBehindABarrier) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer(), c = newBuffer();
    struct Case {
        NVXBuffer *secondSource, *secondDestination;
        size_t barriers;
    };
    for (const Case& test : {Case{b.get(), c.get(), 1}, Case{a.get(), c.get(), 0}}) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
        encoder->copyFromBuffer(test.secondSource, 0, test.secondDestination, 0, 256);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        ASSERT_EQ(command.stream.launches.size(), 2u);
        EXPECT_EQ(command.stream.launches[0].grid, (Testing::Size3{16, 1, 1}));  // 256 bytes, 16 at a time
        EXPECT_EQ(countOf(command, RecordKind::Barrier), test.barriers);
    }
}

TEST_F(ComputeShaderBlits, AFillMovesSixteenBytesAThreadAndItsUnalignedTailByteByByte) {
    const Ref<NVXBuffer> buffer = newBuffer();
    const std::vector<Testing::Launch> launches = launchesOf([&](NVXBlitCommandEncoder& encoder) {
        encoder.fillBuffer(buffer.get(), {0, 40}, 0xA5);
    });
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].grid, (Testing::Size3{2, 1, 1}));
    EXPECT_EQ(launches[1].grid, (Testing::Size3{8, 1, 1}));
}

TEST_F(ComputeShaderBlits, ARegionCopyCoversWholeMacroblocksAndAMultisampledOneTakesTheLegacyBackEnd) {
    const Ref<NVXTexture> source = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    const Ref<NVXTexture> destination = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    const std::vector<Testing::Launch> launches = launchesOf([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyFromTexture(source.get(), 0, 0, {2, 1, 0}, {20, 10, 1}, destination.get(), 0, 0, {4, 3, 0});
    });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].grid, (Testing::Size3{32, 16, 1}));
    EXPECT_EQ(launches[0].threadgroup, (Testing::Size3{32, 16, 1}));
    {
        // The kernel is told the region within the widened grid, so that it keeps the texels of the macroblocks
        // outside it: source and destination origins, the origin inside its macroblock, the region's size and the
        // image block.
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromTexture(source.get(), 0, 0, {2, 1, 0}, {20, 10, 1}, destination.get(), 0, 0, {4, 3, 0});
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        constexpr uint32_t kRegionWords[] = {2, 1, 4, 3, 4, 3, 20, 10, 32, 16};
        size_t blocks = 0;
        for (const Testing::Command& command : submission.commands) {
            for (const HxListedResource& listed : command.resources) {
                if (!listed.allocation || !listed.allocation->cpuAddress()) continue;
                const std::span<uint8_t> bytes = listed.allocation->bytesFrom(0);
                for (size_t at = 0; at + sizeof kRegionWords <= bytes.size(); at += 16)
                    blocks += std::memcmp(bytes.data() + at, kRegionWords, sizeof kRegionWords) == 0;
            }
        }
        EXPECT_EQ(blocks, 1u);
    }

    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(descriptor);
    commandBuffer = nullptr;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    EXPECT_TRUE(impl(encoder).isEncodingLegacyBlit());
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);  // the compute pass begun with the encoder, then the render blit
    EXPECT_EQ(submission.commands[1].kind, CommandKind::FastRender);
}

TEST_F(ComputeShaderBlits, TheStateWordsOfALevelAddressItsChainAndNameTheLevel) {
    expectLevelCopiesToAddressTheirChains();
}

TEST_F(ComputeShaderBlits, ACopyThroughViewsStopsAtTheLastDepthPlaneOfItsLevel) {
    expectViewCopiesToStopAtTheLastDepthPlane();
}

TEST_F(ComputeShaderBlits, AnEmptyRegionCopiesNothingOnAnyPath) { expectEmptyRegionsToCopyNothing(); }

TEST_F(ComputeShaderBlits, ARegionStopsAtTheEdgesOfItsLevels) { expectRegionsToStopAtTheEdgesOfTheirLevels(); }

TEST_F(ComputeShaderBlits, APitchPast32BitsCopiesOneRowAtATime) { expectAPitchPast32BitsToCopyOneRowAtATime(); }

TEST_F(ComputeShaderBlits, AOneRowCopyWithAPitchPast32BitsWaitsForTheBytesItReads) {
    expectAOneRowCopyWithAPitchPast32BitsToWaitForTheBytesItReads();
}

TEST_F(ComputeShaderBlits, ARegionPastALevelSmallerThanABlockCopiesNothing) {
    expectRegionsPastALevelSmallerThanABlockToCopyNothing();
}

TEST_F(ComputeShaderBlits, ASparseTailCopyStopsAtTheLastDepthPlaneOfItsLevel) {
    expectSparseTailCopiesToStopAtTheLastDepthPlane();
}

TEST_F(ComputeShaderBlits, ACopyWithAStencilViewTakesTheStencilPlaneOfTheCombinedTexture) {
    expectStencilCopiesToTakeTheStencilPlane();
}

TEST_F(ComputeShaderBlits, AnEmptyRegionDispatchesNothing) {
    const Ref<NVXTexture> source = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    const Ref<NVXTexture> destination = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    const Ref<NVXBuffer> buffer = newBuffer();
    EXPECT_TRUE(
        launchesOf([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {0, 8, 1}, destination.get(), 0, 0, {0, 0, 0});
            encoder.copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {8, 0, 1}, buffer.get(), 0, 256, 4096);
        }).empty());
}

// Rows that qualify are read or written as a texture, through the texture-to-texture kernel; the others through the
// kernels that address bytes. The two directions test the row pitch differently, in bytes and in texels, and either
// way the texture over the rows must hold the pitch in whole units of 16 bytes: rows 130 or 258 bytes apart would be
// read or written 128 or 256 bytes apart.
TEST_F(ComputeShaderBlits, RowsAreSeenAsATextureOnlyWhenTheirPitchAndAddressAllowIt) {
    compiler().startLog();
    const auto selectors = [] {
        std::vector<uint32_t> words;
        for (const auto& request : compiler().requests(_ZVCStreamToken::UberBlit))
            words.push_back(request.keyWords.at(2));
        return words;
    };
    const auto kernelOf = [&](NVXPixelFormat format, auto&& encode) {
        // A device of its own compiles each kernel afresh.
        commandBuffer = nullptr;
        releaseDevice();
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = format;
        descriptor.width = descriptor.height = 64;
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(texture);
        const Ref<NVXBuffer> buffer = newBuffer(65536);
        const size_t before = compiler().requests(_ZVCStreamToken::UberBlit).size();
        launchesOf([&](NVXBlitCommandEncoder& encoder) { encode(encoder, *texture, *buffer); });
        const std::vector<uint32_t> compiled = selectors();
        return compiled.size() > before ? compiled.back() : UINT32_MAX;
    };
    const uint32_t kToBuffer = rawValue(UberBlitKind::ToBuffer), kTextures = rawValue(UberBlitKind::TextureToTexture);
    struct Case {
        bool toTexture;
        uint64_t offset, bytesPerRow;
        bool asTexture;
        NVXPixelFormat format = NVXPixelFormat::RGBA8Unorm;  // 4 bytes a texel
        NVXBlitOption options = NVXBlitOption::None;
    };
    using enum NVXPixelFormat;
    const Case cases[] = {
        {true, 0, 144, true},
        {true, 0, 130, false},
        {true, 0, 100, false},
        {true, 4, 256, false},
        {false, 0, 256, true},
        {false, 0, 258, false},
        {false, 0, 260, false},
        // The stencil plane of a combined depth-stencil texture has 1 byte a texel, the depth plane 4: 16 bytes are
        // 16 texels of the one and only 4 of the other.
        {false, 0, 16, true, Depth32Stencil8, NVXBlitOption::StencilFromDepthStencil},
        {false, 0, 16, false, Depth32Stencil8},
    };
    for (const Case& c : cases) {
        const uint32_t kernel =
            kernelOf(c.format, [&](NVXBlitCommandEncoder& encoder, NVXTexture& texture, NVXBuffer& buffer) {
                if (c.toTexture) {
                    encoder.copyFromBuffer(&buffer, c.offset, c.bytesPerRow, 0, {8, 8, 1}, &texture, 0, 0, {0, 0, 0},
                                           c.options);
                } else {
                    encoder.copyFromTexture(&texture, 0, 0, {0, 0, 0}, {8, 8, 1}, &buffer, c.offset, c.bytesPerRow, 0,
                                            c.options);
                }
            });
        if (c.asTexture) {
            EXPECT_EQ(kernel, kTextures) << c.bytesPerRow;
        } else if (c.toTexture) {
            EXPECT_THAT(kernel, testing::AnyOf(rawValue(UberBlitKind::BufferToTexture),
                                               rawValue(UberBlitKind::OtherBufferToTexture)))
                << c.bytesPerRow;
        } else {
            EXPECT_EQ(kernel, kToBuffer) << c.bytesPerRow;
        }
    }
}

// The kernel of a blit from bytes into a texture is chosen by the format class and the pixel format of the view that it
// writes: a normalised texture seen through an integer view, and the headers of a compressed normalised texture, take
// the first kernel; only a lossy level, whose view keeps its normalised or signed format, takes the second, whatever
// the texture's own format.
TEST_F(ComputeShaderBlits, TheKernelOfABlitFromBytesIsChosenByTheViewWritten) {
    compiler().startLog();
    using enum NVXTextureCompressionType;
    const auto kernelsOf = [&](NVXPixelFormat format, NVXTextureCompressionType compression, auto&& encode) {
        // A device of its own compiles each kernel afresh.
        commandBuffer = nullptr;
        releaseDevice();
        NVXTextureDescriptor descriptor{.pixelFormat = format,
                                        .width = 64,
                                        .height = 64,
                                        .usage = NVXTextureUsage::ShaderRead,
                                        .compressionType = compression};
        if (compression == Lossy) descriptor.compressionFootprint = NVXTextureCompressionFootprint::Half;
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(texture && (compression == Disabled || ZVKTexture::implOf(*texture).compressionMetadata));
        EXPECT_EQ(texture && ZVKTexture::implOf(*texture).compressionSettings.isLossy(), compression == Lossy);
        const Ref<NVXBuffer> buffer = newBuffer(65536);
        const size_t before = compiler().requests(_ZVCStreamToken::UberBlit).size();
        launchesOf([&](NVXBlitCommandEncoder& encoder) { encode(encoder, *texture, *buffer); });
        std::set<uint32_t> kinds;
        const auto& requests = compiler().requests(_ZVCStreamToken::UberBlit);
        for (size_t i = before; i < requests.size(); ++i) kinds.insert(requests[i].keyWords.at(2));
        return kinds;
    };
    // Rows at an address that is not a multiple of 16 are read as bytes.
    const auto rows = [](NVXBlitCommandEncoder& encoder, NVXTexture& texture, NVXBuffer& buffer) {
        encoder.copyFromBuffer(&buffer, 4, 64, 0, {8, 8, 1}, &texture, 0, 0, {0, 0, 0});
    };
    const auto decompress = [](NVXBlitCommandEncoder& encoder, NVXTexture& texture, NVXBuffer&) {
        encoder.optimizeContentsForCPUAccess(&texture, 0, 0);
    };
    using enum NVXPixelFormat;
    const uint32_t general = rawValue(UberBlitKind::BufferToTexture),
                   other = rawValue(UberBlitKind::OtherBufferToTexture),
                   textures = rawValue(UberBlitKind::TextureToTexture);
    EXPECT_EQ(kernelsOf(R8Uint, Disabled, rows), std::set<uint32_t>{general});
    EXPECT_EQ(kernelsOf(R8Unorm, Disabled, rows), std::set<uint32_t>{general});
    EXPECT_EQ(kernelsOf(R8Unorm, Lossless, rows), std::set<uint32_t>{general});
    EXPECT_EQ(kernelsOf(RGBA8Unorm, Lossy, rows), std::set<uint32_t>{general});
    EXPECT_EQ(kernelsOf(RGBA8Snorm, Lossy, rows), std::set<uint32_t>{other});
    // A lossy sRGB level is seen as the normalised format that it stores, and takes that format's kernel.
    EXPECT_EQ(kernelsOf(R8Unorm_sRGB, Lossy, rows), std::set<uint32_t>{other});
    EXPECT_EQ(kernelsOf(RGBA8Uint, Lossless, decompress), (std::set<uint32_t>{general, textures}));
    EXPECT_EQ(kernelsOf(RGBA8Snorm, Lossless, decompress), (std::set<uint32_t>{general, textures}));
}

// A view of later levels shares its texture's compression metadata, whose count of compressed levels counts the
// texture's own levels: a view level at or past that count is stored plainly, and rows written into it take the kernel
// of a plain level, where the level below it takes that of a lossy one.
TEST_F(ComputeShaderBlits, AViewLevelPastTheTexturesCompressedLevelsIsWrittenAsAPlainLevel) {
    compiler().startLog();
    NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Snorm,
                                    .width = 256,
                                    .height = 256,
                                    .mipmapLevelCount = 9,
                                    .usage = NVXTextureUsage::ShaderRead,
                                    .compressionType = NVXTextureCompressionType::Lossy};
    descriptor.compressionFootprint = NVXTextureCompressionFootprint::Half;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const Texture& core = ZVKTexture::implOf(*texture);
    ASSERT_TRUE(core.compressionMetadata && core.compressionSettings.isLossy());
    const uint32_t compressed = core.compressedLevelCount();
    ASSERT_GE(compressed, 1u);
    ASSERT_LT(compressed, core.mipmapLevelCount);
    // Its first level is the texture's last compressed one.
    const Ref<NVXTexture> view = texture->newTextureViewWithPixelFormat(
        NVXPixelFormat::RGBA8Snorm, NVXTextureType::Type2D, {compressed - 1, 2}, {0, 1});
    ASSERT_TRUE(view);
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    const auto kernelsOf = [&](uint32_t level) {
        const size_t before = compiler().requests(_ZVCStreamToken::UberBlit).size();
        // Rows at an address that is not a multiple of 16 are read as bytes.
        launchesOf([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromBuffer(buffer.get(), 4, 64, 0, {2, 2, 1}, view.get(), 0, level, {0, 0, 0});
        });
        std::set<uint32_t> kinds;
        const auto& requests = compiler().requests(_ZVCStreamToken::UberBlit);
        for (size_t i = before; i < requests.size(); ++i) kinds.insert(requests[i].keyWords.at(2));
        return kinds;
    };
    EXPECT_EQ(kernelsOf(0), std::set<uint32_t>{rawValue(UberBlitKind::OtherBufferToTexture)});
    EXPECT_EQ(kernelsOf(1), std::set<uint32_t>{rawValue(UberBlitKind::BufferToTexture)});
}

// A texture buffer is a row of texels in memory: a copy with it moves the bytes of the region's first row only, from
// the texel at x on, as one buffer copy.
TEST_F(ComputeShaderBlits, ACopyWithATextureBufferIsOneBufferCopyOfTheTexelsOfItsRow) {
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::TypeTextureBuffer;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = 256;
    const Ref<NVXTexture> row = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(row);
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    // 10 texels of 4 bytes from byte 16 on: two units of 16 bytes and a tail of 8 single bytes. Height and depth, and
    // the pitches, play no part.
    const std::vector<Testing::Launch> launches = launchesOf([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyFromBuffer(buffer.get(), 0, 4096, 8192, {10, 5, 3}, row.get(), 0, 0, {4, 0, 0});
        encoder.copyFromTexture(row.get(), 0, 0, {4, 0, 0}, {10, 5, 3}, buffer.get(), 0, 4096, 8192);
    });
    ASSERT_EQ(launches.size(), 4u);
    for (size_t i = 0; i < launches.size(); ++i) {
        EXPECT_EQ(launches[i].grid, (Testing::Size3{i % 2 == 0 ? 2u : 8u, 1, 1})) << i;
    }
}

// A copy with a texture buffer moves only texels that it has: one that runs past its row copies the part inside, and
// one wholly past it copies nothing, whichever side the texture buffer is on.
TEST_F(ComputeShaderBlits, ACopyWithATextureBufferStopsAtTheEndOfItsRow) {
    const Ref<NVXTexture> row = newTexture(NVXTextureType::TypeTextureBuffer, 256, 1, 1);
    const Ref<NVXTexture> other = newTexture(NVXTextureType::TypeTextureBuffer, 256, 1, 1);
    const Ref<NVXTexture> plain = newTexture(NVXTextureType::Type2D, 64, 64, 1);
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    ASSERT_TRUE(row && other && plain);
    using Copy = std::function<void(NVXBlitCommandEncoder&, uint64_t x, uint64_t width)>;
    const std::pair<const char*, Copy> copies[] = {
        {"buffer to texture buffer",
         [&](auto& e, uint64_t x, uint64_t w) {
             e.copyFromBuffer(buffer.get(), 0, 4096, 4096, {w, 1, 1}, row.get(), 0, 0, {x, 0, 0});
         }},
        {"texture buffer to buffer",
         [&](auto& e, uint64_t x, uint64_t w) {
             e.copyFromTexture(row.get(), 0, 0, {x, 0, 0}, {w, 1, 1}, buffer.get(), 0, 4096, 4096);
         }},
        {"region from texture buffer",
         [&](auto& e, uint64_t x, uint64_t w) {
             e.copyFromTexture(row.get(), 0, 0, {x, 0, 0}, {w, 1, 1}, plain.get(), 0, 0, {0, 0, 0});
         }},
        {"region to texture buffer",
         [&](auto& e, uint64_t x, uint64_t w) {
             e.copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {w, 1, 1}, row.get(), 0, 0, {x, 0, 0});
         }},
        {"texture buffer to texture buffer",
         [&](auto& e, uint64_t x, uint64_t w) {
             e.copyFromTexture(other.get(), 0, 0, {0, 0, 0}, {w, 1, 1}, row.get(), 0, 0, {x, 0, 0});
         }},
    };
    const auto gridsOf = [&](const Copy& copy, uint64_t x, uint64_t width) {
        std::vector<Testing::Size3> grids;
        for (const Testing::Launch& launch : launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, x, width); }))
            grids.push_back(launch.grid);
        return grids;
    };
    for (const auto& [name, copy] : copies) {
        SCOPED_TRACE(name);
        const std::vector<Testing::Size3> inside = gridsOf(copy, 250, 6);
        ASSERT_FALSE(inside.empty());
        EXPECT_EQ(gridsOf(copy, 250, 40), inside);
        EXPECT_TRUE(gridsOf(copy, 256, 16).empty());
        EXPECT_TRUE(gridsOf(copy, 4096, 16).empty());
    }
}

TEST_F(BlitTextureCopy, ARangeCopyOntoTheNextSlicesOfALinearArrayMovesThoseSlicesOnly) {
    expectARangeCopyOntoTheNextSlicesOfALinearArrayToMoveThoseSlicesOnly();
}

TEST_F(ComputeShaderBlits, ARangeCopyOntoTheNextSlicesOfALinearArrayMovesThoseSlicesOnly) {
    expectARangeCopyOntoTheNextSlicesOfALinearArrayToMoveThoseSlicesOnly();
}

TEST_F(BlitTextureCopy, APieceWaitsForTheSourcesItsWholeLevelOverwrites) {
    expectAPieceToWaitForTheSourcesItsWholeLevelOverwrites();
}

TEST_F(ComputeShaderBlits, APieceWaitsForTheSourcesItsWholeLevelOverwrites) {
    expectAPieceToWaitForTheSourcesItsWholeLevelOverwrites();
}

TEST_F(BlitTextureCopy, ARegionCopyWithATextureBufferMovesItsOneRowOnly) {
    expectRegionCopiesWithATextureBufferToMoveItsOneRowOnly();
}

TEST_F(ComputeShaderBlits, ARegionCopyWithATextureBufferMovesItsOneRowOnly) {
    expectRegionCopiesWithATextureBufferToMoveItsOneRowOnly();
}

TEST_F(BlitTextureCopy, ARegionPastATextureBuffersRowCopiesNothing) {
    expectRegionsPastATextureBuffersRowToCopyNothing();
}

TEST_F(ComputeShaderBlits, ARegionPastATextureBuffersRowCopiesNothing) {
    expectRegionsPastATextureBuffersRowToCopyNothing();
}

TEST_F(BlitTextureCopy, ATextureBuffersHeightAndDepthPlayNoPart) { expectATextureBuffersHeightAndDepthToPlayNoPart(); }

TEST_F(ComputeShaderBlits, ATextureBuffersHeightAndDepthPlayNoPart) {
    expectATextureBuffersHeightAndDepthToPlayNoPart();
}

// A level smaller than one block is copied one element per depth plane, by address: a plane that the level lacks (any
// past 0 of a flat texture) is not copied, from or to.
TEST_F(ComputeShaderBlits, ALevelSmallerThanABlockCopiesOnlyTheDepthPlanesItHas) {
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::BC1_RGBA;
    descriptor.width = descriptor.height = 16;
    descriptor.mipmapLevelCount = 5;
    const Ref<NVXTexture> blocks = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> other = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> buffer = newBuffer(4096);
    ASSERT_TRUE(blocks && other && !ZVKTexture::implOf(*blocks).blitTextureViewAllowed(4));
    using Copy = std::function<void(NVXBlitCommandEncoder&, uint64_t z)>;
    const std::pair<const char*, Copy> copies[] = {
        {"region from plane z",
         [&](auto& e, uint64_t z) {
             e.copyFromTexture(blocks.get(), 0, 4, {0, 0, z}, {1, 1, 1}, other.get(), 0, 4, {});
         }},
        {"region to plane z",
         [&](auto& e, uint64_t z) {
             e.copyFromTexture(blocks.get(), 0, 4, {}, {1, 1, 1}, other.get(), 0, 4, {0, 0, z});
         }},
        {"buffer to plane z",
         [&](auto& e, uint64_t z) {
             e.copyFromBuffer(buffer.get(), 0, 8, 8, {1, 1, 1}, blocks.get(), 0, 4, {0, 0, z});
         }},
        {"plane z to buffer",
         [&](auto& e, uint64_t z) {
             e.copyFromTexture(blocks.get(), 0, 4, {0, 0, z}, {1, 1, 1}, buffer.get(), 0, 8, 8);
         }},
    };
    for (const auto& [name, copy] : copies) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, 0); }).empty());
        for (const uint64_t z : {uint64_t{1}, uint64_t{7}, uint64_t{1} << 32})
            EXPECT_TRUE(launchesOf([&](NVXBlitCommandEncoder& e) { copy(e, z); }).empty()) << z;
    }
}

namespace {

// A launch counts its threads in 32 bits, so a copy or fill of more elements than that takes several, which together
// cover every byte once.
TEST_F(BlitEncoder, ACopyOrFillOfMoreElementsThanALaunchCountsTakesSeveralLaunches) {
    ASSERT_NO_FATAL_FAILURE(copyMoreBytesThanALaunchCounts());
}

// On the compute-shader back end the kernel also takes its offsets in 32 bits.
TEST_F(BlitEncoder, ACopyOnTheComputeShaderBackEndOfMoreBytesThanItsOffsetsCountTakesSeveralLaunches) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(copyMoreBytesThanALaunchCounts());
}

void BlitEncoder::copyMoreBytesThanALaunchCounts() {
    constexpr uint64_t kFourGiB = uint64_t{1} << 32;
    const Ref<NVXBuffer> a = device().newBufferWithLength(kFourGiB + 4096, {});
    const Ref<NVXBuffer> b = device().newBufferWithLength(kFourGiB + 4096, {});
    ASSERT_TRUE(a && b);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    // One byte apart: every byte is its own element.
    encoder->copyFromBuffer(a.get(), 1, b.get(), 2, kFourGiB + 64);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const std::vector<Testing::Launch>& launches = submission.commands[0].stream.launches;
    ASSERT_GE(launches.size(), 2u);
    uint64_t threads = 0;
    for (const Testing::Launch& launch : launches) threads += launch.grid[0];
    EXPECT_EQ(threads, kFourGiB + 64);
}

// Refused pool buffers skip whichever command they fall in; the kernel passes over a skipped command and its fence
// table, so what was meant for it must reach a command that runs.
TEST_F(BlitEncoder, TheFencesOfASkippedCommandReachOneThatRuns) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const uint16_t w = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    for (const bool viaSwitch : {false, true}) {
        if (viaSwitch) enableComputeShaderBlits(1);
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 30; ++nth) {
                SCOPED_TRACE(testing::Message() << "switch " << viaSwitch << " refused " << nth << "+" << count);
                commandBuffer = newCommandBuffer();
                failPooledBuffer(nth, count);
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                if (viaSwitch) encoder->filterCounterRangeWithFirstBatch(0, 10, 0);  // begins on the legacy side
                encoder->waitForFence(waited.get());
                encoder->updateFence(updated.get());
                encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
                encoder->endEncoding();
                const Testing::Submission submission = commitAll();
                failPooledBuffer(0);
                bool waitRuns = false, updateRuns = false, workBeforeWait = false;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    waitRuns |= std::ranges::count(command.fences.waitsBeforeFirst, w) != 0;
                    workBeforeWait |= !waitRuns && !command.stream.launches.empty();
                    updateRuns |= std::ranges::count(command.fences.updatesAfterFirst, u) != 0;
                }
                EXPECT_FALSE(workBeforeWait);
                EXPECT_TRUE(updateRuns);
            }
        }
    }
}

// A command buffer that renders nothing passes over every command, fences and all, and means to: its encoder's end
// reports no fence that it could not place, on either back end.
TEST_F(BlitEncoder, ACommandBufferThatRendersNothingReportsNoFenceItCouldNotPlace) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    for (const bool computeShader : {false, true}) {
        SCOPED_TRACE(testing::Message() << "compute-shader blits " << computeShader);
        if (computeShader) enableComputeShaderBlits(1);
        commandBuffer = newCommandBuffer();
        static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(true);
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->waitForFence(waited.get());
        encoder->updateFence(updated.get());
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(told.find("Could not place"), std::string::npos) << told;
        EXPECT_TRUE(std::ranges::all_of(submission.commands, &Testing::Command::isSkipped));
    }
}

// Nor does it lose the samples that it never meant to take.
TEST_F(BlitEncoder, ACommandBufferThatRendersNothingReportsNoSamplesLost) {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    for (const bool computeShader : {false, true}) {
        SCOPED_TRACE(testing::Message() << "compute-shader blits " << computeShader);
        if (computeShader) enableComputeShaderBlits(1);
        commandBuffer = newCommandBuffer();
        static_cast<KervoCommandBufferBase&>(*commandBuffer).setSkipRender(true);
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 1, 3};
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        testing::internal::CaptureStderr();
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(std::ranges::all_of(submission.commands, &Testing::Command::isSkipped));
    }
}

// The same for a barrier: the command that runs the copy first must carry it.
TEST_F(BlitEncoder, TheBarrierOfASkippedCommandReachesOneThatRuns) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    for (const uint64_t count : {1, 2}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) {
            SCOPED_TRACE(testing::Message() << "refused " << nth << "+" << count);
            commandBuffer = newCommandBuffer();
            failPooledBuffer(nth, count);
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->barrierAfterQueueStages(NVXStages::All, NVXStages::All);
            encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            failPooledBuffer(0);
            EXPECT_TRUE(Testing::barrierReachesFirstWork(
                submission, [](const Testing::Command& command) { return !command.stream.launches.empty(); }));
        }
    }
}

// The compute-shader back end has no indirect dispatch for a threadgroup-size batch to serve: a pass that holds nothing
// is skipped, and the first blit of a pass has the pass's first batch.
TEST_F(BlitEncoder, TheComputeShaderBackEndOpensNoThreadgroupSizeBatch) {
    enableComputeShaderBlits(1);
    for (const bool legacyFirst : {false, true}) {
        SCOPED_TRACE(legacyFirst);
        commandBuffer = nullptr;
        const Ref<NVXBuffer> a = newBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        if (legacyFirst) encoder->fillBufferWithPattern4(a.get(), {0, 64}, 7);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(std::ranges::count(submission.commands, false, &Testing::Command::isSkipped), legacyFirst ? 1 : 0);
    }
    commandBuffer = nullptr;
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (int i = 0; i < 2; ++i) {
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        uint32_t min = 99, max = 99;
        EXPECT_TRUE(encoder->commandBatchIdRangeMin(&min, &max));
        ranges.emplace_back(min, max);
    }
    encoder->endEncoding();
    commitAll();
    EXPECT_THAT(ranges, ElementsAre(std::pair(0u, 0u), std::pair(1u, 1u)));
}

// A sample buffer that the open command's full list refuses is not sampled by that command: every command that carries
// the buffer's identifier lists it, and samples that no command takes are reported.
TEST_F(BlitEncoder, ACommandSamplesOnlyASampleBufferThatItLists) {
    using Sample = std::array<uint32_t, 3>;
    for (const bool copyAfter : {true, false}) {
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (copyAfter ? ", a copy after" : ""));
            commandBuffer = nullptr;
            const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
            const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
            shrinkResourceList(entries);
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
            testing::internal::CaptureStderr();
            encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 0, 3);
            if (copyAfter) encoder->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            const bool reported = testing::internal::GetCapturedStderr().find(
                                      "Could not list the counter sample buffer") != std::string::npos;
            const uint64_t address = static_cast<ZVKNVXCounterSampleBuffer&>(*samples).buffer()->gpuAddress();
            bool sampled = false, skips = false;
            for (const Testing::Command& command : submission.commands) {
                skips |= command.isSkipped;
                const Sample sample = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
                if (command.isSkipped || sample[0] == CounterSampleRec::kNone) continue;
                sampled = true;
                EXPECT_TRUE(command.usageOf(address).has_value())
                    << "command " << &command - submission.commands.data();
            }
            EXPECT_TRUE(sampled || reported || skips);
            // A list that holds everything samples as set.
            if (entries == 24) {
                EXPECT_TRUE(sampled);
            }
        }
    }
}

// Continuing a parked encoder leaves its context alone: until the continued encoder's first bracketed operation, the
// range is still the one the parked encoder's last copy left unreported, answered once. Each bracketed operation then
// starts the range afresh, so it never spans the two passes.
TEST_F(BlitEncoder, AContinuedEncoderKeepsTheUnreportedBatchRangeOfTheParkedOne) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    first->endEncoding();
    const Ref<NVXBlitCommandEncoder> second = begin();
    ASSERT_EQ(second.get(), first.get());
    uint32_t min = 9, max = 9;
    EXPECT_TRUE(second->commandBatchIdRangeMin(&min, &max));
    EXPECT_EQ(std::pair(min, max), std::pair(0u, 0u));
    EXPECT_FALSE(second->commandBatchIdRangeMin(&min, &max));
    second->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
    second->endEncoding();
    const Ref<NVXBlitCommandEncoder> third = begin();
    ASSERT_EQ(third.get(), first.get());
    third->copyFromBuffer(a.get(), 2048, b.get(), 2048, 64);
    EXPECT_TRUE(third->commandBatchIdRangeMin(&min, &max));
    EXPECT_EQ(std::pair(min, max), std::pair(2u, 2u));
    third->endEncoding();
    commitAll();
}

// The same on the compute-shader back end, where the query first moves the encoder to the legacy one.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndAContinuedEncoderKeepsTheUnreportedBatchRange) {
    enableComputeShaderBlits(NVXValue(true));
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    first->endEncoding();
    const Ref<NVXBlitCommandEncoder> second = begin();
    ASSERT_EQ(second.get(), first.get());
    uint32_t min = 9, max = 9;
    EXPECT_TRUE(second->commandBatchIdRangeMin(&min, &max));
    EXPECT_EQ(std::pair(min, max), std::pair(0u, 0u));
    EXPECT_FALSE(second->commandBatchIdRangeMin(&min, &max));
    second->endEncoding();
    commitAll();
}

// The same for the waits of a compute-shader pass whose commands are all skipped: the legacy command after the switch
// must not run before them.
TEST_F(BlitEncoder, TheWaitsOfASkippedComputeShaderPassHoldBackTheLegacyCommandAfterIt) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> waited = device().newFence();
    const uint16_t w = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 30; ++nth) {
            SCOPED_TRACE(testing::Message() << "refused " << nth << "+" << count);
            commandBuffer = newCommandBuffer();
            failPooledBuffer(nth, count);
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->waitForFence(waited.get());
            encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);      // compute shader
            encoder->fillBufferWithPattern4(a.get(), {4096, 64}, 7);  // legacy
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            failPooledBuffer(0);
            bool waitRuns = false, workBeforeWait = false;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                waitRuns |= std::ranges::count(command.fences.waitsBeforeFirst, w) != 0;
                workBeforeWait |= !waitRuns && !command.stream.launches.empty();
            }
            EXPECT_FALSE(workBeforeWait);
        }
    }
}

// The copies with buffers and textures, on either back end, with the resource list shrunk and with runs of pool
// buffers or of allocations refused: no crash, every command that runs lists what it reaches, the first of them carries
// the command buffer's first-command mark, and a single refusal loses no launch.
void BlitEncoder::copyUnderPressure() {
    const auto newTexture = [&](const NVXTextureDescriptor& descriptor) {
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(texture) << rawValue(descriptor.textureType) << " " << rawValue(descriptor.pixelFormat);
        return texture;
    };
    using enum NVXTextureType;
    constexpr NVXPixelFormat kTexel = NVXPixelFormat::RGBA8Unorm;
    const Ref<NVXTexture> plain = newTexture({.width = 32, .height = 32}),
                          other = newTexture({.width = 32, .height = 32});
    const Ref<NVXTexture> mipmapped = newTexture({.width = 32, .height = 32, .mipmapLevelCount = 6});
    const Ref<NVXTexture> array =
        newTexture({.textureType = Type2DArray, .width = 32, .height = 32, .mipmapLevelCount = 3, .arrayLength = 4});
    const Ref<NVXTexture> multisampled =
        newTexture({.textureType = Type2DMultisample, .width = 32, .height = 32, .sampleCount = 4});
    const Ref<NVXTexture> blocks =
        newTexture({.pixelFormat = NVXPixelFormat::BC1_RGBA, .width = 16, .height = 16, .mipmapLevelCount = 5});
    const Ref<NVXTexture> texels = newTexture({.textureType = TypeTextureBuffer, .pixelFormat = kTexel, .width = 256});
    const Ref<NVXBuffer> a = newBuffer(1 << 18), b = newBuffer(1 << 18);
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2, .maxFragmentBufferBindCount = 2},
        16, {});
    ASSERT_TRUE(plain && other && mipmapped && array && multisampled && blocks && texels && commands);
    const auto encode = [&] {
        commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        encoder->copyFromBuffer(a.get(), 0, a.get(), 8, 100);
        encoder->copyFromBuffer(a.get(), 0, a.get(), 0x10000, 0x20000);
        encoder->copyFromTexture(plain.get(), 0, 0, other.get(), 0, 0, 1, 1);
        encoder->copyFromTexture(mipmapped.get(), 0, 0, mipmapped.get(), 0, 1, 1, 3);
        encoder->copyFromTexture(array.get(), 0, 0, array.get(), 1, 0, 2, 2);
        encoder->copyFromBuffer(a.get(), 0, 256, 8192, {32, 32, 1}, plain.get(), 0, 0, {0, 0, 0});
        encoder->copyFromBuffer(a.get(), 4, 100, 4000, {20, 20, 1}, plain.get(), 0, 0, {4, 4, 0});
        encoder->copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, b.get(), 0, 256, 4096);
        encoder->copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, b.get(), 4, 260, 4160);
        encoder->copyFromBuffer(a.get(), 16, 1024, 1024, {64, 1, 1}, texels.get(), 0, 0, {8, 0, 0});
        encoder->copyFromTexture(blocks.get(), 0, 4, {0, 0, 0}, {1, 1, 1}, b.get(), 0, 8, 8);
        encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, b.get(), 0, 512, 4096);
        encoder->copyFromBuffer(a.get(), 0, 512, 4096, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
        // Commands copied within their buffer, in three pieces.
        encoder->copyIndirectCommandBuffer(commands.get(), {0, 5}, commands.get(), 2);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t running = 0, launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, running == 0);
            ++running;
            launches += command.stream.launches.size();
        }
        return launches;
    };
    const size_t all = encode();
    ASSERT_GT(all, 0u);
    for (uint32_t entries = 1; entries <= 48; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        encode();
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 40; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            failPooledBuffer(nth, count);
            const size_t afterPoolBuffers = encode();
            failPooledBuffer(0);
            SCOPED_TRACE(testing::Message() << "allocations " << nth << " to " << nth + count - 1 << " refused");
            failAllocation(nth, count);
            const size_t afterAllocations = encode();
            failAllocation(0);
            // A single refusal begins a fresh command, in which the work goes on.
            if (count == 1) {
                EXPECT_EQ(afterPoolBuffers, all);
                EXPECT_EQ(afterAllocations, all);
            }
        }
    }
}

TEST_F(BlitEncoder, CopiesHoldUnderPressure) { copyUnderPressure(); }

TEST_F(BlitEncoder, WithComputeShaderBlitsCopiesHoldUnderPressure) {
    enableComputeShaderBlits(1);
    copyUnderPressure();
}

// The update of a compute-shader pass whose last command is skipped must still reach a command that runs, whether the
// encoder ends on that back end or goes on to the legacy one.
TEST_F(BlitEncoder, TheUpdateOfASkippedComputeShaderPassReachesACommandThatRuns) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    for (const bool thenLegacy : {false, true}) {
        for (const bool atCommit : {true, false}) {
            for (const uint64_t count : {1, 2, 3}) {
                for (uint64_t nth = 1; nth <= 12; ++nth) {
                    SCOPED_TRACE(testing::Message()
                                 << "then legacy " << thenLegacy << (atCommit ? " allocations " : " pool buffers ")
                                 << nth << "+" << count);
                    commandBuffer = newCommandBuffer();
                    if (!atCommit) failPooledBuffer(nth, count);
                    const Ref<NVXBlitCommandEncoder> encoder = begin();
                    encoder->updateFence(updated.get());
                    encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);  // compute shader
                    if (atCommit && thenLegacy) failAllocation(nth, count);
                    if (thenLegacy) encoder->fillBufferWithPattern4(a.get(), {4096, 64}, 7);
                    encoder->endEncoding();
                    if (atCommit && !thenLegacy) failAllocation(nth, count);
                    const Testing::Submission submission = commitAll();
                    failAllocation(0);
                    failPooledBuffer(0);
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    if (std::ranges::none_of(submission.commands, &Testing::Command::isSkipped)) continue;
                    bool updateRuns = false;
                    for (const Testing::Command& command : submission.commands) {
                        if (!command.isSkipped)
                            updateRuns |= std::ranges::count(command.fences.updatesAfterFirst, u) != 0;
                    }
                    EXPECT_TRUE(updateRuns);
                }
            }
        }
    }
}

// The end sample follows the encoder's last work, as its fence updates do: when the last command is skipped, the
// command that runs in its place to carry the updates takes the sample too, on either back end. Only when no command
// can list the sample buffer is it lost, and that is reported.
void BlitEncoder::expectTheLastCommandThatRunsTakesTheEndSample() {
    using Sample = std::array<uint32_t, 3>;
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    size_t fenceCommandsSampled = 0;
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(testing::Message() << "pressure " << setting);
        commandBuffer = newCommandBuffer();
        applyPressure(setting);
        testing::internal::CaptureStderr();
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 1, 3};
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        encoder->updateFence(updated.get());
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        failPooledBuffer(0);
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Testing::Command* last = nullptr;
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) last = &command;
        }
        if (!last || std::ranges::count(last->fences.updatesAfterFirst, u) == 0) continue;
        const bool sampled = last->body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[2] == 3u;
        const bool reportedLost =
            reported.find("the counter samples of a blit encoder found no command to take them") != std::string::npos;
        EXPECT_EQ(reportedLost, !sampled) << reported;
        if (sampled && last->stream.launches.empty()) ++fenceCommandsSampled;
    }
    // Some pressure skips the copy's command and lets the command of its fences run.
    EXPECT_GT(fenceCommandsSampled, 0u);
}

TEST_F(BlitEncoder, TheLastCommandThatRunsTakesTheEndSample) {
    ASSERT_NO_FATAL_FAILURE(expectTheLastCommandThatRunsTakesTheEndSample());
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndTheLastCommandThatRunsTakesTheEndSample) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectTheLastCommandThatRunsTakesTheEndSample());
}

}  // namespace

// The pass of a blit encoder that goes on in a parked one's command brings its sample buffer into that command, which
// must list it before it samples into it.
void BlitEncoder::expectAContinuedEncoderToListTheSampleBufferThatItsPassBrings() {
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXBlitCommandEncoder> first = begin();
    first->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    first->endEncoding();
    NVXBlitPassDescriptor pass;
    pass.sampleBufferAttachments[0] = {samples, CounterSampleRec::kNone, 3};
    const Ref<NVXBlitCommandEncoder> second = commandBuffer->blitCommandEncoderWithDescriptor(pass);
    ASSERT_EQ(second.get(), first.get());
    second->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
    second->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    using Sample = std::array<uint32_t, 3>;
    const Sample sample = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
    EXPECT_NE(sample[0], CounterSampleRec::kNone);
    EXPECT_EQ(sample[1], CounterSampleRec::kNone);
    EXPECT_EQ(sample[2], 3u);
    const uint64_t address = static_cast<ZVKNVXCounterSampleBuffer&>(*samples).buffer()->gpuAddress();
    EXPECT_EQ(command.usageOf(address), ResourceUsage::kCounterSamples);
}

TEST_F(BlitEncoder, AContinuedEncoderListsTheSampleBufferThatItsPassBrings) {
    expectAContinuedEncoderToListTheSampleBufferThatItsPassBrings();
}

// The compute-shader back end's open pass began without the buffer: it is listed as the pass ends and samples.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndAContinuedEncoderListsTheSampleBufferThatItsPassBrings) {
    enableComputeShaderBlits(1);
    expectAContinuedEncoderToListTheSampleBufferThatItsPassBrings();
}

// A fast render or vertex-stage command left pending by a parked encoder ends only when the continued encoder ends:
// it carries the end index that the continued encoder's pass brings, as a pending compute command does.
TEST_F(BlitEncoder, AContinuedEncoderSamplesItsEndInTheRenderCommandLeftPending) {
    using Sample = std::array<uint32_t, 3>;
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXIndirectCommandBuffer> draws = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2, .maxFragmentBufferBindCount = 2},
        64, {});
    const struct {
        const char* name;
        std::function<void(NVXBlitCommandEncoder&)> blit;
        CommandKind kind;
        size_t sampleOffset;
    } cases[] = {
        {"fast render",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
         },
         CommandKind::FastRender, offsetof(ZVK3DCommandCommonRec, counterSample)},
        {"vertex stage",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.resetCommandsInBuffer(draws.get(), {0, 64});
         },
         CommandKind::Render, offsetof(ZVKRenderCommandRec, vertex.counterSample)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commandBuffer = newCommandBuffer();
        NVXBlitPassDescriptor first;
        first.sampleBufferAttachments[0] = {samples, 1, CounterSampleRec::kNone};
        const Ref<NVXBlitCommandEncoder> parked = commandBuffer->blitCommandEncoderWithDescriptor(first);
        c.blit(*parked);
        parked->endEncoding();
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, CounterSampleRec::kNone, 3};
        const Ref<NVXBlitCommandEncoder> continued = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        ASSERT_EQ(continued.get(), parked.get());
        continued->endEncoding();

        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        ASSERT_EQ(submission.commands[0].kind, c.kind);
        const Sample sample = submission.commands[0].body.at<Sample>(c.sampleOffset);
        EXPECT_NE(sample[0], CounterSampleRec::kNone);
        EXPECT_EQ(sample[1], 1u);
        EXPECT_EQ(sample[2], 3u);
    }
}

// The pass's samples are the encoder's, whichever back end runs its work: a compute-shader command samples by the
// blit rule (either index), the start only in the encoder's first command, the end in every one.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndTheCommandsSampleThePass) {
    using Sample = std::array<uint32_t, 3>;
    enableComputeShaderBlits(NVXValue(true));
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const uint32_t none = CounterSampleRec::kNone;
    for (const auto& [start, end] : {std::pair{1u, 3u}, {none, 3u}, {1u, none}}) {
        SCOPED_TRACE(testing::Message() << "start " << start << ", end " << end);
        commandBuffer = newCommandBuffer();
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, start, end};
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        ASSERT_FALSE(impl(encoder).isEncodingLegacyBlit());
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
        encoder->endEncoding();

        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Sample sample = submission.commands[0].body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
        EXPECT_NE(sample[0], none);
        EXPECT_EQ(sample[1], start);
        EXPECT_EQ(sample[2], end);
    }

    // Across the back ends: a buffer copy, a multisampled copy (a legacy fast render command), a buffer copy.
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(descriptor);
    commandBuffer = newCommandBuffer();
    NVXBlitPassDescriptor pass;
    pass.sampleBufferAttachments[0] = {samples, 1, 3};
    const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
    encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
    encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    encoder->copyFromBuffer(a.get(), 1024, b.get(), 1024, 256);
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<Sample> taken;
    for (const Testing::Command& command : submission.commands) {
        if (command.isSkipped) continue;
        const size_t offset = command.kind == CommandKind::FastRender ? offsetof(ZVK3DCommandCommonRec, counterSample)
                                                                      : offsetof(ZVKComputeCommandRec, counterSample);
        Sample sample = command.body.at<Sample>(offset);
        EXPECT_NE(sample[0], none);
        sample[0] = 0;
        taken.push_back(sample);
    }
    ASSERT_GE(taken.size(), 3u);
    EXPECT_EQ(taken[0], (Sample{0, 1, 3}));
    for (size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i], (Sample{0, none, 3})) << "command " << i;
}

// A continued encoder's pass brings the first sample buffer, which the parked command's full list refuses: the command
// still runs the ended pass's work, without samples. When no later command takes them, the end sample is lost, and
// the report says so instead of only promising a later command.
TEST_F(BlitEncoder, AContinuedEncoderReportsAnEndSampleThatNoCommandTakesAsLost) {
    using Sample = std::array<uint32_t, 3>;
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    size_t lost = 0;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        commandBuffer = newCommandBuffer();
        shrinkResourceList(entries);
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> parked = begin();
        parked->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
        parked->endEncoding();
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, CounterSampleRec::kNone, 3};
        const Ref<NVXBlitCommandEncoder> continued = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        ASSERT_EQ(continued.get(), parked.get());
        continued->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool sampled = false, ran = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            ran = true;
            const size_t offset = command.kind == CommandKind::FastRender
                                      ? offsetof(ZVK3DCommandCommonRec, counterSample)
                                      : offsetof(ZVKComputeCommandRec, counterSample);
            sampled |= command.body.at<Sample>(offset)[2] == 3u;
        }
        const bool reportedLost =
            reported.find("the counter samples of a blit encoder found no command to take them") != std::string::npos;
        // Lost with a skipped command, or in one that runs.
        EXPECT_EQ(reportedLost, !sampled) << reported;
        if (ran && !sampled) ++lost;
        if (entries == 24) {
            EXPECT_TRUE(sampled);
        }
    }
    // Some list size refuses the buffer at the continuation, in a command that runs.
    EXPECT_GT(lost, 0u);
}

// An encoder released without any end frees its block and leaves the command it had open to nothing; the command
// buffer's next encoder runs whole. Fences that the released encoder was to update are then updated by nothing, which
// is reported.
void BlitEncoder::expectAnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole() {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    for (const auto& [encodes, updates] :
         {std::pair(false, false), std::pair(true, false), std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(testing::Message() << (encodes ? "released after a copy" : "released with nothing encoded")
                                        << (updates ? ", updating a fence" : ""));
        commandBuffer = newCommandBuffer();
        Platform::takeRecordedEvents();
        {
            const Ref<NVXBlitCommandEncoder> released = begin();
            if (encodes) released->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
            if (updates) released->updateFence(fence.get());
        }
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), updates ? 1u : 0u);
        if (updates) {
            EXPECT_THAT(reports[0].message, testing::HasSubstr("so are the fence updates that were to follow it"));
        }
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        ASSERT_TRUE(encoder);
        encoder->copyFromBuffer(a.get(), 4096, b.get(), 4096, 256);
        encoder->endEncoding();

        const Testing::Submission submission = commitAll();
        EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
        if (const Ref<NVXError> error = commandBuffer->error()) ADD_FAILURE() << error->localizedDescription();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t launches = 0;
        bool first = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            launches += command.stream.launches.size();
            first |= command.isFirst;
        }
        EXPECT_EQ(launches, 1u);
        EXPECT_TRUE(first);
    }
}

TEST_F(BlitEncoder, AnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    expectAnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole();
}

// A continued encoder goes on in the command of the pass that was ended before it. Released without an end, it must
// not take that pass's work with it; the released pass's own copy shares the command, and so runs too.
void BlitEncoder::expectAContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass() {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    commandBuffer = newCommandBuffer();
    {
        const Ref<NVXBlitCommandEncoder> ended = begin();
        ended->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
        ended->endEncoding();
        const Ref<NVXBlitCommandEncoder> continued = begin();
        ASSERT_EQ(continued.get(), ended.get());
        continued->copyFromBuffer(a.get(), 8192, b.get(), 8192, 256);
    }
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromBuffer(a.get(), 4096, b.get(), 4096, 256);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(launchesThatRun(submission), 3u);
}

TEST_F(BlitEncoder, AContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass) {
    expectAContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass();
}

// Once the continued encoder has begun a command of its own, that command is what it leaves to nothing.
TEST_F(BlitEncoder, AContinuedEncoderReleasedInACommandOfItsOwnLeavesThatCommandToNothing) {
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.sampleCount = 4;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(descriptor);
    commandBuffer = newCommandBuffer();
    {
        const Ref<NVXBlitCommandEncoder> ended = begin();
        ended->copyFromBuffer(a.get(), 0, b.get(), 0, 256);
        ended->endEncoding();
        const Ref<NVXBlitCommandEncoder> continued = begin();
        ASSERT_EQ(continued.get(), ended.get());
        continued->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    }
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromBuffer(a.get(), 4096, b.get(), 4096, 256);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    std::vector<std::pair<CommandKind, bool>> commands;
    for (const Testing::Command& command : submission.commands) commands.emplace_back(command.kind, command.isSkipped);
    EXPECT_THAT(commands,
                testing::ElementsAre(std::pair(CommandKind::Compute, false), std::pair(CommandKind::FastRender, true),
                                     std::pair(CommandKind::Compute, false)));
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndAContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass) {
    enableComputeShaderBlits(NVXValue(true));
    expectAContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass();
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndAnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    enableComputeShaderBlits(NVXValue(true));
    expectAnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole();
}

// Fences that no command took ride on a command of their own; a refused buffer or a full list skips it, and a fresh
// one takes them, so that their waiters are still released.
void BlitEncoder::expectFencesAloneGoOnInAFreshCommandAfterARefusal() {
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const auto index = [](const Ref<NVXFence>& fence) { return static_cast<KervoNuvraFence&>(*fence)._fenceIndex; };
    const uint32_t barrier = CDMWord::barrier(core().constants().hasMultipleNonCoherentL2s);
    for (const bool allocations : {false, true}) {
        for (uint64_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(testing::Message() << (allocations ? "allocation " : "pool buffer ") << nth << " refused");
            commandBuffer = newCommandBuffer();
            if (allocations) {
                failAllocation(nth);
            } else {
                failPooledBuffer(nth);
            }
            testing::internal::CaptureStderr();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->waitForFence(waited.get());
            encoder->updateFence(updated.get());
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            failPooledBuffer(0);
            failAllocation(0);
            const std::string reported = testing::internal::GetCapturedStderr();
            EXPECT_EQ(reported.find("Could not place"), std::string::npos) << reported;
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            std::vector<const Testing::Command*> running;
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped) running.push_back(&command);
            }
            ASSERT_EQ(running.size(), 1u);
            EXPECT_TRUE(running[0]->isFirst);
            EXPECT_THAT(running[0]->stream.words(), ElementsAre(barrier, CDMWord::kEnd));
            EXPECT_THAT(running[0]->fences.waitsBeforeFirst, ElementsAre(index(waited)));
            EXPECT_THAT(running[0]->fences.updatesAfterFirst, ElementsAre(index(updated)));
        }
    }
}

TEST_F(BlitEncoder, FencesAloneGoOnInAFreshCommandAfterARefusal) {
    ASSERT_NO_FATAL_FAILURE(expectFencesAloneGoOnInAFreshCommandAfterARefusal());
}

TEST_F(BlitEncoder, OnTheComputeShaderBackEndFencesAloneGoOnInAFreshCommandAfterARefusal) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectFencesAloneGoOnInAFreshCommandAfterARefusal());
}

namespace ZVK {
namespace {
// The resolve copies the samples that earlier commands wrote: the command that takes the start sample ends before the
// copy, even when the command that should have taken it is skipped (a refused fence table or refused pool buffers hand
// the start sample on) or no command is pending. The start sample is then taken by a command that runs before the
// copy's, or its loss is reported.
TEST_F(BlitEncoder, AResolveNeverCopiesInTheCommandThatTakesItsStartSample) {
    using Sample = std::array<uint32_t, 3>;
    struct Pressure {
        std::string name;
        bool pooled;  // else allocations, refused just before the resolve
        uint64_t nth, count;
    };
    std::vector<Pressure> pressures{{"none", false, 0, 0}, {"fence table", false, 1, 2}};
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) pressures.push_back({"pool buffers", true, nth, count});
    }
    size_t ran = 0;
    for (const bool pendingWork : {true, false}) {
        for (const Pressure& pressure : pressures) {
            SCOPED_TRACE(testing::Message() << pressure.name << " " << pressure.nth << "+" << pressure.count
                                            << (pendingWork ? "" : ", no pending command"));
            commandBuffer = nullptr;
            const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
            const Ref<NVXBuffer> a = newBuffer(), b = newBuffer(), destination = newBuffer();
            const Ref<NVXFence> fence = device().newFence();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->waitForFence(fence.get());
            ASSERT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 3));
            testing::internal::CaptureStderr();
            if (pressure.pooled) failPooledBuffer(pressure.nth, pressure.count);
            if (pendingWork) encoder->copyFromBuffer(a.get(), 0, b.get(), 1024, 64);
            if (!pressure.pooled && pressure.nth != 0) failAllocation(pressure.nth, pressure.count);
            encoder->resolveCounters(samples.get(), {0, 2}, destination.get(), 0);
            failPooledBuffer(0);
            failAllocation(0);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            const std::string reported = testing::internal::GetCapturedStderr();
            ASSERT_FALSE(submission.commands.empty());
            // The resolve's copy is the encoder's last work.
            const Testing::Command& copying = submission.commands.back();
            if (copying.isSkipped || copying.stream.launches.empty()) continue;
            ++ran;
            const auto startOf = [](const Testing::Command& command) {
                return command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[1];
            };
            EXPECT_EQ(startOf(copying), CounterSampleRec::kNone);
            const bool started = std::ranges::any_of(submission.commands, [&](const Testing::Command& command) {
                return !command.isSkipped && startOf(command) == 1u;
            });
            EXPECT_TRUE(started || reported.find("start counter sample") != std::string::npos) << reported;
            // One refusal skips one command only: a fresh one takes the sample then.
            if (pressure.nth == 0 || pressure.count == 1) {
                EXPECT_TRUE(started) << reported;
            }
        }
    }
    EXPECT_GT(ran, 40u);
}

// Only a resolve that reads the encoder's own start sample ends the command before it copies.
TEST_F(BlitEncoder, AResolveEndsTheCommandOnlyWhenItReadsTheStartSample) {
    struct Case {
        const char* name;
        bool ownBuffer;
        uint64_t location, length;
        size_t commands;
    };
    const Case cases[] = {{"contains it", true, 0, 2, 2},
                          {"starts at it", true, 1, 1, 2},
                          {"ends before it", true, 0, 1, 1},
                          {"begins after it", true, 2, 2, 1},
                          {"another buffer", false, 0, 2, 1}};
    using Sample = std::array<uint32_t, 3>;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        commandBuffer = nullptr;
        const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer(), other = newSampleBuffer();
        const Ref<NVXBuffer> a = newBuffer(), destination = newBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        ASSERT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(samples.get(), 1, 3));
        encoder->copyFromBuffer(a.get(), 0, a.get(), 1024, 64);
        encoder->resolveCounters((test.ownBuffer ? samples : other).get(), {test.location, test.length},
                                 destination.get(), 0);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        ASSERT_EQ(submission.commands.size(), test.commands);
        // The first command takes the start sample, and the copy's command, when it is another, none.
        EXPECT_EQ(submission.commands[0].body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[1], 1u);
        const Testing::Command& copying = submission.commands.back();
        EXPECT_EQ(copying.stream.launches.size(), test.commands == 1 ? 2u : 1u);
        if (test.commands == 2) {
            EXPECT_EQ(copying.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[1],
                      CounterSampleRec::kNone);
        }
    }
}

// The blit encoder has no sampling points: applications linked against newer SDKs are told so.
TEST_F(BlitEncoder, SamplingCountersAtAPointIsReportedOnlyToApplicationsOfNewerSDKs) {
    const uint32_t linked = Platform::settings().sdkVersion;
    for (const auto& [sdk, reports] : {std::pair{0xA0FFFu, 0u}, std::pair{0xA1000u, 1u}}) {
        SCOPED_TRACE(sdk);
        Platform::settings().sdkVersion = sdk;
        Platform::startRecordingEvents();
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->sampleCountersInBuffer(newSampleBuffer().get(), 0, true);
        encoder->endEncoding();
        EXPECT_TRUE(commitAll().commands.empty());
        const auto failures = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(failures.size(), reports);
        if (reports) {
            EXPECT_EQ(failures[0].method,
                      "-[ZVKW9XFamilyBlitContext sampleCountersInBuffer:atSampleIndex:withBarrier:]");
            EXPECT_EQ(failures[0].line, 812u);
            EXPECT_EQ(failures[0].message,
                      "NVXBlitCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this "
                      "device");
        }
    }
    Platform::settings().sdkVersion = linked;
}

// A compute-shader blit's command reports what it writes, as the legacy back end's does: the group of a written
// texture and buffer when groups are declared, and their written ranges in either case; a resource list too short for
// the whole blit puts the work in fresh commands, each of which reports what it writes.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndACommandReportsTheGroupsAndRangesItWrites) {
    enableComputeShaderBlits(1);
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2D,
                                          .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                          .width = 64,
                                          .height = 64,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> source = newBuffer(), destination = newBuffer();
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 2>{texture.get(), destination.get()});
    ASSERT_TRUE(texture && group);
    bool restarted = false;
    for (const bool declared : {true, false}) {
        for (uint32_t entries = 4; entries <= 32; ++entries) {
            SCOPED_TRACE(testing::Message() << "declared " << declared << ", " << entries << " entries");
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            if (declared) commandBuffer->setResourceGroups(std::array{group.get()});
            ASSERT_FALSE(impl(encoder).isEncodingLegacyBlit());
            shrinkResourceList(entries);
            encoder->copyFromBuffer(source.get(), 0, 256, 256 * 64, {64, 64, 1}, texture.get(), 0, 0, {0, 0, 0});
            encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, 1024);
            encoder->endEncoding();

            const std::set<uint64_t> written{ZVKTexture::implOf(*texture).gpuAddress, destination->gpuAddress()};
            std::set<uint64_t> starts;
            size_t holding = 0;
            bool skipped = false;
            for (const Testing::Command& command : commitAll().commands) {
                skipped |= command.isSkipped;
                if (command.isSkipped || command.stream.launches.empty()) continue;
                ++holding;
                EXPECT_EQ(command.resourceGroups.size(), declared ? 1u : 0u);
                EXPECT_FALSE(command.writeRanges.empty());
                for (const auto& range : command.writeRanges) starts.insert(range.at<uint64_t>(0));
            }
            EXPECT_TRUE(std::ranges::includes(written, starts));
            if (!skipped) {
                EXPECT_EQ(starts, written);
            }
            restarted |= holding > 1;
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(restarted);
}

// On both back ends a blit reports the group of what it only reads, as it does that of what it writes: every command
// that holds its launches, also after a restart, and never one of an earlier blit's operands.
class BlitEncoderGroups : public BlitEncoder {
protected:
    Ref<NVXTexture> newTexture() {
        return device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                                  .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                  .width = 64,
                                                  .height = 64,
                                                  .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                  .usage = NVXTextureUsage::ShaderRead});
    }
    Ref<NVXResourceGroup> groupOf(NVXResource& resource) {
        return device().newResourceGroupFromResources(std::array<NVXResource*, 1>{&resource});
    }
    // The groups that the commands holding blits report, one count per command.
    std::vector<size_t> groupsOfRunningCommands(const Testing::Submission& submission) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<size_t> groups;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || (command.kind == CommandKind::Compute && command.stream.launches.empty()))
                continue;
            groups.push_back(command.resourceGroups.size());
        }
        return groups;
    }
    void expectEachBlitReportsTheGroupOfWhatItOnlyReads(int backEnd);
    void expectABlitReportsTheGroupOfAnIndirectCommandBuffer(int backEnd);
};

// The back end is chosen once in a process, so each has a test of its own.
void BlitEncoderGroups::expectEachBlitReportsTheGroupOfWhatItOnlyReads(int backEnd) {
    enableComputeShaderBlits(backEnd);
    struct Row {
        const char* name;
        enum { Buffer, Texture, Tensor, SparseBlocks } source;
        std::function<void(NVXBlitCommandEncoder&, NVXResource& source)> encode;
    };
    const Ref<NVXTexture> plainTexture = newTexture();
    const Ref<NVXBuffer> plainBuffer = newBuffer();
    const auto buffer = [](NVXResource& resource) { return static_cast<NVXBuffer*>(&resource); };
    const auto texture = [](NVXResource& resource) { return static_cast<NVXTexture*>(&resource); };
    const auto newTensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {16, 16}, .dataType = NVXDataType::Float}, nullptr);
    };
    const Ref<NVXTensor> plainTensor = newTensor();
    // Seven levels of blocks, the last two smaller than a block: level 5 lies in a sparse texture's mip tail.
    NVXTextureDescriptor blocks{.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                .width = 64,
                                .height = 64,
                                .mipmapLevelCount = 7,
                                .resourceOptions = NVXResourceOptions::StorageModePrivate};
    const Ref<NVXTexture> plainBlocks = device().newTextureWithDescriptor(blocks);
    const Ref<NVXHeap> sparseHeap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(plainBlocks && sparseHeap);
    const Row rows[] = {
        {"buffer to buffer", Row::Buffer,
         [&](auto& encoder, auto& source) { encoder.copyFromBuffer(buffer(source), 0, plainBuffer.get(), 0, 1024); }},
        {"buffer to texture", Row::Buffer,
         [&](auto& encoder, auto& source) {
             encoder.copyFromBuffer(buffer(source), 0, 256, 256 * 64, {64, 64, 1}, plainTexture.get(), 0, 0, {0, 0, 0});
         }},
        {"buffer at an odd offset to texture", Row::Buffer,
         [&](auto& encoder, auto& source) {
             // One row short of the texture's, so that the rows still end inside the buffer.
             encoder.copyFromBuffer(buffer(source), 4, 256, 256 * 64, {64, 63, 1}, plainTexture.get(), 0, 0, {0, 0, 0});
         }},
        {"texture to texture", Row::Texture,
         [&](auto& encoder, auto& source) {
             encoder.copyFromTexture(texture(source), 0, 0, {0, 0, 0}, {64, 64, 1}, plainTexture.get(), 0, 0,
                                     {0, 0, 0});
         }},
        {"texture to buffer", Row::Texture,
         [&](auto& encoder, auto& source) {
             encoder.copyFromTexture(texture(source), 0, 0, {0, 0, 0}, {64, 64, 1}, plainBuffer.get(), 0, 256,
                                     256 * 64);
         }},
        {"sparse mip tail to texture", Row::SparseBlocks,
         [&](auto& encoder, auto& source) {
             encoder.copyFromTexture(texture(source), 0, 5, {0, 0, 0}, {2, 2, 1}, plainBlocks.get(), 0, 5, {0, 0, 0});
         }},
        {"tensor to tensor", Row::Tensor,
         [&](auto& encoder, auto& source) {
             encoder.copyFromTensor(static_cast<NVXTensor*>(&source), {{0, 0}, {16, 16}}, plainTensor.get(),
                                    {{0, 0}, {16, 16}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Ref<NVXResource> source = row.source == Row::Texture  ? Ref<NVXResource>(newTexture())
                                        : row.source == Row::Tensor ? Ref<NVXResource>(newTensor())
                                        : row.source == Row::SparseBlocks
                                            ? Ref<NVXResource>(sparseHeap->newTextureWithDescriptor(blocks))
                                            : Ref<NVXResource>(newBuffer());
        ASSERT_TRUE(source);
        const Ref<NVXResourceGroup> group = groupOf(*source);
        ASSERT_TRUE(group);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        ASSERT_EQ(impl(encoder).isEncodingLegacyBlit(), backEnd == 0);
        commandBuffer->setResourceGroups(std::array{group.get()});
        row.encode(*encoder, *source);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(groupsOfRunningCommands(submission), testing::ElementsAre(1u));
        // Read, not written.
        for (const Testing::Command& command : submission.commands)
            EXPECT_THAT(command.writeRanges, testing::IsEmpty());
    }
}

TEST_F(BlitEncoderGroups, TheLegacyBackEndReportsTheGroupOfWhatABlitOnlyReads) {
    expectEachBlitReportsTheGroupOfWhatItOnlyReads(0);
}

TEST_F(BlitEncoderGroups, TheComputeShaderBackEndReportsTheGroupOfWhatABlitOnlyReads) {
    expectEachBlitReportsTheGroupOfWhatItOnlyReads(1);
}

// A restart puts the later copies of a run in a fresh command, which reports the source's group as the first does.
TEST_F(BlitEncoderGroups, EveryCommandOfARestartedRunReportsTheGroupOfItsSource) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> grouped = newBuffer(), plain = newBuffer();
    const Ref<NVXResourceGroup> group = groupOf(*grouped);
    ASSERT_TRUE(group);
    // The second buffer of the argument pool is refused once, half way through the run.
    failPoolClassBuffer(3, 2, 1);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    commandBuffer->setResourceGroups(std::array{group.get()});
    for (int i = 0; i < 800; ++i) encoder->copyFromBuffer(grouped.get(), 0, plain.get(), 0, 1024);
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    EXPECT_THAT(groupsOfRunningCommands(submission), testing::ElementsAre(1u, 1u));
}

// Texture copies after a buffer copy touch no grouped memory: a command that a restart begins among them neither
// lists the buffer that the copy read or wrote nor reports its group.
TEST_F(BlitEncoderGroups, ACommandOfTextureCopiesReportsNoGroupOfAnEarlierBuffer) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> grouped = newBuffer(), plain = newBuffer();
    const Ref<NVXTexture> from = newTexture(), to = newTexture();
    const Ref<NVXResourceGroup> group = groupOf(*grouped);
    ASSERT_TRUE(group);
    for (const bool copyWrites : {false, true}) {
        SCOPED_TRACE(copyWrites ? "the copy writes the grouped buffer" : "the copy reads the grouped buffer");
        commandBuffer = nullptr;
        failPoolClassBuffer(3, 2, 1);
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        commandBuffer->setResourceGroups(std::array{group.get()});
        if (copyWrites) {
            encoder->copyFromBuffer(plain.get(), 0, grouped.get(), 0, 1024);
        } else {
            encoder->copyFromBuffer(grouped.get(), 0, plain.get(), 0, 1024);
        }
        for (int i = 0; i < 800; ++i)
            encoder->copyFromTexture(from.get(), 0, 0, {0, 0, 0}, {64, 64, 1}, to.get(), 0, 0, {0, 0, 0});
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_THAT(groupsOfRunningCommands(submission), testing::ElementsAre(1u, 0u));
        ASSERT_EQ(submission.commands.size(), 2u);
        const Testing::Command& later = submission.commands[1];
        EXPECT_FALSE(later.usageOf(grouped->gpuAddress()).has_value());
        EXPECT_THAT(later.writeRanges, testing::IsEmpty());
    }
}

// An indirect command buffer is in the groups that it was placed in, though a blit reaches only its backing buffer:
// a copy from it reports the group, a copy into it or a reset also the range it writes.
void BlitEncoderGroups::expectABlitReportsTheGroupOfAnIndirectCommandBuffer(int backEnd) {
    enableComputeShaderBlits(backEnd);
    const auto newCommands = [&] {
        return device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw,
                                                                .maxVertexBufferBindCount = 2,
                                                                .maxFragmentBufferBindCount = 2},
                                                               64, {});
    };
    struct Row {
        const char* name;
        bool writes;
        std::function<void(NVXBlitCommandEncoder&, NVXIndirectCommandBuffer& grouped, NVXIndirectCommandBuffer& plain)>
            encode;
    };
    const Row rows[] = {
        {"copy from it", false,
         [](auto& encoder, auto& grouped, auto& plain) {
             encoder.copyIndirectCommandBuffer(&grouped, {0, 64}, &plain, 0);
         }},
        {"copy into it", true,
         [](auto& encoder, auto& grouped, auto& plain) {
             encoder.copyIndirectCommandBuffer(&plain, {0, 64}, &grouped, 0);
         }},
        {"reset", true,
         [](auto& encoder, auto& grouped, auto&) {
             encoder.resetCommandsInBuffer(&grouped, {0, 64});
         }},
    };
    for (const Row& row : rows) {
        for (const bool releasedEarly : {false, true}) {
            SCOPED_TRACE(testing::Message() << row.name << (releasedEarly ? ", released before the command ends" : ""));
            Ref<NVXIndirectCommandBuffer> grouped = newCommands();
            const Ref<NVXIndirectCommandBuffer> plain = newCommands();
            ASSERT_TRUE(grouped && plain);
            Ref<NVXResourceGroup> group = groupOf(*grouped);
            ASSERT_TRUE(group);
            // Where the GPU reaches the commands.
            const uint64_t commands = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*grouped)
                                          .backingBuffer()
                                          .kervoResource()
                                          ._res.gpuAddress;
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            ASSERT_EQ(impl(encoder).isEncodingLegacyBlit(), backEnd == 0);
            commandBuffer->setResourceGroups(std::array{group.get()});
            row.encode(*encoder, *grouped, *plain);
            // The command holds the backing buffer, not the object, which goes with its group; the group is then
            // no longer the command's to report.
            if (releasedEarly) {
                group = nullptr;
                grouped = nullptr;
            }
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            EXPECT_THAT(groupsOfRunningCommands(submission), testing::ElementsAre(releasedEarly ? 0u : 1u));
            std::vector<uint64_t> starts;
            for (const Testing::Command& command : submission.commands)
                for (const auto& range : command.writeRanges) starts.push_back(range.at<uint64_t>(0));
            if (row.writes && !releasedEarly) {
                EXPECT_THAT(starts, testing::ElementsAre(commands));
            } else if (!releasedEarly) {
                EXPECT_THAT(starts, testing::IsEmpty());
            }
        }
    }
}

TEST_F(BlitEncoderGroups, TheLegacyBackEndReportsTheGroupOfAnIndirectCommandBuffer) {
    expectABlitReportsTheGroupOfAnIndirectCommandBuffer(0);
}

TEST_F(BlitEncoderGroups, TheComputeShaderBackEndReportsTheGroupOfAnIndirectCommandBuffer) {
    expectABlitReportsTheGroupOfAnIndirectCommandBuffer(1);
}

}  // namespace
}  // namespace ZVK

namespace {

// Where compute-shader blits are switched on: the preference, then the feature flag, then the bundle's setting, which
// a false preference does not hide. A setting of another type, or a number whose low 32 bits are 0, leaves them off.
struct PathChoiceCase {
    const char* name;
    std::optional<bool> preference;
    bool featureFlag = false;
    std::optional<NVXValue> setting;  // "EnableVSLBlit" of the bundle's dictionary
    bool settingIsDictionary = true;
    bool computeShaderBlits = false;
};

class BlitPathChoice : public BlitEncoder, public testing::WithParamInterface<PathChoiceCase> {};

TEST_P(BlitPathChoice, TheSettingsChooseTheBackEndOfABufferCopy) {
    const PathChoiceCase& c = GetParam();
    Platform::Settings& settings = Platform::settings();
    if (c.preference) settings.preferences["EnableExperimentalUberBlitVariants"] = NVXValue(*c.preference);
    if (c.featureFlag) settings.featureFlags.insert("ZVK/enable_experimental_uber_blit_variants");
    if (c.setting && c.settingIsDictionary) enableComputeShaderBlits(*c.setting);
    if (c.setting && !c.settingIsDictionary) settings.mainBundle.info["ZVKDriverSetting"] = *c.setting;
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    EXPECT_EQ(impl(encoder).isEncodingLegacyBlit(), !c.computeShaderBlits);
    encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 4096, 64);
    EXPECT_EQ(impl(encoder).isEncodingLegacyBlit(), !c.computeShaderBlits);
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.launches().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BlitPathChoice,
    testing::Values(PathChoiceCase{"none"}, PathChoiceCase{"preference", true, false, {}, true, true},
                    PathChoiceCase{"falsePreference", false},
                    PathChoiceCase{"falsePreferenceAndSetting", false, false, NVXValue(1), true, true},
                    PathChoiceCase{"featureFlag", {}, true, {}, true, true},
                    PathChoiceCase{"trueSetting", {}, false, NVXValue(true), true, true},
                    PathChoiceCase{"falseSetting", {}, false, NVXValue(false)},
                    PathChoiceCase{"zero", {}, false, NVXValue(0)},
                    PathChoiceCase{"negative", {}, false, NVXValue(-1), true, true},
                    PathChoiceCase{"zeroLow32Bits", {}, false, NVXValue(int64_t{1} << 32)},
                    PathChoiceCase{"text", {}, false, NVXValue("1")},
                    PathChoiceCase{"notADictionary", {}, false, NVXValue(1), false}),
    [](const testing::TestParamInfo<PathChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An encoder whose end has run, here because the next encoder of its command buffer began, has nothing to encode
// into: each call on it is reported and encodes nothing, on either back end.
void BlitEncoder::expectACallAfterTheEndToBeReportedAndIgnored() {
    const Ref<NVXBuffer> buffer = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.mipmapLevelCount = 7;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> other = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTensor> tensor =
        device().newTensorWithDescriptor({.dimensions = {16, 16}, .dataType = NVXDataType::Float}, nullptr);
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 16, {});
    ASSERT_TRUE(texture && other && tensor && commands);
    const uint32_t texel = 7;
    uint32_t minimum = 0, maximum = 0;
    const NVXRegion region = NVXRegionMake2D(0, 0, 8, 8);
    const NVXTensorSlice whole{{0, 0}, {8, 8}};
    const uint64_t level = 1, slice = 0;
    const NVXTextureReadAccessPattern read{};
    const NVXTextureAccessor accessor{};
    const auto mode = NVXSparseMappingMode{};
    const std::function<void(NVXBlitCommandEncoder&)> calls[] = {
        [&](NVXBlitCommandEncoder& e) { e.copyFromBuffer(buffer.get(), 0, buffer.get(), 4096, 64); },
        [&](NVXBlitCommandEncoder& e) {
            e.copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, other.get(), 0, 0, {0, 0, 0});
        },
        [&](NVXBlitCommandEncoder& e) { e.copyFromTexture(texture.get(), 0, 0, other.get(), 0, 0, 1, 7); },
        [&](NVXBlitCommandEncoder& e) {
            e.copyFromBuffer(buffer.get(), 0, 32, 256, {8, 8, 1}, texture.get(), 0, 0, {0, 0, 0}, {});
        },
        [&](NVXBlitCommandEncoder& e) {
            e.copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, buffer.get(), 0, 32, 256, {});
        },
        [&](NVXBlitCommandEncoder& e) { e.copyFromTensor(tensor.get(), whole, tensor.get(), whole); },
        [&](NVXBlitCommandEncoder& e) { e.optimizeContentsForGPUAccess(texture.get()); },
        [&](NVXBlitCommandEncoder& e) { e.optimizeContentsForGPUAccess(texture.get(), slice, level); },
        [&](NVXBlitCommandEncoder& e) { e.optimizeContentsForCPUAccess(texture.get(), slice, level); },
        [&](NVXBlitCommandEncoder& e) { e.optimizeContentsForTexture(texture.get(), read, accessor); },
        [&](NVXBlitCommandEncoder& e) { e.optimizeContentsForTexture(texture.get(), read, accessor, slice, level); },
        [&](NVXBlitCommandEncoder& e) { e.invalidateCompressedTexture(texture.get()); },
        [&](NVXBlitCommandEncoder& e) { e.invalidateCompressedTexture(texture.get(), slice, level); },
        [&](NVXBlitCommandEncoder& e) {
            e.resetCommandsInBuffer(commands.get(), {0, 4});
        },
        [&](NVXBlitCommandEncoder& e) {
            e.copyIndirectCommandBuffer(commands.get(), {0, 4}, commands.get(), 8);
        },
        [&](NVXBlitCommandEncoder& e) {
            e.optimizeIndirectCommandBuffer(commands.get(), {0, 4});
        },
        [&](NVXBlitCommandEncoder& e) {
            const uint64_t levels[] = {0}, slices[] = {0};
            e.updateTextureMappings(texture.get(), mode, &region, levels, slices, 1);
        },
        [&](NVXBlitCommandEncoder& e) { e.updateTextureMapping(texture.get(), mode, region, 0, 0); },
        [&](NVXBlitCommandEncoder& e) { e.updateTextureMapping(texture.get(), mode, buffer.get(), 0); },
        [&](NVXBlitCommandEncoder& e) {
            e.getTextureAccessCounters(texture.get(), region, 0, 0, true, buffer.get(), 0);
        },
        [&](NVXBlitCommandEncoder& e) { e.resetTextureAccessCounters(texture.get(), region, 0, 0); },
        [&](NVXBlitCommandEncoder& e) {
            e.moveTextureMappingsFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, other.get(), 0, 0, {0, 0, 0});
        },
        [&](NVXBlitCommandEncoder& e) {
            e.fillBuffer(buffer.get(), {0, 64}, 1);
        },
        [&](NVXBlitCommandEncoder& e) {
            e.fillBufferWithPattern4(buffer.get(), {0, 64}, 1);
        },
        [&](NVXBlitCommandEncoder& e) { e.fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, 4); },
        [&](NVXBlitCommandEncoder& e) { e.generateMipmapsForTexture(texture.get()); },
        [&](NVXBlitCommandEncoder& e) { e.optimizeContentsForCPUAccess(texture.get()); },
        [&](NVXBlitCommandEncoder& e) { e.updateFence(fence.get()); },
        [&](NVXBlitCommandEncoder& e) { e.waitForFence(fence.get()); },
        [&](NVXBlitCommandEncoder& e) { e.barrierAfterQueueStages(NVXStages::Blit, NVXStages::Blit); },
        [&](NVXBlitCommandEncoder& e) { EXPECT_FALSE(e.setNVXCounterSampleLocationWithBuffer(samples.get(), 0, 1)); },
        [&](NVXBlitCommandEncoder& e) {
            e.resolveCounters(samples.get(), {0, 1}, buffer.get(), 0);
        },
        [&](NVXBlitCommandEncoder& e) { e.filterCounterRangeWithFirstBatch(0, 1, 0); },
        [&](NVXBlitCommandEncoder& e) { EXPECT_FALSE(e.commandBatchIdRangeMin(&minimum, &maximum)); },
    };
    Platform::startRecordingEvents();
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 8192, 64);
        encoder->endEncoding();
        commandBuffer->computeCommandEncoder()->endEncoding();
        Platform::takeRecordedEvents();
        calls[i](*encoder);
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports,
                    testing::ElementsAre(testing::Field(&Platform::FailureReport::message,
                                                        "the encoder has ended; the call is ignored")));
        EXPECT_EQ(commitAll().launches().size(), 1u);
    }
}

TEST_F(BlitEncoder, ACallAfterTheEndIsReportedAndIgnored) { expectACallAfterTheEndToBeReportedAndIgnored(); }

TEST_F(BlitEncoder, OnTheComputeShaderBackEndACallAfterTheEndIsReportedAndIgnored) {
    enableComputeShaderBlits(1);
    expectACallAfterTheEndToBeReportedAndIgnored();
}

}  // namespace

namespace {

// A fence updated while the compute-shader back end has the encoder is placed when its pass ends at the switch to the
// legacy back end: after the work before it, and on no legacy command.
TEST_F(BlitEncoder, AnUpdateOnTheComputeShaderBackEndGoesWithItsPassAtTheSwitch) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> updated = device().newFence();
    const uint16_t u = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
    encoder->updateFence(updated.get());
    encoder->fillBufferWithPattern4(a.get(), {4096, 64}, 7);  // legacy
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u);
    EXPECT_THAT(submission.commands[0].fences.updatesAfterFirst, ElementsAre(u));
    EXPECT_TRUE(submission.commands[1].fences.updatesAfterFirst.empty());
    EXPECT_EQ(submission.commands[1].stream.launches.size(), 1u);
}

}  // namespace

namespace {

// On the compute-shader back end an encoder opens its compute pass as it begins; one that encodes nothing (or only
// blits that name no bytes) ends that pass empty, and the skipped command hands the first-command mark on to the
// first command that runs, of whichever encoder.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndAnEncoderThatEncodesNothingHandsTheFirstCommandMarkOn) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    using Encode = std::function<void(NVXBlitCommandEncoder&)>;
    const std::pair<const char*, Encode> empties[] = {
        {"nothing", [](NVXBlitCommandEncoder&) {}},
        {"an empty copy and fill",
         [&](NVXBlitCommandEncoder& e) {
             e.copyFromBuffer(a.get(), 0, b.get(), 0, 0);
             e.fillBuffer(a.get(), {0, 0}, 1);
         }},
    };
    for (const auto& [name, encode] : empties) {
        for (const bool workFollows : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << (workFollows ? ", then a copy" : ""));
            commandBuffer = newCommandBuffer();
            const Ref<NVXBlitCommandEncoder> empty = begin();
            encode(*empty);
            empty->endEncoding();
            // An empty compute encoder between them ends the parked blit encoder's pass.
            commandBuffer->computeCommandEncoder()->endEncoding();
            if (workFollows) {
                const Ref<NVXBlitCommandEncoder> encoder = begin();
                encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
                encoder->endEncoding();
            }
            const Testing::Submission submission = commitAll();
            size_t running = 0, launches = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) {
                    EXPECT_TRUE(command.stream.launches.empty());
                    continue;
                }
                EXPECT_EQ(command.isFirst, running == 0);
                ++running;
                launches += command.stream.launches.size();
            }
            EXPECT_EQ(running, workFollows ? 1u : 0u);
            EXPECT_EQ(launches, workFollows ? 1u : 0u);
        }
    }
}

}  // namespace

namespace {

// A compute blit whose dispatch record finds the stream's buffer full goes on in a fresh buffer, linked from where the
// old one stops: whatever room the stream's first buffer was handed over with, every launch runs, and the stream reads
// through without a fault.
TEST_F(BlitEncoder, AComputeBlitStreamThatFillsUpGoesOnInALinkedBuffer) {
    std::vector<Ref<NVXBuffer>> buffers;
    for (int i = 0; i < 24; ++i) buffers.push_back(newBuffer(4096));
    for (const bool computeShaderBlits : {false, true}) {
        enableComputeShaderBlits(computeShaderBlits);
        const auto frame = [&] {
            commandBuffer = newCommandBuffer();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            for (const Ref<NVXBuffer>& buffer : buffers) encoder->fillBuffer(buffer.get(), {16, 256}, 0x5A);
            encoder->endEncoding();
            return commitAll();
        };
        const size_t launches = launchesThatRun(frame());
        EXPECT_EQ(launches, buffers.size());
        for (uint64_t bytesFree = 0; bytesFree <= 1200; bytesFree += 8) {
            SCOPED_TRACE(testing::Message()
                         << bytesFree << " bytes free" << (computeShaderBlits ? ", compute-shader blits" : ""));
            narrowPoolClassBuffer(toUnderlying(Pool::ComputeStream), bytesFree);
            const Testing::Submission submission = frame();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(launchesThatRun(submission), launches);
            EXPECT_TRUE(std::ranges::none_of(submission.commands, &Testing::Command::isSkipped));
        }
    }
}

// Each kind of work that the last command of an encoder loses is reported once: the fences that no
// running command carries, and the counter samples that none takes.
void BlitEncoder::expectEachLossOfTheEndReportedOnce() {
    using Sample = std::array<uint32_t, 3>;
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    const uint16_t update = static_cast<KervoNuvraFence&>(*updated)._fenceIndex;
    const auto countIn = [](const std::string& said, std::string_view text) {
        size_t n = 0;
        for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
        return n;
    };
    size_t fencesLost = 0;
    const auto run = [&](const std::string& name, const std::function<void()>& pressure) {
        SCOPED_TRACE(name);
        Testing::liftPressure();
        commandBuffer = nullptr;
        const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
        const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
        commandBuffer = newCommandBuffer();
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 1, 3};
        pressure();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        if (!encoder) {
            testing::internal::GetCapturedStderr();
            Testing::liftPressure();
            return;
        }
        encoder->waitForFence(waited.get());
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        encoder->updateFence(updated.get());
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string said = testing::internal::GetCapturedStderr();
        Testing::liftPressure();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool updateRan = false, endSampled = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const auto* list : {&command.fences.updatesAfterFirst, &command.fences.updatesAfterSecond})
                updateRan |= std::ranges::find(*list, update) != list->end();
            if (command.kind == CommandKind::Compute) {
                const Sample sample = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
                endSampled |= sample[2] == 3;
            }
        }
        const size_t fenceReports = countIn(said, "Could not place");
        EXPECT_LE(fenceReports, 1u) << said;
        EXPECT_EQ(fenceReports == 1, !updateRan) << said;
        fencesLost += fenceReports;
        EXPECT_LE(countIn(said, "counter samples of a blit encoder found no command"), 1u) << said;
        if (!endSampled && said.find("Could not list the counter sample buffer") == std::string::npos) {
            EXPECT_EQ(countIn(said, "counter samples of a blit encoder found no command"), 1u) << said;
        }
    };
    Testing::sweepPressure(run);
    EXPECT_GT(fencesLost, 0u) << "no pressure reaches a loss of the fences";
}

TEST_F(BlitEncoder, EachLossOfALegacyEncodersEndIsReportedOnce) {
    ASSERT_NO_FATAL_FAILURE(expectEachLossOfTheEndReportedOnce());
}

TEST_F(BlitEncoder, EachLossOfAComputeShaderEncodersEndIsReportedOnce) {
    enableComputeShaderBlits(1);
    ASSERT_NO_FATAL_FAILURE(expectEachLossOfTheEndReportedOnce());
}

// Every command of a blit encoder carries the end sample, whichever back end writes it, so the last that ran holds it:
// a command of the other back end that ends skipped after it loses no sample. Where none ran, the loss is reported.
TEST_F(BlitEncoder, TheEndSampleThatOneBackEndTookIsNotLostWhenTheOtherEndsSkipped) {
    using Sample = std::array<uint32_t, 3>;
    enableComputeShaderBlits(1);
    const auto countIn = [](const std::string& said, std::string_view text) {
        size_t n = 0;
        for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
        return n;
    };
    size_t skippedEnds = 0;
    for (const bool legacyFirst : {true, false}) {
        for (uint32_t entries = 1; entries <= 12; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << (legacyFirst ? "legacy first" : "compute shader first") << ", " << entries << " entries");
            Testing::liftPressure();
            commandBuffer = nullptr;
            const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
            const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
            commandBuffer = newCommandBuffer();
            NVXBlitPassDescriptor pass;
            pass.sampleBufferAttachments[0] = {samples, 1, 3};
            testing::internal::CaptureStderr();
            const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
            ASSERT_TRUE(encoder);
            const auto legacyWork = [&] { encoder->fillBufferWithPattern4(a.get(), {0, 64}, 0x01020304); };
            const auto computeWork = [&] { encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64); };
            if (legacyFirst)
                legacyWork();
            else
                computeWork();
            // The other back end's command begins with the switch, under the shrunk list.
            shrinkResourceList(entries);
            if (legacyFirst)
                computeWork();
            else
                legacyWork();
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            const std::string said = testing::internal::GetCapturedStderr();
            Testing::liftPressure();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t ran = 0, endSampled = 0, skipped = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) {
                    ++skipped;
                    continue;
                }
                ++ran;
                if (command.kind == CommandKind::Compute)
                    endSampled += command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[2] == 3;
            }
            skippedEnds += skipped != 0 && endSampled != 0;
            const size_t lost = countIn(said, "counter samples of a blit encoder found no command");
            EXPECT_LE(lost, 1u) << said;
            if (endSampled != 0) {
                EXPECT_EQ(lost, 0u) << said;
            } else if (said.find("Could not list the counter sample buffer") == std::string::npos) {
                EXPECT_EQ(lost, 1u) << said;
            }
        }
    }
    EXPECT_GT(skippedEnds, 0u) << "no list skips the second back end's command after the first took the sample";
}

// A legacy command whose sample location moves to a buffer that its full list refuses runs without taking the end
// sample, though the commands of both back ends before it took it: the last command that ran does not hold it, so the
// compute-shader command skipped after it must not let the samples go unsaid. A later command takes them, or the loss
// is told once.
TEST_F(BlitEncoder, ASkippedCommandKeepsTheSamplesThatTheLastCommandToRunCouldNotTake) {
    using Sample = std::array<uint32_t, 3>;
    enableComputeShaderBlits(1);
    const auto countIn = [](const std::string& said, std::string_view text) {
        size_t n = 0;
        for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
        return n;
    };
    size_t probed = 0;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        Testing::liftPressure();
        commandBuffer = nullptr;
        const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
        const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer(), moved = newSampleBuffer();
        commandBuffer = newCommandBuffer();
        NVXBlitPassDescriptor pass;
        pass.sampleBufferAttachments[0] = {samples, 1, 3};
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        const auto legacyWork = [&] { encoder->fillBufferWithPattern4(a.get(), {0, 64}, 0x01020304); };
        const auto computeWork = [&] { encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64); };
        // Both back ends run and take the end sample under the whole list; the shrunk one reaches the legacy command
        // that begins after them, and the compute-shader command after it.
        computeWork();
        legacyWork();
        computeWork();
        shrinkResourceList(entries);
        legacyWork();
        encoder->setNVXCounterSampleLocationWithBuffer(moved.get(), 1, 3);
        computeWork();
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string said = testing::internal::GetCapturedStderr();
        Testing::liftPressure();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        bool tookBefore = false, lastRanTook = false, ranWithoutAfterTaking = false, skippedAfterThat = false;
        for (const Testing::Command& command : submission.commands) {
            ASSERT_EQ(command.kind, CommandKind::Compute);
            if (command.isSkipped) {
                skippedAfterThat |= ranWithoutAfterTaking;
                continue;
            }
            lastRanTook = command.body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample))[2] == 3;
            ranWithoutAfterTaking |= tookBefore && !lastRanTook;
            tookBefore |= lastRanTook;
        }
        probed += skippedAfterThat;
        EXPECT_EQ(countIn(said, "counter samples of a blit encoder found no command"), lastRanTook ? 0u : 1u) << said;
    }
    EXPECT_GT(probed, 0u) << "no list lets a command run without the samples and skips one after it";
}

}  // namespace

// A compute command takes its context-save area from the argument pool as it begins, so the buffer that the command
// before it left there must hold one besides the minimum to be kept: else the begin lists it, and the area then comes
// from a fresh one. Each compute command lists one argument-pool buffer: the one that holds its context-save area.
TEST_F(BlitEncoder, ACommandAfterASwitchOfBackEndsListsOnlyTheArgumentBufferItUses) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    for (const bool viaSwitch : {false, true}) {
        SCOPED_TRACE(viaSwitch ? "with a switch of back ends" : "without a switch");
        commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        if (viaSwitch) encoder->filterCounterRangeWithFirstBatch(0, 10, 0);  // always on the legacy back end
        encoder->copyFromBuffer(a.get(), 256, b.get(), 256, 64);
        encoder->fillBuffer(b.get(), {512, 64}, 7);
        encoder->copyFromBuffer(a.get(), 1024, b.get(), 1024, 64);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t checked = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            const uint64_t area = command.body.at<uint64_t>(offsetof(ZVKComputeCommandRec, contextSwitchArea));
            const auto holdsArea = [&](const HxListedResource& entry) {
                return entry.allocation && entry.allocation->gpuAddress() <= area &&
                       area < entry.allocation->gpuAddress() + entry.allocation->size();
            };
            const auto owner = std::ranges::find_if(command.resources, holdsArea);
            ASSERT_NE(owner, command.resources.end());
            const uint64_t poolBufferBytes = owner->allocation->size();
            EXPECT_EQ(std::ranges::count_if(command.resources,
                                            [&](const HxListedResource& entry) {
                                                return entry.allocation && entry.allocation->size() == poolBufferBytes;
                                            }),
                      1)
                << "command " << checked;
            ++checked;
        }
        EXPECT_GE(checked, viaSwitch ? 2u : 1u);
    }
}

// An update recorded while the legacy back end has the encoder goes with the command that it ends for the switch to the
// compute-shader back end. When pressure skips that command, the update gets a command of its own at the switch: the
// encoder may end on the compute-shader side, whose commands never carry the legacy side's updates. It reaches a
// command that runs after the render blit it follows, or its loss is told.
TEST_F(BlitEncoder, AnUpdateThatTheSwitchToComputeShaderBlitsCannotCarryGetsACommandOfItsOwn) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> a = newBuffer(), b = newBuffer();
    const Ref<NVXFence> fence = device().newFence();
    const uint16_t updated = static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2DMultisample, .width = 32, .height = 32, .sampleCount = 4});
    ASSERT_TRUE(multisampled);
    size_t placedAlone = 0;
    const auto encode = [&](const std::string& name) {
        SCOPED_TRACE(name);
        commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
        encoder->updateFence(fence.get());
        encoder->copyFromBuffer(a.get(), 0, b.get(), 0, 64);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        Testing::liftPressure();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Testing::Command* carrier = nullptr;
        const Testing::Command* render = nullptr;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            if (command.kind == CommandKind::FastRender) render = &command;
            if (std::ranges::count(command.fences.updatesAfterFirst, updated) +
                    std::ranges::count(command.fences.updatesAfterSecond, updated) !=
                0)
                carrier = &command;
        }
        if (!carrier) {
            EXPECT_THAT(reported, testing::HasSubstr("Could not place 1 fences of a blit encoder"));
            return;
        }
        if (render) {
            EXPECT_GE(carrier, render);
        }
        if (carrier->kind == CommandKind::Compute && carrier->stream.launches.empty()) ++placedAlone;
    };
    encode("no pressure");
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        encode(std::to_string(entries) + " entries");
    }
    Testing::sweepPressure([&](const std::string& name, const std::function<void()>& apply) {
        apply();
        encode(name);
    });
    // Some pressure skips the command ended for the switch and leaves the update to a command of its own.
    EXPECT_GT(placedAlone, 0u);
}

// A mipmap generation marks its command buffer, which hands the mark to the device when it commits.
TEST_F(BlitEncoder, AMipmapGenerationReachesTheDevicesTelemetryAtCommit) {
    constexpr uint64_t kMipmaps = 0x200;  // of the second word
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor({.width = 32, .height = 32, .mipmapLevelCount = 6});
    ASSERT_TRUE(texture);
    const ZVKATelemetry& telemetry = Device::of(device()).telemetry();
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->generateMipmapsForTexture(texture.get());
    encoder->endEncoding();
    EXPECT_EQ(telemetry.usage().words[1] & kMipmaps, 0u);
    commitAll();
    EXPECT_EQ(telemetry.usage().words[1] & kMipmaps, kMipmaps);
}

// A small buffer may share its allocation with the device's tables, which the first launch of every command lists: a
// copy into such a buffer costs a fresh command an entry less than a copy of two buffers of their own. After an
// overlapping copy through the bounce buffer that no fresh command holds, it still runs wherever it runs alone.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndACopyIntoABufferBesideTheTablesRunsAfterALostStagedCopy) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> staging = newBuffer(65536), from = newBuffer(65536);
    const Ref<NVXBuffer> small = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    Testing::expectAWriteBesideTheTablesRunsAfterLostWork(
        [&](bool staged, bool copy) {
            commandBuffer = newCommandBuffer();
            testing::internal::CaptureStderr();
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            if (staged) encoder->copyFromBuffer(staging.get(), 4120, staging.get(), 4096, 1000);
            if (copy) encoder->copyFromBuffer(from.get(), 0, small.get(), 0, 64);
            encoder->endEncoding();
            Testing::Submission submission = commitAll();
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            return submission;
        },
        small->gpuAddress());
}

// In a pass with a counter sample buffer, every opening lists that buffer behind the slots; a copy out of the sample
// buffer's own buffer costs it no entry more. Into a buffer beside the tables, after the lost staged copy, such a copy
// still runs wherever it runs alone.
TEST_F(BlitEncoder, OnTheComputeShaderBackEndACopyOutOfTheSampleBufferRunsBesideTheTablesAfterALostStagedCopy) {
    enableComputeShaderBlits(1);
    const Ref<NVXBuffer> staging = newBuffer(65536);
    const Ref<NVXBuffer> small = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    const Ref<NVXCounterSampleBuffer> samples = newSampleBuffer();
    Testing::expectAWriteBesideTheTablesRunsAfterLostWork(
        [&](bool staged, bool copy) {
            commandBuffer = newCommandBuffer();
            testing::internal::CaptureStderr();
            NVXBlitPassDescriptor pass;
            pass.sampleBufferAttachments[0] = {samples, 0, CounterSampleRec::kNone};
            const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoderWithDescriptor(pass);
            if (staged) encoder->copyFromBuffer(staging.get(), 4120, staging.get(), 4096, 1000);
            if (copy) encoder->copyFromBuffer(samples->buffer(), 0, small.get(), 0, 16);
            encoder->endEncoding();
            Testing::Submission submission = commitAll();
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            return submission;
        },
        small->gpuAddress());
}

// A buffer refused to a fresh command while its list has entries left loses that command, and at most the blit that
// moved to it: the copies after it run as they do with none refused. The first copy, between two buffers of their
// own, is lost on the short lists; the ones after it copy between two small buffers of one allocation.
TEST_F(BlitEncoder, ABufferRefusedToAFreshCommandLosesNoCopyAfterIt) {
    const Ref<NVXBuffer> from = newBuffer(65536), to = newBuffer(65536);
    const Ref<NVXBuffer> source = device().newBufferWithLength(256, {}), target = device().newBufferWithLength(256, {});
    ASSERT_EQ(source->kervoResource().resourceID(), target->kervoResource().resourceID());
    constexpr size_t kLater = 8;
    const auto launches = [&] {
        commandBuffer = newCommandBuffer();
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->copyFromBuffer(from.get(), 0, to.get(), 0, 64);
        for (size_t i = 0; i < kLater; ++i) encoder->copyFromBuffer(source.get(), 0, target.get(), 0, 64);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        (void)testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t count = 0;
        for (const Testing::Command& command : submission.commands)
            if (!command.isSkipped) count += command.stream.launches.size();
        return count;
    };
    for (const uint32_t backEnd : {0u, 1u}) {
        enableComputeShaderBlits(backEnd);
        bool seenFirstLost = false;
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            shrinkResourceList(entries);
            const size_t unrefused = launches();
            seenFirstLost = seenFirstLost || unrefused == kLater;
            for (const ZVK::Pool pool : {ZVK::Pool::ShaderData, ZVK::Pool::ContextState}) {
                for (uint64_t nth = 1; nth <= 3; ++nth) {
                    SCOPED_TRACE(testing::Message()
                                 << (backEnd ? "compute-shader" : "legacy") << " back end, " << entries
                                 << " entries, pool " << toUnderlying(pool) << "'s buffer " << nth << " refused");
                    failPoolClassBuffer(toUnderlying(pool), nth, 1);
                    const size_t refused = launches();
                    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                    EXPECT_GE(refused + 1, unrefused);
                }
            }
        }
        EXPECT_TRUE(seenFirstLost);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}
