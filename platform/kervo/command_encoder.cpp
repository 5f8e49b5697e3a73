/*
 * Links an encoder and its command buffer for as long as the encoder is open. The encoder holds a
 * counted reference, and the command buffer only a plain pointer back. finishEncoding reports the
 * ended encoder before unlinking, while the destructor unlinks without a report.
 */
#include "kervo/command_encoder.h"

bool KervoNuvraCommandEncoder::initWithCommandBuffer(KervoNuvraCommandBuffer& commandBuffer) {
    attachToDevice(*commandBuffer.kervoDevice());
    resumeEncoding(commandBuffer);
    return true;
}

KervoNuvraCommandEncoder::~KervoNuvraCommandEncoder() { leaveCommandBuffer(); }

void KervoNuvraCommandEncoder::resumeEncoding(KervoNuvraCommandBuffer& commandBuffer) {
    _commandBuffer = &commandBuffer;
    commandBuffer.setCurrentCommandEncoder(&_object);
}

void KervoNuvraCommandEncoder::finishEncoding() {
    if (_commandBuffer) _commandBuffer->noteEndedEncoder(_object, executionStatusID());
    leaveCommandBuffer();
}

void KervoNuvraCommandEncoder::leaveCommandBuffer() {
    // Held locally, so the command buffer survives the lines below even if this was its last
    // reference.
    const Ref<KervoNuvraCommandBuffer> commandBuffer = std::move(_commandBuffer);
    // Another encoder may have become current meanwhile, and its entry must stay.
    if (commandBuffer && commandBuffer->currentCommandEncoder() == &_object) {
        commandBuffer->setCurrentCommandEncoder(nullptr);
    }
}

// The returned pointer is owned by _subCommandBuffers and is valid until endEncoding.
KervoNuvraCommandBuffer* KervoNuvraParallelRenderCommandEncoder::_renderCommandEncoderCommon() {
    Ref<KervoNuvraCommandBuffer> sub = _commandBuffer ? _commandBuffer->newSubCommandBuffer() : nullptr;
    return sub ? _subCommandBuffers.emplace_back(std::move(sub)).get() : nullptr;
}

void KervoNuvraParallelRenderCommandEncoder::endEncoding() {
    _subCommandBuffers.clear();
    finishEncoding();
}
