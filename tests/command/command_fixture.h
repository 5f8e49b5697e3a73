// A classic command buffer on a real device, and the least encoder that writes valid compute commands into one.
#pragma once

#include <gmock/gmock.h>
#include <nuvra/nuvra.h>

#include "base/events.h"
#include "base/settings.h"
#include "command/zvka_command_buffer.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_context_switcher.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_compute_stream_words.h"
#include "testing/device_fixture.h"

using namespace ZVK;
using testing::ElementsAre;

// Built at compile time from a value-initialized object, so a pool not named here keeps an empty
// entry. Tests of unconfigured pools depend on that: Visibility yields a null pointer, while
// BlitBounce still gets a buffer on demand.
inline constexpr DataBufferConfigs kTestConfigs = [] {
    DataBufferConfigs configs{};
    for (Pool pool : {Pool::ComputeStream, Pool::SubstreamRecording, Pool::SubstreamReplay})
        configs.set(pool, {8192, 512, 28, 1});
    for (Pool pool : {Pool::ShaderData, Pool::ContextState}) configs.set(pool, {8192, 0, 0, 1});
    configs.set(Pool::ProgressMarkers, {1, 0, 0, 1});
    return configs;
}();

struct TestContext : ContextCommon {
    explicit TestContext(ZVKW9XFamilyCommandBuffer& owner, const NVXLabeledObject* encoder = nullptr)
        : ContextCommon({owner, owner.impl(), kTestConfigs, encoder}) {}

    // The stream's start address is read before the context switch setup, so whatever that setup
    // puts in the stream falls inside the command's range.
    void begin() {
        body = &newCommand<ZVKComputeCommandRec>().body;
        body->streamStart = allocator.getGPUAddress(Pool::ComputeStream);
        EXPECT_TRUE(ContextSwitcherGen3(device.gpu()).setupComputeCommand(*body, allocator));
    }
    // The end address is taken before the end word is written, so it points at that word and not
    // past it. Group usage is reset only after endCommand(), so one command's uses are not carried
    // into the next.
    void end() {
        body->streamEnd = allocator.getGPUAddress(Pool::ComputeStream);
        allocator.write(Pool::ComputeStream, CDMWord::kEnd);
        endCommand();
        resourceGroupUsage.reset();
    }

    // Null until begin(). It points into kernel command memory, which may move when it grows, so
    // end() stores through it before endCommand() adds the tail.
    ZVKComputeCommandRec* body = nullptr;
};

class CommandFixture : public Testing::DeviceFixture {
protected:
    CommandFixture() {
        Platform::startRecordingEvents();
        // The entry must exist even with value 0: once the boot arguments are cleared, no resource
        // group can be made.
        Platform::settings().bootArguments["disable_drop_hints"] = 0;
    }

    Device& core() { return Device::of(device()); }
    Ref<ZVKW9XFamilyCommandBuffer> newCommandBuffer(const NVXCommandBufferDescriptor& descriptor = {}) {
        // Each call makes its own queue, and the downcast is unchecked.
        return staticRefCast<ZVKW9XFamilyCommandBuffer>(
            device().newCommandQueue()->commandBufferWithDescriptor(descriptor));
    }
    Ref<NVXBuffer> newBuffer(uint64_t length = 16384) { return device().newBufferWithLength(length, {}); }
    // How many launches the submitted commands that run hold.
    static size_t launchesThatRun(const Testing::Submission& submission) {
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) {
            // A skipped command with 3 launches beside a running one with 2 gives 2.
            if (!command.isSkipped) launches += command.stream.launches.size();
        }
        return launches;
    }
    Ref<NVXResourceGroup> newGroup(const Ref<NVXResource>& member) {
        return device().newResourceGroupFromResources(std::array{member.get()});
    }
    Testing::Submission commit(const Ref<ZVKW9XFamilyCommandBuffer>& commandBuffer) {
        // Nothing waits between the commit and the status check, so the work must complete within
        // commit().
        commandBuffer->commit();
        EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
        return takeSubmission();
    }
    static std::vector<std::string> takeMisuse() {
        std::vector<std::string> messages;
        for (const auto& report : Platform::takeRecordedEvents().failureReports) messages.push_back(report.message);
        return messages;
    }
};
