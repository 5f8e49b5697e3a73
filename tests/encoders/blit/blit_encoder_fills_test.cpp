// Fills, mipmaps and sparse mappings through the classic blit encoder.
#include <functional>

#include <nuvra/blit_encoder.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/tensor.h>

#include "command/zvka_barrier_tracker.h"
#include "hardware/zvka_command_records.h"
#include "hardware/zvka_fragment_command.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/blit/driver_program_key.h"
#include "tests/encoders/blit/paged_texture.h"
#include "tests/encoders/common/compressed_surface.h"
#include "tests/encoders/common/framebuffer_fixture.h"
#include "tests/encoders/common/pressure_sweep.h"

namespace {

using Testing::CommandKind;
using Testing::RecordKind;
using Testing::Size3;

class BlitEncoderFills : public FramebufferFixture {
protected:
    BlitEncoderFills() { core().setupDeferred(); }
    Ref<NVXBlitCommandEncoder> begin() {
        if (!commandBuffer) commandBuffer = newCommandBuffer();
        return commandBuffer->blitCommandEncoder();
    }
    Testing::Submission commitAll() {
        Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        return submission;
    }
    // A four-sample RGBA8 target that is never compressed, which fills write through render blits.
    static NVXTextureDescriptor multisampledWithoutCompression() {
        NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm, 4);
        descriptor.compressionType = NVXTextureCompressionType::Disabled;
        return descriptor;
    }
    // The blit fragment programs that the compiler builds from now on spill 64 bytes, until its interception is reset.
    void makeBlitFragmentProgramsSpill() {
        compiler().intercept(Testing::spillingDriverPrograms(_ZVCStreamToken::BlitFragment, 64));
    }
    static std::vector<Size3> gridsOf(const Testing::Command& command) {
        std::vector<Size3> grids;
        for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid);
        return grids;
    }

    // One frame of blits of every kind, under a resource list of every short length and under each refused
    // allocation in turn: nothing ends the process, every command that runs reaches only what it lists (the
    // fixture's check), and the first command that runs carries the first-command mark.
    // The textures of a frame of blits: one of four samples, one that keeps its macroblocks, one of seven levels and
    // one whose pages are mapped by the frame.
    struct FrameTextures {
        Ref<NVXTexture> samples, macroblocks, levels;
        Testing::PagedTexture paged;
    };
    FrameTextures frameTextures() {
        const NVXTextureDescriptor multisampled = multisampledWithoutCompression();
        NVXTextureDescriptor compressed = target(Format::RGBA8Unorm);
        compressed.width = compressed.height = 40;
        NVXTextureDescriptor mipmapped = uncompressed(target(Format::RGBA8Unorm));
        mipmapped.width = mipmapped.height = 64;
        mipmapped.mipmapLevelCount = 7;
        return {device().newTextureWithDescriptor(multisampled), device().newTextureWithDescriptor(compressed),
                device().newTextureWithDescriptor(mipmapped), Testing::newPagedTexture(device())};
    }
    void sweepAFrameOfBlits();
    void sweepAFrameOfCopies();
    void sweepAFrameOfMultisampledCopies();
    void sweepMipmaps();
    void expectMipmapsTracedByTheirPath(bool computeShaderBlits);
    // Of the commands that run, the first and no other carries the first-command mark. Answers the launches and render
    // blits that ran.
    static size_t expectTheFirstRunningCommandMarked(const Testing::Submission& submission,
                                                     const std::string& setting) {
        size_t first = 0, work = 0;
        const Testing::Command* running = nullptr;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            first += command.isFirst;
            work += command.stream.launches.size() + (command.kind == CommandKind::FastRender ? 1 : 0);
            if (!running) running = &command;
        }
        EXPECT_EQ(first, running ? 1u : 0u) << setting;
        EXPECT_TRUE(!running || running->isFirst) << setting;
        return work;
    }
    // With the list at its full length, and the first to the 24th allocation refused in turn.
    template <class Frame>
    static void underEachRefusedAllocation(const Frame& frame) {
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        for (uint64_t refused = 1; refused <= 24; ++refused) {
            failAllocation(refused);
            frame("allocation " + std::to_string(refused));
            failAllocation(0);
        }
    }
    void everyStartedFillEnds();
    void aRegionPastTheLevelIsClippedToIt();
    // The first 16 bytes of pattern that the launches of one fill of a texture buffer load, after an earlier command
    // buffer has left other bytes in the pool that the pattern's block comes from.
    std::vector<uint8_t> patternLoadedByATextureBufferFill(std::span<const uint8_t> pattern);
    void aTextureBufferFillRepeatsOneTexelOfAnUnevenPattern();
    void eachFastClearOfAVolumeWritesItsOwnDepthPlane();
    void aPlaneThatTheLevelLacksIsNotFilled();
    void aLevelOrSliceThatTheTextureLacksIsNotFilled();
    void aFillWithoutItsBytesFillsNothing();

    // The kinds of the commands that run, and the grids of their launches, for one fill in a command buffer of its own.
    using Encoded = std::vector<std::pair<CommandKind, std::vector<Size3>>>;
    static constexpr uint32_t kTexel = 0x01020304;
    Encoded encodedFill(NVXTexture* texture, uint64_t level, uint64_t slice, const NVXRegion& region,
                        const void* bytes = &kTexel, uint64_t length = sizeof kTexel) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->fillTexture(texture, level, slice, region, bytes, length);
        encoder->endEncoding();
        Encoded commands;
        for (const Testing::Command& command : commitAll().commands) {
            if (!command.isSkipped) commands.emplace_back(command.kind, gridsOf(command));
        }
        return commands;
    }
    // No launch and no render blit.
    static bool fillsNothing(const Encoded& commands) {
        return std::ranges::all_of(commands, [](const auto& command) {
            return command.first != CommandKind::FastRender && command.second.empty();
        });
    }

    Ref<ZVKW9XFamilyCommandBuffer> commandBuffer;
};

TEST_F(BlitEncoderFills, BufferAndCompressedTextureFillsShareTheComputeCommand) {
    const Ref<NVXBuffer> buffer = newBuffer(4096);
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 40;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(ZVKTexture::implOf(*texture).compressionMetadata);
    const uint32_t texel = 0x11223344;

    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->fillBuffer(buffer.get(), {16, 64}, 0x7F);
    encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 40, 40), &texel, sizeof texel);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.kind, CommandKind::Compute);
    // Four 16-byte units of the buffer, then the metadata and the data of 3 x 3 macroblocks.
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{4, 1, 1}, Size3{3, 3, 1}, Size3{6, 3, 1}));
    EXPECT_EQ(command.usageOf(buffer->gpuAddress()), ResourceUsage::kReadWrite);
    EXPECT_EQ(command.usageOf(ZVKTexture::implOf(*texture).gpuAddress), ResourceUsage::kReadWrite);
}

// Each render blit's command has a spill record of its own: the second blit of an encoder gets its spill buffer too.
TEST_F(BlitEncoderFills, EachRenderBlitCommandHasItsOwnSpillRecord) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(multisampledWithoutCompression());
    ASSERT_TRUE(texture && !ZVKTexture::implOf(*texture).compressionMetadata);
    makeBlitFragmentProgramsSpill();
    const uint32_t texel = 0x01020304;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
    encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(8, 8, 8, 8), &texel, sizeof texel);
    compiler().intercept(nullptr);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    constexpr size_t kSpill = offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, spill);
    const auto spill = [&](size_t i) { return submission.commands[i].body.at<ZVKSpillDesc>(kSpill); };
    EXPECT_EQ(submission.commands[1].kind, CommandKind::FastRender);
    EXPECT_NE(spill(0).utilityProgramAddress, 0u);
    EXPECT_EQ(spill(1).utilityProgramAddress, spill(0).utilityProgramAddress);
    EXPECT_EQ(spill(1).stateLoadSizeClass, spill(0).stateLoadSizeClass);
    EXPECT_EQ(spill(1).residentThreadgroups, spill(0).residentThreadgroups);
}

// A render blit that a refused pool buffer moves into a fresh command takes its spill record there at its defaults,
// so the command that runs the blit's spilling program has its spill buffer, whichever pool was refused.
TEST_F(BlitEncoderFills, ARenderBlitRetriedInAFreshCommandKeepsItsSpillBuffer) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(multisampledWithoutCompression());
    ASSERT_TRUE(texture);
    makeBlitFragmentProgramsSpill();
    constexpr size_t kSpill = offsetof(ZVKFastRenderCommandRec, common) + offsetof(ZVK3DCommandCommonRec, spill);
    const uint32_t texel = 0x01020304;
    bool seenRetry = false;
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        SCOPED_TRACE(testing::Message() << "pool " << poolClass);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        failPoolClassBuffer(poolClass, 1, 1);
        encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        encoder->endEncoding();

        const Testing::Submission submission = commitAll();
        size_t ran = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.kind != CommandKind::FastRender) continue;
            ++ran;
            EXPECT_NE(command.body.at<ZVKSpillDesc>(kSpill).utilityProgramAddress, 0u);
        }
        EXPECT_EQ(ran, 1u);
        seenRetry |= submission.commands.size() > 1;
    }
    compiler().intercept(nullptr);
    EXPECT_TRUE(seenRetry);
}

void BlitEncoderFills::sweepAFrameOfBlits() {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    const auto [samples, macroblocks, levels, paged] = frameTextures();
    const Ref<NVXTexture>& sparse = paged.texture;
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2, .maxFragmentBufferBindCount = 2},
        64, {});
    const Ref<NVXIndirectCommandBuffer> copies = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::Draw, .maxVertexBufferBindCount = 2, .maxFragmentBufferBindCount = 2},
        64, {});
    ASSERT_TRUE(samples && macroblocks && levels && sparse && commands && copies);
    const uint32_t texel = 0x01020304;

    const auto frame = [&](const std::string& setting) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->resetCommandsInBuffer(commands.get(), {0, 64});
        encoder->fillBuffer(buffer.get(), {16, 64}, 0x7F);
        encoder->copyFromBuffer(buffer.get(), 4096, buffer.get(), 8195, 1000);
        encoder->copyFromBuffer(buffer.get(), 4120, buffer.get(), 4096, 1000);  // through the bounce buffer
        encoder->fillTexture(samples.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
        encoder->fillTexture(macroblocks.get(), 0, 0, NVXRegionMake2D(5, 3, 30, 30), &texel, sizeof texel);
        encoder->generateMipmapsForTexture(levels.get());
        encoder->updateTextureMapping(sparse.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 2, 2), 0, 0);
        encoder->copyIndirectCommandBuffer(commands.get(), {0, 64}, copies.get(), 0);
        encoder->resetCommandsInBuffer(commands.get(), {0, 64});
        encoder->fillBuffer(buffer.get(), {256, 64}, 0x7F);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        expectTheFirstRunningCommandMarked(submission, setting);
    };
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        shrinkResourceList(entries);
        frame("entries " + std::to_string(entries));
    }
    underEachRefusedAllocation(frame);
}

TEST_F(BlitEncoderFills, AFrameOfBlitsSurvivesShortListsAndRefusedAllocations) { sweepAFrameOfBlits(); }

// Each blit of a frame that the legacy back end gives up, a render blit and a mapping update among them, is lost only
// with a report, whichever blit moves on from its command after it; where every blit runs, in whatever command, nothing
// is said.
TEST_F(BlitEncoderFills, EveryBlitThatIsLostIsReportedUnderRepeatedRefusals) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    const auto [samples, macroblocks, levels, paged] = frameTextures();
    ASSERT_TRUE(samples && macroblocks && levels && paged.texture);
    const uint32_t texel = 0x01020304;

    // Answers the launches and render blits that ran, and how often a lost blit was reported.
    const auto frame = [&] {
        commandBuffer = nullptr;
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->updateTextureMapping(paged.texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 2, 2), 0,
                                      0);
        encoder->fillBuffer(buffer.get(), {512, 64}, 0x7F);
        encoder->generateMipmapsForTexture(levels.get());
        encoder->copyFromBuffer(buffer.get(), 4120, buffer.get(), 4096, 1000);  // through the bounce buffer
        encoder->fillTexture(samples.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
        encoder->copyFromBuffer(buffer.get(), 0, buffer.get(), 40000, 1000);
        encoder->fillTexture(macroblocks.get(), 0, 0, NVXRegionMake2D(5, 3, 30, 30), &texel, sizeof texel);
        encoder->fillBuffer(buffer.get(), {16, 64}, 0x7F);
        encoder->fillBufferWithPattern4(buffer.get(), {256, 64}, 0xA1B2C3D4);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        size_t reports = 0;
        for (size_t at = reported.find("a blit command could not hold all of its work"); at != std::string::npos;
             at = reported.find("a blit command could not hold", at + 1))
            ++reports;
        const size_t skipped = std::ranges::count_if(submission.commands, &Testing::Command::isSkipped);
        EXPECT_LE(reports, skipped);
        return std::pair{expectTheFirstRunningCommandMarked(submission, "refused"), reports};
    };
    const size_t whole = frame().first;
    bool seenLost = false, seenRunAfterRefusal = false;
    const auto expectLossReported = [&](const std::string& setting) {
        SCOPED_TRACE(setting);
        const auto [work, reports] = frame();
        EXPECT_LE(work, whole);
        EXPECT_EQ(reports != 0, work < whole);
        (work < whole ? seenLost : seenRunAfterRefusal) = true;
    };
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t refusals = 1; refusals <= 12; ++refusals) {
            failPoolClassBuffer(poolClass, 1, refusals);
            expectLossReported("pool " + std::to_string(poolClass) + " refused " + std::to_string(refusals));
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        }
    }
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        for (const uint64_t refusals : {1, 2, 3, 4}) {
            failPooledBuffer(nth, refusals);
            expectLossReported("pool buffers " + std::to_string(nth) + " refused " + std::to_string(refusals));
            failPooledBuffer(0);
        }
    }
    EXPECT_TRUE(seenLost && seenRunAfterRefusal);
}

// A render blit lost in its skipped command is reported, also when a staged copy follows whose bounce buffer that
// command cannot give: the copy moves on to a fresh command and runs there, and the render blit stays lost. Where both
// run, nothing is said.
TEST_F(BlitEncoderFills, ARenderBlitLostBeforeAStagedCopyIsReported) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    NVXTextureDescriptor multisampled = target(Format::RGBA8Unorm, 4);
    multisampled.compressionType = NVXTextureCompressionType::Disabled;
    const Ref<NVXTexture> samples = device().newTextureWithDescriptor(multisampled);
    ASSERT_TRUE(samples);
    const uint32_t texel = 0x01020304;
    // The render blit's pools are refused as set; the copy's first bounce buffer is refused.
    const auto frame = [&](uint32_t poolClass, uint64_t refusals) {
        commandBuffer = nullptr;
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        failPoolClassBuffer(poolClass, 1, refusals);
        encoder->fillTexture(samples.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
        failPoolClassBuffer(refusals ? toUnderlying(Pool::BlitBounce) : HxKernel::kNoPoolClass, 1, 1);
        encoder->copyFromBuffer(buffer.get(), 4120, buffer.get(), 4096, 1000);  // through the bounce buffer
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        const std::string reported = testing::internal::GetCapturedStderr();
        size_t renderBlits = 0, launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            renderBlits += command.kind == CommandKind::FastRender;
            launches += command.stream.launches.size();
        }
        return std::tuple{renderBlits, launches, reported.find("a blit command could not hold") != std::string::npos};
    };
    const auto [renderBlits, launches, reported] = frame(HxKernel::kNoPoolClass, 0);
    ASSERT_EQ(renderBlits, 1u);
    ASSERT_NE(launches, 0u);
    EXPECT_FALSE(reported);
    bool seenRenderBlitLostAlone = false;
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t refusals = 1; refusals <= 4; ++refusals) {
            SCOPED_TRACE(testing::Message() << "pool " << poolClass << " refused " << refusals << " times");
            const auto [ranRender, ranLaunches, said] = frame(poolClass, refusals);
            const bool lost = ranRender < renderBlits || ranLaunches < launches;
            seenRenderBlitLostAlone |= ranRender < renderBlits && ranLaunches == launches;
            EXPECT_EQ(said, lost);
        }
    }
    EXPECT_TRUE(seenRenderBlitLostAlone);
}

// Copies and compression states under the same pressure: the views, buffer textures and raw moves that they encode
// reach only what their commands list, and the first command that runs carries the first-command mark.
void BlitEncoderFills::sweepAFrameOfCopies() {
    NVXTextureDescriptor shared{.textureType = NVXTextureType::Type2D,
                                .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                .width = 64,
                                .height = 64,
                                .mipmapLevelCount = 3,
                                .resourceOptions = NVXResourceOptions::StorageModeShared,
                                .usage = NVXTextureUsage::ShaderRead,
                                .compressionType = NVXTextureCompressionType::Lossless};
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(shared);
    NVXTextureDescriptor volumeDescriptor = shared;
    volumeDescriptor.textureType = NVXTextureType::Type3D;
    volumeDescriptor.depth = 4;
    volumeDescriptor.mipmapLevelCount = 1;
    const Ref<NVXTexture> volume = device().newTextureWithDescriptor(volumeDescriptor);
    NVXTextureDescriptor plainDescriptor = uncompressed(target(Format::RGBA8Unorm, 1, 4));
    plainDescriptor.mipmapLevelCount = 2;
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(plainDescriptor);
    const Ref<NVXTexture> other = device().newTextureWithDescriptor(plainDescriptor);
    const Ref<NVXBuffer> rows = newBuffer(262144);
    // Tensor copies always take the compute-shader back end, so the encoder switches on either side of each. Each
    // tensor is large enough for an allocation of its own.
    const auto tensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {128, 128}, .dataType = NVXDataType::Float}, nullptr);
    };
    const Ref<NVXTensor> fromTensor = tensor(), toTensor = tensor();
    ASSERT_TRUE(compressed && volume && plain && other && fromTensor && toTensor);
    ASSERT_TRUE(ZVKTexture::implOf(*compressed).compressionMetadata && ZVKTexture::implOf(*volume).compressionMetadata);

    const auto frame = [&](const std::string& setting) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->optimizeContentsForCPUAccess(compressed.get());
        encoder->optimizeContentsForGPUAccess(compressed.get());
        encoder->invalidateCompressedTexture(compressed.get());
        encoder->optimizeContentsForCPUAccess(volume.get(), 0, 0);
        encoder->invalidateCompressedTexture(volume.get(), 0, 0);
        encoder->copyFromTexture(plain.get(), 0, 0, {3, 5, 0}, {40, 20, 1}, other.get(), 1, 0, {7, 2, 0});
        encoder->copyFromTexture(plain.get(), 0, 0, other.get(), 0, 0, 4, 2);
        encoder->copyFromTensor(fromTensor.get(), {{0, 0}, {8, 8}}, toTensor.get(), {{0, 0}, {8, 8}});
        encoder->copyFromTexture(plain.get(), 1, 0, plain.get(), 2, 0, 2, 2);
        encoder->copyFromBuffer(rows.get(), 0, 256 * 4, 256 * 128 * 4, {256, 128, 1}, plain.get(), 3, 0, {0, 0, 0},
                                NVXBlitOption::None);
        encoder->copyFromBuffer(rows.get(), 4, 100, 100 * 20, {20, 20, 1}, plain.get(), 2, 1, {1, 1, 0},
                                NVXBlitOption::None);
        encoder->copyFromTexture(volume.get(), 0, 0, {0, 0, 1}, {64, 64, 3}, rows.get(), 0, 256, 256 * 64,
                                 NVXBlitOption::None);
        encoder->copyFromTexture(compressed.get(), 0, 1, {0, 0, 0}, {32, 32, 1}, rows.get(), 4, 260, 260 * 32,
                                 NVXBlitOption::None);
        encoder->copyFromTensor(toTensor.get(), {{1, 1}, {4, 4}}, fromTensor.get(), {{2, 2}, {4, 4}});
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        return expectTheFirstRunningCommandMarked(submission, setting);
    };
    // Without pressure every operation encodes work.
    EXPECT_GE(frame("none"), 14u);
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        applyPressure(setting);
        frame("setting " + std::to_string(setting));
        failPooledBuffer(0);
    }
    underEachRefusedAllocation(frame);
}

TEST_F(BlitEncoderFills, AFrameOfCopiesSurvivesShortListsAndRefusedAllocations) { sweepAFrameOfCopies(); }

// Copies between buffers and textures whose samples the view keeps, on each way that the hardware passes take them (a
// buffer read as a texture, read folded or addressed directly; written as a texture, folded or by the vertex stage),
// beside whole-texture copies and mipmaps, under refused pool buffers: every command that runs reaches only what it
// lists, the first that runs carries the mark, a buffer refused once costs no work, and a copy is lost only with a
// report.
void BlitEncoderFills::sweepAFrameOfMultisampledCopies() {
    const auto texture = [&](Format format, uint64_t width) {
        NVXTextureDescriptor descriptor = uncompressed(target(format, 4));
        descriptor.width = width;
        descriptor.height = 64;
        return device().newTextureWithDescriptor(descriptor);
    };
    // 4 samples of 8 bytes keep their samples in the view; 4 samples of 4 bytes are one texel of 16.
    const Ref<NVXTexture> samples = texture(Format::RGBA16Float, 64), wide = texture(Format::RGBA16Float, 8192),
                          otherSamples = texture(Format::RGBA16Float, 64), texels = texture(Format::RGBA8Unorm, 64);
    NVXTextureDescriptor mipmapped = uncompressed(target(Format::RGBA8Unorm));
    mipmapped.width = 300;
    mipmapped.height = 200;
    mipmapped.mipmapLevelCount = 9;
    const Ref<NVXTexture> levels = device().newTextureWithDescriptor(mipmapped);
    const Ref<NVXBuffer> rows = newBuffer(17u << 20);
    ASSERT_TRUE(samples && wide && otherSamples && texels && levels && rows);

    // Answers the launches, render blits and vertex-stage blits that ran, and whether a loss was reported.
    const auto frame = [&] {
        commandBuffer = nullptr;
        testing::internal::CaptureStderr();
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        const auto toTexture = [&](NVXTexture* to, uint64_t offset, uint64_t bytesPerRow) {
            const NVXSize size{to->width(), 64, 1};
            encoder->copyFromBuffer(rows.get(), offset, bytesPerRow, 0, size, to, 0, 0, {0, 0, 0}, NVXBlitOption::None);
        };
        const auto toBuffer = [&](NVXTexture* from, uint64_t offset, uint64_t bytesPerRow) {
            encoder->copyFromTexture(from, 0, 0, {0, 0, 0}, {from->width(), 64, 1}, rows.get(), offset, bytesPerRow, 0,
                                     NVXBlitOption::None);
        };
        toTexture(samples.get(), 0, 64 * 32);
        toTexture(wide.get(), 0, 8192 * 32);
        toTexture(samples.get(), 4, 64 * 32);
        encoder->generateMipmapsForTexture(levels.get());
        toBuffer(samples.get(), 0, 64 * 32);
        toBuffer(wide.get(), 0, 8192 * 32);
        toBuffer(samples.get(), 0, 64 * 32 + 8);
        toBuffer(samples.get(), 8, 64 * 32);
        encoder->copyFromTexture(samples.get(), 0, 0, otherSamples.get(), 0, 0, 1, 1);
        encoder->copyFromTexture(samples.get(), 0, 0, {3, 5, 0}, {40, 20, 1}, otherSamples.get(), 0, 0, {7, 2, 0});
        toTexture(texels.get(), 4, 64 * 16);
        toBuffer(texels.get(), 16, 64 * 16);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        // Either back end's command may be the one that cannot hold its work.
        const bool reported =
            testing::internal::GetCapturedStderr().find("command could not hold all of its work") != std::string::npos;
        size_t work = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            work += command.stream.launches.size() + (command.kind == CommandKind::FastRender) +
                    (command.kind == CommandKind::Render);
        }
        expectTheFirstRunningCommandMarked(submission, "refused");
        return std::pair{work, reported};
    };
    const auto [whole, reportedWhole] = frame();
    EXPECT_GE(whole, 12u);
    EXPECT_FALSE(reportedWhole);
    bool seenLost = false;
    // A copy whose buffer is refused once goes again in a fresh command; only a refusal there too loses it.
    const auto expectLossReported = [&](const std::string& setting, uint64_t refusals) {
        SCOPED_TRACE(setting);
        const auto [work, reported] = frame();
        EXPECT_LE(work, whole);
        if (refusals == 1) {
            EXPECT_EQ(work, whole);
        }
        EXPECT_EQ(reported, work < whole);
        seenLost |= work < whole;
    };
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t refusals = 1; refusals <= 4; ++refusals) {
            failPoolClassBuffer(poolClass, 1, refusals);
            expectLossReported("pool " + std::to_string(poolClass) + " refused " + std::to_string(refusals), refusals);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        }
    }
    for (uint64_t nth = 1; nth <= 40; ++nth) {
        for (const uint64_t refusals : {1, 3}) {
            failPooledBuffer(nth, refusals);
            expectLossReported("pool buffers " + std::to_string(nth) + " refused " + std::to_string(refusals),
                               refusals);
            failPooledBuffer(0);
        }
    }
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        shrinkResourceList(entries);
        frame();
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

TEST_F(BlitEncoderFills, AFrameOfMultisampledCopiesSurvivesEveryPressure) { sweepAFrameOfMultisampledCopies(); }

TEST_F(BlitEncoderFills, MipmapsAreDownsampledInFastRenderPasses) {
    NVXTextureDescriptor descriptor = uncompressed(target(Format::RGBA8Unorm));
    descriptor.width = descriptor.height = 1024;
    descriptor.mipmapLevelCount = 11;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->generateMipmapsForTexture(texture.get());
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 2u);
    for (const Testing::Command& command : submission.commands) EXPECT_EQ(command.kind, CommandKind::FastRender);
    EXPECT_EQ(submission.commands[0].body.at<uint32_t>(1056 + 8), 512u);
    EXPECT_EQ(submission.commands[1].body.at<uint32_t>(1056 + 8), 8u);
}

TEST_F(BlitEncoderFills, SparseMappingsOfTheBlitEncoderAreBatched) {
    const Testing::PagedTexture paged = Testing::newPagedTexture(device());
    const Ref<NVXTexture>& texture = paged.texture;
    const Ref<NVXBuffer> counters = newBuffer(1024);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(0, 0, 2, 2), 0, 0);
    encoder->updateTextureMapping(texture.get(), NVXSparseMappingMode::Map, NVXRegionMake2D(4, 4, 1, 1), 0, 0);
    encoder->getTextureAccessCounters(texture.get(), NVXRegionMake2D(0, 0, 3, 2), 0, 0, false, counters.get(), 0);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_FALSE(submission.commands.empty());
    std::vector<Size3> grids;
    for (const Testing::Command& command : submission.commands) {
        for (const Size3& grid : gridsOf(command)) grids.push_back(grid);
    }
    EXPECT_THAT(grids, ElementsAre(Size3{32, 32, 2}, Size3{3, 2, 1}));
}

}  // namespace

namespace {

class ComputeShaderFills : public BlitEncoderFills {
protected:
    ComputeShaderFills() {
        auto setting = makeRef<NVXDictionary>();
        setting->set("EnableVSLBlit", NVXValue(true));
        Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
    }
    // Fills the first level of `texture`, `size` pixels a side, whole with one texel and commits it.
    Testing::Submission fillWholeLevel(NVXTexture& texture, uint32_t size) {
        const uint32_t texel = 0x01020304;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->fillTexture(&texture, 0, 0, NVXRegionMake2D(0, 0, size, size), &texel, sizeof texel);
        encoder->endEncoding();
        return commitAll();
    }
    // 64 x 64 pixels in macroblocks of 16 x 16, with compression metadata.
    Ref<NVXTexture> compressedVolume(uint64_t depth) {
        const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type3D,
                                              .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                              .width = 64,
                                              .height = 64,
                                              .depth = depth,
                                              .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                              .usage = NVXTextureUsage::ShaderRead};
        return device().newTextureWithDescriptor(descriptor);
    }
};

// The strips of a compressed three-dimensional level: all of one depth step, then those of the next.
TEST_F(ComputeShaderFills, BorderStripsAreFilledDepthStepByDepthStep) {
    const Ref<NVXTexture> texture = compressedVolume(4);
    ASSERT_TRUE(texture && ZVKTexture::implOf(*texture).compressionMetadata);
    ASSERT_EQ(ZVKTexture::implOf(*texture).getMacroblockDimensions().width, 16u);
    const uint32_t texel = 0x01020304;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    // The top strip 24 x 8 and the left strip 8 x 16 around one whole macroblock, in two depth steps.
    encoder->fillTexture(texture.get(), 0, 0, {{8, 8, 1}, {24, 24, 2}}, &texel, sizeof texel);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    std::vector<Size3> grids;
    for (const Testing::Command& command : submission.commands) {
        for (const Size3& grid : gridsOf(command)) grids.push_back(grid);
    }
    // Each strip in whole threadgroups, then the two fast-clear passes of both depth steps.
    ASSERT_EQ(grids.size(), 8u);
    EXPECT_THAT(std::vector(grids.begin(), grids.begin() + 4),
                ElementsAre(Size3{32, 16, 1}, Size3{16, 16, 1}, Size3{32, 16, 1}, Size3{16, 16, 1}));
}

// The same frame on the compute-shader back end, whose fast clears and plain fills restart the pass for room.
TEST_F(ComputeShaderFills, AFrameOfBlitsSurvivesShortListsAndRefusedAllocations) { sweepAFrameOfBlits(); }

TEST_F(ComputeShaderFills, AFrameOfCopiesSurvivesShortListsAndRefusedAllocations) { sweepAFrameOfCopies(); }

TEST_F(ComputeShaderFills, AFrameOfMultisampledCopiesSurvivesEveryPressure) { sweepAFrameOfMultisampledCopies(); }

TEST_F(ComputeShaderFills, EachLevelIsOneBlitAndAPlainFillOne) {
    NVXTextureDescriptor descriptor = uncompressed(target(Format::RGBA8Unorm));
    descriptor.width = descriptor.height = 64;
    descriptor.mipmapLevelCount = 7;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const uint32_t texel = 0x01020304;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->generateMipmapsForTexture(texture.get());
    encoder->fillTexture(texture.get(), 1, 0, NVXRegionMake2D(2, 2, 8, 8), &texel, sizeof texel);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    size_t launches = 0;
    for (const Testing::Command& command : submission.commands) {
        EXPECT_EQ(command.kind, CommandKind::Compute);
        launches += command.stream.launches.size();
    }
    EXPECT_EQ(launches, 6u + 1u);
}

TEST_F(ComputeShaderFills, WholeMacroblocksAreClearedByTheFastClearPipelines) {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 40;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(ZVKTexture::implOf(*texture).compressionMetadata);
    const Testing::Submission submission = fillWholeLevel(*texture, 40);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].kind, CommandKind::Compute);
    EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{3, 3, 1}, Size3{6, 3, 1}));
    EXPECT_EQ(submission.commands[0].usageOf(ZVKTexture::implOf(*texture).gpuAddress), ResourceUsage::kReadWrite);
    // The clear is blit work of the command.
    const auto used = submission.commands[0].record.at<StageBarrier>(
        offsetof(HardwareCommand<ZVKComputeCommandRec>, stream) + offsetof(ZVKStreamHardwareCommandRec, commandState));
    EXPECT_NE(used.after & InternalStage::kBlit, 0u);
}

// The classic encoder's data pass of 32-wide macroblocks runs k threads for each macroblock column, where the
// metadata pass runs four columns: on 2 x 8 macroblocks of 32 x 8 with 16-byte texels, k = 8.
TEST_F(ComputeShaderFills, TheDataPassOfWideMacroblocksRunsItsThreadsForEachMacroblockColumn) {
    const auto surface = Testing::newCompressedSurface(64, 64, 4, 8, 32);
    ASSERT_TRUE(surface);
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor, surface.get(), 0);
    ASSERT_TRUE(texture && ZVKTexture::implOf(*texture).compressionMetadata);
    ASSERT_EQ(ZVKTexture::implOf(*texture).getMacroblockDimensions().width, 32u);
    const Testing::Submission submission = fillWholeLevel(*texture, 64);
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_THAT(gridsOf(submission.commands[0]), ElementsAre(Size3{8, 8, 1}, Size3{16, 8, 1}));
}

// Every compute-shader blit is blit work of the command that holds it, as the texture clear above is: buffer copies and
// fills and texture copies too, though none of them asks for more than its launch.
TEST_F(ComputeShaderFills, EveryComputeShaderBlitIsBlitWorkOfItsCommand) {
    const Ref<NVXBuffer> buffer = newBuffer(65536), other = newBuffer(65536);
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 40;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> copy = device().newTextureWithDescriptor(descriptor);
    const std::pair<const char*, std::function<void(NVXBlitCommandEncoder&)>> operations[] = {
        {"buffer copy", [&](NVXBlitCommandEncoder& e) { e.copyFromBuffer(buffer.get(), 0, other.get(), 16, 1000); }},
        {"buffer fill",
         [&](NVXBlitCommandEncoder& e) {
             e.fillBuffer(buffer.get(), {0, 256}, 7);
         }},
        {"texture copy",
         [&](NVXBlitCommandEncoder& e) {
             e.copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, copy.get(), 0, 0, {0, 0, 0});
         }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        operation(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.stream.launches.empty()) continue;
            launches += command.stream.launches.size();
            const auto used = command.record.at<StageBarrier>(offsetof(HardwareCommand<ZVKComputeCommandRec>, stream) +
                                                              offsetof(ZVKStreamHardwareCommandRec, commandState));
            EXPECT_NE(used.after & InternalStage::kBlit, 0u);
        }
        EXPECT_NE(launches, 0u);
    }
}

// Both fast-clear passes write the level: whichever command a restart puts a pass in lists the texture as written.
TEST_F(ComputeShaderFills, EveryCommandOfAFastClearListsTheTextureAsWritten) {
    // Sixteen depth slices of whole macroblocks: two passes of sixteen dispatches.
    const Ref<NVXTexture> texture = compressedVolume(16);
    ASSERT_TRUE(texture && ZVKTexture::implOf(*texture).compressionMetadata);
    const uint64_t address = ZVKTexture::implOf(*texture).gpuAddress;
    const uint32_t texel = 0x01020304;
    const auto fill = [&] {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->fillTexture(texture.get(), 0, 0, {{0, 0, 0}, {64, 64, 16}}, &texel, sizeof texel);
        encoder->endEncoding();
        const Testing::Submission submission = commitAll();
        size_t launches = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            launches += command.stream.launches.size();
            EXPECT_EQ(command.usageOf(address).value_or(0) & ResourceUsage::kReadWrite, ResourceUsage::kReadWrite);
        }
        return launches;
    };
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        fill();
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    for (uint64_t refused = 1; refused <= 16; ++refused) {
        SCOPED_TRACE(testing::Message() << "pool buffer " << refused << " refused");
        failPooledBuffer(refused);
        // A refused buffer begins a fresh command, in which the clear goes on whole.
        EXPECT_EQ(fill(), 32u);
        failPooledBuffer(0);
    }
}

// The buffers that the kernels write are listed as written, those they only read as read.
TEST_F(ComputeShaderFills, TheBuffersOfBufferBlitsAreListedByWhatTheKernelsDoWithThem) {
    const Ref<NVXBuffer> filled = newBuffer(65536), source = newBuffer(65536), copied = newBuffer(65536),
                         rows = newBuffer(65536);
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->fillBuffer(filled.get(), {3, 1000}, 0x7F);
    encoder->copyFromBuffer(source.get(), 5, copied.get(), 9, 1000);
    encoder->copyFromTexture(texture.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, rows.get(), 0, 8 * 4, 8 * 8 * 4);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    for (const auto& [buffer, usage] :
         {std::pair{filled.get(), ResourceUsage::kReadWrite}, std::pair{copied.get(), ResourceUsage::kReadWrite},
          std::pair{rows.get(), ResourceUsage::kReadWrite}, std::pair{source.get(), ResourceUsage::kRead}}) {
        EXPECT_EQ(command.usageOf(buffer->gpuAddress()).value_or(0) & ResourceUsage::kReadWrite, usage);
    }
}

// The textures that a kernel reads and writes are listed in the command that holds its launch, wherever a full list
// moved the launch: the buffer bindings of the kernel are listed again in a fresh command, its textures are not.
TEST_F(ComputeShaderFills, TheTexturesOfTextureBlitsAreListedInTheCommandOfTheirLaunch) {
    const Ref<NVXBuffer> buffer = newBuffer(65536), rows = newBuffer(65536);
    const Ref<NVXTexture> from = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    const Ref<NVXTexture> to = device().newTextureWithDescriptor(uncompressed(target(Format::RGBA8Unorm, 1)));
    using ResourceUsage::kRead, ResourceUsage::kReadWrite;
    const uint64_t read = ZVKTexture::implOf(*from).gpuAddress, written = ZVKTexture::implOf(*to).gpuAddress;
    const struct {
        const char* blit;
        std::function<void(NVXBlitCommandEncoder&)> encode;
        std::vector<std::pair<uint64_t, uint32_t>> usages;
    } blits[] = {
        {"buffer to texture",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.copyFromBuffer(buffer.get(), 0, 8 * 4, 8 * 8 * 4, {8, 8, 1}, to.get(), 0, 0, {0, 0, 0});
         },
         {{written, kReadWrite}, {buffer->gpuAddress(), kRead}}},
        {"texture to texture",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.copyFromTexture(from.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, to.get(), 0, 0, {8, 8, 0});
         },
         {{written, kReadWrite}, {read, kRead}}},
        {"texture to buffer",
         [&](NVXBlitCommandEncoder& encoder) {
             encoder.copyFromTexture(from.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, rows.get(), 0, 8 * 4, 8 * 8 * 4);
         },
         {{read, kRead}, {rows->gpuAddress(), kReadWrite}}},
    };
    for (const auto& test : blits) {
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << test.blit << ", " << entries << " entries");
            shrinkResourceList(entries);
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            // Two of each, so that one may move to the command after the other's.
            test.encode(*encoder);
            test.encode(*encoder);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            for (const Testing::Command& command : submission.commands) {
                if (command.isSkipped || command.stream.launches.empty()) continue;
                for (const auto& [address, usage] : test.usages) {
                    EXPECT_EQ(command.usageOf(address).value_or(0) & kReadWrite, usage);
                }
            }
        }
    }
}

}  // namespace

namespace {

// The kinds of a command's records from its first barrier on, leaving out its end.
std::vector<RecordKind> recordsFromFirstBarrier(const Testing::Command& command) {
    std::vector<RecordKind> kinds;
    for (const Testing::StreamRecord& record : command.stream.records) {
        if (kinds.empty() && record.kind != RecordKind::Barrier) continue;
        if (record.kind == RecordKind::Launch || record.kind == RecordKind::Barrier) kinds.push_back(record.kind);
    }
    return kinds;
}

TEST_F(ComputeShaderFills, OnlyAFillWithWholeMacroblocksEndsWithABarrier) {
    using enum RecordKind;
    // 16 x 16 macroblocks in a 64 x 64 level.
    const struct {
        NVXRegion region;
        std::vector<RecordKind> records;
    } tests[] = {
        // Inside one macroblock: the whole region is one strip.
        {NVXRegionMake2D(2, 2, 4, 4), {Barrier, Launch}},
        // Empty, on a macroblock boundary: the opening barrier orders no work, and the command that holds only it is
        // skipped.
        {NVXRegionMake2D(16, 16, 0, 16), {}},
        // One whole macroblock: metadata and data, each followed by a barrier, then the closing one.
        {NVXRegionMake2D(16, 16, 16, 16), {Barrier, Launch, Barrier, Launch, Barrier, Barrier}},
    };
    for (const auto& test : tests) {
        NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
        descriptor.width = descriptor.height = 64;
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(ZVKTexture::implOf(*texture).compressionMetadata);
        commandBuffer = nullptr;
        const uint32_t texel = 0x01020304;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        encoder->fillTexture(texture.get(), 0, 0, test.region, &texel, sizeof texel);
        encoder->endEncoding();

        const Testing::Submission submission = commitAll();
        ASSERT_EQ(submission.commands.size(), 1u);

        EXPECT_EQ(recordsFromFirstBarrier(submission.commands[0]), test.records)
            << test.region.origin.x << ", " << test.region.size.width;
    }
}

// The barrier that ends a fill of whole macroblocks orders everything before it, its border strips included: a blit
// after it that writes the same level needs no barrier of its own.
TEST_F(ComputeShaderFills, AFillThatEndsWithABarrierLeavesNoBlitToWaitFor) {
    using enum RecordKind;
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(ZVKTexture::implOf(*texture).compressionMetadata);
    const Ref<NVXBuffer> rows = newBuffer(65536);
    const uint32_t texel = 0x01020304;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    // The top and left strips around one whole macroblock.
    encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(8, 8, 24, 24), &texel, sizeof texel);
    encoder->copyFromBuffer(rows.get(), 0, 8 * 4, 8 * 8 * 4, {8, 8, 1}, texture.get(), 0, 0, {8, 8, 0});
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    // The data pass, its barrier, the closing barrier, then the copy.
    const std::vector<RecordKind> records = recordsFromFirstBarrier(submission.commands[0]);
    ASSERT_GE(records.size(), 4u);
    EXPECT_THAT(std::vector(records.end() - 4, records.end()), ElementsAre(Launch, Barrier, Barrier, Launch));
}

}  // namespace

namespace {

TEST_F(ComputeShaderFills, AViewsLevelIsCompressedOnlyWhereItsStorageLevelHasMetadata) {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    descriptor.mipmapLevelCount = 7;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    const uint32_t compressedLevels = ZVKTexture::implOf(*texture).compressedLevelCount();
    ASSERT_GE(compressedLevels, 2u);
    ASSERT_LT(compressedLevels, 6u);
    // The view's level 0 is the last storage level with metadata, its level 1 the first without.
    const Ref<NVXTexture> view = texture->newTextureViewWithPixelFormat(Format::RGBA8Unorm, NVXTextureType::Type2D,
                                                                        {compressedLevels - 1, 2}, {0, 1});
    ASSERT_TRUE(view);
    const uint32_t texel = 0x01020304;
    const uint32_t below = 64 >> compressedLevels;  // the view's level 1
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->fillTexture(view.get(), 1, 0, NVXRegionMake2D(0, 0, below, below), &texel, sizeof texel);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    // One texel blit, and no fast clear of metadata that the level does not have.
    EXPECT_EQ(submission.commands[0].stream.launches.size(), 1u);
}

}  // namespace

namespace {

// A fast clear whose pools are refused from some request on still ends the trace of the blit it began.
void BlitEncoderFills::everyStartedFillEnds() {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 40;
    const uint32_t texel = 0x11223344;
    for (uint64_t nth = 1; nth <= 12; ++nth) {
        commandBuffer = nullptr;
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        Platform::startTracing();
        failPooledBuffer(nth, HxKernel::kUntilToldOtherwise);
        encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(0, 0, 40, 40), &texel, sizeof texel);
        failPooledBuffer(0);
        int started = 0, ended = 0;
        for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
            started += event.code == 67 ? 1 : 0;
            ended += event.code == 68 ? 1 : 0;
        }
        EXPECT_EQ(started, 1) << "refused from the " << nth << "th buffer on";
        EXPECT_EQ(ended, started) << "refused from the " << nth << "th buffer on";
        encoder->endEncoding();
        commit(commandBuffer);
    }
}

TEST_F(BlitEncoderFills, AFastClearWhosePoolsAreRefusedEndsItsTrace) { everyStartedFillEnds(); }
TEST_F(ComputeShaderFills, AFastClearWhosePoolsAreRefusedEndsItsTrace) { everyStartedFillEnds(); }

}  // namespace

namespace {

std::vector<uint8_t> BlitEncoderFills::patternLoadedByATextureBufferFill(std::span<const uint8_t> pattern) {
    const Ref<NVXBuffer> storage = newBuffer(65536);
    const Ref<NVXTexture> texels = storage->newTextureWithDescriptor(
        {.textureType = NVXTextureType::TypeTextureBuffer, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 1024}, 0,
        4096);
    EXPECT_TRUE(texels);
    if (!texels) return {};
    const Ref<NVXBuffer> other = newBuffer(65536);
    {
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        for (uint64_t i = 0; i < 200; ++i) encoder->fillBuffer(other.get(), {64 * i, 64}, 0xAB);
        encoder->endEncoding();
        commitAll();
        commandBuffer = nullptr;
    }
    const uint8_t unused = 0;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->fillTexture(texels.get(), 0, 0, NVXRegionMake2D(0, 0, 16, 1), pattern.empty() ? &unused : pattern.data(),
                         pattern.size());
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    commandBuffer = nullptr;
    EXPECT_EQ(submission.commands.size(), 1u);
    if (submission.commands.empty()) return {};
    const Testing::Command& command = submission.commands[0];
    // The blocks that the launches load, the pattern block first.
    for (const Testing::Launch& launch : command.stream.launches) {
        const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
        if (!program) continue;
        for (const HxListedResource& listed : command.resources) {
            if (!listed.allocation || listed.allocation->gpuAddress() == storage->gpuAddress()) continue;
            const uint64_t base = listed.allocation->gpuAddress();
            for (uint64_t at = base; at < base + std::min<uint64_t>(listed.allocation->size(), 1 << 16); at += 16) {
                if (program->loads(at)) return submission.read(at, 16).bytes;
            }
        }
    }
    ADD_FAILURE() << "no launch loads a pattern";
    return {};
}

// A texture buffer filled with an empty pattern gets zeros, as every other fill makes of it, and not the bytes that an
// earlier command buffer left in the pool that its pattern block comes from.
TEST_F(ComputeShaderFills, AnEmptyPatternFillsATextureBufferWithZeros) {
    EXPECT_THAT(patternLoadedByATextureBufferFill({}), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

// A pattern whose length the buffer kernels cannot repeat becomes one texel long on both back ends, so that every
// texel of the buffer holds the same value, as a fill of any other texture gives; repeated as it stands, a 3-byte
// pattern would shift from texel to texel. The lengths that the kernels repeat are handed on unchanged.
void BlitEncoderFills::aTextureBufferFillRepeatsOneTexelOfAnUnevenPattern() {
    const std::array<uint8_t, 3> three{1, 2, 3};
    EXPECT_THAT(patternLoadedByATextureBufferFill(three), ElementsAre(1, 2, 3, 1, 1, 2, 3, 1, 1, 2, 3, 1, 1, 2, 3, 1));
    const std::array<uint8_t, 6> six{1, 2, 3, 4, 5, 6};
    EXPECT_THAT(patternLoadedByATextureBufferFill(six), ElementsAre(1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4));
    const std::array<uint8_t, 8> eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_THAT(patternLoadedByATextureBufferFill(eight), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8));
}

// The fast clears of a volume: the metadata of each depth plane of the region, then the data of each, every dispatch
// reaching the memory of its own plane.
void BlitEncoderFills::eachFastClearOfAVolumeWritesItsOwnDepthPlane() {
    const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type3D,
                                          .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                          .width = 64,
                                          .height = 64,
                                          .depth = 4,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                          .usage = NVXTextureUsage::ShaderRead};
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture && ZVKTexture::implOf(*texture).compressionMetadata);
    const Texture& core = ZVKTexture::implOf(*texture);
    ASSERT_EQ(core.getMacroblockDimensions().width, 16u);
    const uint32_t texel = 0x01020304;
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    // Two by two whole macroblocks in depth planes 1 and 2: no border strip.
    encoder->fillTexture(texture.get(), 0, 0, {{16, 16, 1}, {32, 32, 2}}, &texel, sizeof texel);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    std::vector<std::string> reached;
    for (const Testing::Command& command : submission.commands) {
        for (const Testing::Launch& launch : command.stream.launches) {
            const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
            ASSERT_TRUE(program);
            std::string planes;
            for (uint32_t z = 0; z < 4; ++z) {
                if (program->loads(core.getMetadataGPUVirtualAddress(0, 0, z, 0)))
                    planes += "metadata " + std::to_string(z);
                if (program->loads(core.getGPUVirtualAddress(0, 0, z, 0))) planes += "data " + std::to_string(z);
            }
            reached.push_back(planes);
        }
    }
    EXPECT_THAT(reached, ElementsAre("metadata 1", "metadata 2", "data 1", "data 2"));
}

TEST_F(BlitEncoderFills, EachFastClearOfAVolumeWritesItsOwnDepthPlane) {
    eachFastClearOfAVolumeWritesItsOwnDepthPlane();
}
TEST_F(ComputeShaderFills, EachFastClearOfAVolumeWritesItsOwnDepthPlane) {
    eachFastClearOfAVolumeWritesItsOwnDepthPlane();
}

TEST_F(BlitEncoderFills, ATextureBufferFillRepeatsOneTexelOfAnUnevenPattern) {
    aTextureBufferFillRepeatsOneTexelOfAnUnevenPattern();
}
TEST_F(ComputeShaderFills, ATextureBufferFillRepeatsOneTexelOfAnUnevenPattern) {
    aTextureBufferFillRepeatsOneTexelOfAnUnevenPattern();
}

}  // namespace

namespace {

// A region that runs past the level's edge writes what the part inside the level writes, and nothing outside it: no
// macroblock of the next level or slice, no texel past the texture.
void BlitEncoderFills::aRegionPastTheLevelIsClippedToIt() {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(uncompressed(descriptor));
    NVXTextureDescriptor volume = uncompressed(descriptor);
    volume.textureType = NVXTextureType::Type3D;
    volume.width = volume.height = 16;
    volume.depth = 4;
    const Ref<NVXTexture> planes = device().newTextureWithDescriptor(volume);
    const Ref<NVXBuffer> storage = newBuffer(8192);
    const Ref<NVXTexture> texels = storage->newTextureWithDescriptor(
        {.textureType = NVXTextureType::TypeTextureBuffer, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 1024}, 0,
        4096);
    ASSERT_TRUE(compressed && plain && planes && texels);
    ASSERT_EQ(ZVKTexture::implOf(*compressed).getMacroblockDimensions().width, 16u);
    ASSERT_FALSE(ZVKTexture::implOf(*plain).compressionMetadata);
    const auto encoded = [&](NVXTexture* texture, const NVXRegion& region) {
        return encodedFill(texture, 0, 0, region);
    };
    // 4 x 4 macroblocks: the whole level is its interior, metadata then data.
    EXPECT_THAT(encoded(compressed.get(), NVXRegionMake2D(0, 0, 100, 100)),
                ElementsAre(std::pair{CommandKind::Compute, std::vector{Size3{4, 4, 1}, Size3{8, 4, 1}}}));
    const struct {
        NVXTexture* texture;
        NVXRegion past, inside;
    } tests[] = {
        {compressed.get(), NVXRegionMake2D(40, 40, 100, 100), NVXRegionMake2D(40, 40, 24, 24)},
        {compressed.get(), NVXRegionMake2D(0, 8, 64, 100), NVXRegionMake2D(0, 8, 64, 56)},
        {plain.get(), NVXRegionMake2D(60, 0, 10, 4), NVXRegionMake2D(60, 0, 4, 4)},
        {plain.get(), NVXRegionMake2D(3, 50, 40, uint64_t{1} << 32), NVXRegionMake2D(3, 50, 40, 14)},
        {planes.get(), {{2, 2, 2}, {8, 8, 5}}, {{2, 2, 2}, {8, 8, 2}}},
        // Past the texture's own bytes, into the rest of its buffer.
        {texels.get(), NVXRegionMake2D(1000, 0, 100, 1), NVXRegionMake2D(1000, 0, 24, 1)},
    };
    for (const auto& test : tests) {
        EXPECT_EQ(encoded(test.texture, test.past), encoded(test.texture, test.inside))
            << test.past.origin.x << ", " << test.past.origin.y;
    }
    // Wholly outside: nothing is filled.
    for (NVXTexture* texture : {compressed.get(), plain.get()}) {
        for (const NVXRegion& region : {NVXRegionMake2D(64, 0, 8, 8), NVXRegionMake2D(100, 100, 5, 5),
                                        NVXRegionMake2D(uint64_t{1} << 32, 0, 8, 8)}) {
            for (const auto& [kind, grids] : encoded(texture, region)) {
                EXPECT_NE(kind, CommandKind::FastRender) << region.origin.x;
                EXPECT_THAT(grids, testing::IsEmpty()) << region.origin.x;
            }
        }
    }
}

TEST_F(BlitEncoderFills, ARegionPastTheLevelIsClippedToIt) { aRegionPastTheLevelIsClippedToIt(); }
TEST_F(ComputeShaderFills, ARegionPastTheLevelIsClippedToIt) { aRegionPastTheLevelIsClippedToIt(); }

}  // namespace

namespace {

// A level that is not a volume has one depth plane: a region in any other plane lies outside the level and fills
// nothing, where it used to write past the texture or into another of its slices. A texture buffer is one row of
// texels whatever level, slice, y or z is asked for.
void BlitEncoderFills::aPlaneThatTheLevelLacksIsNotFilled() {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(uncompressed(descriptor));
    NVXTextureDescriptor layered = uncompressed(target(Format::RGBA8Unorm, 1, 2));
    const Ref<NVXTexture> layers = device().newTextureWithDescriptor(layered);
    NVXTextureDescriptor samples = uncompressed(target(Format::RGBA8Unorm, 4));
    const Ref<NVXTexture> multisampled = device().newTextureWithDescriptor(samples);
    NVXTextureDescriptor volume = uncompressed(descriptor);
    volume.textureType = NVXTextureType::Type3D;
    volume.width = volume.height = 16;
    volume.depth = 4;
    const Ref<NVXTexture> planes = device().newTextureWithDescriptor(volume);
    const Ref<NVXBuffer> storage = newBuffer(8192);
    const Ref<NVXTexture> texels = storage->newTextureWithDescriptor(
        {.textureType = NVXTextureType::TypeTextureBuffer, .pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 1024}, 0,
        4096);
    ASSERT_TRUE(compressed && plain && layers && multisampled && planes && texels);
    ASSERT_TRUE(ZVKTexture::implOf(*compressed).compressionMetadata);

    for (NVXTexture* texture : {compressed.get(), plain.get(), layers.get(), multisampled.get()}) {
        SCOPED_TRACE(static_cast<int>(texture->textureType()));
        ASSERT_FALSE(fillsNothing(encodedFill(texture, 0, 0, NVXRegionMake2D(0, 0, 32, 32))));
        EXPECT_TRUE(fillsNothing(encodedFill(texture, 0, 0, {{0, 0, 1}, {32, 32, 1}})));
        EXPECT_TRUE(fillsNothing(encodedFill(texture, 0, 0, {{0, 0, uint64_t{1} << 32}, {32, 32, 1}})));
    }
    // A volume's last plane is in it.
    EXPECT_FALSE(fillsNothing(encodedFill(planes.get(), 0, 0, {{0, 0, 3}, {8, 8, 1}})));
    // Bytes 2,400 to 2,799 of the texture, at any level or slice.
    const Encoded row = encodedFill(texels.get(), 0, 0, NVXRegionMake2D(600, 0, 100, 1));
    ASSERT_FALSE(fillsNothing(row));
    EXPECT_EQ(encodedFill(texels.get(), 1, 0, NVXRegionMake2D(600, 0, 100, 1)), row);
    EXPECT_EQ(encodedFill(texels.get(), 3, 2, {{600, 5, 6}, {100, 1, 1}}), row);
}

TEST_F(BlitEncoderFills, APlaneThatTheLevelLacksIsNotFilled) { aPlaneThatTheLevelLacksIsNotFilled(); }
TEST_F(ComputeShaderFills, APlaneThatTheLevelLacksIsNotFilled) { aPlaneThatTheLevelLacksIsNotFilled(); }

}  // namespace

namespace {

// A level or slice that the texture lacks is not filled: the view of a level past the chain lies past the texture, and
// a slice past a texture's slices names another slice or memory past it. The API's 64-bit values count whole: cut to
// 32 bits, 2^32 would name level or slice 0.
void BlitEncoderFills::aLevelOrSliceThatTheTextureLacksIsNotFilled() {
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(uncompressed(descriptor));
    NVXTextureDescriptor layered = uncompressed(target(Format::RGBA8Unorm, 1, 2));
    layered.width = layered.height = 64;
    layered.mipmapLevelCount = 3;
    const Ref<NVXTexture> layers = device().newTextureWithDescriptor(layered);
    NVXTextureDescriptor cube = uncompressed(descriptor);
    cube.textureType = NVXTextureType::TypeCube;
    const Ref<NVXTexture> faces = device().newTextureWithDescriptor(cube);
    NVXTextureDescriptor volume = uncompressed(descriptor);
    volume.textureType = NVXTextureType::Type3D;
    volume.width = volume.height = 16;
    volume.depth = 4;
    const Ref<NVXTexture> planes = device().newTextureWithDescriptor(volume);
    ASSERT_TRUE(compressed && plain && layers && faces && planes);
    ASSERT_TRUE(ZVKTexture::implOf(*compressed).compressionMetadata);

    const NVXRegion region = NVXRegionMake2D(0, 0, 4, 4);
    const struct {
        const char* name;
        NVXTexture* texture;
        uint64_t level, slice;
        bool fills;
    } tests[] = {
        {"the last level and slice", layers.get(), 2, 1, true},
        {"the last face", faces.get(), 0, 5, true},
        {"a level past the chain", layers.get(), 3, 0, false},
        {"a slice past the array", layers.get(), 0, 2, false},
        {"a face past the cube", faces.get(), 0, 6, false},
        {"level 1 of one", plain.get(), 1, 0, false},
        {"level 2^32", plain.get(), kPast32Bits, 0, false},
        {"slice 1 of one", plain.get(), 0, 1, false},
        {"slice 2^32", plain.get(), 0, kPast32Bits, false},
        {"a compressed level past the chain", compressed.get(), 1, 0, false},
        {"a compressed slice past the texture", compressed.get(), 0, 1, false},
        {"slice 1 of a volume", planes.get(), 0, 1, false},
    };
    for (const auto& test : tests) {
        SCOPED_TRACE(test.name);
        EXPECT_NE(fillsNothing(encodedFill(test.texture, test.level, test.slice, region)), test.fills);
    }
}

TEST_F(BlitEncoderFills, ALevelOrSliceThatTheTextureLacksIsNotFilled) { aLevelOrSliceThatTheTextureLacksIsNotFilled(); }
TEST_F(ComputeShaderFills, ALevelOrSliceThatTheTextureLacksIsNotFilled) {
    aLevelOrSliceThatTheTextureLacksIsNotFilled();
}

}  // namespace

namespace {

// No bytes behind a length of four is no pattern: the fill writes nothing, as on the fourth generation, rather than
// zeros that the caller never gave. An empty pattern still fills zeros.
void BlitEncoderFills::aFillWithoutItsBytesFillsNothing() {
    NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm);
    descriptor.width = descriptor.height = 64;
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(descriptor);
    const Ref<NVXTexture> plain = device().newTextureWithDescriptor(uncompressed(descriptor));
    ASSERT_TRUE(compressed && plain);
    const uint8_t unused = 0;
    for (NVXTexture* texture : {compressed.get(), plain.get()}) {
        const auto fill = [&](const void* bytes, uint64_t length) {
            return encodedFill(texture, 0, 0, NVXRegionMake2D(0, 0, 64, 64), bytes, length);
        };
        EXPECT_TRUE(fillsNothing(fill(nullptr, 4)));
        EXPECT_FALSE(fillsNothing(fill(&unused, 0)));
    }
}

TEST_F(BlitEncoderFills, AFillWithoutItsBytesFillsNothing) { aFillWithoutItsBytesFillsNothing(); }
TEST_F(ComputeShaderFills, AFillWithoutItsBytesFillsNothing) { aFillWithoutItsBytesFillsNothing(); }

}  // namespace

namespace {

// Every face of every level is written from the face above it, over the level written, also through a view.
TEST_F(ComputeShaderFills, MipmapsOfACubeViewWriteEachFaceOfEachOfItsLevels) {
    NVXTextureDescriptor descriptor = uncompressed(target(Format::RGBA8Unorm));
    descriptor.textureType = NVXTextureType::TypeCube;
    descriptor.width = descriptor.height = 256;
    descriptor.mipmapLevelCount = 9;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const Ref<NVXTexture> view =
        texture->newTextureViewWithPixelFormat(Format::RGBA8Unorm, NVXTextureType::TypeCube, {1, 3}, {0, 6});
    ASSERT_TRUE(view);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->generateMipmapsForTexture(view.get());
    encoder->endEncoding();
    std::vector<Size3> grids;
    for (const Testing::Command& command : commitAll().commands) {
        for (const Size3& grid : gridsOf(command)) grids.push_back(grid);
    }
    // View levels 1 and 2 are storage levels 2 and 3: six faces of 64 x 64, then six of 32 x 32.
    std::vector<Size3> expected(6, Size3{64, 64, 1});
    expected.resize(12, Size3{32, 32, 1});
    EXPECT_EQ(grids, expected);
}

}  // namespace

namespace {

// Sparse pages take compute blits, one per slice of each level written, each behind a barrier: the next level is
// read from the one just written.
TEST_F(BlitEncoderFills, SparseMipmapsAreBlitLevelByLevelEachBehindTheOneBefore) {
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4 * 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    const Ref<NVXTexture> texture =
        heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 256,
                                        .height = 256,
                                        .mipmapLevelCount = 4,
                                        .arrayLength = 2,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(texture);
    ASSERT_TRUE(ZVKTexture::implOf(*texture).isSparse());
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->generateMipmapsForTexture(texture.get());
    encoder->endEncoding();
    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    EXPECT_EQ(command.kind, CommandKind::Compute);
    EXPECT_THAT(gridsOf(command), ElementsAre(Size3{128, 128, 1}, Size3{128, 128, 1}, Size3{64, 64, 1},
                                              Size3{64, 64, 1}, Size3{32, 32, 1}, Size3{32, 32, 1}));
    const std::vector<Testing::Launch>& launches = command.stream.launches;
    for (size_t i = 1; i < launches.size(); ++i) {
        const auto between = std::ranges::subrange(command.stream.records.begin() + launches[i - 1].record,
                                                   command.stream.records.begin() + launches[i].record);
        EXPECT_TRUE(std::ranges::any_of(between, [](const Testing::StreamRecord& record) {
            return record.kind == Testing::RecordKind::Barrier;
        })) << i;
    }
}

}  // namespace

namespace {

// Mipmaps on each of their paths (sparse pages, a volume, the faces of a cube, lossy levels) under every pressure: a
// pool buffer refused once costs no level, and under short lists and refused allocations the first command that runs
// carries the first-command mark.
void BlitEncoderFills::sweepMipmaps() {
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 4 * 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    const Ref<NVXTexture> sparse =
        heap->newTextureWithDescriptor({.textureType = NVXTextureType::Type2DArray,
                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 256,
                                        .height = 256,
                                        .mipmapLevelCount = 4,
                                        .arrayLength = 2,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    NVXTextureDescriptor volume = uncompressed(target(Format::RGBA8Unorm));
    volume.textureType = NVXTextureType::Type3D;
    volume.width = volume.height = volume.depth = 16;
    volume.mipmapLevelCount = 5;
    NVXTextureDescriptor cube = uncompressed(target(Format::RGBA8Unorm));
    cube.textureType = NVXTextureType::TypeCube;
    cube.width = cube.height = 64;
    cube.mipmapLevelCount = 7;
    NVXTextureDescriptor lossy = target(Format::RGBA8Unorm);
    lossy.width = lossy.height = 64;
    lossy.mipmapLevelCount = 7;
    lossy.compressionType = NVXTextureCompressionType::Lossy;
    lossy.compressionFootprint = NVXTextureCompressionFootprint::Half;
    const Ref<NVXTexture> textures[] = {sparse, device().newTextureWithDescriptor(volume),
                                        device().newTextureWithDescriptor(cube),
                                        device().newTextureWithDescriptor(lossy)};
    for (const Ref<NVXTexture>& texture : textures) ASSERT_TRUE(texture);

    const auto frame = [&](const std::string& setting) {
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        for (const Ref<NVXTexture>& texture : textures) encoder->generateMipmapsForTexture(texture.get());
        encoder->endEncoding();
        return expectTheFirstRunningCommandMarked(commitAll(), setting);
    };
    const size_t whole = frame("none");
    EXPECT_GT(whole, 0u);
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            failPoolClassBuffer(poolClass, nth);
            const std::string setting = "pool " + std::to_string(poolClass) + " buffer " + std::to_string(nth);
            EXPECT_EQ(frame(setting), whole) << setting;
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        }
    }
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        applyPressure(setting);
        frame("setting " + std::to_string(setting));
        failPooledBuffer(0);
    }
    underEachRefusedAllocation(frame);
}

TEST_F(BlitEncoderFills, MipmapsOnEveryPathHoldUnderPressure) { sweepMipmaps(); }
TEST_F(ComputeShaderFills, MipmapsOnEveryPathHoldUnderPressure) { sweepMipmaps(); }

}  // namespace

namespace {

// A volume's level is written plane by plane from the level above it, over the level written.
TEST_F(ComputeShaderFills, MipmapsOfAVolumeWriteEachDepthPlaneOfEachLevel) {
    NVXTextureDescriptor descriptor = uncompressed(target(Format::RGBA8Unorm));
    descriptor.textureType = NVXTextureType::Type3D;
    descriptor.width = descriptor.height = descriptor.depth = 16;
    descriptor.mipmapLevelCount = 5;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->generateMipmapsForTexture(texture.get());
    encoder->endEncoding();
    std::vector<Size3> grids;
    for (const Testing::Command& command : commitAll().commands) {
        for (const Size3& grid : gridsOf(command)) grids.push_back(grid);
    }
    std::vector<Size3> expected(8, Size3{8, 8, 1});
    expected.resize(12, Size3{4, 4, 1});
    expected.resize(14, Size3{2, 2, 1});
    expected.resize(15, Size3{1, 1, 1});
    EXPECT_EQ(grids, expected);
}

}  // namespace

namespace {

// Level-by-level mipmaps are traced once for each texture, even with no level to write; downsample passes trace
// themselves. An alpha-only texture is downsampled as red texels, not left alone.
void BlitEncoderFills::expectMipmapsTracedByTheirPath(bool computeShaderBlits) {
    NVXTextureDescriptor plain = uncompressed(target(Format::RGBA8Unorm));
    plain.width = plain.height = 64;
    plain.mipmapLevelCount = 7;
    NVXTextureDescriptor single = plain;
    single.mipmapLevelCount = 1;
    NVXTextureDescriptor volume = plain;
    volume.textureType = NVXTextureType::Type3D;
    volume.width = volume.height = volume.depth = 16;
    volume.mipmapLevelCount = 5;
    NVXTextureDescriptor alpha = plain;
    alpha.pixelFormat = NVXPixelFormat::A8Unorm;
    struct Case {
        const char* name;
        NVXTextureDescriptor descriptor;
        int legacyEvents, computeShaderEvents;
        size_t work;  // launches and render blits
    };
    const Case cases[] = {
        {"plain", plain, 0, 1, computeShaderBlits ? 6u : 1u},
        {"one level", single, 0, 1, 0},
        {"volume", volume, 1, 1, 15},
        {"alpha", alpha, 0, 1, computeShaderBlits ? 6u : 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(c.descriptor);
        ASSERT_TRUE(texture);
        commandBuffer = nullptr;
        const Ref<NVXBlitCommandEncoder> encoder = begin();
        Platform::startTracing();
        encoder->generateMipmapsForTexture(texture.get());
        const std::vector<Platform::TraceEvent> events = Platform::takeRecordedEvents().traceEvents;
        encoder->endEncoding();
        EXPECT_EQ(std::ranges::count(events, 69u, &Platform::TraceEvent::code),
                  computeShaderBlits ? c.computeShaderEvents : c.legacyEvents);
        EXPECT_EQ(expectTheFirstRunningCommandMarked(commitAll(), c.name), c.work);
    }
}

TEST_F(BlitEncoderFills, MipmapsAreTracedByTheirPath) { expectMipmapsTracedByTheirPath(false); }
TEST_F(ComputeShaderFills, MipmapsAreTracedByTheirPath) { expectMipmapsTracedByTheirPath(true); }

}  // namespace

namespace {

// A compressed level of two or four samples is filled as one of one sample is: its whole macroblocks cleared in their
// compressed form, metadata first, and only the strips around them texel by texel. Two samples draw each strip; four
// are seen as one sample of twice the width and height, whose strips the compute blits widen to units of 16 x 16. A
// fill without whole macroblocks ends with a barrier of its own only in the compute blits. Under every pressure the
// submission reaches only what it lists, and the first command that runs is marked.
TEST_F(BlitEncoderFills, AMultisampledCompressedLevelIsClearedInWholeMacroblocksAndFilledAroundThem) {
    using Area = std::array<uint32_t, 4>;  // x, y, width, height
    const auto areaOf = [](const Testing::Command& command) {
        const auto word = [&](size_t at) { return command.body.at<uint32_t>(at); };
        constexpr size_t kOrigin = offsetof(ZVKFastRenderCommandRec, originX);
        constexpr size_t kSize = offsetof(ZVKFastRenderCommandRec, geometry);
        return Area{word(kOrigin), word(kOrigin + 4), word(kSize), word(kSize + 4)};
    };
    struct Expected {
        uint64_t samples;
        BlockDimensions macroblock;
        std::vector<Area> drawn;      // the render blits, in order
        std::vector<Size3> launches;  // of the compute command
        size_t barriers;
    };
    // The level is 40 x 40 and the region x 5, y 3, w 30, h 30. Two samples, macroblocks of 16 x 8: the interior is
    // column 1 and rows 1 to 3; four samples, of 8 x 8: columns and rows 1 to 3. Then a region x 2, y 2, w 4, h 4
    // inside one macroblock, a strip alone.
    const Expected cases[] = {
        {2,
         {16, 8},
         {{5, 3, 30, 5}, {5, 32, 30, 1}, {5, 8, 11, 24}, {32, 8, 3, 24}, {2, 2, 4, 4}},
         {{1, 3, 1}, {0, 3, 1}},
         1},
        {4, {8, 8}, {}, {{80, 16, 1}, {80, 16, 1}, {16, 48, 1}, {16, 48, 1}, {3, 3, 1}, {0, 3, 1}, {16, 16, 1}}, 2},
    };
    const uint32_t texel = 0x01020304;
    for (const Expected& expected : cases) {
        SCOPED_TRACE(testing::Message() << expected.samples << " samples");
        NVXTextureDescriptor descriptor = target(Format::RGBA8Unorm, expected.samples);
        descriptor.width = descriptor.height = 40;
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(texture);
        const ZVK::Texture& core = ZVKTexture::implOf(*texture);
        ASSERT_TRUE(core.compressionMetadata);
        ASSERT_EQ(core.getMacroblockDimensions(), expected.macroblock);
        const auto frame = [&](const std::string& setting) {
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(5, 3, 30, 30), &texel, sizeof texel);
            encoder->fillTexture(texture.get(), 0, 0, NVXRegionMake2D(2, 2, 4, 4), &texel, sizeof texel);
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            expectTheFirstRunningCommandMarked(submission, setting);
            return submission;
        };

        std::vector<Area> drawn;
        const Testing::Command* compute = nullptr;
        const Testing::Submission unpressed = frame("no pressure");
        for (const Testing::Command& command : unpressed.commands) {
            ASSERT_FALSE(command.isSkipped);
            if (command.kind == CommandKind::FastRender) drawn.push_back(areaOf(command));
            if (command.kind == CommandKind::Compute && !command.stream.launches.empty()) compute = &command;
        }
        EXPECT_EQ(drawn, expected.drawn);
        ASSERT_TRUE(compute);
        std::vector<Size3> launches = gridsOf(*compute);
        // The data program's threads per macroblock column are its own; each column has as many.
        ASSERT_EQ(launches.size(), expected.launches.size());
        const size_t data = std::ranges::find(expected.launches, Size3{0, 3, 1}) - expected.launches.begin();
        const uint32_t columns = expected.launches[data - 1][0];
        EXPECT_EQ(launches[data][0] % columns, 0u);
        launches[data][0] = 0;
        EXPECT_EQ(launches, expected.launches);
        EXPECT_EQ(compute->stream.recordsOf(RecordKind::Barrier).size(), expected.barriers);

        for (uint32_t entries = 1; entries <= 64; ++entries) {
            shrinkResourceList(entries);
            frame("entries " + std::to_string(entries));
        }
        Testing::sweepPressure([&](const std::string& name, const std::function<void()>& apply) {
            apply();
            frame(name);
            Testing::liftPressure();
        });
    }
}

}  // namespace

namespace {

// The argument blocks that the buffer kernel reads, in the order of the memory that holds them: {source offset,
// destination offset, element bytes, pattern bytes} of each block that says its source is a buffer or a pattern.
std::vector<std::array<uint32_t, 4>> bufferBlitArguments(const Testing::Command& command) {
    std::vector<std::array<uint32_t, 4>> blocks;
    for (const HxListedResource& listed : command.resources) {
        if (!listed.allocation || !listed.allocation->cpuAddress()) continue;
        const std::span<uint8_t> bytes = listed.allocation->bytesFrom(0);
        for (size_t at = 0; at + 28 <= bytes.size(); at += 16) {
            uint32_t words[6];
            std::memcpy(words, bytes.data() + at, sizeof words);
            const bool isUnit = std::has_single_bit(words[3]) && words[3] <= 16;
            if (bytes[at + 24] != 1 || words[0] != words[1] || !isUnit || words[4] > 16) continue;
            blocks.push_back({words[0], words[1], words[3], words[4]});
        }
    }
    return blocks;
}

// A copy between addresses 4 apart moves 4-byte units between two byte-wise ends, each piece starting where the one
// before ends; a fill moves 16-byte units.
TEST_F(ComputeShaderFills, ABufferBlitTellsEachPieceItsOffsetElementAndPattern) {
    const Ref<NVXBuffer> source = newBuffer(4096), destination = newBuffer(4096);
    ASSERT_EQ(source->gpuAddress() % 16, 0u);
    ASSERT_EQ(destination->gpuAddress() % 16, 0u);
    const Ref<NVXBlitCommandEncoder> encoder = begin();
    encoder->copyFromBuffer(source.get(), 3, destination.get(), 7, 100);
    encoder->fillBuffer(destination.get(), {1024, 40}, 0xAB);
    encoder->endEncoding();

    const Testing::Submission submission = commitAll();
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Command& command = submission.commands[0];
    std::vector<Size3> grids;
    for (const Testing::Launch& launch : command.stream.launches) grids.push_back(launch.grid);
    EXPECT_THAT(grids,
                testing::ElementsAre(Size3{1, 1, 1}, Size3{24, 1, 1}, Size3{3, 1, 1}, Size3{2, 1, 1}, Size3{8, 1, 1}));
    using Block = std::array<uint32_t, 4>;
    EXPECT_THAT(bufferBlitArguments(command),
                testing::IsSupersetOf({Block{0, 0, 1, 0}, Block{1, 1, 4, 0}, Block{97, 97, 1, 0}, Block{0, 0, 16, 1},
                                       Block{32, 32, 1, 1}}));
}

}  // namespace

namespace ZVK {
namespace {

// A staged copy lists the bounce buffer itself, in the command that copies through it: the commands after it need not
// list the bounce pool, so the blits after such a copy run wherever they run after a copy that needs none.
TEST_F(BlitEncoderFills, TheBlitsAfterACopyThroughTheBounceBufferRunWhereverTheyRunAfterAPlainCopy) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    const auto [samples, macroblocks, levels, paged] = frameTextures();
    ASSERT_TRUE(samples);
    const uint32_t texel = 0x01020304;
    // The plain copy is one launch and the staged one four; the work after either is three launches a round.
    constexpr size_t kFirstCopy[2] = {1, 4};
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        size_t later[2] = {};
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(testing::Message() << entries << " entries, staged " << staged);
            shrinkResourceList(entries);
            std::vector<Ref<NVXBuffer>> keep;
            testing::internal::CaptureStderr();
            commandBuffer = nullptr;
            const Ref<NVXBlitCommandEncoder> encoder = begin();
            if (staged) {
                encoder->copyFromBuffer(buffer.get(), 4120, buffer.get(), 4096, 1000);
            } else {
                encoder->copyFromBuffer(buffer.get(), 4096, buffer.get(), 8195, 1000);
            }
            const bool firstRan = testing::internal::GetCapturedStderr().empty();
            testing::internal::CaptureStderr();
            for (int round = 0; round < 3; ++round) {
                encoder->fillTexture(samples.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
                NVXBuffer* const from = keep.emplace_back(newBuffer(65536)).get();
                encoder->copyFromBuffer(from, 0, keep.emplace_back(newBuffer(65536)).get(), 0, 1000);
                encoder->fillBuffer(keep.emplace_back(newBuffer(65536)).get(), {0, 64}, 1);
            }
            encoder->endEncoding();
            const Testing::Submission submission = commitAll();
            (void)testing::internal::GetCapturedStderr();
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            const size_t launches = submission.launches().size();
            later[staged] = firstRan && launches >= kFirstCopy[staged] ? launches - kFirstCopy[staged] : launches;
        }
        EXPECT_EQ(later[true], later[false]) << entries << " entries";
    }
}

}  // namespace
}  // namespace ZVK
