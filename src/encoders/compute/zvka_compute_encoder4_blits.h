// The blit back ends of a fourth-generation compute encoder, made at its first blit.
#pragma once

#include <optional>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_dependencies.h"
#include "indirect/zvka_argument_table.h"

namespace ZVK {

class ComputeContext;

// The compute-shader back end works in the encoder's pass and binds through its own table; the hardware one writes
// blit commands of its own on the encoder's core. The queue's sparse-mapping encoder has only the hardware one.
struct ComputeBlitContexts {
    enum class Use : bool { Blits, SparseMappings };
    ComputeBlitContexts(ComputeContext&, Use);

    // False when the compute-shader back end's table found no memory: then the back ends cannot be used.
    bool isValid() const { return !table || table->isValid(); }

    std::optional<ArgumentTable> table;  // the compute-shader back end's: three buffers, four textures, one sampler
    BlitUtil::ResourceOverlappingTracker tracker;
    std::optional<BlitContext> computeShader;
    LegacyBlitContext hardware;
};

}  // namespace ZVK
