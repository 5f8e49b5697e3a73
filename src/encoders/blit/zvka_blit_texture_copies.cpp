// Copies of texels between textures, and between textures and the rows of a buffer, bit for bit through blit views
// of an integer format of the same storage.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_buffer_texture.h"
#include "encoders/blit/zvka_blit_ranges.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_texture.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using enum NVXTextureType;

// The combined depth-stencil formats, whose stencil plane a stencil view shows.
constexpr bool isCombinedDepthStencil(NVXPixelFormat format) {
    return format == NVXPixelFormat::Depth24Stencil8 || format == NVXPixelFormat::Depth32Stencil8;
}

const Texture& coreOf(const NVXTexture& texture) { return ZVKTexture::implOf(texture); }

// The first plane that a copy reaches on each side: a stencil view shows the stencil plane of a combined texture.
struct FirstPlanes {
    uint32_t destination, source;
};

FirstPlanes firstPlanesOf(const Texture& destination, const Texture& source) {
    return {isCombinedDepthStencil(destination.pixelFormat) && isStencilViewFormat(source.pixelFormat) ? 1u : 0u,
            isCombinedDepthStencil(source.pixelFormat) && isStencilViewFormat(destination.pixelFormat) ? 1u : 0u};
}

uint32_t absoluteLevel(const Texture& texture, uint32_t level) { return texture.firstLevel + level; }

// A tail copy names the image of a volume by its depth plane, where it names that of an array by its slice.
uint32_t tailImageOf(const Texture& texture, uint64_t slice, uint64_t z) {
    return static_cast<uint32_t>(texture.textureType == NVXTextureType::Type3D ? z : slice);
}

// The tail's program finds a sparse side's blocks through the entries of its mip tail; a level before the tail has no
// such entry, and the tail's first one would stand in for it.
bool tailReaches(const Texture& texture, uint32_t level) {
    return !texture.isSparse() || absoluteLevel(texture, level) >= texture.firstMipInTail(false);
}

// The tail's program is handed where each side's level starts, and no region: a copy that names a block other than a
// level's first, on either side, would read or write the first one in its place.
bool startsAtItsLevel(const Texture& texture, const NVXOrigin& origin) {
    return origin.x < texture.blockWidth && origin.y < texture.blockHeight;
}

// What a region copy's views must keep of the formats: the source is asked first.
BlitFormatAliasType regionAliasType(const Texture& source, uint32_t sourceLevel, const Texture& destination,
                                    uint32_t destinationLevel) {
    if (!source.hasCompressedLevels() && !destination.hasCompressedLevels()) return BlitFormatAliasType::AnyInteger;
    const auto lossyLevel = [](const Texture& texture, uint32_t level) {
        return levelHasMetadata(texture, level) && texture.compressionSettings.isLossy();
    };
    if (lossyLevel(source, sourceLevel) || lossyLevel(destination, destinationLevel))
        return BlitFormatAliasType::KeepsNumericKind;
    return BlitFormatAliasType::KeepsLayout;
}

BlitRegion regionInBlocks(const Texture& blocks, NVXSize size, NVXOrigin destination, NVXOrigin source) {
    const uint32_t width = blocks.blockWidth, height = blocks.blockHeight;
    return {static_cast<uint32_t>(divideRoundingUp<uint64_t>(size.width, width)),
            static_cast<uint32_t>(divideRoundingUp<uint64_t>(size.height, height)),
            static_cast<uint32_t>(destination.x / width),
            static_cast<uint32_t>(destination.y / height),
            static_cast<uint32_t>(source.x / width),
            static_cast<uint32_t>(source.y / height),
            0};
}

uint32_t depthCount(const Texture& texture, uint32_t level) {
    return Texture::sizeAtLevel(texture.depth, absoluteLevel(texture, level));
}

// One subresource of each side of a whole-subresource copy.
struct Iter {
    const Texture& texture;
    uint32_t plane, slice, level;

    uint32_t absolute() const { return absoluteLevel(texture, level); }
    uint64_t address(uint32_t z) const { return texture.getGPUVirtualAddress(slice, absolute(), z, plane); }
    bool usesMetadata() const { return levelHasMetadata(texture, level); }
    const Texture& metadataLayout() const { return texture.compressionMetadata->metadataPlanes[plane]; }
    uint64_t metadataAddress(uint32_t z) const {
        return texture.getMetadataGPUVirtualAddress(slice, absolute(), z, plane);
    }
    uint64_t metadataSize() const { return blitLevelBytes(metadataLayout(), absolute(), 0); }
};

struct MemRange {
    uint64_t start, end;
};

// Raw bytes, or, where `region` is not `kRaw`, the texel copy of a depth slice that must wait as raw bytes do.
// `size` bytes are written; `sourceSize` read, which for a texel copy is the source level's. A texel copy also reads
// and writes the metadata of the levels that have it; raw metadata moves in ranges of its own.
struct CopyRange {
    static constexpr uint32_t kRaw = UINT32_MAX;
    uint64_t destination, source, size;
    uint32_t region = kRaw;
    uint64_t sourceSize = 0;
    GPUVirtualAddressRange metadataWritten{}, metadataRead{};
};

// Appends, or extends the last range when the new one continues it.
void appendRange(std::vector<MemRange>& ranges, uint64_t start, uint64_t length) {
    if (!ranges.empty() && ranges.back().end == start) {
        ranges.back().end += length;
    } else {
        ranges.push_back({start, start + length});
    }
}

// Joins, in place, each range that the one before it continues.
template <class Range, class Join>
void joinInPlace(std::vector<Range>& sorted, Join&& tryJoin) {
    size_t kept = 0;
    for (const Range& range : sorted) {
        if (kept == 0 || !tryJoin(sorted[kept - 1], range)) sorted[kept++] = range;
    }
    sorted.resize(kept);
}

bool overlapsAny(const std::vector<MemRange>& sorted, uint64_t start, uint64_t end) {
    const auto first = std::partition_point(sorted.begin(), sorted.end(),
                                            [start](const MemRange& range) { return range.end <= start; });
    return first != sorted.end() && first->start < end;
}

// The order in which waiting pieces run, as indices into `runs` (sorted by destination, whose ranges do not overlap):
// a piece runs before every other piece that writes over its source. Among pieces free to run, the one first in the
// direction of the lowest piece goes; a shift of one sign is wholly ordered by that direction. Where pieces would
// each overwrite the other's source, no order reads both, and that direction decides.
std::vector<size_t> readBeforeWriteOrder(const std::vector<CopyRange>& runs, bool ascending) {
    const size_t count = runs.size();
    const auto place = [&](size_t index) { return ascending ? index : count - 1 - index; };
    // The metadata that texel copies write, by address: the levels' metadata ranges do not overlap either.
    std::vector<size_t> metadataWriters;
    for (size_t index = 0; index < count; ++index) {
        if (!runs[index].metadataWritten.empty()) metadataWriters.push_back(index);
    }
    std::ranges::sort(metadataWriters, {}, [&](size_t index) { return runs[index].metadataWritten.address; });
    std::vector<std::vector<size_t>> overwriters(count);
    std::vector<size_t> waitsFor(count, 0);
    const auto waitFor = [&](size_t reader, size_t writer) {
        if (writer == reader) return;
        overwriters[reader].push_back(writer);
        ++waitsFor[writer];
    };
    const auto findOverwriters = [&](size_t reader, uint64_t start, uint64_t end) {
        auto writer = std::partition_point(
            runs.begin(), runs.end(), [start](const CopyRange& run) { return run.destination + run.size <= start; });
        for (; writer != runs.end() && writer->destination < end; ++writer) {
            if (writer->size != 0) waitFor(reader, static_cast<size_t>(writer - runs.begin()));
        }
        auto metadata = std::ranges::partition_point(
            metadataWriters, [&](size_t index) { return runs[index].metadataWritten.end() <= start; });
        for (; metadata != metadataWriters.end() && runs[*metadata].metadataWritten.address < end; ++metadata)
            waitFor(reader, *metadata);
    };
    for (size_t reader = 0; reader < count; ++reader) {
        const CopyRange& run = runs[reader];
        findOverwriters(reader, run.source, run.source + run.sourceSize);
        if (!run.metadataRead.empty()) findOverwriters(reader, run.metadataRead.address, run.metadataRead.end());
    }
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;  // places in the direction
    for (size_t index = 0; index < count; ++index) {
        if (waitsFor[index] == 0) ready.push(place(index));
    }
    std::vector<bool> done(count, false);
    std::vector<size_t> order;
    order.reserve(count);
    size_t nextUndone = 0;  // a place in the direction
    while (order.size() < count) {
        size_t index;
        if (!ready.empty()) {
            index = place(ready.top());
            ready.pop();
            if (done[index]) continue;
        } else {
            while (done[place(nextUndone)]) ++nextUndone;
            index = place(nextUndone);
        }
        done[index] = true;
        order.push_back(index);
        for (size_t writer : overwriters[index]) {
            if (--waitsFor[writer] == 0 && !done[writer]) ready.push(place(writer));
        }
    }
    return order;
}

}  // namespace

// Region copies

void BlitBackEnd::copyTexturePlanes(TextureRegionCopy copy) {
    const Texture& destination = coreOf(copy.destination);
    const Texture& source = coreOf(copy.source);
    const uint32_t planes = std::min(destination.format->planeCount, source.format->planeCount);
    const FirstPlanes first = firstPlanesOf(destination, source);
    const TextureRegionCopy named = copy;
    for (uint32_t i = 0; i < planes; ++i) {
        copy.destinationPlane = first.destination + i;
        copy.sourcePlane = first.source + i;
        // Each side's plane takes its own part of the region; where the two differ the smaller size keeps both
        // inside their planes.
        const PlaneRegion to =
            planeRegion(*destination.format, copy.destinationPlane, named.destinationOrigin, named.size);
        const PlaneRegion from = planeRegion(*source.format, copy.sourcePlane, named.sourceOrigin, named.size);
        copy.destinationOrigin = to.origin;
        copy.sourceOrigin = from.origin;
        copy.size = {std::min(to.size.width, from.size.width), std::min(to.size.height, from.size.height),
                     named.size.depth};
        copyTextureToTextureImpl(copy);
    }
}

void BlitBackEnd::copyTextureToTextureImpl(const TextureRegionCopy& copy) {
    const Texture& destination = coreOf(copy.destination);
    const Texture& source = coreOf(copy.source);
    const BlitViewFormat view =
        viewFormat({.bytesPerElement = destination.format->planeBytesPerElement[copy.destinationPlane],
                    .sampleCount = destination.sampleCount,
                    .pixelFormat = rawValue(destination.pixelFormat),
                    .plane = copy.destinationPlane,
                    .aliasType = regionAliasType(source, copy.sourceLevel, destination, copy.destinationLevel)});

    NVXSize size = copy.size;
    clampSize(size, source.textureType);
    // A texture buffer's texels are raw memory that nothing bounds: a copy reaches only the texels of its row.
    if (source.isTextureBuffer()) {
        const uint64_t texel = uint64_t{source.format->planeBytesPerElement[copy.sourcePlane]} * source.sampleCount;
        NVXOrigin from = copy.sourceOrigin;
        if (!clipToTextureBufferRow(source, from, size)) return;
        const uint64_t rowBytes = size.width * texel;
        return copyBufferToTexture({copy.destination, copy.destinationSlice, copy.destinationLevel,
                                    copy.destinationOrigin, size, copy.source, from.x * texel, rowBytes, rowBytes});
    }
    clampSize(size, destination.textureType);
    if (destination.isTextureBuffer()) {
        const uint64_t texel =
            uint64_t{destination.format->planeBytesPerElement[copy.destinationPlane]} * destination.sampleCount;
        NVXOrigin to = copy.destinationOrigin;
        if (!clipToTextureBufferRow(destination, to, size)) return;
        const uint64_t rowBytes = size.width * texel;
        return copyTextureToBuffer({copy.source, copy.sourceSlice, copy.sourceLevel, copy.sourceOrigin, size,
                                    copy.destination, to.x * texel, rowBytes, rowBytes});
    }

    // Only the texels that both levels have are copied. Nothing else bounds the copy: a view's state words reach a
    // depth plane by its address, the blit programs take the region's blocks as given, and the ways below that take
    // no region copy the level's block whatever it names.
    NVXSize written = size, read = size;
    NVXOrigin to = copy.destinationOrigin, from = copy.sourceOrigin;
    clipToLevel(destination, copy.destinationPlane, copy.destinationLevel, to, written);
    clipToLevel(source, copy.sourcePlane, copy.sourceLevel, from, read);
    size = {std::min(written.width, read.width), std::min(written.height, read.height),
            std::min(written.depth, read.depth)};
    if (namesNoTexel(size)) return;

    if (source.blitTextureViewAllowed(copy.sourceLevel) && destination.blitTextureViewAllowed(copy.destinationLevel)) {
        const auto viewOf = [&](const Texture& texture, uint32_t slice, uint32_t level, uint32_t plane) {
            return Texture::createTextureViewForBlit(texture,
                                                     {.textureType = blitViewTypeOf(texture, view.sampleCount),
                                                      .pixelFormat = static_cast<NVXPixelFormat>(view.pixelFormat),
                                                      .slice = slice,
                                                      .level = level,
                                                      .plane = plane,
                                                      .sampleCount = view.sampleCount,
                                                      .colorSpaceConversion = source.colorSpaceConversion});
        };
        const Texture sourceView = viewOf(source, copy.sourceSlice, copy.sourceLevel, copy.sourcePlane);
        const Texture destinationView =
            viewOf(destination, copy.destinationSlice, copy.destinationLevel, copy.destinationPlane);
        BlitRegion region = regionInBlocks(destination, size, to, from);
        for (uint64_t i = 0; i < size.depth; ++i) {
            region.sourceSlice = static_cast<uint32_t>(from.z + i);
            copyViewStep(
                {copy.destination, destinationView, copy.source, sourceView, static_cast<uint32_t>(to.z + i), region});
        }
        return;
    }
    if (source.isSparse() || destination.isSparse()) {
        if (!tailReaches(source, copy.sourceLevel) || !tailReaches(destination, copy.destinationLevel)) {
            reportFailure(ZVK_HERE,
                          "a copy between a sparse level before its mip tail and a level that no view reaches has no "
                          "way to the sparse level's blocks; the copy is left out");
            return;
        }
        if (!startsAtItsLevel(destination, to) || !startsAtItsLevel(source, from)) {
            reportFailure(ZVK_HERE,
                          "a copy through a sparse mip tail reaches only the first block of each level, and this one "
                          "names another; the copy is left out");
            return;
        }
        return copySparseTail({copy.destination, destination, tailImageOf(destination, copy.destinationSlice, to.z),
                               absoluteLevel(destination, copy.destinationLevel), copy.source, source,
                               tailImageOf(source, copy.sourceSlice, from.z), absoluteLevel(source, copy.sourceLevel)});
    }
    // A level smaller than one block: one element each step. Its one block is the level; a level that a view reaches
    // on the other side is reached at the block that the copy names, through its view, with the lone block as the
    // bytes of one row. An element moved to or from the first block there would overwrite or read another block.
    const uint32_t elementBytes = source.format->planeBytesPerElement[copy.sourcePlane];
    const bool viewedDestination = destination.blitTextureViewAllowed(copy.destinationLevel);
    const bool viewedSource = source.blitTextureViewAllowed(copy.sourceLevel);
    for (uint64_t i = 0; i < size.depth; ++i) {
        const uint64_t target =
            destination.getGPUVirtualAddress(copy.destinationSlice, absoluteLevel(destination, copy.destinationLevel),
                                             uint32_t(to.z + i), copy.destinationPlane);
        const uint64_t element = source.getGPUVirtualAddress(copy.sourceSlice, absoluteLevel(source, copy.sourceLevel),
                                                             uint32_t(from.z + i), copy.sourcePlane);
        // The block named on a viewed side, and the lone block on the other as the bytes of its one row.
        const auto rowCopy = [&](NVXTexture& texture, uint32_t slice, uint32_t level, const NVXOrigin& origin,
                                 NVXResource& bytes, uint64_t address) {
            return BufferTextureCopy{texture,
                                     slice,
                                     level,
                                     {origin.x, origin.y, origin.z + i},
                                     {size.width, size.height, 1},
                                     bytes,
                                     address - gpuAddressOf(bytes),
                                     elementBytes,
                                     elementBytes};
        };
        if (viewedDestination && !startsAtItsLevel(destination, to)) {
            copyBufferToTexture(
                rowCopy(copy.destination, copy.destinationSlice, copy.destinationLevel, to, copy.source, element));
        } else if (viewedSource && !startsAtItsLevel(source, from)) {
            copyTextureToBuffer(
                rowCopy(copy.source, copy.sourceSlice, copy.sourceLevel, from, copy.destination, target));
        } else {
            copyBufferToBufferImpl(copy.destination, target, copy.source, element, elementBytes);
        }
    }
}

// Whole subresources

void BlitBackEnd::copyTextureToTexture(const WholeTextureCopy& copy) {
    const Texture& destination = coreOf(copy.destination);
    const Texture& source = coreOf(copy.source);
    const uint32_t planes = std::min(destination.format->planeCount, source.format->planeCount);
    const FirstPlanes first = firstPlanesOf(destination, source);
    const auto forEachSubresource = [&](auto&& visit) {
        for (uint32_t p = 0; p < planes; ++p) {
            for (uint32_t s = 0; s < copy.sliceCount; ++s) {
                for (uint32_t l = 0; l < copy.levelCount; ++l) {
                    visit(
                        Iter{destination, p + first.destination, copy.destinationSlice + s, copy.destinationLevel + l},
                        Iter{source, p + first.source, copy.sourceSlice + s, copy.sourceLevel + l});
                }
            }
        }
    };
    // Of a volume level, the depth slices that both sides have; the deeper one's others have nowhere to go.
    const auto commonDepth = [&](const Iter& to, const Iter& from) {
        return std::min(depthCount(destination, to.level), depthCount(source, from.level));
    };
    const auto regionCopy = [&](const Iter& to, const Iter& from, uint32_t z, uint64_t depth) {
        const BlockDimensions written = planeLevelSize(destination, to.plane, to.absolute());
        const BlockDimensions read = planeLevelSize(source, from.plane, from.absolute());
        const NVXSize size{std::min(written.width, read.width), std::min(written.height, read.height), depth};
        copyTextureToTextureImpl({copy.destination,
                                  to.plane,
                                  to.slice,
                                  to.level,
                                  {0, 0, z},
                                  copy.source,
                                  from.plane,
                                  from.slice,
                                  from.level,
                                  {0, 0, z},
                                  size});
    };

    if (source.isSparse() || destination.isSparse() || source.memoryOrder != destination.memoryOrder) {
        forEachSubresource([&](const Iter& to, const Iter& from) { regionCopy(to, from, 0, commonDepth(to, from)); });
        return;
    }

    // Only the pieces whose destination memory overlaps the source's move as raw bytes, after all region copies.
    size_t pieces = 0;
    for (uint32_t l = 0; l < copy.levelCount; ++l) pieces += depthCount(source, copy.sourceLevel + l);
    pieces *= size_t{planes} * copy.sliceCount;
    std::vector<MemRange> sources;
    sources.reserve(pieces * (source.compressionMetadata ? 2 : 1));
    forEachSubresource([&](const Iter&, const Iter& from) {
        const uint64_t length = blitLevelBytes(source, from.absolute(), from.plane);
        for (uint32_t z = 0; z < depthCount(source, from.level); ++z) appendRange(sources, from.address(z), length);
    });
    forEachSubresource([&](const Iter&, const Iter& from) {
        if (!from.usesMetadata()) return;
        for (uint32_t z = 0; z < depthCount(source, from.level); ++z)
            appendRange(sources, from.metadataAddress(z), from.metadataSize());
    });
    std::sort(sources.begin(), sources.end(), [](const MemRange& a, const MemRange& b) { return a.start < b.start; });
    joinInPlace(sources, [](MemRange& last, const MemRange& range) {
        if (last.end != range.start) return false;
        last.end = range.end;
        return true;
    });
    const std::vector<MemRange>& merged = sources;

    // Texel copies of depth slices whose memory overlaps the source's but whose levels differ in shape or in
    // compression: raw bytes of one level are no texels of the other. They wait, as raw ranges do, until every source
    // level is read.
    struct DeferredRegion {
        uint32_t toPlane, toSlice, toLevel, fromPlane, fromSlice, fromLevel, z;
    };
    std::vector<DeferredRegion> deferred;
    std::vector<CopyRange> records;
    records.reserve(pieces * (destination.compressionMetadata ? 2 : 1));
    forEachSubresource([&](const Iter& to, const Iter& from) {
        const uint64_t length = blitLevelBytes(source, from.absolute(), from.plane);
        const uint64_t destinationLength = blitLevelBytes(destination, to.absolute(), to.plane);
        const bool sameShape = destinationLength == length &&
                               destination.levelWidth(to.absolute()) == source.levelWidth(from.absolute()) &&
                               destination.levelHeight(to.absolute()) == source.levelHeight(from.absolute());
        for (uint32_t z = 0; z < commonDepth(to, from); ++z) {
            const uint64_t data = to.address(z);
            const bool metadata = to.usesMetadata();
            const bool overlaps =
                overlapsAny(merged, data, data + destinationLength) ||
                (metadata && overlapsAny(merged, to.metadataAddress(z), to.metadataAddress(z) + to.metadataSize()));
            if (!overlaps) {
                regionCopy(to, from, z, 1);
                continue;
            }
            // Where only one side is compressed, or the two keep different shares of their texels, the bytes of
            // one are no texels of the other either.
            const bool sameStoredForm = metadata == from.usesMetadata() &&
                                        (!metadata || destination.compressionSettings.footprintOfPlane(to.plane) ==
                                                          source.compressionSettings.footprintOfPlane(from.plane));
            if (!sameShape || !sameStoredForm) {
                CopyRange piece{data, from.address(z), destinationLength, static_cast<uint32_t>(deferred.size()),
                                length};
                if (metadata) piece.metadataWritten = {to.metadataAddress(z), to.metadataSize()};
                if (from.usesMetadata()) piece.metadataRead = {from.metadataAddress(z), from.metadataSize()};
                records.push_back(piece);
                deferred.push_back({to.plane, to.slice, to.level, from.plane, from.slice, from.level, z});
                continue;
            }
            records.push_back({data, from.address(z), length, CopyRange::kRaw, length});
            if (metadata) {
                records.push_back({to.metadataAddress(z), from.metadataAddress(z), to.metadataSize(), CopyRange::kRaw,
                                   to.metadataSize()});
            }
        }
    });
    if (records.empty()) return;
    std::sort(records.begin(), records.end(),
              [](const CopyRange& a, const CopyRange& b) { return a.destination < b.destination; });
    joinInPlace(records, [](CopyRange& last, const CopyRange& record) {
        if (last.region != CopyRange::kRaw || record.region != CopyRange::kRaw) return false;
        if (record.destination != last.destination + last.size || record.source != last.source + last.size)
            return false;
        last.size += record.size;
        last.sourceSize += record.sourceSize;
        return true;
    });
    const std::vector<CopyRange>& runs = records;
    const auto move = [&](const CopyRange& run) {
        if (run.region != CopyRange::kRaw) {
            const DeferredRegion& piece = deferred[run.region];
            orderOverlappingCopy();
            return regionCopy(Iter{destination, piece.toPlane, piece.toSlice, piece.toLevel},
                              Iter{source, piece.fromPlane, piece.fromSlice, piece.fromLevel}, piece.z, 1);
        }
        // A range onto itself moves no bytes, and so needs no order either.
        if (run.destination == run.source || run.size == 0) return;
        orderOverlappingCopy();
        copyBufferToBufferImpl(copy.destination, run.destination, copy.source, run.source, run.size);
    };
    for (size_t index : readBeforeWriteOrder(runs, runs.front().destination < runs.front().source)) move(runs[index]);
}

// Buffers and textures

uint32_t bufferCopyPlane(const TextureFormat& format, NVXBlitOption options, bool anyTwoPlaneFormat) {
    const bool reachable = format.planeCount >= 2 && (anyTwoPlaneFormat || format.hasDepth());
    return reachable && hasAny(options, NVXBlitOption::StencilFromDepthStencil) ? 1 : 0;
}

void BlitBackEnd::copyBufferToTexture(const BufferTextureCopy& copy) { copyBufferTexture(copy, true); }

void BlitBackEnd::copyTextureToBuffer(const BufferTextureCopy& copy) { copyBufferTexture(copy, false); }

void BlitBackEnd::copyBufferTextureRows(const BufferTextureCopy& copy, uint32_t blockHeight, bool toTexture) {
    const uint64_t lastRow = divideRoundingUp<uint64_t>(copy.size.height, blockHeight) - 1;
    // Rows past the end of the address space name no memory.
    const std::optional<uint64_t> lastRowOffset = checkedMultiply(lastRow, copy.bytesPerRow);
    if (!lastRowOffset || !checkedAdd(*lastRowOffset, copy.offset)) return;
    BufferTextureCopy row = copy;
    for (uint64_t r = 0; r <= lastRow; ++r) {
        row.origin.y = copy.origin.y + r * blockHeight;
        row.size.height = std::min<uint64_t>(blockHeight, copy.size.height - r * blockHeight);
        row.offset = copy.offset + r * copy.bytesPerRow;
        copyBufferTexture(row, toTexture);
    }
}

namespace {

// Whether the rows and images of a copy between a buffer and `depth` images of `width` x `height` elements of
// `elementBytes` lie within the buffer. One that would reach past it is left out, and reported as the application's
// misuse.
bool bufferHoldsRows(const BufferTextureCopy& copy, uint64_t width, uint64_t height, uint64_t depth,
                     uint64_t elementBytes) {
    const std::optional<uint64_t> row = checkedMultiply(width, elementBytes);
    const std::optional<uint64_t> rows =
        row && height > 1 ? checkedMultiply(height - 1, copy.bytesPerRow) : std::optional<uint64_t>(0);
    const std::optional<uint64_t> images = depth > 1 ? checkedMultiply(depth - 1, copy.bytesPerImage) : 0;
    const std::optional<uint64_t> first = row && rows ? checkedAdd(*rows, *row) : std::nullopt;
    const std::optional<uint64_t> all = first && images ? checkedAdd(*first, *images) : std::nullopt;
    if (all && rangeFits(copy.offset, *all, copy.bufferLength)) return true;
    NVXReportFailure(copy.call, copy.line,
                     "a copy between a buffer and a texture would reach past the end of its buffer; it is left out");
    return false;
}

}  // namespace

void BlitBackEnd::copyBufferTexture(const BufferTextureCopy& copy, bool toTexture) {
    const Texture& texture = coreOf(copy.texture);
    const TextureFormat& format = *texture.format;
    const uint32_t plane = bufferCopyPlane(format, copy.options, secondPlaneOfAnyFormat);
    const uint32_t bpp = format.planeBytesPerElement[plane];
    const uint64_t texel = uint64_t{bpp} * texture.sampleCount;

    const BlitFormatAliasType alias = levelViewAliasType(texture, copy.level);
    const BlitViewFormat view = viewFormat({.bytesPerElement = bpp,
                                            .sampleCount = texture.sampleCount,
                                            .pixelFormat = rawValue(texture.pixelFormat),
                                            .plane = plane,
                                            .aliasType = alias});

    NVXSize size = copy.size;
    clampSize(size, texture.textureType);
    const uint64_t bufferAddress = gpuAddressOf(copy.buffer) + copy.offset;
    if (texture.isTextureBuffer()) {
        NVXOrigin origin = copy.origin;
        if (!clipToTextureBufferRow(texture, origin, size)) return;
        if (!bufferHoldsRows(copy, size.width, 1, 1, texel)) return;
        const uint64_t texelAddress = gpuAddressOf(copy.texture) + origin.x * texel;
        if (toTexture)
            return copyBufferToBufferImpl(copy.texture, texelAddress, copy.buffer, bufferAddress, size.width * texel);
        return copyBufferToBufferImpl(copy.buffer, bufferAddress, copy.texture, texelAddress, size.width * texel);
    }

    // Only the texels that the level has are copied; the rows of the buffer keep their pitches.
    BufferTextureCopy clipped = copy;
    clipToLevel(texture, plane, copy.level, clipped.origin, size);
    clipped.size = size;
    if (namesNoTexel(size)) return;

    BufferTextureSetup setup{.copy = clipped,
                             .toTexture = toTexture,
                             .core = texture,
                             .plane = plane,
                             .bytesPerTexel = static_cast<uint32_t>(texel),
                             .view = view,
                             .viewElementBytes = viewElementBytes(view),
                             .size = size,
                             .region = {},
                             .bufferAddress = bufferAddress};
    setup.region = toTexture ? regionInBlocks(texture, size, clipped.origin, {})
                             : regionInBlocks(texture, size, {}, clipped.origin);
    if (!bufferHoldsRows(copy, setup.region.width, setup.region.height, size.depth, texel)) return;
    // The blit programs step from row to row by a pitch of 32 bits. One past them, cut, would take every row after
    // the first from another place in the buffer. A single row never steps by it (the image that a render blit lays
    // over the rows of a texture seen with its samples is shaped from the whole pitch), so such rows go one at a
    // time. So do rows that the legacy back end writes into a multisampled texture, or reads from one seen with its
    // samples, at a pitch of no whole number of view elements: its render blits and its vertex program step by whole
    // elements, where a compute blit out of a texel view steps by bytes. The mip tail's program copies a whole level,
    // which it cannot take row by row.
    const bool stepsByElements = toTexture ? texture.sampleCount > 1 : view.sampleCount > 1;
    const bool stepsByWholeElements =
        kind == Kind::ComputeShader || !stepsByElements || copy.bytesPerRow % setup.viewElementBytes == 0;
    if ((copy.bytesPerRow > UINT32_MAX || !stepsByWholeElements) && setup.region.height > 1) {
        if (texture.blitTextureViewAllowed(copy.level)) copyBufferTextureRows(clipped, texture.blockHeight, toTexture);
        return;
    }

    if (!texture.blitTextureViewAllowed(copy.level) && texture.isSparse()) {
        BufferTexture buffer(setup, {.width = 1, .height = 1, .rowPitch = copy.bytesPerRow});
        buffer.bind(bufferAddress);
        const uint32_t level = absoluteLevel(texture, copy.level);
        const uint32_t image = tailImageOf(texture, copy.slice, clipped.origin.z);
        if (toTexture) return copySparseTail({copy.texture, texture, image, level, copy.buffer, buffer.core(), 0, 0});
        return copySparseTail({copy.buffer, buffer.core(), 0, 0, copy.texture, texture, image, level});
    }

    if (!texture.blitTextureViewAllowed(copy.level)) {
        // One element each step.
        for (uint64_t z = 0; z < setup.size.depth; ++z) {
            const uint64_t texelAddress = texture.getGPUVirtualAddress(copy.slice, absoluteLevel(texture, copy.level),
                                                                       uint32_t(clipped.origin.z + z), plane);
            const uint64_t rowsAddress = bufferAddress + z * copy.bytesPerImage;
            if (toTexture) {
                copyBufferToBufferImpl(copy.texture, texelAddress, copy.buffer, rowsAddress, bpp);
            } else {
                copyBufferToBufferImpl(copy.buffer, rowsAddress, copy.texture, texelAddress, bpp);
            }
        }
        return;
    }

    const Texture blitView =
        Texture::createTextureViewForBlit(texture, {.textureType = blitViewTypeOf(texture, view.sampleCount),
                                                    .pixelFormat = static_cast<NVXPixelFormat>(view.pixelFormat),
                                                    .slice = copy.slice,
                                                    .level = copy.level,
                                                    .plane = plane,
                                                    .sampleCount = view.sampleCount});
    setup.blitView = &blitView;
    if (view.sampleCount > 1) return copyMultisampleBufferTexture(setup);
    for (uint32_t z = 0; z < setup.size.depth; ++z) copyBufferTextureStep(setup, z);
}

}  // namespace ZVK
