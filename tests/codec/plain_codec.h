// The format's subblock coding, one sample and one bit at a time. It is slow and obvious, and shares only the tables
// with the real codec, whose vector form is far from these steps.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "codec/zvks_codec_instance.h"

namespace ZVK::OrvaneCompressionGen2::Plain {

using Bytes = std::vector<uint8_t>;
using Sample = std::array<uint32_t, kMaxChannels>;

// Channel values by row and column.
using Grid = std::array<std::array<Sample, 8>, 4>;

struct Subblock {
    uint8_t header;
    Bytes data;

    bool operator==(const Subblock&) const = default;
};

class Bits {
public:
    explicit Bits(Bytes bytes = {}) : _bytes(std::move(bytes)) {}

    Bits& put(int64_t value, unsigned width) {
        for (unsigned bit = 0; bit < width; ++bit, ++position) {
            if (position % 8 == 0) _bytes.push_back(0);
            _bytes.back() |= (value >> std::min(bit, 63u) & 1) << position % 8;
        }
        return *this;
    }

    // A field that ends past the bytes reads as 0.
    uint64_t get(unsigned width) {
        uint64_t value = 0;
        position += width;
        for (unsigned bit = position; position <= 8 * _bytes.size() && bit-- > position - width;) {
            value = value << 1 | (_bytes[bit / 8] >> bit % 8 & 1);
        }
        return value;
    }
    int64_t getSigned(unsigned width) { return width == 0 ? 0 : signExtend(get(width), width); }

    // Padded with zeros to at least `size`.
    Bytes bytes(size_t size = 0) const {
        Bytes padded = _bytes;
        padded.resize(std::max(size, padded.size()));
        return padded;
    }

    unsigned position = 0;

private:
    Bytes _bytes;
};

Bytes pack(const PixelFormatInfo&, const Sample&);
Sample unpack(const PixelFormatInfo&, const uint8_t* stored);

// The grid is 0 outside `extent`.
Subblock encode(const CodecInstance&, const Grid&, Extent extent, eZVKTextureFormatComponentType);

struct Decoded {
    std::array<std::array<Bytes, 8>, 4> stored;  // by row and column
    size_t consumed;
};

// `data` is the rest of the slot.
Decoded decode(const CodecInstance&, uint8_t header, const Bytes& data, eZVKTextureFormatComponentType);

// The length of the stream that `data` begins with, if a decoder can make sense of its widths; else 0.
unsigned losslessStreamBytes(const PixelFormatInfo&, uint8_t header, const Bytes& data);

// The lossy form, without the choice of whether to take it.
Subblock encodeLossy(const CodecInstance&, const Grid&, Extent, eZVKTextureFormatComponentType);
Grid decodeLossy(const CodecInstance&, uint8_t header, const Bytes& data, eZVKTextureFormatComponentType);

inline Position scanPosition(unsigned index) {
    return {uint8_t((index & 1) | (index >> 1 & 2) | (index >> 2 & 4)), uint8_t((index >> 1 & 1) | (index >> 2 & 2))};
}

inline bool isInside(Position cell, Extent extent) { return cell.column < extent.columns && cell.row < extent.rows; }

template <class AnyGrid>
auto& at(AnyGrid& grid, Position cell) {
    return grid[cell.row][cell.column];
}

}  // namespace ZVK::OrvaneCompressionGen2::Plain
