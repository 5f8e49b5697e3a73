// How a texture describes itself to a tracing tool.
#include "base/events.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

// The buffer width covers the same bits as the two halves below it, so a word holds either the one
// or the pair. The other sizes are stored less one, which lets 16 bits reach 65536.
struct SizeWord {
    static constexpr BitField<0, 32> kBufferWidth{};
    static constexpr BitField<0, 16> kWidthMinusOne{};
    static constexpr BitField<16, 16> kHeightMinusOne{};
    static constexpr BitField<32, 16> kDepthMinusOne{};
    static constexpr BitField<48, 16> kArrayLengthMinusOne{};
};

// All 64 bits but the top two are given out. Values that outgrew their field are split: the three
// level values keep four bits in the middle and a fifth near the top, and the compression flags
// are cut into three low and two high bits. A reader must join the parts: 16 mipmap levels show as
// 0 in bits 35 to 38 and 1 in bit 59.
struct DescriptorWord {
    static constexpr BitField<0, 12> kPixelFormat{};
    static constexpr BitField<12, 4> kTextureType{};
    static constexpr BitField<16, 8> kUsage{};
    static constexpr BitField<24, 4> kStorageMode{};
    static constexpr BitField<28, 4> kCPUCacheMode{};
    static constexpr BitField<32, 3> kLowCompressionFlags{};
    static constexpr BitField<35, 4> kMipmapLevelCount{};
    static constexpr BitField<39, 4> kFirstLevel{};
    static constexpr BitField<43, 4> kLevelCount{};
    static constexpr BitField<47, 4> kSampleCountMinusOne{};
    static constexpr BitField<51, 4> kRotation{};
    static constexpr BitField<55, 2> kSurfacePlane{};
    static constexpr BitField<57, 2> kHighCompressionFlags{};
    static constexpr BitField<59> kMipmapLevelCountCarry{};
    static constexpr BitField<60> kFirstLevelCarry{};
    static constexpr BitField<61> kLevelCountCarry{};
};

// Bit 8 and bits 10 to 16 belong to no field here and stay zero.
struct BackingWord {
    static constexpr BitField<0> kInHeap{};
    static constexpr BitField<1> kOnSurface{};
    static constexpr BitField<2> kOnBufferSurface{};
    static constexpr BitField<3> kView{};
    static constexpr BitField<4> kTwiddledOnlyBacking{};
    static constexpr BitField<5> kHasRowPitch{};
    static constexpr BitField<6> kPageTiled{};
    static constexpr BitField<7> kCompressed{};
    static constexpr BitField<9> kHasPrivateUsage{};
    static constexpr BitField<17, 4> kViewParameter{};
    static constexpr BitField<21, 8> kHighUsage{};
    static constexpr BitField<29> kInBuffer{};
    static constexpr BitField<30, 8> kFootprint{};
};

uint64_t sizeWord(const Texture& t) {
    using W = SizeWord;
    // A texture buffer gives its width whole and leaves its height out. Any other texture of 1024
    // by 512 gives 1023 | 511 << 16, which is 0x01FF03FF.
    const uint32_t face = t.isTextureBuffer() ? W::kBufferWidth(t.width)
                                              : W::kWidthMinusOne(t.width - 1) | W::kHeightMinusOne(t.height - 1);
    return face | W::kDepthMinusOne(t.depth - 1) | W::kArrayLengthMinusOne(t.arrayLength - 1);
}

uint64_t descriptorWord(const Texture& t) {
    using W = DescriptorWord;
    // Whole values go into the low fields, which must drop what lies above their width; the
    // shifted copies further down supply it. Flags of 0b01101 become 0b101 in the low field and
    // 0b01 in the high one.
    const uint8_t flags = t.compressionSettings.flags;
    return W::kPixelFormat(t.pixelFormat) | W::kTextureType(t.textureType) | W::kUsage(t.usage) |
           W::kStorageMode(t.storageMode) | W::kCPUCacheMode(t.cpuCacheMode) | W::kLowCompressionFlags(flags) |
           W::kMipmapLevelCount(t.mipmapLevelCount) | W::kFirstLevel(t.firstLevel) | W::kLevelCount(t.levelCount) |
           W::kSampleCountMinusOne(t.sampleCount - 1) | W::kRotation(t.rotation) | W::kSurfacePlane(t.surfacePlane) |
           W::kHighCompressionFlags(flags >> 3) | W::kMipmapLevelCountCarry(t.mipmapLevelCount >> 4) |
           W::kFirstLevelCarry(t.firstLevel >> 4) | W::kLevelCountCarry(t.levelCount >> 4);
}

uint64_t backingWord(const Texture& t, bool isView, bool isInHeap) {
    using W = BackingWord;
    // The descriptor word has the lowest eight usage bits and this word bits 16 to 23. Of bits 8
    // to 15 no value is kept; they only help to set the private-usage mark, which any usage above
    // 0xFF sets.
    const uint64_t usage = toUnderlying(t.usage);
    return W::kInHeap(isInHeap) | W::kOnSurface(t.surface != nullptr) |
           W::kOnBufferSurface(t.bufferSurface != nullptr) | W::kView(isView) |
           W::kTwiddledOnlyBacking(t.twiddledOnlyBacking) | W::kHasRowPitch(t.bytesPerRow != 0) |
           W::kPageTiled(t.sparseNPOT) | W::kCompressed(t.hasCompressedLevels()) | W::kHasPrivateUsage(usage > 0xFF) |
           W::kViewParameter(static_cast<int32_t>(t.viewParameter) >> 4) | W::kHighUsage(usage >> 16) |
           W::kInBuffer(t.heapOrBufferBacked && !isInHeap) |
           (t.hasCompressedLevels() ? W::kFootprint(t.compressionSettings.footprint) : 0);
}

}  // namespace

std::array<uint64_t, 4> Texture::assembleTextureInfoEmission(uint64_t traceID, bool isView, bool isInHeap) const {
    // Without a tracing tool the words are not assembled, and the result is all zeros, the trace
    // identifier included.
    if (!Platform::isTracing()) return {};
    return {traceID, sizeWord(*this), descriptorWord(*this), backingWord(*this, isView, isInHeap)};
}

}  // namespace ZVK
