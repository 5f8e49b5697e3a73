/*
 * Drives PoolDecay by hand and checks what it asks its owner to give back. The fixture takes over
 * the clock and starts the decay with callbacks that record each request in a vector; a test then
 * reports activity, advances the clock or posts memory pressure and compares the record. Activity
 * is counted, so starts and completions must pair up.
 */
#include "device/core/zvka_pool_decay.h"

#include <thread>

#include "base/sources.h"
#include "fresh_process.h"

namespace ZVK {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::FloatEq;
using testing::IsEmpty;

class Decay : public FreshProcessTest {
protected:
    Decay() {
        // The clock is taken over before the decay starts, so its time moves by advanceClock and
        // not by waiting.
        Platform::takeOverClock();
        decay.start({
            .purge = [this](float fraction) { purges.push_back(fraction); },
            .shrinkBlockPools = [this](float fraction) { shrinks.push_back(fraction); },
            .dropUberVariants = [this](UberProgramKind kind) { drops.push_back(kind); },
        });
    }

    std::vector<float> purgesDuring(Platform::Duration time) {
        Platform::advanceClock(time);
        // Emptying the record here lets each expectation see the purges of its own time span
        // alone.
        return std::exchange(purges, {});
    }

    // The callbacks write to these vectors, so they are declared before decay and outlive it:
    // members are destroyed in reverse order.
    std::vector<float> purges, shrinks;
    std::vector<UberProgramKind> drops;
    PoolDecay decay;
};

TEST_F(Decay, AnIdleDeviceGivesBackMoreAndMoreAndThenRests) {
    EXPECT_THAT(purgesDuring(5s), IsEmpty());
    EXPECT_THAT(purgesDuring(10s), ElementsAre(FloatEq(1.0f / 7), 0.25f, 1, 1));
    EXPECT_THAT(purgesDuring(60s), IsEmpty());

    decay.activityStarted();
    decay.activityCompleted();
    EXPECT_THAT(purgesDuring(6s), ElementsAre(FloatEq(1.0f / 7)));
}

TEST_F(Decay, IdlenessCountsFromTheEndOfTheLastCommandBuffer) {
    decay.activityStarted();
    decay.activityStarted();
    decay.activityCompleted();
    // Two starts and one completion leave one activity open, so 61 s pass without a purge.
    EXPECT_THAT(purgesDuring(61s), IsEmpty());
    decay.activityCompleted();
    EXPECT_THAT(purgesDuring(5s), ElementsAre(0.125f));
}

TEST_F(Decay, MemoryPressureActsEvenWhileBusy) {
    decay.activityStarted();
    Platform::postMemoryPressure(Platform::MemoryPressure::Normal);
    Platform::postMemoryPressure(Platform::MemoryPressure::Warning);
    EXPECT_THAT(shrinks, ElementsAre(0.1f));
    EXPECT_THAT(purges, IsEmpty());
    Platform::postMemoryPressure(Platform::MemoryPressure::Critical);
    EXPECT_THAT(purges, ElementsAre(1));
}

TEST_F(Decay, ADropRunsOnceAndOnlyWhenScheduled) {
    decay.scheduleDrop(UberProgramKind::EndOfTile, 1s);
    Platform::advanceClock(1min);
    EXPECT_THAT(drops, ElementsAre(UberProgramKind::EndOfTile));
}

TEST_F(Decay, NothingRunsAfterTheStop) {
    decay.scheduleDrop(UberProgramKind::BackgroundObject, 1s);
    decay.stop();
    Platform::postMemoryPressure(Platform::MemoryPressure::Critical);
    EXPECT_THAT(purgesDuring(1min), IsEmpty());
    EXPECT_THAT(drops, IsEmpty());
}

TEST_F(Decay, TicksDoNotRaceWithOtherThreads) {
    std::jthread application([this] {
        for (int round = 0; round < 2000; ++round) {
            decay.activityStarted();
            decay.activityCompleted();
        }
    });
    Platform::advanceClock(10min);
    application.join();
    decay.activityStarted();
    decay.activityCompleted();
    // How many purges ran during the race depends on the interleaving, so they are discarded. The
    // pair above restarted the idle sequence, which then gives its four purges.
    purges.clear();
    EXPECT_THAT(purgesDuring(1min), testing::SizeIs(4));
}

TEST(DecayCount, OnlyANegativeCountStopsTheProcess) {
    PoolDecay decay;
    // One completion without a start is tolerated even on a decay that was never started; the
    // second one ends the process.
    decay.activityCompleted();
    // An assertion stop says nothing of its own; an emulator may add a line of its own after it.
    EXPECT_DEATH(decay.activityCompleted(), testing::StartsWith("Nuvra crashed: \n"));
}

}  // namespace
}  // namespace ZVK
