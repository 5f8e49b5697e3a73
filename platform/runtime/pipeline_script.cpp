// Writes pipeline descriptors as pipeline scripts.
#include <nuvra/render_pipeline_descriptor.h>

#include "schemas/pipeline_script_generated.h"

namespace {

using namespace NVXScript;

// A stage without a function gets an empty name, so callers need no nil check of their own.
std::string nameOf(const Ref<NVXFunction>& function) { return function ? function->name() : std::string(); }

// Writes unused attributes and layouts too, so that an entry's position in the script is its index
// in the descriptor. The index type and index buffer are left at their defaults; the compute
// script fills them in afterwards.
std::unique_ptr<VertexDescriptorT> describe(const NVXVertexDescriptor& descriptor) {
    auto table = std::make_unique<VertexDescriptorT>();
    for (const NVXAttributeDescriptor& attribute : descriptor.attributes) {
        // The vector holds pointers, so the new entry is dereferenced once here and filled in
        // place.
        AttributeT& entry = *table->attributes.emplace_back(std::make_unique<AttributeT>());
        entry.format = rawValue(attribute.format);
        entry.offset = attribute.offset;
        entry.bufferIndex = attribute.bufferIndex;
    }
    for (const NVXBufferLayoutDescriptor& layout : descriptor.layouts) {
        BufferLayoutT& entry = *table->layouts.emplace_back(std::make_unique<BufferLayoutT>());
        entry.stepFunction = rawValue(layout.stepFunction);
        entry.stepRate = layout.stepRate;
        entry.stride = layout.stride;
    }
    return table;
}

// Serves render and tile pipelines alike. Enums are stored as their raw numbers.
std::unique_ptr<ColorAttachmentT> describe(const NVXRenderPipelineColorAttachmentDescriptor& attachment) {
    auto table = std::make_unique<ColorAttachmentT>();
    table->pixelFormat = rawValue(attachment.pixelFormat);
    table->writeMask = rawValue(attachment.writeMask);
    table->blendingState = rawValue(attachment.blendingState);
    table->rgbBlendOperation = rawValue(attachment.rgbBlendOperation);
    table->sourceRGBBlendFactor = rawValue(attachment.sourceRGBBlendFactor);
    table->destinationRGBBlendFactor = rawValue(attachment.destinationRGBBlendFactor);
    table->alphaBlendOperation = rawValue(attachment.alphaBlendOperation);
    table->sourceAlphaBlendFactor = rawValue(attachment.sourceAlphaBlendFactor);
    table->destinationAlphaBlendFactor = rawValue(attachment.destinationAlphaBlendFactor);
    return table;
}

// A stage's table, with the fields that every stage has, or nearly every.
template <class Table, class Descriptor>
std::unique_ptr<Table> stageTable(const Descriptor& descriptor, const NVXPipelineStage& stage) {
    auto table = std::make_unique<Table>();
    table->maxCallStackDepth = stage.maxCallStackDepth;
    // One bit for each mutable buffer, from the same function for each kind of stage.
    table->mutableBuffers = mutableBufferMask(stage.buffers);
    table->supportAddingBinaryFunctions = stage.supportAddingBinaryFunctions;
    table->textureWriteRoundingMode = rawValue(descriptor.textureWriteRoundingMode);
    // For the tile table this branch is dropped at compile time, so neither that table nor the
    // tile descriptor needs to have these fields. A plain if would not compile without them.
    if constexpr (!std::is_same_v<Table, TileFunctionT>) {
        table->supportIndirectCommandBuffers = descriptor.supportIndirectCommandBuffers;
        table->needsCustomBorderColorSamplers = descriptor.needsCustomBorderColorSamplers;
    }
    return table;
}

// Adds to stageTable what the vertex, object and mesh stages share. It takes the raster
// descriptor, the common base of the render and mesh descriptors, so one version serves both.
template <class Table>
std::unique_ptr<Table> geometryStageTable(const NVXRasterPipelineDescriptor& descriptor,
                                          const NVXPipelineStage& stage) {
    auto table = stageTable<Table>(descriptor, stage);
    table->maxVertexAmplificationCount = descriptor.maxVertexAmplificationCount;
    table->vertexAmplificationMode = rawValue(descriptor.vertexAmplificationMode);
    // Left out for the object stage at compile time, so its table needs no rasterization fields.
    if constexpr (!std::is_same_v<Table, ObjectFunctionT>) {
        table->rasterizationEnabled = descriptor.rasterizationEnabled;
        table->clipDistanceEnableMask = descriptor.clipDistanceEnableMask;
    }
    return table;
}

std::unique_ptr<VertexFunctionT> vertexTable(const NVXRenderPipelineDescriptor& descriptor) {
    auto table = geometryStageTable<VertexFunctionT>(descriptor, descriptor.vertexStage());
    // Without a vertex descriptor the table stays null, which keeps "none" apart from a descriptor
    // whose attributes are all unused.
    if (descriptor.vertexDescriptor) table->vertexDescriptor = describe(*descriptor.vertexDescriptor);
    table->inputPrimitiveTopology = rawValue(descriptor.inputPrimitiveTopology);
    // The vertex and fragment stages each have a mask of their own, stored under the same field
    // name in their tables; fragmentTable takes the other one.
    table->depthCompareClampMask = descriptor.vertexDepthCompareClampMask;
    table->maxTessellationFactor = descriptor.maxTessellationFactor;
    table->tessellationFactorScaleEnabled = descriptor.tessellationFactorScaleEnabled;
    table->tessellationFactorFormat = rawValue(descriptor.tessellationFactorFormat);
    table->tessellationControlPointIndexType = rawValue(descriptor.tessellationControlPointIndexType);
    table->tessellationFactorStepFunction = rawValue(descriptor.tessellationFactorStepFunction);
    table->tessellationOutputWindingOrder = rawValue(descriptor.tessellationOutputWindingOrder);
    table->tessellationPartitionMode = rawValue(descriptor.tessellationPartitionMode);
    return table;
}

// Used for vertex and mesh pipelines alike, and also when there is no fragment function: the table
// still carries the raster, sample and attachment state, and only the name is empty.
std::unique_ptr<FragmentFunctionT> fragmentTable(const NVXRasterPipelineDescriptor& descriptor) {
    auto table = stageTable<FragmentFunctionT>(descriptor, descriptor.fragmentStage());
    // Keeps the order and the unused attachments, so the position in the list is the attachment's
    // index.
    for (const auto& attachment : descriptor.colorAttachments) table->colorAttachments.push_back(describe(attachment));
    table->colorAttachmentMappingState = rawValue(descriptor.colorAttachmentMappingState);
    table->depthAttachmentPixelFormat = rawValue(descriptor.depthAttachmentPixelFormat);
    table->stencilAttachmentPixelFormat = rawValue(descriptor.stencilAttachmentPixelFormat);
    table->depthCompareClampMask = descriptor.fragmentDepthCompareClampMask;
    // Records which kind of geometry stage feeds this one, as the table is otherwise filled in the
    // same way for both.
    table->usesMeshShader = descriptor.usesMeshShader();

    table->rasterizationEnabled = descriptor.rasterizationEnabled;
    table->rasterSampleCount = descriptor.rasterSampleCount;
    table->colorSampleCount = descriptor.colorSampleCount;
    table->sampleMask = descriptor.sampleMask;
    table->sampleCoverage = descriptor.sampleCoverage;
    table->alphaToCoverageEnabled = descriptor.alphaToCoverageEnabled;
    table->alphaToOneEnabled = descriptor.alphaToOneEnabled;

    table->openGLModeEnabled = descriptor.openGLModeEnabled;
    table->sampleCoverageInvert = descriptor.sampleCoverageInvert;
    table->pointSmoothEnabled = descriptor.pointSmoothEnabled;
    table->logicOperationEnabled = descriptor.logicOperationEnabled;
    table->logicOperation = rawValue(descriptor.logicOperation);
    table->alphaTestEnabled = descriptor.alphaTestEnabled;
    table->alphaTestFunction = rawValue(descriptor.alphaTestFunction);
    return table;
}

// The two descriptors with a mesh stage keep its grid and payload under different names.
MeshPipelineT meshPipeline(const NVXRasterPipelineDescriptor& descriptor, NVXSize grid, uint64_t payloadLength) {
    MeshPipelineT pipeline;
    pipeline.objectFunctionName = nameOf(descriptor.objectFunction);
    // The object table is written even without an object function; the empty name above is what
    // shows its absence.
    pipeline.objectFunction = geometryStageTable<ObjectFunctionT>(descriptor, descriptor.objectStage());
    pipeline.objectFunction->maxTotalThreadsPerThreadgroup = descriptor.maxTotalThreadsPerObjectThreadgroup;
    // The grid is stored as a single count: 4 by 2 by 1 gives 8.
    pipeline.objectFunction->maxTotalThreadgroupsPerMeshGrid = grid.width * grid.height * grid.depth;
    pipeline.objectFunction->payloadMemoryLength = payloadLength;

    pipeline.meshFunctionName = nameOf(descriptor.meshFunction);
    pipeline.meshFunction = geometryStageTable<MeshFunctionT>(descriptor, descriptor.meshStage());
    pipeline.meshFunction->maxTotalThreadsPerThreadgroup = descriptor.maxTotalThreadsPerMeshThreadgroup;
    // The object stage's payload is the mesh stage's input, so both tables get the same length.
    pipeline.meshFunction->payloadMemoryLength = payloadLength;

    pipeline.fragmentFunctionName = nameOf(descriptor.fragmentFunction);
    pipeline.fragmentFunction = fragmentTable(descriptor);
    return pipeline;
}

// Takes the pipeline by value and moves it on, because its tables are held by unique_ptr and
// cannot be copied. The caller's pipeline is used up, so its fields must be set before this call.
template <class PipelineTable>
Ref<NVXData> scriptOf(PipelineTable pipeline) {
    PipelineScriptT script;
    // The type of the argument also sets the union's tag, which tells a reader which kind of
    // pipeline the script holds.
    script.pipeline.Set(std::move(pipeline));
    flatbuffers::FlatBufferBuilder builder;
    // Pack writes the nested tables into the builder and gives the root's offset, and Finish
    // completes the buffer. The pointer and size below may be read only after that.
    builder.Finish(PipelineScript::Pack(builder, &script));
    return makeRef<NVXData>(builder.GetBufferPointer(), builder.GetSize());
}

}  // namespace

Ref<NVXData> NVXComputePipelineDescriptor::newPipelineScript() const {
    auto table = stageTable<ComputeFunctionT>(*this, computeStage());
    table->threadgroupSizeIsMultipleOfThreadExecutionWidth = threadGroupSizeIsMultipleOfThreadExecutionWidth;
    table->maxTotalThreadsPerThreadgroup = maxTotalThreadsPerThreadgroup;
    if (stageInputDescriptor) {
        table->stageInputDescriptor = describe(*stageInputDescriptor);
        // The shared describe does not know the index fields, since only stage input has them, so
        // they are added to the table it made.
        table->stageInputDescriptor->indexBufferIndex = stageInputDescriptor->indexBufferIndex;
        table->stageInputDescriptor->indexType = rawValue(stageInputDescriptor->indexType);
    }

    ComputePipelineT pipeline;
    pipeline.computeFunctionName = nameOf(computeFunction);
    // The table has one owner, so it is moved into the pipeline, and nothing may be set through it
    // afterwards.
    pipeline.computeFunction = std::move(table);
    return scriptOf(std::move(pipeline));
}

Ref<NVXData> NVXRenderPipelineDescriptor::newPipelineScript() const {
    // Here the grid is maxPipelineChildren and the payload length is pipelineMemoryLength. The
    // vertex function and the tessellation state are not written on this path.
    if (usesMeshShader()) return scriptOf(meshPipeline(*this, maxPipelineChildren, pipelineMemoryLength));

    RenderPipelineT pipeline;
    pipeline.vertexFunctionName = nameOf(vertexFunction);
    pipeline.vertexFunction = vertexTable(*this);
    pipeline.fragmentFunctionName = nameOf(fragmentFunction);
    pipeline.fragmentFunction = fragmentTable(*this);
    return scriptOf(std::move(pipeline));
}

Ref<NVXData> NVXMeshRenderPipelineDescriptor::newPipelineScript() const {
    MeshPipelineT pipeline = meshPipeline(*this, maxThreadgroupsPerMeshGrid, payloadMemoryLength);
    // These two flags are set here and not in meshPipeline, which sees only the shared base. A
    // script made from a render descriptor with a mesh shader leaves them at their defaults.
    pipeline.objectFunction->threadgroupSizeIsMultipleOfThreadExecutionWidth =
        objectThreadgroupSizeIsMultipleOfThreadExecutionWidth;
    pipeline.meshFunction->threadgroupSizeIsMultipleOfThreadExecutionWidth =
        meshThreadgroupSizeIsMultipleOfThreadExecutionWidth;
    return scriptOf(std::move(pipeline));
}

Ref<NVXData> NVXTileRenderPipelineDescriptor::newPipelineScript() const {
    // The tile table starts without the indirect command buffer and border colour fields, which
    // stageTable skips for it.
    auto table = stageTable<TileFunctionT>(*this, tileStage());
    table->threadgroupSizeMatchesTileSize = threadgroupSizeMatchesTileSize;
    table->maxTotalThreadsPerThreadgroup = maxTotalThreadsPerThreadgroup;
    table->rasterSampleCount = rasterSampleCount;
    table->colorSampleCount = colorSampleCount;
    for (const auto& attachment : colorAttachments) {
        // A tile attachment passes on only its pixel format. Wrapping it in a render attachment
        // lets the same describe be used, with the blend state and write mask at their defaults.
        table->colorAttachments.push_back(
            describe(NVXRenderPipelineColorAttachmentDescriptor{.pixelFormat = attachment.pixelFormat}));
    }

    TilePipelineT pipeline;
    pipeline.tileFunctionName = nameOf(tileFunction);
    pipeline.tileFunction = std::move(table);
    return scriptOf(std::move(pipeline));
}
