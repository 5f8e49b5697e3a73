#pragma once

#include <atomic>

#include "runtime/compiler.h"
#include "runtime/function_store.h"

// Compiled code that spares a compile: a pipeline library's functions, or a chip's precompiled driver programs. The
// file of the latter only names its chip, and the compiler makes those programs on demand.
class NVXPipelineCache final : public NVXObject {
public:
    // Fails unless the file is the cache of that chip variant.
    bool initWithFilePath(const std::string& path, bool readOnly, const NVXTargetDeviceArch* deviceInfo);

    bool isReadOnly() const { return _readOnly; }

    Platform::FunctionStore functions;
    std::atomic<bool> forbidsCompiling{false};

private:
    bool _readOnly = false;
};
