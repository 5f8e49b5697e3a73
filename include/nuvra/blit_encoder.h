#pragma once

#include <nuvra/command_encoder.h>
#include <nuvra/resource_state_encoder.h>

class NVXBlitCommandEncoder : public NVXCommandEncoder {};
