/*
 * Supplies the pictures, loaded at the first call of images() and kept until the program ends.
 * They come from a folder of PNG files, each tiled to sides that are multiples of 32, or from a
 * generator when no folder is set. A file that cannot be read, or a folder without PNG files, ends
 * in an exception from that first call.
 */
#include "images.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

namespace Bench {
namespace {

constexpr unsigned kChannels = 4;
constexpr unsigned kSizeUnit = 32;

// Slow waves under a grain whose strength varies, so that the smooth and the busy paths both get work.
Image noisyImage() {
    Image image = {"noise", 1024, 1024};
    // Left at its default seed, so every run gets the same picture.
    std::mt19937 random;
    for (unsigned y = 0; y < image.height; ++y) {
        for (unsigned x = 0; x < image.width; ++x) {
            // Changes by squares of 64 pixels and runs from 2 to 64: at x = 128, y = 64 it is 2 <<
            // 3 = 16.
            const unsigned strength = 2u << (x / 64 + y / 64) % 6;
            const unsigned grain = random() % strength;
            for (unsigned c = 0; c < 3; ++c) {
                const double wave = std::sin(x / (40.0 + 9 * c)) * std::cos(y / (55.0 - 7 * c));
                // Stays within a byte: at most 80 + 70 + 63 + 31 = 244, at least 10.
                image.rgba.push_back(static_cast<uint8_t>(80 + 70 * wave + grain + random() % (strength / 2)));
            }
            image.rgba.push_back(255);
        }
    }
    return image;
}

Image loadPng(const std::filesystem::path& path) {
    int width = 0, height = 0;
    const std::unique_ptr<uint8_t, decltype(&stbi_image_free)> pixels(
        stbi_load(path.c_str(), &width, &height, nullptr, kChannels), stbi_image_free);
    if (!pixels) throw std::runtime_error("cannot read " + path.string());

    Image image = {path.stem(), static_cast<unsigned>(width), static_cast<unsigned>(height)};
    image.rgba.assign(pixels.get(), pixels.get() + image.pixelCount() * kChannels);
    // Rounds down, but to no less than one unit: 100 becomes 96 and cuts the picture, 20 becomes
    // 32 and repeats it.
    const auto wholeUnits = [](unsigned size) { return std::max(size / kSizeUnit, 1u) * kSizeUnit; };
    return image.tiled(wholeUnits(image.width), wholeUnits(image.height));
}

std::vector<Image> loadImages() {
    const char* folder = std::getenv("IMAGES");
    if (!folder || !*folder) return {noisyImage()};

    std::vector<Image> loaded;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".png") loaded.push_back(loadPng(entry.path()));
    }
    if (loaded.empty()) throw std::runtime_error(std::string("no PNG files in ") + folder);
    // The directory is listed in no particular order, so sorting keeps the benchmarks in the same
    // one.
    std::ranges::sort(loaded, {}, &Image::name);
    return loaded;
}

}  // namespace

Image Image::tiled(unsigned newWidth, unsigned newHeight) const {
    Image result = {name, newWidth, newHeight};
    result.rgba.reserve(result.pixelCount() * kChannels);
    for (unsigned y = 0; y < newHeight; ++y) {
        for (unsigned x = 0; x < newWidth; ++x) {
            // The remainders wrap around the source: in a picture 100 wide, x = 100 reads column 0
            // again.
            const uint8_t* pixel = &rgba[(size_t{y % height} * width + x % width) * kChannels];
            result.rgba.insert(result.rgba.end(), pixel, pixel + kChannels);
        }
    }
    return result;
}

const std::vector<Image>& images() {
    static const std::vector<Image> loaded = loadImages();
    return loaded;
}

}  // namespace Bench
