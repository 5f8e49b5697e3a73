// The variant cache: everyone who needs a function under the same key shares one compile and one variant.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/lock.h"
#include "base/queue.h"
#include "compiler/zvka_reflection_cache.h"
#include "support/zvks_vector_map.h"

namespace ZVK {

// What an attempt to make a variant came to.
template <class Variant>
struct VariantOutcome {
    std::unique_ptr<Variant> variant;  // null after a failure
    NVXCompilerError error = NVXCompilerError::NoError;
    std::optional<std::string> message;
    Ref<NVXData> pipeline_archiver_id;  // kept only with a variant
    bool needsReattempt = false;        // the failure lay in the request, so the next one tries again
};

template <class Variant, class Key>
class Program;

// One attempt to make a variant. A retry gets a new entry, so each requester reads the outcome that it waited for.
// The variant belongs to the program, and does not outlast it.
template <class Variant>
class ProgramVariantEntry {
public:
    explicit ProgramVariantEntry(bool isCandidate) : _isCandidate(isCandidate) { _group.enter(); }

    // The producer calls this once.
    void finish(VariantOutcome<Variant> outcome) {
        if (!outcome.variant) outcome.pipeline_archiver_id = nullptr;
        _outcome = std::move(outcome);
        _isFinished.store(true, std::memory_order_release);
        _group.leave();
    }
    void finishReflectionFetch() { _group.leave(); }

    // Both wait for the producer, and for reflection that is being fetched.
    void wait() const { _group.wait(); }
    void notify(Platform::Work completion) const { _group.notify(std::move(completion)); }

    // Never waits: null while the attempt runs, and after a failure.
    Variant* variant() const { return isFinished() ? _outcome.variant.get() : nullptr; }
    // Only after the wait.
    const VariantOutcome<Variant>& outcome() const { return _outcome; }

private:
    template <class, class>
    friend class Program;

    bool isFinished() const { return _isFinished.load(std::memory_order_acquire); }
    bool hasFailed() const { return isFinished() && !_outcome.variant; }
    bool needsReattempt() const { return hasFailed() && _outcome.needsReattempt; }

    // The producer may hold on to the entry for longer than the memory of its variant lasts.
    void destroyVariant() {
        wait();
        _outcome.variant.reset();
    }

    const Platform::WaitGroup _group;
    VariantOutcome<Variant> _outcome;
    std::atomic<bool> _isFinished{false};
    bool _isCandidate;  // made for one request, outside the cache
};

// What a requester owes the entry before it waits on it.
enum class VariantDuty {
    None,
    Produce,          // compile, `signalPending`, then `finish`
    FetchReflection,  // ask the runtime for it, `signalPending`, then `finishReflectionFetch`
};

// The variants and the reflection of one function, or of one kind of driver program. Owned by the function or by the
// device core. Thread-safe; no lock is held during a compile or a wait.
template <class Variant, class Key>
class Program : public ReflectionCache {
public:
    using Entry = ProgramVariantEntry<Variant>;
    using EntryRef = std::shared_ptr<Entry>;

    struct Lookup {
        bool isNew() const { return duty == VariantDuty::Produce; }

        EntryRef entry;
        VariantDuty duty;
    };

    // Waits for the attempts that are still running.
    ~Program() {
        _variants.forEachValue([](const EntryRef& entry) {
            if (entry) entry->destroyVariant();
        });
    }

    // `options` come from `getOrCreateCompileOptions`. A request that must reach an archive or the compiler itself gets
    // a candidate entry, so pass whatever comes back to `consolidate` after the wait.
    Lookup getOrCreateVariantEntry(const Key& key, NVXPipelineOption options = NVXPipelineOption::None,
                                   bool bypass = false) {
        if (bypass ||
            hasAny(options, NVXPipelineOption::FailOnBinaryArchiveMiss | NVXPipelineOption::FailOnAnyCompile)) {
            return {std::make_shared<Entry>(/*isCandidate=*/true), VariantDuty::Produce};
        }
        std::lock_guard guard(_lock);
        EntryRef& entry = _variants[key];
        if (!entry || entry->needsReattempt()) {
            entry = std::make_shared<Entry>(/*isCandidate=*/false);
            return {entry, VariantDuty::Produce};
        }
        if (!hasAny(options, NVXPipelineOption::ReflectionMask)) return {entry, VariantDuty::None};
        entry->_group.enter();
        return {entry, VariantDuty::FetchReflection};
    }

    // The entry that holds a finished request's outcome. A candidate's variant enters the cache, unless that has one.
    EntryRef consolidate(EntryRef entry, const Key& key) {
        if (!entry->_isCandidate || !entry->variant()) return entry;
        while (EntryRef cached = publishUnlessCached(entry, key)) {
            cached->wait();
            if (!cached->variant()) continue;
            entry->destroyVariant();
            return cached;
        }
        return entry;
    }

    // Destroys the key's variant, once it is compiled. Nobody may be using it.
    void pruneVariant(const Key& key) {
        std::unique_lock guard(_lock);
        const EntryRef entry = std::move(_variants[key]);
        guard.unlock();
        if (entry) entry->destroyVariant();
    }

private:
    // Gives the entry that is in the candidate's way: one that has a variant or may yet get one.
    EntryRef publishUnlessCached(const EntryRef& candidate, const Key& key) {
        std::lock_guard guard(_lock);
        EntryRef& cached = _variants[key];
        if (cached && !cached->hasFailed()) return cached;
        candidate->_isCandidate = false;
        candidate->_outcome.pipeline_archiver_id = nullptr;
        cached = candidate;
        return nullptr;
    }

    VectorMap<Key, EntryRef> _variants;
};

}  // namespace ZVK
