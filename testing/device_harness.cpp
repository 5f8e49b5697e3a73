/*
 * Sets up a platform for one test, collects what the kernel receives, and reports at teardown what
 * went wrong or was left behind. The kernel's observer passes each raw submission to `record`,
 * which decodes it and files the result and its problems under `_lock`; the take methods empty
 * those lists. One device at a time is held strongly, while weak references to all that were made
 * let `finish` see whether one outlived its release.
 */
#include "testing/device_harness.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nuvra/error.h>

#include "base/queue.h"
#include "base/state.h"
#include "compiler/compiler_core.h"
#include "compiler/key_data.h"

namespace Testing {

DeviceHarness::DeviceHarness() {
    Platform::resetState();
    // The observer holds a bare `this`, so it must be removed before the harness goes. `finish`
    // does that, and the destructor runs `finish`.
    kernel().setSubmissionObserver([this](const HxSubmission& submission) { record(submission); });
}

DeviceHarness::~DeviceHarness() { finish(); }

NVXDevice& DeviceHarness::device() {
    Ref<NVXError> error;
    if (!_device && !createDevice(NVXFamilyMember::W9A, &error))
        throw std::runtime_error(error ? error->localizedDescription() : "no device could be made");
    return *_device;
}

NVXDevice* DeviceHarness::createDevice(NVXFamilyMember member, Ref<NVXError>* error) {
    _device = NVXCreateDevice(member, error);
    _createdDevices.emplace_back(_device);
    return _device.get();
}

void DeviceHarness::releaseDevice() {
    // The first wait lets work already queued end while the device is still held; the second
    // covers what letting go of it may queue.
    Platform::waitForGlobalQueue();
    _device.reset();
    Platform::waitForGlobalQueue();
}

void DeviceHarness::editFunctionReplies(NVXFunctionDescription function,
                                        std::function<void(Platform::CompilerCore::Reply&)> edit) {
    compiler().intercept([function = std::move(function), edit = std::move(edit)](
                             const Platform::CompilerRequest& request, NVXBinaryRequestReply& answer) {
        if (request.kind != Platform::CompilerRequest::Kind::Function || request.functionName != function.name) return;
        // The key words are laid out again as bytes for the parser: three words make 12 bytes.
        std::vector<uint8_t> key(sizeof(uint32_t) * request.keyWords.size());
        std::memcpy(key.data(), request.keyWords.data(), key.size());
        Platform::CompilerCore::Reply reply =
            Platform::CompilerCore::compileFunction(function, Platform::CompilerCore::KeyData::parse(key).value());
        edit(reply);
        answer.binary = reply.write();
    });
}

void DeviceHarness::releaseCompiler() {
    compiler().release();
    Platform::waitForGlobalQueue();
}

void DeviceHarness::record(const HxSubmission& raw) {
    Submission submission = decodeSubmission(raw);
    std::lock_guard guard(_lock);
    // The problems are copied before the submission is moved from on the next line. Decoding
    // happens before the lock is taken, so other committing threads do not wait for it.
    _problems.insert(_problems.end(), submission.problems.begin(), submission.problems.end());
    _submissions.push_back(std::move(submission));
}

std::vector<Submission> DeviceHarness::takeSubmissions() {
    std::lock_guard guard(_lock);
    return std::exchange(_submissions, {});
}

Submission DeviceHarness::takeSubmission() {
    std::vector<Submission> submissions = takeSubmissions();
    // The list is already empty here, so after a throw the next call counts only newer
    // submissions.
    if (submissions.size() != 1) {
        throw std::runtime_error("expected one submission, got " + std::to_string(submissions.size()));
    }
    return std::move(submissions.front());
}

std::vector<std::string> DeviceHarness::takeProblems() {
    std::lock_guard guard(_lock);
    return std::exchange(_problems, {});
}

std::vector<std::string> DeviceHarness::finish() {
    // An explicit call does the work once; the destructor's later call returns at once with
    // nothing.
    if (std::exchange(_finished, true)) return {};

    failAllocation(0);
    failPooledBuffer(0);
    failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    failKernelCall(0);
    kernel().holdCompletions(false);
    // The compiler goes first, because held replies may still start work that needs the device.
    releaseCompiler();
    releaseDevice();
    compiler().intercept(nullptr);
    kernel().setSubmissionObserver(nullptr);
    takeSubmissions();  // they keep their allocations alive

    std::vector<std::string> problems = takeProblems();
    const bool deviceRemains = std::ranges::any_of(_createdDevices, [](const auto& weak) { return bool(weak.lock()); });
    if (deviceRemains) problems.emplace_back("a device is still alive: one of its objects has not been released");
    if (const size_t count = kernel().liveAllocations()) {
        problems.push_back("GPU allocations remain: " + std::to_string(count));
    }

    // What remains may still use the platform's state.
    if (!deviceRemains) Platform::resetState();
    return problems;
}

}  // namespace Testing
