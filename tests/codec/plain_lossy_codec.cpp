/*
 * Encodes and decodes the lossy form of a subblock as four dquads of eight samples each, with
 * plain integer steps. The encoder picks a mode for each channel from the spread of its values,
 * derives the field widths from all the modes together, then quantizes and writes the bits; a
 * dquad that does not fit, or whose steps are too coarse, stores shortened values instead. The
 * decoder reads the modes first and runs the same width derivation, since only then can it find
 * the other fields. The Channel objects carry the state between these steps, so modes must be
 * known before widths, and widths before bases and deltas.
 */
#include "codec/zvks_dquad_modes.h"
#include "plain_codec.h"

namespace ZVK::OrvaneCompressionGen2::Plain {
namespace {

using Type = eZVKTextureFormatComponentType;

// The default initializers build on one another, so `bits` has to stay first, and an object is
// made from it alone: 10 bits give a top of 1023 and a middle of 512. The middle is where zero
// lies once signed values have been shifted.
struct Channel {
    int bits;
    const DQuadFormat& format = dquadFormat(bits);
    int64_t top = lowBits(bits), middle = int64_t{1} << (bits - 1);

    int mode = 0, gain = 0, baseBits = 0, deltaBits = 0, anchor = 0;
    int64_t minimum = 0, base = 0;
    std::array<int64_t, 8> values{};
    std::vector<int64_t> deltas;

    const DQuadParams& row() const { return format.modes[mode]; }
    int64_t range() const { return row().deltaBits == 0 ? 0 : int64_t{1} << row().rangeBits; }
    // A range of 256 with 4-bit deltas gives steps of 16. More delta bits than the range needs
    // leave the step at 1.
    int64_t step() const { return std::max<int64_t>(range() >> deltaBits, 1); }
    int64_t topDelta() const { return lowBits(deltaBits); }
    int codeBits() const { return bits == 2 ? 1 : bits <= 12 ? 3 : 4; }
    bool hasEscapes() const { return bits >= 8 && bits <= 12; }
    // Modes up to this number all use code 0 and are told apart by a 2-bit escape, so at 8 bits
    // mode 3 is code 1.
    int codeOffset() const { return !hasEscapes() ? 0 : bits == 12 ? 3 : 2; }
    bool hasBase() const { return mode != 0 || !hasEscapes(); }
};
using Channels = std::vector<Channel>;

Channels channelsOf(const PixelFormatInfo& info) {
    Channels channels;
    for (unsigned c = 0; c < info.channels(); ++c) channels.push_back({info.compBits[c]});
    return channels;
}

// Moves spare bits between four channels. `m` holds the modes and `s` the shares, where a positive
// share can be given away. The channels are ranked lo, a, b, hi by mode, with fixed places for
// ties, and the first branch whose condition holds decides. An even split favours the higher
// modes: a share of 4 becomes 1, 1 and 2.
std::array<int, 4> shareAmongFour(const std::array<int, 4>& m, const std::array<int, 4>& s) {
    const int lo = std::ranges::min_element(m) - m.begin();
    const int hi = m[3] > std::max({m[0], m[1], m[2]}) ? 3 : m[2] > std::max(m[0], m[1]) ? 2 : m[0] > m[1] ? 0 : 1;
    int b = hi >= 2 ? hi - 2 : hi + 1;
    if (b == lo) b = hi > 0 ? hi - 1 : 2;
    int a = 6 - hi - lo - b;
    if (m[b] <= m[a]) std::swap(a, b);

    std::array<int, 4> e = s;
    const auto give = [&](int from, int to) { e[to] += std::exchange(e[from], 0); };
    const int k = m[b] - m[lo];
    if (m[hi] - m[a] < 2 && m[lo] < 2) {
        e[lo] = 0, e[a] += s[lo] / 3, e[b] += (s[lo] + 1) / 3, e[hi] += (s[lo] + 2) / 3;
    } else if (m[hi] - m[b] < 2 && m[lo] < 2) {
        e[lo] = 0, e[a] = std::min(s[a], 0);
        e[b] += (s[lo] + s[a] - e[a]) / 2, e[hi] += (s[lo] + s[a] - e[a] + 1) / 2;
    } else if (s[b] > 0 && ((k < 2 && s[hi] < 0) || (k == 2 && s[hi] < -1))) {
        give(lo, hi), give(a, hi);
        if (s[lo] + s[a] < 6) give(b, hi);
    } else if (m[lo] != 0 && s[lo] >= 1 && s[a] >= 1 && s[b] >= 0 && s[hi] < -1) {
        give(lo, hi), give(a, hi);
    } else {
        if (m[hi] != m[lo] && s[lo] >= 1) give(lo, hi);
        if (m[b] != m[a] && s[a] > 0) give(a, b);
    }
    return e;
}

// Turns the modes of a dquad into field widths. It needs all of them at once, because a channel in
// a low mode can hand its bits to one in a higher mode. Encoder and decoder both rely on it to
// arrive at the same layout.
void deriveWidths(Channels& channels, ZVKTextureFootprint footprint) {
    std::array<int, 4> modes{}, start{};
    for (unsigned c = 0; c < channels.size(); ++c) {
        // The one-bit mode of a 2-bit channel is ranked as colour mode 5 or 8, and its share comes
        // from that row of channel 0's table.
        modes[c] = channels[c].bits == 2 ? 5 + 3 * channels[c].mode : channels[c].mode;
        start[c] = channels[0].format.modes[modes[c]].share;
    }
    std::array<int, 4> end = channels.size() == 4 ? shareAmongFour(modes, start) : start;
    if (const int donor = modes[1] < modes[0]; channels.size() == 2 && modes[0] != modes[1] && start[donor] > 0) {
        end[1 - donor] += std::exchange(end[donor], 0);
    }
    for (unsigned c = 0; c < channels.size(); ++c) {
        Channel& channel = channels[c];
        channel.gain = end[c] - start[c];
        int base = channel.row().baseBits + channel.format.extraBitsAt(footprint);
        int delta = channel.row().deltaBits + channel.format.extraBitsAt(footprint);
        if (channel.gain > 0) base += channel.gain, delta += channel.gain;
        if (channel.gain < 0 && channel.row().shareLimit < -channel.gain) --delta, base -= !channel.row().keepBase;
        channel.baseBits = std::min(base, channel.bits);
        channel.deltaBits = channel.row().deltaBits == 0 ? 0 : std::min(delta, channel.bits);
    }
}

// Mode 1 gives a 2-bit channel deltas, for which it must gain at least two bits from the others.
// If it does not, the encoder falls back and the decoder reads no further fields.
bool starvesAlpha(const Channels& channels) {
    return channels.back().bits == 2 && channels.back().mode == 1 && channels.back().gain < 2;
}

// `length` is the bit width of the spread. A constant 8- or 10-bit channel at 0 or at the top
// takes mode 0, which stores no base; at 12 bits only 0 does. Beyond that the mode grows with the
// spread: 5 bits give mode 6 at 8 bits, and 27 give mode 13 at 32.
int firstMode(const Channel& channel, int length, int64_t maximum) {
    if (length == 0 && channel.hasEscapes()) return maximum != 0 && (maximum != channel.top || channel.bits == 12);
    switch (channel.bits) {
        case 2: return length != 0;
        case 8: return length + 1;
        case 10: return std::max(length, 3) - 1;
        case 12: return std::max(length, 4) - 2;
        case 16: return length == 1 && maximum == 0xFFFF ? 1 : std::max(length - 1, 0);
        default: return std::max(length - length / 2 - 1, 0);
    }
}

void chooseMode(Channel& channel, const std::array<bool, 8>& valid, const CodecInstance& instance, Type type) {
    int64_t maximum = channel.minimum = channel.values[0];
    for (int k = 1; k < 8; ++k) {
        if (!valid[k]) continue;
        if (channel.values[k] < channel.minimum) channel.minimum = channel.values[k], channel.anchor = k;
        maximum = std::max(maximum, channel.values[k]);
    }
    const uint64_t span = maximum - channel.minimum;
    channel.mode = firstMode(channel, std::bit_width(span), maximum);

    const bool straddles =
        isSigned(type) && channel.minimum < channel.middle && maximum >= channel.middle && !channel.row().keepBase;
    if (channel.mode < channel.format.transition && !straddles) return;
    const int kept = channel.row().baseBits + channel.format.extraBitsAt(instance.footprint) -
                     (straddles && instance.info().channels() > 1);
    // A base cut to `kept` bits can fall below the minimum and widen the offsets. For 8-bit values
    // from 23 to 51 at footprint 3 it falls to 16, so `extra` is 7 - 2 = 5, and 28 + 5 needs six
    // bits, not five: mode 6 becomes 7. A minimum of 16 loses nothing and keeps mode 6.
    const int64_t extra =
        (kept < channel.bits ? channel.minimum % (1 << (channel.bits - kept)) : 0) + 2 * straddles - 2;
    if (extra > 0 && std::bit_width(span + extra) > std::bit_width(span)) channel.mode = std::min(channel.mode + 1, 15);
}

int64_t quantize(const Channel& channel, int64_t value, Type type) {
    const int64_t step = channel.step(), offset = value - channel.base;
    int64_t delta = offset / step;
    // The decoder adds half a step, so an exact odd multiple is equally far from both deltas and
    // takes the even one: with base 288 and step 16, 304 gets delta 0 and decodes to 296. Delta 1
    // above a base of 0 is kept because delta 0 decodes to exactly 0 there, a whole step away.
    // Signed zero and the step after it are kept for the same reason.
    const bool keepsOdd = (channel.base == 0 && delta == 1) ||
                          (isSigned(type) && (value == channel.middle || value == channel.middle + step));
    if (step >= 2 && offset % step == 0 && delta % 2 == 1 && !keepsOdd) --delta;
    return value == channel.top ? channel.topDelta() : std::min(delta, channel.topDelta());
}

bool isSpecialFloat(const Channel& channel, int64_t value) {
    // Infinities and NaNs have every exponent bit set, and the middle is negative zero. At other
    // widths the mask is 0, the first test holds for any value, and a float dquad always falls
    // back.
    const int64_t exponent = channel.bits == 32 ? 0x7F800000 : channel.bits == 16 ? 0x7C00 : 0;
    return (value & exponent) == exponent || value == channel.middle;
}

// Empty when the deltas do not fit their slots.
Bytes writeDquad(const Channels& channels, unsigned dquadBits) {
    Bits bits;
    for (const Channel& channel : channels)
        bits.put(std::max(channel.mode - channel.codeOffset(), 0), channel.codeBits());
    for (const Channel& channel : channels) {
        if (!channel.hasEscapes() || channel.mode > channel.codeOffset()) continue;
        bits.put(channel.bits == 12 ? channel.mode : channel.mode == 0 ? channel.minimum != 0 : channel.mode + 1, 2);
    }
    for (const Channel& channel : channels) {
        if (channel.hasBase()) bits.put(channel.base >> (channel.bits - channel.baseBits), channel.baseBits);
    }
    for (const Channel& channel : channels) bits.put(channel.anchor, channel.deltaBits ? 3 : 0);
    // In a 32-bit dquad, an 8-bit channel in mode 2 with a full base has used 3 + 2 + 8 + 3 = 16
    // bits here. The other 16 make seven slots of 2, and the 2 left over go in front, so that the
    // last slot ends with the dquad.
    const unsigned slotBits = (dquadBits - bits.position) / 7;
    bits.put(0, (dquadBits - bits.position) % 7);
    for (unsigned slot = 0; slot < 7; ++slot) {
        const unsigned end = bits.position + slotBits;
        for (const Channel& channel : channels) bits.put(channel.deltas[slot], channel.deltaBits);
        if (bits.position > end) return {};
        bits.put(0, end - bits.position);
    }
    return bits.bytes();
}

// The header is 1 for a fallback dquad.
Subblock encodeRegion(const CodecInstance& instance, const Grid& grid, Extent extent, unsigned region, Type type) {
    const LossyFormat& lossy = instance.info().lossyFormat(instance.footprint);
    Channels channels = channelsOf(instance.info());
    std::array<bool, 8> valid;
    for (unsigned k = 0; k < 8; ++k) valid[k] = isInside(scanPosition(8 * region + k), extent);

    bool fallsBack = !valid[0];
    for (unsigned c = 0; c < channels.size(); ++c) {
        for (unsigned k = 0; k < 8; ++k) {
            int64_t& value = channels[c].values[k];
            // Flipping the sign bit puts signed values in unsigned order. The two lowest signed
            // normalized codes, 0x80 and 0x81 at 8 bits, both mean -1, so they are merged into
            // one.
            value = at(grid, scanPosition(8 * region + k))[c] ^ (isSigned(type) ? channels[c].middle : 0);
            if (type == Type::SignedNormalized && value == 1) value = 0;
            fallsBack |= type == Type::Float && valid[k] && isSpecialFloat(channels[c], value);
        }
        chooseMode(channels[c], valid, instance, type);
    }
    deriveWidths(channels, instance.footprint);
    fallsBack |= starvesAlpha(channels);

    for (unsigned c = 0; c < channels.size(); ++c) {
        Channel& channel = channels[c];
        fallsBack |= channel.step() > 1 << lossy.fallbackDrop[c];
        // Cutting low bits never raises the base above the minimum, so the offsets in quantize are
        // not negative.
        channel.base = channel.minimum >> (channel.bits - channel.baseBits) << (channel.bits - channel.baseBits);
        for (int k = 0; k < 8; ++k) {
            if (k != channel.anchor)
                channel.deltas.push_back(valid[k] ? quantize(channel, channel.values[k], type) : 0);
        }
    }
    if (const Bytes dquad = writeDquad(channels, 2 * lossy.bytes); !fallsBack && !dquad.empty()) return {0, dquad};

    Bits bits;
    for (unsigned k = 0; k < 8; ++k) {
        for (unsigned c = 0; c < channels.size(); ++c) {
            const unsigned drop = lossy.fallbackDrop[c];
            bits.put(valid[k] ? channels[c].values[k] >> drop : 0, channels[c].bits - drop);
        }
    }
    return {1, bits.bytes(lossy.bytes / 4)};
}

// A code decodes near the centre of the values it covers, odd codes one lower: at 10 bits with a
// drop of 4, code 1 gives 16 + 8 - 1 = 23 and code 2 gives 40. The lowest code, the top and signed
// zero come out exact, and floats just have their low bits cleared.
int64_t fallbackValue(const Channel& channel, int64_t code, unsigned drop, Type type) {
    int64_t value = code << drop;
    if (code != 0 && drop != 0 && type != Type::Float && !(isSigned(type) && value == channel.middle)) {
        value = code == channel.top >> drop ? channel.top : value + (1 << (drop - 1)) - code % 2;
    }
    return isSigned(type) ? value ^ channel.middle : value;
}

int64_t dquadValue(const Channel& channel, int k, Type type) {
    const int64_t base = channel.base, step = channel.step();
    int64_t value = base, delta = 0;
    const bool isAnchor = channel.deltaBits != 0 && k == channel.anchor;
    if (isAnchor) {
        // The anchor lies less than one quantum of the base above it, so its correction is capped
        // at half of that: a base of 512 cut by 4 bits gives 520 even when the step is 64.
        if (base != 0) value += std::min(step / 2, (int64_t{1} << (channel.bits - channel.baseBits)) / 2);
    } else if (channel.deltaBits != 0) {
        delta = channel.deltas[k - (k > channel.anchor)];
        const bool saturates = base + channel.range() > channel.top && delta == channel.topDelta();
        if (delta != 0 || base != 0) value += saturates ? channel.top : delta * step + step / 2;
    }
    if (type == Type::Float && channel.bits >= 16) {
        // A range can run on into infinities and NaNs. At 16 bits, 0x7C00 to 0x7DFF become 0x7BFF,
        // the largest finite value, and likewise for negative values; 0x7E00 to 0x7FFF become
        // negative zero.
        const int shift = channel.bits == 16 ? 9 : 22;
        const int64_t infinity = channel.bits == 16 ? 0x7C00 : 0x7F800000;
        const int64_t head = value >> shift << shift;
        if (head == infinity || head == infinity + channel.middle) value = head - 1;
        if (head == infinity + (1 << shift)) value = channel.middle;
    }
    value = std::min(value, channel.top);
    if (!isSigned(type)) return value;
    // The step that contains the middle decodes to exactly zero and not to its centre.
    const bool isZero =
        isAnchor ? base == channel.middle : base <= channel.middle && delta == (channel.middle - base) / step;
    return isZero ? 0 : value ^ channel.middle;
}

void readDquad(Bits bits, unsigned dquadBits, ZVKTextureFootprint footprint, Channels& channels) {
    for (Channel& channel : channels) channel.mode = bits.get(channel.codeBits());
    for (Channel& channel : channels) {
        if (!channel.hasEscapes() || channel.mode != 0) {
            channel.mode += channel.codeOffset();
            continue;
        }
        const int escape = bits.get(2);
        channel.mode = channel.bits == 12 ? escape : std::max(escape - 1, 0);
        if (channel.bits != 12 && escape == 1) channel.base = channel.top;
    }
    deriveWidths(channels, footprint);
    if (starvesAlpha(channels)) {
        // With no widths left, bases read as 0 and nothing more is taken from the dquad. A base
        // that the escape has set to the top stays.
        for (Channel& channel : channels) channel.baseBits = channel.deltaBits = 0;
    }
    for (Channel& channel : channels) {
        if (channel.hasBase()) channel.base = bits.get(channel.baseBits) << (channel.bits - channel.baseBits);
    }
    for (Channel& channel : channels) channel.anchor = bits.get(channel.deltaBits ? 3 : 0);
    const unsigned slotBits = (dquadBits - bits.position) / 7;
    for (unsigned slot = 0; slot < 7; ++slot) {
        // Slots are counted back from the end, which skips the padding in front of them and the
        // unused bits behind each slot's deltas.
        bits.position = dquadBits - (7 - slot) * slotBits;
        for (Channel& channel : channels) channel.deltas.push_back(bits.get(channel.deltaBits));
    }
}

}  // namespace

Subblock encodeLossy(const CodecInstance& instance, const Grid& grid, Extent extent, Type type) {
    Subblock subblock{0xF0};
    for (unsigned region = 0; region < 4; ++region) {
        const Subblock dquad = encodeRegion(instance, grid, extent, region, type);
        subblock.header |= dquad.header << region;
        subblock.data.insert(subblock.data.end(), dquad.data.begin(), dquad.data.end());
    }
    return subblock;
}

Grid decodeLossy(const CodecInstance& instance, uint8_t header, const Bytes& data, Type type) {
    const LossyFormat& lossy = instance.info().lossyFormat(instance.footprint);
    const unsigned size = lossy.bytes / 4;
    Grid grid{};
    for (unsigned region = 0; region < 4; ++region) {
        Bits bits({&data[region * size], &data[region * size] + size});
        Channels channels = channelsOf(instance.info());
        const bool isFallback = header >> region & 1;
        if (!isFallback) readDquad(bits, 8 * size, instance.footprint, channels);
        for (unsigned k = 0; k < 8; ++k) {
            for (unsigned c = 0; c < channels.size(); ++c) {
                const unsigned drop = lossy.fallbackDrop[c];
                // Fallback values are read as the loops reach them, so samples outside and
                // channels inside must match the order in encodeRegion.
                at(grid, scanPosition(8 * region + k))[c] =
                    isFallback ? fallbackValue(channels[c], bits.get(channels[c].bits - drop), drop, type)
                               : dquadValue(channels[c], k, type);
            }
        }
    }
    return grid;
}

}  // namespace ZVK::OrvaneCompressionGen2::Plain
