/*
 * Makes one render pipeline from another in three ways, by private clone, by derivation with
 * additional binary functions and by specialization of open formats, and compares the two cores. A
 * test edits the fixture's function descriptions, builds a descriptor, creates the source and then
 * makes the second pipeline from it. Clones must have code and tables of their own, while derived
 * and specialized pipelines share the source's variants. Lifetimes are checked by dropping strong
 * references in a chosen order and trying to lock a weak one. The calls share the fixture's error,
 * so failureOf has to read it before the next call can overwrite it.
 */
#include <nuvra/compiler4.h>

#include "device/core/zvka_indirect_spill_info.h"
#include "kervo/resource.h"
#include "pipelines/zvka_function_handle.h"
#include "pipelines/zvka_function_table.h"
#include "programs/zvka_dynamic_library.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_program_objects.h"
#include "programs/zvka_vertex_variant.h"
#include "render_creation_fixture.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using RenderCopies = Testing::RenderCreationFixture;

// Copies the bytes out, so a result taken before cloning is a snapshot that can be compared with
// the same memory later. Returning the view would compare the memory with itself.
std::vector<uint8_t> bytesOf(const BufferView& view) { return {view.cpuAddress, view.cpuAddress + view.size}; }

TEST_F(RenderCopies, ACloneHasCodeOfItsOwnAndChangesNoByteOfItsSource) {
    const auto library = device().newDynamicLibrary(
        device().newLibraryWithDescription({{{.name = "g", .type = NVXFunctionType::Visible}}, "libg"}).get(), &error);
    // Has to come before renderDescriptor(), which makes the vertex function from this
    // description. The import is what ties the pipeline to the library, seen below as the single
    // entry in dylib_resources.
    vertex.imports = {"g"};
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    descriptor.explicitVisibilityGroupID = 5;
    Pipeline source = create(descriptor);
    // Stops the test if there is no pipeline, because coreOf on the next line dereferences it.
    ASSERT_EQ(failureOf(source), Failure{});
    const RenderPipeline& original = coreOf(source);
    const DynamicLibrary& shared = *ZVKW9XFamilyDynamicLibrary::implOf(*library);
    const std::vector<uint8_t> vertexCode = bytesOf(original.vertex_variant->code());
    const std::vector<uint8_t> fragmentCode = bytesOf(original.fragment_variant->code());
    const std::vector<uint8_t> libraryCode = bytesOf(shared.moduleInfo().sections.text);
    const std::vector<uint8_t> got = bytesOf(original.runtimeState(RenderStage::Vertex).got->view());
    // Held by value, like the cull word after it: `original` is a reference, so reading these
    // words from it after the clone would miss a change that cloning made to both pipelines.
    const ISPTokenIndirect isp = original.isp_state;
    const uint32_t cull = original.cull_state.ctl;

    // The cast is needed because newPrivateClone belongs to the family's class and not to the
    // public pipeline interface.
    Ref<ZVKW9XFamilyRenderPipeline> clone = static_cast<ZVKW9XFamilyRenderPipeline&>(*source).newPrivateClone();
    const RenderPipeline& copy = clone->impl();
    ASSERT_TRUE(copy.vertex_variant && copy.fragment_variant);
    EXPECT_NE(copy.vertex_variant, original.vertex_variant);
    EXPECT_NE(copy.vertex_variant->code().gpuAddress, original.vertex_variant->code().gpuAddress);
    EXPECT_NE(copy.fragment_variant->code().gpuAddress, original.fragment_variant->code().gpuAddress);
    // The clone links a placement of the library at another address. The size is asserted first
    // because the next line indexes the list.
    ASSERT_EQ(copy.linked[RenderStage::Vertex].dylib_resources.size(), 1u);
    EXPECT_NE(copy.linked[RenderStage::Vertex].dylib_resources[0]->textAddress(), shared.textAddress());
    // The words that the pipeline's own finalisation settled, the visibility group among them.
    EXPECT_EQ(copy.isp_state, isp);
    EXPECT_EQ(copy.cull_state.ctl, cull);
    EXPECT_EQ(copy.explicit_visibility_group_id, std::optional<uint32_t>(5));
    EXPECT_TRUE(copy.ei_state.allocation);
    // An equal address would mean that both pipelines share one record for indirect commands, so a
    // write for the clone would change the source as well.
    EXPECT_NE(copy.ei_state.pipeline_state_gpu_address, original.ei_state.pipeline_state_gpu_address);

    // These read through the source's own views again, after the clone's code has been placed and
    // linked. A patch meant for the clone but written to the source's code, to the library's text
    // or to the got would show here.
    EXPECT_EQ(bytesOf(original.vertex_variant->code()), vertexCode);
    EXPECT_EQ(bytesOf(original.fragment_variant->code()), fragmentCode);
    EXPECT_EQ(bytesOf(shared.moduleInfo().sections.text), libraryCode);
    EXPECT_EQ(bytesOf(original.runtimeState(RenderStage::Vertex).got->view()), got);

    // The clone holds its source; the library is placed for as long as a pipeline links it.
    const Weak<NVXRenderPipelineState> weakSource = source;
    // `original` refers into the source, so from here on only `shared` is used, whose object
    // `library` keeps alive. The reference that lock() returns ends with its statement and does
    // not prolong the pipeline's life.
    source = nullptr;
    EXPECT_TRUE(weakSource.lock());
    descriptor = {};
    // The clone was the last holder of the source. With both pipelines gone nothing links the
    // library, so its text address returns to 0 although the library object still exists.
    clone = nullptr;
    EXPECT_FALSE(weakSource.lock());
    EXPECT_EQ(shared.textAddress(), 0u);
}

// Every table of a stage that has handles is copied at its own index, an intersection table's among them.
TEST_F(RenderCopies, ACloneCopiesItsSourcesTablesWithTheirHandlesMoved) {
    auto descriptor = renderDescriptor();
    // One linked function of each type, so that the fragment stage has a handle for a visible
    // table and one for an intersection table.
    descriptor.fragmentLinkedFunctions.functions = {newFunction({.name = "v", .type = NVXFunctionType::Visible}),
                                                    newFunction({.name = "i", .type = NVXFunctionType::Intersection})};
    const Pipeline source = create(descriptor);
    ASSERT_EQ(failureOf(source), Failure{});
    constexpr NVXRenderStages kFragment = NVXRenderStages::Fragment;
    const auto table = source->newVisibleFunctionTableWithDescriptor({.functionCount = 2}, kFragment);
    const auto rays = source->newIntersectionFunctionTableWithDescriptor({.functionCount = 2}, kFragment);
    // The classic descriptor has no mesh function, so this table belongs to a stage without
    // handles. It is why the clone is expected to have two live tables and not three.
    const auto meshes = source->newVisibleFunctionTableWithDescriptor({.functionCount = 1}, NVXRenderStages::Mesh);
    ASSERT_TRUE(table && rays && meshes);
    // The two tables are filled at different positions, 0 and 1, so that a mix-up of tables or of
    // entries cannot pass the comparisons below.
    table->setFunction(source->functionHandleWithName("v", kFragment), 0);
    rays->setFunction(source->functionHandleWithName("i", kFragment), 1);
    // Reads two 32-bit entries that start 256 bytes into the table's memory. It suits the tables
    // made for two functions, and is not used on `meshes`, which has room for one.
    const auto entriesOf = [](NVXResource& resource) {
        return loadUnaligned<std::array<uint32_t, 2>>(resource.kervoResource()._res.cpuAddress + 256);
    };
    const std::array<uint32_t, 2> visible = entriesOf(*table);
    const std::array<uint32_t, 2> intersection = entriesOf(*rays);
    // An entry of 0 is an unset one, so both filled entries must be nonzero before their move can
    // be judged.
    ASSERT_TRUE(visible[0] && intersection[1]);

    const Ref<ZVKW9XFamilyRenderPipeline> clone = static_cast<ZVKW9XFamilyRenderPipeline&>(*source).newPrivateClone();
    const RenderPipeline &original = coreOf(source), &copy = clone->impl();
    // The difference is unsigned and wraps if the clone's code lies lower, yet the sums below
    // still come out right. With code moved from 0x10000 to 0x8000, an entry of 0x10400 gives
    // 0x8400 once the sum has wrapped.
    const uint64_t moved = copy.fragment_variant->code().gpuAddress - original.fragment_variant->code().gpuAddress;
    ASSERT_NE(moved, 0u);
    const auto tables = copy.vft_set->liveTables();
    ASSERT_EQ(tables.size(), 2u);
    Mempool& heap = *copy.cloneVisibleFunctionTableHeap();
    // The clone's heap is read at the index of the source's table and must name the copy there. An
    // index that was handed out for the source therefore finds the matching table in the clone.
    EXPECT_EQ(heap.read<uint64_t>(uint32_t(table->resourceIndex())), tables[0]->uniqueIdentifier());
    EXPECT_EQ(heap.read<uint64_t>(uint32_t(rays->resourceIndex())), tables[1]->uniqueIdentifier());
    // Filled entries move by the same distance as the fragment code. Empty ones must stay 0:
    // adding the distance to them would turn an unset entry into an address.
    EXPECT_THAT(entriesOf(*tables[0]), testing::ElementsAre(uint32_t(visible[0] + moved), 0));
    EXPECT_THAT(entriesOf(*tables[1]), testing::ElementsAre(0, uint32_t(intersection[1] + moved)));
    EXPECT_EQ(entriesOf(*table), visible);
}

TEST_F(RenderCopies, ADerivedPipelineWithNothingAddedHasItsSourcesWordsAndKeepsItAlive) {
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    Pipeline source = create(descriptor);
    ASSERT_EQ(failureOf(source), Failure{});
    const RenderPipeline& original = coreOf(source);

    Pipeline derived = source->newRenderPipelineStateWithAdditionalBinaryFunctions({}, &error);
    ASSERT_EQ(failureOf(derived), Failure{});
    const RenderPipeline& core = coreOf(derived);
    // These compare pointers: a derived pipeline refers to the very variants and table set of its
    // source, where a clone would have new ones.
    EXPECT_EQ(core.vertex_variant, original.vertex_variant);
    EXPECT_EQ(core.fragment_variant, original.fragment_variant);
    EXPECT_EQ(core.vft_set, original.vft_set);
    EXPECT_EQ(core.isp_state, original.isp_state);
    EXPECT_EQ(core.cull_state.ctl, original.cull_state.ctl);
    EXPECT_EQ(core.resource_info_count, original.resource_info_count);
    EXPECT_EQ(core.vertex_resource_mask, original.vertex_resource_mask);
    EXPECT_EQ(core.fragment_resource_mask, original.fragment_resource_mask);
    // It has a record of its own, and no code of its own.
    EXPECT_TRUE(core.ei_state.allocation);
    EXPECT_NE(core.ei_state.pipeline_state_gpu_address, original.ei_state.pipeline_state_gpu_address);
    EXPECT_EQ(derived->allocatedSize(), source->allocatedSize());

    const Weak<NVXRenderPipelineState> weakSource = source;
    // Derives from the derived pipeline, so that the source is two steps away. Once `source` and
    // `derived` are cleared, the grandchild alone has to keep it alive.
    Pipeline grandchild = derived->newRenderPipelineStateWithAdditionalBinaryFunctions({}, &error);
    ASSERT_EQ(failureOf(grandchild), Failure{});
    source = derived = nullptr;
    EXPECT_TRUE(weakSource.lock());
    grandchild = nullptr;
    EXPECT_FALSE(weakSource.lock());
}

TEST_F(RenderCopies, AFailedDerivationNamesItsKindAndGivesBackEveryLibraryUse) {
    const NVXFunctionDescription visible{.name = "added", .type = NVXFunctionType::Visible};
    const Ref<NVXFunction> added =
        device()
            .newLibraryWithDescription({{visible}})
            ->newFunctionWithDescriptor({.name = "added", .options = NVXFunctionDescriptor::kCompileToBinary}, nullptr);
    // Made without kCompileToBinary, unlike `added`, so it cannot serve as an additional binary
    // function. It is the cause of failure in the first and third attempts below.
    const Ref<NVXFunction> notApart = newFunction({.name = "plain", .type = NVXFunctionType::Visible});
    ASSERT_TRUE(added && notApart);
    // The library behind the binary function shows whether uses are left over: its text address is
    // 0 whenever no pipeline links it, so a use that a failed attempt did not give back would
    // leave it nonzero.
    const DynamicLibrary& library =
        *ZVKW9XFamilyDynamicLibrary::implOf(*ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*added));
    const Pipeline classic = create(renderDescriptor()), meshes = create(meshDescriptor());
    ASSERT_TRUE(classic && meshes);

    // The vertex stage counts its use before the fragment stage fails.
    NVXRenderPipelineFunctionsDescriptor functions{.vertexAdditionalBinaryFunctions = {added},
                                                   .fragmentAdditionalBinaryFunctions = {notApart}};
    // Cleared before each attempt, so that what failureOf reports comes from this call and not
    // from an earlier one.
    error = nullptr;
    EXPECT_EQ(failureOf(classic->newRenderPipelineStateWithAdditionalBinaryFunctions(functions, &error)),
              (Failure{1, "Failed to allocate a new pipeline"}));
    EXPECT_EQ(library.textAddress(), 0u);
    // An absent function is not one compiled apart either.
    functions = {.vertexAdditionalBinaryFunctions = {added, nullptr}};
    error = nullptr;
    EXPECT_EQ(failureOf(classic->newRenderPipelineStateWithAdditionalBinaryFunctions(functions, &error)),
              (Failure{1, "Failed to allocate a new pipeline"}));
    EXPECT_EQ(library.textAddress(), 0u);
    // The same pairing on a mesh pipeline: the usable function goes to the mesh stage and the
    // unusable one to the fragment stage. The message has to name the mesh kind this time.
    functions = {.fragmentAdditionalBinaryFunctions = {notApart}, .meshAdditionalBinaryFunctions = {added}};
    error = nullptr;
    EXPECT_EQ(failureOf(meshes->newRenderPipelineStateWithAdditionalBinaryFunctions(functions, &error)),
              (Failure{1, "Failed to allocate a new mesh pipeline"}));
    EXPECT_EQ(library.textAddress(), 0u);

    error = nullptr;
    // The same function is added to two stages, so one pipeline uses the library twice. Dropping
    // that pipeline at the end has to give back both uses before the address can be 0 again.
    Pipeline derived = classic->newRenderPipelineStateWithAdditionalBinaryFunctions(
        {.vertexAdditionalBinaryFunctions = {added}, .fragmentAdditionalBinaryFunctions = {added}}, &error);
    ASSERT_EQ(failureOf(derived), Failure{});
    EXPECT_NE(library.textAddress(), 0u);
    EXPECT_EQ(coreOf(derived).linked[RenderStage::Fragment].dylib_resources.size(), 1u);
    const NVXFunctionHandle* handle = derived->functionHandleWithFunction(added.get(), NVXRenderStages::Fragment);
    ASSERT_TRUE(handle);
    // The handle's value is the function's address inside the placed library, so it has a meaning
    // only while `derived` keeps the library placed.
    EXPECT_EQ(ZVKW9XFamilyFunctionHandle::implOf(*handle).value, library.addressOfFunction("added"));
    // The derivation adds nothing to its source: `classic` still has no handle for the function.
    EXPECT_FALSE(classic->functionHandleWithFunction(added.get(), NVXRenderStages::Fragment));
    derived = nullptr;
    EXPECT_EQ(library.textAddress(), 0u);
}

// A fragment stage whose formats are open has no pass words yet: a classic derived pipeline takes them all the same,
// a mesh one keeps its source's.
TEST_F(RenderCopies, ADerivedMeshPipelineKeepsThePassWordsOfAnOpenFragmentStage) {
    // Attachments 0 and 1 are both written. The fixture gives the first a format, so the second is
    // the one left open.
    fragment.fragment.writtenColorAttachments = 0b11;
    auto classic = renderDescriptor();
    auto meshes = meshDescriptor();
    classic.colorAttachments[1].pixelFormat = meshes.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
    for (const Pipeline& source : {create(classic), create(meshes)}) {
        ASSERT_EQ(failureOf(source), Failure{});
        const Pipeline derived = source->newRenderPipelineStateWithAdditionalBinaryFunctions({}, &error);
        ASSERT_EQ(failureOf(derived), Failure{});
        const ISPTokenIndirect &before = coreOf(source).isp_state, &after = coreOf(derived).isp_state;
        const FragmentISPState& function = coreOf(source).fragment_variant->function().ispState;
        // A precondition for both branches: if the low 17 bits of the source's word already
        // equalled the function's, keeping them and taking them would look the same.
        ASSERT_NE(before.vis_query_tag_flush & 0x1FFFF, function.passInfo & 0x1FFFF);
        // A mesh variant marks the mesh pipeline. Its words are compared whole, while for the
        // classic one only the 17 bits taken from the function are.
        if (coreOf(source).mesh_variant) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(after.vis_query_tag_flush & 0x1FFFF, function.passInfo & 0x1FFFF);
        }
    }
}

// Adds a source pipeline with one open format, the step that completes it, and a weak reference
// that tells whether the fragment program is still held. The reference is weak so that the fixture
// does not keep the program alive itself.
class RenderSpecialization : public RenderCopies {
protected:
    // Its fragment function writes two attachments, and the format of the second is left open.
    Pipeline openPipeline() {
        fragment.fragment.writtenColorAttachments = 0b11;
        auto descriptor = renderDescriptor();
        descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
        Pipeline pipeline = create(descriptor);
        // The object whose cache holds the fragment variant.
        auto& programs =
            static_cast<ZVKW9XFamilyComputeOrFragmentOrTileProgram&>(*descriptor.fragmentFunction->vendorPrivate());
        // Taken while the descriptor still holds the fragment function. The descriptor goes at
        // return, so a later successful lock means that a pipeline holds the program.
        fragmentProgram = Ref<NVXObject>(&programs.fragment());
        EXPECT_TRUE(fragmentProgram.lock());
        return pipeline;
    }

    // Gives the open second attachment a format.
    Pipeline specializeSecondAttachment(const Pipeline& source) {
        // Names only the attachment that is open. What the source has settled, such as the first
        // attachment's format, is not repeated.
        NVX4RenderPipelineDescriptor completing;
        completing.colorAttachments[1].pixelFormat = NVXPixelFormat::BGRA8Unorm;
        return compiler4->newRenderPipelineStateBySpecializationWithDescriptor(
            NVX4AnyRenderPipelineDescriptor(completing), source.get(), &error);
    }

    // The initializer calls device(), so the device is in use before a test's body runs. Function
    // descriptions can still be changed there, because functions are made later, with the
    // descriptors.
    Ref<NVX4Compiler> compiler4 = device().newCompilerWithDescriptor({}, nullptr);
    Weak<NVXObject> fragmentProgram;
};

TEST_F(RenderSpecialization, ASpecializedPipelineLinksWhatWasOpenAndOutlivesItsSource) {
    Pipeline source = openPipeline();
    ASSERT_EQ(failureOf(source), Failure{});
    const NVX4AnyRenderPipelineDescriptor shown = source->newRenderPipelineDescriptorForSpecialization();
    ASSERT_TRUE(std::holds_alternative<NVX4RenderPipelineDescriptor>(shown));
    // A copy of the descriptor that the source gave out. It shows settled and open formats alike,
    // so a caller only has to replace those marked Unspecialized.
    NVX4RenderPipelineDescriptor completing = std::get<NVX4RenderPipelineDescriptor>(shown);
    EXPECT_EQ(completing.colorAttachments[0].pixelFormat, NVXPixelFormat::RGBA8Unorm);
    EXPECT_EQ(completing.colorAttachments[1].pixelFormat, NVXPixelFormat::Unspecialized);
    completing.colorAttachments[1].pixelFormat = NVXPixelFormat::BGRA8Unorm;

    Pipeline specialized = compiler4->newRenderPipelineStateBySpecializationWithDescriptor(
        NVX4AnyRenderPipelineDescriptor(completing), source.get(), &error);
    ASSERT_EQ(failureOf(specialized), Failure{});
    ASSERT_NE(specialized, source);
    const RenderPipeline& core = coreOf(specialized);
    // The compiled fragment code is reused. What differs is the linked library for the second
    // target, checked further down.
    EXPECT_EQ(core.fragment_variant, coreOf(source).fragment_variant);
    ASSERT_TRUE(core.specializableState);
    EXPECT_FALSE(core.specializableState->hasAnyUnspecialized());
    EXPECT_EQ(core.specializableState->colorPixelFormats[1], NVXPixelFormat::BGRA8Unorm);
    // Completing works on the new pipeline's state: the source stays open and could be specialized
    // again with another format.
    EXPECT_EQ(coreOf(source).specializableState->colorPixelFormats[1], NVXPixelFormat::Unspecialized);
    // The second target is written through a library for its format now.
    constexpr unsigned kSlot = SpecializableRenderPipelineLinkerState::writeSlot(1);
    ASSERT_TRUE(core.specializableLinkerState && core.specializableLinkerState->libraries[kSlot]);
    EXPECT_NE(core.specializableLinkerState->libraries[kSlot],
              coreOf(source).specializableLinkerState->libraries[kSlot]);
    EXPECT_NE(core.specializableLinkerState->functionAddresses[kSlot], 0u);

    // Complete, it answers with itself, whatever it is asked.
    EXPECT_EQ(compiler4->newRenderPipelineStateBySpecializationWithDescriptor(NVX4TileRenderPipelineDescriptor(),
                                                                              specialized.get(), &error),
              specialized);

    // It keeps the variants' program objects, not the source.
    const Weak<NVXRenderPipelineState> weakSource = source;
    // Unlike a clone or a derived pipeline, a specialized one lets its source go. It must then
    // hold the fragment program itself, since its variant sits in that program's cache.
    source = nullptr;
    EXPECT_FALSE(weakSource.lock());
    EXPECT_TRUE(fragmentProgram.lock());
    specialized = nullptr;
    EXPECT_FALSE(fragmentProgram.lock());
}

// The words that specialization works out give way to the pipeline's visibility group, as at creation, in the
// pipeline and in its record for indirect commands: its flush data, and a translucent pass made opaque.
TEST_F(RenderSpecialization, ASpecializedPipelineKeepsItsVisibilityGroup) {
    // It reads the first attachment that it writes: its pass is translucent.
    fragment.fragment.writtenColorAttachments = 0b11;
    fragment.fragment.readColorAttachments = 0b01;
    // Only the low 17 bits of a group reach the flush data: (1 << 17) + 5 is 131077, and masked
    // with 0x1FFFF it leaves 5. Without a group all 17 bits are set. Pass type 1 is the
    // translucent pass and 0 the opaque one that a group turns it into.
    const struct {
        uint64_t group;
        uint32_t flushData, passType;
    } cases[] = {{kNVXNoVisibilityGroup, 0x1FFFF, 1}, {(1u << 17) + 5, 5, 0}};
    for (const auto& test : cases) {
        for (const bool mappingOpen : {false, true}) {
            SCOPED_TRACE(testing::Message() << "group " << test.group << (mappingOpen ? ", mapping open" : ""));
            auto descriptor = renderDescriptor();
            descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
            if (mappingOpen) descriptor.colorAttachmentMappingState = NVXColorAttachmentMappingState::Unspecialized;
            descriptor.explicitVisibilityGroupID = test.group;
            descriptor.supportIndirectCommandBuffers = true;
            const Pipeline source = create(descriptor);
            ASSERT_EQ(failureOf(source), Failure{});
            const Pipeline specialized = specializeSecondAttachment(source);
            ASSERT_EQ(failureOf(specialized), Failure{});
            ASSERT_NE(specialized, source);

            const RenderPipeline& core = coreOf(specialized);
            EXPECT_EQ(core.isp_state.vis_query_tag_flush & 0x1FFFF, test.flushData);
            // The shift leaves the top three bits of the word, which hold the pass type.
            EXPECT_EQ(core.isp_state.ctl >> 29, test.passType);
            const uint8_t* const record = core.ei_state.allocation.bytes().data();
            // The record's word is the pipeline's with bit 28 set as well. That bit lies below the
            // pass type, so the type is the same in both: 0x20000000 becomes 0x30000000, and the
            // top three bits still read 1.
            EXPECT_EQ(loadUnaligned<uint32_t>(record + 0x2C), core.isp_state.ctl | 1u << 28);
            EXPECT_EQ(loadUnaligned<uint32_t>(record + 0x4C), core.isp_state.vis_query_tag_flush);
        }
    }
}

TEST_F(RenderSpecialization, ASpecializedDerivedPipelineKeepsTheProgramsOfItsBase) {
    Pipeline source = openPipeline();
    ASSERT_EQ(failureOf(source), Failure{});
    Pipeline derived = source->newRenderPipelineStateWithAdditionalBinaryFunctions({}, &error);
    ASSERT_EQ(failureOf(derived), Failure{});
    const Pipeline specialized = specializeSecondAttachment(derived);
    ASSERT_EQ(failureOf(specialized), Failure{});
    // The fragment variant came from the first pipeline and reached the specialized one through
    // the derived one. With both gone, the specialized pipeline has to hold the program by itself.
    source = derived = nullptr;
    EXPECT_TRUE(fragmentProgram.lock());
}

TEST_F(RenderSpecialization, RequestsThatCannotBeMetFailWithCodeOne) {
    const Pipeline source = openPipeline();
    ASSERT_EQ(failureOf(source), Failure{});
    const Pipeline tile = compiler4->newRenderPipelineStateBySpecializationWithDescriptor(
        NVX4TileRenderPipelineDescriptor(), source.get(), &error);
    EXPECT_EQ(failureOf(tile), (Failure{1, "Provided descriptor was of incorrect type"}));
    // A caller may pass no place for the error. The request still fails, and the null pipeline is
    // then the only sign of it.
    EXPECT_FALSE(compiler4->newRenderPipelineStateBySpecializationWithDescriptor(NVX4TileRenderPipelineDescriptor(),
                                                                                 source.get(), nullptr));
}

// A derivation that fails after linking its vertex stage still raises what the device keeps for indirect commands.
TEST_F(RenderCopies, AFailedDerivationStillCountsTheSpillOfWhatItLinked) {
    const auto binary = [&](NVXFunctionDescription description) {
        description.type = NVXFunctionType::Visible;
        // Copied before the description is moved into the library, because the function is looked
        // up by this name afterwards.
        const std::string name = description.name;
        return device()
            .newLibraryWithDescription({{std::move(description)}})
            ->newFunctionWithDescriptor({.name = name, .options = NVXFunctionDescriptor::kCompileToBinary}, nullptr);
    };
    // The large spill of `deep` is meant to change the slot counts. `incomplete` imports a name
    // that nothing here provides, so it can be made as a binary function but not linked.
    const Ref<NVXFunction> deep = binary({.name = "deep", .spillBytes = 60000});
    const Ref<NVXFunction> incomplete = binary({.name = "incomplete", .imports = {"nowhere"}});
    ASSERT_TRUE(deep && incomplete);
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    const Pipeline source = create(descriptor);
    ASSERT_EQ(failureOf(source), Failure{});

    const auto slots = [&] {
        std::vector<uint32_t> perClass;
        deviceCore().indirectSpillInfo().with(IndirectSpillInfo::Stage::Vertex, [&](SpillInfoGen2& info) {
            for (uint32_t sizeClass = 0; sizeClass < 16; ++sizeClass) perClass.push_back(info.slotsForClass(sizeClass));
        });
        return perClass;
    };
    // Taken after the source exists, so that the source's own spill is part of the baseline and
    // only the failed derivation can account for a difference.
    const std::vector<uint32_t> before = slots();
    error = nullptr;
    EXPECT_FALSE(source->newRenderPipelineStateWithAdditionalBinaryFunctions(
        {.vertexAdditionalBinaryFunctions = {deep}, .fragmentAdditionalBinaryFunctions = {incomplete}}, &error));
    // Library uses are given back after a failure, but this count is not: the slots raised for the
    // vertex stage stay raised.
    EXPECT_NE(slots(), before);
}

// A clone that has nothing to finalise still notes that a variant waits for linked bindings.
TEST_F(RenderCopies, AnUnfinishedCloneNotesBindingsThatWaitForLinking) {
    object.buffers = {{59}};
    const Pipeline meshes = create(meshDescriptor());
    ASSERT_EQ(failureOf(meshes), Failure{});
    ObjectSWProgramVariant* const waiting = coreOf(meshes).object_variant;
    // The test depends on this state. If the variant were already complete, the flag checked at
    // the end would have no reason to be set.
    ASSERT_TRUE(waiting && waiting->stateLoad().awaitsLinking());

    // A bare core that holds nothing but the object variant, which leaves clone() no stage to
    // finalise. `waiting` is a plain pointer taken from `meshes`, so that pipeline stays in scope
    // to the end.
    RenderPipeline source;
    source.setObjectVariant(waiting);
    RenderPipeline copy;
    copy.clone(source, deviceCore());
    EXPECT_TRUE(copy.object_variant && copy.object_variant != waiting);
    EXPECT_TRUE(copy.requires_binary_linking_bindings);
}

}  // namespace
}  // namespace ZVK
