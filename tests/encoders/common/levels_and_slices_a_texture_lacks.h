// Blits that name a level or a slice, for every encoder that hosts blits. A level or slice that a texture lacks names
// memory past its subresources, so each such call is dropped, while the last level or slice that the texture has is
// still worked on; a value past 32 bits whose low bits name the last one is dropped too, and so is a whole copy whose
// counts run past either texture. A texture buffer has one level and one slice, which its copies do not read.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <nuvra/buffer.h>
#include <nuvra/device.h>
#include <nuvra/texture.h>

namespace Testing {

// One call that names a value v, and the largest v that both textures have: any larger one is dropped.
template <class Encoder>
struct SubresourceBlit {
    const char* name;
    std::function<void(Encoder&, uint64_t)> encode;
    uint64_t fits;
};

// What the blits reach: `texture` and `other` are compressed 64 x 64 arrays of two slices of two levels, `rows` holds
// 64 rows of 256 bytes, and `texels` is a texture buffer of 1024 texels in `storage`.
struct LevelsAndSlices {
    Ref<NVXTexture> texture, other;
    Ref<NVXBuffer> rows, storage;
    Ref<NVXTexture> texels;

    explicit LevelsAndSlices(NVXDevice& device) {
        const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2DArray,
                                              .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                              .width = 64,
                                              .height = 64,
                                              .mipmapLevelCount = 2,
                                              .arrayLength = 2,
                                              .usage = NVXTextureUsage::ShaderRead,
                                              .compressionType = NVXTextureCompressionType::Lossless};
        texture = device.newTextureWithDescriptor(descriptor);
        other = device.newTextureWithDescriptor(descriptor);
        rows = device.newBufferWithLength(64 * 64 * 4, {});
        storage = device.newBufferWithLength(65536, {});
        if (storage) {
            texels = storage->newTextureWithDescriptor({.textureType = NVXTextureType::TypeTextureBuffer,
                                                        .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                        .width = 1024},
                                                       0, 4096);
        }
    }

    bool made() const { return texture && other && rows && texels; }

    template <class Encoder>
    std::vector<SubresourceBlit<Encoder>> blits() const {
        NVXTexture* const from = texture.get();
        NVXTexture* const to = other.get();
        NVXBuffer* const buffer = rows.get();
        const auto regionCopy = [=](bool fromSlice, bool fromLevel, bool toSlice, bool toLevel) {
            return [=](Encoder& e, uint64_t v) {
                e.copyFromTexture(from, fromSlice ? v : 0, fromLevel ? v : 0, {0, 0, 0}, {8, 8, 1}, to, toSlice ? v : 0,
                                  toLevel ? v : 0, {0, 0, 0});
            };
        };
        std::vector<SubresourceBlit<Encoder>> blits = {
            {"region copy from slice", regionCopy(true, false, false, false), 1},
            {"region copy from level", regionCopy(false, true, false, false), 1},
            {"region copy to slice", regionCopy(false, false, true, false), 1},
            {"region copy to level", regionCopy(false, false, false, true), 1},
            {"whole copy from slice", [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, v, 0, to, 0, 0, 1, 1); },
             1},
            {"whole copy from level", [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, v, to, 0, 0, 1, 1); },
             1},
            {"whole copy to slice", [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, 0, to, v, 0, 1, 1); }, 1},
            {"whole copy to level", [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, 0, to, 0, v, 1, 1); }, 1},
            {"whole copy of two slices from",
             [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, v, 0, to, 0, 0, 2, 1); }, 0},
            {"whole copy of two levels from",
             [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, v, to, 0, 0, 1, 2); }, 0},
            {"whole copy of two slices to",
             [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, 0, to, v, 0, 2, 1); }, 0},
            {"whole copy of two levels to",
             [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, 0, to, 0, v, 1, 2); }, 0},
            {"whole copy of slices", [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, 0, to, 0, 0, v + 1, 1); },
             1},
            {"whole copy of levels", [=](Encoder& e, uint64_t v) { e.copyFromTexture(from, 0, 0, to, 0, 0, 1, v + 1); },
             1},
            {"buffer to slice",
             [=](Encoder& e, uint64_t v) {
                 e.copyFromBuffer(buffer, 0, 256, 0, {32, 32, 1}, from, v, 0, {0, 0, 0}, {});
             },
             1},
            {"buffer to level",
             [=](Encoder& e, uint64_t v) {
                 e.copyFromBuffer(buffer, 0, 256, 0, {32, 32, 1}, from, 0, v, {0, 0, 0}, {});
             },
             1},
            {"slice to buffer",
             [=](Encoder& e, uint64_t v) {
                 e.copyFromTexture(from, v, 0, {0, 0, 0}, {32, 32, 1}, buffer, 0, 256, 0, {});
             },
             1},
            {"level to buffer",
             [=](Encoder& e, uint64_t v) {
                 e.copyFromTexture(from, 0, v, {0, 0, 0}, {32, 32, 1}, buffer, 0, 256, 0, {});
             },
             1},
            {"decompression of slice", [=](Encoder& e, uint64_t v) { e.optimizeContentsForCPUAccess(from, v, 0); }, 1},
            {"recompression of slice", [=](Encoder& e, uint64_t v) { e.optimizeContentsForGPUAccess(from, v, 0); }, 1},
        };
        // Only a blit encoder chooses by access pattern, or invalidates.
        if constexpr (requires(Encoder & e) { e.invalidateCompressedTexture(from, 0, 0); }) {
            blits.push_back({"access pattern of slice",
                             [=](Encoder& e, uint64_t v) {
                                 e.optimizeContentsForTexture(from, NVXTextureReadAccessPattern::Random,
                                                              NVXTextureAccessor::GPU, v, 0);
                             },
                             1});
            blits.push_back({"invalidation of slice",
                             [=](Encoder& e, uint64_t v) { e.invalidateCompressedTexture(from, v, 0); }, 1});
        }
        return blits;
    }

    // Copies into and out of the texture buffer, that name its level 3 of slice 1: each is worked on.
    template <class Encoder>
    std::vector<std::pair<const char*, std::function<void(Encoder&)>>> textureBufferCopies() const {
        NVXTexture* const buffered = texels.get();
        NVXTexture* const whole = texture.get();
        NVXTexture* const to = other.get();
        NVXBuffer* const buffer = rows.get();
        return {
            {"region copy from a texture buffer",
             [=](Encoder& e) {
                 e.copyFromTexture(buffered, 1, 3, {0, 0, 0}, {8, 1, 1}, to, 0, 0, {0, 0, 0});
             }},
            {"region copy to a texture buffer",
             [=](Encoder& e) {
                 e.copyFromTexture(whole, 0, 0, {0, 0, 0}, {8, 1, 1}, buffered, 1, 3, {0, 0, 0});
             }},
            {"buffer to a texture buffer",
             [=](Encoder& e) {
                 e.copyFromBuffer(buffer, 0, 256, 0, {64, 1, 1}, buffered, 1, 3, {0, 0, 0}, {});
             }},
            {"texture buffer to buffer",
             [=](Encoder& e) {
                 e.copyFromTexture(buffered, 1, 3, {0, 0, 0}, {64, 1, 1}, buffer, 0, 256, 0, {});
             }},
        };
    }
};

}  // namespace Testing
