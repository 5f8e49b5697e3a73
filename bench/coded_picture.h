// A picture coded by the bare texture codec, macroblock by macroblock, as a texture lays them out.
#pragma once

#include <cstring>
#include <vector>

#include "codec/zvks_macroblock_codec.h"
#include "images.h"

namespace Bench {

using namespace ZVK;
using namespace ZVK::OrvaneCompressionGen2;

struct Layout {
    const char* name;
    PixelFormat format;
    ZVKTextureFootprint footprint;
    uint64_t (*convert)(const uint8_t* rgba);  // narrower layouts take the low bytes
};

// Red lands in the lowest byte: {1, 2, 3, 4} gives 0x04030201. Alpha is widened before its shift,
// since as an int a value of 128 or more would reach the sign bit and spread into the upper half.
inline uint64_t asItIs(const uint8_t* rgba) { return rgba[0] | rgba[1] << 8 | rgba[2] << 16 | uint64_t{rgba[3]} << 24; }

inline constexpr Layout kRGBA8 = {"RGBA8", PixelFormat::RGBA8, ZVKTextureFootprint::Lossless, asItIs};

// A picture in one layout, with planes for its macroblocks in rows.
class CodedPicture {
public:
    CodedPicture(const Image& image, const Layout& layout)
        : _image(image),
          _codec(*findMacroblockCodec(layout.format, 1, false, SubblockOrder::Gpu, layout.footprint)),
          _bytesPerRow(size_t{image.width} * _codec.pixelBytes),
          _pixels(_bytesPerRow * image.height) {
        for (size_t i = 0; i < image.pixelCount(); ++i) {
            const uint64_t sample = layout.convert(&image.rgba[4 * i]);
            // Copies the low bytes of the sample on a little-endian machine, so a one-byte format
            // keeps red alone.
            std::memcpy(&_pixels[i * _codec.pixelBytes], &sample, _codec.pixelBytes);
        }
        // Counts whole macroblocks, so the sides must be multiples of the codec's; a partial one
        // at an edge would be visited without a slot.
        const size_t macroblocks = image.pixelCount() / (_codec.width * _codec.height);
        _data.resize(macroblocks * _codec.slotBytes);
        _metadata.resize(macroblocks * _codec.headerBytes);
        // Gives decode() valid data even if nobody calls encode() first.
        encode();
    }

    void encode() {
        forMacroblocks([&](uint8_t* pixels, uint8_t* slot, uint8_t* headers) {
            _codec.compressMacroblock(pixels, _bytesPerRow, slot, headers, _codec.width, _codec.height, kType);
        });
    }

    // Writes over the same pixels that encode() reads, so after a lossy layout a further encode()
    // starts from the decoded picture.
    void decode() {
        forMacroblocks([&](uint8_t* pixels, uint8_t* slot, uint8_t* headers) {
            _codec.decompressMacroblock(pixels, _bytesPerRow, slot, headers, kType);
        });
    }

private:
    static constexpr auto kType = eZVKTextureFormatComponentType::UnsignedNormalized;

    // Slots and headers have a fixed size, so the running index alone finds them. With 16 x 16
    // macroblocks and a width of 1024, the one at x = 32, y = 16 has index 64 + 2 = 66.
    template <class Visit>
    void forMacroblocks(Visit visit) {
        size_t index = 0;
        for (size_t y = 0; y < _image.height; y += _codec.height) {
            for (size_t x = 0; x < _image.width; x += _codec.width, ++index) {
                visit(&_pixels[y * _bytesPerRow + x * _codec.pixelBytes], &_data[index * _codec.slotBytes],
                      &_metadata[index * _codec.headerBytes]);
            }
        }
    }

    // The picture is not copied and must outlive this object. Members are initialised in this
    // order: the row size needs the codec, and the pixel buffer needs the row size.
    const Image& _image;
    const MacroblockCodec& _codec;
    size_t _bytesPerRow;
    std::vector<uint8_t> _pixels, _data, _metadata;
};

}  // namespace Bench
