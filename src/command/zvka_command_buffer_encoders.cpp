// How the classic command buffer creates encoders, ends the parked ones and coalesces new passes into them.
#include <nuvra/acceleration_structure.h>

#include <algorithm>
#include <iterator>

#include "base/settings.h"
#include "base/state.h"
#include "command/zvka_command_buffer.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "runtime/acceleration_structure_encoder.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

// Each decision reads its preferences once in a process, when it is first made.
struct BlitCoalescingPreference {
    // Either preference alone turns blit coalescing off. Both stand beside the device's own
    // switches, which the coalescing test reads separately.
    const bool isDisabled = ZVKW9XFamilyCommandBuffer::isBlitEncoderCoalescingDisabled() ||
                            ZVKW9XFamilyCommandBuffer::isEncoderCoalescingDisabled();
};
struct ComputeCoalescingPreference {
    const bool isDisabled = ZVKW9XFamilyCommandBuffer::isComputeEncoderCoalescingDisabled() ||
                            ZVKW9XFamilyCommandBuffer::isEncoderCoalescingDisabled();
};

// An unset preference counts as false, so coalescing stays on unless it is turned off explicitly.
bool isPreferenceSet(std::string_view key) { return Platform::booleanPreference(key).value_or(false); }

// Runs after every coalescing test has passed, and marks the border between the parked pass and
// the next one inside a single encoder. Only a concurrent parked encoder gets a barrier: its
// dispatches may overlap, so without one the new pass could run alongside the work before it.
void separateCoalescedPasses(ParkableComputeEncoder& parked, const EncoderComputeServiceConfigA& next) {
    if (parked.isConcurrent()) {
        parked.insertBarrierForCoalescing();
        parked.resetDistributionMode();
        // A serial next pass with a substream count of 0 skips the merge; a concurrent one takes
        // it.
        if (next.concurrentDispatch || next.substreamCount >= 2) parked.mergeCoalescingResourceTracker();
    }
    parked.continueWithDispatchType(next.concurrentDispatch);
}

}  // namespace

// Checks

void ZVKW9XFamilyCommandBuffer::checkNoEncoderIsOpen(std::string_view call, unsigned line) const {
    // Gives the caller no result. What follows must still cope with an open encoder, as
    // `commitEncoder` and the compute coalescing test do by asking again.
    if (!currentCommandEncoder()) return;
    NVXReportFailure(call, line, "A command encoder is already encoding to this command buffer");
}

// The two tests are separate, so one call can report both a device without sampling and an encoder
// that is still open.
void ZVKW9XFamilyCommandBuffer::checkSampledEncoder(const char* notEnabledMessage, std::string_view call,
                                                    unsigned line) const {
    if (!core().shaderSampleBuffer().isSamplingEnabled()) NVXReportFailure(call, line, notEnabledMessage);
    if (currentCommandEncoder()) {
        NVXReportFailure(call, line, "Already have uncommitted context");
    }
}

// Parked encoders

void ZVKW9XFamilyCommandBuffer::finishEncodedWork(std::string_view call, unsigned line) {
    // The way in for passes that have no coalescing path, such as resource state, parallel render
    // and acceleration structure passes.
    checkNoEncoderIsOpen(call, line);
    commitEncoder();
}

// Ends what is parked, then places the work that was waiting behind it. Each encoder is moved into
// a local first, so the command buffer no longer holds it as parked while it ends. With nothing
// parked or waiting, the call changes nothing.
void ZVKW9XFamilyCommandBuffer::commitEncoder() {
    if (const auto blit = std::move(_previousBlitCommandEncoder)) blit->deferredEndEncoding();
    if (const auto compute = std::move(_previousComputeCommandEncoder)) compute->deferredEndEncoding();
    // No following pass is known here. A render pass that wants a say in the parked one's stores
    // has to end it beforehand with its own descriptor; this call then finds nothing parked.
    endParkedRenderEncoder(nullptr);
    // Records held for an open encoder stay back while it is open. Otherwise they join the waiting
    // list before it is placed, so that they go out in this same call.
    if (!currentCommandEncoder()) placeRecordsOfTheOpenEncoder();
    placeWaitingWork();
}

// The next pass's descriptor goes along so that the parked pass can settle the stores it left
// open. Null means that no next pass may decide them.
void ZVKW9XFamilyCommandBuffer::endParkedRenderEncoder(const NVXRenderPassDescriptor* nextPass) {
    if (const auto render = std::move(_previousRenderCommandEncoder)) render->deferredEndEncoding(nextPass);
}

// Only misuse leaves anything to end or to wait for: the parallel encoder ended the parked encoders when it was made,
// and nothing may be made beside it. Records asked for while the pass was open follow its commands.
void ZVKW9XFamilyCommandBuffer::placeParallelPassCommands(std::vector<Ref<KervoNuvraCommandBufferStorage>> subs) {
    // The list is placed from front to back, so the order of these appends is the order in the
    // command buffer. Commands A and B with one held record R, and nothing waiting before, go out
    // as A, B, R.
    std::ranges::move(subs, std::back_inserter(_waitingWork));
    placeRecordsOfTheOpenEncoder();
    commitEncoder();
}

void ZVKW9XFamilyCommandBuffer::placeRecordsOfTheOpenEncoder() {
    // The exchange leaves an empty list behind, so a record is handed on once and cannot be placed
    // a second time.
    std::ranges::move(std::exchange(_recordsAfterOpenEncoder, {}), std::back_inserter(_waitingWork));
}

// Counts the records still held for an open encoder too, not just the work that is ready to be
// placed.
bool ZVKW9XFamilyCommandBuffer::hasWaitingWork() const {
    return !_waitingWork.empty() || !_recordsAfterOpenEncoder.empty();
}

// Looks for the commands of parallel passes alone. A list that holds nothing but kernel records
// gives false, and so does an empty one.
bool ZVKW9XFamilyCommandBuffer::hasWaitingCommands() const {
    return std::ranges::any_of(_waitingWork, [](const WaitingWork& work) {
        return std::holds_alternative<Ref<KervoNuvraCommandBufferStorage>>(work);
    });
}

void ZVKW9XFamilyCommandBuffer::placeWaitingWork() {
    // Placed in an open command, they would lie inside it.
    if (commandBufferStorage()->currentSegment()) return;
    // The list is emptied before the loop starts, so work added during placement lands in the
    // fresh list and does not disturb the iteration. When the test above returns early, the list
    // is left whole and a later call places it.
    for (const WaitingWork& work : std::exchange(_waitingWork, {})) {
        if (const auto* sub = std::get_if<Ref<KervoNuvraCommandBufferStorage>>(&work)) {
            copyParallelPassCommands(*this, **sub);
        } else {
            placeKernelRecord(std::get<std::vector<uint8_t>>(work));
        }
    }
}

bool ZVKW9XFamilyCommandBuffer::isComputeEncoderCoalescingDisabled() {
    return isPreferenceSet("disableComputeEncoderCoalescing");
}

bool ZVKW9XFamilyCommandBuffer::isBlitEncoderCoalescingDisabled() {
    return isPreferenceSet("disableBlitEncoderCoalescing");
}

bool ZVKW9XFamilyCommandBuffer::isEncoderCoalescingDisabled() { return isPreferenceSet("disableEncoderCoalescing"); }

// Blit

bool ZVKW9XFamilyCommandBuffer::tryCoalescingPreviousBlitCommandEncoder(const NVXBlitPassDescriptor* descriptor) {
    // All the tests come before the one change, `continueWith`. A false result therefore leaves
    // the parked encoder's sampling as it was, and the caller can end that encoder in the normal
    // way.
    if (Platform::state<BlitCoalescingPreference>().isDisabled) return false;
    // Waiting work was asked for after the parked blit. Going on with that encoder would put the
    // new commands ahead of it.
    if (hasWaitingWork()) return false;
    // Only a look: the member keeps ownership, and the caller takes the encoder out once the
    // answer is true.
    ParkableBlitEncoder* const parked = _previousBlitCommandEncoder.get();
    if (!parked || !parked->hasImplementation()) return false;

    const auto sampling = BlitCounterSamplingContextGen1::of(descriptor);
    // These switches belong to the device, whereas the preference above holds for the whole
    // process. Either source can forbid coalescing.
    const DeviceSwitches& switches = core().switches();
    if (switches.disableBlitEncoderCoalescing || switches.disableEncoderCoalescing) return false;
    // Blits have no progress markers, so the status of coalesced ones could not be told apart.
    if (reportsExecutionStatus() || parked->hasUpdatedFence()) return false;
    if (!parked->counterSampling().canContinueWith(sampling)) return false;

    parked->counterSampling().continueWith(sampling);
    return true;
}

Ref<NVXBlitCommandEncoder> ZVKW9XFamilyCommandBuffer::blitCommandEncoderCommon(const NVXBlitPassDescriptor* descriptor,
                                                                               std::string_view call, unsigned line) {
    checkNoEncoderIsOpen(call, line);
    if (tryCoalescingPreviousBlitCommandEncoder(descriptor)) {
        // Must leave the member before it is handed out, or the next `commitEncoder` would end an
        // encoder that is in use.
        Ref<ParkableBlitEncoder> encoder = std::move(_previousBlitCommandEncoder);
        encoder->reInitWithCommandBuffer(*this);
        return encoder;
    }
    // Parked encoders end and waiting work goes in before the new encoder is made, which keeps the
    // commands in the order they were asked for.
    commitEncoder();
    return newBlitEncoder(*this, descriptor);
}

Ref<NVXResourceStateCommandEncoder> ZVKW9XFamilyCommandBuffer::resourceStateCommandEncoder() {
    finishEncodedWork();
    return newResourceStateEncoder(*this, nullptr);
}

Ref<NVXResourceStateCommandEncoder> ZVKW9XFamilyCommandBuffer::resourceStateCommandEncoderWithDescriptor(
    const NVXResourceStatePassDescriptor& descriptor) {
    finishEncodedWork();
    return newResourceStateEncoder(*this, &descriptor);
}

// Compute

EncoderComputeServiceConfigA ZVKW9XFamilyCommandBuffer::computeConfig(NVXDispatchType type, uint32_t substreamCount) {
    // Set as soon as a config is made, so it also holds when the pass then continues a parked
    // encoder.
    _impl->computeEncoderUsed = true;
    // With the compatibility flag set, a request for concurrent dispatch becomes a serial config,
    // and a coalesced pass then continues as serial too.
    return {.concurrentDispatch =
                type == NVXDispatchType::Concurrent && !core().has(CreationFlag::CompatConcurrentDispatch),
            .priority = _impl->creationPriority,
            .substreamCount = substreamCount,
            .protectionOptions = static_cast<uint32_t>(protectionOptions())};
}

EncoderComputeServiceConfigA ZVKW9XFamilyCommandBuffer::computeConfig(const NVXComputePassDescriptor& descriptor) {
    EncoderComputeServiceConfigA config = computeConfig(descriptor.dispatchType, descriptor.substreamCount);
    // The config keeps a pointer and not a copy, so it must not outlive the caller's descriptor.
    // The methods here pass it on within the same call.
    config.descriptor = &descriptor;
    config.allowCoalescing = descriptor.allowCommandEncoderCoalescing;
    return config;
}

// A true result means the parked encoder has already been changed: the new sampling is joined and
// any barrier is in. The caller must then go on with `continueParkedComputeEncoder` and not start
// a new encoder. A false result comes before either change.
bool ZVKW9XFamilyCommandBuffer::tryCoalescingPreviousComputeCommandEncoderWithConfig(
    const EncoderComputeServiceConfigA& config, ComputeEncoderClass nextEncoderClass, std::string_view call,
    unsigned line) {
    checkNoEncoderIsOpen(call, line);
    // A parked encoder goes on only when no other encoder is open.
    if (currentCommandEncoder()) return false;
    ParkableComputeEncoder* const parked = _previousComputeCommandEncoder.get();
    // Plain and sampled encoders never continue each other: a plain pass after a parked sampled
    // one ends it and starts afresh.
    if (!parked || parked->encoderClass() != nextEncoderClass) return false;
    if (hasWaitingWork()) return false;

    const auto sampling = ComputeCounterSamplingContextGen1::of(config.descriptor);
    if (Platform::state<ComputeCoalescingPreference>().isDisabled) return false;
    // Together with the next test, this lets a pass continue only when both substream counts are
    // 0.
    if (parked->hasUpdatedFence() || parked->substreamCount() != 0) return false;
    // A pass keeps the substream count that it began with: one without substreams would drop the new encoder's
    // selections, signals and waits, and with them the order that its waits give.
    if (config.substreamCount != 0) return false;
    if (!parked->counterSampling().canContinueWith(sampling)) return false;
    const DeviceSwitches& switches = core().switches();
    if (switches.disableComputeEncoderCoalescing || switches.disableEncoderCoalescing) return false;
    if (!config.allowCoalescing) return false;

    // Sampling is joined first, while the parked pass is still the latest; the barrier and the new
    // dispatch type follow.
    parked->counterSampling().continueWith(sampling);
    separateCoalescedPasses(*parked, config);
    return true;
}

// While it is open it owns the command buffer, which therefore lets go of it until it parks itself again.
Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::continueParkedComputeEncoder(NVXProgramInfoBuffer ring) {
    Ref<ParkableComputeEncoder> encoder = std::move(_previousComputeCommandEncoder);
    // A plain encoder gets an empty ring here. A sampled one gets the ring of the new pass, which
    // may differ from the one it was parked with.
    encoder->reInitWithCommandBuffer(*this, ring);
    return encoder;
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::computeCommandEncoderWithConfig(
    const EncoderComputeServiceConfigA& config, std::string_view call, unsigned line) {
    if (tryCoalescingPreviousComputeCommandEncoderWithConfig(config, ComputeEncoderClass::Plain, call, line)) {
        return continueParkedComputeEncoder({});
    }
    commitEncoder();
    return newComputeEncoder(*this, config);
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::sampledComputeCommandEncoderWithConfig(
    EncoderComputeServiceConfigA config, NVXProgramInfoBuffer ring, std::string_view call, unsigned line) {
    checkSampledEncoder("Sampling not enabled on ComputeCommand.device", call, line);
    // The config is taken by value so that these settings of the command buffer can be added
    // without touching the caller's copy.
    config.captureProgramAddressTable = _captureProgramAddressTable;
    config.sampledEncoder = true;
    config.cloneIntersectionFunctionTablesPerDispatch = _cloneIntersectionFunctionTablesPerDispatch;
    if (tryCoalescingPreviousComputeCommandEncoderWithConfig(config, ComputeEncoderClass::Sampled, call, line)) {
        return continueParkedComputeEncoder(ring);
    }
    commitEncoder();
    return newSampledComputeEncoder(*this, config, ring);
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::computeCommandEncoderWithDispatchType(
    NVXDispatchType type, uint32_t substreamCount) {
    // `__func__` is passed from here so that a failure report names the public method and not the
    // shared helper.
    return computeCommandEncoderWithConfig(computeConfig(type, substreamCount), __func__);
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::computeCommandEncoderWithDescriptor(
    const NVXComputePassDescriptor& descriptor) {
    return computeCommandEncoderWithConfig(computeConfig(descriptor), __func__);
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::sampledComputeCommandEncoderWithProgramInfoBuffer(
    NVXProgramInfoBuffer ring) {
    EncoderComputeServiceConfigA config = computeConfig(NVXDispatchType::Serial, 0);
    // Forces the coalescing test to fail, so each call ends the parked encoders and makes a new
    // encoder with the given ring.
    config.allowCoalescing = false;
    return sampledComputeCommandEncoderWithConfig(config, ring, __func__);
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::sampledComputeCommandEncoderWithDispatchType(
    NVXDispatchType type, NVXProgramInfoBuffer ring) {
    return sampledComputeCommandEncoderWithConfig(computeConfig(type, 0), ring, __func__);
}

Ref<NVXComputeCommandEncoder> ZVKW9XFamilyCommandBuffer::sampledComputeCommandEncoderWithDescriptor(
    const NVXComputePassDescriptor& descriptor, NVXProgramInfoBuffer ring) {
    return sampledComputeCommandEncoderWithConfig(computeConfig(descriptor), ring, __func__);
}

// Render

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyCommandBuffer::renderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor) {
    checkNoEncoderIsOpen();
    // Waiting work goes in between the parked pass and this one. Kernel records read no attachment, so this pass still
    // decides the parked one's open stores; a parallel pass's commands would come between, and then it decides nothing.
    endParkedRenderEncoder(hasWaitingCommands() ? nullptr : &descriptor);
    // The parked render encoder is gone by now, so the null pass inside this call cannot undo the
    // choice made above. What remains is to end the blit and compute encoders and place the
    // waiting work.
    commitEncoder();
    return newRenderEncoder(*this, descriptor, {});
}

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyCommandBuffer::subRenderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor, SubRenderPass part) {
    // Ends a parked render pass without naming a next one, so a partial pass does not decide the
    // open stores of the pass before it.
    finishEncodedWork();
    return newRenderEncoder(*this, descriptor, part);
}

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyCommandBuffer::sampledRenderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor, NVXProgramInfoBuffer ring) {
    // An empty part stands for a whole pass, as in the unsampled version.
    return sampledSubRenderCommandEncoderWithDescriptor(descriptor, {}, ring, __func__);
}

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyCommandBuffer::sampledSubRenderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor, SubRenderPass part, NVXProgramInfoBuffer ring, std::string_view call,
    unsigned line) {
    checkSampledEncoder("Sampling not enabled on RenderCommand.device", call, line);
    commitEncoder();
    return newSampledRenderEncoder(*this, descriptor, part, ring);
}

Ref<NVXParallelRenderCommandEncoder> ZVKW9XFamilyCommandBuffer::parallelRenderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor) {
    // The parked encoders must end before the parallel encoder exists: `placeParallelPassCommands`
    // counts on finding none when the pass is over.
    finishEncodedWork();
    return newParallelRenderEncoder(*this, descriptor);
}

// Acceleration structures

Ref<NVXAccelerationStructureCommandEncoder> ZVKW9XFamilyCommandBuffer::accelerationStructureCommandEncoder() {
    return _accelerationStructureCommandEncoderWithDescriptor(nullptr, __func__);
}

Ref<NVXAccelerationStructureCommandEncoder>
ZVKW9XFamilyCommandBuffer::accelerationStructureCommandEncoderWithDescriptor(
    const NVXAccelerationStructurePassDescriptor& descriptor) {
    return _accelerationStructureCommandEncoderWithDescriptor(&descriptor, __func__);
}

Ref<NVXAccelerationStructureCommandEncoder>
ZVKW9XFamilyCommandBuffer::_accelerationStructureCommandEncoderWithDescriptor(
    const NVXAccelerationStructurePassDescriptor* descriptor, std::string_view call, unsigned line) {
    // Set before the choice below, so the use is counted whichever encoder is returned.
    _impl->telemetryUsage.set(TelemetryFeature::AccelerationStructure);
    // A device that leaves acceleration structures to the runtime takes the runtime's own encoder.
    if (!device()->capabilities().buildBVHForRIA) return NVXNewAccelerationStructureCommandEncoder(*this, descriptor);
    // Reached only for the GPU builder, which begins its own work in this command buffer and needs
    // the earlier work to be in first.
    finishEncodedWork(call, line);
    return newRayTracingGPUBuilder(*this, descriptor);
}
