// The classic render encoder's bindings of the object and the mesh stage. The emulated geometry stages keep them in
// their own compute contexts, which the first of these calls brings into being.
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_encoder.h"

namespace ZVK {

namespace {

// Null when there is no encoding, or no memory for the stages.
SWGeometryPipelineContext* geometryOf(RenderContext* render) { return render ? render->geometry() : nullptr; }

}  // namespace

// Each setter asks geometryOf for the stages anew and drops the call when it answers null, after
// the encoder has ended or without memory. The stage's name is pasted into the method's name and
// also picks the GeometryStage value, and the index moves ahead of the resource. Single forms pass
// one-element spans over their own parameters, which live only until the setter returns. The
// plural table forms count up: two tables with first 3 land at 3 and 4, and a null entry still
// uses up its index. The acceleration structure setter calls geometryOf only for its effect of
// creating the stages.
#define ZVK_GEOMETRY_STAGE_SETTERS(Stage)                                                                              \
    void ZVKW9XFamilyRenderContext::set##Stage##Bytes(const void* bytes, uint64_t length, uint64_t index) {            \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setBytes(GeometryStage::Stage, index, bytes, length);                                            \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##Buffer(NVXBuffer* buffer, uint64_t offset, uint64_t index) {           \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setBuffer(GeometryStage::Stage, index, buffer, offset);                                          \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##Buffers(std::span<NVXBuffer* const> buffers,                           \
                                                        std::span<const uint64_t> offsets, uint64_t firstIndex) {      \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setBuffers(GeometryStage::Stage, firstIndex, buffers, offsets);                                  \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##BufferOffset(uint64_t offset, uint64_t index) {                        \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setBufferOffset(GeometryStage::Stage, index, offset);                                            \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##VisibleFunctionTable(NVXVisibleFunctionTable* table,                   \
                                                                     uint64_t bufferIndex) {                           \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setVisibleFunctionTable(GeometryStage::Stage, bufferIndex, table);                               \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##VisibleFunctionTables(                                                 \
        std::span<NVXVisibleFunctionTable* const> tables, uint64_t first) {                                            \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            for (auto* const table : tables) geometry->setVisibleFunctionTable(GeometryStage::Stage, first++, table);  \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##Textures(std::span<NVXTexture* const> textures, uint64_t firstIndex) { \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setTextures(GeometryStage::Stage, firstIndex, textures);                                         \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##Texture(NVXTexture* texture, uint64_t index) {                         \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setTextures(GeometryStage::Stage, index, {&texture, 1});                                         \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##SamplerState(NVXSamplerState* sampler, uint64_t index) {               \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setSamplers(GeometryStage::Stage, index, {&sampler, 1});                                         \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##SamplerState(NVXSamplerState* sampler, float lodMinClamp,              \
                                                             float lodMaxClamp, uint64_t index) {                      \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setSamplers(GeometryStage::Stage, index, {&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1});   \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##SamplerStates(std::span<NVXSamplerState* const> samplers,              \
                                                              uint64_t firstIndex) {                                   \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setSamplers(GeometryStage::Stage, firstIndex, samplers);                                         \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##SamplerStates(                                                         \
        std::span<NVXSamplerState* const> samplers, std::span<const float> lodMinClamps,                               \
        std::span<const float> lodMaxClamps, uint64_t firstIndex) {                                                    \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setSamplers(GeometryStage::Stage, firstIndex, samplers, lodMinClamps, lodMaxClamps);             \
    }                                                                                                                  \
    /* What an object or mesh function finds at the slot of an acceleration structure is not defined. */               \
    void ZVKW9XFamilyRenderContext::set##Stage##AccelerationStructure(NVXAccelerationStructure*, uint64_t) {           \
        geometryOf(context());                                                                                         \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##IntersectionFunctionTable(NVXIntersectionFunctionTable* table,         \
                                                                          uint64_t bufferIndex) {                      \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            geometry->setIntersectionFunctionTable(GeometryStage::Stage, bufferIndex, table);                          \
    }                                                                                                                  \
    void ZVKW9XFamilyRenderContext::set##Stage##IntersectionFunctionTables(                                            \
        std::span<NVXIntersectionFunctionTable* const> tables, uint64_t first) {                                       \
        if (SWGeometryPipelineContext* const geometry = geometryOf(context()))                                         \
            for (auto* const table : tables)                                                                           \
                geometry->setIntersectionFunctionTable(GeometryStage::Stage, first++, table);                          \
    }

// The argument has to be spelled both as a GeometryStage enumerator and as the middle of the
// declared method names: Object gives setObjectBytes and GeometryStage::Object, Mesh gives
// setMeshBytes and GeometryStage::Mesh. A setter added to the macro is therefore defined for both
// stages and needs a declaration for each in the class. Remarks inside the macro have to be block
// comments, since the backslashes join its lines into one and a line comment would swallow all
// that follows it.
ZVK_GEOMETRY_STAGE_SETTERS(Object)
ZVK_GEOMETRY_STAGE_SETTERS(Mesh)
#undef ZVK_GEOMETRY_STAGE_SETTERS

void ZVKW9XFamilyRenderContext::setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) {
    // This one stands outside the macro because it is defined for the object stage alone; within
    // the macro it would also define a method for the mesh stage. It follows the same path as the
    // setters there, so a null answer from geometryOf drops the length. Unlike those calls, which
    // put the index right after the stage, this one takes the length first and the index last.
    // Both are uint64_t, so swapping them would still compile.
    if (SWGeometryPipelineContext* const geometry = geometryOf(context()))
        geometry->setThreadgroupMemoryLength(GeometryStage::Object, length, index);
}

}  // namespace ZVK
