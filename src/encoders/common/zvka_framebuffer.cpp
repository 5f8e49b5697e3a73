/*
 * Turns a pass's driver configuration into the state that its hardware commands and its load and
 * store programs later read. `init` drives the work in a fixed order: geometry, copied settings
 * and masks, tile layout, spill memory, depth and stencil registers, colour tables, and the choice
 * of programs last. Later steps read members that earlier ones set, above all `_geometry`,
 * `_masks` and `_isDepthUnorm16`. Colour attachments end up in argument tables indexed by
 * attachment, while depth and stencil end up in register words. A plane whose format needs it is
 * routed through a bounce buffer that is allocated here.
 */
#include "encoders/common/zvka_framebuffer.h"

#include <limits>

#include "device/core/zvka_device.h"
#include "hardware/zvka_pixel_format_set.h"
#include "hardware/zvka_sample_positions.h"
#include "kervo/device.h"
#include "resources/zvka_rate_map.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_truncate.h"

namespace ZVK {
namespace {

constexpr uint32_t kFirstSDKWithStripRestart = 12;
constexpr uint32_t kMinBounceSize = 32;

// What a store writes of these cannot be loaded back as it was.
bool isLossyRenderTarget(NVXPixelFormat format) {
    using enum NVXPixelFormat;
    static constexpr PixelFormatSet kFormats{{YUY2_RGB, UYVY_RGB},
                                             {YCbCr8_420_2Plane, YCbCr8_422_2Plane},
                                             {YCbCr10_420_2Plane, YCbCr10_422_2Plane},
                                             {YCbCr10_420_2PlanePacked, YCbCr10_422_2PlanePacked},
                                             {YCbCr8_420_2Plane_sRGB, YCbCr8_422_2Plane_sRGB},
                                             {YCbCr10_420_2Plane_sRGB, YCbCr10_422_2Plane_sRGB},
                                             {YCbCr10_420_2PlanePacked_sRGB, YCbCr10_422_2PlanePacked_sRGB},
                                             {RGB8_420_2Plane, RGB8_422_2Plane},
                                             {RGB10_420_2Plane, RGB10_422_2Plane},
                                             {RGB10_420_2PlanePacked, RGB10_422_2PlanePacked},
                                             YCbCr8_422_1PlaneReversed,
                                             {YCbCr10_420_2Plane_PQ, YCbCr10_422_2Plane_PQ},
                                             {YCbCr12_420_2Plane, YCbCr12_422_2Plane},
                                             {YCbCr12_420_2Plane_PQ, YCbCr12_422_2Plane_PQ},
                                             {R10Packed, RG10Packed},
                                             {YCbCr10_420_2Plane_XR, YCbCr10_422_2Plane_XR},
                                             {YCbCr10_420_2PlanePacked_XR, YCbCr10_422_2PlanePacked_XR},
                                             {YCbCr12_420_2Plane_XR, YCbCr12_422_2Plane_XR},
                                             {YCbCr12_420_2PlanePacked_XR, YCbCr12_422_2PlanePacked_XR},
                                             ReservedR10X6_643,
                                             ReservedInterchange645,
                                             ReservedR12X4_647,
                                             ReservedInterchange649};
    return kFormats.contains(format);
}

// `memoryless` comes from the driver's half of the configuration, the other masks from the
// compiler's half. `unknownStore` is a snapshot of what was open at the start: `undecidedStores`
// subtracts the later decisions from it.
AttachmentMasks masksOf(const FramebufferDriverConfig& config) {
    const FramebufferCompilerConfig& compiler = config.compiler;
    return {.present = compiler.presentMask,
            .hasResolveTarget = compiler.resolvePresentMask,
            .memoryless = config.memorylessMask,
            .clear = compiler.clearMask,
            .load = compiler.loadMask,
            .store = compiler.storeMask,
            .resolve = compiler.resolveStoreMask,
            .discard = compiler.storeDontCareMask,
            .unknownStore = compiler.storeUnknownMask};
}

SamplePositions samplePositionsOf(const FramebufferDriverConfig& config) {
    // Positions that the application gave win over the defaults; an empty list means that it gave
    // none.
    if (!config.customSamplePositions.empty()) return fixedSamplePositions(config.customSamplePositions);
    return defaultSamplePositions(config.compiler.rasterSampleCount, config.nativeSamplePositions);
}

}  // namespace

Framebuffer::~Framebuffer() = default;

std::optional<Framebuffer::PassSize> Framebuffer::passSizeOf(uint64_t width, uint64_t height) {
    // The test must come before the narrowing: a side of 4294967360 would pass as 64 once only its
    // low 32 bits were left.
    constexpr auto fits = [](uint64_t side) { return side != 0 && side <= std::numeric_limits<uint32_t>::max(); };
    if (!fits(width) || !fits(height)) return std::nullopt;
    return PassSize{low32(width), low32(height)};
}

bool Framebuffer::init(CommandBuffer& commandBuffer, const FramebufferDriverConfig& config, uint32_t width,
                       uint32_t height, Commands commands) {
    // Checked before any member is written, because the colour setup dereferences the texture of
    // each present attachment without a test of its own.
    if (!config.hasEveryImage) return false;
    // Comes before `copyConfiguration`, which already asks `imageblockBytes()` for the partition
    // size.
    _geometry = {.width = width,
                 .height = height,
                 .rasterSampleCount = config.compiler.rasterSampleCount,
                 .samplePositions = samplePositionsOf(config),
                 .imageblockBytes = config.compiler.imageblockBytes};
    copyConfiguration(config);
    noteTelemetry(config);
    // The chain stops at the first failure, so the later steps do not run and the object stays
    // half filled. It may be used only after `init` has returned true.
    if (!layOutTiles(config, commands) || !acquireSpillBuffer() || !configureDepthStencil(config)) return false;

    _backgroundArguments.samplers[0] = _device.defaultSamplerState();
    // Depth and stencil bits are masked off, since `configureDepthStencil` has dealt with those
    // planes.
    forEachSetBit(_masks.present & kColorAttachmentBits,
                  [&](unsigned index) { configureColorAttachment(index, config.clearColors[index]); });
    choosePrograms(commandBuffer, commands);
    return true;
}

void Framebuffer::copyConfiguration(const FramebufferDriverConfig& config) {
    _colorSampleCount = config.compiler.colorSampleCount;
    _renderTargetArrayLength = config.compiler.renderTargetArrayLength;
    _drawBufferState = config.compiler.drawBufferState;
    _ZVCDrawBufferStateInternal::kOutputPartitionSize.set(_drawBufferState.state, imageblockBytes());

    _attachments = config.attachments;
    _resolveTargets = config.resolveTargets;
    _storeActions = config.storeActions;
    // The flags set further down for memoryless, depth-only and resolving passes are derived from
    // these masks and from `_attachments`, so both must be in place first.
    _masks = masksOf(config);
    _verticalFlipMask = config.verticalFlipMask;
    _packed1010102Mask = config.compiler.packed1010102Mask;
    _visibilitySource = config.visibilitySource;
    _rateMap.map = config.rateMap;

    // Imageblock sample data and threadgroup memory count like a memoryless attachment: they live
    // in tile memory alone and would be lost between the commands of a split pass.
    _isMemorylessRender = _masks.memoryless || config.imageblockSampleLength || config.threadgroupMemoryLength;
    _usesNativeConventions = config.nativeSamplePositions;
    // Either condition alone turns restarting off: native conventions, or a handheld program from
    // before the SDK named above.
    _restartsStrips = !_usesNativeConventions && !_device.settings().isHandheldBeforeSDK(kFirstSDKWithStripRestart);
    _isFastClearDisabled = config.disableFastClear;
    _allowsPackedFormats = config.allowPackedFormats;
    _hasUntrackedTexture = config.hasUntrackedTexture;
    // A stencil attachment does not matter here, but imageblock sample data does, since it makes
    // the pass produce more than depth.
    _isDepthOnly = _attachments[kDepthAttachment] && !(_masks.present & kColorAttachmentBits) &&
                   config.imageblockSampleLength == 0;
    _isResolvePending = _masks.hasResolveTarget != 0;
}

void Framebuffer::noteTelemetry(const FramebufferDriverConfig& config) {
    if (!config.customSamplePositions.empty()) _telemetryUsage.set(TelemetryFeature::ProgrammableSampleLocations);
    _telemetryUsage.set(TelemetryFeature::DepthStencilMemoryless, _masks.memoryless & ~kColorAttachmentBits);
    _telemetryUsage.set(TelemetryFeature::ColorMemoryless, _masks.memoryless & kColorAttachmentBits);
    if (config.imageblockSampleLength) _telemetryUsage.set(TelemetryFeature::RenderImageBlock);

    // The position in the array is itself the `TelemetryCount` value, so the array's order has to
    // follow that enumeration. Counts of zero are not sent.
    for (size_t counter = 0; counter < config.clearColorCounts.size(); ++counter) {
        if (const uint64_t count = config.clearColorCounts[counter])
            _device.telemetry().count(static_cast<TelemetryCount>(counter), count);
    }
}

uint32_t Framebuffer::rateMapLayerCount() const {
    const WarpFunction* map = _rateMap.shading();
    return map ? map->layerCount : 0;
}

RenderGeometryRec Framebuffer::renderGeometry() const {
    const WarpFunction* map = _rateMap.shading();
    // All the rate fields hang on the same `shading()` result, so a pass without a usable map gets
    // zeros in each of them and never a mixture.
    return {.framebuffer = _geometry,
            .layerCount = rateMapLayerCount(),
            .screenWidth = map ? map->screenWidth : 0,
            .screenHeight = map ? map->screenHeight : 0,
            .maxFactorCode = map ? map->maxFactorCode : uint8_t{0}};
}

// Colour

void Framebuffer::configureColorAttachment(unsigned index, const ClearColorWords& clearColor) {
    const AttachmentImage& image = _attachments[index];
    const Texture& texture = *image.texture;
    const bool isFlipped = _verticalFlipMask & attachmentBit(index);
    // Only ever raises the flag that `copyConfiguration` assigned. Splitting a pass means storing
    // and reloading its tiles, which would alter such a format, so one lossy attachment keeps the
    // whole pass in one piece.
    _isMemorylessRender |= isLossyRenderTarget(texture.pixelFormat);

    configurePBE(image, index, false, isFlipped);
    // The resolve target takes its attachment's flip here; `setColorResolveTarget` can later give
    // it one of its own.
    if (_resolveTargets[index]) configurePBE(_resolveTargets[index], index, true, isFlipped);

    _backgroundArguments.images[index] =
        std::bit_cast<TextureStateWords>(encodeAttachmentImageState(texture.hardwareImage(), image.level));
    BackgroundObjectDriverArgumentTable& table = _backgroundDriverArguments;
    table.clearColors[index] = clearColor;
    table.renderTransforms[index] = makeRenderTransform(texture.rotation, isFlipped, width(), height());
    table.layerIndices[index] = makeAttachmentAddressing(texture, image.slice, image.depthPlane).layerIndex;
}

void Framebuffer::configurePBE(const AttachmentImage& image, unsigned index, bool isResolveTarget,
                               bool flipVertically) {
    // The format and offset are read from the encoded word below, which means nothing while they
    // are unknown. This leaves `init` as an exception, not as a false result.
    if (_drawBufferState.isRtFormatUnknown(index) || _drawBufferState.isRtPartitionOffsetUnknown(index)) {
        throw std::bad_optional_access();
    }
    const uint32_t drawBuffer = _drawBufferState.encoded[index];
    // Attachments and resolve targets share each table: attachment 2 uses entry 2 and its resolve
    // target entry `kMaxDrawBuffers` + 2, the same numbering as `colorTargetBit` and
    // `resolveTargetBit`. Gamma encoding is asked for on the attachment's entry alone.
    const unsigned target = isResolveTarget ? kMaxDrawBuffers + index : index;
    EndOfTileDriverArgumentTable& table = _endOfTileArguments;

    table.pixelBackEndStates[target] = std::bit_cast<TextureStateWords>(image.texture->attachmentPBEState({
        .level = image.level,
        .slice = image.slice,
        .depthPlane = image.depthPlane,
        .renderTargetArrayLength = _renderTargetArrayLength,
        .isGammaEncoded = !isResolveTarget && ZVCDrawBuffer::kGammaCorrection.get(drawBuffer),
        .packedFormat = _allowsPackedFormats,
        .flipVertically = flipVertically,
        .raw32 = (_packed1010102Mask & attachmentBit(index)) != 0,
    }));
    if (const Ref<SparseTextureHeap>& heap = image.resources.sparseHeap) {
        table.pageQueueAddresses[target] = heap->sparsePageQueueAddress();
        table.sparseBaseAddresses[target] = image.texture->getGPUVirtualAddress(0, 0, image.depthPlane);
        // Level in the low half, slice in the high half: level 3 of slice 2 gives 0x00020003.
        // Targets without a sparse heap leave these three entries untouched.
        table.levelsAndSlices[target] = BitField<0, 16>{}(image.level) | BitField<16, 16>{}(image.slice);
    }
    // The offset within one imageblock: 72 with an imageblock of 64 bytes gives 8. The imageblock
    // size must not be zero here.
    table.tileMemoryRemainders[target] = ZVCDrawBuffer::kOutputPartitionOffset.get(drawBuffer) % imageblockBytes();
    table.channelFields[target] = ZVCDrawBuffer::kSlabIndex.get(drawBuffer);
}

// Depth and stencil

uint16_t Framebuffer::operationsOf(uint32_t attachmentMask) {
    uint16_t operations = 0;
    // Gives both the load and the store bit of each plane in the mask and ignores colour bits;
    // callers keep the half they want with `kLoads` or `kStores`.
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        if (attachmentMask & attachmentBit(attachmentOf(plane))) operations |= DepthStencilOperations::both(plane);
    }
    return operations;
}

uint32_t Framebuffer::depthTexel(float depth) const {
    // A depth of 1.0 becomes 65535 for 16-bit depth, and otherwise the bits of the float,
    // 0x3F800000. The answer is right only once `_isDepthUnorm16` has been set.
    return _isDepthUnorm16 ? truncateTo<uint16_t>(depth * 65535.0f) : std::bit_cast<uint32_t>(depth);
}

bool Framebuffer::configureDepthStencil(const FramebufferDriverConfig& config) {
    using Registers = DepthStencilRegisters;
    const AttachmentImage& depth = _attachments[kDepthAttachment];
    const AttachmentImage& stencil = _attachments[kStencilAttachment];

    if (depth) {
        _isDepthUnorm16 = depth.texture->pixelFormat == NVXPixelFormat::Depth16Unorm;
        // For 16-bit depth the clear value is kept as a float on the texel's scale, so a clear to
        // 1.0 is held as 65535.0.
        _depthClearValue = _isDepthUnorm16 ? static_cast<float>(depthTexel(config.clearDepth)) : config.clearDepth;
    }
    // Keeps the low eight bits: 511 becomes 255.
    _stencilClearValue = static_cast<uint8_t>(config.clearStencil);
    _resolveFilterCodes = config.resolveFilterCodes;

    _renderRegisters.control = Registers::kDepthIsUnorm16(_isDepthUnorm16);
    // Depth gives the size when both planes are present, stencil when it is alone; with neither,
    // the word is left as it was. The fields hold one less than the size, so 1920 is written as
    // 1919.
    if (const AttachmentImage& image = depth ? depth : stencil) {
        _renderRegisters.dimensions = Registers::kWidthMinusOne(image.texture->levelWidth(image.absoluteLevel()) - 1) |
                                      Registers::kHeightMinusOne(image.texture->levelHeight(image.absoluteLevel()) - 1);
    }
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        if (!configurePlane(plane, config.formatClasses[plane])) return false;
    }
    // Copied only after both planes are complete, so the three sets start out equal. A later
    // change to one of them does not reach the others.
    _lastRenderRegisters = _resolveRegisters = _renderRegisters;
    Registers::kStandalone.set(_resolveRegisters.control, true);
    return true;
}

bool Framebuffer::configurePlane(DepthStencilPlane plane, DepthStencilFormatClass formatClass) {
    DepthStencilRegisters& registers = _renderRegisters;
    const AttachmentImage& image = _attachments[attachmentOf(plane)];
    // Written for an absent plane too, as 0, before the early return that counts absence as
    // success.
    registers.setSparsePageSize(plane, image ? image.texture->sparsePageSize : 0);
    if (!image) return true;

    DepthStencilSurface surface = image.depthStencilSurface(plane);
    // A memoryless plane has no memory to copy from or to, so it needs no bounce buffer even when
    // its format would. The real address is handed over before `surface.base` is replaced.
    if (formatClass == DepthStencilFormatClass::Bounced && surface.base != kMemorylessGPUAddress) {
        if (!createBounceBuffer(plane, surface.base)) return false;
        surface.base = DepthStencilSurface::addressWord(_bounceBuffers[plane].buffer->gpuAddress());
    }
    registers.planes[plane] = {surface, surface};
    registers.setLoadMetadata(plane, surface.metadataBase);
    registers.setStoreMetadata(plane, surface.metadataBase);

    if (image.texture->isSparse()) {
        const uint32_t unmapped = toUnderlying(image.texture->sparseSurfaceDefaultValue);
        // A default of 1 goes through `depthTexel` for depth, giving 65535 or the bits of 1.0, but
        // stays 1 for stencil. Both planes share the word, hence the OR.
        registers.sparseDefaults |= plane == kDepthPlane
                                        ? registers.kDepthSparseDefault(depthTexel(static_cast<float>(unmapped)))
                                        : registers.kStencilSparseDefault(unmapped);
    }
    return true;
}

bool Framebuffer::createBounceBuffer(DepthStencilPlane plane, uint64_t attachmentAddress) {
    // A cleared plane needs no copy in, so only loads count on that side. Stores still undecided
    // count as stores, because the decision may come after this buffer is set up.
    const uint16_t operations = (operationsOf(_masks.load) & DepthStencilOperations::kLoads) |
                                (operationsOf(_masks.store | _masks.unknownStore) & DepthStencilOperations::kStores);
    BounceBuffer& bounce = _bounceBuffers[plane];
    // Sides are rounded up to powers of two and to at least 32: 1920 by 1080 becomes 2048 by 2048,
    // and 20 becomes 32.
    bounce = {.width = std::max(std::bit_ceil(width()), kMinBounceSize),
              .height = std::max(std::bit_ceil(height()), kMinBounceSize),
              .pixelBytes = _attachments[attachmentOf(plane)].texture->format->bytesPerElement * rasterSampleCount(),
              .attachmentAddress = attachmentAddress,
              .operations = static_cast<uint16_t>(operations & DepthStencilOperations::both(plane))};
    // The first factor is widened so that the whole product is 64-bit: 16384 by 16384 at 16 bytes
    // is 2^32, which would wrap to 0 in 32 bits.
    bounce.buffer = _device.object().newBufferWithLength(uint64_t{bounce.width} * bounce.height * bounce.pixelBytes,
                                                         NVXResourceOptions::None);
    return bool(bounce.buffer);
}

}  // namespace ZVK
