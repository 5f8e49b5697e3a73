// How the device finds or compiles a variant of one of its own programs.
#pragma once

#include <memory>
#include <type_traits>

#include "compiler/zvka_compiler.h"
#include "compiler/zvka_program.h"
#include "device/core/zvka_device.h"

namespace ZVK {

// The trace events with which a cache tells of its compiles. Most caches have none.
struct DriverCompileEvents {
    void traceStart(const Device&, const void* entry, CompileTiming) const;
    void traceVariantMade(const Device&, const void* entry, const ZVCDeserializedReply&) const;

    uint32_t started = 0;
    uint32_t variantMade = 0;
};

// The driver cannot work without its programs. Only a caller that has a stand-in survives a failure. The process
// ends with the compiler's message, the error and the key data, or with the message alone. A program that only fails
// the pipeline that needs it hands its failure back.
enum class DriverCompileFailure : uint8_t { EndsProcess, EndsProcessWithMessage, IsLogged, IsReturned };

void reportDriverCompileFailure(DriverCompileFailure, const NVXData& keyData, NVXCompilerError, const CompilerMessage&);
[[noreturn]] void stopWithCompilerMessage(const CompilerMessage&);
[[noreturn]] void stopForMissingDriverVariant();

// The only variant of a precompiled program whose key is nothing but its token.
template <class Variant>
std::unique_ptr<Variant> compileRawVariant(Device& device, _ZVCStreamToken token, auto... arguments) {
    std::unique_ptr<Variant> variant;
    const auto handleReply = [&](const auto& reply, NVXCompilerError error, const CompilerMessage& message) {
        if (error != NVXCompilerError::NoError) {
            reportDriverCompileFailure(DriverCompileFailure::EndsProcess, *rawKeyData(token), error, message);
        }
        variant = std::make_unique<Variant>(device, reply, arguments...);
    };
    device.compiler().compileRawProgram(token, handleReply);
    return variant;
}

template <class Variant, class Key>
VariantOutcome<Variant> constructDriverVariant(Device& device, const ZVCDeserializedReply& reply, const Key& key) {
    if constexpr (std::is_constructible_v<Variant, Device&, const ZVCDeserializedReply&, const Key&>) {
        return {.variant = std::make_unique<Variant>(device, reply, key)};
    } else {
        return {.variant = std::make_unique<Variant>(device, reply)};
    }
}

// The variants of one driver program, each compiled once however many threads ask. Owned by the device core; a variant
// lasts as long as the cache unless it is pruned.
template <class Variant, class Key>
class DriverProgramCache {
public:
    // A variant, or the failure of a check of the reply.
    using MakeVariant = VariantOutcome<Variant> (*)(Device&, const ZVCDeserializedReply&, const Key&);

    explicit DriverProgramCache(Device& device, DriverCompileEvents events = {},
                                MakeVariant makeVariant = constructDriverVariant<Variant, Key>,
                                DriverCompileFailure onFailure = DriverCompileFailure::EndsProcess)
        : _device(device), _events(events), _makeVariant(makeVariant), _onFailure(onFailure) {}

    // Waits for the compiler.
    Variant& findOrCreateDriverProgramVariant(const Key& key, const NVXBinaryArchives& archives = {}) {
        const auto lookup = _program.getOrCreateVariantEntry(key);
        if (lookup.isNew()) {
            compile(lookup.entry, key, archives, CompileTiming::Synchronous, _onFailure);
        }
        if (Variant* ready = lookup.entry->variant()) return *ready;
        lookup.entry->wait();
        if (!lookup.entry->variant()) stopForMissingDriverVariant();
        return *lookup.entry->variant();
    }

    // Waits only for a precompiled program. Null while the compile runs, and for good once it has failed.
    Variant* tryFindOrCreateDriverProgramVariant(const Key& key, const NVXBinaryArchives& archives = {}) {
        const auto lookup = _program.getOrCreateVariantEntry(key);
        if (lookup.isNew()) {
            const bool isPrecompiled = key.isPrecompiledToPipelineCache() || key.isPrecompiledToBinaryArchive();
            compile(lookup.entry, key, archives,
                    isPrecompiled ? CompileTiming::Synchronous : CompileTiming::Asynchronous,
                    DriverCompileFailure::IsLogged);
        }
        return lookup.entry->variant();
    }

    // Waits for the compiler, and hands back a failure, which stays: it is not compiled again.
    const VariantOutcome<Variant>& findOrCreateDriverProgramOutcome(const Key& key) {
        const auto lookup = _program.getOrCreateVariantEntry(key);
        if (lookup.isNew())
            compile(lookup.entry, key, {}, CompileTiming::Synchronous, DriverCompileFailure::IsReturned);
        lookup.entry->wait();
        return lookup.entry->outcome();
    }

    void pruneVariant(const Key& key) { _program.pruneVariant(key); }

private:
    using EntryRef = typename Program<Variant, Key>::EntryRef;

    // The cache may be gone as soon as the entry is finished, so that comes last.
    void compile(const EntryRef& entry, const Key& key, const NVXBinaryArchives& archives, CompileTiming timing,
                 DriverCompileFailure onFailure) {
        const auto handleReply = [this, entry, key, onFailure](const ZVCDeserializedReply& reply,
                                                               NVXCompilerError error, const CompilerMessage& message) {
            VariantOutcome<Variant> outcome{.error = error, .message = message};
            if (error == NVXCompilerError::NoError) {
                // The compiler's message stays with a variant; a failed check gives its own.
                VariantOutcome<Variant> made = _makeVariant(_device, reply, key);
                if (made.variant) {
                    outcome.variant = std::move(made.variant);
                    _events.traceVariantMade(_device, entry.get(), reply);
                } else {
                    outcome = std::move(made);
                }
            }
            if (!outcome.variant)
                reportDriverCompileFailure(onFailure, *serialize(key), outcome.error, outcome.message);
            entry->finish(std::move(outcome));
        };
        _events.traceStart(_device, entry.get(), timing);
        _device.compiler().compileProgram(key, archives, handleReply, timing);
    }

    Device& _device;
    const DriverCompileEvents _events;
    const MakeVariant _makeVariant;
    const DriverCompileFailure _onFailure;  // of a lookup that waits
    Program<Variant, Key> _program;
};

}  // namespace ZVK
