#include "indirect/zvka_indirect_command_encoder.h"

#include "indirect/zvka_indirect_command_buffer.h"

bool ZVKW9XFamilyIndirectRenderCommandEncoder::initWithBuffer(NVXIndirectCommandBuffer* buffer) {
    _buffer = Ref(dynamic_cast<ZVKW9XFamilyIndirectCommandBuffer*>(buffer));
    return static_cast<bool>(_buffer);
}

Ref<NVXIndirectRenderCommand> ZVKW9XFamilyIndirectRenderCommandEncoder::objectAtIndexedSubscript(uint64_t index) {
    return _buffer->indirectRenderCommandAtIndex(index);
}
