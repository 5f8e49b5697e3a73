// Compute pipelines and command buffers for the tests of compute encoding.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>
#include <nuvra/nuvra.h>

#include "base/events.h"
#include "base/settings.h"
#include "testing/device_fixture.h"

namespace Testing {

class ComputeFixture : public DeviceFixture {
protected:
    Ref<NVXComputePipelineState> pipeline(NVXFunctionDescription description = {.name = "k"}) {
        const std::string name = description.name;
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = device()
                                         .newLibraryWithDescription({{std::move(description)}})
                                         ->newFunctionWithDescriptor({.name = name}, nullptr);
        Ref<NVXError> error;
        return device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    }

    // Of a page or more, so that it has an allocation of its own.
    Ref<NVXBuffer> newBuffer(uint64_t length = 65536) { return device().newBufferWithLength(length, {}); }

    Submission commit(const Ref<NVXCommandBuffer>& commandBuffer) {
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        return takeSubmission();
    }

    // The kinds of a command's stream records, in the order in which the GPU reaches them.
    static std::vector<RecordKind> kinds(const Command& command) {
        std::vector<RecordKind> kinds;
        for (const StreamRecord& record : command.stream.records) kinds.push_back(record.kind);
        return kinds;
    }

    // Every one of `dispatches` dispatches ran, in commands that run; or, when the list could not hold even one
    // dispatch's command, none ran and the commands that lost them are skipped. A list with room for one dispatch's
    // command has room for every later one: a new command needs no more entries than the first.
    static void expectAllOrNoneRan(const Submission& submission, size_t dispatches) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t launched = 0;
        bool skipped = false;
        for (const Command& command : submission.commands) {
            skipped = skipped || command.isSkipped;
            if (!command.isSkipped) launched += command.stream.launches.size();
        }
        if (launched == 0) {
            EXPECT_TRUE(skipped) << "the dispatches were dropped from commands that run";
        } else {
            EXPECT_EQ(launched, dispatches);
            EXPECT_FALSE(skipped);
        }
    }

    // Each named call, made alone, is reported once, with words that hold `words`.
    using NamedCall = std::pair<const char*, std::function<void()>>;
    static void expectEachReportedOnce(std::span<const NamedCall> calls, std::string_view words) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            Platform::startRecordingEvents();
            call();
            const auto reports = Platform::takeRecordedEvents().failureReports;
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_THAT(reports[0].message, testing::HasSubstr(std::string(words)));
        }
    }

    Ref<NVXCommandQueue> queue() {
        if (!_queue) _queue = device().newCommandQueue();
        return _queue;
    }

private:
    Ref<NVXCommandQueue> _queue;
};

}  // namespace Testing
