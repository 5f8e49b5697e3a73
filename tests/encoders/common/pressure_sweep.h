// The pressure that a pass must either survive whole or report a loss under, for the tests of every encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/device_harness.h"

namespace Testing {

// Calls `run` with a name and the call that applies one kind of pressure, for each of: every setting of the sweep,
// the first three buffers of each of the 44 pools refused and each pool's buffer handed over full, and each of the
// first forty allocations refused.
inline void sweepPressure(const std::function<void(const std::string&, const std::function<void()>&)>& run) {
    for (uint32_t setting = 0; setting < DeviceHarness::kPressureSettings; ++setting)
        run("setting " + std::to_string(setting), [&] { DeviceHarness::applyPressure(setting); });
    for (uint32_t pool = 0; pool < 44; ++pool) {
        for (uint64_t nth = 1; nth <= 3; ++nth)
            run("pool " + std::to_string(pool) + " buffer " + std::to_string(nth),
                [&] { DeviceHarness::failPoolClassBuffer(pool, nth); });
        run("pool " + std::to_string(pool) + " narrowed", [&] { DeviceHarness::narrowPoolClassBuffer(pool, 0); });
    }
    for (uint64_t nth = 1; nth <= 40; ++nth)
        run("allocation " + std::to_string(nth), [&] { DeviceHarness::failAllocation(nth); });
}

// Lifts what the sweep and the tests around it apply: no pool buffer or allocation is refused and none is handed over
// narrowed from now on, and the resource list holds `entries`.
inline void liftPressure(uint32_t entries = HxKernel::kDefaultResourceListCapacity) {
    DeviceHarness::failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    DeviceHarness::narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
    DeviceHarness::failAllocation(0);
    DeviceHarness::failPooledBuffer(0);
    DeviceHarness::shrinkResourceList(entries);
}

using NamedPressure = std::pair<std::string, std::function<void()>>;

// Every setting of the sweep, then runs of two and of three refused pool buffers that begin at each of the first
// `lastStart` buffers: long enough to lose a command that a blit writes alone.
inline std::vector<NamedPressure> settingsAndRefusedBufferRuns(uint64_t lastStart) {
    std::vector<NamedPressure> pressures;
    for (uint32_t setting = 0; setting < DeviceHarness::kPressureSettings; ++setting)
        pressures.emplace_back("pressure " + std::to_string(setting),
                               [setting] { DeviceHarness::applyPressure(setting); });
    for (const uint64_t count : {2, 3}) {
        for (uint64_t nth = 1; nth <= lastStart; ++nth) {
            pressures.emplace_back("pool buffers " + std::to_string(nth) + " + " + std::to_string(count),
                                   [nth, count] { DeviceHarness::failPooledBuffer(nth, count); });
        }
    }
    return pressures;
}

}  // namespace Testing
