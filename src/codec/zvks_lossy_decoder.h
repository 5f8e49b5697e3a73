// Rebuilds a lossy subblock. Every bit pattern is valid.
//
// A fallback dquad is rebuilt by the same steps as the others: it is a dquad with base 0 and no anchor.
#pragma once

#include "codec/zvks_bit_stream.h"
#include "codec/zvks_dquad_modes.h"

namespace ZVK::OrvaneCompressionGen2 {

// Decodes the four regions together after describing each on its own. decode first walks the
// regions, each at a fixed distance from the last, and records for every channel its base, anchor,
// delta width and scale, along with where the region's delta slots lie. rebuild then reads the
// deltas of all regions at once and turns them into values plane by plane. The records are the
// only link between the two stages, so every region must be described before rebuild runs.
template <PixelFormat kFormat>
class LossyDecoder {
    using L = Layout<kFormat>;
    using Lanes = typename L::Lanes;
    using Cell = typename L::Cell;
    using Grid = typename L::Grid;
    using Plan = DQuadPlan<kFormat>;
    static constexpr const PixelFormatInfo& kInfo = L::kInfo;

public:
    // Bit r of `fallbackMask` is set when region r is a fallback dquad.
    static Grid decode(const uint8_t* data, unsigned fallbackMask, ZVKTextureFootprint footprint,
                       eZVKTextureFormatComponentType type) {
        LossyDecoder decoder(footprint, type);
        for (unsigned r = 0; r < kRegions; ++r) {
            BitReader stream(data, r * Plan::dquadBits(footprint));
            if (fallbackMask >> r & 1) {
                decoder.describeFallback(stream, r);
            } else {
                decoder.readLeadingFields(stream, r);
            }
        }
        // Spreads each region's bit over all its lanes: a mask of 5 selects regions 0 and 2. The
        // new reader starts at the beginning of the data because the recorded slot positions count
        // from there.
        return decoder.rebuild(BitReader(data), Lanes((Words{1, 2, 4, 8} & fallbackMask) != 0));
    }

private:
    // One past the last sample, so insertAnchor finds no sample to replace or to shift.
    static constexpr unsigned kNoAnchor = kRegionSamples;

    LossyDecoder(ZVKTextureFootprint footprint, eZVKTextureFormatComponentType type)
        : _footprint(footprint), _type(type) {}

    bool isFloat() const { return _type == eZVKTextureFormatComponentType::Float; }

    static void set(Cell& cell, unsigned channel, unsigned region, uint32_t value) {
        cell[L::planeOf(channel)][L::laneOf(channel, region)] = value;
    }

    void describeFallback(const BitReader& stream, unsigned region) {
        const PerChannel& drop = kInfo.lossyFormat(_footprint).fallbackDrop;
        unsigned slotBits = 0;
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned keptBits = kInfo.compBits[c] - drop[c];
            describeChannel(c, region, {.baseBits = 0, .deltaBits = keptBits, .rangeBits = kInfo.compBits[c]}, 0,
                            kNoAnchor);
            slotBits += keptBits;
        }
        // Nothing has been read from the stream: a fallback region has no leading fields, and its
        // slots begin at its first bit.
        _firstSlot[region] = stream.position();
        _slotBits[region] = slotBits;
    }

    void readLeadingFields(BitReader& stream, unsigned region) {
        std::array<unsigned, L::kChannels> codes;
        for (unsigned c = 0; c < L::kChannels; ++c) codes[c] = stream.read(Plan::kFormats[c]->codeBits);

        typename Plan::Modes modes;
        std::array<uint32_t, L::kChannels> bases;
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const DQuadFormat& format = *Plan::kFormats[c];
            // Only code 0 of a format with escaped modes is followed by an escape. The escapes
            // come after the codes of all channels.
            const unsigned escape = stream.read(format.escapedModes != 0 && codes[c] == 0 ? kEscapeBits : 0);
            const ModeData data = getDquadModeData(format, {codes[c], escape});
            modes[c] = data.mode;
            bases[c] = data.constant;
        }

        // Needs the modes of all channels, because the plan shares the region's bits among them.
        Plan plan(modes, _footprint);
        if (plan.starvesTwoBitChannel()) [[unlikely]] {
            reportInvalidTwoBitRegion(modes.back(), plan.shares.back() + plan.gains.back(), plan.shares.back());
            // With neither base bits nor deltas left, each channel of the region decodes to a
            // single value.
            for (auto& channel : plan.channels) channel.baseBits = channel.deltaBits = 0;
        }

        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned baseBits = plan.channels[c].baseBits;
            // The stored bits are the top ones of the base: with 5 of 8 bits stored, 22 becomes
            // 176.
            bases[c] |= stream.read(baseBits) << (kInfo.compBits[c] - baseBits);
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const typename Plan::Channel& channel = plan.channels[c];
            const unsigned anchor = stream.read(channel.anchorBits());
            // Without deltas all samples of the channel are alike, so the index is read but has no
            // effect.
            describeChannel(c, region, channel, bases[c], channel.deltaBits != 0 ? anchor : kNoAnchor);
        }
        _firstSlot[region] = stream.position() + plan.gapBits;
        _slotBits[region] = plan.slotBits;
    }

    void describeChannel(unsigned c, unsigned region, typename Plan::Channel channel, uint32_t base, unsigned anchor) {
        set(_base, c, region, base);
        set(_anchor, c, region, anchor);
        set(_deltaBits, c, region, channel.deltaBits);
        set(_stepBits, c, region, channel.stepBits());
        set(_rangeMask, c, region, lowBits(channel.rangeBits));
        set(_baseDropMask, c, region, lowBits(kInfo.compBits[c] - channel.baseBits));
    }

    Grid rebuild(const BitReader& stream, Lanes isFallback) const {
        const Slots<kFormat> slots(_deltaBits, _stepBits);
        Grid grid = slots.read(stream, _firstSlot, _slotBits);
        // Holds only for planned regions. In a fallback region the slot is exactly the sum of its
        // fields.
        if (anyBitSet(slots.bits() > _slotBits)) [[unlikely]]
            dropFieldsPastTheEnd(grid);
        for (unsigned p = 0; p < L::kPlanes; ++p) grid[p] = rebuildPlane(grid[p], p, slots.laneMasks(p), isFallback);
        return grid;
    }

    // Where the deltas are wider than their slots, a field of the last slot that leaves the dquad reads as 0.
    void dropFieldsPastTheEnd(Grid& deltas) const {
        for (unsigned r = 0; r < kRegions; ++r) {
            unsigned end = 0;
            for (unsigned c = 0; c < L::kChannels; ++c) {
                end += _deltaBits[L::planeOf(c)][L::laneOf(c, r)];
                // Drops the whole field, not just the part outside. With 10-bit slots and three
                // 4-bit deltas the fields end at 4, 8 and 12, so only the third is cleared.
                // Earlier slots keep theirs, which overlap the slot that follows.
                if (end > _slotBits[r]) deltas[L::planeOf(c)][kDeltaSlots - 1][L::laneOf(c, r)] = 0;
            }
        }
    }

    // The deltas come at the scale of the values, and `topDelta` is the largest. Each stands for the middle of its
    // step, except that 0, the largest value and signed zero come back exactly.
    Samples<Lanes> rebuildPlane(const Samples<Lanes>& deltas, unsigned plane, Lanes topDelta, Lanes isFallback) const {
        const Lanes base = _base[plane];
        const Lanes baseIsZero = Lanes(base == 0);
        // The most that can be added to the base before it passes the channel's largest value.
        const Lanes headroom = L::largestValues(plane) - base;
        // The lowest bit of the largest delta is the distance between deltas: a largest delta of
        // 60 means steps of 4, rounded up by 2.
        const Lanes step = lowestBit(topDelta);

        // Fallback floats keep their top bits and nothing else.
        const Lanes isRounded = Lanes(topDelta != 0) & ~(isFloat() ? isFallback : Lanes{});
        const Lanes halfStep = (step >> 1) & isRounded;
        // Where the range reaches the largest value, the top delta gets an offset of all ones,
        // which the limit to the headroom turns into exactly that value.
        const Lanes reachesTop = Lanes(_rangeMask[plane] >= headroom) & isRounded;
        // Odd fallback values round one lower, so that the values lie symmetrically in the range.
        const Lanes oddBit = step & isFallback & Lanes(halfStep != 0);

        const Lanes zero = L::signBits(plane);
        // Without deltas the whole range counts as one step.
        const Lanes stepMask = select(topDelta == 0, _rangeMask[plane], step - 1);
        // The delta whose step contains signed zero. With zero at 128, a base of 113 and steps of
        // 4 this is 12, which covers 125 to 128. If the range ends below zero, no delta matches.
        const Lanes zeroDelta = (zero - base) & ~stepMask;
        const Lanes coversZero = Lanes(base <= zero);

        Samples<Lanes> values;
        for (unsigned k = 0; k < kRegionSamples; ++k) {
            const Lanes delta = deltas[k];
            Lanes offset = delta + halfStep + Lanes((delta & oddBit) != 0);
            offset &= ~(Lanes(delta == 0) & baseIsZero);
            offset |= Lanes(delta == topDelta) & reachesTop;
            values[k] = base + lesser(offset, headroom);
            // Signed values are computed with the sign bit flipped, so that they sort as unsigned
            // numbers. This flips it back.
            if (isSigned(_type)) values[k] = (values[k] ^ zero) & ~(Lanes(delta == zeroDelta) & coversZero);
        }

        // The anchor is known only down to the lowest stored bit of the base. It moves up by half
        // of what the base dropped or by half a step, whichever is less, and a base of 0 stays 0.
        Lanes anchorValue = base + (lesser(halfStep, highestBit(_baseDropMask[plane])) & ~baseIsZero);
        if (isSigned(_type)) anchorValue = (anchorValue ^ zero) & Lanes(base != zero);

        insertAnchor(values, _anchor[plane], anchorValue);
        // Follows the insertion so that the anchor is covered too.
        if (isFloat()) keepFinite(values, ~isFallback);
        return values;
    }

    static void insertAnchor(Samples<Lanes>& values, Lanes anchor, Lanes anchorValue) {
        // Runs downwards so that values[k - 1] is still unshifted when it is read. With anchor 2,
        // samples 3 to 7 take the values of 2 to 6, and 0 and 1 stay. The value read for sample 7
        // is lost with any anchor up to 7.
        for (unsigned k = kRegionSamples; k-- > 0;) {
            const Lanes index = everyLane<Lanes>(k);
            if (k > 0) values[k] = select(asSigned(index) > asSigned(anchor), values[k - 1], values[k]);
            values[k] = select(index == anchor, anchorValue, values[k]);
        }
    }

    // A value that was rounded past the largest finite float goes back to it, and one just short of -0 goes on to -0.
    static void keepFinite(Samples<Lanes>& values, Lanes where) {
        constexpr uint32_t kInfinity = floatExponentMask(kInfo.compBits[0]);
        if constexpr (kInfinity != 0) {
            constexpr uint32_t kSignBit = 1u << (kInfo.compBits[0] - 1);
            constexpr uint32_t kQuietNaN = kInfinity | kInfinity >> 1;
            const Lanes sign = everyLane<Lanes>(kSignBit);
            for (Lanes& value : values) {
                const Lanes top = value & everyLane<Lanes>(kSignBit | kQuietNaN);
                const Lanes overflows = Lanes((top & ~sign) == everyLane<Lanes>(kInfinity)) & where;
                const Lanes nearsNegativeZero = Lanes(top == everyLane<Lanes>(kQuietNaN)) & where;
                // For a 16-bit float, 0x7C00 to 0x7DFF become 0x7BFF, the largest finite value,
                // and likewise with the sign set. 0x7E00 to 0x7FFF become 0x8000, which is -0.
                value = select(overflows, top - 1, select(nearsNegativeZero, sign, value));
            }
        }
    }

    ZVKTextureFootprint _footprint;
    eZVKTextureFormatComponentType _type;
    Cell _base{}, _anchor{}, _deltaBits{}, _stepBits{};
    Cell _rangeMask{}, _baseDropMask{};
    // These have no initial value. Both describeFallback and readLeadingFields must set them for
    // their region.
    Words _firstSlot, _slotBits;
};

}  // namespace ZVK::OrvaneCompressionGen2
