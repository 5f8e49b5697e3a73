/*
 * Checks how a blit picks the view through which it sees a texture: a pixel format, a layout code
 * and a sample count. Tables of requests go through expectRows, which asks both
 * getLegacyTextureViewFormat and BlitUtil::getTextureViewFormat and compares each answer with its
 * own expected value. A sweep then compares the two functions with each other over many more
 * requests, without fixed answers. The last test takes a code and a format as given and checks
 * which pipeline kind a buffer-to-texture blit gets from them.
 */
#include "encoders/blit/zvka_blit_view_format.h"

#include <gtest/gtest.h>

namespace {

using namespace ZVK;
using enum BlitFormatAliasType;

// Expected views are written as pixel format, layout code, sample count. In these tables the two
// columns differ in the code alone, as in {103, 8, 1} against {103, 11, 1}.
struct Row {
    BlitViewFormatRequest request;
    BlitViewFormat legacy, compute;
};

void expectRows(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        const BlitViewFormatRequest& r = row.request;
        // Every row fails at the same two lines below, so the trace is what tells which request
        // was wrong.
        SCOPED_TRACE(testing::Message() << "format " << r.pixelFormat << " plane " << r.plane << ", "
                                        << r.bytesPerElement << " bytes x " << r.sampleCount << ", alias "
                                        << static_cast<uint32_t>(r.aliasType) << ", two samples " << r.twoSampleLayout);
        EXPECT_EQ(getLegacyTextureViewFormat(r), row.legacy);
        EXPECT_EQ(BlitUtil::getTextureViewFormat(r), row.compute);
    }
}

// Samples are folded into one wide pixel where their bytes add up to a size with a format: 4
// samples of 2 bytes become one 8-byte pixel of format 103. At 8 bytes x 4 the total of 32 is too
// large, so the view keeps 4 samples of format 113. Sizes that match nothing, such as 3, give
// format 13 with code 0 and one sample. The first row's format 70 has no influence.
TEST(BlitViewFormats, WithoutMetadataTheElementSizeChoosesAndLargePixelsSplitIntoSamples) {
    expectRows({
        {{.bytesPerElement = 1, .sampleCount = 1, .pixelFormat = 70}, {13, 1, 1}, {13, 1, 1}},
        {{.bytesPerElement = 2, .sampleCount = 1}, {23, 2, 1}, {23, 2, 1}},
        {{.bytesPerElement = 4, .sampleCount = 1}, {53, 3, 1}, {53, 3, 1}},
        {{.bytesPerElement = 2, .sampleCount = 4}, {103, 8, 1}, {103, 11, 1}},
        {{.bytesPerElement = 4, .sampleCount = 4}, {123, 15, 1}, {123, 23, 1}},
        {{.bytesPerElement = 8, .sampleCount = 4}, {113, 12, 4}, {113, 18, 4}},
        {{.bytesPerElement = 16, .sampleCount = 2, .twoSampleLayout = true}, {123, 15, 2}, {123, 23, 2}},
        {{.bytesPerElement = 16, .sampleCount = 4}, {123, 15, 4}, {123, 23, 4}},
        {{.bytesPerElement = 16, .sampleCount = 8}, {123, 15, 8}, {123, 23, 8}},
        {{.bytesPerElement = 3, .sampleCount = 1}, {13, 0, 1}, {13, 0, 1}},
        {{.bytesPerElement = 6, .sampleCount = 4}, {13, 0, 1}, {13, 0, 1}},
    });
}

// No row sets an element size, so the answer comes from the pixel format and the alias type.
// Format 72 becomes 73 when the layout is kept but stays 72 when the numeric kind is. Samples are
// not folded here: 4 stay 4.
TEST(BlitViewFormats, CompressedLevelsKeepTheirLayoutAndLossyOnesTheirNumericKind) {
    expectRows({
        {{.sampleCount = 1, .pixelFormat = 11, .aliasType = KeepsLayout}, {13, 1, 1}, {13, 1, 1}},
        {{.sampleCount = 1, .pixelFormat = 11, .aliasType = KeepsNumericKind}, {10, 1, 1}, {10, 1, 1}},
        {{.sampleCount = 4, .pixelFormat = 81, .aliasType = KeepsLayout}, {73, 11, 4}, {73, 17, 4}},
        {{.sampleCount = 4, .pixelFormat = 81, .aliasType = KeepsNumericKind}, {73, 11, 4}, {73, 17, 4}},
        {{.sampleCount = 1, .pixelFormat = 72, .aliasType = KeepsLayout}, {73, 11, 1}, {73, 17, 1}},
        {{.sampleCount = 1, .pixelFormat = 72, .aliasType = KeepsNumericKind}, {72, 11, 1}, {72, 19, 1}},
        {{.sampleCount = 1, .pixelFormat = 250, .aliasType = KeepsLayout}, {23, 2, 1}, {23, 2, 1}},
        {{.sampleCount = 1, .pixelFormat = 252, .aliasType = KeepsNumericKind}, {55, 5, 1}, {55, 8, 1}},
        {{.sampleCount = 1, .pixelFormat = 105, .aliasType = KeepsNumericKind}, {105, 10, 1}, {105, 16, 1}},
        {{.sampleCount = 1, .pixelFormat = 324, .aliasType = KeepsNumericKind}, {324, 15, 1}, {324, 23, 1}},
        {{.sampleCount = 2, .pixelFormat = 641, .aliasType = KeepsLayout}, {113, 12, 2}, {113, 18, 2}},
        {{.sampleCount = 1, .pixelFormat = 629, .aliasType = KeepsLayout}, {91, 16, 1}, {91, 25, 1}},
        {{.sampleCount = 1, .pixelFormat = 44, .aliasType = KeepsNumericKind}, {44, 19, 1}, {44, 28, 1}},
        {{.sampleCount = 1, .pixelFormat = 93, .aliasType = KeepsLayout}, {93, 23, 1}, {93, 32, 1}},
        {{.sampleCount = 1, .pixelFormat = 553, .aliasType = KeepsLayout}, {552, 25, 1}, {552, 34, 1}},
    });
}

// The plane selects the aspect: format 255 gives 53 for plane 0 and 13 for plane 1. Code 24 goes
// with 53 here, where a plain 4-byte element had code 3, so the code cannot be derived from the
// resulting format alone. An unknown format drops to one sample even when 4 were asked for.
TEST(BlitViewFormats, DepthStencilPlanesAndUnknownFormats) {
    expectRows({
        {{.sampleCount = 1, .pixelFormat = 255, .plane = 0, .aliasType = KeepsLayout}, {53, 24, 1}, {53, 33, 1}},
        {{.sampleCount = 1, .pixelFormat = 255, .plane = 1, .aliasType = KeepsLayout}, {13, 1, 1}, {13, 1, 1}},
        {{.sampleCount = 4, .pixelFormat = 260, .plane = 0, .aliasType = KeepsNumericKind}, {55, 5, 4}, {55, 8, 4}},
        {{.sampleCount = 4, .pixelFormat = 260, .plane = 1, .aliasType = KeepsLayout}, {13, 1, 4}, {13, 1, 4}},
        // A block-compressed format, format 0 and numbers past the table.
        {{.sampleCount = 4, .pixelFormat = 134, .aliasType = KeepsLayout}, {13, 0, 1}, {13, 0, 1}},
        {{.sampleCount = 1, .pixelFormat = 0, .aliasType = KeepsNumericKind}, {13, 0, 1}, {13, 0, 1}},
        {{.sampleCount = 1, .pixelFormat = 642, .aliasType = KeepsLayout}, {13, 0, 1}, {13, 0, 1}},
        {{.sampleCount = 1, .pixelFormat = uint64_t{1} << 40, .aliasType = KeepsLayout}, {13, 0, 1}, {13, 0, 1}},
    });
}

// The two back ends see a texture through the same view; only the numbering of its layout differs, and a layout that
// one of them knows the other knows too.
TEST(BlitViewFormats, BothBackEndsChooseTheSameViewForEveryRequest) {
    for (uint64_t format = 0; format <= 700; ++format) {
        for (const BlitFormatAliasType alias : {AnyInteger, KeepsLayout, KeepsNumericKind}) {
            for (const uint32_t samples : {1u, 2u, 4u, 8u}) {
                for (const uint32_t plane : {0u, 1u}) {
                    // The element size runs through 0 to 16 along with the format, which spares a
                    // loop. As 17 is odd, each size meets both values of twoSampleLayout: size 16
                    // comes with true at format 16 and with false at format 33.
                    const BlitViewFormatRequest request{.bytesPerElement = format % 17,
                                                        .sampleCount = samples,
                                                        .pixelFormat = format,
                                                        .plane = plane,
                                                        .aliasType = alias,
                                                        .twoSampleLayout = format % 2 == 0};
                    const BlitViewFormat legacy = getLegacyTextureViewFormat(request);
                    const BlitViewFormat compute = BlitUtil::getTextureViewFormat(request);
                    SCOPED_TRACE(testing::Message() << "format " << format << ", alias " << static_cast<int>(alias)
                                                    << ", " << samples << " samples, plane " << plane);
                    EXPECT_EQ(legacy.pixelFormat, compute.pixelFormat);
                    EXPECT_EQ(legacy.sampleCount, compute.sampleCount);
                    // Codes are numbered differently, so only whether there is one can be
                    // compared; 0 is the code of a request without a usable view.
                    EXPECT_EQ(legacy.code == 0, compute.code == 0);
                }
            }
        }
    }
}

// Neither value decides alone: code 1 gives BufferToTexture with format 13 but not with 10, and
// format 13 does not with code 0. Codes are in the compute numbering, where format 91 has 25 and
// not the legacy 16.
TEST(BlitViewFormats, BufferToTextureBlitsChooseTheirPipelineByCodeAndFormat) {
    const struct {
        uint32_t code;
        uint64_t format;
        UberBlitKind kind;
    } cases[] = {
        {1, 13, UberBlitKind::BufferToTexture},       {1, 10, UberBlitKind::OtherBufferToTexture},
        {25, 91, UberBlitKind::BufferToTexture},      {7, 25, UberBlitKind::OtherBufferToTexture},
        {8, 55, UberBlitKind::OtherBufferToTexture},  {26, 40, UberBlitKind::OtherBufferToTexture},
        {19, 72, UberBlitKind::OtherBufferToTexture}, {0, 13, UberBlitKind::OtherBufferToTexture},
    };
    for (const auto& c : cases) EXPECT_EQ(BlitUtil::bufferToTextureBlitKind(c.code, c.format), c.kind) << c.code;
}

}  // namespace
