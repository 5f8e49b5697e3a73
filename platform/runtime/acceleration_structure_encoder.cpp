#include "runtime/acceleration_structure_encoder.h"

#include <nuvra/buffer.h>
#include <nuvra/data_type.h>
#include <nuvra/device.h>
#include <nuvra/error.h>

#include <string>

#include "runtime/failure.h"

namespace {

// A serialized structure: a 24-byte header, then the structure's memory.
constexpr uint64_t kSerializedHeaderBytes = 24;

bool hasGeometryInput(const NVXAccelerationStructureGeometryDescriptor& geometry) {
    return geometry.primitiveCount == 0 || geometry.vertices.buffer != nullptr;
}

}  // namespace

// What an encoder does with an operation it does not take.

void NVXAccelerationStructureCommandEncoder::doesNotRecognizeSelector(const char* selector) const {
    throw NVXException("NVXInvalidArgumentException", std::string("-[") + encoderClassName() + " " + selector +
                                                          "]: unrecognized selector sent to instance");
}

void NVXAccelerationStructureCommandEncoder::buildAccelerationStructure(NVXAccelerationStructure*,
                                                                        const NVXAccelerationStructureDescriptor&,
                                                                        NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("buildAccelerationStructure:descriptor:scratchBuffer:scratchBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::refitAccelerationStructure(NVXAccelerationStructure*,
                                                                        const NVXAccelerationStructureDescriptor&,
                                                                        NVXAccelerationStructure*, NVXBuffer*,
                                                                        uint64_t) {
    doesNotRecognizeSelector("refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::refitAccelerationStructure(NVXAccelerationStructure*,
                                                                        const NVXAccelerationStructureDescriptor&,
                                                                        NVXAccelerationStructure*, NVXBuffer*, uint64_t,
                                                                        uint64_t) {
    doesNotRecognizeSelector(
        "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:options:");
}

void NVXAccelerationStructureCommandEncoder::copyAccelerationStructure(NVXAccelerationStructure*,
                                                                       NVXAccelerationStructure*) {
    doesNotRecognizeSelector("copyAccelerationStructure:toAccelerationStructure:");
}

void NVXAccelerationStructureCommandEncoder::copyAndCompactAccelerationStructure(NVXAccelerationStructure*,
                                                                                 NVXAccelerationStructure*) {
    doesNotRecognizeSelector("copyAndCompactAccelerationStructure:toAccelerationStructure:");
}

void NVXAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(NVXAccelerationStructure*,
                                                                                     NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("writeCompactedAccelerationStructureSize:toBuffer:offset:");
}

void NVXAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(NVXAccelerationStructure*,
                                                                                     NVXBuffer*, uint64_t,
                                                                                     NVXDataType) {
    doesNotRecognizeSelector("writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:");
}

void NVXAccelerationStructureCommandEncoder::serializePrimitiveAccelerationStructure(NVXAccelerationStructure*,
                                                                                     NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("serializePrimitiveAccelerationStructure:toBuffer:serializedBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::serializeInstanceAccelerationStructure(
    NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(
        "serializeInstanceAccelerationStructure:primitiveAccelerationStructures:toBuffer:serializedBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*,
                                                                                       NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure*, NVXBuffer*, uint64_t, const NVXAccelerationStructureDescriptor&) {
    doesNotRecognizeSelector(
        "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:withDescriptor:");
}

void NVXAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(
        "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>, NVXBuffer*, uint64_t,
    const NVXAccelerationStructureDescriptor&) {
    doesNotRecognizeSelector(
        "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:"
        "withDescriptor:");
}

void NVXAccelerationStructureCommandEncoder::writeSerializedAccelerationStructureSize(NVXAccelerationStructure*,
                                                                                      NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("writeSerializedAccelerationStructureSize:toBuffer:sizeBufferOffset:");
}

void NVXAccelerationStructureCommandEncoder::writeDeserializedAccelerationStructureSize(NVXBuffer*, uint64_t,
                                                                                        NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("writeDeserializedAccelerationStructureSize:serializedOffset:toBuffer:sizeBufferOffset:");
}

// The runtime's encoder

NVXRuntimeAccelerationStructureCommandEncoder::NVXRuntimeAccelerationStructureCommandEncoder(
    NVXCommandBuffer& commandBuffer, const NVXAccelerationStructurePassDescriptor*)
    : _commandBuffer(&commandBuffer), _device(commandBuffer.device()) {}

void NVXRuntimeAccelerationStructureCommandEncoder::endEncoding() {
    if (!open("endEncoding")) return;
    _ended = true;
    if (!_used.empty()) {
        _commandBuffer->addCompletedHandler([used = std::move(_used)](NVXCommandBuffer&) {});
    }
    _commandBuffer = nullptr;
}

bool NVXRuntimeAccelerationStructureCommandEncoder::open(const char* selector, std::source_location where) {
    return holds(!_ended, selector, "The encoder has ended", where);
}

bool NVXRuntimeAccelerationStructureCommandEncoder::holds(bool condition, const char* selector,
                                                          std::string_view message, std::source_location where) {
    if (!condition) NVXReportFailure(selector, where.line(), message);
    return condition;
}

bool NVXRuntimeAccelerationStructureCommandEncoder::fits(NVXBuffer* buffer, uint64_t offset, uint64_t length,
                                                         const char* selector, std::string_view what,
                                                         std::source_location where) {
    if (!holds(buffer != nullptr, selector, std::string("No ") + std::string(what), where)) return false;
    const bool inside = offset <= buffer->length() && length <= buffer->length() - offset;
    return holds(inside, selector,
                 std::string(what) + " holds " + std::to_string(buffer->length()) + " bytes, too few for " +
                     std::to_string(length) + " at offset " + std::to_string(offset),
                 where);
}

void NVXRuntimeAccelerationStructureCommandEncoder::keep(std::initializer_list<NVXObject*> objects) {
    for (NVXObject* object : objects)
        if (object) _used.emplace_back(object);
    ++_encodedCommands;
}

void NVXRuntimeAccelerationStructureCommandEncoder::keepAll(std::span<NVXAccelerationStructure* const> structures) {
    for (NVXAccelerationStructure* structure : structures)
        if (structure) _used.emplace_back(structure);
}

void NVXRuntimeAccelerationStructureCommandEncoder::buildAccelerationStructure(
    NVXAccelerationStructure* structure, const NVXAccelerationStructureDescriptor& descriptor, NVXBuffer* scratch,
    uint64_t scratchOffset) {
    constexpr const char* kSelector = "buildAccelerationStructure:descriptor:scratchBuffer:scratchBufferOffset:";
    if (!open(kSelector) || !holds(structure != nullptr, kSelector, "No acceleration structure")) return;
    const NVXAccelerationStructureSizes sizes = _device->accelerationStructureSizesWithDescriptor(descriptor);
    if (!holds(structure->size() >= sizes.accelerationStructureSize, kSelector,
               "The acceleration structure is smaller than the descriptor needs") ||
        !fits(scratch, scratchOffset, sizes.buildScratchBufferSize, kSelector, "scratch buffer")) {
        return;
    }
    std::vector<NVXObject*> inputs;
    if (descriptor.kind == NVXAccelerationStructureDescriptor::Kind::Primitive) {
        for (const NVXAccelerationStructureGeometryDescriptor& geometry : descriptor.geometryDescriptors) {
            if (!holds(hasGeometryInput(geometry), kSelector, "A geometry with primitives has no vertex buffer")) {
                return;
            }
            for (NVXBuffer* buffer : {geometry.vertices.buffer, geometry.indices.buffer,
                                      geometry.transformationMatrices.buffer, geometry.primitiveData.buffer}) {
                inputs.push_back(buffer);
            }
        }
    } else {
        const uint64_t instances = descriptor.kind == NVXAccelerationStructureDescriptor::Kind::Instance
                                       ? descriptor.instanceCount
                                       : descriptor.maxInstanceCount;
        if (!holds(instances == 0 || descriptor.instanceDescriptors.buffer, kSelector,
                   "An instance structure has no instance descriptor buffer")) {
            return;
        }
        inputs.push_back(descriptor.instanceDescriptors.buffer);
    }
    for (NVXObject* input : inputs)
        if (input) _used.emplace_back(input);
    keep({structure, scratch});
}

void NVXRuntimeAccelerationStructureCommandEncoder::refitAccelerationStructure(
    NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor& descriptor,
    NVXAccelerationStructure* destination, NVXBuffer* scratch, uint64_t scratchOffset) {
    refitAccelerationStructure(source, descriptor, destination, scratch, scratchOffset, 3);
}

void NVXRuntimeAccelerationStructureCommandEncoder::refitAccelerationStructure(
    NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor& descriptor,
    NVXAccelerationStructure* destination, NVXBuffer* scratch, uint64_t scratchOffset, uint64_t) {
    constexpr const char* kSelector =
        "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:";
    if (!open(kSelector) || !holds(source != nullptr, kSelector, "No acceleration structure to refit") ||
        !holds(hasAny(descriptor.usage, NVXAccelerationStructureUsage::Refit), kSelector,
               "The descriptor lacks the refit usage")) {
        return;
    }
    const NVXAccelerationStructureSizes sizes = _device->accelerationStructureSizesWithDescriptor(descriptor);
    NVXAccelerationStructure* const target = destination ? destination : source;
    if (!holds(target->size() >= sizes.accelerationStructureSize, kSelector,
               "The refitted structure is smaller than the descriptor needs")) {
        return;
    }
    if (sizes.refitScratchBufferSize > 0 &&
        !fits(scratch, scratchOffset, sizes.refitScratchBufferSize, kSelector, "scratch buffer")) {
        return;
    }
    keep({source, destination, scratch});
}

void NVXRuntimeAccelerationStructureCommandEncoder::copyAccelerationStructure(NVXAccelerationStructure* source,
                                                                              NVXAccelerationStructure* destination) {
    constexpr const char* kSelector = "copyAccelerationStructure:toAccelerationStructure:";
    if (!open(kSelector) ||
        !holds(source && destination, kSelector, "A copy needs a source and a destination structure") ||
        !holds(destination->size() >= source->size(), kSelector, "The destination is smaller than the source")) {
        return;
    }
    keep({source, destination});
}

void NVXRuntimeAccelerationStructureCommandEncoder::copyAndCompactAccelerationStructure(
    NVXAccelerationStructure* source, NVXAccelerationStructure* destination) {
    constexpr const char* kSelector = "copyAndCompactAccelerationStructure:toAccelerationStructure:";
    // The runtime's structures are compact as built, so the compacted size is the source's.
    if (!open(kSelector) ||
        !holds(source && destination, kSelector, "A copy needs a source and a destination structure") ||
        !holds(destination->size() >= source->size(), kSelector,
               "The destination is smaller than the compacted size")) {
        return;
    }
    keep({source, destination});
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset) {
    writeCompactedAccelerationStructureSize(structure, buffer, offset, NVXDataType::UInt);
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset, NVXDataType type) {
    constexpr const char* kSelector = "writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:";
    if (!open(kSelector) || !holds(structure != nullptr, kSelector, "No acceleration structure") ||
        !holds(type == NVXDataType::UInt || type == NVXDataType::ULong, kSelector,
               "The size is written as a 32- or 64-bit unsigned integer") ||
        !fits(buffer, offset, type == NVXDataType::ULong ? 8 : 4, kSelector, "size buffer")) {
        return;
    }
    keep({structure, buffer});
}

void NVXRuntimeAccelerationStructureCommandEncoder::serializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset) {
    serialize(structure, {}, buffer, offset, "serializePrimitiveAccelerationStructure:toBuffer:");
}

void NVXRuntimeAccelerationStructureCommandEncoder::serializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t offset) {
    serialize(structure, primitives, buffer, offset, "serializeInstanceAccelerationStructure:toBuffer:");
}

void NVXRuntimeAccelerationStructureCommandEncoder::serialize(NVXAccelerationStructure* structure,
                                                              std::span<NVXAccelerationStructure* const> primitives,
                                                              NVXBuffer* buffer, uint64_t offset,
                                                              const char* selector) {
    if (!open(selector) || !holds(structure != nullptr, selector, "No acceleration structure") ||
        !fits(buffer, offset, structure->size() + kSerializedHeaderBytes, selector, "serialization buffer")) {
        return;
    }
    keepAll(primitives);
    keep({structure, buffer});
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset) {
    deserialize(structure, {}, buffer, offset, "deserializePrimitiveAccelerationStructure:fromBuffer:");
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset,
    const NVXAccelerationStructureDescriptor&) {
    deserialize(structure, {}, buffer, offset, "deserializePrimitiveAccelerationStructure:fromBuffer:");
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t offset) {
    deserialize(structure, primitives, buffer, offset, "deserializeInstanceAccelerationStructure:fromBuffer:");
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t offset, const NVXAccelerationStructureDescriptor&) {
    deserialize(structure, primitives, buffer, offset, "deserializeInstanceAccelerationStructure:fromBuffer:");
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserialize(NVXAccelerationStructure* structure,
                                                                std::span<NVXAccelerationStructure* const> primitives,
                                                                NVXBuffer* buffer, uint64_t offset,
                                                                const char* selector) {
    // The image's own size is known only once the header has been written, so only the header is checked here.
    if (!open(selector) || !holds(structure != nullptr, selector, "No acceleration structure") ||
        !fits(buffer, offset, kSerializedHeaderBytes, selector, "serialized buffer")) {
        return;
    }
    keepAll(primitives);
    keep({structure, buffer});
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeSerializedAccelerationStructureSize(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset) {
    constexpr const char* kSelector = "writeSerializedAccelerationStructureSize:toBuffer:sizeBufferOffset:";
    if (!open(kSelector) || !holds(structure != nullptr, kSelector, "No acceleration structure") ||
        !fits(buffer, offset, sizeof(uint64_t), kSelector, "size buffer")) {
        return;
    }
    keep({structure, buffer});
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeDeserializedAccelerationStructureSize(
    NVXBuffer* serialized, uint64_t serializedOffset, NVXBuffer* buffer, uint64_t offset) {
    constexpr const char* kSelector =
        "writeDeserializedAccelerationStructureSize:serializedOffset:toBuffer:sizeBufferOffset:";
    if (!open(kSelector) ||
        !fits(serialized, serializedOffset, kSerializedHeaderBytes, kSelector, "serialized buffer") ||
        !fits(buffer, offset, sizeof(uint64_t), kSelector, "size buffer")) {
        return;
    }
    keep({serialized, buffer});
}

Ref<NVXAccelerationStructureCommandEncoder> NVXNewAccelerationStructureCommandEncoder(
    NVXCommandBuffer& commandBuffer, const NVXAccelerationStructurePassDescriptor* descriptor) {
    return makeRef<NVXRuntimeAccelerationStructureCommandEncoder>(commandBuffer, descriptor);
}
