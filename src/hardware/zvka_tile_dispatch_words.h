// The records of a draw that runs a pixel-stage program once in each tile of a pass.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_vertex_stream_words.h"

namespace ZVK {

// In the vertex control stream. The primitive is one that only the driver draws.
struct TileDispatchDrawRecord {
    uint32_t control = VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[9];
    uint32_t vertexCount = 0;
    uint64_t instanceCount = 0;
};
static_assert(sizeof(TileDispatchDrawRecord) == 16);

// Tells the fragment front end which scissor record of the command holds the dispatch's bounds.
struct ScissorReferenceWord {
    static constexpr uint64_t kBase = 0x100;
    static constexpr BitField<32, 32> kRecordIndex{};  // in records of 16 bytes from the start of their buffer

    static constexpr uint64_t of(uint64_t recordOffset) { return kBase | kRecordIndex(recordOffset / 16); }
};

// Fixed state of every tile dispatch, whose fields only the hardware knows.
inline constexpr std::array<uint32_t, 9> kTileDispatchRasterState{
    0x000000FF, 0x24950000, 0x24950000, 0x77200F00, 0x77200F00, 0x0E000000, 0x77200F00, 0x77200F00, 0x0E000000};
inline constexpr std::array<uint32_t, 4> kTileDispatchOutputState{0x00610000, 0x000000C0, 0x000000C0, 0};
// The header of the raster token of a tile dispatch.
inline constexpr uint32_t kTileDispatchRasterTokenHeader = 0x00000C00;

}  // namespace ZVK
