// Places the programs that load and store a command's tiles, for render passes and for the passes of blits.
#pragma once

#include <optional>

#include "encoders/common/zvka_program_emission.h"
#include "hardware/zvka_usc_words.h"

namespace ZVK {

class BackgroundObjectProgramVariant;
class EndOfTileProgramVariant;
class Framebuffer;

// Tells a pass's pixel-stage programs how its tile memory is laid out.
LdShdrTransformFragment fragmentTransformOf(const Framebuffer&);

// Lists and places the program, and gives its address; nothing when a pool cannot grow. The tables are working copies.
// The tracker may be null.
std::optional<uint64_t> emitBackgroundObjectArguments(ContextCommon&, const BackgroundObjectProgramVariant&,
                                                      BackgroundObjectArgumentTable&,
                                                      BackgroundObjectDriverArgumentTable&,
                                                      const LdShdrTransformFragment&, StateLoaderProgramsTracker*);

// An end-of-tile program is placed when its command begins, but its arguments are known only when that ends.
class EndOfTileEmitter {
public:
    // Lists the program, writes its state-load program and sets its block aside. Nothing when a pool cannot grow.
    std::optional<USCWords> emitEndOfTileArgumentsEarly(ContextCommon&, const EndOfTileProgramVariant&,
                                                        const LdShdrTransformFragment&);
    // Only after an early step that succeeded. The table is a working copy; the tracker may be null.
    void emitEndOfTileArgumentsLate(EndOfTileDriverArgumentTable&, StateLoaderProgramsTracker*) const;

    // Null until a program has been placed.
    const EndOfTileProgramVariant* variant() const { return _variant; }

private:
    const EndOfTileProgramVariant* _variant = nullptr;
    PlacedProgram _placed;
};

}  // namespace ZVK
