/*
 * Exercises texture objects through the calls that create them: from the device, a buffer, a heap,
 * a sparse heap or another texture. The checks go below the object: they read the image state
 * words back from the pool at the texture's slot, the 64-bit words of the creation record, and the
 * GPU addresses, and compare them with values worked out by hand. Other tests fill a parent and
 * read it through its views, or compare recorded signposts and telemetry counts. The fixture
 * helpers share the device's one state pool, so a texture has to stay alive while its slot is
 * read.
 */
#include <thread>

#include "base/events.h"
#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_signpost.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "kernel/allocation.h"
#include "kervo/device.h"
#include "kervo/heap.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture_telemetry.h"
#include "support/zvks_bytes.h"
#include "tests/resources/texture_fixture.h"

namespace ZVK::TextureTesting {
namespace {

using enum NVXPixelFormat;
using enum NVXResourceOptions;
using enum NVXTextureType;
using testing::_;
using testing::Each;
using testing::ElementsAre;

// In the sparse tests this usage decides the tier: with it a placement-sparse texture gets a
// residency map (Tier1), while the one made without it on the device gets a page table (Tier2).
constexpr auto kWritten = NVXTextureUsage::ShaderWrite;

// A sparse heap with no memory behind it, which only counts the textures that leave it. The two
// page resources abort, so a test that reaches them stops at once instead of going on with a
// made-up resource.
class PagelessHeap : public SparseTextureHeap {
public:
    // The counter is held by reference, so it has to outlive the heap.
    PagelessHeap(KervoNuvraDevice& device, int& removals) : _removals(removals) { attachToDevice(device); }

    void removeTexture(NVXTexture&) override { ++_removals; }
    KervoNuvraResource& sparsePagesResource() const override { std::abort(); }
    KervoNuvraResource& sparseQueueResource() const override { std::abort(); }
    uint64_t sparsePageQueueAddress() const override { return 0; }
    NVXHeapType type() const override { return NVXHeapType::Sparse; }
    NVXResourceOptions resourceOptions() const override { return {}; }
    uint64_t size() const override { return 0; }
    uint64_t usedSize() const override { return 0; }
    uint64_t currentAllocatedSize() const override { return 0; }
    uint64_t maxAvailableSizeWithAlignment(uint64_t) const override { return 0; }
    NVXPurgeableState setPurgeableState(NVXPurgeableState state) override { return state; }

private:
    int& _removals;
};

class TextureObject : public TextureFixture {
protected:
    Device& core() { return Device::of(device()); }
    static const KervoResourceRecord& recordOf(const Ref<NVXTexture>& texture) { return texture->kervoResource()._res; }
    // The record is read as bytes at a byte offset, hence the unaligned load.
    static uint64_t creationWord(const Ref<NVXTexture>& texture, size_t offset) {
        return loadUnaligned<uint64_t>(&recordOf(texture).info.allocation->creationRecord()[offset]);
    }

    ImageStateFields stateIn(uint64_t slot) {
        // The pool is indexed by 32 bits, while callers pass 64-bit resource IDs and indices, so
        // only the low half selects the slot.
        return core().statePools().imageStates.read<ImageStateFields>(low32(slot), kImageReadTable);
    }
    // The address sits in 36 bits from bit 2, in units of 16 bytes. An address of 0x10000 is thus
    // stored as 0x1000 << 2, and the shift, mask and multiplication bring it back. The low four
    // bits of an address cannot be represented.
    uint64_t addressIn(uint64_t slot) { return (stateIn(slot).memory >> 2 & lowBits(36)) * 16; }

    // What creation wrote into the first compression header of a small texture.
    uint8_t firstHeader(NVXResourceOptions options) {
        // The texture is a temporary that lives until the end of the full expression. The byte is
        // copied into the return value before the texture goes, so no pointer into its headers
        // gets out.
        return *coreOf(make({.width = 64, .height = 64, .resourceOptions = options}))
                    .compressionMetadata->metadataPlanes[0]
                    .cpuAddress;
    }

    Ref<KervoNuvraHeap> makeHeap(NVXHeapType type) {
        constexpr uint64_t kSize = 1 << 20;
        const auto heap = makeRef<KervoNuvraHeap>();
        // EXPECT rather than ASSERT, because a fatal assertion returns void and this helper
        // returns a heap.
        EXPECT_TRUE(
            heap->initWithDevice(core().object(), kSize, None, {KervoNewResourceData::linear(kSize)}, {.type = type}));
        return heap;
    }
};

TEST_F(TextureObject, ItsSlotDescribesItWhileThePoolGrows) {
    std::vector<Ref<NVXTexture>> textures;
    // All hundred textures are kept, so no slot is reused, and each has a width of its own, so
    // that a slot holding another texture's words shows up.
    for (uint64_t width = 1; width <= 100; ++width) textures.push_back(make({.width = width, .height = 70}));
    for (const auto& texture : textures) {
        // Width - 1 takes the low 14 bits of this field and height - 1 the next 14. For the last
        // texture that is 99 | 69 << 14 = 1130595.
        EXPECT_EQ(stateIn(texture->gpuResourceID()).shape >> 28 & lowBits(28), (texture->width() - 1) | 69u << 14);
        EXPECT_EQ(addressIn(texture->gpuResourceID()), recordOf(texture).mappedGPUAddress);
        EXPECT_EQ(recordOf(texture).kind, KervoResourceKind::Texture);
    }
}

TEST_F(TextureObject, OnlySmallUnprotectedTexturesShareAnAllocation) {
    const auto sharesAllocation = [&](const NVXTextureDescriptor& descriptor) {
        // Both textures are alive when their handles are compared, so equal handles mean one
        // shared allocation and not a handle used again after a release.
        const auto first = make(descriptor), second = make(descriptor);
        return coreOf(first).resourceHandle == coreOf(second).resourceHandle;
    };
    // At four bytes a pixel, 64 x 32 takes 8192 bytes and still shares; 64 x 64 below takes 16384
    // and gets an allocation to itself.
    EXPECT_TRUE(sharesAllocation({.width = 64, .height = 32, .usage = kWritten}));
    EXPECT_FALSE(sharesAllocation({.width = 64, .height = 64, .usage = kWritten}));
    // Everything but the protection is left at its default here, so the protection alone keeps the
    // two apart.
    EXPECT_FALSE(sharesAllocation({.protectionOptions = 1}));
    EXPECT_EQ(make({.resourceOptions = StorageModePrivate})->resourceOptions(), StorageModePrivate);
}

TEST_F(TextureObject, FailureLeavesNoSlotBehind) {
    // The texture dies at the end of this statement and gives its slot back. The last line expects
    // the same index again, which a slot kept by one of the failures in between would prevent.
    const uint64_t slot = make({})->resourceIndex();
    failAllocation(1);
    // The pixels alone need 262144 bytes, far more than the textures that share an allocation, so
    // creation has to ask for memory and meets the failure set up above.
    EXPECT_FALSE(make({.width = 256, .height = 256}));
    EXPECT_FALSE(make({.width = 0}));
    EXPECT_FALSE(make({.pixelFormat = ReservedVideo607}));
    // This failure concerns the slot itself: the index asked for lies outside what the pool can
    // give.
    EXPECT_FALSE(make({.resourceIndex = 1 << 30}));
    uint8_t bytes[128];
    EXPECT_FALSE(device().newTextureWithBytesNoCopy(bytes, sizeof bytes, {}, {}));
    EXPECT_EQ(make({})->resourceIndex(), slot);
}

TEST_F(TextureObject, TheKernelIsToldItsLayout) {
    // The fields that the depth texture has in common with other uncompressed ones. The 3 is
    // widened first because 3 << 31 does not fit in an int.
    const uint64_t common = 1 << 15 | 1 << 19 | uint64_t{3} << 31;
    const auto depth = make({.textureType = Type2DMultisample,
                             .pixelFormat = Depth32Stencil8,
                             .width = 64,
                             .height = 64,
                             .sampleCount = 4});
    // The format class is taken from the format table instead of being written out, so the
    // expected word follows the table if the class changes.
    const uint64_t formatClass = coreOf(depth).format->formatClass << 4;
    EXPECT_EQ(creationWord(depth, 88), common | formatClass | 2 << 1 | 1 << 7 | 3 << 8 | 1 << 23 | uint64_t{1} << 34);
    EXPECT_EQ(creationWord(depth, 96), 16384u);

    const auto cube = make(
        {.textureType = TypeCube, .pixelFormat = ASTC_8x5_Unorm, .width = 256, .height = 256, .mipmapLevelCount = 2});
    // Bits 4 to 6, where the format class goes, are masked out. The fields at bits 15 and 19 hold
    // the block size: 8 and 5 for ASTC_8x5, where the depth texture above has 1 and 1.
    EXPECT_EQ(creationWord(cube, 88) & ~0x70ull, 15 << 8 | 3 << 12 | 8 << 15 | 5 << 19 | 9 << 23 | uint64_t{3} << 31);
    EXPECT_EQ(creationWord(cube, 96), 0u);
}

TEST_F(TextureObject, WithoutACPUMappingTheHeadersAreLeftToTheGPU) {
    // 127 is what creation writes when the CPU can reach the headers. A 0 in the other two cases
    // shows that the CPU wrote nothing there, and private storage behaves like NoCPUMapping
    // without being told to.
    EXPECT_EQ(firstHeader(None), 127);
    EXPECT_EQ(firstHeader(NoCPUMapping), 0);
    EXPECT_EQ(firstHeader(StorageModePrivate), 0);
}

TEST_F(TextureObject, PrivateTexturesKeepTheirMappingWhereTheSwitchIsOff) {
    Platform::settings().preferences["CPUMappingForPrivateTexturesMode"] = 1;  // never take it away
    EXPECT_EQ(firstHeader(StorageModePrivate), 127);
    // The setting only stops private storage from implying the loss of the mapping; an explicit
    // NoCPUMapping still takes it away.
    EXPECT_EQ(firstHeader(StorageModePrivate | NoCPUMapping), 0);
}

TEST_F(TextureObject, HeapsTakeWhatTheSizeQuerySays) {
    const NVXTextureDescriptor descriptor{.textureType = Type2DArray, .width = 100, .height = 70, .arrayLength = 2};
    const auto [size, alignment] = device().heapTextureSizeAndAlignWithDescriptor(descriptor);
    const auto automatic = makeHeap(NVXHeapType::Automatic), placement = makeHeap(NVXHeapType::Placement);
    // The trailing pack lets one lambda call both forms of initWithHeap: without an offset the
    // heap picks the place, with one the caller does. A failed initialisation comes back as an
    // empty reference.
    const auto in = [](const Ref<KervoNuvraHeap>& heap, const NVXTextureDescriptor& wanted, auto... offset) {
        return ZVKTexture::make([&](ZVKTexture& texture) { return texture.initWithHeap(*heap, wanted, offset...); });
    };
    const auto placed = in(automatic, descriptor);
    // The heap was empty before and the texture is still held, so the used size is exactly what
    // this one texture took, and it must agree with the query.
    EXPECT_EQ(automatic->usedSize(), size);
    EXPECT_EQ(placed->heap(), automatic.get());
    EXPECT_EQ(alignment, 16384u);
    // Offset 16384 is a multiple of the alignment and is added to the heap's base address. The
    // next line asks for 8192, which is not a multiple, and is refused.
    EXPECT_EQ(in(placement, descriptor, alignment)->impl().gpuAddress, placement->resource()->gpuAddress() + alignment);
    EXPECT_FALSE(in(placement, descriptor, alignment / 2));
    // Each kind of heap takes only its own form: a placement heap needs an offset, and an
    // automatic heap refuses one even when it is 0.
    EXPECT_FALSE(in(placement, descriptor));
    EXPECT_FALSE(in(automatic, descriptor, uint64_t{0}));
    // A descriptor that cannot become a texture answers with size and alignment 0 instead of
    // failing in another way.
    EXPECT_EQ(device().heapTextureSizeAndAlignWithDescriptor({.width = 0}), NVXSizeAndAlign{});

    const NVXTextureDescriptor memoryless{.resourceOptions = StorageModeMemoryless};
    // The second texture is converted because the elements of a braced list in a range-for must
    // all have one type.
    for (const Ref<NVXTexture>& texture : {make(memoryless), Ref<NVXTexture>(in(automatic, memoryless))}) {
        // Neither texture has memory of its own to point at, so both show the same fixed address,
        // whether made by the device or in a heap.
        EXPECT_EQ(addressIn(texture->resourceIndex()), 0xEEEE0000u);
        EXPECT_FALSE(texture->newTextureViewWithPixelFormat(RGBA8Unorm));
    }
}

TEST_F(TextureObject, MustFitBehindItsOffsetInABuffer) {
    const auto buffer = device().newBufferWithLength(16384, {});
    const NVXTextureDescriptor descriptor{.width = 4, .height = 2};  // one pitch of 32, and 16 bytes
    // The last row needs only its own 16 bytes, so two rows take 32 + 16 = 48. Here just 32 bytes
    // are left behind the offset.
    EXPECT_FALSE(buffer->newTextureWithDescriptor(descriptor, 16384 - 32, 32));
    // UINT64_MAX - 15 is 2^64 - 16. Adding the 48 bytes wraps round to 32, which would look as if
    // it fitted; the pitch on the next line wraps in the same way, to 0.
    EXPECT_FALSE(buffer->newTextureWithDescriptor(descriptor, UINT64_MAX - 15, 32));
    EXPECT_FALSE(buffer->newTextureWithDescriptor(descriptor, 0, UINT64_MAX - 15));
    EXPECT_FALSE(buffer->newTextureWithDescriptor({.placementSparsePageSize = NVXSparsePageSize::Size16}, 0, 32));
    // Each of a cube's six faces needs its rows.
    EXPECT_FALSE(buffer->newTextureWithDescriptor({.textureType = NVXTextureType::TypeCube, .width = 4, .height = 4},
                                                  16384 - 16, 32));
    // None of the refused attempts may leave a trace in telemetry, so this is read before the
    // first success.
    EXPECT_FALSE(core().telemetry().usage().has(TelemetryFeature::BufferTexture));

    // 16384 - 48 is the last offset that fits. The texture between buffer and view is a temporary,
    // so after this statement the test holds only the view.
    const auto view =
        buffer->newTextureWithDescriptor(descriptor, 16384 - 48, 32)->newTextureViewWithPixelFormat(R32Uint);
    EXPECT_EQ(addressIn(view->resourceIndex()), buffer->gpuAddress() + 16384 - 48);
    // The parent in the record is the buffer that owns the memory, not the texture from which the
    // view was made.
    EXPECT_EQ(recordOf(view).parent, &buffer->kervoResource()._res);
    const ZVKATelemetryUsage used = core().telemetry().usage();
    EXPECT_TRUE(used.has(TelemetryFeature::BufferTexture) && used.has(TelemetryFeature::TextureViews) &&
                used.has(TelemetryFeature::PixelFormatCast));
}

// Linear memory holds one image: every depth slice of a volume in it would be its first, so that writing slice 2
// would overwrite slice 0, and no state word reads linear memory as a volume.
TEST_F(TextureObject, LinearMemoryHoldsNoVolumeOfSeveralSlices) {
    const auto buffer = device().newBufferWithLength(16384, {});
    EXPECT_FALSE(
        buffer->newTextureWithDescriptor({.textureType = Type3D, .width = 10, .height = 3, .depth = 4}, 0, 64));
    // The same volume with a depth of 1 is accepted, so it is the number of slices that is refused
    // above, not the type.
    EXPECT_TRUE(buffer->newTextureWithDescriptor({.textureType = Type3D, .width = 10, .height = 3, .depth = 1}, 0, 64));

    // A block-compressed volume keeps the GPU's own order in a buffer, but with rows its residency map is linear, and
    // so cannot be made deeper than one slice: without its map the texture is refused. Without rows its map is not
    // linear, and the volume is kept.
    const auto sparse = device().newBufferWithLength(1 << 20, StorageModePrivate, NVXSparsePageSize::Size16);
    const NVXTextureDescriptor volume{.textureType = Type3D,
                                      .pixelFormat = NVXPixelFormat::BC1_RGBA,
                                      .width = 64,
                                      .height = 64,
                                      .depth = 4,
                                      .usage = kWritten,
                                      .placementSparsePageSize = NVXSparsePageSize::Size16};
    // The two calls differ only in the row pitch, 256 here and 0 below, which isolates the pitch
    // as the reason for the refusal.
    EXPECT_FALSE(sparse->newTextureWithDescriptor(volume, 0, 256));
    const auto unrowed = sparse->newTextureWithDescriptor(volume, 0, 0);
    ASSERT_TRUE(unrowed);
    // The tier is asserted before the residency texture is dereferenced, since only this tier is
    // expected to have one.
    ASSERT_EQ(unrowed->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    EXPECT_TRUE(coreOf(unrowed).residencyTexture->valid);
}

// Rows of linear memory hold one sample of each pixel, and the hardware reads no samples there: a 4-sample 16 x 16
// texture of 2-byte pixels would get rows of 32 bytes and 512 bytes in all, where its samples need 2048.
TEST_F(TextureObject, LinearMemoryHoldsNoMultisampleTexture) {
    const auto buffer = device().newBufferWithLength(16384, {});
    const auto surface = SarvelCreate({.planes = {{16, 16, 4, 0, SarvelAddressFormat::Reference}}});
    // Each attempt runs with four samples and then with one. The single-sample pass shows that
    // nothing else in the descriptors causes the refusals.
    for (const uint64_t samples : {4u, 1u}) {
        SCOPED_TRACE(samples);
        const bool isSingle = samples == 1;
        NVXTextureDescriptor plain{
            .textureType = isSingle ? Type2D : Type2DMultisample, .width = 16, .height = 16, .sampleCount = samples};
        NVXTextureDescriptor video = plain;
        video.pixelFormat = YUY2_RGB;
        // No buffer is involved here: the video format alone is enough to rule out several
        // samples.
        EXPECT_EQ(bool(device().newTextureWithDescriptor(video)), isSingle);
        EXPECT_EQ(bool(buffer->newTextureWithDescriptor(plain, 0, 64)), isSingle);
        // With four samples the pitch is 256, and 16 rows give 4096 bytes, room for all 16 x 16 x
        // 4 samples of four bytes. It is refused all the same, so the rule does not depend on the
        // space.
        EXPECT_EQ(bool(buffer->newTextureWithDescriptor(plain, 0, 64 * samples)), isSingle);
        EXPECT_EQ(bool(device().newTextureWithDescriptor(plain, surface.get(), 0)), isSingle);
    }
    // Outside linear memory the same four-sample texture can be made.
    EXPECT_TRUE(device().newTextureWithDescriptor(
        {.textureType = Type2DMultisample, .width = 16, .height = 16, .sampleCount = 4}));
}

TEST_F(TextureObject, WrittenSparseTexturesHaveAResidencyMapAndOthersAPageTable) {
    NVXTextureDescriptor descriptor{.width = 512,
                                    .height = 256,
                                    .mipmapLevelCount = 10,
                                    .resourceOptions = StorageModePrivate,
                                    .placementSparsePageSize = NVXSparsePageSize::Size64};
    const auto paged = make(descriptor);
    EXPECT_EQ(paged->sparseTextureTier(), NVXTextureSparseTier::Tier2);
    // Level 0 takes 512 x 256 x 4 = 524288 bytes, or eight pages, and level 1 takes 131072, or
    // two. Level 2, at 128 x 64, needs only 32768, less than one page, so the tail starts there
    // and the small levels share a single page.
    EXPECT_EQ(paged->firstMipmapInTail(), 2u);
    EXPECT_EQ(paged->tailSize(), 65536u);
    EXPECT_THAT(std::span(coreOf(paged).cpuAddress, 2048), Each(0));

    descriptor.usage = kWritten;
    descriptor.compressionType = NVXTextureCompressionType::Lossy;
    const auto mapped = make(descriptor);
    EXPECT_EQ(mapped->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    // Nothing is masked off above bit 47, so this also checks that the higher bits are zero.
    EXPECT_EQ(creationWord(mapped, 88) >> 40, 0x66u);
    // The tile is given in pixels, rounded up to a power of two: 64 x 32 blocks of 4 x 4 pixels, and 32 x 32 blocks
    // of 5 x 4, 160 x 128 pixels.
    for (const NVXPixelFormat format : {BC1_RGBA, ASTC_5x4_Unorm}) {
        const auto blocks = make({.pixelFormat = format,
                                  .width = 1024,
                                  .height = 1024,
                                  .resourceOptions = StorageModePrivate,
                                  .usage = kWritten,
                                  .placementSparsePageSize = NVXSparsePageSize::Size16});
        ASSERT_EQ(blocks->sparseTextureTier(), NVXTextureSparseTier::Tier1);
        // Each hex digit is a power of two, the width in the low one: 256 x 128 gives 8 and 7. The
        // ASTC width of 160 rounds up to 256, so both formats end with the same value.
        EXPECT_EQ(creationWord(blocks, 88) >> 40 & 0xFF, 0x78u);
    }
    EXPECT_EQ(*recordOf(mapped).metadataAddress, 127);
    // The map has the slot after the texture's own. Its offset plus its size reaches the end of
    // the allocation, so the map lies last, behind the texture's data.
    const uint64_t map = addressIn(mapped->resourceIndex() + 1) - coreOf(mapped).gpuAddress;
    EXPECT_EQ(map + coreOf(mapped).residencyTexture->totalSize, mapped->allocatedSize());

    const auto buffer = device().newBufferWithLength(3 * 65536 - 5, StorageModePrivate, NVXSparsePageSize::Size64);
    const auto linear = buffer->newTextureWithDescriptor(
        {.width = 16, .height = 16, .placementSparsePageSize = NVXSparsePageSize::Size64}, 2 * 65536, 64);
    // The length of 196603 bytes rounds up to three pages, and the buffer's map follows them. Each
    // page has 16 bytes in the map, so a texture that starts two pages in finds its part 32 bytes
    // further on.
    EXPECT_EQ(addressIn(linear->resourceIndex() + 1), buffer->gpuAddress() + 3 * 65536 + 2 * 16);

    // Without rows of its own the texture is laid out as it would be alone, but its map is still the buffer's.
    const auto large = device().newBufferWithLength(1 << 20, StorageModePrivate, NVXSparsePageSize::Size16);
    const auto tiled = large->newTextureWithDescriptor(
        {.width = 64, .height = 64, .usage = kWritten, .placementSparsePageSize = NVXSparsePageSize::Size16}, 49152, 0);
    ASSERT_TRUE(tiled);
    ASSERT_EQ(tiled->sparseTextureTier(), NVXTextureSparseTier::Tier1);
    // The buffer is 1048576 bytes long and the texture starts at 49152, three pages of 16384 in,
    // so its part of the map is at 1048576 + 3 x 16 = 1048624.
    EXPECT_EQ(addressIn(tiled->resourceIndex() + 1), large->gpuAddress() + 1'048'624);
}

TEST_F(TextureObject, ASparseHeapMayGoBeforeItsTexturesAndTheirViews) {
    int removals = 0;
    core().setupDeferred();
    auto heap = makeRef<PagelessHeap>(core().object(), removals);
    const auto makeSparse = [&] {
        return ZVKTexture::make([&](ZVKTexture& texture) {
            return texture.initWithSparseHeap(*heap, {.width = 256, .height = 256}, 16384);
        });
    };
    // The result is dropped at once, so the texture dies here and has to tell the heap exactly
    // once.
    makeSparse();
    EXPECT_EQ(removals, 1);

    // The parent is a temporary too, but the view keeps it alive: parentTexture() is still used
    // after the heap has gone.
    const auto view = makeSparse()->newTextureViewWithDescriptor({});
    EXPECT_EQ(view->heap(), heap.get());
    // Textures do not keep a sparse heap alive. Once it has gone they must report no heap, and
    // when view and parent die at the end of the test there is none left to notify.
    heap.reset();
    EXPECT_EQ(view->heap(), nullptr);
    EXPECT_EQ(view->parentTexture()->heap(), nullptr);
}

TEST_F(TextureObject, SparseTilesFillAPage) {
    // 64 x 64 pixels of four bytes fill the 16384 bytes of a page. With a count of 2, as in the
    // next call, half the height is enough.
    EXPECT_EQ(device().sparseTileSizeWithTextureType(Type2D, RGBA8Unorm, 1), (NVXSize{64, 64, 1}));
    EXPECT_EQ(device().sparseTileSizeWithTextureType(Type3D, RGBA8Unorm, 2), (NVXSize{64, 32, 1}));
    // A block takes 16 bytes, so 65536 bytes hold 4096 blocks, or 64 x 64. At 6 x 5 pixels each
    // that makes 384 x 320.
    EXPECT_EQ(device().sparseTileSizeWithTextureType(Type2D, ASTC_6x5_Unorm, 1, NVXSparsePageSize::Size64),
              (NVXSize{384, 320, 1}));
    // A count of 0 does not fill a page: the answer is a single BC1 block.
    EXPECT_EQ(device().sparseTileSizeWithTextureType(Type2D, BC1_RGBA, 0), (NVXSize{4, 4, 1}));
}

TEST_F(TextureObject, ViewsReadTheirParentsBytes) {
    for (const auto usage : {NVXTextureUsage::ShaderRead, kWritten}) {
        // Three cubes make 18 faces, numbered 0 to 17, with levels 0 to 3. The image goes into
        // level 2 of face 13, the second face of the last cube.
        const auto parent = make({TypeCubeArray, RGBA8Unorm, 70, 70, 1, 4, 1, 3, {}, usage});
        const Image image = fill(parent, 2, 13);
        // Ranges are relative to the parent of each view. This one starts at level 1 and face 6,
        // so the filled image is its level 1, face 7. The view below starts there in turn, and 1 +
        // 1 = 2 and 6 + 7 = 13 lead back to the parent's image.
        const auto cubes = parent->newTextureViewWithPixelFormat(RGBA8Uint, TypeCubeArray, {1, 3}, {6, 12});
        const auto face = cubes->newTextureViewWithDescriptor(
            {.levels = {1, 1}, .slices = {7, 1}, .writeAccessPattern = NVXWriteAccessPattern{9}});
        EXPECT_EQ(coreOf(cubes).arrayLength, 2u);
        EXPECT_TRUE(read(cubes, 1, 7).bytes == image.bytes);
        EXPECT_TRUE(read(face).bytes == image.bytes);
        EXPECT_TRUE(read(parent->newTextureViewWithPixelFormat(RGBA8Sint), 2, 13).bytes == image.bytes);
        // The address moves with the face only; no level is passed, although the view starts at
        // level 2.
        EXPECT_EQ(addressIn(face->resourceIndex()), coreOf(parent).getGPUVirtualAddress(13));
        EXPECT_EQ(face->writeAccessPattern(), NVXWriteAccessPattern{9});
        // The view of a view names the first texture as its backing, not the view in between.
        EXPECT_EQ(&face->backingResource(), parent.get());

        // The levels end at 3, so a range starting at 4 is empty. The next view is refused because
        // its pixels take 16 bytes where the parent's take four.
        EXPECT_FALSE(parent->newTextureViewWithPixelFormat(RGBA8Unorm, Type2D, {4, 1}, {0, 1}));
        EXPECT_FALSE(parent->newTextureViewWithPixelFormat(RGBA32Float));
    }
}

TEST_F(TextureObject, StencilViewsShowTheSecondPlane) {
    const auto parent =
        make({.textureType = Type2DArray, .pixelFormat = Depth32Stencil8, .width = 40, .height = 40, .arrayLength = 3});
    const Image depth = fill(parent, 0, 1);
    const Image stencil = fill(parent->newTextureViewWithPixelFormat(StencilOfDepth32), 0, 1);
    // Depth is read again after the stencil fill, so a stencil view that wrote into the depth
    // plane would be noticed.
    EXPECT_TRUE(read(parent, 0, 1).bytes == depth.bytes);

    const auto layer = parent->newTextureViewWithPixelFormat(Depth32Stencil8, Type2D, {0, 1}, {1, 1});
    // The layer view starts at slice 1, so its stencil view has to keep that slice and move to the
    // second plane, which the last argument of the address check selects.
    const auto layerStencil = layer->newTextureViewWithPixelFormat(StencilOfDepth32);
    EXPECT_TRUE(read(layerStencil).bytes == stencil.bytes);
    EXPECT_EQ(addressIn(layerStencil->resourceIndex()), coreOf(parent).getGPUVirtualAddress(1, 0, 0, 1));
}

TEST_F(TextureObject, BlockViewsShowASTCBlocksAsPixels) {
    const auto parent = make({Type2DArray, ASTC_8x5_Unorm, 128, 80, 1, 3, 1, 2});
    const Image blocks = fill(parent, 1, 1);
    const auto view = parent->newCompressedTextureViewWithPixelFormat(RGBA32Uint, Type2D, 1, 1);
    // Level 1 of 128 x 80 is 64 x 40 pixels, which is 8 x 8 blocks of 8 x 5. Each 16-byte block
    // shows up as one RGBA32Uint pixel.
    EXPECT_EQ(std::pair(view->width(), view->height()), std::pair(uint64_t{8}, uint64_t{8}));
    EXPECT_TRUE(read(view).bytes == blocks.bytes);
    EXPECT_FALSE(parent->newCompressedTextureViewWithPixelFormat(RGBA32Float, Type2D, 0, 0));
    EXPECT_FALSE(parent->newCompressedTextureViewWithPixelFormat(RGBA32Uint, Type2DArray, 0, 0));
    // BC7 blocks take 16 bytes as well, so the refusal comes from the format and not from the
    // size.
    EXPECT_FALSE(make({.pixelFormat = BC7_RGBA})->newCompressedTextureViewWithPixelFormat(RGBA32Uint, Type2D, 0, 0));
}

TEST_F(TextureObject, ToolsHearOfCompleteTexturesOnly) {
    core().setupDeferred();
    Platform::startTracing();
    signpost_logging_enabled = true;
    // This texture was made but not initialised, and must not emit anything: the count of three
    // signposts below leaves no room for it.
    makeRef<ZVKTexture>()->emitResourceInfoTraceEvent();
    auto texture = make({.width = 128, .height = 64});
    // The address is copied now because the texture is gone when the events are compared. The size
    // word packs width - 1 and height - 1, 16 bits apart.
    const std::string address = std::to_string(coreOf(texture).gpuAddress), size = std::to_string(127 | 63 << 16);
    texture->setLabel("mine");
    texture->kervoResource().emitResourceInfoTraceEvent();
    texture.reset();
    // The flag is global, so it is cleared before the checks, where a failed ASSERT would leave
    // the test early.
    signpost_logging_enabled = false;

    const auto events = Platform::takeRecordedEvents();
    ASSERT_EQ(events.signposts.size(), 3u);
    EXPECT_EQ(events.signposts[0].name, "Nuvra Texture Resource");
    EXPECT_THAT(events.signposts[0].values, ElementsAre(_, "", size, _, _, _, "Create", address));
    EXPECT_THAT(events.signposts[1].values, ElementsAre(_, "mine", size, _, _, _, "Echo", address));
    EXPECT_THAT(events.signposts[2].values, ElementsAre(_, "mine", size, _, _, _, "Destroy", address));
    ASSERT_EQ(events.traceEvents.size(), 1u);
    EXPECT_EQ(events.traceEvents[0].code, 96u);
}

TEST_F(TextureObject, ReplayFromAnotherThreadSeesOnlyBoundTextures) {
    core().setupDeferred();
    Platform::startTracing();
    signpost_logging_enabled = true;
    std::atomic<bool> done = false;
    // The memory info is looked up on this thread and captured by reference, so the tool thread
    // only walks the list, over and over, until done is set.
    std::thread tool([&, &memory = core().object().memoryInfo()] {
        while (!done) memory.getAnnotationListAndEmitResourceInfo();
    });
    // Texture and view both die within each pass, so the other thread can come across them at any
    // stage of creation or destruction.
    for (int i = 0; i < 50; ++i) make({.width = 128, .height = 64})->newTextureViewWithPixelFormat(RGBA8Uint);
    done = true;
    // The thread is joined before the flag is cleared and the events are taken, so nothing is
    // still being recorded.
    tool.join();
    signpost_logging_enabled = false;

    for (const auto& signpost : Platform::takeRecordedEvents().signposts) {
        if (signpost.name == "Nuvra Texture Resource") {
            // Views have the parent's size, so one value fits every texture signpost. One emitted
            // before the size was set would differ.
            ASSERT_EQ(signpost.values[2], std::to_string(127 | 63 << 16));
        }
    }
}

TEST_F(TextureObject, TelemetryCountsFormatsAndCompression) {
    Platform::settings().mainBundle = {"/Applications/Game", "com.acme.game", {}};
    const ZVKATelemetry& telemetry = core().telemetry();
    ASSERT_TRUE(telemetry.isEnabled());
    make({.textureType = Type2DMultisample,
          .sampleCount = 4,
          .usage = NVXTextureUsage::RenderTarget,
          .allowGPUOptimizedContents = false});
    make({.pixelFormat = Depth16Unorm,
          .resourceOptions = StorageModePrivate,
          .placementSparsePageSize = NVXSparsePageSize::Size16});

    using enum TelemetryFeature;
    // TelemetryFeature is opened only after the two textures are made: it has a StorageModePrivate
    // too, which would hide the resource option of that name.
    const ZVKATelemetryUsage expected{TelemetryFeature::None,
                                      Texture2D,
                                      Texture2DMultisample,
                                      TextureDepthStencil,
                                      TextureUsageShaderRead,
                                      TextureUsageRenderTarget,
                                      DisableTextureCompression,
                                      TelemetryFeature::StorageModeShared,
                                      TelemetryFeature::StorageModePrivate};
    EXPECT_EQ(telemetry.usage().words, expected.words);
    std::vector<uint64_t> counts;
    for (uint8_t counter = 10; counter <= 17; ++counter) counts.push_back(telemetry.valueOf(TelemetryCount{counter}));
    // Position i stands for counter 10 + i, so 11, 12, 14 and 17 went up by one and the others
    // stayed at zero.
    EXPECT_THAT(counts, ElementsAre(0, 1, 1, 0, 1, 0, 0, 1));
    EXPECT_EQ(telemetry.valueOf(TelemetryTexture::Unorm8x4), 1u);
    EXPECT_EQ(telemetry.valueOf(TelemetryTexture::D16UN), 1u);
}

// Each class with the formats that it counts; the formats of no class count nothing.
TEST_F(TextureObject, TelemetryCountsEachFormatInItsClass) {
    Platform::settings().mainBundle = {"/Applications/Game", "com.acme.game", {}};
    ZVKATelemetry& telemetry = core().telemetry();
    ASSERT_TRUE(telemetry.isEnabled());
    // The formats are raw numbers. A class equal to kTelemetryTextures, one past the last, marks
    // the formats that are not counted.
    struct Counted {
        uint8_t formatClass;
        std::vector<uint32_t> formats;
    };
    // clang-format off
    const std::vector<Counted> classes = {
        {0, {1, 10, 11}}, {1, {30, 31}}, {3, {70, 71, 80, 81}}, {4, {12}}, {5, {32}}, {7, {72}}, {8, {13}}, {9, {33}},
        {11, {73}}, {12, {14}}, {13, {34}}, {15, {74}}, {16, {25}}, {17, {65}}, {19, {115}}, {20, {20}}, {21, {60}},
        {23, {110}}, {24, {22}}, {25, {62}}, {27, {112}}, {28, {23}}, {29, {63}}, {31, {113}}, {32, {24}}, {33, {64}},
        {35, {114}}, {36, {55}}, {37, {105}}, {39, {125}}, {40, {53}}, {41, {103}}, {43, {123}}, {44, {54}},
        {45, {104}}, {47, {124}}, {48, {40, 41, 42, 43}}, {49, {90, 91}}, {51, {93}}, {52, {92}}, {53, {252}},
        {54, {250}}, {55, {255, 260}}, {56, {253, 261, 262}}, {57, {160, 161, 164, 165}}, {58, {162, 163, 166, 167}},
        {59, {180, 181, 182, 183}}, {60, {170, 172, 174, 176, 178, 179}}, {61, {186, 204}}, {62, {187, 205}},
        {63, {188, 206}}, {64, {189, 207}}, {65, {190, 208}}, {66, {192, 210}}, {67, {193, 211}}, {68, {194, 212}},
        {69, {195, 213}}, {70, {196, 214}}, {71, {197, 215}}, {72, {198, 216}}, {73, {199, 217}}, {74, {200, 218}},
        {75, {130, 131}}, {76, {132, 133}}, {77, {134, 135}}, {78, {140, 141}}, {79, {142, 143}}, {80, {150, 151}},
        {81, {152, 153}}, {82, {240, 241}}, {83, {552, 553, 554, 555, 631, 632}}, {84, {643}}, {85, {645}},
        {86, {642}}, {87, {644}},
        {kTelemetryTextures, {0, 2, 100, 184, 191, 201, 219, 251, 654}},
    };
    // clang-format on
    const auto counts = [&] {
        std::vector<uint64_t> all;
        for (uint8_t c = 0; c < kTelemetryTextures; ++c) all.push_back(telemetry.valueOf(TelemetryTexture{c}));
        return all;
    };
    for (const auto& [formatClass, formats] : classes) {
        for (const uint32_t format : formats) {
            SCOPED_TRACE(format);
            // Counts add up over the whole test, so the expectation starts from the current ones.
            // Comparing the full list also catches a format that raises a second class.
            std::vector<uint64_t> expected = counts();
            if (formatClass < kTelemetryTextures) ++expected[formatClass];
            TextureParameters parameters;
            parameters.pixelFormat = NVXPixelFormat{format};
            // The recording function is called directly and no texture is made, so it does not
            // matter whether the device could create the format.
            recordNewTexture(telemetry, {.pixelFormat = NVXPixelFormat{format}}, parameters);
            EXPECT_EQ(counts(), expected);
        }
    }
}

// A cube view counts cubes; a flat view of the same faces counts faces, and starts at its first one.
TEST_F(TextureObject, CubeViewsCountCubesAndFlatViewsFaces) {
    const auto cubes = make({.textureType = TypeCubeArray, .width = 16, .height = 16, .arrayLength = 2});
    const auto view = cubes->newTextureViewWithPixelFormat(RGBA8Unorm, TypeCubeArray, {0, 1}, {0, 12});
    ASSERT_TRUE(view);
    // The range is given in faces: 12 of them make 12 / 6 = 2 cubes, in the object and in its core
    // alike.
    EXPECT_EQ(view->arrayLength(), 2u);
    EXPECT_EQ(coreOf(view).arrayLength, 2u);
    // Faces 7 to 11 are the last five of the twelve and do not begin at a cube, which a flat array
    // may do.
    const auto flat = cubes->newTextureViewWithPixelFormat(RGBA8Unorm, Type2DArray, {0, 1}, {7, 5});
    ASSERT_TRUE(flat);
    EXPECT_EQ(coreOf(flat).arrayLength, 5u);
    EXPECT_EQ(coreOf(flat).gpuAddress, coreOf(cubes).getGPUVirtualAddress(7));
}

}  // namespace
}  // namespace ZVK::TextureTesting
