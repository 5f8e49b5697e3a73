/*
 * Gives a sampler its pool slot and writes its hardware word there; only samplers meant for
 * argument buffers ask for one, and without it their creation fails.
 */
#include "resources/zvka_sampler.h"

bool ZVK::SamplerGen2::takeSlot(Mempool& samplerStates, uint64_t index) {
    _slot = samplerStates.allocate(1, index);
    if (!_slot) return false;
    samplerStates.write(_slot.index, encodedState());
    return true;
}

bool ZVKW9XFamilySampler::initWithDevice(NVXDevice* device, const NVXSamplerDescriptor& descriptor,
                                         ZVK::Mempool& samplerStates) {
    if (!_NVXSamplerState::initWithDevice(device, descriptor)) return false;
    return !descriptor.supportArgumentBuffers || _impl.takeSlot(samplerStates, descriptor.resourceIndex);
}
