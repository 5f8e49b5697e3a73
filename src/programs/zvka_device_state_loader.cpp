/*
 * Compiles both programs from their raw streams during construction, the vertex program first, and
 * hands each to a unique pointer that the loader owns.
 */
#include "programs/zvka_device_state_loader.h"

#include "compiler/zvka_driver_program_cache.h"

namespace ZVK {

DeviceUSCStateLoader::DeviceUSCStateLoader(W9X::Device& device)
    : _passthroughVertex(compileRawVariant<DriverVertexProgramVariant>(device, _ZVCStreamToken::PassthroughVertex,
                                                                       DriverVertexKind::Passthrough)),
      _dummyFeedback(compileRawVariant<DummyFeedbackFragmentProgramVariant>(device, _ZVCStreamToken::DummyFeedback)) {}

}  // namespace ZVK
