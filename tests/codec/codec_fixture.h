// Macroblocks in buffers of exactly their size, coded through the codec's public entry points.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "plain_codec.h"

namespace ZVK::OrvaneCompressionGen2 {

using Plain::Bytes;
using Plain::Sample;
using Plain::Subblock;
using Type = eZVKTextureFormatComponentType;

namespace Plain {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Subblock.
inline void PrintTo(const Subblock& subblock, std::ostream* out) {
    *out << std::hex << "header " << int{subblock.header} << ", data";
    // The conversion to int makes each byte print as a number; a uint8_t would go out as a
    // character.
    for (uint8_t byte : subblock.data) *out << ' ' << int{byte};
}
}  // namespace Plain

// Bytes are separated by whitespace, and reading stops at the first token that is not hexadecimal.
// "0a ff" gives two bytes, while "0aff" is read as one number and keeps only its low byte, ff.
inline Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    for (unsigned byte; in >> std::hex >> byte;) bytes.push_back(byte);
    return bytes;
}

// Null when no codec matches, which the callers below use as their test.
inline const MacroblockCodec* codecOf(const CodecInstance& instance) {
    return findMacroblockCodec(instance.format, instance.samples, instance.storeRaw, instance.order,
                               instance.footprint);
}

// The coded instance of a layout at a footprint, in the first order that has one.
inline CodecInstance instanceOf(PixelFormat format, uint8_t footprint = 0, unsigned samples = 1) {
    CodecInstance instance = {format, samples, false, SubblockOrder::Gpu, ZVKTextureFootprint{footprint}};
    // Each later order is tried only while the lookup still fails. If none has a codec, the
    // instance comes back with the last order tried.
    if (!codecOf(instance)) instance.order = SubblockOrder::SharedSmall;
    if (!codecOf(instance)) instance.order = SubblockOrder::SharedLarge;
    return instance;
}

inline std::vector<CodecInstance> instancesOf(PixelFormat format) {
    std::vector<CodecInstance> instances;
    for (uint8_t order = 0; order < 3; ++order) {
        for (unsigned samples = 0; samples <= 8; ++samples) {
            // One counter covers two fields: half of it is the footprint, 0 to 4, and an odd value
            // means raw storage. So 7 stands for footprint 3, stored raw.
            for (uint8_t coding = 0; coding < 10; ++coding) {
                const CodecInstance instance = {format, samples, coding % 2 == 1, SubblockOrder{order},
                                                ZVKTextureFootprint(coding / 2)};
                if (codecOf(instance)) instances.push_back(instance);
            }
        }
    }
    return instances;
}

inline std::string describe(const CodecInstance& instance) {
    std::ostringstream out;
    out << "layout " << int(instance.format) << ", " << instance.samples << " samples, order " << int(instance.order)
        << ", footprint " << int(instance.footprint) << (instance.storeRaw ? ", raw" : "");
    return out.str();
}

// Members are initialized in the order they are declared, and the later ones are computed from the
// earlier, so keep `instance` first and `codec` ahead of the buffers.
struct Macroblock {
    // What the codec does not write keeps this value.
    static constexpr uint8_t kUntouched = 0xCD;

    using Values = std::function<Sample(unsigned x, unsigned y, unsigned sample)>;

    CodecInstance instance;
    Type type = Type::UnsignedNormalized;
    // The lookup is dereferenced unchecked, so the instance must be one that has a codec.
    const MacroblockCodec& codec = *codecOf(instance);
    // Three extra bytes keep rows from being contiguous. The last row goes without them: 16 rows
    // of 16 four-byte pixels take 16 * 67 - 3 = 1069 bytes.
    size_t bytesPerRow = codec.width * codec.pixelBytes + 3;
    Bytes pixels = Bytes(codec.height * bytesPerRow - 3, kUntouched);
    Bytes slot = Bytes(codec.slotBytes, kUntouched);
    Bytes headers = Bytes(codec.headerBytes, kUntouched);

    uint8_t* sampleAt(unsigned x, unsigned y, unsigned sample = 0) {
        return &pixels[y * bytesPerRow + x * codec.pixelBytes + sample * instance.info().sampleBytes()];
    }
    Bytes storedAt(unsigned x, unsigned y, unsigned sample = 0) {
        return {sampleAt(x, y, sample), sampleAt(x, y, sample) + instance.info().sampleBytes()};
    }
    Sample valueAt(unsigned x, unsigned y, unsigned sample = 0) {
        return Plain::unpack(instance.info(), sampleAt(x, y, sample));
    }

    void forSamples(Extent extent, const std::function<void(unsigned x, unsigned y, unsigned sample)>& visit) const {
        for (unsigned y = 0; y < extent.rows; ++y) {
            // Samples of a pixel are visited together: with 4 samples, i = 6 is sample 2 of pixel
            // 1.
            for (unsigned i = 0; i < extent.columns * instance.samples; ++i) {
                visit(i / instance.samples, y, i % instance.samples);
            }
        }
    }

    // Pixels outside the extent keep what they held.
    void paint(Extent extent, const Values& values) {
        forSamples(extent, [&](unsigned x, unsigned y, unsigned s) {
            std::ranges::copy(Plain::pack(instance.info(), values(x, y, s)), sampleAt(x, y, s));
        });
    }

    void compress(Extent valid) {
        codec.compressMacroblock(pixels.data(), bytesPerRow, slot.data(), headers.data(), valid.columns, valid.rows,
                                 type);
    }

    void decompress() {
        // Clearing the painted pixels first means that whatever is read afterwards was written by
        // the decoder.
        std::ranges::fill(pixels, kUntouched);
        codec.decompressMacroblock(pixels.data(), bytesPerRow, slot.data(), headers.data(), type);
    }

    Subblock firstSubblock(size_t bytes) const { return {headers[0], {slot.begin(), slot.begin() + bytes}}; }

    // Decodes a macroblock whose other subblocks are zero.
    void decompress(const Subblock& first) {
        // Only the headers are zeroed; slot bytes beyond the first subblock's data stay as they
        // were.
        std::ranges::fill(headers, 0);
        headers[0] = first.header;
        std::ranges::copy(first.data, slot.begin());
        decompress();
    }
};

}  // namespace ZVK::OrvaneCompressionGen2
