#pragma once

#include "programs/zvka_end_of_tile_variant.h"
#include "programs/zvka_fragment_state_load.h"

namespace ZVK {

// The store program for targets that the hardware form cannot store. A pass runs it as a tile dispatch.
class SWEndOfTileProgramVariant final : public EndOfTileProgramVariantBase {
public:
    SWEndOfTileProgramVariant(W9X::Device&, const ZVCDeserializedReply&, const EndOfTileProgramKey&);

    const FragmentProgramVariantESLState& stateLoad() const { return _stateLoad; }
    uint32_t maxTotalThreads() const { return _maxTotalThreads; }

    // A target whose store action was unknown counts only if a late decision has chosen this program for it.
    bool hasTargetToStore(uint32_t softwareLateStores) const {
        return (_targets.written & ~_targets.unknownStore) || (_targets.unknownStore & softwareLateStores);
    }

private:
    SWEndOfTileProgramVariant(const VariantSource&, const EndOfTileProgramKey&);

    FragmentProgramVariantESLState _stateLoad;
    const uint32_t _maxTotalThreads;
    const EndOfTileProgramKey::TargetMasks _targets;
};

}  // namespace ZVK
