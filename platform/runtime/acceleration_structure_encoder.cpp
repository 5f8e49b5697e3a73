#include "runtime/acceleration_structure_encoder.h"

#include <nuvra/buffer.h>
#include <nuvra/data_type.h>
#include <nuvra/device.h>
#include <nuvra/error.h>

#include <string>

#include "runtime/failure.h"

namespace {

namespace Selector {
constexpr const char* kBuild = "buildAccelerationStructure:descriptor:scratchBuffer:scratchBufferOffset:";
constexpr const char* kRefit = "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:";
constexpr const char* kRefitWithOptions =
    "refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:options:";
constexpr const char* kCopy = "copyAccelerationStructure:toAccelerationStructure:";
constexpr const char* kCopyAndCompact = "copyAndCompactAccelerationStructure:toAccelerationStructure:";
constexpr const char* kWriteCompactedSize = "writeCompactedAccelerationStructureSize:toBuffer:offset:";
constexpr const char* kWriteCompactedSizeOfType =
    "writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:";
constexpr const char* kSerializePrimitive = "serializePrimitiveAccelerationStructure:toBuffer:serializedBufferOffset:";
constexpr const char* kSerializeInstance =
    "serializeInstanceAccelerationStructure:primitiveAccelerationStructures:toBuffer:serializedBufferOffset:";
constexpr const char* kDeserializePrimitive =
    "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:";
constexpr const char* kDeserializePrimitiveWithDescriptor =
    "deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:withDescriptor:";
constexpr const char* kDeserializeInstance =
    "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:";
constexpr const char* kDeserializeInstanceWithDescriptor =
    "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:"
    "withDescriptor:";
constexpr const char* kWriteSerializedSize = "writeSerializedAccelerationStructureSize:toBuffer:sizeBufferOffset:";
constexpr const char* kWriteDeserializedSize =
    "writeDeserializedAccelerationStructureSize:serializedOffset:toBuffer:sizeBufferOffset:";
constexpr const char* kWriteSerializationData = "writeAccelerationStructureSerializationData:toBuffer:offset:";
constexpr const char* kWriteTraversalDepth = "writeAccelerationStructureTraversalDepth:toBuffer:offset:";
constexpr const char* kWriteGenericBVHSizes = "writeGenericBVHStructureSizesOfAccelerationStructure:into:";
constexpr const char* kWriteGenericBVH = "writeGenericBVHStructureOfAccelerationStructure:into:";
}  // namespace Selector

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
    doesNotRecognizeSelector(Selector::kBuild);
}

void NVXAccelerationStructureCommandEncoder::refitAccelerationStructure(NVXAccelerationStructure*,
                                                                        const NVXAccelerationStructureDescriptor&,
                                                                        NVXAccelerationStructure*, NVXBuffer*,
                                                                        uint64_t) {
    doesNotRecognizeSelector(Selector::kRefit);
}

void NVXAccelerationStructureCommandEncoder::refitAccelerationStructure(NVXAccelerationStructure*,
                                                                        const NVXAccelerationStructureDescriptor&,
                                                                        NVXAccelerationStructure*, NVXBuffer*, uint64_t,
                                                                        uint64_t) {
    doesNotRecognizeSelector(Selector::kRefitWithOptions);
}

void NVXAccelerationStructureCommandEncoder::copyAccelerationStructure(NVXAccelerationStructure*,
                                                                       NVXAccelerationStructure*) {
    doesNotRecognizeSelector(Selector::kCopy);
}

void NVXAccelerationStructureCommandEncoder::copyAndCompactAccelerationStructure(NVXAccelerationStructure*,
                                                                                 NVXAccelerationStructure*) {
    doesNotRecognizeSelector(Selector::kCopyAndCompact);
}

void NVXAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(NVXAccelerationStructure*,
                                                                                     NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kWriteCompactedSize);
}

void NVXAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(NVXAccelerationStructure*,
                                                                                     NVXBuffer*, uint64_t,
                                                                                     NVXDataType) {
    doesNotRecognizeSelector(Selector::kWriteCompactedSizeOfType);
}

void NVXAccelerationStructureCommandEncoder::serializePrimitiveAccelerationStructure(NVXAccelerationStructure*,
                                                                                     NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kSerializePrimitive);
}

void NVXAccelerationStructureCommandEncoder::serializeInstanceAccelerationStructure(
    NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kSerializeInstance);
}

void NVXAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*,
                                                                                       NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kDeserializePrimitive);
}

void NVXAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure*, NVXBuffer*, uint64_t, const NVXAccelerationStructureDescriptor&) {
    doesNotRecognizeSelector(Selector::kDeserializePrimitiveWithDescriptor);
}

void NVXAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kDeserializeInstance);
}

void NVXAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const>, NVXBuffer*, uint64_t,
    const NVXAccelerationStructureDescriptor&) {
    doesNotRecognizeSelector(Selector::kDeserializeInstanceWithDescriptor);
}

void NVXAccelerationStructureCommandEncoder::writeSerializedAccelerationStructureSize(NVXAccelerationStructure*,
                                                                                      NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kWriteSerializedSize);
}

void NVXAccelerationStructureCommandEncoder::writeDeserializedAccelerationStructureSize(NVXBuffer*, uint64_t,
                                                                                        NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kWriteDeserializedSize);
}

void NVXAccelerationStructureCommandEncoder::writeAccelerationStructureSerializationData(NVXAccelerationStructure*,
                                                                                         NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kWriteSerializationData);
}

void NVXAccelerationStructureCommandEncoder::writeAccelerationStructureTraversalDepth(NVXAccelerationStructure*,
                                                                                      NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(Selector::kWriteTraversalDepth);
}

bool NVXAccelerationStructureCommandEncoder::writeGenericBVHStructureSizesOfAccelerationStructure(
    NVXAccelerationStructure*, NVXGenericBVHStructureDescriptor*) {
    doesNotRecognizeSelector(Selector::kWriteGenericBVHSizes);
    return false;
}

bool NVXAccelerationStructureCommandEncoder::writeGenericBVHStructureOfAccelerationStructure(
    NVXAccelerationStructure*, NVXGenericBVHStructureDescriptor*) {
    doesNotRecognizeSelector(Selector::kWriteGenericBVH);
    return false;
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
    constexpr const char* kSelector = Selector::kBuild;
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
    refit(source, descriptor, destination, scratch, scratchOffset, Selector::kRefit);
}

void NVXRuntimeAccelerationStructureCommandEncoder::refitAccelerationStructure(
    NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor& descriptor,
    NVXAccelerationStructure* destination, NVXBuffer* scratch, uint64_t scratchOffset, uint64_t) {
    refit(source, descriptor, destination, scratch, scratchOffset, Selector::kRefitWithOptions);
}

void NVXRuntimeAccelerationStructureCommandEncoder::refit(NVXAccelerationStructure* source,
                                                          const NVXAccelerationStructureDescriptor& descriptor,
                                                          NVXAccelerationStructure* destination, NVXBuffer* scratch,
                                                          uint64_t scratchOffset, const char* selector) {
    if (!open(selector) || !holds(source != nullptr, selector, "No acceleration structure to refit") ||
        !holds(hasAny(descriptor.usage, NVXAccelerationStructureUsage::Refit), selector,
               "The descriptor lacks the refit usage")) {
        return;
    }
    const NVXAccelerationStructureSizes sizes = _device->accelerationStructureSizesWithDescriptor(descriptor);
    NVXAccelerationStructure* const target = destination ? destination : source;
    if (!holds(target->size() >= sizes.accelerationStructureSize, selector,
               "The refitted structure is smaller than the descriptor needs")) {
        return;
    }
    if (sizes.refitScratchBufferSize > 0 &&
        !fits(scratch, scratchOffset, sizes.refitScratchBufferSize, selector, "scratch buffer")) {
        return;
    }
    keep({source, destination, scratch});
}

void NVXRuntimeAccelerationStructureCommandEncoder::copyAccelerationStructure(NVXAccelerationStructure* source,
                                                                              NVXAccelerationStructure* destination) {
    constexpr const char* kSelector = Selector::kCopy;
    if (!open(kSelector) ||
        !holds(source && destination, kSelector, "A copy needs a source and a destination structure") ||
        !holds(destination->size() >= source->size(), kSelector, "The destination is smaller than the source")) {
        return;
    }
    keep({source, destination});
}

void NVXRuntimeAccelerationStructureCommandEncoder::copyAndCompactAccelerationStructure(
    NVXAccelerationStructure* source, NVXAccelerationStructure* destination) {
    constexpr const char* kSelector = Selector::kCopyAndCompact;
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
    writeCompactedSize(structure, buffer, offset, NVXDataType::UInt, Selector::kWriteCompactedSize);
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset, NVXDataType type) {
    writeCompactedSize(structure, buffer, offset, type, Selector::kWriteCompactedSizeOfType);
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeCompactedSize(NVXAccelerationStructure* structure,
                                                                       NVXBuffer* buffer, uint64_t offset,
                                                                       NVXDataType type, const char* selector) {
    if (!open(selector) || !holds(structure != nullptr, selector, "No acceleration structure") ||
        !holds(type == NVXDataType::UInt || type == NVXDataType::ULong, selector,
               "The size is written as a 32- or 64-bit unsigned integer") ||
        !fits(buffer, offset, type == NVXDataType::ULong ? 8 : 4, selector, "size buffer")) {
        return;
    }
    keep({structure, buffer});
}

void NVXRuntimeAccelerationStructureCommandEncoder::serializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset) {
    serialize(structure, {}, buffer, offset, Selector::kSerializePrimitive);
}

void NVXRuntimeAccelerationStructureCommandEncoder::serializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t offset) {
    serialize(structure, primitives, buffer, offset, Selector::kSerializeInstance);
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
    deserialize(structure, {}, buffer, offset, Selector::kDeserializePrimitive);
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t offset,
    const NVXAccelerationStructureDescriptor&) {
    deserialize(structure, {}, buffer, offset, Selector::kDeserializePrimitiveWithDescriptor);
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t offset) {
    deserialize(structure, primitives, buffer, offset, Selector::kDeserializeInstance);
}

void NVXRuntimeAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t offset, const NVXAccelerationStructureDescriptor&) {
    deserialize(structure, primitives, buffer, offset, Selector::kDeserializeInstanceWithDescriptor);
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
    constexpr const char* kSelector = Selector::kWriteSerializedSize;
    if (!open(kSelector) || !holds(structure != nullptr, kSelector, "No acceleration structure") ||
        !fits(buffer, offset, sizeof(uint64_t), kSelector, "size buffer")) {
        return;
    }
    keep({structure, buffer});
}

void NVXRuntimeAccelerationStructureCommandEncoder::writeDeserializedAccelerationStructureSize(
    NVXBuffer* serialized, uint64_t serializedOffset, NVXBuffer* buffer, uint64_t offset) {
    constexpr const char* kSelector = Selector::kWriteDeserializedSize;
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
