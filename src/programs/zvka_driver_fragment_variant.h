// The fragment programs that the driver draws with, outside any pipeline.
#pragma once

#include "device/core/zvka_heap.h"
#include "hardware/zvka_fragment_shader_words.h"
#include "hardware/zvka_spill.h"
#include "programs/zvka_driver_variant.h"

namespace ZVK {

struct BlitFragmentProgramKey;

class DriverFragmentProgramVariant : public DriverProgramVariant {
public:
    static constexpr uint32_t kRenderStateBits = FragmentRenderStateBits::kHasVaryings(true);

    // Complete but for the address of the state-load program.
    const FragmentShaderWords& shaderWords() const { return _shaderWords; }
    const FragmentISPState& ispState() const { return _ispState; }

protected:
    DriverFragmentProgramVariant(const DriverProgramLayout&, W9X::Device&, const ZVCDeserializedReply&);

    FragmentShaderWords _shaderWords;
    FragmentISPState _ispState;
};

// A copy or a downsample that is drawn as a render pass. It takes its arguments from a `BlitFragmentArgumentTable` and
// a `BlitFragmentDriverTable`.
class BlitFragmentProgramVariant final : public DriverFragmentProgramVariant {
public:
    BlitFragmentProgramVariant(W9X::Device&, const ZVCDeserializedReply&, const BlitFragmentProgramKey&);

    const SpillParamsCommon& spillParams() const { return _spillParams; }
    uint32_t maxThreads() const;
    // Empty for a program without inputs.
    const Heap::Allocation& varyingTables() const { return _varyingTables; }

private:
    void placeVaryingTables(const ZVCDeserializedReply&);

    const SpillParamsCommon _spillParams;
    Heap::Allocation _varyingTables;
};

// Feeds coverage back and writes nothing: drawing with it holds up the store of the depth attachment.
class DummyFeedbackFragmentProgramVariant final : public DriverFragmentProgramVariant {
public:
    DummyFeedbackFragmentProgramVariant(W9X::Device&, const ZVCDeserializedReply&);
};

}  // namespace ZVK
