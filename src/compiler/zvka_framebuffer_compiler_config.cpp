#include "compiler/zvka_framebuffer_compiler_config.h"

#include <algorithm>

#include "hardware/zvka_texture_format.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using Encoding = eZVKTextureFormatEncoding;
using Summary = _ZVCDrawBufferStateInternal;

constexpr uint32_t kBudget = 64;  // bytes of tile memory for each sample
constexpr uint32_t kLargeBudget = 128;
constexpr uint32_t kImageblockGranule = 8;

// The room that one sample of a draw buffer takes.
struct Footprint {
    uint32_t size, alignment;
};

constexpr Footprint kUnspecifiedFootprint{16, 4};

// `Uint1010102` is faster to work on as four 16-bit channels, but twice the size.
enum class Packing : bool { Unpacked, Packed };

Encoding encodingInTile(const TextureFormat& format, Packing packing) {
    return format.encoding == Encoding::Uint1010102 && packing == Packing::Unpacked ? Encoding::Uint16
                                                                                    : format.encoding;
}

Footprint footprintOf(const TextureFormat& format, Packing packing) {
    const auto channelsOf = [&](uint32_t bytes) { return Footprint{format.channelCount * bytes, bytes}; };
    switch (encodingInTile(format, packing)) {
        using enum eZVKTextureFormatEncoding;
        case Invalid:
        case SRGBUnorm8: return {0, 1};
        case Snorm8:
        case Unorm8:
        case Sint8:
        case Uint8: return channelsOf(1);
        case Sint32:
        case Uint32:
        case F32: return channelsOf(4);
        case Uint1010102:
        case Unorm1010102:
        case F9e5:
        case F111110: return {4, 4};
        default: return channelsOf(2);
    }
}

// Places the present colour attachments in order. From the first one that exceeds the budget on, they spill.
class TileLayout {
public:
    explicit TileLayout(const FramebufferCompilerConfig& config)
        : _config(config),
          _budget(config.largeImageblock ? kLargeBudget : kBudget),
          _knowsAllFormats(config.formatsSpecifiedMask == FramebufferCompilerConfig::kColorBits),
          _isCommon(config.mappingMode >= ColorAttachmentMappingKind::LateBound) {
        const bool overflowsUnpacked = _knowsAllFormats && unpackedSize(kOwnAlignment) > _budget;
        _overflowsNaturally = !config.largeImageblock && unpackedSize(commonAlignment(Packing::Unpacked)) > kBudget;
        _packing = Packing(!_knowsAllFormats || _isCommon || overflowsUnpacked);
        _alignment = commonAlignment(Packing(overflowsUnpacked));
        forEachPresent([&](unsigned attachment) { _words[attachment] = place(attachment); });
    }

    // 0 for an attachment that is absent.
    uint32_t word(unsigned attachment) const { return attachment < kMaxDrawBuffers ? _words[attachment] : 0; }
    uint32_t spillBytes() const { return _spillEnd; }

    // A pass may ask for room beyond its attachments' for its tile programs, but never for less than they take:
    // a block that ends before them would leave them in the next sample's memory.
    uint32_t imageblockBytes(uint32_t sampleLength) const {
        if (_spills) return _budget;
        const uint32_t wanted = std::clamp(std::max(sampleLength, _end), kImageblockGranule, _budget);
        return alignUp(wanted, kImageblockGranule);
    }

    // A pipeline that spills from the small budget may yet meet a pass with the large one.
    bool isSpillingKnown() const { return !_spills || _config.largeImageblock; }
    bool isSizeKnown() const { return _knowsAllFormats && !_isCommon && isSpillingKnown(); }
    bool spills() const { return _spills; }

private:
    static constexpr uint32_t kOwnAlignment = 0;

    template <class Visit>
    void forEachPresent(Visit&& visit) const {
        forEachSetBit(_config.presentMask & FramebufferCompilerConfig::kColorBits, visit);
    }

    const TextureFormat* specifiedFormat(unsigned attachment) const {
        return _config.formatsSpecifiedMask >> attachment & 1 ? _config.formats[attachment] : nullptr;
    }

    Footprint footprint(unsigned attachment, Packing packing, uint32_t alignment) const {
        const TextureFormat* format = specifiedFormat(attachment);
        if (!format) return kUnspecifiedFootprint;
        const Footprint own = footprintOf(*format, packing);
        return {own.size, alignment == kOwnAlignment ? own.alignment : alignment};
    }

    // Attachments that are bound late may come in any order, so they share one alignment.
    uint32_t commonAlignment(Packing packing) const {
        if (!_isCommon) return kOwnAlignment;
        if (!_knowsAllFormats) return kUnspecifiedFootprint.alignment;
        uint32_t largest = 1;
        forEachPresent([&](unsigned attachment) {
            largest = std::max(largest, footprint(attachment, packing, kOwnAlignment).alignment);
        });
        return largest;
    }

    uint32_t unpackedSize(uint32_t alignment) const {
        uint32_t end = 0;
        forEachPresent([&](unsigned attachment) {
            const Footprint room = footprint(attachment, Packing::Unpacked, alignment);
            end = alignUp(end, room.alignment) + room.size;
        });
        return end;
    }

    // The spill area's offsets follow the budget.
    uint32_t allocate(Footprint room) {
        _spills = _spills || alignUp(_end, room.alignment) + room.size > _budget;
        uint32_t& end = _spills ? _spillEnd : _end;
        const uint32_t offset = alignUp(end, room.alignment);
        end = offset + room.size;
        return _spills ? _budget + offset : offset;
    }

    uint32_t place(unsigned attachment) {
        const TextureFormat* format = specifiedFormat(attachment);
        const uint32_t offset = allocate(footprint(attachment, _packing, _alignment));
        const bool isOffsetFixed = !_isCommon && (format || attachment == 0);
        return formatBits(format) |
               ZVCDrawBuffer::kOutputPartitionOffset(isOffsetFixed ? offset : ZVCDrawBuffer::kUnknownOffset) |
               ZVCDrawBuffer::kKnownOnLIB(!((_isCommon || _spills) && _overflowsNaturally));
    }

    uint32_t formatBits(const TextureFormat* format) const {
        if (!format) return ZVCDrawBuffer::kPBESourceFormat(ZVCDrawBuffer::kUnspecifiedFormat);
        const Encoding encoding = encodingInTile(*format, _packing);
        const bool hasGamma = format->gammaEncoding != eZVKTextureFormatGammaEncoding::Linear;
        return ZVCDrawBuffer::kPBESourceFormat(encoding) | ZVCDrawBuffer::kNumWrittenComponents(format->channelCount) |
               ZVCDrawBuffer::kGammaCorrection(encoding == Encoding::Unorm8 && hasGamma) |
               ZVCDrawBuffer::kPreEmitSwizzle(format->outputMapping) |
               ZVCDrawBuffer::kPacked(encoding == Encoding::Uint1010102);
    }

    const FramebufferCompilerConfig& _config;
    const uint32_t _budget;
    const bool _knowsAllFormats;
    const bool _isCommon;
    bool _overflowsNaturally;
    Packing _packing;
    uint32_t _alignment;

    uint32_t _end = 0;
    uint32_t _spillEnd = 0;
    bool _spills = false;
    std::array<uint32_t, kMaxDrawBuffers> _words{};
};

// Gives the slots that were written. The others keep what they held.
uint32_t fillOutputSlots(const TileLayout& layout, const ColorAttachmentMap& map, _ZVCDrawBufferState& state) {
    uint32_t written = 0;
    for (unsigned slot = 0; slot < kMaxDrawBuffers; ++slot) {
        const uint32_t word = layout.word(map[slot]);
        if (ZVCDrawBuffer::kPBESourceFormat.get(word) == 0) continue;
        state.encoded[slot] = word;
        written |= 1u << slot;
    }
    return written;
}

}  // namespace

void FramebufferCompilerConfig::initialize(const SpecializableRenderPipelineState& pipeline,
                                           _ZVCStatelessPSOOverride stateless,
                                           _LateBoundRenderTargetOverride lateBound) {
    using enum ColorAttachmentMappingKind;
    mappingMode = lateBound == _LateBoundRenderTargetOverride::On ? LateBound : pipeline.colorAttachmentMappingKind;
    rasterSampleCount = pipeline.rasterSampleCount;
    colorSampleCount = pipeline.colorSampleCount;
    if (mappingMode == Remapped) colorIndexMap = pipeline.colorAttachmentMap;
    if (mappingMode == LateBound) largeImageblock = true;

    const auto& pixelFormats = mappingMode == Remapped ? pipeline.mappedColorPixelFormats : pipeline.colorPixelFormats;
    const bool isStateless = stateless != _ZVCStatelessPSOOverride::Off;
    for (unsigned attachment = 0; attachment < kMaxDrawBuffers; ++attachment) {
        setColorFormat(attachment, isStateless ? NVXPixelFormat::Unspecialized : pixelFormats[attachment]);
    }
}

void FramebufferCompilerConfig::setColorFormat(unsigned attachment, NVXPixelFormat format) {
    const auto bit = static_cast<uint8_t>(1u << attachment);
    if (format != NVXPixelFormat::Invalid) presentMask |= bit;
    if (format == NVXPixelFormat::Unspecialized) return;
    formatsSpecifiedMask |= bit;
    if (format != NVXPixelFormat::Invalid) formats[attachment] = W9X::TextureFormatTable::chooseTextureFormat(format);
}

void FramebufferCompilerConfig::buildDrawBufferState(uint32_t imageblockSampleLength) {
    const TileLayout layout(*this);
    imageblockBytes = layout.imageblockBytes(imageblockSampleLength);
    spillBytes = layout.spillBytes();
    packed1010102Mask = 0;
    for (unsigned attachment = 0; attachment < kMaxDrawBuffers; ++attachment) {
        packed1010102Mask |= ZVCDrawBuffer::kPacked.get(layout.word(attachment)) << attachment;
    }

    uint32_t& summary = drawBufferState.state;
    Summary::kEnabledBits.set(summary, fillOutputSlots(layout, colorIndexMap, drawBufferState));
    Summary::kSampleCountPOT.set(summary, floorLog2(rasterSampleCount));
    Summary::kColorSampleCountPOT.set(summary, floorLog2(colorSampleCount));
    Summary::kOutputPartitionSize.set(summary, layout.isSizeKnown() ? imageblockBytes : Summary::kUnknownSize);
    if (layout.isSpillingKnown()) {
        Summary::kLIBSpilling.set(summary, layout.spills());
        Summary::kLIBSpillingKnown.set(summary, true);
    }
    summary &= ~(Summary::kMaxSlabIndex.kMask | Summary::kUseSlabs.kMask);
}

}  // namespace ZVK
