// Chooses the cheapest predictor for each channel of a subblock, and writes the lossless stream.
#pragma once

#include <functional>

#include "codec/zvks_predictors.h"

namespace ZVK::OrvaneCompressionGen2 {

// One way to code each channel of a plane. Only the residuals and reductions differ between regions.
template <class Lanes>
struct Predictor {
    Samples<Lanes> residuals;  // in slot order; slot 0 of region 0 is 0 and not stored
    Lanes kind, base;
    Lanes width, reductions;
    Lanes minResidual;
    Lanes cost;  // in bits, without the fixed fields

    // Takes over the channels that `other` codes in fewer bits.
    void keepCheaper(const Predictor& other, Lanes allowed) {
        const Lanes cheaper = Lanes(other.cost < cost) & allowed;
        for (unsigned k = 0; k < kRegionSamples; ++k) residuals[k] = select(cheaper, other.residuals[k], residuals[k]);
        for (Lanes Predictor::*field : {&Predictor::kind, &Predictor::base, &Predictor::width, &Predictor::reductions,
                                        &Predictor::minResidual, &Predictor::cost}) {
            this->*field = select(cheaper, other.*field, this->*field);
        }
    }
};

// It holds each channel in the top bits of its lane, where differences wrap as the format has them wrap.
template <PixelFormat kFormat>
class LosslessEncoder {
    using L = Layout<kFormat>;
    using Lanes = typename L::Lanes;
    using Grid = typename L::Grid;
    static constexpr const PixelFormatInfo& kInfo = L::kInfo;

public:
    LosslessEncoder(const Grid& grid, Extent extent) : _extent(extent) {
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            const Lanes scale = L::byChannel(p, [](unsigned c) { return 1u << spareBits(c); });
            for (unsigned k = 0; k < kRegionSamples; ++k) _grid[p][k] = grid[p][k] * scale;
        }
        for (unsigned p = 0; p < L::kPlanes; ++p) _best[p] = cheapestPredictor(p);
    }

    unsigned bytes() const {
        unsigned bits = fixedStreamBits(kInfo);
        for (unsigned c = 0; c < L::kChannels; ++c) bits += _best[L::planeOf(c)].cost[L::laneOf(c)];
        return streamBytes(kInfo, bits);
    }

    uint8_t header() const { return _best[0].kind[0] << (8 - kInfo.kindBitsInHeader) | kInfo.lengthCode(bytes()); }

    void write(BitWriter& stream) const {
        writeFixedFields(stream);
        writeOptionalFields(stream);
        writeResiduals(stream);
    }

private:
    using Choice = Predictor<Lanes>;

    static constexpr unsigned kReductionBits = kInfo.reductionBits();
    static constexpr unsigned kSlopeBits = slopeBits(kInfo, 0);

    // Below a channel, in its lane.
    static constexpr unsigned spareBits(unsigned channel) { return L::kBitsPerLane - kInfo.compBits[channel]; }

    static constexpr bool tries(Candidates candidate) {
        return std::ranges::any_of(kInfo.candidates, [=](uint8_t candidates) { return candidates & candidate; });
    }
    static Lanes channelsTrying(Candidates candidate, unsigned plane) {
        return L::channelsWhere(plane, [=](unsigned c) { return kInfo.candidates[c] & candidate; });
    }

    // On equal cost the earlier candidate stays.
    Choice cheapestPredictor(unsigned plane) const {
        const bool isLargeEnough =
            _extent.columns >= kLeastPredictedExtent.columns && _extent.rows >= kLeastPredictedExtent.rows;
        Choice best = fromFirstSample(_grid[plane], plane, kFirstSample);
        if constexpr (tries(kTryNeighbor)) {
            if (isLargeEnough) best.keepCheaper(fromNeighbors(plane), channelsTrying(kTryNeighbor, plane));
        }
        if constexpr (tries(kTryGradient)) {
            if (isLargeEnough) best.keepCheaper(fromGradient(plane), channelsTrying(kTryGradient, plane));
        }
        if constexpr (tries(kTryCross)) best.keepCheaper(fromReference(plane), channelsTrying(kTryCross, plane));
        return best;
    }

    Choice fromFirstSample(const Samples<Lanes>& values, unsigned plane, uint8_t kind) const {
        Choice choice;
        choice.base = spreadFirstRegion(values[0]);
        for (unsigned k = 0; k < kRegionSamples; ++k) choice.residuals[k] = values[k] - choice.base;
        dropInvalid(choice.residuals);
        measure(choice, plane, kind);
        return choice;
    }

    Choice fromReference(unsigned plane) const {
        constexpr unsigned kReference = kInfo.referenceChannel;
        const Lanes channelBits = L::byChannel(plane, [](unsigned c) { return ~0u << spareBits(c); });
        Samples<Lanes> differences;
        for (unsigned k = 0; k < kRegionSamples; ++k) {
            const Lanes reference = spreadLane<L::laneOf(kReference)>(_grid[L::planeOf(kReference)][k]);
            differences[k] = _grid[plane][k] - (reference & channelBits);
        }
        return fromFirstSample(differences, plane, kFirstSample | kCross);
    }

    Choice fromNeighbors(unsigned plane) const {
        const Samples<Lanes>& values = _grid[plane];
        Choice choice;
        Samples<Lanes>& residuals = choice.residuals;
        choice.base = spreadFirstRegion(values[kRootSample]);
        forSamples<0, 1, 2, 3, 4, 5, 6, 7>([&]<unsigned k>() { residuals[k] = values[k] - neighborsOf<k>(values); });
        dropInvalid(residuals);

        // The root needs no residual, so its slot carries that of the first sample.
        const Lanes firstRegion = regionMask<Lanes>(0);
        residuals[kRootSample] = select(firstRegion, residuals[0], residuals[kRootSample]);
        residuals[0] &= ~firstRegion;
        measure(choice, plane, kNeighbor);
        return choice;
    }

    Choice fromGradient(unsigned plane) const {
        const Samples<Lanes>& values = _grid[plane];
        const Samples<Lanes> heights = gradientPlane(slopeTowards(1, plane), slopeTowards(2, plane));
        Samples<Lanes> levelled;
        for (unsigned k = 0; k < kRegionSamples; ++k) levelled[k] = values[k] - heights[k];

        Choice choice = fromFirstSample(levelled, plane, kGradient);
        // Saturates: only a cost that loses anyway can outgrow an 8-bit lane.
        const Lanes slopeCost = everyLane<Lanes>(2 * kSlopeBits);
        choice.cost = lesser(choice.cost, ~slopeCost) + slopeCost;
        return choice;
    }

    // The step from the first sample to sample 1 on its right, or to sample 2 below it.
    Lanes slopeTowards(unsigned sample, unsigned plane) const {
        const Lanes step = spreadFirstRegion(_grid[plane][sample] - _grid[plane][0]);
        return signExtendLanes(step & everyLane<Lanes>(lowBits(kSlopeBits)), everyLane<Lanes>(1u << (kSlopeBits - 1)));
    }

    // A residual of 0 changes no width, so invalid samples need no further care.
    void dropInvalid(Samples<Lanes>& residuals) const {
        if (_extent == kWholeGrid) return;
        const Samples<Words> valid = validSamples(_extent);
        for (unsigned k = 0; k < kRegionSamples; ++k) residuals[k] &= Lanes(valid[k]);
    }

    // Derives the widths, the flags and the cost from the residuals.
    void measure(Choice& choice, unsigned plane, uint8_t kind) const {
        const auto lower = [](Lanes a, Lanes b) { return Lanes(lesser(asSigned(a), asSigned(b))); };
        const auto higher = [](Lanes a, Lanes b) { return Lanes(greater(asSigned(a), asSigned(b))); };
        const Lanes low = acrossSamples(choice.residuals, lower), high = acrossSamples(choice.residuals, higher);
        choice.minResidual = acrossRegions(low, lower);
        const Lanes maxResidual = acrossRegions(high, higher);

        // The width covers the residuals' range. Where that is too narrow for their values, a bias centres them.
        Lanes width = channelBitLength(maxResidual - choice.minResidual, plane);
        if (kind == kGradient) width = greater(width, everyLane<Lanes>(1));
        const Lanes regionWidths = channelBitLength(signFolded(low) | signFolded(high), plane);
        const Lanes hasBias = acrossRegions(Lanes(asSigned(regionWidths) > asSigned(width)), std::bit_or());

        Lanes reductions = lesser(width - lesser(regionWidths, width), everyLane<Lanes>(lowBits(kReductionBits)));
        if (_extent != kWholeGrid) reductions &= Lanes(validSamples(_extent)[0]);
        const Lanes reductionSum = acrossRegions(reductions, std::plus());
        const Lanes hasReductions = Lanes(asSigned(reductionSum) > 0);

        // No lane of this sum overflows, so whole words can do the multiplying.
        const Words residualBits = (kSubblockSamples - 1) * Words(width) - kRegionSamples * Words(reductionSum) +
                                   Words(spreadFirstRegion(reductions));
        choice.cost =
            Lanes(residualBits) + (hasReductions & everyLane<Lanes>(kRegions * kReductionBits)) + (hasBias & width);
        choice.kind = everyLane<Lanes>(kind) | (Lanes(width == 0) & everyLane<Lanes>(kFlat)) |
                      (hasReductions & everyLane<Lanes>(kHasReductions)) | (hasBias & everyLane<Lanes>(kHasBias));
        choice.width = width;
        choice.reductions = reductions;
    }

    static Lanes channelBitLength(Lanes v, unsigned plane) {
        const Lanes spare = L::byChannel(plane, spareBits);
        return greater(bitLength(v), spare) - spare;
    }

    // A number whose bit length is that of the shortest two's-complement form of `v`, and 0 for 0.
    static Lanes signFolded(Lanes v) { return (v + v) ^ Lanes(asSigned(v) < 0); }

    uint32_t chosen(Lanes Choice::*field, unsigned channel, unsigned region = 0) const {
        return (_best[L::planeOf(channel)].*field)[L::laneOf(channel, region)];
    }

    void writeFixedFields(BitWriter& stream) const {
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned inHeader = c == 0 ? kInfo.kindBitsInHeader : 0;
            stream.write(chosen(&Choice::kind, c) >> inHeader, kInfo.kindBits[c] - inHeader);
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            stream.write(std::max(chosen(&Choice::width, c), 1u) - 1, kInfo.widthCodeBits[c]);
        }
        stream.writeZeros(kInfo.padBits);
        for (unsigned c = 0; c < L::kChannels; ++c)
            stream.writeExact(chosen(&Choice::base, c) >> spareBits(c), kInfo.compBits[c]);
    }

    void writeOptionalFields(BitWriter& stream) const {
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const Words placed = Words(_best[L::planeOf(c)].reductions) << Words{0, 1, 2, 3} * kReductionBits;
            const uint32_t fields = acrossRegions(placed, std::bit_or())[0] >> L::laneShift(c);
            stream.write(fields, chosen(&Choice::kind, c) & kHasReductions ? kRegions * kReductionBits : 0);
        }
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned bits = chosen(&Choice::kind, c) & kHasBias ? chosen(&Choice::width, c) : 0;
            stream.write(-(uint64_t{1} << bits >> 1) - (chosen(&Choice::minResidual, c) >> spareBits(c)), bits);
        }
        if constexpr (tries(kTryGradient)) {
            static_assert(L::kChannels == 1 && spareBits(0) == 0);
            const unsigned bits = (chosen(&Choice::kind, 0) & kPredictorMask) == kGradient ? kSlopeBits : 0;
            stream.write(slopeTowards(1, 0)[0], bits);
            stream.write(slopeTowards(2, 0)[0], bits);
        }
    }

    void writeResiduals(BitWriter& stream) const {
        typename L::Cell widths, lowestBits;
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            widths[p] = _best[p].width - _best[p].reductions;
            lowestBits[p] = L::byChannel(p, spareBits);
        }
        const Slots<kFormat> slots(widths, lowestBits);

        Grid fields;
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            const Choice& choice = _best[p];
            // The bias moves the lowest residual to the lowest value of its field. Reduced regions go without it.
            const Lanes isBiased =
                Lanes((choice.kind & everyLane<Lanes>(kHasBias)) != 0) & Lanes(choice.reductions == 0);
            const Lanes bias = (highestBit(slots.laneMasks(p)) - choice.minResidual) & isBiased;
            for (unsigned k = 0; k < kRegionSamples; ++k) fields[p][k] = choice.residuals[k] + bias;
        }
        slots.writeAll(stream, fields, false);
    }

    Grid _grid;
    Extent _extent;
    typename L::template PerPlane<Choice> _best;
};

}  // namespace ZVK::OrvaneCompressionGen2
