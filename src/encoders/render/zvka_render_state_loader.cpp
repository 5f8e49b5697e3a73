/*
 * Places the background object and end-of-tile programs of a render pass and writes their USC
 * words into render and resolve command records. Render commands take two steps:
 * setupRenderCommand places the arguments and remembers them in _passPrograms, then
 * emitDriverProgramArguments or completeEndOfTileArguments uses that state to finish what depends
 * on later values. Resolve commands do everything in one call and leave _passPrograms alone. An
 * optional tracker is handed to the argument emission and later fills the program address tables.
 */
#include "encoders/render/zvka_render_state_loader.h"

#include <algorithm>

#include "encoders/common/zvka_framebuffer.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_end_of_tile_variant.h"

namespace ZVK {
namespace {

// Spill and frame bytes keep the largest value seen, since the programs are alternatives to cover,
// not a sum: with 64 spill bytes recorded, a program with 32 spill bytes and 128 thread-invariant
// bytes moves the figure to 128.
void raise(RenderUSCStateLoader::SpillRequirements& requirements, const FunctionFigures& program) {
    requirements.spillBytes =
        std::max({requirements.spillBytes, program.spillBytes, program.threadInvariantSpillBytes});
    requirements.registerCount = program.temporaryRegisterCount;
    requirements.frameBytes =
        std::max({requirements.frameBytes, program.interfaceRegisterBytes, program.callFrameBytes});
}

}  // namespace

// The transform and the argument pool are chosen once here, so content protection must be settled
// on the command buffer beforehand, and framebuffers passed to later calls must suit the same
// transform.
RenderUSCStateLoader::RenderUSCStateLoader(ContextCommon& common, const Framebuffer& framebuffer,
                                           bool capturesProgramAddresses)
    : _common(common),
      _fragmentTransform(fragmentTransformOf(framebuffer)),
      _fragmentArgumentPool(common.commandBuffer.contentProtection() ? Pool::FragmentData
                                                                     : Pool::FragmentContextState) {
    if (capturesProgramAddresses) _tracker.emplace();
}

bool RenderUSCStateLoader::setupRenderCommand(ZVKRenderCommandRec& record, const Framebuffer& framebuffer,
                                              bool isFirstCommand) {
    // Dropping the previous state first means a failure below leaves nothing behind, and
    // emitDriverProgramArguments then returns without writing.
    _passPrograms.reset();
    const auto resume = placeBackground(framebuffer, framebuffer.getBGOProgramVariant(BGOProgramVariantType::Resume));
    if (!resume) return false;

    PassPrograms programs{*resume, std::nullopt, {}, {}};
    const BackgroundObjectProgramKey& startKey = framebuffer.startBackgroundKey();
    // A separate start background is placed only for the first command, and only if its key
    // differs from the resume key. Otherwise start stays empty and the resume program serves both
    // slots.
    if (isFirstCommand && startKey != framebuffer.resumeBackgroundKey()) {
        const BackgroundObjectProgramVariant& start = framebuffer.getBGOProgramVariant(BGOProgramVariantType::Start);
        // An uber variant reads its key from the driver arguments, so the start key is passed only
        // in that case.
        programs.start = placeBackground(framebuffer, start, start.isUber() ? &startKey : nullptr);
        if (!programs.start) return false;
    }

    if (!placeEndOfTilePrograms(record, framebuffer, programs)) return false;
    _passPrograms = programs;
    return true;
}

auto RenderUSCStateLoader::placeBackground(const Framebuffer& framebuffer,
                                           const BackgroundObjectProgramVariant& variant,
                                           const BackgroundObjectProgramKey* uberKey)
    -> std::optional<PlacedBackground> {
    // Both tables are local copies, so writing the key state for one placement does not alter what
    // the framebuffer hands to the next.
    BackgroundObjectArgumentTable arguments = framebuffer.backgroundArguments();
    BackgroundObjectDriverArgumentTable driverArguments = framebuffer.backgroundDriverArguments();
    if (uberKey) setKeyState(driverArguments, *uberKey);

    const std::optional<uint64_t> address =
        emitBackgroundObjectArguments(_common, variant, arguments, driverArguments, _fragmentTransform, tracker());
    if (!address) return std::nullopt;
    // Only a pointer to the variant is kept, so the variant must stay alive until
    // emitDriverProgramArguments has built its words.
    return PlacedBackground{&variant, *address};
}

// Runs the early half of end-of-tile emission and touches the record only once both programs have
// words, so a failure leaves its end-of-tile slots unchanged.
bool RenderUSCStateLoader::placeEndOfTilePrograms(ZVKRenderCommandRec& record, const Framebuffer& framebuffer,
                                                  PassPrograms& programs) {
    const auto place = [&](EndOfTileEmitter& emitter, EOTProgramVariantType type) {
        return emitter.emitEndOfTileArgumentsEarly(_common, framebuffer.getEOTProgramVariant(type), _fragmentTransform);
    };

    const std::optional<USCWords> split = place(programs.split, EOTProgramVariantType::Split);
    if (!split) return false;
    const bool areAlike = framebuffer.finalEndOfTileKey() == framebuffer.splitEndOfTileKey();
    // With equal keys the split words are reused and programs.final is never emitted; its missing
    // variant later tells completeEndOfTilePrograms to stop after split.
    const std::optional<USCWords> final = areAlike ? split : place(programs.final, EOTProgramVariantType::Final);
    if (!final) return false;

    record.fragment.splitPrograms.setEndOfTile(*split);
    record.fragment.common.programs.setEndOfTile(*final);
    return true;
}

// Builds the background words late because they depend on the pass control mask, which full pass
// control overrides with None.
void RenderUSCStateLoader::emitDriverProgramArguments(ZVKRenderCommandRec& record, const Framebuffer& framebuffer,
                                                      bool hasFullPassControl) {
    if (!_passPrograms) return;
    const PassPrograms& programs = *_passPrograms;
    const PassControlMaskType maskType = hasFullPassControl ? PassControlMaskType::None : _passControlMaskType;
    const auto wordsOf = [maskType](const PlacedBackground& placed, const BackgroundObjectProgramKey& key) {
        return placed.variant->uscWords(placed.address, maskType, key);
    };

    const USCWords resume = wordsOf(programs.resume, framebuffer.resumeBackgroundKey());
    record.fragment.splitPrograms.backgroundObject = resume;
    TileProgramSlots& slots = record.fragment.common.programs;
    // The split slot takes the resume program in every case; this slot takes the start program if
    // one was placed.
    slots.backgroundObject = programs.start ? wordsOf(*programs.start, framebuffer.startBackgroundKey()) : resume;

    completeEndOfTilePrograms(framebuffer, programs);
    slots.setEndOfTile(slots.endOfTile[0]);

    // The unit count joins whatever setTileDispatchSize stored in the same word, so that call has
    // to come before this one to reach the record.
    TileMemoryWord::kUnits.set(_tileMemoryWord, TileMemoryWord::unitsFor(framebuffer.tileMemory().totalBytes));
    record.fragment.common.tileMemory = _tileMemoryWord;
}

// Finishes the end-of-tile arguments alone, without a record, and does nothing unless
// setupRenderCommand succeeded.
void RenderUSCStateLoader::completeEndOfTileArguments(const Framebuffer& framebuffer) {
    if (_passPrograms) completeEndOfTilePrograms(framebuffer, *_passPrograms);
}

void RenderUSCStateLoader::completeEndOfTilePrograms(const Framebuffer& framebuffer, const PassPrograms& programs) {
    EndOfTileDriverArgumentTable table = framebuffer.endOfTileArguments();
    // Split must be emitted before the final key state is written, because both programs share
    // this one table.
    programs.split.emitEndOfTileArgumentsLate(table, tracker());
    if (!programs.final.variant()) return;

    if (programs.final.variant()->isUber()) setKeyState(table, framebuffer.finalEndOfTileKey());
    programs.final.emitEndOfTileArgumentsLate(table, tracker());
}

void RenderUSCStateLoader::setTileDispatchSize(uint32_t units) {
    constexpr uint32_t kUnitsPerFieldUnit = 8;
    // Rounds up so a partial group of 8 still counts: 16 units give 2, 20 units give 3.
    TileMemoryWord::kTileDispatchUnits.set(_tileMemoryWord, divideRoundingUp(units, kUnitsPerFieldUnit));
}

// Uses the Empty variants for both programs. A false return can come after the background words
// and its spill figures were already stored, so the record is usable only on true.
bool RenderUSCStateLoader::setupResolveCommand(ZVK3DCommandCommonRec& record, const Framebuffer& framebuffer) {
    const BackgroundObjectProgramVariant& load = framebuffer.getBGOProgramVariant(BGOProgramVariantType::Empty);
    const std::optional<PlacedBackground> background = placeBackground(framebuffer, load);
    if (!background) return false;
    record.programs.backgroundObject = load.uscWords(background->address, PassControlMaskType::AllBits);
    raise(_resolveSpill, load.figures());

    const EndOfTileProgramVariant& store = framebuffer.getEOTProgramVariant(EOTProgramVariantType::Empty);
    EndOfTileEmitter emitter;
    const std::optional<USCWords> words = emitter.emitEndOfTileArgumentsEarly(_common, store, _fragmentTransform);
    if (!words) return false;
    EndOfTileDriverArgumentTable table;
    // No later value is awaited here, so the late half follows at once with a default table and
    // the emitter can stay local.
    emitter.emitEndOfTileArgumentsLate(table, tracker());
    record.programs.setEndOfTile(*words);
    raise(_resolveSpill, store.figures());
    return true;
}

void RenderUSCStateLoader::appendProgramAddressTables(NVXMappedBinaries& mappings, NVXBinariesByLabel& binaries,
                                                      std::string_view label) {
    // Without address capture there is no tracker, and both output lists are left as they were.
    if (_tracker) _tracker->appendProgramAddressTables(_common.device, mappings, binaries, label);
}

}  // namespace ZVK
