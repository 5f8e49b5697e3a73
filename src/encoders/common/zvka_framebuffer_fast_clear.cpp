// Passes that only clear.
#include "encoders/common/zvka_fast_clear_config.h"
#include "encoders/common/zvka_framebuffer.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// The null test comes first because the later tests read through image.texture. A sparse image is
// refused even when it is compressed.
bool isClearedThroughMetadata(const AttachmentImage& image) {
    return image && !image.texture->isSparse() && image.isCompressed();
}

// Packs a zero color as a probe and throws the bytes away. A returned length of zero means that
// the format has no packed form, and makeClearBytes would then have no texel to give.
bool canPackColors(NVXPixelFormat format) {
    std::array<uint8_t, kNVXMaxPackedColorBytes> texel;
    return NVXPackColor(format, {0, 0, 0, 0}, texel) != 0;
}

}  // namespace

// Returns how many bytes of texel it filled. A color is packed in the attachment's own format and
// never in the resolve target's, which is why allowsFastClear insists that the two formats match.
// Depth and stencil copy the value that populateFastClearConfig prepared.
size_t FastClearConfig::AttachmentConfig::makeClearBytes(std::span<uint8_t, kNVXMaxPackedColorBytes> texel) const {
    if (attachment < kMaxDrawBuffers) return NVXPackColor(images[kAttachment].texture->pixelFormat, color, texel);
    storeUnaligned(texel.data(), depthStencilTexel);
    return sizeof depthStencilTexel;
}

uint32_t FastClearConfig::AttachmentConfig::getTexturePlane(eAttachmentType type) const {
    return attachment == kStencilAttachment ? images[type].texturePlane(kStencilPlane) : 0;
}

bool Framebuffer::isFastClearConversionAllowedForEmptyRender() const {
    // Loaded contents are resolved only by rendering.
    if (_masks.load & _masks.resolve) return false;
    // A pass with no kept clear is refused here, since the loop below would otherwise leave it
    // allowed. One attachment that fails is enough to refuse the whole pass.
    bool isAllowed = _renderTargetArrayLength == 1 && !_isFastClearDisabled && keptClears() != 0;
    forEachSetBit(keptClears(), [&](unsigned attachment) { isAllowed = isAllowed && allowsFastClear(attachment); });
    return isAllowed;
}

bool Framebuffer::allowsFastClear(unsigned attachment) const {
    const AttachmentImage& image = _attachments[attachment];
    const AttachmentImage& target = _resolveTargets[attachment];
    // The resolve target is examined only when the attachment resolves. A target that is merely
    // set does not prevent the fast clear.
    const bool resolves = _masks.resolve & attachmentBit(attachment);
    if (!isClearedThroughMetadata(image) || (resolves && !isClearedThroughMetadata(target))) return false;
    if (attachment >= kMaxDrawBuffers) return true;

    const Texture& texture = *image.texture;
    if (resolves && (isIntegerFormat(*texture.format) || target.texture->pixelFormat != texture.pixelFormat))
        return false;
    return canPackColors(texture.pixelFormat);
}

// Packs the kept clears densely: if bits 0 and 2 are set, they fill two neighbouring entries and
// count ends at 2. An entry's position therefore says nothing of its attachment, which the entry
// records itself. An attachment that does not resolve gets an empty second image.
void Framebuffer::populateFastClearConfig(FastClearConfig& config) const {
    config.count = 0;
    forEachSetBit(keptClears(), [&](unsigned attachment) {
        const AttachmentImage& image = _attachments[attachment];
        const bool resolves = _masks.resolve & attachmentBit(attachment);
        FastClearConfig::AttachmentConfig& clear = config.configs[config.count++];
        clear = {.attachment = attachment,
                 .images = {image, resolves ? _resolveTargets[attachment] : AttachmentImage{}}};

        if (attachment == kStencilAttachment) {
            clear.depthStencilTexel = _stencilClearValue;
        } else if (attachment == kDepthAttachment) {
            // A 16-bit clear value is the texel already, held as a float.
            clear.depthStencilTexel =
                _isDepthUnorm16 ? static_cast<uint32_t>(_depthClearValue) : std::bit_cast<uint32_t>(_depthClearValue);
        } else {
            clear.color = clearColorOf(_backgroundDriverArguments.clearColors[attachment], *image.texture->format);
        }
    });
}

}  // namespace ZVK
