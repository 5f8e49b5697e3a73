/*
 * Checks how a device caches its built-in programs and pipelines by reading the log of compile
 * requests that the fixture's compiler keeps. A test looks up a key in DriverPipelines or
 * DriverPrograms, then compares the requests logged for a token: a repeated lookup must add none.
 * The expected lists follow the order of first lookups, so reordering calls in a test changes
 * them. Replies are prepared with answerRequests() or failRequests(), which has to happen before
 * the first lookup of a key, since a cached result is not compiled again.
 */
#include "pipelines/zvka_driver_pipelines.h"

#include <algorithm>
#include <thread>

#include "base/settings.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_device_state_loader.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_vertex_variant.h"
#include "testing/death_tests.h"
#include "tests/programs/stage_fixture.h"

namespace {

using namespace ZVK;
using namespace Testing;
using testing::ElementsAre;
using Token = _ZVCStreamToken;

class DriverCaches : public StageFixture {
protected:
    // The log starts after the fixture's own setup, so the requests that a test reads are its own.
    void SetUp() override {
        StageFixture::SetUp();
        compiler().startLog();
    }

    DriverPipelines& pipelines() { return core().driverPipelines(); }
    DriverPrograms& programs() { return core().driverPrograms(); }

    // The first state word of each request so far.
    static std::vector<uint32_t> compiledWords(Token token) {
        // State begins at word 2, after the two that head a key. A key without state, like those
        // in EachKernelComesFromItsOwnToken, has just those two, and at() would throw for it.
        std::vector<uint32_t> words;
        for (const auto& request : compiler().requests(token)) words.push_back(request.keyWords.at(2));
        return words;
    }

    // The mask is stored from bit 1 of the sixth word, so a mask of 3 is written as 6. The second
    // word is a parameter because lookups must ignore it.
    static StatelessPSODynamicLibraryKey statelessKey(uint32_t secondWord, uint32_t colorMask) {
        return {.state = {{0, secondWord, 4 << 5 | 3, 0, 0, colorMask << 1}}};
    }
};

using DriverCachesDeathTest = DriverCaches;

TEST_F(DriverCaches, EachDeviceCompilesItsProgramsOnceInItsDeferredSetup) {
    const Ref<NVXDevice> first(&device());
    for (Device* device : {&Device::of(*first), &Device::of(*createDevice())}) {
        // Starting the log again drops the first device's requests, so the second is judged by its
        // own list.
        compiler().startLog();
        device->setupDeferred();
        // The second call must find everything made; anything compiled twice would lengthen the
        // list of tokens.
        device->setupDeferred();

        std::vector<int> tokens;
        for (const auto& request : compiler().requests()) {
            EXPECT_TRUE(request.sync && request.hasPipelineCache);
            tokens.push_back(int(request.token()));
        }
        EXPECT_THAT(tokens, ElementsAre(29, 50, 28, 40, 94));
        EXPECT_EQ(device->stateLoader().passthroughVertexVariant().identity().name, "driver-passthrough-vertex");
        EXPECT_EQ(&device->stateLoader().dummyFeedbackVariant().device(), device);
        EXPECT_EQ(device->clearVisibilityVariant().layout().variantType, ProgramVariantType::ClearVisibility);
        // Neither is made by default: the divide table needs a kernel that divides integers and
        // the library needs a preset, as the next two tests show.
        EXPECT_EQ(device->fastIntegerDivideBuffer(), nullptr);
        EXPECT_FALSE(device->fragmentSyncLibrary());
    }
}

TEST_F(DriverCaches, TheDivideTableIsMadeWhenTheOptimizationKernelAsksForIt) {
    // The prepared answer is a kernel that divides integers. It must be in place before the setup,
    // which compiles this program and decides about the table from the reply.
    compiler().answerRequests(Token::ThreadgroupSizeOptimization,
                              compile(Token::Compute, {.name = "divides", .dividesIntegers = true}).write());
    core().setupDeferred();
    EXPECT_NE(core().fastIntegerDivideBuffer(), nullptr);
}

TEST_F(DriverCaches, TheTranslatorPresetGetsTheFragmentSyncLibrary) {
    // Set before the deferred setup, which is where the library is made; without the preset the
    // first test finds none.
    Platform::setEnvironmentVariable("ZVC_RTV", "overlap-translator");
    core().setupDeferred();
    const DynamicLibraryUse& library = core().fragmentSyncLibrary();
    ASSERT_TRUE(library);
    EXPECT_EQ(library->functionId(), 0x0BADF00Du);

    const BufferView text = library->moduleInfo().sections.text;
    // The text is 4096 records of 6 bytes, 24576 in all, followed by 6 closing bytes.
    ASSERT_GE(text.size, 24582u);
    const std::pair<size_t, uint32_t> records[] = {{0, 0xC00048}, {1023, 0xC3FF48}, {1025, 0x148},
                                                   {2048, 0x58},  {3071, 0x3FF58},  {4095, 0x3FF58}};
    // Records are not aligned: number 1025 starts at byte 6150, which is no multiple of 4, hence
    // the unaligned loads of its 32-bit and 16-bit parts.
    for (const auto& [index, word] : records) {
        EXPECT_EQ(loadUnaligned<uint32_t>(text.cpuAddress + 6 * index), word);
        EXPECT_EQ(loadUnaligned<uint16_t>(text.cpuAddress + 6 * index + 4), 0x0204);
    }
    EXPECT_THAT(std::span(text.cpuAddress + 24576, 6), ElementsAre(4, 2, 0, 0, 0, 0));
}

TEST_F(DriverCaches, ThreadsShareOneCompileOfAPipeline) {
    DriverPipelines& cache = pipelines();
    std::array<const ComputePipeline*, 6> found{};
    {
        // The threads join when this scope ends, so every result is written before it is read
        // below.
        std::vector<std::jthread> threads;
        for (auto& pipeline : found) {
            // The capture refers to the array element itself, not to the loop's variable, so each
            // thread writes its own slot even after the loop has moved on.
            threads.emplace_back([&] {
                pipeline = &cache.findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::SparseMipTail));
            });
        }
    }
    EXPECT_THAT(found, testing::Each(found[0]));
    // Six lookups raced, yet one request was logged: the threads that came later waited for the
    // first compile and took its result.
    EXPECT_THAT(compiledWords(Token::UberBlit), ElementsAre(5));
    EXPECT_TRUE(found[0]->getComputeVariant().isFinalized());
    EXPECT_EQ(found[0]->maxTotalThreadsPerThreadgroup(), 1024u);

    cache.findOrCreateTensorBlitPipeline(TensorBlitProgramKey(16));
    EXPECT_TRUE(compiler().requests(Token::UberBlit).at(0).hasPipelineCache);
    // The two kinds of blit differ here: the uber blit is compiled with the pipeline cache, the
    // tensor blit without it.
    EXPECT_FALSE(compiler().requests(Token::TensorBlit).at(0).hasPipelineCache);
}

TEST_F(DriverCaches, OnlyUberBlitsTakeTheirImageBlockAndThreadgroupOptimization) {
    // Every token below gets this same reply, so a difference in the values comes from how each
    // kind of pipeline reads it.
    Reply reply = bareReply();
    edit(reply.architecture.stage).imageblockBytes = 24;
    edit(reply.architecture.stage).optimizesThreadgroupSize = true;
    // The reply is written out when this is called, so a later edit reaches only the tokens
    // answered after it.
    const auto answer = [&](Token token) { compiler().answerRequests(token, reply.write()); };
    const auto valuesOf = [](const ComputePipeline& pipeline) {
        const KernelInfo& kernel = pipeline.getComputeVariant().kernel();
        return std::pair(kernel.imageblockBytes, kernel.allowsThreadgroupSizeOptimization);
    };
    DriverPipelines& cache = pipelines();
    answer(Token::UberBlit);
    EXPECT_EQ(valuesOf(cache.findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::ToBuffer))),
              std::pair(24u, true));
    answer(Token::TensorBlit);
    EXPECT_EQ(valuesOf(cache.findOrCreateTensorBlitPipeline(TensorBlitProgramKey(3))), std::pair(0u, false));
    answer(Token::BlitFastClear);
    EXPECT_EQ(valuesOf(cache.findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey(4))), std::pair(0u, false));
    answer(Token::BVHBuilder);
    EXPECT_EQ(valuesOf(cache.findOrCreateBVHBuilderPipeline(BVHBuilderProgramKey::forKernel(101, false))),
              std::pair(0u, false));
    answer(Token::ThreadgroupSizeOptimization);
    EXPECT_EQ(valuesOf(cache.kernel(DriverKernel::ThreadgroupSizeOptimization)), std::pair(0u, false));

    // A reply with a secondary metadata record describes another function in that table.
    edit(reply.auxiliaryBackend.emplace().shader);
    // Another kind than before is needed, because the pipeline for ToBuffer is cached and would
    // never see the edited reply.
    answer(Token::UberBlit);
    EXPECT_EQ(valuesOf(cache.findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::BufferToTexture))),
              std::pair(0u, false));
}

TEST_F(DriverCaches, KeysThatShareASlotShareAPipeline) {
    // Ten words lead to eight compiles. 4 << 3 | 4 is 36 and finds the pipeline just made for 4,
    // and the final 0 also finds one that exists. The expected list keeps the order of first use,
    // with 3 << 3 = 24 last.
    for (uint32_t word : {4u, 4u << 3 | 4, 1u << 3, 2u << 3, 4u << 3, 5u << 3, 8u << 3, 16u << 3, 3u << 3, 0u}) {
        pipelines().findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey(word));
    }
    EXPECT_THAT(compiledWords(Token::BlitFastClear), ElementsAre(4, 8, 16, 32, 40, 64, 128, 24));

    // The second form sets the top bit of the word: kernel 102 is 0x66, so its second form is
    // 0x80000066. Kernels 101, 121 and 182 have no second form, so both lookups give one pipeline
    // and one compile.
    for (uint32_t kernel : {101, 102, 120, 121, 182}) {
        for (bool variant : {false, true}) {
            pipelines().findOrCreateBVHBuilderPipeline(BVHBuilderProgramKey::forKernel(kernel, variant));
        }
    }
    EXPECT_THAT(compiledWords(Token::BVHBuilder), ElementsAre(101, 102, 0x80000066, 120, 0x80000078, 121, 182));

    // Both come precompiled, and are waited for.
    for (Token token : {Token::BlitFastClear, Token::BVHBuilder}) {
        for (const auto& request : compiler().requests(token)) {
            EXPECT_TRUE(request.sync && request.hasPipelineCache);
            EXPECT_EQ(request.archiveCount, 0u);
        }
    }
}

// The builder's kernels derive from the device's GPU: each device compiles and keeps its own, once, with the second
// form only for the kernels that have one.
TEST_F(DriverCaches, EachDeviceKeepsItsOwnBuilderKernels) {
    // pipelines() is looked up on each call, so after createDevice() the same lambda asks the new
    // device.
    const auto kernel = [&](uint32_t index, bool variant) -> const ComputePipeline* {
        return &pipelines().findOrCreateBVHBuilderPipeline(BVHBuilderProgramKey::forKernel(index, variant));
    };
    // Keeps the first device and its pipelines alive, so that a pipeline of the second cannot
    // reuse an address and spoil the comparisons.
    const Ref<NVXDevice> first(&device());
    const ComputePipeline* const firstSecondForm = kernel(116, true);
    EXPECT_EQ(kernel(116, true), firstSecondForm);
    EXPECT_NE(kernel(116, false), firstSecondForm);
    EXPECT_EQ(kernel(96, true), kernel(96, false));
    ASSERT_TRUE(createDevice());
    EXPECT_NE(kernel(116, true), firstSecondForm);
    EXPECT_EQ(kernel(116, true), kernel(116, true));
    // In order: second form, plain form, then 96 once for both its requests, and finally the
    // second device's own compile of the second form. 0x74 is 116.
    EXPECT_THAT(compiledWords(Token::BVHBuilder), ElementsAre(0x80000074, 116, 96, 0x80000074));
}

TEST_F(DriverCaches, EachKernelComesFromItsOwnToken) {
    const std::pair<DriverKernel, int> rows[] = {
        {DriverKernel::ProgressMarker, 41}, {DriverKernel::IndirectRange, 22},      {DriverKernel::IndirectPatch, 23},
        {DriverKernel::GeometrySetup, 54},  {DriverKernel::GeometryPostObject, 55}, {DriverKernel::GeometryPreMesh, 56},
    };
    for (const auto& [kernel, token] : rows) {
        // Both sides look the kernel up, so the single request checked next covers two lookups.
        EXPECT_EQ(&pipelines().kernel(kernel), &pipelines().kernel(kernel));
        ASSERT_EQ(compiler().requests(Token(token)).size(), 1u);
        // These kernels have no variations, so the key is two words long and differs in the token
        // alone: 0x129 for token 41.
        EXPECT_THAT(compiler().requests(Token(token))[0].keyWords, ElementsAre(0x100 + token, 96));
    }
}

TEST_F(DriverCaches, VertexPipelinesRasteriseNothing) {
    const std::pair<DriverVertexFunction, int> rows[] = {{DriverVertexFunction::IndirectPatchUp, 20},
                                                         {DriverVertexFunction::IndirectRange, 21},
                                                         {DriverVertexFunction::VariableRatePatch, 94}};
    for (const auto& [function, token] : rows) {
        Reply reply = bareReply();
        // Asking for spill memory in the reply shows that its metadata reaches the pipeline's
        // vertex parameters.
        edit(reply.backend.shader).spillBytes = 64;
        compiler().answerRequests(Token(token), reply.write());

        const RenderPipeline& pipeline = pipelines().vertexPipeline(function);
        EXPECT_EQ(&pipelines().vertexPipeline(function), &pipeline);
        EXPECT_EQ(compiler().requests(Token(token)).size(), 1u);
        EXPECT_TRUE(pipeline.vertex_variant->isFinalized());
        EXPECT_TRUE(pipeline.vertex_spill_params.has_spill);
        EXPECT_FALSE(pipeline.rasterization_enabled);
    }
}

// The two programs that prepare indirect render commands derive from the device's GPU and serve one API generation:
// each device keeps a pair per generation, compiled once each.
TEST_F(DriverCaches, EachDeviceKeepsAPairOfIndirectRenderPipelinesPerGeneration) {
    using Generation = DriverPipelines::Generation;
    const auto pipeline = [&](DriverVertexFunction function, Generation generation) {
        return &pipelines().vertexPipeline(function, generation);
    };
    const Ref<NVXDevice> first(&device());
    // Declared outside the loop so that the second device lives until the last comparison of
    // pipeline addresses.
    Ref<NVXDevice> second;
    std::vector<const RenderPipeline*> seen;
    for (int deviceIndex = 0; deviceIndex < 2; ++deviceIndex) {
        SCOPED_TRACE(deviceIndex);
        for (const DriverVertexFunction function :
             {DriverVertexFunction::IndirectPatchUp, DriverVertexFunction::IndirectRange})
            for (const Generation generation : {Generation::Classic, Generation::Next}) {
                const RenderPipeline* made = pipeline(function, generation);
                EXPECT_EQ(pipeline(function, generation), made);
                // Counted before the push, so each pipeline is compared with all earlier ones. Two
                // devices, two functions and two generations must give eight different pipelines.
                EXPECT_EQ(std::count(seen.begin(), seen.end(), made), 0);
                seen.push_back(made);
            }
        // The second device is made only after the first has had its whole round, because lookups
        // go to the newest device from then on.
        if (deviceIndex == 0) {
            second = createDevice();
            ASSERT_TRUE(second);
        }
    }
    // Four for each token: two devices times two generations. The repeated lookups add none.
    EXPECT_EQ(compiler().requests(Token::IndirectRenderPatchUp).size(), 4u);
    EXPECT_EQ(compiler().requests(Token::IndirectRenderRange).size(), 4u);
}

TEST_F(DriverCaches, EachKeyGetsItsKindOfVariantOnce) {
    // Looks each key up twice and requires the same variant both times before it returns the type.
    const auto typeOf = [&](const auto& key) {
        const auto& variant = programs().findOrCreateBlitProgramVariant(key);
        EXPECT_EQ(&programs().findOrCreateBlitProgramVariant(key), &variant);
        return uint32_t(variant.layout().variantType);
    };
    EXPECT_EQ(typeOf(BlitVertexProgramKey(4)), 13u);
    EXPECT_EQ(typeOf(BlitFragmentProgramKey()), 14u);
    EXPECT_EQ(typeOf(BlitComputeProgramKey()), 15u);
    EXPECT_EQ(typeOf(BlitSparseProgramKey(4)), 15u);
    EXPECT_EQ(typeOf(BlitFastClearProgramKey(4)), 15u);
    EXPECT_EQ(typeOf(BlitVertexFastClearProgramKey(6)), 16u);

    // 8 adds no request because it shares the variant made for 0; a bit that does not matter to
    // the program must not cause another compile.
    for (uint32_t word : {0, 8, 1}) {
        const auto& variant = programs().findOrCreateTileDispatchVertexProgram(TileDispatchVertexProgramKey(word));
        EXPECT_EQ(variant.layout().variantType, ProgramVariantType::TileDispatchVertex);
    }
    EXPECT_THAT(compiledWords(Token::TileDispatchVertex), ElementsAre(0, 1));

    // Nine comparison values come down to six programs, so several values must map to one key
    // before the lookup.
    for (uint32_t function = 0; function < 9; ++function) {
        const auto key = ComputeControlFlowPredicateProgramKey::forComparison(function);
        EXPECT_TRUE(programs().findOrCreateComputeControlFlowPredicateProgram(key).isFinalized());
    }
    EXPECT_THAT(compiledWords(Token::ControlFlowPredicate), ElementsAre(0, 4, 5, 2, 1, 3));
    // Compiled at once, from the key alone.
    for (const auto& request : compiler().requests(Token::ControlFlowPredicate)) {
        EXPECT_TRUE(request.sync);
        EXPECT_FALSE(request.hasPipelineCache);
        EXPECT_EQ(request.archiveCount, 0u);
    }
}

TEST_F(DriverCaches, StatelessLibrariesIgnoreTheSecondWordOfTheirKey) {
    const auto first = programs().getStatelessPSODynamicLibrary(statelessKey(0, 3));
    EXPECT_EQ(first.outputMask, 3u);
    // 9 in the second word, in place of 0, must still find the library made above.
    EXPECT_EQ(programs().getStatelessPSODynamicLibrary(statelessKey(9, 3)).library, first.library);

    // Prepared after the first library was compiled, so it affects just the next key. A bare reply
    // names no targets, and both masks then cover all four bits, 15, whatever mask the key held.
    compiler().answerRequests(Token::StatelessLibrary, bareReply().write());
    const auto withoutTargets = programs().getStatelessPSODynamicLibrary(statelessKey(0, 1));
    EXPECT_NE(withoutTargets.library, first.library);
    EXPECT_EQ(withoutTargets.inputMask, 15u);
    EXPECT_EQ(withoutTargets.outputMask, 15u);
}

TEST_F(DriverCaches, OnlyOlderApplicationsGetAfterFragmentBarriers) {
    Platform::settings().minimumRelease = Platform::packedVersion(2022, 2, 28);
    EXPECT_TRUE(Device::isAfterFragmentMemoryBarrierSupported());
}

// Suites whose names end in DeathTest are run before the others by GoogleTest, ahead of tests that
// start threads. Each death happens in a child process, so the caches here stay empty and one test
// can go through many failures.
TEST_F(DriverCachesDeathTest, AProgramThatDoesNotCompileEndsTheProcess) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const auto fail = [&](Token token) { compiler().failRequests(token, NVXCompilerError::Timeout, "too slow"); };
    core();
    fail(Token::DummyFeedback);
    // In these patterns a plain dot matches any one character around the error's name, and the
    // escaped one a real full stop.
    EXPECT_DEATH(core().setupDeferred(), "too slow .NVXCompilerErrorTimeout.\\. 32010000");
    fail(Token::ProgressMarker);
    EXPECT_DEATH(pipelines().kernel(DriverKernel::ProgressMarker), "too slow .NVXCompilerErrorTimeout.\\. 29010000");
    fail(Token::GeometrySetup);
    EXPECT_DEATH(pipelines().kernel(DriverKernel::GeometrySetup), "getSetupKernelVariant_block_invoke_2.*too slow");
    fail(Token::UberBlit);
    // Here the line must end right after the compiler's text, with no error name or key behind it;
    // the same holds for the fast clear and builder pipelines below.
    EXPECT_DEATH(pipelines().findOrCreateUberBlitPipeline({}), "too slow\n");
    fail(Token::BlitFastClear);
    EXPECT_DEATH(pipelines().findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey(4 << 3 | 2)), "too slow\n");
    fail(Token::BVHBuilder);
    EXPECT_DEATH(pipelines().findOrCreateBVHBuilderPipeline(BVHBuilderProgramKey::forKernel(110, true)), "too slow\n");
    fail(Token::ControlFlowPredicate);
    // This message carries the key with its state, so it is longer than those of programs without
    // variations, and a change to how the key is built changes the expected text.
    EXPECT_DEATH(programs().findOrCreateComputeControlFlowPredicateProgram(
                     ComputeControlFlowPredicateProgramKey::forComparison(4)),
                 "too slow .NVXCompilerErrorTimeout.\\. 2a010000560300000200000060000000");
}

}  // namespace
