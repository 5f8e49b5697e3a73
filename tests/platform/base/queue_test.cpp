/*
 * Exercises the global queue, serial queues, wait groups and locks, mostly with plain variables
 * that only the primitive under test protects. A test hands work to a queue and waits for it
 * before reading the results, since the work refers to the test's locals.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <latch>
#include <numeric>
#include <thread>

#include "base/crash.h"
#include "base/lock.h"

namespace Platform {
namespace {

TEST(GlobalQueueThreads, GrowsWhenAllItsWorkBlocks) {
    // No item can finish until all 64 have arrived, so the queue must run them all at once; a
    // smaller fixed pool would hang here.
    constexpr int kBlocked = 64;
    std::latch everyone(kBlocked);
    for (int i = 0; i < kBlocked; ++i) dispatchAsync([&] { everyone.arrive_and_wait(); });
    waitForGlobalQueue();
    EXPECT_TRUE(everyone.try_wait());
}

TEST(CrashDeathTest, PrintsItsTextBeforeItAborts) {
    EXPECT_DEATH(crash("lost the device"), "^Nuvra crashed: lost the device\n");
}

TEST(GlobalQueueDeathTest, ProcessExitsCleanlyWithWorkPending) {
    const auto exitWhileBusy = [] {
        const WaitGroup never;
        // This entry is never left, so the four items are still blocked when the process exits.
        never.enter();
        for (int i = 0; i < 4; ++i) dispatchAsync([never] { never.wait(); });
        std::exit(0);
    };
    EXPECT_EXIT(exitWhileBusy(), testing::ExitedWithCode(0), "");
}

TEST(SerialQueueThreads, RunsInOrderAndOneAtATime) {
    const SerialQueue queue;
    std::vector<int> order, expected(1000);
    std::iota(expected.begin(), expected.end(), 0);
    int total = 0;

    std::thread rival([&] {
        for (int i = 0; i < 1000; ++i) queue.sync([&] { ++total; });
    });
    for (int i : expected) {
        const auto work = [&, i] {
            order.push_back(i);
            ++total;
        };
        // Every seventh item is synchronous and must still run after the asynchronous ones queued
        // before it.
        i % 7 == 0 ? queue.sync(work) : queue.async(work);
    }
    rival.join();
    // Reading through the queue puts the read behind all earlier work: 1000 additions from each
    // thread make 2000.
    EXPECT_EQ(queue.sync([&] { return total; }), 2000);
    EXPECT_EQ(order, expected);
}

TEST(SerialQueueThreads, SurvivesLosingItsOwnerInItsOwnWork) {
    auto queue = std::make_unique<SerialQueue>();
    queue->sync([&] { queue.reset(); });

    queue = std::make_unique<SerialQueue>();
    queue->async([&] {
        EXPECT_TRUE(queue->isCurrent());
        // Draining from the queue's own work must return instead of waiting for itself.
        queue->drain();
        queue.reset();
    });
    waitForGlobalQueue();
    EXPECT_FALSE(queue);
}

TEST(SerialQueueThreads, IsEnteredSynchronouslyFromAnotherQueuesWork) {
    const SerialQueue outer, inner;
    std::vector<int> order;
    outer.async([&] {
        order.push_back(1);
        const int answer = inner.sync([&] {
            EXPECT_TRUE(inner.isCurrent());
            order.push_back(2);
            return 3;
        });
        order.push_back(answer);
    });
    outer.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(WaitGroupThreads, OrdersWritesAndCanBeReused) {
    const WaitGroup group;
    const SerialQueue queue;
    int value = 0, notified = 0;
    for (int round = 1; round <= 100; ++round) {
        // Entering comes before notify, because a group with no entries notifies without waiting,
        // as the end of this test shows.
        group.enter();
        group.notify(queue, [&] { notified = value; });
        dispatchAsync([&, round] {
            value = round;
            group.leave();
        });
        group.wait();
        EXPECT_EQ(value, round);
        // wait() covers the group only, so the notification needs a wait of its own.
        waitForGlobalQueue();
        EXPECT_EQ(notified, round);
    }

    group.notify([&] { notified = -1; });
    waitForGlobalQueue();
    EXPECT_EQ(notified, -1);
}

TEST(LockThreads, OnceRunsOnceAndTryLockRefuses) {
    Once once;
    UnfairLock lock;
    int runs = 0;
    const std::lock_guard guard(lock);
    lock.assertOwner();
    for (int i = 0; i < 8; ++i) {
        dispatchAsync([&] {
            once.run([&] { ++runs; });
            // The counter is not atomic: run() must not return to any caller before the single run
            // is complete and visible.
            EXPECT_EQ(runs, 1);
            EXPECT_FALSE(lock.try_lock());
            EXPECT_FALSE(lock.isHeldByThisThread());
        });
    }
    waitForGlobalQueue();
}

}  // namespace
}  // namespace Platform
