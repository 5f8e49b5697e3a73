// The compiler object of the fourth API generation: conversion, pipelines, binary functions and libraries.
#include <filesystem>
#include <thread>

#include "base/events.h"
#include "base/settings.h"
#include "base/sources.h"
#include "compiler/zvka_binary_function.h"
#include "device/core/zvka_signpost.h"
#include "pipelines/zvka_descriptor_conversion.h"
#include "programs/zvka_dynamic_library.h"
#include "runtime/compiler4.h"
#include "tests/pipelines/render_creation_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using Kind = Platform::CompilerRequest::Kind;
using Described = std::pair<int64_t, std::string>;
// The code and text expected wherever a function that a descriptor names cannot be made. Several
// tests below compare the whole pair.
const Described kMissing{1, "Internal error creating function"};
namespace Conversion = Nuvra4To3ConversionUtility;

// A kind of function descriptor that the driver does not know.
class OtherDescriptor final : public NVX4FunctionDescriptor {};

// Builds fourth-generation descriptors beside their classic counterparts and runs requests in both
// the synchronous and the asynchronous form. The descriptions used for the vertex, fragment, mesh
// and object stages come from the base fixture.
class Compiler4 : public Testing::RenderCreationFixture {
protected:
    // A new library each time, so that nothing is found in the caches of functions made before.
    Ref<NVX4FunctionDescriptor> named(const NVXFunctionDescription& description, std::string name = {}) {
        // An empty name means the description's own name. Passing another one, such as "absent",
        // gives a descriptor that is well formed but asks for a function its library does not
        // hold.
        return makeRef<NVX4LibraryFunctionDescriptor>(device().newLibraryWithDescription({{description}}),
                                                      name.empty() ? description.name : name);
    }
    Ref<NVX4Compiler> newCompiler(Ref<NVX4PipelineDataSetSerializer> serializer = nullptr) {
        return device().newCompilerWithDescriptor({.pipelineDataSetSerializer = std::move(serializer)}, nullptr);
    }

    // Must stay in step with classicKernel, thread limit of 64 included, because a test compares
    // the compile keys of the two word for word.
    NVX4ComputePipelineDescriptor kernel4() {
        NVX4ComputePipelineDescriptor descriptor;
        descriptor.computeFunctionDescriptor = named(kernel);
        descriptor.maxTotalThreadsPerThreadgroup = 64;
        return descriptor;
    }
    NVXComputePipelineDescriptor classicKernel() {
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = newFunction(kernel);
        descriptor.maxTotalThreadsPerThreadgroup = 64;
        return descriptor;
    }
    // Returns the variant that the compiler takes. Tests that alter a stage take the render
    // descriptor out with std::get, change that copy and wrap it again.
    NVX4AnyRenderPipelineDescriptor render4() {
        NVX4RenderPipelineDescriptor descriptor;
        descriptor.vertexFunctionDescriptor = named(vertex);
        descriptor.fragmentFunctionDescriptor = named(fragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }

    Ref<NVXComputePipelineState> create(NVX4Compiler& compiler, const NVX4ComputePipelineDescriptor& descriptor,
                                        const NVX4CompilerTaskOptions& options = {}) {
        return compiler.newComputePipelineStateWithDescriptor(&descriptor, options, &error);
    }
    Pipeline create(NVX4Compiler& compiler, const NVX4AnyRenderPipelineDescriptor& descriptor) {
        return compiler.newRenderPipelineStateWithDescriptor(&descriptor, {}, &error);
    }

    // Returns once the handler has run, which must be exactly once and after the call returned.
    template <class Result, class Request>
    std::pair<Ref<Result>, Ref<NVXError>> createAsynchronously(Request request) {
        std::pair<Ref<Result>, Ref<NVXError>> outcome;
        // Atomic because the handler may run on another thread than the one that reads the count.
        std::atomic<int> calls = 0;
        // The compiler is held before the request is made. Otherwise a quick compile could end the
        // task before its status is read, and the pending check would depend on timing.
        holdCompiler();
        // The handler captures locals by reference, so this function must not return before the
        // handler has run. The wait below is what ensures that.
        const Ref<NVX4CompilerTask> task = request([&](Ref<Result> made, Ref<NVXError> failure) {
            outcome = {std::move(made), std::move(failure)};
            ++calls;
        });
        // Read while the compiler is still held. Releasing it first would let a finished status
        // mean either an early failure or a fast compile.
        const bool wasPending = task->status() != NVX4CompilerTaskStatus::Finished;
        releaseCompiler();
        task->waitUntilCompleted();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(task->status(), NVX4CompilerTaskStatus::Finished);
        // A task that is already finished here must carry an error. A success that was finished
        // while the compiler was held would mean that it did not wait for its compile.
        EXPECT_TRUE(wasPending || outcome.second) << "only a failure before any compile may end it at once";
        return outcome;
    }

    // A null error becomes code 0 with empty text, so two outcomes can be compared without
    // checking for null first.
    static std::pair<int64_t, std::string> describe(const Ref<NVXError>& made) {
        if (!made) return {};
        return {made->code(), made->localizedDescription()};
    }

    NVXFunctionDescription kernel{.name = "k"};
    NVXFunctionDescription visible{.name = "vis", .type = NVXFunctionType::Visible};
};

TEST_F(Compiler4, ConvertedDescriptorsSendTheKeysOfTheirClassicTwins) {
    const Ref<NVX4Compiler> compiler = newCompiler();
    ASSERT_TRUE(create(*compiler, kernel4())) << describe(error).second;
    const auto twinKernel = classicKernel();
    ASSERT_TRUE(device().newComputePipelineStateWithDescriptor(&twinKernel, &error));
    // Takes the requests out of the log, so the render part below counts from zero. The converted
    // kernel is at index 0 and its classic twin at index 1.
    auto computes = takeRequests();
    ASSERT_EQ(computes.size(), 2u);
    EXPECT_EQ(computes[0].keyWords, computes[1].keyWords);
    EXPECT_TRUE(computes[0].useOIRNTInterfaces);

    ASSERT_TRUE(create(*compiler, render4())) << describe(error).second;
    auto twin = renderDescriptor();
    // The fourth-generation descriptor names no depth or stencil format, and its conversion leaves
    // them unspecialized. The twin has to say so itself for the keys to agree.
    twin.depthAttachmentPixelFormat = NVXPixelFormat::UnspecializedDepth;
    twin.stencilAttachmentPixelFormat = NVXPixelFormat::UnspecializedStencil;
    ASSERT_TRUE(RenderCreationFixture::create(twin)) << describe(error).second;
    const auto stages = takeRequests();
    // Two stages for each of two pipelines, with the fragment stage first. Indices 0 and 1 are the
    // converted pair and 2 and 3 the twin's, so 0 is compared with 2 and 1 with 3.
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[0].token(), Token::Fragment);
    EXPECT_EQ(stages[0].keyWords, stages[2].keyWords);
    EXPECT_EQ(stages[1].keyWords, stages[3].keyWords);
}

// Covers requests that have work to do before the pipeline can be compiled, and then the null
// descriptor, where the two forms differ: the handler is given an error, while the synchronous
// call leaves the caller's error as it was.
TEST_F(Compiler4, AsynchronousRequestsFinishTheirTaskOnceAfterReturning) {
    const Ref<NVX4Compiler> compiler = newCompiler();
    // The linked functions are gathered on the compiler's queue, and the pipeline is made only after that.
    auto descriptor = kernel4();
    descriptor.computeFunctionDescriptor = named({.name = "k", .callsFunctionPointers = true});
    auto constantVisible = visible;
    constantVisible.functionConstants = {"n"};
    // The specialized function is given the name "special", and the handle is later looked up
    // under that name and not under the name of the function it came from.
    descriptor.staticLinkingDescriptor.functionDescriptors = {makeRef<NVX4SpecializedFunctionDescriptor>(
        named(constantVisible), NVXFunctionConstantValues{{"n", 1}}, "special")};
    const auto [compute, computeError] = createAsynchronously<NVXComputePipelineState>(
        [&](auto handler) { return compiler->newComputePipelineStateWithDescriptor(&descriptor, {}, handler); });
    ASSERT_TRUE(compute) << describe(computeError).second;
    EXPECT_TRUE(compute->functionHandleWithName("special"));

    // A specialized function is made on the compiler's queue, and the pipeline only after it.
    NVX4RenderPipelineDescriptor specializing = std::get<NVX4RenderPipelineDescriptor>(render4());
    auto constant = fragment;
    constant.functionConstants = {"n"};
    // The constant "n" is given a value here, so the specialization can succeed. Leaving the value
    // out is one of the failing cases of the next test.
    specializing.fragmentFunctionDescriptor =
        makeRef<NVX4SpecializedFunctionDescriptor>(named(constant), NVXFunctionConstantValues{{"n", 3}});
    const NVX4AnyRenderPipelineDescriptor any = specializing;
    const auto [render, renderError] = createAsynchronously<NVXRenderPipelineState>(
        [&](auto handler) { return compiler->newRenderPipelineStateWithDescriptor(&any, {}, handler); });
    EXPECT_TRUE(render) << describe(renderError).second;

    const auto [none, nilError] = createAsynchronously<NVXRenderPipelineState>(
        [&](auto handler) { return compiler->newRenderPipelineStateWithDescriptor(nullptr, {}, handler); });
    EXPECT_EQ(describe(nilError).first, 2);
    // A marker with code 9 replaces whatever error was there, so an untouched error can be told
    // from one that was set again.
    error = makeRef<NVXError>("untouched", 9, "");
    EXPECT_FALSE(compiler->newRenderPipelineStateWithDescriptor(nullptr, {}, &error));
    EXPECT_EQ(error->code(), 9) << "a synchronous request without a descriptor sets no error";
}

// A fragment function may be left out, but one that is named must be made. Each case fails in both
// forms with the same error, and no stage is compiled on the way.
TEST_F(Compiler4, AnOptionalStageWhoseFunctionCannotBeMadeFailsTheRequest) {
    const Ref<NVX4Compiler> compiler = newCompiler();
    const auto withFragment = [&](Ref<NVX4FunctionDescriptor> function) {
        auto descriptor = std::get<NVX4RenderPipelineDescriptor>(render4());
        descriptor.fragmentFunctionDescriptor = std::move(function);
        return NVX4AnyRenderPipelineDescriptor(descriptor);
    };
    auto constant = fragment;
    constant.functionConstants = {"n"};
    // The rows are a name the library lacks, a descriptor kind the driver does not know, and a
    // specialization without a value for its constant.
    const struct {
        NVX4AnyRenderPipelineDescriptor descriptor;
        std::pair<int64_t, std::string> failure;
    } cases[] = {
        {withFragment(named(fragment, "absent")), kMissing},
        {withFragment(makeRef<OtherDescriptor>()), kMissing},
        {withFragment(makeRef<NVX4SpecializedFunctionDescriptor>(named(constant), NVXFunctionConstantValues{})),
         {}},  // the library's own error
    };
    for (const auto& row : cases) {
        EXPECT_FALSE(create(*compiler, row.descriptor));
        ASSERT_TRUE(error);
        // Code 0 marks the row whose error comes from the library. Its domain is checked and its
        // text is left open.
        if (row.failure.first) {
            EXPECT_EQ(describe(error), row.failure);
        } else {
            EXPECT_EQ(error->domain(), NVXLibraryErrorDomain);
        }
        const auto [pipeline, failure] = createAsynchronously<NVXRenderPipelineState>(
            [&](auto handler) { return compiler->newRenderPipelineStateWithDescriptor(&row.descriptor, {}, handler); });
        // The error member still holds the result of the synchronous call above, so this compares
        // the two forms with each other for the same row.
        EXPECT_EQ(describe(failure), describe(error));
    }
    EXPECT_TRUE(takeRequests().empty()) << "nothing is compiled for a request that fails";

    // A missing vertex function ends differently from a missing fragment function: with code 2
    // from validation, not with the code 1 of a function that could not be made.
    auto noVertex = std::get<NVX4RenderPipelineDescriptor>(render4());
    noVertex.vertexFunctionDescriptor = named(vertex, "absent");
    EXPECT_FALSE(create(*compiler, NVX4AnyRenderPipelineDescriptor(noVertex)));
    EXPECT_EQ(describe(error).first, 2) << "a required stage fails the classic validation";

    auto linked = kernel4();
    for (const Ref<NVX4FunctionDescriptor>& unmade :
         {named(visible, "absent"), Ref<NVX4FunctionDescriptor>(makeRef<OtherDescriptor>())}) {
        // The list starts with a function that can be made, so one bad entry must fail the whole
        // request and not merely be dropped from the list.
        linked.staticLinkingDescriptor.functionDescriptors = {named(visible), unmade};
        EXPECT_FALSE(create(*compiler, linked));
        EXPECT_EQ(describe(error), kMissing);
    }
}

TEST_F(Compiler4, MeshAndTileDescriptorsTakeTheirOwnRoads) {
    const Ref<NVX4Compiler> maker = newCompiler();
    NVX4MeshRenderPipelineDescriptor mesh4;
    mesh4.meshFunctionDescriptor = named(mesh);
    mesh4.objectFunctionDescriptor = named(object);
    mesh4.fragmentFunctionDescriptor = named(fragment);
    mesh4.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    EXPECT_TRUE(create(*maker, mesh4)) << describe(error).second;
    // Compared as a superset because a mesh function may be compiled more than once when there is
    // a fragment stage. An exact list would tie this test to that detail.
    EXPECT_THAT(takeCompiledStages(), testing::IsSupersetOf({Token::Object, Token::Mesh, Token::Fragment}));
    // The descriptor that just succeeded is reused with one change, so the object stage must be
    // the cause of the failure.
    mesh4.objectFunctionDescriptor = named(object, "absent");
    EXPECT_FALSE(create(*maker, mesh4));
    EXPECT_EQ(describe(error), kMissing) << "an object stage that was named must be made";
    mesh4.objectFunctionDescriptor = makeRef<OtherDescriptor>();
    EXPECT_FALSE(create(*maker, mesh4));
    EXPECT_EQ(describe(error), kMissing) << "nor may it be of a kind that nothing makes";

    NVX4TileRenderPipelineDescriptor tile4;
    tile4.tileFunctionDescriptor = named({.name = "t"});
    tile4.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    EXPECT_TRUE(create(*maker, tile4)) << describe(error).second;
    // The log was emptied by the mesh check, and the two failed mesh requests added no stage to
    // it, so the tile stage stands alone.
    EXPECT_THAT(takeCompiledStages(), ElementsAre(Token::Tile));
}

// Follows pipeline options to their three destinations: the returned option bits, the compiler
// entries and the driver's dictionary. Render, tile and compute descriptors are each converted,
// since they do not take the same set.
TEST_F(Compiler4, OptionsBecomeClassicBitsAndCompilerEntries) {
    // Collects the keys and leaves the values out. A null dictionary gives an empty list, so a
    // conversion that adds nothing does not need a case of its own.
    const auto entries = [](const Ref<NVXDictionary>& dictionary) {
        std::vector<std::string> keys;
        if (dictionary)
            for (const auto& [key, value] : dictionary->entries) keys.push_back(key);
        return keys;
    };
    NVX4PipelineOptions options{.shaderReflection = NVX4ShaderReflection(7),
                                .shaderValidation = NVXShaderValidation::Enabled,
                                .shaderValidationConfig = NVXShaderValidationConfiguration{},
                                .maxNumRegisters = 80,
                                .pluginData = makeRef<NVXDictionary>(),
                                .enablePerformanceStatistics = true,
                                .enablePostVertexDump = true,
                                .postVertexDumpBufferIndex = 30,
                                .enablePostMeshDump = true,
                                .enableAccelerationStructureViewerInstrumentation = true,
                                .enableResourcePatchingInstrumentation = true,
                                .enableResourceUsageInstrumentation = true};
    NVXRenderPipelineDescriptor render;
    render.driverCompilerOptions = makeRef<NVXDictionary>(NVXDictionary::Entries{{"kept", 1}});
    // A second reference to the same dictionary. After the conversion it must still hold its
    // single entry, which shows that the register limit went into a new dictionary together with a
    // copy of "kept".
    const Ref<NVXDictionary> shared = render.driverCompilerOptions;
    // The whole value is compared, so a bit that is missing and a bit that should not be there
    // both fail.
    EXPECT_EQ(rawValue(Conversion::convertPipelineOptions(options, render)), 0x2'C10C'0003u);
    // The validation entries follow the configuration and not the validation state. A
    // configuration that names no check gives the disabling entry although validation is enabled.
    // In the next round two checks are named, and their two entries appear although validation is
    // disabled.
    EXPECT_THAT(
        entries(render.gpuCompilerSPIOptions),
        ElementsAre("disable-shader-validation", "enable-acceleration-structure-viewer-intersect-instrumentation",
                    "enable-post-mesh-dump-instrumentation"));
    EXPECT_EQ(render.driverCompilerOptions->get("maxNumRegisters"), 80);
    EXPECT_EQ(render.driverCompilerOptions->get("kept"), 1);
    EXPECT_EQ(shared->entries.size(), 1u) << "the dictionary is replaced, not changed";
    EXPECT_EQ(render.postVertexDumpBufferIndex, 30u);
    EXPECT_EQ(render.pluginData, options.pluginData);

    // Assigning the whole structure returns every member not named here to its default, so nothing
    // from the first round carries over.
    options = {.shaderValidation = NVXShaderValidation::Disabled,
               .shaderValidationConfig =
                   NVXShaderValidationConfiguration{.enableTextureChecks = true, .enableStackOverflow = true},
               .maxNumRegisters = 80};
    NVXTileRenderPipelineDescriptor tile;
    EXPECT_EQ(Conversion::convertPipelineOptions(options, tile), NVXPipelineOption::None);
    EXPECT_THAT(entries(tile.gpuCompilerSPIOptions), ElementsAre("enable-stack-overflow", "enable-texture-checks"));
    EXPECT_FALSE(tile.driverCompilerOptions) << "tile pipelines take no register limit";
    NVXComputePipelineDescriptor compute;
    Conversion::convertPipelineOptions({}, compute);
    EXPECT_FALSE(compute.driverCompilerOptions || compute.gpuCompilerSPIOptions) << "nothing to add leaves them null";
}

TEST_F(Compiler4, MeshDescriptorsKeepTheirLimitsAndBlendingOnlyWhenOn) {
    NVX4MeshRenderPipelineDescriptor mesh4;
    mesh4.label = "m";
    // Both attachments set the same source factor and differ in blending state alone. The first
    // does not turn blending on, so its factor converts to One, while the unspecialized second one
    // keeps SourceAlpha.
    mesh4.colorAttachments[0] = {.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                 .sourceRGBBlendFactor = NVXBlendFactor::SourceAlpha};
    mesh4.colorAttachments[1] = mesh4.colorAttachments[0];
    mesh4.colorAttachments[1].blendingState = NVXBlendingState::Unspecialized;
    mesh4.supportIndirectCommandBuffers = NVX4FeatureState::Enabled;
    // A limit of 5 becomes 5 by 1 by 1. Zero stays zero in every dimension and does not become 0
    // by 1 by 1.
    for (const auto& [grid, expected] : {std::pair{uint64_t{0}, NVXSize{0, 0, 0}}, {5, NVXSize{5, 1, 1}}}) {
        mesh4.maxTotalThreadgroupsPerMeshGrid = grid;
        const auto converted = Conversion::createNVXMeshRenderPipelineDescriptor(mesh4, nullptr, {.device = &device()});
        const NVXMeshRenderPipelineDescriptor& mesh = converted->descriptor;
        EXPECT_EQ(mesh.maxThreadgroupsPerMeshGrid, expected);
        EXPECT_EQ(mesh.label, "m");
        EXPECT_TRUE(mesh.supportIndirectCommandBuffers);
        EXPECT_EQ(mesh.depthAttachmentPixelFormat, NVXPixelFormat::UnspecializedDepth);
        EXPECT_EQ(mesh.colorAttachments[0].sourceRGBBlendFactor, NVXBlendFactor::One);
        EXPECT_EQ(mesh.colorAttachments[1].sourceRGBBlendFactor, NVXBlendFactor::SourceAlpha);
        EXPECT_FALSE(mesh.meshFunction || mesh.objectFunction) << "no function descriptor, no function";
        // A stage without a function descriptor is not a failure of the conversion. Both functions
        // stay null and nothing is reported at this point.
        EXPECT_TRUE(converted->failure.isEmpty());
    }
}

// Follows one binary function from its own compile to the pipeline that links it, and checks what
// the serializer gathers on the way.
TEST_F(Compiler4, BinaryFunctionsAreCompiledApartAndLinkedIntoPipelines) {
    const auto serializer = device().newPipelineDataSetSerializer();
    const Ref<NVX4Compiler> maker = newCompiler(serializer);
    const NVX4BinaryFunctionDescriptor descriptor{
        .name = "binary",
        .functionDescriptor = named(visible),
        .pipelineOptions = {.shaderValidation = NVXShaderValidation::Enabled}};
    const Ref<NVX4BinaryFunction> binary = maker->newBinaryFunctionWithDescriptor(descriptor, {}, &error);
    ASSERT_TRUE(binary) << describe(error).second;
    EXPECT_TRUE(static_cast<ZVKW9XFamilyBinaryFunction&>(*binary).dynamicLibrary());
    // A visible function is compiled as a dynamic library, so its request is found under that
    // token and not under a stage.
    const auto requests = compiler().requests(Token::DynamicLibrary);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].hasDestinationArchive) << "what a compiler compiles is harvested";
    EXPECT_EQ(requests[0].options, rawValue(NVXPipelineOption::ShaderValidation));

    const auto buffer = device().newBufferWithLength(16, {});
    // Set before the pipeline is made, because the relocations must reach the wrapped function
    // while the pipeline is being created. The count is checked after that.
    binary->setRelocations({NVXBufferRelocation{"table", buffer}});
    auto caller = kernel4();
    caller.computeFunctionDescriptor = named({.name = "k", .callsFunctionPointers = true});
    const NVX4PipelineStageDynamicLinkingDescriptor linking{.binaryLinkedFunctions = {binary}};
    const auto pipeline = maker->newComputePipelineStateWithDescriptor(&caller, &linking, {}, &error);
    ASSERT_TRUE(pipeline) << describe(error).second;
    EXPECT_TRUE(pipeline->functionHandleWithBinaryFunction(binary.get()));
    EXPECT_EQ(static_cast<_NVX4BinaryFunction&>(*binary).function()->relocations().size(), 1u);

    const auto [asynchronous, failure] = createAsynchronously<NVX4BinaryFunction>(
        [&](auto handler) { return maker->newBinaryFunctionWithDescriptor(descriptor, {}, handler); });
    EXPECT_TRUE(asynchronous) << describe(failure).second;
    // The same descriptor was used twice, and the serializer lists a name for each creation
    // without merging them. The one pipeline has no label and is listed with an empty one.
    EXPECT_THAT(serializer->binaryFunctionNames(), ElementsAre("binary", "binary"));
    EXPECT_THAT(serializer->pipelineLabels(), ElementsAre(""));
}

// Every road from binary functions to the functions they wrap gives the relocations, and fails on a null one.
TEST_F(Compiler4, BinaryFunctionsBecomeTheirFunctionsWithRelocationsOnEveryRoad) {
    const Ref<NVX4Compiler> maker = newCompiler();
    const Ref<NVX4BinaryFunction> binary =
        maker->newBinaryFunctionWithDescriptor({.name = "binary", .functionDescriptor = named(visible)}, {}, &error);
    ASSERT_TRUE(binary) << describe(error).second;
    // Taken before any relocations are set, so that the check below looks at the same function
    // object that the binary function wrapped from the start.
    const Ref<NVXFunction> wrapped = static_cast<_NVX4BinaryFunction&>(*binary).function();

    auto caller = kernel4();
    caller.computeFunctionDescriptor = named({.name = "k", .callsFunctionPointers = true});
    // Asks for binary linking up front, since this pipeline is extended with binary functions
    // further down.
    caller.supportBinaryLinking = true;
    const auto compute = maker->newComputePipelineStateWithDescriptor(&caller, nullptr, {}, &error);
    ASSERT_TRUE(compute) << describe(error).second;
    const auto buffer = device().newBufferWithLength(16, {});
    // The pipeline already exists at this point, so the relocations can reach the wrapped function
    // through the extension that follows and not through the first creation.
    binary->setRelocations({NVXBufferRelocation{"table", buffer}});
    EXPECT_TRUE(compute->newComputePipelineStateWithBinaryFunctions({binary}, &error)) << describe(error).second;
    EXPECT_EQ(wrapped->relocations().size(), 1u);

    error = nullptr;
    // One good entry does not save the request: a null beside it fails the whole extension.
    EXPECT_FALSE(compute->newComputePipelineStateWithBinaryFunctions({binary, nullptr}, &error));
    EXPECT_EQ(describe(error), (Described{1, "Failed to allocate a new pipeline"}));
    const Pipeline render = create(*maker, render4());
    ASSERT_TRUE(render) << describe(error).second;
    error = nullptr;
    EXPECT_FALSE(
        render->newRenderPipelineStateWithBinaryFunctions({.fragmentAdditionalBinaryFunctions = {nullptr}}, &error));
    EXPECT_EQ(describe(error), (Described{1, "Failed to allocate a new pipeline"}));
    const NVX4PipelineStageDynamicLinkingDescriptor linking{.binaryLinkedFunctions = {binary, nullptr}};
    error = nullptr;
    // The same null entry has a different error here. Creating a pipeline reports a function that
    // could not be made, while extending one reports a pipeline that could not be allocated.
    EXPECT_FALSE(maker->newComputePipelineStateWithDescriptor(&caller, &linking, {}, &error));
    EXPECT_EQ(describe(error), kMissing);
}

TEST_F(Compiler4, ABinaryFunctionThatCannotBeMadeFailsWithCodeOneInBothForms) {
    const Ref<NVX4Compiler> maker = newCompiler();
    const Described internal{1, "Internal error creating binary function"};
    // The graph calls a function whose descriptor asks for a name the library lacks. The stitching
    // thus fails with the general function error, unlike the plain missing function, which gives
    // the text for binary functions.
    const Ref<NVX4FunctionDescriptor> stitched = makeRef<NVX4StitchedFunctionDescriptor>(
        NVXFunctionStitchingGraph{"w", {"absent"}}, NVX4FunctionDescriptors{named(visible, "absent")});
    const struct {
        Ref<NVX4FunctionDescriptor> function;
        Described failure;
    } cases[] = {{named(visible, "absent"), internal}, {nullptr, internal}, {stitched, kMissing}};
    for (const auto& row : cases) {
        const NVX4BinaryFunctionDescriptor descriptor{.functionDescriptor = row.function};
        EXPECT_FALSE(maker->newBinaryFunctionWithDescriptor(descriptor, {}, &error));
        EXPECT_EQ(describe(error), row.failure);
        const auto [binary, failure] = createAsynchronously<NVX4BinaryFunction>(
            [&](auto handler) { return maker->newBinaryFunctionWithDescriptor(descriptor, {}, handler); });
        EXPECT_EQ(describe(failure), row.failure);
    }
    // Three cases in two forms make six failed requests, and none of them got as far as a compile.
    EXPECT_TRUE(compiler().requests(Token::DynamicLibrary).empty());

    // From here the function can be made and the compile itself fails. The compiler's own text is
    // kept, and a timeout becomes code 4.
    compiler().failRequests(Token::DynamicLibrary, NVXCompilerError::Timeout, "late");
    EXPECT_FALSE(maker->newBinaryFunctionWithDescriptor({.functionDescriptor = named(visible)}, {}, &error));
    EXPECT_EQ(describe(error), Described(4, "late"));
}

TEST_F(Compiler4, DynamicLibrariesComeInBothForms) {
    const Ref<NVX4Compiler> maker = newCompiler();
    const auto source = device().newLibraryWithDescription({{visible}, "libvis"});
    EXPECT_TRUE(maker->newDynamicLibrary(source.get(), &error)) << describe(error).second;
    const auto [library, failure] = createAsynchronously<NVXDynamicLibrary>(
        [&](auto handler) { return maker->newDynamicLibrary(source.get(), handler); });
    EXPECT_TRUE(library) << describe(failure).second;
    const auto requests = compiler().requests(Token::DynamicLibrary);
    // The synchronous call was made first, so index 0 is its request. The second must not block
    // its caller and must carry a task.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].sync);
    EXPECT_FALSE(requests[1].sync);
    EXPECT_TRUE(requests[1].hasTask);

    // The compiler fails without any text here, so the driver has to supply a message of its own.
    compiler().failRequests(Token::DynamicLibrary, NVXCompilerError::CompilationError, std::nullopt);
    EXPECT_FALSE(maker->newDynamicLibrary(source.get(), &error));
    EXPECT_EQ(describe(error), Described(3, "Internal error during function compilation"));
}

// The handler is called before the request returns, so its results are read at once without a
// wait. Passing a null pipeline to specialize makes the request fail.
TEST_F(Compiler4, SpecializationAnswersBeforeTheTaskIsReturned) {
    const Ref<NVX4Compiler> maker = newCompiler();
    int calls = 0;
    // Both results start out non-null, with a stale error here and a real pipeline below. They can
    // end as null only if the handler was called and passed null for each.
    Ref<NVXError> told = makeRef<NVXError>("stale", 0, "");
    const auto classic = renderDescriptor();
    Pipeline made = device().newRenderPipelineStateWithDescriptor(&classic, &error);
    const auto task = maker->newRenderPipelineStateBySpecializationWithDescriptor(
        render4(), nullptr, [&](Pipeline pipeline, Ref<NVXError> failure) {
            made = std::move(pipeline);
            told = std::move(failure);
            ++calls;
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(task->status(), NVX4CompilerTaskStatus::Finished);
    EXPECT_FALSE(made || told) << "a failed specialization is told as a null pipeline alone";
    // The synchronous form does set an error for the same failure that the handler was told of by
    // a null pipeline alone.
    EXPECT_FALSE(maker->newRenderPipelineStateBySpecializationWithDescriptor(render4(), nullptr, &error));
    EXPECT_TRUE(error);
}

// Makes one labelled pipeline in each form and a third without a label, then turns signposts on
// and expects the labels to be announced for pipelines that already exist.
TEST_F(Compiler4, LabelledPipelinesAreReplayedFromBothForms) {
    Platform::settings().internalBuild = true;
    const Ref<NVX4Compiler> maker = newCompiler();
    auto first = kernel4(), second = kernel4(), unlabelled = kernel4();
    first.label = "first";
    second.label = "second";
    // The pipelines are held in locals until the end of the test, so all three are still alive
    // when the notification arrives.
    const auto kept = create(*maker, first);
    const auto [later, failure] = createAsynchronously<NVXComputePipelineState>(
        [&](auto handler) { return maker->newComputePipelineStateWithDescriptor(&second, {}, handler); });
    const auto quiet = create(*maker, unlabelled);
    ASSERT_TRUE(kept && later && quiet);

    // Recording starts after the pipelines are made, so the signposts collected below are a reply
    // to the notification and not left over from creation.
    Platform::startRecordingEvents();
    Platform::postNotification(kSignpostEnablementNotification, 1);
    std::vector<std::string> labels;
    for (const auto& signpost : Platform::takeRecordedEvents().signposts) {
        if (signpost.name == "ComputePipelineLabel") labels.push_back(signpost.values.at(0));
    }
    // The labels come in the order of creation, and the pipeline without a label adds no empty
    // entry.
    EXPECT_THAT(labels, ElementsAre("first", "second"));
}

}  // namespace
}  // namespace ZVK
