// The clears of a pass that draws nothing, for writing straight into compression metadata.
#pragma once

#include "encoders/common/zvka_framebuffer_config.h"
#include "runtime/pack_color.h"

namespace ZVK {

struct FastClearConfig {
    enum eAttachmentType : unsigned { kAttachment, kResolveTarget };

    struct AttachmentConfig {
        // One texel of the clear value. Gives its size.
        size_t makeClearBytes(std::span<uint8_t, kNVXMaxPackedColorBytes>) const;
        uint32_t getTexturePlane(eAttachmentType) const;

        unsigned attachment = 0;
        std::array<AttachmentImage, 2> images;  // by type; the resolve target may be absent
        NVXClearColor color;
        uint32_t depthStencilTexel = 0;
    };

    // Only those that are cleared: the colour attachments, then depth, then stencil.
    std::span<const AttachmentConfig> attachments() const { return {configs.data(), count}; }

    PerAttachment<AttachmentConfig> configs;
    size_t count = 0;
};

}  // namespace ZVK
