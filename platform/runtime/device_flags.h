#pragma once

#include <cstdint>
#include <optional>

// True, with the word in `flags`, when the runtime imposes device-creation flags in place of the driver's own.
bool NVXGetOverridenDeviceCreationFlags(uint64_t* flags);

// For tools and tests, before the first device is made.
void NVXOverrideDeviceCreationFlags(std::optional<uint64_t> flags);
