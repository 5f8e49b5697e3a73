#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "hardware/zvka_interchange_geometry.h"
#include "hardware/zvka_pixel_format_set.h"
#include "hardware/zvka_texture_format.h"

namespace ZVK {
namespace {

const TextureFormat* rowOf(uint64_t value) {
    return W9X::TextureFormatTable::chooseTextureFormat(NVXPixelFormat{value});
}

const TextureFormat* interchangeRowOf(uint64_t value, bool narrowTiles) {
    return W9X::TextureFormatTable::chooseInterchangeFormat(NVXPixelFormat{value}, narrowTiles);
}

TEST(TextureFormatTable, OnlyDepthStencilFormatsShareRows) {
    std::multiset<const TextureFormat*> rows;
    for (uint64_t value = 0; value < 1000; ++value) {
        if (rowOf(value) != &texFormatUnsupported) rows.insert(rowOf(value));
    }
    EXPECT_EQ(rows.size(), 242u);
    EXPECT_EQ(std::set(rows.begin(), rows.end()).size(), 239u);
    EXPECT_EQ(rowOf(253), rowOf(261));
    EXPECT_EQ(rowOf(253), rowOf(262));
    EXPECT_EQ(rowOf(255), rowOf(260));
    for (uint64_t value : {0ull, 2ull, 21ull, 556ull, 630ull, (1ull << 32) + 70, ~0ull}) {
        EXPECT_EQ(rowOf(value), &texFormatUnsupported) << value;
    }
}

TEST(TextureFormatTable, DerivedRowsDifferFromTheirSiblingsAsTheHardwareNeeds) {
    struct Case {
        uint64_t value;
        uint32_t code, type, encoding, channels, bytes, block, capabilities, chroma, gamma, sampleSwizzle;
    };
    constexpr uint32_t kR001 = 0x08080, kRG01 = 0x08680, kRGB1 = 0x0C680, kRGBA = 0x2C680, kBGRA = 0x2A700;
    constexpr uint32_t kBRG1 = 0x0B500;
    const Case cases[] = {
        {1, 0x00, 0, 3, 1, 1, 0, 3, 0, 0, 0x10000},   {12, 0x00, 1, 2, 1, 1, 0, 1, 0, 0, kR001},
        {31, 0x0a, 0, 3, 2, 2, 0, 3, 0, 2, kRG01},    {60, 0x23, 0, 7, 2, 4, 0, 1, 0, 0, kRG01},
        {116, 0x32, 6, 12, 4, 8, 0, 3, 0, 0, kRGBA},  {104, 0x31, 3, 10, 2, 8, 0, 3, 0, 0, kRG01},
        {304, 0x28, 3, 4, 3, 4, 0, 0, 0, 0, kRGB1},   {325, 0x38, 4, 17, 3, 16, 0, 3, 0, 0, kRGB1},
        {153, 0x7b, 0, 0, 4, 16, 2, 3, 0, 3, kRGBA},  {165, 0x50, 0, 0, 4, 8, 7, 0, 0, 4, kRGBA},
        {182, 0x5a, 0, 0, 4, 8, 2, 0, 0, 0, kRGBA},   {191, 0x6f, 0, 0, 4, 16, 7, 0, 0, 3, kRGBA},
        {236, 0x6d, 4, 0, 4, 16, 16, 0, 0, 0, kRGBA}, {523, 0x44, 0, 14, 3, 1, 0, 3, 1, 2, kRGB1},
        {547, 0x4a, 0, 12, 3, 0, 0, 3, 2, 0, kBRG1},  {584, 0x3b, 0, 12, 3, 2, 0, 3, 2, 2, kRGB1},
        {596, 0x4b, 5, 12, 3, 0, 0, 3, 1, 2, kRGB1},  {597, 0x3d, 5, 17, 3, 2, 0, 3, 3, 0, kRGB1},
        {629, 0x26, 0, 12, 4, 4, 0, 3, 0, 3, kBGRA},
    };
    for (const Case& c : cases) {
        const TextureFormat& row = *rowOf(c.value);
        EXPECT_EQ((std::array<uint32_t, 10>{row.hardwareFormat, uint32_t(row.componentType), uint32_t(row.encoding),
                                            row.channelCount, row.planeBytesPerElement[0], row.blockSize,
                                            row.capabilities, uint32_t(row.chromaSubsampling),
                                            uint32_t(row.gammaEncoding), row.sampleSwizzle.word}),
                  (std::array{c.code, c.type, c.encoding, c.channels, c.bytes, c.block, c.capabilities, c.chroma,
                              c.gamma, c.sampleSwizzle}))
            << c.value;
    }
}

TEST(TextureFormatTable, ClassesAgreeWithRows) {
    unsigned withoutWholeBytes = 0;
    for (uint64_t value = 0; value < 700; ++value) {
        const TextureFormat* row = rowOf(value);
        if (row == &texFormatUnsupported) continue;
        const NVXPixelFormat format{value};
        SCOPED_TRACE(value);
        EXPECT_EQ(isTwiddledOnlyFormat(format), row->isBlockCompressed());
        EXPECT_EQ(isASTCFormat(format), row->hardwareFormat >= 0x60 && row->hardwareFormat <= 0x6f);
        EXPECT_EQ(isChromaSubsampledFormat(format), row->halvesWidthOfPlane(1));
        EXPECT_TRUE(isYUVTexture(format) || row->chromaSubsampling == eZVKTextureFormatYUVType::None);
        EXPECT_EQ(row->formatClass, row->isDepthOrStencil() ? 5 : 0);
        withoutWholeBytes += row->bytesPerElement == 0;
    }
    EXPECT_EQ(withoutWholeBytes, 17u);
}

TEST(TextureFormatTable, InterchangeRows) {
    EXPECT_EQ(interchangeRowOf(10, true)->hardwareFormat, 0x01u);
    EXPECT_EQ(interchangeRowOf(24, true)->hardwareFormat, 0x11u);
    EXPECT_EQ(interchangeRowOf(24, true)->componentType, eZVKTextureFormatComponentType::SignedInteger);
    EXPECT_EQ(interchangeRowOf(10, false), rowOf(10));
    for (uint64_t value : {12, 26, 80, 500, 560}) EXPECT_EQ(interchangeRowOf(value, true), rowOf(value)) << value;
    for (uint64_t value : {21, 40, 55, 92, 93, 125, 130, 240, 501}) {
        EXPECT_EQ(interchangeRowOf(value, true), &texFormatUnsupported) << value;
    }
}

TEST(InterchangeGeometry, TilesByFormatAndPlane) {
    struct Case {
        uint64_t value;
        uint32_t plane, side, rowBytes;
        std::array<uint64_t, 4> tileBytes;
    };
    const Case cases[] = {
        {500, 0, 32, 8, {1024, 768, 640, 512}},    {500, 1, 16, 16, {512, 384, 384, 256}},
        {508, 0, 32, 10, {1280, 1024, 768, 640}},  {508, 1, 16, 20, {640, 512, 384, 384}},
        {570, 0, 32, 16, {2048, 1152, 1024, 768}}, {582, 1, 16, 24, {768, 640, 512, 384}},
        {550, 0, 16, 32, {1024, 896, 640, 512}},   {550, 1, 16, 8, {256, 256, 256, 128}},
        {552, 0, 16, 64, {2048, 1024, 768, 0}},    {70, 0, 16, 32, {1024, 768, 640, 512}},
        {578, 0, 16, 32, {1024, 512, 384, 384}},  // the codec writes 384 bytes a tile at the last footprint too
        {644, 1, 16, 32, {1024, 512, 384, 384}},  // as for every format of the family
    };
    for (const Case& c : cases) {
        const auto info = InterchangeTiledMemory::getPlaneInfo(c.plane, NVXPixelFormat{c.value}, 4);
        SCOPED_TRACE(c.value);
        EXPECT_EQ(info.tileWidth, c.side);
        EXPECT_EQ(info.tileHeight, c.side);
        EXPECT_EQ(info.subblockRowBytes, c.rowBytes);
        EXPECT_EQ(std::to_array(info.tileBytes), c.tileBytes);
    }
}

// Each family of formats by its numbers, so that a renamed or reordered format cannot move a family.
TEST(PixelFormatSets, HoldExactlyTheirNumbers) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    const auto inRanges = [](const Ranges& ranges, uint64_t value) {
        return std::ranges::any_of(ranges,
                                   [value](auto range) { return value >= range.first && value <= range.second; });
    };
    const Ranges astc{{185, 200}, {203, 218}, {221, 236}};
    const Ranges pvrtc{{160, 167}};
    const Ranges packed16{{40, 44}};
    const Ranges twiddledOnly{{130, 135}, {140, 143}, {150, 153}, {160, 167}, {170, 170}, {172, 172},
                              {174, 174}, {176, 176}, {178, 183}, {185, 200}, {203, 218}, {221, 236}};
    const Ranges yuv{{240, 241}, {500, 510}, {520, 530}, {540, 548}, {560, 560},
                     {562, 575}, {580, 585}, {588, 602}, {607, 613}, {615, 620}};
    Ranges chroma;
    for (uint64_t value : {500, 501, 502, 505, 506, 508, 509, 520, 521, 522, 525, 526, 528, 529, 540, 541, 543,
                           544, 546, 547, 562, 564, 565, 567, 568, 570, 571, 573, 574, 580, 581, 583, 584, 591,
                           592, 594, 595, 597, 598, 600, 601, 608, 609, 611, 612, 615, 616, 618, 619}) {
        chroma.emplace_back(value, value);
    }
    const Ranges linearPlanes{{550, 551}, {624, 627}, {650, 650}};
    const Ranges convertedRGB{{586, 587}, {628, 629}};
    for (uint64_t value = 0; value < 1000; ++value) {
        const NVXPixelFormat format{value};
        SCOPED_TRACE(value);
        EXPECT_EQ(isASTCFormat(format), inRanges(astc, value));
        EXPECT_EQ(isPVRTCFormat(format), inRanges(pvrtc, value));
        EXPECT_EQ(isPacked16Format(format), inRanges(packed16, value));
        EXPECT_EQ(isTwiddledOnlyFormat(format), inRanges(twiddledOnly, value));
        EXPECT_EQ(isYUVTexture(format), inRanges(yuv, value));
        EXPECT_EQ(isChromaSubsampledFormat(format), inRanges(chroma, value));
        EXPECT_EQ(isLinearPlanesFormat(format), inRanges(linearPlanes, value));
        EXPECT_EQ(isConvertedRGBFormat(format), inRanges(convertedRGB, value));
    }
}

}  // namespace
}  // namespace ZVK
