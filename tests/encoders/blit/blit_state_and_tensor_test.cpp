// Compression-state operations, tensor copies and indirect command copies of the classic blit encoder.
#include <nuvra/blit_encoder.h>
#include <nuvra/heap.h>
#include <nuvra/indirect_command_buffer.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "command/zvka_barrier_tracker.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "encoders/blit/zvka_blit_tensor_copy.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "hardware/zvka_command_records.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_tensor_state.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_tensor.h"
#include "resources/zvka_texture.h"
#include "tests/command/command_fixture.h"
#include "tests/encoders/blit/blit_state_words.h"
#include "tests/encoders/common/levels_and_slices_a_texture_lacks.h"
#include "tests/encoders/common/oversized_tensor_copies.h"

namespace {

using Testing::CommandKind;

// What a sequence of blits committed: the compute launches and the render blits.
struct Encoded {
    std::vector<Testing::Launch> launches;
    size_t renderBlits = 0;

    bool operator==(const Encoded& other) const {
        return launches.size() == other.launches.size() && renderBlits == other.renderBlits;
    }
};

std::ostream& operator<<(std::ostream& out, const Encoded& encoded) {
    return out << encoded.launches.size() << " launches, " << encoded.renderBlits << " render blits";
}

Encoded counts(size_t launches, size_t renderBlits) { return {std::vector<Testing::Launch>(launches), renderBlits}; }

class BlitStates : public CommandFixture {
public:
    static void enableComputeShaderBlits(bool on) {
        auto setting = makeRef<NVXDictionary>();
        setting->set("EnableVSLBlit", NVXValue(on));
        Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
    }

    // A 128 x 128 float tensor, large enough for an allocation of its own: small tensors share one, and listing either
    // of them lists both.
    Ref<NVXTensor> newTensorOfItsOwn() {
        const Ref<NVXTensor> made =
            device().newTensorWithDescriptor({.dimensions = {128, 128}, .dataType = NVXDataType::Float}, nullptr);
        EXPECT_TRUE(made);
        return made;
    }

    Encoded encode(const std::function<void(NVXBlitCommandEncoder&)>& body) {
        const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        body(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        Encoded encoded;
        for (const Testing::Command& command : submission.commands) {
            if (command.kind == CommandKind::FastRender) ++encoded.renderBlits;
            encoded.launches.insert(encoded.launches.end(), command.stream.launches.begin(),
                                    command.stream.launches.end());
        }
        lastSubmission = submission;
        return encoded;
    }

    struct Shape {
        NVXTextureType type = NVXTextureType::Type2D;
        uint64_t depth = 1, levels = 1;
        NVXTextureCompressionType compression = NVXTextureCompressionType::Lossless;
        NVXResourceOptions options = NVXResourceOptions::None;
        NVXTextureUsage usage = NVXTextureUsage::ShaderRead;
        NVXPixelFormat format = NVXPixelFormat::RGBA8Unorm;
    };
    Ref<NVXTexture> newTexture(const Shape& shape) {
        NVXTextureDescriptor descriptor;
        descriptor.textureType = shape.type;
        descriptor.pixelFormat = shape.format;
        descriptor.width = 64;
        descriptor.height = 64;
        descriptor.depth = shape.depth;
        descriptor.mipmapLevelCount = shape.levels;
        descriptor.compressionType = shape.compression;
        if (shape.compression == NVXTextureCompressionType::Lossy)
            descriptor.compressionFootprint = NVXTextureCompressionFootprint::Half;
        descriptor.resourceOptions = shape.options;
        descriptor.usage = shape.usage;
        Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        EXPECT_TRUE(texture);
        return texture;
    }
    static const Texture& coreOf(const Ref<NVXTexture>& texture) { return ZVKTexture::implOf(*texture); }
    // 256 x 256 pixels of 4:2:0 video over a compressed shared surface: its chroma plane has 128 x 128.
    Ref<NVXTexture> newPlanarTexture() {
        SarvelDescriptor video{.planes = {{256, 256, 1}, {128, 128, 2}}};
        for (SarvelPlaneDescriptor& plane : video.planes) {
            plane.addressFormat = SarvelAddressFormat::Interchange;
            plane.compressionType = SarvelCompressionType::Interchange;
        }
        const Ref<Sarvel> surface = SarvelCreate(video);
        NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::YCbCr8_420_2Plane,
                                        .width = 256,
                                        .height = 256,
                                        .usage = NVXTextureUsage::ShaderRead};
        return device().newTextureWithDescriptor(descriptor, surface.get(), 0);
    }

    Testing::Submission lastSubmission;
    void expectCompressionStatesToHoldUnderPressure();
    void expectMipmapsAndTensorCopiesToHoldUnderPressure();
    void expectToHoldUnderPressure(const std::function<void(NVXBlitCommandEncoder&)>& body);
};

constexpr auto kPrivate = NVXResourceOptions::StorageModePrivate;

// A 64 x 64 texture has metadata on its levels of whole 16 x 16 macroblocks: 64, 32 and 16.
TEST_F(BlitStates, WholeTextureFormsActOnTheCompressedLevelsThatTheirStorageAllows) {
    const Shape mipmapped{.levels = 5};
    ASSERT_EQ(coreOf(newTexture(mipmapped)).compressedLevelCount(), 3u);
    using Operation = std::function<void(NVXBlitCommandEncoder&, NVXTexture*)>;
    const Operation toCPU = [](NVXBlitCommandEncoder& e, NVXTexture* t) { e.optimizeContentsForCPUAccess(t); };
    const Operation toGPU = [](NVXBlitCommandEncoder& e, NVXTexture* t) { e.optimizeContentsForGPUAccess(t); };
    const Operation invalidate = [](NVXBlitCommandEncoder& e, NVXTexture* t) { e.invalidateCompressedTexture(t); };
    struct Case {
        const char* name;
        Shape shape;
        const Operation& operation;
        Encoded expected;
    };
    const Shape lossyPrivate{.levels = 5, .compression = NVXTextureCompressionType::Lossy, .options = kPrivate};
    const Case cases[] = {
        // A copy through the plain view and a header fill for each level.
        {"decompress", mipmapped, toCPU, counts(3, 3)},
        {"decompress private", {.levels = 5, .options = kPrivate}, toCPU, counts(0, 0)},
        {"decompress lossy", {.levels = 5, .compression = NVXTextureCompressionType::Lossy}, toCPU, counts(0, 0)},
        {"decompress plain", {.levels = 5, .compression = NVXTextureCompressionType::Disabled}, toCPU, counts(0, 0)},
        // A region copy of each level onto itself.
        {"recompress", mipmapped, toGPU, counts(3, 0)},
        {"recompress private", {.levels = 5, .options = kPrivate}, toGPU, counts(0, 0)},
        // Shader writes let the GPU keep a private texture compressed; a depth format stays compressed with them.
        {"recompress private shader-written",
         {.levels = 5,
          .options = kPrivate,
          .usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::ShaderWrite,
          .format = NVXPixelFormat::Depth32Float},
         toGPU,
         counts(3, 0)},
        // Storage and footprint do not matter: one zero fill of the headers of each level.
        {"invalidate lossy private", lossyPrivate, invalidate, counts(3, 0)},
    };
    for (const Case& c : cases) {
        const Ref<NVXTexture> texture = newTexture(c.shape);
        EXPECT_EQ(encode([&](NVXBlitCommandEncoder& encoder) { c.operation(encoder, texture.get()); }), c.expected)
            << c.name;
    }
}

TEST_F(BlitStates, ADecompressionWritesThePlainViewAndMarksEveryHeaderUncompressed) {
    const Ref<NVXTexture> texture = newTexture({});
    const Encoded encoded =
        encode([&](NVXBlitCommandEncoder& encoder) { encoder.optimizeContentsForCPUAccess(texture.get(), 0, 0); });
    ASSERT_EQ(encoded, counts(1, 1));
    EXPECT_TRUE(lastSubmission.commands.front().usageOf(coreOf(texture).gpuAddress).has_value());
    // A level that has no metadata is left as it is.
    const Ref<NVXTexture> mipmapped = newTexture({.levels = 5});
    EXPECT_EQ(encode([&](NVXBlitCommandEncoder& encoder) {
                  encoder.optimizeContentsForCPUAccess(mipmapped.get(), 0, 3);
                  encoder.optimizeContentsForGPUAccess(mipmapped.get(), 0, 4);
                  encoder.invalidateCompressedTexture(mipmapped.get(), 0, 3);
              }),
              counts(0, 0));
}

// The copy through the plain view spans each plane's own pixels: the chroma plane of a 4:2:0 texture has a quarter.
TEST_F(BlitStates, ADecompressionCopiesEachPlaneOverItsOwnPixels) {
    const Ref<NVXTexture> texture = newPlanarTexture();
    ASSERT_TRUE(texture);
    ASSERT_EQ(coreOf(texture).compressedLevelCount(), 1u);
    const Encoded encoded =
        encode([&](NVXBlitCommandEncoder& encoder) { encoder.optimizeContentsForCPUAccess(texture.get(), 0, 0); });
    ASSERT_EQ(encoded, counts(2, 2));
    EXPECT_EQ(encoded.launches[0].grid, (Testing::Size3{256, 256, 1}));
    EXPECT_EQ(encoded.launches[1].grid, (Testing::Size3{128, 128, 1}));
}

// The API's levels, slices and counts are 64-bit: one past 32 bits names none of a texture's subresources, where its
// low bits would name level or slice 0 (or a count of 1). Each operation, given the low bits alone, does encode work.
TEST_F(BlitStates, ALevelSliceOrCountPast32BitsNamesNothing) {
    const Ref<NVXTexture> texture = newTexture({}), other = newTexture({});
    const Ref<NVXBuffer> rows = device().newBufferWithLength(64 * 64 * 4, {});
    ASSERT_TRUE(rows && coreOf(texture).compressionMetadata);
    using enum NVXTextureReadAccessPattern;
    using Operation = std::function<void(NVXBlitCommandEncoder&, uint64_t)>;
    const std::array<uint8_t, 4> texel{1, 2, 3, 4};
    const auto regionCopy = [&](uint64_t sourceSlice, uint64_t sourceLevel, uint64_t slice, uint64_t level) {
        return [=, &texture, &other](NVXBlitCommandEncoder& e, uint64_t high) {
            e.copyFromTexture(texture.get(), sourceSlice * high, sourceLevel * high, {0, 0, 0}, {8, 8, 1}, other.get(),
                              slice * high, level * high, {0, 0, 0});
        };
    };
    const std::pair<const char*, Operation> cases[] = {
        {"region copy from slice", regionCopy(1, 0, 0, 0)},
        {"region copy from level", regionCopy(0, 1, 0, 0)},
        {"region copy to slice", regionCopy(0, 0, 1, 0)},
        {"region copy to level", regionCopy(0, 0, 0, 1)},
        {"whole copy from level",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, high, other.get(), 0, 0, 1, 1); }},
        {"whole copy to slice",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, 0, other.get(), high, 0, 1, 1); }},
        {"whole copy of slices",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, 0, other.get(), 0, 0, high + 1, 1); }},
        {"whole copy of levels",
         [&](auto& e, uint64_t high) { e.copyFromTexture(texture.get(), 0, 0, other.get(), 0, 0, 1, high + 1); }},
        {"buffer to level",
         [&](auto& e, uint64_t high) {
             e.copyFromBuffer(rows.get(), 0, 256, 0, {64, 64, 1}, texture.get(), 0, high, {0, 0, 0}, {});
         }},
        {"slice to buffer",
         [&](auto& e, uint64_t high) {
             e.copyFromTexture(texture.get(), high, 0, {0, 0, 0}, {64, 64, 1}, rows.get(), 0, 256, 0, {});
         }},
        {"fill of level",
         [&](auto& e, uint64_t high) {
             e.fillTexture(texture.get(), high, 0, NVXRegionMake2D(0, 0, 8, 8), texel.data(), texel.size());
         }},
        {"decompression of slice",
         [&](auto& e, uint64_t high) { e.optimizeContentsForCPUAccess(texture.get(), high, 0); }},
        {"recompression of level",
         [&](auto& e, uint64_t high) { e.optimizeContentsForGPUAccess(texture.get(), 0, high); }},
        {"access pattern of level",
         [&](auto& e, uint64_t high) {
             e.optimizeContentsForTexture(texture.get(), Random, NVXTextureAccessor::GPU, 0, high);
         }},
        {"invalidation of slice",
         [&](auto& e, uint64_t high) { e.invalidateCompressedTexture(texture.get(), high, 0); }},
    };
    constexpr uint64_t kPast32Bits = uint64_t{1} << 32;
    for (const auto& [name, operation] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NE(encode([&](NVXBlitCommandEncoder& encoder) { operation(encoder, 0); }), counts(0, 0));
        EXPECT_EQ(encode([&](NVXBlitCommandEncoder& encoder) { operation(encoder, kPast32Bits); }), counts(0, 0));
    }
}

// A level or slice that a texture lacks names memory past its subresources: each operation that takes one is dropped,
// on both back ends, where the last level or slice that the texture has is still worked on. A value past 32 bits whose
// low bits name the last one is dropped too, and so is a whole copy whose counts run past either texture.
TEST_F(BlitStates, ALevelOrSliceThatATextureLacksIsNotTouched) {
    const Testing::LevelsAndSlices textures(device());
    ASSERT_TRUE(textures.made() && coreOf(textures.texture).compressionMetadata);
    for (const bool computeShaderBlits : {false, true}) {
        enableComputeShaderBlits(computeShaderBlits);
        SCOPED_TRACE(computeShaderBlits ? "compute-shader blits" : "legacy blits");
        for (const auto& [name, copy] : textures.textureBufferCopies<NVXBlitCommandEncoder>()) {
            SCOPED_TRACE(name);
            EXPECT_NE(encode(copy), counts(0, 0));
        }
        for (const auto& [name, operation, fits] : textures.blits<NVXBlitCommandEncoder>()) {
            SCOPED_TRACE(name);
            EXPECT_NE(encode([&](NVXBlitCommandEncoder& encoder) { operation(encoder, fits); }), counts(0, 0));
            for (const uint64_t lacks : {fits + 1, fits + 7, (uint64_t{1} << 32) + fits}) {
                EXPECT_EQ(encode([&](NVXBlitCommandEncoder& encoder) { operation(encoder, lacks); }), counts(0, 0))
                    << lacks;
            }
        }
    }
}

TEST_F(BlitStates, AccessPatternsChooseBetweenDecompressionAndRecompression) {
    const Ref<NVXTexture> texture = newTexture({});
    struct Case {
        NVXTextureReadAccessPattern pattern;
        NVXTextureAccessor accessor;
        Encoded expected;
    };
    using enum NVXTextureReadAccessPattern;
    const Case cases[] = {
        {Sequential, NVXTextureAccessor::GPU, counts(1, 1)},
        {Random, NVXTextureAccessor::CPU, counts(1, 1)},
        {Random, NVXTextureAccessor::GPU, counts(1, 0)},
        {Default, NVXTextureAccessor::CPU, counts(0, 0)},
        {NVXTextureReadAccessPattern{3}, NVXTextureAccessor::CPU, counts(0, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode([&](NVXBlitCommandEncoder& encoder) {
                      encoder.optimizeContentsForTexture(texture.get(), c.pattern, c.accessor, 0, 0);
                  }),
                  c.expected)
            << rawValue(c.pattern) << " " << rawValue(c.accessor);
        EXPECT_EQ(encode([&](NVXBlitCommandEncoder& encoder) {
                      encoder.optimizeContentsForTexture(texture.get(), c.pattern, c.accessor);
                  }),
                  c.expected)
            << "whole texture, " << rawValue(c.pattern) << " " << rawValue(c.accessor);
    }
}

class ComputeShaderBlitStates : public BlitStates {
protected:
    ComputeShaderBlitStates() { enableComputeShaderBlits(true); }
};

// Commits the work that `body` records, once as it is and then under every list size and with each pool buffer refused
// in turn: what runs reaches only listed memory, only the first command that runs is marked first, and from the
// settings that leave the list whole on a single refused buffer loses no launch and no render blit.
void BlitStates::expectToHoldUnderPressure(const std::function<void(NVXBlitCommandEncoder&)>& body) {
    BlitStates& fixture = *this;
    const auto encode = [&] {
        const Ref<ZVKW9XFamilyCommandBuffer> commandBuffer = fixture.newCommandBuffer();
        const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder();
        body(*encoder);
        encoder->endEncoding();
        const Testing::Submission submission = fixture.commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        size_t running = 0, work = 0;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            EXPECT_EQ(command.isFirst, running == 0);
            ++running;
            work += command.stream.launches.size() + (command.kind == CommandKind::FastRender ? 1 : 0);
        }
        return work;
    };
    const size_t all = encode();
    ASSERT_GT(all, 0u);
    for (uint32_t setting = 0; setting < Testing::DeviceHarness::kPressureSettings; ++setting) {
        SCOPED_TRACE(testing::Message() << "pressure " << setting);
        Testing::DeviceHarness::applyPressure(setting);
        const size_t work = encode();
        Testing::DeviceHarness::failPooledBuffer(0);
        if (setting >= 64) {
            EXPECT_EQ(work, all);
        }
    }
    Testing::DeviceHarness::shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Compression-state work under every list size and with each pool buffer refused in turn: what runs reaches only
// listed memory, every command but the first that runs is not marked first, and a single refused buffer loses nothing.
void BlitStates::expectCompressionStatesToHoldUnderPressure() {
    BlitStates& fixture = *this;
    const Ref<NVXTexture> mipmapped = fixture.newTexture({.levels = 5});
    const Ref<NVXTexture> volume = fixture.newTexture({.type = NVXTextureType::Type3D, .depth = 4});
    const Ref<NVXTexture> array = fixture.newTexture({.type = NVXTextureType::Type2DArray, .levels = 3});
    ASSERT_TRUE(mipmapped && volume && array);
    expectToHoldUnderPressure([&](NVXBlitCommandEncoder& encoder) {
        encoder.optimizeContentsForCPUAccess(mipmapped.get());
        encoder.optimizeContentsForGPUAccess(mipmapped.get());
        encoder.invalidateCompressedTexture(mipmapped.get());
        encoder.optimizeContentsForCPUAccess(volume.get(), 0, 0);
        encoder.invalidateCompressedTexture(volume.get(), 0, 0);
        encoder.optimizeContentsForGPUAccess(volume.get(), 0, 0);
        encoder.optimizeContentsForCPUAccess(array.get());
        encoder.invalidateCompressedTexture(array.get());
    });
}

TEST_F(BlitStates, CompressionStatesHoldUnderPressure) { expectCompressionStatesToHoldUnderPressure(); }

TEST_F(ComputeShaderBlitStates, CompressionStatesHoldUnderPressure) { expectCompressionStatesToHoldUnderPressure(); }

// Legacy: a compute copy and a header render blit per depth plane; compute shaders: two launches per plane.
void expectDepthPlaneByDepthPlane(BlitStates& fixture, const Ref<NVXTexture>& texture, const Encoded& decompression,
                                  const Encoded& invalidation) {
    EXPECT_EQ(fixture.encode(
                  [&](NVXBlitCommandEncoder& encoder) { encoder.optimizeContentsForCPUAccess(texture.get(), 0, 0); }),
              decompression);
    EXPECT_EQ(fixture.encode(
                  [&](NVXBlitCommandEncoder& encoder) { encoder.invalidateCompressedTexture(texture.get(), 0, 0); }),
              invalidation);
}

TEST_F(BlitStates, ThreeDimensionalLevelsAreTreatedDepthPlaneByDepthPlane) {
    const Ref<NVXTexture> texture = newTexture({.type = NVXTextureType::Type3D, .depth = 4});
    ASSERT_TRUE(coreOf(texture).compressionMetadata);
    expectDepthPlaneByDepthPlane(*this, texture, counts(4, 4), counts(4, 0));
}

TEST_F(ComputeShaderBlitStates, ThreeDimensionalLevelsAreTreatedDepthPlaneByDepthPlane) {
    const Ref<NVXTexture> texture = newTexture({.type = NVXTextureType::Type3D, .depth = 4});
    ASSERT_TRUE(coreOf(texture).compressionMetadata);
    expectDepthPlaneByDepthPlane(*this, texture, counts(8, 0), counts(4, 0));
}

// The copy through the plain view covers the pixels of the level and plane that it decompresses, and no more, on either
// back end: level 1 of a 64 x 64 texture has 32 x 32, the chroma plane of a 4:2:0 texture a quarter of the first.
void expectDecompressionsToCoverTheirLevelAndPlane(BlitStates& fixture) {
    const Ref<NVXTexture> mipmapped = fixture.newTexture({.levels = 3});
    ASSERT_EQ(BlitStates::coreOf(mipmapped).compressedLevelCount(), 3u);
    for (const uint32_t level : {1u, 2u}) {
        const Encoded encoded = fixture.encode(
            [&](NVXBlitCommandEncoder& encoder) { encoder.optimizeContentsForCPUAccess(mipmapped.get(), 0, level); });
        ASSERT_FALSE(encoded.launches.empty());
        EXPECT_EQ(encoded.launches[0].grid, (Testing::Size3{64u >> level, 64u >> level, 1})) << level;
    }
    const Ref<NVXTexture> planar = fixture.newPlanarTexture();
    ASSERT_TRUE(planar);
    const Encoded encoded = fixture.encode(
        [&](NVXBlitCommandEncoder& encoder) { encoder.optimizeContentsForCPUAccess(planar.get(), 0, 0); });
    std::vector<Testing::Size3> copies;
    for (const Testing::Launch& launch : encoded.launches) copies.push_back(launch.grid);
    // On the compute-shader back end each plane's copy is followed by its header fill.
    if (copies.size() == 4) copies = {copies[0], copies[2]};
    EXPECT_THAT(copies, testing::ElementsAre(Testing::Size3{256, 256, 1}, Testing::Size3{128, 128, 1}));
}

TEST_F(BlitStates, ADecompressionCoversThePixelsOfItsLevelAndPlane) {
    expectDecompressionsToCoverTheirLevelAndPlane(*this);
}

TEST_F(ComputeShaderBlitStates, ADecompressionCoversThePixelsOfItsLevelAndPlane) {
    expectDecompressionsToCoverTheirLevelAndPlane(*this);
}

// Copies of whole subresources of a 4:2:0 texture, recompression onto itself and a copy onto another such texture,
// cover each plane's own pixels: the chroma plane has a quarter of the first plane's, and a region of the first
// plane's size would write past it.
void expectWholePlaneCopiesToCoverTheirPixels(BlitStates& fixture) {
    const Ref<NVXTexture> planar = fixture.newPlanarTexture(), other = fixture.newPlanarTexture();
    ASSERT_TRUE(planar && other);
    const std::pair<const char*, std::function<void(NVXBlitCommandEncoder&)>> cases[] = {
        {"recompression", [&](auto& e) { e.optimizeContentsForGPUAccess(planar.get(), 0, 0); }},
        {"whole copy", [&](auto& e) { e.copyFromTexture(other.get(), 0, 0, planar.get(), 0, 0, 1, 1); }},
    };
    for (const auto& [name, copy] : cases) {
        std::vector<Testing::Size3> grids;
        for (const Testing::Launch& launch : fixture.encode(copy).launches) grids.push_back(launch.grid);
        EXPECT_THAT(grids, testing::ElementsAre(Testing::Size3{256, 256, 1}, Testing::Size3{128, 128, 1})) << name;
    }
}

TEST_F(BlitStates, CopiesOfWholePlanesCoverThePixelsOfEachPlane) { expectWholePlaneCopiesToCoverTheirPixels(*this); }

TEST_F(ComputeShaderBlitStates, CopiesOfWholePlanesCoverThePixelsOfEachPlane) {
    expectWholePlaneCopiesToCoverTheirPixels(*this);
}

// A region copy of a 4:2:0 texture names its region in the first plane's pixels; the chroma plane copies the same part
// of the picture, which is half as wide and half as high, and never more than the plane has.
void expectRegionCopiesToCoverTheSamePartOfEachPlane(BlitStates& fixture) {
    const Ref<NVXTexture> planar = fixture.newPlanarTexture(), other = fixture.newPlanarTexture();
    ASSERT_TRUE(planar && other);
    const struct {
        NVXOrigin origin;
        NVXSize size;
        Testing::Size3 first, chroma;
    } cases[] = {
        {{0, 0, 0}, {256, 256, 1}, {256, 256, 1}, {128, 128, 1}},
        {{0, 0, 0}, {64, 32, 1}, {64, 32, 1}, {32, 16, 1}},
        {{128, 64, 0}, {128, 64, 1}, {128, 64, 1}, {64, 32, 1}},
        // The launch covers whole blocks of the plane (32 pixels across on the first plane, 16 on the chroma one): the
        // chroma part [8, 24) spans two blocks, where the region's own origin, [16, 32), would span one.
        {{16, 16, 0}, {32, 32, 1}, {64, 64, 1}, {32, 32, 1}},
    };
    for (const auto& [origin, size, first, chroma] : cases) {
        std::vector<Testing::Size3> grids;
        for (const Testing::Launch& launch : fixture
                                                 .encode([&](NVXBlitCommandEncoder& encoder) {
                                                     encoder.copyFromTexture(planar.get(), 0, 0, origin, size,
                                                                             other.get(), 0, 0, origin);
                                                 })
                                                 .launches) {
            grids.push_back(launch.grid);
        }
        EXPECT_THAT(grids, testing::ElementsAre(first, chroma)) << size.width << " x " << size.height;
    }
}

TEST_F(BlitStates, RegionCopiesCoverTheSamePartOfEachPlane) { expectRegionCopiesToCoverTheSamePartOfEachPlane(*this); }

TEST_F(ComputeShaderBlitStates, RegionCopiesCoverTheSamePartOfEachPlane) {
    expectRegionCopiesToCoverTheSamePartOfEachPlane(*this);
}

// At odd edges the chroma plane takes every pixel that the region touches, first to last; the first plane and a plane
// that is not subsampled keep the region as named.
TEST_F(BlitStates, ARegionOnAChromaPlaneTakesEveryPixelItTouches) {
    const Ref<NVXTexture> planar = newPlanarTexture();
    ASSERT_TRUE(planar);
    const TextureFormat& format = *coreOf(planar).format;
    const struct {
        uint32_t plane;
        NVXOrigin origin;
        NVXSize size;
        NVXOrigin planeOrigin;
        NVXSize planeSize;
    } cases[] = {
        {1, {3, 1, 2}, {6, 4, 3}, {1, 0, 2}, {4, 3, 3}},
        {1, {2, 5, 0}, {1, 1, 1}, {1, 2, 0}, {1, 1, 1}},
        {1, {0, 0, 0}, {255, 1, 1}, {0, 0, 0}, {128, 1, 1}},
        {1, {4, 4, 0}, {0, 0, 1}, {2, 2, 0}, {0, 0, 1}},
        {1, {3, 3, 0}, {0, 0, 1}, {1, 1, 0}, {0, 0, 1}},
        {1, {3, 3, 0}, {0, 4, 1}, {1, 1, 0}, {0, 3, 1}},
        {1, {~0ull, ~0ull, 0}, {1, 1, 1}, {~0ull / 2, ~0ull / 2, 0}, {1, 1, 1}},
        {0, {3, 1, 0}, {6, 4, 1}, {3, 1, 0}, {6, 4, 1}},
    };
    for (const auto& [plane, origin, size, planeOrigin, planeSize] : cases) {
        const PlaneRegion region = planeRegion(format, plane, origin, size);
        EXPECT_EQ(region.origin, planeOrigin) << plane << ": " << origin.x << ", " << origin.y;
        EXPECT_EQ(region.size, planeSize) << plane << ": " << origin.x << ", " << origin.y;
    }
}

// A region with no width or no height copies nothing on any plane, also where an odd origin lies inside a chroma pixel.
TEST_F(ComputeShaderBlitStates, AnEmptyRegionCopiesNothingOnTheChromaPlane) {
    const Ref<NVXTexture> planar = newPlanarTexture(), other = newPlanarTexture();
    ASSERT_TRUE(planar && other);
    for (const NVXSize size : {NVXSize{0, 0, 1}, NVXSize{0, 4, 1}, NVXSize{4, 0, 1}}) {
        const auto encoded = encode([&](NVXBlitCommandEncoder& encoder) {
            encoder.copyFromTexture(planar.get(), 0, 0, {3, 3, 0}, size, other.get(), 0, 0, {3, 3, 0});
        });
        EXPECT_TRUE(encoded.launches.empty()) << size.width << " x " << size.height;
    }
}

// Tensor copies

TensorCopySide sideOf(TensorDataType data, const std::vector<uint64_t>& strides, const NVXTensorSlice& slice,
                      uint32_t tensorRank) {
    TensorCopySide side{data, data, tensorRank, {}, slice};
    std::copy(strides.begin(), strides.end(), side.elementStrides.begin());
    return side;
}

TensorCopySide sideOf(NVXDataType type, const std::vector<uint64_t>& strides, const NVXTensorSlice& slice,
                      uint32_t tensorRank) {
    return sideOf(*TensorDataType::of(type), strides, slice, tensorRank);
}

constexpr TensorDataType kTwoBits{11};

TEST(TensorCopyPlan, ByteElementsAreCountedInBytesAndPackedOnesInAlignedWords) {
    // 4 x 8 float32 of a dense 4 x 8 tensor.
    const NVXTensorSlice floats{{1, 2}, {4, 8}};
    const std::optional<TensorCopyPlan> plain = planTensorCopy(sideOf(NVXDataType::Float, {1, 4}, floats, 2), 10,
                                                               sideOf(NVXDataType::Float, {1, 4}, floats, 2), 3);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->threads, 32u);
    EXPECT_EQ(plain->arguments.unit, 4u);
    EXPECT_EQ(plain->arguments.sourceStrides[0], 4u);
    EXPECT_EQ(plain->arguments.sourceStrides[1], 16u);
    EXPECT_EQ(plain->arguments.sourceSizeProducts[0], 4u);
    EXPECT_EQ(plain->arguments.sourceSizeProducts[1], 32u);
    EXPECT_EQ(plain->arguments.sourceOrigin[1], 2u);
    EXPECT_EQ(plain->sourceByteOffset, 12u);
    EXPECT_EQ(plain->destinationByteOffset, 40u);

    // 128 x 2 two-bit elements: words of 16 bytes hold 64 of them.
    const NVXTensorSlice packed{{0, 0}, {128, 2}};
    const std::optional<TensorCopyPlan> words =
        planTensorCopy(sideOf(kTwoBits, {1, 128}, packed, 2), 8, sideOf(kTwoBits, {1, 128}, packed, 2), 0);
    ASSERT_TRUE(words);
    EXPECT_EQ(words->threads, 4u);
    EXPECT_EQ(words->arguments.unit, 16u);
    EXPECT_EQ(words->arguments.sourceSizeProducts[0], 2u);
    EXPECT_EQ(words->arguments.sourceSizeProducts[1], 4u);
    EXPECT_EQ(words->arguments.destinationStrides[0], 16u);
    EXPECT_EQ(words->arguments.destinationStrides[1], 32u);
    EXPECT_EQ(words->destinationByteOffset, 2u);
}

// The fourth-generation encoder takes its strides from the state's raw stride fields: packed codes (the set
// 0x1FB80: 7 to 9 and 11 to 16, the codes that pack rows bit to bit) count 1 for dimension 0 and raw x 8 / their
// divisor beyond it, the others raw / the element size. The element strides that both encoders plan with must be
// exactly those.
TEST(TensorCopyPlan, ElementStridesAreTheRawStrideFieldsOverThePackedDivisors) {
    constexpr uint32_t kPackedCodes = 0x1FB80;
    constexpr std::array<uint64_t, 10> kDivisors{6, 6, 4, 8, 2, 2, 3, 3, 4, 4};  // codes 7 to 16
    const std::array<uint64_t, 3> extents{8, 4, 2}, elementStrides{1, 8, 32};
    for (uint8_t code = 0; code < TensorStateFields::kTensorDataTypeCount; ++code) {
        const TensorStateHeapElem state(0x100000, TensorDataType{code}, extents, elementStrides);
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t raw = state.byteStride(i);
            const uint64_t expected = (kPackedCodes >> code & 1) != 0
                                          ? (i == 0 ? 1 : raw * 8 / kDivisors[code - 7])
                                          : raw / TensorStateFields::kTensorDataTypeSize[code];
            EXPECT_EQ(state.elementStride(i), expected) << "code " << int{code} << ", dimension " << i;
        }
    }

    // Two dense rows whose second lies 32 bytes on, which the block keeps as it is: 4-bit elements in 16-byte groups of
    // 32, and 128 elements of either 2-bit code in groups of 64. Code 11 is packed as code 12 is; taken as raw / its
    // element size, its second row would lie 8 bytes on.
    const struct {
        uint8_t code;
        uint64_t width;
        uint64_t threads;
    } packed[] = {{15, 64, 4}, {11, 128, 4}, {12, 128, 4}};
    for (const auto& [code, width, threads] : packed) {
        SCOPED_TRACE(int{code});
        const TensorStateHeapElem state(0x100000, TensorDataType{code}, std::array<uint64_t, 2>{width, 2},
                                        std::array<uint64_t, 2>{1, width});
        const NVXTensorSlice rows{{0, 0}, {width, 2}};
        const TensorCopySide side{
            TensorDataType{code}, state.dataType(), 2, {state.elementStride(0), state.elementStride(1)}, rows};
        const std::optional<TensorCopyPlan> plan = planTensorCopy(side, 0, side, 0);
        ASSERT_TRUE(plan);
        EXPECT_EQ(state.byteStride(1), 32u);
        EXPECT_EQ(plan->arguments.sourceStrides[0], 16u);
        EXPECT_EQ(plan->arguments.sourceStrides[1], 32u);
        EXPECT_EQ(plan->arguments.destinationStrides[1], 32u);
        EXPECT_EQ(plan->threads, threads);
    }
}

TEST(TensorCopyPlan, RanksScalarsAndEmptyDimensions) {
    const NVXTensorSlice flat{{0, 0}, {4, 6}}, deep{{0, 0, 0}, {2, 3, 4}}, scalar{{}, {}};
    const auto plan = [](const TensorCopySide& destination, const TensorCopySide& source) {
        return planTensorCopy(destination, 0, source, 0);
    };
    const std::optional<TensorCopyPlan> mixed =
        plan(sideOf(NVXDataType::Half, {1, 2, 6}, deep, 3), sideOf(NVXDataType::Half, {1, 4}, flat, 2));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(std::tuple(mixed->arguments.rank, mixed->arguments.sourceRank, mixed->arguments.destinationRank),
              std::tuple(3u, 2u, 3u));

    const std::optional<TensorCopyPlan> scalars =
        plan(sideOf(NVXDataType::Float, {}, scalar, 0), sideOf(NVXDataType::Float, {}, scalar, 0));
    ASSERT_TRUE(scalars);
    EXPECT_EQ(std::tuple(scalars->arguments.rank, scalars->arguments.sourceRank, scalars->threads),
              std::tuple(1u, 1u, uint64_t{1}));
    EXPECT_TRUE(scalars->holdsElements);
    EXPECT_EQ(scalars->arguments.sourceSizeProducts[0], 1u);
    EXPECT_EQ(scalars->arguments.sourceStrides[0], 1u);

    // A slice without dimensions of a tensor that has some copies nothing.
    EXPECT_FALSE(plan(sideOf(NVXDataType::Float, {1, 4}, flat, 2), sideOf(NVXDataType::Float, {1, 4}, scalar, 2)));

    // A dimension of size 0 is left out: its origin, stride and running count stay unwritten, and the count goes on
    // from the dimension before it. Packed elements count each unwritten count as 1.
    const NVXTensorSlice gap{{5, 7, 9}, {4, 0, 3}};
    const std::optional<TensorCopyPlan> skipped =
        plan(sideOf(NVXDataType::Float, {1, 4, 4}, gap, 3), sideOf(NVXDataType::Float, {1, 4, 4}, gap, 3));
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->holdsElements);  // so no launch carries these counts
    EXPECT_EQ(skipped->threads, 12u);
    for (const TensorCopyArguments::Values* counts :
         {&skipped->arguments.sourceSizeProducts, &skipped->arguments.destinationSizeProducts}) {
        EXPECT_EQ((*counts)[0], 4u);
        EXPECT_EQ((*counts)[1], 0u);
        EXPECT_EQ((*counts)[2], 12u);
    }
    EXPECT_EQ(skipped->arguments.sourceOrigin[1], 0u);
    EXPECT_EQ(skipped->arguments.sourceStrides[1], 0u);
    EXPECT_EQ(skipped->arguments.sourceOrigin[2], 9u);
    const NVXTensorSlice packedGap{{0, 0, 0}, {64, 0, 2}};
    const std::optional<TensorCopyPlan> packed =
        plan(sideOf(kTwoBits, {1, 64, 64}, packedGap, 3), sideOf(kTwoBits, {1, 64, 64}, packedGap, 3));
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->threads, 2u);  // 128 elements, 64 to each 16-byte group
    EXPECT_EQ(packed->arguments.sourceSizeProducts[0], 1u);
    EXPECT_EQ(packed->arguments.sourceSizeProducts[1], 1u);
    EXPECT_EQ(packed->arguments.sourceSizeProducts[2], 2u);
}

TEST_F(BlitStates, ATensorCopyIsOneComputeLaunchOnEitherBackEnd) {
    const Ref<NVXTensor> source = newTensorOfItsOwn(), destination = newTensorOfItsOwn();
    const Encoded encoded = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyFromTensor(source.get(), {{0, 0}, {4, 8}}, destination.get(), {{0, 0}, {4, 8}});
    });
    ASSERT_EQ(encoded.launches.size(), 1u);
    const uint64_t largest = core()
                                 .driverPipelines()
                                 .findOrCreateTensorBlitPipeline(TensorBlitProgramKey(0))
                                 .maxTotalThreadsPerThreadgroup();
    EXPECT_EQ(encoded.launches[0].grid, (Testing::Size3{32, 1, 1}));
    EXPECT_EQ(encoded.launches[0].threadgroup,
              (Testing::Size3{static_cast<uint32_t>(std::min<uint64_t>(32, largest)), 1, 1}));
    const Testing::Command& command = lastSubmission.commands.back();
    EXPECT_EQ(command.kind, CommandKind::Compute);
    // The encoder's dispatches are concurrent, so a barrier orders the copy before whatever follows it.
    const std::vector<Testing::StreamRecord>& records = command.stream.records;
    const size_t next = encoded.launches[0].record + 1;
    ASSERT_LT(next, records.size());
    EXPECT_EQ(records[next].kind, Testing::RecordKind::Barrier);
    EXPECT_EQ(command.usageOf(ZVKW9XFamilyTensor::implOf(*source).gpuAddress), ResourceUsage::kRead);
    EXPECT_EQ(command.usageOf(ZVKW9XFamilyTensor::implOf(*destination).gpuAddress), ResourceUsage::kReadWrite);
    // The command carries blit work as well as the dispatch.
    const auto used = command.record.at<StageBarrier>(offsetof(HardwareCommand<ZVKComputeCommandRec>, stream) +
                                                      offsetof(ZVKStreamHardwareCommandRec, commandState));
    EXPECT_NE(used.after & InternalStage::kBlit, 0u);
}

// A slice with a dimension of size 0 holds no element, as the tensor's own slice access sees it: a copy from or into
// one copies nothing, where leaving the dimension out of the count would launch the elements of the others. A copy
// beside it in the same encoder runs as ever.
TEST_F(BlitStates, ATensorCopyOfASliceWithoutElementsCopiesNothingOnEitherBackEnd) {
    const Ref<NVXTensor> source = newTensorOfItsOwn(), destination = newTensorOfItsOwn();
    const NVXTensorSlice whole{{0, 0}, {4, 8}};
    const struct {
        const char* name;
        NVXTensorSlice from, into;
    } empties[] = {
        {"every dimension 0", {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}},
        {"one dimension 0", {{0, 0}, {4, 0}}, {{0, 0}, {4, 0}}},
        {"the destination's", whole, {{2, 2}, {0, 8}}},
        {"the source's", {{1, 1}, {4, 0}}, whole},
        // Dimensions past the sixteen that the kernel's block holds lie past the tensor's rank, where only sizes of 0
        // and 1 name its elements; one of size 0 leaves the box as empty as any other.
        {"one past the sixteenth", {{}, {4, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}, whole},
        {"the destination's past the sixteenth", whole, {{}, {4, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}},
    };
    for (const bool computeShaderBlits : {false, true}) {
        enableComputeShaderBlits(computeShaderBlits);
        for (const auto& empty : empties) {
            SCOPED_TRACE(testing::Message() << empty.name << (computeShaderBlits ? ", compute-shader blits" : ""));
            EXPECT_THAT(encode([&](NVXBlitCommandEncoder& encoder) {
                            encoder.copyFromTensor(source.get(), empty.from, destination.get(), empty.into);
                        }).launches,
                        testing::IsEmpty());
            const Encoded beside = encode([&](NVXBlitCommandEncoder& encoder) {
                encoder.copyFromTensor(source.get(), empty.from, destination.get(), empty.into);
                encoder.copyFromTensor(source.get(), whole, destination.get(), whole);
            });
            EXPECT_EQ(beside.launches.size(), 1u);
            if (!beside.launches.empty()) {
                EXPECT_EQ(beside.launches.back().grid, (Testing::Size3{32, 1, 1}));
            }
        }
    }
}

// A launch's grid holds at most 2^32 - 1 threads, and the block's running counts 64 bits: a copy past either is
// reported and left out, before it ends the legacy side's command or lists either tensor.
TEST_F(BlitStates, ATensorCopyThatOneLaunchCannotCarryIsLeftOutOnEitherBackEnd) {
    const Testing::TensorsAtTheEdge tensors = Testing::newTensorsAtTheEdge(device());
    const Ref<NVXBuffer> filled = newBuffer();
    ASSERT_TRUE(tensors.made() && filled);
    const uint64_t largest = core()
                                 .driverPipelines()
                                 .findOrCreateTensorBlitPipeline(TensorBlitProgramKey(0))
                                 .maxTotalThreadsPerThreadgroup();
    const auto fill = [&](NVXBlitCommandEncoder& encoder) { encoder.fillBuffer(filled.get(), {0, 256}, 7); };
    for (const bool computeShaderBlits : {false, true}) {
        enableComputeShaderBlits(computeShaderBlits);
        const Encoded fills = encode([&](NVXBlitCommandEncoder& encoder) {
            fill(encoder);
            fill(encoder);
        });
        const size_t fillCommands = lastSubmission.commands.size();
        for (const Testing::TensorCopyAtTheEdge& row : tensors.copies()) {
            SCOPED_TRACE(std::string(row.name) + (computeShaderBlits ? ", compute-shader blits" : ", legacy blits"));
            testing::internal::CaptureStderr();
            bool ranged = false;
            std::vector<Platform::FailureReport> misuse;
            const Encoded encoded = encode([&](NVXBlitCommandEncoder& encoder) {
                fill(encoder);
                Platform::startRecordingEvents();
                row.encode(encoder);
                misuse = Platform::takeRecordedEvents().failureReports;
                uint32_t first = 0, last = 0;
                ranged = encoder.commandBatchIdRangeMin(&first, &last);
                fill(encoder);
            });
            const std::string reports = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(lastSubmission.problems.empty());
            const auto listed = [&](NVXTensor* tensor) {
                return std::ranges::any_of(lastSubmission.commands, [&](const Testing::Command& command) {
                    return command.usageOf(ZVKW9XFamilyTensor::implOf(*tensor).gpuAddress).has_value();
                });
            };
            ASSERT_EQ(misuse.size(), row.isMisuse() ? 1u : 0u);
            if (row.isMisuse()) {
                EXPECT_EQ(misuse[0].method, "copyFromTensor");
                EXPECT_THAT(misuse[0].message, testing::HasSubstr(row.reported));
                EXPECT_THAT(misuse[0].message, testing::HasSubstr("left out"));
                EXPECT_THAT(reports, testing::Not(testing::HasSubstr("left out")));
            } else if (row.threads == 0) {
                EXPECT_THAT(reports, testing::HasSubstr(row.reported));
                EXPECT_THAT(reports, testing::HasSubstr("left out"));
            }
            if (row.threads == 0) {
                EXPECT_EQ(encoded, fills);
                EXPECT_EQ(lastSubmission.commands.size(), fillCommands);
                EXPECT_FALSE(ranged) << "a copy left out has no batch range, not the fill's before it";
                EXPECT_FALSE(listed(row.source) || listed(row.destination));
                continue;
            }
            EXPECT_THAT(reports, testing::Not(testing::HasSubstr("left out")));
            EXPECT_TRUE(ranged);
            ASSERT_EQ(encoded.launches.size(), fills.launches.size() + 1);
            const auto copy = std::ranges::find(
                encoded.launches, Testing::Size3{static_cast<uint32_t>(row.threads), 1, 1}, &Testing::Launch::grid);
            ASSERT_NE(copy, encoded.launches.end());
            EXPECT_EQ(copy->threadgroup, (Testing::Size3{static_cast<uint32_t>(std::min(row.threads, largest)), 1, 1}));
            EXPECT_TRUE(listed(row.source) && listed(row.destination));
        }
    }
}

// Indirect command buffers on the compute-shader back end

TEST_F(BlitStates, ComputeShaderBlitsResetAndCopyCommandsOneThreadEach) {
    enableComputeShaderBlits(true);
    const auto make = [&] {
        return device().newIndirectCommandBufferWithDescriptor(
            {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .maxKernelBufferBindCount = 2}, 6000, {});
    };
    const Ref<NVXIndirectCommandBuffer> source = make(), destination = make();
    ASSERT_TRUE(source && destination);
    const uint64_t largest = core()
                                 .driverPipelines()
                                 .findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::IndirectCommands))
                                 .maxTotalThreadsPerThreadgroup();

    const auto backing = [](const Ref<NVXIndirectCommandBuffer>& buffer) {
        return static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).backingBuffer().gpuAddress();
    };
    // The kernel learns what to do from a 16-byte block: destination index, source index, whether the commands are
    // compute commands, and the operation (0 copy, 1 reset). Of the addresses that the launch loads, it is the one
    // that is neither buffer.
    const auto constantsOf = [&](const Testing::Launch& launch) {
        const Testing::Command& command = lastSubmission.commands.back();
        const Testing::StateLoadProgram* program = command.stream.programAt(launch.stateLoadProgram);
        std::vector<std::array<uint32_t, 4>> blocks;
        if (!program) return blocks;
        std::set<uint64_t> addresses;
        for (const auto& [reg, value] : program->uniforms) {
            const std::optional<uint64_t> pair = program->pairAt(reg);
            if (pair && command.usageOf(*pair) && *pair != backing(source) && *pair != backing(destination))
                addresses.insert(*pair);
        }
        for (const uint64_t address : addresses) {
            const Testing::Record block = lastSubmission.read(address, 16);
            blocks.push_back(
                {block.at<uint32_t>(0), block.at<uint32_t>(4), block.at<uint32_t>(8), block.at<uint32_t>(12)});
        }
        return blocks;
    };

    const Encoded reset = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.resetCommandsInBuffer(destination.get(), {4, 5000});
    });
    ASSERT_EQ(reset.launches.size(), 1u);
    EXPECT_THAT(constantsOf(reset.launches[0]), ::testing::Contains(std::array<uint32_t, 4>{4, 0, 1, 1}));
    EXPECT_EQ(reset.launches[0].grid, (Testing::Size3{5000, 1, 1}));
    EXPECT_EQ(reset.launches[0].threadgroup,
              (Testing::Size3{static_cast<uint32_t>(std::min<uint64_t>(5000, largest)), 1, 1}));

    const Encoded copy = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyIndirectCommandBuffer(source.get(), {2, 10}, destination.get(), 7);
    });
    ASSERT_EQ(copy.launches.size(), 1u);
    EXPECT_EQ(copy.launches[0].grid, (Testing::Size3{10, 1, 1}));
    EXPECT_THAT(constantsOf(copy.launches[0]), ::testing::Contains(std::array<uint32_t, 4>{7, 2, 1, 0}));
    const Testing::Command& command = lastSubmission.commands.back();
    EXPECT_TRUE(command.usageOf(backing(source)).has_value());
    EXPECT_TRUE(command.usageOf(backing(destination)).has_value());
    // The command carries blit work as well as the dispatch.
    const auto used = command.record.at<StageBarrier>(offsetof(HardwareCommand<ZVKComputeCommandRec>, stream) +
                                                      offsetof(ZVKStreamHardwareCommandRec, commandState));
    EXPECT_NE(used.after & InternalStage::kBlit, 0u);

    // Onto an overlapping range of the same buffer, in pieces no longer than the shift, as a memory move.
    const Encoded shifted = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyIndirectCommandBuffer(destination.get(), {0, 7}, destination.get(), 3);
    });
    std::vector<Testing::Size3> grids;
    for (const Testing::Launch& launch : shifted.launches) grids.push_back(launch.grid);
    EXPECT_THAT(grids,
                ::testing::ElementsAre(Testing::Size3{3, 1, 1}, Testing::Size3{3, 1, 1}, Testing::Size3{1, 1, 1}));
    // Launches of this encoder run side by side, so each piece waits for the one before it.
    const Testing::Command& pieces = lastSubmission.commands.back();
    const std::vector<Testing::StreamRecord>& records = pieces.stream.records;
    ASSERT_EQ(pieces.stream.launches.size(), 3u);
    for (const Testing::Launch& launch : pieces.stream.launches) {
        bool barrier = false;
        for (size_t i = launch.record + 1; i < records.size() && records[i].kind != Testing::RecordKind::Launch; ++i)
            barrier |= records[i].kind == Testing::RecordKind::Barrier;
        EXPECT_TRUE(barrier) << launch.record;
    }

    // An empty range has no threads to launch.
    EXPECT_TRUE(encode([&](NVXBlitCommandEncoder& encoder) {
                    encoder.resetCommandsInBuffer(destination.get(), {3, 0});
                    encoder.copyIndirectCommandBuffer(source.get(), {0, 0}, destination.get(), 0);
                }).launches.empty());
}

}  // namespace

// Invalidation and decompression write the headers of each depth plane of each compressed level of a volume, on
// either back end: the headers of a level's depth planes lie a whole chain of levels apart, which a view of one level
// alone does not know.
void expectEveryDepthPlanesHeadersToBeWritten(BlitStates& fixture) {
    const Ref<NVXTexture> volume = fixture.newTexture({.type = NVXTextureType::Type3D, .depth = 4, .levels = 3});
    const Texture& core = BlitStates::coreOf(volume);
    ASSERT_GE(core.compressedLevelCount(), 2u);
    const std::pair<const char*, std::function<void(NVXBlitCommandEncoder&)>> operations[] = {
        {"invalidation", [&](NVXBlitCommandEncoder& encoder) { encoder.invalidateCompressedTexture(volume.get()); }},
        {"decompression", [&](NVXBlitCommandEncoder& encoder) { encoder.optimizeContentsForCPUAccess(volume.get()); }},
    };
    for (const auto& [name, operation] : operations) {
        fixture.encode(operation);
        const Testing::Submission& submission = fixture.lastSubmission;
        for (uint32_t level = 0; level < core.compressedLevelCount(); ++level) {
            for (uint32_t z = 0; z < core.levelDepth(level); ++z) {
                const Testing::BlitStateWords headers{core.getMetadataGPUVirtualAddress(0, level, z, 0), 0};
                size_t found = 0;
                for (const Testing::Command& command : submission.commands) {
                    const Testing::BlitStateWordCounts counts =
                        Testing::countBlitStateWords(submission, command, core, headers);
                    found += counts.imageStates + counts.pixelBackEnds;
                }
                EXPECT_GE(found, 1u) << name << ", level " << level << ", depth plane " << z;
            }
        }
    }
}

TEST_F(BlitStates, TheHeadersOfEveryDepthPlaneAreWritten) { expectEveryDepthPlanesHeadersToBeWritten(*this); }

TEST_F(ComputeShaderBlitStates, TheHeadersOfEveryDepthPlaneAreWritten) {
    expectEveryDepthPlanesHeadersToBeWritten(*this);
}

namespace {

// A level of four samples changes its state through render blits, whichever back end the encoder prefers: the
// decompression draws the compressed reading into the plain one and then clears the headers to the uncompressed
// marker, and the recompression is a region copy into samples, one render blit. The headers' own view has one sample,
// so the invalidation is one compute blit of zeros.
TEST_F(BlitStates, AMultisampledLevelChangesItsStateThroughRenderBlits) {
    NVXTextureDescriptor descriptor;
    descriptor.textureType = NVXTextureType::Type2DMultisample;
    descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    descriptor.width = descriptor.height = 64;
    descriptor.sampleCount = 4;
    descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    ASSERT_TRUE(coreOf(texture).compressionMetadata);
    ASSERT_FALSE(coreOf(texture).compressionSettings.isLossy());
    const std::tuple<const char*, std::function<void(NVXBlitCommandEncoder&)>, Encoded> cases[] = {
        {"decompress", [&](auto& e) { e.optimizeContentsForCPUAccess(texture.get(), 0, 0); }, counts(0, 2)},
        {"recompress", [&](auto& e) { e.optimizeContentsForGPUAccess(texture.get(), 0, 0); }, counts(0, 1)},
        {"invalidate", [&](auto& e) { e.invalidateCompressedTexture(texture.get(), 0, 0); }, counts(1, 0)},
    };
    for (const bool computeShaderBlits : {false, true}) {
        enableComputeShaderBlits(computeShaderBlits);
        for (const auto& [name, operation, expected] : cases) {
            EXPECT_EQ(encode(operation), expected) << name << (computeShaderBlits ? ", compute-shader blits" : "");
            EXPECT_THAT(lastSubmission.problems, testing::IsEmpty()) << name;
        }
    }
    enableComputeShaderBlits(false);
}

// Mipmaps on every path of each back end (sparse levels, a volume, a cube, downsample passes) and tensor copies, which
// move the encoder to the compute-shader back end and back, under every list size and with each pool buffer refused
// in turn: what runs reaches only listed memory, only the first command that runs is marked first, and a single refused
// buffer loses no launch and no render blit.
void BlitStates::expectMipmapsAndTensorCopiesToHoldUnderPressure() {
    BlitStates& fixture = *this;
    const Ref<NVXHeap> heap = fixture.device().newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16});
    ASSERT_TRUE(heap);
    const Ref<NVXTexture> sparse =
        heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                        .width = 256,
                                        .height = 256,
                                        .mipmapLevelCount = 3,
                                        .resourceOptions = NVXResourceOptions::StorageModePrivate});
    const Ref<NVXTexture> plain = fixture.newTexture({.levels = 7});
    const Ref<NVXTexture> volume = fixture.newTexture({.type = NVXTextureType::Type3D, .depth = 4, .levels = 3});
    const Ref<NVXTexture> cube = fixture.newTexture({.type = NVXTextureType::TypeCube, .levels = 3});
    const Ref<NVXTensor> source = fixture.newTensorOfItsOwn(), destination = fixture.newTensorOfItsOwn();
    ASSERT_TRUE(sparse && plain && volume && cube);
    expectToHoldUnderPressure([&](NVXBlitCommandEncoder& encoder) {
        encoder.generateMipmapsForTexture(sparse.get());
        encoder.copyFromTensor(source.get(), {{0, 0}, {4, 8}}, destination.get(), {{0, 0}, {4, 8}});
        encoder.generateMipmapsForTexture(plain.get());
        encoder.generateMipmapsForTexture(volume.get());
        encoder.copyFromTensor(source.get(), {{8, 8}, {64, 64}}, destination.get(), {{0, 0}, {64, 64}});
        encoder.generateMipmapsForTexture(cube.get());
    });
}

TEST_F(BlitStates, MipmapsAndTensorCopiesHoldUnderPressure) { expectMipmapsAndTensorCopiesToHoldUnderPressure(); }

TEST_F(ComputeShaderBlitStates, MipmapsAndTensorCopiesHoldUnderPressure) {
    expectMipmapsAndTensorCopiesToHoldUnderPressure();
}

// Under the concurrent-dispatch compatibility option the encoder's dispatches are serial: each launch is followed by
// the one barrier of a serial dispatch, a fill's too, and the tensor copy adds none of its own. (Without it the fill,
// which depends on nothing, has none.)
TEST_F(ComputeShaderBlitStates, UnderTheConcurrentDispatchCompatibilityOptionEveryLaunchIsFollowedByOneBarrier) {
    // Read when the device is made.
    Platform::settings().environment["NVX_COMPAT_CONCURRENT_DISPATCH"] = "1";
    const Ref<NVXTensor> source = newTensorOfItsOwn(), destination = newTensorOfItsOwn();
    const Ref<NVXBuffer> buffer = newBuffer(4096);
    const Encoded encoded = encode([&](NVXBlitCommandEncoder& encoder) {
        encoder.copyFromTensor(source.get(), {{0, 0}, {4, 8}}, destination.get(), {{0, 0}, {4, 8}});
        encoder.fillBuffer(buffer.get(), {0, 64}, 0x5A);
    });
    ASSERT_EQ(encoded.launches.size(), 2u);
    ASSERT_EQ(lastSubmission.commands.size(), 1u);
    std::vector<Testing::RecordKind> kinds;
    for (const Testing::StreamRecord& record : lastSubmission.commands[0].stream.records) kinds.push_back(record.kind);
    using enum Testing::RecordKind;
    EXPECT_EQ(kinds, (std::vector{Launch, Barrier, Launch, Barrier, End}));
}

}  // namespace
