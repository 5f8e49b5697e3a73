/*
 * Checks how a program shares compiled variants between threads and how reflection requests are
 * merged. The first lookup of a key gets a new entry and must finish it, while later lookups get
 * the same entry and wait on it. Lookups that forbid compiling or bypass the cache get a candidate
 * of their own, and consolidate then decides whether the candidate or the cached entry is kept.
 * Blocking is observed through futures that have not completed, and freeing through the use count
 * of a token held by the variant.
 */
#include "compiler/zvka_program.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace ZVK;
using enum NVXPipelineOption;

// A variant's lifetime shows in the use count of what it holds.
struct Variant {
    std::shared_ptr<int> token;
};
using Cache = Program<Variant, int>;
using Outcome = VariantOutcome<Variant>;

// Each call makes a separate object, even though the bytes are the same.
Ref<NVXData> someData() { return makeRef<NVXData>("x", 1); }

// The archiver id is filled in so that a test can see it dropped once the entry is published.
Outcome success(std::shared_ptr<int> token = nullptr) {
    return {.variant = std::make_unique<Variant>(Variant{std::move(token)}), .pipeline_archiver_id = someData()};
}

// needsReattempt decides whether the failure stays in the cache or the next lookup of the key
// starts over.
Outcome failure(std::string message, bool needsReattempt) {
    return {
        .error = NVXCompilerError::CompilationError, .message = std::move(message), .needsReattempt = needsReattempt};
}

// Plays the thread that compiles: it expects a new entry and finishes it at once. An entry that is
// not new is left alone, since finishing it is another caller's duty. The result has not been
// consolidated.
Cache::EntryRef produce(Cache& cache, int key, Outcome outcome, NVXPipelineOption options = None) {
    const Cache::Lookup lookup = cache.getOrCreateVariantEntry(key, options);
    EXPECT_TRUE(lookup.isNew());
    if (lookup.isNew()) lookup.entry->finish(std::move(outcome));
    return lookup.entry;
}

// Needs work started with std::launch::async, as a deferred task would report deferred and not
// timeout. A slow machine can only delay the task further, so it cannot make a true expectation
// fail.
template <class T>
bool isStillRunning(const std::future<T>& work) {
    return work.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
}

TEST(VectorMap, SlotsNeverMoveAndUnusedOnesMatchNothing) {
    VectorMap<int, int> map;
    std::vector<int*> slots;
    for (int key = 1; key <= 10; ++key) {
        // 0 is the value of a value-initialized int, so a spare slot compared by its key alone
        // would match here. The lookup is repeated as the map grows, to meet different numbers of
        // spare slots.
        EXPECT_EQ(map.find(0), nullptr);
        slots.push_back(&map[key]);
    }
    for (int key = 1; key <= 10; ++key) EXPECT_EQ(&map[key], slots[key - 1]);
}

TEST(VariantCache, ManyThreadsShareOneCompile) {
    Cache cache;
    std::atomic<int> compiles = 0;
    // Declared after the cache and the counter so that it is destroyed first: the futures wait for
    // their threads, which use both by reference.
    std::vector<std::future<Variant*>> requests;
    for (int thread = 0; thread < 8; ++thread) {
        requests.push_back(std::async(std::launch::async, [&] {
            const Cache::Lookup lookup = cache.getOrCreateVariantEntry(7);
            // The comma puts both the count and the finish under the if, so just the thread with
            // the new entry does them.
            if (lookup.isNew()) ++compiles, lookup.entry->finish(success());
            lookup.entry->wait();
            return cache.consolidate(lookup.entry, 7)->variant();
        }));
    }
    for (auto& request : requests) {
        const Variant* variant = request.get();
        EXPECT_NE(variant, nullptr);
        EXPECT_EQ(variant, cache.getOrCreateVariantEntry(7).entry->variant());
    }
    EXPECT_EQ(compiles, 1);
}

TEST(VariantCache, FinalFailuresStayAndOthersAreRetriedWithoutDisturbingTheirWaiters) {
    Cache cache;
    produce(cache, 1, failure("bad code", false));
    // A failure that needs no reattempt is handed out again with its message, so bad code is not
    // compiled twice.
    const Cache::Lookup again = cache.getOrCreateVariantEntry(1);
    EXPECT_FALSE(again.isNew());
    EXPECT_EQ(again.entry->outcome().message, "bad code");

    // The retry gets an entry of its own. Whoever still holds the first one keeps seeing its
    // failure, not an outcome that changes under them.
    const Cache::EntryRef missed = produce(cache, 2, failure("not in the archive", true));
    const Cache::EntryRef retried = produce(cache, 2, success());
    EXPECT_NE(retried->variant(), nullptr);
    EXPECT_EQ(missed->outcome().message, "not in the archive");
    EXPECT_EQ(missed->variant(), nullptr);
}

TEST(VariantCache, ACandidateIsPublishedUnlessTheCacheHasAVariant) {
    Cache cache;
    const Cache::EntryRef failed = produce(cache, 1, failure("miss", true), FailOnAnyCompile);
    // With nothing better in the cache, a failed candidate comes back with its own error.
    EXPECT_EQ(cache.consolidate(failed, 1)->outcome().message, "miss");

    produce(cache, 1, failure("bad code", false));
    // The cache now holds a final failure for key 1, and a successful candidate still takes its
    // place.
    const Cache::EntryRef published = cache.consolidate(produce(cache, 1, success(), FailOnBinaryArchiveMiss), 1);
    ASSERT_NE(published->variant(), nullptr);
    EXPECT_FALSE(published->outcome().pipeline_archiver_id);
    EXPECT_EQ(cache.getOrCreateVariantEntry(1).entry->variant(), published->variant());

    const auto token = std::make_shared<int>();
    // Bypassing gives a new entry although key 1 already has a variant, which sets up a candidate
    // that must lose.
    const Cache::Lookup loser = cache.getOrCreateVariantEntry(1, None, /*bypass=*/true);
    loser.entry->finish(success(token));
    EXPECT_EQ(cache.consolidate(loser.entry, 1)->variant(), published->variant());
    // The losing variant is freed during consolidation, even though loser still refers to its
    // entry.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(VariantCache, ACandidateWaitsForAnotherThreadsAttempt) {
    for (const bool otherSucceeds : {true, false}) {
        Cache cache;
        const Cache::EntryRef running = cache.getOrCreateVariantEntry(1).entry;
        const Cache::EntryRef candidate = produce(cache, 1, success(), FailOnAnyCompile);
        // The candidate is already finished, so what holds this call up is the unfinished entry in
        // the cache. If that one succeeds it wins; if it fails the candidate is used.
        auto outcome = std::async(std::launch::async, [&] { return cache.consolidate(candidate, 1); });
        EXPECT_TRUE(isStillRunning(outcome));
        running->finish(otherSucceeds ? success() : failure("bad code", false));
        EXPECT_EQ(outcome.get(), otherSucceeds ? running : candidate);
    }
}

TEST(VariantCache, PruningAndDestructionWaitForAnotherThreadAndFreeTheVariant) {
    const auto token = std::make_shared<int>();
    auto cache = std::make_unique<Cache>();
    // The order matters: pruning leaves a cache in which key 1 is new again for the second round,
    // while the reset destroys it.
    const std::function<void()> drops[] = {[&] { cache->pruneVariant(1); }, [&] { cache.reset(); }};
    for (const auto& drop : drops) {
        const Cache::Lookup lookup = cache->getOrCreateVariantEntry(1);
        ASSERT_TRUE(lookup.isNew());
        auto dropped = std::async(std::launch::async, drop);
        EXPECT_TRUE(isStillRunning(dropped));
        lookup.entry->finish(success(token));
        dropped.get();
        // lookup still holds the entry here, so a count of 1 shows that the variant itself was
        // freed and not merely released by the cache.
        EXPECT_EQ(token.use_count(), 1);
    }
}

TEST(VariantCache, ThreadsWaitForReflectionThatIsBeingFetched) {
    Cache cache;
    produce(cache, 1, success());
    // Asking for statistics on a finished variant leaves the caller nothing to do, unlike the
    // reflection request below.
    EXPECT_EQ(cache.getOrCreateVariantEntry(1, PerformanceStatistics).duty, VariantDuty::None);

    const Cache::Lookup fetch = cache.getOrCreateVariantEntry(1, FunctionInfo);
    ASSERT_EQ(fetch.duty, VariantDuty::FetchReflection);
    auto waiter = std::async(std::launch::async, [&] { cache.getOrCreateVariantEntry(1).entry->wait(); });
    EXPECT_TRUE(isStillRunning(waiter));
    // Has to come before the test ends, because the waiter's future blocks in its destructor until
    // the thread returns.
    fetch.entry->finishReflectionFetch();
}

TEST(ReflectionCache, AsksForEverythingWantedSoFarUntilItHasIt) {
    ReflectionCache cache;
    const ReflectionKey key, otherKey{{1}};
    const Ref<NVXData> data = someData();
    EXPECT_EQ(cache.getOrCreateCompileOptions(BindingInfo | ResourceUsage, key), BindingInfo | ResourceUsage);
    // BindingInfo is still outstanding, so it is asked for again along with the new option.
    // ResourceUsage is not carried over.
    EXPECT_EQ(cache.getOrCreateCompileOptions(FunctionInfo, key), BindingInfo | FunctionInfo);

    cache.signalPending(BindingInfo | FunctionInfo, data, key, NVXCompilerError::NoError);
    // A later, smaller delivery must not replace the data that already covers both options.
    cache.signalPending(BindingInfo, someData(), key, NVXCompilerError::NoError);
    EXPECT_EQ(cache.reflectionData(key), data);
    // BindingInfo has arrived, so just ResourceUsage is left to ask for.
    EXPECT_EQ(cache.getOrCreateCompileOptions(BindingInfo | ResourceUsage, key), ResourceUsage);
    EXPECT_EQ(cache.getOrCreateCompileOptions(BindingInfo, otherKey), BindingInfo);

    // A failure forgets what was asked for but never came.
    cache.signalPending(cache.getOrCreateCompileOptions(StageInputInfo, key), nullptr, key, NVXCompilerError::Timeout);
    // StageInputInfo is gone after the timeout. What had already arrived is requested again with
    // the new option, so that one reply covers all of it, and the old data stays available
    // meanwhile.
    EXPECT_EQ(cache.getOrCreateCompileOptions(BufferTypeInfo, key), BindingInfo | FunctionInfo | BufferTypeInfo);
    EXPECT_EQ(cache.reflectionData(key), data);
}

TEST(ReflectionCache, KeysFollowTheOptionsContents) {
    const auto keyOf = [](std::optional<NVXDictionary::Entries> entries) {
        ReflectionKey key{{1}};
        // The temporary dictionary lives until the end of this statement, so the raw pointer is
        // valid during the call.
        key.initGPUCompilerSPIOptionsHash(entries ? makeRef<NVXDictionary>(*entries).get() : nullptr);
        return key;
    };
    using Entries = NVXDictionary::Entries;
    // Without options the hash is cleared, replacing the 1 that the key started with.
    EXPECT_EQ(keyOf(std::nullopt), ReflectionKey());
    // An empty dictionary differs from none: it gives the hash of empty input, not a cleared one.
    EXPECT_EQ(keyOf(Entries()).gpuCompilerSPIOptionsHash, Platform::sha256({}));
    EXPECT_EQ(keyOf(Entries{{"a", 1}, {"b", 2}}), keyOf(Entries{{"b", 2}, {"a", 1}}));
    // Same names and same values, but paired differently, so the hash has to cover which value
    // belongs to which name.
    EXPECT_NE(keyOf(Entries{{"a", 1}, {"b", 2}}), keyOf(Entries{{"a", 2}, {"b", 1}}));
}

}  // namespace
