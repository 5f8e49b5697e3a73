// Eight threads make resources and pipelines and encode command buffers of their own at once, on one device and on
// two. Every launch and draw reaches the kernel, and the decoder finds nothing wrong.
#include <barrier>
#include <thread>

#include "tests/system/whole_driver.h"

namespace {

using namespace WholeDriver;

// runOn() makes one queue per device, starts the threads and spreads them over the devices. Each
// thread runs work(), which waits at a shared barrier, makes its own resources, checks a texture
// round trip and then encodes, commits and awaits its command buffers one after another. Threads
// share only the device, the queue, the barrier and the failure count. After the join, runOn()
// compares the recorded submissions with the totals that these constants give: 8 * 3 = 24
// submissions, with 24 * 12 = 288 launches and as many draws.
constexpr int kThreads = 8;
constexpr int kCommandBuffers = 3;
constexpr uint32_t kLaunches = 12, kDraws = 12;

class ThreadedWork : public Testing::DeviceFixture {
protected:
    // What one thread does; failures are counted, since gtest's assertions are only for the main thread.
    static void work(NVXDevice& device, NVXCommandQueue& queue, int thread, std::barrier<>& start,
                     std::atomic<int>& failures) {
        // Arriving comes before anything that can return early, so a thread that fails cannot
        // leave the others waiting at the barrier.
        start.arrive_and_wait();
        // Half the threads ask for the same kernel, so that they meet in the caches.
        const std::string name = thread % 2 ? "shared" : "k" + std::to_string(thread);
        // Threads 1, 3, 5 and 7 ask for "shared", the others for k0, k2, k4 and k6. The render
        // pipeline below has the same description for all eight.
        const Ref<NVXComputePipelineState> compute = newComputePipeline(device, name.c_str());
        const Ref<NVXRenderPipelineState> render = newRenderPipeline(device);
        const Ref<NVXTexture> target = newRenderTarget(device, 64 + 16 * thread, 64);
        const Ref<NVXBuffer> data = device.newBufferWithLength(65536, {});
        const Ref<NVXBuffer> indices = device.newBufferWithLength(4096 * (1 + thread), {});
        // Sizes differ by thread: thread 3 gets a 112 by 64 target, 16384 bytes of indices and a
        // 32 by 56 image.
        const Ref<NVXTexture> image = device.newTextureWithDescriptor({.width = 32, .height = 32 + 8u * thread});
        if (!compute || !render || !target || !data || !indices || !image) {
            ++failures;
            return;
        }
        std::vector<uint8_t> pixels(32 * 4 * image->height()), back(pixels.size());
        // The value steps by 9 every 64 bytes, half a row, and is offset by the thread number, so
        // pixels that came from another thread's image would not match. In thread 2 the first row
        // holds 2 and then 11.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 64 * 9 + thread);
        image->replaceRegion(NVXRegionMake2D(0, 0, 32, image->height()), 0, 0, pixels.data(), 128, 0);
        image->getBytes(back.data(), 128, 0, NVXRegionMake2D(0, 0, 32, image->height()), 0, 0);
        if (back != pixels) ++failures;
        for (int round = 0; round < kCommandBuffers; ++round) {
            const Ref<NVXCommandBuffer> commandBuffer = queue.commandBuffer();
            const Ref<NVXComputeCommandEncoder> computeEncoder = commandBuffer->computeCommandEncoder();
            computeEncoder->setComputePipelineState(compute.get());
            for (uint64_t index = 0; index < 3; ++index)
                computeEncoder->setBuffer(data.get(), 256 * index, ~0ull, index);
            for (uint32_t launch = 0; launch < kLaunches; ++launch) {
                const uint32_t bytes[2] = {launch, uint32_t(thread)};
                // Rebinds index 1 before each dispatch, so every launch has arguments of its own:
                // launch 2 of thread 5 carries {2, 5}.
                computeEncoder->setBytes(bytes, sizeof bytes, ~0ull, 1);
                computeEncoder->dispatchThreadgroups({1 + launch, 1, 1}, {32, 1, 1});
            }
            computeEncoder->endEncoding();

            const Ref<NVXRenderCommandEncoder> renderEncoder =
                commandBuffer->renderCommandEncoderWithDescriptor(passInto(target));
            renderEncoder->setRenderPipelineState(render.get());
            renderEncoder->setVertexBuffer(data.get(), 0, ~0ull, 0);
            renderEncoder->setVertexBuffer(data.get(), 1024, ~0ull, 1);
            renderEncoder->setFragmentBuffer(data.get(), 2048, 0);
            for (uint32_t draw = 0; draw < kDraws; ++draw) {
                // Counts run from 3 to 36, always whole triangles. The last draw starts at byte 44
                // and needs 72 bytes, well inside the smallest index buffer of 4096.
                renderEncoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3 * (1 + draw), NVXIndexType::UInt16,
                                                     indices.get(), 4 * draw);
            }
            renderEncoder->endEncoding();
            commandBuffer->commit();
            // The status is final only after the wait; read earlier, it could count a buffer still
            // running as a failure.
            commandBuffer->waitUntilCompleted();
            if (commandBuffer->status() != NVXCommandBufferStatus::Completed) ++failures;
        }
    }

    // The list must not be empty, since its size is the divisor that picks each thread's device.
    void runOn(std::vector<Ref<NVXDevice>> devices) {
        std::vector<Ref<NVXCommandQueue>> queues;
        for (const auto& device : devices) queues.push_back(device->newCommandQueue());
        // The barrier must expect exactly as many arrivals as there are threads, or work() would
        // never get past it.
        std::barrier start(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            // With two devices, even threads go to the first and odd ones to the second, so all
            // the users of "shared" still meet on one device.
            const size_t which = thread % devices.size();
            // std::thread copies its arguments, and neither a barrier nor an atomic can be copied,
            // hence std::ref. The referenced locals outlive the threads because of the join below.
            threads.emplace_back(work, std::ref(*devices[which]), std::ref(*queues[which]), thread, std::ref(start),
                                 std::ref(failures));
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);

        const std::vector<Testing::Submission> submissions = takeSubmissions();
        EXPECT_EQ(submissions.size(), size_t{kThreads * kCommandBuffers});
        size_t launches = 0, draws = 0;
        // Only sums are compared, as the order in which the threads' submissions arrive is not
        // fixed.
        for (const Testing::Submission& submission : submissions) {
            launches += submission.launches().size();
            draws += submission.draws().size();
        }
        EXPECT_EQ(launches, size_t{kThreads * kCommandBuffers * kLaunches});
        EXPECT_EQ(draws, size_t{kThreads * kCommandBuffers * kDraws});
    }
};

TEST_F(ThreadedWork, EightThreadsShareOneDevice) { runOn({&device()}); }

TEST_F(ThreadedWork, EightThreadsShareTwoDevices) {
    const Ref<NVXDevice> first = createDevice(NVXFamilyMember::W9A);
    const Ref<NVXDevice> second = createDevice(NVXFamilyMember::W9B);
    // runOn() dereferences every device, so a missing one has to end the test here.
    ASSERT_TRUE(first && second);
    runOn({first, second});
}

}  // namespace
