// CPU reads and writes of a texture's regions: the checks, and the choice of a converter by memory order.
#include <nuvra/sarvel.h>

#include <cstring>

#include "base/events.h"
#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "kernel/page.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_failure.h"
#include "texture_access/zvks_compressed_access.h"
#include "texture_access/zvks_converter.h"
#include "texture_access/zvks_interchange_access.h"

namespace ZVK {
namespace {

// Returns `holds`. Tools search the log for both forms of the line.
bool check(bool holds, const char* condition) {
    // Passing the condition's result through lets callers chain checks with `&&` and stop at the
    // first one that fails.
    if (holds) [[likely]]
        return true;
    const std::string message = std::string("Texture read/write assertion failed: ") + condition + "\n";
    warn("%s", message.c_str());
    // Two prefixes at two levels make four log lines for each failure, besides the warning.
    for (const char* prefix : {"ZVK: ZVK: ", "ZVK: "}) {
        Platform::log(Platform::LogLevel::Error, prefix + message);
        Platform::log(Platform::LogLevel::Info, prefix + message);
    }
    return false;
}

// Counts blocks, not texels: 10 texels of a format with 4-texel blocks of 16 bytes take 3 blocks,
// 48 bytes.
uint64_t usedBytesPerRow(const Texture& texture, const RegionRequest& request) {
    return divideRoundingUp(request.region.size.width, texture.blockWidth) * texture.elementBytes();
}

// A pitch of 0 means that the caller's rows follow each other without gaps.
uint64_t effectiveBytesPerRow(const Texture& texture, const RegionRequest& request) {
    return request.bytesPerRow ? request.bytesPerRow : usedBytesPerRow(texture, request);
}

// Touches every page of every row, so that memory that is not there faults before anything has been copied.
bool zvkaAssertBufferIsValid(const Texture& texture, const RegionRequest& request, const void* bytes) {
    // The pitch is checked before any memory is read, because the reads below step by it. In a
    // texture read `bytes` is the destination, but here it is still only read from.
    const uint64_t usedBytes = usedBytesPerRow(texture, request);
    const uint64_t bytesPerRow = effectiveBytesPerRow(texture, request);
    if (!check(bytesPerRow >= usedBytes, "bytes_per_row >= used_bytes_per_row")) return false;

    // Rows of blocks: a height of 10 with blocks 4 high makes 3.
    const uint64_t rows = divideRoundingUp(request.region.size.height, texture.blockHeight);
    for (uint64_t image = 0; image < request.region.size.depth; ++image) {
        // Volatile, so that the compiler keeps reads whose values nobody uses. For a depth of 1
        // only image 0 is visited, and `bytesPerImage` has no effect.
        const auto* start = static_cast<const volatile uint8_t*>(bytes) + image * request.bytesPerImage;
        for (uint64_t row = 0; row < rows; ++row) {
            for (uint64_t offset = 0; offset < usedBytes; offset += kHxPageSize) {
                [[maybe_unused]] const uint8_t touched = start[row * bytesPerRow + offset];
            }
        }
    }
    return true;
}

// PVRTC data is one Morton-ordered run of all of a level's blocks, so it cannot be placed in part of a level.
bool coversWholeLevel(const Texture& texture, const RegionRequest& request, uint32_t level) {
    // Compares in blocks, so a size in texels and the same size rounded up to whole blocks both
    // pass.
    const auto& [origin, size] = request.region;
    return origin.x == 0 && origin.y == 0 &&
           divideRoundingUp<uint64_t>(size.width, texture.blockWidth) == texture.widthInBlocks(level) &&
           divideRoundingUp<uint64_t>(size.height, texture.blockHeight) == texture.heightInBlocks(level);
}

// Announces CPU access to the surfaces that hold a texture, for as long as it lives.
class SurfaceLocks {
public:
    // Keeps a reference, so the texture has to outlive the locks. A texture may have a surface of
    // its own, one behind its buffer, or neither, in which case nothing is locked.
    SurfaceLocks(const Texture& texture, SarvelLockOptions options) : _texture(texture), _options(options) {
        if (_texture.surface) SarvelLockPlane(_texture.surface, _texture.surfacePlane, _options);
        if (_texture.bufferSurface) SarvelLock(_texture.bufferSurface, _options);
    }
    // A copy would unlock the same surfaces a second time.
    SurfaceLocks(const SurfaceLocks&) = delete;
    ~SurfaceLocks() {
        // Passes the options that were used for locking, which is why they are kept.
        if (_texture.surface) SarvelUnlockPlane(_texture.surface, _texture.surfacePlane, _options);
        if (_texture.bufferSurface) SarvelUnlock(_texture.bufferSurface, _options);
    }

private:
    const Texture& _texture;
    const SarvelLockOptions _options;
};

// One validated copy between a texture and the caller's rows.
template <CopyDirection Direction>
class RegionCopy {
public:
    // Expects a request that `validateRegion` has accepted. The request's level counts from the
    // view's first level, while `_level` counts in the memory of the parent.
    RegionCopy(const Texture& texture, const RegionRequest& request, LinearPointer<Direction> bytes)
        : _texture(texture),
          _slice(low32(request.slice)),
          _level(texture.firstLevel + low32(request.level)),
          _region{low32(request.region.origin.x), low32(request.region.origin.y), low32(request.region.size.width),
                  low32(request.region.size.height)},
          _rows{bytes, effectiveBytesPerRow(texture, request)},
          _texels(texture.getCPUPtr(_slice, _level)) {
        // Other types keep the default slice range, and their `bytesPerImage` is not used for the
        // copy.
        if (!texture.is3D()) return;
        _depthSlices = {low32(request.region.origin.z), low32(request.region.size.depth), request.bytesPerImage,
                        texture.depthSliceStep(AddressingView::Memory)};
    }

    void run() const {
        // Locks before anything is decided and holds until the chosen copy has returned, so the
        // surface is locked even when nothing gets copied.
        const SurfaceLocks locks(_texture, kIsWrite ? kSarvelLockReadWrite : kSarvelLockReadOnly);
        // What memory a sparse texture has of its own is not its pixels.
        if (!_texels || _texture.isSparse()) return;

        // The order of these tests matters. A compressed interchange texture must be caught by the
        // compressed case, since the interchange copy knows nothing of headers. Compression is
        // decided per level: with three compressed levels, levels 0 to 2 go through
        // `copyCompressed` and level 3 falls through to a plain order.
        if (_texture.isLinear()) return copyLinear();
        if (_level < _texture.compressedLevelCount()) return copyCompressed();
        if (_texture.isInterchange()) return copyInterchange();
        copyTwiddled();
    }

private:
    static constexpr bool kIsWrite = Direction == CopyDirection::Store;

    void copyLinear() const {
        const size_t elementBytes = _texture.format->planeBytesPerElement[0];
        // The step between rows in memory, which need not be the row's used bytes.
        const size_t stride = _texture.getStride(AddressingView::Memory);
        const size_t rowBytes = _region.width * elementBytes;
        uint8_t* first = _texels + _region.y * stride + _region.x * elementBytes;

        // Linear memory has no room for further levels or faces, nor for rows that are longer than the pitch.
        const uint8_t* image = _texture.surface ? _texels : _texture.cpuAddress;
        // The last row counts only its used bytes: 4 rows of 64 bytes at a stride of 256 need 3 *
        // 256 + 64 = 832. Validation has ruled out a height of 0, so the subtraction cannot wrap.
        // Without a surface the distance is taken from the texture's start, so offsets of slices
        // and levels count too. A region that does not fit is dropped without a message.
        if (!rangeFits(first - image, (_region.height - 1) * stride + rowBytes, _texture.totalSizeView1)) return;

        // Goes row by row because the two pitches may differ; the bytes between rows stay
        // untouched on both sides.
        for (size_t row = 0; row < _region.height; ++row) {
            // Decided at compile time: in a store the caller's rows are const, and the other copy
            // would not compile.
            if constexpr (kIsWrite) {
                std::memcpy(first + row * stride, _rows.first + row * _rows.bytesPerRow, rowBytes);
            } else {
                std::memcpy(_rows.first + row * _rows.bytesPerRow, first + row * stride, rowBytes);
            }
        }
    }

    void copyCompressed() const {
        // The headers are a texture of their own, addressed by the same slice and level as the
        // pixels.
        const Texture& headers = _texture.compressionMetadata->metadataPlanes[0];
        const CompressedPlanes<Direction> planes{_texels, headers.getCPUPtr(_slice, _level)};
        // Pixels and headers step between depth slices by different sizes, so both steps are
        // handed over.
        const CompressedSlices slices{_depthSlices, headers.getMipmapSize(AddressingView::GPU)};
        if constexpr (kIsWrite) {
            _texture.is3D() ? writeCompressedRegion3D(compressedLevel(), planes, _region, slices, _rows)
                            : writeCompressedRegion2D(compressedLevel(), planes, _region, _rows);
        } else {
            _texture.is3D() ? readCompressedRegion3D(compressedLevel(), planes, _region, slices, _rows)
                            : readCompressedRegion2D(compressedLevel(), planes, _region, _rows);
        }
    }

    // Tile bytes and stride come from the texture, the tile's shape from `interchangeMacroblock`.
    void copyInterchange() const {
        const InterchangeTiledMemory::Plane plane{interchangeMacroblock(), _texture.interchangePlane(0).tileBytes,
                                                  _texture.getStride(AddressingView::Memory)};
        if constexpr (kIsWrite) {
            InterchangeTiledMemory::write(_texels, plane, _region, _rows);
        } else {
            InterchangeTiledMemory::read(_texels, plane, _region, _rows);
        }
    }

    // The two orders of the GPU's own. A level that is not 3D is a box of one depth slice.
    void copyTwiddled() const {
        const auto converter = Converter<Direction>::select(
            _texture.pixelFormat, _texture.format->planeBytesPerElement[0], _texture.sampleCount);
        // Without a converter for this format and sample count nothing is copied, and the caller
        // gets no sign of it.
        if (!converter) return;
        // Asked per level, as one texture may hold both tiled and twiddled levels. The tiled path
        // takes level 0's width together with the level's number, not the level's own width.
        if (_texture.isLevelTiled(_level)) {
            return converter->convertTiles3D(_texels, {_texture.width, _level}, _region, _depthSlices, _rows);
        }
        // Needs the visible size and also the Morton space around it, because the space, not the
        // visible size, decides where a block lies.
        const TwiddledLevel level{_texture.levelWidth(_level), _texture.levelHeight(_level),
                                  TileShape::covering(_texture.getAddressingBaseLevelWidthInBlocks(_level),
                                                      _texture.getAddressingBaseLevelHeightInBlocks(_level)),
                                  pageTiles()};
        converter->convert3D(_texels, level, _region, _depthSlices, _rows);
    }

    // Everything the compressed codecs need besides the pointers. Values that do not apply are
    // zero or null: the tile width outside the interchange order, the cache mode without a
    // surface, the block info without page tiles.
    CompressedLevel compressedLevel() const {
        return {
            .format = {.pixelFormat = _texture.pixelFormat,
                       .memoryOrder = _texture.memoryOrder,
                       .settings = _texture.compressionSettings,
                       .sampleCount = _texture.sampleCount,
                       .compressedTileWidth = _texture.isInterchange() ? interchangeMacroblock().tileWidth : uint8_t{}},
            .componentType = _texture.format->componentType,
            .width = _texture.levelWidth(_level),
            .height = _texture.levelHeight(_level),
            .blockInfo = pageTiles(),
            .isTiled = _texture.isLevelTiled(_level),
            .stride = _texture.getStride(AddressingView::Memory),
            .cacheMode = _texture.surface ? SarvelGetCacheMode(_texture.surface) : 0,
            .partialMacroblockQueue = _texture.device->partialMacroblockQueue()};
    }

    // Starts from the format's usual macroblock. A surface may have been made with another tile
    // size, and its pixels already lie in that shape, so the surface's tile wins.
    InterchangeTiledMemory::MacroblockInfo interchangeMacroblock() const {
        InterchangeTiledMemory::MacroblockInfo macroblock =
            InterchangeTiledMemory::getPlaneInfo(0, _texture.pixelFormat, _texture.format->bytesPerElement);
        if (_texture.surface) {
            const BlockDimensions tile = surfaceTileSize(_texture.surface, _texture.surfacePlane);
            macroblock.tileWidth = static_cast<uint8_t>(tile.width);
            macroblock.tileHeight = static_cast<uint8_t>(tile.height);
        }
        return macroblock;
    }

    // Null stands for the ordinary twiddled order. The record is that of plane 0, the plane that
    // region copies work on, and the pointer leads into the texture itself.
    const zvksTwiddledBlockInfo* pageTiles() const {
        return _texture.sparseNPOT ? &_texture.sparseNPOTRecords[0] : nullptr;
    }

    // Members are initialised in this order: `_texels` is computed from `_slice` and `_level` and
    // has to stay behind them.
    const Texture& _texture;
    const uint32_t _slice, _level;
    const Region2D _region;
    const LinearRows<Direction> _rows;
    uint8_t* const _texels;  // the level's first depth slice
    SliceRange _depthSlices;
};

}  // namespace

// The chain stops at the first failure, so one bad request logs one condition. The caller's memory
// is touched last, when the region's size is known to be sound; otherwise a huge size would send
// the probe far beyond the buffer.
bool Texture::validateRegion(const RegionRequest& request, const void* bytes) const {
    const auto& [origin, size] = request.region;
    // Limited before the view's first level is added, so that a huge level is refused instead of
    // wrapping round to a small one.
    const uint32_t level = firstLevel + low32(std::min<uint64_t>(request.level, INT32_MAX));
    // Width and height are held against whole blocks: a level 10 texels wide with 4-texel blocks
    // takes regions up to 12. Slices are held against the number that the texture itself shows.
    // The whole-level rule for PVRTC does not apply to 3D textures.
    return check(size.width > 0, "width > 0") && check(size.height > 0, "height > 0") &&
           check(size.depth > 0, "depth > 0") &&
           check(rangeFits(origin.x, size.width, widthInBlocks(level) * blockWidth),
                 "(xoffset + width) <= ALIGNGRAN_NPOT(getViewLevelWidth(mipmapLevel), block_width) && "
                 "\"Region width OOB\"") &&
           check(rangeFits(origin.y, size.height, heightInBlocks(level) * blockHeight),
                 "(yoffset + height) <= ALIGNGRAN_NPOT(getViewLevelHeight(mipmapLevel), block_height) && "
                 "\"Region height OOB\"") &&
           check(rangeFits(origin.z, size.depth, levelDepth(level)),
                 "(zoffset + depth) <= getViewLevelDepth(mipmapLevel) && \"Region depth OOB\"") &&
           check(request.slice < getNumSlices(), "slice < getNumSlices() && \"Specified slice OOB\"") &&
           check(level < mipmapLevelCount,
                 "mipmapLevel < getBaseNumMipmapLevels() && \"Specified mipmap level OOB\"") &&
           check(format->planeCount > 0, "plane < getNumPlanes() && \"Specified plane OOB\"") &&
           check(!isPVRTC || is3D() || coversWholeLevel(*this, request, level),
                 "xoffset == 0 && yoffset == 0 && width == getViewLevelWidth(mipmapLevel) && "
                 "height == getViewLevelHeight(mipmapLevel) && \"PVRTC region is not the whole level\"") &&
           zvkaAssertBufferIsValid(*this, request, bytes);
}

// An invalid request changes nothing and shows only in the log. The method is const because it
// changes the texture's memory, not the object.
void Texture::writeRegion(const RegionRequest& request, const void* bytes) const {
    if (!validateRegion(request, bytes)) return;
    RegionCopy<CopyDirection::Store>(*this, request, static_cast<const uint8_t*>(bytes)).run();
}

// Validates just as a write does; the destination is left as it was when the request is refused.
void Texture::readRegion(const RegionRequest& request, void* bytes) const {
    if (!validateRegion(request, bytes)) return;
    RegionCopy<CopyDirection::Load>(*this, request, static_cast<uint8_t*>(bytes)).run();
}

}  // namespace ZVK
