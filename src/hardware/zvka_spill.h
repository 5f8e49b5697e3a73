// Scratch and preemption space: what programs need of them, and the descriptor from which the kernel sizes both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ZVK {

constexpr uint32_t kSpillSizeClassCount = 16;

// The part of a hardware command record that describes its scratch space.
struct ZVKSpillDesc {
    uint64_t kernelWord0;  // the kernel's words are never written here
    uint64_t utilityProgramAddress;
    uint64_t zero16;
    uint64_t kernelWord24;
    uint32_t zero32;
    uint32_t stateLoadSizeClass;
    uint32_t preemptionSizeClass;
    uint32_t groupsPerThreadgroup;
    uint32_t residentThreadgroups;
    std::array<uint32_t, kSpillSizeClassCount> slotsPerClass;
    uint8_t zero116;
    uint8_t preemptible;  // a compute encoder writes this one itself
};
static_assert(offsetof(ZVKSpillDesc, slotsPerClass) == 52 && offsetof(ZVKSpillDesc, zero116) == 116);

// What one shader stage needs. A "group" is 32 threads.
struct SpillParamsCommon {
    bool has_spill = false;
    uint32_t config_id = 0;                  // the size class of one group's spill space
    uint32_t spill_bytes_per_simdgroup = 0;  // stays 0 in this family
    uint32_t esl_spill_bytes = 0;            // per thread, for the state-load program
    uint32_t max_occupancy = 0;              // slots: the groups that can be resident, plus one

    bool operator==(const SpillParamsCommon&) const = default;
};

enum class eZVKComputeDispatchType : uint32_t {
    KnownThreadgroup = 0,
    UnknownThreadgroup = 1,
    FixedLocalMemory = 2,  // every threadgroup counts as using 32 KiB
};

struct PreemptionRequest {
    uint32_t registerCount = 0;
    uint32_t threadgroupMemoryBytes = 0;
    uint32_t threadsPerThreadgroup = 0;
    uint64_t totalThreads = 0;
    bool gridKnown = false;
    eZVKComputeDispatchType type = eZVKComputeDispatchType::KnownThreadgroup;

    bool operator==(const PreemptionRequest&) const = default;
};

// The largest needs of one hardware command so far. An encoder starts each pass with a fresh one.
// Every check answers whether something has grown since the descriptor was last written.
class SpillInfoGen2 {
public:
    // The class with the smallest bound that holds `bytes`; 0 for none and for more than 4 MiB.
    static uint32_t sizeClass(uint32_t bytes);
    static SpillParamsCommon getSpillParams(uint32_t spillBytes, uint32_t stateLoadSpillBytes, uint32_t registerCount);
    // The smallest threadgroup memory size at which no more than `threadgroups` fit in a core.
    static uint32_t CalculateLocalMemoryForUSCMaxTG(uint32_t threadgroups);

    bool checkSpillParams(const SpillParamsCommon&);
    // `threadsPerThreadgroup` is 0 when it is not known.
    bool checkSpillParamsForCompute(uint32_t spillBytes, uint32_t stateLoadSpillBytes, uint32_t registerCount,
                                    uint32_t threadsPerThreadgroup) {
        if (spillBytes || stateLoadSpillBytes) {
            checkComputeSpill(spillBytes, stateLoadSpillBytes, registerCount, threadsPerThreadgroup);
        }
        raise(_stateLoadSpillBytes, stateLoadSpillBytes);
        return _changed;
    }
    // A caller that passes `localMemory` agrees to program that much, which limits the resident threadgroups.
    bool checkPreemption(const PreemptionRequest& request, uint32_t* localMemory = nullptr) {
        // Needs only grow, so the request of the last check raises nothing again and programs the same memory.
        if (_lastPreemption.isFor(request, localMemory != nullptr)) [[likely]] {
            if (localMemory) *localMemory = _lastPreemption.localMemory;
            return _changed;
        }
        return checkNewPreemption(request, localMemory);
    }

    // Takes the larger of each need, for work that joins this command from another. Says whether any grew; a need
    // that the other had yet to write is owed here too.
    bool mergeFrom(const SpillInfoGen2&);

    // Writes the descriptor, unless nothing has grown since the last time.
    void allocateUSCSpillBuffer(ZVKSpillDesc&, uint64_t utilityProgramAddress);

    bool changed() const { return _changed; }
    uint32_t slotsForClass(uint32_t sizeClass) const { return _slotsPerClass[sizeClass]; }
    uint32_t stateLoadSpillBytes() const { return _stateLoadSpillBytes; }
    uint32_t preemptionBytes() const { return _preemptionBytes; }

private:
    struct LastPreemption {
        bool isFor(const PreemptionRequest& other, bool limits) const {
            return isSet && limited == limits && request == other;
        }

        bool isSet = false;
        bool limited = false;  // the caller passed `localMemory`
        uint32_t localMemory = 0;
        PreemptionRequest request;
    };

    bool checkNewPreemption(const PreemptionRequest&, uint32_t* localMemory);
    // The needs of a program that spills, or that has scratch of the state loader.
    void checkComputeSpill(uint32_t spillBytes, uint32_t stateLoadSpillBytes, uint32_t registerCount,
                           uint32_t threadsPerThreadgroup);
    void raise(uint32_t& maximum, uint32_t value) {
        if (value <= maximum) return;
        maximum = value;
        _changed = true;
    }

    std::array<uint32_t, kSpillSizeClassCount> _slotsPerClass{};
    uint32_t _stateLoadSpillBytes = 0;
    uint32_t _preemptionBytes = 0;
    uint32_t _residentThreadgroups = 0;
    uint32_t _groupsPerThreadgroup = 0;
    bool _changed = false;
    LastPreemption _lastPreemption;  // a fresh object forgets it with the needs
};

}  // namespace ZVK
