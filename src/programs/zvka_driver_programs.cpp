/*
 * Owns one cache for each kind of program that the driver itself needs and hands out variants by
 * key. The functions at the top turn a compiler reply into a variant and are given to the caches
 * in the constructor. Most lookups take a lock and forward to their cache, which makes the variant
 * on a miss. The end-of-tile lookup for software variants instead runs inside the exclusive lookup
 * of the end-of-tile programs.
 */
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
// The compile pair is also given to the cache of software end-of-tile programs, so compilations of
// both report under the same numbers.
constexpr PassProgramEvents kEndOfTileEvents{
    .compile = {.started = 546, .variantMade = 547}, .lookupStarted = 550, .lookupFinished = 551};

// The vertex kind is a template argument so that each instantiation has the plain signature that a
// cache calls. The key serves only to select the type, as its contents play no part in building
// the variant.
template <DriverVertexKind Kind, class Key>
VariantOutcome<DriverVertexProgramVariant> makeVertexVariant(Device& device, const ZVCDeserializedReply& reply,
                                                             const Key&) {
    return {.variant = std::make_unique<DriverVertexProgramVariant>(device, reply, Kind)};
}

VariantOutcome<ComputeProgramVariant> makePredicate(Device& device, const ZVCDeserializedReply& reply,
                                                    const ComputeControlFlowPredicateProgramKey&) {
    return {.variant = makeDriverKernel(device, reply, ProgramType::Driver)};
}

// It serves all pipelines, whether or not they support indirect command buffers.
VariantOutcome<ObjectSWProgramVariant> makeTessellationObject(Device& device, const ZVCDeserializedReply& reply,
                                                              const TessellationObjectProgramKey&) {
    // A reply that carries this section is turned into an error before any variant is built.
    if (reply.section(ZVCSection::Metadata2))
        return {.error = NVXCompilerError::CompilationError, .message = Compiler::kInternalError};

    const ProgramBindingRemap remap(reply);
    auto variant = std::make_unique<ObjectSWProgramVariant>(VariantSource{.device = device,
                                                                          .reply = reply,
                                                                          .remap = remap,
                                                                          .label = "ms_tessellation_object",
                                                                          .supportsIndirectCommandBuffers = true});
    // The spill size is known only from the finished variant, so the check comes after
    // construction. On failure the unique pointer destroys the variant, and the caller receives
    // just the error.
    if (exceedsStackLimit(*variant, variant->figures().spillBytes))
        return {.error = NVXCompilerError::CompilationError,
                .message = "Object function exceeds available stack space"};
    return {.variant = std::move(variant)};
}

}  // namespace

// Members are initialized in the order of their declaration in the class, not in the order written
// here. Tile dispatch and tessellation choose opposite failure modes: the first ends the process
// with a message, while the second hands the error back to the caller.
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
      _tessellationObject(device, {}, makeTessellationObject, DriverCompileFailure::IsReturned),
      _statelessLibraries(device) {}

// Defaulted here, where the includes above have completed the variant types that the caches
// destroy.
DriverPrograms::~DriverPrograms() = default;

const SWEndOfTileProgramVariant& DriverPrograms::findOrCreateSWEndOfTileVariant(const EndOfTileProgramKey& key,
                                                                                const NVXBinaryArchives& archives,
                                                                                uint64_t traceArgument) {
    // The explicit reference return type matters: with plain auto the lambda would return the
    // variant by value, not the one that the cache holds.
    return _endOfTile.lookUpExclusively(
        traceArgument, [&]() -> auto& { return _softwareEndOfTile.findOrCreateDriverProgramVariant(key, archives); });
}

// Returns the whole outcome and not just the variant, because compilation may fail here. Callers
// must look at the error first, as a failed outcome holds no variant.
const VariantOutcome<ObjectSWProgramVariant>& DriverPrograms::findOrCreateTessellationObjectProgramVariant(
    const TessellationObjectProgramKey& key) {
    return _tessellationObject.findOrCreateDriverProgramOutcome(key);
}

void DriverPrograms::dropUnusedUberVariants(UberProgramKind kind) {
    // There is no default case, so a compiler that checks switches over enumerations can point out
    // a kind added later.
    switch (kind) {
        case UberProgramKind::BackgroundObject: return _backgroundObject.dropUnusedUberVariants();
        case UberProgramKind::EndOfTile: return _endOfTile.dropUnusedUberVariants();
    }
}

// The reference is used after the guard is gone, so the cache must keep a variant at its address
// once made. The same holds for the lookups below.
const BlitFragmentProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitFragmentProgramKey& key) {
    const std::lock_guard guard(_blitFragmentLock);
    return _blitFragment.findOrCreateDriverProgramVariant(key);
}

// This lock also covers the fast-clear vertex programs, so making a program of one sort holds up
// lookups of the other.
const DriverVertexProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(const BlitVertexProgramKey& key) {
    const std::lock_guard guard(_blitVertexLock);
    return _blitVertex.findOrCreateDriverProgramVariant(key);
}

const DriverVertexProgramVariant& DriverPrograms::findOrCreateBlitProgramVariant(
    const BlitVertexFastClearProgramKey& key) {
    const std::lock_guard guard(_blitVertexLock);
    return _blitVertexFastClear.findOrCreateDriverProgramVariant(key);
}

// The three blit lookups that return compute variants each have a lock of their own, so a slow
// miss in one does not delay the other two.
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

// A failed compilation ends the process here, as chosen in the constructor, so callers have no
// error to handle.
const DriverVertexProgramVariant& DriverPrograms::findOrCreateTileDispatchVertexProgram(
    const TileDispatchVertexProgramKey& key) {
    const std::lock_guard guard(_tileDispatchLock);
    return _tileDispatchVertex.findOrCreateDriverProgramVariant(key);
}

// Predicates are built by makePredicate as ordinary compute variants, which is why the result is
// not a blit type.
const ComputeProgramVariant& DriverPrograms::findOrCreateComputeControlFlowPredicateProgram(
    const ComputeControlFlowPredicateProgramKey& key) {
    const std::lock_guard guard(_predicateLock);
    return _predicates.findOrCreateDriverProgramVariant(key);
}

}  // namespace ZVK
