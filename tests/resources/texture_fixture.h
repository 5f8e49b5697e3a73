// Writes and reads textures through the API, and keeps a plain copy of what they should hold.
#pragma once

#include <gmock/gmock.h>
#include <nuvra/sarvel.h>

#include <cstring>
#include <random>

#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "testing/device_fixture.h"

namespace ZVK::TextureTesting {

using Bytes = std::vector<uint8_t>;

// The texture must not be null, since it is dereferenced here.
inline const Texture& coreOf(const Ref<NVXTexture>& texture) { return ZVKTexture::implOf(*texture); }

// Pixels or blocks, row after row.
struct Image {
    // These are counted in elements, not pixels, and must stay declared before bytes, whose
    // initializer multiplies them to get a zeroed buffer of the right size.
    uint64_t columns, rows, depth, elementBytes;
    Bytes bytes = Bytes(columns * rows * depth * elementBytes);

    uint64_t bytesPerRow() const { return columns * elementBytes; }
    // There is no bounds check. With 4 columns, 3 rows and 2-byte elements, (1, 2, 1) lands on
    // byte ((1 * 3 + 2) * 4 + 1) * 2 = 42.
    uint8_t* at(uint64_t x, uint64_t y, uint64_t z = 0) {
        return &bytes[((z * rows + y) * columns + x) * elementBytes];
    }
};

class TextureFixture : public Testing::DeviceFixture {
protected:
    Ref<NVXTexture> make(const NVXTextureDescriptor& descriptor) {
        return device().newTextureWithDescriptor(descriptor);
    }
    Ref<NVXTexture> makeOver(const Ref<Sarvel>& surface, NVXTextureDescriptor descriptor, uint64_t plane = 0,
                             uint64_t slice = 0) {
        return device().newTextureWithDescriptor(descriptor, surface.get(), plane, slice);
    }

    Bytes noise(size_t size) {
        Bytes bytes(size);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(_random() >> 8);
        return bytes;
    }

    // Halves each side per level and stops at 1, so a width of 100 gives 12 at level 3. Depth
    // shrinks as well, but array slices are not part of the region.
    static NVXRegion wholeLevel(const Ref<NVXTexture>& texture, uint64_t level) {
        const auto side = [&](uint64_t size) { return std::max<uint64_t>(size >> level, 1); };
        return {{}, {side(texture->width()), side(texture->height()), side(texture->depth())}};
    }

    // A partly filled block still takes a whole element: a level of 10 x 6 pixels in 4 x 4 blocks
    // becomes 3 columns and 2 rows.
    static Image blankImage(const Ref<NVXTexture>& texture, uint64_t level) {
        const NVXSize size = wholeLevel(texture, level).size;
        const Texture& core = coreOf(texture);
        return {divideRoundingUp(size.width, core.blockWidth), divideRoundingUp(size.height, core.blockHeight),
                size.depth, core.elementBytes()};
    }

    static Image read(const Ref<NVXTexture>& texture, uint64_t level = 0, uint64_t slice = 0) {
        Image image = blankImage(texture, level);
        texture->getBytes(image.bytes.data(), image.bytesPerRow(), image.bytesPerRow() * image.rows,
                          wholeLevel(texture, level), level, slice);
        return image;
    }

    static void write(const Ref<NVXTexture>& texture, const Image& image, uint64_t level = 0, uint64_t slice = 0) {
        texture->replaceRegion(wholeLevel(texture, level), level, slice, image.bytes.data(), image.bytesPerRow(),
                               image.bytesPerRow() * image.rows);
    }

    // Returns the bytes that were written, so the caller can compare them with a later read.
    Image fill(const Ref<NVXTexture>& texture, uint64_t level = 0, uint64_t slice = 0) {
        Image image = blankImage(texture, level);
        image.bytes = noise(image.bytes.size());
        write(texture, image, level, slice);
        return image;
    }

    // Replaces a random box, from rows with a gap behind them, and reads the same box back.
    void patch(const Ref<NVXTexture>& texture, Image& image, uint64_t level, uint64_t slice) {
        const NVXRange x = someOf(image.columns), y = someOf(image.rows), z = someOf(image.depth);
        const Texture& core = coreOf(texture);
        // The box was drawn in elements and is scaled here to pixels, so it begins on a block
        // boundary. It may end past the level's edge: a level 5 pixels wide in 4-pixel blocks has
        // a box of up to 8.
        const NVXRegion region{{x.location * core.blockWidth, y.location * core.blockHeight, z.location},
                               {x.length * core.blockWidth, y.length * core.blockHeight, z.length}};
        // The gap of 5 keeps rows from being tightly packed, so a copy that ignores bytesPerRow is
        // noticed.
        const uint64_t used = x.length * image.elementBytes, bytesPerRow = used + 5;
        const Bytes source = noise(bytesPerRow * y.length * z.length);
        texture->replaceRegion(region, level, slice, source.data(), bytesPerRow, bytesPerRow * y.length);

        // Starting from the source and zeroing just the used part leaves the noise in the gaps.
        // The comparison at the end then checks both that the box came back and that getBytes left
        // the gaps alone.
        Bytes readBack = source;
        for (uint64_t row = 0; row < y.length * z.length; ++row) {
            // Source rows run on through the slices: with y.length 3, row 7 is row 1 of slice 2 of
            // the box. Updating the image here keeps it valid for the caller's later full
            // comparison.
            std::memcpy(image.at(x.location, y.location + row % y.length, z.location + row / y.length),
                        &source[row * bytesPerRow], used);
            std::memset(&readBack[row * bytesPerRow], 0, used);
        }
        texture->getBytes(readBack.data(), bytesPerRow, bytesPerRow * y.length, region, level, slice);
        EXPECT_TRUE(readBack == source) << "box of level " << level << ", slice " << slice;
    }

    // Every image is written before any is compared, so that two which share memory show.
    void expectRoundTrip(const Ref<NVXTexture>& texture) {
        // A failed assertion leaves this function alone; the calling test carries on.
        ASSERT_TRUE(texture);
        const uint64_t levels = texture->mipmapLevelCount();
        std::vector<Image> images;
        for (uint64_t i = 0; i < levels * coreOf(texture).getNumSlices(); ++i) {
            images.push_back(fill(texture, i % levels, i / levels));
            // PVRTC textures get just the write of the whole level.
            if (!coreOf(texture).isPVRTC) patch(texture, images.back(), i % levels, i / levels);
        }
        for (uint64_t i = 0; i < images.size(); ++i) {
            EXPECT_TRUE(read(texture, i % levels, i / levels).bytes == images[i].bytes)
                << "level " << i % levels << ", slice " << i / levels;
        }
    }

private:
    // The count must not be zero, as it is a divisor. The range is never empty and never passes
    // the end: with count 4 and first 2, the length is 1 or 2.
    NVXRange someOf(uint64_t count) {
        const uint64_t first = _random() % count;
        return {first, 1 + _random() % (count - first)};
    }

    // Default seeded, so a test that makes the same calls in the same order gets the same noise
    // and boxes on each run.
    std::minstd_rand _random;
};

}  // namespace ZVK::TextureTesting
