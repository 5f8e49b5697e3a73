#include <deque>
#include <future>

#include <gmock/gmock.h>

#include "base/clock.h"
#include "command/zvka_internal_sparse_queue.h"
#include "device/core/zvka_device.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using namespace std::chrono_literals;

// Commits wait for the pages that the driver maps into its own sparse tables. A held kernel holds those mappings
// back, and with them the value that the flush waits for.
class InternalSparseQueueFlush : public Testing::DeviceFixture {
protected:
    InternalSparseQueueFlush() { Platform::takeOverClock(); }

    ~InternalSparseQueueFlush() override {
        kernel().holdCompletions(false);
        for (auto& commit : _commits) {
            while (commit.valid() && commit.wait_for(1ms) != std::future_status::ready) advanceClock(1s);
        }
    }

    uint64_t signalled() { return Device::of(device()).internalSparseQueue().lastSignalledValue(); }

    enum class Commit { Classic, FourthGeneration, FourthGenerationPair };

    // Every commit flushes before it hands anything to the kernel: a fourth-generation commit of nothing, and one of
    // two command buffers, which goes through the merge, too.
    std::future<void>& commit(Commit kind) {
        _commits.push_back(std::async(std::launch::async, [kind, &device = device()] {
            switch (kind) {
                case Commit::Classic: return device.newCommandQueue()->commandBuffer()->commit();
                case Commit::FourthGeneration: return device.newNVX4CommandQueue()->commit({});
                case Commit::FourthGenerationPair: {
                    const Ref<NVX4CommandAllocator> allocator = device.newCommandAllocator();
                    const std::array buffers{device.newCommandBuffer(), device.newCommandBuffer()};
                    for (const Ref<NVX4CommandBuffer>& buffer : buffers) {
                        buffer->beginCommandBufferWithAllocator(allocator.get());
                        buffer->endCommandBuffer();
                    }
                    return device.newNVX4CommandQueue()->commit(std::array{buffers[0].get(), buffers[1].get()});
                }
            }
        }));
        return _commits.back();
    }

    static bool isDone(std::future<void>& commit, Platform::Duration within = 2s) {
        return commit.wait_for(within) == std::future_status::ready;
    }

    // Until the commit waits for the mappings, its deadline taken: only then may the clock move.
    static bool isWaiting(std::future<void>& commit) {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (Platform::waitsInProgress() == 0) {
            if (isDone(commit, 1ms) || std::chrono::steady_clock::now() > giveUp) return false;
        }
        return true;
    }

    // Pages for image-state slots past those that are mapped.
    void mapMorePages() {
        const auto pool = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 40000}, nullptr);
        ASSERT_TRUE(pool);
        _pools.push_back(pool);
    }

private:
    std::deque<std::future<void>> _commits;  // keeps the futures handed out where they are
    std::vector<Ref<NVXTextureViewPool>> _pools;
};

TEST_F(InternalSparseQueueFlush, ACommitWaitsOnlyForMappingsMadeSinceTheLastFlush) {
    for (const Commit kind : {Commit::Classic, Commit::FourthGeneration, Commit::FourthGenerationPair}) {
        const uint64_t before = signalled();
        EXPECT_TRUE(isDone(commit(kind)));
        EXPECT_EQ(signalled(), before) << "nothing was mapped";

        mapMorePages();
        EXPECT_TRUE(isDone(commit(kind)));
        EXPECT_EQ(signalled(), before + 1) << int(kind);
        EXPECT_TRUE(isDone(commit(kind)));
        EXPECT_EQ(signalled(), before + 1) << "the mappings have been waited for";
    }
}

TEST_F(InternalSparseQueueFlush, AWaitGivesUpAfterFiveSecondsAndTheNextCommitWaitsAgain) {
    ASSERT_TRUE(isDone(commit(Commit::Classic)));
    const uint64_t before = signalled();
    kernel().holdCompletions(true);
    mapMorePages();

    std::future<void>& first = commit(Commit::Classic);
    ASSERT_TRUE(isWaiting(first));
    advanceClock(4999ms);
    EXPECT_FALSE(isDone(first, 100ms));
    advanceClock(1ms);
    EXPECT_TRUE(isDone(first));
    EXPECT_EQ(signalled(), before + 1);

    std::future<void>& second = commit(Commit::FourthGeneration);
    EXPECT_TRUE(isWaiting(second)) << "the timed-out mappings are still pending";
    advanceClock(5s);
    EXPECT_TRUE(isDone(second));
    EXPECT_EQ(signalled(), before + 2);

    kernel().holdCompletions(false);
    EXPECT_TRUE(isDone(commit(Commit::Classic)));
    EXPECT_EQ(signalled(), before + 3);
    EXPECT_TRUE(isDone(commit(Commit::FourthGeneration)));
    EXPECT_EQ(signalled(), before + 3);
}

}  // namespace
}  // namespace ZVK
