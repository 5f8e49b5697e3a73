// Creates this folder's encoders for the command buffers.
#include "command/zvka_encoder_factories.h"
#include "support/zvks_failure.h"

namespace ZVK {

Ref<NVXBlitCommandEncoder> newBlitEncoder(ZVKW9XFamilyCommandBuffer&, const NVXBlitPassDescriptor*) {
    ZVK_TODO("ZVKW9XFamilyBlitContext");
}

Ref<NVXResourceStateCommandEncoder> newResourceStateEncoder(ZVKW9XFamilyCommandBuffer&,
                                                            const NVXResourceStatePassDescriptor*) {
    ZVK_TODO("ZVKW9XFamilyResourceStateContext");
}

}  // namespace ZVK
