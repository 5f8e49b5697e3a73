#include "compiler/zvka_function_identity.h"

#include <nuvra/vertex_descriptor.h>

#include "schemas/pipeline_script_generated.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// A vertex or stage-input descriptor, with what its function adds to it.
struct StageInput {
    const NVXScript::VertexDescriptor* descriptor = nullptr;
    uint16_t controlPointIndexType = 0;
    uint16_t indexType = 0;
    uint16_t indexBufferIndex = 0;
};

StageInput stageInputOf(const NVXScript::PipelineScript& script) {
    if (const auto* render = script.pipeline_as_RenderPipeline(); render && render->vertexFunction()) {
        const NVXScript::VertexFunction& function = *render->vertexFunction();
        return {.descriptor = function.vertexDescriptor(),
                .controlPointIndexType = function.tessellationControlPointIndexType()};
    }
    const auto* compute = script.pipeline_as_ComputePipeline();
    const auto* input =
        compute && compute->computeFunction() ? compute->computeFunction()->stageInputDescriptor() : nullptr;
    if (!input) return {};
    return {.descriptor = input, .indexType = input->indexType(), .indexBufferIndex = input->indexBufferIndex()};
}

// No bit for an index that the API does not have.
uint32_t bufferBit(uint32_t index) { return index < kNVXMaxBufferBindings ? 1u << index : 0; }

template <class Table, class Visit>
void forEachIndexed(const flatbuffers::Vector<flatbuffers::Offset<Table>>* tables, Visit&& visit) {
    for (uint32_t index = 0; tables && index < tables->size(); ++index) visit(index, *tables->Get(index));
}

uint32_t activeBufferMask(const NVXScript::VertexDescriptor& descriptor) {
    uint32_t mask = 0;
    forEachIndexed(descriptor.attributes(), [&](uint32_t, const NVXScript::Attribute& attribute) {
        if (attribute.format() != 0) mask |= bufferBit(attribute.bufferIndex());
    });
    forEachIndexed(descriptor.layouts(), [&](uint32_t index, const NVXScript::BufferLayout& layout) {
        if (layout.stride() == 0) mask &= ~bufferBit(index);
    });
    return mask;
}

template <class... Values>
void append(std::vector<uint8_t>& bytes, const Values&... values) {
    (bytes.insert(bytes.end(), bytesOf(values).begin(), bytesOf(values).end()), ...);
}

}  // namespace

std::optional<std::vector<uint8_t>> GetSerializedVertexFormat(const NVXData& pipelineScript) {
    const StageInput input = stageInputOf(*NVXScript::GetPipelineScript(pipelineScript.data()));
    const uint32_t activeBuffers = input.descriptor ? activeBufferMask(*input.descriptor) : 0;
    if (activeBuffers == 0) return std::nullopt;

    std::vector<uint8_t> bytes;
    forEachIndexed(input.descriptor->attributes(), [&](uint32_t index, const NVXScript::Attribute& attribute) {
        if (attribute.format() == 0 || !(activeBuffers & bufferBit(attribute.bufferIndex()))) return;
        append(bytes, index, uint32_t{attribute.format()}, attribute.bufferIndex(), attribute.offset());
    });
    bool stepsByControlPoint = false;
    forEachIndexed(input.descriptor->layouts(), [&](uint32_t index, const NVXScript::BufferLayout& layout) {
        if (!(activeBuffers & bufferBit(index))) return;
        append(bytes, index, layout.stride(), uint32_t{layout.stepFunction()}, layout.stepRate());
        stepsByControlPoint |= NVXStepFunction{layout.stepFunction()} == NVXStepFunction::PerPatchControlPoint;
    });
    if (input.controlPointIndexType != 0 && stepsByControlPoint) append(bytes, input.controlPointIndexType);
    if (input.indexType != 0 || input.indexBufferIndex != 0) append(bytes, input.indexType, input.indexBufferIndex);
    return bytes;
}

}  // namespace ZVK
