#include "base/sources.h"

#include <gmock/gmock.h>

#include "base/state.h"

namespace Platform {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class SourceThreads : public testing::Test {
protected:
    ~SourceThreads() override { resetState(); }

    const SerialQueue queue;
};

TEST_F(SourceThreads, TimersFireAtTheirOwnTimesOnAManualClock) {
    takeOverClock();
    const Duration start = monotonicTime();
    std::vector<int64_t> fired;
    Timer repeating(queue, [&] { fired.push_back((monotonicTime() - start) / 1s); });
    Timer once(queue, [&] { fired.push_back(-(monotonicTime() - start) / 1s); });
    repeating.schedule(2s, 3s);
    once.schedule(1s);
    once.schedule(4s);

    advanceClock(9s);
    EXPECT_THAT(fired, ElementsAre(2, -4, 5, 8));
    EXPECT_EQ(monotonicTime() - start, 9s);

    repeating.schedule(kNever);
    advanceClock(1h);
    EXPECT_EQ(fired.size(), 4u);
}

TEST_F(SourceThreads, TimerMayBeDestroyedByItsHandler) {
    int fired = 0;
    takeOverClock();
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(queue, [&] {
        timer.reset();
        ++fired;
    });
    timer->schedule(1s, 1s);
    advanceClock(5s);
    EXPECT_EQ(fired, 1);
}

TEST_F(SourceThreads, RealTimerFiresAndNeverAfterItsCancel) {
    const WaitGroup firedOnce;
    firedOnce.enter();
    int fired = 0;
    Timer timer(queue, [&] {
        if (++fired == 1) firedOnce.leave();
    });
    timer.schedule(0s, 10us);
    firedOnce.wait();

    const int atCancel = queue.sync([&] {
        timer.cancel();
        return fired;
    });
    waitForGlobalQueue();
    EXPECT_EQ(queue.sync([&] { return fired; }), atCancel);
}

TEST_F(SourceThreads, ManualClockDrivesTicksAndTimeOuts) {
    takeOverClock({.numerator = 125, .denominator = 3});
    const uint64_t ticks = absoluteTime(), microseconds = systemTimeMicroseconds();
    std::mutex lock;
    std::condition_variable condition;
    std::unique_lock guard(lock);
    dispatchAsync([&] {
        const std::lock_guard waiterIsAsleep(lock);
        advanceClock(1h);
    });
    EXPECT_FALSE(waitFor(condition, guard, 1h, [] { return false; }));
    guard.unlock();
    waitForGlobalQueue();
    EXPECT_EQ(absoluteTime() - ticks, uint64_t{3600} * 24'000'000);
    EXPECT_EQ(systemTimeMicroseconds() - microseconds, uint64_t{3600} * 1'000'000);
}

TEST_F(SourceThreads, NotificationsReachOnlyLiveListenersOfTheirName) {
    std::vector<uint64_t> heard;
    NotificationSource named("a", queue, [&](uint64_t state) { heard.push_back(state); });
    MemoryPressureSource pressure(queue, [&](MemoryPressure level) { heard.push_back(static_cast<uint64_t>(level)); });
    postNotification("a", 7);
    postNotification("b", 8);
    postMemoryPressure(MemoryPressure::Critical);
    named.cancel();
    postNotification("a", 9);
    EXPECT_THAT(heard, ElementsAre(7, 4));
    EXPECT_EQ(notificationState("a"), 9u);
}

}  // namespace
}  // namespace Platform
