/*
 * Checks which texture, tensor and render pass descriptors are accepted, and how a resource list
 * owns its objects. Most cases sit right at a limit, so that an off-by-one or an overflow in the
 * size arithmetic shows. Tensor placement uses a real buffer from the helper header, and pass
 * sizes use textures set up directly by the fixture.
 */
#include "kervo/device.h"
#include "kervo/texture.h"
#include "runtime/resource_list.h"
#include "testing/device_fixture.h"
#include "tests/platform/runtime/plain_buffer.h"

namespace {

using enum NVXTextureType;

class ResourceDescriptor : public Testing::DeviceFixture {
protected:
    // The textures are memoryless and get no allocation, which is enough for tests that only look
    // at their dimensions.
    Ref<NVXTexture> texture(uint64_t width, uint64_t height, uint64_t levels) {
        const NVXTextureDescriptor descriptor{.width = width,
                                              .height = height,
                                              .mipmapLevelCount = levels,
                                              .resourceOptions = NVXResourceOptions::StorageModeMemoryless};
        auto made = makeRef<KervoNuvraTexture>();
        EXPECT_TRUE(made->initWithDevice(static_cast<KervoNuvraDevice&>(device()), descriptor, 0, {}));
        return made;
    }
};

TEST_F(ResourceDescriptor, TextureShapeMustSuitItsType) {
    // A side of 16,384 halves 14 times down to 1, hence 15 levels, and a depth of 2,048 gives 12
    // in the same way. 341 cubes are 2,046 faces. A texture buffer may be wider than 16,384.
    const NVXTextureDescriptor valid[] = {
        {.width = 16384, .height = 3, .mipmapLevelCount = 15},
        {.textureType = Type3D, .depth = 2048, .mipmapLevelCount = 12},
        {.textureType = TypeCubeArray, .width = 8, .height = 8, .arrayLength = 341},
        {.textureType = Type2DMultisampleArray, .sampleCount = 4, .arrayLength = 2},
        {.textureType = TypeTextureBuffer, .width = 1 << 20},
    };
    // These mostly change one thing in a valid default. A width of 15 has the levels 15, 7, 3 and
    // 1, so a fifth is refused. Several samples need a multisample type, and such a type needs
    // several samples.
    const NVXTextureDescriptor invalid[] = {
        {.textureType = NVXTextureType{10}},
        {.pixelFormat = NVXPixelFormat::Invalid},
        {.width = 0},
        {.height = 16385},
        {.depth = 2},
        {.width = 15, .mipmapLevelCount = 5},
        {.sampleCount = 4},
        {.arrayLength = 2},
        {.resourceOptions = NVXResourceOptions{0x40}},
        {.swizzle = {.alpha = NVXTextureSwizzle{6}}},
        {.textureType = Type1D, .height = 2},
        {.textureType = TypeCube, .width = 8, .height = 4},
        {.textureType = Type2DMultisample},
        {.textureType = Type2DMultisample, .width = 2, .mipmapLevelCount = 2, .sampleCount = 2},
    };
    // The loop variable is a reference into the array, so the pointer difference printed on
    // failure is the index of the case.
    for (const auto& descriptor : valid) EXPECT_TRUE(descriptor.validateWithDevice(nullptr)) << &descriptor - valid;
    for (const auto& descriptor : invalid)
        EXPECT_FALSE(descriptor.validateWithDevice(nullptr)) << &descriptor - invalid;
}

TEST_F(ResourceDescriptor, SwizzleKeysAndAttributeSizes) {
    using enum NVXTextureSwizzle;
    // Each channel takes one byte, red lowest. The values run zero, one, red, green, blue, alpha
    // from 0, so the identity swizzle reads 2, 3, 4, 5 from the bottom.
    EXPECT_EQ(NVXTextureDescriptor{}.swizzleKey(), 0x05040302u);
    EXPECT_EQ(NVXTextureSwizzleKeyToChannels(0x00010204), (NVXTextureSwizzleChannels{Blue, Red, One, Zero}));

    using enum NVXAttributeFormat;
    const std::pair<NVXAttributeFormat, uint32_t> sizes[] = {
        {Invalid, 0}, {UChar, 1},  {Char3Normalized, 3}, {Half4, 8},
        {Float3, 12}, {UInt4, 16}, {FloatRGB9E5, 4},     {NVXAttributeFormat{200}, 0}};
    for (const auto& [format, size] : sizes) EXPECT_EQ(NVXAttributeFormatSize(format), size) << rawValue(format);
}

TEST_F(ResourceDescriptor, TensorMustBeRepresentable) {
    // Parentheses give a count and a value, here fifteen dimensions of 2, while braces list the
    // extents. Sixteen dimensions are refused below.
    EXPECT_TRUE(NVXTensorDescriptor{.dimensions = NVXTensorExtents(15, 2)}.validateWithDevice(nullptr, nullptr));

    // Two extents of 2^32 multiply to 2^64, and a stride of 2^63 taken two steps also reaches
    // 2^64; both would wrap to 0. Strides must match the dimensions in number.
    const NVXTensorDescriptor invalid[] = {
        {.dimensions = NVXTensorExtents(16, 1)},
        {.dimensions = {4}, .dataType = NVXDataType::Texture},
        {.dimensions = {4, 0}},
        {.dimensions = {4, 4}, .strides = NVXTensorExtents{1}},
        {.dimensions = {uint64_t{1} << 32, uint64_t{1} << 32}},
        {.dimensions = {2, 3}, .strides = NVXTensorExtents{1, uint64_t{1} << 63}},
    };
    for (const auto& descriptor : invalid) {
        Ref<NVXError> error;
        EXPECT_FALSE(descriptor.validateWithDevice(nullptr, &error)) << &descriptor - invalid;
        EXPECT_TRUE(error);
    }
}

TEST_F(ResourceDescriptor, TensorMustLieInsideItsBuffer) {
    const Ref<NVXBuffer> buffer = newBuffer(device(), 100);
    // The last row needs no padding: 8 + 8 + 3 elements of 4 bytes.
    const NVXTensorDescriptor padded{.dimensions = {3, 3}, .strides = NVXTensorExtents{1, 8}};
    // The 19 elements take 76 bytes, so from offset 24 they end exactly at byte 100.
    EXPECT_TRUE(padded.validateWithBuffer(buffer.get(), 24, nullptr));
    // Offset 28 ends at 104, and 2 is not a multiple of the element size. The last one is 2^64 -
    // 4, where adding 76 wraps to 72 and would seem to fit.
    for (const uint64_t offset : {uint64_t{28}, uint64_t{2}, ~uint64_t{3}}) {
        EXPECT_FALSE(padded.validateWithBuffer(buffer.get(), offset, nullptr)) << offset;
    }
    EXPECT_FALSE(padded.validateWithBuffer(nullptr, 0, nullptr));

    // 200 elements of half a byte fill the 100 bytes, so an offset of even one byte is too much.
    const NVXTensorDescriptor nibbles{.dimensions = {20, 10}, .dataType = NVXDataType::UInt4Bit};
    EXPECT_TRUE(nibbles.validateWithBuffer(buffer.get(), 0, nullptr));
    EXPECT_FALSE(nibbles.validateWithBuffer(buffer.get(), 1, nullptr));
}

TEST_F(ResourceDescriptor, PassIsAsLargeAsWhatAllAttachmentsCover) {
    NVXRenderPassDescriptor pass;
    const auto size = [&] {
        std::pair<uint64_t, uint64_t> result;
        const bool valid = pass.validate(&device(), &result.first, &result.second);
        // An invalid pass must leave the size at 0, and a valid one must have a width.
        EXPECT_EQ(valid, result.first != 0);
        return result;
    };
    using Size = decltype(size());
    EXPECT_EQ(size(), Size(0, 0));

    pass.colorAttachments[7].texture = texture(400, 100, 3);
    pass.colorAttachments[7].level = 1;
    pass.stencilAttachment.texture = texture(120, 80, 1);
    // Level 1 of the 400 x 100 texture is 200 x 50. The smaller of each dimension counts, so the
    // width comes from the stencil and the height from the colour attachment.
    EXPECT_EQ(size(), Size(120, 50));

    pass.renderTargetHeight = 30;
    EXPECT_EQ(size(), Size(120, 30));

    // The stencil texture has one level only, so level 1 does not exist and the whole pass is
    // refused.
    pass.stencilAttachment.level = 1;
    EXPECT_EQ(size(), Size(0, 0));
}

TEST(ResourceList, KeepsEachObjectAliveUntilCleared) {
    NVXResourceList list, follower;
    auto object = makeRef<NVXArray>();
    const Weak<NVXArray> weak = object;
    // A null list is accepted and ignored.
    NVXResourceListAddResource(nullptr, object.get());
    NVXResourceListAddResource(&follower, object.get());
    list.takeObjectsOf(follower);
    EXPECT_EQ(follower.count(), 0u);

    // The emptied list must not take the object for one that it still has.
    follower.add(object.get());
    EXPECT_TRUE(follower.contains(object.get()));
    list.takeObjectsOf(follower);
    // The object was already in the list, so taking it a second time must not add another entry.
    EXPECT_EQ(list.count(), 1u);

    object.reset();
    // The test's own reference is gone, so only the list keeps the object alive. The reference
    // from lock() ends with the statement.
    EXPECT_TRUE(weak.lock());
    list.clear();
    EXPECT_FALSE(weak.lock());
}

}  // namespace
