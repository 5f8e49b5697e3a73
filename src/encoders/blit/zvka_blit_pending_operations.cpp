// Blit operations that the encoder reaches but that are not built yet. Each stops where it would begin.
#include "encoders/blit/zvka_blit_back_ends.h"
#include "support/zvks_failure.h"

namespace ZVK {

// Fills

void LegacyBlitContext::fillBuffer(NVXResource&, uint64_t, uint64_t, std::span<const uint8_t>) {
    ZVK_TODO("LegacyBlitContext::fillBuffer");
}

void LegacyBlitContext::fillTexture(NVXTexture&, uint32_t, uint32_t, const NVXRegion&, std::span<const uint8_t>) {
    ZVK_TODO("LegacyBlitContext::fillTexture");
}

void BlitContext::fillTexture(NVXTexture&, uint32_t, uint32_t, const NVXRegion&, std::span<const uint8_t>) {
    ZVK_TODO("BlitContext::fillTexture");
}

// Mipmaps

void LegacyBlitContext::generateMipmapsForTexture(NVXTexture&) {
    ZVK_TODO("LegacyBlitContext::generateMipmapsForTexture");
}

void BlitContext::generateMipmapsForTexture(NVXTexture&) { ZVK_TODO("BlitContext::generateMipmapsForTexture"); }

// Indirect command buffers

void BlitDispatchContext::blitResetICBWithTA(NVXResource&, uint32_t, uint32_t, bool) {
    ZVK_TODO("BlitDispatchContext::blitResetICBWithTA");
}

void BlitDispatchContext::blitCopyICBWithTA(NVXResource&, uint32_t, NVXResource&, uint32_t, uint32_t, bool) {
    ZVK_TODO("BlitDispatchContext::blitCopyICBWithTA");
}

// Sparse textures

void BlitDispatchContextGen2::sparseTexture(const SparseTextureRequest&) {
    ZVK_TODO("BlitDispatchContextGen2::sparseTexture");
}

void BlitDispatchContextGen2::sparseTextureIndirect(NVXTexture&, NVXBuffer&, uint32_t, NVXSparseMappingMode) {
    ZVK_TODO("BlitDispatchContextGen2::sparseTextureIndirect");
}

void BlitDispatchContextGen2::blitCDMSparseASTCLowMips(NVXResource&, const Texture&, uint32_t, uint32_t, NVXResource&,
                                                       const Texture&, uint32_t, uint32_t) {
    ZVK_TODO("BlitDispatchContextGen2::blitCDMSparseASTCLowMips");
}

uint64_t BlitUtil::CalcSparseBlockCompressedMiptailParams(const Texture&, uint32_t, uint32_t, uint32_t&) {
    ZVK_TODO("BlitUtil::CalcSparseBlockCompressedMiptailParams");
}

}  // namespace ZVK
