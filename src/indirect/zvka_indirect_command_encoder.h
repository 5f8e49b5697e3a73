// The object that indexes the render commands of an indirect command buffer.
#pragma once

#include <nuvra/indirect_command_buffer.h>

class ZVKW9XFamilyIndirectCommandBuffer;

// Keeps the buffer alive and hands out its commands; it writes nothing itself.
class ZVKW9XFamilyIndirectRenderCommandEncoder final : public NVXIndirectRenderCommandEncoder {
public:
    // False for a buffer that is not an indirect command buffer of this family.
    bool initWithBuffer(NVXIndirectCommandBuffer*);

    Ref<NVXIndirectRenderCommand> objectAtIndexedSubscript(uint64_t index) override;

private:
    Ref<ZVKW9XFamilyIndirectCommandBuffer> _buffer;
};
