// The part of a render encoder that places programs: its pass's own, and those of its draws.
#pragma once

#include <initializer_list>
#include <optional>

#include "encoders/common/zvka_stage_bindings.h"
#include "encoders/common/zvka_tile_program_emission.h"
#include "encoders/common/zvka_vertex_emission.h"
#include "encoders/render/zvka_render_context_areas.h"
#include "encoders/render/zvka_render_dirty_bits.h"
#include "hardware/zvka_driver_draw_tables.h"

namespace ZVK {

class DeviceUSCStateLoader;
struct GPUConfiguration;
class FragmentProgramVariant;
class RenderPipeline;
class VertexProgramVariant;
struct BackgroundObjectProgramKey;
struct ZVK3DCommandCommonRec;
struct ZVKRenderCommandRec;
enum class PassControlMaskType : uint8_t;

// How an application's vertex program is started.
struct VertexProgramOptions {
    bool isRasterizationEnabled = false;
    uint32_t provokingVertexCode = 0;
    uint32_t amplificationCount = 1;
    bool withVertexRecord = true;  // the word that must follow a change of program
    Pool stream = Pool::VertexStream;
};

// Part of a render encoder's context, whose core it borrows. A result of false means that a pool could not grow:
// nothing has been written out of place, and the kernel resource list is invalid.
class RenderUSCStateLoader {
public:
    // The largest needs of the programs of resolve and depth-copy commands.
    struct SpillRequirements {
        uint32_t spillBytes = 0;
        uint32_t registerCount = 0;  // of the last one
        uint32_t frameBytes = 0;     // of interface registers and call frames; the spill check does not take it
    };

    // A buffer of one of the driver's pipelines.
    struct BufferAddresses {
        uint64_t gpu, second = 0;
    };

    // The pools of the render encoders on this GPU.
    static DataBufferConfigs dataBufferConfigs(const GPUConfiguration&);
    // Widens them for an encoder whose commands also begin the compute services of emulated geometry.
    static void keepRoomForGeometry(DataBufferConfigs&, const GPUConfiguration&);

    RenderUSCStateLoader(ContextCommon&, const Framebuffer&, bool capturesProgramAddresses);

    // The pass's load and store programs

    // When a command begins. The first of a pass carries out the load actions; later ones load everything.
    [[nodiscard]] bool setupRenderCommand(ZVKRenderCommandRec&, const Framebuffer&, bool isFirstCommand);
    // When it ends. It needs no further room, and does nothing for a command whose setup has failed.
    void emitDriverProgramArguments(ZVKRenderCommandRec&, const Framebuffer&, bool hasFullPassControl);
    // For a command that runs no fragment work: its end-of-tile programs, placed when it began, still read arguments
    // written for it rather than what their pool held before.
    void completeEndOfTileArguments(const Framebuffer&);
    // Before that: the size of the tile dispatches' arguments, in units of 8 bytes.
    void setTileDispatchSize(uint32_t units);

    // For a command that only moves depth and stencil.
    [[nodiscard]] bool setupResolveCommand(ZVK3DCommandCommonRec&, const Framebuffer&);
    const SpillRequirements& resolveSpillRequirements() const { return _resolveSpill; }

    // Draws

    // The argument-group bits to add to the dirty word. Either variant may be null.
    uint64_t extractProgramVariantArgumentDirtyBits(const VertexProgramVariant*, const FragmentProgramVariant*,
                                                    const RenderDirtyBits&, const DirtyBindings& vertexSlots,
                                                    const DirtyBindings& fragmentSlots);
    // While the pass's control mask is open, the fragment variant bound at each draw chooses its type.
    void choosePassControlMaskType(const FragmentProgramVariant&);

    [[nodiscard]] bool reserveVertexBarrier(Pool stream = Pool::VertexStream, Reservation = Reservation::Replace);
    // Room for one draw with one of the driver's pipelines, behind what is reserved already.
    [[nodiscard]] bool reserveBatchingDrawDataBufferSpace(const VertexProgramVariant&);

    // These use up reserved space, and leave it to the caller to list the program.
    void emitVertexProgramVariantAndArguments(const VertexProgramVariant&, const ProgramTables&,
                                              const VertexProgramOptions&);
    // One of the driver's pipelines, with its buffers from slot 0 on.
    void emitVertexProgramVariantAndArguments(const RenderPipeline&, std::initializer_list<BufferAddresses>,
                                              Pool stream = Pool::VertexStream);
    void emitVertexProgramVariantAndArguments(const DriverVertexProgramVariant&,
                                              const BlitFastClearVertexArgumentTable&);
    void emitVertexProgramVariantAndArguments(const DriverVertexProgramVariant&, ClearVisibilityArgumentTable);
    void emitVertexProgramVariantAndArguments(const DriverVertexProgramVariant&, const TileDispatchVertexArgumentTable&,
                                              TileDispatchVertexDriverTable&);

    VertexStreamEmitter stream(Pool pool = Pool::VertexStream) {
        return VertexStreamEmitter(_common.allocator, tracker(), pool);
    }
    // For fragment and tile programs, which are emitted with `fragmentTransform`.
    ProgramEmitter fragmentEmitter() {
        return {_common.allocator, {_fragmentArgumentPool, Pool::FragmentStateLoadPrograms}, tracker()};
    }
    const LdShdrTransformFragment& fragmentTransform() const { return _fragmentTransform; }
    Pool fragmentArgumentPool() const { return _fragmentArgumentPool; }

    // The workaround that stalls the store of depth

    // Before the command's stream has begun: where that pool grows, no link is left. It covers the encoder's words too.
    [[nodiscard]] bool reserveStallZStoreWA(const DeviceUSCStateLoader&);
    // Lists and places both programs, with a triangle that covers the target and the state of its outputs.
    void setupForceStallZStoreWAShaders(const DeviceUSCStateLoader&);

    // Profiling

    // Null unless addresses are captured.
    StateLoaderProgramsTracker* tracker() { return _tracker ? &*_tracker : nullptr; }
    void appendProgramAddressTables(NVXMappedBinaries&, NVXBinariesByLabel&, std::string_view label = {});

private:
    struct PlacedBackground {
        const BackgroundObjectProgramVariant* variant;
        uint64_t address;
    };

    // Those of the open command. The start and final ones are there only where their keys differ from the others'.
    struct PassPrograms {
        PlacedBackground resume;
        std::optional<PlacedBackground> start;
        EndOfTileEmitter split, final;
    };

    std::optional<PlacedBackground> placeBackground(const Framebuffer&, const BackgroundObjectProgramVariant&,
                                                    const BackgroundObjectProgramKey* uberKey = nullptr);
    bool placeEndOfTilePrograms(ZVKRenderCommandRec&, const Framebuffer&, PassPrograms&);
    void completeEndOfTilePrograms(const Framebuffer&, const PassPrograms&);

    ContextCommon& _common;
    std::optional<StateLoaderProgramsTracker> _tracker;
    const LdShdrTransformFragment _fragmentTransform;
    const Pool _fragmentArgumentPool;

    std::optional<PassPrograms> _passPrograms;
    uint64_t _tileMemoryWord = 0;
    PassControlMaskType _passControlMaskType{};
    SpillRequirements _resolveSpill;
};

}  // namespace ZVK
