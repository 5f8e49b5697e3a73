// Creates this folder's encoders for the command buffers.
#include "command/zvka_encoder_factories.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "encoders/compute/zvka_compute_encoder4.h"
#include "support/zvks_failure.h"

namespace ZVK {

Ref<NVXComputeCommandEncoder> newComputeEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                const EncoderComputeServiceConfigA& config) {
    auto encoder = makeRef<ZVKW9XFamilyComputeContext>();
    // Creation and initialisation are separate steps: on failure, returning null drops this
    // function's reference to the half-made encoder, so callers must test the result.
    if (!encoder->initWithCommandBuffer(commandBuffer, config)) return nullptr;
    return encoder;
}

Ref<ComputeEncoder4> newComputeEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer) {
    auto encoder = makeRef<ZVKW9XFamilyComputeContext_nvxnext>();
    if (!encoder->initWithCommandBuffer(commandBuffer, false)) return nullptr;
    return encoder;
}

// Takes the same parameter as the overload above, so only the function's name selects this kind of
// encoder.
Ref<ComputeEncoder4> newQueueSparseOperationEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer) {
    auto encoder = makeRef<ZVKW9XFamilyComputeContext_nvxnext>();
    // The class is the one used for ordinary compute passes; the choice of initialiser alone sets
    // this encoder apart, and it receives the command buffer's allocator explicitly.
    if (!encoder->initWithCommandBufferForQueueSparseOperation(commandBuffer, commandBuffer.allocator()))
        return nullptr;
    return encoder;
}

}  // namespace ZVK
