// Blit operations that the encoder reaches but that are not built yet. Each stops where it would begin.
#include "encoders/blit/zvka_blit_back_ends.h"
#include "support/zvks_failure.h"

namespace ZVK {

// Indirect command buffers

void BlitDispatchContext::blitResetICBWithTA(NVXResource&, uint32_t, uint32_t, bool) {
    ZVK_TODO("BlitDispatchContext::blitResetICBWithTA");
}

void BlitDispatchContext::blitCopyICBWithTA(NVXResource&, uint32_t, NVXResource&, uint32_t, uint32_t, bool) {
    ZVK_TODO("BlitDispatchContext::blitCopyICBWithTA");
}

}  // namespace ZVK
