#include "testing/device_harness.h"

#include <gmock/gmock.h>

#include "base/settings.h"
#include "tests/platform/runtime/plain_buffer.h"

namespace {

using Testing::DeviceHarness;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

TEST(DeviceHarness, LeavesAFreshPlatformBehind) {
    DeviceHarness harness;
    Platform::settings().internalBuild = true;
    harness.shrinkResourceList(4);
    harness.holdCompiler();
    EXPECT_TRUE(newBuffer(harness.device(), 1 << 20));
    harness.failAllocation(1);
    EXPECT_FALSE(newBuffer(harness.device(), 1 << 20));

    EXPECT_THAT(harness.finish(), IsEmpty());
    EXPECT_FALSE(Platform::settings().internalBuild);
    EXPECT_EQ(harness.kernel().resourceListCapacity(), HxKernel::kDefaultResourceListCapacity);
}

TEST(DeviceHarness, NoticesWhatRemains) {
    DeviceHarness harness;
    const Ref<NVXBuffer> kept = newBuffer(harness.device(), 1 << 20);
    EXPECT_THAT(harness.finish(), ElementsAre(HasSubstr("device is still alive"), HasSubstr("allocations remain")));
}

TEST(DeviceHarness, ChecksEverySubmission) {
    DeviceHarness harness;
    HxSubmission cut;
    cut.commands.resize(4);
    cut.segments.push_back({.offset = 0, .size = 4});
    harness.kernel().submissionObserver()(cut);

    const Testing::Submission submission = harness.takeSubmission();
    ASSERT_THAT(submission.problems, testing::Not(IsEmpty()));
    EXPECT_THROW(harness.takeSubmission(), std::runtime_error);
    EXPECT_EQ(harness.finish(), submission.problems);
}

}  // namespace
