/*
 * Creates render and mesh pipelines and checks which stages are compiled and in what order, which
 * variants are shared, how failures reach the caller and what the finished core holds. The tests
 * edit the fixture's function descriptions, turn them into functions and a descriptor, and pass
 * that to create or createAsynchronously. An edit must therefore come before the function made
 * from it. The fixture's compiler records its requests, and takeRequests and takeCompiledStages
 * empty that record, so a check sees just what was compiled since the last take. Interceptors and
 * edited replies change what the compiler answers.
 */
#include "base/events.h"
#include "base/settings.h"
#include "command/zvka_residency_set.h"
#include "device/core/zvka_device.h"
#include "kervo/resource.h"
#include "pipelines/zvka_override_windows.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_shader_factory.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "render_creation_fixture.h"
#include "runtime/statistics.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using Platform::CompilerCore::edit;
using Platform::CompilerCore::Reply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

using RenderCreation = Testing::RenderCreationFixture;

// The vertex variant is laid out for the inputs that the fragment function reads, so the fragment
// stage has to be compiled first. Vertex variants are found again by those inputs and not by the
// identity of the fragment function.
TEST_F(RenderCreation, TheFragmentStageComesFirstAndKeysTheVertexStage) {
    auto descriptor = renderDescriptor();
    // The reply hands its binary back as the archiver id. The first request has no earlier reply
    // to take one from, so an id on the second shows that it was built after the fragment stage's
    // reply came in.
    compiler().intercept([](auto&, NVXBinaryRequestReply& reply) { reply.archiverId = reply.binary; });
    const Pipeline first = create(descriptor);
    ASSERT_EQ(failureOf(first), Failure{});
    const auto requests = takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].functionName + requests[1].functionName, "fv");
    EXPECT_FALSE(requests[0].archiverId);
    EXPECT_TRUE(requests[1].archiverId);
    EXPECT_TRUE(reported(TelemetryFeature::VertexCompile) && reported(TelemetryFeature::FragmentCompile));

    // The same descriptor again finds both stages compiled, and the pointers compare equal because
    // the variant object itself is shared, not rebuilt.
    const Pipeline second = create(descriptor);
    EXPECT_THAT(takeCompiledStages(), IsEmpty());
    EXPECT_EQ(coreOf(second).vertex_variant, coreOf(first).vertex_variant);

    // Another function that reads the same shares the vertex variant. One that reads something else does not.
    descriptor.fragmentFunction = newFunction(fragment);
    create(descriptor);
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Fragment));
    // The function now reads only "uv". The vertex variant puts what is read first and appends its
    // unread output, which gives "uv" and then "color", so it cannot be the variant used before.
    fragment.fragment.inputs = {{"uv", 2}};
    descriptor.fragmentFunction = newFunction(fragment);
    EXPECT_EQ(coreOf(create(descriptor)).vertex_variant->varyings().varying_semantics, "uv\ncolor\n");
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Fragment, Token::Vertex));
}

// The descriptor is moved into the call and the checks read the core afterwards, so the values
// must be the pipeline's own.
TEST_F(RenderCreation, APipelineOutlivesItsFunctionsAndCopiesTheDescriptor) {
    fragment.fragment.readsPrimitiveId = true;
    auto descriptor = renderDescriptor();
    descriptor.rasterSampleCount = 4;
    descriptor.sampleMask = 5;
    descriptor.sampleCoverage = 0.5;
    descriptor.maxVertexAmplificationCount = 2;
    const Pipeline pipeline = createAsynchronously(std::move(descriptor));
    ASSERT_EQ(failureOf(pipeline), Failure{});

    const RenderPipeline& core = coreOf(pipeline);
    // The four fields are compared in one step. A coverage of 0.5 has an exact float form, so
    // plain equality holds after the conversion.
    EXPECT_EQ(std::tie(core.sample_count, core.sample_mask, core.sample_coverage, core.max_vertex_amplification_count),
              std::tuple(4u, 5u, 0.5f, 2u));
    EXPECT_EQ(core.cull_state.ctl, 0x1080u);
    // The shift binds tighter than the &, so this tests bit 6 of the vertex variant's linkage
    // flags.
    EXPECT_TRUE(core.vertex_variant->stateLoad().config.linkageFlags & 1 << 6);
    EXPECT_TRUE(core.fragment_variant->isFinalized());
    // Nothing here calls for these: there is no open colour format, no per-view output and no
    // reflection option.
    EXPECT_FALSE(core.specializableState || core.program_varying_table || reflection);
    EXPECT_TRUE(reported(TelemetryFeature::VertexAmplification));
}

// A function compiled for linking holds its dynamic library, so the pipeline must keep the program objects that its
// stages were compiled into: a second pipeline must not be handed their memory.
TEST_F(RenderCreation, APipelineKeepsTheVariantsOfFunctionsCompiledForLinking) {
    // Puts the one function in a library of its own and asks for it compiled to binary, so that
    // pipeline creation starts from a function that is already compiled for linking.
    const auto binary = [&](const NVXFunctionDescription& description) {
        return device()
            .newLibraryWithDescription({{description}})
            ->newFunctionWithDescriptor({.name = description.name, .options = NVXFunctionDescriptor::kCompileToBinary},
                                        nullptr);
    };
    const auto pipelineOf = [&](uint32_t registers) {
        NVXRenderPipelineDescriptor descriptor = renderDescriptor();
        // Works on copies, so that the register count does not leak into the fixture's
        // descriptions. The counts 16 and 32 are what makes the two pipelines differ.
        auto shaded = vertex, coloured = fragment;
        shaded.registerCount = coloured.registerCount = registers;
        descriptor.vertexFunction = binary(shaded);
        descriptor.fragmentFunction = binary(coloured);
        EXPECT_TRUE(descriptor.vertexFunction && descriptor.fragmentFunction);
        return create(descriptor);
    };
    NVXMeshRenderPipelineDescriptor meshes = meshDescriptor();
    auto withThreads = object;
    withThreads.maxTotalThreadsPerThreadgroup = 96;
    meshes.objectFunction = binary(withThreads);
    meshes.meshFunction = binary(mesh);

    // Initialized from left to right: the second pipeline is made while the first lives, but after
    // the first one's descriptor and functions have left the lambda. Were the program objects
    // freed with them, new ones could land at the same addresses and the comparisons of variants
    // below would find them equal.
    const Pipeline first = pipelineOf(16), meshPipeline = create(meshes), second = pipelineOf(32);
    ASSERT_EQ(failureOf(first), Failure{});
    ASSERT_EQ(failureOf(meshPipeline), Failure{});
    ASSERT_EQ(failureOf(second), Failure{});
    EXPECT_NE(coreOf(first).vertex_variant, coreOf(second).vertex_variant);
    EXPECT_NE(coreOf(first).fragment_variant, coreOf(second).fragment_variant);
    EXPECT_TRUE(coreOf(first).fragment_variant->isFinalized());
    // The 96 threads set on the object function before it was compiled to binary must survive to
    // the pipeline.
    EXPECT_EQ(meshPipeline->maxTotalThreadsPerObjectThreadgroup(), 96u);
}

// The analysis that the variable turns on costs an extra vertex compile when a fragment stage
// follows. With no fragment function there is nothing to analyse for, so exactly one vertex
// compile remains.
TEST_F(RenderCreation, WithoutAFragmentFunctionNothingIsAnalysedOrTagged) {
    Platform::setEnvironmentVariable("ZVK_FLAT_VARYING_ANALYSIS", "1");
    auto descriptor = renderDescriptor();
    descriptor.fragmentFunction = nullptr;
    descriptor.rasterizationEnabled = false;
    const Pipeline pipeline = create(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Vertex));
    EXPECT_EQ(coreOf(pipeline).isp_state.ctl, 0x200200u);
    EXPECT_EQ(coreOf(pipeline).cull_state.ctl, 0x20080u);
    EXPECT_FALSE(reported(TelemetryFeature::VertexAmplification));
}

// Instrumentation is part of the key of a variant: an instrumented pipeline must not pick up plain
// code, nor a plain one instrumented code.
TEST_F(RenderCreation, InstrumentedStagesShareNoVariantWithPlainOnes) {
    const auto descriptor = renderDescriptor();
    const Pipeline plain = create(descriptor);
    // Drops the plain pipeline's requests, so that the counts in the loop start from zero.
    takeRequests();
    for (const Option instrumentation : {Option::PostVertexDump, Option::ResourcePatching}) {
        SCOPED_TRACE(rawValue(instrumentation));
        const Pipeline instrumented = create(descriptor, instrumentation);
        const auto requests = takeRequests();
        // PostVertexDump changes the vertex stage alone, and the plain fragment variant is reused:
        // one request. ResourcePatching changes both stages: two. The vertex request is the last
        // in either case, because the fragment stage goes first.
        ASSERT_EQ(requests.size(), instrumentation == Option::PostVertexDump ? 1u : 2u);
        EXPECT_EQ(requests.back().token(), Token::Vertex);
        EXPECT_TRUE(requests.back().options & rawValue(instrumentation));
        EXPECT_NE(coreOf(instrumented).vertex_variant, coreOf(plain).vertex_variant);
        // Instrumented variants are still shared among themselves: the same option a second time
        // compiles nothing.
        create(descriptor, instrumentation);
        EXPECT_THAT(takeCompiledStages(), IsEmpty());
    }
}

// With the analysis on, the vertex function is compiled twice: first to learn about its outputs,
// then, after the fragment stage, for the real variant.
TEST_F(RenderCreation, TheVertexAnalysisKeysTheFragmentStageAndIgnoresOptions) {
    Platform::setEnvironmentVariable("ZVK_FLAT_VARYING_ANALYSIS", "1");
    auto descriptor = renderDescriptor();
    // Tracing has to start before the pipeline is created, or its events are not recorded.
    Platform::startTracing();
    ASSERT_EQ(failureOf(create(descriptor)), Failure{});
    const auto requests = takeRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].functionName + requests[1].functionName + requests[2].functionName, "vfv");
    EXPECT_EQ(requests[0].options, 0u);

    std::vector<uint32_t> codes;
    for (const auto& event : Platform::takeRecordedEvents().traceEvents) {
        // Leaves out events outside the range under test. The expected list has the pair 128, 129
        // on both sides of 192, 193, just as the vertex stage is compiled before and after the
        // fragment stage.
        if (event.code >= 128 && event.code <= 193) codes.push_back(event.code);
    }
    EXPECT_THAT(codes, ElementsAre(128, 129, 192, 193, 128, 129));

    // The new option gives both real stages new variants, but the analysis is not repeated: its
    // result does not depend on options, which is why its request above carried none.
    create(descriptor, Option::PerformanceStatistics);
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Fragment, Token::Vertex));
    // A new output changes what the analysis finds. The fragment function is the same as before
    // and is compiled again all the same, which shows that the analysis result is part of its key.
    vertex.outputs.varyings.push_back({"normal", 3});
    descriptor.vertexFunction = newFunction(vertex);
    create(descriptor);
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Vertex, Token::Fragment, Token::Vertex));
}

// Descriptors that cannot be used are turned down before the compiler is asked for anything, with
// the same code and message from the synchronous and the asynchronous form.
TEST_F(RenderCreation, BadDescriptorsAreRefusedOnceInBothForms) {
    EXPECT_EQ(failureOf(device().newRenderPipelineStateWithDescriptor(nullptr, &error)),
              (Failure{2, "pipeline descriptor is nil"}));
    EXPECT_EQ(failureOf(createAsynchronously(NVXRenderPipelineDescriptor{})).code, 2);
    EXPECT_EQ(failureOf(createAsynchronously(NVXMeshRenderPipelineDescriptor{})).code, 2);

    auto descriptor = renderDescriptor();
    // The attribute names buffer index 99, which makes the vertex descriptor invalid while the
    // functions stay good, so the failure comes from the descriptor alone.
    descriptor.vertexDescriptor.emplace().attributes[0] = {.format = NVXAttributeFormat::Float4, .bufferIndex = 99};
    const Failure failure = failureOf(create(descriptor));
    EXPECT_NE(failure, Failure{});
    EXPECT_EQ(failureOf(createAsynchronously(descriptor)), failure);
    EXPECT_THAT(takeCompiledStages(), IsEmpty());
}

TEST_F(RenderCreation, ADescriptorThatCannotBeSerializedFailsToBothTheHandlerAndTheErrorOutParameter) {
    const UserCommonShaderFactory& factory = Device::of(device()).commonShaderFactory();
    // Calls the factory directly, because here one call is given both an error out parameter and a
    // handler. Returns what each received, the stored error first.
    const auto run = [&](const NVXRenderPipelineDescriptor* descriptor) {
        Ref<NVXError> stored, heard;
        int calls = 0;
        const auto handler = [&](Pipeline made, Ref<NVXRenderPipelineReflection>, Ref<NVXError> failure) {
            EXPECT_FALSE(made);
            heard = failure;
            ++calls;
        };
        factory.createRenderPipeline(descriptor, {}, {.error = &stored, .handler = handler});
        // The handler writes to locals of this lambda, so it must have run, and run once, by the
        // time the call returns.
        EXPECT_EQ(calls, 1);
        return std::pair(stored, heard);
    };

    auto descriptor = renderDescriptor();
    descriptor.vertexDescriptor.emplace().attributes[0] = {.format = NVXAttributeFormat::Float4, .bufferIndex = 99};
    const auto [stored, heard] = run(&descriptor);
    ASSERT_TRUE(heard);
    EXPECT_EQ(stored, heard);
    // The public synchronous call must fail with the same code and text as the factory did.
    const Failure synchronous = failureOf(create(descriptor));
    EXPECT_EQ(std::pair(heard->code(), heard->localizedDescription()),
              std::pair(synchronous.code, synchronous.message));
    // A descriptor that is refused at once goes to the handler alone.
    const auto [none, refused] = run(nullptr);
    EXPECT_TRUE(refused && !none);
    EXPECT_THAT(takeCompiledStages(), IsEmpty());
}

// Fails one compile request at a time, and expects creation to stop there and hand on the
// compiler's message unchanged.
TEST_F(RenderCreation, ACompileErrorEndsTheChainWithItsMappedCode) {
    // The analysis makes the classic chain three requests long, vertex, fragment, vertex, so that
    // its third request exists to fail.
    Platform::setEnvironmentVariable("ZVK_FLAT_VARYING_ANALYSIS", "1");
    // A row picks the request to fail, counted from 1, the compiler's error and the code the
    // caller must see. Errors 1, 2 and 3 become codes 2, 3 and 4, and both 7 and 9 become 5.
    const struct {
        bool isMesh;
        size_t failingRequest;
        int compilerError, code;
    } cases[] = {{false, 1, 1, 2}, {false, 2, 3, 4}, {false, 3, 2, 3}, {true, 1, 2, 3},
                 {true, 2, 7, 5},  {true, 3, 3, 4},  {true, 4, 9, 5}};
    for (const auto& row : cases) {
        for (bool asynchronous : {false, true}) {
            const auto run = [&](const auto& descriptor) {
                // Counts anew for each run. The interceptor holds this by reference and is
                // replaced by the next run's before anything else is compiled.
                size_t seen = 0;
                compiler().intercept([&](auto&, NVXBinaryRequestReply& reply) {
                    if (++seen == row.failingRequest)
                        reply = {.error = NVXCompilerError(row.compilerError), .message = "no"};
                });
                return failureOf(asynchronous ? createAsynchronously(descriptor) : create(descriptor));
            };
            // Builds a fresh descriptor for each run. With one whose first stages were already
            // compiled, those stages would send no request, and the second request of a row would
            // be another stage's.
            EXPECT_EQ(row.isMesh ? run(meshDescriptor()) : run(renderDescriptor()), (Failure{row.code, "no"}));
            // As many requests as the number of the failing one: the stages after it are not
            // started.
            EXPECT_EQ(takeRequests().size(), row.failingRequest);
        }
    }
    // The last interceptor refers to locals that no longer exist, so it has to be taken off before
    // another compile.
    compiler().intercept(nullptr);
}

TEST_F(RenderCreation, EachStageNamesItselfWhenItRefusesAFunction) {
    // Points at the fixture's own descriptions, since renderDescriptor and meshDescriptor build
    // from those. Only the vertex function needs a classic pipeline; the other three are tried in
    // a mesh pipeline.
    for (auto [function, name] :
         {std::pair{&vertex, "Vertex"}, {&fragment, "Fragment"}, {&mesh, "Mesh"}, {&object, "Object"}}) {
        const auto attempt = [&, isVertex = function == &vertex](bool indirect) {
            // Generic because the two descriptor types differ, and by value so that the flag can
            // be set on a temporary.
            const auto run = [&](auto descriptor) {
                descriptor.supportIndirectCommandBuffers = indirect;
                return failureOf(create(descriptor));
            };
            return isVertex ? run(renderDescriptor()) : run(meshDescriptor());
        };
        function->textures = {{0}};
        // 65536 bytes of spill is the most that is accepted. With the texture as well, the
        // function works in a direct pipeline and is refused in an indirect one.
        function->spillBytes = 65536;
        EXPECT_EQ(attempt(false), Failure{}) << name;
        EXPECT_EQ(attempt(true),
                  (Failure{3, name + std::string(" shader cannot be used with indirect command buffers")}));
        function->textures = {};
        // One byte over the limit fails even without indirect commands, and with another message
        // under the same code 3.
        function->spillBytes = 65537;
        EXPECT_EQ(attempt(false), (Failure{3, name + std::string(" function exceeds available stack space")}));
        // The fragment, mesh and object functions meet in the same pipeline, so a value left here
        // would make a later round fail in the wrong stage's name.
        function->spillBytes = 0;
    }
}

TEST_F(RenderCreation, OnlyAFragmentFunctionMayHaveASecondPass) {
    // An empty second pass is enough: what matters is that the reply has one at all.
    const auto addSecondPass = [](Reply& reply) { reply.second.emplace(); };
    const Failure internal{3, "Internal error during function compilation"};
    editReplies(fragment, addSecondPass);
    // The accepted case comes first. It shows that the fragment stage's second pass is not what
    // makes the next creation fail.
    EXPECT_EQ(failureOf(create(renderDescriptor())), Failure{});
    editReplies(vertex, addSecondPass);
    EXPECT_EQ(failureOf(create(renderDescriptor())), internal);
    for (const auto& function : {mesh, object}) {
        editReplies(function, addSecondPass);
        EXPECT_EQ(failureOf(create(meshDescriptor())), internal);
    }
}

TEST_F(RenderCreation, HardwareTessellationTakesItsSettings) {
    using Mode = NVXTessellationPartitionMode;
    for (auto patchType : {NVXShaderPatchType::Triangle, NVXShaderPatchType::Quad}) {
        // Set before renderDescriptor, so that the vertex function is made as a post-tessellation
        // one for this patch type.
        vertex.tessellation = {.patchType = patchType};
        auto descriptor = renderDescriptor();
        descriptor.tessellationOutputWindingOrder = NVXWinding::CounterClockwise;
        descriptor.maxTessellationFactor = 32;
        for (auto [mode, triangles] :
             {std::pair{Mode::Pow2, 6}, {Mode::Integer, 0}, {Mode::FractionalOdd, 4}, {Mode::FractionalEven, 2}}) {
            descriptor.tessellationPartitionMode = mode;
            const Pipeline pipeline = create(descriptor);
            ASSERT_EQ(failureOf(pipeline), Failure{});
            const RenderPipeline& core = coreOf(pipeline);
            // The partition mode picks an even base and a quad patch adds one, as the comparison
            // counts as 0 or 1. Pow2 gives 6 for triangles and 7 for quads, Integer 0 and 1,
            // FractionalOdd 4 and 5, FractionalEven 2 and 3.
            EXPECT_EQ(core.tess_resource_type, triangles + (patchType == NVXShaderPatchType::Quad));
            EXPECT_EQ(std::tie(core.tess_winding, core.tess_partition_mode, core.max_tessellation_factor),
                      std::tuple(1, int32_t(mode), 32u));
        }
        // The same function that was accepted for direct drawing is refused here, under a stage
        // name that tells it from an ordinary vertex function.
        descriptor.supportIndirectCommandBuffers = true;
        EXPECT_EQ(failureOf(create(descriptor)),
                  (Failure{3, "Post-tessellation vertex shader cannot be used with indirect command buffers"}));
    }
}

// A per-view output moves the place where the fragment inputs are found. The pipeline then carries
// its own table, and the fragment variant keeps the one it was compiled with.
TEST_F(RenderCreation, OutputsForEachViewGiveThePipelineAVaryingTableOfItsOwn) {
    vertex.outputs.varyings[0].perView = true;
    const Pipeline pipeline = create(renderDescriptor());
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const RenderPipeline& core = coreOf(pipeline);
    ASSERT_TRUE(core.program_varying_table);
    EXPECT_FALSE(std::ranges::equal(core.program_varying_table->allocation().bytes(),
                                    core.fragment_variant->stateLoad().varying_table.allocation().bytes()));
}

// The vertex function puts its per-view "color" behind "uv" (four half slots), where the fragment function has it
// first. After the reciprocal w, outputs start at location 1: the fragment's own table reads "color" at 1, the
// pipeline's at 1 + 4 / 2 = 3, in each region; the headers and the other entry stay as they were.
TEST_F(RenderCreation, ThePipelinesVaryingTableReadsEachInputWhereTheVertexFunctionWritesIt) {
    vertex.outputs.varyings[0].perView = true;
    const Pipeline pipeline = create(renderDescriptor());
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const RenderPipeline& core = coreOf(pipeline);
    ASSERT_TRUE(core.program_varying_table);
    // Reads the three 32-bit words of one region. The region is known by its GPU address, so the
    // allocation's GPU base is subtracted to get a byte offset into the mapped bytes. The read
    // itself checks no bounds, hence the size check of 36 bytes first.
    const auto regionOf = [](const ProgramVaryingTable& table, unsigned region) {
        const auto bytes = table.allocation().bytes();
        EXPECT_EQ(bytes.size(), 3 * 12u);
        const uint8_t* words = bytes.data() + (table.regionAddress(region) - table.allocation().gpuAddress());
        return loadUnaligned<std::array<uint32_t, 3>>(words);
    };
    for (unsigned region = 0; region < ProgramVaryingTable::kRegionCount; ++region) {
        SCOPED_TRACE(region);
        EXPECT_THAT(regionOf(core.fragment_variant->stateLoad().varying_table, region),
                    ElementsAre(0x0505, 0x0000C, 0x1011F));
        // Only the last word differs from the fragment's table: 0x1011F becomes 0x1031F, which is
        // location 1 turned into 3 in bits 8 to 11.
        EXPECT_THAT(regionOf(*core.program_varying_table, region), ElementsAre(0x0505, 0x0000C, 0x1031F));
    }
}

// The resource table has 32 entries. Registering a varying table takes one entry and sets that
// entry's bit in the fragment mask; without a free entry, the pipeline is marked as overflowed and
// nothing else changes.
TEST_F(RenderCreation, AResourceThatFindsTheTableFullIsNotWrittenAndMarksThePipeline) {
    vertex.outputs.varyings[0].perView = true;
    const Pipeline pipeline = create(renderDescriptor());
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const auto table = coreOf(pipeline).program_varying_table;
    ASSERT_TRUE(table && table->resource());
    const uint32_t tableID = table->resource()->resourceID();

    // 31 used entries leave just the last one free, and 32 leave none.
    for (const uint32_t taken : {31u, 32u}) {
        RenderPipeline core;
        // The filler ids start one above the table's own id, so that none of them is mistaken for
        // the resource being added.
        for (uint32_t entry = 0; entry < taken; ++entry) core.resource_info[entry].resourceID = tableID + 1 + entry;
        core.resource_info_count = taken;
        // A copy taken before the call, to show that a full table does not have its last entry
        // overwritten.
        const KervoResourceInfo last = core.resource_info.back();
        core.setVaryingTable(table);
        if (taken == 31) {
            EXPECT_FALSE(core.resources_overflowed);
            EXPECT_EQ(core.resource_info_count, 32u);
            EXPECT_EQ(core.resource_info[31].resourceID, tableID);
            // Entry 31 was the free one, so the mask gets bit 31.
            EXPECT_EQ(core.fragment_resource_mask, 1u << 31);
        } else {
            EXPECT_TRUE(core.resources_overflowed);
            EXPECT_EQ(core.resource_info_count, 32u);
            EXPECT_EQ(core.resource_info.back().resourceID, last.resourceID);
            EXPECT_EQ(core.fragment_resource_mask, 0u);
        }
        // A resource that is there already takes no new entry, even in a full table.
        core.resource_info[7].resourceID = tableID;
        // Cleared by hand so that the second call's effect shows. In the round with 31 entries the
        // id now stands at both 7 and 31, and the expected mask has bit 7 alone: the search stops
        // at the first match.
        core.resources_overflowed = false;
        core.fragment_resource_mask = 0;
        core.setVaryingTable(table);
        EXPECT_FALSE(core.resources_overflowed);
        EXPECT_EQ(core.fragment_resource_mask, 1u << 7);
    }
}

// One attachment without a fixed format is enough to make the pipeline keep its descriptor state
// and linker state, from which it can be specialized later.
TEST_F(RenderCreation, OpenFormatsAreLinkedForSpecialization) {
    auto descriptor = renderDescriptor();
    descriptor.colorAttachments[1].pixelFormat = NVXPixelFormat::Unspecialized;
    const Pipeline pipeline = create(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    const RenderPipeline& core = coreOf(pipeline);
    ASSERT_TRUE(core.specializableState && core.specializableLinkerState);
    // The kept state still has the known format of attachment 0; only attachment 1 is open.
    EXPECT_EQ(core.specializableState->colorPixelFormats[0], NVXPixelFormat::RGBA8Unorm);
    EXPECT_EQ(core.specializableState->colorAttachmentMappingKind, ColorAttachmentMappingKind::Identity);
    // Pins the low four bits alone and leaves the rest of the mask free.
    EXPECT_EQ(core.logical_output_mrt_mask & 0xF, 0xFu);
}

// No format is open here, yet the state for specialization is kept, since the preset asks for late
// binding. The mapping kind then differs from the Identity of an ordinary open pipeline. The
// variable must be set before creation.
TEST_F(RenderCreation, TheLateBoundPresetLeavesTheMappingToThePass) {
    Platform::setEnvironmentVariable("ZVC_LBRT", "conservative");
    const Pipeline pipeline = create(renderDescriptor());
    ASSERT_EQ(failureOf(pipeline), Failure{});
    ASSERT_TRUE(coreOf(pipeline).specializableState);
    EXPECT_EQ(coreOf(pipeline).specializableState->colorAttachmentMappingKind, ColorAttachmentMappingKind::LateBound);
}

TEST_F(RenderCreation, StagesLinkTheirOwnLibrariesAndReportThem) {
    const auto library = device().newDynamicLibrary(
        device().newLibraryWithDescription({{{.name = "g", .type = NVXFunctionType::Visible}}, "libg"}).get(), &error);
    // Both the vertex and the object function import "g", so that the classic and the mesh
    // pipeline each have one stage that links the library.
    vertex.imports = object.imports = {"g"};
    const Pipeline classic = create(renderDescriptor(), Option::ShaderValidation);
    ASSERT_EQ(failureOf(classic), Failure{});
    EXPECT_EQ(coreOf(classic).linked[RenderStage::Vertex].dylib_resources.size(), 1u);
    EXPECT_THAT(reflection->vertex.dynamicLibraries, ElementsAre(library));
    // The fragment function imports nothing, so the library must not show up in its list.
    EXPECT_THAT(reflection->fragment.dynamicLibraries, IsEmpty());
    EXPECT_THAT(classic->debugInstrumentationData(NVXRenderStages::Vertex)->linkedDynamicLibraries,
                ElementsAre(library));

    // Without reflection, instrumentation lists no libraries.
    const auto descriptor = meshDescriptor();
    // Goes to the device directly in order to pass a null reflection.
    const Pipeline meshes =
        device().newRenderPipelineStateWithMeshDescriptor(&descriptor, Option::ShaderValidation, nullptr, &error);
    ASSERT_EQ(failureOf(meshes), Failure{});
    // The library is linked all the same; it is only missing from the instrumentation data.
    EXPECT_EQ(coreOf(meshes).linked[RenderStage::Object].dylib_resources.size(), 1u);
    EXPECT_THAT(meshes->debugInstrumentationData(NVXRenderStages::Object)->linkedDynamicLibraries, IsEmpty());
    // A mesh pipeline has no vertex stage to give data for.
    EXPECT_FALSE(meshes->debugInstrumentationData(NVXRenderStages::Vertex));
}

TEST_F(RenderCreation, AMissingSymbolFailsTheLinkOfAnyStage) {
    for (NVXFunctionDescription* function : {&vertex, &fragment, &mesh, &object}) {
        function->imports = {"nowhere"};
        const Failure failure = failureOf(function == &vertex ? create(renderDescriptor()) : create(meshDescriptor()));
        // The failure is one of linking, and its message must name the missing symbol so that the
        // user can find it.
        EXPECT_EQ(failure.code, 2);
        EXPECT_THAT(failure.message, HasSubstr("nowhere"));
        // Three of the functions share the mesh pipeline, so a leftover import would fail the next
        // round for the wrong function.
        function->imports = {};
    }
}

TEST_F(RenderCreation, IndirectPipelinesTellTheDeviceWhatTheyUse) {
    // These three edits give the pipeline a written buffer, a depth output that can only grow and
    // an object payload, which the four flags below report.
    fragment.buffers = {{.index = 0, .written = true}};
    fragment.fragment.depthOutput = NVXShaderDepthOutput::Greater;
    object.object.payloadLength = 16;
    // A reference to the device's own record, not a copy, so the lambda below sees what later
    // pipelines add to it.
    const IndirectPipelineFeatures& features = deviceCore().indirectPipelineFeatures();
    const auto flags = [&] {
        return std::vector<bool>{features.objectPayload, features.fragmentSideEffects,
                                 features.fragmentSideEffectsWithoutLinkFlag, features.fragmentDepthOnlyIncreases};
    };
    auto descriptor = meshDescriptor();
    ASSERT_EQ(failureOf(create(descriptor)), Failure{});
    // The direct pipeline has to be tried first. The flags belong to the device, so after an
    // indirect pipeline has set them this check would say nothing.
    EXPECT_THAT(flags(), testing::Each(false));
    descriptor.supportIndirectCommandBuffers = true;
    ASSERT_EQ(failureOf(create(descriptor)), Failure{});
    EXPECT_THAT(flags(), testing::Each(true));

    // Far out of range for a resource index, and refused with an error instead of being cut to
    // fit.
    descriptor.resourceIndex = 1 << 30;
    EXPECT_EQ(failureOf(create(descriptor)).code, 2);
}

// Two pipelines from one descriptor share their compiled variants. The set must keep the shared
// allocations as long as one of the two is in it, and drop them with the last.
TEST_F(RenderCreation, AResidencySetKeepsWhatItsPipelinesShareUntilTheLastLeaves) {
    const auto descriptor = renderDescriptor();
    const Pipeline first = create(descriptor), second = create(descriptor);
    ASSERT_TRUE(first && second);
    const auto resident = [](NVXResidencySet& set) {
        // Additions and removals are counted after a commit, so the lambda commits first.
        set.commit();
        return static_cast<ZVKW9XFamilyResidencySet&>(set).resourceGroup().allocations().size();
    };
    const auto alone = device().newResidencySetWithDescriptor({}, nullptr);
    alone->addAllocation(second.get());
    // The count for the second pipeline by itself, in a set of its own, is the yardstick for the
    // shared set below.
    const size_t secondAlone = resident(*alone);
    EXPECT_GT(secondAlone, 0u);

    const auto set = device().newResidencySetWithDescriptor({}, nullptr);
    set->addAllocation(first.get());
    set->addAllocation(second.get());
    EXPECT_GE(resident(*set), secondAlone);
    set->removeAllocation(first.get());
    // An exact match: had removing the first pipeline taken the shared allocations with it, the
    // count would fall below the yardstick, and had it left its own behind, it would lie above.
    EXPECT_EQ(resident(*set), secondAlone);
    set->removeAllocation(second.get());
    EXPECT_EQ(resident(*set), 0u);
}

// Builds the expected list by hand from the core and compares it with the walk, order and repeats
// included. A resource held in two places has to be reported twice, so that adding and removing a
// pipeline balance.
TEST_F(RenderCreation, TheResourceWalkReportsEachPlaceThatHoldsAResourceInStageOrder) {
    vertex.outputs.varyings[0].perView = true;  // so that the pipeline has a varying table of its own
    for (const bool indirect : {false, true}) {
        auto descriptor = renderDescriptor();
        descriptor.supportIndirectCommandBuffers = indirect;
        const Pipeline pipeline = create(descriptor);
        ASSERT_EQ(failureOf(pipeline), Failure{});
        const RenderPipeline& core = coreOf(pipeline);
        const auto walk = [&] {
            std::vector<const KervoNuvraBareResource*> reported;
            core.enumResources([&](KervoNuvraBareResource& resource) { reported.push_back(&resource); });
            return reported;
        };

        std::vector<const KervoNuvraBareResource*> expected;
        // Empty allocations are skipped, since they have no resource to report.
        const auto blockOf = [&](const Heap::Allocation& allocation) {
            if (allocation) expected.push_back(allocation.resource());
        };
        // What one stage contributes. With resources in slots 0 and 2 and a mask of 0b101, the
        // list gets slot 0, slot 2 and then slot 0 once more. An indirect pipeline adds the
        // indirect program, the promoted table if there is one, and the data block, in that order.
        const auto stage = [&](const ProgramVariantESLState& state) {
            for (uint32_t slot = 0; slot < state.resources.size(); ++slot) {
                if (state.uniqueResourceMask >> slot & 1) expected.push_back(state.resources[slot]);
            }
            if (state.resources[0]) expected.push_back(state.resources[0]);
            if (!indirect) return;
            blockOf(state.executeIndirect.program);
            if (state.executeIndirect.promotedResourceTable) blockOf(*state.executeIndirect.promotedResourceTable);
            blockOf(state.dataBlock->allocation());
        };
        ASSERT_TRUE(core.program_varying_table && core.program_varying_table->resource());
        // The pipeline's own table comes before both stages, and its indirect record after them.
        expected.push_back(core.program_varying_table->resource());
        const ProgramVariantESLState& vertexState = core.vertex_variant->stateLoad();
        const FragmentProgramVariantESLState& fragmentState = core.fragment_variant->stateLoad();
        stage(vertexState);
        stage(fragmentState);
        if (indirect) blockOf(core.ei_state.allocation);

        // The vertex-stage block comes through its slot and again on its own. Removing walks the same way.
        EXPECT_EQ(walk(), expected) << indirect;
        EXPECT_EQ(walk(), expected) << indirect;
    }
}

TEST_F(RenderCreation, ReflectionHasFlagsStatisticsAndSamplers) {
    vertex.spillBytes = 16;
    vertex.instructionCount = 40;
    // Statistics are filed for later collection only once this is turned on, so it comes before
    // the first pipeline.
    NVXSetCompilePerformanceStatisticsEnabled(true);
    const auto descriptor = renderDescriptor();
    ASSERT_EQ(failureOf(create(descriptor, Option::PerformanceStatistics)), Failure{});
    EXPECT_TRUE(reflection->vertex.data && reflection->fragment.data && reflection->serializedVertexDescriptor);
    EXPECT_EQ(rawValue(reflection->options), 0x440003u);
    EXPECT_EQ(reflection->flags, 1u << 3);
    // The first creation compiles both stages synchronously, which is the case that has a total.
    EXPECT_FALSE(reflection->performanceStatistics->get("PipelineTotal").isNil());

    // A pipeline that compiles nothing files nothing, and an asynchronous one has no total.
    create(descriptor, Option::PerformanceStatistics);
    // Everything was already compiled, so there is no time to add up.
    EXPECT_TRUE(reflection->performanceStatistics->get("PipelineTotal").isNil());
    // A new descriptor brings functions that have not been compiled yet. The earlier one would
    // find its variants and file nothing.
    createAsynchronously(renderDescriptor(), Option::PerformanceStatistics);
    const auto collected = NVXTakeCompilePerformanceStatistics();
    const auto& filed = collected->get("PipelinesRender").asArray()->items;
    // Three creations but two entries: the first and the asynchronous one. The one in between
    // compiled nothing.
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].asDictionary()->get("VertexShader").asDictionary()->get("InstructionCount").asInteger(), 40);
    EXPECT_TRUE(filed[1].asDictionary()->get("PipelineTotal").isNil());
}

TEST_F(RenderCreation, AReflectionIsMadeOnlyWithOptionsAndWhenAStageHasReflectionData) {
    // Asked for, but no stage has any data to describe.
    compiler().intercept([](const Platform::CompilerRequest&, NVXBinaryRequestReply& reply) { reply.reflection = {}; });
    const Pipeline undescribed = create(renderDescriptor(), Option::BindingInfo);
    // Taken off again, or the pipelines below would have no reflection data either.
    compiler().intercept(nullptr);
    ASSERT_EQ(failureOf(undescribed), Failure{});
    // Lack of data is no failure: the pipeline is made and the reflection is simply absent.
    EXPECT_FALSE(reflection);

    // A handler alone asks for nothing.
    ASSERT_TRUE(createAsynchronously(renderDescriptor()));
    EXPECT_FALSE(reflection);
    ASSERT_TRUE(createAsynchronously(renderDescriptor(), Option::BindingInfo));
    ASSERT_TRUE(reflection);
    EXPECT_TRUE(reflection->vertex.data && reflection->fragment.data);
}

TEST_F(RenderCreation, ConstantSamplersOfBothStagesAreMerged) {
    const auto list = [](std::vector<uint64_t> bitmasks) {
        // Captures by value, as the edit is applied to replies after this call has returned.
        return [=](Reply& reply) { edit(reply.link.function).memoryRangeStarts = bitmasks; };
    };
    // In effect from the first creation on, so the vertex variant compiled there carries 9 and 4.
    editReplies(vertex, list({9, 4}));
    auto descriptor = renderDescriptor();
    create(descriptor, Option::ConstantSamplerInfo);
    editReplies(fragment, list({7, 4}));
    // A new fragment function that reads the same inputs, so the vertex variant is reused and its
    // samplers must come from the variant, not from a new reply. Merging {9, 4} and {7, 4} gives
    // 4, 7, 9: sorted, with the shared 4 listed once.
    descriptor.fragmentFunction = newFunction(fragment);
    create(descriptor, Option::ConstantSamplerInfo);
    EXPECT_THAT(reflection->constantSamplerBitmasks, ElementsAre(4, 7, 9));
}

// Requests are counted from 0, and an override applies to those inside its window. The minimum is
// inside and the maximum is not: with 2 and 3, request 2 alone is overridden. The leading space in
// " 2" does no harm.
TEST_F(RenderCreation, OverrideWindowsAreIndependent) {
    Platform::setEnvironmentVariable("ZVC_MIN_STATELESS_PSO_OVERRIDE", " 2");
    Platform::setEnvironmentVariable("ZVC_MAX_STATELESS_PSO_OVERRIDE", "3");
    Platform::setEnvironmentVariable("ZVC_MIN_LBRT_OVERRIDE", "-1");
    Platform::setEnvironmentVariable("ZVC_MIN_PRID_STRATEGY_OVERRIDE", "junk");
    const DeviceSettings settings{.statelessPipelineMode = StatelessPipelineMode::Call,
                                  .renderTargetPreset = {true, RenderTargetMode::Backend}};
    OverrideWindows windows;
    for (int request = 0; request < 4; ++request) {
        const FragmentOverrides overrides = windows.takeRequest(settings);
        EXPECT_EQ(overrides.stateless == StatelessPipelineMode::Call, request == 2);
        // The minimum of -1 leaves this Off for all four requests, while the stateless mode
        // changes at request 2.
        EXPECT_EQ(overrides.lateBound, _LateBoundRenderTargetOverride::Off);
        // A value that is not a number does not disturb the setting: Backend holds throughout.
        EXPECT_EQ(overrides.pridStrategy, RenderTargetMode::Backend);
    }
}

TEST_F(RenderCreation, ThreadsShareOneCompileOfEachStage) {
    // Running as a mesh stage adds a third compile, the tessellation object stage, so sharing is
    // tested on the whole chain.
    vertex.tessellation = {.runsAsMeshStage = true};
    const auto descriptor = renderDescriptor();
    // Atomic because the handlers may run on other threads.
    std::atomic<int> made = 0;
    // Keeps the first compile from finishing until all eight creations are waiting. Otherwise the
    // later ones could find finished variants, and joining a compile in progress would go
    // untested.
    holdCompiler();
    for (int i = 0; i < 8; ++i) {
        device().newRenderPipelineStateWithDescriptor(
            &descriptor, [&](Pipeline pipeline, Ref<NVXError>) { made += bool(pipeline); });
    }
    releaseCompiler();
    // Read straight after the release, so releaseCompiler has to return only once the handlers
    // have run.
    EXPECT_EQ(made, 8);
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Fragment, Token::Vertex, Token::TessellationObject));
}

}  // namespace
}  // namespace ZVK
