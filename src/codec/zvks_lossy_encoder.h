// Writes a lossy subblock. There is no search: each channel's mode follows from its extremes.
//
// A fallback dquad, which keeps the top bits of all eight samples, is quantised by the same steps as the others: it is
// a dquad with base 0 and no anchor.
#pragma once

#include "codec/zvks_bit_stream.h"
#include "codec/zvks_dquad_modes.h"

namespace ZVK::OrvaneCompressionGen2 {

// The constructor makes all the decisions: it converts the samples, finds each channel's extremes
// in each region and plans every region. write() then only reads that state, so it is const and
// can be repeated. Vectors hold the regions side by side, so findExtremes() and quantize() treat
// all regions of a plane in one pass, while planRegion() works on one region at a time.
template <PixelFormat kFormat>
class LossyEncoder {
    using L = Layout<kFormat>;
    using Lanes = typename L::Lanes;
    using Cell = typename L::Cell;
    using Grid = typename L::Grid;
    using Plan = DQuadPlan<kFormat>;
    static constexpr const PixelFormatInfo& kInfo = L::kInfo;

public:
    // The order matters: findExtremes() reads the values of its plane, the float test reads those
    // of all planes, and planRegion() reads the extremes.
    LossyEncoder(const Grid& grid, Extent extent, ZVKTextureFootprint footprint, eZVKTextureFormatComponentType type)
        : _footprint(footprint), _type(type), _valid(validSamples(extent)) {
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            // A sample outside the extent becomes 0, which cannot raise a maximum and matches
            // neither of the tests for special floats.
            for (unsigned k = 0; k < kRegionSamples; ++k) _values[p][k] = toUnsigned(grid[p][k], p) & valid(k);
            findExtremes(p);
        }
        // The running minimum and the anchor start from sample 0, so a region without a valid
        // sample 0 has no usable extremes and must fall back.
        const Words unfit = ~_valid[0] | regionsWithSpecialFloats();
        for (unsigned r = 0; r < kRegions; ++r) planRegion(r, unfit[r] != 0);
    }

    // Bit r is set when region r is a fallback dquad.
    unsigned fallbackMask() const { return _fallbackMask; }

    // Quantises all regions together, then writes them one after another. A fallback region gets
    // no mark in the stream, so a reader needs fallbackMask() as well.
    void write(BitWriter& stream) const {
        const Slots<kFormat> slots(_deltaBits, _stepBits);
        Grid deltas;
        for (unsigned p = 0; p < L::kPlanes; ++p)
            deltas[p] = withoutAnchor(quantize(p, slots.laneMasks(p)), _anchor[p]);
        const auto packed = slots.pack(deltas);

        for (unsigned r = 0; r < kRegions; ++r) {
            const unsigned fieldBits = slots.bits()[r];
            if (_fallbackMask >> r & 1) {
                for (unsigned k = 0; k < kRegionSamples; ++k) slots.write(stream, packed, r, k);
                // The kept bits need not fill the dquad. Zeros take up the rest, so that the next
                // region starts at its own place.
                stream.writeZeros(Plan::dquadBits(_footprint) - kRegionSamples * fieldBits);
                continue;
            }
            writeLeadingFields(stream, r);
            for (unsigned k = 0; k < kDeltaSlots; ++k) {
                slots.write(stream, packed, r, k);
                // This difference cannot go below zero, because planRegion() turns a region whose
                // deltas do not fit their slots into a fallback.
                stream.writeZeros(_plans[r].slotBits - fieldBits);
            }
        }
    }

private:
    Lanes valid(unsigned sample) const { return Lanes(_valid[sample]); }

    Lanes toUnsigned(Lanes value, unsigned plane) const {
        if (!isSigned(_type)) return value;
        // Flipping the sign bit makes unsigned order agree with signed order: in 8 bits, -128
        // becomes 0, -127 becomes 1 and 0 becomes 128.
        value ^= L::signBits(plane);
        // Both codes of -1.0 become the lowest value.
        if (_type == eZVKTextureFormatComponentType::SignedNormalized) value &= Lanes(value != 1);
        return value;
    }

    void findExtremes(unsigned plane) {
        const Samples<Lanes>& values = _values[plane];
        Lanes minimum = values[0], maximum = values[0], anchor{};
        for (unsigned k = 1; k < kRegionSamples; ++k) {
            // An invalid sample counts as all ones here, since its stored 0 would otherwise win as
            // the minimum.
            const Lanes lower = lesser(minimum, values[k] | ~valid(k));
            // The anchor moves only when the minimum strictly falls, so among equal samples the
            // first one wins: 5, 3, 3, 7 gives anchor 1.
            anchor = select(lower == minimum, anchor, everyLane<Lanes>(k));
            minimum = lower;
            maximum = greater(maximum, values[k]);
        }
        _minimum[plane] = minimum;
        _maximum[plane] = maximum;
        _anchor[plane] = anchor;
    }

    // Quantising would turn -0, infinities and NaNs into other classes of number.
    Words regionsWithSpecialFloats() const {
        if (_type != eZVKTextureFormatComponentType::Float) return Words{};
        constexpr uint32_t kExponent = floatExponentMask(kInfo.compBits[0]);
        // Without an exponent mask for this channel width the test below cannot be made, so every
        // region falls back.
        if constexpr (kExponent == 0) return ~Words{};

        const Lanes exponent = everyLane<Lanes>(kExponent);
        const Lanes negativeZero = everyLane<Lanes>(1u << (kInfo.compBits[0] - 1));
        Words special{};
        for (const Samples<Lanes>& values : _values) {
            // All exponent bits set means an infinity or a NaN. One such lane makes its region's
            // word nonzero, which is all that the constructor checks.
            for (Lanes value : values) special |= Words(((value & exponent) == exponent) | (value == negativeZero));
        }
        return special;
    }

    static uint32_t at(const Cell& cell, unsigned channel, unsigned region) {
        return cell[L::planeOf(channel)][L::laneOf(channel, region)];
    }
    static void set(Cell& cell, unsigned channel, unsigned region, uint32_t value) {
        cell[L::planeOf(channel)][L::laneOf(channel, region)] = value;
    }

    // Takes the next mode when the low bits that the base drops push the span out of its power of two.
    unsigned chooseMode(const DQuadFormat& format, uint32_t minimum, uint32_t maximum) const {
        const unsigned mode = computeDquadMode(format, minimum, maximum);
        const DQuadParams& params = format.modes[mode];
        // Where zero lies after toUnsigned() has flipped the sign bit.
        const uint32_t zero = 1u << (format.channelBits - 1);
        const bool straddlesZero = isSigned(_type) && minimum < zero && maximum >= zero && !params.keepBase;
        if (mode < format.transition && !straddlesZero) return mode;

        // With several channels, a straddling one allows for the base bit that sharing may take.
        const unsigned baseBits =
            params.baseBits + format.extraBitsAt(_footprint) - (straddlesZero && L::kChannels > 1);
        // These are the bits of the minimum that the base cannot hold. The inner limit keeps the
        // subtraction from wrapping when the base is at least as wide as the channel.
        const uint32_t dropped =
            minimum & lowBits(format.channelBits - std::min<unsigned>(baseBits, format.channelBits));
        const uint32_t tolerated = straddlesZero ? 0 : 2;
        const uint32_t span = maximum - minimum;
        // Deltas count from the shortened base, so they must reach span + dropped. Take 8 bits
        // with 4 base bits, minimum 26 and maximum 32: the span 6 needs 3 bits, dropped is 10, and
        // 6 + 10 - 2 = 14 needs 4, so the next mode is taken.
        const bool outgrows = dropped > tolerated && std::bit_width(span + dropped - tolerated) > std::bit_width(span);
        return std::min<unsigned>(mode + outgrows, format.maxMode);
    }

    void planRegion(unsigned region, bool mustFallBack) {
        typename Plan::Modes& modes = _modes[region];
        for (unsigned c = 0; c < L::kChannels; ++c) {
            modes[c] = chooseMode(*Plan::kFormats[c], at(_minimum, c, region), at(_maximum, c, region));
        }
        // The plan depends on the modes of all channels together, so it can only be made once each
        // channel has its mode.
        const Plan& plan = _plans[region] = Plan(modes, _footprint);
        const PerChannel& drop = kInfo.lossyFormat(_footprint).fallbackDrop;

        bool fallsBack = mustFallBack || plan.starvesTwoBitChannel() || !plan.deltasFitSlots();
        // A step coarser than the bits that a fallback drops would lose more than the fallback
        // does.
        for (unsigned c = 0; c < L::kChannels; ++c) fallsBack |= plan.channels[c].stepBits() > drop[c];
        _fallbackMask |= unsigned{fallsBack} << region;

        for (unsigned c = 0; c < L::kChannels; ++c) {
            const typename Plan::Channel& channel = plan.channels[c];
            // Clearing low bits only lowers the base, so no valid sample lies below it. A minimum
            // of 0xB7 with 5 base bits out of 8 gives 0xB0.
            const uint32_t base = at(_minimum, c, region) & ~lowBits(kInfo.compBits[c] - channel.baseBits);
            set(_base, c, region, fallsBack ? 0 : base);
            set(_deltaBits, c, region, fallsBack ? kInfo.compBits[c] - drop[c] : channel.deltaBits);
            set(_stepBits, c, region, fallsBack ? drop[c] : channel.stepBits());
        }
    }

    // Deltas stay at the scale of the values: the slots leave out the bits below the step. `topDelta` is the largest.
    Samples<Lanes> quantize(unsigned plane, Lanes topDelta) const {
        const Lanes base = _base[plane];
        const Lanes step = lowestBit(topDelta);
        const Lanes zero = L::signBits(plane);
        const Lanes hasTies = Lanes(step > 1) & ~fallbackRegions();

        Samples<Lanes> deltas;
        for (unsigned k = 0; k < kRegionSamples; ++k) {
            const Lanes value = _values[plane][k];
            // This wraps for an invalid sample, whose value is 0. The mask at the end of the loop
            // discards the result.
            const Lanes offset = value - base;

            // A value on the border between two deltas takes the even one, unless that or the odd one decodes to 0.
            Lanes isTie = hasTies & Lanes((offset & (step + step - 1)) == step);
            // With step 4, offset 12 is a tie and drops to 8, while 13 stays in the delta that
            // starts at 12. With base 0, offset 4 is exempt, as it would drop to 0.
            isTie &= ~(Lanes(base == 0) & Lanes(offset == step));
            if (isSigned(_type)) isTie &= Lanes(value != zero) & Lanes(value != zero + step);

            // The largest value of a channel becomes all ones here, which lesser() cuts to the top
            // delta, so it gets that delta whatever its offset.
            const Lanes saturates = Lanes(value == L::largestValues(plane));
            deltas[k] = lesser((offset - (step & isTie)) | saturates, topDelta) & valid(k);
        }
        return deltas;
    }

    // Closes the gap that the anchor leaves, separately for each channel. With anchor 2, slots 0
    // and 1 stay and slot 2 takes sample 3. Going upwards matters: deltas[k + 1] must still be
    // unchanged when it is read.
    Samples<Lanes> withoutAnchor(Samples<Lanes> deltas, Lanes anchor) const {
        for (unsigned k = 0; k < kDeltaSlots; ++k) {
            const Lanes staysPut = Lanes(asSigned(anchor) > asSigned(everyLane<Lanes>(k))) | fallbackRegions();
            deltas[k] = select(staysPut, deltas[k], deltas[k + 1]);
        }
        return deltas;
    }

    // Widens the mask to full words: 0b0101 sets every bit of words 0 and 2. It is valid only
    // after all regions are planned.
    Lanes fallbackRegions() const { return Lanes((Words{1, 2, 4, 8} & _fallbackMask) != 0); }

    void writeLeadingFields(BitWriter& stream, unsigned region) const {
        const Plan& plan = _plans[region];
        std::array<ModeFields, L::kChannels> fields;
        for (unsigned c = 0; c < L::kChannels; ++c) {
            fields[c] = modeFields(*Plan::kFormats[c], _modes[region][c], at(_minimum, c, region) != 0);
            stream.writeExact(fields[c].code, Plan::kFormats[c]->codeBits);
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            // A mode at or above escapedModes writes no escape bits. The codes of all channels
            // come first, so they already tell which escapes follow.
            stream.writeExact(fields[c].escape, _modes[region][c] < Plan::kFormats[c]->escapedModes ? kEscapeBits : 0);
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned baseBits = plan.channels[c].baseBits;
            // Only the top bits are stored: base 0xB0 with 5 of 8 bits is written as 22.
            stream.writeExact(at(_base, c, region) >> (kInfo.compBits[c] - baseBits), baseBits);
        }
        for (unsigned c = 0; c < L::kChannels; ++c) stream.write(at(_anchor, c, region), plan.channels[c].anchorBits());
        stream.writeZeros(plan.gapBits);
    }

    ZVKTextureFootprint _footprint;
    eZVKTextureFormatComponentType _type;
    Samples<Words> _valid;
    Grid _values;  // unsigned; 0 where not valid
    Cell _minimum, _maximum, _anchor;

    std::array<typename Plan::Modes, kRegions> _modes;
    std::array<Plan, kRegions> _plans;
    // planRegion() only adds bits to this, so it has to start at 0.
    unsigned _fallbackMask = 0;
    Cell _base{}, _deltaBits{}, _stepBits{};
};

}  // namespace ZVK::OrvaneCompressionGen2
