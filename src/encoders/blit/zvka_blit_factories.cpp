// Creates this folder's encoders for the command buffers.
#include "command/zvka_encoder_factories.h"
#include "encoders/blit/zvka_resource_state_encoder.h"
#include "support/zvks_failure.h"

namespace ZVK {

Ref<NVXBlitCommandEncoder> newBlitEncoder(ZVKW9XFamilyCommandBuffer&, const NVXBlitPassDescriptor*) {
    ZVK_TODO("ZVKW9XFamilyBlitContext");
}

Ref<NVXResourceStateCommandEncoder> newResourceStateEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                            const NVXResourceStatePassDescriptor* descriptor) {
    auto encoder = makeRef<ZVKW9XFamilyResourceStateContext>();
    if (!encoder->initWithCommandBuffer(commandBuffer, descriptor)) return nullptr;
    return encoder;
}

}  // namespace ZVK
