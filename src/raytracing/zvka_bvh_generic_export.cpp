// The export of a structure as a generic BVH, and the query of its parts' sizes.
#include <cstring>
#include <span>

#include <nuvra/acceleration_structure.h>
#include <nuvra/buffer.h>

#include "raytracing/zvka_acceleration_structure.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// Kernels by the layout's version, and those that every version shares.
constexpr uint32_t kGenericBVHSizeKernels[] = {36, 37, 38, 39, 40, 41};
constexpr uint32_t kGenericBVHFirstKernels[] = {30, 31, 32, 33, 34, 35};
constexpr uint32_t kGenericBVHLateKernels[] = {46, 47, 48, 49, 50, 51};
constexpr BuilderKernel kGenericBVHStep42{42}, kGenericBVHStep43{43}, kGenericBVHStep44{44}, kGenericBVHStep45{45},
    kGenericBVHStep52{52}, kGenericBVHStep53{53}, kGenericBVHStep54{54};
constexpr uint32_t kGenericBVHIterations = 31;
constexpr uint32_t kGenericBVHScratchBytes = 48;
// Where the kernels leave the thread counts of the indirect launches in the export's scratch.
constexpr uint64_t kScratchCount45 = 8, kScratchCount52 = 16, kScratchCountLate = 20, kScratchCount54 = 44;
// The words of the image that the export's copies read.
constexpr uint64_t kImageControlPointCount = 8, kImagePerPrimitiveCount = 40, kImageCountOffset = 112,
                   kImagePerPrimitiveData = 136, kImageControlPoints = 152;
// Bindings of the export.
constexpr uint32_t kGenericBVHStructureIndex = 7, kGenericBVHVersionIndex = 8, kGenericBVHScratchIndex = 9,
                   kGenericBVHFirstBufferIndex = 10, kGenericBVHInnerNodeIndex = 11;

}  // namespace

void RayTracingGPUBuilderGen1::encodeWriteGenericBVHStructureSizes(const GPUStructure& structure, uint64_t sizesAddress,
                                                                   uint32_t versionIndex) {
    _steps.setBuffer(0, structure.backingBuffer(), structure.bufferOffset());
    _steps.bindBuffer(1, sizesAddress, nullptr);
    _steps.launch({kGenericBVHSizeKernels[versionIndex]}, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1});
}

void RayTracingGPUBuilderGen1::encodeWriteGenericBVHStructure(const GPUStructure& structure,
                                                              const NVXGenericBVHStructureDescriptor& descriptor,
                                                              uint32_t versionIndex) {
    using Place = NVXGenericBVHStructureDescriptor::Place;
    const Place* const places[] = {
        &descriptor.header,   &descriptor.innerNodes,         &descriptor.leafNodes,        &descriptor.primitives,
        &descriptor.geometry, &descriptor.instanceTransforms, &descriptor.perPrimitiveData, &descriptor.controlPoints};
    const uint64_t versionWord = descriptor.version;
    _steps.setBuffer(kGenericBVHStructureIndex, structure.backingBuffer(), structure.bufferOffset());
    for (uint32_t i = 0; i < uint32_t(std::size(places)); ++i) {
        _steps.setBuffer(kGenericBVHFirstBufferIndex + i, places[i]->buffer.get(), places[i]->offset);
    }
    const InlineAllocation scratch = allocateInline(kGenericBVHScratchBytes, true);
    _steps.bindBuffer(kGenericBVHScratchIndex, scratch.gpuAddress, scratch.resource);
    uint8_t versionBytes[sizeof versionWord];
    std::memcpy(versionBytes, &versionWord, sizeof versionBytes);
    _steps.setInlineBytes(kGenericBVHVersionIndex, versionBytes);

    const auto once = [&](BuilderKernel kernel) { _steps.launch(kernel, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1}); };
    const auto indirect = [&](BuilderKernel kernel, uint64_t countOffset) {
        dispatchWithIndirectThreadCountExtended(
            kernel, {scratch.gpuAddress + countOffset, nullptr, 0, scratch.resource}, {}, 1, 0, 1);
    };
    once({kGenericBVHFirstKernels[versionIndex]});
    once(kGenericBVHStep43);
    once(kGenericBVHStep44);
    for (uint32_t i = 0; i < kGenericBVHIterations; ++i) {
        _steps.setInlineBytes(kGenericBVHVersionIndex, versionBytes);
        indirect(kGenericBVHStep45, kScratchCount45);
        once(kGenericBVHStep42);
        indirect(kGenericBVHStep52, kScratchCount52);
        once(kGenericBVHStep43);
        once(kGenericBVHStep44);
    }
    indirect({kGenericBVHLateKernels[versionIndex]}, kScratchCountLate);
    indirect(kGenericBVHStep54, kScratchCount54);

    // The per-primitive data and the control points come out of the image, as many as its count words say.
    const uint64_t image = outputRange(structure).gpuAddress;
    const BuilderBuffer countOffset{image + kImageCountOffset, nullptr, 0, nullptr};
    const InlineAllocation zero = allocateInline(sizeof(uint64_t), false);
    storeUnaligned(zero.cpuAddress, uint64_t{0});
    const BuilderBuffer zeroOffset = zero.asBuffer(sizeof(uint64_t));
    const auto destinationOf = [](const Place& place) {
        return BuilderBuffer{place.buffer->gpuAddress() + place.offset, nullptr, place.buffer->length(), nullptr};
    };
    // Copies the image's count field into a word of its own, then that many elements of the array behind it.
    const auto copyCountedArray = [&](uint64_t countField, uint32_t countBytes, uint64_t arrayField,
                                      uint32_t elementBytes, const Place& destination) {
        const InlineAllocation count = allocateInline(sizeof(uint64_t), true);
        // A narrower count fills only the low bytes of the word.
        if (countBytes < sizeof(uint64_t)) storeUnaligned(count.cpuAddress, uint64_t{0});
        const BuilderBuffer countWord = count.asBuffer(sizeof(uint64_t));
        encodeStridedCopy(image + countField, countOffset, countBytes, BuilderBufferOrValue<uint64_t>::value(1),
                          countBytes, countWord, zeroOffset, countBytes);
        encodeStridedCopy(image, {image + arrayField, nullptr, 0, nullptr}, elementBytes,
                          BuilderBufferOrValue<uint64_t>::inBuffer(countWord), elementBytes, destinationOf(destination),
                          zeroOffset, elementBytes);
    };
    if (descriptor.perPrimitiveData.buffer)
        copyCountedArray(kImagePerPrimitiveCount, 8, kImagePerPrimitiveData, 4, descriptor.perPrimitiveData);
    if (descriptor.controlPoints.buffer)
        copyCountedArray(kImageControlPointCount, 4, kImageControlPoints, 16, descriptor.controlPoints);
    // The copies and the indirect launches rebind low indices; the last kernel needs these two again.
    _steps.setBuffer(kGenericBVHStructureIndex, structure.backingBuffer(), structure.bufferOffset());
    _steps.setBuffer(kGenericBVHInnerNodeIndex, descriptor.innerNodes.buffer.get(), descriptor.innerNodes.offset);
    once(kGenericBVHStep53);
}

}  // namespace ZVK
