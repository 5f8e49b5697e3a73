#include "encoders/blit/zvka_blit_texture_dispatch.h"

#include <bit>

#include "support/zvks_bits.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

struct Descriptor {
    static constexpr BitField<0, 2> kSource{};
    static constexpr BitField<2> kDestinationIsBuffer{};
    static constexpr BitField<4> kSourceInMemoryOrder3{};
    static constexpr BitField<6> kDestinationInMemoryOrder3{};
    static constexpr BitField<8, 5> kFormat{};
    static constexpr BitField<13, 2> kSampleCountLog2{};
    static constexpr BitField<15> kRegionHasSourceOffset{};
    static constexpr BitField<16> kHasRegion{};
    static constexpr BitField<17> kReadsSource{};
    static constexpr BitField<18> kLinearFiltering{};
    static constexpr BitField<19> kRegionWidened{};
    static constexpr BitField<24> kAlwaysSet{};
};

}  // namespace

bool alignBlitRegion(BlitRegion& region, BlitAlignmentUnit unit) {
    const BlitRegion original = region;
    const auto widen = [](uint32_t& start, uint32_t& extent, uint32_t step) {
        const uint64_t end = alignUp(uint64_t{start} + extent, step);
        start = alignDown(start, step);
        extent = static_cast<uint32_t>(end - start);
    };
    if (unit.width > 1) widen(region.destinationX, region.width, unit.width);
    if (unit.height > 1) widen(region.destinationY, region.height, unit.height);
    return !(region == original);
}

uint32_t textureBlitDescriptor(const TextureBlitDescription& blit) {
    const BlitRegion* region = blit.region;
    const uint32_t samplesLog2 = blit.destinationSampleCount >= 2 ? std::bit_width(blit.destinationSampleCount - 1) : 0;
    return Descriptor::kSource(toUnderlying(blit.source)) | Descriptor::kDestinationIsBuffer(blit.destinationIsBuffer) |
           Descriptor::kSourceInMemoryOrder3(blit.sourceInMemoryOrder3) |
           Descriptor::kDestinationInMemoryOrder3(blit.destinationInMemoryOrder3) |
           Descriptor::kFormat(blit.blitTextureFormat) | Descriptor::kSampleCountLog2(samplesLog2) |
           Descriptor::kRegionHasSourceOffset(region && (region->sourceX | region->sourceY) != 0) |
           Descriptor::kHasRegion(region != nullptr) | Descriptor::kReadsSource(blit.source != BlitSourceKind::None) |
           Descriptor::kLinearFiltering(blit.linearFiltering) | Descriptor::kRegionWidened(blit.regionWidened) |
           Descriptor::kAlwaysSet(1);
}

}  // namespace ZVK
