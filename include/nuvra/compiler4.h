// The compiler object of the fourth API generation, and what it hands out.
#pragma once

#include <nuvra/binary_archive.h>

// A function that is compiled apart, to be linked into pipelines.
class NVX4BinaryFunction : public NVXObject {
public:
    virtual std::string name() const = 0;
    virtual NVXFunctionType functionType() const = 0;
    virtual std::vector<NVXRelocation> relocations() const = 0;
    virtual void setRelocations(std::vector<NVXRelocation>) = 0;
};

// Collects all that the compilers which name it are asked for, and all that they compile.
class NVX4PipelineDataSetSerializer : public NVXObject {
public:
    // The labels of the pipelines and the names of the binary functions, in the order of their requests.
    virtual std::vector<std::string> pipelineLabels() const = 0;
    virtual std::vector<std::string> binaryFunctionNames() const = 0;

    virtual bool serializeAsArchiveAndFlushToURL(const std::string& path, Ref<NVXError>* error) const = 0;
};

struct NVX4CompilerDescriptor {
    std::string label;
    Ref<NVX4PipelineDataSetSerializer> pipelineDataSetSerializer;
};

class NVX4Compiler : public NVXLabeledObject {};

enum class NVX4CompilerTaskStatus : uint64_t { None, Scheduled, Compiling, Finished };

// An asynchronous request to a compiler.
class NVX4CompilerTask : public NVXObject {
public:
    virtual NVX4Compiler* compiler() const = 0;
    virtual NVX4CompilerTaskStatus status() const = 0;

    // Returns after the request's completion handler has, so that handler must not call it.
    virtual void waitUntilCompleted() const = 0;
};
