#pragma once

#include <nuvra/command_encoder.h>

class NVXBlitCommandEncoder : public NVXCommandEncoder {};

// Maps and unmaps the pages of sparse textures.
class NVXResourceStateCommandEncoder : public NVXCommandEncoder {};
