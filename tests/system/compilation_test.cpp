// The runtime's compiler object, libraries and archives.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "compiler/description_format.h"
#include "compiler/key_data.h"
#include "runtime/compiler4.h"
#include "runtime/compiler_control.h"
#include "runtime/device_registry.h"
#include "runtime/dynamic_library.h"
#include "runtime/files.h"
#include "runtime/pipeline_cache.h"
#include "testing/device_fixture.h"

namespace {

using Platform::CompilerCore::KeyData;
using testing::ElementsAre;
using Token = _ZVCStreamToken;
using Type = NVXFunctionType;

class DynamicLibrary final : public _NVXDynamicLibrary {
    uint64_t binaryUniqueId() const override { return 0; }
};

class Compilation : public Testing::DeviceFixture {
protected:
    Compilation() { std::filesystem::create_directories(_folder); }
    ~Compilation() override { std::filesystem::remove_all(_folder); }

    std::string path(const char* name) const { return _folder / name; }
    static Ref<NVXData> keyData(Token token) { return makeRef<NVXData>(KeyData::blank(token).serialize()); }

    Ref<NVXLibrary> library(std::vector<NVXFunctionDescription> functions) {
        return device().newLibraryWithDescription({std::move(functions)});
    }

    Ref<NVXFunction> function(const NVXFunctionDescription& description) {
        return library({description})->newFunctionWithName(description.name);
    }

    Ref<_NVXBinaryArchive> archive(const std::string& url = {}, Ref<NVXError>* error = nullptr) {
        auto archive = makeRef<_NVXBinaryArchive>();
        return archive->initWithDevice(&device(), {url}, error) ? archive : nullptr;
    }

    NVXCompileFunctionRequestData request(const char* name = "k") {
        return {.function = function({name}),
                .driverKeyData = keyData(Token::Compute),
                .vendorPluginFunctionId = NVXUINT256_t{7},
                .pipelineOptions = 3,
                .sync = true};
    }

    NVXBinaryRequestReply compile(const NVXCompileFunctionRequestData& request) {
        std::optional<NVXBinaryRequestReply> answer;
        _compiler->compileFunctionRequest(request, nullptr, [&](const auto& reply) { answer = reply; });
        return answer.value();
    }

    Ref<DynamicLibrary> dynamicLibrary(const char* exported, std::vector<std::string> imports = {}) {
        const auto source = library({{.name = exported, .type = Type::Visible, .imports = std::move(imports)}});
        const auto made = makeRef<DynamicLibrary>();
        _compiler->compileLibraryRequest(
            {.sync = true, .library = source, .driverKeyData = keyData(Token::DynamicLibrary)}, nullptr,
            [&](const auto& reply) { EXPECT_TRUE(made->initWithLibrary(*source, reply.binary, &device(), nullptr)); });
        made->publish();
        return made;
    }

    const Ref<NVXCompiler> _compiler = makeRef<NVXCompiler>();

private:
    const std::filesystem::path _folder = testing::TempDir() + "compilation-" + std::to_string(getpid());
};

TEST_F(Compilation, TheBuildSuppliesWhatCompilerSetupOpens) {
    const std::string resources = Platform::driverBundlePath() + "/Resources/";
    const NVXTargetDeviceArch chip{.variantName = "w9a"};
    EXPECT_TRUE(makeRef<NVXPipelineCache>()->initWithFilePath(resources + "ds.w9a", true, &chip));
    EXPECT_FALSE(makeRef<NVXPipelineCache>()->initWithFilePath(resources + "ds.w9a3", true, &chip));
    EXPECT_TRUE(Platform::readFile(resources + "nuvra_rt.nuvralib"));

    std::ifstream hash(Platform::compilerHashPath());
    EXPECT_EQ(std::distance(std::istream_iterator<uint16_t>(hash >> std::hex), {}), 32);

    const auto target = makeRef<NVXData>(std::vector<uint8_t>(140));
    EXPECT_TRUE(_compiler->initWithTargetData(target, {}, Platform::compilerLibraryPath(), nullptr, 0, 0));
    EXPECT_FALSE(_compiler->initWithTargetData(target, {}, "another", nullptr, 0, 0));
}

TEST_F(Compilation, ReflectionComesOnlyWhenAskedForAndHoldsTheDescription) {
    auto asking = request();
    Ref<NVXData> reflection;
    _compiler->reflectionWithFunction(asking.function, 3, true,
                                      [&](const auto& reply) { reflection = reply.reflection; });
    EXPECT_EQ(Platform::decode<NVXFunctionDescription>(reflection->bytes())->name, "k");
    EXPECT_TRUE(std::ranges::equal(compile(asking).reflection->bytes(), reflection->bytes()));
    asking.pipelineOptions = 0;
    EXPECT_FALSE(compile(asking).reflection);
}

TEST_F(Compilation, ATaskWaitsForItsHandlersThreadAndItsCompilerHarvests) {
    const auto serializer = device().newPipelineDataSetSerializer();
    const Ref<NVX4Compiler> made =
        device().newCompilerWithDescriptor({.pipelineDataSetSerializer = serializer}, nullptr);
    ASSERT_TRUE(made);
    auto* compiler4 = static_cast<_NVX4Compiler*>(made.get());
    const auto task = makeRef<_NVX4CompilerTask>(made);

    auto harvested = request();
    harvested.sync = false;
    harvested.destinationBinaryArchive = compiler4->destinationBinaryArchive();
    bool handled = false;
    _compiler->compileFunctionRequest(harvested, task.get(), [&handled, task](const auto&) {
        task->setStatus(NVX4CompilerTaskStatus::Finished);
        handled = true;
        task->setHasNoPendingCompletionHandlers();
    });
    task->waitUntilCompleted();
    EXPECT_TRUE(handled);

    ASSERT_TRUE(serializer->serializeAsArchiveAndFlushToURL(path("harvest"), nullptr));
    EXPECT_TRUE(archive(path("harvest"))->functionStore().find({harvested.function->bitCodeHash(), Type::Kernel, {7}}));
}

TEST_F(Compilation, BadRequestsAreAnsweredWithErrors) {
    auto malformed = request(), withoutFunction = request(), failing = request();
    malformed.driverKeyData = nullptr;
    withoutFunction.function = nullptr;
    failing.function = function({.name = "k", .compileError = "no good"});

    EXPECT_EQ(compile(malformed).error, NVXCompilerError::FatalError);
    EXPECT_EQ(compile(withoutFunction).error, NVXCompilerError::CompilationError);
    const auto reply = compile(failing);
    EXPECT_EQ(reply.message, "no good");
    EXPECT_FALSE(reply.binary);
}

TEST_F(Compilation, AHeldRequestCompletesOnceOnAnotherThreadWhenReleased) {
    compiler().startLog();
    compiler().hold();
    std::atomic<int> answers = 0;
    const auto count = [&, caller = std::this_thread::get_id()](bool isInline) {
        return [&answers, caller, isInline](const NVXCompiledRequestReply& reply) {
            EXPECT_TRUE(reply.binary);
            EXPECT_EQ(std::this_thread::get_id() == caller, isInline);
            ++answers;
        };
    };
    _compiler->compileRequest(keyData(Token::EndOfTile), nullptr, false, count(false));
    _compiler->compileRequest(keyData(Token::Utility), nullptr, true, count(true));
    Platform::waitForGlobalQueue();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(compiler().heldCount(), 1u);

    compiler().release();
    compiler().release();
    Platform::waitForGlobalQueue();
    EXPECT_EQ(answers, 2);
    EXPECT_THAT(compiler().requests(Token::Utility).at(0).keyWords, ElementsAre(0x131, 96));
}

TEST_F(Compilation, InjectedAnswersReachOnlyTheirToken) {
    compiler().failRequests(Token::Vertex, NVXCompilerError::Timeout, std::nullopt);
    EXPECT_TRUE(compile(request()).binary);
    compiler().failRequests(Token::Compute, NVXCompilerError::Timeout, std::nullopt);
    EXPECT_EQ(compile(request()).error, NVXCompilerError::Timeout);
    const auto raw = makeRef<NVXData>("x", 1);
    compiler().answerRequests(Token::Compute, raw);
    EXPECT_EQ(compile(request()).binary, raw);
}

TEST_F(Compilation, AnArchiveSavedByAnotherProcessServesBothGenerations) {
    const std::string file = path("archive");
    auto saving = request();
    saving.destinationBinaryArchive = archive();
    if (fork() == 0)
        _exit(compile(saving).binary && saving.destinationBinaryArchive->serializeToURL(file, nullptr) ? 0 : 1);
    int status = -1;
    wait(&status);
    ASSERT_EQ(status, 0);

    auto loading = request();
    loading.binaryArchives = {archive(), archive(file)};
    loading.destinationBinaryArchive = archive();
    loading.pipelineOptions |= rawValue(NVXPipelineOption::FailOnBinaryArchiveMiss);
    const auto hit = compile(loading);
    ASSERT_TRUE(hit.binary && hit.reflection);
    EXPECT_FALSE(hit.compileTimeStatistics);
    EXPECT_TRUE(std::ranges::equal(hit.binary->bytes(), compile(request()).binary->bytes()));

    loading.binaryArchives = {loading.destinationBinaryArchive};
    EXPECT_TRUE(compile(loading).binary) << "a hit is stored in the destination too";
    loading.function = function({"other"});
    EXPECT_EQ(compile(loading).error, NVXCompilerError::CompilationError);

    const Ref<NVX4Archive> opened = device().newArchiveWithURL(file, nullptr);
    ASSERT_TRUE(opened);
    const auto* archive4 = static_cast<const _NVX4Archive*>(opened.get());
    NVX4ComputePipelineDescriptor pipeline;
    pipeline.computeFunctionDescriptor = makeRef<NVX4LibraryFunctionDescriptor>(library({{"k"}}), "k");
    const auto found = archive4->newArchiveReplyForPipelineFunctionWithDescriptor(&pipeline, Type::Kernel, {7});
    ASSERT_FALSE(found.isError);
    EXPECT_TRUE(std::ranges::equal(found.binary->bytes(), hit.binary->bytes()));
    EXPECT_TRUE(archive4->newArchiveReplyForPipelineFunctionWithDescriptor(&pipeline, Type::Kernel, {8}).isError);
    EXPECT_TRUE(archive4->newArchiveReplyForPipelineFunctionWithDescriptor(&pipeline, Type::Vertex, {7}).isError);
}

TEST_F(Compilation, ACutOrDamagedArchiveIsRefused) {
    const std::string file = path("archive");
    const auto saved = archive();
    saved->functionStore().store({}, {makeRef<NVXData>("code", 4)});
    ASSERT_TRUE(saved->serializeToURL(file, nullptr));
    ASSERT_TRUE(archive(file));
    EXPECT_FALSE(saved->serializeToURL(path("no/such/folder"), nullptr));

    std::fstream(file, std::ios::in | std::ios::out).seekp(90).put('?');
    for (auto size = std::filesystem::file_size(file) + 1; size-- > 0;) {
        std::filesystem::resize_file(file, size);
        Ref<NVXError> error;
        EXPECT_FALSE(archive(file, &error)) << size;
        EXPECT_TRUE(error);
    }
}

TEST_F(Compilation, APipelineLibraryOrAnOptionForbidsCompiling) {
    const auto pipelines = makeRef<NVXPipelineLibrary>();
    auto known = request(), unknown = request("other");
    known.pipelineCache = unknown.pipelineCache = pipelines->pipelineCache();
    EXPECT_TRUE(compile(known).compileTimeStatistics);
    pipelines->setDisableRunTimeCompilation(true);
    EXPECT_TRUE(compile(known).binary);
    EXPECT_FALSE(compile(unknown).binary);

    auto plain = request();
    plain.pipelineOptions = rawValue(NVXPipelineOption::FailOnBinaryArchiveMiss);
    EXPECT_TRUE(compile(plain).binary) << "there is no archive to miss";
    plain.pipelineOptions = rawValue(NVXPipelineOption::FailOnAnyCompile);
    EXPECT_FALSE(compile(plain).binary);
}

TEST_F(Compilation, LibrariesComeFromDescriptionsAndFiles) {
    const NVXLibraryDescription description{{{.name = "a", .buffers = {{1}}}, {"b", Type::Vertex}}};
    ASSERT_TRUE(Platform::replaceFile(path("library"), description.serialize()));
    const auto loaded = device().newLibraryWithFile(path("library"), nullptr);
    EXPECT_THAT(loaded->functionNames(), ElementsAre("a", "b"));
    EXPECT_FALSE(loaded->newFunctionWithName("c"));
    EXPECT_EQ(loaded->newFunctionWithName("a")->bitCodeHash(), function(description.functions[0])->bitCodeHash());
    EXPECT_NE(loaded->newFunctionWithName("a")->bitCodeHash(), function({"a"})->bitCodeHash());

    EXPECT_FALSE(device().newLibraryWithFile(path("missing"), nullptr));
    EXPECT_FALSE(device().newLibraryWithData(*makeRef<NVXData>("junk", 4), nullptr));
    EXPECT_FALSE(library({{"twice"}, {"twice"}}));
}

TEST_F(Compilation, SpecializingAndStitchingHonourFailOnMiss) {
    const auto source =
        library({{.name = "f", .type = Type::Visible, .registerCount = 60, .functionConstants = {"n"}}});
    const auto harvest = archive();
    NVXFunctionDescriptor descriptor{.name = "f", .specializedName = "f1", .binaryArchives = {harvest}};
    EXPECT_FALSE(source->newFunctionWithDescriptor(descriptor, nullptr)) << "the constant has no value";
    descriptor.constantValues["n"] = 1;
    const auto specialized = source->newFunctionWithDescriptor(descriptor, harvest.get(), nullptr);
    descriptor.options = NVXFunctionDescriptor::kFailOnBinaryArchiveMiss;
    EXPECT_TRUE(source->newFunctionWithDescriptor(descriptor, nullptr));
    descriptor.constantValues["n"] = 2;
    EXPECT_FALSE(source->newFunctionWithDescriptor(descriptor, nullptr));

    NVXStitchedLibraryDescriptor stitching{{{"whole", {"f1"}}}, {specialized}, {harvest}};
    const auto stitch = [&](uint64_t options, NVXBinaryArchive* destination) {
        stitching.options = options;
        return device().newLibraryWithStitchedDescriptor(stitching, destination, nullptr);
    };
    EXPECT_FALSE(stitch(NVXStitchedLibraryDescriptor::kFailOnBinaryArchiveMiss, nullptr));
    EXPECT_EQ(stitch(0, harvest.get())->newFunctionWithName("whole")->description().registerCount, 60u);
    EXPECT_TRUE(stitch(NVXStitchedLibraryDescriptor::kFailOnBinaryArchiveMiss, nullptr));
    stitching.functions = {nullptr};
    EXPECT_FALSE(stitch(0, nullptr));
}

TEST_F(Compilation, TheLoaderFollowsImportsAmongInsertedAndLivingLibraries) {
    const auto kernel = function({.name = "k", .imports = {"a"}});
    const auto first = dynamicLibrary("a", {"b"}), replacement = dynamicLibrary("a");
    auto second = dynamicLibrary("b", {"a"});
    Ref<NVXError> error;
    EXPECT_EQ(device().loadDynamicLibrariesForFunction(*kernel, {}, &error), (NVXDynamicLibraries{first, second}));
    EXPECT_EQ(device().loadDynamicLibrariesForFunction(*kernel, {replacement}, &error),
              NVXDynamicLibraries{replacement});
    EXPECT_FALSE(error);

    ASSERT_TRUE(second->serializeToURL(path("b"), nullptr));
    const NVXUINT256_t uuid = second->libraryUUID();
    second = nullptr;
    device().loadDynamicLibrariesForFunction(*kernel, {}, &error);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->localizedDescription(), testing::EndsWith(" b"));

    const auto reloaded = makeRef<DynamicLibrary>();
    ASSERT_TRUE(reloaded->initWithURL(path("b"), &device(), 0, nullptr));
    EXPECT_EQ(reloaded->libraryUUID(), uuid);
    EXPECT_NE(first->libraryUUID(), replacement->libraryUUID());
}

// A library's code lies in its own device's memory, so another device never links against it.
TEST_F(Compilation, TheLoaderLooksOnlyAmongTheLibrariesOfTheFunctionsDevice) {
    const auto elsewhere = dynamicLibrary("a");
    ASSERT_TRUE(createDevice(NVXFamilyMember::W9B));
    const auto kernel = function({.name = "k", .imports = {"a"}});
    Ref<NVXError> error;
    EXPECT_TRUE(device().loadDynamicLibrariesForFunction(*kernel, {}, &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), NVXLibraryErrorDomain);
    EXPECT_EQ(error->code(), int64_t(NVXLibraryError::DependencyLoadFailure));
    EXPECT_EQ(error->localizedDescription(), "No dynamic library exports a");

    const auto here = dynamicLibrary("a");
    error = nullptr;
    EXPECT_EQ(device().loadDynamicLibrariesForFunction(*kernel, {}, &error), NVXDynamicLibraries{here});
    EXPECT_FALSE(error);
}

TEST_F(Compilation, ThreadsInstallOneVendorObjectWhichGoesBeforeTheDevice) {
    struct Program : NVXObject {
        explicit Program(NVXDevice* device) : device(device) {}
        ~Program() override { EXPECT_TRUE(device.lock()); }
        Weak<NVXDevice> device;
    };
    auto kernel = function({"k"});
    std::array<NVXObject*, 4> installed{};
    {
        std::vector<std::jthread> threads;
        for (NVXObject*& slot : installed) {
            threads.emplace_back(
                [&] { slot = kernel->installVendorPrivate(makeRef<Program>(kernel->device())).get(); });
        }
    }
    EXPECT_THAT(installed, testing::Each(kernel->vendorPrivate().get()));
    releaseDevice();
    kernel = nullptr;
}

}  // namespace
