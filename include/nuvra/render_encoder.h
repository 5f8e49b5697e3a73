#pragma once

#include <nuvra/command_encoder.h>

class NVXRenderCommandEncoder : public NVXCommandEncoder {};

// One render pass, encoded by several threads through an encoder each.
class NVXParallelRenderCommandEncoder : public NVXCommandEncoder {};

class NVX4RenderCommandEncoder : public NVX4CommandEncoder {};
