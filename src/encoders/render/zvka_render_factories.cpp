// Creates this folder's encoders for the command buffers.
#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue4.h"
#include "command/zvka_encoder_factories.h"
#include "support/zvks_failure.h"

namespace ZVK {

// The command buffer's type selects the overload; this one also takes a sub-pass and a program
// info buffer by value.
Ref<NVXRenderCommandEncoder> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&,
                                                     SubRenderPass, NVXProgramInfoBuffer) {
    ZVK_TODO("ZVKW9XFamilySampledRenderContext");
}

// Callers holding the nvxnext command buffer land here and get a RenderEncoder4 reference, not an
// NVXRenderCommandEncoder.
Ref<RenderEncoder4> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext&, const NVXRenderPassDescriptor&) {
    ZVK_TODO("ZVKW9XFamilySampledRenderContext_nvxnext");
}

}  // namespace ZVK
