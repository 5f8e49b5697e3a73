// What telemetry learns from the textures that an application makes.
#pragma once

#include "resources/zvka_texture_parameters.h"

namespace ZVK {

class ZVKATelemetry;

void recordNewTexture(ZVKATelemetry&, const NVXTextureDescriptor&, const TextureParameters&);
void recordTextureView(ZVKATelemetry&, const TextureFormat& parent, const TextureFormat& view);

}  // namespace ZVK
