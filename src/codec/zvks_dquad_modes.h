// The modes of the lossy coding, and the field widths that follow from them.
//
// A dquad is one region of a lossy subblock. Each of its channels has a mode, a base, an anchor (the sample that the
// base stands for) and seven quantised deltas. Channels that vary little hand spare bits to those that vary much.
#pragma once

#include "codec/zvks_pixel_layouts.h"
#include "codec/zvks_subblock_geometry.h"

namespace ZVK::OrvaneCompressionGen2 {

inline constexpr unsigned kDeltaSlots = kRegionSamples - 1;
inline constexpr unsigned kAnchorBits = 3;
inline constexpr unsigned kEscapeBits = 2;

struct DQuadParams {
    uint8_t rangeBits;  // the mode covers 2^rangeBits values from the base up
    uint8_t baseBits, deltaBits;
    int8_t share;       // spare bits; negative for a mode that wants some
    int8_t shareLimit;  // how many of them it can give away without losing a delta bit
    bool keepBase;      // the base keeps its width when a delta bit goes
};

// The modes of all channels of one width.
struct DQuadFormat {
    uint8_t channelBits;
    uint8_t codeBits;
    uint8_t escapedModes;  // so many modes have code 0, and an escape field that tells them apart
    bool onesHaveEscape;   // mode 0, which stores no base when it is escaped, also serves a channel of all ones
    uint8_t transition;    // the first mode with the shortest base
    uint8_t maxMode;
    std::array<uint8_t, 3> extraBits;  // for base and deltas, at footprints 1 to 3
    std::array<DQuadParams, 16> modes;

    constexpr bool storesBase(unsigned mode) const { return mode != 0 || escapedModes == 0; }
    constexpr unsigned extraBitsAt(ZVKTextureFootprint footprint) const {
        return extraBits[toUnderlying(footprint) - 1];
    }
};

// clang-format off
inline constexpr DQuadFormat kDQuadParamTable[] = {
    {.channelBits = 8, .codeBits = 3, .escapedModes = 3, .onesHaveEscape = true, .transition = 6, .maxMode = 9,
     .extraBits = {2, 1, 0},
     .modes = {{{0, 8, 0, 3, 3, true}, {0, 8, 0, 2, 2, true}, {1, 8, 1, 1, 1, true}, {2, 8, 2, 1, 0, true},
                {3, 8, 2, 1, 0, true}, {4, 8, 2, 0}, {5, 5, 3, -1}, {6, 5, 3, -2}, {7, 5, 3, -3}, {8, 5, 3, -4}}}},

    {.channelBits = 10, .codeBits = 3, .escapedModes = 3, .onesHaveEscape = true, .transition = 6, .maxMode = 9,
     .extraBits = {3, 1, 0},
     .modes = {{{0, 10, 0, 4, 4, true}, {0, 10, 0, 3, 3, true}, {3, 10, 3, 1, 0, true}, {4, 10, 3, 1, 0, true},
                {5, 10, 3, 1, 0, true}, {6, 10, 3, 0}, {7, 6, 4, -1}, {8, 6, 4, -2}, {9, 6, 4, -3}, {10, 6, 4, -4}}}},

    {.channelBits = 12, .codeBits = 3, .escapedModes = 4, .onesHaveEscape = false, .transition = 7, .maxMode = 10,
     .extraBits = {3, 2, 0},
     .modes = {{{0, 12, 0, 5, 5, true}, {0, 12, 0, 3, 3, true}, {4, 12, 4, 1}, {5, 12, 4, 1}, {6, 12, 4, 1},
                {7, 12, 4, 1}, {8, 12, 4, 0}, {9, 7, 5, -1}, {10, 7, 5, -2}, {11, 7, 5, -3}, {12, 7, 5, -4}}}},

    {.channelBits = 16, .codeBits = 4, .escapedModes = 0, .onesHaveEscape = false, .transition = 13, .maxMode = 15,
     .extraBits = {4, 2, 0},
     .modes = {{{1, 16, 1, 5, 4, true}, {2, 16, 2, 4, 3, true}, {3, 16, 3, 3, 2, true}, {4, 16, 4, 2, 1, true},
                {5, 16, 5, 1, 0, true}, {6, 15, 6, 1}, {7, 15, 6, 1}, {8, 15, 6, 1}, {9, 15, 6, 1}, {10, 15, 6, 0},
                {11, 15, 6, -1}, {12, 15, 6, -2}, {13, 15, 6, -3}, {14, 8, 7, -4}, {15, 8, 7, -5}, {16, 8, 7, -6}}}},

    {.channelBits = 32, .codeBits = 4, .escapedModes = 0, .onesHaveEscape = false, .transition = 13, .maxMode = 15,
     .extraBits = {8, 4, 0},
     .modes = {{{2, 32, 2, 10, 9, true}, {4, 32, 4, 8, 7, true}, {6, 32, 6, 6, 5, true}, {8, 32, 8, 5, 4, true},
                {10, 32, 10, 3, 2, true}, {12, 32, 12, 1, 0, true}, {14, 32, 12, 1, 0, true}, {16, 23, 14, 1},
                {18, 23, 14, 1}, {20, 23, 14, 0}, {22, 23, 14, -2}, {24, 23, 14, -4}, {26, 23, 14, -6},
                {28, 16, 15, -8}, {30, 16, 15, -10}, {32, 16, 15, -12}}}},

    {.channelBits = 2, .codeBits = 1, .escapedModes = 0, .onesHaveEscape = false, .transition = 2, .maxMode = 1,
     .extraBits = {0, 0, 0},
     .modes = {{{0, 2, 0, 1, 1, true}, {2, 2, 2, -2, 0, true}}}},
};
// clang-format on

constexpr const DQuadFormat& dquadFormat(unsigned channelBits) {
    return *std::ranges::find(kDQuadParamTable, channelBits, &DQuadFormat::channelBits);
}

// The lowest mode whose range covers a channel's values.
constexpr unsigned computeDquadMode(const DQuadFormat& format, uint32_t minimum, uint32_t maximum) {
    const int spanBits = std::bit_width(maximum - minimum);
    const bool endsAtTop = maximum == lowBits(format.channelBits);
    if (spanBits == 0) return format.escapedModes != 0 && minimum != 0 && !(endsAtTop && format.onesHaveEscape);
    switch (format.channelBits) {
        case 8: return spanBits + 1;
        case 10: return std::max(spanBits - 1, 2);
        case 12: return std::max(spanBits - 2, 2);
        case 16: return spanBits == 1 && endsAtTop ? 1 : spanBits - 1;
        case 32: return (spanBits - 1) / 2;
        default: return 1;
    }
}

// How a mode is stored.
struct ModeFields {
    unsigned code, escape;
};

constexpr ModeFields modeFields(const DQuadFormat& format, unsigned mode, bool allOnes) {
    if (format.escapedModes == 0) return {mode, 0};
    if (mode >= format.escapedModes) return {mode - format.escapedModes + 1, 0};
    return {0, mode + (format.onesHaveEscape && (mode > 0 || allOnes))};
}

struct ModeData {
    unsigned mode;
    uint32_t constant;  // the base of a mode that stores none
};

constexpr ModeData getDquadModeData(const DQuadFormat& format, ModeFields fields) {
    if (format.escapedModes == 0) return {fields.code, 0};
    if (fields.code != 0) return {fields.code + format.escapedModes - 1, 0};
    if (!format.onesHaveEscape) return {fields.escape, 0};
    return {fields.escape - (fields.escape != 0), fields.escape == 1 ? low32(lowBits(format.channelBits)) : 0};
}

// Sharing between two channels: the one in the lower mode gives what it can spare. Returns each channel's gain.
constexpr std::array<int, 2> deriveLossyDQuadBitSharing(const std::array<int, 2>& modes,
                                                        const std::array<int, 2>& shares) {
    const int toSecond = modes[0] < modes[1] ? std::max(shares[0], 0) : 0;
    const int toFirst = modes[1] < modes[0] ? std::max(shares[1], 0) : 0;
    return {toFirst - toSecond, toSecond - toFirst};
}

// Four channels from the lowest mode to the highest. How ties fall is part of the format.
constexpr std::array<unsigned, 4> rankByMode(const std::array<int, 4>& modes) {
    unsigned lowest = modes[1] < modes[0];
    unsigned highest = 1 - lowest;
    for (unsigned c = 2; c < 4; ++c) {
        if (modes[c] < modes[lowest]) lowest = c;
        if (modes[c] > modes[highest]) highest = c;
    }
    unsigned one = highest < 2 ? highest + 1 : highest - 2;
    if (one == lowest) one = highest > 0 ? highest - 1 : 2;
    const unsigned other = 6 - lowest - highest - one;
    if (modes[one] > modes[other]) return {lowest, other, one, highest};
    return {lowest, one, other, highest};
}

// The gains of four channels that are given in rank order.
constexpr std::array<int, 4> shareAmongRanked(const std::array<int, 4>& mode, const std::array<int, 4>& share) {
    // One nearly constant channel feeds the three others, when those are alike.
    if (mode[0] < 2 && mode[3] - mode[1] < 2) return {-share[0], share[0] / 3, (share[0] + 1) / 3, (share[0] + 2) / 3};

    // The lower two feed the upper two, when those are alike.
    if (mode[0] < 2 && mode[3] - mode[2] < 2) {
        const int second = std::max(share[1], 0);
        const int pool = share[0] + second;
        return {-share[0], -second, pool / 2, (pool + 1) / 2};
    }

    // Three quiet channels feed the busy one; the third keeps its bits when the first two give plenty.
    const int lowerTwo = share[0] + share[1];
    const int spread = mode[2] - mode[0];
    if (share[2] > 0 && ((spread < 2 && share[3] < 0) || (spread == 2 && share[3] < -1))) {
        const int third = lowerTwo >= 6 ? 0 : share[2];
        return {-share[0], -share[1], -third, lowerTwo + third};
    }

    // The lower two feed the busy one, when the third needs nothing.
    if (mode[0] != 0 && share[0] >= 1 && share[1] >= 1 && share[2] >= 0 && share[3] < -1) {
        return {-share[0], -share[1], 0, lowerTwo};
    }

    const auto outer = deriveLossyDQuadBitSharing(std::array{mode[0], mode[3]}, std::array{share[0], share[3]});
    const auto inner = deriveLossyDQuadBitSharing(std::array{mode[1], mode[2]}, std::array{share[1], share[2]});
    return {outer[0], inner[0], inner[1], outer[1]};
}

constexpr std::array<int, 4> deriveLossyDQuadBitSharing(const std::array<int, 4>& modes,
                                                        const std::array<int, 4>& shares) {
    const std::array<unsigned, 4> rank = rankByMode(modes);
    const auto ranked = [&](const std::array<int, 4>& values) {
        return std::array{values[rank[0]], values[rank[1]], values[rank[2]], values[rank[3]]};
    };
    const std::array<int, 4> rankedGains = shareAmongRanked(ranked(modes), ranked(shares));
    std::array<int, 4> gains{};
    for (unsigned i = 0; i < 4; ++i) gains[rank[i]] = rankedGains[i];
    return gains;
}

constexpr std::array<int, 1> deriveLossyDQuadBitSharing(const std::array<int, 1>&, const std::array<int, 1>&) {
    return {0};
}

// Says on standard error that a stored dquad gives its 2-bit channel too few bits.
void reportInvalidTwoBitRegion(int mode, int endLevel, int startLevel);

// The widths of a dquad's fields, which encoder and decoder both derive from its modes.
template <PixelFormat kFormat>
struct DQuadPlan {
    static constexpr const PixelFormatInfo& kInfo = pixelFormatInfo(kFormat);
    static constexpr unsigned kChannels = kInfo.channels();
    static constexpr bool kHasTwoBitChannel = kInfo.compBits[kChannels - 1] == 2;

    using Modes = std::array<unsigned, kChannels>;

    static constexpr std::array<const DQuadFormat*, kChannels> kFormats = [] {
        std::array<const DQuadFormat*, kChannels> formats{};
        for (unsigned c = 0; c < kChannels; ++c) formats[c] = &dquadFormat(kInfo.compBits[c]);
        return formats;
    }();

    struct Channel {
        unsigned baseBits;  // 0 when no base is stored
        unsigned deltaBits;
        unsigned rangeBits;

        // A delta counts in steps of 2^stepBits().
        unsigned stepBits() const { return rangeBits - std::min(rangeBits, deltaBits); }
        unsigned anchorBits() const { return deltaBits != 0 ? kAnchorBits : 0; }
    };

    std::array<Channel, kChannels> channels;
    unsigned gapBits, slotBits;  // what the leading fields leave is a gap and seven slots
    std::array<int, kChannels> shares, gains;

    DQuadPlan() = default;
    DQuadPlan(const Modes& modes, ZVKTextureFootprint footprint) {
        shareBits(modes);
        unsigned leadingBits = 0;
        for (unsigned c = 0; c < kChannels; ++c) {
            const DQuadFormat& format = *kFormats[c];
            channels[c] = channelWidths(format, modes[c], format.extraBitsAt(footprint), gains[c]);
            leadingBits += format.codeBits + (modes[c] < format.escapedModes ? kEscapeBits : 0);
            leadingBits += channels[c].baseBits + channels[c].anchorBits();
        }
        const unsigned rest = dquadBits(footprint) - leadingBits;
        slotBits = rest / kDeltaSlots;
        gapBits = rest % kDeltaSlots;
    }

    static constexpr unsigned dquadBits(ZVKTextureFootprint footprint) {
        return 8 * kInfo.lossyFormat(footprint).bytes / kRegions;
    }

    // False only for RG8 at footprint 2, whose dquads are too small for its extra bit.
    bool deltasFitSlots() const {
        unsigned bits = 0;
        for (const Channel& channel : channels) bits += channel.deltaBits;
        return bits <= slotBits;
    }

    // A 2-bit channel has no budget of its own for deltas: it must gain both bits from the others.
    bool starvesTwoBitChannel() const {
        return kHasTwoBitChannel && channels.back().rangeBits != 0 && gains.back() < 2;
    }

private:
    void shareBits(const Modes& modes) {
        std::array<int, kChannels> sharingModes;
        for (unsigned c = 0; c < kChannels; ++c) {
            // The 2-bit channel takes part as a channel like the others, that either needs nothing or three bits.
            const bool isTwoBit = kInfo.compBits[c] == 2;
            sharingModes[c] = !isTwoBit ? modes[c] : modes[c] == 0 ? 5 : 8;
            shares[c] = kFormats[isTwoBit ? 0 : c]->modes[sharingModes[c]].share;
        }
        gains = deriveLossyDQuadBitSharing(sharingModes, shares);
    }

    static Channel channelWidths(const DQuadFormat& format, unsigned mode, unsigned extraBits, int gain) {
        const DQuadParams& params = format.modes[mode];
        const unsigned added = extraBits + std::max(gain, 0);
        const bool losesBit = -gain > params.shareLimit;
        const unsigned baseBits = params.baseBits + added - (losesBit && !params.keepBase);
        const unsigned deltaBits = params.deltaBits + added - losesBit;
        return {.baseBits = format.storesBase(mode) ? std::min<unsigned>(baseBits, format.channelBits) : 0,
                .deltaBits = params.deltaBits != 0 ? std::min<unsigned>(deltaBits, format.channelBits) : 0,
                .rangeBits = params.rangeBits};
    }
};

// The lossy coding works on unsigned numbers. Signed channels are offset by half their range, and floats are taken as
// their bit patterns.
constexpr bool isSigned(eZVKTextureFormatComponentType type) {
    return type == eZVKTextureFormatComponentType::SignedNormalized ||
           type == eZVKTextureFormatComponentType::SignedInteger;
}

// The exponent field of a float channel; 0 for widths that have no float form of their own.
constexpr uint32_t floatExponentMask(unsigned channelBits) {
    return channelBits == 32 ? 0x7F800000 : channelBits == 16 ? 0x7C00 : 0;
}

}  // namespace ZVK::OrvaneCompressionGen2
