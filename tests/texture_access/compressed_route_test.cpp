#include "texture_access/zvks_compressed_route.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace ZVK {
namespace {

using enum ZVKHardwareTextureMemoryOrder;
using Layout = OrvaneCompressionGen2::PixelFormat;
using OrvaneCompressionGen2::SubblockOrder;

// For each layout, the pixel formats that one family of routes takes to it.
using Column = std::map<Layout, std::vector<uint64_t>>;

ZVKTextureCompressionSettings coded(uint8_t footprint) {
    return {.flags = ZVKTextureCompressionSettings::kLosslessCoding, .footprint = ZVKTextureFootprint{footprint}};
}

Column columnOf(CompressedFormat format, decltype(findCompressedRoute2D) find = findCompressedRoute2D) {
    Column column;
    for (uint64_t value = 0; value < 1024; ++value) {
        format.pixelFormat = NVXPixelFormat{value};
        if (const auto route = find(format)) column[route->layout].push_back(value);
    }
    return column;
}

TEST(CompressedRoutes, LosslessFormats) {
    Column expected = {
        {Layout::R8, {1, 10, 11, 12, 13, 14, 253, 261, 262}},
        {Layout::R16, {20, 22, 23, 24, 25, 26, 250}},
        {Layout::RG8, {30, 31, 32, 33, 34}},
        {Layout::B5G6R5, {40}},
        {Layout::ABGR4, {42, 44}},
        {Layout::BGR5A1, {43}},
        {Layout::A1BGR5, {41}},
        {Layout::RG16, {60, 62, 63, 64, 65, 66}},
        {Layout::RG11B10F, {92}},
        {Layout::RGB10A2, {90, 91, 94, 554, 555, 586, 587, 628, 629}},
        {Layout::RGB9E5, {93}},
        {Layout::RGBA8, {70, 71, 72, 73, 74, 80, 81, 84, 85, 300, 301, 302, 303, 304}},
        {Layout::R32, {53, 54, 55, 252, 255, 260}},
        {Layout::RG32, {103, 104, 105}},
        {Layout::RGBA16, {110, 112, 113, 114, 115, 116, 313, 314, 315, 556}},
        {Layout::BGRA10XR, {552, 553, 637, 638, 639, 640, 641}},
        {Layout::RGBA32, {123, 124, 125, 323, 324, 325}},
    };
    EXPECT_EQ(columnOf({.memoryOrder = Twiddled, .settings = coded(0)}), expected);
    EXPECT_EQ(columnOf({.memoryOrder = Tiled, .sampleCount = 4}), expected);

    expected[Layout::R32] = {53, 54, 55, 252};
    EXPECT_EQ(columnOf({.memoryOrder = Tiled}, findCompressedRoute3D), expected);
}

TEST(CompressedRoutes, LossyFormatsMustBeTiled) {
    const Column halfSize = {
        {Layout::R8, {1, 10, 11, 12, 13, 14}},
        {Layout::R16, {20, 22, 23, 24, 25}},
        {Layout::RG8, {30, 31, 32, 33, 34}},
        {Layout::RG16, {60, 62, 63, 64, 65}},
        {Layout::RGB10A2, {90, 91, 94, 554, 555}},
        {Layout::RGBA8, {70, 71, 72, 73, 74, 80, 81, 84, 85, 300, 301, 302, 303, 304}},
        {Layout::R32, {53, 54, 55}},
        {Layout::RG32, {103, 104, 105}},
        {Layout::RGBA16, {110, 112, 113, 114, 115, 313, 314, 315}},
        {Layout::RGBA32, {123, 124, 125, 323, 324, 325}},
    };
    const Column extendedRange = {{Layout::BGRA10XR, {552, 553, 637, 638, 639, 640, 641}}};
    for (const auto find : {findCompressedRoute2D, findCompressedRoute3D}) {
        EXPECT_EQ(columnOf({.memoryOrder = Tiled, .settings = coded(3)}, find), halfSize);
        EXPECT_EQ(columnOf({.memoryOrder = Tiled, .settings = coded(1)}, find), extendedRange);
        EXPECT_EQ(columnOf({.memoryOrder = Tiled, .settings = coded(2)}, find), Column{});
        for (uint8_t footprint : {1, 2, 3}) {
            EXPECT_EQ(columnOf({.memoryOrder = Twiddled, .settings = coded(footprint)}, find), Column{});
        }
    }
}

TEST(CompressedRoutes, SharedSurfaceFormatsDependOnTheTileWidth) {
    const Column small = {
        {Layout::R8, {1, 10, 11, 13}},
        {Layout::R16, {20, 22, 23, 24, 25}},
        {Layout::RG8, {30, 31, 32, 33, 34}},
        {Layout::RG10X12, {578, 579, 644}},
        {Layout::RG12X8, {605, 648}},
        {Layout::RG16, {60, 62, 63, 64, 65}},
        {Layout::RGB10A2, {90, 91, 94, 554, 555, 586, 587, 628, 629}},
        {Layout::RGBA8, {70, 71, 72, 73, 74, 80, 81}},
        {Layout::RGBA16, {110, 112, 113, 114, 115}},
        {Layout::BGRA10XR, {552, 553, 637, 638, 639, 640, 641}},
    };
    const Column large = {
        {Layout::R8, {1, 10, 11, 12, 13, 14}},
        {Layout::R10X6, {576, 577, 606, 642, 643}},
        {Layout::R12X4, {603, 604, 646, 647}},
        {Layout::R16, {20, 22, 23, 24, 25}},
    };
    for (uint8_t footprint : {0, 1, 2, 3}) {
        for (uint8_t tileWidth : {0, 16, 32, 64}) {
            EXPECT_EQ(columnOf({{}, Interchange, coded(footprint), 1, tileWidth}), tileWidth == 32 ? large : small);
        }
    }
}

TEST(CompressedRoutes, SettingsSamplesAndOrderPickTheInstance) {
    constexpr NVXPixelFormat kFormat = NVXPixelFormat::R8Unorm;
    const auto route = [](unsigned samples, bool raw, SubblockOrder subblocks, uint8_t footprint, auto order) {
        return CompressedRoute{Layout::R8, samples, raw, subblocks, ZVKTextureFootprint{footprint}, order};
    };
    using enum SubblockOrder;
    EXPECT_EQ(findCompressedRoute2D({kFormat, Twiddled, coded(0), 2}), route(2, false, Gpu, 0, Twiddled));
    EXPECT_EQ(findCompressedRoute2D({kFormat, Twiddled, {}, 4}), route(4, true, Gpu, 0, Twiddled));
    EXPECT_EQ(findCompressedRoute2D({kFormat, Linear, coded(7), 1}), route(1, true, Gpu, 0, Tiled));
    EXPECT_EQ(findCompressedRoute2D({kFormat, Tiled, coded(3), 2}), route(2, false, Gpu, 3, Tiled));
    EXPECT_EQ(findCompressedRoute2D({kFormat, Interchange, coded(2), 8, 16}),
              route(1, false, SharedSmall, 2, Interchange));
    EXPECT_EQ(findCompressedRoute2D({kFormat, Interchange, {}, 1, 32}), route(1, true, SharedLarge, 0, Interchange));
    EXPECT_EQ(findCompressedRoute3D({kFormat, Interchange, coded(0), 4, 32}), route(1, false, Gpu, 0, Tiled));
    for (uint32_t samples : {0, 3, 8}) EXPECT_FALSE(findCompressedRoute2D({kFormat, Tiled, coded(0), samples}));
}

}  // namespace
}  // namespace ZVK
