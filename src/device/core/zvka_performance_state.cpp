#include "device/core/zvka_performance_state.h"

#include <nuvra/device.h>
#include <nuvra/error.h>
#include <nuvra/value.h>

#include "base/text.h"
#include "device/core/zvks_driver_connection.h"
#include "kervo/device_reference.h"
#include "support/zvks_bits.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

using Operation = HxPerformanceRequest::Operation;

template <class Record>
HxReturn exchange(HxConnection* connection, HxMethod method, Record& record) {
    size_t size = sizeof record;
    return HxConnectCallStructMethod(connection, method, &record, sizeof record, &record, &size);
}

HxReturn send(HxConnection* connection, HxMethod method, HxPerformanceRequest record) {
    return exchange(connection, method, record);
}

template <class Answer>
std::optional<Answer> query(HxConnection* connection, HxPerformanceRequest record) {
    if (exchange(connection, kHxMethodConsistentPerformanceState, record) != kHxSuccess) return std::nullopt;
    return std::bit_cast<Answer>(record);
}

NVXDevicePerformanceState stateOfLevel(uint64_t level) {
    return level < kHxPerformanceLevelCount ? static_cast<NVXDevicePerformanceState>(level)
                                            : NVXDevicePerformanceState::Unknown;
}

void fail(Ref<NVXError>* error, NVXPerformanceStateError code, std::string description) {
    NVXSetError(error, NVXPerformanceStateAssertionDomain, rawValue(code), std::move(description));
}

class ZVKW9XFamilyPerformanceStateAssertion final : public NVXPerformanceStateAssertion {
public:
    ZVKW9XFamilyPerformanceStateAssertion(NVXDevice& device, PerformanceStateControl& control, uint64_t level)
        : _device(&device), _control(control), _requestedLevel(level) {}

    ~ZVKW9XFamilyPerformanceStateAssertion() override {
        warn("Attempting to destroy performance state assertion\n\n");
        _control.removePerformanceStateAssertion(*this);
    }

    NVXDevicePerformanceState requestedPerformanceState() const override { return stateOfLevel(_requestedLevel); }

    bool wasPerformanceStateAssertionMaintained() const override {
        const Ref<NVXDictionary> info = _device->getConsistentPerfStateInfoAndReset(false);
        return info && info->get("was_consistent").asInteger() != 0;
    }

private:
    const Ref<NVXDevice> _device;
    PerformanceStateControl& _control;
    const uint64_t _requestedLevel;
};

}  // namespace

Ref<NVXPerformanceStateAssertion> PerformanceStateControl::newAssertion(NVXDevice& device,
                                                                        NVXDevicePerformanceState state,
                                                                        Ref<NVXError>* error) {
    const auto level = static_cast<uint64_t>(state);
    if (level >= kHxPerformanceLevelCount) {
        fail(error, NVXPerformanceStateError::InvalidState, "The provided performanceState is invalid");
        warn("PerformanceState: Provided performance state %d is unknown or invalid\n\n", static_cast<int>(level));
        return nullptr;
    }

    Ref<NVXPerformanceStateAssertion> assertion;  // before the lock, which its destructor takes
    std::lock_guard guard(_assertionLock);
    assertion = _existingAssertion.lock();
    if (assertion && assertion->requestedPerformanceState() == state) return assertion;
    if (assertion) {
        fail(error, NVXPerformanceStateError::InvalidState,
             Platform::format("Requested NVXDevicePerformanceState (%ld) is incompatible with the performance state "
                              "currently set on the system.",
                              static_cast<long>(level)));
        warn("PerformanceState: Incompatible PerformanceStateAssertion already exists\n\n");
        return nullptr;
    }

    // The last assertion may be on its way out on another thread; it must not release the level acquired here.
    if (std::exchange(_levelHolder, nullptr)) releaseLevel();
    if (!acquireLevel(state, error)) return nullptr;
    assertion = makeRef<ZVKW9XFamilyPerformanceStateAssertion>(device, *this, level);
    _existingAssertion = assertion;
    _levelHolder = assertion.get();
    return assertion;
}

void PerformanceStateControl::removePerformanceStateAssertion(const NVXPerformanceStateAssertion& assertion) {
    std::lock_guard guard(_assertionLock);
    if (_levelHolder != &assertion) return;
    _levelHolder = nullptr;
    _existingAssertion.reset();
    releaseLevel();
}

bool PerformanceStateControl::acquireLevel(NVXDevicePerformanceState state, Ref<NVXError>* error) const {
    const HxReturn result =
        send(_connection, kHxMethodPerformanceStateAssertion, {Operation::kSetLevel, static_cast<uint8_t>(state)});
    if (result == kHxSuccess) return true;

    warn("PerformanceState: Could not acquire perf state from kernel. Error: 0x%x\n", result);
    if (result == kHxNotPrivileged) {
        fail(error, NVXPerformanceStateError::Refused,
             "This process does not have permission to request performance state changes");
        warn("PerformanceState: No entitlement to acquire performance states\n\n");
    } else if (result == kHxExclusiveAccess) {
        fail(error, NVXPerformanceStateError::InvalidState,
             "This process is attempting to acquire a Performance State Assertion in an incompatible state.");
        warn("PerformanceState: Incompatible performance state requested\n\n");
    } else {
        fail(error, NVXPerformanceStateError::Refused, "Failed to acquire performance state.");
        warn("PerformanceState: Failed to acquire performance state with code 0x%x\n\n", result);
    }
    return false;
}

void PerformanceStateControl::releaseLevel() const {
    const HxReturn result =
        send(_connection, kHxMethodPerformanceStateAssertion, {Operation::kSetLevel, kHxReleasePerformanceLevel});
    if (result == kHxSuccess) return;
    warn("Could not release perf state in kernel. Error: 0x%x\n\n", result);
    reportFailure({kDeviceSourceFile, __LINE__, "-[ZVKW9XFamilyDevice removePerformanceStateAssertion:]"},
                  "Error releasing performance state assertion!\n\n");
}

NVXDevicePerformanceState PerformanceStateControl::currentState() const {
    const auto answer = query<HxPerformanceStateAnswer>(_connection, {Operation::kQueryState});
    return stateOfLevel(answer ? answer->level : 0);
}

bool PerformanceStateControl::enableConsistentState(uint32_t level) {
    const auto succeeds = [this](HxPerformanceRequest record) {
        return send(_connection, kHxMethodConsistentPerformanceState, record) == kHxSuccess;
    };
    {
        std::lock_guard guard(_consistentStateLock);
        if (!_consistentStateEnabled && !succeeds({Operation::kSwitch, 1})) return false;
        _consistentStateEnabled = true;
    }
    if (succeeds({Operation::kSetLevel, static_cast<uint8_t>(level)})) return true;
    disableConsistentState();
    return false;
}

void PerformanceStateControl::disableConsistentState() {
    std::lock_guard guard(_consistentStateLock);
    if (std::exchange(_consistentStateEnabled, false)) {
        send(_connection, kHxMethodConsistentPerformanceState, {Operation::kSwitch, 0});
    }
}

Ref<NVXDictionary> PerformanceStateControl::consistentStateInfo(bool reset) const {
    const auto answer = query<HxPerformanceStateAnswer>(_connection, {Operation::kQueryState, reset});
    if (!answer) return nullptr;
    return makeRef<NVXDictionary>(NVXDictionary::Entries{
        {"is_enabled", answer->isEnabled}, {"was_consistent", answer->wasConsistent}, {"level", answer->level}});
}

Ref<NVXDictionary> PerformanceStateControl::mappingTable() const {
    const auto answer = query<HxPerformanceMappingAnswer>(_connection, {Operation::kQueryMappingTable});
    if (!answer) return nullptr;
    return makeRef<NVXDictionary>(NVXDictionary::Entries{
        {"min_pstate", answer->lowest}, {"mid_pstate", answer->middle}, {"max_pstate", answer->highest}});
}

}  // namespace ZVK

using namespace ZVK;

bool ZVKW9XFamilyDeadlineProfile::initWithDevice(KervoDevice& deviceRef, uint64_t executionSize) {
    _deviceRef = &deviceRef;
    HxDeadlineProfileRecord record{.executionSize = low32(executionSize)};
    if (exchange(KervoDeviceGetConnect(&deviceRef), kHxMethodCreateDeadlineProfile, record) != kHxSuccess) return false;
    _executionSize = executionSize;
    _globalTraceObjectID = record.globalTraceObjectID;
    _deadlineProfileID = record.profileID;
    return true;
}

ZVKW9XFamilyDeadlineProfile::~ZVKW9XFamilyDeadlineProfile() {
    if (_deadlineProfileID == 0) return;
    const HxDeadlineProfileRecord record{.profileID = _deadlineProfileID};
    HxConnectCallStructMethod(KervoDeviceGetConnect(_deviceRef.get()), kHxMethodDestroyDeadlineProfile, &record,
                              sizeof record, nullptr, nullptr);
}
