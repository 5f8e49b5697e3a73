// The classic compute encoder's own methods: barriers, debug information and counter sampling.
#include <algorithm>
#include <functional>

#include <nuvra/counters.h>

#include "command/zvka_data_buffer_pools.h"
#include "hardware/zvka_compute_command.h"
#include "kervo/command_encoder.h"
#include "support/zvks_bits.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

class ComputeEncoder : public Testing::ComputeFixture {
protected:
    // After an encoder was released without an end: the next one dispatches, ends and commits, the command buffer
    // completes without an error or a problem, and `launches` launches run.
    void expectTheNextEncoderRuns(const Ref<NVXCommandBuffer>& commandBuffer, NVXComputePipelineState& kernel,
                                  size_t launches) {
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(&kernel);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);

        EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
        if (const Ref<NVXError> error = commandBuffer->error()) ADD_FAILURE() << error->localizedDescription();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(launchesThatRun(submission), launches);
    }
};

// A stream buffer handed over nearly full still keeps its tail back, as one that earlier commands wrote would: the
// stream fills at its first reservation and goes on in a fresh buffer, linked from inside the one it leaves.
TEST_F(ComputeEncoder, AStreamBufferHandedOverNearlyFullIsLinkedFromWithinIt) {
    const auto kernel = pipeline();
    for (const uint64_t bytesFree : {0, 4}) {
        SCOPED_TRACE(testing::Message() << "bytes free " << bytesFree);
        narrowPoolClassBuffer(toUnderlying(Pool::ComputeStream), bytesFree);
        expectTheNextEncoderRuns(queue()->commandBuffer(), *kernel, 1);
    }
}

using Notification = KervoNuvraComputeCommandEncoder::BarrierNotification;

// The framework hears of each memory barrier, whether or not the dispatch type needed a word in the stream.
TEST_F(ComputeEncoder, EveryMemoryBarrierIsNotifiedWhateverTheDispatchType) {
    const auto buffer = newBuffer();
    NVXResource* const resources[] = {buffer.get()};
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Concurrent);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
        encoder->memoryBarrierWithScope(NVXBarrierScope::Textures);
        encoder->memoryBarrierWithResources(resources);
        const auto& framework = static_cast<const KervoNuvraComputeCommandEncoder&>(*encoder);
        EXPECT_EQ(framework.barrierNotifications(),
                  (std::vector<Notification>{{NVXBarrierScope::Textures, {}}, {std::nullopt, {buffer.get()}}}));
        encoder->endEncoding();
        commit(commandBuffer);
    }
}

TEST_F(ComputeEncoder, KernelDebugInformationIsTheCompilersStringOrNil) {
    for (const bool caching : {false, true}) {
        SCOPED_TRACE(caching);
        device().setShaderDebugInfoCaching(caching);
        const auto kernel = pipeline({.name = caching ? "kept" : "plain"});
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        EXPECT_FALSE(encoder->newKernelDebugInfo()) << "no pipeline";
        encoder->setComputePipelineState(kernel.get());
        const Ref<NVXData> info = encoder->newKernelDebugInfo();
        if (caching) {
            ASSERT_TRUE(info);
            EXPECT_EQ(std::string(info->bytes().begin(), info->bytes().end()), "placeholder");
        } else {
            EXPECT_FALSE(info) << "the string is empty";
        }
        encoder->endEncoding();
        // An encoder that continues this one has bound no pipeline of its own.
        const auto continued = commandBuffer->computeCommandEncoder();
        ASSERT_EQ(continued, encoder) << "coalesced";
        EXPECT_FALSE(continued->newKernelDebugInfo()) << "no pipeline set in the continued encoder";
        continued->endEncoding();
        commit(commandBuffer);
    }
    device().setShaderDebugInfoCaching(false);
}

// Not one of the device's sample buffers, so the sampling context refuses it.
class ForeignSampleBuffer final : public NVXCounterSampleBuffer {
public:
    explicit ForeignSampleBuffer(NVXDevice& device, uint64_t sampleCount = 16)
        : _device(device), _sampleCount(sampleCount) {}
    NVXDevice* device() const override { return &_device; }
    uint64_t sampleCount() const override { return _sampleCount; }
    NVXBuffer* buffer() const override { return nullptr; }
    Ref<NVXData> resolveCounterRange(NVXRange) const override { return nullptr; }

private:
    NVXDevice& _device;
    uint64_t _sampleCount;
};

TEST_F(ComputeEncoder, ARefusedSampleBufferIsRefusedEvenAfterOneWasAccepted) {
    const auto own = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    const auto foreign = makeRef<ForeignSampleBuffer>(device());
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(own.get(), 1, 2));
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(foreign.get(), 1, 2));
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(own.get(), 16, kNVXCounterDontSample))
        << "no index is valid";
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(own.get(), kNVXCounterDontSample, 15));
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_THAT(reports, testing::HasSubstr("counter sample buffer is not of type ZVKNVXCounterSampleBuffer"));
    EXPECT_THAT(reports, testing::HasSubstr("Invalid sample index: 16 > 16"));
    encoder->endEncoding();
    commit(commandBuffer);
}

// A second end is reported and changes nothing: the parked encoder still ends once, with its command.
TEST_F(ComputeEncoder, ASecondEndIsReportedAndTheCommandEndsOnce) {
    const auto kernel = pipeline();
    Platform::startRecordingEvents();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    encoder->endEncoding();
    const auto next = commandBuffer->computeCommandEncoder();
    next->setComputePipelineState(kernel.get());
    next->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    next->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(submission.commands.size(), 1u) << "the second encoder continues the first one's command";
    EXPECT_EQ(submission.launches().size(), 2u);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].message, testing::HasSubstr("endEncoding has already been called"));
}

// An encoder released without any end leaves the command it had open to nothing; the next encoder runs whole. A fence
// that it was to update is then updated by nothing, which is reported.
TEST_F(ComputeEncoder, AnEncoderReleasedWithoutAnEndLeavesTheNextOneWhole) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const Ref<NVXFence> fence = device().newFence();
    Platform::startRecordingEvents();
    {
        const auto released = commandBuffer->computeCommandEncoder();
        released->setComputePipelineState(kernel.get());
        released->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        released->updateFence(fence.get());
    }
    expectTheNextEncoderRuns(commandBuffer, *kernel, 1);
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].message, testing::HasSubstr("so are the fence updates that were to follow it"));
}

// A continued encoder goes on in the command of the pass that was ended before it. Released without an end, it must
// not take that pass's dispatch with it; the released pass's own dispatch shares the command, and so runs too.
TEST_F(ComputeEncoder, AContinuedEncoderReleasedWithoutAnEndKeepsTheEndedPass) {
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    {
        const auto ended = commandBuffer->computeCommandEncoder();
        ended->setComputePipelineState(kernel.get());
        ended->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        ended->endEncoding();
        const auto continued = commandBuffer->computeCommandEncoder();
        ASSERT_EQ(continued.get(), ended.get());
        continued->setComputePipelineState(kernel.get());
        continued->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
    }
    expectTheNextEncoderRuns(commandBuffer, *kernel, 3);
}

// Released without an end, a continued encoder still ends the command of the pass that was ended before it, and what
// it left open there must not run as it stands: an else's link still holds its placeholder, which would send the GPU
// to no memory, and an open section's stream has no end. The section ends and the nest fails, as at an end.
TEST_F(ComputeEncoder, AContinuedEncoderReleasedWithABlockOrSectionOpenEndsTheEndedPassSound) {
    const auto kernel = pipeline();
    const auto condition = newBuffer();
    const struct {
        const char* name;
        std::function<void(NVXComputeCommandEncoder&)> open;
        bool itsDispatchRuns;
    } cases[] = {
        {"an else",
         [&](NVXComputeCommandEncoder& encoder) {
             encoder.encodeStartIf(condition.get(), 0, 2, 1);
             encoder.dispatchThreadgroups({4, 1, 1}, {32, 1, 1});
             encoder.encodeStartElse();
         },
         false},
        {"a section of virtual substreams", [](NVXComputeCommandEncoder& encoder) { encoder.beginVirtualSubstream(); },
         true},
    };
    for (const bool endedPassDispatches : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (endedPassDispatches ? ", after a dispatch" : ""));
            const auto commandBuffer = queue()->commandBuffer();
            {
                const auto ended = commandBuffer->computeCommandEncoder();
                ended->setComputePipelineState(kernel.get());
                if (endedPassDispatches) ended->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                ended->endEncoding();
                const auto continued = commandBuffer->computeCommandEncoder();
                ASSERT_EQ(continued.get(), ended.get());
                continued->setComputePipelineState(kernel.get());
                c.open(*continued);
                continued->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
            }
            expectTheNextEncoderRuns(commandBuffer, *kernel, endedPassDispatches + c.itsDispatchRuns + 1);
        }
    }
}

// The deferred end takes the context of a parked encoder: what the application still asks of it then is reported and
// ignored, and the command holds only what came before the end.
TEST_F(ComputeEncoder, CallsAfterTheDeferredEndAreReportedAndIgnored) {
    const auto kernel = pipeline();
    const auto buffer = newBuffer();
    const auto fence = device().newFence();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    // Another kind of encoder ends the parked one.
    commandBuffer->blitCommandEncoder()->endEncoding();
    const NamedCall calls[] = {
        {"setBuffer", [&] { encoder->setBuffer(buffer.get(), 0, 0); }},
        {"dispatchThreadgroups",
         [&] {
             encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"dispatchThreadsWithIndirectBuffer", [&] { encoder->dispatchThreadsWithIndirectBuffer(buffer.get(), 0); }},
        {"memoryBarrierWithScope", [&] { encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers); }},
        {"updateFence", [&] { encoder->updateFence(fence.get()); }},
        {"insertSplit", [&] { encoder->insertSplit(); }},
        {"beginVirtualSubstream", [&] { encoder->beginVirtualSubstream(); }},
        {"encodeEndIf", [&] { EXPECT_FALSE(encoder->encodeEndIf()); }},
    };
    expectEachReportedOnce(calls, "has ended");
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.launches().size(), 1u);
    EXPECT_EQ(submission.launches()[0].grid, (Testing::Size3{32, 1, 1}));
}

// An indirect dispatch reads its arguments at the offset in its buffer: one whose record does not lie wholly within the
// buffer dispatches nothing, as one without its buffer does, and lists nothing; one whose record ends at the buffer's
// end dispatches.
TEST_F(ComputeEncoder, AnIndirectDispatchWhoseArgumentsLiePastItsBufferDispatchesNothing) {
    const auto kernel = pipeline();
    constexpr uint64_t kLength = 65536;
    const auto arguments = newBuffer(kLength);
    const struct {
        const char* name;
        bool threads;
        uint64_t offset;
        bool dispatches;
    } rows[] = {
        {"threadgroups ending at the end", false, kLength - 12, true},
        {"threadgroups past the end", false, kLength - 8, false},
        {"threadgroups at the end", false, kLength, false},
        {"threadgroups far past", false, uint64_t{1} << 20, false},
        {"threadgroups wrapping", false, ~uint64_t{0} - 3, false},
        {"threads ending at the end", true, kLength - 24, true},
        {"threads past the end", true, kLength - 20, false},
    };
    for (const auto& [name, threads, offset, dispatches] : rows) {
        SCOPED_TRACE(name);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        threads ? encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), offset)
                : encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), offset, {32, 1, 1});
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto launches = submission.launches();
        const size_t reading = std::ranges::count_if(launches, [&](const Testing::Launch& launch) {
            return launch.indirectAddress == arguments->gpuAddress() + offset;
        });
        EXPECT_EQ(reading, dispatches ? 1u : 0u);
        ASSERT_FALSE(launches.empty());
        EXPECT_EQ(launches.back().grid, (Testing::Size3{64, 1, 1}));
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0].usageOf(arguments->gpuAddress()).has_value(), dispatches);
    }
}

// Indices are checked against the buffer that they come with. When that buffer is refused they are not used with the
// one that an earlier call set, which may be too small for them: the pass then samples nothing.
TEST_F(ComputeEncoder, IndicesOfARefusedSampleBufferAreNeverUsedWithAnother) {
    const auto own = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    const auto foreign = makeRef<ForeignSampleBuffer>(device(), 1000);
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(encoder->setNVXCounterSampleLocationWithBuffer(own.get(), 1, 2));
    EXPECT_FALSE(encoder->setNVXCounterSampleLocationWithBuffer(foreign.get(), 500, 600));
    testing::internal::GetCapturedStderr();
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    ASSERT_EQ(submission.commands.size(), 1u);
    using Sample = std::array<uint32_t, 3>;
    const auto sample = submission.commands[0].body.at<Sample>(offsetof(ZVKComputeCommandRec, counterSample));
    EXPECT_EQ(sample, (Sample{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
}

// A residency set that a compute encoder uses is one entry of each of its commands' kernel lists, listed as read, after
// a split too. A later encoder of the command buffer that did not use it cannot reach what it holds.
TEST_F(ComputeEncoder, AUsedResidencySetIsListedOnceInEachCommandOfItsEncoder) {
    const auto kernel = pipeline();
    const auto data = newBuffer();
    const Ref<NVXResidencySet> set = device().newResidencySetWithDescriptor({}, nullptr);
    set->addAllocation(data.get());
    set->commit();
    const auto commandBuffer = queue()->commandBuffer();
    const NVXComputePassDescriptor separate{.allowCommandEncoderCoalescing = false};
    const auto encoder = commandBuffer->computeCommandEncoderWithDescriptor(separate);
    encoder->setComputePipelineState(kernel.get());
    encoder->useResidencySet(set.get());
    NVXResidencySet* const sets[] = {set.get(), nullptr, set.get()};
    encoder->useResidencySets(sets);
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->insertSplit();
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const auto next = commandBuffer->computeCommandEncoderWithDescriptor(separate);
    next->setComputePipelineState(kernel.get());
    next->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
    next->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_TRUE(submission.raw.residencySets.empty());
    std::vector<std::vector<uint32_t>> usages;
    std::vector<bool> reached;
    for (const Testing::Command& command : submission.commands) {
        usages.push_back(command.usagesOf(*set));
        reached.push_back(submission.reaches(command, data->gpuAddress()));
    }
    EXPECT_EQ(usages, (std::vector<std::vector<uint32_t>>{{1}, {1}, {}}));
    EXPECT_THAT(reached, testing::ElementsAre(true, true, false));
}

// However many sets or resources the encoder was given before a dispatch, the dispatch runs in a command that lists
// every one of them, or the command that could not hold them is skipped: never a command that runs without it.
TEST_F(ComputeEncoder, EverythingUsedBeforeADispatchIsListedInItsCommandOrTheCommandIsSkipped) {
    constexpr size_t kUsed = 40;
    const auto kernel = pipeline();
    std::vector<Ref<NVXBuffer>> buffers;
    std::vector<Ref<NVXResidencySet>> sets;
    for (size_t index = 0; index < kUsed; ++index) {
        buffers.push_back(newBuffer());
        sets.push_back(device().newResidencySetWithDescriptor({}, nullptr));
        sets.back()->addAllocation(buffers.back().get());
        sets.back()->commit();
    }
    for (const bool bySet : {true, false}) {
        for (const uint32_t entries : {8u, 30u, 48u, 64u, 16384u}) {
            SCOPED_TRACE(testing::Message() << (bySet ? "sets, " : "resources, ") << entries << " entries");
            shrinkResourceList(entries);
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            for (size_t index = 0; index < kUsed; ++index) {
                if (bySet) {
                    encoder->useResidencySet(sets[index].get());
                } else {
                    encoder->useResource(buffers[index].get(), NVXResourceUsage::Read);
                }
            }
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);

            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t launched = 0;
            size_t skipped = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) ++skipped;
                if (command.isSkipped || command.stream.launches.empty()) continue;
                ++launched;
                for (size_t index = 0; index < kUsed; ++index) {
                    if (bySet) {
                        EXPECT_EQ(command.usagesOf(*sets[index]), std::vector<uint32_t>{1}) << index;
                    }
                    EXPECT_TRUE(submission.reaches(command, buffers[index]->gpuAddress())) << index;
                }
            }
            EXPECT_EQ(launched, entries >= 64 ? 1u : 0u);
            if (launched == 0) {
                EXPECT_GE(skipped, 1u) << "the dispatch was dropped from a command that runs";
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A distribution mode reaches the low six bits of the fourth word of each launch after it: {mode set, bits}.
TEST_F(ComputeEncoder, TheDistributionModeReachesTheLaunchesAfterIt) {
    const auto kernel = pipeline();
    using Set = std::function<void(NVXComputeCommandEncoder&)>;
    const auto mode = [](uint64_t value) -> Set {
        return [=](NVXComputeCommandEncoder& encoder) { encoder.setThreadgroupDistributionMode(value); };
    };
    const auto cluster = [](uint32_t index) -> Set {
        return [=](NVXComputeCommandEncoder& encoder) {
            encoder.setThreadgroupDistributionModeWithClusterGroupIndex(index);
        };
    };
    const std::tuple<const char*, Set, uint32_t> cases[] = {
        {"default", [](NVXComputeCommandEncoder&) {}, 1},
        {"mode 0", mode(0), 1},
        {"mode 1", mode(1), 0x29},
        {"mode 2", mode(2), 0x31},
        {"mode 3", mode(3), 1},
        {"mode 2^32 + 1", mode((uint64_t{1} << 32) + 1), 1},
        {"cluster 0", cluster(0), 0x34},
        {"cluster 3", cluster(3), 0x37},
        {"cluster 4", cluster(4), 0x30},
        {"cluster 257", cluster(257), 0x35},
    };
    for (const auto& [name, set, bits] : cases) {
        SCOPED_TRACE(name);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        set(*encoder);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->dispatchThreads({64, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Stream& stream = submission.commands[0].stream;
        ASSERT_EQ(stream.launches.size(), 2u);
        for (const Testing::Launch& launch : stream.launches) {
            const std::vector<uint32_t>& words = stream.records.at(launch.record).words;
            ASSERT_GE(words.size(), 4u);
            EXPECT_EQ(words[3] & 0x3F, bits);
        }
    }
    // An encoder that continues a concurrent one starts again from the default mode; one that continues a serial one
    // keeps its mode.
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(testing::Message() << "continued dispatch type " << int(type));
        const auto commandBuffer = queue()->commandBuffer();
        for (const bool first : {true, false}) {
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            encoder->setComputePipelineState(kernel.get());
            if (first) encoder->setThreadgroupDistributionMode(1);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Stream& stream = submission.commands[0].stream;
        std::vector<uint32_t> bits;
        for (const Testing::Launch& launch : stream.launches)
            bits.push_back(stream.records.at(launch.record).words.at(3) & 0x3F);
        const uint32_t continued = type == NVXDispatchType::Concurrent ? 1 : 0x29;
        EXPECT_EQ(bits, (std::vector<uint32_t>{0x29, continued}));
    }
}

// Applications that rely on the ordering of serial dispatches turn the compatibility option on: an encoder asked for
// concurrent dispatches is then a serial one, says so, and puts a barrier behind each launch.
TEST_F(ComputeEncoder, UnderTheConcurrentDispatchCompatibilityOptionEncodersAreSerial) {
    Platform::settings().environment["NVX_COMPAT_CONCURRENT_DISPATCH"] = "1";
    const auto kernel = pipeline();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    EXPECT_EQ(encoder->dispatchType(), NVXDispatchType::Serial);
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    ASSERT_EQ(submission.commands.size(), 1u);
    std::vector<Testing::RecordKind> kinds;
    for (const Testing::StreamRecord& record : submission.commands[0].stream.records) kinds.push_back(record.kind);
    using enum Testing::RecordKind;
    EXPECT_EQ(kinds, (std::vector{Launch, Barrier, End}));
}

}  // namespace
}  // namespace ZVK
