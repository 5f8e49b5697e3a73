// Where the macroblocks of a compressed level lie in its data plane and its metadata plane.
#pragma once

#include <optional>

#include "codec/zvks_macroblock_codec.h"
#include "support/zvks_tiling_geometry.h"

namespace ZVK {

// The offsets of one level, for reads and writes alike. Sizes are in pixels.
class MacroblockPlacement {
public:
    using Codec = OrvaneCompressionGen2::MacroblockCodec;

    // One Morton space over the whole level.
    static MacroblockPlacement twiddled(const Codec&, uint32_t width, uint32_t height);
    // 16 KiB tiles, row by row.
    static MacroblockPlacement tiled(const Codec&, uint32_t width, uint32_t height);
    // Page tiles, row by row, if the level reaches one. Empty when such a tile cannot hold a macroblock.
    static std::optional<MacroblockPlacement> pageTiled(const Codec&, uint32_t width, uint32_t height,
                                                        const zvksTwiddledBlockInfo&);
    // The order of shared surfaces: slots row by row. Empty when a row's slots do not fit in `stride`.
    static std::optional<MacroblockPlacement> strided(const Codec&, uint32_t width, uint32_t height, uint64_t stride);

    uint32_t levelWidth() const { return _levelWidth; }
    uint32_t levelHeight() const { return _levelHeight; }

    // One macroblock's place, from which the rest of its row follows without interleaving anew.
    class Cursor {
    public:
        Cursor(const MacroblockPlacement&, uint32_t column, uint32_t row);

        uint64_t dataOffset() const { return _tileOffset + (_slotX | _slotY) * _placement->_slotBytes; }
        // Headers are never tiled: in every memory order they follow the level's Morton order, column bit first.
        uint64_t metadataOffset() const { return (_headerX | _headerY) * _placement->_headerBytes; }

        void moveRight() {
            _headerX = nextDilated(_headerX, _placement->_headerOrder.xMask);
            _slotX = nextDilated(_slotX, _placement->_slotOrder.xMask);
            _tileOffset += _slotX == 0 ? _placement->_tileBytes : 0;
        }

    private:
        const MacroblockPlacement* _placement;
        uint64_t _tileOffset;
        uint64_t _slotX, _slotY, _headerX, _headerY;  // dilated
    };

    uint64_t macroblockDataOffset(uint32_t column, uint32_t row) const {
        return Cursor(*this, column, row).dataOffset();
    }
    uint64_t macroblockMetadataOffset(uint32_t column, uint32_t row) const {
        return Cursor(*this, column, row).metadataOffset();
    }

private:
    MacroblockPlacement(const Codec&, uint32_t width, uint32_t height);

    void setTiles(TileShape pixels, uint64_t tileBytes, uint64_t tileRowBytes);

    uint32_t _levelWidth, _levelHeight;
    uint32_t _slotBytes, _headerBytes;
    TileShape _macroblock;  // in pixels
    MortonSpace _headerOrder;

    TileShape _tile;  // in macroblocks
    MortonSpace _slotOrder;
    uint64_t _tileBytes = 0, _tileRowBytes = 0;
};

}  // namespace ZVK
