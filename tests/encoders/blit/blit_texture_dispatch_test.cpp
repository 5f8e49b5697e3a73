/*
 * Checks, without a device, the two pure steps behind a texture blit: packing its properties into
 * a descriptor word, and growing its destination region to whole units.
 */
#include "encoders/blit/zvka_blit_texture_dispatch.h"

#include <gtest/gtest.h>

namespace {

using namespace ZVK;

TEST(TextureBlitDescriptors, EachPropertyHasItsBit) {
    // Either region sets bit 16, but only a nonzero source origin adds bit 15: a moved destination
    // does not.
    const BlitRegion offset{.width = 4, .height = 4, .sourceX = 1};
    const BlitRegion atOrigin{.width = 4, .height = 4, .destinationX = 8};
    // Sample counts are stored as log2 from bit 13, so 8 gives 3 << 13 = 0x6000 over the default
    // 0x1020000.
    const struct {
        TextureBlitDescription blit;
        uint32_t descriptor;
    } cases[] = {
        {{}, 0x1020000},
        {{.source = BlitSourceKind::None}, 0x1000002},
        {{.source = BlitSourceKind::Buffer, .blitTextureFormat = 15}, 0x1020F01},
        {{.destinationIsBuffer = true, .sourceInMemoryOrder3 = true}, 0x1020014},
        {{.destinationInMemoryOrder3 = true, .blitTextureFormat = 31}, 0x1021F40},
        {{.destinationSampleCount = 2}, 0x1022000},
        {{.destinationSampleCount = 4}, 0x1024000},
        {{.destinationSampleCount = 8}, 0x1026000},
        {{.region = &offset}, 0x1038000},
        {{.region = &atOrigin, .regionWidened = true}, 0x10B0000},
        {{.linearFiltering = true}, 0x1060000},
    };
    for (const auto& c : cases) EXPECT_EQ(textureBlitDescriptor(c.blit), c.descriptor) << std::hex << c.descriptor;
}

TEST(TextureBlitRegions, TheDestinationWidensToWholeUnits) {
    // Across, 20 to 30 grows to 16 to 32; the source origin stays 5 although the destination
    // starts 4 earlier.
    BlitRegion region{.width = 10, .height = 3, .destinationX = 20, .destinationY = 17, .sourceX = 5};
    EXPECT_TRUE(alignBlitRegion(region, {16, 16}));
    EXPECT_EQ(region, (BlitRegion{.width = 16, .height = 16, .destinationX = 16, .destinationY = 16, .sourceX = 5}));

    BlitRegion aligned{.width = 32, .height = 16, .destinationX = 16, .destinationY = 0};
    EXPECT_FALSE(alignBlitRegion(aligned, {16, 16}));
    // A default unit widens nothing, even at odd edges.
    BlitRegion any{.width = 3, .height = 3, .destinationX = 1, .destinationY = 1};
    EXPECT_FALSE(alignBlitRegion(any, {}));
    EXPECT_EQ(any.width, 3u);
}

}  // namespace
