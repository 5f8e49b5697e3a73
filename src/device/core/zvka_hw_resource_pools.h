// The framework's pools, from which command buffers draw their data buffers.
#pragma once

#include "device/core/zvka_data_buffer_params.h"
#include "kervo/device.h"
#include "kervo/resource_args.h"

namespace ZVK {

// Bit i is set when pool i uses cacheable memory, as all do unless the environment or a preference says otherwise.
// Each call announces such an override.
uint64_t dataBufferCachingMask();

KervoResourceArgs resourcePoolArgs(unsigned pool, uint64_t size, uint64_t cachingMask);

// A pool that cannot be created is null.
KervoResourcePools setupHWResourcePools(KervoNuvraDevice& device, const DataBufferParamsTable& params);

}  // namespace ZVK
