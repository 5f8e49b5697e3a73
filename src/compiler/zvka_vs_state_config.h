#pragma once

#include "hardware/zvka_vs_state_token.h"

class ZVCDeserializedReply;

namespace ZVK {

// The vertex-stage configuration of a vertex or mesh program. What the reply lacks stays 0.
struct VsStateConfigGen2 : W9X::VsStateConfig {
    explicit VsStateConfigGen2(const ZVCDeserializedReply&);
};

}  // namespace ZVK
