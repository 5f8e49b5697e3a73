/*
 * Runs the argument encoder, the layout readers and the argument table on a test device and
 * compares the results byte for byte. An encoder writes entries into a shared buffer at offsets
 * taken from a layout; the tests then look at the raw words, or read the entries back through the
 * same layout, which turns a stored index into an address by way of a state pool. An argument
 * table keeps its bindings in one block of memory, so those tests read it at fixed region offsets.
 * The last tests cover the small hash map and the helpers that form bound and LOD words.
 */
#include <gmock/gmock.h>

#include "base/host_memory.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "indirect/zvka_argument_table.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_texture_core.h"
#include "resources/zvka_user_argument_table.h"
#include "support/zvks_small_dense_map.h"
#include "testing/device_fixture.h"
#include "tests/pipelines/compute_pipeline_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using Kind = NVXIndirectArgumentType;

NVXArgumentType argument(NVXDataType type, Kind kind) { return {type, {kind}}; }
NVXArgumentType floatConstant() { return {NVXDataType::Float, {Kind::Constant, NVXDataType::Float, 4, 4}}; }

// The same helper describes a nested struct and, with NVXDataType::Pointer, a pointer to a struct.
// The second form takes up one entry in its parent and gives the encoder something to build a
// nested encoder from.
NVXArgumentType structOf(std::vector<NVXStructMember> members, NVXDataType type = NVXDataType::Struct) {
    return {.dataType = type, .structType = std::make_shared<NVXStructType>(NVXStructType{std::move(members)})};
}

// The stride is the distance in bytes between elements, and may exceed what an element uses: the
// layout test puts 16-byte structs 32 bytes apart.
NVXArgumentType arrayOf(NVXArgumentType element, uint32_t length, uint64_t stride) {
    return {.dataType = NVXDataType::Array,
            .arrayType = std::make_shared<NVXArrayType>(NVXArrayType{std::move(element), length, stride})};
}

class Arguments : public Testing::DeviceFixture {
protected:
    Device& core() { return Device::of(device()); }

    Ref<NVXIndirectArgumentBufferLayout> layoutOf(std::vector<NVXStructMember> members) {
        return device().newIndirectArgumentBufferLayoutWithStructType({std::move(members)});
    }

    // Builds a texture directly on the core device and binds it to a made-up GPU address, which is
    // enough here because the tests look at state words and no GPU work samples it. A first level
    // above 0 makes a view of the remaining levels: 5 levels with firstLevel 2 leave 3.
    // Compression is turned off, and a surface, if given, goes into the parameters in place of the
    // default.
    Texture texture(const NVXTextureDescriptor& descriptor, uint32_t firstLevel = 0, Sarvel* surface = nullptr) {
        core().setupDeferred();
        TextureParameters parameters = TextureParameters::fromDescriptor(descriptor);
        parameters.surface = surface;
        parameters.firstLevel = firstLevel;
        parameters.levelCount -= firstLevel;
        parameters.compressionSettings.flags |= ZVKTextureCompressionSettings::kOff;
        Texture made(&core(), parameters);
        made.bind(nullptr, 0x12'3400'0000);
        return made;
    }

    const NVXArgumentType pointer = argument(NVXDataType::Pointer, Kind::Buffer);
};

TEST_F(Arguments, LayoutNumbersNestedMembersAndEndsAtTheLastEntry) {
    const auto layout = layoutOf({
        {0, 0, pointer},
        {2, 16, arrayOf({NVXDataType::Texture}, 3, 8)},
        {5, 64, arrayOf(structOf({{0, 0, pointer}, {1, 12, floatConstant()}}), 2, 32)},
        {0, 8, argument(NVXDataType::Sampler, Kind::Sampler)},
        {9, 128, argument(NVXDataType::Float, Kind::ThreadgroupMemory)},
        {10, 136, floatConstant()},
    });
    // Index 0 is declared twice and the later member wins, giving 8. Index 1 does not exist and
    // index 9 is threadgroup memory; both report 0. The texture array takes 2 to 4 at 16, 24 and
    // 32. The two structs take 5 to 8, two indices each: 64 and 64 + 12, then 96 and 96 + 12.
    std::vector<uint64_t> offsets;
    for (uint64_t index = 0; index <= 10; ++index) offsets.push_back(layout->constantOffsetAtIndex(index));
    EXPECT_THAT(offsets, ElementsAre(8, 0, 16, 24, 32, 64, 76, 96, 108, 0, 136));
    // The last member ends at 136 + 4 = 140, which is rounded up to the alignment of 8.
    EXPECT_EQ(layout->encodedLength(), 144u);
    EXPECT_EQ(layout->alignment(), 8u);
    // The length follows the member listed last, not the one with the greatest offset: that member
    // ends at 4 + 4 = 8, although another starts at 40.
    EXPECT_EQ(layoutOf({{1, 40, floatConstant()}, {0, 4, floatConstant()}})->encodedLength(), 8u);
}

TEST_F(Arguments, EncoderWritesOnlyEntriesThatExist) {
    const auto layout = layoutOf({{0, 0, arrayOf(pointer, 2, 8)},
                                  {2, 16, argument(NVXDataType::Sampler, Kind::Sampler)},
                                  {3, 24, floatConstant()},
                                  {4, 32, structOf({{0, 0, floatConstant()}}, NVXDataType::Pointer)}});
    const auto encoder = device().newArgumentEncoderWithLayout(layout.get());
    // Filling the buffer with 7 makes untouched words stand out from words that were set to 0.
    std::array<uint64_t, 7> words;
    words.fill(7);
    const auto buffer = device().newBufferWithBytes(words.data(), sizeof words, {});
    const auto sampler = device().newSamplerStateWithDescriptor({.supportArgumentBuffers = true});
    // No argument buffer is set yet, so this must do nothing, and the constant pointer below must
    // be null.
    encoder->setSamplerState(sampler.get(), 2);
    EXPECT_FALSE(encoder->constantDataAtIndex(3));

    // From here on entry offsets count from byte 8, so entry 0 is the second word of the buffer.
    encoder->setArgumentBuffer(buffer.get(), 8);
    const NVXBuffer* buffers[] = {nullptr, buffer.get()};
    const uint64_t offsets[] = {4, uint64_t{1} << 32};
    encoder->setBuffers(buffers, offsets, 0);
    encoder->setSamplerState(sampler.get(), 2);
    encoder->setBuffer(buffer.get(), 0, 5);
    encoder->setDepthStencilState(nullptr, 4);
    std::memset(encoder->constantDataAtIndex(3), 1, 4);

    std::memcpy(words.data(), buffer->contents(), sizeof words);
    const uint64_t address = buffer->gpuAddress() + offsets[1];
    // Word 0 lies before the argument buffer's offset. Entry 0 had no buffer, so its offset of 4
    // is dropped and 0 is written. Entry 1 keeps all 64 bits of its offset. The sampler is written
    // as its slot + 28, and the constant fills four bytes. Word 5 belongs to entry 4, which is a
    // pointer and ignores the depth-stencil setter; index 5 has no entry at all, so word 6 stays
    // too.
    EXPECT_THAT(words, ElementsAre(7, 0, address, sampler->resourceIndex() + 28, 0x01010101, 7, 7));
    EXPECT_EQ(layout->virtualAddressForBufferAtIndex({1, *buffer, 8}), address);
    // Entry 4 points to a struct with one float, hence a nested length of 4. Entry 2 is a sampler
    // and has no nested encoder.
    EXPECT_EQ(encoder->newArgumentEncoderForBufferAtIndex(4)->encodedLength(), 4u);
    EXPECT_FALSE(encoder->newArgumentEncoderForBufferAtIndex(2));

    // A buffer past the end of a shorter list of offsets takes offset 0, as the encoders' range setters do; the
    // value that follows the list must not be read.
    const uint64_t longer[] = {4, 999};
    encoder->setBuffers(buffers, std::span(longer).first(1), 0);
    EXPECT_EQ(loadUnaligned<uint64_t>(static_cast<const uint8_t*>(buffer->contents()) + 16), buffer->gpuAddress());
}

// An entry that does not lie within the argument buffer is neither written nor read: here the next buffer of a heap
// begins where it would be.
TEST_F(Arguments, EntriesBeyondTheArgumentBufferAreNeitherWrittenNorRead) {
    const auto heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 64 * 1024, .resourceOptions = NVXResourceOptions::StorageModeShared});
    ASSERT_TRUE(heap);
    const auto arguments = heap->newBufferWithLength(4096, NVXResourceOptions::StorageModeShared, 0);
    const auto next = heap->newBufferWithLength(4096, NVXResourceOptions::StorageModeShared, 4096);
    ASSERT_TRUE(arguments && next);
    // The checks below depend on the two buffers touching in CPU memory: only then would a write
    // past the first one land on the marker in the second.
    ASSERT_EQ(static_cast<uint8_t*>(arguments->contents()) + 4096, next->contents());
    storeUnaligned(next->contents(), uint64_t{0x5EED});
    const auto layout = layoutOf({{0, 0, pointer}, {1, 8, pointer}});
    const auto encoder = device().newArgumentEncoderWithLayout(layout.get());
    // At offset 4096 entry 0 would start at the first byte of the next buffer. At 4088 entry 0
    // takes the last eight bytes and entry 1 is the one that falls outside. The loop ends with
    // 4088 set, which the write after it relies on.
    for (const uint64_t offset : {4096u, 4088u}) {
        SCOPED_TRACE(offset);
        encoder->setArgumentBuffer(arguments.get(), offset);
        encoder->setBuffer(arguments.get(), 0, offset == 4096 ? 0 : 1);
        EXPECT_EQ(loadUnaligned<uint64_t>(next->contents()), 0x5EEDu);
        EXPECT_EQ(layout->virtualAddressForBufferAtIndex({offset == 4096 ? 0u : 1u, *arguments, offset}), 0u);
    }
    // The last entry that fits is written and read back.
    encoder->setBuffer(arguments.get(), 0, 0);
    EXPECT_EQ(layout->virtualAddressForBufferAtIndex({0, *arguments, 4088}), arguments->gpuAddress());
}

TEST_F(Arguments, PoolReadersTrustNoIndex) {
    Mempool& pipelines = core().statePools().pipelines;
    const RangeAllocation slot = pipelines.allocate();
    pipelines.write(slot.index, uint64_t{0xABC});
    // Slot 0 is given a value on purpose: a reader that looked up index 0, instead of taking it as
    // no object, would return 0xBAD.
    pipelines.write(0, uint64_t{0xBAD});
    // The first entry has a 9 in its upper half, which the reader must drop before it looks up the
    // slot. The second is the null index, and the third lies far past the pool's slots; both must
    // read as 0.
    const uint64_t entries[] = {uint64_t{9} << 32 | slot.index, 0, 0x7FFFFFFF};
    const auto buffer = device().newBufferWithBytes(entries, sizeof entries, {});
    const auto layout = layoutOf({{0, 0, arrayOf({NVXDataType::RenderPipeline}, 3, 8)}});
    EXPECT_EQ(layout->uniqueIdentifierForRenderPipelineAtIndex({0, *buffer}), 0xABCu);
    EXPECT_EQ(layout->uniqueIdentifierForComputePipelineAtIndex({1, *buffer}), 0u);
    EXPECT_EQ(layout->uniqueIdentifierForComputePipelineAtIndex({2, *buffer}), 0u);
}

TEST_F(Arguments, TableLaysOutItsRegionsAndCountsChangesAfterACapture) {
    NVX4ArgumentTableDescriptor descriptor{
        .maxBufferBindCount = 4, .maxTextureBindCount = 2, .maxSamplerStateBindCount = 1};
    const auto plain = device().newArgumentTableWithDescriptor(descriptor, nullptr);
    // A stride given to a table without attribute strides has no region to go to and must be
    // tolerated.
    plain->setAddress(0x1000, 16, 3);
    descriptor.supportAttributeStrides = true;
    const auto table = device().newArgumentTableWithDescriptor(descriptor, nullptr);
    const ArgumentTable& impl = ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table);

    // The generation counts changes only relative to a capture: the two setters that follow raise
    // it by one together, since the first already marks the captured contents as outdated.
    const uint64_t captured = impl.capture();
    table->setAddress(0x1000, 16, 3);
    table->setResource(5, 0);
    EXPECT_EQ(impl.generation(), captured + 1);
    // In this table the strides begin at byte 288 with four bytes per buffer index, so index 3 is
    // at + 12.
    EXPECT_EQ(loadUnaligned<uint32_t>(impl.data() + 288 + 12), 16u);
    std::array<NVXGPUAddress, 4> addresses;
    table->getBufferBindings(addresses);
    EXPECT_THAT(addresses, ElementsAre(5, 0, 0, 0x1000));
    EXPECT_FALSE(table->bufferBindings());
    EXPECT_FALSE(table->textureBindings());
    EXPECT_FALSE(table->samplerBindings());

    // A sampler made without argument buffer support has no pool slot, yet its state must still
    // reach the table. The sampler record at 256 holds the identifier first and the encoded state
    // eight bytes later.
    for (const bool hasSlot : {false, true}) {
        const auto sampler =
            device().newSamplerStateWithDescriptor({.maxAnisotropy = 4, .supportArgumentBuffers = hasSlot});
        table->setSamplerState(sampler->gpuResourceID(), 0);
        EXPECT_EQ(loadUnaligned<uint64_t>(impl.data() + 256), sampler->gpuResourceID());
        EXPECT_EQ(loadUnaligned<uint64_t>(impl.data() + 264), ZVKW9XFamilySampler::implOf(*sampler).encodedState());
    }
    // Past the pool's identifiers only a live sampler of this device is read: a foreign value, or that of a sampler
    // already gone, names none, as an identifier without a pool slot does.
    NVXResourceID gone = 0;
    {
        const auto sampler = device().newSamplerStateWithDescriptor({.lodMaxClamp = 3});
        gone = sampler->gpuResourceID();
    }
    // 3 is below 28, the identifier of slot 0. 1051 is that of the last slot, 1023, where no
    // sampler was made. 0x1000 is past the pool, and the last value belonged to a sampler that has
    // been released. The table stores the identifier as given but leaves the state 0.
    for (const NVXResourceID unused : {NVXResourceID{3}, NVXResourceID{1051}, NVXResourceID{0x1000}, gone}) {
        table->setSamplerState(unused, 0);
        EXPECT_EQ(loadUnaligned<uint64_t>(impl.data() + 256), unused);
        EXPECT_EQ(loadUnaligned<uint64_t>(impl.data() + 264), 0u);
    }
    EXPECT_TRUE(device().newArgumentTableWithDescriptor({}, nullptr));
}

// Without memory for its block a table is not made, and nothing is thrown; the next one is. A table without entries
// has no block, and is made with the memory refused.
TEST_F(Arguments, ATableIsNotMadeWithoutMemoryForItsBlock) {
    const NVX4ArgumentTableDescriptor descriptor{.maxBufferBindCount = 4, .supportAttributeStrides = true};
    // Makes the next zeroed allocation fail, which is the one for the table's block.
    Platform::failZeroedAllocation(1);
    Ref<NVX4ArgumentTable> refused;
    EXPECT_NO_THROW(refused = device().newArgumentTableWithDescriptor(descriptor, nullptr));
    EXPECT_FALSE(refused);
    const auto next = device().newArgumentTableWithDescriptor(descriptor, nullptr);
    ASSERT_TRUE(next);
    next->setAddress(0x1000, 8, 3);
    const ArgumentTable& impl = ZVKW9XFamilyArgumentTable_nvxnext::implOf(*next);
    EXPECT_EQ(impl.address(3), 0x1000u);
    // With four addresses of eight bytes and no textures or samplers, the strides start at 32.
    EXPECT_EQ(loadUnaligned<uint32_t>(impl.data() + 32 + 12), 8u);

    Platform::failZeroedAllocation(1);
    EXPECT_TRUE(device().newArgumentTableWithDescriptor({}, nullptr));
    // The table without entries did not use up the armed failure, so it is cleared here before it
    // can hit a later test.
    Platform::failZeroedAllocation(0);
}

TEST_F(Arguments, TableIndicesBeyondItsEntriesTouchNothing) {
    const auto table = device().newArgumentTableWithDescriptor(
        {.maxBufferBindCount = 2, .maxTextureBindCount = 1, .maxSamplerStateBindCount = 1}, nullptr);
    const ArgumentTable& impl = ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table);
    const std::vector<uint8_t> before(impl.data(), impl.data() + impl.regions.end);
    const uint64_t captured = impl.capture();
    // Every index here is the first one past its region or beyond. The whole block and the
    // generation are compared, so a write that happened to store the same bytes would still show
    // as a counted change.
    table->setAddress(0x1000, 2);
    table->setAddress(0x1000, 16, 9);
    table->setTexture(7, 1);
    table->setSamplerState(7, 1);
    EXPECT_EQ(std::vector<uint8_t>(impl.data(), impl.data() + impl.regions.end), before);
    EXPECT_EQ(impl.generation(), captured);

    // A longer span is filled only as far as the table goes.
    std::array<NVXGPUAddress, 4> addresses{9, 9, 9, 9};
    table->setAddress(0x2000, 1);
    table->getBufferBindings(addresses);
    EXPECT_THAT(addresses, ElementsAre(0, 0x2000, 9, 9));
}

TEST_F(Arguments, TextureBoundByIdentifierMatchesTheClassicRecord) {
    using enum NVXTextureType;
    const auto format = NVXPixelFormat::RGBA16Float;
    const Texture textures[] = {
        texture({.textureType = Type2D, .pixelFormat = format, .width = 100, .height = 3, .mipmapLevelCount = 5}, 2),
        texture({.textureType = Type2DMultisample,
                 .pixelFormat = NVXPixelFormat::R8Unorm,
                 .width = 8,
                 .height = 8,
                 .sampleCount = 4}),
        texture({.textureType = Type2DArray, .pixelFormat = format, .width = 8, .height = 8, .arrayLength = 5}),
    };
    // 71 slots make index 70 valid, and it falls in the second 64-bit word of the bound mask as
    // bit 6. With initializeBindings set, a slot that was not bound starts with the null image
    // state instead of zeros.
    ArgumentTable table(core(), {.maxTextureBindCount = 71, .initializeBindings = true});
    EXPECT_EQ(table.texture(3).read, core().nullImageState().read);
    for (const Texture& bound : textures) {
        table.setTexture(70, NVXResourceID{bound.textureID()});
        TextureRecord expected = textureRecord(bound);
        expected.properties.depth = bound.arrayLength;  // the state words do not tell layers from depth
        EXPECT_EQ(table.texture(70).properties, expected.properties);
        EXPECT_EQ(table.texture(70).read, expected.read);
        EXPECT_THAT(table.boundTextures.words, ElementsAre(0, 1 << 6));
    }
    // Identifier 0 unbinds: the mask bit goes and the properties return to their defaults.
    table.setTexture(70, NVXResourceID{0});
    EXPECT_FALSE(table.boundTextures.any());
    EXPECT_EQ(table.texture(70).properties, TextureProperties{});
}

// A shader finds the same half-float and opaque-alpha bits whichever way the texture was bound, also where a
// compressed surface of narrow tiles gives the texture a row of another hardware code than its pixel format's.
TEST_F(Arguments, TextureFormatFlagsMatchTheClassicRecord) {
    constexpr uint32_t kHalf = 1u << 30, kNoAlpha = 1u << 31;
    const auto halfSurface = SarvelCreate({.planes = {{.width = 8,
                                                       .height = 8,
                                                       .bytesPerElement = 2,
                                                       .addressFormat = SarvelAddressFormat::Interchange,
                                                       .compressionType = SarvelCompressionType::Interchange,
                                                       .componentCount = 1,
                                                       .bitsPerComponent = 16}}});
    ASSERT_TRUE(halfSurface);
    const std::tuple<NVXPixelFormat, Sarvel*, uint32_t> cases[] = {
        {NVXPixelFormat::R16Float, nullptr, kHalf | kNoAlpha},
        {NVXPixelFormat::R16Float, halfSurface.get(), kHalf | kNoAlpha},
        {NVXPixelFormat::RG16Float, nullptr, kHalf | kNoAlpha},
        {NVXPixelFormat::RGBA16Float, nullptr, kHalf},
        {NVXPixelFormat::RGBX16Float, nullptr, kHalf | kNoAlpha},
        {NVXPixelFormat::RGB9E5Float, nullptr, kNoAlpha},
        {NVXPixelFormat::R32Float, nullptr, kNoAlpha},
        {NVXPixelFormat::R16Unorm, nullptr, kNoAlpha},
    };
    ArgumentTable table(core(), {.maxTextureBindCount = 1});
    for (const auto& [format, surface, flags] : cases) {
        SCOPED_TRACE(testing::Message() << int(format) << (surface ? " on a surface" : ""));
        const Texture bound = texture(
            {.textureType = NVXTextureType::Type2D, .pixelFormat = format, .width = 8, .height = 8}, 0, surface);
        ASSERT_TRUE(bound.valid);
        // Confirms that the surface really gave the texture the interchange form; without it the
        // surface case would repeat the plain one.
        ASSERT_EQ(bound.isInterchange(), surface != nullptr);
        table.setTexture(0, NVXResourceID{bound.textureID()});
        EXPECT_EQ(bound.formatFlags(), flags);
        EXPECT_EQ(table.texture(0).properties.formatFlags, flags);
    }
}

// The property mask follows the bound texture's compressed bit, which tells the render command that a stage writes
// compressed levels: a texture bound over it, or none, clears it.
TEST_F(Arguments, TheTablesPropertyMaskFollowsTheBoundTexturesCompression) {
    core().setupDeferred();
    NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Unorm, .width = 256, .height = 256};
    descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
    descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
    const auto compressed = device().newTextureWithDescriptor(descriptor);
    descriptor.compressionType = NVXTextureCompressionType::Disabled;
    const auto plain = device().newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(compressed && plain);
    ASSERT_TRUE(ZVKW9XFamilyTexture::implOf(*compressed).hasCompressedLevels());
    ASSERT_FALSE(ZVKW9XFamilyTexture::implOf(*plain).hasCompressedLevels());

    ArgumentTable table(core(), {.maxTextureBindCount = 71});
    // The order matters: the plain texture is bound over the compressed one, and the null over the
    // compressed one again, so both ways of clearing the bit start from a set bit.
    for (const NVXTexture* texture :
         {compressed.get(), plain.get(), compressed.get(), static_cast<NVXTexture*>(nullptr)}) {
        table.setTexture(70, texture ? texture->gpuResourceID() : NVXResourceID{0});
        EXPECT_EQ(table.compressedTextures.test(70), texture == compressed.get());
        EXPECT_EQ(table.boundTextures.test(70), texture != nullptr);
    }
}

// A sampler's identifier is its slot + 28, up to 1,051 for the pool's last slot: every one of them is read from the
// pool, also those from 1,024 on.
TEST_F(Arguments, TableSamplersAreReadFromEveryPoolSlot) {
    const auto table = device().newArgumentTableWithDescriptor({.maxSamplerStateBindCount = 1}, nullptr);
    const ArgumentTable& impl = ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table);
    // Slot 995 gives identifier 1023 and slot 1023 gives 1051, so the cases lie on both sides of
    // 1,024. With samplers only, the record starts at byte 0 and its state is at 8.
    for (const uint64_t slot : {1u, 995u, 1023u}) {
        SCOPED_TRACE(slot);
        const auto sampler = device().newSamplerStateWithDescriptor(
            {.lodMaxClamp = float(slot % 7), .supportArgumentBuffers = true, .resourceIndex = slot});
        ASSERT_TRUE(sampler);
        ASSERT_EQ(sampler->gpuResourceID(), slot + 28);
        table->setSamplerState(sampler->gpuResourceID(), 0);
        EXPECT_EQ(loadUnaligned<uint64_t>(impl.data() + 8), ZVKW9XFamilySampler::implOf(*sampler).encodedState());
    }
}

class ArgumentObjects : public Testing::ComputePipelineFixture {};

// A pipeline, a function table of either kind and an acceleration structure are written by their resource index, and
// the layout reads back what each keeps in its slot of its own kind's pool: the pipeline's indirect state, the table's
// memory, the structure's identifier. Nil writes 0.
TEST_F(ArgumentObjects, ObjectsAreWrittenByIndexAndReadBackFromTheirKindsPool) {
    // The kernel calls function pointers because function tables are made from its pipeline, and
    // it supports indirect command buffers so that it has an indirect state to store in the pool.
    auto descriptor = kernel({.name = "k", .callsFunctionPointers = true});
    descriptor.supportIndirectCommandBuffers = true;
    const auto pipeline = create(descriptor);
    ASSERT_TRUE(pipeline);
    const auto table = pipeline->newVisibleFunctionTableWithDescriptor({.functionCount = 2});
    const auto rays = pipeline->newIntersectionFunctionTableWithDescriptor({.functionCount = 2});
    const auto structure = device().newAccelerationStructureWithSize(256);
    ASSERT_TRUE(table && rays && structure);
    const auto layout = device().newIndirectArgumentBufferLayoutWithStructType(
        {{{0, 0, {NVXDataType::ComputePipeline}},
          {1, 8, {NVXDataType::Pointer, {NVXIndirectArgumentType::VisibleFunctionTable}}},
          {2, 16, {NVXDataType::Pointer, {NVXIndirectArgumentType::IntersectionFunctionTable}}},
          {3, 24, {NVXDataType::Pointer, {NVXIndirectArgumentType::InstanceAccelerationStructure}}}}});
    const auto encoder = device().newArgumentEncoderWithLayout(layout.get());
    const auto arguments = device().newBufferWithLength(32, {});
    encoder->setArgumentBuffer(arguments.get(), 0);
    encoder->setComputePipelineState(pipeline.get(), 0);
    encoder->setVisibleFunctionTable(table.get(), 1);
    encoder->setIntersectionFunctionTable(rays.get(), 2);
    encoder->setAccelerationStructure(structure.get(), 3);

    // This points into the live buffer, so the same four entries can be checked again after the
    // nil writes.
    const auto* entries = static_cast<const uint64_t*>(arguments->contents());
    EXPECT_THAT((std::array{entries[0], entries[1], entries[2], entries[3]}),
                ElementsAre(pipeline->resourceIndex(), table->resourceIndex(), rays->resourceIndex(),
                            structure->resourceIndex()));
    // Rules out that the comparisons above held only because both sides were 0.
    for (const uint64_t entry : {entries[0], entries[1], entries[2], entries[3]}) EXPECT_NE(entry, 0u);
    EXPECT_NE(coreOf(pipeline).pipelineStateGPUAddress(), 0u);
    EXPECT_EQ(layout->uniqueIdentifierForComputePipelineAtIndex({0, *arguments}),
              coreOf(pipeline).pipelineStateGPUAddress());
    // The same entry read as a render pipeline gives the same value.
    EXPECT_EQ(layout->uniqueIdentifierForRenderPipelineAtIndex({0, *arguments}),
              coreOf(pipeline).pipelineStateGPUAddress());
    EXPECT_EQ(layout->uniqueIdentifierForVisibleFunctionTableAtIndex({1, *arguments}),
              table->kervoResource()._res.mappedGPUAddress);
    EXPECT_EQ(layout->uniqueIdentifierForIntersectionFunctionTableAtIndex({2, *arguments}),
              rays->kervoResource()._res.mappedGPUAddress);
    EXPECT_EQ(layout->uniqueIdentifierForInstanceAccelerationStructureAtIndex({3, *arguments}),
              structure->accelerationStructureUniqueIdentifier());

    encoder->setComputePipelineState(nullptr, 0);
    encoder->setVisibleFunctionTable(nullptr, 1);
    encoder->setIntersectionFunctionTable(nullptr, 2);
    encoder->setAccelerationStructure(nullptr, 3);
    EXPECT_THAT((std::array{entries[0], entries[1], entries[2], entries[3]}), testing::Each(0u));
}

TEST(FieldMap, StaysInlineUpToElevenEntriesAndThenGrowsToSixtyFour) {
    zvk::SmallDenseMap<uint64_t, 16> map;
    for (uint32_t key = 0; key < 11; ++key) map.insert(key * 1000, key);
    EXPECT_TRUE(map.isInline());
    // The key 5000 is present already, so its value is replaced and the size stays 11; the map
    // must not grow for that.
    map.insert(5000, 55);
    EXPECT_EQ(map.size(), 11u);
    // The twelfth entry fills three quarters of the 16 inline buckets, which is where the map
    // moves to 64.
    map.insert(11000, 11);
    EXPECT_FALSE(map.isInline());
    EXPECT_EQ(map.bucketCount(), 64u);
    for (uint32_t key = 0; key < 12; ++key) EXPECT_EQ(map.find(key * 1000), key == 5 ? 55u : key) << key;
    EXPECT_FALSE(map.find(1));

    // Removed keys leave tombstones that later insertions reuse or a rehash drops.
    for (uint32_t round = 0; round < 200; ++round) {
        map.insert(100000 + round, round);
        EXPECT_TRUE(map.erase(100000 + round));
    }
    EXPECT_EQ(map.size(), 12u);
    EXPECT_EQ(map.bucketCount(), 64u);
    EXPECT_EQ(map.find(7000), 7u);
    // The two highest key values cannot be stored: the insertion has no effect, and looking either
    // of them up finds nothing.
    map.insert(0xFFFFFFFF, 1);
    EXPECT_FALSE(map.find(0xFFFFFFFF));
    EXPECT_FALSE(map.find(0xFFFFFFFE));
}

TEST(BindingRecords, BoundsAndClampsFollowTheirRules) {
    // The bound is what is left after the offset, 10 - 4 = 6. An offset of 12 is past the length
    // and gives 0 instead of wrapping round.
    EXPECT_EQ(bufferBoundWord({8}, 10, 4), 6u);
    EXPECT_EQ(bufferBoundWord({8}, 10, 12), 0u);
    EXPECT_EQ(bufferBoundWord({1 | 32}, 10, 4), 3u);
    EXPECT_EQ(bufferBoundWord({32}, 10, 4), 10u);
    // Both clamps are stored with 64 steps per level in ten bits, the lower one in bits 0 to 9 and
    // the upper one in 10 to 19. A lower clamp of 2.5 above an upper clamp of 1 is cut to 1, so
    // both fields hold 64, and the bits from 20 up are kept.
    EXPECT_EQ(withLodClamps(~uint64_t{0}, 2.5f, 1), ~uint64_t{0} << 20 | 64 << 10 | 64);
    // A negative lower clamp becomes 0, and an upper clamp of 20 is cut to 14 levels: 14 * 64 =
    // 896.
    EXPECT_EQ(withLodClamps(0, -1, 20), 896u << 10);
}

}  // namespace
}  // namespace ZVK
