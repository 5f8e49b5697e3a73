/*
 * Encodes the software store at the end of a tile as one draw that covers the framebuffer and runs
 * the store program for each tile. It returns at once when there is nothing to store; otherwise it
 * settles spill memory, picks a vertex program for the covering shape and reserves all the room
 * before it writes anything. If the room is lacking, `split` tells the caller so. The order of
 * emission matters, since later words hold the addresses of blocks filled earlier.
 */
#include "encoders/render/zvka_software_end_of_tile_dispatch.h"

#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "encoders/render/zvka_tile_dispatch_encoder.h"
#include "hardware/zvka_render_command.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "programs/zvka_software_end_of_tile_variant.h"

namespace ZVK {
namespace {

// Beyond the vertex program's own arguments: the vertex program of the software store gathers more than it says.
constexpr uint64_t kVertexArgumentSlack = 631;

SpillParamsCommon spillParamsOf(const FunctionFigures& figures) {
    return SpillInfoGen2::getSpillParams(figures.spillBytes, figures.threadInvariantSpillBytes,
                                         figures.temporaryRegisterCount);
}

}  // namespace

// `split` is only ever set here, never cleared, so the caller must pass it in as false to learn
// anything from it.
void RenderTileDispatchSWEndOfTile::dispatch(ZVKRenderCommandRec& record, bool& split, uint32_t* drawCounter) {
    const TileDispatchTarget& target = _encoder.target();
    Framebuffer& framebuffer = target.framebuffer;
    const SWEndOfTileProgramVariant* variant = framebuffer.softwareEndOfTileVariant();
    // Only the low 16 bits of the late-store word count: 0x00030002 is tested as 0x0002. Returning
    // here leaves the spill buffer and the register mark untouched.
    if (!variant || !variant->hasTargetToStore(framebuffer.endOfTileArguments().softwareLateStores & 0xFFFF)) return;

    ContextCommon& common = target.common;
    // The figures are those of the store program, yet the buffer goes into the record's vertex
    // slot, from which emitVertexProgram() takes it below. It must therefore be allocated first.
    if (target.spill.checkSpillParams(spillParamsOf(variant->figures()))) {
        target.spill.allocateUSCSpillBuffer(record.vertex.spill, common.device.utilityPrograms().utilityAddress);
    }

    // One shape gives both the key of the vertex program and the vertex count of the draw, so the
    // two agree.
    const TileDispatchShape shape = _encoder.coverFramebuffer();
    const DriverVertexProgramVariant& vertex =
        common.device.driverPrograms().findOrCreateTileDispatchVertexProgram(shape.key);
    listProgramResources(common, vertex.stateLoad());

    // Widened before multiplying, so the product cannot overflow 32 bits. A tile of 32 by 32 needs
    // 1024 threads and does not fit a program limited to 512.
    const bool fitsTile = uint64_t{framebuffer.tileWidth()} * framebuffer.tileHeight() <= variant->maxTotalThreads();
    if (fitsTile) {
        const ProgramVariantESLState& stateLoad = variant->stateLoad();
        const uint64_t stateLoadBytes = alignUp(stateLoad.encoder.size(), 8);
        const EmittedProgram vertexProgram = vertex;
        // Each size includes its alignment less one, the most that an aligned take can skip: 63
        // bytes for an alignment of 64. With everything reserved at once, the takes below cannot
        // run out halfway.
        const bool hasRoom = _encoder.reserve(vertex, vertexProgram.plan.sizes.blockBytes + kVertexArgumentSlack,
                                              RenderTileDispatchEncoderGen2::PixelProgramSpace{
                                                  stateLoadBytes + ProgramEmitter::kStateLoadAlignment - 1,
                                                  variant->argumentBlockBytes() + ProgramEmitter::kBlockAlignment - 1});
        if (!hasRoom) {
            // Nothing is written; a list that is full makes the pass split.
            split = true;
        } else {
            _encoder.emitVertexProgram(vertex, record.vertex.spill);
            listProgramResources(common, stateLoad);

            RenderUSCStateLoader& loader = target.loader;
            DataBufferAllocator& allocator = common.allocator;
            BufferView block;
            // A program without arguments leaves the block empty, and the null CPU address then
            // skips the gathering.
            if (const uint32_t bytes = variant->argumentBlockBytes()) {
                block = allocator.take(loader.fragmentArgumentPool(), bytes, ProgramEmitter::kBlockAlignment);
            }
            const BufferView program =
                allocator.take(Pool::FragmentStateLoadPrograms, stateLoadBytes, ProgramEmitter::kStateLoadAlignment);
            // The requests for the block's own addresses stay in the framebuffer's table.
            if (block.cpuAddress)
                variant->gatherArguments(framebuffer.endOfTileArguments(), block.cpuAddress, block.gpuAddress);
            // The state load refers to the argument block by GPU address, so the block must have
            // been taken by now.
            stateLoad.emit(program.cpuAddress, {block.gpuAddress, {}, {}}, loader.fragmentTransform());
            if (StateLoaderProgramsTracker* tracker = loader.tracker()) {
                tracker->append(ProgramVariantType::SoftwareEndOfTile, program, variant->identity().functionID);
            }
            // Points the stream at the program just written. The draw comes last, as it runs with
            // the state that the stream has set before it.
            loader.stream().emitStateBlock(variant->stateLoad().tileShaderWords(program.gpuAddress));
            _encoder.emitFixedState(vertex);
            _encoder.emitDraw(split, drawCounter, shape.vertexCount(), framebuffer.renderTargetArrayLength());
        }
    }
    // Reached on every path past the first return, even when no draw was encoded.
    _encoder.raiseRegisterHighWater(variant->figures().temporaryRegisterCount);
}

}  // namespace ZVK
