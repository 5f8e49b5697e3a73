// The dynamic libraries that the driver provides itself.
#pragma once

#include <map>

#include "base/lock.h"
#include "compiler/zvka_driver_keys.h"
#include "programs/zvka_dynamic_library.h"

namespace ZVK {

// The routines with which fragments that overlap wait for each other, already placed. Empty unless the device's
// render-target preset leaves that to the translator.
DynamicLibraryUse createFragmentSyncLibrary(W9X::Device&);

// Functions that read and write a render target of some format, and the components that they touch.
struct StatelessPSODynamicLibrary {
    static constexpr uint32_t kAllComponents = 15;

    Ref<ZVKW9XFamilyDynamicLibrary> library;
    uint32_t inputMask = kAllComponents, outputMask = kAllComponents;
};

// Owned by the device core. Threads that miss the same key each compile it, and the last one's library stays.
class StatelessLibraryCache {
public:
    explicit StatelessLibraryCache(W9X::Device& device) : _device(device) {}

    StatelessPSODynamicLibrary findOrCreate(const StatelessPSODynamicLibraryKey&);

private:
    using State = _ZVCStatelessPSODynamicLibraryStateZVP;

    StatelessPSODynamicLibrary compile(const StatelessPSODynamicLibraryKey&) const;

    W9X::Device& _device;
    Platform::UnfairLock _lock;
    std::map<State, StatelessPSODynamicLibrary> _libraries;
};

}  // namespace ZVK
