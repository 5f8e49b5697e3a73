// What a framebuffer is built from.
#pragma once

#include <nuvra/render_pass.h>

#include <span>

#include "compiler/zvka_framebuffer_compiler_config.h"
#include "device/core/zvka_creation_flags.h"
#include "encoders/common/zvka_resource_set.h"
#include "hardware/zvka_depth_stencil_registers.h"

namespace ZVK {

class Texture;
class WarpFunction;

// Attachments are numbered, in arrays and masks alike: the colour attachments, then depth, then stencil.
inline constexpr unsigned kDepthAttachment = kMaxDrawBuffers;
inline constexpr unsigned kStencilAttachment = kMaxDrawBuffers + 1;
inline constexpr unsigned kAttachmentCount = kMaxDrawBuffers + 2;
inline constexpr uint32_t kColorAttachmentBits = FramebufferCompilerConfig::kColorBits;

template <class T>
using PerAttachment = std::array<T, kAttachmentCount>;

constexpr unsigned attachmentOf(DepthStencilPlane plane) { return kDepthAttachment + plane; }
constexpr uint32_t attachmentBit(unsigned attachment) { return 1u << attachment; }

// The image that an attachment or a resolve target renders to. It borrows the texture.
struct AttachmentImage {
    static AttachmentImage of(NVXTexture&, uint64_t slice, uint64_t level, uint64_t depthPlane);
    // Whether the texture has the slice (each face of a cube is one), the level and, at that level, the depth plane.
    // The API's 64-bit values are compared whole: cut to 32 bits, one past them would name an image that it has, and
    // one past the texture's would have the GPU store beyond its memory.
    static bool exists(const NVXTexture&, uint64_t slice, uint64_t level, uint64_t depthPlane);

    explicit operator bool() const { return texture != nullptr; }
    // From the level 0 of the texture's memory.
    uint32_t absoluteLevel() const;
    bool isCompressed() const;
    // Stencil is the last plane of its format.
    uint32_t texturePlane(DepthStencilPlane) const;
    DepthStencilSurface depthStencilSurface(DepthStencilPlane) const;
    // A resolve writes stencil into a second plane only where the format keeps it there; any other target, such as
    // a colour format of two planes, takes it in its first.
    DepthStencilSurface resolveSurface(DepthStencilPlane) const;

    ResourceSet resources;  // empty for a texture of the driver's own
    const Texture* texture = nullptr;
    uint32_t slice = 0, level = 0, depthPlane = 0;

private:
    DepthStencilSurface surfaceOfPlane(uint32_t memoryPlane) const;
};

constexpr bool isStoring(NVXStoreAction action) {
    return action == NVXStoreAction::Store || action == NVXStoreAction::StoreAndMultisampleResolve;
}
constexpr bool isResolving(NVXStoreAction action) {
    return action == NVXStoreAction::MultisampleResolve || action == NVXStoreAction::StoreAndMultisampleResolve;
}
// Only depth knows the store of custom samples, and for the driver it is a plain one.
constexpr NVXStoreAction plainStoreAction(unsigned attachment, NVXStoreAction action) {
    const bool isCustomStore = attachment == kDepthAttachment && action == NVXStoreAction::CustomSampleDepthStore;
    return isCustomStore ? NVXStoreAction::Store : action;
}

// Floats, signed or unsigned integers, as the attachment's format has them.
using ClearColorWords = std::array<uint32_t, 4>;
ClearColorWords clearColorWords(const NVXClearColor&, const TextureFormat&);
NVXClearColor clearColorOf(const ClearColorWords&, const TextureFormat&);
bool isIntegerFormat(const TextureFormat&);

// How the actions of applications that rely on undefined contents are changed.
struct eZVKLoadStorePatchMode {
    static constexpr BitField<0> kLoadsUndefinedContents{};
    static constexpr BitField<4> kStoresWhatIsResolved{};

    static eZVKLoadStorePatchMode of(CreationFlags flags) {
        return {CreationFlags::kAttachmentActions.get(flags.word)};
    }

    uint32_t bits = 0;  // with any of them, DontCare stores become Unknown
};

enum class DepthStencilFormatClass : uint32_t {
    Direct = 0,
    Bounced = 2,  // the hardware reaches it through a buffer; no format of this family is
    None = 3,
};

// A value on its maker's stack. Both constructors lay the colour attachments out in tile memory.
struct FramebufferDriverConfig {
    // For the passes of blits.
    struct ColorActions {
        uint32_t clearValue = 0;  // of each channel
        bool clear = false, load = false, store = false;
    };

    explicit FramebufferDriverConfig(const NVXRenderPassDescriptor&, eZVKLoadStorePatchMode = {});
    FramebufferDriverConfig(std::span<const AttachmentImage> colorAttachments, const ColorActions&);

    // The cleared colour attachments, by the first five `TelemetryCount`s.
    std::array<uint64_t, 5> clearColorCounts{};

    PerAttachment<AttachmentImage> attachments, resolveTargets;
    PerAttachment<NVXStoreAction> storeActions;
    std::array<ClearColorWords, kMaxDrawBuffers> clearColors{};
    float clearDepth = 0;
    uint32_t clearStencil = 0;
    std::array<uint32_t, 2> resolveFilterCodes{};  // by plane: the API's filter plus one
    std::array<DepthStencilFormatClass, 2> formatClasses{DepthStencilFormatClass::None, DepthStencilFormatClass::None};

    FramebufferCompilerConfig compiler;  // with the masks of the load and store actions
    uint32_t memorylessMask = 0;
    uint32_t verticalFlipMask = 0;

    bool nativeSamplePositions = false;
    bool disableFastClear = false;
    bool allowPackedFormats = false;
    bool hasUntrackedTexture = false;
    // False when an attachment or resolve target names an image that its texture lacks: no pass is made of it.
    bool hasEveryImage = true;

    std::span<const NVXSamplePosition> customSamplePositions;  // the descriptor's
    uint32_t tileWidth = 0, tileHeight = 0;
    uint32_t imageblockSampleLength = 0, threadgroupMemoryLength = 0;
    NVXBuffer* visibilitySource = nullptr;
    const WarpFunction* rateMap = nullptr;

private:
    FramebufferDriverConfig();

    void addAttachment(unsigned index, const NVXRenderPassAttachmentDescriptor&, eZVKLoadStorePatchMode);
    void addColorAttachment(unsigned index, const NVXRenderPassColorAttachmentDescriptor&, eZVKLoadStorePatchMode);
    void addDepthAndStencil(const NVXRenderPassDescriptor&, eZVKLoadStorePatchMode);
    void noteTracking(const AttachmentImage&);
    void chooseSampleCounts(const NVXRenderPassDescriptor&);
    void patchActions(eZVKLoadStorePatchMode);
};

namespace W9X {
using FramebufferDriverConfig = ZVK::FramebufferDriverConfig;
}

}  // namespace ZVK
