// The pictures that the texture benchmarks work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bench {

struct Image {
    std::string name;
    unsigned width, height;  // multiples of 32
    std::vector<uint8_t> rgba;

    size_t pixelCount() const { return size_t{width} * height; }

    // The picture repeated or cut to another size.
    Image tiled(unsigned newWidth, unsigned newHeight) const;
};

// The PNG files of the folder that the environment variable IMAGES names, or else one generated noisy picture.
const std::vector<Image>& images();

}  // namespace Bench
