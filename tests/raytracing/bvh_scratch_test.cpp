/*
 * Checks the scratch layout for triangle pairing by comparing the offset and size of each area
 * with values worked out by hand, for a small mixed case and for counts whose byte sizes exceed 32
 * bits.
 */
#include <gmock/gmock.h>

#include "raytracing/zvka_bvh_scratch.h"

namespace {

using namespace ZVK;

// Sizes stay exact and only the starts are rounded: a ends at 128 + 112 = 240, so b starts at 256.
// The end is not rounded either, 896 + 28 = 924.
TEST(TrianglePairingAreas, EachAreaStartsOnA64ByteBoundary) {
    BVHDescriptor descriptor;
    descriptor.geometryCount = 3;
    descriptor.primitiveCount = 7 + 5 + 3;
    descriptor.largestGeometryPrimitiveCount = 7;
    // 4 × 2 bytes per triangle: 56, 40 and 24, each padded to 32.
    descriptor.pairedIndexSize = 64 + 64 + 32;
    const TrianglePairingAreas areas = layOutTrianglePairing(descriptor, 100);
    EXPECT_EQ(areas.perGeometryWordsBytes, 12u);
    EXPECT_EQ(areas.a, (ScratchArea{128, 112}));  // 16 × 7
    EXPECT_EQ(areas.b, (ScratchArea{256, 252}));  // 36 × 7
    EXPECT_EQ(areas.c, (ScratchArea{512, 120}));  // 8 × 15
    EXPECT_EQ(areas.d, (ScratchArea{640, 24}));   // 8 × 3
    EXPECT_EQ(areas.pairedIndices, (ScratchArea{704, 64 + 64 + 32}));
    EXPECT_EQ(areas.e, (ScratchArea{896, 28}));  // 4 × 7
    EXPECT_EQ(areas.end, 924u);
}

TEST(TrianglePairingAreas, WideCountsDoNotWrap) {
    BVHDescriptor descriptor;
    descriptor.geometryCount = 1;
    descriptor.primitiveCount = descriptor.largestGeometryPrimitiveCount = 1u << 30;
    const TrianglePairingAreas areas = layOutTrianglePairing(descriptor, 0);
    EXPECT_EQ(areas.b.size, uint64_t{36} << 30);
    EXPECT_EQ(areas.c.size, uint64_t{8} << 30);
}

}  // namespace
