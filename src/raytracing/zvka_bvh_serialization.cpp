// Serialization and deserialization of structure images on the GPU.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "raytracing/zvka_acceleration_structure.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr BuilderKernel kSerializePrepare{174};
constexpr BuilderKernel kSerializeReferences{177};
constexpr BuilderKernel kSerializeInstances{122};
constexpr BuilderKernel kDeserialize{121};
constexpr BuilderKernel kDeserializeInstances{28};

constexpr uint32_t kSerializationRecordIndex = 21;
constexpr uint32_t kSerializedImageIndex = 12, kDestinationIndex = 5, kResourceIndicesIndex = 14,
                   kUniqueIdentifierIndex = 15, kImageAddressesIndex = 16, kCounterIndex = 17;
constexpr uint32_t kBytesPerThread = 16;
// Keeps the low 29 bits.
constexpr uint32_t kVersionMask = 0x1FFFFFFF;

// The positions of the referenced structures in their array, by resource index: a count, then pairs of words
// {resource index, position} in ascending order of index.
BuilderBuffer primitiveMap(RayTracingGPUBuilderGen1& builder, std::span<GPUStructure* const> primitives) {
    // Null entries are left out, but the positions still count them: {null, index 7, index 3}
    // becomes the words 2, 3, 2, 7, 1.
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (size_t i = 0; i < primitives.size(); ++i) {
        if (primitives[i]) entries.emplace_back(static_cast<uint32_t>(primitives[i]->resourceIndex()), uint32_t(i));
    }
    // Pairs compare by index and then by position, so the order is fixed even if an index occurs
    // twice.
    std::sort(entries.begin(), entries.end());
    // One count word and two words per entry: two entries take 20 bytes, and none still takes 4
    // for the zero count.
    const uint64_t bytes = sizeof(uint32_t) * (1 + 2 * entries.size());
    const BuilderBuffer map = builder.BuilderBufferForPrivateAllocation(bytes, false);
    storeUnaligned(map.cpuAddress, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        storeUnaligned(map.cpuAddress + sizeof(uint32_t) * (1 + 2 * i), entries[i].first);
        storeUnaligned(map.cpuAddress + sizeof(uint32_t) * (2 + 2 * i), entries[i].second);
    }
    return map;
}

}  // namespace

uint32_t RayTracingGPUBuilderGen1::getVersionToEncode() {
    // The generation is looked up once and kept for the process.
    static const uint32_t gen = getSelectedRiaBvhGen();
    return kBvhVersions[gen] & kVersionMask;
}

// Lays out a header followed by the image. The record that the CPU writes here carries the inputs,
// is bound for the launches, and also receives the thread count from which the instance kernel is
// launched.
void RayTracingGPUBuilderGen1::encodeSerialize_impl(const BuilderBuffer& source, ReferencedStructures primitives,
                                                    uint64_t destinationAddress, uint64_t destinationLength) {
    // An absent list gives address 0, whereas an empty one gives a real map with a count of zero.
    const uint64_t mapAddress = primitives ? primitiveMap(*this, *primitives).gpuAddress : 0;
    // The kernels fill the thread count of the last one.
    const InlineAllocation record = allocateInline(sizeof(SerializationRecord), true);
    storeUnaligned(record.cpuAddress, SerializationRecord{.imageAddress = source.gpuAddress,
                                                          .destinationAddress = destinationAddress,
                                                          .primitiveMapAddress = mapAddress,
                                                          .chipCode = chipCodeToEncode(),
                                                          .versionWord = getVersionToEncode()});
    _steps.bindBuffer(kSerializationRecordIndex, record.gpuAddress, record.resource);
    _steps.launch(kSerializePrepare, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});

    // The image goes behind the header.
    const uint64_t imageOffset = sizeof(SerializedHeader);
    // If the destination is no longer than the header, the remaining length is 0; the plain
    // unsigned subtraction would wrap to a huge value.
    encodeImageCopy({source.gpuAddress, source.length, destinationAddress + imageOffset,
                     destinationLength > imageOffset ? destinationLength - imageOffset : 0, 0},
                    source.gpuAddress);

    _steps.launch(kSerializeReferences, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
    dispatchWithIndirectThreadCountExtended(
        kSerializeInstances,
        {record.gpuAddress + offsetof(SerializationRecord, threadCount), record.cpuAddress, 4, record.resource}, {}, 1,
        0, 1);
}

// Restores the image in one pass sized by the serialized header, then runs an instance pass sized
// by the first pass's count. Both sizes are read from GPU addresses, so the CPU does not need to
// know them when it encodes.
void RayTracingGPUBuilderGen1::encodeDeserialize_impl(uint64_t destinationAddress, ReferencedStructures referenced,
                                                      uint64_t sourceAddress, KervoNuvraResource* sourceResource,
                                                      uint64_t uniqueIdentifier) {
    if (defers) flush();
    // The image is bound past its header, while the launch below reads the header through
    // sourceAddress itself.
    _steps.bindBuffer(kSerializedImageIndex, sourceAddress + sizeof(SerializedHeader), sourceResource);
    _steps.bindBuffer(kDestinationIndex, destinationAddress, nullptr);
    uint8_t identifier[sizeof uniqueIdentifier];
    std::memcpy(identifier, &uniqueIdentifier, sizeof identifier);
    _steps.setInlineBytes(kUniqueIdentifierIndex, identifier);
    // The kernel counts the references it finds, for the instance pass.
    const InlineAllocation counter = allocateInline(sizeof(uint32_t), true);
    // Has to start at zero, or the instance pass would launch too many threads.
    storeUnaligned(counter.cpuAddress, uint32_t{0});
    _steps.bindBuffer(kCounterIndex, counter.gpuAddress, counter.resource);
    // One thread per 16 bytes of the imageSize in the header: a 4096-byte image gets 256 threads.
    dispatchWithIndirectThreadCountExtended(
        kDeserialize, {sourceAddress + offsetof(SerializedHeader, imageSize), nullptr, 0, sourceResource}, {},
        kBytesPerThread, 0, 1);
    if (!referenced) return;

    const std::span<GPUStructure* const> primitives = *referenced;
    const BuilderBuffer indices = BuilderBufferForPrivateAllocation(sizeof(uint32_t) * primitives.size(), false);
    const BuilderBuffer addresses = BuilderBufferForPrivateAllocation(sizeof(uint64_t) * primitives.size(), false);
    // A null structure writes zeros instead of being skipped as in primitiveMap, so slot i in both
    // arrays belongs to entry i of the list.
    for (size_t i = 0; i < primitives.size(); ++i) {
        const GPUStructure* primitive = primitives[i];
        storeUnaligned(indices.cpuAddress + sizeof(uint32_t) * i,
                       primitive ? static_cast<uint32_t>(primitive->resourceIndex()) : 0u);
        storeUnaligned(addresses.cpuAddress + sizeof(uint64_t) * i, primitive ? outputRange(*primitive).gpuAddress : 0);
    }
    _steps.bindBuffer(kResourceIndicesIndex, indices.gpuAddress, indices.resource);
    _steps.bindBuffer(kImageAddressesIndex, addresses.gpuAddress, addresses.resource);
    // Must follow the kDeserialize launch, which produces the count used here, one thread for each
    // reference.
    dispatchWithIndirectThreadCountExtended(kDeserializeInstances, counter.asBuffer(sizeof(uint32_t)), {}, 1, 0, 1);
}

}  // namespace ZVK
