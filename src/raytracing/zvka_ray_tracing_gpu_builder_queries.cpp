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
#include "support/zvks_bytes.h"

using namespace ZVK;

namespace {

// The four kernels here each answer one query with a single thread: the query checks its operands,
// begins the immediate command with the resources it touches, binds its addresses and launches
// over a 1x1x1 grid. Serialization, deserialization and the generic BVH export hand their work to
// _impl instead.
constexpr BuilderKernel kSerializedSize{175};
constexpr BuilderKernel kDeserializedSize{176};
constexpr BuilderKernel kSerializationData{178};
constexpr BuilderKernel kTraversalDepth{55};
// Where in a structure's image the serialized-size kernel starts reading.
constexpr uint64_t kSerializedSizeInput = 64;

// The generic BVH layouts that the builder writes.
constexpr uint64_t kFirstGenericBVHVersion = 0x100;
// Versions 0x100 to 0x105 are accepted and become the indices 0 to 5 that the encoders in _impl
// take.
constexpr uint64_t kGenericBVHVersions = 6;
// Eight 64-bit sizes. The completion handler copies exactly this many bytes into its array, so the
// two must change together.
constexpr uint64_t kGenericBVHSizesBytes = 64;
constexpr uint32_t kSerializationRecordIndex = 21;

// Gives a bare address with no resource attached, so callers name the backing buffer in the uses
// of their command.
uint64_t imageAddress(const ZVKW9XFamilyRayTracingAccelerationStructure* structure) {
    return RayTracingGPUBuilderGen1::outputRange(*structure).gpuAddress;
}

// Converts the array element by element and keeps its order. An absent array stays absent rather
// than becoming empty, because the encoders tell a primitive structure (no array) from an instance
// structure that names no primitives (empty array).
std::optional<std::vector<ZVKW9XFamilyRayTracingAccelerationStructure*>> hardwareStructures(
    std::optional<std::span<NVXAccelerationStructure* const>> structures) {
    if (!structures) return std::nullopt;
    std::vector<ZVKW9XFamilyRayTracingAccelerationStructure*> found;
    for (NVXAccelerationStructure* structure : *structures) found.push_back(asHardwareStructure(structure));
    return found;
}

// The array as the implementation takes it, empty or not; none when there is none.
RayTracingGPUBuilderGen1::ReferencedStructures viewOf(
    const std::optional<std::vector<ZVKW9XFamilyRayTracingAccelerationStructure*>>& structures) {
    if (!structures) return std::nullopt;
    // The span points into the caller's vector, which therefore has to stay alive until the
    // encoder has returned. Callers keep it in a local for that reason.
    return std::span<ZVKW9XFamilyRayTracingAccelerationStructure* const>(*structures);
}

// The version's index, or nothing for a layout the builder does not write.
std::optional<uint32_t> genericBVHVersionIndex(const NVXGenericBVHStructureDescriptor& descriptor) {
    // The subtraction is unsigned, so one comparison rejects both sides of the range: 0x105 gives
    // 5 and passes, 0x106 gives 6 and fails, and 0xFF wraps to a huge value and fails as well.
    const uint64_t index = descriptor.version - kFirstGenericBVHVersion;
    if (index >= kGenericBVHVersions) return std::nullopt;
    return static_cast<uint32_t>(index);
}

}  // namespace

// Serialization

void ZVKW9XFamilyRayTracingGPUBuilder::serializePrimitiveAccelerationStructure(NVXAccelerationStructure* structure,
                                                                               NVXBuffer* buffer,
                                                                               uint64_t serializedBufferOffset) {
    // Passing nullopt, not an empty span, marks this as a primitive structure.
    serialize(asHardwareStructure(structure), std::nullopt, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::serializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t serializedBufferOffset) {
    serialize(asHardwareStructure(structure), primitives, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::serialize(Structure* structure, ReferencedObjects primitiveObjects,
                                                 NVXBuffer* destination, uint64_t offset) {
    // A missing operand ends the call before the immediate command begins, so the deferred batches
    // stay as they were and nothing is encoded.
    if (!hasOperands(ZVK_HERE,
                     {{structure != nullptr, "acceleration structure"}, {destination != nullptr, "buffer"}})) {
        return;
    }
    // The kernels work from plain addresses, so the structure, its backing buffer and the
    // destination are all named here with the access each one gets. This must come before the
    // encoding, since it also puts the deferred batches ahead of it.
    beginImmediateCommand({{structure, ResourceUsage::kRead},
                           {structure->backingBuffer(), ResourceUsage::kRead},
                           {destination, ResourceUsage::kReadWrite}});
    const BuilderBuffer source = RayTracingGPUBuilderGen1::outputRange(*structure);
    const auto primitives = hardwareStructures(primitiveObjects);
    _impl->encodeSerialize_impl(source, viewOf(primitives), destination->gpuAddress() + offset, destination->length());
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserializePrimitiveAccelerationStructure(NVXAccelerationStructure* structure,
                                                                                 NVXBuffer* buffer,
                                                                                 uint64_t serializedBufferOffset) {
    // A default descriptor only serves to reach the other overload, which ignores it.
    const NVXAccelerationStructureDescriptor descriptor;
    deserializePrimitiveAccelerationStructure(structure, buffer, serializedBufferOffset, descriptor);
}

// The descriptor has no name because it is not used: both overloads encode the same work.
void ZVKW9XFamilyRayTracingGPUBuilder::deserializePrimitiveAccelerationStructure(
    NVXAccelerationStructure* structure, NVXBuffer* buffer, uint64_t serializedBufferOffset,
    const NVXAccelerationStructureDescriptor&) {
    deserialize(asHardwareStructure(structure), std::nullopt, buffer, serializedBufferOffset);
}

void ZVKW9XFamilyRayTracingGPUBuilder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t serializedBufferOffset) {
    deserialize(asHardwareStructure(structure), primitives, buffer, serializedBufferOffset);
}

// As with primitive structures, the descriptor has no influence on what is encoded.
void ZVKW9XFamilyRayTracingGPUBuilder::deserializeInstanceAccelerationStructure(
    NVXAccelerationStructure* structure, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer* buffer,
    uint64_t serializedBufferOffset, const NVXAccelerationStructureDescriptor&) {
    deserialize(asHardwareStructure(structure), primitives, buffer, serializedBufferOffset);
}

// The mirror image of serialize: the structure and its backing buffer are written, and the
// serialized buffer is only read.
void ZVKW9XFamilyRayTracingGPUBuilder::deserialize(Structure* structure, ReferencedObjects primitiveObjects,
                                                   NVXBuffer* source, uint64_t offset) {
    if (!hasOperands(ZVK_HERE, {{structure != nullptr, "acceleration structure"}, {source != nullptr, "buffer"}})) {
        return;
    }
    beginImmediateCommand({{structure, ResourceUsage::kReadWrite},
                           {structure->backingBuffer(), ResourceUsage::kReadWrite},
                           {source, ResourceUsage::kRead}});
    const auto primitives = hardwareStructures(primitiveObjects);
    // The source goes in as an address with a null resource, having been listed in the uses above.
    // The structure's unique identifier is handed over as well, so the encoder receives the
    // identity of the structure being filled and not just its address.
    _impl->encodeDeserialize_impl(imageAddress(structure), viewOf(primitives), source->gpuAddress() + offset, nullptr,
                                  structure->accelerationStructureUniqueIdentifier());
}

// Size queries

void ZVKW9XFamilyRayTracingGPUBuilder::writeSerializedAccelerationStructureSize(
    NVXAccelerationStructure* structureObject, NVXBuffer* buffer, uint64_t sizeBufferOffset) {
    // Converted before the check, so that the check sees the converted pointer and backingBuffer()
    // is called only on one that is not null.
    Structure* const structure = asHardwareStructure(structureObject);
    if (!hasOperands(ZVK_HERE, {{structure != nullptr, "acceleration structure"}, {buffer != nullptr, "buffer"}})) {
        return;
    }
    beginImmediateCommand({{structure, ResourceUsage::kRead},
                           {structure->backingBuffer(), ResourceUsage::kRead},
                           {buffer, ResourceUsage::kReadWrite}});
    // The kernel does not start at the image's first byte: for an image at 0x10000, binding 0 is
    // 0x10040.
    steps().bindBuffer(0, imageAddress(structure) + kSerializedSizeInput, nullptr);
    steps().bindBuffer(1, buffer->gpuAddress() + sizeBufferOffset, nullptr);
    steps().launch(kSerializedSize, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

// Works from serialized bytes alone. No structure has to exist yet, so only the two buffers are
// checked and listed.
void ZVKW9XFamilyRayTracingGPUBuilder::writeDeserializedAccelerationStructureSize(NVXBuffer* serialized,
                                                                                  uint64_t serializedOffset,
                                                                                  NVXBuffer* buffer,
                                                                                  uint64_t sizeBufferOffset) {
    if (!hasOperands(ZVK_HERE, {{serialized != nullptr, "serialized buffer"}, {buffer != nullptr, "buffer"}})) return;
    beginImmediateCommand({{serialized, ResourceUsage::kRead}, {buffer, ResourceUsage::kReadWrite}});
    steps().bindBuffer(0, serialized->gpuAddress() + serializedOffset, nullptr);
    steps().bindBuffer(1, buffer->gpuAddress() + sizeBufferOffset, nullptr);
    steps().launch(kDeserializedSize, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

// What the GPU is told of a structure

void ZVKW9XFamilyRayTracingGPUBuilder::writeAccelerationStructureSerializationData(NVXAccelerationStructure* object,
                                                                                   NVXBuffer* buffer, uint64_t offset) {
    Structure* const structure = asHardwareStructure(object);
    if (!hasOperands(ZVK_HERE, {{structure != nullptr, "acceleration structure"}, {buffer != nullptr, "buffer"}})) {
        return;
    }
    beginImmediateCommand({{structure, ResourceUsage::kRead},
                           {structure->backingBuffer(), ResourceUsage::kRead},
                           {buffer, ResourceUsage::kReadWrite}});
    const uint64_t destination = buffer->gpuAddress();
    // Taken after the immediate command has begun, so the deferred batches are encoded before this
    // allocation. The CPU fills the record and the kernel only reads it, hence not GPU-writable.
    const InlineAllocation record = _impl->allocateInline(sizeof(SerializationRecord), false);
    // The kernel gets the image and the destination as addresses inside this record, not as
    // bindings of their own, which is why both buffers must appear in the uses above. The chip
    // code and version word come from the builder's generation and are not read from the
    // structure.
    storeUnaligned(record.cpuAddress,
                   SerializationRecord{.imageAddress = imageAddress(structure),
                                       .destinationAddress = destination + offset,
                                       .chipCode = RayTracingGPUBuilderGen1::chipCodeToEncode(),
                                       .versionWord = RayTracingGPUBuilderGen1::getVersionToEncode()});
    // The record is not among the listed uses, so its resource is passed with the binding, where
    // the other queries pass null.
    steps().bindBuffer(kSerializationRecordIndex, record.gpuAddress, record.resource);
    steps().launch(kSerializationData, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeAccelerationStructureTraversalDepth(NVXAccelerationStructure* object,
                                                                                NVXBuffer* buffer, uint64_t offset) {
    Structure* const structure = asHardwareStructure(object);
    if (!hasOperands(ZVK_HERE, {{structure != nullptr, "acceleration structure"}, {buffer != nullptr, "buffer"}})) {
        return;
    }
    beginImmediateCommand({{structure, ResourceUsage::kRead}, {buffer, ResourceUsage::kReadWrite}});
    // Bound as a buffer object with the structure's offset, unlike the other queries, which bind a
    // computed address. The backing buffer is accordingly not in the uses above.
    steps().setBuffer(0, structure->backingBuffer(), structure->bufferOffset());
    steps().bindBuffer(1, buffer->gpuAddress() + offset, nullptr);
    steps().launch(kTraversalDepth, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

// Generic BVH export

bool ZVKW9XFamilyRayTracingGPUBuilder::writeGenericBVHStructureSizesOfAccelerationStructure(
    NVXAccelerationStructure* object, NVXGenericBVHStructureDescriptor* descriptor) {
    Structure* const structure = asHardwareStructure(object);
    if (!hasOperands(ZVK_HERE,
                     {{structure != nullptr, "acceleration structure"}, {descriptor != nullptr, "descriptor"}})) {
        return false;
    }
    // Settled before anything is allocated or begun, so an unknown version returns false and
    // leaves the encoder untouched.
    const std::optional<uint32_t> version = genericBVHVersionIndex(*descriptor);
    if (!version) return false;
    Ref<NVXBuffer> sizes = _device->newBufferWithLength(kGenericBVHSizesBytes, NVXResourceOptions::None);
    // Without it the handler would have nothing to read.
    if (!sizes) return false;
    beginImmediateCommand({{structure, ResourceUsage::kReadWrite}, {sizes.get(), ResourceUsage::kReadWrite}});
    // Has to precede the handler below, which moves `sizes` away.
    _impl->encodeWriteGenericBVHStructureSizes(*structure, sizes->gpuAddress(), *version);
    // The sizes exist only once the GPU has run, so the descriptor is filled on completion. The
    // handler holds references to both the buffer and the descriptor, which keeps them alive after
    // this method has returned.
    _commandBuffer->addCompletedHandler([sizes = std::move(sizes), descriptor = Ref<NVXGenericBVHStructureDescriptor>(
                                                                       descriptor)](NVXCommandBuffer&) mutable {
        uint64_t values[8];
        std::memcpy(values, sizes->contents(), sizeof values);
        // The order follows the layout of the buffer: bytes 0 to 7 are the header size, 8 to 15
        // the inner node size, and so on to bytes 56 to 63 for the control points.
        descriptor->setHeaderBufferSize(values[0]);
        descriptor->setInnerNodeBufferSize(values[1]);
        descriptor->setLeafNodeBufferSize(values[2]);
        descriptor->setPrimitiveBufferSize(values[3]);
        descriptor->setGeometryBufferSize(values[4]);
        descriptor->setInstanceTransformBufferSize(values[5]);
        descriptor->setPerPrimitiveDataBufferSize(values[6]);
        descriptor->setControlPointBufferSize(values[7]);
        // Drops the buffer as soon as it has been read, even if the handler object itself lives
        // longer. This is why the lambda is mutable.
        sizes = nullptr;
    });
    // True means that the query was encoded. The descriptor's sizes must not be read before the
    // command buffer has completed.
    return true;
}

bool ZVKW9XFamilyRayTracingGPUBuilder::writeGenericBVHStructureOfAccelerationStructure(
    NVXAccelerationStructure* object, NVXGenericBVHStructureDescriptor* descriptor) {
    Structure* const structure = asHardwareStructure(object);
    using Place = NVXGenericBVHStructureDescriptor::Place;
    if (!hasOperands(ZVK_HERE,
                     {{structure != nullptr, "acceleration structure"}, {descriptor != nullptr, "descriptor"}})) {
        return false;
    }
    const std::optional<uint32_t> version = genericBVHVersionIndex(*descriptor);
    if (!version) return false;

    // The header buffer reaches the command through its binding only.
    const auto written = [](const Place& place) { return Use{place.buffer.get(), ResourceUsage::kReadWrite}; };
    // The structure and its backing buffer, then the seven parts that the export fills. A part
    // added to the export needs an entry here too.
    const Use uses[] = {
        {structure, ResourceUsage::kReadWrite},  {structure->backingBuffer(), ResourceUsage::kReadWrite},
        written(descriptor->innerNodes),         written(descriptor->leafNodes),
        written(descriptor->primitives),         written(descriptor->geometry),
        written(descriptor->instanceTransforms), written(descriptor->perPrimitiveData),
        written(descriptor->controlPoints)};
    beginImmediateCommand(uses);

    _impl->encodeWriteGenericBVHStructure(*structure, *descriptor, *version);
    // No completion handler is needed: the GPU writes straight into the descriptor's buffers,
    // whose contents are ready when the command has completed.
    return true;
}
