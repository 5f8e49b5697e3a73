// The errors with which the creation of pipelines, functions and libraries fails.
#pragma once

#include <nuvra/error.h>

#include <string>

#include "runtime/compiler.h"

namespace ZVK {

inline constexpr const char* kPipelineErrorDomain = "ZVKNuvraW9X";

enum class PipelineError : int64_t { Internal = 1, Failed = 2, Compilation = 3, Timeout = 4, Other = 5 };

// What fails after a good compile has the code of `NoError`.
constexpr PipelineError pipelineErrorFor(NVXCompilerError error) {
    switch (error) {
        case NVXCompilerError::NoError:
        case NVXCompilerError::FatalError: return PipelineError::Failed;
        case NVXCompilerError::CompilationError: return PipelineError::Compilation;
        case NVXCompilerError::Timeout: return PipelineError::Timeout;
    }
    return PipelineError::Other;
}

inline Ref<NVXError> makePipelineError(PipelineError code, std::string message) {
    return makeRef<NVXError>(kPipelineErrorDomain, static_cast<int64_t>(code), std::move(message));
}

}  // namespace ZVK
