#include "command/zvka_sparse_texture_mapping.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "support/zvks_bytes.h"
#include "support/zvks_math.h"
#include "support/zvks_tiling_geometry.h"

namespace ZVK {

namespace {

constexpr uint32_t kTextureBufferRowPixels = 16384;

}  // namespace

uint64_t sparseLayerPages(const Texture& texture) {
    const uint64_t pageBytes = texture.sparsePageSize;
    uint64_t stride = 0;
    if (texture.isCube()) {
        stride = alignUp(texture.getMipmapSize(AddressingView::GPU), pageBytes);
    } else if (texture.isArray()) {
        stride = texture.isLinear() ? alignDown(texture.getStride(AddressingView::GPU) * texture.height + 127, 128)
                                    : alignUp(texture.getMipmapSize(AddressingView::GPU), pageBytes);
    } else if (texture.is3D()) {
        stride = texture.getMipmapSize(AddressingView::GPU);
    }
    return divideRoundingUp(stride, pageBytes);
}

std::optional<SparsePageArrangement> sparsePageArrangement(NVXSparsePageSize code, bool isTailLevel,
                                                           bool isOneDimensional) {
    const bool inOneRow = isTailLevel || isOneDimensional;
    switch (code) {
        case NVXSparsePageSize::Size16: return SparsePageArrangement{1, 1, 16384};
        case NVXSparsePageSize::Size64:
            return inOneRow ? SparsePageArrangement{4, 1, 65536} : SparsePageArrangement{2, 2, 65536};
        case NVXSparsePageSize::Size256:
            return inOneRow ? SparsePageArrangement{16, 1, 262144} : SparsePageArrangement{4, 4, 262144};
        default: return std::nullopt;
    }
}

uint64_t sparseMemoryLevel(const Texture& texture, uint64_t level) { return saturatingAdd(level, texture.firstLevel); }

bool isSparseTailLevel(const Texture& texture, uint64_t level) {
    return sparseMemoryLevel(texture, level) == texture.firstMipInTail(true);
}

std::optional<SparseLevelPages> sparseLevelPages(const Texture& texture, NVXSparsePageSize code, uint64_t level,
                                                 uint64_t slice64, const SparseViewSlices& memorySlices,
                                                 uint64_t originZ, uint64_t depth,
                                                 std::optional<SparsePageArrangement> sourceArrangement) {
    const uint32_t tailLevel = texture.firstMipInTail(true);
    // Checked whole: cut to 32 bits first, a level or slice past them would name a valid one.
    const uint64_t memoryLevel64 = sparseMemoryLevel(texture, level);
    if (memoryLevel64 > tailLevel || memoryLevel64 >= texture.mipChainLength) return std::nullopt;
    if (!texture.is3D() && slice64 >= texture.getNumSlices()) return std::nullopt;
    const auto memoryLevel = static_cast<uint32_t>(memoryLevel64);
    const auto slice = static_cast<uint32_t>(slice64);
    const bool isTail = memoryLevel == tailLevel;

    SparseLevelPages pages;
    if (texture.is3D()) {
        const uint64_t first = isTail ? 0 : originZ;
        const uint64_t count = isTail ? texture.levelDepth(memoryLevel) : depth;
        pages.firstLayer = std::min<uint64_t>(first, texture.depth);
        pages.endLayer = std::min<uint64_t>(saturatingAdd(first, count), texture.depth);
    } else {
        pages.firstLayer = memorySlices.first + slice;
        pages.endLayer = pages.firstLayer + 1;
    }

    const bool isOneDimensional = texture.dimension == TextureDimension::One;
    const auto arrangement =
        sourceArrangement ? sourceArrangement : sparsePageArrangement(code, isTail, isOneDimensional);
    if (!arrangement || texture.sparseTileWidth == 0 || texture.sparseTileHeight == 0) return std::nullopt;
    pages.arrangement = *arrangement;

    const uint64_t pageBytes = texture.sparsePageSize;
    uint64_t width = 0, height = 0;
    if (texture.isTextureBuffer()) {
        width = std::min(texture.width, kTextureBufferRowPixels);
        height = divideRoundingUp(texture.width, kTextureBufferRowPixels);
    } else {
        width = texture.levelWidth(memoryLevel);
        height = texture.levelHeight(memoryLevel);
    }
    pages.tilesAcross = divideRoundingUp<uint64_t>(width, texture.sparseTileWidth);
    pages.tilesDown = divideRoundingUp<uint64_t>(height, texture.sparseTileHeight);
    // Levels above the tail begin on a page. The tail may begin inside one, behind the last level above it, when
    // that level is smaller than a page: its first page is the one that holds its first byte.
    const uint64_t levelOffset = texture.getLevelOffset(AddressingView::GPU, memoryLevel);
    pages.levelBase = isTail ? levelOffset / pageBytes : divideRoundingUp(levelOffset, pageBytes);
    pages.layerPages = memorySlices.layerPages;
    if (isTail) {
        uint64_t tailBytes = texture.tailSize(true, false);
        uint64_t tailPages = texture.tailSize(true, true) / pageBytes;
        // A layer's tail ends where the next layer begins, or where the texture's texels end when it has no layers
        // (in rows for a linear texture, which has no mip chain to size it by), though the tail's size, counted on
        // levels rounded up to powers of two, may take more pages: a row of the tail never runs into the next
        // layer's level 0 nor past the texture's last page.
        const uint64_t layerEnd =
            pages.layerPages > 0 ? pages.layerPages
                                 : divideRoundingUp(texture.getPlaneSize(AddressingView::GPU, 0, false), pageBytes);
        const uint64_t layerTailPages = layerEnd > pages.levelBase ? layerEnd - pages.levelBase : 0;
        tailPages = std::min(tailPages, layerTailPages);
        // The size of a volume's tail counts every depth slice that it has, but each slice keeps its own in its
        // layer: a tail several slices deep takes one slice's sparse pages in each. A tail one slice deep keeps the
        // sparse pages of its size, as in any other texture.
        if (texture.is3D() && pages.layerCount() > 1) tailBytes = std::min(tailBytes, layerTailPages * pageBytes);
        pages.sparsePagesAcross = divideRoundingUp(tailBytes, arrangement->sparsePageBytes);
        pages.sparsePagesDown = 1;
        pages.rowLength = tailPages;
    } else {
        pages.sparsePagesAcross =
            divideRoundingUp<uint64_t>(width, uint64_t{arrangement->across} * texture.sparseTileWidth);
        pages.sparsePagesDown =
            divideRoundingUp<uint64_t>(height, uint64_t{arrangement->down} * texture.sparseTileHeight);
        pages.rowLength = pages.tilesAcross;
        // A level whose real size is narrower or shorter than a tile is packed below its page tiles, which the level-0
        // size rounded up to a power of two still counts: its rows end where its bytes do, before the next level.
        pages.levelEnd = divideRoundingUp(texture.getLevelOffset(AddressingView::GPU, memoryLevel + 1), pageBytes);
        // Such a level is interleaved over its own size rounded up to powers of two, where a page keeps the elements
        // of a tile in a narrower and taller shape, or a shorter and wider one.
        if (texture.isTiled() && !texture.isLevelTiled(memoryLevel)) {
            const TileShape tile = TileShape::covering(texture.sparseTileWidth / texture.blockWidth,
                                                       texture.sparseTileHeight / texture.blockHeight);
            const TileShape page =
                reshapePageTile(tile, TileShape::covering(texture.getAddressingBaseLevelWidthInBlocks(memoryLevel),
                                                          texture.getAddressingBaseLevelHeightInBlocks(memoryLevel)));
            pages.rowShift = page.heightLog2 > tile.heightLog2 ? page.heightLog2 - tile.heightLog2 : 0;
            pages.columnShift = page.widthLog2 > tile.widthLog2 ? page.widthLog2 - tile.widthLog2 : 0;
        }
    }
    return pages;
}

std::optional<uint64_t> SparseLevelPages::pagesFrom(uint64_t page, uint64_t count) const {
    if (page >= levelEnd) return std::nullopt;
    return std::min(count, levelEnd - page);
}

SparsePageWindow SparsePageWindow::clamp(const SparseLevelPages& pages, uint64_t x, uint64_t y, uint64_t width,
                                         uint64_t height) {
    return {std::min(x, pages.sparsePagesAcross), std::min(saturatingAdd(x, width), pages.sparsePagesAcross),
            std::min(y, pages.sparsePagesDown), std::min(saturatingAdd(y, height), pages.sparsePagesDown)};
}

SparseMappingRecordWriter::SparseMappingRecordWriter(uint8_t* record, uint32_t kind, uint64_t maxEntries,
                                                     uint32_t firstResource, uint32_t secondResource)
    : _record(record) {
    std::memset(record, 0, sizeFor(maxEntries));
    storeUnaligned(record, kind);
    storeUnaligned(record + 4, static_cast<uint32_t>(sizeFor(maxEntries)));
    storeUnaligned(record + 8, firstResource);
    storeUnaligned(record + 12, secondResource);
    storeUnaligned(record + 16, uint32_t{0});
}

void SparseMappingRecordWriter::add(std::optional<bool> mapBit, uint64_t firstPage, uint64_t pageCount,
                                    uint64_t targetPage) {
    uint8_t* const entry = _record + kMappingRecordHeaderBytes + kMappingEntryBytes * _entries++;
    storeUnaligned(entry, uint32_t{mapBit.value_or(false)});
    storeUnaligned(entry + 4, static_cast<uint32_t>(firstPage));
    storeUnaligned(entry + 8, static_cast<uint32_t>(pageCount));
    storeUnaligned(entry + 12, static_cast<uint32_t>(targetPage));
}

void SparseMappingRecordWriter::addJoining(std::optional<bool> mapBit, uint64_t firstPage, uint64_t targetPage) {
    if (_entries > 0) {
        uint8_t* const last = _record + kMappingRecordHeaderBytes + kMappingEntryBytes * (_entries - 1);
        const auto count = loadUnaligned<uint32_t>(last + 8);
        if (loadUnaligned<uint32_t>(last) == uint32_t{mapBit.value_or(false)} &&
            loadUnaligned<uint32_t>(last + 4) + uint64_t{count} == firstPage &&
            loadUnaligned<uint32_t>(last + 12) + uint64_t{count} == targetPage) {
            storeUnaligned(last + 8, count + 1);
            return;
        }
    }
    add(mapBit, firstPage, 1, targetPage);
}

void SparseMappingRecordWriter::finish() { storeUnaligned(_record + 16, _entries); }

namespace {

// The pages of one layer of a level that a run of page tiles lies in. A level of whole page tiles gives each run as
// it is. In a packed level several tiles share a page: the page is named once, with the heap page (or the source page
// of a copy) of the first tile of the operation that lies in it.
class LayerPages {
public:
    // `tileByTile` for an operation with a packed level on either side.
    LayerPages(const SparseLevelPages& pages, uint64_t layer, bool tileByTile, SparseMappingRecordWriter& record)
        : _pages(pages), _layerBase(layer * pages.layerPages), _tileByTile(tileByTile), _record(record) {}

    // `firstPageOf(i)` is the page that the run's tile i takes.
    template <typename FirstPageOf>
    void add(std::optional<bool> mapBit, uint64_t count, uint64_t column, uint64_t row, FirstPageOf firstPageOf) {
        if (!_tileByTile) {
            const uint64_t page = _pages.pageOf(column, row);
            const auto pageCount = _pages.pagesFrom(page, count);
            if (pageCount) _record.add(mapBit, firstPageOf(0), *pageCount, _layerBase + page);
            return;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t page = _pages.pageOf(column + i, row);
            // The tiles of an operation are walked in the order of their pages.
            if (page >= _pages.levelEnd || (_named && page <= _lastNamed)) continue;
            _named = true;
            _lastNamed = page;
            _record.addJoining(mapBit, firstPageOf(i), _layerBase + page);
        }
    }

private:
    const SparseLevelPages& _pages;
    const uint64_t _layerBase;
    const bool _tileByTile;
    SparseMappingRecordWriter& _record;
    bool _named = false;
    uint64_t _lastNamed = 0;
};

}  // namespace

uint64_t maxUpdateEntries(const SparseLevelPages& pages, const SparsePageWindow& window) {
    if (window.x0 >= window.x1) return 0;
    return pages.layerCount() * pages.arrangement.across * pages.arrangement.down * window.rows() * window.columns();
}

bool heapPagesFitEntries(const SparseLevelPages& pages, const SparsePageWindow& window, uint64_t heapOffset) {
    const uint64_t pagesPerSparsePage = pages.arrangement.across * pages.arrangement.down;
    const uint64_t sparsePages = pages.layerCount() * window.rows() * window.columns();
    const uint64_t limit = (uint64_t{1} << 32) / pagesPerSparsePage;
    return sparsePages <= limit && heapOffset <= limit - sparsePages;
}

void writeUpdateEntries(const SparseLevelPages& pages, const SparsePageWindow& window, bool map, uint64_t heapOffset,
                        SparseMappingRecordWriter& record) {
    const uint64_t across = pages.arrangement.across, down = pages.arrangement.down;
    const uint64_t firstColumn = std::min(window.x0 * across, pages.rowLength);
    const uint64_t endColumn = std::min(window.x1 * across, pages.rowLength);
    const auto blockBits = static_cast<unsigned>(std::bit_width(across * window.columns() - 1));
    const auto rowBits = static_cast<unsigned>(std::bit_width(down - 1));
    const MortonSpace block = MortonSpace::columnFirst(blockBits, rowBits);
    uint64_t sparseRow = 0;
    for (uint64_t z = pages.firstLayer; z < pages.endLayer; ++z) {
        LayerPages layer(pages, z, pages.isPacked(), record);
        for (uint64_t y = window.y0; y < window.y1; ++y, ++sparseRow) {
            const uint64_t heapBase = (heapOffset + sparseRow * window.columns()) * (across * down);
            if (down == 1) {
                if (y < pages.tilesDown) {
                    layer.add(map, endColumn - firstColumn, firstColumn, y, [&](uint64_t i) { return heapBase + i; });
                }
                continue;
            }
            if (firstColumn >= endColumn) continue;
            const uint64_t endRow = std::min((y + 1) * down, pages.tilesDown);
            for (uint64_t row = y * down; row < endRow; ++row) {
                for (uint64_t x = firstColumn; x < endColumn; x += 2) {
                    const uint64_t inBlock =
                        block.index(static_cast<uint32_t>(x - firstColumn), static_cast<uint32_t>(row % down));
                    layer.add(map, std::min<uint64_t>(endColumn - x, 2), x, row,
                              [&](uint64_t i) { return heapBase + inBlock + i; });
                }
            }
        }
    }
}

uint64_t maxCopyEntries(const SparseLevelPages& source, const SparsePageWindow& sourceWindow,
                        const SparseLevelPages& destination) {
    if (sourceWindow.x0 >= sourceWindow.x1) return 0;
    const uint64_t rows = source.layerCount() * source.arrangement.down * sourceWindow.rows();
    // Where a side is packed, a row's run may break into a page for each of its tiles.
    if (!source.isPacked() && !destination.isPacked()) return rows;
    return rows * source.arrangement.across * sourceWindow.columns();
}

void writeCopyEntries(const SparseLevelPages& source, const SparsePageWindow& sourceWindow,
                      const SparseLevelPages& destination, const SparsePageWindow& destinationWindow,
                      SparseMappingRecordWriter& record) {
    const uint64_t across = source.arrangement.across, down = source.arrangement.down;
    // A row holds the level's page tiles, or the tail's pages, as a map of the level takes them.
    const auto columns = [across](const SparseLevelPages& pages, const SparsePageWindow& window) {
        return std::pair{std::min(window.x0 * across, pages.rowLength), std::min(window.x1 * across, pages.rowLength)};
    };
    const std::pair<uint64_t, uint64_t> sourceColumns = columns(source, sourceWindow);
    const std::pair<uint64_t, uint64_t> destinationColumns = columns(destination, destinationWindow);
    const uint64_t sourceFirst = sourceColumns.first, sourceEnd = sourceColumns.second;
    const uint64_t destinationFirst = destinationColumns.first, destinationEnd = destinationColumns.second;
    const uint64_t run = std::min(sourceEnd - sourceFirst, destinationEnd - destinationFirst);
    const bool packed = source.isPacked() || destination.isPacked();
    for (uint64_t zs = source.firstLayer, zd = destination.firstLayer;
         zs < source.endLayer && zd < destination.endLayer; ++zs, ++zd) {
        LayerPages layer(destination, zd, packed, record);
        for (uint64_t ys = sourceWindow.y0, yd = destinationWindow.y0;
             ys < sourceWindow.y1 && yd < destinationWindow.y1; ++ys, ++yd) {
            const uint64_t sourceEndRow = std::min((ys + 1) * down, source.tilesDown);
            const uint64_t destinationEndRow = std::min((yd + 1) * down, destination.tilesDown);
            for (uint64_t rs = ys * down, rd = yd * down; rs < sourceEndRow && rd < destinationEndRow; ++rs, ++rd) {
                const auto sourcePageOf = [&](uint64_t i) {
                    return zs * source.layerPages + source.pageOf(sourceFirst + i, rs);
                };
                if (!packed) {
                    const auto sourceCount = source.pagesFrom(source.pageOf(sourceFirst, rs), run);
                    if (sourceCount) layer.add(std::nullopt, *sourceCount, destinationFirst, rd, sourcePageOf);
                    continue;
                }
                // Each tile on its own, so that a destination page takes the source page of its first tile, and a
                // tile whose source page lies past the level takes none.
                for (uint64_t i = 0; i < run; ++i) {
                    if (source.pageOf(sourceFirst + i, rs) >= source.levelEnd) continue;
                    layer.add(std::nullopt, 1, destinationFirst + i, rd, [&](uint64_t) { return sourcePageOf(i); });
                }
            }
        }
    }
}

}  // namespace ZVK
