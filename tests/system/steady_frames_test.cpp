// A thousand frames on one device: after the first few, GPU allocations and the memory of the driver's pools stay
// where they are, frame after frame.
#include "kernel/allocation.h"
#include "kernel/connection.h"
#include "tests/system/whole_driver.h"

namespace {

using namespace WholeDriver;

// The test body makes the textures, pipelines, buffers and queue once and keeps them in the
// members, and frame() then reuses them, so growth between two footprints comes from encoding and
// submitting. Each frame uploads pixels, encodes a compute, a render and a blit pass into one
// command buffer, waits for it and drains the recorded submissions. The members must be set before
// the first frame, which uses them unchecked.
class SteadyFrames : public Testing::DeviceFixture {
protected:
    struct Footprint {
        size_t allocations = 0;
        uint64_t bytes = 0;  // of every address space
        bool operator==(const Footprint&) const = default;
    };

    static Footprint footprint() {
        // The count covers the whole kernel, while bytes starts at zero and is summed over its
        // connections. A small allocation replaced by a larger one shows only in bytes.
        Footprint now{kernel().liveAllocations()};
        for (const Ref<HxConnection>& connection : kernel().connections())
            now.bytes += connection->addressSpace().allocatedSize();
        return now;
    }

    // A frame like an application's, with the device's objects made once.
    void frame(uint32_t number) {
        // One byte changes per frame and earlier changes stay. The array has 16384 bytes, so a
        // thousand frames never come round to the same one.
        pixels[number % pixels.size()] = static_cast<uint8_t>(number);
        image->replaceRegion(NVXRegionMake2D(0, 0, 64, 64), 0, 0, pixels.data(), 256, 0);
        const Ref<NVXCommandBuffer> commandBuffer = queue->commandBuffer();
        const Ref<NVXComputeCommandEncoder> compute = commandBuffer->computeCommandEncoder();
        compute->setComputePipelineState(computePipeline.get());
        for (uint64_t index = 0; index < 3; ++index) compute->setBuffer(data.get(), 1024 * index, ~0ull, index);
        // This takes over index 1, which the loop above has just bound to data, so it has to come
        // after the loop.
        compute->setBytes(&number, sizeof number, ~0ull, 1);
        compute->dispatchThreadgroups({16, 4, 1}, {32, 2, 1});
        compute->endEncoding();

        const Ref<NVXRenderCommandEncoder> render = commandBuffer->renderCommandEncoderWithDescriptor(passInto(target));
        render->setRenderPipelineState(renderPipeline.get());
        render->setVertexBuffer(data.get(), 0, ~0ull, 0);
        render->setVertexBytes(&number, sizeof number, ~0ull, 1);
        render->setFragmentBuffer(data.get(), 8192, 0);
        for (uint32_t draw = 0; draw < 8; ++draw)
            render->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 36, NVXIndexType::UInt16, indices.get(),
                                          8 * draw);
        render->endEncoding();

        const Ref<NVXBlitCommandEncoder> blit = commandBuffer->blitCommandEncoder();
        blit->generateMipmapsForTexture(image.get());
        blit->endEncoding();
        commandBuffer->commit();
        // Waiting here keeps one frame in flight at a time, so the footprint does not depend on
        // how far frames overlap.
        commandBuffer->waitUntilCompleted();
        ASSERT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed) << "frame " << number;
        // Submissions keep what they list alive.
        for (const Testing::Submission& submission : takeSubmissions()) {
            ASSERT_EQ(submission.launches().size(), 1u);
            ASSERT_EQ(submission.draws().size(), 8u);
        }
    }

    std::vector<uint8_t> pixels = std::vector<uint8_t>(64 * 64 * 4, 9);
    Ref<NVXTexture> image, target;
    Ref<NVXComputePipelineState> computePipeline;
    Ref<NVXRenderPipelineState> renderPipeline;
    Ref<NVXBuffer> data, indices;
    Ref<NVXCommandQueue> queue;
};

TEST_F(SteadyFrames, AThousandFramesLeaveAllocationsAndPoolsWhereTheFirstFewPutThem) {
    // Time stands still, so that no pool gives memory back on its own.
    advanceClock(Platform::Duration::zero());
    image = device().newTextureWithDescriptor({.width = 64, .height = 64, .mipmapLevelCount = 7});
    target = newRenderTarget(device(), 128, 64);
    computePipeline = newComputePipeline(device());
    renderPipeline = newRenderPipeline(device());
    data = device().newBufferWithLength(65536, {});
    indices = device().newBufferWithLength(4096, {});
    queue = device().newCommandQueue();
    // A fatal check, because frame() dereferences these objects without looking.
    ASSERT_TRUE(image && target && computePipeline && renderPipeline && data && indices && queue);

    constexpr uint32_t kSettling = 5, kFrames = 1000;
    uint32_t number = 0;
    // An ASSERT inside frame() only returns from frame(); this wrapper is what ends the test as
    // well.
    for (; number < kSettling; ++number) ASSERT_NO_FATAL_FAILURE(frame(number));
    const Footprint settled = footprint();
    for (; number < kFrames; ++number) {
        ASSERT_NO_FATAL_FAILURE(frame(number));
        // Samples after frames 99, 199 and so on up to 999, which is the last one, so the end
        // state is compared too.
        if (number % 100 == 99) {
            const Footprint now = footprint();
            ASSERT_EQ(now.allocations, settled.allocations) << "after frame " << number;
            ASSERT_EQ(now.bytes, settled.bytes) << "after frame " << number;
        }
    }
}

}  // namespace
