/*
 * Writes the programs that run around a pass's tiles into the command's data buffers. The
 * background program is placed in one step, since its arguments are already known. The end-of-tile
 * program takes two: the early step fixes every address and returns the words that start the
 * program, and the late step fills the argument block at the address already written. Both take
 * the transform that describes the pass's tile memory.
 */
#include "encoders/common/zvka_tile_program_emission.h"

#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_end_of_tile_variant.h"

namespace ZVK {

LdShdrTransformFragment fragmentTransformOf(const Framebuffer& framebuffer) {
    // The image block's size goes in as 32-bit words, so 16 bytes a sample block become 4.
    SpecLM memory;
    memory.setFragmentImageBlockData(framebuffer.imageblockBytes() / sizeof(uint32_t), framebuffer.colorSampleCount(),
                                     framebuffer.tileMemory().threadgroupMemoryLength, framebuffer.tileWidth(),
                                     framebuffer.tileHeight());
    return {.localMemoryWord = memory.word, .temporaryRegisterCount = 0};
}

std::optional<uint64_t> emitBackgroundObjectArguments(ContextCommon& common,
                                                      const BackgroundObjectProgramVariant& variant,
                                                      BackgroundObjectArgumentTable& arguments,
                                                      BackgroundObjectDriverArgumentTable& driverArguments,
                                                      const LdShdrTransformFragment& transform,
                                                      StateLoaderProgramsTracker* tracker) {
    listProgramResources(common, variant.stateLoad());
    const ProgramEmitter emitter(common.allocator, kFragmentSidePools, tracker);
    // Space is reserved before anything is emitted, so a pool that cannot grow ends the call with
    // no program half written. The resources are listed by then and stay listed.
    if (!emitter.reserve(variant)) return std::nullopt;

    // The regions are passed as pointers into the caller's tables, which must therefore live until
    // emit returns.
    const ProgramTables tables(GatherSource::of(driverArguments), GatherSource::of(arguments),
                               {.readTextures = &arguments.firstImageRegion,
                                .samplers = &arguments.samplerRegion,
                                .uniformRegion = &driverArguments.uniformRegion});
    return emitter.emit(variant, tables, transform).stateLoad.gpuAddress;
}

std::optional<USCWords> EndOfTileEmitter::emitEndOfTileArgumentsEarly(ContextCommon& common,
                                                                      const EndOfTileProgramVariant& variant,
                                                                      const LdShdrTransformFragment& transform) {
    *this = {};
    const ProgramVariantESLState& state = variant.stateLoad();
    listProgramResources(common, state);

    // The size is rounded up to 8 bytes: a program of 20 bytes takes 24.
    _placed.stateLoad = common.allocator.allocate(kFragmentSidePools.stateLoad, alignUp(state.encoder.size(), 8),
                                                  ProgramEmitter::kStateLoadAlignment);
    if (!_placed.stateLoad.cpuAddress) return std::nullopt;
    // A variant without arguments gets no block. Its null CPU address later tells the late step
    // that there is nothing to gather.
    if (const uint32_t bytes = variant.argumentBlockBytes()) {
        _placed.argumentBlock =
            common.allocator.allocate(kFragmentSidePools.arguments, bytes, ProgramEmitter::kBlockAlignment);
        if (!_placed.argumentBlock.cpuAddress) return std::nullopt;
    }

    // The block's address is written into the program now, while its contents are still missing.
    // The late step must fill this very block, not a new one.
    state.emit(_placed.stateLoad.cpuAddress, {_placed.argumentBlock.gpuAddress, {}, {}}, transform);
    // The variant is borrowed, not copied, so it must outlive the late step.
    _variant = &variant;
    return variant.uscWords(_placed.stateLoad.gpuAddress);
}

void EndOfTileEmitter::emitEndOfTileArgumentsLate(EndOfTileDriverArgumentTable& table,
                                                  StateLoaderProgramsTracker* tracker) const {
    const BufferView& block = _placed.argumentBlock;
    if (block.cpuAddress) _variant->gatherArguments(table, block.cpuAddress, block.gpuAddress);
    // The program is recorded even when it has no argument block.
    if (tracker) tracker->append(ProgramVariantType::EndOfTile, _placed.stateLoad, _variant->identity().functionID);
}

}  // namespace ZVK
