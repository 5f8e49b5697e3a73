// Compute pipelines and command buffers for the tests of compute encoding.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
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
    Ref<NVXComputePipelineState> pipeline(NVXFunctionDescription description = {.name = "k"},
                                          bool supportIndirectCommandBuffers = false) {
        const std::string name = description.name;
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = device()
                                         .newLibraryWithDescription({{std::move(description)}})
                                         ->newFunctionWithDescriptor({.name = name}, nullptr);
        descriptor.supportIndirectCommandBuffers = supportIndirectCommandBuffers;
        Ref<NVXError> error;
        return device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    }

    // How many launches the submitted commands that run hold.
    static size_t launchesThatRun(const Testing::Submission& submission) {
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) launches += command.stream.launches.size();
        }
        return launches;
    }
    // A kernel described by `kernel` that calls into a preloaded library holding `exported`, made visible; null when
    // the library or the pipeline cannot be made.
    Ref<NVXComputePipelineState> linkedPipeline(NVXFunctionDescription exported, NVXFunctionDescription kernel,
                                                bool supportIndirectCommandBuffers = false) {
        exported.type = NVXFunctionType::Visible;
        const auto library = device().newDynamicLibrary(
            device().newLibraryWithDescription({{std::move(exported)}, "libf"}).get(), nullptr);
        if (!library) return nullptr;
        const std::string name = kernel.name;
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = device()
                                         .newLibraryWithDescription({{std::move(kernel)}})
                                         ->newFunctionWithDescriptor({.name = name}, nullptr);
        descriptor.preloadedLibraries = {library};
        descriptor.supportIndirectCommandBuffers = supportIndirectCommandBuffers;
        Ref<NVXError> error;
        return device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    }
    // A kernel for indirect commands that calls into a preloaded library, so that its pipeline has an offset table.
    Ref<NVXComputePipelineState> linkedKernel() {
        return linkedPipeline({.name = "f"}, {.name = "k", .imports = {"f"}}, true);
    }
    // Commands whose records all name memory: a bound buffer with a stride, and a tool value in driver argument word 5,
    // which no setter writes.
    Ref<NVXIndirectCommandBuffer> recordLoadingCommands(const NVXComputePipelineState& kernel, const NVXBuffer& bound,
                                                        const NVXBuffer& tools) {
        NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = NVXIndirectCommandType::ConcurrentDispatch,
                                                      .supportDynamicAttributeStride = true,
                                                      .maxKernelBufferBindCount = 4};
        auto buffer = device().newIndirectCommandBufferWithDescriptor(descriptor, 4, {});
        for (uint32_t i = 0; i < 4; ++i) {
            const auto command = buffer->indirectComputeCommandAtIndex(i);
            command->setComputePipelineState(&kernel);
            command->setKernelBuffer(&bound, 0, 16, 1);
            command->setToolsDispatchBufferSPI(tools.gpuAddress() + 8, 5);
            command->concurrentDispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        }
        return buffer;
    }
    // Of a page or more, so that it has an allocation of its own.
    Ref<NVXBuffer> newBuffer(uint64_t length = 65536) { return device().newBufferWithLength(length, {}); }

    // A buffer at slot 0 of a fourth-generation argument table, and a committed residency set that holds it: that
    // generation leaves the application's memory to the application to make resident.
    struct TableBoundBuffer {
        Ref<NVXBuffer> buffer;
        Ref<NVX4ArgumentTable> table;
        Ref<NVXResidencySet> residency;
    };
    TableBoundBuffer newTableBoundBuffer() {
        TableBoundBuffer bound{newBuffer(), device().newArgumentTableWithDescriptor({.maxBufferBindCount = 4}, nullptr),
                               device().newResidencySetWithDescriptor({}, nullptr)};
        bound.table->setAddress(bound.buffer->gpuAddress(), 0);
        bound.residency->addAllocation(bound.buffer.get());
        bound.residency->commit();
        return bound;
    }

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

    // The shaped records that the shaping kernels of a submission write, each with the command and stream record of the
    // kernel. A kernel's parameter block names, in each counted entry, the arguments it reads and the record it writes.
    static std::map<uint64_t, std::pair<size_t, size_t>> shapedRecords(const Submission& submission,
                                                                       const std::set<uint64_t>& argumentAddresses) {
        std::map<uint64_t, std::pair<size_t, size_t>> shaped;
        for (size_t c = 0; c < submission.commands.size(); ++c) {
            const Command& command = submission.commands[c];
            if (command.isSkipped) continue;
            for (const Launch& launch : command.stream.launches) {
                if (launch.indirectAddress || launch.grid != Size3{96, 1, 1}) continue;
                const StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
                EXPECT_TRUE(program) << "a shaped dispatch without its program";
                if (!program) continue;
                std::vector<uint64_t> pairs;
                for (const auto& [reg, value] : program->uniforms) {
                    const std::optional<uint64_t> pair = program->pairAt(reg);
                    if (pair && command.usageOf(*pair)) pairs.push_back(*pair);
                }
                for (const uint64_t block : pairs) {
                    for (const uint64_t counter : pairs) {
                        const uint16_t count = submission.read(counter, 2).at<uint16_t>(0);
                        if (counter == block || count == 0 || count > 96) continue;
                        for (uint16_t i = 0; i < count; ++i) {
                            const auto entry = submission.read(block + 48 * i, 16);
                            if (!argumentAddresses.contains(entry.at<uint64_t>(0))) break;
                            shaped.emplace(entry.at<uint64_t>(8), std::pair{c, launch.record});
                        }
                    }
                }
            }
        }
        return shaped;
    }

    Ref<NVXCommandQueue> queue() {
        if (!_queue) _queue = device().newCommandQueue();
        return _queue;
    }

private:
    Ref<NVXCommandQueue> _queue;
};

// A fourth-generation command buffer begun on an allocator of the fixture's, for tests that commit one at a time.
class ComputeFixture4 : public ComputeFixture {
protected:
    ComputeFixture4() { commandBuffer->beginCommandBufferWithAllocator(allocator.get()); }

    // Ends the command buffer and commits it alone.
    Submission commit() {
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        return takeSubmission();
    }
    // Makes the command buffer a fresh one, begun on the same allocator.
    void beginNextCommandBuffer() {
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    }

    Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
    Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
};

}  // namespace Testing
