// The vectors that the codec computes with.
//
// A vector is four 32-bit words, one for each region of a subblock, and a word holds one, two or four channels as
// lanes. Eight vectors thus hold those channels of a whole subblock, and whatever the format does "per region and
// channel" is one plain operation on them. They are the compiler's portable vectors, of a size that every supported
// processor has. A comparison gives a mask: all ones in the lanes where it holds.
#pragma once

#include <array>
#include <type_traits>
#include <utility>

#include "codec/zvks_subblock_geometry.h"

namespace ZVK::OrvaneCompressionGen2 {

template <class Lane>
struct VectorOf {
    using Type [[gnu::vector_size(16)]] = Lane;
};

template <class Lane>
using Vector = typename VectorOf<Lane>::Type;

using Words = Vector<uint32_t>;

template <class V>
using LaneOf = std::remove_cvref_t<decltype(std::declval<V>()[0])>;

template <class V>
inline constexpr unsigned kLaneBits = 8 * sizeof(LaneOf<V>);

template <class V>
inline constexpr unsigned kLanesPerWord = 32 / kLaneBits<V>;

// Element k holds sample k of every region.
template <class V>
using Samples = std::array<V, kRegionSamples>;

template <class V>
auto asSigned(V v) {
    return Vector<std::make_signed_t<LaneOf<V>>>(v);
}

template <class V>
V everyLane(uint64_t value) {
    return V{} + static_cast<LaneOf<V>>(value);
}

template <class V>
V everyRegion(uint32_t word) {
    return V(everyLane<Words>(word));
}

template <class V>
V regionMask(unsigned region) {
    return V(Words{0, 1, 2, 3} == region);
}

template <class V>
V lesser(V a, V b) {
    return a < b ? a : b;
}

template <class V>
V greater(V a, V b) {
    return a > b ? a : b;
}

template <class V, class Mask>
V select(Mask mask, V whereSet, V whereClear) {
    return (whereSet & V(mask)) | (whereClear & ~V(mask));
}

template <class V>
bool anyBitSet(V v) {
    const auto halves = Vector<uint64_t>(v);
    return (halves[0] | halves[1]) != 0;
}

// Gives every region the lanes of region 0.
template <class V>
V spreadFirstRegion(V v) {
    return V(__builtin_shufflevector(Words(v), Words(v), 0, 0, 0, 0));
}

// Gives every lane of a word the value of that word's lane `kLane`.
template <unsigned kLane, class V>
V spreadLane(V v) {
    return [v]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        return __builtin_shufflevector(v, v, (kIndex - kIndex % kLanesPerWord<V> + kLane)...);
    }
    (std::make_index_sequence<kRegions * kLanesPerWord<V>>());
}

// Combines the eight samples of each region lane by lane.
template <class V, class Combine>
V acrossSamples(const Samples<V>& v, Combine combine) {
    return combine(combine(combine(v[0], v[1]), combine(v[2], v[3])),
                   combine(combine(v[4], v[5]), combine(v[6], v[7])));
}

// Combines the four regions lane by lane, and gives each of them the result.
template <class V, class Combine>
V acrossRegions(V v, Combine combine) {
    v = combine(v, V(__builtin_shufflevector(Words(v), Words(v), 1, 0, 3, 2)));
    return combine(v, V(__builtin_shufflevector(Words(v), Words(v), 2, 3, 0, 1)));
}

// The number of significant bits of each lane.
template <class V>
V bitLength(V v) {
    V length{};
    for (unsigned step = kLaneBits<V> / 2; step >= 4; step /= 2) {
        const V high = v >> step;
        const V isShort = V(high == 0);
        length += ~isShort & everyLane<V>(step);
        v = high | (v & isShort);
    }
    // Each mask is -1.
    const auto rest = asSigned(v);
    return length - V(((rest > 0) + (rest > 1)) + ((rest > 3) + (rest > 7)));
}

// Of lanes whose set bits are all in one run.
template <class V>
V highestBit(V run) {
    return run & ~(run >> 1);
}

template <class V>
V lowestBit(V run) {
    return run & -run;
}

// Reads lanes as two's-complement numbers whose top bit is `signBit`; a lane with no sign bit must be 0.
template <class V>
V signExtendLanes(V v, V signBit) {
    return (v ^ signBit) - signBit;
}

inline std::array<Words, 4> transposed(const std::array<Words, 4>& m) {
    const Words low01 = __builtin_shufflevector(m[0], m[1], 0, 4, 1, 5);
    const Words low23 = __builtin_shufflevector(m[2], m[3], 0, 4, 1, 5);
    const Words high01 = __builtin_shufflevector(m[0], m[1], 2, 6, 3, 7);
    const Words high23 = __builtin_shufflevector(m[2], m[3], 2, 6, 3, 7);
    return {__builtin_shufflevector(low01, low23, 0, 1, 4, 5), __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
            __builtin_shufflevector(high01, high23, 0, 1, 4, 5), __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
}

// Masks of the samples that lie within the top-left `extent` of the grid.
inline Samples<Words> validSamples(Extent extent) {
    Samples<Words> valid;
    for (unsigned k = 0; k < kRegionSamples; ++k) {
        Words columns, rows;
        for (unsigned r = 0; r < kRegions; ++r) {
            columns[r] = kRegionOffset[r].column + kSampleOffsets[k].column;
            rows[r] = kRegionOffset[r].row + kSampleOffsets[k].row;
        }
        valid[k] = Words((asSigned(columns) < int(extent.columns)) & (asSigned(rows) < int(extent.rows)));
    }
    return valid;
}

}  // namespace ZVK::OrvaneCompressionGen2
