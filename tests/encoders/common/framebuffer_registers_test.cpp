/*
 * Checks the words that a framebuffer writes into a command's record, and the resources it lists,
 * by reading the record back at fixed byte offsets. Most of the first group follows depth and
 * stencil through whole and split passes, sparse planes, resolves and redirection into a buffer;
 * the second covers the blocks placed in the data buffers, the resource lists and the geometry for
 * the kernel. The order of calls matters: finalizeStoreActions changes what the last command
 * stores, and allocateDatabufferResources has to succeed before a record can carry the addresses
 * of the layer mask and the rate-map arguments.
 */
#include <nuvra/sarvel.h>

#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_rate_map.h"
#include "testing/surfaces.h"
#include "tests/encoders/common/framebuffer_fixture.h"

namespace {

using FramebufferRegisters = FramebufferFixture;
using FramebufferResources = FramebufferFixture;

// Offsets in the render record. Those in the common part are 688 less in a fast render record.
constexpr size_t kFragmentPart = 688;
constexpr size_t kLayerMask = 928, kControl = 936, kSparseControl = 944, kSparseDefaults = 952, kDimensions = 960;
constexpr size_t kDepthLoad = 968, kDepthStore = 1008, kStencilLoad = 1048, kStencilStore = 1088;
constexpr size_t kStencilClear = 1564, kIsPartOfPass = 1579, kMemoryAccess = 1588;
constexpr size_t kPartialReload = 1920, kClears = 1968, kResolves = 1969, kHasWork = 2040;
// From a load or store base.
constexpr size_t kLevelOffset = 8, kStride = 16, kMetadata = 24;

constexpr uint64_t kLoadDepth = 1 << 15, kStoreDepth = 1 << 19, kLoadStencil = 1 << 14, kStoreStencil = 1 << 18;
// A command's depth and stencil access. Tests narrow it to 0x2 or 0x3 for depth and to 0x4 for
// stencil alone, where the depth load address then stays 0.
constexpr uint16_t kAllAccess = 0xF;
constexpr PlaceInPass kWhole{true, true}, kFirst{true, false}, kMiddle{false, false}, kLast{false, true};

uint64_t word(const ZVKRenderCommandRec& record, size_t offset) { return fieldAt<uint64_t>(record, offset); }
// Takes the same offsets as for the full record, so kControl, 936, is read at byte 248. An offset
// below 688 has no place here: the unsigned subtraction would wrap.
uint64_t word(const ZVK3DCommandCommonRec& record, size_t offset) {
    return fieldAt<uint64_t>(record, offset - kFragmentPart);
}

// For compressed textures: the metadata pointer is followed without a check. In a format with
// depth and stencil, plane 1 is the stencil's.
uint64_t metadataOf(const Ref<NVXTexture>& texture, unsigned plane = 0) {
    return ZVKTexture::implOf(*texture).compressionMetadata->metadataPlanes[plane].gpuAddress;
}

TEST_F(FramebufferRegisters, WithoutDepthAndStencilOnlyThePageSizesAreSet) {
    attach(color, target(Format::RGBA8Unorm), Load::DontCare, Store::Store);
    const auto framebuffer = build();
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, kAllAccess);
    // The 24 words run from byte 936 to 1127, through the end of the stencil store group. The
    // second, the sparse control, holds a value even without depth and stencil, and the rest have
    // to be 0.
    EXPECT_EQ((fieldAt<std::array<uint64_t, 24>>(record, kControl)), (std::array<uint64_t, 24>{0, 0x04040404}));
    // The low byte is the clear value, 0 here. The bits above it depend on the command: 0x100 for
    // the whole pass with full access, 0x300 for the last command without access.
    EXPECT_EQ(fieldAt<uint32_t>(record, kStencilClear), 0x100);
    EXPECT_EQ(fieldAt<uint32_t>(recordOf(*framebuffer, kLast, 0), kStencilClear), 0x300);
    EXPECT_EQ(fieldAt<uint8_t>(record, kHasWork), 0);
}

TEST_F(FramebufferRegisters, AddressALevelOfALayeredTexture) {
    NVXTextureDescriptor layered = uncompressed(target(Format::Depth16Unorm, 1, 4));
    // Level 2 of 1000 by 600 is 250 by 150, and the dimensions word holds each less one: 249 in
    // the low bits and 149 from bit 15.
    layered.width = 1000, layered.height = 600, layered.mipmapLevelCount = 3;
    attach(depth, layered, Load::Load, Store::Store);
    depth.level = 2, depth.slice = 1;
    const auto framebuffer = build();
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, kAllAccess);

    const Texture& texture = ZVKTexture::implOf(*depth.texture);
    // Measured from the texture's start to the address of slice 1, so that padding between layers
    // counts and no layout is assumed here.
    const uint64_t layerBytes = texture.getGPUVirtualAddress(1) - texture.gpuAddress;
    EXPECT_EQ(word(record, kControl), 1 << 26 | kLoadDepth | kStoreDepth);
    EXPECT_EQ(word(record, kDimensions), 249 | 149 << 15);
    for (size_t surface : {kDepthLoad, kDepthStore}) {
        EXPECT_EQ(word(record, surface), texture.getGPUVirtualAddress(1, 2));
        // The stride is counted in units, less one, from bit 14. With bit 0 set the unit is 16,384
        // bytes; in the two direct calls below, without it, 128 bytes: 16,256 / 128 = 127 gives
        // 126, and less than one unit gives 0.
        EXPECT_EQ(word(record, surface + kStride), (layerBytes / 16384 - 1) << 14 | 1);
    }
    EXPECT_EQ(fieldAt<uint32_t>(record, kMemoryAccess), 2);
    EXPECT_TRUE(framebuffer->isDepthOnly());
    EXPECT_EQ(DepthStencilSurface::layerStrideWord(16256), 126 << 14);
    EXPECT_EQ(DepthStencilSurface::layerStrideWord(127), 0);
}

// A shared surface places each of its slices itself: a layered pass over an array on it steps by the surface's
// spacing of data and of headers, which in compressed tiles no layer size of the array counts.
TEST_F(FramebufferRegisters, LayersOfAnArrayOnASurfaceAreTheSurfacesSlices) {
    constexpr uint64_t kSide = 64;
    for (const Testing::SurfaceLayout& layout : Testing::kLayoutsThatPlaceTheirSlices) {
        SCOPED_TRACE(Testing::describe(layout));
        const auto sarvel =
            Testing::squareSurface({NVXPixelFormat::Depth16Unorm, 2, 1, 16}, kSide, layout, /*slices=*/3);
        NVXTextureDescriptor descriptor = target(Format::Depth16Unorm, 1, 2);
        descriptor.width = descriptor.height = kSide;
        // The array begins at the surface's slice 1 and has two layers, hence a surface of three
        // slices. Counting from the surface's start by mistake would show in the base address
        // below.
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor, sarvel.get(), 0, 1);
        ASSERT_TRUE(texture);
        // The array's slice 1, attached, is the surface's slice 2.
        const auto spacing = [&](Testing::SurfaceRegion region) {
            return Testing::gpuAddressOfSurfaceRegion(*texture, *sarvel, 2, region) -
                   Testing::gpuAddressOfSurfaceRegion(*texture, *sarvel, 1, region);
        };
        const DepthStencilSurface surface = AttachmentImage::of(*texture, 1, 0, 0).depthStencilSurface(kDepthPlane);
        EXPECT_EQ(surface.base, Testing::gpuAddressOfSurfaceRegion(*texture, *sarvel, 2));
        EXPECT_EQ(surface.layerStride, DepthStencilSurface::layerStrideWord(
                                           spacing(SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane)));
        if (layout.isCompressed) {
            EXPECT_EQ(surface.metadataStride, DepthStencilSurface::metadataStrideWord(spacing(
                                                  SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane)));
        }
    }
}

TEST_F(FramebufferRegisters, OnlyTheEndsOfASplitPassSkipLoadsAndStores) {
    // Depth is cleared at the start and dropped at the end, while stencil is loaded and stored. A
    // split therefore changes the depth bits alone: what the pass itself would not load or store
    // still has to survive from one command to the next.
    attach(depth, target(Format::Depth32Stencil8), Load::Clear, Store::DontCare);
    stencil.texture = depth.texture;
    stencil.loadAction = Load::Load, stencil.storeAction = Store::Store, stencil.clearStencil = 0x1AB;
    const auto framebuffer = build();
    constexpr uint64_t kCompressed = 0x154, kStencil = kLoadStencil | kStoreStencil;
    EXPECT_EQ(framebuffer->initialDepthStencilAccess(), 2);

    // For each place, the depth bits and whether the command clears. The first command clears and
    // stores for the next, a middle one loads and stores, and the last one loads and drops; a
    // whole pass needs neither bit.
    const std::tuple<PlaceInPass, uint64_t, int> commands[] = {
        {kWhole, 0, 1}, {kFirst, kStoreDepth, 1}, {kMiddle, kLoadDepth | kStoreDepth, 0}, {kLast, kLoadDepth, 0}};
    for (const auto& [place, depthBits, clears] : commands) {
        const ZVKRenderCommandRec record = recordOf(*framebuffer, place, kAllAccess);
        EXPECT_EQ(word(record, kControl), kCompressed | kStencil | depthBits);
        EXPECT_EQ(fieldAt<uint8_t>(record, kClears), clears);
        EXPECT_EQ(fieldAt<uint8_t>(record, kHasWork), place.isFirst && !place.isLast);
        EXPECT_EQ(fieldAt<uint8_t>(record, kIsPartOfPass), !place.isFirst || !place.isLast);
        // The clear value keeps its low byte: 0x1AB gives 0xAB, beneath the bits 0x300.
        EXPECT_EQ(fieldAt<uint32_t>(record, kStencilClear), 0x3AB);
    }

    // Access 0x4 reaches stencil alone. The depth load address stays 0, and so do the first two
    // words of the partial reload, those of depth; the stencil plane and its metadata fill the
    // next two.
    const ZVKRenderCommandRec stencilOnly = recordOf(*framebuffer, kMiddle, 0x4);
    const uint64_t stencilPlane = ZVKTexture::implOf(*depth.texture).getGPUVirtualAddress(0, 0, 0, 1);
    EXPECT_EQ(word(stencilOnly, kDepthLoad), 0);
    EXPECT_EQ(word(stencilOnly, kDepthStore + kMetadata), metadataOf(depth.texture));
    EXPECT_EQ(word(stencilOnly, kStencilLoad), stencilPlane);
    EXPECT_THAT((fieldAt<std::array<uint64_t, 6>>(stencilOnly, kPartialReload)),
                ElementsAre(0, 0, stencilPlane, metadataOf(depth.texture, 1), 0, 0));
}

TEST_F(FramebufferRegisters, ASparsePlaneIsAddressedFromLevelZero) {
    NVXTextureDescriptor sparse = uncompressed(target(Format::Depth32Float));
    sparse.width = sparse.height = 1024, sparse.mipmapLevelCount = 2;
    sparse.placementSparsePageSize = NVXSparsePageSize::Size64;
    sparse.sparseSurfaceDefaultValue = NVXSparseSurfaceDefaultValue::OpaqueBlack;
    attach(depth, sparse, Load::Clear, Store::Store);
    depth.level = 1;
    const auto framebuffer = build();
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kFirst, 0x2);
    const uint32_t pageSize = ZVKTexture::implOf(*depth.texture).sparsePageSize;

    EXPECT_EQ(word(record, kControl), 0x22 | kLoadDepth | kStoreDepth);
    EXPECT_EQ(word(record, kSparseControl), pageSize == 65536 ? 0x04090479 : 0x04050475);
    EXPECT_EQ(word(record, kSparseDefaults), 0x3F800000);
    // The base is the texture's start although level 1 is attached; the level's place goes into a
    // field of its own. Level 0 takes 1024 x 1024 pixels of 4 bytes, so the offset is 4,194,304.
    EXPECT_EQ(word(record, kDepthStore), addressOf(depth.texture));
    EXPECT_EQ(word(record, kDepthStore + kLevelOffset), 1024 * 1024 * 4);
    EXPECT_EQ(word(recordOf(*framebuffer, kLast, 0x2), kControl), 0x22 | kStoreDepth);
}

TEST_F(FramebufferRegisters, AResolveWithoutAStoreIsTheCommandsOwnStore) {
    attach(depth, target(Format::Depth32Float, 4), Load::Load, Store::MultisampleResolve,
           uncompressed(target(Format::Depth32Float)));
    depth.depthResolveFilter = NVXMultisampleDepthResolveFilter::Min;
    const auto framebuffer = build();
    // While more commands are to follow, the samples themselves have to be kept, so the first of
    // several commands stores into the multisampled texture and not into the resolve target.
    EXPECT_EQ(word(recordOf(*framebuffer, kFirst, 0x3), kDepthStore), addressOf(depth.texture));

    framebuffer->finalizeStoreActions();
    // With its stores final, the last command resolves as it stores. At access 0 it touches no
    // depth itself, yet it still has to load and store it, or the resolve would not happen.
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, 0);
    EXPECT_FALSE(framebuffer->needsResolveCommand());
    // The filter codes lie in bits 56 and 57 for stencil and in 58 and 59 for depth; Min is code
    // 2, hence 2 << 58.
    EXPECT_EQ(word(record, kControl), uint64_t{2} << 58 | kLoadDepth | kStoreDepth | 0x4);
    EXPECT_EQ(word(record, kDepthLoad), addressOf(depth.texture));
    EXPECT_EQ(word(record, kDepthStore), addressOf(depth.resolveTexture));
    EXPECT_EQ(word(record, kDepthStore + kMetadata), 0);
    EXPECT_EQ(fieldAt<uint8_t>(record, kResolves), 1);
    EXPECT_EQ(fieldAt<uint8_t>(record, kHasWork), 1);
}

// Without depth there is no depth-resolved sample: a stencil resolve takes sample 0 whatever its filter asks, and no
// depth filter reaches the command.
TEST_F(FramebufferRegisters, AStencilResolveWithoutDepthTakesTheFirstSample) {
    attach(stencil, target(Format::Stencil8, 4), Load::Load, Store::MultisampleResolve, target(Format::Stencil8));
    stencil.stencilResolveFilter = NVXMultisampleStencilResolveFilter::DepthResolvedSample;
    const auto framebuffer = build();
    framebuffer->finalizeStoreActions();
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, kAllAccess);
    // Code 1, sample 0, in the stencil's two bits, and 0 in the depth's two bits above them.
    EXPECT_EQ(word(record, kControl) >> 56 & 0xF, 1u);
    EXPECT_EQ(word(record, kStencilStore), addressOf(stencil.resolveTexture));
    EXPECT_FALSE(framebuffer->needsResolveCommand());
}

TEST_F(FramebufferRegisters, AStoreLeftOpenIsStoredAndResolvedByACommandOfItsOwn) {
    attach(depth, target(Format::Depth32Float, 4), Load::Clear, Store::Unknown);
    attach(stencil, target(Format::Stencil8, 4), Load::Clear, Store::Unknown, target(Format::Stencil8));
    stencil.stencilResolveFilter = NVXMultisampleStencilResolveFilter::DepthResolvedSample;
    const auto framebuffer = build();
    framebuffer->setDepthStencilStoreAction(kDepthPlane, Store::DontCare);
    // Finalising a second time has to give the same answers: the first call must leave the need
    // for a resolve command standing.
    for (int repeat = 0; repeat < 2; ++repeat) {
        framebuffer->finalizeStoreActions();
        EXPECT_EQ(framebuffer->storeAction(kDepthAttachment), Store::StoreAndMultisampleResolve);
        EXPECT_FALSE(framebuffer->isResolvePending());
        ASSERT_TRUE(framebuffer->needsResolveCommand());
        // The pass's own commands store the samples in the multisampled texture; the resolve
        // command then loads them from there and writes the resolve target, so it has to come
        // after them.
        EXPECT_EQ(word(recordOf(*framebuffer, kWhole, kAllAccess), kStencilStore), addressOf(stencil.texture));

        ZVK3DCommandCommonRec resolve{};
        framebuffer->assignResolveRenderRegisters(resolve);
        // 0x6 is stencil code 2, the depth-resolved sample, with depth code 1 above it. Stencil
        // alone has its load and store bits set.
        EXPECT_EQ(word(resolve, kControl), uint64_t{0x6} << 56 | kLoadStencil | kStoreStencil | 0x155);
        EXPECT_EQ(word(resolve, kStencilLoad), addressOf(stencil.texture));
        EXPECT_EQ(word(resolve, kStencilStore), addressOf(stencil.resolveTexture));
        EXPECT_EQ(word(resolve, kStencilStore + kMetadata), metadataOf(stencil.resolveTexture));
    }
}

TEST_F(FramebufferRegisters, RedirectedDepthGoesThroughTheBufferAndBack) {
    using Mode = Framebuffer::DepthReadWriteWAState::Mode;
    attach(depth, target(Format::Depth32Float), Load::Load, Store::Store);
    const auto framebuffer = build();
    // A level of 256 x 128 pixels at 4 bytes is 131,072 bytes. The buffer has to be larger, since
    // the metadata lies behind the data.
    constexpr uint64_t kLevelBytes = 256 * 128 * 4;
    ASSERT_GT(framebuffer->getDepthRWBounceBufferSize(), kLevelBytes);
    Framebuffer::DepthReadWriteWAState state{newBuffer(framebuffer->getDepthRWBounceBufferSize()), Mode::InUse};
    const uint64_t buffer = state.buffer->gpuAddress(), texture = addressOf(depth.texture);

    // Writing the first record changes the state passed in: that record still loads from the
    // texture, where the contents are, and stores into the buffer, and the second loads from the
    // buffer too.
    for (uint64_t loadedFrom : {texture, buffer}) {
        const ZVKRenderCommandRec record = recordOf(*framebuffer, kMiddle, 0x3, &state);
        EXPECT_EQ(word(record, kDepthLoad), loadedFrom);
        EXPECT_EQ(word(record, kDepthStore), buffer);
        EXPECT_EQ(word(record, kDepthStore + kMetadata), buffer + kLevelBytes);
        EXPECT_EQ(word(record, kPartialReload), buffer);
    }
    ZVK3DCommandCommonRec copy{};
    // The way back: the buffer's data and metadata are loaded and the texture is stored to,
    // without which the redirected result would not reach the attachment.
    framebuffer->assignDepthCopyRenderRegisters(copy, *state.buffer);
    EXPECT_EQ(word(copy, kControl), 0x44 | kLoadDepth | kStoreDepth);
    EXPECT_EQ(word(copy, kDepthLoad + kMetadata), buffer + kLevelBytes);
    EXPECT_EQ(word(copy, kDepthStore), texture);
}

// Redirected depth takes the size of the attachment's level in the texture's memory: up to the next level, or to the
// end of the mip chain for the last level of a texture whose memory holds more levels than it was given. The metadata
// follows it in the buffer.
TEST_F(FramebufferRegisters, RedirectedDepthTakesTheSizeOfItsOwnLevel) {
    using Mode = Framebuffer::DepthReadWriteWAState::Mode;
    struct Row {
        uint64_t levels;
        std::optional<NVXRange> view;
        // Counted from the view's first level where there is a view: in a view from level 1, level
        // 1 is level 2 of the memory.
        uint64_t level;     // of the attachment
        uint32_t absolute;  // in the memory
        bool toChainEnd;
    };
    const Row rows[] = {
        {.levels = 11, .level = 2, .absolute = 2},
        {.levels = 3, .level = 2, .absolute = 2, .toChainEnd = true},
        {.levels = 11, .view = NVXRange{1, 3}, .level = 1, .absolute = 2},
        {.levels = 3, .view = NVXRange{1, 2}, .level = 1, .absolute = 2, .toChainEnd = true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.levels << " levels, level " << row.absolute);
        NVXTextureDescriptor descriptor = target(Format::Depth32Float);
        // A full chain from 1024 by 512 has 11 levels, down to 1 by 1. Rows with 3 levels stop
        // early, so their last level has no successor to measure to and takes everything up to the
        // chain's end.
        descriptor.width = 1024;
        descriptor.height = 512;
        descriptor.mipmapLevelCount = row.levels;
        attach(depth, descriptor, Load::Load, Store::Store);
        // Taken before a view replaces the attached texture, so that the offsets below count in
        // the whole memory and not in the view's levels.
        const Texture& memory = ZVKTexture::implOf(*depth.texture);
        ASSERT_TRUE(memory.compressionMetadata);
        if (row.view) {
            depth.texture = depth.texture->newTextureViewWithPixelFormat(Format::Depth32Float, NVXTextureType::Type2D,
                                                                         *row.view, {0, 1});
            ASSERT_TRUE(depth.texture);
        }
        depth.level = row.level;
        const auto framebuffer = build();
        ASSERT_TRUE(framebuffer);

        constexpr AddressingView kGPU = AddressingView::GPU;
        const uint64_t end =
            row.toChainEnd ? memory.getMipmapSize(kGPU) : memory.getLevelOffset(kGPU, row.absolute + 1);
        const uint64_t levelBytes = end - memory.getLevelOffset(kGPU, row.absolute);
        // The data is that of one level, but the metadata plane is counted at its total size.
        EXPECT_EQ(framebuffer->getDepthRWBounceBufferSize(),
                  levelBytes + memory.compressionMetadata->metadataPlanes[0].totalSize);
        Framebuffer::DepthReadWriteWAState state{newBuffer(framebuffer->getDepthRWBounceBufferSize()), Mode::InUse};
        const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, 0x3, &state);
        EXPECT_EQ(word(record, kDepthStore + kMetadata), state.buffer->gpuAddress() + levelBytes);
    }
}

// Depth in the shared surfaces' compressed order has one level: redirected, it takes the whole plane with its headers,
// and the headers' copy follows that in the buffer.
TEST_F(FramebufferRegisters, RedirectedDepthOnACompressedSurfaceTakesItsWholePlane) {
    using Mode = Framebuffer::DepthReadWriteWAState::Mode;
    constexpr uint64_t kSide = 64;
    const auto sarvel = Testing::squareSurface({NVXPixelFormat::Depth16Unorm, 2, 1, 16}, kSide,
                                               {SarvelAddressFormat::Interchange, true}, /*slices=*/1);
    NVXTextureDescriptor descriptor = target(Format::Depth16Unorm);
    descriptor.width = descriptor.height = kSide;
    depth.texture = device().newTextureWithDescriptor(descriptor, sarvel.get(), 0, 0);
    ASSERT_TRUE(depth.texture);
    depth.loadAction = Load::Load, depth.storeAction = Store::Store;
    const Texture& memory = ZVKTexture::implOf(*depth.texture);
    ASSERT_TRUE(memory.isInterchange() && memory.compressionMetadata);
    const auto framebuffer = build();
    ASSERT_TRUE(framebuffer);

    // The last argument adds the headers that lie in the plane itself. The assertion below makes
    // sure that they take room at all; otherwise this test could not tell the two sizes apart.
    const uint64_t planeBytes = memory.getPlaneSize(AddressingView::GPU, 0, true);
    const uint64_t headerBytes = memory.compressionMetadata->metadataPlanes[0].totalSize;
    ASSERT_GT(planeBytes, memory.getPlaneSize(AddressingView::GPU, 0, false));
    EXPECT_EQ(framebuffer->getDepthRWBounceBufferSize(), planeBytes + headerBytes);
    Framebuffer::DepthReadWriteWAState state{newBuffer(framebuffer->getDepthRWBounceBufferSize()), Mode::InUse};
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, 0x3, &state);
    EXPECT_EQ(word(record, kDepthStore), state.buffer->gpuAddress());
    EXPECT_EQ(word(record, kDepthStore + kMetadata), state.buffer->gpuAddress() + planeBytes);
}

TEST_F(FramebufferRegisters, ABouncedFormatGetsABufferOrFails) {
    attach(depth, uncompressed(target(Format::Depth32Float)), Load::Load, Store::Store);
    FramebufferDriverConfig config(pass);
    // Set by hand over what the configuration worked out from the format, so that a plain 32-bit
    // depth texture takes the path of a bounced one.
    config.formatClasses[kDepthPlane] = DepthStencilFormatClass::Bounced;
    const auto framebuffer = build(config);
    // No redirection state is passed, yet the store leaves the texture alone: the framebuffer has
    // a buffer of its own, which it reports through addAPIResources. That call accepts null for
    // the list that is not wanted.
    EXPECT_NE(word(recordOf(*framebuffer, kWhole, 0x3), kDepthStore), addressOf(depth.texture));
    NVXResourceList buffers;
    framebuffer->addAPIResources(nullptr, &buffers);
    EXPECT_EQ(buffers.count(), 1);

    // The buffer's allocation fails, so init fails and the fixture returns null.
    failAllocation(1);
    EXPECT_FALSE(build(config));
}

TEST_F(FramebufferRegisters, TracesItsActions) {
    attach(color, target(Format::RGBA8Unorm), Load::Load, Store::DontCare);
    attach(stencil, target(Format::Stencil8), Load::Clear, Store::Store);
    const auto framebuffer = build();
    releaseCompiler();
    // Events recorded up to here are thrown away, so that what is compared comes from the one
    // traced call.
    Platform::takeRecordedEvents();
    Platform::gpuTraceSwitch = 1;
    framebuffer->traceFramebufferEvents(5, 6);
    Platform::gpuTraceSwitch = 0;
    using testing::FieldsAre;
    EXPECT_THAT(Platform::takeRecordedEvents().traceEvents, ElementsAre(FieldsAre(128, 323, ElementsAre(5, 6, 1, 0)),
                                                                        FieldsAre(128, 324, ElementsAre(5, 6, 8, 0))));
}

// Two pools are enough for what these tests place: layer masks and the fragment part's arguments
// go to FragmentData, the vertex part's arguments to StateBlocks.
constexpr DataBufferConfigs kPassConfigs = [] {
    DataBufferConfigs configs{};
    configs.set(Pool::FragmentData, {8192, 0, 0, 4});
    configs.set(Pool::StateBlocks, {8192, 0, 0, 1});
    return configs;
}();

TEST_F(FramebufferResources, ListsWhatTheMaskAsksFor) {
    attach(color, memoryless(target(Format::RGBA8Unorm, 4)), Load::Clear, Store::MultisampleResolve,
           target(Format::RGBA8Unorm));
    attach(depth, target(Format::Depth32Float, 4), Load::Clear, Store::MultisampleResolve,
           target(Format::Depth32Float));
    pass.visibilityResultBuffer = newBuffer();
    const auto framebuffer = build();
    EXPECT_TRUE(framebuffer->isMemorylessRender());

    const auto listed = [&](uint32_t mask) {
        KervoResourceList list;
        list.setCapacity(16);
        framebuffer->addGPUResources(list, commandBuffer->impl().resourceGroupUsage, mask);
        std::vector<std::pair<HxAllocation*, uint32_t>> entries;
        for (const auto& entry : list.entries()) entries.emplace_back(entry.allocation.get(), entry.usage);
        return entries;
    };
    const auto entry = [](const auto& resource, uint32_t usage) {
        return std::pair(resource->kervoResource()._res.info.allocation, usage);
    };
    // The memoryless colour texture has no memory to list, so its resolve target comes first. The
    // visibility buffer is asked for by bit 0x40 and is absent here.
    EXPECT_THAT(listed(0x3F), ElementsAre(entry(color.resolveTexture, 0xC), entry(depth.texture, 0xC),
                                          entry(depth.resolveTexture, 0xC)));
    EXPECT_THAT(listed(0x40), ElementsAre(entry(pass.visibilityResultBuffer, 0xF)));
    commandBuffer->impl().resourceGroupUsage.reset();

    NVXResourceList textures;
    framebuffer->addAPIResources(&textures, nullptr);
    EXPECT_EQ(textures.count(), 5);
}

TEST_F(FramebufferResources, PlacesTheLayerMaskAndTheRateMapArguments) {
    attach(color, memoryless(target(Format::R8Unorm, 4)), Load::Clear, Store::MultisampleResolve,
           target(Format::R8Unorm));
    // 70 layers need 70 bits: a first word of 64 ones and a second with the remaining six, 0x3F.
    pass.renderTargetArrayLength = 70;
    const NVXRasterizationRateLayerDescriptor layer{{1, 0.5f}, {1, 1}};
    pass.rasterizationRateMap =
        device().newRasterizationRateMapWithDescriptor({.screenSize = {256, 128, 1}, .layers = {layer, layer}});
    const auto framebuffer = build();
    ContextCommon context({*commandBuffer, commandBuffer->impl(), kPassConfigs});
    ASSERT_TRUE(framebuffer->allocateDatabufferResources(context.allocator));

    const auto blockAt = [&](Pool pool, uint64_t address) {
        EXPECT_EQ(address % 256, 0);
        // Steps back from the pool's current position by the distance between the two GPU
        // addresses. This holds while the block lies in the chunk that the pool is still filling,
        // so the pool must not move to another chunk in between.
        const uint8_t* bytes = context.allocator.getPointer(pool) - (context.allocator.getGPUAddress(pool) - address);
        return loadUnaligned<std::array<uint64_t, 32>>(bytes);
    };
    using Block = std::array<uint64_t, 32>;
    const ZVKRenderCommandRec record = recordOf(*framebuffer, kLast, 0);
    EXPECT_EQ(blockAt(Pool::FragmentData, word(record, kLayerMask)), (Block{~uint64_t{0}, 0x3F}));
    EXPECT_EQ(word(recordOf(*framebuffer, kFirst, 0), kLayerMask), 0);
    EXPECT_EQ(blockAt(Pool::StateBlocks, word(record, 528)), Block{2});
    EXPECT_EQ(blockAt(Pool::FragmentData, word(record, 2000)), Block{2});

    // The tile is 32 x 16.
    const uint64_t tables = ZVKW9XFamilyRasterizationRateMap::implOf(*pass.rasterizationRateMap).tablesAddress();
    EXPECT_THAT((fieldAt<std::array<uint64_t, 4>>(record, 496)),
                ElementsAre(tables, tables + 0x2000, tables + 0x4800, tables + 0x4000));
    EXPECT_EQ(word(record, 1992), tables + 0x2000);
}

// A map whose screen is 0 pixels wide is no rate map to the pass: its commands carry no rate-map field, and it places
// no argument copies and lists nothing, as a pass without a map. A map one pixel wide has its fields, its tables and
// its two copies.
TEST_F(FramebufferResources, AMapWithoutScreenWidthIsNoMapToThePass) {
    attach(color, target(Format::R8Unorm, 1), Load::Clear, Store::Store);
    const auto listed = [&](const Framebuffer& framebuffer) {
        KervoResourceList list;
        list.setCapacity(16);
        framebuffer.addGPUResources(list, commandBuffer->impl().resourceGroupUsage, 0x3F);
        // The usage record belongs to the command buffer and outlives the framebuffer, so it is
        // emptied for the next listing to start from the same state.
        commandBuffer->impl().resourceGroupUsage.reset();
        std::vector<std::pair<HxAllocation*, uint32_t>> entries;
        for (const auto& entry : list.entries()) entries.emplace_back(entry.allocation.get(), entry.usage);
        return entries;
    };
    const auto geometryOf = [](const Framebuffer& framebuffer) {
        const RenderGeometryRec geometry = framebuffer.renderGeometry();
        return std::tuple(geometry.layerCount, geometry.screenWidth, geometry.screenHeight, geometry.maxFactorCode);
    };
    const auto withoutMapFramebuffer = build();
    const auto withoutMap = listed(*withoutMapFramebuffer);
    const auto geometryWithoutMap = geometryOf(*withoutMapFramebuffer);

    for (const uint64_t screenWidth : {0u, 1u}) {
        SCOPED_TRACE(screenWidth);
        pass.rasterizationRateMap =
            device().newRasterizationRateMapWithDescriptor({.screenSize = {screenWidth, 128, 1},
                                                            .layers = {{}},
                                                            .mutability = NVXRateMapMutability::Mutable,
                                                            .minFactor = 0.5f});
        ASSERT_TRUE(pass.rasterizationRateMap);
        const auto framebuffer = build();
        // A context for each map, so that the pools' positions before and after show whether this
        // framebuffer placed something. Both addresses have to be read before the allocation,
        // which moves them.
        ContextCommon context({*commandBuffer, commandBuffer->impl(), kPassConfigs});
        const uint64_t stateBlocksBefore = context.allocator.getGPUAddress(Pool::StateBlocks);
        const uint64_t fragmentDataBefore = context.allocator.getGPUAddress(Pool::FragmentData);
        ASSERT_TRUE(framebuffer->allocateDatabufferResources(context.allocator));

        const ZVKRenderCommandRec record = recordOf(*framebuffer, kWhole, 0);
        const bool hasScreen = screenWidth != 0;
        // The vertex part's functions and tile tables, its arguments, the fragment part's functions and arguments.
        for (const size_t offset : {496, 504, 512, 520, 528, 1984, 1992, 2000})
            EXPECT_EQ(word(record, offset) != 0, hasScreen) << offset;
        EXPECT_EQ(context.allocator.getGPUAddress(Pool::StateBlocks) != stateBlocksBefore, hasScreen);
        EXPECT_EQ(context.allocator.getGPUAddress(Pool::FragmentData) != fragmentDataBefore, hasScreen);

        const auto& map = ZVKW9XFamilyRasterizationRateMap::implOf(*pass.rasterizationRateMap);
        // The order counts in this comparison: the map's tables and then the blocks of the two
        // pools follow what the pass lists without a map.
        auto expected = withoutMap;
        if (hasScreen) {
            const auto blockOf = [&](Pool pool) { return context.allocator.resourceOf(pool)->_res.info.allocation; };
            expected.emplace_back(map.gpuAllocation.resource()->_res.info.allocation, 0x80);
            expected.emplace_back(blockOf(Pool::StateBlocks), 0x400);
            expected.emplace_back(blockOf(Pool::FragmentData), 0x4);
        }
        EXPECT_EQ(listed(*framebuffer), expected);
        // Nor does the kernel hear of a map that the command's rate fields leave out. Beside its screen it hears the
        // map's factor code: twice the most screen pixels that one physical pixel covers, 4 for a rate of a half.
        EXPECT_EQ(geometryOf(*framebuffer), hasScreen ? std::tuple(1u, 1u, 128u, uint8_t{4}) : geometryWithoutMap);
    }
}

// The layer count that the kernel hears beside the map's screen is the rate map's, and 0 without a map, whatever the
// pass's render-target array length.
TEST_F(FramebufferResources, TheCommandCarriesTheLayerCountOfItsRateMap) {
    attach(color, target(Format::R8Unorm, 1), Load::Clear, Store::Store);
    const NVXRasterizationRateLayerDescriptor layer{{1, 0.5f}, {1, 1}};
    // A length of 3 with one map layer gives 1, and a length of 1 with two map layers gives 2, so
    // neither the larger nor the smaller of the two numbers would pass.
    const struct {
        uint64_t arrayLength;
        size_t mapLayers;
        uint32_t layerCount;
    } rows[] = {{3, 0, 0}, {1, 2, 2}, {3, 1, 1}, {1, 1, 1}};
    for (const auto& [arrayLength, mapLayers, layerCount] : rows) {
        SCOPED_TRACE(testing::Message() << arrayLength << " " << mapLayers);
        pass.renderTargetArrayLength = arrayLength;
        pass.rasterizationRateMap =
            mapLayers ? device().newRasterizationRateMapWithDescriptor(
                            {.screenSize = {64, 128, 1},
                             .layers = std::vector<NVXRasterizationRateLayerDescriptor>(mapLayers, layer)})
                      : nullptr;
        EXPECT_EQ(build()->renderGeometry().layerCount, layerCount);
    }
}

TEST_F(FramebufferResources, PlacesNothingWhenItsPoolCannotGrow) {
    attach(color, target(Format::R8Unorm, 4, 2), Load::Clear, Store::MultisampleResolve, target(Format::R8Unorm, 1, 2));
    pass.renderTargetArrayLength = 2;
    const auto framebuffer = build();
    ContextCommon context({*commandBuffer, commandBuffer->impl(), kPassConfigs});
    // With no room in the resource list the pool cannot take another chunk, so the loop below ends
    // once the current one is used up and allocate returns a null CPU address. Without this line
    // the pool could go on growing.
    context.kernelResourceList.setCapacity(0);
    while (context.allocator.allocate(Pool::FragmentData, 256).cpuAddress) {
    }
    // The two-layer pass needs a layer mask, and its block cannot be placed. The record then has
    // to carry 0 and not a stale address.
    EXPECT_FALSE(framebuffer->allocateDatabufferResources(context.allocator));
    EXPECT_EQ(word(recordOf(*framebuffer, kWhole, 0), kLayerMask), 0);
}

}  // namespace
