// The bit streams of coded subblocks. Fields follow one another without gaps, least significant bit first.
#pragma once

#include "codec/zvks_sample_grid.h"

namespace ZVK::OrvaneCompressionGen2 {

// Reader and writer move whole 64-bit words, so their memory must go on this far past the stream's last byte.
inline constexpr unsigned kStreamSlack = 16;

class BitReader {
public:
    explicit BitReader(const uint8_t* data, unsigned position = 0) : _data(data), _position(position) {}

    unsigned position() const { return _position; }

    // The 64 bits from any position on.
    uint64_t bitsAt(size_t position) const {
        const uint8_t* first = _data + position / 8;
        return loadUnaligned<uint64_t>(first) >> position % 8 | loadUnaligned<uint64_t>(first + 1)
                                                                    << (8 - position % 8);
    }

    // Fields have up to 32 bits.
    uint32_t read(unsigned width) {
        const uint64_t bits = loadUnaligned<uint64_t>(_data + _position / 8) >> _position % 8;
        _position += width;
        return low32(bits & ((uint64_t{1} << width) - 1));
    }

    uint32_t readSigned(unsigned width) {
        const uint32_t signBit = low32(uint64_t{1} << width >> 1);
        return (read(width) ^ signBit) - signBit;
    }

    void skip(unsigned width) { _position += width; }

private:
    const uint8_t* _data;
    unsigned _position;
};

class BitWriter {
public:
    explicit BitWriter(uint8_t* data) : _next(data) {}

    // Writes the low bits of `value`, up to 32.
    void write(uint64_t value, unsigned width) { append(value & ((uint64_t{1} << width) - 1), width); }

    // `value` has no bits above `width`, which is at most 64.
    void writeExact(uint64_t value, unsigned width) {
        if (width > kMostAtOnce) [[unlikely]] {
            append(low32(value), 32);
            value >>= 32;
            width -= 32;
        }
        append(value, width);
    }

    void writeZeros(unsigned width) { writeExact(0, width); }

private:
    // What fits a word beside the bits of an unfinished byte.
    static constexpr unsigned kMostAtOnce = 56;

    void append(uint64_t value, unsigned width) {
        _pending |= value << _pendingBits;
        _pendingBits += width;
        storeUnaligned(_next, _pending);
        _next += _pendingBits / 8;
        _pending >>= _pendingBits & ~size_t{7};
        _pendingBits %= 8;
    }

    uint8_t* _next;
    uint64_t _pending = 0;
    size_t _pendingBits = 0;
};

// Room for a stream of up to `kBytes` bytes; what the stream leaves of it is 0.
template <unsigned kBytes>
struct StreamBuffer {
    uint8_t bytes[kBytes + kStreamSlack] = {};
};

// All forms store samples in slots: one field for each channel, in channel order. The fields' widths differ by region
// and channel. This moves them between their lanes and the low bits of the region's word, for one plane.
template <class Lanes, unsigned kFields>
class FieldMap {
public:
    FieldMap() = default;

    // A field is `widths` bits of its lane, from bit `lowestBits` up.
    explicit FieldMap(Lanes widths, Lanes lowestBits = Lanes{}) {
        constexpr uint32_t kLaneMask = low32(lowBits(kLaneBits<Lanes>));
        Words offset{};
        for (unsigned f = 0; f < kFields; ++f) {
            const unsigned laneShift = f * kLaneBits<Lanes>;
            const Words width = Words(widths) >> laneShift & kLaneMask;
            _shift[f] = (Words(lowestBits) >> laneShift & kLaneMask) + laneShift - offset;
            _mask[f] = onesOf(width) << offset;
            offset += width;
        }
        _bits = offset;
    }

    // Of all fields together, by region.
    Words bits() const { return _bits; }

    // The bits of each lane that its field holds.
    Lanes laneMasks() const { return unpack(~Words{}); }

    Words pack(Lanes lanes) const {
        Words packed{};
        for (unsigned f = 0; f < kFields; ++f) packed |= Words(lanes) >> _shift[f] & _mask[f];
        return packed;
    }

    Lanes unpack(Words packed) const {
        Words lanes{};
        for (unsigned f = 0; f < kFields; ++f) lanes |= (packed & _mask[f]) << _shift[f];
        return Lanes(lanes);
    }

private:
    static Words onesOf(Words count) {
        const Words one = everyLane<Words>(1);
        if constexpr (kLaneBits<Lanes> < 32) return (one << count) - 1;
        return (one << count / 2 << (count - count / 2)) - 1;
    }

    std::array<Words, kFields> _shift, _mask;
    Words _bits;
};

// The slots of all four regions of a subblock.
template <PixelFormat kFormat>
class Slots {
    using L = Layout<kFormat>;
    using Lanes = typename L::Lanes;
    using Cell = typename L::Cell;
    using Grid = typename L::Grid;

public:
    using Packed = typename L::template PerPlane<Samples<Words>>;

    explicit Slots(const Cell& widths, const Cell& lowestBits = {}) {
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            _fields[p] = Fields(widths[p], lowestBits[p]);
            _bits += _fields[p].bits();
        }
    }

    // Slots that hold every bit of every channel.
    static Slots whole() {
        Cell widths;
        for (unsigned p = 0; p < L::kPlanes; ++p) widths[p] = L::channelWidths(p);
        return Slots(widths);
    }

    // Of the fields of one slot, by region.
    Words bits() const { return _bits; }

    Lanes laneMasks(unsigned plane) const { return _fields[plane].laneMasks(); }

    // Slot k of a region begins at its `start` plus k times its `stride`.
    Grid read(const BitReader& stream, Words start, Words stride) const {
        Grid grid;
        for (unsigned first = 0; first < kWords; first += 2) {
            const unsigned plane = first % L::kPlanes, slot = first / L::kPlanes;
            Words position = start + slot * stride;
            for (unsigned p = 0; p < plane; ++p) position += _fields[p].bits();
            const Words distance = L::kPlanes == 1 ? stride : _fields[plane].bits();

            std::array<uint64_t, kRegions> bits;
            for (unsigned r = 0; r < kRegions; ++r) bits[r] = stream.bitsAt(position[r]);
            const std::array<Words, 2> words = splitWords(bits, distance);
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned p = (first + i) % L::kPlanes;
                grid[p][(first + i) / L::kPlanes] = _fields[p].unpack(words[i]);
            }
        }
        return grid;
    }

    Packed pack(const Grid& grid) const {
        Packed packed;
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            for (unsigned k = 0; k < kRegionSamples; ++k) packed[p][k] = _fields[p].pack(grid[p][k]);
        }
        return packed;
    }

    void write(BitWriter& stream, const Packed& packed, unsigned region, unsigned slot) const {
        for (unsigned p = 0; p < L::kPlanes; ++p) stream.writeExact(packed[p][slot][region], _fields[p].bits()[region]);
    }

    // Writes the slots back to back in scan order. Slot 0 of region 0 may be left out.
    void writeAll(BitWriter& stream, const Grid& grid, bool withFirstSlot) const {
        const Packed packed = pack(grid);
        for (unsigned r = 0; r < kRegions; ++r) {
            const auto field = [&](unsigned index) {
                const unsigned plane = index % L::kPlanes, slot = index / L::kPlanes;
                if (r == 0 && slot == 0 && !withFirstSlot) return std::pair<uint64_t, unsigned>{};
                return std::pair<uint64_t, unsigned>{packed[plane][slot][r], _fields[plane].bits()[r]};
            };
            for (unsigned index = 0; index < kWords; index += 2) {
                const auto [first, firstBits] = field(index);
                const auto [second, secondBits] = field(index + 1);
                stream.writeExact(first | second << firstBits, firstBits + secondBits);
            }
        }
    }

private:
    using Fields = FieldMap<Lanes, L::kPlaneChannels>;

    // A region has a word for each slot and plane. They move through the stream two at a time.
    static constexpr unsigned kWords = kRegionSamples * L::kPlanes;

    // The word at bit 0 of each region's bits, and the one `distance` bits further on.
    static std::array<Words, 2> splitWords(const std::array<uint64_t, kRegions>& bits, Words distance) {
        using Wide = Vector<uint64_t>;
        const auto lowWords = [](Wide a, Wide b) { return __builtin_shufflevector(Words(a), Words(b), 0, 2, 4, 6); };
        const Wide left = {bits[0], bits[1]}, right = {bits[2], bits[3]};
        const Wide leftDistance = Wide(__builtin_shufflevector(distance, Words{}, 0, 4, 1, 5));
        const Wide rightDistance = Wide(__builtin_shufflevector(distance, Words{}, 2, 6, 3, 7));
        return {lowWords(left, right), lowWords(left >> leftDistance, right >> rightDistance)};
    }

    typename L::template PerPlane<Fields> _fields;
    Words _bits{};
};

}  // namespace ZVK::OrvaneCompressionGen2
