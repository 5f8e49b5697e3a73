// Shader functions, and the libraries that hold them.
#pragma once

#include <nuvra/data.h>
#include <nuvra/error.h>
#include <nuvra/function_description.h>
#include <nuvra/labeled_object.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class NVXBinaryArchive;
class NVXBuffer;
class NVXDynamicLibrary;
class NVXPipelineCache;

using NVXUINT256_t = std::array<uint8_t, 32>;
using NVXBinaryArchives = std::vector<Ref<NVXBinaryArchive>>;

inline constexpr const char* NVXLibraryErrorDomain = "NVXLibraryErrorDomain";

enum class NVXLibraryError : int64_t {
    Unsupported = 1,
    Internal = 2,
    CompileFailure = 3,
    FunctionNotFound = 5,
    FileNotFound = 6,
    InvalidFile = 7,
    DependencyLoadFailure = 8,
};

// Gives a function's external constant its value when a pipeline is linked.
struct NVXBufferRelocation {
    std::string symbolName;
    Ref<NVXBuffer> buffer;
    uint64_t offset = 0;
};

struct NVXConstantRelocation {
    std::string symbolName;
    Ref<NVXData> data;
};

using NVXRelocation = std::variant<NVXBufferRelocation, NVXConstantRelocation>;

// What the compiler returned for a debugger.
class NVXDebugInstrumentationData final : public NVXObject {
public:
    explicit NVXDebugInstrumentationData(Ref<NVXData> bytes, std::vector<Ref<NVXDynamicLibrary>> libraries = {})
        : data(std::move(bytes)), linkedDynamicLibraries(std::move(libraries)) {}

    const Ref<NVXData> data;
    const std::vector<Ref<NVXDynamicLibrary>> linkedDynamicLibraries;
};

// Any thread may call a function. It keeps its device alive.
class NVXFunction : public NVXLabeledObject {
public:
    virtual const NVXFunctionDescription& description() const = 0;
    const std::string& name() const { return description().name; }
    NVXFunctionType functionType() const { return description().type; }

    // The same for equal descriptions and constant values, in every process.
    virtual const NVXUINT256_t& bitCodeHash() const = 0;

    virtual std::vector<NVXRelocation> relocations() const = 0;
    virtual void setRelocations(std::vector<NVXRelocation>) = 0;
    virtual Ref<NVXDebugInstrumentationData> debugInstrumentationData() const = 0;

    // The rest is for the driver.
    virtual void setDebugInstrumentationData(Ref<NVXDebugInstrumentationData>) = 0;
    virtual Ref<NVXObject> vendorPrivate() const = 0;
    virtual void setVendorPrivate(Ref<NVXObject>) = 0;
    // Fills the slot only if it is empty, and gives what it then holds.
    virtual Ref<NVXObject> installVendorPrivate(Ref<NVXObject>) = 0;
    virtual Ref<NVXData> precompiledOutput() const = 0;
    virtual void setPrecompiledOutput(Ref<NVXData>) = 0;
};

using NVXFunctions = std::vector<Ref<NVXFunction>>;
using NVXFunctionGroups = std::map<std::string, NVXFunctions>;

// The functions that a pipeline stage may call.
struct NVXLinkedFunctions {
    NVXFunctions functions;
    NVXFunctions binaryFunctions;   // compiled apart, and linked when the pipeline is made
    NVXFunctions privateFunctions;  // they get no function handle
    NVXFunctionGroups groups;
};

using NVXFunctionConstantValues = std::map<std::string, int64_t>;

struct NVXFunctionDescriptor {
    static constexpr uint64_t kCompileToBinary = 1;
    static constexpr uint64_t kFailOnBinaryArchiveMiss = 4;
    static constexpr uint64_t kPipelineIndependent = 8;

    std::string name;
    std::string specializedName;  // empty keeps the name
    NVXFunctionConstantValues constantValues;
    uint64_t options = 0;
    uint64_t pipelineOptions = 0;
    NVXBinaryArchives binaryArchives;
};

class NVXLibrary : public NVXLabeledObject {
public:
    virtual const NVXLibraryDescription& description() const = 0;
    virtual std::vector<std::string> functionNames() const = 0;

    // Null when the library has no such function.
    virtual Ref<NVXFunction> newFunctionWithName(std::string_view name) = 0;

    // Specializes a function; with `kCompileToBinary`, also compiles a visible function for linking.
    virtual Ref<NVXFunction> newFunctionWithDescriptor(const NVXFunctionDescriptor&,
                                                       NVXBinaryArchive* destinationArchive, Ref<NVXError>* error) = 0;
    Ref<NVXFunction> newFunctionWithDescriptor(const NVXFunctionDescriptor& descriptor, Ref<NVXError>* error) {
        return newFunctionWithDescriptor(descriptor, nullptr, error);
    }
};

// A new visible function that calls the named ones.
struct NVXFunctionStitchingGraph {
    std::string functionName;
    std::vector<std::string> nodes;

    bool operator==(const NVXFunctionStitchingGraph&) const = default;
};

struct NVXStitchedLibraryDescriptor {
    static constexpr uint64_t kFailOnBinaryArchiveMiss = 1;

    std::vector<NVXFunctionStitchingGraph> functionGraphs;
    NVXFunctions functions;
    NVXBinaryArchives binaryArchives;
    uint64_t options = 0;
};

// Compiled code that pipelines link against. While it lives, its device finds it for the functions that import from it.
class NVXDynamicLibrary : public NVXLabeledObject {
public:
    virtual const std::string& installName() const = 0;
    virtual const NVXUINT256_t& libraryUUID() const = 0;
    virtual const std::vector<std::string>& exportedSymbols() const = 0;
    virtual const std::vector<std::string>& importedSymbols() const = 0;
    virtual Ref<NVXData> binaryData() const = 0;
    virtual uint64_t binaryUniqueId() const = 0;
    virtual bool serializeToURL(const std::string& path, Ref<NVXError>* error) const = 0;

    virtual std::vector<NVXRelocation> relocations() const = 0;
    virtual void setRelocations(std::vector<NVXRelocation>) = 0;
    virtual Ref<NVXDebugInstrumentationData> debugInstrumentationData() const = 0;
};

using NVXDynamicLibraries = std::vector<Ref<NVXDynamicLibrary>>;

// A library to compile or, without one, the path of a file to load.
struct NVXDynamicLibraryDescriptor {
    Ref<NVXLibrary> library;
    std::string url;
    uint64_t options = 0;
};

// Keeps the functions compiled for the pipelines whose descriptors name it.
class NVXPipelineLibrary final : public NVXObject {
public:
    NVXPipelineLibrary();

    NVXPipelineCache* pipelineCache() const { return _cache.get(); }

    // From then on, a function that the library does not hold is an error.
    void setDisableRunTimeCompilation(bool);
    bool disableRunTimeCompilation() const;

private:
    Ref<NVXPipelineCache> _cache;
};
