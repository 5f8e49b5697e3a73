#pragma once

#include "compiler/zvka_driver_keys.h"
#include "programs/zvka_pass_programs.h"

namespace ZVK {

class BackgroundObjectProgramVariant;
class EndOfTileProgramVariant;
class SWEndOfTileProgramVariant;

namespace W9X {
using BackgroundObjectProgram = PassProgram<BackgroundObjectProgramVariant, BackgroundObjectProgramKey>;
using EndOfTileProgram = PassProgram<EndOfTileProgramVariant, EndOfTileProgramKey>;
using SWEndOfTileProgram = DriverProgramCache<SWEndOfTileProgramVariant, EndOfTileProgramKey>;
}  // namespace W9X

// The caches of the driver's own programs. Owned by the device core. Any thread may look a variant up; a program that
// a lookup waits for and that does not compile ends the process. `traceArgument` names the caller in trace events.
class DriverPrograms {
public:
    explicit DriverPrograms(Device&);
    ~DriverPrograms();

    // The load and store programs of a render pass.
    PassVariants<BackgroundObjectProgramVariant> populateBackgroundObjectProgramVariants(
        const BackgroundObjectProgramKey& key, const NVXBinaryArchives& archives, uint64_t traceArgument) {
        return _backgroundObject.populate(key, archives, traceArgument);
    }
    PassVariants<EndOfTileProgramVariant> populateEndOfTileProgramVariants(const EndOfTileProgramKey& key,
                                                                           const NVXBinaryArchives& archives,
                                                                           uint64_t traceArgument) {
        return _endOfTile.populate(key, archives, traceArgument);
    }
    const SWEndOfTileProgramVariant& findOrCreateSWEndOfTileVariant(const EndOfTileProgramKey&,
                                                                    const NVXBinaryArchives&, uint64_t traceArgument);

    // Those of commands that load or store no colour.
    const BackgroundObjectProgramVariant& emptyBackgroundObjectVariant(uint64_t traceArgument) {
        return _backgroundObject.emptyVariant(traceArgument);
    }
    const EndOfTileProgramVariant& emptyEndOfTileVariant(uint64_t traceArgument) {
        return _endOfTile.emptyVariant(traceArgument);
    }

    void dropUnusedUberVariants(UberProgramKind);

private:
    W9X::BackgroundObjectProgram _backgroundObject;
    W9X::EndOfTileProgram _endOfTile;
    W9X::SWEndOfTileProgram _softwareEndOfTile;
};

}  // namespace ZVK
