/*
 * Checks how a device class is found by name, how failed creation and misuse are reported, and how
 * pipeline statistics are gathered. The lookup is tried first with a class registered in the
 * process and then against a bundle directory built up step by step, so the order of the file
 * operations decides which refusal is expected. Events and statistics are switched on through free
 * functions, and the tests take the collected results out again.
 */
#include "runtime/device_registry.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "base/events.h"
#include "runtime/failure.h"
#include "runtime/statistics.h"
#include "testing/device_fixture.h"

namespace {

using testing::HasSubstr;
using Runtime = Testing::DeviceFixture;

TEST_F(Runtime, RegisteredClassNeedsNoBundle) {
    const Platform::DeviceFactory factory = [](uint32_t) { return Ref<NVXDevice>(); };
    {
        // The registration lasts for this block only; its end must withdraw the name, which the
        // lookup after the block confirms.
        const Platform::DeviceClassRegistration registration("TestDevice", factory);
        // The path does not exist, so this factory can only come from the registration.
        EXPECT_EQ(Platform::loadDeviceClass("TestDevice", "/nowhere", nullptr), factory);
    }
    EXPECT_EQ(Platform::findDeviceClass("TestDevice"), nullptr);
}

TEST_F(Runtime, SaysWhyABundleGivesNoClass) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path bundle = testing::TempDir() + "bundle" + std::to_string(getpid());
    const std::filesystem::path module = bundle / "ZVKNuvraW9X";
    // The error starts empty on each call, so one left by an earlier refusal cannot satisfy the
    // checks. A failed ASSERT_TRUE leaves only this lambda, not the test.
    const auto expectRefusal = [&](NVXDeviceError code, const std::string& text) {
        Ref<NVXError> error;
        EXPECT_EQ(Platform::loadDeviceClass("TestDevice", bundle, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), rawValue(code));
        EXPECT_THAT(error->localizedDescription(), HasSubstr(text));
    };

    expectRefusal(NVXDeviceError::DriverNotLoaded, module);

    std::filesystem::create_directories(bundle);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load is tried.
    std::ofstream(module) << "not a module";
    expectRefusal(NVXDeviceError::DriverNotLoaded, module);

    // The runtime's own library loads, and registers nothing.
    std::filesystem::remove(module);
    // Creating a link fails if the name is taken, hence the removal before it. The library is
    // looked for beside the driver bundle: only the last path component is replaced.
    std::filesystem::create_symlink(std::filesystem::path(Platform::driverBundlePath()).replace_filename("libnuvra.so"),
                                    module);
    expectRefusal(NVXDeviceError::NoDeviceClass, "TestDevice");
    // This deletes the link itself and does not follow it to the library.
    std::filesystem::remove_all(bundle);
}

TEST_F(Runtime, FailedInitialisationGivesAnErrorAndNoDevice) {
    failKernelCall(1);
    Ref<NVXError> error;
    EXPECT_FALSE(NVXCreateDevice(NVXFamilyMember::W9E, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), rawValue(NVXDeviceError::CreationFailed));
    EXPECT_THAT(error->localizedDescription(), HasSubstr("ZVKW9EDevice"));
}

TEST_F(Runtime, MisuseIsReportedAndSurvived) {
    testing::internal::CaptureStderr();
    // A report is one line of place, number and text, and control returns to the caller.
    NVXReportFailure("commit", 12, "twice");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "commit:12: API misuse: twice\n");

    // While events are recorded, a report can be read back as a structure instead of being parsed
    // from text.
    Platform::startRecordingEvents();
    NVXReportFailure("commit", 13, "thrice");
    EXPECT_THAT(Platform::takeRecordedEvents().failureReports,
                testing::ElementsAre(testing::FieldsAre("commit", 13u, "thrice")));
}

TEST(RuntimeDeathTest, FailedAssertionEndsTheProcess) {
    // The statement runs in a child process, so the abort does not end the test run.
    EXPECT_DEATH(NVXReleaseAssertionFailure("draw", 7, "count > 0"), "draw:7: assertion failed: count > 0");
}

TEST_F(Runtime, CollectsPipelineStatisticsOnlyWhenAsked) {
    const auto statistics = makeRef<NVXDictionary>();
    // Statistics are still disabled here, so this render entry must not show up in the result.
    _NVXAddCompilePipelinePerformanceStatistics(statistics, NVXCompileTimeStatisticsKeyPipelinesRender);
    NVXSetCompilePerformanceStatisticsEnabled(true);
    _NVXAddCompilePipelinePerformanceStatistics(statistics, NVXCompileTimeStatisticsKeyPipelinesCompute);
    // Adding the same dictionary twice must give two items, since entries are appended under their
    // key and not merged.
    _NVXAddCompilePipelinePerformanceStatistics(statistics, NVXCompileTimeStatisticsKeyPipelinesCompute);

    const Ref<NVXDictionary> collected = NVXTakeCompilePerformanceStatistics();
    ASSERT_EQ(collected->entries.size(), 1u);
    EXPECT_EQ(collected->get(NVXCompileTimeStatisticsKeyPipelinesCompute).asArray()->items.size(), 2u);
    EXPECT_TRUE(NVXTakeCompilePerformanceStatistics()->entries.empty());
}

}  // namespace
