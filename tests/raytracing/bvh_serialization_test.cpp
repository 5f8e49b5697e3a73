/*
 * Checks the commands that serialize, deserialize, measure and export acceleration structures,
 * both as recorded kernel sequences and as real submissions. The recorder tests encode, find a
 * kernel among the recorded steps, look back for what was bound before it, and read the records at
 * the bound addresses. The encoder tests go through the public calls, end the encoding, commit,
 * and inspect launches and resource usage. Recorded steps pile up until they are cleared, so a
 * test that encodes twice clears them in between. One ordering rule runs through the tests: copies
 * deferred in batches are encoded ahead of an immediate command.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include <nuvra/nuvra.h>

#include "base/events.h"
#include "command/zvka_command_buffer.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_bvh_debug_log.h"
#include "raytracing/zvka_ray_tracing_cpu_builder.h"
#include "raytracing/zvka_ray_tracing_gpu_builder.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"
#include "tests/raytracing/builder_fixtures.h"

namespace ZVK {
namespace {

using Testing::BuilderStep;
using ::testing::ElementsAre;
using Kind = BuilderStep::Kind;

class SerializationRecorderTest : public Testing::RecordedBuilderFixture {
protected:
    // A structure can start part-way into its backing buffer, so its image address is the buffer's
    // address plus the structure's offset. The buffer's address alone would match the recorded
    // bindings only at offset zero.
    static uint64_t imageOf(const GPUStructure& structure) {
        return structure.backingBuffer()->gpuAddress() + structure.bufferOffset();
    }
};

TEST_F(SerializationRecorderTest, TheFormatIsThatOfGenerationZero) {
    // 0x1000 has an empty top byte, so shifting it right by 24 gives 0. The later words follow the
    // same scheme: the one for generation 3 must lie between 0x03000000 and 0x03FFFFFF.
    EXPECT_EQ(RayTracingGPUBuilderGen1::getVersionToEncode(), 0x1000u);
    EXPECT_EQ(RayTracingGPUBuilderGen1::chipCodeToEncode(), 0u);
    // Each version word carries its generation in its top byte.
    for (uint32_t gen = 1; gen < 6; ++gen) EXPECT_EQ(RayTracingGPUBuilderGen1::kBvhVersions[gen] >> 24, gen);
}

TEST_F(SerializationRecorderTest, SerializingCopiesTheImageBehindTheHeaderAndHandsTheKernelsOneRecord) {
    const auto image = structure(8192);
    const uint64_t destination = 0x5000'0000;
    const BuilderBuffer source{imageOf(*image), nullptr, 8192, nullptr};
    // The empty optional marks the primitive form, which is why the record's primitive map address
    // is expected to be 0 below. An instance structure passes an array here, even when it has no
    // elements.
    builder().encodeSerialize_impl(source, std::nullopt, destination, 10'000);

    // Kernel 131 stands ahead of each indirect launch because it works out that launch's thread
    // count on the GPU. The copy by 123 and the closing kernel 122 are the two indirect launches,
    // so 131 appears twice among the six.
    EXPECT_THAT(recorder.kernels(), ElementsAre(174, 131, 123, 177, 131, 122));
    // The search runs backwards from the end of the steps, so it gives the latest binding at index
    // 21. It can come back null, hence the assertion before the address is used.
    const BuilderStep* bound = recorder.bindingBefore(recorder.steps.size(), 21);
    ASSERT_NE(bound, nullptr);
    const auto record = recorder.read<SerializationRecord>(bound->address);
    EXPECT_EQ(record.imageAddress, imageOf(*image));
    EXPECT_EQ(record.destinationAddress, destination);
    EXPECT_EQ(record.primitiveMapAddress, 0u);
    EXPECT_EQ(record.chipCode, 0u);
    EXPECT_EQ(record.versionWord, 0x1000u);
    EXPECT_TRUE(recorder.writable.at(bound->address)) << "the kernels fill the last one's thread count";

    // The copy counts its threads from the image's size word, 16 bytes each, and writes after the 24-byte header.
    const size_t copy = recorder.indexOf(Kind::Indirect, 123);
    // Binding 0 holds the address of the count that kernel 131 turned into threads for this
    // launch. The size is read from the image on the GPU, not from the 8192 given by the caller; a
    // size word of 8192 at 16 bytes a thread would make 512 threads.
    EXPECT_EQ(recorder.bindingBefore(copy, 0)->address, imageOf(*image) + 72);
    const auto copyRecord = recorder.read<CopyRecord>(recorder.bindingBefore(copy, 12)->address);
    EXPECT_EQ(copyRecord.sourceAddress, imageOf(*image));
    EXPECT_EQ(copyRecord.destinationAddress, destination + 24);
    // The room left for the image shrinks by the header that precedes it: 10,000 - 24 = 9,976
    // bytes, matching the destination address that moved up by the same 24.
    EXPECT_EQ(copyRecord.destinationSize, 10'000u - 24);
    EXPECT_EQ(recorder.read<uint32_t>(recorder.bindingBefore(copy, 16)->address), 16u);
    // The last kernel's count is the record's word at 24.
    const size_t last = recorder.indexOf(Kind::Indirect, 122);
    // The count word lies inside the record itself and is filled in by an earlier kernel, which is
    // why the record has to be writable. A read-only upload would leave the last launch without
    // its thread count.
    EXPECT_EQ(recorder.bindingBefore(last, 0)->address, bound->address + 24);
}

TEST_F(SerializationRecorderTest, AnInstanceStructuresReferencesAreMappedByResourceIndex) {
    const auto instances = structure();
    // The references held here keep the three structures alive, since the vector beside it stores
    // bare pointers that own nothing.
    std::vector<Ref<GPUStructure>> held;
    std::vector<GPUStructure*> primitives;
    for (int i = 0; i < 3; ++i) {
        held.push_back(structure());
        primitives.push_back(held.back().get());
    }
    builder().encodeSerialize_impl({imageOf(*instances), nullptr, 4096, nullptr}, primitives, 0x1000, 8192);
    const auto record = recorder.read<SerializationRecord>(recorder.bindingBefore(recorder.steps.size(), 21)->address);
    // The map address is read through in the next lines, so a zero has to stop the test here.
    ASSERT_NE(record.primitiveMapAddress, 0u);
    ASSERT_EQ(recorder.read<uint32_t>(record.primitiveMapAddress), 3u);
    uint32_t previous = 0;
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < 3; ++i) {
        // The map is a 32-bit count followed by pairs of 32-bit words, the resource index and then
        // the position in the caller's array. Pair i starts at 4 + 8 * i, so for i = 2 the index
        // is at byte 20 and the position at byte 24.
        const uint32_t index = recorder.read<uint32_t>(record.primitiveMapAddress + 4 + 8 * i);
        const uint32_t position = recorder.read<uint32_t>(record.primitiveMapAddress + 8 + 8 * i);
        // The comparison is strict and starts from 0, so it rules out repeated indices and an
        // index of 0 as well as a wrong order.
        EXPECT_GT(index, previous) << "ascending indices";
        EXPECT_EQ(primitives[position]->resourceIndex(), index);
        previous = index;
        positions.push_back(position);
    }
    // Sorting by resource index may reorder the caller's array, so the positions are compared
    // without regard to order. Each must still occur exactly once, or a reference would be lost or
    // mapped twice.
    EXPECT_THAT(positions, ::testing::UnorderedElementsAre(0u, 1u, 2u));
}

TEST_F(SerializationRecorderTest, DeserializingFlushesThenFillsTheDestinationFromTheImage) {
    const auto a = structure(), b = structure();
    // The batch is filled by hand with a copy from a to b, and b is also the target of the
    // deserialization below. If the deferred copy were encoded second, it would overwrite the
    // deserialized image.
    DeferredBatch& batch = builder().getBatchForCommand(BVHCommandType::Copy, a.get(), b.get(), {}, false, false);
    batch.copySources.emplace_back(a.get());
    batch.copyDestinations.emplace_back(b.get());
    const uint64_t source = 0x9000'0010;
    builder().encodeDeserialize_impl(imageOf(*b), std::nullopt, source, nullptr, 0xABCDEF0123);

    EXPECT_TRUE(builder().batches().empty());
    // The deferred copy first, then the deserializing kernel counted from the image-size field.
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 123, 131, 121));
    const size_t launch = recorder.indexOf(Kind::Indirect, 121);
    // The serialized data begins with the 24-byte header. With the source at 0x90000010, the image
    // size is read at 0x90000020 and the image itself starts at 0x90000028.
    EXPECT_EQ(recorder.bindingBefore(launch, 12)->address, source + 24);
    EXPECT_EQ(recorder.bindingBefore(launch, 5)->address, imageOf(*b));
    EXPECT_EQ(recorder.bindingBefore(launch, 0)->address, source + 16);
    // The counter has to start at zero and be writable, because the kernel counts into it. For an
    // instance structure the same counter sizes the second launch.
    const BuilderStep* counter = recorder.bindingBefore(launch, 17);
    EXPECT_EQ(recorder.read<uint32_t>(counter->address), 0u);
    EXPECT_TRUE(recorder.writable.at(counter->address));
    const std::vector<BuilderStep> bytes = recorder.of(Kind::InlineBytes);
    ASSERT_EQ(bytes.size(), 1u);
    // For steps that bind something, the kernel field holds the binding index and not a kernel
    // number. Here the identifier sits at index 15.
    EXPECT_EQ(bytes[0].kernel, 15u);
    uint64_t identifier = 0;
    std::memcpy(&identifier, bytes[0].bytes.data(), 8);
    EXPECT_EQ(identifier, 0xABCDEF0123u);
}

TEST_F(SerializationRecorderTest, DeserializingAnInstanceStructurePassesItsReferencesToASecondKernel) {
    const auto target = structure(), p0 = structure(), p1 = structure();
    GPUStructure* const primitives[] = {p0.get(), p1.get()};
    builder().encodeDeserialize_impl(imageOf(*target), primitives, 0x4000, nullptr, 7);
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 121, 131, 28));
    const size_t second = recorder.indexOf(Kind::Indirect, 28);
    // Two parallel arrays carry the references: 32-bit resource indices at binding 14 and 64-bit
    // image addresses at binding 16. Byte 4 of the first is therefore the entry of p1, and byte 0
    // of the second the entry of p0.
    const uint64_t indices = recorder.bindingBefore(second, 14)->address;
    const uint64_t addresses = recorder.bindingBefore(second, 16)->address;
    EXPECT_EQ(recorder.read<uint32_t>(indices + 4), p1->resourceIndex());
    EXPECT_EQ(recorder.read<uint64_t>(addresses), imageOf(*p0));
    // Counted by the first kernel.
    EXPECT_EQ(recorder.bindingBefore(second, 0)->address, recorder.bindingBefore(second, 17)->address);
}

// An instance structure that names no primitive structure still has its array, which is not the primitive form's none.
TEST_F(SerializationRecorderTest, AnEmptyArrayOfReferencesIsStillAnInstanceStructures) {
    const auto target = structure();
    // An empty span still makes the optional hold a value, so the second kernel is encoded as for
    // any instance structure. Testing for a length of zero instead of an absent value would turn
    // this into the primitive form.
    builder().encodeDeserialize_impl(imageOf(*target), std::span<GPUStructure* const>{}, 0x4000, nullptr, 7);
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 121, 131, 28));

    recorder.steps.clear();
    builder().encodeSerialize_impl({imageOf(*target), nullptr, 4096, nullptr}, std::span<GPUStructure* const>{}, 0x1000,
                                   8192);
    const auto record = recorder.read<SerializationRecord>(recorder.bindingBefore(recorder.steps.size(), 21)->address);
    // The serialized form keeps the distinction too: a map exists at a nonzero address and holds a
    // count of 0, whereas the primitive form has no map at all.
    ASSERT_NE(record.primitiveMapAddress, 0u);
    EXPECT_EQ(recorder.read<uint32_t>(record.primitiveMapAddress), 0u);
}

// Builds the expected kernel list of an export. There are 3 launches up front, 7 in each of 31
// passes, 4 for the two indirect launches after the loop and 1 at the end, which makes 225, or 231
// with the copies.
std::vector<uint32_t> exportKernels(uint32_t first, uint32_t late, bool copies) {
    std::vector<uint32_t> kernels{first, 43, 44};
    // Within a pass, kernels 45 and 52 are launched indirectly and so have 131 ahead of them; 42,
    // 43 and 44 need no count from the GPU.
    for (int i = 0; i < 31; ++i) kernels.insert(kernels.end(), {131, 45, 42, 131, 52, 43, 44});
    kernels.insert(kernels.end(), {131, late, 131, 54});
    // Each count is copied directly, then the values by that count.
    if (copies) kernels.insert(kernels.end(), {126, 131, 126, 126, 131, 126});
    kernels.push_back(53);
    return kernels;
}

TEST_F(SerializationRecorderTest, TheGenericBVHKernelsFollowTheLayoutsVersion) {
    const auto s = structure();
    const Ref<NVXBuffer> nodes = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> extra = device().newBufferWithLength(4096, {});
    const struct {
        uint32_t index, size, first, late;
        bool copies;
    } rows[] = {{0, 36, 30, 46, false}, {5, 41, 35, 51, true}, {3, 39, 33, 49, false}};
    // The three version-dependent kernels move in step with the layout index: 36, 30 and 46 plus
    // the index. Index 5 thus gives 41, 35 and 51. The copies depend on the buffers named in the
    // descriptor and not on the index.
    for (const auto& row : rows) {
        recorder.steps.clear();
        builder().encodeWriteGenericBVHStructureSizes(*s, 0xABC000, row.index);
        EXPECT_THAT(recorder.kernels(), ElementsAre(row.size));
        const std::vector<BuilderStep> sets = recorder.of(Kind::SetBuffer);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].buffer, s->backingBuffer());
        EXPECT_EQ(recorder.bindingBefore(recorder.steps.size(), 1)->address, 0xABC000u);

        auto descriptor = makeRef<NVXGenericBVHStructureDescriptor>();
        descriptor->header = {nodes, 16};
        descriptor->innerNodes = {nodes, 1024};
        if (row.copies) {
            descriptor->perPrimitiveData = {extra, 0};
            descriptor->controlPoints = {extra, 2048};
        }
        recorder.steps.clear();
        builder().encodeWriteGenericBVHStructure(*s, *descriptor, row.index);
        EXPECT_EQ(recorder.kernels(), exportKernels(row.first, row.late, row.copies)) << row.index;
        const std::vector<BuilderStep> bytes = recorder.of(Kind::InlineBytes);
        EXPECT_EQ(std::count_if(bytes.begin(), bytes.end(), [](const BuilderStep& step) { return step.kernel == 8; }),
                  32)
            << "the version before the loop and in each pass";
    }
}

TEST_F(SerializationRecorderTest, TheGenericBVHExportBindsItsBuffersAndRebindsTwoBeforeTheLastKernel) {
    const auto s = structure();
    const Ref<NVXBuffer> nodes = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> data = device().newBufferWithLength(4096, {});
    auto descriptor = makeRef<NVXGenericBVHStructureDescriptor>();
    // The descriptor's version and the layout index passed below are separate inputs. The version
    // reaches the kernels as inline bytes, while index 1 picks the kernels, here 31 and 47.
    descriptor->version = 0x101;
    descriptor->header = {nodes, 16};
    descriptor->innerNodes = {nodes, 1024};
    descriptor->perPrimitiveData = {data, 96};
    builder().encodeWriteGenericBVHStructure(*s, *descriptor, 1);

    // Indices 7 and 10 to 17 first, the missing buffers unbound.
    std::vector<std::pair<uint32_t, uint64_t>> first;
    for (const BuilderStep& step : recorder.of(Kind::SetBuffer)) first.emplace_back(step.kernel, step.address);
    // Nine buffers are set at first, at index 7 and then 10 to 17, so entry p from 1 to 8 holds
    // index p + 9, and entry 7 is index 16. Two more are set before the last kernel.
    ASSERT_EQ(first.size(), 11u);
    EXPECT_EQ(first[0], std::make_pair(7u, uint64_t{0}));
    EXPECT_EQ(first[1], std::make_pair(10u, uint64_t{16}));
    EXPECT_EQ(first[2], std::make_pair(11u, uint64_t{1024}));
    EXPECT_EQ(first[7], std::make_pair(16u, uint64_t{96}));
    // A buffer the descriptor does not name is still set, as null, so entry 3 for index 12 exists
    // and the positions of the later entries do not depend on which buffers are given.
    EXPECT_EQ(recorder.of(Kind::SetBuffer)[3].buffer, nullptr);
    EXPECT_EQ(first[9], std::make_pair(7u, uint64_t{0}));
    EXPECT_EQ(first[10], std::make_pair(11u, uint64_t{1024}));
    const size_t last = recorder.indexOf(Kind::Launch, 53);
    // Nothing may come between the second binding of index 11 and the launch of kernel 53.
    EXPECT_EQ(recorder.steps[last - 1].kind, Kind::SetBuffer);

    const BuilderStep* scratch = recorder.bindingBefore(recorder.indexOf(Kind::Launch, 31), 9);
    ASSERT_NE(scratch, nullptr);
    EXPECT_TRUE(recorder.writable.at(scratch->address));
    uint64_t version = 0;
    std::memcpy(&version, recorder.of(Kind::InlineBytes)[0].bytes.data(), 8);
    EXPECT_EQ(version, 0x101u);
    // The indirect launches count from the scratch at 8, 16, 20 and 44.
    EXPECT_EQ(recorder.bindingBefore(recorder.indexOf(Kind::Indirect, 45), 0)->address, scratch->address + 8);
    EXPECT_EQ(recorder.bindingBefore(recorder.indexOf(Kind::Indirect, 52), 0)->address, scratch->address + 16);
    EXPECT_EQ(recorder.bindingBefore(recorder.indexOf(Kind::Indirect, 47), 0)->address, scratch->address + 20);
    EXPECT_EQ(recorder.bindingBefore(recorder.indexOf(Kind::Indirect, 54), 0)->address, scratch->address + 44);
}

// Through the encoder, on a real command buffer.

using Builder = ZVKW9XFamilyRayTracingGPUBuilder;

class SerializationEncoderTest : public Testing::EncodedBuilderFixture {};

TEST_F(SerializationEncoderTest, ImmediateCommandsComeAfterTheCommandsIssuedBeforeThem) {
    const Ref<Builder> builder = newBuilder();
    const auto a = structure(), b = structure();
    const Ref<NVXBuffer> out = device().newBufferWithLength(16384, {});
    builder->copyAccelerationStructure(a.get(), b.get());
    builder->serializePrimitiveAccelerationStructure(b.get(), out.get(), 100);
    // Serializing b needs the contents that the copy puts there, so the pending batch must be gone
    // as soon as the immediate command has been encoded.
    EXPECT_TRUE(builder->impl().batches().empty()) << "the copy was encoded first";
    builder->writeSerializedAccelerationStructureSize(b.get(), out.get(), 8);
    builder->writeDeserializedAccelerationStructureSize(out.get(), 100, out.get(), 16);
    builder->deserializePrimitiveAccelerationStructure(a.get(), out.get(), 100);
    builder->copyAccelerationStructure(b.get(), a.get());
    EXPECT_EQ(builder->impl().batches().size(), 1u) << "a later copy waits for the end";
    builder->endEncoding();

    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    // Copy 2, serialization 6, two sizes 1 each, deserialization 2, copy 2.
    EXPECT_EQ(submission.launches().size(), 14u);
    const Testing::Command& command = submission.commands.at(0);
    for (const auto& s : {a, b}) EXPECT_TRUE(command.usageOf(s->backingBuffer()->gpuAddress()).has_value());
    EXPECT_TRUE(command.usageOf(out->gpuAddress()).has_value());
}

// What the immediate commands declare and hand on. Each declares its resources, then encodes the commands deferred
// before it; offsets are added to the addresses unchanged.
class ImmediateCommandTest : public Testing::RecordedEncoderFixture {
protected:
    // These members are built after the base fixture, so its device is ready when they ask for
    // structures and a buffer.
    const Ref<GPUStructure> s = structure(), other = structure();
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(8192, {});
};

TEST_F(ImmediateCommandTest, SizeQueriesGiveOneThreadBothAddressesWithoutResources) {
    builder->copyAccelerationStructure(other.get(), s.get());
    // Clearing drops the steps made while the copy was issued. Its kernels still appear below,
    // which shows that they are encoded only when the size query arrives.
    recorder.steps.clear();
    builder->writeSerializedAccelerationStructureSize(s.get(), buffer.get(), 3);
    // Usage 1 goes with what the command reads and 3 with what it writes. Deserializing swaps the
    // two: the structure is then declared with 3 and the buffer with 1.
    EXPECT_THAT(declared(),
                ElementsAre(Declared{s.get(), 1}, Declared{s->backingBuffer(), 1}, Declared{buffer.get(), 3}));
    // The copy recorded before it is encoded first, behind the declarations.
    EXPECT_THAT(recorder.kernels(), ElementsAre(131, 123, 175));
    EXPECT_LT(lastDeclaration(), recorder.indexOf(Kind::Launch, 131));
    size_t launch = recorder.indexOf(Kind::Launch, 175);
    EXPECT_EQ(recorder.steps[launch].grid, LaunchGrid::Threads);
    EXPECT_EQ(recorder.steps[launch].size, (NVXSize{1, 1, 1}));
    EXPECT_EQ(recorder.steps[launch].threadgroup, (NVXSize{1, 1, 1}));
    // Not the structure's address: its serialized size is read from 64 bytes on.
    EXPECT_EQ(recorder.bindingBefore(launch, 0)->address, imageOf(*s) + 64);
    EXPECT_EQ(recorder.bindingBefore(launch, 1)->address, buffer->gpuAddress() + 3);
    // The kernels receive bare addresses with no resource attached, so the resources show up in
    // the declarations and not in the bindings.
    EXPECT_EQ(recorder.bindingBefore(launch, 0)->resource, nullptr);
    EXPECT_EQ(recorder.bindingBefore(launch, 1)->resource, nullptr);

    recorder.steps.clear();
    const Ref<NVXBuffer> sizes = device().newBufferWithLength(256, {});
    builder->writeDeserializedAccelerationStructureSize(buffer.get(), 100, sizes.get(), 17);
    EXPECT_THAT(declared(), ElementsAre(Declared{buffer.get(), 1}, Declared{sizes.get(), 3}));
    EXPECT_THAT(recorder.kernels(), ElementsAre(176));
    launch = recorder.indexOf(Kind::Launch, 176);
    EXPECT_EQ(recorder.steps[launch].grid, LaunchGrid::Threads);
    EXPECT_EQ(recorder.steps[launch].size, (NVXSize{1, 1, 1}));
    EXPECT_EQ(recorder.bindingBefore(launch, 0)->address, buffer->gpuAddress() + 100);
    EXPECT_EQ(recorder.bindingBefore(launch, 1)->address, sizes->gpuAddress() + 17);
    EXPECT_EQ(recorder.bindingBefore(launch, 0)->resource, nullptr);
}

TEST_F(ImmediateCommandTest, SerializationHandsOnTheImageAndTheSerializedOffset) {
    builder->serializePrimitiveAccelerationStructure(s.get(), buffer.get(), 3);
    EXPECT_THAT(declared(),
                ElementsAre(Declared{s.get(), 1}, Declared{s->backingBuffer(), 1}, Declared{buffer.get(), 3}));
    const auto record = recorder.read<SerializationRecord>(recorder.bindingBefore(recorder.steps.size(), 21)->address);
    EXPECT_EQ(record.imageAddress, imageOf(*s));
    EXPECT_EQ(record.destinationAddress, buffer->gpuAddress() + 3);
    EXPECT_EQ(record.primitiveMapAddress, 0u);
    const size_t copy = recorder.indexOf(Kind::Indirect, 123);
    const auto copied = recorder.read<CopyRecord>(recorder.bindingBefore(copy, 12)->address);
    EXPECT_EQ(copied.sourceSize, s->backingBuffer()->length());
    EXPECT_EQ(copied.destinationSize, buffer->length() - 24);

    // The referenced structures are handed on, not declared.
    recorder.steps.clear();
    NVXAccelerationStructure* const primitives[] = {other.get()};
    builder->deserializeInstanceAccelerationStructure(s.get(), primitives, buffer.get(), 40);
    EXPECT_THAT(declared(),
                ElementsAre(Declared{s.get(), 3}, Declared{s->backingBuffer(), 3}, Declared{buffer.get(), 1}));
    const size_t fill = recorder.indexOf(Kind::Indirect, 121);
    // The caller's offset and the header add up: 40 + 24 = 64 bytes into the buffer for the image,
    // and 40 + 16 = 56 for the size that the launch is counted from.
    EXPECT_EQ(recorder.bindingBefore(fill, 12)->address, buffer->gpuAddress() + 40 + 24);
    EXPECT_EQ(recorder.bindingBefore(fill, 12)->resource, nullptr);
    EXPECT_EQ(recorder.bindingBefore(fill, 5)->address, imageOf(*s));
    // Its thread count comes from the image size at 16.
    EXPECT_EQ(recorder.bindingBefore(recorder.indexOf(Kind::Launch, 131), 0)->address, buffer->gpuAddress() + 40 + 16);
    const auto identifier = recorder.of(Kind::InlineBytes);
    ASSERT_FALSE(identifier.empty());
    EXPECT_EQ(identifier[0].kernel, 15u);
    uint64_t value = 0;
    // The length is asserted before the copy so that memcpy cannot read past the recorded bytes.
    ASSERT_EQ(identifier[0].bytes.size(), sizeof value);
    std::memcpy(&value, identifier[0].bytes.data(), sizeof value);
    EXPECT_EQ(value, s->accelerationStructureUniqueIdentifier());
    const size_t references = recorder.indexOf(Kind::Indirect, 28);
    EXPECT_EQ(recorder.read<uint64_t>(recorder.bindingBefore(references, 16)->address), imageOf(*other));
    EXPECT_EQ(recorder.read<uint32_t>(recorder.bindingBefore(references, 14)->address),
              uint32_t(other->resourceIndex()));
}

TEST_F(SerializationEncoderTest, TheFormsWithAndWithoutADescriptorEncodeAlike) {
    const auto target = structure(), other = structure();
    const Ref<NVXBuffer> in = device().newBufferWithLength(8192, {});
    NVXAccelerationStructure* const primitives[] = {other.get()};
    std::vector<size_t> counts;
    for (int form = 0; form < 4; ++form) {
        const Ref<Builder> builder = newBuilder();
        NVXAccelerationStructureDescriptor descriptor;
        // The descriptor says instance even in the primitive form of case 1, which must still
        // encode two launches. The method called decides the form, not the descriptor's kind.
        descriptor.kind = NVXAccelerationStructureDescriptor::Kind::Instance;
        switch (form) {
            case 0: builder->deserializePrimitiveAccelerationStructure(target.get(), in.get(), 0); break;
            case 1: builder->deserializePrimitiveAccelerationStructure(target.get(), in.get(), 0, descriptor); break;
            case 2: builder->deserializeInstanceAccelerationStructure(target.get(), primitives, in.get(), 0); break;
            case 3:
                builder->deserializeInstanceAccelerationStructure(target.get(), primitives, in.get(), 0, descriptor);
                break;
        }
        builder->endEncoding();
        counts.push_back(commit().launches().size());
    }
    // Two launches are 131 and 121; the instance forms add 131 and 28 for their references.
    EXPECT_THAT(counts, ElementsAre(2u, 2u, 4u, 4u));
}

TEST_F(SerializationEncoderTest, SerializationDataAndTraversalDepthAreOneLaunchEach) {
    const Ref<Builder> builder = newBuilder();
    const auto s = structure();
    const Ref<NVXBuffer> out = device().newBufferWithLength(256, {});
    NVXAccelerationStructureCommandEncoder& encoder = *builder;  // as an application reaches them
    encoder.writeAccelerationStructureSerializationData(s.get(), out.get(), 3);
    encoder.writeAccelerationStructureTraversalDepth(s.get(), out.get(), 64);
    builder->endEncoding();
    const Testing::Submission submission = commit();
    EXPECT_TRUE(submission.problems.empty());
    EXPECT_EQ(submission.launches().size(), 2u);
}

TEST_F(SerializationEncoderTest, GenericBVHExportRefusesWhatItCannotWrite) {
    const auto s = structure();
    auto descriptor = makeRef<NVXGenericBVHStructureDescriptor>();
    const Ref<Builder> builder = newBuilder();
    // The refused versions are zero and the values 0xFF and 0x106, which lie below and above the
    // 0x101, 0x103 and 0x105 used elsewhere in these tests. A refusal returns false rather than
    // throwing.
    for (const uint64_t version : {uint64_t{0xFF}, uint64_t{0x106}, uint64_t{0}}) {
        descriptor->version = version;
        EXPECT_FALSE(builder->writeGenericBVHStructureSizesOfAccelerationStructure(s.get(), descriptor.get()));
        EXPECT_FALSE(builder->writeGenericBVHStructureOfAccelerationStructure(s.get(), descriptor.get()));
    }
    // The version is moved out of the refused set so that the null structure and the null
    // descriptor are what the next two calls turn on.
    descriptor->version = 0x105;
    EXPECT_FALSE(builder->writeGenericBVHStructureSizesOfAccelerationStructure(nullptr, descriptor.get()));
    EXPECT_FALSE(builder->writeGenericBVHStructureOfAccelerationStructure(s.get(), nullptr));
    builder->endEncoding();
    EXPECT_TRUE(commit().launches().empty());
}

TEST_F(SerializationEncoderTest, GenericBVHSizesReachTheDescriptorOnlyOnceTheCommandBufferHasCompleted) {
    const auto s = structure();
    auto descriptor = makeRef<NVXGenericBVHStructureDescriptor>();
    // Distinct nonzero sizes are put in first, since a descriptor that started at zero could not
    // show when the results are written over it.
    descriptor->setHeaderBufferSize(111);
    descriptor->setControlPointBufferSize(222);
    const Ref<Builder> builder = newBuilder();
    NVXAccelerationStructureCommandEncoder& encoder = *builder;  // as an application reaches it
    ASSERT_TRUE(encoder.writeGenericBVHStructureSizesOfAccelerationStructure(s.get(), descriptor.get()));
    builder->endEncoding();
    EXPECT_EQ(descriptor->sizes().header, 111u);
    EXPECT_EQ(descriptor->sizes().controlPoints, 222u);
    const Testing::Submission submission = commit();
    EXPECT_EQ(submission.launches().size(), 1u);
    // No kernel runs here, so the sizes buffer holds zeros.
    EXPECT_EQ(descriptor->sizes(), NVXGenericBVHStructureDescriptor::Sizes{});
}

TEST_F(SerializationEncoderTest, GenericBVHExportIsAFixedSequenceWithCopiesOnlyForTheBuffersNamed) {
    const auto s = structure();
    const Ref<NVXBuffer> nodes = device().newBufferWithLength(4096, {});
    const Ref<NVXBuffer> extra = device().newBufferWithLength(4096, {});
    std::vector<size_t> counts;
    for (const bool copies : {false, true}) {
        auto descriptor = makeRef<NVXGenericBVHStructureDescriptor>();
        descriptor->version = 0x103;
        descriptor->header = {nodes, 0};
        descriptor->innerNodes = {nodes, 1024};
        if (copies) {
            descriptor->perPrimitiveData = {extra, 0};
            descriptor->controlPoints = {extra, 2048};
        }
        const Ref<Builder> builder = newBuilder();
        NVXAccelerationStructureCommandEncoder& encoder = *builder;
        // The list lengths of exportKernels are met here on a real command buffer: 225 launches
        // without the copies and 231 with them.
        ASSERT_TRUE(encoder.writeGenericBVHStructureOfAccelerationStructure(s.get(), descriptor.get()));
        builder->endEncoding();
        const Testing::Submission submission = commit();
        EXPECT_TRUE(submission.problems.empty());
        counts.push_back(submission.launches().size());
        if (copies) {
            EXPECT_TRUE(submission.commands.at(0).usageOf(extra->gpuAddress()).has_value());
        }
    }
    // 3 before the loop, 7 in each of 31 iterations (two indirect launches count their threads first), 2 indirect
    // after it and the last one. Each count is one direct copy; each copy by that count counts and launches.
    EXPECT_THAT(counts, ElementsAre(3u + 31 * 7 + 4 + 1, 3u + 31 * 7 + 4 + 1 + 2 * (1 + 2)));
}

TEST_F(SerializationEncoderTest, TheExportsWithExplicitBuffersAreRefused) {
    const Ref<Builder> builder = newBuilder();
    NVXAccelerationStructureCommandEncoder& encoder = *builder;
    const auto s = structure();
    EXPECT_THROW(encoder.writeGeometrySizeOfAccelerationStructure(s.get(), nullptr, 0), NVXException);
    EXPECT_THROW(encoder.writeGeometryOfAccelerationStructure(s.get(), nullptr, 0), NVXException);
    EXPECT_THROW(encoder.writeGenericBVHStructureSizesOfAccelerationStructure(s.get(), nullptr, 0), NVXException);
    // The message is checked here as well as the type, so the exception is caught by hand. FAIL is
    // reached only if the call returns normally.
    try {
        encoder.writeGenericBVHStructureOfAccelerationStructure(s.get(), NVXGenericBVHStructureBuffers{});
        FAIL();
    } catch (const NVXException& exception) {
        EXPECT_THAT(exception.what(), ::testing::HasSubstr("ZVKW9XFamilyRayTracingGPUBuilder "
                                                           "writeGenericBVHStructureOfAccelerationStructure:header"));
    }
    builder->endEncoding();
    EXPECT_TRUE(commit().launches().empty());
}

// A verifying encoder's log: ready for the kernels, used by the command, and printed under its label only once the
// command buffer has completed, from the memory that the kernels wrote.
TEST_F(SerializationEncoderTest, ADebugLogIsPrintedUnderItsLabelOnceTheCommandBufferHasCompleted) {
    const Ref<Builder> builder = newBuilder();
    const BuilderBuffer log = builder->newDebugLog(kRefitLogLabel);
    ASSERT_NE(log.cpuAddress, nullptr);
    EXPECT_EQ(log.length, 4'718'992u);
    // A new log has 1 in byte 8, all ones in the 32-bit words at 12 and 16, and zeros from byte 20
    // to the end. The count of zeros must equal the length less 20, so a single stray byte fails.
    EXPECT_EQ(log.cpuAddress[8], 1);
    EXPECT_EQ(loadUnaligned<uint32_t>(log.cpuAddress + 12), 0xFFFFFFFFu);
    EXPECT_EQ(loadUnaligned<uint32_t>(log.cpuAddress + 16), 0xFFFFFFFFu);
    EXPECT_EQ(std::count(log.cpuAddress + 20, log.cpuAddress + log.length, 0), ptrdiff_t(log.length - 20));
    // What a failing kernel would leave.
    storeUnaligned(log.cpuAddress + 12, uint32_t{7});
    // Ten bytes are the nine characters of the name and its terminating zero.
    std::memcpy(log.cpuAddress + 20, "refit.nvx", 10);
    builder->endEncoding();

    // Recording has to begin before the commit, because the log is printed when the command buffer
    // completes. Only the word at 12 was changed, so the one at 16 still holds 0xFFFFFFFF and is
    // printed as -1.
    Platform::startRecordingEvents();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    const auto printed = Platform::takeRecordedEvents().log;
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0].text, "ZVK: **** BVH ASSERTION FAILED FOR \"Refit\" ON FILE refit.nvx LINE 7 or -1 *** \n");
    // The commit was made by hand above, so the submission is fetched here without committing
    // again.
    const Testing::Submission submission = takeSubmission();
    ASSERT_FALSE(submission.commands.empty());
    EXPECT_TRUE(submission.commands.at(0).usageOf(log.gpuAddress).has_value());
}

}  // namespace
}  // namespace ZVK
