#include "encoders/render/zvka_tile_dispatch_encoder.h"

#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_tile_dispatch_words.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Whatever the draw needs of the stream before its record, with room for the link of a stream that moves.
constexpr uint64_t kStreamBytes = 176;
// The fixed state: the pixel program's block, the vertex stage's, two constant blocks and the raster token.
constexpr uint64_t kStateBlockBytes = 631;
constexpr uint64_t kScissorBytes = sizeof(IPFEncoderGen4::ScissorBits), kScissorReferenceBytes = sizeof(uint64_t);

uint32_t tilesAlong(uint32_t pixels, uint32_t tileSize) { return alignUp(pixels, tileSize) / tileSize; }

}  // namespace

void RenderTileDispatchEncoderGen2::coverFramebuffer() {
    const Framebuffer& framebuffer = _target.framebuffer;
    const uint32_t tileWidth = framebuffer.tileWidth(), tileHeight = framebuffer.tileHeight();
    const uint32_t columns = tilesAlong(framebuffer.width(), tileWidth);
    const uint32_t rows = tilesAlong(framebuffer.height(), tileHeight);

    TileDispatchRegions& regions = _driver.regions;
    _driver.tileWidth = static_cast<float>(tileWidth);
    _driver.tileHeight = static_cast<float>(tileHeight);
    regions.extentX[0] = static_cast<float>(double(columns) * tileWidth - kEdgeMargin);
    regions.extentY[0] = static_cast<float>(double(rows) * tileHeight - kEdgeMargin);
    regions.tileCountX[0] = columns;
    regions.tileCountY[0] = rows;
    regions.firstColumn[0] = regions.firstRow[0] = 0;
    _driver.renderTargetArrayIndex = 0;
}

bool RenderTileDispatchEncoderGen2::reserve(const DriverVertexProgramVariant& vertex, uint64_t vertexArgumentBytes,
                                            uint64_t pixelStateLoadBytes, uint64_t pixelArgumentBytes) {
    DataBufferAllocator& allocator = _target.common.allocator;
    const RenderUSCStateLoader& loader = _target.loader;
    // Each pool is tried, so that every one that can grow has grown before the pass is split.
    bool hasRoom = allocator.reserveVDMTokenSpace(Pool::VertexStream, kStreamBytes);
    hasRoom &= allocator.reserve(kVertexSidePools.arguments, vertexArgumentBytes);
    hasRoom &= allocator.reserve(Pool::StateBlocks, kStateBlockBytes);
    hasRoom &= allocator.reserve(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(vertex));
    hasRoom &= allocator.reserve(Pool::FragmentStateLoadPrograms, pixelStateLoadBytes);
    hasRoom &= allocator.reserve(loader.fragmentArgumentPool(), pixelArgumentBytes);
    hasRoom &= allocator.reserve(Pool::Scissors, kScissorBytes);
    hasRoom &= allocator.reserve(Pool::ISPIndices, kScissorReferenceBytes);
    return hasRoom;
}

void RenderTileDispatchEncoderGen2::emitVertexProgram(const DriverVertexProgramVariant& vertex) {
    const FunctionFigures& figures = vertex.figures();
    _target.spill.checkSpillParams(SpillInfoGen2::getSpillParams(figures.spillBytes, figures.threadInvariantSpillBytes,
                                                                 figures.temporaryRegisterCount));
    _target.loader.emitVertexProgramVariantAndArguments(vertex, _arguments, _driver);
}

void RenderTileDispatchEncoderGen2::emitFixedState(const DriverVertexProgramVariant& vertex) {
    const Framebuffer& framebuffer = _target.framebuffer;
    const VertexStreamEmitter stream = _target.loader.stream();
    stream.emitStateBlock(AmplificationToken::of(vertex.outputControl()));
    stream.emitStateBlock(kTileDispatchRasterState);

    // One viewport over the whole target, which clips nothing.
    PPPEncoderGen5::RasterToken token{.header = kTileDispatchRasterTokenHeader};
    token.viewportWords[0] = RegionClipWord::of({0, framebuffer.width(), 0, framebuffer.height()});
    const ViewportImpl<double> viewport{0, 0, double(framebuffer.width()), double(framebuffer.height()), 0, 1};
    token.setViewports({&viewport, 1});
    stream.emitStateBlock(token);

    stream.emitStateBlock(kTileDispatchOutputState);
    encodeAndEmitScissor();
}

void RenderTileDispatchEncoderGen2::encodeAndEmitScissor() {
    const Framebuffer& framebuffer = _target.framebuffer;
    DataBufferAllocator& allocator = _target.common.allocator;
    const ClipRect tiles{0, alignUp(framebuffer.width(), framebuffer.tileWidth()), 0,
                         alignUp(framebuffer.height(), framebuffer.tileHeight())};
    const uint8_t* record = allocator.write(Pool::Scissors, IPFEncoderGen4::ScissorBits::of(tiles));
    const uint64_t reference = ScissorReferenceWord::of(record - allocator.getBasePointer(Pool::Scissors));
    _target.loader.stream().emitStateBlock(reference, Pool::ISPIndices);
}

void RenderTileDispatchEncoderGen2::emitDraw(bool& split, uint32_t* drawCounter, uint32_t vertexCount,
                                             uint64_t instanceCount) {
    if (_target.common.kernelResourceList.validity == 0) split = true;
    if (split) return;
    _target.common.allocator.write(Pool::VertexStream,
                                   TileDispatchDrawRecord{.vertexCount = vertexCount, .instanceCount = instanceCount});
    if (drawCounter) ++*drawCounter;
    _target.primitiveCount += instanceCount * (vertexCount / 3);
}

}  // namespace ZVK
