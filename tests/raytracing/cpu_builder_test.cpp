/*
 * Drives a CPU-side builder over hand-filled structure images and checks the exact bytes it leaves
 * in shared memory. Images carry a 64-bit size at byte 72 and the structure's own identifier at
 * byte 144; the serialized form puts 24 bytes in front of the image. Buffers are prefilled with a
 * marker, or snapshotted before the call, so that stray and missing writes both show. Calls that
 * cannot reach or fit their memory are expected to leave a failure report and return, while
 * refused operations are expected to throw.
 */
#include <cstring>
#include <functional>

#include <gmock/gmock.h>

#include <nuvra/data_type.h>
#include <nuvra/device.h>

#include "base/events.h"
#include "raytracing/zvka_acceleration_structure.h"
#include "raytracing/zvka_ray_tracing_cpu_builder.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace {

using ZVK::loadUnaligned;
using ZVK::storeUnaligned;
using Structure = ZVKW9XFamilyRayTracingAccelerationStructure;

// GoogleTest constructs a new fixture for each test, so no test sees a builder used by another.
class CPUBuilderTest : public Testing::DeviceFixture {
protected:
    // A structure in shared memory whose image says it is `imageSize` bytes long.
    Ref<Structure> structureWithImage(uint64_t length, uint64_t imageSize, uint8_t fill) {
        // This reference ends on return, so the tests' later reads through `imageOf` rely on the
        // structure keeping the memory alive.
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(length, {});
        auto structure = makeRef<Structure>();
        EXPECT_TRUE(structure->initWithBuffer(*buffer, device(), length, 0));
        uint8_t* image = imageOf(*structure);
        // The cast wraps at 256, so neighbouring bytes differ by 7 and a copy shifted by one byte
        // would not compare equal. Two images of different `fill` differ at every filled byte.
        for (uint64_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(fill + i * 7);
        // Must follow the fill, which would overwrite it. `length` has to be at least 80 to hold
        // this word, but `imageSize` may exceed `length`, which is how a false size is made.
        storeUnaligned(image + 72, imageSize);
        return structure;
    }
    // Null until the structure has been given memory.
    static uint8_t* imageOf(const Structure& structure) { return structure.impl().buffer.cpuAddress; }
    Ref<NVXBuffer> filledBuffer(uint64_t length) {
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(length, {});
        // A nonzero marker makes even a written zero visible.
        std::memset(buffer->contents(), 0xEE, length);
        return buffer;
    }
    static const uint8_t* bytesOf(const NVXBuffer& buffer) { return static_cast<const uint8_t*>(buffer.contents()); }

    ZVKW9XFamilyRayTracingCPUBuilder builder;
};

TEST_F(CPUBuilderTest, SerializedImageReportsItsOwnSizeBack) {
    const Ref<Structure> structure = structureWithImage(1200, 1000, 3);
    storeUnaligned(imageOf(*structure) + 64, uint32_t{0xC0DE});
    // At offset 40 the output takes 24 + 1000 = 1024 bytes and ends at 1064, leaving bytes on both
    // sides to test for overrun.
    const Ref<NVXBuffer> sizes = filledBuffer(64), serialized = filledBuffer(1100);

    builder.writeSerializedAccelerationStructureSize(structure.get(), sizes.get(), 8);
    EXPECT_EQ(loadUnaligned<uint64_t>(bytesOf(*sizes) + 8), 1024u);

    builder.serializePrimitiveAccelerationStructure(structure.get(), serialized.get(), 40);
    const uint8_t* out = bytesOf(*serialized) + 40;
    EXPECT_EQ(loadUnaligned<uint32_t>(out), 0u);
    // The word at image byte 64 is repeated in the header, ahead of the image that also contains
    // it.
    EXPECT_EQ(loadUnaligned<uint32_t>(out + 4), 0xC0DEu);
    EXPECT_EQ(loadUnaligned<uint64_t>(out + 8), 1024u);
    EXPECT_EQ(loadUnaligned<uint64_t>(out + 16), 1000u);
    EXPECT_EQ(std::memcmp(out + 24, imageOf(*structure), 1000), 0);
    EXPECT_EQ(out[-1], 0xEE);
    EXPECT_EQ(out[1024], 0xEE);

    // Reads the serialized copy at the same offset 40 and expects the image size, 1000, without
    // the 24 header bytes.
    builder.writeDeserializedAccelerationStructureSize(serialized.get(), 40, sizes.get(), 24);
    EXPECT_EQ(loadUnaligned<uint64_t>(bytesOf(*sizes) + 24), 1000u);
    builder.writeCompactedAccelerationStructureSize(structure.get(), sizes.get(), 0);
    // The slot held 0xEE bytes, so a 4-byte write would leave the upper half marked and fail here.
    EXPECT_EQ(loadUnaligned<uint64_t>(bytesOf(*sizes)), 1000u);  // all 8 bytes
}

TEST_F(CPUBuilderTest, CompactingCopyCarriesTheImageAndTheDestinationsIdentifier) {
    const Ref<Structure> source = structureWithImage(700, 600, 1);
    // The old size of 99 does not limit the copy; the 640 bytes of memory do, and 600 fit.
    const Ref<Structure> destination = structureWithImage(640, 99, 200);
    const std::vector<uint8_t> before(imageOf(*destination), imageOf(*destination) + 640);
    builder.copyAndCompactAccelerationStructure(source.get(), destination.get());

    const uint8_t* to = imageOf(*destination);
    // The comparison is split around bytes 144 to 151, the one place where the destination must
    // differ from the source.
    EXPECT_EQ(std::memcmp(to, imageOf(*source), 144), 0);
    EXPECT_EQ(loadUnaligned<uint64_t>(to + 144), destination->accelerationStructureUniqueIdentifier());
    EXPECT_EQ(std::memcmp(to + 152, imageOf(*source) + 152, 600 - 152), 0);
    EXPECT_EQ(loadUnaligned<uint64_t>(to + 72), 600u);
    // The 40 bytes past the copied image keep their earlier contents.
    EXPECT_TRUE(std::equal(to + 600, to + 640, before.begin() + 600));
}

TEST_F(CPUBuilderTest, SizesAndBuildAskNothingOfTheDescriptor) {
    EXPECT_EQ(ZVKW9XFamilyRayTracingCPUBuilder::calcAllocSizesFromDescriptor(nullptr),
              (NVXAccelerationStructureSizes{0, 16, 16}));
    const Ref<Structure> structure = structureWithImage(256, 200, 9);
    const std::vector<uint8_t> before(imageOf(*structure), imageOf(*structure) + 256);
    builder.buildAccelerationStructure(structure.get(), nullptr, nullptr, 0);
    builder.endEncoding();
    // The whole 256 bytes are compared, including those past the stated size of 200.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), imageOf(*structure)));
}

TEST_F(CPUBuilderTest, UnreachableOrShortMemoryIsReportedAndNothingWritten) {
    // Recording has to start before the first failing call, because the reports are counted at the
    // end.
    Platform::startRecordingEvents();
    const Ref<NVXBuffer> sizes = filledBuffer(16);
    const auto untouched = [&] { return loadUnaligned<uint64_t>(bytesOf(*sizes)) == 0xEEEEEEEEEEEEEEEE; };

    // Memory that the CPU cannot reach: here, a structure that was never given any.
    const auto hidden = makeRef<Structure>();
    ASSERT_EQ(hidden->impl().buffer.cpuAddress, nullptr);
    builder.writeCompactedAccelerationStructureSize(hidden.get(), sizes.get(), 0);
    builder.writeSerializedAccelerationStructureSize(nullptr, sizes.get(), 0);
    EXPECT_TRUE(untouched());
    const Ref<Structure> structure = structureWithImage(512, 400, 0);
    builder.writeCompactedAccelerationStructureSize(structure.get(), sizes.get(), 9);  // 8 bytes from 9 do not fit
    EXPECT_TRUE(untouched());
    // `untouched` looks only at bytes 0 to 7, so a partial write from offset 9 would show only
    // here.
    EXPECT_EQ(bytesOf(*sizes)[15], 0xEE);

    // An image of 400 bytes needs 424 with its header.
    const Ref<NVXBuffer> serialized = filledBuffer(423);  // one byte short
    builder.serializePrimitiveAccelerationStructure(structure.get(), serialized.get(), 0);
    EXPECT_EQ(bytesOf(*serialized)[0], 0xEE);

    const Ref<Structure> liar = structureWithImage(512, 513, 0);  // says it is longer than its memory
    const Ref<Structure> target = structureWithImage(4096, 0, 5);
    const std::vector<uint8_t> before(imageOf(*target), imageOf(*target) + 4096);
    builder.copyAndCompactAccelerationStructure(liar.get(), target.get());
    // The temporary buffer lives until the end of the statement. Its contents are not examined;
    // the report count covers this call.
    builder.serializePrimitiveAccelerationStructure(liar.get(), filledBuffer(4096).get(), 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), imageOf(*target)));
    const Ref<Structure> small = structureWithImage(399, 0, 0);  // cannot take the 400 bytes
    const std::vector<uint8_t> smallBefore(imageOf(*small), imageOf(*small) + 399);
    builder.copyAndCompactAccelerationStructure(structure.get(), small.get());
    EXPECT_TRUE(std::equal(smallBefore.begin(), smallBefore.end(), imageOf(*small)));
    // The identifier ends at byte 152, so 151 is one short, even though the size word itself is
    // within reach.
    const Ref<Structure> tiny = structureWithImage(151, 0, 0);  // too small for the words of an image
    auto overstated = makeRef<Structure>();                     // claims more than its buffer holds
    const Ref<NVXBuffer> shortBuffer = device().newBufferWithLength(512, {});
    ASSERT_TRUE(overstated->initWithBuffer(*shortBuffer, device(), 4096, 0));
    storeUnaligned(imageOf(*overstated) + 72, uint64_t{1000});
    // 1000 passes against the claimed 4096 but not against the real 512. The output has ample
    // room, so only the source can be the cause.
    builder.serializePrimitiveAccelerationStructure(overstated.get(), filledBuffer(2048).get(), 0);
    builder.writeCompactedAccelerationStructureSize(tiny.get(), sizes.get(), 0);
    EXPECT_TRUE(untouched());

    const auto reports = Platform::takeRecordedEvents().failureReports;
    // One report for each failing call above. The assertion stops the test before `reports[0]` is
    // read from an empty list.
    ASSERT_EQ(reports.size(), 9u);
    EXPECT_EQ(reports[0].method, "writeCompactedAccelerationStructureSize:toBuffer:offset:");
    EXPECT_EQ(reports[0].message, "The acceleration structure's memory has no CPU address");
}

TEST_F(CPUBuilderTest, RefusedOperationsRaiseNamingTheirSelector) {
    const Ref<Structure> structure = structureWithImage(256, 200, 9);
    Structure* s = structure.get();
    // The last six rows call through this base reference, yet the reason must still name the
    // concrete class.
    NVXAccelerationStructureCommandEncoder& api = builder;
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:",
         [&] { builder.refitAccelerationStructure(s, nullptr, s, nullptr, 0); }},
        {"copyAccelerationStructure:toAccelerationStructure:", [&] { builder.copyAccelerationStructure(s, s); }},
        {"writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:",
         [&] { builder.writeCompactedAccelerationStructureSize(s, nullptr, 0, NVXDataType::UInt); }},
        {"serializeAccelerationStructure:toBuffer:serializedBufferOffset:",
         [&] { builder.serializeAccelerationStructure(s, nullptr, 0); }},
        {"deserializeAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:",
         [&] { builder.deserializeAccelerationStructure(s, nullptr, 0, nullptr, 0); }},
        {"writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:",
         [&] { api.writeGeometrySizeOfAccelerationStructure(s, nullptr, 0); }},
        {"writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:",
         [&] { api.writeGeometryOfAccelerationStructure(s, nullptr, 0); }},
        {"writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:",
         [&] { api.writeGenericBVHStructureSizesOfAccelerationStructure(s, nullptr, 0); }},
        {"writeGenericBVHStructureOfAccelerationStructure:headerBuffer:",
         [&] { api.writeGenericBVHStructureOfAccelerationStructure(s, NVXGenericBVHStructureBuffers{}); }},
        {"writeGenericBVHStructureSizesOfAccelerationStructure:into:",
         [&] { api.writeGenericBVHStructureSizesOfAccelerationStructure(s, nullptr); }},
        {"writeAccelerationStructureTraversalDepth:toBuffer:offset:",
         [&] { api.writeAccelerationStructureTraversalDepth(s, nullptr, 0); }},
    };
    for (const auto& [selector, call] : rows) {
        try {
            call();
            // Reached only if nothing was thrown. It does not end the test, so the remaining rows
            // still run.
            ADD_FAILURE() << selector;
        } catch (const NVXException& exception) {
            EXPECT_EQ(exception.name(), "NVXInvalidArgumentException");
            // The leading space ties the match to the start of the selector, so a longer name
            // merely ending in it would not pass.
            EXPECT_THAT(exception.reason(), testing::HasSubstr(std::string(" ") + selector));
            EXPECT_THAT(exception.reason(), testing::StartsWith("-[ZVKW9XFamilyRayTracingCPUBuilder "));
        }
    }
}

}  // namespace
