// The archive of the fourth API generation: pipelines and binary functions from a file, without compiling.
#include <unistd.h>

#include <filesystem>

#include "pipelines/zvka_archive4.h"
#include "tests/pipelines/render_creation_fixture.h"

namespace ZVK {
namespace {

using Described = std::pair<int64_t, std::string>;

class Archive4 : public Testing::RenderCreationFixture {
protected:
    ~Archive4() override { std::filesystem::remove(_path); }

    Ref<NVX4FunctionDescriptor> named(const NVXFunctionDescription& description, std::string name = {}) {
        return makeRef<NVX4LibraryFunctionDescriptor>(device().newLibraryWithDescription({{description}}),
                                                      name.empty() ? description.name : name);
    }
    NVX4ComputePipelineDescriptor kernel4() {
        NVX4ComputePipelineDescriptor descriptor;
        descriptor.computeFunctionDescriptor = named(kernel);
        descriptor.options.shaderReflection = NVX4ShaderReflection::BindingInfo;
        return descriptor;
    }
    NVX4AnyRenderPipelineDescriptor render4() {
        NVX4RenderPipelineDescriptor descriptor;
        descriptor.vertexFunctionDescriptor = named(vertex);
        descriptor.fragmentFunctionDescriptor = named(fragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }

    // Compiles what is asked with a harvesting compiler, and saves the harvest.
    void harvest(const std::function<void(NVX4Compiler&)>& requests) {
        const auto serializer = device().newPipelineDataSetSerializer();
        const auto harvester = device().newCompilerWithDescriptor({.pipelineDataSetSerializer = serializer}, nullptr);
        requests(*harvester);
        ASSERT_TRUE(serializer->serializeAsArchiveAndFlushToURL(_path, nullptr));
    }
    Ref<NVX4Archive> open() {
        Ref<NVX4Archive> archive = device().newArchiveWithURL(_path, &error);
        EXPECT_TRUE(archive) << (error ? error->localizedDescription() : "");
        return archive;
    }

    static Described describe(const Ref<NVXError>& made) {
        return made ? Described{made->code(), made->localizedDescription()} : Described{};
    }

    NVXFunctionDescription kernel{.name = "k"};
    NVXFunctionDescription visible{.name = "vis", .type = NVXFunctionType::Visible};
    const std::string _path = testing::TempDir() + "archive4-" + std::to_string(getpid());
};

TEST_F(Archive4, AnUnreadableFileGivesNoArchiveAndNamesFindNothing) {
    EXPECT_FALSE(device().newArchiveWithURL(_path + "-absent", &error));
    EXPECT_TRUE(error);

    harvest([&](NVX4Compiler&) {});
    const auto archive = open();
    error = makeRef<NVXError>("untouched", 9, "");
    EXPECT_FALSE(archive->newComputePipelineStateWithName("k", &error));
    EXPECT_FALSE(archive->newRenderPipelineStateWithName("k", &error));
    EXPECT_EQ(error->code(), 9);
}

TEST_F(Archive4, PipelinesComeFromTheFileWithoutACompile) {
    harvest([&](NVX4Compiler& compiler) {
        const auto compute = kernel4();
        const auto render = render4();
        EXPECT_TRUE(compiler.newComputePipelineStateWithDescriptor(&compute, {}, &error));
        EXPECT_TRUE(compiler.newRenderPipelineStateWithDescriptor(&render, {}, &error));
    });
    const auto archive = open();
    takeRequests();

    const auto compute = archive->newComputePipelineStateWithDescriptor(kernel4(), &error);
    ASSERT_TRUE(compute) << describe(error).second;
    EXPECT_TRUE(compute->reflection()) << "the reflection is attached";
    const auto render = archive->newRenderPipelineStateWithDescriptor(render4(), &error);
    ASSERT_TRUE(render) << describe(error).second;
    EXPECT_TRUE(takeRequests().empty());

    auto changed = kernel4();
    changed.maxTotalThreadsPerThreadgroup = 32;
    EXPECT_FALSE(archive->newComputePipelineStateWithDescriptor(changed, &error));
    EXPECT_EQ(describe(error).first, 5);
    auto blended = std::get<NVX4RenderPipelineDescriptor>(render4());
    blended.colorAttachments[0].blendingState = NVXBlendingState::Enabled;
    EXPECT_FALSE(archive->newRenderPipelineStateWithDescriptor(blended, &error));
    EXPECT_EQ(describe(error).first, 5);
    EXPECT_TRUE(takeRequests().empty());
}

TEST_F(Archive4, BinaryFunctionsComeOnlyFromTheFile) {
    harvest([&](NVX4Compiler& compiler) {
        EXPECT_TRUE(compiler.newBinaryFunctionWithDescriptor({.functionDescriptor = named(visible)}, {}, &error));
    });
    const auto archive = open();
    compiler().startLog();
    EXPECT_TRUE(archive->newBinaryFunctionWithDescriptor({.functionDescriptor = named(visible)}, &error))
        << describe(error).second;
    const auto requests = compiler().requests(Token::DynamicLibrary);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].archiveCount, 1u);
    EXPECT_EQ(requests[0].options, rawValue(NVXPipelineOption::FailOnBinaryArchiveMiss));

    EXPECT_FALSE(archive->newBinaryFunctionWithDescriptor(
        {.functionDescriptor = named({.name = "other", .type = NVXFunctionType::Visible})}, &error));
    EXPECT_TRUE(error) << "a function that the file lacks is not compiled";
    EXPECT_FALSE(archive->newBinaryFunctionWithDescriptor({}, &error));
    EXPECT_EQ(describe(error), Described(1, "Internal error looking up binary function"));
}

TEST_F(Archive4, TheClassicArchiveIsMadeOnceFromTheFileLoadedBeforeItsFirstUse) {
    harvest([&](NVX4Compiler& compiler) {
        EXPECT_TRUE(compiler.newBinaryFunctionWithDescriptor({.functionDescriptor = named(visible)}, {}, &error));
    });
    auto early = makeRef<ZVKW9XFamilyArchive_nvxnext>();
    ASSERT_TRUE(early->initWithDevice(&device(), &error));
    EXPECT_FALSE(early->newBinaryFunctionWithDescriptor({.functionDescriptor = named(visible)}, &error));
    ASSERT_TRUE(early->loadFromURL(_path, &error));
    EXPECT_FALSE(early->newBinaryFunctionWithDescriptor({.functionDescriptor = named(visible)}, &error));

    // A compiler request that lists an archive searches it.
    const auto compiler4 = device().newCompilerWithDescriptor({}, nullptr);
    const auto compute = kernel4();
    compiler().startLog();
    EXPECT_TRUE(
        compiler4->newComputePipelineStateWithDescriptor(&compute, {.lookupArchives = {open(), nullptr}}, &error));
    const auto requests = compiler().requests(Token::Compute);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].archiveCount, 1u);
}

}  // namespace
}  // namespace ZVK
