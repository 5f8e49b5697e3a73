// Buffer copies and fills at the end of their buffers, for every encoder that hosts blits. A buffer copy or fill, and
// the buffer side of a copy between a buffer and a texture, reach only the bytes of their buffers: one whose range runs
// past a buffer's end, or past 2^64, is left out and reported as misuse under the application's call, and one that
// ends exactly at the end runs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nuvra/buffer.h>
#include <nuvra/device.h>
#include <nuvra/texture.h>

namespace Testing {

template <class Encoder>
struct BufferBlitAtTheEdge {
    const char* name;
    std::function<void(Encoder&)> encode;
    bool runs;
    const char* call;  // the application's, under which one that is left out is reported
};

// `source` and `destination` are 4096 bytes; `texture` is 32 x 32 RGBA8 pixels and `volume` 4 x 4 x 4 of them;
// `texels` is a texture buffer of 1024 RGBA8 pixels over the first 4096 bytes of `storage`.
struct BuffersAtTheEdge {
    Ref<NVXBuffer> source, destination, storage;
    Ref<NVXTexture> texture, volume, texels;

    bool made() const { return source && destination && storage && texture && volume && texels; }

    template <class Encoder>
    std::vector<BufferBlitAtTheEdge<Encoder>> blits() const {
        NVXBuffer *const source = this->source.get(), *const destination = this->destination.get();
        NVXTexture *const texture = this->texture.get(), *const volume = this->volume.get(),
                          *const texels = this->texels.get();
        return {
            {"a copy to the end", [=](Encoder& e) { e.copyFromBuffer(source, 4032, destination, 4032, 64); }, true,
             "copyFromBuffer"},
            {"a copy from past the end", [=](Encoder& e) { e.copyFromBuffer(source, 4000, destination, 0, 200); },
             false, "copyFromBuffer"},
            {"a copy to past the end", [=](Encoder& e) { e.copyFromBuffer(source, 0, destination, 4033, 64); }, false,
             "copyFromBuffer"},
            {"a copy from an offset past the buffer",
             [=](Encoder& e) { e.copyFromBuffer(source, 8192, destination, 0, 16); }, false, "copyFromBuffer"},
            {"a copy whose end wraps",
             [=](Encoder& e) { e.copyFromBuffer(source, UINT64_MAX - 7, destination, 0, 16); }, false,
             "copyFromBuffer"},
            {"an overlapping copy past the end", [=](Encoder& e) { e.copyFromBuffer(source, 100, source, 0, 4000); },
             false, "copyFromBuffer"},
            {"a fill to the end",
             [=](Encoder& e) {
                 e.fillBuffer(destination, {4032, 64}, 7);
             },
             true, "fillBuffer"},
            {"a fill past the end",
             [=](Encoder& e) {
                 e.fillBuffer(destination, {4000, 200}, 7);
             },
             false, "fillBuffer"},
            {"a pattern fill to the end",
             [=](Encoder& e) {
                 e.fillBufferWithPattern4(destination, {4088, 8}, 0x01020304);
             },
             true, "fillBufferWithPattern4"},
            {"a pattern fill past the end",
             [=](Encoder& e) {
                 e.fillBufferWithPattern4(destination, {4092, 8}, 0x01020304);
             },
             false, "fillBufferWithPattern4"},
            {"a fill whose end wraps",
             [=](Encoder& e) {
                 e.fillBuffer(destination, {8, UINT64_MAX}, 7);
             },
             false, "fillBuffer"},
            // 4 x 4 RGBA8 texels, rows 64 bytes apart: the last row ends 208 bytes after the first begins.
            {"rows into a texture to the end",
             [=](Encoder& e) {
                 e.copyFromBuffer(source, 4096 - 208, 64, 256, {4, 4, 1}, texture, 0, 0, {});
             },
             true, "copyFromBuffer"},
            {"rows into a texture past the end",
             [=](Encoder& e) {
                 e.copyFromBuffer(source, 4096 - 207, 64, 256, {4, 4, 1}, texture, 0, 0, {});
             },
             false, "copyFromBuffer"},
            {"rows from a texture to the end",
             [=](Encoder& e) {
                 e.copyFromTexture(texture, 0, 0, {}, {4, 4, 1}, destination, 4096 - 208, 64, 256);
             },
             true, "copyFromTexture"},
            {"rows from a texture past the end",
             [=](Encoder& e) {
                 e.copyFromTexture(texture, 0, 0, {}, {4, 4, 1}, destination, 4096 - 200, 64, 256);
             },
             false, "copyFromTexture"},
            // Only the texels that the level has are copied, and only their rows need to lie in the buffer.
            {"rows of a region cut at the level's edge",
             [=](Encoder& e) {
                 e.copyFromBuffer(source, 4096 - 208, 64, 256, {4, 9, 1}, texture, 0, 0, {0, 28, 0});
             },
             true, "copyFromBuffer"},
            {"images past the end",
             [=](Encoder& e) {
                 e.copyFromTexture(volume, 0, 0, {}, {4, 4, 2}, destination, 0, 64, 4000);
             },
             false, "copyFromTexture"},
            {"a texture buffer's row past the end",
             [=](Encoder& e) {
                 e.copyFromBuffer(source, 4000, 400, 400, {100, 1, 1}, texels, 0, 0, {});
             },
             false, "copyFromBuffer"},
        };
    }
};

inline BuffersAtTheEdge newBuffersAtTheEdge(NVXDevice& device) {
    BuffersAtTheEdge made;
    made.source = device.newBufferWithLength(4096, {});
    made.destination = device.newBufferWithLength(4096, {});
    made.storage = device.newBufferWithLength(65536, {});
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 32;
    made.texture = device.newTextureWithDescriptor(descriptor);
    descriptor.textureType = NVXTextureType::Type3D;
    descriptor.width = descriptor.height = descriptor.depth = 4;
    made.volume = device.newTextureWithDescriptor(descriptor);
    if (made.storage)
        made.texels = made.storage->newTextureWithDescriptor({.textureType = NVXTextureType::TypeTextureBuffer,
                                                              .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                              .width = 1024},
                                                             0, 4096);
    return made;
}

}  // namespace Testing
