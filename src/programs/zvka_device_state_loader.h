#pragma once

#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_driver_vertex_variant.h"

namespace ZVK {

// The two programs with which a render pass stalls the store of its depth attachment. Owned by the device core, whose
// deferred setup makes it.
class DeviceUSCStateLoader {
public:
    explicit DeviceUSCStateLoader(W9X::Device&);

    const W9X::PassthroughVertexProgramVariant& passthroughVertexVariant() const { return *_passthroughVertex; }
    const DummyFeedbackFragmentProgramVariant& dummyFeedbackVariant() const { return *_dummyFeedback; }

private:
    std::unique_ptr<W9X::PassthroughVertexProgramVariant> _passthroughVertex;
    std::unique_ptr<DummyFeedbackFragmentProgramVariant> _dummyFeedback;
};

}  // namespace ZVK
