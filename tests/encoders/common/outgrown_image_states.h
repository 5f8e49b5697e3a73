// Enough live textures that the device's image states no longer fit the buffer that they share with its other state
// tables: for the tests of what a command lists of those tables.
#pragma once

#include <nuvra/device.h>
#include <nuvra/texture.h>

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

}  // namespace Testing
