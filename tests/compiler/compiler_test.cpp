/*
 * Tests device setup and the compiler front end against a scripted compiler, whose interceptor
 * decides the reply and whose log keeps the requests received. The setup tests create devices and
 * check how the three utility programs are compiled and placed, what is reported on failure and
 * what goes into the cache identity. The request tests call compileProgram and compare what
 * reaches the compiler with what the handler gets back. An interceptor outlives the call it was
 * set for, so a test that goes on to need ordinary replies has to remove it with
 * intercept(nullptr). The death tests cover failures that end the process.
 */
#include "compiler/zvka_compiler.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/events.h"
#include "base/settings.h"
#include "compiler/compiler_core.h"
#include "compiler/zvka_driver_keys.h"
#include "compiler/zvka_driver_program_cache.h"
#include "compiler/zvka_user_key_factory.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_driver_bundle.h"
#include "device/core/zvka_telemetry.h"
#include "device/core/zvka_utility_programs.h"
#include "key_test_support.h"
#include "runtime/binary_archive.h"
#include "testing/death_tests.h"
#include "testing/device_fixture.h"

namespace {

using namespace ZVK;
using Platform::CompilerRequest;
using testing::AllOf, testing::HasSubstr, testing::Not;
using Token = _ZVCStreamToken;
using enum NVXCompilerError;

// The metadata section has to be there and not be empty for the object to be accepted, but its
// 0xFF bytes cannot be read as metadata. That will do for tests that look only at the code, where
// the fill byte tells whose program lies at an address.
Ref<NVXData> objectWithText(size_t size, uint8_t fill) {
    const Platform::CompilerCore::ObjectFile file{
        .sections = {{"__TEXT", "__text", std::vector<uint8_t>(size, fill)},
                     {"__GPU_METADATA", "__main", std::vector<uint8_t>(8, 0xFF)}},
        .symbols = {{"zvc.main", 1, 0}}};
    return makeRef<NVXData>(file.write());
}

class CompilerTest : public Testing::DeviceFixture {
protected:
    Device& core() { return Device::of(device()); }

    // Capturing has to start before the device is created, because the reports are written during
    // creation.
    std::string reportsOfFailedCreation() {
        testing::internal::CaptureStderr();
        EXPECT_EQ(createDevice(), nullptr);
        return testing::internal::GetCapturedStderr();
    }

    // Built from a range and not from a C string, since the data holds binary words with zero
    // bytes in front of the path.
    std::string targetData() {
        const auto bytes = device().compiler()->targetData()->bytes();
        return {bytes.begin(), bytes.end()};
    }

    Ref<NVXFunction> newKernel() {
        return device().newLibraryWithDescription({{{.name = "k"}}})->newFunctionWithName("k");
    }
};

using CompilerSetup = CompilerTest;

TEST_F(CompilerSetup, EachDevicePlacesItsOwnUtilityPrograms) {
    compiler().intercept([](const CompilerRequest& request, NVXBinaryRequestReply& reply) {
        const size_t size = request.token() == Token::Utility ? 100 : request.token() == Token::ContextSave ? 8 : 64;
        reply.binary = objectWithText(size, uint8_t(request.token()));
    });
    for (int made = 0; made < 2; ++made) {
        // Starts the log afresh, so that the second round sees the requests of its own device and
        // not those of the first.
        compiler().startLog();
        const UtilityPrograms& programs = Device::of(*createDevice()).utilityPrograms();
        EXPECT_EQ(programs.utilityAddress, programs.block.gpuAddress());
        // A program takes a multiple of 64 bytes: 100 becomes 128, 64 stays and 8 becomes 64. They
        // therefore start at 0, 128 and 192, and the block has 256 bytes.
        EXPECT_EQ(programs.contextRestoreAddress, programs.utilityAddress + 128);
        EXPECT_EQ(programs.contextSaveAddress, programs.utilityAddress + 192);
        ASSERT_EQ(programs.block.size(), 256u);
        const auto code = programs.block.bytes();
        // The fill byte is the token: 0x31 is 49 for utility, 0x22 is 34 for restore and 0x21 is
        // 33 for save. Bytes 99 and 191 are the last of their programs, so a short copy would show
        // too.
        EXPECT_EQ((Words{code[0], code[99], code[128], code[191], code[192]}), (Words{49, 49, 34, 34, 33}));

        std::vector<Words> keys;
        for (const CompilerRequest& request : compiler().requests()) {
            EXPECT_TRUE(request.sync && request.hasPipelineCache);
            keys.push_back(request.keyWords);
        }
        // The requests go out as utility, save, restore, although restore is placed before save. A
        // key is the token with 0x100 added, then the end word 96. The second device sends the
        // same three requests instead of reusing the first one's programs.
        EXPECT_EQ(keys, (std::vector<Words>{{0x131, 96}, {0x121, 96}, {0x122, 96}}));
    }
}

TEST_F(CompilerSetup, AProgramThatFailsCostsTheDeviceButNotTheNext) {
    const struct {
        Token token;
        std::string name, key;
    } programs[] = {{Token::Utility, "Utility", "31"},
                    {Token::ContextSave, "Context Save", "21"},
                    {Token::ContextRestore, "Context Restore", "22"}};
    Platform::startRecordingEvents();
    for (const auto& [token, name, key] : programs) {
        compiler().startLog();
        // This has to replace the failure set in the round before; if that still held, setup would
        // stop at the earlier program.
        compiler().failRequests(token, Timeout, "slow");
        EXPECT_THAT(reportsOfFailedCreation(),
                    AllOf(HasSubstr("*** Failed to compile " + name + " Program"),
                          HasSubstr("*** Failed to create utility programs"), HasSubstr("*** Compiler setup failed.")));
        // Setup gives up at the first failure, so no request follows the one that failed.
        EXPECT_EQ(compiler().requests().back().token(), token);
        // The key is logged as bytes in memory order: the words 0x131 and 0x60 become 31 01 00 00
        // 60 00 00 00.
        EXPECT_THAT(Platform::takeRecordedEvents().log,
                    testing::Contains(testing::Field(
                        &Platform::LogLine::text, "ZVK: slow (NVXCompilerErrorTimeout). " + key + "01000060000000")));
    }
    compiler().intercept(nullptr);
    // A failure is not remembered: once the compiler answers again, the same process can create a
    // device.
    EXPECT_NE(createDevice(), nullptr);
}

TEST_F(CompilerSetup, ReportsAMissingCompilerOrChip) {
    compiler().refusesNewCompilers = true;
    EXPECT_THAT(reportsOfFailedCreation(), AllOf(HasSubstr("initialize: *** Compiler initialization failed"),
                                                 HasSubstr("setupCompiler: *** Compiler setup failed.")));
    compiler().refusesNewCompilers = false;

    testing::internal::CaptureStderr();
    // Called directly, setupCompiler reports the missing file and returns false, without the
    // "setup failed" line that a failed device creation adds.
    EXPECT_FALSE(core().setupCompiler(0));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                AllOf(HasSubstr("*** FATAL: driver shader binary file not found in " + getBundle()->path +
                                " for extension !!!\n\n"),
                      Not(HasSubstr("setup failed"))));
}

TEST_F(CompilerSetup, TheCacheIdentityCoversTheCompilerHashAndTheTargetData) {
    Platform::setEnvironmentVariable("ZVC_ENABLE_STATUS_FILE", "1");
    const std::string data = targetData(), path = getBundle()->resourcePath();
    // The index counts 32-bit words. The words are loaded unaligned because a string's buffer
    // promises no alignment for them.
    const auto word = [&](size_t index) { return loadUnaligned<uint32_t>(&data[4 * index]); };
    EXPECT_EQ(word(0) & 0xFFFF, 0x14u);
    EXPECT_EQ((Words{word(1), word(2), word(16), word(17), word(34)}),
              (Words{128, uint32_t(path.size()), 1024, 896, 384}));
    // Words 0 to 34 fill the first 140 bytes and the path runs to the very end. So the status
    // variable set above is not included; that takes internal diagnostics, which another test
    // turns on.
    EXPECT_EQ(data.substr(140), path);

    // The identity is the SHA-256 of the hash file's numbers, one byte each, followed by the
    // target data, so a change in either gives a different identity. The order matters, as the
    // other way round would give another digest.
    Platform::Sha256 identity;
    std::ifstream hash(Platform::compilerHashPath());
    for (unsigned byte; hash >> std::hex >> byte;) identity.updateValue(uint8_t(byte));
    identity.update(data);
    EXPECT_EQ(device().compiler()->cacheUUID(), identity.finish());
}

TEST(CompilerHash, TakesTheLowByteOfEachSixteenBitNumberUntilOneCannotBeRead) {
    // The process id keeps test runs that go on at the same time from writing to one file.
    const std::string path = testing::TempDir() + "compiler-hash-" + std::to_string(getpid());
    std::string thirtyThree;
    for (int number = 0; number < 33; ++number) thirtyThree += "1 ";
    // 12345 does not fit in sixteen bits and still gives its low byte, 0x45, and reading goes on.
    // At zz it stops, so the 3 behind it is not used. Of 33 numbers the last is dropped, because
    // the digest has 32 bytes.
    const struct {
        std::string text;
        std::vector<uint8_t> start;  // the rest is 0
    } cases[] = {
        {"88 f5\n0d\n", {0x88, 0xF5, 0x0D}},
        {"12345 1FF 0x2a 7", {0x45, 0xFF, 0x2A, 0x07}},
        {"1 zz 3", {0x01}},
        {"", {}},
        {thirtyThree, std::vector<uint8_t>(32, 1)},
    };
    for (const auto& [text, start] : cases) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before it is read back.
        std::ofstream(path) << text;
        Platform::Digest expected{};
        std::ranges::copy(start, expected.begin());
        EXPECT_EQ(readCompilerHash(path), expected) << text;
    }

    std::filesystem::remove(path);
    const uint64_t before = Platform::absoluteTime();
    testing::internal::CaptureStderr();
    const Platform::Digest hash = readCompilerHash(path);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("initialize_block_invoke: *** Could not open: " + path));
    // Without a file the first 8 bytes hold the current time and the other 24 are zero. The exact
    // time cannot be foreseen, so it is checked against readings taken before and after the call.
    const uint64_t time = loadUnaligned<uint64_t>(hash.data());
    EXPECT_GE(time, before);
    EXPECT_LE(time, Platform::absoluteTime());
    EXPECT_EQ(std::count(hash.begin() + 8, hash.end(), 0), 24);
}

TEST_F(CompilerSetup, InternalDiagnosticsPassTheStatusVariablesOn) {
    Platform::settings().internalDiagnostics = true;
    Platform::settings().processName = "My App.2";
    Platform::setEnvironmentVariable("ZVC_FORCE_PIC", "yes");
    Platform::setEnvironmentVariable("ZVC_ENABLE_STATUS_FILE", "1");
    // The space and the dot in the process name become underscores. Names and values end in a line
    // break, but nothing separates the path from the first name. ZVC_FORCE_PIC was set first and
    // still comes second, so the order of setting does not count.
    EXPECT_THAT(targetData(), testing::EndsWith("ResourcesZVC_CLIENT_PROCESS_NAME\nzvc_status_My_App_2\n"
                                                "ZVC_ENABLE_STATUS_FILE\n1\nZVC_FORCE_PIC\nyes\n"));
}

using CompileRequests = CompilerTest;

TEST_F(CompileRequests, EveryOutcomeReachesTheHandlerOnce) {
    const std::string internal = "Internal error during function compilation";
    // The second object has bytes, but as the first half of a file it cannot be deserialized.
    const Ref<NVXData> good = objectWithText(8, 1), cut = makeRef<NVXData>(good->data(), good->size() / 2);
    // An error from the compiler is passed on even if a good object comes with it. Without an
    // error, a missing or unreadable object becomes CompilationError. A message from the compiler
    // is kept in either case, and the internal text stands in only for a failure that came without
    // one.
    const struct {
        NVXBinaryRequestReply answer;
        NVXCompilerError error;
        CompilerMessage message;
    } cases[] = {
        {{NoError, {}, good}, NoError, {}},
        {{NoError, "a warning", good}, NoError, "a warning"},
        {{Timeout, "slow", good}, Timeout, "slow"},
        {{FatalError}, FatalError, internal},
        {{NoError, "nothing came of it"}, CompilationError, "nothing came of it"},
        {{NoError}, CompilationError, internal},
        // The compiler said something, so that is kept even though its object cannot be read.
        {{NoError, "a warning", cut}, CompilationError, "a warning"},
    };
    const Compiler& front = core().compiler();
    for (const auto& expected : cases) {
        compiler().intercept([&](const CompilerRequest&, NVXBinaryRequestReply& reply) { reply = expected.answer; });
        int calls = 0;
        front.compileProgram(BlitVertexProgramKey(), {}, [&](const auto& reply, auto error, const auto& message) {
            ++calls;
            EXPECT_EQ(error, expected.error);
            EXPECT_EQ(message, expected.message);
            // After a failure the handler gets an empty reply, also for the Timeout case, whose
            // object was good.
            EXPECT_EQ(reply.section(ZVCSection::Text).size, error == NoError ? 8u : 0u);
        });
        // Counted straight after the call: with the default timing the handler has run by the time
        // compileProgram returns.
        EXPECT_EQ(calls, 1);
    }
    // The interceptor refers to expected, which is gone with the loop, so it must not answer
    // another request.
    compiler().intercept(nullptr);
}

TEST_F(CompileRequests, OnlyPrecompiledKeysAreOfferedTheSystemsCache) {
    const Compiler& front = core().compiler();
    compiler().startLog();
    front.compileProgram(BlitVertexProgramKey(), {}, [](auto&&...) {});
    front.compileProgram(BlitSparseProgramKey(), {}, [](auto&&...) {});
    const auto requests = compiler().requests();
    // BlitVertexProgramKey is not precompiled to the pipeline cache and BlitSparseProgramKey is,
    // which decides whether the request carries the cache.
    EXPECT_FALSE(requests.at(0).hasPipelineCache);
    EXPECT_TRUE(requests.at(1).hasPipelineCache);
    EXPECT_EQ(requests.at(1).kind, CompilerRequest::Kind::Key);
}

TEST_F(CompileRequests, ArchivesArePassedOnAndCounted) {
    Platform::settings().mainBundle.path = "/Applications/Test.app";
    const auto archive = makeRef<_NVXBinaryArchive>();
    ASSERT_TRUE(archive->initWithDevice(&device(), {}, nullptr));
    // The shift binds tighter than the &, so this reads bits 46 and 47. Archives to search set the
    // lower bit and a destination archive the upper one.
    const auto archiveUsage = [&] { return core().telemetry().usage().words[0] >> 46 & 3; };
    EXPECT_EQ(archiveUsage(), 0u);

    compiler().startLog();
    core().compiler().compileProgram(BlitVertexProgramKey(), {archive},
                                     [](const auto&, auto error, const auto&) { EXPECT_EQ(error, NoError); });
    EXPECT_EQ(compiler().requests().at(0).kind, CompilerRequest::Kind::KeyWithArchives);
    EXPECT_EQ(archiveUsage(), 1u);

    core().compiler().compileProgram(ComputeProgramKey(),
                                     {.function = newKernel(), .destinationBinaryArchive = archive, .sync = true},
                                     nullptr, [](auto&&...) {});
    // The upper bit joins the one set by the first call, 1 + 2 = 3; usage adds up over the life of
    // the device.
    EXPECT_EQ(archiveUsage(), 3u);
}

TEST_F(CompileRequests, AnAsynchronousReplyComesOnAnotherThread) {
    const Compiler& front = core().compiler();
    std::promise<std::thread::id> repliedOn;
    auto reply = repliedOn.get_future();
    holdCompiler();
    front.compileProgram(
        BlitVertexProgramKey(), {}, [&](auto&&...) { repliedOn.set_value(std::this_thread::get_id()); },
        CompileTiming::Asynchronous);
    // The call has returned although its request is still held, so it did not wait for the reply.
    EXPECT_EQ(compiler().heldCount(), 1u);
    releaseCompiler();
    // get() blocks until the handler has run, which keeps the captured promise alive for as long
    // as the other thread needs it.
    EXPECT_NE(reply.get(), std::this_thread::get_id());
}

TEST_F(CompileRequests, AFunctionRequestCarriesKeyAndIdentityAndIsTimed) {
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction = newKernel();
    descriptor.maxTotalThreadsPerThreadgroup = 64;
    const auto key = UserProgramKeyFactory{DeviceKeyState::of(core())}.CreateComputeProgramKey(descriptor);

    advanceClock({});
    compiler().startLog();
    // Leaves the reply as it is and only moves the clock while the request is being answered, so
    // the 5 microseconds come back as 5000 nanoseconds of compile time.
    compiler().intercept([](auto&&...) { advanceClock(std::chrono::microseconds(5)); });
    // The second round passes no script, to show that the compile works without one and what the
    // request then lacks.
    for (const Ref<NVXData>& script : {descriptor.newPipelineScript(), Ref<NVXData>()}) {
        CompileFunctionReplyMetadata metadata;
        core().compiler().compileProgram(
            key, {.function = descriptor.computeFunction, .oirScript = script, .pipelineOptions = 3, .sync = true},
            nullptr, [&](const auto&, const auto& given) { metadata = given; });
        EXPECT_EQ(metadata.error, NoError);
        EXPECT_TRUE(metadata.reflection && metadata.compileTimeStatistics);
        EXPECT_EQ(metadata.compileTimeNanoseconds, 5000u);
    }
    const auto requests = compiler().requests();
    EXPECT_EQ(requests.at(0).keyWords, streamOf(key));
    // The identity is the SHA-256 of the script's bytes, so the request without a script has none.
    EXPECT_EQ(requests.at(0).functionId, Platform::sha256(std::vector<uint8_t>{6, 0, 64, 0, 0, 0}));
    EXPECT_EQ(requests.at(1).functionId, std::nullopt);
}

TEST_F(CompileRequests, BrokenInvariantsEndTheProcess) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const Compiler& front = core().compiler();
    // Pipeline options are given here without a function, and that must stop the process instead
    // of reaching the handler as an error.
    EXPECT_DEATH(
        front.compileProgram(BlitVertexProgramKey(), {.pipelineOptions = 1, .sync = true}, nullptr, [](auto&&...) {}),
        "");
}

// A stop leaves only what it wrote to standard error, so the dying process shows its log there too.
void showLogAsItDies(int) {
    // The handler may simply return, since abort() ends the process even then.
    for (const auto& line : Platform::takeRecordedEvents().log) {
        std::fprintf(stderr, "log %d: %s\n", static_cast<int>(line.level), line.text.c_str());
    }
}

TEST(DriverCompileFailureDeathTest, TheComposedMessageIsLoggedAsAFaultAndEndsTheProcess) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    // The key appears in the message as hex bytes in memory order, hence 1c010000.
    const uint8_t key[] = {0x1c, 0x01, 0x00, 0x00};
    const auto data = makeRef<NVXData>(key, sizeof key);
    // This text becomes part of a regular expression, so the parentheses and the full stop are
    // escaped.
    const std::string composed = "too slow \\(NVXCompilerErrorTimeout\\)\\. 1c010000";
    EXPECT_DEATH(
        {
            Platform::startRecordingEvents();
            std::signal(SIGABRT, showLogAsItDies);
            reportDriverCompileFailure(DriverCompileFailure::EndsProcess, *data, Timeout, "too slow");
        },
        testing::ContainsRegex("Nuvra crashed: " + composed + "\n.*log " +
                               std::to_string(static_cast<int>(Platform::LogLevel::Fault)) + ": " + composed + "\n"));
}

}  // namespace
