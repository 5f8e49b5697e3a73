/*
 * Answers the method calls that a client makes on its connection to the GPU driver. Struct calls
 * pass through callMethod, which checks admission, selector and record sizes before it runs a
 * handler under the connection's lock. The one asynchronous method stores a port, handler and
 * context, which postNotification uses later. Fixed facts come from the accelerator description,
 * while performance levels and deadline profiles are kept in the client state.
 */
#include "kernel/connection.h"

#include <algorithm>
#include <cstring>

#include "kernel/allocation.h"
#include "kernel/kernel.h"

namespace {

// Copies the record out, so the input needs no particular alignment and may share its buffer with
// the output. The caller must have checked that the input is large enough, as callMethod does.
template <class Record>
Record read(std::span<const uint8_t> input) {
    Record record;
    std::memcpy(&record, input.data(), sizeof record);
    return record;
}

template <class Record>
HxReturn answer(std::span<uint8_t> output, const Record& record) {
    std::memcpy(output.data(), &record, sizeof record);
    return kHxSuccess;
}

}  // namespace

HxReturn HxConnectCallStructMethod(HxConnection* connection, uint32_t selector, const void* input, size_t inputSize,
                                   void* output, size_t* outputSize) {
    // A null size means no output. The size is only read, so the caller's value stays as it was.
    const size_t outputBytes = outputSize ? *outputSize : 0;
    if (!connection || (inputSize != 0 && !input) || (outputBytes != 0 && !output)) return kHxBadArgument;
    return connection->callMethod(selector, {static_cast<const uint8_t*>(input), inputSize},
                                  {static_cast<uint8_t*>(output), outputBytes});
}

HxReturn HxConnectCallAsyncScalarMethod(HxConnection* connection, uint32_t selector, HxWakePort wakePort,
                                        std::span<const uint64_t> reference) {
    if (!connection) return kHxBadArgument;
    // This path doesn't go through callMethod, so it has to ask for admission itself, and does so
    // before judging the selector or arguments.
    if (const HxReturn result = connection->kernel().admitMethod(selector); result != kHxSuccess) return result;
    if (selector != kHxMethodRegisterNotifications) return kHxUnsupported;
    // The handler and its context travel as integers in the second and third words. The handler
    // must not be null, but the context may be.
    if (!wakePort || reference.size() != 3 || reference[1] == 0) return kHxBadArgument;
    connection->registerForNotifications(*wakePort, reinterpret_cast<HxNotificationHandler>(reference[1]),
                                         reinterpret_cast<void*>(reference[2]));
    return kHxSuccess;
}

HxConnection::HxConnection(HxKernel& kernel, HxAccelerator accelerator)
    : _kernel(&kernel), _accelerator(std::move(accelerator)), _addressSpace(makeRef<HxAddressSpace>(kernel)) {}

HxConnection::~HxConnection() = default;

HxReturn HxConnection::callMethod(uint32_t selector, Input input, Output output) {
    // Sizes must match exactly, which is what lets the handlers read and answer without checks of
    // their own. A new method needs a row here with the sizes of its records.
    static constexpr struct {
        HxMethod selector;
        size_t inputSize, outputSize;
        HxReturn (HxConnection::*run)(Input, Output);
    } kMethods[] = {
        {kHxMethodGPUConfiguration, 0, sizeof(HxGPUConfigurationRecord), &HxConnection::getGPUConfiguration},
        {kHxMethodDriverInfo, 0, sizeof(HxDriverInfoRecord), &HxConnection::getDriverInfo},
        {kHxMethodConsistentPerformanceState, sizeof(HxPerformanceRequest), sizeof(HxPerformanceRequest),
         &HxConnection::controlConsistentState},
        {kHxMethodCreateDeadlineProfile, sizeof(HxDeadlineProfileRecord), sizeof(HxDeadlineProfileRecord),
         &HxConnection::createDeadlineProfile},
        {kHxMethodDestroyDeadlineProfile, sizeof(HxDeadlineProfileRecord), 0, &HxConnection::destroyDeadlineProfile},
        {kHxMethodPerformanceStateAssertion, sizeof(HxPerformanceRequest), sizeof(HxPerformanceRequest),
         &HxConnection::assertPerformanceState},
        {kHxMethodPoolStatistics, 0, sizeof(HxPoolStatisticsRecord), &HxConnection::getPoolStatistics},
        {kHxMethodTranslationStatistics, 0, 432, &HxConnection::getTranslationStatistics},
    };
    if (const HxReturn result = _kernel->admitMethod(selector); result != kHxSuccess) return result;
    for (const auto& method : kMethods) {
        if (method.selector != selector) continue;
        if (input.size() != method.inputSize || output.size() != method.outputSize) return kHxBadArgument;
        // Held while the handler runs. The mutex isn't recursive, so a handler must not call the
        // public methods that lock it, such as clientState.
        std::lock_guard guard(_lock);
        return (this->*method.run)(input, output);
    }
    return kHxUnsupported;
}

HxReturn HxConnection::getGPUConfiguration(Input, Output output) {
    // Fields not named here, including the reserved ones, are zeroed by the initializer, so no
    // stray bytes reach the client.
    return answer(output, HxGPUConfigurationRecord{.coreMask = _accelerator.firstCoreMask,
                                                   .fallbackCoreMask = _accelerator.secondCoreMask,
                                                   .revision = _accelerator.revision,
                                                   .coreCount = _accelerator.coreCount,
                                                   .clusterCount = _accelerator.clusterCount,
                                                   .coresPerCluster = _accelerator.coresPerCluster,
                                                   .coreMasksValid = _accelerator.coreMasksValid});
}

HxReturn HxConnection::getDriverInfo(Input, Output output) {
    // The string's copy adds no terminator. Zeroing the record first and copying at most 223 of
    // the 224 characters guarantees one, and longer text is cut off.
    HxDriverInfoRecord record{};
    _accelerator.kernelFeatures.copy(record.features, sizeof record.features - 1);
    return answer(output, record);
}

// Switches the consistent state, sets its level, or reports on it, depending on the operation. The
// first two echo the request as their answer, and the queries reuse the same eight bytes for
// another layout.
HxReturn HxConnection::controlConsistentState(Input input, Output output) {
    const auto request = read<HxPerformanceRequest>(input);
    switch (request.operation) {
        case HxPerformanceRequest::kSwitch:
            _client.consistentStateEnabled = request.argument != 0;
            return answer(output, request);
        case HxPerformanceRequest::kSetLevel:
            // The level can be set only while the state is switched on. Switching it off later
            // keeps the level.
            if (request.argument >= kHxPerformanceLevelCount || !_client.consistentStateEnabled) return kHxBadArgument;
            _client.consistentLevel = request.argument;
            return answer(output, request);
        case HxPerformanceRequest::kQueryState: {
            const HxPerformanceStateAnswer reply{
                .operation = request.operation,
                .isEnabled = _client.consistentStateEnabled,
                .wasConsistent = _client.wasConsistent,
                .level = _client.assertedLevel.value_or(_client.consistentLevel),
            };
            // The flag is set again only after the answer was built. Following a disturbance, a
            // query with argument 1 therefore still reports 0, and the next one reports 1. A query
            // with argument 0 leaves the flag alone.
            if (request.argument != 0) _client.wasConsistent = true;
            return answer(output, reply);
        }
        case HxPerformanceRequest::kQueryMappingTable: {
            const auto [lowest, middle, highest] = _accelerator.performanceStates;
            return answer(output,
                          HxPerformanceMappingAnswer{
                              .operation = request.operation, .lowest = lowest, .middle = middle, .highest = highest});
        }
    }
    // Reached for an operation byte that matches none of the four cases.
    return kHxBadArgument;
}

HxReturn HxConnection::assertPerformanceState(Input input, Output output) {
    const auto request = read<HxPerformanceRequest>(input);
    if (request.operation != HxPerformanceRequest::kSetLevel) return kHxBadArgument;
    // Must come before the range check, because the release value 4 is itself above the valid
    // levels 0 to 2. Releasing succeeds even when nothing is asserted.
    if (request.argument == kHxReleasePerformanceLevel) {
        _client.assertedLevel.reset();
        return answer(output, request);
    }
    if (request.argument >= kHxPerformanceLevelCount) return kHxBadArgument;
    // Without an assertion the request is compared with itself and passes. With level 2 asserted,
    // asking for 2 again succeeds, while asking for 1 is refused until the level is released.
    if (_client.assertedLevel.value_or(request.argument) != request.argument) return kHxExclusiveAccess;
    _client.assertedLevel = request.argument;
    return answer(output, request);
}

HxReturn HxConnection::createDeadlineProfile(Input input, Output output) {
    auto profile = read<HxDeadlineProfileRecord>(input);
    // Both identifiers in the client's record are overwritten; only the execution size is taken
    // from it. Profile numbers start at 1.
    profile.globalTraceObjectID = _kernel->nextGlobalTraceID();
    profile.profileID = ++_lastDeadlineProfileID;
    _client.deadlineProfiles[profile.profileID] = profile.executionSize;
    return answer(output, profile);
}

HxReturn HxConnection::destroyDeadlineProfile(Input input, Output) {
    // The erase returns how many entries went away, so an unknown profile, or one already
    // destroyed, is a bad argument.
    return _client.deadlineProfiles.erase(read<HxDeadlineProfileRecord>(input).profileID) ? kHxSuccess : kHxBadArgument;
}

HxReturn HxConnection::getPoolStatistics(Input, Output output) {
    const auto [renderSize, renderRequest, computeSize, computeRequest] = _accelerator.poolStatistics;
    return answer(output, HxPoolStatisticsRecord{renderSize, renderRequest, computeSize, computeRequest});
}

HxReturn HxConnection::getTranslationStatistics(Input, Output output) {
    // The array of 54 eight-byte counters is the whole record, which gives the 432 bytes in the
    // method table. Changing its length means changing that number too.
    return answer(output, _accelerator.translationStatistics);
}

void HxConnection::registerForNotifications(HxNotificationPort& port, HxNotificationHandler handler, void* context) {
    // All three fields change under one lock, so a notification never pairs the new handler with
    // the old context. A later registration replaces the earlier one.
    std::lock_guard guard(_lock);
    _port = &port;
    _handler = handler;
    _handlerContext = context;
}

HxClientState HxConnection::clientState() const {
    // Returns a copy made under the lock, so the caller can inspect it while other calls go on.
    std::lock_guard guard(_lock);
    return _client;
}

void HxConnection::disturbPerformanceState() {
    std::lock_guard guard(_lock);
    // Stays false until a state query with a nonzero argument sets it again.
    _client.wasConsistent = false;
}

bool HxConnection::postNotification(HxReturn result, uint64_t type, uint64_t value) {
    std::lock_guard guard(_lock);
    // The handler and context are captured by value, so a notification already handed to the port
    // keeps the pair it was posted with, even if another registration follows. With no port
    // registered, the result is false and nothing is delivered.
    return _port && _port->deliver(
                        [=, handler = _handler, context = _handlerContext] { handler(context, result, type, value); });
}
