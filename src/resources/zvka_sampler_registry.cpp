/*
 * Shares samplers by key through weak references, so an entry whose sampler has gone is refilled
 * on the next request. Live samplers work out their word from the override when asked, whereas the
 * words in program data are rewritten in place. One lock covers registering a list and changing
 * the override, so a list ends up with the newest value whichever comes first.
 */
#include "resources/zvka_sampler_registry.h"

#include <algorithm>

#include "resources/zvka_sampler.h"

namespace ZVK {

Ref<ZVKW9XFamilySampler> SamplerRegistry::findOrCreateSampler(const NVXSamplerDescriptor& descriptor) {
    const SamplerDescriptor key = SamplerDescriptor::from(descriptor);
    std::lock_guard guard(_lock);
    Weak<ZVKW9XFamilySampler>& cached = _samplers[key];
    if (Ref<ZVKW9XFamilySampler> live = cached.lock()) return live;

    Ref<ZVKW9XFamilySampler> sampler = makeRef<ZVKW9XFamilySampler>(key, _qosOverride);
    // A failure leaves an empty entry under the key, and the next request tries again.
    if (!sampler->initWithDevice(&_device, descriptor, _samplerStates)) return nullptr;
    cached = sampler;
    return sampler;
}

std::shared_ptr<SamplerGen2> SamplerRegistry::allocateBindlessConstantSampler(const SamplerDescriptor& key) {
    std::lock_guard guard(_lock);
    std::weak_ptr<SamplerGen2>& cached = _bindlessSamplers[key];
    if (std::shared_ptr<SamplerGen2> live = cached.lock()) return live;

    auto sampler = std::make_shared<SamplerGen2>(key, _qosOverride);
    if (!sampler->takeSlot(_samplerStates, 0)) return nullptr;
    cached = sampler;
    return sampler;
}

uint64_t SamplerRegistry::slotlessSamplerWord(uint64_t identifier) {
    // Declared before the lock, so that a sampler whose last reference this is goes after the lock does.
    Ref<ZVKW9XFamilySampler> found;
    std::lock_guard guard(_lock);
    for (const auto& [key, cached] : _samplers) {
        Ref<ZVKW9XFamilySampler> live = cached.lock();
        const SamplerGen2* sampler = live ? &ZVKW9XFamilySampler::implOf(*live) : nullptr;
        // A pooled sampler's identifier is a small number made from its slot, and a slotless one's
        // is its own address. Asking for index 0 keeps the two kinds apart.
        if (sampler && sampler->resourceIndex() == 0 && sampler->uniqueIdentifier() == identifier) {
            found = std::move(live);
            break;
        }
    }
    return found ? ZVKW9XFamilySampler::implOf(*found).encodedState() : 0;
}

void SamplerRegistry::registerConstantSamplerList(const ConstantSamplerList& list) {
    std::lock_guard guard(_lock);
    applyQoSOverride(list);
    _constantLists.push_back(&list);
}

void SamplerRegistry::unregisterConstantSamplerList(const ConstantSamplerList& list) {
    std::lock_guard guard(_lock);
    const auto first = std::ranges::find(_constantLists, &list);
    // Removes one registration; a list that is not registered is ignored.
    if (first != _constantLists.end()) _constantLists.erase(first);
}

void SamplerRegistry::setQoSOverride(uint32_t value) {
    std::lock_guard guard(_lock);
    // Must come before the loop, since applyQoSOverride reads the member and not `value`.
    _qosOverride = value;  // the word of every live sampler follows it
    for (const ConstantSamplerList* list : _constantLists) applyQoSOverride(*list);
}

// Called with the lock held. The words may lie at any alignment in the program's data.
void SamplerRegistry::applyQoSOverride(const ConstantSamplerList& list) const {
    for (uint8_t* word : list) {
        storeUnaligned(word, _ZvkTexSamplerWord0::withQoSOverride(loadUnaligned<uint64_t>(word), _qosOverride));
    }
}

}  // namespace ZVK
