// The bases of the driver's fourth-generation compiler and binary functions, and the runtime's tasks.
#pragma once

#include <nuvra/compiler4.h>

#include <atomic>

#include "base/queue.h"
#include "runtime/binary_archive.h"
#include "runtime/guarded.h"

// A derived class supplies the function; this base keeps the relocations.
class _NVX4BinaryFunction : public NVX4BinaryFunction {
public:
    // What a pipeline links in its place.
    virtual Ref<NVXFunction> function() const = 0;

    // Returns a copy, so a later `setRelocations` does not disturb a caller that is still reading.
    std::vector<NVXRelocation> relocations() const override { return _relocations.get(); }
    void setRelocations(std::vector<NVXRelocation> relocations) override { _relocations.set(std::move(relocations)); }

private:
    Platform::Guarded<std::vector<NVXRelocation>> _relocations;
};

class _NVX4PipelineDataSetSerializer final : public NVX4PipelineDataSetSerializer {
public:
    // Initialises the archive for the device, ignoring any error.
    explicit _NVX4PipelineDataSetSerializer(NVXDevice*);

    void addPipelineWithDescriptor(const NVX4PipelineDescriptor&);
    void addBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor&);
    // Borrowed: the pointer is good for as long as something keeps the archive alive, as this
    // serializer does.
    NVXBinaryArchive* archive() const { return _archive.get(); }

    std::vector<std::string> pipelineLabels() const override;
    std::vector<std::string> binaryFunctionNames() const override;
    bool serializeAsArchiveAndFlushToURL(const std::string& path, Ref<NVXError>* error) const override;

private:
    const Ref<_NVXBinaryArchive> _archive = makeRef<_NVXBinaryArchive>();
    // Guards the two lists of names below, not the archive.
    mutable std::mutex _lock;
    std::vector<std::string> _pipelineLabels, _binaryFunctionNames;
};

class _NVX4Compiler : public NVXDeviceObject<NVX4Compiler> {
public:
    bool initWithDevice(NVXDevice*, const NVX4CompilerDescriptor&);

    // Both are null unless the descriptor named a serializer.
    _NVX4PipelineDataSetSerializer* pipelineDataSetSerializer() const { return _serializer.get(); }
    NVXBinaryArchive* destinationBinaryArchive() const { return _serializer ? _serializer->archive() : nullptr; }

private:
    // Keeps the serializer, and through it the destination archive, alive as long as the compiler.
    Ref<_NVX4PipelineDataSetSerializer> _serializer;
};

class _NVX4CompilerTask final : public NVX4CompilerTask {
public:
    // Enters the group once, so that waiters block from the start until the one matching `leave`.
    explicit _NVX4CompilerTask(Ref<NVX4Compiler> compiler) : _compiler(std::move(compiler)) { _handlers.enter(); }

    NVX4Compiler* compiler() const override { return _compiler.get(); }
    NVX4CompilerTaskStatus status() const override { return _status; }
    void waitUntilCompleted() const override { _handlers.wait(); }

    // Does not wake waiters. Set the final status before calling
    // `setHasNoPendingCompletionHandlers`, or a waiter may return and still read the old one.
    void setStatus(NVX4CompilerTaskStatus status) { _status = status; }
    void setHasNoPendingCompletionHandlers() { _handlers.leave(); }  // called once

private:
    // Keeps the compiler alive while the task exists.
    const Ref<NVX4Compiler> _compiler;
    std::atomic<NVX4CompilerTaskStatus> _status{NVX4CompilerTaskStatus::Scheduled};
    const Platform::WaitGroup _handlers;
};

// Every task waits on a group here.
using _NVX4DispatchGroupCompilerTask = _NVX4CompilerTask;
