/*
 * Builds the software form of the store program. The public constructor derives the binding remap
 * from the reply, and the private one builds the state load on the placed code and finalizes it at
 * once.
 */
#include "programs/zvka_software_end_of_tile_variant.h"

#include "hardware/zvka_thread_limits.h"

namespace ZVK {

SWEndOfTileProgramVariant::SWEndOfTileProgramVariant(W9X::Device& device, const ZVCDeserializedReply& reply,
                                                     const EndOfTileProgramKey& key)
    : SWEndOfTileProgramVariant({device, reply, ProgramBindingRemap(reply)}, key) {}

// The base is initialised before the members, so placement() and figures() are ready when they are
// read here.
SWEndOfTileProgramVariant::SWEndOfTileProgramVariant(const VariantSource& source, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(source, Form::Software),
      _stateLoad(source, placement().code.view(), _ZVCDrawBufferState()),
      _maxTotalThreads(ZVK::maxTotalThreads(/*declaredLimit=*/0, figures().temporaryRegisterCount)),
      _targets(key.targets) {
    _stateLoad.adoptSections(placement());
    _stateLoad.finalize(source.remap);
}

}  // namespace ZVK
