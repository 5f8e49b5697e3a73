/*
 * Hands out one shared state object for each distinct key, made on first request under the lock,
 * so that threads asking for equal descriptors at once get the same object.
 */
#include "resources/zvka_depth_stencil.h"

namespace ZVK {

Ref<ZVKW9XFamilyDepthStencilState> DepthStencilCache::findOrCreate(const NVXDepthStencilDescriptor& descriptor) {
    const auto key = DepthStencilStateDescriptorGen2::from(descriptor);
    std::lock_guard guard(_lock);
    Ref<ZVKW9XFamilyDepthStencilState>& state = _states[key];
    if (!state) {
        state = makeRef<ZVKW9XFamilyDepthStencilState>(key);
        state->initWithDevice(&_device, descriptor);
        state->setOwnedByDevice();
    }
    return state;
}

}  // namespace ZVK
