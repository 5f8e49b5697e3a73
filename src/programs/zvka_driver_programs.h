#pragma once

#include "base/lock.h"
#include "compiler/zvka_driver_keys.h"
#include "programs/zvka_driver_libraries.h"
#include "programs/zvka_pass_programs.h"

namespace ZVK {

class BackgroundObjectProgramVariant;
class BlitComputeProgramVariant;
class BlitFragmentProgramVariant;
class ComputeProgramVariant;
class DriverVertexProgramVariant;
class EndOfTileProgramVariant;
class ObjectSWProgramVariant;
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

    const BlitFragmentProgramVariant& findOrCreateBlitProgramVariant(const BlitFragmentProgramKey&);
    const DriverVertexProgramVariant& findOrCreateBlitProgramVariant(const BlitVertexProgramKey&);
    const DriverVertexProgramVariant& findOrCreateBlitProgramVariant(const BlitVertexFastClearProgramKey&);
    const BlitComputeProgramVariant& findOrCreateBlitProgramVariant(const BlitComputeProgramKey&);
    const BlitComputeProgramVariant& findOrCreateBlitProgramVariant(const BlitSparseProgramKey&);
    const BlitComputeProgramVariant& findOrCreateBlitProgramVariant(const BlitFastClearProgramKey&);

    const DriverVertexProgramVariant& findOrCreateTileDispatchVertexProgram(const TileDispatchVertexProgramKey&);
    const ComputeProgramVariant& findOrCreateComputeControlFlowPredicateProgram(
        const ComputeControlFlowPredicateProgramKey&);
    StatelessPSODynamicLibrary getStatelessPSODynamicLibrary(const StatelessPSODynamicLibraryKey& key) {
        return _statelessLibraries.findOrCreate(key);
    }

    // A failure of this one only fails a pipeline, so it is handed back, and kept: it is not compiled again.
    const VariantOutcome<ObjectSWProgramVariant>& findOrCreateTessellationObjectProgramVariant(
        const TessellationObjectProgramKey&);

private:
    W9X::BackgroundObjectProgram _backgroundObject;
    W9X::EndOfTileProgram _endOfTile;
    W9X::SWEndOfTileProgram _softwareEndOfTile;
    DriverProgramCache<BlitFragmentProgramVariant, BlitFragmentProgramKey> _blitFragment;
    DriverProgramCache<DriverVertexProgramVariant, BlitVertexProgramKey> _blitVertex;
    DriverProgramCache<DriverVertexProgramVariant, BlitVertexFastClearProgramKey> _blitVertexFastClear;
    DriverProgramCache<BlitComputeProgramVariant, BlitComputeProgramKey> _blitCompute;
    DriverProgramCache<BlitComputeProgramVariant, BlitSparseProgramKey> _blitSparse;
    DriverProgramCache<BlitComputeProgramVariant, BlitFastClearProgramKey> _blitFastClear;
    DriverProgramCache<DriverVertexProgramVariant, TileDispatchVertexProgramKey> _tileDispatchVertex;
    DriverProgramCache<ComputeProgramVariant, ComputeControlFlowPredicateProgramKey> _predicates;
    DriverProgramCache<ObjectSWProgramVariant, TessellationObjectProgramKey> _tessellationObject;
    StatelessLibraryCache _statelessLibraries;

    // Held for a whole lookup, compile included, so that a thread never waits for a compile in progress. The two blit
    // vertex caches share theirs.
    Platform::UnfairLock _blitFragmentLock, _blitVertexLock, _blitComputeLock, _blitSparseLock, _blitFastClearLock;
    Platform::UnfairLock _tileDispatchLock, _predicateLock;
};

}  // namespace ZVK
