/*
 * Adds pipeline descriptors to a binary archive and checks what is recorded, compiled and
 * reported. SetUp makes an archive with no file behind it, small builders supply the descriptors,
 * and the fixture's compiler keeps a log of requests. Tests read that log through a helper that
 * pairs a stage with whether the archive was its destination, so the order of additions within a
 * test matters until the log is restarted. Later tests write the archive to disk, reopen it and
 * make pipelines that must find their code there. The last test wraps functions and dynamic
 * libraries as binary functions.
 */
#include <nuvra/binary_archive.h>

#include <functional>

#include "compiler/zvka_binary_function.h"
#include "programs/zvka_dynamic_library.h"
#include "runtime/binary_archive.h"
#include "tests/pipelines/compute_pipeline_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using Kind = _NVXBinaryArchive::PipelineKind;
using Token = _ZVCStreamToken;

class ArchiveAddition : public Testing::ComputePipelineFixture {
protected:
    void SetUp() override {
        ComputePipelineFixture::SetUp();
        // The descriptor names no file, so each test starts from an archive without earlier
        // additions. A failed assertion here keeps the test body from running, which is why the
        // tests use the archive without checking it.
        archive = device().newBinaryArchiveWithDescriptor({}, &error);
        ASSERT_TRUE(archive) << failure().second;
    }

    // The cast is unchecked and relies on the device making this concrete class. It opens the list
    // of recorded descriptors, which the tests reach through no other call.
    _NVXBinaryArchive& base() const { return static_cast<_NVXBinaryArchive&>(*archive); }
    // Keeps the order of recording and any repeats, so a test can compare the whole sequence of
    // additions.
    std::vector<Kind> recordedKinds() const {
        std::vector<Kind> kinds;
        for (const auto& recorded : base().recordedDescriptors()) kinds.push_back(recorded.kind);
        return kinds;
    }

    NVXTileRenderPipelineDescriptor tile(NVXFunctionDescription description = {.name = "t"}) {
        NVXTileRenderPipelineDescriptor descriptor;
        descriptor.tileFunction = function(std::move(description));
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }
    // The vertex function outputs both color and uv, while the fragment function names color
    // alone. With false, the fragment function stays null and the vertex stage is the one stage to
    // compile.
    NVXRenderPipelineDescriptor render(bool withFragment) {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction =
            function({.name = "v", .type = NVXFunctionType::Vertex, .outputs = {{{"color"}, {"uv", 2}}}});
        if (withFragment) {
            descriptor.fragmentFunction =
                function({.name = "f", .type = NVXFunctionType::Fragment, .fragment = {{{"color"}}}});
        }
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }

    // The stream of every compile request so far, and whether each was for the archive.
    static std::vector<std::pair<Token, bool>> compiles() {
        std::vector<std::pair<Token, bool>> made;
        for (const auto& request : compiler().requests()) {
            // Requests of other kinds are skipped, so that the lists compared below hold stage
            // compiles alone.
            if (request.kind == Platform::CompilerRequest::Kind::Function)
                made.emplace_back(request.token(), request.hasDestinationArchive);
        }
        return made;
    }

    Ref<NVXBinaryArchive> archive;
};

TEST_F(ArchiveAddition, RecordsEveryDescriptorAndRejectsBadOnes) {
    // Null is refused with code 2, the same code that a descriptor failing its validation gets
    // further down.
    EXPECT_FALSE(archive->addRenderPipelineFunctionsWithDescriptor(nullptr, &error));
    EXPECT_THAT(failure(), Pair(2, "pipeline descriptor is nil"));
    EXPECT_EQ(error->domain(), "ZVKNuvraW9X");
    // Here the error pointer is null too, so the failure must be reported by the return value
    // alone.
    EXPECT_FALSE(archive->addComputePipelineFunctionsWithDescriptor(nullptr, nullptr));

    const NVXTileRenderPipelineDescriptor empty;
    Ref<NVXError> invalid;
    // The device's own validation is run first to obtain its text. The archive must then give that
    // same text, which keeps this test independent of the wording.
    ASSERT_FALSE(empty.validateWithDevice(&device(), &invalid));
    EXPECT_FALSE(archive->addTileRenderPipelineFunctionsWithDescriptor(&empty, &error));
    EXPECT_THAT(failure(), Pair(2, invalid->localizedDescription()));
    const NVXMeshRenderPipelineDescriptor noMesh;
    EXPECT_FALSE(archive->addMeshRenderPipelineFunctionsWithDescriptor(&noMesh, NVXPipelineOption::None, &error));
    EXPECT_EQ(failure().first, 2);

    // Four additions failed and four kinds are recorded, so recording happens even for a null or
    // invalid descriptor. A null one leaves a record without a label.
    EXPECT_THAT(recordedKinds(), ElementsAre(Kind::Render, Kind::Compute, Kind::TileRender, Kind::MeshRender));
    EXPECT_FALSE(base().recordedDescriptors()[0].label);
    EXPECT_TRUE(compiles().empty());
}

TEST_F(ArchiveAddition, CompilesEachStageForTheArchiveAndMakesNoPipeline) {
    const auto kernelDescriptor = kernel();
    EXPECT_TRUE(archive->addComputePipelineFunctionsWithDescriptor(&kernelDescriptor, &error));
    EXPECT_FALSE(error);
    const auto tileDescriptor = tile();
    EXPECT_TRUE(archive->addTileRenderPipelineFunctionsWithDescriptor(&tileDescriptor, &error));
    const auto withoutFragment = render(false);
    EXPECT_TRUE(archive->addRenderPipelineFunctionsWithDescriptor(&withoutFragment, &error)) << failure().second;
    const auto withFragment = render(true);
    EXPECT_TRUE(archive->addRenderPipelineFunctionsWithDescriptor(&withFragment, &error)) << failure().second;
    // Four additions give five compiles: one each for the kernel, the tile and the render
    // descriptor without a fragment function, then two for the full one. Its fragment stage comes
    // before its vertex stage.
    EXPECT_THAT(compiles(), ElementsAre(Pair(Token::Compute, true), Pair(Token::Tile, true), Pair(Token::Vertex, true),
                                        Pair(Token::Fragment, true), Pair(Token::Vertex, true)));
    for (const auto& request : compiler().requests()) EXPECT_TRUE(request.sync);

    // The compiled tile function was kept, so a pipeline made from it compiles nothing more.
    EXPECT_TRUE(
        device().newRenderPipelineStateWithTileDescriptor(&tileDescriptor, NVXPipelineOption::None, nullptr, &error));
    EXPECT_EQ(compiler().requests(Token::Tile).size(), 1u);
}

// Without a fragment function, the mesh and object stages are compiled straight for the archive.
// Adding one puts a mesh request without a destination in front, so the mesh function then appears
// twice.
TEST_F(ArchiveAddition, AMeshDescriptorCompilesItsAnalysisAndEachStage) {
    NVXMeshRenderPipelineDescriptor descriptor;
    descriptor.meshFunction =
        function({.name = "m", .type = NVXFunctionType::Mesh, .outputs = {{{"color"}, {"uv", 2}}}});
    descriptor.objectFunction = function({.name = "o", .type = NVXFunctionType::Object});
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    EXPECT_TRUE(archive->addMeshRenderPipelineFunctionsWithDescriptor(&descriptor, NVXPipelineOption::None, &error))
        << failure().second;
    EXPECT_THAT(compiles(), ElementsAre(Pair(Token::Mesh, true), Pair(Token::Object, true)));

    // Drops the two requests made so far, which would otherwise lead the next list.
    compiler().startLog();
    descriptor.fragmentFunction = function({.name = "f", .type = NVXFunctionType::Fragment, .fragment = {{{"color"}}}});
    EXPECT_TRUE(archive->addMeshRenderPipelineFunctionsWithDescriptor(&descriptor, NVXPipelineOption::None, &error))
        << failure().second;
    // The analysis only finds the varyings for the fragment stage, and is not kept.
    EXPECT_THAT(compiles(), ElementsAre(Pair(Token::Mesh, false), Pair(Token::Fragment, true), Pair(Token::Mesh, true),
                                        Pair(Token::Object, true)));
}

TEST_F(ArchiveAddition, MapsTheErrorOfTheFirstStageThatFails) {
    const auto kernelDescriptor = kernel();
    const auto tileDescriptor = tile();
    const auto renderDescriptor = render(true);
    // Each addition is paired with the stage it compiles first. For the render descriptor that is
    // the fragment stage, so failing it also shows that the addition stops there.
    const std::pair<Token, std::function<bool()>> additions[] = {
        {Token::Compute, [&] { return archive->addComputePipelineFunctionsWithDescriptor(&kernelDescriptor, &error); }},
        {Token::Tile, [&] { return archive->addTileRenderPipelineFunctionsWithDescriptor(&tileDescriptor, &error); }},
        {Token::Fragment,
         [&] { return archive->addRenderPipelineFunctionsWithDescriptor(&renderDescriptor, &error); }}};
    for (const auto& [token, add] : additions) {
        // Each pair is a compiler code and the error code it must become. Codes 1, 2 and 3 move up
        // by one, but 7 becomes 5, so the mapping is not a plain offset.
        for (const auto& [compilerCode, code] : {std::pair{1, 2}, {2, 3}, {3, 4}, {7, 5}}) {
            SCOPED_TRACE(testing::Message() << int(token) << " " << compilerCode);
            compiler().startLog();
            compiler().failRequests(token, NVXCompilerError(compilerCode), "broken");
            EXPECT_FALSE(add());
            EXPECT_THAT(failure(), Pair(code, "broken"));
            // The vertex stage follows the fragment stage, and is never asked for.
            EXPECT_THAT(compiles(), ElementsAre(Pair(token, true)));
        }
    }
    // Ends the failure set by the last round. The render descriptor that just failed must now be
    // added, so a failure leaves nothing behind that blocks a second try.
    compiler().intercept(nullptr);
    EXPECT_TRUE(archive->addRenderPipelineFunctionsWithDescriptor(&renderDescriptor, &error));
    EXPECT_FALSE(error);
}

TEST_F(ArchiveAddition, ALibraryThatCannotBeLoadedFailsTheAddition) {
    const auto kernelDescriptor = kernel({.name = "k", .imports = {"nowhere"}});
    EXPECT_FALSE(archive->addComputePipelineFunctionsWithDescriptor(&kernelDescriptor, &error));
    EXPECT_THAT(failure().second, HasSubstr("nowhere"));
    const auto tileDescriptor = tile({.name = "t", .imports = {"nowhere"}});
    // Clears the kernel's error, whose text also holds the library name and would satisfy the next
    // check by itself.
    error = nullptr;
    EXPECT_FALSE(archive->addTileRenderPipelineFunctionsWithDescriptor(&tileDescriptor, &error));
    EXPECT_THAT(failure().second, HasSubstr("nowhere"));
    EXPECT_TRUE(compiles().empty());

    // With the library there, both are compiled.
    const auto exported = library({.name = "nowhere"});
    auto linked = kernel({.name = "k2", .imports = {"nowhere"}});
    // The import is met by name: the library exported as "nowhere" is handed over with the
    // descriptor, and the addition that failed before now succeeds.
    linked.preloadedLibraries = {exported};
    EXPECT_TRUE(archive->addComputePipelineFunctionsWithDescriptor(&linked, &error)) << failure().second;
}

TEST_F(ArchiveAddition, ANewArchiveMayStartFromAFile) {
    Ref<NVXError> missing;
    EXPECT_FALSE(device().newBinaryArchiveWithDescriptor({.url = "/nonexistent/archive"}, &missing));
    EXPECT_TRUE(missing);

    const auto kernelDescriptor = kernel();
    ASSERT_TRUE(archive->addComputePipelineFunctionsWithDescriptor(&kernelDescriptor, &error));
    const auto tileDescriptor = tile();
    ASSERT_TRUE(archive->addTileRenderPipelineFunctionsWithDescriptor(&tileDescriptor, &error));
    // The process number keeps test processes running at the same time from writing to one file.
    const std::string path = testing::TempDir() + "additions" + std::to_string(getpid());
    ASSERT_TRUE(archive->serializeToURL(path, &error)) << failure().second;
    const auto reopened = device().newBinaryArchiveWithDescriptor({.url = path}, &error);
    // Removed before the assertion, so the file does not stay behind when reopening fails. The
    // lookups below therefore have to work after the path is gone.
    std::remove(path.c_str());
    ASSERT_TRUE(reopened) << failure().second;
    // What the file holds is looked up, and not compiled again.
    auto fresh = kernel();
    fresh.binaryArchives = {reopened};
    fresh.pipelineLibrary = makeRef<NVXPipelineLibrary>();
    // With run-time compilation off, the pipeline can come from the reopened archive alone, so
    // success proves the lookup.
    fresh.pipelineLibrary->setDisableRunTimeCompilation(true);
    EXPECT_TRUE(create(fresh)) << failure().second;

    // The descriptor is taken by value, so attaching the archive changes a copy. The option turns
    // a miss into a failure: the tile that was added is found, and the one named "other" is not.
    const auto fromArchive = [&](NVXTileRenderPipelineDescriptor descriptor) {
        descriptor.binaryArchives = {reopened};
        return device().newRenderPipelineStateWithTileDescriptor(
            &descriptor, NVXPipelineOption::FailOnBinaryArchiveMiss, nullptr, &error);
    };
    EXPECT_TRUE(fromArchive(tile())) << failure().second;
    EXPECT_FALSE(fromArchive(tile({.name = "other"})));
}

TEST_F(ArchiveAddition, ABinaryFunctionKeepsTheCodeOfAVisibleFunction) {
    const auto visible = binaryFunction({.name = "b"});
    const auto wrapped = makeRef<ZVKW9XFamilyBinaryFunction>();
    ASSERT_TRUE(wrapped->initWithFunction(visible));
    EXPECT_EQ(wrapped->function(), visible);
    EXPECT_EQ(wrapped->name(), "b");
    EXPECT_EQ(wrapped->functionType(), NVXFunctionType::Visible);
    ASSERT_TRUE(wrapped->dynamicLibrary());
    // The wrapper and the static lookup must give the same library object for one visible
    // function, not two equal ones.
    EXPECT_EQ(wrapped->dynamicLibrary(), ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*visible));
    EXPECT_FALSE(wrapped->intersectionProgram());

    const auto plain = makeRef<ZVKW9XFamilyBinaryFunction>();
    // A kernel is accepted as well, but it has neither a dynamic library nor an intersection
    // program to offer.
    ASSERT_TRUE(plain->initWithFunction(function({.name = "k"})));
    EXPECT_FALSE(plain->dynamicLibrary() || plain->intersectionProgram());
    EXPECT_FALSE(makeRef<ZVKW9XFamilyBinaryFunction>()->initWithDynamicLibrary(nullptr));
    EXPECT_FALSE(makeRef<ZVKW9XFamilyBinaryFunction>()->initWithIntersectionProgram(nullptr));
    const auto fromLibrary = makeRef<ZVKW9XFamilyBinaryFunction>();
    ASSERT_TRUE(fromLibrary->initWithDynamicLibrary(wrapped->dynamicLibrary()));
    EXPECT_EQ(fromLibrary->dynamicLibrary(), wrapped->dynamicLibrary());
}

}  // namespace
}  // namespace ZVK
