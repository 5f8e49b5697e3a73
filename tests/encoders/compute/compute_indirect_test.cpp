#include "tests/encoders/compute/compute_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "device/core/zvka_device.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "pipelines/zvka_compute_pipeline.h"

namespace ZVK {
namespace {

using Testing::RecordKind;
using Testing::Size3;

class ComputeIndirect : public Testing::ComputeFixture {
protected:
    // The buffers that each shaping kernel of a submission reads, with the command that holds the kernel. Its
    // parameter block is one of them: the first entry names the arguments of a dispatch.
    template <class Visit>
    static void forEachShapingBuffer(const Testing::Submission& submission, Visit&& visit) {
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches) {
                if (launch.indirectAddress || launch.grid != Size3{96, 1, 1}) continue;
                const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
                ASSERT_TRUE(program);
                for (const auto& [reg, value] : program->uniforms) {
                    const std::optional<uint64_t> pair = program->pairAt(reg);
                    if (pair && command.usageOf(*pair)) visit(command, *pair);
                }
            }
        }
    }
    // Places in GPU order, among the launches of one command, of the last direct dispatch that is no shaping kernel
    // (the writer of the arguments), of the last shaping kernel whose first entry names the arguments, and of the last
    // shaped dispatch.
    struct Places {
        std::optional<size_t> writer, shaping, shaped;
    };
    static Places placesIn(const Testing::Submission& submission, size_t commandIndex, uint64_t arguments) {
        const Testing::Command& command = submission.commands.at(commandIndex);
        Places places;
        for (size_t i = 0; i < command.stream.launches.size(); ++i) {
            const Testing::Launch& launch = command.stream.launches[i];
            if (launch.indirectAddress) {
                places.shaped = i;
            } else if (launch.grid != Size3{96, 1, 1}) {
                places.writer = i;
            } else {
                const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
                if (!program) {
                    ADD_FAILURE() << "a shaping kernel without its state-load program";
                    continue;
                }
                for (const auto& [reg, value] : program->uniforms) {
                    const std::optional<uint64_t> pair = program->pairAt(reg);
                    if (pair && command.usageOf(*pair) && submission.read(*pair, 8).at<uint64_t>(0) == arguments)
                        places.shaping = i;
                }
            }
        }
        return places;
    }
    // A shaping kernel that runs is followed by an indirect dispatch, before the next kernel and before the end of its
    // command: one that no dispatch joined is passed over.
    static void expectEveryShapingKernelJoined(const Testing::Submission& submission) {
        for (size_t c = 0; c < submission.commands.size(); ++c) {
            const Testing::Command& command = submission.commands[c];
            if (command.isSkipped) continue;
            bool waiting = false;
            for (const Testing::Launch& launch : command.stream.launches) {
                const bool isKernel = !launch.indirectAddress && launch.grid == Size3{96, 1, 1};
                EXPECT_FALSE(waiting && isKernel) << "command " << c << ": a kernel that no dispatch joined";
                if (isKernel) waiting = true;
                if (launch.indirectAddress) waiting = false;
            }
            EXPECT_FALSE(waiting) << "command " << c << " ends with a kernel that no dispatch joined";
        }
    }
};

TEST_F(ComputeIndirect, AnIneligibleKernelReadsTheApplicationsArguments) {
    const auto kernel = pipeline();
    const auto arguments = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 64, {8, 4, 2});
    encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 128);
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].indirectAddress, arguments->gpuAddress() + 64);
    EXPECT_EQ(launches[0].threadgroup, (Size3{8, 4, 2}));
    EXPECT_EQ(launches[1].indirectAddress, arguments->gpuAddress() + 128);
    EXPECT_EQ(launches[1].threadgroup, (Size3{}));
    EXPECT_EQ(submission.commands[0].usageOf(arguments->gpuAddress()), 1u);
}

TEST_F(ComputeIndirect, ASerialEligibleDispatchIsPrecededByItsOwnShapingKernel) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    for (int i = 0; i < 2; ++i) encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, {4, 4, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    const auto launches = submission.launches();
    ASSERT_EQ(launches.size(), 4u);
    for (size_t i : {0, 2}) {
        EXPECT_EQ(launches[i].grid, (Size3{96, 1, 1}));
        EXPECT_EQ(launches[i].threadgroup, (Size3{32, 1, 1}));
        // The kernel's own dispatch reads the record that the shaping kernel writes.
        const Testing::Launch& user = launches[i + 1];
        EXPECT_NE(user.indirectAddress, 0u);
        EXPECT_NE(user.indirectAddress, arguments->gpuAddress());
        EXPECT_EQ(user.threadgroup, (Size3{}));
    }
    EXPECT_NE(launches[1].indirectAddress, launches[3].indirectAddress);
    EXPECT_EQ(submission.commands[0].usageOf(arguments->gpuAddress()), 1u);
}

TEST_F(ComputeIndirect, ConcurrentEligibleDispatchesShareOneShapingKernelUntilABarrier) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
    encoder->setComputePipelineState(kernel.get());
    for (int i = 0; i < 97; ++i) encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0);
    encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
    encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);

    size_t shaping = 0, user = 0;
    for (const Testing::Launch& launch : submission.launches()) (launch.indirectAddress ? user : shaping) += 1;
    EXPECT_EQ(user, 97u);
    EXPECT_EQ(shaping, 2u) << "the batches after the two barriers are left empty, and so neutralised";
}

// A barrier orders the shaping of later dispatches behind the work before it, also when it lies in a section of
// virtual substreams, whose launches run where the section closes.
TEST_F(ComputeIndirect, ADispatchAfterABarrierIsShapedBehindTheWorkBeforeIt) {
    const auto writer = pipeline({.name = "w", .buffers = {{.index = 0, .written = true}}});
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    for (const bool inSection : {false, true}) {
        SCOPED_TRACE(inSection ? "barrier inside a section" : "no section");
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(writer.get());
        encoder->setBuffer(arguments.get(), 0, 0);
        if (inSection) encoder->beginVirtualSubstream();
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
        if (inSection) encoder->endVirtualSubstream();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Places places = placesIn(submission, 0, arguments->gpuAddress());
        ASSERT_TRUE(places.writer && places.shaping && places.shaped);
        EXPECT_LT(*places.writer, *places.shaping) << "the arguments are shaped before the dispatch that writes them";
        EXPECT_LT(*places.shaping, *places.shaped);
    }
}

// A word of the encoder's own that orders what follows behind what came before ends the batch as a barrier does: the
// dispatch after it is shaped by a kernel of a new batch behind the word, not by the one that ran at the pass's begin,
// ahead of the work that writes its arguments. The dispatch before the word keeps the first batch.
TEST_F(ComputeIndirect, ADispatchAfterAnOrderingWordIsShapedBehindTheWorkBeforeIt) {
    const auto writer = pipeline({.name = "w", .buffers = {{.index = 0, .written = true}}});
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto early = newBuffer();
    const auto arguments = newBuffer();
    const std::pair<const char*, void (*)(NVXComputeCommandEncoder&)> words[] = {
        {"wait and flush", [](NVXComputeCommandEncoder& e) { e.dispatchWaitFlush(); }},
        {"flush and invalidate", [](NVXComputeCommandEncoder& e) { e.dispatchFlushInvalidate(); }},
        {"flush only", [](NVXComputeCommandEncoder& e) { e.dispatchFlushOnly(); }},
        {"invalidate only", [](NVXComputeCommandEncoder& e) { e.dispatchInvalidateOnly(); }},
        {"fence only", [](NVXComputeCommandEncoder& e) { e.dispatchFenceOnly(); }},
        {"reinterpretation flush",
         [](NVXComputeCommandEncoder& e) { e.insertCompressedTextureReinterpretationFlush(); }},
    };
    for (const auto& [name, write] : words) {
        SCOPED_TRACE(name);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadsWithIndirectBuffer(early.get(), 0);
        encoder->setComputePipelineState(writer.get());
        encoder->setBuffer(arguments.get(), 0, 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        write(*encoder);
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        size_t shaping = 0;
        for (const Testing::Launch& launch : submission.launches())
            shaping += !launch.indirectAddress && launch.grid == Size3{96, 1, 1} ? 1 : 0;
        EXPECT_EQ(shaping, 2u) << "one batch before the word and one behind it";
        const Places places = placesIn(submission, 0, arguments->gpuAddress());
        ASSERT_TRUE(places.writer && places.shaping && places.shaped);
        EXPECT_LT(*places.writer, *places.shaping) << "the arguments are shaped before the dispatch that writes them";
        EXPECT_LT(*places.shaping, *places.shaped);
        expectEveryShapingKernelJoined(submission);
    }
}

// Each entry tells the shaping kernel where the arguments and the record lie, the shape that the application gave (none
// for the threads form), the kernel's limits and the form.
TEST_F(ComputeIndirect, AShapingEntryCarriesTheDispatchsShapeLimitsAndForm) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    const auto commandBuffer = queue()->commandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
    const uint32_t cores = context.common.device.gpu().coreCount;
    const uint32_t secondLimit = context.pipeline()->getComputeVariant().kernel().registerLimitedThreads;
    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 16, {8, 4, 2});
    encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 32);
    encoder->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());

    struct Expected {
        uint64_t arguments;
        std::array<uint16_t, 3> threadgroup;
        uint8_t form;
    };
    const Expected expected[] = {{arguments->gpuAddress() + 16, {8, 4, 2}, 0}, {arguments->gpuAddress() + 32, {}, 1}};
    size_t found = 0, counted = 0;
    forEachShapingBuffer(submission, [&](const Testing::Command&, uint64_t address) {
        // A serial dispatch's kernel shapes one entry, as its count says.
        if (submission.read(address, sizeof(uint16_t)).at<uint16_t>(0) == 1) ++counted;
        const auto entry = submission.read(address, 48);
        for (const Expected& want : expected) {
            if (entry.at<uint64_t>(0) != want.arguments) continue;
            ++found;
            EXPECT_NE(entry.at<uint64_t>(8), 0u);
            EXPECT_EQ(entry.at<uint16_t>(28), want.threadgroup[0]);
            EXPECT_EQ(entry.at<uint16_t>(30), want.threadgroup[1]);
            EXPECT_EQ(entry.at<uint16_t>(32), want.threadgroup[2]);
            EXPECT_EQ(entry.at<uint16_t>(34), static_cast<uint16_t>(kernel->maxTotalThreadsPerThreadgroup()));
            EXPECT_EQ(entry.at<uint16_t>(36), static_cast<uint16_t>(secondLimit));
            EXPECT_EQ(entry.at<uint16_t>(38), 96u);
            EXPECT_EQ(entry.at<uint16_t>(40), static_cast<uint16_t>(96 * cores));
            EXPECT_EQ(entry.at<uint8_t>(44), want.form);
        }
    });
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(counted, 2u);
}

// The entry's limit is a 16-bit field. A declared limit that does not fit reaches the shaping kernel as the largest
// that does, never as its low bits (65536 would read as 0, which no threadgroup fits).
TEST_F(ComputeIndirect, AShapingEntrysLimitSaturatesAtItsWidth) {
    const std::pair<uint32_t, uint16_t> cases[] = {{1024, 1024}, {65535, 65535}, {65536, 0xFFFF}, {100000, 0xFFFF}};
    for (const auto& [declared, expected] : cases) {
        SCOPED_TRACE(declared);
        const auto kernel = pipeline(
            {.name = "k", .maxTotalThreadsPerThreadgroup = declared, .allowsThreadgroupSizeOptimization = true});
        ASSERT_TRUE(kernel);
        ASSERT_EQ(kernel->maxTotalThreadsPerThreadgroup(), declared);
        const auto arguments = newBuffer();
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 16, {8, 4, 2});
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t found = 0;
        forEachShapingBuffer(submission, [&](const Testing::Command&, uint64_t address) {
            const auto entry = submission.read(address, 48);
            if (entry.at<uint64_t>(0) != arguments->gpuAddress() + 16) return;
            ++found;
            EXPECT_EQ(entry.at<uint16_t>(34), expected);
        });
        EXPECT_EQ(found, 1u);
    }
}

// The shaping kernel reads the application's arguments through its parameter block and writes the record that the
// dispatch then reads. Both must be listed in the command that holds the shaping kernel, whatever the restarts of a
// short resource list.
TEST_F(ComputeIndirect, TheShapingKernelsArgumentsAndRecordAreListedInItsCommand) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t entries = 1; entries <= 64; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << "concurrent " << (type == NVXDispatchType::Concurrent) << ", entries " << entries);
            shrinkResourceList(entries);
            std::vector<Ref<NVXBuffer>> arguments;
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            encoder->setComputePipelineState(kernel.get());
            for (int i = 0; i < 24; ++i) {
                arguments.push_back(newBuffer());
                encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
            }
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            std::set<uint64_t> argumentAddresses;
            for (const auto& buffer : arguments) argumentAddresses.insert(buffer->gpuAddress());
            forEachShapingBuffer(submission, [&](const Testing::Command& command, uint64_t address) {
                const uint64_t named = submission.read(address, 8).at<uint64_t>(0);
                if (!argumentAddresses.contains(named)) return;
                EXPECT_EQ(command.usageOf(named), 1u) << "the arguments the shaping kernel reads";
                const uint64_t improved = submission.read(address + 8, 8).at<uint64_t>(0);
                EXPECT_TRUE(command.usageOf(improved)) << "the record the shaping kernel writes";
            });
            // A dispatch that the list sends to a new command is shaped there, as every other one.
            for (const Testing::Launch& launch : submission.launches())
                EXPECT_FALSE(argumentAddresses.contains(launch.indirectAddress)) << "a dispatch left unshaped";
        }
    }
}

// A list that holds a command's own entries and no dispatch's loses every dispatch. The first is moved to a fresh
// command, which finds no room for it either; the pass then moves no more, as each fresh command would open as full
// for a dispatch of the kind, and the rest are lost in that command, which is skipped and reported once, whether a
// shaping kernel serves each dispatch or a batch of them. The command left behind holds at most a shaping kernel that
// no dispatch joined, and is skipped as empty: no command runs, and each skipped one hands the first-command mark on.
TEST_F(ComputeIndirect, ADispatchThatFindsNoRoomEvenInAFreshCommandIsSkippedThere) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    constexpr uint32_t kEntries = 10;
    constexpr int kDispatches = 24;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(testing::Message() << "concurrent " << (type == NVXDispatchType::Concurrent));
        shrinkResourceList(kEntries);
        std::vector<Ref<NVXBuffer>> arguments;
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
        encoder->setComputePipelineState(kernel.get());
        testing::internal::CaptureStderr();
        for (int i = 0; i < kDispatches; ++i) {
            arguments.push_back(newBuffer());
            encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_THAT(submission.launches(), testing::IsEmpty());
        // The dispatches after the first that found no room in a fresh command begin no command each.
        EXPECT_EQ(submission.commands.size(), 2u);
        for (const Testing::Command& command : submission.commands) {
            EXPECT_TRUE(command.isSkipped) << "a command runs with nothing in it";
            EXPECT_TRUE(command.isFirst) << "the mark is handed on by every skipped command";
        }
        size_t reports = 0;
        constexpr std::string_view kReport = "could not hold all of its work; the command is skipped";
        for (size_t at = log.find(kReport); at != std::string::npos; at = log.find(kReport, at + 1)) ++reports;
        EXPECT_EQ(reports, 1u) << "each command that lost dispatches is reported once, an empty command never";
    }
}

// The record that a dispatch's shaping entry names may be the allocation that moves the pass: the pool that holds it
// fills within the first command and cannot grow. The entry then goes into the new command's kernel, which must list
// the arguments that it reads there, not in the command left behind.
TEST_F(ComputeIndirect, ARecordThatMovesThePassListsItsArgumentsInTheNewCommand) {
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    constexpr Pool kRecordPool = Pool::ContextState;
    // What a command's beginning keeps free in the pool, which is more than it takes: the pool fills a little after
    // the beginning's own blocks, somewhere below that.
    const uint64_t kept = [&] {
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        const ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context();
        const DataBufferConfig config =
            computeDataBufferConfigs(context.common.device.gpu(), CommandEncoding::Classic)[toUnderlying(kRecordPool)];
        encoder->endEncoding();
        commit(commandBuffer);
        return config.minimumFree + config.tailReserve();
    }();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        size_t moved = 0;
        // Free bytes of every length move the place where the pool fills among the allocations of the dispatches,
        // from before the beginning's blocks, which then fail the command, to where the dispatches all fit.
        for (uint64_t bytesFree = kept - std::min<uint64_t>(kept, 16384); bytesFree <= kept; bytesFree += 16) {
            SCOPED_TRACE(testing::Message()
                         << "concurrent " << (type == NVXDispatchType::Concurrent) << ", bytes free " << bytesFree);
            std::vector<Ref<NVXBuffer>> arguments;
            std::set<uint64_t> argumentAddresses;
            const auto commandBuffer = queue()->commandBuffer();
            narrowPoolClassBuffer(toUnderlying(kRecordPool), bytesFree);
            failPoolClassBuffer(toUnderlying(kRecordPool), 2);
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            encoder->setComputePipelineState(kernel.get());
            for (int i = 0; i < 6; ++i) {
                arguments.push_back(newBuffer());
                argumentAddresses.insert(arguments.back()->gpuAddress());
                encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
            }
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            size_t entries = 0;
            forEachShapingBuffer(submission, [&](const Testing::Command& command, uint64_t address) {
                const uint16_t count = type == NVXDispatchType::Serial ? 1 : 96;
                for (uint16_t i = 0; i < count; ++i) {
                    const uint64_t named = submission.read(address + 48 * i, 8).at<uint64_t>(0);
                    if (!argumentAddresses.contains(named)) break;
                    ++entries;
                    EXPECT_EQ(command.usageOf(named), 1u) << "the arguments the shaping kernel reads";
                    const uint64_t improved = submission.read(address + 48 * i + 8, 8).at<uint64_t>(0);
                    EXPECT_TRUE(command.usageOf(improved)) << "the record the shaping kernel writes";
                }
            });
            EXPECT_EQ(entries, arguments.size()) << "every dispatch is shaped";
            expectEveryShapingKernelJoined(submission);
            moved += submission.commands.size() > 1;
        }
        EXPECT_GE(moved, 4u) << "too few records move the pass";
    }
}

// A refused pool buffer begins a fresh command wherever it falls: in a shaping kernel's blocks, its launch, a
// dispatch's record or its launch. Every dispatch still runs, and each one that reads a shaped record finds it named in
// the entries that a shaping kernel before it counts.
TEST_F(ComputeIndirect, EveryShapedDispatchFindsItsRecordWhereverAPoolBufferIsRefused) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    const std::vector<std::byte> bytes(4096);
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        size_t restarts = 0;
        // Enough calls for a pool of the pass to take a second buffer.
        const int calls = type == NVXDispatchType::Serial ? 400 : 1200;
        // Bytes of every length move the place where the first pool fills among the allocations of a dispatch.
        for (uint64_t length = 16; length <= 640; length += 16) {
            SCOPED_TRACE(testing::Message()
                         << "concurrent " << (type == NVXDispatchType::Concurrent) << ", bytes " << length);
            std::vector<Ref<NVXBuffer>> arguments;
            std::set<uint64_t> argumentAddresses;
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            encoder->setComputePipelineState(kernel.get());
            encoder->setBytes(bytes.data(), length, 0);
            failPooledBuffer(1);
            for (int i = 0; i < calls; ++i) {
                arguments.push_back(newBuffer());
                argumentAddresses.insert(arguments.back()->gpuAddress());
                if (i % 2) {
                    encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
                } else {
                    encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.back().get(), 0, {4, 2, 1});
                }
            }
            encoder->endEncoding();
            failPooledBuffer(0);
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());

            // Each shaped record with the command and stream place of the kernel that writes it.
            const auto shaped = shapedRecords(submission, argumentAddresses);
            size_t dispatches = 0;
            for (size_t c = 0; c < submission.commands.size(); ++c) {
                const Testing::Command& command = submission.commands[c];
                if (command.isSkipped) continue;
                for (const Testing::Launch& launch : command.stream.launches) {
                    if (!launch.indirectAddress) continue;
                    ++dispatches;
                    if (argumentAddresses.contains(launch.indirectAddress)) continue;
                    const auto writer = shaped.find(launch.indirectAddress);
                    ASSERT_NE(writer, shaped.end()) << "a dispatch reads a record that no shaping kernel writes";
                    EXPECT_TRUE(writer->second.first < c ||
                                (writer->second.first == c && writer->second.second < launch.record))
                        << "the record's kernel runs after the dispatch that reads it";
                }
            }
            EXPECT_EQ(dispatches, static_cast<size_t>(calls));
            restarts += submission.commands.size() - 1;
        }
        EXPECT_GE(restarts, 8u) << "too few of the refusals fall inside the calls";
    }
}

// The barrier behind a concurrent batch's kernel may be what finds the stream full and moves the pass to a new command,
// whose beginning opens a batch of its own: the dispatches that follow are shaped by that one. An empty block closes
// the batch of the pass's beginning, so that the next dispatch opens a new one; the direct dispatches before it move
// the place where the stream fills over every word of that kernel and its barrier.
TEST_F(ComputeIndirect, DispatchesAreShapedWhenTheBatchsBarrierMovesThePassToANewCommand) {
    const auto plain = pipeline({.name = "p"});
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    const auto condition = newBuffer();
    size_t restarts = 0;
    for (int direct = 780; direct < 830; ++direct) {
        SCOPED_TRACE(direct);
        std::vector<Ref<NVXBuffer>> arguments;
        std::set<uint64_t> argumentAddresses;
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(plain.get());
        encoder->encodeStartIf(condition.get(), 0, 2, 1);
        EXPECT_TRUE(encoder->encodeEndIf());
        for (int i = 0; i < direct; ++i) encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        encoder->setComputePipelineState(kernel.get());
        failPooledBuffer(1);
        for (int i = 0; i < 3; ++i) {
            arguments.push_back(newBuffer());
            argumentAddresses.insert(arguments.back()->gpuAddress());
            encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
        }
        encoder->endEncoding();
        failPooledBuffer(0);
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        restarts += submission.commands.size() - 1;

        const auto shaped = shapedRecords(submission, argumentAddresses);
        size_t dispatches = 0;
        for (const Testing::Command& command : submission.commands) {
            for (const Testing::Launch& launch : command.stream.launches) {
                if (!launch.indirectAddress) continue;
                ++dispatches;
                EXPECT_TRUE(shaped.contains(launch.indirectAddress)) << "an eligible dispatch goes unshaped";
            }
        }
        EXPECT_EQ(dispatches, 3u);
    }
    EXPECT_GE(restarts, 1u) << "no refusal falls inside the dispatches";
}

// A refused block of a concurrent batch moves the pass to a new command, whose beginning opens a batch of its own: the
// dispatches join that one, and no second kernel is launched beside it. A barrier every few dispatches opens many
// batches, so that the refusal falls in the blocks of one.
TEST_F(ComputeIndirect, ABatchWhoseBlocksMoveThePassKeepsTheNewCommandsBatch) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    const std::vector<std::byte> bytes(4096);
    size_t restarts = 0;
    for (uint64_t length = 16; length <= 256; length += 16) {
        SCOPED_TRACE(length);
        std::vector<Ref<NVXBuffer>> arguments;
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(kernel.get());
        encoder->setBytes(bytes.data(), length, 0);
        failPooledBuffer(1);
        for (int i = 0; i < 1200; ++i) {
            arguments.push_back(newBuffer());
            encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
            if (i % 7 == 6) encoder->memoryBarrierWithScope(NVXBarrierScope::Buffers);
        }
        encoder->endEncoding();
        failPooledBuffer(0);
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        expectEveryShapingKernelJoined(submission);
        restarts += submission.commands.size() - 1;
    }
    EXPECT_GE(restarts, 1u) << "no refusal falls inside the dispatches";
}

// A serial dispatch that finds the list full goes without its kernel, into a new command: the kernel left behind is
// passed over, even when no later dispatch of the pass opens a kernel of its own.
TEST_F(ComputeIndirect, ASerialKernelThatNoDispatchJoinedIsPassedOverAtTheEndOfThePass) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    size_t skipped = 0;
    for (uint32_t entries = 5; entries <= 40; ++entries) {
        SCOPED_TRACE(entries);
        shrinkResourceList(entries);
        std::vector<Ref<NVXBuffer>> arguments;
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Serial);
        encoder->setComputePipelineState(kernel.get());
        for (int i = 0; i < 3; ++i) {
            arguments.push_back(newBuffer());
            encoder->dispatchThreadsWithIndirectBuffer(arguments.back().get(), 0);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        expectEveryShapingKernelJoined(submission);
        for (const Testing::Command& command : submission.commands) skipped += command.isSkipped;
    }
    EXPECT_GE(skipped, 1u) << "no list is full enough to move a dispatch";
}

// Encoders that may go on in one command, and lists short enough to move a dispatch's launch, after its kernel, to a
// new command: the launch leaves no entry behind, and no command ends with a shaping kernel that none of its own
// dispatches joins.
TEST_F(ComputeIndirect, ALaunchThatMovesToANewCommandLeavesNoShapingKernelBehind) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}, .allowsThreadgroupSizeOptimization = true});
    size_t moved = 0;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent})
        for (uint32_t entries = 8; entries <= 40; ++entries)
            for (int perEncoder = 1; perEncoder <= 3; ++perEncoder) {
                SCOPED_TRACE(testing::Message() << "concurrent " << (type == NVXDispatchType::Concurrent)
                                                << ", entries " << entries << ", per encoder " << perEncoder);
                shrinkResourceList(entries);
                std::vector<Ref<NVXBuffer>> buffers;
                const auto commandBuffer = queue()->commandBuffer();
                for (int e = 0; e < 4; ++e) {
                    const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
                    encoder->setComputePipelineState(kernel.get());
                    buffers.push_back(newBuffer());
                    encoder->setBuffer(buffers.back().get(), 0, 0);
                    for (int i = 0; i < perEncoder; ++i) {
                        buffers.push_back(newBuffer());
                        encoder->dispatchThreadsWithIndirectBuffer(buffers.back().get(), 0);
                    }
                    encoder->endEncoding();
                }
                const Testing::Submission submission = commit(commandBuffer);
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                expectEveryShapingKernelJoined(submission);
                moved += submission.commands.size() > 1;
            }
    EXPECT_GE(moved, 1u);
}

// A wait word that finds no room moves the pass to a new command, whose beginning opens a batch that the word then
// passes over: the dispatch after the word is shaped there, by a kernel behind it, and no kernel is left unjoined.
TEST_F(ComputeIndirect, ADispatchAfterAnOrderingWordThatMovesThePassIsShapedBehindIt) {
    const auto plain = pipeline({.name = "p"});
    const auto kernel = pipeline({.name = "k", .allowsThreadgroupSizeOptimization = true});
    size_t moved = 0;
    for (int direct = 790; direct < 820; ++direct) {
        SCOPED_TRACE(direct);
        const auto arguments = newBuffer();
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(NVXDispatchType::Concurrent);
        encoder->setComputePipelineState(plain.get());
        for (int i = 0; i < direct; ++i) encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        failPooledBuffer(1);
        encoder->dispatchWaitFlush();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0);
        encoder->endEncoding();
        failPooledBuffer(0);
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const Places places = placesIn(submission, submission.commands.size() - 1, arguments->gpuAddress());
        ASSERT_TRUE(places.shaping && places.shaped);
        EXPECT_LT(*places.shaping, *places.shaped);
        expectEveryShapingKernelJoined(submission);
        // The last command holds none of the direct dispatches: the pass moved at the word or after it.
        if (submission.commands.size() > 1 && !places.writer) ++moved;
    }
    EXPECT_GE(moved, 1u) << "no word falls at the end of a command";
}

// The driver fields of a dispatch whose grid lies in memory: no grid in either unit, and the threadgroup given with
// its totals and division constants; the threads form, and any dispatch that reads an improved record, run threadgroups
// of one thread.
TEST_F(ComputeIndirect, AnIndirectDispatchsDriverFieldsDescribeItsThreadgroup) {
    struct Row {
        const char* name;
        bool eligible, threads;
        NVXSize threadgroup;
        std::array<uint32_t, 3> expected;
        uint16_t total, plane;
        DivisionConstants planeDivision, rowDivision;
    };
    const Row rows[] = {
        {"groups of 8x4x2", false, false, {8, 4, 2}, {8, 4, 2}, 64, 32, {4, 32767}, {2, 32767}},
        {"groups of 1", false, false, {1, 1, 1}, {1, 1, 1}, 1, 1, {0, 0xFFFF}, {0, 0xFFFF}},
        {"groups of 3x5x1", false, false, {3, 5, 1}, {3, 5, 1}, 15, 15, {3, 34952}, {1, 43690}},
        {"threads", false, true, {}, {1, 1, 1}, 1, 1, {0, 0xFFFF}, {0, 0xFFFF}},
        {"shaped groups", true, false, {8, 4, 2}, {1, 1, 1}, 1, 1, {0, 0xFFFF}, {0, 0xFFFF}},
        {"shaped threads", true, true, {}, {1, 1, 1}, 1, 1, {0, 0xFFFF}, {0, 0xFFFF}},
    };
    const auto plain = pipeline(), shaped = pipeline({.name = "s", .allowsThreadgroupSizeOptimization = true});
    const auto arguments = newBuffer();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto commandBuffer = queue()->commandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        const ComputeDriverArgumentTable& table =
            static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context().driverTable;
        encoder->setComputePipelineState((row.eligible ? shaped : plain).get());
        if (row.threads) {
            encoder->dispatchThreadsWithIndirectBuffer(arguments.get(), 0);
        } else {
            encoder->dispatchThreadgroupsWithIndirectBuffer(arguments.get(), 0, row.threadgroup);
        }
        EXPECT_EQ(table.threadgroupsPerGrid, (std::array<uint32_t, 3>{}));
        EXPECT_EQ(table.threadsPerGrid, (std::array<uint32_t, 3>{}));
        EXPECT_EQ(table.threadsPerThreadgroup, row.expected);
        EXPECT_EQ(table.totalThreadsPerThreadgroup, row.total);
        EXPECT_EQ(table.threadsPerPlane, row.plane);
        EXPECT_EQ(table.planeDivision.shift, row.planeDivision.shift);
        EXPECT_EQ(table.planeDivision.multiplier, row.planeDivision.multiplier);
        EXPECT_EQ(table.rowDivision.shift, row.rowDivision.shift);
        EXPECT_EQ(table.rowDivision.multiplier, row.rowDivision.multiplier);
        encoder->endEncoding();
        EXPECT_THAT(commit(commandBuffer).problems, testing::IsEmpty());
    }
}

// A refused indirect dispatch lists nothing: the command buffer keeps no reference to its arguments, on the plain
// encoder as on the sampled one, whether the threadgroup is too large for the kernel or empty, or no pipeline is bound;
// the buffer of the accepted dispatch after it is kept.
TEST_F(ComputeIndirect, ARefusedIndirectDispatchKeepsNoReferenceToItsArguments) {
    const auto kernel = pipeline();
    ASSERT_LT(kernel->maxTotalThreadsPerThreadgroup(), 64u * 32u);
    struct Row {
        const char* name;
        bool bound;
        std::function<void(NVXComputeCommandEncoder&, NVXBuffer*)> refused;
        std::ptrdiff_t reports;  // of its empty threadgroup
    };
    const Row rows[] = {
        {"too large a threadgroup", true,
         [](auto& e, NVXBuffer* b) {
             e.dispatchThreadgroupsWithIndirectBuffer(b, 0, {64, 32, 1});
         },
         0},
        {"an empty threadgroup", true,
         [](auto& e, NVXBuffer* b) {
             e.dispatchThreadgroupsWithIndirectBuffer(b, 0, {32, 0, 1});
         },
         1},
        {"threadgroups with no pipeline", false,
         [](auto& e, NVXBuffer* b) {
             e.dispatchThreadgroupsWithIndirectBuffer(b, 0, {8, 4, 1});
         },
         0},
        {"threads with no pipeline", false, [](auto& e, NVXBuffer* b) { e.dispatchThreadsWithIndirectBuffer(b, 0); },
         0},
    };
    std::vector<uint8_t> ring(8 * 24);
    for (const bool sampled : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << (sampled ? "sampled encoder, " : "plain encoder, ") << row.name);
            const auto dropped = newBuffer(), accepted = newBuffer();
            const auto commandBuffer = queue()->commandBuffer();
            testing::internal::CaptureStderr();
            const auto encoder = sampled ? commandBuffer->sampledComputeCommandEncoderWithDispatchType(
                                               NVXDispatchType::Serial, {ring.data(), 8})
                                         : commandBuffer->computeCommandEncoder();
            (void)testing::internal::GetCapturedStderr();
            const NVXResourceList& kept =
                *static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context().common.apiResourceList;
            if (row.bound) encoder->setComputePipelineState(kernel.get());
            Platform::startRecordingEvents();
            row.refused(*encoder, dropped.get());
            const auto reports = Platform::takeRecordedEvents().failureReports;
            EXPECT_EQ(std::ranges::count_if(
                          reports, [](const auto& r) { return r.message.find("extent of 0") != std::string::npos; }),
                      row.reports);
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroupsWithIndirectBuffer(accepted.get(), 0, {8, 4, 1});
            EXPECT_FALSE(kept.contains(dropped.get()));
            EXPECT_TRUE(kept.contains(accepted.get()));
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_EQ(submission.launches().size(), 1u);
            EXPECT_FALSE(submission.commands[0].usageOf(dropped->gpuAddress()));
        }
    }
}

// A concurrent pass opens a batch in every command that it begins, and each batch takes its parameter block from the
// pool that holds the bytes bound for the kernel. A list with room for one shaped dispatch's command has room for every
// later one all the same: the bytes travel with the pass, and no command has to list the buffer that held them first.
TEST_F(ComputeIndirect, ShapedDispatchesReadingBytesRunWhereverOneFitsACommandOfItsOwn) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 1}}, .allowsThreadgroupSizeOptimization = true});
    const std::vector<std::byte> bytes(64);
    constexpr size_t kDispatches = 12;
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        for (uint32_t entries = 1; entries <= 24; ++entries) {
            SCOPED_TRACE(testing::Message()
                         << "concurrent " << (type == NVXDispatchType::Concurrent) << ", " << entries << " entries");
            shrinkResourceList(entries);
            std::vector<Ref<NVXBuffer>> arguments;
            const auto commandBuffer = queue()->commandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoderWithDispatchType(type);
            encoder->setComputePipelineState(kernel.get());
            encoder->setBytes(bytes.data(), bytes.size(), 1);
            testing::internal::CaptureStderr();
            for (size_t i = 0; i < kDispatches; ++i)
                encoder->dispatchThreadsWithIndirectBuffer(arguments.emplace_back(newBuffer()).get(), 0);
            encoder->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t shaped = 0;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                for (const Testing::Launch& launch : command.stream.launches) shaped += launch.indirectAddress != 0;
            }
            EXPECT_TRUE(shaped == 0 || shaped == kDispatches) << shaped << " of " << kDispatches << " ran";
        }
    }
}

}  // namespace
}  // namespace ZVK
