// The device's front end to the runtime's compiler.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/digest.h"
#include "compiler/zvka_compile_reply.h"
#include "compiler/zvka_function_identity.h"
#include "compiler/zvka_program_key.h"
#include "runtime/compiler.h"

namespace ZVK {

class ZVKATelemetry;

using CompilerMessage = std::optional<std::string>;

// What comes with a compiled function. A request for a key alone gets only the error and the message.
struct CompileFunctionReplyMetadata {
    Ref<NVXData> compileTimeStatistics;
    Ref<NVXData> serviceStatistics;
    Ref<NVXData> reflection;
    Ref<NVXData> debugInstrumentationData;
    Ref<NVXData> archiverId;
    NVXCompilerError error = NVXCompilerError::NoError;
    CompilerMessage message;  // a failure always has one
    uint64_t compileTimeNanoseconds = 0;
};

enum class CompileTiming : bool { Synchronous, Asynchronous };

// Owned by the device core. Any thread may compile.
class Compiler {
public:
    // A handler runs exactly once: before a synchronous request returns, else on the global queue. The reply is empty
    // after a failure, and lasts only for the call.
    using ReplyHandler = std::function<void(const ZVCDeserializedReply&, const CompileFunctionReplyMetadata&)>;
    using DriverReplyHandler =
        std::function<void(const ZVCDeserializedReply&, NVXCompilerError, const CompilerMessage&)>;

    // The message of a failure that the compiler does not explain.
    static constexpr const char* kInternalError = "Internal error during function compilation";

    // Reports what fails.
    bool initialize(NVXDevice&, int32_t targetCode, Ref<NVXPipelineCache> driverShaders, ZVKATelemetry&);

    NVXCompiler& runtimeCompiler() const { return *_compiler; }
    static bool shouldUseOIRNTInterfaces(bool isFourthGeneration);

    // Compiles an application's function. The request, and so its function, is kept until the handler has run.
    template <class Key>
    void compileProgram(const Key& key, NVXCompileFunctionRequestData request, NVX4CompilerTask* task,
                        ReplyHandler handler) const {
        request.driverKeyData = serialize(key);
        if (request.oirScript) request.vendorPluginFunctionId = functionIdentity(key, *request.oirScript);
        send(std::move(request), task, std::move(handler));
    }

    // Compiles one of the driver's programs.
    template <class Key>
    void compileProgram(const Key& key, const NVXBinaryArchives& archives, DriverReplyHandler handler,
                        CompileTiming timing = CompileTiming::Synchronous) const {
        sendDriverKey(serialize(key), key.isPrecompiledToPipelineCache(), archives, std::move(handler), timing);
    }

    // Compiles, synchronously, a precompiled driver program whose key is nothing but its token.
    void compileRawProgram(_ZVCStreamToken, DriverReplyHandler) const;

    // For a request that goes straight to the runtime's compiler.
    void recordArchiveUse(const NVXCompileFunctionRequestData&) const;

private:
    void send(NVXCompileFunctionRequestData, NVX4CompilerTask*, ReplyHandler) const;
    void sendDriverKey(Ref<NVXData> keyData, bool isPrecompiled, const NVXBinaryArchives&, DriverReplyHandler,
                       CompileTiming) const;

    Ref<NVXCompiler> _compiler;
    Ref<NVXPipelineCache> _driverShaders;
    ZVKATelemetry* _telemetry = nullptr;
};

// What names the compiler library's build in cache identities, from its hash file of 32 hexadecimal numbers. Without
// the file, the time of the call, so that no other run's cache is taken for this compiler's.
Platform::Digest readCompilerHash(const std::string& path);

// The driver key data that `compileRawProgram` sends.
inline Ref<NVXData> rawKeyData(_ZVCStreamToken token) { return KeyStream(token).finish(); }

}  // namespace ZVK
