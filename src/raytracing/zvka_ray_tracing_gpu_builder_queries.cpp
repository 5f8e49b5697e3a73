// The GPU builder's immediate commands: serialization, the size queries, the serialization data, the traversal depth
// and the export as a generic BVH. Each encodes the deferred batches first, so the compute stream keeps the order in
// which the commands were issued.
#include <cstring>
#include <vector>

#include <nuvra/buffer.h>
#include <nuvra/device.h>

#include "command/zvka_command_buffer.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_cpu_builder.h"
#include "raytracing/zvka_ray_tracing_gpu_builder.h"
#include "raytracing/zvka_selector_refusal.h"
#include "support/zvks_bytes.h"

using namespace ZVK;

namespace {

constexpr BuilderKernel kSerializedSize{175};
constexpr BuilderKernel kDeserializedSize{176};
constexpr BuilderKernel kSerializationData{178};
constexpr BuilderKernel kTraversalDepth{55};

// The generic BVH export: kernels by the layout's version, and those that every version shares.
constexpr uint64_t kFirstGenericBVHVersion = 0x100;
constexpr uint64_t kGenericBVHVersions = 6;
constexpr uint32_t kGenericBVHSizeKernels[] = {36, 37, 38, 39, 40, 41};
constexpr uint32_t kGenericBVHFirstKernels[] = {30, 31, 32, 33, 34, 35};
constexpr uint32_t kGenericBVHLateKernels[] = {46, 47, 48, 49, 50, 51};
constexpr BuilderKernel kGenericBVHStep42{42}, kGenericBVHStep43{43}, kGenericBVHStep44{44}, kGenericBVHStep45{45},
    kGenericBVHStep52{52}, kGenericBVHStep53{53}, kGenericBVHStep54{54};
constexpr uint32_t kGenericBVHIterations = 31;
constexpr uint64_t kGenericBVHSizesBytes = 64;
constexpr uint32_t kGenericBVHScratchBytes = 48;
// Where the kernels leave the thread counts of the indirect launches in the export's scratch.
constexpr uint64_t kScratchCount45 = 8, kScratchCount52 = 16, kScratchCountLate = 20, kScratchCount54 = 44;
// The words of the image that the export's copies read.
constexpr uint64_t kImageControlPointCount = 8, kImagePerPrimitiveCount = 40, kImageCountOffset = 112,
                   kImagePerPrimitiveData = 136, kImageControlPoints = 152;
// Bindings of the export.
constexpr uint32_t kGenericBVHStructureIndex = 7, kGenericBVHVersionIndex = 8, kGenericBVHScratchIndex = 9,
                   kGenericBVHFirstBufferIndex = 10, kGenericBVHInnerNodeIndex = 11;
constexpr uint32_t kSerializationRecordIndex = 21;

uint64_t imageAddress(const ZVKW9XFamilyRayTracingAccelerationStructure* structure) {
    if (!structure) return 0;
    const KervoNuvraBuffer* buffer = structure->backingBuffer();
    return (buffer ? buffer->gpuAddress() : 0) + structure->bufferOffset();
}

std::vector<ZVKW9XFamilyRayTracingAccelerationStructure*> hardwareStructures(
    std::span<NVXAccelerationStructure* const> structures) {
    std::vector<ZVKW9XFamilyRayTracingAccelerationStructure*> found;
    for (NVXAccelerationStructure* structure : structures) found.push_back(asHardwareStructure(structure));
    return found;
}

uint64_t addressOf(const NVXBuffer* buffer) { return buffer ? buffer->gpuAddress() : 0; }

// The version's index, or nothing for a layout the builder does not write.
std::optional<uint32_t> genericBVHVersionIndex(const NVXGenericBVHStructureDescriptor& descriptor) {
    const uint64_t index = descriptor.version - kFirstGenericBVHVersion;
    if (index >= kGenericBVHVersions) return std::nullopt;
    return static_cast<uint32_t>(index);
}

}  // namespace

// Serialization

void ZVKW9XFamilyRayTracingGPUBuilder::serializePrimitiveAccelerationStructure(NVXAccelerationStructure* structure,
                                                                               NVXBuffer* buffer,
                                                                               uint64_t serializedBufferOffset) {
    serialize(asHardwareStructure(structure), {}, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::serializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t serializedBufferOffset) {
    serialize(asHardwareStructure(structure), primitives, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::serialize(Structure* structure,
                                                 std::span<NVXAccelerationStructure* const> primitiveObjects,
                                                 NVXBuffer* destination, uint64_t offset) {
    if (structure) steps().useResource(*structure, BuilderUsage::kRead);
    if (structure && structure->backingBuffer()) steps().useResource(*structure->backingBuffer(), BuilderUsage::kRead);
    if (destination) steps().useResource(*destination, BuilderUsage::kReadWrite);
    const uint64_t destinationAddress = addressOf(destination);
    const uint64_t destinationLength = destination ? destination->length() : 0;
    if (_defersCommands) _impl->flush();
    const KervoNuvraBuffer* memory = structure ? structure->backingBuffer() : nullptr;
    const BuilderBuffer source{imageAddress(structure), nullptr, memory ? memory->length() : 0, nullptr};
    const std::vector<Structure*> primitives = hardwareStructures(primitiveObjects);
    _impl->encodeSerialize_impl(source, primitives, destinationAddress + offset, destinationLength);
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserializePrimitiveAccelerationStructure(NVXAccelerationStructure* structure,
                                                                                 NVXBuffer* buffer,
                                                                                 uint64_t serializedBufferOffset) {
    const NVXAccelerationStructureDescriptor descriptor;
    deserializePrimitiveAccelerationStructure(structure, buffer, serializedBufferOffset, descriptor);
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t serializedBufferOffset,
    const NVXAccelerationStructureDescriptor&) {
    deserialize(asHardwareStructure(structure), {}, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t serializedBufferOffset) {
    deserialize(asHardwareStructure(structure), primitives, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t serializedBufferOffset, const NVXAccelerationStructureDescriptor&) {
    deserialize(asHardwareStructure(structure), primitives, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserialize(Structure* structure,
                                                   std::span<NVXAccelerationStructure* const> primitiveObjects,
                                                   NVXBuffer* source, uint64_t offset) {
    if (structure) steps().useResource(*structure, BuilderUsage::kReadWrite);
    if (structure && structure->backingBuffer()) {
        steps().useResource(*structure->backingBuffer(), BuilderUsage::kReadWrite);
    }
    if (source) steps().useResource(*source, BuilderUsage::kRead);
    const uint64_t sourceAddress = addressOf(source);
    const uint64_t identifier = structure ? structure->accelerationStructureUniqueIdentifier() : 0;
    // The implementation encodes the deferred batches itself.
    const std::vector<Structure*> primitives = hardwareStructures(primitiveObjects);
    _impl->encodeDeserialize_impl(imageAddress(structure), primitives, sourceAddress + offset, nullptr, identifier);
}

// Size queries

void ZVKW9XFamilyRayTracingGPUBuilder::writeSerializedAccelerationStructureSize(
    NVXAccelerationStructure* structureObject, NVXBuffer* buffer, uint64_t sizeBufferOffset) {
    Structure* const structure = asHardwareStructure(structureObject);
    if (structure) steps().useResource(*structure, BuilderUsage::kRead);
    if (structure && structure->backingBuffer()) steps().useResource(*structure->backingBuffer(), BuilderUsage::kRead);
    if (buffer) steps().useResource(*buffer, BuilderUsage::kReadWrite);
    const uint64_t sizeAddress = addressOf(buffer);
    if (_defersCommands) _impl->flush();
    // The kernel reads the image from its size word on.
    steps().bindBuffer(0, imageAddress(structure) + 64, nullptr);
    steps().bindBuffer(1, sizeAddress + sizeBufferOffset, nullptr);
    steps().launch(kSerializedSize, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeDeserializedAccelerationStructureSize(NVXBuffer* serialized,
                                                                                  uint64_t serializedOffset,
                                                                                  NVXBuffer* buffer,
                                                                                  uint64_t sizeBufferOffset) {
    if (serialized) steps().useResource(*serialized, BuilderUsage::kRead);
    if (buffer) steps().useResource(*buffer, BuilderUsage::kReadWrite);
    const uint64_t serializedAddress = addressOf(serialized);
    const uint64_t sizeAddress = addressOf(buffer);
    if (_defersCommands) _impl->flush();
    steps().bindBuffer(0, serializedAddress + serializedOffset, nullptr);
    steps().bindBuffer(1, sizeAddress + sizeBufferOffset, nullptr);
    steps().launch(kDeserializedSize, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

// What the GPU is told of a structure

void ZVKW9XFamilyRayTracingGPUBuilder::writeAccelerationStructureSerializationData(Structure* structure,
                                                                                   NVXBuffer* buffer, uint64_t offset) {
    if (structure) steps().useResource(*structure, BuilderUsage::kRead);
    if (structure && structure->backingBuffer()) steps().useResource(*structure->backingBuffer(), BuilderUsage::kRead);
    if (buffer) steps().useResource(*buffer, BuilderUsage::kReadWrite);
    const uint64_t destination = addressOf(buffer);
    if (_defersCommands) _impl->flush();
    const InlineAllocation record = _impl->allocateInline(sizeof(SerializationRecord), false);
    storeUnaligned(record.cpuAddress,
                   SerializationRecord{.imageAddress = imageAddress(structure),
                                       .destinationAddress = destination + offset,
                                       .chipCode = RayTracingGPUBuilderGen1::chipCodeToEncode(),
                                       .versionWord = RayTracingGPUBuilderGen1::getVersionToEncode()});
    steps().bindBuffer(kSerializationRecordIndex, record.gpuAddress, record.resource);
    steps().launch(kSerializationData, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeAccelerationStructureTraversalDepth(Structure* structure, NVXBuffer* buffer,
                                                                                uint64_t offset) {
    if (structure) steps().useResource(*structure, BuilderUsage::kRead);
    if (buffer) steps().useResource(*buffer, BuilderUsage::kReadWrite);
    const uint64_t destination = addressOf(buffer);
    if (_defersCommands) _impl->flush();
    steps().setBuffer(0, structure ? structure->backingBuffer() : nullptr, structure ? structure->bufferOffset() : 0);
    steps().bindBuffer(1, destination + offset, nullptr);
    steps().launch(kTraversalDepth, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

// Generic BVH export

bool ZVKW9XFamilyRayTracingGPUBuilder::writeGenericBVHStructureSizesOfAccelerationStructure(
    Structure* structure, NVXGenericBVHStructureDescriptor* descriptor) {
    if (!structure || !descriptor) return false;
    const std::optional<uint32_t> version = genericBVHVersionIndex(*descriptor);
    if (!version) return false;
    Ref<NVXBuffer> sizes = _device->newBufferWithLength(kGenericBVHSizesBytes, NVXResourceOptions::None);
    // Without it the handler would have nothing to read.
    if (!sizes) return false;
    steps().useResource(*structure, BuilderUsage::kReadWrite);
    steps().useResource(*sizes, BuilderUsage::kReadWrite);
    if (_defersCommands) _impl->flush();
    steps().setBuffer(0, structure->backingBuffer(), structure->bufferOffset());
    steps().bindBuffer(1, sizes->gpuAddress(), nullptr);
    steps().launch({kGenericBVHSizeKernels[*version]}, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
    _commandBuffer->addCompletedHandler([sizes = std::move(sizes), descriptor = Ref<NVXGenericBVHStructureDescriptor>(
                                                                       descriptor)](NVXCommandBuffer&) mutable {
        uint64_t values[8];
        std::memcpy(values, sizes->contents(), sizeof values);
        descriptor->setHeaderBufferSize(values[0]);
        descriptor->setInnerNodeBufferSize(values[1]);
        descriptor->setLeafNodeBufferSize(values[2]);
        descriptor->setPrimitiveBufferSize(values[3]);
        descriptor->setGeometryBufferSize(values[4]);
        descriptor->setInstanceTransformBufferSize(values[5]);
        descriptor->setPerPrimitiveDataBufferSize(values[6]);
        descriptor->setControlPointBufferSize(values[7]);
        sizes = nullptr;
    });
    return true;
}

bool ZVKW9XFamilyRayTracingGPUBuilder::writeGenericBVHStructureOfAccelerationStructure(
    Structure* structure, NVXGenericBVHStructureDescriptor* descriptor) {
    using Place = NVXGenericBVHStructureDescriptor::Place;
    if (!structure || !descriptor) return false;
    const std::optional<uint32_t> version = genericBVHVersionIndex(*descriptor);
    if (!version) return false;

    steps().useResource(*structure, BuilderUsage::kReadWrite);
    if (structure->backingBuffer()) steps().useResource(*structure->backingBuffer(), BuilderUsage::kReadWrite);
    // The header buffer reaches the command through its binding only.
    const Place* const places[] = {&descriptor->header,           &descriptor->innerNodes,
                                   &descriptor->leafNodes,        &descriptor->primitives,
                                   &descriptor->geometry,         &descriptor->instanceTransforms,
                                   &descriptor->perPrimitiveData, &descriptor->controlPoints};
    for (const Place* place : std::span(places).subspan(1)) {
        if (place->buffer) steps().useResource(*place->buffer, BuilderUsage::kReadWrite);
    }
    const uint64_t versionWord = descriptor->version;
    if (_defersCommands) _impl->flush();

    RayTracingGPUBuilderGen1& builder = *_impl;
    steps().setBuffer(kGenericBVHStructureIndex, structure->backingBuffer(), structure->bufferOffset());
    for (uint32_t i = 0; i < std::size(places); ++i) {
        steps().setBuffer(kGenericBVHFirstBufferIndex + i, places[i]->buffer.get(), places[i]->offset);
    }
    const InlineAllocation scratch = builder.allocateInline(kGenericBVHScratchBytes, true);
    steps().bindBuffer(kGenericBVHScratchIndex, scratch.gpuAddress, scratch.resource);
    uint8_t versionBytes[sizeof versionWord];
    std::memcpy(versionBytes, &versionWord, sizeof versionBytes);
    steps().setInlineBytes(kGenericBVHVersionIndex, versionBytes);

    const auto once = [&](BuilderKernel kernel) { steps().launch(kernel, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1}); };
    const auto indirect = [&](BuilderKernel kernel, uint64_t countOffset) {
        builder.dispatchWithIndirectThreadCountExtended(
            kernel, {scratch.gpuAddress + countOffset, nullptr, 0, scratch.resource}, {}, 1, 0, 1);
    };
    once({kGenericBVHFirstKernels[*version]});
    once(kGenericBVHStep43);
    once(kGenericBVHStep44);
    for (uint32_t i = 0; i < kGenericBVHIterations; ++i) {
        steps().setInlineBytes(kGenericBVHVersionIndex, versionBytes);
        indirect(kGenericBVHStep45, kScratchCount45);
        once(kGenericBVHStep42);
        indirect(kGenericBVHStep52, kScratchCount52);
        once(kGenericBVHStep43);
        once(kGenericBVHStep44);
    }
    indirect({kGenericBVHLateKernels[*version]}, kScratchCountLate);
    indirect(kGenericBVHStep54, kScratchCount54);

    // The per-primitive data and the control points come out of the image, as many as its count words say.
    const uint64_t image = imageAddress(structure);
    const BuilderBuffer countOffset{image + kImageCountOffset, nullptr, 0, nullptr};
    const InlineAllocation zero = builder.allocateInline(sizeof(uint64_t), false);
    storeUnaligned(zero.cpuAddress, uint64_t{0});
    const BuilderBuffer zeroOffset = zero.asBuffer(sizeof(uint64_t));
    const auto destinationOf = [](const Place& place) {
        return BuilderBuffer{place.buffer->gpuAddress() + place.offset, nullptr, place.buffer->length(), nullptr};
    };
    if (descriptor->perPrimitiveData.buffer) {
        const InlineAllocation count = builder.allocateInline(sizeof(uint64_t), true);
        const BuilderBuffer countWord = count.asBuffer(sizeof(uint64_t));
        builder.encodeStridedCopy(image + kImagePerPrimitiveCount, countOffset, 8,
                                  BuilderBufferOrValue<uint64_t>::value(1), 8, countWord, zeroOffset, 8);
        builder.encodeStridedCopy(image, {image + kImagePerPrimitiveData, nullptr, 0, nullptr}, 4,
                                  BuilderBufferOrValue<uint64_t>::inBuffer(countWord), 4,
                                  destinationOf(descriptor->perPrimitiveData), zeroOffset, 4);
    }
    if (descriptor->controlPoints.buffer) {
        const InlineAllocation count = builder.allocateInline(sizeof(uint64_t), true);
        storeUnaligned(count.cpuAddress, uint64_t{0});
        const BuilderBuffer countWord = count.asBuffer(sizeof(uint64_t));
        builder.encodeStridedCopy(image + kImageControlPointCount, countOffset, 4,
                                  BuilderBufferOrValue<uint64_t>::value(1), 4, countWord, zeroOffset, 4);
        builder.encodeStridedCopy(image, {image + kImageControlPoints, nullptr, 0, nullptr}, 16,
                                  BuilderBufferOrValue<uint64_t>::inBuffer(countWord), 16,
                                  destinationOf(descriptor->controlPoints), zeroOffset, 16);
    }
    // The copies and the indirect launches rebind low indices; the last kernel needs these two again.
    steps().setBuffer(kGenericBVHStructureIndex, structure->backingBuffer(), structure->bufferOffset());
    steps().setBuffer(kGenericBVHInnerNodeIndex, descriptor->innerNodes.buffer.get(), descriptor->innerNodes.offset);
    once(kGenericBVHStep53);
    return true;
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeGeometrySizeOfAccelerationStructure(Structure*, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(RefusedSelector::kWriteGeometrySize);
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeGeometryOfAccelerationStructure(Structure*, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(RefusedSelector::kWriteGeometry);
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeGenericBVHStructureSizesOfAccelerationStructure(Structure*, NVXBuffer*,
                                                                                            uint64_t) {
    doesNotRecognizeSelector(RefusedSelector::kWriteGenericBVHSizesToBuffer);
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeGenericBVHStructureOfAccelerationStructure(
    Structure*, const ZVKGenericBVHDestinations&) {
    doesNotRecognizeSelector(RefusedSelector::kWriteGenericBVHToBuffers);
}
