// Copies of byte ranges that overlap, through a back end that keeps each dispatch and the barriers between them, and
// carries them out on host memory in any order that the barriers allow.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_buffer_texture.h"
#include "encoders/blit/zvka_blit_ranges.h"
#include "hardware/zvka_texture_format.h"
#include "kervo/resource.h"
#include "resources/zvka_texture.h"
#include "testing/device_fixture.h"

namespace {

using namespace ZVK;
using testing::ElementsAre;

// How a back end orders the dispatches of one copy.
enum class Ordering {
    Tracked,         // the classic back ends: a barrier before a dispatch whose ranges meet those since the last one
    BarrierEachCopy  // the fourth generation: nothing is tracked, each piece of an overlapping copy is followed by one
};

// The order in which dispatches between two barriers touch memory.
enum class RunOrder { AsEncoded, Reversed, AllReadsFirst };

// The bytes that the model of a texel copy between two levels moves: those of one depth slice of the smaller level.
uint64_t texelCopyBytes(const Texture& destination, uint32_t written, const Texture& source, uint32_t read) {
    return std::min(blitLevelBytes(destination, written, 0), blitLevelBytes(source, read, 0));
}
uint64_t texelCopyMetadataBytes(const Texture& destination, uint32_t written, const Texture& source, uint32_t read) {
    return std::min(blitLevelBytes(destination.compressionMetadata->metadataPlanes[0], written, 0),
                    blitLevelBytes(source.compressionMetadata->metadataPlanes[0], read, 0));
}

// Host memory behind the GPU addresses of two buffers: the one copied and the bounce buffer.
class MemoryBackEnd final : public BlitBackEnd {
public:
    struct Piece {
        uint64_t destination, source, length;
        bool operator==(const Piece&) const = default;
    };

    MemoryBackEnd(NVXResource& memory, NVXResource& bounce, Ordering ordering)
        : BlitBackEnd(Kind::Legacy), _bounce(bounce), _ordering(ordering) {
        add(memory, 1 << 20);
        add(bounce, BlitDispatchContext::kBounceBytes);
    }
    ~MemoryBackEnd() = default;

    uint8_t* at(uint64_t address) {
        auto region = std::prev(_regions.upper_bound(address));
        return region->second.data() + (address - region->first);
    }

    // Carries out the dispatches kept so far, each run of them between two barriers in `order`, and forgets them.
    void run(RunOrder order) {
        for (size_t begin = 0; begin < pieces.size();) {
            const auto barrier = std::ranges::find_if(barriers, [&](size_t at) { return at > begin; });
            const size_t end = barrier == barriers.end() ? pieces.size() : std::min(*barrier, pieces.size());
            std::vector<Piece> group(pieces.begin() + begin, pieces.begin() + end);
            if (order == RunOrder::Reversed) std::ranges::reverse(group);
            std::vector<std::vector<uint8_t>> read;
            for (const Piece& piece : group) {
                read.emplace_back(at(piece.source), at(piece.source) + piece.length);
                if (order != RunOrder::AllReadsFirst)
                    std::memcpy(at(piece.destination), read.back().data(), piece.length);
            }
            if (order == RunOrder::AllReadsFirst) {
                for (size_t i = 0; i < group.size(); ++i)
                    std::memcpy(at(group[i].destination), read[i].data(), group[i].length);
            }
            begin = end;
        }
        pieces.clear();
        barriers.clear();
        _tracker.clear();
    }

    std::vector<Piece> pieces;
    std::vector<size_t> barriers;  // each before the piece of this index
    // Steps of copies between a texture and rows of bytes, which move no bytes here.
    struct RowsStep {
        bool toTexture;
        BlitRegion region;
        uint64_t rows;
    };
    std::vector<RowsStep> steps;
    bool hasBounceBuffer = true;

    void addMemory(uint64_t address, uint64_t size) { _regions[address].resize(size); }

private:
    void add(NVXResource& resource, uint64_t size) {
        std::vector<uint8_t>& bytes = _regions[resource.kervoResource()._res.gpuAddress];
        bytes.resize(size);
    }
    void copyBytes(NVXResource&, uint64_t destination, NVXResource&, uint64_t source, uint64_t length) override {
        if (_ordering == Ordering::Tracked &&
            _tracker.checkDependentBlits({source, length}, {destination, length}, {}, {}))
            barriers.push_back(pieces.size());
        pieces.push_back({destination, source, length});
    }
    void orderOverlappingCopy() override {
        if (_ordering == Ordering::BarrierEachCopy) barriers.push_back(pieces.size());
    }
    NVXResource* bounceBuffer() override { return hasBounceBuffer ? &_bounce : nullptr; }
    BlitViewFormat viewFormat(const BlitViewFormatRequest& request) const override {
        return {request.pixelFormat, 0, request.sampleCount};
    }
    // A texel copy of a level's depth slice, as bytes: between levels of one shape it moves them as they are, and
    // between others it stands for a copy that reads the source level and writes the destination level, which is all
    // that the order of a copy's pieces needs.
    void copyViewStep(const ViewCopyStep& step) override {
        const Texture& source = ZVKTexture::implOf(step.source);
        const Texture& destination = ZVKTexture::implOf(step.destination);
        const BlitViewRanges to = blitViewRanges(step.destinationView, step.destinationSlice);
        const BlitViewRanges from = blitViewRanges(step.sourceView, step.region.sourceSlice);
        const uint32_t read = step.sourceView.firstLevel, written = step.destinationView.firstLevel;
        copyBytes(step.destination, to.data.address, step.source, from.data.address,
                  texelCopyBytes(destination, written, source, read));
        if (levelHasMetadata(source, read - source.firstLevel) &&
            levelHasMetadata(destination, written - destination.firstLevel)) {
            copyBytes(step.destination, to.metadata.address, step.source, from.metadata.address,
                      texelCopyMetadataBytes(destination, written, source, read));
        }
    }
    void copySparseTail(const SparseTailCopy&) override {}
    void copyBufferTextureStep(const BufferTextureSetup& setup, uint32_t index) override {
        steps.push_back({setup.toTexture, setup.region, setup.bufferAddress + index * setup.copy.bytesPerImage});
    }
    void copyMultisampleBufferTexture(const BufferTextureSetup&) override {}
    void fillTextureBuffer(const TextureFill&, uint64_t, uint64_t) override {}
    void fillPlainRectangle(const TextureFill&, const Texture&, const BlitRegion&, uint32_t,
                            const ElementPattern&) override {}
    void beginCompressedFill() override {}
    void fillBorderStrips(const TextureFill&, const CompressedFillGeometry&) override {}
    void clearMacroblocks(const TextureFill&, const CompressedFillGeometry&) override {}

    NVXResource& _bounce;
    const Ordering _ordering;
    BlitDependencyTracker _tracker;
    std::map<uint64_t, std::vector<uint8_t>> _regions;
};

class BufferCopy : public Testing::DeviceFixture {
protected:
    BufferCopy() : memory(device().newBufferWithLength(1 << 20, {})), bounce(device().newBufferWithLength(32768, {})) {
        useOrdering(Ordering::Tracked);
    }
    void useOrdering(Ordering ordering) {
        backEnd.emplace(*memory, *bounce, ordering);
        base = memory->gpuAddress();
        for (uint64_t i = 0; i < (1 << 20); ++i) *backEnd->at(base + i) = static_cast<uint8_t>(i * 7 + i / 251);
    }

    // Copies and checks the result against a move of the same bytes, however the dispatches between two barriers
    // are interleaved.
    void copyAndCheck(uint64_t destinationOffset, uint64_t sourceOffset, uint64_t length) {
        const std::vector<uint8_t> before(backEnd->at(base), backEnd->at(base) + (1 << 20));
        std::vector<uint8_t> expected = before;
        std::memmove(expected.data() + destinationOffset, expected.data() + sourceOffset, length);
        for (const RunOrder order : {RunOrder::AsEncoded, RunOrder::Reversed, RunOrder::AllReadsFirst}) {
            std::ranges::copy(before, backEnd->at(base));
            backEnd->copyBufferToBufferImpl(*memory, base + destinationOffset, *memory, base + sourceOffset, length);
            backEnd->run(order);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), backEnd->at(base)))
                << "destination +" << destinationOffset << ", source +" << sourceOffset << ", " << length
                << " bytes, order " << static_cast<int>(order);
        }
    }

    Ref<NVXBuffer> memory, bounce;
    std::optional<MemoryBackEnd> backEnd;
    uint64_t base = 0;
};

TEST_F(BufferCopy, OverlappingCopiesEndAsAMoveOfTheBytes) {
    struct Case {
        uint64_t destination, source, length;
    };
    const Case cases[] = {
        {24, 0, 100},       {0, 24, 100},       {100, 0, 90000},     {0, 100, 90000},
        {32767, 0, 100000}, {0, 32767, 100000}, {32768, 0, 100000},  {40008, 0, 200000},
        {0, 65539, 300000}, {65539, 0, 300000}, {3, 1, 50000},       {17, 33, 70001},
        {1000, 999, 1},     {8, 0, 15},         {5000, 5016, 40000}, {0, 0, 64},
    };
    for (const Ordering ordering : {Ordering::Tracked, Ordering::BarrierEachCopy}) {
        useOrdering(ordering);
        for (const Case& c : cases) copyAndCheck(c.destination, c.source, c.length);
    }
}

TEST_F(BufferCopy, DisjointRangesTakeOneDispatchWhateverTheirLength) {
    backEnd->copyBufferToBufferImpl(*memory, base + 100, *memory, base + 200, 100);  // they touch
    backEnd->copyBufferToBufferImpl(*memory, base + 7, *memory, base + 9000, 0);
    using Piece = MemoryBackEnd::Piece;
    EXPECT_THAT(backEnd->pieces, ElementsAre(Piece{base + 100, base + 200, 100}, Piece{base + 7, base + 9000, 0}));
}

TEST_F(BufferCopy, AnOverlapOntoItselfMovesNothing) {
    backEnd->copyBufferToBufferImpl(*memory, base + 64, *memory, base + 64, 4096);
    EXPECT_TRUE(backEnd->pieces.empty());
}

TEST_F(BufferCopy, CloseRangesGoThroughTheBounceBufferTailFirstWhenTheSourceIsBelow) {
    // 24 bytes apart, the destination on a 16-byte boundary: a tail of 4 bytes and a body of 96, each staged.
    const uint64_t source = base + 8, destination = base + 32;
    backEnd->copyBufferToBufferImpl(*memory, destination, *memory, source, 100);
    const uint64_t staging = bounce->gpuAddress();
    using Piece = MemoryBackEnd::Piece;
    EXPECT_THAT(backEnd->pieces, ElementsAre(Piece{staging, source + 96, 4}, Piece{destination + 96, staging, 4},
                                             Piece{staging, source, 96}, Piece{destination, staging, 96}));
}

TEST_F(BufferCopy, DistantRangesCopyDirectlyInPiecesAsLongAsTheDistanceAllows) {
    struct Case {
        uint64_t destination, source, length;
        std::vector<uint64_t> lengths;  // in the order of the dispatches
    };
    const Case cases[] = {
        // 32768 apart: no staging, pieces of 32768 from the top down.
        {32768, 0, 70000, {4464, 32768, 32768}},
        // 40008 apart: 8-byte alignment, pieces of 40000.
        {40008, 0, 90000, {10000, 40000, 40000}},
        // The source above by an odd distance: one forward run in pieces of 65536.
        {0, 65539, 140000, {65536, 65536, 8928}},
    };
    for (const Case& c : cases) {
        backEnd->pieces.clear();
        backEnd->copyBufferToBufferImpl(*memory, base + c.destination, *memory, base + c.source, c.length);
        std::vector<uint64_t> lengths;
        for (const MemoryBackEnd::Piece& piece : backEnd->pieces) {
            lengths.push_back(piece.length);
            EXPECT_EQ(piece.destination - base - c.destination, piece.source - base - c.source);
        }
        EXPECT_EQ(lengths, c.lengths) << "distance " << (int64_t(c.destination) - int64_t(c.source));
    }
}

TEST_F(BufferCopy, WithoutABounceBufferACloseCopyWritesNothing) {
    backEnd->hasBounceBuffer = false;
    backEnd->copyBufferToBufferImpl(*memory, base + 24, *memory, base, 100);
    EXPECT_TRUE(backEnd->pieces.empty());
}

}  // namespace

namespace {

// The stencil option chooses the second plane of a two-plane depth format; of a two-plane colour format only on the
// fourth generation's compute-shader back end. One plane has no other.
TEST(BufferCopyPlane, TheOptionsChooseTheSecondPlaneOfADepthFormatOrOfAnyWhereTheBackEndSaysSo) {
    using ZVK::TextureFormat;
    const struct {
        NVXPixelFormat format;
        NVXBlitOption options;
        bool anyTwoPlaneFormat;
        uint32_t plane;
    } rows[] = {
        {NVXPixelFormat::Depth32Stencil8, NVXBlitOption::StencilFromDepthStencil, false, 1},
        {NVXPixelFormat::Depth32Stencil8, NVXBlitOption::StencilFromDepthStencil, true, 1},
        {NVXPixelFormat::Depth32Stencil8, NVXBlitOption::None, false, 0},
        {NVXPixelFormat::YCbCr8_420_2Plane, NVXBlitOption::StencilFromDepthStencil, false, 0},
        {NVXPixelFormat::YCbCr8_420_2Plane, NVXBlitOption::StencilFromDepthStencil, true, 1},
        {NVXPixelFormat::YCbCr8_420_2Plane, NVXBlitOption::None, true, 0},
        {NVXPixelFormat::RGBA8Unorm, NVXBlitOption::StencilFromDepthStencil, true, 0},
    };
    for (const auto& row : rows) {
        const TextureFormat* format = ZVK::W9X::TextureFormatTable::chooseTextureFormat(row.format);
        ASSERT_TRUE(format);
        EXPECT_EQ(ZVK::bufferCopyPlane(*format, row.options, row.anyTwoPlaneFormat), row.plane)
            << rawValue(row.format) << " " << row.anyTwoPlaneFormat;
    }
}

}  // namespace

namespace {

using namespace ZVK;

// Keeps, for each copy between a buffer and a blit view, where its rows start in the buffer and the block region it
// names in the texture.
class RowsBackEnd final : public BlitBackEnd {
public:
    struct Step {
        uint64_t bufferAddress;
        BlitRegion region;
        bool operator==(const Step&) const = default;
    };
    RowsBackEnd() : BlitBackEnd(Kind::Legacy) {}
    ~RowsBackEnd() = default;

    std::vector<Step> steps;

private:
    void copyBytes(NVXResource&, uint64_t, NVXResource&, uint64_t, uint64_t) override {}
    NVXResource* bounceBuffer() override { return nullptr; }
    BlitViewFormat viewFormat(const BlitViewFormatRequest& request) const override {
        return getLegacyTextureViewFormat(request);
    }
    void copyViewStep(const ViewCopyStep&) override {}
    void copySparseTail(const SparseTailCopy&) override {}
    void copyBufferTextureStep(const BufferTextureSetup& setup, uint32_t) override { keep(setup); }
    void copyMultisampleBufferTexture(const BufferTextureSetup& setup) override { keep(setup); }
    void fillTextureBuffer(const TextureFill&, uint64_t, uint64_t) override {}
    void fillPlainRectangle(const TextureFill&, const Texture&, const BlitRegion&, uint32_t,
                            const ElementPattern&) override {}
    void beginCompressedFill() override {}
    void fillBorderStrips(const TextureFill&, const CompressedFillGeometry&) override {}
    void clearMacroblocks(const TextureFill&, const CompressedFillGeometry&) override {}

    void keep(const BufferTextureSetup& setup) { steps.push_back({setup.bufferAddress, setup.region}); }
};

class BufferTextureRows : public Testing::DeviceFixture {};

// Rows further apart than a pitch of 32 bits can step are copied one block row at a time: each from its own place in
// the buffer, into its own row of blocks of the texture, the last one short where the copy ends inside a block row.
TEST_F(BufferTextureRows, RowsPastA32BitPitchGoOneBlockRowAtATimeEachToItsOwnPlace) {
    constexpr uint64_t kPitch = (uint64_t{1} << 32) + 1024, kOffset = 16;
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(kPitch * 2 + 4096, {});
    ASSERT_TRUE(buffer);
    const uint64_t base = buffer->gpuAddress() + kOffset;
    const struct {
        NVXPixelFormat format;
        uint32_t samples;
        NVXOrigin origin;
        NVXSize size;
        std::vector<uint32_t> blockRows;  // of each copy, in order; the region is one block row high
        uint32_t width, x;                // in blocks
    } cases[] = {
        {NVXPixelFormat::RGBA8Unorm, 1, {4, 5, 0}, {8, 3, 1}, {5, 6, 7}, 8, 4},
        // Blocks of 4 x 4 texels: rows 4 to 13 lie in block rows 1, 2 and 3.
        {NVXPixelFormat::BC1_RGBA, 1, {8, 4, 0}, {8, 10, 1}, {1, 2, 3}, 2, 2},
        // Seen with its samples, through the render blits.
        {NVXPixelFormat::RGBA16Float, 4, {4, 1, 0}, {8, 2, 1}, {1, 2}, 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.format));
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(
            {.textureType = c.samples > 1 ? NVXTextureType::Type2DMultisample : NVXTextureType::Type2D,
             .pixelFormat = c.format,
             .width = 64,
             .height = 64,
             .sampleCount = c.samples});
        ASSERT_TRUE(texture);
        for (const bool toTexture : {true, false}) {
            SCOPED_TRACE(toTexture ? "to texture" : "to buffer");
            RowsBackEnd backEnd;
            const BufferTextureCopy copy{.texture = *texture,
                                         .slice = 0,
                                         .level = 0,
                                         .origin = c.origin,
                                         .size = c.size,
                                         .buffer = *buffer,
                                         .offset = kOffset,
                                         .bytesPerRow = kPitch,
                                         .bytesPerImage = 0};
            toTexture ? backEnd.copyBufferToTexture(copy) : backEnd.copyTextureToBuffer(copy);
            std::vector<RowsBackEnd::Step> expected;
            for (size_t r = 0; r < c.blockRows.size(); ++r) {
                BlitRegion region{.width = c.width, .height = 1};
                (toTexture ? region.destinationX : region.sourceX) = c.x;
                (toTexture ? region.destinationY : region.sourceY) = c.blockRows[r];
                expected.push_back({base + r * kPitch, region});
            }
            EXPECT_EQ(backEnd.steps, expected);
        }
    }
}

}  // namespace

// Whole-subresource copies between textures of one layout that lie in one heap and overlap: whatever order the
// dispatches between two barriers run in, every destination depth slice ends holding the bytes its source held before.
TEST_F(BufferCopy, WholeTextureCopiesBetweenOverlappingTexturesReadEachSourceByteBeforeItIsOverwritten) {
    struct Layout {
        const char* name;
        NVXTextureType type;
        uint64_t width, height, depth, levels, slices;
        NVXTextureCompressionType compression = NVXTextureCompressionType::Disabled;
    };
    const Layout layouts[] = {
        {"array", NVXTextureType::Type2DArray, 64, 64, 1, 4, 3},
        {"volume", NVXTextureType::Type3D, 32, 32, 8, 3, 1},
        {"compressed array", NVXTextureType::Type2DArray, 64, 64, 1, 4, 3, NVXTextureCompressionType::Lossless}};
    constexpr uint64_t kHeapBytes = 1 << 19;
    for (const Layout& layout : layouts) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = layout.type;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Uint;
        descriptor.width = layout.width;
        descriptor.height = layout.height;
        descriptor.depth = layout.depth;
        descriptor.mipmapLevelCount = layout.levels;
        descriptor.arrayLength = layout.slices;
        descriptor.compressionType = layout.compression;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        const NVXSizeAndAlign sized = device().heapTextureSizeAndAlignWithDescriptor(descriptor);
        const Ref<NVXHeap> heap = device().newHeapWithDescriptor({.type = NVXHeapType::Placement, .size = kHeapBytes});
        ASSERT_TRUE(heap);
        const Ref<NVXTexture> first = heap->newTextureWithDescriptor(descriptor, 0);
        ASSERT_TRUE(first);
        const Texture& a = ZVKTexture::implOf(*first);
        const uint64_t heapBase = a.getGPUVirtualAddress();
        // The levels copied of a compressed texture carry metadata too.
        if (layout.compression != NVXTextureCompressionType::Disabled) {
            ASSERT_GE(a.compressedLevelCount(), 3u);
        }
        // About thirty placements of the second texture across the first.
        const uint64_t step = sized.align * std::max<uint64_t>(1, sized.size / sized.align / 30);
        for (uint64_t offset = sized.align; offset < sized.size && offset + sized.size <= kHeapBytes; offset += step) {
            const Ref<NVXTexture> second = heap->newTextureWithDescriptor(descriptor, offset);
            ASSERT_TRUE(second);
            for (const Ordering ordering : {Ordering::Tracked, Ordering::BarrierEachCopy}) {
                useOrdering(ordering);
                backEnd->addMemory(heapBase, kHeapBytes);
                std::vector<uint8_t> before(kHeapBytes);
                for (uint64_t i = 0; i < kHeapBytes; ++i) before[i] = uint8_t(i * 13 + i / 509);
                for (const auto& [forward, shifted] :
                     {std::pair(true, false), std::pair(false, false), std::pair(true, true), std::pair(false, true)}) {
                    // Compressed levels of other extents, which a whole-subresource copy is not given, may each hold
                    // the other's source in data or metadata, or a piece its own: no order of pieces serves them.
                    if (shifted && layout.compression != NVXTextureCompressionType::Disabled) continue;
                    NVXTexture& to = forward ? *second : *first;
                    NVXTexture& from = forward ? *first : *second;
                    const uint32_t slices = layout.slices > 1 ? 2 : 1;
                    // Levels 1 on onto themselves, or levels 0 on onto the next ones, of another shape.
                    const uint32_t shift = shifted ? 1 : 0;
                    const WholeTextureCopy copy{to, slices - 1, 1,      from,
                                                0,  1 - shift,  slices, uint32_t(layout.levels - 1)};
                    std::vector<uint8_t> expected = before;
                    const Texture& t = ZVKTexture::implOf(to);
                    const Texture& f = ZVKTexture::implOf(from);
                    for (uint32_t s = 0; s < copy.sliceCount; ++s) {
                        for (uint32_t l = 0; l < copy.levelCount; ++l) {
                            const uint32_t read = copy.sourceLevel + l, written = copy.destinationLevel + l;
                            const uint32_t depth = Texture::sizeAtLevel(uint32_t(layout.depth), written);
                            for (uint32_t z = 0; z < depth; ++z) {
                                std::memcpy(
                                    expected.data() +
                                        (t.getGPUVirtualAddress(copy.destinationSlice + s, written, z) - heapBase),
                                    before.data() + (f.getGPUVirtualAddress(s, read, z) - heapBase),
                                    texelCopyBytes(t, written, f, read));
                                if (!levelHasMetadata(f, read) || !levelHasMetadata(t, written)) continue;
                                const uint64_t into =
                                    t.getMetadataGPUVirtualAddress(copy.destinationSlice + s, written, z, 0);
                                const uint64_t out = f.getMetadataGPUVirtualAddress(s, read, z, 0);
                                ASSERT_GE(into, heapBase);
                                ASSERT_LT(into, heapBase + kHeapBytes);
                                std::memcpy(expected.data() + (into - heapBase), before.data() + (out - heapBase),
                                            texelCopyMetadataBytes(t, written, f, read));
                            }
                        }
                    }
                    for (const RunOrder order : {RunOrder::AsEncoded, RunOrder::Reversed, RunOrder::AllReadsFirst}) {
                        std::ranges::copy(before, backEnd->at(heapBase));
                        backEnd->copyTextureToTexture(copy);
                        backEnd->run(order);
                        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), backEnd->at(heapBase)))
                            << layout.name << ", offset " << offset << (forward ? ", forward" : ", backward")
                            << (shifted ? ", onto the next levels" : "") << ", ordering " << int(ordering) << ", order "
                            << int(order);
                    }
                }
            }
        }
    }
}

// A level smaller than one block holds one block. A copy between it and a level that a view reaches meets the block
// that the copy names there, in the view's blocks, and only where that is the first block does it move the element
// itself; between two such levels the one block of each is the level.
TEST_F(BufferCopy, ALoneBlockLevelMeetsTheBlockThatACopyNamesInTheOtherLevel) {
    // Levels 7 and 8 of 2 x 2 and 1 x 1 texels, less than one 4 x 4 block, which no view reaches.
    const Ref<NVXTexture> blocks =
        device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::BC1_RGBA,
                                           .width = 256,
                                           .height = 256,
                                           .mipmapLevelCount = 9,
                                           .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(blocks);
    const Texture& core = ZVKTexture::implOf(*blocks);
    ASSERT_FALSE(core.blitTextureViewAllowed(7));
    ASSERT_TRUE(core.blitTextureViewAllowed(2));
    const uint64_t level2 = core.getGPUVirtualAddress(0, 2), lone = core.getGPUVirtualAddress(0, 7);
    using Piece = MemoryBackEnd::Piece;
    struct Case {
        const char* name;
        uint32_t destinationLevel;
        NVXOrigin destinationOrigin;
        uint32_t sourceLevel;
        NVXOrigin sourceOrigin;
        std::vector<Piece> pieces;
        // Of the one step through a view, if any: its direction and block origin.
        std::optional<bool> toTexture;
        uint32_t blockX = 0, blockY = 0;
    };
    const Case cases[] = {
        {"into block (4, 4)", 2, {16, 16, 0}, 7, {0, 0, 0}, {}, true, 4, 4},
        {"into block (3, 0)", 2, {12, 0, 0}, 7, {0, 0, 0}, {}, true, 3, 0},
        {"from block (4, 4)", 7, {0, 0, 0}, 2, {16, 16, 0}, {}, false, 4, 4},
        {"into the first block", 2, {0, 0, 0}, 7, {0, 0, 0}, {{level2, lone, 8}}},
        {"from the first block", 7, {0, 0, 0}, 2, {0, 0, 0}, {{lone, level2, 8}}},
        {"between two lone levels", 8, {0, 0, 0}, 7, {0, 0, 0}, {{core.getGPUVirtualAddress(0, 8), lone, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backEnd->pieces.clear();
        backEnd->steps.clear();
        backEnd->copyTextureToTextureImpl({*blocks,
                                           0,
                                           0,
                                           c.destinationLevel,
                                           c.destinationOrigin,
                                           *blocks,
                                           0,
                                           0,
                                           c.sourceLevel,
                                           c.sourceOrigin,
                                           {4, 4, 1}});
        EXPECT_EQ(backEnd->pieces, c.pieces);
        EXPECT_EQ(backEnd->steps.size(), c.toTexture ? 1u : 0u);
        if (!c.toTexture || backEnd->steps.size() != 1) continue;
        const MemoryBackEnd::RowsStep& step = backEnd->steps[0];
        EXPECT_EQ(step.toTexture, *c.toTexture);
        EXPECT_EQ(step.rows, lone);
        EXPECT_EQ(std::tuple(step.region.width, step.region.height), std::tuple(1u, 1u));
        const auto origin = step.toTexture ? std::tuple(step.region.destinationX, step.region.destinationY)
                                           : std::tuple(step.region.sourceX, step.region.sourceY);
        EXPECT_EQ(origin, std::tuple(c.blockX, c.blockY));
    }
}
