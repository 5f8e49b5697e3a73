// The tile programs of the render passes that blits draw in.
#include <algorithm>

#include "encoders/blit/zvka_blit_state_loader.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/common/zvka_tile_program_emission.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "hardware/zvka_fragment_command.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_end_of_tile_variant.h"

namespace ZVK {

// Keeps running maxima, so a later pass with smaller needs never lowers them. With 64 held,
// figures of 32 spill bytes and 128 thread-invariant ones raise the first to 128; the two are
// compared, not summed.
void BlitUSCStateLoader::raiseScratch(const FunctionFigures& figures) {
    scratchMaximum = std::max({scratchMaximum, figures.spillBytes, figures.threadInvariantSpillBytes});
    secondScratchMaximum = std::max({secondScratchMaximum, figures.interfaceRegisterBytes, figures.callFrameBytes});
}

// Returns the words for the caller to put in its draw, and touches neither the scratch maxima nor
// the register count. Nothing is emitted unless the reservation holds.
auto BlitUSCStateLoader::emitFragmentProgramVariantArguments(
    ContextCommon& context, const BlitFragmentProgramVariant& variant, BlitFragmentArgumentTable& arguments,
    BlitFragmentDriverTable& driver, const Framebuffer& framebuffer) -> std::optional<FragmentWords> {
    const EmittedProgram program(variant);
    const ProgramEmitter emitter(context.allocator, kFragmentSidePools, tracker);
    if (!emitter.reserve(program)) return std::nullopt;

    const ProgramTables tables(GatherSource::of(driver), GatherSource::of(arguments),
                               {.readTextures = &arguments.firstImageRegion,
                                .writtenTextures = &arguments.secondImageRegion,
                                .samplers = &arguments.samplerRegion,
                                .uniformRegion = &driver.uniformRegion});
    const PlacedProgram placed = emitter.emit(program, tables, fragmentTransformOf(framebuffer));
    const FragmentShaderWords words = variant.shaderWords().withAddresses(placed.stateLoad.gpuAddress, 0);
    return FragmentWords{words.resources, words.program, words.varyings};
}

// Handles the load program first, then the store program, then the tile-memory word, filling the
// record as it goes. A caller that gets false must not use the record, since earlier steps may
// already have written to it.
bool BlitUSCStateLoader::setupBlitCommand(ZVK3DCommandCommonRec& record, ContextCommon& context,
                                          const Framebuffer& framebuffer) {
    // One transform serves both programs, so load and store agree on the framebuffer's layout.
    const LdShdrTransformFragment transform = fragmentTransformOf(framebuffer);

    const BackgroundObjectProgramVariant& load = framebuffer.getBGOProgramVariant(BGOProgramVariantType::Start);
    BackgroundObjectArgumentTable arguments = framebuffer.backgroundArguments();
    BackgroundObjectDriverArgumentTable driverArguments = framebuffer.backgroundDriverArguments();
    const std::optional<uint64_t> address =
        emitBackgroundObjectArguments(context, load, arguments, driverArguments, transform, tracker);
    // Leaves before the record, the maxima or the register count have changed.
    if (!address) return false;
    record.programs.backgroundObject = load.uscWords(*address, PassControlMaskType::None);
    raiseScratch(load.figures());
    // Assigned, not raised, so the count starts afresh with each pass, unlike the scratch maxima.
    // Load and store needs of 12 and 20 give 20, and a next pass of 8 and 6 gives 8.
    registerCount = load.figures().temporaryRegisterCount;

    const EndOfTileProgramVariant& store = framebuffer.getEOTProgramVariant(EOTProgramVariantType::Final);
    EndOfTileEmitter emitter;
    // The early half yields the words for the record and is the one that can fail; by then the
    // load program's word and figures are already in place. The late half takes the argument table
    // and must run on this same emitter.
    const std::optional<USCWords> words = emitter.emitEndOfTileArgumentsEarly(context, store, transform);
    if (!words) return false;
    record.programs.setEndOfTile(*words);
    EndOfTileDriverArgumentTable table = framebuffer.endOfTileArguments();
    emitter.emitEndOfTileArgumentsLate(table, tracker);
    raiseScratch(store.figures());
    registerCount = std::max(registerCount, store.figures().temporaryRegisterCount);

    // Only the units are replaced in the kept word, which is then copied to the record. This comes
    // after both programs are placed, so a failed setup leaves the word of the previous pass.
    localMemoryWord =
        TileMemoryWord::kUnits.with(localMemoryWord, TileMemoryWord::unitsFor(framebuffer.tileMemory().totalBytes));
    record.tileMemory = localMemoryWord;
    return true;
}

}  // namespace ZVK
