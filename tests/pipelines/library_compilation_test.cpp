#include <gmock/gmock.h>

#include <filesystem>

#include "base/events.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_shader_factory.h"
#include "programs/zvka_dynamic_library.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;

class LibraryCompilation : public Testing::DeviceFixture {
protected:
    bool reported(TelemetryFeature feature) { return Device::of(device()).telemetry().usage().has(feature); }
    Ref<NVXFunction> newFunction() { return source->newFunctionWithName("f"); }

    const Ref<NVXLibrary> source = device().newLibraryWithDescription(
        {.functions = {{.name = "f", .type = NVXFunctionType::Intersection}}, .installName = "libf"});
    Ref<NVXError> error = makeRef<NVXError>("stale", 0, "");
};

TEST_F(LibraryCompilation, AVisibleFunctionGetsItsLibrary) {
    const Ref<NVXFunction> function = newFunction();
    compiler().startLog();
    compiler().intercept([](auto&, NVXBinaryRequestReply& reply) { reply.debugInstrumentationData = reply.binary; });
    Platform::startTracing();
    device().compileVisibleFunction(*function, {}, &error);

    EXPECT_FALSE(error);
    const auto library = ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function);
    ASSERT_TRUE(library);
    EXPECT_TRUE(ZVKW9XFamilyDynamicLibrary::implOf(*library)->linkInfo().exported_symbols.contains("f"));
    EXPECT_EQ(function->precompiledOutput()->size(), 0u);
    EXPECT_TRUE(function->debugInstrumentationData());
    EXPECT_TRUE(reported(TelemetryFeature::SeparateCompile));
    EXPECT_EQ(compiler().requests().at(0).functionId, NVXUINT256_t{});
    EXPECT_THAT(Platform::takeRecordedEvents().traceEvents,
                ElementsAre(testing::Field(&Platform::TraceEvent::code, 512),
                            testing::Field(&Platform::TraceEvent::code, 513)));
}

TEST_F(LibraryCompilation, TheArchiveFormLeavesTheFunctionAlone) {
    const Ref<NVXFunction> function = newFunction();
    device().compileVisibleFunction(*function, {}, nullptr, &error);
    EXPECT_FALSE(error);
    EXPECT_FALSE(function->vendorPrivate());
    EXPECT_FALSE(reported(TelemetryFeature::SeparateCompile));

    compiler().failRequests(_ZVCStreamToken::DynamicLibrary, NVXCompilerError::Timeout, "late");
    device().compileVisibleFunction(*function, {}, nullptr, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
}

TEST_F(LibraryCompilation, TheKeyCarriesTheComputeDescriptorsOptions) {
    NVXComputePipelineDescriptor descriptor;
    descriptor.driverCompilerOptions = makeRef<NVXDictionary>(NVXDictionary::Entries{
        {"maxNumRegisters", 0x10040}, {"disableTextureRWBoundsCheck", true}, {"zvk_enable_stack_shadow", true}});
    compiler().startLog();
    EXPECT_TRUE(device().newDynamicLibrary(source.get(), &descriptor, &error));
    EXPECT_TRUE(device().newDynamicLibraryWithDescriptor({.library = source, .options = 0x1'00000002}, &error));

    const auto requests = compiler().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].keyWords, testing::Contains(0x300u | 1 << 2 | 0x40 << 10 | 1 << 27));
    EXPECT_THAT(requests[1].keyWords, testing::Contains(0x300u));
    EXPECT_EQ(requests[1].options, 2u);
}

TEST_F(LibraryCompilation, EveryFormFailsOnceWithTheMappedError) {
    const std::string internal = "Internal error during function compilation";
    enum Binary { kGood, kMissing, kUnreadable };
    const struct {
        uint64_t compilerError;
        Binary binary;
        std::optional<std::string> message;
        int64_t code;
    } cases[] = {{0, kMissing, {}, 3},     {0, kUnreadable, {}, 3}, {1, kGood, "fatal", 2},
                 {2, kMissing, "typo", 3}, {3, kMissing, {}, 4},    {7, kMissing, "odd", 5}};
    for (const auto& c : cases) {
        compiler().intercept([&](auto&, NVXBinaryRequestReply& reply) {
            reply.error = NVXCompilerError(c.compilerError);
            reply.message = c.message;
            if (c.binary != kGood) reply.binary = c.binary == kMissing ? nullptr : makeRef<NVXData>("junk", 4);
        });
        const Ref<NVXFunction> function = newFunction();
        std::array<Ref<NVXError>, 4> errors;
        std::atomic<int> calls = 0;
        device().compileVisibleFunction(*function, {}, &errors[0]);
        EXPECT_FALSE(device().newDynamicLibrary(source.get(), &errors[1]));
        EXPECT_FALSE(device().newDynamicLibrary(source.get(), nullptr));

        holdCompiler();
        device().compileVisibleFunction(*function, {}, [&](Ref<NVXError> e) { errors[2] = e, ++calls; });
        Device::of(device()).commonShaderFactory().createDynamicLibrary(
            {source}, [&](Ref<NVXDynamicLibrary>, Ref<NVXError> e) { errors[3] = e, ++calls; });
        EXPECT_EQ(calls, 0);
        releaseCompiler();
        EXPECT_EQ(calls, 2);

        for (const Ref<NVXError>& failure : errors) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(std::tuple(failure->domain(), failure->code(), failure->localizedDescription()),
                      std::tuple("ZVKNuvraW9X", c.code, c.message.value_or(internal)));
        }
        EXPECT_FALSE(function->vendorPrivate());
    }
    compiler().intercept(nullptr);
    EXPECT_FALSE(reported(TelemetryFeature::SeparateCompile));
}

TEST_F(LibraryCompilation, ASavedLibraryLoadsAndServesImports) {
    const std::string path = testing::TempDir() + "libf-" + std::to_string(getpid());
    EXPECT_FALSE(device().newDynamicLibraryWithURL(path, &error));
    EXPECT_EQ(error->domain(), NVXLibraryErrorDomain);
    ASSERT_TRUE(device().newDynamicLibrary(source.get(), &error)->serializeToURL(path, &error));

    const Ref<NVXDynamicLibrary> loaded = device().newDynamicLibraryWithDescriptor({.url = path}, &error);
    std::filesystem::remove(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ZVKW9XFamilyDynamicLibrary::implOf(*loaded)->linkInfo().name, "libf");
    const auto kernel =
        device().newLibraryWithDescription({{{.name = "k", .imports = {"f"}}}})->newFunctionWithName("k");
    EXPECT_THAT(device().loadDynamicLibrariesForFunction(*kernel, {}, &error), ElementsAre(loaded));
}

TEST_F(LibraryCompilation, LibraryRequestsLeaveTheirMarks) {
    EXPECT_TRUE(device().newLibraryWithData(NVXData(source->description().serialize()), nullptr));
    EXPECT_TRUE(reported(TelemetryFeature::OfflineCompile));
    EXPECT_FALSE(reported(TelemetryFeature::SourceCompile));
    EXPECT_FALSE(device().newLibraryWithFile("", nullptr));
    EXPECT_TRUE(reported(TelemetryFeature::SourceCompile));
}

}  // namespace
}  // namespace ZVK
