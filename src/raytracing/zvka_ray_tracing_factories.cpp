// Creates this folder's encoders for the command buffers.
#include "command/zvka_encoder_factories.h"
#include "support/zvks_failure.h"

namespace ZVK {

Ref<NVXAccelerationStructureCommandEncoder> newRayTracingGPUBuilder(ZVKW9XFamilyCommandBuffer&,
                                                                    const NVXAccelerationStructurePassDescriptor*) {
    ZVK_TODO("ZVKW9XFamilyRayTracingGPUBuilder");
}

}  // namespace ZVK
