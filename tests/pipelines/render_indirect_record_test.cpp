/*
 * Checks the 344-byte record that a pipeline made for indirect command buffers keeps in GPU
 * memory, comparing its words with the pipeline core they come from. The tests set
 * supportIndirectCommandBuffers, create the pipeline and read the record at fixed byte offsets
 * through the fixture's helpers. Those offsets are shared with the kernels that run the commands,
 * so a field cannot move on one side alone. The spans point into the pipeline's own allocation, so
 * the pipeline must stay alive while they are read.
 */
#include <cstring>

#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "render_creation_fixture.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// Adds to the creation fixture a dynamic library with the function "g" and helpers for picking
// words out of a record. A stage that imports "g" gets a linkage table with a nonzero address,
// which makes the address checks meaningful.
class RenderIndirectRecord : public Testing::RenderCreationFixture {
protected:
    // The distance between the record's ordinary GPU address and the address under which the
    // pipeline publishes it.
    static constexpr uint64_t kIndirectAperture = 0x1100000000;

    RenderIndirectRecord() {
        library = device().newDynamicLibrary(
            device().newLibraryWithDescription({{{.name = "g", .type = NVXFunctionType::Visible}}, "libg"}).get(),
            &error);
    }

    template <class T>
    static T at(std::span<const uint8_t> record, size_t offset) {
        // The offset need not be aligned for T. Nothing checks it against the record's size, so a
        // caller has to know that the record is long enough.
        return loadUnaligned<T>(record.data() + offset);
    }
    // With high16, splits the low 32 bits of a program address into two halves, as the record
    // stores them. Bit 0 is cleared here, and the casts drop the rest: 0x12345679 gives 0x5678 and
    // 0x1234.
    static uint16_t low16(uint64_t address) { return static_cast<uint16_t>(address & ~uint64_t{1}); }
    static uint16_t high16(uint64_t address) { return static_cast<uint16_t>(address >> 16); }
    static uint64_t programOf(const StageProgramVariant& variant) {
        return variant.stateLoad().executeIndirect.program.gpuAddress();
    }

    Ref<NVXDynamicLibrary> library;
};

TEST_F(RenderIndirectRecord, HoldsThePipelinesWordsWhereTheKernelsReadThem) {
    vertex.imports = {"g"};
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    const Pipeline pipeline = create(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const RenderPipeline& core = coreOf(pipeline);
    const std::span<const uint8_t> record = core.ei_state.allocation.bytes();
    ASSERT_EQ(record.size(), 344u);
    // The published address, which is also the pipeline's unique identifier, is the allocation's
    // address moved by the aperture.
    EXPECT_EQ(core.ei_state.pipeline_state_gpu_address, core.ei_state.allocation.gpuAddress() + kIndirectAperture);
    EXPECT_EQ(pipeline->uniqueIdentifier(), core.ei_state.pipeline_state_gpu_address);
    EXPECT_EQ(pipeline->allocatedSize(),
              core.vertex_variant->allocatedSize() + core.fragment_variant->allocatedSize() + 344);

    // The fragment words repeat the layout of the vertex words 0x12 bytes further on: a fixed
    // word, then the low and the high half of the program address.
    const uint64_t vertexProgram = programOf(*core.vertex_variant), fragmentProgram = programOf(*core.fragment_variant);
    EXPECT_EQ(at<uint16_t>(record, 0x00), 0xC080);
    EXPECT_EQ(at<uint16_t>(record, 0x02), low16(vertexProgram));
    EXPECT_EQ(at<uint16_t>(record, 0x04), high16(vertexProgram));
    EXPECT_EQ(at<uint16_t>(record, 0x12), 0xC080);
    EXPECT_EQ(at<uint16_t>(record, 0x14), low16(fragmentProgram));
    EXPECT_EQ(at<uint16_t>(record, 0x16), high16(fragmentProgram));

    // A header of the primitive processor that announces what follows it.
    const ISPTokenIndirect& isp = core.isp_state;
    const uint32_t header = at<uint32_t>(record, 0x28);
    // Tests for a subset: the bits of both headers must be present, and others may be as well.
    EXPECT_EQ(header & isp.header, isp.header);
    EXPECT_EQ(header & core.cull_state.header, core.cull_state.header);
    // Of these three bits, 17 and 27 must be set and 26 must be clear.
    EXPECT_EQ(header & (1u << 17 | 1u << 26 | 1u << 27), 1u << 17 | 1u << 27);
    EXPECT_EQ(at<uint32_t>(record, 0x2C), isp.ctl | 1u << 28);
    // The top four bits of this word and the next are left out of the record.
    EXPECT_EQ(at<uint32_t>(record, 0x30), isp.fa & 0x0FFFFFFF);
    EXPECT_EQ(at<uint32_t>(record, 0x34), isp.ba & 0x0FFFFFFF);
    EXPECT_EQ(at<float>(record, 0x38), core.cull_state.w_clamp);
    EXPECT_EQ(at<uint32_t>(record, 0x48), core.cull_state.ctl);
    EXPECT_EQ(at<uint32_t>(record, 0x4C), isp.vis_query_tag_flush);
    // The first 20 bytes of the token appear once more, unmasked, as a plain copy.
    EXPECT_EQ(std::memcmp(record.data() + 0x5C, &isp, 20), 0);
    // The mask ignores bits 0, 1, 3, 4 and 5; of the others, bit 2 must be the only one set.
    EXPECT_EQ(at<uint32_t>(record, 0x78) & ~0x3Bu, 0x4u);

    EXPECT_EQ(at<uint8_t>(record, 0xB0), 0b101) << "rasterizes, with a fragment stage, all known";
    const uint64_t vertexTable = core.runtimeState(RenderStage::Vertex).gotAddress();
    // The vertex function imports "g", so its table exists. Without this check, a comparison of
    // two zeros could pass below.
    EXPECT_NE(vertexTable, 0u);
    EXPECT_EQ(at<uint64_t>(record, 0xB8), core.runtimeState(RenderStage::Fragment).gotAddress());
    EXPECT_EQ(at<uint64_t>(record, 0xC0), vertexTable);
    EXPECT_EQ(at<uint64_t>(record, 0xE0), core.runtimeState(RenderStage::Vertex).globalConstructorsAddress());
    // Words that this pipeline has no use for must be zero. A mesh pipeline fills 0xC8 and 0xD0,
    // and one whose masks are decided in the pass fills 0x130 and 0x138.
    for (size_t offset : {0xC8, 0xD0, 0x100, 0x108, 0x110, 0x118, 0x130, 0x138}) {
        EXPECT_EQ(at<uint64_t>(record, offset), 0u) << offset;
    }
}

// Commands are encoded before any render encoder has a provoking vertex: they point at region 0, of the pipeline's
// own table when it has one, else of the fragment function's.
TEST_F(RenderIndirectRecord, TheFragmentWordsPointAtTheFirstRegionOfThePipelinesVaryingTable) {
    for (const bool perView : {false, true}) {
        SCOPED_TRACE(perView);
        vertex.outputs.varyings[0].perView = perView;
        auto descriptor = renderDescriptor();
        descriptor.supportIndirectCommandBuffers = true;
        const Pipeline pipeline = create(descriptor);
        ASSERT_EQ(failureOf(pipeline), Failure{});
        const RenderPipeline& core = coreOf(pipeline);
        const FragmentProgramVariantESLState& stateLoad = core.fragment_variant->stateLoad();
        ASSERT_EQ(core.program_varying_table != nullptr, perView);
        const ProgramVaryingTable& table = perView ? *core.program_varying_table : stateLoad.varying_table;
        ASSERT_NE(table.regionAddress(0), 0u);
        // The low two bits come from the fragment stage's word and the rest from the table's
        // address: a word ending in 0b01 and an address of 0x2040 give 0x2041.
        EXPECT_EQ(at<uint32_t>(core.ei_state.allocation.bytes(), 0x94),
                  (stateLoad.ei_fragment_shader_words.varyings & 3) | (low32(table.regionAddress(0)) & ~3u));
    }
}

// Indirect draws must see the pass words of direct ones: those of the visibility group, and those that a derived
// pipeline takes afresh from its fragment stage, which a pipeline with open formats has not taken.
TEST_F(RenderIndirectRecord, HoldsThePassWordsOfItsOwnPipeline) {
    fragment.fragment.writtenColorAttachments = 0b11;
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    // Copied before the group is set, so the pipeline with the open format has no visibility group
    // of its own.
    auto open = descriptor;
    open.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
    // Deliberately one bit too wide: only the low 17 bits are kept, so (1 << 17) + 5 ends up as 5.
    descriptor.explicitVisibilityGroupID = (1u << 17) + 5;
    // Filled in pairs: 0 is the grouped source and 1 is derived from it, 2 is the open source and
    // 3 is derived from that.
    std::vector<Pipeline> pipelines;
    for (const auto& made : {descriptor, open}) {
        const Pipeline source = create(made);
        ASSERT_EQ(failureOf(source), Failure{});
        pipelines.push_back(source);
        pipelines.push_back(source->newRenderPipelineStateWithAdditionalBinaryFunctions({}, &error));
        ASSERT_EQ(failureOf(pipelines.back()), Failure{});
    }
    // A derived pipeline keeps the group of its source.
    for (size_t grouped : {0, 1}) EXPECT_EQ(coreOf(pipelines[grouped]).isp_state.vis_query_tag_flush & 0x1FFFF, 5u);
    const FragmentISPState& function = coreOf(pipelines[2]).fragment_variant->function().ispState;
    // The source with the open format has not taken the word from its fragment stage and the
    // derived pipeline has. If they were equal, the next check would prove nothing.
    ASSERT_NE(coreOf(pipelines[2]).isp_state.vis_query_tag_flush, coreOf(pipelines[3]).isp_state.vis_query_tag_flush);
    EXPECT_EQ(coreOf(pipelines[3]).isp_state.vis_query_tag_flush & 0x1FFFF, function.passInfo & 0x1FFFF);

    // Whichever way the core got its words, the record must have been written after they were
    // final.
    for (const Pipeline& pipeline : pipelines) {
        const RenderPipeline& core = coreOf(pipeline);
        const ISPTokenIndirect& isp = core.isp_state;
        const std::span<const uint8_t> record = core.ei_state.allocation.bytes();
        EXPECT_EQ(at<uint32_t>(record, 0x2C), isp.ctl | 1u << 28);
        EXPECT_EQ(at<uint32_t>(record, 0x4C), isp.vis_query_tag_flush);
        EXPECT_EQ(std::memcmp(record.data() + 0x5C, &isp, 20), 0);
    }
}

// A pipeline whose hidden-surface words the pass decides holds them unfinished: its record says so to the kernels
// that run its commands, with the channels that the words are worked out from in the pass.
TEST_F(RenderIndirectRecord, TellsWhenThePassDecidesTheHiddenSurfaceWords) {
    fragment.fragment.writtenColorAttachments = 0b11;
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
    // The mapping is left open along with a format, which puts off the masks until the pass is
    // known.
    descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
    const Pipeline pipeline = create(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const RenderPipeline& core = coreOf(pipeline);
    ASSERT_TRUE(core.must_derive_mrt_masks_late);
    ASSERT_NE(core.logical_output_mrt_mask, 0u);
    const std::span<const uint8_t> record = core.ei_state.allocation.bytes();
    // Bits 0 and 2 are set as for an ordinary pipeline with a fragment stage, and bit 4 is added
    // for the late decision. The other bits are not looked at.
    EXPECT_EQ(at<uint8_t>(record, 0xB0) & 0b10101, 0b10101) << "rasterizes, with a fragment stage, decided late";
    EXPECT_EQ(at<uint64_t>(record, 0x130), core.logical_input_mrt_mask);
    EXPECT_EQ(at<uint64_t>(record, 0x138), core.logical_output_mrt_mask);
}

// Without rasterization there is no fragment stage to describe: its words stay zero instead of
// holding leftovers, and so does the flag byte at 0xB0.
TEST_F(RenderIndirectRecord, WithoutRasterizationItHasNoFragmentWords) {
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    descriptor.rasterizationEnabled = false;
    const Pipeline pipeline = create(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const std::span<const uint8_t> record = coreOf(pipeline).ei_state.allocation.bytes();
    ASSERT_EQ(record.size(), 344u);
    EXPECT_EQ(at<uint8_t>(record, 0xB0), 0);
    // subspan takes an offset and a length, hence the subtraction: 0x12 up to but not including
    // 0x28 is 22 bytes. The next range, 20 bytes from 0x88, includes the varying table word at
    // 0x94.
    EXPECT_TRUE(std::ranges::all_of(record.subspan(0x12, 0x28 - 0x12), [](uint8_t byte) { return byte == 0; }));
    EXPECT_TRUE(std::ranges::all_of(record.subspan(0x88, 0x9C - 0x88), [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(at<uint32_t>(record, 0x3C) & ~0x0F1C00FFu, 0u) << "only vertex output selects";
}

// The vertex words sit at the same offsets as in a classic pipeline, but there is no vertex
// variant to fill them. The program comes from hardware_vertex_variant instead.
TEST_F(RenderIndirectRecord, AMeshPipelineTakesItsVertexWordsFromTheMeshOutputStage) {
    object.imports = {"g"};
    auto descriptor = meshDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    const Pipeline pipeline = create(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const RenderPipeline& core = coreOf(pipeline);
    ASSERT_FALSE(core.vertex_variant);
    ASSERT_TRUE(core.hardware_vertex_variant);
    const std::span<const uint8_t> record = core.ei_state.allocation.bytes();
    ASSERT_EQ(record.size(), 344u);
    const uint64_t program = programOf(*core.hardware_vertex_variant);
    EXPECT_NE(program, 0u);
    EXPECT_EQ(at<uint16_t>(record, 0x02), low16(program));
    EXPECT_EQ(at<uint16_t>(record, 0x04), high16(program));
    const uint64_t objectTable = core.runtimeState(RenderStage::Object).gotAddress();
    // The object function imports "g" and so has a table. This keeps the comparison at 0xC8 from
    // being one of zeros.
    EXPECT_NE(objectTable, 0u);
    EXPECT_EQ(at<uint64_t>(record, 0xC8), objectTable);
    EXPECT_EQ(at<uint64_t>(record, 0xD0), core.runtimeState(RenderStage::Mesh).gotAddress());
    // The size counts the fragment variant and the 344 bytes of the record, where a classic
    // pipeline adds its vertex variant too.
    EXPECT_EQ(pipeline->allocatedSize(), core.fragment_variant->allocatedSize() + 344) << "no object or mesh variant";
}

}  // namespace
}  // namespace ZVK
