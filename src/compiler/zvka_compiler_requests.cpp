// Sends compile requests, and turns the compiler's answers into parsed replies.
#include "compiler/zvka_compiler.h"

#include <memory>

#include "base/clock.h"
#include "base/queue.h"
#include "device/core/zvka_telemetry.h"
#include "device/core/zvks_util.h"
#include "runtime/pipeline_cache.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

// A request from the moment it is sent until its handler has run.
struct PendingRequest {
    // The runtime's compiler is given references into this request, so the callbacks share
    // ownership of the whole struct to keep it alive until the answer has been handled.
    NVXCompileFunctionRequestData request;
    Compiler::ReplyHandler handler;
};

// Calls the handler once on either path: with the parsed reply, or with an empty one and an error.
// The parsed reply points into the bytes of `binary`, which the caller has to hold until this
// returns.
void deliver(const PendingRequest& pending, const NVXData* binary, CompileFunctionReplyMetadata metadata) {
    if (metadata.error == NVXCompilerError::NoError) {
        ZVCDeserializedReply reply;
        if (binary && reply.deserialize(binary->data(), binary->size())) return pending.handler(reply, metadata);
        // Reached when the compiler reported success but sent no binary, or one that does not
        // parse. The handler then sees a failure, not an empty reply marked as good.
        metadata.error = NVXCompilerError::CompilationError;
    }
    // A message from the compiler is kept; the general one only fills the gap.
    if (!metadata.message) metadata.message = Compiler::kInternalError;
    pending.handler(ZVCDeserializedReply(), metadata);
}

void receive(const std::shared_ptr<PendingRequest>& pending, const Ref<NVXData>& binary,
             const CompileFunctionReplyMetadata& metadata) {
    if (pending->request.sync) return deliver(*pending, binary.get(), metadata);
    // The arguments are references that may end with the compiler's callback, so the queued block
    // captures its own copies. Its reference to the binary also keeps the parsed reply's buffer
    // alive.
    Platform::dispatchAsync([pending, binary, metadata] { deliver(*pending, binary.get(), metadata); });
}

void sendFunctionRequest(NVXCompiler& compiler, const std::shared_ptr<PendingRequest>& pending,
                         NVX4CompilerTask* task) {
    // Taken before the call and captured by the callback, so the reported time runs until the
    // answer arrives and includes any waiting inside the compiler.
    const uint64_t start = Platform::absoluteTime();
    compiler.compileFunctionRequest(pending->request, task, [pending, start](const NVXBinaryRequestReply& reply) {
        receive(pending, reply.binary,
                {.compileTimeStatistics = reply.compileTimeStatistics,
                 .serviceStatistics = reply.serviceStatistics,
                 .reflection = reply.reflection,
                 .debugInstrumentationData = reply.debugInstrumentationData,
                 .archiverId = reply.archiverId,
                 .error = reply.error,
                 .message = reply.message,
                 .compileTimeNanoseconds = getTimebaseInfo().nanoseconds(Platform::absoluteTime() - start)});
    });
}

void sendKeyRequest(NVXCompiler& compiler, const std::shared_ptr<PendingRequest>& pending) {
    const NVXCompileFunctionRequestData& request = pending->request;
    // Neither call below passes these two fields on, so a request that sets them must not come
    // this way.
    stopUnless(!request.frameworkData && request.pipelineOptions == 0);
    const auto adapter = [pending](const NVXCompiledRequestReply& reply) {
        // The other metadata fields keep their defaults. `sendDriverKey` relies on this when it
        // checks that there is no reflection.
        receive(pending, reply.binary, {.error = reply.error, .message = reply.message});
    };
    if (request.binaryArchives.empty()) {
        compiler.compileRequest(request.driverKeyData, request.pipelineCache.get(), request.sync, adapter);
    } else {
        compiler.compileRequest(request.driverKeyData, request.binaryArchives, /*failOnBinaryArchiveMiss=*/false,
                                request.pipelineCache.get(), request.sync, adapter);
    }
}

}  // namespace

void Compiler::compileRawProgram(_ZVCStreamToken token, DriverReplyHandler handler) const {
    sendDriverKey(rawKeyData(token), /*isPrecompiled=*/true, {}, std::move(handler), CompileTiming::Synchronous);
}

void Compiler::sendDriverKey(Ref<NVXData> keyData, bool isPrecompiled, const NVXBinaryArchives& archives,
                             DriverReplyHandler handler, CompileTiming timing) const {
    // No function is set here, which makes `send` choose the key request. The driver's own
    // pipeline cache goes along only for precompiled programs; others are sent with a null cache.
    send({.driverKeyData = std::move(keyData),
          .binaryArchives = archives,
          .pipelineCache = isPrecompiled ? _driverShaders : nullptr,
          .sync = timing == CompileTiming::Synchronous},
         nullptr,
         [handler = std::move(handler)](const ZVCDeserializedReply& reply,
                                        const CompileFunctionReplyMetadata& metadata) {
             stopUnless(!metadata.reflection);
             handler(reply, metadata.error, metadata.message);
         });
}

void Compiler::send(NVXCompileFunctionRequestData request, NVX4CompilerTask* task, ReplyHandler handler) const {
    // Has to come first, as the next statement moves the request away.
    recordArchiveUse(request);
    const auto pending = std::make_shared<PendingRequest>(PendingRequest{std::move(request), std::move(handler)});
    if (pending->request.function) {
        sendFunctionRequest(*_compiler, pending, task);
    } else {
        sendKeyRequest(*_compiler, pending);
    }
}

void Compiler::recordArchiveUse(const NVXCompileFunctionRequestData& request) const {
    if (!_telemetry->isEnabled()) return;
    // Both features are recorded for each request, with false where the archive is not used. A
    // request with two archives to read and no destination records true, then false.
    _telemetry->record(TelemetryFeature::BinaryArchiveRead, !request.binaryArchives.empty());
    _telemetry->record(TelemetryFeature::BinaryArchiveWrite, bool(request.destinationBinaryArchive));
}

}  // namespace ZVK
