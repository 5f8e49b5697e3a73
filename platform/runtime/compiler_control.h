#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/queue.h"
#include "compiler/stream_tokens.h"
#include "runtime/compiler.h"

namespace Platform {

// A request as a test sees it. It keeps no function, archive or device alive.
struct CompilerRequest {
    enum class Kind { Function, Key, KeyWithArchives, Library, Reflection };

    _ZVCStreamToken token() const { return _ZVCStreamToken(keyWords.empty() ? 0 : keyWords[0] & 0xFF); }

    Kind kind = Kind::Key;
    bool sync = false;
    std::vector<uint32_t> keyWords;
    std::string functionName;
    uint64_t options = 0;
    std::optional<NVXUINT256_t> functionId;
    Ref<NVXData> frameworkData;
    Ref<NVXData> archiverId;
    size_t archiveCount = 0;
    bool hasDestinationArchive = false;
    bool hasPipelineCache = false;
    bool hasTask = false;
    bool useOIRNTInterfaces = false;
};

// How tests watch and disturb every compiler object of the process.
class CompilerControl {
public:
    // Sees each request with the compiler's answer, which it may change or replace.
    using Interceptor = std::function<void(const CompilerRequest&, NVXBinaryRequestReply&)>;

    static CompilerControl& shared();

    // Nothing is logged until this is called. It empties the log.
    void startLog();
    std::vector<CompilerRequest> requests() const;
    std::vector<CompilerRequest> requests(_ZVCStreamToken) const;

    // There is one interceptor at a time; null removes it. The two calls after this one are common interceptors.
    void intercept(Interceptor);
    void failRequests(_ZVCStreamToken, NVXCompilerError, std::optional<std::string> message);
    void answerRequests(_ZVCStreamToken, Ref<NVXData> binary);

    // Asynchronous requests wait, unanswered, from `hold` until `release`.
    void hold();
    void release();
    size_t heldCount() const;

    // Makes `NVXCompiler::initWithTargetData` fail.
    std::atomic<bool> refusesNewCompilers{false};

private:
    friend class ::NVXCompiler;

    void submit(CompilerRequest, std::function<NVXBinaryRequestReply()> compile, NVXCompiler::BinaryHandler);
    Interceptor interceptor() const;

    mutable std::mutex _lock;
    std::optional<std::vector<CompilerRequest>> _log;
    Interceptor _interceptor;
    std::optional<std::vector<Work>> _held;
};

}  // namespace Platform
