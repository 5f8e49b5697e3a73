/*
 * Exercises compute pipeline creation through the device's synchronous and asynchronous calls, and
 * in a few tests through the shader factory or a pipeline core directly. The fixture supplies
 * kernels from short descriptions and a compiler whose requests can be logged, held back or
 * answered by an interceptor. A typical test builds a descriptor, creates pipelines from it, then
 * checks both the result and the number of requests that reached the compiler, which is how cache
 * hits are told from compiles. Since that log and the last error are shared within a test, the
 * order of creations, interceptions and log restarts matters throughout.
 */
#include <thread>

#include "base/events.h"
#include "base/settings.h"
#include "base/sources.h"
#include "compiler/compiler_core.h"
#include "device/core/zvka_signpost.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_shader_factory.h"
#include "resources/zvka_buffer.h"
#include "tests/pipelines/compute_pipeline_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::Pair;
using Request = Platform::CompilerRequest;

class ComputePipelineCreation : public Testing::ComputePipelineFixture {
protected:
    // One call of the handler, with its three arguments as they came, so that a test can check an
    // error and a missing pipeline together.
    struct Outcome {
        Pipeline pipeline;
        Ref<NVXComputePipelineReflection> reflection;
        Ref<NVXError> error;
    };

    // Every call of the handler.
    std::vector<Outcome> createAsynchronously(const NVXComputePipelineDescriptor* descriptor,
                                              Option options = Option::None) {
        // A vector rather than a single result, so that a handler called twice or not at all shows
        // in the size. The handler writes to this local by reference, so it must have run by the
        // time releaseCompiler() returns.
        std::vector<Outcome> calls;
        device().newComputePipelineStateWithDescriptor(
            descriptor, options, [&](Pipeline pipeline, Ref<NVXComputePipelineReflection> reflection, Ref<NVXError> e) {
                calls.push_back({pipeline, reflection, e});
            });
        // Also lets a compiler held by the test go on. The calls are read straight after this,
        // with no other wait.
        releaseCompiler();
        return calls;
    }

    // Expects an array that holds strings only, because neither conversion is checked before it is
    // dereferenced.
    static std::vector<std::string> strings(const NVXValue& array) {
        std::vector<std::string> texts;
        for (const NVXValue& item : array.asArray()->items) texts.push_back(*item.asString());
        return texts;
    }
};

TEST_F(ComputePipelineCreation, AnswersTheKernelsLimits) {
    const auto pipeline = create(
        kernel({.name = "k", .registerCount = 53, .threadgroupMemoryLength = 100, .imageblockSampleLength = 20}));
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->threadExecutionWidth(), 32u);
    EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 896u);
    // The 100 bytes asked for come back as 112, the next multiple of 16.
    EXPECT_EQ(pipeline->staticThreadgroupMemoryLength(), 112u);
    // The length depends on the dimensions: 6 by 3 takes 768, twice the 384 of a single pixel. A
    // depth of zero still gives a length, while a width of zero gives none.
    EXPECT_EQ(pipeline->imageblockMemoryLengthForDimensions({6, 3, 1}), 768u);
    EXPECT_EQ(pipeline->imageblockMemoryLengthForDimensions({1, 1, 0}), 384u);
    EXPECT_EQ(pipeline->imageblockMemoryLengthForDimensions({0, 3, 1}), 0u);
    EXPECT_EQ(pipeline->resourceIndex(), 0u);
    EXPECT_TRUE(core().telemetry().usage().has(TelemetryFeature::ComputeCompile));
}

TEST_F(ComputePipelineCreation, CompilesOnceForEachKey) {
    auto descriptor = kernel();
    // Both calls pass the same function and key, so they share one compiled variant and its
    // telemetry ID, yet remain two pipeline objects with identifiers of their own.
    const auto first = create(descriptor), second = create(descriptor);
    EXPECT_EQ(first->getComputeKernelTelemetryID(), second->getComputeKernelTelemetryID());
    EXPECT_NE(first->uniqueIdentifier(), second->uniqueIdentifier());
    ASSERT_EQ(compileCount(), 1u);
    const Request request = compiler().requests(_ZVCStreamToken::Compute)[0];
    EXPECT_EQ(request.options, 0x8003u);
    EXPECT_TRUE(request.sync && request.frameworkData && request.functionId);

    // The thread limit is part of the key: the same function with a limit of 64 needs a second
    // compile.
    descriptor.maxTotalThreadsPerThreadgroup = 64;
    EXPECT_EQ(create(descriptor)->maxTotalThreadsPerThreadgroup(), 64u);
    EXPECT_EQ(compileCount(), 2u);

    // This option always reaches the compiler, and still ends with the cached variant.
    descriptor.maxTotalThreadsPerThreadgroup = 0;
    EXPECT_EQ(create(descriptor, Option::FailOnBinaryArchiveMiss)->getComputeKernelTelemetryID(),
              first->getComputeKernelTelemetryID());
    EXPECT_EQ(compileCount(), 3u);
}

TEST_F(ComputePipelineCreation, ThreadsShareOneCompile) {
    const auto descriptor = kernel();
    // The threads use this reference and the one descriptor together. Each writes only its own
    // element of the array, so the results need no lock.
    NVXDevice& shared = device();
    std::array<Pipeline, 6> pipelines;
    {
        // The closing brace joins the threads, so the count and the pipelines below are read only
        // when all six calls are done.
        std::vector<std::jthread> threads;
        for (Pipeline& pipeline : pipelines) {
            threads.emplace_back(
                [&] { pipeline = shared.newComputePipelineStateWithDescriptor(&descriptor, nullptr); });
        }
    }
    EXPECT_EQ(compileCount(), 1u);
    for (const Pipeline& pipeline : pipelines) {
        // Compares addresses: the six pipelines must hold the very same variant, not equal copies.
        EXPECT_EQ(&coreOf(pipeline).getComputeVariant(), &coreOf(pipelines[0]).getComputeVariant());
    }
}

TEST_F(ComputePipelineCreation, AnAsynchronousRequestOutlivesAllThatItWasGiven) {
    // Atomic because the handlers may run on another thread. It grows by one only for a call that
    // brings a pipeline and no error.
    std::atomic<int> made = 0;
    holdCompiler();
    {
        // The descriptor, and with it the test's reference to the function, is gone before the
        // compiler is released, so a pending request has to keep what it needs by itself.
        const auto descriptor = kernel();
        for (int i = 0; i < 2; ++i) {
            device().newComputePipelineStateWithDescriptor(
                &descriptor, [&](Pipeline pipeline, Ref<NVXError> e) { made += pipeline && !e; });
        }
    }
    EXPECT_EQ(made, 0);
    releaseCompiler();
    EXPECT_EQ(made, 2);
    // The second request joined the first one's compile instead of starting another.
    EXPECT_EQ(compileCount(), 1u);
}

TEST_F(ComputePipelineCreation, RejectsBadDescriptorsInBothForms) {
    // A caller may pass no place for the error, and the failure must then still come back as a
    // null pipeline.
    EXPECT_FALSE(device().newComputePipelineStateWithDescriptor(nullptr, nullptr));
    EXPECT_FALSE(device().newComputePipelineStateWithDescriptor(nullptr, &error));
    EXPECT_THAT(failure(), Pair(2, "pipeline descriptor is nil"));
    EXPECT_EQ(error->domain(), "ZVKNuvraW9X");

    const NVXComputePipelineDescriptor empty;
    Ref<NVXError> invalid;
    // Takes the validator's own message as the expected text, so the test holds when the wording
    // changes.
    empty.validateWithDevice(&device(), &invalid);
    const auto calls = createAsynchronously(&empty);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(describe(calls[0].error), Pair(2, invalid->localizedDescription()));

    // The error from the nil descriptor is still set here, so this also shows that a success
    // clears it.
    EXPECT_TRUE(create(kernel()));
    EXPECT_FALSE(error);
}

TEST_F(ComputePipelineCreation, MapsAndCachesCompilerErrors) {
    // Each pair is the compiler's code and the code that the caller sees: a compiler error 1
    // arrives as 2, and 7 as 5, with the message unchanged.
    for (const auto& [compilerCode, code] : {std::pair{1, 2}, {2, 3}, {3, 4}, {7, 5}}) {
        // A new function for every round, since the failure cached in the round before would
        // otherwise answer without a compile.
        const auto descriptor = kernel();
        compiler().startLog();
        compiler().failRequests(_ZVCStreamToken::Compute, NVXCompilerError(compilerCode), "broken");
        const auto calls = createAsynchronously(&descriptor);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].pipeline);
        EXPECT_THAT(describe(calls[0].error), Pair(code, "broken"));

        // From here the compiler would succeed again, so the second failure can only come from the
        // cache. The count of one confirms it.
        compiler().intercept(nullptr);
        EXPECT_FALSE(create(descriptor));
        EXPECT_THAT(failure(), Pair(code, "broken"));
        EXPECT_EQ(compileCount(), 1u);
    }
}

TEST_F(ComputePipelineCreation, RetriesAMissButNotAFinalError) {
    // Takes the descriptor by value, so the caller's copy still allows compiling while both name
    // the same function.
    const auto withoutCompiling = [](NVXComputePipelineDescriptor descriptor) {
        descriptor.pipelineLibrary = makeRef<NVXPipelineLibrary>();
        descriptor.pipelineLibrary->setDisableRunTimeCompilation(true);
        return descriptor;
    };
    const auto missed = kernel();
    // With compiling turned off this is a mere miss. It must not be kept as the function's result,
    // or the next create would fail too.
    EXPECT_FALSE(create(withoutCompiling(missed)));
    EXPECT_TRUE(create(missed));

    using namespace Platform::CompilerCore;
    // Starts from a valid reply and spoils it through the trailer, so the compiler appears to
    // succeed while the driver refuses what it delivers.
    Reply reply = compileFunction({.name = "k"}, KeyData::blank(_ZVCStreamToken::Compute));
    reply.second.emplace().trailer = 1;
    compiler().intercept(
        [binary = reply.write()](const Request&, NVXBinaryRequestReply& answer) { answer = {.binary = binary}; });
    const auto rejected = kernel();
    // This time a reply arrives and is refused, which is final: the plain create below gets the
    // cached error although the compiler works again.
    EXPECT_FALSE(create(withoutCompiling(rejected)));
    compiler().intercept(nullptr);
    EXPECT_FALSE(create(rejected));
    EXPECT_THAT(failure(), Pair(3, "Internal error during function compilation"));
}

TEST_F(ComputePipelineCreation, LimitsTheStackOfTheFunctionAndOfThePipeline) {
    // Tries both sides of each limit: 65536 bytes pass and one more fails, while a function marked
    // for a large stack may go up to 1048576.
    for (const auto& [bytes, isLarge, fits] :
         {std::tuple{65536u, false, true}, {65537u, false, false}, {1048576u, true, true}, {1048577u, true, false}}) {
        EXPECT_EQ(bool(create(kernel({.name = "k", .spillBytes = bytes, .largeStack = isLarge}))), fits) << bytes;
        if (fits) continue;
        EXPECT_THAT(failure(), Pair(3, "Compute function exceeds available stack space"));
    }

    // The descriptor never receives this library; the kernel refers to it by the exported name
    // alone, and the variable holds it for the rest of the test.
    const auto callee = library({.name = "deep", .spillBytes = 20000});
    auto descriptor = kernel({.name = "k", .imports = {"deep"}});
    // Counting the callee alone, three levels take 60000 bytes, under the 65536 of the ordinary
    // limit, and four take 80000. The error is now that of the pipeline, with code 2, not that of
    // the function.
    descriptor.maxCallStackDepth = 3;
    EXPECT_TRUE(create(descriptor));
    descriptor.maxCallStackDepth = 4;
    EXPECT_FALSE(create(descriptor));
    EXPECT_THAT(failure(), Pair(2, "Compute pipeline exceeds available stack space"));
}

TEST_F(ComputePipelineCreation, RejectsAKernelThatIndirectCommandsCannotRun) {
    auto descriptor = kernel({.name = "k", .textures = {{0}}});
    // The same kernel is fine without indirect commands, so the failure below comes from that flag
    // alone.
    EXPECT_TRUE(create(descriptor));
    descriptor.supportIndirectCommandBuffers = true;
    EXPECT_FALSE(create(descriptor));
    EXPECT_THAT(failure(), Pair(3, "Compute function cannot be used with indirect command buffers"));
}

// Indirect commands name the pipeline by its record, and find the kernel's constants in a block that has no slot. Those
// constants are larger than a chunk of their heap, so that they lie in a resource of their own.
TEST_F(ComputePipelineCreation, AKernelForIndirectCommandsCountsAndListsWhatTheyReach) {
    auto descriptor = kernel({.name = "k", .buffers = {{0}}, .constantData = std::vector<uint8_t>(80 * 1024, 7)});
    descriptor.supportIndirectCommandBuffers = true;
    const auto pipeline = create(descriptor);
    ASSERT_TRUE(pipeline) << failure().second;
    const ComputePipeline& indirect = coreOf(pipeline);
    const ProgramVariantESLState& state = indirect.getComputeVariant().stateLoad();
    ASSERT_TRUE(state.supportsIndirectCommandBuffers);
    // Were both in one resource, the check of the resident list below could pass with only one of
    // them listed.
    ASSERT_NE(state.dataBlock->allocation().resource(), state.executeIndirect.program.resource());

    EXPECT_EQ(pipeline->uniqueIdentifier(), indirect.pipelineStateGPUAddress());
    EXPECT_GE(pipeline->uniqueIdentifier(), 0x1100000000u);
    // The pipeline's own share on top of its variant. The direct pipeline below adds nothing and
    // has no record address.
    EXPECT_EQ(pipeline->allocatedSize(), indirect.getComputeVariant().allocatedSize() + 104);

    std::vector<KervoNuvraBareResource*> resident;
    indirect.enumResources([&](KervoNuvraBareResource& resource) { resident.push_back(&resource); });
    // Other resources may be listed as well; these two must not be missing.
    EXPECT_THAT(resident, testing::IsSupersetOf(
                              {state.executeIndirect.program.resource(), state.dataBlock->allocation().resource()}));

    const auto direct = create(kernel({.name = "k", .buffers = {{0}}}));
    EXPECT_EQ(direct->allocatedSize(), coreOf(direct).getComputeVariant().allocatedSize());
    EXPECT_EQ(coreOf(direct).pipelineStateGPUAddress(), 0u);
}

TEST_F(ComputePipelineCreation, AnIndirectPipelineTakesTheSlotItNamesButNoneBeyondThePool) {
    Mempool& pool = core().statePools().pipelines;
    // Reads the pool's entry at the pipeline's index and compares it with the address of the
    // pipeline's record.
    const auto slotHolds = [&](const Pipeline& pipeline) {
        return pool.read<uint64_t>(uint32_t(pipeline->resourceIndex())) == coreOf(pipeline).pipelineStateGPUAddress();
    };
    auto descriptor = kernel();
    descriptor.supportIndirectCommandBuffers = true;
    // The first pipeline of the device names its slot before the pool has a table.
    descriptor.resourceIndex = 5;
    const Pipeline named = create(descriptor);
    ASSERT_TRUE(named) << failure().second;
    EXPECT_EQ(named->resourceIndex(), 5u);
    EXPECT_TRUE(slotHolds(named));

    // An index of zero leaves the choice to the driver, which must pick neither slot zero nor the
    // slot 5 still held by the first pipeline.
    descriptor.resourceIndex = 0;
    const Pipeline chosen = create(descriptor);
    ASSERT_TRUE(chosen);
    EXPECT_NE(chosen->resourceIndex(), 0u);
    EXPECT_NE(chosen->resourceIndex(), 5u);
    EXPECT_TRUE(slotHolds(chosen));

    const uint32_t tableSize = pool.count();
    // Valid indices end at the count less one, so this is the first one outside. The pool must
    // refuse it and not grow to fit.
    descriptor.resourceIndex = tableSize;
    EXPECT_FALSE(create(descriptor));
    EXPECT_THAT(failure(), Pair(2, "Internal error during compute pipeline creation"));
    EXPECT_EQ(pool.count(), tableSize);
}

TEST_F(ComputePipelineCreation, MakesTheDivideTableForTheFirstKernelThatNeedsIt) {
    const auto plain = create(kernel());
    // The table is made on demand: a kernel that does not divide must leave the device without it.
    EXPECT_FALSE(core().fastIntegerDivideBuffer());
    ASSERT_TRUE(create(kernel({.name = "k", .dividesIntegers = true})));

    ZVKBuffer& table = *core().fastIntegerDivideBuffer();
    ASSERT_EQ(table.length(), 8192u);
    // Entries are 8 bytes and start at divisor 1, so divisor 3 is read at byte 16 and divisor 1024
    // at byte 8184, the last entry of the 8192.
    const auto entry = [&](uint32_t divisor) {
        return loadUnaligned<std::array<uint32_t, 2>>(table.cpuAddress() + 8 * (divisor - 1));
    };
    // The pairs checked here satisfy first = floor((2^(32 + second) - 1) / divisor). For 3 that is
    // floor((2^33 - 1) / 3) = 0xAAAAAAAA, and for 1024 it is floor((2^41 - 1) / 1024) =
    // 0x7FFFFFFF.
    EXPECT_THAT(entry(1), ElementsAre(0xFFFFFFFF, 0));
    EXPECT_THAT(entry(2), ElementsAre(0x7FFFFFFF, 0));
    EXPECT_THAT(entry(3), ElementsAre(0xAAAAAAAA, 1));
    EXPECT_THAT(entry(7), ElementsAre(0x92492492, 2));
    EXPECT_THAT(entry(1024), ElementsAre(0x7FFFFFFF, 9));
}

TEST_F(ComputePipelineCreation, FetchesReflectionOnceForEachSetOfOptions) {
    const auto descriptor = kernel({.name = "k", .spillBytes = 16});
    const auto plain = createAsynchronously(&descriptor);
    ASSERT_TRUE(plain.at(0).pipeline);
    EXPECT_FALSE(plain[0].reflection);

    Ref<NVXComputePipelineReflection> reflection;
    create(descriptor, Option::BindingInfo, &reflection);
    ASSERT_TRUE(reflection && reflection->compute.data);
    // Asking for the bindings brings the buffer types along, so the stored options are wider than
    // those passed.
    EXPECT_EQ(reflection->options, Option::BindingInfo | Option::BufferTypeInfo);
    EXPECT_EQ(reflection->flags, 1u);

    compiler().startLog();
    for (int i = 0; i < 2; ++i) reflection = createAsynchronously(&descriptor, Option::FunctionInfo).at(0).reflection;
    // The variant is cached already, so the first round sends a request for the reflection alone
    // and the second is served from the cache.
    ASSERT_EQ(compiler().requests().size(), 1u);
    EXPECT_EQ(compiler().requests()[0].kind, Request::Kind::Reflection);
    EXPECT_EQ(compiler().requests()[0].options, 0x100003u);
    EXPECT_TRUE(reflection);
}

// The reflection of a function is kept once for all of its keys, so a compile that brings it for one key must ask for
// all that was wanted of it; else the cache would hold as done what nobody asked the compiler for.
TEST_F(ComputePipelineCreation, ACompileAsksForAllTheReflectionWantedOfItsFunction) {
    auto descriptor = kernel();
    // Passes no place for the reflection, yet its option counts as wanted of the function from now
    // on.
    create(descriptor, Option::FunctionInfo);

    compiler().startLog();
    descriptor.maxTotalThreadsPerThreadgroup = 64;
    Ref<NVXComputePipelineReflection> reflection;
    ASSERT_TRUE(create(descriptor, Option::StageInputInfo, &reflection));
    ASSERT_EQ(compileCount(), 1u);
    // The result has one bit more than the 0x100003 that FunctionInfo alone gives below: this
    // compile asks for the earlier option together with its own.
    EXPECT_EQ(compiler().requests(_ZVCStreamToken::Compute)[0].options & 0x330003, 0x110003u);
    EXPECT_TRUE(reflection);

    // Now everything is there: neither key asks again.
    compiler().startLog();
    // Back to the key of the first create, so neither a variant nor a reflection is left to fetch.
    descriptor.maxTotalThreadsPerThreadgroup = 0;
    ASSERT_TRUE(create(descriptor, Option::FunctionInfo | Option::StageInputInfo, &reflection));
    EXPECT_TRUE(compiler().requests().empty());

    // A new key still asks for the reflection that it wants, though the function holds it already.
    descriptor.maxTotalThreadsPerThreadgroup = 128;
    ASSERT_TRUE(create(descriptor, Option::FunctionInfo, &reflection));
    ASSERT_EQ(compileCount(), 1u);
    // The mask now includes 0x8000, which a compile without reflection sends (0x8003 in
    // CompilesOnceForEachKey) and which must be absent here.
    EXPECT_EQ(compiler().requests(_ZVCStreamToken::Compute)[0].options & 0x338003, 0x100003u);
    EXPECT_TRUE(reflection);

    // A request that wants no reflection of its own asks for what a running compile has yet to bring, and so no
    // longer tells the compiler that nothing was asked for.
    auto other = kernel();
    holdCompiler();
    device().newComputePipelineStateWithDescriptor(&other, Option::FunctionInfo,
                                                   [](Pipeline, Ref<NVXComputePipelineReflection>, Ref<NVXError>) {});
    // Changing the descriptor while the first request still waits is allowed, as an asynchronous
    // request does not depend on it after the call.
    other.maxTotalThreadsPerThreadgroup = 64;
    compiler().startLog();
    // Returns while the compiler is still held, so the hold must stop only asynchronous requests.
    // Otherwise this line would never finish.
    ASSERT_TRUE(create(other));
    releaseCompiler();
    EXPECT_EQ(compiler().requests(_ZVCStreamToken::Compute).at(0).options & 0x338003, 0x100003u);
}

TEST_F(ComputePipelineCreation, GivesToolsConstantSamplersAndInstrumentationWhenAsked) {
    using namespace Platform::CompilerCore;
    Reply edited = compileFunction({.name = "k"}, KeyData::blank(_ZVCStreamToken::Compute));
    // The edits have to come before write(), because the interceptor hands out the bytes written
    // there.
    edit(edited.link.function).memoryRangeStarts = {5, 6};
    edit(edited.link.function).memoryRangeLengths = {70, 80};
    const auto debugData = makeRef<NVXData>("debug", 5);
    compiler().intercept([debugData, binary = edited.write()](const Request&, NVXBinaryRequestReply& reply) {
        reply.binary = binary;
        reply.debugInstrumentationData = debugData;
    });

    Ref<NVXComputePipelineReflection> reflection;
    // The compiler sends the same reply to both creates. Without the two options, neither the
    // samplers nor the instrumentation may show.
    EXPECT_FALSE(create(kernel(), Option::BindingInfo, &reflection)->debugInstrumentationData());
    EXPECT_TRUE(reflection->constantSamplerBitmasks.empty());

    const auto pipeline = create(kernel(), Option::ConstantSamplerInfo | Option::ShaderValidation, &reflection);
    EXPECT_EQ(pipeline->debugInstrumentationData()->data, debugData);
    EXPECT_THAT(reflection->constantSamplerBitmasks, ElementsAre(5, 6));
    EXPECT_THAT(reflection->constantSamplerUniqueIdentifiers, ElementsAre(5, 6));
}

TEST_F(ComputePipelineCreation, TracesACompileAndItsReply) {
    const auto descriptor = kernel();
    Platform::startTracing();
    const auto pipeline = createAsynchronously(&descriptor).at(0).pipeline;
    auto events = Platform::takeRecordedEvents().traceEvents;
    // Other events may be recorded in between; only the two codes under test are kept.
    std::erase_if(events, [](const auto& event) { return event.code != 256 && event.code != 257; });
    ASSERT_EQ(events.size(), 2u);
    // The second argument must not be zero, as the reply's event repeats it to be matched with its
    // compile.
    EXPECT_THAT(events[0].arguments, ElementsAre(core().traceID(), testing::Ne(0u), 1, 0));
    EXPECT_THAT(events[1].arguments, ElementsAre(core().traceID(), events[0].arguments[1], testing::_,
                                                 coreOf(pipeline).getComputeVariant().code().size));
}

TEST_F(ComputePipelineCreation, ReplaysTheLabelsOfLivePipelinesOnInternalBuilds) {
    // Taking the events also empties the record, which is why the second call finds "fresh" alone.
    const auto takeLabels = [] {
        std::vector<std::string> labels;
        for (const auto& signpost : Platform::takeRecordedEvents().signposts) {
            if (signpost.name == "ComputePipelineLabel") labels.push_back(signpost.values.at(0));
        }
        return labels;
    };
    const auto labelled = [&](const char* label) {
        auto descriptor = kernel();
        descriptor.label = label;
        return descriptor;
    };
    Platform::settings().internalBuild = true;
    Platform::startRecordingEvents();
    const auto later = labelled("later");
    // Holding these keeps them alive for the replay. The one labelled "gone" is dropped at once
    // and must not appear, nor may the one with an empty label.
    const Pipeline kept[] = {create(labelled("now")), create(labelled("")),
                             createAsynchronously(&later).at(0).pipeline};
    create(labelled("gone"));

    // Nothing was announced at creation, so the labels appear only now, in the order of creation.
    // A pipeline made after this point announces itself at once.
    Platform::postNotification(kSignpostEnablementNotification, 1);
    EXPECT_THAT(takeLabels(), ElementsAre("now", "later"));
    create(labelled("fresh"));
    EXPECT_THAT(takeLabels(), ElementsAre("fresh"));
}

TEST_F(ComputePipelineCreation, WrapsAndClonesOneOfTheDriversKernels) {
    // Filled inside the callback, which must have run by the time compileRawProgram() returns. The
    // pipeline takes ownership of the variant, so the reference below is valid as long as the
    // pipeline is.
    std::optional<ComputePipeline> pipeline;
    core().compiler().compileRawProgram(
        _ZVCStreamToken::ProgressMarker, [&](const ZVCDeserializedReply& reply, auto, const auto&) {
            pipeline.emplace(std::make_unique<ComputeProgramVariant>(
                VariantSource{core(), reply, ProgramBindingRemap(reply)}, KernelInfo::Origin::Driver));
        });
    const ComputeProgramVariant& variant = pipeline->getComputeVariant();
    EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 1024u);
    std::vector<KervoNuvraBareResource*> resident;
    pipeline->enumResources([&](KervoNuvraBareResource& resource) { resident.push_back(&resource); });
    EXPECT_THAT(resident, testing::Contains(variant.placement().code.resource()));

    const Pipeline clone = ZVKW9XFamilyComputePipeline::newPrivateClone(*pipeline);
    // The clone has code of its own at another address and does not share the original's.
    EXPECT_NE(coreOf(clone).getComputeVariant().code().gpuAddress, variant.code().gpuAddress);
}

TEST_F(ComputePipelineCreation, ReportsStatistics) {
    const NVXCompileTimes times{11, 22, 33, 44};
    // Captures the times by reference, so they must stay in scope until this handler is replaced.
    compiler().intercept([&](const Request&, NVXBinaryRequestReply& reply) {
        reply.compileTimeStatistics = makeRef<NVXData>(&times, sizeof times);
    });
    NVXSetCompilePerformanceStatisticsEnabled(true);
    const auto descriptor =
        kernel({.name = "k", .buffers = {{0}, {.index = 2, .written = true}}, .instructionCount = 40});
    Ref<NVXComputePipelineReflection> reflection;
    create(descriptor, Option::PerformanceStatistics, &reflection);

    const NVXDictionary& stage = *reflection->performanceStatistics;
    EXPECT_EQ(stage.get(NVXPipelinePerformanceKeyInstructionCount).asInteger(), 40);
    EXPECT_TRUE(stage.get("Remarks").isNil());
    EXPECT_TRUE(stage.get("Telemetry Statistics").asDictionary());
    // One entry for each index up to the highest in use: the kernel has buffers 0 and 2, so the
    // gap at 1 is listed as unused.
    EXPECT_THAT(strings(stage.get("ComputeBufferPrefetch")), ElementsAre("not promoted", "unused", "promoted"));

    const NVXDictionary* compile = stage.get(NVXPipelinePerformanceKeyCompileTimeStatistics).asDictionary();
    EXPECT_EQ(compile->get(NVXCompileTimeStatisticsKeyFunctionName), "k");
    EXPECT_EQ(compile->get(NVXCompileTimeStatisticsKeyCachedFunction), false);
    EXPECT_EQ(compile->get(NVXCompileTimeStatisticsKeyDriverTotal), 11);
    EXPECT_EQ(compile->get(NVXCompileTimeStatisticsKeyBackend), 44);
    EXPECT_GE(compile->get(NVXCompileTimeStatisticsKeyNVXCompilerService).asInteger(), 0);
    EXPECT_FALSE(compile->get(NVXCompileTimeStatisticsKeyPipelineTotal).isNil());

    // A cached variant files nothing; a function from the compiler's cache has no times.
    create(descriptor, Option::PerformanceStatistics, &reflection);
    compiler().intercept([](const Request&, NVXBinaryRequestReply& reply) { reply.compileTimeStatistics = nullptr; });
    const auto other = kernel();
    // Asks for no statistics itself, yet is filed, because the global switch above governs the
    // filing.
    createAsynchronously(&other);
    const auto filed = NVXTakeCompilePerformanceStatistics();
    const auto& pipelines = filed->get(NVXCompileTimeStatisticsKeyPipelinesCompute).asArray()->items;
    // Three creates, but two entries: the second create found its variant in the cache.
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(pipelines[0].asDictionary()->get(NVXPipelinePerformanceKeyInstructionCount), 40);
    const NVXDictionary& cached = *pipelines[1].asDictionary();
    EXPECT_EQ(cached.get(NVXCompileTimeStatisticsKeyCachedFunction), true);
    // Missing times read as -1 rather than 0, so they cannot be taken for a very quick compile.
    EXPECT_EQ(cached.get(NVXCompileTimeStatisticsKeyTranslator), -1);
    EXPECT_TRUE(cached.get(NVXCompileTimeStatisticsKeyPipelineTotal).isNil());
}

TEST_F(ComputePipelineCreation, ReadsNoTimesFromShortStatistics) {
    const NVXCompileTimes times{1, 2, 3, 4};
    const auto dictionary = makeRef<NVXDictionary>();
    // One byte short of the full four times. Nothing is read then, not even the leading fields
    // that are complete.
    device().deserializeCompileTimeStats(makeRef<NVXData>(&times, 31).get(), *dictionary);
    EXPECT_TRUE(dictionary->entries.empty());
    device().deserializeCompileTimeStats(makeRef<NVXData>(&times, 32).get(), *dictionary);
    EXPECT_EQ(dictionary->get(NVXCompileTimeStatisticsKeyCompilerTotal), 2);
    EXPECT_EQ(dictionary->get(NVXCompileTimeStatisticsKeyTranslator), 3);
}

TEST_F(ComputePipelineCreation, LooksUpWhatWasAddedToAnArchive) {
    const auto descriptor = kernel();
    // Goes to the shader factory directly, because the fixture's create() has no way to pass a
    // request with archives.
    const auto createWith = [&](const NVXComputePipelineDescriptor& from, PipelineRequest request) {
        Pipeline pipeline;
        core().commonShaderFactory().createComputePipeline(&from, std::move(request), {&pipeline, nullptr, &error});
        return pipeline;
    };
    const auto destination = makeRef<_NVXBinaryArchive>();
    destination->initWithDevice(&device(), {}, nullptr);
    ASSERT_TRUE(createWith(descriptor, {.destinationArchive = destination}));
    // The process ID keeps test runs in parallel from writing to the same file.
    const std::string path = testing::TempDir() + "kernel" + std::to_string(getpid());
    ASSERT_TRUE(destination->serializeToURL(path, nullptr));
    const Ref<NVX4Archive> opened = device().newArchiveWithURL(path, nullptr);
    ASSERT_TRUE(opened);
    const auto* archive = static_cast<const _NVX4Archive*>(opened.get());
    // The archive must stay usable through what it opened, as the lookups below come after its
    // file is removed.
    std::remove(path.c_str());

    // Names an equal kernel from a library of its own, so the lookup has to match by content and
    // not by object.
    NVX4ComputePipelineDescriptor twin;
    twin.computeFunctionDescriptor =
        makeRef<NVX4LibraryFunctionDescriptor>(device().newLibraryWithDescription({{{.name = "k"}}}), "k");
    auto fresh = kernel();
    EXPECT_TRUE(createWith(fresh, {.lookup = ArchiveLookupInfo{archive, &twin}})) << failure().second;
    // Served from the variant that the lookup brought in. The one compile counted is the one that
    // filled the archive.
    EXPECT_TRUE(create(fresh));
    EXPECT_EQ(compileCount(), 1u);

    // The archive has no variant for this limit. The lookup fails with code 5 and does not
    // compile, and the miss is not kept, so the ordinary create still succeeds.
    fresh.maxTotalThreadsPerThreadgroup = 64;
    EXPECT_FALSE(createWith(fresh, {.lookup = ArchiveLookupInfo{archive, &twin}}));
    EXPECT_EQ(failure().first, 5);
    EXPECT_TRUE(create(fresh));
}

}  // namespace
}  // namespace ZVK
