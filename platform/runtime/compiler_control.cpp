/*
 * Every request of every compiler object passes through `submit`, which logs it, then runs it at
 * once, queues it or holds it back. One mutex guards the log, the interceptor and the held work,
 * and is never held while a compile, an interceptor or a handler runs.
 */
#include "runtime/compiler_control.h"

#include "base/state.h"

namespace Platform {

CompilerControl& CompilerControl::shared() { return state<CompilerControl>(); }

void CompilerControl::startLog() {
    std::lock_guard guard(_lock);
    _log.emplace();
}

std::vector<CompilerRequest> CompilerControl::requests() const {
    std::lock_guard guard(_lock);
    // A log that was never started reads as an empty one.
    return _log.value_or(std::vector<CompilerRequest>());
}

std::vector<CompilerRequest> CompilerControl::requests(_ZVCStreamToken token) const {
    std::vector<CompilerRequest> log = requests();
    std::erase_if(log, [&](const CompilerRequest& request) { return request.token() != token; });
    return log;
}

void CompilerControl::intercept(Interceptor interceptor) {
    std::lock_guard guard(_lock);
    // The swap leaves the old interceptor in the parameter, which is destroyed after the guard, so
    // its captures are released outside the lock.
    _interceptor.swap(interceptor);
}

CompilerControl::Interceptor CompilerControl::interceptor() const {
    std::lock_guard guard(_lock);
    return _interceptor;
}

void CompilerControl::failRequests(_ZVCStreamToken token, NVXCompilerError error, std::optional<std::string> message) {
    intercept([=](const CompilerRequest& request, NVXBinaryRequestReply& reply) {
        // Replaces the whole reply, so a binary already compiled is dropped too.
        if (request.token() == token) reply = {.error = error, .message = message};
    });
}

void CompilerControl::answerRequests(_ZVCStreamToken token, Ref<NVXData> binary) {
    intercept([=](const CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != token) return;
        // Clears a failure but keeps the reply's other fields, such as its statistics.
        reply.error = NVXCompilerError::NoError;
        reply.message.reset();
        reply.binary = binary;
    });
}

void CompilerControl::hold() {
    std::lock_guard guard(_lock);
    // A second `hold` keeps the work already waiting.
    if (!_held) _held.emplace();
}

void CompilerControl::release() {
    std::unique_lock guard(_lock);
    std::optional<std::vector<Work>> held = std::exchange(_held, std::nullopt);
    guard.unlock();
    if (!held) return;
    for (Work& answer : *held) dispatchAsync(std::move(answer));
}

size_t CompilerControl::heldCount() const {
    std::lock_guard guard(_lock);
    return _held ? _held->size() : 0;
}

void CompilerControl::submit(CompilerRequest request, std::function<NVXBinaryRequestReply()> compile,
                             NVXCompiler::BinaryHandler handler) {
    Work answer = [this, request, compile = std::move(compile), handler = std::move(handler)] {
        NVXBinaryRequestReply reply = compile();
        // Looked up when the work runs, so a held request meets the interceptor in place after its
        // release.
        if (const Interceptor change = interceptor()) change(request, reply);
        handler(reply);
    };

    std::unique_lock guard(_lock);
    if (_log) _log->push_back(request);
    if (_held && !request.sync) return _held->push_back(std::move(answer));
    // The answer takes the same lock in `interceptor()`, so a synchronous one would deadlock if
    // this were still held.
    guard.unlock();
    request.sync ? answer() : dispatchAsync(std::move(answer));
}

}  // namespace Platform
