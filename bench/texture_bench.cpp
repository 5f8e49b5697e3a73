// Whole 2048 x 2048 RGBA8 levels written and read through the API, each beside its yardstick in the same run: the
// bare codec on the same picture for a compressed texture, `memcpy` of the same bytes for an uncompressed one.
// Items are pixels.
#include <benchmark/benchmark.h>
#include <nuvra/nuvra.h>
#include <nuvra/sarvel.h>

#include <cstring>
#include <functional>
#include <iostream>

#include "coded_picture.h"
#include "testing/device_harness.h"

namespace {

using Bench::CodedPicture;
using Bench::Image;

constexpr unsigned kSide = 2048;
constexpr uint64_t kBytesPerRow = uint64_t{kSide} * 4;
constexpr NVXRegion kLevel = NVXRegionMake2D(0, 0, kSide, kSide);

// One benchmark; `prepare` returns the work of one pass over the level.
void add(const std::string& name, std::function<std::function<void()>()> prepare) {
    benchmark::RegisterBenchmark(name.c_str(), [prepare](benchmark::State& state) {
        const std::function<void()> pass = prepare();
        for (auto _ : state) {
            pass();
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * kSide * kSide);
    })->Unit(benchmark::kMillisecond);
}

// replaceRegion and getBytes of the whole level, the texture filled with the picture first.
void addTexture(const std::string& name, const Image& picture, std::function<Ref<NVXTexture>()> make) {
    add(name + "/replaceRegion", [&picture, make] {
        return [texture = make(), &picture] {
            texture->replaceRegion(kLevel, 0, 0, picture.rgba.data(), kBytesPerRow, kBytesPerRow * kSide);
        };
    });
    add(name + "/getBytes", [&picture, make] {
        Ref<NVXTexture> texture = make();
        texture->replaceRegion(kLevel, 0, 0, picture.rgba.data(), kBytesPerRow, kBytesPerRow * kSide);
        return [texture, bytes = std::vector<uint8_t>(picture.rgba.size())]() mutable {
            texture->getBytes(bytes.data(), kBytesPerRow, kBytesPerRow * kSide, kLevel, 0, 0);
        };
    });
}

void addBenchmarks(NVXDevice& device, const Image& picture) {
    const std::string prefix = picture.name + "/";
    add(prefix + "compressed/yardstick-codec-encode",
        [&] { return [codec = std::make_shared<CodedPicture>(picture, Bench::kRGBA8)] { codec->encode(); }; });
    add(prefix + "compressed/yardstick-codec-decode",
        [&] { return [codec = std::make_shared<CodedPicture>(picture, Bench::kRGBA8)] { codec->decode(); }; });
    // Lossy forces compression; the lossless footprint keeps it lossless.
    addTexture(prefix + "compressed", picture, [&device] {
        return device.newTextureWithDescriptor(
            {.width = kSide, .height = kSide, .compressionType = NVXTextureCompressionType::Lossy});
    });

    add(prefix + "uncompressed/yardstick-memcpy", [&] {
        return [&picture, bytes = std::vector<uint8_t>(picture.rgba.size())]() mutable {
            std::memcpy(bytes.data(), picture.rgba.data(), bytes.size());
        };
    });
    // Written by shaders, so not compressed; a texture of memory of its own is tiled.
    addTexture(prefix + "tiled", picture, [&device] {
        return device.newTextureWithDescriptor(
            {.width = kSide, .height = kSide, .usage = NVXTextureUsage::ShaderWrite});
    });
    // On a twiddled surface, which the lambda keeps alive.
    const Ref<Sarvel> surface = SarvelCreate({.planes = {{kSide, kSide, 4, 0, SarvelAddressFormat::Twiddled}}});
    addTexture(prefix + "twiddled", picture, [&device, surface] {
        NVXTextureDescriptor descriptor{.width = kSide, .height = kSide, .usage = NVXTextureUsage::ShaderWrite};
        return device.newTextureWithDescriptor(descriptor, surface.get(), 0, 0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Testing::DeviceHarness harness;
    std::vector<Image> pictures;
    for (const Image& image : Bench::images()) pictures.push_back(image.tiled(kSide, kSide));
    for (const Image& picture : pictures) addBenchmarks(harness.device(), picture);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // What the harness found wrong with the device's work, such as memory that was not given back.
    const std::vector<std::string> problems = harness.finish();
    for (const std::string& problem : problems) std::cerr << problem << '\n';
    return problems.empty() ? 0 : 1;
}
