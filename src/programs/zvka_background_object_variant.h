#pragma once

#include <array>

#include "compiler/zvka_driver_keys.h"
#include "hardware/zvka_usc_words.h"
#include "programs/zvka_driver_variant.h"
#include "programs/zvka_uber_role.h"

namespace ZVK {

// How many of the pass bits stand for render targets.
enum class PassControlMaskType : uint8_t { AllBits, AboveExplicitLayout, None };

// The program that loads or clears each tile when a render pass begins. It takes its arguments from a
// `BackgroundObjectArgumentTable` and a `BackgroundObjectDriverArgumentTable`.
class BackgroundObjectProgramVariant final : public DriverProgramVariant,
                                             public UberRole<BackgroundObjectProgramVariant> {
public:
    BackgroundObjectProgramVariant(W9X::Device&, const ZVCDeserializedReply&, const BackgroundObjectProgramKey&);

    // The words for a state-load program emitted at `address`. Only an uber variant reads the pass's own key.
    USCWords uscWords(uint64_t address, PassControlMaskType, const BackgroundObjectProgramKey& passKey) const;
    // With the pass bits that the variant was compiled with.
    USCWords uscWords(uint64_t address, PassControlMaskType) const;

private:
    USCWords calculateBackgroundObjectBits(uint64_t address, PassControlMaskType,
                                           const BackgroundObjectProgramKey&) const;

    USCWords _words;
    std::array<uint32_t, 3> _passBits{};  // by mask type
};

}  // namespace ZVK
