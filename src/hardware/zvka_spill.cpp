#include "hardware/zvka_spill.h"

#include <algorithm>

#include "hardware/zvka_thread_limits.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kThreadsPerGroup = 32;
constexpr uint32_t kMaxGroupsPerThreadgroup = 32;
constexpr uint32_t kMaxResidentGroups = kMaxResidentThreads / kThreadsPerGroup;
constexpr uint32_t kMinSavedRegisters = 8;
constexpr uint32_t kCoreLocalMemory = 64 * kKiB;
constexpr uint32_t kFixedLocalMemory = 32 * kKiB;
constexpr uint32_t kThreadgroupsInTransit = 2;  // beyond those that fit, starting or finishing
constexpr uint32_t kThrottledThreadgroups = 32;

// Upper bounds of the classes from 1 on. The kernel has no class of 1 MiB.
constexpr std::array<uint32_t, kSpillSizeClassCount - 1> kClassBoundsKiB = {1,  2,   3,   4,   8,   12,   16,  32,
                                                                            64, 128, 192, 256, 512, 2048, 4096};

// The sizes in which a core hands out threadgroup memory.
constexpr auto kLocalMemorySizes = [] {
    std::array<uint32_t, 35> sizes = {256, 512, 1024, 2048};
    for (size_t i = 4; i < sizes.size(); ++i) sizes[i] = sizes[i - 1] + 2048;
    return sizes;
}();
static_assert(kLocalMemorySizes.back() == kCoreLocalMemory);

uint32_t residentGroups(uint32_t registerCount) {
    if (registerCount == 0) return kMaxResidentGroups;
    const uint32_t threads = alignDown(kRegisterFileGranules / divideRoundingUp(registerCount, 4) * 2 + 62, 64);
    return std::min(threads, kMaxResidentThreads) / kThreadsPerGroup;
}

uint32_t threadgroupsByMemory(const PreemptionRequest& request) {
    const uint32_t bytes = request.threadgroupMemoryBytes;
    if (bytes == 0 || request.type == eZVKComputeDispatchType::FixedLocalMemory) return kMaxResidentGroups;
    const auto size = std::ranges::lower_bound(kLocalMemorySizes, bytes);
    return size == kLocalMemorySizes.end() ? 0 : kCoreLocalMemory / *size;
}

uint64_t threadgroupsByWork(const PreemptionRequest& request) {
    if (!request.gridKnown || request.totalThreads == 0 || request.threadsPerThreadgroup == 0) {
        return kMaxResidentGroups;
    }
    return divideRoundingUp(request.totalThreads, request.threadsPerThreadgroup);
}

struct Residency {
    uint32_t threadgroups;
    uint32_t localMemory;

    // Asking for more local memory than is used keeps further threadgroups out of the core.
    void limitTo(uint32_t fitting) {
        if (threadgroups <= fitting + kThreadgroupsInTransit) return;
        threadgroups = fitting + kThreadgroupsInTransit;
        localMemory = SpillInfoGen2::CalculateLocalMemoryForUSCMaxTG(fitting);
    }
};

uint32_t savedBytesPerThreadgroup(uint32_t registerCount, uint32_t groups, uint32_t localMemory) {
    const uint32_t bytesPerRegister = 128 * groups;
    const uint32_t savedRegisters = (registerCount + 3) | 3;
    return savedRegisters * bytesPerRegister + alignUp(roundUp(localMemory, std::max(bytesPerRegister, 256u)), 2048);
}

}  // namespace

uint32_t SpillInfoGen2::sizeClass(uint32_t bytes) {
    const auto bound = std::ranges::lower_bound(kClassBoundsKiB, divideRoundingUp(bytes, kKiB));
    if (bytes == 0 || bound == kClassBoundsKiB.end()) return 0;
    return static_cast<uint32_t>(bound - kClassBoundsKiB.begin()) + 1;
}

SpillParamsCommon SpillInfoGen2::getSpillParams(uint32_t spillBytes, uint32_t stateLoadSpillBytes,
                                                uint32_t registerCount) {
    SpillParamsCommon params{.has_spill = spillBytes || stateLoadSpillBytes, .esl_spill_bytes = stateLoadSpillBytes};
    if (spillBytes) {
        params.config_id = sizeClass(kThreadsPerGroup * spillBytes);
        params.max_occupancy = residentGroups(registerCount) + 1;
    }
    return params;
}

uint32_t SpillInfoGen2::CalculateLocalMemoryForUSCMaxTG(uint32_t threadgroups) {
    const auto size = std::ranges::find_if(kLocalMemorySizes,
                                           [=](uint32_t bytes) { return kCoreLocalMemory / bytes <= threadgroups; });
    return size == kLocalMemorySizes.end() ? kCoreLocalMemory : *size;
}

bool SpillInfoGen2::checkSpillParams(const SpillParamsCommon& params) {
    if (params.has_spill) {
        raise(_slotsPerClass[params.config_id], params.max_occupancy);
        raise(_groupsPerThreadgroup, kMaxGroupsPerThreadgroup);
        raise(_stateLoadSpillBytes, params.esl_spill_bytes);
    }
    return _changed;
}

void SpillInfoGen2::checkComputeSpill(uint32_t spillBytes, uint32_t stateLoadSpillBytes, uint32_t registerCount,
                                      uint32_t threadsPerThreadgroup) {
    const SpillParamsCommon params = getSpillParams(spillBytes, stateLoadSpillBytes, registerCount);
    const uint32_t groups = divideRoundingUp(threadsPerThreadgroup, kThreadsPerGroup);
    raise(_slotsPerClass[params.config_id], params.max_occupancy);
    raise(_groupsPerThreadgroup, groups ? std::min(groups, params.max_occupancy) : kMaxGroupsPerThreadgroup);
}

bool SpillInfoGen2::checkNewPreemption(const PreemptionRequest& request, uint32_t* localMemory) {
    const uint32_t registerCount = std::max(request.registerCount, kMinSavedRegisters);
    const uint32_t occupancy = residentGroups(registerCount);
    const uint32_t threads = request.threadsPerThreadgroup;
    const bool threadgroupKnown = request.type == eZVKComputeDispatchType::KnownThreadgroup;

    uint32_t groups = std::min(occupancy, kMaxGroupsPerThreadgroup);
    if (threadgroupKnown) groups = std::min(groups, divideRoundingUp(threads, kThreadsPerGroup));

    const uint32_t fitting = std::min({threadgroupsByMemory(request), occupancy | 1, kMaxResidentGroups});
    Residency resident{
        .threadgroups =
            static_cast<uint32_t>(std::min<uint64_t>(threadgroupsByWork(request), fitting + kThreadgroupsInTransit)),
        .localMemory = request.type == eZVKComputeDispatchType::FixedLocalMemory ? kFixedLocalMemory
                                                                                 : request.threadgroupMemoryBytes};
    if (localMemory) {
        resident.limitTo(kThrottledThreadgroups);
        if (threadgroupKnown && threads) resident.limitTo(divideRoundingUp(kMaxResidentThreads, threads));
        *localMemory = resident.localMemory;
    }

    raise(_preemptionBytes, savedBytesPerThreadgroup(registerCount, groups, resident.localMemory));
    raise(_residentThreadgroups, resident.threadgroups);
    _lastPreemption = {
        .isSet = true, .limited = localMemory != nullptr, .localMemory = resident.localMemory, .request = request};
    return _changed;
}

bool SpillInfoGen2::mergeFrom(const SpillInfoGen2& other) {
    const bool wasOwed = _changed;
    _changed = false;
    for (size_t sizeClass = 0; sizeClass < _slotsPerClass.size(); ++sizeClass)
        raise(_slotsPerClass[sizeClass], other._slotsPerClass[sizeClass]);
    raise(_stateLoadSpillBytes, other._stateLoadSpillBytes);
    raise(_preemptionBytes, other._preemptionBytes);
    raise(_residentThreadgroups, other._residentThreadgroups);
    raise(_groupsPerThreadgroup, other._groupsPerThreadgroup);
    const bool grew = _changed;
    _changed = grew || wasOwed || other._changed;
    return grew;
}

void SpillInfoGen2::allocateUSCSpillBuffer(ZVKSpillDesc& descriptor, uint64_t utilityProgramAddress) {
    if (!_changed) return;
    _changed = false;
    descriptor.utilityProgramAddress = utilityProgramAddress;
    descriptor.zero16 = 0;
    descriptor.zero32 = 0;
    descriptor.stateLoadSizeClass = sizeClass(kThreadsPerGroup * _stateLoadSpillBytes);
    descriptor.preemptionSizeClass = sizeClass(_preemptionBytes);
    descriptor.groupsPerThreadgroup = _groupsPerThreadgroup;
    descriptor.residentThreadgroups = _residentThreadgroups;
    descriptor.slotsPerClass = _slotsPerClass;
    descriptor.zero116 = 0;
}

}  // namespace ZVK
