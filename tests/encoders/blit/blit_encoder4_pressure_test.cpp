// Blits that the fourth-generation compute encoder hosts, under resource pressure.
#include <nuvra/command_queue.h>
#include <nuvra/indirect_command_buffer.h>

#include <string>

#include "tests/encoders/compute/compute_fixture.h"

namespace {

class ComputeEncoder4BlitPressure : public Testing::ComputeFixture {
protected:
    // Records one frame on a compute encoder with the n-th buffer of a pool class refused (none for kNoPoolClass),
    // commits it and takes its submission, which must show no problem.
    template <class Body>
    Testing::Submission commitFrame(const std::string& setting, uint32_t poolClass, uint64_t nth, const Body& body) {
        const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
        const Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        failPoolClassBuffer(poolClass, nth);
        const auto encoder = commandBuffer->computeCommandEncoder();
        body(*encoder);
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << setting;
        return submission;
    }
};

// One frame of the blits of every kind that this encoder runs, under a resource list of every short length: nothing
// ends the process, and a launch that moves to a fresh command finds there all that the blit table points at, and
// nothing that an earlier blit left in it (the fixture's check).
TEST_F(ComputeEncoder4BlitPressure, ALaunchInAFreshCommandReachesOnlyWhatItLists) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    const auto newTexture = [&](NVXTextureType type, uint64_t samples, uint64_t levels) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = type;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.sampleCount = samples;
        descriptor.mipmapLevelCount = levels;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
        return device().newTextureWithDescriptor(descriptor);
    };
    const Ref<NVXTexture> source = newTexture(NVXTextureType::Type2D, 1, 1);
    const Ref<NVXTexture> destination = newTexture(NVXTextureType::Type2D, 1, 1);
    const Ref<NVXTexture> levels = newTexture(NVXTextureType::Type2D, 1, 7);
    const Ref<NVXTexture> samples = newTexture(NVXTextureType::Type2DMultisample, 4, 1);
    const Ref<NVXIndirectCommandBuffer> commands = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 2}, 64, {});
    ASSERT_TRUE(source && destination && levels && samples && commands);
    const uint32_t texel = 0x01020304;

    const auto frame = [&](const std::string& setting) {
        const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
        const Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(samples.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
        encoder->fillBuffer(buffer.get(), {16, 64}, 0x7F);
        encoder->copyFromBuffer(buffer.get(), 4096, buffer.get(), 8195, 1000);
        encoder->copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, destination.get(), 0, 0, {8, 8, 0});
        encoder->copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, buffer.get(), 16384, 32, 0);
        encoder->copyFromBuffer(buffer.get(), 0, 256, 0, {16, 16, 1}, destination.get(), 0, 0, {0, 0, 0});
        encoder->fillTexture(destination.get(), 0, 0, NVXRegionMake2D(5, 3, 30, 30), &texel, sizeof texel);
        encoder->generateMipmapsForTexture(levels.get());
        encoder->resetCommandsInBuffer(commands.get(), {0, 64});
        encoder->copyFromTexture(samples.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, samples.get(), 0, 0, {8, 8, 0});
        encoder->fillBuffer(buffer.get(), {256, 64}, 0x7F);
        encoder->endEncoding();
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty()) << setting;
    };
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        shrinkResourceList(entries);
        frame("entries " + std::to_string(entries));
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// A pool buffer refused once, of any pool class and at any of its first four buffers, costs the frame no work: a
// render or vertex-stage blit that it leaves incomplete is drawn again in a fresh command, where the next buffer is
// given.
TEST_F(ComputeEncoder4BlitPressure, ABufferRefusedOnceCostsTheFrameNoWork) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.sampleCount = 4;
    descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
    descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
    const Ref<NVXTexture> samples = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(samples);
    const uint32_t texel = 0x01020304;

    // The launches and render blits of the commands that run.
    const auto frame = [&](const std::string& setting, uint32_t poolClass, uint64_t nth) {
        const Testing::Submission submission = commitFrame(setting, poolClass, nth, [&](auto& encoder) {
            encoder.copyFromTexture(samples.get(), 0, 0, {1, 2, 0}, {4, 3, 1}, buffer.get(), 8, 256, 0);
            encoder.fillBuffer(buffer.get(), {16, 64}, 0x7F);
            encoder.copyFromTexture(samples.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, samples.get(), 0, 0, {8, 8, 0});
            encoder.fillTexture(samples.get(), 0, 0, NVXRegionMake2D(0, 0, 8, 8), &texel, sizeof texel);
            encoder.copyFromTexture(samples.get(), 0, 0, {8, 8, 0}, {8, 8, 1}, samples.get(), 0, 0, {16, 16, 0});
            encoder.fillBuffer(buffer.get(), {256, 64}, 0x7F);
        });
        size_t work = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            work += command.stream.launches.size() + command.stream.draws.size() +
                    (command.kind == Testing::CommandKind::FastRender ? 1 : 0);
        }
        return work;
    };
    const size_t whole = frame("none", HxKernel::kNoPoolClass, 0);
    EXPECT_GE(whole, 4u);
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            const std::string setting = "pool " + std::to_string(poolClass) + " buffer " + std::to_string(nth);
            EXPECT_EQ(frame(setting, poolClass, nth), whole) << setting;
        }
    }
}

// Tensor copies, compression states and a copy between ranges closer than the bounce buffer, under every short list
// and with each pool buffer refused once: what runs reaches only listed memory, and a single refusal costs no launch.
TEST_F(ComputeEncoder4BlitPressure, TensorCopiesCompressionStatesAndCloseCopiesHoldUnderPressure) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.mipmapLevelCount = 3;
    descriptor.compressionType = NVXTextureCompressionType::Lossless;
    descriptor.usage = NVXTextureUsage::ShaderRead;
    const Ref<NVXTexture> compressed = device().newTextureWithDescriptor(descriptor);
    const auto newTensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {128, 128}, .dataType = NVXDataType::Float}, nullptr);
    };
    const Ref<NVXTensor> source = newTensor(), destination = newTensor();
    ASSERT_TRUE(compressed && source && destination);

    const auto frame = [&](const std::string& setting, uint32_t poolClass, uint64_t nth) {
        const Testing::Submission submission = commitFrame(setting, poolClass, nth, [&](auto& encoder) {
            encoder.copyFromTensor(source.get(), {{0, 0}, {4, 8}}, destination.get(), {{0, 0}, {4, 8}});
            encoder.optimizeContentsForCPUAccess(compressed.get());
            encoder.copyFromBuffer(buffer.get(), 100, buffer.get(), 124, 3000);
            encoder.optimizeContentsForGPUAccess(compressed.get());
            encoder.copyFromTensor(source.get(), {{8, 8}, {64, 64}}, destination.get(), {{0, 0}, {64, 64}});
        });
        size_t work = 0;
        for (const Testing::Command& command : submission.commands) {
            if (!command.isSkipped) work += command.stream.launches.size();
        }
        return work;
    };
    const size_t whole = frame("none", HxKernel::kNoPoolClass, 0);
    // Two tensor copies, a copy and a clear of the headers for each of the three compressed levels, three
    // recompressions and the pieces of the close copy.
    EXPECT_GT(whole, 11u);
    for (uint32_t entries = 1; entries <= 64; ++entries) {
        shrinkResourceList(entries);
        frame("entries " + std::to_string(entries), HxKernel::kNoPoolClass, 0);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    for (uint32_t poolClass = 0; poolClass < 44; ++poolClass) {
        for (uint64_t nth = 1; nth <= 4; ++nth) {
            const std::string setting = "pool " + std::to_string(poolClass) + " buffer " + std::to_string(nth);
            EXPECT_EQ(frame(setting, poolClass, nth), whole) << setting;
        }
    }
}

}  // namespace
