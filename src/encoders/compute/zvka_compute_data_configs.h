// How encoders that begin compute commands size the pool of their context-save areas.
#pragma once

#include "command/zvka_data_buffer_pools.h"

namespace ZVK {

struct GPUConfiguration;

// Raises the argument pool's minimum free, and its protected forms', to hold a context-save area besides it.
void keepRoomForContextSaveAreas(DataBufferConfigs&, const GPUConfiguration&);

}  // namespace ZVK
