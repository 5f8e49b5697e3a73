// The bare texture codec on whole pictures, beside QOI and stb_dxt on the same ones. Items are samples.
#include <benchmark/benchmark.h>
#include <qoi.h>
#include <stb/stb_dxt.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "coded_picture.h"

namespace {

using namespace ZVK;
using namespace ZVK::OrvaneCompressionGen2;
using Bench::asItIs;
using Bench::CodedPicture;
using Bench::Image;
using Bench::Layout;

// Multiplying by 0x101 repeats the byte in both halves of its 16 bits, so the full range is kept:
// 0 stays 0, 0x80 becomes 0x8080 and 255 becomes 65535. Red takes the lowest bits.
uint64_t toRGBA16(const uint8_t* rgba) {
    uint64_t sample = 0;
    for (unsigned c = 0; c < 4; ++c) sample |= uint64_t{rgba[c] * 0x101u} << 16 * c;
    return sample;
}

// Alpha keeps its top two bits (255 / 64 = 3) and goes to bits 30 and 31. Colours are scaled to
// ten bits and cut, not rounded: 128 * 1023 / 255 gives 513.
uint64_t toRGB10A2(const uint8_t* rgba) {
    uint64_t sample = uint64_t{rgba[3] / 64u} << 30;
    for (unsigned c = 0; c < 3; ++c) sample |= (rgba[c] * 1023u / 255) << 10 * c;
    return sample;
}

// The benchmarks keep references to these entries and read them only when they run, so the table
// needs static storage.
constexpr Layout kLayouts[] = {
    Bench::kRGBA8,
    {"RGBA8-footprint3", PixelFormat::RGBA8, ZVKTextureFootprint::Lossy50, asItIs},
    {"R8", PixelFormat::R8, ZVKTextureFootprint::Lossless, asItIs},
    {"RG8", PixelFormat::RG8, ZVKTextureFootprint::Lossless, asItIs},
    {"RGBA16", PixelFormat::RGBA16, ZVKTextureFootprint::Lossless, toRGBA16},
    {"RGB10A2", PixelFormat::RGB10A2, ZVKTextureFootprint::Lossless, toRGB10A2},
};

using Allocation = std::unique_ptr<void, decltype(&std::free)>;

// The encoder allocates its result with malloc and puts the encoded length in `size`. A caller
// that drops the result, as the encoding benchmark does, also pays for the free in each pass.
Allocation encodeQoi(const Image& image, int& size) {
    const qoi_desc description = {image.width, image.height, 4, QOI_SRGB};
    return {qoi_encode(image.rgba.data(), &description, &size), std::free};
}

// Each 4 x 4 block becomes 16 bytes, one per pixel, so `blocks` must hold pixelCount() bytes. Both
// sides must be multiples of 4, or the copies would run past a row or the picture.
void encodeBC3(const Image& image, uint8_t* blocks) {
    for (size_t y = 0; y < image.height; y += 4) {
        for (size_t x = 0; x < image.width; x += 4, blocks += 16) {
            uint8_t block[4][16];
            for (size_t row = 0; row < 4; ++row)
                std::memcpy(block[row], &image.rgba[4 * ((y + row) * image.width + x)], 16);
            // The 1 asks for an alpha block as well, which makes the output 16 bytes and not 8.
            stb_compress_dxt_block(blocks, block[0], 1, STB_DXT_NORMAL);
        }
    }
}

// `prepare` returns the work of one pass over the picture.
template <class Prepare>
void add(const Image& image, const std::string& name, Prepare prepare) {
    benchmark::RegisterBenchmark((image.name + "/" + name).c_str(), [&image, prepare](benchmark::State& state) {
        // Runs outside the timed loop, and again whenever the library calls the function anew to
        // settle its iteration count.
        auto pass = prepare();
        for (auto _ : state) {
            pass();
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * image.pixelCount());
    })->Unit(benchmark::kMillisecond);
}

void addEncoders(const Image& image) {
    add(image, "encode/yardstick-QOI", [&] { return [&, size = 0]() mutable { encodeQoi(image, size); }; });
    add(image, "encode/yardstick-BC3", [&] {
        return [&, blocks = std::vector<uint8_t>(image.pixelCount())]() mutable { encodeBC3(image, blocks.data()); };
    });
    for (const Layout& layout : kLayouts) {
        // The constructor has already encoded once, so the timed passes write over buffers that
        // are allocated and filled.
        add(image, std::string("encode/") + layout.name,
            [&] { return [texture = CodedPicture(image, layout)]() mutable { texture.encode(); }; });
    }
}

void addDecoders(const Image& image) {
    add(image, "decode/yardstick-QOI", [&] {
        int size = 0;
        // Encoded during preparation, so that a pass times just the decoding and the release of
        // its pixels.
        Allocation encoded = encodeQoi(image, size);
        return [encoded = std::move(encoded), size] {
            qoi_desc description;
            std::free(qoi_decode(encoded.get(), size, &description, 4));
        };
    });
    for (const Layout& layout : kLayouts) {
        add(image, std::string("decode/") + layout.name,
            [&] { return [texture = CodedPicture(image, layout)]() mutable { texture.decode(); }; });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The registered work refers to these pictures until the run ends, which holds because
    // images() returns a static vector.
    for (const Image& image : Bench::images()) {
        addEncoders(image);
        addDecoders(image);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
