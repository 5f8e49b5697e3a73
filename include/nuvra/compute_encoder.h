#pragma once

#include <nuvra/command_encoder.h>

class NVXComputeCommandEncoder : public NVXCommandEncoder {};

// Encodes dispatches, copies and acceleration-structure builds.
class NVX4ComputeCommandEncoder : public NVX4CommandEncoder {};
