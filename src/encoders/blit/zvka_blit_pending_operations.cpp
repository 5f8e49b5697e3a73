// Blit operations that the encoder reaches but that are not built yet. Each stops where it would begin.
#include "encoders/blit/zvka_blit_back_ends.h"
#include "support/zvks_failure.h"

namespace ZVK {

// Compression states

void BlitBackEnd::optimizeContentsForGPUAccess(NVXTexture&) { ZVK_TODO("optimizeContentsForGPUAccess"); }

void BlitBackEnd::optimizeContentsForGPUAccess(NVXTexture&, uint32_t, uint32_t) {
    // The message names the narrower form because the overload for the whole texture has the same
    // function name, and the text is what tells the two stops apart.
    ZVK_TODO("optimizeContentsForGPUAccess of one slice and level");
}

void BlitBackEnd::optimizeContentsForCPUAccess(NVXTexture&) { ZVK_TODO("optimizeContentsForCPUAccess"); }

void BlitBackEnd::optimizeContentsForCPUAccess(NVXTexture&, uint32_t, uint32_t) {
    ZVK_TODO("optimizeContentsForCPUAccess of one slice and level");
}

void BlitBackEnd::optimizeContentsForTexture(NVXTexture&, NVXTextureReadAccessPattern, NVXTextureAccessor) {
    // The access pattern and the accessor are left unnamed because the body reads neither.
    ZVK_TODO("optimizeContentsForTexture");
}

void BlitBackEnd::optimizeContentsForTexture(NVXTexture&, NVXTextureReadAccessPattern, NVXTextureAccessor, uint32_t,
                                             uint32_t) {
    // This overload adds two integers to the pattern and accessor, and its message marks it as the
    // form for one slice and level.
    ZVK_TODO("optimizeContentsForTexture of one slice and level");
}

void BlitBackEnd::invalidateCompressedTexture(NVXTexture&) { ZVK_TODO("invalidateCompressedTexture"); }

void BlitBackEnd::invalidateCompressedTexture(NVXTexture&, uint32_t, uint32_t) {
    // As with the other pairs, the wording differs from that of the whole-texture overload so that
    // the message identifies which one was reached.
    ZVK_TODO("invalidateCompressedTexture of one slice and level");
}

// Indirect command buffers

void BlitDispatchContext::blitResetICBWithTA(NVXResource&, uint32_t, uint32_t, bool) {
    // The message includes the class name, since this operation belongs to the dispatch context
    // and not to the back end above.
    ZVK_TODO("BlitDispatchContext::blitResetICBWithTA");
}

void BlitDispatchContext::blitCopyICBWithTA(NVXResource&, uint32_t, NVXResource&, uint32_t, uint32_t, bool) {
    ZVK_TODO("BlitDispatchContext::blitCopyICBWithTA");
}

// Multisampled textures on the legacy back end

void LegacyBlitContext::copyBufferToMultisampleTextureStep(const BufferTextureSetup&, uint32_t) {
    ZVK_TODO("LegacyBlitContext::copyBufferToMultisampleTextureStep");
}

void LegacyBlitContext::copyBufferToMultisampleTexture(const BufferTextureSetup&) {
    ZVK_TODO("LegacyBlitContext::copyBufferToMultisampleTexture");
}

void LegacyBlitContext::copyMultisampleTextureToBuffer(const BufferTextureSetup&) {
    ZVK_TODO("LegacyBlitContext::copyMultisampleTextureToBuffer");
}

}  // namespace ZVK
