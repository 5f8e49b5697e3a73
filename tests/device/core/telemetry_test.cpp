/*
 * Checks what ZVKATelemetry reports, to whom it attributes use, and how often. Each test sets the
 * platform's bundle and a simulated kernel, calls start, records some use and then advances the
 * clock to where a report is due. The analytics events are taken from the platform's recording, so
 * each step sees the new ones. Reports come at growing intervals, which is why the later steps
 * wait longer than the first. Command queue backtraces are reported at once, outside that rhythm.
 */
#include "device/core/zvka_telemetry_backtrace.h"
#include "device/core/zvka_telemetry_reporter.h"
#include "fresh_process.h"
#include "kernel/connection.h"
#include "kernel/kernel.h"

namespace ZVK {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using Numbers = std::map<std::string, int64_t>;

class Telemetry : public FreshProcessTest {
protected:
    Telemetry() {
        Platform::takeOverClock();
        Platform::settings().mainBundle = {"/Applications/Game", "com.acme.game", {{"TvBundleVersion", "42"}}};
    }

    // Separate from the constructor so that a test can change the bundle first. The accelerator is
    // set before connecting, and the connection is made before the setup that receives it.
    void start(const HxAccelerator& accelerator = {}) {
        HxKernel::shared().setAccelerator(accelerator);
        connection = HxKernel::shared().connect(kHxAcceleratorPort);
        telemetry.setup("Kalder 60", connection.get());
    }

    static std::vector<Platform::AnalyticsEvent> eventsDuring(Platform::Duration time) {
        Platform::advanceClock(time);
        // Reports pass through the global queue, so the recording is read after that queue has
        // finished its work.
        Platform::waitForGlobalQueue();
        return Platform::takeRecordedEvents().analytics;
    }

    // The numbers of all events; the dimensions are strings.
    static Numbers numbersDuring(Platform::Duration time) {
        Numbers numbers;
        for (const Platform::AnalyticsEvent& event : eventsDuring(time)) {
            for (const auto& [key, value] : event.payload->entries) {
                // Strings are skipped and all events share one map, so a key that occurs in two
                // events keeps the later number.
                if (!value.asString()) numbers[key] = *value.asInteger();
            }
        }
        return numbers;
    }

    // Telemetry is given a plain pointer to the connection, so the connection is declared first
    // and destroyed last.
    Ref<HxConnection> connection;
    ZVKATelemetry telemetry;
};

TEST_F(Telemetry, OnlyApplicationsAreReported) {
    Platform::settings().mainBundle.path = "/usr/bin";
    start();
    telemetry.count(TelemetryCount::SparseTexture);
    EXPECT_FALSE(telemetry.isEnabled());
    EXPECT_THAT(eventsDuring(1h), IsEmpty());
}

TEST_F(Telemetry, FeaturesAreReportedOnceAndCountsSinceTheLastReport) {
    start();
    // A client mask of zero stands for the application itself. Without it the features and texture
    // counts below would be held back.
    telemetry.recordClients(0);
    telemetry.record({TelemetryFeature::Render, TelemetryFeature::ASTCHDR, TelemetryFeature::SeparateCompile});
    telemetry.record(TelemetryFeature::Compute, false);
    telemetry.count(TelemetryTexture::Unorm8x4);
    telemetry.count(TelemetryTexture::Unreported);
    telemetry.count(TelemetryCount::FastClearRenderReplacement, 3);
    telemetry.raise(TelemetryMax::ConcurrentComputeDispatchCount, 9);
    // The maximum stays at 9, since a smaller value does not lower it.
    telemetry.raise(TelemetryMax::ConcurrentComputeDispatchCount, 4);
    telemetry.commandQueueCreated();
    EXPECT_EQ(telemetry.usage().words[0] & 1, 1u);
    EXPECT_EQ(numbersDuring(60s), (Numbers{{"Render", 1},
                                           {"ASTCHDR", 1},
                                           {"", 1},
                                           {"4x8UN", 1},
                                           {"FastClearRenderReplacementCount", 3},
                                           {"MaxConcurrentComputeDispatchCount", 9},
                                           {"CommandQueuesInFlight", 1}}));

    // Render was in the first report and does not come again, while UntrackedResource is new. The
    // queue count is a current level, so its fall from 1 to 0 is reported as 0.
    telemetry.record({TelemetryFeature::Render, TelemetryFeature::UntrackedResource});
    telemetry.commandQueueDestroyed();
    EXPECT_EQ(numbersDuring(120s), (Numbers{{"UntrackedResource", 1}, {"CommandQueuesInFlight", 0}}));
    EXPECT_THAT(eventsDuring(1h), IsEmpty());
}

TEST_F(Telemetry, WhatFrameworksUseIsHeldBackUntilTheApplicationCommits) {
    start();
    EXPECT_EQ(ZVKATelemetry::clientMaskForLabel("my queue"), 0u);
    telemetry.recordClients(ZVKATelemetry::clientMaskForLabel("com.orvane.video"));
    telemetry.record(TelemetryFeature::Blit);
    telemetry.count(TelemetryTexture::BC7);
    // Counts of this kind are not held back: the first report carries it without Blit or BC7,
    // which follow in the next one, once the application has committed.
    telemetry.count(TelemetryCount::ClearColorOther);

    const std::vector<Platform::AnalyticsEvent> events = eventsDuring(60s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload->entries, (TelemetryPayload{{"ClearColorOtherCount", 1},
                                                            {"BundleIdentifier", "com.acme.game"},
                                                            {"BundleVersion", "42"},
                                                            {"SDK", "1703936"},
                                                            {"SOC", "Kalder 60"}}));
    telemetry.recordClients(0);
    EXPECT_EQ(numbersDuring(120s), (Numbers{{"Blit", 1}, {"BC7", 1}}));
}

TEST_F(Telemetry, ReportsComeLessAndLessOftenUntilDisabled) {
    start();
    // The interval doubles from 60 s to 7680 s and then stays there. Stopping one second short and
    // then advancing one more pins the report to the exact second; the count in each round gives
    // it something to report.
    for (const int interval : {60, 120, 240, 480, 960, 1920, 3840, 7680, 7680}) {
        telemetry.count(TelemetryCount::SparseTexture);
        EXPECT_THAT(eventsDuring(std::chrono::seconds(interval - 1)), IsEmpty()) << interval;
        EXPECT_EQ(eventsDuring(1s).size(), 1u) << interval;
    }
    telemetry.count(TelemetryCount::SparseTexture);
    // The count made just before is dropped as well, not sent as a last report.
    telemetry.disableTelemetry();
    EXPECT_FALSE(telemetry.isEnabled());
    EXPECT_THAT(eventsDuring(10h), IsEmpty());
}

TEST_F(Telemetry, KernelStatisticsAreSampledUnlessTheCallFails) {
    HxAccelerator accelerator{.poolStatistics = {1, 2, 3, 4}};
    // The index picks the reported name: entry 10 comes out as SWWATLBIASIDBucket1 and entry 53 as
    // UATUnmapUnmarkedBucket8.
    accelerator.translationStatistics[10] = 5;
    accelerator.translationStatistics[53] = 6;
    start(accelerator);
    telemetry.recordClients(0);
    EXPECT_EQ(numbersDuring(60s), (Numbers{{"MaxRenderUMAPoolSize", 1},
                                           {"MaxRenderUMAPoolRequest", 2},
                                           {"MaxComputeUMAPoolSize", 3},
                                           {"MaxComputeUMAPoolRequest", 4},
                                           {"SWWATLBIASIDBucket1", 5},
                                           {"UATUnmapUnmarkedBucket8", 6}}));
    // With the statistics call failing there is nothing else to report, so the whole event is left
    // out at the next interval.
    HxKernel::shared().failMethod(271, kHxError);
    EXPECT_THAT(eventsDuring(120s), IsEmpty());
}

TEST_F(Telemetry, TenCommandQueuesReportTheirBacktraceOnceEach) {
    start();
    std::vector<size_t> reports;
    // The eleventh queue is one past the limit. In the first ten, the second reportOnce adds
    // nothing, so each gives one event.
    for (int queue = 0; queue < 11; ++queue) {
        CommandQueueBacktrace backtrace;
        backtrace.capture();
        backtrace.reportOnce(telemetry);
        backtrace.reportOnce(telemetry);
        // Advancing by nothing keeps periodic reports out of the count and still waits for the
        // queue.
        const std::vector<Platform::AnalyticsEvent> events = eventsDuring(0s);
        reports.push_back(events.size());
        if (events.empty()) continue;
        EXPECT_THAT(*events[0].payload->get("Frameworks").asString(), testing::HasSubstr("Direct"));
    }
    EXPECT_THAT(reports, ElementsAre(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0));
}

TEST(TelemetryBacktraces, NameEachInterestingImageOnce) {
    // The driver's own image and "Kervo" are left out by their whole names, so "Kervo2" stays. The
    // repeated libengine.so is listed once, at its first place.
    std::vector<std::string> images{"ZVKNuvraW9X", "libengine.so", "Kervo", "Kervo2", "libengine.so", "Direct"};
    EXPECT_EQ(reportedFrameworks(images), "libengine.so,Kervo2,Direct");
    // This one image empties the whole answer, including the names that were reported before.
    images.push_back("libGLESv2.so.2");
    EXPECT_EQ(reportedFrameworks(images), "");
}

}  // namespace
}  // namespace ZVK
