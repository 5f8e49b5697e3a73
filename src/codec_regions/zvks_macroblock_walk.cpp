/*
 * Copies a rectangle of pixels between the client's rows and a compressed level, macroblock by
 * macroblock. forEachMacroblock finds each macroblock's slot, headers and covered part, and the
 * two processCompressedRegion2D overloads choose how to code it: straight between slot and client
 * rows, or through a PixelBuffer when the rows do not hold what the codec needs. SlotCoder sits
 * between them and the codec and hides whether slots are staged. Macroblocks covered only in part
 * go through the serial queue, so that a decode, overlay and encode there is not interleaved with
 * another one on the same queue.
 */
#include "codec_regions/zvks_macroblock_walk.h"

#include <cstring>

#include "base/queue.h"
#include "support/zvks_prefetch.h"

namespace ZVK {
namespace {

using enum CopyDirection;
using OrvaneCompressionGen2::MacroblockCodec;

constexpr BitField<8, 4> kMappingCacheMode{};

// The largest macroblock, 256 samples of 16 bytes. No slot is larger than its pixels.
constexpr size_t kMaxMacroblockBytes = 4096;

// One macroblock that the region touches.
template <CopyDirection Direction>
struct Macroblock {
    TexturePointer<Direction> slot, headers;
    uint8_t validWidth, validHeight;  // the part inside the level
    Region2D covered;                 // the part inside the region
    LinearRows<Direction> rows;       // the client's pixels for `covered`

    // Compares with the part inside the level, not with the full macroblock. In a level 100 pixels
    // wide with macroblocks 16 wide, the last column has 100 - 96 = 4 valid pixels, and a region
    // that covers those 4 over the full valid height is not partial.
    bool isPartial() const { return covered.width != validWidth || covered.height != validHeight; }
};

template <CopyDirection Direction, class Visit>
void forEachMacroblock(const MacroblockAccess& access, CompressedPlanes<Direction> planes, const Region2D& region,
                       LinearRows<Direction> rows, Visit&& visit) {
    const MacroblockCodec& codec = access.codec;
    const MacroblockPlacement& placement = access.placement;
    // Only a placeholder: the first part of each row sets the cursor anew.
    MacroblockPlacement::Cursor cursor(placement, 0, 0);
    forEachTilePart(region, codec.width, codec.height, [&](const TilePart& part) {
        // A region may start in any column, so each row of parts gets a fresh cursor at its first
        // one. The parts after it rely on the moveRight of the part before.
        if (part.regionX == 0) cursor = {placement, part.column, part.row};
        const uint32_t validWidth = std::min(codec.width, placement.levelWidth() - part.column * codec.width);
        const uint32_t validHeight = std::min(codec.height, placement.levelHeight() - part.row * codec.height);
        const Macroblock<Direction> macroblock{
            .slot = planes.data + cursor.dataOffset(),
            .headers = planes.metadata + cursor.metadataOffset(),
            .validWidth = static_cast<uint8_t>(validWidth),
            .validHeight = static_cast<uint8_t>(validHeight),
            .covered = part.inTile,
            .rows = rows.from(part.regionX, part.regionY, codec.pixelBytes),
        };
        // The macroblock above already holds its own pointers, so the cursor can move on before
        // the visit, and the next slot is fetched while this one is coded. The last part of a row
        // has no successor in the region, and prefetches nothing.
        cursor.moveRight();
        if (part.regionX + part.inTile.width < region.width)
            prefetch(planes.data + cursor.dataOffset(), codec.slotBytes);
        visit(macroblock);
    });
}

// A macroblock's pixels, for when they cannot go straight to or from the client's rows.
class PixelBuffer {
public:
    explicit PixelBuffer(const MacroblockCodec& codec)
        : _pixelBytes(codec.pixelBytes), _bytesPerRow(codec.width * codec.pixelBytes) {}

    LinearRows<Load> asDestination() { return {_bytes, _bytesPerRow}; }
    LinearRows<Store> asSource() const { return {_bytes, _bytesPerRow}; }

    // The buffer's rows start at the macroblock's corner, but the client's start at the covered
    // part, so only the buffer's side is shifted by the part's position. The same holds for
    // copyOut.
    void overlay(const Region2D& part, LinearRows<Store> source) {
        copyRows(asDestination().from(part.x, part.y, _pixelBytes), source, part);
    }

    void copyOut(const Region2D& part, LinearRows<Load> destination) const {
        copyRows(destination, asSource().from(part.x, part.y, _pixelBytes), part);
    }

private:
    void copyRows(LinearRows<Load> destination, LinearRows<Store> source, const Region2D& part) const {
        for (uint32_t row = 0; row < part.height; ++row) {
            std::memcpy(destination.first + row * destination.bytesPerRow, source.first + row * source.bytesPerRow,
                        part.width * _pixelBytes);
        }
    }

    size_t _pixelBytes, _bytesPerRow;
    // Left uninitialised: a decode fills it before overlay or copyOut touches it.
    alignas(64) uint8_t _bytes[kMaxMacroblockBytes];
};

// Codes slots in place, or through a copy of exactly one slot when staged. Headers are always used in place.
class SlotCoder {
public:
    explicit SlotCoder(const MacroblockAccess& access)
        : _codec(access.codec), _componentType(access.componentType), _staged(access.staged) {
        // The whole slot is copied back, and the surface is shared: nothing of the stack may follow the coded bytes.
        if (_staged) std::memset(_staging, 0, _codec.slotBytes);
    }

    // Serves writes too, since a merge has to decode first. The codec is given no valid size here,
    // so `pixels` needs room for a full macroblock even at the level's edge.
    template <CopyDirection Direction>
    void decode(const Macroblock<Direction>& macroblock, LinearRows<Load> pixels) {
        if (_staged) std::memcpy(_staging, macroblock.slot, _codec.slotBytes);
        _codec.decompressMacroblock(pixels.first, pixels.bytesPerRow, _staged ? _staging : macroblock.slot,
                                    macroblock.headers, _componentType);
    }

    void encode(const Macroblock<Store>& macroblock, LinearRows<Store> pixels) {
        _codec.compressMacroblock(pixels.first, pixels.bytesPerRow, _staged ? _staging : macroblock.slot,
                                  macroblock.headers, macroblock.validWidth, macroblock.validHeight, _componentType);
        // Writes back the slot alone; the codec has put the headers in their final place already.
        if (_staged) std::memcpy(macroblock.slot, _staging, _codec.slotBytes);
    }

private:
    const MacroblockCodec& _codec;
    eZVKTextureFormatComponentType _componentType;
    bool _staged;
    alignas(64) uint8_t _staging[kMaxMacroblockBytes];
};

// The encoder codes the macroblock as a whole, so the pixels beside the region must be decoded
// first; the new ones go over them, and the result is coded again. The three steps belong in one
// queue block, or a merge for another part of the same macroblock could come between them and have
// its pixels overwritten.
void mergePartialMacroblock(SlotCoder& coder, PixelBuffer& buffer, const Macroblock<Store>& macroblock) {
    coder.decode(macroblock, buffer.asDestination());
    buffer.overlay(macroblock.covered, macroblock.rows);
    coder.encode(macroblock, buffer.asSource());
}

void readThroughBuffer(SlotCoder& coder, PixelBuffer& buffer, const Macroblock<Load>& macroblock) {
    coder.decode(macroblock, buffer.asDestination());
    buffer.copyOut(macroblock.covered, macroblock.rows);
}

}  // namespace

bool stagesMacroblocks(uint32_t cacheMode) {
    const uint32_t mode = kMappingCacheMode.get(cacheMode);
    // Modes 0 and 2 to 5 are coded in place.
    return mode == 1 || mode > 5;
}

void processCompressedRegion2D(const MacroblockAccess& access, CompressedPlanes<Store> planes, const Region2D& region,
                               LinearRows<Store> rows) {
    SlotCoder coder(access);
    PixelBuffer buffer(access.codec);
    forEachMacroblock(access, planes, region, rows, [&](const Macroblock<Store>& macroblock) {
        if (macroblock.isPartial()) {
            // The block borrows the coder, the buffer and the macroblock from this stack frame, so
            // the walk must not go on until it has run. That is also what lets one buffer serve
            // every macroblock of the call.
            access.partialMacroblockQueue.sync([&] { mergePartialMacroblock(coder, buffer, macroblock); });
        } else {
            // Also where the level's edge cuts the macroblock: the encoder reads only the valid pixels.
            coder.encode(macroblock, macroblock.rows);
        }
    });
}

void processCompressedRegion2D(const MacroblockAccess& access, CompressedPlanes<Load> planes, const Region2D& region,
                               LinearRows<Load> rows) {
    SlotCoder coder(access);
    PixelBuffer buffer(access.codec);
    forEachMacroblock(access, planes, region, rows, [&](const Macroblock<Load>& macroblock) {
        if (macroblock.isPartial()) {
            access.partialMacroblockQueue.sync([&] { readThroughBuffer(coder, buffer, macroblock); });
        } else if (macroblock.validWidth < access.codec.width || macroblock.validHeight < access.codec.height) {
            // A direct decode would write past the client's pixels. With 4 valid columns of 16,
            // the other 12 would land beyond the end of the row, so they stay in the buffer and
            // only the covered part is copied out.
            readThroughBuffer(coder, buffer, macroblock);
        } else {
            coder.decode(macroblock, macroblock.rows);
        }
    });
}

}  // namespace ZVK
