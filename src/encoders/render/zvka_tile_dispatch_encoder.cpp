#include "encoders/render/zvka_tile_dispatch_encoder.h"

#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/render/zvka_render_context.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_tile_dispatch_words.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Whatever the draw needs of the stream before its record, with room for the link of a stream that moves.
constexpr uint64_t kStreamBytes = 176;
// The fixed state: the pixel program's block, the vertex stage's, two constant blocks and the raster token.
constexpr uint64_t kStateBlockBytes = 631;
constexpr uint64_t kScissorBytes = sizeof(IPFEncoderGen4::ScissorBits), kScissorReferenceBytes = sizeof(uint64_t);
constexpr uint64_t kDepthBiasBytes = sizeof(IPFEncoderGen4::DepthBiasBits);

struct TileSpan {
    uint64_t first, count;
};

// The tiles that pixels [start, start + length) touch, of the first `tiles` ones. A pass may ask for tiles that are not
// a power of two wide.
TileSpan tileSpanOf(uint64_t start, uint64_t length, uint64_t tileSize, uint64_t tiles = UINT64_MAX) {
    const uint64_t first = start / tileSize;
    // The end rounded up, without the sum of start and length wrapping.
    const uint64_t end = first + length / tileSize + (start % tileSize + length % tileSize + tileSize - 1) / tileSize;
    // A span that starts past the first `tiles` is empty at their end.
    return {std::min(first, tiles), std::min(end, tiles) - std::min(first, tiles)};
}

// Whether the draw's 32-bit vertex count holds 3 vertices for each of the tiles, with `margin` more rows and columns.
bool vertexCountHolds(TileSpan columns, TileSpan rows, uint64_t margin) {
    constexpr uint64_t kMostTiles = UINT32_MAX / 3;
    const uint64_t across = columns.count + margin, down = rows.count + margin;
    return down == 0 || across <= kMostTiles / down;
}

}  // namespace

TileDispatchShape RenderTileDispatchEncoderGen2::setRegions(NVXSize threads, std::span<const NVXRegion> regions,
                                                            std::optional<uint32_t> renderTargetIndex) {
    const TileDispatchShape shape = placeTiles(threads, regions, renderTargetIndex, _driver.regions, 0);
    for (size_t region = 0; region < regions.size(); ++region) {
        TileDispatchRegions& table = _driver.regions;
        const auto extent = [&](uint32_t tiles, float tileSize, uint64_t threadCount) {
            // Whole tiles are measured in double precision, as the program does.
            if (shape.isFullTile) return static_cast<float>(double(tiles) * tileSize - kEdgeMargin);
            return static_cast<float>(threadCount) - static_cast<float>(kEdgeMargin);
        };
        table.extentX[region] = extent(table.tileCountX[region], _driver.tileWidth, threads.width);
        table.extentY[region] = extent(table.tileCountY[region], _driver.tileHeight, threads.height);
    }
    return shape;
}

TileDispatchShape RenderTileDispatchEncoderGen2::setIndirectRegions(NVXSize threads, std::span<const NVXRegion> regions,
                                                                    std::optional<uint32_t> renderTargetIndex,
                                                                    TileDispatchRegions& table, uint64_t tableAddress) {
    // The encoder's own entries keep what the dispatch before wrote; only the table's address replaces them.
    table = {};
    TileDispatchShape shape = placeTiles(threads, regions, renderTargetIndex, table, 1);
    shape.maxTileCount = 0;
    for (size_t region = 0; region < regions.size(); ++region) {
        // The warp may move a region's edges into one more tile each way.
        shape.maxTileCount =
            std::max(shape.maxTileCount, (table.tileCountX[region] + 1) * (table.tileCountY[region] + 1));
        table.extentX[region] = shape.isFullTile ? float(table.tileCountX[region]) * _driver.tileWidth : threads.width;
        table.extentY[region] =
            shape.isFullTile ? float(table.tileCountY[region]) * _driver.tileHeight : threads.height;
    }
    // The program finds the table where the first extents would be.
    _driver.regions.extentX = std::bit_cast<TileDispatchRegions::PerRegion<float>>(tableAddress);
    // The warping program reads the regions from the table, however many there are: only the layer changes it.
    using Key = TileDispatchVertexProgramKey;
    Key::kMode.set(shape.key.state, Key::kIndirect.kMask | (renderTargetIndex ? Key::kRenderTargetIndex.kMask : 0));
    return shape;
}

TileDispatchShape RenderTileDispatchEncoderGen2::coverFramebuffer() {
    const Framebuffer& framebuffer = _target.framebuffer;
    const NVXRegion whole{.size = {framebuffer.width(), framebuffer.height(), 1}};
    return setRegions({framebuffer.tileWidth(), framebuffer.tileHeight(), 1}, {&whole, 1}, std::nullopt);
}

TileDispatchShape RenderTileDispatchEncoderGen2::placeTiles(NVXSize threads, std::span<const NVXRegion> regions,
                                                            std::optional<uint32_t> renderTargetIndex,
                                                            TileDispatchRegions& tiles, uint64_t tileMargin) {
    const Framebuffer& framebuffer = _target.framebuffer;
    const uint64_t tileWidth = framebuffer.tileWidth(), tileHeight = framebuffer.tileHeight();
    TileDispatchShape shape{.isFullTile = threads.width == tileWidth && threads.height == tileHeight};
    using Key = TileDispatchVertexProgramKey;
    Key::kMode.set(shape.key.state, (regions.size() > 1 ? Key::kTwoRegions.kMask : 0) |
                                        (renderTargetIndex ? Key::kRenderTargetIndex.kMask : 0));

    _driver.tileWidth = static_cast<float>(tileWidth);
    _driver.tileHeight = static_cast<float>(tileHeight);
    _driver.renderTargetArrayIndex = renderTargetIndex.value_or(0);
    for (size_t region = 0; region < regions.size(); ++region) {
        const auto& [origin, size] = regions[region];
        TileSpan columns = tileSpanOf(origin.x, size.width, tileWidth);
        TileSpan rows = tileSpanOf(origin.y, size.height, tileHeight);
        // A region so far past the target that its tiles cannot be placed or counted in the draw keeps those of the
        // target: the others lie outside the dispatch's scissor and would draw nothing.
        const bool tilesHold = std::max({columns.first, columns.count, rows.first, rows.count}) <= UINT32_MAX &&
                               (shape.isFullTile || vertexCountHolds(columns, rows, tileMargin));
        if (!tilesHold) {
            columns =
                tileSpanOf(origin.x, size.width, tileWidth, divideRoundingUp(uint64_t{framebuffer.width()}, tileWidth));
            rows = tileSpanOf(origin.y, size.height, tileHeight,
                              divideRoundingUp(uint64_t{framebuffer.height()}, tileHeight));
        }
        tiles.firstColumn[region] = low32(columns.first);
        tiles.firstRow[region] = low32(rows.first);
        tiles.tileCountX[region] = low32(columns.count);
        tiles.tileCountY[region] = low32(rows.count);
        shape.maxTileCount = std::max(shape.maxTileCount, low32(columns.count * rows.count));
    }
    return shape;
}

bool RenderTileDispatchEncoderGen2::reserve(const DriverVertexProgramVariant& vertex, uint64_t vertexArgumentBytes,
                                            std::optional<PixelProgramSpace> pixel) {
    DataBufferAllocator& allocator = _target.common.allocator;
    const RenderUSCStateLoader& loader = _target.loader;
    // Each pool is tried, so that every one that can grow has grown before the pass is split.
    bool hasRoom = allocator.reserveVDMTokenSpace(Pool::VertexStream, kStreamBytes);
    hasRoom &= allocator.reserve(kVertexSidePools.arguments, vertexArgumentBytes);
    hasRoom &= allocator.reserve(Pool::StateBlocks, kStateBlockBytes);
    hasRoom &= allocator.reserve(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(vertex));
    if (pixel) {
        hasRoom &= allocator.reserve(Pool::FragmentStateLoadPrograms, pixel->stateLoadBytes);
        hasRoom &= allocator.reserve(loader.fragmentArgumentPool(), pixel->argumentBytes);
    }
    // The draws' records stay indexed from the array's base, so a growth takes them along.
    hasRoom &= _target.scissorRecords ? _target.scissorRecords->reserveScissorRecords(1)
                                      : allocator.reserveContiguous(Pool::Scissors, kScissorBytes);
    hasRoom &= allocator.reserve(Pool::ISPIndices, kScissorReferenceBytes);
    // The reference word names no more records than a draw's index word does; past them the pass must be split.
    hasRoom &= !overrunsScissorRecords(allocator, 1);
    // The reference word names depth-bias record 0 as well. A command with none yet keeps room for it in its array,
    // so that what the word names lies in the command's memory.
    if (depthBiasRecordCount(allocator) == 0) {
        hasRoom &= _target.scissorRecords ? _target.scissorRecords->reserveNamedDepthBiasRecord()
                                          : allocator.reserveContiguous(Pool::DepthBiases, kDepthBiasBytes);
    }
    _wordsStart = hasRoom ? allocator.getPointer(Pool::VertexStream) : nullptr;
    return hasRoom;
}

void RenderTileDispatchEncoderGen2::emitVertexProgram(const DriverVertexProgramVariant& vertex,
                                                      ZVKSpillDesc& commandSpill) {
    const FunctionFigures& figures = vertex.figures();
    if (_target.spill.checkSpillParams(SpillInfoGen2::getSpillParams(
            figures.spillBytes, figures.threadInvariantSpillBytes, figures.temporaryRegisterCount))) {
        _target.spill.allocateUSCSpillBuffer(commandSpill, _target.common.device.utilityPrograms().utilityAddress);
    }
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
    const ClipRect tiles{0, roundUp(framebuffer.width(), framebuffer.tileWidth()), 0,
                         roundUp(framebuffer.height(), framebuffer.tileHeight())};
    const uint8_t* record = allocator.write(Pool::Scissors, IPFEncoderGen4::ScissorBits::of(tiles));
    const uint64_t reference = ScissorReferenceWord::of(record - allocator.getBasePointer(Pool::Scissors));
    _target.loader.stream().emitStateBlock(reference, Pool::ISPIndices);
    if (_target.ispIndexBlocks)
        _target.ispIndexBlocks->push_back(allocator.getPointer(Pool::ISPIndices) - sizeof reference);
}

void RenderTileDispatchEncoderGen2::emitDraw(bool& split, uint32_t* drawCounter, uint32_t vertexCount,
                                             uint64_t instanceCount) {
    if (_target.common.kernelResourceList.validity == 0) split = true;
    DataBufferAllocator& allocator = _target.common.allocator;
    if (split) {
        // What the dispatch has written reaches memory that the command may not list: the GPU jumps over it, and the
        // dispatch is written whole again in the next command.
        if (_wordsStart && _wordsStart != allocator.getPointer(Pool::VertexStream))
            storeUnaligned(_wordsStart, VDMEncoderGen4::link(allocator.getGPUAddress(Pool::VertexStream)));
        _wordsStart = nullptr;
        return;
    }
    _wordsStart = nullptr;
    allocator.write(Pool::VertexStream,
                    TileDispatchDrawRecord{.vertexCount = vertexCount, .instanceCount = instanceCount});
    if (drawCounter) ++*drawCounter;
    _target.primitiveCount += low32(instanceCount * (vertexCount / 3));
}

}  // namespace ZVK
