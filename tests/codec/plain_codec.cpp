/*
 * Codes and decodes one subblock of 8 x 4 samples in a direct, bit-by-bit way. encode lets
 * cheapest pick a prediction for each channel, then settles on a constant, a stream, the raw
 * samples or the lossy form. decode sorts headers into the same forms and, for a stream, runs
 * readStream and rebuild. Channel carries the fields between these steps, and writeStream and
 * readStream must keep the same order of fields, since nothing in the stream marks where one ends.
 */
#include "plain_codec.h"

#include <optional>

namespace ZVK::OrvaneCompressionGen2::Plain {
namespace {

constexpr Position kFirst = {0, 0};
// Scan index 7, near the middle, where neighbor prediction starts.
constexpr Position kRoot = {3, 1};

// One channel as the stream describes it. Type 0 predicts from the base alone, 1 from a neighbor,
// 2 from a plane, and 3 says that there are no residuals. cross means that the values are
// differences from the reference channel. cost is in bits and serves only to compare predictions.
struct Channel {
    int type = 0;
    bool reduced = false, biased = false, cross = false;
    int width = 0;
    int64_t base = 0, bias = 0, slopeX = 0, slopeY = 0;
    std::array<int, 4> reduction{};
    std::array<std::array<int64_t, 8>, 4> residual{};
    unsigned cost = 0;

    unsigned kind() const { return type | reduced << 2 | biased << 3 | cross << 4; }
    // A region with a reduction fits its narrower width as it is, so only regions at full width
    // are shifted.
    int64_t biasAt(unsigned scanIndex) const { return reduction[scanIndex / 8] == 0 ? bias : 0; }
    // The base replaces the residual of the starting cell. Slot 0 is not written, so for type 1,
    // which starts at index 7, the first cell moves into the free slot 7.
    Position cellOfSlot(unsigned slot) const { return type == 1 && slot == 7 ? kFirst : scanPosition(slot); }
};
using Channels = std::vector<Channel>;

// Each path leads to the root: (6, 3) goes to (5, 3), then (4, 2), then the root. rebuildChannel
// visits cells in an order that has each neighbor ready, so a change here must be matched there.
Position neighborOf(Position cell) {
    const auto [column, row] = cell;
    if (column >= 2 && column <= 4 && row <= 2) return kRoot;
    if (row == 3 && column >= 1 && column <= 5) return {std::clamp<uint8_t>(column, 2, 4), 2};
    return {uint8_t(column < 2 ? column + 1 : column - 1), row};
}

// Bits of the shortest two's complement form, with 0 bits for zero: -1 takes 1, 1 takes 2, -4 and
// 3 take 3, and 4 takes 4.
int signedWidth(int64_t v) { return v == 0 ? 0 : std::bit_width(uint64_t(v < 0 ? ~v : v)) + 1; }

std::optional<Channel> predict(const PixelFormatInfo& info, const Grid& grid, Extent extent, unsigned c, int type,
                               bool cross) {
    // Types 1 and 2 read cells away from the corner, and the root needs four columns and two rows.
    // Type 0 has no such need and always gives a result.
    if (type != 0 && (extent.columns < 4 || extent.rows < 2)) return std::nullopt;
    const unsigned bits = info.compBits[c];
    const auto value = [&](Position cell) -> int64_t {
        const Sample& sample = at(grid, cell);
        if (!cross) return sample[c];
        // The reference is cut to this channel's width by dropping its low bits.
        return int64_t{sample[c]} - (sample[info.referenceChannel] >> (info.compBits[info.referenceChannel] - bits));
    };
    Channel channel{.type = type, .cross = cross, .base = value(type == 1 ? kRoot : kFirst)};
    if (type == 2) {
        // A slope keeps half the channel's bits and may wrap: for 8 bits a step of 9 becomes -7.
        // Nothing is lost, because the residuals are taken from the wrapped plane.
        channel.slopeX = signExtend(value({1, 0}) - channel.base, bits / 2);
        channel.slopeY = signExtend(value({0, 1}) - channel.base, bits / 2);
    }

    // Starting at zero keeps 0 within the range. Cells outside the extent hold a residual of 0,
    // which must fit the width as well.
    int64_t low = 0, high = 0;
    // A region wholly outside the extent keeps 32 and so gets no reduction. The others start from
    // 0 at their first cell.
    std::array<int, 4> regionWidth = {32, 32, 32, 32};
    for (unsigned i = 0; i < 32; ++i) {
        const Position cell = scanPosition(i);
        if (!isInside(cell, extent)) continue;
        const int64_t plane = channel.base + channel.slopeX * cell.column + channel.slopeY * cell.row;
        // Differences wrap at the channel's width: for 8 bits, 250 after 5 gives -11, and the
        // decoder's mask turns 5 - 11 back into 250.
        const int64_t residual = signExtend(value(cell) - (type == 1 ? value(neighborOf(cell)) : plane), bits);
        at(channel.residual, cell) = residual;
        low = std::min(low, residual);
        high = std::max(high, residual);
        regionWidth[i / 8] = std::max(i % 8 == 0 ? 0 : regionWidth[i / 8], signedWidth(residual));
    }

    channel.width = std::max(signedWidth(low), signedWidth(high));
    // Residuals that lie to one side of zero waste a sign. From 0 to 6 they need 4 bits, but the
    // range needs 3; a bias of -4 moves them to -4 to 2.
    if (const int range = std::bit_width(uint64_t(high - low)); range < channel.width) {
        channel.width = range;
        channel.bias = -(int64_t{1} << (range - 1)) - low;
    }
    // Width 0 would turn the channel into type 3 below, which has no slopes, and an exact ramp
    // would decode as flat.
    if (type == 2) channel.width = std::max(channel.width, 1);
    for (unsigned r = 0; r < 4; ++r) {
        channel.reduction[r] = std::clamp<int>(channel.width - regionWidth[r], 0, lowBits(info.reductionBits()));
        channel.reduced |= channel.reduction[r] != 0;
        // Region 0 has seven residuals, because the base stands for the eighth.
        channel.cost += (r == 0 ? 7 : 8) * (channel.width - channel.reduction[r]);
    }
    channel.biased = channel.bias != 0;
    // The base, kind and width code cost the same for each prediction and are left out.
    channel.cost += channel.reduced * 4 * info.reductionBits() + channel.biased * channel.width + (type == 2) * bits;
    if (channel.width == 0) channel.type = 3;
    return channel;
}

Channel cheapest(const PixelFormatInfo& info, const Grid& grid, Extent extent, unsigned c) {
    Channel best = *predict(info, grid, extent, c, 0, false);
    const auto consider = [&](Candidates candidate, int type, bool cross) {
        if (!(info.candidates[c] & candidate)) return;
        const std::optional<Channel> other = predict(info, grid, extent, c, type, cross);
        // A tie keeps the earlier prediction, so the order of the calls below decides which equal
        // stream comes out.
        if (other && other->cost < best.cost) best = *other;
    };
    consider(kTryNeighbor, 1, false);
    consider(kTryGradient, 2, false);
    consider(kTryCross, 0, true);
    return best;
}

unsigned wholeUnits(const PixelFormatInfo& info, unsigned bits) {
    // Rounds up twice, to bytes and then to units: with units of 2 bytes, 130 bits make 17 bytes
    // and then 18.
    return ((bits + 7) / 8 + info.lengthUnit - 1) / info.lengthUnit * info.lengthUnit;
}

Subblock writeStream(const PixelFormatInfo& info, const Channels& channels) {
    Bits bits;
    const unsigned count = channels.size();
    // The low kind bits of channel 0 travel in the header, and the stream opens with the rest.
    bits.put(channels[0].kind() >> info.kindBitsInHeader, info.kindBits[0] - info.kindBitsInHeader);
    for (unsigned c = 1; c < count; ++c) bits.put(channels[c].kind(), info.kindBits[c]);
    // Widths are stored less one. Width 0 shares a code with width 1, and type 3 tells them apart.
    for (unsigned c = 0; c < count; ++c) bits.put(std::max(channels[c].width - 1, 0), info.widthCodeBits[c]);
    bits.put(0, info.padBits);
    for (unsigned c = 0; c < count; ++c) bits.put(channels[c].base, info.compBits[c]);
    for (const Channel& channel : channels) {
        // Without reductions the count of bits is 0, and the field takes no room.
        for (int reduction : channel.reduction) bits.put(reduction, channel.reduced * info.reductionBits());
    }
    for (const Channel& channel : channels) bits.put(channel.bias, channel.biased * channel.width);
    for (unsigned c = 0; c < count; ++c) {
        if (channels[c].type != 2) continue;
        bits.put(channels[c].slopeX, info.compBits[c] / 2).put(channels[c].slopeY, info.compBits[c] / 2);
    }
    // Residuals are interleaved: all channels of one slot, then the next slot.
    for (unsigned slot = 1; slot < 32; ++slot) {
        for (const Channel& channel : channels) {
            bits.put(at(channel.residual, channel.cellOfSlot(slot)) + channel.biasAt(slot),
                     channel.width - channel.reduction[slot / 8]);
        }
    }
    const unsigned size = wholeUnits(info, bits.position);
    return {uint8_t(channels[0].kind() << (8 - info.kindBitsInHeader) | (size / info.lengthUnit - 1)),
            bits.bytes(size)};
}

// Empty when a reduction exceeds its width.
Channels readStream(const PixelFormatInfo& info, uint8_t header, Bits& bits) {
    Channels channels(info.channels());
    for (unsigned c = 0; c < channels.size(); ++c) {
        const unsigned inHeader = c == 0 ? info.kindBitsInHeader : 0;
        // For channels after the first, the header is shifted out entirely and the kind comes from
        // the stream alone.
        const unsigned kind = header >> (8 - inHeader) | bits.get(info.kindBits[c] - inHeader) << inHeader;
        channels[c] = {.type = int(kind & 3), .reduced = !!(kind & 4), .biased = !!(kind & 8), .cross = !!(kind & 16)};
    }
    for (unsigned c = 0; c < channels.size(); ++c) {
        channels[c].width = (bits.get(info.widthCodeBits[c]) + 1) * (channels[c].type != 3);
    }
    bits.get(info.padBits);
    for (unsigned c = 0; c < channels.size(); ++c) channels[c].base = bits.get(info.compBits[c]);
    for (Channel& channel : channels) {
        for (int& reduction : channel.reduction) reduction = bits.get(channel.reduced * info.reductionBits());
        // Otherwise a residual would get a negative count of bits below.
        if (std::ranges::max(channel.reduction) > channel.width) return {};
    }
    for (Channel& channel : channels) channel.bias = bits.getSigned(channel.biased * channel.width);
    for (unsigned c = 0; c < channels.size(); ++c) {
        if (channels[c].type != 2) continue;
        channels[c].slopeX = bits.getSigned(info.compBits[c] / 2);
        channels[c].slopeY = bits.getSigned(info.compBits[c] / 2);
    }
    for (unsigned slot = 1; slot < 32; ++slot) {
        for (Channel& channel : channels) {
            at(channel.residual, channel.cellOfSlot(slot)) =
                bits.getSigned(channel.width - channel.reduction[slot / 8]) - channel.biasAt(slot);
        }
    }
    return channels;
}

void rebuildChannel(const PixelFormatInfo& info, const Channel& channel, unsigned c, unsigned reference, Grid& grid) {
    const uint64_t mask = lowBits(info.compBits[c]);
    // Both possible starting cells are set, and the loop overwrites the one that this type does
    // not start from.
    at(grid, kFirst)[c] = at(grid, kRoot)[c] = channel.base;
    // Goes outward from the root and takes row 2 before row 3, so that each neighbor is rebuilt
    // before it is read.
    for (uint8_t column : {3, 4, 5, 6, 7, 2, 1, 0}) {
        for (uint8_t row : {1, 2, 3, 0}) {
            const Position cell = {column, row};
            Sample& sample = at(grid, cell);
            if (cell != (channel.type == 1 ? kRoot : kFirst)) {
                const int64_t from = at(grid, channel.type == 1 ? neighborOf(cell) : kFirst)[c];
                sample[c] = (from + channel.slopeX * column + channel.slopeY * row + at(channel.residual, cell)) & mask;
            }
            // The first cell comes last in the loop, so for type 0 the other cells still read its
            // bare base, without the reference added.
            if (channel.cross) {
                sample[c] = (sample[c] + (sample[reference] >> (info.compBits[reference] - info.compBits[c]))) & mask;
            }
        }
    }
}

Grid rebuild(const PixelFormatInfo& info, Channels channels) {
    unsigned reference = info.referenceChannel;
    // In RGBA8 a cross flag on channel 1 makes channel 2 the reference. The flag of channel 2,
    // which cannot refer to itself, then says whether channel 1 is a difference.
    if (info.format == PixelFormat::RGBA8 && channels[1].cross) {
        channels[1].cross = channels[2].cross;
        channels[2].cross = false;
        reference = 2;
    }
    Grid grid{};
    // Plain channels go first, because the crossed ones read the finished reference.
    for (bool cross : {false, true}) {
        for (unsigned c = 0; c < channels.size(); ++c) {
            if (channels[c].cross == cross) rebuildChannel(info, channels[c], c, reference, grid);
        }
    }
    return grid;
}

Bytes packedSamples(const PixelFormatInfo& info, const Grid& grid, unsigned count) {
    Bits bits;
    for (unsigned i = 0; i < count; ++i) {
        for (unsigned c = 0; c < info.channels(); ++c) bits.put(at(grid, scanPosition(i))[c], info.compBits[c]);
    }
    return bits.bytes();
}

// One sample stands for all.
Grid unpackedSamples(const PixelFormatInfo& info, const Bytes& data, unsigned count) {
    Bits bits(data);
    Grid grid{};
    for (unsigned i = 0; i < 32; ++i) {
        if (count == 1) bits.position = 0;
        for (unsigned c = 0; c < info.channels(); ++c) at(grid, scanPosition(i))[c] = bits.get(info.compBits[c]);
    }
    return grid;
}

unsigned roomOf(const CodecInstance& instance) {
    return instance.isLossy() ? instance.info().lossyFormat(instance.footprint).bytes : instance.info().rawBytes();
}

}  // namespace

// Padding goes below the value: a ten-bit 1 is stored as 0x0040.
Bytes pack(const PixelFormatInfo& info, const Sample& sample) {
    Bits bits;
    for (unsigned c = 0; c < info.channels(); ++c) {
        bits.put(0, info.padded ? 16 - info.compBits[c] : 0).put(sample[c], info.compBits[c]);
    }
    return bits.bytes();
}

Sample unpack(const PixelFormatInfo& info, const uint8_t* stored) {
    Bits bits({stored, stored + info.sampleBytes()});
    Sample sample{};
    for (unsigned c = 0; c < info.channels(); ++c) {
        bits.get(info.padded ? 16 - info.compBits[c] : 0);
        sample[c] = bits.get(info.compBits[c]);
    }
    return sample;
}

Subblock encode(const CodecInstance& instance, const Grid& grid, Extent extent, eZVKTextureFormatComponentType type) {
    const PixelFormatInfo& info = instance.info();
    const Subblock raw = {info.lengthCode(info.rawBytes()), packedSamples(info, grid, 32)};
    if (instance.storeRaw) return raw;

    Channels channels;
    for (unsigned c = 0; c < info.channels(); ++c) channels.push_back(cheapest(info, grid, extent, c));
    // The mask leaves out the reduced bit. A bias or cross flag rules the constant form out: a
    // crossed channel without residuals has a constant difference, not a constant value.
    if (std::ranges::all_of(channels, [](const Channel& channel) { return (channel.kind() & 0x1B) == 3; })) {
        return {info.constantCode(), packedSamples(info, grid, 1)};
    }
    const Subblock stream = writeStream(info, channels);
    // A stream as long as the raw form loses to it.
    if (!instance.isLossy()) return stream.data.size() < raw.data.size() ? stream : raw;
    return stream.data.size() <= roomOf(instance) ? stream : encodeLossy(instance, grid, extent, type);
}

// Counts the bytes that the fields really fill, whatever length the header names. 0 stands for an
// inconsistent stream.
unsigned losslessStreamBytes(const PixelFormatInfo& info, uint8_t header, const Bytes& data) {
    Bits bits(data);
    return readStream(info, header, bits).empty() ? 0 : wholeUnits(info, bits.position);
}

Decoded decode(const CodecInstance& instance, uint8_t header, const Bytes& data, eZVKTextureFormatComponentType type) {
    const PixelFormatInfo& info = instance.info();
    const auto each = [&](size_t consumed, auto storedAt) {
        Decoded decoded{.consumed = consumed};
        for (unsigned i = 0; i < 32; ++i) at(decoded.stored, scanPosition(i)) = storedAt(i);
        return decoded;
    };
    const auto error = [&] {
        const bool isZero = info.gpuErrorColorIsZero && instance.order == SubblockOrder::Gpu;
        Bits color;
        for (uint32_t word : info.errorColor) color.put(isZero ? 0 : word, 32);
        Bytes stored = color.bytes();
        stored.resize(info.sampleBytes());
        // An error consumes nothing, so the next subblock starts at the same byte.
        return each(0, [&](unsigned) { return stored; });
    };
    // The length is checked before the grid is made, so the samples are read only when enough data
    // is there.
    const auto from = [&](size_t bytes, auto makeGrid) {
        if (bytes > data.size()) return error();
        const Grid grid = makeGrid();
        return each(bytes, [&](unsigned i) { return pack(info, at(grid, scanPosition(i))); });
    };

    if (header == 0) return from(0, [] { return Grid{}; });
    // Comes before the raw code, because at a lossy footprint the range from 0xF0 belongs to the
    // lossy form, even 0xFF, the raw code of RGBA16.
    if (header >= 0xF0 && instance.isLossy()) {
        return from(roomOf(instance), [&] { return decodeLossy(instance, header, data, type); });
    }
    if (header == info.constantCode())
        return from(info.constantBytes(), [&] { return unpackedSamples(info, data, 1); });
    if (header == info.lengthCode(info.rawBytes())) {
        return from(info.rawBytes(), [&] { return unpackedSamples(info, data, 32); });
    }
    // Samples with their padding, copied as stored. Their bytes follow the scan order too.
    if (header == info.lengthCode(info.containerBytes())) {
        if (info.containerBytes() > data.size()) return error();
        const unsigned size = info.sampleBytes();
        return each(32 * size, [&](unsigned i) { return Bytes(&data[i * size], &data[i * size] + size); });
    }

    // With three kind bits in the header, 0x8F has the length field 15 and names 16 units.
    const unsigned size = (header % (256 >> info.kindBitsInHeader) + 1) * info.lengthUnit;
    Bits bits(data);
    const Channels channels = readStream(info, header, bits);
    // The length in the header must match what the fields take, and neither may go beyond the
    // room, even if more data follows.
    if (channels.empty() || size > roomOf(instance) || size != wholeUnits(info, bits.position)) return error();
    return from(size, [&] { return rebuild(info, channels); });
}

}  // namespace ZVK::OrvaneCompressionGen2::Plain
