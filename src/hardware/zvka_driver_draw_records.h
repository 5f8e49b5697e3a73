// The records of the draws that a render pass carries besides the application's.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_vertex_stream_words.h"

namespace ZVK {

// The fixed-function state of a draw of the driver's that rasterises nothing, but for its third block, which holds the
// outputs of its program. Their fields are the hardware's.
struct DriverStateBlocks {
    std::array<uint32_t, 5> first;
    std::array<uint32_t, 7> second;
    std::array<uint32_t, 3> fourth;
    std::array<uint32_t, 2> fifth;
};

inline constexpr std::array<uint32_t, 7> kDriverFaceState{0x010000B5, 0x00040200, 0x07E00F00, 0x0E000000,
                                                          0x07E00F00, 0x0E000000, 0};
inline constexpr std::array<uint32_t, 3> kDriverCullState{0x00410000, 0, 0x00020080};
inline constexpr std::array<uint32_t, 2> kDriverOutputState{0x00200000, 0x00000480};

inline constexpr DriverStateBlocks kVisibilityClearState{
    {0x0200004A, 0x00200200, 0x17200000, 0x17200000, 0}, kDriverFaceState, kDriverCullState, kDriverOutputState};
inline constexpr DriverStateBlocks kRatePatchState{
    {0x0200004A, 0x00200200, 0x17E00000, 0x17E00000, 0}, kDriverFaceState, kDriverCullState, kDriverOutputState};
inline constexpr DriverStateBlocks kFastClearState{
    {0x0200004A, 0x00200200, 0x47200000, 0x47200000, 0}, kDriverFaceState, kDriverCullState, kDriverOutputState};
// The third block of the fast clears, whose program has no outputs to tell.
inline constexpr std::array<uint32_t, 4> kFastClearOutputs{0x0C020000, 0, 0, 0};

// After the five state words of a draw that rasterises nothing: the words that open its draw, and the draw.
struct DriverDrawOpening {
    VDMEncoderGen4::WordPair restart = VDMEncoderGen4::restartIndex(0x0000FFFF);
};

// Zeroes the visibility results whose 16-bit entries lie at `entries`; each entry is an offset in 8-byte units,
// times 2.
struct VisibilityClearDrawRecord {
    static constexpr uint32_t kControl = 0x61F30300;

    DriverDrawOpening opening;
    VDMEncoderGen4::WordPair entries;  // with the control word
    uint32_t entryCount = 0;
    uint32_t instanceCount = 1;
    uint32_t zero = 0;
    uint32_t lastWordOfChunk = 0;  // of the pool that holds the entries, in 4-byte words from 0

    static VisibilityClearDrawRecord at(uint64_t entries, uint64_t chunkBytes) {
        return {.entries = VDMEncoderGen4::withAddress(kControl, entries),
                .lastWordOfChunk = static_cast<uint32_t>((chunkBytes + 3) / 4 - 1)};
    }
};
static_assert(sizeof(VisibilityClearDrawRecord) == 32);

// Draws the variable-rate patch program once for each patch record; the caller keeps `vertexCount` equal to them.
struct RatePatchDrawRecord {
    DriverDrawOpening opening;
    VDMEncoderGen4::DirectDrawRecord draw{VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[0], 0, 1, 0};
    uint32_t barrier = 0;
};
static_assert(sizeof(RatePatchDrawRecord) == 28);

// Of a tile dispatch over a warped region: which regions to warp into the dispatch's table.
struct TileDispatchPatchRecord {
    static constexpr uint32_t kKind = 2;
    static constexpr uint32_t kNoRenderTargetIndex = 0xFFFFFFFF;

    uint32_t kind = kKind;
    uint32_t layerCount = 0;  // 1 for a dispatch to one render target
    uint64_t table = 0;       // the dispatch's table of regions
    uint32_t threadsWidth = 0, threadsHeight = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
    uint32_t x = 0, y = 0, width = 0, height = 0;  // in screen pixels, as the application gave them
    uint32_t renderTargetIndex = kNoRenderTargetIndex;
    uint32_t unused = 0;
};
static_assert(sizeof(TileDispatchPatchRecord) == 56);

}  // namespace ZVK
