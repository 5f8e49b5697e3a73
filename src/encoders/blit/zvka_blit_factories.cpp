// Creates this folder's encoders for the command buffers.
#include "command/zvka_encoder_factories.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "encoders/blit/zvka_resource_state_encoder.h"

namespace ZVK {

Ref<NVXBlitCommandEncoder> newBlitEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                          const NVXBlitPassDescriptor* descriptor) {
    auto encoder = makeRef<ZVKW9XFamilyBlitContext>();
    // A failed initialisation gives the caller null instead of an encoder that is only partly set
    // up, and the local reference is released on the way out. Callers must therefore test the
    // result before they encode anything.
    if (!encoder->initWithCommandBuffer(commandBuffer, descriptor)) return nullptr;
    return encoder;
}

Ref<NVXResourceStateCommandEncoder> newResourceStateEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                            const NVXResourceStatePassDescriptor* descriptor) {
    auto encoder = makeRef<ZVKW9XFamilyResourceStateContext>();
    // Same contract as for the blit encoder: null means that initialisation failed, so the result
    // has to be tested before use.
    if (!encoder->initWithCommandBuffer(commandBuffer, descriptor)) return nullptr;
    return encoder;
}

}  // namespace ZVK
