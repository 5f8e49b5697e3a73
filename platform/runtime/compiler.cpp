/*
 * Each public call wraps its work in a closure that yields a reply, and submits it to the
 * process-wide `CompilerControl`, which decides when it runs. The closures copy what they need
 * from the request and never touch the compiler object. A function request parses its key data,
 * then tries the archives, the pipeline cache and at last a compile, and files the result for
 * later requests. Driver programs are looked up only in archives, and libraries are compiled each
 * time. Failures inside a compile are thrown as `CompileError` and become error replies in
 * `answer`.
 */
#include "runtime/compiler.h"

#include <nuvra/binary_archive.h>

#include <filesystem>

#include "base/clock.h"
#include "base/digest.h"
#include "compiler/compiler_core.h"
#include "compiler/description_format.h"
#include "runtime/compiler_control.h"
#include "runtime/device_registry.h"
#include "runtime/pipeline_cache.h"

using namespace Platform;
using CompilerCore::CompileError;
using CompilerCore::KeyData;

namespace {

// The least target data that `initWithTargetData` accepts: 12 bytes pass and 11 fail. Only the
// size is checked, not the content.
constexpr size_t kTargetHeaderBytes = 12;

// Requests carry their options as plain integers, 64 bits wide for functions and 32 for libraries,
// so they become the enum again here.
bool asksFor(uint64_t options, NVXPipelineOption option) { return hasAny(NVXPipelineOption(options), option); }

// Takes the bytes of the object as they lie in memory, so `T` must be a flat type without
// pointers. A `uint64_t` gives 8 bytes and `NVXCompileTimes` gives 32.
template <class T>
Ref<NVXData> dataOf(const T& value) {
    return makeRef<NVXData>(&value, sizeof value);
}

// Null data reads as an empty span, which spares callers a null check. The span borrows, so the
// data must outlive it.
std::span<const uint8_t> bytesOf(const Ref<NVXData>& data) { return data ? data->bytes() : std::span<const uint8_t>(); }

// Bytes that do not fill a last word are dropped: 10 bytes give 2 words. Null data gives none, and
// the check for empty keeps it from being dereferenced.
std::vector<uint32_t> wordsOf(const Ref<NVXData>& data) {
    std::vector<uint32_t> words(bytesOf(data).size() / sizeof(uint32_t));
    if (!words.empty()) std::memcpy(words.data(), data->data(), words.size() * sizeof(uint32_t));
    return words;
}

Ref<NVXData> reflectionOf(const NVXFunction& function) { return makeRef<NVXData>(encode(function.description())); }

// Runs a compile on parsed key data, and turns what goes wrong into a reply.
template <class Compile>
NVXBinaryRequestReply answer(const Ref<NVXData>& keyData, Compile compile) {
    // Key data that does not parse is a `FatalError`, while a refused or failed compile is a
    // `CompilationError`. The callback runs before this returns, so it may capture locals by
    // reference.
    const std::optional<KeyData> key = KeyData::parse(bytesOf(keyData));
    if (!key) return {.error = NVXCompilerError::FatalError, .message = "Malformed driver key data"};
    try {
        return compile(*key);
    } catch (const CompileError& error) {
        return {.error = NVXCompilerError::CompilationError, .message = error.what()};
    }
}

// The pointers are borrowed from the functions, which must outlive the result. Null entries are
// skipped, so the result can be shorter than the list.
std::vector<const NVXFunctionDescription*> descriptionsOf(const NVXFunctions& functions) {
    std::vector<const NVXFunctionDescription*> descriptions;
    for (const Ref<NVXFunction>& function : functions) {
        if (function) descriptions.push_back(&function->description());
    }
    return descriptions;
}

// The driver gives an identifier only with a pipeline script; otherwise all that shapes the code makes one.
NVXUINT256_t functionIdOf(const NVXCompileFunctionRequestData& request) {
    if (request.vendorPluginFunctionId) return *request.vendorPluginFunctionId;
    Sha256 digest;
    digest.update(bytesOf(request.driverKeyData));
    digest.update(bytesOf(request.frameworkData));
    for (const NVXFunctions* list : {&request.visibleFunctions, &request.privateVisibleFunctions}) {
        for (const NVXFunctionDescription* function : descriptionsOf(*list)) digest.update(encode(*function));
        // The count closes each list, so that a function moved from one list to the other changes
        // the identifier. One visible function hashes as f, 1, 0, and the same function as a
        // private one hashes as 0, f, 1.
        digest.updateValue(list->size());
    }
    return digest.finish();
}

// A tile function is filed as a kernel, whichever its own type.
FunctionStore::Key storeKeyOf(const NVXCompileFunctionRequestData& request, const KeyData& key) {
    // The key data's token decides this, not the function. Lookups and stores both use this key,
    // so a change here makes entries already filed unreachable. The function must not be null.
    const bool isTile = key.token() == _ZVCStreamToken::Tile;
    return {request.function->bitCodeHash(), isTile ? NVXFunctionType::Kernel : request.function->functionType(),
            functionIdOf(request)};
}

// Any of the three grounds is enough. A miss counts as one only if there was an archive to search:
// with an empty list, `FailOnBinaryArchiveMiss` alone still lets the compile go ahead.
bool forbidsCompiling(const NVXCompileFunctionRequestData& request) {
    return (asksFor(request.pipelineOptions, NVXPipelineOption::FailOnBinaryArchiveMiss) &&
            !request.binaryArchives.empty()) ||
           asksFor(request.pipelineOptions, NVXPipelineOption::FailOnAnyCompile) ||
           (request.pipelineCache && request.pipelineCache->forbidsCompiling);
}

// Called only after the archives and the cache have missed, so a ban on compiling never stops a
// function that is already there. It fills in just the statistics of the reply; the caller takes
// the rest from the entry. When it throws, nothing is stored.
FunctionStore::Entry compileAnew(const NVXCompileFunctionRequestData& request, const KeyData& key,
                                 NVXBinaryRequestReply& reply) {
    const NVXFunction& function = *request.function;
    if (forbidsCompiling(request)) {
        throw CompileError("Function " + function.name() + " is not precompiled, and compiling it is not allowed");
    }
    const Duration start = monotonicTime();
    const CompilerCore::Reply compiled = CompilerCore::compileFunction(
        function.description(), key,
        {descriptionsOf(request.visibleFunctions), descriptionsOf(request.privateVisibleFunctions)});
    const Duration translated = monotonicTime();
    const FunctionStore::Entry entry{compiled.write(), reflectionOf(function)};

    // The backend's share is what remains after the translation, namely writing the binary and
    // encoding the reflection. If translation ends after 5000 ns and all is done after 5600, the
    // times are 5600, 5600, 5000 and 600.
    const uint64_t translator = (translated - start).count(), total = (monotonicTime() - start).count();
    reply.compileTimeStatistics = dataOf(NVXCompileTimes{total, total, translator, total - translator});
    reply.serviceStatistics = dataOf(total);
    return entry;
}

NVXBinaryRequestReply findOrCompile(const NVXCompileFunctionRequestData& request, const KeyData& key) {
    // This must come before `storeKeyOf`, which dereferences the function.
    if (!request.function) throw CompileError("The request names no function");
    const FunctionStore::Key storeKey = storeKeyOf(request, key);
    NVXPipelineCache* cache = request.pipelineCache.get();

    NVXBinaryRequestReply reply;
    std::optional<FunctionStore::Entry> entry = findInArchives(request.binaryArchives, storeKey);
    if (!entry && cache) entry = cache->functions.find(storeKey);
    if (!entry) entry = compileAnew(request, key, reply);

    // An entry is stored wherever it came from, so a hit in an archive also fills the cache, and a
    // hit in either also reaches the destination archive. A read-only cache is searched but not
    // written.
    if (cache && !cache->isReadOnly()) cache->functions.store(storeKey, *entry);
    if (request.destinationBinaryArchive) {
        request.destinationBinaryArchive->functionStore().store(storeKey, *entry);
        // This is only the identifier part of the store key. Finding the entry again also takes
        // the function's hash and the type it was filed under.
        reply.archiverId = dataOf(storeKey.functionId);
    }
    reply.binary = entry->binary;
    // The entry keeps its reflection in any case, so a later request that asks for it can be
    // served without a compile.
    if (asksFor(request.pipelineOptions, NVXPipelineOption::ReflectionMask)) reply.reflection = entry->reflection;
    if (asksFor(request.pipelineOptions, NVXPipelineOption::ShaderValidation)) {
        reply.debugInstrumentationData = dataOf(storeKey.functionHash);
    }
    return reply;
}

NVXBinaryRequestReply findOrCompileDriverProgram(const Ref<NVXData>& keyData, const NVXBinaryArchives& archives,
                                                 bool failOnMiss) {
    return answer(keyData, [&](const KeyData& key) -> NVXBinaryRequestReply {
        if (!archives.empty()) {
            // A driver program has no function, so the digest of its whole key data identifies it
            // and the other parts of the store key keep their defaults. The compiled program is
            // not stored here.
            if (auto entry = findInArchives(archives, {.functionId = sha256(keyData->bytes())})) {
                return {.binary = entry->binary};
            }
        }
        if (failOnMiss) throw CompileError("The driver program is in none of the archives");
        return {.binary = CompilerCore::compileDriverProgram(key).write()};
    });
}

std::filesystem::path compilerDirectory() {
    return std::filesystem::path(driverBundlePath()).parent_path() / "ZVKCompiler";
}

}  // namespace

std::string Platform::compilerLibraryPath() { return compilerDirectory() / "ZVKCompilerCore"; }

std::string Platform::compilerHashPath() { return compilerDirectory() / "zvka_compiler_hash"; }

NVXCompileFunctionRequestData NVXCompileFunctionRequestData::newVisibleRequestWithFunction(
    Ref<NVXFunction> function, const NVXFunctionDescriptor& descriptor) {
    // The descriptor has its own bit for this, which is translated into the pipeline option and
    // added to those already set. The request has no driver key data yet.
    const bool failsOnMiss = descriptor.options & NVXFunctionDescriptor::kFailOnBinaryArchiveMiss;
    return {.function = std::move(function),
            .pipelineOptions =
                descriptor.pipelineOptions | (failsOnMiss ? rawValue(NVXPipelineOption::FailOnBinaryArchiveMiss) : 0),
            .binaryArchives = descriptor.binaryArchives};
}

bool NVXCompiler::initWithTargetData(Ref<NVXData> targetData, const NVXUINT256_t& cacheUUID,
                                     std::string_view pluginPath, NVXDevice*, uint32_t, uint32_t) {
    if (CompilerControl::shared().refusesNewCompilers) return false;
    // The path is compared as text, so another spelling of the same file is refused. All checks
    // precede the assignments, and a failed call leaves the object as it was.
    if (pluginPath != compilerLibraryPath() || bytesOf(targetData).size() < kTargetHeaderBytes) return false;
    _targetData = std::move(targetData);
    _cacheUUID = cacheUUID;
    return true;
}

void NVXCompiler::compileFunctionRequest(const NVXCompileFunctionRequestData& request, NVX4CompilerTask* task,
                                         BinaryHandler handler) {
    // The summary is for the log and the interceptor. The task is only noted as present: nothing
    // here changes its status, which is left to the caller.
    CompilerRequest logged{.kind = CompilerRequest::Kind::Function,
                           .sync = request.sync,
                           .keyWords = wordsOf(request.driverKeyData),
                           .functionName = request.function ? request.function->name() : "",
                           .options = request.pipelineOptions,
                           .functionId = request.vendorPluginFunctionId,
                           .frameworkData = request.frameworkData,
                           .archiverId = request.archiverId,
                           .archiveCount = request.binaryArchives.size(),
                           .hasDestinationArchive = bool(request.destinationBinaryArchive),
                           .hasPipelineCache = bool(request.pipelineCache),
                           .hasTask = task != nullptr,
                           .useOIRNTInterfaces = request.useOIRNTInterfaces};
    // The request is captured by copy, since an asynchronous compile can run after the caller's
    // own has gone.
    auto compile = [request] {
        return answer(request.driverKeyData, [&](const KeyData& key) { return findOrCompile(request, key); });
    };
    CompilerControl::shared().submit(std::move(logged), std::move(compile), std::move(handler));
}

// The cache only sets `hasPipelineCache` in the logged request; the program is neither sought nor
// stored in it.
void NVXCompiler::compileRequest(Ref<NVXData> driverKeyData, NVXPipelineCache* cache, bool sync, KeyHandler handler) {
    submitKey(driverKeyData, nullptr, false, cache, sync, std::move(handler));
}

void NVXCompiler::compileRequest(Ref<NVXData> driverKeyData, const NVXBinaryArchives& archives,
                                 bool failOnBinaryArchiveMiss, NVXPipelineCache* cache, bool sync, KeyHandler handler) {
    submitKey(driverKeyData, &archives, failOnBinaryArchiveMiss, cache, sync, std::move(handler));
}

void NVXCompiler::submitKey(const Ref<NVXData>& keyData, const NVXBinaryArchives* archives, bool failOnMiss,
                            NVXPipelineCache* cache, bool sync, KeyHandler handler) {
    // The archives are copied because the pointer may not outlive this call. Null and an empty
    // list search alike, but are logged as different kinds of request.
    const NVXBinaryArchives searched = archives ? *archives : NVXBinaryArchives();
    CompilerControl::shared().submit(
        {.kind = archives ? CompilerRequest::Kind::KeyWithArchives : CompilerRequest::Kind::Key,
         .sync = sync,
         .keyWords = wordsOf(keyData),
         .archiveCount = searched.size(),
         .hasPipelineCache = cache != nullptr},
        [=] { return findOrCompileDriverProgram(keyData, searched, failOnMiss); },
        [handler = std::move(handler)](const NVXBinaryRequestReply& reply) {
            // A key request's handler takes the smaller reply, so the wider one is cut down to the
            // three fields they share.
            handler({reply.error, reply.message, reply.binary});
        });
}

void NVXCompiler::compileLibraryRequest(const NVXCompileLibraryRequestData& request, NVX4CompilerTask* task,
                                        BinaryHandler handler) {
    auto compile = [request](const KeyData& key) {
        if (!request.library) throw CompileError("The request names no library");
        NVXBinaryRequestReply reply{.binary =
                                        CompilerCore::compileLibrary(request.library->description(), key).write()};
        if (asksFor(request.pipelineOptions, NVXPipelineOption::ShaderValidation)) {
            // For a library this is the digest of the compiled bytes, whereas a function request
            // gives the hash of the function itself.
            reply.debugInstrumentationData = dataOf(sha256(reply.binary->bytes()));
        }
        return reply;
    };
    CompilerControl::shared().submit(
        {.kind = CompilerRequest::Kind::Library,
         .sync = request.sync,
         .keyWords = wordsOf(request.driverKeyData),
         .options = request.pipelineOptions,
         .hasTask = task != nullptr,
         .useOIRNTInterfaces = request.useOIRNTInterfaces},
        [keyData = request.driverKeyData, compile] { return answer(keyData, compile); }, std::move(handler));
}

void NVXCompiler::reflectionWithFunction(Ref<NVXFunction> function, uint64_t options, bool sync,
                                         BinaryHandler handler) {
    // There is no key data to parse, so this does not go through `answer`, and a null function is
    // reported by a reply instead of a throw that nothing here would catch. The options are only
    // logged, and the reflection is given whatever they say.
    auto reflect = [function]() -> NVXBinaryRequestReply {
        if (function) return {.reflection = reflectionOf(*function)};
        return {.error = NVXCompilerError::CompilationError, .message = "The request names no function"};
    };
    CompilerControl::shared().submit({.kind = CompilerRequest::Kind::Reflection,
                                      .sync = sync,
                                      .functionName = function ? function->name() : "",
                                      .options = options},
                                     std::move(reflect), std::move(handler));
}
