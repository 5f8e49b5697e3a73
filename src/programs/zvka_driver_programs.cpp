#include "programs/zvka_driver_programs.h"

#include "programs/zvka_software_end_of_tile_variant.h"

namespace ZVK {
namespace {

constexpr PassProgramEvents kBackgroundObjectEvents{
    .compile = {.started = 544, .variantMade = 545}, .lookupStarted = 548, .lookupFinished = 549};
constexpr PassProgramEvents kEndOfTileEvents{
    .compile = {.started = 546, .variantMade = 547}, .lookupStarted = 550, .lookupFinished = 551};

}  // namespace

DriverPrograms::DriverPrograms(Device& device)
    : _backgroundObject(device, UberProgramKind::BackgroundObject, kBackgroundObjectEvents),
      _endOfTile(device, UberProgramKind::EndOfTile, kEndOfTileEvents),
      _softwareEndOfTile(device, kEndOfTileEvents.compile) {}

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

}  // namespace ZVK
