/*
 * Checks how a device reads serialized acceleration structures from bytes, both into new
 * structures and into existing ones. The fixture builds a header and a patterned image by hand,
 * and the tests damage single fields, shrink the destination or move it within its buffer. Refused
 * input has to give null or false and leave the destination's memory as it was. The last test
 * takes its bytes from the CPU builder instead, which ties the writer and the reader to the same
 * layout.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <nuvra/nuvra.h>

#include "raytracing/zvka_acceleration_structure.h"
#include "raytracing/zvka_ray_tracing_cpu_builder.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace {

using ZVK::storeUnaligned;

class SerializedStructureTest : public Testing::DeviceFixture {
protected:
    // A serialized structure of `imageSize` bytes: the 24-byte header, then a pattern.
    static std::vector<uint8_t> serialized(uint64_t imageSize, uint32_t format = 0) {
        // The header holds the format at byte 0, the total size at 8 and the image size at 16, and
        // the image starts at 24. The total includes the header, so an image of 200 bytes gives
        // 224.
        std::vector<uint8_t> bytes(24 + imageSize);
        storeUnaligned(bytes.data(), format);
        storeUnaligned(bytes.data() + 4, uint32_t{0xC0DE});
        storeUnaligned(bytes.data() + 8, imageSize + 24);
        storeUnaligned(bytes.data() + 16, imageSize);
        // Since 13 is odd, 256 neighboring bytes all differ, which exposes an image that is
        // shifted or cut. The first byte is 1, so memory cleared to 0 or filled with 0xEE cannot
        // pass for the image.
        for (uint64_t i = 0; i < imageSize; ++i) bytes[24 + i] = static_cast<uint8_t>(i * 13 + 1);
        return bytes;
    }
    // Compares only the image, since the header does not become part of the structure. The memory
    // may be larger than the image, and the size test comes first so that memcmp stays inside it.
    // `bytes` must hold at least the 24 header bytes, or the unsigned subtraction wraps.
    static bool holdsImage(const NVXAccelerationStructure& structure, const std::vector<uint8_t>& bytes) {
        const std::span<const uint8_t> memory = structure.contents();
        return memory.size() >= bytes.size() - 24 &&
               std::memcmp(memory.data(), bytes.data() + 24, bytes.size() - 24) == 0;
    }
    // The Ref to the buffer is a temporary that ends with this statement, so afterwards the
    // structure itself has to keep the memory alive.
    Ref<NVXAccelerationStructure> shared(uint64_t size) {
        return device().newAccelerationStructureWithBuffer(device().newBufferWithLength(size, {}).get(), 0);
    }

    NVXAccelerationStructureDescriptor descriptor;
};

TEST_F(SerializedStructureTest, OnlyWholeWellFormedStructuresOfThisFormatAreCompatible) {
    const std::vector<uint8_t> good = serialized(200);
    EXPECT_TRUE(device().isCompatibleWithAccelerationStructure(good));
    // The image size becomes 2^64 - 11, and adding 24 wraps to 13, the very total stored in the
    // header. The two fields therefore agree in 64-bit arithmetic, and 13 is even less than the 32
    // bytes present, so only a check that minds the overflow refuses this input.
    std::vector<uint8_t> overflowing = serialized(8);
    storeUnaligned(overflowing.data() + 16, ~uint64_t{0} - 10);
    storeUnaligned(overflowing.data() + 8, ~uint64_t{0} + 14);  // wraps to the image size plus 24
    // One more than the 224 that an image of 200 bytes calls for.
    std::vector<uint8_t> inconsistent = serialized(200);
    storeUnaligned(inconsistent.data() + 8, uint64_t{225});
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 23)},
        {"cut in the image", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"another format", serialized(200, 0x1000)},
        {"no image", serialized(0)},
        {"sizes that disagree", inconsistent},
        {"sizes that wrap", overflowing},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(device().isCompatibleWithAccelerationStructure(r.bytes)) << r.what;
        // Deserializing has to refuse the same input by itself, as a caller need not have asked
        // about compatibility first.
        EXPECT_EQ(device().deserializePrimitiveAccelerationStructureFromBytes(r.bytes, descriptor), nullptr) << r.what;
    }
}

TEST_F(SerializedStructureTest, ANewStructureHoldsTheImage) {
    const std::vector<uint8_t> bytes = serialized(300);
    const Ref<NVXAccelerationStructure> primitive =
        device().deserializePrimitiveAccelerationStructureFromBytes(bytes, descriptor);
    ASSERT_NE(primitive, nullptr);
    // The structure is as large as the image alone, not the 324 bytes that were passed in.
    EXPECT_EQ(primitive->size(), 300u);
    EXPECT_TRUE(holdsImage(*primitive, bytes));

    NVXAccelerationStructure* const primitives[] = {primitive.get()};
    const Ref<NVXAccelerationStructure> instances =
        device().deserializeInstanceAccelerationStructureFromBytes(bytes, primitives, descriptor);
    ASSERT_NE(instances, nullptr);
    // A structure of this family with an index of its own.
    EXPECT_NE(dynamic_cast<ZVKW9XFamilyRayTracingAccelerationStructureSW*>(instances.get()), nullptr);
    EXPECT_NE(instances->resourceIndex(), 0u);
    EXPECT_NE(instances->resourceIndex(), primitive->resourceIndex());
    EXPECT_TRUE(holdsImage(*instances, bytes));
}

TEST_F(SerializedStructureTest, AnExistingStructureTakesTheImageOnlyWhenItFits) {
    const std::vector<uint8_t> bytes = serialized(256);
    // The limit is the image size of 256, not the 280 bytes with the header, so one structure is a
    // single byte short and the other fits exactly.
    const Ref<NVXAccelerationStructure> small = shared(255), fits = shared(256);
    std::memset(small->contents().data(), 0xEE, 255);
    EXPECT_FALSE(device().deserializePrimitiveAccelerationStructure(small.get(), bytes, descriptor));
    EXPECT_FALSE(device().deserializeInstanceAccelerationStructure(small.get(), bytes, {}, descriptor));
    // The image would have put 1 here, so 0xEE shows that the copy did not begin before the size
    // was refused.
    EXPECT_EQ(small->contents()[0], 0xEE);
    EXPECT_FALSE(device().deserializePrimitiveAccelerationStructure(nullptr, bytes, descriptor));
    EXPECT_TRUE(device().deserializePrimitiveAccelerationStructure(fits.get(), bytes, descriptor));
    EXPECT_TRUE(holdsImage(*fits, bytes));
    // Clears the first image, so that the next check cannot pass on bytes left over from the
    // primitive call.
    std::memset(fits->contents().data(), 0, 256);
    EXPECT_TRUE(device().deserializeInstanceAccelerationStructure(fits.get(), bytes, {}, descriptor));
    EXPECT_TRUE(holdsImage(*fits, bytes));
}

// A structure at an offset counts the whole buffer as its size, but only the bytes from its offset on are its own.
TEST_F(SerializedStructureTest, AStructureAtAnOffsetTakesOnlyWhatFitsBehindIt) {
    const std::vector<uint8_t> bytes = serialized(600);
    const Ref<NVXBuffer> memory = device().newBufferWithLength(1024, {});
    // From offset 512 only 512 bytes remain, too few for the image of 600, while the structure at
    // 256 has 768. Both report a size of 1024, so a check against size() would let the first one
    // write past the end of the buffer.
    const Ref<NVXAccelerationStructure> late = device().newAccelerationStructureWithBuffer(memory.get(), 512);
    const Ref<NVXAccelerationStructure> early = device().newAccelerationStructureWithBuffer(memory.get(), 256);
    ASSERT_NE(late, nullptr);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(late->size(), 1024u);
    EXPECT_EQ(late->contents().size(), 512u);
    auto* const bytesOfBuffer = static_cast<uint8_t*>(memory->contents());
    std::memset(bytesOfBuffer, 0xEE, 1024);
    EXPECT_FALSE(device().deserializePrimitiveAccelerationStructure(late.get(), bytes, descriptor));
    EXPECT_FALSE(device().deserializeInstanceAccelerationStructure(late.get(), bytes, {}, descriptor));
    // Counts over the whole buffer, so a stray write before the structure would show as well.
    EXPECT_EQ(std::count(bytesOfBuffer, bytesOfBuffer + 1024, 0xEE), 1024);

    EXPECT_TRUE(device().deserializePrimitiveAccelerationStructure(early.get(), bytes, descriptor));
    EXPECT_TRUE(holdsImage(*early, bytes));
    // The image fills bytes 256 to 855. The 256 bytes before it and the 168 from 856 on have to
    // keep the fill.
    EXPECT_EQ(std::count(bytesOfBuffer, bytesOfBuffer + 256, 0xEE), 256);
    EXPECT_EQ(std::count(bytesOfBuffer + 856, bytesOfBuffer + 1024, 0xEE), 168);
}

TEST_F(SerializedStructureTest, WhatTheCPUBuilderSerializesReadsBack) {
    constexpr uint64_t kImage = 400;
    const Ref<NVXBuffer> memory = device().newBufferWithLength(512, {});
    auto source = makeRef<ZVKW9XFamilyRayTracingAccelerationStructure>();
    ASSERT_TRUE(source->initWithBuffer(*memory, device(), 512, 0));
    for (uint64_t i = 0; i < 512; ++i) source->contents()[i] = static_cast<uint8_t>(i * 5);
    // Stored after the pattern, which would otherwise overwrite it. The builder takes the number
    // of bytes to serialize from here, so 400 of the 512 are written and `out` needs only 424.
    storeUnaligned(source->contents().data() + 72, kImage);
    const Ref<NVXBuffer> out = device().newBufferWithLength(kImage + 24, {});
    // The CPU builder does its work within the call, so `out` can be read at once, with no command
    // buffer to commit.
    ZVKW9XFamilyRayTracingCPUBuilder().serializePrimitiveAccelerationStructure(source.get(), out.get(), 0);

    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(out->contents()), kImage + 24);
    ASSERT_TRUE(device().isCompatibleWithAccelerationStructure(bytes));
    const Ref<NVXAccelerationStructure> copy = device().deserializePrimitiveAccelerationStructureFromBytes(bytes, {});
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy->contents().data(), source->contents().data(), kImage), 0);
}

}  // namespace
