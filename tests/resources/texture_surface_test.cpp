// Textures over shared surfaces, and over memory that a layout object has filled.
#include <nuvra/value.h>

#include "base/events.h"
#include "base/settings.h"
#include "hardware/zvka_interchange_geometry.h"
#include "resources/zvka_texture_layout_object.h"
#include "testing/surfaces.h"
#include "tests/resources/texture_fixture.h"

namespace ZVK::TextureTesting {
namespace {

using enum NVXPixelFormat;
using Address = SarvelAddressFormat;
using Footprint = NVXTextureCompressionFootprint;
using testing::Each;

using Element = Testing::SurfaceElement;

// An element lists its format, then its bytes, its components and the bits of each component:
// RGBA8Unorm takes 4 bytes for 4 components of 8 bits.
constexpr Element kRGBA8{RGBA8Unorm, 4, 4, 8};

// One compressed 32 x 32 plane of RGBA8 in Interchange order. The footprint goes to the plane as
// it is, so the result depends on whether the surface library takes that combination.
Ref<Sarvel> compressedSurface(uint32_t footprint) {
    return SarvelCreate({.planes = {kRGBA8.plane(32, 32, Address::Interchange, true, footprint)}});
}

using TextureSurface = TextureFixture;

TEST_F(TextureSurface, SurfacesAndTheDriverAgreeOnInterchangeTiles) {
    // Each entry lists the planes of one surface. Only the first plane names a format, which
    // stands for the whole texture; later planes leave theirs empty and give just their element's
    // shape. Both lookups below therefore go through planes[0].format.
    const std::vector<Element> formats[] = {
        {{R8Unorm, 1, 1, 8}},
        {{R16Float, 2, 1, 16}},
        {{RG8Unorm, 2, 2, 8}},
        {kRGBA8},
        {{RGBA16Float, 8, 4, 16}},
        {{R10X6Unorm, 2, 1, 10}},
        {{R12X4Unorm, 2, 1, 12}},
        {{RG10X12Unorm, 4, 2, 10}},
        {{RG12X8Unorm, 4, 2, 12}},
        {{BGRA10_XR, 8, 4, 10}},
        {{BGR10_XR_A8_2Plane, 4, 3, 10}, {{}, 1, 1, 8}},
        {{YCbCr8_444_2Plane, 1, 1, 8}, {{}, 2, 2, 8}},
        {{YCbCr10_444_2PlanePacked, 2, 1, 10, true}, {{}, 4, 2, 10, true}},
        {{YCbCr12_444_2PlanePacked, 2, 1, 12, true}, {{}, 4, 2, 12, true}},
    };
    for (const auto& planes : formats) {
        // The footprint indexes info.tileBytes below, so the range stops at 4.
        for (uint32_t footprint = 0; footprint < 4; ++footprint) {
            SarvelDescriptor descriptor;
            for (const Element& element : planes)
                descriptor.planes.push_back(element.plane(64, 64, Address::Interchange, true, footprint));
            // Creation may fail for a footprint that the format does not have. That is an expected
            // outcome here, checked against the texture side's table in the loop below.
            const auto surface = SarvelCreate(descriptor);
            for (uint32_t plane = 0; plane < planes.size(); ++plane) {
                SCOPED_TRACE(testing::Message()
                             << rawValue(planes[0].format) << ", plane " << plane << ", footprint " << footprint);
                const auto info = InterchangeTiledMemory::getPlaneInfo(plane, planes[0].format, low32(planes[0].bytes));
                // The two sides have to agree on support too: a surface exists exactly when the
                // table gives a nonzero tile size for this footprint, in every plane.
                ASSERT_EQ(bool(surface), info.tileBytes[footprint] != 0);
                // With no surface there is nothing to query, but the loop goes on so that the
                // remaining planes are also checked for a size of zero.
                if (!surface) continue;
                EXPECT_EQ(SarvelGetCompressedTileWidthOfPlane(surface.get(), plane), info.tileWidth);
                EXPECT_EQ(SarvelGetBytesPerTileDataOfPlane(surface.get(), plane), info.tileBytes[footprint]);
            }
        }
    }
}

// The GPU finds tile (column, row) of a surface's plane at (row x tiles across + column) x bytes per tile, counting
// the surface's own tiles: there may be more of them across than the texture covers, and each may have more room
// than its pixels take.
TEST_F(TextureSurface, UncompressedInterchangeTilesLieWhereTheSurfaceHasThem) {
    // 16 x 16 pixels of 4 bytes, 1024 bytes: what the pixels of a tile take without compression.
    constexpr uint64_t kRawTile = 16 * 16 * 4;
    // 40 pixels need 3 tiles of 16 across, and 72 need 5. The texture is 40 wide each time, so the
    // second case has 1024 spare bytes in each tile, and the third has two tiles in each row that
    // the texture does not cover.
    const struct {
        uint64_t surfaceWidth, tileBytes, tilesAcross;
    } surfaces[] = {{40, kRawTile, 3}, {40, 2 * kRawTile, 3}, {72, kRawTile, 5}};
    for (const auto& [surfaceWidth, tileBytes, tilesAcross] : surfaces) {
        SarvelPlaneDescriptor plane = kRGBA8.plane(surfaceWidth, 32, Address::Interchange, false);
        // Set after the element has filled in the descriptor, so that the tile size is the one in
        // the table and not a default.
        plane.bytesPerTileData = tileBytes;
        const auto surface = SarvelCreate({.planes = {plane}});
        const auto texture = makeOver(surface, {.width = 40, .height = 32, .usage = NVXTextureUsage::ShaderRead});
        ASSERT_TRUE(texture);
        ASSERT_TRUE(coreOf(texture).isInterchange());
        // For Interchange the stride counts a row of tiles, not of pixels, and it is the surface's
        // row: 3 x 1024, 3 x 2048 and 5 x 1024 bytes for the three cases.
        ASSERT_EQ(coreOf(texture).getStride(AddressingView::Memory), tilesAcross * tileBytes);

        // The first pixel of each tile, and the fourth of the fourth subblock of the first tile of row 1.
        const struct {
            // Pixel (9, 21) lies in tile row 1, 9 across and 5 down inside the tile. Its place
            // there is 3 whole subblocks of 32 pixels and 3 pixels more, 99 pixels or 396 bytes.
            uint32_t x, y;
            uint64_t column, row, inTile;
        } pixels[] = {{0, 0, 0, 0, 0},  {16, 0, 1, 0, 0},  {32, 0, 2, 0, 0},
                      {0, 16, 0, 1, 0}, {32, 16, 2, 1, 0}, {9, 21, 0, 1, (3 * 32 + 3) * 4}};
        uint8_t* memory = SarvelGetBaseAddress(surface.get());
        for (const auto& [x, y, column, row, inTile] : pixels) {
            SCOPED_TRACE(testing::Message()
                         << surfaceWidth << " pixels and " << tileBytes << " bytes per tile, pixel " << x << ", " << y);
            // On the surface 72 pixels wide, pixel (32, 16) is in column 2 of row 1: (1 x 5 + 2) x
            // 1024 = 7168. Counting the texture's 3 tiles across would give 5120.
            const uint64_t offset = (row * tilesAcross + column) * tileBytes + inTile;
            // The value encodes the position, so that no two pixels share one: (9, 21) gives
            // 0xA0000915.
            const uint32_t written = 0xA0000000 + x * 256 + y;
            texture->replaceRegion(NVXRegionMake2D(x, y, 1, 1), 0, 0, &written, 4, 4);
            uint32_t there = 0;
            std::memcpy(&there, memory + offset, 4);
            EXPECT_EQ(there, written);

            // The way back is checked with the complement, written straight to the surface's
            // memory. A read that returned the value written through the texture would fail.
            const uint32_t placed = ~written;
            std::memcpy(memory + offset, &placed, 4);
            uint32_t read = 0;
            texture->getBytes(&read, 4, 4, NVXRegionMake2D(x, y, 1, 1), 0, 0);
            EXPECT_EQ(read, placed);
        }
    }
}

// The parameters are the order of the surface's plane and whether it is compressed.
class SurfaceRoundTrip : public TextureFixture, public testing::WithParamInterface<std::tuple<Address, bool>> {};

TEST_P(SurfaceRoundTrip, ATextureKeepsToItsSliceAndFindsTheSurfacesHeaders) {
    const auto [address, isCompressed] = GetParam();
    for (const Element& element :
         {Element{R8Unorm, 1, 1, 8}, {R16Unorm, 2, 1, 16}, {RG8Unorm, 2, 2, 8}, kRGBA8, {RGBA16Float, 8, 4, 16}}) {
        // Neither size is a whole number of 16 x 16 tiles or a power of two, so rounding in any
        // order comes into play. The second has three slices, so that the texture's slice has a
        // neighbour on each side.
        for (const auto& [width, height, slices] : {std::array<uint64_t, 3>{150, 131, 1}, {40, 17, 3}}) {
            SCOPED_TRACE(testing::Message() << "format " << rawValue(element.format) << ", width " << width);
            const auto surface =
                SarvelCreate({.planes = {element.plane(width, height, address, isCompressed)}, .sliceCount = slices});
            // Integer division picks slice 0 of one and slice 1 of three. Slices are taken as
            // equal shares of the allocation, headers included.
            const uint64_t slice = slices / 2, sliceBytes = SarvelGetAllocSize(surface.get()) / slices;
            const auto texture =
                makeOver(surface, {.pixelFormat = element.format, .width = width, .height = height}, 0, slice);
            // Linear memory has no compressed form that a texture can use, so this is the one
            // combination of parameters that must give no texture.
            if (address == Address::Linear && isCompressed) {
                EXPECT_FALSE(texture);
                continue;
            }
            // Stops this test if the helper meets a fatal failure, since a fatal assertion returns
            // only from the function that it is in and the checks below use the texture.
            ASSERT_NO_FATAL_FAILURE(expectRoundTrip(texture));

            const uint8_t* base = SarvelGetBaseAddress(surface.get());
            // The extra byte keeps the buffer from being empty for slice 0: an empty vector may
            // return a null pointer, which memcmp must not get even for a length of zero.
            const Bytes zeros(slice * sliceBytes + 1);
            // The slice before must still hold the zeros of a new surface after the round trip.
            EXPECT_EQ(std::memcmp(base, zeros.data(), slice * sliceBytes), 0);
            // The length is slice x sliceBytes here as well: one slice for the middle of three,
            // and nothing for a surface of one slice, where there is no slice after this one.
            EXPECT_EQ(std::memcmp(base + (slice + 1) * sliceBytes, zeros.data(), slice * sliceBytes), 0);

            const Texture& core = coreOf(texture);
            const uint64_t gpuBase = texture->kervoResource()._res.mappedGPUAddress;
            EXPECT_EQ(core.gpuAddress, gpuBase + slice * sliceBytes);
            // Headers keep the same distance from the start of the surface in GPU memory as in CPU
            // memory, so the CPU pointers give the address that the image state must hold.
            if (isCompressed) {
                const uint8_t* headers =
                    SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(surface.get(), slice, 0);
                EXPECT_EQ(core.hardwareImage().metadataAddress, gpuBase + (headers - base));
            }
            // No lock may outlive the access that took it. The totals are exact, so a step added
            // above that locks the surface also changes these numbers.
            const SarvelLockCounts locks = SarvelGetLockCounts(surface.get());
            EXPECT_EQ(std::tuple(locks.held, locks.takenForReading, locks.takenForWriting), std::tuple(0u, 2u, 2u));
        }
    }
}

// Four orders, each with and without compression, give eight runs, and each run covers five
// formats in two sizes.
INSTANTIATE_TEST_SUITE_P(Orders, SurfaceRoundTrip,
                         testing::Combine(testing::Values(Address::Linear, Address::Twiddled, Address::Tiled,
                                                          Address::Interchange),
                                          testing::Bool()));

TEST_F(TextureSurface, TwoPlaneTexturesFindEachPlane) {
    // With two slices the textures take the last one, which checks that the plane's offset is
    // added to the slice's and does not replace it.
    for (const uint64_t slices : {1, 2}) {
        const auto surface = SarvelCreate({.planes = {Element{{}, 1, 1, 8}.plane(200, 100, Address::Interchange, true),
                                                      Element{{}, 2, 2, 8}.plane(100, 50, Address::Interchange, true)},
                                           .sliceCount = slices});
        // The video texture starts at plane 0 and has to find plane 1 by itself; the chroma
        // texture below is put on plane 1 directly and serves as the reference.
        const auto video =
            makeOver(surface, {.pixelFormat = YCbCr8_420_2Plane, .width = 200, .height = 100}, 0, slices - 1);
        const auto chroma = makeOver(surface, {.pixelFormat = RG8Unorm, .width = 100, .height = 50}, 1, slices - 1);
        ASSERT_TRUE(video && chroma);
        // The last argument is the plane. Plane 1 of the video texture and the first plane of the
        // chroma texture have to be the same bytes.
        EXPECT_EQ(coreOf(video).getCPUPtr(0, 0, 1), coreOf(chroma).cpuAddress);
        // The same holds for the headers: plane 1 for the one texture is plane 0 for the other.
        EXPECT_EQ(coreOf(video).compressionMetadata->metadataPlanes[1].cpuAddress,
                  coreOf(chroma).compressionMetadata->metadataPlanes[0].cpuAddress);
        // The data and headers are shared, so a round trip on the chroma texture alone also
        // exercises the memory that the video texture uses for its second plane.
        expectRoundTrip(chroma);
    }
}

// A surface of one slice holds one slice of data and, past it, its headers: an array on it must find them there.
TEST_F(TextureSurface, AnArrayOnASurfaceOfOneSliceKeepsItsHeadersOffItsData) {
    // 4:2:0 planes: 64 x 64 elements of one byte, then 32 x 32 of two bytes, in one slice.
    const auto surface = SarvelCreate({.planes = {Element{{}, 1, 1, 8}.plane(64, 64, Address::Interchange, true),
                                                  Element{{}, 2, 2, 8}.plane(32, 32, Address::Interchange, true)}});
    const uint8_t* base = SarvelGetBaseAddress(surface.get());
    // Offsets from the start of the surface, not pointers, so that they can be added to a GPU
    // address below.
    const auto data = [&](uint32_t plane) {
        return uint64_t(SarvelGetBaseAddressOfPlane(surface.get(), plane) - base);
    };
    // The same for the plane's headers, in the same units as the data offsets.
    const auto headers = [&](uint32_t plane) {
        return uint64_t(SarvelGetBaseAddressOfCompressedTileHeaderRegionOfPlane(surface.get(), plane) - base);
    };
    // The distances below are unsigned differences, which would wrap if the headers came before
    // the data.
    ASSERT_GT(headers(0), data(0));

    // Plane sizes are the surface's, whatever the type: the plain texture's are those of the Parts' own example.
    std::optional<std::tuple<uint64_t, uint64_t>> plain;
    // The plain type goes first and leaves its sizes in `plain`; the array is then compared with
    // them.
    for (const NVXTextureType type : {NVXTextureType::Type2D, NVXTextureType::Type2DArray}) {
        SCOPED_TRACE(testing::Message() << "type " << rawValue(type));
        const auto texture =
            makeOver(surface, {.textureType = type, .pixelFormat = YCbCr8_420_2Plane, .width = 64, .height = 64});
        ASSERT_TRUE(texture);
        const Texture& core = coreOf(texture);
        ASSERT_TRUE(core.isInterchange() && core.hasCompressedLevels());
        const uint64_t gpuBase = texture->kervoResource()._res.mappedGPUAddress;
        for (const uint32_t plane : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "plane " << plane);
            // The GPU and the CPU look at the same surface memory, so both views must give one
            // distance from a plane's data to its headers. A distance worked out from the array's
            // own layer size could end inside the data.
            EXPECT_EQ(core.getMetadataDistance(AddressingView::GPU, plane), headers(plane) - data(plane));
            EXPECT_EQ(core.getMetadataDistance(AddressingView::Memory, plane), headers(plane) - data(plane));
            EXPECT_EQ(core.getGPUVirtualAddress(0, 0, 0, plane), gpuBase + data(plane));
            EXPECT_EQ(core.getMetadataGPUVirtualAddress(0, 0, 0, plane), gpuBase + headers(plane));
        }
        const auto sizes = std::tuple(core.planeOffset, core.totalSize);
        // The first pass has nothing to compare with yet.
        if (plain) {
            EXPECT_EQ(sizes, *plain);
        }
        plain = sizes;
        // The spacing runs from one plane's headers to the next plane's headers, and is not the
        // distance between the planes' data.
        EXPECT_EQ(core.compressionMetadata->planeSpacing, headers(1) - headers(0));
        EXPECT_EQ(core.hardwareImage().metadataAddress, gpuBase + headers(0));
    }
}

// Each slice of an array or a cube needs a slice of its own in the surface: one slice has room for one.
TEST_F(TextureSurface, ArraysNeedASliceOfTheSurfaceForEachOfTheirSlices) {
    // A texture is accepted when its first slice plus the slices that it needs is no more than the
    // surface has. Two layers from slice 1 of two need 1 + 2 = 3 and are refused. A cube needs six
    // for each unit of arrayLength, so a cube of length 1 fits six slices and not one.
    const struct {
        Address address;
        bool isCompressed;
        NVXTextureType type;
        uint64_t arrayLength, surfaceSlices, slice;
        bool accepted;
    } cases[] = {
        {Address::Interchange, true, NVXTextureType::Type2DArray, 1, 1, 0, true},
        {Address::Interchange, true, NVXTextureType::Type2DArray, 2, 1, 0, false},
        {Address::Interchange, true, NVXTextureType::Type2DArray, 2, 2, 0, true},
        {Address::Interchange, true, NVXTextureType::Type2DArray, 2, 2, 1, false},
        {Address::Interchange, false, NVXTextureType::Type2DArray, 2, 1, 0, false},
        {Address::Linear, false, NVXTextureType::Type2DArray, 1, 1, 0, true},
        {Address::Linear, false, NVXTextureType::Type2DArray, 3, 1, 0, false},
        {Address::Linear, false, NVXTextureType::Type2DArray, 3, 3, 0, true},
        {Address::Linear, false, NVXTextureType::TypeCube, 1, 1, 0, false},
        {Address::Linear, false, NVXTextureType::TypeCube, 1, 6, 0, true},
    };
    for (const auto& c : cases) {
        const auto surface =
            SarvelCreate({.planes = {kRGBA8.plane(32, 32, c.address, c.isCompressed)}, .sliceCount = c.surfaceSlices});
        const auto texture = makeOver(
            surface, {.textureType = c.type, .width = 32, .height = 32, .arrayLength = c.arrayLength}, 0, c.slice);
        // The message is the index of the case in the table.
        EXPECT_EQ(bool(texture), c.accepted) << &c - cases;
    }
}

// A shader and a layered pass find a linear array's slice where the texture puts it: on a surface of several
// slices that is the surface's own slice spacing, which rows x height falls short of.
TEST_F(TextureSurface, ALinearArrayOnASurfaceStepsItsLayersByTheSurfacesSlices) {
    // The odd height matters: it makes the surface's slice spacing differ from its rows x height,
    // which an assertion below makes sure of.
    constexpr uint64_t kWidth = 40, kHeight = 17, kSlices = 3;
    const auto surface =
        SarvelCreate({.planes = {kRGBA8.plane(kWidth, kHeight, Address::Linear, false)}, .sliceCount = kSlices});
    const auto texture = makeOver(
        surface,
        {.textureType = NVXTextureType::Type2DArray, .width = kWidth, .height = kHeight, .arrayLength = kSlices});
    ASSERT_TRUE(texture);
    // Despite the name of the call, it is used here on a linear, uncompressed surface, where it
    // gives the start of the slice's data.
    const auto dataOf = [&](uint64_t slice) {
        return SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface.get(), slice, 0);
    };
    // The spacing comes from the surface itself, measured between two slices, and all the state
    // below is compared with it.
    const uint64_t spacing = uint64_t(dataOf(1) - dataOf(0));
    const Texture& core = coreOf(texture);
    ASSERT_EQ(core.getGPUVirtualAddress(1) - core.getGPUVirtualAddress(0), spacing);
    // Keeps the test meaningful: if the aligned rows x height happened to equal the spacing, state
    // built from the wrong one of the two would pass as well.
    ASSERT_NE(spacing, alignUp(kHeight * SarvelGetBytesPerRowOfPlane(surface.get(), 0), 128));
    // The field counts units of 128 bytes and stores one less: a spacing of 3072 bytes would be
    // held as 3072 / 128 - 1 = 23.
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(core.imageState.extension), spacing / 128 - 1);
    // The field holds the index of the last layer, 2 for three slices, not their number.
    EXPECT_EQ(ImageExtensionWord::kLastLayer.get(core.imageState.extension), kSlices - 1);
    // The state for writing is separate from the state for sampling, so the stride is checked in
    // both.
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(core.pbeState.extension), spacing / 128 - 1);

    // A layered pass from slice 1, and a view of the last two slices, step alike.
    const auto attachment = core.attachmentPBEState({.slice = 1, .renderTargetArrayLength = kSlices - 1});
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(attachment.extension), spacing / 128 - 1);
    // The ranges are a start and a length: level 0 alone, and two slices from slice 1.
    const auto view = texture->newTextureViewWithPixelFormat(RGBA8Unorm, NVXTextureType::Type2DArray, {0, 1}, {1, 2});
    ASSERT_TRUE(view);
    const Texture& viewed = coreOf(view);
    // Slices of a view count from its own start, so slice 1 of the view is slice 2 of the surface.
    EXPECT_EQ(viewed.getGPUVirtualAddress(1), Testing::gpuAddressOfSurfaceRegion(*texture, *surface, 2));
    EXPECT_EQ(ImageExtensionWord::kLayerStrideMinusOne.get(viewed.imageState.extension), spacing / 128 - 1);
    EXPECT_EQ(ImageExtensionWord::kLastLayer.get(viewed.imageState.extension), 1u);
}

// In the GPU's own orders an array or a cube steps from slice to slice by its own layer size. Taken over a surface,
// each slice has to lie in the surface's slice of the same number, headers included, and writing one slice leaves the
// others as they were. Where that cannot be, the texture is refused: 16 x 16 pixels fill a sixteenth of a slice, and a
// compressed slice shares its surface slice with its headers.
TEST_F(TextureSurface, SlicesInTheGPUsOwnOrdersLieWhereTheSurfaceKeepsThem) {
    using enum NVXTextureType;
    // 64 x 64 pixels of 4 bytes fill a slice of 16384 bytes, so the layers step as the surface's
    // slices do. At 16 x 16 a layer is 1024 bytes, and its successor would fall inside the same
    // surface slice. On a surface of one slice that is accepted, since three layers, 3072 bytes,
    // still fit in it.
    const struct {
        NVXTextureType type;
        uint64_t arrayLength, side, surfaceSlices;
        bool isCompressed, accepted;
    } cases[] = {
        {Type2DArray, 3, 64, 3, false, true}, {Type2DArray, 3, 16, 3, false, false},
        {Type2DArray, 3, 16, 1, false, true}, {Type2DArray, 3, 64, 3, true, false},
        {Type2DArray, 3, 16, 3, true, false}, {Type2DArray, 3, 16, 1, true, false},
        {TypeCube, 1, 64, 6, false, true},    {TypeCube, 1, 16, 6, false, false},
    };
    // Both orders must give the same verdicts, so they share the table.
    for (const Address address : {Address::Twiddled, Address::Tiled}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "address " << rawValue(address) << ", case " << &c - cases);
            const auto surface = SarvelCreate(
                {.planes = {kRGBA8.plane(c.side, c.side, address, c.isCompressed)}, .sliceCount = c.surfaceSlices});
            const auto texture = makeOver(
                surface, {.textureType = c.type, .width = c.side, .height = c.side, .arrayLength = c.arrayLength});
            EXPECT_EQ(bool(texture), c.accepted);
            // Refused cases end here, after their verdict has been checked.
            if (!texture) continue;
            const Texture& core = coreOf(texture);
            ASSERT_FALSE(core.isStrided());
            const uint32_t slices = core.getNumSlices();
            // Where the surface has a single slice, the layers share it and there is no surface
            // slice of the same number to compare with, so the loop is skipped.
            for (uint32_t slice = 1; slice < slices && c.surfaceSlices > 1; ++slice) {
                EXPECT_EQ(core.getGPUVirtualAddress(slice),
                          Testing::gpuAddressOfSurfaceRegion(*texture, *surface, slice));
            }
            std::vector<Image> images;
            // All slices are filled before any is read. Filling and reading them one at a time
            // would not show a slice that overwrites an earlier one.
            for (uint32_t slice = 0; slice < slices; ++slice) images.push_back(fill(texture, 0, slice));
            for (uint32_t slice = 0; slice < slices; ++slice)
                EXPECT_EQ(read(texture, 0, slice).bytes, images[slice].bytes);
        }
    }
}

// A texture's later levels and depth slices follow its first in its own order, past the end of the surface's slice
// where they are larger than it: onto its headers or the next slice. Such a texture is refused; one whose levels fit in
// its slice keeps the rest of the surface as it was.
TEST_F(TextureSurface, LevelsAndDepthSlicesInTheGPUsOwnOrdersStayInTheirSurfaceSlice) {
    using enum NVXTextureType;
    // At 64 x 64 level 0 alone takes 16384 bytes, so a second level or a second depth slice runs
    // past the slice. From 16 x 16 the five levels take 1024 + 256 + 64 + 16 + 4 = 1364 bytes of
    // pixels, and four depth slices take 4096, so both stay inside.
    const struct {
        NVXTextureType type;
        uint64_t side, depth, levels, surfaceSlices;
        bool isCompressed, accepted;
    } cases[] = {
        {Type2D, 64, 1, 2, 3, false, false}, {Type2D, 64, 1, 2, 1, true, false}, {Type2D, 64, 1, 2, 3, true, false},
        {Type3D, 64, 2, 1, 3, false, false}, {Type2D, 64, 1, 1, 3, false, true}, {Type2D, 16, 1, 5, 3, false, true},
        {Type3D, 16, 4, 1, 3, false, true},
    };
    for (const Address address : {Address::Twiddled, Address::Tiled}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "address " << rawValue(address) << ", case " << &c - cases);
            const auto surface = SarvelCreate(
                {.planes = {kRGBA8.plane(c.side, c.side, address, c.isCompressed)}, .sliceCount = c.surfaceSlices});
            const auto texture = makeOver(surface, {.textureType = c.type,
                                                    .width = c.side,
                                                    .height = c.side,
                                                    .depth = c.depth,
                                                    .mipmapLevelCount = c.levels});
            EXPECT_EQ(bool(texture), c.accepted);
            if (!texture) continue;
            // The table's reasoning holds for the GPU's own orders only; a strided texture would
            // place its levels differently.
            ASSERT_FALSE(coreOf(texture).isStrided());
            ASSERT_NO_FATAL_FAILURE(expectRoundTrip(texture));
            // A surface of one slice has no second slice, and the comparison below would read past
            // its memory.
            if (c.surfaceSlices < 2) continue;
            const uint64_t sliceBytes = SarvelGetAllocSize(surface.get()) / c.surfaceSlices;
            const Bytes zeros(sliceBytes);
            // The round trip covers the whole texture. Had a level or depth slice run over, it
            // would have left something other than zeros in the next slice.
            EXPECT_EQ(std::memcmp(SarvelGetBaseAddress(surface.get()) + sliceBytes, zeros.data(), sliceBytes), 0);
        }
    }
}

// Each plane of a texture in the GPU's own orders follows the planes before it by their own sizes, and on a surface of
// one slice every layer of a plane follows the one before it. A texture is kept only where that puts each plane on
// the surface's own plane and every layer of it before the surface's next plane.
TEST_F(TextureSurface, PlanesInTheGPUsOwnOrdersLieOnTheSurfacesPlanes) {
    using enum NVXTextureType;
    // At side 64 with three layers the one-byte plane takes 3 x 4096 = 12288 bytes and ends before
    // chroma; at side 128 two layers take 32768 and run into it. The 64 x 64 texture on the 256 x
    // 256 surface fails the other way: its own second plane would follow 4096 bytes of luma, while
    // the surface's lies past 65536. The R8Unorm cases use one plane but must still keep off the
    // other.
    const struct {
        NVXTextureType type;
        NVXPixelFormat format;
        uint64_t side, arrayLength, surfaceSide;
        bool accepted;
    } cases[] = {
        {Type2D, YCbCr8_420_2Plane, 128, 1, 128, true},       {Type2DArray, YCbCr8_420_2Plane, 64, 3, 64, true},
        {Type2DArray, YCbCr8_420_2Plane, 128, 2, 128, false}, {Type2D, YCbCr8_420_2Plane, 64, 1, 256, false},
        {Type2DArray, R8Unorm, 128, 2, 128, false},           {Type2DArray, R8Unorm, 64, 4, 64, true},
    };
    for (const Address address : {Address::Twiddled, Address::Tiled}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "address " << rawValue(address) << ", case " << &c - cases);
            const auto surface = SarvelCreate(
                {.planes = {Element{{}, 1, 1, 8}.plane(c.surfaceSide, c.surfaceSide, address, false),
                            Element{{}, 2, 2, 8}.plane(c.surfaceSide / 2, c.surfaceSide / 2, address, false)}});
            const uint8_t* base = SarvelGetBaseAddress(surface.get());
            // The offset of the surface's second plane is both the limit for the layers of the
            // first plane and the place where the texture's second plane must start.
            const uint64_t chroma = SarvelGetBaseAddressOfPlane(surface.get(), 1) - base;
            const auto texture = makeOver(surface, {.textureType = c.type,
                                                    .pixelFormat = c.format,
                                                    .width = c.side,
                                                    .height = c.side,
                                                    .arrayLength = c.arrayLength});
            EXPECT_EQ(bool(texture), c.accepted);
            if (!texture) continue;
            const Texture& core = coreOf(texture);
            ASSERT_FALSE(core.isStrided());
            for (uint32_t slice = 0; slice < core.getNumSlices(); ++slice) {
                // The end of each layer may touch the chroma plane but not pass it, hence LE and
                // not LT.
                EXPECT_LE(uint64_t(core.getCPUPtr(slice, 0, 0) - base) + core.getLevelSize(0), chroma);
            }
            // R8Unorm has no second plane to look up.
            if (core.format->planeCount > 1) {
                EXPECT_EQ(uint64_t(core.getCPUPtr(0, 0, 1) - base), chroma);
            }
        }
    }
}

// A twiddled texture whose sides are not powers of two packs its levels in pages, so that in memory its layer is
// smaller than the GPU's own step from one layer to the next. Over a surface of several slices both have to meet the
// surface's slice, or the CPU writes a later slice into the one before it while the GPU reads it elsewhere.
TEST_F(TextureSurface, PageTiledArraysLieWhereTheSurfaceKeepsTheirSlicesInMemoryToo) {
    // The first two are refused because the step in memory and the step of the GPU cannot both
    // match the surface's slice. Side 100 is page tiled as well but meets both, and 256, a power
    // of two, does not use pages.
    const struct {
        uint64_t side;
        bool isPageTiled, accepted;
    } cases[] = {{200, true, false}, {300, true, false}, {100, true, true}, {256, false, true}};
    const Element kRGBA16Float{RGBA16Float, 8, 4, 16};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "side " << c.side);
        // The surface has one slice more than the array's two layers, so a refusal does not come
        // from a lack of slices.
        const auto surface =
            SarvelCreate({.planes = {kRGBA16Float.plane(c.side, c.side, Address::Twiddled, false)}, .sliceCount = 3});
        const NVXTextureDescriptor descriptor{.textureType = NVXTextureType::Type2DArray,
                                              .pixelFormat = RGBA16Float,
                                              .width = c.side,
                                              .height = c.side,
                                              .arrayLength = 2};
        const auto texture = makeOver(surface, descriptor);
        EXPECT_EQ(bool(texture), c.accepted);
        if (!texture) continue;
        const Texture& core = coreOf(texture);
        EXPECT_EQ(core.sparseNPOT, c.isPageTiled);
        // The CPU's address of slice 1 is checked apart from the GPU's below: the two come from
        // different layer sizes, and one can be right while the other is not.
        EXPECT_EQ(core.getCPUPtr(1),
                  SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(surface.get(), 1, 0));
        EXPECT_EQ(core.getGPUVirtualAddress(1), Testing::gpuAddressOfSurfaceRegion(*texture, *surface, 1));
        // Both slices are written before either is read, so that an overlap shows as damage to the
        // first.
        const Image first = fill(texture, 0, 0), second = fill(texture, 0, 1);
        EXPECT_EQ(read(texture, 0, 0).bytes, first.bytes);
        EXPECT_EQ(read(texture, 0, 1).bytes, second.bytes);
    }
}

TEST_F(TextureSurface, TheSurfaceDecidesTheFootprint) {
    // The log text is compared whole, so the wording and punctuation of these messages are part of
    // what is tested.
    const std::string mismatched = "ZVK: Texture creation failed: Mismatched Sarvel compression footprint.";
    const std::string lossless =
        "ZVK: Texture creation failed: Requesting lossy compression on lossless compressed Sarvel.";
    // The refusal text doubles as the verdict. On a surface of footprint 2 three of the requests
    // pass, even Lossless and Half, which differ from what the surface has; ThreeQuarters is a
    // mismatch. On footprints 0 and 4, asking for Half gives the lossless message.
    const struct {
        uint32_t surface;
        Footprint asked;
        std::string refusal;
    } cases[] = {{2, Footprint::Lossless, ""},
                 {2, Footprint::FiveEighths, ""},
                 {2, Footprint::Half, ""},
                 {2, Footprint::ThreeQuarters, mismatched},
                 {0, Footprint::ThreeQuarters, mismatched},
                 {0, Footprint::Half, lossless},
                 {4, Footprint::Half, lossless}};
    // Comes before the recording starts, so that anything logged while the device is set up is not
    // counted with the cases.
    device();
    Platform::startRecordingEvents();
    for (const auto& [surface, asked, refusal] : cases) {
        const auto texture =
            makeOver(compressedSurface(surface), {.width = 32, .height = 32, .compressionFootprint = asked});
        // Taking the events also clears them; otherwise the count of two below would grow with
        // each refusal.
        const auto log = Platform::takeRecordedEvents().log;
        ASSERT_EQ(bool(texture), refusal.empty());
        if (texture) {
            // The texture reports the surface's footprint and not the one that was asked for.
            EXPECT_EQ(texture->compressionFootprint(), Footprint::FiveEighths);
        } else {
            // A refusal logs two entries, and the first gives the reason. The size is asserted
            // first because log[0] must exist.
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0].text, refusal);
        }
    }
    // Refusing GPU-optimized contents on a compressed surface gives no texture either, but without
    // a message.
    EXPECT_FALSE(makeOver(compressedSurface(0), {.width = 32, .height = 32, .allowGPUOptimizedContents = false}));
    EXPECT_TRUE(Platform::takeRecordedEvents().log.empty());
}

TEST_F(TextureSurface, WriteValidationRefusesShaderWritesOfSinglePixels) {
    // The setting has to be on before the textures are made, as it is their creation that is
    // tested.
    Platform::settings().preferences["SarvelCompressedWriteValidation"] = true;
    NVXTextureDescriptor descriptor{.width = 32, .height = 32, .usage = NVXTextureUsage::ShaderWrite};
    EXPECT_FALSE(makeOver(compressedSurface(0), descriptor));
    // The same shader write on the same kind of surface passes once the descriptor asks for lossy
    // compression.
    descriptor.compressionType = NVXTextureCompressionType::Lossy;
    EXPECT_TRUE(makeOver(compressedSurface(0), descriptor));
    // Built anew and not from `descriptor`, which now asks for Lossy: here BlockWritesOnly alone
    // has to be enough.
    EXPECT_TRUE(makeOver(compressedSurface(0),
                         {.width = 32, .height = 32, .usage = descriptor.usage | NVXTextureUsage::BlockWritesOnly}));
}

TEST_F(TextureSurface, RefusesSurfacesThatCannotHoldTheTexture) {
    // Each refusal below changes one thing from a pair that works, so that the reason for it is
    // clear.
    const NVXTextureDescriptor fitting{.width = 32, .height = 32};
    const SarvelPlaneDescriptor linear{.width = 32, .height = 32};
    SarvelPlaneDescriptor legacy = linear;
    legacy.compressionType = SarvelCompressionType::Legacy;
    // The pair that works. Without it the refusals could all come from a fault in the descriptors.
    EXPECT_TRUE(makeOver(SarvelCreate({.planes = {linear}}), fitting));
    EXPECT_FALSE(makeOver(SarvelCreate({.planes = {legacy}}), fitting));
    EXPECT_FALSE(makeOver(SarvelCreate({.planes = {linear}, .isTiled = true}), fitting));
    // The surface has plane 0 only.
    EXPECT_FALSE(makeOver(SarvelCreate({.planes = {linear}}), fitting, 1));
    // Slices count from 0, so slice 2 is the first one past the end of two.
    EXPECT_FALSE(makeOver(SarvelCreate({.planes = {linear}, .sliceCount = 2}), fitting, 0, 2));
    // One row too many on a linear surface, and then one column too many on a compressed one,
    // where rounding up to whole tiles must not make room for it.
    EXPECT_FALSE(makeOver(SarvelCreate({.planes = {linear}}), {.width = 32, .height = 33}));
    EXPECT_FALSE(makeOver(compressedSurface(0), {.width = 33, .height = 32}));
    EXPECT_FALSE(makeOver(SarvelCreate({.planes = {kRGBA8.plane(32, 32, Address::Tiled, false)}}),
                          {.width = 128, .height = 128}));
}

TEST_F(TextureSurface, ASharedTextureOpensWithTheCompressionThatItWasMadeWith) {
    NVXTextureDescriptor descriptor{.width = 90,
                                    .height = 70,
                                    .mipmapLevelCount = 3,
                                    .usage = NVXTextureUsage::ShaderWrite,
                                    .compressionType = NVXTextureCompressionType::Lossy};
    // The surface is made from properties that the device derives from the descriptor, so the
    // surface itself can tell a later user how the texture was laid out.
    const auto surface = SarvelCreate({.properties = device().copySarvelSharedTextureProperties(descriptor)});
    // The first texture is a temporary, so the image has to be found again in the surface's
    // memory. Level 1 is used because its place depends on the whole layout of level 0.
    const Image image = fill(makeOver(surface, descriptor), 1);

    // The second user asks for something else than what the surface was made with.
    descriptor.compressionType = NVXTextureCompressionType::Disabled;
    const auto opened = device().newTextureWithDescriptor(descriptor, surface.get(), 0);
    // Opening writes the actual compression back into the caller's descriptor, which is why
    // `descriptor` cannot be const.
    EXPECT_EQ(descriptor.compressionType, NVXTextureCompressionType::Lossy);
    EXPECT_EQ(opened->compressionFeedback(), 1u);
    EXPECT_TRUE(read(opened, 1).bytes == image.bytes);

    // Only the compression gives way to the surface: a width other than the shared one is still
    // refused.
    descriptor.width = 900;
    EXPECT_FALSE(makeOver(surface, descriptor));
}

class TextureLayoutObject : public TextureFixture {
protected:
    // Half of the 80 x 64 that the tests below give level 0. In blocks of 4 x 4 it is 10 x 8.
    static constexpr NVXRegion kLevelOne = NVXRegionMake2D(0, 0, 40, 32);

    // Lays out memory whose level 1 holds `pixels`, which start three bytes in.
    static Bytes layOut(NVXTextureLayout& layout, const Bytes& pixels) {
        Bytes memory(layout.size());
        // Initializing comes first, as it fills in the metadata; finalizing comes last, as it
        // writes the watermark into the final 16 bytes. The copy goes between them.
        layout.initializeTextureMemory(memory.data());
        layout.copyFromLinearBytes(pixels.data(), {.offset = 3}, memory.data(), 0, 1, kLevelOne);
        layout.finalizeTextureMemory(memory.data());

        // The check reads from a copy, so that the memory handed back is just as finalizing left
        // it, whatever reading does to its input.
        Bytes copy = memory, readBack(pixels.size());
        layout.copyFromTextureMemory(copy.data(), 0, 1, kLevelOne, readBack.data(), {.offset = 3});
        // The three bytes before the offset are not part of the image and are left out of the
        // comparison.
        EXPECT_TRUE(std::equal(pixels.begin() + 3, pixels.end(), readBack.begin() + 3));
        return memory;
    }
};

TEST_F(TextureLayoutObject, ItsMemoryReadsBackThroughATextureOverTheCallersBytes) {
    Platform::settings().internalBuild = true;
    const NVXTextureDescriptor descriptor{
        .width = 80, .height = 64, .mipmapLevelCount = 2, .compressionType = NVXTextureCompressionType::Lossy};
    const Bytes pixels = noise(3 + 40 * 32 * 4);
    // The layout is needed only while the memory is filled; the texture is later made from the
    // bytes and the descriptor alone.
    Bytes memory = layOut(*device().newTextureLayoutWithDescriptor(descriptor, false), pixels);

    int releases = 0;
    const auto over = [&](uint64_t length) {
        // The callback counts and frees nothing, because the vector owns the memory.
        return device().newTextureWithBytesNoCopy(memory.data(), length, descriptor,
                                                  [&](void*, uint64_t) { ++releases; });
    };
    // Without the watermark's 16 bytes the length is still enough, but one byte less cuts into the
    // texture. A refused texture must not call the callback, as the caller still owns the memory.
    EXPECT_FALSE(over(memory.size() - 17));
    EXPECT_EQ(releases, 0);
    EXPECT_TRUE(read(over(memory.size() - 16), 1).bytes == Bytes(pixels.begin() + 3, pixels.end()));
    // Level 0 was never written, so it must read as the zeros that the vector started with.
    EXPECT_THAT(read(over(memory.size()), 0).bytes, Each(0));
    // One call for each of the two textures that were made; both were temporaries and are gone by
    // now.
    EXPECT_EQ(releases, 2);
}

TEST_F(TextureLayoutObject, BlocksInABufferNeedItsWatermark) {
    const NVXTextureDescriptor descriptor{.pixelFormat = BC1_RGBA, .width = 80, .height = 64, .mipmapLevelCount = 2};
    // Level 1 is 10 x 8 blocks of 8 bytes, 640 bytes after the three that are skipped.
    const Bytes blocks = noise(3 + 10 * 8 * 8);
    Bytes memory = layOut(*device().newTextureLayoutWithDescriptor(descriptor, true), blocks);
    const auto over = [&](uint64_t length) {
        // The row length is that of level 0: 80 / 4 = 20 blocks of 8 bytes, 160 bytes. Each call
        // makes a new buffer, so it sees the memory as it is at that moment.
        return device().newBufferWithBytes(memory.data(), length, {})->newTextureWithDescriptor(descriptor, 0, 160);
    };
    EXPECT_TRUE(read(over(memory.size()), 1).bytes == Bytes(blocks.begin() + 3, blocks.end()));
    // Unlike a texture over plain bytes, one in a buffer needs the full size, watermark included.
    EXPECT_FALSE(over(memory.size() - 1));
    // One flipped bit in the last byte changes the watermark and leaves the image as it was, so
    // the length alone does not decide.
    memory.back() ^= 1;
    EXPECT_FALSE(over(memory.size()));
}

TEST_F(TextureLayoutObject, PreparesEachMetadataPlaneAndWritesOnlyTheWatermark) {
    // The raw marker is the size of a macroblock's subblock less one: 32 elements, of 4 bytes and of 1.
    const struct {
        NVXTextureDescriptor descriptor;
        // One byte for each metadata plane: 32 x 4 - 1 = 127 is 0x7F and 32 x 1 - 1 = 31 is 0x1F.
        // With a lossy footprint the marker is 0.
        std::array<uint8_t, 2> fill;
    } cases[] = {
        {{.width = 64, .height = 64}, {0x7F}},
        {{.pixelFormat = Depth32Stencil8, .width = 64, .height = 64}, {0x7F, 0x1F}},
        {{.width = 64,
          .height = 64,
          .compressionType = NVXTextureCompressionType::Lossy,
          .compressionFootprint = Footprint::Half},
         {0}},
    };
    for (const auto& c : cases) {
        const Ref<NVXTextureLayout> layout = device().newTextureLayoutWithDescriptor(c.descriptor, true);
        // A texture laid out from the same descriptor tells where the metadata should be,
        // independently of the layout object.
        const Texture core = layOutTexture(c.descriptor, true);
        ASSERT_TRUE(layout && core.hasCompressedLevels()) << &c - cases;

        // Both buffers start with the same nonzero pattern, so a byte written outside the
        // metadata, even a zero, shows up in the comparison.
        Bytes expected(layout->size(), 0xCD), memory = expected;
        // A plane's metadata follows that plane's data, so its start is the plane's offset plus
        // its size. For the plain 64 x 64 case that is 16384, with 128 bytes to fill.
        for (uint32_t plane = 0; plane < core.format->planeCount; ++plane) {
            const uint64_t start =
                (plane ? core.planeOffsetView1 : 0) + core.getPlaneSize(AddressingView::Memory, plane, false);
            const uint64_t bytes = core.compressionMetadata->metadataPlanes[plane].totalSizeView1;
            // An empty range would let the comparison pass without any metadata being checked.
            ASSERT_GT(bytes, 0u);
            std::fill_n(expected.begin() + start, bytes, c.fill[plane]);
        }
        layout->initializeTextureMemory(memory.data());
        EXPECT_TRUE(memory == expected) << &c - cases;

        // Finalizing may add these 16 bytes at the very end and nothing else; `expected` keeps the
        // metadata and the pattern from before.
        const NVXTextureLayoutWatermark watermark = layout->watermark();
        std::ranges::copy(watermark, expected.end() - 16);
        layout->finalizeTextureMemory(memory.data());
        EXPECT_TRUE(memory == expected) << &c - cases;
    }
}

TEST_F(TextureLayoutObject, AnswersSizeAndGranularity) {
    const auto layoutOf = [&](const NVXTextureDescriptor& descriptor) {
        return device().newTextureLayoutWithDescriptor(descriptor, true);
    };
    const auto multisampled = [&](uint64_t samples) {
        return layoutOf(
            {.textureType = NVXTextureType::Type2DMultisample, .width = 32, .height = 32, .sampleCount = samples});
    };
    // 64 x 64 pixels of 4 bytes, then 128 bytes of metadata, then the watermark of 16 bytes.
    EXPECT_EQ(layoutOf({.width = 64, .height = 64})->size(), 16384u + 128 + 16);
    // The granularity shrinks as samples grow, holding 256 samples each time: 8 x 8 x 4 and 8 x 4
    // x 8.
    EXPECT_EQ(multisampled(4)->copyGranularity(), (NVXSize{8, 8, 1}));
    EXPECT_EQ(multisampled(8)->copyGranularity(), (NVXSize{8, 4, 1}));
    // For a block format the unit is one block, here 8 x 5 pixels, as part of a block cannot be
    // copied.
    EXPECT_EQ(layoutOf({.pixelFormat = ASTC_8x5_Unorm})->copyGranularity(), (NVXSize{8, 5, 1}));
    // A descriptor that cannot be laid out, by its format or by a width of zero, gives a null
    // layout, so callers have to check before using it.
    EXPECT_FALSE(layoutOf({.pixelFormat = ReservedVideo607}));
    EXPECT_FALSE(layoutOf({.width = 0}));
}

}  // namespace
}  // namespace ZVK::TextureTesting
