#include "programs/zvka_driver_programs.h"

#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_compute_variant.h"
#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_software_end_of_tile_variant.h"

namespace ZVK {
namespace {

constexpr PassProgramEvents kBackgroundObjectEvents{
    .compile = {.started = 544, .variantMade = 545}, .lookupStarted = 548, .lookupFinished = 549};
constexpr PassProgramEvents kEndOfTileEvents{
    .compile = {.started = 546, .variantMade = 547}, .lookupStarted = 550, .lookupFinished = 551};

template <DriverVertexKind Kind, class Key>
std::unique_ptr<DriverVertexProgramVariant> makeVertexVariant(Device& device, const ZVCDeserializedReply& reply,
                                                              const Key&) {
    return std::make_unique<DriverVertexProgramVariant>(device, reply, Kind);
}

std::unique_ptr<ComputeProgramVariant> makePredicate(Device& device, const ZVCDeserializedReply& reply,
                                                     const ComputeControlFlowPredicateProgramKey&) {
    return makeDriverKernel(device, reply, ProgramType::Driver);
}

}  // namespace

DriverPrograms::DriverPrograms(Device& device)
    : _backgroundObject(device, UberProgramKind::BackgroundObject, kBackgroundObjectEvents),
      _endOfTile(device, UberProgramKind::EndOfTile, kEndOfTileEvents),
      _softwareEndOfTile(device, kEndOfTileEvents.compile),
      _blitFragment(device),
      _blitVertex(device, {}, makeVertexVariant<DriverVertexKind::Blit>),
      _blitVertexFastClear(device, {}, makeVertexVariant<DriverVertexKind::FastClear>),
      _blitCompute(device),
      _blitSparse(device),
      _blitFastClear(device),
      _tileDispatchVertex(device, {}, makeVertexVariant<DriverVertexKind::TileDispatch>,
                          DriverCompileFailure::EndsProcessWithMessage),
      _predicates(device, {}, makePredicate),
      _statelessLibraries(device) {}

DriverPrograms::~DriverPrograms() = default;

const SWEndOfTileProgramVariant& DriverPrograms::findOrCreateSWEndOfTileVariant(const EndOfTileProgramKey& key,
                                                                                const NVXBinaryArchives& archives,
                                                                                uint64_t traceArgument) {
    return _endOfTile.lookUpExclusively(
        traceArgument, [&]() -> auto& { return _softwareEndOfTile.findOrCreateDriverProgramVariant(key, archives); });
}

void DriverPrograms::dropUnusedUberVariants(UberProgramKind kind) {
    switch (kind) {
        case UberProgramKind::BackgroundObject: return _backgroundObject.dropUnusedUberVariants();
        case UberProgramKind::EndOfTile: return _endOfTile.dropUnusedUberVariants();
    }
}

const BlitFragmentProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitFragmentProgramKey& key) {
    const std::lock_guard guard(_blitFragmentLock);
    return _blitFragment.findOrCreateDriverProgramVariant(key);
}

const DriverVertexProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitVertexProgramKey& key) {
    const std::lock_guard guard(_blitVertexLock);
    return _blitVertex.findOrCreateDriverProgramVariant(key);
}

const DriverVertexProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(
    const BlitVertexFastClearProgramKey& key) {
    const std::lock_guard guard(_blitVertexLock);
    return _blitVertexFastClear.findOrCreateDriverProgramVariant(key);
}

const BlitComputeProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitComputeProgramKey& key) {
    const std::lock_guard guard(_blitComputeLock);
    return _blitCompute.findOrCreateDriverProgramVariant(key);
}

const BlitComputeProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitSparseProgramKey& key) {
    const std::lock_guard guard(_blitSparseLock);
    return _blitSparse.findOrCreateDriverProgramVariant(key);
}

const BlitComputeProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitFastClearProgramKey& key) {
    const std::lock_guard guard(_blitFastClearLock);
    return _blitFastClear.findOrCreateDriverProgramVariant(key);
}

const DriverVertexProgramVariant& DriverPrograms::findOrCreateTileDispatchVertexProgram(
    const TileDispatchVertexProgramKey& key) {
    const std::lock_guard guard(_tileDispatchLock);
    return _tileDispatchVertex.findOrCreateDriverProgramVariant(key);
}

const ComputeProgramVariant& DriverPrograms::findOrCreateComputeControlFlowPredicateProgram(
    const ComputeControlFlowPredicateProgramKey& key) {
    const std::lock_guard guard(_predicateLock);
    return _predicates.findOrCreateDriverProgramVariant(key);
}

}  // namespace ZVK
