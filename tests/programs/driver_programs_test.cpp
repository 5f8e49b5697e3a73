/*
 * Checks how the driver's program caches answer a lookup while compiles are pending, finished or
 * failed. A lookup queues the exact variants and, where the key allows it, compiles an uber
 * variant at once to stand in, which the caller then holds a use of. Later lookups find the exact
 * variants, and an uber variant goes one second after its last use is released. The tests steer
 * this by holding and releasing the compiler and by moving the clock, then read the result from
 * the request log, the use counts and the recorded events.
 */
#include "programs/zvka_driver_programs.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include "base/events.h"
#include "base/settings.h"
#include "device/core/zvka_uber_variant_uses.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_software_end_of_tile_variant.h"
#include "testing/death_tests.h"
#include "tests/programs/stage_fixture.h"

namespace {

using namespace ZVK;
using namespace Testing;
using namespace std::chrono_literals;
using testing::ElementsAre;
using Token = _ZVCStreamToken;

// Passed with each lookup, so that the trace test can tell which events carry their caller.
constexpr uint64_t kCaller = 0xCA11;

class DriverProgramCaches : public StageFixture {
protected:
    // `synchronous` and `keyWords` read this log, so it has to run before a test makes its first
    // lookup.
    DriverProgramCaches() { compiler().startLog(); }

    // Two attachments, of which `loadMask` are loaded and the rest cleared.
    static BackgroundObjectProgramKey loadKey(uint64_t loadMask) {
        return {.ds = {.encoded = {4 << 5, 4 << 5}, .state = 0x400403},
                .state = (3 & ~loadMask) << 24 | loadMask << 32};
    }
    // The low flag bits leave out what is discarded: storeKey(0x0103, 2) has 0x0101 there, while
    // `targets` keeps both numbers as given.
    static EndOfTileProgramKey storeKey(uint16_t written, uint16_t discarded = 0) {
        return {.state = {.words = {0x0402'0100}, .flags = 0x0040'0041'0000'0000u | (written & ~discarded)},
                .targets = {written, discarded}};
    }

    DriverPrograms& programs() { return core().driverPrograms(); }
    auto populate(const BackgroundObjectProgramKey& key) {
        return programs().populateBackgroundObjectProgramVariants(key, {}, kCaller);
    }
    auto populate(const EndOfTileProgramKey& key) {
        return programs().populateEndOfTileProgramVariants(key, {}, kCaller);
    }

    // A use stays counted until a test releases it; letting go of the returned variants does not
    // lower the count.
    uint64_t uses(UberProgramKind kind) { return liveUberVariantUses(core(), kind); }

    // Of the requests so far, oldest first.
    static std::vector<bool> synchronous(Token token) {
        std::vector<bool> flags;
        for (const auto& request : compiler().requests(token)) flags.push_back(request.sync);
        return flags;
    }
    static std::vector<uint32_t> keyWords(Token token, size_t request) {
        return compiler().requests(token).at(request).keyWords;
    }
};

using DriverProgramCachesDeathTest = DriverProgramCaches;

TEST_F(DriverProgramCaches, AnUberVariantStandsInUntilTheExactOneIsCompiled) {
    // No target in the high byte and none discarded, so the key needs no separate second variant,
    // and `second` equals `variant` both before and after the compile.
    auto key = storeKey(1);
    key.state.words[9] = 0x0200'0001;
    holdCompiler();
    const auto early = populate(key);
    EXPECT_TRUE(early.variant->isUber());
    EXPECT_EQ(early.second, early.variant);
    EXPECT_EQ(uses(UberProgramKind::EndOfTile), 1u);

    // The state of the uber key, which begins after two key words. Apart from its first and last
    // word it is zero, so nothing of the exact key's 0x04020100 is carried over. Request 1 is the
    // uber compile, as request 0 is the exact one still held.
    std::vector<uint32_t> uberState(20);
    uberState[0] = 0x0200'0001;
    uberState[19] = 0x0200'0000;
    const auto sent = keyWords(Token::EndOfTile, 1);
    EXPECT_THAT(std::span(sent).subspan(2, 20), testing::ElementsAreArray(uberState));

    releaseCompiler();
    const auto late = populate(key);
    EXPECT_FALSE(late.holdsUberUse());
    EXPECT_EQ(late.second, late.variant);
    // Still the use taken by `early`, which nothing has released; the second lookup added none.
    EXPECT_EQ(uses(UberProgramKind::EndOfTile), 1u);
    EXPECT_THAT(synchronous(Token::EndOfTile), ElementsAre(false, true));
}

TEST_F(DriverProgramCaches, APassThatClearsAlsoGetsAVariantThatLoadsEverything) {
    holdCompiler();
    const auto early = populate(loadKey(1));
    EXPECT_TRUE(early.variant->isUber());
    EXPECT_EQ(early.second, early.variant);
    releaseCompiler();

    const auto late = populate(loadKey(1));
    EXPECT_FALSE(late.holdsUberUse());
    EXPECT_NE(late.second, late.variant);
    EXPECT_EQ(late.variant->companion(), late.second);
    // The companion is the very variant that a key loading both attachments finds, so the two keys
    // share one compile.
    EXPECT_EQ(populate(loadKey(3)).variant, late.second);
    EXPECT_EQ(populate(loadKey(3)).second, late.second);
    // Two queued compiles, the exact variant and the one that loads everything, then the uber
    // variant that is waited for. The later lookups add no request.
    EXPECT_THAT(synchronous(Token::BackgroundObject), ElementsAre(false, false, true));
    EXPECT_EQ(uses(UberProgramKind::BackgroundObject), 1u);
    EXPECT_EQ(uses(UberProgramKind::EndOfTile), 0u);
}

TEST_F(DriverProgramCaches, AnExactVariantNeverKeepsAnUberCompanion) {
    // Only the store before a split writes the discarded target; that compile fails.
    compiler().intercept([](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        // Key word 20 is the low half of the state flags. It is 0x0101 for the key itself and 3
        // for its companion, which drops the high byte and stores the discarded target too, so
        // just the companion's compile fails.
        if (request.token() == Token::EndOfTile && request.keyWords[20] == 3) reply.error = NVXCompilerError::Timeout;
    });
    Platform::startRecordingEvents();
    populate(storeKey(0x0103, 2));
    releaseCompiler();
    EXPECT_THAT(Platform::takeRecordedEvents().log,
                testing::Contains(testing::FieldsAre(
                    Platform::LogLevel::Fault, testing::MatchesRegex("ZVK: .* .NVXCompilerErrorTimeout.\\. 13.*"))));

    const auto variants = populate(storeKey(0x0103, 2));
    EXPECT_FALSE(variants.variant->isUber());
    EXPECT_TRUE(variants.second->isUber());
    // The uber variant is handed out as `second` for this lookup but not recorded on the exact
    // variant, which would otherwise point at something that goes away when its uses end.
    EXPECT_EQ(variants.variant->companion(), nullptr);
    EXPECT_EQ(uses(UberProgramKind::EndOfTile), 2u);
    // Two lookups made three requests in all: the failed compile is not tried again.
    EXPECT_THAT(synchronous(Token::EndOfTile), ElementsAre(false, false, true));
}

TEST_F(DriverProgramCaches, KeysThatNoUberVariantServesAreWaitedFor) {
    holdCompiler();
    for (unsigned bit : {55, 56}) {
        auto key = storeKey(1);
        // The flags are 64 bits wide, so the 1 must be too before it is shifted by 55 or 56.
        key.state.flags |= uint64_t{1} << bit;
        EXPECT_FALSE(populate(key).holdsUberUse());
    }
    // Both copies are taken before `spills` is changed, so each of the three keys differs from
    // loadKey(3) in one respect only.
    auto spills = loadKey(3), mightSpill = spills, otherConfiguration = spills;
    spills.ds.state |= 1 << 21;
    mightSpill.ds.state &= ~(1u << 22);
    otherConfiguration.state |= uint64_t{4} << 41;
    for (const auto& key : {spills, mightSpill, otherConfiguration}) EXPECT_FALSE(populate(key).holdsUberUse());

    EXPECT_TRUE(populate(EndOfTileProgramKey::uberKey(true, false)).holdsUberUse());
    EXPECT_EQ(uses(UberProgramKind::EndOfTile), 1u);
    // Nothing was left queued: each of these lookups compiled what it needed synchronously,
    // although the compiler was held.
    EXPECT_EQ(compiler().heldCount(), 0u);
}

TEST_F(DriverProgramCaches, ThePreferenceTurnsUberVariantsOff) {
    Platform::settings().preferences["DisableDriverUberVariants"] = true;
    const auto variants = populate(storeKey(0x0100));
    EXPECT_FALSE(variants.holdsUberUse());
    EXPECT_EQ(variants.variant->companion(), variants.second);
    EXPECT_THAT(synchronous(Token::EndOfTile), ElementsAre(true, true));
    EXPECT_EQ(keyWords(Token::EndOfTile, 0)[20], 0x0100u);
    // The companion's key drops the high byte, so 0x0100 becomes 0.
    EXPECT_EQ(keyWords(Token::EndOfTile, 1)[20], 0u);
}

TEST_F(DriverProgramCaches, UberVariantsGoOneSecondAfterTheirLastUse) {
    advanceClock(0s);
    core().setupDeferred();
    const auto checkKind = [&](UberProgramKind kind, const auto& key) {
        // Each call takes one more use. Identifiers are compared, not pointers, because a rebuilt
        // variant may get the address of the one that went.
        const auto use = [&] { return populate(key).variant->uniqueIdentifier(); };
        const uint64_t first = use();
        // The count falls to 0 and the second starts, but the next use comes after 999 ms and must
        // find the same variant.
        releaseUberVariantUses(core(), kind, 1);
        advanceClock(999ms);
        EXPECT_EQ(use(), first);
        advanceClock(10s);  // the timer finds that use
        EXPECT_EQ(use(), first);

        const uint64_t address = populate(key).variant->placement().code.gpuAddress();
        // Three uses are open by now: two from the calls of `use` since the last release and one
        // from reading the address.
        releaseUberVariantUses(core(), kind, 3);
        advanceClock(1s);
        const auto rebuilt = populate(key);
        EXPECT_NE(rebuilt.variant->uniqueIdentifier(), first);
        // The same address again shows that the dropped variant gave its code memory back.
        EXPECT_EQ(rebuilt.variant->placement().code.gpuAddress(), address);
    };
    checkKind(UberProgramKind::BackgroundObject, BackgroundObjectProgramKey::uberKey(2));
    checkKind(UberProgramKind::EndOfTile, EndOfTileProgramKey::uberKey(true, true));
}

TEST_F(DriverProgramCaches, EachDeviceDropsItsUberVariantsAfterItsOwnLastUse) {
    advanceClock(0s);
    // Keeps the first device alive, as `createDevice` puts another in its place and `firstCore` is
    // only a reference.
    const Ref<NVXDevice> first = &device();
    Device& firstCore = core();
    createDevice();
    Device& secondCore = core();
    ASSERT_NE(&firstCore, &secondCore);
    const auto key = EndOfTileProgramKey::uberKey(true, true);
    const auto use = [&](Device& device) {
        device.setupDeferred();
        return device.driverPrograms().populateEndOfTileProgramVariants(key, {}, kCaller).variant->uniqueIdentifier();
    };
    const uint64_t firstVariant = use(firstCore), secondVariant = use(secondCore);

    // The first device's last use goes while the second still uses its own.
    releaseUberVariantUses(firstCore, UberProgramKind::EndOfTile, 1);
    advanceClock(1s);
    EXPECT_NE(use(firstCore), firstVariant);
    EXPECT_EQ(use(secondCore), secondVariant);

    // The second device has been used twice, so both uses must go before its variant does.
    releaseUberVariantUses(secondCore, UberProgramKind::EndOfTile, 2);
    advanceClock(1s);
    EXPECT_NE(use(secondCore), secondVariant);
}

TEST_F(DriverProgramCaches, LookupsAreTraced) {
    // The device is made before tracing starts, and the first `takeCodes` below discards whatever
    // was recorded up to then.
    core();
    Platform::startTracing();
    const auto takeCodes = [&] {
        std::vector<uint32_t> codes;
        for (const auto& event : Platform::takeRecordedEvents().traceEvents) {
            EXPECT_EQ(event.arguments[0], core().traceID());
            // Compares two truths: codes from 548 up must carry the caller, and lower ones must
            // not.
            EXPECT_EQ(event.arguments[1] == kCaller, event.code >= 548) << event.code;
            const bool isAsynchronousStart = event.code == 544 && event.arguments[2] == 1;
            codes.push_back(isAsynchronousStart ? 0 : event.code);
        }
        return codes;
    };
    takeCodes();
    holdCompiler();
    populate(loadKey(3));
    // Within the lookup, 548 to 549, the exact compile is only started, while the uber compile
    // starts and ends. The missing 545 comes once the compiler is released.
    EXPECT_THAT(takeCodes(), ElementsAre(548, 0, 544, 545, 549));
    releaseCompiler();
    EXPECT_THAT(takeCodes(), ElementsAre(545));

    const auto& empty = programs().emptyEndOfTileVariant(kCaller);
    EXPECT_EQ(&programs().emptyEndOfTileVariant(kCaller), &empty);
    // The first call compiles between 550 and 551; the second finds the variant and has nothing in
    // between.
    EXPECT_THAT(takeCodes(), ElementsAre(550, 546, 547, 551, 550, 551));
    programs().findOrCreateSWEndOfTileVariant(storeKey(1), {}, kCaller);
    EXPECT_THAT(takeCodes(), ElementsAre(550, 546, 547, 551));
}

TEST_F(DriverProgramCaches, ThreadsShareOneCompileOfEachKey) {
    DriverProgramCache<BlitComputeProgramVariant, BlitComputeProgramKey> blits(core());
    std::array<const void*, 6> found{};
    {
        std::vector<std::jthread> threads;
        for (const void*& variant : found) {
            threads.emplace_back([&] {
                variant = &blits.findOrCreateDriverProgramVariant({});
                while (populate(loadKey(0)).holdsUberUse())
                    releaseUberVariantUses(core(), UberProgramKind::BackgroundObject, 1);
            });
        }
    }
    // The block above joins the threads as it ends, so `found` is complete before it is read.
    EXPECT_THAT(found, testing::Each(found[0]));
    EXPECT_EQ(compiler().requests(Token::BlitCompute).size(), 1u);
    // The exact variant and its companion that loads everything, once each for all six threads.
    // Synchronous requests are left out of the count.
    EXPECT_EQ(std::ranges::count(synchronous(Token::BackgroundObject), false), 2);
    EXPECT_EQ(uses(UberProgramKind::BackgroundObject), 0u);
}

TEST_F(DriverProgramCaches, OnlyPrecompiledProgramsAreWaitedForByATry) {
    DriverProgramCache<BlitComputeProgramVariant, BlitSparseProgramKey> precompiled(core());
    DriverProgramCache<BlitComputeProgramVariant, BlitComputeProgramKey> onDemand(core());
    holdCompiler();
    EXPECT_NE(precompiled.tryFindOrCreateDriverProgramVariant({}), nullptr);
    // The null result still starts the compile, and releasing the compiler lets it finish for the
    // next try.
    EXPECT_EQ(onDemand.tryFindOrCreateDriverProgramVariant({}), nullptr);
    releaseCompiler();
    EXPECT_NE(onDemand.tryFindOrCreateDriverProgramVariant({}), nullptr);
}

TEST_F(DriverProgramCachesDeathTest, AFailureEndsTheProcessOfWhoeverNeedsTheVariant) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    DriverProgramCache<BlitComputeProgramVariant, BlitSparseProgramKey> cache(core());
    compiler().failRequests(Token::BlitSparse, NVXCompilerError::CompilationError, "no good");
    EXPECT_DEATH(cache.findOrCreateDriverProgramVariant({}), "no good .NVXCompilerErrorCompilationError.\\. 11010000");

    // The death test above ran in a child process, so this cache has not seen the failure yet. A
    // try waits for this kind of key, so null here means a failed compile, not a pending one.
    EXPECT_EQ(cache.tryFindOrCreateDriverProgramVariant({}), nullptr);
    // The failure is now in the cache, and the process ends on the check for a null variant, not
    // on the compiler's message.
    EXPECT_DEATH(cache.findOrCreateDriverProgramVariant({}), "returnVariant != nullptr");

    // The tile-dispatch program says only what the compiler said.
    compiler().failRequests(Token::TileDispatchVertex, NVXCompilerError::CompilationError, "not this one");
    EXPECT_DEATH(programs().findOrCreateTileDispatchVertexProgram(TileDispatchVertexProgramKey(0)),
                 testing::AllOf(testing::HasSubstr("not this one"), testing::Not(testing::HasSubstr("NVXCompiler"))));
}

// The compile failure that ends the process is logged as a fault first. The log dies with the process, so the child
// tells of it as it aborts.
TEST_F(DriverProgramCachesDeathTest, TheFailureThatEndsTheProcessIsLoggedAsAFault) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    DriverProgramCache<BlitComputeProgramVariant, BlitSparseProgramKey> cache(core());
    compiler().failRequests(Token::BlitSparse, NVXCompilerError::CompilationError, "no good");
    const auto tellAndExit = [] {
        Platform::startRecordingEvents();
        // The handler writes to stderr, which the death test matches. It leaves through `_Exit`
        // because `abort` would still end the process by signal if the handler returned, and the
        // exit code would not be 3.
        std::signal(SIGABRT, [](int) {
            for (const auto& [level, text] : Platform::takeRecordedEvents().log)
                std::fprintf(stderr, "logged %d: %s\n", static_cast<int>(level), text.c_str());
            std::_Exit(3);
        });
    };
    const std::string fault = "logged " + std::to_string(static_cast<int>(Platform::LogLevel::Fault)) + ": .*no good";
    // The comma runs the setup inside the child, just before the lookup, so the parent keeps its
    // own signal handling.
    EXPECT_EXIT((tellAndExit(), cache.findOrCreateDriverProgramVariant({})), testing::ExitedWithCode(3), fault);
}

}  // namespace
