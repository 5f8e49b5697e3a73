#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nuvra/device.h>

#include "base/clock.h"
#include "compiler/reply_builder.h"
#include "kernel/kernel.h"
#include "runtime/compiler_control.h"
#include "testing/submission.h"

namespace Testing {

// A fresh platform with a device on it, the controls that make that device's life hard, and a check of every
// submission. A process has one harness at a time. Tests use it through `DeviceFixture`.
class DeviceHarness {
public:
    DeviceHarness();
    ~DeviceHarness();

    // Made at first use, so that settings and faults can be arranged before. Throws when it cannot be made.
    NVXDevice& device();
    // Makes the device that `device` gives from now on. Null when that fails.
    NVXDevice* createDevice(NVXFamilyMember = NVXFamilyMember::W9A, Ref<NVXError>* error = nullptr);
    // Lets go of the device once background work has ended. It goes now unless one of its objects is still alive.
    void releaseDevice();

    static HxKernel& kernel() { return HxKernel::shared(); }
    static Platform::CompilerControl& compiler() { return Platform::CompilerControl::shared(); }

    // For the commands begun from now on.
    static void shrinkResourceList(uint32_t entries) { kernel().setResourceListCapacity(entries); }
    // The n-th and the `count` - 1 after it; 1 is the next.
    static void failAllocation(uint64_t nth, uint64_t count = 1) { kernel().failAllocation(nth, count); }
    static void failPooledBuffer(uint64_t nth, uint64_t count = 1) { kernel().failPooledBuffer(nth, count); }
    // Of one class of the pools alone, by its index in the command buffer's records: a buffer refused, or handed over
    // nearly full, when a command of the encoder made next begins or when that pool next grows.
    static void failPoolClassBuffer(uint32_t poolClass, uint64_t nth, uint64_t count = 1) {
        kernel().failPoolClassBuffer(poolClass, nth, count);
    }
    static void narrowPoolClassBuffer(uint32_t poolClass, uint64_t bytesFree) {
        kernel().narrowPoolClassBuffer(poolClass, bytesFree);
    }
    static void failKernelCall(uint64_t nth, HxReturn result = kHxError) { kernel().failCall(nth, result); }
    // A sweep of pressure: settings 0 to 63 shrink the resource list to 1 to 64 entries; 64 to 79 keep 64 entries and
    // refuse the first to the sixteenth pool buffer from now on.
    static constexpr uint32_t kPressureSettings = 80;
    static void applyPressure(uint32_t setting) {
        shrinkResourceList(std::min(setting + 1, 64u));
        if (setting >= 64) failPooledBuffer(setting - 63);
    }

    static void holdCompiler() { compiler().hold(); }
    // From now until the compiler is intercepted again, each compile of the application function described by
    // `function` answers with what the compiler makes of it, changed by `edit`: for what no description can say.
    static void editFunctionReplies(NVXFunctionDescription function,
                                    std::function<void(Platform::CompilerCore::Reply&)> edit);
    // Returns when the held requests, and all that their replies started, have run.
    static void releaseCompiler();

    // The clock is real until the first call, and from then on moves only here. Timers that fall due have run.
    static void advanceClock(Platform::Duration step) { Platform::advanceClock(step); }

    // What the kernel has received since the last call, decoded, oldest first.
    std::vector<Submission> takeSubmissions();
    // Like that, for the one submission that is expected. Throws when there are more, or none.
    Submission takeSubmission();
    // The decoder's findings so far, for a test that provokes them. They no longer count against it.
    std::vector<std::string> takeProblems();

    // Releases everything and says what was wrong: faulty submissions, a device or GPU memory that remains.
    std::vector<std::string> finish();

private:
    void record(const HxSubmission&);

    Ref<NVXDevice> _device;
    std::vector<Weak<NVXDevice>> _createdDevices;
    bool _finished = false;

    std::mutex _lock;  // any thread may commit
    std::vector<Submission> _submissions;
    std::vector<std::string> _problems;
};

}  // namespace Testing
