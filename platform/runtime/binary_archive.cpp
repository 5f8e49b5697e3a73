/*
 * Implements two archives of compiled functions, each backed by a function store that is loaded
 * from a path. The first can load and save its store, refuses to compile pipelines into it, and
 * keeps a locked list of the descriptors it was told about. The second answers lookups: it picks a
 * stage's descriptor out of a pipeline, makes the function from its library, and searches the
 * store by bitcode hash, stage type and function id. A lookup depends on an earlier load, since
 * initialization there only sets the device.
 */
#include "runtime/binary_archive.h"

namespace {

// Returns false in every case, so that a caller can report the error and fail in one return
// statement.
bool refuseAddition(Ref<NVXError>* error) {
    NVXSetError(error, NVXBinaryArchiveDomain, int64_t(NVXBinaryArchiveError::InternalError),
                "This archive cannot compile pipelines");
    return false;
}

// The overloads of stageOf map a stage type to a descriptor that the pipeline still owns. A stage
// that the pipeline kind lacks gives null, as when Fragment is asked of a compute pipeline.
const NVX4FunctionDescriptor* stageOf(const NVX4ComputePipelineDescriptor& pipeline, NVXFunctionType type) {
    return type == NVXFunctionType::Kernel ? pipeline.computeFunctionDescriptor.get() : nullptr;
}

// A tile function is looked up as Kernel, the same type as a compute function.
const NVX4FunctionDescriptor* stageOf(const NVX4TileRenderPipelineDescriptor& pipeline, NVXFunctionType type) {
    return type == NVXFunctionType::Kernel ? pipeline.tileFunctionDescriptor.get() : nullptr;
}

const NVX4FunctionDescriptor* stageOf(const NVX4RenderPipelineDescriptor& pipeline, NVXFunctionType type) {
    if (type == NVXFunctionType::Vertex) return pipeline.vertexFunctionDescriptor.get();
    return type == NVXFunctionType::Fragment ? pipeline.fragmentFunctionDescriptor.get() : nullptr;
}

const NVX4FunctionDescriptor* stageOf(const NVX4MeshRenderPipelineDescriptor& pipeline, NVXFunctionType type) {
    if (type == NVXFunctionType::Object) return pipeline.objectFunctionDescriptor.get();
    if (type == NVXFunctionType::Mesh) return pipeline.meshFunctionDescriptor.get();
    return type == NVXFunctionType::Fragment ? pipeline.fragmentFunctionDescriptor.get() : nullptr;
}

// A stage's function comes from a library, specialized or not: stitching makes only visible functions.
Ref<NVXFunction> stageFunction(const NVX4FunctionDescriptor* descriptor) {
    const auto* specialized = descriptor ? descriptor->asSpecializedFunction() : nullptr;
    // A specialized descriptor wraps the one that names the function. The wrapped pointer may be
    // null, which is why the next line tests descriptor again.
    if (specialized) descriptor = specialized->functionDescriptor.get();
    const auto* named = descriptor ? descriptor->asLibraryFunction() : nullptr;
    if (!named || !named->library) return nullptr;
    if (!specialized) return named->library->newFunctionWithName(named->name);
    // The null error argument drops the reason for a failed specialization, so the caller learns
    // of it only from an empty result.
    return named->library->newFunctionWithDescriptor(
        {named->name, specialized->specializedName, specialized->constantValues}, nullptr);
}

}  // namespace

bool _NVXBinaryArchive::initWithDevice(NVXDevice* device, const NVXBinaryArchiveDescriptor& descriptor,
                                       Ref<NVXError>* error) {
    setDevice(device);
    // With no URL the archive starts without loading and succeeds. Otherwise the result is that of
    // the load, and the device stays set even if it fails.
    return descriptor.url.empty() || _functions.load(descriptor.url, error);
}

// The descriptor and option are unnamed because neither is read: the call fails the same way for
// any input, and the store stays as it was.
bool _NVXBinaryArchive::addComputePipelineFunctionsWithDescriptor(const NVXComputePipelineDescriptor*,
                                                                  NVXPipelineOption, Ref<NVXError>* error) {
    return refuseAddition(error);
}

bool _NVXBinaryArchive::addRenderPipelineFunctionsWithDescriptor(const NVXRenderPipelineDescriptor*, NVXPipelineOption,
                                                                 Ref<NVXError>* error) {
    return refuseAddition(error);
}

bool _NVXBinaryArchive::addMeshRenderPipelineFunctionsWithDescriptor(const NVXMeshRenderPipelineDescriptor*,
                                                                     NVXPipelineOption, Ref<NVXError>* error) {
    return refuseAddition(error);
}

bool _NVXBinaryArchive::addTileRenderPipelineFunctionsWithDescriptor(const NVXTileRenderPipelineDescriptor*,
                                                                     NVXPipelineOption, Ref<NVXError>* error) {
    return refuseAddition(error);
}

bool _NVXBinaryArchive::serializeToURL(const std::string& path, Ref<NVXError>* error) const {
    // Writes the function store only; the descriptors gathered by record are not part of what is
    // saved.
    return _functions.save(path, error);
}

// Storing differs from adding: it notes the descriptor's kind and label and compiles nothing, so
// it has no failure to return.
void _NVXBinaryArchive::storeComputePipelineDescriptor(const NVXComputePipelineDescriptor* descriptor) {
    record(PipelineKind::Compute, descriptor);
}

void _NVXBinaryArchive::storeRenderPipelineDescriptor(const NVXRenderPipelineDescriptor* descriptor) {
    record(PipelineKind::Render, descriptor);
}

void _NVXBinaryArchive::storeMeshRenderPipelineDescriptor(const NVXMeshRenderPipelineDescriptor* descriptor) {
    record(PipelineKind::MeshRender, descriptor);
}

void _NVXBinaryArchive::storeTileRenderPipelineDescriptor(const NVXTileRenderPipelineDescriptor* descriptor) {
    record(PipelineKind::TileRender, descriptor);
}

void _NVXBinaryArchive::record(PipelineKind kind, const NVXPipelineDescriptor* descriptor) {
    std::lock_guard guard(_lock);
    // A null descriptor still adds an entry, with nullopt for its label. Repeated descriptors are
    // kept as separate entries, in the order in which the lock was taken.
    _recorded.push_back({kind, descriptor ? std::optional(descriptor->label) : std::nullopt});
}

std::vector<_NVXBinaryArchive::RecordedDescriptor> _NVXBinaryArchive::recordedDescriptors() const {
    std::lock_guard guard(_lock);
    // The copy is made before the guard releases the lock, so the caller can walk the result while
    // other threads go on recording.
    return _recorded;
}

bool _NVX4Archive::initWithDevice(NVXDevice* device) {
    setDevice(device);
    return device != nullptr;
}

bool _NVX4Archive::loadFromURL(const std::string& path, Ref<NVXError>* error) { return _functions.load(path, error); }

NVXArchiveReply _NVX4Archive::newArchiveReplyForPipelineFunctionWithDescriptor(NVX4PipelineDescriptorPointer pipeline,
                                                                               NVXFunctionType type,
                                                                               const NVXUINT256_t& functionId) const {
    // The variant's pointer type selects the stageOf overload at compile time. The pointer is
    // dereferenced at once, so it must not be null.
    const auto function = stageFunction(std::visit([&](const auto* any) { return stageOf(*any, type); }, pipeline));
    if (!function) return {.isError = true, .errorMessage = "The descriptor has no function for this stage"};
    // The key uses the hash of the function's bitcode, not its name, so all three parts must
    // match: the same bitcode under another functionId is a miss.
    const auto entry = _functions.find({function->bitCodeHash(), type, functionId});
    // An entry without a binary counts as missing and gets the same message as no entry at all.
    if (!entry || !entry->binary) {
        return {.isError = true, .errorMessage = "Function " + function->name() + " is not in the archive"};
    }
    return {.type = type, .binary = entry->binary, .reflectionBlock = entry->reflection};
}
