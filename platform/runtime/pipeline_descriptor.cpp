// Validation of the classic pipeline descriptors, and their serialized stage data.
#include <nuvra/render_pipeline_descriptor.h>

#include <algorithm>
#include <bit>

namespace {

constexpr uint64_t kMaxSampleCount = 8;

// Each check passes, or sets the caller's error.
class Checker {
public:
    // Holds plain pointers, so it must not outlive the call it serves. The device is read only in
    // optionalStage; callers that check just attributes or a single condition may pass null.
    Checker(const NVXDevice* device, Ref<NVXError>* error) : _device(device), _error(error) {}

    // Gives the condition back, so that checks chain with && and the first failure ends the chain
    // with its own error. The message joins both texts, as in "vertexFunction must not be nil".
    bool require(bool condition, std::string_view field, std::string_view complaint) const {
        if (condition) return true;
        NVXSetError(_error, NVXPipelineErrorDomain, rawValue(NVXPipelineError::InvalidDescriptor),
                    std::string(field) + " " + std::string(complaint));
        return false;
    }

    bool requiredStage(const NVXPipelineStage& stage, const char* field, NVXFunctionType type) const {
        // The nil check has to come first, because optionalStage accepts a stage without a
        // function.
        return require(stage.function, field, "must not be nil") && optionalStage(stage, field, type);
    }

    bool optionalStage(const NVXPipelineStage& stage, const char* field, NVXFunctionType type) const {
        // An absent stage passes, and this return also guards the uses of the function below.
        if (!stage.function) return true;
        return require(stage.function->functionType() == type, field, "has the wrong function type") &&
               require(stage.function->device() == _device, field, "belongs to another device") &&
               require(!linksNil(stage), field, "is linked with a nil function or library");
    }

    bool sampleCounts(uint64_t raster, uint64_t color) const {
        // A count of 0 has no bit set and fails, as do 3 and 16; 1, 2, 4 and 8 pass.
        const auto isSupported = [](uint64_t count) { return std::has_single_bit(count) && count <= kMaxSampleCount; };
        return require(isSupported(raster), "rasterSampleCount", "is not supported") &&
               require(color == 0 || isSupported(color), "colorSampleCount", "is not supported");
    }

    bool meshStages(const NVXRasterPipelineDescriptor& descriptor) const {
        return requiredStage(descriptor.meshStage(), "meshFunction", NVXFunctionType::Mesh) &&
               optionalStage(descriptor.objectStage(), "objectFunction", NVXFunctionType::Object);
    }

    bool fragmentStage(const NVXRasterPipelineDescriptor& descriptor) const {
        using enum NVXPixelFormat;
        // The combined depth and stencil formats are in both lists, and Invalid passes in both.
        // The two attachments are not compared with each other.
        const bool hasDepthFormat =
            isOneOf(descriptor.depthAttachmentPixelFormat,
                    {Invalid, UnspecializedDepth, Depth16Unorm, Depth32Float, Depth24Stencil8, Depth32Stencil8});
        const bool hasStencilFormat =
            isOneOf(descriptor.stencilAttachmentPixelFormat, {Invalid, UnspecializedStencil, Stencil8, Depth24Stencil8,
                                                              Depth32Stencil8, StencilOfDepth24, StencilOfDepth32});
        // A pipeline may go without a fragment function; the sample counts and formats are checked
        // all the same.
        return optionalStage(descriptor.fragmentStage(), "fragmentFunction", NVXFunctionType::Fragment) &&
               sampleCounts(descriptor.rasterSampleCount, descriptor.colorSampleCount) &&
               require(hasDepthFormat, "depthAttachmentPixelFormat", "is not a depth format") &&
               require(hasStencilFormat, "stencilAttachmentPixelFormat", "is not a stencil format");
    }

    bool attributes(const NVXVertexDescriptor& descriptor) const {
        for (size_t index = 0; index < descriptor.attributes.size(); ++index) {
            const NVXAttributeDescriptor& attribute = descriptor.attributes[index];
            if (attribute.format == NVXAttributeFormat::Invalid) continue;
            // The index goes into the field name, so an error reads like "attribute 3 has an
            // unknown format".
            if (!attributeFits(attribute, descriptor, "attribute " + std::to_string(index))) return false;
        }
        return true;
    }

private:
    static bool isOneOf(NVXPixelFormat format, std::initializer_list<NVXPixelFormat> formats) {
        return std::ranges::count(formats, format) != 0;
    }

    static bool linksNil(const NVXPipelineStage& stage) {
        // A null reference converts to false, so logical_not finds the nil entries. An empty list
        // has none and passes.
        const auto hasNil = [](const auto& refs) { return std::ranges::any_of(refs, std::logical_not()); };
        const NVXLinkedFunctions& linked = stage.linkedFunctions;
        return hasNil(linked.functions) || hasNil(linked.privateFunctions) || hasNil(linked.binaryFunctions) ||
               hasNil(stage.preloadedLibraries);
    }

    bool attributeFits(const NVXAttributeDescriptor& attribute, const NVXVertexDescriptor& descriptor,
                       const std::string& field) const {
        const uint64_t size = NVXAttributeFormatSize(attribute.format);
        // The buffer index must be checked before it is used to read the layouts below.
        if (!require(size != 0, field, "has an unknown format") ||
            !require(attribute.bufferIndex < kNVXMaxBufferBindings, field, "has a buffer index out of range")) {
            return false;
        }
        // With a stride of 0 every element is the same, so nothing can overlap the next.
        const uint64_t stride = descriptor.layouts[attribute.bufferIndex].stride;
        // Written as a subtraction, since offset + size could wrap around for a huge offset; size
        // <= stride is tested first so that the subtraction cannot. With a stride of 16 and a size
        // of 12, offset 4 passes and 5 fails.
        return require(stride == 0 || (size <= stride && attribute.offset <= stride - size), field,
                       "ends beyond its buffer's stride");
    }

    const NVXDevice* _device;
    Ref<NVXError>* _error;
};

// Stage data enters the driver's keys, so whatever it holds keeps pipelines from sharing compiled code.
class StageData {
public:
    // Stage and flags are the first two words, so equal contents from different stages still give
    // different data.
    StageData(NVXFunctionType stage, uint64_t flags) { add(rawValue(stage), flags); }

    // Appends the values in argument order, each widened to 64 bits, so no padding bytes can make
    // equal contents differ.
    template <class... Values>
    StageData& add(Values... values) {
        (_words.push_back(static_cast<uint64_t>(values)), ...);
        return *this;
    }

    // Unused attributes and layouts leave no trace.
    StageData& addLayout(const NVXVertexDescriptor& descriptor) {
        for (size_t index = 0; index < descriptor.attributes.size(); ++index) {
            const NVXAttributeDescriptor& attribute = descriptor.attributes[index];
            if (attribute.format == NVXAttributeFormat::Invalid) continue;
            // The index is stored because skipped attributes leave gaps: without it, the same
            // attribute in slot 1 or slot 2 would give the same words.
            add(index, attribute.format, attribute.offset, attribute.bufferIndex);
            // The compute path gets here without checking attributes first, so an index out of
            // range must be stopped before it reads the layouts.
            if (attribute.bufferIndex >= kNVXMaxBufferBindings) continue;
            const NVXBufferLayoutDescriptor& layout = descriptor.layouts[attribute.bufferIndex];
            // The layout follows each attribute that uses it, so two attributes in one buffer
            // store it twice.
            add(layout.stride, layout.stepFunction, layout.stepRate);
        }
        return *this;
    }

    // The size is in bytes, 8 for each word: a kernel without stage input gives 16.
    Ref<NVXData> finish() const { return makeRef<NVXData>(_words.data(), _words.size() * sizeof(uint64_t)); }

private:
    std::vector<uint64_t> _words;
};

}  // namespace

// Bit n stands for buffer n, so mutable buffers 0 and 3 give 9. Indices must stay below 64. The
// pipeline scripts store the same mask, which is why this is not local to the file.
uint64_t mutableBufferMask(const NVXPipelineBufferDescriptorArray& buffers) {
    uint64_t mask = 0;
    for (size_t index = 0; index < buffers.size(); ++index) {
        if (buffers[index].mutability == NVXMutability::Mutable) mask |= uint64_t{1} << index;
    }
    return mask;
}

bool NVXComputePipelineDescriptor::validateWithDevice(const NVXDevice* device, Ref<NVXError>* error) const {
    const Checker check(device, error);
    return check.requiredStage(computeStage(), "computeFunction", NVXFunctionType::Kernel) &&
           (!stageInputDescriptor || check.attributes(*stageInputDescriptor));
}

bool NVXRenderPipelineDescriptor::validateWithDevice(const NVXDevice* device, Ref<NVXError>* error) const {
    const Checker check(device, error);
    // With a mesh shader the vertex function is not looked at. The vertex descriptor is not
    // checked here either, but when the vertex stage data is made.
    const bool hasGeometry = usesMeshShader()
                                 ? check.meshStages(*this)
                                 : check.requiredStage(vertexStage(), "vertexFunction", NVXFunctionType::Vertex);
    return hasGeometry && check.fragmentStage(*this);
}

bool NVXMeshRenderPipelineDescriptor::validateWithDevice(const NVXDevice* device, Ref<NVXError>* error) const {
    const Checker check(device, error);
    return check.meshStages(*this) && check.fragmentStage(*this);
}

bool NVXTileRenderPipelineDescriptor::validateWithDevice(const NVXDevice* device, Ref<NVXError>* error) const {
    const Checker check(device, error);
    // A tile function may be a kernel or a fragment function, so the expected type follows the
    // function. Without a function it falls to Fragment, and requiredStage then reports the nil.
    const bool isKernel = tileFunction && tileFunction->functionType() == NVXFunctionType::Kernel;
    const NVXFunctionType type = isKernel ? NVXFunctionType::Kernel : NVXFunctionType::Fragment;
    return check.requiredStage(tileStage(), "tileFunction", type) &&
           check.sampleCounts(rasterSampleCount, colorSampleCount);
}

Ref<NVXData> NVXComputePipelineDescriptor::newSerializedComputeData() const {
    StageData data(NVXFunctionType::Kernel, 0);
    // Without a stage input descriptor the data is only the stage and a flags word of 0.
    if (const auto& input = stageInputDescriptor) data.add(input->indexType, input->indexBufferIndex).addLayout(*input);
    return data.finish();
}

// The options that change the code reach the compiler in the driver's key, so none of these repeats them.

Ref<NVXData> NVXRenderPipelineDescriptor::newSerializedVertexDataWithFlags(uint64_t flags, NVXPipelineOption,
                                                                           Ref<NVXError>* error) const {
    StageData data(NVXFunctionType::Vertex, flags);
    if (!vertexDescriptor) return data.finish();
    // Checking attributes does not read the device, so null will do. On failure the error is set
    // and no data is made.
    if (!Checker(nullptr, error).attributes(*vertexDescriptor)) return nullptr;
    return data.add(tessellationControlPointIndexType).addLayout(*vertexDescriptor).finish();
}

Ref<NVXData> NVXRasterPipelineDescriptor::newSerializedObjectDataWithFlags(uint64_t flags, NVXPipelineOption,
                                                                           Ref<NVXError>*) const {
    return StageData(NVXFunctionType::Object, flags).finish();
}

Ref<NVXData> NVXRasterPipelineDescriptor::newSerializedMeshDataWithFlags(uint64_t flags, NVXPipelineOption,
                                                                         Ref<NVXError>* error) const {
    // The mesh function is required, so its absence is an error here, while the object data above
    // is made without such a check.
    if (!Checker(nullptr, error).require(usesMeshShader(), "meshFunction", "must not be nil")) return nullptr;
    return StageData(NVXFunctionType::Mesh, flags).finish();
}

Ref<NVXData> NVXRasterPipelineDescriptor::newSerializedFragmentDataWithFlags(uint64_t flags, NVXPipelineOption) const {
    StageData data(NVXFunctionType::Fragment, flags);
    // Unused attachments add their format too, so a word's position tells which attachment it
    // belongs to.
    for (const auto& attachment : colorAttachments) data.add(attachment.pixelFormat);
    return data.add(depthAttachmentPixelFormat, stencilAttachmentPixelFormat).finish();
}

Ref<NVXData> NVXTileRenderPipelineDescriptor::newSerializedTileDataWithFlags(uint64_t flags, NVXPipelineOption,
                                                                             Ref<NVXError>*) const {
    // The stage word is Kernel even when the tile function is a fragment function.
    StageData data(NVXFunctionType::Kernel, flags);
    for (const auto& attachment : colorAttachments) data.add(attachment.pixelFormat);
    return data.finish();
}
