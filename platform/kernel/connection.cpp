#include "kernel/connection.h"

#include <algorithm>
#include <cstring>

#include "kernel/allocation.h"
#include "kernel/kernel.h"

namespace {

constexpr uint8_t kLevelCount = 3;
constexpr uint8_t kReleaseLevel = 4;

struct GPUConfigurationRecord {
    std::array<uint64_t, 2> firstCoreMask, secondCoreMask;
    uint32_t unused0, revision, unused1[2], coreCount, unused2[12], clusterCount, unused3[4], coresPerCluster;
    uint8_t unused4[10], coreMasksValid, unused5[17];
};
static_assert(sizeof(GPUConfigurationRecord) == 152);

struct DriverInfoRecord {
    uint8_t unused[232];
    char features[224];
};

struct DeadlineProfileRecord {
    uint64_t globalTraceID;
    uint32_t executionSize, profileID;
};

struct PerformanceRequest {
    enum Operation : uint8_t { kSwitch, kSetLevel, kQueryState, kQueryMappingTable };
    Operation operation;
    uint8_t argument, unused[6];
};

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
    const size_t outputBytes = outputSize ? *outputSize : 0;
    if (!connection || (inputSize != 0 && !input) || (outputBytes != 0 && !output)) return kHxBadArgument;
    return connection->callMethod(selector, {static_cast<const uint8_t*>(input), inputSize},
                                  {static_cast<uint8_t*>(output), outputBytes});
}

HxReturn HxConnectCallAsyncScalarMethod(HxConnection* connection, uint32_t selector, HxWakePort wakePort,
                                        std::span<const uint64_t> reference) {
    if (!connection) return kHxBadArgument;
    if (const HxReturn result = connection->kernel().admitMethod(selector); result != kHxSuccess) return result;
    if (selector != kHxMethodRegisterNotifications) return kHxUnsupported;
    if (!wakePort || reference.size() != 3 || reference[1] == 0) return kHxBadArgument;
    connection->registerForNotifications(*wakePort, reinterpret_cast<HxNotificationHandler>(reference[1]),
                                         reinterpret_cast<void*>(reference[2]));
    return kHxSuccess;
}

HxConnection::HxConnection(HxKernel& kernel, HxAccelerator accelerator)
    : _kernel(&kernel), _accelerator(std::move(accelerator)), _addressSpace(makeRef<HxAddressSpace>(kernel)) {}

HxConnection::~HxConnection() = default;

HxReturn HxConnection::callMethod(uint32_t selector, Input input, Output output) {
    static constexpr struct {
        HxMethod selector;
        size_t inputSize, outputSize;
        HxReturn (HxConnection::*run)(Input, Output);
    } kMethods[] = {
        {kHxMethodGPUConfiguration, 0, 152, &HxConnection::getGPUConfiguration},
        {kHxMethodDriverInfo, 0, 456, &HxConnection::getDriverInfo},
        {kHxMethodConsistentPerformanceState, 8, 8, &HxConnection::controlConsistentState},
        {kHxMethodCreateDeadlineProfile, 16, 16, &HxConnection::createDeadlineProfile},
        {kHxMethodDestroyDeadlineProfile, 16, 0, &HxConnection::destroyDeadlineProfile},
        {kHxMethodPerformanceStateAssertion, 8, 8, &HxConnection::assertPerformanceState},
        {kHxMethodPoolStatistics, 0, 32, &HxConnection::getPoolStatistics},
        {kHxMethodTranslationStatistics, 0, 432, &HxConnection::getTranslationStatistics},
    };
    if (const HxReturn result = _kernel->admitMethod(selector); result != kHxSuccess) return result;
    for (const auto& method : kMethods) {
        if (method.selector != selector) continue;
        if (input.size() != method.inputSize || output.size() != method.outputSize) return kHxBadArgument;
        std::lock_guard guard(_lock);
        return (this->*method.run)(input, output);
    }
    return kHxUnsupported;
}

HxReturn HxConnection::getGPUConfiguration(Input, Output output) {
    return answer(output, GPUConfigurationRecord{.firstCoreMask = _accelerator.firstCoreMask,
                                                 .secondCoreMask = _accelerator.secondCoreMask,
                                                 .revision = _accelerator.revision,
                                                 .coreCount = _accelerator.coreCount,
                                                 .clusterCount = _accelerator.clusterCount,
                                                 .coresPerCluster = _accelerator.coresPerCluster,
                                                 .coreMasksValid = _accelerator.coreMasksValid});
}

HxReturn HxConnection::getDriverInfo(Input, Output output) {
    DriverInfoRecord record{};
    _accelerator.kernelFeatures.copy(record.features, sizeof record.features - 1);
    return answer(output, record);
}

HxReturn HxConnection::controlConsistentState(Input input, Output output) {
    using Reply = std::array<uint8_t, 8>;
    const auto request = read<PerformanceRequest>(input);
    switch (request.operation) {
        case PerformanceRequest::kSwitch:
            _client.consistentStateEnabled = request.argument != 0;
            return answer(output, request);
        case PerformanceRequest::kSetLevel:
            if (request.argument >= kLevelCount || !_client.consistentStateEnabled) return kHxBadArgument;
            _client.consistentLevel = request.argument;
            return answer(output, request);
        case PerformanceRequest::kQueryState: {
            const Reply reply{request.operation, 0, _client.consistentStateEnabled, _client.wasConsistent,
                              _client.assertedLevel.value_or(_client.consistentLevel)};
            if (request.argument != 0) _client.wasConsistent = true;
            return answer(output, reply);
        }
        case PerformanceRequest::kQueryMappingTable: {
            const auto [lowest, middle, highest] = _accelerator.performanceStates;
            return answer(output, Reply{request.operation, lowest, middle, highest});
        }
    }
    return kHxBadArgument;
}

HxReturn HxConnection::assertPerformanceState(Input input, Output output) {
    const auto request = read<PerformanceRequest>(input);
    if (request.operation != PerformanceRequest::kSetLevel) return kHxBadArgument;
    if (request.argument == kReleaseLevel) {
        _client.assertedLevel.reset();
        return answer(output, request);
    }
    if (request.argument >= kLevelCount) return kHxBadArgument;
    if (_client.assertedLevel.value_or(request.argument) != request.argument) return kHxExclusiveAccess;
    _client.assertedLevel = request.argument;
    return answer(output, request);
}

HxReturn HxConnection::createDeadlineProfile(Input input, Output output) {
    auto profile = read<DeadlineProfileRecord>(input);
    profile.globalTraceID = _kernel->nextGlobalTraceID();
    profile.profileID = ++_lastDeadlineProfileID;
    _client.deadlineProfiles[profile.profileID] = profile.executionSize;
    return answer(output, profile);
}

HxReturn HxConnection::destroyDeadlineProfile(Input input, Output) {
    return _client.deadlineProfiles.erase(read<DeadlineProfileRecord>(input).profileID) ? kHxSuccess : kHxBadArgument;
}

HxReturn HxConnection::getPoolStatistics(Input, Output output) { return answer(output, _accelerator.poolStatistics); }

HxReturn HxConnection::getTranslationStatistics(Input, Output output) {
    return answer(output, _accelerator.translationStatistics);
}

void HxConnection::registerForNotifications(HxNotificationPort& port, HxNotificationHandler handler, void* context) {
    std::lock_guard guard(_lock);
    _port = &port;
    _handler = handler;
    _handlerContext = context;
}

HxClientState HxConnection::clientState() const {
    std::lock_guard guard(_lock);
    return _client;
}

void HxConnection::disturbPerformanceState() {
    std::lock_guard guard(_lock);
    _client.wasConsistent = false;
}

bool HxConnection::postNotification(HxReturn result, uint64_t type, uint64_t value) {
    std::lock_guard guard(_lock);
    return _port && _port->deliver(
                        [=, handler = _handler, context = _handlerContext] { handler(context, result, type, value); });
}
