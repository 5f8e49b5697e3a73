#pragma once

#include <atomic>

#include "device/core/zvka_mempool_template.h"
#include "hardware/zvka_sampler_descriptor.h"
#include "hardware/zvka_sampler_state.h"
#include "runtime/state_objects.h"

namespace ZVK {

// A sampler's hardware words and, if it has one, its slot in the sampler-state pool. Owned by an application's sampler
// or shared by the programs that declare it; it must not outlive the device core.
class SamplerGen2 {
public:
    // The identifiers below this name the samplers that are bound directly.
    static constexpr uint32_t kFirstPooledIdentifier = 28;

    // `qosOverride` is the device's, which may change at any time.
    SamplerGen2(const SamplerDescriptor& key, const std::atomic<uint32_t>& qosOverride)
        : desc(key), encoded_border_color(key), _encodedState(key), _qosOverride(qosOverride) {}

    // Takes the slot `index`, or any for 0, and writes the word there. A later change of the override leaves the slot
    // as it is, since work in flight reads it.
    [[nodiscard]] bool takeSlot(Mempool& samplerStates, uint64_t index);

    // The hardware word, under the device's present override.
    uint64_t encodedState() const {
        return _ZvkTexSamplerWord0::withQoSOverride(_encodedState.word0, _qosOverride.load(std::memory_order_relaxed));
    }

    // 0 without a slot.
    uint32_t resourceIndex() const { return _slot.index; }
    uint64_t uniqueIdentifier() const {
        return _slot ? _slot.index + kFirstPooledIdentifier : reinterpret_cast<uintptr_t>(this);
    }

    const SamplerDescriptor desc;
    const SamplerStateEncoderGen4::SamplerBorderColorFields encoded_border_color;

private:
    const SamplerStateEncoderGen4::SamplerStateFields _encodedState;
    const std::atomic<uint32_t>& _qosOverride;
    RangeAllocation _slot;
};

}  // namespace ZVK

// Made by the device's `SamplerRegistry`, and shared by all who ask for an equal descriptor.
class ZVKW9XFamilySampler final : public _NVXSamplerState {
public:
    ZVKW9XFamilySampler(const ZVK::SamplerDescriptor& key, const std::atomic<uint32_t>& qosOverride)
        : _impl(key, qosOverride) {}

    // Fails when a sampler for argument buffers gets no slot.
    bool initWithDevice(NVXDevice*, const NVXSamplerDescriptor&, ZVK::Mempool& samplerStates);

    static const ZVK::SamplerGen2& implOf(const NVXSamplerState& sampler) {
        return static_cast<const ZVKW9XFamilySampler&>(sampler)._impl;
    }

    uint64_t resourceIndex() const override { return _impl.resourceIndex(); }
    uint64_t uniqueIdentifier() const override { return _impl.uniqueIdentifier(); }

private:
    ZVK::SamplerGen2 _impl;
};
