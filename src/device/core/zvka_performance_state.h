// The GPU's performance states and deadline profiles, which the kernel keeps.
#pragma once

#include <nuvra/device_tools.h>

#include "base/lock.h"

class HxConnection;
class KervoDevice;
class NVXDevice;

namespace ZVK {

// Owned by the device core.
class PerformanceStateControl {
public:
    explicit PerformanceStateControl(HxConnection* connection) : _connection(connection) {}

    Ref<NVXPerformanceStateAssertion> newAssertion(NVXDevice&, NVXDevicePerformanceState, Ref<NVXError>*);
    // For an assertion that is being destroyed.
    void removePerformanceStateAssertion(const NVXPerformanceStateAssertion&);
    NVXDevicePerformanceState currentState() const;

    bool enableConsistentState(uint32_t level);
    void disableConsistentState();
    Ref<NVXDictionary> consistentStateInfo(bool reset) const;
    Ref<NVXDictionary> mappingTable() const;

private:
    bool acquireLevel(NVXDevicePerformanceState, Ref<NVXError>*) const;
    void releaseLevel() const;

    HxConnection* const _connection;

    Platform::UnfairLock _assertionLock;
    Weak<NVXPerformanceStateAssertion> _existingAssertion;
    const NVXPerformanceStateAssertion* _levelHolder = nullptr;  // also while its destructor has yet to get here

    Platform::UnfairLock _consistentStateLock;
    bool _consistentStateEnabled = false;
};

}  // namespace ZVK

class ZVKW9XFamilyDeadlineProfile final : public NVXDeadlineProfile {
public:
    ~ZVKW9XFamilyDeadlineProfile() override;

    bool initWithDevice(KervoDevice& deviceRef, uint64_t executionSize);

    uint64_t executionSize() const override { return _executionSize; }
    uint64_t globalTraceObjectID() const override { return _globalTraceObjectID; }
    uint32_t deadlineProfileID() const override { return _deadlineProfileID; }

private:
    Ref<KervoDevice> _deviceRef;
    uint64_t _executionSize = 0;
    uint64_t _globalTraceObjectID = 0;
    uint32_t _deadlineProfileID = 0;
};
