#include "encoders/compute/zvka_compute_encoder.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using Testing::RecordKind;

constexpr uint32_t kLeave = 0xA0000000, kJoin = 0x60000300, kBarrier = 0x60000160;
constexpr uint32_t kSelect0 = 0xA0000001, kSelect1 = 0xA0000002;
// A launch stands in the words below as this plus its width in threadgroups of 32.
constexpr uint32_t kLaunch = 0x1000;

// The words below are those of a single L2 cache, unless a test says otherwise.
class ComputeSubstreams : public Testing::ComputeFixture {
protected:
    void SetUp() override { setUpOn(NVXFamilyMember::W9A); }

    void setUpOn(NVXFamilyMember member) {
        ComputeFixture::SetUp();
        ASSERT_TRUE(createDevice(member));
        ASSERT_EQ(Device::of(device()).constants().hasMultipleNonCoherentL2s, member == NVXFamilyMember::W9B);
        _kernel = pipeline();
        _commandBuffer = queue()->commandBuffer();
    }

    NVXComputeCommandEncoder& begin(uint32_t substreams, NVXDispatchType type = NVXDispatchType::Serial) {
        _encoder = type == NVXDispatchType::Serial
                       ? _commandBuffer->computeCommandEncoderWithSubstreamCount(substreams)
                       : _commandBuffer->computeCommandEncoderWithDispatchType(type, substreams);
        _encoder->setComputePipelineState(_kernel.get());
        return *_encoder;
    }
    void dispatch(uint32_t width) { _encoder->dispatchThreadgroups({width, 1, 1}, {32, 1, 1}); }

    // Every command's words in the order in which the GPU reaches them, without jumps.
    std::vector<uint32_t> finish() {
        _encoder->endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);
        commands = submission.commands.size();
        std::vector<uint32_t> words;
        for (const Testing::Command& command : submission.commands) {
            EXPECT_FALSE(command.isSkipped);
            for (const Testing::StreamRecord& record : command.stream.records) {
                if (record.kind == RecordKind::Jump) continue;
                if (record.kind == RecordKind::Launch) {
                    const auto launch = std::ranges::find_if(command.stream.launches, [&](const Testing::Launch& l) {
                        return &command.stream.records[l.record] == &record;
                    });
                    words.push_back(kLaunch + launch->grid[0] / 32);
                    continue;
                }
                words.insert(words.end(), record.words.begin(), record.words.end());
            }
        }
        return words;
    }

    static std::vector<uint32_t> after(const std::vector<uint32_t>& words, uint32_t first) {
        const auto at = std::ranges::find(words, first);
        return {at, words.end()};
    }

    // Each cache-control call writes its one word where it is given, in the form of the member's caches, with the
    // dispatch type's barriers around it and no others.
    void expectCacheControlWords(bool severalL2s) {
        using Call = void (NVXComputeCommandEncoder::*)();
        // {call, word on one L2 cache, word on several}
        const std::tuple<Call, uint32_t, uint32_t> calls[] = {
            {&NVXComputeCommandEncoder::dispatchWaitFlush, 0x60000080, 0x60000080},
            {&NVXComputeCommandEncoder::dispatchFlushInvalidate, 0x60200060, 0x6020007C},
            {&NVXComputeCommandEncoder::dispatchFlushOnly, 0x60000040, 0x60000054},
            {&NVXComputeCommandEncoder::dispatchInvalidateOnly, 0x60000020, 0x60000028},
            {&NVXComputeCommandEncoder::dispatchFenceOnly, 0x60000100, 0x60000100},
            {&NVXComputeCommandEncoder::insertCompressedTextureReinterpretationFlush, 0x6000017C, 0x6000017C},
        };
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            for (const auto& [call, single, several] : calls) {
                const uint32_t word = severalL2s ? several : single;
                SCOPED_TRACE(testing::Message() << "dispatch type " << int(type) << ", word " << std::hex << word);
                _commandBuffer = queue()->commandBuffer();
                NVXComputeCommandEncoder& encoder = begin(0, type);
                dispatch(1);
                (encoder.*call)();
                dispatch(2);
                const std::vector<uint32_t> words = finish();
                const auto first = std::ranges::find(words, kLaunch + 1);
                const auto second = std::ranges::find(words, kLaunch + 2);
                ASSERT_LT(first, second);
                std::vector<uint32_t> between(first + 1, second);
                // A serial launch is followed by its barrier.
                const uint32_t serialBarrier = severalL2s ? 0x6000017C : kBarrier;
                if (type == NVXDispatchType::Serial) {
                    ASSERT_FALSE(between.empty());
                    EXPECT_EQ(between.front(), serialBarrier);
                    between.erase(between.begin());
                }
                EXPECT_EQ(between, std::vector<uint32_t>{word});
            }
        }
    }

    // Opens a section whose second virtual substream dispatches ten times, a buffer of its own each, takes the list's
    // last entry if it has one left and begins the next: a full list splits the section there, and the one begun
    // carries the number of the one before. Gives the numbers of the second and of the one begun; events are recorded
    // from the latter on.
    std::pair<uint64_t, uint64_t> beginNextOnAFullList(NVXComputeCommandEncoder& encoder,
                                                       std::vector<Ref<NVXBuffer>>& inputs) {
        encoder.beginVirtualSubstream();
        const uint64_t first = encoder.nextVirtualSubstream();
        for (uint32_t i = 1; i <= 10; ++i) {
            inputs.push_back(newBuffer());
            encoder.setBuffer(inputs.back().get(), 0, 0);
            dispatch(i);
        }
        inputs.push_back(newBuffer());
        encoder.useResource(inputs.back().get(), NVXResourceUsage::Read);
        Platform::startRecordingEvents();
        return {first, encoder.nextVirtualSubstream()};
    }

    size_t commands = 0;
    Ref<NVXComputePipelineState> _kernel;
    Ref<NVXCommandBuffer> _commandBuffer;
    Ref<NVXComputeCommandEncoder> _encoder;
};

// A pass keeps the substreams it began with, so an encoder that asks for them does not go on in the pass of a parked
// encoder without them: its selections, signals and waits are written as in a pass of its own, and its last dispatch
// still waits for the signal behind the one before.
TEST_F(ComputeSubstreams, AnEncoderWithSubstreamsDoesNotGoOnInAPassWithout) {
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(int(type));
        _commandBuffer = queue()->commandBuffer();
        Platform::startRecordingEvents();
        begin(0, type);
        dispatch(1);
        _encoder->endEncoding();
        NVXComputeCommandEncoder& encoder = begin(2, type);
        dispatch(2);
        encoder.signalProgress(5);
        encoder.setSubstream(1);
        encoder.waitForProgress(5);
        dispatch(3);
        const std::vector<uint32_t> words = finish();
        EXPECT_EQ(Platform::takeRecordedEvents().failureReports.size(), 0u);
        std::vector<uint32_t> expected{kLaunch + 2, 0x60200060, kSelect1, 0x60240200, kLaunch + 3};
        if (type == NVXDispatchType::Serial) expected.insert(expected.begin() + 1, kBarrier);
        const std::vector<uint32_t> second = after(words, kLaunch + 2);
        ASSERT_GE(second.size(), expected.size());
        EXPECT_EQ(std::vector(second.begin(), second.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
    }
}

TEST_F(ComputeSubstreams, ACounterThatWouldOverflowJoinsTheSubstreamsFirst) {
    NVXComputeCommandEncoder& encoder = begin(2);
    for (uint32_t i = 0; i < 256; ++i) encoder.signalProgress(i);
    dispatch(1);
    const std::vector<uint32_t> words = finish();

    std::vector<uint32_t> signals;
    for (uint32_t counter = 1; counter <= 255; ++counter) signals.push_back(0x60000060 | counter << 21);
    const std::vector<uint32_t> tail{kLeave, kJoin, kSelect0, 0x60200060};
    signals.insert(signals.end(), tail.begin(), tail.end());
    const auto first = std::ranges::search(words, std::vector{0x60200060u});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::vector(first.begin(), first.begin() + static_cast<ptrdiff_t>(signals.size())), signals);
}

TEST_F(ComputeSubstreams, WaitsNameTheSubstreamAndCounterOfTheirSignal) {
    NVXComputeCommandEncoder& encoder = begin(2);
    encoder.setSubstream(1);
    encoder.signalProgress(7);
    encoder.setSubstream(0);
    encoder.signalProgress(8);
    encoder.waitForProgress(7);  // on the other substream
    encoder.waitForProgress(8);  // its own
    encoder.waitForProgress(9);  // never signalled: nothing
    encoder.setSubstream(1);
    encoder.waitForProgress(8);
    encoder.setSubstream(5);  // no such substream: ignored
    dispatch(1);
    const std::vector<uint32_t> words = finish();
    EXPECT_EQ(after(words, kSelect1),
              (std::vector<uint32_t>{kSelect1, 0x60200060, kSelect0, 0x60200060, 0x60280200, 0x60000100, kSelect1,
                                     0x60240200, kLaunch + 1, kBarrier, kLeave, 0x40000000}));
}

TEST_F(ComputeSubstreams, AJoinSinceTheSignalLeavesNothingToWaitFor) {
    NVXComputeCommandEncoder& encoder = begin(2);
    encoder.setSubstream(1);
    encoder.signalProgress(1);
    encoder.setSubstream(0);
    for (uint32_t i = 0; i < 256; ++i) encoder.signalProgress(100);
    encoder.waitForProgress(1);
    dispatch(1);
    const std::vector<uint32_t> words = finish();
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(std::vector(words.end() - 5, words.end() - 3), (std::vector{0x60200060u, kLaunch + 1}));
}

// The join with which a section of virtual substreams begins makes every earlier signal visible too: a wait for one
// after the section writes nothing, where without the section it waits for substream 1's first signal.
TEST_F(ComputeSubstreams, TheJoinBeforeVirtualSubstreamsLeavesNothingToWaitFor) {
    for (const bool section : {false, true}) {
        SCOPED_TRACE(section);
        _commandBuffer = queue()->commandBuffer();
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.setSubstream(1);
        encoder.signalProgress(7);
        encoder.setSubstream(0);
        if (section) {
            encoder.beginVirtualSubstream();
            dispatch(1);
            encoder.endVirtualSubstream();
        }
        encoder.waitForProgress(7);
        dispatch(2);
        const std::vector<uint32_t> words = finish();
        const auto launch = std::ranges::find(words, kLaunch + 2);
        ASSERT_NE(launch, words.end());
        ASSERT_GE(launch - words.begin(), 1);
        EXPECT_EQ(*(launch - 1), section ? kSelect0 : 0x60280200u);
    }
}

// One dispatch in each of two virtual substreams, the second waiting for the first.
std::vector<uint32_t> replayOfDependentPair(uint32_t secondSubstream) {
    const uint32_t select = secondSubstream == 0 ? kSelect0 : kSelect1;
    std::vector<uint32_t> words{kSelect0, kBarrier,    kSelect1, kBarrier, kLeave, kJoin,  // the section's begin
                                kSelect0, kLaunch + 1,                                     // phase 0
                                kSelect0, 0x60200160,  kSelect1, kBarrier};
    if (secondSubstream == 1) words.push_back(0x60240200);
    if (secondSubstream == 0) words.push_back(select);
    const std::vector<uint32_t> rest{kLaunch + 2,
                                     kSelect0,
                                     secondSubstream == 0 ? 0x60400160u : kBarrier,
                                     kSelect1,
                                     secondSubstream == 1 ? 0x60200160u : kBarrier,
                                     kLeave,
                                     kJoin,
                                     kSelect0,
                                     kLaunch + 3,
                                     kBarrier,
                                     kLeave,
                                     0x40000000};
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

TEST_F(ComputeSubstreams, DependentVirtualSubstreamsReplayInPhases) {
    for (const uint32_t second : {0u, 1u}) {
        SCOPED_TRACE(second);
        _commandBuffer = queue()->commandBuffer();
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.beginVirtualSubstream();
        dispatch(1);
        const uint64_t number = encoder.nextVirtualSubstream();
        EXPECT_EQ(number, 1u);
        encoder.setSubstream(second);
        encoder.waitForVirtualSubstream(0);
        encoder.waitForVirtualSubstream(1);  // itself: ignored
        dispatch(2);
        encoder.endVirtualSubstream();
        dispatch(3);
        const std::vector<uint32_t> words = finish();
        EXPECT_EQ(words, replayOfDependentPair(second));
    }
}

// A chain of virtual substreams on alternating substreams, each waiting for the one before: every phase signals on
// the substream that completed in it, and when a counter reaches 255 both substreams join and the counters start
// again, so the wait of the first virtual substream after the join is left out, its progress being visible already.
TEST_F(ComputeSubstreams, TheReplayJoinsTheSubstreamsWhenACounterIsFull) {
    constexpr uint32_t kChain = 520;
    NVXComputeCommandEncoder& encoder = begin(2);
    encoder.beginVirtualSubstream();
    dispatch(1);
    for (uint32_t i = 1; i < kChain; ++i) {
        encoder.nextVirtualSubstream();
        encoder.setSubstream(i % 2);
        encoder.waitForVirtualSubstream(i - 1);
        dispatch(i + 1);
    }
    encoder.endVirtualSubstream();
    dispatch(kChain + 1);
    const std::vector<uint32_t> words = finish();

    std::vector<uint32_t> expected{kSelect0, kBarrier, kSelect1, kBarrier, kLeave, kJoin};
    std::array<uint32_t, 2> counters{};
    uint32_t current = ~0u, joins = 0;
    std::vector<std::pair<uint32_t, uint32_t>> completion;  // {progress, join count} of each
    const auto select = [&](uint32_t substream) {
        if (current != substream) expected.push_back(substream == 0 ? kSelect0 : kSelect1);
        current = substream;
    };
    for (uint32_t phase = 0; phase < kChain; ++phase) {
        const uint32_t substream = phase % 2;
        if (phase > 0 && completion[phase - 1].second == joins) {
            select(substream);
            expected.push_back(0x60000200 | (2 - substream) << 18 | (completion[phase - 1].first + 1) << 21);
        }
        select(substream);
        expected.push_back(kLaunch + phase + 1);
        completion.emplace_back(counters[substream], joins);
        for (uint32_t index = 0; index < 2; ++index) {
            current = ~0u;
            select(index);
            expected.push_back(index == substream ? 0x60000160 | ((counters[index]++ + 1) & 0xFF) << 21 : kBarrier);
        }
        if (counters[0] >= 255 || counters[1] >= 255) {
            current = ~0u;
            expected.insert(expected.end(), {kLeave, kJoin});
            counters = {};
            ++joins;
        }
    }
    expected.insert(expected.end(), {kLeave, kJoin, kSelect0, kLaunch + kChain + 1, kBarrier, kLeave, 0x40000000});
    EXPECT_EQ(joins, 1u) << "the chain is long enough for one join";
    EXPECT_EQ(after(words, kSelect0), expected);
}

TEST_F(ComputeSubstreams, AnEmptyVirtualSubstreamStillSignalsAtTheEndOfTheFirstPhase) {
    NVXComputeCommandEncoder& encoder = begin(2);
    encoder.beginVirtualSubstream();
    encoder.setSubstream(1);  // and nothing in it
    encoder.nextVirtualSubstream();
    dispatch(1);
    encoder.endVirtualSubstream();
    const std::vector<uint32_t> words = finish();
    const std::vector<uint32_t> phase{kSelect0, kLaunch + 1, kSelect0, 0x60200160, kSelect1, 0x60200160, kLeave, kJoin};
    EXPECT_FALSE(std::ranges::search(words, phase).empty()) << testing::PrintToString(words);
}

TEST_F(ComputeSubstreams, WithoutHardwareSubstreamsEachPhaseEndsWithOneBarrier) {
    NVXComputeCommandEncoder& encoder = begin(0, NVXDispatchType::Concurrent);
    encoder.beginVirtualSubstream();
    dispatch(1);
    encoder.nextVirtualSubstream();
    dispatch(2);
    encoder.nextVirtualSubstream();
    encoder.waitForVirtualSubstream(0);
    dispatch(3);
    encoder.endVirtualSubstream();
    const std::vector<uint32_t> words = finish();
    // Concurrent launches that nothing orders share phase 0; the dependent one follows the phase's barrier.
    const std::vector<uint32_t> expected{kBarrier, kLaunch + 1, kLaunch + 2, kBarrier, kLaunch + 3, kBarrier};
    const auto found = std::ranges::search(words, expected);
    EXPECT_FALSE(found.empty()) << testing::PrintToString(words);
}

TEST_F(ComputeSubstreams, AFullResourceListSplitsTheSectionAndLosesNoLaunch) {
    shrinkResourceList(40);
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    std::vector<Ref<NVXBuffer>> inputs;
    NVXComputeCommandEncoder& encoder = begin(2);
    encoder.beginVirtualSubstream();
    constexpr uint32_t kDispatches = 60;
    uint64_t expectedNumber = 0;
    for (uint32_t i = 1; i <= kDispatches; ++i) {
        inputs.push_back(newBuffer());
        _encoder->setBuffer(inputs.back().get(), 0, 0);
        dispatch(i);
        if (i % 10 == 0) {
            EXPECT_EQ(encoder.nextVirtualSubstream(), ++expectedNumber);
        }
    }
    encoder.endVirtualSubstream();
    const std::vector<uint32_t> words = finish();
    std::vector<uint32_t> launches;
    for (const uint32_t word : words) {
        if (word > kLaunch && word <= kLaunch + kDispatches) launches.push_back(word - kLaunch);
    }
    EXPECT_GT(commands, 2u);
    // Each launch once; those of one virtual substream in their order, whichever command replays them.
    ASSERT_EQ(launches.size(), kDispatches);
    std::vector<size_t> place(kDispatches + 1, 0);
    for (size_t at = 0; at < launches.size(); ++at) place[launches[at]] = at + 1;
    for (uint32_t i = 1; i <= kDispatches; ++i) {
        EXPECT_NE(place[i], 0u) << i;
        if (i % 10 != 1) {
            EXPECT_GT(place[i], place[i - 1]) << i;
        }
    }
}

// A list that is full as the next virtual substream begins splits the section there: what was recorded is replayed in
// the old command, and the one begun carries the number of the one before. A wait for that one has nothing left to
// wait for, and is no misuse: the work it waits for has run.
TEST_F(ComputeSubstreams, AWaitAfterASplitAtTheNextVirtualSubstreamIsNoMisuse) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    for (const auto& [substreams, type] : {std::pair{2u, NVXDispatchType::Serial},
                                           {0u, NVXDispatchType::Serial},
                                           {2u, NVXDispatchType::Concurrent},
                                           {0u, NVXDispatchType::Concurrent}}) {
        size_t splits = 0;
        for (uint32_t entries = 20; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << substreams << " substreams, " << entries << " entries");
            shrinkResourceList(entries);
            _commandBuffer = queue()->commandBuffer();
            std::vector<Ref<NVXBuffer>> inputs;
            NVXComputeCommandEncoder& encoder = begin(substreams, type);
            const auto [first, second] = beginNextOnAFullList(encoder, inputs);
            encoder.waitForVirtualSubstream(first);
            dispatch(11);
            encoder.endVirtualSubstream();
            const std::vector<uint32_t> words = finish();
            if (second != first) continue;
            ++splits;
            EXPECT_THAT(Platform::takeRecordedEvents().failureReports, testing::IsEmpty());
            std::vector<uint32_t> launches;
            for (const uint32_t word : words) {
                if (word > kLaunch && word <= kLaunch + 11) launches.push_back(word - kLaunch);
            }
            EXPECT_EQ(launches.back(), 11u);
            EXPECT_EQ(launches.size(), 11u);
        }
        EXPECT_GT(splits, 0u) << substreams
                              << " substreams: no list size split the section at the next virtual substream";
    }
}

// The one begun at such a split goes on carrying that number through the splits after it, until the next one begins:
// a wait for it stays a correct call, with nothing left to wait for, and one from the next for its own number stays
// misuse. A split that the caller asks for changes neither. The first of a later section, which takes the same number,
// waits for itself, which is misuse.
TEST_F(ComputeSubstreams, AWaitForTheNumberASplitReplayedIsJudgedAlikeAfterALaterSplit) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    enum class Waiter { TheOneBegunAtTheSplit, TheNext, TheFirstOfTheNextSection };
    for (const Waiter waiter : {Waiter::TheOneBegunAtTheSplit, Waiter::TheNext, Waiter::TheFirstOfTheNextSection}) {
        size_t splits = 0;
        for (uint32_t entries = 20; entries <= 60; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries, waiter " << int(waiter));
            shrinkResourceList(entries);
            _commandBuffer = queue()->commandBuffer();
            std::vector<Ref<NVXBuffer>> inputs;
            NVXComputeCommandEncoder& encoder = begin(2);
            const auto [first, second] = beginNextOnAFullList(encoder, inputs);
            uint64_t awaited = first;
            if (waiter == Waiter::TheNext) awaited = encoder.nextVirtualSubstream();
            if (waiter == Waiter::TheFirstOfTheNextSection) {
                encoder.endVirtualSubstream();
                encoder.beginVirtualSubstream();
            }
            encoder.insertSplit();
            encoder.waitForVirtualSubstream(awaited);
            dispatch(11);
            encoder.endVirtualSubstream();
            encoder.endEncoding();
            commit(_commandBuffer);
            const Platform::RecordedEvents events = Platform::takeRecordedEvents();
            if (second != first) continue;
            ++splits;
            if (waiter != Waiter::TheOneBegunAtTheSplit) {
                ASSERT_EQ(events.failureReports.size(), 1u);
                EXPECT_EQ(events.failureReports[0].message,
                          "a virtual substream waits only for one begun before it; the call is ignored");
            } else {
                EXPECT_THAT(events.failureReports, testing::IsEmpty());
            }
        }
        EXPECT_GT(splits, 0u) << "no list size split the section at the next virtual substream";
    }
    shrinkResourceList(512);
}

// A wait for one begun before is a correct call however often the section was split since, and one for itself or for
// one not begun yet is misuse, reported once, whichever split came between.
TEST_F(ComputeSubstreams, AWaitIsJudgedByWhatWasBegunBeforeItWhateverTheSplits) {
    constexpr const char* kMisuse = "a virtual substream waits only for one begun before it; the call is ignored";
    for (const uint32_t splits : {0u, 1u, 2u}) {
        // Number 1 is the current one, number 0 the one before it.
        for (const auto& [awaited, misuse] : {std::pair{0u, false}, {1u, true}, {2u, true}}) {
            SCOPED_TRACE(testing::Message() << splits << " splits, a wait for " << awaited);
            _commandBuffer = queue()->commandBuffer();
            Platform::startRecordingEvents();
            NVXComputeCommandEncoder& encoder = begin(2);
            encoder.beginVirtualSubstream();
            dispatch(1);
            ASSERT_EQ(encoder.nextVirtualSubstream(), 1u);
            dispatch(2);
            for (uint32_t i = 0; i < splits; ++i) encoder.insertSplit();
            encoder.waitForVirtualSubstream(awaited);
            dispatch(3);
            encoder.endVirtualSubstream();
            encoder.endEncoding();
            commit(_commandBuffer);
            const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
            ASSERT_EQ(reports.size(), misuse ? 1u : 0u);
            if (misuse) {
                EXPECT_EQ(reports[0].message, kMisuse);
            }
        }
    }
}

// After such a split a later virtual substream that waits for that number waits for the one that carries it now, which
// holds the work given after the split: the wait keeps its dependency, and the later one's work runs a phase after it.
TEST_F(ComputeSubstreams, AWaitForTheNumberASplitReplayedOrdersTheWorkAfterTheSplit) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    size_t splits = 0;
    for (uint32_t entries = 20; entries <= 60; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        NVXComputeCommandEncoder& encoder = begin(2, NVXDispatchType::Concurrent);
        const auto [first, second] = beginNextOnAFullList(encoder, inputs);
        dispatch(11);
        const uint64_t third = encoder.nextVirtualSubstream();
        encoder.waitForVirtualSubstream(first);
        dispatch(12);
        encoder.endVirtualSubstream();
        const std::vector<uint32_t> words = finish();
        if (second != first) continue;
        ++splits;
        EXPECT_EQ(third, first + 1);
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports, testing::IsEmpty());
        const auto eleventh = std::ranges::find(words, kLaunch + 11);
        const auto twelfth = std::ranges::find(words, kLaunch + 12);
        ASSERT_LT(eleventh, twelfth);
        // The end of the phase that ran the eleventh: substream 1's barrier follows its selection.
        EXPECT_NE(std::find(eleventh, twelfth, 0xA0000002u), twelfth);
    }
    EXPECT_GT(splits, 0u) << "no list size split the section at the next virtual substream";
}

// The virtual substream begun at a split is a fresh one, as it is without the split: its work goes to substream 0
// until it selects another, whatever the one before it selected.
TEST_F(ComputeSubstreams, TheVirtualSubstreamBegunAtASplitStartsOnTheFirstSubstream) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    size_t splits = 0;
    for (uint32_t entries = 20; entries <= 60; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.beginVirtualSubstream();
        encoder.setSubstream(1);
        for (uint32_t i = 1; i <= 10; ++i) {
            inputs.push_back(newBuffer());
            encoder.setBuffer(inputs.back().get(), 0, 0);
            dispatch(i);
        }
        inputs.push_back(newBuffer());
        encoder.useResource(inputs.back().get(), NVXResourceUsage::Read);
        // The section's first virtual substream is number 0; without a split the next is number 1.
        const bool split = encoder.nextVirtualSubstream() == 0;
        dispatch(11);
        encoder.endVirtualSubstream();
        const std::vector<uint32_t> words = finish();
        if (split) ++splits;
        uint32_t selected = ~0u;
        std::vector<uint32_t> substreams(12, ~0u);
        for (const uint32_t word : words) {
            if (word == kSelect0 || word == kSelect1) selected = word - kSelect0;
            if (word == kLeave || word == 0x40000000) selected = ~0u;
            if (word > kLaunch && word <= kLaunch + 11) substreams[word - kLaunch] = selected;
        }
        for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(substreams[i], 1u) << "launch " << i;
        EXPECT_EQ(substreams[11], 0u) << (split ? "begun at a split" : "begun without a split");
    }
    EXPECT_GT(splits, 0u) << "no list size split the section at the next virtual substream";
    shrinkResourceList(512);
}

// A split that finds no room for the section loses it with its command, and the split after that opens it again: the
// virtual substream begun at the first split is still a fresh one, on substream 0, and a wait for the number that it
// carries is still a correct call with nothing left to wait for.
TEST_F(ComputeSubstreams, TheVirtualSubstreamBegunAtASplitIntoALostSectionStartsOnTheFirstSubstream) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    size_t lostAtTheSplit = 0;
    for (uint64_t bytesFree = 64; bytesFree <= 2048; bytesFree += 4) {
        SCOPED_TRACE(testing::Message() << bytesFree << " bytes free in the first replay buffer");
        shrinkResourceList(21);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        narrowPoolClassBuffer(uint32_t(Pool::SubstreamReplay), bytesFree);
        failPoolClassBuffer(uint32_t(Pool::SubstreamReplay), 2, 1000);
        Platform::startRecordingEvents();
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.beginVirtualSubstream();
        encoder.setSubstream(1);
        for (uint32_t i = 1; i <= 10; ++i) {
            inputs.push_back(newBuffer());
            encoder.setBuffer(inputs.back().get(), 0, 0);
            dispatch(i);
        }
        inputs.push_back(newBuffer());
        encoder.useResource(inputs.back().get(), NVXResourceUsage::Read);
        const bool split = encoder.nextVirtualSubstream() == 0;
        encoder.waitForVirtualSubstream(0);
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        encoder.insertSplit();
        dispatch(11);
        encoder.endVirtualSubstream();
        encoder.endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);
        const Platform::RecordedEvents events = Platform::takeRecordedEvents();
        // The substream that each launch that runs is placed on, by the select word before it.
        uint32_t selected = ~0u;
        std::vector<uint32_t> substreams(12, ~0u);
        bool skipped = false;
        for (const Testing::Command& command : submission.commands) {
            skipped |= command.isSkipped;
            if (command.isSkipped) continue;
            for (size_t r = 0; r < command.stream.records.size(); ++r) {
                for (const uint32_t word : command.stream.records[r].words) {
                    if (word == kSelect0 || word == kSelect1) selected = word - kSelect0;
                    if (word == kLeave || word == 0x40000000) selected = ~0u;
                }
                for (const Testing::Launch& launch : command.stream.launches)
                    if (launch.record == r && launch.grid[0] / 32 <= 11) substreams[launch.grid[0] / 32] = selected;
            }
        }
        const bool reportsSkip = std::ranges::any_of(events.log, [](const Platform::LogLine& line) {
            return line.text.find("the command is skipped") != std::string::npos;
        });
        // Only the command that the split opened is lost: what came before the split ran.
        if (!split || !reportsSkip || substreams[10] == ~0u) continue;
        ++lostAtTheSplit;
        EXPECT_TRUE(skipped);
        EXPECT_THAT(events.failureReports, testing::IsEmpty());
        for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(substreams[i], 1u) << "launch " << i;
        EXPECT_EQ(substreams[11], 0u);
    }
    EXPECT_GT(lostAtTheSplit, 0u) << "no split at the next virtual substream lost its section";
    shrinkResourceList(512);
}

// A section inside a block cannot split, as its block cannot: a full list fails the nest, and the next virtual
// substream is begun all the same, under a number of its own. A wait from it for the one before is a correct call.
TEST_F(ComputeSubstreams, TheNextVirtualSubstreamInANestThatCannotSplitTakesANumberOfItsOwn) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const Ref<NVXBuffer> condition = newBuffer();
    size_t full = 0;
    for (uint32_t entries = 20; entries <= 60; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.encodeStartIf(condition.get(), 0, 2, 1);
        const auto [first, second] = beginNextOnAFullList(encoder, inputs);
        encoder.waitForVirtualSubstream(first);
        dispatch(11);
        encoder.endVirtualSubstream();
        const bool succeeded = encoder.encodeEndIf();
        encoder.endEncoding();
        commit(_commandBuffer);
        const Platform::RecordedEvents events = Platform::takeRecordedEvents();
        EXPECT_EQ(second, first + 1);
        EXPECT_THAT(events.failureReports, testing::IsEmpty());
        if (!succeeded) ++full;
    }
    EXPECT_GT(full, 0u) << "no list size filled the list inside the nest";
    shrinkResourceList(512);
}

// A list so small that the commands opened for the section are lost as they open: the pass then cannot split at the
// next virtual substream, which is begun under a number of its own, and a wait from it for the one before is a correct
// call. Only a split, which begins a command, gives the one begun the number of the one before.
TEST_F(ComputeSubstreams, TheNextVirtualSubstreamWhereFreshCommandsAreLostTakesANumberOfItsOwn) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    for (uint32_t entries = 1; entries <= 30; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        NVXComputeCommandEncoder& encoder = begin(2);
        Platform::startRecordingEvents();
        encoder.beginVirtualSubstream();
        for (uint32_t i = 1; i <= 2; ++i) {
            inputs.push_back(newBuffer());
            encoder.setBuffer(inputs.back().get(), 0, 0);
            dispatch(i);
        }
        constexpr size_t kNext = 8;
        size_t carried = 0;
        uint64_t before = 0;
        for (size_t i = 0; i < kNext; ++i) {
            const uint64_t begun = encoder.nextVirtualSubstream();
            EXPECT_TRUE(begun == before || begun == before + 1) << begun << " after " << before;
            if (begun == before) ++carried;
            encoder.waitForVirtualSubstream(before);
            for (const auto& report : Platform::takeRecordedEvents().failureReports)
                EXPECT_THAT(report.message, testing::Not(testing::HasSubstr("begun before")));
            before = begun;
        }
        encoder.endVirtualSubstream();
        encoder.endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);
        Platform::takeRecordedEvents();
        EXPECT_LT(carried, submission.commands.size()) << "more numbers carried than splits";
    }
    shrinkResourceList(512);
}

class ComputeSubstreamsOnSeveralL2s : public ComputeSubstreams {
protected:
    void SetUp() override { setUpOn(NVXFamilyMember::W9B); }
};

TEST_F(ComputeSubstreams, CacheControlCallsWriteTheirWordsForOneL2) { expectCacheControlWords(false); }

TEST_F(ComputeSubstreamsOnSeveralL2s, CacheControlCallsWriteTheirWordsForSeveralL2s) { expectCacheControlWords(true); }

// Cache-control words inside a section run where they were given among the launches of their virtual substream: they
// are replayed with them.
TEST_F(ComputeSubstreamsOnSeveralL2s, ControlWordsOfAVirtualSubstreamAreReplayedInTheirPlace) {
    constexpr uint32_t kWaitFlush = 0x60000080, kFlush = 0x60000054;
    for (const bool inSection : {false, true}) {
        SCOPED_TRACE(inSection);
        _commandBuffer = queue()->commandBuffer();
        NVXComputeCommandEncoder& encoder = begin(2);
        if (inSection) encoder.beginVirtualSubstream();
        dispatch(1);
        encoder.dispatchWaitFlush();
        encoder.dispatchFlushOnly();
        dispatch(2);
        if (inSection) encoder.endVirtualSubstream();
        const std::vector<uint32_t> words = finish();

        std::vector<uint32_t> given;
        for (const uint32_t word : words) {
            if (word == kLaunch + 1 || word == kLaunch + 2 || word == kWaitFlush || word == kFlush)
                given.push_back(word);
        }
        EXPECT_EQ(given, (std::vector<uint32_t>{kLaunch + 1, kWaitFlush, kFlush, kLaunch + 2}))
            << testing::PrintToString(words);
    }
}

// There, substreams take their signals and barriers in three steps, and a pass without them the barrier that flushes
// the L2 caches.
TEST_F(ComputeSubstreamsOnSeveralL2s, SignalsAndBarriersTakeTheirLongForms) {
    constexpr uint32_t kFlushL2s = 0x600000D4, kInvalidateL2s = 0x60000088;
    {
        SCOPED_TRACE("with substreams");
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.signalProgress(1);
        encoder.beginVirtualSubstream();
        dispatch(1);
        encoder.endVirtualSubstream();
        const std::vector<uint32_t> words = finish();
        const auto concat = [](std::initializer_list<std::vector<uint32_t>> parts) {
            std::vector<uint32_t> joined;
            for (const std::vector<uint32_t>& part : parts) joined.insert(joined.end(), part.begin(), part.end());
            return joined;
        };
        // A barrier in three steps, whose last word may also signal.
        const auto stepped = [&](uint32_t last) { return std::vector<uint32_t>{kFlushL2s, kInvalidateL2s, last}; };
        const std::vector<uint32_t> signal = stepped(0x60200020);
        const std::vector<uint32_t> sectionBegin =
            concat({{kSelect0}, stepped(0x60000120), {kSelect1}, stepped(0x60000120), {kLeave, kJoin}});
        const std::vector<uint32_t> phase =
            concat({{kSelect0, kLaunch + 1, kSelect0}, stepped(0x60200120), {kSelect1}, stepped(0x60000120)});
        const std::vector<uint32_t> expected = concat({signal, sectionBegin, phase, {kLeave, kJoin, kSelect0}});
        EXPECT_FALSE(std::ranges::search(words, expected).empty()) << testing::PrintToString(words);
    }
    {
        SCOPED_TRACE("without substreams");
        _commandBuffer = queue()->commandBuffer();
        NVXComputeCommandEncoder& encoder = begin(0, NVXDispatchType::Concurrent);
        encoder.beginVirtualSubstream();
        dispatch(1);
        encoder.endVirtualSubstream();
        const std::vector<uint32_t> words = finish();
        const std::vector<uint32_t> expected{0x6000017C, kLaunch + 1, 0x6000017C};
        EXPECT_FALSE(std::ranges::search(words, expected).empty()) << testing::PrintToString(words);
    }
}

// A short resource list restarts the pass inside the section, between a launch and its word or in the middle of the
// word's own room: whatever command the word lands in, it is replayed there, and none is lost but with a skipped
// command.
// With several non-coherent L2 caches the barriers around a predicate are the long single word, on substream 0 and
// off it.
TEST_F(ComputeSubstreamsOnSeveralL2s, ThePredicateOfABlockIsFencedByTheLongBarrier) {
    constexpr uint32_t kPredicate = kLaunch, kLongBarrier = 0x6000017C;
    const Ref<NVXBuffer> condition = newBuffer();
    for (const uint32_t substream : {0u, 1u}) {
        SCOPED_TRACE(substream);
        _commandBuffer = queue()->commandBuffer();
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.setSubstream(substream);
        encoder.encodeStartIf(condition.get(), 0, 2, 1);
        dispatch(2);
        EXPECT_TRUE(encoder.encodeEndIf());
        const std::vector<uint32_t> words = finish();
        // The selection, then the predicate between its barriers; off substream 0 it leaves the substreams first.
        std::vector<uint32_t> opening{kSelect0, kLongBarrier, kPredicate, kLongBarrier};
        if (substream == 1) opening = {kSelect1, kLeave, kLongBarrier, kPredicate, kLongBarrier};
        ASSERT_GE(words.size(), opening.size());
        EXPECT_EQ(std::vector(words.begin(), words.begin() + ptrdiff_t(opening.size())), opening);
    }
}

TEST_F(ComputeSubstreams, ControlWordsOfAVirtualSubstreamSurviveItsRestarts) {
    constexpr uint32_t kWaitFlush = 0x60000080, kDispatches = 30;
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.beginVirtualSubstream();
        for (uint32_t i = 1; i <= kDispatches; ++i) {
            inputs.push_back(newBuffer());
            _encoder->setBuffer(inputs.back().get(), 0, 0);
            dispatch(i);
            encoder.dispatchWaitFlush();
            if (i % 7 == 0) encoder.nextVirtualSubstream();
        }
        encoder.endVirtualSubstream();
        _encoder->endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t flushes = 0, skipped = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++skipped;
                continue;
            }
            for (const Testing::StreamRecord& record : command.stream.records)
                flushes += std::ranges::count(record.words, kWaitFlush);
        }
        if (skipped == 0) {
            EXPECT_EQ(flushes, kDispatches);
        }
    }
}

// Resources declared for the whole encoder are listed again in every command that a restart opens. When they leave
// no room there, the section still goes on in the new command: the caller's later calls find it open, and whatever
// is lost is lost only with a skipped command.
TEST_F(ComputeSubstreams, ASectionStaysOpenWhenTheResumedCommandHasNoRoom) {
    constexpr uint32_t kDeclared = 6, kDispatches = 24;
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(entries);
        Platform::startRecordingEvents();
        shrinkResourceList(entries);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> declared, inputs;
        std::vector<NVXResource*> used;
        for (uint32_t i = 0; i < kDeclared; ++i) {
            declared.push_back(newBuffer());
            used.push_back(declared.back().get());
        }
        NVXComputeCommandEncoder& encoder = begin(2);
        encoder.useResources(used, NVXResourceUsage::Read);
        encoder.beginVirtualSubstream();
        for (uint32_t i = 1; i <= kDispatches; ++i) {
            inputs.push_back(newBuffer());
            _encoder->setBuffer(inputs.back().get(), 0, 0);
            dispatch(i);
            if (i % 5 == 0) encoder.nextVirtualSubstream();
        }
        encoder.endVirtualSubstream();
        _encoder->endEncoding();
        const Testing::Submission submission = commit(_commandBuffer);

        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const auto& report : Platform::takeRecordedEvents().failureReports)
            ADD_FAILURE() << report.method << ": " << report.message;
        size_t launches = 0, skipped = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++skipped;
                continue;
            }
            launches += command.stream.launches.size();
        }
        if (skipped == 0) {
            EXPECT_EQ(launches, kDispatches);
        }
    }
}

// A section that the resource list splits goes on in each new command on the substreams its virtual substreams were
// given, and the pass returns to the substream selected before the section once it ends, in whichever command.
TEST_F(ComputeSubstreams, ASplitSectionReturnsToTheSubstreamSelectedBeforeIt) {
    _kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(int(type));
        shrinkResourceList(40);
        _commandBuffer = queue()->commandBuffer();
        std::vector<Ref<NVXBuffer>> inputs;
        const auto dispatchReading = [&](uint32_t width) {
            inputs.push_back(newBuffer());
            _encoder->setBuffer(inputs.back().get(), 0, 0);
            dispatch(width);
        };
        NVXComputeCommandEncoder& encoder = begin(2, type);
        encoder.setSubstream(1);
        dispatch(100);
        encoder.beginVirtualSubstream();
        encoder.setSubstream(0);
        for (uint32_t i = 1; i <= 30; ++i) dispatchReading(i);
        encoder.nextVirtualSubstream();
        encoder.setSubstream(1);
        for (uint32_t i = 31; i <= 40; ++i) dispatchReading(i);
        encoder.endVirtualSubstream();
        dispatch(99);
        const std::vector<uint32_t> words = finish();
        EXPECT_EQ(commands, 2u);
        // Each launch on the substream selected last in its command; a command starts with none selected.
        std::vector<uint32_t> substreams(101, ~0u);
        uint32_t selected = ~0u;
        for (const uint32_t word : words) {
            if (word == kSelect0 || word == kSelect1) selected = word - kSelect0;
            if (word == kLeave || word == 0x40000000) selected = ~0u;
            if (word > kLaunch && word <= kLaunch + 100) substreams[word - kLaunch] = selected;
        }
        for (uint32_t i = 1; i <= 40; ++i) EXPECT_EQ(substreams[i], i <= 30 ? 0u : 1u) << "launch " << i;
        EXPECT_EQ(substreams[100], 1u);
        EXPECT_EQ(substreams[99], 1u) << "the substream selected before the section";
    }
    shrinkResourceList(512);
}
}  // namespace
}  // namespace ZVK
