// Every instance against the plain codec, on data made to reach every predictor, mode and rounding rule.
#include <random>

#include "codec_fixture.h"

namespace ZVK::OrvaneCompressionGen2 {
namespace {

// Turns a subblock's index in slot order into its column and row, counted in subblocks. Outside
// the shared orders the index moves in groups of four, two along one axis by two across it: index
// 5 gives along 3 and across 0, which is column 3 with two samples and row 3 otherwise.
Position subblockPosition(const CodecInstance& instance, uint8_t i) {
    if (instance.order == SubblockOrder::SharedSmall) return {uint8_t(i % 2), uint8_t(i / 2)};
    if (instance.order == SubblockOrder::SharedLarge) return {uint8_t(i % 4), uint8_t(i / 4)};
    const uint8_t along = i % 2 + i / 4 * 2, across = i / 2 % 2;
    return instance.samples == 2 ? Position{along, across} : Position{across, along};
}

// Spreads the samples of a pixel over the 8 by 4 grid that the plain codec works on. With two
// samples the axes swap: x 3, y 2, sample 1 lands in column 5, row 3. With four, a pixel becomes a
// 2 by 2 square: x 3, y 1, sample 3 lands in column 7, row 3.
Position gridCell(unsigned samples, uint8_t x, uint8_t y, uint8_t s) {
    if (samples == 1) return {x, y};
    if (samples == 2) return {uint8_t(2 * y + s), x};
    return {uint8_t(2 * x + s % 2), uint8_t(2 * y + s / 2)};
}

// Calls visit(grid cell, x, y, sample) for the samples of subblock `index` that lie within `valid`.
template <class Visit>
void forSubblockSamples(const Macroblock& block, unsigned index, Extent valid, Visit visit) {
    const unsigned samples = block.instance.samples;
    const Extent size = {samples == 1 ? 8u : 4u, samples == 4 ? 2u : 4u};
    const Position position = subblockPosition(block.instance, index);
    block.forSamples(size, [&](unsigned dx, unsigned dy, unsigned s) {
        const unsigned x = position.column * size.columns + dx, y = position.row * size.rows + dy;
        if (x < valid.columns && y < valid.rows) visit(gridCell(samples, dx, dy, s), x, y, s);
    });
}

// The same calls with the instructions that every processor has.
template <size_t... kFormat>
auto baselineEntryPoints(PixelFormat format, std::index_sequence<kFormat...>) {
    // Compressor takes its format at compile time, but a test knows it only at run time. The
    // expansion builds a table with one pair of functions per format, indexed by the enum value,
    // so the sequence has to count up from 0 without gaps.
    return std::array{std::pair{&Compressor<PixelFormat(kFormat)>::compressMacroblock,
                                &Compressor<PixelFormat(kFormat)>::decompressMacroblock}...}[toUnderlying(format)];
}

class Agreement : public testing::TestWithParam<unsigned> {
protected:
    // More rounds make a longer search: --gtest_repeat with --gtest_shuffle gives each repetition its own seed.
    static constexpr unsigned kRounds = 4;

    PixelFormat format() const { return PixelFormat(GetParam()); }
    const PixelFormatInfo& info() const { return pixelFormatInfo(format()); }
    auto baseline() const { return baselineEntryPoints(format(), std::make_index_sequence<kPixelFormatCount>()); }

    uint32_t below(uint64_t limit) { return _random() % limit; }
    uint32_t bits(unsigned count) { return _random() & lowBits(count); }
    Type anyType() { return Type(below(7)); }

    uint32_t interestingValue(unsigned width) {
        const uint32_t middle = 1u << (width - 1);
        const uint32_t infinity = width == 32 ? 0x7F800000 : 0x7C00;
        // Some of these are wider than the channel; interestingGrid masks every sample at the end,
        // which turns all ones into the channel's top value. The middle is the sign bit, where
        // signed data crosses zero, and infinity combined with it is negative infinity at 16 and
        // 32 bits.
        const uint32_t values[] = {0, ~0u, middle, middle - 1, infinity, infinity | middle, bits(32), bits(32)};
        return values[below(8)];
    }

    // Slopes, noise of any strength and copies of another channel, around values where the rounding rules apply.
    Plain::Grid interestingGrid() {
        Plain::Grid grid{};
        const unsigned calm = below(6), sharedNoise = below(info().widestChannel() + 1);
        // Channels 1 and 2 come first so that a reference among them is already filled when
        // channels 0 and 3 add it to their own values.
        for (unsigned c : {1, 2, 0, 3}) {
            const unsigned width = info().compBits[c];
            if (width == 0) continue;
            const bool isFlat = calm == 0 || below(6) == 0, followsReference = below(3) == 0;
            // A slope can come out as -2 or -1. It wraps as an unsigned number, and the final mask
            // brings the sums back into the channel's width.
            const uint32_t slopeX = below(3) == 0 && !isFlat ? bits(below(width / 2 + 2)) - 2 : 0;
            const uint32_t slopeY = slopeX != 0 ? bits(below(width / 2 + 2)) - 2 : 0;
            uint32_t start = interestingValue(width);
            unsigned noise = isFlat ? 0 : below(2) ? std::min(sharedNoise, width) : below(width + 1);
            for (unsigned i = 0; i < 32; ++i) {
                if (i % 8 == 0 && calm > 2 && below(2)) start = interestingValue(width), noise = below(width + 1);
                const Position cell = Plain::scanPosition(i);
                Sample& sample = Plain::at(grid, cell);
                // One sample in four gets a multiple of an eighth of the noise range: at noise 5
                // these are the multiples of 4 from 0 to 28. Such even spacing lands on exact
                // multiples of a quantizer step, where ties are decided. The 64-bit type keeps the
                // top bits when noise is near 32.
                const uint32_t offset = below(4) == 0 ? uint64_t{bits(3)} << noise >> 3 : bits(noise);
                sample[c] = (calm % 2 ? start + offset : start - offset) + slopeX * cell.column + slopeY * cell.row;
                if (followsReference && c != info().referenceChannel) {
                    sample[c] += sample[info().referenceChannel] >> (info().widestChannel() - width);
                }
                sample[c] &= lowBits(width);
            }
        }
        return grid;
    }

    void paint(Macroblock& block) {
        for (unsigned i = 0; i < block.codec.headerBytes; ++i) {
            const Plain::Grid grid = interestingGrid();
            forSubblockSamples(block, i, {~0u, ~0u}, [&](Position cell, unsigned x, unsigned y, unsigned s) {
                std::ranges::copy(Plain::pack(info(), Plain::at(grid, cell)), block.sampleAt(x, y, s));
                // The plain codec is given channel values only, so random padding bits would make
                // the two encodings differ if they influenced the real encoder.
                if (info().padded) *block.sampleAt(x, y, s) |= bits(4);
            });
        }
    }

    void expectPlainEncoding(Macroblock& block, Extent valid) {
        // The copy is taken before compress writes, so both runs start from the same slot and
        // header bytes, and the comparison also covers slot bytes that neither run writes.
        Macroblock other = block;
        block.compress(valid);
        baseline().first(InstructionSet::Baseline, block.instance, {other.pixels.data(), other.bytesPerRow}, valid,
                         {other.slot.data(), other.headers.data()}, block.type);
        ASSERT_TRUE(other.headers == block.headers && other.slot == block.slot);

        auto data = block.slot.begin();
        for (unsigned i = 0; i < block.codec.headerBytes; ++i) {
            Plain::Grid grid{};
            Extent extent{};
            forSubblockSamples(block, i, valid, [&](Position cell, unsigned x, unsigned y, unsigned s) {
                Plain::at(grid, cell) = block.valueAt(x, y, s);
                // The extent counts grid cells, which are not pixels when there are several
                // samples. It stays 0 when no sample lies within `valid`; such a subblock is
                // expected to have header 0 and no data.
                extent = {std::max(extent.columns, cell.column + 1u), std::max(extent.rows, cell.row + 1u)};
            });
            const Subblock expected =
                extent.rows ? Plain::encode(block.instance, grid, extent, block.type) : Subblock{};
            ASSERT_EQ((Subblock{block.headers[i], {data, data + expected.data.size()}}), expected) << "subblock " << i;
            data += expected.data.size();
        }
    }

    void expectPlainDecoding(Macroblock& block) {
        Macroblock expected = block, other = block;
        std::ranges::fill(expected.pixels, Macroblock::kUntouched);
        other.pixels = expected.pixels;

        // Arbitrary streams may draw warnings, so stderr is held back and kept in _warnings for
        // the caller that expects none. The capture ends before an assertion can leave the
        // function.
        testing::internal::CaptureStderr();
        block.decompress();
        baseline().second(InstructionSet::Baseline, block.instance, {other.slot.data(), other.headers.data()},
                          {other.pixels.data(), other.bytesPerRow}, block.type);
        _warnings = testing::internal::GetCapturedStderr();

        auto data = block.slot.begin();
        for (unsigned i = 0; i < block.codec.headerBytes; ++i) {
            const auto decoded = Plain::decode(block.instance, block.headers[i], {data, block.slot.end()}, block.type);
            forSubblockSamples(block, i, {~0u, ~0u}, [&](Position cell, unsigned x, unsigned y, unsigned s) {
                std::ranges::copy(Plain::at(decoded.stored, cell), expected.sampleAt(x, y, s));
            });
            data += decoded.consumed;
        }
        ASSERT_EQ(block.pixels, expected.pixels) << testing::PrintToString(block.headers);
        ASSERT_EQ(other.pixels, expected.pixels);
    }

    // A header that makes the random bytes at `data` a consistent stream, if a few tries find such bytes.
    uint8_t streamHeader(const CodecInstance& instance, Bytes::iterator data, Bytes::iterator end) {
        const size_t room = instance.slotBytes() / instance.orderInfo().count();
        const auto window = std::min<size_t>(end - data, room);
        for (unsigned attempt = 0; attempt < 8; ++attempt) {
            std::generate_n(data, std::min<size_t>(window, 40),
                            [&] { return bits(8) & (attempt % 2 ? bits(8) : ~0u); });
            // The random kind goes into the top bits of the header, which leaves the low bits free
            // for the length code.
            const uint8_t kind = bits(8) << (8 - info().kindBitsInHeader);
            const unsigned size = Plain::losslessStreamBytes(info(), kind, {data, data + window});
            if (size != 0 && size <= window) return kind | info().lengthCode(size);
        }
        return bits(8);
    }

    void scramble(Macroblock& block) {
        const bool sparse = below(2);
        std::ranges::generate(block.slot, [&] { return bits(8) & (sparse ? bits(8) : ~0u); });
        const uint8_t fixedCodes[] = {0, info().constantCode(), info().lengthCode(info().rawBytes()),
                                      info().lengthCode(info().containerBytes())};
        auto data = block.slot.begin();
        for (uint8_t& header : block.headers) {
            switch (below(6)) {
                case 0: header = bits(8); break;
                case 1: header = fixedCodes[below(4)]; break;
                case 2:
                case 3: header = 0xF0 | (bits(4) & bits(4)); break;
                default: header = streamHeader(block.instance, data, block.slot.end());
            }
            // How much a header consumes is known only after decoding it, and streamHeader has
            // just overwritten the bytes at `data`. Headers are therefore settled one at a time,
            // and the next stream is planted where the decoder will look for it.
            data += Plain::decode(block.instance, header, {data, block.slot.end()}, block.type).consumed;
        }
    }

    std::string _warnings;

private:
    // Without shuffling the seed is the format's number alone, so a plain run repeats exactly.
    // With shuffling, the factor 100 keeps the formats of neighbouring run seeds apart: format 5
    // under seed 2 starts from 205.
    std::mt19937_64 _random{GetParam() +
                            100ull * (GTEST_FLAG_GET(shuffle) ? testing::UnitTest::GetInstance()->random_seed() : 0)};
};

TEST_P(Agreement, EncodesAndDecodesPictures) {
    for (const CodecInstance& instance : instancesOf(format())) {
        SCOPED_TRACE(describe(instance));
        // Even rounds encode the whole macroblock and odd rounds a part of it, so two rounds give
        // raw storage one of each.
        for (unsigned round = 0; round < (instance.storeRaw    ? 2
                                          : instance.isLossy() ? 2 * kRounds
                                                               : kRounds);
             ++round) {
            Macroblock block{instance, anyType()};
            Extent valid = {block.codec.width, block.codec.height};
            if (round % 2) valid = {1 + below(valid.columns), 1 + below(valid.rows)};
            paint(block);
            ASSERT_NO_FATAL_FAILURE(expectPlainEncoding(block, valid));

            Macroblock original = block;
            ASSERT_NO_FATAL_FAILURE(expectPlainDecoding(block));
            EXPECT_EQ(_warnings, "");
            // A lossy round trip may change values, so agreement with the plain decoder is the
            // whole check there.
            if (instance.isLossy()) continue;
            block.forSamples(valid, [&](unsigned x, unsigned y, unsigned s) {
                ASSERT_EQ(block.valueAt(x, y, s), original.valueAt(x, y, s));
            });
        }
    }
}

// This reaches what no encoder writes: gradients in every layout, cross flags on the reference and with the neighbour
// predictor, every mode, and headers that ask for more than the slot has.
TEST_P(Agreement, DecodesArbitraryBytes) {
    for (const CodecInstance& instance : instancesOf(format())) {
        SCOPED_TRACE(describe(instance));
        for (unsigned round = 0; round < (instance.storeRaw ? 1 : kRounds); ++round) {
            Macroblock block{instance, anyType()};
            scramble(block);
            ASSERT_NO_FATAL_FAILURE(expectPlainDecoding(block));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Agreement, testing::Range(0u, kPixelFormatCount));

}  // namespace
}  // namespace ZVK::OrvaneCompressionGen2
