// The bit streams of coded subblocks. Fields follow one another without gaps, least significant bit first.
#pragma once

#include "codec/zvks_sample_grid.h"

namespace ZVK::OrvaneCompressionGen2 {

// Reader and writer move whole 64-bit words, so their memory must go on this far past the stream's last byte.
inline constexpr unsigned kStreamSlack = 16;

// The widest field that one word holds at any bit offset.
inline constexpr unsigned kMaxFieldBits = 56;

class BitReader {
public:
    explicit BitReader(const uint8_t* data, unsigned position = 0) : _data(data), _position(position) {}

    unsigned position() const { return _position; }

    // At least kMaxFieldBits bits, from any position on.
    uint64_t bitsAt(unsigned position) const { return loadUnaligned<uint64_t>(_data + position / 8) >> position % 8; }

    uint32_t read(unsigned width) {
        const uint64_t bits = bitsAt(_position);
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

    // Writes the low bits of `value`.
    void write(uint64_t value, unsigned width) { writeExact(value & ((uint64_t{1} << width) - 1), width); }

    // `value` has no bits above `width`, which is at most kMaxFieldBits.
    void writeExact(uint64_t value, unsigned width) {
        _pending |= value << _pendingBits;
        _pendingBits += width;
        storeUnaligned(_next, _pending);
        _next += _pendingBits / 8;
        _pending >>= _pendingBits & ~7u;
        _pendingBits %= 8;
    }

    void writeZeros(unsigned width) { writeExact(0, width); }

private:
    uint8_t* _next;
    uint64_t _pending = 0;
    unsigned _pendingBits = 0;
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
        for (unsigned p = 0; p < L::kPlanes; ++p) {
            for (unsigned k = 0; k < kRegionSamples; ++k) {
                const auto field = [&](unsigned r) { return low32(stream.bitsAt(start[r] + k * stride[r])); };
                grid[p][k] = _fields[p].unpack(Words{field(0), field(1), field(2), field(3)});
            }
            start += _fields[p].bits();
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

    // Writes the slots back to back in scan order, from slot `first` of region 0 on.
    void writeAll(BitWriter& stream, const Grid& grid, unsigned first) const {
        const Packed packed = pack(grid);
        for (unsigned r = 0; r < kRegions; ++r) {
            for (unsigned k = 0; k < kRegionSamples; ++k) {
                if (r > 0 || k >= first) write(stream, packed, r, k);
            }
        }
    }

private:
    using Fields = FieldMap<Lanes, L::kPlaneChannels>;

    typename L::template PerPlane<Fields> _fields;
    Words _bits{};
};

}  // namespace ZVK::OrvaneCompressionGen2
