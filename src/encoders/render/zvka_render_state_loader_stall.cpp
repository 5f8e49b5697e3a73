// The programs of the draw that holds up the store of a pass's depth attachment.
#include <array>

#include "encoders/render/zvka_render_state_loader.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "programs/zvka_device_state_loader.h"

namespace ZVK {
namespace {

// The triangle reaches past the target on two sides so that it contains the whole square from -1
// to 1. Its long edge runs along y = x - 2 and just touches the corner (1, -1), so smaller
// coordinates would leave that corner uncovered.
constexpr std::array<std::array<float, 3>, 3> kCoveringTriangle{{{-1, 1, 0}, {3, 1, 0}, {-1, -3, 0}}};

}  // namespace

// The first reservation starts afresh and the rest extend it. The chain stops at the first pool
// that cannot grow, so on false the later pools have not been asked.
bool RenderUSCStateLoader::reserveStallZStoreWA(const DeviceUSCStateLoader& programs) {
    constexpr uint32_t kStateBlockBytes = 623, kStreamBytes = 112;
    const DriverVertexProgramVariant& vertex = programs.passthroughVertexVariant();
    DataBufferAllocator& allocator = _common.allocator;
    // The vertices share the argument pool with the program's arguments: nine floats, 36 bytes,
    // come on top.
    return allocator.reserve(kVertexSidePools.arguments,
                             sizeof kCoveringTriangle + ProgramEmitter::argumentSpace(vertex)) &&
           allocator.reserveMore(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(vertex)) &&
           fragmentEmitter().reserve(programs.dummyFeedbackVariant(), Reservation::Extend) &&
           allocator.reserveMore(Pool::StateBlocks, kStateBlockBytes) &&
           allocator.reserveMore(Pool::VertexStream, kStreamBytes);
}

// Nothing here checks for room or reports failure, so reserveStallZStoreWA must have succeeded
// first.
void RenderUSCStateLoader::setupForceStallZStoreWAShaders(const DeviceUSCStateLoader& programs) {
    const DummyFeedbackFragmentProgramVariant& fragment = programs.dummyFeedbackVariant();
    const DriverVertexProgramVariant& vertex = programs.passthroughVertexVariant();
    listProgramResources(_common, fragment.stateLoad());
    listProgramResources(_common, vertex.stateLoad());

    uint64_t uniformRegion = 0;  // all that either driver table holds
    const GatherSource driverTable = GatherSource::of(uniformRegion);
    const SelfAddressFields fields{.uniformRegion = &uniformRegion};
    const VertexStreamEmitter words = stream();

    // The fragment program is placed first because its shader words need the address of its
    // state-load program.
    const PlacedProgram placed =
        fragmentEmitter().emit(fragment, ProgramTables(driverTable, fields), _fragmentTransform);
    words.emitStateBlock(fragment.shaderWords().withAddresses(placed.stateLoad.gpuAddress, 0));

    // The vertices are written before the vertex program, whose only argument is their GPU
    // address.
    const uint8_t* triangle = _common.allocator.write(kVertexSidePools.arguments, kCoveringTriangle);
    const PassthroughVertexArgumentTable arguments{
        _common.allocator.gpuAddressOf(kVertexSidePools.arguments, triangle)};
    words.emitProgram(vertex, {driverTable, GatherSource::of(arguments), fields});
    words.emitVertexRecord(vertex);
    words.emitStateBlock(AmplificationToken::of(vertex.outputControl()));
}

}  // namespace ZVK
