// Compression states of textures: decompressing a subresource in place, compressing it again, and discarding its
// contents by zeroing its metadata. Each operation is written once; the back ends differ in the blits they use to
// move texels and to write metadata headers.
#include <algorithm>
#include <array>
#include <cstring>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

using enum NVXTextureType;

// The compute blits see a metadata plane as 16-byte texels of this layout.
constexpr uint32_t kMetadataBlitFormat = 23;
// One whole pattern is one texel and one row for the fill, so this value serves as the pattern's
// length, the bytes per texel and the bytes per row in fillMetadata.
constexpr uint32_t kMetadataPatternBytes = 16;

const Texture& coreOf(const NVXTexture& texture) { return ZVKTexture::implOf(texture); }

// Callers count levels from the view's own first level, while the size and address queries on the
// core count from the start of the chain. Level 1 of a view whose firstLevel is 2 is absolute
// level 3. levelHasMetadata and the view requests take the relative number, so the two must not be
// swapped.
uint32_t absoluteLevel(const Texture& texture, uint32_t level) { return texture.firstLevel + level; }

bool isShared(const NVXTexture& texture) { return texture.storageMode() == NVXStorageMode::Shared; }

// Three conditions must hold before a level is decompressed: it has metadata, the storage is
// shared, and the compression is not lossy. Where one fails, the caller returns without encoding a
// blit.
bool isDecompressible(const NVXTexture& texture, uint32_t level) {
    const Texture& core = coreOf(texture);
    return levelHasMetadata(core, level) && isShared(texture) && !core.compressionSettings.isLossy();
}

// Wider than the test for decompression: a texture that is not shared still qualifies if shaders
// may write it. Such a texture can be compressed again here although isDecompressible refuses it.
bool allowsRecompression(const NVXTexture& texture) {
    return isShared(texture) || hasAny(coreOf(texture).usage, NVXTextureUsage::ShaderWrite);
}

// The same three-part test as isDecompressible, with allowsRecompression in place of the shared
// storage test. The walk over a whole texture spells out these conditions itself, so a change here
// has to be made there too.
bool isRecompressible(const NVXTexture& texture, uint32_t level) {
    const Texture& core = coreOf(texture);
    return levelHasMetadata(core, level) && allowsRecompression(texture) && !core.compressionSettings.isLossy();
}

// A view of one slice of a texture of this type.
NVXTextureType singleSliceType(NVXTextureType type) {
    // Types without a case pass through unchanged. A cube or a cube array becomes Type2D because
    // one slice of it is a single face; the multisample array keeps its samples by becoming
    // Type2DMultisample.
    switch (type) {
        case Type1DArray: return Type1D;
        case Type2DArray:
        case TypeCube:
        case TypeCubeArray: return Type2D;
        case Type2DMultisampleArray: return Type2DMultisample;
        default: return type;
    }
}

// The metadata headers of one plane, placed at those of (slice, level, depth plane).
class MetadataView {
public:
    // The view is created for one level and plane but has no address of its own choosing until
    // place() binds it. Its format and size can be asked for before that; a blit through it needs
    // place() first.
    MetadataView(const Texture& texture, uint32_t level, uint32_t plane)
        : _texture(texture),
          _level(absoluteLevel(texture, level)),
          _plane(plane),
          _view(CompressionMetadataGen2::getTextureViewForBlit(texture, _level, plane)) {}

    // Rebinds the one view that this object holds and returns a reference to it. A reference from
    // an earlier call therefore shows the newest placement, and each depth plane's blit has to be
    // encoded before the next call.
    const Texture& place(uint32_t slice, uint32_t depthPlane) {
        _view.bind(nullptr, _texture.getMetadataGPUVirtualAddress(slice, _level, depthPlane, _plane));
        return _view;
    }
    const Texture& view() const { return _view; }
    // Measured on the metadata view and not on the texture, so that the region counts the view's
    // texels. The view's firstLevel selects the level it was made for.
    BlitRegion wholeLevel() const { return {_view.levelWidth(_view.firstLevel), _view.levelHeight(_view.firstLevel)}; }

private:
    const Texture& _texture;
    const uint32_t _level, _plane;
    // Must stay declared after _level: members are initialized in order of declaration, and the
    // constructor reads _level to create the view.
    Texture _view;
};

// The 16-byte pattern with which the compute blits fill metadata: a header value in each 32-bit word.
std::array<uint8_t, kMetadataPatternBytes> metadataPattern(uint16_t header) {
    std::array<uint8_t, kMetadataPatternBytes> pattern{};
    // Widening clears the upper half of each word. A header of 0x0102 becomes the word 0x00000102,
    // which the loop stores at offsets 0, 4, 8 and 12 to fill the 16 bytes.
    const uint32_t word = header;
    for (size_t at = 0; at < pattern.size(); at += sizeof word) std::memcpy(pattern.data() + at, &word, sizeof word);
    return pattern;
}

// Writes the value over the whole level at the view's current placement. The caller must have
// called place() for the wanted slice and depth plane, or the fill lands on the headers placed
// before.
void fillMetadata(BlitContext& blits, NVXTexture& texture, const MetadataView& headers, uint16_t value) {
    const std::array<uint8_t, kMetadataPatternBytes> pattern = metadataPattern(value);
    blits.dispatch().blitCDMBufferToTexture({.texture = texture,
                                             .destinationView = headers.view(),
                                             .inlineData = pattern,
                                             .region = headers.wholeLevel(),
                                             .blitTextureFormat = kMetadataBlitFormat,
                                             .bytesPerTexel = kMetadataPatternBytes,
                                             .bytesPerRow = kMetadataPatternBytes});
}

// Reads each plane of (slice, level) through its compressed reading, writes it back plain and marks every macroblock
// as stored uncompressed.
void optimizeContentsForUncompressedAccess(BlitBackEnd& backEnd, NVXTexture& texture, uint32_t slice, uint32_t level) {
    if (!isDecompressible(texture, level)) return;
    const Texture& core = coreOf(texture);
    const uint32_t absolute = absoluteLevel(core, level);
    // Taken once for all planes. Each z below has its own texels and its own headers, so both are
    // handled together in one turn of the loop.
    const uint32_t depth = core.levelDepth(absolute);
    for (uint32_t plane = 0; plane < core.format->planeCount; ++plane) {
        const BlitViewFormatRequest request{.bytesPerElement = core.format->planeBytesPerElement[plane],
                                            .sampleCount = core.sampleCount,
                                            .pixelFormat = rawValue(core.pixelFormat),
                                            .plane = plane,
                                            .aliasType = BlitFormatAliasType::KeepsLayout};
        // The back end picks the format that its programs can use for this plane. It may differ
        // from the texture's in pixel format and sample count, so the views below take both from
        // the result.
        const BlitViewFormat format = backEnd.viewFormat(request);
        BlitViewRequest viewRequest{.textureType = singleSliceType(core.textureType),
                                    .pixelFormat = static_cast<NVXPixelFormat>(format.pixelFormat),
                                    .slice = slice,
                                    .level = level,
                                    .plane = plane,
                                    .sampleCount = format.sampleCount,
                                    .wholeResource = core.isSparse()};
        const Texture compressed = Texture::createTextureViewForBlit(core, viewRequest);
        // Only this setting changes between the two requests, so both views name the same texels:
        // the first reads them through the headers, the second writes them without compression.
        // The compressed view has to be created before this assignment.
        viewRequest.compressionSettings = ZVKTextureCompressionSettings::off();
        const Texture plain = Texture::createTextureViewForBlit(core, viewRequest);
        MetadataView headers(core, level, plane);
        // Each plane's own marker: the raw subblock sizes of the planes may differ.
        const uint16_t marker = core.compressionMetadata->getMetadataUncompressedValue(plane);

        for (uint32_t z = 0; z < depth; ++z) {
            // The kind is the tag that each back end passes to the base class on construction, and
            // it is what makes the static_cast in either branch valid.
            if (backEnd.kind == BlitBackEnd::Kind::Legacy) {
                auto& blits = static_cast<LegacyBlitContext&>(backEnd);
                // Multisampled texels go through a render pass; the compute blit below takes the
                // single-sampled ones.
                if (core.sampleCount > 1) {
                    blits.renderTexture(texture, plain, &texture, &compressed, {}, z, nullptr, 0);
                } else {
                    // Without a region, blitCDM covers the base size of the destination view and
                    // uses the slice for both sides, so depth plane z is rewritten from itself.
                    // IfDependent makes it wait for an earlier blit whose ranges it touches.
                    blits.blitCDM({.destinationResources = texture,
                                   .destination = &plain,
                                   .sourceResources = &texture,
                                   .source = &compressed,
                                   .slice = z,
                                   .barrierMode = BlitDispatchContext::BarrierMode::IfDependent});
                }
                // The marker goes in after the texels are rewritten. The read through the
                // compressed view still needs the old headers, and marking them first would have
                // compressed data read as plain. With no source given, the pass just writes the
                // marker value.
                blits.renderTexture(texture, headers.place(slice, z), nullptr, nullptr, {}, 0, nullptr, marker);
            } else {
                auto& blits = static_cast<BlitContext&>(backEnd);
                // The plain view's level, which spans the plane's own pixels of this level: a larger region would
                // write past the level, as the texture's first level would for every later level or smaller plane.
                BlitRegion region{plain.widthInBlocks(plain.firstLevel), plain.heightInBlocks(plain.firstLevel)};
                // The source's depth plane travels in the region and the destination's in the
                // slice field. Both must be z for the plane to be rewritten in place.
                region.sourceSlice = z;
                blits.dispatch().blitCDMTextureToTexture({.destination = &texture,
                                                          .destinationResource = texture,
                                                          .destinationView = plain,
                                                          .source = &texture,
                                                          .sourceResource = texture,
                                                          .sourceView = compressed,
                                                          .slice = z,
                                                          .region = region});
                // The returned reference is not needed, since fillMetadata takes the view from
                // headers. The order is the same as on the legacy path: texels first, then the
                // marker.
                headers.place(slice, z);
                fillMetadata(blits, texture, headers, marker);
            }
        }
    }
}

// Rewrites (slice, level) onto itself through compression-aware views, which stores it compressed.
void selfCopy(BlitBackEnd& backEnd, NVXTexture& texture, uint32_t slice, uint32_t level) {
    const Texture& core = coreOf(texture);
    const uint32_t absolute = absoluteLevel(core, level);
    for (uint32_t plane = 0; plane < core.format->planeCount; ++plane) {
        // Sized for each plane, because a second plane may be smaller than the first, and a copy
        // of the first plane's size would run past it. The depth is shared by the planes.
        const BlockDimensions pixels = planeLevelSize(core, plane, absolute);
        const NVXSize size{pixels.width, pixels.height, core.levelDepth(absolute)};
        // Source and destination name the same plane, slice, level and origin, so the copy covers
        // the level exactly and moves nothing.
        backEnd.copyTextureToTextureImpl(
            {texture, plane, slice, level, {0, 0, 0}, texture, plane, slice, level, {0, 0, 0}, size});
    }
}

void optimizeContentsForCompressedAccess(BlitBackEnd& backEnd, NVXTexture& texture) {
    const Texture& core = coreOf(texture);
    // Both tests concern the texture as a whole, so they come before the walk. Whether a given
    // level has metadata is asked inside it.
    if (!allowsRecompression(texture) || !core.compressionMetadata) return;
    const uint32_t slices = core.getNumSlices(), levels = core.levelCount;
    for (uint32_t slice = 0; slice < slices; ++slice) {
        for (uint32_t level = 0; level < levels; ++level) {
            // Levels without metadata are skipped one by one, since a texture with compression
            // metadata may still have levels that carry none.
            if (levelHasMetadata(core, level) && !core.compressionSettings.isLossy())
                selfCopy(backEnd, texture, slice, level);
        }
    }
}

// Zeroes every metadata header of (slice, level), which marks its macroblocks as holding nothing. Each depth plane's
// headers are reached through the view placed on them: those of a level's depth planes lie a whole chain of levels
// apart, where a view of the one level would put them one level apart.
void invalidate(BlitBackEnd& backEnd, NVXTexture& texture, uint32_t slice, uint32_t level) {
    const Texture& core = coreOf(texture);
    // Unlike the two conversions, this asks neither for shared storage nor for lossless
    // compression: having metadata is enough, because no texel is read or rewritten.
    if (!levelHasMetadata(core, level)) return;
    const uint32_t depth = core.levelDepth(absoluteLevel(core, level));
    const std::array<uint8_t, 16> zeros{};
    for (uint32_t plane = 0; plane < core.format->planeCount; ++plane) {
        MetadataView headers(core, level, plane);
        const Texture& view = headers.view();
        // A metadata view has one plane whatever the texture's plane.
        const uint32_t viewPlane = plane < view.format->planeCount ? plane : 0;
        const uint32_t elementBytes = view.format->planeBytesPerElement[viewPlane];
        for (uint32_t z = 0; z < depth; ++z) {
            // Placed before the back ends part, since the compute fill reads the same view through
            // headers.
            const Texture& placed = headers.place(slice, z);
            if (backEnd.kind == BlitBackEnd::Kind::ComputeShader) {
                fillMetadata(static_cast<BlitContext&>(backEnd), texture, headers, 0);
                continue;
            }
            auto& blits = static_cast<LegacyBlitContext&>(backEnd);
            if (view.sampleCount > 1) {
                blits.renderTexture(texture, placed, nullptr, nullptr, {}, 0, nullptr, 0);
                continue;
            }
            const BlitViewFormat format = blits.viewFormat({.bytesPerElement = elementBytes,
                                                            .sampleCount = view.sampleCount,
                                                            .pixelFormat = rawValue(view.pixelFormat),
                                                            .plane = viewPlane,
                                                            .aliasType = BlitFormatAliasType::KeepsLayout});
            // The pattern is one element of zeros, cut to the 16 bytes that the array holds: a
            // 2-byte element passes 2 of them. No source is given, which makes blitCDM treat this
            // as a fill of the whole view.
            blits.blitCDM({.destinationResources = texture,
                           .destination = &placed,
                           .blitTextureFormat = format.code,
                           .pattern = std::span<const uint8_t>(zeros.data(), std::min<size_t>(elementBytes, 16)),
                           .barrierMode = BlitDispatchContext::BarrierMode::IfDependent});
        }
    }
}

// Whether a read access pattern asks for plain texels or for compressed ones; nothing for the others.
enum class Preference { None, Uncompressed, Compressed };

// Sequential reads ask for plain texels whoever makes them. Random reads depend on the accessor:
// plain for the CPU, compressed for the others. Other patterns give None, and the callers then
// encode nothing.
Preference preferenceOf(NVXTextureReadAccessPattern pattern, NVXTextureAccessor accessor) {
    if (pattern == NVXTextureReadAccessPattern::Sequential) return Preference::Uncompressed;
    if (pattern != NVXTextureReadAccessPattern::Random) return Preference::None;
    return accessor == NVXTextureAccessor::CPU ? Preference::Uncompressed : Preference::Compressed;
}

}  // namespace

void BlitBackEnd::optimizeContentsForCPUAccess(NVXTexture& texture, uint32_t slice, uint32_t level) {
    optimizeContentsForUncompressedAccess(*this, texture, slice, level);
}

void BlitBackEnd::optimizeContentsForCPUAccess(NVXTexture& texture) {
    const Texture& core = coreOf(texture);
    // Spares the walk where no level could qualify. The remaining conditions, lossy compression
    // and metadata of the level, are tested again for each subresource.
    if (!core.compressionMetadata || !isShared(texture)) return;
    const uint32_t slices = core.getNumSlices(), levels = core.levelCount;
    for (uint32_t slice = 0; slice < slices; ++slice) {
        for (uint32_t level = 0; level < levels; ++level)
            optimizeContentsForUncompressedAccess(*this, texture, slice, level);
    }
}

// The test stands here because selfCopy makes none: called directly, it would copy a level onto
// itself even where there is nothing to compress.
void BlitBackEnd::optimizeContentsForGPUAccess(NVXTexture& texture, uint32_t slice, uint32_t level) {
    if (isRecompressible(texture, level)) selfCopy(*this, texture, slice, level);
}

void BlitBackEnd::optimizeContentsForGPUAccess(NVXTexture& texture) {
    optimizeContentsForCompressedAccess(*this, texture);
}

// Carries out the preference through the calls for CPU and GPU access, so their conditions still
// apply: a preference for plain texels leaves a texture that is not shared untouched.
void BlitBackEnd::optimizeContentsForTexture(NVXTexture& texture, NVXTextureReadAccessPattern pattern,
                                             NVXTextureAccessor accessor, uint32_t slice, uint32_t level) {
    switch (preferenceOf(pattern, accessor)) {
        case Preference::Uncompressed: return optimizeContentsForCPUAccess(texture, slice, level);
        case Preference::Compressed: return optimizeContentsForGPUAccess(texture, slice, level);
        case Preference::None: return;
    }
}

void BlitBackEnd::optimizeContentsForTexture(NVXTexture& texture, NVXTextureReadAccessPattern pattern,
                                             NVXTextureAccessor accessor) {
    switch (preferenceOf(pattern, accessor)) {
        case Preference::Uncompressed: return optimizeContentsForCPUAccess(texture);
        case Preference::Compressed: return optimizeContentsForGPUAccess(texture);
        case Preference::None: return;
    }
}

void BlitBackEnd::invalidateCompressedTexture(NVXTexture& texture, uint32_t slice, uint32_t level) {
    invalidate(*this, texture, slice, level);
}

void BlitBackEnd::invalidateCompressedTexture(NVXTexture& texture) {
    const Texture& core = coreOf(texture);
    // Without metadata there are no headers to zero, so the texture is left as it is. With it,
    // invalidate still checks each level.
    if (!core.compressionMetadata) return;
    const uint32_t slices = core.getNumSlices(), levels = core.levelCount;
    for (uint32_t slice = 0; slice < slices; ++slice) {
        for (uint32_t level = 0; level < levels; ++level) invalidate(*this, texture, slice, level);
    }
}

}  // namespace ZVK
