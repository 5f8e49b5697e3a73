/*
 * Tests how the device's performance states and shader samples reach the kernel and the counter
 * framework, through fakes whose state can be read back. The performance tests act on the device,
 * compare the kernel client's state and make a chosen kernel call fail to check what is left
 * behind. The sample tests queue raw counter records first, then map a buffer, advance the
 * generations and compare the words written. Fixture state such as the queued records and the
 * armed failure carries over within a test, so the order of statements matters.
 */
#include <gmock/gmock.h>

#include <thread>

#include <nuvra/command_buffer.h>
#include <nuvra/command_queue.h>
#include <nuvra/compute_encoder.h>

#include "base/events.h"
#include "base/state.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "kernel/connection.h"
#include "runtime/raw_counters.h"
#include "testing/device_fixture.h"

namespace {

using enum NVXDevicePerformanceState;
using testing::ElementsAre;
using testing::HasSubstr;

class PerformanceState : public Testing::DeviceFixture {
protected:
    HxClientState kernelState() { return ZVK::Device::of(device()).connection()->clientState(); }
    Ref<NVXPerformanceStateAssertion> acquire(NVXDevicePerformanceState state) {
        return device().newPerformanceStateAssertion(state, &error);
    }

    // Filled by acquire(), so it describes the latest failed request; read it before asking again.
    Ref<NVXError> error;
};

TEST_F(PerformanceState, OneAssertionAtATime) {
    auto assertion = acquire(Medium);
    EXPECT_EQ(kernelState().assertedLevel, 1);
    // While the first assertion lives, asking for the same level yields that very object, whereas
    // another level is refused.
    EXPECT_EQ(acquire(Medium), assertion);
    EXPECT_TRUE(assertion->wasPerformanceStateAssertionMaintained());
    EXPECT_FALSE(acquire(Maximum));
    EXPECT_THAT(error->localizedDescription(), HasSubstr("NVXDevicePerformanceState (2) is incompatible"));
    EXPECT_FALSE(acquire(NVXDevicePerformanceState{-1}));
    EXPECT_EQ(error->localizedDescription(), "The provided performanceState is invalid");

    assertion.reset();
    EXPECT_FALSE(kernelState().assertedLevel);
    // The temporary assertion lives until the end of this statement, so the level is released
    // again right after the comparison.
    EXPECT_EQ(acquire(Maximum)->requestedPerformanceState(), Maximum);
}

TEST_F(PerformanceState, KernelErrorsBecomeErrorsAndLeaveNothingRecorded) {
    // Touched before any failure is armed, so that kernel calls made in setting up the device
    // cannot use it up.
    device();
    // Only exclusive access has its own code, 2; missing privilege and the general error both give
    // 3.
    for (const auto& [result, code] : {std::pair{kHxNotPrivileged, 3}, {kHxExclusiveAccess, 2}, {kHxError, 3}}) {
        kernel().failCall(1, result);
        EXPECT_FALSE(acquire(Minimum));
        EXPECT_EQ(error->domain(), "NVXPerformanceStateAssertionDomain");
        EXPECT_EQ(error->code(), code);
    }

    auto assertion = acquire(Minimum);
    // Makes the release fail instead of the acquisition. A destructor can return no error, so the
    // failure shows up on stderr, and the last check proves that the device can still assert a
    // level.
    kernel().failCall(1);
    testing::internal::CaptureStderr();
    assertion.reset();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("*** Error releasing performance state assertion!"));
    EXPECT_TRUE(acquire(Minimum));
}

TEST_F(PerformanceState, ThreadsNeverLoseALevelThatTheyHold) {
    NVXDevice& shared = device();
    const auto holdAndRelease = [&] {
        for (int i = 0; i < 100; ++i) {
            // Passes no error pointer, because both threads would otherwise write the fixture's
            // one error reference.
            const auto assertion = shared.newPerformanceStateAssertion(Medium, nullptr);
            // Holds even when the other thread has just released its own reference: the level may
            // drop only when no holder is left.
            EXPECT_EQ(kernelState().assertedLevel, 1);
        }
    };
    testing::internal::CaptureStderr();
    std::jthread first(holdAndRelease), second(holdAndRelease);
    // Joined by hand, since the destructors would join only after the final check below.
    first.join();
    second.join();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(kernelState().assertedLevel);
}

TEST_F(PerformanceState, FailedEnableRollsBackItsSwitch) {
    device();
    // The first call, which turns the switch on, succeeds and the second fails, so the enable has
    // to undo the first.
    kernel().failCall(2);
    EXPECT_FALSE(device().enableConsistentPerfState(2));
    EXPECT_FALSE(kernelState().consistentStateEnabled);

    EXPECT_TRUE(device().enableConsistentPerfState(2));
    EXPECT_EQ(device().currentPerformanceState(), Maximum);
    EXPECT_EQ(device().getConsistentPerfStateInfoAndReset(false)->get("is_enabled"), NVXValue(1));
    EXPECT_EQ(device().getConsistentPerfStateMappingTable()->get("mid_pstate"), NVXValue(4));
    EXPECT_TRUE(device().disableConsistentPerfState());
    EXPECT_FALSE(kernelState().consistentStateEnabled);

    kernel().failCall(1);
    EXPECT_FALSE(device().getConsistentPerfStateMappingTable());
}

TEST_F(PerformanceState, DeadlineProfileLivesInTheKernel) {
    // The size has more than 32 bits, and the kernel receives the low 32: 0x1'0000'0400 becomes
    // 0x400.
    auto profile = device().newProfileWithExecutionSize(0x1'0000'0400);
    EXPECT_THAT(kernelState().deadlineProfiles, ElementsAre(std::pair{profile->deadlineProfileID(), 0x400u}));
    profile.reset();
    kernel().failCall(1);
    EXPECT_FALSE(device().newProfileWithExecutionSize(1));
    // Covers both the profile released above and the failed creation: neither may leave an entry.
    EXPECT_TRUE(kernelState().deadlineProfiles.empty());
}

class ShaderSamples : public Testing::DeviceFixture {
protected:
    static constexpr uint64_t kBegin = 0, kEnd = 1, kSample = 9;

    // The payload length sits from bit 6 up, where the constant has zeros: 2 words add 0x80, so
    // the low 16 bits turn from 0xC003 into 0xC083.
    static constexpr uint64_t header(uint64_t payloadWords) { return 0xFEED'FFFF'FFFF'C003 | payloadWords << 6; }
    static constexpr uint64_t named(uint64_t encoder) { return encoder << 32 | 0x77; }

    TLXCounterSourceGroup& group() { return *Platform::state<TLXFramework>().groups[0]; }

    void record(uint64_t type, uint64_t encoder, std::vector<uint64_t> payload = {}) {
        // Puts the three leading words before the payload. Samples are recorded with encoder 0
        // here; the encoder they are reported under comes from begin and end records.
        payload.insert(payload.begin(), {0x77, type, encoder});
        group().sourceList[0]->addRecord(payload);
    }

    // With the encoders 0 to 2.
    std::vector<uint64_t> collect(size_t words) {
        std::vector<uint64_t> buffer(words);
        EXPECT_TRUE(device().mapShaderSampleBufferWithBuffer(buffer.data(), 0, 8 * words));
        // One step for each of the encoders 0, 1 and 2, so a record that names encoder 3 refers to
        // none that exists.
        for (int i = 0; i < 3; ++i) ZVK::Device::of(device()).shaderSampleBuffer().advanceGeneration();
        // The mapping refers to this local vector's storage, so it ends before the vector is
        // handed out.
        device().unmapShaderSampleBuffer();
        return buffer;
    }

    const uint64_t marker = TLXCounterSource::kSampleMarker;
};

TEST_F(ShaderSamples, MappingChoosesAndConfiguresASource) {
    uint64_t buffer[1];
    EXPECT_TRUE(device().mapShaderSampleBufferWithBuffer(nullptr, 0, 0));
    EXPECT_FALSE(device().isShaderSampleBufferMapped());

    // Neither source has a name that the mapping accepts, so it fails and must close the framework
    // again. Renaming the second one below makes the same group usable.
    group().sourceList.push_back(makeRef<TLXCounterSource>("Firmware too"));
    EXPECT_FALSE(device().mapShaderSampleBufferWithBuffer(buffer, 0, 8));
    EXPECT_FALSE(Platform::state<TLXFramework>().isOpen);

    TLXCounterSource& source = *group().sourceList[1];
    source.name = "RDE_0";
    EXPECT_TRUE(device().mapShaderSampleBufferWithBuffer(buffer, 0, 16384));
    EXPECT_TRUE(device().isShaderSampleBufferMapped() && group().sampling);
    // 16384 bytes are 16 KB, and the source is asked for three times that.
    EXPECT_EQ(source.options["BufferSizeInKB"], NVXValue(48));
    EXPECT_EQ(source.counters.size(), 4u);
    device().unmapShaderSampleBuffer();
    EXPECT_FALSE(device().isShaderSampleBufferMapped() || group().sampling);
}

TEST_F(ShaderSamples, OnlyADeviceWithoutAnyMappingSaysSamplingIsNotEnabled) {
    const auto reportsOf = [&](bool fourthGeneration) {
        // Drops events left from earlier steps, so that only this encoder's reports are counted.
        Platform::takeRecordedEvents();
        if (fourthGeneration) {
            const Ref<NVX4CommandBuffer> commands = device().newCommandBuffer();
            const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
            commands->beginCommandBufferWithAllocator(allocator.get());
            commands->sampledComputeCommandEncoder()->endEncoding();
            commands->endCommandBuffer();
        } else {
            const Ref<NVXCommandBuffer> commands = device().newCommandQueue()->commandBuffer();
            commands->sampledComputeCommandEncoderWithProgramInfoBuffer({})->endEncoding();
        }
        std::vector<std::string> messages;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
        return messages;
    };
    Platform::startRecordingEvents();
    for (bool fourthGeneration : {false, true}) {
        SCOPED_TRACE(fourthGeneration);
        EXPECT_THAT(reportsOf(fourthGeneration), ElementsAre("Sampling not enabled on ComputeCommand.device"));
        // The mode without a buffer, in which the encoders keep the samples to themselves.
        ASSERT_TRUE(device().mapShaderSampleBufferWithBuffer(nullptr, 0, 0));
        EXPECT_THAT(reportsOf(fourthGeneration), testing::IsEmpty());
        // Unmaps so that the next pass again starts without a mapping, which its first expectation
        // needs.
        device().unmapShaderSampleBuffer();
    }
}

TEST_F(ShaderSamples, RecordsAreNamedAndWrapAround) {
    record(kBegin, 2);
    record(kBegin, 3);
    record(kSample, 0, {10});
    record(kSample, 0, std::vector<uint64_t>(5));  // larger than the buffer
    record(kSample, 0, {20, 21});
    // A sample takes four words plus its payload. {10} fills words 0 to 4; the five-word payload
    // would need 9 of 8 and is dropped; {20, 21} needs 6, starts at word 5 and wraps to words 0 to
    // 2, leaving only 0 and 10 of the first. The name stays 2, as encoder 3 is unknown.
    EXPECT_THAT(collect(8), ElementsAre(0, 20, 21, 0, 10, header(2), marker, named(2)));
}

TEST_F(ShaderSamples, EndNamesTheSamplesOfAnEncoderWhoseBeginningWasLost) {
    record(kSample, 0, {10});
    record(kSample, 0, {20});
    record(kEnd, 1);
    // With no begin record, the end record names both earlier samples after encoder 1. Each takes
    // 5 words, so the two fill the 10 exactly.
    EXPECT_THAT(collect(10), ElementsAre(header(1), marker, named(1), 0, 10, header(1), marker, named(1), 0, 20));
}

}  // namespace
