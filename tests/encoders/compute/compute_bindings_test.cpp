// What the compute setters write into the tables and mark for the next dispatch.
#include <nuvra/compute_encoder.h>

#include <algorithm>
#include <functional>

#include "command/zvka_resource_usage.h"
#include "device/core/zvka_device.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "programs/zvka_runtime_state.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_user_argument_table.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace ZVK {
namespace {

class ComputeBindings : public Testing::ComputeFixture {
protected:
    ComputeBindings() : encoder(queue()->commandBuffer()->computeCommandEncoder()) {}
    ~ComputeBindings() override { encoder->endEncoding(); }

    ComputeContext& context() const { return static_cast<ZVKW9XFamilyComputeContext&>(*encoder).context(); }
    DirtyBindings& marks() const { return context().bindings.dirty; }
    const FixedLayoutUserArgumentTable& table() const { return *context().bindings.userTable(); }
    static bool isEmpty(const DirtyBindings& marks) {
        return !marks.buffers.any() && !marks.textures.any() && !marks.samplers.any() && !marks.bufferResources.any() &&
               !marks.textureResources.any();
    }

    Ref<NVXComputeCommandEncoder> encoder;
};

// A kernel's arguments are gathered whole at every dispatch: the marks say what to make resident, so what leaves a
// slot empty, or keeps its buffer, marks nothing. A range of buffers marks all its slots, empty ones too.
TEST_F(ComputeBindings, OnlyWhatFillsASlotMarksIt) {
    const Ref<NVXSamplerState> sampler = device().newSamplerStateWithDescriptor({});
    const Ref<NVXBuffer> buffer = newBuffer();
    encoder->setBuffer(buffer.get(), 0, 2);
    marks() = {};

    encoder->setBuffer(nullptr, 0, 3);
    encoder->setBuffer(nullptr, 0, 40);
    encoder->setTexture(nullptr, 4);
    encoder->setSamplerState(sampler.get(), 1);
    encoder->setSamplerState(sampler.get(), 0.0f, 2.0f, 2);
    encoder->setBufferOffset(16, 2);
    encoder->setVisibleFunctionTable(nullptr, 5);
    EXPECT_TRUE(isEmpty(marks()));

    encoder->setBuffer(buffer.get(), 0, 6);
    EXPECT_TRUE(marks().bufferResources.test(6));
    NVXBuffer* const range[] = {buffer.get(), nullptr};
    const uint64_t offsets[] = {0, 0};
    encoder->setBuffers(range, offsets, 7);
    EXPECT_TRUE(marks().bufferResources.test(7));
    EXPECT_TRUE(marks().bufferResources.test(8));
}

// Sampler setters mark nothing, yet each dispatch gathers the sampler words that are bound when it is encoded: a
// sampler changed between two dispatches reaches the second, and so do its level-of-detail clamps, a minimum above
// the maximum taking the maximum.
TEST_F(ComputeBindings, ASamplerThatMarksNothingStillReachesTheNextDispatch) {
    const Ref<NVXComputePipelineState> kernel = pipeline({.name = "k", .samplers = {{.index = 0}}});
    ASSERT_TRUE(kernel);
    const Ref<NVXSamplerState> nearest = device().newSamplerStateWithDescriptor({});
    const Ref<NVXSamplerState> linear = device().newSamplerStateWithDescriptor(
        {.minFilter = NVXSamplerMinMagFilter::Linear, .magFilter = NVXSamplerMinMagFilter::Linear});
    const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
    const Ref<NVXComputeCommandEncoder> pass = commandBuffer->computeCommandEncoder();
    pass->setComputePipelineState(kernel.get());
    pass->setSamplerState(nearest.get(), 0);
    pass->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    pass->setSamplerState(linear.get(), 0);
    pass->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    pass->setSamplerState(linear.get(), 2.5f, 1.0f, 0);
    pass->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    pass->endEncoding();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    const Testing::Stream& stream = submission.commands[0].stream;
    std::vector<uint64_t> words;
    for (const Testing::Launch& launch : stream.launches) {
        const Testing::StateLoadProgram* program = stream.programAt(launch.stateLoadProgram);
        ASSERT_TRUE(program && !program->samplerSources.empty());
        words.push_back(submission.read(program->samplerSources[0], sizeof(uint64_t)).at<uint64_t>(0));
    }
    ASSERT_EQ(words.size(), 3u);
    EXPECT_NE(words[0], words[1]);
    EXPECT_EQ(words[2] & ~uint64_t{0xFFFFF}, words[1] & ~uint64_t{0xFFFFF});
    EXPECT_EQ(words[2] & 0xFFFFF, 64u | 64u << 10) << "both clamps at level 1";
}

// The range form with clamps gives each sampler's record its own clamped word, and the custom border colour of that
// sampler only: one without a custom colour leaves the words that the record held, and an empty slot clears the word
// and the reference but not the colour.
TEST_F(ComputeBindings, EachSamplerOfAClampedRangeWritesItsOwnBorderColour) {
    const auto custom = [&](uint32_t red) {
        return device().newSamplerStateWithDescriptor({.sAddressMode = NVXSamplerAddressMode::ClampToBorderColor,
                                                       .borderColor = NVXSamplerBorderColor::Custom,
                                                       .customBorderColorValue = {red, 0, 0x3F000000, 0x3F800000},
                                                       .pixelFormat = NVXPixelFormat::RGBA32Float});
    };
    const Ref<NVXSamplerState> first = custom(0x3F800000), second = custom(0x3E800000);
    const Ref<NVXSamplerState> plain = device().newSamplerStateWithDescriptor({});
    ASSERT_TRUE(first && second && plain);
    // Each alone, as the plain setter records it.
    encoder->setSamplerState(first.get(), 10);
    encoder->setSamplerState(second.get(), 11);
    encoder->setSamplerState(plain.get(), 12);
    const SamplerRecord firstAlone = table().samplers[10], secondAlone = table().samplers[11];
    const SamplerRecord plainAlone = table().samplers[12];
    ASSERT_NE(firstAlone.borderColor, secondAlone.borderColor);

    // Slots 2 to 5 first hold the first sampler's colour, so that what is left alone shows.
    for (uint64_t slot = 2; slot <= 5; ++slot) encoder->setSamplerState(first.get(), slot);
    NVXSamplerState* const range[] = {second.get(), first.get(), plain.get(), nullptr};
    const float minimums[] = {2.5f, -1.0f, 0.0f, 1.0f}, maximums[] = {1.0f, 20.0f, 1.0f, 2.0f};
    encoder->setSamplerStates(range, minimums, maximums, 2);
    const auto clamped = [](const SamplerRecord& alone, uint64_t clamps) {
        return (alone.word & ~uint64_t{0xFFFFF}) | clamps;
    };

    const SamplerRecord* const records = table().samplers.data();
    EXPECT_EQ(records[2].word, clamped(secondAlone, 64 | 64 << 10));
    EXPECT_EQ(records[2].reference, secondAlone.reference);
    EXPECT_EQ(records[2].borderColor, secondAlone.borderColor);
    EXPECT_EQ(records[3].word, clamped(firstAlone, 0 | 896 << 10));
    EXPECT_EQ(records[3].borderColor, firstAlone.borderColor);
    EXPECT_EQ(records[4].word, clamped(plainAlone, 0 | 64 << 10));
    EXPECT_EQ(records[4].reference, plainAlone.reference);
    EXPECT_EQ(records[4].borderColor, firstAlone.borderColor) << "left as it was";
    EXPECT_EQ(records[5].word, 0u);
    EXPECT_EQ(records[5].reference, 0u);
    EXPECT_EQ(records[5].borderColor, firstAlone.borderColor) << "left as it was";
}

// A written buffer is made resident for the command whatever its size, but the written ranges that the command reports
// count whole 128-byte units: one shorter than a unit gives none.
TEST_F(ComputeBindings, AWrittenBufferShorterThanAUnitIsListedWithoutARange) {
    const Ref<NVXComputePipelineState> kernel =
        pipeline({.name = "k", .buffers = {{.index = 0, .written = true}, {.index = 1, .written = true}}});
    ASSERT_TRUE(kernel);
    const Ref<NVXBuffer> small = newBuffer(64), large = newBuffer(256);
    const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
    const Ref<NVXComputeCommandEncoder> writer = commandBuffer->computeCommandEncoder();
    writer->setComputePipelineState(kernel.get());
    writer->setBuffer(small.get(), 0, 0);
    writer->setBuffer(large.get(), 0, 1);
    writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    const ResourceGroupReport report = static_cast<ZVKW9XFamilyComputeContext&>(*writer)
                                           .context()
                                           .common.resourceGroupUsage.getUsedResourceGroupsAndWriteRanges();
    ASSERT_EQ(report.rangeCount, 1u);
    EXPECT_EQ(report.ranges[0].length, 2u);
    writer->endEncoding();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_EQ(submission.commands[0].usageOf(small->gpuAddress()).value_or(0) & 3, 3u);
    EXPECT_EQ(submission.commands[0].usageOf(large->gpuAddress()).value_or(0) & 3, 3u);
}

// A stage-in buffer that is taken away leaves its slot at the null address: the kernel reads no region of a buffer that
// is no longer bound, and no command lists that buffer for it.
TEST_F(ComputeBindings, ANilStageInBufferEmptiesItsSlot) {
    const Ref<NVXBuffer> buffer = newBuffer();
    encoder->setStageInRegionWithIndirectBuffer(buffer.get(), 16);
    ComputeDriverArgumentTable& driver = context().driverTable;
    ASSERT_EQ(driver.buffers.address(ComputeSlot::kStageInRegion), buffer->gpuAddress() + 16);
    marks() = {};

    encoder->setStageInRegionWithIndirectBuffer(nullptr, 32);
    EXPECT_EQ(driver.buffers.address(ComputeSlot::kStageInRegion), 0u);
    EXPECT_EQ(driver.buffers.secondAddress(ComputeSlot::kStageInRegion), 0u);
    EXPECT_EQ(context().bindings.bufferResource(ComputeSlot::kStageInRegion), nullptr);
    EXPECT_TRUE(isEmpty(marks()));
}

// The kernel reads the region's six words at the offset: a region that does not lie wholly in its buffer is not read
// from it, and the kernel sees no region, as in a pass where none was set.
TEST_F(ComputeBindings, AStageInRegionPastItsBufferIsNotReadFromIt) {
    const Ref<NVXBuffer> buffer = newBuffer(256);
    ComputeDriverArgumentTable& driver = context().driverTable;
    for (const uint64_t offset : {uint64_t{232}, uint64_t{236}, uint64_t{256}, ~uint64_t{0} - 7}) {
        SCOPED_TRACE(offset);
        encoder->setStageInRegion({{1, 2, 3}, {4, 5, 6}});
        encoder->setStageInRegionWithIndirectBuffer(buffer.get(), offset);
        const uint64_t address = driver.buffers.address(ComputeSlot::kStageInRegion);
        const KervoNuvraResource* resource = context().bindings.bufferResource(ComputeSlot::kStageInRegion);
        if (offset == 232) {
            EXPECT_EQ(address, buffer->gpuAddress() + offset);
            EXPECT_EQ(resource, &buffer->kervoResource());
            continue;
        }
        EXPECT_TRUE(address < buffer->gpuAddress() || address >= buffer->gpuAddress() + 256);
        EXPECT_NE(resource, &buffer->kervoResource());
        EXPECT_EQ(driver.stageInOrigin, (Extent{0, 0, 0}));
        EXPECT_EQ(driver.stageInSize, (Extent{0, 0, 0}));
    }
}

// A region read from a buffer is read by each kernel that takes the stage-in slot, in whatever command the kernel
// runs: a pass that a full list or a refused pool buffer restarts lists that buffer again, also when the kernel bound
// at the restart does not read it.
TEST_F(ComputeBindings, AStageInBufferIsListedWhereverAKernelReadsIt) {
    const Ref<NVXComputePipelineState> reader = pipeline({.name = "k", .buffers = {{.index = 40}, {.index = 0}}});
    const Ref<NVXComputePipelineState> other = pipeline({.name = "p", .buffers = {{.index = 0}}});
    const Ref<NVXBuffer> region = newBuffer();
    for (uint32_t setting = 0; setting < kPressureSettings; ++setting) {
        SCOPED_TRACE(setting);
        applyPressure(setting);
        std::vector<Ref<NVXBuffer>> buffers;
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        const Ref<NVXComputeCommandEncoder> pass = commandBuffer->computeCommandEncoder();
        pass->setStageInRegionWithIndirectBuffer(region.get(), 0);
        // The reader's launches alone have a threadgroup of 2.
        for (uint32_t i = 0; i < 12; ++i) {
            buffers.push_back(newBuffer());
            pass->setBuffer(buffers.back().get(), 0, 0);
            pass->setComputePipelineState(i % 2 ? other.get() : reader.get());
            pass->dispatchThreadgroups({1, 1, 1}, {i % 2 ? 1u : 2u, 1, 1});
        }
        pass->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) continue;
            const bool reads = std::ranges::any_of(command.stream.launches, [](const Testing::Launch& launch) {
                return launch.threadgroup == Testing::Size3{2, 1, 1};
            });
            if (reads) {
                EXPECT_EQ(command.usageOf(region->gpuAddress()), ResourceUsage::kRead);
            }
        }
    }
    shrinkResourceList(64);
}

// A nil buffer empties its slot whatever offset comes with it: neither address keeps the offset, so a kernel that
// reads the slot finds the null address, never one that the offset alone names, which may lie in other memory.
TEST_F(ComputeBindings, ANilBufferIgnoresItsOffset) {
    const Ref<NVXBuffer> buffer = newBuffer();
    ComputeDriverArgumentTable& driver = context().driverTable;
    const struct {
        const char* name;
        std::function<void(NVXBuffer*, uint64_t, uint64_t)> set;
    } setters[] = {
        {"one", [&](NVXBuffer* bound, uint64_t offset, uint64_t slot) { encoder->setBuffer(bound, offset, slot); }},
        {"strided",
         [&](NVXBuffer* bound, uint64_t offset, uint64_t slot) { encoder->setBuffer(bound, offset, 8, slot); }},
        {"range",
         [&](NVXBuffer* bound, uint64_t offset, uint64_t slot) {
             NVXBuffer* const range[] = {bound};
             const uint64_t offsets[] = {offset};
             encoder->setBuffers(range, offsets, slot);
         }},
    };
    for (const auto& setter : setters) {
        SCOPED_TRACE(setter.name);
        setter.set(buffer.get(), 16, 3);
        setter.set(buffer.get(), 16, 41);
        setter.set(nullptr, 48, 3);
        setter.set(nullptr, 48, 41);
        EXPECT_EQ(table().bufferAddresses[3], 0u);
        EXPECT_EQ(table().secondAddresses[3], 0u);
        EXPECT_EQ(table().bufferLengths[3], 0u);
        EXPECT_EQ(table().bufferBounds[3].bound, 0u);
        EXPECT_EQ(table().bufferBounds[3].base, 0u);
        EXPECT_EQ(driver.buffers.address(41), 0u);
        EXPECT_EQ(driver.buffers.secondAddress(41), 0u);
        EXPECT_EQ(context().bindings.bufferResource(3), nullptr);
        EXPECT_EQ(context().bindings.bufferResource(41), nullptr);
    }
}

// A new offset moves both addresses from the slot's bases, a second base of 0 too.
TEST_F(ComputeBindings, ANewOffsetMovesBothAddresses) {
    const Ref<NVXBuffer> buffer = newBuffer();
    encoder->setBuffer(buffer.get(), 16, 2);
    encoder->setBufferOffset(48, 2);
    EXPECT_EQ(table().bufferAddresses[2], buffer->gpuAddress() + 48);
    EXPECT_EQ(table().secondAddresses[2], reinterpret_cast<uintptr_t>(buffer->contents()) + 48);
    encoder->setBuffer(nullptr, 0, 2);
    encoder->setBufferOffset(48, 2);
    EXPECT_EQ(table().bufferAddresses[2], 48u);
    EXPECT_EQ(table().secondAddresses[2], 48u);
}

// Driver data that takes a slot is what a new offset there moves within: the region's record, in a pool that every
// command lists, and not the buffer bound at the slot before it, which nothing lists for the slot any more.
TEST_F(ComputeBindings, ANewOffsetMovesWithinTheDriverDataThatTookTheSlot) {
    const Ref<NVXComputePipelineState> reader = pipeline({.name = "k", .buffers = {{.index = 40}}});
    const Ref<NVXBuffer> earlier = newBuffer();
    const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
    const Ref<NVXComputeCommandEncoder> pass = commandBuffer->computeCommandEncoder();
    ComputeDriverArgumentTable& driver = static_cast<ZVKW9XFamilyComputeContext&>(*pass).context().driverTable;
    pass->setBuffer(earlier.get(), 0, ComputeSlot::kStageInRegion);
    pass->setStageInRegion({{1, 2, 3}, {4, 5, 6}});
    const uint64_t record = driver.buffers.address(ComputeSlot::kStageInRegion);
    pass->setBufferOffset(8, ComputeSlot::kStageInRegion);
    const uint64_t read = driver.buffers.address(ComputeSlot::kStageInRegion);
    EXPECT_EQ(read, record + 8);
    pass->setComputePipelineState(reader.get());
    pass->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    pass->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    ASSERT_EQ(submission.commands.size(), 1u);
    EXPECT_TRUE(submission.commands[0].usageOf(read).has_value())
        << "the kernel reads memory its command does not list";
}

// A buffer past what 32 bits name is bounded by the largest word at every offset, in every bounds setting: a new offset
// recomputes the bound from the whole length, not from the length column's low 32 bits (here 0x40, which would let
// the shader read none of it).
TEST_F(ComputeBindings, ANewOffsetBoundsTheWholeOfALongBuffer) {
    const Ref<NVXBuffer> buffer = newBuffer();
    uint64_t& length = buffer->kervoResource()._res.length;
    const uint64_t real = length;
    length = (uint64_t{20} << 30) + 0x40;
    encoder->setBuffer(buffer.get(), 16, 2);
    EXPECT_EQ(table().bufferLengths[2], 0x40u);
    EXPECT_EQ(table().bufferBounds[2].bound, 0xFFFF'FFFFu);
    encoder->setBufferOffset(48, 2);
    EXPECT_EQ(table().bufferBounds[2].bound, 0xFFFF'FFFFu);
    EXPECT_EQ(table().bufferAddresses[2], buffer->gpuAddress() + 48);
    encoder->setBuffer(nullptr, 0, 2);
    encoder->setBufferOffset(0, 2);
    EXPECT_EQ(table().bufferBounds[2].bound, 0u) << "an emptied slot keeps no length";
    length = real;
}

// Threadgroup memory lengths have a word for each argument; an index past them names none, and is refused and said,
// as a binding index that names no slot is.
TEST_F(ComputeBindings, AThreadgroupMemoryIndexPastTheTableIsRefusedAndSaid) {
    Platform::startRecordingEvents();
    encoder->setThreadgroupMemoryLength(256, kMaxThreadgroupArguments - 1);
    encoder->setThreadgroupMemoryLength(64, kMaxThreadgroupArguments);
    EXPECT_EQ(context().driverTable.threadgroupLengths[kMaxThreadgroupArguments - 1], 256u);
    std::vector<std::string> reports;
    for (const auto& report : Platform::takeRecordedEvents().failureReports) reports.push_back(report.message);
    EXPECT_THAT(reports, ::testing::ElementsAre("index is beyond the threadgroup memory arguments"));
}

// An index that names no slot is refused and said under the setter that the application called.
TEST_F(ComputeBindings, ABindingIndexPastTheSlotsIsReportedUnderItsSetter) {
    constexpr uint64_t kPast = 1000;
    NVXBuffer* const noBuffer = nullptr;
    NVXTexture* const noTexture = nullptr;
    NVXSamplerState* const noSampler = nullptr;
    NVXVisibleFunctionTable* const noFunctions = nullptr;
    NVXIntersectionFunctionTable* const noIntersections = nullptr;
    const uint64_t offset = 0;
    const uint32_t word = 7;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"setBuffer", [&] { encoder->setBuffer(nullptr, 0, kPast); }},
        {"setBuffers",
         [&] {
             encoder->setBuffers({&noBuffer, 1}, {&offset, 1}, kPast);
         }},
        {"setBufferOffset", [&] { encoder->setBufferOffset(0, kPast); }},
        {"setBytes", [&] { encoder->setBytes(&word, sizeof word, kPast); }},
        {"setTextures",
         [&] {
             encoder->setTextures({&noTexture, 1}, kPast);
         }},
        {"setSamplerStates",
         [&] {
             encoder->setSamplerStates({&noSampler, 1}, kPast);
         }},
        // A form of one slot or of a range is said under its own name, though each is made of the other.
        {"setTexture", [&] { encoder->setTexture(nullptr, kPast); }},
        {"setSamplerState", [&] { encoder->setSamplerState(nullptr, kPast); }},
        {"setSamplerState", [&] { encoder->setSamplerState(nullptr, 0.5f, 2.0f, kPast); }},
        {"setVisibleFunctionTables",
         [&] {
             encoder->setVisibleFunctionTables({&noFunctions, 1}, kPast);
         }},
        {"setIntersectionFunctionTables",
         [&] {
             encoder->setIntersectionFunctionTables({&noIntersections, 1}, kPast);
         }},
    };
    for (const auto& [call, set] : cases) {
        SCOPED_TRACE(call);
        Platform::startRecordingEvents();
        set();
        const auto reports = Platform::takeRecordedEvents().failureReports;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].method, call);
        EXPECT_EQ(reports[0].message, "Binding index is out of range");
    }
}

// The copy takes the slot's address, length and bounds; its second address stays what it was.
TEST_F(ComputeBindings, BytesLeaveTheSecondAddressAlone) {
    const Ref<NVXBuffer> buffer = newBuffer();
    encoder->setBuffer(buffer.get(), 0, 3);
    const uint64_t second = table().secondAddresses[3];
    ASSERT_NE(second, 0u);
    const std::array<uint8_t, 20> bytes{1, 2, 3};
    encoder->setBytes(bytes.data(), bytes.size(), 3);
    EXPECT_NE(table().bufferAddresses[3], buffer->gpuAddress());
    EXPECT_EQ(table().bufferLengths[3], 20u);
    EXPECT_EQ(table().secondAddresses[3], second);
}

// A tools buffer set over bytes is what the slot holds from then on: a command that a split begins in another block of
// the pool that holds the copies puts the bytes back only where the slot reads them. A new offset moves within the
// bytes again, and then they are placed as bytes at an offset are.
TEST_F(ComputeBindings, AToolsBufferSetOverBytesStaysBoundThroughASplit) {
    const Ref<NVXComputePipelineState> reader = pipeline({.name = "k", .buffers = {{.index = 2}, {.index = 4}}});
    DataBufferAllocator& allocator = context().common.allocator;
    constexpr NVXGPUAddress kTools = 0x7'0000'1000;
    for (const bool offsetAfter : {false, true}) {
        SCOPED_TRACE(offsetAfter ? "a new offset after the tools buffer" : "the tools buffer alone");
        encoder->setComputePipelineState(reader.get());
        const std::array<uint8_t, 256> bytes{1, 2, 3};
        encoder->setBytes(bytes.data(), bytes.size(), 2);
        encoder->setBytes(bytes.data(), bytes.size(), 4);
        encoder->setToolsDispatchBufferSPI(kTools, int64_t{2} - 68);
        if (offsetAfter) encoder->setBufferOffset(64, 2);
        const uint64_t bytesAt = table().bufferAddresses[4];
        const uint64_t slotAt = table().bufferAddresses[2];
        // Further bytes move the pool on to another block, where the next command begins.
        const KervoNuvraResource* const first = allocator.resourceOf(Pool::ShaderData);
        const std::vector<uint8_t> more(4096, 9);
        for (int i = 0; i < 1000 && allocator.resourceOf(Pool::ShaderData) == first; ++i)
            encoder->setBytes(more.data(), more.size(), 3);
        ASSERT_NE(allocator.resourceOf(Pool::ShaderData), first);
        encoder->insertSplit();
        EXPECT_NE(table().bufferAddresses[4], bytesAt) << "the bytes still bound are placed in the new block";
        if (!offsetAfter) {
            EXPECT_EQ(table().bufferAddresses[2], kTools);
            EXPECT_EQ(table().secondAddresses[2], 0u);
            continue;
        }
        EXPECT_NE(table().bufferAddresses[2], slotAt);
        EXPECT_EQ(context().bindings.bufferResource(2), allocator.resourceOf(Pool::ShaderData));
        EXPECT_EQ(table().bufferAddresses[2], context().bindings.bufferBase(2) + 64);
    }
}

// The device's divide table and a linked kernel's own tables are bound with both addresses: slot 37 as any buffer is,
// and slots 56 and 58 from the tables, marked only when a table is an allocation that must be listed.
TEST_F(ComputeBindings, APipelinesOwnBuffersHaveBothAddresses) {
    auto& slots = context().driverTable.buffers;
    const auto divides = pipeline({.name = "d", .dividesIntegers = true});
    ASSERT_TRUE(divides);
    encoder->setComputePipelineState(divides.get());
    ZVKBuffer* const table = Device::of(device()).fastIntegerDivideBuffer();
    ASSERT_TRUE(table);
    EXPECT_EQ(slots.address(37), table->gpuAddress());
    EXPECT_EQ(slots.secondAddress(37), reinterpret_cast<uintptr_t>(table->cpuAddress()));
    EXPECT_EQ(context().bindings.bufferResource(37), &table->kervoResource());

    const auto linked = linkedPipeline({.name = "f"}, {.name = "k", .imports = {"f"}});
    ASSERT_TRUE(linked);
    const ComputePipeline& core = ZVKW9XFamilyComputePipeline::implOf(*linked);
    ASSERT_TRUE(core.requiresBinaryLinkingBindings());
    marks() = {};
    encoder->setComputePipelineState(linked.get());
    const std::shared_ptr<Heap::Allocation>& offsets = core.runtimeState().got;
    ASSERT_TRUE(offsets);
    EXPECT_EQ(slots.address(56), offsets->gpuAddress());
    EXPECT_EQ(slots.secondAddress(56), reinterpret_cast<uintptr_t>(offsets->cpuAddress()));
    EXPECT_EQ(marks().bufferResources.test(56), offsets->resource() != nullptr);
    const std::shared_ptr<Heap::Allocation>& constructors = core.runtimeState().global_constructors;
    EXPECT_EQ(slots.address(58), constructors ? constructors->gpuAddress() : 0);
    EXPECT_EQ(marks().bufferResources.test(58), constructors && constructors->resource());
}

// Checks that `submission` reports no problem and holds one command, which reports the group made second alone and one
// write range under it; gives back that range, or null.
const Testing::Record* expectOneWriteInTheSecondGroup(const Testing::Submission& submission) {
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(submission.commands.size(), 1u);
    if (submission.commands.size() != 1) return nullptr;
    const Testing::Command& command = submission.commands[0];
    EXPECT_THAT(command.resourceGroups, testing::ElementsAre(1));
    EXPECT_EQ(command.writeRanges.size(), 1u);
    if (command.writeRanges.size() != 1) return nullptr;
    EXPECT_EQ(command.writeRanges[0].at<uint16_t>(22), 1);
    return &command.writeRanges[0];
}
// The range lies in the submission, which must outlive it.
const Testing::Record* expectOneWriteInTheSecondGroup(const Testing::Submission&&) = delete;

// A command reports what it wrote under the groups declared when it ends. A buffer written under a group of the other
// hint, and then put in a drop group that is declared while the command goes on, is reported with the drop group,
// though the dispatch after the declaration only uses the range that the first one made.
TEST_F(ComputeBindings, AWriteMadeUnderOneGroupTakesTheDropGroupDeclaredAfterIt) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXComputePipelineState> kernel = pipeline({.name = "k", .buffers = {{.index = 0, .written = true}}});
    ASSERT_TRUE(kernel);
    const Ref<NVXBuffer> bound = newBuffer();
    const Ref<NVXResourceGroup> first =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{bound.get()});
    const Ref<NVXResourceGroup> second =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{bound.get()});
    ASSERT_TRUE(first && second);
    const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
    commandBuffer->encodeCacheHintTag(NVXCacheHint::Keep, std::array{first.get()});
    const Ref<NVXComputeCommandEncoder> writer = commandBuffer->computeCommandEncoder();
    writer->setComputePipelineState(kernel.get());
    writer->setBuffer(bound.get(), 0, 0);
    writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    commandBuffer->setResourceGroups(std::array{second.get()});
    writer->setBuffer(bound.get(), 0, 0);
    writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    writer->endEncoding();
    const Testing::Submission submission = commit(commandBuffer);
    // The group made second, the higher of the two.
    expectOneWriteInTheSecondGroup(submission);
}

// A buffer that a dispatch wrote before its group was declared, and that nothing dispatches through after, is reported
// with its group and its range, when another group was in play as the dispatch wrote it as when none was.
TEST_F(ComputeBindings, AWriteMadeBeforeItsGroupIsDeclaredIsReportedWithIt) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXComputePipelineState> kernel = pipeline({.name = "k", .buffers = {{.index = 0, .written = true}}});
    ASSERT_TRUE(kernel);
    const Ref<NVXBuffer> bound = newBuffer(), gap = newBuffer(), other = newBuffer();
    for (const bool anotherGroup : {false, true}) {
        SCOPED_TRACE(anotherGroup ? "another group in play" : "no group in play");
        const Ref<NVXResourceGroup> earlier =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{other.get()});
        const Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{bound.get()});
        ASSERT_TRUE(earlier && group);
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        if (anotherGroup) commandBuffer->setResourceGroups(std::array{earlier.get()});
        const Ref<NVXComputeCommandEncoder> writer = commandBuffer->computeCommandEncoder();
        writer->setComputePipelineState(kernel.get());
        writer->setBuffer(bound.get(), 0, 0);
        writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        commandBuffer->setResourceGroups(std::array{group.get()});
        writer->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        const Testing::Record* const range = expectOneWriteInTheSecondGroup(submission);
        ASSERT_TRUE(range);
        EXPECT_EQ(range->at<uint64_t>(0), bound->gpuAddress());
    }
}

// Each command reports the declared groups that it touches and the ranges that it writes. A restart begins a command
// with none recorded: what the kernel writes through a slot, or what was declared written, is reported in the new
// command too, not only in the one before. So is it when the groups are declared only after the slot was set and the
// uses declared, in the command where that happened as in the next. What is only read reports its group alone.
TEST_F(ComputeBindings, ACommandAfterARestartReportsTheGroupsOfWhatStaysBound) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXComputePipelineState> kernel = pipeline({.name = "k", .buffers = {{.index = 0, .written = true}}});
    ASSERT_TRUE(kernel);
    // Apart, so that neither range touches the other.
    const Ref<NVXBuffer> bound = newBuffer(), gap = newBuffer(), declared = newBuffer(), read = newBuffer();
    const Ref<NVXResourceGroup> boundGroup =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{bound.get()});
    const Ref<NVXResourceGroup> declaredGroup =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{declared.get()});
    const Ref<NVXResourceGroup> readGroup =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{read.get()});
    ASSERT_TRUE(boundGroup && declaredGroup && readGroup);
    for (const bool groupsFirst : {true, false}) {
        SCOPED_TRACE(groupsFirst ? "groups declared first" : "groups declared after the bindings");
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        const auto declare = [&] {
            commandBuffer->setResourceGroups(std::array{boundGroup.get(), declaredGroup.get(), readGroup.get()});
        };
        if (groupsFirst) declare();
        const Ref<NVXComputeCommandEncoder> writer = commandBuffer->computeCommandEncoder();
        writer->setComputePipelineState(kernel.get());
        writer->setBuffer(bound.get(), 0, 0);
        writer->useResource(declared.get(), NVXResourceUsage::Write);
        writer->useResource(read.get(), NVXResourceUsage::Read);
        if (!groupsFirst) declare();
        writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        writer->insertSplit();
        writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        writer->endEncoding();

        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 2u);
        for (size_t i = 0; i < submission.commands.size(); ++i) {
            const Testing::Command& command = submission.commands[i];
            EXPECT_EQ(command.resourceGroups.size(), 3u) << i;
            std::vector<uint64_t> starts;
            for (const auto& range : command.writeRanges) starts.push_back(range.at<uint64_t>(0));
            EXPECT_THAT(starts, testing::UnorderedElementsAre(bound->gpuAddress(), declared->gpuAddress())) << i;
        }
    }
}

// What a slot held before a restart keeps its group for the commands after it, whichever kernel reaches it there: one
// set after the restart, or one the restart found not yet set.
TEST_F(ComputeBindings, ASlotBoundBeforeARestartKeepsItsGroupForALaterKernel) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXComputePipelineState> first = pipeline({.name = "a", .buffers = {{.index = 0, .written = true}}});
    const Ref<NVXComputePipelineState> second = pipeline({.name = "b", .buffers = {{.index = 1, .written = true}}});
    ASSERT_TRUE(first && second);
    for (const bool pipelineAtTheRestart : {true, false}) {
        SCOPED_TRACE(pipelineAtTheRestart);
        const Ref<NVXBuffer> early = newBuffer(), gap = newBuffer(), late = newBuffer();
        const Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 2>{early.get(), late.get()});
        ASSERT_TRUE(group);
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXComputeCommandEncoder> writer = commandBuffer->computeCommandEncoder();
        writer->setBuffer(early.get(), 0, 0);
        writer->setBuffer(late.get(), 0, 1);
        if (pipelineAtTheRestart) {
            writer->setComputePipelineState(first.get());
            writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        }
        writer->insertSplit();
        writer->setComputePipelineState(second.get());
        writer->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        writer->endEncoding();

        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_FALSE(submission.commands.empty());
        const Testing::Command& last = submission.commands.back();
        EXPECT_EQ(last.resourceGroups.size(), 1u);
        std::vector<uint64_t> starts;
        for (const auto& range : last.writeRanges) starts.push_back(range.at<uint64_t>(0));
        EXPECT_THAT(starts, testing::Contains(late->gpuAddress()));
    }
}

// Bytes bound over a grouped buffer live in a pool that no group holds: no command reports them, before a split or
// after it. A grouped buffer bound over bytes gives the slot its group again, in both commands.
TEST_F(ComputeBindings, BytesOverAGroupedBufferTakeNoGroupInAnyCommand) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    const Ref<NVXComputePipelineState> writer = pipeline({.name = "a", .buffers = {{.index = 0, .written = true}}});
    ASSERT_TRUE(writer);
    const Ref<NVXBuffer> grouped = newBuffer();
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    std::array<uint8_t, 256> bytes{};
    for (const bool bytesLast : {true, false}) {
        SCOPED_TRACE(bytesLast ? "bytes over the buffer" : "the buffer over bytes");
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
        if (bytesLast) encoder->setBuffer(grouped.get(), 0, 0);
        encoder->setBytes(bytes.data(), bytes.size(), 0);
        if (!bytesLast) encoder->setBuffer(grouped.get(), 0, 0);
        encoder->setComputePipelineState(writer.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        encoder->insertSplit();
        encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        encoder->endEncoding();

        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 2u);
        for (const Testing::Command& command : submission.commands) {
            std::vector<uint64_t> starts;
            for (const auto& range : command.writeRanges) starts.push_back(range.at<uint64_t>(0));
            if (bytesLast) {
                EXPECT_THAT(command.resourceGroups, testing::IsEmpty());
                EXPECT_THAT(starts, testing::IsEmpty());
            } else {
                EXPECT_EQ(command.resourceGroups.size(), 1u);
                EXPECT_THAT(starts, testing::ElementsAre(grouped->gpuAddress()));
            }
        }
    }
}

// The driver's own data takes a slot that holds a grouped buffer: the grid at every dispatch, the stage-in region when
// a restart binds it again. Whatever the kernel writes through the slot then is in no group, in the command before the
// restart and in the one after it; only the grouped buffer, where the slot still holds it, is reported, with its group.
TEST_F(ComputeBindings, DriverDataOverAGroupedBufferIsInNoGroup) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    constexpr uint16_t kNoGroup = 256;
    for (const uint32_t slot : {ComputeSlot::kGrid, ComputeSlot::kStageInRegion}) {
        SCOPED_TRACE(slot);
        const Ref<NVXComputePipelineState> writer =
            pipeline({.name = "a", .buffers = {{.index = slot, .written = true}}});
        ASSERT_TRUE(writer);
        const Ref<NVXBuffer> grouped = newBuffer();
        const Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
        ASSERT_TRUE(group);
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
        encoder->setBuffer(grouped.get(), 0, slot);
        encoder->setComputePipelineState(writer.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        encoder->insertSplit();
        encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        encoder->endEncoding();

        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 2u);
        for (const Testing::Command& command : submission.commands) {
            EXPECT_EQ(command.resourceGroups.size(), command.writeRanges.size());
            for (const auto& range : command.writeRanges) {
                EXPECT_EQ(range.at<uint64_t>(0), grouped->gpuAddress());
                EXPECT_NE(range.at<uint16_t>(22), kNoGroup);
            }
        }
    }
}

// A structure's group is on the structure, and a kernel reaches it through the buffer made for it: that buffer counts
// as a part of the structure, made by the device or placed in a heap. A structure over the application's own buffer
// is a view of that buffer, whose group is the buffer's.
TEST_F(ComputeBindings, AGroupedAccelerationStructureIsReportedWhereAKernelReachesIt) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    constexpr uint16_t kNoGroup = 256;
    const Ref<NVXComputePipelineState> writer = pipeline({.name = "a", .buffers = {{.index = 5, .written = true}}});
    ASSERT_TRUE(writer);
    const Ref<NVXHeap> heap = device().newHeapWithDescriptor(
        {.type = NVXHeapType::Placement, .size = 1 << 20, .resourceOptions = NVXResourceOptions::StorageModePrivate});
    ASSERT_TRUE(heap);
    const Ref<NVXBuffer> own = newBuffer();
    struct Row {
        const char* name;
        Ref<NVXAccelerationStructure> structure;
        NVXResource* grouped;
    };
    const Ref<NVXAccelerationStructure> made = device().newAccelerationStructureWithSize(65536);
    const Ref<NVXAccelerationStructure> placed = heap->newAccelerationStructureWithSize(65536, 0);
    const Ref<NVXAccelerationStructure> over = device().newAccelerationStructureWithBuffer(own.get(), 0);
    ASSERT_TRUE(made && placed && over);
    for (const Row& row : {Row{"made by the device", made, made.get()}, Row{"placed in a heap", placed, placed.get()},
                           Row{"over a grouped buffer", over, own.get()}}) {
        SCOPED_TRACE(row.name);
        const Ref<NVXResourceGroup> group =
            device().newResourceGroupFromResources(std::array<NVXResource*, 1>{row.grouped});
        ASSERT_TRUE(group);
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
        encoder->setAccelerationStructure(row.structure.get(), 5);
        encoder->setComputePipelineState(writer.get());
        encoder->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        encoder->endEncoding();

        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        ASSERT_EQ(submission.commands.size(), 1u);
        const Testing::Command& command = submission.commands[0];
        EXPECT_EQ(command.resourceGroups.size(), command.writeRanges.size());
        EXPECT_EQ(command.writeRanges.size(), 1u);
        for (const auto& range : command.writeRanges) EXPECT_NE(range.at<uint16_t>(22), kNoGroup);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Linked code's pipeline carries its own tables for slots 56 and 58 and none for slot 62: a buffer the application
// binds there is read by a kernel that takes the slot, and is listed as the driver's, in the first command and in
// one that a split opens, serial or concurrent, and in a second encoder of the command buffer.
TEST_F(ComputeBindings, ABufferInTheSlotLinkedCodeHasNoTableForIsListedWhereItsKernelReadsIt) {
    const auto linked = pipeline({.name = "t", .buffers = {{.index = 0}, {.index = 56}, {.index = 58}, {.index = 62}}});
    ASSERT_TRUE(linked);
    ASSERT_TRUE(ZVKW9XFamilyComputePipeline::implOf(*linked).requiresBinaryLinkingBindings());
    const Ref<NVXBuffer> bound = newBuffer(), other = newBuffer();
    for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
        SCOPED_TRACE(type == NVXDispatchType::Serial ? "serial" : "concurrent");
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        for (int pass = 0; pass < 2; ++pass) {
            const auto e = commandBuffer->computeCommandEncoderWithDescriptor({.dispatchType = type});
            e->setComputePipelineState(linked.get());
            e->setBuffer(other.get(), 0, 0);
            e->setBuffer(bound.get(), 0, 62);
            e->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            e->insertSplit();
            e->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            e->endEncoding();
        }
        const Testing::Submission submission = commit(commandBuffer);
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped || command.stream.launches.empty()) continue;
            EXPECT_EQ(command.usageOf(bound->gpuAddress()), ResourceUsage::kDriverInternal);
        }
        EXPECT_EQ(launchesThatRun(submission), 4u);
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// A buffer that the application binds over linked code's own table, once the command has listed the pipeline, is
// read by the next launch there: that command lists it as the driver's, as it lists what the slot holds when the
// pipeline is listed.
TEST_F(ComputeBindings, ABufferBoundOverALinkedTableBetweenDispatchesIsListedForTheNext) {
    const auto linked = pipeline({.name = "t", .buffers = {{.index = 0}, {.index = 56}, {.index = 58}}});
    ASSERT_TRUE(linked);
    const Ref<NVXBuffer> bound = newBuffer(), other = newBuffer();
    for (const uint32_t slot : {56u, 58u}) {
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            SCOPED_TRACE(testing::Message()
                         << "slot " << slot << (type == NVXDispatchType::Serial ? ", serial" : ", concurrent"));
            const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
            const auto e = commandBuffer->computeCommandEncoderWithDescriptor({.dispatchType = type});
            e->setComputePipelineState(linked.get());
            e->setBuffer(other.get(), 0, 0);
            e->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            e->setBuffer(bound.get(), 0, slot);
            e->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
            e->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            EXPECT_EQ(submission.commands[0].stream.launches.size(), 2u);
            EXPECT_EQ(submission.commands[0].usageOf(bound->gpuAddress()), ResourceUsage::kDriverInternal);
        }
    }
}

}  // namespace
}  // namespace ZVK

namespace ZVK {
namespace {

// Commands that inherit the pipeline run its kernel, which reads the driver's slots through the addresses that the
// execution hands them: what the application bound in one of them that the kernel reads is listed in the command that
// executes them, serial or concurrent, with no dispatch before to list it, as a dispatch of the kernel lists it. Linked
// code's table slots, the third pipeline slot and the driver's own slots are listed as the driver's; another slot is
// listed as the kernel uses it, and what it writes there is reported under the buffer's group.
TEST_F(ComputeBindings, CommandsThatInheritThePipelineFindWhatItsKernelReadsOfTheDriverSlotsListed) {
    Platform::settings().bootArguments["disable_drop_hints"] = 0;
    struct Row {
        uint32_t slot;
        bool linkedCode, written;
        uint32_t usage;
    };
    const Row rows[] = {
        {56, true, false, ResourceUsage::kDriverInternal}, {58, true, false, ResourceUsage::kDriverInternal},
        {62, true, false, ResourceUsage::kDriverInternal}, {62, false, false, ResourceUsage::kDriverInternal},
        {41, false, false, ResourceUsage::kRead},          {41, false, true, ResourceUsage::kReadWrite},
        {60, false, false, ResourceUsage::kRead},          {66, false, false, ResourceUsage::kDriverInternal}};
    const auto inheriting = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = NVXIndirectCommandType::ConcurrentDispatch, .inheritPipelineState = true}, 2, {});
    const Ref<NVXBuffer> bound = newBuffer();
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{bound.get()});
    ASSERT_TRUE(group);
    for (const Row& row : rows) {
        NVXComputePipelineDescriptor descriptor;
        std::vector<NVXShaderBinding> buffers = {{.index = 0}, {.index = row.slot, .written = row.written}};
        if (row.linkedCode && row.slot != 56) buffers.push_back({.index = 56});
        descriptor.computeFunction = device()
                                         .newLibraryWithDescription({{{.name = "t", .buffers = buffers}}})
                                         ->newFunctionWithDescriptor({.name = "t"}, nullptr);
        descriptor.supportIndirectCommandBuffers = true;
        Ref<NVXError> error;
        const auto kernel =
            device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        ASSERT_TRUE(kernel);
        ASSERT_EQ(ZVKW9XFamilyComputePipeline::implOf(*kernel).requiresBinaryLinkingBindings(), row.linkedCode);
        for (const NVXDispatchType type : {NVXDispatchType::Serial, NVXDispatchType::Concurrent}) {
            SCOPED_TRACE(testing::Message() << "slot " << row.slot << (row.linkedCode ? ", linked code" : "")
                                            << (row.written ? ", written" : "")
                                            << (type == NVXDispatchType::Serial ? ", serial" : ", concurrent"));
            const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
            commandBuffer->setResourceGroups(std::array{group.get()});
            const auto e = commandBuffer->computeCommandEncoderWithDescriptor({.dispatchType = type});
            e->setComputePipelineState(kernel.get());
            e->setBuffer(bound.get(), 0, row.slot);
            e->executeCommandsInBuffer(inheriting.get(), NVXRange{0, 1});
            e->endEncoding();
            const Testing::Submission submission = commit(commandBuffer);
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            ASSERT_EQ(submission.commands.size(), 1u);
            const Testing::Command& command = submission.commands[0];
            EXPECT_FALSE(command.isSkipped);
            EXPECT_EQ(command.usageOf(bound->gpuAddress()), row.usage);
            const bool reportsTheWrite = std::ranges::any_of(command.writeRanges, [&](const Testing::Record& range) {
                return range.at<uint64_t>(0) == bound->gpuAddress();
            });
            EXPECT_EQ(reportsTheWrite, row.usage == ResourceUsage::kReadWrite);
        }
    }
}

}  // namespace
}  // namespace ZVK
