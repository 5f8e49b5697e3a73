#include "encoders/blit/zvka_blit_image_state.h"

#include <gtest/gtest.h>
#include <nuvra/sarvel.h>

#include "encoders/blit/zvka_blit_ranges.h"
#include "hardware/zvka_image_state.h"
#include "resources/zvka_texture.h"
#include "testing/device_fixture.h"
#include "testing/surfaces.h"

namespace {

using namespace ZVK;

TEST(BlitImageState, PointsAtTheSliceAndLimitsToOneLevel) {
    const TextureStateWords words{0x0123456789ABCDEF, 0xFFFFFFFFFFFFFFFF, 7};
    const uint64_t address = 0x12'3456'7890;

    // Word 1 keeps bits 0-1 and 39-63; bits 2-37 take address bits 4-39, and bit 38 says whether there are levels.
    const TextureStateWords one = blitImageState(words, address, false, 5);
    EXPECT_EQ(one[0], 0x5523456789ABCDEFu);
    EXPECT_EQ(one[1], 0xFFFFFF8000000003u | address >> 2);
    EXPECT_EQ(one[2], 7u);

    const TextureStateWords mipmapped = blitImageState({0, 0, 0}, 0xFF'FFFF'FFF0, true, 0);
    EXPECT_EQ(mipmapped[0], 0u);
    EXPECT_EQ(mipmapped[1], (uint64_t{1} << 38) | 0x3F'FFFF'FFFC);
}

TEST(BlitImageState, LinearAndNearestSamplersDiffer) { EXPECT_NE(blitSamplerState(true), blitSamplerState(false)); }

// Both read every level up to the clamp of 14 (Maxlod 896), pick the nearest level (Mipfilter 1) and compare nothing
// (Comparefunc 6); the linear one filters within a level in both directions.
TEST(BlitImageState, SamplersPackTheBlitDescriptors) {
    constexpr uint64_t kNearest = uint64_t{6} << 39 | uint64_t{1} << 27 | uint64_t{896} << 10;
    EXPECT_EQ(blitSamplerState(false), kNearest);
    EXPECT_EQ(blitSamplerState(true), kNearest | uint64_t{1} << 25 | uint64_t{1} << 23);
}

using BlitSurfaceSlices = Testing::DeviceFixture;

// A shared surface places each of its slices itself, so an array over it steps from slice to slice by the surface's
// spacing, not by a layer size of its own (which in the interchange order is 0).
TEST_F(BlitSurfaceSlices, AnArrayOnASurfaceIsReachedAtEachOfTheSurfacesSlices) {
    constexpr uint32_t kSide = 64;
    for (const Testing::SurfaceLayout& layout : Testing::kLayoutsThatPlaceTheirSlices) {
        SCOPED_TRACE(Testing::describe(layout));
        const auto surface = Testing::squareSurface({NVXPixelFormat::RGBA8Unorm, 4, 4, 8}, kSide, layout, /*slices=*/2);
        NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2DArray,
                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = kSide,
                                        .height = kSide,
                                        .arrayLength = 2};
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor, surface.get(), 0, 0);
        ASSERT_TRUE(texture);
        const Texture& core = ZVKTexture::implOf(*texture);
        for (uint32_t slice : {0u, 1u}) {
            SCOPED_TRACE(slice);
            const uint64_t expected = Testing::gpuAddressOfSurfaceRegion(*texture, *surface, slice);
            EXPECT_EQ(blitStateAddress(core, slice), expected);
            EXPECT_EQ(blitViewRanges(core, slice).data.address, expected);
            const TextureStateWords words = blitImageState(core, slice);
            EXPECT_EQ(ImageStateFields::Memory::kAddress.get(words[1]) * kImageAddressUnit, expected);
        }
    }
}

}  // namespace
