// Enough live textures that the device's image states no longer fit the buffer that they share with its other state
// tables: for the tests of what a command lists of those tables.
#pragma once

#include <nuvra/device.h>
#include <nuvra/texture.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace Testing {

// 1,400 small textures: the image-state pool then holds each of its three tables in a buffer of its own.
inline std::vector<Ref<NVXTexture>> texturesThatOutgrowTheImageStates(NVXDevice& device) {
    NVXTextureDescriptor descriptor;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 4;
    std::vector<Ref<NVXTexture>> textures;
    for (int i = 0; i < 1400; ++i) textures.push_back(device.newTextureWithDescriptor(descriptor));
    return textures;
}

// At least `count` more into `live`, in batches of 1,400: twice as many as are alive move the image states into larger
// buffers.
inline void addTexturesThatOutgrowTheImageStates(NVXDevice& device, std::vector<Ref<NVXTexture>>& live, size_t count) {
    for (const size_t goal = live.size() + count; live.size() < goal;)
        std::ranges::move(texturesThatOutgrowTheImageStates(device), std::back_inserter(live));
}

}  // namespace Testing
