/*
 * Records the names of pipelines and binary functions beside an archive that holds the compiled
 * code. A compiler made with such a serializer passes that archive on as the destination of its
 * compiles.
 */
#include "runtime/compiler4.h"

_NVX4PipelineDataSetSerializer::_NVX4PipelineDataSetSerializer(NVXDevice* device) {
    _archive->initWithDevice(device, {}, nullptr);
}

void _NVX4PipelineDataSetSerializer::addPipelineWithDescriptor(const NVX4PipelineDescriptor& descriptor) {
    std::lock_guard guard(_lock);
    _pipelineLabels.push_back(descriptor.label);
}

void _NVX4PipelineDataSetSerializer::addBinaryFunctionWithDescriptor(const NVX4BinaryFunctionDescriptor& descriptor) {
    std::lock_guard guard(_lock);
    _binaryFunctionNames.push_back(descriptor.name);
}

std::vector<std::string> _NVX4PipelineDataSetSerializer::pipelineLabels() const {
    std::lock_guard guard(_lock);
    return _pipelineLabels;
}

std::vector<std::string> _NVX4PipelineDataSetSerializer::binaryFunctionNames() const {
    std::lock_guard guard(_lock);
    return _binaryFunctionNames;
}

// Only the archive is written, not the recorded names. `_lock` guards just those names, so it is
// not taken here.
bool _NVX4PipelineDataSetSerializer::serializeAsArchiveAndFlushToURL(const std::string& path,
                                                                     Ref<NVXError>* error) const {
    return _archive->serializeToURL(path, error);
}

bool _NVX4Compiler::initWithDevice(NVXDevice* device, const NVX4CompilerDescriptor& descriptor) {
    setDevice(device);
    setLabel(descriptor.label);
    // The cast expects a serializer of the kind that `newPipelineDataSetSerializer` makes.
    _serializer = staticRefCast<_NVX4PipelineDataSetSerializer>(descriptor.pipelineDataSetSerializer);
    // A null device makes this fail, though the fields are set by then.
    return device != nullptr;
}

Ref<NVX4PipelineDataSetSerializer> NVXDevice::newPipelineDataSetSerializer() {
    return makeRef<_NVX4PipelineDataSetSerializer>(this);
}
