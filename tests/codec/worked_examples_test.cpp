// Bytes worked out by hand. Round trips cannot show that the format is the one the hardware reads; these do.
#include "codec_fixture.h"

namespace ZVK::OrvaneCompressionGen2 {
namespace {

using enum PixelFormat;
using Values = Macroblock::Values;

Values flat(Sample value) {
    return [=](unsigned, unsigned, unsigned) { return value; };
}

// `where` is x, y and sample. A number left out is 0, so {5, 2} means sample 0 of that pixel.
Values flatExcept(Sample value, std::array<unsigned, 3> where, Sample odd) {
    return [=](unsigned x, unsigned y, unsigned s) { return std::array{x, y, s} == where ? odd : value; };
}

// The function pointer admits only lambdas without captures. The sample index is ignored, so all
// samples of a pixel get the same value.
Values picture(Sample (*valueAt)(unsigned x, unsigned y)) {
    return [=](unsigned x, unsigned y, unsigned) { return valueAt(x, y); };
}

// One subblock with its bytes. `data` is hex text, and the number of bytes in it sets how much of
// the slot is compared. The default for `valid` is worked out from `samples`, so `samples` has to
// be declared first.
struct SubblockExample {
    PixelFormat format;
    Values values;
    uint8_t header;
    const char* data;
    unsigned samples = 1;
    Extent valid = subblockSize(samples);
};

// Decodes the given bytes in a fresh macroblock, so that neither the painted pixels nor the
// encoder's output can stand in for them. An example with a partial `valid` says nothing about the
// pixels outside it.
void expectDecodes(const SubblockExample& example) {
    Macroblock block{instanceOf(example.format, 0, example.samples)};
    block.decompress({example.header, hex(example.data)});
    block.forSamples(example.valid, [&](unsigned x, unsigned y, unsigned s) {
        ASSERT_EQ(block.valueAt(x, y, s), example.values(x, y, s)) << example.data << " at " << x << ", " << y;
    });
}

TEST(WorkedExamples, ConstantAndLosslessSubblocks) {
    // A constant subblock stores one sample, its channels packed from the lowest bit up: for
    // RG10X12, 0x3FF and 0x155 << 10 make 0x557FF, bytes FF 57 05. The low header bits hold the
    // length less one, so 0xC3 goes with four bytes and 11 with twelve. RGBA32 counts in pairs of
    // bytes, which gives 7 for its sixteen.
    const SubblockExample examples[] = {
        {R8, flat({0}), 0x60, "00"},
        {R10X6, flat({512}), 0x01, "00 02"},
        {R12X4, flat({2048}), 0x01, "00 08"},
        {RG10X12, flat({0x3FF, 0x155}), 0x02, "FF 57 05"},
        {RG12X8, flat({0xABC, 0x123}), 0x02, "BC 3A 12"},
        {ABGR4, flat({4, 3, 2, 1}), 0x01, "34 12"},
        {BGRA10XR, flat({5, 5, 5, 5}), 0x04, "05 14 50 40 01"},
        {RGBA32, flat({1, 2, 3, 4}), 0x07, "1 0 0 0 2 0 0 0 3 0 0 0 4 0 0 0", 4, {1, 1}},

        {R8, flatExcept({10}, {5, 2}, {12}), 0x84, "A3 A0 A2 A8 2A"},
        {R8, flatExcept({49}, {7, 1}, {48}), 0x83, "10 53 04 08"},
        {R8, picture([](unsigned x, unsigned y) { return Sample{20 + 3 * x - 2 * y}; }), 0xC3, "40 51 35 0E"},
        {R8, picture([](unsigned x, unsigned) { return Sample{10 + 3 * x}; }), 0xC3, "A0 50 35 00"},
        {R10X6, flatExcept({1023}, {0, 0}, {0}), 0x43, "C3 FF 54 7F"},
        {R16, flatExcept({1000}, {7, 3}, {1001}), 0x04, "03 FA 40 C5 3F"},
        {BGRA10XR, flatExcept({}, {1, 0}, {1}), 11, "6C 8C 01 00 00 00 00 00 00 40 D5 0F"},

        {B5G6R5, flatExcept({10, 20, 3}, {1, 2}, {11, 20, 3}), 7, "6C 0C 00 8A 1A 51 FB 01"},
        {B5G6R5, flatExcept({10, 20, 3}, {1, 2}, {11, 20, 3}), 7, "6C 0C 00 8A 1A 45 F7 01", 2},
        {B5G6R5, flatExcept({10, 20, 3}, {1, 1, 3}, {11, 20, 3}), 7, "6C 0C 00 8A 1A 51 FF 00", 4},
        {B5G6R5, flatExcept({10, 20, 3}, {1, 1}, {11, 20, 3}), 8, "68 0C 00 8A 1A F7 FF FF FF", 1, {3, 2}},
        {B5G6R5, picture([](unsigned x, unsigned y) {
             // Channel 0 rises along the columns and channel 2 along the rows, while channel 1
             // stays flat, so the sloping channels have no slope in common.
             return Sample{x + 2, 32, y};
         }),
         18, "65 94 20 05 0C 05 11 D5 56 92 4D 52 93 24 49 05 55 44 04"},

        {BGR5A1, flatExcept({10, 20, 3, 1}, {1, 2}, {11, 20, 3, 1}), 8, "6C 8C 01 00 8A 8E 51 FB 01"},
        {BGR5A1, flatExcept({10, 20, 3, 1}, {1, 2}, {11, 20, 3, 1}), 8, "6C 8C 01 00 8A 8E 45 F7 01", 2},
        {BGR5A1, flatExcept({10, 20, 3, 1}, {1, 1, 3}, {11, 20, 3, 1}), 8, "6C 8C 01 00 8A 8E 51 FF 00", 4},
        {BGR5A1, flatExcept({10, 20, 3, 0}, {5, 3}, {10, 20, 3, 1}), 7, "63 0C 02 00 8A 0E 15 08"},
        {BGR5A1, picture([](unsigned x, unsigned y) {
             return Sample{10, 20, 3, (x + y) % 2};
         }),
         9, "63 0C 00 00 8A 0E 33 33 33 33"},
        {BGR5A1, picture([](unsigned x, unsigned y) {
             // Channel 0 stays two above channel 1 everywhere, so the difference between the two
             // is constant although both slope. The largest value, 26, still fits in five bits.
             return Sample{3 * x + y + 2, 3 * x + y, 7, 1};
         }),
         19, "B3 8C 81 01 42 9D 15 6D F9 B6 AD 9D 44 DB B6 8D 26 68 66 06"},

        {A1BGR5, flatExcept({1, 10, 20, 3}, {1, 2}, {0, 10, 20, 3}), 7, "64 8C 01 00 15 1D 51 02"},
        {A1BGR5, flatExcept({1, 10, 20, 3}, {1, 2}, {0, 10, 20, 3}), 7, "64 8C 01 00 15 1D 45 04", 2},
        {A1BGR5, flatExcept({1, 10, 20, 3}, {1, 1, 3}, {0, 10, 20, 3}), 7, "64 8C 01 00 15 1D 51 80", 4},
        {A1BGR5, flatExcept({1, 10, 20, 3}, {1, 1}, {0, 10, 20, 3}), 9, "60 8C 01 00 15 1D 04 00 00 00", 1, {3, 2}},
        {A1BGR5, picture([](unsigned x, unsigned y) {
             // The subtraction wraps: x + y = 0 gives 30, 1 gives 31 and 2 gives 0. Modulo 32,
             // channel 3 still stays two below channel 2, so the wrap does not disturb the
             // difference between them.
             return Sample{1, x + y + 3, x + y, (x + y - 2) % 32};
         }),
         15, "63 96 09 08 07 F1 15 BF FF 0F 15 55 95 12 25 09"},
    };
    for (const SubblockExample& example : examples) {
        Macroblock block{instanceOf(example.format, 0, example.samples)};
        block.paint(example.valid, example.values);
        block.compress(example.valid);
        const Subblock expected = {example.header, hex(example.data)};
        // Header and bytes are compared together, so a failure shows both. The decoder is then run
        // on the written-out bytes, which keeps matching mistakes in encoder and decoder from
        // cancelling out.
        EXPECT_EQ(block.firstSubblock(expected.data.size()), expected);
        expectDecodes(example);
    }
}

// The length of a stream with a single residual pins each layout's fixed fields and header code.
TEST(WorkedExamples, StreamLengths) {
    // Differences wrap at the channel's width, and the examples lean on that. In 8 bits a step of
    // 255 is the same as -1, so the first checkerboard takes 6 bytes, header 0x05. A step of 128
    // has no shorter form, and the second takes 32 bytes, one per sample, header 0x1F. The R32
    // ramp passes from 0xFFFFFFFF to 0 at x = 3 and still rises by 1 per column.
    const std::tuple<PixelFormat, Values, uint8_t> examples[] = {
        {R8, picture([](unsigned x, unsigned y) { return Sample{(x + y) % 2 * 255}; }), 0x05},
        {R8, picture([](unsigned x, unsigned y) { return Sample{(x + y) % 2 * 128}; }), 0x1F},
        {R16, picture([](unsigned x, unsigned y) { return Sample{1000 + 3 * x + 5 * y}; }), 0x85},
        {R32, picture([](unsigned x, unsigned) { return Sample{0xFFFFFFFD + x}; }), 11},
        {RG32, flatExcept({7, 7}, {1, 0}, {6, 7}), 13},
        {RGBA32, flatExcept({7, 7, 7, 7}, {1, 0}, {7, 7, 6, 7}), 11},
        {RGBA8, flatExcept({7, 7, 7, 7}, {7, 3}, {6, 7, 7, 7}), 9},
        {RGB10A2, flatExcept({7, 7, 7, 0}, {5, 2}, {7, 7, 7, 3}), 9},
        {RGB9E5, flatExcept({7, 7, 7, 7}, {1, 0}, {7, 7, 7, 6}), 10},
    };
    for (const auto& [format, values, header] : examples) {
        Macroblock block{instanceOf(format)};
        block.paint({8, 4}, values);
        block.compress({8, 4});
        EXPECT_EQ(block.headers[0], header) << describe(block.instance);
    }
}

// These are only decoded, because the encoder would write the same values in another way.
TEST(WorkedExamples, StreamsThatNoEncoderWrites) {
    // Both R8 streams hold 0x5A in bits 4 to 11. For A1BGR5 the first sample is packed into 16
    // bits: 1 + (10 << 1) + (20 << 6) + (3 << 11) = 0x1D15, stored as 15 1D. The later A1BGR5
    // example has the same sample but first byte 73 in place of 63, and its channel 0 decodes to 0
    // and not 1.
    const SubblockExample examples[] = {
        {R8, flat({0x5A}), 0x61, "AF 05"},
        {R8, flat({0x5A}), 0xE2, "A0 05 00"},
        {B5G6R5, flat({5, 40, 30}), 4, "63 0C 00 05 F5"},
        {ABGR4, flat({5, 14, 7, 8}), 5, "63 8C 01 00 E5 87"},
        {BGR5A1, flat({5, 24, 1, 1}), 5, "63 8C 01 00 05 87"},
        // The two bits after the last width code are not read.
        {BGR5A1, flat({5, 24, 1, 1}), 5, "63 8C 01 C0 05 87"},
        {A1BGR5, flat({1, 10, 20, 3}), 5, "63 8C 01 00 15 1D"},
        {RG11B10F, flat({0x7FF, 1, 2}), 7, "63 0C 00 F8 FF 0F 80 00"},
        // Gradients, in layouts whose encoders never try one.
        {ABGR4, picture([](unsigned x, unsigned y) { return Sample{(3 + x - y) % 16}; }), 10,
         "62 8C 01 00 03 00 0D 00 00 00 00"},
        {A1BGR5, picture([](unsigned x, unsigned y) {
             // Channel 1 runs from 7 to 17, so it never leaves its five bits.
             return Sample{1, 10 + x - y, 20, 3};
         }),
         10, "43 8C 01 00 15 1D 0D 00 00 00 00"},
        // The cross flag on a channel that is narrower than the reference.
        {A1BGR5, flat({0, 10, 20, 3}), 5, "73 8C 01 00 15 1D"},
        {RGB9E5, flat({0, 0x30, 0, 4}), 8, "63 8C 09 00 00 00 06 80 00"},
        // The cross flag on the reference: RGBA8 switches to channel 2, the others double it. Channel 0 comes before
        // the doubled reference, and channel 3 after it.
        {RGBA8, flat({0x41, 0x42, 0x40, 0x48}), 7, "73 CE 09 00 01 02 40 08"},
        {RGBA16, flat({1, 4, 0x40, 12}), 12, "73 8E 09 00 10 00 20 00 00 04 80 00 00"},
        {R32, flat({6}), 5, "13 0C 00 00 00 00"},
    };
    for (const SubblockExample& example : examples) expectDecodes(example);
}

using Channel = std::array<uint32_t, kRegionSamples>;

constexpr Channel all(uint32_t value) { return {value, value, value, value, value, value, value, value}; }

// One dquad, placed in region 0. With `input` it is encoded and then decoded; without, `bytes` is
// decoded directly. `output` starts as a copy of `input`, so an example that names no output
// claims an exact round trip. That default needs `input` to be declared first.
struct DquadExample {
    PixelFormat format;
    uint8_t footprint;
    std::vector<Channel> input;  // empty when only the decoding is shown
    const char* bytes;           // trailing zeros left out; null when only the round trip is shown
    std::vector<Channel> output = input;
    Type type = Type::UnsignedNormalized;
    bool isFallback = false;
};

// The example is region 0, and noise in the other regions keeps the subblock from being lossless.
void compressAmidNoise(Macroblock& block, const std::vector<Channel>& channels) {
    // The fixed start makes the noise, and with it the encoded regions, the same in every run.
    uint64_t noise = 1;
    block.paint({8, 4}, [&](unsigned x, unsigned y, unsigned) {
        Sample sample{};
        for (unsigned c = 0; c < channels.size(); ++c) {
            noise = noise * 6364136223846793005u + 1442695040888963407u;
            // Turns a pixel of region 0 into its place in a Channel, which lists one 2 by 2 square
            // and then the one to its right: x 3, y 1 is place 1 + 2 + 4 = 7.
            sample[c] = x < 4 && y < 2 ? channels[c][x % 2 + 2 * y + x / 2 * 4] : noise >> 32;
        }
        return sample;
    });
    block.compress({8, 4});
    // A header below 0xF0 would mean that the subblock did not take the lossy form, and then its
    // bytes would say nothing about dquads.
    ASSERT_GE(block.headers[0], 0xF0);
}

void expectDquad(const DquadExample& example) {
    Macroblock block{instanceOf(example.format, example.footprint), example.type};
    SCOPED_TRACE(describe(block.instance) + ": " + (example.bytes ? example.bytes : ""));
    Bytes bytes = hex(example.bytes ? example.bytes : "");
    // A slot holds headerBytes subblocks of four dquads each, so this is the size of one dquad.
    // Growing to it supplies the trailing zeros that the examples leave out.
    bytes.resize(block.codec.slotBytes / block.codec.headerBytes / kRegions);

    if (example.input.empty()) {
        // Bits 1 to 3 make the other regions fallback dquads, so only region 0 can have modes to
        // read. Bit 0 is the example's own choice.
        block.decompress({uint8_t(0xFE | example.isFallback), bytes});
    } else {
        compressAmidNoise(block, example.input);
        EXPECT_EQ(block.headers[0] & 1, example.isFallback);
        if (example.bytes) {
            EXPECT_EQ(block.firstSubblock(bytes.size()).data, bytes);
        }
        block.decompress();
    }
    // Only the channels listed in `output` are compared, and an empty list checks none. Numbers
    // left out at the end of a channel are 0 and are compared.
    for (unsigned c = 0; c < example.output.size(); ++c) {
        Channel decoded;
        for (unsigned k = 0; k < kRegionSamples; ++k) decoded[k] = block.valueAt(k % 2 + k / 4 * 2, k / 2 % 2)[c];
        EXPECT_EQ(decoded, example.output[c]) << "channel " << c;
    }
}

// The fallback bytes 10 82 ED FF hold the 4-bit codes 0, 1, 2, 8, 13, 14, 15, 15. Unsigned, code 1
// gives 16 + 8 - 1 = 23, code 8 gives 128 + 8 = 136, and code 15 gives 255. Signed data has the
// sign bit flipped afterwards, so code 0 becomes 0x80, and code 8 is exactly zero.
TEST(WorkedExamples, EightBitDquads) {
    // At footprint 1 the step is 8, and 40 is five steps, an exact odd multiple. It takes delta 4
    // and comes back as 32 + 4 = 36, while 80 takes delta 10 and comes back as 84. 255 gets the
    // top delta and stays 255.
    const Channel ramp = {0, 40, 80, 120, 160, 200, 240, 255};
    // One far value needs many delta bits. Beside a constant channel they can be found, but beside
    // a channel that spreads over 9 the dquad falls back.
    const Channel spike = {0, 200, 10, 20, 30, 40, 50, 60};
    // With base 0 and step 2, 2 keeps delta 1 and gives 3, but 6 is an exact odd multiple, takes
    // delta 2 and gives 5. 7 is not exact, keeps delta 3 and gives 7.
    const Channel ties = {0, 2, 6, 7, 1, 3, 5, 4};
    // In 22 03 90 6F the low three bits are code 2, which is mode 4. The next eight are the base,
    // 0x64 = 100, and the three after that the anchor, 0. That leaves 18 bits: 4 of padding and
    // seven 2-bit slots from bit 18, holding 0, 1, 2, 3, 3, 2, 1. The step is 2, so they decode as
    // 100 + 2 * delta + 1, and the anchor as 100 itself.
    const DquadExample examples[] = {
        {R8, 3, {}, "22 03 90 6F", {{100, 101, 103, 105, 107, 107, 105, 103}}},
        {R8, 3, {}, "66 88 30 F6", {{100, 120, 136, 104, 152, 168, 184, 216}}},
        {R8, 3, {}, "66 88 30 F6", {{0xE4, 0xF8, 0x00, 0xE8, 0x18, 0x28, 0x38, 0x58}}, Type::SignedInteger},
        {R8, 3, {}, "10 82 ED FF", {{0, 23, 40, 136, 215, 232, 255, 255}}, Type::UnsignedInteger, true},
        {R8, 3, {}, "10 82 ED FF", {{0x80, 0x97, 0xA8, 0, 0x57, 0x68, 0x7F, 0x7F}}, Type::SignedInteger, true},
        {R8, 3, {}, "10 82 ED FF", {{0, 16, 32, 128, 208, 224, 240, 240}}, Type::Float, true},
        {R8, 3, {all(255)}, "08"},
        {R8, 1, {{10, 11, 10, 11, 11, 10, 10, 11}}, "58 01 10 10 01 10"},
        {R8, 3, {{10, 11, 10, 11, 11, 10, 10, 11}}, "58 01 44 41"},
        {R8, 1, {ramp}, "07 80 28 47 B1 FF", {{0, 36, 84, 116, 164, 196, 244, 255}}},
        {R8, 3, {ramp}, "20 75 CA FF", {}, Type::UnsignedNormalized, true},

        {RG8,
         3,
         {},
         "8F 82 AC 02 86 7F 47 F2",
         {{48, 64, 42, 255, 160, 96, 192, 255}, {203, 201, 203, 203, 201, 200, 201, 203}}},
        {RG8,
         3,
         {},
         "8F 82 AC 02 86 7F 47 F2",
         {{176, 192, 170, 127, 32, 224, 64, 127}, {75, 73, 75, 75, 73, 72, 73, 75}},
         Type::SignedNormalized},
        {RG8, 3, {all(253), all(119)}, "80 F6 DF 01"},
        {RG8, 3, {all(255), all(0)}, "40"},
        {RG8, 3, {spike, all(0)}, "07 00 80 2C 10 87 C2 38", {}},
        {RG8, 3, {spike, {50, 59, 52, 53, 54, 55, 50, 50}}, "30 3C 30 31 31 32 33 33", {}, Type::UnsignedInteger, true},
        // At footprint 2 these modes need wider slots than there are.
        {RG8, 2, {{0, 3}, {0, 3}}, "", {all(0), all(0)}, Type::UnsignedInteger, true},

        {RGBA8, 3, {ties, ties, ties, ties}, nullptr, {{0, 3, 5, 7, 0, 3, 5, 5}}},
        {RGBA8, 3, {all(0), all(0), all(0), spike}, nullptr},
    };
    for (const DquadExample& example : examples) expectDquad(example);
}

TEST(WorkedExamples, TenAndTwelveBitDquads) {
    // Both values survive a coarse step: 0 decodes exactly from a base of 0, and 1023 takes the
    // top delta. Examples with them show whether a mode is accepted, not how well it rounds.
    const Channel extremes = {0, 1023, 0, 1023, 0, 1023, 0, 1023};
    // In the R10X6 ties the step is 4. From base 100, 112 is three steps, takes delta 2 and gives
    // 100 + 8 + 2 = 110. From base 0, 4 keeps delta 1 and gives 6, while 20 goes from delta 5 to 4
    // and gives 18. In E8 FF 01, code 0 and escape 1 fill the low five bits, and the 12-bit base
    // 0xFFF follows from bit 5.
    const DquadExample examples[] = {
        {R10X6, 1, {}, "A7 0F C1 E0 0F", {{1001, 1020, 1023, 1023, 1004, 1004, 1004, 1004}}},
        {R10X6, 1, {}, "01 02 FE FF 80", {{5, 10, 1018, 1023, 514}}, Type::UnsignedNormalized, true},
        // Exact odd multiples of the step take the even delta below, except the first step above a base of 0.
        {R10X6,
         3,
         {{100, 108, 112, 120, 100, 100, 100, 100}},
         "22 03 90 08 00",
         {{100, 110, 110, 118, 102, 102, 102, 102}}},
        {R10X6, 3, {{0, 4, 20, 0, 0, 0, 0, 0}}, "02 00 08 01 00", {{0, 6, 18, 0, 0, 0, 0, 0}}},
        // All ones: an escape of its own at 10 bits, mode 1 with a base at 12.
        {R10X6, 1, {all(1023)}, "08"},
        {R12X4, 1, {all(4095)}, "E8 FF 01"},
        {RG10X12, 1, {all(0x3FF), all(0x3FF)}, "40 01"},
        {RG12X8, 1, {all(0x123), all(0x123)}, "40 8D C4 48"},
        {BGRA10XR, 2, {all(1023), all(1023), all(1023), all(1023)}, "00 50 05"},
        {BGRA10XR,
         1,
         {},
         "00 FF 01 02 FE 80",
         {{0, 1018, 0, 0, 0, 0, 0, 0},
          {1023, 514, 0, 0, 0, 0, 0, 0},
          {5, 0, 0, 0, 0, 0, 0, 0},
          {10, 0, 0, 0, 0, 0, 0, 0}},
         Type::UnsignedNormalized,
         true},
        {BGRA10XR,
         1,
         {},
         "00 FF 01 02 FE 80",
         {{512, 506, 512, 512, 512, 512, 512, 512},
          {511, 0, 512, 512, 512, 512, 512, 512},
          {517, 512, 512, 512, 512, 512, 512, 512},
          {522, 512, 512, 512, 512, 512, 512, 512}},
         Type::SignedNormalized,
         true},
        {BGRA10XR,
         1,
         {},
         "00 FF 01 02 FE 80",
         {{0, 1016, 0, 0, 0, 0, 0, 0},
          {1020, 512, 0, 0, 0, 0, 0, 0},
          {4, 0, 0, 0, 0, 0, 0, 0},
          {8, 0, 0, 0, 0, 0, 0, 0}},
         Type::Float,
         true},
        // Fallback fields of 6 bits: the middle of 16 or 64 values, odd fields one lower, the top field all ones,
        // the middle field exactly signed zero, and floats without the offset.
        {BGRA10XR,
         2,
         {},
         "40 20 0C FE 0F 02",
         {{0, 1000, 0, 0, 0, 0, 0, 0},
          {23, 1023, 0, 0, 0, 0, 0, 0},
          {40, 520, 0, 0, 0, 0, 0, 0},
          {55, 0, 0, 0, 0, 0, 0, 0}},
         Type::UnsignedNormalized,
         true},
        {BGRA10XR,
         2,
         {},
         "40 20 0C FE 0F 02",
         {{512, 488, 512, 512, 512, 512, 512, 512},
          {535, 511, 512, 512, 512, 512, 512, 512},
          {552, 0, 512, 512, 512, 512, 512, 512},
          {567, 512, 512, 512, 512, 512, 512, 512}},
         Type::SignedInteger,
         true},
        {BGRA10XR,
         2,
         {},
         "40 20 0C FE 0F 02",
         {{0, 992, 0, 0, 0, 0, 0, 0},
          {16, 1008, 0, 0, 0, 0, 0, 0},
          {32, 512, 0, 0, 0, 0, 0, 0},
          {48, 0, 0, 0, 0, 0, 0, 0}},
         Type::Float,
         true},
        {RG12X8,
         3,
         {},
         "C1 2F 80",
         {{0x5F, 160, 0, 0, 0, 0, 0, 0}, {0xFFF, 2080, 0, 0, 0, 0, 0, 0}},
         Type::UnsignedNormalized,
         true},
        {RG12X8,
         3,
         {},
         "C1 2F 80",
         {{0x85F, 0x8A0, 0x800, 0x800, 0x800, 0x800, 0x800, 0x800},
          {0x7FF, 0, 0x800, 0x800, 0x800, 0x800, 0x800, 0x800}},
         Type::SignedNormalized,
         true},
        {RGB10A2, 3, {extremes, all(0), all(0), all(3)}, nullptr},
        {RGB10A2, 1, {all(0), all(0), all(0), {0, 3, 1, 2, 0, 3, 1, 2}}, nullptr},
        {RGB10A2, 1, {}, "00 10 03", {all(0), all(1023), all(0), all(3)}},
        {RGB10A2,
         3,
         {{100, 108, 112, 120, 130, 140, 150, 160},
          {500, 500, 510, 520, 530, 540, 550, 560},
          {0, 10, 20, 30, 40, 50, 60, 63},
          all(3)},
         nullptr,
         {{100, 104, 112, 120, 128, 136, 152, 160},
          {500, 504, 512, 520, 528, 536, 552, 560},
          {0, 12, 20, 28, 36, 52, 60, 60},
          all(3)}},
        // Mode 7 in every colour channel moves no bits: 6-bit bases, 4-bit deltas, exact odd multiples of the step
        // going to the even delta below.
        {RGB10A2,
         3,
         {{300, 304, 320, 336, 400, 450, 480, 500},
          {300, 304, 320, 336, 400, 450, 480, 500},
          {300, 304, 320, 336, 400, 450, 480, 500},
          all(3)},
         "6D 49 92 34 00 00 00 22 22 22 66 A6 AA CC DC DD",
         {{296, 296, 328, 328, 392, 456, 488, 504},
          {296, 296, 328, 328, 392, 456, 488, 504},
          {296, 296, 328, 328, 392, 456, 488, 504},
          all(3)}},
        // Three channels in mode 9 beside a constant alpha: the anchor takes half the base's quantum, the top code
        // reaches 1023, and for signed data the step that holds the middle value gives zero.
        {RGB10A2,
         3,
         {},
         "FF 81 00 00 00 30 00 0F",
         {{520, 736, 1023, 544, 544, 544, 544, 544}, all(0), all(0), all(0)}},
        {RGB10A2,
         3,
         {},
         "FF 81 00 00 00 30 00 0F",
         {{0, 224, 511, 0, 0, 0, 0, 0}, all(512), all(512), all(2)},
         Type::SignedInteger},
        {RGB10A2, 3, {}, "", {all(512), all(512), all(512), all(2)}, Type::SignedInteger, true},
        {RGB10A2,
         3,
         {},
         "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
         {all(1023), all(1023), all(1023), all(3)},
         Type::UnsignedNormalized,
         true},
        {RGB10A2,
         3,
         {},
         "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
         {all(511), all(511), all(511), all(1)},
         Type::SignedNormalized,
         true},
        {RGB10A2,
         3,
         {},
         "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
         {all(992), all(992), all(960), all(3)},
         Type::Float,
         true},
        {RGB10A2,
         3,
         {},
         "01 04 10 A0 FF FF",
         {{47, 528, 1023}, {0, 0, 1023}, {95, 544, 1023}, {0, 2, 3}},
         Type::UnsignedInteger,
         true},
    };
    for (const DquadExample& example : examples) expectDquad(example);
}

TEST(WorkedExamples, SixteenAndThirtyTwoBitDquads) {
    // Eight consecutive values spread over 7, so R16 uses mode 2 with a full base: 42 06 is the
    // code 2 followed by 100. The anchor ends at bit 23, and the 41 bits left make 6 of padding
    // and seven slots of 5, which hold 1 to 7 from bit 29.
    const Channel counting = {100, 101, 102, 103, 104, 105, 106, 107};
    const Channel ties = {0, 2, 6, 100, 1, 3, 5, 4};
    // R16 fallback codes keep 12 bits at footprint 1 and 8 at footprint 3. RG32 at footprint 3
    // keeps the upper 16 bits: 0x3F80 gives 0x3F808000, the odd 0x3F81 gives 0x3F817FFF, and float
    // data is left at 0x3F800000. In the mode 6 example the base is 1000 and the step 2, so 1002
    // falls to delta 0 and gives 1001.
    const DquadExample examples[] = {
        {R16, 3, {counting}, "42 06 00 20 88 41 8A 39"},
        {R16,
         3,
         {{1000, 1002, 1004, 1003, 1100, 1000, 1000, 1000}},
         "46 1F 00 20 04 32 00 00",
         {{1001, 1001, 1005, 1003, 1101, 1001, 1001, 1001}}},
        {R16, 3, {{0, 64, 1, 2, 3, 4, 5, 6}}, "06 00 00 08 04 81 20 08", {{0, 65, 0, 3, 3, 5, 5, 5}}},
        // The whole range: too coarse for a mode at footprints 1 and 3, but not at 2.
        {R16, 2, {{0, 0xFFFF, 0, 0, 0, 0, 0, 0}}, "0F 00 FE 03"},
        {R16, 1, {{0, 0xFFFF, 0, 0, 0, 0, 0, 0}}, "00 F0 FF", {}, Type::UnsignedNormalized, true},
        {R16, 3, {{0, 0xFFFF, 0, 0, 0, 0, 0, 0}}, "00 FF", {}, Type::UnsignedNormalized, true},
        {R16,
         3,
         {{5000, 5500, 6000, 5250, 5999, 5001, 5600, 5800}},
         "49 9C C0 E7 3F 3E 50 CA",
         {{5001, 5504, 6000, 5248, 6000, 5008, 5600, 5808}}},
        {R16,
         3,
         {{0xFFF0, 0, 0x10, 0xFFF8, 8, 0x30, 0xFFF0, 0x100}},
         "88 FF 83 40 00 03 02 88",
         {{0xFFF1, 0, 0x14, 0xFFF4, 0xC, 0x34, 0xFFF4, 0x104}},
         Type::SignedInteger},
        {R16,
         3,
         {{0x3C00, 0x7C00, 0x3C01, 0x8000}},
         "3C 7C 3C 80",
         {{0x3C00, 0x7C00, 0x3C00, 0x8000}},
         Type::Float,
         true},
        // Mode 13 from 0x7B00 and from 0xFB00, in steps of 128.
        {R16,
         3,
         {},
         "BD 07 80 A0 60 50",
         {{0x7B40, 0x7B40, 0x7BFF, 0x7BFF, 0x8000, 0x8040, 0x7B40, 0x7B40}},
         Type::Float},
        {R16,
         3,
         {},
         "BD 0F 80 A0 60 50",
         {{0xFB40, 0xFB40, 0xFBFF, 0xFBFF, 0xFE40, 0xFFFF, 0xFB40, 0xFB40}},
         Type::Float},

        // Fallback codes 0, 1, 2, 0x800 and 0xFFF at footprint 1: midpoints, odd codes one lower, signed zero exact.
        {R16, 1, {}, "00 10 00 02 00 80 FF 0F", {{0, 23, 40, 0x8008, 0xFFFF}}, Type::UnsignedNormalized, true},
        {R16,
         1,
         {},
         "00 10 00 02 00 80 FF 0F",
         {{0x8000, 0x8017, 0x8028, 0, 0x7FFF, 0x8000, 0x8000, 0x8000}},
         Type::SignedNormalized,
         true},
        {R16, 1, {}, "00 00 00 00 00 00 C0 07", {{0, 0, 0, 0, 0x7C00}}, Type::Float, true},
        // Mode 0 with its anchor at sample 5; mode 14 reaching the top; mode 13 across signed zero.
        {R16, 3, {}, "40 23 51 20 84 10 42 08", {{0x1235, 0x1235, 0x1235, 0x1235, 0x1235, 0x1234, 0x1235, 0x1235}}},
        {R16, 3, {}, "FE 8F 3F 20", {{0xFF80, 0xFFFF, 0xFF80, 0xFFFF, 0xFF80, 0xFF80, 0xFF80, 0xFF80}}},
        {R16, 3, {}, "FD 07 41", {{0xFF40, 0, 0xFFC0, 0xFF40, 0xFF40, 0xFF40, 0xFF40, 0xFF40}}, Type::SignedInteger},

        {RG16, 3, {counting, all(5000)}, "02 64 00 88 13 10 00 02 30 00 04 50 00 06 70 00"},
        // A donor that is left without deltas cannot tell -1 from 0.
        {RG16, 3, {counting, all(0xFFFF)}, nullptr, {counting, all(0)}, Type::SignedInteger},
        {RG16,
         1,
         {{0x1000, 0x1000, 0x1000, 0x1003, 0x1000, 0x1000, 0x1000, 0x1000}, {0, 6, 4, 100, 2, 0xFFFF, 100, 100}},
         nullptr,
         {{0x1000, 0x1000, 0x1000, 0x1003, 0x1000, 0x1000, 0x1000, 0x1000}, {0, 5, 5, 101, 3, 0xFFFF, 101, 101}}},
        {RGBA16, 3, {ties, ties, ties, ties}, nullptr, {{0, 3, 5, 101, 0, 3, 5, 5}}},

        {R32,
         3,
         {{1000, 1008, 1012, 1016, 9000, 1000, 1000, 1000}},
         nullptr,
         {{1000, 1010, 1010, 1018, 9002, 1002, 1002, 1002}}},
        {RG32, 3, {}, "80 3F 81 3F FF FF", {{0x3F808000, 0xFFFFFFFF}, {0x3F817FFF}}, Type::UnsignedInteger, true},
        {RG32, 3, {}, "80 3F 81 3F FF FF", {{0x3F800000, 0xFFFF0000}, {0x3F810000}}, Type::Float, true},
        // Mode 7 in every channel, from a base at which the range reaches 2^32.
        {RGBA32,
         3,
         {},
         "77 77 80 FF 7F 00 00 00 00 00 00 00 00 00 00 FF 3F 00 00 00 00 00 FE 3F",
         {{0xFFFF0002, 0xFFFFFFFF, 0xFFFFFFFA, 0xFFFF0002, 0xFFFF0002, 0xFFFF0002, 0xFFFF0002, 0xFFFF0002},
          all(0),
          all(0),
          all(0)}},
        {RGBA32,
         3,
         {},
         "77 77 80 FF 7F 00 00 00 00 00 00 00 00 00 00 FF 3F 00 00 00 00 00 FE 3F",
         {{0x7FFF0002, 0x7FFFFFFF, 0x7FFFFFFA, 0x7FFF0002, 0x7FFF0002, 0x7FFF0002, 0x7FFF0002, 0x7FFF0002},
          all(0x80000000),
          all(0x80000000),
          all(0x80000000)},
         Type::SignedInteger},
        {RGBA32,
         3,
         {all(0), {0, 0xFFFFFFFF, 0x12345678, 1, 0x80000001, 7, 8, 9}, all(5), all(6)},
         nullptr,
         {all(0), {0, 0xFFFFFFFF, 0x12345678, 1, 0x80000001, 7, 8, 9}}},
    };
    for (const DquadExample& example : examples) expectDquad(example);
}

// Each pair has the same spread and differs in the minimum or in the signedness, which alone
// decides whether the mode rises by one. All channels get the same values, so they start from the
// same mode.
TEST(WorkedExamples, ModeGoesUpWhenTheBaseDropsTooMuch) {
    const auto firstCode = [](PixelFormat format, Type type, uint32_t minimum, uint32_t maximum) {
        Macroblock block{instanceOf(format, 3), type};
        std::vector<Channel> channels(block.instance.info().channels(), all(minimum));
        for (Channel& channel : channels) channel[1] = maximum;
        compressAmidNoise(block, channels);
        // The first channel's code is in the lowest bits, three below 16 bits per channel and four
        // from there up. Narrow formats number their codes two or three below the mode, so code 5
        // for R8 is mode 7.
        return block.slot[0] & (block.instance.info().compBits[0] < 16 ? 7 : 15);
    };
    EXPECT_EQ(firstCode(R8, Type::UnsignedInteger, 23, 51), 5);
    EXPECT_EQ(firstCode(R8, Type::UnsignedInteger, 16, 44), 4);
    // The spread is 127 in both lines, the most that seven bits hold. Cutting the base loses 3
    // from 0x13, and 3 - 2 added to the spread makes 128, one bit more. From 0x12 it loses 2,
    // which adds nothing.
    EXPECT_EQ(firstCode(RG10X12, Type::UnsignedInteger, 0x13, 0x92), 5);
    EXPECT_EQ(firstCode(RG10X12, Type::UnsignedInteger, 0x12, 0x91), 4);
    // The spread of 0x07FFFFFF needs 27 bits and leads to mode 13. 0xFFFF has low bits set that
    // the base cannot keep, so it goes to 14, while 0x10000 has none to lose.
    EXPECT_EQ(firstCode(RGBA32, Type::UnsignedInteger, 0xFFFF, 0x0800FFFE), 14);
    EXPECT_EQ(firstCode(RGBA32, Type::UnsignedInteger, 0x10000, 0x0800FFFF), 13);

    // Across zero, only layouts with several channels allow for a shorter base.
    EXPECT_EQ(firstCode(RG8, Type::UnsignedInteger, 127, 142), 3);
    // These bytes are -1 and 14, which become 127 and 142 once the sign bit is flipped, so they
    // lie on both sides of the middle. With two channels the base is counted one bit shorter and
    // loses 1, and a spread of 15 + 1 needs a fifth bit. R8 counts the full base and loses
    // nothing.
    EXPECT_EQ(firstCode(RG8, Type::SignedInteger, 0xFF, 0x0E), 4);
    EXPECT_EQ(firstCode(R8, Type::SignedInteger, 0xFF, 0x0E), 3);
}

// Whether a dquad falls back depends on its neighbours' modes as well as on its own spread. Three
// wide BGRA10XR channels are kept beside a constant 0, which can give its bits away, but not
// beside `narrow`, whose spread is just 3.
TEST(WorkedExamples, ADquadFallsBackWhenAStepOutgrowsTheDrop) {
    const Channel wide = {0, 1023, 0, 1023, 0, 1023, 0, 1023}, broad = {0, 300, 0, 300, 0, 300, 0, 300};
    const Channel narrow = {100, 101, 102, 103, 100, 101, 102, 103}, alpha = {0, 3, 1, 2, 0, 3, 1, 2};
    const Channel full = {0, 255, 0, 255, 0, 255, 0, 255}, half = {0, 100, 0, 100, 0, 100, 0, 100};
    // The last member tells whether region 0 falls back. The other regions hold noise and may do
    // either, so only bit 0 of the header is looked at.
    const std::tuple<PixelFormat, uint8_t, std::vector<Channel>, bool> examples[] = {
        {RG8, 1, {full, full}, true},
        {RG8, 3, {full, full}, true},
        {RG8, 1, {half, half}, false},
        {RG8, 3, {half, half}, false},
        {RGBA8, 1, {full, full, full, full}, true},
        {RGBA8, 2, {full, full, full, full}, true},
        {RGBA8, 1, {all(7), all(7), all(7), full}, false},
        {BGRA10XR, 1, {wide, wide, wide, wide}, true},
        {BGRA10XR, 1, {narrow, wide, wide, wide}, true},
        {BGRA10XR, 1, {all(0), wide, wide, wide}, false},
        {BGRA10XR, 1, {all(500), all(500), wide, wide}, false},
        {BGRA10XR, 1, {broad, broad, broad, broad}, false},
        {RGB10A2, 3, {wide, all(0), all(0), all(3)}, false},
        {RGB10A2, 3, {wide, wide, wide, all(3)}, true},
        {RGB10A2, 3, {all(0), all(0), all(0), alpha}, false},
        {RGB10A2, 3, {wide, wide, wide, alpha}, true},
    };
    for (const auto& [format, footprint, channels, fallsBack] : examples) {
        Macroblock block{instanceOf(format, footprint), Type::UnsignedInteger};
        SCOPED_TRACE(describe(block.instance));
        compressAmidNoise(block, channels);
        EXPECT_EQ(block.headers[0] & 1, fallsBack);
    }
}

// A 2-bit channel in mode 1 needs a gain of two, the end level less the start level in the
// message. The first dquad reaches 0 (-3 to -3) and the second 1 (-3 to -2), so both are reported
// and both decode without bases and deltas.
TEST(WorkedExamples, StarvedAlphaIsReportedAndDecodesWithoutFields) {
    const std::string prefix = "lossy decompress dquad warning: invalid 2-bit region (mode[3]=1 ";
    testing::internal::CaptureStderr();
    expectDquad({RGB10A2, 3, {}, "FF FF FF FF FF FF", {all(0), all(0), all(0), all(0)}});
    // 3F 06 holds the codes 7, 7 and 0, alpha's mode bit 1, and then escape 1 for channel 2. The
    // escape sets that channel to 1023 without a base field, so it keeps its value when the widths
    // are dropped; with the sign bit flipped it reads as 511.
    expectDquad({RGB10A2, 1, {}, "3F 06 FF FF", {all(0), all(0), all(511), all(0)}, Type::SignedInteger});
    // The other three regions of each subblock are fallback dquads, which have no modes, so there
    // is exactly one message per example, in order.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix + "end_level[3]=-3 start_level[3]=-3\n" + prefix + "end_level[3]=-2 start_level[3]=-3\n");
}

}  // namespace
}  // namespace ZVK::OrvaneCompressionGen2
