#include "texture_access/zvks_compressed_access.h"

#include <gmock/gmock.h>

#include <cstring>
#include <map>

#include "base/queue.h"
#include "tests/texture_access/allocation_counter.h"
#include "tests/texture_access/region_fixtures.h"
#include "texture_access/zvks_converter.h"

namespace ZVK {
namespace {

using namespace Testing;
using enum ZVKHardwareTextureMemoryOrder;
using Layout = OrvaneCompressionGen2::PixelFormat;
using OrvaneCompressionGen2::MacroblockCodec;

constexpr uint32_t kStagedCacheMode = 0x100;

// One format for each route.
std::map<CompressedRoute, CompressedFormat> allRoutes() {
    using enum ZVKTextureFootprint;
    const ZVKTextureCompressionSettings allSettings[] = {
        {}, {ZVKTextureCompressionSettings::kLosslessCoding}, {0, Lossy75}, {0, Lossy62}, {0, Lossy50}};
    std::map<CompressedRoute, CompressedFormat> routes;
    for (uint64_t value = 0; value < 700; ++value) {
        for (const auto order : {Twiddled, Tiled, Interchange}) {
            for (const auto& settings : allSettings) {
                for (uint32_t samples : {1, 2, 4}) {
                    const uint8_t tileWidth = samples == 1 ? 16 : 32;
                    const CompressedFormat format{NVXPixelFormat{value}, order, settings, samples, tileWidth};
                    if (const auto route = findCompressedRoute2D(format)) routes.emplace(*route, format);
                }
            }
        }
    }
    return routes;
}

const MacroblockCodec* codecOf(const CompressedRoute& route) {
    return findMacroblockCodec(route.layout, route.samples, route.storeRaw, route.subblockOrder, route.footprint);
}

// Some layouts keep only the high bits of their 16-bit channels.
void dropUnusedBits(Layout layout, uint8_t* pixel, size_t pixelBytes) {
    const bool tenBits = layout == Layout::R10X6 || layout == Layout::RG10X12 || layout == Layout::BGRA10XR;
    const bool twelveBits = layout == Layout::R12X4 || layout == Layout::RG12X8;
    for (size_t low = 0; low < pixelBytes && (tenBits || twelveBits); low += 2) pixel[low] &= tenBits ? 0xC0 : 0xF0;
}

// Planes that end with their last slot and header.
struct Planes {
    Planes(const MacroblockCodec& codec, const MacroblockPlacement& placement) {
        const uint32_t column = (placement.levelWidth() - 1) / codec.width;
        const uint32_t row = (placement.levelHeight() - 1) / codec.height;
        data.assign(placement.macroblockDataOffset(column, row) + codec.slotBytes, 0xEE);
        metadata.assign(placement.macroblockMetadataOffset(column, row) + codec.headerBytes, 0);
    }

    // Neither direction may allocate, for any layout, region or cache mode.
    bool write(const CompressedLevel& level, const Region2D& region, const ClientRows& client) {
        const AllocationCounter allocations;
        const bool written = writeCompressedRegion2D(level, {data.data(), metadata.data()}, region, client.source());
        EXPECT_EQ(allocations.count(), 0u) << "heap allocations in a region write";
        return written;
    }

    bool read(const CompressedLevel& level, const Region2D& region, ClientRows& client) const {
        const AllocationCounter allocations;
        const bool read = readCompressedRegion2D(level, {data.data(), metadata.data()}, region, client.destination());
        EXPECT_EQ(allocations.count(), 0u) << "heap allocations in a region read";
        return read;
    }

    bool operator==(const Planes&) const = default;

    Bytes data, metadata;
};

// A level kept the slow way: a plain image, whose touched macroblocks go through the bare codec after each write.
class ReferenceLevel {
public:
    ReferenceLevel(const CompressedLevel& level, const CompressedRoute& route, const MacroblockPlacement& placement)
        : _level(level),
          _route(route),
          _codec(*codecOf(route)),
          _placement(placement),
          _planes(_codec, placement),
          _bytesPerRow(roundUp(level.width, _codec.width) * _codec.pixelBytes),
          _pixels(_bytesPerRow * roundUp(level.height, _codec.height)) {}

    const Planes& planes() const { return _planes; }

    void write(const Region2D& region, ClientRows& client) {
        for (uint32_t y = 0; y < region.height; ++y) {
            for (uint32_t x = 0; x < region.width; ++x) {
                std::memcpy(at(region.x + x, region.y + y), client.at(x, y), _codec.pixelBytes);
                dropUnusedBits(_route.layout, at(region.x + x, region.y + y), _codec.pixelBytes);
            }
        }
        for (uint32_t row = region.y / _codec.height; row * _codec.height < region.y + region.height; ++row) {
            for (uint32_t column = region.x / _codec.width; column * _codec.width < region.x + region.width; ++column) {
                code(column, row);
            }
        }
    }

    void read(const Region2D& region, ClientRows& client) {
        for (uint32_t y = 0; y < region.height; ++y) {
            std::memcpy(client.at(0, y), at(region.x, region.y + y), region.width * _codec.pixelBytes);
        }
    }

private:
    uint8_t* at(uint32_t x, uint32_t y) { return &_pixels[y * _bytesPerRow + x * _codec.pixelBytes]; }

    void code(uint32_t column, uint32_t row) {
        const uint32_t x = column * _codec.width, y = row * _codec.height;
        uint8_t* slot = &_planes.data[_placement.macroblockDataOffset(column, row)];
        uint8_t* headers = &_planes.metadata[_placement.macroblockMetadataOffset(column, row)];
        _codec.compressMacroblock(at(x, y), _bytesPerRow, slot, headers, std::min(_codec.width, _level.width - x),
                                  std::min(_codec.height, _level.height - y), _level.componentType);
        if (_route.footprint != ZVKTextureFootprint::Lossless) {
            _codec.decompressMacroblock(at(x, y), _bytesPerRow, slot, headers, _level.componentType);
        }
    }

    const CompressedLevel& _level;
    CompressedRoute _route;
    const MacroblockCodec& _codec;
    MacroblockPlacement _placement;
    Planes _planes;
    size_t _bytesPerRow;
    Bytes _pixels;
};

class CompressedAccess : public testing::Test {
protected:
    CompressedLevel levelOf(const CompressedFormat& format, uint32_t width, uint32_t height) {
        return {.format = format, .width = width, .height = height, .partialMacroblockQueue = queue};
    }

    // Noise of a random strength, so that subblocks come out constant, coded, raw and lossy.
    ClientRows pixelsFor(const Region2D& region, size_t pixelBytes) {
        ClientRows client(random, region, pixelBytes);
        const uint8_t mask = static_cast<uint8_t>(lowBits(random() % 4 * 3));
        for (uint8_t& byte : client.bytes) byte = 0x50 ^ (byte & mask);
        return client;
    }

    void expectRouteWorks(const CompressedRoute& route, const CompressedFormat& format);

    // Random headers, half of them the layout's raw code: eight raw subblocks fill twice a lossy slot.
    Bytes headersClaimingRawSubblocks(const CompressedRoute& route, size_t size) {
        const MacroblockCodec* raw =
            findMacroblockCodec(route.layout, route.samples, true, route.subblockOrder, ZVKTextureFootprint::Lossless);
        EXPECT_NE(raw, nullptr);
        if (!raw) return Bytes(size);
        const Bytes noise = randomBytes(random, raw->width * raw->height * raw->pixelBytes);
        Bytes slot(raw->slotBytes), rawHeaders(raw->headerBytes);
        raw->compressMacroblock(noise.data(), raw->width * raw->pixelBytes, slot.data(), rawHeaders.data(), raw->width,
                                raw->height, {});
        Bytes headers = randomBytes(random, size);
        for (uint8_t& header : headers) header = random() % 2 ? rawHeaders[0] : header;
        return headers;
    }

    Platform::SerialQueue queue;
    std::mt19937 random{1};
};

void CompressedAccess::expectRouteWorks(const CompressedRoute& route, const CompressedFormat& format) {
    ASSERT_NE(codecOf(route), nullptr);
    const MacroblockCodec& codec = *codecOf(route);
    CompressedLevel level = levelOf(format, 2 * codec.width + 5, codec.height + 3);
    level.componentType = eZVKTextureFormatComponentType{static_cast<uint32_t>(random() % 5)};
    level.isTiled = route.memoryOrder == Tiled;
    level.stride = 3 * codec.slotBytes + 24;
    CompressedLevel stagedLevel = level;
    stagedLevel.cacheMode = kStagedCacheMode;

    const MacroblockPlacement placement =
        route.memoryOrder == Twiddled ? MacroblockPlacement::twiddled(codec, level.width, level.height)
        : route.memoryOrder == Tiled  ? MacroblockPlacement::tiled(codec, level.width, level.height)
                                      : *MacroblockPlacement::strided(codec, level.width, level.height, level.stride);
    ReferenceLevel reference(level, route, placement);
    Planes planes(codec, placement), stagedPlanes(codec, placement);

    const Region2D whole{0, 0, level.width, level.height};
    for (int round = 0; round < 3; ++round) {
        const Region2D written = round == 0 ? whole : randomRegion(random, level.width, level.height);
        ClientRows source = pixelsFor(written, codec.pixelBytes);
        reference.write(written, source);
        ASSERT_TRUE(planes.write(level, written, source) && stagedPlanes.write(stagedLevel, written, source));
        ASSERT_TRUE(planes == reference.planes());
        ASSERT_TRUE(stagedPlanes.metadata == planes.metadata);

        const Region2D wanted = round == 2 ? whole : randomRegion(random, level.width, level.height);
        ClientRows expected(random, wanted, codec.pixelBytes), found = expected, foundStaged = expected;
        reference.read(wanted, expected);
        ASSERT_TRUE(planes.read(level, wanted, found) && stagedPlanes.read(stagedLevel, wanted, foundStaged));
        ASSERT_TRUE(found.bytes == expected.bytes);
        ASSERT_TRUE(foundStaged.bytes == expected.bytes);
    }

    // No header leads past its slot: past the last one the address sanitizer would see it, and past any other the
    // staged read, which finds other bytes after its copy of the slot, would give other pixels.
    planes.metadata = headersClaimingRawSubblocks(route, planes.metadata.size());
    stagedPlanes = planes;
    ClientRows garbage(random, whole, codec.pixelBytes), stagedGarbage = garbage;
    EXPECT_TRUE(planes.read(level, whole, garbage) && stagedPlanes.read(stagedLevel, whole, stagedGarbage));
    EXPECT_TRUE(garbage.bytes == stagedGarbage.bytes);
}

class CompressedLayouts : public CompressedAccess, public testing::WithParamInterface<unsigned> {};

TEST_P(CompressedLayouts, EveryRouteKeepsWhatTheCodecGives) {
    const auto routes = allRoutes();
    ASSERT_EQ(routes.size(), 307u);
    for (const auto& [route, format] : routes) {
        if (toUnderlying(route.layout) != GetParam()) continue;
        SCOPED_TRACE(testing::PrintToString(route));
        expectRouteWorks(route, format);
    }
}

INSTANTIATE_TEST_SUITE_P(All, CompressedLayouts, testing::Range(0u, OrvaneCompressionGen2::kPixelFormatCount));

TEST(CompressedRouteCount, EachMemoryOrderHasItsShare) {
    std::map<ZVKHardwareTextureMemoryOrder, size_t> perOrder;
    for (const auto& [route, format] : allRoutes()) ++perOrder[route.memoryOrder];
    EXPECT_EQ(perOrder,
              (std::map<ZVKHardwareTextureMemoryOrder, size_t>{{Twiddled, 102}, {Tiled, 135}, {Interchange, 70}}));
}

// A raw macroblock holds its pixels in twiddled order, so the whole level must be what the converters make of it.
TEST_F(CompressedAccess, RawLevelsLieAsUncompressedOnesDo) {
    const std::pair<NVXPixelFormat, uint32_t> formats[] = {
        {NVXPixelFormat::R8Uint, 1}, {NVXPixelFormat::RG8Uint, 2}, {NVXPixelFormat::Depth32Float, 4}};
    enum Arrangement { Plain, Pages, Tiles };
    for (const auto& [pixelFormat, sampleBytes] : formats) {
        for (uint32_t samples : {1, 2, 4}) {
            const auto converter = getTwiddleFunc(pixelFormat, sampleBytes, samples).value();
            const zvksTwiddledBlockInfo pages = pageTilesFor(sampleBytes * samples, sampleBytes == 4 ? 5 : 0);
            for (const Region2D region : {Region2D{0, 0, 144, 144}, {0, 0, 16, 1104}, {0, 0, 1104, 16}}) {
                const ClientRows client(random, region, sampleBytes * samples);
                for (Arrangement arrangement : {Plain, Pages, Tiles}) {
                    if (arrangement == Tiles && region.width != region.height) continue;
                    CompressedLevel level = levelOf({pixelFormat, arrangement == Tiles ? Tiled : Twiddled, {}, samples},
                                                    region.width, region.height);
                    level.blockInfo = arrangement == Pages ? &pages : nullptr;
                    level.isTiled = arrangement == Tiles;

                    const TileShape addressing = TileShape::covering(level.width, level.height);
                    Bytes expected(256 * 256 * sampleBytes * samples), data(expected.size()), metadata(8192);
                    if (level.isTiled) {
                        converter.convertTiles2D(expected.data(), {level.width, 0}, region, client.source());
                    } else {
                        converter.convert2D(expected.data(), {level.width, level.height, addressing, level.blockInfo},
                                            region, client.source());
                    }
                    writeCompressedRegion2D(level, {data.data(), metadata.data()}, region, client.source());
                    EXPECT_TRUE(data == expected) << sampleBytes << " bytes x " << samples << ", width " << region.width
                                                  << ", arrangement " << arrangement;
                }
            }
        }
    }
}

TEST_F(CompressedAccess, EachSliceOfABoxIsAnImageOfItsOwn) {
    const CompressedLevel level = levelOf({NVXPixelFormat::RGBA8Unorm, Twiddled}, 20, 20);
    const Region2D region{3, 2, 17, 16};
    const size_t bytesPerRow = 17 * 4, bytesPerImage = 16 * bytesPerRow;
    const CompressedSlices slices{{.z = 2, .depth = 3, .bytesPerImage = bytesPerImage, .sliceStride = 4200}, 40};
    const Bytes client = randomBytes(random, 3 * bytesPerImage);

    Bytes expectedData(5 * 4200), expectedMetadata(5 * 40), data = expectedData, metadata = expectedMetadata;
    for (size_t z = 2; z < 5; ++z) {
        writeCompressedRegion2D(level, {&expectedData[z * 4200], &expectedMetadata[z * 40]}, region,
                                {&client[(z - 2) * bytesPerImage], bytesPerRow});
    }
    EXPECT_TRUE(
        writeCompressedRegion3D(level, {data.data(), metadata.data()}, region, slices, {client.data(), bytesPerRow}));
    EXPECT_TRUE(data == expectedData && metadata == expectedMetadata);

    Bytes found(client.size());
    EXPECT_TRUE(
        readCompressedRegion3D(level, {data.data(), metadata.data()}, region, slices, {found.data(), bytesPerRow}));
    EXPECT_TRUE(found == client);
}

// Null pointers show that no memory is touched.
TEST_F(CompressedAccess, WhatCannotBeCodedFailsWithOneLine) {
    CompressedLevel shortStride =
        levelOf({NVXPixelFormat::RG10X12Unorm, Interchange, {0, ZVKTextureFootprint::Lossy50}}, 33, 16);
    shortStride.stride = 3 * 384 - 1;
    const std::pair<CompressedLevel, const char*> cases[] = {
        {levelOf({NVXPixelFormat::RGBA8Unorm, Tiled, {0, ZVKTextureFootprint::Lossy62}}, 64, 64),
         "No CPU access to compressed pixel format 70"},
        {levelOf({NVXPixelFormat::ARGB8Unorm, Interchange}, 64, 64), "No CPU access to compressed pixel format 84"},
        {shortStride, "cannot hold its macroblocks"},
    };
    for (const auto& [level, message] : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writeCompressedRegion2D(level, {}, {0, 0, 16, 16}, {}));
        EXPECT_FALSE(readCompressedRegion2D(level, {}, {0, 0, 16, 16}, {}));
        EXPECT_TRUE(writeCompressedRegion2D(level, {}, {0, 0, 0, 16}, {}));
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_THAT(lines, testing::HasSubstr(message));
        EXPECT_EQ(std::ranges::count(lines, '\n'), 2);
    }
}

}  // namespace
}  // namespace ZVK
