#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include <nuvra/object.h>

#include "base/lock.h"
#include "hardware/zvka_sampler_descriptor.h"

class NVXDevice;
class ZVKW9XFamilySampler;

namespace ZVK {

class Mempool;
class SamplerGen2;

// The addresses of the sampler words that a program variant has in its GPU data.
using ConstantSamplerList = std::vector<uint8_t*>;

// All samplers of one device: it shares equal ones, and keeps them in step with the kernel's quality-of-service
// override. It holds none alive, so that unused ones give up their slots. Owned by the device core; thread-safe.
class SamplerRegistry {
public:
    SamplerRegistry(NVXDevice& device, Mempool& samplerStates) : _device(device), _samplerStates(samplerStates) {}

    // Both give null when a slot is needed and none can be had.
    Ref<ZVKW9XFamilySampler> findOrCreateSampler(const NVXSamplerDescriptor&);
    std::shared_ptr<SamplerGen2> allocateBindlessConstantSampler(const SamplerDescriptor&);

    // The hardware word of the live sampler without a pool slot whose identifier this is, or 0 when no sampler of
    // this device has it: an application may pass any value, which must never be read as an address.
    uint64_t slotlessSamplerWord(uint64_t identifier);

    // The words follow the override for as long as the list, which must stay where it is, is registered.
    void registerConstantSamplerList(const ConstantSamplerList&);
    void unregisterConstantSamplerList(const ConstantSamplerList&);

    void setQoSOverride(uint32_t value);

private:
    void applyQoSOverride(const ConstantSamplerList&) const;

    NVXDevice& _device;
    Mempool& _samplerStates;

    Platform::UnfairLock _lock;
    std::atomic<uint32_t> _qosOverride{0};  // sampler objects read it without the lock
    std::map<SamplerDescriptor, Weak<ZVKW9XFamilySampler>> _samplers;
    std::map<SamplerDescriptor, std::weak_ptr<SamplerGen2>> _bindlessSamplers;
    std::vector<const ConstantSamplerList*> _constantLists;
};

}  // namespace ZVK
