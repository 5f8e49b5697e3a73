/*
 * Keeps an optional word in the platform state, so that an imposed zero differs from none; without
 * one, the caller's word is left untouched.
 */
#include "runtime/device_flags.h"

#include "base/state.h"

namespace {

struct CreationFlagOverride {
    std::optional<uint64_t> flags;
};

}  // namespace

bool NVXGetOverridenDeviceCreationFlags(uint64_t* flags) {
    const std::optional<uint64_t>& imposed = Platform::state<CreationFlagOverride>().flags;
    if (imposed) *flags = *imposed;
    return imposed.has_value();
}

void NVXOverrideDeviceCreationFlags(std::optional<uint64_t> flags) {
    Platform::state<CreationFlagOverride>().flags = flags;
}
