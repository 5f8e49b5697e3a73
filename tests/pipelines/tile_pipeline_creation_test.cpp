/*
 * Creates tile render pipelines on the fixture's device, synchronously or with a handler, and
 * checks the state, the error and the number of compiles that follow. A test builds a descriptor
 * with tile(), passes it to createTile() or createAsynchronously(), and looks into the result
 * through tileCoreOf() and variantOf(). The synchronous form leaves its failure in the fixture's
 * error, which failure() describes; the asynchronous one returns its handler calls as Outcomes.
 * Compiles are counted from the requests that the fixture's compiler recorded.
 */
#include "compiler/compiler_core.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_tile_variant.h"
#include "runtime/statistics.h"
#include "tests/pipelines/compute_pipeline_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

class TilePipelineCreation : public Testing::ComputePipelineFixture {
protected:
    using TilePipeline = Ref<NVXRenderPipelineState>;
    // The arguments of one handler call, kept so that a test can check them after the handler has
    // returned.
    struct Outcome {
        TilePipeline pipeline;
        Ref<NVXRenderPipelineReflection> reflection;
        Ref<NVXError> error;
    };

    NVXTileRenderPipelineDescriptor tile(NVXFunctionDescription description = {.name = "t"}) {
        NVXTileRenderPipelineDescriptor descriptor;
        descriptor.tileFunction = function(std::move(description));
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }
    // Failures go to the fixture's error, where a later failure replaces them, so a test reads
    // failure() before it creates the next pipeline.
    TilePipeline createTile(const NVXTileRenderPipelineDescriptor* descriptor, Option options = Option::None,
                            Ref<NVXRenderPipelineReflection>* reflection = nullptr) {
        return device().newRenderPipelineStateWithTileDescriptor(descriptor, options, reflection, &error);
    }
    // Every call of the handler.
    std::vector<Outcome> createAsynchronously(const NVXTileRenderPipelineDescriptor* descriptor,
                                              Option options = Option::None) {
        std::vector<Outcome> calls;
        device().newRenderPipelineStateWithTileDescriptor(
            descriptor, options,
            [&](TilePipeline pipeline, Ref<NVXRenderPipelineReflection> reflection, Ref<NVXError> e) {
                calls.push_back({pipeline, reflection, e});
            });
        // The handler refers to the local list, so it has to run before this method returns.
        // Callers read the list at once and rely on the release to bring the answer.
        releaseCompiler();
        return calls;
    }

    static const RenderPipeline& tileCoreOf(const TilePipeline& pipeline) {
        return ZVKW9XFamilyRenderPipeline::implOf(*pipeline);
    }
    static const TileProgramVariant& variantOf(const TilePipeline& pipeline) {
        return *tileCoreOf(pipeline).tile_variant;
    }
    // Where the tile function's first call goes.
    static uint32_t calleeOf(const TilePipeline& pipeline) {
        // The first relocation gives the offset of a 32-bit word in the variant's code, and that
        // word is a slot number in the stage's table. Entries are 4 bytes wide, so slot 3 is read
        // at byte 12. The pipeline must have been linked: without a relocation at(0) throws, and
        // without a link there is no table to read.
        const TileProgramVariant& variant = variantOf(pipeline);
        const int32_t site = variant.linkInfo().internal_relocations.at(0).offset;
        const auto slot = loadUnaligned<uint32_t>(variant.code().cpuAddress + site);
        const auto& got = tileCoreOf(pipeline).runtimeState(RenderStage::Tile).got;
        return loadUnaligned<uint32_t>(got->cpuAddress() + 4 * slot);
    }
    // Only requests with the Tile token count, so compiling a binary function for linking does not
    // change the number.
    static size_t tileCompiles() { return compiler().requests(_ZVCStreamToken::Tile).size(); }
    static std::vector<std::string> strings(const NVXValue& array) {
        std::vector<std::string> texts;
        // Each item must hold a string, since the optional text is dereferenced unchecked.
        for (const NVXValue& item : array.asArray()->items) texts.push_back(*item.asString());
        return texts;
    }
};

TEST_F(TilePipelineCreation, AnswersTheTileFunctionsLimitsAndCompilesOnce) {
    const auto descriptor = tile({.name = "t", .registerCount = 64, .imageblockSampleLength = 24});
    const auto pipeline = createTile(&descriptor);
    ASSERT_TRUE(pipeline) << failure().second;
    EXPECT_FALSE(error);
    EXPECT_NE(dynamic_cast<const ZVKW9XFamilyTileRenderPipeline*>(pipeline.get()), nullptr);
    EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 832u);
    // The expected value is read from the variant's pass state, not written as the 24 asked for
    // above, so this checks that the pipeline passes the value on.
    EXPECT_EQ(pipeline->imageblockSampleLength(), variantOf(pipeline).stateLoad().pass.imageblockSampleLength);
    EXPECT_TRUE(variantOf(pipeline).isFinalized());
    // Nothing asks for a link, so the stage has no table.
    EXPECT_FALSE(tileCoreOf(pipeline).runtimeState(RenderStage::Tile).got);
    EXPECT_TRUE(pipeline->newTileShaderDebugInfo());
    EXPECT_FALSE(pipeline->newFragmentShaderDebugInfo());

    // An equal descriptor must lead to the same variant object, not just to an equal one, and the
    // count of 1 covers both creations.
    const auto second = createTile(&descriptor);
    EXPECT_EQ(tileCoreOf(second).tile_variant, tileCoreOf(pipeline).tile_variant);
    EXPECT_EQ(tileCompiles(), 1u);
}

// A function compiled for linking holds its dynamic library: the pipeline keeps the program object of its variant.
TEST_F(TilePipelineCreation, KeepsTheVariantOfAFunctionCompiledForLinking) {
    // Replaces the plain function from tile() with one compiled to binary. The descriptor is gone
    // when the lambda returns, so the pipeline has to hold what it still needs itself.
    const auto pipelineOf = [&](uint32_t registers) {
        NVXTileRenderPipelineDescriptor descriptor = tile();
        descriptor.tileFunction =
            function({.name = "t", .registerCount = registers}, NVXFunctionDescriptor::kCompileToBinary);
        EXPECT_TRUE(descriptor.tileFunction);
        return createTile(&descriptor);
    };
    // Both functions are named t and differ in their register count, so a variant looked up by
    // name alone would be shared and fail the comparison below. The first pipeline is examined
    // only after the second exists, which shows that the later one did not displace its variant.
    const auto first = pipelineOf(64), second = pipelineOf(16);
    ASSERT_TRUE(first && second) << failure().second;
    EXPECT_NE(tileCoreOf(first).tile_variant, tileCoreOf(second).tile_variant);
    EXPECT_EQ(first->maxTotalThreadsPerThreadgroup(), 832u);
    EXPECT_TRUE(variantOf(first).isFinalized());
}

TEST_F(TilePipelineCreation, RejectsBadDescriptorsInBothForms) {
    // Neither a missing descriptor nor a missing place for the error may crash the call; it just
    // returns no pipeline.
    EXPECT_FALSE(device().newRenderPipelineStateWithTileDescriptor(nullptr, Option::None, nullptr, nullptr));
    EXPECT_FALSE(createTile(nullptr));
    EXPECT_THAT(failure(), Pair(2, "pipeline descriptor is nil"));
    EXPECT_EQ(error->domain(), "ZVKNuvraW9X");

    const NVXTileRenderPipelineDescriptor empty;
    Ref<NVXError> invalid;
    // Validation supplies the expected text, so the test holds even if the wording changes. The
    // handler must still be called once, with that text under code 2.
    ASSERT_FALSE(empty.validateWithDevice(&device(), &invalid));
    const auto calls = createAsynchronously(&empty);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].pipeline);
    EXPECT_THAT(describe(calls[0].error), Pair(2, invalid->localizedDescription()));
    // The bad descriptor is turned down before a request reaches the compiler.
    EXPECT_EQ(tileCompiles(), 0u);
}

TEST_F(TilePipelineCreation, AnAsynchronousRequestCallsItsHandlerOnceAfterTheCompile) {
    // The compiler has to be held before the request is made; otherwise the handler could run
    // early and the check for an empty list would depend on timing.
    holdCompiler();
    std::vector<Outcome> calls;
    {
        // The descriptor lives only in this block and is destroyed while the compile is still
        // held, so the request must keep whatever it needs from it.
        const auto descriptor = tile();
        device().newRenderPipelineStateWithTileDescriptor(
            &descriptor, Option::None,
            [&](TilePipeline pipeline, Ref<NVXRenderPipelineReflection> reflection, Ref<NVXError> e) {
                calls.push_back({pipeline, reflection, e});
            });
    }
    EXPECT_TRUE(calls.empty());
    releaseCompiler();
    ASSERT_EQ(calls.size(), 1u);
    // No reflection was asked for with Option::None, so the handler gets none even on success.
    EXPECT_TRUE(calls[0].pipeline && !calls[0].error && !calls[0].reflection);
}

TEST_F(TilePipelineCreation, MapsCompilerErrors) {
    // Pairs a compiler code with the code the pipeline's error must carry: compiler code 7, for
    // example, has to arrive as 5. The message passes through unchanged.
    for (const auto& [compilerCode, code] : {std::pair{1, 2}, {2, 3}, {3, 4}, {7, 5}}) {
        SCOPED_TRACE(compilerCode);
        // The function is made anew in each round. A failure is kept for the function it belongs
        // to, as the end of the loop shows, so reusing one would bring back the code of the round
        // before.
        const auto descriptor = tile();
        // Starting the log again lets the count at the end of the round cover this round alone.
        compiler().startLog();
        compiler().failRequests(_ZVCStreamToken::Tile, NVXCompilerError(compilerCode), "broken");
        const auto calls = createAsynchronously(&descriptor);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].pipeline || calls[0].reflection);
        EXPECT_THAT(describe(calls[0].error), Pair(code, "broken"));

        // With the failure lifted, a new compile would succeed. Getting the same error again, with
        // the count still at 1, shows that the synchronous request was answered from the kept
        // failure.
        compiler().intercept(nullptr);
        EXPECT_FALSE(createTile(&descriptor));
        EXPECT_THAT(failure(), Pair(code, "broken"));
        EXPECT_EQ(tileCompiles(), 1u);
    }
}

TEST_F(TilePipelineCreation, LinksTheTileFunctionWithItsLibrariesAndBinaryFunctions) {
    const auto exported = library({.name = "f"});
    // The function reaches others in two ways: it imports f by name from a preloaded library, and
    // it calls function pointers, which is what the linked functions serve.
    auto descriptor = tile({.name = "t", .imports = {"f"}, .callsFunctionPointers = true});
    descriptor.preloadedLibraries = {exported};
    const auto binary = binaryFunction({.name = "b"});
    descriptor.linkedFunctions = {.binaryFunctions = {binary, visibleFunction("v")}};
    const auto pipeline = createTile(&descriptor);
    ASSERT_TRUE(pipeline) << failure().second;
    // The table holds 32-bit entries, so the library's address is narrowed to the same width
    // before the two are compared.
    EXPECT_EQ(calleeOf(pipeline), uint32_t(ZVKW9XFamilyDynamicLibrary::implOf(*exported)->addressOfFunction("f")));
    // The visible function was not compiled apart, so only the binary one has a library to link.
    EXPECT_EQ(tileCoreOf(pipeline).linked[RenderStage::Tile].dylib_resources.size(), 2u);
    EXPECT_TRUE(pipeline->tileFunctionHandleWithFunction(binary.get()));

    // The assignment replaces the whole descriptor, preloaded libraries included, so the import
    // has nowhere to be found. The error must name the missing symbol.
    EXPECT_FALSE(createTile(&(descriptor = tile({.name = "u", .imports = {"nowhere"}}))));
    EXPECT_THAT(failure(), Pair(2, HasSubstr("nowhere")));
}

TEST_F(TilePipelineCreation, ReportsOnlyWhenOptionsAskForIt) {
    const auto descriptor = tile({.name = "t", .buffers = {{0}, {.index = 2, .written = true}}});
    Ref<NVXRenderPipelineReflection> reflection;
    // A place for the reflection is passed here, yet it must stay null: the options decide, not
    // the pointer.
    ASSERT_TRUE(createTile(&descriptor, Option::None, &reflection));
    EXPECT_FALSE(reflection);

    NVXSetCompilePerformanceStatisticsEnabled(true);
    // This is a different function from the one above, so its compile takes place with statistics
    // already enabled.
    const auto other = tile({.name = "s", .buffers = {{0}, {.index = 2, .written = true}}});
    const auto pipeline = createTile(&other, Option::PerformanceStatistics, &reflection);
    ASSERT_TRUE(reflection && reflection->tile.data);
    // Asking for performance statistics alone yields a reflection with four options set, so code
    // that reads these options cannot expect just the ones it passed.
    EXPECT_EQ(reflection->options, Option::PerformanceStatistics | Option::CompileTimeStatistics | Option::BindingInfo |
                                       Option::BufferTypeInfo);
    EXPECT_EQ(reflection->flags, 0u);
    EXPECT_EQ(reflection->tileFunctionType, NVXFunctionType::Kernel);
    EXPECT_TRUE(reflection->tile.dynamicLibraries.empty());
    const NVXDictionary& stage = *reflection->performanceStatistics;
    // There is one entry per buffer index up to the highest one used. Index 1 is not declared and
    // shows as unused, while index 2, the written one, is promoted.
    EXPECT_THAT(strings(stage.get("TileBufferPrefetch")), ElementsAre("not promoted", "unused", "promoted"));
    EXPECT_TRUE(stage.get(NVXPipelinePerformanceKeyCompileTimeStatistics).asDictionary());
    EXPECT_EQ(static_cast<const ZVKW9XFamilyRenderPipeline&>(*pipeline).reflectionData(RenderStage::Tile),
              reflection->tile.data);

    // Tile figures are filed with those of compute pipelines; only a synchronous request has a total.
    const auto third = tile({.name = "r"});
    // The returned calls are ignored; this request is made for the figures it files, which are
    // complete once the helper returns.
    createAsynchronously(&third, Option::BindingInfo);
    const auto filed = NVXTakeCompilePerformanceStatistics();
    const auto& pipelines = filed->get(NVXCompileTimeStatisticsKeyPipelinesCompute).asArray()->items;
    // The two are s and r. The first pipeline of this test was created before statistics were
    // enabled and is not among them.
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_FALSE(pipelines[0].asDictionary()->get(NVXCompileTimeStatisticsKeyPipelineTotal).isNil());
    EXPECT_TRUE(pipelines[1].asDictionary()->get(NVXCompileTimeStatisticsKeyPipelineTotal).isNil());
}

TEST_F(TilePipelineCreation, GivesToolsConstantSamplersAndInstrumentationWhenAsked) {
    using namespace Platform::CompilerCore;
    // Starts from a well-formed reply and changes only the memory ranges. The starts 5 and 6 come
    // back below as the sampler bitmasks; the lengths 70 and 80 do not appear there.
    Reply edited = compileFunction({.name = "t"}, KeyData::blank(_ZVCStreamToken::Tile));
    edit(edited.link.function).memoryRangeStarts = {5, 6};
    edit(edited.link.function).memoryRangeLengths = {70, 80};
    const auto debugData = makeRef<NVXData>("debug", 5);
    // The edited binary is written once and captured by value, so the handler does not depend on
    // the reply object. Debug data is attached to each answer, whether or not the request asked
    // for it.
    compiler().intercept(
        [debugData, binary = edited.write()](const Platform::CompilerRequest&, NVXBinaryRequestReply& reply) {
            reply.binary = binary;
            reply.debugInstrumentationData = debugData;
        });

    Ref<NVXRenderPipelineReflection> reflection;
    const auto descriptor = tile();
    // The reply carries debug data and sampler ranges here too, but without the matching options
    // neither may reach the caller.
    EXPECT_FALSE(
        createTile(&descriptor, Option::BindingInfo, &reflection)->debugInstrumentationData(NVXRenderStages::Tile));
    EXPECT_TRUE(reflection->constantSamplerBitmasks.empty());

    const auto pipeline = createTile(&descriptor, Option::ConstantSamplerInfo | Option::ShaderValidation, &reflection);
    ASSERT_TRUE(pipeline) << failure().second;
    EXPECT_EQ(pipeline->debugInstrumentationData(NVXRenderStages::Tile)->data, debugData);
    EXPECT_THAT(reflection->constantSamplerBitmasks, ElementsAre(5, 6));
}

TEST_F(TilePipelineCreation, ADerivedTilePipelineAddsFunctionsWithoutCompiling) {
    auto descriptor = tile({.name = "t", .callsFunctionPointers = true});
    // The base has to opt in before functions can be added to it later.
    descriptor.supportAddingBinaryFunctions = true;
    auto base = createTile(&descriptor);
    ASSERT_TRUE(base) << failure().second;
    const auto a = binaryFunction({.name = "a", .registerCount = 40});

    // An empty list is valid and still makes a pipeline of the tile class, on the same variant.
    const auto same = base->newTileRenderPipelineStateWithAdditionalBinaryFunctions({}, &error);
    ASSERT_TRUE(same) << failure().second;
    EXPECT_NE(dynamic_cast<const ZVKW9XFamilyTileRenderPipeline*>(same.get()), nullptr);
    EXPECT_EQ(tileCoreOf(same).tile_variant, tileCoreOf(base).tile_variant);

    auto child = base->newTileRenderPipelineStateWithAdditionalBinaryFunctions({a}, &error);
    ASSERT_TRUE(child) << failure().second;
    EXPECT_NE(dynamic_cast<const ZVKW9XFamilyTileRenderPipeline*>(child.get()), nullptr);
    // Adding functions makes a new pipeline and leaves the one it came from as it was.
    EXPECT_FALSE(base->tileFunctionHandleWithFunction(a.get()));
    // The last generation adds nothing itself, so the handle for a that it returns below can only
    // be inherited from child.
    const auto grandchild = child->newTileRenderPipelineStateWithAdditionalBinaryFunctions({}, &error);
    EXPECT_EQ(tileCompiles(), 1u);

    // The first pipeline's program keeps the shared variant alive.
    base = child = nullptr;
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(grandchild->tileFunctionHandleWithFunction(a.get()));
    // The limit stays that of the tile variant; adding a, with its 40 registers, does not alter
    // it.
    EXPECT_EQ(grandchild->maxTotalThreadsPerThreadgroup(),
              variantOf(grandchild).function().maxTotalThreadsPerThreadgroup);
    EXPECT_TRUE(grandchild->newTileShaderDebugInfo());

    // A visible function that was not compiled to binary cannot be added, and the call fails with
    // code 1 instead of compiling it.
    EXPECT_FALSE(grandchild->newTileRenderPipelineStateWithAdditionalBinaryFunctions({visibleFunction("v")}, &error));
    EXPECT_THAT(failure(), Pair(1, "Failed to allocate a new pipeline"));
}

}  // namespace
}  // namespace ZVK
