// Blits that the fourth-generation compute encoder hosts, under resource pressure.
#include <nuvra/command_queue.h>

#include <string>

#include "tests/encoders/compute/compute_fixture.h"

namespace {

class ComputeEncoder4BlitPressure : public Testing::ComputeFixture {};

// Texture and buffer copies under a resource list of every short length: a launch that moves to a fresh command finds
// there all that the blit table points at (the fixture's check), and nothing ends the process.
TEST_F(ComputeEncoder4BlitPressure, ACopyThatMovesToAFreshCommandListsWhatItsTablePointsAt) {
    const Ref<NVXBuffer> buffer = newBuffer(65536);
    const auto newTexture = [&] {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
        return device().newTextureWithDescriptor(descriptor);
    };
    const Ref<NVXTexture> source = newTexture();
    const Ref<NVXTexture> destination = newTexture();
    ASSERT_TRUE(source && destination);

    const auto frame = [&](const std::string& setting) {
        const Ref<NVX4CommandAllocator> allocator = device().newCommandAllocator();
        const Ref<NVX4CommandBuffer> commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        const auto encoder = commandBuffer->computeCommandEncoder();
        encoder->copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, destination.get(), 0, 0, {8, 8, 0});
        encoder->copyFromTexture(source.get(), 0, 0, {0, 0, 0}, {8, 8, 1}, buffer.get(), 16384, 32, 0);
        encoder->copyFromBuffer(buffer.get(), 0, 256, 0, {16, 16, 1}, destination.get(), 0, 0, {0, 0, 0});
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

}  // namespace
