#pragma once

#include <atomic>
#include <cstdint>

#include "compiler/zvka_user_key_factory.h"

namespace ZVK {

// Confines each of a device's fragment overrides to a range of requests, so that a fault that one of them causes can be
// bisected. The ranges come from the environment.
class OverrideWindows {
public:
    // The one that numbers all fragment requests of the process.
    static OverrideWindows& shared();

    // Counts a request, and gives those of the device's overrides that apply to it.
    FragmentOverrides takeRequest(const DeviceSettings&);

private:
    struct Window {
        Window(const char* minVariable, const char* maxVariable);

        bool contains(uint64_t request) const { return min <= request && request < max; }

        uint64_t min, max;
    };

    const Window _stateless{"ZVC_MIN_STATELESS_PSO_OVERRIDE", "ZVC_MAX_STATELESS_PSO_OVERRIDE"};
    const Window _lateBound{"ZVC_MIN_LBRT_OVERRIDE", "ZVC_MAX_LBRT_OVERRIDE"};
    const Window _pridStrategy{"ZVC_MIN_PRID_STRATEGY_OVERRIDE", "ZVC_MAX_PRID_STRATEGY_OVERRIDE"};
    std::atomic<uint64_t> _requestID{0};
};

}  // namespace ZVK
