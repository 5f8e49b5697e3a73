// Creates this folder's encoders for the command buffers.
#include "command/zvka_encoder_factories.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "support/zvks_failure.h"

namespace ZVK {

Ref<NVXBlitCommandEncoder> newBlitEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                          const NVXBlitPassDescriptor* descriptor) {
    auto encoder = makeRef<ZVKW9XFamilyBlitContext>();
    if (!encoder->initWithCommandBuffer(commandBuffer, descriptor)) return nullptr;
    return encoder;
}

Ref<NVXResourceStateCommandEncoder> newResourceStateEncoder(ZVKW9XFamilyCommandBuffer&,
                                                            const NVXResourceStatePassDescriptor*) {
    ZVK_TODO("ZVKW9XFamilyResourceStateContext");
}

}  // namespace ZVK
