/*
 * Finds the area a render pass can draw to: the smallest of the explicit target size and the used
 * mip level of each attachment and resolve texture. It fails if a level does not exist or nothing
 * bounds a side, and then leaves the outputs unwritten.
 */
#include <nuvra/render_pass.h>

#include <algorithm>

#include <nuvra/texture.h>

namespace {

constexpr uint64_t kUnbounded = ~uint64_t{0};

// The area that every attachment seen so far covers.
struct CommonArea {
    uint64_t width, height;

    bool restrictTo(const NVXTexture* texture, uint64_t level) {
        if (!texture) return true;
        if (level >= texture->mipmapLevelCount()) return false;
        // A small side shifts down to 0, though a level is at least one texel: 5 >> 3 is 0 and
        // becomes 1.
        width = std::min(width, std::max<uint64_t>(texture->width() >> level, 1));
        height = std::min(height, std::max<uint64_t>(texture->height() >> level, 1));
        return true;
    }

    bool restrictTo(const NVXRenderPassAttachmentDescriptor& attachment) {
        if (!attachment.texture) return true;
        return restrictTo(attachment.texture.get(), attachment.level) &&
               restrictTo(attachment.resolveTexture.get(), attachment.resolveLevel);
    }
};

}  // namespace

bool NVXRenderPassDescriptor::validate(const NVXDevice*, uint64_t* width, uint64_t* height) const {
    // A target size of 0 means unset, so only attachments bound that side.
    CommonArea area{renderTargetWidth ? renderTargetWidth : kUnbounded,
                    renderTargetHeight ? renderTargetHeight : kUnbounded};
    for (const auto& attachment : colorAttachments) {
        if (!area.restrictTo(attachment)) return false;
    }
    if (!area.restrictTo(depthAttachment) || !area.restrictTo(stencilAttachment)) return false;
    if (area.width == kUnbounded || area.height == kUnbounded) return false;

    *width = area.width;
    *height = area.height;
    return true;
}
