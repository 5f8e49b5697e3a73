/*
 * Turns a render pass descriptor, or a plain list of colour images with one set of actions, into
 * the values and bit masks that a framebuffer is built from. Both public constructors start from
 * the private default one, fill in the attachments and finish by building the draw buffer state.
 * On the descriptor's path, colour comes first, then depth and stencil, then the sample counts,
 * which are derived from the attachments found so far, and last the patching of the finished
 * masks. The free functions convert clear colours to and from the words of a format and sort them
 * for telemetry.
 */
#include "encoders/common/zvka_framebuffer_config.h"

#include <algorithm>

#include "device/core/zvka_telemetry_keys.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_rate_map.h"
#include "resources/zvka_texture.h"
#include "support/zvks_truncate.h"

namespace ZVK {
namespace {

constexpr uint64_t kMaxRenderTargetArrayLength = 2048;

enum class ChannelKind { Float, Signed, Unsigned };

ChannelKind channelKindOf(const TextureFormat& format) {
    using enum eZVKTextureFormatEncoding;
    // An encoding not listed here counts as floating point, so a new integer encoding has to be
    // added or its clears would be written as float bits.
    switch (format.encoding) {
        case Sint8:
        case Sint16:
        case Sint32: return ChannelKind::Signed;
        case Uint8:
        case Uint16:
        case Uint32:
        case Uint1010102: return ChannelKind::Unsigned;
        default: return ChannelKind::Float;
    }
}

// The word holds the bit pattern of the channel's kind: 1.0 becomes 0x3F800000 for a float format
// but 1 for an integer one, and -1 in a signed format becomes 0xFFFFFFFF.
uint32_t channelWord(double value, ChannelKind kind) {
    if (kind == ChannelKind::Signed) return static_cast<uint32_t>(truncateTo<int32_t>(value));
    if (kind == ChannelKind::Unsigned) return truncateTo<uint32_t>(value);
    return std::bit_cast<uint32_t>(static_cast<float>(value));
}

double channelValue(uint32_t word, ChannelKind kind) {
    // The cast to a signed integer comes before the widening to double, so 0xFFFFFFFF reads as -1
    // and not as 4294967295.
    if (kind == ChannelKind::Signed) return static_cast<int32_t>(word);
    if (kind == ChannelKind::Unsigned) return word;
    return std::bit_cast<float>(word);
}

std::array<double, 4> channelsOf(const NVXClearColor& color) {
    return {color.red, color.green, color.blue, color.alpha};
}

// Channels that the format does not store match anything.
bool isSameStoredColor(const NVXClearColor& first, const NVXClearColor& second, const TextureFormat& format) {
    constexpr double kTolerance = 1e-6;
    for (unsigned channel = 0; channel < 4; ++channel) {
        const uint32_t source = format.sampleSwizzle.source(channel);
        // A source outside red to alpha is not a stored channel. The source decides just whether
        // the channel is compared; the values compared are those at the channel's own index.
        const bool isStored = source >= eZVKTextureFormatSwizzle::kRed && source <= eZVKTextureFormatSwizzle::kAlpha;
        // A NaN fails this test, so a colour with a NaN in a stored channel matches no class and
        // is counted as other.
        const bool isSame = std::abs(channelsOf(first)[channel] - channelsOf(second)[channel]) < kTolerance;
        if (isStored && !isSame) return false;
    }
    return true;
}

TelemetryCount classifyClearColor(const NVXClearColor& color, const TextureFormat& format) {
    using enum TelemetryCount;
    constexpr std::pair<NVXClearColor, TelemetryCount> kClasses[] = {{{0, 0, 0, 0}, ClearColorAllZerosTranslucent},
                                                                     {{1, 1, 1, 0}, ClearColorAllOnesTranslucent},
                                                                     {{0, 0, 0, 1}, ClearColorAllZerosOpaque},
                                                                     {{1, 1, 1, 1}, ClearColorAllOnesOpaque}};
    // The first match wins. Where alpha is not stored, (0, 0, 0, 1) already matches the first
    // entry and is counted as translucent zeros; the opaque entries are not reached for such a
    // format.
    for (const auto& [example, counter] : kClasses) {
        if (isSameStoredColor(color, example, format)) return counter;
    }
    return ClearColorOther;
}

DepthStencilFormatClass formatClassOf(const AttachmentImage& image) {
    using enum NVXPixelFormat;
    constexpr PixelFormatSet kDirect{
        Depth16Unorm, Depth32Float, Stencil8, Depth24Stencil8, {Depth32Stencil8, StencilOfDepth24}};
    // The image is tested first because an attachment that is not there has no texture to read a
    // format from.
    const bool isDirect = image && kDirect.contains(image.texture->pixelFormat);
    return isDirect ? DepthStencilFormatClass::Direct : DepthStencilFormatClass::None;
}

// A size that 32 bits cannot hold stays too large for any tile.
uint32_t saturated32(uint64_t value) { return low32(std::min<uint64_t>(value, UINT32_MAX)); }

}  // namespace

ClearColorWords clearColorWords(const NVXClearColor& color, const TextureFormat& format) {
    ClearColorWords words;
    std::ranges::transform(channelsOf(color), words.begin(),
                           [&](double value) { return channelWord(value, channelKindOf(format)); });
    return words;
}

NVXClearColor clearColorOf(const ClearColorWords& words, const TextureFormat& format) {
    const auto channel = [&](unsigned index) { return channelValue(words[index], channelKindOf(format)); };
    return {channel(0), channel(1), channel(2), channel(3)};
}

bool isIntegerFormat(const TextureFormat& format) { return channelKindOf(format) != ChannelKind::Float; }

// What both public constructors rely on: a colour slot without a texture keeps the Unknown store
// action, and the array length is 1 unless a descriptor says otherwise.
FramebufferDriverConfig::FramebufferDriverConfig() {
    storeActions.fill(NVXStoreAction::Unknown);
    compiler.formatsSpecifiedMask = kColorAttachmentBits;
    compiler.renderTargetArrayLength = 1;
}

FramebufferDriverConfig::FramebufferDriverConfig(const NVXRenderPassDescriptor& pass, eZVKLoadStorePatchMode mode)
    : FramebufferDriverConfig() {
    nativeSamplePositions = pass.nativeSamplePositions;
    disableFastClear = pass.disableFastClear;
    allowPackedFormats = pass.allowPackedFormats;
    tileWidth = saturated32(pass.tileWidth);
    tileHeight = saturated32(pass.tileHeight);
    imageblockSampleLength = saturated32(pass.imageblockSampleLength);
    threadgroupMemoryLength = saturated32(pass.threadgroupMemoryLength);
    // This pointer and the span of sample positions below are borrowed from the descriptor, so
    // they must not be used after what they refer to is gone.
    visibilitySource = pass.visibilityResultBuffer.get();
    if (pass.rasterizationRateMap) rateMap = &ZVKW9XFamilyRasterizationRateMap::implOf(*pass.rasterizationRateMap);
    compiler.largeImageblock = pass.largeImageblock;
    // A length of 0 becomes 1 and one of 5000 becomes 2048; clamping in 64 bits first keeps the
    // narrowing from dropping high bits.
    compiler.renderTargetArrayLength =
        low32(std::clamp<uint64_t>(pass.renderTargetArrayLength, 1, kMaxRenderTargetArrayLength));

    for (unsigned index = 0; index < kMaxDrawBuffers; ++index) {
        if (pass.colorAttachments[index].texture) addColorAttachment(index, pass.colorAttachments[index], mode);
    }
    addDepthAndStencil(pass, mode);
    // Needs the present mask and the attachments, so it follows all of them. The custom positions
    // below in turn need the raster count: with 4 positions and 2 samples, the first 2 are kept.
    chooseSampleCounts(pass);
    customSamplePositions = std::span(pass.samplePositions)
                                .first(std::min<size_t>(pass.samplePositions.size(), compiler.rasterSampleCount));
    // Native sample positions turn off just this step; the change from resolving to storing and
    // resolving was already made as each attachment was added.
    if (mode.bits != 0 && !nativeSamplePositions) patchActions(mode);
    compiler.buildDrawBufferState(imageblockSampleLength);
}

FramebufferDriverConfig::FramebufferDriverConfig(std::span<const AttachmentImage> colorAttachments,
                                                 const ColorActions& actions)
    : FramebufferDriverConfig() {
    // Each image must have a texture, as it is read without a test, and there may be no more
    // images than draw buffers.
    for (unsigned index = 0; index < colorAttachments.size(); ++index) {
        const AttachmentImage& image = attachments[index] = colorAttachments[index];
        compiler.formats[index] = image.texture->format;
        // The last image decides both counts, so the images are expected to agree.
        compiler.rasterSampleCount = compiler.colorSampleCount = static_cast<uint8_t>(image.texture->sampleCount);
        noteTracking(image);
        // The value is copied as a raw word, without conversion to the format: a float format
        // cleared to 1.0 needs 0x3F800000 here.
        if (actions.clear) clearColors[index].fill(actions.clearValue);
    }
    const uint32_t all = compiler.presentMask = low32(lowBits(low32(colorAttachments.size())));
    compiler.clearMask = actions.clear ? all : 0;
    // A clear takes precedence over a load, so no attachment is in both masks. The store actions
    // array stays Unknown on this path; the choice is recorded in the masks alone.
    compiler.loadMask = actions.load && !actions.clear ? all : 0;
    (actions.store ? compiler.storeMask : compiler.storeDontCareMask) = all;
    compiler.buildDrawBufferState();
}

// Fills the slot and masks of one attachment of any kind. An image that its texture lacks is still
// recorded, so whoever uses the result has to look at hasEveryImage first.
void FramebufferDriverConfig::addAttachment(unsigned index, const NVXRenderPassAttachmentDescriptor& attachment,
                                            eZVKLoadStorePatchMode mode) {
    const auto mark = [index](uint32_t& mask, bool holds) { mask |= holds ? attachmentBit(index) : 0; };

    attachments[index] =
        AttachmentImage::of(*attachment.texture, attachment.slice, attachment.level, attachment.depthPlane);
    // Accumulates, so one missing image among the attachments and resolve targets keeps the flag
    // false whatever is added later.
    hasEveryImage &=
        AttachmentImage::exists(*attachment.texture, attachment.slice, attachment.level, attachment.depthPlane);
    noteTracking(attachments[index]);
    if (attachment.resolveTexture) {
        hasEveryImage &= AttachmentImage::exists(*attachment.resolveTexture, attachment.resolveSlice,
                                                 attachment.resolveLevel, attachment.resolveDepthPlane);
        resolveTargets[index] = AttachmentImage::of(*attachment.resolveTexture, attachment.resolveSlice,
                                                    attachment.resolveLevel, attachment.resolveDepthPlane);
        noteTracking(resolveTargets[index]);
    }

    const bool alsoStores =
        attachment.storeAction == NVXStoreAction::MultisampleResolve && mode.kStoresWhatIsResolved.get(mode.bits);
    storeActions[index] = alsoStores ? NVXStoreAction::StoreAndMultisampleResolve : attachment.storeAction;
    // The array keeps the API's action, while the masks use the plain one: a custom depth store
    // stays visible in storeActions and still sets the store bit.
    const NVXStoreAction action = plainStoreAction(index, storeActions[index]);
    // Depth and stencil may be given their resolve target while the pass is encoded.
    const bool canResolve = attachment.resolveTexture || index >= kDepthAttachment;

    mark(compiler.presentMask, true);
    mark(memorylessMask, attachments[index].texture->isMemoryless());
    mark(compiler.resolvePresentMask, bool(attachment.resolveTexture));
    mark(compiler.clearMask, attachment.loadAction == NVXLoadAction::Clear);
    mark(compiler.loadMask, attachment.loadAction == NVXLoadAction::Load);
    mark(compiler.storeMask, isStoring(action));
    // A colour attachment that asks to resolve without a target gets no bit here; if it asked for
    // nothing else, it ends up in none of the store masks.
    mark(compiler.resolveStoreMask, isResolving(action) && canResolve);
    mark(compiler.storeDontCareMask, action == NVXStoreAction::DontCare);
    mark(compiler.storeUnknownMask, action == NVXStoreAction::Unknown);
}

void FramebufferDriverConfig::addColorAttachment(unsigned index, const NVXRenderPassColorAttachmentDescriptor& color,
                                                 eZVKLoadStorePatchMode mode) {
    addAttachment(index, color, mode);
    const TextureFormat& format = *attachments[index].texture->format;
    compiler.formats[index] = &format;
    if (color.yInvert) verticalFlipMask |= attachmentBit(index);
    // Attachments that are not cleared keep zero words and are left out of the telemetry counts.
    if (color.loadAction != NVXLoadAction::Clear) return;
    clearColors[index] = clearColorWords(color.clearColor, format);
    ++clearColorCounts[toUnderlying(classifyClearColor(color.clearColor, format))];
}

void FramebufferDriverConfig::addDepthAndStencil(const NVXRenderPassDescriptor& pass, eZVKLoadStorePatchMode mode) {
    const auto& depth = pass.depthAttachment;
    const auto& stencil = pass.stencilAttachment;
    // Replaces the Unknown default for planes without a texture; adding an attachment below
    // overwrites it with the real action.
    storeActions[kDepthAttachment] = storeActions[kStencilAttachment] = NVXStoreAction::DontCare;

    if (depth.texture) {
        addAttachment(kDepthAttachment, depth, mode);
        // Only values outside the range are clamped; a NaN is converted as it is.
        clearDepth = depth.clearDepth < 0 ? 0.0F : depth.clearDepth > 1 ? 1.0F : static_cast<float>(depth.clearDepth);
        // Adding one keeps 0 for a plane that has no attachment, so filter 0 is stored as 1.
        resolveFilterCodes[kDepthPlane] = low32(toUnderlying(depth.depthResolveFilter)) + 1;
    }
    if (stencil.texture) {
        addAttachment(kStencilAttachment, stencil, mode);
        clearStencil = stencil.clearStencil;
        // Without depth there is no depth-resolved sample to take.
        resolveFilterCodes[kStencilPlane] = depth.texture ? low32(toUnderlying(stencil.stencilResolveFilter)) + 1 : 1;
    }
    // Runs after both planes are placed, since it reads their slots; a plane left empty gets None.
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        formatClasses[plane] = formatClassOf(attachments[attachmentOf(plane)]);
    }
}

void FramebufferDriverConfig::noteTracking(const AttachmentImage& image) {
    // Textures of the driver's own have no resource here and leave the flag alone. One untracked
    // attachment or resolve target is enough to set it.
    if (!image.resources.resource) return;
    const NVXResourceOptions options = image.resources.resource->object().resourceOptions();
    hasUntrackedTexture |= hasAny(options, NVXResourceOptions::HazardTrackingModeUntracked);
}

void FramebufferDriverConfig::chooseSampleCounts(const NVXRenderPassDescriptor& pass) {
    uint64_t color = pass.defaultColorSampleCount ? pass.defaultColorSampleCount : pass.defaultRasterSampleCount;
    if (const uint32_t colors = compiler.presentMask & kColorAttachmentBits) {
        // Takes the highest-numbered colour attachment: with slots 0 and 2 in use the mask is
        // 0b101 and slot 2 is read. An attachment overrides the descriptor's defaults.
        color = attachments[floorLog2(colors)].texture->sampleCount;
    }
    const AttachmentImage& depthOrStencil =
        attachments[attachments[kDepthAttachment] ? kDepthAttachment : kStencilAttachment];
    const uint64_t raster = depthOrStencil ? depthOrStencil.texture->sampleCount : pass.defaultRasterSampleCount;

    // Each count falls back on the other when it is 0. A 4-sample colour texture with no depth,
    // stencil or default gives 4 for both, while 2-sample colour with 4-sample depth stays 2 and
    // 4. With nothing to go by, both are 0.
    compiler.colorSampleCount = static_cast<uint8_t>(color ? color : raster);
    compiler.rasterSampleCount = static_cast<uint8_t>(raster ? raster : color);
}

void FramebufferDriverConfig::patchActions(eZVKLoadStorePatchMode mode) {
    // Must come before the next line, which removes the bits copied here. With DontCare stores
    // 0b011 and memoryless 0b010, Unknown gains 0b001 and DontCare keeps 0b010. The storeActions
    // array is not changed.
    compiler.storeUnknownMask |= compiler.storeDontCareMask & ~memorylessMask;
    compiler.storeDontCareMask &= memorylessMask;
    if (mode.kLoadsUndefinedContents.get(mode.bits)) {
        // Attachments whose load action was DontCare are loaded as well, except cleared ones,
        // whose contents are replaced anyway, and memoryless ones, which have no memory to load
        // from.
        compiler.loadMask |= compiler.presentMask & ~(memorylessMask | compiler.clearMask);
    }
}

}  // namespace ZVK
