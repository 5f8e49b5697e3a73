// What the region routines rely on: sizes, places, bounds, and how damage shows.
#include <map>
#include <optional>
#include <random>

#include "codec/zvks_dquad_modes.h"
#include "codec_fixture.h"

namespace ZVK::OrvaneCompressionGen2 {
namespace {

using enum PixelFormat;

// What the tests expect of one format. lossyBytes is the room of a subblock at footprints 1 to 3,
// with 0 where the format lacks that footprint. rawCode is the header of 32 samples stored raw:
// for R10X6 these take 32 x 10 bits = 40 bytes, and the code 0x27 is one less. errorColor lists
// the bytes of one stored sample.
struct LayoutFacts {
    PixelFormat format;
    unsigned instances;
    unsigned sampleBytes;
    uint8_t rawCode;
    std::array<unsigned, 3> lossyBytes;
    const char* errorColor;  // of the layout's last order
};

// clang-format off
constexpr LayoutFacts kLayouts[] = {
    {R8,       19, 1,  0x1F, {24, 20, 16},    "00"},
    {R10X6,    5,  2,  0x27, {32, 24, 20},    "C0 FF"},
    {R12X4,    5,  2,  0x2F, {36, 32, 24},    "F0 FF"},
    {R16,      19, 2,  0x3F, {48, 40, 32},    "FF FF"},
    {RG8,      14, 2,  0x3F, {48, 32, 32},    "00 00"},
    {RG10X12,  5,  4,  0x4F, {64, 48, 48},    "C0 FF 00 00"},
    {RG12X8,   5,  4,  0x5F, {80, 64, 48},    "F0 FF 00 00"},
    {B5G6R5,   6,  2,  0x3F, {},              "1F F8"},
    {ABGR4,    6,  2,  0x3F, {},              "0F FF"},
    {BGR5A1,   6,  2,  0x3F, {},              "1F FC"},
    {A1BGR5,   6,  2,  0x3F, {},              "C1 FF"},
    {RG16,     14, 4,  0x7F, {96, 80, 64},    "FF FF 00 00"},
    {RG11B10F, 6,  4,  0x7F, {},              "FF 07 C0 FF"},
    {RGB10A2,  14, 4,  0x7F, {112, 80, 64},   "FF 03 F0 FF"},
    {RGB9E5,   6,  4,  0x7F, {},              "FF 01 FC FF"},
    {RGBA8,    14, 4,  0x7F, {96, 80, 64},    "FF 00 FF FF"},
    {R32,      9,  4,  0x7F, {0, 0, 64},      "FF FF FF FF"},
    {RG32,     9,  8,  0xFF, {0, 0, 128},     "FF FF FF FF 00 00 00 00"},
    {RGBA16,   14, 8,  0xFF, {192, 160, 128}, "FF FF 00 00 FF FF FF FF"},
    {BGRA10XR, 14, 8,  0x9F, {128, 96, 96},   "FF 03 F0 FF FF 00 00 00"},
    {RGBA32,   9,  16, 0xFF, {0, 0, 256},     "FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF"},
};
// clang-format on

Macroblock::Values noise(unsigned bits = 32, uint32_t offset = 0) {
    // The generator has its default seed and lives in the closure, so each call of noise starts
    // the same sequence and a failure repeats. Values run from offset to offset + 2^bits - 1,
    // modulo 2^32, which lets a wrapped negative offset stand for signed numbers.
    return [random = std::mt19937(), bits, offset](unsigned, unsigned, unsigned) mutable {
        Sample sample;
        for (uint32_t& value : sample) value = offset + (random() & lowBits(bits));
        return sample;
    };
}

TEST(MacroblockCodec, HasTheInstancesOfTheFormat) {
    // Each size comes to 256 samples, as in 16 x 8 pixels of 2 samples, and so to 32 for each of
    // the 8 headers. The large order keeps that ratio with 1024 samples and 32 headers.
    const std::map<unsigned, Extent> gpuSizes = {{1, {16, 16}}, {2, {16, 8}}, {4, {8, 8}}};
    for (const LayoutFacts& layout : kLayouts) {
        EXPECT_EQ(instancesOf(layout.format).size(), layout.instances) << int(layout.format);
        for (const CodecInstance& instance : instancesOf(layout.format)) {
            SCOPED_TRACE(describe(instance));
            const MacroblockCodec& codec = *codecOf(instance);
            const bool isLarge = instance.order == SubblockOrder::SharedLarge;
            EXPECT_EQ((Extent{codec.width, codec.height}), (isLarge ? Extent{32, 32} : gpuSizes.at(instance.samples)));
            EXPECT_EQ(codec.pixelBytes, instance.samples * layout.sampleBytes);
            EXPECT_EQ(codec.headerBytes, isLarge ? 32u : 8u);
            // A lossless subblock's share of the slot holds its 32 samples as they are stored,
            // padding included: 64 bytes for R10X6, though the raw form needs just 40.
            EXPECT_EQ(codec.slotBytes / codec.headerBytes,
                      instance.isLossy() ? layout.lossyBytes[int(instance.footprint) - 1] : 32 * layout.sampleBytes);
        }
    }
    // Whether a footprint exists depends on the rest of the instance too, so a lookup can come
    // back empty and the caller has to check it.
    EXPECT_TRUE(findMacroblockCodec(BGRA10XR, 4, false, SubblockOrder::Gpu, ZVKTextureFootprint::Lossy75));
    EXPECT_FALSE(findMacroblockCodec(RGBA8, 1, false, SubblockOrder::Gpu, ZVKTextureFootprint::Lossy75));
    EXPECT_FALSE(findMacroblockCodec(PixelFormat{21}, 1, false, SubblockOrder::Gpu, ZVKTextureFootprint::Lossless));
}

TEST(MacroblockCodec, StoresNoiseRaw) {
    for (const LayoutFacts& layout : kLayouts) {
        Macroblock block{instanceOf(layout.format)};
        block.paint({8, 4}, noise());
        // Only one subblock lies inside these 8 x 4 pixels, so its header is the first. Noise over
        // the full width leaves prediction nothing to gain, and the raw form wins.
        block.compress({8, 4});
        EXPECT_EQ(block.headers[0], layout.rawCode) << describe(block.instance);
    }
}

TEST(MacroblockCodec, RawSamplesLieInScanOrder) {
    const std::map<unsigned, Bytes> firstRows = {
        {1, {0, 1, 4, 5, 16, 17, 20, 21, 2, 3, 6, 7, 18, 19, 22, 23}},
        {2, {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15}},
        {4, {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}},
    };
    // The header is the raw code of R8 and each byte holds its own index, so a decoded value tells
    // where in the stream it lay. With one sample, row 0 starts 0, 1, 4, 5 because indexes 2 and 3
    // belong to row 1.
    Subblock counting = {0x1F};
    for (uint8_t i = 0; i < 32; ++i) counting.data.push_back(i);
    for (const auto& [samples, expected] : firstRows) {
        Macroblock block{instanceOf(R8, 0, samples)};
        block.decompress(counting);
        Bytes decoded;
        block.forSamples({samples == 1 ? 8u : 4u, samples == 4 ? 1u : 2u},
                         [&](unsigned x, unsigned y, unsigned s) { decoded.push_back(*block.sampleAt(x, y, s)); });
        EXPECT_EQ(decoded, expected);
    }
}

// The pixels end with the last valid one, so the address sanitizer sees any read of another.
TEST(MacroblockCodec, SkipsSubblocksOutsideTheValidPixels) {
    // A subblock counts as present once a single pixel of it is valid. With one sample, 3 x 13
    // pixels touch only the left one of two columns but all four rows, which gives headers 0, 1, 4
    // and 5 in the Gpu order.
    const std::tuple<unsigned, SubblockOrder, Extent, const char*> cases[] = {
        {1, SubblockOrder::Gpu, {0, 16}, "00000000"},
        {1, SubblockOrder::Gpu, {3, 13}, "11001100"},
        {1, SubblockOrder::Gpu, {9, 5}, "11110000"},
        {2, SubblockOrder::Gpu, {9, 5}, "11111010"},
        {4, SubblockOrder::Gpu, {8, 1}, "10100000"},
        {1, SubblockOrder::SharedSmall, {8, 5}, "10100000"},
        {1, SubblockOrder::SharedLarge, {12, 6}, "11001100000000000000000000000000"},
    };
    for (const auto& [samples, order, valid, expected] : cases) {
        Macroblock block{{R16, samples, false, order, ZVKTextureFootprint::Lossless}};
        // The address just past the last valid pixel of the last valid row.
        const auto end = block.pixels.begin() + (block.sampleAt(valid.columns, valid.rows - 1) - block.sampleAt(0, 0));
        // The copy gets an allocation of its own. Shrinking the old vector would keep the larger
        // one, where a read past the valid pixels still hits allocated memory.
        block.pixels = Bytes(block.pixels.begin(), end);
        block.compress(valid);
        std::string present;
        for (uint8_t header : block.headers) present += header == 0 ? '0' : '1';
        EXPECT_EQ(present, expected);
    }

    Macroblock whole{instanceOf(R16)};
    // An extent beyond the block is cut to its size: all eight subblocks are coded, and none
    // outside them.
    whole.compress({255, 255});
    EXPECT_EQ(whole.headers, Bytes(8, 0x01));
}

TEST(MacroblockCodec, ClearsTheRoomOfALosslessSubblockButNotOfAConstantOne) {
    // Room is where clearing has to stop. Without loss it is the raw size of 40 bytes, not the 64
    // bytes that each subblock has in the slot; at footprint 3 it is the lossy size of 20.
    for (const auto& [footprint, room] : {std::pair{0, 40}, {3, 20}}) {
        Macroblock block{instanceOf(R10X6, footprint)};
        block.compress({8, 4});
        // A constant R10X6 subblock takes two bytes, so the third must keep its old content.
        EXPECT_EQ(block.slot[2], Macroblock::kUntouched);

        *block.sampleAt(1, 0) ^= 0x40;
        // The lowest six bits of a stored R10X6 sample are padding. 0x40 is the lowest bit that
        // counts, so this one sample now differs by 1 and the subblock needs a stream.
        block.compress({8, 4});
        EXPECT_EQ(block.slot[room - 1], 0);
        EXPECT_EQ(block.slot[room], Macroblock::kUntouched);
    }
}

// No layout has a stream of the length that this header names.
constexpr uint8_t kInconsistentHeader = 0x80;

// All subblocks but the last are inconsistent, and the last is constant. It can find the marked
// byte at the very start of the slot only if the ones before it moved the read position by
// nothing.
TEST(MacroblockCodec, AnInconsistentSubblockGetsTheErrorColorAndConsumesNothing) {
    for (const LayoutFacts& layout : kLayouts) {
        for (const CodecInstance& instance : instancesOf(layout.format)) {
            SCOPED_TRACE(describe(instance));
            Macroblock block{instance};
            std::ranges::fill(block.slot, 0xFF);
            std::ranges::fill(block.headers, kInconsistentHeader);
            block.headers.back() = instance.info().constantCode();
            // The one even byte in the slot. The last subblock yields an even first channel only
            // when it reads from here.
            block.slot[0] = 0xFE;
            block.decompress();

            // In the Gpu order these three formats show an error as zero; elsewhere the color of
            // the table applies.
            const bool isZero = instance.order == SubblockOrder::Gpu &&
                                (layout.format == R16 || layout.format == RG16 || layout.format == RGBA8);
            // With four samples a subblock is just 4 x 2 pixels, and this is the last pixel of the
            // first one.
            EXPECT_EQ(block.storedAt(3, 1, instance.samples - 1),
                      isZero ? Bytes(layout.sampleBytes) : hex(layout.errorColor));
            EXPECT_EQ(block.valueAt(block.codec.width - 1, block.codec.height - 1)[0] % 2, 0u);
        }
    }
}

TEST(MacroblockCodec, AStreamLongerThanTheRoomIsInconsistent) {
    const auto firstValue = [](uint8_t footprint, uint8_t header, const char* start) {
        Macroblock block{instanceOf(R8, footprint)};
        // Just the first bytes matter, since the base comes ahead of the residuals: 0x5A lies
        // across the high half of A6 and the low half of 05.
        block.decompress({header, hex(start)});
        return block.valueAt(0, 0)[0];
    };
    // Four-bit residuals take 17 bytes, or 16 when two regions are a bit narrower.
    EXPECT_EQ(firstValue(2, 0x10, "A6 05"), 0x5Au);
    // Twelve bits of fields and 31 x 4 bits of residuals make 136 bits, or 17 bytes. That fits the
    // 20 bytes of footprint 2 but not the 16 of footprint 3, so the zero error color appears.
    EXPECT_EQ(firstValue(3, 0x10, "A6 05"), 0u);
    // Two regions narrower by one bit save 16 bits, and the four reductions that say so cost 8.
    // The total is 128 bits, exactly the room.
    EXPECT_EQ(firstValue(3, 0x8F, "A6 45 01"), 0x5Au);
}

TEST(MacroblockCodec, RawSubblocksAtALossyFootprintDecodeOnlyWhileTheSlotLasts) {
    Macroblock block{{R32, 1, false, SubblockOrder::Gpu, ZVKTextureFootprint::Lossy50}};
    std::ranges::fill(block.slot, 0x11);
    // The slot has 8 x 64 = 512 bytes. The constant and three raw subblocks use 4 + 3 x 128 = 388;
    // the fourth raw one would end at 516, so it fails and consumes nothing. A lossy one then ends
    // at 452, the next would end at 516 and fails too, and the last constant still fits.
    block.headers = {0x03, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF, 0xFF, 0x03};
    block.decompress();
    const std::pair<Position, uint32_t> expected[] = {
        {{8, 4}, 0x11111111}, {{0, 8}, 0xFFFFFFFF}, {{0, 12}, 0x11117FFF}, {{8, 8}, 0xFFFFFFFF}, {{8, 12}, 0x11111111}};
    for (const auto& [pixel, value] : expected) EXPECT_EQ(block.valueAt(pixel.column, pixel.row)[0], value);
}

// Every subblock gets the same 8 x 4 pixels, so every order must give every subblock the same header and bytes.
TEST(MacroblockCodec, TheOrderMovesSubblocksButDoesNotChangeTheirCoding) {
    for (const LayoutFacts& layout : kLayouts) {
        for (uint8_t footprint = 0; footprint <= 3; ++footprint) {
            std::optional<Subblock> first;
            for (uint8_t order = 0; order < 3; ++order) {
                const CodecInstance instance = {layout.format, 1, false, SubblockOrder{order},
                                                ZVKTextureFootprint{footprint}};
                // Not all orders and footprints exist for each format.
                if (!codecOf(instance)) continue;
                SCOPED_TRACE(describe(instance));
                Macroblock block{instance, Type::UnsignedInteger};
                // Seeded anew for each order, so that the orders of one footprint see the same
                // pixels.
                std::mt19937 random(footprint);
                std::array<Sample, 32> pixels;
                // Calm enough for a lossless stream at footprint 0, too busy for one at the others.
                for (unsigned i = 0; i < 32; ++i) {
                    for (uint32_t& value : pixels[i]) value = footprint == 0 ? 2 * (i % 8) + random() % 4 : random();
                }
                block.paint({block.codec.width, block.codec.height},
                            [&](unsigned x, unsigned y, unsigned) { return pixels[x % 8 + 8 * (y % 4)]; });
                block.compress({block.codec.width, block.codec.height});

                const size_t bytes = block.codec.slotBytes / block.codec.headerBytes;
                const Subblock subblock = block.firstSubblock(footprint == 0 ? bytes / 2 : bytes);
                if (!first) first = subblock;
                EXPECT_EQ(subblock, *first);
                // Lossy headers start at 0xF0. The raw code of RGBA16 is 0xFF, so the check holds
                // at footprint 0 only because the pixels are calm enough for a stream.
                EXPECT_EQ(footprint == 0, subblock.header < 0xF0);
                for (unsigned i = 1; i < block.codec.headerBytes; ++i) {
                    ASSERT_EQ(block.headers[i], subblock.header) << "subblock " << i;
                }
            }
        }
    }
}

// Runs a block through both directions in place and compares it with a copy taken before. The
// error may reach what the coarsest fallback drops: with 3 dropped bits a value may move by 7. A
// zero has no such margin and must come back exact.
void expectCloseAndZeroKept(Macroblock& block) {
    const Extent size = {block.codec.width, block.codec.height};
    const PixelFormatInfo& info = block.instance.info();
    Macroblock original = block;
    block.compress(size);
    block.decompress();
    block.forSamples(size, [&](unsigned x, unsigned y, unsigned s) {
        const Sample before = original.valueAt(x, y, s), after = block.valueAt(x, y, s);
        for (unsigned c = 0; c < info.channels(); ++c) {
            const auto number = [&](uint32_t value) {
                // Signed types are compared as signed numbers: 0xFFFF and 0x0001 are 2 apart as
                // 16-bit values, not 65534.
                return isSigned(block.type) ? signExtend(value, info.compBits[c]) : int64_t{value};
            };
            const int64_t limit =
                before[c] == 0 ? 0 : (1 << info.lossyFormat(block.instance.footprint).fallbackDrop[c]) - 1;
            ASSERT_LE(std::abs(number(before[c]) - number(after[c])), limit) << before[c] << " became " << after[c];
        }
    });
}

TEST(MacroblockCodec, LossyCodingStaysCloseAndKeepsZero) {
    for (const LayoutFacts& layout : kLayouts) {
        for (uint8_t footprint = 1; footprint <= 3; ++footprint) {
            if (layout.lossyBytes[footprint - 1] == 0) continue;
            for (Type type : {Type::UnsignedNormalized, Type::SignedInteger, Type::Float}) {
                Macroblock block{instanceOf(layout.format, footprint), type};
                SCOPED_TRACE(describe(block.instance));
                // The noise gets narrower as the footprint gets smaller: R8 keeps 7 bits at
                // footprint 1 and 5 at footprint 3.
                const unsigned bits = block.instance.info().widestChannel() - footprint;
                // Signed noise is centered on zero: 7 bits run from -64 to 63.
                block.paint({block.codec.width, block.codec.height},
                            noise(bits, isSigned(type) ? -(1u << (bits - 1)) : 0));
                // Zeros strewn along the diagonal sit among noisy neighbors, where rounding would
                // most easily move them.
                for (unsigned x = 0; x < block.codec.width; x += 3)
                    std::fill_n(block.sampleAt(x, x), layout.sampleBytes, 0);
                expectCloseAndZeroKept(block);
            }
        }
    }
}

TEST(MacroblockCodec, FiniteFloatsStayFiniteAndKeepTheirSign) {
    for (PixelFormat format : {R16, RG16, RGBA16, R32, RG32, RGBA32}) {
        const unsigned width = pixelFormatInfo(format).widestChannel();
        // Bit patterns from infinity upward, sign aside, are infinities and NaNs, so the largest
        // finite number is the pattern just below: 0x7BFF for 16 bits.
        const uint32_t infinity = width == 16 ? 0x7C00 : 0x7F800000, sign = 1u << (width - 1);
        for (uint32_t end : {infinity, infinity | sign}) {
            Macroblock block{instanceOf(format, 3), Type::Float};
            // The noise fills the patterns right below end, from 0x5C00 to 0x7BFF for positive
            // 16-bit numbers. One column in four holds the largest finite number, which any
            // rounding up would turn into infinity.
            block.paint({16, 16},
                        [values = noise(width - 3, end - (sign >> 2)), end](unsigned x, unsigned y, unsigned s) {
                            return x % 4 == 0 ? Sample{end - 1, end - 1, end - 1, end - 1} : values(x, y, s);
                        });
            block.compress({16, 16});
            // Makes sure that the lossy path is what gets tested, in all eight subblocks.
            EXPECT_EQ(block.headers, Bytes(8, 0xF0));
            block.decompress();
            block.forSamples({16, 16}, [&](unsigned x, unsigned y, unsigned) {
                ASSERT_LT(block.valueAt(x, y)[0], end);
                // Needed beside the limit: for negative numbers a flipped sign would pass that
                // one, as 0x7BFF is below 0xFC00.
                ASSERT_EQ(block.valueAt(x, y)[0] & sign, end & sign);
            });
        }
    }
}

}  // namespace
}  // namespace ZVK::OrvaneCompressionGen2
