/*
 * Registers a factory under the encoder's class name, through which the encoder is made and given
 * its zeroed record. An encoder whose initialisation fails is dropped and the factory gives null.
 */
#include "command/zvka_debug_context.h"

#include "base/host_memory.h"
#include "kervo/command_buffer.h"
#include "kervo/debug_encoder_class.h"
#include "kervo/device_reference.h"

namespace {

Ref<NVXDebugCommandEncoder> makeDebugContext(KervoNuvraCommandBuffer& commandBuffer) {
    const auto encoder = makeRef<ZVKW9XFamilyDebugContext>();
    return encoder->initWithCommandBuffer(commandBuffer) ? encoder : nullptr;
}

const KervoDebugEncoderClassRegistration kDebugContextClass("ZVKW9XFamilyDebugContext", makeDebugContext);

}  // namespace

bool ZVKW9XFamilyDebugContext::initWithCommandBuffer(KervoNuvraCommandBuffer& commandBuffer) {
    if (!KervoNuvraDebugCommandEncoder::initWithCommandBuffer(commandBuffer)) return false;
    _impl.reset(static_cast<Record*>(Platform::allocateZeroed(sizeof(Record))));
    // The base class is already initialised, so its encoding must be ended before failing;
    // `endEncoding` skips the record, which is still null.
    if (!_impl) {
        endEncoding();
        return false;
    }
    _impl->owner = this;
    _impl->ended = false;
    _impl->connection = KervoDeviceGetConnect(deviceRef());
    return true;
}

void ZVKW9XFamilyDebugContext::endEncoding() {
    if (_impl) _impl->ended = true;
    KervoNuvraDebugCommandEncoder::endEncoding();
}
