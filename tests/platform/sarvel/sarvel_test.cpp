/*
 * Creates surfaces from plane descriptions or from properties alone and checks the resulting
 * layout, the refusals and the lock counts. Layout tests compare addresses relative to the
 * surface's base, with planes and slices starting on multiples of 16,384 bytes. Asking for a plane
 * or slice that does not exist gives null.
 */
#include <gtest/gtest.h>

#include <nuvra/sarvel.h>
#include <nuvra/value.h>

namespace {

SarvelPlaneDescriptor compressedPlane(uint64_t width, uint64_t height, uint64_t bytesPerElement) {
    return {.width = width,
            .height = height,
            .bytesPerElement = bytesPerElement,
            .addressFormat = SarvelAddressFormat::Interchange,
            .compressionType = SarvelCompressionType::Interchange};
}

TEST(Sarvel, LinearPlanesStartOnPages) {
    // The first plane's 100-byte rows are padded to 128, and 200 of them take 25,600 bytes, so the
    // second plane starts at 32,768. Its given row size of 112 is kept as it is. It ends at 32,768
    // + 11,200 = 43,968, which rounds up to 49,152.
    const auto surface =
        SarvelCreate({.planes = {{.width = 100, .height = 200, .bytesPerElement = 1},
                                 {.width = 50, .height = 100, .bytesPerElement = 2, .bytesPerRow = 112}}});
    EXPECT_EQ(SarvelGetBytesPerRowOfPlane(surface.get(), 0), 128u);
    EXPECT_EQ(SarvelGetBytesPerRowOfPlane(surface.get(), 1), 112u);
    EXPECT_EQ(SarvelGetBaseAddressOfPlane(surface.get(), 1) - SarvelGetBaseAddress(surface.get()), 32768);
    EXPECT_EQ(SarvelGetAllocSize(surface.get()), 49152u);
    EXPECT_EQ(SarvelGetBaseAddressOfPlane(surface.get(), 2), nullptr);
    EXPECT_EQ(SarvelGetBaseAddressOfCompressedTileHeaderRegionOfPlane(surface.get(), 0), nullptr);
    EXPECT_EQ(SarvelAlignProperty(kSarvelOffset, 1), 16384u);
}

TEST(Sarvel, CompressedPlanesHaveHeadersBehindTheirTilesInEverySlice) {
    // Luma: 4 x 4 tiles of 1,024 bytes, then 512 of headers. Chroma: 4 x 4 tiles of 512 bytes, then 128.
    const auto surface =
        SarvelCreate({.planes = {compressedPlane(100, 100, 1), compressedPlane(50, 50, 2)}, .sliceCount = 2});
    const Sarvel* s = surface.get();
    // Tile shape depends on the element size: 32 x 32 for one byte and 16 x 16 for two. Partial
    // tiles count in full, so 100 / 32 and 50 / 16 both give 4.
    EXPECT_EQ(SarvelGetCompressedTileWidthOfPlane(s, 0), 32u);
    EXPECT_EQ(SarvelGetCompressedTileHeightOfPlane(s, 1), 16u);
    EXPECT_EQ(SarvelGetWidthInCompressedTilesOfPlane(s, 1), 4u);
    EXPECT_EQ(SarvelGetBytesPerTileDataOfPlane(s, 1), 512u);

    const uint8_t* base = SarvelGetBaseAddress(s);
    EXPECT_EQ(SarvelGetBaseAddressOfCompressedTileHeaderRegionOfPlane(s, 0) - base, 16384);
    // Luma ends at 16,384 + 512 = 16,896, which puts chroma at 32,768. Chroma takes 8,320 bytes
    // more, so the next slice starts at 49,152. The slice comes before the plane in the arguments.
    EXPECT_EQ(SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(s, 1, 1) - base, 49152 + 32768);
    EXPECT_EQ(SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(s, 1, 1) - base, 49152 + 32768 + 8192);
    EXPECT_EQ(SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(s, 2, 0), nullptr);
}

TEST(Sarvel, LossyFootprintsShrinkTheTiles) {
    // 16 x 16 elements of four bytes are exactly one tile of 1,024 bytes without a reduced
    // footprint.
    SarvelPlaneDescriptor plane = compressedPlane(16, 16, 4);
    for (const uint64_t expected : {1024, 768, 640, 512}) {
        // The temporary surface lives until the end of the statement, so the raw pointer stays
        // valid during the call.
        EXPECT_EQ(SarvelGetBytesPerTileDataOfPlane(SarvelCreate({.planes = {plane}}).get(), 0), expected);
        ++plane.compressionFootprint;
    }
}

TEST(Sarvel, PlainBytesTakeTheirSizeFromTheProperties) {
    // Without planes the size comes from this entry, and 20,000 bytes round up to two pages.
    const auto properties = makeRef<NVXDictionary>(NVXDictionary::Entries{{kSarvelAllocSize, 20000}});
    const auto surface = SarvelCreate({.properties = properties});
    EXPECT_EQ(SarvelGetAllocSize(surface.get()), 32768u);
    EXPECT_EQ(SarvelGetBaseAddressOfPlane(surface.get(), 0), SarvelGetBaseAddress(surface.get()));
    // The surface hands back the very same dictionary, not a copy.
    EXPECT_EQ(SarvelGetCreationProperties(surface.get()), properties.get());
}

TEST(Sarvel, RefusesImpossibleSurfaces) {
    EXPECT_FALSE(SarvelCreate({}));
    EXPECT_FALSE(SarvelCreate({.planes = {{.width = 0, .height = 1}}}));
    EXPECT_FALSE(SarvelCreate({.planes = {{.width = 8, .height = 1, .bytesPerRow = 31}}}));
    // Even at one page each, 2^60 slices would need 2^74 bytes, which does not fit in 64 bits.
    EXPECT_FALSE(SarvelCreate({.planes = {{.width = 1, .height = 1}}, .sliceCount = uint64_t{1} << 60}));
}

TEST(Sarvel, AnUnlockMustMatchALock) {
    const auto surface = SarvelCreate({.planes = {{.width = 1, .height = 1}}});
    EXPECT_FALSE(SarvelLockPlane(surface.get(), 1, kSarvelLockReadOnly));
    EXPECT_TRUE(SarvelLockPlane(surface.get(), 0, kSarvelLockReadOnly));
    // An unlock must name the same mode as the lock, and the next line shows that unlocking the
    // whole surface does not release a plane.
    EXPECT_FALSE(SarvelUnlockPlane(surface.get(), 0, kSarvelLockReadWrite));
    EXPECT_FALSE(SarvelUnlock(surface.get(), kSarvelLockReadOnly));
    // Neither failed unlock may change the count.
    EXPECT_EQ(SarvelGetLockCounts(surface.get()).held, 1u);
    EXPECT_TRUE(SarvelUnlockPlane(surface.get(), 0, kSarvelLockReadOnly));

    const SarvelLockCounts counts = SarvelGetLockCounts(surface.get());
    // The held count falls back to 0, but the count of locks taken for reading is a running total.
    // The refused lock on plane 1 is not in it.
    EXPECT_EQ(std::tuple(counts.held, counts.takenForReading, counts.takenForWriting), std::tuple(0u, 1u, 0u));
}

}  // namespace
