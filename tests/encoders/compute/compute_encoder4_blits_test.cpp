// Blits on the fourth-generation compute encoder: the pieces of buffer copies, and the barriers that order them.
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <nuvra/command_queue.h>
#include <nuvra/counters.h>
#include <nuvra/heap.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/tensor.h>

#include "base/events.h"
#include "base/host_memory.h"
#include "command/zvka_command_buffer4.h"
#include "command/zvka_nvx_counters.h"
#include "command/zvka_resource_usage.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/blit/zvka_blit_ranges.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/compute/zvka_compute_encoder4.h"
#include "kervo/command_buffer4.h"
#include "kervo/heap.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_tensor.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/blit/blit_state_words.h"
#include "tests/encoders/common/buffer_blits_at_the_edge.h"
#include "tests/encoders/common/compressed_surface.h"
#include "tests/encoders/common/levels_and_slices_a_texture_lacks.h"
#include "tests/encoders/common/overlapping_command_copies.h"
#include "tests/encoders/common/oversized_tensor_copies.h"
#include "tests/encoders/common/sparse_copy_resources.h"
#include "tests/encoders/common/stream_barriers.h"
#include "tests/encoders/common/work_beside_the_tables.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

using Testing::RecordKind;

constexpr uint32_t kBarrier = 0x60000160;

class ComputeEncoder4Blits : public Testing::ComputeFixture4 {
protected:
    // What a command that runs says of the encoder whose work it holds; `index` is its place in the submission.
    struct CommandIdentity {
        size_t index;
        Testing::CommandKind kind;
        EncoderIdentityRec identity;
    };
    // Encodes a multisampled copy (a fast render command), a copy of it into a buffer (a render command) and a fill,
    // ends the encoder and commits, expecting no problem.
    std::vector<CommandIdentity> hostedBlitIdentities(NVX4ComputeCommandEncoder& encoder) {
        const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
        const auto rows = newBuffer(1 << 16);
        encoder.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
        encoder.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, rows.get(), 4, 520, 8192);
        encoder.fillBuffer(rows.get(), {0, 256}, 7);
        dynamic_cast<NVXProgramAddressTableSource&>(encoder).endEncodingAndRetrieveProgramAddressTable();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<CommandIdentity> identities;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            size_t at = offsetof(ZVKComputeCommandRec, encoder);
            if (command.kind == Testing::CommandKind::FastRender) at = offsetof(ZVKFastRenderCommandRec, encoder);
            if (command.kind == Testing::CommandKind::Render) at = offsetof(ZVKRenderCommandRec, fragment.encoder);
            identities.push_back({static_cast<size_t>(&command - submission.commands.data()), command.kind,
                                  command.body.at<EncoderIdentityRec>(at)});
        }
        return identities;
    }
    // The encoder of a fresh command buffer with `kernel` bound, its reports captured from here on.
    Ref<NVX4ComputeCommandEncoder> beginCapturedEncoder(NVXComputePipelineState& kernel) {
        // The allocator keeps every command buffer begun on it until it is reset.
        allocator->reset();
        beginNextCommandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(&kernel);
        return encoder;
    }
    // Commits, expecting no problem, and counts the launches of the commands that run.
    size_t commitAndCountLaunches() {
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return launchesThatRun(submission);
    }
    // Encodes `operation` between two dispatches of `kernel` in a command buffer of its own, commits it and counts the
    // launches that run.
    size_t launchesOfAnOperationBetweenDispatches(NVXComputePipelineState& kernel,
                                                  const std::function<void(NVX4ComputeCommandEncoder&)>& operation) {
        // The allocator keeps every command buffer begun on it until it is reset, and the callers begin thousands.
        allocator->reset();
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(&kernel);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        operation(*encoder);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        return commitAndCountLaunches();
    }
    // Encodes `operation` between two dispatches of `kernel` with the resource list shrunk to 1 to 40 entries, and with
    // runs of one to three pool buffers or allocations refused, each committed with no problem. A single refused pool
    // buffer begins a fresh command, in which the work goes on, so every launch still runs. Answers the launches that
    // run with no pressure.
    size_t expectAnOperationBetweenDispatchesToHoldUnderPressure(
        NVXComputePipelineState& kernel, const std::function<void(NVX4ComputeCommandEncoder&)>& operation) {
        const auto encode = [&] { return launchesOfAnOperationBetweenDispatches(kernel, operation); };
        const size_t all = encode();
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << entries << " entries");
            shrinkResourceList(entries);
            encode();
        }
        shrinkResourceList(512);
        for (const uint64_t count : {1, 2, 3}) {
            for (uint64_t nth = 1; nth <= 16; ++nth) {
                SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
                failPooledBuffer(nth, count);
                const size_t launches = encode();
                if (count == 1) {
                    EXPECT_EQ(launches, all);
                }
                failPooledBuffer(0);
                SCOPED_TRACE(testing::Message() << "allocations " << nth << " to " << nth + count - 1 << " refused");
                failAllocation(nth, count);
                encode();
                failAllocation(0);
            }
        }
        return all;
    }
    // The image states and pixel back ends of the submission's last command address the second plane of `core`, and
    // none its first.
    static void expectViewsOfTheSecondPlaneOnly(const Testing::Submission& submission, const Texture& core) {
        const auto count = [&](uint32_t plane) {
            const Testing::BlitStateWordCounts counts = Testing::countBlitStateWords(
                submission, submission.commands.back(), core, {core.getGPUVirtualAddress(0, 0, 0, plane), 0});
            return counts.imageStates + counts.pixelBackEnds;
        };
        EXPECT_GE(count(1), 1u);
        EXPECT_EQ(count(0), 0u);
    }
    // Each launch, and whether a barrier comes before the next launch or the end.
    struct Step {
        uint64_t threads;
        bool barrierAfter;
        bool operator==(const Step&) const = default;
    };
    static std::vector<Step> steps(const Testing::Command& command) {
        std::vector<Step> result;
        const std::vector<Testing::StreamRecord>& records = command.stream.records;
        for (const Testing::Launch& launch : command.stream.launches) {
            bool barrier = false;
            for (size_t i = launch.record + 1; i < records.size() && records[i].kind != RecordKind::Launch; ++i) {
                barrier |= records[i].kind == RecordKind::Barrier && records[i].words == std::vector{kBarrier};
            }
            result.push_back({uint64_t{launch.grid[0]} * launch.grid[1] * launch.grid[2], barrier});
        }
        return result;
    }

    // Textures on the same memory share one placement heap; those that the whole-texture copy orders its waiting pieces
    // between each start from two levels of 128 x 128 RGBA8 in private storage.
    Ref<NVXHeap> aliasingHeap() {
        return device().newHeapWithDescriptor({.type = NVXHeapType::Placement, .size = 1 << 20});
    }
    // A square RGBA8 texture of one level in private storage.
    static NVXTextureDescriptor privateRGBA8(uint32_t side) {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = side;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        return descriptor;
    }
    static NVXTextureDescriptor twoLevelsOf128() {
        NVXTextureDescriptor descriptor = privateRGBA8(128);
        descriptor.mipmapLevelCount = 2;
        return descriptor;
    }
    // On one such heap, a compressed texture of those two levels at offset 0, and a plain one of two levels `width` x 1
    // at `wideOffset`, in the same memory order.
    struct CompressedAndWide {
        Ref<NVXHeap> heap;
        Ref<NVXTexture> compressed, wide;
    };
    CompressedAndWide compressedAndWide(uint32_t width, uint64_t wideOffset) {
        CompressedAndWide textures{aliasingHeap()};
        if (!textures.heap) return textures;
        NVXTextureDescriptor descriptor = twoLevelsOf128();
        textures.compressed = textures.heap->newTextureWithDescriptor(descriptor, 0);
        descriptor.width = width;
        descriptor.height = 1;
        descriptor.allowGPUOptimizedContents = false;
        textures.wide = textures.heap->newTextureWithDescriptor(descriptor, wideOffset);
        if (!textures.compressed || !textures.wide) return textures;
        const Texture& compressed = ZVKTexture::implOf(*textures.compressed);
        const Texture& wide = ZVKTexture::implOf(*textures.wide);
        EXPECT_TRUE(levelHasMetadata(compressed, 0) && !wide.compressionMetadata);
        EXPECT_EQ(compressed.memoryOrder, wide.memoryOrder);
        return textures;
    }
    // Copies both levels of `source` into `destination` with one encoder, expecting no problem and one command, and
    // gives that command's launches.
    std::vector<Step> copyBothLevels(NVXTexture& source, NVXTexture& destination) {
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(&source, 0, 0, &destination, 0, 0, 1, 2);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.commands.size(), 1u);
        return submission.commands.empty() ? std::vector<Step>{} : steps(submission.commands[0]);
    }

    // Copies the first level of `a` into `b`, then of `b` into `a`, each in a command buffer of its own, and expects
    // each copy to be one launch of `threads` threads.
    void expectOneTexelCopyEachWay(NVXTexture* a, NVXTexture* b, const char* fromA, const char* fromB,
                                   uint64_t threads) {
        const std::pair<NVXTexture*, NVXTexture*> directions[] = {{a, b}, {b, a}};
        for (const auto& [source, destination] : directions) {
            SCOPED_TRACE(source == a ? fromA : fromB);
            beginNextCommandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->copyFromTexture(source, 0, 0, destination, 0, 0, 1, 1);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const std::vector<Step> got = steps(submission.commands[0]);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].threads, threads);
        }
    }

    // Of 32 x 32 pixels: a multisampled one takes the hardware blits.
    Ref<NVXTexture> newTexture(NVXTextureType type, uint64_t samples) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = type;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 32;
        descriptor.sampleCount = samples;
        return device().newTextureWithDescriptor(descriptor);
    }
    // A block-compressed texture whose last level, one block, lies in the mip tail when the texture is sparse.
    Ref<NVXTexture> newTailTexture(bool sparse) {
        return device().newTextureWithDescriptor(
            {.pixelFormat = NVXPixelFormat::BC1_RGBA,
             .width = 256,
             .height = 256,
             .mipmapLevelCount = 9,
             .resourceOptions = NVXResourceOptions::StorageModePrivate,
             .placementSparsePageSize = sparse ? NVXSparsePageSize::Size16 : NVXSparsePageSize{}});
    }
};

// The fill names no texture for the back end's choice, so a multisampled texture's fill runs in the compute pass,
// where the fill kernels know its samples: between two dispatches it leaves one command. A copy of the same texture
// suspends the pass for a hardware blit command of its own.
TEST_F(ComputeEncoder4Blits, AMultisampledFillStaysInTheComputePassWhereACopyTakesAHardwareBlit) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    ASSERT_TRUE(multisampled);
    const auto kernel = pipeline({.name = "k"});
    const uint32_t texel = 0x01020304;
    for (const bool copies : {false, true}) {
        SCOPED_TRACE(copies ? "a copy" : "a fill");
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        if (copies) {
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
        } else {
            encoder->fillTexture(multisampled.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
        }
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto running = std::ranges::count_if(submission.commands, std::not_fn(&Testing::Command::isSkipped));
        EXPECT_EQ(running == 1, !copies) << running << " commands";
    }
}

TEST_F(ComputeEncoder4Blits, DisjointCopiesRunSideBySide) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    // Two copies of the same bytes: the fourth generation leaves their order to the application.
    encoder->copyFromBuffer(source.get(), 3, destination.get(), 7, 100);
    encoder->copyFromBuffer(source.get(), 3, destination.get(), 7, 100);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    // A distance of 4 gives units of 4 bytes: one byte to reach a multiple of 4, 24 units, three bytes.
    const std::vector<Step> got = steps(command);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].threads, (std::array<uint64_t, 3>{1, 24, 3}[i % 3])) << i;
        EXPECT_FALSE(got[i].barrierAfter) << i;
    }
    EXPECT_TRUE(command.usageOf(source->gpuAddress()).has_value());
    EXPECT_TRUE(command.usageOf(destination->gpuAddress()).has_value());
}

TEST_F(ComputeEncoder4Blits, EveryPieceOfAnOverlappingCopyWaitsForTheOneBefore) {
    struct Case {
        const char* name;
        uint64_t source, destination, size;
        size_t bufferCopies;
    };
    const Case cases[] = {
        // Through the bounce buffer: a head of 8, a body of 80 and a tail of 12 bytes, two copies each.
        {"staged", 0x10000, 0x10008, 100, 6},
        // 64 KiB apart: sixteen pieces of 64 KiB, copied directly from the highest down.
        {"direct", 0x10000, 0x20000, 1 << 20, 16},
        // The destination below: no head, a body of 96 and a tail of 4 bytes, two copies each.
        {"staged downwards", 0x10008, 0x10000, 100, 4},
        // 32 KiB apart exactly is direct: two pieces, of 32 KiB and of 7232 bytes.
        {"direct at 32 KiB", 0x10000, 0x18000, 40000, 2},
        // A byte closer is staged: a head of 1, a body of 39984 in pieces of 32 KiB and 7216, a tail of 15.
        {"staged below 32 KiB", 0x10000, 0x17FFF, 40000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto buffer = newBuffer(0x30000 + (1 << 20));
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromBuffer(buffer.get(), c.source, buffer.get(), c.destination, c.size);
        encoder->endEncoding();
        const Testing::Submission submission = commit();

        ASSERT_EQ(submission.commands.size(), 1u);
        const std::vector<Step> got = steps(submission.commands[0]);
        ASSERT_GE(got.size(), c.bufferCopies);
        size_t barriers = 0;
        uint64_t threads = 0;
        for (const Step& step : got) {
            barriers += step.barrierAfter;
            threads += step.threads;
        }
        // One barrier after each buffer copy, the last one too.
        EXPECT_EQ(barriers, c.bufferCopies);
        EXPECT_TRUE(got.back().barrierAfter);
        EXPECT_GT(threads, 0u);
    }
}

// A copy past 2 GiB goes in parts of 2 GiB, highest first when the destination lies above. Here the highest part is
// 4 KiB, less than the distance, so its ranges lie apart and it orders nothing itself; the part below writes, with its
// first piece, the bytes that it reads, so it waits for it as each of its own pieces waits for the one before.
TEST_F(ComputeEncoder4Blits, EachPartOfAnOverlappingCopyPast2GiBWaitsForThePartBefore) {
    const uint64_t part = uint64_t{1} << 31, distance = 1 << 26, length = part + 4096;
    const auto buffer = newBuffer(length + distance);
    ASSERT_TRUE(buffer);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), distance, length);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    // The short part in one launch of 16-byte units, then the 2 GiB part in 32 pieces of 64 MiB.
    const std::vector<Step> got = steps(submission.commands[0]);
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(got[0].threads, 4096u / 16);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].barrierAfter) << i;
}

// The byte count of a buffer copy is taken whole, as the copy's other sizes are: cut to 32 bits, a copy of 4 GiB and
// 64 bytes would move 64 bytes and say nothing of the rest.
TEST_F(ComputeEncoder4Blits, ABufferCopyPast32BitsMovesEveryByte) {
    const uint64_t length = (uint64_t{1} << 32) + 64;
    const auto source = newBuffer(length), destination = newBuffer(length);
    ASSERT_TRUE(source && destination);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, length);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    // Both buffers start on 16 bytes: every thread moves one unit of 16.
    uint64_t threads = 0;
    for (const Step& step : steps(submission.commands[0])) threads += step.threads;
    EXPECT_EQ(threads, length / 16);
}

TEST_F(ComputeEncoder4Blits, AFillRunsInTheEncodersPassInUnitsOf16Bytes) {
    const auto buffer = newBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->fillBuffer(buffer.get(), {0, 100}, 7);
    encoder->fillBufferWithPattern4(buffer.get(), {4, 0}, 0x01020304);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    // Six units of 16 bytes from the buffer's aligned start, and a tail of four bytes.
    const std::vector<Step> got = steps(submission.commands[0]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].threads, 6u);
    EXPECT_EQ(got[1].threads, 4u);
    EXPECT_TRUE(submission.commands[0].usageOf(buffer->gpuAddress()).has_value());
}

// The copies and fills at the end of their buffers, each run alone.
TEST_F(ComputeEncoder4Blits, ABufferCopyOrFillPastItsBufferIsLeftOut) {
    const Testing::BuffersAtTheEdge buffers = Testing::newBuffersAtTheEdge(device());
    ASSERT_TRUE(buffers.made());
    for (const auto& c : buffers.blits<NVX4ComputeCommandEncoder>()) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        Platform::startRecordingEvents();
        c.encode(*encoder);
        const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
        encoder->endEncoding();
        const Testing::Submission submission = commit();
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

// A multisampled texture's rows take the hardware blits; they too must lie in the buffer, its samples side by side.
TEST_F(ComputeEncoder4Blits, MultisampledRowsPastTheirBufferAreLeftOut) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto rows = newBuffer(4096);
    ASSERT_TRUE(multisampled && rows);
    // 4 x 4 texels of 4 samples of 4 bytes, rows 64 bytes apart: the last row ends 256 bytes after the first begins.
    const struct {
        const char* name;
        bool toTexture;
        uint64_t offset;
        bool runs;
    } cases[] = {
        {"into the texture, to the end", true, 4096 - 256, true},
        {"into the texture, past the end", true, 4096 - 240, false},
        {"from the texture, to the end", false, 4096 - 256, true},
        {"from the texture, past the end", false, 4096 - 240, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        Platform::startRecordingEvents();
        if (c.toTexture) {
            encoder->copyFromBuffer(rows.get(), c.offset, 64, 256, {4, 4, 1}, multisampled.get(), 0, 0, {});
        } else {
            encoder->copyFromTexture(multisampled.get(), 0, 0, {}, {4, 4, 1}, rows.get(), c.offset, 64, 256);
        }
        const std::vector<Platform::FailureReport> reports = Platform::takeRecordedEvents().failureReports;
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t blits = 0;
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped && command.kind != Testing::CommandKind::Compute) ++blits;
        }
        EXPECT_EQ(blits != 0, c.runs);
        ASSERT_EQ(reports.size(), c.runs ? 0u : 1u);
        if (!c.runs) {
            EXPECT_EQ(reports[0].method, c.toTexture ? "copyFromBuffer" : "copyFromTexture");
            EXPECT_THAT(reports[0].message, testing::HasSubstr("would reach past the end of its buffer"));
        }
    }
}

// The hardware blits write a multisampled texture from rows that lie whole elements apart; rows at any other pitch go
// one at a time, a render blit each, all inside one suspension of the pass.
TEST_F(ComputeEncoder4Blits, MultisampledRowsOfNoWholeNumberOfElementsAreCopiedOneAtATime) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto rows = newBuffer(4096);
    ASSERT_TRUE(multisampled && rows);
    // Into the texture by render blits; out of it, into rows that start 8 bytes into the buffer, by the vertex stage.
    using Copy = std::function<void(NVX4ComputeCommandEncoder&, uint64_t pitch)>;
    const std::pair<Testing::CommandKind, Copy> directions[] = {
        {Testing::CommandKind::FastRender,
         [&](NVX4ComputeCommandEncoder& e, uint64_t p) {
             e.copyFromBuffer(rows.get(), 0, p, 0, {4, 4, 1}, multisampled.get(), 0, 0, {});
         }},
        {Testing::CommandKind::Render,
         [&](NVX4ComputeCommandEncoder& e, uint64_t p) {
             e.copyFromTexture(multisampled.get(), 0, 0, {}, {4, 4, 1}, rows.get(), 8, p, 0);
         }},
    };
    // 4 x 4 texels of 4 samples of 4 bytes.
    for (const auto& [kind, copy] : directions) {
        for (const uint64_t pitch : {64, 66}) {
            SCOPED_TRACE(pitch);
            beginNextCommandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            copy(*encoder, pitch);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            size_t blits = 0;
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped && command.kind == kind) ++blits;
            }
            EXPECT_EQ(blits, pitch == 64 ? 1u : 4u);
        }
    }
}

// A single-sample copy stays in the pass; a multisampled one suspends it for a blit command of its own, after which
// the pass goes on.
TEST_F(ComputeEncoder4Blits, OnlyAMultisampledTextureTakesTheHardwareBlits) {
    const auto source = newTexture(NVXTextureType::Type2D, 1), destination = newTexture(NVXTextureType::Type2D, 1);
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto kernel = pipeline();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, destination.get(), 0, 0, {0, 0, 0});
    encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    encoder->setComputePipelineState(kernel.get());
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 3u);
    EXPECT_EQ(submission.commands[0].kind, Testing::CommandKind::Compute);
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u);
    EXPECT_EQ(submission.commands[1].kind, Testing::CommandKind::FastRender);
    EXPECT_EQ(submission.commands[2].kind, Testing::CommandKind::Compute);
    EXPECT_EQ(submission.commands[2].stream.launches.size(), 1u);
}

// The hardware blit context's feature masks reach the device when the encoder ends, as a blit encoder's do; an
// encoder that never blits reports no blit.
TEST_F(ComputeEncoder4Blits, TheDeviceLearnsOfTheBlitsOfAnEncoder) {
    const auto kernel = pipeline();
    const auto dispatching = commandBuffer->computeCommandEncoder();
    dispatching->setComputePipelineState(kernel.get());
    dispatching->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    dispatching->endEncoding();
    const ZVKATelemetry& telemetry = W9X::Device::of(device()).telemetry();
    EXPECT_FALSE(telemetry.usage().has(TelemetryFeature::Blit));

    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto blitting = commandBuffer->computeCommandEncoder();
    blitting->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    blitting->endEncoding();
    EXPECT_TRUE(telemetry.usage().has(TelemetryFeature::Blit));
    EXPECT_THAT(commit().problems, testing::IsEmpty());
}

// The back ends lie in the block that the encoder already holds; only the compute-shader back end's argument table
// asks for memory of its own. Without it the first blit is left out, and said to be, with nothing thrown: the
// dispatches around it run, and the next blit makes the back ends again and runs, whichever back end it takes.
TEST_F(ComputeEncoder4Blits, ABlitWhoseArgumentTableFindsNoMemoryIsLeftOutAndReported) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto tensor = device().newTensorWithDescriptor({.dimensions = {4}, .dataType = NVXDataType::Float}, nullptr);
    ASSERT_TRUE(tensor);
    const auto kernel = pipeline({.name = "k"});
    const std::function<void(NVX4ComputeCommandEncoder&)> blits[] = {
        [&](NVX4ComputeCommandEncoder& encoder) { encoder.copyFromBuffer(source.get(), 0, destination.get(), 0, 64); },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.fillBuffer(destination.get(), {0, 64}, 7);
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                    {8, 8, 0});
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            const NVXTensorSlice slice{{0}, {4}};
            encoder.copyFromTensor(tensor.get(), slice, tensor.get(), slice);
        },
    };
    for (const auto& refused : blits) {
        SCOPED_TRACE(testing::Message() << "blit " << &refused - blits);
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        Platform::failZeroedAllocation(1);
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(refused(*encoder));
        const std::string said = testing::internal::GetCapturedStderr();
        Platform::failZeroedAllocation(0);
        EXPECT_THAT(said, testing::HasSubstr("a compute encoder found no memory for its blits; the blit is left out"));
        uint32_t first = 0, last = 0;
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last));
        blits[0](*encoder);
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        // Nothing of the refused blit: the copy of 64 aligned bytes is one launch of 16 bytes a thread.
        std::vector<uint64_t> threads;
        for (const Testing::Launch& launch : submission.commands[0].stream.launches)
            threads.push_back(uint64_t{launch.grid[0]} * launch.grid[1] * launch.grid[2]);
        EXPECT_EQ(threads, (std::vector<uint64_t>{32, 4, 64}));
        beginNextCommandBuffer();
    }
    // Beside the table a blit asks for no memory: with the allocation after it refused, the first one runs unsaid.
    const auto encoder = commandBuffer->computeCommandEncoder();
    Platform::failZeroedAllocation(2);
    testing::internal::CaptureStderr();
    blits[1](*encoder);
    const std::string said = testing::internal::GetCapturedStderr();
    Platform::failZeroedAllocation(0);
    EXPECT_EQ(said, "");
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u) << "a fill of 64 aligned bytes";
}

// A blit left out for want of memory is still one user command of a captured table, as any blit that encodes nothing
// is, so that the calls after it keep their places.
TEST_F(ComputeEncoder4Blits, ACapturedBlitLeftOutForWantOfMemoryIsStillOneUserCommand) {
    const auto destination = newBuffer();
    const auto tensor = device().newTensorWithDescriptor({.dimensions = {4}, .dataType = NVXDataType::Float}, nullptr);
    ASSERT_TRUE(tensor);
    const std::function<void(NVX4ComputeCommandEncoder&)> refusedBlits[] = {
        [&](NVX4ComputeCommandEncoder& encoder) {
            encoder.fillBuffer(destination.get(), {0, 64}, 7);
        },
        [&](NVX4ComputeCommandEncoder& encoder) {
            const NVXTensorSlice slice{{0}, {4}};
            encoder.copyFromTensor(tensor.get(), slice, tensor.get(), slice);
        },
    };
    for (const auto& refused : refusedBlits) {
        SCOPED_TRACE(testing::Message() << "blit " << &refused - refusedBlits);
        beginNextCommandBuffer();
        const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
        ASSERT_TRUE(encoder);
        Platform::failZeroedAllocation(1);
        testing::internal::CaptureStderr();
        refused(*encoder);
        const std::string said = testing::internal::GetCapturedStderr();
        Platform::failZeroedAllocation(0);
        EXPECT_THAT(said, testing::HasSubstr("a compute encoder found no memory for its blits; the blit is left out"));
        encoder->fillBuffer(destination.get(), {0, 64}, 7);
        const _NVXProgramAddressTable table =
            dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
        std::vector<size_t> programs;
        for (const NVXMappedBinaries& command : table.perInvocationMappings) programs.push_back(command.size());
        // The one left out names no program; the fill after it names its kernel.
        EXPECT_THAT(programs, testing::ElementsAre(0u, testing::Gt(0u)));
    }
}

// A command buffer that renders nothing means to lose its work: a blit that finds no memory there is left out
// without a word, as the rest of its lost work is.
TEST_F(ComputeEncoder4Blits, OnlyACommandBufferThatRendersSaysThatABlitFoundNoMemory) {
    const auto destination = newBuffer();
    for (const bool rendersNothing : {false, true}) {
        SCOPED_TRACE(testing::Message() << "renders nothing " << rendersNothing);
        commandBuffer = device().newCommandBuffer();
        static_cast<KervoNuvra4CommandBuffer&>(*commandBuffer).setSkipRender(rendersNothing);
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        Platform::failZeroedAllocation(1);
        testing::internal::CaptureStderr();
        encoder->fillBuffer(destination.get(), {0, 64}, 7);
        const std::string said = testing::internal::GetCapturedStderr();
        Platform::failZeroedAllocation(0);
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
        EXPECT_EQ(said.find("found no memory for its blits") != std::string::npos, !rendersNothing) << said;
    }
}

// The texture copies, and the kernel that writes a texture's rows into a buffer (8 texels a row is no texture's), at
// a level above 0 of an array slice and of a depth plane: the state words address the chain that holds the slice or
// plane, and name the level.
TEST_F(ComputeEncoder4Blits, TheStateWordsOfALevelAddressItsChainAndNameTheLevel) {
    using enum NVXTextureType;
    struct Case {
        NVXTextureType type;
        uint64_t depth, arrayLength;
        uint32_t slice, sourceZ, destinationZ;
    };
    constexpr uint32_t kLevel = 2;
    for (const Case& c : {Case{Type2DArray, 1, 3, 2, 0, 0}, Case{Type3D, 8, 1, 0, 1, 0}}) {
        SCOPED_TRACE(rawValue(c.type));
        const auto newTexture = [&] {
            NVXTextureDescriptor descriptor;
            descriptor.textureType = c.type;
            descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
            descriptor.width = descriptor.height = 64;
            descriptor.depth = c.depth;
            descriptor.arrayLength = c.arrayLength;
            descriptor.mipmapLevelCount = 4;
            return device().newTextureWithDescriptor(descriptor);
        };
        const auto source = newTexture(), destination = newTexture();
        const auto buffer = newBuffer(65536);
        ASSERT_TRUE(source && destination);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(source.get(), c.slice, kLevel, {0, 0, c.sourceZ}, {8, 8, 1}, destination.get(),
                                 c.slice, kLevel, {0, 0, c.destinationZ});
        encoder->endEncoding();
        const Testing::Submission copy = commit();
        EXPECT_TRUE(copy.problems.empty());
        Testing::expectBlitStateWordsAddressTheChain(copy, ZVKTexture::implOf(*source), c.slice, kLevel, c.sourceZ);
        Testing::expectBlitStateWordsAddressTheChain(copy, ZVKTexture::implOf(*destination), c.slice, kLevel,
                                                     c.destinationZ);

        beginNextCommandBuffer();
        const auto rows = commandBuffer->computeCommandEncoder();
        rows->copyFromTexture(source.get(), c.slice, kLevel, {0, 0, c.sourceZ}, {8, 8, 1}, buffer.get(), 0, 32, 256);
        rows->endEncoding();
        const Testing::Submission written = commit();
        EXPECT_TRUE(written.problems.empty());
        ASSERT_EQ(written.launches().size(), 1u);
        Testing::expectBlitStateWordsAddressTheChain(written, ZVKTexture::implOf(*source), c.slice, kLevel, c.sourceZ);
    }
}

// A linear array lays its slices one after another in its plane: the level of one slice is that slice's bytes, not the
// plane's. Copying slices 0 and 1 onto slices 1 and 2 of one such texture, slice 2 overlaps no slice read and is copied
// as texels at once; slice 1 is slice 0's bytes, moved after that, and no copy reaches past the texture's last slice.
TEST_F(ComputeEncoder4Blits, ARangeCopyOntoTheNextSlicesOfALinearArrayMovesThoseSlicesOnly) {
    const auto launchGrids = [&](const std::function<void(NVX4ComputeCommandEncoder&)>& encode) {
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encode(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<Testing::Size3> grids;
        for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid);
        return grids;
    };
    const auto buffer = newBuffer(1 << 20);
    const Ref<NVXTexture> array = buffer->newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                                                    .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                                    .width = 64,
                                                                    .height = 64,
                                                                    .arrayLength = 3},
                                                                   0, 256);
    ASSERT_TRUE(array);
    const Texture& core = ZVKTexture::implOf(*array);
    ASSERT_EQ(core.memoryOrder, ZVKHardwareTextureMemoryOrder::Linear);
    const uint64_t slice = core.getGPULayerSize();
    ASSERT_EQ(core.getGPUVirtualAddress(1, 0), buffer->gpuAddress() + slice);
    std::vector<Testing::Size3> expected = launchGrids([&](auto& e) {
        e.copyFromTexture(array.get(), 1, 0, {}, {64, 64, 1}, array.get(), 2, 0, {});
    });
    for (const Testing::Size3& grid :
         launchGrids([&](auto& e) { e.copyFromBuffer(buffer.get(), 0, buffer.get(), slice, slice); }))
        expected.push_back(grid);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(launchGrids([&](auto& e) { e.copyFromTexture(array.get(), 0, 0, array.get(), 1, 0, 2, 1); }), expected);
}

TEST_F(ComputeEncoder4Blits, ACopyOntoItselfEncodesNothing) {
    const auto buffer = newBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromBuffer(buffer.get(), 64, buffer.get(), 64, 1000);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.launches().empty());
}

// Rows further apart than a pitch of 32 bits can step are copied one at a time. A copy into a compressed level writes
// whole macroblocks, so two rows of one macroblock are written by two launches: the fourth generation leaves the order
// of copies to the application, but these are pieces of one copy, and each waits for the one before.
TEST_F(ComputeEncoder4Blits, RowsOfACopyPastA32BitPitchWaitForEachOtherInACompressedLevel) {
    constexpr uint64_t kPitch = (uint64_t{1} << 32) + 1024;
    // Only the pages that are touched take memory.
    const auto rows = newBuffer(kPitch + 4096);
    NVXTextureDescriptor descriptor = twoLevelsOf128();
    descriptor.mipmapLevelCount = 1;
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(rows && compressed);
    ASSERT_TRUE(levelHasMetadata(ZVKTexture::implOf(*compressed), 0));
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromBuffer(rows.get(), 0, kPitch, 0, {8, 2, 1}, compressed.get(), 0, 0, {}, {});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const std::vector<Step> got = steps(submission.commands[0]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].barrierAfter);
}

// The API's levels, slices, counts and origins are 64-bit: one past 32 bits names none of a texture's subresources or
// texels, where its low bits would name level or slice 0 (or a count of 1, or a texel inside the level). Each
// operation, given the low bits alone, does launch work.
TEST_F(ComputeEncoder4Blits, ALevelSliceOrCountPast32BitsNamesNothing) {
    NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                    .width = 64,
                                    .height = 64,
                                    .usage = NVXTextureUsage::ShaderRead,
                                    .compressionType = NVXTextureCompressionType::Lossless};
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> other = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBuffer> rows = newBuffer(64 * 64 * 4);
    ASSERT_TRUE(texture && other && ZVKTexture::implOf(*texture).compressionMetadata);
    using Operation = std::function<void(NVX4ComputeCommandEncoder&, uint64_t)>;
    const std::array<uint8_t, 4> texel{1, 2, 3, 4};
    const auto regionCopy = [&](uint64_t sourceSlice, uint64_t sourceLevel, uint64_t slice, uint64_t level) {
        return [=, &texture, &other](NVX4ComputeCommandEncoder& e, uint64_t high) {
            e.copyFromTexture(texture.get(), sourceSlice * high, sourceLevel * high, {0, 0, 0}, {8, 8, 1}, other.get(),
                              slice * high, level * high, {0, 0, 0});
        };
    };
    const std::pair<const char*, Operation> cases[] = {
        {"region copy from slice", regionCopy(1, 0, 0, 0)},
        {"region copy from level", regionCopy(0, 1, 0, 0)},
        {"region copy to slice", regionCopy(0, 0, 1, 0)},
        {"region copy to level", regionCopy(0, 0, 0, 1)},
        {"region copy to x",
         [&](auto& e, uint64_t high) {
             e.copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, other.get(), 0, 0, {high + 8, 0, 0});
         }},
        {"region copy from y",
         [&](auto& e, uint64_t high) {
             e.copyFromTexture(texture.get(), 0, 0, {0, high + 8, 0}, {8, 8, 1}, other.get(), 0, 0, {0, 0, 0});
         }},
        {"buffer to x",
         [&](auto& e, uint64_t high) {
             e.copyFromBuffer(rows.get(), 0, 256, 0, {8, 8, 1}, texture.get(), 0, 0, {high + 8, 0, 0}, {});
         }},
        {"y to buffer",
         [&](auto& e, uint64_t high) {
             e.copyFromTexture(texture.get(), 0, 0, {0, high + 8, 0}, {8, 8, 1}, rows.get(), 0, 256, 0, {});
         }},
        {"whole copy from slice",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), high, 0, other.get(), 0, 0, 1, 1); }},
        {"whole copy to level",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, 0, other.get(), 0, high, 1, 1); }},
        {"whole copy of slices",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, 0, other.get(), 0, 0, high + 1, 1); }},
        {"whole copy of levels",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, 0, other.get(), 0, 0, 1, high + 1); }},
        {"buffer to slice",
         [&](auto& e, uint64_t high) {
             e.copyFromBuffer(rows.get(), 0, 256, 0, {64, 64, 1}, texture.get(), high, 0, {0, 0, 0}, {});
         }},
        {"level to buffer",
         [&](auto& e, uint64_t high) {
             e.copyFromTexture(texture.get(), 0, high, {0, 0, 0}, {64, 64, 1}, rows.get(), 0, 256, 0, {});
         }},
        {"fill of slice",
         [&](auto& e, uint64_t high) {
             e.fillTexture(texture.get(), 0, high, NVXRegionMake2D(0, 0, 8, 8), texel.data(), texel.size());
         }},
        {"decompression of level",
         [&](auto& e, uint64_t high) { e.optimizeContentsForCPUAccess(texture.get(), 0, high); }},
        {"recompression of slice",
         [&](auto& e, uint64_t high) { e.optimizeContentsForGPUAccess(texture.get(), high, 0); }},
    };
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    for (const auto& [name, operation] : cases) {
        SCOPED_TRACE(name);
        for (const uint64_t high : {uint64_t{0}, kPast32Bits}) {
            commandBuffer = device().newCommandBuffer();
            commandBuffer->beginCommandBufferWithAllocator(allocator.get());
            const auto encoder = commandBuffer->computeCommandEncoder();
            operation(*encoder, high);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(submission.launches().empty(), high != 0) << high;
        }
    }
}

// A level or slice that a texture lacks names memory past its subresources: each operation that takes one is dropped,
// where the last level or slice that the texture has is still worked on. A value past 32 bits whose low bits name the
// last one is dropped too, and so is a whole copy whose counts run past either texture.
TEST_F(ComputeEncoder4Blits, ALevelOrSliceThatATextureLacksIsNotTouched) {
    const Testing::LevelsAndSlices textures(device());
    ASSERT_TRUE(textures.made() && ZVKTexture::implOf(*textures.texture).compressionMetadata);
    const auto blits = textures.blits<NVX4ComputeCommandEncoder>();
    // Dropped or not, a call on an ended encoder is reported, as for a fill.
    Platform::startRecordingEvents();
    for (const auto& [name, operation, fits] : blits) {
        SCOPED_TRACE(name);
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto ended = commandBuffer->computeCommandEncoder();
        ended->endEncoding();
        Platform::takeRecordedEvents();
        operation(*ended, fits + 1);
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports,
                    testing::ElementsAre(testing::Field(&Platform::FailureReport::message,
                                                        "the encoder has ended; the call is ignored")));
        commit();
    }
    for (const auto& [name, operation, fits] : blits) {
        SCOPED_TRACE(name);
        for (const uint64_t value : {fits, fits + 1, fits + 7, (uint64_t{1} << 32) + fits}) {
            commandBuffer = device().newCommandBuffer();
            commandBuffer->beginCommandBufferWithAllocator(allocator.get());
            const auto encoder = commandBuffer->computeCommandEncoder();
            operation(*encoder, value);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(submission.launches().empty(), value != fits) << value;
        }
    }
    for (const auto& [name, operation] : textures.textureBufferCopies<NVX4ComputeCommandEncoder>()) {
        SCOPED_TRACE(name);
        commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        operation(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_FALSE(submission.launches().empty());
    }
}

// A fill without its bytes fills nothing, but it is still a call: on an ended encoder it is reported as the others are.
TEST_F(ComputeEncoder4Blits, AFillWithoutItsBytesOnAnEndedEncoderIsReported) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
        {.textureType = NVXTextureType::Type2D, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 16, .height = 16});
    ASSERT_TRUE(texture);
    Platform::startRecordingEvents();
    commandBuffer = device().newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    const auto ended = commandBuffer->computeCommandEncoder();
    ended->endEncoding();
    Platform::takeRecordedEvents();
    ended->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 4, 4), nullptr, 4);
    EXPECT_THAT(Platform::takeRecordedEvents().failureReports,
                testing::ElementsAre(
                    testing::Field(&Platform::FailureReport::message, "the encoder has ended; the call is ignored")));
    EXPECT_TRUE(commit().launches().empty());
}

// Whole subresources whose memory overlaps move as raw byte ranges after the texel copies. Each range that moves
// bytes waits for what came before it; a range onto itself moves nothing, so it gets neither a launch nor a barrier.
TEST_F(ComputeEncoder4Blits, RawRangesOfAWholeTextureCopyWaitOnlyWhenTheyMoveBytes) {
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DArray;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.mipmapLevelCount = 3;
    descriptor.arrayLength = 4;
    // With compression metadata, whose ranges move raw as well.
    const auto array = device().newTextureWithDescriptor(descriptor);
    descriptor.allowGPUOptimizedContents = false;
    const auto plain = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(array && plain);
    const auto barriers = [](const Testing::Command& command) {
        size_t count = 0;
        for (const Testing::StreamRecord& record : command.stream.records)
            count += record.kind == RecordKind::Barrier && record.words == std::vector{kBarrier};
        return count;
    };
    {
        SCOPED_TRACE("onto itself");
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(array.get(), 1, 0, array.get(), 1, 0, 2, 3);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_TRUE(submission.launches().empty());
        for (const Testing::Command& command : submission.commands) EXPECT_EQ(barriers(command), 0u);
    }
    {
        SCOPED_TRACE("one slice up");
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(plain.get(), 0, 0, plain.get(), 1, 0, 2, 1);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        // Slice 1 is read and written, so only its level 0 moves raw: after the texel copy into slice 2, behind a
        // barrier. The raw range does not overlap itself: its pieces run side by side, 16 bytes a thread.
        const std::vector<Step> got = steps(command);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].threads, 32u * 32u);
        EXPECT_EQ(got[1].threads, 32u * 32u * 4 / 16);
        EXPECT_TRUE(got[0].barrierAfter);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].barrierAfter) << i;
        EXPECT_EQ(barriers(command), 1u);
    }
}

TEST_F(ComputeEncoder4Blits, ACounterHeapResolvesThroughABufferCopy) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer();
    commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, destination.get(), 16, nullptr, nullptr);
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    uint64_t threads = 0;
    for (const Step& step : steps(submission.commands[0])) threads += step.threads;
    // Two 8-byte entries: whole units of 8 or 16 bytes, or single bytes where the addresses are not aligned.
    EXPECT_TRUE(threads == 1 || threads == 2 || threads == 16) << threads;
    EXPECT_TRUE(submission.commands[0].usageOf(destination->gpuAddress()).has_value());
    EXPECT_EQ(submission.commands[0].usageOf(ZVKTimestampCounterHeap::backingOf(*heap).gpuAddress()), 0x103u);
    // The compute record tells the kernel that its command resolves counters.
    EXPECT_EQ(submission.commands[0].body.at<uint8_t>(0x25A), 1);
    // The copy is a blit of the compute-shader back end, which every blit it encodes marks in the command's stages.
    EXPECT_EQ(submission.commands[0].record.at<uint8_t>(188) & 3, 2) << "the command's stage byte";
}

// Whichever allocation of host memory a resolve is refused, nothing is thrown or reached unlisted, and the next
// resolve copies; one of them is the blit back end's table, and that resolve is left out and said to be.
TEST_F(ComputeEncoder4Blits, AResolveThatFindsNoMemoryIsLeftOutAndTheNextRuns) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer();
    const auto launches = [](const Testing::Submission& submission) {
        size_t count = 0;
        for (const Testing::Command& command : submission.commands) count += command.stream.launches.size();
        return count;
    };
    bool reported = false;
    // Once, so that every round finds the same blocks kept for it.
    commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, destination.get(), 16, nullptr, nullptr);
    commit();
    for (uint64_t nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE(testing::Message() << "zeroed allocation " << nth << " refused");
        beginNextCommandBuffer();
        Platform::failZeroedAllocation(nth);
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, destination.get(), 16, nullptr, nullptr));
        const std::string said = testing::internal::GetCapturedStderr();
        Platform::failZeroedAllocation(0);
        const bool leftOut = said.find("found no memory for its blits; the blit is left out") != std::string::npos;
        reported |= leftOut;
        const Testing::Submission refused = commit();
        EXPECT_THAT(refused.problems, testing::IsEmpty());
        if (leftOut) {
            EXPECT_EQ(launches(refused), 0u);
        }

        beginNextCommandBuffer();
        commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, destination.get(), 16, nullptr, nullptr);
        const Testing::Submission next = commit();
        EXPECT_THAT(next.problems, testing::IsEmpty());
        EXPECT_GT(launches(next), 0u);
    }
    EXPECT_TRUE(reported);
}

// Without a heap, or without a destination buffer, there is nothing to copy: no encoder is made, and the command
// buffer's other work stands.
TEST_F(ComputeEncoder4Blits, ANilCounterHeapOrDestinationResolvesNothing) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer();
    commandBuffer->resolveCounterHeap(nullptr, {1, 2}, destination.get(), 16, nullptr, nullptr);
    commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, nullptr, 16, nullptr, nullptr);
    commandBuffer->resolveCounterHeap(nullptr, {1, 2}, NVX4BufferRange{destination->gpuAddress(), 16}, nullptr,
                                      nullptr);
    commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, destination.get(), 16, nullptr, nullptr);
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_TRUE(submission.commands[0].usageOf(destination->gpuAddress()).has_value());
}

// A resolve reads only the heap's entries and writes only the destination it is given: one that would reach past
// either copies nothing and says why, as a resolve of a sample buffer does, and the command buffer's other work stands.
TEST_F(ComputeEncoder4Blits, AResolveBeyondTheHeapOrItsDestinationCopiesNothing) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer(64);
    const auto fence = device().newFence();
    const uint16_t updated = static_cast<KervoNuvraFence&>(*fence)._fenceIndex;
    const struct {
        const char* name;
        NVXRange entries;
        uint64_t offset;       // into the destination buffer
        uint64_t rangeLength;  // of a destination given as a range; 0 for the buffer form
    } cases[] = {
        {"past the heap's entries", {2, 1000}, 0, 0},  {"starting past the heap", {5, 1}, 0, 0},
        {"an end past 2^64", {1, UINT64_MAX}, 0, 0},   {"past the destination buffer", {0, 4}, 40, 0},
        {"past the destination range", {0, 4}, 0, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        testing::internal::CaptureStderr();
        // The fence that it updates still releases the work that waits for it.
        if (c.rangeLength) {
            commandBuffer->resolveCounterHeap(
                heap.get(), c.entries, NVX4BufferRange{destination->gpuAddress(), c.rangeLength}, nullptr, fence.get());
        } else {
            commandBuffer->resolveCounterHeap(heap.get(), c.entries, destination.get(), c.offset, nullptr, fence.get());
        }
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("out of bounds access"));
        // The whole heap into the whole buffer fits.
        commandBuffer->resolveCounterHeap(heap.get(), {0, 4}, destination.get(), 32, nullptr, nullptr);
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        uint64_t bytes = 0;
        bool fenceUpdated = false;
        for (const Testing::Command& command : submission.commands) {
            for (const Step& step : steps(command)) bytes += step.threads * 16;
            if (!command.isSkipped)
                fenceUpdated |= std::ranges::count(command.fences.updatesAfterFirst, updated) != 0 ||
                                std::ranges::count(command.fences.updatesAfterSecond, updated) != 0;
        }
        EXPECT_EQ(bytes, 32u) << "only the resolve that fits copies";
        EXPECT_TRUE(fenceUpdated);
    }
}

// Without a destination resource the application keeps the destination resident: the command lists the heap's buffer
// alone, with the counter usage.
TEST_F(ComputeEncoder4Blits, ACounterHeapResolvedToAnAddressListsOnlyTheHeapsBuffer) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto destination = newBuffer();
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(destination.get());
    residency->commit();
    commandBuffer->useResidencySet(residency.get());
    commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, NVX4BufferRange{destination->gpuAddress() + 16, 16}, nullptr,
                                      nullptr);
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].usageOf(ZVKTimestampCounterHeap::backingOf(*heap).gpuAddress()), 0x103u);
    EXPECT_FALSE(submission.commands[0].usageOf(destination->gpuAddress()).has_value());
}

// However short the resource list, and whichever pool buffer is refused, the command that holds the copy lists the
// heap's buffer as counters and says that it resolves them.
TEST_F(ComputeEncoder4Blits, TheCommandThatResolvesCountersListsTheHeapUnderPressure) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const uint64_t counters = ZVKTimestampCounterHeap::backingOf(*heap).gpuAddress();
    const auto destination = newBuffer();
    const auto resolve = [&] {
        beginNextCommandBuffer();
        commandBuffer->resolveCounterHeap(heap.get(), {1, 2}, destination.get(), 16, nullptr, nullptr);
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t copies = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            ++copies;
            EXPECT_EQ(command.usageOf(counters), 0x103u);
            EXPECT_EQ(command.body.at<uint8_t>(0x25A), 1);
        }
        return copies;
    };
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        resolve();
    }
    shrinkResourceList(512);
    for (uint64_t nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(testing::Message() << "pool buffer " << nth << " refused");
        failPooledBuffer(nth);
        resolve();
        failPooledBuffer(0);
    }
}

// Blits between dispatches under any list size and with any pool buffer refused: every command that runs lists what
// its launches read, and the dispatch after the blits still finds its own pipeline and table.
TEST_F(ComputeEncoder4Blits, BlitsBetweenDispatchesListWhatTheyReadUnderPressure) {
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto source = newBuffer(), destination = newBuffer();
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto [bound, table, residency] = newTableBoundBuffer();
    const auto encode = [&](bool hardwareBlit) {
        beginNextCommandBuffer();
        commandBuffer->useResidencySet(residency.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->setArgumentTable(table.get());
        encoder->setComputePipelineState(kernel.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->fillBuffer(destination.get(), {0, 100}, 7);
        encoder->copyFromBuffer(source.get(), 3, destination.get(), 200, 100);
        if (hardwareBlit) {
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
        }
        encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        return commitAndCountLaunches();
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        encode(true);
    }
    shrinkResourceList(512);
    // A hardware blit whose proxy buffer is refused goes on without it, as a legacy blit does.
    for (const bool hardwareBlit : {false, true}) {
        SCOPED_TRACE(hardwareBlit ? "with a hardware blit" : "compute-shader blits only");
        const size_t all = encode(hardwareBlit);
        for (uint64_t nth = 1; nth <= 16; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffer " << nth << " refused");
            failPooledBuffer(nth);
            // A refused buffer begins a fresh command, in which the work goes on.
            EXPECT_EQ(encode(hardwareBlit), all);
        }
        // A run of refusals may also fail the fresh command, which is then skipped; what runs still lists what it
        // reads.
        for (const uint64_t count : {2, 3}) {
            for (uint64_t nth = 1; nth <= 16; ++nth) {
                SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
                failPooledBuffer(nth, count);
                encode(hardwareBlit);
                failPooledBuffer(0);
            }
        }
    }
}

// The proxy buffer that keeps a suspended pass resident is one per encoder: the command that suspends the pass, the
// hardware blit and the command that resumes it all list the same one.
TEST_F(ComputeEncoder4Blits, AHardwareBlitKeepsOneProxyAcrossTheSuspendedPass) {
    const auto kernel = pipeline({.name = "k"});
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    for (int blit = 0; blit < 2; ++blit) {
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
    }
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    // Compute, hardware blit, compute, hardware blit, compute.
    ASSERT_EQ(submission.commands.size(), 5u);
    // The proxy pool's buffers are 1,024 bytes; nothing else of that size is listed here.
    std::set<uint64_t> proxies;
    for (const Testing::Command& command : submission.commands) {
        for (const HxListedResource& listed : command.resources) {
            if (listed.allocation && listed.allocation->size() == 1024) proxies.insert(listed.allocation->gpuAddress());
        }
    }
    ASSERT_EQ(proxies.size(), 1u);
    const uint64_t proxy = *proxies.begin();
    for (size_t i = 0; i < 5; ++i) {
        const std::optional<uint32_t> usage = submission.commands[i].usageOf(proxy);
        ASSERT_TRUE(usage.has_value()) << i;
        // Written in a command that a blit suspends, read in each one that it resumes.
        EXPECT_EQ(*usage & ResourceUsage::kReadWrite, i == 4 ? ResourceUsage::kRead : ResourceUsage::kReadWrite) << i;
    }
}

// A whole-texture copy pairs the larger texture's level at the smaller one's size with the smaller one's first level,
// and copies as many levels as both have from there.
TEST_F(ComputeEncoder4Blits, AWholeTextureCopyStartsTheLargerTextureAtTheSmallersSize) {
    const auto newTexture = [&](uint64_t size, uint64_t levels) {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = size;
        descriptor.mipmapLevelCount = levels;
        return device().newTextureWithDescriptor(descriptor);
    };
    const auto large = newTexture(256, 9), small = newTexture(64, 7);
    for (const bool fromLarge : {true, false}) {
        SCOPED_TRACE(fromLarge ? "from the larger" : "into the larger");
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (fromLarge) {
            encoder->copyFromTexture(large.get(), small.get());
        } else {
            encoder->copyFromTexture(small.get(), large.get());
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> widths;
        for (const Testing::Launch& launch : submission.launches()) widths.push_back(launch.grid[0]);
        EXPECT_THAT(widths, testing::ElementsAre(64, 32, 16, 8, 4, 2, 1));
        // Levels 2 to 8 of the larger texture, 0 to 6 of the smaller one; never the larger one's first two.
        const Texture& larger = ZVKTexture::implOf(*large);
        for (const uint32_t level : {2u, 8u})
            Testing::expectBlitStateWordsAddressTheChain(submission, larger, 0, level, 0);
        for (const uint32_t level : {1u, 6u}) {
            Testing::expectBlitStateWordsAddressTheChain(submission, ZVKTexture::implOf(*small), 0, level, 0);
        }
        for (const uint32_t level : {0u, 1u}) {
            for (const Testing::Command& command : submission.commands) {
                const Testing::BlitStateWords words{larger.getGPUVirtualAddress(0, 0, 0), level};
                EXPECT_EQ(Testing::countBlitStateWords(submission, command, larger, words),
                          Testing::BlitStateWordCounts{})
                    << "level " << level;
            }
        }
    }
}

// The whole-texture copy's other rules: the depth alone can make the source the larger texture, the level count is
// the smaller of the two that remain, and a cube counts six slices per layer. Each copy of a level's slice or depth
// slice is one launch as wide as the region.
TEST_F(ComputeEncoder4Blits, AWholeTextureCopyCountsLevelsSlicesAndDepthAsEitherTextureAllows) {
    const auto newTexture = [&](NVXTextureType type, uint64_t size, uint64_t depth, uint64_t levels, uint64_t layers) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = type;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = size;
        descriptor.depth = depth;
        descriptor.mipmapLevelCount = levels;
        descriptor.arrayLength = layers;
        // Stored plainly: a compressed level is copied in whole macroblocks.
        descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::PixelFormatView;
        return device().newTextureWithDescriptor(descriptor);
    };
    using enum NVXTextureType;
    struct Case {
        const char* name;
        Ref<NVXTexture> source, destination;
        std::vector<uint32_t> widths;
    };
    const Case cases[] = {
        // 16 x 16 x 8 halves twice to 4 x 4 x 2: source levels 2 and 3 into destination levels 0 and 1, each depth
        // slice on its own.
        {"deeper source", newTexture(Type3D, 16, 8, 4, 1), newTexture(Type3D, 16, 2, 2, 1), {4, 4, 2}},
        {"fewer source levels", newTexture(Type2D, 64, 1, 2, 1), newTexture(Type2D, 64, 1, 7, 1), {64, 32}},
        {"cube into a cube array", newTexture(TypeCube, 16, 1, 1, 1), newTexture(TypeCubeArray, 16, 1, 1, 2),
         std::vector<uint32_t>(6, 16)},
        {"two slices of an array into a cube",
         newTexture(Type2DArray, 16, 1, 1, 2),
         newTexture(TypeCube, 16, 1, 1, 1),
         {16, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.source && c.destination);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(c.source.get(), c.destination.get());
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint32_t> widths;
        for (const Testing::Launch& launch : submission.launches()) widths.push_back(launch.grid[0]);
        EXPECT_EQ(widths, c.widths);
    }
}

// A copy between a combined depth-stencil texture and a view of a stencil plane copies the stencil plane once, from
// either side.
TEST_F(ComputeEncoder4Blits, ACopyWithAStencilViewTakesTheCombinedTexturesStencilPlane) {
    const auto newTexture = [&] {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::Depth32Stencil8;
        descriptor.width = descriptor.height = 16;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        return device().newTextureWithDescriptor(descriptor);
    };
    const auto combined = newTexture(), other = newTexture();
    ASSERT_TRUE(combined && other);
    const auto stencil = other->newTextureViewWithPixelFormat(NVXPixelFormat::StencilOfDepth32);
    ASSERT_TRUE(stencil);
    const Texture& core = ZVKTexture::implOf(*combined);
    for (const bool fromCombined : {true, false}) {
        SCOPED_TRACE(fromCombined ? "from the combined texture" : "into the combined texture");
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (fromCombined) {
            encoder->copyFromTexture(combined.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, stencil.get(), 0, 0, {0, 0, 0});
        } else {
            encoder->copyFromTexture(stencil.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, combined.get(), 0, 0, {0, 0, 0});
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.launches().size(), 1u);
        expectViewsOfTheSecondPlaneOnly(submission, core);
    }
}

// The stencil option of a copy with a buffer reaches the second plane of a two-plane colour format here, both ways:
// the views address the second plane and never the first.
TEST_F(ComputeEncoder4Blits, TheStencilOptionOfABufferCopyTakesTheSecondPlaneOfATwoPlaneColourFormat) {
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::BGR10_XR_A8_2Plane;
    descriptor.width = descriptor.height = 32;
    const auto texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const Texture& core = ZVKTexture::implOf(*texture);
    ASSERT_EQ(core.format->planeCount, 2u);
    ASSERT_FALSE(core.format->hasDepth());
    const auto buffer = newBuffer(65536);
    for (const bool toTexture : {true, false}) {
        SCOPED_TRACE(toTexture ? "into the texture" : "out of the texture");
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (toTexture) {
            encoder->copyFromBuffer(buffer.get(), 0, 256, 4096, {16, 16, 1}, texture.get(), 0, 0, {0, 0, 0},
                                    NVXBlitOption::StencilFromDepthStencil);
        } else {
            encoder->copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, buffer.get(), 0, 256, 4096,
                                     NVXBlitOption::StencilFromDepthStencil);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.launches().size(), 1u);
        expectViewsOfTheSecondPlaneOnly(submission, core);
    }
}

TEST_F(ComputeEncoder4Blits, IndirectCommandsTakeOneThreadEachAndAnEmptyRangeNone) {
    const auto kernel = pipeline();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 300, {});
    const auto copies = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 300, {});
    ASSERT_TRUE(commands && copies);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->resetCommandsInBuffer(commands.get(), {10, 0});
    encoder->resetCommandsInBuffer(commands.get(), {10, 200});
    encoder->copyIndirectCommandBuffer(commands.get(), {0, 5}, copies.get(), 7);
    encoder->optimizeIndirectCommandBuffer(commands.get(), {0, 300});
    // The application's pipeline is bound again afterwards.
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    const std::vector<Step> got = steps(command);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].threads, 200u);
    EXPECT_EQ(command.stream.launches[0].threadgroup[0], 200u);
    EXPECT_EQ(got[1].threads, 5u);
    EXPECT_TRUE(got[0].barrierAfter && got[1].barrierAfter) << "the encoder dispatches concurrently";
    EXPECT_EQ(got[2].threads, 32u);
    EXPECT_NE(command.stream.launches[2].stateLoadProgram, command.stream.launches[1].stateLoadProgram);
}

// One thread per command that exists: a range that runs past a buffer's commands, or past the room in the
// destination of a copy, is cut to them, as the reset on the CPU cuts it.
TEST_F(ComputeEncoder4Blits, IndirectCommandRangesAreCutToTheCommandsThatExist) {
    const auto kernel = pipeline();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 8, {});
    const auto copies = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 8, {});
    ASSERT_TRUE(commands && copies);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(kernel.get());
    encoder->resetCommandsInBuffer(commands.get(), {6, 10});
    encoder->resetCommandsInBuffer(commands.get(), {0, (uint64_t{1} << 32) + 1});
    encoder->resetCommandsInBuffer(commands.get(), {UINT64_MAX, 5});
    encoder->copyIndirectCommandBuffer(commands.get(), {4, 10}, copies.get(), 5);
    encoder->copyIndirectCommandBuffer(commands.get(), {0, 2}, copies.get(), 8);
    encoder->copyIndirectCommandBuffer(commands.get(), {9, 2}, copies.get(), 0);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    std::vector<uint64_t> threads;
    for (const Step& step : steps(submission.commands[0])) threads.push_back(step.threads);
    EXPECT_THAT(threads, ::testing::ElementsAre(2u, 8u, 3u));
}

// Compute and render commands have different headers and records, and the copy kernel is told one kind for both
// buffers: between buffers of different kinds there is nothing to copy.
TEST_F(ComputeEncoder4Blits, ACopyBetweenComputeAndRenderCommandsCopiesNothing) {
    const auto compute = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 8, {});
    const auto render =
        device().newIndirectCommandBufferWithDescriptor({.commandTypes = NVXIndirectCommandType::Draw}, 8, {});
    ASSERT_TRUE(compute && render);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyIndirectCommandBuffer(compute.get(), {0, 4}, render.get(), 2);
    encoder->copyIndirectCommandBuffer(render.get(), {0, 4}, compute.get(), 2);
    encoder->copyIndirectCommandBuffer(compute.get(), {0, 4}, compute.get(), 4);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    ASSERT_EQ(submission.commands.size(), 1u);
    std::vector<uint64_t> threads;
    for (const Step& step : steps(submission.commands[0])) threads.push_back(step.threads);
    EXPECT_THAT(threads, ::testing::ElementsAre(4u));
}

// A copy of commands onto an overlapping range of the same buffer moves them as a memory move does: in pieces no
// longer than the shift, the piece that would be overwritten first going first, each behind a barrier. One launch of
// all its threads would let a thread read a command that another has already written.
TEST_F(ComputeEncoder4Blits, ACopyOfCommandsOntoAnOverlappingRangeOfTheirBufferReadsEachBeforeItIsOverwritten) {
    // Each launch is one piece.
    using Testing::CommandCopyPiece;
    const auto make = [&] {
        return device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 12, {});
    };
    for (const Testing::CommandCopyCase& c : Testing::overlappingCommandCopies()) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto commands = make(), other = make();
        ASSERT_TRUE(commands && other);
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyIndirectCommandBuffer(commands.get(), {c.first, c.count},
                                           c.sameBuffer ? commands.get() : other.get(), c.destination);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        std::vector<Step> expectedSteps;
        for (const CommandCopyPiece& piece : c.pieces) expectedSteps.push_back({piece.count, true});
        EXPECT_EQ(steps(command), expectedSteps);
        // The argument blocks of the launches, in the order in which they were placed: {destination, source, compute
        // commands, copy}. A block whose two indices are the same cannot be told from other words.
        std::vector<CommandCopyPiece> placed;
        for (const HxListedResource& listed : command.resources) {
            if (!listed.allocation || !listed.allocation->cpuAddress()) continue;
            const std::span<uint8_t> bytes = listed.allocation->bytesFrom(0);
            for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
                uint32_t words[4];
                std::memcpy(words, bytes.data() + at, sizeof words);
                if (words[2] != 1 || words[3] != 0 || words[0] > 12 || words[1] > 12 || words[0] == words[1]) continue;
                placed.push_back({words[0], words[1], 0});
            }
        }
        std::vector<CommandCopyPiece> expected;
        for (const CommandCopyPiece& piece : c.pieces) {
            if (piece.destination != piece.source) expected.push_back({piece.destination, piece.source, 0});
        }
        EXPECT_EQ(placed, expected);
    }
}

// The indirect-commands kernel is told which operation it runs, where, and whether the commands are compute ones, for
// each kind of buffer: a render buffer's commands have other headers and records.
TEST_F(ComputeEncoder4Blits, IndirectCommandBlitsTellTheKernelTheOperationAndTheKindOfCommands) {
    // The argument block that the kernel reads: {destination index, source index, compute commands, reset}.
    struct Case {
        const char* name;
        NVXIndirectCommandType type;
        bool reset;
        std::array<uint32_t, 4> arguments;
    };
    const Case cases[] = {
        {"reset of compute commands", NVXIndirectCommandType::ConcurrentDispatch, true, {7, 0, 1, 1}},
        {"reset of render commands", NVXIndirectCommandType::Draw, true, {8, 0, 0, 1}},
        {"copy of compute commands", NVXIndirectCommandType::ConcurrentDispatch, false, {9, 3, 1, 0}},
        {"copy of render commands", NVXIndirectCommandType::Draw, false, {10, 3, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto source = device().newIndirectCommandBufferWithDescriptor({.commandTypes = c.type}, 16, {});
        const auto destination = device().newIndirectCommandBufferWithDescriptor({.commandTypes = c.type}, 16, {});
        ASSERT_TRUE(source && destination);
        const auto encoder = commandBuffer->computeCommandEncoder();
        const uint32_t at = c.arguments[0];
        if (c.reset) {
            encoder->resetCommandsInBuffer(destination.get(), {at, 2});
        } else {
            encoder->copyIndirectCommandBuffer(source.get(), {c.arguments[1], 2}, destination.get(), at);
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        ASSERT_EQ(steps(command), (std::vector<Step>{{2, true}}));
        // Each case names its own destination index, so a block left by an earlier case is not taken for its own.
        std::vector<std::array<uint32_t, 4>> blocks;
        for (const HxListedResource& listed : command.resources) {
            if (!listed.allocation || !listed.allocation->cpuAddress()) continue;
            const std::span<uint8_t> bytes = listed.allocation->bytesFrom(0);
            for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 16) {
                std::array<uint32_t, 4> words;
                std::memcpy(words.data(), bytes.data() + offset, sizeof words);
                if (words[0] == at && words[1] <= 3 && words[2] <= 1 && words[3] <= 1) blocks.push_back(words);
            }
        }
        EXPECT_THAT(blocks, testing::ElementsAre(c.arguments));
    }
}

TEST_F(ComputeEncoder4Blits, ATensorCopyRunsOneThreadPerElementOrPackedGroup) {
    struct Case {
        const char* name;
        NVXDataType type;
        NVXTensorExtents dimensions, slice;
        uint64_t threads;
    };
    const Case cases[] = {
        {"2 x 3 floats", NVXDataType::Float, {4, 4}, {2, 3}, 6},
        // 16-byte groups of 32 elements.
        {"100 4-bit elements", NVXDataType::UInt4Bit, {128}, {100}, 4},
        // A slice with a dimension of size 0 holds no element.
        {"an empty dimension", NVXDataType::Float, {4, 4, 4}, {2, 0, 3}, 0},
        {"rank 0", NVXDataType::Float, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto source = device().newTensorWithDescriptor({.dimensions = c.dimensions, .dataType = c.type}, nullptr);
        const auto destination =
            device().newTensorWithDescriptor({.dimensions = c.dimensions, .dataType = c.type}, nullptr);
        ASSERT_TRUE(source && destination);
        const NVXTensorSlice slice{NVXTensorExtents(c.slice.size(), 0), c.slice};
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTensor(source.get(), slice, destination.get(), slice);
        encoder->endEncoding();
        const Testing::Submission submission = commit();

        ASSERT_EQ(submission.commands.size(), 1u);
        const std::vector<Step> got = steps(submission.commands[0]);
        if (c.threads == 0) {
            EXPECT_THAT(got, testing::IsEmpty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].threads, c.threads);
        EXPECT_TRUE(got[0].barrierAfter);
    }
}

// A launch's grid holds at most 2^32 - 1 threads, and the block's running counts 64 bits: a copy past either is
// reported and left out, before it opens its scope, lists a tensor or adds a barrier.
TEST_F(ComputeEncoder4Blits, ATensorCopyThatOneLaunchCannotCarryIsLeftOut) {
    const Testing::TensorsAtTheEdge tensors = Testing::newTensorsAtTheEdge(device());
    const auto filled = newBuffer();
    ASSERT_TRUE(tensors.made() && filled);
    const auto fill = [&](NVX4ComputeCommandEncoder& encoder) { encoder.fillBuffer(filled.get(), {0, 256}, 7); };
    beginNextCommandBuffer();
    const auto fillsOnly = commandBuffer->computeCommandEncoder();
    fill(*fillsOnly);
    fill(*fillsOnly);
    fillsOnly->endEncoding();
    const std::vector<Step> fills = steps(commit().commands.at(0));
    ASSERT_EQ(fills.size(), 2u);
    for (const Testing::TensorCopyAtTheEdge& row : tensors.copies()) {
        SCOPED_TRACE(row.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        fill(*encoder);
        testing::internal::CaptureStderr();
        Platform::startRecordingEvents();
        row.encode(*encoder);
        const std::vector<Platform::FailureReport> misuse = Platform::takeRecordedEvents().failureReports;
        const std::string reports = testing::internal::GetCapturedStderr();
        uint32_t first = 0, last = 0;
        const bool ranged = encoder->commandBatchIdRangeMin(&first, &last);
        fill(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_TRUE(submission.problems.empty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        const auto listed = [&](NVXTensor* tensor) {
            return command.usageOf(ZVKW9XFamilyTensor::implOf(*tensor).gpuAddress).has_value();
        };
        const std::vector<Step> got = steps(command);
        ASSERT_EQ(misuse.size(), row.isMisuse() ? 1u : 0u);
        if (row.isMisuse()) {
            EXPECT_EQ(misuse[0].method, "copyFromTensor");
            EXPECT_THAT(misuse[0].message, testing::HasSubstr(row.reported));
            EXPECT_THAT(misuse[0].message, testing::HasSubstr("left out"));
            EXPECT_THAT(reports, testing::Not(testing::HasSubstr("left out")));
        } else if (row.threads == 0) {
            EXPECT_THAT(reports, testing::HasSubstr(row.reported));
            EXPECT_THAT(reports, testing::HasSubstr("left out"));
        }
        if (row.threads == 0) {
            EXPECT_FALSE(ranged) << "a copy left out has no batch range, not the fill's before it";
            EXPECT_EQ(got, fills);
            EXPECT_FALSE(listed(row.source) || listed(row.destination));
            continue;
        }
        EXPECT_THAT(reports, testing::Not(testing::HasSubstr("left out")));
        EXPECT_TRUE(ranged);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[1].threads, row.threads);
        EXPECT_TRUE(got[1].barrierAfter);
        EXPECT_TRUE(listed(row.source) && listed(row.destination));
    }
}

// While program addresses are captured, each tensor copy is one user command in encoding order, as every blit
// operation is: the one that copies, the one of a rank-0 slice that copies nothing, and the one left out because its
// slice reaches past its tensor.
TEST_F(ComputeEncoder4Blits, EachCapturedTensorCopyIsOneUserCommand) {
    const auto tensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {128, 128}, .dataType = NVXDataType::Float}, nullptr);
    };
    const Ref<NVXTensor> source = tensor(), destination = tensor();
    ASSERT_TRUE(source && destination);
    const NVXTensorSlice copied{{0, 0}, {2, 3}}, none{{}, {}}, past{{0, 0}, {129, 1}};
    const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
    ASSERT_TRUE(encoder);
    testing::internal::CaptureStderr();
    for (const NVXTensorSlice* slice : {&copied, &none, &past, &copied}) {
        encoder->copyFromTensor(source.get(), *slice, destination.get(), *slice);
    }
    const _NVXProgramAddressTable table =
        dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("slice reaches past its tensor in dimension 0: origin 0 and size 129"));
    EXPECT_THAT(commit().problems, testing::IsEmpty());
    // The copies name the kernel that each ran; the two that ran none name nothing.
    std::vector<size_t> programs;
    for (const NVXMappedBinaries& command : table.perInvocationMappings) programs.push_back(command.size());
    ASSERT_EQ(programs.size(), 4u);
    EXPECT_GT(programs[0], 0u);
    EXPECT_EQ(programs[1], 0u);
    EXPECT_EQ(programs[2], 0u);
    EXPECT_EQ(programs[3], programs[0]);
}

// Work of the compute-shader back end is blit work of the encoder, with its call's batch range as a dispatch has.
TEST_F(ComputeEncoder4Blits, ComputeShaderBlitsAreBlitStagesWithABatchRange) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto sourceTensor =
        device().newTensorWithDescriptor({.dimensions = {4}, .dataType = NVXDataType::Float}, nullptr);
    const auto destinationTensor =
        device().newTensorWithDescriptor({.dimensions = {4}, .dataType = NVXDataType::Float}, nullptr);
    ASSERT_TRUE(sourceTensor && destinationTensor);
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> cases[] = {
        {"a buffer copy", [&](auto& encoder) { encoder.copyFromBuffer(source.get(), 0, destination.get(), 0, 100); }},
        {"a fill",
         [&](auto& encoder) {
             encoder.fillBuffer(destination.get(), {0, 100}, 7);
         }},
        {"a tensor copy",
         [&](auto& encoder) {
             const NVXTensorSlice slice{{0}, {4}};
             encoder.copyFromTensor(sourceTensor.get(), slice, destinationTensor.get(), slice);
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encode(*encoder);
        uint32_t first = 0, last = 0;
        EXPECT_TRUE(encoder->commandBatchIdRangeMin(&first, &last));
        EXPECT_LE(first, last);
        EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << "the range is taken once";
        EXPECT_EQ(encoder->stages() & NVXStages::Blit, NVXStages::Blit);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        ASSERT_EQ(submission.commands.size(), 1u);
        EXPECT_EQ(submission.commands[0].record.at<uint8_t>(188) & 2, 2) << "the command's stage byte";
    }
}

// A hardware blit's batch range counts its draws through vertex programs: a copy into a buffer made of them has one,
// once; a texture copy drawn into its target without a vertex stage has none.
TEST_F(ComputeEncoder4Blits, AHardwareBlitAnswersTheRangeOfItsVertexStageDraws) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto rows = newBuffer(1 << 16);
    const struct {
        const char* name;
        std::function<void(NVX4ComputeCommandEncoder&)> blit;
        bool ranged;
    } cases[] = {
        // Rows that are no multiple of 16 bytes are written by vertex programs.
        {"into a buffer",
         [&](auto& e) {
             e.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, rows.get(), 4, 132, 132 * 8);
         },
         true},
        {"into a texture",
         [&](auto& e) {
             e.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        c.blit(*encoder);
        uint32_t first = 0, last = 0;
        ASSERT_EQ(encoder->commandBatchIdRangeMin(&first, &last), c.ranged);
        if (c.ranged) {
            EXPECT_EQ(first, last) << "one draw";
            EXPECT_FALSE(encoder->commandBatchIdRangeMin(&first, &last)) << "the range is taken once";
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_TRUE(std::ranges::any_of(submission.commands, [](const Testing::Command& command) {
            return !command.isSkipped && command.kind != Testing::CommandKind::Compute;
        })) << "the hardware blit ran";
    }
}

// The back end marks the blits that it encodes: an operation that encodes nothing leaves the encoder's stages alone.
TEST_F(ComputeEncoder4Blits, AComputeShaderBlitThatEncodesNothingUsesNoStage) {
    const auto destination = newBuffer();
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    const auto oneLevel = device().newTextureWithDescriptor(descriptor);
    // Formats whose levels the kernels do not filter: one the mipmap kernels leave out by name, and one that is no
    // colour format.
    descriptor.mipmapLevelCount = 6;
    descriptor.pixelFormat = NVXPixelFormat::BGR10_XR_A8_2Plane;
    const auto leftOut = device().newTextureWithDescriptor(descriptor);
    descriptor.pixelFormat = NVXPixelFormat::Depth32Float;
    const auto depth = device().newTextureWithDescriptor(descriptor);
    const auto tensor = device().newTensorWithDescriptor({.dimensions = {4}, .dataType = NVXDataType::Float}, nullptr);
    ASSERT_TRUE(oneLevel && leftOut && depth && tensor);
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> cases[] = {
        {"a fill of no bytes",
         [&](auto& encoder) {
             encoder.fillBuffer(destination.get(), {0, 0}, 7);
         }},
        {"mipmaps of a texture with one level",
         [&](auto& encoder) { encoder.generateMipmapsForTexture(oneLevel.get()); }},
        {"mipmaps of a format left out by name",
         [&](auto& encoder) { encoder.generateMipmapsForTexture(leftOut.get()); }},
        {"mipmaps of a depth format", [&](auto& encoder) { encoder.generateMipmapsForTexture(depth.get()); }},
        {"a tensor copy of a slice of rank 0",
         [&](auto& encoder) {
             const NVXTensorSlice none{{}, {}};
             encoder.copyFromTensor(tensor.get(), none, tensor.get(), none);
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encode(*encoder);
        EXPECT_EQ(encoder->stages(), NVXStages{});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        for (const Testing::Command& command : submission.commands) EXPECT_TRUE(command.stream.launches.empty());
    }
}

// A compute-shader blit binds its own table and kernel and gives the encoder back what the application had bound,
// nothing included: a later dispatch never reads the blit's table, nor runs its kernel.
TEST_F(ComputeEncoder4Blits, ABlitLeavesNoTableOrKernelWhereTheApplicationBoundNone) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const auto encoder = commandBuffer->computeCommandEncoder();
    // No kernel yet: the dispatch after the copy has nothing to run.
    encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, 100);
    encoder->dispatchThreadgroups({5, 1, 1}, {32, 1, 1});
    // A kernel but no table. The timestamp ends the command that lists the copy's buffers: the dispatch after it would
    // reach one of them, unlisted, through the blit's table.
    encoder->setComputePipelineState(kernel.get());
    encoder->copyFromBuffer(source.get(), 0, destination.get(), 256, 100);
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
    encoder->dispatchThreadgroups({7, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    size_t userLaunches = 0;
    for (const Testing::Command& command : submission.commands) {
        for (const Testing::Launch& launch : command.stream.launches) {
            EXPECT_NE(launch.grid, (Testing::Size3{5 * 32, 1, 1})) << "a dispatch ran the blit's kernel";
            if (launch.grid == Testing::Size3{7 * 32, 1, 1}) ++userLaunches;
        }
    }
    EXPECT_EQ(userLaunches, 1u);
}

// The image block size is the application's encoder state: a texture blit sizes its own kernel's block and gives the
// application's back, so that a dispatch after the blit takes the local memory that one before it took.
TEST_F(ComputeEncoder4Blits, ATextureBlitGivesBackTheApplicationsImageblockSize) {
    const auto kernel = pipeline({.name = "k", .imageblockSampleLength = 4});
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    descriptor.mipmapLevelCount = 2;
    const auto mipmapped = device().newTextureWithDescriptor(descriptor);
    const auto other = device().newTextureWithDescriptor(descriptor);
    NVXTextureDescriptor shared = twoLevelsOf128();
    shared.resourceOptions = NVXResourceOptions::StorageModeShared;
    const auto compressed = device().newTextureWithDescriptor(shared);
    const auto buffer = newBuffer();
    ASSERT_TRUE(mipmapped && other && compressed);
    ASSERT_TRUE(levelHasMetadata(ZVKTexture::implOf(*compressed), 0));
    const uint32_t texel = 1;
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> cases[] = {
        {"buffer to texture",
         [&](auto& e) {
             e.copyFromBuffer(buffer.get(), 0, 32 * 4, 32 * 32 * 4, {32, 32, 1}, other.get(), 0, 0, {0, 0, 0},
                              NVXBlitOption{});
         }},
        {"mipmaps", [&](auto& e) { e.generateMipmapsForTexture(mipmapped.get()); }},
        {"region copy",
         [&](auto& e) {
             e.copyFromTexture(mipmapped.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, other.get(), 0, 0, {0, 0, 0});
         }},
        {"texture fill",
         [&](auto& e) {
             e.fillTexture(other.get(), 0, 0, {{0, 0, 0}, {8, 8, 1}}, &texel, 4);
         }},
        {"decompression", [&](auto& e) { e.optimizeContentsForCPUAccess(compressed.get()); }},
    };
    const ESLStateLoadEncoderGen1& program =
        ZVKW9XFamilyComputePipeline::implOf(*kernel).getComputeVariant().stateLoad().encoder;
    // With a pool buffer refused (the blit's argument block among them), a blit that gives up gives the size back too.
    for (const auto& [name, encode] : cases) {
        for (uint64_t refused = 0; refused <= 8; ++refused) {
            SCOPED_TRACE(testing::Message() << name << ", pool buffer " << refused << " refused");
            beginNextCommandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            encoder->setImageblockWidth(3, 5);
            encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
            failPooledBuffer(refused);
            encode(*encoder);
            failPooledBuffer(0);
            encoder->dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            size_t launches = 0;
            std::vector<uint32_t> words;
            for (const Testing::Launch& launch : submission.launches()) {
                ++launches;
                if (launch.grid != Testing::Size3{3 * 32, 1, 1}) continue;
                words.push_back(submission.read(launch.stateLoadProgram + program.ldShdrOffset(), 4).at<uint32_t>(0));
            }
            if (refused == 0) {
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                EXPECT_GT(launches, 2u) << "the blit ran no kernel";
                EXPECT_EQ(words.size(), 2u);
            }
            EXPECT_FALSE(words.empty());
            // One word per sample over a 4 x 8 block of 16-pixel rows (the 3 x 5 the application set): 256 bytes in
            // one unit, block code 11.
            for (const uint32_t word : words) {
                EXPECT_EQ(word >> 24, 1u);
                EXPECT_EQ(word >> 10 & 0x3F, 11u);
            }
        }
    }
}

// Blit work in the pass is work the pass has done: a timestamp after it is taken behind it, not at the pass's start.
TEST_F(ComputeEncoder4Blits, ATimestampAfterBlitWorkIsTakenBehindIt) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> cases[] = {
        {"a buffer copy", [&](auto& encoder) { encoder.copyFromBuffer(source.get(), 0, destination.get(), 0, 100); }},
        {"a fill",
         [&](auto& encoder) {
             encoder.fillBuffer(destination.get(), {0, 100}, 7);
         }},
    };
    for (const auto& [name, encode] : cases) {
        for (const NVX4TimestampGranularity granularity :
             {NVX4TimestampGranularity::Relaxed, NVX4TimestampGranularity::Precise}) {
            SCOPED_TRACE(testing::Message() << name << ", granularity " << static_cast<int>(granularity));
            beginNextCommandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->writeTimestampWithGranularity(granularity, heap.get(), 0);
            encode(*encoder);
            encoder->writeTimestampWithGranularity(granularity, heap.get(), 1);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            ASSERT_FALSE(submission.commands.empty());
            const auto& timestamps = submission.commands[0].timestamps;
            ASSERT_EQ(timestamps[0].size(), 1u);
            EXPECT_EQ(timestamps[0][0].index, 0u);
            ASSERT_EQ(timestamps[1].size(), 1u) << "taken where the blit's pass ends";
            EXPECT_EQ(timestamps[1][0].index, 1u);
            EXPECT_FALSE(submission.commands[0].stream.launches.empty());
        }
    }

    // A fill of no bytes runs nothing, so the pass still has nothing to take a timestamp behind: the timestamp is
    // taken at the start of the first command that runs, the one that stands in for the empty pass, which is skipped.
    beginNextCommandBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->fillBuffer(destination.get(), {0, 0}, 7);
    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 1);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const auto running =
        std::ranges::find_if(submission.commands, [](const auto& command) { return !command.isSkipped; });
    ASSERT_NE(running, submission.commands.end());
    ASSERT_EQ(running->timestamps[0].size(), 1u);
    EXPECT_EQ(running->timestamps[0][0].index, 1u);
    EXPECT_TRUE(running->timestamps[1].empty());
}

TEST_F(ComputeEncoder4Blits, ARankZeroSliceOfATensorWithDimensionsCopiesNothing) {
    const auto source = device().newTensorWithDescriptor({.dimensions = {4}}, nullptr);
    const auto destination = device().newTensorWithDescriptor({.dimensions = {4}}, nullptr);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromTensor(source.get(), {}, destination.get(), {{0}, {4}});
    encoder->endEncoding();
    EXPECT_TRUE(commit().launches().empty());
}

// Page-table textures are mapped by the GPU: the queue's mapping encoder writes the work as blit commands, ended once
// when the mapping command buffer goes.
TEST_F(ComputeEncoder4Blits, AQueueMapsPageTableTexturesThroughItsMappingEncoder) {
    const NVXTextureDescriptor descriptor{.width = 512,
                                          .height = 256,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .placementSparsePageSize = NVXSparsePageSize::Size64};
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    ASSERT_EQ(texture->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 22,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(heap);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 2> operations{{
        {.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = 3},
        {.mode = NVXSparseMappingMode::Unmap, .textureRegion = {{1, 0, 0}, {1, 1, 1}}},
    }};
    queue->updateTextureMappings(texture.get(), heap.get(), operations);
    queue->updateTextureMappings(texture.get(), heap.get(), operations);
    queue->commit({});
    const Testing::Submission submission = takeSubmission();
    // Both calls in one command.
    EXPECT_EQ(submission.commands.size(), 1u);
    EXPECT_TRUE(submission.kernelRecords.empty());
}

// Whichever allocation of host memory a queue's mapping request is refused, nothing is thrown, and the next request
// maps: a request that found no encoder leaves none behind.
TEST_F(ComputeEncoder4Blits, AQueueMapsAgainAfterARequestFindsNoMemory) {
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor({.width = 512,
                                           .height = 256,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 22,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(texture && heap);
    const auto queue = device().newNVX4CommandQueue();
    const std::array<NVX4UpdateSparseTextureMappingOperation, 1> operations{
        {{.textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = 3}}};
    for (uint64_t nth = 1; nth <= 8; ++nth) {
        SCOPED_TRACE(testing::Message() << "zeroed allocation " << nth << " refused");
        Platform::failZeroedAllocation(nth);
        EXPECT_NO_THROW(queue->updateTextureMappings(texture.get(), heap.get(), operations));
        Platform::failZeroedAllocation(0);
        queue->commit({});
        for (const Testing::Submission& submission : takeSubmissions())
            EXPECT_THAT(submission.problems, testing::IsEmpty());
        queue->updateTextureMappings(texture.get(), heap.get(), operations);
        queue->commit({});
        const Testing::Submission next = takeSubmission();
        EXPECT_THAT(next.problems, testing::IsEmpty());
        EXPECT_EQ(next.commands.size(), 1u);
    }
}

// Page-table entries point at placement memory only: a mapping onto a sparse-type heap, or onto no heap, maps nothing,
// while an unmap needs no heap.
TEST_F(ComputeEncoder4Blits, AQueueMapsPageTablesOnlyOntoAPlacementHeap) {
    const NVXTextureDescriptor descriptor{.width = 512,
                                          .height = 256,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .placementSparsePageSize = NVXSparsePageSize::Size64};
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const auto sparse = device().newHeapWithDescriptor({.type = NVXHeapType::Sparse, .size = 1 << 22});
    ASSERT_TRUE(sparse);
    const struct {
        const char* name;
        NVXHeap* heap;
        NVXSparseMappingMode mode;
        size_t launches;
    } cases[] = {
        {"sparse heap", sparse.get(), NVXSparseMappingMode::Map, 0},
        {"no heap", nullptr, NVXSparseMappingMode::Map, 0},
        {"unmap with no heap", nullptr, NVXSparseMappingMode::Unmap, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto queue = device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> operations{{
            {.mode = c.mode, .textureRegion = {{0, 0, 0}, {1, 1, 1}}, .heapOffset = 3},
        }};
        queue->updateTextureMappings(texture.get(), c.heap, operations);
        queue->commit({});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.launches().size(), c.launches);
    }
}

// A mapping operation's mode is a 32-bit value in a 64-bit field: any value but 0 unmaps, and one past 32 bits makes
// no request at all, as a level or slice past 32 bits does.
TEST_F(ComputeEncoder4Blits, AMappingModePast32BitsMakesNoRequest) {
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor({.width = 512,
                                           .height = 256,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 22,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(texture && heap);
    const struct {
        uint64_t mode;
        size_t launches;
    } cases[] = {{2, 1}, {0xFFFFFFFF, 1}, {uint64_t{1} << 32, 0}, {(uint64_t{1} << 32) | 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto queue = device().newNVX4CommandQueue();
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> operations{{
            {.mode = static_cast<NVXSparseMappingMode>(c.mode),
             .textureRegion = {{0, 0, 0}, {1, 1, 1}},
             .heapOffset = 3},
        }};
        queue->updateTextureMappings(texture.get(), heap.get(), operations);
        queue->commit({});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        EXPECT_EQ(submission.launches().size(), c.launches);
    }
}

// A map's tiles take the placement heap's memory from the given tile on: tile 3 of 64 KiB tiles lies 196,608 bytes in.
TEST_F(ComputeEncoder4Blits, AMapTakesThePlacementHeapsMemoryFromItsTile) {
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor({.width = 512,
                                           .height = 256,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(texture);
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 22,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(heap);
    const KervoNuvraBareResource* const backing = static_cast<const KervoNuvraHeap&>(*heap).resource();
    ASSERT_TRUE(backing);
    const auto pages = BlitDispatchContextGen2::placementPageAddress(heap.get(), *texture, 3);
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->address, backing->gpuAddress() + 196608);
    EXPECT_EQ(pages->end, backing->gpuAddress() + (1 << 22));
}

// The selectors that take a queue's mapping operations as parallel arrays read each array for its own field: a level,
// slice, mode or heap offset taken from another array names a level or slice that the texture lacks, or runs past
// the heap, and the request is dropped.
TEST_F(ComputeEncoder4Blits, TheParallelArrayMappingFormsReadEachFieldFromItsOwnArray) {
    const Ref<NVXTexture> texture =
        device().newTextureWithDescriptor({.width = 512,
                                           .height = 256,
                                           .mipmapLevelCount = 4,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    const Ref<NVXTexture> other =
        device().newTextureWithDescriptor({.width = 512,
                                           .height = 256,
                                           .mipmapLevelCount = 4,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                           .placementSparsePageSize = NVXSparsePageSize::Size64});
    const auto heap =
        device().newHeapWithDescriptor({.type = NVXHeapType::Placement,
                                        .size = 1 << 22,
                                        .maxCompatiblePlacementSparsePageSize = NVXSparsePageSize::Size64});
    ASSERT_TRUE(texture && other && heap);
    ASSERT_EQ(texture->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    const auto mappingEncoder = [&]() -> ZVKW9XFamilyComputeContext_nvxnext& {
        return static_cast<ZVKW9XFamilyComputeContext_nvxnext&>(
            *static_cast<ZVKW9XFamilyCommandBuffer_nvxnext&>(*commandBuffer).allocateInternalSparseMappingEncoder());
    };
    const auto launches = [&](const std::function<void(ZVKW9XFamilyComputeContext_nvxnext&)>& encode) {
        beginNextCommandBuffer();
        encode(mappingEncoder());
        static_cast<ZVKW9XFamilyCommandBuffer_nvxnext&>(*commandBuffer).commitEncoder();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission.launches().size();
    };
    const std::array<NVXRegion, 1> regions{{{{0, 0, 0}, {1, 1, 1}}}};
    struct Case {
        uint64_t level, slice;
        uint32_t mode;
        uint64_t heapOffset;
    };
    // Level 2 maps and slice 2 does not; an unmap takes no heap memory, so only a map past the heap is dropped.
    const Case cases[] = {{2, 0, 0, 3}, {0, 2, 0, 3}, {0, 0, 1, 1000}, {0, 0, 0, 1000}, {5, 0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.slice << " " << c.mode << " " << c.heapOffset);
        const std::array<NVX4UpdateSparseTextureMappingOperation, 1> operations{
            {{.mode = static_cast<NVXSparseMappingMode>(c.mode),
              .textureRegion = regions[0],
              .textureLevel = c.level,
              .textureSlice = c.slice,
              .heapOffset = c.heapOffset}}};
        const size_t expected = launches([&](auto& e) { e.updateTextureMappings(*texture, heap.get(), operations); });
        const size_t parallel = launches([&](auto& e) {
            e.updateTextureMappings(*texture, regions, &c.level, &c.slice, heap.get(), &c.mode, &c.heapOffset);
        });
        EXPECT_EQ(parallel, expected);
    }
    struct CopyCase {
        uint64_t sourceLevel, sourceSlice, destinationLevel, destinationSlice;
    };
    // Each side's level 1 is there and its slice 1 is not.
    const CopyCase copies[] = {{1, 0, 1, 0}, {1, 0, 5, 0}, {5, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}};
    for (const CopyCase& c : copies) {
        SCOPED_TRACE(testing::Message() << c.sourceLevel << " " << c.sourceSlice << " " << c.destinationLevel << " "
                                        << c.destinationSlice);
        const NVXOrigin origin{0, 0, 0};
        const NVXSize size{1, 1, 1};
        const std::array<NVX4CopySparseTextureMappingOperation, 1> operations{
            {{.sourceRegion = {origin, size},
              .sourceLevel = c.sourceLevel,
              .sourceSlice = c.sourceSlice,
              .destinationOrigin = origin,
              .destinationLevel = c.destinationLevel,
              .destinationSlice = c.destinationSlice}}};
        const size_t expected =
            launches([&](auto& e) { e.copyTextureMappingsFromTexture(*texture, *other, operations); });
        const size_t parallel = launches([&](auto& e) {
            e.copyTextureMappingsFromTexture(*texture, &c.sourceSlice, &c.sourceLevel, &origin, std::span(&size, 1),
                                             *other, &c.destinationSlice, &c.destinationLevel, &origin);
        });
        EXPECT_EQ(parallel, expected);
    }
}

// The encoder's compute context, for a test that must bring its stream to the end of a buffer.
struct Encoder4Context : ZVKW9XFamilyComputeContext_nvxnext {
    static ComputeContext& of(NVX4ComputeCommandEncoder& encoder) {
        return (static_cast<ZVKW9XFamilyComputeContext_nvxnext&>(encoder).*&Encoder4Context::compute)();
    }
    // Brings the stream to the end of its buffer with barrier words, so that the next word needs a new buffer.
    static void fillStream(NVX4ComputeCommandEncoder& encoder) {
        DataBufferAllocator& pools = of(encoder).common.allocator;
        while (pools.bytesLeft(Pool::ComputeStream) >= sizeof(uint32_t)) {
            ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t)));
            pools.write(Pool::ComputeStream, kBarrier);
        }
    }
};

// A texture copy that must wait for the one before, whose barrier finds the stream full and its growth refused: the
// pass goes on in a fresh command, which holds the copy's launch and so lists both of its textures.
TEST_F(ComputeEncoder4Blits, ACopyWhoseBarrierMovesThePassListsItsTexturesInTheNewCommand) {
    const auto first = newTexture(NVXTextureType::Type2D, 1), second = newTexture(NVXTextureType::Type2D, 1);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromTexture(first.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, second.get(), 0, 0, {0, 0, 0});
    Encoder4Context::fillStream(*encoder);
    failPooledBuffer(1);
    // It reads what the copy before wrote.
    encoder->copyFromTexture(second.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, first.get(), 0, 0, {0, 0, 0});
    failPooledBuffer(0);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    // The first copy reads the first texture and writes the second, the second the other way round.
    for (size_t i = 0; i < 2; ++i) {
        const Testing::Command& command = submission.commands[i];
        SCOPED_TRACE(testing::Message() << "command " << i);
        EXPECT_FALSE(command.isSkipped);
        ASSERT_EQ(command.stream.launches.size(), 1u);
        const auto usageOf = [&](const Ref<NVXTexture>& texture) {
            return command.usageOf(ZVKTexture::implOf(*texture).gpuAddress).value_or(0) & ResourceUsage::kReadWrite;
        };
        const uint32_t read = ResourceUsage::kRead, written = ResourceUsage::kReadWrite;
        EXPECT_EQ(usageOf(first) & (i == 0 ? read : written), i == 0 ? read : written);
        EXPECT_EQ(usageOf(second) & (i == 0 ? written : read), i == 0 ? written : read);
    }
}

// A buffer copy whose second piece finds the argument pool full and its growth refused: the pass goes on in a fresh
// command, which holds the pieces from there on and so lists the source that they read as well as the destination.
TEST_F(ComputeEncoder4Blits, APieceThatMovesThePassListsTheCopysBuffersInTheNewCommand) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->fillBuffer(destination.get(), {0, 16}, 1);
    // Room for the head's argument block and not for the body's.
    DataBufferAllocator& pools = Encoder4Context::of(*encoder).common.allocator;
    ASSERT_GT(pools.bytesLeft(Pool::ShaderData), 64u);
    ASSERT_TRUE(pools.allocate(Pool::ShaderData, pools.bytesLeft(Pool::ShaderData) - 64).cpuAddress);
    failPooledBuffer(1);
    // A distance of 4: a head of one byte, 24 units of 4 bytes and a tail of three.
    encoder->copyFromBuffer(source.get(), 3, destination.get(), 7, 100);
    failPooledBuffer(0);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 2u);
    EXPECT_EQ(submission.commands[1].stream.launches.size(), 2u);
    for (const Testing::Command& command : submission.commands) {
        EXPECT_FALSE(command.isSkipped);
        EXPECT_EQ(command.usageOf(source->gpuAddress()).value_or(0) & ResourceUsage::kRead, ResourceUsage::kRead);
        EXPECT_EQ(command.usageOf(destination->gpuAddress()).value_or(0) & ResourceUsage::kReadWrite,
                  ResourceUsage::kReadWrite);
    }
}

// A fast clear of whole macroblocks whose barrier finds the stream full and its growth refused, after a copy between
// textures of their own heaps: the fresh command that holds the clear lists the cleared texture and neither heap of
// the copy, which the clear never reaches and whose entries a short list may not have room for.
TEST_F(ComputeEncoder4Blits, AFastClearInAFreshCommandListsNothingOfTheBlitBefore) {
    const Ref<NVXHeap> firstHeap = device().newHeapWithDescriptor({.size = 1024 * 1024});
    const Ref<NVXHeap> secondHeap = device().newHeapWithDescriptor({.size = 1024 * 1024});
    ASSERT_TRUE(firstHeap && secondHeap);
    NVXTextureDescriptor small;
    small.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    small.width = small.height = 32;
    small.resourceOptions = firstHeap->resourceOptions();
    const Ref<NVXTexture> first = firstHeap->newTextureWithDescriptor(small);
    const Ref<NVXTexture> second = secondHeap->newTextureWithDescriptor(small);
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
    descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
    const auto cleared = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(first && second && cleared && ZVKTexture::implOf(*cleared).compressionMetadata);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromTexture(first.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, second.get(), 0, 0, {0, 0, 0});
    Encoder4Context::fillStream(*encoder);
    failPooledBuffer(1);
    // One whole macroblock: no border strip, only the two clear passes.
    const uint32_t texel = 0x01020304;
    encoder->fillTexture(cleared.get(), 0, 0, NVXRegionMake2D(16, 16, 16, 16), &texel, sizeof texel);
    failPooledBuffer(0);
    encoder->endEncoding();
    const Testing::Submission submission = commit();

    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 2u);
    const Testing::Command& clear = submission.commands[1];
    EXPECT_FALSE(clear.isSkipped);
    EXPECT_EQ(clear.stream.launches.size(), 2u);
    const auto usageOf = [&](const Ref<NVXTexture>& texture) {
        return clear.usageOf(ZVKTexture::implOf(*texture).gpuAddress).value_or(0);
    };
    EXPECT_EQ(usageOf(cleared) & ResourceUsage::kReadWrite, ResourceUsage::kReadWrite);
    EXPECT_EQ(usageOf(first), 0u);
    EXPECT_EQ(usageOf(second), 0u);
}

// One call of each blit operation of the encoder, with what it works on.
struct BlitOperations {
    explicit BlitOperations(NVXDevice& device) : device(device) {}
    Ref<NVXTexture> newTexture(NVXTextureType type, uint64_t samples, uint64_t levels, uint64_t slices = 1) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = type;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 32;
        descriptor.sampleCount = samples;
        descriptor.mipmapLevelCount = levels;
        descriptor.arrayLength = slices;
        return device.newTextureWithDescriptor(descriptor);
    }
    using Encode = std::function<void(NVX4ComputeCommandEncoder&)>;
    struct Operation {
        const char* name;
        Encode encode;
    };
    std::vector<Operation> all() {
        const uint32_t texel = 0x01020304;
        return {
            {"buffer copy", [&](auto& e) { e.copyFromBuffer(source.get(), 0, destination.get(), 0, 64); }},
            {"fill",
             [&](auto& e) {
                 e.fillBuffer(destination.get(), {0, 64}, 7);
             }},
            {"pattern fill",
             [&](auto& e) {
                 e.fillBufferWithPattern4(destination.get(), {0, 64}, 7);
             }},
            {"texture fill",
             [&, texel](auto& e) {
                 e.fillTexture(plain.get(), 0, 0, {{0, 0, 0}, {4, 4, 1}}, &texel, sizeof texel);
             }},
            {"colour fill",
             [&](auto& e) {
                 e.fillTexture(plain.get(), 0, 0, {{0, 0, 0}, {4, 4, 1}}, {1, 0, 0, 1});
             }},
            {"region copy",
             [&](auto& e) {
                 e.copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {4, 4, 1}, other.get(), 0, 0, {0, 0, 0});
             }},
            {"whole copy", [&](auto& e) { e.copyFromTexture(plain.get(), other.get()); }},
            {"range copy onto the next levels",
             [&](auto& e) { e.copyFromTexture(mipmapped.get(), 0, 0, mipmapped.get(), 0, 1, 1, 3); }},
            {"range copy onto the next slices",
             [&](auto& e) { e.copyFromTexture(array.get(), 0, 0, array.get(), 1, 0, 2, 2); }},
            {"hardware copy",
             [&](auto& e) {
                 e.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
             }},
            {"hardware range copy",
             [&](auto& e) { e.copyFromTexture(multisampled.get(), 0, 0, multisampled.get(), 0, 0, 1, 1); }},
            {"texture to buffer",
             [&](auto& e) {
                 e.copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {4, 4, 1}, destination.get(), 0, 16, 64);
             }},
            {"buffer to texture",
             [&](auto& e) {
                 e.copyFromBuffer(source.get(), 0, 16, 64, {4, 4, 1}, plain.get(), 0, 0, {0, 0, 0});
             }},
            {"mipmaps", [&](auto& e) { e.generateMipmapsForTexture(mipmapped.get()); }},
            {"gpu access", [&](auto& e) { e.optimizeContentsForGPUAccess(mipmapped.get()); }},
            {"gpu access of a level", [&](auto& e) { e.optimizeContentsForGPUAccess(plain.get(), 0, 0); }},
            {"cpu access", [&](auto& e) { e.optimizeContentsForCPUAccess(mipmapped.get()); }},
            {"cpu access of a level", [&](auto& e) { e.optimizeContentsForCPUAccess(plain.get(), 0, 0); }},
            {"hardware gpu access", [&](auto& e) { e.optimizeContentsForGPUAccess(multisampled.get()); }},
            {"reset",
             [&](auto& e) {
                 e.resetCommandsInBuffer(commands.get(), {0, 4});
             }},
            {"command copy",
             [&](auto& e) {
                 e.copyIndirectCommandBuffer(commands.get(), {0, 4}, commands.get(), 8);
             }},
            {"overlapping command copy",
             [&](auto& e) {
                 e.copyIndirectCommandBuffer(commands.get(), {0, 6}, commands.get(), 2);
             }},
            {"optimize",
             [&](auto& e) {
                 e.optimizeIndirectCommandBuffer(commands.get(), {0, 4});
             }},
        };
    }

    NVXDevice& device;
    Ref<NVXBuffer> source = device.newBufferWithLength(65536, {}), destination = device.newBufferWithLength(65536, {});
    Ref<NVXTexture> plain = newTexture(NVXTextureType::Type2D, 1, 1), other = newTexture(NVXTextureType::Type2D, 1, 1);
    Ref<NVXTexture> multisampled = newTexture(NVXTextureType::Type2DMultisample, 4, 1);
    Ref<NVXTexture> mipmapped = newTexture(NVXTextureType::Type2D, 1, 6);
    Ref<NVXTexture> array = newTexture(NVXTextureType::Type2DArray, 1, 3, 4);
    Ref<NVXIndirectCommandBuffer> commands = device.newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 16, {});
};

// A blit on an ended encoder is reported under the call that the application made, as every other call is, not under
// the label that names the blit's work in a captured table.
TEST_F(ComputeEncoder4Blits, ABlitOnAnEndedEncoderIsReportedUnderItsCall) {
    BlitOperations blits(device());
    ASSERT_TRUE(blits.commands && blits.mipmapped && blits.multisampled);
    const uint32_t texel = 0x01020304;
    const std::pair<const char*, BlitOperations::Encode> calls[] = {
        {"copyFromBuffer", [&](auto& e) { e.copyFromBuffer(blits.source.get(), 0, blits.destination.get(), 0, 64); }},
        {"fillBuffer",
         [&](auto& e) {
             e.fillBuffer(blits.destination.get(), {0, 64}, 7);
         }},
        {"fillBufferWithPattern4",
         [&](auto& e) {
             e.fillBufferWithPattern4(blits.destination.get(), {0, 64}, 7);
         }},
        {"fillTexture",
         [&](auto& e) {
             e.fillTexture(blits.plain.get(), 0, 0, {{0, 0, 0}, {4, 4, 1}}, &texel, sizeof texel);
         }},
        {"copyFromTexture",
         [&](auto& e) {
             e.copyFromTexture(blits.multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, blits.multisampled.get(), 0, 0,
                               {8, 8, 0});
         }},
        {"generateMipmapsForTexture", [&](auto& e) { e.generateMipmapsForTexture(blits.mipmapped.get()); }},
        {"optimizeContentsForCPUAccess", [&](auto& e) { e.optimizeContentsForCPUAccess(blits.mipmapped.get()); }},
        {"resetCommandsInBuffer",
         [&](auto& e) {
             e.resetCommandsInBuffer(blits.commands.get(), {0, 4});
         }},
        {"optimizeIndirectCommandBuffer",
         [&](auto& e) {
             e.optimizeIndirectCommandBuffer(blits.commands.get(), {0, 4});
         }},
    };
    Platform::startRecordingEvents();
    for (const auto& [call, encode] : calls) {
        SCOPED_TRACE(call);
        beginNextCommandBuffer();
        const auto ended = commandBuffer->computeCommandEncoder();
        ended->endEncoding();
        Platform::takeRecordedEvents();
        encode(*ended);
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports,
                    testing::ElementsAre(testing::AllOf(testing::Field(&Platform::FailureReport::method, call),
                                                        testing::Field(&Platform::FailureReport::message,
                                                                       "the encoder has ended; the call is ignored"))));
        EXPECT_TRUE(commit().launches().empty());
    }
}

// Each blit operation is a call with its own batch range, an empty one when it encodes nothing: what is answered after
// it is never the range of the call before.
TEST_F(ComputeEncoder4Blits, EachBlitOperationAnswersItsOwnBatchRange) {
    BlitOperations blits(device());
    ASSERT_TRUE(blits.commands && blits.mipmapped && blits.array);
    const auto copy = [&](NVX4ComputeCommandEncoder& e) {
        e.copyFromBuffer(blits.source.get(), 0, blits.destination.get(), 4096, 64);
    };
    uint32_t copyFirst = 0, copyLast = 0;
    beginNextCommandBuffer();
    const auto alone = commandBuffer->computeCommandEncoder();
    copy(*alone);
    ASSERT_TRUE(alone->commandBatchIdRangeMin(&copyFirst, &copyLast));
    alone->endEncoding();
    commit();
    for (const BlitOperations::Operation& operation : blits.all()) {
        SCOPED_TRACE(operation.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        copy(*encoder);
        operation.encode(*encoder);
        uint32_t first = 0, last = 0;
        if (encoder->commandBatchIdRangeMin(&first, &last)) {
            EXPECT_GT(first, copyLast) << "the copy's range, " << copyFirst << " to " << copyLast;
        }
        encoder->endEncoding();
        EXPECT_THAT(commit().problems, testing::IsEmpty());
    }
}

// While program addresses are captured, every blit operation is one user command of its own: those whose conditions
// fail, those that take the hardware blits and the one that encodes nothing included.
TEST_F(ComputeEncoder4Blits, EachCapturedBlitOperationIsOneUserCommand) {
    BlitOperations blits(device());
    ASSERT_TRUE(blits.commands && blits.mipmapped && blits.array);
    for (const BlitOperations::Operation& operation : blits.all()) {
        SCOPED_TRACE(operation.name);
        beginNextCommandBuffer();
        const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
        ASSERT_TRUE(encoder);
        operation.encode(*encoder);
        const _NVXProgramAddressTable table =
            dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
        EXPECT_EQ(table.perInvocationMappings.size(), 1u);
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
    }
}

// A captured encoder's table names every program that it ran, the state-load programs of a hardware blit's own
// command too, each under the operation's label and with a copy of its bytes.
TEST_F(ComputeEncoder4Blits, ACapturedHardwareBlitNamesTheProgramsOfItsCommand) {
    BlitOperations blits(device());
    ASSERT_TRUE(blits.multisampled);
    const struct {
        const char* name;
        const char* label;
        BlitOperations::Encode encode;
    } cases[] = {
        {"copy", "driver-copy-from-texture-to-texture",
         [&](auto& e) {
             e.copyFromTexture(blits.multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, blits.multisampled.get(), 0, 0,
                               {8, 8, 0});
         }},
        {"gpu access", "driver-optimize-contents-for-gpu-access",
         [&](auto& e) { e.optimizeContentsForGPUAccess(blits.multisampled.get()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
        ASSERT_TRUE(encoder);
        c.encode(*encoder);
        const _NVXProgramAddressTable table =
            dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(table.perInvocationMappings.size(), 1u);
        // The pass that resumes after the blit may run a kernel of its own in the same user command.
        NVXMappedBinaries programs;
        std::copy_if(table.perInvocationMappings[0].begin(), table.perInvocationMappings[0].end(),
                     std::back_inserter(programs), [&](const auto& entry) { return entry.type == c.label; });
        ASSERT_FALSE(programs.empty()) << "the blit's programs are missing from its user command";
        const auto filed = table.internalMappings.find(c.label);
        ASSERT_NE(filed, table.internalMappings.end());
        for (const auto& program : programs) {
            EXPECT_NE(program.mappedAddress, 0u);
            const auto binary = std::find_if(filed->second.begin(), filed->second.end(), [&](const auto& binary) {
                return binary.uniqueIdentifier == program.binaryUniqueId;
            });
            ASSERT_NE(binary, filed->second.end());
            EXPECT_EQ(binary->binary->size(), program.mappedSize);
        }
        // Each program that the blit's own command is seen to run is named, and each named one lies in memory
        // that command reaches.
        std::set<uint64_t> named, ran;
        for (const auto& program : programs) named.insert(program.mappedAddress);
        const Testing::Command* blit = nullptr;
        for (const Testing::Command& command : submission.commands) {
            if (command.kind == Testing::CommandKind::Compute) continue;
            blit = &command;
            for (const auto& [address, program] : command.stream.programs) ran.insert(address);
            if (command.tilePrograms)
                for (const auto& tile : {command.tilePrograms->background, command.tilePrograms->endOfTile})
                    if (tile) ran.insert(tile->address);
            // A fast render command's fragment program is named by the program words of its primitive block.
            if (command.fastRender && command.fastRender->block && command.fastRender->block->program)
                ran.insert(command.fastRender->block->program->address);
        }
        ASSERT_TRUE(blit);
        ASSERT_FALSE(ran.empty());
        EXPECT_TRUE(std::includes(named.begin(), named.end(), ran.begin(), ran.end()));
        for (const uint64_t address : named) EXPECT_TRUE(submission.reaches(*blit, address)) << std::hex << address;
    }
}

// Every blit operation between two dispatches, the hardware blits too, with the resource list shrunk and with runs of
// pool buffers or of allocations refused: no crash, every command that runs lists what it reaches, and the dispatch
// after the blit still runs.
TEST_F(ComputeEncoder4Blits, EveryBlitOperationBetweenDispatchesHoldsUnderPressure) {
    BlitOperations blits(device());
    ASSERT_TRUE(blits.commands && blits.mipmapped && blits.array);
    const auto kernel = pipeline({.name = "k"});
    for (const BlitOperations::Operation& operation : blits.all()) {
        SCOPED_TRACE(operation.name);
        expectAnOperationBetweenDispatchesToHoldUnderPressure(*kernel, operation.encode);
    }
}

// The texture operations that the sweep above leaves out, under the same pressure: a compressed level's fill with
// border strips and whole macroblocks, a multisampled compressed fill (which this generation also runs on the compute
// back end), a texture buffer's fill, and the decompression and recompression of a compressed level.
TEST_F(ComputeEncoder4Blits, CompressedFillsAndDecompressionBetweenDispatchesHoldUnderPressure) {
    const auto compressedTexture = [&](uint64_t samples, NVXStorageMode storage) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = samples > 1 ? NVXTextureType::Type2DMultisample : NVXTextureType::Type2D;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.sampleCount = samples;
        descriptor.resourceOptions = storage == NVXStorageMode::Shared ? NVXResourceOptions::StorageModeShared
                                                                       : NVXResourceOptions::StorageModePrivate;
        descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
        return device().newTextureWithDescriptor(descriptor);
    };
    const Ref<NVXTexture> compressed = compressedTexture(1, NVXStorageMode::Private);
    const Ref<NVXTexture> multisampled = compressedTexture(4, NVXStorageMode::Private);
    const Ref<NVXTexture> shared = compressedTexture(1, NVXStorageMode::Shared);
    const Ref<NVXBuffer> storage = newBuffer(65536);
    ASSERT_TRUE(compressed && multisampled && shared && storage);
    ASSERT_TRUE(ZVKTexture::implOf(*compressed).compressionMetadata);
    const Ref<NVXTexture> texels = storage->newTextureWithDescriptor(
        {.textureType = NVXTextureType::TypeTextureBuffer, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 1024}, 0,
        4096);
    ASSERT_TRUE(texels);
    const uint32_t texel = 0x01020304;
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> operations[] = {
        {"strips and macroblocks",
         [&](auto& e) { e.fillTexture(compressed.get(), 0, 0, NVXRegionMake2D(8, 8, 40, 40), &texel, sizeof texel); }},
        {"whole macroblocks",
         [&](auto& e) { e.fillTexture(compressed.get(), 0, 0, NVXRegionMake2D(0, 0, 64, 64), &texel, sizeof texel); }},
        {"multisampled",
         [&](auto& e) {
             e.fillTexture(multisampled.get(), 0, 0, NVXRegionMake2D(8, 8, 40, 40), &texel, sizeof texel);
         }},
        {"texture buffer",
         [&](auto& e) { e.fillTexture(texels.get(), 0, 0, NVXRegionMake2D(3, 0, 100, 1), &texel, sizeof texel); }},
        {"cpu access", [&](auto& e) { e.optimizeContentsForCPUAccess(shared.get(), 0, 0); }},
        {"gpu access", [&](auto& e) { e.optimizeContentsForGPUAccess(shared.get(), 0, 0); }},
    };
    const auto kernel = pipeline({.name = "k"});
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_GT(expectAnOperationBetweenDispatchesToHoldUnderPressure(*kernel, operation), 2u);
    }
}
// The copy paths that the sweeps above leave out, under the same pressure: the buffer-to-texture kernel (a pitch that
// is no multiple of 16 bytes), an overlapping copy within one buffer through the bounce buffer, the one element of a
// level smaller than a block, a sparse tail, and a tensor copy.
TEST_F(ComputeEncoder4Blits, TheOtherCopyPathsBetweenDispatchesHoldUnderPressure) {
    const Ref<NVXBuffer> rows = newBuffer(65536);
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(descriptor);
    descriptor.pixelFormat = NVXPixelFormat::BC1_RGBA;
    descriptor.width = descriptor.height = 16;
    descriptor.mipmapLevelCount = 5;
    const Ref<NVXTexture> blocks = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> otherBlocks = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXHeap> sparseHeap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(sparseHeap);
    descriptor.width = descriptor.height = 256;
    descriptor.mipmapLevelCount = 9;
    descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
    const Ref<NVXTexture> sparse = sparseHeap->newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> otherSparse = sparseHeap->newTextureWithDescriptor(descriptor);
    // Large enough for an allocation each: small tensors share one, and listing either of them lists both.
    const auto tensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {128, 128}, .dataType = NVXDataType::Float}, nullptr);
    };
    const auto fromTensor = tensor(), toTensor = tensor();
    ASSERT_TRUE(plain && blocks && otherBlocks && sparse && otherSparse && fromTensor && toTensor);
    const NVXTensorSlice slice{{0, 0}, {2, 3}};
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> operations[] = {
        {"buffer-to-texture kernel",
         [&](auto& e) {
             e.copyFromBuffer(rows.get(), 0, 20, 80, {4, 4, 1}, plain.get(), 0, 0, {0, 0, 0});
         }},
        {"overlapping buffer copy", [&](auto& e) { e.copyFromBuffer(rows.get(), 0, rows.get(), 100, 4096); }},
        // The second reuses the bounce buffer that the first took, in whichever command it lands.
        {"two overlapping buffer copies",
         [&](auto& e) {
             e.copyFromBuffer(rows.get(), 0, rows.get(), 100, 4096);
             e.copyFromTexture(plain.get(), 0, 0, {0, 0, 0}, {32, 32, 1}, rows.get(), 16384, 128, 4096);
             e.copyFromBuffer(rows.get(), 8200, rows.get(), 8192, 4096);
         }},
        {"one element",
         [&](auto& e) {
             e.copyFromTexture(blocks.get(), 0, 4, {}, {1, 1, 1}, otherBlocks.get(), 0, 4, {});
         }},
        {"sparse tail",
         [&](auto& e) {
             e.copyFromTexture(sparse.get(), 0, 8, {}, {1, 1, 1}, otherSparse.get(), 0, 8, {});
         }},
        {"tensor", [&](auto& e) { e.copyFromTensor(fromTensor.get(), slice, toTensor.get(), slice); }},
    };
    const auto kernel = pipeline({.name = "k"});
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_GT(expectAnOperationBetweenDispatchesToHoldUnderPressure(*kernel, operation), 2u);
    }
}

// A copy whose argument block finds no room, when the pool's buffer is full and no other can be had, is lost with
// the command that would hold it, and that command is said to be skipped: under every such setting either both
// launches run or the skip is reported. The copy comes last, so that no later work reports the command for it.
TEST_F(ComputeEncoder4Blits, ACopyWhoseArgumentBlockFindsNoRoomIsSkippedAndReported) {
    constexpr std::string_view kReport = "could not hold all of its work";
    const Ref<NVXBuffer> rows = newBuffer(65536);
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> other = device().newTextureWithDescriptor(descriptor);
    const auto tensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {128, 128}, .dataType = NVXDataType::Float}, nullptr);
    };
    const auto fromTensor = tensor(), toTensor = tensor();
    ASSERT_TRUE(texture && other && fromTensor && toTensor);
    const NVXTensorSlice slice{{0, 0}, {2, 3}};
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> operations[] = {
        {"tensor", [&](auto& e) { e.copyFromTensor(fromTensor.get(), slice, toTensor.get(), slice); }},
        // Rows of 8 texels are no multiple of 16: the kernels, not a texture over the buffer.
        {"texture-to-buffer kernel",
         [&](auto& e) {
             e.copyFromTexture(texture.get(), 0, 0, {}, {8, 4, 1}, rows.get(), 0, 32, 128);
         }},
        {"buffer-to-texture kernel",
         [&](auto& e) {
             e.copyFromBuffer(rows.get(), 0, 20, 80, {4, 4, 1}, texture.get(), 0, 0, {});
         }},
        {"texture to buffer texture",
         [&](auto& e) {
             e.copyFromTexture(texture.get(), 0, 0, {}, {16, 4, 1}, rows.get(), 0, 64, 256);
         }},
        {"texture to texture",
         [&](auto& e) {
             e.copyFromTexture(texture.get(), 0, 0, {}, {4, 4, 1}, other.get(), 0, 0, {});
         }},
    };
    const auto kernel = pipeline({.name = "k"});
    constexpr uint32_t kArgumentPool = 3;
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        size_t lossesSeen = 0;
        // The first buffer of the pool handed over with this much room, and every later one refused.
        for (uint64_t free = 0; free <= 6144; free += 16) {
            SCOPED_TRACE(testing::Message() << free << " bytes free");
            allocator->reset();
            beginNextCommandBuffer();
            narrowPoolClassBuffer(kArgumentPool, free);
            failPoolClassBuffer(kArgumentPool, 2, 1000);
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            operation(*encoder);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const bool lost = launchesThatRun(submission) != 2;
            lossesSeen += lost;
            EXPECT_EQ(said.find(kReport) != std::string::npos, lost) << said;
        }
        // The room runs out at every step of the copy, the argument block's among them.
        EXPECT_GT(lossesSeen, 2u);
    }
}

// A copy orders itself after an earlier one only where their bytes meet: through a view of one level past level 0,
// the bytes of that level of its memory, neither a neighbouring level's nor the rest of the chain.
TEST_F(ComputeEncoder4Blits, ACopyThroughALevelViewWaitsOnlyForItsOwnLevel) {
    const Ref<NVXBuffer> rows = newBuffer(1 << 20), other = newBuffer(1 << 20);
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.mipmapLevelCount = 7;
    descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const Ref<NVXTexture> level2 =
        texture->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm, NVXTextureType::Type2D, {2, 1}, {0, 1});
    ASSERT_TRUE(level2);
    for (const bool reads : {true, false})
        for (uint64_t level = 0; level < 7; ++level) {
            SCOPED_TRACE(testing::Message() << (reads ? "read" : "written") << " at level " << level);
            allocator->reset();
            beginNextCommandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->copyFromBuffer(rows.get(), 0, 256, 0, {16, 16, 1}, level2.get(), 0, 0, {});
            const uint64_t side = std::max<uint64_t>(1, 64 >> level);
            if (reads) {
                encoder->copyFromTexture(texture.get(), 0, level, {}, {side, side, 1}, other.get(), 0, 256, 0);
            } else {
                encoder->copyFromBuffer(rows.get(), 0, 256, 0, {side, side, 1}, texture.get(), 0, level, {});
            }
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const std::vector<Step> got = steps(submission.commands[0]);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].barrierAfter, level == 2);
        }
}

// A copy that reads what an earlier one wrote waits for it behind a barrier of its own, unless something between
// them already orders the two: a barrier of the application's, or an end of the pass around other commands (a hardware
// blit, a precise timestamp). A barrier only after acceleration-structure work writes no word, so the copy still
// needs its own.
TEST_F(ComputeEncoder4Blits, ACopyWaitsForAnEarlierOneOnlyWhereNothingBetweenThemOrdersThem) {
    const auto a = newTexture(NVXTextureType::Type2D, 1), b = newTexture(NVXTextureType::Type2D, 1);
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(a && b && multisampled && heap);
    const struct {
        const char* name;
        std::function<void(NVX4ComputeCommandEncoder&)> between;
        size_t barriers;  // in the commands of the compute pass
    } cases[] = {
        {"nothing", [](auto&) {}, 1},
        {"a barrier", [](auto& e) { e.barrierAfterEncoderStages(NVXStages::Blit, NVXStages::Blit, {}); }, 1},
        {"an aliased barrier",
         [](auto& e) {
             e.barrierAfterEncoderStages(NVXStages::Blit, NVXStages::Blit, NVX4VisibilityOptions::ResourceAlias);
         },
         1},
        {"a barrier after acceleration structures",
         [](auto& e) { e.barrierAfterEncoderStages(NVXStages::AccelerationStructure, NVXStages::Blit, {}); }, 1},
        {"a hardware blit",
         [&](auto& e) {
             e.copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
         },
         0},
        {"a precise timestamp",
         [&](auto& e) { e.writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(a.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, b.get(), 0, 0, {0, 0, 0});
        c.between(*encoder);
        encoder->copyFromTexture(b.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, a.get(), 0, 0, {0, 0, 0});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t barriers = 0, launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.kind != Testing::CommandKind::Compute) continue;
            launches += command.stream.launches.size();
            barriers += std::ranges::count(kinds(command), RecordKind::Barrier);
        }
        EXPECT_EQ(launches, 2u);
        EXPECT_EQ(barriers, c.barriers);
    }
}

// A range copy between volume levels of different depths copies the depth slices that both have, as a whole-level
// copy does: a deeper source must not write slices that its destination level does not have.
TEST_F(ComputeEncoder4Blits, ARangeCopyBetweenVolumesCopiesOnlyTheDepthSlicesThatBothLevelsHave) {
    const auto newVolume = [&](uint64_t depth, uint64_t levels) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = NVXTextureType::Type3D;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 16;
        descriptor.depth = depth;
        descriptor.mipmapLevelCount = levels;
        descriptor.allowGPUOptimizedContents = false;
        return device().newTextureWithDescriptor(descriptor);
    };
    const auto deep = newVolume(8, 2), shallow = newVolume(4, 1);
    ASSERT_TRUE(deep && shallow);
    struct Case {
        const char* name;
        NVXTexture& source;
        uint64_t sourceLevel;
        NVXTexture& destination;
        uint64_t destinationLevel;
        size_t launches;
        uint64_t threads;  // of each launch: one per texel of a depth slice
    };
    const Case cases[] = {
        {"into a shallower volume", *deep, 0, *shallow, 0, 4, 16 * 16},
        {"from a shallower volume", *shallow, 0, *deep, 0, 4, 16 * 16},
        {"into its own next level", *deep, 0, *deep, 1, 4, 8 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(&c.source, 0, c.sourceLevel, &c.destination, 0, c.destinationLevel, 1, 1);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const std::vector<Step> got = steps(submission.commands[0]);
        ASSERT_EQ(got.size(), c.launches);
        for (const Step& step : got) EXPECT_EQ(step.threads, c.threads);
    }
}

// Levels of one texture copied into its next levels: each level moves texel by texel at its destination's size, and
// a level is read before the copy into it overwrites it. Raw bytes of a larger level would not be texels of the
// smaller one, and would run past its end.
TEST_F(ComputeEncoder4Blits, ARangeCopyIntoTheNextLevelsCopiesTexelsAndReadsEachLevelFirst) {
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RG32Float;
    descriptor.width = descriptor.height = 32;
    descriptor.mipmapLevelCount = 4;
    descriptor.allowGPUOptimizedContents = false;
    const auto texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromTexture(texture.get(), 0, 0, texture.get(), 0, 1, 1, 3);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    // One thread a texel of each destination level: 2 into level 3, then 1 into 2 and 0 into 1, each behind the
    // one before.
    const std::vector<Step> got = steps(submission.commands[0]);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].threads, 4u * 4u);
    EXPECT_EQ(got[1].threads, 8u * 8u);
    EXPECT_EQ(got[2].threads, 16u * 16u);
    EXPECT_TRUE(got[0].barrierAfter);
    EXPECT_TRUE(got[1].barrierAfter);
}

// Two textures placed on the same memory, one compressed and one not: the bytes of a compressed level are no texels
// of a plain one, so a copy between them reads and writes texels, in place, whichever way it goes.
TEST_F(ComputeEncoder4Blits, ACopyBetweenACompressedAndAPlainTextureOnTheSameMemoryCopiesTexels) {
    const auto heap = aliasingHeap();
    ASSERT_TRUE(heap);
    NVXTextureDescriptor descriptor = privateRGBA8(64);
    const auto compressed = heap->newTextureWithDescriptor(descriptor, 0);
    descriptor.allowGPUOptimizedContents = false;
    const auto plain = heap->newTextureWithDescriptor(descriptor, 0);
    ASSERT_TRUE(compressed && plain);
    ASSERT_TRUE(ZVKTexture::implOf(*compressed).compressionMetadata);
    ASSERT_FALSE(ZVKTexture::implOf(*plain).compressionMetadata);
    expectOneTexelCopyEachWay(compressed.get(), plain.get(), "from the compressed one", "into the compressed one",
                              64u * 64u);
}

// Two lossy textures on the same memory that keep different shares of their texels: their levels take the same
// bytes, but the bytes that one stores are no texels of the other, so the copy reads and writes texels in place.
TEST_F(ComputeEncoder4Blits, ACopyBetweenTexturesOfDifferentFootprintsOnTheSameMemoryCopiesTexels) {
    const auto heap = aliasingHeap();
    ASSERT_TRUE(heap);
    NVXTextureDescriptor descriptor = privateRGBA8(256);
    descriptor.mipmapLevelCount = 9;
    descriptor.compressionType = NVXTextureCompressionType::Lossy;
    descriptor.compressionFootprint = NVXTextureCompressionFootprint::Half;
    const auto half = heap->newTextureWithDescriptor(descriptor, 0);
    descriptor.compressionFootprint = NVXTextureCompressionFootprint::ThreeQuarters;
    const auto threeQuarters = heap->newTextureWithDescriptor(descriptor, 0);
    ASSERT_TRUE(half && threeQuarters);
    const Texture& a = ZVKTexture::implOf(*half);
    const Texture& b = ZVKTexture::implOf(*threeQuarters);
    ASSERT_TRUE(levelHasMetadata(a, 0) && levelHasMetadata(b, 0));
    ASSERT_EQ(blitLevelBytes(a, 0, 0), blitLevelBytes(b, 0, 0));
    ASSERT_NE(a.compressionSettings.footprint, b.compressionSettings.footprint);
    expectOneTexelCopyEachWay(half.get(), threeQuarters.get(), "from the half one", "from the three-quarter one",
                              256u * 256u);
}

// A tiled texture and a linear one over the same memory keep their texels at different bytes: a whole-level copy
// between them reads and writes texels, one region copy of the level, whichever way it goes.
TEST_F(ComputeEncoder4Blits, ACopyBetweenTexturesOfDifferentMemoryOrdersOnTheSameMemoryCopiesTexels) {
    const auto heap = aliasingHeap();
    ASSERT_TRUE(heap);
    NVXTextureDescriptor descriptor = privateRGBA8(64);
    descriptor.allowGPUOptimizedContents = false;
    const auto tiled = heap->newTextureWithDescriptor(descriptor, 0);
    const auto buffer = heap->newBufferWithLength(64 * 64 * 4, NVXResourceOptions::StorageModePrivate, 0);
    ASSERT_TRUE(tiled && buffer);
    const auto linear = buffer->newTextureWithDescriptor(descriptor, 0, 64 * 4);
    ASSERT_TRUE(linear);
    ASSERT_NE(ZVKTexture::implOf(*tiled).memoryOrder, ZVKTexture::implOf(*linear).memoryOrder);
    ASSERT_EQ(ZVKTexture::implOf(*tiled).gpuAddress, ZVKTexture::implOf(*linear).gpuAddress);
    expectOneTexelCopyEachWay(tiled.get(), linear.get(), "from the tiled one", "from the linear one", 64u * 64u);
}

// Two textures of different shapes placed on one heap, the larger below the smaller and reaching into the smaller's
// second level: its first level, written first by the direction of the lowest piece, would overwrite that level
// before the copy out of it reads it. The pieces run so that each reads its source first.
TEST_F(ComputeEncoder4Blits, WaitingTexelCopiesReadEachSourceBeforeAnotherPieceOverwritesIt) {
    const auto heap = aliasingHeap();
    ASSERT_TRUE(heap);
    NVXTextureDescriptor descriptor = twoLevelsOf128();
    descriptor.allowGPUOptimizedContents = false;
    const auto source = heap->newTextureWithDescriptor(descriptor, 0xC000);
    descriptor.height = 256;
    const auto destination = heap->newTextureWithDescriptor(descriptor, 0);
    ASSERT_TRUE(source && destination);
    const Texture& from = ZVKTexture::implOf(*source);
    const Texture& to = ZVKTexture::implOf(*destination);
    // The destination's first level ends inside the source's second; its second level lies above.
    ASSERT_GT(to.getGPUVirtualAddress(0, 1, 0, 0), from.getGPUVirtualAddress(0, 1, 0, 0));
    ASSERT_LT(to.getGPUVirtualAddress(0, 1, 0, 0), from.getGPUVirtualAddress(0, 1, 0, 0) + blitLevelBytes(from, 1, 0));
    // Level 1 (64 x 64 texels in common) first, behind which level 0 (128 x 128).
    const std::vector<Step> got = copyBothLevels(*source, *destination);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].threads, 64u * 64u);
    EXPECT_TRUE(got[0].barrierAfter);
    EXPECT_EQ(got[1].threads, 128u * 128u);
}

// A compressed source and a plain, much wider destination on one heap offset: the destination's second level reaches
// over the metadata that the copy of the first level reads, so that copy runs first, although the direction of the
// lowest piece would run the second level first.
TEST_F(ComputeEncoder4Blits, WaitingTexelCopiesReadTheirSourcesMetadataBeforeAnotherPieceOverwritesIt) {
    const CompressedAndWide textures = compressedAndWide(16384, 0);
    const Ref<NVXTexture>& source = textures.compressed;
    const Ref<NVXTexture>& destination = textures.wide;
    ASSERT_TRUE(source && destination);
    const Texture& from = ZVKTexture::implOf(*source);
    const Texture& to = ZVKTexture::implOf(*destination);
    // Neither level's data reaches the other's source data, but the destination's second level covers the source's
    // metadata of its first level.
    const uint64_t secondLevel = to.getGPUVirtualAddress(0, 1, 0, 0);
    ASSERT_GE(secondLevel, from.getGPUVirtualAddress(0, 0, 0, 0) + blitLevelBytes(from, 0, 0));
    ASSERT_LE(to.getGPUVirtualAddress(0, 0, 0, 0) + blitLevelBytes(to, 0, 0), from.getGPUVirtualAddress(0, 1, 0, 0));
    const uint64_t metadata = from.getMetadataGPUVirtualAddress(0, 0, 0, 0);
    ASSERT_GT(secondLevel + blitLevelBytes(to, 1, 0), metadata);
    ASSERT_LT(secondLevel, metadata);
    // The first level (128 x 1 texels in common), then behind a barrier the second (64 x 1).
    const std::vector<Step> got = copyBothLevels(*source, *destination);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].threads, 128u);
    EXPECT_TRUE(got[0].barrierAfter);
    EXPECT_EQ(got[1].threads, 64u);
}

// A plain source placed above a compressed destination: the copy into the destination's first level writes that
// level's metadata over the source's second level, so the copy of the second level, which reads it, runs first,
// although the direction of the lowest piece would run the first level first.
TEST_F(ComputeEncoder4Blits, WaitingTexelCopiesReadTheirSourcesBeforeAnotherPieceWritesMetadataOverThem) {
    const CompressedAndWide textures = compressedAndWide(8192, 0x8000);
    const Ref<NVXTexture>& source = textures.wide;
    const Ref<NVXTexture>& destination = textures.compressed;
    ASSERT_TRUE(source && destination);
    const Texture& from = ZVKTexture::implOf(*source);
    const Texture& to = ZVKTexture::implOf(*destination);
    // The second level's data covers the metadata of the destination's first level; neither level's data reaches the
    // other's source data.
    const uint64_t secondLevel = from.getGPUVirtualAddress(0, 1, 0, 0);
    const uint64_t metadata = to.getMetadataGPUVirtualAddress(0, 0, 0, 0);
    ASSERT_LE(secondLevel, metadata);
    ASSERT_GT(secondLevel + blitLevelBytes(from, 1, 0), metadata);
    ASSERT_LE(from.getGPUVirtualAddress(0, 0, 0, 0) + blitLevelBytes(from, 0, 0), to.getGPUVirtualAddress(0, 1, 0, 0));
    ASSERT_LE(to.getGPUVirtualAddress(0, 0, 0, 0) + blitLevelBytes(to, 0, 0), secondLevel);
    // The second level, then behind a barrier the first, twice as wide over the same rows.
    const std::vector<Step> got = copyBothLevels(*source, *destination);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].barrierAfter);
    EXPECT_EQ(got[1].threads, 2 * got[0].threads);
}

// The compute-shader mipmaps write each level from the one before it: for each level, each slice (six faces a cube),
// and each depth slice of the level written, one blit over that level's size. Formats that the blits cannot filter
// get nothing.
TEST_F(ComputeEncoder4Blits, MipmapsWriteEachLevelOfEachSliceAndDepthSliceFromTheOneBefore) {
    struct Case {
        const char* name;
        NVXTextureType type;
        NVXPixelFormat format;
        uint64_t depth, arrayLength;
        std::vector<uint64_t> threads;  // of each launch, in order
    };
    const Case cases[] = {
        {"an array", NVXTextureType::Type2DArray, NVXPixelFormat::RGBA8Unorm, 1, 2, {256, 256, 64, 64}},
        {"a cube",
         NVXTextureType::TypeCube,
         NVXPixelFormat::RGBA8Unorm,
         1,
         1,
         {256, 256, 256, 256, 256, 256, 64, 64, 64, 64, 64, 64}},
        {"a volume", NVXTextureType::Type3D, NVXPixelFormat::RGBA8Unorm, 4, 1, {256, 256, 64}},
        {"a depth format", NVXTextureType::Type2D, NVXPixelFormat::Depth32Float, 1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NVXTextureDescriptor descriptor;
        descriptor.textureType = c.type;
        descriptor.pixelFormat = c.format;
        descriptor.width = descriptor.height = 32;
        descriptor.depth = c.depth;
        descriptor.arrayLength = c.arrayLength;
        descriptor.mipmapLevelCount = 3;
        descriptor.allowGPUOptimizedContents = false;
        const auto texture = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(texture);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->generateMipmapsForTexture(texture.get());
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<uint64_t> threads;
        for (const Testing::Command& command : submission.commands) {
            for (const Step& step : steps(command)) threads.push_back(step.threads);
        }
        EXPECT_EQ(threads, c.threads);
    }
}

}  // namespace
}  // namespace ZVK
namespace ZVK {
namespace {

// Under pressure the command that suspends the pass may be skipped, and its waits go on to the next command: the
// hardware blit, which must not run before them.
// A command buffer that renders nothing passes over every command, and means to: the hardware blit's end, between
// dispatches or at the encoder's end, reports no fence that it could not place.
TEST_F(ComputeEncoder4Blits, ACommandBufferThatRendersNothingReportsNoFenceAHardwareBlitCouldNotPlace) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto kernel = pipeline();
    const Ref<NVXFence> waited = device().newFence(), updated = device().newFence();
    for (const bool dispatchAfter : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dispatch after the blit " << dispatchAfter);
        commandBuffer = device().newCommandBuffer();
        static_cast<KervoNuvra4CommandBuffer&>(*commandBuffer).setSkipRender(true);
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        testing::internal::CaptureStderr();
        encoder->waitForFence(waited.get(), NVXStages::All);
        encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
        if (dispatchAfter) {
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        }
        encoder->updateFence(updated.get(), NVXStages::All);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(told.find("Could not place"), std::string::npos) << told;
        EXPECT_FALSE(submission.commands.empty());
        EXPECT_TRUE(std::ranges::all_of(submission.commands, &Testing::Command::isSkipped));
    }
}

TEST_F(ComputeEncoder4Blits, AHardwareBlitAfterASkippedCommandKeepsTheEncodersWaits) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const Ref<NVXFence> waited = device().newFence();
    const uint16_t w = static_cast<KervoNuvraFence&>(*waited)._fenceIndex;
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << " to " << nth + count - 1 << " refused");
            beginNextCommandBuffer();
            failPooledBuffer(nth, count);
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->waitForFence(waited.get(), NVXStages::All);
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            failPooledBuffer(0);
            // The first command that runs waits, in whichever of its halves runs first.
            const auto first = std::ranges::find(submission.commands, false, &Testing::Command::isSkipped);
            ASSERT_NE(first, submission.commands.end());
            EXPECT_THAT(first->kind == Testing::CommandKind::FastRender ? first->fences.waitsBeforeSecond
                                                                        : first->fences.waitsBeforeFirst,
                        testing::Contains(w))
                << "command " << first - submission.commands.begin();
        }
    }
}

}  // namespace
}  // namespace ZVK
namespace ZVK {
namespace {

// The kernel passes over a skipped command, and with it the stream barrier of an aliased queue barrier: the first
// command that runs work after that barrier must still be ordered by it, by a stream barrier ahead of its work or by
// its record's back-facing barrier. The hardware blit ends the command, so it is not the encoder's last.
TEST_F(ComputeEncoder4Blits, AnAliasedQueueBarrierOfASkippedCommandOrdersTheWorkAfterIt) {
    constexpr uint32_t kAllStagesBarrier = 0x600201FE;
    const auto kernel = pipeline();
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    for (const uint64_t count : {1, 2, 3}) {
        for (uint64_t nth = 1; nth <= 20; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << "+" << count);
            beginNextCommandBuffer();
            failPooledBuffer(nth, count);
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            encoder->barrierAfterQueueStages(NVXStages::Dispatch, NVXStages::Dispatch,
                                             NVX4VisibilityOptions::ResourceAlias);
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
            encoder->dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            failPooledBuffer(0);
            bool ordered = false;
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped) continue;
                ordered |= Testing::carriesBackFacingBarrier(command);
                if (command.kind != Testing::CommandKind::Compute) continue;
                for (const Testing::StreamRecord& record : command.stream.records) {
                    if (record.kind == RecordKind::Launch) {
                        EXPECT_TRUE(ordered);
                        break;
                    }
                    ordered |= record.kind == RecordKind::Barrier && record.words == std::vector{kAllStagesBarrier};
                }
                if (!command.stream.launches.empty()) break;
            }
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Every command of a sampled encoder says so, those of the hardware blits that it hosts included: they carry the
// encoder context's flag, which only a blit encoder's own context leaves clear.
TEST_F(ComputeEncoder4Blits, EveryCommandOfASampledEncoderIsMarkedSampled) {
    const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
    ASSERT_TRUE(encoder);
    std::set<Testing::CommandKind> kinds;
    for (const CommandIdentity& command : hostedBlitIdentities(*encoder)) {
        kinds.insert(command.kind);
        EXPECT_EQ(command.identity.sampled, 1) << "command " << command.index;
    }
    EXPECT_TRUE(kinds.contains(Testing::CommandKind::FastRender));
    EXPECT_TRUE(kinds.contains(Testing::CommandKind::Render));
}

// The hardware blits that an encoder hosts name it as its own commands do: by the identifier that a sampled encoder
// puts in place of its trace identifier, whose samples then lead back to it.
TEST_F(ComputeEncoder4Blits, EveryCommandOfAnEncoderCarriesItsIdentifier) {
    constexpr uint32_t kIdentifier = 0x00ABCDEF;
    const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
    ASSERT_TRUE(encoder);
    ComputeContext& context = Encoder4Context::of(*encoder);
    ASSERT_NE(context.common.encoderIdentifier, kIdentifier);
    context.common.encoderIdentifier = kIdentifier;
    std::set<Testing::CommandKind> kinds;
    for (const CommandIdentity& command : hostedBlitIdentities(*encoder)) {
        kinds.insert(command.kind);
        EXPECT_EQ(command.identity.traceID, kIdentifier) << "command " << command.index;
    }
    EXPECT_TRUE(kinds.contains(Testing::CommandKind::FastRender));
    EXPECT_TRUE(kinds.contains(Testing::CommandKind::Render));
    EXPECT_TRUE(kinds.contains(Testing::CommandKind::Compute));
}

// The hardware barrier command that takes the waits of a hosted blit, when neither the pass's command nor the blit's
// could run them, is a command of the sampled encoder too. Refused pool buffers skip both, in some runs of them.
TEST_F(ComputeEncoder4Blits, TheHostedFenceCommandOfASampledEncoderIsMarkedSampled) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const Ref<NVXFence> waited = device().newFence();
    size_t barrierCommandsRun = 0;
    for (uint64_t count = 1; count <= 8; ++count) {
        for (uint64_t nth = 1; nth <= 24; ++nth) {
            SCOPED_TRACE(testing::Message() << "pool buffers " << nth << "+" << count);
            beginNextCommandBuffer();
            failPooledBuffer(nth, count);
            const Ref<NVX4ComputeCommandEncoder> encoder = commandBuffer->sampledComputeCommandEncoder();
            ASSERT_TRUE(encoder);
            encoder->waitForFence(waited.get(), NVXStages::All);
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
            testing::internal::CaptureStderr();
            dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
            const Testing::Submission submission = commit();
            testing::internal::GetCapturedStderr();
            failPooledBuffer(0);
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped || command.kind != Testing::CommandKind::Compute) continue;
                const auto& body = command.body.at<ZVKComputeCommandRec>(0);
                barrierCommandsRun += body.isBlit == 1;
                EXPECT_EQ(body.encoder.sampled, 1) << "command " << &command - submission.commands.data();
            }
        }
    }
    EXPECT_GT(barrierCommandsRun, 0u);
}

// After any blit, with the command restarted inside it by a full resource list or refused pool buffers or
// allocations, an encoder with no kernel still runs nothing of its own, and one with a kernel but no table reaches
// nothing that its command does not list.
TEST_F(ComputeEncoder4Blits, ABlitRestoresEmptyBindingsAcrossRestarts) {
    BlitOperations blits(device());
    ASSERT_TRUE(blits.commands && blits.mipmapped && blits.array);
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    const auto encode = [&](const BlitOperations::Encode& operation, bool withKernel) {
        // The allocator keeps every command buffer begun on it until it is reset, and these loops begin thousands.
        allocator->reset();
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        if (withKernel) encoder->setComputePipelineState(kernel.get());
        operation(*encoder);
        encoder->dispatchThreadgroups({13, 1, 1}, {32, 1, 1});
        operation(*encoder);
        encoder->dispatchThreadgroups({13, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t userLaunches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            for (const Testing::Launch& launch : command.stream.launches)
                if (launch.grid == Testing::Size3{13 * 32, 1, 1}) ++userLaunches;
        }
        return userLaunches;
    };
    for (const BlitOperations::Operation& operation : blits.all()) {
        SCOPED_TRACE(operation.name);
        for (const bool withKernel : {false, true}) {
            SCOPED_TRACE(withKernel ? "a kernel, no table" : "no kernel, no table");
            const size_t want = withKernel ? 2 : 0;
            EXPECT_EQ(encode(operation.encode, withKernel), want);
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << entries << " entries");
                shrinkResourceList(entries);
                const size_t got = encode(operation.encode, withKernel);
                if (!withKernel) {
                    EXPECT_EQ(got, 0u);
                }
            }
            shrinkResourceList(512);
            for (const uint64_t count : {1, 2, 3}) {
                for (uint64_t nth = 1; nth <= 16; ++nth) {
                    SCOPED_TRACE(testing::Message()
                                 << "pool buffers or allocations " << nth << " to " << nth + count - 1 << " refused");
                    failPooledBuffer(nth, count);
                    size_t got = encode(operation.encode, withKernel);
                    if (!withKernel) {
                        EXPECT_EQ(got, 0u);
                    }
                    if (withKernel && count == 1) {
                        EXPECT_EQ(got, want);
                    }
                    failPooledBuffer(0);
                    failAllocation(nth, count);
                    got = encode(operation.encode, withKernel);
                    if (!withKernel) {
                        EXPECT_EQ(got, 0u);
                    }
                    failAllocation(0);
                }
            }
        }
    }
}

// The fills take the API's level and slice whole: 2^32 names no level or slice of the texture, rather than its first.
TEST_F(ComputeEncoder4Blits, AFillOfALevelOrSlicePast32BitsFillsNothing) {
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    const auto texture = newTexture(NVXTextureType::Type2D, 1);
    const uint32_t texel = 0x01020304;
    const NVXRegion region = NVXRegionMake2D(0, 0, 4, 4);
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->fillTexture(texture.get(), 0, 0, region, &texel, sizeof texel);
    encoder->fillTexture(texture.get(), kPast32Bits, 0, region, &texel, sizeof texel);
    encoder->fillTexture(texture.get(), 0, kPast32Bits, region, {1, 0, 0, 1});
    encoder->endEncoding();
    EXPECT_EQ(commitAndCountLaunches(), 1u);
}

// A level that a block-compressed sparse texture keeps in its mip tail is copied by one thread that finds the tail
// page through its entry. The encoder dispatches concurrently, so a barrier follows the launch before the closing one.
TEST_F(ComputeEncoder4Blits, ASparseTailCopyRunsOneThreadAndEndsWithTwoBarriers) {
    const Ref<NVXTexture> sparse = newTailTexture(true), plain = newTailTexture(false);
    ASSERT_TRUE(sparse && plain && ZVKTexture::implOf(*sparse).isSparse());
    const auto encoder = commandBuffer->computeCommandEncoder();
    // Level 8 is one block, smaller than any view of the texture can show.
    encoder->copyFromTexture(sparse.get(), 0, 8, {0, 0, 0}, {1, 1, 1}, plain.get(), 0, 8, {0, 0, 0});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    ASSERT_EQ(command.stream.launches.size(), 1u);
    const Testing::Launch& launch = command.stream.launches[0];
    EXPECT_EQ(launch.grid, (Testing::Size3{1, 1, 1}));
    EXPECT_EQ(launch.threadgroup, (Testing::Size3{1, 1, 1}));
    const auto& records = command.stream.records;
    ASSERT_GE(records.size(), launch.record + 3);
    for (size_t i = launch.record + 1; i <= launch.record + 2; ++i) {
        EXPECT_EQ(records[i].kind, RecordKind::Barrier);
        EXPECT_EQ(records[i].words, std::vector{kBarrier});
    }
    EXPECT_EQ(records[launch.record + 3].kind, RecordKind::End);
    EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*plain).gpuAddress), ResourceUsage::kReadWrite);
    EXPECT_TRUE(command.usageOf(ZVKTexture::implOf(*sparse).gpuAddress).has_value());
}

// The tail's kernel finds its levels through the blit's own table, in either direction, and not through the table
// that the application bound; the dispatch after the copies reads the application's table again.
TEST_F(ComputeEncoder4Blits, ASparseTailCopyReadsTheBlitsTableAndTheNextDispatchTheApplications) {
    const Ref<NVXTexture> sparse = newTailTexture(true), plain = newTailTexture(false);
    ASSERT_TRUE(sparse && plain && ZVKTexture::implOf(*sparse).isSparse());
    const auto kernel = pipeline({.name = "k", .buffers = {{.index = 0}}});
    ASSERT_TRUE(kernel);
    const auto [bound, table, residency] = newTableBoundBuffer();
    commandBuffer->useResidencySet(residency.get());
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setArgumentTable(table.get());
    encoder->setComputePipelineState(kernel.get());
    // Level 8 is one block, which no view of the texture shows: each copy goes through the tail.
    encoder->copyFromTexture(sparse.get(), 0, 8, {0, 0, 0}, {1, 1, 1}, plain.get(), 0, 8, {0, 0, 0});
    encoder->copyFromTexture(plain.get(), 0, 8, {0, 0, 0}, {1, 1, 1}, sparse.get(), 0, 8, {0, 0, 0});
    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Stream& stream = submission.commands[0].stream;
    ASSERT_EQ(stream.launches.size(), 3u);

    // The plain texture's side of each copy is its level itself.
    const uint64_t plainLevel = ZVKTexture::implOf(*plain).getGPUVirtualAddress(0, 8, 0, 0);
    for (size_t copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        const Testing::StateLoadProgram* program = stream.programAt(stream.launches[copy].stateLoadProgram);
        ASSERT_TRUE(program);
        EXPECT_TRUE(program->loads(plainLevel));
        EXPECT_FALSE(program->loads(bound->gpuAddress()));
    }
    const Testing::StateLoadProgram* dispatch = stream.programAt(stream.launches[2].stateLoadProgram);
    ASSERT_TRUE(dispatch);
    EXPECT_TRUE(dispatch->loads(bound->gpuAddress()));
    EXPECT_FALSE(dispatch->loads(plainLevel));
}

// The table holds bare addresses: a copy lists what it reads as read, what it writes as read-write, as the classic
// launch does.
TEST_F(ComputeEncoder4Blits, ACopyListsItsSourceAsReadAndItsDestinationAsWritten) {
    const auto source = newBuffer(), destination = newBuffer();
    const auto encoder = commandBuffer->computeCommandEncoder();
    encoder->copyFromBuffer(source.get(), 0, destination.get(), 0, 256);
    encoder->endEncoding();
    const Testing::Submission submission = commit();
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].usageOf(source->gpuAddress()), ResourceUsage::kRead);
    EXPECT_EQ(submission.commands[0].usageOf(destination->gpuAddress()), ResourceUsage::kReadWrite);
}

// The six copies of the shared table, on the fourth generation.
TEST_F(ComputeEncoder4Blits, EachCommandThatCopiesASparseTextureListsItsHeapResources) {
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(heap);
    const Ref<NVXTexture> sparse =
        heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                        .width = 256,
                                        .height = 256,
                                        .mipmapLevelCount = 9,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const Ref<NVXTexture> wide =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                           .width = 64,
                                           .height = 64,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate});
    // One block, in a chain that no view reaches.
    const Ref<NVXTexture> block =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                           .width = 4,
                                           .height = 4,
                                           .mipmapLevelCount = 2,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const auto rows = newBuffer(1 << 16);
    ASSERT_TRUE(sparse && wide && block && rows);
    ASSERT_FALSE(ZVKTexture::implOf(*sparse).blitTextureViewAllowed(7));
    using Encoder = NVX4ComputeCommandEncoder;
    Testing::expectEachCommandThatCopiesListsTheHeapResources<Encoder>(
        {heap.get(), sparse.get(), wide.get(), block.get(), rows.get()},
        {.shrinkResourceList = [&](uint32_t entries) { shrinkResourceList(entries); },
         .run =
             [&](const std::function<void(Encoder&)>& encode) {
                 beginNextCommandBuffer();
                 const auto encoder = commandBuffer->computeCommandEncoder();
                 encode(*encoder);
                 encoder->endEncoding();
                 return commit();
             },
         .fullResourceList = 512});
}

// A blit lists the sparse resources of the textures it binds itself, not those an earlier blit of the encoder bound:
// fills after a copy into a sparse texture, moved into fresh commands by a pool that gives out, list neither the
// heap's pages nor its queue, even once the application has let the texture go.
TEST_F(ComputeEncoder4Blits, ALaterBlitListsNoSparseResourceOfAnEarlierOne) {
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4096 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(heap);
    const Ref<NVXTexture> wide =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                           .width = 64,
                                           .height = 64,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const auto rows = newBuffer(1 << 16);
    ASSERT_TRUE(wide && rows);
    const auto& sparseHeap = *static_cast<SparseTextureHeap*>(heap.get());
    const uint64_t pages = sparseHeap.sparsePagesResource()._res.gpuAddress;
    const uint64_t queue = sparseHeap.sparseQueueResource()._res.gpuAddress;
    constexpr uint32_t kArgumentPool = 3;
    size_t fillOnly = 0;
    for (const bool refuse : {false, true})
        for (uint64_t free = 0; free <= 6144; free += 64) {
            SCOPED_TRACE(testing::Message() << free << " bytes free" << (refuse ? ", its next buffer refused" : ""));
            Ref<NVXTexture> sparse =
                heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                                .width = 256,
                                                .height = 256,
                                                .mipmapLevelCount = 9,
                                                .resourceOptions = NVXResourceOptions::StorageModePrivate});
            ASSERT_TRUE(sparse);
            allocator->reset();
            beginNextCommandBuffer();
            narrowPoolClassBuffer(kArgumentPool, free);
            if (refuse) failPoolClassBuffer(kArgumentPool, 2, 1);
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->copyFromTexture(wide.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, sparse.get(), 0, 0, {0, 0, 0});
            sparse = nullptr;
            for (int i = 0; i < 6; ++i) encoder->fillBuffer(rows.get(), {0, 256}, 7);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped || command.stream.launches.empty()) continue;
                if (!std::ranges::all_of(command.stream.launches,
                                         [](const auto& launch) { return launch.grid[1] == 1; }))
                    continue;
                ++fillOnly;
                EXPECT_FALSE(command.usageOf(pages) || command.usageOf(queue)) << "a command of fills lists the heap";
            }
        }
    EXPECT_GT(fillOnly, 0u);
}

// Between two dispatches, a reset of indirect commands, with the stream's or the general data's first buffer narrowed
// and the next four refused: work that no fresh command can hold is lost and reported, and a barrier that moved into a
// fresh command and found no room there is lost in silence, since it orders nothing there.
TEST_F(ComputeEncoder4Blits, UnderPressureALossIsReportedExactlyWhenALaunchDoesNotRun) {
    const auto kernel = pipeline({.name = "k"});
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch}, 300, {});
    ASSERT_TRUE(commands);
    for (const uint32_t pool : {toUnderlying(Pool::ComputeStream), toUnderlying(Pool::ShaderData)}) {
        size_t lossesSeen = 0;
        for (uint64_t free = 0; free <= 2048; free += 4) {
            SCOPED_TRACE(testing::Message() << "pool " << pool << ", " << free << " bytes free");
            allocator->reset();
            beginNextCommandBuffer();
            narrowPoolClassBuffer(pool, free);
            failPoolClassBuffer(pool, 2, 4);
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->setComputePipelineState(kernel.get());
            encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            encoder->resetCommandsInBuffer(commands.get(), {0, 200});
            encoder->dispatchThreadgroups({1, 1, 1}, {16, 1, 1});
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const bool lost = launchesThatRun(submission) != 3;
            lossesSeen += lost;
            EXPECT_EQ(said.find("could not hold all of its work") != std::string::npos, lost) << said;
        }
        EXPECT_GT(lossesSeen, 0u) << pool;
    }
}
}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The argument blocks of texture-to-texture blits in the memory that a command lists, found by their region's size.
std::vector<std::array<uint8_t, 76>> textureBlitBlocks(const Testing::Command& command, uint32_t width,
                                                       uint32_t height) {
    std::vector<std::array<uint8_t, 76>> blocks;
    for (const HxListedResource& listed : command.resources) {
        if (!listed.allocation || !listed.allocation->cpuAddress()) continue;
        const std::span<uint8_t> bytes = listed.allocation->bytesFrom(0);
        for (size_t at = 0; at + 76 <= bytes.size(); at += 16) {
            uint32_t words[2];
            std::memcpy(words, bytes.data() + at + 24, sizeof words);
            // Past the size: the image block of a plain level, which is the threadgroup's.
            uint32_t imageblock[2];
            std::memcpy(imageblock, bytes.data() + at + 32, sizeof imageblock);
            if (words[0] != width || words[1] != height || imageblock[0] != std::min(width, 32u) ||
                imageblock[1] != std::min(height, 32u))
                continue;
            std::array<uint8_t, 76> block;
            std::memcpy(block.data(), bytes.data() + at, block.size());
            blocks.push_back(block);
        }
    }
    return blocks;
}

// A mipmap level is written from the level before through a sampler: the scales are the ratios of the two levels'
// sizes, and the block says that it is scaled. A plain copy of the same size is not.
TEST_F(ComputeEncoder4Blits, AScaledCopyTakesTheRatiosOfTheLevelsSizesAndAPlainOneNone) {
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.mipmapLevelCount = 2;
    descriptor.allowGPUOptimizedContents = false;
    const auto texture = device().newTextureWithDescriptor(descriptor);
    const auto other = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture && other);
    struct Case {
        const char* name;
        std::function<void(NVX4ComputeCommandEncoder&)> encode;
        std::array<float, 3> scales;
        uint8_t scaled;
    };
    const Case cases[] = {
        {"mipmaps", [&](auto& e) { e.generateMipmapsForTexture(texture.get()); }, {2, 2, 1}, 1},
        {"a copy of level 1",
         [&](auto& e) {
             e.copyFromTexture(texture.get(), 0, 1, {0, 0, 0}, {32, 32, 1}, other.get(), 0, 1, {0, 0, 0});
         },
         {0, 0, 0},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        c.encode(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const auto blocks = textureBlitBlocks(submission.commands[0], 32, 32);
        ASSERT_EQ(blocks.size(), 1u);
        std::array<float, 3> scales;
        std::memcpy(scales.data(), blocks[0].data() + 48, sizeof scales);
        EXPECT_EQ(scales, c.scales);
        EXPECT_EQ(blocks[0][75], c.scaled);
        // A texture source: no buffer pitch, no format class, no buffer source.
        uint32_t sourceWords[3];
        std::memcpy(sourceWords, blocks[0].data() + 60, sizeof sourceWords);
        EXPECT_THAT(sourceWords, testing::ElementsAre(0u, 0u, 0u));
        EXPECT_EQ(blocks[0][72], 0u);
    }
}

// Where a submission takes timestamp `index` and where its first hardware blit runs, as places among its commands;
// skipped commands take nothing and run nothing.
struct SampleAndBlit {
    std::optional<size_t> taken, blit;
};
SampleAndBlit sampleAndBlitCommands(const Testing::Submission& submission, uint64_t index) {
    SampleAndBlit found;
    for (size_t i = 0; i < submission.commands.size(); ++i) {
        const Testing::Command& command = submission.commands[i];
        if (command.isSkipped) continue;
        if (!found.blit && command.kind != Testing::CommandKind::Compute) found.blit = i;
        for (const auto& list : command.timestamps) {
            for (const auto& sample : list) {
                if (sample.index == index) found.taken = i;
            }
        }
    }
    return found;
}

// A timestamp written before any work is taken where the encoder begins: a hardware blit that follows it does not
// move it behind the blit, even though the pass that the blit suspends holds nothing.
TEST_F(ComputeEncoder4Blits, ATimestampBeforeAHardwareBlitIsTakenBeforeIt) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(multisampled && heap);
    for (const NVX4TimestampGranularity granularity :
         {NVX4TimestampGranularity::Relaxed, NVX4TimestampGranularity::Precise}) {
        SCOPED_TRACE(testing::Message() << "granularity " << static_cast<int>(granularity));
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->writeTimestampWithGranularity(granularity, heap.get(), 0);
        encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0, {8, 8, 0});
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        const auto [taken, blit] = sampleAndBlitCommands(submission, 0);
        ASSERT_TRUE(blit.has_value());
        ASSERT_TRUE(taken.has_value()) << "the timestamp is lost";
        EXPECT_LT(*taken, *blit) << "taken behind the blit";
    }
}

// Where pool buffers are refused, the command of its own that a timestamp left before a hardware blit waits for may
// not be made: the timestamp is then reported lost, and no later command takes it behind the blit.
TEST_F(ComputeEncoder4Blits, ATimestampBeforeAHardwareBlitIsTakenBeforeItOrReportedLost) {
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(multisampled && heap);
    size_t lostAtAll = 0;
    for (uint64_t first = 1; first <= 4; ++first) {
        for (uint64_t count = 1; count <= 4; ++count) {
            SCOPED_TRACE(testing::Message() << "buffers " << first << " to " << first + count - 1 << " refused");
            beginNextCommandBuffer();
            const auto encoder = commandBuffer->computeCommandEncoder();
            encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Relaxed, heap.get(), 0);
            failPooledBuffer(first, count);
            testing::internal::CaptureStderr();
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
            encoder->endEncoding();
            const std::string log = testing::internal::GetCapturedStderr();
            failPooledBuffer(0);
            const Testing::Submission submission = commit();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const auto [taken, blit] = sampleAndBlitCommands(submission, 0);
            const bool lost = log.find(
                                  "the timestamps of a compute encoder found no command to take them; they are "
                                  "lost") != std::string::npos;
            lostAtAll += lost;
            EXPECT_EQ(lost, !taken.has_value()) << log;
            if (taken && blit) {
                EXPECT_LT(*taken, *blit) << "taken behind the blit";
            }
        }
    }
    EXPECT_GT(lostAtAll, 0u) << "no refusal reaches the timestamp's own command";
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A timestamp between two pieces of work ends a command only where it is precise, and then the second piece begins in
// the command that resumes the pass, which lists the proxy that keeps the pass resident too. Under a short
// list the timestamp may cost the second piece, never silently, and never the first piece, which the same list holds
// without it.
TEST_F(ComputeEncoder4Blits, ATimestampBetweenTwoPiecesOfWorkUnderPressureLosesNoEarlierWorkAndNothingUnsaid) {
    const auto kernel = pipeline();
    const auto source = newBuffer(), destination = newBuffer();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    using Piece = std::function<void(NVX4ComputeCommandEncoder&, uint64_t at)>;
    const std::pair<const char*, Piece> pieces[] = {
        {"dispatch",
         [](auto& e, uint64_t) {
             e.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
         }},
        {"fill",
         [&](auto& e, uint64_t at) {
             e.fillBuffer(destination.get(), {at, 256}, 7);
         }},
        {"copy", [&](auto& e, uint64_t at) { e.copyFromBuffer(source.get(), at, destination.get(), at, 256); }},
    };
    // The launches that run, and the reports of lost work.
    const auto encode = [&](const Piece& first, std::optional<NVX4TimestampGranularity> granularity,
                            const Piece& second) {
        const auto encoder = beginCapturedEncoder(*kernel);
        first(*encoder, 0);
        if (granularity) encoder->writeTimestampWithGranularity(*granularity, heap.get(), 0);
        second(*encoder, 512);
        encoder->endEncoding();
        const std::string reports = testing::internal::GetCapturedStderr();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return std::pair{launchesThatRun(submission),
                         reports.find("could not hold all of its work") != std::string::npos};
    };
    for (const auto& [firstName, first] : pieces) {
        for (const auto& [secondName, second] : pieces) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                shrinkResourceList(entries);
                const auto [alone, lostAlone] = encode(first, std::nullopt, second);
                const size_t firstAlone = encode(first, std::nullopt, [](auto&, uint64_t) {}).first;
                for (const auto granularity : {NVX4TimestampGranularity::Relaxed, NVX4TimestampGranularity::Precise}) {
                    SCOPED_TRACE(testing::Message() << firstName << ", " << static_cast<int>(granularity)
                                                    << " timestamp, " << secondName << ", " << entries << " entries");
                    const auto [launches, lost] = encode(first, granularity, second);
                    EXPECT_LE(launches, alone);
                    EXPECT_GE(launches, firstAlone);
                    EXPECT_TRUE(lost || (launches == alone && !lostAlone));
                    EXPECT_TRUE(granularity == NVX4TimestampGranularity::Precise || launches == alone);
                }
            }
        }
    }
    shrinkResourceList(512);
}

// A precise timestamp between two pieces of work is taken between them wherever both run, under any list size: the
// command that the second piece moves on to needs none of its entries for the sample, which a command of its own takes
// ahead of it when the resumed command has too few left for that piece. The same where the command that ends at the
// timestamp has no entry left for the sample and the resumed one none either once it has opened, though the second
// piece needs no more (a fill fills the list where a copy's two buffers leave one free).
TEST_F(ComputeEncoder4Blits, APreciseTimestampBetweenTwoPiecesThatRunIsTakenBetweenThem) {
    const auto kernel = pipeline();
    const auto source = newBuffer(), destination = newBuffer();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    ASSERT_TRUE(heap);
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> firsts[] = {
        {"copy", [&](auto& e) { e.copyFromBuffer(source.get(), 0, destination.get(), 0, 256); }},
        {"fill",
         [&](auto& e) {
             e.fillBuffer(destination.get(), {0, 256}, 7);
         }},
    };
    const std::pair<const char*, std::function<void(NVX4ComputeCommandEncoder&)>> seconds[] = {
        {"fill",
         [&](auto& e) {
             e.fillBuffer(destination.get(), {512, 256}, 7);
         }},
        {"copy", [&](auto& e) { e.copyFromBuffer(source.get(), 512, destination.get(), 512, 256); }},
        {"dispatch",
         [](auto& e) {
             e.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
         }},
    };
    size_t bothRan = 0;
    for (const auto& [firstName, first] : firsts) {
        for (const auto& [name, second] : seconds) {
            for (const bool barrier : {false, true}) {
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << firstName << ", then " << name << (barrier ? " after a barrier, " : ", ") << entries
                                 << " entries");
                    shrinkResourceList(entries);
                    const auto encoder = beginCapturedEncoder(*kernel);
                    first(*encoder);
                    encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
                    if (barrier) encoder->barrierAfterEncoderStages(NVXStages::Blit, NVXStages::Blit, {});
                    second(*encoder);
                    encoder->endEncoding();
                    const std::string said = testing::internal::GetCapturedStderr();
                    const Testing::Submission submission = commit();
                    EXPECT_THAT(submission.problems, testing::IsEmpty());
                    // The commands that run the two pieces, and the one that takes the sample, at its start or its end.
                    std::vector<size_t> pieces;
                    std::optional<size_t> taker;
                    bool atStart = false;
                    for (size_t i = 0; i < submission.commands.size(); ++i) {
                        const Testing::Command& command = submission.commands[i];
                        if (command.isSkipped) continue;
                        pieces.insert(pieces.end(), command.stream.launches.size(), i);
                        if (!command.timestamps[0].empty() || !command.timestamps[1].empty()) {
                            EXPECT_FALSE(taker.has_value()) << "taken twice";
                            taker = i;
                            atStart = !command.timestamps[0].empty();
                        }
                    }
                    if (!taker) {
                        EXPECT_THAT(said, testing::AnyOf(testing::HasSubstr("Could not list the timestamp"),
                                                         testing::HasSubstr("found no command to take them")));
                    }
                    if (pieces.size() != 2) continue;
                    ++bothRan;
                    EXPECT_TRUE(taker.has_value()) << "both pieces ran, but the sample between them is lost";
                    if (!taker) continue;
                    const bool afterFirst = *taker > pieces[0] || (*taker == pieces[0] && !atStart);
                    const bool beforeSecond = *taker < pieces[1] || (*taker == pieces[1] && atStart);
                    EXPECT_TRUE(afterFirst && beforeSecond)
                        << "taken in command " << *taker << ", the pieces in " << pieces[0] << " and " << pieces[1];
                }
            }
        }
    }
    shrinkResourceList(512);
    EXPECT_GT(bothRan, 0u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A timestamp asked for after a hardware blit, before any work of the pass that resumes, is taken at that pass's start,
// where the proxy that keeps the pass resident may have taken the last entry of its list: a command of its own, which
// opens with less, takes it there, between the blit and the work after it, wherever a fresh command has room for it.
// A fence wait before the timestamp makes the resumed command run, though it holds no work, and it cannot take the
// sample either.
TEST_F(ComputeEncoder4Blits, ATimestampAfterAHardwareBlitIsTakenBetweenItAndTheWorkAfter) {
    const auto kernel = pipeline();
    const auto multisampled = newTexture(NVXTextureType::Type2DMultisample, 4);
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const Ref<NVXFence> fence = device().newFence();
    ASSERT_TRUE(multisampled && heap && fence);
    struct Outcome {
        Testing::Submission submission;
        std::string said;
    };
    const auto encode = [&](bool blit, bool waits, NVX4TimestampGranularity granularity) {
        const auto encoder = beginCapturedEncoder(*kernel);
        if (blit) {
            encoder->copyFromTexture(multisampled.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, multisampled.get(), 0, 0,
                                     {8, 8, 0});
        }
        if (waits) encoder->waitForFence(fence.get(), NVXStages::All);
        encoder->writeTimestampWithGranularity(granularity, heap.get(), 0);
        encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        std::string said = testing::internal::GetCapturedStderr();
        Outcome outcome{commit(), std::move(said)};
        EXPECT_THAT(outcome.submission.problems, testing::IsEmpty());
        return outcome;
    };
    size_t bothRan = 0;
    for (const bool waits : {false, true}) {
        for (const auto granularity : {NVX4TimestampGranularity::Relaxed, NVX4TimestampGranularity::Precise}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << (waits ? "a wait, " : "") << static_cast<int>(granularity)
                                                << " timestamp, " << entries << " entries");
                shrinkResourceList(entries);
                // Where the encoder's first command takes the sample ahead of the dispatch, a fresh command has room
                // for it.
                const bool freshCommandTakesIt =
                    sampleAndBlitCommands(encode(false, waits, granularity).submission, 0).taken.has_value();
                const auto [submission, said] = encode(true, waits, granularity);
                const auto [taken, blit] = sampleAndBlitCommands(submission, 0);
                std::optional<size_t> dispatch;
                for (size_t i = 0; i < submission.commands.size(); ++i) {
                    if (!submission.commands[i].isSkipped && !submission.commands[i].stream.launches.empty())
                        dispatch = i;
                }
                if (!taken) {
                    EXPECT_THAT(said, testing::AnyOf(testing::HasSubstr("Could not list the timestamp"),
                                                     testing::HasSubstr("found no command to take them")));
                }
                if (!blit || !dispatch || !freshCommandTakesIt) continue;
                ++bothRan;
                EXPECT_TRUE(taken.has_value()) << "the blit and the dispatch ran, but the sample between them is lost";
                if (!taken) continue;
                EXPECT_GT(*taken, *blit);
                EXPECT_LE(*taken, *dispatch);
            }
        }
    }
    shrinkResourceList(512);
    EXPECT_GT(bothRan, 0u);
}

// A timestamp that follows work which no command could hold is lost with it. No command takes it, so its slot of the
// heap is never written: that is said on its own line, as every timestamp that no command takes is, whatever the
// report of the lost work says.
TEST_F(ComputeEncoder4Blits, ATimestampThatNoCommandTakesIsReported) {
    const auto kernel = pipeline();
    const auto source = newBuffer(), destination = newBuffer();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    using Piece = std::function<void(NVX4ComputeCommandEncoder&)>;
    const std::pair<const char*, Piece> pieces[] = {
        {"dispatch",
         [](auto& e) {
             e.dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
         }},
        {"fill",
         [&](auto& e) {
             e.fillBuffer(destination.get(), {0, 256}, 7);
         }},
        {"copy", [&](auto& e) { e.copyFromBuffer(source.get(), 0, destination.get(), 0, 256); }},
    };
    size_t lostWithWork = 0;
    for (const auto& [name, piece] : pieces) {
        for (const auto granularity : {NVX4TimestampGranularity::Relaxed, NVX4TimestampGranularity::Precise}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message() << name << ", " << static_cast<int>(granularity) << " timestamp, "
                                                << entries << " entries");
                shrinkResourceList(entries);
                const auto encoder = beginCapturedEncoder(*kernel);
                piece(*encoder);
                encoder->writeTimestampWithGranularity(granularity, heap.get(), 0);
                encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                encoder->endEncoding();
                const std::string reports = testing::internal::GetCapturedStderr();
                const Testing::Submission submission = commit();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                bool taken = false;
                for (const Testing::Command& command : submission.commands) {
                    if (command.isSkipped) continue;
                    for (const auto& list : command.timestamps) taken = taken || !list.empty();
                }
                size_t said = 0;
                for (const char* line : {"the timestamps of a compute encoder found no command",
                                         "Could not list the timestamp sample buffers"}) {
                    for (size_t at = reports.find(line); at != std::string::npos; at = reports.find(line, at + 1))
                        ++said;
                }
                EXPECT_EQ(said, taken ? 0u : 1u) << reports;
                lostWithWork += !taken && reports.find("could not hold all of its work") != std::string::npos;
            }
        }
    }
    shrinkResourceList(512);
    EXPECT_GT(lostWithWork, 0u);
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A list too short for what a command opens with: the pass tries one fresh command, and later work is lost in it,
// reported once, rather than each call beginning one more command lost as it opens.
TEST_F(ComputeEncoder4Blits, APassWhoseFreshCommandCannotOpenLosesItsWorkInItInsteadOfRestartingForEach) {
    const auto kernel = pipeline();
    const auto source = newBuffer(1 << 12), destination = newBuffer(1 << 12);
    const struct {
        const char* name;
        std::function<void(NVX4ComputeCommandEncoder&)> encode;
    } kinds[] = {
        {"dispatch",
         [&](NVX4ComputeCommandEncoder& e) {
             e.setComputePipelineState(kernel.get());
             e.dispatchThreadgroups({2, 1, 1}, {32, 1, 1});
         }},
        {"fill",
         [&](NVX4ComputeCommandEncoder& e) {
             e.fillBuffer(destination.get(), {0, 256}, 7);
         }},
        {"copy", [&](NVX4ComputeCommandEncoder& e) { e.copyFromBuffer(source.get(), 0, destination.get(), 0, 256); }},
    };
    shrinkResourceList(1);
    for (const auto& kind : kinds) {
        for (const int repeats : {1, 2, 40}) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << repeats << " repeats");
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoder();
            for (int i = 0; i < repeats; ++i) kind.encode(*encoder);
            encoder->endEncoding();
            const Testing::Submission submission = commit();
            const std::string said = testing::internal::GetCapturedStderr();
            beginNextCommandBuffer();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            EXPECT_EQ(submission.commands.size(), 2u);
            EXPECT_TRUE(std::ranges::all_of(submission.commands, &Testing::Command::isSkipped));
            EXPECT_THAT(said, testing::HasSubstr("the command is skipped"));
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// The same for an execution of indirect commands before the timestamp, whichever form its range takes: the command
// that holds the execution lists the commands' buffers, and may have no entry left for the sample.
TEST_F(ComputeEncoder4Blits, APreciseTimestampAfterAnExecutionOfIndirectCommandsIsTakenBeforeTheWorkAfterIt) {
    const auto kernel = pipeline();
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    const auto ranges = newBuffer(), destination = newBuffer();
    ASSERT_TRUE(heap && commands && ranges && destination);
    static_cast<NVXIndirectCommandBufferExecutionRange*>(ranges->contents())[0] = {0, 2};
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(ranges.get());
    residency->commit();
    size_t bothRan = 0;
    for (const bool rangeInMemory : {false, true}) {
        for (const bool fillAfter : {false, true}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << (rangeInMemory ? "range in memory, " : "given range, ")
                             << (fillAfter ? "then a fill, " : "then a dispatch, ") << entries << " entries");
                shrinkResourceList(entries);
                const auto encoder = beginCapturedEncoder(*kernel);
                commandBuffer->useResidencySet(residency.get());
                if (rangeInMemory) {
                    encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
                } else {
                    encoder->executeCommandsInBuffer(commands.get(), NVXRange{1, 2});
                }
                encoder->writeTimestampWithGranularity(NVX4TimestampGranularity::Precise, heap.get(), 0);
                if (fillAfter) {
                    encoder->fillBuffer(destination.get(), {512, 256}, 7);
                } else {
                    encoder->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
                }
                encoder->endEncoding();
                const std::string said = testing::internal::GetCapturedStderr();
                const Testing::Submission submission = commit();
                EXPECT_THAT(submission.problems, testing::IsEmpty());
                // The command that runs the execution, the first one after it that runs work, and the sample's.
                std::optional<size_t> execution, after, taker;
                bool atStart = false;
                for (size_t i = 0; i < submission.commands.size(); ++i) {
                    const Testing::Command& command = submission.commands[i];
                    if (command.isSkipped) continue;
                    if (!command.stream.recordsOf(RecordKind::ExecutionState).empty()) execution = i;
                    if (execution && i > *execution && !after && !command.stream.launches.empty()) after = i;
                    if (!command.timestamps[0].empty() || !command.timestamps[1].empty()) {
                        EXPECT_FALSE(taker.has_value()) << "taken twice";
                        taker = i;
                        atStart = !command.timestamps[0].empty();
                    }
                }
                if (!taker) {
                    EXPECT_THAT(said, testing::AnyOf(testing::HasSubstr("Could not list the timestamp"),
                                                     testing::HasSubstr("found no command to take them")));
                }
                if (!execution || !after) continue;
                ++bothRan;
                EXPECT_TRUE(taker.has_value()) << "both ran, but the sample between them is lost";
                if (!taker) continue;
                EXPECT_TRUE(*taker > *execution || (*taker == *execution && !atStart))
                    << "taken in command " << *taker << ", the execution in " << *execution;
                EXPECT_TRUE(*taker < *after || (*taker == *after && atStart))
                    << "taken in command " << *taker << ", the work after it in " << *after;
            }
        }
    }
    shrinkResourceList(512);
    EXPECT_GT(bothRan, 0u);
}

// A level whose compressed tiles are 32 pixels wide is cleared in texels of four elements: the metadata pass dispatches
// four columns of threads for each macroblock column, the data pass its k threads per macroblock column, as on the
// classic encoder. A 64 x 64 surface of 32 x 8 tiles is 2 x 8 macroblocks, and 4-byte elements make 16-byte texels,
// k = 8; 16-wide tiles are 4 x 8, k = 2.
TEST_F(ComputeEncoder4Blits, AFastClearOfWideMacroblocksDispatchesFourColumnsForTheMetadataPass) {
    const struct {
        uint32_t tileWidth;
        Testing::Size3 metadata, data;
    } cases[] = {{32, {8, 8, 1}, {16, 8, 1}}, {16, {4, 8, 1}, {8, 8, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tileWidth);
        const auto surface = Testing::newCompressedSurface(64, 64, 4, 8, c.tileWidth);
        ASSERT_TRUE(surface);
        NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2D,
                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 64,
                                        .height = 64,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                        .usage = NVXTextureUsage::RenderTarget};
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor, surface.get(), 0);
        ASSERT_TRUE(texture);
        const Texture& core = ZVKTexture::implOf(*texture);
        ASSERT_TRUE(core.isInterchange() && core.compressionMetadata);
        ASSERT_EQ(core.getMacroblockDimensions().width, c.tileWidth);
        beginNextCommandBuffer();
        const auto encoder = commandBuffer->computeCommandEncoder();
        const uint32_t texel = 0x01020304;
        encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 64, 64), &texel, sizeof texel);
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        std::vector<Testing::Size3> grids;
        for (const Testing::Launch& launch : submission.launches()) grids.push_back(launch.grid);
        EXPECT_THAT(grids, testing::ElementsAre(c.metadata, c.data));
    }
}

}  // namespace
}  // namespace ZVK
namespace ZVK {
namespace {

// A small buffer may share its allocation with the device's tables, which the first launch of every command lists:
// a copy into one names a resource that costs a fresh command no entry, and after an overlapping copy through the
// bounce buffer that no fresh command holds, it still runs wherever it runs alone.
TEST_F(ComputeEncoder4Blits, ACopyIntoABufferBesideTheTablesRunsAfterALostStagedCopy) {
    const Ref<NVXBuffer> staging = newBuffer(65536), from = newBuffer(65536);
    const Ref<NVXBuffer> small = device().newBufferWithLength(4096, NVXResourceOptions::StorageModeShared);
    Testing::expectAWriteBesideTheTablesRunsAfterLostWork(
        [&](bool staged, bool copy) {
            allocator->reset();
            beginNextCommandBuffer();
            testing::internal::CaptureStderr();
            const auto encoder = commandBuffer->computeCommandEncoder();
            if (staged) encoder->copyFromBuffer(staging.get(), 4120, staging.get(), 4096, 1000);
            if (copy) encoder->copyFromBuffer(from.get(), 0, small.get(), 0, 64);
            encoder->endEncoding();
            Testing::Submission submission = commit();
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            return submission;
        },
        small->gpuAddress());
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// An execution whose range the GPU reads takes more of the argument pool than a fresh command keeps free for it: the
// command that it moves to may have to take the pool's next buffer beside the one it opened with. Where that buffer
// finds no entry, the command after it starts in the new buffer alone and holds the execution, as a command opened for
// it alone does: by turns with copies that no command shares with it, every execution runs wherever one runs alone.
TEST_F(ComputeEncoder4Blits, ExecutionsByTurnsWithCopiesRunWhereverOneRunsAlone) {
    const auto kernel = pipeline();
    const auto commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 4}, 4, {});
    for (uint32_t i = 0; i < 4; ++i) {
        const auto command = commands->indirectComputeCommandAtIndex(i);
        command->setComputePipelineState(kernel.get());
        command->concurrentDispatchThreadgroups({1, 1, 1}, {32, 1, 1});
    }
    const auto ranges = newBuffer();
    static_cast<NVXIndirectCommandBufferExecutionRange*>(ranges->contents())[0] = {0, 2};
    const auto residency = device().newResidencySetWithDescriptor({}, nullptr);
    residency->addAllocation(ranges.get());
    residency->commit();
    struct Run {
        size_t launches = 0, reports = 0;
    };
    const auto encode = [&](size_t executions, size_t copies) {
        allocator->reset();
        beginNextCommandBuffer();
        commandBuffer->useResidencySet(residency.get());
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->computeCommandEncoder();
        std::vector<Ref<NVXBuffer>> buffers;
        for (size_t i = 0; i < std::max(executions, copies); ++i) {
            if (i < copies) {
                buffers.push_back(newBuffer());
                buffers.push_back(newBuffer());
                encoder->copyFromBuffer(buffers[buffers.size() - 2].get(), 0, buffers.back().get(), 0, 64);
            }
            if (i < executions) encoder->executeCommandsInBuffer(commands.get(), ranges->gpuAddress());
        }
        encoder->endEncoding();
        const Testing::Submission submission = commit();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Run run{launchesThatRun(submission), 0};
        for (size_t at = said.find("*** "); at != std::string::npos; at = said.find("*** ", at + 1)) ++run.reports;
        return run;
    };
    bool seen = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        const size_t execution = encode(1, 0).launches, copy = encode(0, 1).launches;
        const Run byTurns = encode(20, 20);
        EXPECT_GE(byTurns.launches, 20 * (execution + copy));
        if (execution != 0 && copy != 0) {
            EXPECT_EQ(byTurns.reports, 0u);
        }
        seen = seen ||
               (execution != 0 && copy != 0 && encode(1, 1).launches == execution + copy && encode(1, 1).reports == 0);
    }
    shrinkResourceList(512);
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace ZVK
