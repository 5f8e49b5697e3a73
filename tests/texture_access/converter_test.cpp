/*
 * Checks that texture conversion moves each element to or from the byte offset given by a separate
 * address formula and leaves other bytes alone. Many tests pair a level or plane with an AddressOf
 * function and pass both to expectElementsAt, which builds the expected buffers with memcpy and
 * compares them with the converter's results. The box tests compare slices in the same way, and
 * the PVRTC tests move numbered 8-byte blocks so that a result reads as a permutation. The
 * remaining tests cover converter selection and input that must copy nothing. Random data comes
 * from fixed seeds, so a failure repeats.
 */
#include "texture_access/zvks_converter.h"

#include <gmock/gmock.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <map>
#include <numeric>

#include "testing/morton_reference.h"
#include "tests/texture_access/allocation_counter.h"
#include "tests/texture_access/region_fixtures.h"
#include "texture_access/zvks_interchange_access.h"

namespace ZVK {
namespace {

using namespace Testing;
using enum NVXPixelFormat;
using enum CopyDirection;

using AddressOf = std::function<size_t(uint32_t x, uint32_t y)>;

// The unit depends on the use: pixels for a level, elements for a tile, and blocks in the PVRTC
// test of tiled levels.
struct Size {
    uint32_t width, height;
};

constexpr uint32_t kElementSizes[] = {1, 2, 4, 8, 16, 32, 64, 128};

// Elements above 16 bytes are multisampled pixels.
template <CopyDirection Direction>
Converter<Direction> converterFor(uint32_t elementBytes) {
    // An element of 64 bytes becomes 16 bytes per pixel and 64 / 16 = 4 samples, while one of 8
    // bytes stays a single sample.
    const uint32_t bytesPerPixel = std::min(elementBytes, 16u);
    return Converter<Direction>::select(R8Uint, bytesPerPixel, elementBytes / bytesPerPixel).value();
}

// Derives the addressing bits from the level's own size. Tests in which the two differ fill in a
// TwiddledLevel by hand. With null pages the whole level is expected to be one Morton curve.
TwiddledLevel levelOf(Size size, const zvksTwiddledBlockInfo* pages = nullptr) {
    return {size.width, size.height, {bitsFor(size.width), bitsFor(size.height)}, pages};
}

// mortonIndex counts elements, so the product is a byte offset from the start of the level. The
// sizes are captured by value, which lets the function outlive the arguments.
AddressOf twiddledAddress(Size size, size_t elementBytes) {
    return [=](uint32_t x, uint32_t y) { return mortonIndex(x, y, size.width, size.height) * elementBytes; };
}

// Tiles fill 16 KiB each and follow one another row by row, with Morton order inside each. The
// second term relies on mortonIndex to ignore the coordinate bits above the tile size.
AddressOf tiledAddress(Size tile, uint32_t tilesAcross, size_t elementBytes) {
    return [=](uint32_t x, uint32_t y) {
        // The size_t factor makes the product 64 bits wide where size_t is, so offsets past 4 GiB
        // don't wrap.
        return (y / tile.height * tilesAcross + x / tile.width) * size_t{16384} +
               mortonIndex(x, y, tile.width, tile.height) * elementBytes;
    };
}

// Stores and loads a region. Each must move the elements that `addressOf` names, and change no other byte.
template <class StoreRegion, class LoadRegion>
void expectElementsAt(const AddressOf& addressOf, const Region2D& elements, size_t elementBytes, StoreRegion store,
                      LoadRegion load) {
    // The seed depends on the region alone, so the same region gets the same bytes on every run.
    std::mt19937 random(elements.x + elements.width);
    // The bottom right element has the highest address of the region, because the layouts used
    // here never go down as x or y grows. Its end is therefore the end of the buffer that is
    // needed.
    const size_t end = addressOf(elements.x + elements.width - 1, elements.y + elements.height - 1) + elementBytes;
    // The extra byte in front makes the texels start one byte past the allocation, so no alignment
    // can be assumed. Nothing follows the last element.
    const Bytes original = randomBytes(random, 1 + end);
    ClientRows client(random, elements, elementBytes);

    Bytes expectedTexels = original;
    // Both expected buffers start as full copies, so the final comparisons also cover the row
    // gaps, the leading byte and the elements outside the region.
    ClientRows expectedClient = client;
    for (uint32_t row = 0; row < elements.height; ++row) {
        for (uint32_t column = 0; column < elements.width; ++column) {
            // The 1 skips the leading byte, since addressOf counts from the start of the texels.
            const size_t address = 1 + addressOf(elements.x + column, elements.y + row);
            std::memcpy(&expectedTexels[address], client.at(column, row), elementBytes);
            std::memcpy(expectedClient.at(column, row), &original[address], elementBytes);
        }
    }

    Bytes texels = original;
    // Must come after the buffers are built, or their own allocations would count. Callbacks that
    // select their converter inside the call have that selection counted too.
    const AllocationCounter allocations;
    // Store has to run before load, because load overwrites the client rows that store reads. Load
    // takes its input from the original texels and not from the stored ones, so a mistake made
    // alike in both directions can't cancel out.
    store(&texels[1], client.source());
    load(&original[1], client.destination());
    EXPECT_EQ(allocations.count(), 0u) << "heap allocations in a conversion";
    EXPECT_TRUE(texels == expectedTexels) << "store";
    EXPECT_TRUE(client.bytes == expectedClient.bytes) << "load";
}

// The whole level, all but its rim, and a few random regions.
std::vector<Region2D> regionsOf(Size size) {
    std::mt19937 random(size.width);
    std::vector<Region2D> regions{{0, 0, size.width, size.height}};
    // A side of 2 would leave an empty region, and a side of 1 would wrap the unsigned subtraction
    // to a huge width.
    if (size.width > 2 && size.height > 2) regions.push_back({1, 1, size.width - 2, size.height - 2});
    for (int i = 0; i < 3; ++i) regions.push_back(randomRegion(random, size.width, size.height));
    return regions;
}

// The level describes the layout to the converter and addressOf describes it to the test. The
// caller must make the two agree.
void expectTwiddledLevel(const TwiddledLevel& level, uint32_t elementBytes, const AddressOf& addressOf) {
    SCOPED_TRACE(testing::Message() << level.width << " x " << level.height << " of " << elementBytes << " bytes");
    for (const Region2D& region : regionsOf({level.width, level.height})) {
        expectElementsAt(
            addressOf, region, elementBytes,
            [&](auto texels, auto rows) { converterFor<Store>(elementBytes).convert2D(texels, level, region, rows); },
            [&](auto texels, auto rows) { converterFor<Load>(elementBytes).convert2D(texels, level, region, rows); });
    }
}

// Pins the reference to addresses worked out by hand, since the other tests rest on it. x takes
// the lowest bit: for (3, 1) in 4 x 4, x gives 1 + 4 and y gives 2, so 7. Once the shorter side
// runs out of bits, the longer one takes the rest, so (7, 0) in 8 x 2 gives 1 + 4 + 8 = 13.
TEST(Twiddling, TheReferenceGivesKnownAddresses) {
    EXPECT_EQ(mortonIndex(3, 1, 4, 4), 7u);
    EXPECT_EQ(mortonIndex(7, 0, 8, 2), 13u);
    EXPECT_EQ(mortonIndex(0, 7, 2, 8), 14u);
    // Element (70, 65) lies in tile 1 * 2 + 1 = 3, which starts at 49152. Inside the tile it is
    // (6, 1), with Morton index 4 + 16 + 2 = 22, and so 88 bytes further on.
    EXPECT_EQ(tiledAddress({64, 64}, 2, 4)(70, 65), 49240u);
}

TEST(Twiddling, WholeLevelsAreInMortonOrder) {
    for (uint32_t elementBytes : kElementSizes) {
        for (Size size : {Size{1, 1}, {8, 2}, {2, 8}, {67, 53}, {130, 17}, {16, 70}, {300, 7}}) {
            expectTwiddledLevel(levelOf(size), elementBytes, twiddledAddress(size, elementBytes));
        }
    }
}

TEST(Twiddling, TheAddressingSizeMayExceedTheLevel) {
    // Six and five bits address 64 x 32 elements, while the regions stay within the level's 30 x
    // 14.
    expectTwiddledLevel({30, 14, {6, 5}}, 4, twiddledAddress({64, 32}, 4));
}

TEST(Twiddling, PageTilesLieRowByRow) {
    // Here tile and tilesAcross are the expected outcome, not input. A page holds 4096 elements of
    // 4 bytes, normally 64 x 64. A level of 13 x 600 is narrower than that, so its width rounds up
    // to 16 and the tile grows to 4096 / 16 = 256 rows.
    const struct {
        uint32_t elementBytes;
        Size level, tile;
        uint32_t tilesAcross;
        uint8_t widthAlignLog2 = 0;
    } cases[] = {
        {1, {130, 140}, {128, 128}, 2},  {2, {130, 140}, {64, 128}, 3},  // taller than wide
        {4, {100, 70}, {64, 64}, 2},     {8, {70, 70}, {32, 64}, 3},     {16, {70, 40}, {32, 32}, 3},
        {32, {40, 40}, {16, 32}, 3},     {64, {40, 20}, {16, 16}, 3},    {128, {20, 20}, {8, 16}, 3},
        {4, {13, 600}, {16, 256}, 1},                                     // narrow
        {4, {600, 13}, {256, 16}, 3},                                     // short
        {4, {20, 9}, {32, 16}, 1},                                        // smaller both ways: interleaved as a whole
        {4, {64, 9}, {64, 16}, 1},       {64, {40, 32}, {16, 16}, 4, 5},  // rows of 40 count as 64 ...
        {64, {40, 31}, {16, 16}, 3, 5},                                   // ... but only when both sides reach 32
        {4, {16, 300}, {16, 256}, 1, 5},
    };
    for (const auto& c : cases) {
        // The level refers to this object by pointer, so it has to stay alive until the check
        // returns.
        const zvksTwiddledBlockInfo pages = pageTilesFor(c.elementBytes, c.widthAlignLog2);
        expectTwiddledLevel(levelOf(c.level, &pages), c.elementBytes,
                            tiledAddress(c.tile, c.tilesAcross, c.elementBytes));
    }
}

TEST(Twiddling, PageTilesBeyondFourGibibytesDoNotWrap) {
    // Elements of 32 bytes make tiles of 16 x 32, so 12000 x 12000 elements need 750 x 375 tiles.
    // That is 4,608,000,000 bytes, above the 4,294,967,296 that 32 bits can count.
    constexpr size_t kLevelBytes = size_t{750} * 375 * 16384;
    // An anonymous mapping without reserved swap takes up address space, and memory is used only
    // for pages that are touched. It reads as zero until written, so the 0xAB bytes can come only
    // from the store.
    void* memory =
        mmap(nullptr, kLevelBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    const auto texels = static_cast<uint8_t*>(memory);
    const zvksTwiddledBlockInfo pages = pageTilesFor(32);
    const Bytes pixel(32, 0xAB);

    // Element (11999, 11999) is the last one of the last tile: 749 across and 374 down, at (15,
    // 31) inside it. It must therefore fill the final 32 bytes of the mapping.
    converterFor<Store>(32).convert2D(texels, levelOf({12000, 12000}, &pages), {11999, 11999, 1, 1},
                                      {pixel.data(), 32});
    EXPECT_EQ(Bytes(texels + kLevelBytes - 32, texels + kLevelBytes), pixel);
    munmap(memory, kLevelBytes);
}

TEST(Twiddling, NullPointersAndEmptyRegionsCopyNothing) {
    const zvksTwiddledBlockInfo pages = pageTilesFor(4);
    const TwiddledLevel level = levelOf({100, 70}, &pages);
    const auto converter = converterFor<Store>(4);
    // The client bytes differ from the zeros in texels, so a copy into that buffer would show.
    const Bytes client(64, 1);
    Bytes texels(64, 0);

    // Each of these calls lacks one thing: the texels, the client rows, the width, the height and
    // the depth, in that order.
    converter.convert2D(nullptr, level, {0, 0, 2, 2}, {client.data(), 8});
    converter.convert2D(texels.data(), level, {0, 0, 2, 2}, {nullptr, 8});
    converter.convert2D(texels.data(), level, {3, 0, 0, 2}, {client.data(), 8});
    converter.convertTiles2D(texels.data(), {100, 0}, {0, 1, 2, 0}, {client.data(), 8});
    converter.convert3D(texels.data(), level, {0, 0, 2, 2}, {.depth = 0}, {client.data(), 8});
    EXPECT_EQ(texels, Bytes(64, 0));
}

TEST(TiledOrder, TilesAreWiderThanTall) {
    // When the page's element count is an odd power of two, the spare bit goes to the width here,
    // but to the height in pageTilesFor. Elements of 2 bytes give 128 x 64 here and 64 x 128
    // there.
    const std::map<uint32_t, Size> tiles = {{1, {128, 128}}, {2, {128, 64}}, {4, {64, 64}},  {8, {64, 32}},
                                            {16, {32, 32}},  {32, {32, 16}}, {64, {16, 16}}, {128, {16, 8}}};
    for (const auto& [bytes, tile] : tiles) {
        const uint32_t elementBytes = bytes;
        SCOPED_TRACE(elementBytes);
        // Halving an odd width rounds down, which leaves exactly two tiles across.
        const TiledLevel level{4 * tile.width + 1, 1};
        // The five rows beyond one tile height reach a second row of tiles, whose addresses depend
        // on the number of tiles across.
        for (const Region2D& region : regionsOf({2 * tile.width, tile.height + 5})) {
            expectElementsAt(
                tiledAddress(tile, 2, elementBytes), region, elementBytes,
                [&](auto to, auto rows) { converterFor<Store>(elementBytes).convertTiles2D(to, level, region, rows); },
                [&](auto from, auto rows) {
                    converterFor<Load>(elementBytes).convertTiles2D(from, level, region, rows);
                });
        }
    }
}

TEST(ConverterSelection, BlockFormatsGoByFormatAndTheRestBySize) {
    std::map<uint64_t, ElementFormat> blocks;
    for (uint64_t f : {130, 131, 140, 141, 170, 172, 180, 181, 182, 183}) blocks[f] = {4, 4, 8};
    for (uint64_t f : {132, 133, 134, 135, 142, 143, 150, 151, 152, 153, 174, 176, 178, 179}) blocks[f] = {4, 4, 16};
    for (uint64_t f : {160, 161, 164, 165}) blocks[f] = {8, 4, 8, true};
    for (uint64_t f : {162, 163, 166, 167}) blocks[f] = {4, 4, 8, true};
    // Read in pairs with heights: index 14 is 12 x 10. The same 16 sizes repeat in three runs of
    // formats, 185 to 200, 203 to 218 and 221 to 236.
    const uint32_t widths[] = {4, 4, 5, 5, 6, 6, 8, 8, 8, 8, 10, 10, 10, 10, 12, 12};
    const uint32_t heights[] = {2, 4, 4, 5, 5, 6, 4, 5, 6, 8, 5, 6, 8, 10, 10, 12};
    for (uint64_t first : {185, 203, 221}) {
        for (uint64_t i = 0; i < 16; ++i) blocks[first + i] = {widths[i], heights[i], 16};
    }

    for (uint64_t format = 0; format < 700; ++format) {
        // contains() is asked first because operator[] would insert a missing format. The
        // arguments 4 and 8 give a plain format 32 bytes per element, a size no block format here
        // has, so the two cases can't be confused.
        const ElementFormat expected = blocks.contains(format) ? blocks[format] : ElementFormat{1, 1, 32};
        EXPECT_EQ(getTwiddleFunc(NVXPixelFormat{format}, 4, 8).value().element(), expected) << format;
        EXPECT_EQ(getDetwiddleFunc(NVXPixelFormat{format}, 4, 8).value().element(), expected) << format;
    }
    for (uint32_t bytesPerPixel : {1, 2, 4, 8, 16}) {
        for (uint32_t samples : {1, 2, 4, 8}) {
            const ElementFormat pixel{.bytes = bytesPerPixel * samples};
            EXPECT_EQ(getTwiddleFunc(RGBA8Unorm, bytesPerPixel, samples).value().element(), pixel);
            EXPECT_EQ(getDetwiddleFunc(RGBA8Unorm, bytesPerPixel, samples).value().element(), pixel);
        }
    }
    // Sizes that are not powers of two are refused, and so are 0 and 32, the latter being above
    // the limit of 16 bytes per pixel.
    for (uint32_t bytesPerPixel : {0, 3, 5, 6, 7, 9, 12, 15, 17, 32}) {
        EXPECT_FALSE(getTwiddleFunc(R8Uint, bytesPerPixel, 1));
        EXPECT_FALSE(getDetwiddleFunc(R8Uint, bytesPerPixel, 1));
    }
    // Sample counts follow the same pattern, with 8 as the highest accepted value.
    for (uint32_t samples : {0, 3, 5, 6, 7, 16}) {
        EXPECT_FALSE(getTwiddleFunc(R8Uint, 4, samples));
        EXPECT_FALSE(getDetwiddleFunc(R8Uint, 4, samples));
    }
}

TEST(BlockFormats, TheOriginRoundsDownAndTheSizeUp) {
    const zvksTwiddledBlockInfo pages = pageTilesFor(16);
    // The size is rounded up on its own, without regard to the origin. Texels {6, 5, 4, 4} in 4 x
    // 4 blocks start at block (1, 1) and count as one block each way, although they reach into the
    // next ones.
    const struct {
        NVXPixelFormat format;
        uint32_t blockBytes;
        TwiddledLevel level;
        Region2D texels, blocks;
        AddressOf addressOf;
    } cases[] = {
        {BC7_RGBA, 16, {10, 10, {2, 2}}, {4, 0, 6, 10}, {1, 0, 2, 3}, twiddledAddress({4, 4}, 16)},
        {BC7_RGBA, 16, {10, 10, {2, 2}}, {6, 5, 4, 4}, {1, 1, 1, 1}, twiddledAddress({4, 4}, 16)},
        {BC1_RGBA, 8, {16, 8, {2, 1}}, {8, 4, 6, 3}, {2, 1, 2, 1}, twiddledAddress({4, 2}, 8)},
        {ASTC_12x10_Unorm, 16, {100, 50, {4, 3}}, {0, 0, 100, 50}, {0, 0, 9, 5}, twiddledAddress({16, 8}, 16)},
        {ASTC_5x4_Float,
         16,
         {161, 140, {6, 6}, &pages},
         {5, 4, 156, 136},
         {1, 1, 32, 34},
         tiledAddress({32, 32}, 2, 16)},
    };
    for (const auto& c : cases) {
        // The 0 bytes per pixel would be refused for a plain format. A block format takes its
        // element size from the format itself.
        expectElementsAt(
            c.addressOf, c.blocks, c.blockBytes,
            [&](auto to, auto rows) { getTwiddleFunc(c.format, 0, 1)->convert2D(to, c.level, c.texels, rows); },
            [&](auto from, auto rows) { getDetwiddleFunc(c.format, 0, 1)->convert2D(from, c.level, c.texels, rows); });
    }
}

TEST(BlockFormats, TiledLevelsHalveTheirBlockCountRoundingUp) {
    // 65 blocks across at level 0 are 33 at level 1, and so two tiles.
    const TiledLevel level{257, 1};
    // In 4 x 4 blocks this is {2, 30, 30, 5}. Rows 30 to 34 cross into the second row of tiles, so
    // a wrong tile count would move them. Halving texels before blocks would give 128 / 4 = 32
    // blocks and a single tile.
    const Region2D texels{8, 120, 120, 20};
    expectElementsAt(
        tiledAddress({32, 32}, 2, 16), {2, 30, 30, 5}, 16,
        [&](auto to, auto rows) { getTwiddleFunc(BC3_RGBA, 16, 1)->convertTiles2D(to, level, texels, rows); },
        [&](auto from, auto rows) { getDetwiddleFunc(BC3_RGBA, 16, 1)->convertTiles2D(from, level, texels, rows); });
}

TEST(Boxes, EachSliceIsAnImageOfItsOwn) {
    for (NVXPixelFormat format : {RG32Float, BC1_RGBA, ETC2_RGB8, EAC_R11Unorm, PVRTC4_RGB}) {
        SCOPED_TRACE(toUnderlying(format));
        const auto store = getTwiddleFunc(format, 8, 1).value();
        const auto load = getDetwiddleFunc(format, 8, 1).value();
        // Four elements across. The listed formats have elements of 8 bytes, so a row takes 32
        // bytes and an image of four rows 128.
        const uint32_t side = 4 * store.element().blockWidth;
        const TwiddledLevel level{side, side, {2, 2}};
        const Region2D region{0, 0, side, side};
        // An image occupies 128 of its 135 bytes, which leaves a gap of 7. The buffers hold five
        // slices, and slices 0 and 1 must stay zero because the box begins at z = 2.
        const SliceRange slices{.z = 2, .depth = 3, .bytesPerImage = 135, .sliceStride = 16400};
        std::mt19937 random(1);
        const Bytes client = randomBytes(random, 2 * 135 + 128);

        Bytes expected(5 * slices.sliceStride), expectedClient(client.size());
        for (size_t i = 0; i < 3; ++i) {
            // The 3D calls are measured against one 2D call per slice, so this test relies on
            // convert2D, which is checked elsewhere.
            store.convert2D(&expected[(2 + i) * slices.sliceStride], level, region, {&client[i * 135], 32});
            // Copies the 128 image bytes only, so the gaps stay zero as in the freshly made load
            // buffers.
            std::memcpy(&expectedClient[i * 135], &client[i * 135], 128);
        }

        // A corner this small lies the same way in a tile as in a level of its own.
        Bytes twiddled(expected.size()), tiled(expected.size()), fromTwiddled(client.size()), fromTiled(client.size());
        store.convert3D(twiddled.data(), level, region, slices, {client.data(), 32});
        store.convertTiles3D(tiled.data(), {1024, 0}, region, slices, {client.data(), 32});
        // Loads read the expected texels, not the output of the 3D stores, so each direction is
        // judged by itself.
        load.convert3D(expected.data(), level, region, slices, {fromTwiddled.data(), 32});
        load.convertTiles3D(expected.data(), {1024, 0}, region, slices, {fromTiled.data(), 32});
        EXPECT_TRUE(twiddled == expected && tiled == expected);
        EXPECT_TRUE(fromTwiddled == expectedClient && fromTiled == expectedClient);
    }
}

// Every slice takes the same block-rounded footprint, one sliceStride further on; images lie bytesPerImage apart
// and the gap after each stays untouched.
TEST(Boxes, BlockBoxesAreRoundedOnceAndLaidOutPerSlice) {
    const struct {
        NVXPixelFormat format;
        uint32_t blockBytes;
        TwiddledLevel level;
        Region2D texels, blocks;
    } cases[] = {
        {ASTC_5x4_Unorm, 16, {13, 9, {2, 2}}, {7, 4, 6, 5}, {1, 1, 2, 2}},
        {BC1_RGBA, 8, {24, 8, {3, 1}}, {8, 4, 6, 3}, {2, 1, 2, 1}},
        {ETC2_RGB8, 8, {16, 16, {2, 2}}, {0, 0, 16, 16}, {0, 0, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUnderlying(c.format));
        const uint32_t addressingWidth = c.level.addressing.width(), addressingHeight = c.level.addressing.height();
        // The odd gaps of 5 and 7 bytes keep rows and images off aligned addresses. Two rows of
        // two 16-byte blocks give 37 bytes per row and 81 per image.
        const size_t bytesPerRow = c.blocks.width * c.blockBytes + 5, bytesPerImage = c.blocks.height * bytesPerRow + 7;
        const SliceRange slices{.z = 2, .depth = 3, .bytesPerImage = bytesPerImage, .sliceStride = 1000};
        // The slice number counts from the start of the texture, whereas clientAt counts images
        // from the start of the box. The loop below therefore adds slices.z on this side only.
        const auto texelAt = [&](uint32_t slice, uint32_t x, uint32_t y) {
            return slice * slices.sliceStride + mortonIndex(x, y, addressingWidth, addressingHeight) * c.blockBytes;
        };
        const auto clientAt = [&](uint32_t image, uint32_t column, uint32_t row) {
            return image * bytesPerImage + row * bytesPerRow + column * c.blockBytes;
        };

        std::mt19937 random(c.blockBytes);
        // Ends right after the last block of the third image, with no gap behind it: 2 * 81 + 37 +
        // 32 = 231 bytes in the first case.
        const Bytes client = randomBytes(random, clientAt(2, 0, c.blocks.height - 1) + c.blocks.width * c.blockBytes);
        const Bytes texels = randomBytes(random, 5 * slices.sliceStride);
        // The load buffer starts with the same 0xEE fill, so the comparison covers the gaps too.
        Bytes expectedTexels = texels, expectedClient(client.size(), 0xEE);
        for (uint32_t image = 0; image < slices.depth; ++image) {
            for (uint32_t row = 0; row < c.blocks.height; ++row) {
                for (uint32_t column = 0; column < c.blocks.width; ++column) {
                    const size_t texel = texelAt(slices.z + image, c.blocks.x + column, c.blocks.y + row);
                    const size_t linear = clientAt(image, column, row);
                    std::memcpy(&expectedTexels[texel], &client[linear], c.blockBytes);
                    std::memcpy(&expectedClient[linear], &texels[texel], c.blockBytes);
                }
            }
        }

        Bytes stored = texels, loaded(client.size(), 0xEE);
        getTwiddleFunc(c.format, 0, 1)
            ->convert3D(stored.data(), c.level, c.texels, slices, {client.data(), bytesPerRow});
        getDetwiddleFunc(c.format, 0, 1)
            ->convert3D(texels.data(), c.level, c.texels, slices, {loaded.data(), bytesPerRow});
        EXPECT_TRUE(stored == expectedTexels);
        EXPECT_TRUE(loaded == expectedClient);
    }
}

using Blocks = std::vector<uint64_t>;

// Each block holds its own index, so a block found elsewhere tells where it came from.
Blocks numberedBlocks(size_t count) {
    Blocks blocks(count);
    std::iota(blocks.begin(), blocks.end(), 0);
    return blocks;
}

// Viewing the blocks as bytes is allowed by the aliasing rules. The pointer holds only until the
// vector reallocates.
uint8_t* bytesIn(Blocks& blocks) { return reinterpret_cast<uint8_t*>(blocks.data()); }

TEST(PVRTC, ClientBlocksTakeTheRowBitFirst) {
    // stored[i] is the client index of the block at position i. In 4 x 4 blocks, position 4 is
    // column 2 of row 0. The client order gives its lowest bit to the row, which puts bit 1 of the
    // column at bit 3, hence client block 8.
    const struct {
        NVXPixelFormat format;
        Size size;
        Blocks stored;
    } cases[] = {
        {PVRTC4_RGBA, {16, 16}, {0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15}},
        {PVRTC2_RGBA, {16, 16}, {0, 2, 1, 3, 4, 6, 5, 7}},
        {PVRTC4_RGB, {16, 8}, {0, 2, 1, 3, 4, 6, 5, 7}},
        {PVRTC4_RGB, {16, 4}, {0, 1, 2, 3}},
        {PVRTC2_RGB, {2, 2}, {0}},
    };
    for (const auto& c : cases) {
        // The origin, the row pitch and the level's description play no part.
        const Region2D region{8, 4, c.size.width, c.size.height};
        // 99 is no valid block number in these cases, so a block left unwritten shows. loaded is
        // copied before the store runs and starts with the same filler.
        Blocks client = numberedBlocks(c.stored.size()), stored(client.size(), 99), loaded = stored;
        getTwiddleFunc(c.format, 8, 1)->convert2D(bytesIn(stored), {}, region, {bytesIn(client), 12345});
        getDetwiddleFunc(c.format, 8, 1)->convert2D(bytesIn(stored), {}, region, {bytesIn(loaded), 0});
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(loaded, client);
    }
}

TEST(PVRTC, EveryBlockOfATiledLevelLiesAtItsPosition) {
    for (Size size : {Size{64, 64}, {64, 32}, {128, 32}, {64, 128}}) {
        // A tile of 64 x 32 blocks of 8 bytes fills 16 KiB. Size counts blocks here, and the
        // region below is four times as large in texels.
        const AddressOf addressOf = tiledAddress({64, 32}, size.width / 64, 8);
        Blocks client = numberedBlocks(size.width * size.height), expected(client.size());
        for (uint32_t y = 0; y < size.height; ++y) {
            for (uint32_t x = 0; x < size.width; ++x) {
                // Swapping the arguments gives the row the lowest bit. The client's curve spans
                // the whole image and ignores tiles: in 64 x 64 blocks, block (0, 32) is number
                // 1024 for the client but starts the second tile, at position 2048.
                expected[addressOf(x, y) / 8] = mortonIndex(y, x, size.height, size.width);
            }
        }

        const Region2D region{0, 0, 4 * size.width, 4 * size.height};
        Blocks stored(client.size()), loaded(client.size());
        getTwiddleFunc(PVRTC4_RGB, 8, 1)->convertTiles2D(bytesIn(stored), {region.width}, region, {bytesIn(client)});
        getDetwiddleFunc(PVRTC4_RGB, 8, 1)->convertTiles2D(bytesIn(stored), {region.width}, region, {bytesIn(loaded)});
        EXPECT_TRUE(stored == expected && loaded == client) << size.width << " x " << size.height;
    }
}

TEST(PVRTC, BlockCountsThatAreNotPowersOfTwoCopyNothing) {
    Blocks texels = numberedBlocks(2048), client(6, 99);
    const auto load = getDetwiddleFunc(PVRTC4_RGB, 8, 1).value();
    // 12 x 8 texels are 3 x 2 blocks and the next call has 2 x 3, so each case has one side that
    // is not a power of two. A copy would replace the 99s with block numbers.
    load.convert2D(bytesIn(texels), levelOf({16, 16}), {0, 0, 12, 8}, {bytesIn(client)});
    load.convertTiles2D(bytesIn(texels), {256}, {0, 0, 8, 12}, {bytesIn(client)});
    EXPECT_EQ(client, Blocks(6, 99));
}

TEST(Interchange, TilesAndSubblocksLieRowByRow) {
    // The order inside a subblock of 8 x 4 elements, written out by hand as [y][x], so this test
    // doesn't use mortonIndex.
    static constexpr size_t kSubblock[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                               {2, 3, 6, 7, 18, 19, 22, 23},
                                               {8, 9, 12, 13, 24, 25, 28, 29},
                                               {10, 11, 14, 15, 26, 27, 30, 31}};
    for (uint8_t elementBytes : {1, 2, 4, 8}) {
        for (uint8_t side : {16, 32}) {
            // Tiles with room to spare, in rows with a tile to spare.
            const size_t tileBytes = side * side * elementBytes + 96, tileRowBytes = 4 * tileBytes;
            // The third number is the pixel size in bits, hence the factor 8.
            const InterchangeTiledMemory::Plane plane{{side, side, uint8_t(8 * elementBytes)}, tileBytes, tileRowBytes};
            const AddressOf addressOf = [&](uint32_t x, uint32_t y) {
                // A 16 x 16 tile has two subblocks across. Element (9, 5) falls in subblock 1 * 2
                // + 1 = 3, at kSubblock[1][1] = 3, and so is element 3 * 32 + 3 = 99 of its tile.
                const size_t subblock = y % side / 4 * (side / 8) + x % side / 8;
                return y / side * tileRowBytes + x / side * tileBytes +
                       (subblock * 32 + kSubblock[y % 4][x % 8]) * elementBytes;
            };
            for (const Region2D& region : regionsOf({70, 45})) {
                expectElementsAt(
                    addressOf, region, elementBytes,
                    [&](auto texels, auto rows) { InterchangeTiledMemory::write(texels, plane, region, rows); },
                    [&](auto texels, auto rows) { InterchangeTiledMemory::read(texels, plane, region, rows); });
            }
        }
    }
}

TEST(Interchange, PlanesWithoutAConverterCopyNothing) {
    const Bytes client(4096, 1);
    Bytes texels(4096, 0);
    // The last has tiles of a lossy size, too small for their pixels raw.
    const InterchangeTiledMemory::Plane unusable[] = {
        {{32, 32, 10}, 4096, 4096}, {{16, 16, 24}, 4096, 4096}, {{16, 16, 40}, 4096, 4096}, {{16, 16, 128}, 4096, 4096},
        {{0, 0, 32}, 4096, 4096},   {{12, 16, 32}, 4096, 4096}, {{16, 16, 32}, 512, 512}};
    for (const auto& plane : unusable) {
        InterchangeTiledMemory::write(texels.data(), plane, {0, 0, 8, 4}, {client.data(), 128});
    }
    EXPECT_EQ(texels, Bytes(4096, 0));
}

}  // namespace
}  // namespace ZVK
