#pragma once

#include <nuvra/data.h>

#include "programs/zvka_driver_arguments.h"
#include "programs/zvka_program_variant.h"

namespace ZVK {

// What the variants of all pipeline stages add to the base.
//
// Each is finalised by its constructor, unless its code calls functions that its pipeline has yet to link. Copying one
// makes a clone with its own code, which must not outlive its source.
class StageProgramVariant : public ProgramVariant {
public:
    // What the compiler returned for debugging tools; may be null.
    const Ref<NVXData>& instrumentationData() const { return _instrumentationData; }
    bool hasExecuteIndirectProgram() const { return static_cast<bool>(stateLoad().executeIndirect); }
    // The GPU memory that the variant holds.
    virtual uint32_t allocatedSize() const { return stateLoad().allocatedBytes; }

protected:
    StageProgramVariant(const ArgumentTableLayout&, const VariantSource&, Ref<NVXData> instrumentationData);
    StageProgramVariant(const StageProgramVariant&) = default;

    // The last step of a constructor.
    void finalizeUnlessAwaitingLink();
    void planDriverArguments(const DriverValueTable&, const ProgramBindingRemap&, const ProgramBindingsAndDMAList&,
                             uint32_t sampleCount = 1);

private:
    Ref<NVXData> _instrumentationData;
};

// A render stage's binding flags hold these four from some bit on.
struct ArgumentGroupFlags {
    static constexpr BitField<0> kDirect{};
    static constexpr BitField<1> kExecuteIndirectDirect{};
    static constexpr BitField<2> kDMA{};
    static constexpr BitField<3> kExecuteIndirectDMA{};

    static constexpr uint32_t of(const DirtyArguments& groups) {
        return kDirect(groups.direct) | kExecuteIndirectDirect(groups.executeIndirectDirect) | kDMA(groups.dma) |
               kExecuteIndirectDMA(groups.executeIndirectDMA);
    }
};

}  // namespace ZVK
