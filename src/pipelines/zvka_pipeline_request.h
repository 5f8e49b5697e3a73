// What the creation of every kind of pipeline is told, and how its result reaches the caller.
#pragma once

#include <nuvra/compiler4.h>

#include <functional>
#include <optional>

#include "base/clock.h"
#include "compiler/zvka_compiler.h"
#include "pipelines/zvka_pipeline_error.h"
#include "runtime/binary_archive.h"
#include "runtime/statistics.h"

namespace ZVK {

// Functions are to be taken from this archive, and not compiled. Such a request is synchronous, so both are borrowed.
struct ArchiveLookupInfo {
    const _NVX4Archive* archive;
    NVX4PipelineDescriptorPointer descriptor;
};

// The same for all stages of one pipeline, or of one addition to an archive.
struct PipelineRequest {
    bool has(NVXPipelineOption option) const { return hasAny(options, option); }
    bool isAsynchronous() const { return timing == CompileTiming::Asynchronous; }

    NVXPipelineOption options = NVXPipelineOption::None;
    Ref<NVXBinaryArchive> destinationArchive{};
    std::optional<ArchiveLookupInfo> lookup{};
    Ref<NVX4CompilerTask> task{};
    // `PipelineDelivery::begin` sets these two.
    CompileTiming timing = CompileTiming::Synchronous;
    uint64_t startTime = 0;
};

// With a handler a creation is asynchronous, and only the handler hears of the outcome. Any pointer may be null.
template <class State, class Reflection>
struct PipelineDelivery {
    using Handler = std::function<void(Ref<State>, Ref<Reflection>, Ref<NVXError>)>;

    // The first step of a creation. False, with the failure delivered, for a descriptor that is null or not valid.
    template <class Descriptor>
    bool begin(PipelineRequest& request, const Descriptor* descriptor, const NVXDevice& device) const {
        request.startTime = Platform::absoluteTime();
        request.timing = handler ? CompileTiming::Asynchronous : CompileTiming::Synchronous;
        if (_NVXCompilePerformanceStatisticsEnabled()) request.options |= NVXPipelineOption::CompileTimeStatistics;
        if (error) error->reset();

        Ref<NVXError> invalid;
        if (descriptor && descriptor->validateWithDevice(&device, &invalid)) return true;
        fail(PipelineError::Failed, descriptor ? invalid->localizedDescription() : "pipeline descriptor is nil");
        return false;
    }

    bool wantsReflection(const PipelineRequest& request) const {
        return request.options != NVXPipelineOption::None && (handler || reflection);
    }

    // Exactly one of these ends a creation.
    void succeed(Ref<State> made, Ref<Reflection> madeReflection) const {
        if (handler) return handler(std::move(made), std::move(madeReflection), nullptr);
        if (reflection) *reflection = std::move(madeReflection);
        if (pipeline) *pipeline = std::move(made);
    }
    void fail(Ref<NVXError> failure) const {
        if (handler) return handler(nullptr, nullptr, std::move(failure));
        if (error) *error = std::move(failure);
    }
    void fail(PipelineError code, std::string message) const { fail(makePipelineError(code, std::move(message))); }
    // A failure that the handler hears of and that the error out-parameter also receives. Only while the creating call
    // runs: an asynchronous creation ends after it has returned, and the out-parameter is no longer the caller's.
    void failToBoth(Ref<NVXError> failure) const {
        if (error) *error = failure;
        fail(std::move(failure));
    }

    Ref<State>* pipeline = nullptr;
    Ref<Reflection>* reflection = nullptr;
    Ref<NVXError>* error = nullptr;  // a library that fails to load leaves its error here, even if all else succeeds
    Handler handler{};
};

}  // namespace ZVK
