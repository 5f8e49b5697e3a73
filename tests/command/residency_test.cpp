/*
 * Checks residency sets, the image-state tables and counter sampling through the device's API,
 * then looks at what they leave behind: the allocations in a set's group, the memory a submission
 * can read, the error objects and the lines on the error stream. The residency tests change a set,
 * commit it and count its group, or commit a command buffer and read the tables at their GPU
 * addresses. The counter tests feed sizes, ranges and sample indices at and just past their
 * limits, with 64-bit values chosen to wrap. Refusals are armed, and the error stream captured,
 * just before the call under test, because either one would otherwise catch the setup calls too.
 */
#include <functional>
#include <numeric>

#include <gmock/gmock.h>

#include "command/zvka_counter_sampling.h"
#include "command/zvka_residency_set.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "kernel/allocation.h"
#include "kernel/connection.h"
#include "resources/zvka_texture.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::HasSubstr;

class Residency : public Testing::DeviceFixture {
protected:
    // Commits before it counts, so the result covers the additions and removals made up to the
    // call. The cast holds only for sets made by a device of this family.
    static size_t commitAndCount(NVXResidencySet& set) {
        set.commit();
        return static_cast<ZVKW9XFamilyResidencySet&>(set).resourceGroup().allocations().size();
    }

    Ref<NVXTexture> texture(NVXResourceOptions options = {}) {
        return device().newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                  .width = 128,
                                                  .height = 128,
                                                  .resourceOptions = options,
                                                  .usage = NVXTextureUsage::RenderTarget});
    }
};

// Counts 301 for 302 additions: one for the heap, 300 for the buffers and none for the memoryless
// texture, which has no memory to name. That texture stays in the set when the heap leaves, and
// the count of 300 shows that it still adds nothing.
TEST_F(Residency, SetNamesTheMemoryBehindItsAllocations) {
    const auto set = device().newResidencySetWithDescriptor({}, nullptr);
    const auto heap = device().newHeapWithDescriptor({.size = 1});
    const auto memoryless = texture(NVXResourceOptions::StorageModeMemoryless);
    ASSERT_TRUE(memoryless);
    set->addAllocation(heap.get());
    set->addAllocation(memoryless.get());
    // Each buffer's reference is a temporary that ends with its statement, so the counts below
    // also need the set's entries to outlast the caller's references.
    for (int i = 0; i < 300; ++i) set->addAllocation(device().newBufferWithLength(16384, {}).get());
    EXPECT_EQ(commitAndCount(*set), 301u);

    set->removeAllocation(heap.get());
    EXPECT_EQ(commitAndCount(*set), 300u);
    set->removeAllAllocations();
    EXPECT_EQ(commitAndCount(*set), 0u);
}

// A pipeline stands for the heap chunks that hold its code and data: a chunk that two pipelines of the set share stays
// in the group until the second of them leaves.
TEST_F(Residency, AChunkThatTwoPipelinesShareLeavesWithTheLastOfThem) {
    // Builds a library of this one function and looks it up by the same name, so each pipeline
    // gets functions of its own rather than sharing them through a library.
    const auto function = [&](const NVXFunctionDescription& description) {
        return device().newLibraryWithDescription({{description}})->newFunctionWithName(description.name);
    };
    // Returns the allocation base type, as the render maker does, so that one loop can run both
    // kinds of pipeline through the same steps.
    const auto compute = [&](const std::string& name) -> Ref<NVXAllocation> {
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = function({.name = name});
        Ref<NVXError> error;
        return device().newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
    };
    const auto render = [&](const std::string& name) -> Ref<NVXAllocation> {
        NVXRenderPipelineDescriptor descriptor;
        // The vertex output and the fragment input carry the same name, "color", which links the
        // two stages; the suffixes "v" and "f" keep the function names of one pipeline apart.
        descriptor.vertexFunction =
            function({.name = name + "v", .type = NVXFunctionType::Vertex, .outputs = {{{"color"}}}});
        descriptor.fragmentFunction =
            function({.name = name + "f", .type = NVXFunctionType::Fragment, .fragment = {{{"color"}}}});
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        return device().newRenderPipelineStateWithDescriptor(&descriptor, &error);
    };
    using Maker = std::function<Ref<NVXAllocation>(const std::string&)>;
    for (const Maker& pipeline : {Maker(compute), Maker(render)}) {
        const auto first = pipeline("a"), second = pipeline("b");
        ASSERT_TRUE(first && second);
        const auto set = device().newResidencySetWithDescriptor({}, nullptr);
        set->addAllocation(first.get());
        // The number of chunks behind a pipeline is not fixed here, only that there is at least
        // one. This count is the baseline that the later steps must keep.
        const size_t alone = commitAndCount(*set);
        EXPECT_GT(alone, 0u);
        set->addAllocation(second.get());
        EXPECT_EQ(commitAndCount(*set), alone) << "the two pipelines lie in the same chunks";
        set->removeAllocation(first.get());
        // The second pipeline still needs the chunks. A group that dropped them with the first
        // user to leave would count fewer here.
        EXPECT_EQ(commitAndCount(*set), alone);
        set->removeAllocation(second.get());
        EXPECT_EQ(commitAndCount(*set), 0u);
    }
}

TEST_F(Residency, AnUpdateTheKernelRefusesIsReported) {
    const auto set = device().newResidencySetWithDescriptor({}, nullptr);
    set->addAllocation(device().newBufferWithLength(16384, {}).get());
    // Armed after the set and the buffer are made, so that the refused kernel call is the one that
    // the commit makes.
    failKernelCall(1);
    testing::internal::CaptureStderr();
    set->commit();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("The kernel refused the residency update"));
}

TEST_F(Residency, ImageStatesKeepTheirSlotsWhenTheyBecomeSparse) {
    Device& core = Device::of(device());
    const auto before = texture();
    // Refuses the second allocation from here on, so the switch fails after it has begun. It must
    // then return false and leave no internal residency set, and the retry below must succeed from
    // that state.
    failAllocation(2);
    EXPECT_FALSE(core.switchImageStatesToSparseBacking() || core.internalResidencySet());
    ASSERT_TRUE(core.switchImageStatesToSparseBacking());
    const auto after = texture();

    // The command buffer is empty and the test adds no residency set to its queue, so the one set
    // that the submission names comes from the device itself.
    const auto commands = device().newCommandQueue()->commandBuffer();
    commands->commit();
    const Testing::Submission submission = takeSubmission();
    EXPECT_EQ(submission.raw.residencySets.size(), 1u);

    std::array<ChunkInfo, 3> tables;
    core.statePools().imageStates.addToResourceList(tables, nullptr);
    // One texture was made before the switch and one after it; both must be found through the same
    // table, at the slot that their identifier gives. Entries are 24 bytes apart, so identifier 5
    // would lie 120 bytes into the table.
    for (const auto& bound : {before, after}) {
        const uint64_t slot = tables[kImageReadTable].gpuAddress + 24 * bound->gpuResourceID();
        EXPECT_EQ(submission.read(slot, 24).at<ImageStateFields>(0), ZVKW9XFamilyTexture::implOf(*bound).imageState);
    }
    // So does the entry that a null identifier reads.
    EXPECT_EQ(submission.read(tables[kImageReadTable].gpuAddress, 24).at<ImageStateFields>(0),
              core.nullImageState().read);
    // The write table has its own entry layout, so its entry 0 is compared as a different type
    // than the read table's.
    EXPECT_EQ(submission.read(tables[kImageWriteTable].gpuAddress, 24).at<PBEStateEncoderGen8::StateFields>(0),
              core.nullImageState().write);
}

using Counters = Testing::DeviceFixture;

TEST_F(Counters, CreationChecksTheSetAndTheLength) {
    const NVXCounterSet timestamps = device().counterSets().at(0);
    // A timestamp takes 8 bytes, so 4097 samples need 32776, one sample past the limit. For 2^61 +
    // 1 samples the product wraps to 8 in 64 bits, a length that is in range, so the refusal must
    // not rest on the wrapped product.
    const std::pair<NVXCounterSampleBufferDescriptor, const char*> refused[] = {
        {{.sampleCount = 1}, "Invalid counter set size"},
        {{.counterSet = {"other", "", timestamps.counters}},
         "Invalid counter set name. Expecting: timestamp. Found: other"},
        {{.counterSet = {timestamps.name, "", {{"other"}}}}, "Invalid counter name"},
        {{.counterSet = timestamps, .sampleCount = 4097}, "length: 32776 B. Expected range: 8 -> 32768"},
        {{.counterSet = timestamps, .sampleCount = (uint64_t{1} << 61) + 1}, "Expected range"},
    };
    Ref<NVXError> error;
    for (const auto& [descriptor, message] : refused) {
        EXPECT_FALSE(device().newCounterSampleBufferWithDescriptor(descriptor, &error));
        EXPECT_THAT(error->localizedDescription(), HasSubstr(message));
    }
    // 4096 samples take exactly 32768 bytes, the inclusive upper limit. The error still holds the
    // last refusal before this call, so the check after it shows that success clears it.
    EXPECT_TRUE(device().newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 4096}, &error));
    EXPECT_FALSE(error);

    EXPECT_FALSE(device().newCounterSampleBufferWithLength(12, "", &error));
    EXPECT_THAT(error->localizedDescription(), HasSubstr("must be aligned to 8 B"));
    // At 8 bytes an entry, 2^61 entries wrap to a size of 0; the message must still name the limit
    // on the count.
    EXPECT_FALSE(device().newCounterHeapWithDescriptor({.count = uint64_t{1} << 61}, &error));
    EXPECT_THAT(error->localizedDescription(), HasSubstr("max is 4096"));
    EXPECT_FALSE(device().newCounterHeapWithDescriptor({NVX4CounterHeapType::Invalid, 1}, &error));
    EXPECT_EQ(error->domain(), "NVXCounterHeapDomain");
}

// Memory that cannot be had is its own failure, apart from a size that is refused: nothing is made, the caller is
// told why, and a heap's refusals also leave a line on the error stream.
TEST_F(Counters, ARefusedBackingBufferOrAnEmptyHeapMakesNothing) {
    const NVXCounterSet timestamps = device().counterSets().at(0);
    Ref<NVXError> error;
    failAllocation(1);
    // Four samples are a valid size, so only the refused allocation can make this fail.
    EXPECT_FALSE(device().newCounterSampleBufferWithDescriptor({.counterSet = timestamps, .sampleCount = 4}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), rawValue(NVXCounterSampleBufferError::OutOfMemory));
    EXPECT_EQ(error->localizedDescription(), "Cannot allocate sample buffer");

    // The three failures share their domain, code and error-stream line, so only the message tells
    // them apart. The last row's count is valid and fails for memory alone.
    const struct {
        uint64_t count;
        bool refuseMemory;
        const char* message;
    } heaps[] = {
        {0, false, "Heap size cannot be 0"},
        {4097, false, "Requested Heap size is too large (requested 4097 max is 4096)"},
        {4, true, "Cannot create heap; there are too many heaps already allocated in this process or on the system."},
    };
    for (const auto& heap : heaps) {
        SCOPED_TRACE(heap.count);
        if (heap.refuseMemory) failAllocation(1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(device().newCounterHeapWithDescriptor({.count = heap.count}, &error));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZVK: NVXCounterHeap: Invalid heap size requested.\n");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NVXTimestampCounterHeapDomain");
        EXPECT_EQ(error->code(), 1);
        EXPECT_EQ(error->localizedDescription(), heap.message);
    }
    // The memory that was refused is had again.
    EXPECT_TRUE(device().newCounterHeapWithDescriptor({.count = 4}, &error));
}

TEST_F(Counters, RangesStayInsideTheHeap) {
    const auto heap = device().newCounterHeapWithDescriptor({.count = 4}, nullptr);
    heap->fillWithByte(0xAB);
    // The range is cut at the heap's end, so entries 2 and 3 are cleared. Added in 64 bits, 2 +
    // UINT64_MAX wraps to 1, an end before the start.
    heap->invalidateCounterRange({2, UINT64_MAX});
    std::vector<uint8_t> expected(24);
    std::fill_n(expected.begin(), 8, 0xAB);
    // Entries 1 to 3 are 24 bytes: entry 1 keeps its 0xAB bytes and the two cleared ones read as
    // zero.
    EXPECT_TRUE(std::ranges::equal(heap->resolveCounterRange({1, 3})->bytes(), expected));
    // Resolving refuses a range that runs past the heap instead of cutting it, as invalidating
    // does: {1, 4} would end at 5 of 4. An empty range is refused too.
    EXPECT_FALSE(heap->resolveCounterRange({1, 4}) || heap->resolveCounterRange({2, UINT64_MAX}) ||
                 heap->resolveCounterRange({0, 0}));
}

// Sample i lies at byte i x sampleSize of the sample buffer's memory, which is what a range resolves to.
TEST_F(Counters, TheSampleBufferShowsWhereEachSampleLies) {
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 4}, nullptr);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->sampleSize(), 8u);
    NVXBuffer* const memory = samples->buffer();
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->length(), 32u);
    auto* const bytes = static_cast<uint8_t*>(memory->contents());
    // Each byte holds its own offset, so the resolved bytes tell where they came from: samples 2
    // and 3 are bytes 16 to 31.
    for (uint8_t i = 0; i < 32; ++i) bytes[i] = i;
    std::vector<uint8_t> expected(16);
    std::iota(expected.begin(), expected.end(), uint8_t{16});
    EXPECT_TRUE(std::ranges::equal(samples->resolveCounterRange({2, 2})->bytes(), expected));
}

TEST_F(Counters, PassKeepsItsValidIndicesAndSamplesItsStartOnce) {
    NVXRenderPassDescriptor pass;
    // Sixteen bytes hold two samples, so vertex start 0 and vertex end 1 are valid while fragment
    // start 2 is one too far. The fragment end keeps its default.
    pass.sampleBufferAttachments[1] = {device().newCounterSampleBufferWithLength(16, "", nullptr), 0, 1, 2};
    testing::internal::CaptureStderr();
    RenderCounterSamplingContextGen1 sampling(pass);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("validateSampleIndex: *** Invalid sample index: 2 > 2"));

    // With the fragment start refused and its end unset there is nothing to sample, and the record
    // names no buffer.
    EXPECT_EQ(sampling.takeRecord(sampling.fragmentStartIndex, sampling.fragmentEndIndex).resourceID, 0xFFFFFFFFu);
    EXPECT_EQ(sampling.takeRecord(sampling.vertexStartIndex, sampling.vertexEndIndex).startIndex, 0u);
    // The first record used up the start index, so a second one for the same stage samples no
    // start but still carries the end. Repeating the start would overwrite the time at which the
    // pass began.
    const CounterSampleRec second = sampling.takeRecord(sampling.vertexStartIndex, sampling.vertexEndIndex);
    EXPECT_EQ(second.startIndex, 0xFFFFFFFFu);
    EXPECT_EQ(second.endIndex, 1u);
}

// The API's "don't sample" value, the default of every attachment index, and the hardware's own 0xFFFFFFFF mean
// no sample and are never reported; any other index beyond the buffer is, 64-bit ones included.
TEST_F(Counters, DontSampleIsSilentAndOnlyARealOutOfRangeIndexIsReported) {
    const auto samples = device().newCounterSampleBufferWithDescriptor(
        {.counterSet = device().counterSets().at(0), .sampleCount = 16}, nullptr);
    ASSERT_TRUE(samples);
    // Each entry point's way of placing one index next to a valid one; compute and blit passes share the attachments.
    const std::vector<std::pair<const char*, std::function<uint32_t(uint64_t)>>> entryPoints = {
        {"compute or blit pass",
         [&](uint64_t index) {
             NVXComputePassDescriptor pass;
             pass.sampleBufferAttachments[2] = {samples, 3, index};
             return EncoderCounterSampling(pass.sampleBufferAttachments).endIndex;
         }},
        {"render pass",
         [&](uint64_t index) {
             NVXRenderPassDescriptor pass;
             pass.sampleBufferAttachments[1] = {samples, 3, index, index, index};
             const RenderCounterSamplingContextGen1 sampling(pass);
             EXPECT_EQ(sampling.vertexEndIndex, sampling.fragmentEndIndex);
             return sampling.fragmentStartIndex;
         }},
        {"sample location setter",
         [&](uint64_t index) {
             EncoderCounterSampling sampling;
             // Succeeds whatever the index under test is, because the valid 5 beside it still
             // gives the call something to sample.
             EXPECT_TRUE(sampling.sampleAt(*samples, {{sampling.startIndex, index}, {sampling.endIndex, 5}}));
             return sampling.startIndex;
         }},
    };
    // With 16 samples, 15 is the last valid index. 0x1FFFFFFFF cut to 32 bits would become
    // 0xFFFFFFFF and pass silently for "no sample", so the range check has to see all 64 bits.
    const struct {
        uint64_t index;
        uint32_t kept;
        const char* report;
    } cases[] = {
        {kNVXCounterDontSample, 0xFFFFFFFFu, ""},
        {0xFFFFFFFFu, 0xFFFFFFFFu, ""},
        {15, 15, ""},
        {16, 0xFFFFFFFFu, "Invalid sample index: 16 > 16"},
        {0x1FFFFFFFFull, 0xFFFFFFFFu, "Invalid sample index: 8589934591 > 16"},
        {kNVXCounterDontSample - 1, 0xFFFFFFFFu, "Invalid sample index: 18446744073709551614 > 16"},
    };
    for (const auto& [name, place] : entryPoints) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << name << ", index " << c.index);
            testing::internal::CaptureStderr();
            EXPECT_EQ(place(c.index), c.kept);
            const std::string reports = testing::internal::GetCapturedStderr();
            // An empty substring matches any text, so the silent cases compare the whole output
            // instead.
            if (*c.report) {
                EXPECT_THAT(reports, HasSubstr(c.report));
            } else {
                EXPECT_EQ(reports, "");
            }
        }
    }
}

}  // namespace
}  // namespace ZVK
