// Checks a lossless stream against its header and rebuilds its samples.
#pragma once

#include <functional>

#include "codec/zvks_predictors.h"

namespace ZVK::OrvaneCompressionGen2 {

// Decodes one subblock. decode reads the fields before the residuals, works out from them how many
// bits a residual slot takes in each region, and rejects the stream unless the total matches the
// length in the header. Only then does it read the residuals, turn them into steps from a
// neighbour or from 0, and add these up sample by sample. The caller's grid is written in that
// last stage alone, so it keeps its contents when decode returns false.
template <PixelFormat kFormat>
class LosslessDecoder {
    using L = Layout<kFormat>;
    using Lanes = typename L::Lanes;
    using Cell = typename L::Cell;
    using Grid = typename L::Grid;
    static constexpr const PixelFormatInfo& kInfo = L::kInfo;
    static constexpr unsigned kReductionBits = kInfo.reductionBits();

public:
    // The most that is read before the stream's length is known, whatever the header says.
    static constexpr unsigned kMaxPreambleBytes =
        streamBytes(kInfo, fixedStreamBits(kInfo) + L::kChannels * (kRegions * kReductionBits + 2 * L::kBitsPerLane));

    // The low bits of the header hold the length in units, less one: a code of 0 declares one
    // unit, a code of 3 declares four.
    static constexpr unsigned declaredBytes(uint8_t header) {
        return ((header & lowBits(8 - kInfo.kindBitsInHeader)) + 1) * kInfo.lengthUnit;
    }

    // False for an inconsistent stream.
    static bool decode(const uint8_t* data, uint8_t header, Grid& grid) {
        BitReader stream(data);
        Preamble preamble = readPreamble(stream, header);

        Cell widths, biases;
        Lanes overReduced{};
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            const Lanes width = preamble.width.lanes(p);
            // A channel packs its reductions into one field, region 0 lowest. Shifting each
            // region's word by its own amount brings the right one to the bottom of the lane, and
            // the mask drops the rest, including bits that came in from the lane above.
            const Lanes reductions = Lanes(Words(preamble.reductions.lanes(p)) >> Words{0, 1, 2, 3} * kReductionBits) &
                                     everyLane<Lanes>(lowBits(kReductionBits));
            // A flat channel has width 0, so any reduction fails it. The subtraction below may
            // wrap, but its result isn't used once this mask is set.
            overReduced |= Lanes(asSigned(reductions) > asSigned(width));
            widths[p] = width - reductions;
            // Only regions at full width carry the bias. Reduced ones store their residuals as
            // they are.
            biases[p] = preamble.bias.lanes(p) & Lanes(reductions == 0);
        }
        if (anyBitSet(overReduced)) return false;

        // Region 0 has no slot 0: it is read from the bits before the residuals, and dropped.
        const Slots<kFormat> slots(widths);
        const Words regionBits = kRegionSamples * slots.bits();
        // Region 0 starts one slot early, so that its slot 1 falls on the first residual bit. With
        // eight 5-bit slots per region and the stream at bit 60, the regions start at 55, 95, 135
        // and 175, and the last ends at 215.
        const Words ends = runningSum(regionBits) + (stream.position() - slots.bits()[0]);
        // The match must be exact, since a stream that is too long is as inconsistent as one that
        // is too short. It has to come before the residuals are read, because the reads go
        // wherever these ends point.
        if (streamBytes(kInfo, ends[kRegions - 1]) != declaredBytes(header)) return false;

        Grid steps = slots.read(stream, ends - regionBits, slots.bits());
        for (unsigned p = 0; p < L::kPlanes; ++p) fieldsToSteps(steps[p], p, slots.laneMasks(p), biases[p], preamble);
        rebuild(steps, preamble.kind, grid);
        return true;
    }

private:
    static constexpr unsigned kReference = kInfo.referenceChannel;

    // One field of each channel, kept in the form that the vectors need.
    class ChannelFields {
    public:
        // This ORs into the word, so a channel may be set only once. The cast cuts off the high
        // bits of a negative value, which would otherwise run into the lanes above.
        void set(unsigned channel, uint32_t value) {
            _words[L::planeOf(channel)] |= uint32_t{static_cast<typename L::Lane>(value)} << L::laneShift(channel);
        }
        uint32_t operator[](unsigned channel) const {
            return static_cast<typename L::Lane>(_words[L::planeOf(channel)] >> L::laneShift(channel));
        }
        Lanes lanes(unsigned plane) const { return everyRegion<Lanes>(_words[plane]); }

    private:
        typename L::template PerPlane<uint32_t> _words{};
    };

    // The fields before the residuals.
    struct Preamble {
        // Fields that the stream omits stay 0, meaning no reduction, no bias or no slope.
        ChannelFields kind, width, base, reductions, bias, slopeX, slopeY;
        bool hasGradient = false;
    };

    static Preamble readPreamble(BitReader& stream, uint8_t header) {
        Preamble fields;
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned inHeader = c == 0 ? kInfo.kindBitsInHeader : 0;
            // The header has the low bits of channel 0's kind and the stream the rest. With two
            // bits in the header, a header starting with binary 10 and a 1 from the stream give
            // binary 110. Other channels shift the header out entirely.
            fields.kind.set(c, header >> (8 - inHeader) | stream.read(kInfo.kindBits[c] - inHeader) << inHeader);
            fields.hasGradient |= (fields.kind[c] & kPredictorMask) == kGradient;
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            // Stored less one. A flat channel has this field too, so it must be read to keep the
            // position right, though its width is then 0.
            const unsigned width = stream.read(kInfo.widthCodeBits[c]) + 1;
            fields.width.set(c, (fields.kind[c] & kPredictorMask) == kFlat ? 0 : width);
        }
        stream.skip(kInfo.padBits);
        for (unsigned c = 0; c < L::kChannels; ++c) fields.base.set(c, stream.read(kInfo.compBits[c]));
        for (unsigned c = 0; c < L::kChannels; ++c) {
            fields.reductions.set(c, stream.read(fields.kind[c] & kHasReductions ? kRegions * kReductionBits : 0));
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            // As wide as the channel's unreduced residuals. Without the flag this reads 0 bits.
            fields.bias.set(c, stream.readSigned(fields.kind[c] & kHasBias ? fields.width[c] : 0));
        }
        for (unsigned c = 0; fields.hasGradient && c < L::kChannels; ++c) {
            if ((fields.kind[c] & kPredictorMask) != kGradient) continue;
            fields.slopeX.set(c, stream.readSigned(slopeBits(kInfo, c)));
            fields.slopeY.set(c, stream.readSigned(slopeBits(kInfo, c)));
        }
        return fields;
    }

    static Words runningSum(Words v) {
        // Adds up in two rounds: {a, b, c, d} becomes {a, a+b, b+c, c+d} here, and shifting that
        // by two places and adding completes the sums.
        v += __builtin_shufflevector(Words{}, v, 0, 4, 5, 6);
        return v + __builtin_shufflevector(Words{}, v, 0, 1, 4, 5);
    }

    static Lanes usesNeighbors(Lanes kind) {
        return Lanes((kind & everyLane<Lanes>(kPredictorMask)) == everyLane<Lanes>(kNeighbor));
    }

    // Turns the stored fields into each cell's step from its neighbour or, where there is none, from 0.
    static void fieldsToSteps(Samples<Lanes>& steps, unsigned plane, Lanes fieldMasks, Lanes bias,
                              const Preamble& preamble) {
        const Lanes signBit = highestBit(fieldMasks);
        const Lanes base = preamble.base.lanes(plane);
        const Lanes fromNeighbor = usesNeighbors(preamble.kind.lanes(plane));
        // Undoes the encoder's centring: residuals 3 to 10 fit 3 bits with a bias of -7, which
        // stores them as -4 to 3. Neighbour channels leave out the base, as it reaches their
        // samples through the root.
        const Lanes offset = (base & ~fromNeighbor) - bias;
        for (Lanes& step : steps) step = signExtendLanes(step, signBit) + offset;

        const Lanes firstRegion = regionMask<Lanes>(0);
        // Slot 0 of region 0 holds no residual. In neighbour channels the first sample's step lies
        // in the root's slot, so it must be moved before the next line puts the base there. In the
        // others the first sample is the base itself.
        steps[0] = select(firstRegion, select(fromNeighbor, steps[kRootSample], base), steps[0]);
        steps[kRootSample] = select(firstRegion & fromNeighbor, base, steps[kRootSample]);

        if (preamble.hasGradient) {
            const Samples<Lanes> heights = gradientPlane(preamble.slopeX.lanes(plane), preamble.slopeY.lanes(plane));
            for (unsigned k = 0; k < kRegionSamples; ++k) steps[k] += heights[k];
        }
    }

    static void rebuild(const Grid& steps, const ChannelFields& kinds, Grid& grid) {
        std::array<bool, L::kChannels> crosses;
        for (unsigned c = 0; c < L::kChannels; ++c) crosses[c] = kinds[c] & kCross;
        if constexpr (kInfo.referenceCanSwitch) {
            // Here the flag on the usual reference means that the next channel takes over as
            // reference. That channel's own flag then tells whether the usual reference is
            // crossed.
            if (crosses[kReference]) [[unlikely]] {
                crosses[kReference] = std::exchange(crosses[kReference + 1], false);
                return rebuildAgainst<kReference + 1>(steps, kinds, crosses, grid);
            }
        }
        rebuildAgainst<kReference>(steps, kinds, crosses, grid);
    }

    // The reference, cut down to the width of each channel of `plane`.
    template <unsigned kAgainst>
    static Lanes crossTerm(const Cell& cell, unsigned plane) {
        constexpr unsigned kReferenceBits = kInfo.compBits[kAgainst];
        const Lanes reference = spreadLane<L::laneOf(kAgainst)>(cell[L::planeOf(kAgainst)]);
        Lanes term = reference;
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned shift = kReferenceBits - kInfo.compBits[c];
            const bool canCross = kCross <= lowBits(kInfo.kindBits[c]);
            if (L::planeOf(c) != plane || shift == 0 || !canCross) continue;
            // Keeps the top bits: a 6-bit reference of 45 gives a 5-bit channel 22. The mask first
            // clears what lies above the reference in its lane, or the shift would bring it in.
            const Lanes narrowed = (reference & everyLane<Lanes>(lowBits(kReferenceBits))) >> shift;
            term = select(L::channelsWhere(plane, [c](unsigned other) { return other == c; }), narrowed, term);
        }
        return term;
    }

    // A reference channel that has the cross flag itself, which no encoder writes, adds its own value. The format
    // rebuilds it after the crossed channels that precede it, so those find a reference of 0.
    template <unsigned kAgainst>
    static void rebuildAgainst(const Grid& steps, const ChannelFields& kinds,
                               const std::array<bool, L::kChannels>& crosses, Grid& grid) {
        constexpr unsigned kAgainstPlane = L::planeOf(kAgainst);
        const bool addsItself = crosses[kAgainst];
        const Lanes doubled = L::channelsWhere(kAgainstPlane, [&](unsigned c) { return c == kAgainst && addsItself; });
        Cell crossed, fromNeighbor;
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            crossed[p] = L::channelsWhere(p, [&](unsigned c) { return crosses[c] & (c > kAgainst || !addsItself); });
            fromNeighbor[p] = usesNeighbors(kinds.lanes(p));
        }

        const auto rebuildSample = [&]<unsigned k>() {
            Cell cell;
            for (unsigned p = 0; p < L::kPlanes; ++p) {
                // All planes must get this far before the cross terms are added, since those read
                // the reference from its own plane.
                cell[p] = steps[p][k] + (neighborsOf<k>(grid[p]) & fromNeighbor[p]);
            }
            // Comes before the cross terms, so the channels after the reference see it doubled.
            cell[kAgainstPlane] += cell[kAgainstPlane] & doubled;
            for (unsigned p = 0; p < L::kPlanes; ++p) {
                grid[p][k] = cell[p] + (crossTerm<kAgainst>(cell, p) & crossed[p]);
            }
        };
        // First the root. Going right from there settles the right regions and the cells next to the root, and a
        // second look at the leftmost columns settles the rest.
        grid = {};
        // Each visit computes the sample afresh from its step, so a second one replaces the first
        // result instead of adding to it.
        forSamples<kRootSample, 0, 2, 1, 3, 4, 6, 5, 7, 1, 3, 0, 2>(rebuildSample);
    }
};

}  // namespace ZVK::OrvaneCompressionGen2
