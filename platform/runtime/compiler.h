// The runtime's compiler object, with its requests and replies.
#pragma once

#include <nuvra/library.h>
#include <nuvra/value.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class NVX4CompilerTask;

enum class NVXCompilerError : uint64_t { NoError = 0, FatalError = 1, CompilationError = 2, Timeout = 3 };

struct NVXTargetDeviceArch {
    uint64_t subtype = 0;
    uint32_t driverVersion = 0;
    const char* variantName = nullptr;
};

struct NVXCompileFunctionRequestData {
    // For a function that is compiled apart, to be linked later.
    static NVXCompileFunctionRequestData newVisibleRequestWithFunction(Ref<NVXFunction>, const NVXFunctionDescriptor&);

    Ref<NVXFunction> function;
    Ref<NVXData> driverKeyData;
    Ref<NVXData> frameworkData;
    Ref<NVXData> oirScript;
    Ref<NVXData> archiverId;
    std::optional<NVXUINT256_t> vendorPluginFunctionId;
    uint64_t pipelineOptions = 0;
    Ref<NVXDictionary> gpuCompilerSPIOptions;
    NVXFunctions visibleFunctions;
    NVXFunctionGroups visibleFunctionGroups;
    NVXFunctions privateVisibleFunctions;
    NVXBinaryArchives binaryArchives;
    Ref<NVXBinaryArchive> destinationBinaryArchive;
    Ref<NVXPipelineCache> pipelineCache;
    uint64_t timeoutInSeconds = 0;
    bool useOIRNTInterfaces = false;
    bool sync = false;
};

struct NVXCompileLibraryRequestData {
    bool sync = false;
    Ref<NVXLibrary> library;
    uint32_t pipelineOptions = 0;
    Ref<NVXData> driverKeyData;
    bool useOIRNTInterfaces = false;
};

// The answer to a key request.
struct NVXCompiledRequestReply {
    NVXCompilerError error = NVXCompilerError::NoError;
    std::optional<std::string> message;
    Ref<NVXData> binary;
};

// What `compileTimeStatistics` holds, in nanoseconds.
struct NVXCompileTimes {
    uint64_t driverTotal, compilerTotal, translator, backend;
};

// The answer to a function, library or reflection request.
struct NVXBinaryRequestReply {
    NVXCompilerError error = NVXCompilerError::NoError;
    std::optional<std::string> message;
    Ref<NVXData> binary;
    Ref<NVXData> reflection;
    Ref<NVXData> compileTimeStatistics;  // null for a function that came from an archive or a cache
    Ref<NVXData> serviceStatistics;      // one 64-bit count of nanoseconds
    Ref<NVXData> debugInstrumentationData;
    Ref<NVXData> archiverId;
};

// Answers each request exactly once: before the call returns when it is synchronous, else later on another thread.
// It belongs to its device, and never calls it.
class NVXCompiler final : public NVXObject {
public:
    using KeyHandler = std::function<void(const NVXCompiledRequestReply&)>;
    using BinaryHandler = std::function<void(const NVXBinaryRequestReply&)>;

    // Fails for a plug-in other than `Platform::compilerLibraryPath()`, and for target data without its header.
    bool initWithTargetData(Ref<NVXData> targetData, const NVXUINT256_t& cacheUUID, std::string_view pluginPath,
                            NVXDevice*, uint32_t compilerFlags, uint32_t fallbackDeviceFeatureProfile);

    const Ref<NVXData>& targetData() const { return _targetData; }
    const NVXUINT256_t& cacheUUID() const { return _cacheUUID; }

    void compileFunctionRequest(const NVXCompileFunctionRequestData&, NVX4CompilerTask*, BinaryHandler);
    void compileRequest(Ref<NVXData> driverKeyData, NVXPipelineCache*, bool sync, KeyHandler);
    void compileRequest(Ref<NVXData> driverKeyData, const NVXBinaryArchives&, bool failOnBinaryArchiveMiss,
                        NVXPipelineCache*, bool sync, KeyHandler);
    void compileLibraryRequest(const NVXCompileLibraryRequestData&, NVX4CompilerTask*, BinaryHandler);
    void reflectionWithFunction(Ref<NVXFunction>, uint64_t options, bool sync, BinaryHandler);

private:
    static void submitKey(const Ref<NVXData>& keyData, const NVXBinaryArchives*, bool failOnMiss, NVXPipelineCache*,
                          bool sync, KeyHandler);

    Ref<NVXData> _targetData;
    NVXUINT256_t _cacheUUID{};
};

namespace Platform {

// The compiler's directory lies beside the runtime's own library.
std::string compilerLibraryPath();
std::string compilerHashPath();

}  // namespace Platform
