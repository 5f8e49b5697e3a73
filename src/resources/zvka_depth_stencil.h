#pragma once

#include <map>

#include "base/lock.h"
#include "hardware/zvka_depth_stencil_state.h"
#include "runtime/state_objects.h"

// Lives as long as the device's cache at least, and so does not keep the device alive.
class ZVKW9XFamilyDepthStencilState final : public _NVXDepthStencilState {
public:
    explicit ZVKW9XFamilyDepthStencilState(const ZVK::DepthStencilStateDescriptorGen2& key) : _impl(key) {}

    static const ZVK::DepthStencilState& implOf(const NVXDepthStencilState& state) {
        return static_cast<const ZVKW9XFamilyDepthStencilState&>(state)._impl;
    }

    bool readsDepth() const override { return Key::kReadsDepth.get(_impl.desc.load_store_needs); }
    bool writesDepth() const override { return Key::kWritesDepth.get(_impl.desc.load_store_needs); }
    bool readsStencil() const override { return Key::kReadsStencil.get(_impl.desc.load_store_needs); }
    bool writesStencil() const override { return Key::kWritesStencil.get(_impl.desc.load_store_needs); }

private:
    using Key = ZVK::DepthStencilStateDescriptorGen2;

    const ZVK::DepthStencilState _impl;
};

namespace ZVK {

// Every depth-stencil state that a device has made. Owned by the device core; thread-safe.
class DepthStencilCache {
public:
    explicit DepthStencilCache(NVXDevice& device) : _device(device) {}

    Ref<ZVKW9XFamilyDepthStencilState> findOrCreate(const NVXDepthStencilDescriptor&);

private:
    NVXDevice& _device;
    Platform::UnfairLock _lock;
    std::map<DepthStencilStateDescriptorGen2, Ref<ZVKW9XFamilyDepthStencilState>> _states;
};

}  // namespace ZVK
