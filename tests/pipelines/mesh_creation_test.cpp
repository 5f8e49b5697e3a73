#include "pipelines/zvka_render_stages.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "render_creation_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using MeshCreation = Testing::RenderCreationFixture;

TEST_F(MeshCreation, EachStageIsKeyedByTheOneBefore) {
    auto descriptor = meshDescriptor();
    std::vector<Ref<NVXData>> identities;
    compiler().intercept(
        [&](auto&, NVXBinaryRequestReply& reply) { identities.push_back(reply.archiverId = reply.binary); });
    const Pipeline pipeline = create(descriptor, Option::BindingInfo);
    compiler().intercept(nullptr);
    ASSERT_EQ(failureOf(pipeline), Failure{});

    const auto requests = takeRequests();
    std::string order;
    for (const auto& request : requests) order += request.functionName;
    ASSERT_EQ(order, "mfmo");
    EXPECT_EQ(requests[2].archiverId, identities[1]);
    EXPECT_EQ(requests[3].archiverId, identities[2]);
    EXPECT_TRUE(reflection->object.data && reflection->mesh.data && reflection->fragment.data);
    EXPECT_FALSE(reflection->vertex.data || coreOf(pipeline).vertex_variant);
    EXPECT_EQ(pipeline->maxTotalThreadgroupsPerMeshGrid(), 1024u);
    EXPECT_TRUE(reported(TelemetryFeature::MeshCompile) && reported(TelemetryFeature::ObjectCompile));

    // The object function is compiled again only for a mesh function that needs something else of it.
    descriptor.meshFunction = newFunction(mesh);
    create(descriptor);
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Mesh, Token::Mesh));
    mesh.mesh.readsObjectGridPosition = true;
    descriptor.meshFunction = newFunction(mesh);
    create(descriptor);
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Mesh, Token::Mesh, Token::Object));
}

TEST_F(MeshCreation, AMeshFunctionTakesTheVertexFunctionsPlace) {
    auto descriptor = renderDescriptor();
    descriptor.meshFunction = newFunction(mesh);
    descriptor.maxPipelineChildren = {8, 8, 1};
    descriptor.pipelineMemoryLength = 96;
    const Pipeline pipeline = createAsynchronously(descriptor);
    ASSERT_EQ(failureOf(pipeline), Failure{});
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Mesh, Token::Fragment, Token::Mesh));
    EXPECT_FALSE(coreOf(pipeline).object_variant || coreOf(pipeline).vertex_variant);
    EXPECT_THAT(coreOf(pipeline).geometry_pipeline_state.max_mesh_tgs, ElementsAre(8, 8, 1));
    EXPECT_EQ(coreOf(pipeline).geometry_pipeline_state.payload_size, 96u);
}

TEST_F(MeshCreation, OpenLimitsComeFromTheFunctionsAndThenTheDevice) {
    object.object = {.payloadLength = 16384, .maxMeshGrid = {4, 1, 0}};
    mesh.mesh = {.maxVertices = 256, .maxPrimitives = 512};
    mesh.maxTotalThreadsPerThreadgroup = 64;
    const GeometryPipelineState state = coreOf(create(meshDescriptor())).geometry_pipeline_state;
    EXPECT_THAT(state.max_mesh_tgs, ElementsAre(1024, 1, 1));
    EXPECT_EQ(std::tie(state.payload_size, state.object_max_threads_per_tg, state.mesh_max_threads_per_tg),
              std::tuple(16384u, 1024u, 64u));

    object.object.maxMeshGrid = {4, 2, 1};
    EXPECT_THAT(coreOf(create(meshDescriptor())).geometry_pipeline_state.max_mesh_tgs, ElementsAre(4, 2, 1));
}

TEST_F(MeshCreation, LimitsThatAreExceededOrDisagreeFail) {
    const auto expectFailure = [&](const char* message, const auto& changeDescriptor) {
        auto descriptor = meshDescriptor();
        changeDescriptor(descriptor);
        EXPECT_EQ(failureOf(create(descriptor)), (Failure{2, message}));
    };
    const auto unchanged = [](auto&) {};

    // Each fault hides those before it.
    expectFailure("maxTotalThreadsPerMeshThreadgroup > 1024",
                  [](auto& d) { d.maxTotalThreadsPerMeshThreadgroup = 2048; });
    mesh.maxTotalThreadsPerThreadgroup = 128;
    expectFailure("maxTotalThreadsPerMeshThreadgroup mismatch between shader and descriptor",
                  [](auto& d) { d.maxTotalThreadsPerMeshThreadgroup = 64; });
    expectFailure("maxTotalThreadsPerObjectThreadgroup > 1024",
                  [](auto& d) { d.maxTotalThreadsPerObjectThreadgroup = 2048; });
    object.maxTotalThreadsPerThreadgroup = 128;
    expectFailure("maxTotalThreadsPerObjectThreadgroup mismatch between shader and descriptor",
                  [](auto& d) { d.maxTotalThreadsPerObjectThreadgroup = 64; });
    mesh.mesh.maxVertices = 257;
    expectFailure("max_vertices > 256", unchanged);
    mesh.mesh.maxPrimitives = 513;
    expectFailure("max_primitives > 512", unchanged);
    object.object.payloadLength = 20000;
    expectFailure("Payload size > 16384", unchanged);
    object.object.maxMeshGrid = {4, 1, 1};
    expectFailure("Mesh grid size mismatch between shader and descriptor", [](auto& d) {
        d.maxThreadgroupsPerMeshGrid = {8, 1, 1};
    });
}

TEST_F(MeshCreation, SoftwareTessellationSharesOneObjectStageForEachPatchType) {
    vertex.tessellation = {.patchType = NVXShaderPatchType::Quad, .runsAsMeshStage = true};
    const Pipeline quads = create(renderDescriptor(), Option::BindingInfo);
    ASSERT_EQ(failureOf(quads), Failure{});
    const auto requests = takeRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_THAT(keyOf(requests[2]).record(_ZVCRecordType::TessellationObject), ElementsAre(1));

    const RenderPipeline& core = coreOf(quads);
    ASSERT_TRUE(core.mesh_variant && core.object_variant);
    EXPECT_FALSE(core.vertex_variant);
    EXPECT_EQ(core.tess_resource_type, 8);
    EXPECT_TRUE(core.object_variant->hasExecuteIndirectProgram());
    EXPECT_TRUE(reflection->vertex.data && !reflection->mesh.data);
    EXPECT_TRUE(reported(TelemetryFeature::MeshCompile));
    EXPECT_FALSE(reported(TelemetryFeature::VertexCompile) || reported(TelemetryFeature::ObjectCompile));

    EXPECT_EQ(coreOf(create(renderDescriptor())).object_variant, core.object_variant);
    vertex.tessellation->patchType = NVXShaderPatchType::Triangle;
    EXPECT_NE(coreOf(create(renderDescriptor())).object_variant, core.object_variant);

    vertex.spillBytes = 65537;
    EXPECT_EQ(failureOf(create(renderDescriptor())), (Failure{3, "Mesh function exceeds available stack space"}));
}

// Whether the driver runs a vertex function as a mesh stage is its own choice: the function links what it imports
// either way, and tools are told what it linked.
TEST_F(MeshCreation, AVertexFunctionThatRunsAsTheMeshStageLinksItsLibraries) {
    const auto library = device().newDynamicLibrary(
        device().newLibraryWithDescription({{{.name = "g", .type = NVXFunctionType::Visible}}, "libg"}).get(), &error);
    vertex.imports = {"g"};
    for (const bool runsAsMeshStage : {false, true}) {
        vertex.tessellation = {.runsAsMeshStage = runsAsMeshStage};
        const Pipeline pipeline = create(renderDescriptor(), Option::BindingInfo);
        ASSERT_EQ(failureOf(pipeline), Failure{}) << runsAsMeshStage;
        const RenderStage linked = runsAsMeshStage ? RenderStage::Mesh : RenderStage::Vertex;
        EXPECT_EQ(coreOf(pipeline).linked[linked].dylib_resources.size(), 1u);
        EXPECT_THAT(reflection->vertex.dynamicLibraries, ElementsAre(library));
    }
}

TEST_F(MeshCreation, ATessellationObjectThatFailsIsNotCompiledAgain) {
    vertex.tessellation = {.runsAsMeshStage = true};
    const auto descriptor = renderDescriptor();
    compiler().failRequests(Token::TessellationObject, NVXCompilerError::Timeout, "late");
    EXPECT_EQ(failureOf(createAsynchronously(descriptor)), (Failure{4, "late"}));
    compiler().intercept(nullptr);
    takeRequests();
    EXPECT_EQ(failureOf(create(descriptor)), (Failure{4, "late"}));
    EXPECT_THAT(takeCompiledStages(), IsEmpty());
}

// The driver's object stage is refused for what would refuse an object function, and its failure stays for good.
TEST_F(MeshCreation, ATessellationObjectReplyIsCheckedAsAnObjectFunctionsIs) {
    using Platform::CompilerCore::Reply;
    const struct {
        NVXShaderPatchType patchType;  // each row takes a variant of its own
        std::function<void(Reply&)> edit;
        Failure failure;
    } cases[] = {
        {NVXShaderPatchType::Quad,
         [](Reply& reply) { reply.second.emplace(); },
         {3, "Internal error during function compilation"}},
        {NVXShaderPatchType::Triangle,
         [](Reply& reply) { Platform::CompilerCore::edit(reply.backend.shader).spillBytes = 65537; },
         {3, "Object function exceeds available stack space"}},
    };
    for (const auto& row : cases) {
        compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& answer) {
            if (request.token() != Token::TessellationObject) return;
            Reply reply = Platform::CompilerCore::compileDriverProgram(keyOf(request));
            row.edit(reply);
            answer.binary = reply.write();
        });
        vertex.tessellation = {.patchType = row.patchType, .runsAsMeshStage = true};
        EXPECT_EQ(failureOf(create(renderDescriptor())), row.failure);
        compiler().intercept(nullptr);
        EXPECT_EQ(failureOf(createAsynchronously(renderDescriptor())), row.failure);
    }
    EXPECT_EQ(compiler().requests(Token::TessellationObject).size(), 2u);
}

// Each lookup hears what the compiler said of the one compile, whether it succeeded or not.
TEST_F(MeshCreation, ATessellationObjectKeepsTheCompilersMessage) {
    compiler().intercept([](const Platform::CompilerRequest& request, NVXBinaryRequestReply& answer) {
        if (request.token() == Token::TessellationObject) answer.message = "note";
    });
    for (int lookup = 0; lookup < 2; ++lookup) {
        const StageResult<ObjectSWProgramVariant> result =
            createTessellationObjectProgramVariant(deviceCore(), /*hasQuadPatches=*/true);
        ASSERT_TRUE(result.variant);
        EXPECT_EQ(result.error, NVXCompilerError::NoError);
        EXPECT_EQ(result.message, std::optional<std::string>("note"));
    }
    compiler().intercept(nullptr);
    EXPECT_EQ(compiler().requests(Token::TessellationObject).size(), 1u);
}

}  // namespace
}  // namespace ZVK
