/*
 * Checks how the runtime's acceleration structure encoder accepts, refuses and counts commands.
 * The fixture opens one encoder on a new command buffer for each test, and the tests compare the
 * number of encoded commands, the failure reports that the platform records and the exceptions
 * thrown. A command whose arguments do not fit has to leave a report and no command, while an
 * operation that the encoder does not take at all has to throw. Recording must start before the
 * calls whose reports are wanted.
 */
#include <gmock/gmock.h>

#include <functional>
#include <string>

#include <nuvra/nuvra.h>

#include "base/events.h"
#include "raytracing/zvka_ray_tracing_cpu_builder.h"
#include "runtime/acceleration_structure_encoder.h"
#include "testing/device_fixture.h"

namespace {

using ::testing::HasSubstr;

// Every test gets an open encoder from the constructor and ends it itself, even the one that does
// its work with another builder.
class RuntimeEncoderTest : public Testing::DeviceFixture {
protected:
    // The order matters, since the command buffer comes from the queue and the encoder from the
    // command buffer. `vertices` already exists here, because default member initializers run
    // before the constructor body.
    RuntimeEncoderTest() {
        queue = device().newCommandQueue();
        commandBuffer = queue->commandBuffer();
        encoder = commandBuffer->accelerationStructureCommandEncoder();
    }
    // Gives access to encodedCommandCount() through the runtime's own class. The cast is to a
    // reference, so an encoder of another class throws std::bad_cast instead of yielding a null
    // pointer.
    NVXRuntimeAccelerationStructureCommandEncoder& runtime() {
        return dynamic_cast<NVXRuntimeAccelerationStructureCommandEncoder&>(*encoder);
    }
    Ref<NVXAccelerationStructure> structure(uint64_t size) { return device().newAccelerationStructureWithSize(size); }
    Ref<NVXBuffer> buffer(uint64_t length) { return device().newBufferWithLength(length, {}); }

    // A primitive structure of 10 triangles.
    NVXAccelerationStructureDescriptor triangles() {
        NVXAccelerationStructureDescriptor descriptor;
        descriptor.geometryDescriptors.push_back({.primitiveCount = 10, .vertices = {vertices.get(), 0, 12}});
        return descriptor;
    }

    Ref<NVXCommandQueue> queue;
    Ref<NVXCommandBuffer> commandBuffer;
    Ref<NVXAccelerationStructureCommandEncoder> encoder;
    // This initializer may call a member function because the base fixture, which supplies
    // device(), is constructed before any member.
    Ref<NVXBuffer> vertices = buffer(4096);
};

TEST_F(RuntimeEncoderTest, TheRuntimesEncoderTakesCommandsThatFitAndTheCommandBufferCompletes) {
    Platform::startRecordingEvents();
    const NVXAccelerationStructureDescriptor descriptor = triangles();
    // The totals come to 864 bytes for the structure and 432 for the scratch. Ten leaves joined in
    // pairs need nine inner nodes.
    const NVXAccelerationStructureSizes sizes = device().accelerationStructureSizesWithDescriptor(descriptor);
    // 128 + 9 inner nodes of 64 bytes + 10 leaves of 16; the scratch 36 per leaf and 8 per inner node.
    ASSERT_EQ(sizes.accelerationStructureSize, 128u + 9 * 64 + 10 * 16);
    ASSERT_EQ(sizes.buildScratchBufferSize, 10u * 36 + 9 * 8);
    const auto a = structure(sizes.accelerationStructureSize), b = structure(sizes.accelerationStructureSize);
    // The build starts at offset 64, so these 496 bytes leave it exactly the 432 it needs.
    // Counting the offset twice would refuse it.
    const Ref<NVXBuffer> scratch = buffer(sizes.buildScratchBufferSize + 64);
    const Ref<NVXBuffer> out = buffer(4096);

    encoder->buildAccelerationStructure(a.get(), descriptor, scratch.get(), 64);
    encoder->copyAndCompactAccelerationStructure(a.get(), b.get());
    // The results share one buffer without touching: this ULong takes bytes 0 to 7, the next size
    // starts at 8 and the serialized structure at 16. With a 24-byte header, 864 bytes would end
    // at 904, far below the last size at 4088.
    encoder->writeCompactedAccelerationStructureSize(b.get(), out.get(), 0, NVXDataType::ULong);
    encoder->writeSerializedAccelerationStructureSize(b.get(), out.get(), 8);
    encoder->serializePrimitiveAccelerationStructure(b.get(), out.get(), 16);
    encoder->writeDeserializedAccelerationStructureSize(out.get(), 16, out.get(), 4088);
    // Reads from offset 16 what the serialize command puts there, so it has to follow that
    // command.
    encoder->deserializePrimitiveAccelerationStructure(a.get(), out.get(), 16);
    EXPECT_EQ(runtime().encodedCommandCount(), 7u);
    encoder->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), NVXCommandBufferStatus::Completed);
    EXPECT_TRUE(Platform::takeRecordedEvents().failureReports.empty());
}

TEST_F(RuntimeEncoderTest, CommandsThatDoNotFitAreReportedAndDropped) {
    const NVXAccelerationStructureDescriptor descriptor = triangles();
    const NVXAccelerationStructureSizes sizes = device().accelerationStructureSizesWithDescriptor(descriptor);
    const auto fits = structure(sizes.accelerationStructureSize);
    // One byte short, 863 instead of 864, which tests the size check right at its limit.
    const auto small = structure(sizes.accelerationStructureSize - 1);
    // Holds exactly 432 bytes, so a build at offset 0 fits while one at offset 4 finds only 428.
    const Ref<NVXBuffer> scratch = buffer(sizes.buildScratchBufferSize);
    // Offset 61 leaves 3 bytes for a size, and 41 leaves 23 for the 24-byte header. A serialized
    // structure of 864 bytes does not fit even from offset 0. The offset ~0 covers overflow:
    // adding 24 to it wraps to 23, so comparing the plain sum with 64 would let it pass.
    const Ref<NVXBuffer> out = buffer(64);
    // Differs from the accepted descriptor in one pointer, so the missing buffer is the one thing
    // left to report.
    NVXAccelerationStructureDescriptor noVertices = descriptor;
    noVertices.geometryDescriptors[0].vertices.buffer = nullptr;
    NVXAccelerationStructureDescriptor instances;
    instances.kind = NVXAccelerationStructureDescriptor::Kind::Instance;
    instances.instanceCount = 2;

    // Reports name the method in selector form, with a colon after each part, and the whole string
    // has to match.
    constexpr const char* kBuild = "buildAccelerationStructure:descriptor:scratchBuffer:scratchBufferOffset:";
    constexpr const char* kRefit =
        "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:";
    constexpr const char* kCompactedSize = "writeCompactedAccelerationStructureSize:toBuffer:offset:";
    constexpr const char* kDeserializeInstance =
        "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:";
    // An extra trailing argument changes the selector that is reported, so each longer name is
    // built from the shorter one and has rows of its own.
    const std::string kRefitWithOptions = std::string(kRefit) + "options:";
    const std::string kCompactedSizeOfType = std::string(kCompactedSize) + "sizeDataType:";
    const std::string kDeserializeInstanceWithDescriptor = std::string(kDeserializeInstance) + "withDescriptor:";
    const struct {
        const char* what;
        // Holds the call back until the loop runs it, so that its report lands in that row's
        // recording. The lambdas capture by reference, and what they use is declared above the
        // table and outlives it.
        std::function<void()> call;
        // Owns its text, because some of the names are joined at run time.
        std::string method;
        const char* message;
    } cases[] = {
        {"no structure", [&] { encoder->buildAccelerationStructure(nullptr, descriptor, scratch.get(), 0); }, kBuild,
         "No acceleration structure"},
        {"structure too small", [&] { encoder->buildAccelerationStructure(small.get(), descriptor, scratch.get(), 0); },
         kBuild, "smaller than the descriptor needs"},
        {"scratch short by its offset",
         [&] { encoder->buildAccelerationStructure(fits.get(), descriptor, scratch.get(), 4); }, kBuild, "too few"},
        {"no scratch", [&] { encoder->buildAccelerationStructure(fits.get(), descriptor, nullptr, 0); }, kBuild,
         "No scratch buffer"},
        {"no vertices", [&] { encoder->buildAccelerationStructure(fits.get(), noVertices, scratch.get(), 0); }, kBuild,
         "no vertex buffer"},
        {"no instances", [&] { encoder->buildAccelerationStructure(fits.get(), instances, scratch.get(), 0); }, kBuild,
         "no instance descriptor buffer"},
        {"refit without the usage",
         [&] { encoder->refitAccelerationStructure(fits.get(), descriptor, nullptr, scratch.get(), 0); }, kRefit,
         "lacks the refit usage"},
        {"refit with options without the usage",
         [&] { encoder->refitAccelerationStructure(fits.get(), descriptor, nullptr, scratch.get(), 0, 1); },
         kRefitWithOptions, "lacks the refit usage"},
        {"copy into a smaller one", [&] { encoder->copyAccelerationStructure(fits.get(), small.get()); },
         "copyAccelerationStructure:toAccelerationStructure:", "smaller than the source"},
        {"copy without a destination", [&] { encoder->copyAndCompactAccelerationStructure(fits.get(), nullptr); },
         "copyAndCompactAccelerationStructure:toAccelerationStructure:", "needs a source and a destination"},
        {"size past the end", [&] { encoder->writeCompactedAccelerationStructureSize(fits.get(), out.get(), 61); },
         kCompactedSize, "too few"},
        {"size of another type",
         [&] { encoder->writeCompactedAccelerationStructureSize(fits.get(), out.get(), 0, NVXDataType::Float); },
         kCompactedSizeOfType, "32- or 64-bit unsigned"},
        {"serialized past the end", [&] { encoder->serializePrimitiveAccelerationStructure(fits.get(), out.get(), 0); },
         "serializePrimitiveAccelerationStructure:toBuffer:serializedBufferOffset:", "too few"},
        {"instances serialized past the end",
         [&] { encoder->serializeInstanceAccelerationStructure(fits.get(), {}, out.get(), 0); },
         "serializeInstanceAccelerationStructure:primitiveAccelerationStructures:toBuffer:serializedBufferOffset:",
         "too few"},
        {"header past the end", [&] { encoder->deserializePrimitiveAccelerationStructure(fits.get(), out.get(), 41); },
         "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:", "too few"},
        {"header past the end, with a descriptor",
         [&] { encoder->deserializePrimitiveAccelerationStructure(fits.get(), out.get(), 41, descriptor); },
         "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:withDescriptor:", "too few"},
        {"instances without a structure",
         [&] { encoder->deserializeInstanceAccelerationStructure(nullptr, {}, out.get(), 0); }, kDeserializeInstance,
         "No acceleration structure"},
        {"instances without a structure, with a descriptor",
         [&] { encoder->deserializeInstanceAccelerationStructure(nullptr, {}, out.get(), 0, descriptor); },
         kDeserializeInstanceWithDescriptor, "No acceleration structure"},
        {"offset beyond the buffer",
         [&] { encoder->writeDeserializedAccelerationStructureSize(out.get(), ~uint64_t{0}, out.get(), 0); },
         "writeDeserializedAccelerationStructureSize:serializedOffset:toBuffer:sizeBufferOffset:", "too few"},
    };
    for (const auto& c : cases) {
        // A fresh recording for each row keeps one row's report from being counted for the next.
        Platform::startRecordingEvents();
        c.call();
        const auto reports = Platform::takeRecordedEvents().failureReports;
        // Fatal, because the checks below index reports[0]. The rows share these lines, so `what`
        // tells which one failed.
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_EQ(reports[0].method, c.method) << c.what;
        EXPECT_THAT(reports[0].message, HasSubstr(c.message)) << c.what;
    }
    // Still zero after all the rows, so a reported command was not encoded as well.
    EXPECT_EQ(runtime().encodedCommandCount(), 0u);
    encoder->endEncoding();
}

TEST_F(RuntimeEncoderTest, AnEndedEncoderTakesNothingMore) {
    // Equal sizes rule out a size mismatch, which leaves the ended encoder as the reason for
    // refusing the copy.
    const auto a = structure(1024), b = structure(1024);
    encoder->endEncoding();
    // Starts after the first endEncoding(), so the two expected reports belong to the copy and to
    // the second end.
    Platform::startRecordingEvents();
    encoder->copyAccelerationStructure(a.get(), b.get());
    encoder->endEncoding();
    const auto reports = Platform::takeRecordedEvents().failureReports;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "The encoder has ended");
    EXPECT_EQ(runtime().encodedCommandCount(), 0u);
}

// No encoder of the family writes a structure's geometry, or its generic BVH into buffers that the caller names.
TEST_F(RuntimeEncoderTest, TheGeometryAndBufferExportsAreRefusedWithNothingEncoded) {
    const auto a = structure(1024);
    const Ref<NVXBuffer> out = buffer(4096);
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:",
         [&] { encoder->writeGeometrySizeOfAccelerationStructure(a.get(), out.get(), 0); }},
        {"writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:",
         [&] { encoder->writeGeometryOfAccelerationStructure(a.get(), out.get(), 0); }},
        {"writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:",
         [&] { encoder->writeGenericBVHStructureSizesOfAccelerationStructure(a.get(), out.get(), 0); }},
        {"writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:",
         [&] {
             encoder->writeGenericBVHStructureOfAccelerationStructure(a.get(), {.header = {out.get(), 0}});
         }},
    };
    for (const auto& [selector, call] : rows) {
        try {
            call();
            // Reached only when nothing was thrown. It records a failure without leaving the test,
            // so the remaining rows still run.
            ADD_FAILURE() << selector;
        } catch (const NVXException& exception) {
            EXPECT_EQ(exception.name(), "NVXInvalidArgumentException");
            // The leading space ties the start of the selector to the gap after the class name, as
            // in "-[Class selector:]".
            EXPECT_THAT(exception.reason(), HasSubstr(std::string(" ") + selector));
            EXPECT_THAT(exception.reason(), HasSubstr("]: unrecognized selector sent to instance"));
        }
    }
    EXPECT_EQ(runtime().encodedCommandCount(), 0u);
    encoder->endEncoding();
}

TEST_F(RuntimeEncoderTest, AnOperationThatAnEncoderDoesNotTakeNamesItsClass) {
    encoder->endEncoding();
    ZVKW9XFamilyRayTracingCPUBuilder cpu;
    // The call goes through the API's base type, because an overload declared in a derived class
    // hides the base overloads of the same name.
    NVXAccelerationStructureCommandEncoder& api = cpu;
    const auto a = structure(1024);
    try {
        api.deserializeInstanceAccelerationStructure(a.get(), {}, nullptr, 0, NVXAccelerationStructureDescriptor{});
        FAIL();
    } catch (const NVXException& exception) {
        // Compared in full: the text has to name the object's own class, although the call was
        // made through a base reference.
        EXPECT_EQ(exception.reason(),
                  "-[ZVKW9XFamilyRayTracingCPUBuilder deserializeInstanceAccelerationStructure:"
                  "primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:withDescriptor:]: unrecognized "
                  "selector sent to instance");
    }
}

}  // namespace
