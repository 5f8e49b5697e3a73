// A device's connection to the kernel GPU driver, and the calls made on it.
#pragma once

#include <nuvra/object.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "kernel/accelerator.h"
#include "kernel/notification_port.h"
#include "kernel/result.h"

class HxAddressSpace;
class HxConnection;
class HxKernel;

// The selectors of the kernel driver's methods.
enum HxMethod : uint32_t {
    kHxMethodGPUConfiguration = 0x100,
    kHxMethodDriverInfo = 0x102,
    kHxMethodRegisterNotifications = 0x107,
    kHxMethodConsistentPerformanceState = 0x109,
    kHxMethodCreateDeadlineProfile = 0x10B,
    kHxMethodDestroyDeadlineProfile = 0x10C,
    kHxMethodPerformanceStateAssertion = 0x10D,
    kHxMethodPoolStatistics = 0x10F,
    kHxMethodTranslationStatistics = 0x112,
};

// The records that the methods exchange, as the kernel driver lays them out.

// What kHxMethodGPUConfiguration answers. A core mask is its low word, then its high word, one bit per core.
struct HxGPUConfigurationRecord {
    std::array<uint64_t, 2> coreMask, fallbackCoreMask;  // the second stands in for an empty first
    uint32_t reserved0, revision, reserved1[2], coreCount, reserved2[12], clusterCount, reserved3[4], coresPerCluster;
    uint8_t reserved4[10], coreMasksValid, reserved5[17];
};
static_assert(sizeof(HxGPUConfigurationRecord) == 152);
static_assert(offsetof(HxGPUConfigurationRecord, revision) == 36 &&
              offsetof(HxGPUConfigurationRecord, coreCount) == 48);
static_assert(offsetof(HxGPUConfigurationRecord, clusterCount) == 100);
static_assert(offsetof(HxGPUConfigurationRecord, coresPerCluster) == 120);
static_assert(offsetof(HxGPUConfigurationRecord, coreMasksValid) == 134);

// What kHxMethodDriverInfo answers.
struct HxDriverInfoRecord {
    uint8_t reserved[232];
    char features[224];  // ends with a zero byte
};
static_assert(sizeof(HxDriverInfoRecord) == 456);

// Sent to kHxMethodCreateDeadlineProfile with the execution size, and answered with the other two fields; sent to
// kHxMethodDestroyDeadlineProfile with the profile's identifier.
struct HxDeadlineProfileRecord {
    uint64_t globalTraceObjectID;
    uint32_t executionSize, profileID;
};
static_assert(sizeof(HxDeadlineProfileRecord) == 16);

// What kHxMethodPoolStatistics answers.
struct HxPoolStatisticsRecord {
    uint64_t renderSize, renderRequest, computeSize, computeRequest;
};
static_assert(sizeof(HxPoolStatisticsRecord) == 32);

// Sent to kHxMethodConsistentPerformanceState and kHxMethodPerformanceStateAssertion, which answer in the same bytes.
struct HxPerformanceRequest {
    enum Operation : uint8_t { kSwitch, kSetLevel, kQueryState, kQueryMappingTable };
    Operation operation;
    uint8_t argument = 0;
    std::array<uint8_t, 6> reserved{};
};
static_assert(sizeof(HxPerformanceRequest) == 8);

// The answer to kQueryState.
struct HxPerformanceStateAnswer {
    uint8_t operation, reserved1, isEnabled, wasConsistent, level;
    std::array<uint8_t, 3> reserved5;
};
static_assert(sizeof(HxPerformanceStateAnswer) == sizeof(HxPerformanceRequest));

// The answer to kQueryMappingTable: the performance states behind the lowest, middle and highest level.
struct HxPerformanceMappingAnswer {
    uint8_t operation, lowest, middle, highest;
    std::array<uint8_t, 4> reserved4;
};
static_assert(sizeof(HxPerformanceMappingAnswer) == sizeof(HxPerformanceRequest));

// A client sets one of the levels below the count; asserting the release level gives its assertion back.
constexpr uint8_t kHxPerformanceLevelCount = 3;
constexpr uint8_t kHxReleasePerformanceLevel = 4;

// `outputSize` holds the size of the output record, and may be null for a method without one. Input and output may
// be the same buffer. A record of the wrong size is a bad argument.
HxReturn HxConnectCallStructMethod(HxConnection*, uint32_t selector, const void* input, size_t inputSize, void* output,
                                   size_t* outputSize);

// `reference` is {0, the `HxNotificationHandler`, its context}.
HxReturn HxConnectCallAsyncScalarMethod(HxConnection*, uint32_t selector, HxWakePort,
                                        std::span<const uint64_t> reference);

// What a client has asked of the kernel so far.
struct HxClientState {
    std::optional<uint8_t> assertedLevel;
    bool consistentStateEnabled = false;
    bool wasConsistent = true;
    uint8_t consistentLevel = 0;
    std::map<uint32_t, uint32_t> deadlineProfiles;  // identifier to execution size
};

// Owned by the device reference.
class HxConnection : public NVXObject {
public:
    HxConnection(HxKernel&, HxAccelerator);
    ~HxConnection() override;

    HxKernel& kernel() const { return *_kernel; }
    HxAddressSpace& addressSpace() const { return *_addressSpace; }
    const HxAccelerator& accelerator() const { return _accelerator; }

    HxReturn callMethod(uint32_t selector, std::span<const uint8_t> input, std::span<uint8_t> output);
    void registerForNotifications(HxNotificationPort&, HxNotificationHandler, void* context);

    // For tests.
    HxClientState clientState() const;
    void disturbPerformanceState();
    // Delivers on the port's queue. False when no live port is registered.
    bool postNotification(HxReturn result, uint64_t type, uint64_t value);

private:
    using Input = std::span<const uint8_t>;
    using Output = std::span<uint8_t>;

    HxReturn getGPUConfiguration(Input, Output);
    HxReturn getDriverInfo(Input, Output);
    HxReturn controlConsistentState(Input, Output);
    HxReturn createDeadlineProfile(Input, Output);
    HxReturn destroyDeadlineProfile(Input, Output);
    HxReturn assertPerformanceState(Input, Output);
    HxReturn getPoolStatistics(Input, Output);
    HxReturn getTranslationStatistics(Input, Output);

    const Ref<HxKernel> _kernel;
    const HxAccelerator _accelerator;
    const Ref<HxAddressSpace> _addressSpace;

    mutable std::mutex _lock;
    HxClientState _client;
    uint32_t _lastDeadlineProfileID = 0;
    Ref<HxNotificationPort> _port;
    HxNotificationHandler _handler = nullptr;
    void* _handlerContext = nullptr;
};
